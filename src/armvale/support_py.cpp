/*
 * Thin wrappers over the CPython API, run with the interpreter lock held. Modules, functions and
 * interned names are fetched once into static slots whose references are never given back. Each
 * failure leaves a Python error set and throws nb::python_error, which carries that exception out;
 * raiseFrom and raiseAgain shape the exception before throwing.
 */
#include "armvale/support_py.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "pyutil/convert.h"

namespace corvix::armvale::support {

// Module objects and functions looked up once and kept for the life of the process: they
// are used per request, and nothing may release them after the interpreter has gone.
nb::handle cached(PyObject*& slot, const char* module, const char* name) {
  // release() hands the reference to the slot for good; if the import or lookup throws, the slot
  // stays null and the next call tries again.
  if (!slot) slot = nb::object(nb::module_::import_(module).attr(name)).release().ptr();
  return slot;
}

nb::handle asyncioModule() {
  static PyObject* module = nullptr;
  if (!module) module = nb::module_::import_("asyncio").release().ptr();
  return module;
}

nb::object runningLoop() {
  static PyObject* function = nullptr;
  // steal takes the new reference; a null result means the call raised and left its error set.
  nb::object loop = nb::steal(PyObject_CallNoArgs(cached(function, "asyncio", "_get_running_loop").ptr()));
  if (!loop.is_valid()) throw nb::python_error();
  return loop;
}

bool isSet(const nb::object& field) { return field.is_valid() && !field.is_none(); }

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw nb::python_error();
}

// Raises `type(text)` with `cause` as its __cause__ (`raise ... from cause`) or, when
// `explicitCause` is false, as its __context__ only.
[[noreturn]] void raiseFrom(PyObject* type, const std::string& text, nb::handle cause, bool explicitCause) {
  PyErr_SetString(type, text.c_str());
  PyObject *errorType, *value, *traceback;
  PyErr_Fetch(&errorType, &value, &traceback);
  // Fetch may hand back the bare string as the value; normalizing makes it an instance, which the
  // setters below need. Both setters steal a reference, hence Py_NewRef.
  PyErr_NormalizeException(&errorType, &value, &traceback);
  if (explicitCause) PyException_SetCause(value, Py_NewRef(cause.ptr()));
  // Set in both cases, so the chain shows even without an explicit cause.
  PyException_SetContext(value, Py_NewRef(cause.ptr()));
  PyErr_Restore(errorType, value, traceback);
  throw nb::python_error();
}

bool truth(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  // -1 means the object's truth test raised.
  if (result < 0) throw nb::python_error();
  return result;
}

nb::object optionalAttr(nb::handle object, nb::handle name) {
  PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int status = PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &found);
#else
  // Answers "missing" without making an AttributeError on the way: this runs per packet.
  const int status = _PyObject_LookupAttr(object.ptr(), name.ptr(), &found);
#endif
  // Status 1 is found, 0 is missing with `found` left null (steal then yields an invalid object,
  // which isSet reads as unset), and -1 is an error.
  if (status < 0) throw nb::python_error();
  return nb::steal(found);
}

nb::handle interned(PyObject*& slot, const char* text) {
  if (!slot) slot = PyUnicode_InternFromString(text);
  if (!slot) throw nb::python_error();
  return slot;
}

double kitTimeout() {
  static PyObject* kitbag = nullptr;
  if (!kitbag) kitbag = nb::module_::import_("sensor.kitbag").release().ptr();
  // The attribute is read at every call, so a reassigned _TIMEOUT takes effect at once.
  return corvix::py::toDouble(nb::handle(kitbag).attr("_TIMEOUT"), "_TIMEOUT");
}

double gatedLimit(nb::handle syncGate, double own) {
  constexpr double kGateSeconds = 5.0;
  if (syncGate.is_none()) return own;
  static PyObject* name = nullptr;
  nb::object held = optionalAttr(syncGate, interned(name, "_timeout"));
  // A gate without a numeric _timeout adds 5 s, so own 10 gives 15. With _timeout 30 it gives 40;
  // 0, a negative value or NaN gives 10; anything past a day is capped, giving 10 plus 86400.
  if (!held.is_valid() || !(PyLong_Check(held.ptr()) || PyFloat_Check(held.ptr()))) return own + kGateSeconds;
  const double seconds = corvix::py::toDouble(held, "_timeout");
  return seconds > 0 ? own + std::min(seconds, 86400.0) : own;  // a NaN holds nothing either
}

nb::object sleep(double seconds) {
  static PyObject* function = nullptr;
  return cached(function, "asyncio", "sleep")(seconds);
}

std::string textOf(nb::handle object) { return corvix::py::text(object); }

std::string kindOf(nb::handle exception) {
  return textOf(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))).attr("__name__"));
}

[[noreturn]] void raiseAgain(nb::handle exception) {
  // PyErr_Restore steals all three references; the type comes from the instance, and the traceback
  // is a new reference.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))), Py_NewRef(exception.ptr()),
                PyException_GetTraceback(exception.ptr()));
  throw nb::python_error();
}

bool isCancellation(const nb::python_error& error) {
  static PyObject* cancelled = nullptr;
  return error.matches(cached(cancelled, "asyncio", "CancelledError"));
}

}  // namespace corvix::armvale::support
