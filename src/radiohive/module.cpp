// sensor.radiohive: the BLE worker process `Radiohive`, a child of the platform's process
// class, with its constants and the functions that read advertisements. Loading
// the module starts nothing: every thread, loop and queue of the worker is made in the
// child process, by `run`.
#include <nanobind/nanobind.h>

#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "pyutil/module_py.h"
#include "radiohive/radiohive_py.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace py = corvix::py;
namespace rh = corvix::radiohive;
using rh::Coroutine;
using Hold = nb::call_guard<py::HoldThreadAtExit>;

namespace {

// An operation of the class: a native method that binds to the instance it is read from.
template <typename Function, typename... Extra>
void operation(nb::dict& members, const char* name, Function&& function, const Extra&... extra) {
  // The instance arrives as the first argument of each lambda. Every operation gets the same Hold
  // guard around its call. Argument names, defaults and docstrings are passed through in `extra`,
  // in the order given. Because the function is stored in a plain dict that later becomes the
  // class namespace, it is reached as an ordinary class attribute.
  members[name] = nb::cpp_function(std::forward<Function>(function), nb::is_method(), nb::name(name), Hold(), extra...);
}

// The functions that read an advertisement: (_device, adv), both positional or named.
template <nb::object (*Body)(nb::handle, nb::handle), const char* Name>
PyObject* advertisementEntry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The body's return value becomes the function's result. parseArguments fills `given` from the
  // fastcall vector and keyword names alike, so `f(d, a)` and `f(adv=a, _device=d)` reach Body
  // with the same two handles.
  return py::guardedCall([&] {
    PyObject* given[2];
    // The count 2 must equal the size of `given` and the number of names. The order of the names
    // fixes the positional order.
    py::parseArguments(Name, args, nargs, kwnames, {"_device", "adv"}, 2, given);
    return Body(nb::handle(given[0]), nb::handle(given[1]));
  });
}

// This constant is both the name parseArguments reports and the ml_name registered below, so both
// always show the function as Python sees it.
constexpr char kHearAdvertisement[] = "_hear_advertisement";

// A one-shot round's detection callback, bound to the round's table of what it heard.
PyObject* hearAdvertisementEntry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `heard` comes first so it can be bound ahead of time, leaving (device, adv) as the scanner's
  // detection callback. Nothing is returned to the scanner but None.
  return py::guardedCall([&] {
    PyObject* given[3];
    // Three names and a count of 3 must match `given`, as in the two-argument entry above.
    py::parseArguments(kHearAdvertisement, args, nargs, kwnames, {"heard", "device", "adv"}, 3, given);
    rh::hearAdvertisement(given[0], given[1], given[2]);
    return nb::none();
  });
}

// A string literal cannot be a pointer template argument, so each name is a namespace-scope array.
// advertisementEntry takes it as Name, and the table uses it as ml_name.
constexpr char kExtractMac[] = "_extract_mac";
constexpr char kSerializeDevice[] = "_serialize_device";
constexpr char kMatchDevice[] = "_match_device";

// Adapts matchDevice's C++ bool to the `nb::object(nb::handle, nb::handle)` shape that
// advertisementEntry's Body parameter requires.
nb::object matchDeviceResult(nb::handle device, nb::handle adv) { return nb::bool_(rh::matchDevice(device, adv)); }

