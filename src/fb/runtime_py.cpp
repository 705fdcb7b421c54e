/*
 * Fetches the FlatBuffers Python runtime's objects once into a single shared FlatbuffersRuntime,
 * and offers two helpers built on it. callBuilder calls a builder method by its pre-interned name
 * through vectorcall. lookupGlobal resolves a name in a module dict, then in the built-ins.
 * loadFlatbuffersRuntime must have completed before flatbuffersRuntime or callBuilder is used,
 * because both read the shared pointer without checking it.
 */
#include "fb/runtime_py.h"

#include <array>
#include <cassert>
#include <memory>

namespace corvix::fb {

namespace {

// Never freed: the objects must outlive every module that uses them, and
// releasing them after the interpreter has finalised would crash.
FlatbuffersRuntime* runtime = nullptr;

// Indexed by BuilderMethod, so the order of names must match the enum order exactly.
constexpr std::array<const char*, static_cast<int>(BuilderMethod::Count)> builderMethodNames = {
    "StartObject",      "EndObject",        "StartVector",
    "Prep",             "Pad",              "Offset",
    "PrependBool",      "PrependInt32",     "PrependFloat32",
    "PrependFloat64",   "PrependUOffsetTRelativeSlot",
    "PrependUint8Slot", "PrependInt32Slot", "PrependUint64Slot",
    "PrependFloat32Slot", "PrependFloat64Slot",
};

// Interning lets dictionary lookups with these names match by identity before comparing text.
nb::object internedString(const char* text) {
  return nb::steal(PyUnicode_InternFromString(text));
}

}  // namespace

const FlatbuffersRuntime& loadFlatbuffersRuntime() {
  // Later calls return the cached objects without importing anything.
  if (runtime) return *runtime;
  // Built inside a unique_ptr so that if any import or attribute lookup throws, the partial result
  // is freed and runtime stays null, which lets a later call retry.
  auto loaded = std::make_unique<FlatbuffersRuntime>();
  loaded->module = nb::module_::import_("flatbuffers");
  loaded->tableType = nb::module_::import_("flatbuffers.table").attr("Table");
  nb::object numberTypes = nb::module_::import_("flatbuffers.number_types");
  loaded->offsetType = numberTypes.attr("UOffsetTFlags").attr("py_type");
  loaded->int32Flags = numberTypes.attr("Int32Flags");
  loaded->importNumpy = nb::module_::import_("flatbuffers.compat").attr("import_numpy");
  loaded->bytesName = internedString("Bytes");
  loaded->posName = internedString("Pos");
  loaded->getVectorAsNumpyName = internedString("GetVectorAsNumpy");
  loaded->sampleModuleName = internedString("sensor.fb.Sample");
  loaded->sampleName = internedString("Sample");
  for (std::size_t i = 0; i < builderMethodNames.size(); ++i) {
    loaded->builderMethodNames[i] = internedString(builderMethodNames[i]);
  }
  // The imports above may have let another thread in and finish first.
  if (!runtime) runtime = loaded.release();
  return *runtime;
}

const FlatbuffersRuntime& flatbuffersRuntime() { return *runtime; }

nb::object callBuilder(nb::handle builder, BuilderMethod method,
                       std::initializer_list<nb::handle> args) {
  // Slot 0 holds the builder as the method's self, so at most three further arguments fit.
  PyObject* callArgs[4];
  assert(args.size() < 4);
  callArgs[0] = builder.ptr();
  std::size_t count = 1;
  for (nb::handle arg : args) callArgs[count++] = arg.ptr();
  PyObject* name = runtime->builderMethodNames[static_cast<int>(method)].ptr();
  // Looks the method up on the builder by name and passes only positional arguments; count
  // includes the builder.
  PyObject* result = PyObject_VectorcallMethod(name, callArgs, count, nullptr);
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

nb::object lookupGlobal(nb::handle globals, nb::handle name) {
  // A null result with no error set means the name is missing; a null result with an error set
  // (for example an unhashable name) is raised below.
  PyObject* value = PyDict_GetItemWithError(globals.ptr(), name.ptr());
  if (!value && !PyErr_Occurred()) {
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
  }
  if (!value) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw nb::python_error();
  }
  // Takes its own reference, because the dict only lends the value.
  return nb::borrow(value);
}

}  // namespace corvix::fb
