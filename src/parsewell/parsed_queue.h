// The parse-result queue: encoded batches between a data context's batching step and its
// delivery step. A thread-safe bounded FIFO of items (ParsedItem), with done marks
// counted as queue.Queue counts them.
//
// Contract
// - All members may be called from any thread; none needs the interpreter. The pump uses
//   tryPut/tryTake, which never wait; the waits are for callers that want them (the Python
//   face), which wait in slices so that they can look at signals in between.
// - maxsize 0 means no bound.
// - fork(): the queue holds still while the child is made; the child starts with an empty
//   queue, the items being the parent's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>

#include "base/at_fork.h"
#include "base/doorbell.h"
#include "base/mutex.h"
#include "parsewell/batching.h"
#include "pyutil/export.h"

namespace corvix::parsewell {

class CORVIX_EXPORT ParsedQueue final : public ForkParticipant {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ParsedQueue(size_t maxsize);
  ~ParsedQueue();
  ParsedQueue(const ParsedQueue&) = delete;
  ParsedQueue& operator=(const ParsedQueue&) = delete;

  size_t maxsize() const { return maxsize_; }
  size_t size() const EXCLUDES(mu_);
  bool full() const EXCLUDES(mu_);

  // Every put rings `bell` while it lives (the pump waiting for work); one at a time.
  void setDoorbell(std::weak_ptr<Doorbell> bell) EXCLUDES(mu_);

  // Moves `item` in; false, `item` untouched, when the queue is full.
  bool tryPut(ParsedItem& item) EXCLUDES(mu_);
  // Moves the oldest item into `out`; false when there is none.
  bool tryTake(ParsedItem& out) EXCLUDES(mu_);
  // The same, waiting up to `until` for room or an item.
  bool put(ParsedItem& item, Clock::time_point until) EXCLUDES(mu_);
  bool take(ParsedItem& out, Clock::time_point until) EXCLUDES(mu_);

  // Marks one item taken earlier as done; false when every item already was.
  bool taskDone() EXCLUDES(mu_);
  // Until every item put has been marked done, or `until`; false when the wait ran out.
  bool join(Clock::time_point until) EXCLUDES(mu_);

  void holdForFork() override NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void resumeInParent() override NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  void resumeInChild() override NO_THREAD_SAFETY_ANALYSIS;

 private:
  bool isFull() const REQUIRES(mu_) { return maxsize_ != 0 && items_.size() >= maxsize_; }
  // A wait for a change, counted, so that changes notify only when someone waits (the
  // pump's own puts and takes never do); false when it ran out.
  bool waitUntil(RelockableMutexLock& lock, Clock::time_point until) REQUIRES(mu_);
  void changed() REQUIRES(mu_);

  const size_t maxsize_;
  mutable Mutex mu_;
  std::condition_variable_any changed_;
  std::deque<ParsedItem> items_ GUARDED_BY(mu_);
  size_t unfinished_ GUARDED_BY(mu_) = 0;
  size_t waiters_ GUARDED_BY(mu_) = 0;
  std::weak_ptr<Doorbell> bell_ GUARDED_BY(mu_);
};

}  // namespace corvix::parsewell
