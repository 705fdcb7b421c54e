// The driver behind bridge coroutine objects: PEP 380 delegation with a C++ frame as the
// delegating generator. Everything here runs with the GIL held.
#include "pyasync/coroutine.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pyutil/call_py.h"

namespace corvix::pyasync {
namespace detail {
namespace {

// ---- Python error plumbing ----------------------------------------------------------------

// Takes the raised exception off the error indicator as an instance carrying its traceback.
nb::object fetchException() noexcept {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback) {
    PyException_SetTraceback(value, traceback);
    Py_DECREF(traceback);
  }
  Py_XDECREF(type);
  return nb::steal(value);
}

// Raises `exception` exactly as it is: PyErr_SetObject would chain it to whatever exception is
// being handled at this moment, which is not where it came from.
void restoreException(nb::handle exception) noexcept {
  PyObject* value = exception.ptr();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value),
                PyException_GetTraceback(value));
}

PyObject* takeStopIterationValue() noexcept {
  nb::object stop = fetchException();
  PyObject* value = reinterpret_cast<PyStopIterationObject*>(stop.ptr())->value;
  return Py_NewRef(value ? value : Py_None);
}

// Ends an iteration step with `value` (stolen). A tuple or an exception given to
// PyErr_SetObject would be taken for constructor arguments, so those get wrapped first.
void raiseStopIteration(PyObject* value) noexcept {
  if (value == Py_None) {
    Py_DECREF(value);
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  if (PyTuple_Check(value) || PyExceptionInstance_Check(value)) {
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop) {
      PyErr_SetObject(PyExc_StopIteration, stop);
      Py_DECREF(stop);
    }
    return;
  }
  PyErr_SetObject(PyExc_StopIteration, value);
  Py_DECREF(value);
}

// Interprets the outcome of calling `send`/`throw` on an iterator the way PyIter_Send does.
PySendResult sendResult(PyObject* outcome, PyObject** result) noexcept {
  if (outcome) {
    *result = outcome;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    *result = takeStopIterationValue();
    return PYGEN_RETURN;
  }
  *result = nullptr;
  return PYGEN_ERROR;
}

// Looks up an attribute that may be missing: null without an error when it is.
PyObject* optionalAttribute(PyObject* object, const char* name) noexcept {
  PyObject* attribute = PyObject_GetAttrString(object, name);
  if (!attribute && PyErr_ExceptionMatches(PyExc_AttributeError))
    PyErr_Clear();
  return attribute;
}

// C++ code that leaves a Python error set without throwing it has a bug; the error surfaces as
// SystemError, as it would from a C function, instead of confusing the next Python call.
nb::object takeStrayError() noexcept {
  nb::object stray = fetchException();
  PyErr_SetString(PyExc_SystemError, "bridge coroutine left a Python error set without raising it");
  nb::object error = fetchException();
  PyException_SetCause(error.ptr(), stray.release().ptr());
  return error;
}

// ---- Bodies and their locals -----------------------------------------------------------------

// The promise of the bridge coroutine whose body runs on this thread: the innermost one when a
// body drives another.
thread_local Promise* runningBody = nullptr;

class BodyRunning {
 public:
  explicit BodyRunning(Promise& promise) noexcept : previous_(std::exchange(runningBody, &promise)) {}
  ~BodyRunning() { runningBody = previous_; }
  BodyRunning(const BodyRunning&) = delete;
  BodyRunning& operator=(const BodyRunning&) = delete;

 private:
  Promise* previous_;
};

// ---- Types, registered once ------------------------------------------------------------------

struct BridgeTypes {
  PyTypeObject* coroutine = nullptr;
  PyTypeObject* wrapper = nullptr;
  // A bound function that rethrows a std::exception_ptr: calling it lets nanobind's
  // translators (including ones the modules register) turn a C++ exception into a Python one.
  PyObject* rethrow = nullptr;
  // `async def awaits(c): return await c`, which makes a native coroutine of a bridge one.
  PyObject* nativeAwaiter = nullptr;
};

// Strong references kept for the life of the process; never released, so nothing touches them
// after the interpreter has gone.
BridgeTypes bridge;

