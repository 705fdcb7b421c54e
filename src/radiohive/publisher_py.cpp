// The message publisher: `_publish` queues every message of the worker in the in-process
// queue, the thread "RadiohivePublisher" moves them to the host's result and data queues
// (written into the queues' pipes itself, data_pipe_py.cpp), and the shutdown
// drain moves what is left. A data message whose producer can write it into the data
// queue at once without overtaking older data skips the in-process queue altogether.
//
// Message classes: "sigframe" is data (held back, never refused while the worker runs);
// the types of `_DROPABLE_MSG_TYPES` are droppable (discarded under overload); every other
// type is important (never refused; retried). Two rules keep data whole and replies
// moving:
// - An important message published under overload discards the oldest queued message
//   only when that one is droppable; a queued data message is never discarded for it, and
//   nothing is moved, so every lane keeps its order.
// - When the data queue is full the publisher holds that one data message (and the data
//   behind it) and goes on delivering replies and events; back-pressure on data stays as
//   it was: data producers wait while the in-process queue is overloaded.
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"
#include "scrivlet/log_record.h"
#include "scrivlet/scrivlet_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

using Clock = std::chrono::steady_clock;
using Entry = MessageLanes<nb::object>::Entry;

// Waits of this part.
constexpr auto kProducerWaitStep = std::chrono::milliseconds(10);
constexpr double kImportantPutSeconds = 2.0;
constexpr double kBlockingDataPutSeconds = 0.5;
// How long one try to put a held data message waits before the publisher looks for
// replies and events again: a reply never waits longer behind a full data queue.
constexpr double kHeldDataPutSeconds = 0.02;
constexpr auto kIdleWait = std::chrono::milliseconds(100);
constexpr auto kFullQueuePause = std::chrono::milliseconds(10);
constexpr auto kFailurePause = std::chrono::milliseconds(1);
constexpr double kLogInterval = 2.0;

nb::object queueFull() { return nb::module_::import_("queue").attr("Full"); }

size_t overloadThreshold() {
  static PyObject* kitbag = nb::module_::import_("sensor.kitbag").release().ptr();
  const int64_t size =
      py::toInt(nb::handle(kitbag).attr("BLEAK_RESULT_QUEUE_MAXSIZE"), "BLEAK_RESULT_QUEUE_MAXSIZE");
  return size < 0 ? 0 : static_cast<size_t>(size);
}

void pause(std::chrono::milliseconds how) {
  py::InterpreterUnlocked unlocked;
  std::this_thread::sleep_for(how);
}

// `dataOrder` held for a scope, or until release(). Waited for without the interpreter
// lock: its holder may be running Python code.
class DataOrderLock {
 public:
  explicit DataOrderLock(MessageQueue& queue) NO_THREAD_SAFETY_ANALYSIS : queue_(queue) {
    if (queue.dataOrder.try_lock()) return;
    py::InterpreterUnlocked unlocked;
    queue.dataOrder.lock();
  }
  ~DataOrderLock() { release(); }
  DataOrderLock(const DataOrderLock&) = delete;
  DataOrderLock& operator=(const DataOrderLock&) = delete;
  void release() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) queue_.dataOrder.unlock();
    held_ = false;
  }

 private:
  MessageQueue& queue_;
  bool held_ = true;
};

// A data message written by its producer into the data queue itself, sparing the hop
// through the publisher thread: only when nothing older could be overtaken (the publisher
// is not between taking data and handing it on, no data waits or is held back) and the
// queue takes it at once, so a producer never waits for the host. False: nothing was
// written, the lanes carry it.
bool writtenInPlace(nb::handle self, MessageQueue& queue, nb::handle message) NO_THREAD_SAFETY_ANALYSIS {
  if (!queue.dataOrder.try_lock()) return false;
  struct Unlock {
    MessageQueue& queue;
    ~Unlock() NO_THREAD_SAFETY_ANALYSIS { queue.dataOrder.unlock(); }
  } unlock{queue};
  if (queue.dataHeld || queue.lanes.dataQueued()) return false;
  try {
    return putInPlace(field(self, "data_queue"), message, std::nullopt, true) == InPlace::Written;
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return false;  // the publisher meets it again, and reports it
  }
}

