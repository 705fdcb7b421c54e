// The host object and its life: the queues, the pending table, the start of the worker
// and of the two loop threads, the stop, the kit's exit and fork().
//
// A stop never hangs: every wait is bounded, "terminate" included (a dead worker leaves
// the command queue full). Requests still waiting when the host stops get the empty
// reply at once, as no reply can reach them any more.
#include <algorithm>
#include <vector>

#include "pyasync/event_loop.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiodock/radiodock_py.h"
#include "radiohive/radiohive_py.h"
#include "scrivlet/device_log_py.h"
#include "scrivlet/log_record.h"
#include "scrivlet/scrivlet_py.h"

namespace corvix::radiodock {

using namespace nb::literals;
namespace py = corvix::py;
namespace rh = corvix::radiohive;

namespace {

constexpr int kCommandQueueSize = 50;
// The longest a feeder thread of a closed queue is waited for.
constexpr double kFeederJoinSeconds = 1.0;

const char* waiterName(PendingEntry::Waiter kind) {
  return kind == PendingEntry::Waiter::Event ? "async_event" : "future";
}

// The hosts started and not yet stopped, as weak references; guarded by the interpreter lock.
std::vector<nb::object>& startedHosts() {
  static auto* hosts = new std::vector<nb::object>();
  return *hosts;
}

void noteStarted(nb::handle self) {
  auto& hosts = startedHosts();
  std::erase_if(hosts, [](const nb::object& ref) { return ref().is_none(); });
  hosts.push_back(nb::module_::import_("weakref").attr("ref")(self));
}

void noteStopped(nb::handle self) {
  std::erase_if(startedHosts(), [&](const nb::object& ref) {
    nb::object host = ref();
    return host.is_none() || host.is(self);
  });
}

// Holds the interrupts a terminal sends the whole process group (SIGINT, SIGTERM) back from
// the calling thread, and so from a process it starts, which inherits its signal mask: the
// worker must not end by them before it has set itself to leave them to the application.
// Where there is no signal mask (Windows) it does nothing.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    signal_ = nb::module_::import_("signal");
    if (!nb::hasattr(signal_, "pthread_sigmask")) return;
    // Started later, the resource tracker would unblock both in this thread as it starts.
    nb::module_::import_("multiprocessing.resource_tracker").attr("ensure_running")();
    previous_ = signal_.attr("pthread_sigmask")(
        signal_.attr("SIG_BLOCK"), nb::make_tuple(signal_.attr("SIGINT"), signal_.attr("SIGTERM")));
  }
  ~InterruptsHeld() {
    if (!previous_.is_valid()) return;
    nb::error_scope scope;  // may run while an error propagates
    try {
      signal_.attr("pthread_sigmask")(signal_.attr("SIG_SETMASK"), previous_);
    } catch (nb::python_error& error) {
      error.discard_as_unraisable("restoring the signal mask after starting the worker");
    }
  }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  nb::object signal_;
  nb::object previous_;
};

// The worker as a spawned child, whatever the platform's default: a forked child would
// inherit this process's threads half-way.
void launch(nb::handle worker) {
  nb::module_ multiprocessing = nb::module_::import_("multiprocessing");
  nb::object baseProcess = nb::module_::import_("multiprocessing.process").attr("BaseProcess");
  const bool process = PyObject_IsInstance(worker.ptr(), baseProcess.ptr()) == 1;
  if (process) {
    nb::object spawn = multiprocessing.attr("get_context")("spawn").attr("Process").attr("_Popen");
    nb::setattr(worker, "_Popen", spawn);  // the start's one seam; the instance's own, for this start only
  }
  struct Restore {
    nb::handle worker;
    bool set;
    ~Restore() {
      if (set && PyObject_DelAttrString(worker.ptr(), "_Popen") < 0) PyErr_Clear();
    }
  } restore{worker, process};
  InterruptsHeld held;
  worker.attr("start")();
}

}  // namespace

void giveBackQueueNames(Radiodock& host) {
  std::vector<PyObject*> locks;
  for (nb::handle queue : {host.cmdQueue, host.resultQueue, host.dataQueue}) {
    if (!queue.is_valid() || queue.is_none()) continue;
    for (const char* name : {"_rlock", "_wlock", "_sem"}) {
      nb::object lock = nb::getattr(queue, name, nb::none());
      if (!lock.is_none()) locks.push_back(lock.ptr());
    }
  }
  nb::object registry = nb::getattr(nb::module_::import_("multiprocessing.util"), "_finalizer_registry", nb::none());
  if (registry.is_none()) return;
  for (nb::handle finalizer : nb::list(registry.attr("values")())) {
    nb::object target = nb::getattr(finalizer, "_weakref", nb::none());
    if (target.is_none() || std::find(locks.begin(), locks.end(), target().ptr()) == locks.end()) continue;
    try {
      finalizer();  // once run, it leaves the registry: nothing is left for the exit
    } catch (nb::python_error& error) {
      if (!rh::ordinary(error)) throw;  // given back already
    }
  }
}