void raiseCppException(const std::exception_ptr& error) noexcept {
  PyObject* address = PyLong_FromVoidPtr(const_cast<std::exception_ptr*>(&error));
  if (!address)
    return;
  PyObject* outcome = PyObject_CallOneArg(bridge.rethrow, address);
  Py_DECREF(address);
  if (outcome) {
    Py_DECREF(outcome);
    PyErr_SetString(PyExc_SystemError, "C++ exception could not be translated");
  }
}

// Raises what escaped a coroutine body. StopIteration leaving a coroutine would read as a
// return to the driver, so it becomes RuntimeError as in PEP 479.
void raiseBodyError(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (nb::python_error& raised) {
    raised.restore();
  } catch (...) {
    raiseCppException(error);
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    nb::object stop = fetchException();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    nb::object replacement = fetchException();
    PyException_SetCause(replacement.ptr(), Py_NewRef(stop.ptr()));
    PyException_SetContext(replacement.ptr(), stop.release().ptr());
    restoreException(replacement);
  }
}

// ---- Names -------------------------------------------------------------------------------------

// "Ret ns::Class::function(Args) const [with T = int]" -> "ns::Class::function".
std::string qualifiedName(std::string_view signature) {
  if (size_t with = signature.find(" [with "); with != std::string_view::npos)
    signature = signature.substr(0, with);
  size_t close = signature.rfind(')');
  if (close != std::string_view::npos &&
      signature.find_first_of("<>", close) == std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (signature[i] == ')') {
        ++depth;
      } else if (signature[i] == '(' && --depth == 0) {
        signature = signature.substr(0, i);
        break;
      }
    }
  }
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '<' || c == '(' || c == '[')
      ++depth;
    else if (c == '>' || c == ')' || c == ']')
      --depth;
    else if (c == ' ' && depth == 0)
      start = i + 1;
  }
  std::string name(signature.substr(start));
  for (std::string_view anonymous : {"{anonymous}::", "(anonymous namespace)::"}) {
    for (size_t at; (at = name.find(anonymous)) != std::string::npos;)
      name.erase(at, anonymous.size());
  }
  return name.empty() ? std::string("coroutine") : name;
}

std::string shortName(const std::string& qualified) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < qualified.size(); ++i) {
    char c = qualified[i];
    if (c == '<' || c == '(')
      ++depth;
    else if (c == '>' || c == ')')
      --depth;
    else if (c == ':' && qualified[i + 1] == ':' && depth == 0)
      start = i + 2;
  }
  return qualified.substr(start);
}

// ---- The coroutine object --------------------------------------------------------------------

// State behind a Python bridge coroutine object. The frame is either not started, suspended at
// a co_await whose iterator is `awaited_`, running, or gone.
class PythonCoroutine {
 public:
  enum class State { Created, Suspended, Running, Finished };

  explicit PythonCoroutine(FrameHandle frame) noexcept
      : frame_(frame), function_(frame.promise().functionName()) {}

  PythonCoroutine(PythonCoroutine&& other) noexcept
      : frame_(std::exchange(other.frame_, {})),
        state_(std::exchange(other.state_, State::Finished)),
        awaited_(std::move(other.awaited_)),
        function_(other.function_),
        name_(std::move(other.name_)),
        qualname_(std::move(other.qualname_)),
        warnUnstarted_(other.warnUnstarted_) {}

  PythonCoroutine& operator=(PythonCoroutine&&) = delete;

  ~PythonCoroutine() {
    if (state_ == State::Finished)
      return;
    PyObject* context = qualnameOrNull();
    finalize(context);
    Py_XDECREF(context);
  }

  State state() const noexcept { return state_; }
  nb::handle awaited() const noexcept { return awaited_; }
  void quietWhenUnstarted() noexcept { warnUnstarted_ = false; }

