/*
 * Recognises stream-start markers in recorded records and tracks the configuration in force, so a
 * reader knows when to load one again; fed() sets the flags that loaded() and reloaded() clear.
 */
#include "tapewright/recorded_streams.h"

#include <cstring>

#include "armvale/protocol.h"
#include "tapewright/record_format.h"

namespace corvix::tapewright {

bool isStreamStart(int64_t kind, std::span<const uint8_t> payload) {
  static constexpr char kStart[] = "stream_start";
  if (kind == kRecordEvent)
    return payload.size() == sizeof kStart - 1 && std::memcmp(payload.data(), kStart, payload.size()) == 0;
  // Needs at least five bytes: the command byte, then a little-endian 32-bit mask.
  if (kind != kRecordCommandSent || payload.size() <= 4 ||
      payload[0] != static_cast<uint8_t>(armvale::Command::SET_DATA_NOTIF_SWITCH))
    return false;
  return loadLe32(payload.data() + 1) != 0;
}

// A differing configuration, or one met while nothing is known or a stream is opening, is loaded.
bool StreamConfig::loads(const ConfigValue& config) const { return opening_ || !inForce_ || !(*inForce_ == config); }

void StreamConfig::loaded(ConfigValue config) {
  inForce_ = std::move(config);
  fedSinceLoad_ = false;
}

bool StreamConfig::startReloads() {
  opening_ = true;
  return fedSinceLoad_ && inForce_;
}

}  // namespace corvix::tapewright
