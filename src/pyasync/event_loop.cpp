#include "pyasync/event_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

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
  // Beyond a year means no limit, and keeps the clock arithmetic from overflowing.
  if (*seconds > 365.0 * 24 * 3600)
    return std::nullopt;
  auto wait = std::chrono::duration<double>(std::max(*seconds, 0.0));
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
}

// Body of loop threads, written against the C API with nothing to destroy on its frame.
// Loop threads are daemons: when the interpreter finalizes while one waits for the GIL,
// the thread is ended with a forced unwind, which a C++ catch-all on the way (nanobind's
// function dispatch) would turn into a crash.
PyObject* loopThreadBody(PyObject*, PyObject* args, PyObject* kwargs) {
  py::holdThreadAtExit();
  static const char* names[] = {"loop", nullptr};
  PyObject* loop;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:start_loop", const_cast<char**>(names), &loop))
    return nullptr;
  PyObject* asyncioModule = PyImport_ImportModule("asyncio");
  if (!asyncioModule) return nullptr;
  PyObject* result = PyObject_CallMethod(asyncioModule, "set_event_loop", "O", loop);
  Py_DECREF(asyncioModule);
  if (!result) return nullptr;
  Py_DECREF(result);
  return PyObject_CallMethod(loop, "run_forever", nullptr);
}

PyMethodDef loopThreadBodyDefinition = {
    "start_loop", py::cFunction(loopThreadBody), METH_VARARGS | METH_KEYWORDS,
    "start_loop($module, /, loop)\n--\n\n"
    "Body of a loop thread: makes loop the thread's event loop and runs it until it is stopped."};

}  // namespace

nb::object loopRunner(nb::handle module) {
  nb::object name = module.is_valid() ? nb::object(module.attr("__name__")) : nb::object(nb::none());
  PyObject* function = PyCFunction_NewEx(&loopThreadBodyDefinition, module.ptr(), name.ptr());
  if (!function) throw nb::python_error();
  return nb::steal(function);
}

void runLoop(nb::handle loop) {
  asyncio().attr("set_event_loop")(loop);
  loop.attr("run_forever")();
}

LoopThread startLoopThread(const std::string& name, nb::handle body) {
  py::holdThreadAtExit();  // the handler below runs Python code
  nb::object loop = asyncio().attr("new_event_loop")();
  nb::object target = body.is_valid() && !body.is_none()
                          ? nb::borrow(body)
                          : loopRunner(nb::handle());
  try {
    nb::object thread = nb::module_::import_("threading")
                            .attr("Thread")("target"_a = target, "args"_a = nb::make_tuple(loop),
                                            "name"_a = nb::str(name.c_str(), name.size()), "daemon"_a = true);
    thread.attr("start")();
    return {loop, thread};
  } catch (...) {
    loop.attr("close")();
    throw;
  }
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
      nb::cpp_function([completion](nb::handle) { completion->signal(); }));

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
