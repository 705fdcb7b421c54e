// Sample decoding: value encodings, channel layout, impedance per sample, absolute
// times, lost positions and the refusals of a sample area that does not fit.
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "parsewell_support.h"
#include "scrivlet/scrivlet_core.h"

namespace corvix::parsewell::testing {
namespace {

// A value case: the descriptor's resolution and signed flag, the sample bytes, and the expected
// raw value and scaled data.
struct ValueCase {
  const char* name;
  int64_t resolution;
  int64_t isSigned;
  Bytes bytes;
  int32_t raw;
  double data;  // with K = 0.5
};

// The decoder fixture, run once per ValueCase.
class ValueEncodings : public DecoderTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueEncodings, DecodeByResolution) {
  HELD;
  const ValueCase& c = GetParam();
  configure(SigframeType::KINDTAG_EEG, {.resolution = c.resolution, .isSigned = c.isSigned, .K = 0.5});
  Bytes p = package(Kindtag::NTF_EEG, 0, 2);
  // The case's bytes follow the package bytes and are read as one sample for channel 0.
  p.insert(p.end(), c.bytes.begin(), c.bytes.end());
  ASSERT_TRUE(feed(p));
  const SigframeData& f = state.descriptor(SigframeType::KINDTAG_EEG);
  ASSERT_EQ(channelSize(f, 0), 1u);
  EXPECT_EQ(sampleAt(f, 0, 0).rawData, c.raw);
  // Data is raw times K, for example 200 × 0.5 = 100; the float case ignores K.
  EXPECT_EQ(sampleAt(f, 0, 0).data, c.data);
  EXPECT_FALSE(sampleAt(f, 0, 0).isLost);
}

// Traced: 7 subtracts 119 from one byte (0x77 → 0); 8 reads an unsigned byte whatever the flag; 12
// reads a little-endian int16 and subtracts 2000 (FF FF → -2001); 16 follows the flag; 17 reads a
// big-endian int16; signed 24 is offset binary, big-endian (80 00 00 → 0); 31 and 33 are 32-bit
// little- and big-endian; 32 is a little-endian float; 0 goes through transTrainData.
INSTANTIATE_TEST_SUITE_P(
    Decoder, ValueEncodings,
    ::testing::Values(
        ValueCase{"offset119_zero", 7, 0, {0x77}, 0, 0.0},
        ValueCase{"offset119_low", 7, 0, {0x00}, -119, -59.5},
        ValueCase{"offset119_high", 7, 0, {0xFF}, 136, 68.0},
        ValueCase{"byte", 8, 1, {0xC8}, 200, 100.0},
        ValueCase{"word12_zero", 12, 0, {0xD0, 0x07}, 0, 0.0},
        ValueCase{"word12_signed", 12, 0, {0xFF, 0xFF}, -2001, -1000.5},
        ValueCase{"int16", 16, 1, {0xFE, 0xFF}, -2, -1.0},
        ValueCase{"uint16", 16, 0, {0xFE, 0xFF}, 65534, 32767.0},
        ValueCase{"int16_big_endian_ignores_sign_flag", 17, 0, {0xFF, 0xFE}, -2, -1.0},
        ValueCase{"offset_binary24_zero", 24, 1, {0x80, 0x00, 0x00}, 0, 0.0},
        ValueCase{"offset_binary24_min", 24, 1, {0x00, 0x00, 0x00}, -8388608, -4194304.0},
        ValueCase{"offset_binary24_max", 24, 1, {0xFF, 0xFF, 0xFF}, 8388607, 4194303.5},
        ValueCase{"uint24", 24, 0, {0x80, 0x00, 0x00}, 8388608, 4194304.0},
        ValueCase{"int32_le", 31, 1, {0xFE, 0xFF, 0xFF, 0xFF}, -2, -1.0},
        // The raw field is 32 bits wide: the unsigned value wraps there, the scaled one is exact.
        ValueCase{"uint32_le", 31, 0, {0xFE, 0xFF, 0xFF, 0xFF}, -2, 2147483647.0},
        ValueCase{"float_ignores_K", 32, 0, {0x00, 0x00, 0x80, 0x3F}, 0, 1.0},
        ValueCase{"int32_be", 33, 1, {0xFF, 0xFF, 0xFF, 0xFE}, -2, -1.0},
        ValueCase{"uint32_be", 33, 0, {0x00, 0x01, 0x00, 0x00}, 65536, 32768.0},
        ValueCase{"mantissa_exponent", 0, 0, {0x34, 0x12}, 4656, 2328.0},
        ValueCase{"mantissa_exponent_negative", 0, 0, {0x0F, 0xFF}, -524288, -262144.0},
        ValueCase{"mantissa_exponent_min", 0, 0, {0x00, 0x80}, -2048, -1024.0},
        // Counted as two bytes by the length check, read as nothing.
        ValueCase{"unknown_resolution", 5, 0, {0x12, 0x34}, 0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecoderTest, TransTrainDataWorksOnTheTwosComplementForm) {
  // These pairs match the mantissa_exponent cases: 34 12 read little-endian is 4660, 0F FF is
  // -241, and 00 80 is -32768.
  EXPECT_EQ(PackageDecoder::transTrainData(4660), 4656);
  EXPECT_EQ(PackageDecoder::transTrainData(-241), -524288);
  EXPECT_EQ(PackageDecoder::transTrainData(-32768), -2048);
}

TEST_F(DecoderTest, PositionsCarryOneValuePerChannelWithIndexAndTime) {
  HELD;
  // 24-bit signed, two channels, two positions; stream started at T with 35 ms delay.
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {.channels = 2, .mask = 0x3, .resolution = 24,
                                                          .isSigned = 1, .K = 2.0, .samples = 2, .rate = 250});
  const double T = 1700000000.0;
  state.streamStartTsSec = T;
  state.streamFirstDelayMs = 35;
  f.lastPackageCounter = 10;
  // With lastPackageIndex at 0x29, 0x2A is the next package.
  f.lastPackageIndex = 0x2A - 1;
  // Bytes run position by position, channel 0 then channel 1: 80 00 10 → 16, 7F FF F0 → -16, 80 00
  // 00 → 0, 00 00 00 → -8388608.
  ASSERT_TRUE(feed(package(Kindtag::NTF_EEG, 0x2A, 2,
                           {0x80, 0x00, 0x10, 0x7F, 0xFF, 0xF0, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00})));
  // Here the first index, 20, equals lastPackageCounter 10 × 2 samples per package.
  ASSERT_EQ(indices(f, 0), (std::vector<int64_t>{20, 21}));
  ASSERT_EQ(indices(f, 1), (std::vector<int64_t>{20, 21}));
  EXPECT_EQ(sampleAt(f, 0, 0).rawData, 16);
  EXPECT_EQ(sampleAt(f, 1, 0).rawData, -16);
  EXPECT_EQ(sampleAt(f, 0, 1).rawData, 0);
  EXPECT_EQ(sampleAt(f, 1, 1).rawData, -8388608);
  // -16 × K 2.0.
  EXPECT_EQ(sampleAt(f, 1, 0).data, -32.0);
  EXPECT_EQ(sampleAt(f, 1, 0).channelIndex, 1);
  // Absolute time is the stream start, plus the first delay in seconds, plus index over rate: T +
  // 0.035 + 20/250.
  EXPECT_EQ(sampleAt(f, 0, 0).absTimeStampInSec, T + 35 / 1000.0 + 20 / 250.0);
  EXPECT_EQ(sampleAt(f, 1, 1).absTimeStampInSec, T + 35 / 1000.0 + 21 / 250.0);
  // The descriptor reaches the sink once for the package.
  EXPECT_EQ(sink.sent, (std::vector<const SigframeData*>{&f}));
}

TEST_F(DecoderTest, AbsoluteTimeStaysZeroUntilTheStreamStartIsKnown) {
  HELD;
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {.samples = 2, .rate = 100});
  ASSERT_TRUE(feed(filled(Kindtag::NTF_EEG, 0, 2, 2)));
  // No stream start is set yet, so the time stays 0.
  EXPECT_EQ(sampleAt(f, 0, 1).absTimeStampInSec, 0.0);
  state.streamStartTsSec = 50.0;
  // A zero rate also leaves the time at 0, even once the start is known.
  f.sampleRate = 0;
  ASSERT_TRUE(feed(filled(Kindtag::NTF_EEG, 1, 2, 2)));
  EXPECT_EQ(sampleAt(f, 0, 3).absTimeStampInSec, 0.0);
}

TEST_F(DecoderTest, MaskHolesConsumeNoBytesAndKeepTheirListEmpty) {
  HELD;
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {.channels = 3, .mask = 0x5, .samples = 2});
  // Mask 0x5 selects channels 0 and 2; each position reads channel 0's byte, then channel 2's, so
  // 1 and 3 go to channel 0, and 2 and 4 go to channel 2.
  ASSERT_TRUE(feed(package(Kindtag::NTF_EEG, 0, 2, {1, 2, 3, 4})));
  ASSERT_EQ(f.channelSamples.channels.size(), 3u);
  EXPECT_EQ(channelSize(f, 1), 0u);
  EXPECT_EQ(sampleAt(f, 0, 0).rawData, 1);
  EXPECT_EQ(sampleAt(f, 2, 0).rawData, 2);
  EXPECT_EQ(sampleAt(f, 0, 1).rawData, 3);
  EXPECT_EQ(sampleAt(f, 2, 1).rawData, 4);
  EXPECT_EQ(sampleAt(f, 2, 1).channelIndex, 2);
}

