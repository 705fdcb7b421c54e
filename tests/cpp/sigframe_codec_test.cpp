/*
 * Tests the sample-block codecs and the stores their samples live in. makeBlock builds a block,
 * encodeSigframe encodes it and decodeSigframe rebuilds it through a sample sink. The narrowing
 * and checking helpers must give exactly what that round trip gives and refuse exactly what the
 * encoder or decoder refuses. Further tests check that the wire form keeps every field, that the
 * sample store uses lent memory in place until it must copy, and that Framevault takes and returns
 * samples as a decode would. Each test builds its own blocks and pools, so no state is shared
 * between tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <limits>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "framevault/framevault.h"
#include "sigframe/flatbuffer_codec.h"
#include "sigframe/wire_form.h"

namespace corvix {
namespace {

// All 64 mask bits are set, the counter is negative, and the rate and K cannot be held exactly by
// a float, so the round trip shows which fields lose precision.
SigframeData makeBlock(int channels, int samplesPerChannel) {
  SigframeData f;
  f.deviceMac = "AA:BB:CC:DD:EE:FF";
  f.kindTag = static_cast<uint8_t>(Kindtag::NTF_ECG);
  f.sampleRate = 0.1;
  f.channelMask = ~uint64_t{0};
  f.lastPackageCounter = -5;
  f.K = 1.0 / 3.0;
  f.startTimeStamp = 99;
  for (int c = 0; c < channels; ++c) {
    auto channel = std::make_shared<SampleChannel>();
    for (int i = 0; i < samplesPerChannel; ++i) {
      SampleValue s;
      // Raw values start at the lowest 32-bit integer, written as -2147483647 - 1 because the
      // literal 2147483648 does not fit an int.
      s.rawData = -2147483647 - 1 + i;
      s.sampleIndex = i;
      s.channelIndex = c;
      s.data = 0.1 * i;
      s.absTimeStampInSec = 0.1 * i;
      // Every odd sample is marked lost.
      s.isLost = (i & 1) != 0;
      channel->push(s);
    }
    f.channelSamples.channels.push_back(channel);
  }
  return f;
}

// Decodes into a fresh block through a plain NewSamples sink; decode errors propagate to the
// caller.
SigframeData decode(const std::string& bytes) {
  SigframeData f;
  NewSamples sink;
  decodeSigframe(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), f, sink);
  return f;
}

TEST(SigframeFlatbuffers, RoundTripKeepsFieldsAndRoundsFloatsToSinglePrecision) {
  const SigframeData in = makeBlock(3, 4);
  const SigframeData out = decode(encodeSigframe(in));
  EXPECT_EQ(out.deviceMac, in.deviceMac);
  EXPECT_EQ(out.kindTag, in.kindTag);
  EXPECT_EQ(out.channelMask, in.channelMask);
  EXPECT_EQ(out.lastPackageCounter, -5);
  // The rate is rounded to single precision, while K keeps its full double value.
  EXPECT_EQ(out.sampleRate, static_cast<double>(0.1f));
  EXPECT_EQ(out.K, 1.0 / 3.0);
  EXPECT_EQ(out.startTimeStamp, 0) << "anchors are not encoded";
  ASSERT_EQ(out.channelSamples.channels.size(), 3u);
  // Channel 2, sample 3: odd, so it is lost.
  const SampleValue& s = out.channelSamples.channels[2]->at(3);
  EXPECT_EQ(s.rawData, -2147483647 - 1 + 3);
  EXPECT_EQ(s.channelIndex, 2);
  // Sample data is rounded to float, while absTimeStampInSec comes back exact.
  EXPECT_EQ(s.data, static_cast<double>(static_cast<float>(0.1 * 3)));
  EXPECT_EQ(s.absTimeStampInSec, 0.1 * 3);
  EXPECT_TRUE(s.isLost);
}

TEST(SigframeFlatbuffers, EmptyChannelsSurviveAndNoChannelsGiveNone) {
  SigframeData in;
  in.channelSamples.channels = {std::make_shared<SampleChannel>(), std::make_shared<SampleChannel>()};
  // Two empty channels decode as two empty channels.
  EXPECT_EQ(decode(encodeSigframe(in)).channelSamples.channels.size(), 2u);
  EXPECT_TRUE(decode(encodeSigframe(SigframeData())).channelSamples.channels.empty());
}

TEST(SigframeFlatbuffers, EveryTruncationFailsCleanly) {
  const std::string bytes = encodeSigframe(makeBlock(2, 3));
  // Tries every prefix shorter than the whole encoding, from zero bytes up.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SigframeData f;
    NewSamples sink;
    try {
      // Only runtime_error is caught, so any other exception ends the test as a failure.
      decodeSigframe(reinterpret_cast<const uint8_t*>(bytes.data()), n, f, sink);
    } catch (const std::runtime_error&) {
    }
  }
}

TEST(SigframeFlatbuffers, UnknownKindLeavesBlockResetWithOnlyItsMac) {
  SigframeData in = makeBlock(1, 1);
  in.kindTag = 3;  // not a data kind of ours
  const std::string bytes = encodeSigframe(in);
  // The target starts as a full 2x2 block, so the test can see what the failed decode resets.
  SigframeData out = makeBlock(2, 2);
  NewSamples sink;
  EXPECT_THROW(decodeSigframe(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, sink),
               UnknownKindError);
  // The mac is still taken from the bytes, while kind, mask and channels are back at their reset
  // values.
  EXPECT_EQ(out.deviceMac, in.deviceMac);
  EXPECT_EQ(out.kindTag, static_cast<uint8_t>(Kindtag::NTF_EEG));
  EXPECT_EQ(out.channelMask, 0u);
  EXPECT_TRUE(out.channelSamples.channels.empty());
}

TEST(SigframeFlatbuffers, IntegersBeyondTheirFieldAreRefused) {
  SigframeData in;
  // 2^31 is one past the largest signed 32-bit value.
  in.lostPackageCount = int64_t{1} << 31;
  EXPECT_THROW(encodeSigframe(in), std::overflow_error);
  in.lostPackageCount = 0;
  // This is far beyond the float range, so it cannot be held in single precision.
  in.sampleRate = 1e300;
  EXPECT_THROW(encodeSigframe(in), std::overflow_error);
}

// Bit for bit, so that NaN and -0.0 compare as what they are.
uint64_t bitsOf(double v) {
  uint64_t bits;
  // memcpy reads the double's bytes without breaking the aliasing rules that a pointer cast would.
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Compares every field the codec carries, plus the channel and sample contents, with doubles
// compared by their bits.
void expectSameBlock(const SigframeData& a, const SigframeData& b) {
  EXPECT_EQ(a.deviceMac, b.deviceMac);
  EXPECT_EQ(std::make_tuple(a.kindTag, bitsOf(a.sampleRate), a.channelCount, a.packageSampleCount,
                            a.packageIndexLength, a.lastPackageCounter, a.lastPackageIndex, a.lostPackageCount),
            std::make_tuple(b.kindTag, bitsOf(b.sampleRate), b.channelCount, b.packageSampleCount,
                            b.packageIndexLength, b.lastPackageCounter, b.lastPackageIndex, b.lostPackageCount));
  EXPECT_EQ(std::make_tuple(a.resolutionBits, a.resolutionSigned, a.channelMask, a.minPackageSampleCount, bitsOf(a.K)),
            std::make_tuple(b.resolutionBits, b.resolutionSigned, b.channelMask, b.minPackageSampleCount, bitsOf(b.K)));
  ASSERT_EQ(a.channelSamples.channels.size(), b.channelSamples.channels.size());
  for (size_t c = 0; c < a.channelSamples.channels.size(); ++c) {
    const SampleChannel &x = *a.channelSamples.channels[c], &y = *b.channelSamples.channels[c];
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      const SampleValue &p = x.at(i), &q = y.at(i);
      EXPECT_EQ(std::make_tuple(bitsOf(p.absTimeStampInSec), bitsOf(p.data), bitsOf(p.impedance), bitsOf(p.saturation),
                                p.rawData, p.sampleIndex, p.channelIndex, p.isLost),
                std::make_tuple(bitsOf(q.absTimeStampInSec), bitsOf(q.data), bitsOf(q.impedance), bitsOf(q.saturation),
                                q.rawData, q.sampleIndex, q.channelIndex, q.isLost))
          << "channel " << c << " sample " << i;
    }
  }
}

TEST(SigframeFlatbuffers, NarrowingGivesWhatTheRoundTripGives) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The table mixes plain values with a negative zero, one below the float normal range, one near
  // the float maximum, one that underflows to zero, NaN and infinity.
  const double reals[] = {0.1, -0.0, 1e-42, 3.4028234e38, -1e-300, nan, std::numeric_limits<double>::infinity(), 12.5};
  for (int variant = 0; variant < 4; ++variant) {
    SigframeData in = makeBlock(3, 5);
    // The four variants are: mac set, mac absent, mac empty, and an extra empty channel.
    if (variant == 1) in.deviceMac.reset();
    if (variant == 2) in.deviceMac = "";
    if (variant == 3) in.channelSamples.channels.push_back(std::make_shared<SampleChannel>());
    in.sampleRate = reals[variant];
    // Each variant takes the rate and K from neighbouring entries of the table.
    in.K = reals[(variant + 1) % 8];
    in.resolutionBits = 24;
    in.packageIndexLength = 7;
    size_t k = 0;
    for (const SharedChannel& channel : in.channelSamples.channels)
      for (size_t i = 0; i < channel->size(); ++i, ++k) {
        SampleValue& s = channel->mutableAt(i);
        // The offsets 0, 3 and 5 give each sample field a different entry, and k runs on across
        // channels so the values keep cycling.
        s.data = reals[k % 8];
        s.impedance = reals[(k + 3) % 8];
        s.saturation = reals[(k + 5) % 8];
      }
    // One slot held as a shared sample: it is narrowed too.
    in.channelSamples.channels[0]->share(1);
    // The result of the round trip is what the narrowing helpers must match.
    const SigframeData expected = decode(encodeSigframe(in));
    SigframeData narrowed = in.clone();
    // narrowAsEncoded changes the block in place.
    narrowAsEncoded(narrowed);
    narrowed.startTimeStamp = 0;  // anchors are not encoded
    SCOPED_TRACE(variant);
    expectSameBlock(narrowed, expected);
    // A narrowed block also passes the decoder-side check.
    EXPECT_NO_THROW(checkAsDecoded(BlockView(narrowed)));
    // The copying form, channel by channel, gives the same samples.
    SigframeData copied = in.clone();
    for (const SharedChannel& channel : copied.channelSamples.channels) {
      std::vector<SampleValue> from(channel->size());
      for (size_t i = 0; i < from.size(); ++i) from[i] = channel->at(i);
      std::vector<SampleValue> to(from.size());
      // Returns true when every sample could be narrowed.
      ASSERT_TRUE(copyNarrowedAsEncoded(to.data(), from.data(), from.size()));
      for (size_t i = 0; i < to.size(); ++i) channel->set(i, to[i]);
    }
    // Narrows the block's own fields, after the samples were narrowed separately.
    narrowFieldsAsEncoded(copied, 0);
    copied.startTimeStamp = 0;
    expectSameBlock(copied, expected);
    EXPECT_EQ(encodeSigframe(narrowed), encodeSigframe(in)) << "a narrowed block encodes as before";
  }
}

TEST(SigframeFlatbuffers, NarrowingRefusesWhatTheEncoderRefuses) {
  // Returns the overflow message, or "accepted" when the step throws nothing.
  const auto refusal = [](auto&& step) -> std::string {
    try {
      step();
    } catch (const std::overflow_error& error) {
      return error.what();
    }
    return "accepted";
  };
  const auto cases = {
      +[](SigframeData& f) { f.lostPackageCount = int64_t{1} << 31; },
      +[](SigframeData& f) { f.sampleRate = 1e300; },
      +[](SigframeData& f) { f.packageIndexLength = -(int64_t{1} << 40); },
      // Samples meet the encoder last first: the later sample's field is the one named.
      +[](SigframeData& f) {
        f.channelSamples.channels[0]->mutableAt(0).data = 1e39;
        f.channelSamples.channels[1]->mutableAt(1).saturation = -1e39;
      },
      +[](SigframeData& f) { f.channelSamples.channels[1]->mutableAt(0).impedance = 1e39; },
  };
  for (auto spoil : cases) {
    SigframeData in = makeBlock(2, 2);
    spoil(in);
    // The encoder's refusal message is what narrowing must reproduce.
    const std::string expected = refusal([&] { encodeSigframe(in); });
    EXPECT_NE(expected, "accepted");
    // narrowAsEncoded must throw the same overflow message, naming the same field.
    EXPECT_EQ(refusal([&] { narrowAsEncoded(in); }), expected);
  }
  SampleValue from[2], to[2];
  from[1].impedance = -1e39;
  // The copying form reports a finite value beyond the float range by returning false rather than
  // by throwing.
  EXPECT_FALSE(copyNarrowedAsEncoded(to, from, 2));
  from[1].impedance = -std::numeric_limits<double>::infinity();
  EXPECT_TRUE(copyNarrowedAsEncoded(to, from, 2)) << "an infinity narrows to itself";
}

TEST(SigframeFlatbuffers, CheckingAsDecodedRefusesWhatTheDecoderRefuses) {
  // Here the dynamic exception type is part of the result, so checking must throw the same class
  // as the decoder, not just any runtime_error.
  const auto refusal = [](auto&& step) -> std::string {
    try {
      step();
    } catch (const std::runtime_error& error) {
      return std::string(typeid(error).name()) + ": " + error.what();
    }
    return "accepted";
  };
  for (int variant = 0; variant < 2; ++variant) {
    SigframeData in = makeBlock(1, 1);
    // An unknown kind.
    if (variant == 0) in.kindTag = 3;
    // A mac byte string that the decoder refuses.
    if (variant == 1) in.deviceMac = std::string("A\xff\xfe", 3);
    // The block is narrowed first, so the encoder accepts it and only the decoder-side refusal
    // remains.
    narrowAsEncoded(in);
    const std::string bytes = encodeSigframe(in);
    const std::string expected = refusal([&] { decode(bytes); });
    EXPECT_NE(expected, "accepted");
    // checkAsDecoded on the block must refuse in the same way as decoding its bytes.
    EXPECT_EQ(refusal([&] { checkAsDecoded(BlockView(in)); }), expected);
  }
}

TEST(SigframeWire, KeepsEveryFieldAndAnchor) {
  SigframeData in = makeBlock(2, 2);
  // Unlike the flatbuffer form, the wire form keeps the delay and startTimeSec anchors and an
  // absent mac.
  in.delay = 12;
  in.startTimeSec = 1.25;
  in.deviceMac.reset();
  SigframeData out;
  const std::string bytes = sigframeToWire(in);
  sigframeFromWire(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  // Encoding the decoded block again gives the same bytes.
  EXPECT_EQ(sigframeToWire(out), bytes);
  EXPECT_FALSE(out.deviceMac.has_value());
  EXPECT_EQ(out.delay, 12);
  EXPECT_EQ(out.startTimeSec, 1.25);
  EXPECT_THROW(sigframeFromWire(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() - 1, out),
               WireFormError);
}

TEST(SampleStore, LentSamplesAreUsedInPlaceUntilTheStoreOutgrowsThemOrGoes) {
  SampleValue lent[3];
  for (int i = 0; i < 3; ++i) lent[i].rawData = i;
  int ended = 0;
  // The loan's callback counts how many times the loan ends.
  const SampleLoan loan{[](void* count) { ++*static_cast<int*>(count); }, &ended};
  {
    SampleChannel channel(SampleStore::lent(lent, 3, loan));
    // Writes reach the lent array.
    channel.mutableAt(1).rawData = 7;
    EXPECT_EQ(lent[1].rawData, 7) << "written in place";
    SampleChannel moved = std::move(channel);
    // A move hands the loan on without ending it.
    EXPECT_EQ(ended, 0);
    moved.push(SampleValue());  // outgrows the loan: copied out, the loan ends
    EXPECT_EQ(ended, 1);
    // After the copy-out, changes to the lent array are no longer seen.
    lent[0].rawData = 9;
    EXPECT_EQ(moved.at(0).rawData, 0);
    EXPECT_EQ(moved.at(1).rawData, 7);
    EXPECT_EQ(moved.size(), 4u);
  }
  EXPECT_EQ(ended, 1) << "ended once";
  {
    SampleStore store = SampleStore::lent(lent, 2, loan);
    SampleStore copy = store;  // a copy has samples of its own
    EXPECT_NE(copy.data(), store.data());
  }
  // Destroying the store ends its loan once; the copy, which holds its own samples, ends none.
  EXPECT_EQ(ended, 2);
}

TEST(Framevault, SamplesReturnToTheStoreUpToItsCap) {
  // Decoding a 2x3 block takes six samples.
  Framevault pool(1, 4);
  auto frame = pool.acquireSigframe();
  SigframeData decoded;
  PooledSamples sink(pool);
  const std::string bytes = encodeSigframe(makeBlock(2, 3));
  decodeSigframe(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), decoded, sink);
  // No free samples are left in the pool after the decode.
  EXPECT_EQ(pool.freeSamples(), 0u);
  *frame = std::move(decoded);
  pool.releaseSigframe(frame);
  // The frame's six samples come back, but only four are kept, the store's cap.
  EXPECT_EQ(pool.freeSamples(), 4u);
  EXPECT_EQ(pool.freeSigframes(), 1u);
  // Releasing the frame also empties its channels.
  EXPECT_TRUE(frame->channelSamples.channels.empty());
}

TEST(Framevault, SamplesTakenForABlockAsARebuildTakesThem) {
  // The store: a plain sample, a sample object, then another plain one.
  const auto stocked = [] {
    auto pool = std::make_unique<Framevault>(1, 8);
    SampleChannel::SharedSample held;
    // Takes every free sample, so the store is empty before it is stocked.
    while (pool->takeSample(held)) {
    }
    pool->releaseSample(nullptr);
    pool->releaseSample(std::make_shared<SampleValue>());
    pool->releaseSample(nullptr);
    return pool;
  };
  const SigframeData block = makeBlock(2, 2);
  const std::string bytes = encodeSigframe(block);

  auto rebuilding = stocked();
  SigframeData rebuilt;
  PooledSamples sink(*rebuilding);
  decodeSigframe(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), rebuilt, sink);

  auto taking = stocked();
  SigframeData taken = decode(bytes);
  // Takes stored samples for a block that is already decoded, a second way of reaching what the
  // pooled decode reaches.
  taking->takeSamplesFor(taken);

  // Both ways leave the same number of samples in the store.
  EXPECT_EQ(taking->freeSamples(), rebuilding->freeSamples());
  expectSameBlock(taken, rebuilt);
  // The same slots hold shared sample objects in both blocks.
  for (size_t c = 0; c < 2; ++c)
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(taken.channelSamples.channels[c]->sharedAt(i) != nullptr,
                rebuilt.channelSamples.channels[c]->sharedAt(i) != nullptr)
          << c << "," << i;
  EXPECT_NE(taken.channelSamples.channels[0]->sharedAt(1), nullptr) << "the stored object stands in its slot";
}

}  // namespace
}  // namespace corvix
