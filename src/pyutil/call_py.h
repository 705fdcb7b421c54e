// How the kit's native calls meet the interpreter: taking and giving up its lock, the
// C-API entry points kept for speed or introspection, and one shutdown for the whole kit.
//
// Threads at interpreter exit: the kit stops its own threads before the interpreter
// finalizes (the kit exit, below). A thread the kit does not own (an application's daemon
// thread) may still be inside the kit then. Before Python 3.14, glibc builds end such a
// thread, when it comes back for the interpreter lock, with a forced unwind; through a C++
// catch-all that does not rethrow (nanobind's dispatch), a noexcept frame or a destructor
// that needs the lock again, that aborts the process. So a thread that enters the kit
// takes the exit hold (holdThreadAtExit): when the interpreter ends it, it parks for good
// before any frame unwinds. The entries take it: guardedCall, InterpreterUnlocked,
// InterpreterLocked, coroutine steps and bound functions that run Python code
// (nb::call_guard<HoldThreadAtExit>). Elsewhere the hold costs nothing and does nothing.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "pyutil/export.h"

#if defined(__GLIBC__) && PY_VERSION_HEX < 0x030E0000
#define CORVIX_EXIT_HOLD 1
#else
#define CORVIX_EXIT_HOLD 0
#endif

namespace corvix::py {

namespace nb = nanobind;

// Releases the interpreter lock for its lifetime (nb::gil_scoped_release's job) and takes
// the exit hold.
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
// (nb::gil_scoped_acquire's job, any thread), with the exit hold. Never throws.
class CORVIX_EXPORT InterpreterLocked {
 public:
  InterpreterLocked() noexcept;
  ~InterpreterLocked();
  InterpreterLocked(const InterpreterLocked&) = delete;
  InterpreterLocked& operator=(const InterpreterLocked&) = delete;

 private:
  PyGILState_STATE state_;
};

// Makes the calling thread park for good, instead of unwinding, when the interpreter ends
// it during shutdown. After the first call on a thread it costs a thread-local read.
#if CORVIX_EXIT_HOLD
CORVIX_EXPORT void holdThreadAtExit();
#else
inline void holdThreadAtExit() {}
#endif

// The same as a nanobind call guard, for bound functions that run Python code:
//   m.def("name", &function, nb::call_guard<HoldThreadAtExit>())
struct HoldThreadAtExit {
  HoldThreadAtExit() { holdThreadAtExit(); }
};

// True once the interpreter has begun to shut down; callable without the lock.
CORVIX_EXPORT bool interpreterFinalizing();

// --- the kit exit ------------------------------------------------------------------------

// The kit exit runs once, from `atexit` (after the application's own exit hooks and the
// join of its non-daemon threads, before the interpreter finalizes), stage by stage, so
// that nothing a later stage stops is still needed by an earlier one: the application's
// operations still under way on other threads (a terminate) end first, then the loops and
// threads that produce records and log lines stop, then recordings are written out and
// closed, then logging stops.
enum class ExitStage { Operations, Loops, Recordings, Logging };

// Adds a step to a stage; steps of a stage run in the order added. A step runs with the
// interpreter lock held (it releases it to wait) and must not throw.
CORVIX_EXPORT void atKitExit(ExitStage stage, std::function<void()> step);
// Whether the kit exit has begun.
CORVIX_EXPORT bool kitExitBegun();

// Every module calls it first when it loads; the first call registers the kit exit.
CORVIX_EXPORT void prepareModule();

// The kit module of that name where it is loaded, else an invalid object; never starts it.
// For the kit exit: Ctrl-C may have failed a module's start once it had bound its classes
// and registered its exit steps, and a second start would bind them again.
CORVIX_EXPORT nb::object loadedModule(const char* name);

// --- C-API entry points ---------------------------------------------------------------------

// The arguments of a METH_FASTCALL | METH_KEYWORDS call, by name: `out[i]` receives the
// argument for names[i] (borrowed) or stays null. TypeError, worded as the interpreter does,
// for too many, missing (the first `required`), duplicate or unknown ones.
CORVIX_EXPORT void parseArguments(const char* function, const char* const* names, size_t count, size_t required,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
inline void parseArguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           std::initializer_list<const char*> names, size_t required, PyObject** out) {
  parseArguments(function, names.begin(), names.size(), required, args, nargs, kwnames, out);
}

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

// The number of arguments of a function or of a lambda.
template <typename Function>
struct CallbackArity : CallbackArity<decltype(&Function::operator())> {};
template <typename Return, typename... Args>
struct CallbackArity<Return (*)(Args...)> : std::integral_constant<size_t, sizeof...(Args)> {};
template <typename Class, typename Return, typename... Args>
struct CallbackArity<Return (Class::*)(Args...) const> : std::integral_constant<size_t, sizeof...(Args)> {};

// A native function handed to a loop, a future or a thread as a callback (call_soon,
// call_later, add_done_callback, functools.partial, a thread's target), named `name`.
// Every argument takes None: nanobind refuses None for an argument that does not say so,
// and the refusal would reach the loop's exception handler, past the callback's own.
// Made anew at each call: callers keep it. `extra` are further nanobind annotations.
template <typename Function, typename... Extra>
nb::object loopCallback(Function&& function, const char* name, const Extra&... extra) {
  constexpr size_t arity = CallbackArity<std::decay_t<Function>>::value;
  return [&]<size_t... Index>(std::index_sequence<Index...>) {
    return nb::cpp_function(std::forward<Function>(function), nb::name(name), extra...,
                            ((void)Index, nb::arg().none())...);
  }(std::make_index_sequence<arity>());
}

// A C-API function of any of the calling conventions, as PyMethodDef holds it.
template <typename Function>
PyCFunction cFunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Adds C-API methods (a table ending in a null entry) to a bound class.
CORVIX_EXPORT void addMethods(nb::handle type, PyMethodDef* methods);

// The exception a python_error carries, as an instance with its traceback. Before Python
// 3.12, error.value() is what was raised as it was raised: often the bare message of a
// C-level error, or nothing at all.
CORVIX_EXPORT nb::object exceptionOf(const nb::python_error& error);

}  // namespace corvix::py
