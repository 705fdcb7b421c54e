// The device set-up, stream start and stop, the firmware filters and the shared EEG/ECG
// sample rate of a data context: the coroutines that talk to the device through its link.
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "armvale/protocol.h"
#include "kitbag/raw_queue_py.h"
#include "parsewell/data_ctx_py.h"
#include "parsewell/values_py.h"
#include "peerstub/device_records_py.h"
#include "pyutil/convert.h"

using namespace nanobind::literals;

namespace corvix::parsewell {
namespace {

using pyasync::Local;
using Which = DecoderState::SeparateMotion;

// Returns the awaitable of `asyncio.sleep`; the coroutines below use it for the pause after the
// EMG function switch, the drain polling in stopStreaming and the delay between init attempts.
nb::object sleep(double seconds) { return asyncioModule().attr("sleep")(seconds); }

// The link's command `name`, called with `args`: the awaitable it returns.
template <typename... Args>
nb::object command(ProbelineDataCtx& ctx, const char* name, Args&&... args) {
  // The command is looked up by name on `armVale` on every call, so a misspelt name fails with the
  // Python attribute error at the call, not at build time; callers `co_await` the result.
  return ctx.armVale.attr(name)(std::forward<Args>(args)...);
}

// A set command gives nothing back when its characteristic write failed: the device
// never took it.
void requireWritten(const nb::object& answer, const char* name) {
  // The error names the command, for example "set_package_id: the write did not reach the device";
  // inside a set-up step it unwinds to initOnce's handler, which wraps it as "Init ... fail".
  if (answer.is_none()) raiseError(PyExc_RuntimeError, std::string(name) + ": the write did not reach the device");
}


// A descriptor the set-up made that is out of bounds fails the set-up with the reason,
// once its place is emptied so that nothing is decoded by it: init never answers success
// with a stream switched off.
[[noreturn]] void refuseStream(std::string_view stream, const std::string& problem) {
  // The message puts the stream's label first, for example "EEG stream refused: " followed by the
  // text descriptorProblem gave.
  raiseError(PyExc_RuntimeError, std::string(stream) + " stream refused: " + problem);
}

// Puts a descriptor the set-up made where the decoder reads `slot`, or refuses it.
void installStream(ProbelineDataCtx& ctx, SigframeType slot, std::shared_ptr<SigframeData> descriptor,
                   std::string_view stream) {
  // An empty optional means the descriptor passed descriptorProblem's checks.
  std::optional<std::string> problem = descriptorProblem(*descriptor);
  // The swap comes before the raise, so on refusal the slot holds an empty descriptor and not the
  // previous stream's one, which the decoder could otherwise go on using.
  ctx.swapDescriptor(slot, problem ? std::make_shared<SigframeData>() : std::move(descriptor));
  if (problem) refuseStream(stream, *problem);
}

// Casting a double outside the int64 range is undefined, so anything outside about ±9.2e18 gives
// 0; NaN fails both comparisons and also gives 0. Inside the range the cast truncates toward zero:
// 250.7 gives 250 and -0.5 gives 0.
int64_t truncatedRate(double rate) {
  if (!(rate > -9.2e18 && rate < 9.2e18)) return 0;
  return static_cast<int64_t>(rate);
}

// Changes the device information record under the decoder's lock (the decoder reads its
// channel counts); `change` gets the record and the state.
template <typename Change>
void updateInfo(ProbelineDataCtx& ctx, const std::shared_ptr<DeviceInfo>& info, Change&& change) {
  // With no information record yet there is nothing to change, and the lock is not taken.
  if (!info) return;
  // `change` runs while withState holds the lock, so it must not await or call back into Python
  // code that takes the same lock.
  ctx.withState([&] { change(*info, ctx.state); });
}

// The caller must already hold the decoder's mutex. The rate is read from the descriptor the
// decoder routes `slot` to, which for the motion slots can be a separately installed one.
int64_t rateOf(DecoderState& state, SigframeType slot) REQUIRES(state.mutex) {
  return truncatedRate(state.routedDescriptor(slot).sampleRate);
}

// Each call overwrites the entry, so the last value set for a key wins.
void setSwitch(ProbelineDataCtx& ctx, const char* key, const char* value) { ctx.notifyMap[key] = value; }

void switchImuStreamsOff(ProbelineDataCtx& ctx) {
  // Switches off the combined IMU notification and the four separate motion notifications
  // together.
  for (const char* key : {"NTF_IMU", "NTF_ARMVALE_ACC", "NTF_ARMVALE_GYRO", "NTF_ARMVALE_QUAT", "NTF_ARMVALE_EULER"})
    setSwitch(ctx, key, "OFF");
}

// The arguments follow StreamConfig's field order: rate, channel mask (its low bits), batch
// length, resolution and K; a missing attribute raises a Python error into the caller's step.
StreamConfig streamConfig(nb::handle config) {
  return StreamConfig{toReal(config.attr("fs")), toLowBits(config.attr("channel_mask")),
                      toInteger(config.attr("batch_len")), toInteger(config.attr("resolution")),
                      toReal(config.attr("K"))};
}

// Reads the capability's `fs` as a bit set of supported rates and decodes it into a list of rates.
// Any failure gives an empty list, so the callers' maximum becomes 0.
std::vector<int64_t> capabilityRates(nb::handle capability) {
  std::vector<int64_t> rates;
  // PyNumber_Index accepts only integer-like values; a float or None fails here, and the Python
  // error is cleared so that it does not leak into later calls.
  nb::object index = nb::steal(PyNumber_Index(capability.attr("fs").ptr()));
  if (!index.is_valid()) {
    PyErr_Clear();
    return rates;
  }
  // The mask conversion reduces the value modulo 2^64, so large values still convert. A result of
  // all ones is a failure only when an error is also set, because all ones is itself a valid mask.
  const unsigned long long mask = PyLong_AsUnsignedLongLongMask(index.ptr());
  if (mask == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return rates;
  }
  // The decoder of the capability mask turns set bits into rates; each is widened to int64 for
  // toList.
  for (int rate : armvale::decodeCapabilityRates(mask)) rates.push_back(rate);
  return rates;
}

nb::list toList(const std::vector<int64_t>& values) {
  nb::list list;
  for (int64_t v : values) list.append(v);
  return list;
}

// Turns a Python sequence back into integers; a missing or None list gives an empty vector, and a
// non-integer element raises through toInteger.
std::vector<int64_t> fromList(nb::handle list) {
  std::vector<int64_t> values;
  if (!list.is_valid() || list.is_none()) return values;
  for (nb::handle v : list) values.push_back(toInteger(v));
  return values;
}

// --- the stream steps -------------------------------------------------------------------------

Coroutine initEmg(nb::object self, int64_t packageCount) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // The config is read before any write; its channel mask and batch length feed the descriptor
  // below, so the order of reads and writes matters.
  Local<nb::object> config = co_await command(ctx, "get_emg_raw_data_config");
  // Cleared first so that a value from an earlier attempt never survives when the capability query
  // fails or is not made.
  ctx.emgMaxSampleRate = 0;
  const bool newEmg = ctx.state.isNewEMG;
  if (newEmg) {
    bool supported = true;
    try {
      // Only new-style EMG devices are asked for the capability, and the maximum rate comes
      // straight from its `fs`.
      nb::object capability = co_await command(ctx, "get_emg_raw_data_cap");
      ctx.emgMaxSampleRate = toInteger(capability.attr("fs"));
    } catch (nb::python_error& error) {
      // Only Exception subclasses mean "unsupported"; BaseException types such as
      // asyncio.CancelledError are rethrown so that cancellation still ends the set-up.
      if (!error.matches(PyExc_Exception)) throw;
      supported = false;
    }
    if (!supported) {
      ctx.emgMaxSampleRate = 0;
      ctx.logger().debug("get_emg_raw_data_cap not supported");
    }
  }
  // The descriptor is built from the config as read. The overwrites that follow change only what
  // is sent to the device, not what the decoder expects.
  const DescriptorFields fields =
      emgFields(newEmg, toLowBits(config->attr("channel_mask")), toInteger(config->attr("batch_len")), packageCount,
                ctx.hasFeature(FeatureMaps::AVD_FEAT_CONCAT_BLE));
  // Fixed settings written back for every device: 8-bit resolution, 500 Hz, all eight channels in
  // mask 255, batches of 128.
  config->attr("resolution") = 8;
  config->attr("fs") = 500;
  config->attr("channel_mask") = 255;
  config->attr("batch_len") = 128;
  if (newEmg) {
    const StreamSwitches on = ctx.switches();
    // EMG and gestures on gives 3, EMG alone gives 2, and EMG off gives 0 whatever the gesture
    // switch says.
    const int functions = on.emg ? (on.gest ? 3 : 2) : 0;
    requireWritten(co_await command(ctx, "set_function_switch", functions), "set_function_switch");
    // The half-second pause separates the function switch from the config write that follows.
    co_await sleep(0.5);
  }
  requireWritten(co_await command(ctx, "set_emg_raw_data_config", *config), "set_emg_raw_data_config");
  // Turns on package ids; each write is checked, so a failed write stops the step before the
  // descriptor is installed.
  requireWritten(co_await command(ctx, "set_package_id", true), "set_package_id");
  installStream(ctx, SigframeType::KINDTAG_EMG, makeDescriptor(ctx.state.deviceMac, fields), "EMG");
  // On a new-style TVZ-chip device the gesture notification is switched off, and the IMU streams
  // too unless the device has the PPG feature.
  if (newEmg && ctx.isChip("TVZ")) {
    setSwitch(ctx, "NTF_GEST", "OFF");
    if (!ctx.hasFeature(FeatureMaps::AVD_FEAT_PPG)) switchImuStreamsOff(ctx);
  }
  // The channel count from emgFields is returned; recordStep stores it as EmgChannelCount.
  co_return fields.channelCount;
}

Coroutine initGesture(nb::object self, int64_t) {
  ProbelineDataCtx& ctx = ctxOf(self);
  const bool newEmg = ctx.state.isNewEMG;
  // Copies the shared pointer under the lock; the record itself is read below without the lock.
  std::shared_ptr<DeviceInfo> info = ctx.withState([&] { return ctx.state.deviceInfo; });
  // A device subscribed to gestures gets their descriptor also without an EMG rate
  // (a gesture-only device): its gestures then come at the rate of a 500 Hz EMG stream.
  const double rate =
      gestureRate(newEmg, info ? static_cast<double>(info->EmgSampleRate) : 0.0, info ? info->ModelName : "");
  // No device command is made for the gesture configuration; the descriptor comes only from the
  // rate and the new/legacy flag.
  const DescriptorFields fields = gestureFields(newEmg, rate);
  if (!newEmg) {
    // Legacy EMG devices get the package-id write here, since their EMG step makes no
    // function-switch write; when the EMG stream is on, the gesture notification is switched off.
    requireWritten(co_await command(ctx, "set_package_id", true), "set_package_id");
    if (ctx.hasFeature(FeatureMaps::AVD_FEAT_EMG) && ctx.switches().emg) setSwitch(ctx, "NTF_GEST", "OFF");
  }
  installStream(ctx, SigframeType::KINDTAG_GEST, makeDescriptor(ctx.state.deviceMac, fields), "gesture");
  // A gesture stream has one channel.
  co_return 1;
}

Coroutine initEeg(nb::object self, int64_t packageCount) {
  ProbelineDataCtx& ctx = ctxOf(self);
  Local<nb::object> config = co_await command(ctx, "get_eeg_raw_data_config");
  // Unlike ECG and EMG, a failing EEG capability query is not caught, so it fails this init
  // attempt.
  Local<nb::object> capability = co_await command(ctx, "get_eeg_raw_data_cap");
  const std::vector<int64_t> rates = capabilityRates(*capability);
  ctx.eegSupportedSampleRates = toList(rates);
  // The largest supported rate, or 0 with none: rates {250, 500, 1000} give 1000.
  ctx.eegMaxSampleRate = rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
  // The channel count comes from the capability, not from the config's mask.
  const int64_t channels = toInteger(capability->attr("channel_count"));
  const DescriptorFields fields = eegFields(streamConfig(*config), channels, packageCount);
  installStream(ctx, SigframeType::KINDTAG_EEG, makeDescriptor(ctx.state.deviceMac, fields), "EEG");
  co_return channels;
}

Coroutine initEcg(nb::object self, int64_t packageCount) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // The ECG capability is optional: when the query raises an Exception the supported rates are
  // empty and the maximum is 0, and the step still installs the descriptor from the config.
  Local<nb::object> config = co_await command(ctx, "get_ecg_raw_data_config");
  bool supported = true;
  std::vector<int64_t> rates;
  try {
    nb::object capability = co_await command(ctx, "get_ecg_raw_data_cap");
    rates = capabilityRates(capability);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    supported = false;
  }
  if (!supported) {
    rates.clear();
    ctx.logger().debug("get_ecg_raw_data_cap not supported");
  }
  ctx.ecgSupportedSampleRates = toList(rates);
  ctx.ecgMaxSampleRate = rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
  // Unlike EEG, the ECG descriptor takes no channel count from the device; ecgFields decides it
  // from the config.
  const DescriptorFields fields = ecgFields(streamConfig(*config), packageCount);
  installStream(ctx, SigframeType::KINDTAG_ECG, makeDescriptor(ctx.state.deviceMac, fields), "ECG");
  co_return 1;
}

