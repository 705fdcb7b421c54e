/*
 * Gives C++ code Python objects and conversions under the interpreter's rules. Neighbour classes
 * and modules are imported on first use and held in function-static slots whose released reference
 * is never dropped. The conversion helpers turn a pending Python error into nb::python_error.
 * raiseError builds an exception instance and hands it to raiseAgain, which makes it the pending
 * error before throwing.
 */
#include "parsewell/values_py.h"

#include <nanobind/stl/string.h>

#include "pyutil/convert.h"

namespace corvix::parsewell {
namespace {

// If the import or attribute lookup throws, the slot stays null and the next call tries again.
nb::handle cached(PyObject*& slot, const char* module, const char* name) {
  if (!slot) slot = nb::object(nb::module_::import_(module).attr(name)).release().ptr();
  return slot;
}

}  // namespace

nb::handle bleChipType() {
  static PyObject* slot = nullptr;
  return cached(slot, "sensor.peerstub", "BLEChipType");
}

nb::handle scrivletClass() {
  static PyObject* slot = nullptr;
  return cached(slot, "sensor.scrivlet", "Scrivlet");
}

nb::handle queueEmptyError() {
  static PyObject* slot = nullptr;
  return cached(slot, "queue", "Empty");
}

nb::handle queueFullError() {
  static PyObject* slot = nullptr;
  return cached(slot, "queue", "Full");
}

nb::handle asyncioModule() {
  static PyObject* module = nullptr;
  if (!module) module = nb::module_::import_("asyncio").release().ptr();
  return module;
}

PackageBytes::PackageBytes(nb::handle value, const char* name) {
  // A bytes object is immutable, and held_ keeps it alive, so the view can point at its storage
  // directly.
  if (PyBytes_Check(value.ptr())) {
    held_ = nb::borrow(value);
    view_ = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value.ptr())),
             static_cast<size_t>(PyBytes_GET_SIZE(value.ptr()))};
    return;
  }
  Py_buffer buffer;
  if (!PyObject_CheckBuffer(value.ptr()) || PyObject_GetBuffer(value.ptr(), &buffer, PyBUF_SIMPLE) < 0) {
    // Any error from the buffer request is dropped so that the TypeError naming the argument is
    // raised instead.
    PyErr_Clear();
    py::raiseArgumentType(name, "bytes", value);
  }
  // The data is copied because the buffer is released right away, and view_ then points into
  // copy_.
  const auto* begin = static_cast<const uint8_t*>(buffer.buf);
  copy_.assign(begin, begin + buffer.len);
  PyBuffer_Release(&buffer);
  view_ = copy_;
}

nb::object chipTypeMember(int64_t value) { return bleChipType()(value); }

int chipTypeValue(nb::handle chip) {
  // A handle that is null or not a chip type member gives -1 instead of an error.
  if (!chip.is_valid() || !nb::isinstance(chip, bleChipType())) return -1;
  return static_cast<int>(toInteger(chip.attr("value")));
}

nb::object ppgModeMember(int64_t value) {
  // The range is checked here, before the cast, so an invalid value becomes a ValueError.
  if (value < 0 || value > 2) {
    PyErr_Format(PyExc_ValueError, "%lld is not a valid PPGDataMode", static_cast<long long>(value));
    throw nb::python_error();
  }
  return nb::cast(static_cast<PPGDataMode>(value));
}

bool truth(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result;
}

bool isMapping(nb::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  static PyObject* mapping = nullptr;
  return nb::isinstance(value, cached(mapping, "collections.abc", "Mapping"));
}

int64_t toInteger(nb::handle value) {
  // PyNumber_Long truncates floats, so 3.9 gives 3. Since -1 is also a valid result, only a
  // pending error marks a failure.
  nb::object integer = nb::steal(PyNumber_Long(value.ptr()));
  if (!integer.is_valid()) throw nb::python_error();
  const long long result = PyLong_AsLongLong(integer.ptr());
  if (result == -1 && PyErr_Occurred()) throw nb::python_error();
  return result;
}

uint64_t toLowBits(nb::handle value) {
  nb::object integer = nb::steal(PyNumber_Long(value.ptr()));
  if (!integer.is_valid()) throw nb::python_error();
  // Wraps instead of failing, so -1 gives all ones and 2^64 + 5 gives 5.
  const unsigned long long bits = PyLong_AsUnsignedLongLongMask(integer.ptr());
  if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return bits;
}

double toReal(nb::handle value) {
  nb::object real = nb::steal(PyNumber_Float(value.ptr()));
  if (!real.is_valid()) throw nb::python_error();
  return PyFloat_AS_DOUBLE(real.ptr());
}

void raiseError(PyObject* type, const std::string& text, nb::handle cause) {
  nb::object error = nb::steal(PyObject_CallOneArg(type, nb::str(text.c_str(), text.size()).ptr()));
  if (!error.is_valid()) throw nb::python_error();
  if (cause.is_valid()) {
    // PyException_SetCause takes ownership of the reference it is given, so a new reference is
    // passed.
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
  } else {
    // `raise ... from None`: the error being handled stays out of the report.
    PyException_SetCause(error.ptr(), nullptr);
    error.attr("__suppress_context__") = true;
  }
  raiseAgain(error);
}

void raiseAgain(nb::handle exception) {
  // PyErr_Restore takes ownership of all three references, and PyException_GetTraceback already
  // returns a new one.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))), Py_NewRef(exception.ptr()),
                PyException_GetTraceback(exception.ptr()));
  throw nb::python_error();
}

}  // namespace corvix::parsewell
