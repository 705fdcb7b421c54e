/*
 * Tests the link's recovery thread and the capture export. runRecovery is driven through a
 * RecoveryShare: packets in its memory queue reach the raw queue first, then queued offsets are
 * read back from the capture file of their own generation, and problems go to a collecting log
 * sink. Further tests cover StopSignal and the RecoveryThreads registry. The last group covers
 * exportCapture, exportAndRemove and undoInterruptedExport: a file-size limit forces a short copy,
 * and forked children are killed mid-export to leave interrupted exports to undo.
 */
#include "armvale/recovery.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "armvale/capture_export.h"
#include "scrivlet/log_record.h"
#include "tapewright/record_format.h"

namespace av = corvix::armvale;
namespace kb = corvix::kitbag;
namespace tw = corvix::tapewright;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Views the string's characters without copying them, so the string must outlive the span.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The recovery thread logs while the test reads the lines, so both sides take the mutex; the sink
// ignores its third argument.
struct Lines {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
  av::RecoveryLog sink() {
    return [this](int level, std::string_view text, const std::string*) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, std::string(text));
    };
  }
  bool has(int level, const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& [l, t] : lines)
      if (l == level && t == text) return true;
    return false;
  }
};

// A link's recovery share with a capture file in a directory of the test's own.
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and tests apart, and the directory is wiped
    // first in case an earlier run left it behind.
    directory = fs::temp_directory_path() / ("armvale-recovery-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory);
    fs::create_directories(directory);
    // Recovered packets go to `raw`, which holds two packets.
    share.setRawTarget({raw, false});
  }
  void TearDown() override {
    // The signal is set before the join, since runRecovery returns only once it is stopped; a test
    // that never called run() leaves nothing to join.
    stop->set();
    if (thread.joinable()) thread.join();
    fs::remove_all(directory);
  }

  std::shared_ptr<tw::BinRecordWriter> openCapture(const std::string& name) {
    tw::BinRecordWriter::Options options;
    options.temporaryDirectory = directory.string();
    auto writer = std::make_shared<tw::BinRecordWriter>((directory / name).string(), options);
    // setCapture returns the new capture's generation, which queueOffset pairs with each offset so
    // that recovery reads the offset only from that file.
    generation = share.setCapture(writer);
    return writer;
  }
  void queueOffset(uint64_t offset, uint64_t ofGeneration) {
    share.offsets->put([&](av::CapturedOffset& slot) { slot = {ofGeneration, offset}; }, kb::Wait::none());
  }
  void run() {
    thread = std::thread([this] { av::runRecovery(share, *stop, lines.sink(), nullptr); });
  }
  std::string take(double seconds = 3.0) {
    kb::Packet packet;
    if (!raw->takePacket(packet, kb::Wait::upTo(seconds))) return "<none>";
    return std::string(packet.begin(), packet.end());
  }

  fs::path directory;
  av::RecoveryShare share{100, 5};
  std::shared_ptr<kb::RawQueue> raw = std::make_shared<kb::RawQueue>(2);
  std::shared_ptr<av::StopSignal> stop = std::make_shared<av::StopSignal>();
  uint64_t generation = 0;
  Lines lines;
  std::thread thread;
};

TEST_F(Recovery, MemoryFirstThenOffsetsReadBackFromTheirCaptureFile) {
  auto writer = openCapture("a.bin");
  const uint64_t first = *writer->writeRecord(tw::kRecordData, bytes("first"), 1, 7);
  const uint64_t event = *writer->writeRecord(tw::kRecordEvent, bytes("connect"));
  const uint64_t second = *writer->writeRecord(tw::kRecordData, bytes("second"));
  queueOffset(first, generation);
  queueOffset(event, generation);
  queueOffset(second, generation);
  // 1 << 30 lies beyond the end of the file, so it reads as an invalid record.
  queueOffset(1u << 30, generation);
  // The memory packet is queued last but is delivered first.
  share.memory->putPacket(bytes("memory"), kb::Wait::none());
  run();
  EXPECT_EQ(take(), "memory");
  EXPECT_EQ(take(), "first");
  EXPECT_EQ(take(), "second");
  // Only the two data records come back; the event record and the offset past the end are logged
  // as invalid instead.
  EXPECT_EQ(take(0.3), "<none>");
  const std::string invalid = "Bin recovery got invalid record at offset ";
  EXPECT_TRUE(lines.has(corvix::kLevelWarning, invalid + std::to_string(event)));
  EXPECT_TRUE(lines.has(corvix::kLevelWarning, invalid + std::to_string(1u << 30)));
  EXPECT_TRUE(lines.has(corvix::kLevelInfo, "Recovered one packet into raw queue"));
  writer->close();
}

