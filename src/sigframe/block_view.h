// A data block read in place: its fields, and its channel lists as runs of samples. It
// views a SigframeData, or a block kept in other memory (the pump's kept batches), which
// native readers then read without a SigframeData, its list objects and its MAC text being
// built for them. Valid while what it views is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pyutil/export.h"
#include "sigframe/sigframe_data.h"

namespace corvix {

struct CORVIX_EXPORT BlockView {
  BlockView() = default;
  // `block` as it is; its plain or shared samples alike.
  explicit BlockView(const SigframeData& block);

  std::string_view deviceMac;
  bool hasMac = true;  // false: the block carries no MAC at all
  uint8_t kindTag = 0;
  double sampleRate = 0.0;
  int64_t channelCount = 0, packageSampleCount = 0, packageIndexLength = 0, lastPackageCounter = 0;
  int64_t lastPackageIndex = 0, lostPackageCount = 0, resolutionBits = 0, resolutionSigned = 0;
  int64_t minPackageSampleCount = 0;
  uint64_t channelMask = 0;
  double K = 0.0;
  int64_t startTimeStamp = 0, delay = 0;
  double startTimeSec = 0.0;

  size_t listCount() const { return block_ ? block_->channelSamples.channels.size() : lists_; }
  size_t listSize(size_t list) const;
  const SampleValue& sample(size_t list, size_t i) const;

  // The lists of a block kept apart from a SigframeData: `lists` of `counts[c]` samples
  // each, one run after another from `samples`.
  void keptLists(size_t lists, const uint32_t* counts, const SampleValue* samples) {
    block_ = nullptr;
    lists_ = lists;
    counts_ = counts;
    samples_ = samples;
  }

 private:
  const SigframeData* block_ = nullptr;
  size_t lists_ = 0;
  const uint32_t* counts_ = nullptr;
  const SampleValue* samples_ = nullptr;
};

}  // namespace corvix
