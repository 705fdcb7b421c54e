// Probeline: the application's handle on one device. It turns each public call into one
// command to the BLE worker through the worker host, takes the worker's events for the
// device, keeps the device's state and hands events to the application's callbacks.
//
// Threads
// - Public blocking calls wait on the caller's thread; their work (the private
//   coroutines `_connect`, `_init`, ...) runs on the kitbag loop, through the kitbag
//   bridge. The awaitable twins await that work on the caller's loop, which its end wakes.
//   A blocking call made on the kitbag loop's own thread or on the worker host's threads
//   could only wait out its time-out, so it gives up at once with an error line.
// - Worker events arrive on the worker host's dispatch thread ("Radiodock result"); the
//   state-change callback runs there synchronously (for Connecting, on the kitbag loop).
//   Its failure is logged, with its trace, and the change goes on, as after a failure of
//   the callbacks on the pools.
// - Every other callback runs on the device's pools: four threads for error, battery,
//   information and streaming-state callbacks, one thread for data, in arrival order.
// - The flags and counters that several threads read are atomics, written whole; the data
//   pool's account has a lock of its own, never held while Python code runs. Everything
//   else is touched with the interpreter lock held.
//
// Worker messages are checked before they act: one of the wrong shape is logged and
// dropped, and the intake goes on. Every coroutine takes the Python object as `self`,
// which its frame owns; the ones the public surface hands out are native coroutines.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "peerstub/device_records.h"
#include "probeline/data_delivery.h"
#include "probeline/device_rules.h"
#include "pyasync/coroutine.h"
#include "pyutil/export.h"
#include "scrivlet/device_log_py.h"

namespace corvix::probeline {

namespace nb = nanobind;
using pyasync::Coroutine;

class CORVIX_EXPORT Probeline {
 public:
  // The identity comes from the first source that applies: the scan record
  // `serialized`, a device record (`device` with a `Name`), a BLE library handle
  // (`device`, with its advertisement `adv`), or the `mac` alone.
  Probeline(nb::handle device, nb::handle adv, nb::handle mac, nb::handle serialized, nb::handle radiodock);
  // A device object that goes while its link is up hands the worker its disconnect
  // without waiting, and shuts its pools; nothing at all happens during the
  // interpreter's final shutdown.
  ~Probeline();
  Probeline(const Probeline&) = delete;
  Probeline& operator=(const Probeline&) = delete;

  // --- Python references (shown to the collector) ---------------------------------------
  nb::object radiodock;  // the worker host; not owned
  nb::object deviceAddress;
  nb::object deviceName;
  nb::object deviceMac;
  nb::object serviceData;  // dict: service UUID -> bytes
  nb::object device;       // its BLEDevice record
  nb::object log;          // the device's _BoundScrivlet
  nb::object onStateChanged;
  nb::object onErrorCallback;
  nb::object onDataCallback;
  nb::object onPowerChanged;
  nb::object onDeviceInfoUpdate;
  nb::object onDataTransferStateChange;
  nb::object deviceInfo;  // its DeviceInfo record, or None
  nb::object chipType;    // a BLEChipType member
  nb::object callbackExecutor;
  nb::object dataCallbackExecutor;
  nb::object lastInitArgs;  // (packageSampleCount, powerRefreshInterval) or None
  nb::object savedParams;   // dict: key -> value as sent, in order of first setting
  nb::object onAutoReconnect;
  nb::object recoveryStuckTimer;
  // Data messages taken in while a start request is out: list of (stream number or None,
  // blocks), handed on in order once its outcome is applied. None when there are none.
  nb::object heldData;
  // The capture file the worker last reported under way for the device (None when none):
  // kept by the application should the worker die before finalizing it. Only the worker
  // host's result thread reads and writes it.
  nb::object workerCapture;

