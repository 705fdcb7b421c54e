/*
 * Implements the Python-facing Sigframe table in three parts: the root-lookup classmethods, field
 * readers that resolve each field through the vtable on every call, and builder functions that
 * turn schema slots into calls on the caller's builder. Reads happen inside a BoundTable scope.
 * When a result needs a further Python call (importing the Sample class, or GetVectorAsNumpy), the
 * scope is closed first and only an offset or a buffer reference is carried out. Each builder
 * function is defined twice: a long form, and a short alias that looks the long form up in the
 * module namespace at call time.
 */
#include "fb/sigframe_py.h"

#include <string>

#include "fb/sample_py.h"

namespace corvix::fb {

namespace {

// A vector field of the table: its vtable entry, and its length when present.
struct VectorField {
  // A reference, so a VectorField must not outlive the BoundTable it was built from.
  const BoundTable& table;
  std::uint16_t offset;  // 0 when absent

  // The offset is relative to the table position; for example, a table at 100 with offset 12 gives
  // at() = 112.
  VectorField(const BoundTable& table, SigframeSlot slot)
      : table(table), offset(table.reader().fieldOffset(table.pos(), vtableOffset(slot))) {}

  bool absent() const { return offset == 0; }
  std::uint64_t at() const { return table.pos() + offset; }
  // An absent vector reports length 0, so callers need not test absent() first.
  std::uint32_t length() const { return absent() ? 0 : table.reader().vectorLength(at()); }
};

// The uint32 stored at start is relative to start itself: with offset 8 and a stored value of 24,
// the table lies at 32.
nb::object getRootAs(nb::handle buf, nb::handle offset) {
  // A missing offset argument means position 0; anything else goes through toPosition's integer
  // conversion.
  const std::int64_t start = offset ? toPosition(offset) : 0;
  std::uint64_t root;
  {
    // The buffer stays pinned only while the root offset is read; the table object is made after
    // this scope ends.
    PinnedBuffer pinned(buf);
    // A negative start would wrap when cast to unsigned, so it is rejected before any read.
    if (start < 0) {
      throw FlatBufferOutOfRange("flatbuffer root offset position " + std::to_string(start) +
                                 " lies before the start of the buffer");
    }
    root = static_cast<std::uint64_t>(start) + pinned.reader().read<std::uint32_t>(start);
  }
  SigframeView view;
  view.tab = makeTable(buf, root);
  return nb::cast(std::move(view));
}

// cls is accepted for the classmethod signature, but the result is always a native SigframeView.
PyObject* getRootAsEntry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"cls", "buf", "offset", nullptr};
  PyObject* cls = nullptr;
  PyObject* buf = nullptr;
  PyObject* offset = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:GetRootAs", const_cast<char**>(keywords),
                                   &cls, &buf, &offset)) {
    return nullptr;
  }
  return translateErrors([&] { return getRootAs(buf, offset); });
}

// Delegates through an attribute lookup of GetRootAs on cls, so a class that overrides GetRootAs
// is honoured.
PyObject* getRootAsSigframeEntry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"cls", "buf", "offset", nullptr};
  PyObject* cls = nullptr;
  PyObject* buf = nullptr;
  PyObject* offset = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:GetRootAsSigframe",
                                   const_cast<char**>(keywords), &cls, &buf, &offset)) {
    return nullptr;
  }
  return translateErrors([&] {
    // A missing offset is passed on as an explicit 0.
    nb::object start = offset ? nb::borrow(offset) : nb::object(nb::int_(0));
    return nb::handle(cls).attr("GetRootAs")(nb::handle(buf), start);
  });
}

// Stores a keyword-taking entry as PyCFunction; the METH_KEYWORDS flag on each definition makes
// the interpreter call it with three arguments.
PyCFunction keywordEntry(PyObject* (*entry)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// The struct view class, imported now rather than at load: sys.modules first,
// the import system only when the module is not loaded yet.
nb::object sampleClass() {
  const FlatbuffersRuntime& runtime = flatbuffersRuntime();
  // A null result with no error set only means the module has not been imported yet.
  PyObject* module = PyImport_GetModule(runtime.sampleModuleName.ptr());
  if (!module) {
    if (PyErr_Occurred()) throw nb::python_error();
    module = PyImport_Import(runtime.sampleModuleName.ptr());
    if (!module) throw nb::python_error();
  }
  // Owns the module reference, so it is released on every exit path below.
  nb::object owned = nb::steal(module);
  PyObject* cls = PyObject_GetAttr(module, runtime.sampleName.ptr());
  if (!cls) {
    // Only a missing attribute is reported in the form of a failed "from module import Sample";
    // any other error propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name 'Sample' from '%U'",
                 runtime.sampleModuleName.ptr());
    throw nb::python_error();
  }
  return nb::steal(cls);
}

