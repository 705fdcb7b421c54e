// Record queue, ring buffer and the writer thread of one log file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scrivlet/file_writer.h"
#include "scrivlet/record_queue.h"
#include "scrivlet/record_ring.h"

namespace {

using namespace std::chrono_literals;

// A minimal info record of the "corvix" logger, stamped with the current wall clock.
corvix::LogRecord record(const std::string& message) {
  corvix::LogRecord r;
  r.loggerName = corvix::internLoggerName("corvix");
  r.level = corvix::kLevelInfo;
  r.createdNs = corvix::wallClockNs();
  r.message = message;
  return r;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes the text after the last "] ", which is the message here because these tests' messages hold
// no "] ".
std::string messageOf(const std::string& line) { return line.substr(line.rfind("] ") + 2); }

class ScrivletFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs and tests in separate directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("scrivlet-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST(ScrivletRecordQueue, RefusesWhenFullAndCountsDrops) {
  corvix::RecordQueue queue(3, 0us);
  // A capacity of 3 keeps records 0 to 2 and refuses 3 and 4, counting two drops.
  for (int i = 0; i < 5; ++i) queue.tryPush(record(std::to_string(i)));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.dropped(), 2u);
  // The queue is still full, so the timed push gives up after 20 ms.
  EXPECT_FALSE(queue.pushFor(record("late"), 20ms));
  std::vector<corvix::LogRecord> out;
  // take returns false because no stop marker was met; the three records come out oldest first.
  EXPECT_FALSE(queue.take(out, 10));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].message, "0");
  EXPECT_EQ(out[2].message, "2");
}

TEST(ScrivletRecordQueue, StopMarkerGetsIntoAFullQueueBehindEverything) {
  corvix::RecordQueue queue(2, 0us);
  queue.tryPush(record("a"));
  queue.tryPush(record("b"));
  // The marker enters even though both slots are taken.
  queue.pushStopMarker();
  queue.tryPush(record("after"));  // full: dropped
  std::vector<corvix::LogRecord> out;
  // take returns true once the marker is reached; the record pushed after it was refused, so the
  // queue ends empty.
  EXPECT_TRUE(queue.take(out, 10));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(ScrivletRecordQueue, RecordsBehindTheMarkerStayForTheNextTaker) {
  corvix::RecordQueue queue(10, 0us);
  queue.tryPush(record("before"));
  queue.pushStopMarker();
  queue.tryPush(record("behind"));
  std::vector<corvix::LogRecord> out;
  // take stops at the marker, handing out only "before" and leaving "behind" queued.
  EXPECT_TRUE(queue.take(out, 10));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(queue.size(), 1u);
  out.clear();
  // The next take finds no marker and returns the record left behind.
  EXPECT_FALSE(queue.take(out, 10));
  EXPECT_EQ(out.at(0).message, "behind");
}

TEST(ScrivletRecordQueue, PushForWaitsForRoom) {
  corvix::RecordQueue queue(1, 0us);
  queue.tryPush(record("first"));
  std::thread taker([&] {
    std::this_thread::sleep_for(50ms);
    std::vector<corvix::LogRecord> out;
    queue.take(out, 1);
  });
  // The push blocks until the taker frees the slot after about 50 ms, well inside the 5 s limit.
  EXPECT_TRUE(queue.pushFor(record("second"), 5000ms));
  taker.join();
}

TEST(ScrivletRecordQueue, SealedQueueRefusesAndHandsBackTheRest) {
  corvix::RecordQueue queue(10, 0us);
  queue.tryPush(record("left"));
  queue.pushStopMarker();
  // Hands back the queued record, not the marker, and seals the queue.
  auto left = queue.sealAndTakeAll();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message, "left");
  // After sealing, both push forms refuse.
  EXPECT_FALSE(queue.tryPush(record("x")));
  EXPECT_FALSE(queue.pushFor(record("y"), 1000ms));
}

TEST(ScrivletRecordRing, DropsOldestWhenFull) {
  corvix::RecordRing ring(3);
  for (int i = 0; i < 5; ++i) ring.push(record(std::to_string(i)));
  EXPECT_EQ(ring.size(), 3u);
  // Five pushes into three slots keep 2, 3 and 4.
  EXPECT_EQ(ring.popOldest()->message, "2");
  // After the pop, 3 and 4 remain; adding 5 and 6 overflows by one and drops 3, leaving 4, 5 and
  // 6.
  ring.pushAll({record("5"), record("6")});
  auto all = ring.snapshot();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].message, "4");
  EXPECT_EQ(all[2].message, "6");
}

TEST_F(ScrivletFile, WriterWritesEveryQueuedLineInOrderBeforeStopping) {
  std::string error;
  auto handler = corvix::FileHandler::open(path("log.txt"), error);
  ASSERT_TRUE(handler) << error;
  // There is room for all 80000 records, so tryPush never drops and every line must appear.
  auto queue = std::make_shared<corvix::RecordQueue>(100000);
  corvix::QueueListener listener(queue, handler);
  listener.start();
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue->tryPush(record(std::to_string(t) + ":" + std::to_string(i)));
    });
  for (auto& p : producers) p.join();
  // stop writes everything still queued before it returns.
  listener.stop();
  listener.stop();  // a second stop does nothing
  EXPECT_FALSE(listener.running());
  auto lines = readLines(path("log.txt"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  // Holds the next index expected from each producer: lines of different threads interleave, but
  // each thread's own lines must stay in order.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const std::string m = messageOf(line);
    const int t = std::stoi(m.substr(0, m.find(':')));
    EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[t]++) << "out of order: " << line;
  }
}

TEST_F(ScrivletFile, AppendsToAnExistingFile) {
  { std::ofstream(path("old.txt")) << "kept\n"; }
  std::string error;
  auto handler = corvix::FileHandler::open(path("old.txt"), error);
  ASSERT_TRUE(handler);
  // The open appends rather than truncating, so the old line stays first.
  handler->write({record("new")});
  handler->close();
  auto lines = readLines(path("old.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kept");
  EXPECT_EQ(messageOf(lines[1]), "new");
}

TEST_F(ScrivletFile, OpenFailuresReadLikeTheInterpreter) {
  { std::ofstream(path("file")) << "x"; }
  std::string error;
  EXPECT_FALSE(corvix::FileHandler::open(path("file") + "/log.txt", error));
  // Errors read in the form "[Errno N] message: 'path'".
  EXPECT_EQ(error, "[Errno 20] Not a directory: '" + path("file") + "/log.txt'");
  EXPECT_FALSE(corvix::FileHandler::open(dir_.string(), error));
  // rfind at position 0 checks only that the error starts with this prefix.
  EXPECT_EQ(error.rfind("[Errno 21] Is a directory: ", 0), 0u) << error;
}

TEST(ScrivletFileHandler, AFullDiskLosesLinesAndNothingElse) {
  std::string error;
  // Opening /dev/full succeeds, but every write to it fails for lack of space.
  auto handler = corvix::FileHandler::open("/dev/full", error);
  ASSERT_TRUE(handler) << error;
  handler->write({record("a"), record("b")});
  handler->write({record("c")});
  // Two failed write calls count as two, although the first held two records: failures are counted
  // per call, not per line.
  EXPECT_EQ(handler->failedWrites(), 2u);
}

}  // namespace
