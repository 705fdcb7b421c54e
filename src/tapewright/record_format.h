// The .bin recording file: a flat run of records, nothing else (no magic, index or
// end marker). Every record is a 13-byte header and its payload:
//
//   offset 0   u8      record kind
//   offset 1   u64 LE  ts_ms, wall-clock milliseconds since the Unix epoch (unaligned)
//   offset 9   u32 LE  payload length
//   offset 13  length bytes of payload
//
// A file that the writer creates starts with a HEADER record whose 16-byte payload
// (first and last DATA ts_ms) is zero until the writer closes the file. A PRECISE_TS
// record (8-byte monotonic perf_ns) comes right before the record it stamps. Several
// recordings may follow one another in one file, each starting with its HEADER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvix::tapewright {

enum RecordKind : uint8_t {
  kRecordConfig = 1,
  kRecordData = 2,
  kRecordHeader = 3,
  kRecordCommandSent = 4,
  kRecordCommandReceived = 5,
  kRecordEvent = 6,
  kRecordPreciseTimestamp = 7,
};

constexpr size_t kRecordHeaderSize = 13;
constexpr size_t kHeaderPayloadSize = 16;    // first_ts, last_ts
constexpr size_t kPreciseTimestampSize = 8;  // perf_ns
// A length above this is damage to the readers; exactly this much is still a record.
constexpr uint32_t kMaxRecordLength = 64u * 1024 * 1024;
// The longest value of one attribute, and so of one notification or request the link
// records: no DATA, CMD_SEND, CMD_RECV or EVENT record the writer makes is longer.
constexpr uint32_t kMaxLinkPayloadSize = 512;

// The component tag of the module's log lines.
inline constexpr const char* kLogTag = "Tapewright";

struct RecordHeader {
  uint8_t kind = 0;
  uint64_t tsMs = 0;
  uint32_t length = 0;
};

inline void storeLe64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void storeLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t loadLe64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

inline uint32_t loadLe32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

inline void encodeRecordHeader(const RecordHeader& header, uint8_t out[kRecordHeaderSize]) {
  out[0] = header.kind;
  storeLe64(out + 1, header.tsMs);
  storeLe32(out + 9, header.length);
}

inline RecordHeader decodeRecordHeader(const uint8_t in[kRecordHeaderSize]) {
  return {in[0], loadLe64(in + 1), loadLe32(in + 9)};
}

}  // namespace corvix::tapewright
