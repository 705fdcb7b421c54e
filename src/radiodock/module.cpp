// sensor.radiodock: the worker host `Radiodock`, the application's side of the BLE worker.
// Loading the module starts nothing; the controller starts the host on first need.
#include <nanobind/nanobind.h>

#include "pyutil/call_py.h"
#include "pyutil/module_py.h"
#include "pyutil/referents_py.h"
#include "radiodock/radiodock_py.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace py = corvix::py;
namespace rd = corvix::radiodock;
using rd::Radiodock;
using Hold = nb::call_guard<py::HoldThreadAtExit>;
using Self = nb::pointer_and_handle<Radiodock>;

namespace {

// Setter argument spec shared by the slot and flag properties: the setter's parameter is named
// "value" and accepts None, so assigning None clears a slot or stores a false flag.
const auto anyValue = nb::for_setter(nb::arg("value").none());

// Read-only property over one nb::object member; the member pointer is a template argument, so
// each field gets its own capture-free lambdas, and Python code can read the object but cannot
// rebind the field.
template <nb::object Radiodock::*Field>
void objectField(nb::class_<Radiodock>& cls, const char* name, const char* doc) {
  cls.def_prop_ro(name, [](const Radiodock& host) { return host.*Field; }, doc);
}

template <nb::object Radiodock::*Field>
void slotField(nb::class_<Radiodock>& cls, const char* name, const char* doc) {
  // The setter borrows whatever handle it gets without checking it is callable, so any object,
  // None included, becomes the slot's value and is returned unchanged by the getter.
  cls.def_prop_rw(
      name, [](const Radiodock& host) { return host.*Field; },
      [](Radiodock& host, nb::handle value) { host.*Field = nb::borrow(value); }, anyValue, doc);
}

template <bool Radiodock::*Field>
void flagField(nb::class_<Radiodock>& cls, const char* name, const char* doc) {
  // Every read first calls forgetParentIfForked() on the host, so that step runs before the flag
  // is returned. The setter stores the Python truth of the value: True or 1 sets the flag, while
  // None, 0 or an empty container clears it.
  cls.def_prop_rw(
      name, [](Radiodock& host) { host.forgetParentIfForked(); return host.*Field; },
      [](Radiodock& host, nb::handle value) { host.*Field = PyObject_IsTrue(value.ptr()) == 1; }, anyValue, doc);
}

}  // namespace

