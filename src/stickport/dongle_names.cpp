/*
 * Pure text helpers for the dongle layer, with no shared state. They build and parse USB dongle
 * specs and identities, name loop threads, format specs and addresses for logs, check BLE
 * connection parameters and quote words for a shell.
 */
#include "stickport/dongle_names.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace corvix::stickport {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only called after isHexDigit has accepted c, so the last line covers A to F.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A USB id: one or more hexadecimal digits whose value fits 16 bits.
std::optional<uint16_t> parseId(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (!isHexDigit(c)) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(hexValue(c));
    // Checked after each digit, so 10000 fails at its fifth digit. Leading zeros are allowed, so
    // 00ff parses as 255.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<size_t> parseIndex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const size_t digit = static_cast<size_t>(c - '0');
    // The test comes before the multiply, so value * 10 + digit can never wrap size_t.
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool slotBefore(const UsbSlot& a, const UsbSlot& b) {
  if (a.bus != b.bus) return a.bus < b.bus;
  // On the same bus, ports compare element by element, and a prefix sorts first, so 1.2 precedes
  // 1.2.3.
  return std::lexicographical_compare(a.ports.begin(), a.ports.end(), b.ports.begin(), b.ports.end());
}

std::string portPath(std::span<const int64_t> ports) {
  std::string path;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i) path += '.';
    path += std::to_string(ports[i]);
  }
  return path;
}

std::string dongleSpec(const UsbSlot& slot, bool hciClass) {
  std::string spec = "usb:" + std::to_string(slot.bus) + "-" + portPath(slot.ports);
  // Bus 1 and ports {2,3} without the HCI class give usb:1-2.3!.
  if (!hciClass) spec += '!';
  return spec;
}

std::string vidPid(uint16_t vendor, uint16_t product) {
  char text[10];
  std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
  return text;
}

std::string topologyIdentity(uint16_t vendor, uint16_t product, const UsbSlot& slot) {
  // Vendor 0x1234 and product 0x5678 on bus 1, ports {2,3}, give usb:1234:5678@1:2.3.
  return "usb:" + vidPid(vendor, product) + "@" + std::to_string(slot.bus) + ":" + portPath(slot.ports);
}

std::optional<IndexedMoniker> parseIndexedMoniker(std::string_view body) {
  IndexedMoniker moniker;
  std::string_view core = body;
  if (!core.empty() && core.back() == '!') {
    // A trailing ! marks the moniker forced and is stripped before anything else is parsed.
    core.remove_suffix(1);
    moniker.forced = true;
  }
  if (core.find("+sco=") != std::string_view::npos) return std::nullopt;
  const size_t colon = core.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = core.substr(colon + 1);
  const size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  // For 1234:abcd#0, the vendor is the text before the first colon, the product lies between it
  // and #, and the index follows #. A second # makes the index fail.
  const std::optional<size_t> index = parseIndex(rest.substr(hash + 1));
  const std::optional<uint16_t> vendor = parseId(core.substr(0, colon));
  const std::optional<uint16_t> product = parseId(rest.substr(0, hash));
  if (!index || !vendor || !product) return std::nullopt;
  moniker.vendor = *vendor;
  moniker.product = *product;
  moniker.index = *index;
  return moniker;
}

std::string translatedBody(const UsbSlot& slot, bool forced) {
  std::string body = std::to_string(slot.bus) + "-" + portPath(slot.ports);
  if (forced) body += '!';
  return body;
}

std::string dongleLoopThreadName(std::string_view spec) {
  std::string name = "dongle_event_";
  // Spec usb:1-2.3 gives dongle_event_usb_1-2.3; every other character is kept.
  for (char c : spec) name += (c == ':' || c == '@') ? '_' : c;
  return name;
}

std::string specListText(std::span<const std::string> specs) {
  std::string text = "[";
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i) text += ", ";
    text += '\'';
    text += specs[i];
    text += '\'';
  }
  return text + "]";
}

std::optional<std::string> logMacOfAddress(std::string_view address) {
  if (address.empty()) return std::nullopt;
  // Only the part before the first / counts; ASCII whitespace is then trimmed from both ends.
  std::string_view mac = address.substr(0, address.find('/'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!mac.empty() && blank(mac.front())) mac.remove_prefix(1);
  while (!mac.empty() && blank(mac.back())) mac.remove_suffix(1);
  // 17 is the length of six two-digit pairs joined by five colons; the characters themselves are
  // not checked.
  if (mac.size() != 17) return std::nullopt;
  std::string upper(mac);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

bool connectionParametersAcceptable(int64_t latency, int64_t timeout) {
  if (latency < 0 || latency > 0x01F3) return false;
  // In the final test, latency 4 with timeout 10 passes (20 > 15), while latency 9 with timeout 10
  // fails (20 > 30 is false).
  if (timeout < 0x000A || timeout > 0x0C80) return false;
  // timeout * 10 ms > (1 + latency) * 7.5 ms * 2, in whole numbers.
  return 2 * timeout > 3 * (1 + latency);
}

bool scanRelatedText(std::string_view lowered) {
  // The input must already be lower-case. advertis matches both advertise and advertising.
  for (std::string_view keyword : {"scan", "advertis", "discover"})
    if (lowered.find(keyword) != std::string_view::npos) return true;
  return false;
}

std::string shellQuoted(std::string_view text) {
  if (text.empty()) return "''";
  const auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_%+,-./:=@").find(c) != std::string_view::npos;
  };
  if (std::all_of(text.begin(), text.end(), safe)) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    // Each single quote closes the quoting, adds a double-quoted quote and reopens it, so it's
    // becomes 'it'"'"'s'.
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace corvix::stickport
