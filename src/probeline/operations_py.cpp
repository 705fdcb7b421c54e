// The device object's operations: each a private coroutine that runs on the kitbag
// loop and sends one command, a blocking form and an awaitable twin.
#include <cstring>
#include <optional>
#include <string>

#include "fileio/write_check.h"
#include "parsewell/stream_setup.h"
#include "probeline/probeline_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"

using namespace nanobind::literals;

namespace corvix::probeline {
namespace {

using py::truth;

// Looks the Scrivlet class up on each use. Importing a module that is already imported returns it
// from sys.modules.
nb::object scrivlet() { return nb::module_::import_("sensor.scrivlet").attr("Scrivlet"); }

// A reply as the operations read it: the worker's map, or an empty one in its place.
nb::dict replyMap(const Probeline& p, nb::handle reply) {
  // A dict is used as it is. None becomes an empty map with no log line, and any other type is
  // logged and also becomes empty. An empty map then reads as failure in succeeded and as "Error:
  // Timeout" in the parameter operations.
  if (PyDict_Check(reply.ptr())) return nb::borrow<nb::dict>(reply);
  if (!reply.is_none())
    p.logger().warning(std::string("reply is not a map, taken as none: ") + Py_TYPE(reply.ptr())->tp_name);
  return nb::dict();
}

// PyDict_GetItemString gives a borrowed pointer, or null when the key is missing; either way the
// caller receives an owned reference, to the value or to the fallback.
nb::object entry(const nb::dict& map, const char* key, nb::handle fallback) {
  PyObject* value = PyDict_GetItemString(map.ptr(), key);
  return value ? nb::borrow(value) : nb::borrow(fallback);
}

// Needs a non-empty reply whose "success" entry is truthy. For example, {"success": 1} succeeds,
// while {"result": "OK"} fails because its missing "success" falls back to False.
bool succeeded(const nb::dict& reply) { return nb::len(reply) > 0 && truth(entry(reply, "success", Py_False)); }

// Empty for None or an empty text.
bool noPath(nb::handle path) { return path.is_none() || (PyUnicode_Check(path.ptr()) && nb::len(path) == 0); }

// A parameter value as it is sent: a text, or a boolean as "True" or "False".
nb::object parameterValue(nb::handle value) {
  // The bool test comes first and turns True into "True" and False into "False"; any other non-str
  // value raises a type error naming "value".
  if (PyBool_Check(value.ptr())) return nb::str(value.ptr() == Py_True ? "True" : "False");
  if (!PyUnicode_Check(value.ptr())) py::raiseArgumentType("value", "str or bool", value);
  return nb::borrow(value);
}

// PyUnicode_CompareWithASCIIString returns 0 only when the text equals the ASCII string.
bool sameText(nb::handle text, const char* ascii) { return PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0; }

// The keys whose value, unless "True", "False" or empty, is a file path.
bool pathKey(std::string_view key) { return key == "DEBUG_LOG_PATH" || key == "DEBUG_BLE_DATA_PATH"; }

// A value that is no path is a text UTF-8 must hold: UnicodeEncodeError naming it otherwise.
void requireSendable(std::string_view key, nb::handle value) {
  // Path keys skip the UTF-8 check, because their value may be a surrogate-escaped file system
  // name that pathRefusal judges instead.
  if (!pathKey(key)) py::utf8(value, "value");
}

// Why a path value cannot be sent, as the error result; none when it can. A path is the file
// system's: a surrogate-escaped name from os.listdir() stands for the bytes it names, while
// one the file system cannot take (a NUL in it) is refused.
std::optional<std::string> pathRefusal(std::string_view key, nb::handle value) {
  // Nothing to check for non-path keys, the switch texts "True" and "False", or an empty value,
  // which turns the output off.
  if (!pathKey(key) || sameText(value, "True") || sameText(value, "False") || PyUnicode_GET_LENGTH(value.ptr()) == 0)
    return std::nullopt;
  try {
    // Only a ValueError from the path conversion becomes an error result; every other exception is
    // raised again unchanged.
    py::fileSystemPath(value, "value");
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    return "Error: invalid path: " + py::text(py::exceptionOf(error));
  }
  return std::nullopt;
}

// Why a capture can never be exported to the path `value` (a str), as the error result;
// none when it can. Asked at the call: the worker writes the file only when a stream stops,
// long after it has answered "OK", and its failure then reaches nothing but a log line.
std::optional<std::string> exportRefusal(nb::handle value) {
  // The value in the file system's byte form, which is what writeRefusal tests.
  const std::string path = py::fileSystemPath(value, "value");
  std::optional<WriteRefusal> refusal;
  {
    py::InterpreterUnlocked unlocked;  // a stat on a stalled network mount holds nobody else
    refusal = writeRefusal(path);
  }
  if (!refusal) return std::nullopt;
  // Turns a byte path from the refusal back into text for the message, with undecodable bytes
  // escaped.
  const auto named = [](const std::string& bytes) { return py::escapedUtf8(py::fileSystemText(bytes)); };
  // The text of the error number carried by the refusal; only the FileRefused and FolderRefused
  // cases put it in the message.
  const std::string reason = std::strerror(refusal->error);
  std::string why;
  switch (refusal->kind) {
    case WriteRefusal::Kind::IsFolder:
      why = "it is a folder";
      break;
    case WriteRefusal::Kind::NotAFolder:
      why = named(refusal->where) + " is not a folder";
      break;
    case WriteRefusal::Kind::FileRefused:
      why = "the file cannot be written (" + reason + ")";
      break;
    case WriteRefusal::Kind::FolderRefused:
      why = "no file can be made in " + named(refusal->where) + " (" + reason + ")";
      break;
  }
  // For example, a folder given as the path yields "Error: invalid path: " followed by the path
  // and ": it is a folder".
  return "Error: invalid path: " + py::text(value) + ": " + why;
}

// Whether a connect that did not succeed sends the device back to Disconnected: only
// when no worker event moved it since it became Connecting and no other connect waits.
void settleFailedConnect(nb::object self, uint64_t changesAtStart) {
  // The snapshot comparison tells a worker event apart from this connect. For example, with
  // changesAtStart 5, an event that moved the state makes stateChanges 6 and nothing is settled.
  // connectWork drops its own count before calling this, so a zero means no connect is still
  // running.
  Probeline& p = probelineOf(self);
  if (p.connectsUnderWay.load() != 0 || p.stateChanges.load() != changesAtStart ||
      p.state() != DeviceStateEx::Connecting)
    return;
  p.logger().info("connect did not succeed, back to Disconnected: " + p.macText);
  setDeviceState(self, DeviceStateEx::Disconnected);
}

// The answer of a mode sender: a text, or None when the reply says so.
nb::object modeResult(nb::handle result) {
  // None passes through, as does any str; any other type raises TypeError naming that type.
  if (!result.is_none() && !PyUnicode_Check(result.ptr())) {
    PyErr_Format(PyExc_TypeError, "reply result must be a text, not %s", Py_TYPE(result.ptr())->tp_name);
    throw nb::python_error();
  }
  return nb::borrow(result);
}

// Both mode senders share this: not Ready or not initialised gives an error text without sending.
// A successful reply gives its result, or "OK" when it has none. A failed but non-empty reply
// gives its result, or the unknown-error text. An empty reply gives the unknown-error text.
Coroutine tonaraCommand(nb::object self, nb::dict command) {
  const Probeline& p = probelineOf(self);
  if (!p.isReady()) co_return nb::str("Error: Please connect first");
  if (!p.hasInited) co_return nb::str("Error: Not initialized");
  nb::dict reply = replyMap(p, co_await sendCommandAsync(self, command, defaultTimeout()));
  if (succeeded(reply)) co_return modeResult(entry(reply, "result", nb::str("OK")));
  if (nb::len(reply) > 0) co_return modeResult(entry(reply, "result", nb::str("Error: Unknown error")));
  co_return nb::str("Error: Unknown error");
}

// A guarded blocking form: refused at once while the guard is held, the guard held for
// the bridge call, an unexpected error logged as `failure` and raised.
template <typename Work>
nb::object guardedBlocking(Probeline& p, std::atomic<bool>& guard, nb::object busyResult, const std::string& failure,
                           Work work) {
  // exchange returns the previous value, so true means another call holds the guard, and
  // busyResult is returned without running the work. The guard is released on the error path and
  // on the normal path alike.
  if (guard.exchange(true)) return busyResult;
  nb::object result;
  try {
    result = work();
  } catch (nb::python_error& e) {
    guard = false;
    // Only subclasses of Exception are logged; a BaseException such as KeyboardInterrupt is raised
    // again without a log line.
    if (e.matches(PyExc_Exception)) p.logger().exception(failure, py::exceptionOf(e));
    throw;
  }
  guard = false;
  return result;
}

}  // namespace

void requireText(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) py::raiseArgumentType(name, "str", value);
}

