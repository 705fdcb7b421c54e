// The pump's native parts: cutting frames out of the accumulation buffer, cutting and
// encoding batches, and the parse-result queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <tuple>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kitbag/checksum.h"
#include "parsewell/batching.h"
#include "parsewell/frame_cutter.h"
#include "parsewell/parsed_queue.h"
#include "parsewell_support.h"
#include "sigframe/flatbuffer_codec.h"

namespace corvix::parsewell::testing {
namespace {

using Payloads = std::vector<Bytes>;

// Builds a byte buffer from literal values so that tests can write frames as hex lists.
Bytes hex(std::initializer_list<int> values) { return Bytes(values.begin(), values.end()); }

// Builds a concatenated frame: start byte 0x55, a one-byte payload length, the payload, then one
// crc8 byte over the payload alone, so payload 11 07 00 gives 55 03 11 07 00 and the check. The
// length is cast to one byte, and the payloads built here stay at 250 bytes or fewer.
Bytes concatFrame(const Bytes& payload) {
  Bytes out{0x55, static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(crc8(payload.data(), payload.size()));
  return out;
}

// Builds a universal frame with the given start byte (0x55 for data, 0xAA for an answer): start,
// one-byte length, payload, then two check bytes from crc16Swapped, the swapped value's low byte
// first. With a 3-byte payload the check sits at indices 5 and 6.
Bytes universalFrame(const Bytes& payload, uint8_t start = 0x55) {
  Bytes out{start, static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  const uint16_t swapped = crc16Swapped(payload.data(), payload.size());
  out.push_back(static_cast<uint8_t>(swapped & 0xFF));  // the CRC's high byte
  out.push_back(static_cast<uint8_t>(swapped >> 8));
  return out;
}

// A cutter with a taker that records every offer and takes what `accept` says.
struct Cutting {
  FrameCutter cutter;
  // Passed to every pass; a taker that stores false here makes the pass stop and report stopped.
  std::atomic<bool> running{true};
  // Every payload offered, taken or refused, with its kind, in offer order.
  std::vector<std::pair<FrameKind, Bytes>> offers;
  // Decides whether each offer is taken; the default takes all, and tests swap it between feeds.
  std::function<bool(FrameKind, const Bytes&)> accept = [](FrameKind, const Bytes&) { return true; };

  // Appends the bytes and runs exactly one pass under the given framing, so feeding nothing still
  // rescans what is held. The span is copied before it is recorded so that each recorded offer
  // owns its bytes.
  FrameCutter::PassResult feed(const Bytes& bytes, Framing framing = Framing::Concatenated) {
    cutter.append(bytes);
    return cutter.pass(
        framing,
        [this](FrameKind kind, std::span<const uint8_t> payload) {
          Bytes copy(payload.begin(), payload.end());
          offers.emplace_back(kind, copy);
          return accept(kind, copy);
        },
        running);
  }
  // Offered payloads without their kinds, in offer order, refused ones included.
  Payloads payloads() const {
    Payloads out;
    for (const auto& [kind, payload] : offers) out.push_back(payload);
    return out;
  }
};

// Traced: the leading 00 is skipped, and 55 03 11 07 00 A2 is taken. 55 02 12 08 BA is complete
// but fails its check, so it is passed over. 55 03 11 08 00 61 is taken. 55 04 11 09 still lacks
// two payload bytes and its check.
TEST(FrameCutter, ConcatenatedWorkedExample) {
  Cutting c;
  c.feed(hex({0x00, 0x55, 0x03, 0x11, 0x07, 0x00, 0xA2, 0x55, 0x02, 0x12, 0x08, 0xBA, 0x55, 0x03, 0x11, 0x08, 0x00,
              0x61, 0x55, 0x04, 0x11, 0x09}));
  EXPECT_EQ(c.payloads(), (Payloads{hex({0x11, 0x07, 0x00}), hex({0x11, 0x08, 0x00})}));
  // Everything up to the end of the last taken frame is cut, including the garbage and the failed
  // frame; only the unfinished frame stays.
  EXPECT_EQ(c.cutter.bytes(), hex({0x55, 0x04, 0x11, 0x09}));
  // The three new bytes complete the 4-byte payload with check 4B, so the frame is taken and
  // nothing remains.
  c.feed(hex({0x00, 0x00, 0x4B}));
  EXPECT_EQ(c.payloads().back(), hex({0x11, 0x09, 0x00, 0x00}));
  EXPECT_TRUE(c.cutter.empty());
}

TEST(FrameCutter, UniversalWorkedExampleWithStreamingOnAndOff) {
  // Holds a data frame, an answer frame starting 0xAA (kind Response), a second data frame, and
  // the first three bytes of a fourth.
  const Bytes stream = hex({0x55, 0x03, 0x11, 0x07, 0x00, 0xF5, 0x23, 0xAA, 0x03, 0x00, 0x08, 0x5A, 0x3B, 0xF6,
                            0x55, 0x03, 0x11, 0x08, 0x00, 0x05, 0x26, 0x55, 0x03, 0x11});
  Cutting on;
  on.feed(stream, Framing::Universal);
  ASSERT_EQ(on.offers.size(), 3u);
  EXPECT_EQ(on.offers[1], std::make_pair(FrameKind::Response, hex({0x00, 0x08, 0x5A})));
  EXPECT_EQ(on.cutter.bytes(), hex({0x55, 0x03, 0x11}));

  Cutting off;  // data frames not taken; answers always
  off.accept = [](FrameKind kind, const Bytes&) { return kind == FrameKind::Response; };
  off.feed(stream, Framing::Universal);
  // Only the answer is taken, so the cut ends after it at offset 14. The refused frame before it
  // is cut away; the refused one after it stays, together with the partial frame.
  EXPECT_EQ(off.cutter.bytes(), hex({0x55, 0x03, 0x11, 0x08, 0x00, 0x05, 0x26, 0x55, 0x03, 0x11}));
  // What was passed over is never offered again; the incomplete frame completes later.
  off.accept = [](FrameKind, const Bytes&) { return true; };
  // Cleared so that only the next pass's offers are checked.
  off.offers.clear();
  Bytes rest = universalFrame(hex({0x11, 0x0A, 0xB1}));
  rest.erase(rest.begin(), rest.begin() + 3);  // 55 03 11 is in the buffer already
  off.feed(rest, Framing::Universal);
  // Only the completed frame is offered: the refused 11 08 00 frame held in front of it is not
  // offered again, even though everything is now taken.
  EXPECT_EQ(off.payloads(), (Payloads{hex({0x11, 0x0A, 0xB1})}));
}

TEST(FrameCutter, WhatIsNotAFrame) {
  struct Case {
    const char* name;
    Bytes bytes;
    Framing framing;
    // Bytes the buffer must hold after one pass; since nothing is cut, this is the whole input.
    size_t kept;
  };
  const Bytes good = hex({0x11, 0x07, 0x00});
  Bytes lowFirst = universalFrame(good);
  // Indices 5 and 6 are the two check bytes of a frame with a 3-byte payload; swapping them breaks
  // the check.
  std::swap(lowFirst[5], lowFirst[6]);
  // A start byte in the last position has no length to read yet; lengths below 2 never make a
  // frame; 0xAA starts a frame only in universal framing.
  const Case cases[] = {
      {"start byte last", hex({0x01, 0x55}), Framing::Concatenated, 2},
      {"answer start last", hex({0x01, 0xAA}), Framing::Universal, 2},
      {"length 0", hex({0x55, 0x00, 0x00, 0x00}), Framing::Concatenated, 4},
      {"length 1", hex({0x55, 0x01, 0x00, 0x00}), Framing::Concatenated, 4},
      {"0xAA is no start in concatenated frames", universalFrame(good, 0xAA), Framing::Concatenated, 7},
      {"check sent low byte first", lowFirst, Framing::Universal, 7},
  };
  for (const Case& k : cases) {
    Cutting c;
    c.feed(k.bytes, k.framing);
    EXPECT_TRUE(c.offers.empty()) << k.name;
    EXPECT_EQ(c.cutter.size(), k.kept) << k.name;
  }
}

TEST(FrameCutter, AFrameSplitOverManyAppendsIsOfferedOnceWhole) {
  Bytes stream;
  Payloads sent;
  for (int i = 0; i < 20; ++i) {
    // Payload lengths run 2, 9, …, 135, each payload filled with its own index; every fifth frame
    // starts with 0xAA.
    sent.push_back(Bytes(static_cast<size_t>(2 + i * 7), static_cast<uint8_t>(i)));
    const Bytes frame = universalFrame(sent.back(), i % 5 ? 0x55 : 0xAA);
    stream.insert(stream.end(), frame.begin(), frame.end());
    // This stray 0x55 reads the next start byte as a length of 0x55 or 0xAA, a frame not yet
    // complete, so the cutter must scan past it to find the real frame.
    stream.push_back(0x55);  // garbage between frames
  }
  Cutting c;
  // One byte per feed, so every frame is completed only by its last byte and must be offered then,
  // exactly once.
  for (uint8_t b : stream) c.feed({b}, Framing::Universal);
  EXPECT_EQ(c.payloads(), sent);
  // The last stray 0x55 could still start a frame, so it stays.
  EXPECT_EQ(c.cutter.bytes(), hex({0x55}));
}

TEST(FrameCutter, AFrameNotTakenIsOfferedOnceAndAFrameInsideItIsStillFound) {
  // The outer payload is 30 followed by a whole inner frame, so after the outer frame is refused
  // the scan must still find the inner one within it.
  const Bytes inner = concatFrame(hex({0x21, 0x22}));
  Bytes outer = {0x30};
  outer.insert(outer.end(), inner.begin(), inner.end());
  const Bytes refused = concatFrame(outer);
  Cutting c;
  c.accept = [&](FrameKind, const Bytes& payload) { return payload != outer; };
  c.feed(refused);
  // The inner frame is taken, so the cut ends after its check, leaving only the outer frame's
  // check byte.
  EXPECT_EQ(c.payloads(), (Payloads{outer, hex({0x21, 0x22})}));
  c.offers.clear();
  // Two further passes, each with a new byte, must not offer the refused outer frame again.
  c.feed(hex({0x00}));
  c.feed(hex({0x00}));
  EXPECT_TRUE(c.offers.empty()) << "never offered on every pass";
}

TEST(FrameCutter, OverTheLimitWithNothingTakenEmptiesTheBuffer) {
  Cutting c;
  c.accept = [](FrameKind, const Bytes&) { return false; };
  const Bytes frame = concatFrame(Bytes(250, 0x01));  // 253 bytes
  Bytes chunk;
  while (chunk.size() + frame.size() <= 65536) chunk.insert(chunk.end(), frame.begin(), frame.end());
  chunk.resize(65536, 0x00);
  // At 65536 bytes with nothing taken, the buffer is still kept whole.
  EXPECT_FALSE(c.feed(chunk).overflowed);
  EXPECT_EQ(c.cutter.size(), 65536u);
  // One more byte with nothing taken makes the pass report overflow and empty the buffer.
  EXPECT_TRUE(c.feed({0x00}).overflowed);
  EXPECT_TRUE(c.cutter.empty());

  // A pass that consumes keeps the remainder, however long; the next one that does not clears it.
  Cutting d;
  // A 5-byte frame (55, length 2, two payload bytes, crc8) followed by zeros up to 70000 bytes.
  Bytes big = concatFrame(hex({0x01, 0x02}));
  big.resize(70000, 0x00);
  const FrameCutter::PassResult first = d.feed(big);
  EXPECT_TRUE(first.consumed && !first.overflowed);
  // Only the 5 frame bytes are cut, and the 69995-byte remainder stays past the limit because this
  // pass consumed something.
  EXPECT_EQ(d.cutter.size(), 70000u - 5);
  EXPECT_TRUE(d.feed({0x00}).overflowed);
}

TEST(FrameCutter, APassStopsWhenTheContextCloses) {
  Cutting c;
  const Bytes a = concatFrame(hex({0x01, 0x02})), b = concatFrame(hex({0x03, 0x04}));
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  // Closes the context on the first offer, so the pass stops before looking at b.
  c.accept = [&](FrameKind, const Bytes&) {
    c.running = false;
    return true;
  };
  EXPECT_TRUE(c.feed(stream).stopped);
  EXPECT_EQ(c.cutter.bytes(), b) << "the cut of what was consumed is kept";
}

TEST(FrameCutter, WhatTheTakerThrowsComesOutAfterTheCutOfWhatWentBefore) {
  Cutting c;
  const Bytes a = concatFrame(hex({0x01, 0x02})), b = concatFrame(hex({0x03, 0x04}));
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  bool fail = true;
  // Throws only for b, and only while fail is set, after a has already been taken.
  c.accept = [&](FrameKind, const Bytes& payload) {
    if (payload == hex({0x03, 0x04}) && fail) throw std::runtime_error("no");
    return true;
  };
  EXPECT_THROW(c.feed(stream), std::runtime_error);
  // a's cut happens before the exception leaves feed, so only b stays.
  EXPECT_EQ(c.cutter.bytes(), b);
  fail = false;
  c.offers.clear();
  // An empty append still runs a pass, which now offers b and takes it.
  c.feed({});
  EXPECT_EQ(c.payloads(), (Payloads{hex({0x03, 0x04})}));
  EXPECT_TRUE(c.cutter.empty());
}

// The rule every pass follows, scanning from the first byte each time: what the cutter
// must find when every frame is taken.
struct RescanningCutter {
  Bytes buffer;
  Payloads found;
  void feed(const Bytes& bytes, bool universal) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    // One crc8 check byte in concatenated framing, two crc16 bytes in universal framing.
    const size_t size = buffer.size(), check = universal ? 2 : 1;
    // cut marks the end of the last taken frame; i is the scan position.
    size_t cut = 0, i = 0;
    while (i < size) {
      const uint8_t b = buffer[i];
      // Only 0x55 starts a frame, and 0xAA does too in universal framing.
      if (b != 0x55 && !(universal && b == 0xAA)) { ++i; continue; }
      // A start byte in the last position has no length byte yet, so the scan stops and keeps it.
      if (i == size - 1) break;
      const size_t n = buffer[i + 1];
      // Too short, or its last check byte not held yet: step one byte and keep scanning, so an
      // unfinished candidate never hides a complete frame behind it. For i = 0, n = 3 and
      // universal framing, the frame needs indices up to 6, so size must be at least 7.
      if (n < 2 || i + 1 + n + check >= size) { ++i; continue; }
      const uint8_t* p = buffer.data() + i + 2;
      // In universal framing the first check byte is read as the low byte of the crc16Swapped
      // value and the second as its high byte.
      const bool ok = universal ? (p[n] | (p[n + 1] << 8)) == crc16Swapped(p, n) : p[n] == crc8(p, n);
      if (!ok) { ++i; continue; }
      found.emplace_back(p, p + n);
      // Resume after the check bytes, so bytes inside a taken frame are never scanned as frame
      // starts.
      cut = i + 2 + n + check;
      i = cut;
    }
    // Drop the consumed prefix; only a pass that takes nothing clears a buffer grown past
    // kMaxBufferSize.
    if (cut) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
    else if (buffer.size() > FrameCutter::kMaxBufferSize) buffer.clear();
  }
};

TEST(FrameCutter, FindsWhatARescanFromTheStartFindsOnRandomStreams) {
  // A fixed seed, so a failing round replays identically.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // Odd rounds use universal framing, even rounds concatenated.
    const bool universal = round % 2;
    Bytes stream;
    while (stream.size() < 3000) {
      // 0 adds garbage, 1 a frame with a broken check, 2 a frame cut short, and 3 to 5 a good
      // frame.
      const int what = static_cast<int>(random() % 6);
      if (what == 0) {  // garbage, start bytes included
        for (int i = static_cast<int>(random() % 8); i > 0; --i)
          stream.push_back(random() % 3 == 0 ? (random() % 2 ? 0x55 : 0xAA) : static_cast<uint8_t>(random()));
        continue;
      }
      Bytes payload(2 + random() % 60);
      for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
      Bytes frame = universal ? universalFrame(payload, random() % 4 ? 0x55 : 0xAA) : concatFrame(payload);
      if (what == 1) frame.back() ^= 0x5A;  // a bad check
      if (what == 2) frame.resize(frame.size() - 1 - random() % 3);  // cut short
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    Cutting c;
    RescanningCutter reference;
    for (size_t at = 0; at < stream.size();) {
      // Chunks of 1 to 40 bytes, the last one clipped to the end of the stream.
      const size_t n = std::min<size_t>(1 + random() % 40, stream.size() - at);
      const Bytes chunk(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + n));
      c.feed(chunk, universal ? Framing::Universal : Framing::Concatenated);
      reference.feed(chunk, universal);
      // The buffers must match after every chunk, so cuts and overflow clears happen at the same
      // moments as in the rescan.
      ASSERT_EQ(c.cutter.bytes(), reference.buffer) << "round " << round << " at " << at;
      at += n;
    }
    ASSERT_EQ(c.payloads(), reference.found) << "round " << round;
  }
}

TEST(FrameCutter, AChangedFramingJudgesEverythingAgain) {
  Cutting c;
  // A frame starting with 0xAA is no frame in concatenated framing, so all of it is kept.
  c.feed(universalFrame(hex({0x01, 0x02}), 0xAA), Framing::Concatenated);
  EXPECT_TRUE(c.offers.empty());
  // The empty Universal pass judges the held bytes again from the first byte and takes the frame.
  c.feed({}, Framing::Universal);
  EXPECT_EQ(c.offers.size(), 1u);
  EXPECT_TRUE(c.cutter.empty());
}

// --- batching ------------------------------------------------------------------------------------

// Run both ways: batches encoded (for a queue of bytes) and kept as narrowed blocks.
struct Batching : ::testing::TestWithParam<bool> {
  RecordingLog log;
  // Cuts batches out of the descriptor's channel lists into items.
  BatchCutter cutter;
  std::vector<ParsedItem> items;
  // The descriptor whose lists are filled and cut; the constructor sets its batch size,
  // minPackageSampleCount, to 4.
  SigframeData frame;

