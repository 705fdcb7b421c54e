#include "scrivlet/file_writer.h"

#include <pthread.h>
#include <unistd.h>

namespace corvix {

namespace {
constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kBatch = 4096;
}  // namespace

std::shared_ptr<FileHandler> FileHandler::open(const std::string& path, std::string& error) {
  std::unique_ptr<LogFile> file = LogFile::open(path, error);
  if (!file) return nullptr;
  return std::shared_ptr<FileHandler>(new FileHandler(std::move(file)));
}

void FileHandler::flushLines() {
  if (lines_.empty()) return;
  if (!file_ || !file_->append(lines_.data(), lines_.size())) ++failedWrites_;
  lines_.clear();
}

void FileHandler::write(const std::vector<LogRecord>& records) {
  MutexLock lock(mutex_);
  for (const LogRecord& record : records) {
    if (record.level < threshold()) continue;
    try {
      const size_t before = lines_.size();
      formatter_.append(record, lines_);
      // Never split a line: a chunk ends where a whole line ends.
      if (lines_.size() >= kWriteChunk) {
        if (before > 0) {
          std::string tail = lines_.substr(before);
          lines_.resize(before);
          flushLines();
          lines_ = std::move(tail);
        }
        if (lines_.size() >= kWriteChunk) flushLines();
      }
    } catch (...) {  // out of memory: this line is lost
      lines_.clear();
    }
  }
  flushLines();
  if (lines_.capacity() > 4 * kWriteChunk) lines_.shrink_to_fit();
}

void FileHandler::close() {
  MutexLock lock(mutex_);
  if (file_) file_->close();
}

uint64_t FileHandler::failedWrites() const {
  MutexLock lock(mutex_);
  return failedWrites_;
}

QueueListener::~QueueListener() { stop(); }

void QueueListener::start() {
  MutexLock lock(mutex_);
  if (!thread_) startLocked();
}

void QueueListener::startLocked() {
  thread_ = std::make_unique<std::thread>([this] { run(); });
  owner_ = getpid();
}

void QueueListener::resumeInChild() {
  if (thread_ && owner_ != getpid()) {
    (void)thread_.release();  // the parent's; it does not exist here
    try {
      startLocked();
    } catch (...) {  // no thread: lines queue up until the log is closed or reopened
    }
  }
  mutex_.unlock();
}

void QueueListener::stop() {
  MutexLock lock(mutex_);
  if (!thread_) return;
  if (owner_ != getpid()) {
    (void)thread_.release();  // joining a thread of the parent would wait forever
    return;
  }
  queue_->pushStopMarker();
  if (thread_->get_id() == std::this_thread::get_id()) {
    thread_->detach();
  } else {
    thread_->join();
  }
  thread_.reset();
}

bool QueueListener::running() const {
  MutexLock lock(mutex_);
  return thread_ != nullptr && owner_ == getpid();
}

void QueueListener::run() {
  pthread_setname_np(pthread_self(), "scrivlet-write");
  std::vector<LogRecord> batch;
  batch.reserve(256);
  for (;;) {
    bool stop = false;
    try {
      batch.clear();
      stop = queue_->take(batch, kBatch);
      handler_->write(batch);
    } catch (...) {  // out of memory while taking: those records are lost
    }
    queue_->handled(batch.size());
    if (stop) return;
    if (batch.capacity() > kBatch) batch = std::vector<LogRecord>();
  }
}

}  // namespace corvix
