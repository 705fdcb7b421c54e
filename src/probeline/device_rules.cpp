/*
 * Pure helpers for the device object: reported state names map to the enumeration by their index
 * in kReportedStateNames, states become log text, battery readings pass a hysteresis test, and
 * result texts and hex strings are read.
 */
#include "probeline/device_rules.h"

#include <iterator>

namespace corvix::probeline {

std::optional<DeviceStateEx> stateNamed(std::string_view name) {
  // A name's position in the table is its enumeration value, so the cast depends on the table
  // keeping the enumeration's order.
  for (int value = 0; value < static_cast<int>(std::size(kReportedStateNames)); ++value)
    if (name == kReportedStateNames[value]) return static_cast<DeviceStateEx>(value);
  return std::nullopt;
}

std::string stateText(DeviceStateEx state) {
  const int value = static_cast<int>(state);
  // Any value outside the table, "Invalid" included, prints as "DeviceStateEx.Invalid".
  if (value >= 0 && value < static_cast<int>(std::size(kReportedStateNames)))
    return std::string("DeviceStateEx.") + kReportedStateNames[value];
  return "DeviceStateEx.Invalid";
}

bool takesBatteryReading(int64_t held, int64_t reading) {
  // A negative held level means none is held yet, so the first reading is always taken.
  if (held < 0) return true;
  const int64_t change = reading > held ? reading - held : held - reading;
  // With held 50, a reading of 53 (change 3) is refused; 54 or 46 (change 4) is taken.
  return change >= kPowerStableBand;
}

bool isFailureText(std::string_view result) { return result.starts_with("Error") || result.starts_with("ERROR"); }

std::optional<std::string> bytesOfHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Each pair gives one byte: "4f" yields 4*16+15 = 79.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace corvix::probeline