  // --- plain values several threads read --------------------------------------------------
  int64_t deviceRssi = 0;
  std::string macText;
  std::atomic<int> deviceState{static_cast<int>(DeviceStateEx::Disconnected)};
  std::atomic<int64_t> power{-1};
  std::atomic<bool> isStarting{false};
  std::atomic<bool> isSettingParam{false};
  std::atomic<bool> hasInited{false};
  std::atomic<bool> isDataTransfering{false};
  std::atomic<int64_t> dataCallbackEpoch{0};
  // The start requests out (overlapping attempts, an aligned start among them): while any
  // is, the stream's first packages may come before its reply.
  std::atomic<int64_t> startsPending{0};
  // The worker's number of the stream the last start started: data of an earlier stream
  // are dropped. -1 while no start names one.
  std::atomic<int64_t> startedStream{-1};
  std::atomic<int64_t> receivedSigframeMsgs{0};
  std::atomic<bool> autoReconnect{true};
  std::atomic<bool> resumePending{false};
  std::atomic<bool> recovering{false};
  std::atomic<int64_t> recoveryStuckCount{0};
  // Set by the teardown: no attempt starts and no stuck check is armed after it.
  std::atomic<bool> tornDown{false};
  // Counts every change of the state, so a connect can tell whether a worker event
  // moved the device while it waited.
  std::atomic<uint64_t> stateChanges{0};
  std::atomic<int> connectsUnderWay{0};
  // What the data pool was given and has run: a caller waits on it until the data queued
  // have been through the data callback.
  DataDelivery delivery;

  DeviceStateEx state() const { return static_cast<DeviceStateEx>(deviceState.load()); }
  bool isReady() const { return state() == DeviceStateEx::Ready; }
  bool linkUp() const { return state() == DeviceStateEx::Connected || state() == DeviceStateEx::Ready; }
  scrivlet::DeviceLog logger() const { return scrivlet::DeviceLog(log, kLogTag); }

  static int traverse(PyObject* self, visitproc visit, void* arg);
  static int clearReferences(PyObject* self);
  // The collector finalizes every object of a garbage cycle before it clears any, so a
  // device object in one leaves here, while its worker host is still whole.
  static void finalize(PyObject* self);

