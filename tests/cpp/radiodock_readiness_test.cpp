/*
 * Tests readableNow, which reports as bit flags which of two pipe read ends can be read without
 * blocking. An end whose writer has gone, or a descriptor already closed, also counts as readable.
 */
#include "radiodock/queue_readiness.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace rd = corvix::radiodock;

namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int fds[2] = {-1, -1};
  int reader() const { return fds[0]; }
  // ASSERT in a void member ends only this call on failure, not the whole test.
  void write() const { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
};

TEST(QueueReadiness, NamesEachPipeThatHoldsSomething) {
  Pipe results, data;
  EXPECT_EQ(rd::readableNow(results.reader(), data.reader()), 0u);
  data.write();
  EXPECT_EQ(rd::readableNow(results.reader(), data.reader()), rd::kSecondReadable);
  results.write();
  EXPECT_EQ(rd::readableNow(results.reader(), data.reader()), rd::kFirstReadable | rd::kSecondReadable);
}

TEST(QueueReadiness, ABrokenPipeCountsAsReadableSoThatItsReadTellsWhy) {
  Pipe results, data;
  ::close(data.fds[1]);  // no writer left: the read end hangs up
  // Setting -1 keeps the destructor from closing the descriptor a second time.
  data.fds[1] = -1;
  EXPECT_EQ(rd::readableNow(results.reader(), data.reader()), rd::kSecondReadable);
  const int closed = results.reader();
  ::close(closed);
  results.fds[0] = -1;
  // After close the descriptor's number is still passed in. The mask isolates the first flag, so
  // only that end's report is checked.
  EXPECT_EQ(rd::readableNow(closed, data.reader()) & rd::kFirstReadable, rd::kFirstReadable);
}

}  // namespace