Coroutine initImpedance(nb::object self, int64_t) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // Reads the descriptors the EEG, ECG and EMG steps installed, so in kSetupRows the impedance row
  // must come after those three.
  const auto [channels, rate] = ctx.withState([&] {
    const SigframeType sources[] = {SigframeType::KINDTAG_EEG, SigframeType::KINDTAG_ECG, SigframeType::KINDTAG_EMG};
    // Summing in 128 bits cannot overflow for three int64 counts; the total is then clamped into
    // int64.
    __int128 sum = 0;
    double first = 0.0;
    for (SigframeType slot : sources) {
      const SigframeData& f = ctx.state.descriptor(slot);
      sum += f.channelCount;
      // The first positive rate in EEG, ECG, EMG order wins: EEG 0 and ECG 250 give 250 even if
      // EMG runs at 500.
      if (first == 0.0 && f.sampleRate > 0) first = f.sampleRate;
    }
    const int64_t n = sum > INT64_MAX ? INT64_MAX : sum < INT64_MIN ? INT64_MIN : static_cast<int64_t>(sum);
    return std::make_pair(n, first);
  });
  // No source channels: nothing is installed and 0 is returned, which recordStep stores as
  // ImpeChannelCount.
  if (channels <= 0) co_return 0;
  installStream(ctx, SigframeType::KINDTAG_IMPEDANCE, makeDescriptor(ctx.state.deviceMac, impedanceFields(channels, rate)),
                "impedance");
  co_return channels;
}

