// The FlatBuffers Python runtime as the schema modules use it: its table view
// type and conversions, and the methods of the caller's builder.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

// nanobind's namespace has hidden visibility, which would hide every function
// below inside libcorvix because its signature uses nanobind types; the modules
// call them, so they are exported. Types that hold nanobind objects stay hidden.
#pragma GCC visibility push(default)

namespace corvix::fb {

namespace nb = nanobind;

// Methods that the schema's builder functions call on the caller's builder.
enum class BuilderMethod {
  StartObject,
  EndObject,
  StartVector,
  Prep,
  Pad,
  Offset,
  PrependBool,
  PrependInt32,
  PrependFloat32,
  PrependFloat64,
  PrependUOffsetTRelativeSlot,
  PrependUint8Slot,
  PrependInt32Slot,
  PrependUint64Slot,
  PrependFloat32Slot,
  PrependFloat64Slot,
  Count,
};

// Objects of the runtime, fetched once so that no call looks them up again.
struct [[gnu::visibility("hidden")]] FlatbuffersRuntime {
  nb::object module;                // flatbuffers
  nb::object tableType;             // flatbuffers.table.Table
  nb::object offsetType;            // flatbuffers.number_types.UOffsetTFlags.py_type
  nb::object int32Flags;            // flatbuffers.number_types.Int32Flags
  nb::object importNumpy;           // flatbuffers.compat.import_numpy
  nb::object bytesName;             // "Bytes", the table view's buffer
  nb::object posName;               // "Pos", the table view's position
  nb::object getVectorAsNumpyName;  // "GetVectorAsNumpy"
  nb::object sampleModuleName;      // "sensor.fb.Sample"
  nb::object sampleName;            // "Sample"
  nb::object builderMethodNames[static_cast<int>(BuilderMethod::Count)];
};

// Imports the runtime on the first call; each schema module calls it while it
// loads, so the accessors and builder functions can rely on it being there.
const FlatbuffersRuntime& loadFlatbuffersRuntime();

// The runtime fetched by loadFlatbuffersRuntime().
const FlatbuffersRuntime& flatbuffersRuntime();

// builder.<method>(*args). Whatever the builder raises propagates unchanged.
nb::object callBuilder(nb::handle builder, BuilderMethod method,
                       std::initializer_list<nb::handle> args);

// The value bound to `name` in the module namespace `globals`, else among the
// built-ins, looked up now; NameError when neither has it.
nb::object lookupGlobal(nb::handle globals, nb::handle name);

}  // namespace corvix::fb

#pragma GCC visibility pop
