// A data block: one multi-channel batch of samples of one kind from one device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pyutil/export.h"
#include "sigframe/kindtag.h"
#include "sigframe/sample.h"

namespace corvix {

// The block's list of channel lists. Emptied in place, never replaced, so every
// holder of it sees the same list.
struct ChannelList {
  std::vector<SharedChannel> channels;
};

struct CORVIX_EXPORT SigframeData {
  std::optional<std::string> deviceMac{std::string()};  // no value is allowed
  uint8_t kindTag = static_cast<uint8_t>(Kindtag::NTF_EEG);
  double sampleRate = 0.0;
  int64_t channelCount = 0;
  int64_t packageSampleCount = 0;
  int64_t packageIndexLength = 2;
  ChannelList channelSamples;
  int64_t lastPackageCounter = 0;
  int64_t lastPackageIndex = 0;
  int64_t lostPackageCount = 0;
  int64_t resolutionBits = 0;
  int64_t resolutionSigned = 0;
  uint64_t channelMask = 0;
  int64_t minPackageSampleCount = 0;
  double K = 0.0;
  // Stream-start anchors, stamped at delivery; the FlatBuffers form does not hold them.
  int64_t startTimeStamp = 0;
  int64_t delay = 0;
  double startTimeSec = 0.0;

  // Back to construction values; the channel list is emptied in place.
  void reset();
  // Restarts package tracking and drops the samples; the stream's parameters stay.
  void clear();
  // An independent copy: new channel lists and new samples, anchors included.
  SigframeData clone() const;
};

}  // namespace corvix
