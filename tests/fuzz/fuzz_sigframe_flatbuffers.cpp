// Any bytes as a data block, read both ways the kit reads one, through the one
// fb::FlatReader: decoded by the block codec, and field by field, element by element
// as the schema views (sensor.fb.Sigframe, sensor.fb.Sample) read it.
//
// The decoder either fails cleanly or gives a block that encodes and decodes back to
// itself; the views' reads either fail with FlatBufferOutOfRange or give values; and
// where the decoder succeeded, the views read the same block without failing.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>

#include "fb/flat_reader.h"
#include "fb/schema_layout.h"
#include "framevault/framevault.h"
#include "sigframe/flatbuffer_codec.h"

namespace {

namespace fb = corvix::fb;
namespace layout = corvix::fb::sample_layout;
using Slot = fb::SigframeSlot;

// Elements read per vector: enough to cover every seed, bounded for speed.
constexpr int64_t kMaxElements = 4096;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <class Read>
void expectOutOfRange(Read read) {
  try {
    read();
  } catch (const fb::FlatBufferOutOfRange&) {
    return;
  }
  std::abort();
}

bool sameSamples(const corvix::SigframeData& a, const corvix::SigframeData& b) {
  const auto& x = a.channelSamples.channels;
  const auto& y = b.channelSamples.channels;
  if (x.size() != y.size()) return false;
  for (size_t c = 0; c < x.size(); ++c) {
    if (x[c]->size() != y[c]->size()) return false;
    for (size_t i = 0; i < x[c]->size(); ++i)
      if (x[c]->at(i).rawData != y[c]->at(i).rawData ||
          x[c]->at(i).sampleIndex != y[c]->at(i).sampleIndex)
        return false;
  }
  return true;
}

// Sample(j) of the views: one element, each field read on its own.
corvix::SampleValue viewSample(const fb::FlatReader& reader, uint64_t vector, int64_t j) {
  const uint64_t at = reader.vectorElement(vector, j, layout::size);
  corvix::SampleValue s;
  s.absTimeStampInSec = reader.read<double>(at + layout::absTimeStampInSec);
  s.channelIndex = reader.read<int32_t>(at + layout::channelIndex);
  s.sampleIndex = reader.read<int32_t>(at + layout::sampleIndex);
  s.rawData = reader.read<int32_t>(at + layout::rawData);
  s.data = reader.read<float>(at + layout::data);
  s.impedance = reader.read<float>(at + layout::impedance);
  s.saturation = reader.read<float>(at + layout::saturation);
  s.isLost = reader.read<uint8_t>(at + layout::isLost) != 0;
  return s;
}

bool sameValue(const corvix::SampleValue& a, const corvix::SampleValue& b) {
  return same(a.absTimeStampInSec, b.absTimeStampInSec) && a.channelIndex == b.channelIndex &&
         a.sampleIndex == b.sampleIndex && a.rawData == b.rawData && same(a.data, b.data) &&
         same(a.impedance, b.impedance) && same(a.saturation, b.saturation) &&
         a.isLost == b.isLost;
}

// Every element and the ends of both vectors, as Python code may ask for them;
// the buffer may well end before the vectors do.
void readEveryElement(const fb::FlatReader& reader, uint64_t table, uint16_t samples,
                      int64_t sampleCount, uint16_t counts, int64_t countCount) {
  try {
    if (samples) {
      expectOutOfRange([&] { reader.vectorElement(table + samples, sampleCount, layout::size); });
      expectOutOfRange([&] { reader.vectorElement(table + samples, -1, layout::size); });
      for (int64_t j = 0; j < sampleCount && j < kMaxElements; ++j)
        viewSample(reader, table + samples, j);
    }
    if (counts) {
      for (int64_t j = 0; j < countCount && j < kMaxElements; ++j)
        reader.read<int32_t>(
            reader.vectorElement(table + counts, j, fb::samplesPerChannelElementSize));
      // SamplesPerChannelAsNumpy checks the whole vector at once.
      reader.require(reader.vectorStart(table + counts),
                     static_cast<uint64_t>(countCount) * fb::samplesPerChannelElementSize);
    }
  } catch (const fb::FlatBufferOutOfRange&) {
  }
}

// Every accessor of the views over the buffer. With `decoded`, the block the decoder
// made of the same bytes: what the decoder read, the views read without failing, and
// every value matches.
void readAsViews(const uint8_t* data, size_t size, const corvix::SigframeData* decoded) {
  const fb::FlatReader reader(data, size);
  uint64_t table = 0;
  uint16_t samples = 0, counts = 0;
  int64_t sampleCount = 0, countCount = 0;
  try {
    table = reader.read<uint32_t>(0);  // GetRootAs(buf, 0)
    const auto offset = [&](Slot slot) {
      return reader.fieldOffset(table, fb::vtableOffset(slot));
    };
    const auto scalar = [&]<class T>(Slot slot, T) -> double {
      return reader.scalarField<T>(table, fb::vtableOffset(slot));
    };

    std::string mac;
    if (const uint16_t o = offset(Slot::DeviceMac)) {
      const auto text = reader.string(table + o);
      mac.assign(reinterpret_cast<const char*>(text.data()), text.size());
    }
    const double kind = scalar(Slot::Kindtag, uint8_t{});
    const double counter = scalar(Slot::LastPackageCounter, int32_t{});
    const double index = scalar(Slot::LastPackageIndex, int32_t{});
    const double lost = scalar(Slot::LostPackageCount, int32_t{});
    const double bits = scalar(Slot::ResolutionBits, int32_t{});
    const double isSigned = scalar(Slot::ResolutionSigned, int32_t{});
    const double rate = scalar(Slot::SampleRate, float{});
    const double channelCount = scalar(Slot::ChannelCount, int32_t{});
    const uint64_t mask = reader.scalarField<uint64_t>(table, fb::vtableOffset(Slot::ChannelMask));
    const double minCount = scalar(Slot::MinPackageSampleCount, int32_t{});
    const double packageCount = scalar(Slot::PackageSampleCount, int32_t{});
    const double indexLength = scalar(Slot::PackageIndexLength, int32_t{});
    const double k = scalar(Slot::K, double{});
    samples = offset(Slot::Samples);
    counts = offset(Slot::SamplesPerChannel);
    sampleCount = samples ? reader.vectorLength(table + samples) : 0;
    countCount = counts ? reader.vectorLength(table + counts) : 0;
    if (!decoded) return readEveryElement(reader, table, samples, sampleCount, counts, countCount);

    check(decoded->deviceMac && *decoded->deviceMac == mac);
    check(kind == decoded->kindTag && counter == decoded->lastPackageCounter &&
          index == decoded->lastPackageIndex && lost == decoded->lostPackageCount &&
          bits == decoded->resolutionBits && isSigned == decoded->resolutionSigned &&
          same(rate, decoded->sampleRate) && channelCount == decoded->channelCount &&
          mask == decoded->channelMask && minCount == decoded->minPackageSampleCount &&
          packageCount == decoded->packageSampleCount &&
          indexLength == decoded->packageIndexLength && same(k, decoded->K));

    // The decoder's channels are the counts' runs over the samples, in order.
    const auto& channels = decoded->channelSamples.channels;
    check(static_cast<int64_t>(channels.size()) == countCount);
    int64_t position = 0;
    for (int64_t c = 0; c < countCount; ++c) {
      const int32_t count = reader.read<int32_t>(
          reader.vectorElement(table + counts, c, fb::samplesPerChannelElementSize));
      const auto& channel = *channels[c];
      const int64_t taken = count > 0 ? std::min<int64_t>(count, sampleCount - position) : 0;
      check(static_cast<int64_t>(channel.size()) == taken);
      for (int64_t i = 0; i < taken && position + i < kMaxElements; ++i)
        check(sameValue(viewSample(reader, table + samples, position + i), channel.at(i)));
      position += taken;
    }
  } catch (const fb::FlatBufferOutOfRange&) {
    check(decoded == nullptr);
    return;
  }
  readEveryElement(reader, table, samples, sampleCount, counts, countCount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static corvix::Framevault pool(4, 64);
  corvix::SigframeData frame;
  corvix::PooledSamples sink(pool);
  try {
    corvix::decodeSigframe(data, size, frame, sink);
  } catch (const std::exception&) {
    pool.releaseSigframe(std::make_shared<corvix::SigframeData>(std::move(frame)));
    readAsViews(data, size, nullptr);
    return 0;
  }
  readAsViews(data, size, &frame);
  // Decoded values came from 32-bit fields, so encoding them again cannot overflow.
  const std::string again = corvix::encodeSigframe(frame);
  corvix::SigframeData second;
  corvix::NewSamples fresh;
  corvix::decodeSigframe(reinterpret_cast<const uint8_t*>(again.data()), again.size(), second, fresh);
  if (second.kindTag != frame.kindTag || second.channelMask != frame.channelMask ||
      second.deviceMac != frame.deviceMac || !sameSamples(frame, second))
    std::abort();
  pool.releaseSigframe(std::make_shared<corvix::SigframeData>(std::move(frame)));
  return 0;
}
