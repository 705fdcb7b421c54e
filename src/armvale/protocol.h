// The vocabulary of the device command protocol and the byte forms of its requests and
// answers.
//
// A request is one characteristic write: the command code, then the command's body, with
// no length and no checksum. An answer is the response code, the echoed command code,
// then data; answers carry nothing else, so they are matched to requests by command code.
//
// Member tables list each enumeration's members in definition order (not value order):
// the Python enumerations are built from them, and their names are part of the recording
// tools' output, misspellings included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "pyutil/export.h"

namespace corvix::armvale {

// Component tag of every log line of the device protocol object.
inline constexpr const char* kLogTag = "Armvale";

// How long a data notification waits for room in the raw-data queue (seconds).
inline constexpr double kQueueFullWaitTimeout = 1.0;
// Capacities of the two queues of packets waiting for recovery.
inline constexpr int kBinRecoveryOffsetMax = 10000;
inline constexpr int kMemFallbackQueueMax = 500;
// Free bytes the temporary directory needs for a capture file to be opened.
inline constexpr int64_t kBinMinFreeBytes = 100 * 1024 * 1024;

// How long a request's write, and then its wait for the answer, may take (seconds).
inline constexpr double kRequestWriteSeconds = 2.0;
inline constexpr double kAnswerWaitSeconds = 2.0;

// Each enumeration is listed once, as X(name, value) in definition order; the C++
// enumeration and its member table are made from the list.
#define CORVIX_ENUMERATOR(name, value) name = value,
#define CORVIX_MEMBER(name, value) {#name, value},

#define CORVIX_ARMVALE_COMMANDS(X) \
  X(GET_PROTOCOL_VERSION, 0x00) \
  X(GET_FEATURE_MAP, 0x01) \
  X(GET_DEVICE_NAME, 0x02) \
  X(GET_MODEL_NUMBER, 0x03) \
  X(GET_SERIAL_NUMBER, 0x04) \
  X(GET_HW_REVISION, 0x05) \
  X(GET_FW_REVISION, 0x06) \
  X(GET_MANUFACTURER_NAME, 0x07) \
  X(GET_BOOTLOADER_VERSION, 0x0A) \
  X(GET_BATTERY_LEVEL, 0x08) \
  X(GET_TEMPERATURE, 0x09) \
  X(POWEROFF, 0x1D) \
  X(SWITCH_TO_OAD, 0x1E) \
  X(SYSTEM_RESET, 0x1F) \
  X(SWITCH_SERVICE, 0x20) \
  X(SET_LOG_LEVEL, 0x21) \
  X(SET_LOG_MODULE, 0x22) \
  X(PRINT_KERNEL_MSG, 0x23) \
  X(MOTOR_CONTROL, 0x24) \
  X(LED_CONTROL_TEST, 0x25) \
  X(PACKAGE_ID_CONTROL, 0x26) \
  X(SEND_TRAINING_PACKAGE, 0x27) \
  X(GET_ACCELERATE_CAP, 0x30) \
  X(SET_ACCELERATE_CONFIG, 0x31) \
  X(GET_GYROSCOPE_CAP, 0x32) \
  X(SET_GYROSCOPE_CONFIG, 0x33) \
  X(GET_MAGNETOMETER_CAP, 0x34) \
  X(SET_MAGNETOMETER_CONFIG, 0x35) \
  X(GET_EULER_ANGLE_CAP, 0x36) \
  X(SET_EULER_ANGLE_CONFIG, 0x37) \
  X(QUATERNION_CAP, 0x38) \
  X(QUATERNION_CONFIG, 0x39) \
  X(GET_ROTATION_MATRIX_CAP, 0x3A) \
  X(SET_ROTATION_MATRIX_CONFIG, 0x3B) \
  X(GET_GESTURE_CAP, 0x3C) \
  X(SET_GESTURE_CONFIG, 0x3D) \
  X(GET_GESTURE_THRESHOLD, 0x47) \
  X(SET_GESTURE_THRESHOLD, 0x48) \
  X(GET_EMG_RAWDATA_CAP, 0x3E) \
  X(SET_EMG_RAWDATA_CONFIG, 0x3F) \
  X(GET_MOUSE_DATA_CAP, 0x40) \
  X(SET_MOUSE_DATA_CONFIG, 0x41) \
  X(GET_JOYSTICK_DATA_CAP, 0x42) \
  X(SET_JOYSTICK_DATA_CONFIG, 0x43) \
  X(GET_DEVICE_STATUS_CAP, 0x44) \
  X(SET_DEVICE_STATUS_CONFIG, 0x45) \
  X(GET_EMG_RAWDATA_CONFIG, 0x46) \
  X(SET_DATA_NOTIF_SWITCH, 0x4F) \
  X(SET_FUNCTION_SWITCH, 0x85) \
  X(CMD_SET_TONARA_STATUS, 0x87) \
  X(CMD_SET_APP_REMOTE_CMD, 0x89) \
  X(CMD_GET_EEG_CONFIG, 0xA0) \
  X(CMD_SET_EEG_CONFIG, 0xA1) \
  X(CMD_GET_ECG_CONFIG, 0xA2) \
  X(CMD_SET_ECG_CONFIG, 0xA3) \
  X(CMD_GET_IMPEDANCE_CONFIG, 0xA4) \
  X(CMD_SET_IMPEDANCE_CONFIG, 0xA5) \
  X(CMD_GET_EEG_CAP, 0xA6) \
  X(CMD_GET_ECG_CAP, 0xA7) \
  X(CMD_GET_IMPEDANCE_CAP, 0xA8) \
  X(CMD_GET_IMU_CONFIG, 0xAC) \
  X(CMD_GET_IMU_CAP, 0xAB) \
  X(CMD_SET_IMU_CONFIG, 0xAD) \
  X(CMD_GET_BLE_MTU_INFO, 0xAE) \
  X(CMD_GET_BRT_CONFIG, 0xB3) \
  X(CMD_GET_PPG_CAP, 0xB5) \
  X(CMD_GET_PPG_CONFIG, 0xB6) \
  X(CMD_SET_PPG_CONFIG, 0xB7) \
  X(CMD_SET_FRIMWARE_FILTER_SWITCH, 0xAA) \
  X(CMD_GET_FRIMWARE_FILTER_SWITCH, 0xA9) \
  X(MD_PARTIAL_DATA, 0xFF)
enum class Command : uint8_t { CORVIX_ARMVALE_COMMANDS(CORVIX_ENUMERATOR) };

#define CORVIX_ARMVALE_RESPONSE_CODES(X) \
  X(SUCCESS, 0) \
  X(NOT_SUPPORT, 1) \
  X(BAD_PARAM, 2) \
  X(FAILED, 3) \
  X(TIMEOUT, 4) \
  X(PARTIAL_PACKET, 0xFF)
enum class ResponseCode : uint8_t { CORVIX_ARMVALE_RESPONSE_CODES(CORVIX_ENUMERATOR) };

// Bits of the 32-bit subscription mask.
#define CORVIX_ARMVALE_DATA_SUBSCRIPTIONS(X) \
  X(OFF, 0x0) \
  X(ACCELERATE, 0x1) \
  X(GYROSCOPE, 0x2) \
  X(MAGNETOMETER, 0x4) \
  X(EULERANGLE, 0x8) \
  X(QUATERNION, 0x10) \
  X(ROTATIONMATRIX, 0x20) \
  X(EMG_GESTURE, 0x40) \
  X(EMG_RAW, 0x80) \
  X(HID_MOUSE, 0x100) \
  X(HID_JOYSTICK, 0x200) \
  X(DEVICE_STATUS, 0x400) \
  X(LOG, 0x800) \
  X(DNF_TYPE_GEST_EXT, 0x1000) \
  X(DNF_MAG_ANGLE_EXT, 0x2000) \
  X(DNF_EEG, 0x10000) \
  X(DNF_ECG, 0x20000) \
  X(DNF_IMPEDANCE, 0x40000) \
  X(DNF_IMU, 0x80000) \
  X(DNF_ADS, 0x100000) \
  X(DNF_BRTH, 0x200000) \
  X(DNF_CONCAT_BLE, 0x80000000) \
  X(DNF_PPG, 0x400000) \
  X(ALL, 0xFFFFFFFF)
enum class DataSubscription : uint32_t { CORVIX_ARMVALE_DATA_SUBSCRIPTIONS(CORVIX_ENUMERATOR) };

// The protocol's own data-kind codes; not the data blocks' Kindtag.
#define CORVIX_ARMVALE_KINDTAGS(X) \
  X(ACC, 1) \
  X(GYO, 2) \
  X(MAG, 3) \
  X(EULER, 4) \
  X(QUAT, 5) \
  X(ROTA, 6) \
  X(EMG_GEST, 7) \
  X(EMG_ADC, 8) \
  X(HID_MOUSE, 9) \
  X(HID_JOYSTICK, 10) \
  X(DEV_STATUS, 11) \
  X(LOG, 12) \
  X(PARTIAL, 255)
enum class Kindtag : uint8_t { CORVIX_ARMVALE_KINDTAGS(CORVIX_ENUMERATOR) };

#define CORVIX_ARMVALE_SAMPLE_RESOLUTIONS(X) \
  X(BITS_8, 8) \
  X(BITS_12, 12) \
  X(BITS_16, 16) \
  X(BITS_24, 24)
enum class SampleResolution : uint8_t { CORVIX_ARMVALE_SAMPLE_RESOLUTIONS(CORVIX_ENUMERATOR) };

#define CORVIX_ARMVALE_SAMPLING_RATES(X) \
  X(HZ_50, 50) \
  X(HZ_100, 100) \
  X(Hz_200, 200) \
  X(HZ_250, 250) \
  X(HZ_400, 400) \
  X(HZ_500, 500) \
  X(HZ_650, 650)
enum class SamplingRate : uint16_t { CORVIX_ARMVALE_SAMPLING_RATES(CORVIX_ENUMERATOR) };

// One member of an enumeration, as the Python enumeration shows it.
template <typename Enum>
struct Member {
  constexpr Member(const char* memberName, uint64_t memberValue)
      : name(memberName), value(static_cast<Enum>(memberValue)) {}
  const char* name;
  Enum value;
};

inline constexpr Member<Command> kCommandMembers[] = {CORVIX_ARMVALE_COMMANDS(CORVIX_MEMBER)};
inline constexpr Member<ResponseCode> kResponseCodeMembers[] = {CORVIX_ARMVALE_RESPONSE_CODES(CORVIX_MEMBER)};
inline constexpr Member<DataSubscription> kDataSubscriptionMembers[] = {
    CORVIX_ARMVALE_DATA_SUBSCRIPTIONS(CORVIX_MEMBER)};
inline constexpr Member<Kindtag> kKindtagMembers[] = {CORVIX_ARMVALE_KINDTAGS(CORVIX_MEMBER)};
inline constexpr Member<SampleResolution> kSampleResolutionMembers[] = {
    CORVIX_ARMVALE_SAMPLE_RESOLUTIONS(CORVIX_MEMBER)};
inline constexpr Member<SamplingRate> kSamplingRateMembers[] = {CORVIX_ARMVALE_SAMPLING_RATES(CORVIX_MEMBER)};
#undef CORVIX_ENUMERATOR
#undef CORVIX_MEMBER

// Member names by code; null for a code no member has.
const char* commandName(uint8_t code);
const char* responseCodeName(uint8_t code);

// The failure codes of an answer: the device did not do what it was asked.
// PARTIAL_PACKET only says that the answer is incomplete.
bool isFailureResponse(uint8_t code);

// One answer as the transport reads it. A missing byte reads as 0 (an empty answer is
// SUCCESS for GET_PROTOCOL_VERSION with no data); `data` views the caller's bytes.
struct Answer {
  uint8_t code = 0;
  uint8_t command = 0;
  std::span<const uint8_t> data;
};

enum class AnswerProblem { None, UnknownResponseCode, UnknownCommand };

// Reads `bytes` as an answer. A code that no member has is a problem; `answer` still holds
// what was read.
AnswerProblem parseAnswer(std::span<const uint8_t> bytes, Answer& answer);

// Tells, notification by notification, whether the universal stream carries a data frame
// (0x55) rather than only answer frames (0xAA): the answer to a stream's start request
// comes first on the same characteristic and is no packet of the stream. An answer frame
// cut over notifications is followed into the next one, unless that one begins as a data
// frame does; bytes that start no answer frame count as data. Begins anew at each start.
class UniversalFrameScan {
 public:
  bool carriesData(std::span<const uint8_t> bytes);

