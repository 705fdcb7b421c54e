#include "kitbag/event_bridge.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "base/at_fork.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/no_destructor.h"
#include "pyasync/event_loop.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "scrivlet/device_log_py.h"

using namespace nanobind::literals;

namespace corvix::kitbag {
namespace {

// The module's namespace: the one place the kitbag state lives. Looked up at each use,
// so no hidden reference keeps the loop and its tasks alive past the interpreter's exit.
nb::dict state() {
  nb::object module = py::loadedModule("sensor.kitbag");
  if (!module.is_valid()) module = nb::module_::import_("sensor.kitbag");
  return nb::borrow<nb::dict>(PyModule_GetDict(module.ptr()));
}

nb::object variable(const char* name) {
  nb::dict d = state();
  PyObject* value = PyDict_GetItemString(d.ptr(), name);
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
  }
  return nb::borrow(value);
}

void setVariable(const char* name, nb::handle value) { state()[name] = value; }

bool isOrdinaryError(const nb::python_error& e) { return e.matches(PyExc_Exception); }

std::string errorText(const nb::python_error& e) { return scrivlet::errorText(e.value()); }

// A time-out of the call's limit, which ends at `limitEnds`, says so; the work's own time-out,
// raised before then, is the work's failure.
std::string reasonOf(const nb::python_error& e, nb::handle timeout, std::chrono::steady_clock::time_point limitEnds) {
  if (e.matches(PyExc_TimeoutError) && py::text(e.value()).empty() && std::chrono::steady_clock::now() >= limitEnds)
    return "TimeoutError: no result within " + py::text(timeout) + " s";
  return errorText(e);
}

std::chrono::steady_clock::time_point limitEnd(nb::handle timeout) {
  return deadlineAfterSeconds(py::toDouble(timeout, "_timeout"));
}

nb::object scrivlet() { return nb::module_::import_("sensor.scrivlet").attr("Scrivlet"); }

void logError(const std::string& text) { scrivlet().attr("e")(variable("_TAG"), text); }

void sleepReleased(double seconds) {
  py::InterpreterUnlocked unlocked;
  std::this_thread::sleep_for(waitOfSeconds(seconds));
}

// The loop to post to: the caller's, or the kitbag loop.
nb::object targetLoop(nb::object runloop) {
  return runloop.is_none() ? variable("_runloop") : runloop;
}

// Keeps a submitted future referenced until it ends.
void track(nb::handle future) {
  nb::object tasks = variable("running_tasks");
  tasks.attr("add")(future);
  future.attr("add_done_callback")(tasks.attr("discard"));
}

// A coroutine that will never run is closed, so it does not warn that it was never awaited.
void closeUnstarted(nb::handle work) noexcept {
  try {
    if (work.is_valid() && nb::cast<bool>(nb::module_::import_("asyncio").attr("iscoroutine")(work)))
      work.attr("close")();
  } catch (nb::python_error&) {
  }
}

// Submits `work`, which wraps `wrapped` when given. When submission fails neither ever
// runs: both are closed before the error goes on.
nb::object submit(nb::handle work, nb::handle loop, nb::handle wrapped = nb::handle()) {
  try {
    return nb::module_::import_("asyncio").attr("run_coroutine_threadsafe")(work, loop);
  } catch (nb::python_error&) {
    closeUnstarted(work);
    closeUnstarted(wrapped);
    throw;
  }
}

// A call's work as its time-limited wrapper holds it, closed with the wrapper's frame: that
// does nothing to work that ran, and keeps work that never ran (its wrapper cancelled before
// its first step, as Terminate cancels the tasks of the kitbag loop) from warning that it was
// never awaited.
class CallWork : public nb::object {
 public:
  explicit CallWork(nb::object work) : nb::object(std::move(work)) {}
  CallWork(CallWork&&) noexcept = default;
  CallWork& operator=(CallWork&&) noexcept = default;
  ~CallWork() {
    if (is_valid()) closeUnstarted(*this);
  }
};

pyasync::Coroutine timeLimitedWork(CallWork work, nb::object timeout) {
  co_return co_await nb::module_::import_("asyncio").attr("wait_for")(work, timeout);
}

nb::object timeLimited(nb::handle work, nb::handle timeout) {
  return timeLimitedWork(CallWork(nb::borrow(work)), nb::borrow(timeout)).toPython();
}

// --- Posting to the kitbag loop, and its shutdown ----------------------------------------------
//
// They take turns: once Terminate has begun to shut the private loop, no call posts to it
// any more (the call starts a fresh private loop, as after Terminate), so that no work is
// queued on it behind its stop, never to run, and every task it holds when Terminate cancels
// its tasks has been made by then.
struct PostTurns final : ForkParticipant {
  PostTurns() { joinForkRegistry(*this); }

