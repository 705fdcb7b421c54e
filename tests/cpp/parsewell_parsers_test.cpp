// The parsers with layouts of their own: impedance, gesture and IMU packages, and the
// IMU aggregate stream.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "parsewell_support.h"

namespace corvix::parsewell::testing {
namespace {

void putFloat(Bytes& out, float value) {
  uint8_t b[4];
  std::memcpy(b, &value, 4);  // the test machine is little-endian, as the devices are
  out.insert(out.end(), b, b + 4);
}
// Appends the low `width` bytes of value, least significant first, and drops any higher bits; for
// example 65535 with width 2 gives 0xFF, 0xFF.
void putLe(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// --- impedance --------------------------------------------------------------------

class ImpedanceTest : public DecoderTest {
 protected:
  // Set in SetUp from the descriptor that configure returns, so every test can read this stream's
  // samples and counters through it.
  SigframeData* impedance = nullptr;
  void SetUp() override {
    HELD;
    // Two EEG channels give two samples per impedance package. The later test that swaps in a
    // default-constructed DeviceInfo gets no channels, so the channel count comes from this device
    // information.
    auto info = std::make_shared<DeviceInfo>();
    info->EegChannelCount = 2;
    state.deviceInfo = info;
    impedance = &configure(SigframeType::KINDTAG_IMPEDANCE,
                           {.kind = Kindtag::NTF_IMPEDANCE, .channels = 2, .mask = 0, .resolution = 0, .rate = 250});
  }
};

// The saturation expectations are the raw integers divided by ten: 123 gives 12.3 and 1000 gives
// 100.0. The sample's rawData is that saturation truncated, so 12.3 gives 12 and 100.0 gives 100.
TEST_F(ImpedanceTest, ExtendedPackageGivesValuesAndOneSamplePerChannel) {
  HELD;
  const Bytes p{0x16, 0x05, 0x01, 0x00, 0x00, 0x48, 0x41, 0x00, 0x00, 0x7A, 0x43, 0x7B, 0x00, 0xE8, 0x03};
  ASSERT_TRUE(feed(p));
  EXPECT_EQ(state.impedanceData, (std::vector<double>{12.5, 250.0}));
  EXPECT_EQ(state.saturationData, (std::vector<double>{123 / 10.0, 1000 / 10.0}));
  EXPECT_EQ(impedance->lastPackageIndex, 261);
  ASSERT_EQ(impedance->channelSamples.channels.size(), 2u);
  const SampleValue& c0 = sampleAt(*impedance, 0, 0);
  const SampleValue& c1 = sampleAt(*impedance, 1, 0);
  EXPECT_EQ(c0.data, 12.5);
  EXPECT_EQ(c0.impedance, 12.5);
  EXPECT_EQ(c0.saturation, 12.3);
  EXPECT_EQ(c0.rawData, 12);
  EXPECT_EQ(c1.data, 250.0);
  EXPECT_EQ(c1.rawData, 100);
  EXPECT_EQ(c1.channelIndex, 1);
  EXPECT_EQ(c0.sampleIndex, c1.sampleIndex);
  // Only the impedance descriptor reaches the sink for this package.
  EXPECT_EQ(sink.sent, (std::vector<const SigframeData*>{impedance}));
  // Later sample packages take these values per channel.
  SigframeData& eeg = configure(SigframeType::KINDTAG_EEG, {.channels = 2, .mask = 3});
  // The EEG samples pick up the per-channel impedance (250.0) and saturation (100.0) that the
  // impedance package left in the state.
  ASSERT_TRUE(feed(package(Kindtag::NTF_EEG, 0, 2, {1, 2})));
  EXPECT_EQ(sampleAt(eeg, 1, 0).impedance, 250.0);
  EXPECT_EQ(sampleAt(eeg, 1, 0).saturation, 100.0);
}

// A saturation that is not a number stays as it is in state.saturationData. Its sample instead
// gets saturation 0 and raw value 0. The descriptor's kindTag is set from the package's kind.
TEST_F(ImpedanceTest, FloatSaturationKeepsNonFiniteValuesOutOfSamplesOnly) {
  HELD;
  const Bytes p{0x12, 0x05, 0x01, 0x00, 0x00, 0x48, 0x41, 0x00, 0x00, 0x7A, 0x43,
                0x00, 0x00, 0xF6, 0x42, 0x00, 0x00, 0xC0, 0x7F};
  ASSERT_TRUE(feed(p));
  EXPECT_EQ(state.saturationData[0], 12.3);
  EXPECT_TRUE(std::isnan(state.saturationData[1]));
  EXPECT_EQ(sampleAt(*impedance, 1, 0).saturation, 0.0);
  EXPECT_EQ(sampleAt(*impedance, 1, 0).rawData, 0);
  EXPECT_EQ(impedance->kindTag, kindByte(Kindtag::NTF_IMPEDANCE));
}

// Impedances are inf and 3.0, then saturations are -12.7 and 3.0e30. The infinite impedance stays
// in the state, but the sample's data and impedance become 0. -12.7 / 10 = -1.27 truncates toward
// zero to raw -1, not -2. 3.0e30 / 10 is beyond int32, so raw is held at INT32_MAX.
TEST_F(ImpedanceTest, SaturationTruncatesTowardZeroAndImpedanceMayBeNonFinite) {
  HELD;
  Bytes p = package(Kindtag::NTF_IMPEDANCE, 1, 2);
  putFloat(p, std::numeric_limits<float>::infinity());
  putFloat(p, 3.0f);
  putFloat(p, -12.7f);
  putFloat(p, 3.0e30f);  // beyond any raw value: kept at the largest one
  ASSERT_TRUE(feed(p));
  EXPECT_TRUE(std::isinf(state.impedanceData[0]));
  EXPECT_EQ(sampleAt(*impedance, 0, 0).data, 0.0);
  EXPECT_EQ(sampleAt(*impedance, 0, 0).impedance, 0.0);
  EXPECT_EQ(sampleAt(*impedance, 0, 0).rawData, -1);
  EXPECT_NEAR(sampleAt(*impedance, 0, 0).saturation, -1.27, 1e-6);
  EXPECT_EQ(sampleAt(*impedance, 1, 0).rawData, std::numeric_limits<int32_t>::max());

  // The extended layout has float impedances followed by 16-bit little-endian saturations. 65535 /
  // 10 = 6553.5, which truncates to raw 6553.
  Bytes ext = package(Kindtag::NTF_IMPEDANCE_EXT, 2, 2);
  putFloat(ext, 1.0f);
  putFloat(ext, 1.0f);
  putLe(ext, 65535, 2);
  putLe(ext, 0, 2);
  ext.push_back(0xEE);  // trailing bytes are ignored
  ASSERT_TRUE(feed(ext));
  EXPECT_EQ(sampleAt(*impedance, 0, 0).saturation, 6553.5);
  EXPECT_EQ(sampleAt(*impedance, 0, 0).rawData, 6553);
}

// Dropping the last byte makes the package one byte short. Such a package is refused with an error
// and leaves the counter at -1.
TEST_F(ImpedanceTest, ShortRepeatedAndRefusedPackagesChangeNothing) {
  HELD;
  const Bytes p{0x16, 0x05, 0x01, 0x00, 0x00, 0x48, 0x41, 0x00, 0x00, 0x7A, 0x43, 0x7B, 0x00, 0xE8, 0x03};
  EXPECT_FALSE(feed(Bytes(p.begin(), p.end() - 1)));
  EXPECT_EQ(errors, std::vector<std::string>{"Incomplete Impedance packet received"});
  EXPECT_EQ(impedance->lastPackageCounter, -1) << "a short package is not counted";
  ASSERT_TRUE(feed(p));
  // The state lists are overwritten by hand. Refeeding the same package then still returns true
  // but leaves them and the sink untouched, which shows that a repeat is not decoded again.
  state.impedanceData = {7.0};
  state.saturationData = {8.0};
  EXPECT_TRUE(feed(p));
  EXPECT_EQ(state.impedanceData, std::vector<double>{7.0});
  EXPECT_EQ(sink.sent.size(), 1u);
  state.isDataTransfering = false;
  EXPECT_FALSE(feed(package(Kindtag::NTF_IMPEDANCE_EXT, 0x106, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
}

// Even with no channels the package is counted and delivered. A null deviceInfo makes feed throw
// std::runtime_error.
TEST_F(ImpedanceTest, NoChannelsStillDeliversAndNoDeviceInformationFails) {
  HELD;
  state.deviceInfo = std::make_shared<DeviceInfo>();
  EXPECT_TRUE(feed(package(Kindtag::NTF_IMPEDANCE, 0, 2)));
  EXPECT_TRUE(impedance->channelSamples.channels.empty());
  EXPECT_EQ(sink.sent.size(), 1u);
  state.deviceInfo = nullptr;
  EXPECT_THROW(feed(package(Kindtag::NTF_IMPEDANCE, 1, 2)), std::runtime_error);
}

// Indices 0 and then 5 count four lost packages. Each channel still holds a single sample, so no
// filler samples are added for the lost ones.
TEST_F(ImpedanceTest, LostSamplesDoNotReachTheImpedanceStream) {
  HELD;
  state.isNewEMG = true;
  impedance->channelMask = 3;
  Bytes p = package(Kindtag::NTF_IMPEDANCE_EXT, 0, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(feed(p));
  p[1] = 5;  // four lost packages
  ASSERT_TRUE(feed(p));
  EXPECT_EQ(impedance->lostPackageCount, 4);
  EXPECT_EQ(channelSize(*impedance, 0), 1u);
  // Numbered from the counter after the check: 1 for the first package, 6 here.
  EXPECT_EQ(sampleAt(*impedance, 0, 0).sampleIndex, 6);
}

// --- gesture ----------------------------------------------------------------------

struct GestureCase {
  const char* name;
  // Passed into the gesture descriptor's configuration; the cases use 1 or 2.
  int indexLength;
  Bytes bytes;
  // The expected fields of the one sample on channel 0.
  double data;
  int32_t raw;
  double impedance;
  double saturation;
  // The expected lastPackageIndex after the package.
  int64_t index;
};

// Fixture parameterised by GestureCase, one test instance per case.
class Gestures : public DecoderTest, public ::testing::WithParamInterface<GestureCase> {};

// Each case decodes one package into exactly one channel with one sample, and the descriptor is
// delivered once.
TEST_P(Gestures, OneSamplePerPackage) {
  HELD;
  const GestureCase& c = GetParam();
  SigframeData& f = configure(SigframeType::KINDTAG_GEST, {.kind = Kindtag::NTF_GEST, .resolution = 0,
                                                           .indexLength = c.indexLength, .rate = 40});
  ASSERT_TRUE(feed(c.bytes));
  EXPECT_EQ(f.lastPackageIndex, c.index);
  ASSERT_EQ(f.channelSamples.channels.size(), 1u);
  const SampleValue& s = sampleAt(f, 0, 0);
  EXPECT_EQ(s.data, c.data);
  EXPECT_EQ(s.rawData, c.raw);
  EXPECT_EQ(s.impedance, c.impedance);
  EXPECT_EQ(s.saturation, c.saturation);
  EXPECT_EQ(s.channelIndex, 0);
  EXPECT_EQ(sink.sent, (std::vector<const SigframeData*>{&f}));
}

// The lambda at the end turns each case's name into its test name, so names must stay unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Decoder, Gestures,
    ::testing::Values(
        GestureCase{"agreeing", 2, {0x07, 0x2A, 0x00, 0x03, 0x03, 0x50, 0x64}, 3, 3, 80, 100, 42},
        GestureCase{"disagreeing_and_capped", 2, {0x07, 0x2B, 0x00, 0x05, 0x02, 0xC8, 0x10}, 0, 2, 100, 16, 43},
        GestureCase{"no_gesture", 2, {0x07, 0x2C, 0x00, 0x00, 0x04, 0x10, 0x10}, 0, 4, 16, 16, 44},
        GestureCase{"one_byte_index", 1, {0x07, 0x2D, 0x04, 0x04, 0x20, 0x30, 0x00}, 4, 4, 32, 48, 45},
        GestureCase{"code_255_and_limit_100", 2, {0x87, 0x01, 0x00, 0xFF, 0xFF, 0x64, 0x65}, 255, 255, 100, 100, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A gesture stream without a sample rate returns true but neither counts nor delivers. Once the
// rate is set, a short package fails with an error, and a repeated package returns true without a
// second delivery.
TEST_F(DecoderTest, GesturePackagesShortUnsetOrRepeated) {
  HELD;
  SigframeData& f = configure(SigframeType::KINDTAG_GEST, {.kind = Kindtag::NTF_GEST, .indexLength = 1});
  const Bytes p{0x07, 0x2D, 0x04, 0x04, 0x20, 0x30, 0x00};
  EXPECT_TRUE(feed(p)) << "a gesture stream without a rate takes packages silently";
  EXPECT_EQ(f.lastPackageCounter, -1);
  EXPECT_TRUE(sink.sent.empty());
  f.sampleRate = 40;
  EXPECT_FALSE(feed(Bytes(p.begin(), p.end() - 1)));
  EXPECT_EQ(errors, std::vector<std::string>{"Incomplete Gesture packet received"});
  ASSERT_TRUE(feed(p));
  EXPECT_TRUE(feed(p));
  EXPECT_EQ(sink.sent.size(), 1u);
}

// --- IMU --------------------------------------------------------------------------

constexpr double kQuatScale = 1.0 / 1073741824.0;

// Fixture for the IMU packages, which fill accelerometer, gyroscope and optional quaternion and
// Euler streams, or a combined aggregate stream in the new variant.
class ImuTest : public DecoderTest {
 protected:
  // Raw accelerometer counts scale by 1/2048, so raw 1000 reads about 0.488. Gyroscope counts
  // scale by 1/16.
  static constexpr double kAccK = 1.0 / 2048;
  static constexpr double kGyroK = 1.0 / 16;

  // The IMU descriptors as the IMU set-up leaves them.
  void setUpImu(bool quaternion, bool newVariant, int64_t samples, int64_t batch = 1) {
    HELD;
    // isContainQAT6 decides whether packages carry quaternions and whether those streams exist.
    // isNewEMG selects the aggregate variant, and samples and batch go to every IMU descriptor
    // alike.
    state.featureMap = static_cast<uint32_t>(FeatureMaps::AVD_FEAT_IMU);
    state.isContainQAT6 = quaternion;
    state.isNewEMG = newVariant;
    // The accelerometer and gyroscope each take three signed 16-bit channels.
    configure(SigframeType::KINDTAG_ACC, {.kind = Kindtag::NTF_ACC, .channels = 3, .mask = 255, .resolution = 16,
                                          .isSigned = 1, .K = kAccK, .samples = samples, .batch = batch,
                                          .rate = 100});
    configure(SigframeType::KINDTAG_GYRO, {.kind = Kindtag::NTF_GYRO, .channels = 3, .mask = 255, .resolution = 16,
                                           .isSigned = 1, .K = kGyroK, .samples = samples, .batch = batch,
                                           .rate = 100});
    // The quaternion stream has four channels, but each frame carries only three parts. The tests
    // find channel 0 to be the completed scalar part sqrt(1 - x² - y² - z²).
    if (quaternion) {
      configure(SigframeType::KINDTAG_QUATERNION,
                {.kind = Kindtag::NTF_QUATERNION, .channels = 4, .mask = 14, .resolution = 31, .isSigned = 1,
                 .K = kQuatScale, .samples = samples, .batch = batch, .rate = 100});
      // The Euler stream has three channels and resolution 0. Its values are computed from the
      // quaternion, not read from the package.
      configure(SigframeType::KINDTAG_EULER, {.kind = Kindtag::NTF_EULER_DATA, .channels = 3, .mask = 7,
                                              .resolution = 0, .isSigned = 1, .samples = samples, .batch = batch,
                                              .indexLength = 0, .rate = 100});
    }
  }

  // One sample position's fields, in the order imuPackage writes them.
  struct Frame {
    int16_t acc[3] = {0, 0, 0};
    int16_t gyro[3] = {0, 0, 0};
    int32_t quat[3] = {0, 0, 0};
  };
  // Writes acc and gyro as 3 × 2 bytes each and, if quaternion is set, three 4-byte parts, so a
  // frame is 12 or 24 bytes. Casting to unsigned keeps the two's-complement bits of negative
  // values.
  Bytes imuPackage(int64_t index, const std::vector<Frame>& frames, bool quaternion) {
    Bytes out = package(Kindtag::NTF_IMU, index, 2);
    for (const Frame& f : frames) {
      for (int16_t v : f.acc) putLe(out, static_cast<uint16_t>(v), 2);
      for (int16_t v : f.gyro) putLe(out, static_cast<uint16_t>(v), 2);
      if (quaternion)
        for (int32_t v : f.quat) putLe(out, static_cast<uint32_t>(v), 4);
    }
    return out;
  }
  // One frame whose values tell the package and position apart.
  static Frame frameFor(int64_t index, int position) {
    // The values encode package, position and channel. acc[c] = 100·index + 10·position + c, so
    // package 0, position 1, channel 2 gives 12. The gyro gets the negation, and quat[c] =
    // (8·index + 2·position + c) << 20.
    Frame f;
    for (int c = 0; c < 3; ++c) {
      f.acc[c] = static_cast<int16_t>(100 * index + 10 * position + c);
      f.gyro[c] = static_cast<int16_t>(-100 * index - 10 * position - c);
      f.quat[c] = static_cast<int32_t>((index * 8 + position * 2 + c) << 20);  // small: |q| < 1
    }
    return f;
  }
  // Builds a package of `samples` frames, numbered by position, for package index.
  Bytes numbered(int64_t index, int samples, bool quaternion) {
    std::vector<Frame> frames;
    for (int p = 0; p < samples; ++p) frames.push_back(frameFor(index, p));
    return imuPackage(index, frames, quaternion);
  }

  // Sample count per aggregate channel; empty when no aggregate exists.
  std::vector<size_t> aggregateLengths() {
    HELD;
    std::vector<size_t> out;
    if (state.sigframeImu)
      for (int64_t c = 0; c < state.sigframeImu->channelCount; ++c)
        out.push_back(channelSize(*state.sigframeImu, static_cast<size_t>(c)));
    return out;
  }
  // True when no two neighbouring lengths differ, which includes an empty vector.
  static bool allEqual(const std::vector<size_t>& lengths) {
    return std::adjacent_find(lengths.begin(), lengths.end(), std::not_equal_to<>()) == lengths.end();
  }
};

// The 13 aggregate channels are acc 0–2, gyro 3–5, Euler 6–8 and quaternion 9–12, with the scalar
// part at 9. A quarter turn about z gives yaw 90 on channel 8 and w = sqrt(0.5).
TEST_F(ImuTest, QuaternionPackageFillsTheAggregate) {
  HELD;
  setUpImu(true, true, 1);
  Frame frame;
  frame.acc[0] = 1000;
  frame.acc[2] = -1000;
  frame.quat[2] = 0x2D413CCD;  // z = 0.70710678: a quarter turn about z
  ASSERT_TRUE(feed(imuPackage(5, {frame}, true)));
  const SigframeData* agg = state.sigframeImu.get();
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->kindTag, kindByte(Kindtag::NTF_IMU));
  EXPECT_EQ(agg->channelCount, 13);
  EXPECT_EQ(agg->channelMask, 255u);
  EXPECT_EQ(agg->deviceMac, state.deviceMac);
  ASSERT_EQ(aggregateLengths(), std::vector<size_t>(13, 1));
  auto value = [&](size_t channel) { return sampleAt(*agg, channel, 0).data; };
  EXPECT_EQ(value(0), 1000 * kAccK);
  EXPECT_EQ(value(2), -1000 * kAccK);
  EXPECT_EQ(value(3), 0.0);
  EXPECT_NEAR(value(6), 0.0, 1e-9);
  EXPECT_NEAR(value(7), 0.0, 1e-9);
  EXPECT_NEAR(value(8), 90.0, 1e-6);
  EXPECT_NEAR(value(9), std::sqrt(0.5), 1e-8);
  EXPECT_EQ(value(12), 0x2D413CCD * kQuatScale);
  // Every sample carries its aggregate channel number, not its sub-stream's.
  for (size_t c = 0; c < 13; ++c) EXPECT_EQ(sampleAt(*agg, c, 0).channelIndex, static_cast<int32_t>(c));
  // Only the aggregate is delivered; the sub-streams are emptied after the package.
  EXPECT_EQ(sink.sent, (std::vector<const SigframeData*>{agg}));
  // Emptied sub-streams mean the next package starts them afresh instead of adding to this one.
  EXPECT_TRUE(state.descriptor(SigframeType::KINDTAG_ACC).channelSamples.channels.empty());
  EXPECT_TRUE(state.descriptor(SigframeType::KINDTAG_QUATERNION).channelSamples.channels.empty());
}

struct AngleCase {
  const char* name;
  // The vector part fed into the package.
  double x, y, z;
  // The expected scalar part and Euler angles in degrees.
  double w, roll, pitch, yaw;
};

class QuaternionAngles : public ImuTest, public ::testing::WithParamInterface<AngleCase> {};

// The old variant is used, so the separate quaternion and Euler streams are read. Each part
// becomes fixed point by rounding part × 2^30, matching kQuatScale.
TEST_P(QuaternionAngles, ScalarPartAndEulerAnglesInDegrees) {
  HELD;
  const AngleCase& c = GetParam();
  setUpImu(true, false, 1);
  Frame frame;
  const double parts[3] = {c.x, c.y, c.z};
  for (int i = 0; i < 3; ++i) frame.quat[i] = static_cast<int32_t>(std::llround(parts[i] * 1073741824.0));
  ASSERT_TRUE(feed(imuPackage(0, {frame}, true)));
  const SigframeData& q = state.descriptor(SigframeType::KINDTAG_QUATERNION);
  const SigframeData& e = state.descriptor(SigframeType::KINDTAG_EULER);
  EXPECT_NEAR(sampleAt(q, 0, 0).data, c.w, 1e-7);
  EXPECT_NEAR(sampleAt(e, 0, 0).data, c.roll, 1e-5);
  EXPECT_NEAR(sampleAt(e, 1, 0).data, c.pitch, 1e-5);
  EXPECT_NEAR(sampleAt(e, 2, 0).data, c.yaw, 1e-5);
  // Even the beyond_unit case yields no NaN or infinite angle.
  for (size_t ch = 0; ch < 3; ++ch) EXPECT_TRUE(std::isfinite(sampleAt(e, ch, 0).data));
}

// sin 15°: a 30° roll has x = sin 15° and w = cos 15°.
const double kSin15 = std::sin(M_PI / 12);
// beyond_unit has 3 × 0.6² = 1.08 > 1, so w is 0. Then 2(yz) = 0.72, 1 - 2(x² + y²) = 1 - 1.44 =
// -0.44, and -2zx = -0.72 give the expected angles.
INSTANTIATE_TEST_SUITE_P(
    Decoder, QuaternionAngles,
    ::testing::Values(AngleCase{"identity", 0, 0, 0, 1, 0, 0, 0},
                      AngleCase{"half_turn_about_z", 0, 0, 1.0, 0, 0, 0, 180},
                      AngleCase{"thirty_degrees_roll", kSin15, 0, 0, std::cos(M_PI / 12), 30, 0, 0},
                      // Squares above 1: w is 0, the pitch clamped, nothing invalid.
                      AngleCase{"beyond_unit", 0.6, 0.6, 0.6, 0, std::atan2(0.72, -0.44) * 180 / M_PI,
                                std::asin(-0.72) * 180 / M_PI, std::atan2(0.72, -0.44) * 180 / M_PI}),
    [](const auto& info) { return std::string(info.param.name); });

// With the old variant no aggregate is built. The four descriptors are delivered in the order acc,
// gyro, quaternion, Euler.
TEST_F(ImuTest, OldVariantDeliversFourStreams) {
  HELD;
  setUpImu(true, false, 2);
  ASSERT_TRUE(feed(numbered(0, 2, true)));
  EXPECT_EQ(state.sigframeImu, nullptr);
  const SigframeData& acc = state.descriptor(SigframeType::KINDTAG_ACC);
  const SigframeData& gyro = state.descriptor(SigframeType::KINDTAG_GYRO);
  const SigframeData& q = state.descriptor(SigframeType::KINDTAG_QUATERNION);
  const SigframeData& e = state.descriptor(SigframeType::KINDTAG_EULER);
  EXPECT_EQ(sink.sent, (std::vector<const SigframeData*>{&acc, &gyro, &q, &e}));
  // Package 0, position 1, channel 2: 0 + 10 + 2 = 12.
  EXPECT_EQ(sampleAt(acc, 2, 1).rawData, 12);
  EXPECT_EQ(sampleAt(gyro, 1, 1).rawData, -11);
  // Quaternion channel 3 holds quat[2]: (0 + 2 + 2) << 20 = 4 << 20.
  EXPECT_EQ(sampleAt(q, 3, 1).rawData, 4 << 20);
  EXPECT_EQ(channelSize(q, 0), 2u);
  EXPECT_EQ(channelSize(e, 2), 2u);
}

TEST_F(ImuTest, LengthMustBeExactlyTheFrames) {
  HELD;
  for (bool quaternion : {false, true}) {
    setUpImu(quaternion, true, 4);
    // The header is 3 bytes, plus 4 frames of 24 or 12 bytes: 3 + 96 = 99 and 3 + 48 = 51. One
    // byte under or over either count is refused.
    const size_t exact = quaternion ? 99 : 51;
    for (size_t size : {exact - 1, exact + 1}) {
      errors.clear();
      Bytes p = numbered(0, 4, quaternion);
      p.resize(size, 0);
      EXPECT_FALSE(feed(p)) << size;
      EXPECT_EQ(errors, std::vector<std::string>{"Incomplete IMU packet received"});
    }
    ASSERT_EQ(numbered(0, 4, quaternion).size(), exact);
    EXPECT_TRUE(feed(numbered(0, 4, quaternion)));
    EXPECT_EQ(aggregateLengths().size(), quaternion ? 13u : 6u);
    // Dropping the aggregate lets the next pass build one for its own channel count, 6 or 13.
    state.sigframeImu = nullptr;
  }
}

// With batch 4 and one sample each, package 2 comes before package 1. Afterwards the positions
// still run 0, 1, 2 in index order, and the early package 2 also gets its scalar part.
TEST_F(ImuTest, CompletionFollowsReleasedEarlyPackages) {
  HELD;
  // Old variant, so each sub-stream keeps its lists: package 2 arrives before 1.
  setUpImu(true, false, 1, 4);
  ASSERT_TRUE(feed(numbered(0, 1, true)));
  ASSERT_TRUE(feed(numbered(2, 1, true)));
  ASSERT_TRUE(feed(numbered(1, 1, true)));
  const SigframeData& q = state.descriptor(SigframeType::KINDTAG_QUATERNION);
  const SigframeData& e = state.descriptor(SigframeType::KINDTAG_EULER);
  ASSERT_EQ(channelSize(q, 1), 3u);
  ASSERT_EQ(channelSize(q, 0), 3u) << "every position has its scalar part";
  ASSERT_EQ(channelSize(e, 0), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const double x = sampleAt(q, 1, i).data, y = sampleAt(q, 2, i).data, z = sampleAt(q, 3, i).data;
    EXPECT_DOUBLE_EQ(sampleAt(q, 0, i).data, std::sqrt(1 - x * x - y * y - z * z)) << i;
    EXPECT_EQ(sampleAt(q, 0, i).sampleIndex, static_cast<int32_t>(i));
    EXPECT_EQ(sampleAt(e, 2, i).sampleIndex, static_cast<int32_t>(i));
  }
  // Position 1 holds package 1's quaternion: x = (1 * 8) << 20.
  EXPECT_EQ(sampleAt(q, 1, 1).rawData, 8 << 20);
}

// Two samples each for packages 0 and 4, plus 3 lost packages × 2 samples, give 2 + 6 + 2 = 10
// positions. Positions 2 to 7 are lost on every channel.
TEST_F(ImuTest, LossFillingKeepsEveryAggregateChannelInStep) {
  HELD;
  setUpImu(true, true, 2);
  ASSERT_TRUE(feed(numbered(0, 2, true)));
  ASSERT_TRUE(feed(numbered(4, 2, true)));  // packages 1 to 3 lost
  const std::vector<size_t> lengths = aggregateLengths();
  ASSERT_EQ(lengths, std::vector<size_t>(13, 2 + 6 + 2));
  const SigframeData& agg = *state.sigframeImu;
  for (size_t i = 0; i < 10; ++i) {
    const bool lost = i >= 2 && i < 8;
    for (size_t c = 0; c < 13; ++c) {
      EXPECT_EQ(sampleAt(agg, c, i).isLost, lost) << "channel " << c << " position " << i;
      EXPECT_EQ(sampleAt(agg, c, i).sampleIndex, static_cast<int32_t>(i)) << "channel " << c;
    }
  }
  EXPECT_EQ(sampleAt(agg, 9, 2).data, 1.0) << "a lost position is the identity rotation";
  EXPECT_EQ(agg.lostPackageCount, 3);
}

// Forcing the gyroscope to have seen package 1 makes that package a repeat there only. feed still
// returns true, but the aggregate stays at one position and both log messages appear once.
TEST_F(ImuTest, DisagreeingSubStreamsLeaveThePackageOutOfTheAggregate) {
  HELD;
  setUpImu(true, true, 1);
  ASSERT_TRUE(feed(numbered(0, 1, true)));
  // The gyroscope has already seen package 1: it repeats there while the others decode.
  state.descriptor(SigframeType::KINDTAG_GYRO).lastPackageIndex = 1;
  EXPECT_TRUE(feed(numbered(1, 1, true)));
  EXPECT_EQ(aggregateLengths(), std::vector<size_t>(13, 1));
  EXPECT_EQ(log->count("IMU sub-streams disagree"), 1u);
  EXPECT_EQ(log->count("IMU package left out of the aggregate"), 1u);
  ASSERT_TRUE(feed(numbered(2, 1, true)));
  EXPECT_EQ(aggregateLengths(), std::vector<size_t>(13, 2));
  const SigframeData& agg = *state.sigframeImu;
  // Package 2 fills position 1 on every channel: acc 100·2 = 200, gyro -200, and quaternion x
  // (8·2) << 20 = 16 << 20.
  EXPECT_EQ(sampleAt(agg, 0, 1).rawData, 200) << "package 2's accelerometer";
  EXPECT_EQ(sampleAt(agg, 3, 1).rawData, -200) << "next to package 2's gyroscope";
  EXPECT_EQ(sampleAt(agg, 10, 1).rawData, 16 << 20);
}

TEST_F(ImuTest, PackagesLeftOutOfTheAggregateAreWarnedOfFirstThenAtMostEveryTenSeconds) {
  HELD;
  setUpImu(true, true, 1);
  log->data = false;
  ASSERT_TRUE(feed(numbered(0, 1, true)));
  // Marks package as already seen by the gyroscope, so feeding it is a repeat there while the
  // other sub-streams decode it.
  const auto leaveOut = [&](int64_t package) {
    HELD;  // the test's own hold, which the analysis does not carry into a lambda
    state.descriptor(SigframeType::KINDTAG_GYRO).lastPackageIndex = package;  // a repeat there
    feed(numbered(package, 1, true));
  };
  // Collects the logged lines at warning level only.
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& [level, line] : log->lines)
      if (level == kLevelWarning) out.push_back(line);
    return out;
  };
  leaveOut(1);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0],
            "IMU package left out of the aggregate for every sub-stream: they hold different positions (1,0,1,1)");
  // After 9.9 simulated seconds, packages 2 to 5 are left out with no new warning.
  clockSeconds += 9.9;
  for (int64_t p = 2; p < 6; ++p) leaveOut(p);
  EXPECT_EQ(warnings().size(), 1u) << "rate-limited";
  clockSeconds += 0.1;
  // After another 0.1 s, package 6 warns and counts packages 2 to 6, which is 5 left out.
  leaveOut(6);
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[1].find("; 5 packages left out since the last warning"), std::string::npos) << warnings()[1];
  // Cleared streams (a new start) warn at once again.
  state.clear();
  ASSERT_TRUE(feed(numbered(0, 1, true)));
  leaveOut(1);
  EXPECT_EQ(warnings().size(), 3u);
}

// A quaternion K of 0 makes every package fail. The aggregate channels stay equal and empty, and
// acc and gyro hold no samples waiting for the quaternion.
TEST_F(ImuTest, AFailingSubStreamNeverLetsTheOthersGrowApart) {
  HELD;
  setUpImu(true, true, 2, 2);
  state.descriptor(SigframeType::KINDTAG_QUATERNION).K = 0;  // refused every time
  for (int64_t i = 0; i < 20; ++i) {
    EXPECT_FALSE(feed(numbered(i, 2, true)));
    const std::vector<size_t> lengths = aggregateLengths();
    ASSERT_TRUE(allEqual(lengths)) << "package " << i;
    EXPECT_EQ(lengths.front(), 0u);
  }
  for (SigframeType slot : {SigframeType::KINDTAG_ACC, SigframeType::KINDTAG_GYRO})
    EXPECT_TRUE(state.descriptor(slot).channelSamples.channels.empty()) << "nothing held back";

  // Without the quaternion, a refused gyroscope likewise keeps the accelerometer out.
  setUpImu(false, true, 1);
  // Drops the 13-channel aggregate from the first half; the six zero lengths afterwards show a
  // 6-channel one was built.
  state.sigframeImu = nullptr;
  // This value on the gyroscope descriptor makes each package fail there.
  state.descriptor(SigframeType::KINDTAG_GYRO).minPackageSampleCount = 0;
  for (int64_t i = 0; i < 5; ++i) EXPECT_FALSE(feed(numbered(i, 1, false)));
  EXPECT_EQ(aggregateLengths(), std::vector<size_t>(6, 0));
}

// The packages are accepted (true), but a sub-stream whose channel count differs from its
// aggregate slot adds nothing to the aggregate.
TEST_F(ImuTest, ASubStreamWithOtherChannelsStaysOutOfTheAggregate) {
  HELD;
  // An accelerometer slot holding a two-channel stream cannot fill aggregate channels 0 to 2.
  setUpImu(false, true, 1);
  state.descriptor(SigframeType::KINDTAG_ACC).channelCount = 2;
  for (int64_t i = 0; i < 3; ++i) EXPECT_TRUE(feed(numbered(i, 1, false)));
  EXPECT_EQ(aggregateLengths(), std::vector<size_t>(6, 0));
  // Nor does an aggregate built for other packages take them.
  setUpImu(false, true, 1);
  // An aggregate sized for quaternion packages receives none of the six-channel packages, and all
  // its channels stay equally empty.
  state.sigframeImu->channelCount = 13;
  EXPECT_TRUE(feed(numbered(0, 1, false)));
  EXPECT_TRUE(allEqual(aggregateLengths()));
  EXPECT_EQ(aggregateLengths().front(), 0u);
}

// A repeat returns true and the aggregate is sent again, but it gains no sample and no loss is
// counted.
TEST_F(ImuTest, RepeatedPackageAddsNothingButIsOfferedAgain) {
  HELD;
  setUpImu(false, true, 1);
  const Bytes p = numbered(7, 1, false);
  ASSERT_TRUE(feed(p));
  ASSERT_TRUE(feed(p));
  EXPECT_EQ(aggregateLengths(), std::vector<size_t>(6, 1));
  EXPECT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(state.sigframeImu->lostPackageCount, 0);
}

// The aggregate holds, sample for sample, what the four separate streams deliver for
// the same packages: values, raw values, indices, times, impedance values and the
// completed scalar part and angles. Only the channel numbers differ.
TEST_F(ImuTest, AggregateSamplesEqualTheSeparateStreams) {
  HELD;
  // Impedance, saturation and a stream start time are set so that the compared impedance and
  // timestamp fields are not all zero.
  state.impedanceData = {1.5, 2.5, 3.5, 4.5};
  state.saturationData = {10, 20, 30, 40};
  state.streamStartTsSec = 1700000000.0;
  state.streamFirstDelayMs = 250;
  // Across the index wrap, with a repeat on the way (it adds nothing).
  const std::vector<int64_t> sequence{65533, 65534, 65534, 65535, 0, 1};
  // The sequence holds five distinct packages (one is a repeat), with two samples each.
  const size_t positions = 2 * 5;
  for (bool quaternion : {true, false}) {
    SCOPED_TRACE(quaternion ? "with quaternion" : "without quaternion");
    // The first pass uses the old variant. Dropping any aggregate from the previous pass keeps it
    // from being reused.
    setUpImu(quaternion, false, 2, 100);
    state.sigframeImu = nullptr;
    for (int64_t index : sequence) ASSERT_TRUE(feed(numbered(index, 2, quaternion)));
    std::vector<std::vector<SampleValue>> expected;
    // Copies a sub-stream's samples channel by channel, in the aggregate's order: acc, gyro,
    // Euler, quaternion.
    const auto take = [&](SigframeType slot, size_t channels) {
      HELD;
      const SigframeData& f = state.descriptor(slot);
      for (size_t c = 0; c < channels; ++c) {
        expected.emplace_back();
        for (size_t i = 0; i < channelSize(f, c); ++i) expected.back().push_back(sampleAt(f, c, i));
      }
    };
    take(SigframeType::KINDTAG_ACC, 3);
    take(SigframeType::KINDTAG_GYRO, 3);
    if (quaternion) {
      take(SigframeType::KINDTAG_EULER, 3);
      take(SigframeType::KINDTAG_QUATERNION, 4);
    }

    setUpImu(quaternion, true, 2, 100);
    for (int64_t index : sequence) ASSERT_TRUE(feed(numbered(index, 2, quaternion)));
    const SigframeData& agg = *state.sigframeImu;
    ASSERT_EQ(aggregateLengths(), std::vector<size_t>(expected.size(), positions));
    for (size_t c = 0; c < expected.size(); ++c) {
      ASSERT_EQ(expected[c].size(), channelSize(agg, c)) << "channel " << c;
      for (size_t i = 0; i < expected[c].size(); ++i) {
        const SampleValue& want = expected[c][i];
        const SampleValue& got = sampleAt(agg, c, i);
        SCOPED_TRACE("channel " + std::to_string(c) + " position " + std::to_string(i));
        // Compared by bit pattern, so 0.0 against -0.0 counts as a difference and NaN against the
        // same NaN counts as a match.
        EXPECT_EQ(std::bit_cast<uint64_t>(got.data), std::bit_cast<uint64_t>(want.data));
        EXPECT_EQ(got.rawData, want.rawData);
        EXPECT_EQ(got.sampleIndex, want.sampleIndex);
        EXPECT_EQ(got.absTimeStampInSec, want.absTimeStampInSec);
        EXPECT_EQ(got.impedance, want.impedance);
        EXPECT_EQ(got.saturation, want.saturation);
        EXPECT_EQ(got.isLost, want.isLost);
        EXPECT_EQ(got.channelIndex, static_cast<int32_t>(c));
      }
    }
    EXPECT_GT(sampleAt(agg, 2, 9).impedance, 0.0);
    EXPECT_GT(sampleAt(agg, 2, 9).absTimeStampInSec, 1700000000.0);
    for (SigframeType slot : {SigframeType::KINDTAG_ACC, SigframeType::KINDTAG_GYRO, SigframeType::KINDTAG_EULER,
                              SigframeType::KINDTAG_QUATERNION})
      EXPECT_TRUE(state.descriptor(slot).channelSamples.channels.empty());
    // Index 1 is the last package after the wrap from 65535 to 0.
    EXPECT_EQ(state.descriptor(SigframeType::KINDTAG_ACC).lastPackageIndex, 1);
    EXPECT_EQ(state.descriptor(SigframeType::KINDTAG_GYRO).lastPackageCounter, 5);
    EXPECT_EQ(sink.sent.back(), &agg);
  }
}

// The aggregate's completion takes positions two at a time where the separate streams
// take them one by one: both give the same bits for vector parts off the unit ball, at
// the clamps, and (as floats) infinite or not numbers, with an odd position left over.
TEST_F(ImuTest, AggregateCompletionEqualsTheSeparateStreamsBitForBit) {
  HELD;
  // Reinterprets a float's bits as int32, so resolution-32 cases can put exact float values into
  // the quaternion fields.
  const auto f32 = [](float v) { return static_cast<int32_t>(std::bit_cast<uint32_t>(v)); };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int32_t most = std::numeric_limits<int32_t>::max();
  const int32_t least = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* name;
    int64_t resolution;  // 31: scaled integers; 32: floats
    std::vector<std::array<int32_t, 3>> quat;
  };
  // With scale 2^-30, 1 << 30 is 1.0. So most and least are about ±2.0, (1 << 30) - 1 lies just
  // inside the unit ball, and 3 << 28 is 0.75. Two parts of 0.75 give 0.5625 + 0.5625 = 1.125 > 1.
  const std::vector<Case> cases{
      {"inside, on and beyond the unit ball",
       31,
       {{0, 0, 0}, {1 << 29, -(1 << 29), 1 << 28}, {most, 0, 0}, {least, least, least}, {most, most, most},
        {(1 << 30) - 1, 0, (1 << 30) - 1}}},
      {"pitch clamped either way", 31, {{3 << 28, 0, 3 << 28}, {3 << 28, 0, -(3 << 28)}, {-(3 << 28), 1, 3 << 28}}},
      {"floats beyond any rotation",
       32,
       {{f32(nan), 0, 0}, {0, f32(inf), 0}, {f32(-inf), f32(inf), f32(0.5f)}, {f32(-0.0f), f32(1e30f), f32(-1e-40f)},
        {f32(0.25f), f32(nan), f32(-inf)}}},
  };
  for (const Case& c : cases) {
    for (int samples : {1, 2, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(samples) + " per package");
      // Splits the case's vectors into packages of `samples` frames and wraps around the list to
      // fill the last one. For example, 5 vectors at 2 per package make the third package reuse
      // vector (4 + 1) % 5 = 0.
      const auto packages = [&] {
        std::vector<Bytes> out;
        for (size_t first = 0; first < c.quat.size(); first += static_cast<size_t>(samples)) {
          std::vector<Frame> frames;
          for (size_t p = 0; p < static_cast<size_t>(samples); ++p) {
            Frame f = frameFor(static_cast<int64_t>(first), static_cast<int>(p));
            const auto& q = c.quat[(first + p) % c.quat.size()];
            std::copy(q.begin(), q.end(), f.quat);
            frames.push_back(f);
          }
          out.push_back(imuPackage(static_cast<int64_t>(out.size()), frames, true));
        }
        return out;
      }();
      // Runs the same packages through one variant. The resolution is set after setUpImu so it
      // overrides the 31 given there.
      const auto run = [&](bool aggregate) {
        HELD;
        setUpImu(true, aggregate, samples, 100);
        state.descriptor(SigframeType::KINDTAG_QUATERNION).resolutionBits = c.resolution;
        if (!aggregate) state.sigframeImu = nullptr;
        for (const Bytes& p : packages) EXPECT_TRUE(feed(p));
      };
      run(false);
      std::vector<std::vector<SampleValue>> expected;
      for (auto [slot, channels] : {std::pair{SigframeType::KINDTAG_ACC, 3}, {SigframeType::KINDTAG_GYRO, 3},
                                    {SigframeType::KINDTAG_EULER, 3}, {SigframeType::KINDTAG_QUATERNION, 4}}) {
        const SigframeData& f = state.descriptor(slot);
        for (size_t ch = 0; ch < static_cast<size_t>(channels); ++ch) {
          expected.emplace_back();
          for (size_t i = 0; i < channelSize(f, ch); ++i) expected.back().push_back(sampleAt(f, ch, i));
        }
      }
      // Index 12 is the quaternion's last channel (3 + 3 + 3 + 3). It must cover every position of
      // every package, including the wrapped filler.
      ASSERT_EQ(expected[12].size(), packages.size() * static_cast<size_t>(samples));
      run(true);
      const SigframeData& agg = *state.sigframeImu;
      for (size_t ch = 0; ch < expected.size(); ++ch) {
        ASSERT_EQ(channelSize(agg, ch), expected[ch].size()) << "channel " << ch;
        for (size_t i = 0; i < expected[ch].size(); ++i) {
          const SampleValue& want = expected[ch][i];
          const SampleValue& got = sampleAt(agg, ch, i);
          EXPECT_EQ(std::bit_cast<uint64_t>(got.data), std::bit_cast<uint64_t>(want.data))
              << "channel " << ch << " position " << i << ": " << got.data << " against " << want.data;
          EXPECT_EQ(got.rawData, want.rawData) << "channel " << ch << " position " << i;
          EXPECT_EQ(std::bit_cast<uint64_t>(got.absTimeStampInSec), std::bit_cast<uint64_t>(want.absTimeStampInSec));
          EXPECT_EQ(got.sampleIndex, want.sampleIndex);
        }
      }
    }
  }
}

// No aggregate exists in the old variant or while the accelerometer has 0 channels. Without
// quaternions it has 6 channels and takes the accelerometer's rate of 100, and later calls return
// the same object.
TEST_F(ImuTest, AggregateNeedsTheNewVariantAndAConfiguredAccelerometer) {
  HELD;
  setUpImu(false, false, 1);
  EXPECT_EQ(decoder.getImuAggregate(), nullptr);
  state.isNewEMG = true;
  state.descriptor(SigframeType::KINDTAG_ACC).channelCount = 0;
  EXPECT_EQ(decoder.getImuAggregate(), nullptr);
  state.descriptor(SigframeType::KINDTAG_ACC).channelCount = 3;
  SigframeData* agg = decoder.getImuAggregate();
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->channelCount, 6);
  EXPECT_EQ(agg->lastPackageCounter, -1);
  EXPECT_EQ(agg->sampleRate, 100);
  EXPECT_EQ(decoder.getImuAggregate(), agg) << "built once";
}

}  // namespace
}  // namespace corvix::parsewell::testing
