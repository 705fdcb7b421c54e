/*
 * Binds one device's data context to Python. It builds the ProbelineDataCtx and its Python
 * references, a watchdog thread that holds the context only by weak reference, and a dict subclass
 * of stream switches whose every change mirrors NTF_PPG and NTF_SPO2 into the decoder state.
 * Decoder state is touched through withState, and a replaced descriptor is returned out of the
 * lambda so that it is released after the mutex, with the interpreter lock held. A replay
 * configuration can be dumped as a plain dict and loaded back. Loading reads and checks everything
 * first, keeps the live device's settings once, then installs the recorded descriptors;
 * restoreLiveSettings puts those settings back. prepareDataContexts must run at module load before
 * any context is built, because makeSwitchMap calls the type it creates.
 */
#include "parsewell/data_ctx_py.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <new>
#include <string>
#include <vector>

#include "base/clock.h"
#include "parsewell/values_py.h"
#include "peerstub/device_records_py.h"
#include "pyutil/convert.h"
#include "scrivlet/scrivlet_py.h"

using namespace nanobind::literals;

namespace corvix::parsewell {
namespace {

// The contexts whose watchdog thread the kit's exit stops (a weakref.WeakSet).
nb::handle openContexts() {
  static PyObject* set = nullptr;  // kept for the life of the process
  // Created on the first call, which prepareDataContexts makes at load; the released reference is
  // never dropped. A WeakSet lets a context be collected without being removed first.
  if (!set) set = nb::module_::import_("weakref").attr("WeakSet")().release().ptr();
  return set;
}

// Called twice by the constructor's initializer: once for the state's MAC and once for the decoder
// log.
std::string macText(nb::handle mac) { return py::utf8(mac, "deviceMac"); }

// The eight device-information fields whose change a replay reports to the owner.
constexpr const char* kReportedRates[] = {"EegSampleRate",  "EcgSampleRate",   "AccSampleRate", "GyroSampleRate",
                                          "QuatSampleRate", "EulerSampleRate", "ImuSampleRate", "ImuChannelCount"};

// Linear search by name; a name missing from kDeviceInfoFields throws logic_error, so every entry
// of kReportedRates must appear in that table or reportInfoChange throws.
const DeviceInfoField& infoField(std::string_view name) {
  for (const DeviceInfoField& field : kDeviceInfoFields)
    if (name == field.name) return field;
  throw std::logic_error("no DeviceInfo field " + std::string(name));
}

// Reports to the owner the reported fields that differ from `before` to `after`;
// whatever the owner's callback raises is dropped.
void reportInfoChange(ProbelineDataCtx& ctx, const DeviceInfo& before, const DeviceInfo& after) {
  // No callback means nothing to do: either it was never set, it is None, or clearReferences reset
  // it to an invalid handle.
  if (!ctx.onDeviceInfoChanged.is_valid() || ctx.onDeviceInfoChanged.is_none()) return;
  nb::dict changed;
  for (const char* name : kReportedRates) {
    const DeviceInfoField& field = infoField(name);
    nb::object now = deviceInfoField(after, field);
    // Only a field whose new value is not None and differs from the old one is reported. For
    // example, EegSampleRate 250 to 500 gives {"EegSampleRate": 500}; a field that became None is
    // never reported.
    if (!now.is_none() && !now.equal(deviceInfoField(before, field))) changed[name] = now;
  }
  // When nothing changed, the callback is not called at all.
  if (nb::len(changed) == 0) return;
  try {
    ctx.onDeviceInfoChanged(changed);
  } catch (nb::python_error& error) {
    // Only Exception subclasses are swallowed, so KeyboardInterrupt and SystemExit still
    // propagate.
    if (!error.matches(PyExc_Exception)) throw;
  }
}

// --- the switch map --------------------------------------------------------------------------

PyObject* switchMapType = nullptr;  // kept for the life of the process

// `_owner` is the weakref set by makeSwitchMap; when it is unset or the context is gone, nothing
// happens.
void mirrorOwner(nb::handle map) {
  nb::object owner = nb::getattr(map, "_owner", nb::none());
  if (owner.is_none()) return;
  nb::object ctx = owner();
  if (ctx.is_none()) return;
  ProbelineDataCtx& c = ctxOf(ctx);
  // Mirrors only while this map is still the context's notifyMap, so a map that was replaced no
  // longer reaches the decoder.
  if (c.notifyMap.is(map)) c.mirrorSwitches();
}

// dict's own method `name` on the map, then the mirror, whatever the method did.
nb::object changeMap(const char* name, nb::handle self, nb::handle args, nb::handle kwargs) {
  // Takes the unbound dict method from PyDict_Type, not from self, so the call skips the override
  // and cannot recurse into changeMap.
  nb::object method = nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)).attr(name);
  nb::object call = nb::steal(PySequence_Tuple(args.ptr()));
  if (!call.is_valid()) throw nb::python_error();
  // Builds (self, *args) for the unbound call.
  call = nb::make_tuple(self) + nb::borrow<nb::tuple>(call);
  // kwargs is null on the __ior__ path, which passes an invalid handle.
  nb::object result = nb::steal(PyObject_Call(method.ptr(), call.ptr(), kwargs.is_valid() ? kwargs.ptr() : nullptr));
  // Mirrors before checking for an error, so an update that fails half-way still has its applied
  // part reach the decoder.
  mirrorOwner(self);
  if (!result.is_valid()) throw nb::python_error();
  return result;
}

