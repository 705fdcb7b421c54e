#include "pyutil/convert.h"

#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>

namespace corvix::py {

void raiseArgumentType(const char* name, const char* expected, nb::handle got) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, expected, Py_TYPE(got.ptr())->tp_name);
  throw nb::python_error();
}

int64_t toInt(nb::handle value, const char* name) {
  PyObject* o = value.ptr();
  long long result;
  if (PyLong_Check(o)) {
    result = PyLong_AsLongLong(o);
  } else if (PyFloat_Check(o)) {
    const double d = PyFloat_AS_DOUBLE(o);
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    nb::object converted = nb::steal(PyNumber_Long(o));  // NaN, infinity, huge: int()'s error
    if (!converted.is_valid()) throw nb::python_error();
    result = PyLong_AsLongLong(converted.ptr());
  } else if (PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
             number && (number->nb_index || number->nb_int)) {
    nb::object converted = nb::steal(PyNumber_Long(o));
    if (!converted.is_valid()) throw nb::python_error();
    result = PyLong_AsLongLong(converted.ptr());
  } else {
    raiseArgumentType(name, "int", value);
  }
  if (result == -1 && PyErr_Occurred()) throw nb::python_error();
  return result;
}

int32_t toInt32(nb::handle value, const char* name) {
  const int64_t v = toInt(value, name);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "%s out of range for a 32-bit integer: %lld", name,
                 static_cast<long long>(v));
    throw nb::python_error();
  }
  return static_cast<int32_t>(v);
}

bool truth(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

std::string text(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

double toDouble(nb::handle value, const char* name) {
  PyObject* o = value.ptr();
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (!PyLong_Check(o) && !PyNumber_Check(o)) raiseArgumentType(name, "float", value);
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

}  // namespace corvix::py
