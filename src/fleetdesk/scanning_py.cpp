// Scanning: one-shot windows and periodic scanning, each result merged into the registry.
#include <nanobind/stl/string.h>

#include "fleetdesk/fleetdesk_py.h"
#include "pyutil/call_py.h"

namespace corvix::fleetdesk {

using namespace nb::literals;
using Hold = nb::call_guard<py::HoldThreadAtExit>;

namespace {

// Merges the records into a copy of the registry, which then takes the registry's place;
// returns the device objects' records in record order.
nb::list merge(Fleetdesk& controller, nb::handle msg) {
  if (!PyDict_Check(msg.ptr())) throw nb::type_error("msg must be a map");
  nb::dict message = nb::borrow<nb::dict>(msg);
  nb::object records = message.contains("devices") ? nb::object(message["devices"]) : nb::object(nb::list());
  nb::list result;
  RegistryLock hold(controller);
  nb::dict copy = nb::steal<nb::dict>(PyDict_Copy(controller.probelines.ptr()));
  if (!copy.is_valid()) throw nb::python_error();
  for (nb::handle record : records) {
    nb::object mac = record.attr("get")("mac");
    if (mac.is_none()) continue;
    if (copy.contains(mac)) {
      nb::object known = copy[mac].attr("BLEDevice");
      known.attr("RSSI") = record["rssi"];
      result.append(known);
      continue;
    }
    nb::object device = probelineClass()("serialized"_a = record, "radiodock"_a = controller.radiodock);
    copy[mac] = device;
    result.append(device.attr("BLEDevice"));
  }
  controller.probelines = copy;
  return result;
}

void onScanOnceResult(nb::handle self, nb::handle msg) {
  Fleetdesk& controller = fleetdeskOf(self);
  nb::list devices = merge(controller, msg);
  controller.scanOnceDevices = devices;
  controller.scanOnceEvent.attr("set")();
}

nb::object scan(nb::handle self, nb::handle period) {
  Fleetdesk& controller = fleetdeskOf(self);
  controllerLine("scan called: period=" + nb::cast<std::string>(nb::str(period)));
  ensureRadiodock(self);
  controller.scanOnceEvent.attr("clear")();
  controller.radiodock.attr("scan_once")(period);
  nb::object timeout = kitbag().attr("_TIMEOUT") + period / nb::int_(1000);
  // Event.wait gives up the interpreter lock while it waits.
  if (!nb::cast<bool>(controller.scanOnceEvent.attr("wait")(timeout))) return nb::list();
  if (controller.scanOnceDevices.is_none()) return nb::list();
  return controller.scanOnceDevices;
}

}  // namespace

void bindScanning(Class& cls) {
  cls.def("_on_bleak_scan_once_result", &onScanOnceResult, "msg"_a.none(), "Merges a one-shot scan result.");
  cls.def("_on_bleak_scan_result", [](nb::handle, nb::handle) {}, "msg"_a.none(),
          "Merges a periodic scan result.");
  cls.def("scan", &scan, "period"_a, Hold(), "One scan window of `period` ms: the devices it found.");
}

}  // namespace corvix::fleetdesk