namespace {

// Closes the three queues; a command queue that no worker reads any more never holds the
// process up at its exit. What gets them now is no process to come.
void closeQueues(Radiodock& host) {
  std::vector<nb::object> queues{host.cmdQueue, host.resultQueue, host.dataQueue};
  host.queuesClosed = true;
  try {
    giveBackQueueNames(host);
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
    logException("Error closing queues", error);
  }
  for (nb::handle queue : queues) {
    if (!queue.is_valid() || queue.is_none()) continue;
    try {
      queue.attr("cancel_join_thread")();
      queue.attr("close")();
    } catch (nb::python_error& error) {
      if (!rh::ordinary(error)) throw;
      logException("Error closing queues", error);
    }
  }
  for (nb::handle queue : queues) {
    if (!queue.is_valid() || queue.is_none()) continue;
    try {
      nb::object feeder = nb::getattr(queue, "_thread", nb::none());
      if (!feeder.is_none() && rh::truth(feeder.attr("is_alive")())) feeder.attr("join")(kFeederJoinSeconds);
    } catch (nb::python_error& error) {
      if (!rh::ordinary(error)) throw;
      logException("Error closing queues", error);
    }
  }
}

// Step 4 of the stop: the worker ends by "terminate", or forcibly.
void endWorker(nb::handle worker) {
  if (!worker.is_valid() || worker.is_none()) return;
  try {
    if (!rh::truth(worker.attr("is_alive")())) return;
    worker.attr("join")(constantSeconds("_WORKER_EXIT_SECONDS"));
    if (!rh::truth(worker.attr("is_alive")())) return;
    // Killed: the worker leaves the terminate request (SIGTERM) to its application.
    worker.attr("kill")();
    worker.attr("join")(constantSeconds("_WORKER_KILL_SECONDS"));
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
    logException("Unexpected error", error);
  }
}

void releaseWorker(nb::handle worker) {
  if (!worker.is_valid() || worker.is_none() || !nb::hasattr(worker, "close")) return;
  try {
    worker.attr("close")();
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
    logException("Error closing radiohive", error);
  }
}

// A start that failed half-way: what it started is ended, and the host is as before.
void undoStart(nb::handle self) noexcept {
  Radiodock& host = hostOf(self);
  try {
    stopResultLoop(self);
    stopCmdLoop(self);
    nb::object worker = std::move(host.worker);
    host.worker = nb::none();
    if (worker.is_valid() && !worker.is_none() && rh::truth(worker.attr("is_alive")())) {
      worker.attr("kill")();
      worker.attr("join")(constantSeconds("_WORKER_KILL_SECONDS"));
    }
    releaseWorker(worker);
    // A worker ended half-way may hold a queue's lock: the next start gets fresh ones.
    closeQueues(host);
    makeQueues(host);
  } catch (nb::python_error& error) {
    logException("Unexpected error", error);
  } catch (const std::exception& error) {
    scrivlet::facility().error(kLogTag, std::string("Unexpected error: ") + error.what());
  }
}

// Stops one loop thread within the bound and closes its loop once the thread has ended. A
// loop stopped from its own thread (a terminate in a state-change callback), which cannot
// wait for itself, stops once control returns to it, and its thread closes it then.
void stopLoopThread(nb::object& loopField, nb::object& threadField) {
  nb::object loop = loopField, thread = threadField;
  if (loop.is_valid() && !loop.is_none() && thread.is_valid() && !thread.is_none()) {
    try {
      if (pyasync::shutdownLoopThread({loop, thread}, constantSeconds("_LOOP_JOIN_SECONDS")) &&
          !rh::truth(loop.attr("is_closed")()))
        loop.attr("close")();
    } catch (nb::python_error& error) {
      if (!rh::ordinary(error)) throw;
      logException("Unexpected error", error);
    }
  }
  loopField = nb::none();
  threadField = nb::none();
}

// A loop thread of the host: the kit's loop-thread body, stopped by the kit's exit.
pyasync::LoopThread startLoopThread(const char* name) {
  return pyasync::startLoopThread(name, nb::module_::import_("sensor.kitbag").attr("start_loop"));
}

// Run on the result loop: the pump's task.
void createConsumeTask(nb::handle self) {
  if (self.is_none()) return;
  try {
    hostOf(self).consumeTask =
        rh::asyncio().attr("get_running_loop")().attr("create_task")(consumeResults(nb::borrow(self)).toPython());
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
    logException("Unexpected error", error);
  }
}

nb::handle createConsumeTaskFunction() {
  static nb::handle function = py::loopCallback(&createConsumeTask, "_create_consume_task").release();
  return function;
}

}  // namespace

