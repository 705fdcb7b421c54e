/*
 * Checks BinRecordReader, readRecordAt and the helpers recordProblem and describeDamage against
 * byte strings built here with encodeRecordHeader. Each record is a 13-byte header followed by its
 * payload. The header holds the kind at byte 0 and a little-endian 32-bit length at byte 9, so the
 * expected offsets are sums of 13 and payload sizes. Reads go through a MemorySource over a
 * std::string that must outlive the reader, or through a memfd. Most tests repeat with several
 * buffer sizes, so records that straddle a refill must read the same. The plain reader ends
 * quietly at the first bad or cut record; Checks::kWriterRecords also reports a Damage with its
 * offset, reason and last whole record.
 */
#include "tapewright/record_reader.h"
#include "tapewright/config_codec.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace tw = corvix::tapewright;

namespace {

// Gives the exact bytes of one well-formed record: a header whose length is the payload's real
// size, then the payload.
std::string record(uint8_t kind, uint64_t ts, const std::string& payload) {
  uint8_t header[tw::kRecordHeaderSize];
  tw::encodeRecordHeader({kind, ts, static_cast<uint32_t>(payload.size())}, header);
  return std::string(reinterpret_cast<char*>(header), sizeof header) + payload;
}

// A header alone, claiming `length` payload bytes that never follow, so a test can plant a length
// the reader must refuse before reading on.
std::string headerWithLength(uint32_t length) {
  uint8_t header[tw::kRecordHeaderSize];
  tw::encodeRecordHeader({tw::kRecordData, 1, length}, header);
  return std::string(reinterpret_cast<char*>(header), sizeof header);
}

// A PRECISE_TS record whose 8-byte payload is perfNs in little-endian order; its header time is 1,
// which these reader tests do not examine.
std::string stamp(uint64_t perfNs) {
  std::string payload(8, '\0');
  tw::storeLe64(reinterpret_cast<uint8_t*>(payload.data()), perfNs);
  return record(tw::kRecordPreciseTimestamp, 1, payload);
}

// One record as the tests compare it: the payload is copied into a string so results can be
// compared after reading ends, and perf holds the stamp nextPrecise gave, empty in plain reads.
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

// Reads until next or nextPrecise returns false, then requires finished() and one more false next,
// so every test built on this also checks that the sequence stays ended. perf is one variable
// shared across iterations and only nextPrecise fills it.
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

// Sizes 0 to 12 are all shorter than one header, so each prefix of a record must read as an empty
// file, neither a record nor an error.
TEST(TapewrightReader, EmptyAndShortFilesYieldNothing) {
  const std::string full = record(2, 7, "abc");
  for (size_t size = 0; size < tw::kRecordHeaderSize; ++size)
    EXPECT_TRUE(readAll(full.substr(0, size)).empty()) << size;
}

// Three good records are followed in turn by a partial header, by a 20-byte record cut to 17 bytes
// inside its payload, and by a header one byte over kMaxRecordLength with a valid record behind
// it. Each time exactly the three good records come out, so the valid record after the oversized
// length is never reached.
TEST(TapewrightReader, DamageEndsTheSequenceAfterTheGoodRecords) {
  const std::string good = record(3, 1, std::string(16, '\0')) + record(200, 2, "") + record(2, 3, "xyz");
  const std::vector<Read> expected = {{3, 1, std::string(16, '\0'), {}}, {200, 2, "", {}}, {2, 3, "xyz", {}}};
  EXPECT_EQ(readAll(good), expected);
  // Tails of 1 to 12 bytes never complete a header.
  for (size_t tail = 1; tail < tw::kRecordHeaderSize; ++tail)  // a header cut short
    EXPECT_EQ(readAll(good + std::string(tail, '\x02')), expected);
  EXPECT_EQ(readAll(good + record(2, 4, "payload").substr(0, 17)), expected);  // payload cut short
  EXPECT_EQ(readAll(good + headerWithLength(tw::kMaxRecordLength + 1) + record(2, 5, "after")), expected);
}

TEST(TapewrightReader, EachRecordKnowsWhereItStarts) {
  const std::string file = record(3, 1, std::string(16, '\0')) + record(1, 2, std::string(100, 'c')) +
                           record(2, 3, "") + stamp(9) + record(2, 4, "xyz");
  // With buffers of one header, 64 and 4096 bytes: the HEADER at 0; 29 (13+16); the empty record
  // at 142 (29+13+100); the stamp at 155, which nextPrecise takes; and the last record at 176
  // (155+13+8).
  for (size_t buffer : {size_t{13}, size_t{64}, size_t{4096}}) {
    tw::BinRecordReader reader = readerOf(file, buffer);
    std::vector<uint64_t> offsets;
    tw::RecordView view;
    std::optional<uint64_t> perf;
    while (reader.nextPrecise(view, perf)) offsets.push_back(view.offset);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 29, 142, 176})) << buffer;  // the stamp consumed, not counted
  }
}

