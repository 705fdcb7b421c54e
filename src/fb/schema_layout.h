// Binary layout of the data-block schema (src/fb/sigframe.fbs): the slots of
// table sensor.fb.Sigframe and the field offsets of struct sensor.fb.Sample.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvix::fb {

// Field slots of table Sigframe, in schema order.
enum class SigframeSlot : int {
  DeviceMac = 0,
  Kindtag,
  LastPackageCounter,
  LastPackageIndex,
  LostPackageCount,
  ResolutionBits,
  ResolutionSigned,
  SampleRate,
  ChannelCount,
  ChannelMask,
  MinPackageSampleCount,
  PackageSampleCount,
  PackageIndexLength,
  K,
  Samples,
  SamplesPerChannel,
};
inline constexpr int sigframeSlotCount = 16;

// Where a slot's entry lies in the table's vtable (after its two 16-bit sizes).
constexpr std::uint16_t vtableOffset(SigframeSlot slot) {
  return static_cast<std::uint16_t>(4 + 2 * static_cast<int>(slot));
}

// Elements of the vector samplesPerChannel.
inline constexpr std::size_t samplesPerChannelElementSize = 4;
inline constexpr std::size_t samplesPerChannelAlignment = 4;

// Struct Sample: 33 bytes of fields padded to 40 by the 8-byte alignment of
// its time field, so vector elements lie 40 bytes apart.
namespace sample_layout {
inline constexpr std::size_t size = 40;
inline constexpr std::size_t alignment = 8;
inline constexpr std::size_t padding = 7;
inline constexpr std::size_t absTimeStampInSec = 0;  // double
inline constexpr std::size_t channelIndex = 8;       // int32
inline constexpr std::size_t sampleIndex = 12;       // int32
inline constexpr std::size_t rawData = 16;           // int32
inline constexpr std::size_t data = 20;              // float
inline constexpr std::size_t impedance = 24;         // float
inline constexpr std::size_t saturation = 28;        // float
inline constexpr std::size_t isLost = 32;            // bool byte, true when not 0
}  // namespace sample_layout

}  // namespace corvix::fb
