// The compact byte form in which blocks and samples cross between processes
// (pickling). Unlike the FlatBuffers form it keeps every field, the stream-start
// anchors included, at full width.
//
// Layout (little-endian): a version byte, then the block's fields in declaration
// order, the channel sample counts, and 45 bytes per sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "pyutil/export.h"
#include "sigframe/sigframe_data.h"

namespace corvix {

class CORVIX_EXPORT WireFormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr size_t kSampleWireSize = 45;

CORVIX_EXPORT std::string sampleToWire(const SampleValue& sample);
CORVIX_EXPORT SampleValue sampleFromWire(const uint8_t* data, size_t size);  // throws WireFormError

CORVIX_EXPORT std::string sigframeToWire(const SigframeData& frame);
// Replaces `frame`'s content; on a malformed input throws WireFormError and leaves
// `frame` unchanged.
CORVIX_EXPORT void sigframeFromWire(const uint8_t* data, size_t size, SigframeData& frame);

}  // namespace corvix
