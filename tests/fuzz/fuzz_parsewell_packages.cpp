// Device packages against configured stream descriptors. The input's first bytes set up
// a device (variant, features, stream layouts, index widths), the rest is a sequence of
// packages: raw ones of any length, and ones shaped to their stream's length with an
// index near the stream's last one, so that the index tracking, the re-order store, the
// loss filling and the IMU aggregate are all reached. Every package must be decoded or
// refused without a read outside it, and every block handed on must have its channels
// in step.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "parsewell/package_decoder.h"
#include "sigframe/kindtag.h"

namespace {

using namespace corvix;
using namespace corvix::parsewell;
using corvix::fuzzing::Input;

// Resolution bits that configure draws from; besides the ones width maps to 1, 3 or 4 bytes, it
// holds 0, 5, 12, 16 and 17, which all fall to width's default of 2.
constexpr int64_t kResolutions[] = {0, 7, 8, 12, 16, 17, 24, 31, 32, 33, 5};

// Bytes per value that shapedLength assumes for a resolution, e.g. 24 gives 3 and any unlisted
// value gives 2.
int64_t width(int64_t resolution) {
  switch (resolution) {
    case 7: case 8: return 1;
    case 24: return 3;
    case 31: case 32: case 33: return 4;
    default: return 2;
  }
}

// Counts the mask bits set among the first channelCount channels, capped at 64 so the shift stays
// in range; channelCount 3 with mask 0b1101 gives 2 (bits 0 and 2).
int64_t carried(const SigframeData& f) {
  int64_t n = 0;
  for (int64_t k = 0; k < std::min<int64_t>(f.channelCount, 64); ++k) n += (f.channelMask >> k) & 1;
  return n;
}

// Checks what reaches batching, then drops it as batching would after a batch.
struct CheckingSink : BatchSink {
  void sendSigframe(SigframeData& frame) override {
    const auto& lists = frame.channelSamples.channels;
    // The IMU aggregate must keep every channel list as long as the first one.
    if (frame.kindTag == static_cast<uint8_t>(Kindtag::NTF_IMU)) {
      for (const SharedChannel& list : lists)
        if (list->size() != lists[0]->size()) std::abort();  // aggregate channels apart
    } else if (frame.kindTag == static_cast<uint8_t>(Kindtag::NTF_QUATERNION) && frame.channelMask == 14 &&
               lists.size() == 4) {
      for (const SharedChannel& list : lists)
        if (list->size() != lists[0]->size()) std::abort();  // scalar part out of step
    } else {
      // For other streams, only channels with their mask bit set and a list present must agree;
      // SIZE_MAX means no such channel has been seen yet.
      size_t expected = SIZE_MAX;
      for (int64_t k = 0; k < std::min<int64_t>(frame.channelCount, 64); ++k) {
        if (!((frame.channelMask >> k) & 1) || static_cast<size_t>(k) >= lists.size()) continue;
        if (expected == SIZE_MAX) expected = lists[k]->size();
        if (lists[k]->size() != expected) std::abort();  // carried channels apart
      }
    }
    // Every sample held, carried or not, must have a non-negative channel index.
    for (const SharedChannel& list : lists)
      for (size_t i = 0; i < list->size(); ++i) {
        const SampleValue& s = list->at(i);
        if (s.channelIndex < 0) std::abort();
      }
    // Lists are cleared only once the first holds at least minPackageSampleCount (never less than
    // 1), so until then samples pile up across calls and later checks see the totals.
    if (!lists.empty() && lists[0]->size() >= static_cast<size_t>(std::max<int64_t>(frame.minPackageSampleCount, 1)))
      for (const SharedChannel& list : lists) list->clear();
  }
};

// Owns one device: the decoder is built after the state it points to because of member order, and
// nextIndex keeps the next package index per kind byte (all shaped kinds are below 32).
struct Device {
  DecoderState state{"FF:EE:DD:CC:BB:AA"};
  PackageDecoder decoder{state};
  std::array<int64_t, 32> nextIndex{};

  // Reads five bytes in order (channel count 1 to 8, mask, resolution, sign, minimum count 1 to 4)
  // and returns the descriptor so callers can override fields afterwards.
  SigframeData& configure(SigframeType slot, Kindtag kind, Input& in, int64_t indexLength, int64_t samples) {
    // The entry point takes state.mutex before any set-up, which every assertHeld here relies on.
    state.mutex.assertHeld();
    SigframeData& f = state.descriptor(slot);
    f.deviceMac = state.deviceMac;
    f.kindTag = static_cast<uint8_t>(kind);
    f.channelCount = 1 + in.byte() % 8;
    // Bit 0 is forced so at least channel 0 is carried.
    f.channelMask = in.byte() | 1;
    f.resolutionBits = kResolutions[in.byte() % std::size(kResolutions)];
    f.resolutionSigned = in.byte() & 1;
    f.K = 0.25;
    f.packageSampleCount = samples;
    f.minPackageSampleCount = 1 + in.byte() % 4;
    f.packageIndexLength = indexLength;
    f.sampleRate = 250;
    f.clear();
    return f;
  }

