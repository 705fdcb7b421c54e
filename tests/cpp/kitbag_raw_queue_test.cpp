#include "kitbag/raw_queue.h"

#include "base/doorbell.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kb = corvix::kitbag;
using Clock = std::chrono::steady_clock;

namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string take(kb::RawQueue& queue, const kb::Wait& wait = kb::Wait::none()) {
  kb::Packet packet;
  if (!queue.takePacket(packet, wait)) return "<none>";
  return std::string(packet.begin(), packet.end());
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(RawQueue, KeepsOrderAndItsBoundAcrossTheRingsWrap) {
  // With capacity 3, each round fills the queue and takes two packets, so the ring's start keeps
  // advancing and wraps many times over 20 rounds.
  kb::RawQueue queue(3);
  int next = 0, expected = 0;
  for (int round = 0; round < 20; ++round) {
    while (queue.putPacket(bytes(std::to_string(next)), kb::Wait::none())) ++next;
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_TRUE(queue.full());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(take(queue), std::to_string(expected++));
  }
  while (queue.size() > 0) EXPECT_EQ(take(queue), std::to_string(expected++));
  EXPECT_EQ(expected, next);
  EXPECT_EQ(take(queue), "<none>");
}

TEST(RawQueue, WithoutBoundItGrowsAndKeepsOrder) {
  // A bound of 0 means no bound, so full() stays false however many packets go in.
  kb::RawQueue queue(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue.putPacket(bytes(std::to_string(i)), kb::Wait::none()));
  EXPECT_FALSE(queue.full());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(take(queue), std::to_string(i));
}

TEST(RawQueue, AWaitingPutEndsWhenRoomComesAtItsDeadlineOrWhenCalledOff) {
  kb::RawQueue queue(1);
  ASSERT_TRUE(queue.putPacket(bytes("a"), kb::Wait::none()));

  auto start = Clock::now();
  // The queue is full, so the put waits its 0.1 s and fails; the 0.09 lower bound leaves slack for
  // clock granularity.
  EXPECT_FALSE(queue.putPacket(bytes("b"), kb::Wait::upTo(0.1)));
  EXPECT_GE(secondsSince(start), 0.09);

  std::thread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    take(queue);
  });
  start = Clock::now();
  // The consumer frees the slot after about 50 ms, so the put succeeds long before its 5 s
  // deadline.
  EXPECT_TRUE(queue.putPacket(bytes("b"), kb::Wait::upTo(5.0)));
  EXPECT_LT(secondsSince(start), 2.0);
  consumer.join();

  std::atomic<bool> off{false};
  std::thread caller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The flag is set before the waiters are woken, so the woken put sees it and gives up instead
    // of waiting again.
    off = true;
    queue.wakeWaiters();
  });
  start = Clock::now();
  EXPECT_FALSE(queue.putPacket(bytes("c"), kb::Wait::forever().abandonedBy(&off)));
  EXPECT_LT(secondsSince(start), 2.0);
  caller.join();
  // Only b is in the queue; the abandoned c never entered it.
  EXPECT_EQ(take(queue), "b");
}

TEST(RawQueue, DoneMarksReleaseJoinAndClearCountsAsDone) {
  kb::RawQueue queue(0);
  for (const char* item : {"a", "b", "c"}) queue.putPacket(bytes(item), kb::Wait::none());
  take(queue);
  // Returns true because an outstanding packet was marked done; at the end, with nothing
  // outstanding, it returns false.
  EXPECT_TRUE(queue.taskDone());
  // Two packets are still queued and not done, so join times out after 10 ms.
  EXPECT_FALSE(queue.join(kb::Wait::upTo(0.01)));
  // Removes the two queued packets, returns their count and marks them done, which lets join
  // succeed at once.
  EXPECT_EQ(queue.clear(), 2u);
  EXPECT_TRUE(queue.join(kb::Wait::none()));
  EXPECT_FALSE(queue.taskDone());
}

