/*
 * Builds one device's decoder state, reads and sets the illegal-jump timer, swaps stream
 * descriptors, routes motion packages and clears what the decoder holds. Swapping out a descriptor
 * drops the packages parked under the old one.
 */
#include "parsewell/decoder_state.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace corvix::parsewell {

double wallClockSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A null log becomes a silent one, so `log` is never null. The slots are filled under `mutex`
// because they are guarded by it.
DecoderState::DecoderState(std::string mac, std::shared_ptr<DecoderLog> decoderLog)
    : deviceMac(std::move(mac)),
      log(decoderLog ? std::move(decoderLog) : std::make_shared<SilentDecoderLog>()) {
  MutexLock lock(mutex);
  for (Descriptor& slot : sigFrames) slot = std::make_shared<SigframeData>();
}

std::optional<double> DecoderState::illegalJumpStartTime() const {
  const double seconds = illegalJumpStart.load();
  // kNoTime is NaN and never compares equal to itself, so only isnan can tell "no timer".
  if (std::isnan(seconds)) return std::nullopt;
  return seconds;
}

void DecoderState::setIllegalJumpStartTime(std::optional<double> seconds) {
  illegalJumpStart.store(seconds ? *seconds : kNoTime);
}

void DecoderState::replaceDescriptor(SigframeType slot, Descriptor fresh) {
  if (!fresh) throw std::invalid_argument("a stream descriptor slot cannot be empty");
  Descriptor& held = sigFrames[static_cast<size_t>(slot)];
  // Parked packages are dropped by the old descriptor's pointer. Putting back the same object
  // keeps them.
  if (held != fresh) pendingPackages.remove(held.get());
  held = std::move(fresh);
}

void DecoderState::replaceSeparateMotion(SeparateMotion which, Descriptor fresh) {
  Descriptor& held = separateMotion[static_cast<size_t>(which)];
  if (held && held != fresh) pendingPackages.remove(held.get());
  held = std::move(fresh);
}

SigframeData& DecoderState::routedDescriptor(SigframeType slot) {
  std::optional<SeparateMotion> which;
  if (slot == SigframeType::KINDTAG_ACC) which = SeparateMotion::Acc;
  if (slot == SigframeType::KINDTAG_GYRO) which = SeparateMotion::Gyro;
  if (slot == SigframeType::KINDTAG_EULER) which = SeparateMotion::Euler;
  // Only the accelerometer, gyroscope and Euler slots can be redirected, and only when a separate
  // descriptor is held.
  if (which && separateMotion[static_cast<size_t>(*which)]) return *separateMotion[static_cast<size_t>(*which)];
  return descriptor(slot);
}

void DecoderState::clear() {
  for (Descriptor& descriptor : sigFrames) descriptor->clear();
  if (sigframeImu) sigframeImu->clear();
  for (Descriptor& descriptor : separateMotion)
    if (descriptor) descriptor->clear();
  impedanceData.clear();
  saturationData.clear();
  pendingPackages.clear();
  imuLeftOut = 0;
  imuLeftOutWarned = kNoTime;
}

}  // namespace corvix::parsewell
