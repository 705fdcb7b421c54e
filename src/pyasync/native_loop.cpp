#include "pyasync/native_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "pyutil/call_py.h"
#include "pyutil/convert.h"

#if defined(__linux__)
#include <sys/epoll.h>
#define CORVIX_NATIVE_LOOP 1
#endif

namespace corvix::pyasync {
namespace {

using namespace nb::literals;

// What asyncio's iteration uses (base_events: its constants and helpers).
constexpr Py_ssize_t kMinScheduledTimerHandles = 100;
constexpr double kMinCancelledTimerHandlesFraction = 0.5;
constexpr double kMaximumSelectTimeout = 24 * 3600;

// A timer entry: [when, callback, context]; a cancelled or fired one holds None twice.
constexpr Py_ssize_t kWhen = 0, kCallback = 1, kContext = 2;

struct Names {
  nb::handle scheduled, ready, stopping, timerCancelledCount, cancelled, when, selector,
      processEvents, clockResolution, debug, run, currentHandle, slowCallbackDuration, select, fileno, popleft,
      append, nativeTimers, closed, callExceptionHandler, warning, checkClosed, checkRunning,
      setCoroutineOriginTracking, threadId, firstiterHook, finalizerHook, setupRun, cleanupRun, time;
  nb::handle heappop, heapify, epollSelector, formatHandle, formatCallback, logger, baseClass, baseInit, baseClose,
      baseTime, getIdent, setRunningLoop, getAsyncgenHooks, setAsyncgenHooks;
  bool splitRunForever = false;  // Python 3.13 on: run_forever's set-up and clean-up are methods
};

nb::handle intern(const char* name) { return nb::handle(PyUnicode_InternFromString(name)); }

// self.name(*args) without a bound method object in between.
template <typename... Args>
nb::object callMethod(nb::handle self, nb::handle name, Args... args) {
  PyObject* stack[] = {self.ptr(), nb::handle(args).ptr()...};
  PyObject* result = PyObject_VectorcallMethod(name.ptr(), stack, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr);
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// Filled on first use with the interpreter lock held, not as a guarded static: a thread
// waiting on a static's guard would hold the interpreter lock the filling may need.
const Names& names() {
  static Names n;
  if (n.baseClose.is_valid()) return n;
  n.scheduled = intern("_scheduled");  // the loop's heap, and a handle's flag of being in it
  n.ready = intern("_ready");
  n.stopping = intern("_stopping");
  n.timerCancelledCount = intern("_timer_cancelled_count");
  n.cancelled = intern("_cancelled");
  n.when = intern("_when");
  n.selector = intern("_selector");
  n.processEvents = intern("_process_events");
  n.clockResolution = intern("_clock_resolution");
  n.debug = intern("_debug");
  n.run = intern("_run");
  n.currentHandle = intern("_current_handle");
  n.slowCallbackDuration = intern("slow_callback_duration");
  n.select = intern("select");
  n.fileno = intern("fileno");
  n.popleft = intern("popleft");
  n.append = intern("append");
  n.nativeTimers = intern("_native_timers");
  n.closed = intern("_closed");
  n.callExceptionHandler = intern("call_exception_handler");
  n.warning = intern("warning");
  n.checkClosed = intern("_check_closed");
  n.checkRunning = intern("_check_running");
  n.setCoroutineOriginTracking = intern("_set_coroutine_origin_tracking");
  n.threadId = intern("_thread_id");
  n.firstiterHook = intern("_asyncgen_firstiter_hook");
  n.finalizerHook = intern("_asyncgen_finalizer_hook");
  n.setupRun = intern("_run_forever_setup");
  n.cleanupRun = intern("_run_forever_cleanup");
  n.time = intern("time");
  n.getIdent = nb::object(nb::module_::import_("threading").attr("get_ident")).release();
  n.setRunningLoop = nb::object(nb::module_::import_("asyncio.events").attr("_set_running_loop")).release();
  nb::module_ sys = nb::module_::import_("sys");
  n.getAsyncgenHooks = nb::object(sys.attr("get_asyncgen_hooks")).release();
  n.setAsyncgenHooks = nb::object(sys.attr("set_asyncgen_hooks")).release();
  nb::module_ heapq = nb::module_::import_("heapq");
  n.heappop = nb::object(heapq.attr("heappop")).release();
  n.heapify = nb::object(heapq.attr("heapify")).release();
  n.epollSelector = nb::object(nb::module_::import_("selectors").attr("EpollSelector")).release();
  nb::module_ baseEvents = nb::module_::import_("asyncio.base_events");
  n.formatHandle = nb::object(baseEvents.attr("_format_handle")).release();
  n.formatCallback =
      nb::object(nb::module_::import_("asyncio.format_helpers").attr("_format_callback_source")).release();
  n.baseTime = nb::object(baseEvents.attr("BaseEventLoop").attr("time")).release();
  n.logger = nb::object(baseEvents.attr("logger")).release();
  n.baseClass = nb::object(nb::module_::import_("asyncio").attr("SelectorEventLoop")).release();
  n.baseInit = nb::object(n.baseClass.attr("__init__")).release();
  n.baseClose = nb::object(n.baseClass.attr("close")).release();
  n.splitRunForever = nb::hasattr(n.baseClass, n.setupRun) && nb::hasattr(n.baseClass, n.cleanupRun);
  return n;
}

// asyncio's loop.time(): time.monotonic(), which reads the same clock.
double monotonicSeconds() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) / 1e9;
}

// Whether `object`'s own attributes (not its class's) hold `name`.
bool ownAttribute(nb::handle object, nb::handle name) {
  PyObject* dict = PyObject_GenericGetDict(object.ptr(), nullptr);
  if (!dict) {
    PyErr_Clear();
    return false;
  }
  const int found = PyDict_Contains(dict, name.ptr());
  Py_DECREF(dict);
  if (found < 0) throw nb::python_error();
  return found == 1;
}

// The loop's clock: read natively unless a subclass or the instance replaced loop.time().
class LoopClock {
 public:
  explicit LoopClock(nb::handle loop) : loop_(loop) {
    const Names& n = names();
    nb::object typeTime = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(loop.ptr()))).attr(n.time);
    native_ = typeTime.is(n.baseTime) && !ownAttribute(loop, n.time);
  }
  double now() const { return native_ ? monotonicSeconds() : py::toDouble(callTime(), "loop.time()"); }

 private:
  nb::object callTime() const {
    PyObject* result = PyObject_CallMethodNoArgs(loop_.ptr(), names().time.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
  }
  nb::handle loop_;
  bool native_;
};

