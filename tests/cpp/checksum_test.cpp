/*
 * Pins crc8 and crc16Swapped to known check values, and checks crc8 against a bit-at-a-time
 * reference over many lengths at each of eight start offsets.
 */
#include "kitbag/checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Views the string's storage as unsigned bytes without copying it.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Checksum, Crc8CheckValues) {
  EXPECT_EQ(corvix::crc8(bytes("123456789"), 9), 0xF4);
  EXPECT_EQ(corvix::crc8(bytes("abc"), 3), 0x5F);
  // Empty input returns the initial register, 0.
  EXPECT_EQ(corvix::crc8(nullptr, 0), 0);
}

TEST(Checksum, Crc8OfEveryLengthAndAlignmentIsTheBitwiseOne) {
  // The register shifted one bit at a time, as the polynomial defines it.
  const auto bitwise = [](const uint8_t* data, size_t length) {
    // The register starts at 0 and is returned with no final XOR, matching the crc8 check values
    // above.
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
      crc ^= data[i];
      for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
  };
  std::string data;
  // Fills the buffer with deterministic, varied bytes so that a table or word-at-a-time path meets
  // non-repeating data.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 167 + 13) ^ (i >> 3)));
  // Start offsets 0 to 7 place the data at every alignment relative to an 8-byte word.
  for (size_t start = 0; start < 8; ++start)
    for (size_t length = 0; start + length <= data.size(); length += 1 + length / 16)
      ASSERT_EQ(corvix::crc8(bytes(data) + start, length), bitwise(bytes(data) + start, length)) << start << "+" << length;
}

TEST(Checksum, Crc16CheckValuesAreByteSwappedModbus) {
  EXPECT_EQ(corvix::crc16Swapped(bytes("123456789"), 9), 0x374B);
  EXPECT_EQ(corvix::crc16Swapped(bytes("abc"), 3), 0x4957);
  // Empty input returns the initial value 0xFFFF unchanged.
  EXPECT_EQ(corvix::crc16Swapped(nullptr, 0), 0xFFFF);
}

}  // namespace
