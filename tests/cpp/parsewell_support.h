// A decoder on a fresh state, with a sink that records what was handed on and a log
// that keeps its lines. The fixture holds the state's lock for the whole test, as the
// data thread does while it decodes; each test body starts with HELD.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "parsewell/package_decoder.h"
#include "scrivlet/log_record.h"
#include "sigframe/kindtag.h"

namespace corvix::parsewell::testing {

using Bytes = std::vector<uint8_t>;

struct RecordingSink : BatchSink {
  std::vector<const SigframeData*> sent;
  void sendSigframe(SigframeData& frame) override { sent.push_back(&frame); }
};

struct RecordingLog : DecoderLog {
  bool data = true;
  std::vector<std::pair<int, std::string>> lines;
  bool dataEnabled() const override { return data; }
  void write(int level, std::string_view msg, const std::string*) override {
    if (level == kLevelData && !data) return;
    lines.emplace_back(level, std::string(msg));
  }
  bool has(int level, const std::string& text) const {
    for (const auto& [l, m] : lines)
      if (l == level && m == text) return true;
    return false;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : lines) n += line.second.rfind(prefix, 0) == 0;
    return n;
  }
};

// Stream settings in the order a set-up gives them.
struct Stream {
  Kindtag kind = Kindtag::NTF_EEG;
  int64_t channels = 1;
  uint64_t mask = 1;
  int64_t resolution = 8;
  int64_t isSigned = 0;
  double K = 1.0;
  int64_t samples = 1;
  int64_t batch = 1;
  int64_t indexLength = 2;
  double rate = 0.0;
};

inline uint8_t kindByte(Kindtag kind) { return static_cast<uint8_t>(kind); }

// kind byte, index (little-endian, `indexLength` bytes), then `rest`.
inline Bytes package(Kindtag kind, int64_t index, int indexLength, std::initializer_list<uint8_t> rest = {}) {
  Bytes out{kindByte(kind)};
  for (int i = 0; i < indexLength; ++i) out.push_back(static_cast<uint8_t>(index >> (8 * i)));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A package of `index` whose sample area is `area` bytes, each byte its position.
inline Bytes filled(Kindtag kind, int64_t index, int indexLength, size_t area, size_t pad = 0) {
  Bytes out = package(kind, index, indexLength);
  out.resize(out.size() + pad, 0);
  for (size_t i = 0; i < area; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

#define HELD                 \
  state.mutex.assertHeld(); \
  decoder.mutex().assertHeld()

class DecoderTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  DecoderState state{"AA:BB:CC:DD:EE:FF", log};
  PackageDecoder decoder{state};
  RecordingSink sink;
  std::vector<std::string> errors;
  ErrorCallback onError = [this](std::string_view message) { errors.emplace_back(message); };
  double clockSeconds = 1000.0;
  // The data thread's hold on the state; the analysis learns of it from HELD.
  std::unique_lock<std::mutex> hold{state.mutex.native()};

  DecoderTest() {
    state.isDataTransfering = true;
    state.wallClock = &fixedClock;
    current() = this;
  }
  ~DecoderTest() override { current() = nullptr; }

  static DecoderTest*& current() {
    static DecoderTest* test = nullptr;
    return test;
  }
  static double fixedClock() { return current()->clockSeconds; }

  SigframeData& configure(SigframeType slot, const Stream& s) {
    HELD;
    SigframeData& f = state.descriptor(slot);
    f.deviceMac = state.deviceMac;
    f.kindTag = static_cast<uint8_t>(s.kind);
    f.channelCount = s.channels;
    f.channelMask = s.mask;
    f.resolutionBits = s.resolution;
    f.resolutionSigned = s.isSigned;
    f.K = s.K;
    f.packageSampleCount = s.samples;
    f.minPackageSampleCount = s.batch;
    f.packageIndexLength = s.indexLength;
    f.sampleRate = s.rate;
    f.clear();
    return f;
  }

  bool feed(const Bytes& bytes) {
    HELD;
    return decoder.processDataPackage(bytes, sink, onError);
  }

  ReadSamplesResult check(const Bytes& bytes, SigframeData& f, int64_t offset, int64_t gap) {
    HELD;
    return decoder.checkReadSamples(bytes, &f, offset, gap);
  }

  static size_t channelSize(const SigframeData& f, size_t channel) {
    return channel < f.channelSamples.channels.size() ? f.channelSamples.channels[channel]->size() : 0;
  }
  static const SampleValue& sampleAt(const SigframeData& f, size_t channel, size_t i) {
    return f.channelSamples.channels.at(channel)->at(i);
  }
  // Sample indices held in one channel, in order.
  static std::vector<int64_t> indices(const SigframeData& f, size_t channel = 0) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < channelSize(f, channel); ++i) out.push_back(sampleAt(f, channel, i).sampleIndex);
    return out;
  }
  static std::vector<int64_t> span(int64_t first, int64_t last) {
    std::vector<int64_t> out;
    for (int64_t i = first; i <= last; ++i) out.push_back(i);
    return out;
  }
};


}  // namespace corvix::parsewell::testing
