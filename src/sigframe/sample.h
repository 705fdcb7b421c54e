// Samples and the per-channel sample list of a data block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "pyutil/export.h"

namespace corvix {

// One value of one channel. Exactly 48 bytes: a decoded sample held by a block costs
// no more than this.
struct SampleValue {
  double absTimeStampInSec = 0.0;
  double data = 0.0;
  double impedance = 0.0;
  double saturation = 0.0;
  int32_t rawData = 0;
  int32_t sampleIndex = 0;
  int32_t channelIndex = 0;
  bool isLost = false;
};
static_assert(sizeof(SampleValue) == 48, "a held sample must stay within 48 bytes");
static_assert(std::is_trivially_copyable_v<SampleValue> && std::is_trivially_destructible_v<SampleValue>);

// Samples lent to a store: memory that someone else owns and that the store uses as its
// own, writes included, until it grows beyond it or goes; then it calls end(lender), once.
struct SampleLoan {
  void (*end)(void* lender) = nullptr;
  void* lender = nullptr;
};

// The plain samples of one list: a growable array as std::vector is, which also hands
// out room at its end for samples the caller then writes whole, once. A vector's only
// ways to grow either write every slot's defaults first or go through its general range
// insert, and on the decoder's data path that per-list cost is paid on every package.
class CORVIX_EXPORT SampleStore {
 public:
  SampleStore() = default;
  SampleStore(const SampleStore& other) { append(other.data_, other.size_); }
  SampleStore(SampleStore&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        loan_(std::exchange(other.loan_, {})) {}
  SampleStore& operator=(SampleStore other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(loan_, other.loan_);
    return *this;
  }
  ~SampleStore() { release(); }

  // A store of the `size` samples at `data`, lent by `loan`: no copy, no allocation.
  static SampleStore lent(SampleValue* data, size_t size, SampleLoan loan) {
    SampleStore store;
    store.data_ = data;
    store.size_ = store.capacity_ = size;
    store.loan_ = loan;
    return store;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  SampleValue* data() { return data_; }
  const SampleValue* data() const { return data_; }
  SampleValue& operator[](size_t i) { return data_[i]; }
  const SampleValue& operator[](size_t i) const { return data_[i]; }

  void reserve(size_t n) {
    if (n > capacity_) reallocate(n);
  }
  // Room for `n` more samples at the end, which the caller constructs in turn (as plain
  // stores of whole samples: SampleValue is trivially copyable). Valid until the store
  // next grows.
  SampleValue* grow(size_t n) {
    if (capacity_ - size_ < n) reallocate(grownCapacity(n));
    SampleValue* at = data_ + size_;
    size_ += n;
    return at;
  }
  void append(const SampleValue* from, size_t n);
  // Appends `n` samples at their defaults.
  SampleValue* extend(size_t n) {
    SampleValue* at = grow(n);
    for (size_t i = 0; i < n; ++i) ::new (static_cast<void*>(at + i)) SampleValue();
    return at;
  }
  void insert(size_t i, const SampleValue& value);
  void erase(size_t first, size_t count);
  void clear() { size_ = 0; }

 private:
  size_t grownCapacity(size_t n) const;
  void reallocate(size_t capacity);
  void release();

  SampleValue* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  SampleLoan loan_;  // set while data_ is lent
};

// The samples of one channel, in stream order.
//
// Samples are stored by value. Once Python code takes hold of a sample (reads it out,
// or appends an object it made), that slot refers to a shared SampleValue instead, so
// the object Python holds and the list stay one and the same sample. Plain slots are
// the normal case on the data path and cost nothing beyond their 48 bytes.
//
// Not thread-safe; a list belongs to one thread at a time.
class CORVIX_EXPORT SampleChannel {
 public:
  using SharedSample = std::shared_ptr<SampleValue>;

  SampleChannel() = default;
  // A list of plain samples held in `values`.
  explicit SampleChannel(SampleStore values) : values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  void reserve(size_t n) { values_.reserve(n); }

  const SampleValue& at(size_t i) const {
    return (!shared_.empty() && shared_[i]) ? *shared_[i] : values_[i];
  }
  SampleValue& mutableAt(size_t i) {
    return (!shared_.empty() && shared_[i]) ? *shared_[i] : values_[i];
  }
  // The shared sample behind slot i, or null for a plain slot.
  const SharedSample& sharedAt(size_t i) const {
    static const SharedSample kNone;
    return shared_.empty() ? kNone : shared_[i];
  }

  void push(const SampleValue& value) {
    const SampleValue copy = value;  // `value` may lie in this list, which may move
    ::new (static_cast<void*>(values_.grow(1))) SampleValue(copy);
    if (!shared_.empty()) shared_.emplace_back();
  }
  // Appends a plain sample at its defaults, for the caller to fill in place: a
  // decoder writes each field straight into the list instead of copying a whole
  // sample in.
  SampleValue& emplace() {
    if (!shared_.empty()) shared_.emplace_back();
    return *values_.extend(1);
  }
  // Appends `n` plain samples at their defaults and returns the first of them, for a
  // decoder to fill a whole package in place. Valid until the list next grows.
  SampleValue* extend(size_t n) {
    SampleValue* at = values_.extend(n);
    if (!shared_.empty()) shared_.resize(values_.size());
    return at;
  }
  // Appends `n` plain samples, the i-th being make(i): each slot is written once, whole,
  // where extend() would first write the defaults.
  template <typename Make>
  void appendEach(size_t n, Make make) {
    SampleValue* to = values_.grow(n);
    for (size_t i = 0; i < n; ++i) ::new (static_cast<void*>(to + i)) SampleValue(make(i));
    if (!shared_.empty()) shared_.resize(values_.size());
  }
  // Appends `n` plain slots left unwritten and returns the first of them: the caller
  // writes each one whole before the list is next read. Valid until the list next grows.
  SampleValue* appendUnwritten(size_t n) {
    SampleValue* at = values_.grow(n);
    if (!shared_.empty()) shared_.resize(values_.size());
    return at;
  }
  // Appends copies of `n` samples as plain slots; `from` must not point into this list.
  void append(const SampleValue* from, size_t n) {
    values_.append(from, n);
    if (!shared_.empty()) shared_.resize(values_.size());
  }
  // True while no slot is shared: every sample is then at(i) == plainData()[i].
  bool allPlain() const { return shared_.empty(); }
  const SampleValue* plainData() const { return values_.data(); }
  // Appends a sample whose identity must be kept.
  void push(SharedSample sample);
  // Slot i as a shared sample, turning a plain slot into one first.
  SharedSample share(size_t i);

  void set(size_t i, const SampleValue& value);
  void set(size_t i, SharedSample sample);
  void insert(size_t i, SharedSample sample);
  void erase(size_t i);
  // Drops the first n samples (all of them when there are fewer).
  void eraseFront(size_t n);
  void clear() {
    values_.clear();
    shared_.clear();
  }

 private:
  void ensureShared() {
    if (shared_.empty()) shared_.resize(values_.size());
  }

  SampleStore values_;
  std::vector<SharedSample> shared_;  // empty, or one entry per slot (null = plain)
};

using SharedChannel = std::shared_ptr<SampleChannel>;

}  // namespace corvix