void requireInteger(nb::handle value, const char* name) {
  // bool is a subclass of int in Python, so True would pass PyLong_Check; it is refused
  // explicitly.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) py::raiseArgumentType(name, "int", value);
}

void requireInitArguments(nb::handle packageSampleCount, nb::handle powerRefreshInterval) {
  requireInteger(packageSampleCount, "packageSampleCount");
  requireInteger(powerRefreshInterval, "powerRefreshInterval");
  // 0 or less: no periodic battery poll.
  py::integerInRange(powerRefreshInterval, "powerRefreshInterval", -py::kMostMilliseconds - 1, py::kMostMilliseconds,
                     "ms");
  // A count that no stream takes as its batch size would leave every stream using it off.
  int beyond = 0;
  // For a value outside the long long range, this sets `beyond` to 1 or -1 instead of raising; a
  // -1 result with an error pending is a real failure, which is raised again.
  const long long count = PyLong_AsLongLongAndOverflow(packageSampleCount.ptr(), &beyond);
  if (count == -1 && PyErr_Occurred()) throw nb::python_error();
  // The only accepted case is a value that fits a long long and that parsewell::isBatchSize
  // accepts.
  if (beyond == 0 && parsewell::isBatchSize(count)) return;
  // PyNumber_Long gives a plain int, so %S prints the number even for an int subclass.
  nb::object shown = nb::steal(PyNumber_Long(packageSampleCount.ptr()));
  if (!shown.is_valid()) throw nb::python_error();
  // For example, packageSampleCount 0 raises "packageSampleCount must be 1 to N, not 0", where N
  // is kMaxBatchSamples.
  PyErr_Format(PyExc_ValueError, "packageSampleCount must be 1 to %lld, not %S",
               static_cast<long long>(parsewell::kMaxBatchSamples), shown.ptr());
  throw nb::python_error();
}