// With METH_FASTCALL | METH_KEYWORDS, CPython calls each entry with the (args, nargs, kwnames)
// shape it parses. A docstring whose first line is `name($module, /, ...)` followed by `--` and a
// blank line becomes `__text_signature__`, which inspect.signature reads. The null entry ends the
// table, and the loop below stops on it.
PyMethodDef advertisementDefinitions[] = {
    {kExtractMac, py::cFunction(advertisementEntry<&rh::extractMac, kExtractMac>), METH_FASTCALL | METH_KEYWORDS,
     "_extract_mac($module, /, _device, adv)\n--\n\n"
     "The device MAC from the advertisement's service data (0xFFD0 in order, else 0x1812 reversed), or None."},
    {kSerializeDevice, py::cFunction(advertisementEntry<&rh::serializeDevice, kSerializeDevice>), METH_FASTCALL | METH_KEYWORDS,
     "_serialize_device($module, /, _device, adv)\n--\n\n"
     "The scan record of a device (address, name, rssi, mac, service_uuids, service_data), or None without a MAC."},
    {kMatchDevice, py::cFunction(advertisementEntry<&matchDeviceResult, kMatchDevice>), METH_FASTCALL | METH_KEYWORDS,
     "_match_device($module, /, _device, adv)\n--\n\n"
     "True for a named device that lists the sensor service."},
    {kHearAdvertisement, py::cFunction(hearAdvertisementEntry), METH_FASTCALL | METH_KEYWORDS,
     "_hear_advertisement($module, /, heard, device, adv)\n--\n\n"
     "Notes in the dict heard, under the device's address, the device, the advertisement and the moment."},
    {nullptr, nullptr, 0, nullptr}};

// Stored as the class's `__doc__`, separate from the module docstring set below.
const char* const kDoc =
    "The BLE worker: the child process that owns every Bluetooth activity of the kit. Created by the "
    "worker host with its command, result and data queues and the log settings; run() is the whole life "
    "of the process.";

}  // namespace

