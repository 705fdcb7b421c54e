/*
 * Exercises the project's mutex wrappers, scoped locks, NoDestructor and the seconds-to-duration
 * helpers through small concurrent scenarios. Counter and Signal keep their data under a Mutex,
 * with thread-safety annotations. Four threads contend on Counter. In the Signal tests a producer
 * thread sets the value while the test thread waits on a condition_variable_any, handing it either
 * the Mutex or a RelockableMutexLock. Probe counts destructor runs in a shared static, so a
 * destruction that NoDestructor skips shows up as a count of zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/no_destructor.h"

namespace corvix {
namespace {

class Counter {
 public:
  void add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++count_;
  }
  int count() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return count_;
  }

 private:
  Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

TEST(Mutex, ScopedLockExcludesOtherThreads) {
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&counter] {
      for (int i = 0; i < 10000; ++i) counter.add();
    });
  for (std::thread& thread : threads) thread.join();
  // Four threads each add 10000, so 40000 is expected; any increment lost to unsynchronised access
  // would leave the count lower.
  EXPECT_EQ(counter.count(), 40000);
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  Mutex mu;
  bool taken = false;
  {
    MutexLock lock(mu);
    // The attempt runs on a second thread, which is joined while this scope still holds mu, so it
    // can only see the mutex taken.
    std::thread([&] {
      if (mu.try_lock()) {
        taken = true;
        mu.unlock();
      }
    }).join();
  }
  EXPECT_FALSE(taken);
  // The scope has ended and released mu, so the same attempt now succeeds.
  if (mu.try_lock()) {
    taken = true;
    mu.unlock();
  }
  EXPECT_TRUE(taken);
}

// A value one thread sets and others wait for.
struct Signal {
  void set(int to) EXCLUDES(mu) {
    MutexLock lock(mu);
    value = to;
    // The notify happens under the lock, and waiters loop on value, so a notify that comes before
    // the wait starts is not lost.
    changed.notify_one();
  }
  Mutex mu;
  std::condition_variable_any changed;
  int value GUARDED_BY(mu) = 0;
};

TEST(Mutex, ConditionVariableAnyWaitsOnIt) {
  Signal shared;
  std::thread producer([&shared] { shared.set(42); });
  int seen;
  {
    MutexLock lock(shared.mu);
    while (shared.value == 0) shared.changed.wait(shared.mu);
    seen = shared.value;
  }
  producer.join();
  EXPECT_EQ(seen, 42);
}

TEST(RelockableMutexLock, WaitsOnAConditionAndLetsGoWithinItsScope) {
  Signal shared;
  std::thread producer([&shared] { shared.set(1); });
  {
    RelockableMutexLock lock(shared.mu);
    while (shared.value == 0) shared.changed.wait(lock);
    EXPECT_EQ(shared.value, 1);
    lock.unlock();
    // Released: another thread gets in before the scope ends, and the scope's end does
    // not release the mutex a second time.
    std::thread([&shared] { shared.set(2); }).join();
    lock.lock();
    EXPECT_EQ(shared.value, 2);
    lock.unlock();
  }
  producer.join();
  // This passes only if the scope's end neither relocked mu nor left it held after the explicit
  // unlock.
  const bool free = shared.mu.try_lock();
  EXPECT_TRUE(free);
  if (free) shared.mu.unlock();
}

struct Probe {
  Probe(int number, const char* name) : number(number), name(name) {}
  ~Probe() { ++destroyed; }
  int number;
  const char* name;
  // This is shared by every Probe, so it counts destructor runs across all instances.
  static inline int destroyed = 0;
};

// A static of this type registers nothing to run at exit.
static_assert(std::is_trivially_destructible_v<NoDestructor<std::string>>);

TEST(NoDestructor, BuildsInPlaceAndNeverDestroys) {
  {
    NoDestructor<Probe> probe(7, "seven");
    EXPECT_EQ(probe->number, 7);
    EXPECT_STREQ((*probe).name, "seven");
  }
  // Still zero after leaving the scope, so NoDestructor never ran Probe's destructor.
  EXPECT_EQ(Probe::destroyed, 0);
}

}  // namespace
TEST(WaitOfSeconds, EveryDoubleBecomesADurationWithoutOverflow) {
  using std::chrono::duration;
  const auto longest = waitOfSeconds(kLongestWaitSeconds);
  EXPECT_EQ(duration<double>(longest).count(), kLongestWaitSeconds);
  // Values past kLongestWaitSeconds, including infinity, clamp to the same longest duration.
  for (double huge : {1e10, 1e300, std::numeric_limits<double>::infinity()}) EXPECT_EQ(waitOfSeconds(huge), longest);
  // Zero, negatives, negative infinity and NaN each give a zero wait rather than a negative or
  // undefined duration.
  for (double none : {0.0, -1.0, -std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_EQ(waitOfSeconds(none), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(waitOfSeconds(0.25), std::chrono::milliseconds(250));
  // A 1e10-second deadline lands more than thirty years ahead instead of overflowing to a time in
  // the past.
  EXPECT_GT(deadlineAfterSeconds(1e10), std::chrono::steady_clock::now() + std::chrono::hours(24 * 365 * 30));
}

}  // namespace corvix
