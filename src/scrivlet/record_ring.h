// A fixed-capacity buffer of records that drops its oldest record to take a new one.
// Safe for any number of threads; every operation is atomic with respect to the others.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "pyutil/export.h"
#include "scrivlet/log_record.h"

namespace corvix {

class CORVIX_EXPORT RecordRing {
 public:
  explicit RecordRing(size_t capacity) : capacity_(capacity) {}
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;

  size_t capacity() const { return capacity_; }
  size_t size() const;
  void push(LogRecord&& record);
  // Puts records back at the new end, in order, as push does one by one.
  void pushAll(std::vector<LogRecord>&& records);
  std::optional<LogRecord> popOldest();
  std::vector<LogRecord> snapshot() const;  // copies, oldest first
  void clear();
  // Around fork(): held still by the forking thread; the child drops the records, which
  // belong to the parent.
  void holdForFork() { mutex_.lock(); }
  void releaseAfterFork(bool inChild) {
    if (inChild) records_.clear();
    mutex_.unlock();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<LogRecord> records_;
};

}  // namespace corvix
