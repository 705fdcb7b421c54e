/*
 * A ring of records: a deque under one mutex, kept at or below capacity by evicting the oldest
 * record before appending a new one.
 */
#include "scrivlet/record_ring.h"

namespace corvix {

size_t RecordRing::size() const {
  MutexLock lock(mutex_);
  return records_.size();
}

void RecordRing::push(LogRecord&& record) {
  MutexLock lock(mutex_);
  // With capacity 0, every record is discarded.
  if (capacity_ == 0) return;
  // Example: capacity 3 holding A, B, C: pushing D evicts A, which leaves B, C, D.
  if (records_.size() >= capacity_) records_.pop_front();
  records_.push_back(std::move(record));
}

void RecordRing::pushAll(std::vector<LogRecord>&& records) {
  MutexLock lock(mutex_);
  for (LogRecord& r : records) {
    if (capacity_ == 0) return;
    if (records_.size() >= capacity_) records_.pop_front();
    records_.push_back(std::move(r));
  }
}

std::optional<LogRecord> RecordRing::popOldest() {
  MutexLock lock(mutex_);
  if (records_.empty()) return std::nullopt;
  // The front is moved out before it is popped, so the record is not copied.
  std::optional<LogRecord> oldest(std::move(records_.front()));
  records_.pop_front();
  return oldest;
}

std::vector<LogRecord> RecordRing::snapshot() const {
  MutexLock lock(mutex_);
  return std::vector<LogRecord>(records_.begin(), records_.end());
}

void RecordRing::clear() {
  MutexLock lock(mutex_);
  records_.clear();
}

}  // namespace corvix
