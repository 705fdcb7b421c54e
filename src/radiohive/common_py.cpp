// Helpers every part of the worker uses: fields, constants, errors, log lines and the
// tasks the worker starts without awaiting them.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"
#include "scrivlet/device_log_py.h"
#include "scrivlet/log_record.h"
#include "scrivlet/scrivlet_py.h"
#include "stickport/dongle_names.h"
#include "stickport/stickport_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

// The module is looked up on each call, so every constant and table read through it below is the
// module's current value, not a copy taken once.
nb::module_ radiohiveModule() { return nb::module_::import_("sensor.radiohive"); }
nb::module_ asyncio() { return nb::module_::import_("asyncio"); }

// The ContextVar's reference is released into the returned handle, so the caller owns it and it
// stays alive past this call; its default is None.
nb::handle newContextVariable(const char* name) {
  return nb::module_::import_("contextvars").attr("ContextVar")(name, "default"_a = nb::none()).release();
}

// Both read the named attribute of the module afresh on each call and convert it, so a changed
// constant is seen at the next call.
double constantSeconds(const char* name) { return py::toDouble(radiohiveModule().attr(name), name); }
int64_t constantInteger(const char* name) { return py::toInt(radiohiveModule().attr(name), name); }

nb::object field(nb::handle self, const char* name) { return self.attr(name); }
void setField(nb::handle self, const char* name, nb::handle value) { nb::setattr(self, name, value); }
bool shouldExit(nb::handle self) { return truth(self.attr("_should_exit")); }
nb::object method(nb::handle self, const char* name) { return self.attr(name); }

// Returns false only when the lookup fails with AttributeError; any other lookup error, and any
// error the call raises, propagates. The call's return value is dropped.
bool callIfPresent(nb::handle self, const char* name, std::initializer_list<nb::handle> args) {
  nb::object bound = nb::steal(PyObject_GetAttrString(self.ptr(), name));
  if (!bound.is_valid()) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
  }
  nb::tuple arguments = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t at = 0;
  // PyTuple_SET_ITEM steals a reference, so each argument is borrowed first to give the tuple its
  // own reference.
  for (nb::handle arg : args) PyTuple_SET_ITEM(arguments.ptr(), at++, nb::borrow(arg).release().ptr());
  bound(*arguments);
  return true;
}

bool truth(nb::handle value) { return stickport::truth(value); }
std::string text(nb::handle value) { return stickport::text(value); }
nb::str str(std::string_view text) { return nb::str(text.data(), text.size()); }
// Only subclasses of Exception count as ordinary, so KeyboardInterrupt, SystemExit and asyncio's
// CancelledError (a BaseException) are rethrown by callers that test this.
bool ordinary(const nb::python_error& error) { return error.matches(PyExc_Exception); }
bool cancellation(const nb::python_error& error) {
  return error.matches(asyncio().attr("CancelledError"));
}
bool timeout(const nb::python_error& error) { return error.matches(PyExc_TimeoutError); }
nb::object exceptionOf(const nb::python_error& error) { return py::exceptionOf(error); }
std::string errorText(const nb::python_error& error) { return scrivlet::errorText(exceptionOf(error)); }

void logDebug(std::string_view msg, std::string_view mac) { scrivlet::facility().debug(kLogTag, msg, mac); }
void logInfo(std::string_view msg, std::string_view mac) { scrivlet::facility().info(kLogTag, msg, mac); }
void logWarning(std::string_view msg, std::string_view mac) { scrivlet::facility().warning(kLogTag, msg, mac); }
void logError(std::string_view msg, std::string_view mac) { scrivlet::facility().error(kLogTag, msg, mac); }
void logController(std::string_view msg) { scrivlet::facility().controller(kLogTag, msg); }

// The exception's trace goes with the message, at error level.
void logException(std::string_view msg, const nb::python_error& error, std::string_view mac) {
  logExceptionOf(msg, exceptionOf(error), mac);
}

void logExceptionOf(std::string_view msg, nb::handle exception, std::string_view mac) {
  const std::string trace = scrivlet::errorTrace(exception);
  scrivlet::facility().emit(kLevelError, kLogTag, msg, mac, &trace);
}

namespace {

// The end of a kept task: forgotten, and its failure logged.
void taskDone(nb::handle tasks, nb::handle task) {
  // The task is discarded first, so it leaves the set even if logging its failure raises.
  tasks.attr("discard")(task);
  // A cancelled task is checked first because calling exception() on it would raise
  // CancelledError.
  if (truth(task.attr("cancelled")())) return;
  nb::object failure = task.attr("exception")();
  // Fetching the exception marks it retrieved, so asyncio itself does not log it again; only a
  // real failure is logged here.
  if (!failure.is_none()) logExceptionOf("Unexpected error", failure);
}

// Ordinary errors of the call are logged and swallowed, so they never reach the loop's exception
// handler; any other error propagates.
void guardedCall(nb::handle call) {
  try {
    call();
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("Unexpected error", error);
  }
}

}  // namespace

// Builds (function, *args) and calls functools.partial with it. For example, partialOf(done,
// {tasks}) gives partial(done, tasks), which add_done_callback calls with the task, giving
// done(tasks, task).
nb::object partialOf(nb::handle function, std::initializer_list<nb::handle> args) {
  nb::object all = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size() + 1)));
  if (!all.is_valid()) throw nb::python_error();
  Py_ssize_t at = 0;
  PyTuple_SET_ITEM(all.ptr(), at++, nb::borrow(function).release().ptr());
  for (nb::handle arg : args) PyTuple_SET_ITEM(all.ptr(), at++, nb::borrow(arg).release().ptr());
  nb::object made = nb::steal(PyObject_Call(nb::module_::import_("functools").attr("partial").ptr(), all.ptr(), nullptr));
  if (!made.is_valid()) throw nb::python_error();
  return made;
}

