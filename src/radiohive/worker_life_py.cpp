// The worker process's life: the constructor (in the application process), then in the
// child the start-up, the main coroutine on the main loop, and the shutdown in its fixed
// order.
//
// The worker ends with its application however the application ends. The daemon flag
// covers only an application that runs its exit hooks; for one killed or ended by a signal,
// the main loop looks at the application at each of its checks (this process re-parented,
// or the application's end of the start-up pipe closed), which works everywhere, and on
// Linux the kernel's parent-end signal has it look at once. That signal only prompts the
// look: it also comes when merely the thread that started the worker ends.
//
// Shutdown runs against one deadline, counted from the "terminate" command: the host
// waits a bounded time for the process to end and then kills it, and a kill would cut
// off the last log lines and leave dongle transports open. Each step gets at most its
// own limit and never more than leaves the steps after it their share.
#include <thread>

#include "base/heap_policy.h"
#include "base/parent_end.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"
#include "scrivlet/scrivlet_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

nb::object scrivletClass() { return nb::module_::import_("sensor.scrivlet").attr("Scrivlet"); }
nb::object stickport() { return nb::module_::import_("sensor.stickport"); }

void checkOptionalText(nb::handle value, const char* name) {
  if (!value.is_none() && !PyUnicode_Check(value.ptr())) py::raiseArgumentType(name, "str", value);
}

// Start-up step 8: the dongle list, its port identities and the backend line.
void noteDongles(nb::handle self, nb::handle pool) {
  if (pool.is_none()) {
    logInfo("BLE backend: bleak (native)");
    return;
  }
  setField(self, "_dongle_specs", nb::list(pool.attr("transport_specs")));
  try {
    nb::object detected = stickport().attr("detect_usb_dongle_specs")("with_topology"_a = true);
    nb::object topology = detected[1];
    setField(self, "_spec_topology", topology);
    if (nb::len(topology) > 0) logInfo("dongle topology: " + topologyText(topology));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;  // the topology is a nicety: any failure is passed over
  }
  logInfo("BLE backend: bumble (" + specsText(pool.attr("transport_specs")) + ")");
}

nb::object transportText(nb::handle pool) {
  if (pool.is_none()) return str("");
  return str(",").attr("join")(pool.attr("transport_specs"));
}

void allowSingleThreadedApartment() {
  if (text(nb::module_::import_("platform").attr("system")()) != "Windows") return;
  nb::object allow;
  try {
    allow = nb::module_::import_("bleak.backends.winrt.util").attr("allow_sta");
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
    logException("Unexpected error", error);
    return;
  }
  allow();
}

void startMonitor(nb::handle self) {
  try {
    nb::object monitor = stickport().attr("create_hotplug_monitor")(self.attr("_on_dongle_specs_changed"),
                                                                      field(self, "_dongle_specs"));
    if (monitor.is_none()) return;
    monitor.attr("start")();
    setField(self, "_dongle_monitor", monitor);
  } catch (nb::python_error& error) {
    // Without a monitor the worker still serves the dongles it has: it only misses changes.
    if (!ordinary(error)) throw;
    logException("Dongle hotplug monitor unavailable, continuing without it: " + errorText(error), error);
  }
}

// A task left over on a loop about to close: its failure logged, and when it still runs,
// left to end with the process without a complaint at collection.
void settleTask(nb::handle task) {
  if (!truth(task.attr("done")())) {
    nb::setattr(task, "_log_destroy_pending", nb::bool_(false));
    return;
  }
  if (truth(task.attr("cancelled")())) return;
  nb::object failure = task.attr("exception")();
  if (!failure.is_none()) logExceptionOf("Unexpected error", failure);
}

