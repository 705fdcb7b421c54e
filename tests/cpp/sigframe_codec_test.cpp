#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "framevault/framevault.h"
#include "sigframe/flatbuffer_codec.h"
#include "sigframe/wire_form.h"

namespace corvix {
namespace {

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
      s.rawData = -2147483647 - 1 + i;
      s.sampleIndex = i;
      s.channelIndex = c;
      s.data = 0.1 * i;
      s.absTimeStampInSec = 0.1 * i;
      s.isLost = (i & 1) != 0;
      channel->push(s);
    }
    f.channelSamples.channels.push_back(channel);
  }
  return f;
}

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
  EXPECT_EQ(out.sampleRate, static_cast<double>(0.1f));
  EXPECT_EQ(out.K, 1.0 / 3.0);
  EXPECT_EQ(out.startTimeStamp, 0) << "anchors are not encoded";
  ASSERT_EQ(out.channelSamples.channels.size(), 3u);
  const SampleValue& s = out.channelSamples.channels[2]->at(3);
  EXPECT_EQ(s.rawData, -2147483647 - 1 + 3);
  EXPECT_EQ(s.channelIndex, 2);
  EXPECT_EQ(s.data, static_cast<double>(static_cast<float>(0.1 * 3)));
  EXPECT_EQ(s.absTimeStampInSec, 0.1 * 3);
  EXPECT_TRUE(s.isLost);
}

TEST(SigframeFlatbuffers, EmptyChannelsSurviveAndNoChannelsGiveNone) {
  SigframeData in;
  in.channelSamples.channels = {std::make_shared<SampleChannel>(), std::make_shared<SampleChannel>()};
  EXPECT_EQ(decode(encodeSigframe(in)).channelSamples.channels.size(), 2u);
  EXPECT_TRUE(decode(encodeSigframe(SigframeData())).channelSamples.channels.empty());
}

TEST(SigframeFlatbuffers, EveryTruncationFailsCleanly) {
  const std::string bytes = encodeSigframe(makeBlock(2, 3));
  for (size_t n = 0; n < bytes.size(); ++n) {
    SigframeData f;
    NewSamples sink;
    try {
      decodeSigframe(reinterpret_cast<const uint8_t*>(bytes.data()), n, f, sink);
    } catch (const std::runtime_error&) {
    }
  }
}

TEST(SigframeFlatbuffers, UnknownKindLeavesBlockResetWithOnlyItsMac) {
  SigframeData in = makeBlock(1, 1);
  in.kindTag = 3;  // not a data kind of ours
  const std::string bytes = encodeSigframe(in);
  SigframeData out = makeBlock(2, 2);
  NewSamples sink;
  EXPECT_THROW(decodeSigframe(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, sink),
               UnknownKindError);
  EXPECT_EQ(out.deviceMac, in.deviceMac);
  EXPECT_EQ(out.kindTag, static_cast<uint8_t>(Kindtag::NTF_EEG));
  EXPECT_EQ(out.channelMask, 0u);
  EXPECT_TRUE(out.channelSamples.channels.empty());
}

TEST(SigframeFlatbuffers, IntegersBeyondTheirFieldAreRefused) {
  SigframeData in;
  in.lostPackageCount = int64_t{1} << 31;
  EXPECT_THROW(encodeSigframe(in), std::overflow_error);
  in.lostPackageCount = 0;
  in.sampleRate = 1e300;
  EXPECT_THROW(encodeSigframe(in), std::overflow_error);
}

TEST(SigframeWire, KeepsEveryFieldAndAnchor) {
  SigframeData in = makeBlock(2, 2);
  in.delay = 12;
  in.startTimeSec = 1.25;
  in.deviceMac.reset();
  SigframeData out;
  const std::string bytes = sigframeToWire(in);
  sigframeFromWire(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  EXPECT_EQ(sigframeToWire(out), bytes);
  EXPECT_FALSE(out.deviceMac.has_value());
  EXPECT_EQ(out.delay, 12);
  EXPECT_EQ(out.startTimeSec, 1.25);
  EXPECT_THROW(sigframeFromWire(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() - 1, out),
               WireFormError);
}

TEST(Framevault, SamplesReturnToTheStoreUpToItsCap) {
  Framevault pool(1, 4);
  auto frame = pool.acquireSigframe();
  SigframeData decoded;
  PooledSamples sink(pool);
  const std::string bytes = encodeSigframe(makeBlock(2, 3));
  decodeSigframe(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), decoded, sink);
  EXPECT_EQ(pool.freeSamples(), 0u);
  *frame = std::move(decoded);
  pool.releaseSigframe(frame);
  EXPECT_EQ(pool.freeSamples(), 4u);
  EXPECT_EQ(pool.freeSigframes(), 1u);
  EXPECT_TRUE(frame->channelSamples.channels.empty());
}

}  // namespace
}  // namespace corvix
