#include "fb/flat_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using corvix::fb::FlatBufferOutOfRange;
using corvix::fb::FlatReader;

// A table at 8 whose vtable (at 0) holds two fields: a uint32 at table+4 and an
// offset at table+8 to a vector/string at 20 holding 3, then bytes 'a' 'b' 'c'.
std::vector<std::uint8_t> smallTable() {
  return {
      8, 0, 12, 0, 4, 0, 8, 0,      // vtable: size 8, table size 12, fields at 4 and 8
      8, 0, 0, 0,                   // table: soffset 8 back to the vtable
      0x78, 0x56, 0x34, 0x12,       // field 0: 0x12345678
      4, 0, 0, 0,                   // field 1: offset 4 from here (16) to 20
      3, 0, 0, 0, 'a', 'b', 'c', 0  // length 3, elements
  };
}

TEST(FlatReader, ReadsFieldsThroughTheVtable) {
  const auto buffer = smallTable();
  const FlatReader reader(buffer.data(), buffer.size());
  EXPECT_EQ(reader.fieldOffset(8, 4), 4);
  EXPECT_EQ(reader.read<std::uint32_t>(8 + 4), 0x12345678u);
  EXPECT_EQ(reader.fieldOffset(8, 6), 8);
  EXPECT_EQ(reader.fieldOffset(8, 8), 0);  // beyond the vtable: absent
  const auto text = reader.string(16);
  EXPECT_EQ(std::string(text.begin(), text.end()), "abc");
  EXPECT_EQ(reader.vectorLength(16), 3u);
  EXPECT_EQ(reader.vectorStart(16), 24u);
  EXPECT_EQ(reader.vectorElement(16, 2, 1), 26u);
}

TEST(FlatReader, RefusesEveryReadThatWouldLeaveTheBuffer) {
  auto buffer = smallTable();
  const FlatReader reader(buffer.data(), buffer.size());
  EXPECT_THROW(reader.read<std::uint32_t>(buffer.size() - 3), FlatBufferOutOfRange);
  EXPECT_THROW(reader.read<std::uint8_t>(buffer.size()), FlatBufferOutOfRange);
  EXPECT_THROW(reader.read<std::uint64_t>(UINT64_MAX - 2), FlatBufferOutOfRange);
  EXPECT_THROW(reader.vectorElement(16, 3, 1), FlatBufferOutOfRange);
  EXPECT_THROW(reader.vectorElement(16, -1, 1), FlatBufferOutOfRange);
  EXPECT_THROW(reader.vectorElement(16, 0, 40), FlatBufferOutOfRange);  // element past the end

  buffer[20] = 200;  // length beyond the buffer
  const FlatReader longString(buffer.data(), buffer.size());
  EXPECT_THROW(longString.string(16), FlatBufferOutOfRange);
  EXPECT_EQ(longString.vectorLength(16), 200u);  // the length itself still reads

  buffer[8] = 12;  // vtable before the start of the buffer
  const FlatReader badVtable(buffer.data(), buffer.size());
  EXPECT_THROW(badVtable.fieldOffset(8, 4), FlatBufferOutOfRange);

  const FlatReader truncated(buffer.data(), 10);
  EXPECT_THROW(truncated.fieldOffset(8, 4), FlatBufferOutOfRange);
  const FlatReader empty(nullptr, 0);
  EXPECT_THROW(empty.read<std::uint8_t>(0), FlatBufferOutOfRange);
}

}  // namespace