  // Every IMU sub-stream gets the same per-package sample count n (1 to 4); quaternion and Euler
  // descriptors are set only when isContainQAT6 is on.
  void configureImu(Input& in) {
    state.mutex.assertHeld();
    const int64_t n = 1 + in.byte() % 4;
    const bool quaternion = state.isContainQAT6;
    auto set = [&](SigframeType slot, Kindtag kind, int64_t channels, uint64_t mask, int64_t resolution, double K,
                   int64_t indexLength) {
      state.mutex.assertHeld();
      SigframeData& f = state.descriptor(slot);
      f.deviceMac = state.deviceMac;
      f.kindTag = static_cast<uint8_t>(kind);
      f.channelCount = channels;
      f.channelMask = mask;
      f.resolutionBits = resolution;
      f.resolutionSigned = 1;
      f.K = K;
      f.packageSampleCount = n;
      f.minPackageSampleCount = 1 + in.byte() % 3;
      f.packageIndexLength = indexLength;
      f.sampleRate = 100;
      f.clear();
    };
    set(SigframeType::KINDTAG_ACC, Kindtag::NTF_ACC, 3, 255, 16, 1.0 / 2048, 2);
    set(SigframeType::KINDTAG_GYRO, Kindtag::NTF_GYRO, 3, 255, 16, 1.0 / 16, 2);
    if (quaternion) {
      set(SigframeType::KINDTAG_QUATERNION, Kindtag::NTF_QUATERNION, 4, 14, 31, 1.0 / 1073741824.0, 2);
      set(SigframeType::KINDTAG_EULER, Kindtag::NTF_EULER_DATA, 3, 7, 0, 1.0, 0);
    }
    // Now and then one sub-stream set up differently, so that they disagree.
    if (in.byte() % 8 == 0) state.descriptor(SigframeType::KINDTAG_GYRO).packageIndexLength = 1;
  }

  // The length a package of `kind` must have, or 0 when the fuzzer leaves it raw.
  size_t shapedLength(int kind) {
    state.mutex.assertHeld();
    auto stream = [&](SigframeType slot, int64_t offset) -> size_t {
      state.mutex.assertHeld();
      const SigframeData& f = state.descriptor(slot);
      // Header offset plus width times carried channels times samples; resolution 24, two carried
      // channels and 4 samples at offset 3 give 3 + 3*2*4 = 27.
      return static_cast<size_t>(offset + width(f.resolutionBits) * carried(f) * f.packageSampleCount);
    };
    auto afterIndex = [&](SigframeType slot) {
      state.mutex.assertHeld();
      // One kind byte plus the stream's index bytes.
      return state.descriptor(slot).packageIndexLength + 1;
    };
    switch (kind) {
      case 16: return stream(SigframeType::KINDTAG_EEG, 3);
      case 17: return stream(SigframeType::KINDTAG_ECG, 3);
      case 21: return stream(SigframeType::KINDTAG_BRTH, 3);
      case 24: return stream(SigframeType::KINDTAG_PPG, 3);
      case 23: return stream(SigframeType::KINDTAG_SPO2, 3);
      case 13: return stream(SigframeType::KINDTAG_MAG_ANGLE, 4);
      case 8: return stream(SigframeType::KINDTAG_EMG, afterIndex(SigframeType::KINDTAG_EMG));
      case 4: return stream(SigframeType::KINDTAG_EULER, afterIndex(SigframeType::KINDTAG_EULER));
      case 5: return stream(SigframeType::KINDTAG_ARMVALE_QUAT, afterIndex(SigframeType::KINDTAG_ARMVALE_QUAT));
      case 7: return 7;
      // Per-channel bytes over the EEG, ECG and EMG counts from deviceInfo; 8 + 1 + 8 channels as
      // kind 22 give 3 + 6*17 = 105.
      case 18: case 22: {
        const DeviceInfo& info = *state.deviceInfo;
        return static_cast<size_t>(3 + (kind == 22 ? 6 : 8) *
                                           (info.EegChannelCount + info.EcgChannelCount + info.EmgChannelCount));
      }
      // 12 bytes per ACC sample, 24 when isContainQAT6 is on.
      case 19:
        return static_cast<size_t>(3 + state.descriptor(SigframeType::KINDTAG_ACC).packageSampleCount *
                                           (state.isContainQAT6 ? 24 : 12));
      default: return 0;
    }
  }
};

// 19 appears three times, so op % 15 picks it for 3 of the 15 residues.
constexpr int kShapedKinds[] = {16, 17, 21, 24, 23, 13, 8, 4, 5, 7, 18, 22, 19, 19, 19};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Device device;
  DecoderState& state = device.state;
  MutexLock lock(state.mutex);
  const uint8_t flags = in.byte();
  state.isDataTransfering = true;
  state.isNewEMG = flags & 1;
  state.isContainQAT6 = flags & 2;
  state.notifyPpgOn = flags & 4;
  state.notifySpo2On = flags & 8;
  // Bit 16 of flags both picks the IMU set-up below and drops 0x40 and 0x80 from the feature map.
  state.featureMap = 0x2000000u | 0x10000000u | 0x200u | 0x400u | (flags & 16 ? 0 : 0x40u | 0x80u);
  state.streamStartTsSec = flags & 32 ? 1700000000.0 : 0.0;