bool truth(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result != 0;
}

Py_ssize_t length(nb::handle value) {
  const Py_ssize_t result = PyObject_Length(value.ptr());
  if (result < 0) throw nb::python_error();
  return result;
}

nb::object item(nb::handle sequence, Py_ssize_t index) {
  PyObject* value = PySequence_GetItem(sequence.ptr(), index);
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

nb::object entryItem(nb::handle entry, Py_ssize_t index) { return nb::borrow(PyList_GET_ITEM(entry.ptr(), index)); }

void clearEntry(nb::handle entry) {
  if (!PyList_CheckExact(entry.ptr()) || PyList_GET_SIZE(entry.ptr()) != 3) return;
  // Set, then dropped: a callback's finalizer may run Python code that looks at the entry.
  nb::object callback = entryItem(entry, kCallback), context = entryItem(entry, kContext);
  PyList_SetItem(entry.ptr(), kCallback, nb::none().release().ptr());
  PyList_SetItem(entry.ptr(), kContext, nb::none().release().ptr());
}

bool isNativeLoop(nb::handle loop) { return loop.is_valid() && Py_TYPE(loop.ptr()) == (PyTypeObject*)nativeLoopClass().ptr(); }

// The loop's own timer list, created with the loop.
nb::object timersOf(nb::handle loop) {
  nb::object timers = loop.attr(names().nativeTimers);
  if (!PyList_CheckExact(timers.ptr())) {
    PyErr_SetString(PyExc_TypeError, "the loop's _native_timers must be a list");
    throw nb::python_error();
  }
  return timers;
}

// Entries are made here only; anything else put in the list is dropped unrun.
bool liveEntry(nb::handle entry) {
  return PyList_CheckExact(entry.ptr()) && PyList_GET_SIZE(entry.ptr()) == 3 &&
         PyFloat_CheckExact(PyList_GET_ITEM(entry.ptr(), kWhen)) && PyList_GET_ITEM(entry.ptr(), kCallback) != Py_None;
}

// asyncio's clean-up of cancelled timer handles, at the top of its iteration.
nb::object dropCancelledHandles(nb::handle self) {
  const Names& n = names();
  nb::object scheduled = self.attr(n.scheduled);
  const Py_ssize_t count = length(scheduled);
  if (count > kMinScheduledTimerHandles &&
      py::toDouble(self.attr(n.timerCancelledCount), "_timer_cancelled_count") / static_cast<double>(count) >
          kMinCancelledTimerHandlesFraction) {
    nb::list kept;
    for (nb::handle handle : scheduled) {
      if (truth(handle.attr(n.cancelled))) handle.attr(n.scheduled) = false;
      else kept.append(handle);
    }
    n.heapify(kept);
    self.attr(n.scheduled) = kept;
    self.attr(n.timerCancelledCount) = 0;
    return kept;
  }
  while (length(scheduled) > 0 && truth(item(scheduled, 0).attr(n.cancelled))) {
    PyObject* less = PyNumber_Subtract(self.attr(n.timerCancelledCount).ptr(), nb::int_(1).ptr());
    if (!less) throw nb::python_error();
    self.attr(n.timerCancelledCount) = nb::steal(less);
    nb::object handle = n.heappop(scheduled);
    handle.attr(n.scheduled) = false;
  }
  return scheduled;
}

// The earliest deadline among live timers, if any.
std::optional<double> earliestTimer(nb::handle timers) {
  std::optional<double> earliest;
  const Py_ssize_t count = PyList_GET_SIZE(timers.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    nb::handle entry = PyList_GET_ITEM(timers.ptr(), i);
    if (!liveEntry(entry)) continue;
    const double when = PyFloat_AS_DOUBLE(PyList_GET_ITEM(entry.ptr(), kWhen));
    if (!earliest || when < *earliest) earliest = when;
  }
  return earliest;
}

// The selector's wait. On epoll the wait itself is native; the selector is asked for its
// events (and the loop handles them) only when some are ready. Level-triggered, so they are
// still there to be read.
void waitForEvents(nb::handle self, std::optional<double> timeout) {
  const Names& n = names();
  nb::object selector = self.attr(n.selector);
#if CORVIX_NATIVE_LOOP
  if (Py_TYPE(selector.ptr()) == (PyTypeObject*)n.epollSelector.ptr() && !ownAttribute(selector, n.select)) {
    const int fd = nb::cast<int>(callMethod(selector.attr(n.selector), n.fileno));
    const int milliseconds = timeout ? static_cast<int>(std::ceil(*timeout * 1e3)) : -1;
    int ready, failure;
    {
      py::InterpreterUnlocked unlocked;  // parks, not unwinds, if the interpreter ends meanwhile
      epoll_event event;
      ready = epoll_wait(fd, &event, 1, milliseconds);
      failure = errno;
    }
    if (ready < 0) {
      if (failure != EINTR) {
        errno = failure;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
      }
      // The signal's handlers run now, as after an interrupted select; the loop goes round.
      if (PyErr_CheckSignals() < 0) throw nb::python_error();
      return;
    }
    if (ready == 0) return;
    callMethod(self, n.processEvents, callMethod(selector, n.select, nb::int_(0)));
    return;
  }
#endif
  callMethod(self, n.processEvents,
             callMethod(selector, n.select, timeout ? nb::object(nb::float_(*timeout)) : nb::none()));
}

// One handle run as asyncio runs it, timed in debug mode.
void runHandle(nb::handle self, nb::handle handle, const LoopClock& clock) {
  const Names& n = names();
  if (!truth(self.attr(n.debug))) {
    callMethod(handle, n.run);
    return;
  }
  self.attr(n.currentHandle) = handle;
  try {
    const double began = clock.now();
    callMethod(handle, n.run);
    const double took = clock.now() - began;
    if (took >= py::toDouble(self.attr(n.slowCallbackDuration), "slow_callback_duration"))
      n.logger.attr(n.warning)("Executing %s took %.3f seconds", n.formatHandle(handle), took);
  } catch (...) {
    self.attr(n.currentHandle) = nb::none();
    throw;
  }
  self.attr(n.currentHandle) = nb::none();
}

// One native timer's call, as asyncio runs a timer handle: what it raises goes to the
// exception handler, SystemExit and KeyboardInterrupt leave the loop, a slow call is
// reported in debug mode.
void runTimer(nb::handle self, nb::handle entry, const LoopClock& clock) {
  const Names& n = names();
  if (!liveEntry(entry)) return;  // cancelled by a timer that ran before it
  nb::object callback = entryItem(entry, kCallback), context = entryItem(entry, kContext);
  if (!PyContext_CheckExact(context.ptr())) {
    PyErr_SetString(PyExc_TypeError, "a native timer's context must be a contextvars.Context");
    throw nb::python_error();
  }
  clearEntry(entry);
  const bool debug = truth(self.attr(n.debug));
  const double began = debug ? clock.now() : 0.0;
  if (PyContext_Enter(context.ptr()) < 0) throw nb::python_error();
  PyObject* result = PyObject_CallNoArgs(callback.ptr());
  if (PyContext_Exit(context.ptr()) < 0) {
    Py_XDECREF(result);
    throw nb::python_error();
  }
  if (result) {
    Py_DECREF(result);
    if (debug) {
      const double took = clock.now() - began;
      if (took >= py::toDouble(self.attr(n.slowCallbackDuration), "slow_callback_duration"))
        n.logger.attr(n.warning)("Executing %s took %.3f seconds", n.formatCallback(callback, nb::tuple()), took);
    }
    return;
  }
  nb::python_error error;
  if (error.matches(PyExc_SystemExit) || error.matches(PyExc_KeyboardInterrupt)) throw error;
  nb::dict report;
  report["message"] = nb::str("Exception in callback ") + nb::str(n.formatCallback(callback, nb::tuple()));
  report["exception"] = py::exceptionOf(error);  // normalised, with its traceback
  self.attr(n.callExceptionHandler)(report);
}

// The timers due by `endTime`, taken out of the list in deadline order; cancelled ones go.
std::vector<nb::object> takeDueTimers(nb::handle timers, double endTime) {
  std::vector<nb::object> due;
  const Py_ssize_t count = PyList_GET_SIZE(timers.ptr());
  Py_ssize_t waiting = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    nb::handle entry = PyList_GET_ITEM(timers.ptr(), i);
    if (!liveEntry(entry)) continue;
    if (PyFloat_AS_DOUBLE(PyList_GET_ITEM(entry.ptr(), kWhen)) < endTime) due.push_back(nb::borrow(entry));
    else ++waiting;
  }
  if (waiting == count) return due;  // nothing due, nothing to drop: the usual turn
  // Most turns that take a timer leave the list empty (a pump's one pause): no copy then.
  nb::list kept;
  for (Py_ssize_t i = 0; waiting > 0 && i < count; ++i) {
    nb::handle entry = PyList_GET_ITEM(timers.ptr(), i);
    if (liveEntry(entry) && PyFloat_AS_DOUBLE(PyList_GET_ITEM(entry.ptr(), kWhen)) >= endTime) kept.append(entry);
  }
  if (PyList_SetSlice(timers.ptr(), 0, count, waiting > 0 ? kept.ptr() : nullptr) < 0) throw nb::python_error();
  if (due.size() > 1)
    std::stable_sort(due.begin(), due.end(), [](const nb::object& a, const nb::object& b) {
      return PyFloat_AS_DOUBLE(PyList_GET_ITEM(a.ptr(), kWhen)) < PyFloat_AS_DOUBLE(PyList_GET_ITEM(b.ptr(), kWhen));
    });
  return due;
}

