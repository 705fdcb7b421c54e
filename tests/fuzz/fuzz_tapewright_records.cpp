// The recording file readers over any bytes: every record they return is exactly the
// bytes at its place in the input, the sequence stops at damage, and nothing is read
// outside the input.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "tapewright/record_reader.h"

namespace tw = corvix::tapewright;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);

  // A small, input-chosen buffer exercises refills, compaction and growth.
  tw::BinRecordReader reader(std::make_unique<tw::MemorySource>(file), 1 + size % 61);
  tw::RecordView record;
  size_t offset = 0;
  size_t records = 0;
  while (reader.next(record)) {
    if (record.length > tw::kMaxRecordLength) std::abort();
    if (size - offset < tw::kRecordHeaderSize + record.length) std::abort();
    if (record.kind != data[offset] ||
        std::memcmp(record.payload, data + offset + tw::kRecordHeaderSize, record.length) != 0)
      std::abort();
    const auto at = tw::readRecordAt(file, offset);
    if (!at || at->kind != record.kind || at->tsMs != record.tsMs || at->payload.size() != record.length)
      std::abort();
    offset += tw::kRecordHeaderSize + record.length;
    ++records;
  }
  // Stopped only where the next record does not fit.
  if (const auto next = tw::readRecordAt(file, offset)) std::abort();

  // The precise reader sees the same records minus the stamps.
  tw::BinRecordReader precise(std::make_unique<tw::MemorySource>(file));
  std::optional<uint64_t> perfNs;
  size_t others = 0;
  while (precise.nextPrecise(record, perfNs)) {
    if (record.kind == tw::kRecordPreciseTimestamp) std::abort();
    ++others;
  }
  if (others > records) std::abort();

  // Any offset at all.
  for (size_t i = 0; i + 1 < size && i < 32; i += 2) tw::readRecordAt(file, data[i] * 256u + data[i + 1]);
  tw::readRecordAt(file, size);
  tw::readRecordAt(file, UINT64_MAX);
  return 0;
}
