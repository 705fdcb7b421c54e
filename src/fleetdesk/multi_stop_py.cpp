// The multi-device stop: several devices' streams ended together by the worker. A user's
// stop also cancels each participant's pending stream resume, whatever its outcome.
#include "fleetdesk/multi_device_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"

namespace corvix::fleetdesk {

using namespace nb::literals;

namespace {

// The flags in field order: marking a participant clears its pending resume, a device the worker
// reports failed keeps its streaming state, and a cancelled awaited stop sends nothing for its
// late reply; keepsEarlyData keeps its default false, so no start requests are begun.
constexpr MultiOperation kStop{
    "multiStopDataNotification",
    "asyncMultiStopDataNotification",
    "multi_stop_notification",
    ": already starting/stopping ",
    " may still be stopping",
    "_apply_stop_notification_success",
    true,
    false,
    false,
};

}  // namespace

void bindMultiStop(Class& cls) {
  bindMultiInternals(cls, "_prepare_multi_stop", "_finish_multi_stop", kStop);
  cls.def(
      "multiStopDataNotification",
      [](nb::handle self, nb::handle sensors, nb::handle timeout) {
        // Checked before the snapshot: a tuple or other sequence is refused here, even though
        // snapshotOf would copy it.
        requireSensorList(sensors);
        const double seconds = py::secondsInRange(timeout, "timeout");
        // The empty dict leaves the request with only its type and device MACs.
        return runMultiBlocking(self, sensors, seconds, nb::dict(), kStop);
      },
      "sensors"_a.none(), "timeout"_a.none() = 10.0, nb::call_guard<py::HoldThreadAtExit>(),
      nb::sig("def multiStopDataNotification(self, sensors: list[sensor.probeline.Probeline], "
              "timeout: float = 10.0) -> dict[str, bool]"),
      "Stops streaming on the given devices together: MAC -> whether the device is stopped.");
  cls.def(
      "asyncMultiStopDataNotification",
      [](nb::handle self, nb::handle sensors, nb::handle timeout) {
        // These checks run when the method is called, so a bad argument raises then and not when
        // the coroutine is awaited.
        requireSensorList(sensors);
        const double seconds = py::secondsInRange(timeout, "timeout");
        // The coroutine outlives this call, so it takes owned references and a pointer to the
        // static kStop.
        return runMultiAwaited(nb::borrow(self), nb::borrow(sensors), seconds, nb::dict(), &kStop).toNativePython();
      },
      "sensors"_a.none(), "timeout"_a.none() = 10.0,
      nb::sig("def asyncMultiStopDataNotification(self, sensors: list[sensor.probeline.Probeline], "
              "timeout: float = 10.0) -> collections.abc.Coroutine[typing.Any, typing.Any, dict[str, bool]]"),
      "Coroutine: the multi-device stop on the caller's loop; MAC -> whether the device is stopped.");
}

}  // namespace corvix::fleetdesk
