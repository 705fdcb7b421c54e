/*
 * Decodes device notification packages into per-channel sample lists held by descriptors in
 * state_. processDataPackage routes on the low seven bits of the first byte, and most kinds go
 * through checkAndSend, checkReadSamples, trackIndex and decodeOnePackage to readSamples.
 * trackIndex follows each descriptor's package index: it decodes the next package at once, parks
 * out-of-order ones in a per-descriptor pending list, and later commits or drains them, filling
 * skipped packages with lost samples. IMU packages are written either straight into a 6- or
 * 13-channel aggregate by mergeImuDirectly or through the per-sub-stream road and then copied in.
 * Several helpers require state.mutex, and the sample lists are recycled through
 * state_.spareChannels.
 */
#include "parsewell/package_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parsewell/value_codec.h"
#include "scrivlet/log_record.h"
#include "sigframe/kindtag.h"

namespace corvix::parsewell {
namespace {

using Bytes = PackageDecoder::Bytes;
using Wide = __int128;

// A descriptor may not ask for more channel lists than this, nor one call for more
// samples: larger figures only come from a corrupt configuration, and honouring them
// would stall the data thread on allocation.
constexpr int64_t kMaxChannelLists = 1 << 16;
// readSamples compares positions times carried channels against this before it grows any list.
constexpr int64_t kMaxSamplesPerCall = int64_t{1} << 24;

// Counters wrap instead of overflowing: only a nonsensical configuration gets there.
int64_t wrapAdd(int64_t a, int64_t b) {
  // Unsigned addition wraps modulo 2^64 and the cast back keeps the bit pattern, so
  // wrapAdd(INT64_MAX, 1) gives INT64_MIN instead of undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// std::to_string has no __int128 overload. Digits are collected least significant first and then
// reversed: -120 collects "021-", which reverses to "-120".
std::string text(Wide v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negating in the unsigned type also handles the most negative value, whose signed negation
  // would overflow.
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}
std::string text(int64_t v) { return std::to_string(v); }

// Log text for the device address, with "None" when the descriptor has none.
std::string macText(const SigframeData& f) { return f.deviceMac ? *f.deviceMac : std::string("None"); }

// Inlined where the exported form could not be.
inline bool consecutive(int64_t lastIndex, int64_t newIndex, int64_t maxIndex) {
  // Widening keeps lastIndex + 1 from overflowing. With maxIndex 255, both 10 to 11 and 255 to 0
  // count as consecutive, while 10 to 12 does not.
  return Wide{newIndex} == Wide{lastIndex} + 1 || (lastIndex == maxIndex && newIndex == 0);
}

// Carried channels: bit k of the mask for k below the channel count (and below 64,
// the mask's width).
struct CarriedChannels {
  // Channel numbers of the set mask bits, in ascending order.
  std::array<int32_t, 64> index;  // the first `count` are set
  size_t count = 0;
};
// Example: channelCount 4 and mask 0b1011 give index {0, 1, 3} and count 3. Mask bits at or above
// channelCount are ignored.
CarriedChannels carriedChannels(const SigframeData& f) {
  CarriedChannels carried;
  const int64_t limit = std::min<int64_t>(f.channelCount, 64);
  for (int64_t k = 0; k < limit; ++k)
    if ((f.channelMask >> k) & 1) carried.index[carried.count++] = static_cast<int32_t>(k);
  return carried;
}

// Gives the same count as carriedChannels without listing the channels. The mask is trimmed only
// when channelCount is below 64, because shifting a 64-bit value by 64 is undefined. Example:
// channelCount 3 with mask 0xFF counts 3.
int64_t carriedCount(const SigframeData& f) {
  if (f.channelCount <= 0) return 0;
  const uint64_t mask = f.channelCount >= 64 ? f.channelMask : f.channelMask & ((uint64_t{1} << f.channelCount) - 1);
  return std::popcount(mask);
}

// Per-call constants of one decode.
struct ChannelTarget {
  // Points at the positions just appended to this channel's list, which are written one per sample
  // position.
  SampleValue* samples;
  double impedance;
  double saturation;
  int32_t channelIndex;
};

// Gives the absolute time of a sample index, or 0.0 for every sample while the stream start or the
// rate is unknown.
struct TimeBase {
  double start;      // stream start plus first-packet delay, seconds
  double rate;       // samples per second; absolute times only when both are > 0
  bool known;
  // Example: start 100.0, rate 250 and sample index 500 give 102.0 seconds.
  double at(int64_t sampleIndex) const {
    return known ? start + static_cast<double>(sampleIndex) / rate : 0.0;
  }
};

// A carried channel's target: its samples carry the device's impedance values for it
// (ECG channels follow the EEG channels among them).
inline ChannelTarget targetFor(DecoderState& state, const SigframeData& f, int32_t k, SampleValue* samples,
                               int32_t channelIndex) REQUIRES(state.mutex) {
  // The impedance arrays list EEG channels before ECG channels, so ECG channel k reads entry k
  // plus the EEG channel count. With 8 EEG channels, ECG channel 1 reads entry 9.
  const int64_t ecgShift = f.kindTag == static_cast<uint8_t>(Kindtag::NTF_ECG)
                               ? state.descriptor(SigframeType::KINDTAG_EEG).channelCount
                               : 0;
  const Wide i = Wide{k} + ecgShift;
  // Both arrays are bounds-checked because they are replaced together but read separately. A
  // channel outside either array gets 0.0 for both values.
  const bool known = i >= 0 && i < static_cast<Wide>(state.impedanceData.size()) &&
                     i < static_cast<Wide>(state.saturationData.size());
  return ChannelTarget{samples, known ? state.impedanceData[static_cast<size_t>(i)] : 0.0,
                       known ? state.saturationData[static_cast<size_t>(i)] : 0.0, channelIndex};
}

// The stream start plus the first-packet delay, or nothing while the start is unknown.
inline std::optional<double> streamStart(const DecoderState& state) {
  // The start and delay are atomics read without ordering. !(start > 0) also treats a NaN start as
  // unknown.
  const double start = state.streamStartTsSec.load(std::memory_order_relaxed);
  if (!(start > 0)) return std::nullopt;
  return start + static_cast<double>(state.streamFirstDelayMs.load(std::memory_order_relaxed)) / 1000.0;
}
// Absolute times are given only when a start is known and the rate is positive. Otherwise known is
// false and at() returns 0.0.
inline TimeBase timeBaseOf(std::optional<double> start, const SigframeData& f) {
  if (start && f.sampleRate > 0) return TimeBase{*start, f.sampleRate, true};
  return TimeBase{0.0, f.sampleRate, false};
}

// Each position's carried channels lie next to each other from data + offset + p * stride, kWidth
// bytes apart, and channel j of position p goes to targets[j].samples[p]. The caller has already
// checked that every read stays inside the package.
template <ValueCodec C>
void decodePositions(const uint8_t* data, int64_t offset, int64_t stride, int64_t positions,
                     const ChannelTarget* targets, size_t channels, int64_t firstIndex, double K,
                     const TimeBase& time) {
  using Read = Codec<C>;
  for (int64_t p = 0; p < positions; ++p) {
    const int64_t sampleIndex = wrapAdd(firstIndex, p);
    const double absTime = time.at(sampleIndex);
    // The stride is the carried channels' bytes plus the caller's gap, so any bytes between
    // positions are skipped.
    const uint8_t* at = data + offset + p * stride;
    for (size_t j = 0; j < channels; ++j, at += Read::kWidth) {
      const int64_t raw = Read::raw(at);
      SampleValue& s = targets[j].samples[p];
      s.absTimeStampInSec = absTime;
      // Float32 values are stored as read, ignoring K. Every other codec scales the integer by K,
      // and rawData keeps the integer truncated to 32 bits.
      if constexpr (C == ValueCodec::Float32Le) {
        s.data = leFloat(at);
      } else {
        s.data = static_cast<double>(raw) * K;
      }
      s.impedance = targets[j].impedance;
      s.saturation = targets[j].saturation;
      s.rawData = static_cast<int32_t>(raw);
      s.sampleIndex = static_cast<int32_t>(sampleIndex);
      s.channelIndex = targets[j].channelIndex;
      s.isLost = false;
    }
  }
}

// Writes the same fields as decodePositions, but with zero values and isLost set, so lost
// positions keep their sample indices and times.
void fillLost(int64_t positions, const ChannelTarget* targets, size_t channels, int64_t firstIndex,
              const TimeBase& time) {
  for (int64_t p = 0; p < positions; ++p) {
    const int64_t sampleIndex = wrapAdd(firstIndex, p);
    const double absTime = time.at(sampleIndex);
    for (size_t j = 0; j < channels; ++j) {
      SampleValue& s = targets[j].samples[p];
      s.absTimeStampInSec = absTime;
      s.data = 0.0;
      s.impedance = targets[j].impedance;
      s.saturation = targets[j].saturation;
      s.rawData = 0;
      s.sampleIndex = static_cast<int32_t>(sampleIndex);
      s.channelIndex = targets[j].channelIndex;
      s.isLost = true;
    }
  }
}

// make.template operator()<C>() for `codec`: the one list of codecs that every table
// of decoders is made from.
template <typename Make>
auto forCodec(ValueCodec codec, Make make) {
  // Each case instantiates the lambda for one codec, so every instantiation must return the same
  // type (a decoder function pointer). A value outside the listed codecs takes the Nothing
  // instantiation.
  switch (codec) {
    case ValueCodec::Offset119: return make.template operator()<ValueCodec::Offset119>();
    case ValueCodec::Byte: return make.template operator()<ValueCodec::Byte>();
    case ValueCodec::Word12: return make.template operator()<ValueCodec::Word12>();
    case ValueCodec::Int16Le: return make.template operator()<ValueCodec::Int16Le>();
    case ValueCodec::Uint16Le: return make.template operator()<ValueCodec::Uint16Le>();
    case ValueCodec::Int16Be: return make.template operator()<ValueCodec::Int16Be>();
    case ValueCodec::OffsetBinary24Be: return make.template operator()<ValueCodec::OffsetBinary24Be>();
    case ValueCodec::Uint24Be: return make.template operator()<ValueCodec::Uint24Be>();
    case ValueCodec::Int32Le: return make.template operator()<ValueCodec::Int32Le>();
    case ValueCodec::Uint32Le: return make.template operator()<ValueCodec::Uint32Le>();
    case ValueCodec::Float32Le: return make.template operator()<ValueCodec::Float32Le>();
    case ValueCodec::Int32Be: return make.template operator()<ValueCodec::Int32Be>();
    case ValueCodec::Uint32Be: return make.template operator()<ValueCodec::Uint32Be>();
    case ValueCodec::MantissaExponent: return make.template operator()<ValueCodec::MantissaExponent>();
    case ValueCodec::Nothing: break;
  }
  return make.template operator()<ValueCodec::Nothing>();
}

// Bytes per value for each codec. Strides and bounds are computed from this, so it must match the
// kWidth that Codec<C> steps by. Nothing and any unlisted value give 0.
constexpr int64_t codecWidth(ValueCodec codec) {
  switch (codec) {
    case ValueCodec::Offset119: case ValueCodec::Byte: return 1;
    case ValueCodec::Word12: case ValueCodec::Int16Le: case ValueCodec::Uint16Le:
    case ValueCodec::Int16Be: case ValueCodec::MantissaExponent: return 2;
    case ValueCodec::OffsetBinary24Be: case ValueCodec::Uint24Be: return 3;
    case ValueCodec::Int32Le: case ValueCodec::Uint32Le: case ValueCodec::Float32Le:
    case ValueCodec::Int32Be: case ValueCodec::Uint32Be: return 4;
    case ValueCodec::Nothing: return 0;
  }
  return 0;
}

// Positions a sub-stream holds in its first `width` channels (a missing list holds
// none), or -1 when those channels differ.
int64_t heldPositions(const SigframeData& f, int64_t width) {
  // A channel whose list is missing counts as size 0. Example: width 3 with sizes 4, 4, 4 gives 4,
  // and sizes 4, 4, 3 give -1. A width of 1 or less looks only at channel 0.
  const auto& lists = f.channelSamples.channels;
  const auto size = [&](int64_t k) {
    return static_cast<size_t>(k) < lists.size() ? lists[static_cast<size_t>(k)]->size() : size_t{0};
  };
  for (int64_t k = 1; k < width; ++k)
    if (size(k) != size(0)) return -1;
  return static_cast<int64_t>(size(0));
}

double toDegrees(double radians) { return radians * 180.0 / M_PI; }

// The scalar part of a rotation given by its quaternion's vector part, and the arguments
// of the library calls that give its Euler angles.
struct CompletionArgs {
  double w, rollY, rollX, sine, yawY, yawX;
};
CompletionArgs completionArgs(double x, double y, double z) {
  // The max keeps the root real when rounding or a vector part longer than 1 would make the
  // radicand negative, and w is then 0.
  const double w = std::sqrt(std::max(1.0 - x * x - y * y - z * z, 0.0));
  double s = 2.0 * (w * y - z * x);
  // A NaN s becomes 1.0 here, because the first comparison fails and the second then holds. The
  // SSE2 road gives the same result.
  s = s < 1.0 ? s : 1.0;
  s = s > -1.0 ? s : -1.0;
  // Roll uses atan2(2(wx+yz), 1-2(x²+y²)), pitch uses asin(2(wy-zx)) and yaw uses atan2(2(wz+xy),
  // 1-2(y²+z²)). Example: x = y = z = 0 gives w 1 and all three angles 0.
  return {w, 2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y), s, 2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z)};
}

// The scalar part and the Euler angles (roll, pitch, yaw in degrees) of a rotation
// given by its quaternion's vector part.
std::array<double, 4> completeQuaternion(double x, double y, double z) {
  // The result is ordered as w, roll, pitch, yaw, each angle in degrees.
  const CompletionArgs a = completionArgs(x, y, z);
  return {a.w, toDegrees(std::atan2(a.rollY, a.rollX)), toDegrees(std::asin(a.sine)),
          toDegrees(std::atan2(a.yawY, a.yawX))};
}

// The most positions the IMU staging arrays on the stack can hold. mergeImuDirectly refuses larger
// packages.
constexpr int64_t kImuMostPositions = 16;

// completeQuaternion for a package's positions, in two steps: the scalar parts and the
// calls' arguments first, the calls later, so that the square roots' latency is spent
// on other work. Pairs of positions go through SSE2: every lane takes the scalar road's
// operations in its order (sqrtpd, mulpd, divpd round as their scalar forms), so the
// values and the calls' arguments are equal bit for bit.
struct CompletionBlock {
  double w[kImuMostPositions], rollY[kImuMostPositions], rollX[kImuMostPositions], sine[kImuMostPositions],
      yawY[kImuMostPositions], yawX[kImuMostPositions];
};

// vector[0], vector[1] and vector[2] hold x, y and z for each position. Pairs go through SSE2 and
// any odd last position takes the scalar loop: 5 positions run two vector pairs and then one
// scalar position.
void startCompletion(const double (*vector)[kImuMostPositions], int64_t positions, CompletionBlock& out) {
  int64_t p = 0;
#if defined(__SSE2__)
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d two = _mm_set1_pd(2.0);
  for (; p + 2 <= positions; p += 2) {
    const __m128d x = _mm_loadu_pd(vector[0] + p);
    const __m128d y = _mm_loadu_pd(vector[1] + p);
    const __m128d z = _mm_loadu_pd(vector[2] + p);
    // The squares are reused for rollX and yawX. The radicand subtracts in the scalar order ((1 -
    // xx) - yy) - zz, which keeps the results equal bit for bit.
    const __m128d xx = _mm_mul_pd(x, x);
    const __m128d yy = _mm_mul_pd(y, y);
    const __m128d zz = _mm_mul_pd(z, z);
    // maxpd gives its second operand for a NaN, as std::max(v, 0.0) gives v.
    const __m128d w = _mm_sqrt_pd(_mm_max_pd(_mm_setzero_pd(), _mm_sub_pd(_mm_sub_pd(_mm_sub_pd(one, xx), yy), zz)));
    // minpd and maxpd give their second operand for a NaN: 1, as the scalar clamps give.
    _mm_storeu_pd(out.sine + p,
                  _mm_max_pd(_mm_min_pd(_mm_mul_pd(two, _mm_sub_pd(_mm_mul_pd(w, y), _mm_mul_pd(z, x))), one),
                             _mm_set1_pd(-1.0)));
    _mm_storeu_pd(out.w + p, w);
    _mm_storeu_pd(out.rollY + p, _mm_mul_pd(two, _mm_add_pd(_mm_mul_pd(w, x), _mm_mul_pd(y, z))));
    _mm_storeu_pd(out.rollX + p, _mm_sub_pd(one, _mm_mul_pd(two, _mm_add_pd(xx, yy))));
    _mm_storeu_pd(out.yawY + p, _mm_mul_pd(two, _mm_add_pd(_mm_mul_pd(w, z), _mm_mul_pd(x, y))));
    _mm_storeu_pd(out.yawX + p, _mm_sub_pd(one, _mm_mul_pd(two, _mm_add_pd(yy, zz))));
  }
#endif
  for (; p < positions; ++p) {
    const CompletionArgs a = completionArgs(vector[0][p], vector[1][p], vector[2][p]);
    out.w[p] = a.w;
    out.rollY[p] = a.rollY;
    out.rollX[p] = a.rollX;
    out.sine[p] = a.sine;
    out.yawY[p] = a.yawY;
    out.yawX[p] = a.yawX;
  }
}

// Roll, pitch and yaw into angles[0] to angles[2].
void finishCompletion(const CompletionBlock& in, int64_t positions, double (*angles)[kImuMostPositions]) {
  int64_t p = 0;
#if defined(__SSE2__)
  const __m128d degrees = _mm_set1_pd(180.0);
  const __m128d pi = _mm_set1_pd(M_PI);
  for (; p + 2 <= positions; p += 2) {
    const __m128d radians[3] = {
        _mm_set_pd(std::atan2(in.rollY[p + 1], in.rollX[p + 1]), std::atan2(in.rollY[p], in.rollX[p])),
        _mm_set_pd(std::asin(in.sine[p + 1]), std::asin(in.sine[p])),
        _mm_set_pd(std::atan2(in.yawY[p + 1], in.yawX[p + 1]), std::atan2(in.yawY[p], in.yawX[p]))};
    // Multiplies by 180 before dividing by pi, the same order toDegrees uses, so both roads round
    // alike.
    for (size_t k = 0; k < 3; ++k) _mm_storeu_pd(angles[k] + p, _mm_div_pd(_mm_mul_pd(radians[k], degrees), pi));
  }
#endif
  for (; p < positions; ++p) {
    angles[0][p] = toDegrees(std::atan2(in.rollY[p], in.rollX[p]));
    angles[1][p] = toDegrees(std::asin(in.sine[p]));
    angles[2][p] = toDegrees(std::atan2(in.yawY[p], in.yawX[p]));
  }
}

// A completed position's sample: it takes its place in the stream from the vector part's.
void setCompleted(SampleValue& out, double value, int32_t channelIndex, const SampleValue& from) {
  // Fields not named here (impedance, saturation, rawData) take their default member values.
  out = SampleValue{.absTimeStampInSec = from.absTimeStampInSec,
                    .data = value,
                    .sampleIndex = from.sampleIndex,
                    .channelIndex = channelIndex,
                    .isLost = from.isLost};
}

// Saturates instead of truncating out of range. A NaN fails the first test and gives INT32_MIN,
// 3e9 gives INT32_MAX, and -5.7 gives -5. The bounds admit exactly the values whose truncation
// fits in int32.
int32_t truncateToInt32(double value) {
  if (!(value > -2147483649.0)) return std::numeric_limits<int32_t>::min();
  if (!(value < 2147483648.0)) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// What every sample of one sub-stream's share of the aggregate carries besides its value.
// The times and indices are kept apart: shares of one rate use the same ones, and a
// pointer pair copied through memory as one 16-byte move would wait on its two stores.
struct ImuShare {
  // Indexed by the share's three channels, in the order their values lie in the frame.
  double impedance[3];
  double saturation[3];
};

// One aggregate sample, written whole: three 16-byte stores (the padding zeroed) where
// field by field takes eight, and the aggregate writes 13 samples per position.
inline void writeSample(SampleValue* to, double time, double value, double impedance, double saturation,
                        int32_t raw, int32_t index, int32_t channel) {
#if defined(__SSE2__)
  // The static_assert ties the three stores to the field layout, so a change to SampleValue stops
  // the build instead of corrupting samples.
  char* at = reinterpret_cast<char*>(to);
  static_assert(offsetof(SampleValue, data) == 8 && offsetof(SampleValue, impedance) == 16 &&
                offsetof(SampleValue, saturation) == 24 && offsetof(SampleValue, rawData) == 32 &&
                offsetof(SampleValue, sampleIndex) == 36 && offsetof(SampleValue, channelIndex) == 40 &&
                offsetof(SampleValue, isLost) == 44);
  // _mm_set_pd takes the high lane first: time lands at offset 0 and value at offset 8.
  _mm_storeu_pd(reinterpret_cast<double*>(at), _mm_set_pd(value, time));
  _mm_storeu_pd(reinterpret_cast<double*>(at + 16), _mm_set_pd(saturation, impedance));
  // _mm_set_epi32 also lists the highest lane first: raw lands at 32, index at 36, channel at 40,
  // and zero covers isLost and the padding at 44.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 32), _mm_set_epi32(0, channel, index, raw));  // isLost false
#else
  *to = SampleValue{.absTimeStampInSec = time,
                    .data = value,
                    .impedance = impedance,
                    .saturation = saturation,
                    .rawData = raw,
                    .sampleIndex = index,
                    .channelIndex = channel};
#endif
}

// A sub-stream's three values per position, decoded straight into aggregate channels
// `first` to `first + 2`, one channel after the other (a list standing in two places
// grows only after the other's samples are written).
template <ValueCodec C>
void appendImuShare(SharedChannel* lists, int32_t first, const uint8_t* at, int64_t stride, size_t positions,
                    double K, const double* time, const int32_t* index, const ImuShare& share) {
  using Read = Codec<C>;
  // Works channel by channel: `at` moves one value width per channel, and `from` moves one frame
  // per position. Every slot that appendUnwritten hands out is written in the inner loop.
  for (int32_t j = 0; j < 3; ++j, at += Read::kWidth) {
    SampleValue* to = lists[first + j]->appendUnwritten(positions);
    const uint8_t* from = at;
    for (size_t p = 0; p < positions; ++p, from += stride) {
      const int64_t raw = Read::raw(from);
      double value;
      if constexpr (C == ValueCodec::Float32Le) {
        value = leFloat(from);
      } else {
        value = static_cast<double>(raw) * K;
      }
      writeSample(to + p, time[p], value, share.impedance[j], share.saturation[j], static_cast<int32_t>(raw),
                  index[p], first + j);
    }
  }
}

// The quaternion's vector part, for the completion.
template <ValueCodec C>
void readVectorPart(const uint8_t* at, int64_t stride, size_t positions, double K,
                    double (*out)[kImuMostPositions]) {
  using Read = Codec<C>;
  // Reads channel j of position p. Float32 values are taken as read, and other codecs scale by K.
  const auto read = [&](size_t p, size_t j) {
    const uint8_t* from = at + static_cast<int64_t>(p) * stride + static_cast<int64_t>(j) * Read::kWidth;
    if constexpr (C == ValueCodec::Float32Le) {
      return static_cast<double>(leFloat(from));
    } else {
      return static_cast<double>(Read::raw(from)) * K;
    }
  };
  size_t p = 0;
#if defined(__SSE2__)
  // Stored as the completion loads them, two positions at a time: a 16-byte load over
  // two 8-byte stores would wait for both to reach the cache.
  for (; p + 2 <= positions; p += 2)
    for (size_t j = 0; j < 3; ++j) _mm_storeu_pd(out[j] + p, _mm_set_pd(read(p + 1, j), read(p, j)));
#endif
  // Handles the scalar remainder, or every position when SSE2 is absent.
  for (; p < positions; ++p)
    for (size_t j = 0; j < 3; ++j) out[j][p] = read(p, j);
}

// Inlined where the exported forms could not be: every IMU package asks.
inline bool completeImuPacket(Bytes data, const SigframeData& reference, const SigframeData* quaternion,
                              int64_t dataOffset) {
  // A frame carries 6 bytes each of acceleration and gyro values, plus 12 bytes of quaternion
  // vector part when present. Example: offset 3 and 4 positions without quaternion need exactly 51
  // bytes.
  const int64_t frame = quaternion ? 24 : 12;
  return static_cast<Wide>(data.size()) == Wide{dataOffset} + Wide{reference.packageSampleCount} * frame;
}
inline SigframeData* builtImuAggregate(DecoderState& state) REQUIRES(state.mutex) {
  // Returns the aggregate only when it was built in isNewEMG mode, and null otherwise.
  // getImuAggregate builds it.
  return state.isNewEMG ? state.sigframeImu.get() : nullptr;
}

}  // namespace

// --- helpers -------------------------------------------------------------------------

void PackageDecoder::logData(const std::string& msg) { state_.log->write(kLevelData, msg); }

// Passes what() as the record's extra text under the fixed message.
void PackageDecoder::logUnexpected(const std::exception& failure) {
  const std::string what = failure.what();
  state_.log->write(kLevelError, "Unexpected error", &what);
}

// Called after each package is decoded or recognised as repeated.
void PackageDecoder::clearIllegalJumpTimer() {
  // Every decoded package clears it: a store only when it is set keeps the common
  // case to one read.
  if (state_.illegalJumpStartTime()) state_.setIllegalJumpStartTime(std::nullopt);
}

void PackageDecoder::startIllegalJumpTimer() {
  // Keeps the time of the first jump: later jumps leave it alone until a decoded package clears
  // it.
  if (!state_.illegalJumpStartTime()) state_.setIllegalJumpStartTime(state_.wallClock());
}

// Grows the frame's lists to count and never shrinks them, reusing spares before allocating. The
// limit check throws before anything changes.
void PackageDecoder::ensureChannelLists(SigframeData& frame, size_t count) {
  auto& lists = frame.channelSamples.channels;
  if (count > static_cast<size_t>(kMaxChannelLists))
    throw std::length_error("channel count " + std::to_string(count) + " is beyond any device");
  lists.reserve(count);
  while (lists.size() < count) {
    if (!state_.spareChannels.empty()) {
      lists.push_back(std::move(state_.spareChannels.back()));
      state_.spareChannels.pop_back();
    } else {
      lists.push_back(std::make_shared<SampleChannel>());
    }
  }
}

void PackageDecoder::dropChannelLists(SigframeData& frame) {
  auto& lists = frame.channelSamples.channels;
  for (SharedChannel& list : lists) {
    // A list that Python holds stays that list; only lists nothing else holds are reused.
    if (list.use_count() == 1 && state_.spareChannels.size() < 64) {
      list->clear();
      state_.spareChannels.push_back(std::move(list));
    }
  }
  // Every list leaves the frame, whether it went to the spares or not.
  lists.clear();
}

// Uses the same formula as TimeBase::at, read afresh on each call. Example: start 100, delay 250
// ms, index 50 at rate 100 give 100.75.
double PackageDecoder::absTs(const SigframeData& sigFrame, int64_t sampleIndex) const {
  const double start = state_.streamStartTsSec.load(std::memory_order_relaxed);
  if (start > 0 && sigFrame.sampleRate > 0) {
    const double delayMs = static_cast<double>(state_.streamFirstDelayMs.load(std::memory_order_relaxed));
    return start + delayMs / 1000.0 + static_cast<double>(sampleIndex) / sigFrame.sampleRate;
  }
  return 0.0;
}

// Delegates to the value codec's mantissaExponent.
int64_t PackageDecoder::transTrainData(int64_t data) { return mantissaExponent(data); }

bool PackageDecoder::isConsecutiveIndex(int64_t lastIndex, int64_t newIndex, int64_t maxIndex) {
  return consecutive(lastIndex, newIndex, maxIndex);
}

// Forward distance around an index ring of maxIndex + 1 values. Example: max 255, last 250, new 3
// gives (3 - 250) % 256 = -247, plus 256 = 9. A non-positive modulus gives 0.
int64_t PackageDecoder::forwardIndexDelta(int64_t lastIndex, int64_t newIndex, int64_t maxIndex) {
  const Wide modulus = Wide{maxIndex} + 1;
  if (modulus <= 0) return 0;
  Wide d = (Wide{newIndex} - Wide{lastIndex}) % modulus;
  if (d < 0) d += modulus;
  return static_cast<int64_t>(d);
}

// --- routing -------------------------------------------------------------------------

bool PackageDecoder::processDataPackage(Bytes data, BatchSink& buf, const ErrorCallback& onError) {
  // An empty package is refused before its kind byte is read.
  if (data.empty()) return false;
  // The high bit of the kind byte is masked off, so codes 0x01 and 0x81 route alike.
  const int code = data[0] & 0x7F;
  switch (static_cast<Kindtag>(code)) {
    case Kindtag::NTF_IMPEDANCE:
    case Kindtag::NTF_IMPEDANCE_EXT:
      return processImpedanceSamples(code, data, buf, onError);
    case Kindtag::NTF_MAG_ANGLE_DATA:
      // The number is the byte offset of the first value. dispatch passes a gap of 0, so the
      // package length must match exactly.
      return dispatch(data, SigframeType::KINDTAG_MAG_ANGLE, 4, buf);
    case Kindtag::NTF_EMG:
      return dispatchAfterIndex(data, SigframeType::KINDTAG_EMG, buf);
    case Kindtag::NTF_GEST:
      return processGestureSamples(code, data, buf, onError);
    case Kindtag::NTF_EEG:
      return dispatch(data, SigframeType::KINDTAG_EEG, 3, buf);
    case Kindtag::NTF_ECG:
      return dispatch(data, SigframeType::KINDTAG_ECG, 3, buf);
    case Kindtag::NTF_BRTH:
      return dispatch(data, SigframeType::KINDTAG_BRTH, 3, buf);
    case Kindtag::NTF_IMU:
      // The capability and notify checks short-circuit: a disabled kind returns false without
      // touching its descriptor.
      return state_.hasIMU() && processImuSamples(data, buf, onError);
    case Kindtag::NTF_PPG:
      return state_.hasPPG() && state_.notifyPpgOn && dispatch(data, SigframeType::KINDTAG_PPG, 3, buf);
    case Kindtag::NTF_SPO2:
      return state_.hasPPG() && state_.notifySpo2On && dispatch(data, SigframeType::KINDTAG_SPO2, 3, buf);
    case Kindtag::NTF_EULER_DATA:
      return state_.hasEuler() && dispatchAfterIndex(data, SigframeType::KINDTAG_EULER, buf);
    case Kindtag::NTF_QUATERNION:
      // Stand-alone quaternions have a slot of their own, not the IMU's.
      return state_.hasQuat() && dispatchAfterIndex(data, SigframeType::KINDTAG_ARMVALE_QUAT, buf);
    case Kindtag::NTF_ACC:
      return state_.hasAcc() && dispatchAfterIndex(data, SigframeType::KINDTAG_ACC, buf);
    case Kindtag::NTF_GYRO:
      return state_.hasGyro() && dispatchAfterIndex(data, SigframeType::KINDTAG_GYRO, buf);
    default:
      return false;
  }
}

// Values start right after the kind byte and the index bytes: an index length of 2 gives offset 3.
bool PackageDecoder::dispatchAfterIndex(Bytes data, SigframeType slot, BatchSink& buf) {
  SigframeData& f = state_.routedDescriptor(slot);
  return checkAndSend(data, f, wrapAdd(f.packageIndexLength, 1), 0, buf);
}

bool PackageDecoder::dispatch(Bytes data, SigframeType slot, int64_t dataOffset, BatchSink& buf) {
  return checkAndSend(data, state_.descriptor(slot), dataOffset, 0, buf);
}

// --- package check -------------------------------------------------------------------

ReadSamplesResult PackageDecoder::checkReadSamples(Bytes data, SigframeData* sigFrame, int64_t dataOffset,
                                                   int64_t dataGap) {
  // Refuses every package while no transfer is running, and refuses descriptors whose counts or
  // scale are not positive.
  if (!state_.isDataTransfering) return ReadSamplesResult::Error;
  if (!sigFrame || sigFrame->packageSampleCount <= 0 || sigFrame->channelCount <= 0 ||
      sigFrame->minPackageSampleCount <= 0 || sigFrame->K <= 0)
    return ReadSamplesResult::Error;
  SigframeData& f = *sigFrame;

  // A gap of -1 marks a caller that reads the payload itself (impedance, gesture). The length
  // check and readSamples are then skipped, and only the index is tracked.
  if (dataGap >= 0) {
    const Wide n = f.packageSampleCount;
    // Offset, plus value bytes for every carried channel of every position, plus one gap between
    // consecutive positions. Example: offset 3, 2-byte values, 3 channels, 4 positions and gap 0
    // give 27.
    const Wide expected = Wide{dataOffset} + Wide{checkedWidth(f.resolutionBits)} * carriedCount(f) * n +
                          Wide{dataGap} * (n - 1);
    const Wide length = static_cast<Wide>(data.size());
    // Without a gap the length must be exact. With a gap only a minimum is required, because the
    // bytes after the last position need not be a full gap.
    if (dataGap == 0 ? length != expected : length < expected) {
      if (state_.log->dataEnabled())
        logData("Invalid dataLength:" + text(length) + (dataGap == 0 ? " (expected " : " (expected at least ") +
                text(expected) + ") for data type " + kindTypeName(f.kindTag));
      return ReadSamplesResult::Error;
    }
  }

  // A throw from index tracking or decoding is logged and reported as Error instead of leaving
  // processDataPackage.
  try {
    return trackIndex(data, f, dataOffset, dataGap);
  } catch (const std::exception& failure) {
    logUnexpected(failure);
    return ReadSamplesResult::Error;
  }
}

// Reads a 0-, 1- or 2-byte little-endian index after the kind byte, decides whether the package is
// next, repeated, early or far off, and decodes, parks or refuses it.
ReadSamplesResult PackageDecoder::trackIndex(Bytes data, SigframeData& f, int64_t dataOffset, int64_t dataGap) {
  const int64_t indexLength = f.packageIndexLength;
  if (indexLength < 0 || indexLength > 2)
    throw std::out_of_range("package index length " + text(indexLength) + " is not 0, 1 or 2");
  if (data.size() < static_cast<size_t>(1 + indexLength))
    throw std::out_of_range("package of " + std::to_string(data.size()) + " bytes ends inside its index");

  // Without an index every package counts as the next one, so no loss is ever counted.
  if (indexLength == 0) {
    // A negative counter marks a descriptor that has seen no package since it was reset.
    if (f.lastPackageCounter < 0) {
      f.lastPackageIndex = 0;
      f.lastPackageCounter = 0;
    }
    if (dataGap >= 0) readSamples(data, f, dataOffset, dataGap, 0);
    f.lastPackageCounter = wrapAdd(f.lastPackageCounter, 1);
    clearIllegalJumpTimer();
    return ReadSamplesResult::OK;
  }

  const int64_t index = indexLength == 2 ? int64_t{data[1]} | (int64_t{data[2]} << 8) : int64_t{data[1]};
  const int64_t maxIndex = indexLength == 2 ? 65535 : 255;

  if (f.lastPackageCounter < 0) {
    f.lastPackageCounter = 0;
    // Sets the last index just behind the first package, so the first package always reads as
    // consecutive: index 0 sets maxIndex, which wraps to 0.
    f.lastPackageIndex = index > 0 ? index - 1 : maxIndex;
    state_.pendingPackages.remove(&f);
  }
  // A duplicate of the last package decodes nothing, and checkAndSend sends nothing for it.
  if (index == f.lastPackageIndex) {
    clearIllegalJumpTimer();
    return ReadSamplesResult::Repeated;
  }

  PendingList& pending = state_.pendingPackages.obtain(&f);
  bool decoded = false;
  if (isConsecutiveIndex(f.lastPackageIndex, index, maxIndex)) {
    decodeOnePackage(data, f, dataOffset, dataGap, index, maxIndex);
    decoded = true;
  } else {
    // Each pass looks at the forward distance again, because committing parked packages moves
    // lastPackageIndex.
    for (;;) {
      const int64_t distance = forwardIndexDelta(f.lastPackageIndex, index, maxIndex);
      if (distance == 0) {
        // A commit reached this very package: what it decoded goes out with the
        // stream's next OK.
        clearIllegalJumpTimer();
        return ReadSamplesResult::Repeated;
      }
      if (isConsecutiveIndex(f.lastPackageIndex, index, maxIndex)) {
        decodeOnePackage(data, f, dataOffset, dataGap, index, maxIndex);
        decoded = true;
        break;
      }
      // A small forward jump in a sample stream waits in the pending list for the packages that
      // were skipped.
      if (distance <= kSmallJumpMax && dataGap >= 0) {
        parkPending(f, pending, index, data);
        break;
      }
      // A larger jump within the allowed window first commits parked packages in index order and
      // looks again. If nothing commits, this package is decoded now and the skipped packages are
      // filled as lost.
      if (distance <= kMaxAllowedPackageIndexDelta) {
        if (commitPendingInOrder(f, pending, dataOffset, dataGap, maxIndex)) {
          decoded = true;
          continue;
        }
        decodeOnePackage(data, f, dataOffset, dataGap, index, maxIndex);
        decoded = true;
        break;
      }
      // Beyond the window, a self-read stream is refused and starts the jump timer, while a sample
      // stream parks the package.
      if (dataGap < 0) {
        startIllegalJumpTimer();
        return ReadSamplesResult::Error;
      }
      parkPending(f, pending, index, data);
      break;
    }
  }

  // Parked packages get their chance after every outcome, which can turn a parked-only call into
  // OK.
  if (!pending.empty() && drainPending(f, pending, dataOffset, dataGap, maxIndex)) decoded = true;
  // Repeated tells checkAndSend to send nothing while still reporting success.
  return decoded ? ReadSamplesResult::OK : ReadSamplesResult::Repeated;
}

// --- sample decoding -----------------------------------------------------------------

void PackageDecoder::readSamples(Bytes data, SigframeData& f, int64_t offset, int64_t dataGap,
                                 int64_t lostSampleCount) {
  // A positive lostSampleCount fills that many lost positions, and the offset and payload are then
  // not read.
  const bool received = lostSampleCount <= 0;
  if (received && (offset < 0 || offset > static_cast<int64_t>(data.size())))
    throw std::invalid_argument("Invalid data or offset for data type " + kindTypeName(f.kindTag));
  const int64_t positions = received ? f.packageSampleCount : lostSampleCount;
  const double K = f.K;
  // Example: counter 10 with 4 samples per package numbers this call's positions 40 to 43.
  const int64_t firstIndex = wrapMul(f.lastPackageCounter, f.packageSampleCount);
  const CarriedChannels carried = carriedChannels(f);
  const ValueCodec codec = codecFor(f.resolutionBits, f.resolutionSigned != 0);
  const int64_t width = codecWidth(codec);
  const int64_t frameBytes = static_cast<int64_t>(carried.count) * width;
  // Stride is one position's carried bytes plus the gap.
  const int64_t stride = wrapAdd(frameBytes, dataGap);

  // Everything is checked before the first sample is appended, so a refused call
  // leaves the lists as they were and the loops below need no bounds tests.
  if (received && positions > 0 && frameBytes > 0) {
    const Wide first = offset;
    // Start of the last position. With a negative stride it can lie before the first, hence the
    // min and max.
    const Wide last = Wide{offset} + (Wide{positions} - 1) * (Wide{frameBytes} + dataGap);
    if (std::min(first, last) < 0 || std::max(first, last) + frameBytes > static_cast<Wide>(data.size()))
      throw std::invalid_argument("Invalid data or offset for data type " + kindTypeName(f.kindTag) +
                                  ": the samples run past the package");
  }
  if (positions > 0 && Wide{positions} * static_cast<Wide>(carried.count) > kMaxSamplesPerCall)
    throw std::length_error("a package of " + text(positions) + " sample positions is beyond any device");

  auto& lists = f.channelSamples.channels;
  // First use creates all channelCount lists. Later calls only require a list for the highest
  // carried channel.
  if (lists.empty()) {
    ensureChannelLists(f, static_cast<size_t>(std::max<int64_t>(f.channelCount, 0)));
  } else if (carried.count > 0 && lists.size() <= static_cast<size_t>(carried.index[carried.count - 1])) {
    throw std::length_error("descriptor holds " + std::to_string(lists.size()) + " channel lists for channel " +
                            std::to_string(carried.index[carried.count - 1]));
  }
  // The lists exist from here on even when nothing is appended.
  if (positions <= 0 || carried.count == 0) return;
  // Each channel is filled through a pointer taken before the others grow: one list
  // standing in two channel places would move under it.
  for (size_t a = 1; a < carried.count; ++a)
    for (size_t b = 0; b < a; ++b)
      if (lists[static_cast<size_t>(carried.index[a])] == lists[static_cast<size_t>(carried.index[b])])
        throw std::length_error("one sample list stands for two channels");

  std::array<ChannelTarget, 64> targets;
  for (size_t j = 0; j < carried.count; ++j) {
    const int32_t k = carried.index[j];
    // extend grows each carried channel's list by positions entries, and the pointer to that
    // region is kept for the writes.
    targets[j] = targetFor(state_, f, k, lists[static_cast<size_t>(k)]->extend(static_cast<size_t>(positions)), k);
  }
  // The time base is read once, so every position of the call uses the same start.
  const TimeBase time = timeBaseOf(streamStart(state_), f);

  if (!received) {
    fillLost(positions, targets.data(), carried.count, firstIndex, time);
    return;
  }
  // forCodec returns decodePositions for the codec, which is called at once.
  forCodec(codec, []<ValueCodec C>() { return &decodePositions<C>; })(data.data(), offset, stride, positions,
                                                                      targets.data(), carried.count, firstIndex, K,
                                                                      time);
}

// --- package decoding and loss -------------------------------------------------------

void PackageDecoder::decodeOnePackage(Bytes data, SigframeData& f, int64_t dataOffset, int64_t dataGap,
                                      int64_t newPackageIndex, int64_t maxPackageIndex) {
  // Example: last 10 and new 13 give 2 lost packages. Losses are counted and filled only in
  // isNewEMG mode.
  const int64_t lost = forwardIndexDelta(f.lastPackageIndex, newPackageIndex, maxPackageIndex) - 1;
  if (lost > 0 && state_.isNewEMG) {
    f.lostPackageCount = wrapAdd(f.lostPackageCount, lost);
    const Wide lostSamples = Wide{f.packageSampleCount} * lost;
    state_.log->write(kLevelInfo, "MSG|LOST SAMPLE|MAC|" + macText(f) + "|TYPE|" + text(int64_t{f.kindTag}) +
                                      "|COUNT|" + text(lostSamples));
    // Lost samples are filled only below the allowed delta. A larger loss only advances the
    // counter, so sample indices still skip the lost span.
    if (lost < kMaxAllowedPackageIndexDelta) {
      // Clamps the 128-bit product into int64.
      const int64_t count = lostSamples > std::numeric_limits<int64_t>::max()
                                ? std::numeric_limits<int64_t>::max()
                                : static_cast<int64_t>(lostSamples);
      // Example: counter 5, 4 samples per package and 2 lost fill indices 20 to 27, then the
      // counter moves to 7 and this package takes 28 to 31.
      readSamples(data, f, 0, dataGap, count);
    }
    f.lastPackageCounter = wrapAdd(f.lastPackageCounter, lost);
  }
  if (dataGap >= 0) readSamples(data, f, dataOffset, dataGap, 0);
  // The index and counter advance only after readSamples returns, so a throw there leaves them at
  // the previous package.
  f.lastPackageIndex = newPackageIndex;
  f.lastPackageCounter = wrapAdd(f.lastPackageCounter, 1);
  clearIllegalJumpTimer();
}

// --- re-order store ------------------------------------------------------------------

void PackageDecoder::pendingPush(PendingList& pending, int64_t newPackageIndex, Bytes data) {
  // When the list is full, the entry at the front (the oldest parked) is dropped to make room.
  if (pending.size() >= kPendingPackageMax) {
    const int64_t dropped = pending[0].index;
    pending.erase(0);
    if (state_.isNewEMG && state_.log->dataEnabled())
      logData("Pending queue full, drop oldest pending package idx=" + text(dropped));
  }
  pending.push(newPackageIndex, data);
}

void PackageDecoder::parkPending(SigframeData& f, PendingList& pending, int64_t newPackageIndex, Bytes data) {
  // Parking starts the illegal-jump timer, which stays set until a later package is decoded.
  startIllegalJumpTimer();
  if (state_.isNewEMG && state_.log->dataEnabled())
    logData("Pending package|MAC|" + macText(f) + "|TYPE|" + text(int64_t{f.kindTag}) + "|LAST_IDX|" +
            text(f.lastPackageIndex) + "|CURR_IDX|" + text(newPackageIndex));
  pendingPush(pending, newPackageIndex, data);
}

// Decodes the pending entry at position `at` as the next package, with the usual loss filling from
// lastPackageIndex.
void PackageDecoder::decodeReleased(SigframeData& f, PendingList& pending, size_t at, int64_t dataOffset,
                                    int64_t dataGap, int64_t maxPackageIndex) {
  // The entry leaves the list before it is decoded: a failing decode loses it, and
  // leaves the rest parked.
  PendingEntry entry = pending.take(at);
  struct GiveBack {
    PendingList& list;
    PendingEntry& entry;
    // giveBack runs on every exit, a throw included.
    ~GiveBack() { list.giveBack(std::move(entry)); }
  } giveBack{pending, entry};
  // The entry's bytes stay alive in the local entry while they are decoded.
  decodeOnePackage(entry.bytes, f, dataOffset, dataGap, entry.index, maxPackageIndex);
}

bool PackageDecoder::commitPendingInOrder(SigframeData& f, PendingList& pending, int64_t dataOffset,
                                          int64_t dataGap, int64_t maxPackageIndex) {
  bool committed = false;
  // Repeatedly takes the parked package nearest ahead. Example: last 10 with 14 and 12 parked
  // decodes 12 (filling 11) and then 14 (filling 13).
  while (!pending.empty()) {
    size_t chosen = 0;
    int64_t nearest = forwardIndexDelta(f.lastPackageIndex, pending[0].index, maxPackageIndex);
    for (size_t i = 1; i < pending.size(); ++i) {
      const int64_t distance = forwardIndexDelta(f.lastPackageIndex, pending[i].index, maxPackageIndex);
      if (distance < nearest) {
        nearest = distance;
        chosen = i;
      }
    }
    // Stops at a parked duplicate of the last index or at anything beyond the allowed window.
    if (nearest == 0 || nearest > kMaxAllowedPackageIndexDelta) break;
    if (state_.log->dataEnabled())
      logData("Commit pending package idx=" + text(pending[chosen].index) + " last=" + text(f.lastPackageIndex));
    decodeReleased(f, pending, chosen, dataOffset, dataGap, maxPackageIndex);
    committed = true;
  }
  return committed;
}

void PackageDecoder::purgeStalePending(SigframeData& f, PendingList& pending, int64_t maxPackageIndex) {
  const int64_t last = f.lastPackageIndex;
  // retain keeps an entry when its predicate returns true. Entries at or just behind the last
  // decoded index (a short forward distance from the entry to last) are dropped. An entry ahead
  // gives a near-full-ring distance and is kept when that distance exceeds
  // kMaxAllowedPackageIndexDelta.
  pending.retain([&](const PendingEntry& entry) {
    if (forwardIndexDelta(entry.index, last, maxPackageIndex) > kMaxAllowedPackageIndexDelta) return true;
    if (state_.log->dataEnabled())
      logData("Drop stale pending package idx=" + text(entry.index) + " last=" + text(last));
    return false;
  });
}

bool PackageDecoder::drainPending(SigframeData& f, PendingList& pending, int64_t dataOffset, int64_t dataGap,
                                  int64_t maxPackageIndex) {
  purgeStalePending(f, pending, maxPackageIndex);
  bool progressed = false;
  // Direct successors of lastPackageIndex are decoded first, one per pass, in any parked order.
  while (!pending.empty()) {
    bool successor = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (isConsecutiveIndex(f.lastPackageIndex, pending[i].index, maxPackageIndex)) {
        decodeReleased(f, pending, i, dataOffset, dataGap, maxPackageIndex);
        successor = true;
        break;
      }
    }
    if (successor) {
      progressed = true;
      continue;
    }
    // Three packages in a row, in parking order, take the stream up where they are.
    size_t run = pending.size();
    for (size_t j = 0; j + 2 < pending.size(); ++j) {
      if (isConsecutiveIndex(pending[j].index, pending[j + 1].index, maxPackageIndex) &&
          isConsecutiveIndex(pending[j + 1].index, pending[j + 2].index, maxPackageIndex)) {
        run = j;
        break;
      }
    }
    if (run == pending.size()) break;
    // Erasing at the front each time removes exactly the packages parked before the run.
    for (size_t dropped = 0; dropped < run; ++dropped) {
      if (state_.log->dataEnabled())
        logData("Drop unconnectable pending package idx=" + text(pending[0].index));
      pending.erase(0);
    }
    if (state_.log->dataEnabled())
      logData("Accept pending run: " + text(pending[0].index) + "," + text(pending[1].index) + "," +
              text(pending[2].index) + " last=" + text(f.lastPackageIndex));
    // Each take at the front shifts the next run member there. The first of the three is decoded
    // with loss filling from lastPackageIndex.
    for (int i = 0; i < 3; ++i) decodeReleased(f, pending, 0, dataOffset, dataGap, maxPackageIndex);
    progressed = true;
  }
  return progressed;
}