  PySendResult send(PyObject* value, PyObject** result) noexcept {
    corvix::py::holdThreadAtExit();  // every step runs Python code under noexcept frames
    *result = nullptr;
    switch (state_) {
      case State::Running:
        return alreadyExecuting();
      case State::Finished:
        return alreadyAwaited();
      case State::Created:
        if (value != Py_None) {
          PyErr_SetString(PyExc_TypeError,
                          "can't send non-None value to a just-started coroutine");
          return PYGEN_ERROR;
        }
        state_ = State::Running;
        return runBody(result);
      case State::Suspended:
        break;
    }
    state_ = State::Running;
    nb::object awaited = awaited_;
    PyObject* yielded = nullptr;
    PySendResult step = PyIter_Send(awaited.ptr(), value, &yielded);
    return afterAwaitedStep(step, yielded, std::move(awaited), result);
  }

  // `exception` is an exception instance; it is raised where the coroutine is suspended.
  PySendResult throwIn(PyObject* exception, PyObject** result) noexcept {
    corvix::py::holdThreadAtExit();  // every step runs Python code under noexcept frames
    *result = nullptr;
    switch (state_) {
      case State::Running:
        return alreadyExecuting();
      case State::Finished:
        return alreadyAwaited();
      case State::Created:
        // Raised before the first statement: the body never runs.
        state_ = State::Finished;
        destroyFrame();
        restoreException(exception);
        return PYGEN_ERROR;
      case State::Suspended:
        break;
    }
    state_ = State::Running;
    nb::object awaited = awaited_;

    if (PyErr_GivenExceptionMatches(exception, PyExc_GeneratorExit)) {
      // PEP 380: close the awaitable, then raise GeneratorExit (or what closing raised) here.
      closing_ = true;
      if (closeIterator(awaited.ptr()))
        frame_.promise().resumeWithException(nb::borrow(exception));
      else
        frame_.promise().resumeWithException(fetchException());
      awaited_.reset();
      awaited.reset();
      const PySendResult step = runBody(result);
      closing_ = false;
      return step;
    }

    PyObject* yielded = nullptr;
    PySendResult step;
    if (isBridgeCoroutine(awaited)) {
      step = nb::inst_ptr<PythonCoroutine>(awaited)->throwIn(exception, &yielded);
    } else {
      PyObject* method = optionalAttribute(awaited.ptr(), "throw");
      if (!method && PyErr_Occurred()) {
        state_ = State::Suspended;
        return PYGEN_ERROR;
      }
      if (!method) {
        frame_.promise().resumeWithException(nb::borrow(exception));
        awaited_.reset();
        awaited.reset();
        return runBody(result);
      }
      step = sendResult(PyObject_CallOneArg(method, exception), &yielded);
      Py_DECREF(method);
    }
    return afterAwaitedStep(step, yielded, std::move(awaited), result);
  }

  // False with the error indicator set when closing failed.
  bool close() noexcept {
    corvix::py::holdThreadAtExit();  // every step runs Python code under noexcept frames
    switch (state_) {
      case State::Running:
        // Asked again while closing: what the close releases can end the last holder of an
        // outer coroutine, a native one included, whose end closes this one. The close under
        // way finishes the job; a second GeneratorExit would only report a spurious error.
        if (closing_)
          return true;
        alreadyExecuting();
        return false;
      case State::Finished:
        return true;
      case State::Created:
        state_ = State::Finished;
        destroyFrame();
        return true;
      case State::Suspended:
        break;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit)
      return false;
    PyObject* result = nullptr;
    PySendResult step = throwIn(exit, &result);
    Py_DECREF(exit);
    if (step == PYGEN_NEXT) {
      Py_DECREF(result);
      PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
      return false;
    }
    if (step == PYGEN_RETURN) {
      Py_DECREF(result);
      return true;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
      PyErr_Clear();
      return true;
    }
    return false;
  }

