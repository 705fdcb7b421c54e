/*
 * Tests the armvale protocol and record codecs. It covers the parsing of answers into a code, a
 * command and a view of the data, and the universal-frame scan that tells which notifications
 * carry data. It also checks record encoding and decoding against fixed layouts and their lengths,
 * and the small command bodies and answer values. Each case states its expected bytes or values
 * directly.
 */
#include "armvale/protocol.h"
#include "armvale/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace av = corvix::armvale;

namespace {

using Bytes = std::vector<uint8_t>;

av::FieldValue integer(uint64_t bits) { return {bits, {}}; }
// Builds a field holding a double's bit pattern, because records are compared field by field on
// their bits.
av::FieldValue real(double value) {
  av::FieldValue v;
  std::memcpy(&v.bits, &value, sizeof value);
  return v;
}

TEST(ArmvaleAnswer, MissingBytesReadAsZeroAndDataViewsTheInput) {
  const Bytes answer = {0x01, 0x08, 0x5A, 0x00};
  av::Answer parsed;
  ASSERT_EQ(av::parseAnswer(answer, parsed), av::AnswerProblem::None);
  EXPECT_EQ(parsed.code, 1);
  EXPECT_EQ(parsed.command, 0x08);
  // The data is a view into the input that starts after the code and command bytes, so the input
  // must outlive `parsed`.
  EXPECT_EQ(parsed.data.data(), answer.data() + 2);
  EXPECT_EQ(parsed.data.size(), 2u);

  // Answers of zero to two bytes parse as code 0 and command 0 with empty data, not as a problem.
  for (const Bytes& shortAnswer : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x00}}) {
    ASSERT_EQ(av::parseAnswer(shortAnswer, parsed), av::AnswerProblem::None);
    EXPECT_EQ(parsed.code, 0);
    EXPECT_EQ(parsed.command, 0);
    EXPECT_TRUE(parsed.data.empty());
  }
}

TEST(ArmvaleAnswer, CodesWithoutMemberAreProblems) {
  av::Answer parsed;
  // 0xFF is accepted both as a code and as a command, while code 5 and the commands below are
  // refused.
  EXPECT_EQ(av::parseAnswer(Bytes{0xFF, 0xFF}, parsed), av::AnswerProblem::None);
  EXPECT_EQ(av::parseAnswer(Bytes{0x05, 0x08}, parsed), av::AnswerProblem::UnknownResponseCode);
  for (uint8_t command : {0x0B, 0x4E, 0xB4, 0xFE})
    EXPECT_EQ(av::parseAnswer(Bytes{0x00, command}, parsed), av::AnswerProblem::UnknownCommand) << int(command);
}

// Each row: the notifications after one start, and which of them carry a data frame.
TEST(ArmvaleUniversalFrames, AnswerFramesAreNoDataEvenWhenCutOverNotifications) {
  const Bytes answer = {0xAA, 0x02, 0x00, 0x4F, 0x44, 0x40};
  const Bytes data = {0x55, 0x01, 0x83, 0x12, 0x34};
  Bytes answerThenData = answer;
  answerThenData.insert(answerThenData.end(), data.begin(), data.end());
  const struct {
    std::vector<Bytes> notifications;
    std::vector<bool> carry;
  } rows[] = {
      {{data}, {true}},
      {{answer, answer, data}, {false, false, true}},
      {{answerThenData}, {true}},
      {{{0xAA}, {0x02, 0x00, 0x4F, 0x44, 0x40}, data}, {false, false, true}},       // cut after the start
      {{{0xAA, 0x02, 0x00}, {0x4F, 0x44}, {0x40}, data}, {false, false, false, true}},  // cut in the body
      {{{0xAA, 0x02, 0x00}, data}, {false, true}},  // a data frame ends what was due
      {{{}, {0x01, 0x02}}, {false, true}},          // bytes that begin no frame
  };
  for (const auto& row : rows) {
    // A fresh scan is used for each row, because a scan carries a frame begun in one notification
    // on into the next ones.
    av::UniversalFrameScan scan;
    std::vector<bool> carry;
    // The same scan judges each notification in order. Pieces of an answer frame still due count
    // as no data, while a data frame or bytes that begin no frame count as data, and an empty
    // notification counts as no data.
    for (const Bytes& notification : row.notifications) carry.push_back(scan.carriesData(notification));
    EXPECT_EQ(carry, row.carry);
  }
}

