#include "fleetdesk/multi_device_py.h"

#include <nanobind/stl/string.h>

#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "probeline/probeline_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"

namespace corvix::fleetdesk {

using namespace nb::literals;
using pyasync::Coroutine;
using pyasync::Local;

namespace {

using py::truth;
using py::text;

nb::list snapshotOf(nb::handle sensors) {
  // A copy, so that a list changed while the devices are checked does not change the call.
  nb::object copy = nb::steal(PySequence_List(sensors.ptr()));
  if (!copy.is_valid()) throw nb::python_error();
  return nb::borrow<nb::list>(copy);
}

nb::object macOf(nb::handle device) { return device.attr("BLEDevice").attr("Address"); }

// The MAC of an entry that is a device object: a Probeline, or an object of another kind
// with a BLEDevice record whose Address is a text. None for any other entry.
nb::object entryMac(nb::handle entry) {
  if (entry.is_none()) return nb::none();
  if (nb::isinstance<probeline::Probeline>(entry)) return macOf(entry);
  nb::object mac;
  try {
    mac = macOf(entry);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_AttributeError)) throw;
    return nb::none();
  }
  return PyUnicode_Check(mac.ptr()) ? mac : nb::none();
}

// An entry that is no device object, as its line names it: its repr, bounded (a long list
// or text is cut, an object's own repr kept whole up to 80 characters); its type where
// even that fails.
std::string entryText(nb::handle entry) {
  static nb::handle bounded = [] {
    nb::object made = nb::module_::import_("reprlib").attr("Repr")();
    made.attr("maxstring") = 60;
    made.attr("maxother") = 80;
    return made.release();
  }();
  try {
    return text(bounded.attr("repr")(entry));
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return std::string("<") + Py_TYPE(entry.ptr())->tp_name + " object>";
  }
}

// "['mac', ...]" of the entries that are device objects, as the first line shows them; of
// MACs themselves when `ofDevices` is false.
std::string macListText(nb::handle sensors, bool ofDevices = true) {
  std::string listed = "[";
  for (nb::handle entry : sensors) {
    nb::object mac = ofDevices ? entryMac(entry) : nb::borrow(entry);
    if (mac.is_none()) continue;
    if (listed.size() > 1) listed += ", ";
    listed += "'" + text(mac) + "'";
  }
  return listed + "]";
}

// Sets the start/stop guard when it was clear; false when a start or stop of the device is
// under way. A device object's own start takes the same guard with one atomic exchange.
bool mark(nb::handle device) {
  if (nb::isinstance<probeline::Probeline>(device)) return !probeline::probelineOf(device).isStarting.exchange(true);
  if (truth(device.attr("_is_starting"))) return false;
  device.attr("_is_starting") = true;
  return true;
}

void release(nb::handle participants) noexcept {
  for (nb::handle device : participants) {
    if (nb::isinstance<probeline::Probeline>(device)) {
      probeline::probelineOf(device).isStarting = false;
      continue;
    }
    try {
      device.attr("_is_starting") = false;
    } catch (nb::python_error& error) {
      error.discard_as_unraisable("clearing a device's start/stop guard");
    }
  }
}

nb::dict requestOf(const MultiOperation& op, nb::handle participants, nb::handle parameters) {
  nb::list macs;
  for (nb::handle device : participants) macs.append(macOf(device));
  nb::dict request;
  request["type"] = op.requestType;
  request["device_macs"] = macs;
  if (PyDict_Merge(request.ptr(), parameters.ptr(), 1) != 0) throw nb::python_error();
  return request;
}

// A request whose reply cannot be seen is not sent: the worker would carry it out with
// nobody to apply its outcome. So it is with a wait of zero or less, and with a blocking
// call on the host's own threads (from a state-change callback), which would have to
// deliver the reply while it waits.
bool replyPossible(double timeout, const MultiOperation& op, nb::handle host, bool blocking) {
  if (timeout <= 0) {
    warningLine(std::string(op.name) + ": timeout " + text(nb::float_(timeout)) +
                " leaves no time for a reply, request not sent");
    return false;
  }
  return !(blocking && refusedOnHostThread(host, op.name, "request not sent", op.awaitedName));
}

// The start requests of the participants that keep what comes before the reply: begun as
// the request goes, ended once it has (a success ends its own when applied).
void beginStarts(nb::handle participants, const MultiOperation& op) {
  if (!op.keepsEarlyData) return;
  for (nb::handle device : participants)
    if (nb::isinstance<probeline::Probeline>(device)) probeline::beginStartRequest(probeline::probelineOf(device));
}