Coroutine initPpg(nb::object self, int64_t packageCount) {
  ProbelineDataCtx& ctx = ctxOf(self);
  Local<nb::object> config = co_await command(ctx, "get_ppg_raw_data_config");
  // The PPG mode follows the context's model, with a 1-unit period and 50 Hz written before the
  // descriptors are built.
  config->attr("mode") = ppgModeMember(ctx.ppgModel);
  config->attr("period") = 1;
  config->attr("fs") = 50;
  requireWritten(co_await command(ctx, "set_ppg_raw_data_config", *config), "set_ppg_raw_data_config");
  const std::string& mac = ctx.state.deviceMac;
  // The rate is read back from the config object after the overwrite, so the descriptor uses 50
  // Hz; the batch length is the device's own.
  installStream(ctx, SigframeType::KINDTAG_PPG,
                makeDescriptor(mac, ppgFields(toReal(config->attr("fs")), toInteger(config->attr("batch_len")),
                                              packageCount)),
                "PPG");
  // The SpO2 descriptor's rate comes from the period just set.
  installStream(ctx, SigframeType::KINDTAG_SPO2, makeDescriptor(mac, spo2Fields(toReal(config->attr("period")))), "SpO2");
  // The 2 becomes PpgChannelCount in recordStep, which separately sets Spo2ChannelCount to 2.
  co_return 2;
}

Coroutine initBrth(nb::object self, int64_t) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // The breath step only reads the device's config; nothing is written to the device.
  nb::object config = co_await command(ctx, "get_brth_raw_data_config");
  installStream(ctx, SigframeType::KINDTAG_BRTH, makeDescriptor(ctx.state.deviceMac, brthFields(streamConfig(config))),
                "breath");
  co_return 1;
}

Coroutine initMagAngle(nb::object self, int64_t) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // The magnetic-angle descriptor needs no device data and no command.
  installStream(ctx, SigframeType::KINDTAG_MAG_ANGLE, makeDescriptor(ctx.state.deviceMac, magAngleFields()),
                "magnetic angle");
  co_return 1;
}

Coroutine initImu(nb::object self, int64_t) {
  ProbelineDataCtx& ctx = ctxOf(self);
  ctx.logger().debug("initIMU(...)");
  // TVZ chips send IMU in batches of 2, others in batches of 1; this is also the batch length
  // written below.
  const int64_t minSamples = ctx.isChip("TVZ") ? 2 : 1;
  // Reset before detection so that a quaternion flag from an earlier attempt or device does not
  // survive.
  ctx.state.isContainQAT6 = false;
  if (!ctx.hasFeature(FeatureMaps::AVD_FEAT_IMU)) {
    ctx.logger().warning("IMU not supported");
    // A device without the IMU feature gets -1 and no descriptors; kSetupRows only runs this step
    // when the feature is set.
    co_return -1;
  }
  Local<nb::object> capability = co_await command(ctx, "get_imu_cap_data_config");
  // A None capability skips the config write, but the read-back below still runs and supplies the
  // descriptor fields.
  if (!capability->is_none()) {
    constexpr int64_t kQat6 = 4;
    const int64_t mask = toInteger((*capability)[0]);
    // Bit value 4 of the capability mask marks quaternion and Euler data: mask 7 sets the flag,
    // mask 3 does not.
    if ((mask & kQat6) == kQat6) ctx.state.isContainQAT6 = true;
    Local<nb::object> config = nb::module_::import_("sensor.armvale").attr("ImuRawDataConfig")();
    // The capability's first value is written as the channel count and its second as the rate.
    config->attr("channel_count") = (*capability)[0];
    config->attr("fs") = (*capability)[1];
    config->attr("batch_len") = minSamples;
    requireWritten(co_await command(ctx, "set_imu_raw_data_config", *config), "set_imu_raw_data_config");
  }
  nb::object readBack = co_await command(ctx, "get_imu_raw_data_config");
  const bool newEmg = ctx.state.isNewEMG;
  const bool qat6 = ctx.state.isContainQAT6;
  // Legacy EMG devices are taken at a fixed 50 Hz whatever the read-back rate; new ones use the
  // device's rate.
  const ImuConfig config{newEmg ? toReal(readBack.attr("fs")) : 50.0, toInteger(readBack.attr("batch_len")),
                         minSamples, toReal(readBack.attr("accK")), toReal(readBack.attr("gyroK"))};
  const std::string& mac = ctx.state.deviceMac;
  installStream(ctx, SigframeType::KINDTAG_ACC, makeDescriptor(mac, imuAccFields(config)), "IMU accelerometer");
  installStream(ctx, SigframeType::KINDTAG_GYRO, makeDescriptor(mac, imuGyroFields(config)), "IMU gyroscope");
  if (qat6) {
    installStream(ctx, SigframeType::KINDTAG_QUATERNION, makeDescriptor(mac, imuQuaternionFields(config)),
                  "IMU quaternion");
    installStream(ctx, SigframeType::KINDTAG_EULER, makeDescriptor(mac, imuEulerFields(config)), "IMU Euler");
  }
  std::shared_ptr<DeviceInfo> info = ctx.withState([&] { return ctx.state.deviceInfo; });
  const int64_t rate = truncatedRate(config.rate);
  if (newEmg) {
    // The aggregate IMU descriptor follows installStream's rule: an empty descriptor replaces it
    // when out of bounds, and the swap happens before the refusal is raised.
    std::shared_ptr<SigframeData> aggregate = makeDescriptor(mac, imuAggregateFields(config, qat6));
    const std::optional<std::string> problem = descriptorProblem(*aggregate);
    if (problem) aggregate = std::make_shared<SigframeData>();
    const int64_t channels = aggregate->channelCount;
    // The old descriptor is returned out of the lock, so it is released after the lock is let go,
    // not under it.
    DecoderState::Descriptor old = ctx.withState([&] { return std::exchange(ctx.state.sigframeImu, aggregate); });
    if (problem) refuseStream("IMU", *problem);
    updateInfo(ctx, info, [&](DeviceInfo& i, DecoderState&) {
      i.ImuChannelCount = channels;
      i.ImuSampleRate = rate;
    });
  }
  // The IMU subscription bit is added except on TVZ-chip devices with EEG and without PPG.
  if (!(ctx.isChip("TVZ") && ctx.hasFeature(FeatureMaps::AVD_FEAT_EEG) && !ctx.hasFeature(FeatureMaps::AVD_FEAT_PPG)))
    ctx.notifyDataFlag |= 0x80000;  // DataSubscription.DNF_IMU
  // Accelerometer and gyroscope always report three channels, quaternion four and Euler three, all
  // at the truncated IMU rate.
  updateInfo(ctx, info, [&](DeviceInfo& i, DecoderState&) {
    i.AccChannelCount = i.GyroChannelCount = 3;
    i.AccSampleRate = i.GyroSampleRate = rate;
    if (qat6) {
      i.QuatChannelCount = 4;
      i.EulerChannelCount = 3;
      i.QuatSampleRate = i.EulerSampleRate = rate;
    }
  });
  // The result is the read-back channel count; the IMU row in kSetupRows has no channel field, so
  // recordStep does not store it.
  co_return toInteger(readBack.attr("channel_count"));
}

