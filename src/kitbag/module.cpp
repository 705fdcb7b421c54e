// sensor.kitbag: the kit's shared utilities: default time-out and queue sizes, the
// shutdown flag, the kitbag loop and the calls across event loops, the frame checksums
// and the entry of the USB dongle check.
#include <nanobind/nanobind.h>

#include "kitbag/checksum_py.h"
#include "kitbag/event_bridge.h"
#include "pyasync/event_loop.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace kitbag = corvix::kitbag;

// The calls across loops are plain builtin functions, so that introspection shows their
// parameters and defaults (inspect.signature).
namespace {

PyObject* defaultTimeout = nullptr;  // _TIMEOUT as it was at load

template <typename Call>
PyObject* guarded(Call&& call) {
  try {
    return call().release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

PyObject* syncCallEntry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"function", "_timeout", "runloop", nullptr};
  PyObject *function, *timeout = defaultTimeout, *runloop = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:sync_call", const_cast<char**>(names),
                                   &function, &timeout, &runloop))
    return nullptr;
  return guarded([&] {
    return kitbag::syncCall(nb::borrow(function), nb::borrow(timeout), nb::borrow(runloop));
  });
}

PyObject* asyncCallEntry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"function", "_timeout", "runloop", nullptr};
  PyObject *function, *timeout = defaultTimeout, *runloop = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:async_call", const_cast<char**>(names),
                                   &function, &timeout, &runloop))
    return nullptr;
  return guarded([&] {
    return kitbag::asyncCall(nb::borrow(function), nb::borrow(timeout), nb::borrow(runloop)).toPython();
  });
}

PyObject* asyncExecEntry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"function", "runloop", nullptr};
  PyObject *function, *runloop = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:async_exec", const_cast<char**>(names),
                                   &function, &runloop))
    return nullptr;
  return guarded([&] {
    kitbag::asyncExec(nb::borrow(function), nb::borrow(runloop));
    return nb::none();
  });
}

PyMethodDef callDefinitions[] = {
    {"sync_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(syncCallEntry)),
     METH_VARARGS | METH_KEYWORDS,
     "sync_call($module, /, function, _timeout=10, runloop=None)\n--\n\n"
     "Runs a coroutine on the kitbag loop and blocks until it ends; None when it failed."},
    {"async_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(asyncCallEntry)),
     METH_VARARGS | METH_KEYWORDS,
     "async_call($module, /, function, _timeout=10, runloop=None)\n--\n\n"
     "Coroutine: runs a coroutine on the kitbag loop and awaits it by polling; None when it failed."},
    {"async_exec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(asyncExecEntry)),
     METH_VARARGS | METH_KEYWORDS,
     "async_exec($module, /, function, runloop=None)\n--\n\n"
     "Posts a coroutine to a loop without waiting for it."},
};

}  // namespace

NB_MODULE(kitbag, m) {
  nb::module_::import_("sensor.scrivlet");

  // Read by name at the moment of use, here and in the other modules.
  m.attr("_TAG") = "kitbag";
  m.attr("_terminated") = false;
  m.attr("_TIMEOUT") = kitbag::kDefaultTimeout;
  m.attr("_ble_backend_name") = "bleak";
  m.attr("BLEAK_RESULT_QUEUE_MAXSIZE") = kitbag::kResultQueueMaxSize;
  m.attr("BLEAK_DATA_QUEUE_MAXSIZE") = kitbag::kDataQueueMaxSize;
  m.attr("running_tasks") = nb::set();
  m.attr("_runloop") = nb::none();
  m.attr("_event_thread") = nb::none();
  m.attr("_needCloseRunloop") = false;

  m.def("checkRunLoop", &kitbag::checkRunLoop,
        "Makes sure the kitbag loop runs: keeps a running one, takes over the caller's, or starts a private one.");
  m.attr("start_loop") = corvix::pyasync::loopRunner(m);
  m.def("Terminate", &kitbag::terminate, "Shuts the kitbag loop down and marks the kit as terminated.");
  m.def("checkSetupDongle", &kitbag::checkSetupDongle, "Runs the USB dongle check and returns its text.");

  // The default time-out is fixed here, at load: assigning _TIMEOUT later does not change it.
  defaultTimeout = nb::object(m.attr("_TIMEOUT")).release().ptr();
  for (PyMethodDef& definition : callDefinitions) {
    nb::object function = nb::steal(PyCFunction_NewEx(&definition, m.ptr(), nb::str("sensor.kitbag").ptr()));
    if (!function.is_valid()) throw nb::python_error();
    m.attr(definition.ml_name) = function;
  }

  m.def("calc_crc8", &corvix::calcCrc8, "data"_a.none(),
        "CRC-8/SMBUS (polynomial 0x07, initial value 0) of every item of data.");
  m.def("crc16_cal", &corvix::crc16Cal, "data"_a.none(), "iLen"_a.none(),
        "CRC-16/MODBUS of the first iLen items of data, its two bytes exchanged.");
}
