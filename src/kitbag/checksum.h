// Frame checksums of the device data streams.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvix {

// CRC-8/SMBUS (polynomial 0x07, initial value 0, no reflection, no final XOR).
uint8_t crc8(const uint8_t* data, size_t length) noexcept;

// CRC-16/MODBUS of `length` bytes with its two bytes exchanged: the high byte of the
// result is the low byte of the standard value, which is how frames carry it.
uint16_t crc16Swapped(const uint8_t* data, size_t length) noexcept;

}  // namespace corvix