  // Recursive: a finalizer that the collector runs during a turn may make a call itself.
  RecursiveMutex mutex;
  // The loop Terminate shuts, by weak reference; empty before the first.
  nb::object shutting GUARDED_BY(mutex);

  // Its holders run Python code, whose lock the forking thread may hold: not waited for.
  void holdForFork() override {}
  void resumeInParent() override {}
  void resumeInChild() override NO_THREAD_SAFETY_ANALYSIS { new (&mutex) RecursiveMutex(); }
};

PostTurns& postTurns() {
  static NoDestructor<PostTurns> turns;
  return *turns;
}

// Holds the turn to post for its scope, taken with the interpreter lock given up while it
// waits: its holder runs Python code, which may let a waiting thread in.
class SCOPED_CAPABILITY PostTurn {
 public:
  PostTurn() ACQUIRE(postTurns().mutex) {
    py::InterpreterUnlocked unlocked;
    postTurns().mutex.lock();
  }
  ~PostTurn() RELEASE() { postTurns().mutex.unlock(); }
  PostTurn(const PostTurn&) = delete;
  PostTurn& operator=(const PostTurn&) = delete;
};

bool beingShut(nb::handle loop) REQUIRES(postTurns().mutex) {
  const nb::object& shutting = postTurns().shutting;
  return shutting.is_valid() && !shutting.is_none() && shutting().is(loop);
}

// --- Waking an awaitable call ---------------------------------------------------------------
//
// An awaitable call waits on a future of its own loop (its waiter), which the end of the work
// or the kit's shutdown settles from whichever thread they happen on. Nothing wakes the
// caller's loop before then.

// On the awaiting loop: ends the call's wait, unless it has ended already (its caller was
// cancelled). Never raises into the loop.
void settleWaiter(nb::handle waiter) {
  if (waiter.is_none()) return;
  try {
    if (!nb::cast<bool>(waiter.attr("done")())) waiter.attr("set_result")(nb::none());
  } catch (nb::python_error& e) {
    if (!isOrdinaryError(e)) throw;
  }
}

// The work's completion callback, which is given the finished future.
void wakeWhenDone(nb::handle waiter, nb::handle /*finished*/) { wakeWaiter(waiter); }

nb::handle wakeFunction() {
  static nb::handle wake =
      py::loopCallback(&wakeWhenDone, "_wake_call_wait", nb::call_guard<py::HoldThreadAtExit>()).release();
  return wake;
}

// The waiters of the awaitable calls still waiting, by weak reference, for the shutdown to
// wake: a waiter lives as long as its call's frame. Used with the interpreter lock held.
std::vector<nb::object>& waitingCalls() {
  static NoDestructor<std::vector<nb::object>> calls;
  return *calls;
}

// A waiter on the calling loop, settled when `future` ends or the kit shuts down. The
// completion callback holds it through a partial, which the collector sees.
nb::object waiterFor(nb::handle future) {
  nb::object waiter = nb::module_::import_("asyncio").attr("get_running_loop")().attr("create_future")();
  std::vector<nb::object>& calls = waitingCalls();
  std::erase_if(calls, [](const nb::object& ref) { return ref().is_none(); });
  calls.push_back(nb::weakref(waiter));
  future.attr("add_done_callback")(nb::module_::import_("functools").attr("partial")(wakeFunction(), waiter));
  return waiter;
}

bool terminated() { return nb::cast<bool>(nb::bool_(variable("_terminated"))); }

// In a child made by fork() after the kit started: the ERROR line, and true.
bool refusedAsInherited(const char* call) {
  if (!kitInheritedByFork()) return false;
  logError(inheritedKitRefusal(call));
  return true;
}

// Waits for a submitted future. A caller that stops waiting (its clock starts before the
// loop's, so on a busy loop it gives up first) cancels the work before it returns: work that
// went on could still act on a late answer after the caller was told it had none.
nb::object resultOrCancel(nb::handle future, nb::handle timeout) {
  try {
    return future.attr("result")(timeout);
  } catch (nb::python_error&) {
    if (!nb::cast<bool>(future.attr("done")())) future.attr("cancel")();
    throw;
  }
}

}  // namespace

