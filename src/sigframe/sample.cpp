#include "sigframe/sample.h"

#include <algorithm>
#include <utility>

namespace corvix {

void SampleChannel::push(SharedSample sample) {
  ensureShared();
  values_.push_back(*sample);
  shared_.push_back(std::move(sample));
}

SampleChannel::SharedSample SampleChannel::share(size_t i) {
  ensureShared();
  if (!shared_[i]) shared_[i] = std::make_shared<SampleValue>(values_[i]);
  return shared_[i];
}

void SampleChannel::set(size_t i, const SampleValue& value) {
  values_[i] = value;
  if (!shared_.empty()) shared_[i].reset();
}

void SampleChannel::set(size_t i, SharedSample sample) {
  ensureShared();
  values_[i] = *sample;
  shared_[i] = std::move(sample);
}

void SampleChannel::insert(size_t i, SharedSample sample) {
  ensureShared();
  values_.insert(values_.begin() + static_cast<ptrdiff_t>(i), *sample);
  shared_.insert(shared_.begin() + static_cast<ptrdiff_t>(i), std::move(sample));
}

void SampleChannel::erase(size_t i) {
  values_.erase(values_.begin() + static_cast<ptrdiff_t>(i));
  if (!shared_.empty()) shared_.erase(shared_.begin() + static_cast<ptrdiff_t>(i));
}

void SampleChannel::eraseFront(size_t n) {
  n = std::min(n, values_.size());
  values_.erase(values_.begin(), values_.begin() + static_cast<ptrdiff_t>(n));
  if (!shared_.empty()) {
    shared_.erase(shared_.begin(), shared_.begin() + static_cast<ptrdiff_t>(n));
    // A list with no shared slot left is plain again: its samples are read in place.
    if (std::none_of(shared_.begin(), shared_.end(), [](const SharedSample& s) { return s != nullptr; }))
      shared_.clear();
  }
}

}  // namespace corvix