// --- connect and disconnect ----------------------------------------------------------------

Coroutine connectWork(nb::object self) {
  Probeline& p = probelineOf(self);
  // After the kit has terminated, a connect gives False without sending anything.
  if (kitTerminated()) co_return false;
  // A device whose link is already up gives True without sending a command or changing its state.
  if (p.linkUp()) co_return true;
  setDeviceState(self, DeviceStateEx::Connecting);
  // The snapshot is taken after this method's own move to Connecting, so only later changes count
  // against it in settleFailedConnect.
  const uint64_t changesAtStart = p.stateChanges.load();
  // The count is raised before the try and lowered after it, on success and on a Python error
  // alike, before any settling.
  ++p.connectsUnderWay;

  bool connected = false;
  std::optional<nb::python_error> failure;
  try {
    pyasync::Local<nb::dict> command(mapOf({{"type", "connect"},
                                            {"device_address", p.deviceAddress},
                                            {"name", p.deviceName},
                                            {"service_data", p.serviceData}}));
    nb::object log = scrivlet();
    // A per-device profile log is set up only when debug and file output are both enabled.
    if (truth(log.attr("is_debug_enabled")()) && truth(log.attr("is_file_output_enabled")())) {
      // The name reaches the file name only through the facility's default path, which
      // keeps it inside the log directory.
      nb::object path = log.attr("get_profile_log_path")(p.deviceMac);
      if (noPath(path)) path = log.attr("get_default_profile_log_path")(p.deviceName);
      // The worker is told the path only when enable_profile_log returned something other than
      // None.
      if (!log.attr("enable_profile_log")(p.deviceMac, path).is_none()) (*command)["profile_log_path"] = path;
    }
    // A connect waits for its reply for connectTimeout() seconds, not for the default timeout.
    nb::object reply = co_await sendCommandAsync(self, *command, connectTimeout());
    connected = succeeded(replyMap(p, reply));
  } catch (nb::python_error& e) {
    failure.emplace(e);
  }
  --p.connectsUnderWay;
  // A closed coroutine is being thrown away: it settles nothing.
  if (!connected && !(failure && failure->matches(PyExc_GeneratorExit))) settleFailedConnect(self, changesAtStart);
  // The error is raised again only after the count is lowered and the state is settled.
  if (failure) throw *failure;
  co_return connected;
}

