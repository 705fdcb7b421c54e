// The intake on "Radiodock result": every message of the worker, replies and events from
// the result queue and data from the data queue, dispatched one at a time.
//
// A message is read straight from its queue's pipe (queue_read_py.cpp). One wait covers
// both queues: the loop's own selector watches the two pipes the queues read from (where the loop cannot watch pipes, a pool thread waits on both), so a message
// is taken the moment it arrives. Before each message the pipes are asked which hold
// something, and the result queue always goes first: a reply or event overtakes data
// published before it, and within one queue the order is kept. The worker process's
// sentinel is watched with them: when the worker ends, once both queues are read out,
// the requests still waiting are answered and `on_worker_gone` is called.
#include <chrono>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiodock/queue_read_py.h"
#include "radiodock/queue_readiness.h"
#include "radiodock/radiodock_py.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiodock {

using namespace nb::literals;
namespace py = corvix::py;
namespace rh = corvix::radiohive;

namespace {

// After a queue failed to read: a queue that fails at every read is not spun on.
constexpr double kFailedReadPause = 0.001;
// Messages dispatched in a row before the loop gets a turn for its other callbacks.
constexpr int kMessagesPerTurn = 100;
// The longest the intake waits for an ended worker to be reaped, for its exit code.
constexpr double kReapWaitSeconds = 0.2;

enum class Ready { None, Result, Data, WorkerGone };

// What to take next: the result queue before the data queue, and the worker's end only
// once both are read out, so that what it sent before it ended is dispatched first.
// `readers` are the two queues' readers and, while it is watched, the worker's sentinel.
Ready probe(int resultFd, int dataFd, int sentinelFd, nb::handle readers) {
#if !defined(_WIN32)
  (void)readers;
  const unsigned mask = readableNow(resultFd, dataFd, sentinelFd);
  if (mask & kFirstReadable) return Ready::Result;
  if (mask & kSecondReadable) return Ready::Data;
  return (mask & kThirdReadable) ? Ready::WorkerGone : Ready::None;
#else
  (void)resultFd;
  (void)dataFd;
  (void)sentinelFd;
  nb::object ready = nb::module_::import_("multiprocessing.connection").attr("wait")(readers, 0);
  if (nb::len(ready) == 0) return Ready::None;
  if (rh::truth(ready.attr("__contains__")(readers[0]))) return Ready::Result;
  if (rh::truth(ready.attr("__contains__")(readers[1]))) return Ready::Data;
  return Ready::WorkerGone;
#endif
}

void unwatch(nb::handle loop, int resultFd, int dataFd, int sentinelFd) {
  try {
    for (int fd : {resultFd, dataFd, sentinelFd})
      if (fd >= 0) loop.attr("remove_reader")(fd);
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
  }
}

struct Taken {
  enum class Kind { Message, Dropped, Failed } kind;
  nb::object message;
};

Taken take(nb::handle queue, int fd);
// One message dispatched as the intake does; what it raises but an ordinary error passes.
void dispatchTaken(nb::handle self, Radiodock& host, Taken& taken);

// Slots of the intake's `watch` list.
constexpr Py_ssize_t kWoken = 0, kWatched = 1, kHost = 2, kResultQueue = 3, kDataQueue = 4;

// The pipes stay watched from one wait to the next, sparing the selector two changes per
// message. `watch` is [future the intake waits on or None, watched, host, result queue,
// data queue]. A readiness that finds the intake not waiting (it dispatches, pauses or has
// ended) ends the watching, so a readable pipe never spins the loop; the next wait watches
// again. One that finds it waiting takes and dispatches what is readable itself, as the
// intake's own turn would, and leaves it waiting: a message costs one loop turn, not a
// wake-up of the intake's task and a second turn. Anything else (the worker's end, a read
// that fails, a long run of messages, an error) wakes the intake to deal with it.
void wake(nb::handle watch, nb::handle loop, nb::handle resultPipe, nb::handle dataPipe, nb::handle sentinelPipe) {
  if (!PyList_Check(watch.ptr()) || loop.is_none() || resultPipe.is_none() || dataPipe.is_none() ||
      sentinelPipe.is_none())
    return;
  const int resultFd = nb::cast<int>(resultPipe), dataFd = nb::cast<int>(dataPipe), sentinelFd = nb::cast<int>(sentinelPipe);
  nb::handle woken = PyList_GET_ITEM(watch.ptr(), kWoken);
  if (woken.is_none()) {
    if (PyList_SetItem(watch.ptr(), kWatched, Py_NewRef(Py_False)) < 0) throw nb::python_error();
    unwatch(loop, resultFd, dataFd, sentinelFd);
    return;
  }
  if (rh::truth(woken.attr("done")())) return;
  nb::handle self = PyList_GET_ITEM(watch.ptr(), kHost);
  Radiodock& host = hostOf(self);
  try {
    for (int n = 0; n < kMessagesPerTurn; ++n) {
      const Ready ready = probe(resultFd, dataFd, sentinelFd, nb::handle());
      if (ready == Ready::None) return;  // still waiting, the pipes watched
      if (ready == Ready::WorkerGone) break;
      Taken taken = ready == Ready::Result ? take(PyList_GET_ITEM(watch.ptr(), kResultQueue), resultFd)
                                           : take(PyList_GET_ITEM(watch.ptr(), kDataQueue), dataFd);
      if (taken.kind == Taken::Kind::Failed) break;
      dispatchTaken(self, host, taken);
      // A dispatch may have cancelled the intake (its stop), which then takes nothing more.
      if (rh::truth(woken.attr("done")())) return;
    }
  } catch (nb::python_error& error) {
    if (!rh::truth(woken.attr("done")())) woken.attr("set_exception")(py::exceptionOf(error));
    return;
  }
  woken.attr("set_result")(nb::none());
}

nb::handle wakeFunction() {
  static nb::handle function = py::loopCallback(&wake, "_wake_intake").release();
  return function;
}

// Until either queue may have something to read. True when the loop watched the pipes;
// false when it cannot, and a pool thread waited instead.
Coroutine waitReadable(nb::object loop, nb::list readers, int resultFd, int dataFd, int sentinelFd, bool onLoop,
                       nb::list watch) {
  if (onLoop) {
    pyasync::Local<nb::object> woken = loop.attr("create_future")();
    bool watching = rh::truth(watch[kWatched]);
    if (!watching) {
      try {
        nb::object callback = nb::module_::import_("functools").attr("partial")(wakeFunction(), watch, loop, resultFd,
                                                                                dataFd, sentinelFd);
        loop.attr("add_reader")(resultFd, callback);
        try {
          loop.attr("add_reader")(dataFd, callback);
          if (sentinelFd >= 0) loop.attr("add_reader")(sentinelFd, callback);
        } catch (nb::python_error&) {
          unwatch(loop, resultFd, dataFd, -1);
          throw;
        }
        watching = true;
        watch[kWatched] = nb::bool_(true);
      } catch (nb::python_error& error) {
        if (!error.matches(PyExc_NotImplementedError)) throw;
      }
    }
    if (watching) {
      const long process = currentProcessId();
      watch[kWoken] = *woken;
      std::optional<nb::python_error> failure;
      try {
        co_await *woken;
      } catch (nb::python_error& error) {
        failure.emplace(std::move(error));
      }
      watch[kWoken] = nb::none();
      if (failure) {
        // Closed in a child made by fork(), this wait must not touch the selector it
        // shares with the parent.
        if (currentProcessId() == process && rh::truth(watch[kWatched])) unwatch(loop, resultFd, dataFd, sentinelFd);
        watch[kWatched] = nb::bool_(false);
        throw *failure;
      }
      co_return nb::bool_(true);
    }
  }
  nb::object wait = nb::module_::import_("multiprocessing.connection").attr("wait");
  co_await loop.attr("run_in_executor")(nb::none(), wait, readers, constantSeconds("_INTAKE_POOL_WAIT_SECONDS"));
  co_return nb::bool_(false);
}

Taken take(nb::handle queue, int fd) {
  try {
    nb::object message;
    switch (readQueueInPlace(queue, fd, message)) {
      case QueueRead::Message:
        return {Taken::Kind::Message, std::move(message)};
      case QueueRead::Empty:
        return {Taken::Kind::Failed, {}};
      case QueueRead::NotInPlace:
        break;
    }
    return {Taken::Kind::Message, queue.attr("get_nowait")()};
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
    if (error.matches(nb::module_::import_("queue").attr("Empty")) || error.matches(PyExc_OSError) ||
        error.matches(PyExc_ValueError) || error.matches(PyExc_EOFError))
      return {Taken::Kind::Failed, {}};
    // Taken off the queue, but not rebuilt here: only it is lost.
    logWarning("message dropped, unreadable: " + std::string(Py_TYPE(py::exceptionOf(error).ptr())->tp_name) + ": " +
               rh::errorText(error));
    return {Taken::Kind::Dropped, {}};
  }
}

void dispatchTaken(nb::handle self, Radiodock& host, Taken& taken) {
  if (taken.kind == Taken::Kind::Message && !host.shouldExit) {  // stopping: nothing more is dispatched
    try {
      dispatchMessage(self, taken.message);
    } catch (nb::python_error& error) {
      if (!rh::ordinary(error)) throw;
      logException("Unexpected error", error);
    }
  }
  taken.message.reset();
}

// The message's type; a text UTF-8 cannot hold comes escaped into `storage`, and names no type.
std::string_view typeOf(nb::handle msg, std::string& storage) {
  PyObject* type = PyDict_GetItemString(msg.ptr(), "type");  // borrowed; never raises
  if (type == nullptr || !PyUnicode_Check(type)) return {};
  return py::escapedUtf8(type, storage);
}

nb::object entry(nb::handle msg, const char* key) {
  PyObject* value = PyDict_GetItemString(msg.ptr(), key);
  return value ? nb::borrow(value) : nb::none();
}

// A callback slot's call: its failure is logged and the next message goes on.
template <typename... Args>
void callSlot(const nb::object& slot, const char* failureText, Args&&... args) {
  if (!slot.is_valid() || slot.is_none()) return;
  nb::object callback = slot;  // the slot may be rebound while it runs
  try {
    callback(std::forward<Args>(args)...);
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
    logException(failureText, error);
  }
}

// The worker process's sentinel, or None for a worker that is no started process.
nb::object workerSentinel(nb::handle worker) {
  if (!worker.is_valid() || worker.is_none()) return nb::none();
  try {
    nb::object sentinel = nb::getattr(worker, "sentinel", nb::none());
    return PyLong_Check(sentinel.ptr()) ? sentinel : nb::none();
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
    return nb::none();  // not started, or closed
  }
}

// The worker process ended while the host runs: no reply can come any more, so every
// waiting request gets the empty one now rather than at the end of its wait, and later
// requests at once (sendStep); the controller is told, so that its devices follow.
void noteWorkerGone(Radiodock& host) {
  host.workerGone = true;
  if (host.shouldExit) return;  // the host's own stop ends it
  std::string code = "unknown";
  try {
    // Its pipes close a moment before it can be reaped, and another thread may be reaping it.
    const auto until = std::chrono::steady_clock::now() + waitOfSeconds(kReapWaitSeconds);
    nb::object exitCode = host.worker.attr("exitcode");
    while (exitCode.is_none() && std::chrono::steady_clock::now() < until) {
      {
        py::InterpreterUnlocked unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      exitCode = host.worker.attr("exitcode");
    }
    if (!exitCode.is_none()) code = rh::text(nb::str(exitCode));
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
  }
  logError("worker process ended unexpectedly, exit code " + code + ": waiting requests are answered empty");
  host.abandonPending();
  callSlot(host.onWorkerGone, "Unexpected error");
}

bool isDeviceEvent(std::string_view type) {
  return type == "state_changed" || type == "power_changed" || type == "sigframe" || type == "error" ||
         type == "device_info_update" || type == "capture";
}

}  // namespace

Coroutine consumeResults(nb::object self) {
  Radiodock& host = hostOf(self);
  pyasync::Local<nb::object> resultQueue = host.resultQueue;
  pyasync::Local<nb::object> dataQueue = host.dataQueue;
  pyasync::Local<nb::object> loop = rh::asyncio().attr("get_running_loop")();
  pyasync::Local<nb::object> sleep = nb::object(rh::asyncio().attr("sleep"));
  pyasync::Local<nb::list> readers;
  readers->append(resultQueue->attr("_reader"));
  readers->append(dataQueue->attr("_reader"));
  int resultFd = -1, dataFd = -1;
#if !defined(_WIN32)
  resultFd = static_cast<int>(py::toInt((*readers)[0].attr("fileno")(), "fileno"));
  dataFd = static_cast<int>(py::toInt((*readers)[1].attr("fileno")(), "fileno"));
#endif
  // The worker's sentinel turns readable when its process ends: watched beside the queues.
  int sentinelFd = -1;
  {
    nb::object sentinel = workerSentinel(host.worker);
    if (!sentinel.is_none()) {
      readers->append(sentinel);
#if !defined(_WIN32)
      sentinelFd = static_cast<int>(py::toInt(sentinel, "sentinel"));
#endif
    }
  }
  bool onLoop = resultFd >= 0;  // only descriptors go to a loop's selector
  pyasync::Local<nb::list> watch;
  watch->append(nb::none());
  watch->append(nb::bool_(false));
  watch->append(self);
  watch->append(*resultQueue);
  watch->append(*dataQueue);
  int inRow = 0;
  const long process = currentProcessId();
  std::optional<nb::python_error> ended;
  try {
  for (;;) {
    const Ready ready = probe(resultFd, dataFd, sentinelFd, *readers);
    if (ready == Ready::None) {
      inRow = 0;
      bool failed = false;
      try {
        onLoop = rh::truth(co_await waitReadable(*loop, *readers, resultFd, dataFd, sentinelFd, onLoop, *watch));
      } catch (nb::python_error& error) {
        if (!rh::ordinary(error)) throw;
        failed = true;
      }
      if (failed) co_await (*sleep)(kFailedReadPause);
      continue;
    }
    if (ready == Ready::WorkerGone) {
      // Watched no more: the pipes are watched anew, without it, at the next wait.
      if (rh::truth((*watch)[kWatched])) unwatch(*loop, resultFd, dataFd, sentinelFd);
      (*watch)[kWatched] = nb::bool_(false);
      sentinelFd = -1;
      if (nb::len(*readers) > 2) readers->attr("pop")();
      noteWorkerGone(host);
      continue;
    }
    Taken taken = ready == Ready::Result ? take(*resultQueue, resultFd) : take(*dataQueue, dataFd);
    if (taken.kind == Taken::Kind::Failed) {
      co_await (*sleep)(kFailedReadPause);
      continue;
    }
    dispatchTaken(self, host, taken);
    if (++inRow >= kMessagesPerTurn) {
      inRow = 0;
      co_await (*sleep)(0);
    }
  }
  } catch (nb::python_error& error) {
    ended.emplace(std::move(error));
  }
  // However the intake ends, the loop watches its pipes no more (not from a child made by
  // fork(), which shares its parent's selector): a stale watch would hold the host and keep
  // a later watch of the same descriptor number from ever reaching the selector.
  try {
    if (currentProcessId() == process && rh::truth((*watch)[kWatched])) unwatch(*loop, resultFd, dataFd, sentinelFd);
    (*watch)[kWatched] = nb::bool_(false);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;  // the intake's own end stays the one reported
  }
  throw *ended;
}

void dispatchMessage(nb::handle self, nb::handle msg) {
  if (!PyDict_Check(msg.ptr())) {
    logWarning(std::string("message dropped, not a map: ") + Py_TYPE(msg.ptr())->tp_name);
    return;
  }
  Radiodock& host = hostOf(self);
  std::string storage;
  const std::string_view type = typeOf(msg, storage);
  if (type == "scan_once_result") {
    callSlot(host.onScanOnceResult, "Unexpected error", msg);
  } else if (type == "devices") {
    callSlot(host.onScanResult, "Unexpected error", msg);
  } else if (type == "backend_info") {
    // The worker's first message: it has the queues open.
    try {
      giveBackQueueNames(host);
    } catch (nb::python_error& error) {
      if (!rh::ordinary(error)) throw;
      logException("Unexpected error", error);
    }
    callSlot(host.onBackendInfo, "Unexpected error", msg);
  } else if (type == "command_result") {
    handleCommandResult(self, msg);
  } else if (isDeviceEvent(type)) {
    nb::object mac = entry(msg, "device_mac");
    if (type == "error" && mac.is_none()) {
      PyObject* message = PyDict_GetItemString(msg.ptr(), "message");
      logController("error: " + (message ? rh::text(message) : std::string()));
      callSlot(host.onScanError, "Unexpected error", msg);
      return;
    }
    callSlot(host.onDeviceMessage, "Unexpected error", mac, msg);
  }
}

void handleCommandResult(nb::handle self, nb::handle msg) {
  Radiodock& host = hostOf(self);
  nb::object cmdId = entry(msg, "cmd_id");
  if (!PyUnicode_Check(cmdId.ptr())) return;
  std::optional<PendingEntry> found = host.takePending(rh::text(cmdId));
  if (!found) return;
  // The waiter is woken on its own loop, never from here.
  try {
    const bool lateHandled = found->onLateReply.is_valid() && !found->onLateReply.is_none();
    if (lateHandled && found->keptUntil) {
      passLateReply(found->onLateReply, msg);
    } else if (found->kind == PendingEntry::Waiter::Event) {
      found->container[nb::str("result")] = msg;
      if (rh::loopOpen(found->loop)) found->loop.attr("call_soon_threadsafe")(found->waiter.attr("set"));
    } else if (lateHandled) {
      // Its requester may go before the reply is handed over on the waiter's loop.
      if (rh::loopOpen(found->loop))
        found->loop.attr("call_soon_threadsafe")(completeOrLateFunction(), found->waiter, msg, found->onLateReply);
    } else if (rh::loopOpen(found->loop) && !rh::truth(found->waiter.attr("done")())) {
      found->loop.attr("call_soon_threadsafe")(completeWaiterFunction(), found->waiter, msg);
    }
  } catch (nb::python_error& error) {
    // Its loop closed meanwhile: nobody waits there any more.
    if (!rh::ordinary(error)) throw;
  }
  nb::object chipType = entry(msg, "chip_type");
  nb::object mac = entry(msg, "device_mac");
  if (chipType.is_none() || mac.is_none()) return;
  nb::dict notice;
  notice["type"] = "chip_type";
  notice["chip_type"] = chipType;
  callSlot(host.onDeviceMessage, "Error forwarding chip_type", mac, notice);
}

}  // namespace corvix::radiodock
