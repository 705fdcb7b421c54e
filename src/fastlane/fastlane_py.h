// The Windows connection-parameter request: once `apply` has run in a process, every
// connect of bleak's native Windows client there is followed by a request for
// throughput-optimised connection parameters on the connected device.
//
// The platform and the two outside modules are reached at the moment of use: the platform
// name through sys.platform (as the dongle set-up reads it), bleak's Windows client and the
// winrt parameter class through the import system, so that an application or a test that
// stands in for them is what the module uses. Lines go to the interpreter's standard logger
// "sensor.fastlane" (the module's `logger`), at debug level, never to the kit's logs.
#pragma once

#include <nanobind/nanobind.h>

#include "pyasync/coroutine.h"
#include "pyutil/export.h"

namespace corvix::fastlane {

namespace nb = nanobind;

// The replacement of BleakClientWinRT.connect: a callable that binds to the client it is
// read from, carries the wrapped operation's names (functools.wraps) and returns a coroutine.
struct CORVIX_EXPORT PatchedConnect {
  nb::object orig;  // the class's connect when it was wrapped
  nb::object call(nb::args args, nb::kwargs kwargs);
  static int traverse(PyObject* self, visitproc visit, void* arg);
  static int clear(PyObject* self);
  static PyObject* bind(PyObject* self, PyObject* instance, PyObject* owner);
};

CORVIX_EXPORT void apply();
CORVIX_EXPORT void tryPatchConnect();
// The request step; never raises an ordinary error: a request that fails in any way is a
// debug line and false, so that it cannot fail a connect whose link is up.
CORVIX_EXPORT bool setHighThroughput(nb::handle backend);

}  // namespace corvix::fastlane