// --- helpers ---------------------------------------------------------------------------------

Radiodock& hostOf(nb::handle self) { return nb::cast<Radiodock&>(self); }

nb::module_ radiodockModule() { return nb::module_::import_("sensor.radiodock"); }

double constantSeconds(const char* name) { return py::toDouble(radiodockModule().attr(name), name); }

void logError(std::string_view msg) { scrivlet::facility().error(kLogTag, msg); }
void logWarning(std::string_view msg) { scrivlet::facility().warning(kLogTag, msg); }
void logController(std::string_view msg) { scrivlet::facility().controller(kLogTag, msg); }

void logException(std::string_view msg, const nb::python_error& error) {
  const std::string trace = scrivlet::errorTrace(py::exceptionOf(error));
  scrivlet::facility().emit(kLevelError, kLogTag, msg, {}, &trace);
}

std::optional<std::string> refusalOnHostThread(nb::handle host, std::string_view operation, std::string_view outcome,
                                               const char* twin) {
  if (!host.is_valid() || host.is_none()) return std::nullopt;
  nb::object current = nb::module_::import_("threading").attr("current_thread")();
  for (const char* field : {"_result_thread", "_cmd_thread"}) {
    if (!nb::getattr(host, field, nb::none()).is(current)) continue;
    std::string line = std::string(operation) + " called on the worker host's thread \"" +
                       rh::text(current.attr("name")) + "\", which would have to pass its reply on while it waits: " +
                       std::string(outcome) + " (";
    if (twin) line += std::string("await ") + twin + " or ";
    return line + "call it from another thread)";
  }
  return std::nullopt;
}

void makeQueues(Radiodock& host) {
  nb::object context = nb::module_::import_("multiprocessing").attr("get_context")("spawn");
  nb::module_ kitbag = nb::module_::import_("sensor.kitbag");
  host.cmdQueue = context.attr("Queue")(kCommandQueueSize);
  host.resultQueue = context.attr("Queue")(kitbag.attr("BLEAK_RESULT_QUEUE_MAXSIZE"));
  host.dataQueue = context.attr("Queue")(kitbag.attr("BLEAK_DATA_QUEUE_MAXSIZE"));
  host.queuesClosed = false;
}

void checkCommand(nb::handle cmd) {
  if (!PyDict_Check(cmd.ptr())) py::raiseArgumentType("cmd", "dict", cmd);
}

bool refusedInForkedChild(std::string_view operation) {
  if (!kitInheritedByFork()) return false;
  logError(inheritedKitRefusal(operation));
  return true;
}

// --- the host object ---------------------------------------------------------------------------

Radiodock::Radiodock() {
  worker = resultLoop = resultThread = cmdLoop = cmdThread = consumeTask = nb::none();
  onScanOnceResult = onScanResult = onDeviceMessage = onBackendInfo = onScanError = onWorkerGone = nb::none();
  makeQueues(*this);
  joinForkRegistry(*this);  // last: a constructor that fails leaves nothing registered
}

Radiodock::~Radiodock() { leaveForkRegistry(*this); }

