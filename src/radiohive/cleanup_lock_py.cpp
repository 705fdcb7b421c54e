// `_CleanupLock`: the per-device clean-up lock, with the surface of an asyncio lock
// (acquire, release, locked, async with) but usable from every event loop that takes it:
// a waiter waits on a future of its own loop, and whoever releases hands the lock on and
// wakes that future through its loop's thread-safe call.
#include <map>

#include "base/mutex.h"
#include "pyutil/call_py.h"
#include "pyutil/referents_py.h"
#include "radiohive/handoff_lock.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

class CleanupLock {
 public:
  HandOffLock record;

  void remember(uint64_t waiter, nb::handle future) EXCLUDES(mutex_) {
    nb::object kept = nb::borrow(future);
    MutexLock lock(mutex_);
    futures_.emplace(waiter, std::move(kept));
  }

  void forget(uint64_t waiter) EXCLUDES(mutex_) {
    nb::object dropped;  // released after the mutex
    MutexLock lock(mutex_);
    auto found = futures_.find(waiter);
    if (found == futures_.end()) return;
    dropped = std::move(found->second);
    futures_.erase(found);
  }

  // Ends the current hold and wakes the waiter the lock passes to; a waiter whose loop
  // has closed can never take it, so the lock passes on past it.
  void releaseAndWake() {
    bool held = false;
    std::optional<uint64_t> next = record.release(held);
    if (!held) throw nb::python_error(runtimeError("Lock is not acquired."));
    while (next) {
      nb::object future = futureOf(*next);
      if (future.is_valid() && wake(future)) return;
      next = record.release(held);
    }
  }

  int traverse(visitproc visit, void* arg) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (const auto& [waiter, future] : futures_) Py_VISIT(future.ptr());
    return 0;
  }

  void clear() EXCLUDES(mutex_) {
    std::map<uint64_t, nb::object> dropped;
    {
      MutexLock lock(mutex_);
      dropped.swap(futures_);
    }
  }

 private:
  static nb::python_error runtimeError(const char* text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    return nb::python_error();
  }

  nb::object futureOf(uint64_t waiter) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto found = futures_.find(waiter);
    return found == futures_.end() ? nb::object() : found->second;
  }

  static bool wake(nb::handle future) {
    static nb::handle setIfPending = py::loopCallback(
                                         [](nb::handle f) {
                                           if (!f.is_none() && !truth(f.attr("done")())) f.attr("set_result")(true);
                                         },
                                         "_wake_waiter")
                                         .release();
    try {
      future.attr("get_loop")().attr("call_soon_threadsafe")(setIfPending, future);
      return true;
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_RuntimeError)) throw;  // the loop is closed
      return false;
    }
  }

  Mutex mutex_;
  std::map<uint64_t, nb::object> futures_ GUARDED_BY(mutex_);  // waiter -> the future it waits on
};

Coroutine acquire(nb::object self) {
  CleanupLock& lock = nb::cast<CleanupLock&>(self);
  const uint64_t waiter = lock.record.newWaiter();
  pyasync::Local<nb::object> future = asyncio().attr("get_running_loop")().attr("create_future")();
  // Known before it queues, so that a release right after finds whom to wake.
  lock.remember(waiter, *future);
  if (lock.record.acquireOrQueue(waiter)) {
    lock.forget(waiter);
    co_return true;
  }
  std::optional<nb::python_error> failure;
  try {
    co_await nb::handle(*future);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  lock.forget(waiter);
  if (failure) {
    // Given up while queued: gone from the queue, or the lock had just passed to it.
    if (!lock.record.abandon(waiter)) lock.releaseAndWake();
    throw *failure;
  }
  co_return true;
}

Coroutine exitContext(nb::object self, nb::object, nb::object, nb::object) {
  nb::cast<CleanupLock&>(self).releaseAndWake();
  co_return nb::none();
}

}  // namespace

void bindCleanupLock(nb::module_& m) {
  using Hold = nb::call_guard<py::HoldThreadAtExit>;
  nb::class_<CleanupLock>(m, "_CleanupLock", nb::type_slots(py::SelfReferents<CleanupLock>::slots),
                          "A device's clean-up lock: an asynchronous lock that coroutines of any event loop "
                          "take in turn, in the order they asked.")
      .def(nb::init<>())
      .def("locked", [](const CleanupLock& lock) { return lock.record.locked(); }, "True while held.")
      .def(
          "acquire", [](nb::object self) { return acquire(std::move(self)); }, nb::is_method(), Hold(),
          "Coroutine: waits until the lock is this caller's; True.")
      .def(
          "release", [](CleanupLock& lock) { lock.releaseAndWake(); }, Hold(),
          "Ends the hold; the first waiter, on whatever loop, has the lock next.")
      .def(
          "__aenter__", [](nb::object self) { return acquire(std::move(self)); }, nb::is_method(), Hold())
      .def(
          "__aexit__",
          [](nb::object self, nb::object type, nb::object value, nb::object traceback) {
            return exitContext(std::move(self), std::move(type), std::move(value), std::move(traceback));
          },
          nb::is_method(), "exc_type"_a.none(), "exc"_a.none(), "tb"_a.none(), Hold());
}

nb::object newCleanupLock() { return radiohiveModule().attr("_CleanupLock")(); }

}  // namespace corvix::radiohive
