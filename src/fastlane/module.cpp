// sensor.fastlane: native connects on Windows ask for throughput-optimised connection
// parameters once `apply` has run in the process. Uses nothing of the kit.
#include <nanobind/nanobind.h>

#include "fastlane/fastlane_py.h"
#include "pyutil/call_py.h"
#include "pyutil/module_py.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace fl = corvix::fastlane;
using Hold = nb::call_guard<corvix::py::HoldThreadAtExit>;

namespace {

// Raw slots for the nanobind type. traverse and clear cover orig and the instance dict for GC, and
// tp_descr_get lets the wrapper bind like a function when it is read from a client; the {0,
// nullptr} entry ends the list.
PyType_Slot connectSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&fl::PatchedConnect::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&fl::PatchedConnect::clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&fl::PatchedConnect::bind)},
    {0, nullptr},
};

}  // namespace

CORVIX_MODULE(fastlane, m) {
  m.doc() = "Throughput-optimised connection parameters for native BLE connections on Windows.";
  corvix::py::prepareModule();
  // Set before the functions exist, because every debug line looks this logger up on the module by
  // name.
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("sensor.fastlane");
  corvix::py::raiseHeldInterrupt();
  // The method names that setHighThroughput tries, in order; replacing this tuple changes which
  // names are tried.
  m.attr("_REQUEST_ATTR_CANDIDATES") =
      nb::make_tuple("request_preferred_connection_parameters", "RequestPreferredConnectionParameters");

  // dynamic_attr gives each instance a dict, which is where functools.wraps stores the copied
  // names.
  nb::class_<fl::PatchedConnect>(m, "_HighThroughputConnect", nb::dynamic_attr(), nb::type_slots(connectSlots),
                                 "bleak's Windows client connect, followed by the connection-parameter request.")
      .def("__call__", &fl::PatchedConnect::call, Hold());

  m.def("apply", &fl::apply, Hold(),
        "Makes every later connect of bleak's native Windows client in this process ask for throughput-optimised "
        "connection parameters; does nothing on other systems or when already done. Never raises an ordinary "
        "error.");
  m.def("_try_patch_connect", &fl::tryPatchConnect, Hold());
  m.def("_set_high_throughput", &fl::setHighThroughput, "backend"_a.none(), Hold(),
        "Requests the parameters for a connected native client; true when the request was made.");
}