// --- impedance -----------------------------------------------------------------------

bool PackageDecoder::processImpedanceSamples(int type, Bytes data, BatchSink& buf, const ErrorCallback& onError) {
  // This throw is not caught here and leaves processDataPackage.
  if (!state_.deviceInfo) throw std::runtime_error("impedance package before the device information is known");
  const DeviceInfo& info = *state_.deviceInfo;
  // The sum is widened so that three large counts cannot overflow. The clamp then bounds both the
  // length check and the allocations.
  const Wide counted = Wide{info.EegChannelCount} + info.EcgChannelCount + info.EmgChannelCount;
  // Beyond kMaxChannelLists no package can be long enough anyway.
  const int64_t channels = static_cast<int64_t>(std::clamp<Wide>(counted, 0, kMaxChannelLists + 1));
  const bool extended = type == static_cast<int>(Kindtag::NTF_IMPEDANCE_EXT);
  // Extended packages carry a 4-byte float impedance and a 2-byte saturation per channel. Plain
  // ones carry two floats.
  const int64_t bytesPerChannel = extended ? 6 : 8;
  // Example: 8 channels of plain data need at least 3 + 64 = 67 bytes.
  if (static_cast<Wide>(data.size()) < 3 + Wide{bytesPerChannel} * channels) {
    if (onError) onError("Incomplete Impedance packet received");
    return false;
  }
  SigframeData& descriptor = state_.descriptor(SigframeType::KINDTAG_IMPEDANCE);
  // A gap of -1 tracks only the index. Repeated answers true with nothing sent.
  const ReadSamplesResult result = checkReadSamples(data, &descriptor, 0, -1);
  if (result == ReadSamplesResult::Error) return false;
  if (result == ReadSamplesResult::Repeated) return true;

  const size_t n = static_cast<size_t>(channels);
  std::vector<double> impedance(n), saturation(n);
  const uint8_t* at = data.data() + 3;
  // All impedance floats come first, then all saturations, from byte 3 on.
  for (size_t k = 0; k < n; ++k, at += 4) impedance[k] = leFloat(at);
  for (size_t k = 0; k < n; ++k) {
    if (extended) {
      // The saturation is stored in tenths: 875 gives 87.5.
      saturation[k] = le16(at) / 10.0;
      at += 2;
    } else {
      saturation[k] = static_cast<double>(leFloat(at)) / 10.0;
      at += 4;
    }
  }
  // These arrays are what targetFor attaches to the samples of later data packages.
  state_.impedanceData = std::move(impedance);
  state_.saturationData = std::move(saturation);

  // trackIndex has already counted this package, so the index is the counter after it times
  // packageSampleCount.
  const int64_t sampleIndex = wrapMul(descriptor.lastPackageCounter, descriptor.packageSampleCount);
  const double absTime = absTs(descriptor, sampleIndex);
  // The impedance stream carries no lost samples: whatever the loss accounting put
  // into the lists goes.
  dropChannelLists(descriptor);
  ensureChannelLists(descriptor, n);
  for (size_t k = 0; k < n; ++k) {
    // Non-finite readings become 0 in the sent samples, but stay as read in state_.
    const double z = std::isfinite(state_.impedanceData[k]) ? state_.impedanceData[k] : 0.0;
    const double s = std::isfinite(state_.saturationData[k]) ? state_.saturationData[k] : 0.0;
    SampleValue& sample = descriptor.channelSamples.channels[k]->emplace();
    sample.data = z;
    sample.impedance = z;
    sample.saturation = s;
    // rawData carries the saturation, truncated and saturated to int32.
    sample.rawData = truncateToInt32(s);
    sample.sampleIndex = static_cast<int32_t>(sampleIndex);
    sample.absTimeStampInSec = absTime;
    sample.channelIndex = static_cast<int32_t>(k);
  }
  // Sends one sample per channel.
  buf.sendSigframe(descriptor);
  return true;
}