// A payload of exactly kMaxRecordLength bytes is read and reading goes on past it, so the limit is
// inclusive; the payload is also far larger than the 4096-byte buffer.
TEST(TapewrightReader, LengthAtTheCapIsARecord) {
  const std::string big(tw::kMaxRecordLength, 'z');
  const std::vector<Read> records = readAll(record(2, 9, big) + record(6, 10, "e"), false, 4096);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].payload.size(), tw::kMaxRecordLength);
  EXPECT_EQ(records[1].payload, "e");
}

// The seed is fixed, so every run builds the same 300 records with random kinds and payloads of 0
// to 699 bytes. Buffers from 1 byte to 1 MiB, including 13 (one header) and 14, must all yield the
// same list.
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

// A stamp applies to the next record. Of two stamps the later wins. A 7-byte PRECISE_TS is passed
// over and leaves the earlier stamp standing. A second record after one stamp gets none. A
// trailing stamp with no record after it yields nothing. A HEADER record takes a stamp like any
// other.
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
      // No PRECISE_TS record reaches the caller of nextPrecise in any case.
      EXPECT_NE(r.kind, tw::kRecordPreciseTimestamp);
      stamps.push_back(r.perf);
    }
    EXPECT_EQ(stamps, c.stamps);
  }
}

// The writer's rules per kind: HEADER holds up to 16 bytes, PRECISE_TS exactly 8, CONFIG up to
// 1024, and DATA, CMD_RECV and EVENT up to 512. Kinds 0, 8 and 200 are unknown. The format limit
// is checked before the kind, so kind 200 with an oversized length reports the limit, not the
// kind.
TEST(TapewrightReader, RecordsTheWriterNeverMakesAreDamage) {
  struct Case {
    uint8_t kind;
    uint32_t length;
    const char* problem;  // null: a record the writer makes
  } cases[] = {
      {tw::kRecordHeader, 16, nullptr},
      {tw::kRecordHeader, 12, nullptr},
      {tw::kRecordHeader, 17, "length 17 is too long: HEADER records hold at most 16 bytes"},
      {tw::kRecordPreciseTimestamp, 8, nullptr},
      {tw::kRecordPreciseTimestamp, 7, "length 7 is too short: PRECISE_TS records hold 8 bytes"},
      {tw::kRecordConfig, 1024, nullptr},
      {tw::kRecordConfig, 1023, nullptr},  // a block that does not decode: its readers pass over it
      {tw::kRecordConfig, 0, nullptr},
      {tw::kRecordConfig, 1025, "length 1025 is too long: CONFIG records hold at most 1024 bytes"},
      {tw::kRecordData, 0, nullptr},
      {tw::kRecordData, 512, nullptr},
      {tw::kRecordData, 513, "length 513 is too long: DATA records hold at most 512 bytes"},
      {tw::kRecordCommandSent, 0, nullptr},
      {tw::kRecordCommandReceived, 600, "length 600 is too long: CMD_RECV records hold at most 512 bytes"},
      {tw::kRecordEvent, tw::kMaxRecordLength,
       "length 67108864 is too long: EVENT records hold at most 512 bytes"},
      {0, 0, "kind 0 does not exist"},
      {8, 4, "kind 8 does not exist"},
      {200, 0, "kind 200 does not exist"},
      {200, tw::kMaxRecordLength + 1, "length 67108865 is above the format's limit of 67108864 bytes"},
      {tw::kRecordData, UINT32_MAX, "length 4294967295 is above the format's limit of 67108864 bytes"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> problem = tw::recordProblem({c.kind, 1, c.length});
    // value_or turns no problem into "none" so both sides compare as strings; the kind is printed
    // as an int so it shows as a number, not a char.
    EXPECT_EQ(problem.value_or("none"), c.problem ? c.problem : "none") << int(c.kind) << " " << c.length;
  }
}

// A reader of the writer's records: what it gives, and the damage it stopped at.
struct Checked {
  std::vector<uint64_t> offsets;
  std::optional<tw::Damage> damage;
};

// Reads in Checks::kWriterRecords mode, where records are judged by the writer's rules and by
// whether their length leads to a valid next header. Collects each returned offset and the Damage
// left when reading stopped.
Checked readChecked(const std::string& file, size_t buffer = 64) {
  tw::BinRecordReader reader(
      std::make_unique<tw::MemorySource>(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size())),
      buffer, tw::BinRecordReader::Checks::kWriterRecords);
  Checked out;
  tw::RecordView view;
  while (reader.next(view)) out.offsets.push_back(view.offset);
  out.damage = reader.damage();
  return out;
}