  // End of life: close a suspended coroutine like the interpreter does, warn about one that
  // never started. Errors go to the unraisable hook with `context`.
  void finalize(PyObject* context) noexcept {
    if (state_ == State::Finished || state_ == State::Running)
      return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (state_ == State::Created) {
      state_ = State::Finished;
      destroyFrame();
      if (warnUnstarted_ && !py::interpreterFinalizing()) {
        PyObject* name = qualnameOrNull();
        if (name && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                                     name) < 0)
          PyErr_WriteUnraisable(context);
        Py_XDECREF(name);
        PyErr_Clear();
      }
    } else {
      if (!close())
        PyErr_WriteUnraisable(context);
      if (state_ != State::Finished) {
        // The body ignored GeneratorExit and awaits again: free it regardless.
        state_ = State::Finished;
        awaited_.reset();
        destroyFrame();
      }
    }
    PyErr_Restore(type, value, traceback);
  }

  int traverse(visitproc visit, void* arg) const noexcept {
    Py_VISIT(awaited_.ptr());
    Py_VISIT(name_.ptr());
    Py_VISIT(qualname_.ptr());
    return frame_ ? frame_.promise().traverse(visit, arg) : 0;
  }

  // Breaks a reference cycle the collector found; by now finalize() has run if it could.
  // Destroying the frame releases its arguments and locals; a running body still needs them.
  void clear() noexcept {
    if (state_ == State::Running)
      return;
    nb::object awaited = std::move(awaited_);
    nb::object name = std::move(name_), qualname = std::move(qualname_);
    if (frame_) {
      state_ = State::Finished;
      destroyFrame();
    }
  }

  // New references, or null with an error set.
  PyObject* nameOrNull() const noexcept {
    if (name_.is_valid())
      return Py_NewRef(name_.ptr());
    try {
      return PyUnicode_FromString(shortName(qualifiedName(function_)).c_str());
    } catch (...) {
      return PyErr_NoMemory();
    }
  }
  PyObject* qualnameOrNull() const noexcept {
    if (qualname_.is_valid())
      return Py_NewRef(qualname_.ptr());
    try {
      return PyUnicode_FromString(qualifiedName(function_).c_str());
    } catch (...) {
      return PyErr_NoMemory();
    }
  }
  void setName(nb::object name) { name_ = std::move(name); }
  void setQualname(nb::object qualname) { qualname_ = std::move(qualname); }

 private:
  static PySendResult alreadyExecuting() noexcept {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  static PySendResult alreadyAwaited() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }

  // After the awaited iterator took a step: pass its yield out, or resume the body with its
  // result or exception.
  PySendResult afterAwaitedStep(PySendResult step, PyObject* yielded, nb::object&& awaited,
                                PyObject** result) noexcept {
    if (suspendOrResume(step, yielded, result))
      return PYGEN_NEXT;
    awaited.reset();
    return runBody(result);
  }

  // A yield suspends the coroutine with it (true); a result or exception is handed to the
  // body for its next resumption (false).
  bool suspendOrResume(PySendResult step, PyObject* yielded, PyObject** result) noexcept {
    if (step == PYGEN_NEXT) {
      state_ = State::Suspended;
      *result = yielded;
      return true;
    }
    if (step == PYGEN_RETURN)
      frame_.promise().resumeWithValue(nb::steal(yielded));
    else
      frame_.promise().resumeWithException(fetchException());
    awaited_.reset();
    return false;
  }

  // Runs the body (state Running) until it finishes or an awaited iterator yields.
  PySendResult runBody(PyObject** result) noexcept {
    for (;;) {
      {
        BodyRunning running(frame_.promise());
        frame_.resume();
      }
      if (frame_.done())
        return finish(result);
      if (PyErr_Occurred()) {
        nb::object error = takeStrayError();
        frame_.promise().takeAwaited().reset();
        frame_.promise().resumeWithException(std::move(error));
        continue;
      }
      awaited_ = frame_.promise().takeAwaited();
      nb::object awaited = awaited_;
      PyObject* yielded = nullptr;
      const PySendResult step = PyIter_Send(awaited.ptr(), Py_None, &yielded);
      if (suspendOrResume(step, yielded, result))
        return PYGEN_NEXT;
    }
  }

  PySendResult finish(PyObject** result) noexcept {
    state_ = State::Finished;
    nb::object stray = PyErr_Occurred() ? takeStrayError() : nb::object();
    nb::object value = frame_.promise().takeResult();
    std::exception_ptr error = frame_.promise().takeError();
    destroyFrame();
    if (!error && stray.is_valid()) {
      *result = nullptr;
      restoreException(stray);
      return PYGEN_ERROR;
    }
    if (!error) {
      *result = value.is_valid() ? value.release().ptr() : Py_NewRef(Py_None);
      return PYGEN_RETURN;
    }
    *result = nullptr;
    raiseBodyError(error);
    return PYGEN_ERROR;
  }

  // False with the error indicator set when the iterator's close() raised.
  static bool closeIterator(PyObject* iterator) noexcept {
    if (isBridgeCoroutine(iterator))
      return nb::inst_ptr<PythonCoroutine>(iterator)->close();
    PyObject* method = optionalAttribute(iterator, "close");
    if (!method) {
      if (PyErr_Occurred())
        PyErr_WriteUnraisable(iterator);
      return true;
    }
    PyObject* outcome = PyObject_CallNoArgs(method);
    Py_DECREF(method);
    Py_XDECREF(outcome);
    return outcome != nullptr;
  }

  void destroyFrame() noexcept {
    if (frame_)
      std::exchange(frame_, {}).destroy();
  }

  FrameHandle frame_;
  State state_ = State::Created;
  nb::object awaited_;
  const char* function_;
  nb::object name_, qualname_;
  bool warnUnstarted_ = true;
  bool closing_ = false;  // GeneratorExit is being thrown in
};