  // The parameter is the encode flag: true asks for encoded bytes, false for kept blocks.
  void cut() { cutter.cut(frame, log, items, GetParam()); }

  // Creates lists up to the given channel if they are missing, then appends count samples whose
  // raw value and sample index both run first, first+1, …, with data one tenth of that.
  void fill(size_t channel, int first, int count) {
    auto& lists = frame.channelSamples.channels;
    while (lists.size() <= channel) lists.push_back(std::make_shared<SampleChannel>());
    for (int i = 0; i < count; ++i) {
      SampleValue v;
      v.rawData = first + i;
      v.sampleIndex = first + i;
      v.channelIndex = static_cast<int32_t>(channel);
      v.data = 0.1 * (first + i);
      lists[channel]->push(v);
    }
  }
  static std::vector<int32_t> raws(const SampleChannel& channel) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < channel.size(); ++i) out.push_back(channel.at(i).rawData);
    return out;
  }
  // Reads one batch back in whichever form it has: a kept block fills the descriptor fields and
  // lends its samples, while encoded bytes are decoded.
  SigframeData decoded(size_t item, size_t batch) {
    ParsedBatch& cut = items.at(item).at(batch);
    EXPECT_EQ(!cut.kept, GetParam()) << "encoded exactly when asked";
    SigframeData out;
    if (cut.kept) {
      cut.kept.fieldsInto(out);
      cut.kept.samplesInto(out);
      return out;
    }
    NewSamples sink;
    decodeSigframe(reinterpret_cast<const uint8_t*>(cut.encoded.data()), cut.encoded.size(), out, sink);
    return out;
  }
  // The integers from first to last, inclusive.
  static std::vector<int32_t> span(int32_t first, int32_t last) {
    std::vector<int32_t> out;
    for (int32_t i = first; i <= last; ++i) out.push_back(i);
    return out;
  }

