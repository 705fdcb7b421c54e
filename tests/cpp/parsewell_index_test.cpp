// Routing, the package check, index tracking, the re-order store and loss accounting.
#include <string>

#include "parsewell_support.h"

namespace corvix::parsewell::testing {
namespace {

// An EEG stream of one 8-bit channel and one position per package: a package is its
// kind, its index and one byte, which the tests set to the index's low byte.
class IndexTest : public DecoderTest {
 protected:
  // Points at the descriptor that useStream configured; every helper below dereferences it, so
  // useStream must run first.
  SigframeData* eeg = nullptr;
  // Kept equal to the descriptor's index width so that eegPackage writes a matching number of
  // index bytes.
  int indexLength = 1;

  void useStream(int length) {
    HELD;
    indexLength = length;
    eeg = &configure(SigframeType::KINDTAG_EEG, {.indexLength = length});
    // A set-up gives the stream a new descriptor, and with it a new list.
    state.pendingPackages.remove(eeg);
  }
  Bytes eegPackage(int64_t index) {
    return package(Kindtag::NTF_EEG, index, indexLength, {static_cast<uint8_t>(index)});
  }
  // Bypasses routing: the offset is 2 for a 1-byte index and 3 for a 2-byte index, and the gap
  // passed to check is 0.
  ReadSamplesResult arrive(int64_t index) {
    HELD;
    // EEG samples start at byte 3 whatever the index length: a 1-byte index stream
    // is checked directly with its own offset.
    return check(eegPackage(index), *eeg, 1 + indexLength, 0);
  }
  // Raw values decoded so far, which are the packages' indices.
  std::vector<int64_t> decoded() {
    std::vector<int64_t> out;
    // Channel 0 holds one sample per decoded package, and its raw value is the index byte that
    // eegPackage wrote.
    for (size_t i = 0; i < channelSize(*eeg, 0); ++i) out.push_back(sampleAt(*eeg, 0, i).rawData);
    return out;
  }
  std::vector<int64_t> parked() {
    HELD;
    std::vector<int64_t> out;
    // Lists the parked indices in parking order; with no list for this descriptor, the result is
    // empty.
    if (const PendingList* list = state.pendingPackages.find(eeg))
      for (size_t i = 0; i < list->size(); ++i) out.push_back((*list)[i].index);
    return out;
  }
  // A counter of 0 marks the stream as already started, so the next arrival is measured against
  // last; a fresh or cleared stream holds -1 instead.
  void startAt(int64_t last) {
    eeg->lastPackageIndex = last;
    eeg->lastPackageCounter = 0;
  }
};

using Steps = std::vector<std::pair<int64_t, ReadSamplesResult>>;
// OK means the arrival itself was decoded; Repeated means it was taken without being decoded at
// that point, whether parked, stale or already covered; Error means refused.
constexpr auto OK = ReadSamplesResult::OK;
constexpr auto Repeated = ReadSamplesResult::Repeated;
constexpr auto Error = ReadSamplesResult::Error;

struct ReorderCase {
  const char* name;
  int64_t last;
  // These indices are pushed straight into the store, with no check, log or timer involved.
  std::vector<int64_t> earlier;  // parked before the steps
  Steps steps;
  std::vector<int64_t> decoded;
  std::vector<int64_t> parkedAfter;
};

class Reordering : public IndexTest, public ::testing::WithParamInterface<ReorderCase> {};

// Each case starts the stream at last, parks the earlier indices, feeds the steps in order, and
// then compares the decoded values and what is still parked.
TEST_P(Reordering, ParksReleasesAndDropsInIndexOrder) {
  HELD;
  const ReorderCase& c = GetParam();
  useStream(1);
  startAt(c.last);
  for (int64_t index : c.earlier) {
    PendingList& list = state.pendingPackages.obtain(eeg);
    list.push(index, eegPackage(index));
  }
  // In run_after_far_jump, 150 and 151 park and 152 completes an accepted run of three, so the
  // earlier 13 is dropped. In commit_runs_past_arrival, 70 commits 62 and then 150, so 70 itself
  // is not decoded although it returns OK.
  for (const auto& [index, result] : c.steps) EXPECT_EQ(arrive(index), result) << "arrival " << index;
  EXPECT_EQ(decoded(), c.decoded);
  EXPECT_EQ(parked(), c.parkedAfter);
}

// Traces from each last value: from 10, 12 and 13 park until 11 arrives, and then 11, 12 and 13
// decode in index order. When 20 arrives instead, it commits 12 and 13 first. From 254, 0 is at
// distance 2 and parks until 255 releases it. In run_by_parking_order the run is read in parking
// order, so 151 followed by 150 breaks it and only 152, 153 and 154 decode. From 50, 45 is 251
// ahead in a 1-byte ring and is dropped as stale. With 12 parked twice, 11 releases one copy and
// the other stays.
INSTANTIATE_TEST_SUITE_P(
    Decoder, Reordering,
    ::testing::Values(
        ReorderCase{"short_reordering", 10, {}, {{12, Repeated}, {13, Repeated}, {11, OK}}, {11, 12, 13}, {}},
        ReorderCase{"loss_forces_commit", 10, {}, {{12, Repeated}, {13, Repeated}, {20, OK}}, {12, 13, 20}, {}},
        ReorderCase{"wrap_to_zero", 254, {}, {{0, Repeated}, {255, OK}}, {255, 0}, {}},
        ReorderCase{"run_after_far_jump", 10, {13}, {{150, Repeated}, {151, Repeated}, {152, OK}},
                    {150, 151, 152}, {}},
        ReorderCase{"run_by_parking_order", 10, {},
                    {{151, Repeated}, {150, Repeated}, {152, Repeated}, {153, Repeated}, {154, OK}},
                    {152, 153, 154}, {}},
        ReorderCase{"late_package_is_stale", 50, {}, {{45, Repeated}}, {}, {}},
        ReorderCase{"commit_runs_past_arrival", 60, {62, 150}, {{70, OK}}, {62, 150}, {}},
        ReorderCase{"parked_last_index_stops_commit", 10, {10, 12}, {{20, OK}}, {20}, {}},
        ReorderCase{"same_index_twice_decodes_the_first", 10, {12, 12}, {{11, OK}}, {11, 12}, {12}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IndexTest, CommitReachingTheArrivalEndsRepeatedWithSamplesWaiting) {
  HELD;
  useStream(1);
  startAt(10);
  // 150 is 140 ahead of 10, so it parks while 11 to 60 decode one at a time.
  EXPECT_EQ(arrive(150), Repeated);
  for (int64_t i = 11; i <= 60; ++i) ASSERT_EQ(arrive(i), OK);
  EXPECT_EQ(parked(), (std::vector<int64_t>{150}));
  // Arriving again, 150 is the parked entry's own index: committing it decodes 150 and moves last
  // to 150, so the arrival itself is Repeated.
  EXPECT_EQ(arrive(150), Repeated);
  EXPECT_EQ(decoded().back(), 150);
  EXPECT_EQ(eeg->lastPackageIndex, 150);
  EXPECT_EQ(parked(), std::vector<int64_t>{});
}

TEST_F(IndexTest, FirstPackageAfterClearDiscardsParkedPackages) {
  HELD;
  useStream(1);
  startAt(10);
  ASSERT_EQ(arrive(12), Repeated);
  eeg->clear();
  // Index 0 is 246 behind 10 in a 1-byte ring, yet after the clear it is taken as the stream's
  // first package and starts the counter at 1.
  EXPECT_EQ(arrive(0), OK);
  EXPECT_EQ(eeg->lastPackageIndex, 0);
  EXPECT_EQ(eeg->lastPackageCounter, 1);
  EXPECT_EQ(parked(), std::vector<int64_t>{});
  EXPECT_EQ(indices(*eeg), (std::vector<int64_t>{0}));
}

TEST_F(IndexTest, IndexWrapsAtItsWidth) {
  HELD;
  for (int width : {1, 2}) {
    useStream(width);
    // The width's largest index, 255 or 65535, is also the wrap limit, so the index after it is 0.
    const int64_t max = width == 1 ? 255 : 65535;
    startAt(max);
    EXPECT_EQ(arrive(0), OK) << width;
    EXPECT_EQ(eeg->lastPackageIndex, 0);
    startAt(max - 1);
    EXPECT_EQ(arrive(1), Repeated) << "distance 3 parks, width " << width;
  }
  // A 2-byte index is little-endian at bytes 1 and 2.
  useStream(2);
  // 0x012A is written low byte first, 0x2A then 0x01, and reads back as 298; the offset is 3, for
  // the kind byte plus two index bytes.
  EXPECT_EQ(check(package(Kindtag::NTF_EEG, 0x012A, 2, {0}), *eeg, 3, 0), OK);
  EXPECT_EQ(eeg->lastPackageIndex, 298);
}

TEST_F(IndexTest, RepeatIsTakenWithoutDeliveryAndClearsTheTimer) {
  HELD;
  useStream(2);
  ASSERT_TRUE(feed(eegPackage(5)));
  ASSERT_EQ(sink.sent.size(), 1u);
  // A timer value is set beforehand so that clearing it can be observed.
  state.setIllegalJumpStartTime(7.0);
  // The same index again is accepted by feed but delivers nothing, and the channel stays at one
  // sample.
  EXPECT_TRUE(feed(eegPackage(5)));
  EXPECT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(channelSize(*eeg, 0), 1u);
  EXPECT_FALSE(state.illegalJumpStartTime());
}

TEST_F(IndexTest, ParkingStartsTheTimerOnceAndADecodeClearsIt) {
  HELD;
  useStream(1);
  startAt(10);
  ASSERT_EQ(arrive(200), Repeated);
  // The timer records the test clock at the first parking, 1000.0; a later parking at 1005.0 does
  // not move it.
  EXPECT_EQ(state.illegalJumpStartTime(), 1000.0);
  clockSeconds = 1005.0;
  ASSERT_EQ(arrive(201), Repeated);
  EXPECT_EQ(state.illegalJumpStartTime(), 1000.0) << "kept from the first event";
  ASSERT_EQ(arrive(11), OK);
  EXPECT_FALSE(state.illegalJumpStartTime());
}

TEST_F(IndexTest, SelfDecodingCallersNeverParkAndRefuseIllegalJumps) {
  HELD;
  useStream(1);
  startAt(10);
  state.isNewEMG = true;
  // Distance 2 is a normal jump for them: decoded, 11 counted lost.
  EXPECT_EQ(check(eegPackage(12), *eeg, 0, -1), OK);
  EXPECT_EQ(eeg->lastPackageIndex, 12);
  EXPECT_EQ(eeg->lostPackageCount, 1);
  // A jump of 190 is refused outright and starts the timer, and nothing is parked.
  EXPECT_EQ(check(eegPackage(200), *eeg, 0, -1), Error);
  EXPECT_EQ(state.illegalJumpStartTime(), 1000.0);
  EXPECT_EQ(parked(), std::vector<int64_t>{});
}

TEST_F(IndexTest, FullStoreDropsItsOldestEntry) {
  HELD;
  useStream(1);
  startAt(10);
  state.isNewEMG = true;
  // Indices 120, 122, up to 152 are all far ahead of 10 and park; the seventeenth entry overflows
  // a store of 16, which drops 120.
  for (int64_t i = 0; i < 17; ++i) ASSERT_EQ(arrive(120 + 2 * i), Repeated);
  const std::vector<int64_t> held = parked();
  ASSERT_EQ(held.size(), 16u);
  EXPECT_EQ(held.front(), 122);
  EXPECT_TRUE(log->has(kLevelData, "Pending queue full, drop oldest pending package idx=120"));
  EXPECT_TRUE(log->has(kLevelData, "Pending package|MAC|AA:BB:CC:DD:EE:FF|TYPE|16|LAST_IDX|10|CURR_IDX|152"));
}

TEST_F(IndexTest, StreamWithoutIndexDecodesEveryPackage) {
  HELD;
  useStream(0);
  const Bytes p = package(Kindtag::NTF_EEG, 0, 0, {7});
  // With no index bytes the offset is just the kind byte, and each copy of the same package is
  // decoded and numbered by the counter, 0 then 1.
  EXPECT_EQ(check(p, *eeg, 1, 0), OK);
  EXPECT_EQ(check(p, *eeg, 1, 0), OK);
  EXPECT_EQ(indices(*eeg), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(eeg->lastPackageCounter, 2);
}

TEST_F(IndexTest, LogsTheStoreDecisionsAtTheDataLevel) {
  HELD;
  useStream(1);
  startAt(10);
  // 12 and 13 park, and 20 commits both, producing the two commit lines.
  arrive(12);
  arrive(13);
  arrive(20);
  EXPECT_TRUE(log->has(kLevelData, "Commit pending package idx=12 last=10"));
  EXPECT_TRUE(log->has(kLevelData, "Commit pending package idx=13 last=12"));
  startAt(10);
  // 13 parks, then the far run 150, 151, 152 is accepted, and 13, unable to join it, is dropped.
  arrive(13);
  arrive(150);
  arrive(151);
  arrive(152);
  EXPECT_TRUE(log->has(kLevelData, "Drop unconnectable pending package idx=13"));
  EXPECT_TRUE(log->has(kLevelData, "Accept pending run: 150,151,152 last=10"));
  startAt(50);
  arrive(45);
  EXPECT_TRUE(log->has(kLevelData, "Drop stale pending package idx=45 last=50"));
}

// --- losses -----------------------------------------------------------------------

TEST_F(DecoderTest, LossIsCountedLoggedAndFilledOnTheNewVariant) {
  HELD;
  // Last 10 and arrival 14 mean 11, 12 and 13 were lost. The new variant raises the loss count
  // from 2 to 5, logs 3 × 10 = 30 lost samples, fills channel 3 with 30 samples marked isLost
  // before the 10 real ones, numbers them 570 to 609 from counter 57 × 10, and advances the
  // counter by 4 to 61. The old variant decodes only the 10 real samples, 570 to 579, moves the
  // counter to 58 and logs nothing.
  for (bool newVariant : {true, false}) {
    state.isNewEMG = newVariant;
    SigframeData& f =
        configure(SigframeType::KINDTAG_EEG, {.channels = 4, .mask = 0xF, .samples = 10, .indexLength = 1});
    f.lastPackageIndex = 10;
    f.lastPackageCounter = 57;
    f.lostPackageCount = 2;
    log->lines.clear();
    ASSERT_EQ(check(filled(Kindtag::NTF_EEG, 14, 1, 40), f, 2, 0), ReadSamplesResult::OK);
    EXPECT_EQ(f.lastPackageIndex, 14);
    if (newVariant) {
      EXPECT_EQ(f.lostPackageCount, 5);
      EXPECT_TRUE(log->has(kLevelInfo, "MSG|LOST SAMPLE|MAC|AA:BB:CC:DD:EE:FF|TYPE|16|COUNT|30"));
      EXPECT_EQ(indices(f, 3), span(570, 609));
      for (size_t i = 0; i < 40; ++i) EXPECT_EQ(sampleAt(f, 3, i).isLost, i < 30) << i;
      EXPECT_EQ(f.lastPackageCounter, 61);
    } else {
      EXPECT_EQ(f.lostPackageCount, 2);
      EXPECT_TRUE(log->lines.empty());
      EXPECT_EQ(indices(f, 3), span(570, 579));
      EXPECT_EQ(f.lastPackageCounter, 58);
    }
  }
}

TEST_F(DecoderTest, GapsOfAHundredPackagesAreCountedButNotFilled) {
  HELD;
  state.isNewEMG = true;
  for (int64_t lost : {99, 100}) {
    SigframeData& f = configure(SigframeType::KINDTAG_EEG, {.samples = 2, .indexLength = 2});
    f.lastPackageIndex = 1000;
    f.lastPackageCounter = 0;
    // For 99 lost this is 1100; decodeOnePackage takes the package, descriptor, offset 3, gap 0,
    // the index and the wrap limit 65535.
    const int64_t index = 1000 + lost + 1;
    // 100 lost is more than the normal-jump window: the check would park it, so the
    // decode step is driven directly.
    decoder.decodeOnePackage(filled(Kindtag::NTF_EEG, index, 2, 2), f, 3, 0, index, 65535);
    EXPECT_EQ(f.lostPackageCount, lost);
    EXPECT_EQ(f.lastPackageCounter, lost + 1);
    // 99 lost packages are filled with 2 × 99 lost samples plus the 2 real ones, 200 in all; 100
    // lost gets only the real 2, yet the counter still skips the gap, so the last index is 199 or
    // 201.
    EXPECT_EQ(channelSize(f, 0), lost == 99 ? size_t{2 * 99 + 2} : size_t{2});
    EXPECT_EQ(indices(f).back(), 2 * lost + 1) << "numbered past the gap either way";
  }
}

TEST_F(DecoderTest, LossAcrossTheWrapCountsTheSkippedIndices) {
  HELD;
  state.isNewEMG = true;
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {.indexLength = 1});
  f.lastPackageIndex = 254;
  f.lastPackageCounter = 0;
  // From 254, index 1 skips 255 and 0 in a 1-byte ring: two lost packages fill positions 0 and 1,
  // and the package itself takes 2.
  decoder.decodeOnePackage(package(Kindtag::NTF_EEG, 1, 1, {0}), f, 2, 0, 1, 255);
  EXPECT_EQ(f.lostPackageCount, 2);
  EXPECT_EQ(indices(f), (std::vector<int64_t>{0, 1, 2}));
}

TEST(IndexArithmetic, ForwardDistanceAndSuccessor) {
  EXPECT_EQ(PackageDecoder::forwardIndexDelta(10, 12, 255), 2);
  EXPECT_EQ(PackageDecoder::forwardIndexDelta(254, 0, 255), 2);
  // The distance is taken modulo max + 1, so 50 to 45 is 256 − 5 = 251.
  EXPECT_EQ(PackageDecoder::forwardIndexDelta(50, 45, 255), 251);
  EXPECT_EQ(PackageDecoder::forwardIndexDelta(65535, 0, 65535), 1);
  EXPECT_TRUE(PackageDecoder::isConsecutiveIndex(255, 0, 255));
  EXPECT_FALSE(PackageDecoder::isConsecutiveIndex(255, 1, 255));
  EXPECT_TRUE(PackageDecoder::isConsecutiveIndex(65534, 65535, 65535));
}

// --- refusals ---------------------------------------------------------------------

TEST_F(DecoderTest, LengthMustMatchTheDescriptorExactly) {
  HELD;
  // 24-bit, 8 channels of which 4 carried, 10 positions: 3 + 3 * 4 * 10 = 123 bytes.
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {.channels = 8, .mask = 0x0F, .resolution = 24,
                                                          .isSigned = 1, .samples = 10});
  // filled writes the kind byte, the index bytes and n data bytes, so this is 1 + 2 + 119 = 122
  // bytes, one short of 123; the next package, at 124, is one over.
  EXPECT_FALSE(feed(filled(Kindtag::NTF_EEG, 0, 2, 119)));
  EXPECT_TRUE(log->has(kLevelData, "Invalid dataLength:122 (expected 123) for data type NTF_EEG"));
  EXPECT_FALSE(feed(filled(Kindtag::NTF_EEG, 0, 2, 121)));
  EXPECT_TRUE(log->has(kLevelData, "Invalid dataLength:124 (expected 123) for data type NTF_EEG"));
  EXPECT_EQ(f.lastPackageCounter, -1) << "a refused package leaves the stream untouched";
  // Mask bits at or above the channel count add nothing.
  f.channelMask = 0xFF0F;
  // With only four channels carried, 1 + 2 + 120 = 123 bytes is exactly the expected length.
  EXPECT_TRUE(feed(filled(Kindtag::NTF_EEG, 0, 2, 120)));
}

TEST_F(DecoderTest, PositiveGapNeedsOnlyTheLastSampleInside) {
  HELD;
  // 16-bit, 3 channels, 10 positions, offset 3, gap 6: 3 + 60 + 54 = 117.
  SigframeData& f = configure(SigframeType::KINDTAG_ACC, {.kind = Kindtag::NTF_ACC, .channels = 3, .mask = 255,
                                                          .resolution = 16, .isSigned = 1, .samples = 10});
  // 113 data bytes make 116 in all, one below the minimum of 117; 114 makes exactly 117, and 140
  // shows that a longer package is also accepted.
  EXPECT_EQ(check(filled(Kindtag::NTF_ACC, 0, 2, 113), f, 3, 6), ReadSamplesResult::Error);
  EXPECT_TRUE(log->has(kLevelData, "Invalid dataLength:116 (expected at least 117) for data type NTF_ACC"));
  EXPECT_EQ(check(filled(Kindtag::NTF_ACC, 0, 2, 114), f, 3, 6), ReadSamplesResult::OK);
  EXPECT_EQ(check(filled(Kindtag::NTF_ACC, 1, 2, 140), f, 3, 6), ReadSamplesResult::OK);
  // Position p of channel 1 sits at 3 + 12 p + 2 in the package: bytes 12 p + 2 and 12 p + 3 of the area.
  EXPECT_EQ(sampleAt(f, 1, 10 + 9).rawData, (12 * 9 + 2) | ((12 * 9 + 3) << 8));
}

TEST_F(DecoderTest, UnconfiguredDescriptorsAndStoppedStreamsRefuseSilently) {
  HELD;
  configure(SigframeType::KINDTAG_EEG, {});
  state.isDataTransfering = false;
  EXPECT_FALSE(feed(filled(Kindtag::NTF_EEG, 0, 2, 1)));
  state.isDataTransfering = true;
  // Each pointer to member zeroes one count on a fresh descriptor in turn, and each such package
  // is refused before it touches the stream.
  for (auto unset : {&SigframeData::packageSampleCount, &SigframeData::channelCount,
                     &SigframeData::minPackageSampleCount}) {
    SigframeData& f = configure(SigframeType::KINDTAG_EEG, {});
    f.*unset = 0;
    EXPECT_FALSE(feed(filled(Kindtag::NTF_EEG, 0, 2, 1)));
    EXPECT_EQ(f.lastPackageCounter, -1);
  }
  configure(SigframeType::KINDTAG_EEG, {.K = 0.0});
  EXPECT_FALSE(feed(filled(Kindtag::NTF_EEG, 0, 2, 1)));
  // A null descriptor passed to checkReadSamples yields Error; none of the refusals in this test
  // logs or delivers anything.
  EXPECT_EQ(decoder.checkReadSamples(filled(Kindtag::NTF_EEG, 0, 2, 1), nullptr, 3, 0), ReadSamplesResult::Error);
  EXPECT_TRUE(log->lines.empty());
  EXPECT_TRUE(sink.sent.empty());
}

TEST_F(DecoderTest, AnIndexWidthBeyondTwoBytesIsRefused) {
  HELD;
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {.indexLength = 3});
  // A 3-byte index is refused with one Unexpected error log and no decoded sample.
  EXPECT_FALSE(feed(filled(Kindtag::NTF_EEG, 0, 2, 1)));
  EXPECT_EQ(log->count("Unexpected error"), 1u);
  EXPECT_EQ(channelSize(f, 0), 0u);
}

// --- routing ----------------------------------------------------------------------

TEST_F(DecoderTest, RoutesByTheLowSevenBitsOfTheKind) {
  HELD;
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {});
  // Empty input is refused; the same EEG package with its top kind bit set (0x80) still routes and
  // decodes.
  EXPECT_FALSE(feed({}));
  Bytes p = filled(Kindtag::NTF_EEG, 0, 2, 1);
  p[0] |= 0x80;
  EXPECT_TRUE(feed(p));
  EXPECT_EQ(channelSize(f, 0), 1u);
  EXPECT_FALSE(feed(filled(Kindtag::NTF_ADS, 0, 2, 1)));
  // An ADS package and a kind byte of 0x7F are both refused here.
  EXPECT_FALSE(feed({0x7F, 0, 0, 0}));
}

TEST_F(DecoderTest, FeatureBitsAndSwitchesGateTheirKinds) {
  HELD;
  configure(SigframeType::KINDTAG_PPG, {.kind = Kindtag::NTF_PPG});
  configure(SigframeType::KINDTAG_SPO2, {.kind = Kindtag::NTF_SPO2});
  int64_t index = 0;
  auto ppg = [&](Kindtag kind) {
    HELD;
    // The index increments with each package, so no package is taken as a repeat of the one
    // before.
    return feed(filled(kind, index++, 2, 1));
  };
  EXPECT_FALSE(ppg(Kindtag::NTF_PPG)) << "without the PPG feature";
  state.featureMap = static_cast<uint32_t>(FeatureMaps::AVD_FEAT_PPG);
  EXPECT_TRUE(ppg(Kindtag::NTF_PPG));
  // The PPG feature bit also admits SPO2, while notifyPpgOn and notifySpo2On each gate only their
  // own kind.
  EXPECT_TRUE(ppg(Kindtag::NTF_SPO2));
  state.notifyPpgOn = false;
  EXPECT_FALSE(ppg(Kindtag::NTF_PPG));
  EXPECT_TRUE(ppg(Kindtag::NTF_SPO2));
  state.notifySpo2On = false;
  EXPECT_FALSE(ppg(Kindtag::NTF_SPO2));

  struct Gate {
    Kindtag kind;
    SigframeType slot;
    FeatureMaps feature;
  };
  for (const Gate& g : {Gate{Kindtag::NTF_ACC, SigframeType::KINDTAG_ACC, FeatureMaps::AVD_FEAT_ACC},
                        Gate{Kindtag::NTF_GYRO, SigframeType::KINDTAG_GYRO, FeatureMaps::AVD_FEAT_GYRO},
                        Gate{Kindtag::NTF_EULER_DATA, SigframeType::KINDTAG_EULER, FeatureMaps::AVD_FEAT_EULER},
                        Gate{Kindtag::NTF_QUATERNION, SigframeType::KINDTAG_ARMVALE_QUAT,
                             FeatureMaps::AVD_FEAT_QUAT}}) {
    SigframeData& f = configure(g.slot, {.kind = g.kind, .indexLength = 1});
    state.featureMap = 0;
    // With no feature bits each kind is refused; with its own bit it is decoded into its slot, and
    // quaternions go to the ARMVALE_QUAT slot.
    EXPECT_FALSE(feed(filled(g.kind, 0, 1, 1))) << kindtagName(kindByte(g.kind));
    state.featureMap = static_cast<uint32_t>(g.feature);
    EXPECT_TRUE(feed(filled(g.kind, 0, 1, 1))) << kindtagName(kindByte(g.kind));
    EXPECT_EQ(channelSize(f, 0), 1u);
  }
  EXPECT_EQ(channelSize(state.descriptor(SigframeType::KINDTAG_QUATERNION), 0), 0u)
      << "stand-alone quaternions fill their own slot";
  state.featureMap = 0;
  EXPECT_FALSE(feed(filled(Kindtag::NTF_IMU, 0, 2, 12)));
}

TEST_F(DecoderTest, RoutedOffsetsFollowTheRoutingTable) {
  HELD;
  // EMG samples start right after its index, whatever its width.
  for (int width : {2, 1, 0}) {
    SigframeData& emg = configure(SigframeType::KINDTAG_EMG, {.kind = Kindtag::NTF_EMG, .indexLength = width});
    ASSERT_TRUE(feed(package(Kindtag::NTF_EMG, 0, width, {42})));
    // The EMG sample byte sits at 1 + width, right after the index, for widths 2, 1 and 0.
    EXPECT_EQ(sampleAt(emg, 0, 0).rawData, 42) << width;
  }
  // The magnetic angle skips one unread byte after its 2-byte index.
  SigframeData& mag = configure(SigframeType::KINDTAG_MAG_ANGLE, {.kind = Kindtag::NTF_MAG_ANGLE_DATA});
  ASSERT_TRUE(feed(package(Kindtag::NTF_MAG_ANGLE_DATA, 0, 2, {99, 43})));
  // Byte 3, holding 99, is skipped, and the sample comes from byte 4, which holds 43.
  EXPECT_EQ(sampleAt(mag, 0, 0).rawData, 43);
  // ECG and breath at byte 3.
  for (auto [kind, slot] : {std::pair{Kindtag::NTF_ECG, SigframeType::KINDTAG_ECG},
                            std::pair{Kindtag::NTF_BRTH, SigframeType::KINDTAG_BRTH}}) {
    SigframeData& f = configure(slot, {.kind = kind});
    ASSERT_TRUE(feed(package(kind, 0, 2, {44})));
    EXPECT_EQ(sampleAt(f, 0, 0).rawData, 44);
  }
}

TEST_F(DecoderTest, ReplacingADescriptorDropsWhatItHadParked) {
  HELD;
  SigframeData& old = configure(SigframeType::KINDTAG_EEG, {.indexLength = 1});
  old.lastPackageIndex = 10;
  old.lastPackageCounter = 0;
  // 12 is at distance 2 from 10, so it parks under this descriptor's address.
  ASSERT_EQ(check(package(Kindtag::NTF_EEG, 12, 1, {0}), old, 2, 0), ReadSamplesResult::Repeated);
  ASSERT_NE(state.pendingPackages.find(&old), nullptr);
  state.replaceDescriptor(SigframeType::KINDTAG_EEG, std::make_shared<SigframeData>());
  // Replacing the descriptor drops its pending list, and replacing it with null throws instead.
  EXPECT_EQ(state.pendingPackages.streamCount(), 0u);
  EXPECT_THROW(state.replaceDescriptor(SigframeType::KINDTAG_EEG, nullptr), std::invalid_argument);
}

TEST_F(DecoderTest, ClearRestartsEveryStream) {
  HELD;
  SigframeData& f = configure(SigframeType::KINDTAG_EEG, {});
  ASSERT_TRUE(feed(package(Kindtag::NTF_EEG, 0, 2, {1})));
  state.impedanceData = {1.0};
  state.saturationData = {2.0};
  // Clear resets each stream's counter to -1 and empties its samples, the impedance and saturation
  // data, and every pending list.
  state.clear();
  EXPECT_EQ(f.lastPackageCounter, -1);
  EXPECT_TRUE(f.channelSamples.channels.empty());
  EXPECT_TRUE(state.impedanceData.empty());
  EXPECT_EQ(state.pendingPackages.streamCount(), 0u);
}

}  // namespace
}  // namespace corvix::parsewell::testing
