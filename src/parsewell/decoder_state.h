// What one device's notification decoder reads and writes: the stream descriptors,
// the IMU aggregate, the re-order store, the impedance values, the device flags and
// the illegal-jump timer. A data context owns one and shows its fields to Python.
//
// Threads. The decoder runs on the device's data thread, one package at a time, with
// `mutex` held and without the interpreter lock. Fields GUARDED_BY(mutex) (and the
// descriptors' contents) change on other threads only with `mutex` held. Whoever holds
// the interpreter lock gives it up before taking `mutex`: the decoder may take the
// interpreter lock while it holds `mutex` (a delivery that runs the data callback), so
// the order is always `mutex` first. The atomics are plain values other threads write
// whenever they like (set-up, parameter commands, the link's stream-start hooks) and
// the decoder reads once per package or per call; `illegalJumpStart` is also read and
// cleared by the watchdog.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "parsewell/decoder_log.h"
#include "parsewell/decoder_types.h"
#include "parsewell/pending_store.h"
#include "peerstub/device_records.h"
#include "pyutil/export.h"
#include "sigframe/sigframe_data.h"

namespace corvix::parsewell {

// Wall-clock seconds since the epoch.
CORVIX_EXPORT double wallClockSeconds();

struct CORVIX_EXPORT DecoderState {
  using Descriptor = std::shared_ptr<SigframeData>;

  // Fourteen new descriptors; `log` null writes nothing.
  explicit DecoderState(std::string deviceMac, std::shared_ptr<DecoderLog> log = nullptr);
  DecoderState(const DecoderState&) = delete;
  DecoderState& operator=(const DecoderState&) = delete;

  const std::string deviceMac;
  const std::shared_ptr<DecoderLog> log;  // never null

  mutable Mutex mutex;

  // sigFrames: one descriptor per SigframeType slot, never null. A descriptor is the
  // same object Python sees as a Sigframe (a shared pointer made from it keeps it alive).
  std::array<Descriptor, kSigframeTypeCount> sigFrames GUARDED_BY(mutex);
  // _sigframe_imu: the aggregate IMU block; null until built.
  Descriptor sigframeImu GUARDED_BY(mutex);
  // A device with both the IMU stream and separate accelerometer, gyroscope or Euler
  // streams: the IMU stream's sub-streams hold those slots, and the separate streams'
  // descriptors are kept here (null where the device has none), so each package kind
  // is read by its own layout.
  enum class SeparateMotion : size_t { Acc, Gyro, Euler, Count };
  std::array<Descriptor, static_cast<size_t>(SeparateMotion::Count)> separateMotion GUARDED_BY(mutex);
  // _pending_packages.
  PendingStore pendingPackages GUARDED_BY(mutex);
  // impedanceData, saturationData: one value per device channel (EEG, then ECG, then
  // EMG), replaced whole by each impedance package; read by every sample decode.
  std::vector<double> impedanceData GUARDED_BY(mutex);
  std::vector<double> saturationData GUARDED_BY(mutex);
  // _device_info: its EEG, ECG and EMG channel counts size impedance packages; null
  // while the context has none.
  std::shared_ptr<DeviceInfo> deviceInfo GUARDED_BY(mutex);
  // Channel lists taken off descriptors and held by nothing else, kept with their
  // storage for the next descriptor that needs lists.
  std::vector<SharedChannel> spareChannels GUARDED_BY(mutex);

  // _is_data_transfering: while false every package is refused.
  std::atomic<bool> isDataTransfering{false};
  // isNewEMG: loss accounting, the IMU aggregate and two parking lines.
  std::atomic<bool> isNewEMG{false};
  // isContainQAT6: IMU packages carry a quaternion per sample.
  std::atomic<bool> isContainQAT6{false};
  // featureMap: the device's feature bits (FeatureMaps).
  std::atomic<uint32_t> featureMap{0};
  // notify_map["NTF_PPG"] == "ON" and notify_map["NTF_SPO2"] == "ON" (a missing key
  // is not "ON"); the only stream switches the router reads.
  std::atomic<bool> notifyPpgOn{true};
  std::atomic<bool> notifySpo2On{true};
  // _stream_start_ts_sec and _stream_first_delay_ms: anchors of absolute sample times.
  std::atomic<double> streamStartTsSec{0.0};
  std::atomic<int64_t> streamFirstDelayMs{0};

  // _illegal_jump_start_time: wall-clock seconds, or kNoTime for none.
  static constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();
  // IMU packages left out of the aggregate since the last warning about it, and when that
  // warning went out (kNoTime: none since the streams were last cleared).
  int64_t imuLeftOut GUARDED_BY(mutex) = 0;
  double imuLeftOutWarned GUARDED_BY(mutex) = kNoTime;
  std::atomic<double> illegalJumpStart{kNoTime};
  std::optional<double> illegalJumpStartTime() const;
  void setIllegalJumpStartTime(std::optional<double> seconds);

  // The clock of the illegal-jump timer (tests set their own).
  double (*wallClock)() = &wallClockSeconds;

  bool hasIMU() const { return hasFeature(featureMap, FeatureMaps::AVD_FEAT_IMU); }
  bool hasPPG() const { return hasFeature(featureMap, FeatureMaps::AVD_FEAT_PPG); }
  bool hasEuler() const { return hasFeature(featureMap, FeatureMaps::AVD_FEAT_EULER); }
  bool hasQuat() const { return hasFeature(featureMap, FeatureMaps::AVD_FEAT_QUAT); }
  bool hasAcc() const { return hasFeature(featureMap, FeatureMaps::AVD_FEAT_ACC); }
  bool hasGyro() const { return hasFeature(featureMap, FeatureMaps::AVD_FEAT_GYRO); }

  SigframeData& descriptor(SigframeType slot) REQUIRES(mutex) {
    return *sigFrames[static_cast<size_t>(slot)];
  }
  // Puts `fresh` (not null) in `slot`; whatever the old descriptor had parked goes
  // with it.
  void replaceDescriptor(SigframeType slot, Descriptor fresh) REQUIRES(mutex);
  // The same for a separate motion stream; `fresh` may be null (none).
  void replaceSeparateMotion(SeparateMotion which, Descriptor fresh) REQUIRES(mutex);
  // The descriptor that packages of a slot's kind go to: the separate motion stream's
  // when one is kept for it, else the slot's.
  SigframeData& routedDescriptor(SigframeType slot) REQUIRES(mutex);
  // The data context's clear for what the decoder holds: every descriptor and the
  // aggregate cleared, impedance values and parked packages dropped.
  void clear() REQUIRES(mutex);
};

}  // namespace corvix::parsewell
