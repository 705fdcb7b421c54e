#include "pyutil/call_py.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#if CORVIX_EXIT_HOLD
#include <pthread.h>

// Not declared by the headers of a C++ build: the cleanup handlers of C code built
// without exceptions. A forced unwind runs them before it unwinds the first frame that
// lies below them on the stack; one kept off the stack runs before any frame at all.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);
#endif

namespace corvix::py {

#if CORVIX_EXIT_HOLD
namespace {

void parkIfInterpreterEnds(void*) {
  if (!interpreterFinalizing()) return;  // otherwise the thread ends as asked
  for (;;) ::pause();                      // the process is about to end
}

// The calling thread's handler, on the heap: the forced unwind compares its address
// with the frames' and must find it outside the thread's stack (thread-local storage
// may sit at the top of it).
struct ExitHold {
  _pthread_cleanup_buffer* buffer = nullptr;
  ~ExitHold() {
    if (!buffer) return;
    _pthread_cleanup_pop(buffer, 0);
    delete buffer;
  }
};
thread_local ExitHold exitHold;

}  // namespace

void holdThreadAtExit() {
  if (exitHold.buffer) return;
  exitHold.buffer = new _pthread_cleanup_buffer();
  _pthread_cleanup_push(exitHold.buffer, parkIfInterpreterEnds, nullptr);
}
#endif

nb::object exceptionOf(const nb::python_error& error) {
#if PY_VERSION_HEX >= 0x030C0000
  return nb::borrow(error.value());
#else
  PyObject* type = Py_NewRef(error.type().ptr());
  PyObject* value = Py_XNewRef(error.value().ptr());
  PyObject* traceback = error.traceback().release().ptr();
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return nb::steal(value);
#endif
}

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

InterpreterUnlocked::InterpreterUnlocked() : state_((holdThreadAtExit(), PyEval_SaveThread())) {}

InterpreterUnlocked::~InterpreterUnlocked() { PyEval_RestoreThread(state_); }

InterpreterLocked::InterpreterLocked() noexcept : state_((holdThreadAtExit(), PyGILState_Ensure())) {}

InterpreterLocked::~InterpreterLocked() { PyGILState_Release(state_); }

// --- the kit exit ------------------------------------------------------------------------

namespace {

struct KitExit {
  std::mutex mutex;
  std::array<std::vector<std::function<void()>>, 4> stages;
  std::atomic<bool> begun{false};
  bool registered = false;
};

KitExit& kitExit() {
  static auto* state = new KitExit();  // read by threads that may outlive static destructors
  return *state;
}

// Threads that `threading` started and that still run now, past the join of the
// non-daemon ones: the interpreter abandons them with their frames.
bool abandonedThreadsRemain() {
  try {
    nb::module_ threading = nb::module_::import_("threading");
    nb::handle main = threading.attr("main_thread")();
    nb::handle dummy = threading.attr("_DummyThread");
    for (nb::handle thread : threading.attr("enumerate")()) {
      if (thread.is(main) || PyObject_IsInstance(thread.ptr(), dummy.ptr()) == 1) continue;
      if (nb::cast<bool>(thread.attr("is_alive")())) return true;
    }
  } catch (nb::python_error&) {
  }
  PyErr_Clear();
  return false;
}

PyObject* runKitExit(PyObject*, PyObject*) {
  KitExit& exit = kitExit();
  if (exit.begun.exchange(true)) Py_RETURN_NONE;
  for (size_t stage = 0; stage < exit.stages.size(); ++stage) {
    std::vector<std::function<void()>> steps;
    {
      std::lock_guard lock(exit.mutex);
      steps = exit.stages[stage];
    }
    for (auto& step : steps) step();
  }
  // What the application's running threads hold never gets freed, and is no leak of the
  // kit's: nanobind's report at the very end, where asked for, would call it one.
  if (abandonedThreadsRemain()) nb::set_leak_warnings(false);
  Py_RETURN_NONE;
}

PyMethodDef runKitExitDefinition = {"_kit_exit", runKitExit, METH_NOARGS,
                                    "Stops the kit's threads and loops, closes recordings and logs."};

}  // namespace

void atKitExit(ExitStage stage, std::function<void()> step) {
  KitExit& exit = kitExit();
  std::lock_guard lock(exit.mutex);
  exit.stages[static_cast<size_t>(stage)].push_back(std::move(step));
}

bool kitExitBegun() { return kitExit().begun.load(); }

void prepareModule() {
  KitExit& exit = kitExit();
  if (exit.registered) return;
  // A plain builtin function: atexit keeps it until the interpreter is gone. `logging`
  // comes in first, so its own exit hook, registered at its import, runs after ours
  // (atexit runs the last registered first) and its handlers still take our last lines;
  // so does the platform's process module, whose exit hook ends daemon children, so that
  // the worker host still ends its worker in order.
  nb::module_::import_("logging");
  try {
    nb::module_::import_("multiprocessing.util");
  } catch (nb::python_error& error) {
    // A platform without it has no children to end either.
    if (!error.matches(PyExc_ImportError)) throw;
  }
  // nanobind's report at the very end lists every bound object still alive: in an
  // application, whatever its globals hold then (a device, a bound method of one), which is
  // no fault of the kit's and nothing its user can act on. Tests ask for it as their leak check.
  const char* leakReport = std::getenv("CORVIX_LEAK_REPORT");
  nb::set_leak_warnings(leakReport && std::string_view(leakReport) == "1");
  nb::object hook = nb::steal(PyCFunction_New(&runKitExitDefinition, nullptr));
  if (!hook.is_valid()) throw nb::python_error();
  nb::module_::import_("atexit").attr("register")(hook);
  exit.registered = true;
}

nb::object loadedModule(const char* name) {
  nb::object module = nb::steal(PyImport_GetModule(nb::str(name).ptr()));
  if (!module.is_valid() && PyErr_Occurred()) throw nb::python_error();
  return module;
}

void parseArguments(const char* function, const char* const* names, size_t count, size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (size_t i = 0; i < count; ++i) out[i] = nullptr;
  const size_t positional = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  if (positional > count) {
    if (required == count)
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu were given", function, count,
                   positional);
    else
      PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu were given",
                   function, required, count, positional);
    throw nb::python_error();
  }
  for (size_t i = 0; i < positional; ++i) out[i] = args[i];
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    size_t i = 0;
    while (i < count && PyUnicode_CompareWithASCIIString(name, names[i]) != 0) ++i;
    if (i == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
      throw nb::python_error();
    }
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[i]);
      throw nb::python_error();
    }
    out[i] = args[positional + static_cast<size_t>(k)];
  }
  for (size_t i = 0; i < required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%s'", function, names[i]);
      throw nb::python_error();
    }
  }
}

void addMethods(nb::handle type, PyMethodDef* methods) {
  for (PyMethodDef* def = methods; def->ml_name; ++def) {
    PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def);
    if (!descriptor) throw nb::python_error();
    type.attr(def->ml_name) = nb::steal(descriptor);
  }
}

}  // namespace corvix::py
