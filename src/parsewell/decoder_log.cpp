/*
 * Implements the facility-backed decoder log: data-level lines are dropped unless the facility's
 * switch is on, and the device's profile is looked up by MAC until one is found, then reused for
 * later writes.
 */
#include "parsewell/decoder_log.h"

#include <utility>

#include "parsewell/decoder_types.h"
#include "scrivlet/log_record.h"
#include "scrivlet/scrivlet_core.h"

namespace corvix::parsewell {

ScrivletDecoderLog::ScrivletDecoderLog(ScrivletCore& facility, std::string mac)
    : facility_(facility), mac_(std::move(mac)) {}

bool ScrivletDecoderLog::dataEnabled() const {
  return facility_.dataLogEnabled.load(std::memory_order_relaxed);
}

void ScrivletDecoderLog::write(int level, std::string_view msg, const std::string* failure) {
  if (level == kLevelData && !dataEnabled()) return;
  ProfileState* profile = profile_.load(std::memory_order_acquire);
  // An empty MAC never triggers a lookup. A miss leaves the pointer null, so the next write tries
  // again.
  if (!profile && !mac_.empty()) {
    profile = facility_.findProfile(mac_);
    if (profile) profile_.store(profile, std::memory_order_release);
  }
  facility_.emitFor(profile, level, kLogTag, msg, failure);
}

}  // namespace corvix::parsewell
