#include "fleetdesk/fleetdesk_py.h"

namespace corvix::fleetdesk {

void ensureRadiodock(nb::handle self) {
  Fleetdesk& controller = fleetdeskOf(self);
  if (controller.radiodockStarted) return;
  controller.radiodock.attr("start")();
  // Bound after the start: a message dispatched before finds its slot empty.
  controller.radiodock.attr("on_scan_once_result") = self.attr("_on_bleak_scan_once_result");
  controller.radiodock.attr("on_scan_result") = self.attr("_on_bleak_scan_result");
  controller.radiodock.attr("on_device_message") = self.attr("_on_bleak_device_message");
  controller.radiodock.attr("on_backend_info") = self.attr("_on_bleak_backend_info");
  controller.radiodockStarted = true;
}

void bindLife(Class&) {}

}  // namespace corvix::fleetdesk