TEST(TapewrightReader, TheWritersRecordsStopAtTheDamagedOneAndSayWhere) {
  const uint64_t t0 = 1'700'000'000'000;
  // A PRECISE_TS record carries the time of the record it stamps.
  const auto stamped = [](uint64_t ts, uint64_t perfNs, const std::string& payload) {
    std::string perf(8, '\0');
    tw::storeLe64(reinterpret_cast<uint8_t*>(perf.data()), perfNs);
    return record(tw::kRecordPreciseTimestamp, ts, perf) + record(tw::kRecordData, ts, payload);
  };
  // HEADER at 0, PRECISE_TS at 29, DATA at 50, PRECISE_TS at 67, the damaged DATA at 88,
  // then a PRECISE_TS and a DATA.
  const std::string before =
      record(tw::kRecordHeader, t0, std::string(16, '\0')) + stamped(t0 + 1, 5, std::string("\x10\x00\x00\x01", 4));
  // The same stamp-and-DATA pair (21+17 bytes) placed at 67, so its DATA header is at 88 and its
  // payload at 101.
  const std::string damaged = stamped(t0 + 2, 6, std::string("\x10\x01\x00\x02", 4));
  const std::string after = stamped(t0 + 3, 7, std::string("\x10\x02\x00\x03", 4));
  // Copies `damaged` with the DATA header's length overwritten: 21 skips the stamp and 9 reaches
  // the length field.
  const auto withLength = [&](uint32_t length) {
    std::string bytes = damaged;
    tw::storeLe32(reinterpret_cast<uint8_t*>(bytes.data()) + 21 + 9, length);
    return bytes;
  };
  // Byte 21 is the DATA record's kind byte; 99 is a kind no rule knows, while its length stays
  // valid.
  std::string wrongKind = damaged;
  wrongKind[21] = 99;
  struct Case {
    std::string file;
    std::optional<std::string> reason;  // none: the ordinary end
  } cases[] = {
      // The length's own damage.
      {before + withLength(tw::kMaxRecordLength) + after,
       "length 67108864 is too long: DATA records hold at most 512 bytes"},
      {before + withLength(tw::kMaxRecordLength + 1) + after,
       "length 67108865 is above the format's limit of 67108864 bytes"},
      {before + withLength(UINT32_MAX) + after, "length 4294967295 is above the format's limit of 67108864 bytes"},
      // A length the kind may have, leading to where no record begins: into its payload, or
      // to the next header a byte late (its length's last bytes and perf_ns's first).
      {before + withLength(0) + after,
       "length 0 of this DATA record leads to offset 101, where no record begins (kind 16 does not exist)"},
      {before + withLength(5) + after,
       "length 5 of this DATA record leads to offset 106, where no record begins (length 117440512 is above the "
       "format's limit of 67108864 bytes)"},
      // A header damaged where it stands keeps its time: the records before it are whole.
      {before + withLength(tw::kConfigBlockSize) + after,
       "length 1024 is too long: DATA records hold at most 512 bytes"},
      // Cut by the end of the file: the ordinary end, anywhere in the last record.
      {before + damaged.substr(0, 21 + 15), std::nullopt},
      {before + damaged.substr(0, 21 + 5), std::nullopt},
  };
  // Undamaged, seven records come out: after the stamp at 67 come the DATA at 88, the next stamp
  // at 105 (88+17) and its DATA at 126.
  EXPECT_EQ(readChecked(before + damaged + after).offsets, (std::vector<uint64_t>{0, 29, 50, 67, 88, 105, 126}));
  // A kind this version does not know, whose length leads to the next record, is a record.
  for (size_t buffer : {size_t{13}, size_t{64}, size_t{4096}}) {
    const Checked read = readChecked(before + wrongKind + after, buffer);
    EXPECT_EQ(read.offsets, (std::vector<uint64_t>{0, 29, 50, 67, 88, 105, 126})) << buffer;
    EXPECT_FALSE(read.damage.has_value()) << buffer;
  }
  // Every buffer size must stop after the stamp at 67, blame the DATA at 88 and name that stamp as
  // the last whole record. Cut files end with no Damage at all. For example, length 0 leads to 101
  // (88+13), where the payload's 0x10 is read as kind 16. Length 5 leads to 106, one byte past the
  // next stamp at 105.
  for (const Case& c : cases) {
    for (size_t buffer : {size_t{13}, size_t{64}, size_t{4096}}) {
      const Checked read = readChecked(c.file, buffer);
      const std::string name = c.reason.value_or("cut") + " / " + std::to_string(buffer);
      EXPECT_EQ(read.offsets, (std::vector<uint64_t>{0, 29, 50, 67})) << name;
      ASSERT_EQ(read.damage.has_value(), c.reason.has_value()) << name;
      if (!c.reason) continue;
      EXPECT_EQ(read.damage->offset, 88u) << name;
      EXPECT_EQ(read.damage->reason, *c.reason) << name;
      ASSERT_TRUE(read.damage->lastWhole.has_value()) << name;
      EXPECT_EQ(read.damage->lastWhole->offset, 67u) << name;
      EXPECT_EQ(read.damage->lastWhole->kind, tw::kRecordPreciseTimestamp) << name;
      // describeDamage joins the file name, the offset, the reason and the last whole record's
      // kind name and offset into one line.
      EXPECT_EQ(tw::describeDamage("r.bin", *read.damage),
                "r.bin: damaged record at offset 88 (" + *c.reason +
                    "; the last whole record is the PRECISE_TS record at 67)");
    }
  }
}

