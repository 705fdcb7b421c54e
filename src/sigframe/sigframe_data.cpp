/*
 * Manages a block's lifecycle. reset rebuilds every field from the defaults. clear keeps the
 * stream parameters but drops the samples and the package tracking. clone makes a copy that shares
 * no channel with its source.
 */
#include "sigframe/sigframe_data.h"

#include <memory>
#include <utility>

namespace corvix {

void SigframeData::reset() {
  // The channel list is a member, so its identity survives the assignment.
  *this = SigframeData();
}

void SigframeData::clear() {
  channelSamples.channels.clear();
  // Unlike construction, which leaves this at 0, clear sets it to -1.
  lastPackageCounter = -1;
  lastPackageIndex = 0;
  lostPackageCount = 0;
}

SigframeData SigframeData::clone() const {
  SigframeData copy;
  copy.deviceMac = deviceMac;
  copy.kindTag = kindTag;
  copy.sampleRate = sampleRate;
  copy.channelCount = channelCount;
  copy.packageSampleCount = packageSampleCount;
  copy.packageIndexLength = packageIndexLength;
  copy.lastPackageCounter = lastPackageCounter;
  copy.lastPackageIndex = lastPackageIndex;
  copy.lostPackageCount = lostPackageCount;
  copy.resolutionBits = resolutionBits;
  copy.resolutionSigned = resolutionSigned;
  copy.channelMask = channelMask;
  copy.minPackageSampleCount = minPackageSampleCount;
  copy.K = K;
  copy.startTimeStamp = startTimeStamp;
  copy.delay = delay;
  copy.startTimeSec = startTimeSec;
  copy.channelSamples.channels.reserve(channelSamples.channels.size());
  // Each channel is rebuilt sample by sample into a new list, so later pushes to either block
  // never reach the other.
  for (const SharedChannel& channel : channelSamples.channels) {
    auto fresh = std::make_shared<SampleChannel>();
    fresh->reserve(channel->size());
    for (size_t i = 0; i < channel->size(); ++i) fresh->push(channel->at(i));
    copy.channelSamples.channels.push_back(std::move(fresh));
  }
  return copy;
}

}  // namespace corvix
