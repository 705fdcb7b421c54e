// The value encodings of a package's sample area, chosen by a descriptor's
// resolution. Each codec reads one value from `p`, which the caller has checked holds
// `kWidth` bytes.
//
// Note the odd ones: resolution 7 subtracts 119 (not 128); 12 subtracts 2000 from a
// signed word; 17 is big-endian and always signed; signed 24-bit is offset binary
// (0x800000 reads 0), not two's complement; 0 is a 12-bit mantissa with a 4-bit
// exponent; 32 is a float whose raw value is 0 and to which K is not applied.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvix::parsewell {

enum class ValueCodec {
  Offset119,         // 7
  Byte,              // 8
  Word12,            // 12
  Int16Le,           // 16 signed
  Uint16Le,          // 16 unsigned
  Int16Be,           // 17
  OffsetBinary24Be,  // 24 signed
  Uint24Be,          // 24 unsigned
  Int32Le,           // 31 signed
  Uint32Le,          // 31 unsigned
  Float32Le,         // 32
  Int32Be,           // 33 signed
  Uint32Be,          // 33 unsigned
  MantissaExponent,  // 0
  Nothing,           // any other resolution: reads nothing
};

constexpr ValueCodec codecFor(int64_t resolutionBits, bool isSigned) {
  switch (resolutionBits) {
    case 7: return ValueCodec::Offset119;
    case 8: return ValueCodec::Byte;
    case 12: return ValueCodec::Word12;
    case 16: return isSigned ? ValueCodec::Int16Le : ValueCodec::Uint16Le;
    case 17: return ValueCodec::Int16Be;
    case 24: return isSigned ? ValueCodec::OffsetBinary24Be : ValueCodec::Uint24Be;
    case 31: return isSigned ? ValueCodec::Int32Le : ValueCodec::Uint32Le;
    case 32: return ValueCodec::Float32Le;
    case 33: return isSigned ? ValueCodec::Int32Be : ValueCodec::Uint32Be;
    case 0: return ValueCodec::MantissaExponent;
    default: return ValueCodec::Nothing;
  }
}

// Bytes per value that the package length check counts: an unknown resolution counts
// 2 although decoding reads nothing for it.
constexpr int64_t checkedWidth(int64_t resolutionBits) {
  switch (resolutionBits) {
    case 7: case 8: return 1;
    case 12: case 16: case 17: case 0: return 2;
    case 24: return 3;
    case 31: case 32: case 33: return 4;
    default: return 2;
  }
}

// (w >> 4) << (w & 0xF): arithmetic shift, low bits of the two's-complement form.
// Shifted as unsigned so that no argument overflows; 16-bit words never wrap.
constexpr int64_t mantissaExponent(int64_t w) {
  return static_cast<int64_t>(static_cast<uint64_t>(w >> 4) << (w & 0xF));
}

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline float leFloat(const uint8_t* p) { return std::bit_cast<float>(le32(p)); }

template <ValueCodec C>
struct Codec;

#define CORVIX_CODEC(codec, width, expr)                                   \
  template <>                                                              \
  struct Codec<ValueCodec::codec> {                                        \
    static constexpr int64_t kWidth = width;                               \
    static int64_t raw([[maybe_unused]] const uint8_t* p) { return expr; } \
  };
CORVIX_CODEC(Offset119, 1, int64_t{p[0]} - 119)
CORVIX_CODEC(Byte, 1, int64_t{p[0]})
CORVIX_CODEC(Word12, 2, int64_t{static_cast<int16_t>(le16(p))} - 2000)
CORVIX_CODEC(Int16Le, 2, static_cast<int16_t>(le16(p)))
CORVIX_CODEC(Uint16Le, 2, le16(p))
CORVIX_CODEC(Int16Be, 2, static_cast<int16_t>(be16(p)))
CORVIX_CODEC(OffsetBinary24Be, 3, ((int64_t{p[0]} << 16) | (int64_t{p[1]} << 8) | p[2]) - 0x800000)
CORVIX_CODEC(Uint24Be, 3, (int64_t{p[0]} << 16) | (int64_t{p[1]} << 8) | p[2])
CORVIX_CODEC(Int32Le, 4, static_cast<int32_t>(le32(p)))
CORVIX_CODEC(Uint32Le, 4, le32(p))
CORVIX_CODEC(Float32Le, 4, 0)
CORVIX_CODEC(Int32Be, 4, static_cast<int32_t>(be32(p)))
CORVIX_CODEC(Uint32Be, 4, be32(p))
CORVIX_CODEC(MantissaExponent, 2, mantissaExponent(static_cast<int16_t>(le16(p))))
CORVIX_CODEC(Nothing, 0, 0)
#undef CORVIX_CODEC

}  // namespace corvix::parsewell
