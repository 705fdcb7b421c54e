// The record of a lock that coroutines on several event loops take in turn (an event
// loop's own lock belongs to that loop alone).
//
// Contract
// - One holder at a time; waiters are served in the order they queued. A release with
//   waiters queued hands the lock straight to the first of them and names it, so that the
//   caller wakes it on its own loop; the lock is never free in between, so nobody can
//   overtake a woken waiter.
// - A waiter that gives up (its task was cancelled) calls `abandon`: false means the lock
//   had already passed to it, and it must release it in turn.
// - Waking is the caller's business: this record only says whom. Every operation is
//   atomic and may be called from any thread; none waits for anything but the mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "base/mutex.h"

namespace corvix::radiohive {

class HandOffLock {
 public:
  HandOffLock() = default;
  HandOffLock(const HandOffLock&) = delete;
  HandOffLock& operator=(const HandOffLock&) = delete;

  bool locked() const EXCLUDES(mutex_);

  // A number for a waiter, unique for this lock.
  uint64_t newWaiter() EXCLUDES(mutex_);

  // Takes the lock when it is free: true. Otherwise queues `waiter` and gives false.
  bool acquireOrQueue(uint64_t waiter) EXCLUDES(mutex_);

  // Ends the current hold. Gives the waiter the lock passed to, or none when the lock is
  // free now. False in `wasHeld` when the lock was not held (nothing changes then).
  std::optional<uint64_t> release(bool& wasHeld) EXCLUDES(mutex_);

  // A queued waiter leaves: true when it was still queued, false when it holds the lock.
  bool abandon(uint64_t waiter) EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  bool held_ GUARDED_BY(mutex_) = false;
  std::deque<uint64_t> waiters_ GUARDED_BY(mutex_);
  uint64_t lastWaiter_ GUARDED_BY(mutex_) = 0;
};

}  // namespace corvix::radiohive