void postDisconnectIntent(const Probeline& p) {
  // Without a radiodock there is nobody to tell, and nothing is sent.
  if (p.radiodock.is_none()) return;
  p.radiodock.attr("send_command")(mapOf({{"type", "cancel_reconnect"}, {"device_mac", p.device.attr("Address")}}));
}

Coroutine disconnectWork(nb::object self) {
  Probeline& p = probelineOf(self);
  // Cleared first, so no pending resume outlives an explicit disconnect.
  p.resumePending = false;
  postDisconnectIntent(p);
  // With no link up, the disconnect is still forwarded to the radiodock, if there is one, and True
  // is returned without waiting for any reply.
  if (!p.linkUp()) {
    p.logger().info("disconnect: already " + stateText(p.state()) + ", forwarding intent only: " + p.macText);
    if (!p.radiodock.is_none())
      p.radiodock.attr("send_command")(mapOf({{"type", "disconnect"}, {"device_mac", p.device.attr("Address")}}));
    co_return true;
  }
  // Streaming is stopped first, through stopWork, before the link is dropped.
  if (p.isDataTransfering) co_await stopWork(self);
  nb::dict command = mapOf({{"type", "disconnect"}});
  // The reply is not read: the device is marked uninitialised and not transferring whatever it
  // says, and the result is True.
  co_await sendCommandAsync(self, std::move(command), defaultTimeout());
  p.hasInited = false;
  setDataTransfering(self, false);
  co_return true;
}

nb::object connect(nb::object self) {
  Probeline& p = probelineOf(self);
  p.logger().debug("connect called: " + p.macText);
  // On the kit thread the blocking form is refused and gives None.
  if (refusedOnKitThread(p, "connect", "asyncConnect")) return nb::none();
  // An explicit connect clears any pending resume before it starts.
  p.resumePending = false;
  const double timeout = connectTimeout();
  return runBlocking(connectWork(self), timeout);
}

// No kit-thread check here; runAwaited applies the connect timeout.
Coroutine asyncConnect(nb::object self) {
  Probeline& p = probelineOf(self);
  p.logger().debug("asyncConnect called: " + p.macText);
  p.resumePending = false;
  const double timeout = connectTimeout();
  co_return co_await runAwaited(connectWork(self), timeout);
}

nb::object disconnect(nb::object self) {
  Probeline& p = probelineOf(self);
  p.logger().debug("disconnect called: " + p.macText);
  if (refusedOnKitThread(p, "disconnect", "asyncDisconnect")) return nb::none();
  return runBlocking(disconnectWork(self), defaultTimeout());
}

Coroutine asyncDisconnect(nb::object self) {
  Probeline& p = probelineOf(self);
  p.logger().debug("asyncDisconnect called: " + p.macText);
  co_return co_await runAwaited(disconnectWork(self), defaultTimeout());
}

// --- initialisation --------------------------------------------------------------------------

