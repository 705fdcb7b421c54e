#include "pyasync/event_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "pyasync/coroutine.h"
#include "pyutil/call_py.h"

namespace corvix::pyasync {
namespace {

using namespace nb::literals;
using Clock = std::chrono::steady_clock;

// Set by a future's done callback on the loop's thread, waited for without the GIL.
class Completion {
 public:
  void signal() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    condition_.notify_all();
  }

  bool waitFor(Clock::duration slice) {
    std::unique_lock lock(mutex_);
    return condition_.wait_for(lock, slice, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;
};

// How often a blocked runOnLoop takes the GIL back to look for signals.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(100);

nb::module_ asyncio() { return nb::module_::import_("asyncio"); }

std::optional<Clock::time_point> deadlineAfter(std::optional<double> seconds) {
  if (!seconds)
    return std::nullopt;
  if (std::isnan(*seconds))
    throw nb::value_error("time-out must be a number of seconds, not NaN");
  // Beyond a year means no limit.
  if (*seconds > 365.0 * 24 * 3600)
    return std::nullopt;
  return deadlineAfterSeconds(*seconds);
}

// Cancels every task of `loop` but the one running this, and returns them.
nb::list cancelOtherTasks(nb::handle loop) {
  nb::object aio = asyncio();
  nb::object current = aio.attr("current_task")();
  nb::list cancelled;
  for (nb::handle task : aio.attr("all_tasks")(loop)) {
    if (task.is(current)) continue;
    task.attr("cancel")();
    cancelled.append(task);
  }
  return cancelled;
}

// Stops a loop from inside: cancels its other tasks, gives them `grace` seconds to end,
// then stops it. The stop is itself a callback, queued behind those already waiting: a
// task that ended just before (no longer among the tasks) still has its done callbacks
// to run, and one of them may complete a caller's future on another thread.
Coroutine cancelTasksAndStop(nb::object loop, double grace) {
  nb::list pending = cancelOtherTasks(loop);
  if (nb::len(pending) > 0) co_await asyncio().attr("wait")(std::move(pending), "timeout"_a = grace);
  loop.attr("call_soon")(loop.attr("stop"));
  co_return nb::none();
}

// The loop threads the kit started, as weak references: the kit's exit shuts down those
// still running, and nothing here keeps a loop or its thread alive. Guarded by the GIL.
std::vector<std::pair<nb::object, nb::object>>& ownedLoopThreads() {
  static auto* owned = new std::vector<std::pair<nb::object, nb::object>>();
  return *owned;
}

void shutdownOwnedLoopThreads() {
  std::vector<std::pair<nb::object, nb::object>> owned = std::move(ownedLoopThreads());
  ownedLoopThreads().clear();
  for (auto& [weakLoop, weakThread] : owned) {
    nb::object loop = weakLoop(), thread = weakThread();
    if (loop.is_none() || thread.is_none()) continue;
    try {
      shutdownLoopThread({loop, thread}, 3.0);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("stopping a loop thread at exit");
    }
  }
}

// Loops whose shutdown was asked on their own thread, by weak reference: the owner could not
// wait for the thread to close the loop, so the thread closes it once it has stopped.
// Guarded by the GIL.
std::vector<nb::object>& loopsClosedWhenStopped() {
  static auto* loops = new std::vector<nb::object>();
  return *loops;
}

// Whether `loop` was to be closed once stopped; forgets it, and every loop gone.
bool takeCloseWhenStopped(nb::handle loop) {
  bool found = false;
  std::erase_if(loopsClosedWhenStopped(), [&](const nb::object& ref) {
    nb::object marked = ref();
    if (marked.is(loop)) found = true;
    return marked.is_none() || marked.is(loop);
  });
  return found;
}

}  // namespace

void ownLoopThread(const LoopThread& started) {
  auto& owned = ownedLoopThreads();
  static bool exitStepAdded = false;
  if (!exitStepAdded) {
    exitStepAdded = true;
    py::atKitExit(py::ExitStage::Loops, shutdownOwnedLoopThreads);
  }
  std::erase_if(owned, [](const auto& entry) { return entry.first().is_none() || entry.second().is_none(); });
  nb::object weakref = nb::module_::import_("weakref").attr("ref");
  owned.emplace_back(weakref(started.loop), weakref(started.thread));
}

nb::object loopRunner(nb::handle module) {
  constexpr const char* doc = "Body of a loop thread: makes loop the thread's event loop and runs it until it is stopped.";
  auto body = [](nb::handle loop) { runLoop(loop); };
  using Hold = nb::call_guard<py::HoldThreadAtExit>;
  if (module.is_valid())
    return nb::cpp_function(body, nb::scope(module), nb::name("start_loop"), nb::arg("loop"), Hold(), doc);
  return nb::cpp_function(body, nb::name("start_loop"), nb::arg("loop"), Hold(), doc);
}

void runLoop(nb::handle loop) {
  asyncio().attr("set_event_loop")(loop);
  loop.attr("run_forever")();
  if (takeCloseWhenStopped(loop) && !nb::cast<bool>(loop.attr("is_closed")())) loop.attr("close")();
}

nb::object newDataLoop() {
  nb::object uvloop;
  try {
    uvloop = nb::module_::import_("uvloop");
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return asyncio().attr("new_event_loop")();
  }
  return uvloop.attr("new_event_loop")();
}

LoopThread startLoopThread(const std::string& name, nb::handle body, LoopKind kind) {
  py::holdThreadAtExit();  // the handler below runs Python code
  nb::object loop = kind == LoopKind::Data ? newDataLoop() : nb::object(asyncio().attr("new_event_loop")());
  nb::object target = body.is_valid() && !body.is_none()
                          ? nb::borrow(body)
                          : loopRunner(nb::handle());
  try {
    nb::object thread = nb::module_::import_("threading")
                            .attr("Thread")("target"_a = target, "args"_a = nb::make_tuple(loop),
                                            "name"_a = nb::str(name.c_str(), name.size()), "daemon"_a = true);
    thread.attr("start")();
    LoopThread started{loop, thread};
    ownLoopThread(started);
    return started;
  } catch (...) {
    loop.attr("close")();
    throw;
  }
}

void requestLoopShutdown(nb::handle loop, double graceSeconds) {
  if (nb::cast<bool>(loop.attr("is_closed")())) return;
  nb::object stopper = cancelTasksAndStop(nb::borrow(loop), graceSeconds).toPython();
  try {
    asyncio().attr("run_coroutine_threadsafe")(stopper, loop);
  } catch (...) {
    stopper.attr("close")();
    throw;
  }
}

bool shutdownLoopThread(const LoopThread& loopThread, double joinTimeoutSeconds) {
  if (!nb::cast<bool>(loopThread.thread.attr("is_alive")())) return true;
  requestLoopShutdown(loopThread.loop, joinTimeoutSeconds / 2);
  // Asked on the loop's own thread (from work it runs), which cannot wait for itself: the
  // shutdown takes effect once control returns to the loop, and the loop is closed then.
  if (loopThread.thread.is(nb::module_::import_("threading").attr("current_thread")())) {
    takeCloseWhenStopped(loopThread.loop);
    loopsClosedWhenStopped().push_back(nb::weakref(loopThread.loop));
    return false;
  }
  loopThread.thread.attr("join")(joinTimeoutSeconds);
  return !nb::cast<bool>(loopThread.thread.attr("is_alive")());
}

bool stopLoopThread(const LoopThread& loopThread, double joinTimeoutSeconds) {
  if (!nb::cast<bool>(loopThread.loop.attr("is_closed")()))
    loopThread.loop.attr("call_soon_threadsafe")(loopThread.loop.attr("stop"));
  loopThread.thread.attr("join")(joinTimeoutSeconds);
  return !nb::cast<bool>(loopThread.thread.attr("is_alive")());
}

nb::object postToLoop(nb::handle loop, nb::handle coroutine) {
  return asyncio().attr("run_coroutine_threadsafe")(coroutine, loop);
}

nb::object runOnLoop(nb::handle loop, nb::handle work, std::optional<double> timeoutSeconds,
                     OnTimeout onTimeout) {
  py::holdThreadAtExit();  // the handler below runs Python code
  std::optional<Clock::time_point> deadline = deadlineAfter(timeoutSeconds);
  nb::module_ aio = asyncio();

  bool wrapped = !nb::cast<bool>(aio.attr("iscoroutine")(work));
  nb::object coroutine = wrapped ? awaitOnce(nb::borrow(work)).toPython() : nb::borrow(work);
  nb::object future;
  try {
    future = aio.attr("run_coroutine_threadsafe")(coroutine, loop);
  } catch (...) {
    if (wrapped)
      coroutine.attr("close")();  // ours, never posted: not worth a "never awaited" warning
    throw;
  }
  coroutine.reset();

  auto completion = std::make_shared<Completion>();
  future.attr("add_done_callback")(
      py::loopCallback([completion](nb::handle) { completion->signal(); }, "_signal_completion"));

  bool finished = false;
  for (;;) {
    Clock::duration slice = kSignalCheckInterval;
    if (deadline)
      slice = std::clamp<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero(), slice);
    {
      py::InterpreterUnlocked unlocked;  // the caller may be a daemon thread at exit
      finished = completion->waitFor(slice);
    }
    if (finished)
      break;
    if (PyErr_CheckSignals() < 0) {
      nb::python_error interrupted;
      future.attr("cancel")();
      throw interrupted;
    }
    if (deadline && Clock::now() >= *deadline)
      break;
  }
  if (!finished) {
    if (onTimeout == OnTimeout::CancelWork)
      future.attr("cancel")();
    PyErr_SetNone(PyExc_TimeoutError);
    throw nb::python_error();
  }
  return future.attr("result")();
}

}  // namespace corvix::pyasync
