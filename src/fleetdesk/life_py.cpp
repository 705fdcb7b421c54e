// The controller's life: its one instance, the worker host's start on first need, the
// shutdown and the small queries.
//
// A worker that ends by itself takes the links and scans it held with it: every device
// object goes to Disconnected, and the next operation that starts a worker starts a new
// one. A controller used again after terminate is made whole again first (reopen), so
// that each terminate ends one use. Starts, reopens and terminates happen one at a time.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/at_fork.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/no_destructor.h"
#include "fleetdesk/fleetdesk_py.h"
#include "kitbag/event_bridge.h"
#include "probeline/probeline_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiodock/radiodock_py.h"

namespace corvix::fleetdesk {

using namespace nb::literals;
using Hold = nb::call_guard<py::HoldThreadAtExit>;

namespace {

// The registry's device objects of this moment, as a list: a device registered meanwhile
// (in place or by a merge's new map) does not break a walk that runs Python code.
nb::list registeredDevices(const Fleetdesk& controller) {
  nb::object devices = nb::steal(PyDict_Values(controller.probelines.ptr()));
  if (!devices.is_valid()) throw nb::python_error();
  return nb::borrow<nb::list>(devices);
}

// Runs `body` holding a threading.Lock, taken with the interpreter lock given up while it
// waits.
template <typename Body>
void holding(nb::handle lock, Body body) {
  lock.attr("acquire")();
  try {
    body();
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
}

}  // namespace

nb::object instance() {
  nb::handle cls = nb::type<Fleetdesk>();
  nb::object current = cls.attr("_instance");
  if (!current.is_none()) return current;
  holding(cls.attr("_instance_lock"), [&] {
    current = cls.attr("_instance");
    if (!current.is_none()) return;
    nb::object made = nb::inst_alloc(cls);
    new (nb::inst_ptr<Fleetdesk>(made)) Fleetdesk();
    nb::inst_mark_ready(made);
    cls.attr("_instance") = made;
    current = made;
  });
  return current;
}

namespace {

// One change of the controller's life at a time: a start (with the reopen after a terminate
// and the replacement of an ended worker's host) or a terminate. Two first users at once
// would each launch a worker on the host's one set of queues; a reopen in the middle of a
// terminate would leave the controller open on a kit that the rest of the terminate shuts;
// a terminate that returned while another still handed data to the callbacks would let its
// application end before them. A change may wait for the kit's own threads (a stop joins
// the worker host's), so the gate is waited on with the interpreter lock given up.
class LifeGate final : public ForkParticipant {
 public:
  enum class Change { None, Start, Terminate };
  // What a start does when it finds the gate held by another thread: waits for it; gives
  // way to a terminate (on the kit's own threads, which that terminate may wait for); or
  // gives way to any change (a caller that waits elsewhere, see `waitFree`).
  enum class Waiting { Wait, NotForTerminate, Never };
  enum class Entry { Entered, Refused, Busy };
  // How a terminate's entry ended: it holds the gate; another terminate has ended this use
  // (or is under way where this one may not wait for it); or the one waited for was still
  // under way at its bound.
  enum class TerminateEntry { Entered, Ended, StillUnderWay };

  LifeGate() { joinForkRegistry(*this); }

  Change holder() {
    MutexLock lock(mutex_);
    return holder_;
  }

  // Whether the calling thread holds the gate: its terminate's callbacks run on it.
  bool heldHere() {
    MutexLock lock(mutex_);
    return holder_ != Change::None && holderThread_ == std::this_thread::get_id();
  }

  // Waits for the gate as `waiting` says and holds it for a start. Refused, never waiting,
  // when the calling thread holds it already (a start from a terminate's own callback);
  // Busy, not holding it, where the caller may not wait.
  Entry enterStart(Waiting waiting) {
    py::InterpreterUnlocked unlocked;
    RelockableMutexLock lock(mutex_);
    while (holder_ != Change::None) {
      if (holderThread_ == std::this_thread::get_id()) return Entry::Refused;
      if (holder_ == Change::Terminate && waiting == Waiting::NotForTerminate) return Entry::Refused;
      if (waiting == Waiting::Never) return Entry::Busy;
      changed_.wait(lock);
    }
    hold(Change::Start);
    return Entry::Entered;
  }

