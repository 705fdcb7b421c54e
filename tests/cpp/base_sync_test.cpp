#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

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
  EXPECT_EQ(counter.count(), 40000);
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  Mutex mu;
  bool taken = false;
  {
    MutexLock lock(mu);
    std::thread([&] {
      if (mu.try_lock()) {
        taken = true;
        mu.unlock();
      }
    }).join();
  }
  EXPECT_FALSE(taken);
  if (mu.try_lock()) {
    taken = true;
    mu.unlock();
  }
  EXPECT_TRUE(taken);
}

TEST(Mutex, ConditionVariableAnyWaitsOnIt) {
  struct {
    Mutex mu;
    std::condition_variable_any changed;
    int value GUARDED_BY(mu) = 0;
  } shared;
  std::thread producer([&shared] {
    MutexLock lock(shared.mu);
    shared.value = 42;
    shared.changed.notify_one();
  });
  int seen;
  {
    MutexLock lock(shared.mu);
    while (shared.value == 0) shared.changed.wait(shared.mu);
    seen = shared.value;
  }
  producer.join();
  EXPECT_EQ(seen, 42);
}

struct Probe {
  Probe(int number, const char* name) : number(number), name(name) {}
  ~Probe() { ++destroyed; }
  int number;
  const char* name;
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
  EXPECT_EQ(Probe::destroyed, 0);
}

}  // namespace
}  // namespace corvix
