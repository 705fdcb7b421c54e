// What a device's answers, or a recording's configuration, make of its streams: the
// stream descriptors the decoder reads, the bounds each descriptor keeps, the
// subscription mask and the firmware filter mask. No interpreter here.
//
// Every figure of a descriptor (channels, mask, resolution, samples per package, index
// length, K) comes from outside: a device answer or a recording. The decoder trusts its
// descriptors to describe packages a notification can carry, so every descriptor passes
// descriptorProblem before it is put where the decoder reads it; one that fails leaves
// its stream off, and fails the device set-up that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsewell/decoder_types.h"
#include "pyutil/export.h"
#include "sigframe/sigframe_data.h"

namespace corvix::parsewell {

// --- bounds ------------------------------------------------------------------------------

// Channels a descriptor may have: the channel mask has 64 bits.
inline constexpr int64_t kMaxDescriptorChannels = 64;
// Bytes of samples one package may hold: no attribute value is longer than 512 bytes,
// so a longer package cannot arrive, and its loss must not be filled in either.
inline constexpr int64_t kMaxPackageSampleBytes = 512;
// Samples per delivered batch (a recording stores the figure in 16 bits).
inline constexpr int64_t kMaxBatchSamples = 65535;
// Whether a stream may deliver its samples in batches of `samples` (its descriptor's
// `_minPackageSampleCount`: the package sample count an application gives init, or 1).
constexpr bool isBatchSize(int64_t samples) { return samples >= 1 && samples <= kMaxBatchSamples; }
// Highest sample rate (Hz) a descriptor may carry.
inline constexpr double kMaxSampleRate = 100000.0;

// Why `descriptor` cannot be decoded into within those bounds (its kind is no known
// code, or a figure lies out of range), or none when it can.
CORVIX_EXPORT std::optional<std::string> descriptorProblem(const SigframeData& descriptor);

// --- descriptors ----------------------------------------------------------------------------

// The settings of one descriptor, in the order the set-up fills them.
struct DescriptorFields {
  Kindtag kind = Kindtag::NTF_EEG;
  double sampleRate = 0.0;
  int64_t channelCount = 0;
  uint64_t channelMask = 0;
  int64_t resolutionBits = 0;
  int64_t resolutionSigned = 0;
  double K = 0.0;
  int64_t packageIndexLength = 2;
  int64_t minPackageSampleCount = 0;
  int64_t packageSampleCount = 0;
};

// A new descriptor of the device `mac` with these settings, cleared.
CORVIX_EXPORT std::shared_ptr<SigframeData> makeDescriptor(const std::string& mac, const DescriptorFields& fields);

// EMG: the device's channel mask and, for the legacy generation, the package size it
// reported before the set-up rewrote it.
CORVIX_EXPORT DescriptorFields emgFields(bool newEmg, uint64_t channelMask, int64_t reportedBatchLength,
                                         int64_t packageCount, bool concatenated);

// The gesture rate: from the EMG rate `emgRate` (500 Hz when the device has none) and
// the model name.
CORVIX_EXPORT double gestureRate(bool newEmg, double emgRate, std::string_view modelName);
CORVIX_EXPORT DescriptorFields gestureFields(bool newEmg, double rate);

// EEG and ECG mirror the configuration read; ECG has one channel.
struct StreamConfig {
  double fs = 0.0;
  uint64_t channelMask = 0;
  int64_t batchLength = 0;
  int64_t resolution = 0;
  double K = 0.0;
};
CORVIX_EXPORT DescriptorFields eegFields(const StreamConfig& config, int64_t channelCount, int64_t packageCount);
CORVIX_EXPORT DescriptorFields ecgFields(const StreamConfig& config, int64_t packageCount);
CORVIX_EXPORT DescriptorFields brthFields(const StreamConfig& config);

// Impedance: `channels` (the EEG, ECG and EMG channels together, 1 to 64) with the mask
// of the last one only.
CORVIX_EXPORT DescriptorFields impedanceFields(int64_t channels, double rate);

// PPG at the written rate with the device's package size; SpO2 at the written period.
CORVIX_EXPORT DescriptorFields ppgFields(double rate, int64_t batchLength, int64_t packageCount);
CORVIX_EXPORT DescriptorFields spo2Fields(double period);
CORVIX_EXPORT DescriptorFields magAngleFields();

// The IMU stream's sub-streams, from the configuration read back.
struct ImuConfig {
  double rate = 0.0;          // already the generation's rate
  int64_t batchLength = 0;    // samples per package
  int64_t minPackageSamples = 0;
  double accK = 0.0;
  double gyroK = 0.0;
};
CORVIX_EXPORT DescriptorFields imuAccFields(const ImuConfig& config);
CORVIX_EXPORT DescriptorFields imuGyroFields(const ImuConfig& config);
CORVIX_EXPORT DescriptorFields imuQuaternionFields(const ImuConfig& config);
CORVIX_EXPORT DescriptorFields imuEulerFields(const ImuConfig& config);
CORVIX_EXPORT DescriptorFields imuAggregateFields(const ImuConfig& config, bool withQuaternion);

// The separate motion streams (kind NTF_EULER_DATA, NTF_QUATERNION, NTF_ACC or NTF_GYRO):
// fixed settings at 40 Hz on a new-generation device, else 50 Hz.
CORVIX_EXPORT DescriptorFields separateMotionFields(Kindtag kind, bool newEmg);

// --- device generation, subscription and filters ----------------------------------------------

// A name that begins with one of the legacy EMG generation's prefixes.
CORVIX_EXPORT bool hasLegacyEmgName(std::string_view deviceName);

// Which stream switches are "ON".
struct StreamSwitches {
  bool emg = false, gest = false, eeg = false, ecg = false, impedance = false, brth = false, imu = false,
       euler = false, quat = false, acc = false, gyro = false, ppg = false, spo2 = false, magAngle = false;
};
// The switch of `key` ("NTF_EMG", ...) in `switches`, or null for a key that is no switch.
CORVIX_EXPORT bool* streamSwitch(StreamSwitches& switches, std::string_view key);

// The subscription mask for what the device offers and what is switched on.
CORVIX_EXPORT uint32_t buildNotifyDataFlag(uint32_t featureMap, const StreamSwitches& switches);

// The firmware filter bit of a filter key, 0 for any other key.
CORVIX_EXPORT uint8_t filterBit(std::string_view key);

// The rates in both lists, each once, ascending.
CORVIX_EXPORT std::vector<int64_t> commonRates(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

}  // namespace corvix::parsewell
