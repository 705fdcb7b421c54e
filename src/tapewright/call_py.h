// How the recording module's blocking calls meet the interpreter: every call that may
// give up the interpreter lock (the writer's appends, flush and close, the readers,
// logging) is a plain C-API function built with guardedCall, and waits with
// InterpreterUnlocked (see pyutil/call_py.h for why).
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/call_py.h"
#include "tapewright/config_codec.h"

namespace corvix::tapewright::py {

namespace nb = nanobind;

using ::corvix::py::addMethods;
using ::corvix::py::cFunction;
using ::corvix::py::InterpreterUnlocked;
using ::corvix::py::prepareModule;
using ::corvix::py::registerTranslator;
using ::corvix::py::parseArguments;
using ::corvix::py::shutdownElsewhere;

// ConfigEncodeError as the module raises it; false for any other error.
inline bool translateConfigError(const std::exception& error) {
  const auto* e = dynamic_cast<const ConfigEncodeError*>(&error);
  if (!e) return false;
  PyErr_SetString(e->reason() == ConfigEncodeError::Reason::NotANumber ? PyExc_ValueError : PyExc_TypeError,
                  e->what());
  return true;
}

// corvix::py::guardedCall with the module's own errors.
template <typename Body>
PyObject* guardedCall(Body&& body) {
  return ::corvix::py::guardedCall(std::forward<Body>(body), translateConfigError);
}

}  // namespace corvix::tapewright::py
