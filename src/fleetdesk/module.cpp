// sensor.fleetdesk: the controller Fleetdesk, the application's entry object, and its one
// instance FleetdeskInstance.
#include <nanobind/nanobind.h>

#include "fleetdesk/fleetdesk_py.h"
#include "pyutil/call_py.h"

namespace nb = nanobind;
namespace fd = corvix::fleetdesk;
using fd::Fleetdesk;

namespace {

PyType_Slot fleetdeskSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&Fleetdesk::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&Fleetdesk::clearReferences)},
    {0, nullptr},
};

}  // namespace

NB_MODULE(fleetdesk, m) {
  m.doc() = "The controller: scanning, the device registry, multi-device streaming, logs and recordings.";
  corvix::py::prepareModule();
  for (const char* module : {"sensor.probeline", "sensor.radiodock", "sensor.tapewright", "sensor.peerstub",
                             "sensor.kitbag", "sensor.scrivlet"})
    nb::module_::import_(module);

  m.attr("_TAG") = fd::kLogTag;
  m.attr("SERVICE_GUID") = fd::kServiceGuid;
  m.attr("RFSTAR_SERVICE_GUID") = fd::kRfstarServiceGuid;

  fd::Class cls(m, "Fleetdesk", nb::type_slots(fleetdeskSlots),
                "The application's entry object: one per process, FleetdeskInstance.");
  cls.def(nb::init<>());

  // In the order the class declares them.
  fd::bindLife(cls);
  fd::bindScanning(cls);
  fd::bindRegistry(cls);
  fd::bindRecordings(cls);
  fd::bindReplay(cls);
  fd::bindMultiStart(cls);
  fd::bindMultiStop(cls);
  fd::bindLogSettings(cls);

  m.attr("FleetdeskInstance") = cls();
}
