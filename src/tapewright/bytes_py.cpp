/*
 * Raises a Python OSError for a std::system_error. The error number, its strerror text and, when
 * given, the filename go to the OSError constructor, which picks the subclass.
 */
#include "tapewright/bytes_py.h"

#include <cstring>


namespace corvix::tapewright::py {

void raiseOSError(const std::system_error& error, const std::string& filename) {
  const int number = error.code().value();
  nb::object args = filename.empty()
                        ? nb::make_tuple(number, std::strerror(number))
                        : nb::make_tuple(number, std::strerror(number), fileSystemText(filename));
  PyObject* exception = PyObject_Call(PyExc_OSError, args.ptr(), nullptr);  // picks the subclass
  if (!exception) throw nb::python_error();
  // The exception is raised under its own type, so the subclass the constructor chose reaches the
  // caller instead of plain OSError.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
  throw nb::python_error();
}

}  // namespace corvix::tapewright::py
