/*
 * Checks BinRecordWriter on real files in a per-test temporary directory. Appends return the
 * offset their record will have and reach the file through a flusher thread: on a record count, on
 * flush(), or with nobody asking. Files are read back with BinRecordReader and readRecordAt to
 * check three things: the HEADER written first and patched on close, the PRECISE_TS a stamped
 * append puts before its record, and offsets under concurrent appends. Failures (a full disk, a
 * bad kind, a stuck pipe) are observed through the logError callback, counters() and failed(). A
 * Watchdog aborts the run if a log callback deadlocks.
 */
#include "tapewright/record_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tapewright/path_error.h"
#include "tapewright/record_reader.h"

namespace tw = corvix::tapewright;
namespace fs = std::filesystem;

namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// All records as the plain reader gives them; it stops quietly at bad data, so a damaged file
// shows up only as missing records.
std::vector<tw::Record> records(const fs::path& path) {
  tw::BinRecordReader reader(tw::FileSource::open(path));
  std::vector<tw::Record> out;
  tw::RecordView v;
  while (reader.next(v))
    out.push_back({v.kind, v.tsMs, std::string(reinterpret_cast<const char*>(v.payload), v.length)});
  return out;
}

// Collects log lines; thread-safe.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The callback captures this, so a Lines must outlive every writer using its sink. The mutex is
  // needed because the writer may log from its flusher thread.
  tw::ErrorLog sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
};

class TapewrightWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep parallel runs and separate tests apart. Leftovers are removed,
    // but the directory is not created here, so tests that need it call create_directories
    // themselves.
    dir = fs::temp_directory_path() / ("tapewright_writer_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Options with the given flush interval and errors collected in lines; an interval of 0 asks for
  // a flush on every record.
  tw::BinRecordWriter::Options options(int64_t interval = tw::BinRecordWriter::kDefaultFlushInterval) {
    tw::BinRecordWriter::Options o;
    o.flushInterval = interval;
    o.logError = lines.sink();
    return o;
  }
  fs::path dir;
  Lines lines;
};

TEST_F(TapewrightWriter, HeaderOffsetsAndClosingPatch) {
  const fs::path path = dir / "a" / "b" / "rec.bin";  // missing directories are made
  tw::BinRecordWriter writer(path, options());
  writer.flush();
  const std::string fresh = slurp(path);
  // A fresh file holds only the HEADER: kind at byte 0, length 16 at bytes 9 to 12, and a payload
  // of zeros.
  ASSERT_EQ(fresh.size(), 29u);
  EXPECT_EQ(fresh[0], tw::kRecordHeader);
  EXPECT_EQ(fresh.substr(9, 4), std::string("\x10\0\0\0", 4));
  EXPECT_EQ(fresh.substr(13), std::string(16, '\0'));

  // Offsets are each record's own: 29 after the HEADER; 70 (29+20+21) after the 20-byte EVENT and
  // the 21-byte PRECISE_TS made for perf 5; 85 after that 15-byte DATA; 98 after the empty 13-byte
  // CMD.
  EXPECT_EQ(writer.writeRecord(tw::kRecordEvent, bytes("connect"), 100), 29u);
  EXPECT_EQ(writer.writeRecord(tw::kRecordData, bytes("d1"), 200, 5), 29u + 20 + 21);
  EXPECT_EQ(writer.writeRecord(tw::kRecordCommandSent, bytes(""), 250), 29u + 20 + 21 + 15);
  EXPECT_EQ(writer.writeRecord(tw::kRecordData, bytes("d2"), 300), 29u + 20 + 21 + 15 + 13);
  writer.close();
  EXPECT_FALSE(writer.writeRecord(tw::kRecordData, bytes("late")));
  writer.close();  // a second close changes nothing

  const std::vector<tw::Record> got = records(path);
  ASSERT_EQ(got.size(), 6u);
  // The patched HEADER holds the times of the first and last DATA records, 200 and 300; the EVENT
  // at 100 and the CMD at 250 do not count.
  EXPECT_EQ(tw::loadLe64(reinterpret_cast<const uint8_t*>(got[0].payload.data())), 200u);
  EXPECT_EQ(tw::loadLe64(reinterpret_cast<const uint8_t*>(got[0].payload.data()) + 8), 300u);
  // got[2] is the stamp made for the DATA at 200: its header time is that record's time and its
  // payload the perf value 5.
  EXPECT_EQ(got[2].kind, tw::kRecordPreciseTimestamp);
  EXPECT_EQ(got[2].tsMs, 200u);
  EXPECT_EQ(tw::loadLe64(reinterpret_cast<const uint8_t*>(got[2].payload.data())), 5u);
  EXPECT_EQ(lines.size(), 0u);
  // The file gets mode 0666 less the umask; the lambda reads the umask by setting it to 0 and
  // restoring it.
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::others_read) != fs::perms::none,
            (0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }() & 04) != 0);
}