nb::object instanceMethod(nb::object function) {
  // PyInstanceMethod_New makes the function bind on lookup through an instance, so the map arrives
  // as `self`.
  nb::object method = nb::steal(PyInstanceMethod_New(function.ptr()));
  if (!method.is_valid()) throw nb::python_error();
  return method;
}

// A dict whose every change updates the decoder's copy of the switches it reads per
// package (without the interpreter lock).
void makeSwitchMapType(nb::module_& m) {
  nb::dict ns;
  // The one slot holds the owner weakref, and instances get no __dict__.
  ns["__slots__"] = nb::make_tuple("_owner");
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "The stream switches: a dict whose changes reach the decoder at once.";
  // Each of these dict mutators is overridden to call changeMap with its own name.
  for (const char* name : {"__setitem__", "__delitem__", "update", "pop", "popitem", "clear", "setdefault"}) {
    ns[name] = instanceMethod(nb::cpp_function(
        [name](nb::handle self, nb::args args, nb::kwargs kwargs) { return changeMap(name, self, args, kwargs); },
        nb::name(name)));
  }
  // `map |= other` goes through update and returns the same map, so the name stays bound to the
  // switch map.
  ns["__ior__"] = instanceMethod(nb::cpp_function(
      [](nb::handle self, nb::handle other) {
        changeMap("update", self, nb::make_tuple(other), nb::handle());
        return nb::borrow(self);
      },
      nb::name("__ior__")));
  // Created at run time as type("_SwitchMap", (dict,), ns).
  nb::object type = nb::module_::import_("builtins")
                        .attr("type")("_SwitchMap", nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))), ns);
  // An extra reference keeps the type alive even if the module attribute is replaced.
  switchMapType = type.inc_ref().ptr();
  m.attr("_SwitchMap") = type;
}

// Runs at the kit's exit. A Python error is reported as unraisable and any other exception is
// dropped, so the exit sequence goes on.
void stopAllWatchdogs() noexcept {
  try {
    // Copies the WeakSet into a list first, so contexts freed while threads are joined cannot
    // disturb the iteration.
    nb::list contexts(openContexts());
    for (nb::handle ctx : contexts) stopWatchdogThread(nb::borrow(ctx));
  } catch (nb::python_error& error) {
    error.discard_as_unraisable("stopping the data contexts' watchdogs");
  } catch (...) {
  }
}

nb::object watchdogBody() {
  static PyObject* body = nullptr;  // kept for the life of the process
  // Built once and kept; every thread's target is this same callable.
  if (!body)
    body = py::loopCallback(&watchdogLoop, "_watchdog_body", nb::call_guard<py::HoldThreadAtExit>()).release().ptr();
  return nb::borrow(body);
}

}  // namespace

// --- ProbelineDataCtx ---------------------------------------------------------------------

ProbelineDataCtx& ctxOf(nb::handle self) { return *nb::inst_ptr<ProbelineDataCtx>(self); }

