// Conversions between the device records and Python objects.
#pragma once

#include <nanobind/nanobind.h>

#include "peerstub/device_records.h"

// nanobind's namespace has hidden visibility, which would otherwise hide every
// function below inside libcorvix because their signatures use its types.
#pragma GCC visibility push(default)

namespace corvix {

// Checks in the order callers rely on: rssi (any number, truncated toward zero),
// then name, then address (exactly str). Raises TypeError naming the argument.
BLEDevice makeBLEDevice(nanobind::handle name, nanobind::handle address, nanobind::handle rssi);

// Text fields decode with replacement so bytes a device reported never make a
// record unreadable.
nanobind::str textValue(const std::string& text);

// Values assigned to record fields: a str for a text field, an int or bool for an
// integer field (a float is refused, not rounded). TypeError names the field.
std::string textFieldValue(nanobind::handle value, const char* field);
int64_t integerFieldValue(nanobind::handle value, const char* field);

nanobind::object deviceInfoField(const DeviceInfo& info, const DeviceInfoField& field);
// Raises TypeError, leaving the field unchanged, when the value is of the wrong kind.
void setDeviceInfoField(DeviceInfo& info, const DeviceInfoField& field, nanobind::handle value);

// Stores `value` in the class namespace directly; needed for names such as
// "__dict__" that type.__setattr__ refuses.
void setClassAttribute(nanobind::handle cls, const char* name, nanobind::handle value);

// All 37 fields as a fresh dict in declaration order.
nanobind::dict deviceInfoToDict(const DeviceInfo& info);
// The record a dict of name to value describes; fields it does not name keep their
// defaults.
DeviceInfo deviceInfoFromDict(nanobind::handle state);

}  // namespace corvix

#pragma GCC visibility pop
