// The data the device objects' pools still hold when the kit ends, handed to the data
// callbacks before terminate returns: an application that ends right after it has had
// every block it was sent. Bounded, since a data callback may never return.
#include <utility>
#include <vector>

#include "base/clock.h"
#include "fleetdesk/fleetdesk_py.h"
#include "probeline/probeline_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"

namespace corvix::fleetdesk {

double terminateDataSeconds() {
  // The kit's exit asks too, where Ctrl-C failed the module's start once it had made the
  // controller.
  nb::object module = py::loadedModule("sensor.fleetdesk");
  if (!module.is_valid()) return kTerminateDataSeconds;
  return py::toDouble(module.attr("_TERMINATE_DATA_SECONDS"), "_TERMINATE_DATA_SECONDS");
}

void deliverQueuedData(nb::handle devices) {
  const double bound = terminateDataSeconds();
  const auto deadline = deadlineAfterSeconds(bound);
  // Marked all at once: the bound is one for all of them, and what comes later is not waited for.
  std::vector<std::pair<nb::handle, probeline::DataDelivery::Mark>> marks;
  for (nb::handle device : devices) {
    if (!nb::isinstance<probeline::Probeline>(device)) continue;
    probeline::Probeline& p = probeline::probelineOf(device);
    // Called in one of its data callbacks: the ones behind it run once this one returns.
    if (probeline::onDataThreadOf(p)) continue;
    marks.emplace_back(device, p.delivery.mark());
  }
  for (const auto& [device, mark] : marks) {
    probeline::Probeline& p = probeline::probelineOf(device);
    if (probeline::awaitDataDelivered(p, mark, deadline).tasks == 0) continue;
    const int64_t dropped = p.delivery.dropQueued().blocks;
    if (dropped > 0)
      warningLine("terminate: " + std::to_string(dropped) + " data blocks of " + p.macText +
                  " not through the data callback within " + secondsText(bound) + "s are dropped");
  }
}

}  // namespace corvix::fleetdesk
