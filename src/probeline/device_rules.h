// The device object's rules that need no interpreter: its constants, the state names
// the worker reports, the battery hysteresis and the reading of result texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "peerstub/device_records.h"
#include "pyutil/export.h"

namespace corvix::probeline {

inline constexpr const char* kLogTag = "Probeline";
inline constexpr const char* kServiceGuid = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kRfstarServiceGuid = "00001812-0000-1000-8000-00805f9b34fb";
// A battery reading that moves less than this from the level held is not taken.
inline constexpr int64_t kPowerStableBand = 4;
inline constexpr double kRecoveryStuckCheckSeconds = 40.0;
inline constexpr int kRecoveryStuckMax = 3;
// The limit of an init, bridge and request alike.
inline constexpr double kInitTimeoutSeconds = 20.0;
// The connect limit while the worker runs on USB dongles.
inline constexpr double kDongleConnectTimeoutSeconds = 25.0;

// The state names the worker reports, in the order of the enumeration; "Invalid" is
// never reported and has no entry.
inline constexpr const char* kReportedStateNames[] = {"Disconnected", "Connecting", "Connected", "Ready",
                                                      "Disconnecting"};

// The state a reported name stands for; nothing for any other name.
CORVIX_EXPORT std::optional<DeviceStateEx> stateNamed(std::string_view name);

// "DeviceStateEx.Ready": the enumeration and the member, as log lines print a state.
CORVIX_EXPORT std::string stateText(DeviceStateEx state);

// Whether a battery reading (not negative) replaces the level held: the first one
// always, later ones only when they move at least the stable band.
CORVIX_EXPORT bool takesBatteryReading(int64_t held, int64_t reading);

// A result text that reports a failure: it begins "Error" or "ERROR".
CORVIX_EXPORT bool isFailureText(std::string_view result);

// Bytes from hexadecimal digit pairs, as a scan record carries service data; nothing
// for an odd length or a character that is not a hexadecimal digit.
CORVIX_EXPORT std::optional<std::string> bytesOfHex(std::string_view hex);

}  // namespace corvix::probeline
