// The recording file readers over any bytes: every record they return is exactly the
// bytes at its place in the input, the sequence stops at damage (the writer's records
// no later than the format's), and nothing is read outside the input.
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

  // The writer's records: the same records up to the first the writer never makes, each
  // one the writer makes or one of a kind it does not know; damage, when it stopped there,
  // is where the last one ended.
  tw::BinRecordReader checked(std::make_unique<tw::MemorySource>(file), 1 + size % 37,
                              tw::BinRecordReader::Checks::kWriterRecords);
  size_t end = 0;
  std::optional<uint64_t> lastOffset;
  while (checked.next(record)) {
    const bool known = record.kind >= tw::kRecordConfig && record.kind <= tw::kRecordPreciseTimestamp;
    if (record.offset != end || (known && tw::recordProblem({record.kind, record.tsMs, record.length}))) std::abort();
    lastOffset = record.offset;
    end += tw::kRecordHeaderSize + record.length;
  }
  if (end > offset) std::abort();
  if (const auto& damage = checked.damage()) {
    if (damage->offset != end || damage->reason.empty()) std::abort();
    if (damage->lastWhole.has_value() != lastOffset.has_value()) std::abort();
    if (lastOffset && damage->lastWhole->offset != *lastOffset) std::abort();
  }

  // Any offset at all.
  for (size_t i = 0; i + 1 < size && i < 32; i += 2) tw::readRecordAt(file, data[i] * 256u + data[i + 1]);
  tw::readRecordAt(file, size);
  tw::readRecordAt(file, UINT64_MAX);
  return 0;
}
