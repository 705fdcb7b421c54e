/*
 * Tests three helpers. macText and hexText turn byte vectors into text. MessageLanes is a queue of
 * three message classes, taken in append order, that can hold data back, drop a droppable oldest
 * entry, and wait for work or a bounded size. HandOffLock passes ownership straight from the
 * releasing holder to the next queued waiter in FIFO order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "radiohive/advertisement.h"
#include "radiohive/handoff_lock.h"
#include "radiohive/message_lanes.h"

namespace corvix::radiohive {
namespace {

using namespace std::chrono_literals;
using Lanes = MessageLanes<int>;
constexpr MessageClass kData = MessageClass::kData;
constexpr MessageClass kDroppable = MessageClass::kDroppable;
constexpr MessageClass kImportant = MessageClass::kImportant;

// Drains until takeNext finds nothing; with includeData false, data entries stay queued.
std::vector<int> takeAll(Lanes& lanes, bool includeData) {
  std::vector<int> out;
  while (auto entry = lanes.takeNext(includeData)) out.push_back(entry->item);
  return out;
}

// --- advertisement texts ------------------------------------------------------------------

TEST(Advertisement, MacKeepsEveryByteInOrderOrReversed) {
  // Bytes print in upper-case hex joined by colons. The second argument reverses their order, and
  // any length works, including none.
  const std::vector<uint8_t> six{0xC1, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_EQ(macText(six, false), "C1:02:03:04:05:06");
  const std::vector<uint8_t> backwards{0x06, 0x05, 0x04, 0x03, 0x02, 0xC1};
  EXPECT_EQ(macText(backwards, true), "C1:02:03:04:05:06");
  const std::vector<uint8_t> seven{0, 1, 2, 3, 4, 5, 0xFF};
  EXPECT_EQ(macText(seven, false), "00:01:02:03:04:05:FF");
  EXPECT_EQ(macText({}, false), "");
  const std::vector<uint8_t> one{0x0A};
  EXPECT_EQ(macText(one, true), "0A");
}

TEST(Advertisement, HexIsLowerCaseWithoutSeparators) {
  const std::vector<uint8_t> bytes{0x01, 0xAB};
  EXPECT_EQ(hexText(bytes), "01ab");
  EXPECT_EQ(hexText({}), "");
}

// --- message lanes ------------------------------------------------------------------------

TEST(MessageLanes, TakesInPublicationOrderAcrossLanes) {
  Lanes lanes;
  lanes.append(1, kImportant);
  lanes.append(2, kData);
  lanes.append(3, kDroppable);
  lanes.append(4, kData);
  EXPECT_EQ(lanes.size(), 4u);
  // Taking follows the order of appending, not the lane each entry sits in.
  EXPECT_EQ(takeAll(lanes, true), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(lanes.size(), 0u);
}

TEST(MessageLanes, ResultsPassDataHeldBack) {
  Lanes lanes;
  lanes.append(1, kData);
  lanes.append(2, kImportant);
  lanes.append(3, kData);
  lanes.append(4, kDroppable);
  // With data held back only the other classes are taken, in their order; the data waits for a
  // later take that includes it.
  EXPECT_EQ(takeAll(lanes, false), (std::vector<int>{2, 4}));
  EXPECT_EQ(takeAll(lanes, true), (std::vector<int>{1, 3}));
}

TEST(MessageLanes, OnlyADroppableOldestLeavesForAnImportantMessage) {
  struct Case {
    std::vector<std::pair<int, MessageClass>> queued;
    bool dropped;
    std::vector<int> left;
  };
  // Only the oldest entry of all counts. A droppable behind data or an important entry stays, and
  // an empty queue drops nothing.
  const Case cases[] = {
      {{{1, kDroppable}, {2, kImportant}}, true, {2}},
      {{{1, kData}, {2, kDroppable}}, false, {1, 2}},  // data is never discarded for it
      {{{1, kImportant}, {2, kDroppable}}, false, {1, 2}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    Lanes lanes;
    for (auto [item, kind] : c.queued) lanes.append(item, kind);
    EXPECT_EQ(lanes.dropOldestIfDroppable().has_value(), c.dropped);
    EXPECT_EQ(takeAll(lanes, true), c.left);
  }
}

TEST(MessageLanes, WaitsEndOnWorkOnWakeAndOnTheDeadline) {
  Lanes lanes;
  const auto soon = [] { return Lanes::Clock::now() + 20ms; };
  EXPECT_FALSE(lanes.waitForWork(true, soon()));
  lanes.append(1, kData);
  // With data held back a data-only queue is no work, so the wait runs to its deadline.
  EXPECT_FALSE(lanes.waitForWork(false, soon()));  // data held back is no work
  EXPECT_TRUE(lanes.waitForWork(true, soon()));

  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    lanes.append(2, kImportant);
  });
  EXPECT_TRUE(lanes.waitForWork(false, Lanes::Clock::now() + 10s));
  producer.join();

  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    lanes.wake();
  });
  const auto began = Lanes::Clock::now();
  // waitUntilAtMost(0) waits for an empty queue. wake ends it early with false, and the
  // five-second bound shows it did not run to its deadline.
  EXPECT_FALSE(lanes.waitUntilAtMost(0, began + 10s));
  EXPECT_LT(Lanes::Clock::now() - began, 5s);
  waker.join();

  std::thread consumer([&] {
    std::this_thread::sleep_for(20ms);
    takeAll(lanes, true);
  });
  // Returns true once the consumer has emptied the queue.
  EXPECT_TRUE(lanes.waitUntilAtMost(0, Lanes::Clock::now() + 10s));
  consumer.join();
}

TEST(MessageLanes, ProducersAndAConsumerLoseNothingAndKeepEachLanesOrder) {
  Lanes lanes;
  constexpr int kPerProducer = 20000;
  std::atomic<bool> done{false};
  std::vector<int> taken;
  std::thread consumer([&] {
    for (;;) {
      if (auto entry = lanes.takeNext(true)) {
        taken.push_back(entry->item);
        continue;
      }
      // A take can fail just before the last appends, so the queue is drained once more after done
      // is seen.
      if (done.load()) {
        while (auto entry = lanes.takeNext(true)) taken.push_back(entry->item);
        return;
      }
      // A short deadline bounds the delay should a wake be missed.
      lanes.waitForWork(true, Lanes::Clock::now() + 5ms);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&lanes, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Throttles producers while the queue holds more than 1000 entries, but never for longer
        // than 1ms.
        lanes.waitUntilAtMost(1000, Lanes::Clock::now() + 1ms);
        lanes.append(p * kPerProducer + i, p == 0 ? kData : kImportant);
      }
    });
  for (std::thread& t : producers) t.join();
  done.store(true);
  // Ends any wait the consumer is in, so it sees done.
  lanes.wake();
  consumer.join();
  ASSERT_EQ(taken.size(), 3u * kPerProducer);
  int last[3] = {-1, -1, -1};
  for (int item : taken) {
    const int p = item / kPerProducer;
    EXPECT_GT(item, last[p]);
    last[p] = item;
  }
}

// --- the hand-off lock ----------------------------------------------------------------------

TEST(HandOffLock, PassesToWaitersInTheirOrderWithoutFreeingBetween) {
  HandOffLock lock;
  bool held = false;
  const uint64_t a = lock.newWaiter(), b = lock.newWaiter(), c = lock.newWaiter();
  EXPECT_TRUE(lock.acquireOrQueue(a));
  EXPECT_FALSE(lock.acquireOrQueue(b));
  EXPECT_FALSE(lock.acquireOrQueue(c));
  // Release returns the next waiter and sets held: the lock goes to b without ever being free.
  EXPECT_EQ(lock.release(held), b);
  EXPECT_TRUE(held);
  EXPECT_TRUE(lock.locked());
  EXPECT_FALSE(lock.acquireOrQueue(lock.newWaiter()));  // nobody overtakes b
  EXPECT_EQ(lock.release(held), c);
}

TEST(HandOffLock, AGivenUpWaiterLeavesOrMustReleaseWhatPassedToIt) {
  HandOffLock lock;
  bool held = false;
  const uint64_t a = lock.newWaiter(), b = lock.newWaiter(), c = lock.newWaiter();
  lock.acquireOrQueue(a);
  lock.acquireOrQueue(b);
  lock.acquireOrQueue(c);
  // A waiter still in the queue can be abandoned, and release then skips it.
  EXPECT_TRUE(lock.abandon(b));  // still queued: simply gone
  EXPECT_EQ(lock.release(held), c);
  EXPECT_FALSE(lock.abandon(c));  // the lock had passed to c: c must release it
  // Releasing with nobody queued frees the lock. held shows it had been held, and a second release
  // finds it free.
  EXPECT_EQ(lock.release(held), std::nullopt);
  EXPECT_TRUE(held);
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(lock.release(held), std::nullopt);
  EXPECT_FALSE(held);
}

TEST(HandOffLock, ThreadsTakingItInTurnNeverOverlap) {
  HandOffLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<uint64_t> wakeable{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const uint64_t me = lock.newWaiter();
        // Each id comes from newWaiter, so a thread whose acquire was queued spins until a release
        // names its id.
        if (!lock.acquireOrQueue(me))
          while (wakeable.load() != me) std::this_thread::yield();
        // More than one thread inside at once is counted as an overlap.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        inside.fetch_sub(1);
        bool held = false;
        std::optional<uint64_t> next = lock.release(held);
        if (next) wakeable.store(*next);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace corvix::radiohive
