// The bounded hand-over between logging threads and one writer thread.
//
// Many threads put, one thread takes. A put never waits unless asked to (pushFor);
// a full queue refuses the record and counts it as dropped. A stop marker always
// gets in, also into a full queue, and sits behind every record put before it.
//
// The taker gathers: after it wakes for a first record it waits up to `gather` for
// more before taking, so a burst of lines costs the putters no wake-up call each and
// the writer one write() for many lines. Putters wake it early once `capacity / 8`
// records wait, and a stop marker wakes it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/mutex.h"
#include "pyutil/export.h"
#include "scrivlet/log_record.h"

namespace corvix {

class CORVIX_EXPORT RecordQueue {
 public:
  explicit RecordQueue(size_t capacity,
                       std::chrono::microseconds gather = std::chrono::microseconds(1000));
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  size_t capacity() const { return capacity_; }
  size_t size() const EXCLUDES(mutex_);  // records only; stop markers do not count
  uint64_t dropped() const EXCLUDES(mutex_);

  // Puts without waiting; false (and the record dropped) when full or sealed.
  bool tryPush(LogRecord&& record) EXCLUDES(mutex_);
  // Waits at most `wait` for room; false when there was none or the queue is sealed.
  bool pushFor(LogRecord&& record, std::chrono::milliseconds wait) EXCLUDES(mutex_);
  // Always gets in, behind everything put so far.
  void pushStopMarker() EXCLUDES(mutex_);

  // Waits until something is queued, then moves up to `max` records into `out` in
  // order. Returns true when it reached and removed a stop marker; records behind
  // the marker stay queued.
  bool take(std::vector<LogRecord>& out, size_t max) EXCLUDES(mutex_);

  // Refuses every later put and hands back what is left (stop markers dropped).
  std::vector<LogRecord> sealAndTakeAll() EXCLUDES(mutex_);

  // How many records have been put, all told; the taker says how many of those it took
  // have been handled (written, or lost), so that a putter can wait for its own: records
  // handed back by sealAndTakeAll, or dropped in a child made by fork(), count as handled.
  uint64_t putCount() const EXCLUDES(mutex_);
  void handled(size_t count) EXCLUDES(mutex_);
  // Waits until `count` records have been handled, at most until `deadline`: whether they have.
  bool awaitHandled(uint64_t count, std::chrono::steady_clock::time_point deadline) const EXCLUDES(mutex_);

  // Around fork(): the forking thread holds the queue, so no other thread is inside it
  // when the child is made. In the child the records belong to the parent, which writes
  // them: they are dropped, and the waits of the parent's threads are forgotten, or
  // destroying the queue would wait for them forever.
  void holdForFork() ACQUIRE(mutex_);
  void releaseAfterFork(bool inChild) RELEASE(mutex_);

 private:
  // Queues the record unless sealed or full (counted as dropped); `wake` tells whether
  // the taker must be woken.
  bool appendLocked(LogRecord&& record, bool& wake) REQUIRES(mutex_);

  struct Entry {
    LogRecord record;
    bool stop;
  };

  const size_t capacity_;
  const size_t wakeAt_;
  const std::chrono::microseconds gather_;
  mutable Mutex mutex_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  mutable std::condition_variable_any handledMore_;
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
  size_t records_ GUARDED_BY(mutex_) = 0;
  size_t markers_ GUARDED_BY(mutex_) = 0;
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  uint64_t put_ GUARDED_BY(mutex_) = 0;
  uint64_t handled_ GUARDED_BY(mutex_) = 0;
  int roomWaiters_ GUARDED_BY(mutex_) = 0;
  bool takerAsleep_ GUARDED_BY(mutex_) = false;
  bool takerGathering_ GUARDED_BY(mutex_) = false;
  bool sealed_ GUARDED_BY(mutex_) = false;
};

}  // namespace corvix