// A configuration record may be shorter than a block (one that does not decode), yet a
// damaged length of a whole block still leads to where no record begins.
TEST(TapewrightReader, AConfigurationRecordsDamagedLengthIsDamage) {
  const uint64_t t0 = 1'700'000'000'000;
  // The block starts with "BCFG" and is zero after. Cut to 100 bytes it is still a valid CONFIG
  // record, so the DATA after it lands at 142 (29+13+100).
  std::string block(tw::kConfigBlockSize, '\0');
  block.replace(0, 4, "BCFG");
  const std::string before = record(tw::kRecordHeader, t0, std::string(16, '\0'));
  const std::string after = record(tw::kRecordData, t0 + 2, std::string("\x10\x00\x00\x01", 4));
  EXPECT_EQ(readChecked(before + record(tw::kRecordConfig, t0 + 1, block.substr(0, 100)) + after).offsets,
            (std::vector<uint64_t>{0, 29, 142}));
  // The header the length leads to: the block's magic, or its zeros.
  for (auto [length, kind] : {std::pair{0u, 'B'}, std::pair{100u, '\0'}, std::pair{1023u, '\0'}}) {
    std::string file = before + record(tw::kRecordConfig, t0 + 1, block) + after;
    // 29+9 is the CONFIG record's length field. Length 0 leads to 42, whose byte 'B' is read as a
    // kind; 100 leads to 142 and 1023 to 1065, both zero bytes inside the block, read as kind 0.
    tw::storeLe32(reinterpret_cast<uint8_t*>(file.data()) + 29 + 9, length);
    const Checked read = readChecked(file);
    // Only the HEADER at 0 is given; the CONFIG at 29 is the damaged record, so it is withheld.
    EXPECT_EQ(read.offsets, (std::vector<uint64_t>{0})) << length;
    ASSERT_TRUE(read.damage.has_value()) << length;
    EXPECT_EQ(read.damage->offset, 29u);
    EXPECT_EQ(read.damage->reason, "length " + std::to_string(length) + " of this CONFIG record leads to offset " +
                                       std::to_string(29 + 13 + length) +
                                       ", where no record begins (kind " + std::to_string(int(kind)) +
                                       " does not exist)");
  }
}