TEST_F(TapewrightWriter, NoDataLeavesTheHeaderPayloadZero) {
  const fs::path path = dir / "empty.bin";
  fs::create_directories(dir);
  std::ofstream(path) << std::string(100, 'x');  // an existing file is truncated
  {
    tw::BinRecordWriter writer(path, options());
    writer.writeRecord(tw::kRecordEvent, bytes("e"), 1);
  }  // the destructor closes
  const std::string file = slurp(path);
  // Only the 29-byte HEADER and the 14-byte EVENT remain of the 100 bytes that were there, and
  // with no DATA record the HEADER payload stays zero after close.
  ASSERT_EQ(file.size(), 29u + 14);
  EXPECT_EQ(file.substr(13, 16), std::string(16, '\0'));
}

TEST_F(TapewrightWriter, FlushRequestsFollowTheRecordCount) {
  fs::create_directories(dir);
  tw::BinRecordWriter writer(dir / "count.bin", options());
  for (int i = 0; i < 62; ++i) writer.writeRecord(tw::kRecordData, bytes("x"), 1);
  // A flush is requested once the record count, HEADER included, reaches 64. A stamped append
  // counts as two records.
  EXPECT_EQ(writer.counters().flushRequested, 0u);  // 63 records with the HEADER
  writer.writeRecord(tw::kRecordData, bytes("x"), 1);
  EXPECT_EQ(writer.counters().flushRequested, 1u);
  writer.writeRecord(tw::kRecordData, bytes("x"), 1, 9);  // two records
  EXPECT_EQ(writer.counters().records, 66u);
  writer.flush();
  const tw::WriterCounters after = writer.counters();
  EXPECT_EQ(after.flushRequested, 2u);
  EXPECT_EQ(after.flushCompleted, 2u);
  // Each flush() runs one more cycle, even with nothing new to write.
  writer.flush();  // nothing new: still one more cycle
  EXPECT_EQ(writer.counters().flushCompleted, 3u);

  tw::BinRecordWriter everyRecord(dir / "every.bin", options(0));
  everyRecord.writeRecord(tw::kRecordData, bytes("x"), 1);
  // Interval 0 asks for a flush on the HEADER and again on the first record.
  EXPECT_EQ(everyRecord.counters().flushRequested, 2u);
}

// Whether the file comes to hold every byte appended so far, with nobody asking for a
// flush: waits far beyond the writer's time bound, for a loaded machine.
bool handedOnUnasked(const tw::BinRecordWriter& writer, const fs::path& path) {
  const uint64_t appended = writer.counters().bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::file_size(path) < appended) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads the Linux per-thread count of voluntary context switches, each one a time the thread
// blocked. substr(24) skips the 24-character label, and stoull skips the spaces after it.
uint64_t voluntarySleeps(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(24));
  ADD_FAILURE() << "no switch count for thread " << thread;
  return 0;
}