// --- gesture -------------------------------------------------------------------------

bool PackageDecoder::processGestureSamples(int, Bytes data, BatchSink& buf, const ErrorCallback& onError) {
  // Seven bytes at least: the kind byte, up to two index bytes and four fields.
  if (data.size() <= 6) {
    if (onError) onError("Incomplete Gesture packet received");
    return false;
  }
  SigframeData& descriptor = state_.descriptor(SigframeType::KINDTAG_GEST);
  // A gesture stream without a positive rate is accepted without decoding or sending anything.
  if (!(descriptor.sampleRate > 0)) return true;
  const ReadSamplesResult result = checkReadSamples(data, &descriptor, 0, -1);
  if (result == ReadSamplesResult::Error) return false;
  if (result == ReadSamplesResult::Repeated) return true;

  // The check accepted the index length (0 to 2), so the four fields lie within the
  // seven bytes the package has at least.
  const size_t at = static_cast<size_t>(descriptor.packageIndexLength) + 1;
  const int64_t sampleIndex = wrapMul(descriptor.lastPackageCounter, descriptor.packageSampleCount);
  dropChannelLists(descriptor);
  ensureChannelLists(descriptor, 1);
  SampleValue& sample = descriptor.channelSamples.channels[0]->emplace();
  const int32_t gesture = data[at];
  const int32_t raw = data[at + 1];
  // The value is the gesture byte, except that a positive gesture differing from the second byte
  // gives 0. For example 3 and 3 give 3, and 3 and 5 give 0.
  sample.data = gesture != raw && gesture > 0 ? 0 : gesture;
  sample.rawData = raw;
  // Impedance and saturation bytes are capped at 100.
  sample.impedance = std::min<int32_t>(data[at + 2], 100);
  sample.saturation = std::min<int32_t>(data[at + 3], 100);
  sample.sampleIndex = static_cast<int32_t>(sampleIndex);
  sample.absTimeStampInSec = absTs(descriptor, sampleIndex);
  sample.channelIndex = 0;
  buf.sendSigframe(descriptor);
  return true;
}

