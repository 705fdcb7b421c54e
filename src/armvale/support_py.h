// Small interpreter helpers the device protocol object's files share.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace corvix::armvale::support {

namespace nb = nanobind;

// A module attribute looked up once and kept for the life of the process: used per
// request or packet, and nothing may release it after the interpreter has gone.
nb::handle cached(PyObject*& slot, const char* module, const char* name);
nb::handle asyncioModule();
nb::object runningLoop();  // asyncio._get_running_loop()

bool isSet(const nb::object& field);  // holds a value other than None
bool truth(nb::handle value);

[[noreturn]] void raise(PyObject* type, const std::string& text);
// Raises `type(text)` with `cause` as its __cause__ (`raise ... from cause`) or, when
// `explicitCause` is false, as its __context__ only.
[[noreturn]] void raiseFrom(PyObject* type, const std::string& text, nb::handle cause, bool explicitCause);
// Raises `exception` (an instance) again, with its traceback.
[[noreturn]] void raiseAgain(nb::handle exception);
bool isCancellation(const nb::python_error& error);  // asyncio.CancelledError

// getattr(object, name, <missing>): an invalid object when there is no such attribute.
nb::object optionalAttr(nb::handle object, nb::handle name);
// An interned name kept for the life of the process.
nb::handle interned(PyObject*& slot, const char* text);

// kitbag._TIMEOUT, read anew at each use.
double kitTimeout();
// The limit of a client call that may first wait at `sync_gate` (None: none): `own`, the
// call's own limit, counted from the moment the write leaves the gate, so `own` plus the
// longest the gate holds a write (its `_timeout`; 5 s for a gate that does not say).
double gatedLimit(nb::handle syncGate, double own);
// asyncio.sleep(seconds), to await.
nb::object sleep(double seconds);

// str(object) as UTF-8.
std::string textOf(nb::handle object);
// The class name of an exception (for "kind" in log lines).
std::string kindOf(nb::handle exception);

}  // namespace corvix::armvale::support