// `self` must already be the Python object, because the switch map and the watchdog weakref are
// both taken on it.
ProbelineDataCtx::ProbelineDataCtx(nb::handle self, nb::handle armValeArg, nb::handle mac, nb::handle buf,
                                   nb::handle onReconnect)
    : state(macText(mac), std::make_shared<ScrivletDecoderLog>(scrivlet::facility(), macText(mac))) {
  armVale = nb::borrow(armValeArg);
  // Without a link, the chip type is the member for -1.
  chipType = hasLink() ? nb::object(armVale.attr("get_chip_type")()) : nb::object(chipTypeMember(-1));
  log = scrivletClass().attr("bind")(mac);
  if (hasLink()) {
    // Bound as the interpreter's own method objects, which the collector sees through:
    // the link holds the context that holds the link.
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    nb::handle methodType = reinterpret_cast<PyObject*>(&PyMethod_Type);
    armVale.attr("on_stream_start_ts") = methodType(type.attr("_note_stream_start_ts"), self);
    armVale.attr("on_first_packet_delay") = methodType(type.attr("_note_first_packet_delay"), self);
  }
  // A universal stream is only possible with a link.
  isUniversalStream = hasLink() && truth(armVale.attr("_is_universal_stream"));
  rawDataBuffer = nb::borrow(buf);
  objectPool = nb::module_::import_("sensor.framevault")
                   .attr("Framevault")("sigframe_slots"_a = 32, "samples_per_slot"_a = 1024, "flatbuffer_slots"_a = 32,
                                       "flatbuffer_size"_a = 8192);
  onDataCallback = nb::none();
  onErrorCallback = nb::none();
  // A new switch map with every default switch set to "ON".
  notifyMap = makeSwitchMap(self, nb::none());
  filterMap = nb::dict();
  // All four filters start "ON".
  for (const char* key : {"FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"}) filterMap[key] = "ON";
  dataLogPath = nb::none();
  onDeviceInfoChanged = nb::none();
  eegSupportedSampleRates = nb::list();
  ecgSupportedSampleRates = nb::list();
  pumpTakenHook = nb::none();
  // Seeds the progress time so the watchdog's first cycles measure from construction.
  lastProgressTime = wallClockSeconds();
  watchdogStopEvent = nb::module_::import_("threading").attr("Event")();
  onReconnectRequest = nb::borrow(onReconnect);

  // Registered before the thread starts, so the exit step can always find a running watchdog.
  openContexts().attr("add")(self);
  // The thread gets a weakref, not the object, so it does not keep the context alive.
  nb::object ref = nb::module_::import_("weakref").attr("ref")(self);
  watchdogThread = nb::module_::import_("threading")
                       .attr("Thread")("target"_a = watchdogBody(), "args"_a = nb::make_tuple(ref),
                                       "name"_a = "DataWatchdog-" + state.deviceMac, "daemon"_a = true);
  watchdogThread.attr("start")();
  joinForkRegistry(*this);  // last: a constructor that fails leaves nothing registered
}

// The counterpart of joinForkRegistry in the constructor.
ProbelineDataCtx::~ProbelineDataCtx() { leaveForkRegistry(*this); }

void ProbelineDataCtx::wakePumps() {
  // Drops the bells of pumps that are gone, then rings the rest. For example, with three bells of
  // which one pump has ended, the list shrinks to two and both ring.
  std::erase_if(pumpBells, [](const std::weak_ptr<Doorbell>& bell) { return bell.expired(); });
  for (const std::weak_ptr<Doorbell>& held : pumpBells)
    if (std::shared_ptr<Doorbell> bell = held.lock()) bell->ring();
}

// Runs in the child after fork, where only the forking thread exists.
void ProbelineDataCtx::resumeInChild() NO_THREAD_SAFETY_ANALYSIS {
  pumpBells.clear();  // the parent's pumps
  // A decoder call another thread was making keeps its lock taken in the child, where
  // that thread does not exist.
  new (&state.mutex) Mutex();
}

// The 17 Python-object fields. traverse and clearReferences both walk this array, so a new
// nb::object field must be added here and the size raised.
std::array<nb::object*, 17> ProbelineDataCtx::references() {
  return {&armVale,        &log,           &chipType,       &rawDataBuffer,       &objectPool,
          &onDataCallback, &onErrorCallback, &notifyMap,    &filterMap,           &watchdogStopEvent,
          &watchdogThread, &dataLogPath,   &onDeviceInfoChanged, &onReconnectRequest,
          &eegSupportedSampleRates, &ecgSupportedSampleRates, &pumpTakenHook};
}

// The collector's traverse. The heap type is visited first; while the C++ instance is not ready,
// only the type is visited.
int ProbelineDataCtx::traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  for (nb::object* field : ctxOf(self).references()) Py_VISIT(field->ptr());
  return 0;
}

// tp_clear resets every field to null, which breaks cycles such as link to bound method to self.
// Afterwards hasLink is false and the callback checks see invalid handles.
int ProbelineDataCtx::clearReferences(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  for (nb::object* field : ctxOf(self).references()) field->reset();
  return 0;
}

bool ProbelineDataCtx::isChip(const char* name) const {
  // False after clearReferences, when chipType is invalid.
  return chipType.is_valid() && chipType.equal(bleChipType().attr(name));
}

std::string ProbelineDataCtx::logFailure(std::string_view prefix, const nb::python_error& error) const {
  nb::object exception = py::exceptionOf(error);
  std::string text = scrivlet::errorText(exception);
  logger().exception(std::string(prefix) + text, exception);
  return text;
}