// What `coroutine.__await__()` returns: an iterator over the same protocol.
class CoroutineWrapper {
 public:
  explicit CoroutineWrapper(nb::object coroutine) noexcept : coroutine_(std::move(coroutine)) {}
  PythonCoroutine& coroutine() const noexcept { return *nb::inst_ptr<PythonCoroutine>(coroutine_); }
  nb::handle coroutineObject() const noexcept { return coroutine_; }

 private:
  nb::object coroutine_;
};

// A method's answer to Python: the yielded value, or StopIteration(result), or the error.
nb::object methodResult(PySendResult step, PyObject* result) noexcept {
  if (step == PYGEN_NEXT)
    return nb::steal(result);
  if (step == PYGEN_RETURN)
    raiseStopIteration(result);
  return nb::object();
}

// throw(typ[, val[, tb]]) arguments to one exception instance, checked as the interpreter does.
nb::object thrownException(nb::handle type, nb::handle value, nb::handle traceback) {
  if (traceback.is_none())
    traceback = nb::handle();
  else if (!PyTraceBack_Check(traceback.ptr()))
    throw nb::type_error("throw() third argument must be a traceback object");

  if (PyExceptionInstance_Check(type.ptr())) {
    if (!value.is_none())
      throw nb::type_error("instance exception may not have a separate value");
    if (traceback.is_valid())
      PyException_SetTraceback(type.ptr(), traceback.ptr());
    return nb::borrow(type);
  }
  if (!PyExceptionClass_Check(type.ptr())) {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type.ptr())->tp_name);
    throw nb::python_error();
  }
  PyObject* normalizedType = Py_NewRef(type.ptr());
  PyObject* normalizedValue = Py_NewRef(value.ptr());
  PyObject* normalizedTraceback = Py_XNewRef(traceback.ptr());
  PyErr_NormalizeException(&normalizedType, &normalizedValue, &normalizedTraceback);
  // A failing constructor leaves its own error here, which is then thrown in instead, as
  // the interpreter does.
  PyErr_Restore(normalizedType, normalizedValue, normalizedTraceback);
  return fetchException();
}

nb::object throwMethod(PythonCoroutine& coroutine, nb::handle type, nb::handle value,
                       nb::handle traceback) {
  nb::object exception = thrownException(type, value, traceback);
  PyObject* result = nullptr;
  PySendResult step = coroutine.throwIn(exception.ptr(), &result);
  return methodResult(step, result);
}

nb::object sendMethod(PythonCoroutine& coroutine, nb::handle value) {
  PyObject* result = nullptr;
  PySendResult step = coroutine.send(value.ptr(), &result);
  return methodResult(step, result);
}

void closeMethod(PythonCoroutine& coroutine) {
  if (!coroutine.close())
    throw nb::python_error();
}

// ---- Type slots ----------------------------------------------------------------------------

PythonCoroutine* coroutineOf(PyObject* self) noexcept {
  return nb::inst_ready(self) ? nb::inst_ptr<PythonCoroutine>(self) : nullptr;
}