  // The byte in the sample-count argument is read before configure reads its own five.
  device.configure(SigframeType::KINDTAG_EEG, Kindtag::NTF_EEG, in, 2, 1 + in.byte() % 12);
  device.configure(SigframeType::KINDTAG_ECG, Kindtag::NTF_ECG, in, 2, 1 + in.byte() % 12);
  device.configure(SigframeType::KINDTAG_BRTH, Kindtag::NTF_BRTH, in, 2, 1 + in.byte() % 4);
  device.configure(SigframeType::KINDTAG_PPG, Kindtag::NTF_PPG, in, 2, 1 + in.byte() % 4);
  device.configure(SigframeType::KINDTAG_SPO2, Kindtag::NTF_SPO2, in, 2, 1);
  device.configure(SigframeType::KINDTAG_MAG_ANGLE, Kindtag::NTF_MAG_ANGLE_DATA, in, 2, 1);
  // EMG and the quaternion stream get an index length of 0 to 2 bytes, so afterIndex varies for
  // them.
  device.configure(SigframeType::KINDTAG_EMG, Kindtag::NTF_EMG, in, in.byte() % 3, 1 + in.byte() % 8);
  device.configure(SigframeType::KINDTAG_ARMVALE_QUAT, Kindtag::NTF_QUATERNION, in, in.byte() % 3, 1);
  if (flags & 16) {
    device.configureImu(in);
  } else {
    device.configure(SigframeType::KINDTAG_ACC, Kindtag::NTF_ACC, in, 1, 1);
    device.configure(SigframeType::KINDTAG_GYRO, Kindtag::NTF_GYRO, in, 1, 1);
    device.configure(SigframeType::KINDTAG_EULER, Kindtag::NTF_EULER_DATA, in, 1, 1);
  }
  // The gesture's index length is 1 or 2, and its channel count is then forced to 1 whatever
  // configure drew.
  SigframeData& gesture = device.configure(SigframeType::KINDTAG_GEST, Kindtag::NTF_GEST, in, 1 + in.byte() % 2, 1);
  gesture.channelCount = 1;
  gesture.sampleRate = flags & 64 ? 0 : 40;
  SigframeData& impedance = device.configure(SigframeType::KINDTAG_IMPEDANCE, Kindtag::NTF_IMPEDANCE, in, 2, 1);
  auto info = std::make_shared<DeviceInfo>();
  info->EegChannelCount = in.byte() % 9;
  info->EcgChannelCount = in.byte() % 2;
  info->EmgChannelCount = in.byte() % 9;
  // At least one channel even when all three drawn counts are 0.
  impedance.channelCount = std::max<int64_t>(1, info->EegChannelCount + info->EcgChannelCount + info->EmgChannelCount);
  state.deviceInfo = info;

  CheckingSink sink;
  int rounds = 0;
  // Caps a run at 1999 operations.
  while (!in.empty() && ++rounds < 2000) {
    const uint8_t op = in.byte();
    // Uses one more byte to pick a descriptor to clear and builds no package this round.
    if (op == 0xFF) {
      state.descriptor(static_cast<SigframeType>(in.byte() % kSigframeTypeCount)).clear();
      continue;
    }
    std::vector<uint8_t> package;
    if (op & 0x80) {
      const int kind = kShapedKinds[op % std::size(kShapedKinds)];
      const size_t length = device.shapedLength(kind);
      const uint8_t step = in.byte();
      // Mostly the next index, sometimes a little or far ahead, or behind.
      int64_t& next = device.nextIndex[static_cast<size_t>(kind)];
      // Steps under 160 keep the next index, 160 to 219 jump 0 to 4 ahead, 220 to 239 jump that
      // many ahead, and 240 to 255 go back 0 to 6 (250 gives -5).
      const int64_t index = next + (step < 160 ? 0 : step < 220 ? step % 5 : step < 240 ? step : -(step % 7));
      // Following the chosen index means a step back makes the next packages repeat indices
      // already sent.
      next = index + 1;
      package = in.take(length);
      package.resize(std::max<size_t>(length, 3), 0);
      package[0] = static_cast<uint8_t>(kind | (step & 0x80));
      package[1] = static_cast<uint8_t>(index);
      package[2] = static_cast<uint8_t>(index >> 8);
      // A shaped length under 3 cuts the header back: EMG with index length 0, one carried 8-bit
      // channel and one sample gives 1 + 1*1*1 = 2 bytes.
      if (length < 3) package.resize(length);
    } else {
      package = in.take(op % 72);
    }
    try {
      // The third argument is a handler that ignores the text it gets.
      device.decoder.processDataPackage(package, sink, [](std::string_view) {});
    } catch (const std::runtime_error&) {
      // No device information: the pump's own handler takes it.
    }
  }
  return 0;
}