// The separate motion streams: fixed settings, nothing sent. On a device that also has
// the IMU stream, whose sub-streams hold the shared slots, the accelerometer, gyroscope
// and Euler descriptors are kept apart.
Coroutine initSeparateMotion(nb::object self, Kindtag kind, SigframeType slot) {
  // The step reads no device config and writes none; the descriptor depends only on the kind and
  // the new/legacy flag.
  ProbelineDataCtx& ctx = ctxOf(self);
  std::shared_ptr<SigframeData> descriptor =
      makeDescriptor(ctx.state.deviceMac, separateMotionFields(kind, ctx.state.isNewEMG));
  // The count is taken before the descriptor is moved away below.
  const int64_t channels = descriptor->channelCount;
  // With the IMU feature, accelerometer, gyroscope and Euler go to separate holders so as not to
  // replace the IMU sub-stream descriptors; the quaternion slot is separate in any case and is
  // always installed directly.
  if (ctx.hasFeature(FeatureMaps::AVD_FEAT_IMU) && slot != SigframeType::KINDTAG_ARMVALE_QUAT) {
    // Any slot other than accelerometer or gyroscope maps to Euler, which is correct only because
    // the quaternion slot is excluded above.
    const Which which = slot == SigframeType::KINDTAG_ACC ? Which::Acc
                        : slot == SigframeType::KINDTAG_GYRO ? Which::Gyro
                                                             : Which::Euler;
    ctx.installSeparateMotion(which, std::move(descriptor));
  } else {
    installStream(ctx, slot, std::move(descriptor), "motion");
  }
  co_return channels;
}

bool linkConnected(ProbelineDataCtx& ctx) {
  // A missing `client` or `is_connected` attribute reads as not connected, not as an error.
  if (!ctx.hasLink()) return false;
  nb::object client = nb::getattr(ctx.armVale, "client", nb::none());
  if (client.is_none()) return false;
  return truth(nb::getattr(client, "is_connected", nb::bool_(false)));
}

}  // namespace

// Maps each step to its coroutine; steps that need no package count still receive it.
Coroutine runSetupStep(nb::object self, SetupStep step, int64_t packageCount) {
  switch (step) {
    case SetupStep::EMG: return initEmg(std::move(self), packageCount);
    case SetupStep::Gesture: return initGesture(std::move(self), packageCount);
    case SetupStep::EEG: return initEeg(std::move(self), packageCount);
    case SetupStep::ECG: return initEcg(std::move(self), packageCount);
    case SetupStep::Impedance: return initImpedance(std::move(self), packageCount);
    case SetupStep::PPG: return initPpg(std::move(self), packageCount);
    case SetupStep::Brth: return initBrth(std::move(self), packageCount);
    case SetupStep::MagAngle: return initMagAngle(std::move(self), packageCount);
    case SetupStep::IMU: return initImu(std::move(self), packageCount);
    case SetupStep::Euler: return initSeparateMotion(std::move(self), Kindtag::NTF_EULER_DATA, SigframeType::KINDTAG_EULER);
    case SetupStep::ArmvaleQuat:
      return initSeparateMotion(std::move(self), Kindtag::NTF_QUATERNION, SigframeType::KINDTAG_ARMVALE_QUAT);
    case SetupStep::ArmvaleAcc: return initSeparateMotion(std::move(self), Kindtag::NTF_ACC, SigframeType::KINDTAG_ACC);
    case SetupStep::ArmvaleGyro:
      return initSeparateMotion(std::move(self), Kindtag::NTF_GYRO, SigframeType::KINDTAG_GYRO);
  }
  // Reached only for a value outside the enumerators listed.
  throw std::logic_error("no such set-up step");
}

// --- device information, the feature map and the subscription ----------------------------------

