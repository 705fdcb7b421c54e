// A fixed-capacity buffer of records that drops its oldest record to take a new one.
// Safe for any number of threads; every operation is atomic with respect to the others.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "pyutil/export.h"
#include "scrivlet/log_record.h"

namespace corvix {

class CORVIX_EXPORT RecordRing {
 public:
  explicit RecordRing(size_t capacity) : capacity_(capacity) {}
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;

  size_t capacity() const { return capacity_; }
  size_t size() const EXCLUDES(mutex_);
  void push(LogRecord&& record) EXCLUDES(mutex_);
  // Puts records back at the new end, in order, as push does one by one.
  void pushAll(std::vector<LogRecord>&& records) EXCLUDES(mutex_);
  std::optional<LogRecord> popOldest() EXCLUDES(mutex_);
  std::vector<LogRecord> snapshot() const EXCLUDES(mutex_);  // copies, oldest first
  void clear() EXCLUDES(mutex_);
  // Around fork(): held still by the forking thread; the child drops the records, which
  // belong to the parent.
  void holdForFork() ACQUIRE(mutex_) { mutex_.lock(); }
  void releaseAfterFork(bool inChild) RELEASE(mutex_) {
    if (inChild) records_.clear();
    mutex_.unlock();
  }

 private:
  const size_t capacity_;
  mutable Mutex mutex_;
  std::deque<LogRecord> records_ GUARDED_BY(mutex_);
};

}  // namespace corvix