// How each slot is written: the builder method and the default it is given.
struct SlotWriter {
  // Which Prepend<Type>Slot method writes the slot.
  BuilderMethod method;
  bool offset;        // an offset: converted with UOffsetTFlags.py_type first
  bool floatDefault;  // default 0.0 rather than 0
};

// For example, Kindtag gives PrependUint8Slot(1, value, 0) and K gives PrependFloat64Slot(13,
// value, 0.0).
SlotWriter slotWriter(SigframeSlot slot) {
  using M = BuilderMethod;
  switch (slot) {
    case SigframeSlot::DeviceMac:
    case SigframeSlot::Samples:
    case SigframeSlot::SamplesPerChannel:
      return {M::PrependUOffsetTRelativeSlot, true, false};
    case SigframeSlot::Kindtag:
      return {M::PrependUint8Slot, false, false};
    case SigframeSlot::SampleRate:
      return {M::PrependFloat32Slot, false, true};
    case SigframeSlot::ChannelMask:
      return {M::PrependUint64Slot, false, false};
    case SigframeSlot::K:
      return {M::PrependFloat64Slot, false, true};
    // Every slot not listed above is written as an int32.
    default:
      return {M::PrependInt32Slot, false, false};
  }
}

}  // namespace

// The text before "--" followed by a blank line becomes the function's __text_signature__ in
// CPython.
PyMethodDef sigframeGetRootAs = {"GetRootAs", keywordEntry(&getRootAsEntry),
                                 METH_VARARGS | METH_KEYWORDS,
                                 "GetRootAs(cls, buf, offset=0)\n--\n\n"};

PyMethodDef sigframeGetRootAsSigframe = {
    "GetRootAsSigframe", keywordEntry(&getRootAsSigframeEntry), METH_VARARGS | METH_KEYWORDS,
    "GetRootAsSigframe(cls, buf, offset=0)\n--\n\n"
    "This method is deprecated. Please switch to GetRootAs."};

// nb::bytes copies the span, so the result stays valid after the table scope ends.
nb::object sigframeDeviceMac(const SigframeView& view) {
  BoundTable table(view, sigframeViewName);
  const std::uint16_t offset =
      table.reader().fieldOffset(table.pos(), vtableOffset(SigframeSlot::DeviceMac));
  if (offset == 0) return nb::none();
  const auto text = table.reader().string(table.pos() + offset);
  return nb::bytes(text.data(), text.size());
}

// The index is converted only once the vector is known to be there: an absent
// vector gives its result whatever the index.
nb::object sigframeSamples(const SigframeView& view, nb::handle j) {
  // Declared outside the table scope so that the Sample class import below runs only after that
  // scope has ended.
  nb::object bytes;
  std::uint64_t element;
  {
    BoundTable table(view, sigframeViewName);
    VectorField samples(table, SigframeSlot::Samples);
    if (samples.absent()) return nb::none();
    // With the 40-byte stride passed here, j = 2 selects the element 80 bytes past the vector's
    // first element.
    element = table.reader().vectorElement(samples.at(), toPosition(j), sample_layout::size);
    // The new view shares the table's buffer object, taken while the table is still bound.
    bytes = nb::borrow(table.bytes());
  }
  // sampleClass runs on every call, so a Sample class replaced in sensor.fb.Sample is picked up.
  return makeSampleView(sampleClass(), bytes, element);
}

std::uint32_t sigframeSamplesLength(const SigframeView& view) {
  BoundTable table(view, sigframeViewName);
  return VectorField(table, SigframeSlot::Samples).length();
}

bool sigframeSamplesIsNone(const SigframeView& view) {
  BoundTable table(view, sigframeViewName);
  return VectorField(table, SigframeSlot::Samples).absent();
}

std::int32_t sigframeSamplesPerChannel(const SigframeView& view, nb::handle j) {
  BoundTable table(view, sigframeViewName);
  VectorField counts(table, SigframeSlot::SamplesPerChannel);
  // The result is 0 for any j here, and j is never converted.
  if (counts.absent()) return 0;
  const std::uint64_t element =
      table.reader().vectorElement(counts.at(), toPosition(j), samplesPerChannelElementSize);
  return table.reader().read<std::int32_t>(element);
}

