// C++20 coroutines that asyncio takes for native coroutines.
//
// Contract
// - A function returning `Coroutine` is a coroutine function. Calling it (with the GIL held) only
//   builds the frame and copies the arguments into it; the body has not started.
// - Handing the `Coroutine` to Python (returning it from a bound function, `nb::cast`, or
//   `std::move(c).toPython()`) gives an object with `send`, `throw`, `close` and `__await__`,
//   registered as a `collections.abc.Coroutine`: `asyncio.run`, `create_task`, `gather`,
//   `wait_for`, `run_coroutine_threadsafe` and `await` all accept it.
// - Whoever drives that object (an asyncio Task, an `await` in Python, another bridge coroutine)
//   runs the body on its own thread, with the GIL held, up to the next `co_await`.
// - `co_await x` in the body accepts any Python awaitable (future, task, coroutine, object with
//   `__await__`) and another `Coroutine` (moved in). It delegates like `yield from`: every value
//   the awaitable yields goes to the driver unchanged, values sent and exceptions thrown in
//   (CancelledError, GeneratorExit) go to the awaitable. The awaitable's result comes back as
//   `nb::object`; its exception is thrown at the `co_await` as `nb::python_error`, which the body
//   may catch or let through. C++ forbids `co_await` inside a handler: note what you need in the
//   handler and await after it.
// - `co_return v` (an `nb::object`, or anything `nb::cast` converts) ends with v; every path
//   of the body must end in `co_return` or a throw (there is no `co_return;`, write
//   `co_return nb::none();`). An `nb::python_error` escaping the body re-raises that same
//   exception object; any other C++ exception goes through nanobind's exception translation.
//   A Python error left set without being thrown surfaces as SystemError.
// - `close()` on a suspended coroutine throws GeneratorExit into the awaitable and then into the
//   body, so C++ destructors run; a coroutine that dies suspended is closed the same way, one
//   that dies unstarted warns "never awaited" and frees its frame without running the body.
// - Thread safety: none beyond the GIL. A send or throw while the body runs, from any thread,
//   raises ValueError("coroutine already executing").
// - Ownership: the Python object owns the frame from `toPython()` on; a `Coroutine` never handed
//   over destroys its frame in its destructor, which needs the GIL. The cycle collector sees the
//   awaitable the body is suspended on, not objects held in C++ locals or arguments across a
//   `co_await`: an argument that is only there to be awaited is best moved in
//   (`co_await std::move(future)`), so that an abandoned task around it can still be collected.
#pragma once

#include <coroutine>
#include <exception>
#include <source_location>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "pyutil/export.h"

namespace corvix::pyasync {

namespace nb = nanobind;

class Coroutine;

namespace detail {

class Promise;

// The awaiter behind every `co_await` in a bridge coroutine.
class Resumption {
 public:
  explicit Resumption(Promise& promise) noexcept : promise_(promise) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  inline nb::object await_resume() const;

 private:
  Promise& promise_;
};

class Promise {
 public:
  // The default argument is evaluated inside the coroutine function, so it names that
  // function: it becomes the coroutine's __qualname__.
  explicit Promise(std::source_location where = std::source_location::current()) noexcept
      : function_(where.function_name()) {}

  inline Coroutine get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  std::suspend_always final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  template <typename T>
  void return_value(T&& value) {
    using Plain = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Plain, nb::handle>)
      result_ = nb::borrow(value);
    else if constexpr (std::is_base_of_v<nb::object, Plain>)
      result_ = std::forward<T>(value);
    else
      result_ = nb::cast(std::forward<T>(value));
  }

  inline Resumption await_transform(nb::handle awaitable);
  inline Resumption await_transform(nb::object&& awaitable);
  inline Resumption await_transform(Coroutine&& coroutine);
  template <typename Impl>  // co_await obj.attr("name"), co_await list[0], ...
  Resumption await_transform(const nb::detail::accessor<Impl>& item) {
    nb::object awaitable = item;
    return await_transform(std::move(awaitable));
  }

