#include "pyutil/module_py.h"

#include <csignal>
#include <exception>

namespace corvix::py {

namespace nb = nanobind;

namespace {

volatile std::sig_atomic_t interruptCame = 0;

void noteInterrupt(int) { interruptCame = 1; }

// Guarded by the interpreter lock: holds of several threads overlap, and the handler the
// first one found comes back with the last one's end.
int holds = 0;
PyOS_sighandler_t handlerBeforeHolds = SIG_ERR;

struct InterruptsHeld {
  InterruptsHeld() {
    if (holds++ == 0) handlerBeforeHolds = PyOS_setsig(SIGINT, noteInterrupt);
  }
  ~InterruptsHeld() {
    if (--holds != 0 || handlerBeforeHolds == SIG_ERR) return;
    PyOS_setsig(SIGINT, handlerBeforeHolds);
    if (interruptCame) {
      interruptCame = 0;
      std::raise(SIGINT);  // to the handler it was meant for
    }
  }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

}  // namespace

void withInterruptsHeld(const std::function<void()>& work) {
  {
    InterruptsHeld held;
    work();
  }
  if (PyErr_CheckSignals() < 0) throw nb::python_error();
}

int startModule(PyObject* module, void (*body)(nb::module_)) {
  try {
    // nanobind's start-up, on the first module, runs Python code and drops its errors.
    withInterruptsHeld([] { nb::detail::init(NB_DOMAIN_STR); });
    body(nb::borrow<nb::module_>(module));
    return 0;
  } catch (nb::python_error& error) {
    error.restore();
    if (PyErr_ExceptionMatches(PyExc_Exception))
      nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
  }
  return -1;
}

}  // namespace corvix::py
