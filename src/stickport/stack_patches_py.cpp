// The run-time changes to the bumble stack and the companion backend that the dongle
// backend needs, and the set that installs them once per process in their fixed order.
//
// Each installer imports its target when called, returns at once when the target carries
// its marker, keeps what its replacements still call, assigns the replacements and sets the
// marker last. Replacements are native methods of the interpreter's own kind, named as the
// operations they stand for. A second run of an installer that failed half-way finds its
// replacements in place and keeps the operations it kept the first time.
#include <cstdio>

#include "base/clock.h"
#include "pyasync/time_limit.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "stickport/dongle_names.h"
#include "stickport/stickport_py.h"

namespace corvix::stickport {

using namespace nb::literals;
namespace py = corvix::py;
using pyasync::Local;

namespace {

// The patched reset clears the extended-create-connection bit only when the controller's
// hci_metadata vendor_id equals this value.
constexpr int kLegacyCreateConnectionVendor = 0x10D7;
// Each endpoint's terminate in the replacement close gets at most this long; a timeout is logged
// as a warning and the close goes on.
constexpr double kEndpointTerminateSeconds = 1.0;
// Timeout passed to the event thread's join, which runs in the default executor; the thread can
// still be alive afterwards, and that is only logged.
constexpr double kEventThreadJoinSeconds = 2.0;
// The LE Connection Update is scheduled with call_later this many seconds after the accept
// response has been sent.
constexpr double kUpdateDelaySeconds = 0.3;
constexpr int kPinnedInterval = 6;  // 7.5 ms in units of 1.25 ms

// Three decimals for log lines, e.g. 0.12345 gives "0.123".
std::string seconds3(double value) {
  char out[64];
  std::snprintf(out, sizeof out, "%.3f", value);
  return out;
}

// A missing marker attribute reads as None, so an untouched target counts as not installed.
bool marked(nb::handle target, const char* marker) { return truth(nb::getattr(target, marker, nb::none())); }
// Each installer calls this last, so a failure before it leaves the target unmarked and a later
// call runs the installer again.
void mark(nb::handle target, const char* marker) { nb::setattr(target, marker, nb::bool_(true)); }

// Everything the replacements hold, for the life of the process like the classes
// holding the replacements.
struct Held {
  // The bumble.hci module, set by both the reset and the connection-parameter installers; the
  // replacements read command, status and role names from it.
  nb::object hci;
  // Built once and reused, so a second run of the close installer assigns the same method object.
  nb::object closeReplacement;
  nb::object scannerStopReplacement, closeTransportReplacement;
  // Set by patchBumbleConnectionParams before its replacement is assigned, so they are in place
  // before any request can reach it.
  nb::object paramUpdateReplacement, responseClass, acceptedResult, rejectedResult, issueUpdate, updateDone;
  // A Python set: issueUpdate adds each task and updateDone discards it.
  nb::object pendingUpdates;  // the follow-up commands under way, referenced until they end
  nb::object gattLogger, notificationReplacement, indicationReplacement;
};
// Never destroyed, so no static destructor drops Python references after the interpreter has shut
// down.
Held& held = *new Held();

// --- host reset and commands ------------------------------------------------------------------

Coroutine patchedReset(nb::object self, nb::args args, nb::kwargs kwargs, nb::object kept, nb::object clearMask) {
  // The kept reset runs first, so local_supported_commands already holds what the controller
  // reported when the bit is cleared.
  co_await callWithSelf(kept, self, args, kwargs);
  nb::object meta = attrOrNone(self, "hci_metadata");
  // A missing or falsy hci_metadata is treated as an empty dict, which gives no vendor_id and so
  // no change.
  if (!truth(meta)) meta = nb::dict();
  // A mask of 0 (the mask table had no entry for the command) leaves the commands as reported.
  if (!truth(clearMask)) co_return nb::none();
  nb::object vendor = meta.attr("get")("vendor_id");
  if (vendor.is_none() || !nb::int_(kLegacyCreateConnectionVendor).equal(vendor)) co_return nb::none();
  nb::object supported = self.attr("local_supported_commands");
  // Example: supported 0b1011 and mask 0b0010 give both 0b0010, then cleared = 0b1011 & ~0b0010 =
  // 0b1001; with supported 0b1001 the test is 0 and nothing is written.
  nb::object both = nb::steal(PyNumber_And(supported.ptr(), clearMask.ptr()));
  // The PyNumber calls return null with a Python error set, which python_error picks up.
  if (!both.is_valid()) throw nb::python_error();
  if (!truth(both)) co_return nb::none();
  nb::object inverted = nb::steal(PyNumber_Invert(clearMask.ptr()));
  if (!inverted.is_valid()) throw nb::python_error();
  nb::object cleared = nb::steal(PyNumber_And(supported.ptr(), inverted.ptr()));
  if (!cleared.is_valid()) throw nb::python_error();
  nb::setattr(self, "local_supported_commands", cleared);
  co_return nb::none();
}

Coroutine patchedSendSyncCommand(nb::object self, nb::object command, nb::args args, nb::kwargs kwargs,
                                 nb::object kept) {
  // This command never reaches the controller: the answer is built here with success status, the
  // requested page as both page and maximum page, and eight zero feature bytes.
  if (nb::isinstance(command, held.hci.attr("HCI_Read_Local_Extended_Features_Command"))) {
    nb::object page = command.attr("page_number");
    nb::object success = held.hci.attr("HCI_SUCCESS");
    co_return held.hci.attr("HCI_Read_Local_Extended_Features_ReturnParameters")(
        "status"_a = success, "page_number"_a = page, "maximum_page_number"_a = page,
        "extended_lmp_features"_a = nb::bytes("\0\0\0\0\0\0\0\0", 8));
  }
  // callWithSelf puts only self in front, so the command is put back ahead of the other arguments:
  // args (a, b) become (command, a, b), and the call is kept(self, command, a, b).
  Local<nb::object> withCommand = nb::steal(PyTuple_New(PyTuple_GET_SIZE(args.ptr()) + 1));
  if (!withCommand->is_valid()) throw nb::python_error();
  PyTuple_SET_ITEM(withCommand->ptr(), 0, Py_NewRef(command.ptr()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i)
    PyTuple_SET_ITEM(withCommand->ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
  co_return co_await callWithSelf(kept, self, *withCommand, kwargs);
}

// --- USB transport open and close -------------------------------------------------------------

Coroutine openResolved(nb::object spec, nb::object kept) {
  // The debug line appears only when translation changed the spec.
  nb::object translated = translateUsbSpecToTopology(spec);
  const std::string given = text(spec);
  const std::string resolved = text(translated);
  if (resolved != given) logDebug("open USB transport: usb:" + given + " -> usb:" + resolved);
  try {
    // The kept opener receives the translated spec, not the one the caller gave.
    co_return co_await kept(translated);
  } catch (nb::python_error& error) {
    // Errors not derived from Exception pass through without logging; ordinary ones are logged
    // with both specs and raised again, so the caller still sees the failure.
    if (!ordinary(error)) throw;
    logWarning("open USB transport failed: usb:" + given + " (resolved usb:" + resolved + "): " + errorText(error));
    throw;
  }
}

// A loop is named in logs by its object address, or "None".
std::string loopId(nb::handle loop) { return loop.is_none() ? "None" : std::to_string(reinterpret_cast<uintptr_t>(loop.ptr())); }

std::string usbIdentity(nb::handle transport) {
  try {
    nb::object device = transport.attr("device");
    nb::object format = nb::module_::import_("builtins").attr("format");
    // Four hex digits each, e.g. vendor 4660 and product 22136 give "1234:5678"; any ordinary
    // error gives "?".
    return text(format(device.attr("getVendorID")(), "04x")) + ":" + text(format(device.attr("getProductID")(), "04x"));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return "?";
  }
}

Coroutine patchedClose(nb::object self) {
  // Read before anything is closed, so the last log line can still name the device.
  const std::string vidPid = usbIdentity(self);
  nb::object current = runningLoop();
  nb::object owner = attrOrNone(self, "_sdk_owner_loop");
  nb::object ownerThread = attrOrNone(self, "_sdk_owner_thread");
  // True only when stampTransportOwner recorded an owner loop that differs from the loop running
  // this close; the value is only logged.
  const bool crossLoop = !owner.is_none() && !owner.is(current);
  logDebug("bumble USB close start: usb:" + vidPid + ", cross_loop=" + (crossLoop ? "True" : "False") +
           ", loop=" + loopId(current) + ", owner_loop=" + loopId(owner) + ", owner_thread=" +
           (ownerThread.is_none() ? std::string("None") : text(ownerThread)) +
           ", thread=" + text(nb::module_::import_("threading").attr("current_thread")().attr("name")));
  // The loop references are dropped once logged; nothing below reads them.
  owner.reset();
  current.reset();
  const double started = monotonicSeconds();
  // Both endpoints are closed before either is terminated.
  self.attr("source").attr("close")();
  self.attr("sink").attr("close")();
  // Index 0 is the source and 1 the sink; each has its own timer and time limit, so a hung source
  // still lets the sink terminate.
  for (int index = 0; index < 2; ++index) {
    const double endpointStarted = monotonicSeconds();
    const std::string label = "bumble USB close: endpoint[" + std::to_string(index) + "] terminate ";
    bool timedOut = false;
    try {
      Local<nb::object> endpoint = nb::object(self.attr(index == 0 ? "source" : "sink"));
      co_await pyasync::awaitWithin(endpoint->attr("terminate")(), kEndpointTerminateSeconds);
      logDebug(label + "done in " + seconds3(monotonicSeconds() - endpointStarted) + "s");
    } catch (nb::python_error& error) {
      // A TimeoutError is logged as a warning after the catch block; any other ordinary error is
      // logged at debug level, and the loop goes on to the next endpoint either way.
      if (!ordinary(error)) throw;
      if (error.matches(PyExc_TimeoutError))
        timedOut = true;
      else
        logDebug(label + "failed fast: " + errorText(error));
    }
    if (timedOut) logWarning(label + "timeout (1s), continuing close");
  }
  {
    // The lock is entered and left by hand around setting the exit flag; the catch leaves it when
    // the assignment raises, then raises again.
    nb::object lock = self.attr("lock");
    lock.attr("__enter__")();
    try {
      nb::setattr(self, "event_loop_should_exit", nb::bool_(true));
    } catch (nb::python_error&) {
      lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
      throw;
    }
    lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
  }
  // Ordinary errors from interrupting the event handler are swallowed, so the join below still
  // runs.
  try {
    self.attr("context").attr("interruptEventHandler")();
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
  try {
    Local<nb::object> join = nb::object(self.attr("event_thread").attr("join"));
    // The blocking join runs in the default executor, so the running loop is not held up while it
    // waits.
    co_await runningLoop().attr("run_in_executor")(nb::none(), *join, kEventThreadJoinSeconds);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
  // A join with a timeout returns quietly even when the thread is still running, so liveness is
  // checked on its own.
  if (truth(self.attr("event_thread").attr("is_alive")()))
    logWarning("bumble USB close: event thread still alive after 2s join");
  // Releases the ACL interface, then the SCO interface when there is one, then closes the device
  // and the context; the first ordinary error skips the rest, is logged, and close still returns
  // None.
  try {
    nb::object device = self.attr("device");
    device.attr("releaseInterface")(self.attr("acl_interface").attr("getNumber")());
    nb::object sco = self.attr("sco_interface");
    if (truth(sco)) device.attr("releaseInterface")(sco.attr("getNumber")());
    device.attr("close")();
    self.attr("context").attr("close")();
    logDebug("bumble USB close done: usb:" + vidPid + ", total " + seconds3(monotonicSeconds() - started) + "s");
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logWarning("bumble USB close cleanup failed: " + errorText(error));
  }
  co_return nb::none();
}

// --- transport reuse ----------------------------------------------------------------------------

Coroutine patchedScannerStart(nb::object self, nb::object kept) {
  co_await kept(self);
  // Stamped only after the kept start returns, from the loop that ran it; a transport that already
  // has an owner keeps it.
  stampTransportOwner(self);
  co_return nb::none();
}

Coroutine patchedScannerStop(nb::object self) {
  Local<nb::object> device = attrOrNone(self, "_dev");
  // Without _dev the stop raises, so a second stop fails with "Scanner not started".
  if (device->is_none()) {
    PyErr_SetString(PyExc_RuntimeError, "Scanner not started");
    throw nb::python_error();
  }
  co_await device->attr("stop_scanning")();
  co_await device->attr("power_off")();
  // _dev is cleared only after both awaits succeed; if one raises, _dev stays set.
  nb::setattr(self, "_dev", nb::none());
  co_return nb::none();
}

Coroutine patchedCloseTransport(nb::object self) {
  // Nothing is closed here; only the client's reference to the device is dropped.
  nb::setattr(self, "_dev", nb::none());
  co_return nb::none();
}

// --- connection parameters ------------------------------------------------------------------------

void sendParameterResponse(nb::handle manager, nb::handle connection, nb::handle cid, nb::handle request, bool accept) {
  nb::object identifier = request.attr("identifier");
  // The response carries the request's identifier; the result codes are the ones the installer
  // stored.
  nb::object result = accept ? held.acceptedResult : held.rejectedResult;
  nb::object response = held.responseClass("identifier"_a = identifier, "result"_a = result);
  manager.attr("send_control_frame")(connection, cid, response);
}

void patchedOnParamUpdate(nb::handle self, nb::handle connection, nb::handle cid, nb::handle request) {
  // Compares the connection's role with bumble's CENTRAL role.
  const bool central = connection.attr("role").equal(held.hci.attr("Role").attr("CENTRAL"));
  // A peer's request reaches the controller only with values a 7.5 ms link can honour;
  // anything else is refused as the standard allows.
  const bool acceptable = connectionParametersAcceptable(py::toInt(request.attr("latency"), "latency"),
                                                         py::toInt(request.attr("timeout"), "timeout"));
  // A request is rejected when this side is not central or when the latency or timeout fails the
  // check; the controller is then left alone.
  if (!central || !acceptable) {
    sendParameterResponse(self, connection, cid, request, false);
    return;
  }
  sendParameterResponse(self, connection, cid, request, true);
  // issueUpdate receives the manager, the connection and the request when the delay has passed.
  runningLoop().attr("call_later")(kUpdateDelaySeconds, held.issueUpdate, self, connection, request);
}

std::string peerMac(nb::handle connection) {
  try {
    nb::object mac = addressToLogMac(attrOrNone(connection, "peer_address"));
    // Empty text when the peer has no address or reading it fails.
    return mac.is_none() ? std::string() : text(mac);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return {};
  }
}

// The LE Connection Update that follows an accepted request: sent without waiting, its
// outcome reported by `updateDone`.
void issueUpdate(nb::handle manager, nb::handle connection, nb::handle request) {
  // "?" stays in the log line if formatting the handle fails.
  std::string handleText = "?";
  const std::string mac = peerMac(connection);
  try {
    handleText = text(formatConnHandle(attrOrNone(connection, "handle")));
    nb::object handle = connection.attr("handle");
    nb::object latency = request.attr("latency");
    nb::object timeout = request.attr("timeout");
    // The request's latency and timeout are used, but both interval bounds are fixed at
    // kPinnedInterval, whatever interval the peer asked for.
    nb::object command = held.hci.attr("HCI_LE_Connection_Update_Command")(
        "connection_handle"_a = handle, "connection_interval_min"_a = kPinnedInterval,
        "connection_interval_max"_a = kPinnedInterval, "max_latency"_a = latency, "supervision_timeout"_a = timeout,
        "min_ce_length"_a = 0, "max_ce_length"_a = 0);
    // Not awaited: the task is kept in pendingUpdates until updateDone runs.
    nb::object task = runningLoop().attr("create_task")(manager.attr("host").attr("send_async_command")(command));
    held.pendingUpdates.attr("add")(task);
    // partial binds the handle text and the MAC, so updateDone gets them ahead of the task
    // argument.
    task.attr("add_done_callback")(
        nb::module_::import_("functools").attr("partial")(held.updateDone, nb::str(handleText.c_str()), nb::str(mac.c_str())));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    // A command that could not be built or scheduled is logged with the peer MAC and not tried
    // again.
    logWarning("LE connection update of handle " + handleText + " not sent: " + errorText(error), mac);
  }
}

void updateDone(nb::handle handleText, nb::handle mac, nb::handle task) {
  // The task leaves the set on every outcome, cancellation included.
  held.pendingUpdates.attr("discard")(task);
  if (truth(task.attr("cancelled")())) return;
  // The task is done and not cancelled here, so exception() returns the error or None.
  nb::object error = task.attr("exception")();
  if (error.is_none()) return;
  std::string reason = text(error);
  // An error whose str is empty is reported by its type name, e.g. a bare TimeoutError() logs
  // "TimeoutError".
  if (reason.empty()) reason = text(nb::type_name(error.type()));
  logWarning("LE connection update of handle " + text(handleText) + " failed: " + reason, text(mac));
}

// --- GATT values without subscriber --------------------------------------------------------------

void dispatchValue(nb::handle client, nb::handle pdu, const char* table, const char* what) {
  nb::object handle = pdu.attr("attribute_handle");
  nb::object value = pdu.attr("attribute_value");
  // Subscribers are looked up by attribute handle in the named table.
  nb::object subscribers = client.attr(table).attr("get")(handle);
  // A copy: a subscriber may subscribe or unsubscribe while the value is handed out.
  nb::object snapshot = subscribers.is_none() ? nb::tuple() : nb::steal(PySequence_Tuple(subscribers.ptr()));
  if (!snapshot.is_valid()) throw nb::python_error();
  // With no subscribers the GATT logger warns, showing the handle as four uppercase hex digits
  // (handle 42 gives 0x002A), and the value is still cached.
  if (PyTuple_GET_SIZE(snapshot.ptr()) == 0) {
    nb::object peer = attrOrNone(attrOrNone(client, "connection"), "peer_address");
    held.gattLogger.attr("warning")(nb::str(("!!! received " + std::string(what) + " with no subscriber (peer=" + text(peer) +
                                             ", handle=0x" + text(nb::module_::import_("builtins").attr("format")(handle, "04X")) + ")")
                                                .c_str()));
  }
  // The value is cached before any subscriber sees it.
  client.attr("cache_value")(handle, value);
  for (nb::handle subscriber : snapshot) {
    // Callables receive the value directly; any other subscriber is asked to emit its EVENT_UPDATE
    // with the value.
    if (PyCallable_Check(subscriber.ptr())) {
      subscriber(value);
    } else {
      nb::object event = subscriber.attr("EVENT_UPDATE");
      subscriber.attr("emit")(event, value);
    }
  }
}

void onNotification(nb::handle self, nb::handle notification) {
  dispatchValue(self, notification, "notification_subscribers", "notification");
}

void onIndication(nb::handle self, nb::handle indication) {
  dispatchValue(self, indication, "indication_subscribers", "indication");
  // The confirmation the stack owes the peer: this bumble sends it from the handler replaced here.
  self.attr("send_confirmation")(nb::module_::import_("bumble.att").attr("ATT_Handle_Value_Confirmation")());
}

// --- notification arrival stamp --------------------------------------------------------------------

nb::handle notifyStampName() {
  // Interned once and never released; every stamp reuses it.
  static nb::handle name = PyUnicode_InternFromString("_last_notify_perf_ns");
  return name;
}

void stampedNotifyHandler(nb::handle self, nb::handle characteristic, nb::handle value, nb::handle kept) {
  // The stamp is set before the kept handler runs, so it records arrival time in monotonic
  // nanoseconds; if setting it fails, the handler is not called.
  nb::object stamp = nb::steal(PyLong_FromLongLong(monotonicNs()));
  if (!stamp.is_valid() || PyObject_SetAttr(self.ptr(), notifyStampName().ptr(), stamp.ptr()) < 0)
    throw nb::python_error();
  // The three positional arguments go straight to the kept handler; its result is checked for an
  // error and then dropped.
  PyObject* args[] = {self.ptr(), characteristic.ptr(), value.ptr()};
  nb::object result = nb::steal(PyObject_Vectorcall(kept.ptr(), args, 3, nullptr));
  if (!result.is_valid()) throw nb::python_error();
}

}  // namespace

void patchBumbleHostReset() {
  nb::module_ hci = nb::module_::import_("bumble.hci");
  nb::object host = nb::module_::import_("bumble.host").attr("Host");
  // The marker is checked on Host; later runs leave held.hci unchanged.
  if (marked(host, "_corvix_reset_patched")) return;
  held.hci = hci;
  // If reset is already a recorded replacement from an earlier half-finished run, this returns the
  // operation that replacement wraps, so the new one never wraps a replacement.
  nb::object keptReset = operationToWrap(host, "reset");
  nb::object extendedCreate = hci.attr("HCI_LE_EXTENDED_CREATE_CONNECTION_COMMAND");
  // 0 when the mask table has no entry for the command, which turns the reset's bit clearing off.
  nb::object clearMask = hci.attr("HCI_SUPPORTED_COMMANDS_MASKS").attr("get")(extendedCreate, 0);
  nb::object reset = replacementMethod(
      "patched_reset",
      [kept = keptReset, clearMask](nb::object self, nb::args args, nb::kwargs kwargs) {
        return patchedReset(std::move(self), std::move(args), std::move(kwargs), kept, clearMask);
      },
      "args"_a, "kwargs"_a);
  // Recorded before assignment, so a rerun after a later failure can still find the kept reset.
  noteReplacement(reset, keptReset);
  nb::setattr(host, "reset", reset);
  nb::object keptSend = operationToWrap(host, "send_sync_command");
  nb::object send = replacementMethod(
      "patched_send_sync_command",
      [kept = keptSend](nb::object self, nb::object command, nb::args args, nb::kwargs kwargs) {
        return patchedSendSyncCommand(std::move(self), std::move(command), std::move(args), std::move(kwargs), kept);
      },
      "command"_a.none(), "args"_a, "kwargs"_a);
  noteReplacement(send, keptSend);
  nb::setattr(host, "send_sync_command", send);
  mark(host, "_corvix_reset_patched");
}

void patchBumbleUsbSpecResolution() {
  nb::module_ usb = nb::module_::import_("bumble.transport.usb");
  if (marked(usb, "_corvix_spec_patched")) return;
  nb::object keptOpen = operationToWrap(usb, "open_usb_transport");
  // A plain function, not a method: open_usb_transport is a module-level function called without
  // self.
  nb::object open = nb::cpp_function(
      [kept = keptOpen](nb::handle spec) {
        // A spec that is not a str is refused through raiseArgumentType before any translation.
        if (!PyUnicode_Check(spec.ptr())) py::raiseArgumentType("spec", "str", spec);
        return openResolved(nb::borrow(spec), kept);
      },
      nb::name("patched_open_usb_transport"), "spec"_a.none());
  noteReplacement(open, keptOpen);
  nb::setattr(usb, "open_usb_transport", open);
  mark(usb, "_corvix_spec_patched");
}

void patchBumbleUsbClose() {
  nb::object transport = nb::module_::import_("bumble.transport.usb").attr("UsbTransport");
  nb::module_::import_("asyncio");
  if (marked(transport, "_corvix_close_patched")) return;
  // Built once; nothing is recorded for it because this close wraps no kept operation.
  if (!held.closeReplacement.is_valid())
    held.closeReplacement =
        replacementMethod("patched_close", [](nb::object self) { return patchedClose(std::move(self)); });
  nb::setattr(transport, "close", held.closeReplacement);
  mark(transport, "_corvix_close_patched");
}

void patchBumbleTransportReuse() {
  // Reading transports raises if the module lacks it, before anything has been assigned.
  nb::module_::import_("sensor.bleak_bumble").attr("transports");
  nb::object client = nb::module_::import_("sensor.bleak_bumble.client").attr("BleakClientBumble");
  nb::object scanner = nb::module_::import_("sensor.bleak_bumble.scanner").attr("BleakScannerBumble");
  // Only the scanner carries the marker; the client's _close_transport is assigned in the same
  // run.
  if (marked(scanner, "_corvix_reuse_patched")) return;
  if (!held.scannerStopReplacement.is_valid()) {
    held.scannerStopReplacement =
        replacementMethod("patched_scanner_stop", [](nb::object self) { return patchedScannerStop(std::move(self)); });
    held.closeTransportReplacement = replacementMethod(
        "patched_close_transport", [](nb::object self) { return patchedCloseTransport(std::move(self)); });
  }
  nb::object keptStart = operationToWrap(scanner, "start");
  nb::object start = replacementMethod("patched_scanner_start", [kept = keptStart](nb::object self) {
    return patchedScannerStart(std::move(self), kept);
  });
  noteReplacement(start, keptStart);
  nb::setattr(scanner, "start", start);
  // stop and _close_transport wrap nothing, so the objects held from the first run are reused and
  // nothing is recorded for them.
  nb::setattr(scanner, "stop", held.scannerStopReplacement);
  nb::setattr(client, "_close_transport", held.closeTransportReplacement);
  mark(scanner, "_corvix_reuse_patched");
}

void patchBumbleConnectionParams() {
  nb::module_::import_("asyncio");
  nb::module_ hci = nb::module_::import_("bumble.hci");
  nb::object preferences = nb::module_::import_("bumble.device").attr("ConnectionParametersPreferences");
  nb::module_ l2cap = nb::module_::import_("bumble.l2cap");
  nb::object accepted = l2cap.attr("L2CAP_CONNECTION_PARAMETERS_ACCEPTED_RESULT");
  nb::object rejected = l2cap.attr("L2CAP_CONNECTION_PARAMETERS_REJECTED_RESULT");
  nb::object manager = l2cap.attr("ChannelManager");
  nb::object response = l2cap.attr("L2CAP_Connection_Parameter_Update_Response");
  // Every name is looked up before the marker check and before any assignment, so a missing one
  // fails with nothing changed.
  if (marked(manager, "_corvix_param_update_patched")) return;
  held.hci = hci;
  held.responseClass = response;
  held.acceptedResult = accepted;
  held.rejectedResult = rejected;
  // Built once; a rerun reuses the same callbacks and keeps pendingUpdates with the tasks already
  // in it.
  if (!held.paramUpdateReplacement.is_valid()) {
    held.paramUpdateReplacement = replacementMethod("patched_on_param_update", &patchedOnParamUpdate,
                                                    "connection"_a.none(), "cid"_a.none(), "request"_a.none());
    held.issueUpdate = py::loopCallback(&issueUpdate, "_issue_update");
    held.updateDone = py::loopCallback(&updateDone, "_update_done");
    held.pendingUpdates = nb::set();
  }
  // The class attribute default is replaced with preferences of a 7.5 ms interval at both bounds,
  // latency 0 and supervision timeout 3000.
  nb::setattr(preferences, "default",
              preferences("connection_interval_min"_a = 7.5, "connection_interval_max"_a = 7.5, "max_latency"_a = 0,
                          "supervision_timeout"_a = 3000));
  nb::setattr(manager, "on_l2cap_connection_parameter_update_request", held.paramUpdateReplacement);
  mark(manager, "_corvix_param_update_patched");
}

void patchBumbleGattNoSubscriberLog() {
  nb::module_ gattClient = nb::module_::import_("bumble.gatt_client");
  nb::object client = gattClient.attr("Client");
  nb::object logger = gattClient.attr("logger");
  if (marked(client, "_corvix_gatt_log_patched")) return;
  // The logger is stored before the replacements are assigned, since dispatchValue reads it for
  // every value that has no subscriber.
  held.gattLogger = logger;
  if (!held.notificationReplacement.is_valid()) {
    held.notificationReplacement =
        replacementMethod("on_att_handle_value_notification", &onNotification, "notification"_a.none());
    held.indicationReplacement = replacementMethod("on_att_handle_value_indication", &onIndication, "indication"_a.none());
  }
  nb::setattr(client, "on_att_handle_value_notification", held.notificationReplacement);
  nb::setattr(client, "on_att_handle_value_indication", held.indicationReplacement);
  mark(client, "_corvix_gatt_log_patched");
}

void patchBumblePreciseTs() {
  nb::object cls = nb::module_::import_("sensor.bleak_bumble.client").attr("BleakClientBumble");
  if (marked(cls, "_corvix_precise_ts_patched")) return;
  // The double-underscore method is reached by its mangled name; "__notify_handler" is only the
  // replacement's own name.
  nb::object keptHandler = operationToWrap(cls, "_BleakClientBumble__notify_handler");
  nb::object handler = replacementMethod(
      "__notify_handler",
      [kept = keptHandler](nb::handle self, nb::handle characteristic, nb::handle value) {
        stampedNotifyHandler(self, characteristic, value, kept);
      },
      "characteristic"_a.none(), "value"_a.none());
  noteReplacement(handler, keptHandler);
  nb::setattr(cls, "_BleakClientBumble__notify_handler", handler);
  mark(cls, "_corvix_precise_ts_patched");
}

void applyBumblePatches() {
  nb::object module = stickportModule();
  if (truth(module.attr("_patches_applied"))) return;
  // The flag is set before any installer runs, so a later call does not retry a failed set; each
  // installer still has its own marker.
  module.attr("_patches_applied") = true;
  try {
    // Installers are looked up on the Python module and run in this fixed order; the first
    // ordinary error stops the rest and is logged as a warning, not raised.
    for (const char* installer :
         {"_patch_bumble_host_reset", "_patch_bumble_client_connect", "_patch_bumble_usb_spec_resolution",
          "_patch_bumble_usb_close", "_patch_bumble_transport_reuse", "_patch_bumble_connection_params",
          "_patch_bumble_gatt_no_subscriber_log", "_patch_bumble_sync_write_gate", "_patch_bumble_precise_ts",
          "_patch_bumble_logging"})
      module.attr(installer)();
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logWarning("bumble patches failed: " + errorText(error));
  }
}

}  // namespace corvix::stickport