// --- IMU -----------------------------------------------------------------------------

bool PackageDecoder::hasCompleteImuPacket(Bytes data, const SigframeData& reference, const SigframeData* quaternion,
                                          int64_t dataOffset) {
  return completeImuPacket(data, reference, quaternion, dataOffset);
}

// Builds the aggregate once, in isNewEMG mode and only when ACC has channels, taking its rate and
// package sample counts from ACC. It is kept in state_.sigframeImu.
SigframeData* PackageDecoder::getImuAggregate() {
  if (SigframeData* built = builtImuAggregate(state_)) return built;
  if (!state_.isNewEMG) return nullptr;
  const SigframeData& acc = state_.descriptor(SigframeType::KINDTAG_ACC);
  if (acc.channelCount <= 0) return nullptr;
  auto aggregate = std::make_shared<SigframeData>();
  aggregate->deviceMac = state_.deviceMac;
  aggregate->kindTag = static_cast<uint8_t>(Kindtag::NTF_IMU);
  aggregate->sampleRate = acc.sampleRate;
  aggregate->resolutionBits = 0;
  aggregate->resolutionSigned = 1;
  // 13 channels with the quaternion (3 acc, 3 gyro, 3 Euler, 4 quaternion), otherwise 6.
  aggregate->channelCount = state_.isContainQAT6 ? 13 : 6;
  aggregate->channelMask = 255;
  aggregate->minPackageSampleCount = acc.minPackageSampleCount;
  aggregate->packageSampleCount = acc.packageSampleCount;
  aggregate->K = 1.0;
  aggregate->clear();
  state_.sigframeImu = std::move(aggregate);
  return state_.sigframeImu.get();
}

