// The replay-configuration map as C++ holds it, and the conversion rules by which the
// configuration block stores its loosely typed values.
//
// A ConfigValue is what a map with text keys may hold: null, a boolean, an integer, a
// real number, text (UTF-8 bytes), a map (entries in insertion order) or a sequence.
// A value of any other kind is Opaque: the rules only ever ask whether it is empty.
// Integers are 128-bit, which holds every bound the block uses (-2^63 to 2^64 - 1)
// exactly; a larger integer is to be stored saturated (the rules then saturate it
// again at the field's bound, so nothing is lost).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvix::tapewright {

using ConfigInteger = __int128;

class ConfigValue;
struct ConfigEntry;
using ConfigMap = std::vector<ConfigEntry>;
using ConfigSequence = std::vector<ConfigValue>;

struct OpaqueValue {
  bool truthy = true;
  bool operator==(const OpaqueValue&) const = default;
};

class ConfigValue {
 public:
  enum class Kind { Null, Boolean, Integer, Real, Text, Map, Sequence, Opaque };

  // (Constructors are defined below ConfigEntry, which they need complete.)
  ConfigValue() = default;
  ConfigValue(std::nullptr_t);
  ConfigValue(bool value);
  ConfigValue(ConfigInteger value);
  template <std::integral T>
    requires(!std::same_as<T, bool> && sizeof(T) <= 8)
  ConfigValue(T value);
  ConfigValue(double value);
  ConfigValue(std::string text);
  ConfigValue(const char* text);
  ConfigValue(std::string_view text);
  ConfigValue(ConfigMap map);
  ConfigValue(ConfigSequence sequence);
  static ConfigValue opaque(bool truthy);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::Null; }

  // Accessors for the kind the value has (std::bad_variant_access otherwise).
  bool boolean() const { return std::get<bool>(value_); }
  ConfigInteger integer() const { return std::get<ConfigInteger>(value_); }
  double real() const { return std::get<double>(value_); }
  const std::string& text() const { return std::get<std::string>(value_); }
  const ConfigMap& map() const { return std::get<ConfigMap>(value_); }
  ConfigMap& map() { return std::get<ConfigMap>(value_); }
  const ConfigSequence& sequence() const { return std::get<ConfigSequence>(value_); }
  ConfigSequence& sequence() { return std::get<ConfigSequence>(value_); }
  bool opaqueTruthy() const { return std::get<OpaqueValue>(value_).truthy; }

  // The value under `key` of a map; null pointer when absent or when this is no map.
  const ConfigValue* find(std::string_view key) const;
  // Sets `key` of a map, replacing an existing entry in place or appending a new one.
  void set(std::string_view key, ConfigValue value);

  bool operator==(const ConfigValue& other) const;

 private:
  explicit ConfigValue(OpaqueValue value);
  std::variant<std::monostate, bool, ConfigInteger, double, std::string, ConfigMap,
               ConfigSequence, OpaqueValue>
      value_;
};

struct ConfigEntry {
  std::string key;
  ConfigValue value;
  bool operator==(const ConfigEntry&) const = default;
};

inline ConfigValue::ConfigValue(std::nullptr_t) {}
inline ConfigValue::ConfigValue(bool value) : value_(value) {}
inline ConfigValue::ConfigValue(ConfigInteger value) : value_(value) {}
template <std::integral T>
  requires(!std::same_as<T, bool> && sizeof(T) <= 8)
inline ConfigValue::ConfigValue(T value) : value_(static_cast<ConfigInteger>(value)) {}
inline ConfigValue::ConfigValue(double value) : value_(value) {}
inline ConfigValue::ConfigValue(std::string text) : value_(std::move(text)) {}
inline ConfigValue::ConfigValue(const char* text) : value_(std::string(text)) {}
inline ConfigValue::ConfigValue(std::string_view text) : value_(std::string(text)) {}
inline ConfigValue::ConfigValue(OpaqueValue value) : value_(value) {}
inline ConfigValue ConfigValue::opaque(bool truthy) { return ConfigValue(OpaqueValue{truthy}); }

// --- Conversion rules -------------------------------------------------------------

// Flag rule for a present value: false for null, false, 0, 0.0, empty text, an empty
// map or sequence; true otherwise (any non-empty text, "0" and "false" included).
bool flagOf(const ConfigValue& value);

// The integer a value converts to, without any fallback: an integer as it is, a
// boolean as 1 or 0, a real number cut toward zero (NaN and infinities do not
// convert), text holding a decimal integer (optional sign, surrounding ASCII blanks).
std::optional<ConfigInteger> integerOf(const ConfigValue& value);

// Integer rule: integerOf, 0 where nothing converts, then saturated to [lo, hi].
ConfigInteger clampInteger(const ConfigValue& value, ConfigInteger lo, ConfigInteger hi);

// Float rule: a real number as it is, an integer or boolean converted, text holding a
// number (decimal or exponent notation, "inf", "nan") parsed. Nothing for null, other
// text, a map, a sequence or an opaque value.
std::optional<double> realOf(const ConfigValue& value);

// A value as text: text as it is, an integer in decimal, a real number as the
// interpreter writes it ("2.5", "1e+16", "nan"), a boolean as "True" or "False", and
// the empty text for null, a map, a sequence or an opaque value.
std::string textOf(const ConfigValue& value);

// Text rule for a field of `size` bytes: textOf, cut to its first size - 1 bytes (the
// cut may fall inside a multi-byte character); the empty text for size 0.
std::string packCString(const ConfigValue& value, size_t size);

// A MAC address in canonical form: when the text (textOf; empty for a value that is
// false by the flag rule) holds exactly 12 hexadecimal digits among any other
// characters, the digits in six upper-case pairs joined by `separator` (ASCII letters
// of the separator upper-cased too); any other text unchanged. `formatted`, when
// given, tells which of the two happened.
std::string formatMac(const ConfigValue& address, std::string_view separator = ":",
                      bool* formatted = nullptr);

// Decimal text of a 128-bit integer.
std::string integerText(ConfigInteger value);

// A real number as the interpreter's repr() writes it.
std::string realText(double value);

}  // namespace corvix::tapewright
