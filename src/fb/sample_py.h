// sensor.fb.Sample: the view of one 40-byte Sample struct in place, and the
// builder function that writes one.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

#include "fb/table_view_py.h"

// Exported functions, hidden types: see fb/runtime_py.h.
#pragma GCC visibility push(default)

namespace corvix::fb {

struct [[gnu::visibility("hidden")]] SampleView : ViewState {};

inline constexpr const char* sampleViewName = "Sample";

// Sample.SizeOf(): the struct's size, 40.
extern PyMethodDef sampleSizeOf;

// A field of the struct at the view's position; every call reads the buffer.
template <class T, std::size_t Offset>
PythonValue<T> sampleField(const SampleView& view) {
  BoundTable table(view, sampleViewName);
  return table.reader().template read<T>(table.pos() + Offset);
}

// The lost flag: any nonzero byte reads as true.
bool sampleIsLost(const SampleView& view);

// A new Sample view bound to `buf` at `pos`, made by `sampleClass` (the class
// that module sensor.fb.Sample holds at the moment of the call).
nb::object makeSampleView(nb::handle sampleClass, nb::handle buf, std::uint64_t pos);

// CreateSample(builder, absTimeStampInSec, ..., isLost): prepends one struct,
// last field first, and returns builder.Offset().
nb::object createSample(nb::handle builder, nb::handle absTimeStampInSec,
                        nb::handle channelIndex, nb::handle sampleIndex, nb::handle rawData,
                        nb::handle data, nb::handle impedance, nb::handle saturation,
                        nb::handle isLost);

}  // namespace corvix::fb

#pragma GCC visibility pop
