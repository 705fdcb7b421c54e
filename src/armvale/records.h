// Byte forms of the stream configuration and capability records.
//
// Each record is a fixed run of little-endian fields, packed without padding, length or
// checksum. A layout lists the fields in byte order; `field` is the field's index in the
// record's declaration order. Values cross the codec as raw bits: the caller checks that a
// value fits its slot before encoding (slotRange) and gives meaning to what decoding returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvix::armvale {

enum class Slot : uint8_t {
  U8,
  U16,
  U64,
  I32,
  F64,
  Bytes5,  // five unsigned bytes from a list (entries 0 to 4; missing ones written 0)
  Zero,    // one byte written 0 and skipped when read
};

struct SlotLayout {
  Slot slot;
  uint8_t field;  // unused for Zero
};

// One field's value: integers as two's complement bits, a double as its IEEE-754 bits.
struct FieldValue {
  uint64_t bits = 0;
  uint8_t bytes[5] = {0, 0, 0, 0, 0};  // Bytes5
};

struct RecordCodec {
  const char* name;
  size_t fieldCount;
  std::span<const SlotLayout> write;  // what to_bytes writes
  std::span<const SlotLayout> read;   // what from_bytes reads
  bool readAcceptsLonger;             // bytes past the read layout are ignored
};

enum class RecordKind {
  EmgRawDataConfig,
  EmgRawDataCap,
  EegRawDataConfig,
  EegRawDataCap,
  EcgRawDataConfig,
  EcgRawDataCap,
  ImuRawDataConfig,
  BrthRawDataConfig,
  PpgRawDataConfig,
};
inline constexpr size_t kRecordKindCount = 9;

const RecordCodec& recordCodec(RecordKind kind);

// Bytes a layout covers.
size_t layoutSize(std::span<const SlotLayout> layout);

// The values an integer slot holds: [min, max].
struct SlotRange {
  int64_t min;
  uint64_t max;
};
SlotRange slotRange(Slot slot);

// `fields` holds one value per field, in declaration order.
std::vector<uint8_t> encodeRecord(const RecordCodec& codec, std::span<const FieldValue> fields);

// One value per field, or none when `bytes` has a length the read layout does not accept.
// Fields the read layout leaves out stay zero.
std::optional<std::vector<FieldValue>> decodeRecord(const RecordCodec& codec, std::span<const uint8_t> bytes);

}  // namespace corvix::armvale