std::string ProbelineDataCtx::deviceNameForErrors() {
  // Copies the shared_ptr under the lock and reads the name after the lock is released.
  std::shared_ptr<DeviceInfo> info = withState([&] { return state.deviceInfo; });
  return info ? info->DeviceName : std::string("Unknown");
}

bool ProbelineDataCtx::installDescriptor(SigframeType slot, std::shared_ptr<SigframeData> descriptor,
                                         std::string_view stream) {
  const std::optional<std::string> problem = descriptorProblem(*descriptor);
  // A descriptor with a bounds problem never reaches the decoder; its slot gets an empty
  // descriptor instead.
  if (problem) {
    refuseDescriptor(slot, stream, *problem);
    return false;
  }
  swapDescriptor(slot, std::move(descriptor));
  return true;
}

void ProbelineDataCtx::refuseDescriptor(SigframeType slot, std::string_view stream, const std::string& problem) {
  logger().warning(std::string(stream) + " stream refused, it stays off: " + problem);
  swapDescriptor(slot, std::make_shared<SigframeData>());
}

void ProbelineDataCtx::swapDescriptor(SigframeType slot, std::shared_ptr<SigframeData> descriptor) {
  // What is replaced is let go after the lock.
  DecoderState::Descriptor old = withState([&] {
    DecoderState::Descriptor held = state.sigFrames[static_cast<size_t>(slot)];
    state.replaceDescriptor(slot, std::move(descriptor));
    return held;
  });
}

void ProbelineDataCtx::installSeparateMotion(DecoderState::SeparateMotion which,
                                             std::shared_ptr<SigframeData> descriptor) {
  // A null descriptor skips the check and is installed as null, which turns that motion stream
  // off.
  if (descriptor) {
    if (std::optional<std::string> problem = descriptorProblem(*descriptor)) {
      logger().warning("motion stream refused, it stays off: " + *problem);
      descriptor = std::make_shared<SigframeData>();
    }
  }
  DecoderState::Descriptor old = withState([&] {
    DecoderState::Descriptor held = state.separateMotion[static_cast<size_t>(which)];
    state.replaceSeparateMotion(which, std::move(descriptor));
    return held;
  });
}

// Drains with get_nowait until queue.Empty, calling task_done after each item so the queue's join
// does not wait for discarded items.
void ProbelineDataCtx::discardRawQueue() {
  if (!rawDataBuffer.is_valid() || rawDataBuffer.is_none()) return;
  nb::handle empty = queueEmptyError();
  for (;;) {
    try {
      rawDataBuffer.attr("get_nowait")();
    } catch (nb::python_error& error) {
      // An empty queue ends the drain; any other error propagates.
      if (error.matches(empty)) return;
      throw;
    }
    try {
      rawDataBuffer.attr("task_done")();
    } catch (nb::python_error& error) {
      // A task_done failure that is an Exception is ignored, and the drain goes on.
      if (!error.matches(PyExc_Exception)) throw;
    }
  }
}

void ProbelineDataCtx::clear() {
  // Decoder state and frame cutter are emptied under one lock, so a pump pass never sees one
  // cleared without the other. The raw queue is drained afterwards, with the interpreter lock
  // held.
  withState([&] {
    state.clear();
    concatDataBuffer.clear();
  });
  discardRawQueue();
}

StreamSwitches ProbelineDataCtx::switches() const {
  StreamSwitches on;
  // When notifyMap is missing or not a dict, every switch keeps its StreamSwitches default.
  if (!notifyMap.is_valid() || !PyDict_Check(notifyMap.ptr())) return on;
  PyObject *key, *value;
  Py_ssize_t position = 0;
  while (PyDict_Next(notifyMap.ptr(), &position, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    std::string escaped;  // a key UTF-8 cannot hold names no switch
    if (bool* entry = streamSwitch(on, py::escapedUtf8(key, escaped)))
      *entry = PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "ON") == 0;
  }
  return on;
}

void ProbelineDataCtx::mirrorSwitches() {
  const StreamSwitches on = switches();
  // Only the PPG and SpO2 switches are mirrored into the decoder state.
  state.notifyPpgOn = on.ppg;
  state.notifySpo2On = on.spo2;
}

void ProbelineDataCtx::keepLiveSettings() {
  // Kept only once: a second replay load does not overwrite the device's own settings, so a chain
  // of replays still restores them. There is nothing to keep without a link.
  if (liveSettings || !hasLink()) return;
  LiveSettings kept;
  kept.featureMap = state.featureMap;
  kept.notifyDataFlag = notifyDataFlag;
  kept.isNewEMG = state.isNewEMG;
  kept.isContainQAT6 = state.isContainQAT6;
  kept.isUniversalStream = isUniversalStream;
  kept.initCompleted = initCompleted;
  kept.ppgModel = ppgModel;
  kept.chipType = chipTypeValue(chipType);
  // The descriptor pointers are shared, not copied, and are taken under the lock.
  withState([&] {
    kept.deviceInfo = state.deviceInfo;
    kept.sigFrames = state.sigFrames;
    kept.sigframeImu = state.sigframeImu;
    kept.separateMotion = state.separateMotion;
  });
  liveSettings = std::move(kept);
}