Coroutine initWork(nb::object self, nb::object packageSampleCount, nb::object powerRefreshInterval) {
  Probeline& p = probelineOf(self);
  // A device that is not Ready gives False without sending anything.
  if (!p.isReady()) co_return false;
  nb::dict command = mapOf({{"type", "init"},
                            {"package_sample_count", packageSampleCount},
                            {"power_refresh_interval", powerRefreshInterval}});
  nb::dict reply = replyMap(p, co_await sendCommandAsync(self, std::move(command), initTimeout()));
  const bool ok = succeeded(reply);
  if (ok) {
    // A reply that carries something other than a DeviceInfo is logged and stored as None, yet the
    // device still counts as initialised.
    nb::object info = entry(reply, "device_info", Py_None);
    if (!info.is_none() && !nb::isinstance<DeviceInfo>(info)) {
      p.logger().warning(std::string("init reply carries no DeviceInfo record but ") + Py_TYPE(info.ptr())->tp_name +
                         ": " + p.macText);
      info = nb::none();
    }
    p.hasInited = true;
    p.deviceInfo = info;
    // The successful arguments are kept as the tuple (packageSampleCount, powerRefreshInterval).
    p.lastInitArgs = nb::make_tuple(packageSampleCount, powerRefreshInterval);
  } else if (p.resumePending) {
    forceRecoveryLinkDrop(p, "init failed during recovery");
  }
  co_return ok;
}

// For example, this gives "init called: <mac> packageSampleCount=100 powerRefreshInterval=0",
// where <mac> is the device's macText.
static std::string initLine(const char* name, const Probeline& p, nb::handle count, nb::handle interval) {
  return std::string(name) + " called: " + p.macText + " packageSampleCount=" + py::text(count) +
         " powerRefreshInterval=" + py::text(interval);
}

nb::object init(nb::object self, nb::object packageSampleCount, nb::object powerRefreshInterval) {
  // The arguments are checked before logging and before the kit-thread check, so a bad argument
  // raises even where the call would be refused.
  requireInitArguments(packageSampleCount, powerRefreshInterval);
  Probeline& p = probelineOf(self);
  p.logger().debug(initLine("init", p, packageSampleCount, powerRefreshInterval));
  if (refusedOnKitThread(p, "init", "asyncInit")) return nb::none();
  const double timeout = initTimeout();
  return runBlocking(initWork(self, packageSampleCount, powerRefreshInterval), timeout);
}

// The arguments of asyncInit are checked in its binding, before this runs.
Coroutine asyncInit(nb::object self, nb::object packageSampleCount, nb::object powerRefreshInterval) {
  Probeline& p = probelineOf(self);
  p.logger().debug(initLine("asyncInit", p, packageSampleCount, powerRefreshInterval));
  const double timeout = initTimeout();
  co_return co_await runAwaited(initWork(self, packageSampleCount, powerRefreshInterval), timeout);
}

// --- battery and device modes ------------------------------------------------------------------

Coroutine batteryWork(nb::object self) {
  const Probeline& p = probelineOf(self);
  // -1 is the answer for a device that is not Ready, not initialised, or whose reply failed.
  if (!p.isReady() || !p.hasInited) co_return -1;
  nb::dict command = mapOf({{"type", "get_battery"}});
  nb::dict reply = replyMap(p, co_await sendCommandAsync(self, std::move(command), defaultTimeout()));
  if (!succeeded(reply)) co_return -1;
  // A missing result also gives -1; a result that is not an integer raises an error naming
  // "result".
  co_return py::toInt(entry(reply, "result", nb::int_(-1)), "result");
}

Coroutine asyncGetBatteryLevel(nb::object self) {
  const Probeline& p = probelineOf(self);
  p.logger().debug("asyncGetBatteryLevel called: " + p.macText);
  // A None result is handed back as it is; anything else is converted to an int.
  nb::object level = co_await runAwaited(batteryWork(self), defaultTimeout());
  if (level.is_none()) co_return level;
  co_return py::toInt(level, "level");
}