CORVIX_MODULE(radiohive, m) {
  py::prepareModule();
  // The module's own docstring, distinct from the Radiohive class docstring.
  m.doc() = "The BLE worker process: commands in, replies, events and data out, scanning and USB dongles.";

  // --- loaded with the module -----------------------------------------------------------
  nb::module_ multiprocessing = nb::module_::import_("multiprocessing");
  // Imported only so they load now. The returned modules are dropped, and a failed import raises
  // while this module loads.
  for (const char* name : {"asyncio", "os", "platform", "queue", "threading", "time"})
    nb::module_::import_(name);
  // Each re-exported name holds the object bleak had at load time. A later rebinding inside bleak
  // is not seen here.
  nb::module_ bleak = nb::module_::import_("bleak");
  m.attr("bleak") = bleak;
  m.attr("BleakScanner") = bleak.attr("BleakScanner");
  m.attr("AdvertisementData") = bleak.attr("AdvertisementData");
  m.attr("stickport") = nb::module_::import_("sensor.stickport");
  m.attr("kitbag") = nb::module_::import_("sensor.kitbag");
  // The listed tapewright names are re-exported under the same names, again as the objects present
  // at load.
  nb::module_ tapewright = nb::module_::import_("sensor.tapewright");
  for (const char* name : {"BIN_RECORD_CMD_SEND", "BIN_RECORD_CONFIG", "BIN_RECORD_DATA", "BIN_RECORD_EVENT",
                           "decode_bin_config", "iter_bin_records"})
    m.attr(name) = tapewright.attr(name);
  m.attr("BLEChipType") = nb::module_::import_("sensor.peerstub").attr("BLEChipType");
  m.attr("Scrivlet") = nb::module_::import_("sensor.scrivlet").attr("Scrivlet");
  py::raiseHeldInterrupt();

  // --- constants, read at each use ----------------------------------------------------------
  m.attr("_TAG") = rh::kLogTag;
  // Each identifier is a full 128-bit UUID string written in lowercase.
  m.attr("SERVICE_GUID") = "0000ffd0-0000-1000-8000-00805f9b34fb";
  m.attr("RFSTAR_SERVICE_GUID") = "00001812-0000-1000-8000-00805f9b34fb";
  m.attr("TVZ_CMD_NOTIFY_CHAR_UUID") = "f000ffe1-0451-4000-b000-000000000000";
  m.attr("TVZ_DATA_NOTIFY_CHAR_UUID") = "f000ffe2-0451-4000-b000-000000000000";
  m.attr("RFSTAR_CMD_UUID") = "00000002-0000-1000-8000-00805f9b34fb";
  m.attr("RFSTAR_DATA_UUID") = "00000003-0000-1000-8000-00805f9b34fb";
  // Both capacities are copied from kitbag once, at load. The publisher's overload rule compares
  // the message queue's size with the result queue's capacity.
  m.attr("BLEAK_RESULT_QUEUE_MAXSIZE") = m.attr("kitbag").attr("BLEAK_RESULT_QUEUE_MAXSIZE");
  m.attr("BLEAK_DATA_QUEUE_MAXSIZE") = m.attr("kitbag").attr("BLEAK_DATA_QUEUE_MAXSIZE");
  m.attr("_MAX_RECONNECT_ATTEMPTS") = 5;
  m.attr("_RECONNECT_DELAY_SECONDS") = 1.0;
  m.attr("_CONNECT_TIMEOUT_SECONDS") = 25.0;
  // The watchdog's 40 s is longer than one connect timeout plus the settle time, 25 + 1 = 26 s.
  m.attr("_RECONNECT_WATCHDOG_SECONDS") = 40.0;
  m.attr("_RECONNECT_SETTLE_SECONDS") = 1.0;
  m.attr("_SCAN_ROUND_GRACE_SECONDS") = 5.0;
  m.attr("_SCAN_EMPTY_ROUND_TRANSPORT_RESET") = 3;
  m.attr("_MAIN_LOOP_STALL_SECONDS") = 1.0;
  m.attr("_STOP_STREAM_TIMEOUT_SECONDS") = 6.0;
  m.attr("_CLIENT_DISCONNECT_TIMEOUT_SECONDS") = 6.0;
  m.attr("_MULTI_START_MAX_ATTEMPTS") = 3;
  m.attr("_MULTI_START_DELAY_DISPERSION_MAX_MS") = 5;
  m.attr("_MULTI_START_FIRST_PACKET_TIMEOUT_SECONDS") = 2.0;
  // The aligned start's share of the host's wait for its reply: the least time left with
  // which an attempt is begun, and the time kept back for the stop after it (a stop pass
  // may wait out the write gate's 5 s for a device that does not write); each at most a
  // third of what is left.
  m.attr("_MULTI_START_ATTEMPT_SECONDS") = 3.0;
  // Worked case for the "at most a third" rule: with 9 s left, a third is 3 s, so the attempt
  // floor stays at 3.0 and the reserve is cut from 6.0 to 3.0. With 29 s left, a third is about
  // 9.7 s, so both values stand.
  m.attr("_MULTI_START_STOP_RESERVE_SECONDS") = 6.0;
  // The dispatcher's wait for one per-device command.
  m.attr("_DEVICE_COMMAND_TIMEOUT_SECONDS") = 25.0;
  // From "terminate" to the end of the process: inside the host's wait for it to end.
  m.attr("_SHUTDOWN_SECONDS") = 4.5;
  // The host's waits for replies to the commands whose work may outlast them, when a
  // command does not state its own; the worker answers before they end, by the margin.
  {
    // Keyed by command name. A command not listed here has no entry. For "connect" the worker's
    // reply is due by 10 − 1 = 9 s, given _REPLY_MARGIN_SECONDS.
    nb::dict waits;
    waits["connect"] = 10.0;
    waits["disconnect"] = 10.0;
    waits["multi_start_notification"] = 30.0;
    waits["multi_stop_notification"] = 10.0;
    m.attr("_HOST_REPLY_WAIT_SECONDS") = waits;
  }
  // Equal to _CONNECT_TIMEOUT_SECONDS. With the 1.0 s margin, a dongle connect is answered within
  // 24 s.
  m.attr("_HOST_DONGLE_CONNECT_WAIT_SECONDS") = 25.0;
  m.attr("_REPLY_MARGIN_SECONDS") = 1.0;
  // How many scan listings are kept for connecting; beyond it the oldest are forgotten.
  m.attr("_MAX_LISTED_DEVICES") = 4096;
  // A data loop's pause before it runs a failed pump again.
  m.attr("_DATA_LOOP_RESTART_SECONDS") = 0.5;

  // The device's settling time after a function-switch change, before its mask is written.
  m.attr("_FUNCTION_SWITCH_SETTLE_SECONDS") = 0.5;

  // --- advertisements: C-API builtins, as bleak checks the parameters of a scanner's
  // detection callback through inspect.signature, which nanobind's functions do not answer.
  for (PyMethodDef* definition = advertisementDefinitions; definition->ml_name; ++definition) {
    // The module is passed as the functions' self, which is why each entry ignores its first
    // parameter and the signature shows `$module`. The new reference is stolen. A null result
    // means an exception is already set, and it is rethrown.
    nb::object function = nb::steal(PyCFunction_NewEx(definition, m.ptr(), nb::str("sensor.radiohive").ptr()));
    if (!function.is_valid()) throw nb::python_error();
    // Bound under ml_name, the same constant the entry uses when reporting argument errors.
    m.attr(definition->ml_name) = function;
  }

  // Adds `_MessageQueue` and the cleanup-lock class to the module, beside the advertisement
  // functions.
  rh::bindMessageQueue(m);
  rh::bindCleanupLock(m);

  // --- the class --------------------------------------------------------------------------------
  nb::dict members;
  // A class is pickled by module and qualified name. Setting both lets multiprocessing find the
  // class again as `sensor.radiohive.Radiohive` when it pickles the process object.
  members["__module__"] = "sensor.radiohive";
  members["__qualname__"] = "Radiohive";
  members["__doc__"] = kDoc;
  // Read by classify when a message is put. "sigframe" is sent to the data lane before this tuple
  // is consulted, so listing it here never changes its lane. The other listed types become
  // droppable, and every unlisted type is important.
  members["_DROPABLE_MSG_TYPES"] = nb::make_tuple("sigframe", "devices", "scan_once_result", "error");

  // The three queues are required arguments. The log settings default to no log directory, file
  // output on, debug on, and no controller log path. `.none()` lets None through for each.
  operation(
      members, "__init__",
      [](nb::handle self, nb::handle cmdQueue, nb::handle resultQueue, nb::handle dataQueue, nb::handle logDir,
         nb::handle fileOutputEnabled, nb::handle debugEnabled, nb::handle controllerLogPath) {
        rh::initWorker(self, cmdQueue, resultQueue, dataQueue, logDir, fileOutputEnabled, debugEnabled,
                       controllerLogPath);
      },
      "cmd_queue"_a.none(), "result_queue"_a.none(), "data_queue"_a.none(), "log_dir"_a.none() = nb::none(),
      "file_output_enabled"_a.none() = true, "debug_enabled"_a.none() = true,
      "controller_log_path"_a.none() = nb::none());
  // The message type is taken positionally and every other keyword becomes a field. Arbitrary
  // keyword names are accepted.
  operation(
      members, "_publish",
      [](nb::handle self, nb::handle msgType, nb::kwargs fields) { rh::publish(self, msgType, fields); },
      "msg_type"_a.none(), "fields"_a, "Queues one message (type, then the fields) for the host.");
  // Unlike `_publish`, this moves what is already queued rather than adding a message.
  operation(members, "_flush_msg_queue", [](nb::handle self) { rh::flushMsgQueue(self); },
            "Moves what is left in the message queue to the host's queues (shutdown).");
  operation(
      members, "_put_data_queue_blocking", [](nb::handle self, nb::handle msg) { rh::putDataQueueBlocking(self, msg); },
      "msg"_a.none());
  // Runs as a thread body. The call returns when publisherLoop returns.
  operation(members, "_publisher_loop", [](nb::handle self) { rh::publisherLoop(self); },
            "Body of the thread RadiohivePublisher.");
  operation(members, "_scan_dongle_kwargs", [](nb::handle self) { return rh::scanDongleKwargs(self); });
  operation(
      members, "_assign_dongle", [](nb::handle self, nb::handle mac) { return rh::assignDongle(self, mac); },
      "device_mac"_a.none());
  // The timeout defaults to 10.0 s. Parameters taken as nb::object are moved into the call, so the
  // callee gets the references with no extra increment.
  operation(
      members, "_wait_scan_dongle_release",
      [](nb::object self, nb::object mac, nb::object timeout) {
        return rh::waitScanDongleRelease(std::move(self), std::move(mac), std::move(timeout));
      },
      "device_mac"_a.none(), "timeout"_a.none() = 10.0);
  operation(
      members, "_release_dongle", [](nb::handle self, nb::handle mac) { rh::releaseDongle(self, mac); },
      "device_mac"_a.none());
  // `topo_map` is optional here but required by `_apply_dongle_specs` below.
  operation(
      members, "_on_dongle_specs_changed",
      [](nb::handle self, nb::handle specs, nb::handle topology) { rh::onDongleSpecsChanged(self, specs, topology); },
      "new_specs"_a.none(), "topo_map"_a.none() = nb::none());
  operation(
      members, "_apply_dongle_specs",
      [](nb::handle self, nb::handle specs, nb::handle topology) { rh::applyDongleSpecs(self, specs, topology); },
      "new_specs"_a.none(), "topo_map"_a.none());
  operation(members, "_retry_pending_scan", [](nb::handle self) { rh::retryPendingScan(self); });
  operation(
      members, "_discard_dongle_transport",
      [](nb::object, nb::object spec) { return rh::discardDongleTransport(std::move(spec)); }, "spec"_a.none());
  operation(
      members, "_note_scan_round_result",
      [](nb::object self, nb::object spec, nb::object count) {
        return rh::noteScanRoundResult(std::move(self), std::move(spec), std::move(count));
      },
      "spec"_a.none(), "device_count"_a.none());
  operation(
      members, "_handle_dongle_departed",
      [](nb::handle self, nb::handle departed) { rh::handleDongleDeparted(self, departed); },
      "departed_specs"_a.none());
  operation(
      members, "_init_scanner", [](nb::handle self, nb::handle kwargs) { rh::initScanner(self, kwargs); },
      "kwargs"_a.none());
  // Both return the loop, starting it on first need. If the stored loop is not open, a new named
  // thread running kitbag's `start_loop` is started and both the loop and thread fields are
  // replaced.
  operation(members, "_ensure_armvale_loop", [](nb::handle self) { return rh::ensureArmvaleLoop(self); });
  operation(members, "_ensure_scan_loop", [](nb::handle self) { return rh::ensureScanLoop(self); });
  // If the MAC's command and data loops are both open, this only adds a cleanup lock when one is
  // missing. Otherwise it starts a new command loop, ensures the armvale loop, and starts a
  // Data-kind loop. All four registry entries and the lock are then replaced.
  operation(
      members, "_ensure_device_loops", [](nb::handle self, nb::handle mac) { rh::ensureDeviceLoops(self, mac); },
      "device_mac"_a.none());
  // Cancels the MAC's battery task on its command loop and removes both loops from the registries.
  // Each loop is asked to stop, with 0.5 s of grace for cancelled tasks. Each thread is then
  // joined for up to 2 s, and only loops whose thread has ended are closed. A MAC with no loops
  // just has its entries popped.
  operation(
      members, "_stop_device_loops", [](nb::handle self, nb::handle mac) { rh::stopDeviceLoops(self, mac); },
      "device_mac"_a.none());
  // Docstring only. Everything the process does happens inside runWorker.
  operation(members, "run", [](nb::handle self) { rh::runWorker(self); },
            "The child process: start-up, the command loop until \"terminate\", shutdown.");
  operation(members, "_run_main", [](nb::object self) { return rh::runMain(std::move(self)); });
  operation(members, "_main_loop", [](nb::object self) { return rh::mainLoop(std::move(self)); });
  // The loop, stop and failure objects are handed to readCommands as they are. It runs on its own
  // thread.
  operation(
      members, "_read_commands",
      [](nb::handle self, nb::handle loop, nb::handle stop, nb::handle failure) {
        rh::readCommands(self, loop, stop, failure);
      },
      "loop"_a.none(), "stop"_a.none(), "failure"_a.none(), "Body of the thread RadiohiveCommandReader.");
  operation(members, "_cleanup_all_devices", [](nb::object self) { return rh::cleanupAllDevices(std::move(self)); });
  operation(
      members, "_handle_command",
      [](nb::object self, nb::object cmd) { return rh::handleCommand(std::move(self), std::move(cmd)); },
      "cmd"_a.none());
  // `period` is turned into an int by py::toInt, which reports errors under the name "period".
  // `scan_id` defaults to None.
  operation(
      members, "_do_scan_once",
      [](nb::object self, nb::handle period, nb::object scanId) {
        return rh::doScanOnce(std::move(self), nb::int_(py::toInt(period, "period")), std::move(scanId));
      },
      "period"_a.none(), "scan_id"_a.none() = nb::none());
  operation(
      members, "_do_start_scan",
      [](nb::object self, nb::handle period) {
        return rh::doStartScan(std::move(self), nb::int_(py::toInt(period, "period")));
      },
      "period"_a.none());
  // `once` is reduced to a real bool through its truth value, so 1, "x" or a non-empty list all
  // arrive as True.
  operation(
      members, "_run_scan_round_on_dongle_loop",
      [](nb::object self, nb::handle period, nb::object spec, nb::object kwargs, nb::handle once) {
        return rh::runScanRoundOnDongleLoop(std::move(self), nb::int_(py::toInt(period, "period")), std::move(spec),
                                            std::move(kwargs), nb::bool_(rh::truth(once)));
      },
      "period"_a.none(), "spec"_a.none(), "kwargs"_a.none(), "once"_a.none());
  // Same conversions as the dongle-loop variant: an int period and a bool `once`.
  operation(
      members, "_run_scan_round",
      [](nb::object self, nb::handle period, nb::object spec, nb::object kwargs, nb::handle once) {
        return rh::runScanRound(std::move(self), nb::int_(py::toInt(period, "period")), std::move(spec),
                                std::move(kwargs), nb::bool_(rh::truth(once)));
      },
      "period"_a.none(), "spec"_a.none(), "kwargs"_a.none(), "once"_a.none());
  operation(
      members, "_process_ble_devices",
      [](nb::handle self, nb::handle found) { return rh::processBleDevices(self, found); }, "found_devices"_a.none());

  // --- connection life ------------------------------------------------------------------------
  operation(
      members, "_do_connect", [](nb::object self, nb::object cmd) { return rh::doConnect(std::move(self), std::move(cmd)); },
      "cmd"_a.none());
  // `attempt` defaults to None, while `epoch` must be given.
  operation(
      members, "_do_connect_inner",
      [](nb::object self, nb::object cmd, nb::object epoch, nb::object attempt) {
        return rh::doConnectInner(std::move(self), std::move(cmd), std::move(epoch), std::move(attempt));
      },
      "cmd"_a.none(), "epoch"_a.none(), "attempt"_a.none() = nb::none());
  operation(
      members, "_attach_link_param_listener",
      [](nb::handle self, nb::handle mac, nb::handle armvale) { rh::attachLinkParamListener(self, mac, armvale); },
      "device_mac"_a.none(), "armvale"_a.none());
  // By default the client is not disconnected, with no `only` and no deadline.
  operation(
      members, "_cleanup_device",
      [](nb::object self, nb::object mac, nb::object disconnectClient, nb::object only, nb::object deadline) {
        return rh::cleanupDevice(std::move(self), std::move(mac), std::move(disconnectClient), std::move(only),
                                 std::move(deadline));
      },
      "device_mac"_a.none(), "disconnect_client"_a.none() = false, "only"_a.none() = nb::none(),
      "deadline"_a.none() = nb::none());
  operation(
      members, "_cleanup_and_reconnect",
      [](nb::object self, nb::object mac, nb::object only) {
        return rh::cleanupAndReconnect(std::move(self), std::move(mac), std::move(only));
      },
      "device_mac"_a.none(), "only"_a.none() = nb::none());
  operation(
      members, "_do_disconnect",
      [](nb::object self, nb::object cmd) { return rh::doDisconnect(std::move(self), std::move(cmd)); }, "cmd"_a.none());
  operation(
      members, "_schedule_reconnect", [](nb::handle self, nb::handle mac) { rh::scheduleReconnect(self, mac); },
      "device_mac"_a.none());
  operation(
      members, "_delayed_reconnect",
      [](nb::object self, nb::object mac) { return rh::delayedReconnect(std::move(self), std::move(mac)); },
      "device_mac"_a.none());
  operation(
      members, "_do_reconnect",
      [](nb::object self, nb::object mac) { return rh::doReconnect(std::move(self), std::move(mac)); },
      "device_mac"_a.none());
  operation(members, "_retry_pending_reconnects", [](nb::handle self) { rh::retryPendingReconnects(self); });
  operation(
      members, "_cancel_pending_reconnect",
      [](nb::handle self, nb::handle mac) { rh::cancelPendingReconnect(self, mac); }, "device_mac"_a.none());
  operation(
      members, "_arm_reconnect_watchdog",
      [](nb::handle self, nb::handle mac, nb::handle attempt) { rh::armReconnectWatchdog(self, mac, attempt); },
      "device_mac"_a.none(), "attempt"_a.none());
  operation(
      members, "_disarm_reconnect_watchdog",
      [](nb::handle self, nb::handle mac, nb::handle attempt) { rh::disarmReconnectWatchdog(self, mac, attempt); },
      "device_mac"_a.none(), "attempt"_a.none() = nb::none());
  operation(
      members, "_reconnect_watchdog_fired",
      [](nb::handle self, nb::handle mac, nb::handle attempt) { rh::reconnectWatchdogFired(self, mac, attempt); },
      "device_mac"_a.none(), "attempt"_a.none());
  operation(
      members, "_reconnect_watchdog_cleanup",
      [](nb::object self, nb::object mac, nb::object spec, nb::object epoch) {
        return rh::reconnectWatchdogCleanup(std::move(self), std::move(mac), std::move(spec), std::move(epoch));
      },
      "device_mac"_a.none(), "spec"_a.none(), "epoch"_a.none() = nb::none());
  // --- device set-up relay and battery reads
  operation(
      members, "_do_init", [](nb::object self, nb::dict cmd) { return rh::doInit(std::move(self), std::move(cmd)); },
      "cmd"_a, "Runs the device set-up, reads the battery once, starts its poll; answers the command.");
  // The same dict check applies here, as it does to every command typed as nb::dict below.
  operation(
      members, "_do_get_battery",
      [](nb::object self, nb::dict cmd) { return rh::doGetBattery(std::move(self), std::move(cmd)); }, "cmd"_a,
      "Reads the battery once, publishes the level and answers the command with it.");
  // Typed nb::str, so a non-string MAC is refused by nanobind before batteryLoop is called.
  operation(
      members, "_battery_loop",
      [](nb::object self, nb::str mac) { return rh::batteryLoop(std::move(self), std::move(mac)); }, "device_mac"_a,
      "The device's battery poll, at the interval its last successful init recorded.");
  // Streaming: the data loop, stream start and stop, replay.
  operation(
      members, "_device_data_loop",
      [](nb::object self, nb::object mac) {
        // Here `device_mac` allows None at binding time. This explicit check then refuses None and
        // every other non-string with an argument-type error that names "str".
        if (!PyUnicode_Check(mac.ptr())) py::raiseArgumentType("device_mac", "str", mac);
        return rh::deviceDataLoop(std::move(self), std::move(mac));
      },
      "device_mac"_a.none(), "Runs the pump of the MAC's data context, publishing what it delivers.");
  operation(
      members, "_do_start_notification",
      [](nb::object self, nb::object cmd) { return rh::doStartNotification(std::move(self), std::move(cmd)); },
      "cmd"_a.none());
  operation(
      members, "_do_stop_notification",
      [](nb::object self, nb::object cmd) { return rh::doStopNotification(std::move(self), std::move(cmd)); },
      "cmd"_a.none());
  operation(
      members, "_do_replay_bin",
      [](nb::object self, nb::object cmd) { return rh::doReplayBin(std::move(self), std::move(cmd)); },
      "cmd"_a.none(), "Plays a recording through the MAC's data context; one reply at the end.");
  // Both values are passed through untouched. Any pacing rule lives in replayPaceSleep.
  operation(
      members, "_replay_pace_sleep",
      [](nb::object self, nb::object seconds, nb::object ctrl) {
        return rh::replayPaceSleep(std::move(self), std::move(seconds), std::move(ctrl));
      },
      "seconds"_a.none(), "ctrl"_a.none());

  // --- multi-device start and stop ---------------------------------------------------------
  operation(
      members, "_do_multi_start_notification",
      [](nb::object self, nb::object cmd) { return rh::doMultiStartNotification(std::move(self), std::move(cmd)); },
      "cmd"_a.none());
  operation(
      members, "_do_multi_stop_notification",
      [](nb::object self, nb::object cmd) { return rh::doMultiStopNotification(std::move(self), std::move(cmd)); },
      "cmd"_a.none());
  operation(
      members, "_do_multi_start_notification_inner",
      [](nb::object self, nb::object cmd) {
        return rh::doMultiStartNotificationInner(std::move(self), std::move(cmd));
      },
      "cmd"_a.none());
  operation(
      members, "_do_multi_stop_notification_inner",
      [](nb::object self, nb::object cmd) { return rh::doMultiStopNotificationInner(std::move(self), std::move(cmd)); },
      "cmd"_a.none());
  operation(
      members, "_multi_start_once",
      [](nb::object self, nb::object targets) { return rh::multiStartOnce(std::move(self), std::move(targets)); },
      "targets"_a.none());
  operation(
      members, "_multi_stop_once",
      [](nb::object self, nb::object targets) { return rh::multiStopOnce(std::move(self), std::move(targets)); },
      "targets"_a.none());
  // The defaults are the constants as the module defines them.
  operation(
      members, "_multi_start_aligned",
      [](nb::object self, nb::object targets, nb::object dispersion, nb::object attempts) {
        // The defaults are the module constants' objects captured once, at load. Unlike the
        // constants read at each use, rebinding `_MULTI_START_MAX_ATTEMPTS` later does not change
        // this default.
        return rh::multiStartAligned(std::move(self), std::move(targets), std::move(dispersion), std::move(attempts));
      },
      "targets"_a.none(), "max_dispersion_ms"_a.none() = m.attr("_MULTI_START_DELAY_DISPERSION_MAX_MS"),
      "max_attempts"_a.none() = m.attr("_MULTI_START_MAX_ATTEMPTS"));
  // The timeout has no default and must always be given.
  operation(
      members, "_await_first_packet_delays",
      [](nb::object self, nb::object macs, nb::object timeout) {
        return rh::awaitFirstPacketDelays(std::move(self), std::move(macs), std::move(timeout));
      },
      "macs"_a.none(), "timeout"_a.none());

  // --- parameters and device modes
  operation(
      members, "_do_get_param",
      [](nb::object self, nb::dict cmd) { return rh::doGetParam(std::move(self), std::move(cmd)); }, "cmd"_a,
      "Reads one parameter of an initialised device; answers the command with its value.");
  // Only dicts are accepted, and the result is one reply, as the docstring says.
  operation(
      members, "_do_set_param",
      [](nb::object self, nb::dict cmd) { return rh::doSetParam(std::move(self), std::move(cmd)); }, "cmd"_a,
      "Writes one parameter of an initialised device (switches, filters, sample rate, logs, modes); one reply.");
  // Answers "OK" only when the device replies with data.
  operation(
      members, "_do_set_tonara_mode",
      [](nb::object self, nb::dict cmd) { return rh::doSetTonaraMode(std::move(self), std::move(cmd)); }, "cmd"_a,
      "Sends the device its mode command; answers \"OK\" when the device answered with data.");
  operation(
      members, "_do_set_tonara_app_control",
      [](nb::object self, nb::dict cmd) { return rh::doSetTonaraAppControl(std::move(self), std::move(cmd)); },
      "cmd"_a, "Sends the device an application-control action; answers \"OK\" when the device answered with data.");

  // Radiohive derives directly from multiprocessing.Process, so `start()` runs the bound `run` in
  // the child.
  nb::object base = multiprocessing.attr("Process");
  // Built with builtins.type, the class is an ordinary Python class. Its instances have a
  // `__dict__`, which is where fields such as `_event_loops` and `_msg_queue` are stored and read.
  m.attr("Radiohive") = nb::module_::import_("builtins").attr("type")("Radiohive", nb::make_tuple(base), members);
}
