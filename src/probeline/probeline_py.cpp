/*
 * Builds the application's handle on one device and takes it down again. The constructor draws the
 * identity from a scan record, a device record, a BLE handle or a bare MAC, then binds the device
 * log and creates the two callback pools. An explicit teardown goes through destroy, which reopen
 * can undo with fresh pools. Implicit teardown goes through leave, reached from the destructor,
 * the collector's finalizer or its clear step, and it acts only once. traverse and clearReferences
 * show the collector the 23 Python references that references() lists.
 */
#include "probeline/probeline_py.h"

#include <string>
#include <utility>

#include "pyutil/call_py.h"
#include "pyutil/convert.h"

using namespace nanobind::literals;

namespace corvix::probeline {
namespace {

// Looked up at each call, so the bound log follows whatever class the module currently holds.
nb::object scrivlet() { return nb::module_::import_("sensor.scrivlet").attr("Scrivlet"); }

nb::object attributeOr(nb::handle object, const char* name, nb::handle fallback) {
  // The attribute when the object has one, else the fallback, borrowed so both branches return an
  // owned reference.
  return nb::hasattr(object, name) ? nb::object(object.attr(name)) : nb::borrow(fallback);
}

// A scan record's service data: hexadecimal texts become bytes, other values pass.
nb::dict serviceDataOfRecord(nb::handle record) {
  nb::object given = record["service_data"];
  // Anything but a dict is refused with its type name, e.g. "service_data must be a dict, not
  // list".
  if (!PyDict_Check(given.ptr())) {
    PyErr_Format(PyExc_TypeError, "scan record: service_data must be a dict, not %s", Py_TYPE(given.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::dict data;
  for (auto [key, value] : nb::borrow<nb::dict>(given)) {
    // Values that are not text (bytes, None, numbers) are copied under their key unchanged.
    if (!PyUnicode_Check(value.ptr())) {
      data[key] = value;
      continue;
    }
    // A text that UTF-8 cannot hold is no hexadecimal either: its escaped form fails alike.
    std::optional<std::string> bytes = bytesOfHex(py::text(value));
    // An empty result from bytesOfHex raises ValueError showing both the key and the text as repr.
    if (!bytes) {
      PyErr_Format(PyExc_ValueError, "scan record: service data under %R is not hexadecimal: %R", key.ptr(),
                   value.ptr());
      throw nb::python_error();
    }
    // Copied by size, so zero bytes inside the decoded data are kept.
    data[key] = nb::bytes(bytes->data(), bytes->size());
  }
  return data;
}

// Four threads for the event callbacks, one for data, in arrival order.
void makePools(Probeline& p) {
  nb::object pool = nb::module_::import_("concurrent.futures").attr("ThreadPoolExecutor");
  // Fresh executors replace whatever the fields held; reopen relies on this after destroy shut the
  // old ones.
  p.callbackExecutor = pool("max_workers"_a = 4);
  p.dataCallbackExecutor = pool("max_workers"_a = 1);
}

}  // namespace

Probeline::Probeline(nb::handle deviceArg, nb::handle adv, nb::handle mac, nb::handle serialized,
                     nb::handle radiodockArg)
    : radiodock(nb::borrow(radiodockArg)) {
  nb::object name, macValue, rssi;
  // A scan record wins over every other argument; a key missing from it raises from the lookup.
  if (!serialized.is_none()) {
    deviceAddress = serialized["address"];
    name = serialized["name"];
    macValue = serialized["mac"];
    rssi = serialized["rssi"];
    serviceData = serviceDataOfRecord(serialized);
  } else {
    // A device record: Address and RSSI are optional, falling back to `mac` and 0.
    if (!deviceArg.is_none() && nb::hasattr(deviceArg, "Name")) {
      name = deviceArg.attr("Name");
      macValue = attributeOr(deviceArg, "Address", mac);
      rssi = attributeOr(deviceArg, "RSSI", nb::int_(0));
    } else if (!deviceArg.is_none()) {
      name = deviceArg.attr("name");
      macValue = nb::borrow(mac);
      rssi = adv.is_none() ? nb::object(nb::int_(0)) : nb::object(adv.attr("rssi"));
    } else {
      name = nb::str("");
      macValue = nb::borrow(mac);
      rssi = nb::int_(0);
    }
    // The handle's own `address` is preferred; with no handle, or none on it, the MAC value is the
    // address.
    deviceAddress = deviceArg.is_none() ? macValue : attributeOr(deviceArg, "address", macValue);
    serviceData = nb::dict();
    // Unlike the scan-record path, the advertisement's service data is kept as given, not decoded
    // from hexadecimal.
    if (!adv.is_none() && nb::hasattr(adv, "service_data")) serviceData = adv.attr("service_data");
  }
  // macText stays empty when the MAC is not a str; it only feeds the debug lines.
  if (PyUnicode_Check(macValue.ptr())) macText = py::utf8(macValue, "mac");
  // The record checks the kinds: a name and MAC that are texts, a numeric RSSI.
  device = nb::module_::import_("sensor.peerstub").attr("BLEDevice")(name, macValue, rssi);
  deviceName = name;
  deviceMac = macValue;
  // Read back from the record, so the RSSI is whatever the record made of the given value.
  deviceRssi = nb::cast<int64_t>(device.attr("RSSI"));
  log = scrivlet().attr("bind")(deviceMac);

  deviceInfo = nb::none();
  chipType = nb::module_::import_("sensor.peerstub").attr("BLEChipType").attr("Unknown");
  // Every slot gets None, so later is_none checks work and traverse visits real objects.
  for (nb::object* slot : {&onStateChanged, &onErrorCallback, &onDataCallback, &onPowerChanged, &onDeviceInfoUpdate,
                           &onDataTransferStateChange, &lastInitArgs, &onAutoReconnect, &recoveryStuckTimer, &heldData,
                           &workerCapture})
    *slot = nb::none();
  makePools(*this);
  savedParams = nb::dict();
}

Probeline::~Probeline() { leave(true); }

void Probeline::leave(bool tellWorker) noexcept {
  // exchange makes the body run at most once; during interpreter finalization the object is marked
  // left and nothing else happens.
  if (std::exchange(left_, true) || py::interpreterFinalizing()) return;
  // A blocking disconnect here could run on the worker host's dispatch thread or on the
  // kitbag loop, where it would wait for itself: the worker gets the intent and the
  // disconnect without a reply instead.
  try {
    // After clearReferences has reset fields, is_valid fails and no command is attempted.
    if (tellWorker && linkUp() && radiodock.is_valid() && !radiodock.is_none() && device.is_valid()) {
      nb::object address = device.attr("Address");
      radiodock.attr("send_command")(mapOf({{"type", "cancel_reconnect"}, {"device_mac", address}}));
      radiodock.attr("send_command")(mapOf({{"type", "disconnect"}, {"device_mac", address}}));
    }
  } catch (nb::python_error& e) {
    // A host already stopped refuses the commands with its queue closed: the object goes
    // all the same, and the failure is the device's log line, not a trace on stderr.
    try {
      // Errors outside Exception, such as KeyboardInterrupt, are rethrown into the inner catch and
      // reported as unraisable instead of escaping a noexcept function.
      if (!e.matches(PyExc_Exception)) throw;
      logger().error("Error occurred while destroying Probeline: " + errorTextOf(e));
    } catch (nb::python_error&) {
      e.discard_as_unraisable("disconnecting a device object that goes");
    }
  } catch (const std::exception&) {
  }
  // Pools are shut without waiting even when the worker is not told, so queued callbacks are not
  // awaited here.
  for (nb::object* pool : {&callbackExecutor, &dataCallbackExecutor}) {
    try {
      if (pool->is_valid() && !pool->is_none()) pool->attr("shutdown")("wait"_a = false);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("shutting down a device object's callback pool");
    } catch (const std::exception&) {
    }
  }
}

nb::dict mapOf(std::initializer_list<MapEntry> entries) {
  nb::dict map;
  for (const MapEntry& entry : entries) map[entry.key] = entry.value;
  return map;
}

std::string errorTextOf(const nb::python_error& error) { return scrivlet::errorText(py::exceptionOf(error)); }

// The array size must match the list: a new Python reference field needs adding both here and in
// the count.
std::array<nb::object*, 23> Probeline::references() {
  return {&radiodock,        &deviceAddress,       &deviceName,     &deviceMac,
          &serviceData,      &device,              &log,            &onStateChanged,
          &onErrorCallback,  &onDataCallback,      &onPowerChanged, &onDeviceInfoUpdate,
          &onDataTransferStateChange, &deviceInfo, &chipType,       &callbackExecutor,
          &dataCallbackExecutor, &lastInitArgs,    &savedParams,    &onAutoReconnect,
          &recoveryStuckTimer, &heldData,           &workerCapture};
}

int Probeline::traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type hold a reference to their type, which must be visited too.
  Py_VISIT(Py_TYPE(self));
  // An instance whose constructor has not finished has no fields to visit.
  if (!nb::inst_ready(self)) return 0;
  for (nb::object* reference : nb::inst_ptr<Probeline>(self)->references())
    Py_VISIT(reference->ptr());
  return 0;
}

void Probeline::finalize(PyObject* self) {
  if (!nb::inst_ready(self)) return;
  PyObject *type, *value, *traceback;
  // leave runs Python code, which would clobber an exception that is being raised while the object
  // is finalized.
  PyErr_Fetch(&type, &value, &traceback);
  nb::inst_ptr<Probeline>(self)->leave(true);
  PyErr_Restore(type, value, traceback);
}

int Probeline::clearReferences(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  Probeline* p = nb::inst_ptr<Probeline>(self);
  // No worker commands here: the worker host or device may already be cleared; resetting the
  // fields then breaks the cycle.
  p->leave(false);
  for (nb::object* reference : p->references()) reference->reset();
  return 0;
}

void writeApplicationLine(const Probeline& p, nb::handle message, nb::handle level) {
  requireText(message, "message");
  requireText(level, "level");
  try {
    scrivlet().attr("log")(level, "App", message, "mac"_a = p.deviceMac);
  } catch (nb::python_error& e) {
    // Ordinary failures of the log call are dropped, but BaseException-only errors propagate.
    if (!e.matches(PyExc_Exception)) throw;
  }
}

nb::object batteryLevel(const Probeline& p) {
  p.logger().debug("getBatteryLevel called: " + p.macText);
  // -1 until a battery level has been reported.
  return nb::int_(p.power.load());
}

nb::object cachedDeviceInfo(const Probeline& p) {
  p.logger().debug("getDeviceInfo called: " + p.macText);
  // A cached record is only exposed once init has succeeded.
  return p.hasInited ? p.deviceInfo : nb::none();
}

void registerCallback(Probeline& p, nb::object Probeline::*slot, const char* property, nb::handle value) {
  p.logger().debug(std::string(property) + " registered");
  // Borrowed, so the slot shares the caller's object; None clears a callback.
  p.*slot = nb::borrow(value);
}

void destroy(nb::object self) {
  Probeline& p = probelineOf(self);
  // Set first so no recovery attempt or stuck check starts while the link is being taken down.
  p.tornDown = true;
  try {
    cancelRecoveryStuckCheck(p);
    // On the kit's own threads no blocking disconnect can have its reply; the worker's
    // shutdown that follows ends the link, so the object is told as at a worker's end.
    if (p.linkUp()) {
      // On a kit thread a blocking disconnect could not get its reply, so the device is marked
      // gone as at a worker's end.
      if (kitThreadRefusal(p, "disconnect", "asyncDisconnect"))
        onWorkerGone(self);
      else
        disconnect(self);
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    p.logger().error("Error occurred while destroying Probeline: " + errorTextOf(e));
  }
  p.isStarting = false;
  p.isSettingParam = false;
  // Data callbacks queued under the old epoch are dropped when they would run.
  ++p.dataCallbackEpoch;
  try {
    p.callbackExecutor.attr("shutdown")("wait"_a = false);
    p.dataCallbackExecutor.attr("shutdown")("wait"_a = false);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    p.logger().error("Error occurred while shutting down callback executors: " + errorTextOf(e));
  }
}

void reopen(nb::object self) {
  Probeline& p = probelineOf(self);
  // Only a torn-down object gets new pools; otherwise the running ones are kept.
  if (!p.tornDown) return;
  makePools(p);
  p.tornDown = false;
}

}  // namespace corvix::probeline
