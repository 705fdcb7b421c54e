#include "pyutil/call_py.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <vector>

// Not declared by the headers of a C++ build: the cleanup handlers of C code built
// without exceptions. A forced unwind runs them before it unwinds the first frame that
// lies below them on the stack; one kept off the stack runs before any frame at all.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);

namespace corvix::py {
namespace {

void parkIfInterpreterEnds(void*) {
  if (interpreterFinalizing()) parkEndedThread();  // otherwise the thread ends as asked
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

std::atomic<unsigned long> mainThread{0};  // 0: not known yet

// nanobind hands a translator a foreign exception, a forced unwind among them, as a null
// pointer, from inside the handler that caught it: rethrown here, it is still that one.
void parkIfEnded(const std::exception_ptr& caught) {
  if (caught) return;
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    parkEndedThread();
  }
}

}  // namespace

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

void parkEndedThread() {
  for (;;) ::pause();
}

void holdThreadAtExit() {
  if (exitHold.buffer) return;
  exitHold.buffer = new _pthread_cleanup_buffer();
  _pthread_cleanup_push(exitHold.buffer, parkIfInterpreterEnds, nullptr);
}

void prepareModule() {
  if (mainThread.load() != 0) return;
  nb::object main = nb::module_::import_("threading").attr("main_thread")();
  nb::register_exception_translator([](const std::exception_ptr& caught, void*) {
    parkIfEnded(caught);
    std::rethrow_exception(caught);
  });
  mainThread = nb::cast<unsigned long>(main.attr("ident"));
}

void registerTranslator(void (*translate)(const std::exception_ptr& caught)) {
  nb::register_exception_translator(
      [](const std::exception_ptr& caught, void* payload) {
        parkIfEnded(caught);
        reinterpret_cast<void (*)(const std::exception_ptr&)>(payload)(caught);
      },
      reinterpret_cast<void*>(translate));
}

bool shutdownElsewhere() {
  const unsigned long main = mainThread.load();
  return main != 0 && interpreterFinalizing() && PyThread_get_thread_ident() != main;
}

InterpreterUnlocked::InterpreterUnlocked() : state_((holdThreadAtExit(), PyEval_SaveThread())) {}

InterpreterUnlocked::~InterpreterUnlocked() {
  // Shutdown that begins while the lock is awaited ends the thread there: the hold
  // taken by the constructor parks it.
  if (shutdownElsewhere()) parkEndedThread();
  PyEval_RestoreThread(state_);
}

InterpreterLocked::InterpreterLocked() noexcept {
  holdThreadAtExit();
  if (!PyGILState_Check() && shutdownElsewhere()) parkEndedThread();
  state_ = PyGILState_Ensure();  // as in ~InterpreterUnlocked
}

InterpreterLocked::~InterpreterLocked() { PyGILState_Release(state_); }

void parseArguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::initializer_list<const char*> names, size_t required,
                    PyObject** out) {
  const std::vector<const char*> list(names);
  for (size_t i = 0; i < list.size(); ++i) out[i] = nullptr;
  const size_t positional = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  if (positional > list.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zu given)", function,
                 list.size(), positional);
    throw nb::python_error();
  }
  for (size_t i = 0; i < positional; ++i) out[i] = args[i];
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    size_t i = 0;
    while (i < list.size() && PyUnicode_CompareWithASCIIString(name, list[i]) != 0) ++i;
    if (i == list.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
      throw nb::python_error();
    }
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, list[i]);
      throw nb::python_error();
    }
    out[i] = args[positional + static_cast<size_t>(k)];
  }
  for (size_t i = 0; i < required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                   list[i], i + 1);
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
