/*
 * Sends device commands through the radiodock and reads the timeouts the kit uses from the kitbag
 * and probeline modules. Before a blocking call, kitThreadRefusal decides whether this thread may
 * wait at all: the radiodock's host thread and the thread running the kitbag loop are refused,
 * because the wait would stall the work it waits for. runBlocking and runAwaited hand a coroutine
 * to the kitbag bridge with a timeout.
 */
#include <optional>
#include <string>

#include "kitbag/event_bridge.h"
#include "probeline/probeline_py.h"
#include "pyutil/convert.h"
#include "radiodock/radiodock_py.h"

using namespace nanobind::literals;

namespace corvix::probeline {
namespace {

nb::object kitbagModule() { return nb::module_::import_("sensor.kitbag"); }

}  // namespace

nb::object sendCommandSync(const Probeline& p, nb::handle cmd, double timeout) {
  if (!PyDict_Check(cmd.ptr())) py::raiseArgumentType("cmd", "dict", cmd);
  // With no radiodock nothing is sent and the answer is an empty dict, not an error.
  if (p.radiodock.is_none()) return nb::dict();
  // Writes device_mac into the caller's own dict, so a dict sent again still carries this address.
  cmd["device_mac"] = p.device.attr("Address");
  return p.radiodock.attr("send_command_sync")(cmd, timeout);
}

Coroutine sendCommandAsync(nb::object self, nb::dict cmd, double timeout) {
  const Probeline& p = probelineOf(self);
  if (p.radiodock.is_none()) co_return nb::dict();
  cmd["device_mac"] = p.device.attr("Address");
  co_return co_await p.radiodock.attr("send_command_async")(cmd, timeout);
}

double connectTimeout() {
  nb::object kitbag = kitbagModule();
  // The bumble backend uses the dongle's connect timeout in place of _TIMEOUT.
  if (nb::str(kitbag.attr("_ble_backend_name")).equal(nb::str("bumble"))) return kDongleConnectTimeoutSeconds;
  return py::toDouble(kitbag.attr("_TIMEOUT"), "_TIMEOUT");
}

double defaultTimeout() { return py::toDouble(kitbagModule().attr("_TIMEOUT"), "_TIMEOUT"); }

double initTimeout() {
  return py::toDouble(nb::module_::import_("sensor.probeline").attr("_INIT_TIMEOUT"), "_INIT_TIMEOUT");
}

bool kitTerminated() { return PyObject_IsTrue(kitbagModule().attr("_terminated").ptr()) == 1; }

// The radiodock host-thread check comes first; only then is this thread's running loop compared
// with the kitbag's.
std::optional<std::string> kitThreadRefusal(const Probeline& p, const char* operation, const char* twin) {
  if (std::optional<std::string> line = radiodock::refusalOnHostThread(p.radiodock, operation, "no result", twin))
    return *line + ": " + p.macText;
  nb::object running;
  try {
    running = nb::module_::import_("asyncio").attr("get_running_loop")();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    return std::nullopt;  // no loop runs on this thread
  }
  nb::object kitbagLoop = kitbagModule().attr("_runloop");
  const bool kitbagRuns = !kitbagLoop.is_none() && nb::cast<bool>(kitbagLoop.attr("is_running")());
  // Without a running kitbag loop the bridge would take this thread's loop for it.
  if (kitbagRuns && !kitbagLoop.is(running)) return std::nullopt;
  // Reached when this thread's loop is the kitbag loop, or when no kitbag loop runs.
  return std::string(operation) + " called on the kitbag loop's own thread, which would have to run its "
                                  "work while it waits: no result (await " + twin + " there): " + p.macText;
}

// True means the refusal is already logged and the caller must not wait.
bool refusedOnKitThread(const Probeline& p, const char* operation, const char* twin) {
  std::optional<std::string> line = kitThreadRefusal(p, operation, twin);
  if (line) p.logger().error(*line);
  return line.has_value();
}

nb::object runBlocking(Coroutine work, double timeout) {
  return kitbag::syncCall(std::move(work).toPython(), nb::float_(timeout), nb::none());
}

Coroutine runAwaited(Coroutine work, double timeout) {
  co_return co_await kitbag::asyncCall(std::move(work).toPython(), nb::float_(timeout), nb::none());
}

}  // namespace corvix::probeline
