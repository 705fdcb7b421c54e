/*
 * Builds, checks and combines stream descriptor settings from device answers or recording
 * configuration. Factory functions fill a DescriptorFields by position, and makeDescriptor copies
 * it into a new SigframeData. descriptorProblem tests a finished descriptor against the header's
 * bounds and the codecs value_codec.h defines. buildNotifyDataFlag, filterBit and commonRates turn
 * switches, filter keys and rate lists into the values the device set-up sends.
 */
#include "parsewell/stream_setup.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "parsewell/value_codec.h"
#include "sigframe/kindtag.h"

namespace corvix::parsewell {
namespace {

// %.17g prints enough digits for the text to read back as the same double, so 0.1 prints as
// 0.10000000000000001; 32 bytes covers the longest such form.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Accepts exactly the resolutions that codecFor maps to a codec other than Nothing. Both lists
// must change together, because checkedWidth still counts 2 bytes for a resolution that decodes
// nothing.
bool hasDecoding(int64_t resolutionBits) {
  switch (resolutionBits) {
    case 0: case 7: case 8: case 12: case 16: case 17: case 24: case 31: case 32: case 33: return true;
    default: return false;
  }
}

// The EMG scale factors: the converter's full range over 2^23 - 1 steps and a gain of 6
// (current generation); 125000 - (-1250000) over a gain of 1200 and 127 steps (legacy).
constexpr double kNewEmgK = 0.47683721504655063 / 6;
constexpr double kLegacyEmgK = (125000.0 - (-1250000.0)) / 1200.0 / 127.0;
constexpr double kMotionK = 1.0 / 65536.0;  // 2^-16

}  // namespace

// Each test runs in order, and only the first failure is reported. Later tests rely on earlier
// ones: frame needs a nonzero carried count and a known resolution, so the division by frame
// cannot divide by zero.
std::optional<std::string> descriptorProblem(const SigframeData& f) {
  if (!isKnownKind(f.kindTag)) return "kind " + std::to_string(f.kindTag) + " is no data kind";
  // The test is written as a negation so that NaN fails it, since every comparison with NaN is
  // false.
  if (!(std::isfinite(f.sampleRate) && f.sampleRate >= 0 && f.sampleRate <= kMaxSampleRate))
    return "sample rate " + number(f.sampleRate) + " is not 0 to " + number(kMaxSampleRate) + " Hz";
  if (f.channelCount < 1 || f.channelCount > kMaxDescriptorChannels)
    return "channel count " + std::to_string(f.channelCount) + " is not 1 to " +
           std::to_string(kMaxDescriptorChannels);
  // own has the low channelCount bits set, so 3 channels give 0b111. At 64 channels the shift
  // would be undefined, so all ones are used instead.
  const uint64_t own = f.channelCount >= 64 ? ~uint64_t{0} : (uint64_t{1} << f.channelCount) - 1;
  // Mask bits above channelCount are ignored. With a mask of 0b1010 and 3 channels, one channel is
  // carried.
  const int64_t carried = std::popcount(f.channelMask & own);
  if (carried == 0)
    return "channel mask " + std::to_string(f.channelMask) + " carries none of its " +
           std::to_string(f.channelCount) + " channels";
  if (!hasDecoding(f.resolutionBits))
    return "resolution of " + std::to_string(f.resolutionBits) + " bits has no decoding";
  if (f.resolutionSigned != 0 && f.resolutionSigned != 1)
    return "signedness " + std::to_string(f.resolutionSigned) + " is not 0 or 1";
  if (!(std::isfinite(f.K) && f.K > 0)) return "scale factor " + number(f.K) + " is not a positive number";
  if (f.packageIndexLength < 0 || f.packageIndexLength > 2)
    return "package index length " + std::to_string(f.packageIndexLength) + " is not 0, 1 or 2";
  // Checked one factor at a time, so that no product can overflow.
  const int64_t frame = carried * checkedWidth(f.resolutionBits);
  if (f.packageSampleCount < 1 || f.packageSampleCount > kMaxPackageSampleBytes / frame)
    return std::to_string(f.packageSampleCount) + " samples per package of " + std::to_string(frame) +
           " bytes each do not fit " + std::to_string(kMaxPackageSampleBytes) + " bytes";
  if (!isBatchSize(f.minPackageSampleCount))
    return "batch of " + std::to_string(f.minPackageSampleCount) + " samples is not 1 to " +
           std::to_string(kMaxBatchSamples);
  return std::nullopt;
}

// Copies the fields without checking them; descriptorProblem is a separate step.
std::shared_ptr<SigframeData> makeDescriptor(const std::string& mac, const DescriptorFields& d) {
  auto f = std::make_shared<SigframeData>();
  f->deviceMac = mac;
  f->kindTag = static_cast<uint8_t>(d.kind);
  f->sampleRate = d.sampleRate;
  f->channelCount = d.channelCount;
  f->channelMask = d.channelMask;
  f->resolutionBits = d.resolutionBits;
  f->resolutionSigned = d.resolutionSigned;
  f->K = d.K;
  f->packageIndexLength = d.packageIndexLength;
  f->minPackageSampleCount = d.minPackageSampleCount;
  f->packageSampleCount = d.packageSampleCount;
  f->clear();
  return f;
}

// Braced initializers here and below are positional, in DescriptorFields' declared order, so
// reordering that struct silently changes every factory. A new-generation device gets resolution
// 0, an index length of 2, and 15 samples per package when concatenated, else 8.
DescriptorFields emgFields(bool newEmg, uint64_t channelMask, int64_t reportedBatchLength, int64_t packageCount,
                           bool concatenated) {
  DescriptorFields d{Kindtag::NTF_EMG, 500.0, 8, channelMask, 0, 1, kNewEmgK, 2, packageCount,
                     concatenated ? 15 : 8};
  // The legacy generation keeps the rate, the channels, the mask and the signedness. It takes its
  // package size from the device, and descriptorProblem bounds it, for example to 64 samples when
  // all 8 channels of 1 byte are carried.
  if (!newEmg) {
    d.resolutionBits = 7;
    d.K = kLegacyEmgK;
    d.packageIndexLength = 1;
    d.packageSampleCount = reportedBatchLength;
  }
  return d;
}

double gestureRate(bool newEmg, double emgRate, std::string_view modelName) {
  // A rate of zero, a negative rate or NaN falls back to 500 Hz.
  const double rate = emgRate > 0 ? emgRate : 500.0;
  // 500 Hz gives 15.625 Hz.
  if (newEmg) return rate / 32;
  std::string model;
  // Spaces are dropped and the name is lowercased before matching, so spacing and case do not
  // matter. The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char c : modelName)
    if (c != ' ') model.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return model.find("armvalepro") != std::string::npos ? rate / 16 : 40.0;
}

DescriptorFields gestureFields(bool newEmg, double rate) {
  return DescriptorFields{Kindtag::NTF_GEST, rate, 1, 1, 0, 0, 1.0, newEmg ? 2 : 1, 1, 1};
}

DescriptorFields eegFields(const StreamConfig& c, int64_t channelCount, int64_t packageCount) {
  return DescriptorFields{Kindtag::NTF_EEG, c.fs, channelCount, c.channelMask, c.resolution, 1, c.K, 2,
                          packageCount, c.batchLength};
}

// The mask is still the configuration's, and only its bit 0 counts for one channel. A mask of 0b10
// therefore carries nothing and is rejected.
DescriptorFields ecgFields(const StreamConfig& c, int64_t packageCount) {
  DescriptorFields d = eegFields(c, 1, packageCount);
  d.kind = Kindtag::NTF_ECG;
  return d;
}

DescriptorFields brthFields(const StreamConfig& c) {
  return DescriptorFields{Kindtag::NTF_BRTH, c.fs, 1, c.channelMask, c.resolution, 1, c.K, 2, 1, c.batchLength};
}

DescriptorFields impedanceFields(int64_t channels, double rate) {
  // Only the last channel's bit is set, so 24 channels give 0x800000. A count outside 1 to 64
  // gives mask 0, because a shift of 64 would be undefined, and such a descriptor fails the check.
  const uint64_t last = channels >= 1 && channels <= 64 ? uint64_t{1} << (channels - 1) : 0;
  return DescriptorFields{Kindtag::NTF_IMPEDANCE, rate, channels, last, 0, 0, 1.0, 2, 1, 1};
}

DescriptorFields ppgFields(double rate, int64_t batchLength, int64_t packageCount) {
  // With mask 255 and 2 channels, both channels are carried. At 3 bytes each, a frame is 6 bytes,
  // which allows at most 85 samples per package.
  return DescriptorFields{Kindtag::NTF_PPG, rate, 2, 255, 24, 0, 1.0, 2, packageCount, batchLength};
}

// The sample rate field holds the given period.
DescriptorFields spo2Fields(double period) {
  return DescriptorFields{Kindtag::NTF_SPO2, period, 2, 255, 17, 1, 1.0, 2, 1, 1};
}

DescriptorFields magAngleFields() {
  return DescriptorFields{Kindtag::NTF_MAG_ANGLE_DATA, 40.0, 1, 1, 8, 0, 1.0, 2, 1, 1};
}

DescriptorFields imuAccFields(const ImuConfig& c) {
  return DescriptorFields{Kindtag::NTF_ACC, c.rate, 3, 255, 16, 1, c.accK, 2, c.minPackageSamples, c.batchLength};
}

// This is the acceleration descriptor with only the kind and K replaced.
DescriptorFields imuGyroFields(const ImuConfig& c) {
  DescriptorFields d = imuAccFields(c);
  d.kind = Kindtag::NTF_GYRO;
  d.K = c.gyroK;
  return d;
}

// Mask 14 is 0b1110, so of the 4 channels, channels 1 to 3 are counted as carried. At 4 bytes
// each, a frame is 12 bytes.
DescriptorFields imuQuaternionFields(const ImuConfig& c) {
  return DescriptorFields{Kindtag::NTF_QUATERNION, c.rate, 4, 14, 31, 1, kQuatScale, 2, c.minPackageSamples,
                          c.batchLength};
}

DescriptorFields imuEulerFields(const ImuConfig& c) {
  return DescriptorFields{Kindtag::NTF_EULER_DATA, c.rate, 3, 7, 0, 1, 1.0, 0, c.minPackageSamples,
                          c.batchLength};
}

// With mask 255, a 13-channel descriptor counts 8 carried channels, and a 6-channel one counts all
// 6.
DescriptorFields imuAggregateFields(const ImuConfig& c, bool withQuaternion) {
  return DescriptorFields{Kindtag::NTF_IMU, c.rate, withQuaternion ? 13 : 6, 255, 0, 1, 1.0, 2,
                          c.minPackageSamples, c.batchLength};
}

DescriptorFields separateMotionFields(Kindtag kind, bool newEmg) {
  const double rate = newEmg ? 40.0 : 50.0;
  // Any kind other than Euler or quaternion, even one that is not a motion kind, gets the
  // acceleration and gyro settings.
  switch (kind) {
    case Kindtag::NTF_EULER_DATA: return DescriptorFields{kind, rate, 3, 7, 32, 0, 1.0, 1, 1, 1};
    case Kindtag::NTF_QUATERNION: return DescriptorFields{kind, rate, 4, 15, 32, 0, 1.0, 1, 1, 1};
    default: return DescriptorFields{kind, rate, 3, 7, 31, 1, kMotionK, 1, 1, 1};
  }
}

bool hasLegacyEmgName(std::string_view name) {
  // Matching is case-sensitive prefix matching, and a name equal to a prefix matches.
  for (std::string_view prefix : {"armVale", "Palmo", "ZUL-", "PELX-", "Kinevo"})
    if (name.starts_with(prefix)) return true;
  return false;
}

bool* streamSwitch(StreamSwitches& s, std::string_view key) {
  struct Entry {
    std::string_view key;
    bool StreamSwitches::*member;
  };
  static constexpr Entry kEntries[] = {
      {"NTF_GEST", &StreamSwitches::gest},        {"NTF_EMG", &StreamSwitches::emg},
      {"NTF_EEG", &StreamSwitches::eeg},          {"NTF_ECG", &StreamSwitches::ecg},
      {"NTF_IMU", &StreamSwitches::imu},          {"NTF_BRTH", &StreamSwitches::brth},
      {"NTF_MAG_ANGLE", &StreamSwitches::magAngle}, {"NTF_IMPEDANCE", &StreamSwitches::impedance},
      {"NTF_PPG", &StreamSwitches::ppg},          {"NTF_SPO2", &StreamSwitches::spo2},
      {"NTF_ARMVALE_EULER", &StreamSwitches::euler}, {"NTF_ARMVALE_QUAT", &StreamSwitches::quat},
      {"NTF_ARMVALE_ACC", &StreamSwitches::acc},  {"NTF_ARMVALE_GYRO", &StreamSwitches::gyro},
  };
  // Keys must match exactly, including case. The returned pointer points into s and is valid only
  // while s lives.
  for (const Entry& entry : kEntries)
    if (entry.key == key) return &(s.*entry.member);
  return nullptr;
}

uint32_t buildNotifyDataFlag(uint32_t featureMap, const StreamSwitches& s) {
  using F = FeatureMaps;
  // Feature bit, switch, subscription bit.
  const struct {
    F feature;
    bool on;
    uint32_t bit;
  } rows[] = {
      {F::AVD_FEAT_EMG, s.emg, 0x80},         {F::AVD_FEAT_GEST, s.gest, 0x1000},
      {F::AVD_FEAT_EEG, s.eeg, 0x10000},      {F::AVD_FEAT_ECG, s.ecg, 0x20000},
      {F::AVD_FEAT_IMPEDANCE, s.impedance, 0x40000}, {F::AVD_FEAT_BRTH, s.brth, 0x200000},
      {F::AVD_FEAT_IMU, s.imu, 0x80000},      {F::AVD_FEAT_EULER, s.euler, 0x8},
      {F::AVD_FEAT_QUAT, s.quat, 0x10},       {F::AVD_FEAT_ACC, s.acc, 0x1},
      {F::AVD_FEAT_GYRO, s.gyro, 0x2},        {F::AVD_FEAT_PPG, s.ppg || s.spo2, 0x400000},
      {F::AVD_FEAT_MAGANG, s.magAngle, 0x2000},
  };
  // The top bit depends only on the device offering the feature, not on any switch.
  uint32_t mask = hasFeature(featureMap, F::AVD_FEAT_CONCAT_BLE) ? 0x80000000u : 0u;
  for (const auto& row : rows)
    if (hasFeature(featureMap, row.feature) && row.on) mask |= row.bit;
  return mask;
}

uint8_t filterBit(std::string_view key) {
  // Each filter has a distinct bit so that callers can OR several together, and an unknown key
  // adds nothing.
  if (key == "FILTER_50HZ") return 1;
  if (key == "FILTER_60HZ") return 2;
  if (key == "FILTER_HPF") return 4;
  if (key == "FILTER_LPF") return 8;
  return 0;
}

std::vector<int64_t> commonRates(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::vector<int64_t> common;
  // Each element of a is searched for linearly in b. Sorting and unique then remove repeats, so a
  // = {500, 250, 250} and b = {250, 1000, 500} give {250, 500}.
  for (int64_t rate : a)
    if (std::find(b.begin(), b.end(), rate) != b.end()) common.push_back(rate);
  std::sort(common.begin(), common.end());
  common.erase(std::unique(common.begin(), common.end()), common.end());
  return common;
}

}  // namespace corvix::parsewell
