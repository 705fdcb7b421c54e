#include "sigframe/flatbuffer_codec.h"

#include <flatbuffers/flatbuffers.h>

#include <bit>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fb/flat_reader.h"
#include "fb/schema_layout.h"

namespace corvix {
namespace {

using Slot = fb::SigframeSlot;
namespace sample_layout = fb::sample_layout;

// Sample structs are written with memcpy in host order: the wire is little-endian.
static_assert(std::endian::native == std::endian::little);

// Where a field of table Sigframe has its vtable entry.
constexpr uint16_t entry(Slot slot) { return fb::vtableOffset(slot); }

// The refusals are out of line, so that the checks inline where every sample meets them.
[[noreturn, gnu::cold, gnu::noinline]] void refuseInteger(int64_t value, const char* field) {
  throw std::overflow_error(std::string(field) + " does not fit a 32-bit field: " + std::to_string(value));
}

[[noreturn, gnu::cold, gnu::noinline]] void refuseReal(const char* field) {
  throw std::overflow_error(std::string(field) + " is too large for a 32-bit float");
}

inline int32_t narrow32(int64_t value, const char* field) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) [[unlikely]]
    refuseInteger(value, field);
  return static_cast<int32_t>(value);
}

inline float narrowFloat(double value, const char* field) {
  // Halfway past the largest float rounds to infinity: refuse, as packing a float would.
  if (std::isfinite(value) && std::fabs(value) >= 0x1.ffffffp127) [[unlikely]]
    refuseReal(field);
  return static_cast<float>(value);
}

// The scalars in their 32-bit fields and the sample count, checked in a fixed order, so
// that encoding and narrowAsEncoded refuse a block naming the same field.
struct NarrowScalars {
  NarrowScalars(const SigframeData& f, size_t samples)
      : lastPackageCounter(narrow32(f.lastPackageCounter, "lastPackageCounter")),
        lastPackageIndex(narrow32(f.lastPackageIndex, "lastPackageIndex")),
        lostPackageCount(narrow32(f.lostPackageCount, "lostPackageCount")),
        resolutionBits(narrow32(f.resolutionBits, "resolutionBits")),
        resolutionSigned(narrow32(f.resolutionSigned, "resolutionSigned")),
        sampleRate(narrowFloat(f.sampleRate, "sampleRate")),
        channelCount(narrow32(f.channelCount, "channelCount")),
        minPackageSampleCount(narrow32(f.minPackageSampleCount, "minPackageSampleCount")),
        packageSampleCount(narrow32(f.packageSampleCount, "packageSampleCount")),
        packageIndexLength(narrow32(f.packageIndexLength, "packageIndexLength")),
        sampleCount(samples) {
    if (samples > std::numeric_limits<int32_t>::max() / sample_layout::size)
      throw std::overflow_error("too many samples for one data block");
  }

  int32_t lastPackageCounter, lastPackageIndex, lostPackageCount, resolutionBits, resolutionSigned;
  float sampleRate;
  int32_t channelCount, minPackageSampleCount, packageSampleCount, packageIndexLength;
  size_t sampleCount;
};

size_t countSamples(const SigframeData& f) {
  size_t total = 0;
  for (const SharedChannel& channel : f.channelSamples.channels) total += channel->size();
  return total;
}

void narrowSample(SampleValue& s) {
  s.data = narrowFloat(s.data, "data");
  s.impedance = narrowFloat(s.impedance, "impedance");
  s.saturation = narrowFloat(s.saturation, "saturation");
}

void writeSampleStruct(uint8_t* out, const SampleValue& s) {
  namespace at = sample_layout;
  std::memset(out, 0, at::size);
  int32_t ch = s.channelIndex, index = s.sampleIndex, raw = s.rawData;
  float data = narrowFloat(s.data, "data");
  float impedance = narrowFloat(s.impedance, "impedance");
  float saturation = narrowFloat(s.saturation, "saturation");
  std::memcpy(out + at::absTimeStampInSec, &s.absTimeStampInSec, 8);
  std::memcpy(out + at::channelIndex, &ch, 4);
  std::memcpy(out + at::sampleIndex, &index, 4);
  std::memcpy(out + at::rawData, &raw, 4);
  std::memcpy(out + at::data, &data, 4);
  std::memcpy(out + at::impedance, &impedance, 4);
  std::memcpy(out + at::saturation, &saturation, 4);
  out[at::isLost] = s.isLost ? 1 : 0;
}

