#include "tapewright/record_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

#include "base/at_fork.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "fileio/write_fully.h"
#include "tapewright/config_codec.h"
#include "tapewright/path_error.h"

namespace corvix::tapewright {
namespace {

// A growable byte buffer that keeps its capacity when cleared.
class AppendBuffer {
 public:
  void append(const uint8_t* bytes, size_t count) {
    if (capacity_ - size_ < count) grow(size_ + count);
    if (count > 0) std::memcpy(data_.get() + size_, bytes, count);
    size_ += count;
  }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  void swap(AppendBuffer& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void grow(size_t needed) {
    const size_t capacity = std::max({needed, capacity_ * 2, size_t{16 * 1024}});
    auto bigger = std::make_unique<uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The directory part of a path as os.path.dirname gives it.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string head = path.substr(0, slash + 1);
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isSameDirectory(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(a.empty() ? "." : a, b, error) && !error;
}

void launchStdThread(const std::string& name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    setCurrentThreadName(name);
    body();
  }).detach();
}

}  // namespace

struct BinRecordWriter::State {
  // fork(): the child drops what the parent has yet to write and leaves the file to it.
  void forgetInChild() REQUIRES(mutex) {
    pending.clear();
    spare.clear();
    if (fd >= 0) ::close(fd);  // the child's copy only
    fd = -1;
    fileOpen = false;
    closing = true;
    closeBusy = false;
    writing = false;
    drainRequested = false;
    flusherIdle = false;
    flusherEnded = true;  // the parent's thread; nothing waits for it here
    // The old condition variables still count the parent's waiters, and one of those may
    // have held a variable's inner lock at the fork; nobody waits here. Made anew over
    // the old ones, which are never destroyed.
    new (&work) std::condition_variable_any();
    new (&progress) std::condition_variable_any();
  }

  // Set before the writer is shared, then only read.
  std::string path;
  uint64_t flushInterval = 1;
  ErrorLog logError;

  mutable Mutex mutex;
  std::condition_variable_any work;      // the flusher: flush requests, drains, closing
  std::condition_variable_any progress;  // waiters for a flush cycle, a drain, close, the flusher's end

  uint64_t flushRequested GUARDED_BY(mutex) = 0;
  uint64_t flushCompleted GUARDED_BY(mutex) = 0;
  bool drainRequested GUARDED_BY(mutex) = false;
  bool closing GUARDED_BY(mutex) = false;
  bool closeBusy GUARDED_BY(mutex) = false;  // close() is at work on the file
  uint64_t count GUARDED_BY(mutex) = 0;
  uint64_t offset GUARDED_BY(mutex) = 0;
  uint64_t untilFlushRequest GUARDED_BY(mutex) = 1;
  std::atomic<bool> failed{false};
  bool ioFailed GUARDED_BY(mutex) = false;  // an I/O error: the file may end inside a record
  std::optional<uint64_t> firstDataTs GUARDED_BY(mutex), lastDataTs GUARDED_BY(mutex);

  int fd GUARDED_BY(mutex) = -1;
  bool fileOpen GUARDED_BY(mutex) = false;  // false once closed or failed, even while `fd` waits to be closed
  bool writing GUARDED_BY(mutex) = false;   // the flusher writes `spare` with the lock released
  bool flusherEnded GUARDED_BY(mutex) = false;
  // The flusher waits without a deadline: the append that gives it work wakes it.
  bool flusherIdle GUARDED_BY(mutex) = false;
  // When the oldest record in `pending` is due to reach the operating system.
  std::chrono::steady_clock::time_point handOnBy GUARDED_BY(mutex);
  std::thread::id flusherThread GUARDED_BY(mutex);  // waits for the flusher are skipped on the flusher itself
  AppendBuffer pending GUARDED_BY(mutex);  // appended, not yet handed to the operating system
  // Swapped with `pending` under the lock; while `writing`, the flusher alone reads its
  // bytes, with the lock released.
  AppendBuffer spare GUARDED_BY(mutex);

  void log(const std::optional<std::string>& line) const {
    if (line && logError) logError(*line);
  }

  // Appends one record; `wake` tells the caller to wake the flusher after unlocking.
  void appendOne(uint8_t kind, uint64_t tsMs, const uint8_t* payload, uint32_t length, bool& wake)
      REQUIRES(mutex) {
    uint8_t header[kRecordHeaderSize];
    encodeRecordHeader({kind, tsMs, length}, header);
    if (pending.empty()) {
      handOnBy = std::chrono::steady_clock::now() + kHandOnAim;
      if (flusherIdle) wake = true;
    }
    pending.append(header, sizeof header);
    pending.append(payload, length);
    offset += kRecordHeaderSize + length;
    ++count;
    if (kind == kRecordData) {
      if (!firstDataTs) firstDataTs = tsMs;
      lastDataTs = tsMs;
    }
    if (--untilFlushRequest == 0) {
      untilFlushRequest = flushInterval;
      ++flushRequested;
      wake = true;
    }
    if (!drainRequested && pending.size() >= kDrainThreshold) {
      drainRequested = true;
      wake = true;
    }
  }

