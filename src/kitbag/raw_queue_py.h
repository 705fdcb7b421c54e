// The Python face of RawQueue: sensor.kitbag.RawQueue, with the operations of
// queue.Queue (put, put_nowait, get, get_nowait, qsize, empty, full, maxsize,
// task_done, join) on byte strings. Waits release the interpreter lock; a wait without
// a time limit still lets the main thread's signal handlers (KeyboardInterrupt) run.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>

#include "kitbag/raw_queue.h"
#include "pyutil/export.h"

namespace corvix::kitbag::py {

namespace nb = nanobind;

// One Python RawQueue object. Several objects may share one queue (a link object
// shows its own native queues this way).
class CORVIX_EXPORT RawQueueObject {
 public:
  // maxsize below 1 means no bound, as in queue.Queue.
  explicit RawQueueObject(nb::handle maxsize);
  explicit RawQueueObject(std::shared_ptr<RawQueue> queue) : queue_(std::move(queue)) {}

  const std::shared_ptr<RawQueue>& queue() const { return queue_; }

  // queue.Full / queue.Empty when nothing could be done in time; TypeError for an item
  // that is not bytes-like, ValueError for a negative timeout.
  void put(nb::handle item, nb::handle block, nb::handle timeout);
  nb::bytes get(nb::handle block, nb::handle timeout);
  // ValueError when called more times than there were items.
  void taskDone();
  void join();
  // Drops every item waiting (counting them done); returns how many there were.
  size_t clear() { return queue_->clear(); }

 private:
  std::shared_ptr<RawQueue> queue_;
};

// The native queue behind a Python RawQueue object; empty for any other object.
CORVIX_EXPORT std::shared_ptr<RawQueue> nativeRawQueue(nb::handle object);

// A new Python RawQueue object on `queue` (sensor.kitbag must be loaded).
CORVIX_EXPORT nb::object rawQueueObject(std::shared_ptr<RawQueue> queue);

// True for queue.Full raised by a Python queue's put.
CORVIX_EXPORT bool isQueueFull(const nb::python_error& error);
// Raise queue.Full / queue.Empty.
[[noreturn]] CORVIX_EXPORT void raiseQueueFull();
[[noreturn]] CORVIX_EXPORT void raiseQueueEmpty();

// Runs `attempt(wait)` without the interpreter lock until it succeeds or `seconds`
// (negative: no limit) have passed, in slices between which the interpreter runs
// signal handlers (whose exception it raises). Needs the lock on entry.
CORVIX_EXPORT bool waitWithoutInterpreter(double seconds, const std::function<bool(const Wait&)>& attempt);

}  // namespace corvix::kitbag::py
