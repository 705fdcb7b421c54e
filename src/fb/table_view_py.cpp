#include "fb/table_view_py.h"

#include <cmath>
#include <string>

#include "fb/runtime_py.h"
#include "pyutil/convert.h"

namespace corvix::fb {

PinnedBuffer::PinnedBuffer(nb::handle object) {
  PyObject* raw = object.ptr();
  if (PyBytes_CheckExact(raw)) {
    // Immutable and the common case: no export needed.
    reader_ = FlatReader(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(raw)),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
    return;
  }
  if (PyObject_GetBuffer(raw, &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
  exported_ = true;
  reader_ = FlatReader(static_cast<const std::uint8_t*>(view_.buf),
                       static_cast<std::size_t>(view_.len));
}

PinnedBuffer::~PinnedBuffer() {
  if (exported_) PyBuffer_Release(&view_);
}

nb::object tableBytes(const ViewState& view, const char* viewName) {
  if (!view.tab) raiseUnbound(viewName);
  PyObject* bytes = PyObject_GetAttr(view.tab.ptr(), flatbuffersRuntime().bytesName.ptr());
  if (!bytes) throw nb::python_error();
  return nb::steal(bytes);
}

std::uint64_t tablePosition(const ViewState& view, const FlatReader& reader) {
  PyObject* pos = PyObject_GetAttr(view.tab.ptr(), flatbuffersRuntime().posName.ptr());
  if (!pos) throw nb::python_error();
  const std::int64_t position = toPosition(nb::steal(pos));
  // Every accessor reads at or after the position, so one beyond the end can
  // only fail; failing here keeps the offset arithmetic far from overflow.
  if (position < 0 || static_cast<std::uint64_t>(position) > reader.size()) {
    throw FlatBufferOutOfRange("flatbuffer position " + std::to_string(position) +
                               " lies outside the " + std::to_string(reader.size()) +
                               "-byte buffer");
  }
  return static_cast<std::uint64_t>(position);
}

std::int64_t toPosition(nb::handle value) {
  nb::object integer;
  if (PyLong_Check(value.ptr())) {
    integer = nb::borrow(value);
  } else if (PyFloat_Check(value.ptr())) {
    integer = nb::steal(PyNumber_Long(value.ptr()));
  } else {
    integer = nb::steal(PyNumber_Index(value.ptr()));
  }
  if (!integer) throw nb::python_error();
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow != 0) {
    throw FlatBufferOutOfRange("flatbuffer position " + corvix::py::text(integer) +
                               " is out of range");
  }
  if (result == -1 && PyErr_Occurred()) throw nb::python_error();
  return result;
}

void bindView(ViewState& view, nb::handle buf, nb::handle pos) {
  view.tab = flatbuffersRuntime().tableType(buf, pos);
}

nb::object makeTable(nb::handle buf, std::uint64_t pos) {
  const FlatbuffersRuntime& runtime = flatbuffersRuntime();
  if (pos > UINT32_MAX) return runtime.tableType(buf, nb::int_(pos));  // raises the runtime's error
  // Table.__init__ only range-checks the position and stores both slots; the
  // position is known good here, so fill the slots directly and skip the
  // interpreted constructor, which costs more than the rest of the accessor.
  auto* type = reinterpret_cast<PyTypeObject*>(runtime.tableType.ptr());
  nb::object table = nb::steal(type->tp_alloc(type, 0));
  if (!table) throw nb::python_error();
  nb::object position = nb::int_(pos);
  if (PyObject_SetAttr(table.ptr(), runtime.bytesName.ptr(), buf.ptr()) != 0 ||
      PyObject_SetAttr(table.ptr(), runtime.posName.ptr(), position.ptr()) != 0) {
    throw nb::python_error();
  }
  return table;
}

void raiseUnbound(const char* viewName) {
  PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '_tab'", viewName);
  throw nb::python_error();
}

void addClassmethod(nb::handle cls, PyMethodDef* def) {
  nb::object moduleName = cls.attr("__module__");
  nb::object function = nb::steal(PyCFunction_NewEx(def, nullptr, moduleName.ptr()));
  if (!function) throw nb::python_error();
  nb::object method = nb::steal(PyClassMethod_New(function.ptr()));
  if (!method) throw nb::python_error();
  nb::setattr(cls, def->ml_name, method);
}

}  // namespace corvix::fb
