#include "pyasync/time_limit.h"

#include "pyutil/call_py.h"

namespace corvix::pyasync {
namespace {

// expire(task, mark): the timer's callback. `mark` is a one-element list that tells the
// waiting body that its own timer, not someone else, cancelled the task. Both travel as the
// timer's arguments, where the cycle collector sees them.
nb::handle expireFunction() {
  static PyObject* function = nullptr;  // kept for the life of the process
  if (!function) {
    function = py::loopCallback(
                   [](nb::handle task, nb::handle mark) {
                     if (task.is_none() || !PyList_Check(mark.ptr())) return;
                     if (PyList_SetItem(mark.ptr(), 0, Py_NewRef(Py_True)) < 0) throw nb::python_error();
                     task.attr("cancel")();
                   },
                   "_expire")
                   .release()
                   .ptr();
  }
  return function;
}

nb::handle asyncioModule() {
  static PyObject* module = nullptr;
  if (!module) module = nb::module_::import_("asyncio").release().ptr();
  return module;
}

[[noreturn]] void raiseTimeoutFrom(const nb::python_error& cancelled) {
  PyErr_SetNone(PyExc_TimeoutError);
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  nb::object cause = py::exceptionOf(cancelled);
  PyException_SetCause(value, Py_NewRef(cause.ptr()));
  PyException_SetContext(value, cause.release().ptr());
  PyErr_Restore(type, value, traceback);
  throw nb::python_error();
}

// The cancellation requests still pending on `task` after taking one back (Task.uncancel,
// which Python 3.10 lacks: there a task counts none).
int uncancel(nb::handle task) {
  if (!nb::hasattr(task, "uncancel")) return 0;
  return nb::cast<int>(task.attr("uncancel")());
}

}  // namespace

Coroutine awaitWithin(nb::object awaitable, double seconds) {
  nb::handle asyncio = asyncioModule();
  Local<nb::object> task = asyncio.attr("current_task")();
  if (task->is_none()) co_return co_await asyncio.attr("wait_for")(std::move(awaitable), seconds);

  Local<nb::list> mark;
  mark->append(false);
  Local<nb::object> timer =
      task->attr("get_loop")().attr("call_later")(seconds, expireFunction(), *task, *mark);
  nb::object result;
  try {
    result = co_await std::move(awaitable);
  } catch (nb::python_error& error) {
    timer->attr("cancel")();
    const bool expired = nb::cast<bool>((*mark)[0]);
    if (expired && error.matches(asyncio.attr("CancelledError")) && uncancel(*task) == 0)
      raiseTimeoutFrom(error);
    throw;
  }
  timer->attr("cancel")();
  // Expired just as the awaitable finished: the cancellation request is ours to take back.
  if (nb::cast<bool>((*mark)[0])) uncancel(*task);
  co_return result;
}

}  // namespace corvix::pyasync
