// sensor.fleetdesk: the controller Fleetdesk, the application's entry object, and its one
// instance FleetdeskInstance.
#include <nanobind/nanobind.h>

#include "fleetdesk/fleetdesk_py.h"
#include "pyutil/call_py.h"
#include "pyutil/module_py.h"

namespace nb = nanobind;
namespace fd = corvix::fleetdesk;
using fd::Fleetdesk;

namespace {

// Py_tp_traverse and Py_tp_clear let Python's cycle collector see and drop the objects a Fleetdesk
// holds in its fields; the {0, nullptr} entry ends the slot list.
PyType_Slot fleetdeskSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&Fleetdesk::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&Fleetdesk::clearReferences)},
    {0, nullptr},
};

// Lets every setter bound with anyValue accept None as well as other values.
const auto anyValue = nb::for_setter(nb::arg("value").none());

// Binds one nb::object member as a read-write property: the getter returns the stored object, and
// the setter stores a new reference to whatever it is given, None included.
template <nb::object Fleetdesk::*Field>
void field(fd::Class& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const Fleetdesk& c) { return c.*Field; }, [](Fleetdesk& c, nb::handle v) { c.*Field = nb::borrow(v); },
      anyValue);
}

// Binds a boolean member as a property whose setter follows Python truthiness, so 0, "" or None
// store false.
template <auto Field>
void flag(fd::Class& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const Fleetdesk& c) { return bool(c.*Field); },
      [](Fleetdesk& c, nb::handle v) {
        const int truth = PyObject_IsTrue(v.ptr());
        // PyObject_IsTrue gives -1 when the value's __bool__ raises; that pending error is
        // rethrown, and the field keeps its old value.
        if (truth < 0) throw nb::python_error();
        c.*Field = truth == 1;
      },
      anyValue);
}

}  // namespace

CORVIX_MODULE(fleetdesk, m) {
  m.doc() = "The controller: scanning, the device registry, multi-device streaming, logs and recordings.";
  corvix::py::prepareModule();
  // The thread pools' exit hook too, which the start hooks onto once bound.
  for (const char* module : {"sensor.probeline", "sensor.radiodock", "sensor.tapewright", "sensor.peerstub",
                             "sensor.kitbag", "sensor.scrivlet", "concurrent.futures.thread"})
    nb::module_::import_(module);
  corvix::py::raiseHeldInterrupt();

  m.attr("_TAG") = fd::kLogTag;
  m.attr("SERVICE_GUID") = fd::kServiceGuid;
  m.attr("RFSTAR_SERVICE_GUID") = fd::kRfstarServiceGuid;
  m.attr("_TERMINATE_DATA_SECONDS") = fd::kTerminateDataSeconds;  // read at each use
  m.attr("_REPLAY_ANSWER_SECONDS") = fd::kReplayAnswerSeconds;    // read at each use

  fd::Class cls(m, "Fleetdesk", nb::type_slots(fleetdeskSlots),
                "The application's entry object: one per process, FleetdeskInstance.");
  // One controller per process: every construction returns the first one made.
  cls.attr("_instance_lock") = nb::module_::import_("threading").attr("Lock")();
  // Starts with no instance; _instance_lock and _instance are class attributes, so every
  // construction reads the same pair.
  cls.attr("_instance") = nb::none();
  cls.def(nb::new_(&fd::instance), nb::call_guard<corvix::py::HoldThreadAtExit>());

  // --- fields ----------------------------------------------------------------------------------
  flag<&Fleetdesk::isScanning>(cls, "_is_scanning");
  field<&Fleetdesk::deviceCallback>(cls, "_device_callback");
  // The period is bound as int64_t rather than through field, so nanobind converts the value on
  // set and rejects one it cannot convert to an integer.
  cls.def_prop_rw(
      "_device_callback_period", [](const Fleetdesk& c) { return int64_t(c.deviceCallbackPeriod); },
      [](Fleetdesk& c, int64_t v) { c.deviceCallbackPeriod = v; });
  field<&Fleetdesk::enableCallback>(cls, "_enable_callback");
  field<&Fleetdesk::probelines>(cls, "_probelines");
  field<&Fleetdesk::profilesLock>(cls, "_profiles_lock");
  field<&Fleetdesk::radiodock>(cls, "_radiodock");
  flag<&Fleetdesk::radiodockStarted>(cls, "_radiodock_started");
  field<&Fleetdesk::scanOnceEvent>(cls, "_scan_once_event");
  field<&Fleetdesk::scanOnceDevices>(cls, "_scan_once_devices");
  field<&Fleetdesk::callbackExecutor>(cls, "_callback_executor");
  field<&Fleetdesk::bleBackendName>(cls, "_ble_backend_name");
  flag<&Fleetdesk::terminated>(cls, "_terminated");

  // In the order the class declares them.
  fd::bindLife(cls);
  fd::bindScanning(cls);
  fd::bindRegistry(cls);
  fd::bindRecordings(cls);
  fd::bindReplay(cls);
  fd::bindMultiStart(cls);
  fd::bindMultiStop(cls);
  fd::bindLogSettings(cls);

  // The instance is made when the module is imported, so FleetdeskInstance is there before any
  // application code constructs Fleetdesk.
  m.attr("FleetdeskInstance") = cls();
}
