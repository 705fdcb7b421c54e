// How the worker writes the bytes of an advertisement's service data: as the device MAC
// that keys every per-device table, and as the hexadecimal text of a scan record.
//
// Advertisements come from any transmitter, so the bytes are whatever arrived: every
// length is written out whole (seven bytes give seven groups, none give the empty text).
// Pure functions: no interpreter, no allocation beyond the result.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvix::radiohive {

// Each byte as two upper-case hexadecimal digits, joined by ":"; `reversed` takes the
// last byte first (the byte order of the 0x1812 service data).
std::string macText(std::span<const uint8_t> bytes, bool reversed);

// Each byte as two lower-case hexadecimal digits, without separators.
std::string hexText(std::span<const uint8_t> bytes);

}  // namespace corvix::radiohive
