// The re-order store: packages that arrived ahead of their stream's next index,
// parked per stream until the gap closes or the stream has clearly moved on. This is
// only the container; the decoder decides what enters and leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "pyutil/export.h"

namespace corvix {
struct SigframeData;
}

namespace corvix::parsewell {

// One parked package: its index and a copy of the whole package (kind byte first).
struct PendingEntry {
  int64_t index = 0;
  std::vector<uint8_t> bytes;
};

// One stream's parked packages in parking order, oldest first. At most
// kPendingPackageMax entries; changed in place, never replaced while its stream has it.
class CORVIX_EXPORT PendingList {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const PendingEntry& operator[](size_t i) const { return entries_[i]; }

  // Appends a copy of `bytes` under `index`.
  void push(int64_t index, std::span<const uint8_t> bytes);
  // Removes entry i and hands it over; the rest keep their order.
  PendingEntry take(size_t i);
  // Removes entry i.
  void erase(size_t i) { giveBack(take(i)); }
  // Keeps only the entries for which `keep` is true, in their order.
  template <typename Keep>
  void retain(Keep keep) {
    size_t out = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (keep(entries_[i])) {
        if (out != i) std::swap(entries_[out], entries_[i]);
        ++out;
      } else {
        spare_.push_back(std::move(entries_[i].bytes));
      }
    }
    entries_.resize(out);
  }
  // Returns a taken entry's buffer for reuse, so parking allocates only at first.
  void giveBack(PendingEntry&& entry);
  void clear();

 private:
  std::vector<PendingEntry> entries_;
  std::vector<std::vector<uint8_t>> spare_;
};

// Every stream's list, keyed by the descriptor object itself: two descriptors never
// share a list, whatever their kinds.
class CORVIX_EXPORT PendingStore {
 public:
  // Inline: every decoded package looks its stream up.
  PendingList* find(const SigframeData* descriptor) {
    for (auto& [key, list] : lists_)
      if (key == descriptor) return list.get();
    return nullptr;
  }
  const PendingList* find(const SigframeData* descriptor) const {
    for (const auto& [key, list] : lists_)
      if (key == descriptor) return list.get();
    return nullptr;
  }
  // The stream's list, created empty when it has none.
  PendingList& obtain(const SigframeData* descriptor);
  // Drops the stream's list with whatever is parked in it.
  void remove(const SigframeData* descriptor);
  void clear() { lists_.clear(); }
  size_t streamCount() const { return lists_.size(); }
  // The streams that have a list, in the order their lists were made.
  std::vector<const SigframeData*> streams() const;

 private:
  // A handful of streams at most: a linear search beats hashing here.
  std::vector<std::pair<const SigframeData*, std::unique_ptr<PendingList>>> lists_;
};

}  // namespace corvix::parsewell
