/*
 * Keeps the books for delivery tasks under one mutex. queue() numbers each task in order and adds
 * its blocks and samples to the totals. Each ticket then ends exactly once through finish or
 * abandon; take may come first and decides whether the task runs. Ends are folded into an in-order
 * prefix plus a set of tickets that ended out of turn, which awaitFinished waits on. dropQueued
 * turns everything queued so far into dropped, and a Watch counts undelivered tasks from the point
 * it was created.
 */
#include "probeline/data_delivery.h"

#include <algorithm>
#include <new>

namespace corvix::probeline {

// Joins the fork registry; resumeInChild ends by unlocking mu_, so it expects the mutex to be held
// at the fork.
DataDelivery::DataDelivery() { joinForkRegistry(*this); }

DataDelivery::~DataDelivery() { leaveForkRegistry(*this); }

DataDelivery::Ticket DataDelivery::queue(int64_t blocks, int64_t samples) {
  MutexLock lock(mu_);
  // The ticket number is the count of tasks queued before it, so the first ticket is 0.
  const Ticket ticket{queued_.tasks, blocks, samples};
  queued_.tasks += 1;
  queued_.blocks += blocks;
  queuedSamples_ += samples;
  return ticket;
}

void DataDelivery::takeDropped(const Ticket& ticket) {
  // Called under mu_. A dropped ticket's blocks and samples were counted by dropQueued as untaken;
  // taking it removes them so a later drop does not count them twice.
  if (ticket.number >= dropBelow_) return;
  droppedUntaken_.blocks -= ticket.blocks;
  droppedUntaken_.samples -= ticket.samples;
}

bool DataDelivery::ended(const Ticket& ticket) const {
  return ticket.number < endedBelow_.tasks || endedOutOfTurn_.count(ticket.number) != 0;
}

void DataDelivery::end(const Ticket& ticket) {
  // Example: ending 0 moves the prefix to 1; ending 2 is stored; ending 1 moves the prefix to 2,
  // and the loop then folds in 2 to reach 3.
  if (ticket.number != endedBelow_.tasks) {
    endedOutOfTurn_.emplace(ticket.number, ticket.blocks);
    return;
  }
  endedBelow_.tasks += 1;
  endedBelow_.blocks += ticket.blocks;
  for (auto next = endedOutOfTurn_.begin(); next != endedOutOfTurn_.end() && next->first == endedBelow_.tasks;
       next = endedOutOfTurn_.erase(next)) {
    endedBelow_.tasks += 1;
    endedBelow_.blocks += next->second;
  }
}

void DataDelivery::countUndelivered(const Ticket& ticket) {
  undelivered_.tasks += 1;
  undelivered_.blocks += ticket.blocks;
  for (auto& [id, watched] : watches_) {
    if (ticket.number < watched.from) continue;
    watched.undelivered.tasks += 1;
    watched.undelivered.blocks += ticket.blocks;
  }
}

void DataDelivery::abandon(const Ticket& ticket) {
  {
    MutexLock lock(mu_);
    // Checked under the lock, so a ticket that already ended is not counted a second time.
    if (ended(ticket)) return;
    taken_.tasks += 1;
    taken_.blocks += ticket.blocks;
    takenSamples_ += ticket.samples;
    takeDropped(ticket);
    countUndelivered(ticket);
    end(ticket);
  }
  // Waiters are woken after the lock is released.
  ended_.notify_all();
}

bool DataDelivery::take(const Ticket& ticket) {
  MutexLock lock(mu_);
  // Abandoned, though its pool held it: it never runs, as its failed submit said.
  if (ended(ticket)) return false;
  taken_.tasks += 1;
  taken_.blocks += ticket.blocks;
  takenSamples_ += ticket.samples;
  takeDropped(ticket);
  // A taken ticket numbered below the drop point is counted as taken, but false tells the caller
  // not to deliver it.
  return ticket.number >= dropBelow_;
}

void DataDelivery::finish(const Ticket& ticket, bool delivered) {
  {
    MutexLock lock(mu_);
    if (ended(ticket)) return;
    // Only failed deliveries count as undelivered, for the totals and for every Watch that started
    // at or before the ticket.
    if (!delivered) countUndelivered(ticket);
    end(ticket);
  }
  ended_.notify_all();
}

DataDelivery::Mark DataDelivery::mark() {
  MutexLock lock(mu_);
  return queued_;
}

DataDelivery::Mark DataDelivery::awaitFinished(const Mark& mark, std::chrono::steady_clock::time_point deadline) {
  RelockableMutexLock lock(mu_);
  // Each end signals ended_; the wait stops on success or at the deadline.
  while (endedBelow_.tasks < mark.tasks) {
    if (ended_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  if (endedBelow_.tasks >= mark.tasks) return {};
  // Example: a mark of 5 tasks and 50 blocks, a prefix of 2 tasks and 20 blocks, and ticket 3
  // ended with 10 blocks leave 2 tasks and 20 blocks outstanding.
  Mark rest{mark.tasks - endedBelow_.tasks, mark.blocks - endedBelow_.blocks};
  for (auto it = endedOutOfTurn_.begin(); it != endedOutOfTurn_.end() && it->first < mark.tasks; ++it) {
    rest.tasks -= 1;
    rest.blocks -= it->second;
  }
  // The block count is clamped at 0 and never reported as negative.
  rest.blocks = std::max<int64_t>(rest.blocks, 0);
  return rest;
}

DataDelivery::Dropped DataDelivery::dropQueued() {
  MutexLock lock(mu_);
  // Every ticket queued so far is now below dropBelow_ and will be refused by take.
  dropBelow_ = queued_.tasks;
  const Dropped untaken{queued_.blocks - taken_.blocks, queuedSamples_ - takenSamples_};
  // Example: 100 queued, 60 taken and 30 already reported gives 40 untaken, so only 10 blocks are
  // newly dropped.
  const Dropped dropped{untaken.blocks - droppedUntaken_.blocks, untaken.samples - droppedUntaken_.samples};
  droppedUntaken_ = untaken;
  return dropped;
}

DataDelivery::Mark DataDelivery::undelivered() {
  MutexLock lock(mu_);
  return undelivered_;
}

DataDelivery::Watch::Watch(DataDelivery& delivery) : delivery_(delivery) {
  MutexLock lock(delivery_.mu_);
  id_ = delivery_.nextWatch_++;
  // The watch counts only tickets numbered from the current queue length onward.
  delivery_.watches_.emplace(id_, Watched{delivery_.queued_.tasks, {}});
}

DataDelivery::Watch::~Watch() {
  MutexLock lock(delivery_.mu_);
  delivery_.watches_.erase(id_);
}

DataDelivery::Mark DataDelivery::Watch::undelivered() const {
  MutexLock lock(delivery_.mu_);
  const auto watched = delivery_.watches_.find(id_);
  // Reads as zero when its entry is gone, as after resumeInChild.
  return watched == delivery_.watches_.end() ? Mark{} : watched->second.undelivered;
}

void DataDelivery::resumeInChild() {
  // In the child, everything queued counts as taken and ended, so no wait can hang on tasks that
  // will never run there.
  taken_ = queued_;
  takenSamples_ = queuedSamples_;
  droppedUntaken_ = {};
  endedBelow_ = queued_;
  endedOutOfTurn_.clear();
  watches_.clear();  // the parent's replays: a Watch of the forking thread finds none
  // A parent's waiter may have held the condition's inner lock at the fork: made anew
  // over the old one, never destroyed.
  new (&ended_) std::condition_variable_any();
  mu_.unlock();
}

}  // namespace corvix::probeline