TEST(RawQueue, SeveralTakenInOneHoldKeepOrderLimitAndStopCountAsDoneAndMakeRoom) {
  kb::RawQueue queue(4);
  for (const char* item : {"x", "y", "a", "b"}) queue.putPacket(bytes(item), kb::Wait::none());
  // Two takes move the head forward by two, so the later puts of c and d wrap around the four-slot
  // ring.
  for (int i = 0; i < 2; ++i) {  // the ring wraps below
    take(queue);
    queue.taskDone();
  }
  for (const char* item : {"c", "d"}) queue.putPacket(bytes(item), kb::Wait::none());
  std::vector<std::string> got;
  // until(last) builds a callback that records each packet and returns false, which stops the
  // batch, once got holds last entries.
  auto until = [&got](size_t last) {
    return [&got, last](kb::Packet& slot) {
      got.emplace_back(slot.begin(), slot.end());
      return got.size() != last;
    };
  };
  EXPECT_EQ(queue.takePacketsDone(2, until(99)), 2u);  // the limit
  // The callback stops after c, yet c still counts as taken and done, so the result is 1 and d
  // stays queued.
  EXPECT_EQ(queue.takePacketsDone(9, until(3)), 1u);   // stopped after the third
  EXPECT_FALSE(queue.join(kb::Wait::none()));          // "d" waits, not done
  for (const char* item : {"e", "f", "g"}) queue.putPacket(bytes(item), kb::Wait::none());
  ASSERT_TRUE(queue.full());
  // The queue now holds d, e, f and g, so this put blocks until a batch take makes room.
  std::thread producer([&] { EXPECT_TRUE(queue.putPacket(bytes("h"), kb::Wait::upTo(5.0))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(queue.takePacketsDone(9, until(99)), 4u);
  producer.join();  // woken by the room made
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(take(queue), "h");
  EXPECT_EQ(queue.takePacketsDone(9, until(99)), 0u);
  // h was taken by take() without being marked done; this marks it done, which leaves nothing
  // outstanding for join.
  EXPECT_TRUE(queue.taskDone());
  EXPECT_TRUE(queue.join(kb::Wait::none()));
}

TEST(RawQueue, EveryPacketOfSeveralProducersArrivesOnceInEachProducersOrder) {
  kb::RawQueue queue(16);
  constexpr int kPerProducer = 20000;
  auto produce = [&](char tag) {
    for (int i = 0; i < kPerProducer; ++i)
      ASSERT_TRUE(queue.putPacket(bytes(tag + std::to_string(i)), kb::Wait::forever()));
  };
  std::thread first(produce, 'a'), second(produce, 'b');
  int nextA = 0, nextB = 0;
  kb::Packet packet;
  for (int received = 0; received < 2 * kPerProducer; ++received) {
    // The 10 s limit turns a lost packet into a failed assertion instead of a hang.
    ASSERT_TRUE(queue.takePacket(packet, kb::Wait::upTo(10.0)));
    const std::string text(packet.begin(), packet.end());
    // The tag letter picks the producer's counter, so order is checked within each producer while
    // the two may interleave freely.
    int& next = text[0] == 'a' ? nextA : nextB;
    ASSERT_EQ(text.substr(1), std::to_string(next));
    ++next;
  }
  first.join();
  second.join();
  EXPECT_EQ(nextA, kPerProducer);
  EXPECT_EQ(nextB, kPerProducer);
}

}  // namespace

namespace {

bool readable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  // A zero timeout makes this a check of the current state that never blocks.
  return ::poll(&watched, 1, 0) == 1;
}

}  // namespace

TEST(RawQueue, APutRingsItsDoorbellOnceWhileArmedAndNeverOnceItIsGone) {
  std::shared_ptr<corvix::Doorbell> bell = corvix::Doorbell::open();
  ASSERT_NE(bell, nullptr);
  kb::RawQueue queue(0);
  queue.setDoorbell(bell);
  queue.putPacket(bytes("a"), kb::Wait::none());
  EXPECT_FALSE(readable(bell->fd()));  // not armed: nothing written
  bell->arm();
  // Once armed, the first put writes to the doorbell and disarms it, so the put of c adds nothing,
  // as the check after drain shows.
  queue.putPacket(bytes("b"), kb::Wait::none());
  queue.putPacket(bytes("c"), kb::Wait::none());
  EXPECT_TRUE(readable(bell->fd()));
  bell->drain();
  EXPECT_FALSE(readable(bell->fd()));  // the second put found it disarmed
  std::weak_ptr<corvix::Doorbell> gone = bell;
  bell.reset();
  EXPECT_TRUE(gone.expired());  // the queue holds no share of it
  // With the doorbell destroyed, the put still succeeds and queues the packet, bringing the count
  // to four.
  EXPECT_TRUE(queue.putPacket(bytes("d"), kb::Wait::none()));
  EXPECT_EQ(queue.size(), 4u);
}