 private:
  // What is still due of an answer frame begun in an earlier notification: its length
  // byte, then this many bytes.
  bool lengthDue_ = false;
  uint32_t bytesDue_ = 0;
};

// --- request bodies and answer data of the commands ------------------------------------

// The subscription mask: its low 32 bits, least significant byte first.
std::vector<uint8_t> subscriptionBody(uint64_t mask);

// Bodies of set_tonara_app_control, the first true flag deciding: stop, then open, then
// close; none when no flag is set.
std::optional<uint8_t> appControlBody(bool open, bool close, bool stop);
inline constexpr uint8_t kAppControlStop = 0x04;
inline constexpr uint8_t kAppControlClose = 0x05;
inline constexpr uint8_t kAppControlOpen = 0x06;
// The body of set_tonara_mode, whatever mode is asked for.
inline constexpr uint8_t kTonaraModeBody = 0x90;

// "major.minor" from the first two bytes, the single byte alone, or "0".
std::string hardwareRevisionText(std::span<const uint8_t> data);

// All bytes as one unsigned integer, most significant first, when it fits 64 bits.
std::optional<uint64_t> bigEndianValue(std::span<const uint8_t> data);
// All bytes as one unsigned integer, least significant first, when it fits 64 bits.
std::optional<uint64_t> littleEndianValue(std::span<const uint8_t> data);

// The IMU capability: channel mask (u32), sampling rate (u16), samples per package (u8),
// read from the first seven bytes; none for fewer.
struct ImuCapability {
  uint32_t channelMask;
  uint16_t sampleRate;
  uint8_t sampleCount;
};
std::optional<ImuCapability> imuCapability(std::span<const uint8_t> data);

// The rates of CAP_FS_BITMASK_RATES: bit i of a capability's rate mask stands for entry i.
inline constexpr int kCapabilityRates[] = {250, 500};
CORVIX_EXPORT std::vector<int> decodeCapabilityRates(uint64_t mask);

}  // namespace corvix::armvale
