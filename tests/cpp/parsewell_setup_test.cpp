// What the set-up and a recording make of a device's streams: the bounds of a
// descriptor, the descriptors of each stream, the subscription mask, and a device whose
// IMU stream and separate motion streams are decoded side by side.
#include <cmath>
#include <limits>

#include "parsewell/stream_setup.h"
#include "parsewell_support.h"

namespace corvix::parsewell::testing {
namespace {

// MAC text given to every descriptor built in this file; the fixture's state is constructed with
// the same text.
const std::string kMac = "AA:BB:CC:DD:EE:FF";

// --- bounds --------------------------------------------------------------------------

SigframeData usable() {
  // Each out-of-range case starts from this descriptor and changes one field, so the check here
  // has to pass first. Without it, a baseline that is already refused would let every EXPECT_NE
  // below pass for the wrong reason.
  SigframeData f = *makeDescriptor(kMac, eegFields({250, 0xFF, 10, 24, 1.0}, 8, 10));
  EXPECT_EQ(descriptorProblem(f), std::nullopt);
  return f;
}

// Every field set the set-up can build for the emulated devices must pass the bounds check as it
// stands, before any change.
TEST(DescriptorBounds, EveryStreamTheSetUpBuildsForTheEmulatedDevicesFits) {
  // One IMU configuration shared by all six IMU field builders in the list below.
  const ImuConfig imu{100, 2, 2, 1.0 / 4096, 1.0 / 16.4};
  const DescriptorFields built[] = {
      emgFields(true, 0xFF, 16, 10, true),  emgFields(false, 0xFF, 16, 10, false),
      gestureFields(true, 15.625),          gestureFields(false, 40),
      eegFields({250, 0xFF, 10, 24, 1.0}, 8, 10), ecgFields({250, 1, 10, 24, 1.0}, 10),
      brthFields({25, 1, 5, 24, 0.5}),      impedanceFields(9, 250), impedanceFields(64, 250),
      ppgFields(50, 5, 10),                 spo2Fields(1),       magAngleFields(),
      imuAccFields(imu),                    imuGyroFields(imu),  imuQuaternionFields(imu),
      imuEulerFields(imu),                  imuAggregateFields(imu, true), imuAggregateFields(imu, false),
      separateMotionFields(Kindtag::NTF_ACC, true), separateMotionFields(Kindtag::NTF_QUATERNION, false),
      separateMotionFields(Kindtag::NTF_EULER_DATA, true),
  };
  // The kind is streamed as an int so that a failing entry prints as a number rather than as a
  // character.
  for (const DescriptorFields& fields : built)
    EXPECT_EQ(descriptorProblem(*makeDescriptor(kMac, fields)), std::nullopt) << int(fields.kind);
}

TEST(DescriptorBounds, FiguresFromOutsideAreRefusedOutOfRange) {
  // Captureless lambdas convert to this plain function pointer, which lets the whole table be a
  // const local array.
  const struct {
    const char* what;
    void (*change)(SigframeData&);
  } cases[] = {
      {"unknown kind", [](SigframeData& f) { f.kindTag = 3; }},
      {"no channel", [](SigframeData& f) { f.channelCount = 0; }},
      {"more channels than the mask has bits", [](SigframeData& f) { f.channelCount = 65; }},
      {"mask outside the channels", [](SigframeData& f) { f.channelMask = 0x100; }},
      {"resolution without decoding", [](SigframeData& f) { f.resolutionBits = 5; }},
      {"signedness", [](SigframeData& f) { f.resolutionSigned = 2; }},
      {"index length", [](SigframeData& f) { f.packageIndexLength = 3; }},
      {"negative index length", [](SigframeData& f) { f.packageIndexLength = -1; }},
      {"no sample per package", [](SigframeData& f) { f.packageSampleCount = 0; }},
      // 8 channels of 3 bytes: 21 positions are 504 bytes, 22 are 528.
      {"package longer than any notification", [](SigframeData& f) { f.packageSampleCount = 22; }},
      {"huge package", [](SigframeData& f) { f.packageSampleCount = std::numeric_limits<int64_t>::max(); }},
      {"no batch", [](SigframeData& f) { f.minPackageSampleCount = 0; }},
      {"batch beyond a recording's", [](SigframeData& f) { f.minPackageSampleCount = 65536; }},
      {"zero K", [](SigframeData& f) { f.K = 0; }},
      {"NaN K", [](SigframeData& f) { f.K = std::nan(""); }},
      {"infinite rate", [](SigframeData& f) { f.sampleRate = INFINITY; }},
      {"negative rate", [](SigframeData& f) { f.sampleRate = -1; }},
  };
  // A fresh baseline for each case keeps one change from adding to the next.
  for (const auto& c : cases) {
    SigframeData f = usable();
    c.change(f);
    EXPECT_NE(descriptorProblem(f), std::nullopt) << c.what;
  }
  // Twenty-one samples sit just below the refused twenty-two, so the package length limit is
  // checked at its boundary and not merely somewhere below it.
  SigframeData edge = usable();
  edge.packageSampleCount = 21;
  EXPECT_EQ(descriptorProblem(edge), std::nullopt);
  // The impedance mask names the last of its channels: beyond 64 there is no such bit.
  EXPECT_NE(descriptorProblem(*makeDescriptor(kMac, impedanceFields(65, 250))), std::nullopt);
  // Zero impedance channels is refused too: there is no last channel whose bit the mask could
  // name.
  EXPECT_NE(descriptorProblem(*makeDescriptor(kMac, impedanceFields(0, 250))), std::nullopt);
}

// --- descriptors -------------------------------------------------------------------------

TEST(StreamSetup, EmgDescriptorsOfBothGenerations) {
  // For the current generation the third argument does not reach the descriptor. The rate is 500
  // and the channel count 8 whatever the mask, the mask passes through, and the package holds 15
  // samples with the last flag true or 8 with it false.
  const DescriptorFields current = emgFields(true, 0x0F, 99, 20, true);
  EXPECT_EQ(current.sampleRate, 500);
  EXPECT_EQ(current.channelCount, 8);
  EXPECT_EQ(current.channelMask, 0x0Fu);
  EXPECT_EQ(current.resolutionBits, 0);
  EXPECT_EQ(current.resolutionSigned, 1);
  EXPECT_DOUBLE_EQ(current.K, 0.0794728691744251);
  EXPECT_EQ(current.packageIndexLength, 2);
  EXPECT_EQ(current.packageSampleCount, 15);
  EXPECT_EQ(current.minPackageSampleCount, 20);
  EXPECT_EQ(emgFields(true, 0xFF, 99, 20, false).packageSampleCount, 8);
  // The legacy generation takes its package sample count from the third argument, and it differs
  // from the current one in resolution and index length.
  const DescriptorFields legacy = emgFields(false, 0xFF, 12, 20, true);
  EXPECT_EQ(legacy.resolutionBits, 7);
  EXPECT_EQ(legacy.packageIndexLength, 1);
  EXPECT_EQ(legacy.packageSampleCount, 12);  // what the device reported, not what was written
  EXPECT_DOUBLE_EQ(legacy.K, 9.02230971128609);
}

// With the first flag true the rate is 15.625 whatever the EMG rate or name. Otherwise the model
// name picks 31.25 or 40, and an empty name gives 40.
TEST(StreamSetup, GestureRateFollowsTheEmgRateAndModel) {
  EXPECT_EQ(gestureRate(true, 500, ""), 15.625);
  // A gesture-only device has no EMG rate; its gestures still get a descriptor.
  EXPECT_EQ(gestureRate(true, 0, ""), 15.625);
  EXPECT_EQ(gestureRate(false, 500, "ArmVale Pro 2"), 31.25);
  EXPECT_EQ(gestureRate(false, 0, "armvalepro"), 31.25);
  EXPECT_EQ(gestureRate(false, 500, "armvale"), 40);
  EXPECT_EQ(gestureRate(false, 500, ""), 40);
  // The gesture index length follows the same generation flag as the EMG one: two bytes when it is
  // true, one when it is false.
  EXPECT_EQ(gestureFields(true, 15.625).packageIndexLength, 2);
  EXPECT_EQ(gestureFields(false, 40).packageIndexLength, 1);
}

// The mask is the single bit 1 << (count - 1), whatever the rate: 9 channels give 256, 8 give 128,
// and 64 give bit 63.
TEST(StreamSetup, ImpedanceMaskIsTheLastChannelOnly) {
  EXPECT_EQ(impedanceFields(9, 250).channelMask, 256u);
  EXPECT_EQ(impedanceFields(8, 500).channelMask, 128u);
  EXPECT_EQ(impedanceFields(64, 500).channelMask, uint64_t{1} << 63);
}

// A legacy prefix matches only at the start of the name and only with the same case. Changing the
// first letter's case, putting a character in front, or lower-casing the whole prefix each makes
// the name current.
TEST(StreamSetup, LegacyNamesAreTestedAtTheStartAndCaseSensitive) {
  for (const char* legacy : {"armVale-1", "Palmo", "ZUL-7", "PELX-3", "Kinevo0042"}) EXPECT_TRUE(hasLegacyEmgName(legacy));
  for (const char* current : {"ArmVale-1", "xKinevo", "kinevo", "EMU", ""}) EXPECT_FALSE(hasLegacyEmgName(current));
}

// streamSwitch gives a pointer to the named switch, so the loop can set each one through the
// pointer; an unknown key gives nullptr.
TEST(StreamSetup, SubscriptionMaskTranslatesFeaturesThroughSwitches) {
  StreamSwitches all;
  for (const char* key : {"NTF_GEST", "NTF_EMG", "NTF_EEG", "NTF_ECG", "NTF_IMU", "NTF_BRTH", "NTF_MAG_ANGLE",
                          "NTF_IMPEDANCE", "NTF_PPG", "NTF_SPO2", "NTF_ARMVALE_EULER", "NTF_ARMVALE_QUAT",
                          "NTF_ARMVALE_ACC", "NTF_ARMVALE_GYRO"})
    *streamSwitch(all, key) = true;
  EXPECT_EQ(streamSwitch(all, "NTF_PPG_RAW"), nullptr);
  EXPECT_EQ(buildNotifyDataFlag(0, all), 0u);
  // With every switch on, all features except 0x4000000 map to exactly this set of notify bits.
  EXPECT_EQ(buildNotifyDataFlag(0xFFFFFFFF & ~uint32_t(0x4000000), all),
            0x80000000u | 0x80 | 0x1000 | 0x10000 | 0x20000 | 0x40000 | 0x200000 | 0x80000 | 0x8 | 0x10 | 0x1 | 0x2 |
                0x400000 | 0x2000);
  EXPECT_EQ(buildNotifyDataFlag(0x4000000, all), 0u);                   // ADS alone gives nothing
  EXPECT_EQ(buildNotifyDataFlag(0x80000000, StreamSwitches{}), 0x80000000u);  // concatenation needs no switch
  StreamSwitches spo2Only;
  spo2Only.spo2 = true;
  // Feature 0x10000000 yields bit 0x400000 only while the spo2 switch is set; with no switch set
  // it yields nothing.
  EXPECT_EQ(buildNotifyDataFlag(0x10000000, spo2Only), 0x400000u);
  EXPECT_EQ(buildNotifyDataFlag(0x10000000, StreamSwitches{}), 0u);
}

// The four filter names together cover the low four bits, and a name that is not one of them gives
// 0.
TEST(StreamSetup, FilterBitsAndCommonRates) {
  EXPECT_EQ(filterBit("FILTER_50HZ") | filterBit("FILTER_60HZ") | filterBit("FILTER_HPF") | filterBit("FILTER_LPF"), 15);
  EXPECT_EQ(filterBit("FILTER"), 0);
  EXPECT_EQ(commonRates({250, 500}, {500}), (std::vector<int64_t>{500}));
  // commonRates returns the rates found on both sides in ascending order, with each rate once,
  // however the inputs are ordered or repeated.
  EXPECT_EQ(commonRates({500, 250, 250}, {250, 500}), (std::vector<int64_t>{250, 500}));
  EXPECT_TRUE(commonRates({250}, {}).empty());
}

// --- a device with the IMU stream and separate motion streams ------------------------------

class BothMotionFamilies : public DecoderTest {
 protected:
  // HELD comes first because the descriptor replacements below check that the state's lock is
  // held.
  void SetUp() override {
    HELD;
    state.featureMap = static_cast<uint32_t>(FeatureMaps::AVD_FEAT_IMU) | static_cast<uint32_t>(FeatureMaps::AVD_FEAT_ACC) |
                       static_cast<uint32_t>(FeatureMaps::AVD_FEAT_GYRO);
    // An accelerometer scale of 0.5 is what turns raw 7 into 3.5 in the test below.
    const ImuConfig imu{50, 2, 2, 0.5, 0.25};
    state.replaceDescriptor(SigframeType::KINDTAG_ACC, makeDescriptor(kMac, imuAccFields(imu)));
    state.replaceDescriptor(SigframeType::KINDTAG_GYRO, makeDescriptor(kMac, imuGyroFields(imu)));
    // The separate accelerometer and gyroscope descriptors get their own slots, apart from the IMU
    // stream's KINDTAG_ACC and KINDTAG_GYRO slots.
    state.replaceSeparateMotion(DecoderState::SeparateMotion::Acc,
                                makeDescriptor(kMac, separateMotionFields(Kindtag::NTF_ACC, false)));
    state.replaceSeparateMotion(DecoderState::SeparateMotion::Gyro,
                                makeDescriptor(kMac, separateMotionFields(Kindtag::NTF_GYRO, false)));
  }
};

TEST_F(BothMotionFamilies, EachPackageKindIsReadByItsOwnLayout) {
  HELD;
  // An IMU package of two samples: accelerometer and gyroscope, 16 bits each.
  Bytes imu = package(Kindtag::NTF_IMU, 0, 2);
  // Twelve little-endian 16-bit values, 1 to 12: two samples of six values each.
  for (int i = 0; i < 2 * 6; ++i) {
    imu.push_back(static_cast<uint8_t>(i + 1));
    imu.push_back(0);
  }
  ASSERT_TRUE(feed(imu));
  const SigframeData& acc = state.descriptor(SigframeType::KINDTAG_ACC);
  ASSERT_EQ(channelSize(acc, 0), 2u);
  // Sample 1 starts at the seventh value, since sample 0 takes values 1 to 6, so its first channel
  // reads raw 7.
  EXPECT_EQ(sampleAt(acc, 0, 1).rawData, 7);
  EXPECT_EQ(sampleAt(acc, 0, 1).data, 3.5);

  // A separate accelerometer package: one index byte, three 32-bit values.
  Bytes separate = package(Kindtag::NTF_ACC, 0, 1);
  // A little-endian 32-bit value of 0x00010000, which is 65536, followed by two zero values.
  for (uint8_t v : {0x00, 0x00, 0x01, 0x00}) separate.push_back(v);
  for (int i = 0; i < 8; ++i) separate.push_back(0);
  ASSERT_TRUE(feed(separate));
  // Slot 0 of separateMotion is the one SetUp filled with SeparateMotion::Acc.
  const SigframeData& own = *state.separateMotion[0];
  ASSERT_EQ(channelSize(own, 0), 1u);
  EXPECT_EQ(sampleAt(own, 0, 0).data, 1.0);  // 65536 * 2^-16
  EXPECT_EQ(channelSize(acc, 0), 2u);        // the IMU stream's accelerometer is untouched

  // Without the separate descriptor the shared slot would size the package by the IMU's.
  state.replaceSeparateMotion(DecoderState::SeparateMotion::Acc, nullptr);
  // The same kind of package, now at index 1, is refused once the separate accelerometer
  // descriptor is removed.
  EXPECT_FALSE(feed(package(Kindtag::NTF_ACC, 1, 1, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
}

TEST_F(BothMotionFamilies, ClearRestartsTheSeparateStreamsToo) {
  HELD;
  // A gyroscope package at index 5 with one index byte and the 32-bit values 1, 2 and 3.
  ASSERT_TRUE(feed(package(Kindtag::NTF_GYRO, 5, 1, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})));
  // The reference is taken before clear and read after it, so the test relies on clear resetting
  // this same descriptor in place.
  SigframeData& gyro = *state.separateMotion[1];
  EXPECT_EQ(gyro.lastPackageIndex, 5);
  state.clear();
  EXPECT_EQ(gyro.lastPackageCounter, -1);
  EXPECT_TRUE(gyro.channelSamples.channels.empty());
}

}  // namespace
}  // namespace corvix::parsewell::testing
