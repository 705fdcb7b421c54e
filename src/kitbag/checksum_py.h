// The frame checksums as the interpreter calls them: on any indexable sequence of
// integers, with a fast path for byte buffers.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

// nanobind's namespace has hidden visibility, which would otherwise hide these
// functions inside libcorvix because their signatures use its types.
#pragma GCC visibility push(default)

namespace corvix {

// CRC-8/SMBUS of every item of `data`. Items must be integers (TypeError otherwise);
// only their low 8 bits count.
uint8_t calcCrc8(nanobind::handle data);

// Byte-swapped CRC-16/MODBUS of the first `length` items of `data`: 0xFFFF for a
// length of 0 or below, IndexError when `data` ends first, TypeError for a length
// or item that is not an integer.
uint16_t crc16Cal(nanobind::handle data, nanobind::handle length);

}  // namespace corvix

#pragma GCC visibility pop
