// sensor.kitbag: the kit's shared utilities: default time-out and queue sizes, the
// shutdown flag, the kitbag loop and the calls across event loops, the frame checksums,
// the entry of the USB dongle check and the raw notification queue RawQueue.
#include <nanobind/nanobind.h>

#include "kitbag/checksum_py.h"
#include "kitbag/event_bridge.h"
#include "kitbag/raw_queue_py.h"
#include "pyasync/event_loop.h"
#include "pyutil/call_py.h"
#include "pyutil/module_py.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace kitbag = corvix::kitbag;
namespace py = corvix::py;

// The calls across loops are C-API builtin functions for introspection: inspect.signature
// shows their parameters and the default time-out, which nanobind's functions do not.
namespace {

// A strong reference to the _TIMEOUT value as set at load; it stays null until the module body
// runs, and the shown code never drops it, so the call entries can use it for the process's life.
PyObject* defaultTimeout = nullptr;  // _TIMEOUT as it was at load

// Parses function, _timeout and runloop by name or position, only function required; an omitted
// _timeout falls back to defaultTimeout and an omitted runloop to None, and the time-out is
// checked against the function before syncCall blocks for the coroutine's end.
PyObject* syncCallEntry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guardedCall([&] {
    PyObject* given[3];
    // The 1 is the count of required leading names; slots of arguments not given stay null, which
    // the fallbacks below test.
    py::parseArguments("sync_call", args, nargs, kwnames, {"function", "_timeout", "runloop"}, 1, given);
    nb::float_ timeout = kitbag::checkedTimeout(given[1] ? given[1] : defaultTimeout, given[0]);
    return kitbag::syncCall(nb::borrow(given[0]), timeout, nb::borrow(given[2] ? given[2] : Py_None));
  });
}

PyObject* asyncCallEntry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guardedCall([&] {
    PyObject* given[3];
    py::parseArguments("async_call", args, nargs, kwnames, {"function", "_timeout", "runloop"}, 1, given);
    // Checked at the call, as the other awaitable operations check their arguments.
    nb::float_ timeout = kitbag::checkedTimeout(given[1] ? given[1] : defaultTimeout, given[0]);
    // asyncCall's result is turned into a Python object here, so the caller gets something to
    // await rather than a finished value.
    return kitbag::asyncCall(nb::borrow(given[0]), timeout, nb::borrow(given[2] ? given[2] : Py_None)).toPython();
  });
}

// Takes no time-out: the coroutine is posted and None comes back without waiting for it.
PyObject* asyncExecEntry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guardedCall([&] {
    PyObject* given[2];
    py::parseArguments("async_exec", args, nargs, kwnames, {"function", "runloop"}, 1, given);
    kitbag::asyncExec(nb::borrow(given[0]), nb::borrow(given[1] ? given[1] : Py_None));
    return nb::none();
  });
}

// Each doc string opens with the signature line, a "--" line and a blank line, the layout CPython
// reads into __text_signature__ for inspect.signature; $module marks the bound module argument as
// hidden. The _timeout default shown is this text, not defaultTimeout.
PyMethodDef callDefinitions[] = {
    {"sync_call", py::cFunction(syncCallEntry), METH_FASTCALL | METH_KEYWORDS,
     "sync_call($module, /, function, _timeout=10, runloop=None)\n--\n\n"
     "Runs a coroutine on the kitbag loop and blocks until it ends; None when it failed."},
    {"async_call", py::cFunction(asyncCallEntry), METH_FASTCALL | METH_KEYWORDS,
     "async_call($module, /, function, _timeout=10, runloop=None)\n--\n\n"
     "Coroutine: runs a coroutine on the kitbag loop and awaits its end; None when it failed."},
    {"async_exec", py::cFunction(asyncExecEntry), METH_FASTCALL | METH_KEYWORDS,
     "async_exec($module, /, function, runloop=None)\n--\n\n"
     "Posts a coroutine to a loop without waiting for it."},
};

}  // namespace

