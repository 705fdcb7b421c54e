#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvix {

// Writes all `count` bytes, at `offset` when given (the file position is left alone) or
// at the file position, going on after interrupted and partial writes. 0, or the errno
// of the write that failed (EIO for one that wrote nothing).
int writeFully(int fd, const void* bytes, size_t count, std::optional<uint64_t> offset = std::nullopt);

}  // namespace corvix