  // Sets every descriptor field so the tests can tell which ones reach a batch and which come out
  // reset.
  Batching() {
    frame.deviceMac = "AA:BB:CC:DD:EE:FF";
    frame.kindTag = static_cast<uint8_t>(Kindtag::NTF_EEG);
    frame.sampleRate = 250;
    frame.channelCount = 2;
    frame.channelMask = 3;
    frame.minPackageSampleCount = 4;
    frame.packageSampleCount = 2;
    frame.packageIndexLength = 2;
    frame.resolutionBits = 24;
    frame.K = 0.5;
    frame.lastPackageIndex = 41;
    frame.lastPackageCounter = 41;
    frame.lostPackageCount = 3;
  }
};

TEST_P(Batching, WholeBatchesGoAsOneItemAndTheRestStays) {
  struct Case {
    const char* name;
    int channel1;  // samples in channel 1 (channel 0 holds 10)
    std::vector<int32_t> batch1Channel1, kept1;
  };
  // Channel 0 holds 10 samples; at 4 per batch that gives two batches (samples 0–7), leaving 8 and
  // 9. Channel 1 gives up positions in step: with 6 its second batch is short, with 12 it keeps
  // four.
  const Case cases[] = {
      {"equal", 10, span(104, 107), span(108, 109)},
      {"shorter", 6, span(104, 105), {}},
      {"longer", 12, span(104, 107), span(108, 111)},
  };
  for (const Case& k : cases) {
    frame.channelSamples.channels.clear();
    items.clear();
    fill(0, 0, 10);
    fill(1, 100, k.channel1);
    cut();
    ASSERT_EQ(items.size(), 1u) << k.name;
    ASSERT_EQ(items[0].size(), 2u) << k.name;
    const SigframeData b0 = decoded(0, 0), b1 = decoded(0, 1);
    EXPECT_EQ(raws(*b0.channelSamples.channels[0]), span(0, 3)) << k.name;
    EXPECT_EQ(raws(*b0.channelSamples.channels[1]), span(100, 103)) << k.name;
    EXPECT_EQ(raws(*b1.channelSamples.channels[0]), span(4, 7)) << k.name;
    EXPECT_EQ(raws(*b1.channelSamples.channels[1]), k.batch1Channel1) << k.name;
    ASSERT_EQ(frame.channelSamples.channels.size(), 2u) << k.name;
    EXPECT_EQ(raws(*frame.channelSamples.channels[0]), span(8, 9)) << k.name;
    EXPECT_EQ(raws(*frame.channelSamples.channels[1]), k.kept1) << k.name;
  }
  // The batch block: the descriptor's identity and sizes, a reset block's values else.
  const SigframeData b = decoded(0, 0);
  EXPECT_EQ(*b.deviceMac, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(b.kindTag, frame.kindTag);
  EXPECT_EQ(b.sampleRate, 250);
  EXPECT_EQ(b.channelSamples.channels[0]->at(1).data, static_cast<double>(0.1f)) << "values as the encoding holds them";
  // Carried from the descriptor: channel count, package sample count, batch size and lost package
  // count.
  EXPECT_EQ(std::make_tuple(b.channelCount, b.packageSampleCount, b.minPackageSampleCount, b.lostPackageCount),
            std::make_tuple(2, 2, 4, 3));
  // Channel mask, resolution, K, and the last package index and counter come back zero, while
  // packageIndexLength keeps the descriptor's 2.
  EXPECT_EQ(std::make_tuple(b.channelMask, b.packageIndexLength, b.resolutionBits, b.K, b.lastPackageIndex,
                            b.lastPackageCounter),
            std::make_tuple(uint64_t{0}, int64_t{2}, int64_t{0}, 0.0, int64_t{0}, int64_t{0}));
}

// Channel 0 holds 3 of the 4 a batch needs, so nothing is cut, even though channel 1 holds 9.
TEST_P(Batching, NothingIsCutBeforeChannelZeroHoldsABatch) {
  fill(0, 0, 3);
  fill(1, 100, 9);
  cut();
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(frame.channelSamples.channels[1]->size(), 9u);
}

TEST_P(Batching, AWholeCutTakesEverythingHeldAsOneShortBatch) {
  fill(0, 0, 3);
  fill(1, 100, 3);
  // The trailing true asks for a whole cut: everything held goes as one batch, shorter than the
  // batch size.
  cutter.cut(frame, log, items, GetParam(), true);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].size(), 1u);
  const SigframeData b = decoded(0, 0);
  EXPECT_EQ(raws(*b.channelSamples.channels[0]), span(0, 2));
  EXPECT_EQ(raws(*b.channelSamples.channels[1]), span(100, 102));
  EXPECT_TRUE(frame.channelSamples.channels[0]->empty() && frame.channelSamples.channels[1]->empty());
  cutter.cut(frame, log, items, GetParam(), true);  // nothing held: nothing cut
  EXPECT_EQ(items.size(), 1u);
}

