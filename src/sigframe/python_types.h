// How samples, sample lists and blocks meet Python objects. Shared by the modules that
// hand them to each other; the types themselves are bound by sensor.sigframe.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/export.h"
#include <nanobind/stl/shared_ptr.h>

#include "sigframe/sample.h"
#include "sigframe/sigframe_data.h"

namespace corvix::py {

namespace nb = nanobind;

// The Python object for a sample; the same object as long as one is alive.
inline nb::object samplePyObject(const SampleChannel::SharedSample& sample) {
  return nb::cast(sample);
}

// A sample object passed in from Python, which must be a Sample (TypeError naming
// `name` otherwise). The returned pointer keeps that object alive.
CORVIX_EXPORT SampleChannel::SharedSample sampleFromPython(nb::handle value, const char* name);

// A channel list from Python: a SampleList as itself, any other iterable of samples
// copied into a new list (the samples themselves are shared, not copied).
CORVIX_EXPORT SharedChannel channelFromPython(nb::handle value);

// Replaces `target`'s channels with those of `value` (a ChannelList or an iterable of
// channel lists).
CORVIX_EXPORT void assignChannels(ChannelList& target, nb::handle value);

// The block inside a Sigframe object; TypeError naming `name` for anything else.
CORVIX_EXPORT SigframeData& sigframeFromPython(nb::handle value, const char* name);

}  // namespace corvix::py