Coroutine fetchDeviceInfo(nb::object self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  auto info = std::make_shared<DeviceInfo>();
  // On Linux the MTU is reported as 0 and `mtu_size` is not read.
  nb::object client = ctx.armVale.attr("client");
  if (py::text(nb::module_::import_("platform").attr("system")()) == "Linux")
    info->MTUSize = 0;
  else
    info->MTUSize = py::toInt(client.attr("mtu_size"), "mtu_size");
  // Walks the backend, its connection and the connection parameters; any missing level gives None,
  // and all three timing values must be present or none is set.
  nb::object backend = nb::getattr(client, "_backend", client);
  nb::object connection = backend.is_none() ? nb::none() : nb::getattr(backend, "_connection", nb::none());
  nb::object parameters = connection.is_none() ? nb::none() : nb::getattr(connection, "parameters", nb::none());
  if (!parameters.is_none() && nb::hasattr(parameters, "connection_interval") &&
      nb::hasattr(parameters, "peripheral_latency") && nb::hasattr(parameters, "supervision_timeout")) {
    info->ConnectionIntervalMs = toReal(parameters.attr("connection_interval"));
    info->PeripheralLatency = toInteger(parameters.attr("peripheral_latency"));
    info->SupervisionTimeoutMs = toInteger(parameters.attr("supervision_timeout"));
  }
  // The Python references are dropped before the first suspension so that they are not held across
  // the awaits below.
  client.reset();
  backend.reset();
  connection.reset();
  parameters.reset();
  // Each of the four string queries is awaited in turn, and each result is stored in the record
  // field of the paired name.
  for (const auto& [name, field] : {std::pair{"get_device_name", "DeviceName"}, std::pair{"get_model_number", "ModelName"},
                                    std::pair{"get_hardware_revision", "HardwareVersion"},
                                    std::pair{"get_firmware_revision", "FirmwareVersion"}}) {
    nb::object text = co_await command(ctx, name);
    // A name with no entry in kDeviceInfoFields leaves its field unset.
    for (const DeviceInfoField& f : kDeviceInfoFields)
      if (std::string_view(f.name) == field) setDeviceInfoField(*info, f, text);
  }
  // The shared record is returned as a Python object; initOnce casts it back to the same shared
  // pointer.
  co_return nb::cast(info);
}

Coroutine initDataTransfer(nb::object self, bool isGetFeature) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // With `isGetFeature` the call reads the feature map; without it, it writes the subscription
  // mask.
  if (isGetFeature) {
    nb::object featureMap = co_await command(ctx, "get_feature_map");
    // The device may send more bytes than the 32 feature bits that exist.
    ctx.state.featureMap = static_cast<uint32_t>(toLowBits(featureMap));
    co_return uint32_t(ctx.state.featureMap);
  }
  // The mask is whatever notifyDataFlag holds when this runs, so buildNotifyDataFlag must come
  // first.
  const uint32_t mask = ctx.notifyDataFlag;
  requireWritten(co_await command(ctx, "set_subscription", mask), "set_subscription");
  co_return mask;
}

void buildNotifyDataFlag(ProbelineDataCtx& ctx) {
  // Overwrites the flag entirely from the feature map and the current stream switches.
  ctx.notifyDataFlag = parsewell::buildNotifyDataFlag(ctx.state.featureMap, ctx.switches());
}

namespace {

// The stream steps of one set-up attempt, in their order, with the device information
// each step fills: its channel count (the step's result) and the sample rate of the
// descriptor that receives its packages.
struct SetupRow {
  // A row runs only when this feature bit is set in the device's map.
  FeatureMaps feature;
  SetupStep step;
  SigframeType slot;
  // A null member pointer means the step's result or rate is not written to that field; recordStep
  // handles special cases by step.
  int64_t DeviceInfo::*channels;
  int64_t DeviceInfo::*rate;
  int64_t DeviceInfo::*maxRate;
  // The context's atomic maximum rate, read at record time and copied into the maxRate field.
  std::atomic<int64_t> ProbelineDataCtx::*reportedMax;
};

// Rows run in this order. Impedance must follow EMG, EEG and ECG because it sums their
// descriptors, and the separate accelerometer and gyroscope rows share slots with the IMU row
// before them.
constexpr SetupRow kSetupRows[] = {
    {FeatureMaps::AVD_FEAT_EMG, SetupStep::EMG, SigframeType::KINDTAG_EMG, &DeviceInfo::EmgChannelCount,
     &DeviceInfo::EmgSampleRate, &DeviceInfo::EmgMaxSampleRate, &ProbelineDataCtx::emgMaxSampleRate},
    {FeatureMaps::AVD_FEAT_GEST, SetupStep::Gesture, SigframeType::KINDTAG_GEST, nullptr, nullptr, nullptr, nullptr},
    {FeatureMaps::AVD_FEAT_EEG, SetupStep::EEG, SigframeType::KINDTAG_EEG, &DeviceInfo::EegChannelCount,
     &DeviceInfo::EegSampleRate, &DeviceInfo::EegMaxSampleRate, &ProbelineDataCtx::eegMaxSampleRate},
    {FeatureMaps::AVD_FEAT_ECG, SetupStep::ECG, SigframeType::KINDTAG_ECG, &DeviceInfo::EcgChannelCount,
     &DeviceInfo::EcgSampleRate, &DeviceInfo::EcgMaxSampleRate, &ProbelineDataCtx::ecgMaxSampleRate},
    {FeatureMaps::AVD_FEAT_IMPEDANCE, SetupStep::Impedance, SigframeType::KINDTAG_IMPEDANCE,
     &DeviceInfo::ImpeChannelCount, nullptr, nullptr, nullptr},
    {FeatureMaps::AVD_FEAT_BRTH, SetupStep::Brth, SigframeType::KINDTAG_BRTH, &DeviceInfo::BrthChannelCount,
     &DeviceInfo::BrthSampleRate, nullptr, nullptr},
    {FeatureMaps::AVD_FEAT_IMU, SetupStep::IMU, SigframeType::KINDTAG_ACC, nullptr, nullptr, nullptr, nullptr},
    {FeatureMaps::AVD_FEAT_EULER, SetupStep::Euler, SigframeType::KINDTAG_EULER, &DeviceInfo::EulerChannelCount,
     &DeviceInfo::EulerSampleRate, nullptr, nullptr},
    {FeatureMaps::AVD_FEAT_QUAT, SetupStep::ArmvaleQuat, SigframeType::KINDTAG_ARMVALE_QUAT,
     &DeviceInfo::QuatChannelCount, &DeviceInfo::QuatSampleRate, nullptr, nullptr},
    {FeatureMaps::AVD_FEAT_ACC, SetupStep::ArmvaleAcc, SigframeType::KINDTAG_ACC, &DeviceInfo::AccChannelCount,
     &DeviceInfo::AccSampleRate, nullptr, nullptr},
    {FeatureMaps::AVD_FEAT_GYRO, SetupStep::ArmvaleGyro, SigframeType::KINDTAG_GYRO, &DeviceInfo::GyroChannelCount,
     &DeviceInfo::GyroSampleRate, nullptr, nullptr},
    {FeatureMaps::AVD_FEAT_PPG, SetupStep::PPG, SigframeType::KINDTAG_PPG, &DeviceInfo::PpgChannelCount, nullptr,
     nullptr, nullptr},
    {FeatureMaps::AVD_FEAT_MAGANG, SetupStep::MagAngle, SigframeType::KINDTAG_MAG_ANGLE,
     &DeviceInfo::MagAngleChannelCount, &DeviceInfo::MagAngleSampleRate, nullptr, nullptr},
};

void recordStep(ProbelineDataCtx& ctx, const std::shared_ptr<DeviceInfo>& info, const SetupRow& row, int64_t result) {
  using S = SigframeType;
  // The maximum is read from the atomic before the lock is taken; rows without one store 0.
  const int64_t maxRate = row.reportedMax ? int64_t(ctx.*row.reportedMax) : 0;
  const bool qat6 = ctx.state.isContainQAT6;
  // In the SpO2-and-heart-rate mode only the SpO2 descriptor's rate is reported.
  const bool spo2Only = ctx.ppgModel == static_cast<int>(PPGDataMode::SPO2_AND_HR);
  updateInfo(ctx, info, [&](DeviceInfo& i, DecoderState& st) {
    // Asserts for the thread-safety checks what updateInfo guarantees, so that rateOf's lock
    // requirement is met.
    st.mutex.assertHeld();
    if (row.channels) i.*row.channels = result;
    if (row.rate) i.*row.rate = rateOf(st, row.slot);
    if (row.maxRate) i.*row.maxRate = maxRate;
    switch (row.step) {
      case SetupStep::Impedance:
        // Impedance always reports a rate of 1.
        i.ImpeSampleRate = 1;
        break;
      // The IMU row has null pointers, so its channels and rates are set here from the four
      // descriptors, reading the plain slots and not the routed ones.
      case SetupStep::IMU:
        i.AccChannelCount = i.GyroChannelCount = 3;
        i.AccSampleRate = truncatedRate(st.descriptor(S::KINDTAG_ACC).sampleRate);
        i.GyroSampleRate = truncatedRate(st.descriptor(S::KINDTAG_GYRO).sampleRate);
        if (qat6) {
          i.QuatChannelCount = 4;
          i.EulerChannelCount = 3;
          i.QuatSampleRate = truncatedRate(st.descriptor(S::KINDTAG_QUATERNION).sampleRate);
          i.EulerSampleRate = truncatedRate(st.descriptor(S::KINDTAG_EULER).sampleRate);
        }
        break;
      case SetupStep::PPG:
        i.Spo2ChannelCount = 2;
        if (spo2Only) {
          // In that mode PpgSampleRate holds the SpO2 descriptor's rate, and Spo2SampleRate is
          // left as it was.
          i.PpgSampleRate = rateOf(st, S::KINDTAG_SPO2);
        } else {
          i.PpgSampleRate = rateOf(st, S::KINDTAG_PPG);
          i.Spo2SampleRate = rateOf(st, S::KINDTAG_SPO2);
        }
        break;
      default:
        break;
    }
  });
}

// The replay configuration into the capture file; a failure is logged, and the caller goes on.
void writeReplayConfig(nb::handle self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  try {
    // Only Exception subclasses are logged and swallowed; anything else ends the caller.
    ctx.armVale.attr("write_bin_config")(dumpReplayConfig(nb::borrow(self)));
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    ctx.logFailure("Write bin replay config failed: ", error);
  }
}

}  // namespace