// Runs `work` to its end on a new event loop of this thread, then cancels what is left on
// it (given `grace` seconds to end) and closes it.
void runOnNewLoop(nb::object work, double grace) {
  nb::module_ aio = asyncio();
  nb::object loop = aio.attr("new_event_loop")();
  aio.attr("set_event_loop")(loop);
  std::optional<nb::python_error> failure;
  try {
    loop.attr("run_until_complete")(work);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  work.reset();
  try {
    nb::object pending = aio.attr("all_tasks")(loop);
    for (nb::handle task : pending) task.attr("cancel")();
    if (nb::len(pending) > 0)
      loop.attr("run_until_complete")(aio.attr("wait")(pending, "timeout"_a = grace));
    for (nb::handle task : pending) settleTask(task);
    loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("Unexpected error", error);
  }
  aio.attr("set_event_loop")(nb::none());
  loop.attr("close")();
  if (failure) throw *failure;
}

Coroutine closeTransports(nb::object transports, double limit) {
  pyasync::Local<nb::list> keys = nb::list(transports.attr("keys")());
  pyasync::Local<nb::list> closes;
  nb::object ensure = asyncio().attr("ensure_future");
  for (nb::handle transport : transports.attr("values")()) {
    try {
      closes->append(ensure(transport.attr("close")()));
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;  // a transport that cannot even start closing is passed over
    }
  }
  if (nb::len(*closes) > 0) {
    nb::object outcome = co_await asyncio().attr("wait")(*closes, "timeout"_a = limit);
    for (nb::handle late : outcome[1]) late.attr("cancel")();
    for (nb::handle done : outcome[0])
      if (!truth(done.attr("cancelled")())) done.attr("exception")();  // failures pass silently
  }
  transports.attr("clear")();
  logDebug("closed " + std::to_string(nb::len(*closes)) + " dongle transport(s): " + specsText(*keys));
  co_return nb::none();
}

// Shutdown step 4: the dongles' cached transports, all at once under one limit.
void closeBumbleTransports(nb::handle self) {
  try {
    nb::object transports = nb::module_::import_("sensor.bleak_bumble").attr("transports");
    runOnNewLoop(closeTransports(transports, shutdownAllowance(self, 3.0, 0.3)).toPython(), 0.1);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("Unexpected error", error);
  }
}

// What the host's queues still buffer goes to the host before an immediate exit, which
// would drop it: each queue's feeder thread is given until the deadline, then let go.
void settleHostQueues(nb::handle self, double seconds) {
  nb::object threading = nb::module_::import_("threading");
  std::vector<std::pair<nb::object, nb::object>> joins;
  for (const char* name : {"result_queue", "data_queue"}) {
    try {
      nb::object queue = field(self, name);
      queue.attr("close")();
      nb::object join = threading.attr("Thread")("target"_a = queue.attr("join_thread"), "daemon"_a = true,
                                                 "name"_a = "RadiohiveQueueFlush");
      join.attr("start")();
      joins.emplace_back(queue, join);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
    }
  }
  const double deadline = monotonicSeconds() + seconds;
  for (auto& [queue, join] : joins) {
    join.attr("join")(std::max(0.0, deadline - monotonicSeconds()));
    if (truth(join.attr("is_alive")())) queue.attr("cancel_join_thread")();
  }
}

void flushStandardStreams() {
  nb::object sys = nb::module_::import_("sys");
  for (const char* name : {"stdout", "stderr"}) {
    try {
      nb::object stream = sys.attr(name);
      if (!stream.is_none()) stream.attr("flush")();
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
    }
  }
}

// What the application's main module made when this process loaded it again (a controller
// made at import time, with its host's queues) is never used here, and multiprocessing drops
// the finalizers of a child's main-module objects: their semaphores give their names back to
// the resource tracker now, or the tracker reports them leaked on the application's stderr.
void releaseMainModuleSemaphores() {
  // Only a process that loaded the main module anew (spawn, forkserver) holds such objects;
  // after fork() they are the parent's.
  if (!nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules")).contains("__mp_main__")) return;
  nb::module_ util = nb::module_::import_("multiprocessing.util");
  nb::object semLock = nb::module_::import_("multiprocessing.synchronize").attr("SemLock");
  // The dropped finalizers live on only in a cycle that any collection frees, so the locks
  // are found instead: one made in this process is in the after-fork registry (one passed
  // from the application is not), and one made since the drop still has its finalizer.
  nb::object identity = nb::module_::import_("builtins").attr("id");
  nb::set guarded;
  for (nb::handle finalizer : nb::list(util.attr("_finalizer_registry").attr("values")())) {
    nb::object target = nb::getattr(finalizer, "_weakref", nb::none());
    if (!target.is_none()) guarded.add(identity(target()));
  }
  nb::object madeHere = nb::getattr(util, "_afterfork_registry", nb::none());
  if (madeHere.is_none()) return;
  nb::list names;
  for (nb::handle lock : nb::list(madeHere.attr("values")())) {
    if (PyObject_IsInstance(lock.ptr(), semLock.ptr()) != 1) continue;
    if (guarded.contains(identity(lock))) continue;
    nb::object handle = nb::getattr(lock, "_semlock", nb::none());
    nb::object name = handle.is_none() ? nb::none() : nb::getattr(handle, "name", nb::none());
    if (!name.is_none()) names.append(name);
  }
  nb::object cleanup = semLock.attr("_cleanup");
  for (nb::handle name : names) cleanup(name);
}

// A terminal's interrupt (Ctrl-C) and a stop of the whole process group (SIGTERM) reach the
// worker too, and are the application's to act on: ended by either, the worker would skip
// its shutdown (a recording under way lost, links left up, its traceback on the terminal).
// The worker ignores both and ends as it does when its application ends. The host holds
// them back while it starts the worker, which begins with them blocked.
void leaveInterruptsToApplication() {
  // Run in the application's own process, they stay the application's.
  if (nb::module_::import_("multiprocessing").attr("parent_process")().is_none()) return;
  nb::module_ signal = nb::module_::import_("signal");
  nb::list numbers;
  for (const char* name : {"SIGINT", "SIGTERM"}) {
    nb::object number = nb::getattr(signal, name, nb::none());
    if (number.is_none()) continue;
    try {
      signal.attr("signal")(number, signal.attr("SIG_IGN"));
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_ValueError)) throw;  // not on the main thread
      return;
    }
    numbers.append(number);
  }
  // Ignored, a signal that came while blocked is discarded.
  if (nb::hasattr(signal, "pthread_sigmask")) signal.attr("pthread_sigmask")(signal.attr("SIG_UNBLOCK"), numbers);
}

