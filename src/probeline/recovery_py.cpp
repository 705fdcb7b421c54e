// Bringing a lost stream back after the worker has reconnected the device: one attempt per
// change into Ready (on a thread of its own), and the stuck check that drops the link when
// the stream stays down while the link is up.
//
// Threads: the start decision runs on "Radiodock result", the attempt on its
// "AutoReconnect-" thread, the stuck check on its timer's thread. Both threads are daemon
// threads that enter the kit through bound methods with the exit hold, so one still inside
// the kit when the interpreter finalizes parks rather than unwinds. The flags they share
// are atomics; the timer field is only swapped with the interpreter lock held.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "probeline/probeline_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"

using namespace nanobind::literals;

namespace corvix::probeline {
namespace {

nb::object probelineModule() { return nb::module_::import_("sensor.probeline"); }

// Bounded as every wait of the kit: a timer's own wait refuses a huge one on its thread.
double stuckCheckSeconds() {
  const double seconds =
      py::toDouble(probelineModule().attr("_RECOVERY_STUCK_CHECK_SECONDS"), "_RECOVERY_STUCK_CHECK_SECONDS");
  return seconds > 0 ? std::min(seconds, kLongestWaitSeconds) : 0.0;
}

int64_t stuckMax() { return py::toInt(probelineModule().attr("_RECOVERY_STUCK_MAX"), "_RECOVERY_STUCK_MAX"); }

bool truthOf(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

nb::object threading() { return nb::module_::import_("threading"); }

// Steps 1-4 of an attempt: the hook, then the default restore. A failure of a step that
// has its own line is handled here; any other reaches the caller.
void restoreStream(nb::object self) {
  Probeline& p = probelineOf(self);
  nb::object hook = p.onAutoReconnect;
  if (!hook.is_none()) {
    const bool restore = !p.lastInitArgs.is_none();
    bool handled = false;
    try {
      handled = truthOf(hook(self, restore));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      p.logger().error("autoReconnect: onAutoReconnect callback failed: " + errorTextOf(e));
    }
    if (handled) {
      p.logger().info("autoReconnect: handled by onAutoReconnect callback for " + p.macText);
      return;
    }
  }
  nb::object args = p.lastInitArgs;
  if (args.is_none()) {
    p.logger().warning("autoReconnect: no previous session to restore for " + p.macText);
    return;
  }
  nb::object inited = init(self, args[0], args[1]);
  if (!truthOf(inited)) {
    p.logger().warning("autoReconnect: init failed for " + p.macText);
    return;
  }
  // A copy in first-set order: the application may set parameters while the walk runs.
  nb::list saved = nb::list(nb::borrow<nb::dict>(p.savedParams).items());
  for (nb::handle item : saved) {
    nb::object key = item[0], value = item[1];
    const std::string entry = "autoReconnect: restore setParam(" + py::text(key) + ", " + py::text(value) + ") ";
    try {
      nb::object result = setParam(self, key, value);
      if (!result.is_none() && isFailureText(py::text(result))) p.logger().warning(entry + "failed: " + py::text(result));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      p.logger().warning(entry + "error: " + errorTextOf(e));
    }
  }
  if (truthOf(changeStreaming(self, true))) {
    p.resumePending = false;
    p.logger().info("autoReconnect: data stream recovered for " + p.macText);
  } else {
    p.logger().warning("autoReconnect: startDataNotification failed for " + p.macText);
  }
}

// What ends every attempt: the stuck check watches a stream still to resume, and is off
// once there is none.
void settleAttempt(nb::object self) {
  Probeline& p = probelineOf(self);
  p.recovering = false;
  try {
    if (p.resumePending && !p.tornDown) {
      scheduleRecoveryStuckCheck(self);
    } else {
      cancelRecoveryStuckCheck(p);
      p.recoveryStuckCount = 0;
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    p.logger().exception("autoReconnect: recovery stuck check not armed for " + p.macText + ": " + errorTextOf(e),
                         py::exceptionOf(e));
  }
}

}  // namespace

void setAutoReconnect(Probeline& p, nb::handle enabled) {
  const bool on = truthOf(enabled);
  p.logger().debug("autoReconnect set: " + p.macText + " enabled=" + (on ? "True" : "False"));
  p.autoReconnect = on;
  if (!on) p.resumePending = false;
}

void setOnAutoReconnect(Probeline& p, nb::handle hook) {
  p.logger().debug(hook.is_none() ? "onAutoReconnect cleared" : "onAutoReconnect registered");
  p.onAutoReconnect = nb::borrow(hook);
}

void maybeStartRecovery(nb::object self) {
  Probeline& p = probelineOf(self);
  // A device torn down has shut its pools: a stream restored there reaches nobody.
  if (!p.autoReconnect || !p.resumePending || p.recovering || p.tornDown) return;
  if (p.onAutoReconnect.is_none() && p.lastInitArgs.is_none()) {
    p.resumePending = false;
    return;
  }
  p.recovering = true;
  p.logger().info("autoReconnect: start data stream recovery for " + p.macText);
  try {
    nb::object thread = threading().attr("Thread")("target"_a = self.attr("_recover_data_stream"),
                                                   "name"_a = "AutoReconnect-" + p.macText, "daemon"_a = true);
    thread.attr("start")();
  } catch (nb::python_error& e) {
    // No thread, no attempt: it ends as a failed one, so the stuck check still watches.
    if (!e.matches(PyExc_Exception)) throw;
    p.logger().exception("autoReconnect: recovery failed for " + p.macText + ": " + errorTextOf(e),
                         py::exceptionOf(e));
    settleAttempt(self);
  }
}

void recoverDataStream(nb::object self) {
  Probeline& p = probelineOf(self);
  std::optional<nb::python_error> fatal;
  try {
    restoreStream(self);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_Exception))
      p.logger().exception("autoReconnect: recovery failed for " + p.macText + ": " + errorTextOf(e),
                           py::exceptionOf(e));
    else
      fatal.emplace(e);  // SystemExit and the like end the thread, after the final step
  }
  settleAttempt(self);
  if (fatal) throw *fatal;
}

void scheduleRecoveryStuckCheck(nb::object self) {
  Probeline& p = probelineOf(self);
  nb::object timer = threading().attr("Timer")(stuckCheckSeconds(), self.attr("_on_recovery_stuck_check"));
  timer.attr("daemon") = true;
  timer.attr("name") = "RecoveryStuckCheck-" + p.macText;
  // One swap with the interpreter lock held: whatever was armed before, by any thread, is
  // the one cancelled, so the field never leaves a live timer behind.
  nb::object previous = std::exchange(p.recoveryStuckTimer, timer);
  if (!previous.is_none()) previous.attr("cancel")();
  timer.attr("start")();
}

void cancelRecoveryStuckCheck(Probeline& p) {
  nb::object timer = std::exchange(p.recoveryStuckTimer, nb::none());
  if (!timer.is_none()) timer.attr("cancel")();
}

void onRecoveryStuckCheck(nb::object self) {
  Probeline& p = probelineOf(self);
  // Only the timer that fired leaves the field: one armed meanwhile by another thread stays
  // reachable, and cancellable.
  if (p.recoveryStuckTimer.is(threading().attr("current_thread")())) p.recoveryStuckTimer = nb::none();
  try {
    if (kitTerminated() || !p.resumePending) {
      p.recoveryStuckCount = 0;
      return;
    }
    if (p.recovering) {
      if (!p.tornDown) scheduleRecoveryStuckCheck(self);
      return;
    }
    if (!p.linkUp()) return;
    const int64_t limit = stuckMax();
    const int64_t count = ++p.recoveryStuckCount;
    p.logger().warning("autoReconnect: recovery stuck (" + std::to_string(count) + "/" + std::to_string(limit) +
                       ") for " + p.macText + ": link up but stream not restored");
    if (count < limit) {
      if (!p.tornDown) scheduleRecoveryStuckCheck(self);
      return;
    }
    p.recoveryStuckCount = 0;
    forceRecoveryLinkDrop(p, "recovery stuck");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    p.logger().exception("autoReconnect: recovery stuck check failed for " + p.macText + ": " + errorTextOf(e),
                         py::exceptionOf(e));
  }
}

void forceRecoveryLinkDrop(const Probeline& p, std::string_view reason) {
  if (!p.linkUp()) return;
  p.logger().warning("autoReconnect: force link drop (" + std::string(reason) + ") for " + p.macText);
  if (p.radiodock.is_none()) return;
  p.radiodock.attr("send_command")(mapOf({{"type", "force_link_drop"}, {"device_mac", p.device.attr("Address")}}));
}

}  // namespace corvix::probeline
