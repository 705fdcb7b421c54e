// Names and limits shared by the notification decoder, the data context that owns it
// and the set-up that configures its stream descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvix::parsewell {

// Component tag of every line a data context writes.
inline constexpr const char* kLogTag = "ProbelineDataCtx";

// Largest forward index distance at which a package is parked as early.
inline constexpr int64_t kSmallJumpMax = 3;
// Largest forward index distance that still counts as loss; anything further is an
// illegal jump. Also the window behind the last index in which a parked package is stale.
inline constexpr int64_t kMaxAllowedPackageIndexDelta = 100;
// Most packages one stream keeps parked.
inline constexpr size_t kPendingPackageMax = 16;
// Most bytes the de-framing buffer holds without yielding a frame.
inline constexpr int64_t kMaxConcatBufferSize = 65536;
// Set-up attempts of one init call, and the pause between two (seconds).
inline constexpr int kInitMaxAttempts = 3;
inline constexpr double kInitRetryDelaySeconds = 0.5;
// Scale of the IMU's fixed-point quaternion components: 2^-30.
inline constexpr double kQuatScale = 1.0 / (1 << 30);

// Least time between two warnings that IMU packages were left out of the aggregate (s).
inline constexpr double kImuLeftOutWarnInterval = 10.0;

// The link watchdog's limits.
inline constexpr double kLivenessSilenceThreshold = 10.0;
inline constexpr int kLivenessProbeMaxFailures = 2;
inline constexpr double kLivenessProbeFailRetry = 2.0;
inline constexpr double kLivenessProbeOkBackoff = 30.0;
inline constexpr int kCmdChannelMaxFailures = 3;

// Slots of a data context's stream descriptors. Not the kind codes: the EEG slot is 0
// while the EEG kind is 16.
enum class SigframeType : int {
  KINDTAG_EEG = 0,
  KINDTAG_ECG = 1,
  KINDTAG_ACC = 2,
  KINDTAG_GYRO = 3,
  KINDTAG_BRTH = 4,
  KINDTAG_EMG = 5,
  KINDTAG_MAG_ANGLE = 6,
  KINDTAG_QUATERNION = 7,
  KINDTAG_PPG = 8,
  KINDTAG_SPO2 = 9,
  KINDTAG_EULER = 10,
  KINDTAG_ARMVALE_QUAT = 11,
  KINDTAG_IMPEDANCE = 12,
  KINDTAG_GEST = 13,
  KINDTAG_COUNT = 14,
};
inline constexpr size_t kSigframeTypeCount = static_cast<size_t>(SigframeType::KINDTAG_COUNT);

// A device's PPG/SpO2 data mode.
enum class PPGDataMode : int { SPO2_AND_HR = 0, PPG_RAW = 1, PPG_AND_SPO2 = 2 };

// Outcome of the package check. OK is 0: compare with a member, never test for truth.
enum class ReadSamplesResult : int { OK = 0, Repeated = 1, Error = 2 };

// Feature bits of the device's feature map.
enum class FeatureMaps : uint32_t {
  AVD_FEAT_GEST = 0x1000,
  AVD_FEAT_EMG = 0x2000,
  AVD_FEAT_MAGANG = 0x80000,
  AVD_FEAT_EEG = 0x400000,
  AVD_FEAT_ECG = 0x800000,
  AVD_FEAT_IMPEDANCE = 0x1000000,
  AVD_FEAT_IMU = 0x2000000,
  AVD_FEAT_ADS = 0x4000000,
  AVD_FEAT_BRTH = 0x8000000,
  AVD_FEAT_CONCAT_BLE = 0x80000000,
  AVD_FEAT_PPG = 0x10000000,
  AVD_FEAT_EULER = 0x200,
  AVD_FEAT_QUAT = 0x400,
  AVD_FEAT_ACC = 0x40,
  AVD_FEAT_GYRO = 0x80,
};

constexpr bool hasFeature(uint32_t featureMap, FeatureMaps feature) {
  return (featureMap & static_cast<uint32_t>(feature)) != 0;
}

// The kind's member name ("NTF_EEG"), or the code in decimal when it names none.
std::string kindTypeName(int64_t code);

}  // namespace corvix::parsewell
