/*
 * Writes a whole buffer with write or pwrite, retrying EINTR and looping over partial writes; with
 * an offset, each pwrite starts where the previous one ended.
 */
#include "fileio/write_fully.h"

#include <unistd.h>

#include <cerrno>

namespace corvix {

int writeFully(int fd, const void* bytes, size_t count, std::optional<uint64_t> offset) {
  const auto* next = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t n = offset ? ::pwrite(fd, next, count, static_cast<off_t>(*offset)) : ::write(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero-byte write would otherwise loop forever.
    if (n == 0) return EIO;
    next += n;
    count -= static_cast<size_t>(n);
    if (offset) *offset += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace corvix