Coroutine initOnce(nb::object self, int64_t packageCount) {
  ProbelineDataCtx& ctx = ctxOf(self);
  Local<nb::object> failure;
  try {
    // Cleared first, so that startStreaming does not write the replay config of a half-finished
    // set-up.
    ctx.initCompleted = false;
    nb::object fetched = co_await fetchDeviceInfo(self);
    std::shared_ptr<DeviceInfo> info = nb::cast<std::shared_ptr<DeviceInfo>>(fetched);
    fetched.reset();
    // The new record is published under the lock; the old one is released outside it.
    std::shared_ptr<DeviceInfo> replaced = ctx.withState([&] { return std::exchange(ctx.state.deviceInfo, info); });
    replaced.reset();
    // The feature map must be read before anything below calls hasFeature.
    co_await initDataTransfer(self, true);

    // A device counts as new EMG when it has the concatenated-BLE feature or its name is not a
    // legacy EMG name.
    const bool newEmg = ctx.hasFeature(FeatureMaps::AVD_FEAT_CONCAT_BLE) || !hasLegacyEmgName(info->DeviceName);
    ctx.state.isNewEMG = newEmg;
    // Clearing the filter map on legacy devices makes setFilter answer "not supported".
    if (!newEmg) ctx.filterMap.attr("clear")();
    const bool gestureOnly = ctx.hasFeature(FeatureMaps::AVD_FEAT_GEST) && !ctx.hasFeature(FeatureMaps::AVD_FEAT_EMG);
    // IMU notifications start off unless the chip is RFSTAR, the device is gesture-only or it has
    // PPG.
    if (!ctx.isChip("RFSTAR") && !gestureOnly && !ctx.hasFeature(FeatureMaps::AVD_FEAT_PPG)) switchImuStreamsOff(ctx);

    for (const SetupRow& row : kSetupRows) {
      if (!ctx.hasFeature(row.feature)) continue;
      // A step's result must convert to int64 or the attempt fails.
      const int64_t result = nb::cast<int64_t>(co_await runSetupStep(self, row.step, packageCount));
      recordStep(ctx, info, row, result);
    }
    // The same record is published again after the steps have filled it.
    replaced = ctx.withState([&] { return std::exchange(ctx.state.deviceInfo, info); });
    replaced.reset();

    buildNotifyDataFlag(ctx);
    // A universal-stream context sends its subscription in startStreaming instead.
    if (!ctx.isUniversalStream) co_await initDataTransfer(self, false);
    if (ctx.hasLink()) writeReplayConfig(self);
    ctx.initCompleted = true;
    co_return true;
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // The exception is kept and raised after the handler, since a coroutine cannot `co_await`
    // inside a catch block and the raise is kept outside it as well.
    failure = py::exceptionOf(error);
  }
  raiseError(PyExc_RuntimeError,
             "Init " + ctx.deviceNameForErrors() + " fail: " + scrivlet::errorText(*failure));
}

