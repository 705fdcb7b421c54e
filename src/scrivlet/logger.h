// Named loggers and the handlers they hand records to.
//
// A logger makes a record when the level passes its threshold and dispatches it: to
// its own handlers in order, then, while propagation is on, to its parent's, and so
// up. Past the top of the kit's loggers stands the host application's root logger,
// reached through a RootSink. Handlers are added and removed while other threads log;
// each record goes to the handlers held when it is dispatched.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "pyutil/export.h"
#include "scrivlet/log_record.h"
#include "scrivlet/record_queue.h"
#include "scrivlet/record_ring.h"

namespace corvix {

class CORVIX_EXPORT LogHandler {
 public:
  virtual ~LogHandler();
  // Takes one record whose level passed the threshold. May move from `record` when
  // `mayTake` (no handler after it needs it). A failure stays inside the handler.
  virtual void handle(LogRecord& record, bool mayTake) noexcept = 0;

  int threshold() const { return threshold_.load(std::memory_order_relaxed); }
  void setThreshold(int level) { threshold_.store(level, std::memory_order_relaxed); }

 private:
  std::atomic<int> threshold_{kLevelNotSet};
};

// Passes each record to one record queue without waiting; a full queue drops it.
// The queued copy carries its exception text inside the message.
class CORVIX_EXPORT QueueHandler final : public LogHandler {
 public:
  explicit QueueHandler(std::shared_ptr<RecordQueue> queue) : queue_(std::move(queue)) {}
  void handle(LogRecord& record, bool mayTake) noexcept override;
  const std::shared_ptr<RecordQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<RecordQueue> queue_;
};

// Keeps records in memory until a log file exists. While active it stores every
// record (the oldest dropped past its capacity). Once buffering stops, a record that
// still reaches it (its logger's handler list was read just before the switch) goes
// on to the forward queue, when one is set, instead of being lost.
class CORVIX_EXPORT StartupBufferHandler final : public LogHandler {
 public:
  explicit StartupBufferHandler(size_t capacity) : buffer_(capacity) {}
  void handle(LogRecord& record, bool mayTake) noexcept override;

  RecordRing& buffer() { return buffer_; }
  bool active() const EXCLUDES(mutex_);
  void setActive(bool active) EXCLUDES(mutex_);
  // Stops buffering for good and sends late records to `forward`.
  void stopBuffering(std::shared_ptr<RecordQueue> forward) EXCLUDES(mutex_);
  // Around fork(): held still by the forking thread (the buffer is held apart).
  void holdForFork() ACQUIRE(mutex_) { mutex_.lock(); }
  void releaseAfterFork() RELEASE(mutex_) { mutex_.unlock(); }

 private:
  RecordRing buffer_;  // locked on its own, after mutex_
  mutable Mutex mutex_;  // orders the switch against a store in progress
  bool active_ GUARDED_BY(mutex_) = true;
  std::shared_ptr<RecordQueue> forward_ GUARDED_BY(mutex_);
};

// Where records go after the kit's topmost logger: the host application's logging.
class CORVIX_EXPORT RootSink {
 public:
  virtual ~RootSink();
  virtual void offer(const LogRecord& record) noexcept = 0;
};

class CORVIX_EXPORT Logger {
 public:
  using HandlerList = std::vector<std::shared_ptr<LogHandler>>;

  Logger(std::string_view name, int level, std::shared_ptr<Logger> parent, bool propagate);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return *name_; }
  const std::string* internedName() const { return name_; }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  bool propagate() const { return propagate_.load(std::memory_order_relaxed); }
  void setPropagate(bool on) { propagate_.store(on, std::memory_order_relaxed); }
  const std::shared_ptr<Logger>& parent() const { return parent_; }
  void setRootSink(RootSink* sink) { rootSink_.store(sink, std::memory_order_release); }
  bool isEnabledFor(int level) const { return level >= this->level(); }

  void addHandler(std::shared_ptr<LogHandler> handler) EXCLUDES(handlersMutex_);  // no change when already held
  void removeHandler(const LogHandler* handler) EXCLUDES(handlersMutex_);
  // Swaps `old` for `replacement` in one step (appends it when `old` is not held), so
  // no record sees both or neither.
  void replaceHandler(const LogHandler* old, std::shared_ptr<LogHandler> replacement)
      EXCLUDES(handlersMutex_);
  std::shared_ptr<const HandlerList> handlers() const EXCLUDES(handlersMutex_);
  // Around fork(): held still by the forking thread.
  void holdForFork() const ACQUIRE(handlersMutex_) { handlersMutex_.lock(); }
  void releaseAfterFork() const RELEASE(handlersMutex_) { handlersMutex_.unlock(); }

  // Makes and dispatches a record when `level` passes the threshold.
  void log(int level, std::string message);
  LogRecord makeRecord(int level, std::string message, int64_t createdNs) const;
  void dispatch(LogRecord& record) const;

 private:
  const std::string* name_;
  std::atomic<int> level_;
  std::atomic<bool> propagate_;
  const std::shared_ptr<Logger> parent_;
  std::atomic<RootSink*> rootSink_{nullptr};
  mutable Mutex handlersMutex_;
  // Replaced whole, never changed in place: a reader keeps the list it got.
  std::shared_ptr<const HandlerList> handlers_ GUARDED_BY(handlersMutex_);
};

}  // namespace corvix
