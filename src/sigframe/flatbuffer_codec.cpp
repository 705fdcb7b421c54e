#include "sigframe/flatbuffer_codec.h"

#include <flatbuffers/flatbuffers.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace corvix {
namespace {

// Values are copied in host order: the wire is little-endian.
static_assert(std::endian::native == std::endian::little);

// Vtable offsets of the table's fields (4 + 2 * slot).
enum Field : uint16_t {
  kDeviceMac = 4,
  kKindTag = 6,
  kLastPackageCounter = 8,
  kLastPackageIndex = 10,
  kLostPackageCount = 12,
  kResolutionBits = 14,
  kResolutionSigned = 16,
  kSampleRate = 18,
  kChannelCount = 20,
  kChannelMask = 22,
  kMinPackageSampleCount = 24,
  kPackageSampleCount = 26,
  kPackageIndexLength = 28,
  kK = 30,
  kSamples = 32,
  kSamplesPerChannel = 34,
};

constexpr size_t kSampleStructSize = 40;
constexpr size_t kSampleStructAlign = 8;

int32_t narrow32(int64_t value, const char* field) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw std::overflow_error(std::string(field) + " does not fit a 32-bit field: " +
                            std::to_string(value));
  return static_cast<int32_t>(value);
}

float narrowFloat(double value, const char* field) {
  // Halfway past the largest float rounds to infinity: refuse, as packing a float would.
  if (std::isfinite(value) && std::fabs(value) >= 0x1.ffffffp127)
    throw std::overflow_error(std::string(field) + " is too large for a 32-bit float");
  return static_cast<float>(value);
}

void writeSampleStruct(uint8_t* out, const SampleValue& s) {
  std::memset(out, 0, kSampleStructSize);
  int32_t ch = s.channelIndex, index = s.sampleIndex, raw = s.rawData;
  float data = narrowFloat(s.data, "data");
  float impedance = narrowFloat(s.impedance, "impedance");
  float saturation = narrowFloat(s.saturation, "saturation");
  std::memcpy(out + 0, &s.absTimeStampInSec, 8);
  std::memcpy(out + 8, &ch, 4);
  std::memcpy(out + 12, &index, 4);
  std::memcpy(out + 16, &raw, 4);
  std::memcpy(out + 20, &data, 4);
  std::memcpy(out + 24, &impedance, 4);
  std::memcpy(out + 28, &saturation, 4);
  out[32] = s.isLost ? 1 : 0;
}

// Bounds-checked reads over the encoded bytes. Every position is checked against
// the buffer's size before anything is read.
class BoundedReader {
 public:
  BoundedReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <typename T>
  T read(uint64_t pos) const {
    if (pos > size_ || size_ - pos < sizeof(T)) fail(pos, sizeof(T));
    T value;
    std::memcpy(&value, data_ + pos, sizeof(T));
    return value;
  }
  const uint8_t* bytes(uint64_t pos, uint64_t length) const {
    if (pos > size_ || size_ - pos < length) fail(pos, length);
    return data_ + pos;
  }
  size_t size() const { return size_; }

