/*
 * Appends cell texts to a caller's string: doubles in shortest round-trip digits laid out in
 * positional or exponent form, integers, bytes as hex, code names with a hex fallback, and local
 * times. appendFloat sends whole values to appendInteger and otherwise reparses the digits and
 * exponent that std::to_chars writes in scientific form, so it can place the decimal point itself.
 * TimeText keeps the formatted text of the last whole second it converted, so a call within that
 * second builds only the microsecond fraction.
 */
#include "tabulant/cell_text.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace corvix::tabulant {

void appendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // A whole number below 2^53 (a rate, a zero) is its integer's digits: every integer
  // there is a double of its own, so no shorter digits read back as it.
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    // std::fabs drops the sign, so signbit is what keeps negative zero as "-0.0".
    if (std::signbit(value)) out += '-';
    appendInteger(out, static_cast<int64_t>(std::fabs(value)));
    out += ".0";
    return;
  }
  // Scientific form without a precision gives the shortest round-trip digits: d[.ddd]e±XX.
  char text[48];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  std::string_view form(text, static_cast<size_t>(written.ptr - text));
  if (form.front() == '-') {
    out += '-';
    form.remove_prefix(1);
  }
  const size_t e = form.find('e');
  char digits[24];
  size_t count = 0;
  // The mantissa's digits without the point; for 1.25e-03 they are 125 with count 3. A shortest
  // round-trip double has at most 17 significant digits, so 24 slots are enough.
  for (char c : form.substr(0, e))
    if (c != '.') digits[count++] = c;
  std::string_view exponentText = form.substr(e + 1);
  const bool negativeExponent = exponentText.front() == '-';
  exponentText.remove_prefix(1);  // the sign, always written
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  if (negativeExponent) exponent = -exponent;

  if (exponent >= -4 && exponent <= 15) {
    // 1.25e-03 gives "0.", then two zeros, then 125, which is 0.00125.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, count);
      return;
    }
    const size_t whole = static_cast<size_t>(exponent) + 1;
    // Only whole values from 2^53 up to below 1e16 reach this branch: 9007199254740994 gives 16
    // digits with whole 16, so it is written as 9007199254740994.0.
    if (count <= whole) {
      out.append(digits, count);
      out.append(whole - count, '0');
      out += ".0";
    } else {
      // 1.25e+01 gives whole 2, so the text is 12.5.
      out.append(digits, whole);
      out += '.';
      out.append(digits + whole, count - whole);
    }
    return;
  }
  // 1e-05 has the single digit 1, so no point is written, then e, -, a padding 0 and 5.
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits + 1, count - 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  appendInteger(out, magnitude);
}

void appendInteger(std::string& out, int64_t value) {
  // Counts, channels and indices are mostly below 100.
  if (value >= 0 && value < 100) {
    if (value >= 10) out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
    return;
  }
  char text[24];
  // Negative values and values of 100 or more go through to_chars; an int64 needs at most 20
  // characters including the sign.
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  out.append(text, static_cast<size_t>(written.ptr - text));
}

namespace {

// The two digits of every byte, stored as they are written.
constexpr std::array<std::array<char, 2>, 256> makeHexPairs() {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  // The high nibble comes first, so byte 0xa5 stores 'a' then '5'.
  for (int byte = 0; byte < 256; ++byte) pairs[byte] = {kDigits[byte >> 4], kDigits[byte & 0x0F]};
  return pairs;
}

constexpr auto kHexPairs = makeHexPairs();

}  // namespace

void appendHex(std::string& out, std::span<const uint8_t> bytes) {
  const size_t at = out.size();
  // The string is resized once and the pairs are written in place; an empty span leaves out
  // unchanged.
  out.resize(at + 2 * bytes.size());
  char* to = out.data() + at;
  for (uint8_t byte : bytes) {
    std::memcpy(to, kHexPairs[byte].data(), 2);
    to += 2;
  }
}

