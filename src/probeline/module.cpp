// sensor.probeline: the device object Probeline, the application's handle on one device:
// its identity and state, its blocking and awaitable operations, the intake of the
// worker's events for it and the dispatch of the application's callbacks.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <string>

#include "probeline/probeline_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "pyutil/module_py.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace pl = corvix::probeline;
using corvix::DeviceStateEx;
using pl::Coroutine;
using pl::Probeline;
using Hold = nb::call_guard<corvix::py::HoldThreadAtExit>;
using Self = nb::pointer_and_handle<Probeline>;

namespace {

// Turns the handle half of a pointer_and_handle argument into an owned reference, so the functions
// that take `nb::object self` keep the device alive for as long as they hold it, including while a
// coroutine built from it is suspended.
nb::object self(const Self& s) { return nb::borrow(s.h); }

// What the public surface hands out for a coroutine: a native coroutine object.
nb::object native(Coroutine coroutine) { return std::move(coroutine).toNativePython(); }

// The type slots let Python's garbage collector visit (traverse) and break (clear) the references
// the device's nb::object fields hold, such as a callback that refers back to the device, and they
// run Probeline::finalize before the object goes. The {0, nullptr} entry ends the array, as
// CPython requires.
PyType_Slot probelineSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&Probeline::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&Probeline::clearReferences)},
    {Py_tp_finalize, reinterpret_cast<void*>(&Probeline::finalize)},
    {0, nullptr},
};

// The setter argument is declared as accepting None, so nanobind hands None on to each setter
// lambda instead of refusing it; each setter then decides for itself what None means.
const auto anyValue = nb::for_setter(nb::arg("value").none());

// Exposes one nb::object member as a read-only property. The member pointer is a template
// argument, so each instantiation is its own capture-free getter, and the getter returns a new
// reference to the object held.
template <nb::object Probeline::*Field>
void readOnly(nb::class_<Probeline>& cls, const char* name) {
  // Returning `p.*Field` copies the nb::object handle, which only adds a reference; the Python
  // caller gets the very object stored.
  cls.def_prop_ro(name, [](const Probeline& p) { return p.*Field; });
}

// Exposes one nb::object member as a read-write property whose setter stores whatever it is given,
// None included, with no type check. Compare `_device_info` below, which checks the type.
template <nb::object Probeline::*Field>
void readWrite(nb::class_<Probeline>& cls, const char* name) {
  // nb::borrow takes a new reference to the value; assigning it to the member releases the
  // reference held before.
  cls.def_prop_rw(
      name, [](const Probeline& p) { return p.*Field; }, [](Probeline& p, nb::handle v) { p.*Field = nb::borrow(v); },
      anyValue);
}

// `auto` lets one template serve plain bool members and std::atomic<bool> members alike. For
// example, isStarting and isSettingParam are passed to guardedBlocking as std::atomic<bool>&, and
// bool(...) reads either kind.
template <auto Field>
void flag(nb::class_<Probeline>& cls, const char* name) {
  // The setter follows Python truth, so any object is accepted: assigning [] stores false and
  // assigning "x" stores true.
  cls.def_prop_rw(
      name, [](const Probeline& p) { return bool(p.*Field); },
      [](Probeline& p, nb::handle v) {
        // PyObject_IsTrue returns 1, 0, or -1 when the object's __bool__ or __len__ raised; for -1
        // that pending exception is raised again.
        const int truth = PyObject_IsTrue(v.ptr());
        if (truth < 0) throw nb::python_error();
        p.*Field = truth == 1;
      },
      anyValue);
}

// Exposes an integer member as a read-write property. The getter widens it to int64_t. The setter
// converts through py::toInt, which gets the property name for its error message.
template <auto Field>
void counter(nb::class_<Probeline>& cls, const char* name) {
  // The setter captures `name` by value; it points at a string literal, so it stays valid for the
  // life of the program.
  cls.def_prop_rw(
      name, [](const Probeline& p) { return int64_t(p.*Field); },
      [name](Probeline& p, nb::handle v) { p.*Field = corvix::py::toInt(v, name); }, anyValue);
}

// The stub's type of a callback slot that is called with the device and `argument`.
std::string callbackType(const char* argument) {
  // For example, callbackType("int") gives "typing.Callable[[sensor.probeline.Probeline, int],
  // object] | None".
  return std::string("typing.Callable[[sensor.probeline.Probeline, ") + argument + "], object] | None";
}