// Runs once when sensor.radiodock is imported; it only binds the type, sets module attributes and
// registers the exit step, and starts no worker or thread.
CORVIX_MODULE(radiodock, m) {
  py::prepareModule();
  m.doc() = "The worker host: starts the BLE worker, sends it commands, matches replies and dispatches events.";

  // The worker class, read at each start.
  m.attr("Radiohive") = nb::module_::import_("sensor.radiohive").attr("Radiohive");
  // Imported only for their effects on import; the module objects are not kept.
  nb::module_::import_("sensor.kitbag");
  nb::module_::import_("sensor.scrivlet");
  // Called after the imports, so an interrupt held while they ran is raised here rather than being
  // lost.
  py::raiseHeldInterrupt();

  // The wait attributes below are plain module floats, so tests or callers can change them between
  // uses without rebuilding anything.
  m.attr("_TAG") = rd::kLogTag;
  // Waits in seconds, read at each use.
  m.attr("_REQUEST_PUT_SECONDS") = 1.0;     // a request's wait for room in the command queue
  m.attr("_TERMINATE_PUT_SECONDS") = 1.0;   // the stop's wait for room for "terminate"
  m.attr("_WORKER_EXIT_SECONDS") = 5.0;     // the stop's wait for the worker to end
  m.attr("_WORKER_KILL_SECONDS") = 2.0;     // and after its forced end
  m.attr("_LOOP_JOIN_SECONDS") = 2.0;       // the stop's wait for each loop thread
  // How long a connect whose caller has gone keeps its entry for the chip type of a late reply.
  m.attr("_LATE_REPLY_KEEP_SECONDS") = 60.0;
  // Where the result loop cannot watch pipes: the longest one pool thread's wait lasts.
  m.attr("_INTAKE_POOL_WAIT_SECONDS") = 0.1;

  // The type slots come from py::SelfReferents<Radiodock>, and instances accept weak references.
  nb::class_<Radiodock> cls(m, "Radiodock", nb::type_slots(py::SelfReferents<Radiodock>::slots),
                            nb::is_weak_referenceable(),
                            "The application's side of the BLE worker: its three queues, the worker process, the "
                            "loop threads \"Radiodock cmd\" and \"Radiodock result\", the requests waiting for "
                            "replies and the callback slots the controller binds.");
  // Every binding below is wrapped in the same HoldThreadAtExit call guard, held for the whole
  // call.
  cls.def(nb::init<>(), Hold(), "Makes the three queues; starts nothing.");

  // Self carries both the C++ pointer and the Python handle, and each rd:: function here is given
  // the handle s.h, not the pointer.
  cls.def("start", [](Self s) { rd::start(s.h); }, Hold(),
          "Starts the worker (spawned) and both loop threads; nothing when started. A start that fails leaves "
          "the host not started.");
  cls.def("stop", [](Self s) { rd::stop(s.h); }, Hold(),
          "Ends the worker, both loop threads and the queues, every wait bounded; nothing when not started.");
  cls.def("_start_result_loop", [](Self s) { rd::startResultLoop(s.h); }, Hold());
  cls.def("_start_cmd_loop", [](Self s) { rd::startCmdLoop(s.h); }, Hold());
  cls.def("_ensure_cmd_loop", [](Self s) { rd::ensureCmdLoop(s.h); }, Hold(),
          "Starts the command loop anew when it is missing or closed, while the host runs.");
  cls.def("_stop_result_loop", [](Self s) { rd::stopResultLoop(s.h); }, Hold());
  cls.def("_stop_cmd_loop", [](Self s) { rd::stopCmdLoop(s.h); }, Hold());

  // Both cmd and timeout accept None and are passed on untouched; timeout is 10.0 only when the
  // caller omits it.
  cls.def(
      "send_command_sync",
      [](Self s, nb::handle cmd, nb::handle timeout) { return rd::sendCommandSync(s.h, cmd, timeout); },
      "cmd"_a.none(), "timeout"_a.none() = 10.0, Hold(),
      "Sends cmd with a new cmd_id and reply_within = timeout and blocks for its reply, at most timeout "
      "seconds; the empty map when there is none.");
  cls.def(
      "send_command_async",
      [](Self s, nb::handle cmd, nb::handle timeout) { return rd::sendCommandAsync(s.h, cmd, timeout); },
      "cmd"_a.none(), "timeout"_a.none() = 10.0, Hold(),
      "Coroutine: sends cmd with a new cmd_id and reply_within = timeout; its reply, or the empty map on a "
      "full queue or when none comes within timeout.");
  // Uses the same rd::sendCommandAsync as send_command_async with one extra argument, and
  // on_late_reply has no default, so this name always supplies a late-reply handler.
  cls.def(
      "_send_command_async_with_late_reply",
      [](Self s, nb::handle cmd, nb::handle timeout, nb::handle onLateReply) {
        return rd::sendCommandAsync(s.h, cmd, timeout, onLateReply);
      },
      "cmd"_a.none(), "timeout"_a.none(), "on_late_reply"_a, Hold(),
      "send_command_async whose reply, when it comes after the awaiting caller has gone, is handed to "
      "on_late_reply(reply) on the host's own threads.");
  // Unlike the two send_command variants, cmd gets no cmd_id here and no reply is awaited or
  // matched.
  cls.def("send_command", [](Self s, nb::handle cmd) { rd::sendCommand(s.h, cmd); }, "cmd"_a.none(), Hold(),
          "Puts cmd on the command queue as it is, without waiting; a full queue loses it.");
  // scan_id defaults to None, which is passed through as None rather than as a generated id.
  cls.def("scan_once", [](Self s, nb::handle period, nb::handle scanId) { rd::scanOnce(s.h, period, scanId); },
          "period"_a.none(), "scan_id"_a.none() = nb::none(), Hold(),
          "Asks for one scan round of period milliseconds, answered by scan_once_result; an integer scan_id "
          "names the request, and its answer carries it back.");
  cls.def("start_scan", [](Self s, nb::handle period) { rd::startScan(s.h, period); }, "period"_a.none(), Hold(),
          "Asks for one round of periodic scanning, answered by devices.");
  cls.def("stop_scan", [](Self s) { rd::stopScan(s.h); }, Hold(), "Periodic scanning off.");

  // Only this binding gives its rd:: function an owning reference to the host (nb::borrow) instead
  // of the bare handle.
  cls.def("_consume_results", [](Self s) { return rd::consumeResults(nb::borrow(s.h)); }, Hold(),
          "Coroutine: the intake of both queues, run by the result loop.");
  cls.def("_dispatch_message", [](Self s, nb::handle msg) { rd::dispatchMessage(s.h, msg); }, "msg"_a.none(), Hold());
  cls.def("_handle_command_result", [](Self s, nb::handle msg) { rd::handleCommandResult(s.h, msg); },
          "msg"_a.none(), Hold());

  // These properties return the stored objects themselves; assigning to them from Python fails
  // because no setter is bound.
  objectField<&Radiodock::cmdQueue>(cls, "_cmd_queue", "Commands to the worker (50 entries).");
  objectField<&Radiodock::resultQueue>(cls, "_result_queue", "Replies and events from the worker.");
  objectField<&Radiodock::dataQueue>(cls, "_data_queue", "Data messages from the worker.");
  objectField<&Radiodock::worker>(cls, "_radiohive", "The worker process, or None.");
  objectField<&Radiodock::resultLoop>(cls, "_result_loop", "The loop of \"Radiodock result\", or None.");
  objectField<&Radiodock::resultThread>(cls, "_result_thread", "The thread \"Radiodock result\", or None.");
  objectField<&Radiodock::cmdLoop>(cls, "_cmd_loop", "The loop of \"Radiodock cmd\", or None.");
  objectField<&Radiodock::cmdThread>(cls, "_cmd_thread", "The thread \"Radiodock cmd\", or None.");
  objectField<&Radiodock::consumeTask>(cls, "_consume_task", "The intake's task, or None.");
  flagField<&Radiodock::started>(cls, "_started", "Whether the host runs a worker.");
  flagField<&Radiodock::shouldExit>(cls, "_should_exit", "Set by the stop: nothing more is dispatched.");
  // pendingView() is called on each read, so every access builds a new map and changes to it never
  // reach the host.
  cls.def_prop_ro(
      "_pending", [](Radiodock& host) { return host.pendingView(); },
      "The requests waiting for replies: cmd_id -> (waiter_type, waiter, container, loop), a copy.");
  // Callback slots the controller assigns; each is read by the host when a matching message is
  // dispatched.
  slotField<&Radiodock::onScanOnceResult>(cls, "on_scan_once_result", "Called with each scan_once_result.");
  slotField<&Radiodock::onScanResult>(cls, "on_scan_result", "Called with each devices message.");
  slotField<&Radiodock::onDeviceMessage>(cls, "on_device_message",
                                         "Called with (device_mac, message) for device events, data and chip types.");
  slotField<&Radiodock::onBackendInfo>(cls, "on_backend_info", "Called with each backend_info message.");
  slotField<&Radiodock::onScanError>(cls, "on_scan_error",
                                     "Called with each error message that names no device (a failed scan round).");
  slotField<&Radiodock::onWorkerGone>(cls, "on_worker_gone",
                                      "Called, without arguments, once the worker has ended by itself; the host "
                                      "then answers every request empty until it is stopped and started again.");

  // Registered for the Loops stage of kit exit, so hosts still started are stopped before the
  // interpreter tears down.
  py::atKitExit(py::ExitStage::Loops, [] {
    try {
      rd::stopStartedHostsAtExit();
    } catch (nb::python_error& error) {
      // A Python error from stopping is reported as unraisable and not propagated, so it cannot
      // end the exit step.
      error.discard_as_unraisable("stopping the worker host at exit");
    }
  });
}