TEST_F(DecoderTest, ListsAreMadeForEveryChannelOnlyWhenTheDescriptorHasNone) {
  HELD;
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {.channels = 4, .mask = 0x1});
  ASSERT_TRUE(feed(package(Kindtag::NTF_EEG, 0, 2, {9})));
  // Lists exist for all four channels, though the mask selects only channel 0.
  EXPECT_EQ(f.channelSamples.channels.size(), 4u);
  const SampleChannel* first = f.channelSamples.channels[0].get();
  ASSERT_TRUE(feed(package(Kindtag::NTF_EEG, 1, 2, {9})));
  EXPECT_EQ(f.channelSamples.channels.size(), 4u);
  // The second package appends to the same list object.
  EXPECT_EQ(f.channelSamples.channels[0].get(), first);
  EXPECT_EQ(channelSize(f, 0), 2u);
}

TEST_F(DecoderTest, SamplesTakeTheImpedanceOfTheirDeviceChannel) {
  HELD;
  configure(SigframeType::KINDTAG_EEG, {.channels = 8, .mask = 0x3});
  SigframeData& ecg = configure(SigframeType::KINDTAG_ECG, {.kind = Kindtag::NTF_ECG, .channels = 2, .mask = 0x3});
  state.impedanceData = {0, 1, 2, 3, 4, 5, 6, 7, 8.5, 9.5};
  state.saturationData = {10, 11, 12, 13, 14, 15, 16, 17, 18.5, 19.5};
  ASSERT_TRUE(feed(package(Kindtag::NTF_EEG, 0, 2, {1, 2})));
  ASSERT_TRUE(feed(package(Kindtag::NTF_ECG, 0, 2, {1, 2})));
  const SigframeData& eeg = state.descriptor(SigframeType::KINDTAG_EEG);
  // EEG channel 1 takes entry 1 of both tables.
  EXPECT_EQ(sampleAt(eeg, 1, 0).impedance, 1.0);
  EXPECT_EQ(sampleAt(eeg, 1, 0).saturation, 11.0);
  // In this setup ECG channels read from entry 8 on: ECG 0 gets impedance 8.5, ECG 1 gets
  // saturation 19.5.
  EXPECT_EQ(sampleAt(ecg, 0, 0).impedance, 8.5);
  EXPECT_EQ(sampleAt(ecg, 1, 0).saturation, 19.5);
  state.impedanceData.resize(9);
  state.saturationData.resize(9);
  ASSERT_TRUE(feed(package(Kindtag::NTF_ECG, 1, 2, {1, 2})));
  // After shrinking both tables to nine entries, ECG channel 1's entry 9 is missing and reads as
  // 0.
  EXPECT_EQ(sampleAt(ecg, 1, 1).impedance, 0.0) << "beyond the impedance values";
  EXPECT_EQ(sampleAt(ecg, 1, 1).saturation, 0.0);
}