// Copies every list of the source into aggregate channels starting at channelOffset. Without an
// aggregate it does nothing.
void PackageDecoder::copyToImuAggregate(const SigframeData& source, int64_t channelOffset) {
  SigframeData* aggregate = getImuAggregate();
  if (!aggregate) return;
  ensureChannelLists(*aggregate, static_cast<size_t>(std::max<int64_t>(aggregate->channelCount, 0)));
  copyChannels(*aggregate, source, channelOffset, source.channelSamples.channels.size());
  aggregate->lostPackageCount = source.lostPackageCount;
}

void PackageDecoder::copyChannels(SigframeData& aggregate, const SigframeData& source, int64_t channelOffset,
                                  size_t width) {
  auto& targets = aggregate.channelSamples.channels;
  const auto& sources = source.channelSamples.channels;
  // Source list k goes to aggregate channel channelOffset + k, and each copied sample is
  // renumbered to that channel.
  for (size_t k = 0; k < std::min(width, sources.size()); ++k) {
    const Wide channel = Wide{channelOffset} + static_cast<Wide>(k);
    // A channel the aggregate does not have receives nothing.
    if (channel < 0 || channel >= static_cast<Wide>(targets.size())) continue;
    const SampleChannel& from = *sources[k];
    const size_t count = from.size();
    if (count == 0) continue;
    // Extended first: the source may be the very list that grows.
    SampleValue* to = targets[static_cast<size_t>(channel)]->extend(count);
    // A source whose samples are all plain is read as one array. Otherwise each sample is read
    // through at().
    const SampleValue* plain = from.allPlain() ? from.plainData() : nullptr;
    for (size_t i = 0; i < count; ++i) {
      to[i] = plain ? plain[i] : from.at(i);
      to[i].channelIndex = static_cast<int32_t>(channel);
    }
  }
}

