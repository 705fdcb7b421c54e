// Starting and stopping the streams of several devices in one request, on the main loop.
//
// A pass hands every device's start (or stop) to the device's own command loop, all bound
// to one write gate, so that with dongles their writes leave together; then it collects
// the devices in order. The aligned start runs start passes until the devices' first
// packets arrive within the allowed spread, stopping all of them between attempts.
//
// Every command is answered before its host stops waiting: the reply's deadline
// (replyDeadline) travels with the command's task in a context variable, and every wait
// of a pass is cut to what is left of it. An attempt is begun only while it and the stop
// after it still fit; a device that is not done when time is up answers "Timeout" (a stop
// goes on to its end after that).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pyasync/time_limit.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;
using pyasync::Local;

namespace {

// How long a pass waits for one device's start or stop, counted from that device's wait.
constexpr double kDeviceWaitSeconds = 25.0;
constexpr double kFirstPacketPollSeconds = 0.01;

std::string reprText(nb::handle value) { return text(nb::repr(value)); }

nb::list listOf(nb::handle sequence) {
  nb::object made = nb::steal(PySequence_List(sequence.ptr()));
  if (!made.is_valid()) throw nb::python_error();
  return nb::borrow<nb::list>(made);
}

// A map as a plain dict in its own order.
nb::dict dictOf(nb::handle map) {
  nb::dict made;
  if (PyDict_Merge(made.ptr(), map.ptr(), 1) != 0) throw nb::python_error();
  return made;
}

bool compare(nb::handle a, nb::handle b, int op) {
  const int outcome = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (outcome < 0) throw nb::python_error();
  return outcome == 1;
}

nb::object syncWriteGate(size_t parties) {
  return radiohiveModule().attr("stickport").attr("SyncWriteGate")("parties"_a = parties);
}

// --- the reply's deadline --------------------------------------------------------------------

// The deadline of the command whose task runs now (monotonic seconds), or none.
nb::handle deadlineVariable() {
  static nb::handle variable = newContextVariable("radiohive_reply_deadline");
  return variable;
}

std::optional<double> currentDeadline() {
  nb::object deadline = deadlineVariable().attr("get")();
  if (deadline.is_none()) return std::nullopt;
  return py::toDouble(deadline, "deadline");
}

// The time an aligned start keeps for one of its steps (`constant`, a worst case), at most
// a third of what is left before `deadline`, so that a short wait still sees an attempt.
double budgetShare(const char* constant, std::optional<double> deadline) {
  const double seconds = constantSeconds(constant);
  if (!deadline) return seconds;
  return std::min(seconds, std::max(0.0, *deadline - monotonicSeconds()) / 3.0);
}

std::optional<double> earlierBy(std::optional<double> deadline, double seconds) {
  if (!deadline) return std::nullopt;
  return *deadline - seconds;
}

// Awaits `awaitable` with the waits of the passes inside it bound by `deadline`.
Coroutine underDeadline(nb::object awaitable, std::optional<double> deadline) {
  nb::object value = nb::none();
  if (deadline) value = nb::float_(*deadline);
  Local<nb::object> token = deadlineVariable().attr("set")(value);
  value.reset();
  Local<nb::object> result;
  std::optional<nb::python_error> failure;
  try {
    result = co_await std::move(awaitable);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  deadlineVariable().attr("reset")(*token);
  if (failure) throw *failure;
  co_return *result;
}

// --- one device's operation on its own loop ---------------------------------------------------

// The operation submitted to the device's loop; a coroutine that cannot be submitted is
// closed, so that it does not complain of never being awaited.
nb::object submit(nb::object work, nb::handle loop) {
  try {
    return asyncio().attr("run_coroutine_threadsafe")(work, loop);
  } catch (nb::python_error&) {
    if (truth(asyncio().attr("iscoroutine")(work))) work.attr("close")();
    throw;
  }
}

// --- a stop that outlives its wait ---------------------------------------------------------------

// A stop, once asked for, is never cut short by a wait that runs out: its device is
// answered "Timeout" all the same, while a stop cancelled midway would leave the device
// streaming with its context already counting it stopped. So the stop is begun as a task of
// its own on the device's loop, whatever becomes of the future the pass waits on, and a
// failure it meets after that wait ended is logged.

// The stops begun, each held until it ends: a loop keeps only a weak reference to its tasks.
nb::handle stopsUnderWay() {
  static nb::handle tasks = nb::set().release();
  return tasks;
}

void passOnStop(nb::handle outcome, nb::handle mac, nb::handle task) {
  stopsUnderWay().attr("discard")(task);
  const bool cancelled = truth(task.attr("cancelled")());
  nb::object failure = cancelled ? nb::none() : nb::object(task.attr("exception")());
  if (!truth(outcome.attr("cancelled")())) {
    try {
      if (cancelled)
        outcome.attr("cancel")();
      else if (!failure.is_none())
        outcome.attr("set_exception")(failure);
      else
        outcome.attr("set_result")(task.attr("result")());
      return;
    } catch (nb::python_error& error) {
      // The pass gave up on it just now.
      if (!error.matches(nb::module_::import_("concurrent.futures").attr("InvalidStateError"))) throw;
    }
  }
  if (!failure.is_none())
    logError("multi-device stop failed after its wait ended: " + text(mac) + ": " + text(failure), routeMac(mac));
}

void beginStop(nb::handle work, nb::handle outcome, nb::handle mac) {
  nb::object task;
  try {
    task = asyncio().attr("get_running_loop")().attr("create_task")(work);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    if (truth(asyncio().attr("iscoroutine")(work))) work.attr("close")();
    if (!truth(outcome.attr("cancelled")())) outcome.attr("set_exception")(py::exceptionOf(error));
    return;
  }
  static nb::handle passOn = py::loopCallback(&passOnStop, "_pass_on_stop").release();
  stopsUnderWay().attr("add")(task);
  task.attr("add_done_callback")(nb::module_::import_("functools").attr("partial")(passOn, outcome, mac));
}

// The stop `work` begun on `loop`; the future returned gets its outcome, and cancelling that
// future leaves the stop running.
nb::object submitStop(nb::object work, nb::handle loop, nb::handle mac) {
  static nb::handle begin = py::loopCallback(&beginStop, "_begin_stop").release();
  nb::object outcome = nb::module_::import_("concurrent.futures").attr("Future")();
  try {
    loop.attr("call_soon_threadsafe")(begin, work, outcome, mac);
  } catch (nb::python_error&) {
    if (truth(asyncio().attr("iscoroutine")(work))) work.attr("close")();
    throw;
  }
  return outcome;
}

// A device whose loop closed since it was checked cannot take its operation: it answers
// "Device not connected", the others go on.
constexpr const char* kNotConnected = "Device not connected";

nb::object submitOrRefuse(nb::object work, nb::handle loop, nb::handle mac, bool start, const std::string& name) {
  try {
    return start ? submit(std::move(work), loop) : submitStop(std::move(work), loop, mac);
  } catch (nb::python_error& error) {
    if (!ordinary(error) || loopOpen(loop)) throw;
    logError(name + ": device loop closed: " + text(mac), routeMac(mac));
    return str(kNotConnected);
  }
}

// (MAC, data context, command loop).
std::array<nb::object, 3> unpackTarget(nb::handle target) {
  nb::object items = nb::steal(PySequence_Tuple(target.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  if (PyTuple_GET_SIZE(items.ptr()) != 3) {
    const std::string problem = "a target is (MAC, data context, loop), not " + reprText(target);
    PyErr_SetString(PyExc_ValueError, problem.c_str());
    throw nb::python_error();
  }
  return {nb::object(items[0]), nb::object(items[1]), nb::object(items[2])};
}

// Whether the task that runs now has been asked to stop.
bool ownTaskCancelling() {
  nb::object task = asyncio().attr("current_task")();
  if (task.is_none() || !nb::hasattr(task, "cancelling")) return true;
  return nb::cast<int>(task.attr("cancelling")()) > 0;
}

// What a device answers when the wait for its operation failed: "Timeout" or the error's
// text, with its line. An operation cancelled on the device's own loop (not by this wait)
// is that device's failure; the cancellation of this task passes.
std::string deviceFailure(const nb::python_error& failure, nb::handle future, const std::string& timeoutLine,
                          const std::string& failedLine, const std::string& route) {
  if (!ordinary(failure)) {
    if (!cancellation(failure) || !truth(future.attr("cancelled")()) || ownTaskCancelling()) throw failure;
    logError(failedLine + ": cancelled on its device loop", route);
    return "Cancelled";
  }
  if (timeout(failure)) {
    logError(timeoutLine, route);
    return "Timeout";
  }
  logException(failedLine, failure, route);
  return errorText(failure);
}

// One pass: every target's start (or stop) posted at once with one gate, then collected
// in order within the device wait cut to the deadline.
Coroutine gatedPass(nb::object targets, bool start) {
  const std::string name = start ? "multi_start_once" : "multi_stop_once";
  const char* operation = start ? "start_streaming" : "stop_streaming";
  Local<nb::list> items = listOf(targets);
  Local<nb::object> gate = syncWriteGate(nb::len(*items));
  Local<nb::dict> pending;  // MAC -> future, in posting order
  for (nb::handle target : *items) {
    auto [mac, context, loop] = unpackTarget(target);
    nb::object work = context.attr(operation)("sync_gate"_a = *gate);
    (*pending)[mac] = submitOrRefuse(std::move(work), loop, mac, start, name);
    if (!PyUnicode_Check((*pending)[mac].ptr())) logDebug(name + " dispatched to device loop: " + text(mac), routeMac(mac));
  }
  Local<nb::list> entries = listOf(pending->attr("items")());
  Local<nb::dict> results;
  for (size_t i = 0; i < nb::len(*entries); ++i) {
    Local<nb::object> mac = nb::object((*entries)[i][0]);
    Local<nb::object> future = nb::object((*entries)[i][1]);
    if (PyUnicode_Check(future->ptr())) {  // refused at submission
      (*results)[*mac] = *future;
      continue;
    }
    const double limit = withinDeadline(kDeviceWaitSeconds, currentDeadline());
    std::optional<nb::python_error> failure;
    try {
      co_await pyasync::awaitWithin(asyncio().attr("wrap_future")(*future), limit);
    } catch (nb::python_error& error) {
      failure.emplace(std::move(error));
    }
    if (!failure) {
      (*results)[*mac] = true;
      continue;
    }
    const std::string device = text(*mac);
    (*results)[*mac] = str(deviceFailure(*failure, *future, name + " timeout: " + device,
                                         name + " failed: " + device, routeMac(*mac)));
  }
  co_return *results;
}

// --- the device check -------------------------------------------------------------------------

struct DeviceCheck {
  nb::object context;
  nb::object loop;
  const char* failure = nullptr;  // the answer of a device that does not pass
};

// A MAC without a live, initialised context answers "Not initialized" whatever its loop.
DeviceCheck checkDevice(nb::handle self, nb::handle mac) {
  nb::object context = field(self, "_data_ctxs").attr("get")(mac);
  if (context.is_none() || !truth(context.attr("hasInit")())) return {{}, {}, "Not initialized"};
  nb::object loop = field(self, "_event_loops").attr("get")(mac);
  if (!loopOpen(loop)) return {{}, {}, "Device not connected"};
  return {std::move(context), std::move(loop), nullptr};
}

nb::list commandMacs(nb::handle cmd) {
  nb::object macs = cmd.attr("get")("device_macs");
  if (!truth(macs)) return nb::list();
  return listOf(macs);
}

bool allTrue(nb::handle results) {
  for (nb::handle value : results.attr("values")())
    if (!value.is(Py_True)) return false;
  return true;
}

void merge(nb::handle results, nb::handle returned) {
  for (nb::handle item : dictOf(returned).attr("items")()) results[nb::object(item[0])] = nb::object(item[1]);
}

void replyWith(nb::handle self, nb::handle cmd, nb::handle results) {
  publish(self, "command_result",
          {{"cmd_id", cmd.attr("get")("cmd_id")}, {"success", nb::bool_(allTrue(results))}, {"result", results}});
}

// The start's reply also names, per device started, the stream it started: the devices'
// first packages came before it, and their objects keep them for that stream only.
void replyWithStreams(nb::handle self, nb::handle cmd, nb::handle results) {
  nb::dict streams;
  nb::object contexts = field(self, "_data_ctxs");
  for (nb::handle item : results.attr("items")()) {
    nb::object mac = item[0];
    if (!nb::object(item[1]).is(Py_True)) continue;
    nb::object stream = nb::getattr(contexts.attr("get")(mac), "_stream_serial", nb::none());
    if (!stream.is_none()) streams[mac] = stream;
  }
  if (nb::len(streams) == 0) return replyWith(self, cmd, results);
  publish(self, "command_result",
          {{"cmd_id", cmd.attr("get")("cmd_id")},
           {"success", nb::bool_(allTrue(results))},
           {"result", results},
           {"streams", streams}});
}

// --- the counter and the failure reply around each command ------------------------------------

void changeActiveCount(nb::handle self, int delta) {
  nb::object now = nb::getattr(self, "_multi_notification_active", nb::int_(0));
  setField(self, "_multi_notification_active", nb::int_(py::toInt(now, "_multi_notification_active") + delta));
}

Coroutine counted(nb::object self, nb::object cmd, const char* type, const char* inner) {
  changeActiveCount(self, 1);
  std::optional<nb::python_error> failure;
  try {
    co_await method(self, inner)(cmd);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  // The host waits for a reply: an unexpected error is one, and a line.
  if (failure && ordinary(*failure)) {
    const std::string reason = errorText(*failure);
    logException(std::string(type) + " failed: " + reason, *failure);
    publish(self, "command_result",
            {{"cmd_id", cmd.attr("get")("cmd_id")}, {"success", nb::bool_(false)}, {"result", str(reason)}});
  }
  changeActiveCount(self, -1);
  if (failure && !ordinary(*failure)) throw *failure;
  co_return nb::none();
}

}  // namespace

int64_t multiStartAttempts(nb::handle value) {
  const int64_t fallback = constantInteger("_MULTI_START_MAX_ATTEMPTS");
  if (!value.is_valid() || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || PyUnicode_Check(value.ptr())))
    return fallback;
  nb::object integer = nb::steal(PyNumber_Long(value.ptr()));
  if (!integer.is_valid()) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
      throw nb::python_error();
    PyErr_Clear();
    return fallback;
  }
  int overflow = 0;
  const long long attempts = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow > 0) return INT64_MAX;
  return overflow == 0 && attempts > 1 ? attempts : 1;
}

Coroutine doMultiStartNotification(nb::object self, nb::object cmd) {
  return counted(std::move(self), std::move(cmd), "multi_start_notification", "_do_multi_start_notification_inner");
}

Coroutine doMultiStopNotification(nb::object self, nb::object cmd) {
  return counted(std::move(self), std::move(cmd), "multi_stop_notification", "_do_multi_stop_notification_inner");
}

Coroutine multiStartOnce(nb::object, nb::object targets) {
  return gatedPass(std::move(targets), true);
}

Coroutine multiStopOnce(nb::object, nb::object targets) {
  return gatedPass(std::move(targets), false);
}

Coroutine doMultiStartNotificationInner(nb::object self, nb::object cmd) {
  const std::optional<double> deadline = replyDeadline(self, cmd, monotonicSeconds());
  // What one attempt of the aligned start and the stop after it need at least.
  const double attemptSeconds = budgetShare("_MULTI_START_ATTEMPT_SECONDS", deadline) +
                                budgetShare("_MULTI_START_STOP_RESERVE_SECONDS", deadline);
  Local<nb::list> macs = commandMacs(cmd);
  logController("multi_start_notification: " + reprText(*macs));

  Local<nb::dict> results;
  Local<nb::list> targets;
  Local<nb::list> restart;
  for (nb::handle mac : *macs) {
    DeviceCheck device = checkDevice(self, mac);
    if (device.failure) {
      (*results)[mac] = device.failure;
      continue;
    }
    nb::object target = nb::make_tuple(mac, device.context, device.loop);
    if (truth(device.context.attr("_is_data_transfering")))
      restart->append(target);
    else
      targets->append(target);
  }

  if (nb::len(*restart) > 0) {
    nb::list restartMacs;
    for (nb::handle target : *restart) restartMacs.append(target[0]);
    logController("multi_start_notification restart (stop first): " + reprText(restartMacs));
    Local<nb::list> pending;  // (MAC, future)
    {
      nb::object gate = syncWriteGate(nb::len(*restart));
      for (nb::handle target : *restart) {
        auto [mac, context, loop] = unpackTarget(target);
        nb::object work = context.attr("stop_streaming")("sync_gate"_a = gate);
        pending->append(nb::make_tuple(mac, submitOrRefuse(std::move(work), loop, mac, false, "multi_start_notification restart stop")));
      }
    }
    // Each wait leaves the aligned start time for one attempt.
    const std::optional<double> stopsDue = earlierBy(deadline, attemptSeconds);
    for (size_t i = 0; i < nb::len(*pending); ++i) {
      Local<nb::object> mac = nb::object((*pending)[i][0]);
      Local<nb::object> future = nb::object((*pending)[i][1]);
      if (PyUnicode_Check(future->ptr())) {  // refused at submission
        (*results)[*mac] = *future;
        continue;
      }
      const double limit = withinDeadline(kDeviceWaitSeconds, stopsDue);
      std::optional<nb::python_error> failure;
      try {
        co_await pyasync::awaitWithin(asyncio().attr("wrap_future")(*future), limit);
      } catch (nb::python_error& error) {
        failure.emplace(std::move(error));
      }
      const std::string device = text(*mac);
      if (failure) {
        (*results)[*mac] = str(deviceFailure(*failure, *future,
                                             "multi_start_notification restart stop timeout: " + device,
                                             "multi_start_notification restart stop failed: " + device,
                                             routeMac(*mac)));
        continue;
      }
      // Read again: a clean-up during the stop leaves the device without a context.
      DeviceCheck again = checkDevice(self, *mac);
      if (again.failure)
        (*results)[*mac] = again.failure;
      else
        targets->append(nb::make_tuple(*mac, again.context, again.loop));
    }
  }

  if (nb::len(*targets) > 0) {
    nb::object dispersion = cmd.attr("get")("max_delay_dispersion_ms");
    if (dispersion.is_none()) dispersion = nb::int_(constantInteger("_MULTI_START_DELAY_DISPERSION_MAX_MS"));
    const int64_t attempts = multiStartAttempts(cmd.attr("get")("max_attempts"));
    nb::object aligned = method(self, "_multi_start_aligned")(*targets, dispersion, attempts);
    dispersion.reset();
    nb::object returned = co_await underDeadline(std::move(aligned), deadline);
    merge(*results, returned);
  }
  logController("multi_start_notification done: " + reprText(*results));
  replyWithStreams(self, cmd, *results);
  co_return nb::none();
}

Coroutine doMultiStopNotificationInner(nb::object self, nb::object cmd) {
  const std::optional<double> deadline = replyDeadline(self, cmd, monotonicSeconds());
  Local<nb::list> macs = commandMacs(cmd);
  logController("multi_stop_notification: " + reprText(*macs));
  Local<nb::dict> results;
  Local<nb::list> targets;
  for (nb::handle mac : *macs) {
    DeviceCheck device = checkDevice(self, mac);
    if (device.failure)
      (*results)[mac] = device.failure;
    else if (truth(device.context.attr("_is_data_transfering")))
      targets->append(nb::make_tuple(mac, device.context, device.loop));
    else
      (*results)[mac] = true;
  }
  if (nb::len(*targets) > 0) {
    nb::object returned = co_await underDeadline(method(self, "_multi_stop_once")(*targets), deadline);
    merge(*results, returned);
  }
  logController("multi_stop_notification done: " + reprText(*results));
  replyWith(self, cmd, *results);
  co_return nb::none();
}

Coroutine awaitFirstPacketDelays(nb::object self, nb::object macs, nb::object timeout) {
  Local<nb::list> wanted = listOf(macs);
  const double deadline = monotonicSeconds() + py::toDouble(timeout, "timeout");
  Local<nb::dict> delays;
  const nb::int_ zero(0);  // no first packet yet
  while (monotonicSeconds() < deadline) {
    nb::object contexts = field(self, "_data_ctxs");
    for (nb::handle mac : *wanted) {
      if (delays->contains(mac)) continue;
      nb::object context = contexts.attr("get")(mac);
      if (context.is_none()) continue;
      nb::object delay = nb::getattr(context, "_stream_first_delay_ms", zero);
      if (compare(delay, zero, Py_NE)) (*delays)[mac] = delay;
    }
    if (nb::len(*delays) >= nb::len(*wanted)) break;
    co_await asyncio().attr("sleep")(kFirstPacketPollSeconds);
  }
  co_return *delays;
}

Coroutine multiStartAligned(nb::object self, nb::object targets, nb::object maxDispersionMs, nb::object maxAttempts) {
  const int64_t attempts = py::toInt(maxAttempts, "max_attempts");
  const std::optional<double> deadline = currentDeadline();
  // The passes of an attempt and its first-packet wait leave time for the stop after it;
  // a retry's stop leaves time for the attempt after it.
  const double stopReserve = budgetShare("_MULTI_START_STOP_RESERVE_SECONDS", deadline);
  const double attemptSeconds = budgetShare("_MULTI_START_ATTEMPT_SECONDS", deadline);
  const std::optional<double> attemptDue = earlierBy(deadline, stopReserve);
  auto attemptFits = [&](double before) {
    return !attemptDue || monotonicSeconds() + before + attemptSeconds <= *attemptDue;
  };
  auto noTimeFor = [](int64_t attempt) {
    logController("multi_start attempt " + std::to_string(attempt) +
                  " not begun: too little time left before the reply is due");
  };
  const nb::int_ zero(0);
  const bool checkSpread = !compare(maxDispersionMs, zero, Py_LT);

  Local<nb::list> current = listOf(targets);
  Local<nb::dict> lastStart;
  Local<nb::dict> excluded;
  std::string lastReason = "unknown";
  bool outOfTime = false;
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    const std::string number = std::to_string(attempt);
    if (!attemptFits(0.0)) {
      outOfTime = true;
      noTimeFor(attempt);
      if (nb::len(*lastStart) == 0) lastReason = "Timeout";
      break;
    }
    nb::object pass = method(self, "_multi_start_once")(listOf(*current));
    lastStart = dictOf(co_await underDeadline(std::move(pass), attemptDue));
    {
      // A device whose loop has gone is answered so, and no later stop or attempt tries it.
      nb::list remaining;
      for (nb::handle target : *current) {
        nb::object mac = target[0];
        nb::object value = lastStart->attr("get")(mac);
        if (PyUnicode_Check(value.ptr()) && text(value) == kNotConnected)
          (*excluded)[mac] = value;
        else
          remaining.append(target);
      }
      current = remaining;
    }
    if (nb::len(*current) == 0) break;

    std::string startFailures;
    {
      nb::dict failed;
      for (nb::handle item : lastStart->attr("items")())
        if (!nb::object(item[1]).is(Py_True)) failed[nb::object(item[0])] = nb::object(item[1]);
      if (nb::len(failed) > 0) startFailures = reprText(failed);
    }
    if (!startFailures.empty()) {
      lastReason = "start failed: " + startFailures;
    } else {
      Local<nb::list> started;
      for (nb::handle item : lastStart->attr("items")()) started->append(item[0]);
      nb::object timeoutConstant = radiohiveModule().attr("_MULTI_START_FIRST_PACKET_TIMEOUT_SECONDS");
      const double wait = withinDeadline(py::toDouble(timeoutConstant, "_MULTI_START_FIRST_PACKET_TIMEOUT_SECONDS"),
                                         attemptDue);
      nb::object waiting = method(self, "_await_first_packet_delays")(*started, wait);
      nb::dict delays = dictOf(co_await std::move(waiting));
      nb::list missing;
      for (nb::handle mac : *started)
        if (!delays.contains(mac)) missing.append(mac);
      if (nb::len(missing) > 0) {
        timeoutConstant = radiohiveModule().attr("_MULTI_START_FIRST_PACKET_TIMEOUT_SECONDS");
        lastReason = "no first packet within " + numberText(timeoutConstant) + "s: " + reprText(missing);
      } else {
        nb::object dispersion = zero;
        if (nb::len(delays) >= 2) {
          nb::module_ builtins = nb::module_::import_("builtins");
          nb::object values = delays.attr("values")();
          dispersion = nb::steal(PyNumber_Subtract(builtins.attr("max")(values).ptr(), builtins.attr("min")(values).ptr()));
          if (!dispersion.is_valid()) throw nb::python_error();
        }
        logController("multi_start attempt " + number + ": delays=" + reprText(delays) +
                      ", dispersion=" + numberText(dispersion) + "ms");
        if (!checkSpread || compare(dispersion, maxDispersionMs, Py_LE)) {
          // Devices dropped on the way are reported too: the caller judges by every value.
          nb::dict result = dictOf(*excluded);
          for (nb::handle mac : *started) result[mac] = true;
          co_return result;
        }
        lastReason = "first packet delay dispersion " + numberText(dispersion) + "ms > " + numberText(maxDispersionMs) +
                     "ms";
      }
    }
    if (attempt >= attempts) break;
    // No retry whose stop would leave too little for the attempt: the final stop follows.
    if (!attemptFits(stopReserve)) {
      outOfTime = true;
      noTimeFor(attempt + 1);
      break;
    }

    logController("multi_start attempt " + number + " failed, restarting: " + lastReason);
    nb::object stopping = method(self, "_multi_stop_once")(listOf(*current));
    const std::optional<double> stopDue = earlierBy(attemptDue, attemptSeconds);
    nb::dict stopped = dictOf(co_await underDeadline(std::move(stopping), stopDue));
    for (nb::handle item : stopped.attr("items")()) {
      nb::object mac = item[0], value = item[1];
      if (value.is(Py_True)) continue;
      const std::string reason = text(value);
      (*excluded)[mac] = str("stop failed during retry: " + reason);
      logError("multi_start retry stop failed: " + text(mac) + ": " + reason, routeMac(mac));
    }
    nb::list remaining;
    for (nb::handle target : *current)
      if (!excluded->contains(nb::object(target[0]))) remaining.append(target);
    current = remaining;
    if (nb::len(*current) == 0) break;
  }

  if (nb::len(*current) > 0) {
    nb::object stopping = method(self, "_multi_stop_once")(listOf(*current));
    co_await underDeadline(std::move(stopping), deadline);
  }
  nb::dict result = dictOf(*excluded);
  const nb::str reason = str(lastReason);
  for (nb::handle item : lastStart->attr("items")()) {
    nb::object mac = item[0], value = item[1];
    if (excluded->contains(mac)) continue;
    result[mac] = value.is(Py_True) ? nb::object(reason) : value;
  }
  // Devices that no attempt reached in time are answered all the same.
  if (outOfTime)
    for (nb::handle target : *current) {
      nb::object mac = target[0];
      if (!result.contains(mac)) result[mac] = str("Timeout");
    }
  logController("multi_start failed after " + numberText(maxAttempts) + " attempts: " + lastReason);
  co_return result;
}

}  // namespace corvix::radiohive
