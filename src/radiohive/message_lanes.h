// The worker's in-process message queue: every message on its way to the host waits here
// until the publisher thread puts it into the result queue or the data queue.
//
// Contract
// - Two lanes in one queue: data messages, and the replies and events bound for the
//   result queue (droppable or important). Each lane is FIFO; `takeOldest` also keeps the
//   order of publication across the two. A consumer that must hold data back (the host's
//   data queue is full) takes from the result lane alone, so replies and events never wait
//   behind data.
// - `size` counts both lanes: the overload rule of the publisher compares it to the
//   result queue's capacity.
// - Every operation is atomic and may be called from any thread. The waits block the
//   calling thread (call them without the interpreter lock); `wake` ends every wait early,
//   so a waiter can look again at something the queue does not know (the exit flag).
// - Items are moved in and out, never copied or destroyed inside the lock: what the queue
//   hands back is destroyed by the caller, where the item's own rules allow it (a Python
//   reference needs the interpreter lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace corvix::radiohive {

enum class MessageClass : uint8_t { kData, kDroppable, kImportant };

template <typename Item>
class MessageLanes {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    Item item;
    MessageClass kind;
  };

  MessageLanes() = default;
  MessageLanes(const MessageLanes&) = delete;
  MessageLanes& operator=(const MessageLanes&) = delete;

  size_t size() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return data_.size() + results_.size();
  }

  // Whether a data message waits.
  bool dataQueued() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return !data_.empty();
  }

  // Appends at the tail of the item's lane.
  void append(Item item, MessageClass kind) EXCLUDES(mutex_) {
    bool wakeConsumer;
    {
      MutexLock lock(mutex_);
      lane(kind).push_back(Slot{std::move(item), kind, nextSequence_++});
      wakeConsumer = consumersWaiting_ > 0;
    }
    if (wakeConsumer) appended_.notify_all();
  }

  // The oldest message of either lane.
  std::optional<Entry> takeOldest() EXCLUDES(mutex_) { return take(true); }

  // The oldest message the caller can deliver: of either lane, or of the result lane only.
  std::optional<Entry> takeNext(bool includeData) EXCLUDES(mutex_) { return take(includeData); }

  // The overload rule of an important message: the oldest message leaves the queue when
  // it is droppable, and is handed back; data and important messages stay where they are.
  std::optional<Item> dropOldestIfDroppable() EXCLUDES(mutex_) {
    std::optional<Item> dropped;
    {
      MutexLock lock(mutex_);
      if (results_.empty()) return std::nullopt;
      const bool resultsFirst = data_.empty() || results_.front().sequence < data_.front().sequence;
      if (!resultsFirst || results_.front().kind != MessageClass::kDroppable) return std::nullopt;
      dropped.emplace(std::move(results_.front().item));
      results_.pop_front();
    }
    shrunk_.notify_all();
    return dropped;
  }

  // Blocks until something the caller can take is queued, `wake` is called, or the
  // deadline passes. True when something can be taken.
  bool waitForWork(bool includeData, Clock::time_point deadline) EXCLUDES(mutex_) {
    RelockableMutexLock lock(mutex_);
    const uint64_t generation = wakeGeneration_;
    ++consumersWaiting_;
    while (!takeable(includeData) && generation == wakeGeneration_ && Clock::now() < deadline)
      appended_.wait_until(lock, deadline);
    --consumersWaiting_;
    return takeable(includeData);
  }

  // Blocks until at most `limit` messages are queued, `wake` is called, or the deadline
  // passes. True when the count is at most `limit`.
  bool waitUntilAtMost(size_t limit, Clock::time_point deadline) EXCLUDES(mutex_) {
    RelockableMutexLock lock(mutex_);
    const uint64_t generation = wakeGeneration_;
    ++producersWaiting_;
    while (count() > limit && generation == wakeGeneration_ && Clock::now() < deadline)
      shrunk_.wait_until(lock, deadline);
    --producersWaiting_;
    return count() <= limit;
  }

  // Ends every wait now in progress.
  void wake() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      ++wakeGeneration_;
    }
    appended_.notify_all();
    shrunk_.notify_all();
  }

  // Every item, in no particular order, under the lock: `visit` must not call back into
  // the queue or wait for anything.
  template <typename Visit>
  void forEach(Visit&& visit) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (const Slot& slot : results_) visit(slot.item);
    for (const Slot& slot : data_) visit(slot.item);
  }

  // Empties the queue; the items are handed to `sink` after the lock is let go.
  template <typename Sink>
  void drainInto(Sink&& sink) EXCLUDES(mutex_) {
    std::deque<Slot> results, data;
    {
      MutexLock lock(mutex_);
      results.swap(results_);
      data.swap(data_);
    }
    shrunk_.notify_all();
    for (Slot& slot : results) sink(std::move(slot.item));
    for (Slot& slot : data) sink(std::move(slot.item));
  }

  // fork(): the forking thread holds the lock while the child is made. In the child the
  // parent's messages are handed to `forget` (never delivered) and its waiters, threads
  // the child does not have, are forgotten.
  void holdForFork() ACQUIRE(mutex_) { mutex_.lock(); }
  void resumeInParent() RELEASE(mutex_) { mutex_.unlock(); }
  template <typename Forget>
  void resumeInChild(Forget&& forget) RELEASE(mutex_) {
    for (Slot& slot : results_) forget(std::move(slot.item));
    for (Slot& slot : data_) forget(std::move(slot.item));
    results_.clear();
    data_.clear();
    consumersWaiting_ = producersWaiting_ = 0;
    // A parent's thread may have been inside a notify: the condition variables start anew.
    new (&appended_) std::condition_variable_any();
    new (&shrunk_) std::condition_variable_any();
    mutex_.unlock();
  }

 private:
  struct Slot {
    Item item;
    MessageClass kind;
    uint64_t sequence;
  };

  std::deque<Slot>& lane(MessageClass kind) REQUIRES(mutex_) {
    return kind == MessageClass::kData ? data_ : results_;
  }
  size_t count() const REQUIRES(mutex_) { return data_.size() + results_.size(); }
  bool takeable(bool includeData) const REQUIRES(mutex_) {
    return !results_.empty() || (includeData && !data_.empty());
  }

  std::optional<Entry> take(bool includeData) EXCLUDES(mutex_) {
    std::optional<Entry> taken;
    bool wakeProducers;
    {
      MutexLock lock(mutex_);
      std::deque<Slot>* from = nullptr;
      if (!results_.empty()) from = &results_;
      if (includeData && !data_.empty() && (!from || data_.front().sequence < results_.front().sequence))
        from = &data_;
      if (!from) return std::nullopt;
      taken.emplace(Entry{std::move(from->front().item), from->front().kind});
      from->pop_front();
      wakeProducers = producersWaiting_ > 0;
    }
    if (wakeProducers) shrunk_.notify_all();
    return taken;
  }

  mutable Mutex mutex_;
  std::condition_variable_any appended_;  // a message came: for the consumer
  std::condition_variable_any shrunk_;    // a message left: for producers held by the overload rule
  std::deque<Slot> results_ GUARDED_BY(mutex_);
  std::deque<Slot> data_ GUARDED_BY(mutex_);
  uint64_t nextSequence_ GUARDED_BY(mutex_) = 0;
  uint64_t wakeGeneration_ GUARDED_BY(mutex_) = 0;
  int consumersWaiting_ GUARDED_BY(mutex_) = 0;
  int producersWaiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace corvix::radiohive
