/*
 * Checks the armvale converters: int16 to half-precision rounding against a slow reference for
 * every input, fixed-point readings turned into float tables, and the refusal of data that does
 * not form whole elements and rows. The helpers build little-endian input bytes and read half bits
 * back as doubles.
 */
#include "armvale/converters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace av = corvix::armvale;

namespace {

// The value of IEEE half-precision bits (normal numbers and zero).
double halfValue(uint16_t bits) {
  // Example: 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.0; exponent 0 scales
  // the mantissa by 2^-24 without the hidden 1024.
  const int exponent = (bits >> 10) & 0x1F;
  const double magnitude = exponent == 0 ? (bits & 0x3FF) * std::ldexp(1.0, -24)
                                         : (1024 + (bits & 0x3FF)) * std::ldexp(1.0, exponent - 25);
  return bits & 0x8000 ? -magnitude : magnitude;
}

// The nearest value with 11 significant bits, ties to even, worked out the long way.
double nearestHalf(int value) {
  if (value == 0) return 0.0;
  const double magnitude = std::abs(value);
  const int top = static_cast<int>(std::floor(std::log2(magnitude)));
  // step is the weight of the 11th significant bit. For 2049, top is 11 and step is 2, so units is
  // 1024.5, a tie that stays at the even 1024 and gives 2048. For 2051, units is 1025.5, rounded
  // up from the odd 1025 to 1026, giving 2052.
  const double step = std::ldexp(1.0, top - 10);
  const double units = magnitude / step;
  double rounded = std::floor(units);
  const double rest = units - rounded;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(rounded, 2.0) == 1.0)) rounded += 1;
  return (value < 0 ? -1 : 1) * rounded * step;
}

std::vector<uint8_t> int32s(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out;
  // Low byte first: each int32 becomes four little-endian bytes.
  for (int32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  return out;
}

TEST(Converters, EverySixteenBitIntegerBecomesTheNearestHalf) {
  for (int value = -32768; value <= 32767; ++value)
    ASSERT_EQ(halfValue(av::halfFromInt16(static_cast<int16_t>(value))), nearestHalf(value)) << value;
  EXPECT_EQ(halfValue(av::halfFromInt16(2049)), 2048.0);
  EXPECT_EQ(halfValue(av::halfFromInt16(2051)), 2052.0);
  // 32767 rounds up beyond the int16 range: with step 16 it is 2047.9375 steps, which rounds to
  // 2048 steps, or 32768.
  EXPECT_EQ(halfValue(av::halfFromInt16(32767)), 32768.0);
}

TEST(Converters, FixedPointReadingsAreConvertedFirstAndScaledSecond) {
  av::ConvertedTable table;
  std::string problem;
  ASSERT_TRUE(av::convertReadings(av::Conversion::AccelerationToG,
                                  int32s({65536, -32768, 2147483647, 0, 1, -1}), table, problem));
  EXPECT_EQ(table.rows, 2u);
  EXPECT_EQ(table.width, 3u);
  // The scale here is 1/65536. 2147483647 first becomes the float 2147483648, so after scaling it
  // lands exactly on 32768 rather than just below it.
  EXPECT_EQ(table.singles, (std::vector<float>{1.0f, -0.5f, 32768.0f, 0.0f, 1.0f / 65536, -1.0f / 65536}));
  ASSERT_TRUE(av::convertReadings(av::Conversion::RotationMatrix,
                                  int32s({(1 << 24) + 1, 2, 3, 4, 5, 6, 7, 8, -9}), table, problem));
  // (1 << 24) + 1 needs 25 significant bits, so the float keeps 16777216; no scale is applied to
  // this conversion.
  EXPECT_EQ(table.singles.front(), 16777216.0f);
  EXPECT_EQ(table.singles.back(), -9.0f);
}

TEST(Converters, AnythingButWholeElementsAndWholeRowsIsRefused) {
  av::ConvertedTable table;
  std::string problem;
  EXPECT_FALSE(av::convertReadings(av::Conversion::Euler, std::vector<uint8_t>(6), table, problem));
  EXPECT_EQ(problem, "6 bytes are not a whole number of 4-byte elements");
  EXPECT_FALSE(av::convertReadings(av::Conversion::Quaternion, std::vector<uint8_t>(8), table, problem));
  EXPECT_EQ(problem, "2 elements are not a whole number of rows of 4");
  EXPECT_FALSE(av::convertReadings(av::Conversion::EmgGesture, std::vector<uint8_t>(3), table, problem));
  // Empty input is accepted: there are zero rows, yet width and the half flag are still set.
  ASSERT_TRUE(av::convertReadings(av::Conversion::EmgGesture, {}, table, problem));
  EXPECT_EQ(table.rows, 0u);
  EXPECT_EQ(table.width, 6u);
  EXPECT_TRUE(table.half);
}

TEST(Converters, FloatsPassUnchanged) {
  // The values include very small and very large magnitudes, so any scaling would show.
  const float values[4] = {0.5f, -1.25f, 3.0e-8f, 1.0e20f};
  std::vector<uint8_t> data(sizeof values);
  std::memcpy(data.data(), values, sizeof values);
  av::ConvertedTable table;
  std::string problem;
  ASSERT_TRUE(av::convertReadings(av::Conversion::Quaternion, data, table, problem));
  EXPECT_EQ(table.singles, std::vector<float>(std::begin(values), std::end(values)));
}

}  // namespace