void appendMessage(nb::handle self, nb::handle type, nb::dict message) {
  MessageQueue& queue = messageQueueOf(self);
  const MessageClass kind = classify(self, type);
  const size_t threshold = overloadThreshold();
  if (kind == MessageClass::kData && queue.lanes.size() <= threshold && writtenInPlace(self, queue, message)) return;
  if (queue.lanes.size() > threshold) {
    switch (kind) {
      case MessageClass::kData:
        while (!shouldExit(self) && queue.lanes.size() > threshold) {
          py::InterpreterUnlocked unlocked;
          queue.lanes.waitUntilAtMost(threshold, Clock::now() + kProducerWaitStep);
        }
        break;
      case MessageClass::kDroppable:
        return;
      case MessageClass::kImportant:
        queue.lanes.dropOldestIfDroppable();  // released here, with the interpreter lock held
        break;
    }
  }
  queue.lanes.append(std::move(message), kind);
}

void guardedAppend(nb::handle self, nb::handle type, nb::dict message) {
  try {
    appendMessage(self, type, std::move(message));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("Unexpected error", error);
  } catch (const nb::builtin_exception& error) {
    const std::string what = error.what();
    scrivlet::facility().emit(kLevelError, kLogTag, "Unexpected error", {}, &what);
  }
}

// The publisher's warnings and error lines, at most one per interval.
class RateLimitedLog {
 public:
  void warning(std::string_view text) {
    if (due()) logWarning(text);
  }
  void error(std::string_view text) {
    if (due()) logError(text);
  }

 private:
  bool due() {
    const double now = wallClockSeconds();
    if (now - last_ < kLogInterval) return false;
    last_ = now;
    return true;
  }
  double last_ = 0;
};

// One put; false when the queue stayed full. Other failures pass.
bool put(nb::handle queue, nb::handle message, std::optional<double> waitSeconds, nb::handle full) {
  try {
    if (waitSeconds)
      queue.attr("put")(message, true, *waitSeconds);
    else
      queue.attr("put_nowait")(message);
    return true;
  } catch (nb::python_error& error) {
    if (error.matches(full)) return false;
    throw;
  }
}

}  // namespace

void publish(nb::handle self, nb::handle type, nb::handle fields) {
  try {
    nb::dict message;
    message["type"] = type;
    if (fields.is_valid() && !fields.is_none())
      for (auto [key, value] : nb::borrow<nb::dict>(fields)) message[key] = value;
    guardedAppend(self, type, std::move(message));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("Unexpected error", error);
  }
}

void publish(nb::handle self, const char* type, std::initializer_list<std::pair<const char*, nb::handle>> fields) {
  try {
    nb::str typeText(type);
    nb::dict message;
    message["type"] = typeText;
    for (const auto& [key, value] : fields) message[key] = value;
    guardedAppend(self, typeText, std::move(message));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("Unexpected error", error);
  }
}