double whenOf(const nb::object& entry) { return PyFloat_AS_DOUBLE(PyList_GET_ITEM(entry.ptr(), kWhen)); }

// BaseEventLoop._run_once, natively, with the native timers that are due run among the
// timer handles in deadline order.
void runOnce(nb::handle self) {
  const Names& n = names();
  const LoopClock clock(self);
  nb::object scheduled = dropCancelledHandles(self);
  nb::object ready = self.attr(n.ready);
  nb::object timers = timersOf(self);

  std::optional<double> timeout;
  if (length(ready) > 0 || truth(self.attr(n.stopping))) {
    timeout = 0.0;
  } else {
    const double now = clock.now();
    if (length(scheduled) > 0)
      timeout = std::min(std::max(0.0, py::toDouble(item(scheduled, 0).attr(n.when), "_when") - now), kMaximumSelectTimeout);
    if (std::optional<double> timer = earliestTimer(timers))
      timeout = std::min(timeout.value_or(kMaximumSelectTimeout), std::max(0.0, *timer - now));
  }
  waitForEvents(self, timeout);

  const double endTime = clock.now() + py::toDouble(self.attr(n.clockResolution), "_clock_resolution");
  const Py_ssize_t readyBefore = length(ready);  // what came before the timer handles
  while (length(scheduled) > 0) {
    if (py::toDouble(item(scheduled, 0).attr(n.when), "_when") >= endTime) break;
    nb::object handle = n.heappop(scheduled);
    handle.attr(n.scheduled) = false;
    callMethod(ready, n.append, handle);
  }
  const std::vector<nb::object> due = takeDueTimers(timers, endTime);

  size_t next = 0;  // the first due timer not yet run
  try {
    const Py_ssize_t todo = length(ready);
    for (Py_ssize_t i = 0; i < todo; ++i) {
      nb::object handle = callMethod(ready, n.popleft);
      if (i >= readyBefore && next < due.size()) {
        const double when = py::toDouble(handle.attr(n.when), "_when");
        while (next < due.size() && whenOf(due[next]) < when) runTimer(self, due[next++], clock);
      }
      if (truth(handle.attr(n.cancelled))) continue;
      runHandle(self, handle, clock);
    }
    while (next < due.size()) runTimer(self, due[next++], clock);
  } catch (...) {
    // Left due, as asyncio leaves unrun handles in _ready, for the loop's next run.
    for (size_t k = next; k < due.size(); ++k)
      if (liveEntry(due[k]) && PyList_Append(timers.ptr(), due[k].ptr()) < 0) PyErr_Clear();
    throw;
  }
}