  [[noreturn]] void fail(uint64_t pos, uint64_t length) const {
    throw MalformedFrameError("data-block buffer too short: " + std::to_string(length) +
                              " bytes at offset " + std::to_string(pos) + " of " +
                              std::to_string(size_));
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

class TableView {
 public:
  TableView(const BoundedReader& reader, uint64_t pos) : reader_(reader), pos_(pos) {}

  // Offset of a field inside the table, 0 when the field is absent.
  uint16_t field(uint16_t vtableOffset) const {
    const int64_t vtable = static_cast<int64_t>(pos_) - reader_.read<int32_t>(pos_);
    if (vtable < 0) reader_.fail(static_cast<uint64_t>(vtable), sizeof(uint16_t));
    uint16_t vtableSize = reader_.read<uint16_t>(static_cast<uint64_t>(vtable));
    if (vtableOffset >= vtableSize) return 0;
    return reader_.read<uint16_t>(static_cast<uint64_t>(vtable) + vtableOffset);
  }

  template <typename T>
  T scalar(uint16_t vtableOffset) const {
    uint16_t o = field(vtableOffset);
    return o ? reader_.read<T>(pos_ + o) : T(0);
  }

  // Position of the object a reference field points at; 0 when absent.
  uint64_t indirect(uint16_t vtableOffset) const {
    uint16_t o = field(vtableOffset);
    if (!o) return 0;
    return pos_ + o + reader_.read<uint32_t>(pos_ + o);
  }

 private:
  const BoundedReader& reader_;
  uint64_t pos_;
};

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

SampleValue readSampleStruct(const uint8_t* p) {
  SampleValue s;
  int32_t ch, index, raw;
  float data, impedance, saturation;
  std::memcpy(&s.absTimeStampInSec, p + 0, 8);
  std::memcpy(&ch, p + 8, 4);
  std::memcpy(&index, p + 12, 4);
  std::memcpy(&raw, p + 16, 4);
  std::memcpy(&data, p + 20, 4);
  std::memcpy(&impedance, p + 24, 4);
  std::memcpy(&saturation, p + 28, 4);
  s.channelIndex = ch;
  s.sampleIndex = index;
  s.rawData = raw;
  s.data = data;
  s.impedance = impedance;
  s.saturation = saturation;
  s.isLost = p[32] != 0;
  return s;
}

}  // namespace

UnknownKindError::UnknownKindError(int code)
    : std::runtime_error(std::to_string(code) + " is not a valid Kindtag"), code_(code) {}

std::string encodeSigframe(const SigframeData& frame) {
  // Narrow everything first so a refused value leaves nothing half built.
  const int32_t lastPackageCounter = narrow32(frame.lastPackageCounter, "lastPackageCounter");
  const int32_t lastPackageIndex = narrow32(frame.lastPackageIndex, "lastPackageIndex");
  const int32_t lostPackageCount = narrow32(frame.lostPackageCount, "lostPackageCount");
  const int32_t resolutionBits = narrow32(frame.resolutionBits, "resolutionBits");
  const int32_t resolutionSigned = narrow32(frame.resolutionSigned, "resolutionSigned");
  const float sampleRate = narrowFloat(frame.sampleRate, "sampleRate");
  const int32_t channelCount = narrow32(frame.channelCount, "channelCount");
  const int32_t minPackageSampleCount =
      narrow32(frame.minPackageSampleCount, "minPackageSampleCount");
  const int32_t packageSampleCount = narrow32(frame.packageSampleCount, "packageSampleCount");
  const int32_t packageIndexLength = narrow32(frame.packageIndexLength, "packageIndexLength");

  const auto& channels = frame.channelSamples.channels;
  size_t total = 0;
  for (const SharedChannel& channel : channels) total += channel->size();
  if (total > std::numeric_limits<int32_t>::max() / kSampleStructSize)
    throw std::overflow_error("too many samples for one data block");

  flatbuffers::FlatBufferBuilder builder(1024);

  flatbuffers::uoffset_t samplesOffset = 0;
  if (total > 0) {
    builder.StartVector(total * kSampleStructSize / kSampleStructAlign, kSampleStructAlign);
    uint8_t record[kSampleStructSize];
    // The builder grows toward the front: the last sample goes in first.
    for (size_t c = channels.size(); c-- > 0;) {
      const SampleChannel& channel = *channels[c];
      for (size_t i = channel.size(); i-- > 0;) {
        writeSampleStruct(record, channel.at(i));
        builder.PushBytes(record, kSampleStructSize);
      }
    }
    samplesOffset = builder.EndVector(total);
  }

  flatbuffers::uoffset_t countsOffset = 0;
  if (!channels.empty()) {
    builder.StartVector(channels.size(), sizeof(int32_t));
    for (size_t c = channels.size(); c-- > 0;)
      builder.PushElement(static_cast<int32_t>(channels[c]->size()));
    countsOffset = builder.EndVector(channels.size());
  }

  flatbuffers::uoffset_t macOffset = 0;
  if (frame.deviceMac && !frame.deviceMac->empty())
    macOffset = builder.CreateString(*frame.deviceMac).o;

  const flatbuffers::uoffset_t start = builder.StartTable();
  if (macOffset) builder.AddOffset(kDeviceMac, flatbuffers::Offset<flatbuffers::String>(macOffset));
  builder.AddElement<uint8_t>(kKindTag, frame.kindTag, 0);
  builder.AddElement<int32_t>(kLastPackageCounter, lastPackageCounter, 0);
  builder.AddElement<int32_t>(kLastPackageIndex, lastPackageIndex, 0);
  builder.AddElement<int32_t>(kLostPackageCount, lostPackageCount, 0);
  builder.AddElement<int32_t>(kResolutionBits, resolutionBits, 0);
  builder.AddElement<int32_t>(kResolutionSigned, resolutionSigned, 0);
  builder.AddElement<float>(kSampleRate, sampleRate, 0.0f);
  builder.AddElement<int32_t>(kChannelCount, channelCount, 0);
  builder.AddElement<uint64_t>(kChannelMask, frame.channelMask, 0);
  builder.AddElement<int32_t>(kMinPackageSampleCount, minPackageSampleCount, 0);
  builder.AddElement<int32_t>(kPackageSampleCount, packageSampleCount, 0);
  builder.AddElement<int32_t>(kPackageIndexLength, packageIndexLength, 0);
  builder.AddElement<double>(kK, frame.K, 0.0);
  if (samplesOffset) builder.AddOffset(kSamples, flatbuffers::Offset<void>(samplesOffset));
  if (countsOffset) builder.AddOffset(kSamplesPerChannel, flatbuffers::Offset<void>(countsOffset));
  const flatbuffers::uoffset_t root = builder.EndTable(start);
  builder.Finish(flatbuffers::Offset<void>(root));

  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

void decodeSigframe(const uint8_t* data, size_t size, SigframeData& frame, SampleSink& sink) {
  frame.reset();
  const BoundedReader reader(data, size);
  const TableView table(reader, reader.read<uint32_t>(0));

  if (uint64_t mac = table.indirect(kDeviceMac)) {
    const uint32_t length = reader.read<uint32_t>(mac);
    const uint8_t* text = reader.bytes(mac + 4, length);
    if (!isValidUtf8(text, length))
      throw InvalidMacTextError("device MAC in data block is not valid UTF-8");
    frame.deviceMac = std::string(reinterpret_cast<const char*>(text), length);
  } else {
    frame.deviceMac = std::string();
  }

  const uint8_t kind = table.scalar<uint8_t>(kKindTag);
  if (!isKnownKind(kind)) throw UnknownKindError(kind);
  frame.kindTag = kind;

  frame.lastPackageCounter = table.scalar<int32_t>(kLastPackageCounter);
  frame.lastPackageIndex = table.scalar<int32_t>(kLastPackageIndex);
  frame.lostPackageCount = table.scalar<int32_t>(kLostPackageCount);
  frame.resolutionBits = table.scalar<int32_t>(kResolutionBits);
  frame.resolutionSigned = table.scalar<int32_t>(kResolutionSigned);
  frame.sampleRate = table.scalar<float>(kSampleRate);
  frame.channelCount = table.scalar<int32_t>(kChannelCount);
  frame.channelMask = table.scalar<uint64_t>(kChannelMask);
  frame.minPackageSampleCount = table.scalar<int32_t>(kMinPackageSampleCount);
  frame.packageSampleCount = table.scalar<int32_t>(kPackageSampleCount);
  frame.packageIndexLength = table.scalar<int32_t>(kPackageIndexLength);
  frame.K = table.scalar<double>(kK);

  auto& channels = frame.channelSamples.channels;
  channels.clear();

  uint64_t samplesStart = 0, sampleCount = 0;
  if (uint64_t vec = table.indirect(kSamples)) {
    sampleCount = reader.read<uint32_t>(vec);
    samplesStart = vec + 4;
  }
  uint64_t countsStart = 0, channelCount = 0;
  if (uint64_t vec = table.indirect(kSamplesPerChannel)) {
    channelCount = reader.read<uint32_t>(vec);
    countsStart = vec + 4;
  }

  uint64_t position = 0;
  for (uint64_t c = 0; c < channelCount; ++c) {
    const int32_t count = reader.read<int32_t>(countsStart + 4 * c);
    auto channel = std::make_shared<SampleChannel>();
    if (count > 0) {
      const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(count),
                                                 sampleCount - position);
      // Read the run in one bounds check; a shortfall fails only where the
      // first missing sample would have been read.
      const uint64_t available = (reader.size() > samplesStart)
          ? (reader.size() - samplesStart) / kSampleStructSize : 0;
      const uint64_t readable = available > position ? std::min(wanted, available - position) : 0;
      channel->reserve(readable);
      const uint8_t* base = readable ? reader.bytes(samplesStart + position * kSampleStructSize,
                                                    readable * kSampleStructSize) : nullptr;
      for (uint64_t k = 0; k < readable; ++k)
        sink.append(*channel, readSampleStruct(base + k * kSampleStructSize));
      position += readable;
      if (readable < wanted)
        reader.bytes(samplesStart + position * kSampleStructSize, kSampleStructSize);  // throws
    }
    channels.push_back(std::move(channel));
  }
}

}  // namespace corvix