CORVIX_MODULE(kitbag, m) {
  py::prepareModule();
  // Imported before any attribute is set, so a failure there ends the load before the module holds
  // any state.
  nb::module_::import_("sensor.scrivlet");
  py::raiseHeldInterrupt();

  // Read by name at the moment of use, here and in the other modules.
  m.attr("_TAG") = "kitbag";
  // Starts false on every load; Terminate and the exit hook below are what mark the kit
  // terminated.
  m.attr("_terminated") = false;
  m.attr("_TIMEOUT") = kitbag::kDefaultTimeout;
  m.attr("_ble_backend_name") = "bleak";
  m.attr("BLEAK_RESULT_QUEUE_MAXSIZE") = kitbag::kResultQueueMaxSize;
  m.attr("BLEAK_DATA_QUEUE_MAXSIZE") = kitbag::kDataQueueMaxSize;
  m.attr("running_tasks") = nb::set();
  m.attr("_runloop") = nb::none();
  m.attr("_event_thread") = nb::none();
  m.attr("_needCloseRunloop") = false;

  m.def("checkRunLoop", &kitbag::checkRunLoop, nb::call_guard<py::HoldThreadAtExit>(),
        "Makes sure the kitbag loop runs: keeps a running one, takes over the caller's, or starts a private one.");
  // Set as an attribute, not with def: loopRunner builds the callable itself from the module.
  m.attr("start_loop") = corvix::pyasync::loopRunner(m);
  m.def("_new_data_loop", &corvix::pyasync::newDataLoop, nb::call_guard<py::HoldThreadAtExit>(),
        "A new event loop of the kind the worker gives its devices' data loops, for code that runs a pump as it does.");
  m.def("Terminate", &kitbag::terminate, nb::call_guard<py::HoldThreadAtExit>(),
        "Shuts the kitbag loop down and marks the kit as terminated.");
  m.def("checkSetupDongle", &kitbag::checkSetupDongle, nb::call_guard<py::HoldThreadAtExit>(),
        "Runs the USB dongle check and returns its text.");

  // The default time-out is fixed here, at load: assigning _TIMEOUT later does not change it.
  defaultTimeout = nb::object(m.attr("_TIMEOUT")).release().ptr();
  // Each table entry becomes a builtin bound to the module, with __module__ set to sensor.kitbag;
  // the table is static, so the definitions outlive the functions pointing at them. This runs
  // after defaultTimeout is set, so no entry is reachable before its fallback exists.
  for (PyMethodDef& definition : callDefinitions) {
    nb::object function = nb::steal(PyCFunction_NewEx(&definition, m.ptr(), nb::str("sensor.kitbag").ptr()));
    // PyCFunction_NewEx returns null with the Python error set; throwing carries that error out
    // and fails the load.
    if (!function.is_valid()) throw nb::python_error();
    m.attr(definition.ml_name) = function;
  }

  // The shutdown runs at the loops stage of the kit's exit; a Python error from it is reported as
  // unraisable with this context text and does not escape the exit callback.
  py::atKitExit(py::ExitStage::Loops, [] {
    try {
      kitbag::shutdownAtExit();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("marking the kit terminated at exit");
    }
  });

  using RawQueue = kitbag::py::RawQueueObject;
  // put_nowait and get_nowait pass block False and timeout None, so the wait is zero and the call
  // makes one attempt before queue.Full or queue.Empty. qsize, empty, full and maxsize read the
  // native queue with no call guard; another thread may change the answer before the caller acts
  // on it.
  nb::class_<RawQueue>(m, "RawQueue",
                       "A bounded thread-safe FIFO of byte strings (raw notification payloads) with the operations "
                       "of queue.Queue; its waits release the interpreter lock.")
      .def(nb::init<nb::handle>(), "maxsize"_a.none() = 0, "A queue of at most maxsize items (below 1: no bound).")
      .def("put", &RawQueue::put, "item"_a.none(), "block"_a.none() = true, "timeout"_a.none() = nb::none(),
           nb::call_guard<py::HoldThreadAtExit>(),
           "Appends a copy of the bytes-like item, waiting for room as queue.Queue.put does (queue.Full).")
      .def("put_nowait", [](RawQueue& q, nb::handle item) { q.put(item, Py_False, Py_None); }, "item"_a.none(),
           nb::call_guard<py::HoldThreadAtExit>(), "put(item, False): queue.Full when there is no room.")
      .def("get", &RawQueue::get, "block"_a.none() = true, "timeout"_a.none() = nb::none(),
           nb::call_guard<py::HoldThreadAtExit>(),
           "Takes the oldest item as bytes, waiting as queue.Queue.get does (queue.Empty).")
      .def("get_nowait", [](RawQueue& q) { return q.get(Py_False, Py_None); },
           nb::call_guard<py::HoldThreadAtExit>(), "get(False): queue.Empty when there is none.")
      .def("qsize", [](const RawQueue& q) { return q.queue()->size(); }, "The number of items waiting.")
      .def("empty", [](const RawQueue& q) { return q.queue()->size() == 0; }, "True when no item waits.")
      .def("full", [](const RawQueue& q) { return q.queue()->full(); }, "True when a put would have to wait.")
      .def_prop_ro("maxsize", [](const RawQueue& q) { return q.queue()->maxsize(); }, "The bound; 0 for none.")
      .def("task_done", &RawQueue::taskDone, "Marks one item taken as done (ValueError when every item is).")
      .def("join", &RawQueue::join, nb::call_guard<py::HoldThreadAtExit>(),
           "Waits until every item put has been marked done.")
      .def("clear", &RawQueue::clear, "Drops every item waiting, counting them done; returns how many.");

  m.def("calc_crc8", &corvix::calcCrc8, "data"_a.none(),
        "CRC-8/SMBUS (polynomial 0x07, initial value 0) of every item of data.");
  m.def("crc16_cal", &corvix::crc16Cal, "data"_a.none(), "iLen"_a.none(),
        "CRC-16/MODBUS of the first iLen items of data, its two bytes exchanged.");
}