// Nothing is sent when no aggregate can be built.
void PackageDecoder::sendImuAggregate(BatchSink& buf) {
  if (SigframeData* aggregate = getImuAggregate()) buf.sendSigframe(*aggregate);
}

// Returns the frame's lists to the spares through dropChannelLists.
void PackageDecoder::recyclePendingSamples(SigframeData& sigFrame) { dropChannelLists(sigFrame); }

// Quaternion channels 1 to 3 hold the decoded vector part. This appends the scalar part to channel
// 0 and roll, pitch and yaw to Euler channels 0 to 2.
void PackageDecoder::completeQuaternions(SigframeData& quaternion, SigframeData& euler) {
  auto& q = quaternion.channelSamples.channels;
  auto& e = euler.channelSamples.channels;
  if (q.empty()) return;  // nothing decoded into the block yet
  if (q.size() < 4 || e.size() < 3) {
    logUnexpected(std::length_error("quaternion or Euler block without its channel lists"));
    return;
  }
  // Exactly the positions whose scalar part is missing: channel 0 and the Euler
  // channels then line up with channels 1 to 3 whatever loss filling or released
  // early packages added before or after this package's samples.
  const size_t first = q[0]->size();
  const size_t end = std::min({q[1]->size(), q[2]->size(), q[3]->size()});
  // Example: channel 0 holding 8 and the vector channels 12 completes positions 8 to 11.
  for (size_t i = first; i < end; ++i) {
    const SampleValue xs = q[1]->at(i);
    const std::array<double, 4> values = completeQuaternion(xs.data, q[2]->at(i).data, q[3]->at(i).data);
    // c 0 writes quaternion channel 0, and c 1 to 3 write Euler channels 0 to 2 with channel
    // indices 0 to 2.
    for (int c = 0; c < 4; ++c)
      setCompleted((c == 0 ? *q[0] : *e[static_cast<size_t>(c - 1)]).emplace(), values[static_cast<size_t>(c)],
                   c == 0 ? 0 : c - 1, xs);
  }
}