// For example, getterSig("onPowerChanged", t) gives "def onPowerChanged(self) -> t", followed by
// the text of t.
std::string getterSig(const char* name, const std::string& type) {
  return std::string("def ") + name + "(self) -> " + type;
}

// The trailing "/" makes the value positional-only in the stub, matching how an assignment to a
// property passes it.
std::string setterSig(const char* name, const char* argument, const std::string& type) {
  return std::string("def ") + name + "(self, " + argument + ": " + type + ", /) -> None";
}

// The public callback properties share their members with the underscore properties
// (onStateChanged with _on_state_changed, and so on). Here the setter goes through
// pl::registerCallback with the property's name, while the underscore form stores the value
// directly. Both getters read the same member.
template <nb::object Probeline::*Slot>
void callbackProperty(nb::class_<Probeline>& cls, const char* name, const char* argument) {
  // The type text is built once and used in both the getter's and the setter's stub signature, so
  // the two always agree.
  const std::string type = callbackType(argument);
  cls.def_prop_rw(
      name, [](const Probeline& p) { return p.*Slot; },
      [name](Probeline& p, nb::handle v) { pl::registerCallback(p, Slot, name, v); },
      nb::for_getter(nb::sig(getterSig(name, type).c_str())),
      nb::for_setter(nb::sig(setterSig(name, "callback", type).c_str())), nb::for_setter(nb::arg("callback").none()));
}

// The signature of an awaitable twin, `head` being its name and arguments: it hands out a
// native coroutine whose result is `result`.
std::string coroutineSig(const char* head, const char* result) {
  // For example, coroutineSig("asyncConnect(self)", "bool | None") gives "def asyncConnect(self)
  // -> collections.abc.Coroutine[typing.Any, typing.Any, bool | None]".
  return std::string("def ") + head + " -> collections.abc.Coroutine[typing.Any, typing.Any, " + result + "]";
}

}  // namespace