 private:
  std::array<nb::object*, 23> references();
  // What the object does as it goes, once: see the destructor. Cleared by the collector
  // without having left, it shuts its pools only: its neighbours may be cleared already.
  void leave(bool tellWorker) noexcept;
  bool left_ = false;
};

// The C++ object of a Probeline.
inline Probeline& probelineOf(nb::handle self) { return *nb::inst_ptr<Probeline>(self); }

// A command or message map, built in the order given.
struct MapEntry {
  template <typename Value>
  MapEntry(const char* key, Value&& value) : key(key), value(nb::cast(std::forward<Value>(value))) {}
  const char* key;
  nb::object value;
};
CORVIX_EXPORT nb::dict mapOf(std::initializer_list<MapEntry> entries);

// The text of a caught error (str of the exception).
CORVIX_EXPORT std::string errorTextOf(const nb::python_error& error);

// --- construction, properties, cached answers, teardown (probeline_py.cpp) ---------------
// Scrivlet.log(level, "App", message, mac); failures are swallowed.
CORVIX_EXPORT void writeApplicationLine(const Probeline& p, nb::handle message, nb::handle level);
CORVIX_EXPORT nb::object batteryLevel(const Probeline& p);
CORVIX_EXPORT nb::object cachedDeviceInfo(const Probeline& p);
// A callback slot's setter: the registration line, then the value.
CORVIX_EXPORT void registerCallback(Probeline& p, nb::object Probeline::*slot, const char* property, nb::handle value);
CORVIX_EXPORT void destroy(nb::object self);
// A device object torn down by its controller's terminate, used again with it: new pools,
// and attempts may start again.
CORVIX_EXPORT void reopen(nb::object self);

// --- command transport and the bridge (transport_py.cpp) ----------------------------------
CORVIX_EXPORT nb::object sendCommandSync(const Probeline& p, nb::handle cmd, double timeout);
CORVIX_EXPORT Coroutine sendCommandAsync(nb::object self, nb::dict cmd, double timeout);
// The time-outs, read at each use: the connect's follows the backend the worker reported.
CORVIX_EXPORT double connectTimeout();
CORVIX_EXPORT double defaultTimeout();
CORVIX_EXPORT double initTimeout();
CORVIX_EXPORT bool kitTerminated();
// The error line naming `operation` and `twin` when the calling thread runs the kitbag loop
// (or would make its running loop the kitbag loop), or is one of the worker host's threads
// (a state-change callback runs on its result thread): a blocking call there waits for work
// or a reply that only this thread can pass on. Nothing elsewhere.
CORVIX_EXPORT std::optional<std::string> kitThreadRefusal(const Probeline& p, const char* operation,
                                                          const char* twin);
// True, after writing that line, where there is one.
CORVIX_EXPORT bool refusedOnKitThread(const Probeline& p, const char* operation, const char* twin);
// Runs `work` on the kitbag loop and waits: its result, or None when it failed or ran out.
CORVIX_EXPORT nb::object runBlocking(Coroutine work, double timeout);
CORVIX_EXPORT Coroutine runAwaited(Coroutine work, double timeout);

// --- the operations (operations_py.cpp) ----------------------------------------------------
CORVIX_EXPORT Coroutine connectWork(nb::object self);
CORVIX_EXPORT Coroutine disconnectWork(nb::object self);
CORVIX_EXPORT void postDisconnectIntent(const Probeline& p);
CORVIX_EXPORT Coroutine initWork(nb::object self, nb::object packageSampleCount, nb::object powerRefreshInterval);
CORVIX_EXPORT Coroutine batteryWork(nb::object self);
CORVIX_EXPORT Coroutine tonaraModeWork(nb::object self, nb::object mode);
CORVIX_EXPORT Coroutine tonaraAppControlWork(nb::object self, bool open, bool close, bool stop);
CORVIX_EXPORT Coroutine startWork(nb::object self);
// What a successful stop does with the data taken in before it that wait for the data
// callback: dropped (a stop's new epoch), or kept for a teardown, which ends their epoch.
enum class QueuedData { Dropped, Kept };
CORVIX_EXPORT Coroutine stopWork(nb::object self, QueuedData queued = QueuedData::Dropped);
// The stream of a streaming device stopped ahead of its teardown (terminate), blocking, as
// stopDataNotification stops it, with what it took in until then left queued for the data
// callback. False, with nothing done, where the device is not streaming, its start or stop
// is under way, or on the kit's own threads (the teardown's disconnect stops it there).
CORVIX_EXPORT bool stopKeepingQueuedData(nb::object self);
CORVIX_EXPORT Coroutine setParamWork(nb::object self, nb::object key, nb::object value);
CORVIX_EXPORT Coroutine getParamWork(nb::object self, nb::object key);

// The public forms: blocking and awaitable (the awaitable ones as coroutines).
CORVIX_EXPORT nb::object connect(nb::object self);
CORVIX_EXPORT Coroutine asyncConnect(nb::object self);
CORVIX_EXPORT nb::object disconnect(nb::object self);
CORVIX_EXPORT Coroutine asyncDisconnect(nb::object self);
CORVIX_EXPORT nb::object init(nb::object self, nb::object packageSampleCount, nb::object powerRefreshInterval);
CORVIX_EXPORT Coroutine asyncInit(nb::object self, nb::object packageSampleCount, nb::object powerRefreshInterval);
CORVIX_EXPORT Coroutine asyncGetBatteryLevel(nb::object self);
// `start` selects start or stop of streaming.
CORVIX_EXPORT nb::object changeStreaming(nb::object self, bool start);
CORVIX_EXPORT Coroutine asyncChangeStreaming(nb::object self, bool start);
CORVIX_EXPORT nb::object setParam(nb::object self, nb::object key, nb::object value);
CORVIX_EXPORT Coroutine asyncSetParam(nb::object self, nb::object key, nb::object value);
CORVIX_EXPORT nb::object getParam(nb::object self, nb::object key);
CORVIX_EXPORT Coroutine asyncGetParam(nb::object self, nb::object key);

// Argument checks made at the call, before anything else happens.
CORVIX_EXPORT void requireText(nb::handle value, const char* name);
CORVIX_EXPORT void requireInteger(nb::handle value, const char* name);
// init's two integers: a package sample count that some stream takes as its batch size, and
// a battery poll period within its range in milliseconds.
CORVIX_EXPORT void requireInitArguments(nb::handle packageSampleCount, nb::handle powerRefreshInterval);

// --- events, state and callbacks (events_py.cpp) -------------------------------------------
CORVIX_EXPORT void onSubprocessMessage(nb::object self, nb::handle msg);
CORVIX_EXPORT void setDeviceState(nb::object self, DeviceStateEx newState);
// The worker that held the device's link has ended: Disconnected, the stream no longer
// flowing, and nothing to resume (a new worker starts clean). Given the count of state
// changes the device had when the worker's end was noticed, a device that has moved since
// (linked anew, through a worker started meanwhile) is left alone.
CORVIX_EXPORT void onWorkerGone(nb::object self, std::optional<uint64_t> changesAtNotice = std::nullopt);
// The capture file the worker reported under way for the device, taken: None when none.
CORVIX_EXPORT nb::object takeWorkerCapture(nb::handle self);
// The export of `capture` that a worker ended part-way, undone: the path the device asked
// for cut back to where that export began. Every capture of the worker goes through this
// before any is kept, since keeping one may append to a file another's undoing would cut.
// The failure's text, empty when done or there was nothing to undo.
CORVIX_EXPORT std::string undoExportOfEndedWorker(nb::handle self, nb::handle capture);
// What a worker that died left in `capture` is kept as a stream stop would keep it: exported
// to the path the device asked for (or dropped when it asked for none), then removed. Given
// the failure of undoExportOfEndedWorker, it is kept where it is, with an error line.
CORVIX_EXPORT void keepCaptureOfEndedWorker(nb::handle self, nb::handle capture, const std::string& undoFailure = {});
CORVIX_EXPORT void setDataTransfering(nb::object self, bool transferring);
// `stream`: the worker's number of the stream started, when its reply names one.
CORVIX_EXPORT void applyStartNotificationSuccess(nb::object self, std::optional<int64_t> stream = std::nullopt);
// A start request is about to go out: the data taken in until its outcome is applied are
// kept for it (the stream's first packages may come before the reply). Each is ended once
// by endStartRequest, whatever becomes of it.
CORVIX_EXPORT void beginStartRequest(Probeline& p);
// Its outcome applied, or none will come: once no other start is out, what was kept is
// handed on as the streaming flag and stream now say.
CORVIX_EXPORT void endStartRequest(nb::object self);
// The stream number a start's reply names for a device, when it names a valid one.
CORVIX_EXPORT std::optional<int64_t> streamNumber(nb::handle value);
CORVIX_EXPORT void applyStopNotificationSuccess(nb::object self);
// Queues `callback(*args)` on `executor` (the callback pool when None); with an epoch,
// the call is dropped when the data epoch has moved on by the time it would run.
CORVIX_EXPORT void submitCallback(nb::handle self, nb::handle callback, nb::tuple args, nb::handle executor,
                                  std::string errorMessage, std::optional<int64_t> epoch);
// Whether the calling thread is running one of `p`'s data callbacks: it cannot wait for
// the data queued behind that one.
CORVIX_EXPORT bool onDataThreadOf(const Probeline& p);
// Waits, the interpreter lock given up, until the data tasks up to `mark` have been through
// the data callback, at most until `deadline`: what is still to come of them.
CORVIX_EXPORT DataDelivery::Mark awaitDataDelivered(Probeline& p, const DataDelivery::Mark& mark,
                                                    std::chrono::steady_clock::time_point deadline);

// --- recovery of a lost stream (recovery_py.cpp) ------------------------------------------
CORVIX_EXPORT void setAutoReconnect(Probeline& p, nb::handle enabled);
CORVIX_EXPORT void setOnAutoReconnect(Probeline& p, nb::handle hook);
// At each change into Ready: starts an attempt when a lost stream is to be resumed.
CORVIX_EXPORT void maybeStartRecovery(nb::object self);
// The body of an attempt's thread.
CORVIX_EXPORT void recoverDataStream(nb::object self);
CORVIX_EXPORT void scheduleRecoveryStuckCheck(nb::object self);
CORVIX_EXPORT void cancelRecoveryStuckCheck(Probeline& p);
CORVIX_EXPORT void onRecoveryStuckCheck(nb::object self);
CORVIX_EXPORT void forceRecoveryLinkDrop(const Probeline& p, std::string_view reason);

// The device's state as its DeviceStateEx member.
CORVIX_EXPORT nb::object stateObject(DeviceStateEx state);

}  // namespace corvix::probeline