// The parent-end signal's handler, on the main thread: the main loop looks at once. It
// never raises, as it runs wherever the main thread happens to be.
void onParentEndSignal(nb::handle self, nb::handle, nb::handle) {
  try {
    wakeMainLoopSoon(self);
  } catch (nb::python_error& error) {
    error.discard_as_unraisable("waking the worker's main loop at its parent's end");
  }
}

// Notes the application to watch (`_parent`, and on POSIX this process's parent id) and, on
// Linux, asks for the parent-end signal. False when the application has ended already.
bool watchApplication(nb::handle self) {
  nb::object parent = nb::module_::import_("multiprocessing").attr("parent_process")();
  setField(self, "_parent", parent);
  if (parent.is_none()) return true;  // not a child process: nothing to watch
  nb::module_ os = nb::module_::import_("os");
  nb::module_ signal = nb::module_::import_("signal");
  nb::object signalNumber = nb::getattr(signal, "SIGUSR1", nb::none());
  if (signalAtParentEndAvailable() && !signalNumber.is_none()) {
    static nb::handle handler = py::loopCallback(&onParentEndSignal, "_on_parent_end_signal").release();
    try {
      // The handler first: the signal's default action would end the worker unordered.
      signal.attr("signal")(signalNumber, nb::module_::import_("functools").attr("partial")(handler, self));
      askSignalAtParentEnd(static_cast<int>(py::toInt(signalNumber, "SIGUSR1")));
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_ValueError)) throw;  // not on the main thread: the looks alone
    }
  }
  // The application's own id, not this process's parent now: an application that ended before
  // the request (no signal comes then) has left this process re-parented already.
  if (nb::hasattr(os, "getppid") && os.attr("name").equal(str("posix")))
    setField(self, "_parent_id", parent.attr("pid"));
  return !applicationGone(self);
}

// Whether this process has a parent other than the one it started with (POSIX): the
// application has ended. Its start-up pipe may also close while it lives, when it lets go of
// a worker it could not end.
bool reparented(nb::handle self) {
  nb::object parentId = nb::getattr(self, "_parent_id", nb::none());
  return !parentId.is_none() && !nb::module_::import_("os").attr("getppid")().equal(parentId);
}

// An application that was killed never gives back the names of its queues' semaphores: the
// resource tracker, which outlives it, would report them leaked on the application's stderr
// once this worker, the last to hold them, has ended. The worker gives them back for it.
void releaseApplicationSemaphores(nb::handle self) {
  nb::object cleanup = nb::module_::import_("multiprocessing.synchronize").attr("SemLock").attr("_cleanup");
  for (const char* queueName : {"cmd_queue", "result_queue", "data_queue"}) {
    nb::object queue = field(self, queueName);
    for (const char* lockName : {"_rlock", "_wlock", "_sem"}) {
      nb::object lock = nb::getattr(queue, lockName, nb::none());
      nb::object semaphore = lock.is_none() ? nb::none() : nb::getattr(lock, "_semlock", nb::none());
      nb::object name = semaphore.is_none() ? nb::none() : nb::getattr(semaphore, "name", nb::none());
      if (name.is_none()) continue;  // none on this platform, or one without a name
      try {
        cleanup(name);
      } catch (nb::python_error& error) {
        if (!ordinary(error)) throw;  // given back already
      }
    }
  }
}

}  // namespace

