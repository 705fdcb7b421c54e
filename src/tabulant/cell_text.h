// The texts of the converter's CSV cells, written the way the interpreter writes the same
// values (repr of a float, str of an int, isoformat of a local datetime), so that a file
// reads the same whichever road made it. Each function appends to `out`; none takes the
// interpreter lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvix::tabulant {

// repr() of a double: the shortest digits that read back as the same value; positional
// while the first significant digit's decimal exponent lies in -4..15 (with ".0" when there
// is no fraction), exponent form otherwise (1e-05, 1.5e+16); nan, inf, -inf, -0.0.
void appendFloat(std::string& out, double value);

void appendInteger(std::string& out, int64_t value);

// Two lower-case hexadecimal digits per byte.
void appendHex(std::string& out, std::span<const uint8_t> bytes);

// A one-byte code's member name, or "0x" and at least two lower-case hex digits of the code
// when `name` is null (a code no member has).
void appendCodeName(std::string& out, const char* name, int64_t code);

// Why an instant has no time text, in the interpreter's terms: an OverflowError for an
// instant beyond the platform's time_t, an OSError (with `errorNumber`) when the local-time
// conversion refuses it, a ValueError for NaN or for a local year outside 1..9999.
class TimeTextError : public std::runtime_error {
 public:
  enum class Kind { Overflow, System, Value };
  TimeTextError(Kind kind, const std::string& what, int errorNumber = 0)
      : std::runtime_error(what), kind_(kind), errorNumber_(errorNumber) {}
  Kind kind() const { return kind_; }
  int errorNumber() const { return errorNumber_; }

 private:
  Kind kind_;
  int errorNumber_;
};

// The time text of an instant: local calendar time YYYY-MM-DDTHH:MM:SS, then "." and six
// digits of microseconds unless they are zero; no zone. The microseconds are those of the
// interpreter's datetime.fromtimestamp: the fraction of the seconds rounded half to even.
// Keeps the text of the last whole second it converted, since rows come in bursts within
// one second. The local zone is the C library's, as the interpreter's conversion uses it.
class TimeText {
 public:
  // Throws TimeTextError.
  void append(std::string& out, double seconds);
  // The time of a recording's record: milliseconds since the epoch, divided as a double.
  void appendMilliseconds(std::string& out, uint64_t ms) { append(out, static_cast<double>(ms) / 1000.0); }

 private:
  bool cached_ = false;
  std::time_t cachedSecond_ = 0;
  char cachedText_[32] = {};
  size_t cachedLength_ = 0;
};

}  // namespace corvix::tabulant
