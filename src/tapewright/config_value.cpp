/*
 * Implements ConfigValue's map lookup and update, and the conversion rules the header declares.
 * Text is read by trimming ASCII blanks, taking one optional sign by hand, then reading digits
 * (parseInteger) or handing the rest to std::from_chars (parseReal). textOf turns any value into
 * text through integerText and realText; packCString and formatMac both build on textOf. Integers
 * are held in 128 bits and saturated at 2^100, so even a very long digit run cannot overflow. Map
 * operations are linear scans over the entries in insertion order.
 */
#include "tapewright/config_value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace corvix::tapewright {
namespace {

// Integers beyond this magnitude are kept saturated here: far outside every field.
constexpr ConfigInteger kIntegerLimit = static_cast<ConfigInteger>(1) << 100;

// The ASCII blanks: space, plus '\t' through '\r' (tab, newline, vertical tab, form feed, carriage
// return).
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Takes exactly one sign. An empty text, a lone sign, or any non-digit after the sign gives
// nothing. Example: "  -42 " trims to "-42", which gives -42.
std::optional<ConfigInteger> parseInteger(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  ConfigInteger magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once the magnitude reaches the limit it stops growing, but later characters are still
    // checked. It can reach at most just under 10 * 2^100, well inside 128 bits, and the next step
    // saturates it.
    if (magnitude < kIntegerLimit) magnitude = magnitude * 10 + (c - '0');
  }
  if (magnitude > kIntegerLimit) magnitude = kIntegerLimit;
  return negative ? -magnitude : magnitude;
}