  // Holds the gate for a terminate that takes at most `boundSeconds`, marking the controller
  // terminated. A terminate under way on another thread is waited for until it ends, at most
  // until its own bound, where `mayWait` (not on a thread it may wait for); one that holds
  // the gate on this thread (this is its callback) is not.
  TerminateEntry enterTerminate(Fleetdesk& controller, bool mayWait, double boundSeconds) {
    py::InterpreterUnlocked unlocked;
    RelockableMutexLock lock(mutex_);
    for (;;) {
      if (holder_ == Change::None) {
        if (controller.terminated) return TerminateEntry::Ended;
        break;
      }
      if (holderThread_ == std::this_thread::get_id()) return TerminateEntry::Ended;
      if (holder_ == Change::Start) {
        changed_.wait(lock);
        continue;
      }
      if (!mayWait) return TerminateEntry::Ended;
      return awaitTerminateEnd(lock) ? TerminateEntry::Ended : TerminateEntry::StillUnderWay;
    }
    hold(Change::Terminate);
    ++terminatesBegun_;
    deadline_ = deadlineAfterSeconds(boundSeconds);
    controller.terminated = true;
    return TerminateEntry::Entered;
  }

  // Waits for a terminate under way on another thread to end, at most until its bound,
  // without taking the gate; false where it is still under way then.
  bool awaitTerminateUnderWay() {
    py::InterpreterUnlocked unlocked;
    RelockableMutexLock lock(mutex_);
    if (holder_ != Change::Terminate || holderThread_ == std::this_thread::get_id()) return true;
    return awaitTerminateEnd(lock);
  }

  // A replay under way, from its worker's start until it has answered: counted, so that a
  // terminate waits for its answer before the logs close. Gives its record, the terminates
  // that had ended as it began: any begun since (one under way then included) cut it.
  uint64_t beginReplay() {
    MutexLock lock(mutex_);
    replayThreads_.push_back(std::this_thread::get_id());
    return terminatesEnded_;
  }
  void endReplay() {
    {
      MutexLock lock(mutex_);
      // Not found in a child made by fork() inside a replay: the parent's replays are forgotten.
      const auto found = std::find(replayThreads_.begin(), replayThreads_.end(), std::this_thread::get_id());
      if (found != replayThreads_.end()) replayThreads_.erase(found);
    }
    changed_.notify_all();
  }
  bool terminateBegunSince(uint64_t ended) {
    MutexLock lock(mutex_);
    return terminatesBegun_ > ended;
  }
  // Until no replay is under way, at most until `deadline`. A replay on the calling thread
  // (a signal handler ran terminate inside it) answers only once this terminate has returned.
  void awaitReplaysAnswered(std::chrono::steady_clock::time_point deadline) {
    py::InterpreterUnlocked unlocked;
    RelockableMutexLock lock(mutex_);
    const auto here = std::this_thread::get_id();
    while (std::any_of(replayThreads_.begin(), replayThreads_.end(), [&](auto id) { return id != here; }))
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return;
  }

  void leave() {
    {
      MutexLock lock(mutex_);
      if (holder_ == Change::Terminate) ++terminatesEnded_;
      holder_ = Change::None;
      holderThread_ = {};
    }
    changed_.notify_all();
  }

  // Returns once no change holds the gate; for a caller that must not wait on its own
  // thread (an event loop's), run on another.
  void waitFree() {
    py::InterpreterUnlocked unlocked;
    RelockableMutexLock lock(mutex_);
    while (holder_ != Change::None) changed_.wait(lock);
  }

  void holdForFork() override NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void resumeInParent() override NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
  // A change under way is the parent's thread's, which does not exist here.
  void resumeInChild() override NO_THREAD_SAFETY_ANALYSIS {
    new (&mutex_) Mutex();
    new (&changed_) std::condition_variable_any();
    if (holder_ == Change::Terminate) ++terminatesEnded_;
    holder_ = Change::None;
    holderThread_ = {};
    replayThreads_.clear();  // the parent's threads' replays
  }