TEST_F(Recovery, AnOffsetOfAnEarlierCaptureFileIsNeverReadFromALaterOne) {
  auto earlier = openCapture("earlier.bin");
  const uint64_t offset = *earlier->writeRecord(tw::kRecordData, bytes("earlier"));
  const uint64_t earlierGeneration = generation;
  earlier->close();
  auto later = openCapture("later.bin");
  // "later!!" is as long as "earlier", and each file's first record starts at the same offset, so
  // only the generation tells the two queued offsets apart.
  ASSERT_EQ(*later->writeRecord(tw::kRecordData, bytes("later!!")), offset);  // same place, another packet
  queueOffset(offset, earlierGeneration);
  queueOffset(offset, generation);
  run();
  EXPECT_EQ(take(), "later!!");  // only through the offset taken in its own file
  EXPECT_EQ(take(0.5), "<none>");
  EXPECT_TRUE(lines.has(corvix::kLevelDebug,
                        "Bin recovery dropped an offset of an earlier capture file: " + std::to_string(offset)));
  later->close();
}

TEST_F(Recovery, OffsetsWithoutAWriterOrARawQueueAreDroppedAndMemoryWaits) {
  share.setRawTarget({});
  queueOffset(29, 0);
  share.memory->putPacket(bytes("kept"), kb::Wait::none());
  run();
  const auto start = Clock::now();
  // Polls every 5 ms until recovery has emptied both queues, and fails after 3 s.
  while (share.offsets->size() > 0 || share.memory->size() > 0) {
    ASSERT_LT(secondsSince(start), 3.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(raw->size(), 0u);  // the memory packet had nowhere to go
}

TEST_F(Recovery, TheStopSignalEndsTheThreadAtOnceEvenWhileTheRawQueueStaysFull) {
  // Two packets fill `raw`, so the memory packet cannot be delivered and the thread keeps waiting.
  raw->putPacket(bytes("x"), kb::Wait::none());
  raw->putPacket(bytes("y"), kb::Wait::none());
  share.memory->putPacket(bytes("stuck"), kb::Wait::none());
  run();
  // The pause lets the thread reach its wait on the full queue before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  stop->set();
  thread.join();
  EXPECT_LT(secondsSince(start), 0.25);  // well within the 0.5 s slice
  EXPECT_EQ(raw->size(), 2u);
}

TEST_F(Recovery, EachThreadHasItsOwnSignalAndTheRegistryStopsThemAll) {
  auto& threads = av::RecoveryThreads::instance();
  const size_t before = threads.running();
  auto newer = std::make_shared<av::StopSignal>();
  // started registers each signal and returns an entry that ended removes; the older entry belongs
  // to the fixture's thread started by run().
  auto olderEntry = threads.started(stop), newerEntry = threads.started(newer);
  run();
  std::thread second([&] {
    av::runRecovery(share, *newer, lines.sink(), nullptr);
    threads.ended(newerEntry);
  });
  // `ender` joins the older thread and then removes its entry, as a launcher would once its
  // recovery returned.
  std::thread ender([&] {
    thread.join();
    threads.ended(olderEntry);
  });
  stop->set();  // the older one only
  ender.join();
  EXPECT_FALSE(newer->isSet());
  share.memory->putPacket(bytes("served"), kb::Wait::none());
  EXPECT_EQ(take(), "served");  // the newer thread goes on

  // stopAll reports within 2 s that the remaining newer thread has ended, and afterwards the count
  // is back to where it started.
  EXPECT_TRUE(threads.stopAll(2.0));
  second.join();
  EXPECT_EQ(threads.running(), before);
}

TEST(StopSignal, WaitEndsWhenSetOrAtItsDeadline) {
  av::StopSignal signal;
  auto start = Clock::now();
  // An unset signal waits out its deadline and returns false; 0.045 allows for clock granularity.
  EXPECT_FALSE(signal.wait(kb::Wait::upTo(0.05)));
  EXPECT_GE(secondsSince(start), 0.045);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    signal.set();
  });
  // When another thread sets the signal after 30 ms, it wakes an unbounded wait with true.
  EXPECT_TRUE(signal.wait(kb::Wait::forever()));
  setter.join();
  signal.clear();
  EXPECT_FALSE(signal.isSet());
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the pid names this directory, so the Export tests of one process share it, and each
    // SetUp starts it afresh.
    directory = fs::temp_directory_path() / ("armvale-export-" + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory);
    capture = (directory / "capture.bin").string();
    write(capture, "segment");
  }
  void TearDown() override { fs::remove_all(directory); }
  static void write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  static std::string read(const std::string& path) {
    std::string text(fs::file_size(path), '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    return text;
  }
  fs::path directory;
  std::string capture;
};

