// Small bridge coroutines that exercise each path of the bridge from Python.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>

#include "pyasync/coroutine.h"

namespace corvix::pyasync::probe {

namespace nb = nanobind;

// Destructor runs of Guard: tells the tests that unwinding reached the C++ frame.
inline std::atomic<long> guardReleases{0};

struct Guard {
  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { ++guardReleases; }
};

// A number means asyncio.sleep(number); anything else is awaited as it is. Takes the argument
// over, so that the frame does not keep the awaitable alive once it is done.
inline nb::object awaitableFrom(nb::object&& delayOrAwaitable) {
  nb::object taken = std::move(delayOrAwaitable);
  if (PyFloat_Check(taken.ptr()) || (PyLong_Check(taken.ptr()) && !PyBool_Check(taken.ptr())))
    return nb::module_::import_("asyncio").attr("sleep")(taken);
  return taken;
}

inline Coroutine returnsAfter(nb::object delayOrAwaitable, nb::object value) {
  co_await awaitableFrom(std::move(delayOrAwaitable));
  co_return value;
}

// `exception` is an exception class or instance.
inline Coroutine raisesAfter(nb::object delayOrAwaitable, nb::object exception) {
  co_await awaitableFrom(std::move(delayOrAwaitable));
  if (PyExceptionClass_Check(exception.ptr()))
    PyErr_SetNone(exception.ptr());
  else
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw nb::python_error();
}

inline Coroutine raisesCppAfter(nb::object delayOrAwaitable, std::string kind,
                                std::string message) {
  co_await awaitableFrom(std::move(delayOrAwaitable));
  if (kind == "runtime_error")
    throw std::runtime_error(message);
  if (kind == "invalid_argument")
    throw std::invalid_argument(message);
  if (kind == "out_of_range")
    throw std::out_of_range(message);
  throw std::logic_error("unknown kind: " + kind);
}

inline Coroutine awaitsEach(nb::list awaitables) {
  Local<nb::list> results;
  for (nb::handle awaitable : awaitables)
    results->append(co_await awaitableFrom(nb::borrow(awaitable)));
  co_return *results;
}

// Returns `marker` when the awaitable raised `exceptionType`; lets other errors through.
inline Coroutine catches(nb::object delayOrAwaitable, nb::object exceptionType, nb::object marker) {
  try {
    co_return co_await awaitableFrom(std::move(delayOrAwaitable));
  } catch (nb::python_error& error) {
    if (!error.matches(exceptionType))
      throw;
  }
  co_return marker;
}

inline Coroutine catchesCancel(nb::object delayOrAwaitable, nb::object marker) {
  return catches(std::move(delayOrAwaitable),
                 nb::module_::import_("asyncio").attr("CancelledError"), std::move(marker));
}

inline Coroutine guarded(nb::object delayOrAwaitable, nb::object value) {
  Guard guard;
  co_await awaitableFrom(std::move(delayOrAwaitable));
  co_return value;
}

// `depth` bridge coroutines awaiting each other, each holding a Guard; the innermost awaits
// `delayOrAwaitable` and returns `value`.
inline Coroutine nested(int depth, nb::object delayOrAwaitable, nb::object value) {
  Guard guard;
  if (depth <= 1) {
    co_await awaitableFrom(std::move(delayOrAwaitable));
    co_return value;
  }
  co_return co_await nested(depth - 1, delayOrAwaitable, value);
}

// Awaits factory() until it succeeds, at most `attempts` times, swallowing every Python
// exception in between (GeneratorExit and CancelledError included).
inline Coroutine retries(nb::object factory, int attempts) {
  for (int attempt = 1;; ++attempt) {
    try {
      co_return co_await factory();
    } catch (nb::python_error&) {
      if (attempt >= attempts)
        throw;
    }
  }
}

// Sums the results of the awaitables in C++ (they must be integers).
inline Coroutine sums(nb::list awaitables) {
  long total = 0;
  for (nb::handle awaitable : awaitables)
    total += nb::cast<long>(co_await awaitableFrom(nb::borrow(awaitable)));
  co_return total;
}

// A buggy body: sets a Python error without throwing it, then awaits (or returns).
inline Coroutine leavesErrorSet(nb::object delayOrAwaitable, bool thenAwait) {
  nb::object awaitable = awaitableFrom(std::move(delayOrAwaitable));
  PyErr_SetString(PyExc_ValueError, "left behind");
  if (thenAwait)
    co_await std::move(awaitable);
  co_return nb::none();
}

// Keeps what make() returns in a Local across the await and returns it.
inline Coroutine keepsAcross(nb::object make, nb::object delayOrAwaitable) {
  Guard guard;
  Local<nb::object> kept = make();
  co_await awaitableFrom(std::move(delayOrAwaitable));
  co_return *kept;
}

// Calls during() while the body runs, between a Local made before and one made after;
// returns both values.
inline Coroutine callsDuring(nb::object during, nb::object value) {
  Local<nb::object> before = value;
  during();
  Local<nb::object> after = value;
  co_await nb::module_::import_("asyncio").attr("sleep")(0);
  co_return nb::make_tuple(*before, *after);
}

// A borrowed argument beside owned ones; the frame does not own `borrowed`.
inline Coroutine returnsAfterBorrowing(nb::object delayOrAwaitable, [[maybe_unused]] nb::handle borrowed,
                                       nb::object value) {
  co_await awaitableFrom(std::move(delayOrAwaitable));
  co_return value;
}

// A member coroutine: its object comes first among the frame's parameters, by reference.
struct Relay {
  Coroutine returnsAfter(nb::object delayOrAwaitable, nb::object value) const {
    co_await awaitableFrom(std::move(delayOrAwaitable));
    co_return value;
  }
};

// A Local needs a running body to belong to.
inline void makesLocalOutsideBody() { Local<nb::object> stray; }

}  // namespace corvix::pyasync::probe
