// Records that describe one BLE device to every layer of the kit, from the BLE
// worker to the application. Plain data: no locks, no behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace corvix {

enum class DeviceStateEx : int {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Ready = 3,
  Disconnecting = 4,
  Invalid = 5,
};

// Chosen at connect from the advertisement; Unknown deliberately precedes the
// real chips and is -1, so 0 already names a chip.
enum class BLEChipType : int {
  Unknown = -1,
  TVZ = 0,
  RFSTAR = 1,
};

// One scan result. Address is the device MAC, the key of every per-device table.
struct BLEDevice {
  std::string Name;
  std::string Address;
  int64_t RSSI = 0;
};

// A device's identity and stream capabilities. Fields are filled by name from
// worker messages, so their names are part of the kit's message format.
struct DeviceInfo {
  std::string DeviceName;
  std::string ModelName;
  std::string HardwareVersion;
  std::string FirmwareVersion;
  int64_t PpgChannelCount = 0;
  int64_t PpgSampleRate = 0;
  int64_t Spo2ChannelCount = 0;
  int64_t Spo2SampleRate = 0;
  int64_t ImpeChannelCount = 0;
  int64_t ImpeSampleRate = 0;
  int64_t EmgChannelCount = 0;
  int64_t EmgSampleRate = 0;
  int64_t EegChannelCount = 0;
  int64_t EegSampleRate = 0;
  int64_t EcgChannelCount = 0;
  int64_t EcgSampleRate = 0;
  int64_t EmgMaxSampleRate = 0;
  int64_t EegMaxSampleRate = 0;
  int64_t EcgMaxSampleRate = 0;
  int64_t AccChannelCount = 0;
  int64_t AccSampleRate = 0;
  int64_t GyroChannelCount = 0;
  int64_t GyroSampleRate = 0;
  int64_t BrthChannelCount = 0;
  int64_t BrthSampleRate = 0;
  int64_t MagAngleChannelCount = 0;
  int64_t MagAngleSampleRate = 0;
  int64_t EulerChannelCount = 0;
  int64_t EulerSampleRate = 0;
  int64_t QuatChannelCount = 0;
  int64_t QuatSampleRate = 0;
  int64_t ImuChannelCount = 0;
  int64_t ImuSampleRate = 0;
  int64_t MTUSize = 0;
  double ConnectionIntervalMs = 0.0;
  int64_t PeripheralLatency = -1;  // stays -1 until the link reports its parameters
  int64_t SupervisionTimeoutMs = 0;
};

// One DeviceInfo field for code that reads or writes fields by name.
struct DeviceInfoField {
  const char* name;
  std::variant<std::string DeviceInfo::*, int64_t DeviceInfo::*, double DeviceInfo::*> member;
};

// Every DeviceInfo field in declaration order; a whole record turned into a map
// of name to value lists its fields in this order.
inline constexpr std::array<DeviceInfoField, 37> kDeviceInfoFields{{
    {"DeviceName", &DeviceInfo::DeviceName},
    {"ModelName", &DeviceInfo::ModelName},
    {"HardwareVersion", &DeviceInfo::HardwareVersion},
    {"FirmwareVersion", &DeviceInfo::FirmwareVersion},
    {"PpgChannelCount", &DeviceInfo::PpgChannelCount},
    {"PpgSampleRate", &DeviceInfo::PpgSampleRate},
    {"Spo2ChannelCount", &DeviceInfo::Spo2ChannelCount},
    {"Spo2SampleRate", &DeviceInfo::Spo2SampleRate},
    {"ImpeChannelCount", &DeviceInfo::ImpeChannelCount},
    {"ImpeSampleRate", &DeviceInfo::ImpeSampleRate},
    {"EmgChannelCount", &DeviceInfo::EmgChannelCount},
    {"EmgSampleRate", &DeviceInfo::EmgSampleRate},
    {"EegChannelCount", &DeviceInfo::EegChannelCount},
    {"EegSampleRate", &DeviceInfo::EegSampleRate},
    {"EcgChannelCount", &DeviceInfo::EcgChannelCount},
    {"EcgSampleRate", &DeviceInfo::EcgSampleRate},
    {"EmgMaxSampleRate", &DeviceInfo::EmgMaxSampleRate},
    {"EegMaxSampleRate", &DeviceInfo::EegMaxSampleRate},
    {"EcgMaxSampleRate", &DeviceInfo::EcgMaxSampleRate},
    {"AccChannelCount", &DeviceInfo::AccChannelCount},
    {"AccSampleRate", &DeviceInfo::AccSampleRate},
    {"GyroChannelCount", &DeviceInfo::GyroChannelCount},
    {"GyroSampleRate", &DeviceInfo::GyroSampleRate},
    {"BrthChannelCount", &DeviceInfo::BrthChannelCount},
    {"BrthSampleRate", &DeviceInfo::BrthSampleRate},
    {"MagAngleChannelCount", &DeviceInfo::MagAngleChannelCount},
    {"MagAngleSampleRate", &DeviceInfo::MagAngleSampleRate},
    {"EulerChannelCount", &DeviceInfo::EulerChannelCount},
    {"EulerSampleRate", &DeviceInfo::EulerSampleRate},
    {"QuatChannelCount", &DeviceInfo::QuatChannelCount},
    {"QuatSampleRate", &DeviceInfo::QuatSampleRate},
    {"ImuChannelCount", &DeviceInfo::ImuChannelCount},
    {"ImuSampleRate", &DeviceInfo::ImuSampleRate},
    {"MTUSize", &DeviceInfo::MTUSize},
    {"ConnectionIntervalMs", &DeviceInfo::ConnectionIntervalMs},
    {"PeripheralLatency", &DeviceInfo::PeripheralLatency},
    {"SupervisionTimeoutMs", &DeviceInfo::SupervisionTimeoutMs},
}};

}  // namespace corvix
