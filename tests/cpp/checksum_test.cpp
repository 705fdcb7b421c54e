#include "kitbag/checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Checksum, Crc8CheckValues) {
  EXPECT_EQ(corvix::crc8(bytes("123456789"), 9), 0xF4);
  EXPECT_EQ(corvix::crc8(bytes("abc"), 3), 0x5F);
  EXPECT_EQ(corvix::crc8(nullptr, 0), 0);
}

TEST(Checksum, Crc16CheckValuesAreByteSwappedModbus) {
  EXPECT_EQ(corvix::crc16Swapped(bytes("123456789"), 9), 0x374B);
  EXPECT_EQ(corvix::crc16Swapped(bytes("abc"), 3), 0x4957);
  EXPECT_EQ(corvix::crc16Swapped(nullptr, 0), 0xFFFF);
}

}  // namespace
