// Connecting a device: the handler on the main loop bounds one attempt and owns the ends
// that are not the sequence's own (time-out, cancellation, an escaped error); the sequence
// on the link loop brings the link up and wires the connection into the worker's tables.
//
// Attempts of one MAC are told apart by their connect epoch: a newer connect, a time-out or
// the reconnect watchdog raises it, and an attempt that finds another epoch at a checkpoint
// abandons its link. Each attempt keeps its own dongle loan and device link in a record the
// handler and the sequence share, and acts only on those.
#include <cstdio>

#include "pyasync/time_limit.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"
#include "scrivlet/device_log_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

constexpr double kSettlePollSeconds = 0.1;
constexpr double kStaleDisconnectSeconds = 3.0;
// What a link given up during the shutdown leaves of the shutdown's wait for the connects
// under way (which leaves 2 s to the steps after it): time to close the capture.
constexpr double kAbandonReserveSeconds = 2.3;
// What the handler keeps, of the host's wait, for the ends of a timed-out attempt.
constexpr double kTimeoutBranchReserveSeconds = 2.0;

bool stale(nb::handle self, nb::handle mac, nb::handle epoch) {
  nb::object current = field(self, "_connect_epochs").attr("get")(mac);
  return current.is_none() || !current.equal(epoch);
}

nb::object scrivlet() { return nb::module_::import_("sensor.scrivlet").attr("Scrivlet"); }

bool linkUp(nb::handle armvale) {
  if (armvale.is_none()) return false;
  nb::object client = nb::getattr(armvale, "client", nb::none());
  return !client.is_none() && truth(nb::getattr(client, "is_connected", nb::bool_(false)));
}

