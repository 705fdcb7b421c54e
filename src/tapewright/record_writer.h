// BinRecordWriter: writes one recording file (format in record_format.h) on behalf of
// any number of threads.
//
// What a caller gets:
// - Construction creates the missing directories of the path and the file, appends the
//   HEADER record (offset 0) and starts the flusher thread. The file is created
//   exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, so an existing file or link
//   there is an error) when Options::exclusive asks for it and whenever it lies
//   directly in the system temporary directory, where others can predict its name;
//   elsewhere it is created or truncated. A directory or file that cannot be made
//   throws PathError (path_error.h), and then no thread runs.
// - writeRecord copies the payload once, into memory, and returns the offset at which
//   the record starts (with a precise time stamp, the PRECISE_TS record goes right
//   before it, in the same step). It never touches the file: the flusher thread hands
//   the bytes to the operating system every `flushInterval` records, at the latest
//   kHandOnWithin after the first of them was appended (so a process killed at any
//   moment loses no record older than that), whenever kDrainThreshold bytes wait, on
//   flush() and on close(); with nothing waiting it sleeps until an append wakes it.
//   Only when more than kMaxPendingBytes wait for a slow disk does an append wait for
//   the flusher; tryWriteRecord reports that case instead of waiting.
// - The first failure (an I/O error, or a record whose kind does not fit its field or
//   whose payload exceeds kMaxRecordLength, which the readers would take for damage)
//   stops the writer for good, the misfit record refused whole: the file is closed
//   (keeping what reached it), later appends return nothing, flush() returns at once,
//   and exactly one line goes to Options::logError. logError is always called with none
//   of the writer's locks held, so it may block or call back into the writer.
// - flush() returns once every record appended before it reached the operating system
//   (or the writer stopped). close() does that, writes the first and last DATA time
//   stamps into the HEADER payload, closes the file and waits at most 2 seconds for the
//   flusher thread to end. The destructor closes without that wait. Nothing asks for a
//   sync to storage.
//
// - closeAll() closes every writer of the process that is open (the kit's exit). After a
//   fork(), the child's copies of the parent's writers are closed without writing: the
//   parent writes what they held; the child opens writers of its own.
//
// All members may be called from any thread at once. The flusher thread shares the
// writer's state, so it may outlive the writer object briefly; it never runs caller
// code other than logError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pyutil/export.h"
#include "tapewright/config_value.h"
#include "tapewright/record_format.h"

namespace corvix::tapewright {

// Starts `body` on a new thread named `threadName` (the body never throws).
using FlusherLauncher = std::function<void(const std::string& threadName, std::function<void()> body)>;
// Receives the one line of a failed writer.
using ErrorLog = std::function<void(const std::string& message)>;

struct WriterCounters {
  uint64_t records = 0;          // appended, of every kind
  uint64_t bytes = 0;            // appended; the offset of the next record
  uint64_t flushRequested = 0;   // by the record count and by flush()
  uint64_t flushCompleted = 0;   // the requests that the last finished flush covered
  std::optional<uint64_t> firstDataTs, lastDataTs;
  bool closing = false;
  bool failed = false;
};

class CORVIX_EXPORT BinRecordWriter {
 public:
  static constexpr int64_t kDefaultFlushInterval = 64;
  static constexpr size_t kDrainThreshold = 64 * 1024;
  static constexpr size_t kMaxPendingBytes = 64 * 1024 * 1024;
  // The longest a record waits in memory. The flusher aims 10 ms short of it, leaving
  // that for its own wake-up and write.
  static constexpr std::chrono::milliseconds kHandOnWithin{100};
  static constexpr std::chrono::milliseconds kHandOnAim = kHandOnWithin - std::chrono::milliseconds(10);
  static constexpr double kFlusherJoinSeconds = 2.0;

  struct Options {
    int64_t flushInterval = kDefaultFlushInterval;  // below 1 means 1
    bool exclusive = false;
    std::string temporaryDirectory;  // empty: systemTemporaryDirectory()
    FlusherLauncher launchFlusher;   // empty: a std::thread with that native name
    ErrorLog logError;               // empty: the line is dropped
  };

  explicit BinRecordWriter(std::string path);
  BinRecordWriter(std::string path, Options options);
  ~BinRecordWriter();
  BinRecordWriter(const BinRecordWriter&) = delete;
  BinRecordWriter& operator=(const BinRecordWriter&) = delete;

  const std::string& path() const;
  bool failed() const;

  enum class AppendStatus { Written, NotWritten, MustWait };
  struct AppendResult {
    AppendStatus status;
    uint64_t offset;  // when Written
  };

  // Appends one record of any kind (0 to 255; another kind stops the writer); `tsMs`
  // defaults to the wall clock, taken before the writer's lock. Returns the record's
  // offset, or nothing once closed or failed.
  std::optional<uint64_t> writeRecord(int64_t kind, std::span<const uint8_t> payload,
                                      std::optional<uint64_t> tsMs = std::nullopt,
                                      std::optional<uint64_t> perfNs = std::nullopt);
  // As writeRecord, but where that would wait for the flusher to drain the memory
  // backlog, returns MustWait having appended nothing.
  AppendResult tryWriteRecord(int64_t kind, std::span<const uint8_t> payload,
                              std::optional<uint64_t> tsMs = std::nullopt,
                              std::optional<uint64_t> perfNs = std::nullopt);

  std::optional<uint64_t> writeData(std::span<const uint8_t> data);
  // The CONFIG record of a replay-configuration map. The map is encoded first, even on
  // a closed writer; ConfigEncodeError reaches the caller and nothing is written.
  std::optional<uint64_t> writeConfig(const ConfigValue& config);

  // Stops the writer as a write error with `reason` would (for a record field that a
  // caller could not fit, such as a negative time stamp). Nothing once closed or failed.
  void reject(const std::string& reason);

  void flush();
  // With `waitForFlusher` false, returns without waiting for the flusher thread to end
  // (it ends by itself; the destructor closes this way).
  void close(bool waitForFlusher = true);
  // Whether the flusher thread has not yet ended (it ends in close()).
  bool flusherRunning() const;

  WriterCounters counters() const;

  // Closes every writer of the process that is still open, as close() does: the kit's
  // exit, so no record waits in memory when the process ends.
  static void closeAll();

  struct State;

 private:
  static void closeState(State& state, bool waitForFlusher);

  std::shared_ptr<State> state_;
};

// The wall clock in whole milliseconds since the Unix epoch.
uint64_t wallClockMilliseconds();

// $TMPDIR, $TEMP or $TMP, else /tmp.
std::string systemTemporaryDirectory();

// Names the calling thread for the operating system (cut to its 15-byte limit).
void setCurrentThreadName(const std::string& name);

// The line a failed writer logs: "bin 文件写入失败，已停止记录: <path> (<reason>)".
std::string writeFailureMessage(const std::string& path, const std::string& reason);
// The reason for an operating-system error number: the texts for a full disk and for a
// refused write, else "[Errno <n>] <description>".
std::string writeErrorReason(int errorNumber);

}  // namespace corvix::tapewright
