/*
 * Converts between replay-configuration maps (ConfigValue trees) and the fixed 1024-byte binary
 * configuration block. encodeBinConfig always writes the version 3 layout. It zero-fills the
 * block, then writes each header, device-information and stream-slot field through BlockWriter,
 * clamping or cutting values to the field's size. decodeBinConfig checks size, magic and version,
 * then hands the payload to decodeBlock, the one template shared by the V2 and V3 decoders, which
 * differ only in kind list and rate offset. decodeBlock reads fields through BlockReader. Texts
 * come back through unpackCString and decodeUtf8Lossy, so any bytes decode to valid UTF-8.
 */
#include "tapewright/config_codec.h"

#include <bit>
#include <cstring>
#include <limits>

#include "tapewright/record_format.h"

namespace corvix::tapewright {
namespace {

// f64 fields are copied with memcpy in host byte order, so they are only little-endian on a
// little-endian host; the assert makes other hosts fail to build.
static_assert(std::endian::native == std::endian::little, "doubles are copied in host order");

// Bounds passed to clampInteger, so every value saturates at the range its field can hold rather
// than wrapping.
constexpr ConfigInteger kInt64Min = std::numeric_limits<int64_t>::min();
constexpr ConfigInteger kInt64Max = std::numeric_limits<int64_t>::max();
constexpr ConfigInteger kUint64Max = std::numeric_limits<uint64_t>::max();
constexpr ConfigInteger kInt32Min = std::numeric_limits<int32_t>::min();
constexpr ConfigInteger kInt32Max = std::numeric_limits<int32_t>::max();

// Header field offsets.
constexpr size_t kMagicAt = 0, kVersionAt = 4, kMacAt = 8, kMacSize = 18, kUniversalAt = 26,
                 kNewEmgAt = 27, kQuat6At = 28, kPpgModeAt = 29, kChipTypeAt = 32,
                 kFeatureMapAt = 40, kSubscriptionAt = 48, kNameAt = 56, kTextSize = 32;
// Device information, relative to the block.
constexpr size_t kInfoTextsAt = 88, kMtuAt = 216, kCountsAt = 218, kRatesV2At = 230,
                 kRatesV3At = 231;
// Stream slot fields, relative to the slot.
constexpr size_t kSlotRateAt = 0, kSlotKAt = 8, kSlotMaskAt = 16, kSlotKindAt = 24,
                 kSlotIndexAt = 28, kSlotChannelsAt = 29, kSlotIndexLengthAt = 30,
                 kSlotBitsAt = 31, kSlotSignedAt = 32, kSlotSamplesAt = 36,
                 kSlotMinSamplesAt = 38;

// The four text fields at the start of the device information, 32 bytes each, in block order: 88,
// 120, 152, 184.
constexpr std::array<std::string_view, 4> kInfoTexts = {"DeviceName", "ModelName",
                                                         "HardwareVersion", "FirmwareVersion"};

// Writes little-endian fields into a block the caller has already sized; no bounds are checked, so
// every offset must fall within kConfigBlockSize.
class BlockWriter {
 public:
  explicit BlockWriter(std::string& block) : block_(reinterpret_cast<uint8_t*>(block.data())) {}