TEST_F(Export, CopiesIntoNewDirectoriesAppendsToARecordingAndReplacesAnEmptyFile) {
  const std::string target = (directory / "deep" / "er" / "out.bin").string();
  // The missing directories deep/er are created and the target is new, so this is a copy, not an
  // append.
  av::ExportOutcome outcome = av::exportCapture(capture, target);
  EXPECT_TRUE(outcome.exported && !outcome.appended);
  outcome = av::exportCapture(capture, target);
  EXPECT_TRUE(outcome.exported && outcome.appended);
  EXPECT_EQ(read(target), "segmentsegment");

  const std::string empty = (directory / "empty.bin").string();
  write(empty, "");
  // An existing empty file counts as no recording: it is replaced, and appended stays false.
  outcome = av::exportCapture(capture, empty);
  EXPECT_TRUE(outcome.exported && !outcome.appended);
  EXPECT_EQ(read(empty), "segment");
}

// A full disk met half-way through the copy leaves the target as it was: a recording cut
// short at its end would hide every one appended after it.
TEST_F(Export, ACopyCutShortLeavesTheTargetAsItWas) {
  for (const std::string before : {"earlier", ""}) {
    SCOPED_TRACE(before);
    const std::string target = (directory / "out.bin").string();
    write(target, before);
    struct rlimit limits {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limits), 0);
    struct rlimit cut = limits;
    cut.rlim_cur = before.size() + 3;  // room for three of the capture's seven bytes
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG (Errno 27) instead of killing
    // the process.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
    const av::ExportOutcome outcome = av::exportCapture(capture, target);
    ::setrlimit(RLIMIT_FSIZE, &limits);
    // The limit and the handler are restored before any check, so the reads and later tests run
    // unlimited.
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(outcome.exported);
    // appended tells the mode that was tried: true when the target already held a recording.
    EXPECT_EQ(outcome.appended, !before.empty());
    EXPECT_NE(outcome.error.find("[Errno 27]"), std::string::npos) << outcome.error;
    EXPECT_EQ(read(target), before);
    EXPECT_EQ(read(capture), "segment");
  }
}

// `work` in a child process whose exports hold at `step` (making `held`), killed once one
// has held there and `grace` has passed.
void killedWhenHeld(const fs::path& held, const std::string& step, const std::function<void()>& work,
                    std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
  fs::remove(held);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Only the child gets the hold setting, made of the step and the marker path; after work it
  // leaves with _exit, which skips the exit handlers inherited from the parent.
  if (child == 0) {
    ::setenv("CORVIX_TEST_EXPORT_HOLD", (step + " " + held.string()).c_str(), 1);
    work();
    ::_exit(0);
  }
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // The parent polls every 5 ms until the marker appears, the child ends on its own, or 60 s pass;
  // it then waits out `grace`, kills the child and reaps it.
  while (!fs::exists(held) && ::waitpid(child, &status, WNOHANG) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(grace);
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  // The marker must exist, which proves the child reached `step` before the kill.
  ASSERT_TRUE(fs::exists(held)) << step;
}

// The capture's export and removal by a child process, killed at `step` of it.
void killedExporting(const fs::path& directory, const std::string& capture, const std::string& target,
                     const std::string& step) {
  killedWhenHeld(directory / "held", step, [&] { av::exportAndRemove(capture, target); });
}

// What became of an export cut mid-copy before its undoing, and whether that cuts the
// target back: only the file the note names, and only back, from a whole note.
TEST_F(Export, AnInterruptedExportIsUndoneOnlyInTheFileItsNoteNames) {
  struct Case {
    const char* name;
    void (*since)(const std::string& target, const std::string& note);
    bool undone;
  };
  const Case cases[] = {
      {"as the export left it", [](const std::string&, const std::string&) {}, true},
      {"another file put in its place",
       [](const std::string& target, const std::string&) {
         const std::string other = target + ".other";
         Export::write(other, read(target));
         fs::rename(other, target);
       },
       false},
      {"cut shorter than before the export",
       [](const std::string& target, const std::string&) { fs::resize_file(target, 3); }, false},
      {"its note cut short", [](const std::string&, const std::string& note) { fs::resize_file(note, 5); }, false},
      {"its note gone", [](const std::string&, const std::string& note) { fs::remove(note); }, false},
  };
  // 600 KiB is large enough for the copy to be caught part-way through at "copying".
  write(capture, std::string(600 * 1024, 'c'));
  const std::string target = (directory / "out.bin").string();
  const std::string note = av::exportNotePath(capture);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(target, "earlier");
    killedExporting(directory, capture, target, "copying");
    // More than the seven bytes of "earlier" shows that part of the capture was appended before
    // the kill.
    ASSERT_GT(fs::file_size(target), 7u);
    c.since(target, note);
    const std::string left = read(target);
    // Undoing reports no error in every case, but it cuts the target back only when both the
    // target and the note are as the export left them.
    EXPECT_EQ(av::undoInterruptedExport(capture, target), "");
    EXPECT_EQ(read(target), c.undone ? "earlier" : left);
    // The capture is kept, because the removal never ran.
    EXPECT_TRUE(fs::exists(capture));
  }
}

