// Argument conversions with the interpreter's own rules, for bindings that take
// loosely typed values.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/export.h"

#include <cstdint>
#include <string>

namespace corvix::py {

namespace nb = nanobind;

// Raises TypeError "Argument '<name>' has incorrect type (expected <expected>, got <type>)".
CORVIX_EXPORT [[noreturn]] void raiseArgumentType(const char* name, const char* expected, nb::handle got);

// The interpreter's integer conversion: an int (or bool) as it is, a real number cut
// toward zero, anything with __index__ or __int__ through int(); anything else is a TypeError naming
// `name`. Values beyond 64 bits raise OverflowError.
CORVIX_EXPORT int64_t toInt(nb::handle value, const char* name);

// As toInt, also refusing values outside the 32-bit range with OverflowError.
CORVIX_EXPORT int32_t toInt32(nb::handle value, const char* name);

// The value's truth as `bool(value)` gives it; an error of __bool__ is raised.
CORVIX_EXPORT bool truth(nb::handle value);

// The value's text as `str(value)` gives it.
CORVIX_EXPORT std::string text(nb::handle value);

// A real number from an int, a float or anything with __float__/__index__.
CORVIX_EXPORT double toDouble(nb::handle value, const char* name);

}  // namespace corvix::py