TEST_P(Batching, AnExactMultipleLeavesEmptyListsForEveryChannel) {
  fill(0, 0, 8);
  fill(1, 100, 8);
  fill(2, 200, 8);  // beyond the channel count: dropped
  cut();
  ASSERT_EQ(items.size(), 1u);
  // 8 samples at 4 per batch make two batches in one item, with nothing left over.
  EXPECT_EQ(items[0].size(), 2u);
  // The third list lies beyond channelCount 2 and is dropped, leaving one list per channel.
  ASSERT_EQ(frame.channelSamples.channels.size(), 2u);
  EXPECT_TRUE(frame.channelSamples.channels[0]->empty() && frame.channelSamples.channels[1]->empty());
}

TEST_P(Batching, AListHeldElsewhereKeepsWhatItHeld) {
  fill(0, 0, 6);
  fill(1, 100, 6);
  // A second owner of channel 0's list.
  const SharedChannel held = frame.channelSamples.channels[0];
  cut();
  // The shared list is not narrowed; the descriptor gets a new list holding the remaining samples
  // 4 and 5.
  EXPECT_EQ(held->size(), 6u);
  EXPECT_NE(frame.channelSamples.channels[0], held);
  EXPECT_EQ(raws(*frame.channelSamples.channels[0]), span(4, 5));
}