void appendCodeName(std::string& out, const char* name, int64_t code) {
  if (name) {
    out += name;
    return;
  }
  out += "0x";
  if (code < 0) out += '-';
  // Negating in unsigned arithmetic also gives the magnitude of INT64_MIN without overflow.
  const uint64_t magnitude = code < 0 ? 0 - static_cast<uint64_t>(code) : static_cast<uint64_t>(code);
  char text[20];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, magnitude, 16);
  const size_t digits = static_cast<size_t>(written.ptr - text);
  // The interpreter's "02x" pads to a width of two that counts the sign.
  if (digits + (code < 0 ? 1 : 0) < 2) out += '0';
  out.append(text, digits);
}

namespace {

// The interpreter's round half to even of a double.
double roundHalfEven(double x) {
  double rounded = std::round(x);
  // std::round moves halves away from zero; at an exact half, twice the rounded half picks the
  // even neighbour: 2.5 gives 2*round(1.25) = 2, and 3.5 gives 4.
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

void appendTwo(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

void TimeText::append(std::string& out, double seconds) {
  if (std::isnan(seconds)) throw TimeTextError(TimeTextError::Kind::Value, "Invalid value NaN (not a number)");
  double whole = 0.0;
  double micro = roundHalfEven(std::modf(seconds, &whole) * 1e6);
  // Rounding can reach 1e6 (0.9999996 s), which carries into the next second. A negative instant
  // borrows a second instead: -1.25 gives whole -1 and micro -250000, which becomes whole -2 and
  // micro 750000.
  if (micro >= 1e6) {
    micro -= 1e6;
    whole += 1.0;
  } else if (micro < 0) {
    micro += 1e6;
    whole -= 1.0;
  }
  static_assert(sizeof(std::time_t) == 8, "a 64-bit time_t");
  // The negated test also rejects infinities; 2^63 itself is out of range.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
    throw TimeTextError(TimeTextError::Kind::Overflow, "timestamp out of range for platform time_t");
  const std::time_t second = static_cast<std::time_t>(whole);
  if (!cached_ || second != cachedSecond_) {
    std::tm local{};
    // errno is cleared so that a failure that sets no errno is reported as EINVAL.
    errno = 0;
    if (!localtime_r(&second, &local)) {
      const int error = errno ? errno : EINVAL;
      throw TimeTextError(TimeTextError::Kind::System, std::strerror(error), error);
    }
    const long long year = static_cast<long long>(local.tm_year) + 1900;
    if (year < 1 || year > 9999)
      throw TimeTextError(TimeTextError::Kind::Value, "year " + std::to_string(year) + " is out of range");
    std::string text;
    text.reserve(19);
    const int y = static_cast<int>(year);
    // The year is written as two pairs so it always has four digits: 987 gives 09 and 87.
    appendTwo(text, y / 100);
    appendTwo(text, y % 100);
    text += '-';
    appendTwo(text, local.tm_mon + 1);
    text += '-';
    appendTwo(text, local.tm_mday);
    text += 'T';
    appendTwo(text, local.tm_hour);
    text += ':';
    appendTwo(text, local.tm_min);
    text += ':';
    appendTwo(text, local.tm_sec > 59 ? 59 : local.tm_sec);  // a leap second reads as :59
    // The cache changes only after a successful conversion, so a thrown error keeps the previous
    // second's text. The text is 19 characters, within the 32-byte array.
    std::memcpy(cachedText_, text.data(), text.size());
    cachedLength_ = text.size();
    cachedSecond_ = second;
    cached_ = true;
  }
  out.append(cachedText_, cachedLength_);
  const int microseconds = static_cast<int>(micro);
  if (microseconds != 0) {
    char fraction[7] = {'.'};
    // Digits are filled from the right and padded with zeros to six, keeping trailing zeros: 1500
    // gives .001500.
    for (int i = 6, rest = microseconds; i > 0; --i, rest /= 10) fraction[i] = static_cast<char>('0' + rest % 10);
    out.append(fraction, 7);
  }
}

}  // namespace corvix::tabulant
