/*
 * Answers a view's list questions from whichever source it holds: the SigframeData when block_ is
 * set, otherwise the flat runs keptLists gave.
 */
#include "sigframe/block_view.h"

namespace corvix {

// deviceMac points into the block's own string, so the block must outlive the view; a block
// without a MAC gives an empty view and hasMac false.
BlockView::BlockView(const SigframeData& block)
    : deviceMac(block.deviceMac ? std::string_view(*block.deviceMac) : std::string_view()),
      hasMac(block.deviceMac.has_value()),
      kindTag(block.kindTag),
      sampleRate(block.sampleRate),
      channelCount(block.channelCount),
      packageSampleCount(block.packageSampleCount),
      packageIndexLength(block.packageIndexLength),
      lastPackageCounter(block.lastPackageCounter),
      lastPackageIndex(block.lastPackageIndex),
      lostPackageCount(block.lostPackageCount),
      resolutionBits(block.resolutionBits),
      resolutionSigned(block.resolutionSigned),
      minPackageSampleCount(block.minPackageSampleCount),
      channelMask(block.channelMask),
      K(block.K),
      startTimeStamp(block.startTimeStamp),
      delay(block.delay),
      startTimeSec(block.startTimeSec),
      block_(&block) {}

size_t BlockView::listSize(size_t list) const {
  if (block_) {
    const SharedChannel& channel = block_->channelSamples.channels[list];
    // A channel with no pointer counts as a list of no samples.
    return channel ? channel->size() : 0;
  }
  return counts_[list];
}

const SampleValue& BlockView::sample(size_t list, size_t i) const {
  if (block_) return block_->channelSamples.channels[list]->at(i);
  size_t at = i;
  // Skips the runs of all earlier lists: for counts {3, 2}, sample (1, 1) sits at 3 + 1 = 4.
  for (size_t c = 0; c < list; ++c) at += counts_[c];
  return samples_[at];
}

}  // namespace corvix