TEST(ArmvaleRecords, EncodingsAndDecodingsFollowTheLayouts) {
  const av::RecordCodec& eeg = av::recordCodec(av::RecordKind::EegRawDataConfig);
  const Bytes eegBytes = {0xFA, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x18, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  const av::FieldValue fields[] = {integer(250), integer(15), integer(10), integer(24), real(1.0)};
  // The write form turns these five fields into exactly eegBytes, and decoding the same bytes
  // gives back the bits of each field.
  EXPECT_EQ(av::encodeRecord(eeg, fields), eegBytes);
  const auto decoded = av::decodeRecord(eeg, eegBytes);
  ASSERT_TRUE(decoded);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*decoded)[i].bits, fields[i].bits) << i;

  // The IMU channel count is signed; its write form leaves out the two scale factors.
  const av::RecordCodec& imu = av::recordCodec(av::RecordKind::ImuRawDataConfig);
  // -1 is given as a 64-bit pattern; the last two fields are left empty because the write form
  // does not use them.
  const av::FieldValue imuFields[] = {integer(static_cast<uint64_t>(-1)), integer(100), integer(10), {}, {}};
  EXPECT_EQ(av::encodeRecord(imu, imuFields), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x64, 0x00, 0x0A}));
  Bytes imuAnswer = {0xFF, 0xFF, 0xFF, 0xFF, 0x64, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F, 0, 0, 0, 0, 0, 0, 0xD0, 0x3F};
  const auto imuDecoded = av::decodeRecord(imu, imuAnswer);
  ASSERT_TRUE(imuDecoded);
  // Read back as int64, the channel count is -1 again, so the signed field is sign-extended on
  // decode.
  EXPECT_EQ(static_cast<int64_t>((*imuDecoded)[0].bits), -1);
  EXPECT_EQ((*imuDecoded)[3].bits, real(0.5).bits);
  EXPECT_EQ((*imuDecoded)[4].bits, real(0.25).bits);
}

TEST(ArmvaleRecords, LengthsOtherThanTheLayoutAreRefusedExceptLongerPpg) {
  for (size_t k = 0; k < av::kRecordKindCount; ++k) {
    const av::RecordCodec& codec = av::recordCodec(static_cast<av::RecordKind>(k));
    const size_t size = av::layoutSize(codec.read);
    // For each kind, the exact read layout decodes; one byte fewer, or no bytes at all, never
    // does; one byte more decodes only where readAcceptsLonger is set.
    const Bytes exact(size, 0), shorter(size - 1, 0), longer(size + 1, 0);
    EXPECT_TRUE(av::decodeRecord(codec, exact)) << codec.name;
    EXPECT_FALSE(av::decodeRecord(codec, shorter)) << codec.name;
    EXPECT_FALSE(av::decodeRecord(codec, {})) << codec.name;
    EXPECT_EQ(av::decodeRecord(codec, longer).has_value(), codec.readAcceptsLonger) << codec.name;
  }
  EXPECT_TRUE(av::recordCodec(av::RecordKind::PpgRawDataConfig).readAcceptsLonger);
}

TEST(ArmvaleCommands, BodiesAndAnswerValues) {
  // The 32-bit value is laid out low byte first, and bits above 32 are dropped, so 0x100000001
  // gives the body of 1.
  EXPECT_EQ(av::subscriptionBody(0x80010000), (Bytes{0x00, 0x00, 0x01, 0x80}));
  EXPECT_EQ(av::subscriptionBody(0x100000001), (Bytes{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(av::appControlBody(true, true, true), av::kAppControlStop);
  EXPECT_EQ(av::appControlBody(true, true, false), av::kAppControlOpen);
  EXPECT_EQ(av::appControlBody(false, true, false), av::kAppControlClose);
  // With neither of the first two flags set, there is no body.
  EXPECT_FALSE(av::appControlBody(false, false, false));
  // Only the first two bytes make the text, written in decimal and joined by a dot; a single byte
  // gives just its number, and no bytes give "0".
  EXPECT_EQ(av::hardwareRevisionText(Bytes{0x01, 0x0A, 0x03}), "1.10");
  EXPECT_EQ(av::hardwareRevisionText(Bytes{0x03}), "3");
  EXPECT_EQ(av::hardwareRevisionText({}), "0");
  EXPECT_EQ(av::bigEndianValue(Bytes{0x01, 0x00}), 256u);
  EXPECT_EQ(av::littleEndianValue(Bytes{0x00, 0x00, 0x00, 0x80}), 0x80000000u);
  // Leading zeros do not count against the width; nine significant bytes do.
  EXPECT_EQ(av::bigEndianValue(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x64}), 100u);
  // Nine significant bytes exceed 64 bits, so there is no value.
  EXPECT_FALSE(av::bigEndianValue(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Six bytes are too few. Eight bytes give a little-endian mask of 15, a rate of 0x01F4 = 500 and
  // a count of 10.
  EXPECT_FALSE(av::imuCapability(Bytes{0x0F, 0, 0, 0, 0xF4, 0x01}));
  const auto imu = av::imuCapability(Bytes{0x0F, 0, 0, 0, 0xF4, 0x01, 0x0A, 0xEE});
  ASSERT_TRUE(imu);
  EXPECT_EQ(imu->channelMask, 15u);
  EXPECT_EQ(imu->sampleRate, 500u);
  EXPECT_EQ(imu->sampleCount, 10u);
  // All bits set decode to the two rates shown, while the value 4 decodes to none.
  EXPECT_EQ(av::decodeCapabilityRates(~uint64_t{0}), (std::vector<int>{250, 500}));
  EXPECT_EQ(av::decodeCapabilityRates(4), (std::vector<int>{}));
}

}  // namespace
