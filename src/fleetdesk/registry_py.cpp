// The registry: one device object per MAC for the controller's life, and the routing of
// the worker's device events to it.
#include <nanobind/stl/string.h>

#include "fleetdesk/fleetdesk_py.h"
#include "pyutil/call_py.h"

namespace corvix::fleetdesk {

using namespace nb::literals;
using Hold = nb::call_guard<py::HoldThreadAtExit>;

namespace {

// The device objects whose link is up, in registration order.
nb::list connectedSensors(const Fleetdesk& controller) {
  static nb::handle states = nb::object(nb::module_::import_("sensor.peerstub").attr("DeviceStateEx")).release();
  nb::object connectedState = states.attr("Connected"), readyState = states.attr("Ready");
  RegistryLock hold(controller);
  nb::list connected;
  for (auto [mac, device] : nb::borrow<nb::dict>(controller.probelines)) {
    nb::object state = device.attr("deviceState");
    if (state.equal(connectedState) || state.equal(readyState)) connected.append(device);
  }
  return connected;
}

}  // namespace

nb::object requireSensor(nb::handle self, nb::handle device) {
  Fleetdesk& controller = fleetdeskOf(self);
  nb::object address = device.is_none() ? nb::object(nb::str("None")) : nb::object(device.attr("Address"));
  controllerLine("requireSensor called: " + nb::cast<std::string>(nb::str(address)));
  if (device.is_none()) throw nb::value_error("requireSensor needs a BLEDevice record");
  RegistryLock hold(controller);
  nb::dict map = nb::borrow<nb::dict>(controller.probelines);
  if (!map.contains(address)) map[address] = probelineClass()("device"_a = device, "radiodock"_a = controller.radiodock);
  return map[address];
}

nb::object getSensor(nb::handle self, nb::handle mac) {
  Fleetdesk& controller = fleetdeskOf(self);
  controllerLine("getSensor called: " + nb::cast<std::string>(nb::str(mac)));
  RegistryLock hold(controller);
  nb::handle found = registered(controller, mac);
  return found.is_valid() ? nb::borrow(found) : nb::none();
}

void onBleakDeviceMessage(nb::handle self, nb::handle mac, nb::handle msg) {
  nb::handle device = registered(fleetdeskOf(self), mac);
  if (!device.is_valid()) return;
  // The map may be replaced while the device handles the event: hold the object itself.
  nb::object held = nb::borrow(device);
  try {
    held.attr("_on_subprocess_message")(msg);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    e.restore();
    exceptionLine("Error handling device message for " + nb::cast<std::string>(nb::str(mac)));
    PyErr_Clear();
  }
}

void bindRegistry(Class& cls) {
  cls.def("_on_bleak_device_message", &onBleakDeviceMessage, "device_mac"_a, "msg"_a,
          "Routes one worker event to the device object of its MAC.");
  cls.def("requireSensor", &requireSensor, "device"_a.none(), Hold(),
          "The device object of a BLEDevice record's MAC, made and registered on first use.");
  cls.def("getSensor", &getSensor, "deviceMac"_a, Hold(), "The registered device object of a MAC, or None.");
  cls.def(
      "getConnectedSensors",
      [](nb::handle self) {
        controllerLine("getConnectedSensors called");
        return connectedSensors(fleetdeskOf(self));
      },
      Hold(), "The registered device objects that are Connected or Ready, in registration order.");
  cls.def(
      "getConnectedDevices",
      [](nb::handle self) {
        controllerLine("getConnectedDevices called");
        nb::list records;
        for (nb::handle device : connectedSensors(fleetdeskOf(self))) records.append(device.attr("BLEDevice"));
        return records;
      },
      Hold(), "The BLEDevice records of the connected device objects.");
}

}  // namespace corvix::fleetdesk
