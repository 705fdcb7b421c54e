/*
 * Converts Python arguments into samples, sample lists, channel sets and blocks, raising a
 * TypeError that names the argument when a value has the wrong type. Sample lists are built from
 * samples, and channel sets from sample lists, so one bad sample anywhere in a nested iterable
 * fails the whole conversion.
 */
#include "sigframe/python_types.h"

#include <memory>
#include <vector>

#include "pyutil/convert.h"

namespace corvix::py {

SampleChannel::SharedSample sampleFromPython(nb::handle value, const char* name) {
  SampleChannel::SharedSample sample;
  if (!nb::try_cast(value, sample) || !sample) raiseArgumentType(name, "Sample", value);
  return sample;
}

SharedChannel channelFromPython(nb::handle value) {
  SharedChannel existing;
  // A SampleList comes back as the same shared object, not a copy.
  if (nb::try_cast(value, existing) && existing) return existing;
  if (!PyObject_HasAttrString(value.ptr(), "__iter__")) raiseArgumentType("channel", "list", value);
  auto channel = std::make_shared<SampleChannel>();
  for (nb::handle item : value) channel->push(sampleFromPython(item, "sample"));
  return channel;
}

void assignChannels(ChannelList& target, nb::handle value) {
  ChannelList* same = nullptr;
  if (nb::try_cast(value, same) && same == &target) return;
  // Collected apart first, so a failing item leaves target's channels as they were.
  std::vector<SharedChannel> channels;
  if (same) {
    channels = same->channels;
  } else {
    if (!PyObject_HasAttrString(value.ptr(), "__iter__")) raiseArgumentType("_channelSamples", "list", value);
    for (nb::handle item : value) channels.push_back(channelFromPython(item));
  }
  target.channels = std::move(channels);
}

SigframeData& sigframeFromPython(nb::handle value, const char* name) {
  SigframeData* frame = nullptr;
  if (!nb::try_cast(value, frame) || !frame) raiseArgumentType(name, "Sigframe", value);
  return *frame;
}

}  // namespace corvix::py
