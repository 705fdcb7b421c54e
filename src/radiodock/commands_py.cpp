// Commands without reply: put on the command queue from the calling thread, without a
// `cmd_id` and without waiting, whether or not a worker runs yet.
#include "pyutil/convert.h"
#include "radiodock/radiodock_py.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiodock {

namespace py = corvix::py;
namespace rh = corvix::radiohive;

namespace {

// A full queue loses the command, with `fullText` and the trace; other failures pass.
void putNowait(nb::handle self, nb::handle cmd, const char* fullText, const char* operation) {
  if (refusedInForkedChild(operation)) return;
  Radiodock& host = hostOf(self);
  host.forgetParentIfForked();
  try {
    host.cmdQueue.attr("put_nowait")(cmd);
  } catch (nb::python_error& error) {
    if (!error.matches(nb::module_::import_("queue").attr("Full"))) throw;
    logException(fullText, error);
  }
}

void putScan(nb::handle self, const char* type, nb::handle period, nb::handle scanId = nb::handle()) {
  // A window's length in milliseconds, as the controller's scans take it; passed on as given.
  if (period.is_valid()) py::numberInRange(period, "period", 0, double(py::kMostMilliseconds), "ms");
  nb::object id = scanId.is_valid() && !scanId.is_none() ? nb::int_(py::toInt(scanId, "scan_id")) : nb::object();
  nb::dict cmd;
  cmd["type"] = type;
  if (period.is_valid()) cmd["period"] = period;
  if (id.is_valid()) cmd["scan_id"] = id;
  putNowait(self, cmd, "Unexpected error", type);
}

}  // namespace

void sendCommand(nb::handle self, nb::handle cmd) {
  checkCommand(cmd);
  putNowait(self, cmd, "Command queue full", "send_command");
}

void scanOnce(nb::handle self, nb::handle period, nb::handle scanId) { putScan(self, "scan_once", period, scanId); }
void startScan(nb::handle self, nb::handle period) { putScan(self, "start_scan", period); }
void stopScan(nb::handle self) { putScan(self, "stop_scan", nb::handle()); }

}  // namespace corvix::radiodock