TEST_F(TapewrightWriter, RecordsThatNoCountAsksForReachTheFileAndAnIdleFlusherSleeps) {
  fs::create_directories(dir);
  const fs::path path = dir / "idle.bin";
  std::atomic<pid_t> flusher = 0;
  tw::BinRecordWriter::Options o = options();
  // Stores the flusher's kernel thread id before running the body the writer supplies, so its
  // sleeps can be counted later.
  o.launchFlusher = [&flusher](const std::string&, std::function<void()> body) {
    std::thread([&flusher, body] {
      flusher = ::gettid();
      body();
    }).detach();
  };
  tw::BinRecordWriter writer(path, o);
  // Fewer records than the interval; then the interval and a few more, the last of them
  // after the count's flush.
  for (const int count : {3, int(tw::BinRecordWriter::kDefaultFlushInterval) + 5}) {
    for (int i = 0; i < count; ++i)
      writer.writeRecord(tw::kRecordData, bytes("x"), 1, i % 2 ? std::optional<uint64_t>(i) : std::nullopt);
    EXPECT_TRUE(handedOnUnasked(writer, path)) << count << " records: " << fs::file_size(path) << " of "
                                               << writer.counters().bytes << " bytes in the file";
  }
  // Nothing waits: the flusher sleeps until the next append, once it has waited out one
  // time bound for more records (a flusher woken by a timer would sleep 6 times or more).
  const uint64_t before = voluntarySleeps(flusher);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_LE(voluntarySleeps(flusher) - before, 2u);
  writer.close();
}

// Eight threads append 2000 records each with interval 7, and every third append (667 of 2000) is
// stamped. Each returned offset must point at that thread's own payload, and the total is 1 HEADER
// plus 16000 records plus 8 × 667 stamps.
TEST_F(TapewrightWriter, ConcurrentAppendsGetExactOffsets) {
  fs::create_directories(dir);
  const fs::path path = dir / "threads.bin";
  tw::BinRecordWriter writer(path, options(7));
  std::mutex mutex;
  std::vector<std::pair<uint64_t, std::string>> written;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string payload = std::to_string(t) + ":" + std::to_string(i) + std::string(i % 50, '.');
        const auto offset = writer.writeRecord(tw::kRecordData, bytes(payload), std::nullopt,
                                               i % 3 == 0 ? std::optional<uint64_t>(i) : std::nullopt);
        ASSERT_TRUE(offset);
        std::lock_guard lock(mutex);
        written.emplace_back(*offset, payload);
      }
    });
  }
  for (auto& t : threads) t.join();
  // flush makes the file hold every append before readRecordAt reads it through the descriptor.
  writer.flush();
  const int fd = ::open(path.c_str(), O_RDONLY);
  for (const auto& [offset, payload] : written) {
    const auto record = tw::readRecordAt(fd, offset);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->payload, payload);
  }
  ::close(fd);
  writer.close();
  EXPECT_EQ(records(path).size(), 1u + 16000 + 8 * 667);
}

TEST_F(TapewrightWriter, FullDiskFailsOnceWithTheReason) {
  // /dev/full opens but fails every write with ENOSPC, so the append succeeds and the flush fails.
  // After that, appends return nothing, flush returns at once, and the failure is logged exactly
  // once with the path and reason.
  tw::BinRecordWriter writer("/dev/full", options());
  EXPECT_TRUE(writer.writeRecord(tw::kRecordData, bytes("x"), 1));  // appends never touch the disk
  writer.flush();
  EXPECT_TRUE(writer.failed());
  EXPECT_FALSE(writer.writeRecord(tw::kRecordData, bytes("y"), 1));
  writer.flush();  // returns at once
  writer.close();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.lines[0], "bin 文件写入失败，已停止记录: /dev/full (磁盘空间不足)");
  // writeErrorReason gives EACCES and EPERM the same text, and formats other codes as "[Errno n]"
  // followed by the system message.
  EXPECT_EQ(tw::writeErrorReason(EACCES), "没有写入权限或文件被占用");
  EXPECT_EQ(tw::writeErrorReason(EPERM), "没有写入权限或文件被占用");
  EXPECT_EQ(tw::writeErrorReason(EIO), "[Errno 5] Input/output error");
}

