/*
 * Encodes samples and blocks into a flat byte string and decodes them back. Writer appends each
 * value's in-memory bytes, and Reader copies them out at a moving position, so both sides must
 * name the same types in the same order. The static_assert ties that native layout to the
 * little-endian format. Decoding a block fills a local block and moves it into the caller's only
 * after every check has passed.
 */
#include "sigframe/wire_form.h"

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

namespace corvix {
namespace {

static_assert(std::endian::native == std::endian::little);

constexpr uint8_t kWireVersion = 1;

class Writer {
 public:
  explicit Writer(size_t reserve) { out_.reserve(reserve); }
  template <typename T>
  void put(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out_.append(bytes, sizeof(T));
  }
  void putBytes(const std::string& s) { out_.append(s); }
  void putSample(const SampleValue& s) {
    put(s.absTimeStampInSec);
    put(s.data);
    put(s.impedance);
    put(s.saturation);
    put(s.rawData);
    put(s.sampleIndex);
    put(s.channelIndex);
    put<uint8_t>(s.isLost ? 1 : 0);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  T get() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  std::string getBytes(size_t n) {
    need(n);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  // Reads four doubles, three 32-bit ints and one flag byte, 32 + 12 + 1 = 45 bytes (which is
  // kSampleWireSize), in the order putSample writes them.
  SampleValue getSample() {
    SampleValue s;
    s.absTimeStampInSec = get<double>();
    s.data = get<double>();
    s.impedance = get<double>();
    s.saturation = get<double>();
    s.rawData = get<int32_t>();
    s.sampleIndex = get<int32_t>();
    s.channelIndex = get<int32_t>();
    s.isLost = get<uint8_t>() != 0;
    return s;
  }
  size_t remaining() const { return size_ - pos_; }

 private:
  // need compares n against the bytes left; pos_ never passes size_, so size_ - pos_ cannot wrap.
  void need(size_t n) const {
    if (size_ - pos_ < n) throw WireFormError("truncated block data");
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

std::string sampleToWire(const SampleValue& sample) {
  Writer w(kSampleWireSize);
  w.putSample(sample);
  return w.take();
}

SampleValue sampleFromWire(const uint8_t* data, size_t size) {
  if (size != kSampleWireSize) throw WireFormError("sample data has the wrong length");
  Reader r(data, size);
  return r.getSample();
}

std::string sigframeToWire(const SigframeData& f) {
  const auto& channels = f.channelSamples.channels;
  size_t total = 0;
  for (const SharedChannel& c : channels) total += c->size();
  // The reservation is an estimate. The fixed header takes 131 bytes plus the MAC's length, so a
  // MAC longer than 29 bytes only makes the string grow.
  Writer w(160 + 4 * channels.size() + kSampleWireSize * total);
  w.put(kWireVersion);
  // A presence byte is written apart from the text, so an absent MAC and an empty one decode
  // differently.
  w.put<uint8_t>(f.deviceMac ? 1 : 0);
  const std::string mac = f.deviceMac.value_or(std::string());
  w.put(static_cast<uint32_t>(mac.size()));
  w.putBytes(mac);
  w.put(f.kindTag);
  w.put(f.sampleRate);
  w.put(f.channelCount);
  w.put(f.packageSampleCount);
  w.put(f.packageIndexLength);
  w.put(f.lastPackageCounter);
  w.put(f.lastPackageIndex);
  w.put(f.lostPackageCount);
  w.put(f.resolutionBits);
  w.put(f.resolutionSigned);
  w.put(f.channelMask);
  w.put(f.minPackageSampleCount);
  w.put(f.K);
  w.put(f.startTimeStamp);
  w.put(f.delay);
  w.put(f.startTimeSec);
  w.put(static_cast<uint32_t>(channels.size()));
  // All counts come before any sample, so the reader can check the total length before it
  // allocates any channel.
  for (const SharedChannel& c : channels) w.put(static_cast<uint32_t>(c->size()));
  for (const SharedChannel& c : channels)
    for (size_t i = 0; i < c->size(); ++i) w.putSample(c->at(i));
  return w.take();
}

void sigframeFromWire(const uint8_t* data, size_t size, SigframeData& frame) {
  Reader r(data, size);
  if (r.get<uint8_t>() != kWireVersion) throw WireFormError("unknown block data version");
  SigframeData f;
  const bool hasMac = r.get<uint8_t>() != 0;
  std::string mac = r.getBytes(r.get<uint32_t>());
  if (hasMac) f.deviceMac = std::move(mac);
  else f.deviceMac.reset();
  f.kindTag = r.get<uint8_t>();
  if (!isKnownKind(f.kindTag)) throw WireFormError("block data holds an unknown kind");
  f.sampleRate = r.get<double>();
  f.channelCount = r.get<int64_t>();
  f.packageSampleCount = r.get<int64_t>();
  f.packageIndexLength = r.get<int64_t>();
  f.lastPackageCounter = r.get<int64_t>();
  f.lastPackageIndex = r.get<int64_t>();
  f.lostPackageCount = r.get<int64_t>();
  f.resolutionBits = r.get<int64_t>();
  f.resolutionSigned = r.get<int64_t>();
  f.channelMask = r.get<uint64_t>();
  f.minPackageSampleCount = r.get<int64_t>();
  f.K = r.get<double>();
  f.startTimeStamp = r.get<int64_t>();
  f.delay = r.get<int64_t>();
  f.startTimeSec = r.get<double>();
  const uint32_t channelCount = r.get<uint32_t>();
  // Each count needs four bytes, so this bounds the count vector's size by the input before the
  // vector is allocated.
  if (channelCount > r.remaining() / 4) throw WireFormError("truncated block data");
  std::vector<uint32_t> counts(channelCount);
  uint64_t total = 0;
  for (uint32_t& n : counts) total += (n = r.get<uint32_t>());
  // The first test keeps total * 45 from overflowing. The second demands an exact fit, so trailing
  // bytes are rejected too. For counts 3 and 1, exactly 180 bytes must remain.
  if (total > r.remaining() / kSampleWireSize || total * kSampleWireSize != r.remaining())
    throw WireFormError("block data has the wrong length");
  for (uint32_t n : counts) {
    auto channel = std::make_shared<SampleChannel>();
    channel->reserve(n);
    for (uint32_t i = 0; i < n; ++i) channel->push(r.getSample());
    f.channelSamples.channels.push_back(std::move(channel));
  }
  frame = std::move(f);  // the channel list is a member: its identity stays
}

}  // namespace corvix
