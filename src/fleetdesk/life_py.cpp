#include <nanobind/stl/string.h>

#include <utility>

#include "fleetdesk/fleetdesk_py.h"

namespace corvix::fleetdesk {

using namespace nb::literals;

void ensureRadiodock(nb::handle self) {
  Fleetdesk& controller = fleetdeskOf(self);
  if (controller.radiodockStarted) return;
  controller.radiodock.attr("start")();
  // Bound after the start: a message dispatched before finds its slot empty. The slots
  // hold Python methods, which show the controller to the collector (nanobind's bound
  // methods do not, and the host-controller cycle would never be freed).
  nb::object method = nb::module_::import_("types").attr("MethodType");
  nb::handle cls = self.type();
  for (auto [slot, handler] : {std::pair{"on_scan_once_result", "_on_bleak_scan_once_result"},
                               std::pair{"on_scan_result", "_on_bleak_scan_result"},
                               std::pair{"on_device_message", "_on_bleak_device_message"},
                               std::pair{"on_backend_info", "_on_bleak_backend_info"}})
    controller.radiodock.attr(slot) = method(cls.attr(handler), self);
  controller.radiodockStarted = true;
}

namespace {

void onBleakBackendInfo(nb::handle self, nb::dict msg) {
  Fleetdesk& controller = fleetdeskOf(self);
  nb::object backend = msg.contains("backend") ? nb::object(msg["backend"]) : nb::object(nb::str("bleak"));
  controller.bleBackendName = backend;
  kitbag().attr("_ble_backend_name") = backend;
  nb::object transport = msg.contains("transport") ? nb::object(msg["transport"]) : nb::object(nb::str(""));
  controllerLine("BLE backend: " + nb::cast<std::string>(nb::str(backend)) + " " +
                 nb::cast<std::string>(nb::str(transport)));
}

}  // namespace

void bindLife(Class& cls) {
  cls.def("_ensure_radiodock", [](nb::handle self) { ensureRadiodock(self); },
          "Starts the worker host and binds its callbacks, once.");
  cls.def("_on_bleak_backend_info", &onBleakBackendInfo, "msg"_a, "Takes the worker's backend notice.");
  cls.def("getBLEBackendName", [](const Fleetdesk& c) { return c.bleBackendName; },
          "\"bleak\" (the system's BLE stack) or \"bumble\" (USB dongles).");
}

}  // namespace corvix::fleetdesk