TEST_F(TapewrightWriter, ARecordThatDoesNotFitStopsTheWriterKeepingEarlierRecords) {
  fs::create_directories(dir);
  const fs::path path = dir / "kind.bin";
  tw::BinRecordWriter writer(path, options());
  writer.writeRecord(tw::kRecordData, bytes("kept"), 1);
  // Kind 256 does not fit the kind byte, so this append stops the writer. Its PRECISE_TS for perf
  // 7 is not written either; later appends and reject are ignored, and close does not patch the
  // HEADER.
  EXPECT_FALSE(writer.writeRecord(256, bytes("bad"), 1, 7));
  EXPECT_FALSE(writer.writeRecord(tw::kRecordData, bytes("after"), 1));
  writer.reject("ignored once failed");
  writer.close();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.lines[0].find("record kind 256"), std::string::npos);
  const std::vector<tw::Record> got = records(path);
  ASSERT_EQ(got.size(), 2u);  // no stamp without its record
  EXPECT_EQ(got[1].payload, "kept");
  EXPECT_EQ(got[0].payload, std::string(16, '\0'));  // failed before close: no patch
}

// Ends the test run when a test hangs instead of leaving it blocked forever.
class Watchdog {
 public:
  // The thread waits on done_ until finished_ is set or the limit passes; only the timeout path
  // prints to stderr and aborts.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "deadlock: test still running after %llds\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  // finished_ is set under the lock before notifying, so the waiter cannot miss it whether it is
  // already waiting or has yet to check the predicate.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  // Declared last because members are built in declaration order: mutex_, done_ and finished_ must
  // exist before the thread started in the constructor touches them.
  std::thread thread_;
};

// logError re-enters the writer, calling flush and writeRecord, which would block forever if the
// writer held its lock while logging. Kind -1 fails in the appending thread and /dev/full fails in
// the flusher thread; each logs once.
TEST_F(TapewrightWriter, TheLogCallHoldsNoLock) {
  Watchdog watchdog(std::chrono::seconds(30));
  fs::create_directories(dir);
  tw::BinRecordWriter* self = nullptr;
  std::atomic<int> calls = 0;
  tw::BinRecordWriter::Options o = options();
  o.logError = [&](const std::string&) {
    ++calls;
    self->flush();  // would deadlock if the writer's lock were held
    EXPECT_FALSE(self->writeRecord(tw::kRecordData, bytes("x"), 1));
    EXPECT_TRUE(self->failed());
  };
  tw::BinRecordWriter writer(dir / "log.bin", o);
  // self is set only after construction, since the callback needs the writer it belongs to.
  self = &writer;
  writer.writeRecord(-1, bytes("x"), 1);  // from the appending thread
  tw::BinRecordWriter full("/dev/full", o);
  self = &full;
  full.writeRecord(tw::kRecordData, bytes("x"), 1);
  full.flush();  // from the flusher thread
  full.close();
  EXPECT_EQ(calls.load(), 2);
}

