#include "probeline/data_delivery.h"

#include <algorithm>
#include <new>

namespace corvix::probeline {

DataDelivery::DataDelivery() { joinForkRegistry(*this); }

DataDelivery::~DataDelivery() { leaveForkRegistry(*this); }

DataDelivery::Ticket DataDelivery::queue(int64_t blocks) {
  MutexLock lock(mu_);
  const Ticket ticket{queued_.tasks, blocks};
  queued_.tasks += 1;
  queued_.blocks += blocks;
  return ticket;
}

void DataDelivery::abandon(const Ticket& ticket) {
  {
    MutexLock lock(mu_);
    taken_.tasks += 1;
    taken_.blocks += ticket.blocks;
    finished_.tasks += 1;
    finished_.blocks += ticket.blocks;
  }
  ended_.notify_all();
}

bool DataDelivery::take(const Ticket& ticket) {
  MutexLock lock(mu_);
  taken_.tasks += 1;
  taken_.blocks += ticket.blocks;
  return ticket.number >= dropBelow_;
}

void DataDelivery::finish(const Ticket& ticket) {
  {
    MutexLock lock(mu_);
    finished_.tasks += 1;
    finished_.blocks += ticket.blocks;
  }
  ended_.notify_all();
}

DataDelivery::Mark DataDelivery::mark() {
  MutexLock lock(mu_);
  return queued_;
}

DataDelivery::Mark DataDelivery::awaitFinished(const Mark& mark, std::chrono::steady_clock::time_point deadline) {
  RelockableMutexLock lock(mu_);
  while (finished_.tasks < mark.tasks) {
    if (ended_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  if (finished_.tasks >= mark.tasks) return {};
  return {mark.tasks - finished_.tasks, std::max<int64_t>(mark.blocks - finished_.blocks, 0)};
}

int64_t DataDelivery::dropQueued() {
  MutexLock lock(mu_);
  dropBelow_ = queued_.tasks;
  return queued_.blocks - taken_.blocks;
}

void DataDelivery::resumeInChild() {
  taken_ = queued_;
  finished_ = queued_;
  // A parent's waiter may have held the condition's inner lock at the fork: made anew
  // over the old one, never destroyed.
  new (&ended_) std::condition_variable_any();
  mu_.unlock();
}

}  // namespace corvix::probeline