void wakeWaiter(nb::handle waiter) {
  static nb::handle settle =
      py::loopCallback(&settleWaiter, "_settle_call_wait", nb::call_guard<py::HoldThreadAtExit>()).release();
  if (waiter.is_none()) return;
  try {
    waiter.attr("get_loop")().attr("call_soon_threadsafe")(settle, waiter);
  } catch (nb::python_error& e) {
    if (!isOrdinaryError(e)) throw;
  }
}

void markTerminated() {
  setVariable("_terminated", nb::bool_(true));
  // A copy: waking runs Python code, which may let another thread's call add its waiter.
  const std::vector<nb::object> calls = waitingCalls();
  for (const nb::object& ref : calls) {
    nb::object waiter = ref();
    if (!waiter.is_none()) wakeWaiter(waiter);
  }
}

namespace {

// The private loops made here and not yet closed, with their threads, by weak reference.
// Guarded by the turn to post.
std::vector<std::pair<nb::object, nb::object>>& privateLoops() {
  static NoDestructor<std::vector<std::pair<nb::object, nb::object>>> loops;
  return *loops;
}

// Closes the private loops that have stopped for good: their thread has ended and the kit
// no longer takes them as its loop (a stopped kitbag loop stays as it is until the next
// private loop replaces it).
void closeEndedPrivateLoops() REQUIRES(postTurns().mutex) {
  nb::object current = variable("_runloop");
  // Taken out, as the Python code run here may let a finalizer's call add a loop.
  std::vector<std::pair<nb::object, nb::object>> made = std::exchange(privateLoops(), {});
  for (auto& entry : made) {
    nb::object loop = entry.first(), thread = entry.second();
    if (loop.is_none()) continue;
    if (loop.is(current) || (!thread.is_none() && nb::cast<bool>(thread.attr("is_alive")())))
      privateLoops().push_back(std::move(entry));
    else
      try {
        if (!nb::cast<bool>(loop.attr("is_closed")())) loop.attr("close")();
      } catch (nb::python_error& e) {
        if (!isOrdinaryError(e)) throw;  // left to the collector: the call goes on
      }
  }
}

// checkRunLoop's body, for a caller that then posts in the same turn.
void chooseRunLoop() REQUIRES(postTurns().mutex) {
  nb::object current = variable("_runloop");
  if (!current.is_none() && nb::cast<bool>(current.attr("is_running")()) && !beingShut(current)) return;

  nb::object asyncio = nb::module_::import_("asyncio");
  try {
    nb::object running = asyncio.attr("get_running_loop")();
    if (!beingShut(running)) {
      setVariable("_runloop", running);
      // A private loop stopped before is no longer the kit's to stop: a later Terminate
      // leaves this application loop and its tasks alone.
      setVariable("_needCloseRunloop", nb::bool_(false));
      noteKitStarted();
      return;
    }
  } catch (nb::python_error& e) {
    if (!isOrdinaryError(e)) throw;
  }

  setVariable("_needCloseRunloop", nb::bool_(true));
  nb::object loop = asyncio.attr("new_event_loop")();
  setVariable("_runloop", loop);
  nb::object thread = nb::module_::import_("threading")
                          .attr("Thread")("target"_a = variable("start_loop"), "args"_a = nb::make_tuple(loop));
  setVariable("_event_thread", thread);
  thread.attr("daemon") = true;
  thread.attr("name") = "Fleetdesk event";
  thread.attr("start")();
  pyasync::ownLoopThread({loop, thread});  // stopped at the kit's exit
  nb::object weakref = nb::module_::import_("weakref").attr("ref");
  privateLoops().emplace_back(weakref(loop), weakref(thread));
  closeEndedPrivateLoops();  // the ones replaced
  noteKitStarted();
  sleepReleased(0.1);
}

// Chooses the loop (the caller's `runloop`, or the kitbag loop) and posts `work` to it,
// time-limited when a `timeout` is given, in one turn. A failure to choose reaches the
// caller; the post's own is handed back in `failure`, for the caller's line.
nb::object post(nb::object runloop, nb::handle work, nb::handle timeout, std::optional<nb::python_error>& failure) {
  PostTurn turn;
  chooseRunLoop();
  nb::object loop = targetLoop(std::move(runloop));
  try {
    return timeout.is_valid() ? submit(timeLimited(work, timeout), loop, work) : submit(work, loop);
  } catch (nb::python_error& e) {
    if (!isOrdinaryError(e)) throw;
    failure.emplace(std::move(e));
    return nb::object();
  }
}

}  // namespace