Coroutine tonaraModeWork(nb::object self, nb::object mode) {
  return tonaraCommand(std::move(self), mapOf({{"type", "set_tonara_mode"}, {"mode", mode}}));
}

Coroutine tonaraAppControlWork(nb::object self, bool open, bool close, bool stop) {
  return tonaraCommand(std::move(self),
                       mapOf({{"type", "set_tonara_app_control"}, {"open", open}, {"close", close}, {"stop", stop}}));
}

// --- streaming ------------------------------------------------------------------------------------

Coroutine startWork(nb::object self) {
  Probeline& p = probelineOf(self);
  if (!p.isReady() || !p.hasInited) co_return false;
  nb::dict command = mapOf({{"type", "start_notification"}});
  // Every start counted here is ended by the destructor of `ended`, on every exit path.
  beginStartRequest(p);
  // Ended however this ends, the call's cancellation included: a start left counted would
  // keep the device's data for good.
  struct Ended {
    nb::handle self;
    ~Ended() {
      try {
        endStartRequest(nb::borrow(self));
      } catch (nb::python_error& error) {
        // A destructor cannot let an exception escape, so a failure while ending the start is
        // reported as unraisable.
        error.discard_as_unraisable("handing on a device's data kept during its start");
      }
    }
  } ended{self};
  nb::dict reply = replyMap(p, co_await sendCommandAsync(self, std::move(command), defaultTimeout()));
  const bool ok = succeeded(reply);
  // The stream number comes from the reply's "stream" entry, and is None when the reply has none.
  if (ok)
    applyStartNotificationSuccess(self, streamNumber(entry(reply, "stream", Py_None)));
  else if (p.resumePending)
    forceRecoveryLinkDrop(p, "startDataNotification failed during recovery");
  co_return ok;
}

Coroutine stopWork(nb::object self, QueuedData queued) {
  Probeline& p = probelineOf(self);
  // Cleared even when nothing is sent, so a stop always cancels a pending resume.
  p.resumePending = false;
  if (!p.isReady() || !p.hasInited) co_return false;
  nb::dict command = mapOf({{"type", "stop_notification"}});
  nb::dict reply = replyMap(p, co_await sendCommandAsync(self, std::move(command), defaultTimeout()));
  const bool ok = succeeded(reply);
  // With the queued data dropped, the full stop-success handling runs; with it kept, only the
  // transferring flag is cleared.
  if (ok && queued == QueuedData::Dropped)
    applyStopNotificationSuccess(self);
  else if (ok)
    setDataTransfering(self, false);
  co_return ok;
}

bool stopKeepingQueuedData(nb::object self) {
  Probeline& p = probelineOf(self);
  // False when there is no link, no transfer, or the call is refused on the kit thread. It shares
  // the isStarting guard, so a start or stop in progress also gives False.
  if (!p.linkUp() || !p.isDataTransfering || kitThreadRefusal(p, "stopDataNotification", "asyncStopDataNotification"))
    return false;
  return truth(guardedBlocking(p, p.isStarting, nb::bool_(false), "stopDataNotification failed", [&] {
    return runBlocking(stopWork(self, QueuedData::Kept), defaultTimeout());
  }));
}

nb::object changeStreaming(nb::object self, bool start) {
  Probeline& p = probelineOf(self);
  const std::string name = start ? "startDataNotification" : "stopDataNotification";
  p.logger().debug(name + " called: " + p.macText);
  if (refusedOnKitThread(p, name.c_str(), start ? "asyncStartDataNotification" : "asyncStopDataNotification"))
    return nb::none();
  // The same guard protects start and stop, so a second call while one runs gets False at once.
  return guardedBlocking(p, p.isStarting, nb::bool_(false), name + " failed",
                         [&] { return runBlocking(start ? startWork(self) : stopWork(self), defaultTimeout()); });
}

