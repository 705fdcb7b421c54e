#include "tapewright/record_reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace tw = corvix::tapewright;

namespace {

std::string record(uint8_t kind, uint64_t ts, const std::string& payload) {
  uint8_t header[tw::kRecordHeaderSize];
  tw::encodeRecordHeader({kind, ts, static_cast<uint32_t>(payload.size())}, header);
  return std::string(reinterpret_cast<char*>(header), sizeof header) + payload;
}

std::string headerWithLength(uint32_t length) {
  uint8_t header[tw::kRecordHeaderSize];
  tw::encodeRecordHeader({tw::kRecordData, 1, length}, header);
  return std::string(reinterpret_cast<char*>(header), sizeof header);
}

std::string stamp(uint64_t perfNs) {
  std::string payload(8, '\0');
  tw::storeLe64(reinterpret_cast<uint8_t*>(payload.data()), perfNs);
  return record(tw::kRecordPreciseTimestamp, 1, payload);
}

struct Read {
  uint8_t kind;
  uint64_t ts;
  std::string payload;
  std::optional<uint64_t> perf;
  bool operator==(const Read&) const = default;
};

// A reader of `file`, which must outlive it.
tw::BinRecordReader readerOf(const std::string& file, size_t buffer) {
  return tw::BinRecordReader(
      std::make_unique<tw::MemorySource>(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size())),
      buffer);
}

std::vector<Read> readAll(const std::string& file, bool precise = false, size_t buffer = 64) {
  tw::BinRecordReader reader = readerOf(file, buffer);
  std::vector<Read> out;
  tw::RecordView view;
  std::optional<uint64_t> perf;
  while (precise ? reader.nextPrecise(view, perf) : reader.next(view))
    out.push_back({view.kind, view.tsMs,
                   std::string(reinterpret_cast<const char*>(view.payload), view.length), perf});
  EXPECT_TRUE(reader.finished());
  EXPECT_FALSE(reader.next(view));  // ended for good
  return out;
}

TEST(TapewrightReader, EmptyAndShortFilesYieldNothing) {
  const std::string full = record(2, 7, "abc");
  for (size_t size = 0; size < tw::kRecordHeaderSize; ++size)
    EXPECT_TRUE(readAll(full.substr(0, size)).empty()) << size;
}

TEST(TapewrightReader, DamageEndsTheSequenceAfterTheGoodRecords) {
  const std::string good = record(3, 1, std::string(16, '\0')) + record(200, 2, "") + record(2, 3, "xyz");
  const std::vector<Read> expected = {{3, 1, std::string(16, '\0'), {}}, {200, 2, "", {}}, {2, 3, "xyz", {}}};
  EXPECT_EQ(readAll(good), expected);
  for (size_t tail = 1; tail < tw::kRecordHeaderSize; ++tail)  // a header cut short
    EXPECT_EQ(readAll(good + std::string(tail, '\x02')), expected);
  EXPECT_EQ(readAll(good + record(2, 4, "payload").substr(0, 17)), expected);  // payload cut short
  EXPECT_EQ(readAll(good + headerWithLength(tw::kMaxRecordLength + 1) + record(2, 5, "after")), expected);
}

TEST(TapewrightReader, EachRecordKnowsWhereItStarts) {
  const std::string file = record(3, 1, std::string(16, '\0')) + record(1, 2, std::string(100, 'c')) +
                           record(2, 3, "") + stamp(9) + record(2, 4, "xyz");
  for (size_t buffer : {size_t{13}, size_t{64}, size_t{4096}}) {
    tw::BinRecordReader reader = readerOf(file, buffer);
    std::vector<uint64_t> offsets;
    tw::RecordView view;
    std::optional<uint64_t> perf;
    while (reader.nextPrecise(view, perf)) offsets.push_back(view.offset);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 29, 142, 176})) << buffer;  // the stamp consumed, not counted
  }
}

TEST(TapewrightReader, LengthAtTheCapIsARecord) {
  const std::string big(tw::kMaxRecordLength, 'z');
  const std::vector<Read> records = readAll(record(2, 9, big) + record(6, 10, "e"), false, 4096);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].payload.size(), tw::kMaxRecordLength);
  EXPECT_EQ(records[1].payload, "e");
}

