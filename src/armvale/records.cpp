/*
 * Describes each stream configuration and capability record as a table of fixed-width slots, and
 * turns field values into packed little-endian bytes and back. recordCodec indexes kCodecs by the
 * RecordKind value, so the table's row order must match the enum. encodeRecord walks a codec's
 * write layout and decodeRecord walks its read layout, and both size each slot through slotSize.
 * slotRange gives callers the integer bounds to check before encoding, because encoding keeps only
 * the slot's low bytes.
 */
#include "armvale/records.h"

#include <limits>

namespace corvix::armvale {
namespace {

using S = Slot;

// fs, channel_mask, batch_len, resolution
constexpr SlotLayout kEmg[] = {{S::U16, 0}, {S::U16, 1}, {S::U8, 2}, {S::U8, 3}};
// fs, channel_mask (8 bytes), batch_len, resolution, K
constexpr SlotLayout kEegConfig[] = {{S::U16, 0}, {S::U64, 1}, {S::U8, 2}, {S::U8, 3}, {S::F64, 4}};
// fs, channel_mask, batch_len, resolution, K (ECG and breath)
constexpr SlotLayout kEcgConfig[] = {{S::U16, 0}, {S::U16, 1}, {S::U8, 2}, {S::U8, 3}, {S::F64, 4}};
// fs (rate bit mask), channel_count, batch_len, resolution (EEG and ECG)
constexpr SlotLayout kCap[] = {{S::U8, 0}, {S::U8, 1}, {S::U8, 2}, {S::U8, 3}};
// The set command carries channel_count, fs and batch_len; the answer adds accK and gyroK.
constexpr SlotLayout kImuWrite[] = {{S::I32, 0}, {S::U16, 1}, {S::U8, 2}};
// The read layout is longer than the write layout: encoding gives 7 bytes (4+2+1), while decoding
// expects 23 and fills fields 3 and 4 from the two trailing doubles.
constexpr SlotLayout kImuRead[] = {{S::I32, 0}, {S::U16, 1}, {S::U8, 2}, {S::F64, 3}, {S::F64, 4}};
// mode, period, fs, batch_len, reserved, one zero byte
constexpr SlotLayout kPpg[] = {{S::U8, 0}, {S::U16, 1}, {S::U16, 2}, {S::U8, 3}, {S::Bytes5, 4}, {S::Zero, 0}};

// fieldCount sizes the value vectors, so it must exceed every field index in both layouts. In this
// table, only the PPG row takes answers longer than its read layout.
constexpr RecordCodec kCodecs[kRecordKindCount] = {
    {"EmgRawDataConfig", 4, kEmg, kEmg, false},
    {"EmgRawDataCap", 4, kEmg, kEmg, false},
    {"EegRawDataConfig", 5, kEegConfig, kEegConfig, false},
    {"EegRawDataCap", 4, kCap, kCap, false},
    {"EcgRawDataConfig", 5, kEcgConfig, kEcgConfig, false},
    {"EcgRawDataCap", 4, kCap, kCap, false},
    {"ImuRawDataConfig", 5, kImuWrite, kImuRead, false},
    {"BrthRawDataConfig", 5, kEcgConfig, kEcgConfig, false},
    {"PpgRawDataConfig", 5, kPpg, kPpg, true},
};

size_t slotSize(Slot slot) {
  switch (slot) {
    case S::U8:
    case S::Zero:
      return 1;
    case S::U16:
      return 2;
    case S::I32:
      return 4;
    case S::Bytes5:
      return 5;
    case S::U64:
    case S::F64:
      return 8;
  }
  // Reached only for a Slot value outside the named enumerators.
  return 0;
}

void putLittleEndian(std::vector<uint8_t>& out, uint64_t bits, size_t size) {
  // Byte i is bits shifted right by 8*i, lowest byte first, so 0x1234 in a U16 slot gives 34 12.
  // Bits above the slot width are dropped.
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

uint64_t getLittleEndian(const uint8_t* in, size_t size) {
  uint64_t bits = 0;
  // Walks from the last byte down, so the first byte ends up lowest: bytes 34 12 read back as
  // 0x1234.
  for (size_t i = size; i-- > 0;) bits = bits << 8 | in[i];
  return bits;
}

}  // namespace

const RecordCodec& recordCodec(RecordKind kind) { return kCodecs[static_cast<size_t>(kind)]; }

size_t layoutSize(std::span<const SlotLayout> layout) {
  size_t size = 0;
  for (const SlotLayout& s : layout) size += slotSize(s.slot);
  return size;
}

SlotRange slotRange(Slot slot) {
  switch (slot) {
    case S::U8:
    case S::Bytes5:
      // For Bytes5 this is the range of each of its five bytes.
      return {0, 0xFF};
    case S::U16:
      return {0, 0xFFFF};
    case S::U64:
      return {0, std::numeric_limits<uint64_t>::max()};
    case S::I32:
      // max is stored unsigned, so a negative value is checked only against min.
      return {std::numeric_limits<int32_t>::min(), static_cast<uint64_t>(std::numeric_limits<int32_t>::max())};
    case S::F64:
    case S::Zero:
      break;
  }
  // F64 and Zero hold no integer, so they get the empty range {0, 0}.
  return {0, 0};
}

std::vector<uint8_t> encodeRecord(const RecordCodec& codec, std::span<const FieldValue> fields) {
  std::vector<uint8_t> out;
  out.reserve(layoutSize(codec.write));
  for (const SlotLayout& s : codec.write) {
    // Written whatever the fields hold; the layout's field index is not used here.
    if (s.slot == S::Zero) {
      out.push_back(0);
    } else if (s.slot == S::Bytes5) {
      out.insert(out.end(), fields[s.field].bytes, fields[s.field].bytes + 5);
    } else {
      putLittleEndian(out, fields[s.field].bits, slotSize(s.slot));
    }
  }
  return out;
}

std::optional<std::vector<FieldValue>> decodeRecord(const RecordCodec& codec, std::span<const uint8_t> bytes) {
  const size_t size = layoutSize(codec.read);
  // Other kinds need the exact length: EMG's layout is 6 bytes (2+2+1+1), so a 7-byte answer is
  // rejected. PPG's layout is 12 bytes, so any answer of 12 or more is accepted.
  if (bytes.size() < size || (bytes.size() > size && !codec.readAcceptsLonger)) return std::nullopt;
  // Value-initialised, so fields the read layout leaves out come back as zero.
  std::vector<FieldValue> fields(codec.fieldCount);
  const uint8_t* at = bytes.data();
  for (const SlotLayout& s : codec.read) {
    const size_t width = slotSize(s.slot);
    if (s.slot == S::Bytes5) {
      for (size_t i = 0; i < 5; ++i) fields[s.field].bytes[i] = at[i];
    } else if (s.slot == S::I32) {
      // Sign-extended, so the bits read back as the signed value.
      fields[s.field].bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(getLittleEndian(at, 4))));
    } else if (s.slot != S::Zero) {
      // Unsigned slots are zero-extended; for F64 the eight bytes are the double's raw bits.
      fields[s.field].bits = getLittleEndian(at, width);
    }
    // Also steps over a Zero byte, since its width is 1.
    at += width;
  }
  return fields;
}

}  // namespace corvix::armvale
