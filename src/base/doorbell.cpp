#include "base/doorbell.h"

#if defined(__linux__)
#include <sys/eventfd.h>
#endif
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace corvix {

std::shared_ptr<Doorbell> Doorbell::open() {
#if defined(__linux__)
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<Doorbell>(new Doorbell(fd, fd));
#elif !defined(_WIN32)
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  for (int fd : fds) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return std::shared_ptr<Doorbell>(new Doorbell(fds[0], fds[1]));
#else
  return nullptr;  // the loops there watch no descriptors: the waiter keeps its timer
#endif
}

Doorbell::~Doorbell() {
#if !defined(_WIN32)
  close(readFd_);
  if (writeFd_ != readFd_) close(writeFd_);
#endif
}

void Doorbell::ring() {
  if (!armed_.exchange(false, std::memory_order_seq_cst)) return;
#if !defined(_WIN32)
  const uint64_t one = 1;  // an eventfd takes eight bytes; a pipe, any
  // A full pipe or counter is readable already: nothing is lost by a failed write.
  [[maybe_unused]] const ssize_t written = write(writeFd_, &one, sizeof one);
#endif
}

void Doorbell::drain() {
#if !defined(_WIN32)
  uint64_t buffer[8];
  // One read empties an eventfd's counter; a pipe is read until it is empty.
  while (read(readFd_, buffer, sizeof buffer) > 0 && readFd_ != writeFd_) {
  }
#endif
}

}  // namespace corvix