PyObject* coroutineAwait(PyObject* self) noexcept {
  try {
    return nb::cast(CoroutineWrapper(nb::borrow(self)), nb::rv_policy::move).release().ptr();
  } catch (nb::python_error& error) {
    error.restore();
  } catch (...) {
    raiseCppException(std::current_exception());
  }
  return nullptr;
}

PySendResult coroutineSend(PyObject* self, PyObject* value, PyObject** result) noexcept {
  return coroutineOf(self)->send(value, result);
}

int coroutineTraverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  PythonCoroutine* coroutine = coroutineOf(self);
  return coroutine ? coroutine->traverse(visit, arg) : 0;
}

int coroutineClear(PyObject* self) noexcept {
  if (PythonCoroutine* coroutine = coroutineOf(self))
    coroutine->clear();
  return 0;
}

void coroutineFinalize(PyObject* self) noexcept {
  if (PythonCoroutine* coroutine = coroutineOf(self))
    coroutine->finalize(self);
}

PyObject* coroutineGetName(PyObject* self, void*) noexcept {
  return coroutineOf(self)->nameOrNull();
}

PyObject* coroutineGetQualname(PyObject* self, void*) noexcept {
  return coroutineOf(self)->qualnameOrNull();
}

int setNameAttribute(PyObject* self, PyObject* value, bool qualified) noexcept {
  const char* attribute = qualified ? "__qualname__" : "__name__";
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
    return -1;
  }
  if (qualified)
    coroutineOf(self)->setQualname(nb::borrow(value));
  else
    coroutineOf(self)->setName(nb::borrow(value));
  return 0;
}

int coroutineSetName(PyObject* self, PyObject* value, void*) noexcept {
  return setNameAttribute(self, value, false);
}

int coroutineSetQualname(PyObject* self, PyObject* value, void*) noexcept {
  return setNameAttribute(self, value, true);
}

PyGetSetDef coroutineGetSet[] = {
    {"__name__", coroutineGetName, coroutineSetName, nullptr, nullptr},
    {"__qualname__", coroutineGetQualname, coroutineSetQualname, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot coroutineSlots[] = {
    {Py_am_await, reinterpret_cast<void*>(coroutineAwait)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutineTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutineClear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutineFinalize)},
    {Py_tp_getset, reinterpret_cast<void*>(coroutineGetSet)},
    {0, nullptr},
};

CoroutineWrapper* wrapperOf(PyObject* self) noexcept {
  return nb::inst_ready(self) ? nb::inst_ptr<CoroutineWrapper>(self) : nullptr;
}

PyObject* wrapperIter(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* wrapperNext(PyObject* self) noexcept {
  PyObject* result = nullptr;
  PySendResult step = wrapperOf(self)->coroutine().send(Py_None, &result);
  return methodResult(step, result).release().ptr();
}

PySendResult wrapperSend(PyObject* self, PyObject* value, PyObject** result) noexcept {
  return wrapperOf(self)->coroutine().send(value, result);
}

int wrapperTraverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  if (CoroutineWrapper* wrapper = wrapperOf(self))
    Py_VISIT(wrapper->coroutineObject().ptr());
  return 0;
}

PyType_Slot wrapperSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(wrapperIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapperNext)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapperTraverse)},
    {0, nullptr},
};

nb::object coroutineRepr(nb::handle self) {
  nb::object name = nb::steal(coroutineOf(self.ptr())->qualnameOrNull());
  if (!name.is_valid())
    throw nb::python_error();
  return nb::steal(PyUnicode_FromFormat("<coroutine object %U at %p>", name.ptr(), self.ptr()));
}

void installSend(nb::handle type, sendfunc send) {
  PyTypeObject* typeObject = reinterpret_cast<PyTypeObject*>(type.ptr());
  typeObject->tp_as_async->am_send = send;
  PyType_Modified(typeObject);
}

nb::object compileNativeAwaiter() {
  nb::dict scope;
  scope["__builtins__"] = nb::module_::import_("builtins");
  scope["__name__"] = "sensor._pyasync";
  nb::object done = nb::steal(PyRun_String("async def awaits(coroutine):\n    return await coroutine\n",
                                           Py_file_input, scope.ptr(), scope.ptr()));
  if (!done.is_valid()) throw nb::python_error();
  return scope["awaits"];
}

