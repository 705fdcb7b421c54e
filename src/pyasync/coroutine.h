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
//   A close asked for while the coroutine is closing returns at once, the close under way
//   finishing the work: what a close releases may end the last holder of the task, whose
//   outer coroutine (a native one that awaits this, say) closes this one as it ends.
// - GCC 12 destroys twice a temporary made in a branch of a conditional expression that is
//   part of a `co_await` expression: `co_await f("a"_a = c ? nb::object(x) : nb::none())`
//   loses a reference per call. Build such a value in a statement of its own first.
// - Thread safety: none beyond the GIL. A send or throw while the body runs, from any thread,
//   raises ValueError("coroutine already executing"); so does a close, unless it is closing.
// - Ownership: the Python object owns the frame from `toPython()` on; a `Coroutine` never handed
//   over destroys its frame in its destructor, which needs the GIL.
// - Garbage collection: the cycle collector sees every Python reference the frame owns, so that
//   a cycle through it (a frame holding `self` while `self` holds its task) is collected: the
//   awaitable the body is suspended on, the arguments the frame holds by value as `nb::object`
//   or a subclass (nb::dict, nb::str, ...), and the body's `pyasync::Local`s. Borrowed
//   `nb::handle` arguments and reference arguments, the object of a member coroutine included,
//   are not the frame's and are not seen; neither is a Python object held any other way across
//   a `co_await` (a plain `nb::object` local, a container of them). A body keeps such objects
//   in a Local:
//       pyasync::Local<nb::object> future = submit(work);
//       while (!nb::cast<bool>(future->attr("done")()))
//         co_await sleep(0.1);
//   A Local registers with the coroutine whose body runs on the calling thread and leaves it
//   when it goes out of scope; it cannot be copied, moved or made with `new`. Made where no body
//   runs it throws std::logic_error; one that outlives its frame (a `static` one) is a fatal
//   error. To break a cycle the collector destroys the frame of a coroutine that is not running
//   (closed first when it could be): destructors run and release the arguments and locals. A
//   running coroutine is left alone.
#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <source_location>
#include <span>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "pyutil/export.h"

namespace corvix::pyasync {

namespace nb = nanobind;

class Coroutine;

namespace detail {

class Promise;
template <typename... Parameters>
class FramePromise;

// A coroutine frame and its promise. The promise is a FramePromise<...>, which only
// std::coroutine_handle of that exact type may find the frame from.
class FrameHandle {
 public:
  FrameHandle() noexcept = default;
  template <typename FramePromiseType>
  static FrameHandle of(FramePromiseType& promise) noexcept {
    return FrameHandle(std::coroutine_handle<FramePromiseType>::from_promise(promise), promise);
  }

  explicit operator bool() const noexcept { return static_cast<bool>(frame_); }
  Promise& promise() const noexcept { return *promise_; }
  bool done() const noexcept { return frame_.done(); }
  void resume() const { frame_.resume(); }
  void destroy() const { frame_.destroy(); }

 private:
  FrameHandle(std::coroutine_handle<> frame, Promise& promise) noexcept
      : frame_(frame), promise_(&promise) {}

  std::coroutine_handle<> frame_;
  Promise* promise_ = nullptr;
};

}  // namespace detail

// Return type of a bridge coroutine function. Move-only; owns the frame until handed to Python.
class Coroutine {
 public:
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

  // The same coroutine as a native coroutine object of the interpreter (inspect.iscoroutine
  // is true), with its name: for the coroutines a module's public surface hands to
  // applications. It awaits the bridge object in one delegating frame.
  CORVIX_EXPORT nb::object toNativePython() &&;

 private:
  template <typename... Parameters>
  friend class detail::FramePromise;
  explicit Coroutine(detail::FrameHandle frame) noexcept : frame_(frame) {}

  detail::FrameHandle frame_;
};

}  // namespace corvix::pyasync

