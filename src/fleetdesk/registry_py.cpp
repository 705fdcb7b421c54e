// The registry: one device object per MAC for the controller's life, and the routing of
// the worker's device events to it.
#include <nanobind/stl/string.h>

#include "fleetdesk/fleetdesk_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "scrivlet/device_log_py.h"
#include "scrivlet/log_record.h"
#include "scrivlet/scrivlet_py.h"

namespace corvix::fleetdesk {

using namespace nb::literals;
using Hold = nb::call_guard<py::HoldThreadAtExit>;

namespace {

using py::text;

// Imported once and released, so the class object is never decref'd and stays alive for the whole
// process; requireSensor checks its argument against it.
nb::handle deviceRecordClass() {
  static nb::handle cls = nb::object(nb::module_::import_("sensor.peerstub").attr("BLEDevice")).release();
  return cls;
}

}  // namespace

bool linkUp(nb::handle device) {
  // Cached like the record class. Only Connected and Ready count as up, compared with Python
  // equality, so every other state gives false.
  static nb::handle states = nb::object(nb::module_::import_("sensor.peerstub").attr("DeviceStateEx")).release();
  nb::object state = device.attr("deviceState");
  return state.equal(states.attr("Connected")) || state.equal(states.attr("Ready"));
}

namespace {

// The device objects whose link is up, in registration order; the state reads under the lock.
nb::list linkedDevices(const Fleetdesk& controller) {
  // Held across the whole walk, so merge cannot swap controller.probelines for its copy while this
  // loop reads it.
  RegistryLock hold(controller);
  nb::list linked;
  for (auto [mac, device] : nb::borrow<nb::dict>(controller.probelines))
    if (linkUp(device)) linked.append(device);
  return linked;
}

}  // namespace

nb::list connectedSensors(nb::handle self) {
  controllerLine("getConnectedSensors called");
  return linkedDevices(fleetdeskOf(self));
}

// The message goes out at ERROR level with the Python exception's trace attached.
void exceptionLine(std::string_view message, const nb::python_error& error) {
  const std::string trace = scrivlet::errorTrace(py::exceptionOf(error));
  scrivlet::facility().emit(kLevelError, kLogTag, message, {}, &trace);
}

namespace {

nb::object requireSensor(nb::handle self, nb::handle device) {
  // None gets past this check on purpose, so the call is logged with "None" before the type_error
  // below rejects it.
  if (!device.is_none() && !nb::isinstance(device, deviceRecordClass()))
    py::raiseArgumentType("device", "BLEDevice", device);
  Fleetdesk& controller = fleetdeskOf(self);
  controllerLine("requireSensor called: " + (device.is_none() ? std::string("None") : text(device.attr("Address"))));
  if (device.is_none()) throw nb::type_error("requireSensor: device must be a BLEDevice record, not None");
  nb::object address = device.attr("Address");
  // Lookup and store happen under one hold of the lock, so a MAC seen twice gets the object
  // already stored rather than a second one.
  RegistryLock hold(controller);
  nb::dict map = nb::borrow<nb::dict>(controller.probelines);
  nb::handle known = registered(controller, address);
  if (known.is_valid()) return nb::borrow(known);
  // Stored only once made: a device object that cannot be made leaves no entry.
  nb::object made = probelineClass()("device"_a = device, "radiodock"_a = controller.radiodock);
  // map borrows the live registry dict, so this store writes straight into controller.probelines.
  map[address] = made;
  return made;
}

nb::object getSensor(nb::handle self, nb::handle mac) {
  // A non-str MAC raises before any line is logged or the lock is taken.
  if (!PyUnicode_Check(mac.ptr())) py::raiseArgumentType("deviceMac", "str", mac);
  Fleetdesk& controller = fleetdeskOf(self);
  controllerLine("getSensor called: " + text(mac));
  RegistryLock hold(controller);
  nb::handle found = registered(controller, mac);
  // An unknown MAC gives None, not an error.
  return found.is_valid() ? nb::borrow(found) : nb::none();
}

// Runs on the host's dispatch thread for every device message, data included: one lookup,
// no lock, no line on the normal path.
void onBleakDeviceMessage(nb::handle self, nb::handle mac, nb::handle msg) {
  // The binding accepts None for both arguments so that it reaches these checks and gets the
  // argument-type error.
  if (!PyUnicode_Check(mac.ptr())) py::raiseArgumentType("device_mac", "str", mac);
  if (!PyDict_Check(msg.ptr())) py::raiseArgumentType("msg", "dict", msg);
  nb::handle device = registered(fleetdeskOf(self), mac);
  // Events for a MAC with no registered device object are dropped without a line.
  if (!device.is_valid()) return;
  // The map may be replaced while the device handles the event: hold the object itself.
  nb::object held = nb::borrow(device);
  try {
    held.attr("_on_subprocess_message")(msg);
  } catch (nb::python_error& e) {
    // Only Exception subclasses are logged and swallowed, so one failing handler does not stop
    // later messages; other BaseExceptions, such as KeyboardInterrupt, propagate to the
    // dispatcher.
    if (!e.matches(PyExc_Exception)) throw;
    exceptionLine("Error handling device message for " + text(mac), e);
  }
}

}  // namespace

void bindRegistry(Class& cls) {
  // Every method here is bound with the Hold call guard.
  cls.def("_on_bleak_device_message", &onBleakDeviceMessage, "device_mac"_a.none(), "msg"_a.none(), Hold(),
          "Routes one worker event to the device object of its MAC.");
  cls.def("requireSensor", &requireSensor, "device"_a.none(), Hold(),
          nb::sig("def requireSensor(self, device: sensor.peerstub.BLEDevice) -> sensor.probeline.Probeline"),
          "The device object of a BLEDevice record's MAC, made and registered on first use.");
  cls.def("getSensor", &getSensor, "deviceMac"_a.none(), Hold(),
          nb::sig("def getSensor(self, deviceMac: str) -> sensor.probeline.Probeline | None"),
          "The registered device object of a MAC, or None.");
  cls.def("getConnectedSensors", &connectedSensors, Hold(),
          nb::sig("def getConnectedSensors(self) -> list[sensor.probeline.Probeline]"),
          "The registered device objects that are Connected or Ready, in registration order.");
  cls.def(
      "getConnectedDevices",
      [](nb::handle self) {
        controllerLine("getConnectedDevices called");
        nb::list records;
        // Each entry is the BLEDevice attribute of a linked device object, in the same order
        // getConnectedSensors returns the objects.
        for (nb::handle device : linkedDevices(fleetdeskOf(self))) records.append(device.attr("BLEDevice"));
        return records;
      },
      Hold(),
      nb::sig("def getConnectedDevices(self) -> list[sensor.peerstub.BLEDevice]"),
      "The BLEDevice records of the connected device objects, in registration order.");
}

}  // namespace corvix::fleetdesk