TEST_P(Batching, OneWholeBatchLeavesFreshListsAndListsHeldElsewhereUntouched) {
  fill(0, 0, 4);
  // Channel 0 holds exactly one batch, so channel 1's three samples go into that batch short.
  fill(1, 100, 3);
  const SharedChannel held = frame.channelSamples.channels[1];
  cut();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].size(), 1u);
  const SigframeData b = decoded(0, 0);
  EXPECT_EQ(raws(*b.channelSamples.channels[0]), span(0, 3));
  EXPECT_EQ(raws(*b.channelSamples.channels[1]), span(100, 102));
  // Data is read back rounded to a 32-bit float in both forms.
  EXPECT_EQ(b.channelSamples.channels[0]->at(1).data, static_cast<double>(0.1f));
  ASSERT_EQ(frame.channelSamples.channels.size(), 2u);
  EXPECT_TRUE(frame.channelSamples.channels[0]->empty() && frame.channelSamples.channels[1]->empty());
  // The list held elsewhere still has its three samples.
  EXPECT_EQ(held->size(), 3u);
  EXPECT_EQ(held->at(1).data, 0.1 * 101) << "a list held elsewhere is not narrowed";
}

TEST_P(Batching, OddDescriptors) {
  // A batch size below 1 takes everything as one batch.
  frame.minPackageSampleCount = 0;
  fill(0, 0, 5);
  fill(1, 100, 5);
  cut();
  ASSERT_EQ(items.size(), 1u);
  // All five samples go into the first batch.
  EXPECT_EQ(raws(*decoded(0, 0).channelSamples.channels[0]), span(0, 4));

  // Fewer lists than channels: an error, the samples gone.
  frame.minPackageSampleCount = 2;
  // Three channels but only the two lists fill made: the cut throws length_error and clears the
  // descriptor's lists, samples included.
  frame.channelCount = 3;
  fill(0, 0, 4);
  fill(1, 0, 4);
  EXPECT_THROW(cut(), std::length_error);
  EXPECT_TRUE(frame.channelSamples.channels.empty());

  // A batch that cannot be encoded is logged and left out; the others go.
  frame.channelCount = 1;
  frame.minPackageSampleCount = 2;
  fill(0, 0, 4);
  // A lost package count of 2^40 makes both 2-sample batches fail, in either mode.
  frame.lostPackageCount = int64_t{1} << 40;
  items.clear();
  cut();
  EXPECT_TRUE(items.empty());
  // One logged line per dropped batch, both from this cut.
  EXPECT_EQ(log.count("Failed to serialize Sigframe to FlatBuffers: "), 2u);
  // The failed batches' samples are still removed from the list.
  EXPECT_TRUE(frame.channelSamples.channels[0]->empty());

  // So is a batch with a sample too large for its field, named as the encoder names it.
  frame.lostPackageCount = 0;
  fill(0, 0, 4);
  // 1e39 exceeds the largest 32-bit float, so the batch with samples 0 and 1 is dropped and the
  // one with 2 and 3 goes.
  frame.channelSamples.channels[0]->mutableAt(1).impedance = 1e39;
  cut();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size(), 1u);
  EXPECT_EQ(raws(*decoded(0, 0).channelSamples.channels[0]), span(2, 3));
  EXPECT_TRUE(log.has(kLevelError, "Failed to serialize Sigframe to FlatBuffers: impedance is too large for a 32-bit float"));
}