// BaseEventLoop.run_forever with the iteration called natively. Its set-up and clean-up are
// asyncio's own where they are methods (3.13 on), else the same steps as in 3.10 to 3.12.
void runForever(nb::handle self) {
  const Names& n = names();
  const auto iterate = [&] {
    do {
      // Python code checks for signals between instructions; this loop runs none of its own.
      if (PyErr_CheckSignals() < 0) throw nb::python_error();
      runOnce(self);
    } while (!truth(self.attr(n.stopping)));
  };
  if (n.splitRunForever) {
    try {  // the clean-up follows a failed set-up too, as in asyncio
      callMethod(self, n.setupRun);
      iterate();
    } catch (...) {
      callMethod(self, n.cleanupRun);
      throw;
    }
    callMethod(self, n.cleanupRun);
    return;
  }
  callMethod(self, n.checkClosed);
  callMethod(self, n.checkRunning);
  callMethod(self, n.setCoroutineOriginTracking, self.attr(n.debug));
  nb::object oldHooks = n.getAsyncgenHooks();
  const auto cleanUp = [&] {
    self.attr(n.stopping) = false;
    self.attr(n.threadId) = nb::none();
    n.setRunningLoop(nb::none());
    callMethod(self, n.setCoroutineOriginTracking, nb::bool_(false));
    n.setAsyncgenHooks(*oldHooks);
  };
  try {
    self.attr(n.threadId) = n.getIdent();
    n.setAsyncgenHooks("firstiter"_a = self.attr(n.firstiterHook), "finalizer"_a = self.attr(n.finalizerHook));
    n.setRunningLoop(self);
    iterate();
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

nb::object makeClass() {
  const Names& n = names();
  using Hold = nb::call_guard<py::HoldThreadAtExit>;
  nb::dict members;
  members["__module__"] = "sensor.kitbag";
  members["__doc__"] = "asyncio's selector event loop, its iteration run natively.";
  members["__init__"] = nb::cpp_function(
      [](nb::handle self, nb::handle selector) {
        names().baseInit(self, selector);
        self.attr(names().nativeTimers) = nb::list();
      },
      nb::is_method(), nb::name("__init__"), "selector"_a.none() = nb::none(), Hold());
  members["_run_once"] = nb::cpp_function([](nb::handle self) { runOnce(self); }, nb::is_method(),
                                          nb::name("_run_once"), Hold());
  members["run_forever"] = nb::cpp_function([](nb::handle self) { runForever(self); }, nb::is_method(),
                                            nb::name("run_forever"), Hold(), "Run until stop() is called.");
  members["close"] = nb::cpp_function(
      [](nb::handle self) {
        names().baseClose(self);
        // Pending timers hold their callbacks (and these, often, the loop): let them go.
        nb::object timers = timersOf(self);
        for (nb::handle entry : nb::list(timers)) clearEntry(entry);
        if (PyList_SetSlice(timers.ptr(), 0, PyList_GET_SIZE(timers.ptr()), nullptr) < 0) throw nb::python_error();
      },
      nb::is_method(), nb::name("close"), Hold());
  return nb::module_::import_("builtins").attr("type")("NativeEventLoop", nb::make_tuple(n.baseClass), members);
}

}  // namespace

nb::handle nativeLoopClass() {
  static nb::handle cls;
  if (!cls.is_valid()) cls = makeClass().release();
  return cls;
}

nb::object newNativeLoop() {
#if CORVIX_NATIVE_LOOP
  return nativeLoopClass()();
#else
  return nb::module_::import_("asyncio").attr("new_event_loop")();
#endif
}

nb::object armNativeTimer(nb::handle loop, double delay, nb::handle callback) {
  if (!isNativeLoop(loop)) return nb::object();
  if (truth(loop.attr(names().closed))) {
    PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
    throw nb::python_error();
  }
  PyObject* copied = PyContext_CopyCurrent();
  if (!copied) throw nb::python_error();
  nb::object context = nb::steal(copied);
  nb::list entry;
  entry.append(nb::float_(LoopClock(loop).now() + delay));
  entry.append(callback);
  entry.append(context);
  if (PyList_Append(timersOf(loop).ptr(), entry.ptr()) < 0) throw nb::python_error();
  return entry;
}

void cancelNativeTimer(nb::handle entry) {
  if (entry.is_valid()) clearEntry(entry);
}

}  // namespace corvix::pyasync