Coroutine asyncChangeStreaming(nb::object self, bool start) {
  Probeline& p = probelineOf(self);
  const std::string name = start ? "asyncStartDataNotification" : "asyncStopDataNotification";
  p.logger().debug(name + " called: " + p.macText);
  // A busy guard gives False at once, as the blocking form does.
  if (p.isStarting.exchange(true)) co_return false;
  nb::object result;
  std::optional<nb::python_error> failure;
  try {
    // Made in a statement of its own: GCC 12 mishandles a temporary from a conditional
    // inside a co_await expression.
    Coroutine work = start ? startWork(self) : stopWork(self);
    result = co_await runAwaited(std::move(work), defaultTimeout());
  } catch (nb::python_error& e) {
    failure.emplace(e);
  }
  // The guard is released before any error is logged or raised again.
  p.isStarting = false;
  if (failure) {
    if (failure->matches(PyExc_Exception)) p.logger().exception(name + " failed", py::exceptionOf(*failure));
    throw *failure;
  }
  co_return result;
}

// --- parameters ------------------------------------------------------------------------------------

Coroutine setParamWork(nb::object self, nb::object key, nb::object value) {
  // The key and value are checked and converted before the Ready check, so a bad argument raises
  // even on a disconnected device; a path refusal is still reported only once the device is Ready.
  // For example, setParam("DEBUG_LOG_PATH", True) arrives here as the text "True".
  const std::string keyText = py::utf8(key, "key");
  Probeline& p = probelineOf(self);
  value = parameterValue(value);
  requireSendable(keyText, value);
  const std::optional<std::string> refusal = pathRefusal(keyText, value);
  if (!p.isReady()) co_return nb::str("Error: Please connect first");
  if (refusal) co_return nb::str(refusal->data(), refusal->size());
  nb::object log = scrivlet();
  // DEBUG_LOG_PATH also drives the local profile log: "False" or an empty value turns it off,
  // "True" resolves the default path, and any other text is used as the path. The resolved value
  // is what the worker receives.
  if (keyText == "DEBUG_LOG_PATH") {
    if (sameText(value, "False") || PyUnicode_GET_LENGTH(value.ptr()) == 0) {
      log.attr("disable_profile_log")(p.deviceMac);
    } else {
      if (sameText(value, "True")) {
        if (!truth(log.attr("is_file_output_enabled")())) co_return nb::str("Error: SDK file output disabled");
        // The name reaches the file name only through the facility's default path.
        value = log.attr("get_profile_log_path")(p.deviceMac);
        // The default path is built from the device's Name as the prefix.
        if (noPath(value)) value = log.attr("get_default_profile_log_path")("prefix"_a = p.device.attr("Name"));
      }
      log.attr("enable_profile_log")(p.deviceMac, value);
    }
  } else if (keyText == "DEBUG_BLE_DATA_PATH" && sameText(value, "True")) {
    if (!truth(log.attr("is_file_output_enabled")())) co_return nb::str("Error: SDK file output disabled");
    value = log.attr("get_default_bin_path")("prefix"_a = p.device.attr("Name"));
  }
  // The export check runs after "True" has been resolved, so a default path is checked as well.
  if (keyText == "DEBUG_BLE_DATA_PATH" && !sameText(value, "False") && PyUnicode_GET_LENGTH(value.ptr()) > 0) {
    if (std::optional<std::string> refusal = exportRefusal(value))
      co_return nb::str(refusal->data(), refusal->size());
  }
  nb::dict command = mapOf({{"type", "set_param"}, {"key", key}, {"value", value}});
  nb::dict reply = replyMap(p, co_await sendCommandAsync(self, std::move(command), defaultTimeout()));
  // An empty reply is reported as a timeout.
  if (nb::len(reply) == 0) co_return nb::str("Error: Timeout");
  nb::object result = entry(reply, "result", nb::str("Error: Unknown error"));
  // savedParams keeps the value as sent, a resolved path rather than "True", and only when the
  // result is not failure text.
  if (!isFailureText(py::text(result))) nb::borrow<nb::dict>(p.savedParams)[key] = value;
  co_return result;
}