TEST(TapewrightReader, AnyBufferSizeReadsTheSameRecords) {
  std::mt19937 random(7);
  std::string file;
  std::vector<Read> expected;
  for (int i = 0; i < 300; ++i) {
    std::string payload(random() % 700, '\0');
    for (char& c : payload) c = static_cast<char>(random());
    const uint8_t kind = static_cast<uint8_t>(random());
    file += record(kind, i, payload);
    expected.push_back({kind, static_cast<uint64_t>(i), payload, {}});
  }
  for (size_t buffer : {1, 13, 14, 100, 4096, 1 << 20}) EXPECT_EQ(readAll(file, false, buffer), expected) << buffer;
}

TEST(TapewrightReader, PreciseStampsApplyToTheNextRecordOnly) {
  const std::string data = record(2, 1, "d");
  const std::string header = record(3, 1, std::string(16, '\0'));
  const std::string badStamp = record(tw::kRecordPreciseTimestamp, 1, "1234567");
  struct Case {
    std::string file;
    std::vector<std::optional<uint64_t>> stamps;
  } cases[] = {
      {stamp(5) + data, {5}},
      {stamp(5) + stamp(9) + data, {9}},
      {stamp(5) + badStamp + data, {5}},
      {stamp(5) + data + data, {5, std::nullopt}},
      {data + stamp(5), {std::nullopt}},
      {stamp(5) + header, {5}},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<uint64_t>> stamps;
    for (const Read& r : readAll(c.file, true)) {
      EXPECT_NE(r.kind, tw::kRecordPreciseTimestamp);
      stamps.push_back(r.perf);
    }
    EXPECT_EQ(stamps, c.stamps);
  }
}

class FailingSource final : public tw::ByteSource {
 public:
  explicit FailingSource(std::string first) : first_(std::move(first)) {}
  size_t read(uint8_t* out, size_t capacity) override {
    if (first_.empty()) throw std::system_error(EIO, std::generic_category());
    const size_t n = std::min(capacity, first_.size());
    std::memcpy(out, first_.data(), n);
    first_.erase(0, n);
    return n;
  }

 private:
  std::string first_;
};

TEST(TapewrightReader, ReadErrorThrowsOnceAndEndsTheSequence) {
  tw::BinRecordReader reader(std::make_unique<FailingSource>(record(2, 1, "ok")), 13);
  tw::RecordView view;
  ASSERT_TRUE(reader.next(view));
  EXPECT_THROW(reader.next(view), std::system_error);
  EXPECT_TRUE(reader.finished());
  EXPECT_FALSE(reader.next(view));
}

TEST(TapewrightReader, MissingFileThrowsPathError) {
  EXPECT_THROW(tw::FileSource::open("/nonexistent/dir/x.bin"), std::system_error);
}

TEST(TapewrightReader, RecordAtAnOffset) {
  const std::string file = record(3, 1, std::string(16, '\0')) + record(2, 2, "abc");
  const std::span bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  const int fd = ::memfd_create("records", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  for (auto read : {std::function([&](uint64_t o) { return tw::readRecordAt(bytes, o); }),
                    std::function([&](uint64_t o) { return tw::readRecordAt(fd, o); })}) {
    ASSERT_TRUE(read(0).has_value());
    EXPECT_EQ(read(0)->kind, tw::kRecordHeader);
    ASSERT_TRUE(read(29).has_value());
    EXPECT_EQ(read(29)->payload, "abc");
    EXPECT_EQ(read(29)->tsMs, 2u);
    EXPECT_FALSE(read(file.size()));
    EXPECT_FALSE(read(file.size() - 1));
    EXPECT_FALSE(read(30));  // decodes garbage whose length runs past the end
    EXPECT_FALSE(read(UINT64_MAX));
  }
  ::close(fd);
  EXPECT_FALSE(tw::readRecordAt(fd, 0));  // closed descriptor
}

}  // namespace