// refuse lets a caller reject the record it was just given, after its own checks. The EVENT at 29
// becomes the damage, with the HEADER at 0 as the last whole record. No later record is returned,
// though the EVENT at 43 is valid.
TEST(TapewrightReader, ACallerRefusesTheRecordItWasGiven) {
  const std::string file = record(tw::kRecordHeader, 1, std::string(16, '\0')) + record(tw::kRecordEvent, 2, "e") +
                           record(tw::kRecordEvent, 3, "f");
  tw::BinRecordReader reader(
      std::make_unique<tw::MemorySource>(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size())),
      64, tw::BinRecordReader::Checks::kWriterRecords);
  tw::RecordView view;
  ASSERT_TRUE(reader.next(view) && reader.next(view));
  reader.refuse("its time is no time");
  EXPECT_FALSE(reader.next(view));
  ASSERT_TRUE(reader.damage().has_value());
  EXPECT_EQ(tw::describeDamage("r.bin", *reader.damage()),
            "r.bin: damaged record at offset 29 (its time is no time; the last whole record is the HEADER record at 0)");
}

TEST(TapewrightReader, KindsThisVersionDoesNotKnowArePassedOverWhereTheyLeadToARecord) {
  const uint64_t t0 = 1'700'000'000'000;
  // Layout: kind 200 empty at 0; HEADER with 5 bytes at 13; kind 0 with 1 byte at 31; kind 8 with
  // 5000 bytes at 45, far over 512, so unknown kinds are held to no kind's cap; DATA at 5058.
  const std::string file = record(200, t0, "") + record(tw::kRecordHeader, t0, "short") + record(0, t0 + 1, "x") +
                           record(8, t0 + 1, std::string(5000, 'y')) + record(tw::kRecordData, t0 + 2, "");
  EXPECT_EQ(readAll(file).size(), 5u);
  const Checked read = readChecked(file);
  EXPECT_EQ(read.offsets, (std::vector<uint64_t>{0, 13, 31, 45, 5058}));
  EXPECT_FALSE(read.damage.has_value());
  // Stamped with a time the public writer was given, far from the records around it:
  // between records, at the very end, and before a crash's zeros (damage where they
  // begin); a length that leads into a payload is still damage, at the record before.
  const std::string data = record(tw::kRecordData, t0, "d");
  // A kind-200 record whose length is cut from 3 to 1, so the length ends inside its own payload.
  std::string shortened = record(200, 5, "xyz");
  tw::storeLe32(reinterpret_cast<uint8_t*>(shortened.data()) + 9, 1);
  const struct {
    std::string file;
    size_t records;
    bool damaged;
  } farCases[] = {
      {data + record(200, 5, "x") + data, 3, false},
      {data + record(200, 5, "x") + record(201, 6, "y") + data + data, 5, false},
      {data + record(200, 5, "x") + record(201, 6, "y") + std::string(40, '\0'), 3, true},
      {data + record(9, UINT64_MAX, ""), 2, false},
      {data + record(0, 0, "x") + record(tw::kRecordEvent, t0 + 1, "disconnect"), 3, false},
      {data + record(200, 5, "x") + std::string(40, '\0'), 2, true},
      {data + shortened + record(tw::kRecordEvent, t0 + 1, "disconnect"), 0, true},
  };
  // Each case is read with one buffer the size of a header and one larger buffer. In the last case
  // the shortened record's length is blamed on the DATA before it, so not even the DATA at 0 is
  // returned.
  for (const auto& c : farCases) {
    for (size_t buffer : {size_t{13}, size_t{4096}}) {
      const Checked far = readChecked(c.file, buffer);
      EXPECT_EQ(far.offsets.size(), c.records) << c.file.size() << " / " << buffer;
      EXPECT_EQ(far.damage.has_value(), c.damaged) << c.file.size() << " / " << buffer;
    }
  }
  // Still damage: the format's limit, and a length that leads to where no record begins.
  std::string huge = record(200, t0, "");
  tw::storeLe32(reinterpret_cast<uint8_t*>(huge.data()) + 9, UINT32_MAX);
  std::string intoPayload = record(200, t0, "");
  // Length 2 leads from 13 to 28 (13+13+2), two bytes into the EVENT header that really starts at
  // 26.
  tw::storeLe32(reinterpret_cast<uint8_t*>(intoPayload.data()) + 9, 2);
  struct Case {
    std::string file;
    std::string reason;
  } cases[] = {
      {record(tw::kRecordData, t0, "") + huge + "tail", "length 4294967295 is above the format's limit of 67108864 bytes"},
      {record(tw::kRecordData, t0, "") + intoPayload + record(tw::kRecordEvent, t0, "disconnect"),
       "length 2 of this kind 200 record leads to offset 28, where no record begins ("},
  };
  // Both cases blame the kind-200 record at 13 itself. Only the start of the reason is compared,
  // since the text inside the parenthesis depends on the bytes found at 28.
  for (const Case& c : cases) {
    const Checked damaged = readChecked(c.file);
    EXPECT_EQ(damaged.offsets, (std::vector<uint64_t>{0})) << c.reason;
    ASSERT_TRUE(damaged.damage.has_value()) << c.reason;
    EXPECT_EQ(damaged.damage->offset, 13u);
    EXPECT_EQ(damaged.damage->reason.substr(0, c.reason.size()), c.reason);
  }
}

