#include "tapewright/record_reader.h"

#include "tapewright/config_codec.h"
#include "tapewright/path_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvix::tapewright {

std::unique_ptr<FileSource> FileSource::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw PathError(errno, path);
  return std::make_unique<FileSource>(fd);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

size_t FileSource::read(uint8_t* out, size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, out, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category());
  }
}

size_t MemorySource::read(uint8_t* out, size_t capacity) {
  const size_t n = std::min(capacity, bytes_.size() - position_);
  if (n > 0) std::memcpy(out, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

namespace {

std::optional<std::string> limitProblem(const RecordHeader& header) {
  if (header.length <= kMaxRecordLength) return std::nullopt;
  return "length " + std::to_string(header.length) + " is above the format's limit of " +
         std::to_string(kMaxRecordLength) + " bytes";
}

struct KindSize {
  uint32_t least, most;
};

std::optional<KindSize> sizeOfKind(uint8_t kind) {
  switch (kind) {
    case kRecordHeader:
      // One too short for its time stamps still marks where a recording starts; its
      // readers take it as a header without them.
      return KindSize{0, kHeaderPayloadSize};
    case kRecordPreciseTimestamp:
      return KindSize{kPreciseTimestampSize, kPreciseTimestampSize};
    case kRecordConfig:
      // One too short for a block is a block that does not decode, which its readers
      // pass over.
      return KindSize{0, kConfigBlockSize};
    case kRecordData:
    case kRecordCommandSent:
    case kRecordCommandReceived:
    case kRecordEvent:
      return KindSize{0, kMaxLinkPayloadSize};
    default:
      return std::nullopt;
  }
}

// How far apart in time a record and the header right after it may lie for that header to
// be taken as one that stands where it should. A header damaged in place keeps the time of
// its recording, records ms to hours apart; a header read at a wrong offset is made of a
// payload's bytes or a shifted header's, whose "time" is almost never within a year.
constexpr uint64_t kNeighbourWindowMs = 366ull * 24 * 60 * 60 * 1000;

// A header of nothing but zero bytes is what a file system leaves where the writer's last
// blocks never reached the disk, not a record.
bool isZeroHeader(const uint8_t* header) {
  return std::all_of(header, header + kRecordHeaderSize, [](uint8_t byte) { return byte == 0; });
}

bool neighbours(const RecordHeader& a, const RecordHeader& b) {
  return (a.tsMs > b.tsMs ? a.tsMs - b.tsMs : b.tsMs - a.tsMs) <= kNeighbourWindowMs;
}

}  // namespace

std::string kindName(uint8_t kind) {
  switch (kind) {
    case kRecordConfig:
      return "CONFIG";
    case kRecordData:
      return "DATA";
    case kRecordHeader:
      return "HEADER";
    case kRecordCommandSent:
      return "CMD_SEND";
    case kRecordCommandReceived:
      return "CMD_RECV";
    case kRecordEvent:
      return "EVENT";
    case kRecordPreciseTimestamp:
      return "PRECISE_TS";
    default:
      return "kind " + std::to_string(kind);
  }
}

std::optional<std::string> recordProblem(const RecordHeader& header) {
  if (std::optional<std::string> problem = limitProblem(header)) return problem;
  const std::optional<KindSize> size = sizeOfKind(header.kind);
  if (!size) return "kind " + std::to_string(header.kind) + " does not exist";
  if (header.length >= size->least && header.length <= size->most) return std::nullopt;
  const std::string holds = size->least == size->most ? std::to_string(size->most) + " bytes"
                                                      : "at most " + std::to_string(size->most) + " bytes";
  return "length " + std::to_string(header.length) + (header.length < size->least ? " is too short: " : " is too long: ") +
         kindName(header.kind) + " records hold " + holds;
}

std::string describeDamage(std::string_view file, const Damage& damage) {
  std::string text(file);
  text += ": damaged record at offset " + std::to_string(damage.offset) + " (" + damage.reason + "; ";
  if (damage.lastWhole)
    text += "the last whole record is the " + kindName(damage.lastWhole->kind) + " record at " +
            std::to_string(damage.lastWhole->offset) + ")";
  else
    text += "no whole record comes before it)";
  return text;
}

BinRecordReader::BinRecordReader(std::unique_ptr<ByteSource> source, size_t bufferSize, Checks checks)
    : source_(std::move(source)), capacity_(std::max<size_t>(bufferSize, kRecordHeaderSize)), checks_(checks) {
  buffer_ = std::make_unique<uint8_t[]>(capacity_);
}

void BinRecordReader::finish() {
  finished_ = true;
  source_.reset();
}

void BinRecordReader::close() { finish(); }

void BinRecordReader::stop(std::string reason) {
  damage_ = Damage{consumed_, last_, std::move(reason)};
  finish();
}

void BinRecordReader::refuse(std::string reason) {
  if (last_) damage_ = Damage{last_->offset, beforeLast_, std::move(reason)};
  finish();
}

std::optional<std::string> BinRecordReader::followerProblem(const RecordHeader& header) {
  const size_t size = kRecordHeaderSize + header.length;
  if (!fill(size + kRecordHeaderSize)) return std::nullopt;  // the end, or a last header cut short
  // Zeros a crash left after this record do not make it damaged; the next call stops there.
  if (isZeroHeader(buffer_.get() + begin_ + size) && zerosToTheEnd(size)) return std::nullopt;
  const RecordHeader next = decodeRecordHeader(buffer_.get() + begin_ + size);
  const std::optional<std::string> problem = recordProblem(next);
  if (!problem) return std::nullopt;
  // Near in time: that header is damaged where it stands, and the next call stops there.
  if (neighbours(header, next)) return std::nullopt;
  if (foreignLeadsToRecord(header, size, next)) return std::nullopt;
  return "length " + std::to_string(header.length) + " of this " + kindName(header.kind) + " record leads to offset " +
         std::to_string(consumed_ + size) + ", where no record begins (" + *problem + ")";
}

bool BinRecordReader::foreignLeadsToRecord(const RecordHeader& before, size_t at, const RecordHeader& foreign) {
  // Foreign records in a row are stepped over together, as far as the crash tail's look.
  RecordHeader current = foreign;
  for (size_t here = at;;) {
    if (sizeOfKind(current.kind) || limitProblem(current) || isZeroHeader(buffer_.get() + begin_ + here)) return false;
    const size_t after = here + kRecordHeaderSize + current.length;
    if (after - at > kZeroTailLook) return false;
    if (!fill(after + kRecordHeaderSize)) return end_ - begin_ == after;
    const uint8_t* const raw = buffer_.get() + begin_ + after;
    if (isZeroHeader(raw)) return zerosToTheEnd(after);
    const RecordHeader next = decodeRecordHeader(raw);
    if (!recordProblem(next)) return neighbours(before, next);
    here = after;
    current = next;
  }
}

bool BinRecordReader::zerosToTheEnd(size_t from) {
  constexpr size_t kStep = 4096;
  for (size_t at = from; at - from < kZeroTailLook; at += kStep) {
    const bool more = fill(at + kStep);
    const uint8_t* first = buffer_.get() + begin_ + at;
    const uint8_t* last = buffer_.get() + std::min(end_, begin_ + at + kStep);
    if (first < last && !std::all_of(first, last, [](uint8_t byte) { return byte == 0; })) return false;
    if (!more) return true;
  }
  return true;
}

bool BinRecordReader::fill(size_t count) {
  if (end_ - begin_ >= count) return true;
  if (!source_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < count) {
    // Grow only once the buffer is full, so a length read from a damaged header costs
    // at most twice the bytes that are really there.
    if (end_ == capacity_) {
      const size_t grown = std::min(capacity_ * 2, count);
      auto bigger = std::make_unique<uint8_t[]>(grown);
      std::memcpy(bigger.get(), buffer_.get(), end_);
      buffer_ = std::move(bigger);
      capacity_ = grown;
    }
    const size_t n = source_->read(buffer_.get() + end_, capacity_ - end_);
    if (n == 0) {
      source_.reset();
      return false;
    }
    end_ += n;
  }
  return true;
}

bool BinRecordReader::next(RecordView& record) {
  if (finished_) return false;
  try {
    if (!fill(kRecordHeaderSize)) {
      finish();
      return false;
    }
    const RecordHeader header = decodeRecordHeader(buffer_.get() + begin_);
    const bool writerRecords = checks_ == Checks::kWriterRecords;
    if (writerRecords && isZeroHeader(buffer_.get() + begin_)) {
      stop("zero bytes where a record should begin");
      return false;
    }
    // A kind this version does not know is read past when its length leads to a record.
    const bool checkKind = writerRecords && sizeOfKind(header.kind).has_value();
    if (std::optional<std::string> problem = checkKind ? recordProblem(header) : limitProblem(header)) {
      stop(std::move(*problem));
      return false;
    }
    if (!fill(kRecordHeaderSize + header.length)) {
      finish();
      return false;
    }
    if (writerRecords) {
      if (std::optional<std::string> problem = followerProblem(header)) {
        stop(std::move(*problem));
        return false;
      }
    }
    beforeLast_ = last_;
    last_ = Damage::Place{header.kind, consumed_};
    record.kind = header.kind;
    record.tsMs = header.tsMs;
    record.length = header.length;
    record.payload = buffer_.get() + begin_ + kRecordHeaderSize;
    record.offset = consumed_;
    begin_ += kRecordHeaderSize + header.length;
    consumed_ += kRecordHeaderSize + header.length;
    return true;
  } catch (...) {
    finish();
    throw;
  }
}

bool BinRecordReader::nextPrecise(RecordView& record, std::optional<uint64_t>& perfNs) {
  std::optional<uint64_t> pending;
  while (next(record)) {
    if (record.kind == kRecordPreciseTimestamp) {
      if (record.length == kPreciseTimestampSize) pending = loadLe64(record.payload);
      continue;
    }
    perfNs = pending;
    return true;
  }
  perfNs.reset();
  return false;
}

uint64_t wholeRecordsLength(std::unique_ptr<ByteSource> source) {
  BinRecordReader reader(std::move(source));
  RecordView record;
  uint64_t end = 0;
  while (reader.next(record)) end = record.offset + kRecordHeaderSize + record.length;
  return end;
}

std::optional<Record> readRecordAt(std::span<const uint8_t> file, uint64_t offset) {
  if (offset > file.size() || file.size() - offset < kRecordHeaderSize) return std::nullopt;
  const RecordHeader header = decodeRecordHeader(file.data() + offset);
  if (header.length > kMaxRecordLength) return std::nullopt;
  const uint64_t payloadAt = offset + kRecordHeaderSize;
  if (file.size() - payloadAt < header.length) return std::nullopt;
  const char* payload = reinterpret_cast<const char*>(file.data() + payloadAt);
  return Record{header.kind, header.tsMs, std::string(payload, header.length)};
}

namespace {

// Reads exactly `count` bytes at `offset`; false on a short read or an error.
bool preadFully(int fd, uint8_t* out, size_t count, uint64_t offset) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

std::optional<Record> readRecordAt(int fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX) - kRecordHeaderSize - kMaxRecordLength)
    return std::nullopt;
  uint8_t raw[kRecordHeaderSize];
  if (!preadFully(fd, raw, sizeof raw, offset)) return std::nullopt;
  const RecordHeader header = decodeRecordHeader(raw);
  if (header.length > kMaxRecordLength) return std::nullopt;
  const uint64_t payloadAt = offset + kRecordHeaderSize;
  // Check a regular file's size first, so a damaged length allocates nothing.
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<uint64_t>(info.st_size) < payloadAt + header.length)
    return std::nullopt;
  Record record{header.kind, header.tsMs, std::string(header.length, '\0')};
  if (!preadFully(fd, reinterpret_cast<uint8_t*>(record.payload.data()), header.length, payloadAt))
    return std::nullopt;
  return record;
}

}  // namespace corvix::tapewright
