/*
 * Gives the controller its first field values, shows its Python references to the cyclic
 * collector, and holds the helpers the binding files share: package objects imported once, tagged
 * log lines, the registry lock and the registry lookup. traverse and clearReferences walk the same
 * member list, so each field in it is both visited and cleared. RegistryLock holds profilesLock
 * for one scope, while registered reads the map with no lock at all.
 */
#include "fleetdesk/fleetdesk_py.h"

#include <array>
#include <optional>
#include <string>

#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiodock/radiodock_py.h"

namespace corvix::fleetdesk {

using namespace nb::literals;

Fleetdesk::Fleetdesk() { initialise(); }

void Fleetdesk::initialise() {
  isScanning = false;
  deviceCallback = nb::none();
  deviceCallbackPeriod = 0;
  enableCallback = nb::none();
  probelines = nb::dict();
  profilesLock = nb::module_::import_("threading").attr("Lock")();
  radiodock = nb::module_::import_("sensor.radiodock").attr("Radiodock")();
  radiodockStarted = false;
  workerGone = false;
  scanOnceEvent = nb::module_::import_("threading").attr("Event")();
  scanOnceDevices = nb::none();
  callbackExecutor = nb::module_::import_("concurrent.futures").attr("ThreadPoolExecutor")("max_workers"_a = 2);
  bleBackendName = nb::str("bleak");
}

namespace {
// A new nb::object field left out of this list is neither visited nor cleared, so a cycle through
// it would never be freed.
std::array<nb::object Fleetdesk::*, 9> references() {
  return {&Fleetdesk::deviceCallback,  &Fleetdesk::enableCallback, &Fleetdesk::probelines,
          &Fleetdesk::profilesLock,    &Fleetdesk::radiodock,      &Fleetdesk::scanOnceEvent,
          &Fleetdesk::scanOnceDevices, &Fleetdesk::callbackExecutor, &Fleetdesk::bleBackendName};
}
}  // namespace

int Fleetdesk::traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  // Until the instance is marked ready its fields may not be built yet, so only the type is
  // visited.
  if (!nb::inst_ready(self)) return 0;
  Fleetdesk& controller = *nb::inst_ptr<Fleetdesk>(self);
  for (nb::object Fleetdesk::*member : references()) Py_VISIT((controller.*member).ptr());
  return 0;
}

int Fleetdesk::clearReferences(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  Fleetdesk& controller = *nb::inst_ptr<Fleetdesk>(self);
  for (nb::object Fleetdesk::*member : references()) (controller.*member).reset();
  return 0;
}

nb::object scrivlet() {
  // Released into a static handle on the first call, the reference lives for the whole process;
  // each call borrows a new one from it.
  static nb::handle cls = nb::object(nb::module_::import_("sensor.scrivlet").attr("Scrivlet")).release();
  return nb::borrow(cls);
}

nb::module_ kitbag() {
  static nb::handle module = nb::module_::import_("sensor.kitbag").release();
  return nb::borrow<nb::module_>(module);
}

nb::object probelineClass() {
  static nb::handle cls = nb::object(nb::module_::import_("sensor.probeline").attr("Probeline")).release();
  return nb::borrow(cls);
}

void controllerLine(std::string_view message) { scrivlet().attr("controller")(kLogTag, nb::str(message.data(), message.size())); }
void warningLine(std::string_view message) { scrivlet().attr("w")(kLogTag, nb::str(message.data(), message.size())); }
void errorLine(std::string_view message) { scrivlet().attr("e")(kLogTag, nb::str(message.data(), message.size())); }
void exceptionLine(std::string_view message) {
  scrivlet().attr("exception")(kLogTag, nb::str(message.data(), message.size()));
}

std::string secondsText(double seconds) { return py::text(nb::float_(seconds)); }

bool refusedOnHostThread(nb::handle host, const char* operation, std::string_view outcome, const char* twin) {
  std::optional<std::string> line = radiodock::refusalOnHostThread(host, operation, outcome, twin);
  if (line) errorLine(*line);
  return line.has_value();
}

RegistryLock::RegistryLock(const Fleetdesk& controller) : lock_(controller.profilesLock) {
  // Lock.acquire gives up the interpreter lock while it waits.
  lock_.attr("acquire")();
}

// A destructor may not throw, so a failed release is reported as unraisable instead.
RegistryLock::~RegistryLock() {
  try {
    lock_.attr("release")();
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("releasing the device registry's lock");
  }
}

nb::handle registered(const Fleetdesk& controller, nb::handle mac) {
  PyObject* map = controller.probelines.ptr();
  // A map reset by clearReferences, or one that is not a dict, reads as nothing registered.
  if (!map || !PyDict_Check(map)) return nb::handle();
  // The result is borrowed; null with no error set means absent, while null with one set means the
  // lookup itself raised, for an unhashable mac say.
  PyObject* found = PyDict_GetItemWithError(map, mac.ptr());
  if (!found && PyErr_Occurred()) throw nb::python_error();
  return nb::handle(found);
}

}  // namespace corvix::fleetdesk
