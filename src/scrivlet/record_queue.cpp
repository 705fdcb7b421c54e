/*
 * Implements the bounded hand-over queue: putters append records under one mutex and notify the
 * taker only when it sleeps, or when a gathering taker's threshold is reached, while the taker
 * waits, gathers and then drains in order up to a stop marker. Records and stop markers share one
 * deque but are counted apart, so capacity, size and the gather threshold count records only. The
 * put and handled counters let a putter wait for its own records through awaitHandled. holdForFork
 * leaves the mutex locked until releaseAfterFork unlocks it.
 */
#include "scrivlet/record_queue.h"

#include <algorithm>
#include <new>

namespace corvix {

RecordQueue::RecordQueue(size_t capacity, std::chrono::microseconds gather)
    : capacity_(capacity), wakeAt_(std::max<size_t>(1, capacity / 8)), gather_(gather) {}

size_t RecordQueue::size() const {
  MutexLock lock(mutex_);
  return records_;
}

uint64_t RecordQueue::dropped() const {
  MutexLock lock(mutex_);
  return dropped_;
}

bool RecordQueue::appendLocked(LogRecord&& record, bool& wake) {
  if (sealed_ || records_ >= capacity_) {
    ++dropped_;
    return false;
  }
  entries_.push_back(Entry{std::move(record), false});
  ++records_;
  ++put_;
  // An asleep taker is woken by any record. A gathering taker is woken only by the record that
  // brings the count to exactly wakeAt_, so a burst notifies once rather than at every later
  // record.
  wake = takerAsleep_ || (takerGathering_ && records_ == wakeAt_);
  return true;
}

bool RecordQueue::tryPush(LogRecord&& record) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    if (!appendLocked(std::move(record), wake)) return false;
  }
  // The notify comes after the lock is released, so the woken taker does not at once block on the
  // mutex this thread still holds.
  if (wake) notEmpty_.notify_one();
  return true;
}

bool RecordQueue::pushFor(LogRecord&& record, std::chrono::milliseconds wait) {
  bool wake = false;
  {
    RelockableMutexLock lock(mutex_);
    // roomWaiters_ lets take skip notify_all when no putter is waiting for room.
    if (records_ >= capacity_ && !sealed_) {
      ++roomWaiters_;
      const auto deadline = std::chrono::steady_clock::now() + wait;
      while (!sealed_ && records_ >= capacity_)
        if (notFull_.wait_until(lock, deadline) == std::cv_status::timeout) break;
      --roomWaiters_;
    }
    if (!appendLocked(std::move(record), wake)) return false;
  }
  if (wake) notEmpty_.notify_one();
  return true;
}

void RecordQueue::pushStopMarker() {
  {
    MutexLock lock(mutex_);
    // No capacity or seal check: a marker raises markers_, not records_, so it takes no room.
    entries_.push_back(Entry{LogRecord{}, true});
    ++markers_;
  }
  notEmpty_.notify_one();
}

bool RecordQueue::take(std::vector<LogRecord>& out, size_t max) {
  RelockableMutexLock lock(mutex_);
  // The loop absorbs spurious wake-ups; takerAsleep_ tells putters to notify.
  while (entries_.empty()) {
    takerAsleep_ = true;
    notEmpty_.wait(lock);
    takerAsleep_ = false;
  }
  // Example: capacity 1000, gather 1000 µs, 3 records queued and no marker: the taker waits up to
  // 1 ms, or until 125 records are queued or a marker arrives.
  if (gather_.count() > 0 && markers_ == 0 && records_ < wakeAt_) {
    takerGathering_ = true;
    const auto deadline = std::chrono::steady_clock::now() + gather_;
    while (markers_ == 0 && records_ < wakeAt_)
      if (notEmpty_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    takerGathering_ = false;
  }
  bool reachedStop = false;
  size_t taken = 0;
  // Taking stops at the first marker, so the records put after it stay queued for a later take.
  while (!entries_.empty() && taken < max) {
    Entry& front = entries_.front();
    if (front.stop) {
      entries_.pop_front();
      --markers_;
      reachedStop = true;
      break;
    }
    out.push_back(std::move(front.record));
    entries_.pop_front();
    --records_;
    ++taken;
  }
  if (roomWaiters_ > 0 && taken > 0) notFull_.notify_all();
  return reachedStop;
}

std::vector<LogRecord> RecordQueue::sealAndTakeAll() {
  std::vector<LogRecord> left;
  {
    MutexLock lock(mutex_);
    sealed_ = true;
    for (Entry& e : entries_)
      if (!e.stop) left.push_back(std::move(e.record));
    entries_.clear();
    records_ = 0;
    markers_ = 0;
    // Handed-back records count as handled, so awaitHandled does not wait for records that no
    // writer will write.
    handled_ += left.size();
  }
  notFull_.notify_all();
  handledMore_.notify_all();
  return left;
}

uint64_t RecordQueue::putCount() const {
  MutexLock lock(mutex_);
  return put_;
}

void RecordQueue::handled(size_t count) {
  {
    MutexLock lock(mutex_);
    handled_ += count;
  }
  handledMore_.notify_all();
}

bool RecordQueue::awaitHandled(uint64_t count, std::chrono::steady_clock::time_point deadline) const {
  RelockableMutexLock lock(mutex_);
  while (handled_ < count)
    if (handledMore_.wait_until(lock, deadline) == std::cv_status::timeout) return handled_ >= count;
  return true;
}

void RecordQueue::holdForFork() { mutex_.lock(); }

void RecordQueue::releaseAfterFork(bool inChild) {
  if (inChild) {
    entries_.clear();
    records_ = 0;
    markers_ = 0;
    // The old condition variables still count the parent's waiters, and one of those may
    // have held a variable's inner lock at the fork; nobody waits here. Made anew over
    // the old ones, which are never destroyed.
    new (&notEmpty_) std::condition_variable_any();
    new (&notFull_) std::condition_variable_any();
    new (&handledMore_) std::condition_variable_any();
    // Setting handled_ equal to put_ makes any awaitHandled in the child for a count up to put_
    // return at once.
    handled_ = put_;
    roomWaiters_ = 0;
    takerAsleep_ = false;
    takerGathering_ = false;
  }
  mutex_.unlock();
}

}  // namespace corvix
