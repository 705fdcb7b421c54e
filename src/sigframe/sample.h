// Samples and the per-channel sample list of a data block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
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
    values_.push_back(value);
    if (!shared_.empty()) shared_.emplace_back();
  }
  // Appends a plain sample at its defaults, for the caller to fill in place: a
  // decoder writes each field straight into the list instead of copying a whole
  // sample in.
  SampleValue& emplace() {
    if (!shared_.empty()) shared_.emplace_back();
    return values_.emplace_back();
  }
  // Appends `n` plain samples at their defaults and returns the first of them, for a
  // decoder to fill a whole package in place. Valid until the list next grows.
  SampleValue* extend(size_t n) {
    const size_t at = values_.size();
    values_.resize(at + n);
    if (!shared_.empty()) shared_.resize(at + n);
    return values_.data() + at;
  }
  // Appends `n` plain samples, the i-th being make(i): each slot is written once, whole,
  // where extend() would first write the defaults.
  // One range insert: the list's end is read and moved once, not once per sample.
  template <typename Make>
  void appendEach(size_t n, Make make) {
    values_.insert(values_.end(), Made<Make>{0, &make}, Made<Make>{n, &make});
    if (!shared_.empty()) shared_.resize(values_.size());
  }
  // Appends copies of `n` samples as plain slots; `from` must not point into this list.
  void append(const SampleValue* from, size_t n) {
    values_.insert(values_.end(), from, from + n);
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
  // The samples make(i) for i in a range, made as the insert reads them.
  template <typename Make>
  struct Made {
    using iterator_category = std::forward_iterator_tag;
    using value_type = SampleValue;
    using difference_type = std::ptrdiff_t;
    using pointer = const SampleValue*;
    using reference = SampleValue;
    size_t i;
    Make* make;
    SampleValue operator*() const { return (*make)(i); }
    Made& operator++() {
      ++i;
      return *this;
    }
    Made operator++(int) { return Made{i++, make}; }
    bool operator==(const Made& other) const { return i == other.i; }
  };

  void ensureShared() {
    if (shared_.empty()) shared_.resize(values_.size());
  }

  std::vector<SampleValue> values_;
  std::vector<SharedSample> shared_;  // empty, or one entry per slot (null = plain)
};

using SharedChannel = std::shared_ptr<SampleChannel>;

}  // namespace corvix