void checkRunLoop() {
  PostTurn turn;
  chooseRunLoop();
}

// How long the stop of the private loop waits for cancelled tasks still ending.
constexpr double kStopGraceSeconds = 1.0;

void terminate() {
  // The loop is the parent's, its wake-up pipe shared with it.
  if (refusedAsInherited("Terminate")) return;
  markTerminated();
  nb::object loop, thread;
  bool running = false;
  {
    PostTurn turn;
    loop = variable("_runloop");
    if (!nb::cast<bool>(nb::bool_(variable("_needCloseRunloop"))) || loop.is_none()) return;
    thread = variable("_event_thread");
    running = nb::cast<bool>(loop.attr("is_running")());
    if (running) postTurns().shutting = nb::weakref(loop);
  }
  try {
    if (running) {
      nb::object cancelTasks = py::loopCallback(
          []() {
            try {
              for (nb::handle task : nb::module_::import_("asyncio").attr("all_tasks")())
                if (!nb::cast<bool>(task.attr("done")())) task.attr("cancel")();
            } catch (nb::python_error& e) {
              if (!isOrdinaryError(e)) throw;
            }
          },
          "_cancel_tasks");
      loop.attr("call_soon_threadsafe")(cancelTasks);
      sleepReleased(0.2);
      // The stop waits, a little, for the tasks still ending: on the loop's own thread (a
      // terminate from work the loop runs) they have had no turn since they were cancelled,
      // and a task the loop stops on is never ended.
      pyasync::requestLoopShutdown(loop, kStopGraceSeconds);
    }
    if (!thread.is_none() && nb::cast<bool>(thread.attr("is_alive")()))
      thread.attr("join")(3.0);
  } catch (nb::python_error& e) {
    if (!isOrdinaryError(e)) throw;
    // Logged as the exception being handled, so the line carries its traceback.
    PyObject *oldType, *oldValue, *oldTraceback;
    PyErr_GetExcInfo(&oldType, &oldValue, &oldTraceback);
    PyErr_SetExcInfo(nb::borrow(e.type()).release().ptr(), nb::borrow(e.value()).release().ptr(),
                     nb::borrow(e.traceback()).release().ptr());
    try {
      scrivlet().attr("exception")(variable("_TAG"), "Error during terminate");
    } catch (...) {
      PyErr_SetExcInfo(oldType, oldValue, oldTraceback);
      throw;
    }
    PyErr_SetExcInfo(oldType, oldValue, oldTraceback);
  }
}

