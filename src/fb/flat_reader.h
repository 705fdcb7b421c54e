// Bounds-checked reads of a FlatBuffers buffer.
//
// The schema views read buffers they did not make and cannot verify, so every
// read here checks the whole value against the buffer's end first and throws
// FlatBufferOutOfRange instead of touching a byte outside it. Values are
// little-endian, as the format stores them. Positions are absolute byte
// indexes; 64-bit so that no sum of a position and a stored 32-bit offset can
// wrap.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "pyutil/export.h"

namespace corvix::fb {

// A read that would leave the buffer, or an index beyond a vector's length.
class CORVIX_EXPORT FlatBufferOutOfRange : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class CORVIX_EXPORT FlatReader {
 public:
  // The caller keeps `data` alive and unchanged while the reader is in use.
  FlatReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t size() const { return size_; }

  // The little-endian scalar of type T at `at`.
  template <class T>
  T read(std::uint64_t at) const {
    require(at, sizeof(T));
    return load<T>(data_ + at);
  }

  // `width` bytes from `at`, checked as a whole: a run of structs costs one check,
  // and its fields are then taken out with load().
  std::span<const std::uint8_t> bytes(std::uint64_t at, std::uint64_t width) const {
    require(at, width);
    return {data_ + at, static_cast<std::size_t>(width)};
  }

  // The little-endian scalar of type T at `p`, which must lie in bytes already
  // checked.
  template <class T>
  static T load(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) value = byteswap(value);
    return value;
  }

  // The offset of a table field from the table's start, found through the
  // table's vtable; 0 when the vtable is too short to hold the entry or holds 0.
  std::uint16_t fieldOffset(std::uint64_t table, std::uint16_t vtableOffset) const;

  // The scalar field of type T of the table at `table`; 0 when the table does not
  // hold it, as the format gives absent scalars their default.
  template <class T>
  T scalarField(std::uint64_t table, std::uint16_t vtableOffset) const {
    const std::uint16_t offset = fieldOffset(table, vtableOffset);
    return offset == 0 ? T(0) : read<T>(table + offset);
  }

  // The bytes of the string that the 32-bit offset stored at `at` refers to,
  // without length prefix or terminator.
  std::span<const std::uint8_t> string(std::uint64_t at) const;

  // Position of the first element of the vector that the offset at `at` refers to.
  std::uint64_t vectorStart(std::uint64_t at) const;

  // Element count of the vector that the offset at `at` refers to.
  std::uint32_t vectorLength(std::uint64_t at) const;

  // Position of element `index` of the vector that the offset at `at` refers
  // to; the index must lie below the vector's length and the whole element
  // inside the buffer.
  std::uint64_t vectorElement(std::uint64_t at, std::int64_t index,
                               std::size_t elementSize) const;

  // Checks that `width` bytes from `at` lie inside the buffer.
  void require(std::uint64_t at, std::uint64_t width) const {
    if (at > size_ || width > size_ - at) throw outOfRange(at, width);
  }

 private:
  FlatBufferOutOfRange outOfRange(std::uint64_t at, std::uint64_t width) const;

  template <class T>
  static T byteswap(T value) {
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace corvix::fb
