/*
 * Asks the operating system, without waiting, which of up to three descriptors can be read now,
 * and returns the answer as a bit mask. On Windows the mask is always 0. The process id comes from
 * each platform's own call.
 */
#include "radiodock/queue_readiness.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace corvix::radiodock {

#if !defined(_WIN32)
unsigned readableNow(int first, int second, int third) {
  pollfd fds[3] = {{first, POLLIN, 0}, {second, POLLIN, 0}, {third, POLLIN, 0}};
  int count;
  do {
    // A negative third descriptor shrinks the set to two. An interrupted poll is retried, and an
    // error or no ready descriptor gives 0.
    count = ::poll(fds, third < 0 ? 2 : 3, 0);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return 0;
  // Hang-up, error and an invalid descriptor count as readable, so the caller's read reports that
  // state.
  constexpr short kReadable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
  return ((fds[0].revents & kReadable) ? kFirstReadable : 0u) | ((fds[1].revents & kReadable) ? kSecondReadable : 0u) |
         ((fds[2].revents & kReadable) ? kThirdReadable : 0u);
}

long currentProcessId() { return static_cast<long>(::getpid()); }
#else
unsigned readableNow(int, int, int) { return 0; }

long currentProcessId() { return static_cast<long>(_getpid()); }
#endif

}  // namespace corvix::radiodock