TEST_F(DecoderTest, LostPositionsReadNothingAndAreMarked) {
  HELD;
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {.channels = 2, .mask = 0x3, .samples = 5});
  f.lastPackageCounter = 4;
  // With no bytes and a last argument of 3, each channel gets three positions, marked lost with
  // zero values, indexed from 4 × 5 = 20.
  decoder.readSamples({}, f, 0, 0, 3);
  ASSERT_EQ(channelSize(f, 0), 3u);
  ASSERT_EQ(channelSize(f, 1), 3u);
  EXPECT_EQ(indices(f, 1), (std::vector<int64_t>{20, 21, 22}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(sampleAt(f, 1, i).isLost);
    EXPECT_EQ(sampleAt(f, 1, i).rawData, 0);
    EXPECT_EQ(sampleAt(f, 1, i).data, 0.0);
  }
}

TEST_F(DecoderTest, ReadSamplesRefusesAnAreaOutsideThePackageBeforeAppending) {
  HELD;
  SigframeData& f = configure(SigframeType::KINDTAG_ECG, {.kind = Kindtag::NTF_ECG, .resolution = 16, .samples = 2});
  const Bytes p = package(Kindtag::NTF_ECG, 0, 2, {1, 2, 3});
  // -1 lies before the package and 7 past its end; each is refused, with the data type's name in
  // the message.
  for (int64_t offset : {int64_t{-1}, int64_t{7}}) {
    try {
      decoder.readSamples(p, f, offset, 0, 0);
      ADD_FAILURE() << "offset " << offset << " was read";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid data or offset for data type NTF_ECG");
    }
  }
  // Inside the package, but two 16-bit positions need four bytes and three remain.
  EXPECT_THROW(decoder.readSamples(p, f, 3, 0, 0), std::invalid_argument);
  // A gap that steps back before the package start.
  EXPECT_THROW(decoder.readSamples(p, f, 3, -10, 0), std::invalid_argument);
  EXPECT_TRUE(f.channelSamples.channels.empty()) << "nothing appended by a refused call";
  // The offset may equal the package length when nothing is read there.
  f.channelMask = 0;
  // With mask 0 no channel is read, so an offset equal to the package size is allowed.
  decoder.readSamples(p, f, static_cast<int64_t>(p.size()), 0, 0);
}

