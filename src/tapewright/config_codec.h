// The 1024-byte configuration block: the payload of a CONFIG record, describing the
// recorded device and the layout of each of its streams, so a recording decodes
// without the device.
//
// Layout, version 3 (the one written; all numbers little-endian, nothing aligned,
// reserved bytes zero):
//   0    88   header: u32 magic "BCFG", u32 version, MAC text[18], u8 universal-stream,
//             u8 new-EMG, u8 six-byte quaternion, u8 PPG mode, 2 reserved, i32 chip type,
//             4 reserved, u64 feature map, i64 subscription mask, name text[32]
//   88   200  device information: 4 x text[32] (name, model, hardware, firmware),
//             u16 MTU, 13 x u8 channel counts, 13 x u16 sample rates, 31 reserved
//   288  672  14 stream slots of 48 bytes, slot s holding the stream whose type index
//             is s: f64 rate, f64 K, u64 channel mask, i32 kind, u8 type index,
//             u8 channels, u8 index length, u8 resolution bits, u8 signed, 3 reserved,
//             u16 samples per package, u16 minimum samples per package, 8 reserved
//   960  64   zero
// Version 2 differs only in its device information: 12 kinds (no "Imu"), rates from
// offset 230, 34 reserved bytes.
//
// Text fields hold at most size - 1 bytes of UTF-8 and end in zeros. The feature map is
// the device's 64-bit bit set and is stored and read back as such (bit 63 included).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tapewright/config_value.h"

namespace corvix::tapewright {

constexpr size_t kConfigBlockSize = 1024;
constexpr uint32_t kConfigMagic = 0x47464342;  // "BCFG" as stored
constexpr uint32_t kConfigVersion = 3;
constexpr size_t kConfigMaxStreams = 14;
constexpr size_t kConfigHeaderSize = 88;
constexpr size_t kConfigDeviceInfoOffset = 88;
constexpr size_t kConfigDeviceInfoSize = 200;
constexpr size_t kConfigStreamsOffset = 288;
constexpr size_t kConfigStreamSlotSize = 48;
constexpr size_t kConfigUsedSize = kConfigStreamsOffset + kConfigMaxStreams * kConfigStreamSlotSize;

// Kind names whose "<name>ChannelCount" and "<name>SampleRate" fields of the device
// information the block stores, in block order.
inline constexpr std::array<std::string_view, 12> kDeviceInfoKindsV2 = {
    "Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat"};
inline constexpr std::array<std::string_view, 13> kDeviceInfoKindsV3 = {
    "Ppg", "Spo2", "Impe", "Emg",      "Eeg",   "Ecg",  "Acc",
    "Gyro", "Brth", "MagAngle", "Euler", "Quat", "Imu"};

// The map cannot be encoded: a stream's "sample_rate" or "k" is no number, or
// "device_info" is set but is no map.
class ConfigEncodeError : public std::runtime_error {
 public:
  enum class Reason { WrongKind, NotANumber };
  ConfigEncodeError(Reason reason, const std::string& message)
      : std::runtime_error(message), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// The block (exactly kConfigBlockSize bytes, version 3) for a replay-configuration map.
// `config` must be a map (ConfigEncodeError otherwise); missing keys take their
// defaults, numbers saturate at their field's range, texts are cut, and stream entries
// without a usable "type_index" (0 to 13) are skipped. Throws ConfigEncodeError.
std::string encodeBinConfig(const ConfigValue& config);

enum class ConfigDecodeStatus { Decoded, TooShort, WrongMagic, UnsupportedVersion };

struct ConfigDecodeResult {
  ConfigDecodeStatus status = ConfigDecodeStatus::TooShort;
  uint32_t version = 0;  // the block's version once its magic has matched
  ConfigValue config;    // the decoded map when Decoded, else null
};

// Decodes a CONFIG payload: too short below kConfigBlockSize bytes (a longer payload is
// fine; bytes past 960 are never read), then the magic, then the version (2 and 3
// decode). Never throws for any input.
ConfigDecodeResult decodeBinConfig(std::span<const uint8_t> payload);

// The decoders of one version, without magic or version checks. They need at least
// kConfigUsedSize bytes and throw std::length_error for fewer.
ConfigValue decodeBinConfigV2(std::span<const uint8_t> payload);
ConfigValue decodeBinConfigV3(std::span<const uint8_t> payload);

// Versions with a decoder, ascending.
std::vector<uint32_t> supportedConfigVersions();

// The warning for a block of a version without decoder, e.g.
// "不支持的 bin 配置版本: 4（当前支持: [2, 3]）".
std::string unsupportedConfigVersionMessage(uint32_t version);

// A fixed-size text field: the bytes before the first zero (the whole field when it
// has none), as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string unpackCString(std::span<const uint8_t> field);

// `bytes` as valid UTF-8: each maximal invalid subpart becomes U+FFFD, the way the
// interpreter's "replace" error handler does it.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace corvix::tapewright
