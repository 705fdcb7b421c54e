// Data-kind codes: the low 7 bits of the first byte of a device data package.
#pragma once

#include <cstdint>

namespace corvix {

enum class Kindtag : uint8_t {
  NTF_ACC = 1,
  NTF_GYRO = 2,
  NTF_EULER_DATA = 4,
  NTF_QUATERNION = 5,
  NTF_GEST = 7,
  NTF_EMG = 8,
  NTF_MAG_ANGLE_DATA = 13,
  NTF_EEG = 16,
  NTF_ECG = 17,
  NTF_IMPEDANCE = 18,
  NTF_IMU = 19,
  NTF_ADS = 20,
  NTF_BRTH = 21,
  NTF_IMPEDANCE_EXT = 22,
  NTF_SPO2 = 23,
  NTF_PPG = 24,
};

// The member's name ("NTF_EEG"), or null for a code that names no member.
constexpr const char* kindtagName(int64_t code) {
  switch (code) {
    case 1: return "NTF_ACC";
    case 2: return "NTF_GYRO";
    case 4: return "NTF_EULER_DATA";
    case 5: return "NTF_QUATERNION";
    case 7: return "NTF_GEST";
    case 8: return "NTF_EMG";
    case 13: return "NTF_MAG_ANGLE_DATA";
    case 16: return "NTF_EEG";
    case 17: return "NTF_ECG";
    case 18: return "NTF_IMPEDANCE";
    case 19: return "NTF_IMU";
    case 20: return "NTF_ADS";
    case 21: return "NTF_BRTH";
    case 22: return "NTF_IMPEDANCE_EXT";
    case 23: return "NTF_SPO2";
    case 24: return "NTF_PPG";
    default: return nullptr;
  }
}

constexpr bool isKnownKind(int64_t code) {
  return kindtagName(code) != nullptr;
}

}  // namespace corvix
