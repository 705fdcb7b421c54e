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

constexpr bool isKnownKind(int64_t code) {
  switch (code) {
    case 1: case 2: case 4: case 5: case 7: case 8: case 13: case 16: case 17:
    case 18: case 19: case 20: case 21: case 22: case 23: case 24:
      return true;
    default:
      return false;
  }
}

}  // namespace corvix
