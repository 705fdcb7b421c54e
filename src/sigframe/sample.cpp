/*
 * Implements the growable sample array and the per-channel sample list built on it. SampleStore
 * grows by doubling; on release it hands lent memory back to its lender or frees its own.
 * SampleChannel pairs that store with a vector of shared pointers that stays empty until a
 * sample's identity must be kept, and calls that need shared slots first fill it to one entry per
 * slot.
 */
#include "sigframe/sample.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace corvix {

size_t SampleStore::grownCapacity(size_t n) const {
  // kMost is the largest count whose byte size fits ptrdiff_t, and the check throws before size_ +
  // n could pass it. Example: 10 held plus 3 more gives 20, and 0 held plus 5 gives 5.
  constexpr size_t kMost = std::numeric_limits<ptrdiff_t>::max() / sizeof(SampleValue);
  if (n > kMost - size_) throw std::length_error("sample list beyond any size");
  // Doubling, as a vector grows: appends stay amortised constant.
  return std::min(kMost, size_ + std::max(size_, n));
}

void SampleStore::reallocate(size_t capacity) {
  SampleValue* fresh = std::allocator<SampleValue>().allocate(capacity);
  if (size_) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(SampleValue));
  release();
  data_ = fresh;
  capacity_ = capacity;
}

void SampleStore::release() {
  if (loan_.end) {
    // Cleared before end runs, so the loan is ended once.
    const SampleLoan loan = std::exchange(loan_, {});
    loan.end(loan.lender);
  } else if (data_) {
    std::allocator<SampleValue>().deallocate(data_, capacity_);
  }
  data_ = nullptr;
  capacity_ = 0;
}

void SampleStore::append(const SampleValue* from, size_t n) {
  if (n == 0) return;
  // Copied first: `from` may lie in this store, which the growth moves.
  if (capacity_ - size_ < n) {
    SampleStore grown;
    grown.reallocate(grownCapacity(n));
    if (size_) std::memcpy(static_cast<void*>(grown.data_), data_, size_ * sizeof(SampleValue));
    std::memcpy(static_cast<void*>(grown.data_ + size_), from, n * sizeof(SampleValue));
    grown.size_ = size_ + n;
    *this = std::move(grown);
    return;
  }
  std::memmove(static_cast<void*>(data_ + size_), from, n * sizeof(SampleValue));
  size_ += n;
}

void SampleStore::insert(size_t i, const SampleValue& value) {
  const SampleValue copy = value;  // `value` may lie in this store
  grow(1);
  // grow(1) has already counted the new slot: with 3 samples and i = 1, size_ becomes 4 and the 2
  // samples at 1 and 2 move to 2 and 3.
  std::memmove(static_cast<void*>(data_ + i + 1), data_ + i, (size_ - 1 - i) * sizeof(SampleValue));
  data_[i] = copy;
}

void SampleStore::erase(size_t first, size_t count) {
  if (count == 0) return;  // an empty store has no memory to move within
  std::memmove(static_cast<void*>(data_ + first), data_ + first + count, (size_ - first - count) * sizeof(SampleValue));
  size_ -= count;
}

void SampleChannel::push(SharedSample sample) {
  // Filled out before growing, so shared_ matches the old size and the push_back below keeps one
  // entry per slot.
  ensureShared();
  ::new (static_cast<void*>(values_.grow(1))) SampleValue(*sample);
  shared_.push_back(std::move(sample));
}

SampleChannel::SharedSample SampleChannel::share(size_t i) {
  ensureShared();
  if (!shared_[i]) shared_[i] = std::make_shared<SampleValue>(values_[i]);
  return shared_[i];
}

void SampleChannel::set(size_t i, const SampleValue& value) {
  values_[i] = value;
  // Clearing the pointer makes the slot plain again; a Python object still holding the old shared
  // sample no longer sees this list.
  if (!shared_.empty()) shared_[i].reset();
}

void SampleChannel::set(size_t i, SharedSample sample) {
  ensureShared();
  values_[i] = *sample;
  shared_[i] = std::move(sample);
}

void SampleChannel::insert(size_t i, SharedSample sample) {
  ensureShared();
  values_.insert(i, *sample);
  shared_.insert(shared_.begin() + static_cast<ptrdiff_t>(i), std::move(sample));
}

void SampleChannel::erase(size_t i) {
  values_.erase(i, 1);
  if (!shared_.empty()) shared_.erase(shared_.begin() + static_cast<ptrdiff_t>(i));
}

void SampleChannel::eraseFront(size_t n) {
  n = std::min(n, values_.size());
  values_.erase(0, n);
  if (!shared_.empty()) {
    shared_.erase(shared_.begin(), shared_.begin() + static_cast<ptrdiff_t>(n));
    // A list with no shared slot left is plain again: its samples are read in place.
    if (std::none_of(shared_.begin(), shared_.end(), [](const SharedSample& s) { return s != nullptr; }))
      shared_.clear();
  }
}

}  // namespace corvix