 private:
  // The terminate holding the gate has ended, or still runs at its bound (false).
  bool awaitTerminateEnd(RelockableMutexLock& lock) REQUIRES(mutex_) {
    const uint64_t awaited = terminatesBegun_;
    while (terminatesEnded_ < awaited)
      if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && terminatesEnded_ < awaited)
        return false;
    return true;
  }

  void hold(Change change) REQUIRES(mutex_) {
    holder_ = change;
    holderThread_ = std::this_thread::get_id();
  }

  Mutex mutex_;
  std::condition_variable_any changed_;
  Change holder_ GUARDED_BY(mutex_) = Change::None;
  std::thread::id holderThread_ GUARDED_BY(mutex_);
  // Terminates that took the gate and that left it: a waiter waits for the one it found,
  // not for a later use's.
  uint64_t terminatesBegun_ GUARDED_BY(mutex_) = 0;
  uint64_t terminatesEnded_ GUARDED_BY(mutex_) = 0;
  // The thread of each replay under way.
  std::vector<std::thread::id> replayThreads_ GUARDED_BY(mutex_);
  // The bound of the terminate holding the gate.
  std::chrono::steady_clock::time_point deadline_ GUARDED_BY(mutex_);
};

LifeGate& lifeGate() {
  static NoDestructor<LifeGate> gate;
  return *gate;
}

// Holds the gate until the end of the scope.
struct GateHeld {
  ~GateHeld() { lifeGate().leave(); }
};

// Whether the calling thread is one that a terminate may wait for: one of the worker host's
// (which the host's refusal names) or the kitbag loop's.
bool onKitThread(const Fleetdesk& controller) {
  if (radiodock::refusalOnHostThread(controller.radiodock, "", "", nullptr)) return true;
  nb::object running;
  try {
    running = nb::module_::import_("asyncio").attr("get_running_loop")();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    return false;
  }
  return running.is(kitbag().attr("_runloop"));
}

void startAndBind(nb::handle self) {
  Fleetdesk& controller = fleetdeskOf(self);
  controller.workerGone = false;
  controller.radiodock.attr("start")();
  // Bound after the start: a message dispatched before finds its slot empty. The slots
  // hold Python methods, which show the controller to the collector (nanobind's bound
  // methods do not, and the host-controller cycle would never be freed).
  nb::object method = nb::module_::import_("types").attr("MethodType");
  nb::handle cls = self.type();
  for (auto [slot, handler] : {std::pair{"on_scan_once_result", "_on_bleak_scan_once_result"},
                               std::pair{"on_scan_result", "_on_bleak_scan_result"},
                               std::pair{"on_device_message", "_on_bleak_device_message"},
                               std::pair{"on_backend_info", "_on_bleak_backend_info"},
                               std::pair{"on_scan_error", "_on_bleak_scan_error"},
                               std::pair{"on_worker_gone", "_on_bleak_worker_gone"}})
    controller.radiodock.attr(slot) = method(cls.attr(handler), self);
  controller.radiodockStarted = true;
}

// What terminate shut down for good, made anew for a new use: kitbag's flag, the callback
// pool, the logs as they were set, the device objects it tore down. Periodic scanning ended
// with the worker.
void reopen(nb::handle self) {
  Fleetdesk& controller = fleetdeskOf(self);
  if (!controller.terminated || py::kitExitBegun()) return;
  nb::object log = scrivlet();
  log.attr("set_log_dir")(log.attr("get_log_dir")(), log.attr("is_file_output_enabled")());
  kitbag().attr("_terminated") = false;
  controller.callbackExecutor =
      nb::module_::import_("concurrent.futures").attr("ThreadPoolExecutor")("max_workers"_a = 2);
  endScanning(controller);
  nb::list devices = registeredDevices(controller);
  for (nb::handle device : devices) device.attr("_reopen")();
  controller.terminated = false;
}

}  // namespace

namespace {

enum class Ensured { Running, Refused, Busy };

// ensureRadiodock's body; Busy, with nothing done, where the gate is held by another thread
// and `waitHere` is false.
Ensured ensure(nb::handle self, const char* operation, bool waitHere) {
  if (kitInheritedByFork()) {
    errorLine(inheritedKitRefusal(operation));
    return Ensured::Refused;
  }
  Fleetdesk& controller = fleetdeskOf(self);
  if (controller.radiodockStarted && !controller.workerGone && !controller.terminated) return Ensured::Running;
  LifeGate& gate = lifeGate();
  // A terminate under way may be waiting for this very thread, or be running on it (its
  // callbacks).
  const bool kitThread = onKitThread(controller) || gate.heldHere();
  if (waitHere && !kitThread && gate.holder() == LifeGate::Change::Terminate)
    controllerLine(std::string(operation) + " waits for terminate to end");
  const LifeGate::Waiting waiting = kitThread  ? LifeGate::Waiting::NotForTerminate
                                    : waitHere ? LifeGate::Waiting::Wait
                                               : LifeGate::Waiting::Never;
  switch (gate.enterStart(waiting)) {
    case LifeGate::Entry::Entered:
      break;
    case LifeGate::Entry::Busy:
      return Ensured::Busy;
    case LifeGate::Entry::Refused:
      errorLine(std::string(operation) + " called on the kit's own thread \"" +
                py::text(nb::module_::import_("threading").attr("current_thread")().attr("name")) +
                "\" while terminate, which may wait for that thread, is under way: refused (call it from another "
                "thread)");
      return Ensured::Refused;
  }
  GateHeld held;
  // The kit's exit has ended the kit for good.
  if (py::kitExitBegun()) return Ensured::Refused;
  reopen(self);
  // The host of an ended worker answers nothing more: its remains go, and a new one starts.
  if (controller.radiodockStarted && controller.workerGone) {
    controller.radiodock.attr("stop")();
    controller.radiodockStarted = false;
  }
  if (!controller.radiodockStarted) startAndBind(self);
  return Ensured::Running;
}

void awaitGateFree() { lifeGate().waitFree(); }

}  // namespace

ReplayUnderWay::ReplayUnderWay() : terminatesEnded_(lifeGate().beginReplay()) {}

ReplayUnderWay::~ReplayUnderWay() { lifeGate().endReplay(); }

bool ReplayUnderWay::cutByTerminate() const { return lifeGate().terminateBegunSince(terminatesEnded_); }

bool ensureRadiodock(nb::handle self, const char* operation) {
  return ensure(self, operation, true) == Ensured::Running;
}

pyasync::Coroutine ensureRadiodockAwaited(nb::object self, const char* operation) {
  static nb::handle waitFree =
      py::loopCallback(&awaitGateFree, "_await_life_gate", nb::call_guard<py::HoldThreadAtExit>()).release();
  bool said = false;
  for (;;) {
    const Ensured ensured = ensure(self, operation, false);
    if (ensured != Ensured::Busy) co_return nb::bool_(ensured == Ensured::Running);
    // The gate is another thread's (a terminate may take seconds): waited for off the loop,
    // which runs on meanwhile.
    if (!said && lifeGate().holder() == LifeGate::Change::Terminate) {
      controllerLine(std::string(operation) + " waits for terminate to end");
      said = true;
    }
    pyasync::Local<nb::object> waiting;
    try {
      waiting = nb::module_::import_("asyncio").attr("get_running_loop")().attr("run_in_executor")(nb::none(), waitFree);
    } catch (nb::python_error& error) {
      // The loop's executor is shut (the interpreter's exit has begun, or its owner shut it):
      // waiting in place would stop the loop, so the operation fails.
      if (!error.matches(PyExc_RuntimeError)) throw;
      errorLine(std::string(operation) + " cannot wait for terminate to end: " + py::text(nb::str(error.value())));
      co_return nb::bool_(false);
    }
    co_await nb::object(*waiting);
  }
}

namespace {

using py::text;

// The registry's device objects that are not Disconnected, each with its count of state
// changes.
std::vector<std::pair<nb::object, uint64_t>> devicesOnLinks(const Fleetdesk& controller) {
  nb::list devices = registeredDevices(controller);
  std::vector<std::pair<nb::object, uint64_t>> linked;
  for (nb::handle device : devices) {
    if (!nb::isinstance<probeline::Probeline>(device)) continue;
    const probeline::Probeline& p = probeline::probelineOf(device);
    if (p.state() != DeviceStateEx::Disconnected) linked.emplace_back(nb::borrow(device), p.stateChanges.load());
  }
  return linked;
}

// Tells a device object that the worker holding its link has ended; see onWorkerGone.
void tellLinkEnded(const nb::object& device, std::optional<uint64_t> changesAtNotice = std::nullopt) {
  try {
    probeline::onWorkerGone(device, changesAtNotice);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    exceptionLine("Error handling the worker's end for " + text(device.attr("_device_mac")), error);
  }
}

// The capture files the worker had under way, each with its device object.
std::vector<std::pair<nb::object, nb::object>> capturesLeft(const Fleetdesk& controller) {
  nb::list devices = registeredDevices(controller);
  std::vector<std::pair<nb::object, nb::object>> captures;
  for (nb::handle device : devices) {
    if (!nb::isinstance<probeline::Probeline>(device)) continue;
    nb::object capture = probeline::takeWorkerCapture(device);
    if (!capture.is_none()) captures.emplace_back(nb::borrow(device), capture);
  }
  return captures;
}

// Each capture the worker left kept, after every export it left cut short was undone: a
// capture kept first could append to a file that another's undoing then cuts.
void keepCaptures(const std::vector<std::pair<nb::object, nb::object>>& captures) {
  auto failed = [](const nb::object& device, nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    exceptionLine("Error keeping the recording of " + text(device.attr("_device_mac")), error);
  };
  std::vector<std::optional<std::string>> undone;  // none: the undoing itself raised
  for (const auto& [device, capture] : captures) {
    try {
      undone.emplace_back(probeline::undoExportOfEndedWorker(device, capture));
    } catch (nb::python_error& error) {
      failed(device, error);
      undone.emplace_back();
    }
  }
  for (size_t i = 0; i < captures.size(); ++i) {
    if (!undone[i]) continue;
    try {
      probeline::keepCaptureOfEndedWorker(captures[i].first, captures[i].second, *undone[i]);
    } catch (nb::python_error& error) {
      failed(captures[i].first, error);
    }
  }
}

// Whether a terminate under way on another thread may be waited for on this one: not on a
// thread that terminate may wait for itself, the kit's own or a data callback's.
bool mayAwaitTerminate(const Fleetdesk& controller) {
  if (onKitThread(controller)) return false;
  nb::list devices = registeredDevices(controller);
  for (nb::handle device : devices)
    if (nb::isinstance<probeline::Probeline>(device) && probeline::onDataThreadOf(probeline::probelineOf(device)))
      return false;
  return true;
}

// How long terminate waits for the replays it cut to answer, `_REPLAY_ANSWER_SECONDS`, read at
// each use.
double replayAnswerSeconds() {
  nb::object module = py::loadedModule("sensor.fleetdesk");
  if (!module.is_valid()) return kReplayAnswerSeconds;
  return py::toDouble(module.attr("_REPLAY_ANSWER_SECONDS"), "_REPLAY_ANSWER_SECONDS");
}

// The most a terminate takes: the data's bound, a stop and a disconnect for each linked
// device, the end of the worker and of the kitbag loop, and the answers of the replays.
double terminateBoundSeconds(const Fleetdesk& controller) {
  nb::list devices = registeredDevices(controller);
  double linked = 0;
  for (nb::handle device : devices) linked += linkUp(device) ? 1 : 0;
  return terminateDataSeconds() + 2 * linked * probeline::defaultTimeout() + kTerminateEndSeconds +
         replayAnswerSeconds();
}

void warnStillUnderWay() {
  warningLine("terminate: the terminate under way on another thread has not ended within its bound: not "
              "waited for longer");
}

// Takes the gate for a terminate, or for the kit's exit, which ends the kit as one; false
// where another terminate has ended this use or is under way where it may not be waited for.
bool enterTerminate(Fleetdesk& controller, bool mayWait) {
  switch (lifeGate().enterTerminate(controller, mayWait, terminateBoundSeconds(controller))) {
    case LifeGate::TerminateEntry::Entered:
      return true;
    case LifeGate::TerminateEntry::Ended:
      return false;
    case LifeGate::TerminateEntry::StillUnderWay:
      warnStillUnderWay();
      return false;
  }
  return false;
}

void terminate(nb::handle self) {
  if (kitInheritedByFork()) {
    errorLine(inheritedKitRefusal("terminate"));
    return;
  }
  Fleetdesk& controller = fleetdeskOf(self);
  if (!enterTerminate(controller, mayAwaitTerminate(controller))) return;
  GateHeld held;
  controllerLine("terminate called");
  corvix::kitbag::markTerminated();  // awaitable calls still waiting give up at once
  nb::list devices = registeredDevices(controller);  // each disconnect gives up the interpreter
  // The streams stop first, as a user's stop stops them, so that what they took in is all
  // queued by then: it reaches the application before the kit ends, and before the teardown,
  // whose new epoch drops what is still queued.
  for (nb::handle device : devices)
    if (nb::isinstance<probeline::Probeline>(device)) probeline::stopKeepingQueuedData(nb::borrow(device));
  deliverQueuedData(devices);
  for (nb::handle device : devices)
    if (linkUp(device)) device.attr("_destroy")();
  controller.callbackExecutor.attr("shutdown")("wait"_a = false);
  if (controller.radiodockStarted) {
    controller.radiodock.attr("stop")();
    controller.radiodockStarted = false;
    // The ended worker reports nothing more: a device it left linked or Disconnecting (from
    // that state's callback, terminate holds the very thread the Disconnected report needed)
    // ends Disconnected, as at a worker's end. A connect under way settles itself.
    for (auto& [device, changes] : devicesOnLinks(controller))
      if (probeline::probelineOf(device).state() != DeviceStateEx::Connecting) tellLinkEnded(device);
  }
  // The replays the worker's end has cut answer now, so that what they say is in the logs
  // before these close.
  lifeGate().awaitReplaysAnswered(deadlineAfterSeconds(replayAnswerSeconds()));
  // No round will answer the scans still waiting: they end now, with no devices.
  endOneShotScans(controller);
  kitbag().attr("Terminate")();
  scrivlet().attr("stop")();
}

// On "Radiodock result", when the worker has ended by itself.
void onBleakWorkerGone(nb::handle self) {
  Fleetdesk& controller = fleetdeskOf(self);
  // Taken before the worker counts as gone, which a restart waits for: a device that
  // changes state after this is linked through the new worker.
  std::vector<std::pair<nb::object, uint64_t>> linked = devicesOnLinks(controller);
  std::vector<std::pair<nb::object, nb::object>> captures = capturesLeft(controller);
  controller.workerGone = true;
  endScanning(controller);
  for (auto& [device, changes] : linked) tellLinkEnded(device, changes);
  keepCaptures(captures);
}

void onBleakBackendInfo(nb::handle self, nb::handle msg) {
  if (!PyDict_Check(msg.ptr())) py::raiseArgumentType("msg", "dict", msg);
  Fleetdesk& controller = fleetdeskOf(self);
  nb::dict message = nb::borrow<nb::dict>(msg);
  nb::object backend = message.contains("backend") ? nb::object(message["backend"]) : nb::object(nb::str("bleak"));
  controller.bleBackendName = backend;
  kitbag().attr("_ble_backend_name") = backend;
  nb::object transport = message.contains("transport") ? nb::object(message["transport"]) : nb::object(nb::str(""));
  controllerLine("BLE backend: " + text(backend) + " " + text(transport));
}

nb::object checkSetupDongle(nb::handle self) {
  if (nb::len(connectedSensors(self)) > 0) {
    // A dongle that carries a connection is in use, so usable: no set-up is run.
    size_t count = nb::len(nb::module_::import_("sensor.stickport").attr("detect_usb_dongle_specs")());
    return nb::str(count > 0 ? ("OK: " + std::to_string(count)).c_str() : "OK");
  }
  return kitbag().attr("checkSetupDongle")();
}

// The kit's exit ends the kit as a terminate does: a terminate under way on another thread
// (a daemon thread's) ends first, and one made meanwhile waits for the exit.
bool exitHoldsGate = false;

void enterGateAtExit() {
  try {
    nb::object controller = nb::type<Fleetdesk>().attr("_instance");
    if (!controller.is_none()) exitHoldsGate = enterTerminate(fleetdeskOf(controller), true);
  } catch (nb::python_error& error) {
    error.discard_as_unraisable("waiting for a terminate under way at exit");
  }
}

void leaveGateAtExit() {
  if (std::exchange(exitHoldsGate, false)) lifeGate().leave();
}

// Python's exit shuts every thread pool, the data callbacks' among them, as it begins, long
// before the kit's exit runs: a terminate under way on a daemon thread would find the
// callbacks of what it stops and hands on refused. It is waited for first.
void awaitTerminateBeforePoolsEnd() {
  if (!lifeGate().awaitTerminateUnderWay()) warnStillUnderWay();
}

void waitAtThreadsEnd() {
  // The hooks run the last registered first: this one ahead of the pools'.
  nb::module_::import_("concurrent.futures.thread");
  nb::object registerHook = nb::getattr(nb::module_::import_("threading"), "_register_atexit", nb::none());
  if (registerHook.is_none()) return;
  try {
    registerHook(py::loopCallback(&awaitTerminateBeforePoolsEnd, "_await_terminate"));
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_RuntimeError)) throw;  // loaded once the exit has begun: nothing to wait for
  }
}

}  // namespace

