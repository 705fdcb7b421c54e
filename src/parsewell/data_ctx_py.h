// ProbelineDataCtx: one device's data context. It holds the decoder and what the decoder
// reads (DecoderState), the set-up's results, the stream and filter switches, the raw
// queue, the stream-start anchors, the watchdog thread and the owner's callbacks.
//
// Threads and locks
// - Python code runs it on the device's loops (set-up, start and stop, parameters), on
//   the link's loop (the stream-start hooks) and on the watchdog thread.
// - The decoder runs with `state.mutex` held and without the interpreter lock, and may
//   take the interpreter lock while it holds the mutex. So code here that holds the
//   interpreter lock gives it up before it takes the mutex (withState), never the other
//   way round.
// - Flags, counters and times that several threads read are atomics: written whole,
//   read whole, a reader may see a value one step old.
// - Every coroutine takes the Python object as `self`, which its frame owns.
//
// The data pump (pump_py.h) and the link watchdog (watchdog_py.cpp) work on these fields:
// the accumulation buffer and the batching step under the decoder's lock, the flags and
// times as atomics. `watchdogCycle(self)`, bound as `_watchdog_cycle`, is one watchdog
// check, run about once a second on the "DataWatchdog-" thread while the context is open;
// an error it raises is logged as "Watchdog error: " and the loop goes on.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/at_fork.h"
#include "base/doorbell.h"
#include "framevault/framevault.h"
#include "parsewell/batching.h"
#include "parsewell/decoder_state.h"
#include "parsewell/frame_cutter.h"
#include "parsewell/package_decoder.h"
#include "parsewell/stream_setup.h"
#include "pyasync/coroutine.h"
#include "pyutil/call_py.h"
#include "pyutil/export.h"
#include "scrivlet/device_log_py.h"

namespace corvix::parsewell {

namespace nb = nanobind;
using pyasync::Coroutine;

// An optional time (seconds) held in an atomic double: NaN for none.
class OptionalTime {
 public:
  std::optional<double> get() const {
    const double v = value_.load();
    if (std::isnan(v)) return std::nullopt;
    return v;
  }
  void set(std::optional<double> v) { value_.store(v ? *v : std::numeric_limits<double>::quiet_NaN()); }

 private:
  std::atomic<double> value_{std::numeric_limits<double>::quiet_NaN()};
};

class CORVIX_EXPORT ProbelineDataCtx final : public ForkParticipant {
 public:
  // `self` is the Python object being built; the watchdog thread starts here.
  ProbelineDataCtx(nb::handle self, nb::handle armVale, nb::handle deviceMac, nb::handle buf,
                   nb::handle onReconnectRequest);
  ~ProbelineDataCtx();
  ProbelineDataCtx(const ProbelineDataCtx&) = delete;
  ProbelineDataCtx& operator=(const ProbelineDataCtx&) = delete;

  // --- the decoder and what it reads -------------------------------------------------------
  DecoderState state;
  PackageDecoder decoder{state};

  // Runs `work` with `state.mutex` held and the interpreter lock given up; `work` must not
  // touch Python objects. What it returns is handed back with the lock held again.
  template <typename Work>
  auto withState(Work&& work) {
    py::InterpreterUnlocked unlocked;
    MutexLock lock(state.mutex);
    return work();
  }

  // --- Python references (shown to the collector) -----------------------------------------
  nb::object armVale;
  nb::object log;
  nb::object chipType;
  nb::object rawDataBuffer;
  nb::object objectPool;
  nb::object onDataCallback;
  nb::object onErrorCallback;  // the running pump's, for failures the watchdog reports
  nb::object notifyMap;
  nb::object filterMap;
  nb::object watchdogStopEvent;
  nb::object watchdogThread;
  nb::object dataLogPath;
  nb::object onDeviceInfoChanged;
  nb::object onReconnectRequest;
  nb::object eegSupportedSampleRates;
  nb::object ecgSupportedSampleRates;
  // `_pump_taken_hook`: when set, called with the interpreter lock each time the pump has
  // taken raw items and before it decodes them, so that a test can hold the pump there.
  nb::object pumpTakenHook;

  // _concatDataBuffer: the pump's bytes not yet cut into frames. Under the decoder's lock,
  // which the pump holds while it cuts and decodes, so that the emptying by a stream
  // start, clear or the watchdog never meets a pass half-way.
  FrameCutter concatDataBuffer GUARDED_BY(state.mutex);
  // The batching step's block, kept with its storage.
  BatchCutter batchCutter GUARDED_BY(state.mutex);
  // The pump's pool when `_object_pool` holds no Framevault; used on the pump's thread only.
  Framevault ownPool{32, 1024};

