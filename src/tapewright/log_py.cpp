#include "tapewright/log_py.h"


#include "tapewright/call_py.h"
#include "tapewright/record_format.h"

namespace corvix::tapewright::py {

// Plain C API, no C++ exception handling: a thread ended by the interpreter while it
// waits for the lock here must unwind through this frame untouched.
void logLine(LogLevel level, const std::string& text) {
  if (!Py_IsInitialized() || shutdownElsewhere()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  // leave the caller's pending error alone
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                           "surrogateescape");
  PyObject* module = message ? PyImport_ImportModule("sensor.scrivlet") : nullptr;
  PyObject* facility = module ? PyObject_GetAttrString(module, "Scrivlet") : nullptr;
  PyObject* result = facility ? PyObject_CallMethod(facility, level == LogLevel::Warning ? "w" : "e",
                                                    "sO", kLogTag, message)
                              : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(facility);
  Py_XDECREF(module);
  Py_XDECREF(message);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(gil);
}

}  // namespace corvix::tapewright::py
