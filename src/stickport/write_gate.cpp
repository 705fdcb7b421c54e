/*
 * Implements the gate's two counters under one mutex: arrivals, which open the gate for good once
 * their count reaches the party count, and sends, counted after the opening. Each kind of waiter
 * sleeps on its own condition variable until its count is met or its deadline passes.
 * remakeAfterFork rebuilds the lock and both condition variables in place in a forked child,
 * keeping the counts.
 */
#include "stickport/write_gate.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "base/clock.h"

namespace corvix::stickport {

bool WriteGate::arrive() {
  bool opened = false;
  bool open = false;
  {
    MutexLock lock(mutex_);
    ++ready_;
    // The count is compared as a double. A fractional parties value opens at the next whole
    // arrival above it (2.5 opens at 3), and NaN never opens. open_ is only ever set here.
    if (!open_ && static_cast<double>(ready_) >= parties_) open_ = opened = true;
    // As this arrival left it: read later, a later arrival may have opened it meanwhile.
    open = open_;
  }
  // Notified after the lock is released, so woken waiters do not block at once on the mutex.
  if (opened) opened_.notify_all();
  return open;
}

bool WriteGate::waitOpen(double seconds) {
  RelockableMutexLock lock(mutex_);
  if (open_) return true;
  if (!(seconds > 0)) return false;  // also a NaN
  const auto deadline = deadlineAfterSeconds(seconds);
  while (!open_) {
    // The loop absorbs spurious wake-ups. After a time-out open_ is read once more, so an opening
    // that races the deadline still returns true.
    if (opened_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return open_;
}

void WriteGate::noteSent() {
  {
    MutexLock lock(mutex_);
    ++sent_;
  }
  sentOne_.notify_all();
}

bool WriteGate::waitSent(int64_t expected, double seconds) {
  RelockableMutexLock lock(mutex_);
  if (sent_ >= expected) return true;
  if (!(seconds > 0)) return false;
  const auto deadline = deadlineAfterSeconds(seconds);
  // Same pattern as waitOpen: an expected count already reached returns true without waiting, and
  // a non-positive or NaN time returns false.
  while (sent_ < expected) {
    if (sentOne_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return sent_ >= expected;
}

bool WriteGate::isOpen() const {
  MutexLock lock(mutex_);
  return open_;
}

int64_t WriteGate::arrivals() const {
  MutexLock lock(mutex_);
  return ready_;
}

// Placement new builds fresh objects over the old ones without destroying them, since in the child
// the old lock may be held by a thread that no longer exists.
void WriteGate::remakeAfterFork() {
  new (&mutex_) Mutex();
  new (&opened_) std::condition_variable_any();
  new (&sentOne_) std::condition_variable_any();
}

}  // namespace corvix::stickport