nb::object sigframeSamplesPerChannelAsNumpy(const SigframeView& view) {
  std::uint16_t offset;
  {
    BoundTable table(view, sigframeViewName);
    VectorField counts(table, SigframeSlot::SamplesPerChannel);
    if (counts.absent()) return nb::int_(0);
    // The runtime's numpy view checks its own bounds too; checking here gives
    // the same error as every other accessor.
    table.reader().require(table.reader().vectorStart(counts.at()),
                           std::uint64_t{counts.length()} * samplesPerChannelElementSize);
    // Only the vtable offset is carried out of the scope; GetVectorAsNumpy resolves it against the
    // table's own position.
    offset = counts.offset;
  }
  const FlatbuffersRuntime& runtime = flatbuffersRuntime();
  // Passing Int32Flags makes the runtime interpret the elements as int32.
  return view.tab.attr(runtime.getVectorAsNumpyName)(runtime.int32Flags, offset);
}

std::uint32_t sigframeSamplesPerChannelLength(const SigframeView& view) {
  BoundTable table(view, sigframeViewName);
  return VectorField(table, SigframeSlot::SamplesPerChannel).length();
}

bool sigframeSamplesPerChannelIsNone(const SigframeView& view) {
  BoundTable table(view, sigframeViewName);
  return VectorField(table, SigframeSlot::SamplesPerChannel).absent();
}

void sigframeStart(nb::handle builder) {
  // Opens the object with room for all 16 slots of the table.
  callBuilder(builder, BuilderMethod::StartObject, {nb::int_(sigframeSlotCount)});
}

void sigframeAddField(nb::handle builder, SigframeSlot slot, nb::handle value) {
  const SlotWriter writer = slotWriter(slot);
  // The slot number is the schema field index; for example, SampleRate is 7.
  nb::object slotNumber = nb::int_(static_cast<int>(slot));
  nb::object defaultValue =
      writer.floatDefault ? nb::object(nb::float_(0.0)) : nb::object(nb::int_(0));
  if (writer.offset) {
    // Offsets are converted to the runtime's offset type before the Prepend call receives them.
    nb::object converted = flatbuffersRuntime().offsetType(value);
    callBuilder(builder, writer.method, {slotNumber, converted, defaultValue});
  } else {
    callBuilder(builder, writer.method, {slotNumber, value, defaultValue});
  }
}

nb::object sigframeStartVector(nb::handle builder, std::size_t elementSize, nb::handle numElems,
                               std::size_t alignment) {
  return callBuilder(builder, BuilderMethod::StartVector,
                     {nb::int_(elementSize), numElems, nb::int_(alignment)});
}

nb::object sigframeEnd(nb::handle builder) {
  return callBuilder(builder, BuilderMethod::EndObject, {});
}

void defineFieldSetter(nb::module_& module, const char* field, const char* parameter,
                       SigframeSlot slot) {
  // The long form is defined first, so the alias's name lookup has a target.
  const std::string longForm = std::string("SigframeAdd") + field;
  const std::string alias = std::string("Add") + field;
  // .none() lets None reach the builder call instead of nanobind rejecting it during argument
  // conversion.
  module.def(
      longForm.c_str(),
      [slot](nb::handle builder, nb::handle value) { sigframeAddField(builder, slot, value); },
      nb::arg("builder").none(), nb::arg(parameter).none());
  // ForwardResult false: the alias calls the long form and returns None.
  defineAlias<false>(module, alias.c_str(), longForm.c_str(), nb::arg("builder").none(),
                     nb::arg(parameter).none());
}

void defineVectorStart(nb::module_& module, const char* field, std::size_t elementSize,
                       std::size_t alignment) {
  // For example, field Samples yields SigframeStartSamplesVector and its alias StartSamplesVector.
  const std::string longForm = std::string("SigframeStart") + field + "Vector";
  const std::string alias = std::string("Start") + field + "Vector";
  module.def(
      longForm.c_str(),
      [elementSize, alignment](nb::handle builder, nb::handle numElems) {
        return sigframeStartVector(builder, elementSize, numElems, alignment);
      },
      nb::arg("builder").none(), nb::arg("numElems").none());
  // ForwardResult true: the alias returns whatever the long form returns.
  defineAlias<true>(module, alias.c_str(), longForm.c_str(), nb::arg("builder").none(),
                    nb::arg("numElems").none());
}

}  // namespace corvix::fb
