// The aligned start: several devices' streams begun together by the worker, which repeats
// its attempt until the devices' first packets arrive within the allowed spread.
#include "fleetdesk/multi_device_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"

namespace corvix::fleetdesk {

using namespace nb::literals;

namespace {

constexpr MultiOperation kStart{
    "multiStartDataNotification",
    "asyncMultiStartDataNotification",
    "multi_start_notification",
    ": already starting ",
    " may still be starting",
    "_apply_start_notification_success",
    false,
    true,
    true,
    true,
};

// The arguments checked in order, before anything else happens; the worker's retry
// settings are passed on as integers within their ranges.
struct StartArguments {
  double seconds;
  nb::dict parameters;
};

StartArguments checkedArguments(nb::handle sensors, nb::handle timeout, nb::handle maxDelayDispersionMs,
                                nb::handle maxAttempts) {
  requireSensorList(sensors);
  StartArguments checked{py::secondsInRange(timeout, "timeout"), nb::dict()};
  // A negative spread switches the spread check off; the worker makes at least one attempt.
  checked.parameters["max_delay_dispersion_ms"] = py::integerInRange(
      maxDelayDispersionMs, "maxDelayDispersionMs", -py::kMostMilliseconds - 1, py::kMostMilliseconds, "ms");
  checked.parameters["max_attempts"] = py::integerInRange(maxAttempts, "maxAttempts", 1, py::kMostCount, "");
  return checked;
}

}  // namespace

void bindMultiStart(Class& cls) {
  bindMultiInternals(cls, "_prepare_multi_start", "_finish_multi_start", kStart);
  cls.def(
      "multiStartDataNotification",
      [](nb::handle self, nb::handle sensors, nb::handle timeout, nb::handle maxDelayDispersionMs,
         nb::handle maxAttempts) {
        StartArguments checked = checkedArguments(sensors, timeout, maxDelayDispersionMs, maxAttempts);
        return runMultiBlocking(self, sensors, checked.seconds, checked.parameters, kStart);
      },
      "sensors"_a.none(), "timeout"_a.none() = 30.0, "maxDelayDispersionMs"_a.none() = 5, "maxAttempts"_a.none() = 3,
      nb::call_guard<py::HoldThreadAtExit>(),
      nb::sig("def multiStartDataNotification(self, sensors: list[sensor.probeline.Probeline], "
              "timeout: float = 30.0, maxDelayDispersionMs: float = 5, maxAttempts: int = 3) -> dict[str, bool]"),
      "Starts streaming on the given devices together: MAC -> whether the device streams.");
  cls.def(
      "asyncMultiStartDataNotification",
      [](nb::handle self, nb::handle sensors, nb::handle timeout, nb::handle maxDelayDispersionMs,
         nb::handle maxAttempts) {
        StartArguments checked = checkedArguments(sensors, timeout, maxDelayDispersionMs, maxAttempts);
        return runMultiAwaited(nb::borrow(self), nb::borrow(sensors), checked.seconds, checked.parameters, &kStart)
            .toNativePython();
      },
      "sensors"_a.none(), "timeout"_a.none() = 30.0, "maxDelayDispersionMs"_a.none() = 5, "maxAttempts"_a.none() = 3,
      nb::sig("def asyncMultiStartDataNotification(self, sensors: list[sensor.probeline.Probeline], "
              "timeout: float = 30.0, maxDelayDispersionMs: float = 5, "
              "maxAttempts: int = 3) -> collections.abc.Coroutine[typing.Any, typing.Any, dict[str, bool]]"),
      "Coroutine: the aligned start on the caller's loop; MAC -> whether the device streams.");
}

}  // namespace corvix::fleetdesk
