#include "tapewright/bytes_py.h"

#include <cstring>

#include "pyutil/convert.h"

namespace corvix::tapewright::py {

std::string fileSystemPath(nb::handle path, const char* name) {
  PyObject* o = path.ptr();
  if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyObject_HasAttrString(o, "__fspath__"))
    corvix::py::raiseArgumentType(name, "str, bytes or os.PathLike object", path);
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(o, &encoded)) throw nb::python_error();
  nb::object holder = nb::steal(encoded);
  return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

nb::str fileSystemText(const std::string& path) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!text) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

void raiseOSError(const std::system_error& error, const std::string& filename) {
  const int number = error.code().value();
  nb::object args = filename.empty()
                        ? nb::make_tuple(number, std::strerror(number))
                        : nb::make_tuple(number, std::strerror(number), fileSystemText(filename));
  PyObject* exception = PyObject_Call(PyExc_OSError, args.ptr(), nullptr);  // picks the subclass
  if (!exception) throw nb::python_error();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
  throw nb::python_error();
}

}  // namespace corvix::tapewright::py