// Runs the suite with false (kept blocks) and with true (encoded bytes).
INSTANTIATE_TEST_SUITE_P(EncodedOrKept, Batching, ::testing::Bool());

TEST(KeptBatch, EachRecordRefusesAsItsEncodingWouldDecode) {
  KeptBatchWriter writer;
  const std::vector<SharedChannel> lists{std::make_shared<SampleChannel>()};
  const auto kept = [&](uint8_t kind, std::string mac) {
    SigframeData block;
    block.kindTag = kind;
    block.deviceMac = std::move(mac);
    return writer.keep(block, lists, 0, 1);
  };
  const uint8_t eeg = static_cast<uint8_t>(Kindtag::NTF_EEG);
  // Kind 3 is refused as unknown, and a mac holding byte 0xFF is refused as not text. A good
  // record written after a refused one still passes.
  KeptBatch good = kept(eeg, "AA:BB"), unknown = kept(3, "AA:BB"), again = kept(eeg, "AA:BB"),
            notText = kept(eeg, std::string("A\xff", 2));
  EXPECT_NO_THROW(good.checkAsDecoded());
  EXPECT_THROW(unknown.checkAsDecoded(), UnknownKindError);
  EXPECT_NO_THROW(again.checkAsDecoded());
  EXPECT_THROW(notText.checkAsDecoded(), InvalidMacTextError);
}

