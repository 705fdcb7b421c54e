/*
 * Keeps the pool's two first-in-first-out stores: shared block objects in one, and in the other
 * sample objects, where null entries are plain samples that hold nothing until taken.
 * acquireSigframe lends a reset block; releaseSigframe first passes each channel's samples to
 * releaseChannel, then takes the block back. Samples leave through takeSample (directly or via
 * appendSample and takeSamplesFor) and return through releaseSample. Both returns stop at the
 * store's cap, and anything over it is dropped.
 */
#include "framevault/framevault.h"

#include <algorithm>

namespace corvix {

Framevault::Framevault(int64_t sigframeSlots, int64_t samplesPerSlot)
    : sigframeSlots_(sigframeSlots), samplesPerSlot_(samplesPerSlot) {
  // A count of zero or less runs no iterations, so the store starts empty.
  for (int64_t i = 0; i < sigframeSlots; ++i) frames_.push_back(std::make_shared<SigframeData>());
  // resize fills the store with null entries, so it starts with samplesPerSlot plain samples and
  // no sample objects.
  if (samplesPerSlot > 0) samples_.resize(static_cast<size_t>(samplesPerSlot));
}

Framevault::SharedFrame Framevault::acquireSigframe() {
  // An empty store never fails: the caller gets a new block, and the pool keeps no record of it.
  if (frames_.empty()) return std::make_shared<SigframeData>();
  SharedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  frame->reset();
  return frame;
}

void Framevault::releaseSigframe(const SharedFrame& frame) {
  if (!frame) return;
  // Samples go back before the channel list is cleared; releaseChannel stops once the sample store
  // is full.
  for (const SharedChannel& channel : frame->channelSamples.channels) releaseChannel(*channel);
  frame->channelSamples.channels.clear();
  frame->reset();
  // With the store at its cap, the block is not kept and is freed when the caller's last reference
  // goes.
  if (static_cast<int64_t>(frames_.size()) < sigframeSlots_) frames_.push_back(frame);
}

bool Framevault::takeSample(SharedSample& shared) {
  if (samples_.empty()) return false;
  shared = std::move(samples_.front());
  samples_.pop_front();
  // A null entry stays null, so true with a null `shared` means a plain sample was used up.
  if (shared) *shared = SampleValue();
  return true;
}

void Framevault::appendSample(SampleChannel& channel, const SampleValue& value) {
  SharedSample shared;
  // If the store holds one null entry, takeSample pops it and returns true with null, so the value
  // is pushed as a plain sample and the store is left empty.
  if (takeSample(shared) && shared) {
    *shared = value;
    channel.push(std::move(shared));
  } else {
    channel.push(value);
  }
}

void Framevault::takeSamplesFor(SigframeData& frame) {
  for (const SharedChannel& channel : frame.channelSamples.channels) {
    // Stops when the store runs out, so later samples in the block stay as they were built.
    for (size_t i = 0; i < channel->size() && !samples_.empty(); ++i) {
      SharedSample shared = std::move(samples_.front());
      samples_.pop_front();
      // A null entry is used up but leaves the slot's sample as it is.
      if (!shared) continue;
      *shared = channel->at(i);
      channel->set(i, std::move(shared));
    }
  }
}

void Framevault::dropSamples(size_t count) {
  // The count is clamped, so asking for more than the store holds empties it.
  count = std::min(count, samples_.size());
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
}

void Framevault::releaseSample(const SharedSample& sample) {
  // A full store drops the sample, so the store never grows past samplesPerSlot.
  if (static_cast<int64_t>(samples_.size()) >= samplesPerSlot_) return;
  if (sample) *sample = SampleValue();
  samples_.push_back(sample);
}

void Framevault::releaseChannel(const SampleChannel& channel) {
  for (size_t i = 0; i < channel.size(); ++i) {
    // Once the store is full, the rest of the channel is skipped rather than dropped one by one.
    if (static_cast<int64_t>(samples_.size()) >= samplesPerSlot_) return;
    releaseSample(channel.sharedAt(i));
  }
}

}  // namespace corvix