// Ends a link this attempt made and no longer wants; never raises for an ordinary failure.
Coroutine dropLink(nb::object armvale, double limit) {
  try {
    co_await pyasync::awaitWithin(armvale.attr("disconnect")(), limit);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
  co_return nb::none();
}

// Gives up a link that no connection took over: the link first (its end is the capture's
// last record), then the capture, which nobody is to export: closed and removed. The
// capture is closed also when the wait for the link is cancelled.
Coroutine abandonLink(nb::object self, nb::object armvale, std::string route) {
  std::optional<nb::python_error> cancelled;
  if (linkUp(armvale)) {
    try {
      co_await dropLink(armvale, shutdownAllowance(self, kStaleDisconnectSeconds, kAbandonReserveSeconds));
    } catch (nb::python_error& error) {
      if (!cancellation(error)) throw;
      cancelled.emplace(std::move(error));
    }
  }
  try {
    armvale.attr("finalize_tapewright")(nb::none());
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("Unexpected error", error, route);
  }
  if (cancelled) throw *cancelled;
  co_return nb::none();
}

// The BLE client's disconnected callback of one attempt: the clean-up it asks for acts only
// while this attempt's link is the MAC's connection.
void linkLost(nb::handle self, nb::handle mac, nb::handle armvale, nb::handle) {
  const std::string line = "BLE link lost (disconnect callback): " + text(mac);
  logWarning(line, routeMac(mac));
  logController(line);
  nb::object loop = field(self, "_event_loops").attr("get")(mac);
  if (!loopOpen(loop)) return;
  try {
    asyncio().attr("run_coroutine_threadsafe")(method(self, "_cleanup_device")(mac, false, "only"_a = armvale), loop);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("Unexpected error", error, routeMac(mac));
  }
}

void forwardReconnectRequest(nb::handle self, nb::handle mac) { method(self, "_schedule_reconnect")(mac); }

void forwardDeviceInfo(nb::handle self, nb::handle mac, nb::handle fields) {
  publish(self, "device_info_update", {{"device_mac", mac}, {"fields", fields}});
}

void paramsUpdated(nb::handle self, nb::handle mac, nb::handle client, nb::handle connection) {
  try {
    nb::object parameters = connection.attr("parameters");
    nb::object interval = parameters.attr("connection_interval");
    nb::object latency = parameters.attr("peripheral_latency");
    nb::object supervision = parameters.attr("supervision_timeout");
    logInfo("connection parameters updated: interval=" + text(interval) + "ms, latency=" + text(latency) +
                ", timeout=" + text(supervision) + "ms",
            routeMac(mac));
    nb::dict fields;
    fields["ConnectionIntervalMs"] = nb::float_(parameters.attr("connection_interval"));
    fields["PeripheralLatency"] = nb::int_(parameters.attr("peripheral_latency"));
    fields["SupervisionTimeoutMs"] = nb::int_(parameters.attr("supervision_timeout"));
    int64_t mtu = 0;
    try {
      nb::object size = client.attr("mtu_size");
      if (!size.is_none() && truth(size)) mtu = py::toInt(nb::int_(size), "mtu_size");
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
    }
    if (mtu > 0) fields["MTUSize"] = nb::int_(mtu);
    publish(self, "device_info_update", {{"device_mac", mac}, {"fields", fields}});
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
}

nb::handle nativeCallback(void (*function)(nb::handle, nb::handle, nb::handle, nb::handle), const char* name) {
  return py::loopCallback(function, name).release();
}

// The link's capture file under way (None once it has ended), told to the host: a worker
// that dies leaves the recording there, for the application to keep.
void tellCapture(nb::handle self, nb::handle mac, nb::handle path) {
  publish(self, "capture", {{"device_mac", mac}, {"path", path}});
}

struct Chip {
  const char* member;
  const char* commandUuid;
  const char* dataUuid;
  bool universal;
};

// The first row whose service the scan recorded.
std::optional<Chip> chipOf(nb::handle serviceData) {
  nb::module_ module = radiohiveModule();
  if (truth(serviceData.attr("__contains__")(module.attr("SERVICE_GUID"))))
    return Chip{"TVZ", "TVZ_CMD_NOTIFY_CHAR_UUID", "TVZ_DATA_NOTIFY_CHAR_UUID", false};
  if (truth(serviceData.attr("__contains__")(module.attr("RFSTAR_SERVICE_GUID"))))
    return Chip{"RFSTAR", "RFSTAR_CMD_UUID", "RFSTAR_DATA_UUID", true};
  return std::nullopt;
}

// A fast failure of the sequence: its line, its reply.
void failFast(nb::handle self, nb::handle cmdId, nb::handle mac, const std::string& line, const char* result,
              bool controller = false) {
  logWarning(line, routeMac(mac));
  if (controller) logController(line);
  replyResult(self, cmdId, mac, false, str(result));
}

// The sequence up to the end of its link work. Its dongle loan is given back by the caller
// unless the connection took it over.
Coroutine connectSteps(nb::object self, nb::object cmd, nb::object epoch, nb::object attempt) {
  pyasync::Local<nb::object> mac = nb::object(cmd["device_mac"]);
  nb::object address = cmd["device_address"];  // required: a command without it fails here
  (void)address;
  pyasync::Local<nb::object> serviceData = cmd.attr("get")("service_data");
  if (serviceData->is_none()) *serviceData = nb::dict();
  const bool reconnect = truth(cmd.attr("get")("_is_reconnect"));
  pyasync::Local<nb::object> cmdId = cmd.attr("get")("cmd_id");
  const std::string macText = text(*mac);
  const std::string route = routeMac(*mac);

  if (!reconnect) field(self, "_user_disconnect_pending").attr("discard")(*mac);
  {
    ReconnectGuard guard;
    nb::object records = field(self, "_reconnect_info");
    nb::object record = records.attr("get")(*mac);
    if (record.is_none()) {
      nb::dict made;
      made["cmd"] = cmd;
      made["attempts"] = 0;
      made["task"] = nb::none();
      made["normal_disconnect"] = false;
      records[*mac] = made;
    } else {
      record["cmd"] = cmd;
      record["normal_disconnect"] = false;
      if (!reconnect) record["attempts"] = 0;
    }
  }

  pyasync::Local<nb::object> commandLoop = field(self, "_event_loops").attr("get")(*mac);
  pyasync::Local<nb::object> dataLoop = field(self, "_data_event_loops").attr("get")(*mac);
  pyasync::Local<nb::object> linkLoop = field(self, "_armvale_event_loop");
  if (!loopOpen(*commandLoop) || !loopOpen(*dataLoop) || !loopOpen(*linkLoop)) {
    failFast(self, *cmdId, *mac, "connect failed fast: event loops not initialized: " + macText,
             "Event loops not initialized");
    co_return nb::none();
  }
  std::optional<Chip> chip = chipOf(*serviceData);
  if (!chip) {
    failFast(self, *cmdId, *mac, "connect failed fast: invalid device service uuid: " + macText,
             "Invalid device service uuid");
    co_return nb::none();
  }
  pyasync::Local<nb::object> device = field(self, "_devices").attr("get")(*mac);
  if (device->is_none()) {
    failFast(self, *cmdId, *mac, "connect failed fast: device not found in scanned devices: " + macText,
             "Device not found in scanned devices");
    co_return nb::none();
  }

  // A clean-up of the MAC still running would drop what this attempt registers: it is
  // waited for, within the attempt's budget.
  {
    nb::object lock = field(self, "_cleanup_locks").attr("get")(*mac);
    if (!lock.is_none() && truth(lock.attr("locked")())) {
      const std::string line = "connect waits for in-flight cleanup: " + macText;
      logInfo(line, route);
      logController(line);
      pyasync::Local<nb::object> held = lock;
      lock.reset();
      while (truth(held->attr("locked")())) co_await asyncio().attr("sleep")(kSettlePollSeconds);
    }
  }

  pyasync::Local<nb::object> pool = field(self, "_ble_backend");
  nb::object spec = nb::none();
  pyasync::Local<nb::object> kwargs = nb::dict();
  {
    nb::tuple lent = nb::cast<nb::tuple>(method(self, "_assign_dongle")(*mac));
    spec = lent[0];
    if (!lent[1].is_none()) *kwargs = lent[1];
  }
  (*attempt)["loan"] = spec;
  if (!pool->is_none() && spec.is_none()) {
    nb::object lent = co_await method(self, "_wait_scan_dongle_release")(*mac);
    spec = lent[0];
    if (!nb::object(lent[1]).is_none()) *kwargs = lent[1];
    (*attempt)["loan"] = spec;
  }
  if (!pool->is_none() && spec.is_none()) {
    failFast(self, *cmdId, *mac, "connect failed fast: no free BLE dongle: " + macText, "No free BLE dongle", true);
    co_return nb::none();
  }
  pyasync::Local<nb::object> protocolLoop = *linkLoop;
  if (!pool->is_none()) {
    *protocolLoop = pool->attr("get_loop")(spec);
    if (protocolLoop->is_none()) {
      logWarning("connect failed fast: dongle loop unavailable: " + macText + ", spec=" + text(spec), route);
      releaseLoan(self, *mac, spec);
      replyResult(self, *cmdId, *mac, false, str("Dongle loop unavailable"));
      co_return nb::none();
    }
  }

  nb::module_ module = radiohiveModule();
  pyasync::Local<nb::object> raw =
      nb::module_::import_("sensor.kitbag").attr("RawQueue")(module.attr("BLEAK_RESULT_QUEUE_MAXSIZE"));
  pyasync::Local<nb::object> armvale = nb::module_::import_("sensor.armvale")
                                           .attr("Armvale")(*device, module.attr(chip->commandUuid),
                                                            module.attr(chip->dataUuid), nb::bool_(chip->universal),
                                                            *commandLoop, *protocolLoop,
                                                            module.attr("BLEChipType").attr(chip->member),
                                                            "client_kwargs"_a = *kwargs, "device_mac"_a = *mac);
  (*attempt)["armvale"] = *armvale;
  static nb::handle captureTold = py::loopCallback(&tellCapture, "_tell_capture").release();
  armvale->attr("on_capture") = partialOf(captureTold, {self, *mac});
  static nb::handle lost = nativeCallback(&linkLost, "handle_disconnect");
  nb::object onLost = partialOf(lost, {self, *mac, *armvale});

  const double began = monotonicSeconds();
  std::optional<nb::python_error> failure;
  bool cancelled = false;
  try {
    co_await armvale->attr("connect")("disconnect_cb"_a = onLost, "buf"_a = *raw);
  } catch (nb::python_error& error) {
    if (cancellation(error)) {
      cancelled = true;
      failure.emplace(std::move(error));
    } else if (ordinary(error)) {
      failure.emplace(std::move(error));
    } else {
      throw;
    }
  }
  if (failure) {
    // A link that came up before the failure is not left behind.
    co_await abandonLink(self, *armvale, route);
    if (cancelled) throw *failure;
    logException("armvale.connect failed: " + macText, *failure, route);
    if (stale(self, *mac, epoch)) co_return nb::none();
    replyResult(self, *cmdId, *mac, false, str(errorText(*failure)));
    co_return nb::none();
  }
  {
    char took[48];
    std::snprintf(took, sizeof took, " (%.0fms)", (monotonicSeconds() - began) * 1000.0);
    logDebug("armvale.connect returned: " + macText + took, route);
  }
  if (!spec.is_none()) {
    nb::object topology = field(self, "_spec_topology").attr("get")(spec);
    if (!topology.is_none()) field(self, "_dongle_affinity")[*mac] = topology;
  }
  if (!linkUp(*armvale)) {
    if (stale(self, *mac, epoch)) co_return nb::none();
    replyResult(self, *cmdId, *mac, false, str("Connection failed"));
    co_return nb::none();
  }
  if (stale(self, *mac, epoch)) {
    logWarning("Stale connect completed for " + macText + ", tearing down", route);
    co_await abandonLink(self, *armvale, route);
    co_return nb::none();
  }
  // The shutdown walks the connections without this one; it waits for this attempt, which
  // therefore tears its link down itself. Nothing may come between this look and the
  // registration below: a connection registered before the walk is walked.
  if (shouldExit(self)) {
    const std::string line = "Connect completed during shutdown for " + macText + ", tearing down";
    logWarning(line, route);
    logController(line);
    co_await abandonLink(self, *armvale, route);
    replyResult(self, *cmdId, *mac, false, str("Error: worker exiting"));
    co_return nb::none();
  }

  // The connection takes over the attempt's link and loan.
  field(self, "_armvales")[*mac] = *armvale;
  field(self, "_armvale_epochs")[*mac] = epoch;
  field(self, "_armvale_loans")[*mac] = spec;
  (*attempt)["loan"] = nb::none();
  field(self, "_raw_bufs")[*mac] = *raw;
  field(self, "_device_states")[*mac] = "Connected";
  {
    ReconnectGuard guard;
    nb::object record = field(self, "_reconnect_info").attr("get")(*mac);
    if (!record.is_none()) record["attempts"] = 0;
  }
  static nb::handle reconnectForwarder =
      py::loopCallback(&forwardReconnectRequest, "on_reconnect_request").release();
  static nb::handle infoForwarder = py::loopCallback(&forwardDeviceInfo, "on_device_info_changed").release();
  nb::object context = nb::module_::import_("sensor.parsewell")
                           .attr("ProbelineDataCtx")(*armvale, *mac, *raw, partialOf(reconnectForwarder, {self, *mac}));
  field(self, "_data_ctxs")[*mac] = context;
  context.attr("on_device_info_changed") = partialOf(infoForwarder, {self, *mac});
  method(self, "_attach_link_param_listener")(*mac, *armvale);
  asyncio().attr("run_coroutine_threadsafe")(method(self, "_device_data_loop")(*mac), *dataLoop);
  publish(self, "state_changed", {{"device_mac", *mac}, {"state", str("Connected")}});

  if (reconnect) {
    nb::object settle = module.attr("_RECONNECT_SETTLE_SECONDS");
    logDebug("reconnect settle " + numberText(settle) + "s before Ready: " + macText, route);
    co_await asyncio().attr("sleep")(settle);
    if (!field(self, "_armvales").attr("get")(*mac).is(*armvale) ||
        text(field(self, "_device_states").attr("get")(*mac)) != "Connected") {
      const std::string line = "reconnect settle aborted, device gone: " + macText;
      logInfo(line, route);
      logController(line);
      co_return nb::none();
    }
  }
  publish(self, "state_changed", {{"device_mac", *mac}, {"state", str("Ready")}});
  logDebug("connect success, publishing result: " + macText, route);
  publish(self, "command_result",
          {{"cmd_id", *cmdId},
           {"device_mac", *mac},
           {"success", nb::bool_(true)},
           {"result", nb::bool_(true)},
           {"chip_type", module.attr("BLEChipType").attr(chip->member).attr("value")}});
  co_return nb::none();
}

// A wait on `future` that neither raises at its limit nor cancels it.
Coroutine waitDone(nb::object future, double limit) {
  co_await asyncio().attr("wait")(nb::make_tuple(future), "timeout"_a = limit);
  co_return nb::none();
}

// A late failure of an abandoned attempt is taken, so that nobody logs it.
void consumeLateFailure(nb::handle future) {
  if (!future.is_none() && !truth(future.attr("cancelled")())) future.attr("exception")();
}

// A clean-up in one of the handler's branches, only of this attempt's own connection.
Coroutine ownCleanup(nb::object self, nb::object mac, nb::object attempt, std::string failedLine) {
  nb::object own = attempt.attr("get")("armvale");
  if (own.is_none() || !field(self, "_armvales").attr("get")(mac).is(own)) co_return nb::none();
  std::optional<nb::python_error> failure;
  try {
    co_await method(self, "_cleanup_device")(mac, false, "only"_a = own);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    failure.emplace(std::move(error));
  }
  if (failure) logException(failedLine + text(mac), *failure, routeMac(mac));
  co_return nb::none();
}

void forgetAttempt(nb::handle attempts, nb::handle future) { attempts.attr("pop")(future, nb::none()); }

// An attempt is noted, for the shutdown to wait for, until its sequence has ended.
void noteAttempt(nb::handle self, nb::handle submitted, nb::handle mac) {
  nb::object attempts = field(self, "_connect_attempts");
  attempts[submitted] = mac;
  static nb::handle forget = py::loopCallback(&forgetAttempt, "_forget_connect_attempt").release();
  submitted.attr("add_done_callback")(partialOf(forget, {attempts}));
}

void releaseOwnLoan(nb::handle self, nb::handle mac, nb::handle attempt) {
  nb::object loan = attempt.attr("get")("loan");
  attempt["loan"] = nb::none();
  releaseLoan(self, mac, loan);
}

Coroutine connectHandling(nb::object self, nb::object cmd, double received) {
  pyasync::Local<nb::object> mac = nb::object(cmd["device_mac"]);
  pyasync::Local<nb::object> cmdId = cmd.attr("get")("cmd_id");
  const std::string macText = text(*mac);
  const std::string route = routeMac(*mac);

  scrivlet().attr("register_profile")(*mac);
  nb::object path = cmd.attr("get")("profile_log_path");
  // A log already open at that path stays as it is: a reconnect opens no second writer.
  if (!path.is_none() && truth(path) && !scrivlet().attr("get_profile_log_path")(*mac).equal(path))
    scrivlet().attr("enable_profile_log")(*mac, path);

  if (truth(field(self, "_armvales").attr("__contains__")(*mac))) {
    replyResult(self, *cmdId, *mac, true, nb::bool_(true));
    co_return nb::none();
  }
  // Once the worker leaves no attempt begins: the shutdown waits only for those under way.
  if (shouldExit(self)) {
    replyResult(self, *cmdId, *mac, false, str("Error: worker exiting"));
    co_return nb::none();
  }
  ensureDeviceLoops(self, *mac);
  pyasync::Local<nb::object> linkLoop = ensureArmvaleLoop(self);
  pyasync::Local<nb::object> epochs = field(self, "_connect_epochs");
  pyasync::Local<nb::object> epoch = nb::int_(epochs->attr("get")(*mac, 0)) + nb::int_(1);
  (*epochs)[*mac] = *epoch;

  // A reconnect answers nobody; a request is answered before its host stops waiting.
  std::optional<double> deadline;
  if (!truth(cmd.attr("get")("_is_reconnect"))) deadline = replyDeadline(self, cmd, received);
  double limit = constantSeconds("_CONNECT_TIMEOUT_SECONDS");
  if (deadline) limit = std::max(0.0, std::min(limit, *deadline - monotonicSeconds() - kTimeoutBranchReserveSeconds));

  pyasync::Local<nb::dict> attempt;
  (*attempt)["loan"] = nb::none();
  (*attempt)["armvale"] = nb::none();
  pyasync::Local<nb::object> submitted = asyncio().attr("run_coroutine_threadsafe")(
      method(self, "_do_connect_inner")(cmd, *epoch, "attempt"_a = *attempt), *linkLoop);
  noteAttempt(self, *submitted, *mac);
  pyasync::Local<nb::object> wrapped = asyncio().attr("wrap_future")(*submitted);
  co_await waitDone(*wrapped, limit);

  if (!truth(wrapped->attr("done")())) {
    logError("_do_connect timeout: " + macText, route);
    logController("connect timeout (" + numberText(nb::float_(limit)) + "s): " + macText);
    if (epochs->attr("get")(*mac).equal(*epoch)) (*epochs)[*mac] = *epoch + nb::int_(1);
    wrapped->attr("cancel")();
    static nb::handle consume = py::loopCallback(&consumeLateFailure, "_consume_late_failure").release();
    wrapped->attr("add_done_callback")(consume);
    pyasync::Local<nb::object> own = nb::object((*attempt)["armvale"]);
    if (!own->is_none() && field(self, "_armvales").attr("get")(*mac).is(*own))
      co_await dropLink(*own, withinDeadline(kStaleDisconnectSeconds, deadline));
    co_await ownCleanup(self, *mac, *attempt, "cleanup after connect timeout failed: ");
    // A sequence still winding down gives its loan back itself.
    if (truth(wrapped->attr("done")())) releaseOwnLoan(self, *mac, *attempt);
    replyResult(self, *cmdId, *mac, false, str("Connect timeout"));
    co_return nb::none();
  }
  if (truth(wrapped->attr("cancelled")())) {
    const std::string line = "connect cancelled (link lost mid-connect): " + macText;
    logWarning("_do_connect inner cancelled (link lost mid-connect): " + macText, route);
    logController(line);
    co_await ownCleanup(self, *mac, *attempt, "cleanup after connect cancel failed: ");
    releaseOwnLoan(self, *mac, *attempt);
    replyResult(self, *cmdId, *mac, false, str("Connect cancelled (link lost mid-connect)"));
    co_return nb::none();
  }
  std::string failureText;
  {
    nb::object failure = wrapped->attr("exception")();
    if (failure.is_none()) co_return nb::none();
    logExceptionOf("_do_connect failed: " + macText, failure, route);
    failureText = scrivlet::errorText(failure);
  }
  co_await ownCleanup(self, *mac, *attempt, "cleanup after connect failure failed: ");
  releaseOwnLoan(self, *mac, *attempt);
  replyResult(self, *cmdId, *mac, false, str(failureText));
  co_return nb::none();
}

}  // namespace

Coroutine doConnectInner(nb::object self, nb::object cmd, nb::object epoch, nb::object attempt) {
  if (!PyDict_Check(cmd.ptr())) py::raiseArgumentType("cmd", "dict", cmd);
  if (attempt.is_none()) attempt = nb::dict();
  std::optional<nb::python_error> failure;
  try {
    co_await connectSteps(self, cmd, epoch, attempt);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  // Whatever the end, a loan the connection did not take over goes back now.
  releaseOwnLoan(self, cmd.attr("get")("device_mac"), attempt);
  if (failure) throw *failure;
  co_return nb::none();
}

Coroutine doConnect(nb::object self, nb::object cmd) {
  const double received = monotonicSeconds();
  std::optional<nb::python_error> failure;
  try {
    co_await connectHandling(self, cmd, received);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    failure.emplace(std::move(error));
  }
  if (!failure) co_return nb::none();
  // Answered all the same: the host would otherwise wait out its whole time-out.
  nb::object mac = cmd.attr("get")("device_mac");
  logException("_do_connect failed: " + text(mac), *failure, routeMac(mac));
  replyResult(self, cmd.attr("get")("cmd_id"), mac, false, str(errorText(*failure)));
  co_return nb::none();
}

void attachLinkParamListener(nb::handle self, nb::handle mac, nb::handle armvale) {
  try {
    nb::object client = nb::getattr(armvale, "client", nb::none());
    nb::object backend = client.is_none() ? nb::none() : nb::getattr(client, "_backend", nb::none());
    nb::object connection = backend.is_none() ? nb::none() : nb::getattr(backend, "_connection", nb::none());
    if (connection.is_none() || !nb::hasattr(connection, "parameters")) return;
    static nb::handle listener = nativeCallback(&paramsUpdated, "_on_params_updated");
    connection.attr("on")("connection_parameters_update", partialOf(listener, {self, mac, client, connection}));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
}

}  // namespace corvix::radiohive
