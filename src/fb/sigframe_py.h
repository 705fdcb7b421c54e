// sensor.fb.Sigframe: the read-only view of table Sigframe and the builder
// functions that write one into the caller's flatbuffers.Builder.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "fb/runtime_py.h"
#include "fb/schema_layout.h"
#include "fb/table_view_py.h"

// Exported functions, hidden types: see fb/runtime_py.h.
#pragma GCC visibility push(default)

namespace corvix::fb {

struct [[gnu::visibility("hidden")]] SigframeView : ViewState {};

inline constexpr const char* sigframeViewName = "Sigframe";

// Sigframe.GetRootAs(buf, offset=0) and the deprecated GetRootAsSigframe.
extern PyMethodDef sigframeGetRootAs;
extern PyMethodDef sigframeGetRootAsSigframe;

// A scalar field: the stored value, or 0 (0.0 for floating-point fields) when
// the table does not hold it.
template <class T, SigframeSlot Slot>
PythonValue<T> sigframeField(const SigframeView& view) {
  BoundTable table(view, sigframeViewName);
  return table.reader().template scalarField<T>(table.pos(), vtableOffset(Slot));
}

// The stored bytes of deviceMac, not decoded; None when absent.
nb::object sigframeDeviceMac(const SigframeView& view);

// samples: a new sensor.fb.Sample view of element j, None when absent.
nb::object sigframeSamples(const SigframeView& view, nb::handle j);
std::uint32_t sigframeSamplesLength(const SigframeView& view);
bool sigframeSamplesIsNone(const SigframeView& view);

// samplesPerChannel: element j, 0 when absent.
std::int32_t sigframeSamplesPerChannel(const SigframeView& view, nb::handle j);
// The runtime's numpy view of samplesPerChannel; the integer 0 when absent.
nb::object sigframeSamplesPerChannelAsNumpy(const SigframeView& view);
std::uint32_t sigframeSamplesPerChannelLength(const SigframeView& view);
bool sigframeSamplesPerChannelIsNone(const SigframeView& view);

// Builder functions (long forms). Each performs exactly one builder call.
void sigframeStart(nb::handle builder);
// builder.Prepend<Type>Slot(slot, value, default), the type and default fixed
// by the slot; offsets go through UOffsetTFlags.py_type first.
void sigframeAddField(nb::handle builder, SigframeSlot slot, nb::handle value);
nb::object sigframeStartVector(nb::handle builder, std::size_t elementSize, nb::handle numElems,
                               std::size_t alignment);
nb::object sigframeEnd(nb::handle builder);

// Short alias of a long-form builder function: at every call it looks the long
// form up by name in `module`'s namespace (then the built-ins) and calls it
// with the same arguments. With ForwardResult false it returns None.
template <std::size_t>
using AnyArgument = nb::handle;

template <bool ForwardResult, std::size_t... Index, class... ArgumentNames>
void defineAliasOf(nb::module_& module, const char* name, const char* longForm,
                   std::index_sequence<Index...>, ArgumentNames... argumentNames) {
  nb::object globals = nb::borrow(PyModule_GetDict(module.ptr()));
  nb::object target = nb::steal(PyUnicode_InternFromString(longForm));
  if constexpr (ForwardResult) {
    module.def(
        name,
        [globals, target](AnyArgument<Index>... arguments) -> nb::object {
          return lookupGlobal(globals, target)(arguments...);
        },
        argumentNames...);
  } else {
    module.def(
        name,
        [globals, target](AnyArgument<Index>... arguments) {
          lookupGlobal(globals, target)(arguments...);
        },
        argumentNames...);
  }
}

template <bool ForwardResult, class... ArgumentNames>
void defineAlias(nb::module_& module, const char* name, const char* longForm,
                 ArgumentNames... argumentNames) {
  defineAliasOf<ForwardResult>(module, name, longForm,
                               std::index_sequence_for<ArgumentNames...>{}, argumentNames...);
}

// SigframeAdd<field> followed by its alias Add<field>, value parameter `parameter`.
void defineFieldSetter(nb::module_& module, const char* field, const char* parameter,
                       SigframeSlot slot);

// SigframeStart<field>Vector followed by its alias Start<field>Vector.
void defineVectorStart(nb::module_& module, const char* field, std::size_t elementSize,
                       std::size_t alignment);

}  // namespace corvix::fb

#pragma GCC visibility pop
