// How the recording module's blocking calls meet the interpreter.
//
// A daemon thread that waits for the interpreter lock while the interpreter shuts down
// is ended, before Python 3.14, with a forced unwind (pthread_exit). Passing through a
// C++ catch-all that does not rethrow, such as nanobind's call dispatch, or a noexcept
// frame turns that into std::terminate. So every call that may give up the interpreter
// lock (the writer's appends, flush and close, the readers, logging) is a plain C-API
// function built with guardedCall, which has no catch-all; and InterpreterUnlocked parks
// a thread that comes back during shutdown instead of letting it take the lock, as 3.14
// does by itself.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <stdexcept>

#include "pyutil/export.h"
#include "tapewright/config_codec.h"

namespace corvix::tapewright::py {

namespace nb = nanobind;

// Releases the interpreter lock for its lifetime (nb::gil_scoped_release's job); a
// thread that comes back while the interpreter shuts down elsewhere parks for good.
class CORVIX_EXPORT InterpreterUnlocked {
 public:
  InterpreterUnlocked();
  ~InterpreterUnlocked() noexcept(false);  // the forced unwind may start here
  InterpreterUnlocked(const InterpreterUnlocked&) = delete;
  InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

 private:
  PyThreadState* state_;
};

// True while the interpreter shuts down and the calling thread is not the one doing it;
// callable without the interpreter lock.
CORVIX_EXPORT bool shutdownElsewhere();

// Remembers the thread that will shut the interpreter down (the main thread); called
// once when the module loads.
CORVIX_EXPORT void noteMainThread();

// The arguments of a METH_FASTCALL | METH_KEYWORDS call, by name: `out[i]` receives the
// argument for names[i] (borrowed) or stays null. TypeError, as the interpreter words
// it, for too many, missing (the first `required`), duplicate or unknown ones.
CORVIX_EXPORT void parseArguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames, std::initializer_list<const char*> names,
                                  size_t required, PyObject** out);

// Runs `body` (returning nb::object) and hands its result to the interpreter: a new
// reference, or nullptr with the exception set for the errors the module raises.
template <typename Body>
PyObject* guardedCall(Body&& body) {
  try {
    return body().release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const nb::builtin_exception& e) {
    PyErr_SetString(e.type() == nb::exception_type::type_error ? PyExc_TypeError : PyExc_ValueError,
                    e.what());
  } catch (const ConfigEncodeError& e) {
    PyErr_SetString(e.reason() == ConfigEncodeError::Reason::NotANumber ? PyExc_ValueError
                                                                         : PyExc_TypeError,
                    e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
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

}  // namespace corvix::tapewright::py
