// How blocking calls meet the interpreter when they may run on daemon threads.
//
// A daemon thread that waits for the interpreter lock while the interpreter shuts down
// is ended, before Python 3.14, with a forced unwind (pthread_exit). Passing through a
// C++ catch-all that does not rethrow, such as nanobind's call dispatch, a noexcept
// frame, or a destructor that needs the lock again turns that into an abort. So:
// - a thread that enters the kit takes the exit hold (holdThreadAtExit): from then on,
//   when the interpreter ends it, it parks for good before any frame unwinds. The entries
//   take it: guardedCall, InterpreterUnlocked, InterpreterLocked, loop threads, coroutine
//   steps, and bound functions that run Python code (HoldThreadAtExit);
// - InterpreterUnlocked and InterpreterLocked park a thread that comes for the lock
//   during shutdown instead of letting it take it, as 3.14 does by itself;
// - a thread ended inside any other bound function parks in nanobind's handler (see
//   prepareModule).
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>
#include <new>
#include <stdexcept>

#include "pyutil/export.h"

namespace corvix::py {

namespace nb = nanobind;

// Releases the interpreter lock for its lifetime (nb::gil_scoped_release's job); a
// thread that comes back while the interpreter shuts down elsewhere parks for good.
class CORVIX_EXPORT InterpreterUnlocked {
 public:
  InterpreterUnlocked();
  ~InterpreterUnlocked();
  InterpreterUnlocked(const InterpreterUnlocked&) = delete;
  InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock for its lifetime from a thread that may not hold it
// (nb::gil_scoped_acquire's job, any thread); parks for good instead when the
// interpreter shuts down elsewhere, so nothing may wait for such a thread at exit.
// Never throws.
class CORVIX_EXPORT InterpreterLocked {
 public:
  InterpreterLocked() noexcept;
  ~InterpreterLocked();
  InterpreterLocked(const InterpreterLocked&) = delete;
  InterpreterLocked& operator=(const InterpreterLocked&) = delete;

 private:
  PyGILState_STATE state_;
};

// Never returns. For a thread the interpreter has ended or is about to end: the process
// is about to end, and the thread must never touch the interpreter again.
[[noreturn]] CORVIX_EXPORT void parkEndedThread();

// Makes the calling thread park for good, instead of unwinding, when the interpreter
// ends it during shutdown: it then never reaches a catch-all, a noexcept frame or a
// destructor that needs Python again. Entries into the kit call it (guardedCall,
// InterpreterUnlocked, InterpreterLocked); after the first call on a thread it costs a
// thread-local read.
CORVIX_EXPORT void holdThreadAtExit();

// The same as a nanobind call guard, for bound functions that run Python code:
//   m.def("name", &function, nb::call_guard<HoldThreadAtExit>())
struct HoldThreadAtExit {
  HoldThreadAtExit() { holdThreadAtExit(); }
};

// True once the interpreter has begun to shut down; callable without the lock.
CORVIX_EXPORT bool interpreterFinalizing();

// True while the interpreter shuts down and the calling thread is not the one doing it;
// callable without the interpreter lock. False until prepareModule has run.
CORVIX_EXPORT bool shutdownElsewhere();

// Every module with bound functions calls it first when it loads; the first call does
// the work. Remembers the thread that will shut the interpreter down (the main thread),
// and guards every bound function: a thread that the interpreter ends inside one
// (nanobind's dispatch catches the forced unwind as an unknown exception) parks there
// instead of aborting the process. Frames that would need the lock again while being
// unwound (releasing values that Python owns) must catch the unwind themselves, at
// the call into Python.
CORVIX_EXPORT void prepareModule();

// nanobind's register_exception_translator behind the same guard. Modules register
// through it, since a translator registered later runs first.
CORVIX_EXPORT void registerTranslator(void (*translate)(const std::exception_ptr& caught));

// The arguments of a METH_FASTCALL | METH_KEYWORDS call, by name: `out[i]` receives the
// argument for names[i] (borrowed) or stays null. TypeError, as the interpreter words
// it, for too many, missing (the first `required`), duplicate or unknown ones.
CORVIX_EXPORT void parseArguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames, std::initializer_list<const char*> names,
                                  size_t required, PyObject** out);

// The default of guardedCall's translator: no error of its own.
struct NoTranslation {
  bool operator()(const std::exception&) const { return false; }
};

// Runs `body` (returning nb::object) and hands its result to the interpreter: a new
// reference, or nullptr with the exception set. `translate` gets first go at any other
// std::exception: it sets the Python error and returns true when the error is its own.
template <typename Body, typename Translate = NoTranslation>
PyObject* guardedCall(Body&& body, Translate&& translate = Translate()) {
  holdThreadAtExit();
  try {
    return body().release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const nb::builtin_exception& e) {
    PyErr_SetString(e.type() == nb::exception_type::type_error ? PyExc_TypeError : PyExc_ValueError,
                    e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    if (!translate(e)) PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// A C-API function of any of the calling conventions, as PyMethodDef holds it.
template <typename Function>
PyCFunction cFunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Adds C-API methods (a table ending in a null entry) to a bound class.
CORVIX_EXPORT void addMethods(nb::handle type, PyMethodDef* methods);

}  // namespace corvix::py
