// The Python face of a Framevault: the native pool plus its store of byte buffers,
// which only Python code uses.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "framevault/framevault.h"

namespace corvix::py {

struct FramevaultBinding {
  FramevaultBinding(int64_t sigframeSlots, int64_t samplesPerSlot, int64_t flatbufferSlots,
                    int64_t flatbufferSize)
      : core(sigframeSlots, samplesPerSlot),
        flatbufferSlots(flatbufferSlots),
        flatbufferSize(flatbufferSize) {}

  Framevault core;
  int64_t flatbufferSlots;
  int64_t flatbufferSize;
  nanobind::object flatbufferPool;  // collections.deque of bytearray
};

}  // namespace corvix::py
