/*
 * Implements the Python-facing parts of sensor.fb.Sample: the SizeOf classmethod entry, the isLost
 * reader, the factory for Sample views, and CreateSample, which writes one struct through the
 * caller's builder. Readers bind the view's table on each call and read at fixed offsets taken
 * from sample_layout.
 */
#include "fb/sample_py.h"

#include "fb/runtime_py.h"
#include "fb/schema_layout.h"

namespace corvix::fb {

namespace {

// cls is parsed only so the call matches a classmethod's signature; the result is always the
// layout size.
PyObject* sizeOf(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"cls", nullptr};
  PyObject* cls = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:SizeOf", const_cast<char**>(keywords), &cls)) {
    return nullptr;
  }
  return PyLong_FromSize_t(sample_layout::size);
}

}  // namespace

// METH_KEYWORDS makes the interpreter call the entry with args and kwargs, even though it is
// stored under the two-argument PyCFunction type.
PyMethodDef sampleSizeOf = {
    "SizeOf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sizeOf)),
    METH_VARARGS | METH_KEYWORDS, "SizeOf(cls)\n--\n\n"};

bool sampleIsLost(const SampleView& view) {
  BoundTable table(view, sampleViewName);
  return table.reader().read<std::uint8_t>(table.pos() + sample_layout::isLost) != 0;
}

nb::object makeSampleView(nb::handle sampleClass, nb::handle buf, std::uint64_t pos) {
  // Only the exact native class takes the fast path, which builds the table directly; any other
  // class is constructed and initialised through its own Init.
  if (sampleClass.is(nb::type<SampleView>())) {
    SampleView view;
    view.tab = makeTable(buf, pos);
    return nb::cast(std::move(view));
  }
  nb::object view = sampleClass();
  view.attr("Init")(buf, pos);
  return view;
}

nb::object createSample(nb::handle builder, nb::handle absTimeStampInSec,
                        nb::handle channelIndex, nb::handle sampleIndex, nb::handle rawData,
                        nb::handle data, nb::handle impedance, nb::handle saturation,
                        nb::handle isLost) {
  using M = BuilderMethod;
  // Prep(8, 40) aligns the whole struct. Fields are then prepended from the end backwards, so
  // Pad(7) fills bytes 33 to 39 after the isLost byte at 32, and the time field lands at offset 0.
  callBuilder(builder, M::Prep,
              {nb::int_(sample_layout::alignment), nb::int_(sample_layout::size)});
  callBuilder(builder, M::Pad, {nb::int_(sample_layout::padding)});
  callBuilder(builder, M::PrependBool, {isLost});
  callBuilder(builder, M::PrependFloat32, {saturation});
  callBuilder(builder, M::PrependFloat32, {impedance});
  callBuilder(builder, M::PrependFloat32, {data});
  callBuilder(builder, M::PrependInt32, {rawData});
  callBuilder(builder, M::PrependInt32, {sampleIndex});
  callBuilder(builder, M::PrependInt32, {channelIndex});
  callBuilder(builder, M::PrependFloat64, {absTimeStampInSec});
  // Offset() reports where the struct now starts in the buffer.
  return callBuilder(builder, M::Offset, {});
}

}  // namespace corvix::fb