// Under temporaryDirectory the file is created new with mode 0600. An existing file throws
// PathError with EEXIST and the path, and a symlink is refused without writing through it to its
// target.
TEST_F(TapewrightWriter, TemporaryDirectoryFilesAreCreatedExclusively) {
  fs::create_directories(dir);
  tw::BinRecordWriter::Options o = options();
  o.temporaryDirectory = dir;
  const fs::path path = dir / "capture.bin";
  {
    tw::BinRecordWriter writer(path, o);
  }
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  try {
    tw::BinRecordWriter again(path, o);
    FAIL() << "an existing file was reused";
  } catch (const tw::PathError& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
    EXPECT_EQ(e.path(), path.string());
  }
  const fs::path target = dir / "victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "link.bin");
  EXPECT_THROW(tw::BinRecordWriter(dir / "link.bin", o), tw::PathError);
  EXPECT_EQ(slurp(target), "keep");

  // Elsewhere only on request.
  o.temporaryDirectory = "/nonexistent";
  EXPECT_NO_THROW(tw::BinRecordWriter(path, o));
  o.exclusive = true;
  EXPECT_THROW(tw::BinRecordWriter(path, o), tw::PathError);
}

TEST_F(TapewrightWriter, UncreatableDirectoryThrows) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  // A regular file stands where a directory is needed, so making the directories fails with
  // PathError.
  EXPECT_THROW(tw::BinRecordWriter(dir / "file" / "sub" / "x.bin", options()), tw::PathError);
}

TEST_F(TapewrightWriter, AppendsGoOnWhileTheDiskIsStuck) {
  // A pipe nobody reads stands for a disk that does not move: the flusher blocks in
  // write(), appends still return at once until the memory backlog is full.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // /proc/self/fd gives a path to the pipe's write end, so the writer opens it like any file.
  const std::string path = "/proc/self/fd/" + std::to_string(pipeEnds[1]);
  tw::BinRecordWriter writer(path, options(1));
  const std::string payload(60000, 'p');
  size_t written = 0;
  tw::BinRecordWriter::AppendStatus status = tw::BinRecordWriter::AppendStatus::Written;
  // The bound ends the loop at twice the backlog limit if MustWait never comes.
  while (written < 2 * tw::BinRecordWriter::kMaxPendingBytes / payload.size()) {
    status = writer.tryWriteRecord(tw::kRecordData, bytes(payload), 1).status;
    if (status != tw::BinRecordWriter::AppendStatus::Written) break;
    ++written;
  }
  EXPECT_EQ(status, tw::BinRecordWriter::AppendStatus::MustWait);
  // Appends came within 2 × 65536 bytes of kMaxPendingBytes before MustWait, so the limit was not
  // applied early.
  EXPECT_GT(written * payload.size(), tw::BinRecordWriter::kMaxPendingBytes - 2 * 65536);

  std::atomic<bool> stop = false;
  std::thread drain([&] {
    std::vector<char> sink(1 << 16);
    while (!stop) ::read(pipeEnds[0], sink.data(), sink.size());
  });
  EXPECT_TRUE(writer.writeRecord(tw::kRecordData, bytes(payload), 1));  // waits for the drain
  writer.flush();
  stop = true;
  ::write(pipeEnds[1], "x", 1);
  writer.close();  // the HEADER patch cannot seek on a pipe
  drain.join();
  // The failed HEADER patch leaves the writer marked failed.
  EXPECT_TRUE(writer.failed());
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST_F(TapewrightWriter, FlusherThreadIsNamed) {
  fs::create_directories(dir);
  std::string seen;
  tw::BinRecordWriter::Options o = options();
  o.launchFlusher = [&](const std::string& name, std::function<void()> body) {
    seen = name;
    std::thread([name, body] {
      tw::setCurrentThreadName(name);
      char actual[32] = {};
      ::pthread_getname_np(::pthread_self(), actual, sizeof actual);
      // The flusher is named "BinFlush-" plus the file name. Linux keeps only 15 characters of a
      // thread name, so only that prefix is compared.
      EXPECT_STREQ(actual, name.substr(0, 15).c_str());
      body();
    }).detach();
  };
  tw::BinRecordWriter writer(dir / "some_long_capture_name.bin", o);
  EXPECT_EQ(seen, "BinFlush-some_long_capture_name.bin");
  writer.close();
  // close leaves no flusher running.
  EXPECT_FALSE(writer.flusherRunning());
}

}  // namespace