// Counts read like "4,4,-1": held positions per sub-stream, with -1 where a sub-stream's own
// channels disagree.
void PackageDecoder::noteImuLeftOut(const SigframeData& aggregate, const ImuPart* parts, size_t partCount) {
  std::string counts;
  for (size_t i = 0; i < partCount; ++i)
    counts += (i ? "," : "") + text(heldPositions(*parts[i].source, parts[i].width));
  // A stream that falls silent this way is seen in the log: the first time after the
  // streams were cleared, then at most once per interval, with the count left out since.
  ++state_.imuLeftOut;
  const double now = state_.wallClock();
  const double warned = state_.imuLeftOutWarned;
  // A NaN time means no warning since the streams were cleared.
  if (std::isnan(warned) || !(now - warned < kImuLeftOutWarnInterval)) {
    std::string line = "IMU package left out of the aggregate for every sub-stream: they hold different positions (" +
                       counts + ")";
    // The count includes this package.
    if (state_.imuLeftOut > 1) line += "; " + text(state_.imuLeftOut) + " packages left out since the last warning";
    state_.log->write(kLevelWarning, line);
    state_.imuLeftOut = 0;
    state_.imuLeftOutWarned = now;
  }
  if (state_.log->dataEnabled())
    logData("IMU sub-streams disagree, package left out of the aggregate|MAC|" + state_.deviceMac + "|CHANNELS|" +
            text(aggregate.channelCount) + "|POSITIONS|" + counts);
}

void PackageDecoder::mergeImuIntoAggregate(SigframeData& aggregate, SigframeData& acc, SigframeData& gyro,
                                           SigframeData* euler, SigframeData* quaternion) {
  // Each sub-stream owns a fixed run of aggregate channels.
  const std::array<ImuPart, 4> parts{{{&acc, 0, 3}, {&gyro, 3, 3}, {euler, 6, 3}, {quaternion, 9, 4}}};
  const size_t partCount = quaternion ? 4 : 2;
  // A package goes in only when every sub-stream holds the same number of positions
  // in each of its channels and together they fill every aggregate channel.
  bool agree = aggregate.channelCount == (quaternion ? 13 : 6);
  int64_t positions = 0;
  for (size_t i = 0; i < partCount; ++i) {
    const int64_t held = heldPositions(*parts[i].source, parts[i].width);
    // Every sub-stream must match the first one's count. Example: ACC 4 and gyro 4 give 4, while
    // ACC 4 and gyro 3 leave the package out.
    if (held < 0 || (i > 0 && held != positions)) agree = false;
    positions = held;
  }
  // Agreement on zero positions copies nothing and warns of nothing.
  if (agree && positions > 0) {
    ensureChannelLists(aggregate, static_cast<size_t>(aggregate.channelCount));
    for (size_t i = 0; i < partCount; ++i)
      copyChannels(aggregate, *parts[i].source, parts[i].offset, static_cast<size_t>(parts[i].width));
  } else if (!agree) {
    noteImuLeftOut(aggregate, parts.data(), partCount);
  }
  // Whatever a sub-stream holds now is either in the aggregate or dropped with the
  // package: nothing is kept back to drift against the other channels.
  for (size_t i = 0; i < partCount; ++i) recyclePendingSamples(*parts[i].source);
}