void endStart(nb::handle device, const MultiOperation& op) {
  if (op.keepsEarlyData && nb::isinstance<probeline::Probeline>(device)) probeline::endStartRequest(nb::borrow(device));
}

void endStarts(nb::handle participants, const MultiOperation& op) noexcept {
  for (nb::handle device : participants) {
    try {
      endStart(device, op);
    } catch (nb::python_error& error) {
      error.discard_as_unraisable("handing on a device's data kept during its start");
    }
  }
}

// Ends every participant's start; the first error met on the way (an interrupt while handing
// kept data on) goes on once all have ended.
void endStartsRaising(nb::handle participants, const MultiOperation& op) {
  std::optional<nb::python_error> first;
  for (nb::handle device : participants) {
    try {
      endStart(device, op);
    } catch (nb::python_error& error) {
      if (first)
        error.discard_as_unraisable("handing on a device's data kept during its start");
      else
        first.emplace(std::move(error));
    }
  }
  if (first) throw std::move(*first);
}

// Ends the participants' starts, when begun: by `now` once the reply is applied, or at the end
// of its scope whatever raised before. One left counted would keep its device's data for good.
struct StartsEnded {
  nb::handle participants;
  const MultiOperation& op;
  bool begun;
  void now() {
    if (!std::exchange(begun, false)) return;
    endStartsRaising(participants, op);
  }
  ~StartsEnded() {
    if (begun) endStarts(participants, op);
  }
};

// The stream the reply names for `mac`, when it names one.
std::optional<int64_t> startedStream(nb::handle reply, nb::handle mac) {
  nb::handle streams = PyDict_Check(reply.ptr()) ? PyDict_GetItemString(reply.ptr(), "streams") : nullptr;
  if (!streams.is_valid() || !PyDict_Check(streams.ptr())) return std::nullopt;
  PyObject* stream = PyDict_GetItemWithError(streams.ptr(), mac.ptr());
  if (!stream && PyErr_Occurred()) throw nb::python_error();
  return stream ? probeline::streamNumber(stream) : std::nullopt;
}

bool underWay(nb::handle device) {
  if (nb::isinstance<probeline::Probeline>(device)) return probeline::probelineOf(device).isStarting.load();
  return truth(device.attr("_is_starting"));
}

// The reply of an awaited start that was cancelled while its request was out, come after
// all (on the worker host's threads; it is not applied). A device it started that its
// object does not count as streaming, and whose start or stop nobody has taken up since,
// would stream behind the object's back: it is stopped. The stop is sent after the reply,
// so the worker has ended that start before it.
void stopLateStarts(nb::handle self, nb::handle participants, nb::handle reply, const MultiOperation& op) {
  nb::handle outcomes = PyDict_Check(reply.ptr()) ? PyDict_GetItemString(reply.ptr(), "result") : nullptr;
  if (!outcomes.is_valid() || !PyDict_Check(outcomes.ptr())) return;
  nb::list macs;
  for (nb::handle device : participants) {
    nb::object mac = macOf(device);
    PyObject* entry = PyDict_GetItemWithError(outcomes.ptr(), mac.ptr());
    if (!entry && PyErr_Occurred()) throw nb::python_error();
    if (entry == Py_True && !truth(device.attr("isDataTransfering")) && !underWay(device)) macs.append(mac);
  }
  if (nb::len(macs) == 0) return;
  warningLine(std::string(op.awaitedName) + ": reply after cancellation, stopping " + macListText(macs, false));
  nb::dict stop;
  stop["type"] = "multi_stop_notification";
  stop["device_macs"] = macs;
  fleetdeskOf(self).radiodock.attr("send_command")(stop);
}

// The late reply can come while the cancelled call still holds its own guards, which would
// make its devices look taken up by another start: until the call has released them
// ("released" in the shared cell) the handler only keeps the reply, and the call itself
// stops what it started once released.
nb::object lateStartHandler(nb::handle self, nb::handle participants, nb::handle cell, const MultiOperation& op) {
  const MultiOperation* kind = &op;
  nb::object handler = py::loopCallback(
      [kind](nb::handle self, nb::handle participants, nb::handle cell, nb::handle reply) {
        if (self.is_none() || !PyDict_Check(cell.ptr())) return;
        if (!truth(nb::object(cell["released"]))) {
          cell["reply"] = reply;
          return;
        }
        stopLateStarts(self, participants, reply, *kind);
      },
      "_on_late_start_reply");
  return nb::module_::import_("functools").attr("partial")(handler, self, nb::list(participants), cell);
}