  // Closes the descriptor. Records appended before a failure that was no I/O error go
  // out first; after an I/O error nothing more is written, as the file may end inside
  // a record and more bytes would turn into garbage records.
  void releaseFile() REQUIRES(mutex) {
    if (fd < 0) return;
    if (!ioFailed && !pending.empty()) writeFully(fd, pending.data(), pending.size());
    pending.clear();
    ::close(fd);
    fd = -1;
  }

  // The write-error path, with the lock held; returns the line to log after unlocking.
  std::optional<std::string> fail(const std::string& reason, bool ioError) REQUIRES(mutex) {
    if (ioError) ioFailed = true;
    std::optional<std::string> line;
    if (!failed.exchange(true)) line = writeFailureMessage(path, reason);
    fileOpen = false;
    if (!writing) releaseFile();  // else the flusher closes it after its write
    progress.notify_all();
    return line;
  }

  AppendResult append(int64_t kind, std::span<const uint8_t> payload, uint64_t tsMs,
                      std::optional<uint64_t> perfNs, bool mayWait) EXCLUDES(mutex) {
    std::optional<std::string> failure;
    bool wake = false;
    AppendResult result{AppendStatus::NotWritten, 0};
    {
      RelockableMutexLock lock(mutex);
      if (!fileOpen || closing) return result;
      if (kind < 0 || kind > 255) {
        failure = fail("record kind " + std::to_string(kind) + " does not fit 0..255", false);
      } else if (payload.size() > kMaxRecordLength) {
        // The readers take a longer record for damage and lose every record after it.
        failure = fail("payload of " + std::to_string(payload.size()) + " bytes exceeds the record limit of " +
                           std::to_string(kMaxRecordLength) + " bytes",
                       false);
      } else {
        const size_t needed = kRecordHeaderSize + payload.size() +
                              (perfNs ? kRecordHeaderSize + kPreciseTimestampSize : 0);
        if (!pending.empty() && pending.size() + needed > kMaxPendingBytes &&
            std::this_thread::get_id() != flusherThread) {
          if (!mayWait) return {AppendStatus::MustWait, 0};
          drainRequested = true;
          work.notify_one();
          while (!pending.empty() && pending.size() + needed > kMaxPendingBytes && fileOpen &&
                 !closing && !flusherEnded)
            progress.wait(lock);
          if (!fileOpen || closing) return result;
        }
        if (perfNs) {
          uint8_t stamp[kPreciseTimestampSize];
          storeLe64(stamp, *perfNs);
          appendOne(kRecordPreciseTimestamp, tsMs, stamp, sizeof stamp, wake);
        }
        result = {AppendStatus::Written, offset};
        appendOne(static_cast<uint8_t>(kind), tsMs, payload.data(),
                  static_cast<uint32_t>(payload.size()), wake);
      }
    }
    if (wake) work.notify_one();
    log(failure);
    return result;
  }

  bool handOnDue() const REQUIRES(mutex) {
    return fileOpen && !pending.empty() && std::chrono::steady_clock::now() >= handOnBy;
  }

  void runFlusher() EXCLUDES(mutex) {
    RelockableMutexLock lock(mutex);
    flusherThread = std::this_thread::get_id();
    // After a cycle that wrote, more records likely follow, and their count may ask for
    // the next cycle before they are due: waiting one time bound for that, rather than
    // being woken by the next append, spares a wake-up per cycle at steady rates.
    bool wrote = false;
    while (!closing) {
      while (!closing && flushCompleted >= flushRequested && !drainRequested && !handOnDue()) {
        if (fileOpen && !pending.empty()) {
          work.wait_until(lock, handOnBy);
        } else if (wrote) {
          wrote = false;
          work.wait_until(lock, std::chrono::steady_clock::now() + kHandOnAim);
        } else {
          flusherIdle = true;
          work.wait(lock);
          flusherIdle = false;
        }
      }
      if (closing) break;
      const uint64_t target = flushRequested;
      drainRequested = false;
      std::optional<std::string> failure;
      if (fileOpen && !pending.empty()) {
        // Write with the lock released, so appends go on into the other buffer.
        pending.swap(spare);
        writing = true;
        const int descriptor = fd;
        const uint8_t* const bytes = spare.data();
        const size_t size = spare.size();
        lock.unlock();
        const int error = writeFully(descriptor, bytes, size);
        lock.lock();
        writing = false;
        spare.clear();
        wrote = true;
        if (error != 0) {
          failure = fail(writeErrorReason(error), true);
        } else if (!fileOpen) {
          releaseFile();  // stopped by an append meanwhile
        }
      }
      flushCompleted = target;
      progress.notify_all();
      if (failure) {
        lock.unlock();
        log(failure);
        lock.lock();
      }
    }
  }
};

namespace {

// The writers whose file is open in this process: the kit's exit closes them, and a
// fork() holds each still while the child is made.
class OpenWriters final : public ForkParticipant {
 public:
  OpenWriters() { joinForkRegistry(*this); }

