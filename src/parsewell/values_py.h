// The Python values the data context reads and writes: its neighbours' classes and
// members, conversions with the interpreter's own rules, and raising errors. Each
// function needs the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "parsewell/decoder_types.h"
#include "pyutil/export.h"

namespace corvix::parsewell {

namespace nb = nanobind;

// Neighbours' objects, looked up once and kept for the life of the process.
CORVIX_EXPORT nb::handle bleChipType();      // sensor.peerstub.BLEChipType
CORVIX_EXPORT nb::handle scrivletClass();    // sensor.scrivlet.Scrivlet
CORVIX_EXPORT nb::handle queueEmptyError();  // queue.Empty
CORVIX_EXPORT nb::handle queueFullError();   // queue.Full
CORVIX_EXPORT nb::handle asyncioModule();

// BLEChipType(value); and the value of a member, -1 for anything that is none.
CORVIX_EXPORT nb::object chipTypeMember(int64_t value);
CORVIX_EXPORT int chipTypeValue(nb::handle chip);
// PPGDataMode(value): ValueError for a value that names no mode.
CORVIX_EXPORT nb::object ppgModeMember(int64_t value);

CORVIX_EXPORT bool truth(nb::handle value);
CORVIX_EXPORT bool isMapping(nb::handle value);
// int(value) as a 64-bit integer (OverflowError beyond), and its low 64 bits.
CORVIX_EXPORT int64_t toInteger(nb::handle value);
CORVIX_EXPORT uint64_t toLowBits(nb::handle value);
// float(value).
CORVIX_EXPORT double toReal(nb::handle value);

// A bytes-like argument: a bytes object is read in place, any other bytes-like object is
// copied; TypeError naming `name` for anything else.
class CORVIX_EXPORT PackageBytes {
 public:
  PackageBytes(nb::handle value, const char* name);
  std::span<const uint8_t> view() const { return view_; }

 private:
  nb::object held_;
  std::vector<uint8_t> copy_;
  std::span<const uint8_t> view_;
};

// Raises `type(text)`; its __cause__ is `cause` when given, and with `cause` none the
// error being handled is not attached either.
[[noreturn]] CORVIX_EXPORT void raiseError(PyObject* type, const std::string& text, nb::handle cause = nb::handle());
// Raises `exception` (an instance) again as it is.
[[noreturn]] CORVIX_EXPORT void raiseAgain(nb::handle exception);

}  // namespace corvix::parsewell
