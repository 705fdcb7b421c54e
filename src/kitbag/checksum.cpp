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

}  // namespace

uint8_t crc8(const uint8_t* data, size_t length) noexcept {
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = kCrc8Table[crc ^ data[i]];
  return crc;
}

uint16_t crc16Swapped(const uint8_t* data, size_t length) noexcept {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kModbusTable[(crc ^ data[i]) & 0xFF]);
  return static_cast<uint16_t>((crc << 8) | (crc >> 8));
}

}  // namespace corvix