// A MAC that is not a str, such as None, routes to the empty string.
std::string routeMac(nb::handle mac) { return PyUnicode_Check(mac.ptr()) ? text(mac) : std::string(); }

void replyResult(nb::handle self, nb::handle cmdId, nb::handle mac, bool success, nb::handle result) {
  publish(self, "command_result",
          {{"cmd_id", cmdId}, {"device_mac", mac}, {"success", nb::bool_(success)}, {"result", result}});
}

// The set holds a strong reference to each task until it ends. Any failure to read `_tasks`, not
// only a missing attribute, is cleared and replaced by a fresh set.
void keepTask(nb::handle self, nb::handle task) {
  nb::object tasks = nb::steal(PyObject_GetAttrString(self.ptr(), "_tasks"));
  if (!tasks.is_valid()) {
    PyErr_Clear();
    tasks = nb::set();
    setField(self, "_tasks", tasks);
  }
  tasks.attr("add")(task);
  // A partial, which the collector sees, rather than a capture, which it does not.
  static nb::handle done = py::loopCallback(&taskDone, "_task_done").release();
  task.attr("add_done_callback")(partialOf(done, {tasks}));
}

void startTask(nb::handle self, nb::object coroutine) {
  // get_running_loop raises RuntimeError outside a running loop, so this must be called from a
  // coroutine or callback on that loop.
  nb::object task = asyncio().attr("get_running_loop")().attr("create_task")(coroutine);
  keepTask(self, task);
}

void callSoonThreadsafe(nb::handle loop, nb::object call) {
  static nb::handle guarded = py::loopCallback(&guardedCall, "_guarded_call").release();
  loop.attr("call_soon_threadsafe")(partialOf(guarded, {call}));
}

// An invalid handle or None counts as not open, the same as a closed loop.
bool loopOpen(nb::handle loop) { return loop.is_valid() && !loop.is_none() && !truth(loop.attr("is_closed")()); }

nb::object runningLoopOrNone() {
  // Unlike get_running_loop, this returns None instead of raising when no loop is running.
  nb::object loop = nb::steal(PyObject_CallNoArgs(asyncio().attr("_get_running_loop").ptr()));
  if (!loop.is_valid()) throw nb::python_error();
  return loop;
}

// A steady-clock reading: only differences between two calls mean anything, which is how the
// received times and deadlines below use it.
double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string numberText(nb::handle value) { return text(value); }

std::optional<double> hostReplyWait(nb::handle self, nb::handle cmd) {
  PyObject* stated = PyDict_Check(cmd.ptr()) ? PyDict_GetItemString(cmd.ptr(), "reply_within") : nullptr;
  // bool is excluded because it is a subclass of int, so True is not taken as one second. A zero,
  // negative, infinite or NaN value falls through to the wait for the command's type.
  if (stated != nullptr && stated != Py_None && !PyBool_Check(stated) && (PyLong_Check(stated) || PyFloat_Check(stated))) {
    const double seconds = PyFloat_Check(stated) ? PyFloat_AS_DOUBLE(stated) : PyLong_AsDouble(stated);
    // An int too large for a double sets OverflowError; it is cleared, and the wait for the type
    // is used instead.
    if (PyErr_Occurred()) PyErr_Clear();
    else if (std::isfinite(seconds) && seconds > 0) return seconds;
  }
  nb::object type = cmd.attr("get")("type");
  if (!PyUnicode_Check(type.ptr())) return std::nullopt;
  const std::string name = text(type);
  // A connect through a dongle gets the longer wait the host gives the dongle backend.
  if (name == "connect" && !field(self, "_ble_backend").is_none()) return constantSeconds("_HOST_DONGLE_CONNECT_WAIT_SECONDS");
  nb::object defaults = radiohiveModule().attr("_HOST_REPLY_WAIT_SECONDS");
  nb::object seconds = defaults.attr("get")(type);
  if (seconds.is_none()) return std::nullopt;
  return py::toDouble(seconds, "_HOST_REPLY_WAIT_SECONDS");
}

std::optional<double> replyDeadline(nb::handle self, nb::handle cmd, double received) {
  std::optional<double> wait = hostReplyWait(self, cmd);
  if (!wait) return std::nullopt;
  // With received 100.0, a wait of 10 s and a margin of 1 s, the deadline is 109.0; a command with
  // no known wait has no deadline.
  return received + *wait - constantSeconds("_REPLY_MARGIN_SECONDS");
}

double withinDeadline(double limit, std::optional<double> deadline) {
  if (!deadline) return limit;
  // With limit 3 and deadline 109: at 107.5 this gives 1.5, at 110 it gives 0 and never a negative
  // value, and with no deadline it gives 3.
  return std::max(0.0, std::min(limit, *deadline - monotonicSeconds()));
}

std::string specsText(nb::handle specs) {
  std::vector<std::string> texts;
  for (nb::handle spec : specs) texts.push_back(text(spec));
  return stickport::specListText(texts);
}

std::string topologyText(nb::handle topology) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (nb::handle item : topology.attr("items")()) entries.emplace_back(text(item[0]), text(item[1]));
  // Sorting by spec, then identity, makes the text independent of dict order: {"b": "2", "a": "1"}
  // gives "a=1, b=2".
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& [spec, identity] : entries) {
    if (!out.empty()) out += ", ";
    out += spec + "=" + identity;
  }
  return out;
}

}  // namespace corvix::radiohive
