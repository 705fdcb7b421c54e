#include "kitbag/checksum.h"

#include <array>

namespace corvix {
namespace {

constexpr std::array<uint8_t, 256> makeCrc8Table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint8_t crc = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> makeModbusTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrc8Table = makeCrc8Table();
constexpr auto kModbusTable = makeModbusTable();

// Slicing by eight: row k gives the register after a byte followed by k zero bytes, so
// eight bytes fold in with eight independent lookups instead of a chain of eight (the
// check of every data frame, the pump's largest single cost before).
constexpr std::array<std::array<uint8_t, 256>, 8> makeCrc8Slices() {
  std::array<std::array<uint8_t, 256>, 8> rows{};
  rows[0] = kCrc8Table;
  for (size_t k = 1; k < rows.size(); ++k)
    for (int i = 0; i < 256; ++i) rows[k][i] = kCrc8Table[rows[k - 1][i]];
  return rows;
}

constexpr auto kCrc8Slices = makeCrc8Slices();

}  // namespace

uint8_t crc8(const uint8_t* data, size_t length) noexcept {
  uint8_t crc = 0;
  const auto& t = kCrc8Slices;
  for (; length >= 8; data += 8, length -= 8)
    crc = t[7][crc ^ data[0]] ^ t[6][data[1]] ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^ t[2][data[5]] ^
          t[1][data[6]] ^ t[0][data[7]];
  for (; length > 0; ++data, --length) crc = kCrc8Table[crc ^ *data];
  return crc;
}

uint16_t crc16Swapped(const uint8_t* data, size_t length) noexcept {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kModbusTable[(crc ^ data[i]) & 0xFF]);
  return static_cast<uint16_t>((crc << 8) | (crc >> 8));
}

}  // namespace corvix
