// Service data from any transmitter, written as the device MAC and as the hexadecimal
// text of a scan record: every byte is written, in order or reversed, and nothing is read
// past the input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "radiohive/advertisement.h"

namespace rh = corvix::radiohive;

namespace {

int digit(char c, bool upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
  std::abort();
}

uint8_t byteAt(const std::string& text, size_t at, bool upper) {
  return static_cast<uint8_t>(digit(text[at], upper) * 16 + digit(text[at + 1], upper));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string hex = rh::hexText(bytes);
  if (hex.size() != 2 * size) std::abort();
  for (bool reversed : {false, true}) {
    const std::string mac = rh::macText(bytes, reversed);
    if (mac.size() != (size == 0 ? 0 : 3 * size - 1)) std::abort();
    for (size_t i = 0; i < size; ++i) {
      if (i > 0 && mac[3 * i - 1] != ':') std::abort();
      if (byteAt(mac, 3 * i, true) != bytes[reversed ? size - 1 - i : i]) std::abort();
      if (byteAt(hex, 2 * i, false) != bytes[i]) std::abort();
    }
  }
  return 0;
}