  // Keeps only the low 8 bits, so callers clamp first; e.g. 300 unclamped would store 44.
  void u8(size_t at, ConfigInteger v) { block_[at] = static_cast<uint8_t>(v); }
  void u16(size_t at, ConfigInteger v) {
    block_[at] = static_cast<uint8_t>(v);
    block_[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void u32(size_t at, ConfigInteger v) { storeLe32(block_ + at, static_cast<uint32_t>(v)); }
  void u64(size_t at, ConfigInteger v) { storeLe64(block_ + at, static_cast<uint64_t>(v)); }
  void f64(size_t at, double v) { std::memcpy(block_ + at, &v, sizeof v); }
  // Copies v.size() bytes with no limit; every caller passes a packCString result for the field's
  // size, which fits.
  void text(size_t at, const std::string& v) { std::memcpy(block_ + at, v.data(), v.size()); }

 private:
  uint8_t* block_;
};

// A key's value through the integer rule, or `missing` through it when absent.
ConfigInteger integerField(const ConfigValue& map, std::string_view key, ConfigInteger lo,
                           ConfigInteger hi, ConfigInteger missing = 0) {
  // An absent key still goes through the clamp, so the default is held to the field's range too;
  // e.g. a missing "chip_type" stores -1.
  const ConfigValue* value = map.find(key);
  return value ? clampInteger(*value, lo, hi) : clampInteger(ConfigValue(missing), lo, hi);
}

bool flagField(const ConfigValue& map, std::string_view key) {
  // Absent keys read as false.
  const ConfigValue* value = map.find(key);
  return value && flagOf(*value);
}

std::string textField(const ConfigValue& map, std::string_view key, size_t size) {
  const ConfigValue* value = map.find(key);
  // An absent key gives an empty text, which leaves the field's zero bytes as they are.
  return value ? packCString(*value, size) : std::string();
}

// Absent gives 0.0. Text that is not a number raises NotANumber and other kinds raise WrongKind,
// so the bindings can tell ValueError from TypeError.
double realField(const ConfigValue& entry, std::string_view key, ConfigInteger typeIndex) {
  const ConfigValue* value = entry.find(key);
  if (!value) return 0.0;
  if (std::optional<double> real = realOf(*value)) return *real;
  const bool text = value->kind() == ConfigValue::Kind::Text;
  throw ConfigEncodeError(
      text ? ConfigEncodeError::Reason::NotANumber : ConfigEncodeError::Reason::WrongKind,
      "stream entry with type_index " + integerText(typeIndex) + ": \"" + std::string(key) +
          "\" " + (text ? "is not a number: '" + value->text() + "'" : "must be a number"));
}

void encodeStream(BlockWriter& out, const ConfigValue& entry, ConfigInteger index) {
  // Slot s starts at 288 + 48 * s; e.g. type index 2 writes bytes 384 to 431.
  const size_t slot = kConfigStreamsOffset + kConfigStreamSlotSize * static_cast<size_t>(index);
  out.f64(slot + kSlotRateAt, realField(entry, "sample_rate", index));
  out.f64(slot + kSlotKAt, realField(entry, "k", index));
  out.u64(slot + kSlotMaskAt, integerField(entry, "channel_mask", 0, kUint64Max));
  out.u32(slot + kSlotKindAt, integerField(entry, "kindtag", kInt32Min, kInt32Max));
  // Callers have already checked that index lies in 0..13, so it fits the byte.
  out.u8(slot + kSlotIndexAt, index);
  out.u8(slot + kSlotChannelsAt, integerField(entry, "channel_count", 0, 255));
  out.u8(slot + kSlotIndexLengthAt, integerField(entry, "package_index_length", 0, 255));
  out.u8(slot + kSlotBitsAt, integerField(entry, "resolution_bits", 0, 255));
  // Stored as a byte clamped to 0..255, not as a boolean; decodeBlock returns it as the same
  // integer.
  out.u8(slot + kSlotSignedAt, integerField(entry, "resolution_signed", 0, 255));
  out.u16(slot + kSlotSamplesAt, integerField(entry, "package_sample_count", 0, 65535));
  out.u16(slot + kSlotMinSamplesAt, integerField(entry, "min_package_sample_count", 0, 65535));
}

// Reads little-endian fields with no bounds checks; decodeBlock verifies the payload length before
// reading anything.
class BlockReader {
 public:
  explicit BlockReader(std::span<const uint8_t> block) : block_(block.data()) {}

  uint8_t u8(size_t at) const { return block_[at]; }
  uint16_t u16(size_t at) const {
    return static_cast<uint16_t>(block_[at] | static_cast<uint16_t>(block_[at + 1]) << 8);
  }
  uint32_t u32(size_t at) const { return loadLe32(block_ + at); }
  uint64_t u64(size_t at) const { return loadLe64(block_ + at); }
  double f64(size_t at) const {
    double v;
    std::memcpy(&v, block_ + at, sizeof v);
    return v;
  }
  std::string text(size_t at, size_t size) const { return unpackCString({block_ + at, size}); }

 private:
  const uint8_t* block_;
};

// Decodes one layout version. kinds gives the device-information kind names in block order, and
// ratesAt gives where their u16 sample rates start (231 for V3, 230 for V2).
template <size_t N>
ConfigValue decodeBlock(std::span<const uint8_t> payload, const std::array<std::string_view, N>& kinds,
                        size_t ratesAt) {
  // kConfigUsedSize is 288 + 14 * 48 = 960, the last byte any read touches.
  if (payload.size() < kConfigUsedSize)
    throw std::length_error("configuration block needs " + std::to_string(kConfigUsedSize) +
                            " bytes, got " + std::to_string(payload.size()));
  const BlockReader in(payload);

  ConfigMap info;
  for (size_t i = 0; i < kInfoTexts.size(); ++i)
    info.push_back({std::string(kInfoTexts[i]), in.text(kInfoTextsAt + kTextSize * i, kTextSize)});
  info.push_back({"MTUSize", in.u16(kMtuAt)});
  // Count for kind i sits at 218 + i and its rate at ratesAt + 2i; e.g. V3 "Imu" (i = 12) reads
  // its count from 230 and its rate from 255..256.
  for (size_t i = 0; i < N; ++i) {
    info.push_back({std::string(kinds[i]) + "ChannelCount", in.u8(kCountsAt + i)});
    info.push_back({std::string(kinds[i]) + "SampleRate", in.u16(ratesAt + 2 * i)});
  }

  ConfigSequence streams;
  for (size_t s = 0; s < kConfigMaxStreams; ++s) {
    const size_t slot = kConfigStreamsOffset + kConfigStreamSlotSize * s;
    // A slot with no samples per package or no channels is taken as unused and left out, so an
    // all-zero slot yields no entry.
    if (in.u16(slot + kSlotSamplesAt) == 0 || in.u8(slot + kSlotChannelsAt) == 0) continue;
    streams.push_back(ConfigMap{
        {"type_index", in.u8(slot + kSlotIndexAt)},
        {"kindtag", static_cast<int32_t>(in.u32(slot + kSlotKindAt))},
        {"sample_rate", in.f64(slot + kSlotRateAt)},
        {"channel_count", in.u8(slot + kSlotChannelsAt)},
        {"package_sample_count", in.u16(slot + kSlotSamplesAt)},
        {"min_package_sample_count", in.u16(slot + kSlotMinSamplesAt)},
        {"package_index_length", in.u8(slot + kSlotIndexLengthAt)},
        {"resolution_bits", in.u8(slot + kSlotBitsAt)},
        {"resolution_signed", in.u8(slot + kSlotSignedAt)},
        {"channel_mask", in.u64(slot + kSlotMaskAt)},
        {"k", in.f64(slot + kSlotKAt)},
    });
  }

  // Header fields come out with the same keys encodeBinConfig reads, so a decoded map can be
  // encoded again.
  return ConfigMap{
      {"version", in.u32(kVersionAt)},
      {"device_mac", in.text(kMacAt, kMacSize)},
      {"device_name", in.text(kNameAt, kTextSize)},
      {"chip_type", static_cast<int32_t>(in.u32(kChipTypeAt))},
      {"is_universal_stream", in.u8(kUniversalAt) != 0},
      {"feature_map", in.u64(kFeatureMapAt)},
      {"notify_data_flag", static_cast<int64_t>(in.u64(kSubscriptionAt))},
      {"is_new_emg", in.u8(kNewEmgAt) != 0},
      {"is_contain_qat6", in.u8(kQuat6At) != 0},
      {"ppg_model", in.u8(kPpgModeAt)},
      {"device_info", std::move(info)},
      {"sigframes", std::move(streams)},
  };
}

}  // namespace

std::string encodeBinConfig(const ConfigValue& config) {
  if (config.kind() != ConfigValue::Kind::Map)
    throw ConfigEncodeError(ConfigEncodeError::Reason::WrongKind, "config must be a map");

  // A static empty map, so `info` always points at a live map and every device-information field
  // falls back to its default.
  static const ConfigValue kNoInfo{ConfigMap{}};
  const ConfigValue* info = &kNoInfo;
  // A present "device_info" that flagOf rejects (for example an empty one) is treated as absent
  // rather than rejected.
  if (const ConfigValue* given = config.find("device_info"); given && flagOf(*given)) {
    if (given->kind() != ConfigValue::Kind::Map)
      throw ConfigEncodeError(ConfigEncodeError::Reason::WrongKind, "\"device_info\" must be a map");
    info = given;
  }

  // Starting from zeros leaves reserved bytes, the unused tail from 960 and unused stream slots
  // all zero.
  std::string block(kConfigBlockSize, '\0');
  BlockWriter out(block);
  out.u32(kMagicAt, kConfigMagic);
  out.u32(kVersionAt, kConfigVersion);
  const ConfigValue* mac = config.find("device_mac");
  // The MAC is formatted with ':' separators before being cut to the 18-byte field; a missing key
  // formats a null value.
  out.text(kMacAt, packCString(ConfigValue(formatMac(mac ? *mac : ConfigValue(), ":")), kMacSize));
  out.u8(kUniversalAt, flagField(config, "is_universal_stream"));
  out.u8(kNewEmgAt, flagField(config, "is_new_emg"));
  out.u8(kQuat6At, flagField(config, "is_contain_qat6"));
  out.u8(kPpgModeAt, integerField(config, "ppg_model", 0, 255));
  out.u32(kChipTypeAt, integerField(config, "chip_type", kInt32Min, kInt32Max, -1));
  // The feature map is a 64-bit bit set: keep bit 63 rather than saturating at the
  // largest signed value, which would claim every feature.
  out.u64(kFeatureMapAt, integerField(config, "feature_map", kInt64Min, kUint64Max));
  out.u64(kSubscriptionAt, integerField(config, "notify_data_flag", kInt64Min, kInt64Max));
  out.text(kNameAt, textField(config, "device_name", kTextSize));

  for (size_t i = 0; i < kInfoTexts.size(); ++i)
    out.text(kInfoTextsAt + kTextSize * i, textField(*info, kInfoTexts[i], kTextSize));
  out.u16(kMtuAt, integerField(*info, "MTUSize", 0, 65535));
  // Always the V3 kind list and rate offset, because the block is written as version 3.
  for (size_t i = 0; i < kDeviceInfoKindsV3.size(); ++i) {
    const std::string kind(kDeviceInfoKindsV3[i]);
    out.u8(kCountsAt + i, integerField(*info, kind + "ChannelCount", 0, 255));
    out.u16(kRatesV3At + 2 * i, integerField(*info, kind + "SampleRate", 0, 65535));
  }

  const ConfigValue* streams = config.find("sigframes");
  // Anything other than a non-empty sequence leaves all 14 slots zero.
  if (streams && flagOf(*streams) && streams->kind() == ConfigValue::Kind::Sequence) {
    for (const ConfigValue& entry : streams->sequence()) {
      const ConfigValue* typeIndex = entry.find("type_index");
      if (!typeIndex) continue;  // also when the entry is no map
      const std::optional<ConfigInteger> index = integerOf(*typeIndex);
      // A type_index outside 0..13, or one that is not an integer, drops the entry.
      if (!index || *index < 0 || *index >= static_cast<ConfigInteger>(kConfigMaxStreams)) continue;
      // A later entry for the same slot replaces an earlier one.
      std::memset(block.data() + kConfigStreamsOffset + kConfigStreamSlotSize * static_cast<size_t>(*index),
                  0, kConfigStreamSlotSize);
      // Fields the entry lacks stay zero from the memset above, apart from the clamped defaults
      // integerField writes.
      encodeStream(out, entry, *index);
    }
  }
  return block;
}

ConfigValue decodeBinConfigV2(std::span<const uint8_t> payload) {
  return decodeBlock(payload, kDeviceInfoKindsV2, kRatesV2At);
}

ConfigValue decodeBinConfigV3(std::span<const uint8_t> payload) {
  return decodeBlock(payload, kDeviceInfoKindsV3, kRatesV3At);
}

std::vector<uint32_t> supportedConfigVersions() { return {2, 3}; }

// Status starts as TooShort, so a payload under 1024 bytes returns it unchanged with version 0 and
// a null config.
ConfigDecodeResult decodeBinConfig(std::span<const uint8_t> payload) {
  ConfigDecodeResult result;
  if (payload.size() < kConfigBlockSize) return result;
  const BlockReader in(payload);
  if (in.u32(kMagicAt) != kConfigMagic) {
    result.status = ConfigDecodeStatus::WrongMagic;
    return result;
  }
  result.version = in.u32(kVersionAt);
  // The payload is at least 1024 bytes here, above the 960 that decodeBlock needs, so its
  // length_error cannot be raised from this path.
  if (result.version == 2) {
    result.config = decodeBinConfigV2(payload);
  } else if (result.version == 3) {
    result.config = decodeBinConfigV3(payload);
  } else {
    result.status = ConfigDecodeStatus::UnsupportedVersion;
    return result;
  }
  result.status = ConfigDecodeStatus::Decoded;
  return result;
}

std::string unsupportedConfigVersionMessage(uint32_t version) {
  std::string supported;
  // Joins the versions with ", ", giving "2, 3".
  for (uint32_t v : supportedConfigVersions())
    supported += (supported.empty() ? "" : ", ") + std::to_string(v);
  return "不支持的 bin 配置版本: " + std::to_string(version) + "（当前支持: [" + supported + "]）";
}

std::string unpackCString(std::span<const uint8_t> field) {
  const auto* bytes = reinterpret_cast<const char*>(field.data());
  // The text ends at the first zero byte; a field with none is taken whole.
  const void* zero = std::memchr(bytes, 0, field.size());
  const size_t size = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : field.size();
  return decodeUtf8Lossy(std::string_view(bytes, size));
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = in[i];
    // ASCII bytes are copied one at a time.
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    size_t length;
    // The second byte's range is narrowed per lead byte. E0 needs A0..BF and F0 needs 90..BF,
    // which rejects overlong forms; ED needs 80..9F, which rejects surrogates; F4 needs 80..8F,
    // which rejects code points above U+10FFFF.
    uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      text += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    // Stops at the first byte out of range or at the end of input, leaving k as the count of bytes
    // in the valid prefix.
    for (; k < length && i + k < n; ++k) {
      const uint8_t b = in[i + k];
      if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
    }
    if (k == length) {
      text.append(bytes.data() + i, length);
    } else {
      // Example: E2 82 41 stops at k = 2, so the two bytes E2 82 become one U+FFFD and 41 is read
      // next as 'A'.
      text += kReplacement;  // the maximal subpart i .. i + k - 1
    }
    // k is at least 1, so the loop always advances.
    i += k;
  }
  return text;
}

}  // namespace corvix::tapewright