bool ProbelineDataCtx::restoreLiveSettings() {
  if (!liveSettings) return false;
  // Moved out and reset before the replay state is touched, so a second call returns false.
  LiveSettings kept = std::move(*liveSettings);
  liveSettings.reset();
  struct Replaced {
    std::shared_ptr<DeviceInfo> info;
    std::array<DecoderState::Descriptor, kSigframeTypeCount> frames;
    DecoderState::Descriptor imu;
    decltype(DecoderState::separateMotion) separate;
  };
  // What the replay left is let go after the lock, with the interpreter lock held.
  Replaced replay = withState([&] {
    // `old` carries the replay's descriptors and info out of the lambda, so they are released
    // after the mutex.
    Replaced old{state.deviceInfo, state.sigFrames, state.sigframeImu, state.separateMotion};
    for (size_t slot = 0; slot < kSigframeTypeCount; ++slot) {
      // Each kept descriptor is cleared before it goes back into its slot.
      kept.sigFrames[slot]->clear();
      state.replaceDescriptor(static_cast<SigframeType>(slot), kept.sigFrames[slot]);
    }
    if (kept.sigframeImu) kept.sigframeImu->clear();
    state.sigframeImu = kept.sigframeImu;
    for (size_t i = 0; i < kept.separateMotion.size(); ++i) {
      if (kept.separateMotion[i]) kept.separateMotion[i]->clear();
      state.replaceSeparateMotion(static_cast<DecoderState::SeparateMotion>(i), kept.separateMotion[i]);
    }
    // Packages the replay left pending are dropped, so none is decoded with the restored
    // descriptors.
    state.pendingPackages.clear();
    state.deviceInfo = kept.deviceInfo;
    return old;
  });
  // The plain and atomic settings are restored outside the decoder lock.
  state.featureMap = kept.featureMap;
  notifyDataFlag = kept.notifyDataFlag;
  state.isNewEMG = kept.isNewEMG;
  state.isContainQAT6 = kept.isContainQAT6;
  isUniversalStream = kept.isUniversalStream;
  initCompleted = kept.initCompleted;
  ppgModel = kept.ppgModel;
  chipType = chipTypeMember(kept.chipType);
  // Reported only when both the replay's info and the kept info exist.
  if (replay.info && kept.deviceInfo) reportInfoChange(*this, *replay.info, *kept.deviceInfo);
  return true;
}

// --- construction, life and the watchdog ------------------------------------------------------

void prepareDataContexts(nb::module_& m) {
  // The type must exist before any context is built; the WeakSet and watchdog body are created
  // here rather than on first use.
  makeSwitchMapType(m);
  openContexts();
  watchdogBody();
  py::atKitExit(py::ExitStage::Loops, stopAllWatchdogs);
}

nb::object makeSwitchMap(nb::handle self, nb::handle entries) {
  // Relies on switchMapType, which makeSwitchMapType set at load.
  nb::object map = nb::handle(switchMapType)();
  if (entries.is_none()) {
    for (const char* key : {"NTF_GEST", "NTF_EMG", "NTF_EEG", "NTF_ECG", "NTF_IMU", "NTF_BRTH", "NTF_MAG_ANGLE",
                            "NTF_IMPEDANCE", "NTF_PPG", "NTF_SPO2", "NTF_ARMVALE_EULER", "NTF_ARMVALE_QUAT",
                            "NTF_ARMVALE_ACC", "NTF_ARMVALE_GYRO"})
      if (PyDict_SetItemString(map.ptr(), key, nb::str("ON").ptr()) < 0) throw nb::python_error();
  } else if (PyDict_Update(map.ptr(), nb::object(nb::module_::import_("builtins").attr("dict")(entries)).ptr()) < 0) {
    throw nb::python_error();
  }
  // Set last and weakly, so the map does not keep the context alive.
  map.attr("_owner") = nb::module_::import_("weakref").attr("ref")(self);
  return map;
}

void closeContext(nb::object self) {
  // Cleared first so watchdog cycles are skipped, and so pumps woken next see the context closing.
  ctxOf(self).isRunning = false;
  ctxOf(self).wakePumps();
  finalizeBinExport(self);
  stopWatchdogThread(self);
}

