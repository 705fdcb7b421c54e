// Unit converters of packed motion and gesture readings: a payload of little-endian
// elements in, a table of rows of equal width out (row i holds elements i*width to
// i*width + width - 1). They keep no state and need no interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pyutil/export.h"

namespace corvix::armvale {

enum class Conversion {
  AccelerationToG,     // i32 fixed point with 16 fraction bits -> f32, rows of 3
  GyroToDps,           // the same
  MagnetometerToUt,    // the same
  Euler,               // f32 as it is, rows of 3
  Quaternion,          // f32 as it is, rows of 4
  RotationMatrix,      // i32 -> nearest f32, rows of 9
  EmgGesture,          // i16 -> nearest f16 (IEEE half, as its bits), rows of 6
};

struct ConvertedTable {
  size_t width = 0;
  size_t rows = 0;
  bool half = false;            // the values are in `halves` instead of `singles`
  std::vector<float> singles;   // rows * width values, row by row
  std::vector<uint16_t> halves;
};

// The table of `payload`; false, with `problem` said, for a byte count that is not a
// whole number of elements or an element count that is not a whole number of rows.
CORVIX_EXPORT bool convertReadings(Conversion conversion, std::span<const uint8_t> payload, ConvertedTable& out,
                                   std::string& problem);

// The IEEE half-precision bits nearest to `value` (ties to even).
CORVIX_EXPORT uint16_t halfFromInt16(int16_t value);

}  // namespace corvix::armvale
