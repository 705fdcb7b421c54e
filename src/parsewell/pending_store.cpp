/*
 * Per-stream containers of parked packages. Each list copies bytes in, hands entries out in order
 * and recycles their buffers through a spare stack; the store maps descriptor pointers to lists by
 * linear search.
 */
#include "parsewell/pending_store.h"

namespace corvix::parsewell {

void PendingList::push(int64_t index, std::span<const uint8_t> bytes) {
  PendingEntry entry;
  entry.index = index;
  if (!spare_.empty()) {
    entry.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  // assign reuses a spare buffer's capacity, so only the first pushes allocate.
  entry.bytes.assign(bytes.begin(), bytes.end());
  entries_.push_back(std::move(entry));
}

PendingEntry PendingList::take(size_t i) {
  PendingEntry entry = std::move(entries_[i]);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
  return entry;
}

void PendingList::giveBack(PendingEntry&& entry) {
  // Room for a full list's worth of buffers, no more.
  if (spare_.size() < 16) spare_.push_back(std::move(entry.bytes));
}

// Erasing from the back shifts nothing; each buffer is offered to the spare stack, which keeps at
// most 16.
void PendingList::clear() {
  while (!entries_.empty()) erase(entries_.size() - 1);
}

PendingList& PendingStore::obtain(const SigframeData* descriptor) {
  // Looked up first, so a descriptor never gets two lists.
  if (PendingList* list = find(descriptor)) return *list;
  lists_.emplace_back(descriptor, std::make_unique<PendingList>());
  return *lists_.back().second;
}

void PendingStore::remove(const SigframeData* descriptor) {
  for (auto it = lists_.begin(); it != lists_.end(); ++it) {
    if (it->first == descriptor) {
      lists_.erase(it);
      return;
    }
  }
}

std::vector<const SigframeData*> PendingStore::streams() const {
  std::vector<const SigframeData*> out;
  out.reserve(lists_.size());
  for (const auto& entry : lists_) out.push_back(entry.first);
  return out;
}

}  // namespace corvix::parsewell