Coroutine init(nb::object self, int64_t packageCount) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // A second init while one runs returns false without touching the device.
  if (ctx.isIniting) co_return false;
  ctx.isIniting = true;
  struct Done {
    ProbelineDataCtx& ctx;
    // The destructor clears the flag on every exit: success, exception or destruction of the
    // suspended coroutine.
    ~Done() { ctx.isIniting = false; }
  } done{ctx};
  // The set-up makes the device's own settings anew: none kept from a replay stay.
  ctx.liveSettings.reset();
  Local<nb::object> lastError;
  for (int attempt = 1; attempt <= kInitMaxAttempts; ++attempt) {
    // Retries stop once the link is gone; the earlier attempt's error is raised again.
    if (attempt > 1 && !linkConnected(ctx)) {
      ctx.logger().warning("init aborted: link disconnected, stop retrying");
      raiseAgain(*lastError);
    }
    try {
      // The first successful attempt's result ends the loop.
      co_return co_await initOnce(self, packageCount);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
      lastError = py::exceptionOf(error);
    }
    ctx.logger().warning("init attempt " + std::to_string(attempt) + "/" + std::to_string(kInitMaxAttempts) +
                         " failed: " + scrivlet::errorText(*lastError));
    // The delay is only between attempts, not after the last one.
    if (attempt < kInitMaxAttempts) co_await sleep(kInitRetryDelaySeconds);
  }
  raiseAgain(*lastError);
}

// --- the shared EEG/ECG sample rate ----------------------------------------------------------------

nb::list eegSampleRateOptions(ProbelineDataCtx& ctx) {
  const bool eeg = ctx.hasFeature(FeatureMaps::AVD_FEAT_EEG), ecg = ctx.hasFeature(FeatureMaps::AVD_FEAT_ECG);
  // With both streams present the rate lists are combined by commonRates; otherwise the present
  // stream's list is copied.
  if (eeg && ecg) return toList(commonRates(fromList(ctx.eegSupportedSampleRates), fromList(ctx.ecgSupportedSampleRates)));
  if (eeg) return toList(fromList(ctx.eegSupportedSampleRates));
  if (ecg) return toList(fromList(ctx.ecgSupportedSampleRates));
  return nb::list();
}

int64_t eegSampleRate(ProbelineDataCtx& ctx) {
  std::optional<SigframeType> slot;
  // EEG takes precedence over ECG; with neither, the rate is 0.
  if (ctx.hasFeature(FeatureMaps::AVD_FEAT_EEG))
    slot = SigframeType::KINDTAG_EEG;
  else if (ctx.hasFeature(FeatureMaps::AVD_FEAT_ECG))
    slot = SigframeType::KINDTAG_ECG;
  if (!slot) return 0;
  return ctx.withState([&] { return truncatedRate(ctx.state.descriptor(*slot).sampleRate); });
}

Coroutine setEegSampleRate(nb::object self, int64_t rate) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // A replay's settings are put back to the live ones before the device is changed.
  ctx.restoreLiveSettings();
  const bool eeg = ctx.hasFeature(FeatureMaps::AVD_FEAT_EEG), ecg = ctx.hasFeature(FeatureMaps::AVD_FEAT_ECG);
  std::string failure;
  try {
    const struct {
      bool present;
      SigframeType slot;
      const char* record;
      const char* setter;
    } streams[] = {{eeg, SigframeType::KINDTAG_EEG, "EegRawDataConfig", "set_eeg_raw_data_config"},
                   {ecg, SigframeType::KINDTAG_ECG, "EcgRawDataConfig", "set_ecg_raw_data_config"}};
    for (const auto& s : streams) {
      if (!s.present) continue;
      // Only the mask, batch length, resolution and K are copied under the lock; the rate is
      // replaced by the requested one.
      const SigframeData f = ctx.withState([&] {
        const SigframeData& d = ctx.state.descriptor(s.slot);
        SigframeData settings;
        settings.channelMask = d.channelMask;
        settings.packageSampleCount = d.packageSampleCount;
        settings.resolutionBits = d.resolutionBits;
        settings.K = d.K;
        return settings;
      });
      nb::object config = nb::module_::import_("sensor.armvale")
                              .attr(s.record)("fs"_a = rate, "channel_mask"_a = f.channelMask,
                                              "batch_len"_a = f.packageSampleCount, "resolution"_a = f.resolutionBits,
                                              "K"_a = f.K);
      nb::object answer = co_await command(ctx, s.setter, config);
      // A None answer stops the loop and leaves the descriptors unchanged below.
      if (answer.is_none()) {
        failure = "not success";
        break;
      }
    }
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    failure = ctx.logFailure("set_eeg_sample_rate failed: ", error);
  }
  // A rate the device did not take is not adopted.
  if (!failure.empty()) co_return "ERROR: " + failure;

  // Descriptors and device information change together under one lock.
  ctx.withState([&] {
    if (eeg) ctx.state.descriptor(SigframeType::KINDTAG_EEG).sampleRate = static_cast<double>(rate);
    if (ecg) ctx.state.descriptor(SigframeType::KINDTAG_ECG).sampleRate = static_cast<double>(rate);
    if (ctx.state.deviceInfo) {
      if (eeg) ctx.state.deviceInfo->EegSampleRate = rate;
      if (ecg) ctx.state.deviceInfo->EcgSampleRate = rate;
    }
  });
  // Subscribers get only the changed keys; an Exception raised by the callback is ignored and the
  // result is still "OK".
  if (ctx.onDeviceInfoChanged.is_valid() && !ctx.onDeviceInfoChanged.is_none()) {
    nb::dict changed;
    if (eeg) changed["EegSampleRate"] = rate;
    if (ecg) changed["EcgSampleRate"] = rate;
    if (nb::len(changed) > 0) {
      try {
        ctx.onDeviceInfoChanged(changed);
      } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
      }
    }
  }
  co_return "OK";
}

// --- stream start and stop --------------------------------------------------------------------------

namespace {

// Empties the raw queue with the decoder's lock held and the interpreter lock given up: a
// native queue by itself, a Python one with the interpreter lock taken back, in the order
// the decoder takes the two locks.
void discardRawQueueHoldingState(ProbelineDataCtx& ctx, const std::shared_ptr<kitbag::RawQueue>& native)
    REQUIRES(ctx.state.mutex) {
  if (native) {
    // With no count limit and a predicate that always accepts, every queued packet is taken and
    // dropped.
    native->takePacketsDone(SIZE_MAX, [](kitbag::Packet&) { return true; });
    return;
  }
  // Takes the interpreter lock back while the decoder lock is held, in the order the decoder takes
  // the two locks.
  py::InterpreterLocked locked;
  ctx.discardRawQueue();
}

// One count for the whole worker: a new connection's context never reuses a number.
int64_t nextStreamSerial() {
  static std::atomic<int64_t> streamsStarted{0};
  // The first stream gets 1; numbers only grow within the process.
  return ++streamsStarted;
}

// What the last stream left undecoded goes in one step with the flag's change, the
// decoder's clear and the stream's new number, under the decoder's lock. The pump decodes
// only under that lock, and drops what it took from the queue before the step, by the
// number (pump_py.cpp): nothing of the last stream is decoded as the new one's data. With
// `deliverOnlyIt`, what the pump had decoded before and not delivered is let go too: the
// floor is set before the flag, as the pump delivers once the context transfers. False
// when the context already transferred.
bool beginStream(ProbelineDataCtx& ctx, bool deliverOnlyIt) {
  // The native queue is looked up before the lock is taken.
  std::shared_ptr<kitbag::RawQueue> nativeRaw = kitbag::py::nativeRawQueue(ctx.rawDataBuffer);
  return ctx.withState([&] {
    if (ctx.state.isDataTransfering) return false;
    const int64_t serial = nextStreamSerial();
    // The old floor is kept so that a failed start can restore it.
    const int64_t floor = ctx.deliverFromStream.load();
    if (deliverOnlyIt) ctx.deliverFromStream = serial;
    // The exchange catches a start that set the flag after the check above; the floor is then
    // restored.
    if (ctx.state.isDataTransfering.exchange(true)) {
      ctx.deliverFromStream = floor;
      return false;
    }
    try {
      discardRawQueueHoldingState(ctx, nativeRaw);
    } catch (...) {
      // A failed discard undoes both the flag and the floor before rethrowing.
      ctx.state.isDataTransfering = false;
      ctx.deliverFromStream = floor;
      throw;
    }
    ctx.state.clear();
    ctx.concatDataBuffer.clear();
    ctx.streamSerial = serial;
    return true;
  });
}

}  // namespace