bool applicationGone(nb::handle self) {
  nb::object parent = nb::getattr(self, "_parent", nb::none());
  if (parent.is_none()) return false;
  try {
    return reparented(self) || !truth(parent.attr("is_alive")());
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return false;  // cannot tell: the next look may
  }
}

void initWorker(nb::handle self, nb::handle cmdQueue, nb::handle resultQueue, nb::handle dataQueue,
                nb::handle logDir, nb::handle fileOutputEnabled, nb::handle debugEnabled,
                nb::handle controllerLogPath) {
  checkOptionalText(logDir, "log_dir");
  checkOptionalText(controllerLogPath, "controller_log_path");
  nb::module_::import_("multiprocessing").attr("Process").attr("__init__")(self, "daemon"_a = true);
  const std::pair<const char*, nb::object> fields[] = {
      {"cmd_queue", nb::borrow(cmdQueue)},
      {"result_queue", nb::borrow(resultQueue)},
      {"data_queue", nb::borrow(dataQueue)},
      {"_log_dir", nb::borrow(logDir)},
      {"_file_output_enabled", nb::bool_(truth(fileOutputEnabled))},
      {"_debug_enabled", nb::bool_(truth(debugEnabled))},
      {"_controller_log_path", nb::borrow(controllerLogPath)},
      {"_scanner", nb::none()},
      {"_should_exit", nb::bool_(false)},
      {"_devices", nb::dict()},
      {"_armvales", nb::dict()},
      // The connect epoch and the dongle loan of each MAC's connection.
      {"_armvale_epochs", nb::dict()},
      {"_armvale_loans", nb::dict()},
      {"_data_ctxs", nb::dict()},
      {"_raw_bufs", nb::dict()},
      {"_device_states", nb::dict()},
      {"_power_intervals", nb::dict()},
      {"_battery_tasks", nb::dict()},
      {"_reconnect_info", nb::dict()},
      {"_user_disconnect_pending", nb::set()},
      {"_connect_epochs", nb::dict()},
      // The connect attempts under way (each sequence's future, to its MAC), which the
      // shutdown waits for.
      {"_connect_attempts", nb::dict()},
      {"_main_event_loop", nb::none()},
      // The main loop's wait for its next look (a future of that loop), while it waits.
      {"_main_wake", nb::none()},
      {"_replay_controls", nb::dict()},
      {"_event_loops", nb::dict()},
      {"_event_threads", nb::dict()},
      {"_data_event_loops", nb::dict()},
      {"_data_event_threads", nb::dict()},
      {"_cleanup_locks", nb::dict()},
      {"_armvale_event_loop", nb::none()},
      {"_armvale_event_thread", nb::none()},
      {"_scan_event_loop", nb::none()},
      {"_scan_event_thread", nb::none()},
      {"_ble_backend", nb::none()},
      {"_dongle_assignments", nb::dict()},
      {"_spec_topology", nb::dict()},
      {"_dongle_affinity", nb::dict()},
      {"_dongle_specs", nb::list()},
      {"_dongle_monitor", nb::none()},
      {"_pending_scan_period", nb::none()},
      {"_scan_borrowed", nb::bool_(false)},
      // The MACs of the connects waiting for a scan's dongle, which scan rounds leave it to.
      {"_dongle_waiters", nb::list()},
      {"_scan_empty_rounds", nb::dict()},
  };
  for (const auto& [name, value] : fields) setField(self, name, value);
}

std::optional<double> shutdownDeadline(nb::handle self) {
  nb::object deadline = nb::getattr(self, "_shutdown_deadline", nb::none());
  if (deadline.is_none()) return std::nullopt;
  return py::toDouble(deadline, "_shutdown_deadline");
}

void startShutdownClock(nb::handle self) {
  if (shutdownDeadline(self)) return;
  setField(self, "_shutdown_deadline", nb::float_(monotonicSeconds() + constantSeconds("_SHUTDOWN_SECONDS")));
}

double shutdownAllowance(nb::handle self, double limit, double reserve) {
  std::optional<double> deadline = shutdownDeadline(self);
  if (!deadline) return limit;
  return std::clamp(*deadline - monotonicSeconds() - reserve, 0.0, limit);
}

