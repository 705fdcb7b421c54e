// The object pool of one data context: data blocks and samples lent out and taken
// back, so the per-notification path reuses objects instead of building new ones.
//
// Stores are first in, first out. An empty store never fails (a new object is made);
// a full store never grows (the returned object is dropped). Everything lent out is
// at its defaults. The pool keeps no record of what it lent and takes back objects it
// did not make. It has no lock: one data context uses it from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "pyutil/export.h"
#include "sigframe/flatbuffer_codec.h"
#include "sigframe/sigframe_data.h"

namespace corvix {

class CORVIX_EXPORT Framevault {
 public:
  using SharedFrame = std::shared_ptr<SigframeData>;
  using SharedSample = SampleChannel::SharedSample;

  // Counts of zero or less build nothing; the counts are also the stores' caps.
  Framevault(int64_t sigframeSlots, int64_t samplesPerSlot);

  int64_t sigframeSlots() const { return sigframeSlots_; }
  int64_t samplesPerSlot() const { return samplesPerSlot_; }
  size_t freeSigframes() const { return frames_.size(); }
  size_t freeSamples() const { return samples_.size(); }
  const std::deque<SharedFrame>& frameStore() const { return frames_; }

  SharedFrame acquireSigframe();
  // Hands the block's samples to the sample store (as far as it has room), empties
  // the block's channel list, resets it and keeps it if the block store has room.
  void releaseSigframe(const SharedFrame& frame);

  // Takes a sample from the store. Returns false when the store was empty. Otherwise
  // `shared` is the stored sample object (reset), or null for a plain pooled sample.
  bool takeSample(SharedSample& shared);
  // Appends `value` to `channel` in a sample taken from the store, or a new one.
  void appendSample(SampleChannel& channel, const SampleValue& value);
  // For a block built without the store: its samples take the store's places as a
  // rebuild through a PooledSamples sink would, in channel order, the first ones first;
  // a stored sample object gets the value and stands in the slot.
  void takeSamplesFor(SigframeData& frame);
  // Takes up to `count` samples from the store and lets them go, as a block built of them
  // and dropped by its consumer would.
  void dropSamples(size_t count);
  // Gives one sample back (null for a plain one); dropped when the store is full.
  void releaseSample(const SharedSample& sample);
  void releaseChannel(const SampleChannel& channel);

 private:
  int64_t sigframeSlots_;
  int64_t samplesPerSlot_;
  std::deque<SharedFrame> frames_;
  // Null entries are plain samples: they carry nothing but their count until taken.
  std::deque<SharedSample> samples_;
};

// Decoded samples drawn from a pool.
class PooledSamples final : public SampleSink {
 public:
  explicit PooledSamples(Framevault& pool) : pool_(pool) {}
  void append(SampleChannel& channel, const SampleValue& value) override {
    pool_.appendSample(channel, value);
  }

 private:
  Framevault& pool_;
};

}  // namespace corvix
