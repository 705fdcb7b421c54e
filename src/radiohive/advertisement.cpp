/*
 * Writes bytes as hexadecimal text, in one of two forms. The first is upper-case pairs joined by
 * colons, optionally last byte first. The second is lower-case pairs with no separators.
 */
#include "radiohive/advertisement.h"

namespace corvix::radiohive {
namespace {

void appendByte(std::string& out, uint8_t value, const char* digits) {
  // The high nibble comes first, so 0xA5 gives "A5" with the upper-case digits.
  out.push_back(digits[value >> 4]);
  out.push_back(digits[value & 0x0F]);
}

}  // namespace

std::string macText(std::span<const uint8_t> bytes, bool reversed) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  if (bytes.empty()) return out;
  // Three characters per byte, less the one missing colon: six bytes give 17. The empty check
  // above keeps this from underflowing.
  out.reserve(bytes.size() * 3 - 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(':');
    appendByte(out, reversed ? bytes[bytes.size() - 1 - i] : bytes[i], kUpper);
  }
  return out;
}

std::string hexText(std::span<const uint8_t> bytes) {
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t value : bytes) appendByte(out, value, kLower);
  return out;
}

}  // namespace corvix::radiohive