  // --- plain values other threads read ----------------------------------------------------
  std::atomic<bool> isUniversalStream{false};
  std::atomic<uint32_t> notifyDataFlag{0};
  std::atomic<bool> isIniting{false};
  std::atomic<bool> initCompleted{false};
  std::atomic<int> ppgModel{static_cast<int>(PPGDataMode::PPG_AND_SPO2)};
  std::atomic<int64_t> emgMaxSampleRate{0};
  std::atomic<int64_t> eegMaxSampleRate{0};
  std::atomic<int64_t> ecgMaxSampleRate{0};

  // Whether `onDataCallback` was a native data callback when it was last set: delivery
  // prepares block views or blocks by it, and checks it with the interpreter lock held.
  std::atomic<bool> nativeDataCallbackHint{false};

  std::atomic<bool> isRunning{true};
  std::atomic<int64_t> streamStartTsMs{0};
  std::atomic<int64_t> publishedSigframeMsgs{0};
  // Which stream the decoded data belong to: each start takes the worker's next number, so
  // a later stream's number is the larger; 0 until the context first starts.
  std::atomic<int64_t> streamSerial{0};
  // The pump's account of its parse-result queue (its thread only): the stream its newest
  // items were decoded in, and how many of the oldest were decoded in an earlier one.
  // Delivery hands on the stream of the batches it delivers, which may have ended.
  std::atomic<int64_t> queuedStream{0};
  std::atomic<size_t> olderQueued{0};
  std::atomic<int64_t> olderQueuedStream{0};
  std::atomic<int64_t> deliveredStream{0};
  // Batches of a stream numbered below it are let go undelivered: a replay in a connected
  // device's context hands on none of what the device's last stream left.
  std::atomic<int64_t> deliverFromStream{0};

  std::atomic<double> lastProgressTime{0.0};
  std::atomic<bool> isRestartingStream{false};
  std::atomic<bool> livenessProbeInFlight{false};
  std::atomic<int64_t> livenessProbeFailures{0};
  std::atomic<double> livenessProbeBackoffUntil{0.0};
  std::atomic<bool> halfDeadDisconnecting{false};
  std::atomic<int64_t> cmdChannelFailures{0};
  OptionalTime disconnectedStartTime;
  std::atomic<bool> reconnectRequested{false};
  std::atomic<bool> dataLogEnabled{false};
  std::atomic<bool> hasPumpTakenHook{false};  // read by the pump without the interpreter lock

  // The doorbells of the pumps waiting for work on this context, rung where the context
  // changes in a way a waiting pump must look at (its close, a stream start); touched with
  // the interpreter lock held.
  std::vector<std::weak_ptr<Doorbell>> pumpBells;
  void wakePumps();

  // --- helpers ---------------------------------------------------------------------------
  scrivlet::DeviceLog logger() const { return scrivlet::DeviceLog(log, kLogTag); }
  // Logs `prefix` and the error's text, with its trace; gives the error's text.
  std::string logFailure(std::string_view prefix, const nb::python_error& error) const;
  bool hasFeature(FeatureMaps feature) const { return parsewell::hasFeature(state.featureMap, feature); }
  bool hasLink() const { return armVale.is_valid() && !armVale.is_none(); }
  bool isChip(const char* name) const;  // _chip_type is BLEChipType.<name>
  // The device's name for failure texts: "Unknown" while no device information is held.
  std::string deviceNameForErrors();

  // Puts `descriptor` where the decoder reads packages of `slot`, after its bounds check:
  // one out of bounds is refused with a warning naming `stream`, and the slot gets a new
  // empty descriptor, so that stream stays off. True when it went in.
  bool installDescriptor(SigframeType slot, std::shared_ptr<SigframeData> descriptor, std::string_view stream);
  // Empties `slot` with that warning, for a descriptor that could not even be read.
  void refuseDescriptor(SigframeType slot, std::string_view stream, const std::string& problem);
  // Puts `descriptor` in `slot` as it is.
  void swapDescriptor(SigframeType slot, std::shared_ptr<SigframeData> descriptor);
  // The same for a separate motion stream (null: the device has none).
  void installSeparateMotion(DecoderState::SeparateMotion which, std::shared_ptr<SigframeData> descriptor);

  // The decoder's share of clear(), the de-framing buffer and the raw queue.
  void clear();
  void discardRawQueue();
  // notify_map's "NTF_PPG" and "NTF_SPO2" switches, mirrored for the decoder.
  void mirrorSwitches();
  StreamSwitches switches() const;

