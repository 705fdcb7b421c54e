// A bounded first-in first-out queue shared by threads, with the waits of Python's
// queue.Queue: put and get that wait for room or an item up to a deadline or for good,
// an item count, and done marks that join() waits on.
//
// Contract
// - Items live in slots that are kept and reused: put() hands `fill` the slot to fill,
//   get() hands `take` the slot to take from, both with the queue's lock held, so a
//   slot type that owns memory (a byte vector) costs no allocation once warm. Neither
//   callback may block or touch the queue.
// - A wait ends when it succeeds, at its deadline, or as soon as its `abandon` flag is
//   found raised; whoever raises the flag calls wakeWaiters() afterwards so that the
//   waiters look at it at once.
// - maxsize 0 means no bound, as in queue.Queue.
// - fork(): the queue holds still while the child is made (base/at_fork.h); the child
//   starts with an empty queue and no waiters: the items belong to the parent.
// All members may be called from any thread at once; none needs the interpreter.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/at_fork.h"
#include "base/clock.h"
#include "base/doorbell.h"
#include "base/mutex.h"

namespace corvix::kitbag {

// How long a put or get may wait, and what may call it off.
struct Wait {
  using Clock = std::chrono::steady_clock;

  static Wait none() { return Wait{Clock::time_point::min()}; }
  static Wait forever() { return Wait{std::nullopt}; }
  static Wait upTo(double seconds) { return Wait{deadlineAfterSeconds(seconds)}; }
  Wait abandonedBy(const std::atomic<bool>* flag) const {
    Wait copy = *this;
    copy.abandon = flag;
    return copy;
  }

  std::optional<Clock::time_point> deadline;  // nothing: no limit
  const std::atomic<bool>* abandon = nullptr;

  bool abandoned() const { return abandon && abandon->load(std::memory_order_acquire); }
};

// What a stop signal pokes so that a thread waiting on it notices the signal.
class Waker {
 public:
  virtual void wakeWaiters() = 0;

 protected:
  ~Waker() = default;
};

template <typename T>
class BoundedFifo : public ForkParticipant, public Waker {
 public:
  explicit BoundedFifo(size_t maxsize) : maxsize_(maxsize) { joinForkRegistry(*this); }
  virtual ~BoundedFifo() { leaveForkRegistry(*this); }
  BoundedFifo(const BoundedFifo&) = delete;
  BoundedFifo& operator=(const BoundedFifo&) = delete;

  size_t maxsize() const { return maxsize_; }

  size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return count_;
  }
  bool full() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return isFull();
  }

  // Every put rings `bell` while it lives (a waiter that watches for arrivals); one at a time.
  void setDoorbell(std::weak_ptr<Doorbell> bell) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    bell_ = std::move(bell);
  }

  // Adds one item through fill(T& slot); false when no room came in time.
  template <typename Fill>
  bool put(Fill&& fill, const Wait& wait) EXCLUDES(mu_) {
    RelockableMutexLock lock(mu_);
    while (isFull()) {
      if (!waitOnce(lock, notFull_, wait)) return false;
    }
    if (count_ == ring_.size()) grow();
    fill(ring_[(head_ + count_) % ring_.size()]);
    ++count_;
    ++unfinished_;
    notEmpty_.notify_one();
    if (std::shared_ptr<Doorbell> bell = bell_.lock()) bell->ring();
    return true;
  }

  // Takes the oldest item through take(T& slot); false when none came in time.
  template <typename Take>
  bool get(Take&& take, const Wait& wait) EXCLUDES(mu_) {
    RelockableMutexLock lock(mu_);
    while (count_ == 0) {
      if (!waitOnce(lock, notEmpty_, wait)) return false;
    }
    take(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    notFull_.notify_one();
    return true;
  }

  // Takes waiting items oldest first through take(T& slot), at most `limit`, in one lock
  // hold and without waiting, counting each as done at once: for a taker that is through
  // with an item once it holds it. take returns false to stop after that item. Returns
  // how many were taken.
  template <typename Take>
  size_t getDone(size_t limit, Take&& take) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    size_t taken = 0;
    bool more = true;
    while (more && taken < limit && count_ != 0) {
      more = take(ring_[head_]);
      head_ = (head_ + 1) % ring_.size();
      --count_;
      ++taken;
    }
    if (taken == 0) return 0;
    unfinished_ = unfinished_ > taken ? unfinished_ - taken : 0;
    notFull_.notify_all();
    if (unfinished_ == 0) allDone_.notify_all();
    return taken;
  }

  // Drops every item, counting them as done; returns how many there were.
  size_t clear() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const size_t dropped = count_;
    head_ = count_ = 0;
    unfinished_ = unfinished_ > dropped ? unfinished_ - dropped : 0;
    notFull_.notify_all();
    if (unfinished_ == 0) allDone_.notify_all();
    return dropped;
  }

  // Marks one item taken earlier as done; false when every item already was.
  bool taskDone() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (unfinished_ == 0) return false;
    if (--unfinished_ == 0) allDone_.notify_all();
    return true;
  }

  // Until every item put has been marked done; false when the wait ran out first.
  bool join(const Wait& wait) EXCLUDES(mu_) {
    RelockableMutexLock lock(mu_);
    while (unfinished_ != 0) {
      if (!waitOnce(lock, allDone_, wait)) return false;
    }
    return true;
  }

  void wakeWaiters() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    notFull_.notify_all();
    notEmpty_.notify_all();
    allDone_.notify_all();
  }

  // The hooks take the lock in one and give it up in another.
  void holdForFork() override NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void resumeInParent() override NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  void resumeInChild() override NO_THREAD_SAFETY_ANALYSIS {
    head_ = count_ = unfinished_ = 0;
    bell_.reset();  // the parent's waiter
    // The conditions still count the parent's waiters, one of which may have held a
    // condition's inner lock at the fork: made anew over the old ones, never destroyed.
    for (std::condition_variable_any* condition : {&notFull_, &notEmpty_, &allDone_})
      new (condition) std::condition_variable_any();
    mu_.unlock();
  }

 private:
  bool isFull() const REQUIRES(mu_) { return maxsize_ != 0 && count_ >= maxsize_; }

  // One wait on `condition`; false when the wait is over (deadline, or called off).
  bool waitOnce(RelockableMutexLock& lock, std::condition_variable_any& condition, const Wait& wait)
      REQUIRES(mu_) {
    if (wait.abandoned()) return false;
    if (!wait.deadline) {
      condition.wait(lock);
      return true;
    }
    if (Wait::Clock::now() >= *wait.deadline) return false;
    condition.wait_until(lock, *wait.deadline);
    return true;
  }

  // Room for one more slot, the items kept in order.
  void grow() REQUIRES(mu_) {
    const size_t size = ring_.size();
    size_t grown = std::max<size_t>(size * 2, 8);
    if (maxsize_ != 0) grown = std::min(grown, maxsize_);
    std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(head_), ring_.end());
    head_ = 0;
    ring_.resize(std::max(grown, size + 1));
  }

  const size_t maxsize_;
  mutable Mutex mu_;
  std::condition_variable_any notFull_, notEmpty_, allDone_;
  std::vector<T> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  size_t unfinished_ GUARDED_BY(mu_) = 0;
  std::weak_ptr<Doorbell> bell_ GUARDED_BY(mu_);
};

}  // namespace corvix::kitbag
