#include "pyutil/module_py.h"

#include <signal.h>

#include <csignal>
#include <exception>
#include <functional>
#include <thread>

#include "base/at_fork.h"

namespace corvix::py {

namespace nb = nanobind;

namespace {

volatile std::sig_atomic_t interruptCame = 0;

void noteInterrupt(int) { interruptCame = 1; }

// Only the main thread holds, so these are its own: a hold within a hold keeps the handler
// the outer one found.
int holds = 0;
bool swappedIn = false;
#if defined(_WIN32)
PyOS_sighandler_t handlerBeforeHolds = SIG_ERR;
#else
// The whole disposition, flags and mask with the handler: the application's (a native
// handler, signal.siginterrupt) comes back as it was.
struct sigaction actionBeforeHolds;
#endif

// Whether the hold's handler took the application's place.
bool swapInHold() {
#if defined(_WIN32)
  handlerBeforeHolds = PyOS_setsig(SIGINT, noteInterrupt);
  return handlerBeforeHolds != SIG_ERR;
#else
  struct sigaction noting = {};
  noting.sa_handler = noteInterrupt;
  sigemptyset(&noting.sa_mask);
  noting.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &noting, &actionBeforeHolds) == 0;
#endif
}

void swapBack() {
#if defined(_WIN32)
  PyOS_setsig(SIGINT, handlerBeforeHolds);
#else
  sigaction(SIGINT, &actionBeforeHolds, nullptr);
#endif
}

std::thread::id holder;

// A child forked by another thread while a start holds: the start goes on in the parent
// alone, and the child gets the application's handler back, or Ctrl-C would never reach it.
class HoldAcrossFork final : public ForkParticipant {
 public:
  void holdForFork() override {}
  void resumeInParent() override {}
  void resumeInChild() override {
    if (holds == 0 || holder == std::this_thread::get_id()) return;
    if (swappedIn) swapBack();
    holds = 0;
    swappedIn = false;
    interruptCame = 0;
  }
};

void beginHold() {
  static HoldAcrossFork* const acrossFork = [] {
    auto* made = new HoldAcrossFork();  // for the whole process: its hook may run at any fork
    joinForkRegistry(*made);
    return made;
  }();
  (void)acrossFork;
  if (holds++ == 0) {
    holder = std::this_thread::get_id();
    swappedIn = swapInHold();
  }
}

void endHold() {
  if (--holds != 0 || !swappedIn) return;
  swapBack();
  if (interruptCame) {
    interruptCame = 0;
    std::raise(SIGINT);  // to the handler it was meant for
  }
}

// Python raises an interrupt on the main thread of the main interpreter alone: another
// thread's work loses none, and a hold there would only keep Ctrl-C from the main thread
// until that work is done. Asked of the interpreter itself: `threading` takes for its main
// thread whichever thread loaded it first, and may not be loaded at all.
bool takesInterrupts() {
#if PY_VERSION_HEX >= 0x030D0000
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  nb::object main = nb::module_::import_("_thread").attr("_get_main_thread_ident")();
  return nb::cast<unsigned long>(main) == PyThread_get_thread_ident();
#else
  return _PyOS_IsMainThread() != 0;
#endif
}

}  // namespace

// Runs `work` with SIGINT held, then raises one that came meanwhile (KeyboardInterrupt) in
// place of what `work` raised; on a thread that Python raises no interrupt on, simply runs
// it. With the interpreter lock held.
static void withInterruptsHeld(const std::function<void()>& work) {
  if (!takesInterrupts()) {
    work();
    return;
  }
  std::exception_ptr failure;
  beginHold();
  try {
    // One that Python took before the hold began would otherwise be raised inside the work.
    if (PyErr_CheckSignals() < 0) throw nb::python_error();
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  endHold();
  // Raised here and now, before whatever the work raised: left to Python, it would be raised
  // wherever Python next looks, maybe in code that drops it.
  if (PyErr_CheckSignals() < 0) throw nb::python_error();
  if (failure) std::rethrow_exception(failure);
}

void raiseHeldInterrupt() {
  if (!takesInterrupts() || holds == 0 || !interruptCame) return;
  interruptCame = 0;
  swapBack();
  std::raise(SIGINT);  // to the handler it was meant for
  swappedIn = swapInHold();
  if (PyErr_CheckSignals() < 0) throw nb::python_error();
}

int startModule(PyObject* module, void (*body)(nb::module_)) {
  try {
    // The whole start, the imports it makes included: nanobind's start-up runs Python code
    // and drops its errors, nanobind makes enumerations in code that cannot pass an error on
    // (an interrupt there ends the process), numpy's start turns an interrupt into an
    // ImportError, and Python itself drops one that comes in an import lock's callback, and
    // takes one that comes in code made by eval or exec for one nobody caught, exiting by
    // SIGINT at the end whatever the application did with it.
    withInterruptsHeld([&] {
      nb::detail::init(NB_DOMAIN_STR);
      body(nb::borrow<nb::module_>(module));
    });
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