nb::dict lateReplyCell() {
  nb::dict cell;
  cell["released"] = false;
  cell["reply"] = nb::none();
  return cell;
}

// Marks the call's guards released and stops the late starts of a reply kept meanwhile.
void afterRelease(nb::handle self, nb::handle participants, nb::handle cell, const MultiOperation& op) noexcept {
  if (cell.is_none()) return;
  try {
    cell["released"] = true;
    nb::object kept = cell["reply"];
    cell["reply"] = nb::none();
    if (!kept.is_none()) stopLateStarts(self, participants, kept, op);
  } catch (nb::python_error& error) {
    exceptionLine(std::string(op.awaitedName) + ": stopping late starts failed", error);
  }
}

}  // namespace

void requireSensorList(nb::handle sensors) {
  if (!PyList_CheckExact(sensors.ptr())) py::raiseArgumentType("sensors", "list", sensors);
}

nb::tuple prepareMulti(nb::handle self, nb::handle sensors, const MultiOperation& op) {
  const Fleetdesk& controller = fleetdeskOf(self);
  const std::string name = op.name;
  nb::list participants;
  nb::dict results;
  try {
    nb::set seen;
    Py_ssize_t at = -1;
    for (nb::handle entry : sensors) {
      ++at;
      nb::object mac = entryMac(entry);
      if (mac.is_none()) {
        // Most often a lookup that found no device (None): said, so the missing result is
        // explained.
        errorLine(name + ": sensors[" + std::to_string(at) + "] is " + entryText(entry) + ", not a sensor: skipped");
        continue;
      }
      if (seen.contains(mac)) continue;  // the first entry of a MAC decides
      seen.add(mac);
      nb::object known;
      {
        RegistryLock hold(controller);
        known = nb::borrow(registered(controller, mac));
      }
      if (!known.is(entry)) {
        warningLine(name + ": unregistered sensor " + text(mac));
        results[mac] = false;
      } else if (!truth(entry.attr("isReady")) || !truth(entry.attr("_has_inited"))) {
        warningLine(name + ": not ready or not inited " + text(mac));
        results[mac] = false;
      } else if (!mark(entry)) {
        warningLine(name + op.busyRefusal + text(mac));
        results[mac] = false;
      } else {
        participants.append(entry);
        if (op.clearsResume) entry.attr("_resume_pending") = false;
      }
    }
  } catch (...) {
    release(participants);
    throw;
  }
  return nb::make_tuple(participants, results);
}

nb::object finishMulti(nb::handle participants, nb::handle results, nb::handle reply, const MultiOperation& op) {
  const std::string name = op.name;
  const bool replied = !reply.is_none() && truth(reply);
  nb::dict outcomes;  // MAC -> true or the failure text
  if (replied && PyDict_Check(reply.ptr())) {
    PyObject* perDevice = PyDict_GetItemWithError(reply.ptr(), nb::str("result").ptr());
    if (!perDevice && PyErr_Occurred()) throw nb::python_error();
    if (perDevice && PyDict_Check(perDevice)) outcomes = nb::borrow<nb::dict>(perDevice);
  }
  for (nb::handle device : participants) {
    nb::object mac = macOf(device);
    PyObject* entry = PyDict_GetItemWithError(outcomes.ptr(), mac.ptr());
    if (!entry && PyErr_Occurred()) throw nb::python_error();
    const bool done = entry == Py_True;
    if (done && op.keepsEarlyData && nb::isinstance<probeline::Probeline>(device)) {
      probeline::applyStartNotificationSuccess(nb::borrow(device), startedStream(reply, mac));
    } else if (done) {
      device.attr(op.successStep)();
    } else if (!replied) {
      warningLine(name + ": no result within timeout, " + text(mac) + op.stillText);
    } else {
      warningLine(name + " failed: " + text(mac) + ": " + (entry ? text(entry) : std::string("None")));
      if (op.failureEndsStream) device.attr("_set_data_transfering")(false);
    }
    results[mac] = done;
  }
  return nb::borrow(results);
}

