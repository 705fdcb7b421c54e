/*
 * Implements the Python methods of RawQueueObject over a native RawQueue that several objects may
 * share. Each blocking call turns block and timeout into seconds with waitSeconds, then gives one
 * attempt closure to waitWithoutInterpreter. That function tries once holding the lock, then
 * retries in slices of at most 0.1 s with the lock released. Failure in time raises queue.Full or
 * queue.Empty, looked up once and cached.
 */
#include "kitbag/raw_queue_py.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "pyutil/bytes_view_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"

namespace corvix::kitbag::py {
namespace {

using ::corvix::py::InterpreterUnlocked;

// Slice of a long wait: the interpreter runs signal handlers between slices.
constexpr double kSignalCheckSeconds = 0.1;

// queue.Full and queue.Empty, kept for the life of the process.
nb::handle queueAttribute(PyObject*& slot, const char* name) {
  // Imported and looked up on first use only; the reference stays in the caller's static slot, so
  // later raises skip the import.
  if (!slot) slot = nb::object(nb::module_::import_("queue").attr(name)).release().ptr();
  return slot;
}
nb::handle fullError() {
  static PyObject* full = nullptr;
  return queueAttribute(full, "Full");
}
nb::handle emptyError() {
  static PyObject* empty = nullptr;
  return queueAttribute(empty, "Empty");
}

[[noreturn]] void raiseQueue(nb::handle error) {
  PyErr_SetNone(error.ptr());
  throw nb::python_error();
}

bool truth(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result;
}

// The wait that `block` and `timeout` ask for, as queue.Queue reads them; nothing for
// "do not wait", a negative number for "no limit".
double waitSeconds(nb::handle block, nb::handle timeout) {
  // block False wins over any timeout: block=False, timeout=5 gives 0.0, one attempt and no wait.
  if (!truth(block)) return 0.0;
  if (timeout.is_none()) return -1.0;
  const double seconds = corvix::py::toDouble(timeout, "timeout");
  // NaN fails every comparison, so it needs its own test to be refused.
  if (seconds < 0 || std::isnan(seconds)) {
    PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
    throw nb::python_error();
  }
  return seconds;
}

}  // namespace

RawQueueObject::RawQueueObject(nb::handle maxsize) {
  const int64_t bound = corvix::py::toInt(maxsize, "maxsize");
  // A maxsize of 0 or below, say -3, becomes 0, the unbounded queue.
  queue_ = std::make_shared<RawQueue>(bound > 0 ? static_cast<size_t>(bound) : 0);
}

void RawQueueObject::put(nb::handle item, nb::handle block, nb::handle timeout) {
  const corvix::py::BytesView view(item, "item");
  const double seconds = waitSeconds(block, timeout);
  RawQueue& queue = *queue_;
  if (!waitWithoutInterpreter(seconds, [&](const Wait& wait) { return queue.putPacket(view.bytes(), wait); }))
    raiseQueue(fullError());
}

nb::bytes RawQueueObject::get(nb::handle block, nb::handle timeout) {
  const double seconds = waitSeconds(block, timeout);
  RawQueue& queue = *queue_;
  // Starts without storage; takePacket swaps a slot's buffer in, and the bytes object is built
  // only after the interpreter lock is back.
  Packet packet;
  if (!waitWithoutInterpreter(seconds, [&](const Wait& wait) { return queue.takePacket(packet, wait); }))
    raiseQueue(emptyError());
  return nb::bytes(reinterpret_cast<const char*>(packet.data()), packet.size());
}

void RawQueueObject::taskDone() {
  if (!queue_->taskDone()) {
    PyErr_SetString(PyExc_ValueError, "task_done() called too many times");
    throw nb::python_error();
  }
}

void RawQueueObject::join() {
  RawQueue& queue = *queue_;
  waitWithoutInterpreter(-1.0, [&](const Wait& wait) { return queue.join(wait); });
}

std::shared_ptr<RawQueue> nativeRawQueue(nb::handle object) {
  if (!object.is_valid() || !nb::isinstance<RawQueueObject>(object)) return nullptr;
  return nb::inst_ptr<RawQueueObject>(object)->queue();
}

nb::object rawQueueObject(std::shared_ptr<RawQueue> queue) { return nb::cast(RawQueueObject(std::move(queue))); }

bool isQueueFull(const nb::python_error& error) { return error.matches(fullError()); }

void raiseQueueFull() { raiseQueue(fullError()); }
void raiseQueueEmpty() { raiseQueue(emptyError()); }

bool waitWithoutInterpreter(double seconds, const std::function<bool(const Wait&)>& attempt) {
  // The first try holds the lock and does not wait, so a non-blocking call never releases the
  // lock; a zero wait stops right after it.
  if (attempt(Wait::none())) return true;
  if (seconds == 0.0) return false;
  const auto deadline = seconds < 0 ? std::optional<Wait::Clock::time_point>()
                                    : Wait::upTo(seconds).deadline;
  for (;;) {
    Wait slice = Wait::upTo(kSignalCheckSeconds);
    // A slice never runs past the overall deadline: a 0.25 s wait gives slices of about 0.1, 0.1
    // and 0.05 s.
    if (deadline && *deadline < *slice.deadline) slice.deadline = deadline;
    bool done;
    {
      InterpreterUnlocked unlocked;
      done = attempt(slice);
    }
    if (done) return true;
    // The deadline is tested before signals, so an expired wait returns false rather than raising.
    if (deadline && Wait::Clock::now() >= *deadline) return false;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
}



}  // namespace corvix::kitbag::py
