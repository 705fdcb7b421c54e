// The notification decoder on its own: typical packages through the router, with a
// sink that empties each block it is handed (batching's cost is not counted), and a
// count of the heap allocations the steady state makes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "parsewell/package_decoder.h"
#include "sigframe/kindtag.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace corvix;
using namespace corvix::parsewell;

struct EmptyingSink : BatchSink {
  void sendSigframe(SigframeData& frame) override {
    for (const SharedChannel& list : frame.channelSamples.channels) list->clear();
  }
};

struct Case {
  std::string name;
  std::vector<std::vector<uint8_t>> packages;  // bodies fed in turn, under consecutive indices
  double valuesPerPackage;                    // channel values decoded from the bytes
  double samplesPerPackage;                   // samples the package leaves in blocks
};

void configure(SigframeData& f, Kindtag kind, int64_t channels, uint64_t mask, int64_t resolution, int64_t isSigned,
               double K, int64_t samples, int64_t batch, int64_t indexLength) {
  f.deviceMac = std::string("AA:BB:CC:DD:EE:FF");
  f.kindTag = static_cast<uint8_t>(kind);
  f.channelCount = channels;
  f.channelMask = mask;
  f.resolutionBits = resolution;
  f.resolutionSigned = isSigned;
  f.K = K;
  f.packageSampleCount = samples;
  f.minPackageSampleCount = batch;
  f.packageIndexLength = indexLength;
  f.sampleRate = 250;
  f.clear();
}

std::vector<std::vector<uint8_t>> numbered(Kindtag kind, size_t area, int count) {
  std::vector<std::vector<uint8_t>> out;
  uint32_t seed = 12345;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> p{static_cast<uint8_t>(kind), static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    for (size_t b = 0; b < area; ++b) {
      seed = seed * 1103515245 + 12345;
      p.push_back(static_cast<uint8_t>(seed >> 16));
    }
    out.push_back(std::move(p));
  }
  return out;
}

void run(Case& c, DecoderState& state, PackageDecoder& decoder) {
  EmptyingSink sink;
  MutexLock lock(state.mutex);
  size_t next = 0;
  uint16_t index = 0;
  auto feed = [&](size_t count) {
    state.mutex.assertHeld();
    for (size_t i = 0; i < count; ++i, ++index) {
      std::vector<uint8_t>& p = c.packages[next];
      p[1] = static_cast<uint8_t>(index);
      p[2] = static_cast<uint8_t>(index >> 8);
      decoder.processDataPackage(p, sink);
      next = (next + 1) % c.packages.size();
    }
  };
  feed(c.packages.size());  // warm up: lists reach their size
  const uint64_t before = allocations.load();
  const size_t steady = 10000;
  feed(steady);
  const double allocationsPerPackage = static_cast<double>(allocations.load() - before) / steady;

  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const size_t count = 200000;
    const auto start = std::chrono::steady_clock::now();
    feed(count);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds / count);
  }
  std::printf("%s: %10.0f packages/s, %6.1f ns/package, %5.2f ns per decoded value, %5.2f ns per sample "
              "delivered, %.3f allocations per package in steady state\n",
              c.name.c_str(), 1.0 / best, best * 1e9, best * 1e9 / c.valuesPerPackage,
              best * 1e9 / c.samplesPerPackage, allocationsPerPackage);
}

}  // namespace

// One sample stream of `channels` values of `resolution` bits, `samples` positions per package.
void runStream(const char* name, Kindtag kind, SigframeType slot, int64_t channels, int64_t resolution,
               int64_t samples) {
  DecoderState state("AA:BB:CC:DD:EE:FF");
  PackageDecoder decoder(state);
  {
    MutexLock lock(state.mutex);
    state.isDataTransfering = true;
    state.streamStartTsSec = 1700000000.0;
    configure(state.descriptor(slot), kind, channels, (uint64_t{1} << channels) - 1, resolution, 1, 0.0223, samples,
              50, 2);
  }
  const int64_t values = channels * samples;
  Case c{name, numbered(kind, static_cast<size_t>(values * ((resolution + 7) / 8)), 1024),
         static_cast<double>(values), static_cast<double>(values)};
  run(c, state, decoder);
}

// With an argument, only the cases whose name holds it run (for profiling one path).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
  // A typical EEG package: 8 channels of 24 bits, 10 positions (243 bytes).
  if (wanted("EEG 8ch x 24-bit x 10"))
    runStream("EEG 8ch x 24-bit x 10", Kindtag::NTF_EEG, SigframeType::KINDTAG_EEG, 8, 24, 10);
  if (wanted("EMG 8ch x 8-bit x 16"))
    runStream("EMG 8ch x 8-bit x 16", Kindtag::NTF_EMG, SigframeType::KINDTAG_EMG, 8, 8, 16);
  for (bool newVariant : {true, false}) {
    const std::string name = newVariant ? "IMU+quaternion x 2, aggregate" : "IMU+quaternion x 2, four streams";
    if (!wanted(name)) continue;
    // IMU with quaternion, 2 positions per package (51 bytes): accelerometer,
    // gyroscope, quaternion, scalar part and Euler angles; on the new variant also
    // the 13-channel aggregate.
    DecoderState state("AA:BB:CC:DD:EE:FF");
    PackageDecoder decoder(state);
    {
      MutexLock lock(state.mutex);
      state.isDataTransfering = true;
      state.isNewEMG = newVariant;
      state.isContainQAT6 = true;
      state.featureMap = static_cast<uint32_t>(FeatureMaps::AVD_FEAT_IMU);
      state.streamStartTsSec = 1700000000.0;
      configure(state.descriptor(SigframeType::KINDTAG_ACC), Kindtag::NTF_ACC, 3, 255, 16, 1, 1.0 / 2048, 2, 2, 2);
      configure(state.descriptor(SigframeType::KINDTAG_GYRO), Kindtag::NTF_GYRO, 3, 255, 16, 1, 1.0 / 16, 2, 2, 2);
      configure(state.descriptor(SigframeType::KINDTAG_QUATERNION), Kindtag::NTF_QUATERNION, 4, 14, 31, 1,
                1.0 / 1073741824.0, 2, 2, 2);
      configure(state.descriptor(SigframeType::KINDTAG_EULER), Kindtag::NTF_EULER_DATA, 3, 7, 0, 1, 1.0, 2, 2, 0);
    }
    auto packages = numbered(Kindtag::NTF_IMU, 2 * 24, 1024);
    for (auto& p : packages)  // quaternion parts small enough to be rotations
      for (size_t s = 0; s < 2; ++s)
        for (size_t c = 0; c < 3; ++c) p[3 + s * 24 + 12 + c * 4 + 3] &= 0x0F;
    Case imu{name, packages, 18, 26};
    run(imu, state, decoder);
  }
  return 0;
}