TEST(KeptBatch, RecordsAcrossManySlabsOutliveTheirWriterAndEachOther) {
  // 300 batches of 8 lists of 40 samples: far more than one slab holds.
  std::vector<SharedChannel> lists;
  for (int c = 0; c < 8; ++c) {
    auto list = std::make_shared<SampleChannel>();
    for (int i = 0; i < 40; ++i) {
      SampleValue v;
      v.rawData = c * 1000 + i;
      v.data = 0.1 * i;
      list->push(v);
    }
    lists.push_back(list);
  }
  std::vector<KeptBatch> kept;
  SigframeData lent;
  {
    KeptBatchWriter writer;
    SigframeData block;
    block.deviceMac = "C0:EE:00:00:B0:01";
    block.channelCount = 8;
    for (int b = 0; b < 300; ++b) {
      block.lostPackageCount = b;
      // Record b takes positions b % 3 to 40 of every list, so each of its lists holds 40 - b % 3
      // samples, starting at raw c*1000 + b % 3.
      kept.push_back(writer.keep(block, lists, b % 3, 40));
    }
    kept[7].samplesInto(lent);  // lists lent the record's samples, beyond it and its writer
  }
  // The last, first and a middle record, read after their writer is gone.
  for (int b : {299, 0, 150}) {
    const BlockView view = kept[b].view();
    EXPECT_EQ(view.lostPackageCount, b);
    EXPECT_EQ(view.deviceMac, "C0:EE:00:00:B0:01");
    ASSERT_EQ(view.listCount(), 8u);
    EXPECT_EQ(view.listSize(5), static_cast<size_t>(40 - b % 3));
    EXPECT_EQ(view.sample(5, 0).rawData, 5000 + b % 3);
    // Sample 1 comes from source position 1 + b % 3 and reads back rounded to a 32-bit float.
    EXPECT_EQ(view.sample(5, 1).data, static_cast<double>(static_cast<float>(0.1 * (1 + b % 3))));
  }
  while (!kept.empty()) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(kept.size() / 2));
  // By now every record has been erased, from the middle outward; the lent lists must still read.
  ASSERT_EQ(lent.channelSamples.channels.size(), 8u);
  // Record 7 starts at position 1, so lent sample 2 is source sample 3, with raw 3003.
  EXPECT_EQ(lent.channelSamples.channels[3]->at(2).rawData, 3000 + 7 % 3 + 2);
  lent.channelSamples.channels[3]->push(SampleValue());  // outgrows the loan
  // The 39 lent samples plus the one pushed.
  EXPECT_EQ(lent.channelSamples.channels[3]->size(), static_cast<size_t>(40 - 7 % 3 + 1));
}

