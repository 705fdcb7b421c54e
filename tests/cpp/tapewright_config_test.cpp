/*
 * Checks the codec for a fixed 1024-byte binary config block and the coercion rules it applies to
 * dynamic ConfigValue data. encodeBinConfig clamps each field into its fixed slot, and
 * decodeBinConfig reads the block back into a map. The round trip therefore shows which values
 * survive, which come back clamped, and which entries are dropped. Other tests pin the integer,
 * flag, real and text rules, MAC formatting, the decoder's refusals, the version-2 layout, and
 * lossy UTF-8 reading of text fields.
 */
#include "tapewright/config_codec.h"
#include "tapewright/record_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tw = corvix::tapewright;
using tw::ConfigMap;
using tw::ConfigSequence;
using tw::ConfigValue;

namespace {

// The largest unsigned 64-bit value, kept in a ConfigInteger so the tests can reach above the
// signed range.
constexpr tw::ConfigInteger kUint64Max = std::numeric_limits<uint64_t>::max();

// The span views the string's own bytes without copying, so the string must outlive it.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads the little-endian 64-bit word that starts at the given byte offset of the block.
uint64_t le64(const std::string& block, size_t at) {
  return tw::loadLe64(reinterpret_cast<const uint8_t*>(block.data()) + at);
}

TEST(TapewrightConfig, EmptyMapEncodesToTheDefaultBlock) {
  const std::string block = tw::encodeBinConfig(ConfigMap{});
  // An empty map still encodes the full block: magic and version 3 in the first eight bytes, all
  // four bytes at offset 32 set to 0xFF, and zeros elsewhere. A value that is not a map throws.
  std::string expected(1024, '\0');
  expected.replace(0, 8, "BCFG\x03\0\0\0", 8);
  expected.replace(32, 4, "\xFF\xFF\xFF\xFF");
  EXPECT_EQ(block, expected);
  EXPECT_THROW(tw::encodeBinConfig(ConfigValue("not a map")), tw::ConfigEncodeError);
}

TEST(TapewrightConfig, IntegerRule) {
  struct Case {
    ConfigValue value;
    tw::ConfigInteger lo, hi, expected;
  } cases[] = {
      {300, 0, 255, 255},
      {-5, 0, 255, 0},
      {2.9, -10, 10, 2},
      {-2.9, -10, 10, -2},
      {true, 0, 10, 1},
      {ConfigValue(), -1, 10, 0},
      {" 42 ", 0, 100, 42},
      {"-7", -100, 100, -7},
      {"abc", 0, 100, 0},
      {"3.0", 0, 100, 0},
      {std::nan(""), -5, 5, 0},
      {INFINITY, -5, 5, 0},
      {1e300, 0, kUint64Max, kUint64Max},
      {"99999999999999999999999999999999999", 0, kUint64Max, kUint64Max},
      {ConfigMap{{"a", 1}}, 0, 10, 0},
      {tw::ConfigValue::opaque(true), 0, 10, 0},
  };
  // Values are clamped to [lo, hi]. Reals truncate toward zero, true is 1, and trimmed decimal
  // text parses. Null, non-numeric or fractional text, NaN, infinity, maps and opaque values give
  // 0, not lo. Reals or text past the top clamp to hi.
  for (const Case& c : cases) EXPECT_TRUE(tw::clampInteger(c.value, c.lo, c.hi) == c.expected);
}

TEST(TapewrightConfig, FlagFloatAndTextRules) {
  // Null, false, zero, empty text and empty containers are false. Anything else is true, including
  // the text "false" or "0", a map holding a null, and NaN.
  for (const ConfigValue& v : {ConfigValue(), ConfigValue(false), ConfigValue(0), ConfigValue(0.0),
                               ConfigValue(""), ConfigValue(ConfigMap{}), ConfigValue(ConfigSequence{})})
    EXPECT_FALSE(tw::flagOf(v));
  for (const ConfigValue& v : {ConfigValue(2), ConfigValue(-1), ConfigValue("false"), ConfigValue("0"),
                               ConfigValue(ConfigMap{{"a", ConfigValue()}}), ConfigValue(std::nan(""))})
    EXPECT_TRUE(tw::flagOf(v));

  // Text is trimmed and may carry one sign, an exponent or inf, and overflow reads as infinity.
  // Booleans and integers convert. Null, non-numeric, empty or hex text, doubled signs and
  // sequences give no value.
  EXPECT_EQ(tw::realOf(" 2.5 "), 2.5);
  EXPECT_EQ(tw::realOf("+1e3"), 1000.0);
  EXPECT_EQ(tw::realOf("-inf"), -INFINITY);
  EXPECT_EQ(tw::realOf("1e999"), INFINITY);
  EXPECT_EQ(tw::realOf(true), 1.0);
  EXPECT_EQ(tw::realOf(7), 7.0);
  for (const ConfigValue& v : {ConfigValue(), ConfigValue("abc"), ConfigValue(""), ConfigValue("0x10"),
                               ConfigValue("+-1"), ConfigValue(ConfigSequence{})})
    EXPECT_FALSE(tw::realOf(v).has_value());

  // Reals print like the CSV cells: ".0" on whole values, and exponent form from 1e16 up and below
  // 1e-4.
  const std::pair<double, const char*> reals[] = {
      {2.5, "2.5"},     {2.0, "2.0"},     {-0.0, "-0.0"},     {1e16, "1e+16"},
      {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {1.5e-5, "1.5e-05"}, {0.1, "0.1"},
      {123456.789, "123456.789"}, {1e100, "1e+100"},
  };
  for (auto [value, text] : reals) EXPECT_EQ(tw::realText(value), text);
  // Booleans print capitalised, and integerText covers the whole unsigned 64-bit range.
  EXPECT_EQ(tw::textOf(true), "True");
  EXPECT_EQ(tw::textOf(-12), "-12");
  EXPECT_EQ(tw::integerText(static_cast<tw::ConfigInteger>(kUint64Max)), "18446744073709551615");
  // The field size includes a terminating byte, so 40 characters in 32 keep 31. The cut is by
  // bytes: with 30 ASCII bytes and a two-byte character, only its first byte fits. Null packs as
  // empty, and a zero size holds nothing.
  EXPECT_EQ(tw::packCString(std::string(40, 'n'), 32), std::string(31, 'n'));
  EXPECT_EQ(tw::packCString(std::string(30, 'a') + "\xC3\xA9", 32), std::string(30, 'a') + "\xC3");
  EXPECT_EQ(tw::packCString(ConfigValue(), 18), "");
  EXPECT_EQ(tw::packCString("x", 0), "");
}

TEST(TapewrightConfig, FormatMac) {
  // Twelve hex digits, bare or separated by dashes or colons, are uppercased and rejoined with the
  // separator; the separator is uppercased too, as "x" shows. Five octets or thirteen digits come
  // back unchanged, null gives empty, and an integer's decimal digits are paired.
  const std::pair<ConfigValue, const char*> colon[] = {
      {"aabbccddeeff", "AA:BB:CC:DD:EE:FF"},
      {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"},
      {"AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"},
      {"12:34:56:78:9a", "12:34:56:78:9a"},
      {"aabbccddeeff0", "aabbccddeeff0"},
      {ConfigValue(), ""},
      {"", ""},
      {123456789012, "12:34:56:78:90:12"},
  };
  for (const auto& [address, expected] : colon) EXPECT_EQ(tw::formatMac(address, ":"), expected);
  EXPECT_EQ(tw::formatMac("aabbccddeeff", "-"), "AA-BB-CC-DD-EE-FF");
  EXPECT_EQ(tw::formatMac("aabbccddeeff", "x"), "AAXBBXCCXDDXEEXFF");
}

ConfigValue fullConfig() {
  // The config hits each clamp: MTU above 65535, ppg_model above 255, a negative flag, bit 63 in
  // the feature map and a non-ASCII name. Each device-info kind gets i + 1 channels and 100 × (i +
  // 1) Hz. The sigframes include a text type index, null fields, a non-map entry and a zero
  // channel count.
  ConfigMap info{{"DeviceName", "dev"}, {"ModelName", "model"}, {"MTUSize", 70000}};
  for (size_t i = 0; i < tw::kDeviceInfoKindsV3.size(); ++i) {
    info.push_back({std::string(tw::kDeviceInfoKindsV3[i]) + "ChannelCount", static_cast<int>(i + 1)});
    info.push_back({std::string(tw::kDeviceInfoKindsV3[i]) + "SampleRate", static_cast<int>(100 * (i + 1))});
  }
  return ConfigMap{
      {"version", 1},
      {"device_mac", "a1b2c3d4e5f6"},
      {"device_name", "名字"},
      {"chip_type", 1},
      {"is_universal_stream", true},
      {"feature_map", static_cast<tw::ConfigInteger>(1) << 63 | 0x2000040},
      {"notify_data_flag", -3},
      {"ppg_model", 300},
      {"device_info", std::move(info)},
      {"sigframes", ConfigSequence{
                        ConfigMap{{"type_index", 5}, {"sample_rate", 250}, {"k", 0.5},
                                  {"channel_count", 8}, {"package_sample_count", 10},
                                  {"channel_mask", -1}, {"kindtag", 16}, {"resolution_signed", true}},
                        ConfigMap{{"type_index", "2"}, {"channel_count", 1}, {"package_sample_count", 1},
                                  {"channel_mask", kUint64Max}},
                        ConfigMap{{"type_index", 14}, {"sample_rate", ConfigValue()}},
                        ConfigMap{{"type_index", ConfigValue()}, {"sample_rate", ConfigValue()}},
                        ConfigValue("not a map"),
                        ConfigMap{{"type_index", 9}, {"channel_count", 0}, {"package_sample_count", 4}},
                    }},
  };
}

TEST(TapewrightConfig, RoundTripKeepsTheStoredValues) {
  const std::string block = tw::encodeBinConfig(fullConfig());
  ASSERT_EQ(block.size(), 1024u);
  // The MAC is stored formatted with colons and a trailing NUL, filling 18 bytes from offset 8.
  EXPECT_EQ(block.substr(8, 18), std::string("A1:B2:C3:D4:E5:F6") + '\0');
  // Bytes past the 1024-byte block are ignored.
  const tw::ConfigDecodeResult decoded = tw::decodeBinConfig(bytes(block + "extra"));
  ASSERT_EQ(decoded.status, tw::ConfigDecodeStatus::Decoded);
  const ConfigValue& map = decoded.config;
  EXPECT_EQ(*map.find("version"), ConfigValue(3));
  EXPECT_EQ(*map.find("device_name"), ConfigValue("名字"));
  EXPECT_EQ(*map.find("chip_type"), ConfigValue(1));
  // Bit 63 of the feature map survives.
  EXPECT_EQ(*map.find("feature_map"), ConfigValue(static_cast<tw::ConfigInteger>(1) << 63 | 0x2000040));
  EXPECT_EQ(*map.find("notify_data_flag"), ConfigValue(-3));
  // The version comes back as 3 whatever was given, ppg_model is clamped to 255 and MTUSize to
  // 65535.
  EXPECT_EQ(*map.find("ppg_model"), ConfigValue(255));
  const ConfigValue& info = *map.find("device_info");
  // Every known device-info field comes back, with unset ones as empty text or zero.
  EXPECT_EQ(info.map().size(), 31u);
  EXPECT_EQ(*info.find("MTUSize"), ConfigValue(65535));
  EXPECT_EQ(*info.find("ImuSampleRate"), ConfigValue(1300));
  EXPECT_EQ(*info.find("HardwareVersion"), ConfigValue(""));
  const ConfigSequence& streams = map.find("sigframes")->sequence();
  ASSERT_EQ(streams.size(), 2u);  // slots 2 and 5, in slot order
  EXPECT_EQ(*streams[0].find("type_index"), ConfigValue(2));
  EXPECT_EQ(*streams[0].find("channel_mask"), ConfigValue(kUint64Max));
  EXPECT_EQ(*streams[1].find("channel_mask"), ConfigValue(0));
  EXPECT_EQ(*streams[1].find("sample_rate"), ConfigValue(250.0));
  EXPECT_EQ(*streams[1].find("resolution_signed"), ConfigValue(1));
  // Slot 9 starts at 288 + 48 × 9 = 720, and the low 16 bits 36 bytes in hold the 4 it was given.
  EXPECT_EQ(le64(block, 288 + 48 * 9 + 36) & 0xFFFF, 4u);  // written although the decoder drops it

  ConfigValue bad = fullConfig();
  // A null sample_rate in the first sigframe entry makes encoding throw, as does a device_info
  // that is not a map.
  bad.map().back().value.sequence()[0].set("sample_rate", ConfigValue());
  EXPECT_THROW(tw::encodeBinConfig(bad), tw::ConfigEncodeError);
  ConfigValue badInfo = fullConfig();
  badInfo.set("device_info", "text");
  EXPECT_THROW(tw::encodeBinConfig(badInfo), tw::ConfigEncodeError);
}

TEST(TapewrightConfig, DecoderRefusesShortBlocksOtherMagicsAndVersions) {
  std::string block = tw::encodeBinConfig(ConfigMap{});
  // One byte short, a changed magic byte, or a version outside 2 and 3 is refused, and the refused
  // version is reported. The message carries that number and the supported list [2, 3]. Calling
  // the version-3 decoder directly on 959 bytes throws length_error.
  EXPECT_EQ(tw::decodeBinConfig(bytes(block.substr(0, 1023))).status, tw::ConfigDecodeStatus::TooShort);
  std::string magic = block;
  magic[0] = 'X';
  EXPECT_EQ(tw::decodeBinConfig(bytes(magic)).status, tw::ConfigDecodeStatus::WrongMagic);
  for (uint32_t version : {0u, 1u, 4u, 0xFFFFFFFFu}) {
    tw::storeLe32(reinterpret_cast<uint8_t*>(block.data()) + 4, version);
    const tw::ConfigDecodeResult r = tw::decodeBinConfig(bytes(block));
    EXPECT_EQ(r.status, tw::ConfigDecodeStatus::UnsupportedVersion);
    EXPECT_EQ(r.version, version);
  }
  EXPECT_EQ(tw::unsupportedConfigVersionMessage(4), "不支持的 bin 配置版本: 4（当前支持: [2, 3]）");
  EXPECT_THROW(tw::decodeBinConfigV3(bytes(block.substr(0, 959))), std::length_error);
}

TEST(TapewrightConfig, VersionTwoReadsItsOwnDeviceInformation) {
  // In the version-2 layout, one-byte channel counts start at offset 218 and little-endian
  // two-byte sample rates at 230. The Quat kind sits at index 11 of both, and the info map has 29
  // entries with no Imu kind.
  std::string block(1024, '\0');
  auto* b = reinterpret_cast<uint8_t*>(block.data());
  tw::storeLe32(b, tw::kConfigMagic);
  tw::storeLe32(b + 4, 2);
  b[218 + 11] = 6;           // QuatChannelCount
  b[230 + 22] = 0x34;        // QuatSampleRate, low byte
  b[230 + 23] = 0x12;
  const tw::ConfigDecodeResult r = tw::decodeBinConfig(bytes(block));
  ASSERT_EQ(r.status, tw::ConfigDecodeStatus::Decoded);
  const ConfigValue& info = *r.config.find("device_info");
  EXPECT_EQ(info.map().size(), 29u);
  EXPECT_EQ(info.find("ImuChannelCount"), nullptr);
  EXPECT_EQ(*info.find("QuatChannelCount"), ConfigValue(6));
  EXPECT_EQ(*info.find("QuatSampleRate"), ConfigValue(0x1234));
}

TEST(TapewrightConfig, TextFieldsDecodeLossily) {
  // Decoding stops at the first NUL. Invalid UTF-8 becomes one U+FFFD per maximal invalid subpart,
  // so a cut sequence gives one, while surrogate and overlong encodings give one per byte. A field
  // with no NUL keeps all its bytes.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("abc\0junk", 8), "abc"},
      {std::string("\0abc", 4), ""},
      {"ok\xE4\xB8", "ok\xEF\xBF\xBD"},                             // cut multi-byte character
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                     // valid four bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // surrogate: three subparts
      {"\xE0\x80\x41", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(tw::unpackCString(bytes(raw)), text);
  EXPECT_EQ(tw::unpackCString(bytes(std::string(32, 'x'))), std::string(32, 'x'));
}

}  // namespace