void beginReplayStream(nb::object self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // The pumps are woken only when a new stream actually began.
  if (beginStream(ctx, true)) ctx.wakePumps();
}

Coroutine startStreaming(nb::object self, nb::object syncGate) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // A replay into a connected device's context is over once the device streams again.
  ctx.restoreLiveSettings();
  // Already streaming: success without sending a start.
  if (!beginStream(ctx, false)) co_return true;
  ctx.wakePumps();
  ctx.halfDeadDisconnecting = false;
  ctx.logger().debug("start_streaming: sending start command to device");
  Local<nb::object> failure;
  try {
    // The stream's capture file and its configuration before the start: a device may send
    // its first packages as soon as the start reaches it, and they follow both.
    if (ctx.armVale.attr("_bin_writer").is_none()) ctx.armVale.attr("_open_tapewright")();
    // The config is rewritten only after a completed init.
    if (ctx.initCompleted && ctx.hasLink()) writeReplayConfig(self);
    if (ctx.isUniversalStream) {
      // A universal stream starts by writing its subscription mask, marked as the stream's start.
      nb::object answer = co_await command(ctx, "set_subscription", uint32_t(ctx.notifyDataFlag),
                                           "sync_gate"_a = syncGate, "mark_stream_start"_a = true);
      if (answer.is_none())
        raiseError(PyExc_RuntimeError,
                   "Start stream " + ctx.deviceNameForErrors() + " fail: the start write did not reach the device");
    } else {
      co_await command(ctx, "start_streaming", ctx.rawDataBuffer, "sync_gate"_a = syncGate);
    }
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    failure = py::exceptionOf(error);
  }
  // `failure` holds an object only when the start raised.
  if (failure->is_valid()) {
    // Not streaming: the next start sends its start again.
    ctx.state.isDataTransfering = false;
    raiseAgain(*failure);
  }
  co_return true;
}

Coroutine stopStreaming(nb::object self, nb::object syncGate) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // Stopping when not streaming succeeds without sending anything.
  if (!ctx.state.isDataTransfering) co_return true;
  // The flag is cleared before the stop command, so it stays cleared even when the stop fails.
  ctx.state.isDataTransfering = false;
  ctx.logger().debug("stop_streaming: sending stop command to device");
  Local<nb::object> failure;
  try {
    if (ctx.isUniversalStream) {
      // The mask write's answer is none when the write failed: the device still streams.
      nb::object answer = co_await command(ctx, "set_subscription", 0, "sync_gate"_a = syncGate);
      if (answer.is_none()) raiseError(PyExc_RuntimeError, "the stop write did not reach the device");
    } else
      co_await command(ctx, "stop_streaming", "sync_gate"_a = syncGate);
    // Waits up to 5 seconds, polling every 0.1 s, for the pumps to empty the raw buffer; the wait
    // ends at once when the pumps are not running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ctx.isRunning && !truth(ctx.rawDataBuffer.attr("empty")())) {
      if (std::chrono::steady_clock::now() > deadline) {
        ctx.logger().warning("stop_streaming: raw buffer drain timed out, " +
                             std::to_string(toInteger(ctx.rawDataBuffer.attr("qsize")())) + " packet(s) left");
        break;
      }
      co_await sleep(0.1);
    }
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    failure = py::exceptionOf(error);
  }
  if (failure->is_valid())
    raiseError(PyExc_RuntimeError,
               "Stop stream " + ctx.deviceNameForErrors() + " fail: " + scrivlet::errorText(*failure), *failure);
  // The capture export is finalized only after a successful stop.
  finalizeBinExport(self);
  ctx.logger().debug("stop_streaming: done");
  co_return true;
}

void noteStreamStartTs(ProbelineDataCtx& ctx, int64_t tsMs, std::optional<int64_t> wallMs) {
  ctx.streamStartTsMs = tsMs;
  // The wall clock is used when given, otherwise the device timestamp: 12000 ms with no wall time
  // gives 12.0 s.
  ctx.state.streamStartTsSec = static_cast<double>(wallMs ? *wallMs : tsMs) / 1000.0;
  ctx.state.streamFirstDelayMs = 0;
  ctx.logger().debug("stream start at ts " + std::to_string(tsMs));
}

// --- firmware filters -----------------------------------------------------------------------------

Coroutine setFilter(nb::object self, nb::object filter, nb::object value) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // An empty map, as initOnce leaves for legacy devices, means the device has no filters.
  if (nb::len(ctx.filterMap) == 0) co_return "ERROR: Filter not supported on this device";
  // The new value is stored before the mask is built, so it counts at once.
  ctx.filterMap[filter] = value;
  uint8_t mask = 0;
  // Only entries whose key and value are both strings and whose value is "ON" add their bit; the
  // whole mask is sent each time.
  for (nb::handle pair : ctx.filterMap.attr("items")()) {
    nb::handle key = pair[0], state = pair[1];
    if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(state.ptr())) continue;
    if (PyUnicode_CompareWithASCIIString(state.ptr(), "ON") != 0) continue;
    mask |= filterBit(py::text(key));
  }
  std::string failure;
  nb::object answer;
  try {
    answer = co_await command(ctx, "set_firmware_filter_switch", mask);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    failure = ctx.logFailure("setFilter failed: ", error);
  }
  if (!failure.empty()) co_return "ERROR: " + failure;
  // A None answer means the device did not take the mask.
  co_return answer.is_none() ? "ERROR: not success" : "OK";
}

}  // namespace corvix::parsewell
