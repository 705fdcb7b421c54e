// A mutex the thread-safety analysis knows about, and a lock that holds one for a
// scope. Data a Mutex guards is declared GUARDED_BY(it).
//
// Mutex is BasicLockable (lock/unlock), so std::condition_variable_any waits on it
// directly: `while (!ready_) changed_.wait(mu_);` with mu_ held. Code that needs a
// std::condition_variable takes the std::mutex from native().
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace corvix {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For code that has made sure of it some way the analysis cannot follow.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  std::mutex& native() RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds `mu` from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace corvix