void finalizeBinExport(nb::object self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  if (!ctx.hasLink()) return;
  nb::object path = nb::none();
  // The export gets the log path only while data logging is on; otherwise it gets None.
  if (ctx.dataLogEnabled) path = ctx.dataLogPath;
  try {
    ctx.armVale.attr("finalize_tapewright")(path);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    ctx.logFailure("finalize bin failed: ", error);
  }
}

void stopWatchdogThread(nb::object self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  nb::object thread = ctx.watchdogThread;
  if (!thread.is_valid() || thread.is_none()) return;
  try {
    if (!truth(thread.attr("is_alive")())) return;
    ctx.watchdogStopEvent.attr("set")();
    // Waits at most one second. A watchdog busy longer keeps running as a daemon thread.
    thread.attr("join")(1.0);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

void watchdogLoop(nb::handle contextRef) {
  // The thread's argument is the weakref the constructor passed.
  if (contextRef.is_none()) return;
  nb::object stop;
  {
    nb::object ctx = contextRef();
    if (ctx.is_none()) return;
    // Keeps only the stop event between checks, not the context.
    stop = ctxOf(ctx).watchdogStopEvent;
  }
  // Holds the context only while it checks, so a context its owner dropped without
  // closing it is freed, and the thread then ends.
  while (!truth(stop.attr("wait")(1.0))) {
    nb::object ctx = contextRef();
    if (ctx.is_none()) return;
    ProbelineDataCtx& c = ctxOf(ctx);
    // A closed but still-referenced context keeps its thread waiting, without checks, until the
    // stop event is set or the context is freed.
    if (!c.isRunning) continue;
    try {
      // Looked up on the object at each cycle.
      ctx.attr("_watchdog_cycle")();
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
      c.logFailure("Watchdog error: ", error);
    } catch (const std::exception& error) {
      c.logger().error(std::string("Watchdog error: ") + error.what());
    }
  }
}

// --- replay configuration -----------------------------------------------------------------------

nb::dict dumpReplayConfig(nb::object self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  struct Snapshot {
    std::array<SigframeData, kSigframeTypeCount> frames;
    std::optional<DeviceInfo> info;
  };
  // Copies the settings under the lock and builds Python objects only after the lock is released.
  Snapshot snapshot = ctx.withState([&] {
    Snapshot s;
    for (size_t slot = 0; slot < kSigframeTypeCount; ++slot) {
      const SigframeData& f = *ctx.state.sigFrames[slot];
      // Settings only: the samples stay where they are.
      s.frames[slot].deviceMac = f.deviceMac;
      s.frames[slot].kindTag = f.kindTag;
      s.frames[slot].sampleRate = f.sampleRate;
      s.frames[slot].channelCount = f.channelCount;
      s.frames[slot].packageSampleCount = f.packageSampleCount;
      s.frames[slot].minPackageSampleCount = f.minPackageSampleCount;
      s.frames[slot].packageIndexLength = f.packageIndexLength;
      s.frames[slot].resolutionBits = f.resolutionBits;
      s.frames[slot].resolutionSigned = f.resolutionSigned;
      s.frames[slot].channelMask = f.channelMask;
      s.frames[slot].K = f.K;
    }
    if (ctx.state.deviceInfo) s.info = *ctx.state.deviceInfo;
    return s;
  });

  nb::list streams;
  for (size_t slot = 0; slot < kSigframeTypeCount; ++slot) {
    const SigframeData& f = snapshot.frames[slot];
    // A slot with no package samples or no channels is left out, as is the empty descriptor
    // refuseDescriptor installs.
    if (f.packageSampleCount <= 0 || f.channelCount <= 0) continue;
    nb::dict stream;
    // The slot number that loadReplayConfig reads back as the slot to fill.
    stream["type_index"] = slot;
    stream["kindtag"] = int{f.kindTag};
    stream["sample_rate"] = f.sampleRate;
    stream["channel_count"] = f.channelCount;
    stream["package_sample_count"] = f.packageSampleCount;
    stream["min_package_sample_count"] = f.minPackageSampleCount;
    stream["package_index_length"] = f.packageIndexLength;
    stream["resolution_bits"] = f.resolutionBits;
    stream["resolution_signed"] = f.resolutionSigned;
    stream["channel_mask"] = f.channelMask;
    stream["k"] = f.K;
    streams.append(stream);
  }

  nb::dict config;
  config["version"] = 1;
  config["device_mac"] = nb::str(ctx.state.deviceMac.c_str());
  // An empty string when no device information is held.
  config["device_name"] = snapshot.info ? nb::object(textValue(snapshot.info->DeviceName)) : nb::str("");
  config["chip_type"] = chipTypeValue(ctx.chipType);
  config["is_universal_stream"] = bool(ctx.isUniversalStream);
  config["feature_map"] = uint32_t(ctx.state.featureMap);
  config["notify_data_flag"] = uint32_t(ctx.notifyDataFlag);
  config["is_new_emg"] = bool(ctx.state.isNewEMG);
  config["is_contain_qat6"] = bool(ctx.state.isContainQAT6);
  config["ppg_model"] = int(ctx.ppgModel);
  config["device_info"] = snapshot.info ? deviceInfoToDict(*snapshot.info) : nb::dict();
  config["sigframes"] = streams;
  return config;
}

namespace {

// A missing key falls back to `fallback`. Only "type_index" and "kindtag" are read by subscript,
// so they must be present.
nb::object entry(nb::handle map, const char* key, nb::handle fallback) {
  return map.attr("get")(key, fallback);
}

// One stream description of a replay configuration, read: the slot it names (none when
// even that cannot be read, or it names no slot) and its descriptor, or why it cannot be
// read.
struct DescribedStream {
  std::optional<int64_t> index;
  std::shared_ptr<SigframeData> descriptor;
  std::optional<nb::object> failure;  // the exception
};

// The values convert the way the map's own values convert.
DescribedStream describedStream(ProbelineDataCtx& ctx, nb::handle item) {
  DescribedStream out;
  try {
    // When this read fails, index stays unset and the loader logs the failure instead of refusing
    // a slot.
    out.index = toInteger(item["type_index"]);
    // An index outside the slots gives neither descriptor nor failure, so the loader skips the
    // entry silently.
    if (*out.index < 0 || *out.index >= static_cast<int64_t>(kSigframeTypeCount)) {
      out.index.reset();
      return out;
    }
    auto f = std::make_shared<SigframeData>();
    f->deviceMac = ctx.state.deviceMac;
    const int64_t kind = toInteger(item["kindtag"]);
    if (!isKnownKind(kind)) {
      // An unknown kindtag raises ValueError, recorded below as this entry's failure.
      PyErr_Format(PyExc_ValueError, "%lld is not a valid Kindtag", static_cast<long long>(kind));
      throw nb::python_error();
    }
    f->kindTag = static_cast<uint8_t>(kind);
    // `none` is a float 0.0, used as the default for k.
    nb::object zero = nb::int_(0), none = nb::float_(0.0);
    f->sampleRate = toReal(entry(item, "sample_rate", zero));
    f->channelCount = toInteger(entry(item, "channel_count", zero));
    f->packageSampleCount = toInteger(entry(item, "package_sample_count", zero));
    f->minPackageSampleCount = toInteger(entry(item, "min_package_sample_count", zero));
    f->packageIndexLength = toInteger(entry(item, "package_index_length", zero));
    f->resolutionBits = toInteger(entry(item, "resolution_bits", zero));
    f->resolutionSigned = toInteger(entry(item, "resolution_signed", zero));
    f->channelMask = toLowBits(entry(item, "channel_mask", zero));
    f->K = toReal(entry(item, "k", none));
    f->clear();
    out.descriptor = std::move(f);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // Any later Exception keeps the index already read, so the loader refuses that slot.
    out.failure = py::exceptionOf(error);
  }
  return out;
}

void rebuildSeparateMotion(ProbelineDataCtx& ctx) {
  using Which = DecoderState::SeparateMotion;
  const struct {
    Which which;
    FeatureMaps feature;
    Kindtag kind;
  } streams[] = {{Which::Acc, FeatureMaps::AVD_FEAT_ACC, Kindtag::NTF_ACC},
                 {Which::Gyro, FeatureMaps::AVD_FEAT_GYRO, Kindtag::NTF_GYRO},
                 {Which::Euler, FeatureMaps::AVD_FEAT_EULER, Kindtag::NTF_EULER_DATA}};
  // Acc, gyro and euler each get a descriptor only when both the IMU feature and their own feature
  // are set; otherwise null switches them off.
  const bool imu = ctx.hasFeature(FeatureMaps::AVD_FEAT_IMU);
  for (const auto& s : streams) {
    std::shared_ptr<SigframeData> descriptor;
    if (imu && ctx.hasFeature(s.feature))
      descriptor = makeDescriptor(ctx.state.deviceMac, separateMotionFields(s.kind, ctx.state.isNewEMG));
    ctx.installSeparateMotion(s.which, std::move(descriptor));
  }
}

}  // namespace

void loadReplayConfig(nb::object self, nb::handle config) {
  // Anything that is not a mapping is refused before any state changes.
  if (!isMapping(config)) py::raiseArgumentType("config", "dict", config);
  ProbelineDataCtx& ctx = ctxOf(self);

  // Everything is read and checked first: a map that fails changes nothing.
  const auto featureMap = static_cast<uint32_t>(toLowBits(entry(config, "feature_map", nb::int_(0))));
  const auto notifyDataFlag = static_cast<uint32_t>(toLowBits(entry(config, "notify_data_flag", nb::int_(0))));
  const bool isNewEMG = truth(entry(config, "is_new_emg", nb::bool_(false)));
  const bool isContainQAT6 = truth(entry(config, "is_contain_qat6", nb::bool_(false)));
  const int64_t mode = toInteger(entry(config, "ppg_model", nb::int_(int(PPGDataMode::PPG_AND_SPO2))));
  // Raises for a value that names no mode, before anything is changed.
  ppgModeMember(mode);  // refuses a value that names no mode
  // Defaults to the context's current value.
  const bool isUniversalStream = truth(entry(config, "is_universal_stream", nb::bool_(ctx.isUniversalStream)));
  nb::object chipType;
  try {
    chipType = bleChipType()(toInteger(entry(config, "chip_type", nb::int_(-1))));
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // An unknown chip type value falls back to the member for -1 instead of failing the load.
    chipType = chipTypeMember(-1);
  }

  auto info = std::make_shared<DeviceInfo>();
  nb::object described = entry(config, "device_info", nb::none());
  if (!described.is_none() && truth(described)) {
    for (nb::handle pair : described.attr("items")()) {
      nb::handle name = pair[0];
      // A non-str key raises TypeError, still before any change.
      if (!PyUnicode_Check(name.ptr())) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be string");
        throw nb::python_error();
      }
      const std::string text = py::text(name);
      for (const DeviceInfoField& field : kDeviceInfoFields) {
        if (text != field.name) continue;
        try {
          setDeviceInfoField(*info, field, pair[1]);
        } catch (nb::python_error& error) {
          // A field whose value does not convert keeps its default; unknown names are ignored.
          if (!error.matches(PyExc_Exception)) throw;
        }
      }
    }
  }

  std::vector<DescribedStream> streams;
  nb::object listed = entry(config, "sigframes", nb::none());
  if (!listed.is_none() && truth(listed))
    for (nb::handle item : listed) streams.push_back(describedStream(ctx, item));

  // Must come before the overwrites below, so the connected device's own settings are what is
  // kept.
  ctx.keepLiveSettings();
  ctx.state.featureMap = featureMap;
  ctx.notifyDataFlag = notifyDataFlag;
  ctx.state.isNewEMG = isNewEMG;
  ctx.state.isContainQAT6 = isContainQAT6;
  ctx.ppgModel = static_cast<int>(mode);
  ctx.isUniversalStream = isUniversalStream;
  ctx.chipType = chipType;
  // What is replaced is let go after the lock, with the interpreter lock held.
  auto [previous, aggregate] = ctx.withState([&] {
    ctx.state.pendingPackages.clear();
    ctx.concatDataBuffer.clear();
    // The decoder gets the new info, and the IMU aggregate descriptor is set to null. The old info
    // and old aggregate come back out and are released after the lock.
    return std::make_pair(std::exchange(ctx.state.deviceInfo, info), std::exchange(ctx.state.sigframeImu, nullptr));
  });

  // Slots the configuration does not list keep the descriptors they already held.
  for (DescribedStream& stream : streams) {
    if (stream.failure && stream.index) {
      // The slot decodes none of the recording's packages with what it held before.
      ctx.refuseDescriptor(static_cast<SigframeType>(*stream.index), "recorded " + std::to_string(*stream.index),
                           scrivlet::errorText(*stream.failure));
    } else if (stream.failure) {
      ctx.logger().exception("Unexpected error loading replay sensor data config", *stream.failure);
    } else if (stream.descriptor) {
      ctx.installDescriptor(static_cast<SigframeType>(*stream.index), std::move(stream.descriptor),
                            "recorded " + std::to_string(*stream.index));
    }
  }
  // The separate motion streams are not recorded: their settings follow from the
  // device's features and generation.
  rebuildSeparateMotion(ctx);

  // Marks set-up done and the data as flowing, then wakes the waiting pumps so they start on the
  // replay.
  ctx.isIniting = false;
  ctx.initCompleted = true;
  ctx.state.isDataTransfering = true;
  ctx.wakePumps();
  // Reported only when info was held before the load.
  if (previous) reportInfoChange(ctx, *previous, *info);
}

// Returns false when no live settings were kept, for example when no replay was loaded or the
// context has no link.
bool restoreLiveConfig(nb::object self) { return ctxOf(self).restoreLiveSettings(); }

}  // namespace corvix::parsewell