// The promise type of a bridge coroutine depends on its parameters (the object first, for a
// member function), so that it knows which of them the frame owns.
template <typename... Parameters>
struct std::coroutine_traits<corvix::pyasync::Coroutine, Parameters...> {
  using promise_type = corvix::pyasync::detail::FramePromise<Parameters...>;
};

namespace corvix::pyasync {
namespace detail {

class LocalLink;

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

// An escaped Local is a bug that would leave it pointing into a freed frame.
[[noreturn]] CORVIX_EXPORT void localOutlivedItsFrame() noexcept;

class Promise {
 public:
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() {
    if (locals_)
      localOutlivedItsFrame();
  }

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
  // Visits every Python reference the frame owns: arguments, locals, values in passing.
  int traverse(visitproc visit, void* arg) const noexcept;

 protected:
  // `parameters`: the frame's own arguments that own a Python reference.
  Promise(std::source_location where, std::span<const nb::object* const> parameters) noexcept
      : function_(where.function_name()), parameters_(parameters) {}

 private:
  friend class Resumption;
  friend class LocalLink;

  const char* function_;
  std::span<const nb::object* const> parameters_;
  LocalLink* locals_ = nullptr;  // the body's Locals, newest first
  nb::object awaited_;           // iterator of the pending co_await, until the driver takes it
  nb::object resumeValue_;       // what the pending co_await returns ...
  nb::object resumeException_;   // ... or throws (an exception instance)
  nb::object result_;
  std::exception_ptr error_;
};

// A parameter the frame holds a Python reference in: an nb::object or subclass, by value.
template <typename Parameter>
inline constexpr bool kOwnsPythonReference =
    !std::is_reference_v<Parameter> && std::is_base_of_v<nb::object, std::remove_cv_t<Parameter>>;

template <typename... Parameters>
class FramePromise final : public Promise {
 public:
  // C++ passes the frame's own copies of the arguments, which live as long as the frame. The
  // default argument is evaluated inside the coroutine function, so it names that function:
  // it becomes the coroutine's __qualname__.
  explicit FramePromise(const std::remove_reference_t<Parameters>&... parameters,
                        std::source_location where = std::source_location::current()) noexcept
      : Promise(where, owned_) {
    std::size_t next = 0;
    (note<Parameters>(parameters, next), ...);
  }

  Coroutine get_return_object() noexcept { return Coroutine(FrameHandle::of(*this)); }

 private:
  template <typename Parameter>
  void note(const std::remove_reference_t<Parameter>& parameter, std::size_t& next) noexcept {
    if constexpr (kOwnsPythonReference<Parameter>)
      owned_[next++] = &parameter;
  }

  std::array<const nb::object*, (std::size_t{kOwnsPythonReference<Parameters>} + ... + 0)> owned_{};
};

// Links a Local into the list of the coroutine whose body runs on this thread.
class CORVIX_EXPORT LocalLink {
 public:
  // Throws std::logic_error when no bridge coroutine body runs on this thread.
  explicit LocalLink(const nb::object& value);
  ~LocalLink();
  LocalLink(const LocalLink&) = delete;
  LocalLink& operator=(const LocalLink&) = delete;

 private:
  friend class Promise;

  const nb::object* value_;
  Promise* owner_;
  LocalLink* previous_ = nullptr;
  LocalLink* next_ = nullptr;
};

}  // namespace detail

// A Python reference that a bridge coroutine body keeps across `co_await`, seen by the cycle
// collector through the coroutine. Only for local variables of the body (see the contract).
template <typename T = nb::object>
class Local {
  static_assert(std::is_base_of_v<nb::object, T>, "pyasync::Local holds nb::object or a subclass");

 public:
  Local() : link_(value_) {}
  Local(T value) : value_(std::move(value)), link_(value_) {}
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
  Local& operator=(T value) noexcept {
    value_ = std::move(value);
    return *this;
  }
  static void* operator new(std::size_t) = delete;
  static void* operator new[](std::size_t) = delete;

  T& operator*() noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }

 private:
  T value_;
  // Declared after the value: registered once the value exists, gone before it is released.
  detail::LocalLink link_;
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