void shutdownAtExit() {
  // Nothing to mark where Ctrl-C failed the module's start once it had registered this step.
  if (py::loadedModule("sensor.kitbag").is_valid()) markTerminated();
}

nb::object checkSetupDongle() {
  nb::object result = nb::module_::import_("sensor.stickport").attr("check_setup_dongle")();
  if (!result.is_none() && !PyUnicode_Check(result.ptr())) {
    PyErr_Format(PyExc_TypeError, "checkSetupDongle: expected str, got %s", Py_TYPE(result.ptr())->tp_name);
    throw nb::python_error();
  }
  return result;
}

nb::float_ checkedTimeout(nb::handle timeout, nb::handle work) {
  try {
    return nb::float_(py::secondsInRange(timeout, "_timeout"));
  } catch (nb::python_error&) {
    closeUnstarted(work);
    throw;
  }
}

nb::object syncCall(nb::object work, nb::object timeout, nb::object runloop) {
  if (refusedAsInherited("sync_call")) {
    closeUnstarted(work);
    return nb::none();
  }
  std::optional<nb::python_error> failure;
  nb::object future = post(std::move(runloop), work, timeout, failure);
  if (failure) {
    logError("sync_call failed: " + errorText(*failure));
    return nb::none();
  }
  const auto limitEnds = limitEnd(timeout);
  try {
    track(future);
    return resultOrCancel(future, timeout);
  } catch (nb::python_error& e) {
    if (!isOrdinaryError(e)) throw;
    logError("sync_call failed: " + reasonOf(e, timeout, limitEnds));
    return nb::none();
  }
}

pyasync::Coroutine asyncCall(nb::object work, nb::object timeout, nb::object runloop) {
  if (refusedAsInherited("async_call")) {
    closeUnstarted(work);
    co_return nb::none();
  }
  pyasync::Local<nb::object> future;
  {
    std::optional<nb::python_error> failure;
    future = post(std::move(runloop), work, timeout, failure);
    try {
      if (!failure) track(*future);
    } catch (nb::python_error& e) {
      if (!isOrdinaryError(e)) throw;
      failure.emplace(std::move(e));
    }
    if (failure) {
      logError("async_call failed: " + errorText(*failure));
      co_return nb::none();
    }
  }
  const auto limitEnds = limitEnd(timeout);

  // Waits until the work ends or the kit shuts down; work already finished costs no pause.
  // A cancelled caller leaves the work to run on.
  if (!terminated() && !nb::cast<bool>(future->attr("done")())) {
    pyasync::Local<nb::object> waiter = waiterFor(*future);
    if (!terminated() && !nb::cast<bool>(future->attr("done")())) co_await *waiter;
  }
  // Woken by the shutdown while the work goes on: it may never progress (it can be queued on
  // this very loop), so waiting for it would hold the caller's loop for good.
  if (!nb::cast<bool>(future->attr("done")())) {
    future->attr("cancel")();
    co_return nb::none();
  }
  try {
    if (nb::cast<bool>(future->attr("cancelled")())) co_return nb::none();
    co_return future->attr("result")();
  } catch (nb::python_error& e) {
    if (!isOrdinaryError(e)) throw;
    logError("async_call result failed: " + reasonOf(e, timeout, limitEnds));
  }
  co_return nb::none();
}

void asyncExec(nb::object work, nb::object runloop) {
  if (refusedAsInherited("async_exec")) {
    closeUnstarted(work);
    return;
  }
  std::optional<nb::python_error> failure;
  nb::object future = post(std::move(runloop), work, nb::handle(), failure);
  try {
    if (!failure) track(future);
  } catch (nb::python_error& e) {
    if (!isOrdinaryError(e)) throw;
    failure.emplace(std::move(e));
  }
  if (failure) logError("async_exec failed: " + errorText(*failure));
}

}  // namespace corvix::kitbag