  void add(const std::shared_ptr<BinRecordWriter::State>& state) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    states_.push_back(state);
  }
  void remove(const BinRecordWriter::State* state) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::erase_if(states_, [&](const auto& held) { return held.get() == state; });
  }
  std::vector<std::shared_ptr<BinRecordWriter::State>> snapshot() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return states_;
  }

  // The hooks take and release one lock per writer, which the analysis cannot count;
  // they keep the order mutex_, then each writer's.
  void holdForFork() override NO_THREAD_SAFETY_ANALYSIS {
    mutex_.lock();
    for (const auto& state : states_) state->mutex.lock();
  }
  void resumeInParent() override NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = states_.rbegin(); it != states_.rend(); ++it) (*it)->mutex.unlock();
    mutex_.unlock();
  }
  void resumeInChild() override NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = states_.rbegin(); it != states_.rend(); ++it) {
      (*it)->forgetInChild();
      (*it)->mutex.unlock();
    }
    states_.clear();
    mutex_.unlock();
  }

 private:
  mutable Mutex mutex_ ACQUIRED_BEFORE(BinRecordWriter::State::mutex);
  std::vector<std::shared_ptr<BinRecordWriter::State>> states_ GUARDED_BY(mutex_);
};

OpenWriters& openWriters() {
  static auto* writers = new OpenWriters();  // in the fork registry for good
  return *writers;
}

}  // namespace

void BinRecordWriter::closeAll() {
  for (const auto& state : openWriters().snapshot()) closeState(*state, true);
}

BinRecordWriter::BinRecordWriter(std::string path) : BinRecordWriter(std::move(path), Options()) {}