void ensureTypes() {
  if (bridge.coroutine)
    return;
  // Imports may release the GIL, so they come before anything is created.
  nb::object abcCoroutine = nb::module_::import_("collections.abc").attr("Coroutine");
  if (bridge.coroutine)
    return;

  nb::object scope = nb::steal(PyModule_New("sensor._pyasync"));
  if (!scope.is_valid())
    throw nb::python_error();

  nb::class_<PythonCoroutine>(scope, "Coroutine", nb::type_slots(coroutineSlots), nb::is_final(),
                              nb::is_weak_referenceable(),
                              "A C++ coroutine driven like a native coroutine.")
      .def("send", &sendMethod, nb::arg("value").none(),
           "Resume with `value`; returns the next yielded value or raises StopIteration.")
      .def("throw", &throwMethod, nb::arg("typ").none(), nb::arg("val").none() = nb::none(),
           nb::arg("tb").none() = nb::none(), "Raise an exception where the coroutine is suspended.")
      .def("close", &closeMethod, "Raise GeneratorExit where the coroutine is suspended.")
      .def_prop_ro("cr_running",
                   [](const PythonCoroutine& c) {
                     return c.state() == PythonCoroutine::State::Running;
                   })
      .def_prop_ro("cr_await",
                   [](const PythonCoroutine& c) -> nb::object {
                     return c.awaited().is_valid() ? nb::borrow(c.awaited()) : nb::none();
                   })
      .def_prop_ro("cr_frame", [](const PythonCoroutine&) { return nb::none(); })
      .def_prop_ro("cr_code", [](const PythonCoroutine&) { return nb::none(); })
      .def("__repr__", &coroutineRepr);

  nb::class_<CoroutineWrapper>(scope, "CoroutineWrapper", nb::type_slots(wrapperSlots),
                               nb::is_final())
      .def("send",
           [](CoroutineWrapper& w, nb::handle value) { return sendMethod(w.coroutine(), value); },
           nb::arg("value").none())
      .def(
          "throw",
          [](CoroutineWrapper& w, nb::handle type, nb::handle value, nb::handle traceback) {
            return throwMethod(w.coroutine(), type, value, traceback);
          },
          nb::arg("typ").none(), nb::arg("val").none() = nb::none(),
          nb::arg("tb").none() = nb::none())
      .def("close", [](CoroutineWrapper& w) { closeMethod(w.coroutine()); });

  nb::object rethrow = nb::cpp_function([](std::uintptr_t address) {
    std::rethrow_exception(*reinterpret_cast<const std::exception_ptr*>(address));
  });

  nb::object coroutineType = scope.attr("Coroutine");
  nb::object wrapperType = scope.attr("CoroutineWrapper");
  // am_send lets PyIter_Send (asyncio's Task, `await` in Python, our own driver) skip the method
  // call. nanobind 2.9 rejects it in a slot list (the last slot of its table), so it is set here.
  installSend(coroutineType, &coroutineSend);
  installSend(wrapperType, &wrapperSend);
  abcCoroutine.attr("register")(coroutineType);
  bridge.wrapper = reinterpret_cast<PyTypeObject*>(wrapperType.release().ptr());
  bridge.rethrow = rethrow.release().ptr();
  bridge.nativeAwaiter = compileNativeAwaiter().release().ptr();
  bridge.coroutine = reinterpret_cast<PyTypeObject*>(coroutineType.release().ptr());
}

}  // namespace

int Promise::traverse(visitproc visit, void* arg) const noexcept {
  for (const nb::object* parameter : parameters_)
    Py_VISIT(parameter->ptr());
  for (const LocalLink* local = locals_; local; local = local->next_)
    Py_VISIT(local->value_->ptr());
  Py_VISIT(awaited_.ptr());
  Py_VISIT(resumeValue_.ptr());
  Py_VISIT(resumeException_.ptr());
  Py_VISIT(result_.ptr());
  return 0;
}

LocalLink::LocalLink(const nb::object& value) : value_(&value), owner_(runningBody) {
  if (!owner_)
    throw std::logic_error("pyasync::Local made outside the body of a bridge coroutine");
  next_ = std::exchange(owner_->locals_, this);
  if (next_)
    next_->previous_ = this;
}