// The module prepares itself, then imports its four sibling modules before any binding is made, so
// types they provide (such as DeviceStateEx and DeviceInfo, which these bindings cast to or test
// against) are loaded first.
CORVIX_MODULE(probeline, m) {
  m.doc() = "The device object: one device's operations, state, events and callbacks.";
  corvix::py::prepareModule();
  for (const char* module : {"sensor.sigframe", "sensor.peerstub", "sensor.kitbag", "sensor.scrivlet"})
    nb::module_::import_(module);
  corvix::py::raiseHeldInterrupt();

  // --- constants (read at each use where they are limits) ------------------------------------
  m.attr("_TAG") = pl::kLogTag;
  m.attr("SERVICE_GUID") = pl::kServiceGuid;
  m.attr("RFSTAR_SERVICE_GUID") = pl::kRfstarServiceGuid;
  nb::dict stateNames;
  // Maps each reported state name to its state object. The optional that stateNamed returns is
  // dereferenced without a check, so every name in kReportedStateNames has to name a state.
  for (const char* name : pl::kReportedStateNames) stateNames[name] = pl::stateObject(*pl::stateNamed(name));
  m.attr("_STATE_NAME_MAP") = stateNames;
  m.attr("_POWER_STABLE_BAND") = pl::kPowerStableBand;
  m.attr("_RECOVERY_STUCK_CHECK_SECONDS") = pl::kRecoveryStuckCheckSeconds;
  m.attr("_RECOVERY_STUCK_MAX") = pl::kRecoveryStuckMax;
  m.attr("_INIT_TIMEOUT") = pl::kInitTimeoutSeconds;

  // The type gets its garbage-collector and finaliser slots from probelineSlots.
  nb::class_<Probeline> cls(m, "Probeline", nb::type_slots(probelineSlots),
                            "One device: its identity, state and operations, and the application's callbacks.");
  // Constructs the C++ object in place, in memory nanobind has already allocated. All five
  // arguments may be omitted or None; which of them are used is up to Probeline's constructor.
  cls.def(
      "__init__",
      [](Probeline* p, nb::handle device, nb::handle adv, nb::handle mac, nb::handle serialized,
         nb::handle radiodock) { new (p) Probeline(device, adv, mac, serialized, radiodock); },
      "device"_a.none() = nb::none(), "adv"_a.none() = nb::none(), "mac"_a.none() = nb::none(),
      "serialized"_a.none() = nb::none(), "radiodock"_a.none() = nb::none(), Hold(),
      nb::sig("def __init__(self, device: object | None = None, adv: object | None = None, mac: str | None = None, "
              "serialized: dict[str, typing.Any] | None = None, "
              "radiodock: sensor.radiodock.Radiodock | None = None) -> None"),
      "From a scan record (serialized), a BLEDevice record or BLE library handle (device, adv), or a MAC.");

  // --- fields ----------------------------------------------------------------------------------
  readWrite<&Probeline::radiodock>(cls, "_radiodock");
  // These underscore properties expose the device's members to package code. Most are read-only;
  // the writable ones store what they are given, except where a setter below checks it.
  readOnly<&Probeline::deviceAddress>(cls, "_device_address");
  readOnly<&Probeline::deviceName>(cls, "_device_name");
  readOnly<&Probeline::deviceMac>(cls, "_device_mac");
  // deviceRssi is not an nb::object, which readOnly requires, so nanobind casts its value here
  // instead.
  cls.def_prop_ro("_device_rssi", [](const Probeline& p) { return p.deviceRssi; });
  readOnly<&Probeline::serviceData>(cls, "_service_data");
  readOnly<&Probeline::device>(cls, "_device");
  readOnly<&Probeline::log>(cls, "_log");
  // Built from p.state() on each read, as the public deviceState is. The state can be changed only
  // through _set_device_state, which goes through setDeviceState.
  cls.def_prop_ro("_device_state", [](const Probeline& p) { return pl::stateObject(p.state()); });
  readWrite<&Probeline::onStateChanged>(cls, "_on_state_changed");
  readWrite<&Probeline::onErrorCallback>(cls, "_on_error_callback");
  readWrite<&Probeline::onDataCallback>(cls, "_on_data_callback");
  readWrite<&Probeline::onPowerChanged>(cls, "_on_power_changed");
  readWrite<&Probeline::onDeviceInfoUpdate>(cls, "_on_device_info_update");
  readWrite<&Probeline::onDataTransferStateChange>(cls, "_on_data_transfer_state_change");
  counter<&Probeline::power>(cls, "_power");
  flag<&Probeline::isStarting>(cls, "_is_starting");
  flag<&Probeline::isSettingParam>(cls, "_is_setting_param");
  flag<&Probeline::hasInited>(cls, "_has_inited");
  // Read-only, unlike the flags around it: a change goes through _set_data_transfering, so
  // setDataTransfering runs rather than a bare store.
  cls.def_prop_ro("_is_data_transfering", [](const Probeline& p) { return bool(p.isDataTransfering); });
  // Accepts only None or a DeviceInfo instance; anything else raises a type error naming
  // "_device_info" and leaves the current value in place.
  cls.def_prop_rw(
      "_device_info", [](const Probeline& p) { return p.deviceInfo; },
      [](Probeline& p, nb::handle v) {
        if (!v.is_none() && !nb::isinstance<corvix::DeviceInfo>(v))
          corvix::py::raiseArgumentType("_device_info", "DeviceInfo", v);
        p.deviceInfo = nb::borrow(v);
      },
      anyValue);
  readOnly<&Probeline::chipType>(cls, "_chip_type");
  readOnly<&Probeline::callbackExecutor>(cls, "_callback_executor");
  readOnly<&Probeline::dataCallbackExecutor>(cls, "_data_callback_executor");
  counter<&Probeline::dataCallbackEpoch>(cls, "_data_callback_epoch");
  cls.def_prop_ro("_received_sigframe_msgs", [](const Probeline& p) { return int64_t(p.receivedSigframeMsgs); });
  // Reads the atomic start count; any count above zero reads as True.
  cls.def_prop_ro("_start_pending", [](const Probeline& p) { return p.startsPending.load() > 0; });
  flag<&Probeline::autoReconnect>(cls, "_auto_reconnect");
  flag<&Probeline::resumePending>(cls, "_resume_pending");
  flag<&Probeline::recovering>(cls, "_recovering");
  readWrite<&Probeline::lastInitArgs>(cls, "_last_init_args");
  readOnly<&Probeline::savedParams>(cls, "_saved_params");
  readWrite<&Probeline::onAutoReconnect>(cls, "_on_auto_reconnect");
  readWrite<&Probeline::recoveryStuckTimer>(cls, "_recovery_stuck_timer");
  counter<&Probeline::recoveryStuckCount>(cls, "_recovery_stuck_count");

  // --- teardown and transport --------------------------------------------------------------------
  cls.def("_destroy", [](Self s) { pl::destroy(self(s)); }, Hold(),
          "Disconnects a connected device, clears the guards, drops queued data callbacks and shuts the pools.");
  // Takes only the C++ object, with no handle, and passes cmd on unchecked; any check on its type
  // is left to sendCommandSync. The timeout defaults to 10 seconds.
  cls.def(
      "_send_cmd_sync", [](const Probeline& p, nb::handle cmd, double timeout) {
        return pl::sendCommandSync(p, cmd, timeout);
      },
      "cmd"_a.none(), "timeout"_a = 10.0, Hold(), "Sends a command for this device and waits for its reply map.");
  cls.def(
      "_send_cmd_async",
      [](Self s, nb::handle cmd, double timeout) {
        // The dict check runs in the binding itself, so a wrong cmd raises at the call, before any
        // coroutine exists, rather than when the coroutine is awaited.
        if (!PyDict_Check(cmd.ptr())) corvix::py::raiseArgumentType("cmd", "dict", cmd);
        return native(pl::sendCommandAsync(self(s), nb::borrow<nb::dict>(cmd), timeout));
      },
      "cmd"_a.none(), "timeout"_a = 10.0, Hold(), "Coroutine: sends a command for this device; its reply map.");

  // --- events and callbacks ----------------------------------------------------------------------
  cls.def(
      "_submit_callback",
      [](Self s, nb::handle callback, nb::args args, nb::handle executor, std::string errorMessage,
         nb::handle epoch) {
        // None means no epoch (nullopt); anything else must convert to an integer, and an error
        // names "epoch". The extra positional arguments arrive together as the `args` tuple.
        std::optional<int64_t> at;
        if (!epoch.is_none()) at = corvix::py::toInt(epoch, "epoch");
        pl::submitCallback(s.h, callback, nb::borrow<nb::tuple>(args), executor, std::move(errorMessage), at);
      },
      "callback"_a.none(), "args"_a, "executor"_a.none() = nb::none(), "error_msg"_a = "",
      "epoch"_a.none() = nb::none(), Hold(), "Queues callback(*args) on one of the device's pools.");
  // The message may be None at this layer; onSubprocessMessage decides what to do with it.
  cls.def("_on_subprocess_message", [](Self s, nb::handle msg) { pl::onSubprocessMessage(self(s), msg); },
          "msg"_a.none(), Hold(), "Takes one worker message addressed to this device.");
  cls.def_prop_ro("deviceState", [](const Probeline& p) { return pl::stateObject(p.state()); },
                  nb::sig("def deviceState(self) -> sensor.peerstub.DeviceStateEx"));
  // Whether the device is Ready, as Probeline::isReady decides; it is also the first check in
  // initWork, startWork and the parameter operations.
  cls.def_prop_ro("isReady", [](const Probeline& p) { return p.isReady(); });
  cls.def(
      "_set_device_state",
      [](Self s, nb::handle state) {
        DeviceStateEx value;
        // try_cast returns false instead of raising when the value is not a DeviceStateEx, and
        // that case is reported as a type error naming "newState".
        if (!nb::try_cast(state, value)) corvix::py::raiseArgumentType("newState", "DeviceStateEx", state);
        pl::setDeviceState(self(s), value);
      },
      "newState"_a.none(), Hold(), "Moves the device to a state and calls the state-change callback.");
  cls.def("_reopen", [](Self s) { pl::reopen(self(s)); }, Hold(),
          "Makes a device object torn down by terminate usable again: new callback pools.");
  cls.def("_on_worker_gone", [](Self s) { pl::onWorkerGone(self(s)); }, Hold(),
          "The worker that held the device's link has ended: the device goes to Disconnected, with nothing to "
          "resume.");
  cls.def(
      "_set_data_transfering",
      [](Self s, nb::handle transferring) {
        // Uses the same Python-truth conversion as the flag setters, so an object whose __bool__
        // raises propagates that error.
        const int truth = PyObject_IsTrue(transferring.ptr());
        if (truth < 0) throw nb::python_error();
        pl::setDataTransfering(self(s), truth == 1);
      },
      "transferring"_a.none(), Hold());
  // Public read-only views of the same flags that _has_inited and _is_data_transfering expose.
  cls.def_prop_ro("hasInited", [](const Probeline& p) { return bool(p.hasInited); });
  cls.def_prop_ro("isDataTransfering", [](const Probeline& p) { return bool(p.isDataTransfering); });
  cls.def_prop_ro("BLEDevice", [](const Probeline& p) { return p.device; },
                  nb::sig("def BLEDevice(self) -> sensor.peerstub.BLEDevice"));
  // Both arguments may be None at the binding; the level defaults to "I". Checking them is left to
  // writeApplicationLine.
  cls.def(
      "log",
      [](const Probeline& p, nb::handle message, nb::handle level) { pl::writeApplicationLine(p, message, level); },
      "message"_a.none(), "level"_a.none() = "I", Hold(),
      nb::sig("def log(self, message: str, level: str = 'I') -> None"),
      "Writes an application line into this device's log.");
  // The six public callback slots, each typed in the stub by what the callback receives after the
  // device.
  callbackProperty<&Probeline::onStateChanged>(cls, "onStateChanged", "sensor.peerstub.DeviceStateEx");
  callbackProperty<&Probeline::onErrorCallback>(cls, "onErrorCallback", "str");
  callbackProperty<&Probeline::onDataCallback>(cls, "onDataCallback", "list[sensor.sigframe.Sigframe]");
  callbackProperty<&Probeline::onPowerChanged>(cls, "onPowerChanged", "int");
  callbackProperty<&Probeline::onDeviceInfoUpdate>(cls, "onDeviceInfoUpdate", "sensor.peerstub.DeviceInfo");
  callbackProperty<&Probeline::onDataTransferStateChange>(cls, "onDataTransferStateChange", "bool");
  // A stream of None is turned into a stream number by pl::streamNumber before the success is
  // applied; startWork does the same with the reply's "stream" entry.
  cls.def(
      "_apply_start_notification_success",
      [](Self s, nb::handle stream) { pl::applyStartNotificationSuccess(self(s), pl::streamNumber(stream)); },
      "stream"_a.none() = nb::none(), Hold(),
      "Counts the device streaming from the stream the worker numbered `stream` (any, when None) on.");
  cls.def("_apply_stop_notification_success", [](Self s) { pl::applyStopNotificationSuccess(self(s)); }, Hold());
  cls.def(
      "_force_recovery_link_drop",
      [](const Probeline& p, nb::handle reason) {
        // The reason is checked to be a str before it is converted to text, so a wrong type raises
        // a type error naming "reason".
        pl::requireText(reason, "reason");
        pl::forceRecoveryLinkDrop(p, corvix::py::text(reason));
      },
      "reason"_a.none(), Hold());
  // Needs no Python handle, only the C++ object, so it takes Probeline& directly.
  cls.def("_cancel_recovery_stuck_check", [](Probeline& p) { pl::cancelRecoveryStuckCheck(p); }, Hold());

  // --- recovery of a lost stream ---------------------------------------------------------------
  cls.def_prop_rw(
      "autoReconnect", [](const Probeline& p) { return bool(p.autoReconnect); },
      [](Probeline& p, nb::handle v) { pl::setAutoReconnect(p, v); }, nb::for_setter(nb::arg("enabled").none()),
      nb::for_setter(nb::sig("def autoReconnect(self, enabled: bool, /) -> None")),
      "Whether a stream lost with its link is started again once the worker has reconnected the device.");
  // Unlike the other callback properties, the setter goes through setOnAutoReconnect rather than
  // registerCallback, and the stub types the hook as taking a bool.
  cls.def_prop_rw(
      "onAutoReconnect", [](const Probeline& p) { return p.onAutoReconnect; },
      [](Probeline& p, nb::handle v) { pl::setOnAutoReconnect(p, v); }, nb::for_setter(nb::arg("callback").none()),
      nb::for_getter(nb::sig(getterSig("onAutoReconnect", callbackType("bool")).c_str())),
      nb::for_setter(nb::sig(setterSig("onAutoReconnect", "callback", callbackType("bool")).c_str())),
      "hook(device, restore) -> truth: asked first on each recovery; a true answer means it restored the stream.");
  // The steps of recovering a stream, exposed to package code; each takes the device's own handle.
  cls.def("_maybe_start_recovery", [](Self s) { pl::maybeStartRecovery(self(s)); }, Hold());
  cls.def("_recover_data_stream", [](Self s) { pl::recoverDataStream(self(s)); }, Hold());
  cls.def("_schedule_recovery_stuck_check", [](Self s) { pl::scheduleRecoveryStuckCheck(self(s)); }, Hold());
  cls.def("_on_recovery_stuck_check", [](Self s) { pl::onRecoveryStuckCheck(self(s)); }, Hold());

  // --- connect and disconnect ----------------------------------------------------------------------
  cls.def_static("_connect_timeout", &pl::connectTimeout, "Seconds a connect may take with the backend in use.");
  // The underscore forms return the bare work coroutine. The public forms add the logging, the
  // kit-thread refusal or the runAwaited timeout, and connect's clearing of resumePending.
  cls.def("_connect", [](Self s) { return native(pl::connectWork(self(s))); }, Hold());
  // Returns whatever runBlocking gives back for connectWork, or None when the call is refused on
  // the kit thread.
  cls.def("connect", [](Self s) { return pl::connect(self(s)); }, Hold(), nb::sig("def connect(self) -> bool | None"),
          "Connects the device: True, False or None.");
  cls.def("asyncConnect", [](Self s) { return native(pl::asyncConnect(self(s))); }, Hold(),
          nb::sig(coroutineSig("asyncConnect(self)", "bool | None").c_str()));
  // Sends cancel_reconnect to the radiodock, if there is one; it is also the first step of every
  // disconnect.
  cls.def("_post_disconnect_intent", [](const Probeline& p) { pl::postDisconnectIntent(p); }, Hold());
  cls.def("_disconnect", [](Self s) { return native(pl::disconnectWork(self(s))); }, Hold());
  cls.def("disconnect", [](Self s) { return pl::disconnect(self(s)); }, Hold(),
          nb::sig("def disconnect(self) -> bool | None"), "Disconnects the device.");
  cls.def("asyncDisconnect", [](Self s) { return native(pl::asyncDisconnect(self(s))); }, Hold(),
          nb::sig(coroutineSig("asyncDisconnect(self)", "bool | None").c_str()));

  // --- streaming ---------------------------------------------------------------------------------------
  cls.def("_startDataNotification", [](Self s) { return native(pl::startWork(self(s))); }, Hold());
  // Start and stop share changeStreaming and the isStarting guard. While one of them is running,
  // another call gets False at once instead of overlapping it.
  cls.def("startDataNotification", [](Self s) { return pl::changeStreaming(self(s), true); }, Hold(),
          nb::sig("def startDataNotification(self) -> bool | None"), "Starts the device's data streams.");
  // The awaitable twins take the same isStarting guard, so a blocking and an awaitable start or
  // stop cannot run together either.
  cls.def("asyncStartDataNotification", [](Self s) { return native(pl::asyncChangeStreaming(self(s), true)); },
          Hold(), nb::sig(coroutineSig("asyncStartDataNotification(self)", "bool | None").c_str()));
  cls.def("_stopDataNotification", [](Self s) { return native(pl::stopWork(self(s))); }, Hold());
  cls.def("stopDataNotification", [](Self s) { return pl::changeStreaming(self(s), false); }, Hold(),
          nb::sig("def stopDataNotification(self) -> bool | None"), "Stops the device's data streams.");
  cls.def("asyncStopDataNotification", [](Self s) { return native(pl::asyncChangeStreaming(self(s), false)); },
          Hold(), nb::sig(coroutineSig("asyncStopDataNotification(self)", "bool | None").c_str()));

  // --- initialisation, battery, modes ------------------------------------------------------------------
  cls.def(
      "_init",
      [](Self s, nb::object count, nb::object interval) { return native(pl::initWork(self(s), count, interval)); },
      "packageSampleCount"_a.none(), "powerRefreshInterval"_a.none(), Hold());
  // init checks its arguments inside pl::init, and asyncInit checks them in its binding before the
  // coroutine is made. _init checks nothing itself.
  cls.def(
      "init", [](Self s, nb::object count, nb::object interval) { return pl::init(self(s), count, interval); },
      "packageSampleCount"_a.none(), "powerRefreshInterval"_a.none(), Hold(),
      nb::sig("def init(self, packageSampleCount: int, powerRefreshInterval: int) -> bool | None"),
      "Initialises a Ready device: True, False or None.");
  cls.def(
      "asyncInit",
      [](Self s, nb::object count, nb::object interval) {
        pl::requireInitArguments(count, interval);
        return native(pl::asyncInit(self(s), count, interval));
      },
      "packageSampleCount"_a.none(), "powerRefreshInterval"_a.none(), Hold(),
      nb::sig(
          coroutineSig("asyncInit(self, packageSampleCount: int, powerRefreshInterval: int)", "bool | None").c_str()));
  // The bare battery coroutine gives -1 when the device is not Ready, not initialised, or the
  // reply failed.
  cls.def("_asyncGetBatteryLevel", [](Self s) { return native(pl::batteryWork(self(s))); }, Hold());
  cls.def("asyncGetBatteryLevel", [](Self s) { return native(pl::asyncGetBatteryLevel(self(s))); }, Hold(),
          nb::sig(coroutineSig("asyncGetBatteryLevel(self)", "int | None").c_str()),
          "Coroutine: asks the device for its battery level.");
  // Sends nothing; it reads the last level known.
  cls.def("getBatteryLevel", [](const Probeline& p) { return pl::batteryLevel(p); }, Hold(),
          nb::sig("def getBatteryLevel(self) -> int"), "The battery level last reported, -1 while none is known.");
  cls.def("getDeviceInfo", [](const Probeline& p) { return pl::cachedDeviceInfo(p); }, Hold(),
          nb::sig("def getDeviceInfo(self) -> sensor.peerstub.DeviceInfo | None"),
          "The device's DeviceInfo while it is initialised, else None.");
  cls.def(
      "_asyncSet_tonara_app_control",
      [](Self s, nb::handle open, nb::handle close, nb::handle stop) {
        // Converts each flag by Python truth before the coroutine is built, so an error from
        // __bool__ raises at the call.
        auto truth = [](nb::handle v) {
          const int t = PyObject_IsTrue(v.ptr());
          if (t < 0) throw nb::python_error();
          return t == 1;
        };
        return native(pl::tonaraAppControlWork(self(s), truth(open), truth(close), truth(stop)));
      },
      "open"_a.none(), "close"_a.none(), "stop"_a.none(), Hold());
  cls.def(
      "_asyncSet_tonara_mode",
      [](Self s, nb::object mode) {
        // The mode has to be an int; requireInteger also refuses a bool.
        pl::requireInteger(mode, "mode");
        return native(pl::tonaraModeWork(self(s), mode));
      },
      "mode"_a.none(), Hold());

  // --- parameters ------------------------------------------------------------------------------------------
  cls.def(
      "_setParam",
      [](Self s, nb::object key, nb::object value) { return native(pl::setParamWork(self(s), key, value)); },
      "key"_a.none(), "value"_a.none(), Hold());
  // When another set is in progress, the result is a "Please wait" text rather than an exception.
  cls.def(
      "setParam", [](Self s, nb::object key, nb::object value) { return pl::setParam(self(s), key, value); },
      "key"_a.none(), "value"_a.none(), Hold(),
      nb::sig("def setParam(self, key: str, value: str | bool) -> str | None"),
      "Sets a device parameter; the result text, or None.");
  cls.def(
      "asyncSetParam",
      [](Self s, nb::object key, nb::object value) {
        // The key is checked to be UTF-8-encodable text at the call, so a bad key raises before a
        // coroutine exists; the converted text itself is discarded.
        corvix::py::utf8(key, "key");
        return native(pl::asyncSetParam(self(s), key, value));
      },
      "key"_a.none(), "value"_a.none(), Hold(),
      nb::sig(coroutineSig("asyncSetParam(self, key: str, value: str | bool)", "str | None").c_str()));
  cls.def(
      "_getParam", [](Self s, nb::object key) { return native(pl::getParamWork(self(s), key)); }, "key"_a.none(),
      Hold());
  cls.def(
      "getParam", [](Self s, nb::object key) { return pl::getParam(self(s), key); }, "key"_a.none(), Hold(),
      nb::sig("def getParam(self, key: str) -> str | None"), "Reads a device parameter; the result text, or None.");
  cls.def(
      "asyncGetParam",
      [](Self s, nb::object key) {
        // The same key check as asyncSetParam, made at the call for the same reason.
        corvix::py::utf8(key, "key");
        return native(pl::asyncGetParam(self(s), key));
      },
      "key"_a.none(), Hold(), nb::sig(coroutineSig("asyncGetParam(self, key: str)", "str | None").c_str()));
}