  // The replay of a recording into a connected device's context keeps the device's own
  // settings here, and they come back when the replay is over (restoreLiveSettings).
  struct LiveSettings {
    uint32_t featureMap = 0;
    uint32_t notifyDataFlag = 0;
    bool isNewEMG = false, isContainQAT6 = false, isUniversalStream = false, initCompleted = false;
    int ppgModel = 0;
    int chipType = -1;
    std::shared_ptr<DeviceInfo> deviceInfo;
    std::array<DecoderState::Descriptor, kSigframeTypeCount> sigFrames;
    DecoderState::Descriptor sigframeImu;
    decltype(DecoderState::separateMotion) separateMotion;
  };
  std::optional<LiveSettings> liveSettings;  // touched with the interpreter lock held
  void keepLiveSettings();
  // True when kept settings were put back.
  bool restoreLiveSettings();

  static int traverse(PyObject* self, visitproc visit, void* arg);
  static int clearReferences(PyObject* self);

  // Fork: the child gets a decoder lock nobody holds; the parent's watchdog thread does
  // not exist there.
  void holdForFork() override {}
  void resumeInParent() override {}
  void resumeInChild() override;

 private:
  std::array<nb::object*, 17> references();
};

CORVIX_EXPORT ProbelineDataCtx& ctxOf(nb::handle self);

// --- construction, life and the watchdog ---------------------------------------------------

// The module's load step: the switch-map type, and stopping every open context's watchdog
// at the kit's exit.
CORVIX_EXPORT void prepareDataContexts(nb::module_& m);
CORVIX_EXPORT void closeContext(nb::object self);
CORVIX_EXPORT void finalizeBinExport(nb::object self);
CORVIX_EXPORT void stopWatchdogThread(nb::object self);
// _watchdog_loop: the thread's body, until the stop event is set or the context is gone.
CORVIX_EXPORT void watchdogLoop(nb::handle contextRef);
// One check of the watchdog (_watchdog_cycle, looked up on the object at every cycle).
CORVIX_EXPORT void watchdogCycle(nb::object self);
// A new _SwitchMap holding `entries`, whose changes reach `self`'s decoder.
CORVIX_EXPORT nb::object makeSwitchMap(nb::handle self, nb::handle entries);

// --- replay configuration ------------------------------------------------------------------

CORVIX_EXPORT nb::dict dumpReplayConfig(nb::object self);
CORVIX_EXPORT void loadReplayConfig(nb::object self, nb::handle config);
// Puts back the connected device's own settings after a replay; true when there were any.
CORVIX_EXPORT bool restoreLiveConfig(nb::object self);
// A replay takes a connected device's context that does not stream: a stream of its own.
CORVIX_EXPORT void beginReplayStream(nb::object self);

// --- stream control, filters, hooks ----------------------------------------------------------

CORVIX_EXPORT Coroutine startStreaming(nb::object self, nb::object syncGate);
CORVIX_EXPORT Coroutine stopStreaming(nb::object self, nb::object syncGate);
CORVIX_EXPORT void noteStreamStartTs(ProbelineDataCtx& ctx, int64_t tsMs, std::optional<int64_t> wallMs);
CORVIX_EXPORT Coroutine setFilter(nb::object self, nb::object filter, nb::object value);

// --- the set-up -----------------------------------------------------------------------------

CORVIX_EXPORT void buildNotifyDataFlag(ProbelineDataCtx& ctx);
CORVIX_EXPORT Coroutine init(nb::object self, int64_t packageCount);
CORVIX_EXPORT Coroutine initOnce(nb::object self, int64_t packageCount);
CORVIX_EXPORT Coroutine initDataTransfer(nb::object self, bool isGetFeature);
CORVIX_EXPORT Coroutine fetchDeviceInfo(nb::object self);

enum class SetupStep {
  EMG, Gesture, EEG, ECG, Impedance, PPG, Brth, MagAngle, IMU, Euler, ArmvaleQuat, ArmvaleAcc, ArmvaleGyro
};
CORVIX_EXPORT Coroutine runSetupStep(nb::object self, SetupStep step, int64_t packageCount);

CORVIX_EXPORT nb::list eegSampleRateOptions(ProbelineDataCtx& ctx);
CORVIX_EXPORT int64_t eegSampleRate(ProbelineDataCtx& ctx);
CORVIX_EXPORT Coroutine setEegSampleRate(nb::object self, int64_t rate);

}  // namespace corvix::parsewell