LocalLink::~LocalLink() {
  (previous_ ? previous_->next_ : owner_->locals_) = next_;
  if (next_)
    next_->previous_ = previous_;
}

void localOutlivedItsFrame() noexcept {
  Py_FatalError("a pyasync::Local outlived the frame of its bridge coroutine");
}

}  // namespace detail

// ---- Public functions ------------------------------------------------------------------------

Coroutine& Coroutine::operator=(Coroutine&& other) noexcept {
  if (this != &other) {
    if (frame_)
      frame_.destroy();
    frame_ = std::exchange(other.frame_, {});
  }
  return *this;
}

Coroutine::~Coroutine() {
  if (frame_)
    frame_.destroy();
}

nb::object Coroutine::toPython() && {
  if (!frame_)
    throw std::logic_error("pyasync::Coroutine has no frame to hand over");
  detail::ensureTypes();
  return nb::cast(detail::PythonCoroutine(std::exchange(frame_, {})), nb::rv_policy::move);
}

nb::object Coroutine::toNativePython() && {
  nb::object inner = std::move(*this).toPython();
  auto& bridgeCoroutine = *nb::inst_ptr<detail::PythonCoroutine>(inner);
  bridgeCoroutine.quietWhenUnstarted();  // the native coroutine warns in its place
  nb::object name = nb::steal(bridgeCoroutine.nameOrNull());
  nb::object qualname = nb::steal(bridgeCoroutine.qualnameOrNull());
  if (!name.is_valid() || !qualname.is_valid()) throw nb::python_error();
  nb::object native = nb::steal(PyObject_CallOneArg(detail::bridge.nativeAwaiter, inner.ptr()));
  if (!native.is_valid()) throw nb::python_error();
  native.attr("__name__") = name;
  native.attr("__qualname__") = qualname;
  return native;
}

nb::handle coroutineType() {
  detail::ensureTypes();
  return reinterpret_cast<PyObject*>(detail::bridge.coroutine);
}

bool isBridgeCoroutine(nb::handle object) noexcept {
  return object.is_valid() && detail::bridge.coroutine &&
         Py_TYPE(object.ptr()) == detail::bridge.coroutine;
}

namespace {

// A generator made a coroutine by types.coroutine.
bool isIterableGeneratorCoroutine(PyObject* object) noexcept {
  if (!PyGen_CheckExact(object))
    return false;
#if PY_VERSION_HEX >= 0x030C0000
  PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(object));
  bool iterable = code->co_flags & CO_ITERABLE_COROUTINE;
  Py_DECREF(code);
  return iterable;
#else
  auto* code = reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyGenObject*>(object)->gi_code);
  return code->co_flags & CO_ITERABLE_COROUTINE;
#endif
}

}  // namespace

nb::object awaitIterator(nb::handle awaitable) {
  PyObject* object = awaitable.ptr();
  if (!object)
    throw nb::type_error("cannot await a null object");
  if (PyCoro_CheckExact(object) || isIterableGeneratorCoroutine(object))
    return nb::borrow(awaitable);
  if (isBridgeCoroutine(awaitable)) {
    if (nb::inst_ptr<detail::PythonCoroutine>(awaitable)->state() ==
        detail::PythonCoroutine::State::Suspended)
      throw nb::builtin_exception(nb::exception_type::runtime_error,
                                  "coroutine is being awaited already");
    return nb::borrow(awaitable);
  }
  PyTypeObject* type = Py_TYPE(object);
  unaryfunc getIterator = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
  if (!getIterator) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 type->tp_name);
    throw nb::python_error();
  }
  nb::object iterator = nb::steal(getIterator(object));
  if (!iterator.is_valid())
    throw nb::python_error();
  if (PyCoro_CheckExact(iterator.ptr()) || isBridgeCoroutine(iterator) ||
      isIterableGeneratorCoroutine(iterator.ptr()))
    throw nb::type_error("__await__() returned a coroutine");
  if (!PyIter_Check(iterator.ptr())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(iterator.ptr())->tp_name);
    throw nb::python_error();
  }
  return iterator;
}

}  // namespace corvix::pyasync