// What a file system leaves after a crash: the records written whole, then zero bytes.
TEST(TapewrightReader, ZerosAfterTheLastRecordKeepItAndAreDamageWhereTheyBegin) {
  const uint64_t t0 = 1'700'000'000'000;
  // HEADER at 0 to 29, DATA at 29 to 46, EVENT at 46 to 69.
  const std::string records = record(tw::kRecordHeader, t0, std::string(16, '\0')) +
                              record(tw::kRecordData, t0 + 1, std::string("\x10\x00\x00\x01", 4)) +
                              record(tw::kRecordEvent, t0 + 2, "disconnect");
  // Fewer than 13 zeros cannot hold a header and read as an ordinary cut. From 13 on, the zeros at
  // 69 are damage, even in runs longer than kZeroTailLook, with the EVENT at 46 as the last whole
  // record.
  for (size_t zeros : {size_t{12}, size_t{13}, size_t{29}, size_t{4096}, tw::BinRecordReader::kZeroTailLook + 100}) {
    for (size_t buffer : {size_t{13}, size_t{64}, size_t{4096}}) {
      const Checked read = readChecked(records + std::string(zeros, '\0'), buffer);
      EXPECT_EQ(read.offsets, (std::vector<uint64_t>{0, 29, 46})) << zeros << " / " << buffer;
      ASSERT_EQ(read.damage.has_value(), zeros >= 13) << zeros << " / " << buffer;
      if (!read.damage) continue;
      EXPECT_EQ(tw::describeDamage("r.bin", *read.damage),
                "r.bin: damaged record at offset 69 (zero bytes where a record should begin; the last whole record "
                "is the EVENT record at 46)");
    }
  }
  // Zeros that data follows are a payload's, not a crash's: the length before them is wrong.
  const Checked read = readChecked(records + std::string(20, '\0') + "\x02");
  // Twenty zeros then a nonzero byte: now the EVENT at 46 is blamed, since its length 10 leads to
  // 69 where a zero kind byte stands, so only 0 and 29 come out.
  EXPECT_EQ(read.offsets, (std::vector<uint64_t>{0, 29}));
  EXPECT_EQ(read.damage->reason,
            "length 10 of this EVENT record leads to offset 69, where no record begins (kind 0 does not exist)");
}

// A ByteSource that hands out the given bytes over as many reads as the capacity requires, then
// throws EIO on every later read.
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

// With a 13-byte buffer the 15-byte record is still returned. The next call propagates the
// exception once; after that the reader is finished and stays so.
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
  // memfd_create gives an anonymous in-memory file, so the descriptor form of readRecordAt needs
  // no path on disk.
  const int fd = ::memfd_create("records", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  // Both forms of readRecordAt, over a span and over a descriptor, are held to the same
  // expectations through std::function.
  for (auto read : {std::function([&](uint64_t o) { return tw::readRecordAt(bytes, o); }),
                    std::function([&](uint64_t o) { return tw::readRecordAt(fd, o); })}) {
    ASSERT_TRUE(read(0).has_value());
    EXPECT_EQ(read(0)->kind, tw::kRecordHeader);
    ASSERT_TRUE(read(29).has_value());
    EXPECT_EQ(read(29)->payload, "abc");
    EXPECT_EQ(read(29)->tsMs, 2u);
    // Offsets at the end, one byte before it, inside a record, and the largest value all give no
    // record rather than an error.
    EXPECT_FALSE(read(file.size()));
    EXPECT_FALSE(read(file.size() - 1));
    EXPECT_FALSE(read(30));  // decodes garbage whose length runs past the end
    EXPECT_FALSE(read(UINT64_MAX));
  }
  ::close(fd);
  EXPECT_FALSE(tw::readRecordAt(fd, 0));  // closed descriptor
}

}  // namespace