// The sign is stripped here and a second sign is rejected below, so "+-1" gives nothing.
// from_chars also accepts "inf" and "nan" in any case, and the whole remaining text must be
// consumed.
std::optional<double> parseReal(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; the interpreter
    // gives an infinity or zero.
    const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                      text[text.find_first_of("eE") + 1] == '-';
    // Example: "1e-400" becomes 0.0 and "1e400" becomes infinity; the sign taken earlier is
    // applied afterwards.
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

ConfigValue::ConfigValue(ConfigMap map) : value_(std::move(map)) {}
ConfigValue::ConfigValue(ConfigSequence sequence) : value_(std::move(sequence)) {}

// Returns the first entry whose key matches.
const ConfigValue* ConfigValue::find(std::string_view key) const {
  if (kind() != Kind::Map) return nullptr;
  for (const ConfigEntry& entry : map())
    if (entry.key == key) return &entry.value;
  return nullptr;
}

// Throws std::bad_variant_access when this value is not a map. Because a matching key is replaced,
// set never adds a duplicate key.
void ConfigValue::set(std::string_view key, ConfigValue value) {
  ConfigMap& entries = map();
  for (ConfigEntry& entry : entries) {
    if (entry.key == key) {
      entry.value = std::move(value);
      return;
    }
  }
  entries.push_back({std::string(key), std::move(value)});
}

// Values are equal only when they have the same kind and equal content. Map entries are compared
// in order, so the same entries in a different order are unequal, and a NaN real is never equal to
// itself.
bool ConfigValue::operator==(const ConfigValue& other) const { return value_ == other.value_; }

bool flagOf(const ConfigValue& value) {
  switch (value.kind()) {
    case ConfigValue::Kind::Null: return false;
    case ConfigValue::Kind::Boolean: return value.boolean();
    case ConfigValue::Kind::Integer: return value.integer() != 0;
    case ConfigValue::Kind::Real: return value.real() != 0.0;  // NaN is true
    case ConfigValue::Kind::Text: return !value.text().empty();
    case ConfigValue::Kind::Map: return !value.map().empty();
    case ConfigValue::Kind::Sequence: return !value.sequence().empty();
    case ConfigValue::Kind::Opaque: return value.opaqueTruthy();
  }
  return true;
}

// Example: 2.9 gives 2 and -2.9 gives -2. A real of magnitude 2^100 or more saturates, matching
// parseInteger.
std::optional<ConfigInteger> integerOf(const ConfigValue& value) {
  switch (value.kind()) {
    case ConfigValue::Kind::Integer: return value.integer();
    case ConfigValue::Kind::Boolean: return value.boolean() ? 1 : 0;
    case ConfigValue::Kind::Real: {
      const double real = value.real();
      if (!std::isfinite(real)) return std::nullopt;
      if (std::fabs(real) >= 0x1p100) return real < 0 ? -kIntegerLimit : kIntegerLimit;
      return static_cast<ConfigInteger>(real);  // cuts toward zero
    }
    case ConfigValue::Kind::Text: return parseInteger(value.text());
    default: return std::nullopt;
  }
}

// hi is applied first and lo second, so when lo > hi the result is lo. Example: "300" in [0, 255]
// gives 255; a map in [1, 10] converts to 0 and then becomes 1.
ConfigInteger clampInteger(const ConfigValue& value, ConfigInteger lo, ConfigInteger hi) {
  ConfigInteger result = integerOf(value).value_or(0);
  if (!(result < hi)) result = hi;
  if (!(result > lo)) result = lo;
  return result;
}

std::optional<double> realOf(const ConfigValue& value) {
  switch (value.kind()) {
    case ConfigValue::Kind::Real: return value.real();
    case ConfigValue::Kind::Integer: return static_cast<double>(value.integer());
    case ConfigValue::Kind::Boolean: return value.boolean() ? 1.0 : 0.0;
    case ConfigValue::Kind::Text: return parseReal(value.text());
    default: return std::nullopt;
  }
}

// The digits are produced on the negative side, because negating the most negative value would
// overflow. rest % 10 is then zero or negative, so '0' minus it gives the digit. Example: 120
// becomes rest -120, which gives digits 0, 2, 1, read back as "120". The buffer has 48 places, and
// 128 bits need at most 39 digits.
std::string integerText(ConfigInteger value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Work on the negative side, which holds the most negative value too.
  ConfigInteger rest = negative ? value : -value;
  char digits[48];
  size_t n = 0;
  while (rest != 0) {
    digits[n++] = static_cast<char>('0' - static_cast<int>(rest % 10));
    rest /= 10;
  }
  std::string text = negative ? "-" : "";
  while (n > 0) text += digits[--n];
  return text;
}

// Example: 1234.5 becomes "1.2345e+03", giving digits "12345" and exponent 3, so whole is 4 and
// the result is "1234.5". 100.0 becomes "1e+02", which gives "100.0", and 1e16 becomes "1e+16".
std::string realText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as `value`, placed as repr() places them:
  // positional from 1e-4 up to 1e16, exponent notation outside.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  const bool negative = scientific.front() == '-';
  if (negative) scientific.remove_prefix(1);
  const size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // The '+' is skipped because from_chars does not accept a leading plus sign.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'),
                  scientific.data() + scientific.size(), exponent);
  std::string text = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    text += digits[0];
    if (digits.size() > 1) text += "." + digits.substr(1);
    text += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) text += '0';
    text += std::to_string(magnitude);
  } else if (exponent < 0) {
    // Example: 0.0001 becomes "1e-04", with exponent -4, so two zeros are placed after "0.",
    // giving "0.0001".
    text += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      text += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      text += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return text;
}

std::string textOf(const ConfigValue& value) {
  switch (value.kind()) {
    case ConfigValue::Kind::Text: return value.text();
    case ConfigValue::Kind::Integer: return integerText(value.integer());
    case ConfigValue::Kind::Real: return realText(value.real());
    case ConfigValue::Kind::Boolean: return value.boolean() ? "True" : "False";
    default: return {};
  }
}

// One byte of the field is left for the terminating NUL, so a size of 1 gives the empty text.
std::string packCString(const ConfigValue& value, size_t size) {
  if (size == 0) return {};
  std::string text = textOf(value);
  if (text.size() > size - 1) text.resize(size - 1);
  return text;
}

// Example: "aa-bb-cc-dd-ee-ff" with ":" gives "AA:BB:CC:DD:EE:FF". A 13th hex digit returns the
// original text at once.
std::string formatMac(const ConfigValue& address, std::string_view separator, bool* formatted) {
  if (formatted) *formatted = false;
  const std::string text = flagOf(address) ? textOf(address) : std::string();
  std::string digits;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      digits += c;
      if (digits.size() > 12) return text;
    }
  }
  if (digits.size() != 12) return text;
  std::string mac;
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) mac += separator;
    mac += digits.substr(i, 2);
  }
  // This runs over the separator as well, which is why separator letters come out upper-cased.
  for (char& c : mac)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (formatted) *formatted = true;
  return mac;
}

}  // namespace corvix::tapewright