Coroutine getParamWork(nb::object self, nb::object key) {
  py::utf8(key, "key");
  const Probeline& p = probelineOf(self);
  if (!p.isReady()) co_return nb::str("Error: Please connect first");
  // DEBUG_LOG_PATH is answered from the local profile log without asking the worker; when no path
  // is set, the answer is "".
  if (nb::str(key).equal(nb::str("DEBUG_LOG_PATH"))) {
    nb::object path = scrivlet().attr("get_profile_log_path")(p.deviceMac);
    co_return path.is_none() ? nb::object(nb::str("")) : path;
  }
  nb::dict command = mapOf({{"type", "get_param"}, {"key", key}});
  nb::dict reply = replyMap(p, co_await sendCommandAsync(self, std::move(command), defaultTimeout()));
  if (nb::len(reply) == 0) co_return nb::str("Error: Timeout");
  co_return entry(reply, "result", nb::str("Error: Unknown error"));
}

// For example, this gives "setParam called: <mac> key=DEBUG_LOG_PATH value=True", where <mac> is
// the device's macText.
static std::string setParamLine(const char* name, const Probeline& p, nb::handle key, nb::handle value) {
  return std::string(name) + " called: " + p.macText + " key=" + py::text(key) + " value=" + py::text(value);
}

nb::object setParam(nb::object self, nb::object key, nb::object value) {
  const std::string keyText = py::utf8(key, "key");
  Probeline& p = probelineOf(self);
  p.logger().debug(setParamLine("setParam", p, key, value));
  if (refusedOnKitThread(p, "setParam", "asyncSetParam")) return nb::none();
  const std::string failure = "setParam(" + keyText + ") failed";
  // When another set is in progress, the result is a "Please wait" text.
  return guardedBlocking(p, p.isSettingParam, nb::str("Error: Please wait for the previous operation to complete"),
                         failure, [&] {
                           // The value is converted inside the guarded work, so a conversion error
                           // still releases isSettingParam.
                           nb::object sent = parameterValue(value);
                           requireSendable(keyText, sent);
                           return runBlocking(setParamWork(self, key, sent), defaultTimeout());
                         });
}

Coroutine asyncSetParam(nb::object self, nb::object key, nb::object value) {
  const std::string keyText = py::utf8(key, "key");
  Probeline& p = probelineOf(self);
  p.logger().debug(setParamLine("asyncSetParam", p, key, value));
  // A busy guard gives the same "Please wait" text as the blocking form.
  if (p.isSettingParam.exchange(true)) co_return nb::str("Error: Please wait for the previous operation to complete");
  nb::object result;
  std::optional<nb::python_error> failure;
  try {
    nb::object sent = parameterValue(value);
    requireSendable(keyText, sent);
    result = co_await runAwaited(setParamWork(self, key, sent), defaultTimeout());
  } catch (nb::python_error& e) {
    failure.emplace(e);
  }
  // The guard is released before any error is logged or raised again.
  p.isSettingParam = false;
  if (failure) {
    if (failure->matches(PyExc_Exception))
      p.logger().exception("asyncSetParam(" + keyText + ") failed", py::exceptionOf(*failure));
    throw *failure;
  }
  co_return result;
}

nb::object getParam(nb::object self, nb::object key) {
  const std::string keyText = py::utf8(key, "key");
  Probeline& p = probelineOf(self);
  p.logger().debug("getParam called: " + p.macText + " key=" + keyText);
  // On the kit thread the blocking form is refused and gives None.
  if (refusedOnKitThread(p, "getParam", "asyncGetParam")) return nb::none();
  return runBlocking(getParamWork(self, key), defaultTimeout());
}

Coroutine asyncGetParam(nb::object self, nb::object key) {
  const std::string keyText = py::utf8(key, "key");
  Probeline& p = probelineOf(self);
  p.logger().debug("asyncGetParam called: " + p.macText + " key=" + keyText);
  // getParamWork checks the key again itself; runAwaited applies the default timeout.
  co_return co_await runAwaited(getParamWork(self, key), defaultTimeout());
}

}  // namespace corvix::probeline
