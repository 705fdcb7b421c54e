/*
 * Implements FlatReader's table, string and vector reads. Each one follows a stored 32-bit offset
 * and checks its bounds through read, bytes or require before returning a position or bytes.
 */
#include "fb/flat_reader.h"

namespace corvix::fb {

FlatBufferOutOfRange FlatReader::outOfRange(std::uint64_t at, std::uint64_t width) const {
  return FlatBufferOutOfRange("flatbuffer read of " + std::to_string(width) + " bytes at " +
                              std::to_string(at) + " runs past the end of the " +
                              std::to_string(size_) + "-byte buffer");
}

std::uint16_t FlatReader::fieldOffset(std::uint64_t table, std::uint16_t vtableOffset) const {
  // The table starts with a signed offset back (or forward) to its vtable.
  const std::int64_t vtable = static_cast<std::int64_t>(table) - read<std::int32_t>(table);
  // A negative position would wrap once cast to unsigned, so it is refused here; for example,
  // table 8 holding offset 20 gives -12.
  if (vtable < 0) {
    throw FlatBufferOutOfRange("flatbuffer vtable position " + std::to_string(vtable) +
                               " lies before the start of the buffer");
  }
  const auto vtablePos = static_cast<std::uint64_t>(vtable);
  const std::uint16_t vtableSize = read<std::uint16_t>(vtablePos);
  // An entry at or beyond the vtable's recorded size is read as absent.
  if (vtableOffset >= vtableSize) return 0;
  return read<std::uint16_t>(vtablePos + vtableOffset);
}

std::span<const std::uint8_t> FlatReader::string(std::uint64_t at) const {
  // The length prefix sits at start and the bytes follow it; for example, at 10 holding 6 gives
  // start 16, with the data beginning at 20.
  const std::uint64_t start = at + read<std::uint32_t>(at);
  return bytes(start + 4, read<std::uint32_t>(start));
}

std::uint64_t FlatReader::vectorStart(std::uint64_t at) const {
  return at + read<std::uint32_t>(at) + 4;
}

std::uint32_t FlatReader::vectorLength(std::uint64_t at) const {
  return read<std::uint32_t>(at + read<std::uint32_t>(at));
}

std::uint64_t FlatReader::vectorElement(std::uint64_t at, std::int64_t index,
                                         std::size_t elementSize) const {
  const std::uint64_t vector = at + read<std::uint32_t>(at);
  const std::uint32_t length = read<std::uint32_t>(vector);
  // A negative index is refused rather than counted from the end.
  if (index < 0 || static_cast<std::uint64_t>(index) >= length) {
    throw FlatBufferOutOfRange("flatbuffer vector index " + std::to_string(index) +
                               " is out of range for a vector of " + std::to_string(length) +
                               " elements");
  }
  // For example, index 2 of 8-byte elements in a vector at 100 gives 120, and require then checks
  // all 8 bytes.
  const std::uint64_t element = vector + 4 + static_cast<std::uint64_t>(index) * elementSize;
  require(element, elementSize);
  return element;
}

}  // namespace corvix::fb