BinRecordWriter::BinRecordWriter(std::string path, Options options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.path = std::move(path);
  s.flushInterval = static_cast<uint64_t>(std::max<int64_t>(options.flushInterval, 1));
  s.untilFlushRequest = s.flushInterval;
  s.logError = std::move(options.logError);

  const std::string directory = directoryOf(s.path);
  if (!directory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) throw PathError(error, directory);
  }
  const std::string temporary = options.temporaryDirectory.empty() ? systemTemporaryDirectory()
                                                                   : options.temporaryDirectory;
  const bool exclusive = options.exclusive || isSameDirectory(directory, temporary);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  int fd;
  do {
    fd = ::open(s.path.c_str(), flags, exclusive ? 0600 : 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw PathError(errno, s.path);
  s.fd = fd;
  s.fileOpen = true;

  std::shared_ptr<State> shared = state_;
  auto body = [shared] {
    // Marks the end however the body is left, so close() and flush() stop waiting.
    struct EndMark {
      State& s;
      ~EndMark() {
        MutexLock lock(s.mutex);
        s.flusherEnded = true;
        s.progress.notify_all();
      }
    } end{*shared};
    shared->runFlusher();
  };
  const std::string threadName = "BinFlush-" + lastComponent(s.path);
  try {
    if (options.launchFlusher) {
      options.launchFlusher(threadName, std::move(body));
    } else {
      launchStdThread(threadName, std::move(body));
    }
  } catch (...) {
    ::close(fd);
    if (exclusive) ::unlink(s.path.c_str());
    throw;
  }

  const uint8_t zeros[kHeaderPayloadSize] = {};
  s.append(kRecordHeader, zeros, wallClockMilliseconds(), std::nullopt, true);
  openWriters().add(state_);
}

BinRecordWriter::~BinRecordWriter() { close(false); }

const std::string& BinRecordWriter::path() const { return state_->path; }

bool BinRecordWriter::failed() const { return state_->failed.load(); }

std::optional<uint64_t> BinRecordWriter::writeRecord(int64_t kind, std::span<const uint8_t> payload,
                                                     std::optional<uint64_t> tsMs,
                                                     std::optional<uint64_t> perfNs) {
  const uint64_t ts = tsMs ? *tsMs : wallClockMilliseconds();
  const AppendResult result = state_->append(kind, payload, ts, perfNs, true);
  if (result.status != AppendStatus::Written) return std::nullopt;
  return result.offset;
}

BinRecordWriter::AppendResult BinRecordWriter::tryWriteRecord(int64_t kind,
                                                              std::span<const uint8_t> payload,
                                                              std::optional<uint64_t> tsMs,
                                                              std::optional<uint64_t> perfNs) {
  const uint64_t ts = tsMs ? *tsMs : wallClockMilliseconds();
  return state_->append(kind, payload, ts, perfNs, false);
}

std::optional<uint64_t> BinRecordWriter::writeData(std::span<const uint8_t> data) {
  return writeRecord(kRecordData, data);
}

std::optional<uint64_t> BinRecordWriter::writeConfig(const ConfigValue& config) {
  const std::string block = encodeBinConfig(config);
  return writeRecord(kRecordConfig, {reinterpret_cast<const uint8_t*>(block.data()), block.size()});
}

void BinRecordWriter::reject(const std::string& reason) {
  State& s = *state_;
  std::optional<std::string> failure;
  {
    MutexLock lock(s.mutex);
    if (!s.fileOpen || s.closing) return;
    failure = s.fail(reason, false);
  }
  s.log(failure);
}

void BinRecordWriter::flush() {
  State& s = *state_;
  RelockableMutexLock lock(s.mutex);
  if (!s.fileOpen || s.closing || std::this_thread::get_id() == s.flusherThread) return;
  const uint64_t target = ++s.flushRequested;
  s.work.notify_one();
  while (!(((s.flushCompleted >= target || s.closing) && !s.closeBusy) || s.flusherEnded))
    s.progress.wait(lock);
}

void BinRecordWriter::close(bool waitForFlusher) { closeState(*state_, waitForFlusher); }

void BinRecordWriter::closeState(State& s, bool waitForFlusher) {
  RelockableMutexLock lock(s.mutex);
  if (!s.closing) {
    s.closing = true;
    s.closeBusy = true;
    s.work.notify_all();
    s.progress.notify_all();
    while (s.writing) s.progress.wait(lock);
    std::optional<std::string> failure;
    if (s.fileOpen) {
      int error = writeFully(s.fd, s.pending.data(), s.pending.size());
      s.pending.clear();
      if (error == 0) {
        uint8_t times[kHeaderPayloadSize];
        storeLe64(times, s.firstDataTs.value_or(0));
        storeLe64(times + 8, s.lastDataTs.value_or(0));
        error = writeFully(s.fd, times, sizeof times, kRecordHeaderSize);
      }
      if (error != 0) {
        failure = s.fail(writeErrorReason(error), true);
      } else {
        s.fileOpen = false;
        ::close(s.fd);
        s.fd = -1;
      }
    }
    s.releaseFile();
    s.closeBusy = false;
    s.progress.notify_all();
    lock.unlock();
    openWriters().remove(&s);
    s.log(failure);
    lock.lock();
  } else {
    while (s.closeBusy) s.progress.wait(lock);
  }
  if (!waitForFlusher || std::this_thread::get_id() == s.flusherThread) return;
  const auto deadline = deadlineAfterSeconds(kFlusherJoinSeconds);
  while (!s.flusherEnded)
    if (s.progress.wait_until(lock, deadline) == std::cv_status::timeout) break;
}

bool BinRecordWriter::flusherRunning() const {
  MutexLock lock(state_->mutex);
  return !state_->flusherEnded;
}

WriterCounters BinRecordWriter::counters() const {
  const State& s = *state_;
  MutexLock lock(s.mutex);
  return {s.count,          s.offset,     s.flushRequested, s.flushCompleted,
          s.firstDataTs,    s.lastDataTs, s.closing,        s.failed.load()};
}

uint64_t wallClockMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

std::string systemTemporaryDirectory() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "/tmp";
}

void setCurrentThreadName(const std::string& name) {
  // The kernel keeps 15 bytes; cut at a character boundary.
  size_t size = std::min<size_t>(name.size(), 15);
  while (size > 0 && size < name.size() && (static_cast<uint8_t>(name[size]) & 0xC0) == 0x80) --size;
  ::pthread_setname_np(::pthread_self(), name.substr(0, size).c_str());
}

std::string writeFailureMessage(const std::string& path, const std::string& reason) {
  return "bin 文件写入失败，已停止记录: " + path + " (" + reason + ")";
}

std::string writeErrorReason(int errorNumber) {
  if (errorNumber == ENOSPC) return "磁盘空间不足";
  if (errorNumber == EACCES || errorNumber == EPERM) return "没有写入权限或文件被占用";
  return "[Errno " + std::to_string(errorNumber) + "] " + std::strerror(errorNumber);
}

}  // namespace corvix::tapewright