  // Driver side (coroutine.cpp).
  const char* functionName() const noexcept { return function_; }
  nb::object takeAwaited() noexcept { return std::move(awaited_); }
  void resumeWithValue(nb::object value) noexcept { resumeValue_ = std::move(value); }
  void resumeWithException(nb::object exception) noexcept { resumeException_ = std::move(exception); }
  nb::object takeResult() noexcept { return std::move(result_); }
  std::exception_ptr takeError() noexcept { return std::exchange(error_, nullptr); }

 private:
  friend class Resumption;

  const char* function_;
  nb::object awaited_;          // iterator of the pending co_await, until the driver takes it
  nb::object resumeValue_;      // what the pending co_await returns ...
  nb::object resumeException_;  // ... or throws (an exception instance)
  nb::object result_;
  std::exception_ptr error_;
};

}  // namespace detail

// Return type of a bridge coroutine function. Move-only; owns the frame until handed to Python.
class Coroutine {
 public:
  using promise_type = detail::Promise;

  Coroutine() noexcept = default;
  Coroutine(Coroutine&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
  CORVIX_EXPORT Coroutine& operator=(Coroutine&& other) noexcept;
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;
  CORVIX_EXPORT ~Coroutine();

  explicit operator bool() const noexcept { return static_cast<bool>(frame_); }

  // The Python coroutine object that owns the frame from now on. Needs the GIL; throws
  // std::logic_error for an empty Coroutine.
  CORVIX_EXPORT nb::object toPython() &&;

 private:
  friend class detail::Promise;
  explicit Coroutine(std::coroutine_handle<detail::Promise> frame) noexcept : frame_(frame) {}

  std::coroutine_handle<detail::Promise> frame_;
};

// The Python type of bridge coroutine objects (created on first use).
CORVIX_EXPORT nb::handle coroutineType();

// True for a bridge coroutine object.
CORVIX_EXPORT bool isBridgeCoroutine(nb::handle object) noexcept;

// The iterator that `await awaitable` drives, as the interpreter computes it; raises TypeError
// (as nb::python_error) for an object that cannot be awaited.
CORVIX_EXPORT nb::object awaitIterator(nb::handle awaitable);

// A bridge coroutine that awaits `awaitable` and returns its result: makes a coroutine object
// out of any awaitable.
inline Coroutine awaitOnce(nb::object awaitable) {
  co_return co_await std::move(awaitable);
}

namespace detail {

inline Coroutine Promise::get_return_object() noexcept {
  return Coroutine(std::coroutine_handle<Promise>::from_promise(*this));
}

inline Resumption Promise::await_transform(nb::handle awaitable) {
  awaited_ = awaitIterator(awaitable);
  return Resumption(*this);
}

inline Resumption Promise::await_transform(nb::object&& awaitable) {
  // Taken over, so that a temporary awaitable is not kept alive by the frame while suspended.
  nb::object held = std::move(awaitable);
  awaited_ = awaitIterator(held);
  return Resumption(*this);
}

inline Resumption Promise::await_transform(Coroutine&& coroutine) {
  return await_transform(std::move(coroutine).toPython());
}

inline nb::object Resumption::await_resume() const {
  if (promise_.resumeException_.is_valid()) {
    // Raised as it is, not chained to whatever exception is being handled here.
    PyObject* exception = promise_.resumeException_.release().ptr();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
    throw nb::python_error();
  }
  return std::move(promise_.resumeValue_);
}

}  // namespace detail
}  // namespace corvix::pyasync

namespace nanobind::detail {

// Bound functions may return pyasync::Coroutine; Python receives the coroutine object.
template <>
struct type_caster<corvix::pyasync::Coroutine> {
  NB_TYPE_CASTER(corvix::pyasync::Coroutine, const_name("collections.abc.Coroutine"))

  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }

  static handle from_cpp(corvix::pyasync::Coroutine&& coroutine, rv_policy, cleanup_list*) {
    return std::move(coroutine).toPython().release();
  }
};

}  // namespace nanobind::detail