void bindLife(Class& cls) {
  lifeGate();
  py::atKitExit(py::ExitStage::Operations, enterGateAtExit);
  py::atKitExit(py::ExitStage::Logging, leaveGateAtExit);
  waitAtThreadsEnd();
  cls.def("_ensure_radiodock", [](nb::handle self) { ensureRadiodock(self, "_ensure_radiodock"); }, Hold(),
          "Starts the worker host and binds its callbacks, once.");
  cls.def("terminate", &terminate, Hold(),
          "Shuts the controller down, once per use: stops the streams, hands the data callbacks what they took in, "
          "disconnects the connected devices, ends the worker, the kitbag loop and the logs. Called while "
          "another terminate is under way on another thread, it returns once that one has ended. A later scan "
          "(or other operation that starts the worker) uses it again.");
  cls.def_prop_ro("isEnable", [](nb::handle) { return true; }, "Always true.");
  cls.def_prop_rw(
      "onEnableCallback", [](nb::handle) { return true; },
      [](Fleetdesk& controller, nb::handle callback) {
        if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
          py::raiseArgumentType("onEnableCallback", "callable", callback);
        controller.enableCallback = nb::borrow(callback);
      },
      nb::for_setter(nb::arg("value").none()),
      nb::for_setter(nb::sig("def onEnableCallback(self, value: typing.Callable[..., object] | None, /) -> None")),
      "Stores a callable that is never called; reads as isEnable.");
  cls.def("_on_bleak_worker_gone", &onBleakWorkerGone, Hold(),
          "Takes the host's notice that the worker ended by itself: every device object goes to Disconnected.");
  cls.def("_on_bleak_backend_info", &onBleakBackendInfo, "msg"_a.none(), "Takes the worker's backend notice.");
  cls.def("getBLEBackendName", [](const Fleetdesk& c) { return c.bleBackendName; },
          nb::sig("def getBLEBackendName(self) -> str"),
          "\"bleak\" (the system's BLE stack) or \"bumble\" (USB dongles).");
  cls.def(
      "getVersion",
      [](nb::handle) -> nb::object {
        // Looked up at each call: the package initialisation may not import this module.
        return nb::module_::import_("sensor").attr("__version__");
      },
      nb::sig("def getVersion(self) -> str"), "The package version.");
  cls.def("checkSetupDongle", &checkSetupDongle, Hold(), nb::sig("def checkSetupDongle(self) -> str"),
          "\"OK\", \"OK: <dongles>\" or \"Error: <reason>\"; with no connected device it may run the dongle "
          "set-up.");
}

}  // namespace corvix::fleetdesk
