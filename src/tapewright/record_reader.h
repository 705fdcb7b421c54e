// Readers of recording files (format in record_format.h).
//
// BinRecordReader walks a file record by record. It reads through a buffer of its own
// and never holds more than the record it is on plus one buffer of read-ahead, so a
// file of any size streams in bounded memory. It stops at the first damage, without
// error; whatever follows damage is out of reach (there is no resynchronisation). Only a
// failing read throws. What counts as damage is the reader's Checks:
// - kFormat, the format's own limit: a length above kMaxRecordLength. Any kind and any
//   other length is a record (the module's iter_bin_records).
// - kWriterRecords, what the writer makes: besides the limit, a known kind with a length
//   it never has (recordProblem), and a record whose length leads to where no record
//   begins, so that a length still possible for its kind but wrong (one byte more, or 0)
//   stops the reading at its own record. A kind this version does not know is a record
//   when its length leads to one (or to the end), whatever time it carries: its readers
//   pass over it. A failing header right after a record that keeps that record's time is
//   taken as damaged where it stands: the reader stops at it. So is a header of zero
//   bytes, where a crash left zeros after the last record written whole. Replay,
//   conversion and summary read this way, and say where and why a recording was cut
//   short (damage(), describeDamage).
// In both, a header or payload cut short by the end of the data is the ordinary end of a
// recording whose writer stopped mid-record, not damage.
//
// readRecordAt reads the one record that starts at an offset; it never throws and
// gives nothing for damage and for failures alike.
//
// None of these log or keep state between calls beyond the reader's own buffer; a
// reader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tapewright/record_format.h"

namespace corvix::tapewright {

// Where a reader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `capacity` bytes into `out` and returns the count, 0 only at the end
  // of the data. Throws std::system_error when the read fails.
  virtual size_t read(uint8_t* out, size_t capacity) = 0;
};

// A file opened for reading; owns its descriptor and closes it on destruction.
class FileSource : public ByteSource {
 public:
  // Throws PathError (with the errno of open) when the file cannot be opened.
  static std::unique_ptr<FileSource> open(const std::string& path);
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  size_t read(uint8_t* out, size_t capacity) override;

 protected:
  int fd_;
};

// Bytes in memory, which must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t read(uint8_t* out, size_t capacity) override;

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

// Why a record header is none the writer makes (kWriterRecords), or nothing: a length
// above kMaxRecordLength, a kind other than the seven, or a length its kind never has.
// A PRECISE_TS record has one size; a HEADER or CONFIG record is never longer than its
// payload, and a shorter one is passed over by its readers (a header without time stamps,
// a block that does not decode); the others hold bytes of the link (a notification, a
// request, an event's name), never more than one attribute value.
std::optional<std::string> recordProblem(const RecordHeader& header);

// "DATA" for kRecordData, and so on; "kind N" for a kind that does not exist.
std::string kindName(uint8_t kind);

// Where a recording was cut short by damage.
struct Damage {
  struct Place {
    uint8_t kind = 0;
    uint64_t offset = 0;
  };
  uint64_t offset = 0;              // where reading stopped: the damaged record's start
  std::optional<Place> lastWhole;   // the last record read whole before it, if any
  std::string reason;
};

// "<file>: damaged record at offset N (<reason>; the last whole record is the DATA
// record at M)", for a reader's warning.
std::string describeDamage(std::string_view file, const Damage& damage);

// One record as the reader holds it: `payload` points into the reader's buffer and is
// valid until the reader's next call. `offset` is where its header starts in the data.
struct RecordView {
  uint8_t kind = 0;
  uint64_t tsMs = 0;
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
  uint64_t offset = 0;
};

class BinRecordReader {
 public:
  static constexpr size_t kDefaultBufferSize = 256 * 1024;
  // How far zeros after a record are looked at before they count as a crash's tail.
  static constexpr size_t kZeroTailLook = 64 * 1024;
  enum class Checks { kFormat, kWriterRecords };

  explicit BinRecordReader(std::unique_ptr<ByteSource> source, size_t bufferSize = kDefaultBufferSize,
                           Checks checks = Checks::kFormat);
  BinRecordReader(const BinRecordReader&) = delete;
  BinRecordReader& operator=(const BinRecordReader&) = delete;

  // The next record in file order, every kind included; false once the sequence has
  // ended (end of data or damage), and for every call after that. A read error
  // throws std::system_error and also ends the sequence. The source is released as
  // soon as the sequence ends.
  bool next(RecordView& record);

  // As next, but PRECISE_TS records are consumed: a well-formed one (8-byte payload)
  // stamps the record right after it, whatever its kind, and `perfNs` carries that
  // stamp (or nothing). A malformed one is skipped and keeps the earlier stamp; of
  // several in a row the last applies; one at the very end is dropped.
  bool nextPrecise(RecordView& record, std::optional<uint64_t>& perfNs);

  bool finished() const { return finished_; }
  // Where and why damage ended the sequence; nothing while it runs and after an ordinary
  // end.
  const std::optional<Damage>& damage() const { return damage_; }

  // Ends the sequence early and releases the source.
  void close();
  // The record last given is damage to the caller (`reason`): the sequence ends before it.
  void refuse(std::string reason);

 private:
  // Makes `count` bytes available at begin_; false when the data ends first.
  bool fill(size_t count);
  void finish();
  void stop(std::string reason);
  // Why the record whose header is at begin_ is not one: damage, nothing, or its end
  // leads to no record (kWriterRecords). Its bytes are all in the buffer.
  std::optional<std::string> followerProblem(const RecordHeader& header);
  // Whether `foreign`, the header at `at` past begin_ after the record `before`, is of a
  // kind this version does not know, stamped with whatever time its writer was given, and
  // its length leads to the end, to a crash's zeros, or to a record the writer makes near
  // `before` in time.
  bool foreignLeadsToRecord(const RecordHeader& before, size_t at, const RecordHeader& foreign);
  // Whether the bytes from `from` past begin_ are zeros up to the end of the data, or for
  // kZeroTailLook bytes: the tail a crash leaves, not a payload's zeros.
  bool zerosToTheEnd(size_t from);

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t begin_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte read from the source
  uint64_t consumed_ = 0;  // bytes of the data before begin_
  bool finished_ = false;
  Checks checks_;
  std::optional<Damage::Place> last_;        // the record last given
  std::optional<Damage::Place> beforeLast_;  // and the one before it
  std::optional<Damage> damage_;
};

// A record copied out of a file.
struct Record {
  uint8_t kind = 0;
  uint64_t tsMs = 0;
  std::string payload;
};

// How many bytes at the start of `source` hold whole records: up to the end of the last
// record a kFormat reader gives, before a record cut short by the end of the data. Throws
// what the source throws.
uint64_t wholeRecordsLength(std::unique_ptr<ByteSource> source);

// The record that starts at `offset` of the bytes of a file: nothing when fewer than
// 13 bytes lie there, when the length is above kMaxRecordLength or when the payload is
// cut short. Any offset is decoded as if a record started there.
std::optional<Record> readRecordAt(std::span<const uint8_t> file, uint64_t offset);

// The same on an open descriptor, read with pread (the descriptor's position is not
// used or changed). A failed read gives nothing as well.
std::optional<Record> readRecordAt(int fd, uint64_t offset);

}  // namespace corvix::tapewright
