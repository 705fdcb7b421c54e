/*
 * Keeps a held flag and a FIFO deque of waiter numbers under one mutex. A release with waiters
 * queued pops the first one and leaves `held_` true, so the lock passes straight to it. `abandon`
 * removes a waiter that is still queued.
 */
#include "radiohive/handoff_lock.h"

#include <algorithm>

namespace corvix::radiohive {

bool HandOffLock::locked() const {
  MutexLock lock(mutex_);
  return held_;
}

uint64_t HandOffLock::newWaiter() {
  MutexLock lock(mutex_);
  return ++lastWaiter_;
}

bool HandOffLock::acquireOrQueue(uint64_t waiter) {
  MutexLock lock(mutex_);
  if (!held_) {
    held_ = true;
    return true;
  }
  waiters_.push_back(waiter);
  return false;
}

std::optional<uint64_t> HandOffLock::release(bool& wasHeld) {
  MutexLock lock(mutex_);
  wasHeld = held_;
  if (!held_) return std::nullopt;
  if (waiters_.empty()) {
    held_ = false;
    return std::nullopt;
  }
  const uint64_t next = waiters_.front();
  waiters_.pop_front();
  return next;  // still held: now by `next`
}

bool HandOffLock::abandon(uint64_t waiter) {
  MutexLock lock(mutex_);
  auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
  // False when the waiter is not in the queue, either because a release already passed the lock to
  // it or because it never queued.
  if (found == waiters_.end()) return false;
  waiters_.erase(found);
  return true;
}

}  // namespace corvix::radiohive
