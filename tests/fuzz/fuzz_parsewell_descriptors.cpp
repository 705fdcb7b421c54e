// Stream descriptors made of outside figures, then packages against them. The input
// either is a recording's configuration block (decoded, each stream description made a
// descriptor) or holds raw device-answer figures for the set-up's descriptor builders;
// every descriptor must pass the bounds check to be used. The rest of the input is a
// sequence of packages, raw or shaped to a stream's length with an index near its last.
// No package may make the decoder read or write outside it, and none may make it append
// more samples than a package within the bounds can carry with its losses filled in.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "parsewell/package_decoder.h"
#include "parsewell/stream_setup.h"
#include "parsewell/value_codec.h"
#include "sigframe/kindtag.h"
#include "tapewright/config_codec.h"

namespace {

using namespace corvix;
using namespace corvix::parsewell;
using corvix::fuzzing::Input;

// Most samples one package may add: the package itself and up to 99 lost ones before
// it, then at most every parked package of its stream, each within 512 bytes of one-byte
// values at least.
constexpr size_t kMostSamplesPerPackage =
    (kMaxAllowedPackageIndexDelta + kPendingPackageMax + 3) * static_cast<size_t>(kMaxPackageSampleBytes);

struct CountingSink : BatchSink {
  void sendSigframe(SigframeData&) override {}
};

size_t heldSamples(const DecoderState& state) NO_THREAD_SAFETY_ANALYSIS {
  size_t n = 0;
  auto count = [&](const DecoderState::Descriptor& f) {
    if (f)
      for (const SharedChannel& list : f->channelSamples.channels) n += list->size();
  };
  for (const auto& f : state.sigFrames) count(f);
  count(state.sigframeImu);
  for (const auto& f : state.separateMotion) count(f);
  return n;
}

void dropSamples(DecoderState& state) NO_THREAD_SAFETY_ANALYSIS {
  auto drop = [](const DecoderState::Descriptor& f) {
    if (f)
      for (const SharedChannel& list : f->channelSamples.channels) list->clear();
  };
  for (const auto& f : state.sigFrames) drop(f);
  drop(state.sigframeImu);
  for (const auto& f : state.separateMotion) drop(f);
}

int64_t integerOr(const tapewright::ConfigValue* value, int64_t fallback) {
  if (!value) return fallback;
  const auto v = tapewright::integerOf(*value);
  if (!v) return fallback;
  return static_cast<int64_t>(std::clamp<tapewright::ConfigInteger>(*v, INT64_MIN, INT64_MAX));
}

double realOr(const tapewright::ConfigValue* value, double fallback) {
  if (!value) return fallback;
  if (value->kind() == tapewright::ConfigValue::Kind::Real) return value->real();
  return static_cast<double>(integerOr(value, static_cast<int64_t>(fallback)));
}

// Puts `f` in its slot when it passes the bounds, else an empty descriptor.
void install(DecoderState& state, size_t slot, std::shared_ptr<SigframeData> f) REQUIRES(state.mutex) {
  if (descriptorProblem(*f)) f = std::make_shared<SigframeData>();
  state.replaceDescriptor(static_cast<SigframeType>(slot), std::move(f));
}

void fromConfigBlock(DecoderState& state, Input& in) REQUIRES(state.mutex) {
  const std::vector<uint8_t> block = in.take(tapewright::kConfigBlockSize);
  const tapewright::ConfigDecodeResult decoded = tapewright::decodeBinConfig(block);
  if (decoded.status != tapewright::ConfigDecodeStatus::Decoded) return;
  const tapewright::ConfigValue& config = decoded.config;
  state.featureMap = static_cast<uint32_t>(integerOr(config.find("feature_map"), 0));
  state.isNewEMG = integerOr(config.find("is_new_emg"), 0) != 0;
  state.isContainQAT6 = integerOr(config.find("is_contain_qat6"), 0) != 0;
  const tapewright::ConfigValue* streams = config.find("sigframes");
  if (!streams || streams->kind() != tapewright::ConfigValue::Kind::Sequence) return;
  for (const tapewright::ConfigValue& item : streams->sequence()) {
    if (item.kind() != tapewright::ConfigValue::Kind::Map) continue;
    const int64_t slot = integerOr(item.find("type_index"), -1);
    const int64_t kind = integerOr(item.find("kindtag"), -1);
    if (slot < 0 || slot >= static_cast<int64_t>(kSigframeTypeCount) || !isKnownKind(kind)) continue;
    auto f = std::make_shared<SigframeData>();
    f->kindTag = static_cast<uint8_t>(kind);
    f->sampleRate = realOr(item.find("sample_rate"), 0);
    f->channelCount = integerOr(item.find("channel_count"), 0);
    f->packageSampleCount = integerOr(item.find("package_sample_count"), 0);
    f->minPackageSampleCount = integerOr(item.find("min_package_sample_count"), 0);
    f->packageIndexLength = integerOr(item.find("package_index_length"), 0);
    f->resolutionBits = integerOr(item.find("resolution_bits"), 0);
    f->resolutionSigned = integerOr(item.find("resolution_signed"), 0);
    f->channelMask = static_cast<uint64_t>(integerOr(item.find("channel_mask"), 0));
    f->K = realOr(item.find("k"), 0);
    f->clear();
    install(state, static_cast<size_t>(slot), std::move(f));
  }
}

void fromDeviceAnswers(DecoderState& state, Input& in) REQUIRES(state.mutex) {
  const std::string mac = state.deviceMac;
  const bool newEmg = state.isNewEMG;
  StreamConfig eeg{static_cast<double>(in.value<uint16_t>()), in.value<uint64_t>(), in.byte(), in.byte(),
                   in.value<double>()};
  const int64_t packageCount = in.value<int16_t>();
  install(state, 0, makeDescriptor(mac, eegFields(eeg, in.byte(), packageCount)));
  StreamConfig ecg{static_cast<double>(in.value<uint16_t>()), in.value<uint16_t>(), in.byte(), in.byte(),
                   in.value<double>()};
  install(state, 1, makeDescriptor(mac, ecgFields(ecg, packageCount)));
  StreamConfig brth{static_cast<double>(in.value<uint16_t>()), in.value<uint16_t>(), in.byte(), in.byte(),
                    in.value<double>()};
  install(state, 4, makeDescriptor(mac, brthFields(brth)));
  install(state, 5, makeDescriptor(mac, emgFields(newEmg, in.value<uint16_t>(), in.byte(), packageCount, in.byte() & 1)));
  install(state, 8, makeDescriptor(mac, ppgFields(50, in.byte(), packageCount)));
  install(state, 9, makeDescriptor(mac, spo2Fields(1)));
  const ImuConfig imu{static_cast<double>(in.value<uint16_t>()), in.byte(), 1 + (in.byte() & 1), in.value<double>(),
                      in.value<double>()};
  install(state, 2, makeDescriptor(mac, imuAccFields(imu)));
  install(state, 3, makeDescriptor(mac, imuGyroFields(imu)));
  install(state, 7, makeDescriptor(mac, imuQuaternionFields(imu)));
  install(state, 10, makeDescriptor(mac, imuEulerFields(imu)));
  const int64_t impedance = state.descriptor(SigframeType::KINDTAG_EEG).channelCount +
                            state.descriptor(SigframeType::KINDTAG_ECG).channelCount +
                            state.descriptor(SigframeType::KINDTAG_EMG).channelCount;
  install(state, 12, makeDescriptor(mac, impedanceFields(impedance, 250)));
  install(state, 13, makeDescriptor(mac, gestureFields(newEmg, gestureRate(newEmg, 500, ""))));
  state.replaceSeparateMotion(DecoderState::SeparateMotion::Acc,
                              makeDescriptor(mac, separateMotionFields(Kindtag::NTF_ACC, newEmg)));
  auto info = std::make_shared<DeviceInfo>();
  info->EegChannelCount = state.descriptor(SigframeType::KINDTAG_EEG).channelCount;
  info->EcgChannelCount = state.descriptor(SigframeType::KINDTAG_ECG).channelCount;
  info->EmgChannelCount = state.descriptor(SigframeType::KINDTAG_EMG).channelCount;
  state.deviceInfo = info;
}

constexpr std::array<std::pair<int, SigframeType>, 10> kShaped{{
    {16, SigframeType::KINDTAG_EEG}, {17, SigframeType::KINDTAG_ECG}, {21, SigframeType::KINDTAG_BRTH},
    {24, SigframeType::KINDTAG_PPG}, {23, SigframeType::KINDTAG_SPO2}, {8, SigframeType::KINDTAG_EMG},
    {13, SigframeType::KINDTAG_MAG_ANGLE}, {5, SigframeType::KINDTAG_ARMVALE_QUAT}, {1, SigframeType::KINDTAG_ACC},
    {19, SigframeType::KINDTAG_ACC}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  DecoderState state("FF:EE:DD:CC:BB:AA");
  PackageDecoder decoder(state);
  MutexLock lock(state.mutex);
  const uint8_t mode = in.byte();
  state.isDataTransfering = true;
  state.isNewEMG = mode & 2;
  state.featureMap = 0xFFFFFFFFu;
  if (mode & 1)
    fromConfigBlock(state, in);
  else
    fromDeviceAnswers(state, in);
  if (!state.deviceInfo) state.deviceInfo = std::make_shared<DeviceInfo>();

  CountingSink sink;
  std::array<int64_t, 32> nextIndex{};
  while (!in.empty()) {
    const uint8_t pick = in.byte();
    std::vector<uint8_t> package;
    if (pick & 0x80) {
      package = in.take(in.byte());
    } else {
      const auto [kind, slot] = kShaped[pick % kShaped.size()];
      const SigframeData& f = state.routedDescriptor(slot);
      const int64_t indexLength = std::clamp<int64_t>(f.packageIndexLength, 0, 2);
      const int64_t offset = kind == 13 ? 4 : (kind == 8 || kind == 5 || kind == 1) ? indexLength + 1 : 3;
      // Whatever the descriptor says, up to a length no bounded descriptor needs: a
      // descriptor past the bounds would get its packages, and their losses filled.
      int64_t area = 0;
      if (f.packageSampleCount > 0 && f.channelCount > 0) {
        const uint64_t own = f.channelCount >= 64 ? ~uint64_t{0} : (uint64_t{1} << f.channelCount) - 1;
        const int64_t frame = kind == 19 ? 12 : std::popcount(f.channelMask & own) * checkedWidth(f.resolutionBits);
        area = std::min<int64_t>(f.packageSampleCount, 1 << 16) * frame;
      }
      int64_t& index = nextIndex[static_cast<size_t>(pick % kShaped.size())];
      index += 1 + (in.byte() % 8 == 0 ? in.byte() % 100 : 0);
      package.push_back(static_cast<uint8_t>(kind));
      for (int64_t i = 0; i < (kind == 19 ? 2 : indexLength); ++i) package.push_back(static_cast<uint8_t>(index >> (8 * i)));
      while (static_cast<int64_t>(package.size()) < offset) package.push_back(0);
      std::vector<uint8_t> values = in.take(static_cast<size_t>(std::min<int64_t>(area, 8192)));
      values.resize(static_cast<size_t>(std::min<int64_t>(area, 8192)), 0);
      package.insert(package.end(), values.begin(), values.end());
    }
    try {
      decoder.processDataPackage(package, sink);
    } catch (const std::exception&) {
      // Refusals the decoder raises to the pump are fine; reads outside are not.
    }
    if (heldSamples(state) > kMostSamplesPerPackage) std::abort();
    dropSamples(state);
  }
  return 0;
}
