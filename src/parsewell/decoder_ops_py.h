// The decoder's operations and state as Python sees them on a data context: the view of
// the stream descriptor slots, the re-order store's lists, and the operations bound under
// their own names (for tests and tools; the data pump calls the decoder natively).
#pragma once

#include <nanobind/nanobind.h>

#include "parsewell/data_ctx_py.h"

namespace corvix::parsewell {

// The view classes, once per module.
CORVIX_EXPORT void bindDecoderViews(nb::module_& m);
CORVIX_EXPORT void bindDecoderOperations(nb::class_<ProbelineDataCtx>& cls);

// sigFrames: a live view of the 14 slots; assigning a sequence of 14 descriptors
// replaces them all.
CORVIX_EXPORT nb::object sigframeSlots(nb::handle self);
CORVIX_EXPORT void assignSigframes(nb::handle self, nb::handle descriptors);
// The separate motion descriptors, by SigframeType slot, for those the device has.
CORVIX_EXPORT nb::dict separateMotionFrames(nb::handle self);
// _concatDataBuffer: a live view of the pump's byte buffer.
CORVIX_EXPORT nb::object concatBuffer(nb::handle self);
// _pending_packages: descriptor to a live view of its parked packages.
CORVIX_EXPORT nb::dict pendingPackages(nb::handle self);

}  // namespace corvix::parsewell