// Strict UTF-8, as the interpreter's decoder accepts it.
bool isValidUtf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// A scalar field of the table at `table`; absent ones read as 0, their default.
template <class T>
T scalar(const fb::FlatReader& reader, uint64_t table, Slot slot) {
  return reader.scalarField<T>(table, entry(slot));
}

// Fills `s` from the struct at `p`, whose bytes the caller has checked.
void readSampleStruct(const uint8_t* p, SampleValue& s) {
  namespace at = sample_layout;
  using fb::FlatReader;
  s.absTimeStampInSec = FlatReader::load<double>(p + at::absTimeStampInSec);
  s.channelIndex = FlatReader::load<int32_t>(p + at::channelIndex);
  s.sampleIndex = FlatReader::load<int32_t>(p + at::sampleIndex);
  s.rawData = FlatReader::load<int32_t>(p + at::rawData);
  s.data = FlatReader::load<float>(p + at::data);
  s.impedance = FlatReader::load<float>(p + at::impedance);
  s.saturation = FlatReader::load<float>(p + at::saturation);
  s.isLost = p[at::isLost] != 0;
}

// The fields in the order the contract gives; see decodeSigframe.
template <class Sink>
void decodeFields(const fb::FlatReader& reader, SigframeData& frame, Sink& sink) {
  const uint64_t table = reader.read<uint32_t>(0);

  if (const uint16_t mac = reader.fieldOffset(table, entry(Slot::DeviceMac))) {
    const auto text = reader.string(table + mac);
    if (!isValidUtf8(text.data(), text.size()))
      throw InvalidMacTextError("device MAC in data block is not valid UTF-8");
    frame.deviceMac = std::string(reinterpret_cast<const char*>(text.data()), text.size());
  } else {
    frame.deviceMac = std::string();
  }

  const uint8_t kind = scalar<uint8_t>(reader, table, Slot::Kindtag);
  if (!isKnownKind(kind)) throw UnknownKindError(kind);
  frame.kindTag = kind;

  frame.lastPackageCounter = scalar<int32_t>(reader, table, Slot::LastPackageCounter);
  frame.lastPackageIndex = scalar<int32_t>(reader, table, Slot::LastPackageIndex);
  frame.lostPackageCount = scalar<int32_t>(reader, table, Slot::LostPackageCount);
  frame.resolutionBits = scalar<int32_t>(reader, table, Slot::ResolutionBits);
  frame.resolutionSigned = scalar<int32_t>(reader, table, Slot::ResolutionSigned);
  frame.sampleRate = scalar<float>(reader, table, Slot::SampleRate);
  frame.channelCount = scalar<int32_t>(reader, table, Slot::ChannelCount);
  frame.channelMask = scalar<uint64_t>(reader, table, Slot::ChannelMask);
  frame.minPackageSampleCount = scalar<int32_t>(reader, table, Slot::MinPackageSampleCount);
  frame.packageSampleCount = scalar<int32_t>(reader, table, Slot::PackageSampleCount);
  frame.packageIndexLength = scalar<int32_t>(reader, table, Slot::PackageIndexLength);
  frame.K = scalar<double>(reader, table, Slot::K);

  auto& channels = frame.channelSamples.channels;
  channels.clear();

  uint64_t samplesStart = 0, sampleCount = 0;
  if (const uint16_t samples = reader.fieldOffset(table, entry(Slot::Samples))) {
    sampleCount = reader.vectorLength(table + samples);
    samplesStart = reader.vectorStart(table + samples);
  }
  uint64_t countsStart = 0, channelCount = 0;
  if (const uint16_t counts = reader.fieldOffset(table, entry(Slot::SamplesPerChannel))) {
    channelCount = reader.vectorLength(table + counts);
    countsStart = reader.vectorStart(table + counts);
  }

  constexpr uint64_t kStruct = sample_layout::size;
  uint64_t position = 0;
  for (uint64_t c = 0; c < channelCount; ++c) {
    const int32_t count =
        reader.read<int32_t>(countsStart + fb::samplesPerChannelElementSize * c);
    auto channel = std::make_shared<SampleChannel>();
    if (count > 0) {
      const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(count),
                                                 sampleCount - position);
      // Read the run in one bounds check; a shortfall fails only where the
      // first missing sample would have been read.
      const uint64_t available =
          reader.size() > samplesStart ? (reader.size() - samplesStart) / kStruct : 0;
      const uint64_t readable = available > position ? std::min(wanted, available - position) : 0;
      channel->reserve(readable);
      if (readable) {
        const uint8_t* run =
            reader.bytes(samplesStart + position * kStruct, readable * kStruct).data();
        for (uint64_t k = 0; k < readable; ++k) {
          if constexpr (std::is_same_v<Sink, NewSamples>) {
            readSampleStruct(run + k * kStruct, channel->emplace());
          } else {
            SampleValue value;
            readSampleStruct(run + k * kStruct, value);
            sink.append(*channel, value);
          }
        }
      }
      position += readable;
      if (readable < wanted) reader.require(samplesStart + position * kStruct, kStruct);  // throws
    }
    channels.push_back(std::move(channel));
  }
}

}  // namespace

