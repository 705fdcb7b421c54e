// The barrier at which the start or stop writes of several devices meet.
//
// Contract
// - One gate serves one attempt. Each writer calls `arrive` once and then `waitOpen`;
//   the arrival that brings the count to `parties` or above opens the gate for good.
// - `waitOpen` returns true once the gate is open, false when `seconds` passed first;
//   a time-out changes nothing in the gate, and a later arrival still opens it.
// - `noteSent` counts one write handed on after the opening; `waitSent` returns true once
//   `expected` have been counted, false when `seconds` passed first.
// - Any thread may arrive or wait; nothing here needs the interpreter.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "base/mutex.h"
#include "pyutil/export.h"

namespace corvix::stickport {

class CORVIX_EXPORT WriteGate {
 public:
  explicit WriteGate(double parties) : parties_(parties) {}

  // Counts one arrival; true when the gate is open after it.
  bool arrive() EXCLUDES(mutex_);
  bool waitOpen(double seconds) EXCLUDES(mutex_);

  void noteSent() EXCLUDES(mutex_);
  bool waitSent(int64_t expected, double seconds) EXCLUDES(mutex_);

  bool isOpen() const EXCLUDES(mutex_);
  int64_t arrivals() const EXCLUDES(mutex_);
  double parties() const { return parties_; }

  // After fork() in the child: the parent's waiters are gone with their threads.
  void remakeAfterFork() NO_THREAD_SAFETY_ANALYSIS;

 private:
  const double parties_;
  mutable Mutex mutex_;
  std::condition_variable_any opened_;
  std::condition_variable_any sentOne_;
  int64_t ready_ GUARDED_BY(mutex_) = 0;
  int64_t sent_ GUARDED_BY(mutex_) = 0;
  bool open_ GUARDED_BY(mutex_) = false;
};

}  // namespace corvix::stickport
