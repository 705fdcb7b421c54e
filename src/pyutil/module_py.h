// How every extension module of the kit starts: CORVIX_MODULE(name, m) { ... } in place of
// NB_MODULE, the same module definition with one difference in how its start ends.
//
// An interrupt (Ctrl-C) or an exit during the start reaches the importer as it is, never as
// the ImportError that nanobind makes of any error: an application's `except
// KeyboardInterrupt` around its imports sees it. The start runs with interrupts held, since
// much of what it runs would lose an interrupt (drop the error, put another in its place, or
// end the process): one that comes then is raised once, where the start calls
// raiseHeldInterrupt or, coming later, as the outermost start ends.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/export.h"

namespace corvix::py {

// Raises, as KeyboardInterrupt, an interrupt that the starts' hold has kept so far. A start
// calls it once its imports are done, before it binds anything: an interrupt that comes
// later fails the outermost start only as it ends, after all it bound, which a second run of
// that start (a later import of the module) would bind again.
CORVIX_EXPORT void raiseHeldInterrupt();

// The module's exec slot: nanobind's start-up, then `body` with the module. 0, or -1 with
// the error set.
CORVIX_EXPORT int startModule(PyObject* module, void (*body)(nanobind::module_));

}  // namespace corvix::py

#define CORVIX_MODULE(name, variable) CORVIX_MODULE_DEFINITION(name, variable)
#define CORVIX_MODULE_DEFINITION(name, variable)                                                          \
  static void corvix_##name##_body(nanobind::module_);                                                    \
  static int corvix_##name##_exec(PyObject* module) {                                                     \
    return ::corvix::py::startModule(module, &corvix_##name##_body);                                      \
  }                                                                                                       \
  static PyModuleDef_Slot corvix_##name##_slots[] = {{Py_mod_exec, (void*)corvix_##name##_exec},          \
                                                     NB_MODULE_SLOTS_2};                                  \
  static struct PyModuleDef corvix_##name##_module = {                                                    \
      PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, corvix_##name##_slots, nullptr, nullptr, nullptr}; \
  extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                                    \
  extern "C" PyObject* PyInit_##name(void) { return PyModuleDef_Init(&corvix_##name##_module); }         \
  void corvix_##name##_body(nanobind::module_ variable)
