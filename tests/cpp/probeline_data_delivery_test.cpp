#include "probeline/data_delivery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace corvix::probeline {
namespace {

using Clock = std::chrono::steady_clock;

// Far enough never to be reached: a wait that ends, ends on its event.
Clock::time_point never() { return Clock::now() + std::chrono::hours(1); }

void run(DataDelivery& delivery, const DataDelivery::Ticket& ticket) {
  delivery.finish(ticket, delivery.take(ticket));
}

TEST(DataDelivery, AWaitEndsWhenTheTasksUpToItsMarkHaveEnded) {
  DataDelivery delivery;
  const DataDelivery::Ticket first = delivery.queue(3), second = delivery.queue(2);
  const DataDelivery::Mark mark = delivery.mark();
  const DataDelivery::Ticket later = delivery.queue(5);  // not waited for
  DataDelivery::Mark rest{-1, -1};
  std::thread waiter([&] { rest = delivery.awaitFinished(mark, never()); });
  run(delivery, first);
  run(delivery, second);
  waiter.join();
  EXPECT_EQ(rest.tasks, 0);
  EXPECT_EQ(rest.blocks, 0);
  run(delivery, later);
}

TEST(DataDelivery, AWaitPastItsDeadlineTellsWhatIsStillToCome) {
  DataDelivery delivery;
  const DataDelivery::Ticket first = delivery.queue(3);
  delivery.queue(4);
  delivery.queue(0);
  run(delivery, first);
  const DataDelivery::Mark rest = delivery.awaitFinished(delivery.mark(), Clock::now());
  EXPECT_EQ(rest.tasks, 2);
  EXPECT_EQ(rest.blocks, 4);
}

TEST(DataDelivery, NothingQueuedIsNothingToWaitFor) {
  DataDelivery delivery;
  EXPECT_EQ(delivery.awaitFinished(delivery.mark(), Clock::now()).tasks, 0);
  EXPECT_EQ(delivery.dropQueued().blocks, 0);
}

TEST(DataDelivery, AnAbandonedTaskCountsAsEndedAndUndelivered) {
  DataDelivery delivery;
  const DataDelivery::Ticket refused = delivery.queue(6);
  delivery.abandon(refused);
  EXPECT_EQ(delivery.awaitFinished(delivery.mark(), Clock::now()).tasks, 0);
  EXPECT_EQ(delivery.dropQueued().blocks, 0);
  EXPECT_EQ(delivery.undelivered().tasks, 1);
  EXPECT_EQ(delivery.undelivered().blocks, 6);
}

TEST(DataDelivery, ALaterTaskThatNeverRunsDoesNotEndTheWaitForAnEarlierOne) {
  DataDelivery delivery;
  const DataDelivery::Ticket first = delivery.queue(3), second = delivery.queue(2);
  const DataDelivery::Mark mark = delivery.mark();
  delivery.abandon(delivery.queue(5));  // a submit after the mark that failed
  run(delivery, first);
  DataDelivery::Mark rest = delivery.awaitFinished(mark, Clock::now());
  EXPECT_EQ(rest.tasks, 1);  // the second is still queued
  EXPECT_EQ(rest.blocks, 2);
  // An earlier task whose submit failed while the later one waits in the pool.
  const DataDelivery::Ticket refused = delivery.queue(4), queued = delivery.queue(1);
  delivery.abandon(refused);
  rest = delivery.awaitFinished(delivery.mark(), Clock::now());
  EXPECT_EQ(rest.tasks, 2);
  EXPECT_EQ(rest.blocks, 3);
  run(delivery, second);
  run(delivery, queued);
  EXPECT_EQ(delivery.awaitFinished(delivery.mark(), Clock::now()).tasks, 0);
}

TEST(DataDelivery, ATaskAbandonedOnceItsPoolHeldItNeitherCallsTheCallbackNorEndsAgain) {
  // A submit that fails after the pool has queued the task (an interrupt in it): the pool
  // still runs the task.
  DataDelivery delivery;
  const DataDelivery::Ticket refused = delivery.queue(6);
  delivery.abandon(refused);
  EXPECT_FALSE(delivery.take(refused));
  delivery.finish(refused, false);
  // The account goes on as before: a later task abandoned out of turn ends only itself.
  const DataDelivery::Ticket queued = delivery.queue(1);
  delivery.abandon(delivery.queue(2));
  EXPECT_EQ(delivery.awaitFinished(delivery.mark(), Clock::now()).tasks, 1);
  run(delivery, queued);
  EXPECT_EQ(delivery.awaitFinished(delivery.mark(), Clock::now()).tasks, 0);
  EXPECT_EQ(delivery.undelivered().tasks, 2);
  EXPECT_EQ(delivery.undelivered().blocks, 8);
  EXPECT_EQ(delivery.dropQueued().blocks, 0);
}

TEST(DataDelivery, DroppingQueuedTasksSparesTheOneUnderWayAndLaterOnes) {
  DataDelivery delivery;
  const DataDelivery::Ticket running = delivery.queue(1, 10), second = delivery.queue(2, 20),
                             third = delivery.queue(3, 35);
  ASSERT_TRUE(delivery.take(running));  // its callback is running
  const DataDelivery::Dropped dropped = delivery.dropQueued();
  EXPECT_EQ(dropped.blocks, 5);
  EXPECT_EQ(dropped.samples, 55);
  const DataDelivery::Ticket later = delivery.queue(4, 40);
  delivery.finish(running, true);
  EXPECT_FALSE(delivery.take(second));
  delivery.finish(second, false);
  EXPECT_FALSE(delivery.take(third));
  delivery.finish(third, false);
  EXPECT_TRUE(delivery.take(later));
  delivery.finish(later, true);
  EXPECT_EQ(delivery.awaitFinished(delivery.mark(), Clock::now()).tasks, 0);
  EXPECT_EQ(delivery.undelivered().tasks, 2);  // the dropped ones
  EXPECT_EQ(delivery.undelivered().blocks, 5);
}

TEST(DataDelivery, AWatchCountsOnlyTheTasksQueuedSinceItsMaking) {
  DataDelivery delivery;
  const DataDelivery::Ticket running = delivery.queue(1), before = delivery.queue(2);
  ASSERT_TRUE(delivery.take(running));
  delivery.dropQueued();  // a stop while the callback runs
  DataDelivery::Mark seen;
  {
    const DataDelivery::Watch watch(delivery);
    const DataDelivery::Ticket own = delivery.queue(3), lost = delivery.queue(4);
    delivery.finish(running, true);
    run(delivery, before);  // the stop's, ending undelivered while the watch lives
    run(delivery, own);
    delivery.abandon(lost);
    seen = watch.undelivered();
  }
  EXPECT_EQ(seen.tasks, 1);
  EXPECT_EQ(seen.blocks, 4);
  EXPECT_EQ(delivery.undelivered().blocks, 6);
  const DataDelivery::Ticket after = delivery.queue(5);
  delivery.abandon(after);  // no watch left to count it
  EXPECT_EQ(delivery.undelivered().blocks, 11);
}

TEST(DataDelivery, ADropCountsOnlyWhatNoEarlierDropCounted) {
  // A stop, a start and a stop again while the callback still runs: the first stop's tasks
  // still wait in the pool, and are the first stop's to name.
  DataDelivery delivery;
  const DataDelivery::Ticket running = delivery.queue(1, 10), first = delivery.queue(2, 20);
  ASSERT_TRUE(delivery.take(running));
  EXPECT_EQ(delivery.dropQueued().blocks, 2);
  const DataDelivery::Ticket second = delivery.queue(3, 35), third = delivery.queue(4, 40);
  ASSERT_FALSE(delivery.take(first));  // taken after the first drop and before the second
  delivery.finish(first, false);
  ASSERT_TRUE(delivery.take(second));
  const DataDelivery::Dropped dropped = delivery.dropQueued();
  EXPECT_EQ(dropped.blocks, 4);
  EXPECT_EQ(dropped.samples, 40);
  const DataDelivery::Ticket fourth = delivery.queue(5, 50);
  EXPECT_EQ(delivery.dropQueued().blocks, 5);
  EXPECT_EQ(delivery.dropQueued().blocks, 0);  // nothing queued since
  delivery.finish(running, true);
  delivery.finish(second, true);
  for (const DataDelivery::Ticket& ticket : {third, fourth}) {
    EXPECT_FALSE(delivery.take(ticket));
    delivery.finish(ticket, false);
  }
  EXPECT_EQ(delivery.dropQueued().blocks, 0);
}

TEST(DataDelivery, AChildMadeByForkWaitsForNoneOfTheParentsTasks) {
  DataDelivery delivery;
  const DataDelivery::Ticket running = delivery.queue(1);
  delivery.queue(2);
  ASSERT_TRUE(delivery.take(running));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool none = delivery.awaitFinished(delivery.mark(), Clock::now()).tasks == 0 && delivery.dropQueued().blocks == 0;
    _exit(none ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(delivery.awaitFinished(delivery.mark(), Clock::now()).tasks, 2);  // the parent's still run
}

}  // namespace
}  // namespace corvix::probeline