// --- the parse-result queue ----------------------------------------------------------------------

ParsedItem itemOf(std::string bytes) {
  // An item of one batch carrying encoded bytes only.
  ParsedItem item;
  item.push_back({{}, std::move(bytes)});
  return item;
}
// Returns "?" for an item with any other batch count.
std::string bytesOf(const ParsedItem& item) { return item.size() == 1 ? item[0].encoded : "?"; }

TEST(ParsedQueue, BoundedFirstInFirstOutWithDoneMarks) {
  // Room for two items.
  ParsedQueue queue(2);
  ParsedItem a = itemOf("a"), b = itemOf("b"), c = itemOf("c");
  EXPECT_TRUE(queue.tryPut(a));
  EXPECT_TRUE(queue.tryPut(b));
  EXPECT_FALSE(queue.tryPut(c));
  EXPECT_EQ(bytesOf(c), "c") << "a refused item is left as it was";
  EXPECT_TRUE(queue.full());
  ParsedItem out;
  ASSERT_TRUE(queue.tryTake(out));
  EXPECT_EQ(bytesOf(out), "a");
  // a is taken but not marked done, and b is still queued, so join, given a deadline already
  // reached, returns false.
  EXPECT_FALSE(queue.join(ParsedQueue::Clock::now()));
  // taskDone returns true while a taken item is not yet marked done.
  EXPECT_TRUE(queue.taskDone());
  ASSERT_TRUE(queue.tryTake(out));
  EXPECT_EQ(bytesOf(out), "b");
  EXPECT_FALSE(queue.tryTake(out));
  EXPECT_TRUE(queue.taskDone());
  // With no such item left, taskDone returns false.
  EXPECT_FALSE(queue.taskDone());
  EXPECT_TRUE(queue.join(ParsedQueue::Clock::now()));
}

TEST(ParsedQueue, AWaitingTakerGetsWhatAnotherThreadPuts) {
  // The producer ignores tryPut's result, so the test relies on a queue built with 0 accepting
  // every item; a refused item would never arrive and take would time out.
  ParsedQueue queue(0);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) {
      ParsedItem item = itemOf(std::to_string(i));
      queue.tryPut(item);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    ParsedItem out;
    // take waits up to five seconds per item, and items must arrive in the order they were put.
    ASSERT_TRUE(queue.take(out, ParsedQueue::Clock::now() + std::chrono::seconds(5)));
    ASSERT_EQ(bytesOf(out), std::to_string(i));
  }
  producer.join();
}

}  // namespace
}  // namespace corvix::parsewell::testing
