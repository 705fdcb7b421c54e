// Argument conversions with the interpreter's own rules, for bindings that take
// loosely typed values.
#pragma once

#include <nanobind/nanobind.h>

#include "base/clock.h"
#include "pyutil/export.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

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

// --- Text. Every Python text the kit turns into bytes passes here. A str may hold lone
// surrogates (os.listdir() gives them for a file name that is not UTF-8), which have no
// UTF-8 form: data is refused with an error naming the argument, a log line shows them
// escaped, and a path takes them back to the bytes they stand for.

// The UTF-8 of a str argument. TypeError naming `name` for anything but a str;
// UnicodeEncodeError naming `name` for a text that UTF-8 cannot hold.
CORVIX_EXPORT std::string utf8(nb::handle value, const char* name);

// The UTF-8 of a str for a log line or a message, a lone surrogate written as its backslash
// escape (as the "backslashreplace" error handler writes it); never an encoding error. The
// view points into the str or into `storage`, and lives as long as the one it points into.
CORVIX_EXPORT std::string_view escapedUtf8(nb::handle str, std::string& storage);
CORVIX_EXPORT std::string escapedUtf8(nb::handle str);

// The value's text as `str(value)` gives it, as escapedUtf8 writes it; an error of
// __str__ is raised.
CORVIX_EXPORT std::string text(nb::handle value);

// A path argument (str, bytes or os.PathLike) as the bytes the file system sees, by
// os.fsencode's rules, so a surrogate-escaped name is the file it names. TypeError naming
// `name` for anything else; UnicodeEncodeError or ValueError naming `name` for a text the
// file system encoding cannot hold or a path holding a NUL.
CORVIX_EXPORT std::string fileSystemPath(nb::handle value, const char* name);

// As fileSystemPath, with nothing in place of the error for a text that names no file.
CORVIX_EXPORT std::optional<std::string> fileSystemPathIfValid(nb::handle value, const char* name);

// The text of file system bytes, as os.fsdecode gives it.
CORVIX_EXPORT nb::str fileSystemText(std::string_view path);

// A real number from an int, a float or anything with __float__/__index__.
CORVIX_EXPORT double toDouble(nb::handle value, const char* name);

// --- Time and limit arguments of the public operations: one rule for all. The value is a
// real number (a bool is none: TypeError naming `name`) within the operation's range,
// checked before anything is sent; outside it (NaN and infinities included) it is refused
// with ValueError "<name> must be between <low> and <high> <unit>, not <value>".

// Waits in seconds reach as far as the kit's clock takes one, either way: a wait of zero or
// less ends at once.
inline constexpr double kMostSeconds = kLongestWaitSeconds;
// Periods and spans in milliseconds, and counts: what a 32-bit integer holds (a period of
// about 24.8 days).
inline constexpr int64_t kMostMilliseconds = std::numeric_limits<int32_t>::max();
inline constexpr int64_t kMostCount = std::numeric_limits<int32_t>::max();

CORVIX_EXPORT double numberInRange(nb::handle value, const char* name, double low, double high, const char* unit);
// As numberInRange, the value cut toward zero to an integer first, as int() does.
CORVIX_EXPORT int64_t integerInRange(nb::handle value, const char* name, int64_t low, int64_t high, const char* unit);
// A wait in seconds: numberInRange within -kMostSeconds..kMostSeconds.
CORVIX_EXPORT double secondsInRange(nb::handle value, const char* name);

}  // namespace corvix::py