TEST_F(DecoderTest, TooFewChannelListsAreRefusedAsAnUnexpectedError) {
  HELD;
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {.channels = 3, .mask = 0x4});
  f.channelSamples.channels.push_back(std::make_shared<SampleChannel>());
  // Mask 0x4 needs list 2, but only one list exists: the package is refused and logged as
  // Unexpected error, and nothing is appended to list 0.
  EXPECT_FALSE(feed(package(Kindtag::NTF_EEG, 0, 2, {1})));
  EXPECT_EQ(log->count("Unexpected error"), 1u);
  EXPECT_EQ(channelSize(f, 0), 0u);
  // One list in two channel places is refused the same way.
  f.channelMask = 0x5;
  f.channelSamples.channels.push_back(f.channelSamples.channels[0]);
  f.channelSamples.channels.push_back(f.channelSamples.channels[0]);
  // The same list placed at 0, 1 and 2 is refused the same way.
  EXPECT_FALSE(feed(package(Kindtag::NTF_EEG, 0, 2, {1, 2})));
  EXPECT_EQ(log->count("Unexpected error"), 2u);
  EXPECT_EQ(channelSize(f, 0), 0u);
}

}  // namespace
}  // namespace corvix::parsewell::testing

namespace corvix::parsewell::testing {
namespace {

// The facility-backed log: lines reach the device's own log, the data level follows
// the facility's switch, and a failure travels as exception text.
TEST(DecoderLogLines, ReachTheDeviceThroughTheFacility) {
  ScrivletOptions options;
  // Logs go under the system temp directory.
  options.logDirectory = (std::filesystem::temp_directory_path() / "parsewell-decoder-log").string();
  ScrivletCore facility(options);
  facility.setDataSwitchPublisher(nullptr);
  const std::string mac = "11:22:33:44:55:66";
  ScrivletDecoderLog log(facility, mac);
  log.write(kLevelInfo, "before the device is known");  // to the common channel
  // Registering gives the device its own buffer; the line written earlier is not in it.
  const std::shared_ptr<ProfileState> profile = facility.registerProfile(mac);
  facility.dataLogEnabled = false;
  EXPECT_FALSE(log.dataEnabled());
  // Dropped, because the data switch is off.
  log.write(kLevelData, "hidden");
  facility.dataLogEnabled = true;
  EXPECT_TRUE(log.dataEnabled());
  log.write(kLevelData, "shown");
  const std::string failure = "what went wrong";
  log.write(kLevelError, "Unexpected error", &failure);
  const std::vector<LogRecord> records = profile->buffer.snapshot();
  // Only "shown" and the error line reach the device's buffer.
  ASSERT_EQ(records.size(), 2u);
  // Each line carries the prefix "[ProbelineDataCtx] ".
  EXPECT_EQ(records[0].message, "[ProbelineDataCtx] shown");
  EXPECT_EQ(records[0].level, kLevelData);
  EXPECT_EQ(records[1].message, "[ProbelineDataCtx] Unexpected error");
  EXPECT_TRUE(records[1].hasException);
  // The third argument to write becomes the record's exception text.
  EXPECT_EQ(records[1].exceptionText, failure);
  facility.stop();
}

}  // namespace
}  // namespace corvix::parsewell::testing
