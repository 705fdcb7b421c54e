/*
 * A bounded, mutex-guarded FIFO of ParsedItem that counts done marks as queue.Queue does. Put,
 * take and join wait on one condition variable, which is notified only while a waiter is counted.
 * Each successful put rings the doorbell if it still lives. holdForFork locks the mutex, and each
 * side of the fork unlocks it, the child only after emptying everything.
 */
#include "parsewell/parsed_queue.h"

#include <new>
#include <utility>

namespace corvix::parsewell {

ParsedQueue::ParsedQueue(size_t maxsize) : maxsize_(maxsize) { joinForkRegistry(*this); }

ParsedQueue::~ParsedQueue() { leaveForkRegistry(*this); }

size_t ParsedQueue::size() const {
  MutexLock lock(mu_);
  return items_.size();
}

bool ParsedQueue::full() const {
  MutexLock lock(mu_);
  return isFull();
}

void ParsedQueue::setDoorbell(std::weak_ptr<Doorbell> bell) {
  MutexLock lock(mu_);
  bell_ = std::move(bell);
}

bool ParsedQueue::tryPut(ParsedItem& item) {
  MutexLock lock(mu_);
  // Checked before the move, so a refused item stays whole with the caller.
  if (isFull()) return false;
  items_.push_back(std::move(item));
  // Counts puts still awaiting taskDone, not items held: takes leave it alone, so join waits for
  // done marks.
  ++unfinished_;
  changed();
  if (std::shared_ptr<Doorbell> bell = bell_.lock()) bell->ring();
  return true;
}

bool ParsedQueue::tryTake(ParsedItem& out) {
  MutexLock lock(mu_);
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  changed();
  return true;
}

bool ParsedQueue::put(ParsedItem& item, Clock::time_point until) {
  RelockableMutexLock lock(mu_);
  while (isFull()) {
    // A timed-out wait still succeeds if room appeared meanwhile; the loop tests again because
    // notify_all wakes every waiter.
    if (!waitUntil(lock, until) && isFull()) return false;
  }
  items_.push_back(std::move(item));
  ++unfinished_;
  changed();
  if (std::shared_ptr<Doorbell> bell = bell_.lock()) bell->ring();
  return true;
}

bool ParsedQueue::take(ParsedItem& out, Clock::time_point until) {
  RelockableMutexLock lock(mu_);
  while (items_.empty()) {
    if (!waitUntil(lock, until) && items_.empty()) return false;
  }
  out = std::move(items_.front());
  items_.pop_front();
  changed();
  return true;
}

bool ParsedQueue::taskDone() {
  MutexLock lock(mu_);
  if (unfinished_ == 0) return false;
  // Only the drop to zero can end a join, so only that drop notifies.
  if (--unfinished_ == 0) changed();
  return true;
}

bool ParsedQueue::join(Clock::time_point until) {
  RelockableMutexLock lock(mu_);
  while (unfinished_ != 0) {
    if (!waitUntil(lock, until) && unfinished_ != 0) return false;
  }
  return true;
}

bool ParsedQueue::waitUntil(RelockableMutexLock& lock, Clock::time_point until) {
  ++waiters_;
  const bool woken = changed_.wait_until(lock, until) == std::cv_status::no_timeout;
  --waiters_;
  return woken;
}

void ParsedQueue::changed() {
  if (waiters_ > 0) changed_.notify_all();
}

void ParsedQueue::resumeInChild() {
  items_.clear();
  unfinished_ = 0;
  waiters_ = 0;
  bell_.reset();  // the parent's pump
  // A parent's waiter may have held the condition's inner lock at the fork: made anew
  // over the old one, never destroyed.
  new (&changed_) std::condition_variable_any();
  // The mutex is still held from holdForFork.
  mu_.unlock();
}

}  // namespace corvix::parsewell