bool PackageDecoder::mergeImuDirectly(Bytes data, SigframeData& aggregate, SigframeData& acc, SigframeData& gyro,
                                      SigframeData* euler, SigframeData* quaternion) {
  constexpr int64_t kMostPositions = kImuMostPositions;  // the staging below lives on the stack
  // The package's positions are taken from ACC's count. Every other part must match it.
  const int64_t positions = acc.packageSampleCount;
  const bool withQuaternion = quaternion != nullptr;
  const int64_t frame = withQuaternion ? 24 : 12;
  // Every refusal returns before any state is changed, so the caller can take the general road
  // with the same package.
  if (!state_.isDataTransfering || positions <= 0 || positions > kMostPositions ||
      aggregate.channelCount != (withQuaternion ? 13 : 6))
    return false;
  // Only where the general road is sure to end the same way: distinct descriptors, none
  // holding lists or parked packages, each taking exactly this package as its next.
  struct Part {
    SigframeData* f;
    int64_t offset;            // of its first value in a frame
    int64_t channels;          // the descriptor's channel count
    uint64_t carried;          // which of them the package carries
  };
  // Each part's byte offset from the package start, its channel count and its carried mask. The
  // quaternion carries channels 1 to 3 (its vector part), and its scalar is computed.
  const std::array<Part, 3> parts{{{&acc, 3, 3, 0b111}, {&gyro, 9, 3, 0b111}, {quaternion, 15, 4, 0b1110}}};
  std::array<ValueCodec, 3> codecs;
  const size_t partCount = withQuaternion ? 3 : 2;
  // Descriptors that alias each other are left to the general road, whose lists are grown one by
  // one.
  if (&acc == &gyro || &aggregate == &acc || &aggregate == &gyro) return false;
  if (withQuaternion && (euler == quaternion || euler == &acc || euler == &gyro || quaternion == &acc ||
                         quaternion == &gyro || euler == &aggregate || quaternion == &aggregate ||
                         !euler->channelSamples.channels.empty()))
    return false;
  for (size_t i = 0; i < partCount; ++i) {
    const Part& part = parts[i];
    const SigframeData& f = *part.f;
    const uint64_t channelBits = (uint64_t{1} << part.channels) - 1;
    if (f.packageSampleCount != positions || f.channelCount != part.channels ||
        (f.channelMask & channelBits) != part.carried || f.minPackageSampleCount <= 0 || !(f.K > 0) ||
        f.lastPackageCounter < 0 || !f.channelSamples.channels.empty())
      return false;
    codecs[i] = codecFor(f.resolutionBits, f.resolutionSigned != 0);
    // Three values filling the frame's share: the length check and the bounds hold.
    if (3 * codecWidth(codecs[i]) != (i == 2 ? 12 : 6)) return false;
    if (f.packageIndexLength != 1 && f.packageIndexLength != 2) return false;
    const int64_t index = f.packageIndexLength == 2 ? int64_t{data[1]} | (int64_t{data[2]} << 8) : int64_t{data[1]};
    // Each part must take this package as its next, so no loss filling or parking is needed.
    if (!consecutive(f.lastPackageIndex, index, f.packageIndexLength == 2 ? 65535 : 255)) return false;
    const PendingList* pending = state_.pendingPackages.find(&f);
    // A part with no pending list at all is also left to the general road.
    if (!pending || !pending->empty()) return false;
  }

  // Nothing below refuses the package. The completion starts first, for the work up to
  // its library calls to cover its square roots.
  CompletionBlock completion;
  if (withQuaternion) {
    double vector[3][kMostPositions];
    // Stages x, y and z for every position from the quaternion share of each frame.
    forCodec(codecs[2], []<ValueCodec C>() { return &readVectorPart<C>; })(
        data.data() + parts[2].offset, frame, static_cast<size_t>(positions), quaternion->K, vector);
    startCompletion(vector, positions, completion);
  }
  std::array<ImuShare, 3> shares;
  double times[3][kMostPositions];
  int32_t indices[3][kMostPositions];
  std::array<const double*, 3> timeOf;
  std::array<const int32_t*, 3> indexOf;
  const std::optional<double> start = streamStart(state_);
  for (size_t i = 0; i < partCount; ++i) {
    const SigframeData& f = *parts[i].f;
    ImuShare& share = shares[i];
    // Sub-streams of one rate and count share their indices and times.
    const SigframeData* previous = i > 0 ? parts[i - 1].f : nullptr;
    // Example: ACC and gyro at counter 7 and rate 100 give gyro ACC's arrays without recomputing
    // them.
    if (previous && previous->sampleRate == f.sampleRate && previous->lastPackageCounter == f.lastPackageCounter) {
      timeOf[i] = timeOf[i - 1];
      indexOf[i] = indexOf[i - 1];
    } else {
      const TimeBase time = timeBaseOf(start, f);
      const int64_t first = wrapMul(f.lastPackageCounter, f.packageSampleCount);
      for (int64_t p = 0; p < positions; ++p) {
        const int64_t sampleIndex = wrapAdd(first, p);
        times[i][p] = time.at(sampleIndex);
        indices[i][p] = static_cast<int32_t>(sampleIndex);
      }
      timeOf[i] = times[i];
      indexOf[i] = indices[i];
    }
    for (int32_t j = 0; j < 3; ++j) {
      // Only the impedance and saturation are wanted. The quaternion's shares use its channels 1
      // to 3.
      const ChannelTarget target = targetFor(state_, f, i == 2 ? j + 1 : j, nullptr, 0);
      share.impedance[j] = target.impedance;
      share.saturation[j] = target.saturation;
    }
  }
  // Indices and counters advance before any list grows, as decodeOnePackage would leave them.
  for (size_t i = 0; i < partCount; ++i) {
    SigframeData& f = *parts[i].f;
    f.lastPackageIndex = f.packageIndexLength == 2 ? int64_t{data[1]} | (int64_t{data[2]} << 8) : int64_t{data[1]};
    f.lastPackageCounter = wrapAdd(f.lastPackageCounter, 1);
  }
  clearIllegalJumpTimer();

  if (aggregate.channelSamples.channels.size() < static_cast<size_t>(aggregate.channelCount))
    ensureChannelLists(aggregate, static_cast<size_t>(aggregate.channelCount));
  // In channel order, as the general road's copy appends: lists that stand in two places
  // end up alike.
  SharedChannel* lists = aggregate.channelSamples.channels.data();
  const size_t count = static_cast<size_t>(positions);
  const auto appendShare = [&](size_t i, int32_t first) {
    forCodec(codecs[i], []<ValueCodec C>() { return &appendImuShare<C>; })(
        lists, first, data.data() + parts[i].offset, frame, count, parts[i].f->K, timeOf[i], indexOf[i], shares[i]);
  };
  // Layout: ACC in channels 0 to 2, gyro in 3 to 5, roll, pitch and yaw in 6 to 8, w in 9 and the
  // vector part in 10 to 12.
  appendShare(0, 0);
  appendShare(1, 3);
  if (withQuaternion) {
    // A completed position takes its place in the stream from the vector part's; it
    // has no raw value.
    double angles[3][kMostPositions];
    finishCompletion(completion, positions, angles);
    // values[3] is w, which lands in channel 9 after the three angles.
    const double* values[4] = {angles[0], angles[1], angles[2], completion.w};
    for (int32_t k = 0; k < 4; ++k) {
      SampleValue* to = lists[6 + k]->appendUnwritten(count);
      for (size_t p = 0; p < count; ++p)
        writeSample(to + p, timeOf[2][p], values[k][p], 0.0, 0.0, 0, indexOf[2][p], 6 + k);
    }
    appendShare(2, 10);
  }
  // Takes the loss count of the last part, as the general road's order leaves it.
  aggregate.lostPackageCount = withQuaternion ? quaternion->lostPackageCount : gyro.lostPackageCount;
  return true;
}

// Sends only a package that decoded something, and reports Repeated as accepted.
bool PackageDecoder::checkAndSend(Bytes data, SigframeData& f, int64_t dataOffset, int64_t dataGap,
                                  BatchSink& buf) {
  const ReadSamplesResult result = checkReadSamples(data, &f, dataOffset, dataGap);
  if (result == ReadSamplesResult::OK) buf.sendSigframe(f);
  return result != ReadSamplesResult::Error;
}

bool PackageDecoder::processImuSamples(Bytes data, BatchSink& buf, const ErrorCallback& onError) {
  SigframeData& acc = state_.descriptor(SigframeType::KINDTAG_ACC);
  SigframeData& gyro = state_.descriptor(SigframeType::KINDTAG_GYRO);
  const bool withQuaternion = state_.isContainQAT6;
  SigframeData* quaternion = withQuaternion ? &state_.descriptor(SigframeType::KINDTAG_QUATERNION) : nullptr;
  SigframeData* euler = withQuaternion ? &state_.descriptor(SigframeType::KINDTAG_EULER) : nullptr;
  // Checks the whole frame layout once, against ACC's sample count, before any part is touched.
  if (!completeImuPacket(data, acc, quaternion, 3)) {
    if (onError) onError("Incomplete IMU packet received");
    return false;
  }
  SigframeData* aggregate = builtImuAggregate(state_);
  if (!aggregate) aggregate = getImuAggregate();
  // The bytes between one part's values and the next frame's: 12 - 6 without the quaternion and 24
  // - 6 with it.
  const int64_t gap = withQuaternion ? 18 : 6;

  if (aggregate && mergeImuDirectly(data, *aggregate, acc, gyro, euler, quaternion)) {
    buf.sendSigframe(*aggregate);
    return true;
  }
  if (!aggregate) {
    // Every sub-stream is a stream of its own.
    const bool accepted = checkAndSend(data, acc, 3, gap, buf);
    // ACC is checked before the &&, so gyro is decoded even when ACC was refused.
    bool ok = checkAndSend(data, gyro, 9, gap, buf) && accepted;
    if (withQuaternion) {
      if (euler->channelSamples.channels.empty()) ensureChannelLists(*euler, 3);
      // The quaternion is decoded without being sent. Both blocks go out after completion,
      // whatever the result.
      if (checkReadSamples(data, quaternion, 15, 12) == ReadSamplesResult::Error) ok = false;
      completeQuaternions(*quaternion, *euler);
      buf.sendSigframe(*quaternion);
      buf.sendSigframe(*euler);
    }
    return ok;
  }

  // General road: each sub-stream is decoded into its own lists, and the merge then copies or
  // drops them.
  const ReadSamplesResult accResult = checkReadSamples(data, &acc, 3, gap);
  const ReadSamplesResult gyroResult = checkReadSamples(data, &gyro, 9, gap);
  bool ok = accResult != ReadSamplesResult::Error && gyroResult != ReadSamplesResult::Error;
  if (withQuaternion) {
    if (euler->channelSamples.channels.empty()) ensureChannelLists(*euler, 3);
    if (checkReadSamples(data, quaternion, 15, 12) == ReadSamplesResult::Error) ok = false;
    completeQuaternions(*quaternion, *euler);
  }
  mergeImuIntoAggregate(*aggregate, acc, gyro, euler, quaternion);
  // The aggregate's loss count is that of the last sub-stream a package would copy.
  if (accResult == ReadSamplesResult::OK) aggregate->lostPackageCount = acc.lostPackageCount;
  if (gyroResult == ReadSamplesResult::OK) aggregate->lostPackageCount = gyro.lostPackageCount;
  if (withQuaternion) aggregate->lostPackageCount = quaternion->lostPackageCount;
  buf.sendSigframe(*aggregate);
  return ok;
}

}  // namespace corvix::parsewell
