// How the kit names USB BLE dongles, and the other texts of the dongle module built from
// outside input (transport monikers, device addresses, log records).
//
// A dongle spec names a physical USB slot, "usb:" bus "-" port path, with "!" for a
// dongle opened in forced mode (usb:3-2.1!); its topology identity adds the model,
// "usb:" vid ":" pid "@" bus ":" port path (usb:10d7:b012@3:2.1). A moniker body of the
// form vid ":" pid "#" index names the index-th dongle of one model in topology order:
// bus ascending, then the port path number by number, a path that begins a longer one
// first. Every function here is pure: no USB access, no interpreter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvix::stickport {

// The component tag of the module's log lines.
inline constexpr const char* kLogTag = "Stickport";

// Where one USB device sits: its bus number and the ports from the root hub down.
struct UsbSlot {
  int64_t bus = 0;
  std::vector<int64_t> ports;
};

// Topology order of slots, stable: callers keep the enumeration order of equal keys.
bool slotBefore(const UsbSlot& a, const UsbSlot& b);

// "2.1.4" for the ports 2, 1, 4.
std::string portPath(std::span<const int64_t> ports);

// "usb:" bus "-" path, and "!" unless the device announces the Bluetooth HCI class.
std::string dongleSpec(const UsbSlot& slot, bool hciClass);

// "usb:vvvv:pppp@" bus ":" path, ids as four lower-case hexadecimal digits.
std::string topologyIdentity(uint16_t vendor, uint16_t product, const UsbSlot& slot);

// "vvvv:pppp", lower-case hexadecimal.
std::string vidPid(uint16_t vendor, uint16_t product);

// A moniker body vid ":" pid "#" index, optionally ending in "!" (the forced-mode mark),
// the ids hexadecimal (either case) and the index decimal (leading zeros allowed). None for
// every other text, including a body with "+sco=". Ids or an index too large to name a
// device are refused too: no device could match them.
struct IndexedMoniker {
  uint16_t vendor = 0;
  uint16_t product = 0;
  size_t index = 0;
  bool forced = false;
};
std::optional<IndexedMoniker> parseIndexedMoniker(std::string_view body);

// The translated body for the slot the moniker picked: bus "-" path, then "!" when forced.
std::string translatedBody(const UsbSlot& slot, bool forced);

// The name of a dongle's event-loop thread: "dongle_event_" and the spec with every ":"
// and "@" made "_".
std::string dongleLoopThreadName(std::string_view spec);

// ['a', 'b'] ("[]" when empty): lists of specs as the log lines write them.
std::string specListText(std::span<const std::string> specs);

// The MAC a device's log lines are routed by: the address before any "/" (an address-type
// suffix), stripped of blanks and upper-cased, when that is 17 characters long.
std::optional<std::string> logMacOfAddress(std::string_view address);

// True when a connection-parameter request of a peripheral asks for what a link at the
// kit's 7.5 ms interval can honour (Bluetooth Core, Vol 3 Part A 4.20 and Vol 4 Part E
// 7.8.18): latency 0 to 499 connection events, supervision time-out 10 to 3200 (units of
// 10 ms), and a time-out longer than (1 + latency) * interval * 2.
bool connectionParametersAcceptable(int64_t latency, int64_t timeout);

// True when a library's log line (its logger name, a blank and its message, lower-cased)
// is about scanning: it holds "scan", "advertis" or "discover".
bool scanRelatedText(std::string_view lowered);

// A path or argument quoted for a POSIX shell the way the terminal runner writes it: the
// empty text as '', a text of letters, digits and _ % + , - . / : = @ unchanged, anything
// else in single quotes with each ' written '"'"'.
std::string shellQuoted(std::string_view text);

}  // namespace corvix::stickport
