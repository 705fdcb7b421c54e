/*
 * Decodes little-endian payloads into flat tables. shapeOf picks each conversion's element size
 * and row width, and convertReadings checks that the bytes divide into whole rows before decoding
 * each element. int32At and floatAt read 32-bit words byte by byte, so the host's byte order does
 * not matter. halfFromInt16 rounds the 16-bit gesture samples to half precision.
 */
#include "armvale/converters.h"

#include <bit>
#include <cstring>

namespace corvix::armvale {
namespace {

// The byte size of one element and the number of elements in one row.
struct Shape {
  size_t elementSize;
  size_t width;
};

// The three fixed-point conversions and Euler fall to the default: 4-byte elements in rows of 3.
Shape shapeOf(Conversion conversion) {
  switch (conversion) {
    case Conversion::Quaternion: return {4, 4};
    case Conversion::RotationMatrix: return {4, 9};
    case Conversion::EmgGesture: return {2, 6};
    default: return {4, 3};
  }
}

// Assembles the bytes least significant first in unsigned arithmetic, so shifting in[3] by 24
// cannot overflow a signed int; bytes 00 00 01 00 give 65536.
int32_t int32At(const uint8_t* in) {
  return static_cast<int32_t>(static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
                              static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24);
}

// Reinterprets the same 32 bits as an IEEE single rather than converting the integer's value.
float floatAt(const uint8_t* in) { return std::bit_cast<float>(static_cast<uint32_t>(int32At(in))); }

}  // namespace

uint16_t halfFromInt16(int16_t value) {
  const uint16_t sign = value < 0 ? 0x8000 : 0;
  // Negating in int32 keeps -32768 exact: its magnitude 32768 does not fit an int16.
  uint32_t magnitude = value < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(value)) : static_cast<uint32_t>(value);
  if (magnitude == 0) return sign;
  // Keep 11 significant bits, rounding to nearest with ties to even.
  int top = std::bit_width(magnitude) - 1;
  // Above 11 significant bits the low bits are rounded off. For 2049 (top 11), one bit is dropped:
  // kept 1024, rest 1 equals half 1, kept is even, so it stays 2048. For 2051, kept is 1025 and
  // odd, so it rounds up to 2052.
  if (top > 10) {
    const int drop = top - 10;
    const uint32_t kept = magnitude >> drop;
    const uint32_t rest = magnitude & ((1u << drop) - 1);
    const uint32_t half = 1u << (drop - 1);
    uint32_t rounded = kept + ((rest > half || (rest == half && (kept & 1))) ? 1 : 0);
    magnitude = rounded << drop;
    // Rounding up can carry into a new top bit, as 4095 becomes 4096, so the exponent is taken
    // again.
    top = std::bit_width(magnitude) - 1;
  }
  // Normal numbers only: |value| <= 32768 lies far inside the half range.
  const uint32_t mantissa = (magnitude << (10 - std::min(top, 10))) >> std::max(top - 10, 0);
  // Exponent bias 15: the value 1 has top 0, giving exponent 15 and mantissa 0, that is 0x3C00.
  const uint16_t exponent = static_cast<uint16_t>(top + 15);
  // The mask drops the implicit leading 1 that the shifts left at bit 10.
  return static_cast<uint16_t>(sign | exponent << 10 | (mantissa & 0x3FF));
}

bool convertReadings(Conversion conversion, std::span<const uint8_t> payload, ConvertedTable& out,
                     std::string& problem) {
  const Shape shape = shapeOf(conversion);
  // Whole elements are checked before whole rows. An empty payload passes both checks and yields a
  // table of zero rows.
  if (payload.size() % shape.elementSize != 0) {
    problem = std::to_string(payload.size()) + " bytes are not a whole number of " +
              std::to_string(shape.elementSize) + "-byte elements";
    return false;
  }
  const size_t count = payload.size() / shape.elementSize;
  if (count % shape.width != 0) {
    problem = std::to_string(count) + " elements are not a whole number of rows of " + std::to_string(shape.width);
    return false;
  }
  // Replaces whatever out held before. Only EmgGesture sets half, and its values go to halves
  // while singles stays empty.
  out = ConvertedTable{shape.width, count / shape.width, conversion == Conversion::EmgGesture, {}, {}};
  const uint8_t* in = payload.data();
  if (out.half) {
    // Each sample is two bytes, low byte first, cast to int16 so that the high bit gives the sign.
    out.halves.resize(count);
    for (size_t i = 0; i < count; ++i)
      out.halves[i] = halfFromInt16(static_cast<int16_t>(in[2 * i] | in[2 * i + 1] << 8));
    return true;
  }
  out.singles.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* element = in + 4 * i;
    switch (conversion) {
      case Conversion::Euler:
      case Conversion::Quaternion:
        out.singles[i] = floatAt(element);
        break;
      // Converted without scaling; magnitudes above 2^24 lose their low bits in the float.
      case Conversion::RotationMatrix:
        out.singles[i] = static_cast<float>(int32At(element));
        break;
      default:  // the integer becomes the nearest float first, then is scaled in float
        out.singles[i] = static_cast<float>(int32At(element)) / 65536.0f;
        break;
    }
  }
  return true;
}

}  // namespace corvix::armvale