namespace {

// No worker could be started for the call (its line is written): every participant failed.
nb::dict refusedAll(nb::handle participants, nb::dict results) {
  for (nb::handle device : participants) results[macOf(device)] = false;
  return results;
}

}  // namespace

nb::dict runMultiBlocking(nb::handle self, nb::handle sensors, double timeout, nb::dict parameters,
                          const MultiOperation& op) {
  nb::list entries = snapshotOf(sensors);
  controllerLine(std::string(op.name) + " called: " + macListText(entries));
  nb::tuple prepared = prepareMulti(self, entries, op);
  nb::list participants = nb::borrow<nb::list>(prepared[0]);
  nb::dict results = nb::borrow<nb::dict>(prepared[1]);
  if (nb::len(participants) == 0) return results;
  nb::object reply = nb::dict();
  bool started = false;
  bool begun = false;
  try {
    started = ensureRadiodock(self, op.name);
    nb::dict request = requestOf(op, participants, parameters);
    // send_command_sync gives up the interpreter lock while it waits.
    nb::object host = fleetdeskOf(self).radiodock;
    if (started && replyPossible(timeout, op, host, true)) {
      beginStarts(participants, op);
      begun = true;
      reply = host.attr("send_command_sync")(request, timeout);
    }
  } catch (...) {
    release(participants);
    if (begun) endStarts(participants, op);
    throw;
  }
  release(participants);
  if (!started) return refusedAll(participants, results);
  StartsEnded ended{participants, op, begun};
  finishMulti(participants, results, reply, op);
  ended.now();
  return results;
}

Coroutine runMultiAwaited(nb::object self, nb::object sensors, double timeout, nb::dict parameters,
                          const MultiOperation* op) {
  Local<nb::list> participants;
  Local<nb::dict> results;
  {
    nb::list entries = snapshotOf(sensors);
    controllerLine(std::string(op->awaitedName) + " called: " + macListText(entries));
    nb::tuple prepared = prepareMulti(self, entries, *op);
    participants = nb::borrow<nb::list>(prepared[0]);
    results = nb::borrow<nb::dict>(prepared[1]);
  }
  if (nb::len(*participants) == 0) co_return *results;
  Local<nb::object> reply = nb::dict();
  Local<nb::object> lateCell = op->stopsLateStarts ? nb::object(lateReplyCell()) : nb::none();
  std::exception_ptr failure;
  bool started = false;
  bool begun = false;
  try {
    started = truth(co_await ensureRadiodockAwaited(self, op->awaitedName));
    nb::dict request = requestOf(*op, *participants, parameters);
    nb::object host = fleetdeskOf(self).radiodock;
    if (started && replyPossible(timeout, *op, host, false)) {
      beginStarts(*participants, *op);
      begun = true;
      nb::object sending =
          op->stopsLateStarts
              ? host.attr("_send_command_async_with_late_reply")(request, timeout,
                                                                 lateStartHandler(self, *participants, *lateCell, *op))
              : host.attr("send_command_async")(request, timeout);
      host.reset();
      request.reset();
      reply = co_await std::move(sending);
    }
  } catch (...) {
    failure = std::current_exception();  // also the task's cancellation and the coroutine's close
  }
  release(*participants);
  if (failure && begun) endStarts(*participants, *op);
  afterRelease(self, *participants, *lateCell, *op);
  if (failure) std::rethrow_exception(failure);
  if (!started) co_return refusedAll(*participants, *results);
  {
    StartsEnded ended{*participants, *op, begun};
    finishMulti(*participants, *results, *reply, *op);
    ended.now();
  }
  co_return *results;
}

void bindMultiInternals(Class& cls, const char* prepareName, const char* finishName, const MultiOperation& op) {
  using Hold = nb::call_guard<py::HoldThreadAtExit>;
  const MultiOperation* kind = &op;
  cls.def(
      prepareName, [kind](nb::handle self, nb::handle sensors) { return prepareMulti(self, sensors, *kind); },
      "sensors"_a.none(), Hold(), "(participants, results): the devices that pass the checks, marked.");
  cls.def(
      finishName,
      [kind](nb::handle, nb::handle participants, nb::handle results, nb::handle cmdResult) {
        return finishMulti(participants, results, cmdResult, *kind);
      },
      "participants"_a.none(), "results"_a.none(), "cmd_result"_a.none(), Hold(),
      "Applies the worker's reply to each participant and fills its entry of results.");
}

}  // namespace corvix::fleetdesk
