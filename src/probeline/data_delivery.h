// The account of a device object's data pool: which data tasks were queued, taken by the
// pool's thread and finished, so that a caller can wait until what was queued at one
// moment has been through the data callback (a replay's end, the kit's terminate), and
// can drop what is still queued when it will wait no longer.
//
// Every task queued gets a ticket; the pool's thread takes each task once (take) and says
// when it has ended (finish), and whether it called the callback; a task whose submission
// failed is abandoned instead. A wait is for the tickets up to its mark themselves: a task
// abandoned out of turn (a later submit that failed) ends only itself.
//
// In a child made by fork() the parent's pool thread is gone, and with it every task the
// parent queued: they count as ended there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>

#include "base/at_fork.h"
#include "base/mutex.h"

namespace corvix::probeline {

class DataDelivery final : public ForkParticipant {
 public:
  struct Ticket {
    int64_t number = 0;
    int64_t blocks = 0;
    int64_t samples = 0;  // per channel, summed over the blocks
  };
  // What had been queued at one moment.
  struct Mark {
    int64_t tasks = 0;
    int64_t blocks = 0;
  };

  DataDelivery();
  ~DataDelivery();
  DataDelivery(const DataDelivery&) = delete;
  DataDelivery& operator=(const DataDelivery&) = delete;

  // What dropQueued dropped.
  struct Dropped {
    int64_t blocks = 0;
    int64_t samples = 0;
  };

  // A task of `blocks` blocks holding `samples` samples is about to be queued.
  Ticket queue(int64_t blocks, int64_t samples = 0) EXCLUDES(mu_);
  // Its submission failed: it never runs, and counts as ended. A submit may fail after the
  // pool has queued the task; the pool's thread still takes and finishes it, to no effect.
  void abandon(const Ticket& ticket) EXCLUDES(mu_);
  // The pool's thread takes the task: false when it was dropped (dropQueued) and must not
  // call the callback. Either way finish() follows, `delivered` when it called the callback.
  bool take(const Ticket& ticket) EXCLUDES(mu_);
  void finish(const Ticket& ticket, bool delivered) EXCLUDES(mu_);

  Mark mark() EXCLUDES(mu_);
  // Waits until every task up to `mark` has ended, at most until `deadline`: what is still
  // to end of them, none once all have.
  Mark awaitFinished(const Mark& mark, std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // Every task queued and not yet taken is dropped when its turn comes: the blocks and
  // samples of those that no earlier drop named.
  Dropped dropQueued() EXCLUDES(mu_);
  // The tasks, all told, that ended without calling the callback: dropped, of a stream that
  // had ended, never run.
  Mark undelivered() EXCLUDES(mu_);

  // What of the tasks queued from its making on ends without calling the callback, as
  // long as it lives: a replay's own, apart from those of the stream before it.
  class Watch {
   public:
    explicit Watch(DataDelivery& delivery);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    Mark undelivered() const;

   private:
    DataDelivery& delivery_;
    int64_t id_;
  };

 private:
  void holdForFork() override NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void resumeInParent() override NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  void resumeInChild() override NO_THREAD_SAFETY_ANALYSIS;

  bool ended(const Ticket& ticket) const REQUIRES(mu_);
  void end(const Ticket& ticket) REQUIRES(mu_);
  void countUndelivered(const Ticket& ticket) REQUIRES(mu_);
  // A ticket is taken, or abandoned: one below dropBelow_ leaves droppedUntaken_.
  void takeDropped(const Ticket& ticket) REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable_any ended_;
  Mark queued_ GUARDED_BY(mu_);
  Mark taken_ GUARDED_BY(mu_);
  int64_t queuedSamples_ GUARDED_BY(mu_) = 0;
  int64_t takenSamples_ GUARDED_BY(mu_) = 0;
  // Every ticket below endedBelow_.tasks has ended; endedBelow_.blocks are theirs.
  Mark endedBelow_ GUARDED_BY(mu_);
  // Tickets at or above it that ended out of turn: number -> blocks.
  std::map<int64_t, int64_t> endedOutOfTurn_ GUARDED_BY(mu_);
  Mark undelivered_ GUARDED_BY(mu_);
  // Each live Watch: the first ticket it counts, and what of them ended undelivered.
  struct Watched {
    int64_t from = 0;
    Mark undelivered;
  };
  std::map<int64_t, Watched> watches_ GUARDED_BY(mu_);
  int64_t nextWatch_ GUARDED_BY(mu_) = 0;
  // Tickets below it that are taken from now on are dropped.
  int64_t dropBelow_ GUARDED_BY(mu_) = 0;
  // What of those is not taken yet: named by the drop that dropped it, not by a later one.
  Dropped droppedUntaken_ GUARDED_BY(mu_);
};

}  // namespace corvix::probeline