UnknownKindError::UnknownKindError(int code)
    : std::runtime_error(std::to_string(code) + " is not a valid Kindtag"), code_(code) {}

std::string encodeSigframe(const SigframeData& frame) {
  // Narrow everything first so a refused value leaves nothing half built.
  const NarrowScalars narrow(frame, countSamples(frame));
  const auto& channels = frame.channelSamples.channels;
  const size_t total = narrow.sampleCount;

  // Sized for the whole block up front: growing by doubling copies a block of many
  // samples several times over. The header, the table and padding fit in the rest.
  const size_t macSize = frame.deviceMac ? frame.deviceMac->size() : 0;
  flatbuffers::FlatBufferBuilder builder(total * sample_layout::size + channels.size() * 4 + macSize + 256);

  flatbuffers::uoffset_t samplesOffset = 0;
  if (total > 0) {
    // Counted in alignment-sized units, so the builder aligns the run for the structs.
    builder.StartVector(total * sample_layout::size / sample_layout::alignment,
                        sample_layout::alignment);
    uint8_t record[sample_layout::size];
    // The builder grows toward the front: the last sample goes in first.
    for (size_t c = channels.size(); c-- > 0;) {
      const SampleChannel& channel = *channels[c];
      for (size_t i = channel.size(); i-- > 0;) {
        writeSampleStruct(record, channel.at(i));
        builder.PushBytes(record, sample_layout::size);
      }
    }
    samplesOffset = builder.EndVector(total);
  }

  flatbuffers::uoffset_t countsOffset = 0;
  if (!channels.empty()) {
    builder.StartVector(channels.size(), fb::samplesPerChannelElementSize);
    for (size_t c = channels.size(); c-- > 0;)
      builder.PushElement(static_cast<int32_t>(channels[c]->size()));
    countsOffset = builder.EndVector(channels.size());
  }

  flatbuffers::uoffset_t macOffset = 0;
  if (frame.deviceMac && !frame.deviceMac->empty())
    macOffset = builder.CreateString(*frame.deviceMac).o;

  const flatbuffers::uoffset_t start = builder.StartTable();
  if (macOffset)
    builder.AddOffset(entry(Slot::DeviceMac), flatbuffers::Offset<flatbuffers::String>(macOffset));
  builder.AddElement<uint8_t>(entry(Slot::Kindtag), frame.kindTag, 0);
  builder.AddElement<int32_t>(entry(Slot::LastPackageCounter), narrow.lastPackageCounter, 0);
  builder.AddElement<int32_t>(entry(Slot::LastPackageIndex), narrow.lastPackageIndex, 0);
  builder.AddElement<int32_t>(entry(Slot::LostPackageCount), narrow.lostPackageCount, 0);
  builder.AddElement<int32_t>(entry(Slot::ResolutionBits), narrow.resolutionBits, 0);
  builder.AddElement<int32_t>(entry(Slot::ResolutionSigned), narrow.resolutionSigned, 0);
  builder.AddElement<float>(entry(Slot::SampleRate), narrow.sampleRate, 0.0f);
  builder.AddElement<int32_t>(entry(Slot::ChannelCount), narrow.channelCount, 0);
  builder.AddElement<uint64_t>(entry(Slot::ChannelMask), frame.channelMask, 0);
  builder.AddElement<int32_t>(entry(Slot::MinPackageSampleCount), narrow.minPackageSampleCount, 0);
  builder.AddElement<int32_t>(entry(Slot::PackageSampleCount), narrow.packageSampleCount, 0);
  builder.AddElement<int32_t>(entry(Slot::PackageIndexLength), narrow.packageIndexLength, 0);
  builder.AddElement<double>(entry(Slot::K), frame.K, 0.0);
  if (samplesOffset)
    builder.AddOffset(entry(Slot::Samples), flatbuffers::Offset<void>(samplesOffset));
  if (countsOffset)
    builder.AddOffset(entry(Slot::SamplesPerChannel), flatbuffers::Offset<void>(countsOffset));
  const flatbuffers::uoffset_t root = builder.EndTable(start);
  builder.Finish(flatbuffers::Offset<void>(root));

  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

void narrowAsEncoded(SigframeData& frame) {
  narrowFieldsAsEncoded(frame, countSamples(frame));
  const auto& channels = frame.channelSamples.channels;
  for (size_t c = channels.size(); c-- > 0;) {
    SampleChannel& channel = *channels[c];
    for (size_t i = channel.size(); i-- > 0;) narrowSample(channel.mutableAt(i));
  }
}

void narrowFieldsAsEncoded(SigframeData& frame, size_t sampleCount) {
  const NarrowScalars narrow(frame, sampleCount);
  // A scalar equal to its default is left out of the encoding, so -0.0 reads back as 0.0.
  frame.sampleRate = narrow.sampleRate == 0.0f ? 0.0 : narrow.sampleRate;
  if (frame.K == 0.0) frame.K = 0.0;
  if (!frame.deviceMac) frame.deviceMac = std::string();
}

void narrowSamplesAsEncoded(SampleValue* samples, size_t count) {
  for (size_t i = count; i-- > 0;) narrowSample(samples[i]);
}

bool copyNarrowedAsEncoded(SampleValue* to, const SampleValue* from, size_t count) noexcept {
  static_assert(offsetof(SampleValue, impedance) == offsetof(SampleValue, data) + sizeof(double));
  // A value is refused when it is finite and narrows to an infinity: at least halfway past
  // the largest float (see narrowFloat). Checked without a branch, the three reals of a
  // sample converted together: on the pump's path every sample of a batch comes here.
#if defined(__SSE2__)
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d infinity = _mm_set1_pd(std::numeric_limits<double>::infinity());
  __m128d refused = _mm_setzero_pd();
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(static_cast<void*>(to + i), from + i, sizeof(SampleValue));
    const __m128d pair = _mm_loadu_pd(&from[i].data);  // data, impedance
    const __m128d single = _mm_load_sd(&from[i].saturation);
    const __m128d pairNarrowed = _mm_cvtps_pd(_mm_cvtpd_ps(pair));
    const __m128d singleNarrowed = _mm_cvtps_pd(_mm_cvtpd_ps(single));
    _mm_storeu_pd(&to[i].data, pairNarrowed);
    _mm_store_sd(&to[i].saturation, singleNarrowed);
    const auto became = [&](__m128d before, __m128d after) {
      return _mm_and_pd(_mm_cmpeq_pd(_mm_and_pd(after, magnitude), infinity),
                        _mm_cmpneq_pd(_mm_and_pd(before, magnitude), infinity));
    };
    refused = _mm_or_pd(refused, _mm_or_pd(became(pair, pairNarrowed), became(single, singleNarrowed)));
  }
  return _mm_movemask_pd(refused) == 0;
#else
  const auto narrowed = [](double v, bool& refused) {
    const double n = static_cast<float>(v);
    refused |= std::isinf(n) & !std::isinf(v);
    return n;
  };
  bool refused = false;
  for (size_t i = 0; i < count; ++i) {
    // Field by field: GCC 12 at -O2 drops the narrowing of all but the last real field when
    // a whole sample is copied into a local, narrowed there and stored.
    std::memcpy(static_cast<void*>(to + i), from + i, sizeof(SampleValue));
    to[i].data = narrowed(from[i].data, refused);
    to[i].impedance = narrowed(from[i].impedance, refused);
    to[i].saturation = narrowed(from[i].saturation, refused);
  }
  return !refused;
#endif
}

void checkAsDecoded(const BlockView& block) {
  const std::string_view mac = block.deviceMac;
  if (!isValidUtf8(reinterpret_cast<const uint8_t*>(mac.data()), mac.size()))
    throw InvalidMacTextError("device MAC in data block is not valid UTF-8");
  if (!isKnownKind(block.kindTag)) throw UnknownKindError(block.kindTag);
}

void decodeSigframe(const uint8_t* data, size_t size, SigframeData& frame, SampleSink& sink) {
  frame.reset();
  const fb::FlatReader reader(data, size);
  try {
    // Plain new samples are the common case: each is written straight into its
    // channel, with no copy and no virtual call per sample.
    if (typeid(sink) == typeid(NewSamples))
      decodeFields(reader, frame, static_cast<NewSamples&>(sink));
    else
      decodeFields(reader, frame, sink);
  } catch (const fb::FlatBufferOutOfRange& e) {
    throw MalformedFrameError(std::string("data block: ") + e.what());
  }
}

}  // namespace corvix