Coroutine runMain(nb::object self) {
  setField(self, "_main_event_loop", asyncio().attr("get_running_loop")());
  pyasync::Local<nb::object> publisher = nb::module_::import_("threading").attr("Thread")(
      "target"_a = self.attr("_publisher_loop"), "name"_a = "RadiohivePublisher", "daemon"_a = true);
  publisher->attr("start")();
  startMonitor(self);

  std::optional<nb::python_error> failure;
  try {
    // Before the first command is taken, so before any dongle is lent: links that a worker
    // before this one left on its dongles end, and their sensors advertise again.
    co_await resetDongles(self);
    co_await method(self, "_main_loop")();
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  setField(self, "_should_exit", nb::bool_(true));
  messageQueueOf(self).lanes.wake();
  publisher->attr("join")(shutdownAllowance(self, 2.0, 1.2));
  method(self, "_flush_msg_queue")();
  if (failure) throw *failure;
  co_return nb::none();
}

void runWorker(nb::handle self) {
  // --- start-up ---------------------------------------------------------------------------
  leaveInterruptsToApplication();
  keepLargeBlocksMapped();  // the dongle loops read their sockets all day
  loggedStep(releaseMainModuleSemaphores);
  scrivlet::facility().debugEnabled.store(truth(field(self, "_debug_enabled")));
  nb::object logDir = field(self, "_log_dir");
  if (PyUnicode_Check(logDir.ptr()) && PyUnicode_GetLength(logDir.ptr()) == 0) logDir = nb::none();
  scrivletClass().attr("set_log_dir")(logDir, field(self, "_file_output_enabled"),
                                      field(self, "_controller_log_path"));
  if (!watchApplication(self)) {
    logController("application process ended before the worker started: nothing to do");
    if (reparented(self)) loggedStep([&] { releaseApplicationSemaphores(self); });
    scrivletClass().attr("stop")();
    return;
  }
  stickport().attr("patch_bleak_scan_logging")();
  nb::object dataLevel = nb::module_::import_("os").attr("environ").attr("get")("CORVIX_DATA_LOG_ENABLED", "0");
  scrivletClass().attr("set_data_log_enabled")(nb::bool_(text(dataLevel) == "1" && PyUnicode_Check(dataLevel.ptr())));
  allowSingleThreadedApartment();
  setField(self, "_msg_queue", radiohiveModule().attr("_MessageQueue")());
  nb::object pool = stickport().attr("resolve_bumble_backend")();
  setField(self, "_ble_backend", pool);
  noteDongles(self, pool);
  publish(self, "backend_info",
          {{"backend", str(pool.is_none() ? "bleak" : "bumble")}, {"transport", transportText(pool)}});

  // --- the main coroutine -------------------------------------------------------------------
  runOnNewLoop(method(self, "_run_main")(), 0.2);
  const std::optional<double> deadline = shutdownDeadline(self);
  const double began = deadline ? *deadline - constantSeconds("_SHUTDOWN_SECONDS") : monotonicSeconds();

  // --- shutdown -----------------------------------------------------------------------------
  nb::object armvaleLoop = field(self, "_armvale_event_loop");
  loggedStep([&] {
    requestStop(armvaleLoop);
  });
  nb::object armvaleThread = field(self, "_armvale_event_thread");
  loggedStep([&] {
    if (!armvaleThread.is_none() && truth(armvaleThread.attr("is_alive")()))
      armvaleThread.attr("join")(shutdownAllowance(self, 2.0, 0.6));
  });
  std::vector<nb::object> macs;
  for (nb::handle mac : field(self, "_event_loops").attr("keys")()) macs.push_back(nb::borrow(mac));
  // The armvale loop is closed with the device loops, after all their threads have ended.
  stopDeviceLoopsTogether(self, macs, monotonicSeconds() + shutdownAllowance(self, 2.0, 0.5),
                          {{armvaleLoop, armvaleThread}});
  nb::object backend = field(self, "_ble_backend");
  if (!backend.is_none()) closeBumbleTransports(self);

  char done[64];
  std::snprintf(done, sizeof done, "worker shutdown done in %.2fs", monotonicSeconds() - began);
  logController(done);
  scrivletClass().attr("stop")();

  const bool exitAtOnce = !backend.is_none() || !field(self, "_dongle_monitor").is_none();
  settleHostQueues(self, shutdownAllowance(self, 1.0, 0.0));
  if (reparented(self)) loggedStep([&] { releaseApplicationSemaphores(self); });
  if (exitAtOnce) {
    // The dongle loops, the scan loop and the monitor end with the process; no exit hook
    // runs, which is why everything the exit would do is done above.
    flushStandardStreams();
    nb::module_::import_("os").attr("_exit")(0);
  }
}

}  // namespace corvix::radiohive
