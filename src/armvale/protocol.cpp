/*
 * Looks up protocol names by code, reads answers, follows answer frames across notifications of
 * the universal stream, and packs or unpacks command bodies and answer data. Name lookups use two
 * 256-entry tables built at compile time from the header's member lists, and parseAnswer uses them
 * to judge an answer's codes. UniversalFrameScan alone keeps state, so carriesData must see a
 * stream's notifications in arrival order.
 */
#include "armvale/protocol.h"

#include <algorithm>
#include <array>

namespace corvix::armvale {
namespace {

template <typename Enum, size_t N>
constexpr std::array<const char*, 256> namesByCode(const Member<Enum> (&members)[N]) {
  // Codes that no member has keep a null entry, which is how commandName and responseCodeName
  // report an unknown code.
  std::array<const char*, 256> names{};
  for (const Member<Enum>& member : members) names[static_cast<uint8_t>(member.value)] = member.name;
  return names;
}

constexpr std::array<const char*, 256> kCommandNames = namesByCode(kCommandMembers);
constexpr std::array<const char*, 256> kResponseCodeNames = namesByCode(kResponseCodeMembers);

}  // namespace

const char* commandName(uint8_t code) { return kCommandNames[code]; }

const char* responseCodeName(uint8_t code) { return kResponseCodeNames[code]; }

bool isFailureResponse(uint8_t code) {
  // Any other code, SUCCESS and PARTIAL_PACKET included, falls to default and is no failure.
  switch (static_cast<ResponseCode>(code)) {
    case ResponseCode::NOT_SUPPORT:
    case ResponseCode::BAD_PARAM:
    case ResponseCode::FAILED:
    case ResponseCode::TIMEOUT:
      return true;
    default:
      return false;
  }
}

AnswerProblem parseAnswer(std::span<const uint8_t> bytes, Answer& answer) {
  answer.code = bytes.size() > 0 ? bytes[0] : 0;
  answer.command = bytes.size() > 1 ? bytes[1] : 0;
  answer.data = bytes.size() > 2 ? bytes.subspan(2) : std::span<const uint8_t>();
  // The response code is checked first, so an answer with both codes unknown reports
  // UnknownResponseCode.
  if (!responseCodeName(answer.code)) return AnswerProblem::UnknownResponseCode;
  if (!commandName(answer.command)) return AnswerProblem::UnknownCommand;
  return AnswerProblem::None;
}

bool UniversalFrameScan::carriesData(std::span<const uint8_t> bytes) {
  constexpr uint8_t kAnswerStart = 0xAA;
  constexpr uint8_t kDataStart = 0x55;
  constexpr size_t kFrameOverhead = 4;  // start, length, CRC-16
  if (!bytes.empty() && bytes[0] == kDataStart) return true;
  if (lengthDue_) {
    if (bytes.empty()) return false;
    lengthDue_ = false;
    // Counts the length byte, the payload and the two CRC bytes: a length of 3 leaves 6 bytes due
    // from this notification's first byte.
    bytesDue_ = 1 + bytes[0] + 2;
  }
  // Skips what remains of a frame begun earlier; if this notification ends first, the rest stays
  // due for the next one.
  size_t at = std::min<size_t>(bytesDue_, bytes.size());
  bytesDue_ -= static_cast<uint32_t>(at);
  while (at < bytes.size()) {
    if (bytes[at] != kAnswerStart) return true;
    if (at + 1 == bytes.size()) {
      lengthDue_ = true;
      return false;
    }
    // Start, length, payload and CRC: a frame at 0 with length 2 ends at 6, so a 6-byte
    // notification holds exactly that one answer.
    const size_t end = at + bytes[at + 1] + kFrameOverhead;
    if (end > bytes.size()) {
      bytesDue_ = static_cast<uint32_t>(end - bytes.size());
      return false;
    }
    at = end;
  }
  return false;
}

std::vector<uint8_t> subscriptionBody(uint64_t mask) {
  return {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask >> 16),
          static_cast<uint8_t>(mask >> 24)};
}

std::optional<uint8_t> appControlBody(bool open, bool close, bool stop) {
  if (stop) return kAppControlStop;
  if (open) return kAppControlOpen;
  if (close) return kAppControlClose;
  return std::nullopt;
}

std::string hardwareRevisionText(std::span<const uint8_t> data) {
  if (data.size() >= 2) return std::to_string(data[0]) + "." + std::to_string(data[1]);
  if (data.size() == 1) return std::to_string(data[0]);
  return "0";
}

std::optional<uint64_t> bigEndianValue(std::span<const uint8_t> data) {
  uint64_t value = 0;
  for (uint8_t byte : data) {
    // Stops before a shift would push a set bit past 64 bits; leading zero bytes cost nothing, so
    // nine bytes starting with 0 still fit. Empty data gives 0.
    if (value >> 56) return std::nullopt;
    value = value << 8 | byte;
  }
  return value;
}

std::optional<uint64_t> littleEndianValue(std::span<const uint8_t> data) {
  uint64_t value = 0;
  // Walks from the last byte, so it ends up most significant.
  for (size_t i = data.size(); i-- > 0;) {
    if (value >> 56) return std::nullopt;
    value = value << 8 | data[i];
  }
  return value;
}

std::optional<ImuCapability> imuCapability(std::span<const uint8_t> data) {
  if (data.size() < 7) return std::nullopt;
  // Each field is read least significant byte first.
  return ImuCapability{
      static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 | static_cast<uint32_t>(data[2]) << 16 |
          static_cast<uint32_t>(data[3]) << 24,
      static_cast<uint16_t>(data[4] | data[5] << 8), data[6]};
}

std::vector<int> decodeCapabilityRates(uint64_t mask) {
  std::vector<int> rates;
  // A mask of 0b11 gives {250, 500}; bits past the table's entries are ignored.
  for (size_t i = 0; i < std::size(kCapabilityRates); ++i)
    if (mask & (uint64_t{1} << i)) rates.push_back(kCapabilityRates[i]);
  return rates;
}

}  // namespace corvix::armvale
