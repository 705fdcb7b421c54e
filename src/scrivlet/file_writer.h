// The writing end of a log file: a file handler that formats records into lines and
// appends them, and the one writer thread per file that feeds it from a record queue.
//
// The writer formats a batch of queued records and appends whole lines with one
// write() per 64 KiB, so the threads that log never wait on the disk and never hold
// the interpreter lock here: the writer touches no Python object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pyutil/export.h"
#include "scrivlet/line_formatter.h"
#include "scrivlet/log_file.h"
#include "scrivlet/log_record.h"
#include "scrivlet/record_queue.h"

namespace corvix {

class CORVIX_EXPORT FileHandler {
 public:
  // Null with `error` set when the file cannot be opened.
  static std::shared_ptr<FileHandler> open(const std::string& path, std::string& error);

  const std::string& path() const { return path_; }
  int threshold() const { return kLevelNotSet; }
  // Formats and appends the records; a failed write loses those lines and nothing else.
  void write(const std::vector<LogRecord>& records) EXCLUDES(mutex_);
  void close() EXCLUDES(mutex_);
  uint64_t failedWrites() const EXCLUDES(mutex_);
  // Around fork(): held still by the forking thread, so no write is halfway when the
  // child is made.
  void holdForFork() ACQUIRE(mutex_) { mutex_.lock(); }
  void releaseAfterFork() RELEASE(mutex_) { mutex_.unlock(); }

 private:
  explicit FileHandler(std::unique_ptr<LogFile> file) : path_(file->path()), file_(std::move(file)) {}
  void flushLines() REQUIRES(mutex_);

  const std::string path_;
  mutable Mutex mutex_;
  std::unique_ptr<LogFile> file_ GUARDED_BY(mutex_);
  LineFormatter formatter_ GUARDED_BY(mutex_);
  std::string lines_ GUARDED_BY(mutex_);
  uint64_t failedWrites_ GUARDED_BY(mutex_) = 0;
};

// One writer thread over one queue and one file handler.
class CORVIX_EXPORT QueueListener {
 public:
  QueueListener(std::shared_ptr<RecordQueue> queue, std::shared_ptr<FileHandler> handler)
      : queue_(std::move(queue)), handler_(std::move(handler)) {}
  ~QueueListener();
  QueueListener(const QueueListener&) = delete;
  QueueListener& operator=(const QueueListener&) = delete;

  // Throws std::system_error when no thread can be made.
  void start() EXCLUDES(mutex_);
  // Puts a stop marker behind every queued record and waits until the thread has
  // written them all and ended. Later calls do nothing. In a child made by fork()
  // without resumeInChild, where the thread does not exist, it only forgets the thread.
  void stop() EXCLUDES(mutex_);
  bool running() const EXCLUDES(mutex_);

  // Around fork(), for the owner that holds the queue and file still meanwhile (taken
  // before them, released after them): in the child the parent's thread is forgotten and,
  // when one ran, a thread of the child's own takes over.
  void holdForFork() ACQUIRE(mutex_) { mutex_.lock(); }
  void resumeInParent() RELEASE(mutex_) { mutex_.unlock(); }
  void resumeInChild() RELEASE(mutex_);

  const std::shared_ptr<RecordQueue>& queue() const { return queue_; }
  const std::shared_ptr<FileHandler>& handler() const { return handler_; }

 private:
  void run();
  void startLocked() REQUIRES(mutex_);

  const std::shared_ptr<RecordQueue> queue_;
  const std::shared_ptr<FileHandler> handler_;
  mutable Mutex mutex_;
  std::unique_ptr<std::thread> thread_ GUARDED_BY(mutex_);
  pid_t owner_ GUARDED_BY(mutex_) = 0;  // the process that started the thread
};

}  // namespace corvix