// Two devices' captures exported to one file at once: each recording lands whole, one
// after the other.
TEST_F(Export, ExportsIntoOneFileAtOnceTakeTurns) {
  const std::string target = (directory / "out.bin").string();
  const std::string first = (directory / "first.bin").string(), second = (directory / "second.bin").string();
  // 2 MiB each keeps both copies running at the same time, and five rounds give the race more
  // chances.
  write(first, std::string(2 * 1024 * 1024, 'a'));
  write(second, std::string(2 * 1024 * 1024, 'b'));
  for (int round = 0; round < 5; ++round) {
    write(target, "");
    std::thread other([&] { EXPECT_TRUE(av::exportCapture(second, target).exported); });
    EXPECT_TRUE(av::exportCapture(first, target).exported);
    other.join();
    const std::string both = read(target);
    // Either order passes; interleaved bytes fail.
    ASSERT_TRUE(both == read(first) + read(second) || both == read(second) + read(first)) << round;
  }
}

// A process killed as one export ends, its capture not yet removed: an export into the same
// file by another thread meanwhile would lie beyond where that export's undoing cuts the
// file back, its own capture gone.
TEST_F(Export, AnExportWaitsUntilTheOneBeforeItHasRemovedItsCapture) {
  const std::string target = (directory / "out.bin").string();
  const std::string first = (directory / "first.bin").string(), second = (directory / "second.bin").string();
  write(first, "first recording");
  write(second, "second recording");
  write(target, "earlier ");
  const fs::path held = directory / "held";
  // The other export, let through, has time to run to its end.
  killedWhenHeld(
      held, "copied",
      [&] {
        // The second export starts only once the first holds after copying, and it has the hold
        // setting removed so it does not stop itself.
        std::thread other([&] {
          while (!fs::exists(held)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ::unsetenv("CORVIX_TEST_EXPORT_HOLD");  // this one runs to its end
          av::exportAndRemove(second, target);
        });
        other.detach();
        av::exportAndRemove(first, target);
      },
      std::chrono::milliseconds(300));
  // As the application does: the exports of the captures left are undone, to be made again.
  for (const std::string& capture : {first, second})
    if (fs::exists(capture)) EXPECT_EQ(av::undoInterruptedExport(capture, target), "");
  // Both captures remain: the first was killed before its removal, and the second did not finish
  // within the 300 ms grace because it waits for the first.
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  // After both undoings, the target holds only what it had before.
  EXPECT_EQ(read(target), "earlier ");
}

TEST_F(Export, ADirectoryAsTargetFailsWithItsError) {
  // A directory as the target fails with EISDIR (Errno 21) in the error text.
  const av::ExportOutcome outcome = av::exportCapture(capture, directory.string());
  EXPECT_FALSE(outcome.exported);
  EXPECT_NE(outcome.error.find("[Errno 21]"), std::string::npos) << outcome.error;
}

}  // namespace