void publisherLoop(nb::handle self) {
  MessageQueue& queue = messageQueueOf(self);
  nb::object results = field(self, "result_queue");
  nb::object data = field(self, "data_queue");
  nb::object full = queueFull();
  RateLimitedLog log;
  nb::object held;  // a data message waiting for room in the data queue
  for (nb::handle target : {results.ptr(), data.ptr()}) {
    try {
      widenQueuePipe(target);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
    }
  }
  // A message written into its queue's pipe here, else put().
  auto putHere = [&](nb::handle target, nb::handle message, std::optional<double> waitSeconds) {
    switch (putInPlace(target, message, waitSeconds)) {
      case InPlace::Written:
        return true;
      case InPlace::Full:
        return false;
      case InPlace::NotInPlace:
        break;
    }
    return put(target, message, waitSeconds, full);
  };
  auto putData = [&](nb::handle message, std::optional<double> waitSeconds) { return putHere(data, message, waitSeconds); };
  auto hold = [&](nb::object message) {
    held = std::move(message);
    queue.dataHeld = held.is_valid();
  };

  auto failed = [&](nb::python_error& error) {
    if (!ordinary(error)) throw;
    log.error("Error in publisher_loop: " + errorText(error));
    pause(kFailurePause);
  };

  for (;;) {
    if (held.is_valid()) {
      DataOrderLock order(queue);
      try {
        if (putData(held, std::nullopt)) hold({});
      } catch (nb::python_error& error) {
        hold({});
        order.release();
        failed(error);
        continue;
      }
    }
    // Held from taking a data message until it is handed on or held back.
    DataOrderLock order(queue);
    std::optional<Entry> entry = queue.lanes.takeNext(!held.is_valid());
    if (!entry || entry->kind != MessageClass::kData) order.release();
    if (!entry) {
      const bool exiting = shouldExit(self);
      if (held.is_valid()) {
        if (exiting) {
          hold({});  // lost: the worker is ending
          continue;
        }
        DataOrderLock heldOrder(queue);
        try {
          if (putData(held, kHeldDataPutSeconds)) hold({});
        } catch (nb::python_error& error) {
          hold({});
          heldOrder.release();
          failed(error);
        }
        continue;
      }
      if (exiting) return;
      py::InterpreterUnlocked unlocked;
      queue.lanes.waitForWork(true, Clock::now() + kIdleWait);
      continue;
    }

    try {
      switch (entry->kind) {
        case MessageClass::kData:
          if (!putData(entry->item, std::nullopt)) hold(std::move(entry->item));
          break;
        case MessageClass::kDroppable:
        case MessageClass::kImportant: {
          const bool important = entry->kind == MessageClass::kImportant;
          const std::optional<double> wait = important ? std::optional<double>(kImportantPutSeconds) : std::nullopt;
          if (putHere(results, entry->item, wait)) break;
          if (important) queue.lanes.append(std::move(entry->item), MessageClass::kImportant);
          // The text of the full-queue failure is empty: the line ends with the blank.
          log.warning("Result queue is full, dropping message: ");
          pause(kFullQueuePause);
          break;
        }
      }
    } catch (nb::python_error& error) {
      order.release();
      failed(error);
    }
  }
}

void putDataQueueBlocking(nb::handle self, nb::handle msg) {
  nb::object data = field(self, "data_queue");
  nb::object full = queueFull();
  while (!shouldExit(self))
    if (put(data, msg, kBlockingDataPutSeconds, full)) return;
}

void flushMsgQueue(nb::handle self) {
  MessageQueue& queue = messageQueueOf(self);
  nb::object results = field(self, "result_queue");
  nb::object data = field(self, "data_queue");
  nb::object full = queueFull();
  for (;;) {
    std::optional<Entry> entry = queue.lanes.takeOldest();
    if (!entry) return;
    bool delivered;
    try {
      if (entry->kind == MessageClass::kData) {
        put(data, entry->item, std::nullopt, full);  // a full data queue loses it
        continue;
      }
      const std::optional<double> wait =
          entry->kind == MessageClass::kImportant
              ? std::optional<double>(shutdownAllowance(self, kImportantPutSeconds, 0.8))
              : std::nullopt;
      delivered = put(results, entry->item, wait, full);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      return;
    }
    if (delivered) continue;
    logWarning("Result queue full, trying to drop one old droppable message");
    std::optional<Entry> next = queue.lanes.takeOldest();
    if (!next) return;
    if (next->kind == MessageClass::kImportant) queue.lanes.append(std::move(next->item), MessageClass::kImportant);
  }
}

}  // namespace corvix::radiohive