void Radiodock::addPending(const std::string& id, PendingEntry entry) {
  std::vector<PendingEntry> expired;  // released outside the lock
  const double now = rh::monotonicSeconds();
  MutexLock lock(pendingMutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.keptUntil && *it->second.keptUntil <= now) {
      expired.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  pending_[id] = std::move(entry);
}

std::optional<PendingEntry> Radiodock::takePending(const std::string& id) {
  MutexLock lock(pendingMutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  PendingEntry entry = std::move(found->second);
  pending_.erase(found);
  return entry;
}

void Radiodock::keepPending(const std::string& id, double until) {
  MutexLock lock(pendingMutex_);
  auto found = pending_.find(id);
  if (found != pending_.end()) found->second.keptUntil = until;
}

nb::dict Radiodock::pendingView() {
  std::vector<std::pair<std::string, PendingEntry>> entries;
  {
    MutexLock lock(pendingMutex_);
    for (const auto& [id, entry] : pending_) entries.emplace_back(id, entry);
  }
  nb::dict view;
  for (const auto& [id, entry] : entries)
    view[rh::str(id)] = nb::make_tuple(waiterName(entry.kind), entry.waiter, entry.container, entry.loop);
  return view;
}

void Radiodock::abandonPending() {
  std::vector<PendingEntry> waiting;
  {
    MutexLock lock(pendingMutex_);
    for (const auto& [id, entry] : pending_)
      if (!entry.keptUntil) waiting.push_back(entry);
  }
  for (const PendingEntry& entry : waiting) {
    try {
      if (!rh::loopOpen(entry.loop)) continue;
      if (entry.kind == PendingEntry::Waiter::Event)
        entry.loop.attr("call_soon_threadsafe")(entry.waiter.attr("set"));  // no reply in the container
      else
        entry.loop.attr("call_soon_threadsafe")(completeWaiterFunction(), entry.waiter, nb::dict());
    } catch (nb::python_error& error) {
      if (!rh::ordinary(error)) throw;  // a loop that closed meanwhile has nobody waiting on it
    }
  }
}

void Radiodock::forgetParentIfForked() {
  if (!inheritedByFork_.exchange(false)) return;
  // The parent's worker is not this process's child: the platform must not end it here.
  if (!worker.is_none()) {
    nb::object children = nb::getattr(nb::module_::import_("multiprocessing.process"), "_children", nb::none());
    if (!children.is_none()) children.attr("discard")(worker);
  }
  // The parent's pump task never runs here; dropped, it must not report itself.
  if (!consumeTask.is_none() && nb::hasattr(consumeTask, "_log_destroy_pending"))
    nb::setattr(consumeTask, "_log_destroy_pending", nb::bool_(false));
  worker = resultLoop = resultThread = cmdLoop = cmdThread = consumeTask = nb::none();
  std::unordered_map<std::string, PendingEntry> dropped;
  {
    MutexLock lock(pendingMutex_);
    dropped.swap(pending_);
  }
  started = false;
  shouldExit = false;
  workerGone = false;
  // The queues lead to the parent's worker. This process gets its own, unless the kit is
  // the parent's: then nothing here may be sent (refusedInForkedChild).
  if (kitInheritedByFork()) {
    cmdQueue = resultQueue = dataQueue = nb::none();
    queuesClosed = true;
    return;
  }
  makeQueues(*this);
}

int Radiodock::traverse(visitproc visit, void* arg) NO_THREAD_SAFETY_ANALYSIS {
  // The table changes only with the interpreter lock held, so it is whole whenever the
  // collector runs.
  for (nb::object* member : {&cmdQueue, &resultQueue, &dataQueue, &worker, &resultLoop, &resultThread, &cmdLoop,
                             &cmdThread, &consumeTask, &onScanOnceResult, &onScanResult, &onDeviceMessage,
                             &onBackendInfo, &onScanError, &onWorkerGone})
    Py_VISIT(member->ptr());
  for (const auto& [id, entry] : pending_) {
    Py_VISIT(entry.waiter.ptr());
    Py_VISIT(entry.container.ptr());
    Py_VISIT(entry.loop.ptr());
    Py_VISIT(entry.onLateReply.ptr());
  }
  return 0;
}

void Radiodock::clear() NO_THREAD_SAFETY_ANALYSIS {
  std::unordered_map<std::string, PendingEntry> dropped;
  dropped.swap(pending_);
  for (nb::object* member : {&cmdQueue, &resultQueue, &dataQueue, &worker, &resultLoop, &resultThread, &cmdLoop,
                             &cmdThread, &consumeTask, &onScanOnceResult, &onScanResult, &onDeviceMessage,
                             &onBackendInfo, &onScanError, &onWorkerGone})
    member->reset();
}

void Radiodock::holdForFork() NO_THREAD_SAFETY_ANALYSIS { pendingMutex_.lock(); }
void Radiodock::resumeInParent() NO_THREAD_SAFETY_ANALYSIS { pendingMutex_.unlock(); }
void Radiodock::resumeInChild() NO_THREAD_SAFETY_ANALYSIS {
  new (&pendingMutex_) Mutex();
  inheritedByFork_.store(true);
  // The interpreter abandons the frames of the parent's loop threads here, with the host
  // they reach: no leak of the kit's, which nanobind's report at the end would call one.
  if (started) nb::set_leak_warnings(false);
}

// --- life ---------------------------------------------------------------------------------------

void start(nb::handle self) {
  if (refusedInForkedChild("start")) return;
  Radiodock& host = hostOf(self);
  host.forgetParentIfForked();
  if (host.started) return;
  if (host.queuesClosed) makeQueues(host);  // started again after a stop
  host.shouldExit = false;
  host.workerGone = false;

  nb::object scrivlet = nb::module_::import_("sensor.scrivlet").attr("Scrivlet");
  nb::object logDir = scrivlet.attr("get_log_dir")();
  nb::object fileOutput = scrivlet.attr("is_file_output_enabled")();
  nb::object debug = scrivlet.attr("is_debug_enabled")();
  nb::object controllerLog = scrivlet.attr("get_controller_log_path")();
  nb::object worker = radiodockModule().attr("Radiohive")(host.cmdQueue, host.resultQueue, host.dataQueue, logDir,
                                                            fileOutput, debug, controllerLog);
  launch(worker);
  host.worker = worker;
  try {
    startResultLoop(self);
    startCmdLoop(self);
  } catch (...) {
    undoStart(self);
    throw;
  }
  host.started = true;
  noteStarted(self);
  noteKitStarted();
}

void stop(nb::handle self) {
  Radiodock& host = hostOf(self);
  host.forgetParentIfForked();
  if (!host.started) return;
  // From here on nothing is dispatched, so no reply can reach a waiting request.
  host.shouldExit = true;
  host.abandonPending();

  nb::dict terminate;
  terminate["type"] = "terminate";
  try {
    host.cmdQueue.attr("put")(terminate, true, constantSeconds("_TERMINATE_PUT_SECONDS"));
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
    logException("Unexpected error", error);
  }
  endWorker(host.worker);
  stopResultLoop(self);
  stopCmdLoop(self);
  closeQueues(host);
  nb::object worker = std::move(host.worker);
  host.worker = nb::none();
  releaseWorker(worker);
  host.started = false;
  noteStopped(self);
}

void startResultLoop(nb::handle self) {
  Radiodock& host = hostOf(self);
  pyasync::LoopThread started = startLoopThread("Radiodock result");
  host.resultLoop = started.loop;
  host.resultThread = started.thread;
  // A partial, which the collector sees, rather than a capture, which it does not.
  started.loop.attr("call_soon_threadsafe")(
      nb::module_::import_("functools").attr("partial")(createConsumeTaskFunction(), self));
}

void startCmdLoop(nb::handle self) {
  Radiodock& host = hostOf(self);
  pyasync::LoopThread started = startLoopThread("Radiodock cmd");
  host.cmdLoop = started.loop;
  host.cmdThread = started.thread;
}

nb::object ensureCmdLoop(nb::handle self) {
  Radiodock& host = hostOf(self);
  // A request that raced a stop starts no loop that nothing would stop.
  if (!host.started || host.shouldExit) return nb::none();
  if (!rh::loopOpen(host.cmdLoop)) startCmdLoop(self);
  return host.cmdLoop;
}

void stopResultLoop(nb::handle self) {
  Radiodock& host = hostOf(self);
  stopLoopThread(host.resultLoop, host.resultThread);  // the pump is cancelled with the loop's tasks
  host.consumeTask = nb::none();
}

void stopCmdLoop(nb::handle self) {
  Radiodock& host = hostOf(self);
  stopLoopThread(host.cmdLoop, host.cmdThread);
}

void stopStartedHostsAtExit() {
  std::vector<nb::object> hosts = std::move(startedHosts());
  startedHosts().clear();
  for (const nb::object& ref : hosts) {
    nb::object host = ref();
    if (host.is_none()) continue;
    try {
      stop(host);
    } catch (nb::python_error& error) {
      logException("Unexpected error", error);
    }
  }
}

void completeWaiter(nb::handle waiter, nb::handle reply) {
  if (!waiter.is_none() && !rh::truth(waiter.attr("done")())) waiter.attr("set_result")(reply);
}

nb::handle completeWaiterFunction() {
  static nb::handle function = py::loopCallback(&completeWaiter, "_complete_waiter").release();
  return function;
}

nb::handle completeOrLateFunction() {
  static nb::handle function = py::loopCallback(
                                   [](nb::handle waiter, nb::handle reply, nb::handle onLateReply) {
                                     if (waiter.is_none()) return;
                                     if (!rh::truth(waiter.attr("done")()))
                                       waiter.attr("set_result")(reply);
                                     else if (rh::truth(waiter.attr("cancelled")()) && !onLateReply.is_none())
                                       passLateReply(onLateReply, reply);
                                   },
                                   "_complete_or_late")
                                   .release();
  return function;
}

}  // namespace corvix::radiodock
