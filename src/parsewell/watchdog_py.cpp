/*
 * Runs a periodic health check over a data context and schedules the recovery steps it decides on.
 * watchdogCycle reads the raw queue size, the concat buffer length and the time since the last
 * progress. From those it may log or shed a stall, restart the stream after a lasting illegal
 * jump, ask for a reconnect, or call the Python `_check_liveness_probe`. The restart, the liveness
 * probe and the forced half-dead disconnect are coroutines handed to the link's loop through
 * `post` and never awaited by the caller. The atomic flags isRestartingStream,
 * livenessProbeInFlight and halfDeadDisconnecting keep each of them to one at a time.
 * noteCommandChannelResult counts command failures from outside and posts the same forced
 * disconnect once enough failures pile up.
 */
#include "parsewell/watchdog_py.h"

#include <nanobind/stl/string.h>

#include <cstdio>
#include <optional>
#include <string>

#include "parsewell/pump_py.h"
#include "parsewell/values_py.h"
#include "pyasync/event_loop.h"
#include "pyutil/convert.h"
#include "scrivlet/scrivlet_py.h"

namespace corvix::parsewell {
namespace {

using pyasync::Local;

// Compared with a strict greater-than, so a gap of exactly 5.0 s is not yet a stall.
constexpr double kWatchdogTimeout = 5.0;           // no progress for longer: a stall
// Compared with <=, so 1500 waiting raw items are kept and 1501 are shed.
constexpr size_t kRawBufClearThreshold = 1500;     // a stall with more raw items sheds them
constexpr double kIllegalJumpTimeout = 5.0;        // an older jump restarts the stream
// Both conditions must hold together: a write failure less than 30 s ago and an outage longer than
// 3 s.
constexpr double kRecentCmdFailureWindow = 30.0;   // a command write failed this recently...
constexpr double kReconnectAfterDisconnect = 3.0;  // ...and the link is down this long: reconnect

// Formats seconds for log text, e.g. 7.26 becomes "7.3"; snprintf truncates rather than overruns
// the buffer.
std::string oneDecimal(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// `armVale.armvale_event_loop` when it is there and open; none otherwise.
nb::object openLinkLoop(ProbelineDataCtx& ctx) {
  if (!ctx.hasLink()) return nb::none();
  nb::object loop = nb::getattr(ctx.armVale, "armvale_event_loop", nb::none());
  // A closed loop counts as no loop, so callers skip scheduling instead of posting to a loop that
  // will not run the work.
  if (loop.is_none() || truth(loop.attr("is_closed")())) return nb::none();
  return loop;
}

// Posts `coroutine` to `loop` without waiting for it; a coroutine that could not be posted
// is closed, so that it is not reported as never awaited.
void post(nb::handle loop, nb::object coroutine) {
  try {
    // A missing loop is raised as an error so that it goes through the same close-and-rethrow path
    // as a failed post.
    if (loop.is_none()) throw nb::value_error("the link has no event loop");
    pyasync::postToLoop(loop, coroutine);
  } catch (nb::python_error&) {
    try {
      // An Exception raised while closing is dropped so that the original post error is the one
      // rethrown; any other BaseException escapes instead.
      coroutine.attr("close")();
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
    }
    throw;
  }
}

// The link is up: the link object has a client and the client says it is connected.
bool linkUp(ProbelineDataCtx& ctx) {
  if (!ctx.hasLink()) return false;
  nb::object client = nb::getattr(ctx.armVale, "client", nb::none());
  if (client.is_none()) return false;
  // A client without `is_connected` reads as disconnected.
  return truth(nb::getattr(client, "is_connected", nb::bool_(false)));
}

std::optional<double> lastCommandFailure(ProbelineDataCtx& ctx) {
  if (!ctx.hasLink()) return std::nullopt;
  nb::object when = nb::getattr(ctx.armVale, "last_command_failure_time", nb::none());
  if (when.is_none()) return std::nullopt;
  // The value is later subtracted from wallClockSeconds(), so both must use the same clock.
  return toReal(when);
}

// Tells the pump's owner (in the worker, an error event for the device) that the stream
// is off; what the callback raises is logged.
void reportStreamOff(ProbelineDataCtx& ctx, const std::string& text) {
  nb::object callback = ctx.onErrorCallback;
  // With no callback set, or a None one, nothing is reported.
  if (!callback.is_valid() || callback.is_none()) return;
  try {
    callback(text);
  } catch (nb::python_error& error) {
    // Only Exception subclasses are logged and swallowed; other BaseExceptions such as interrupts
    // still propagate.
    if (!error.matches(PyExc_Exception)) throw;
    ctx.logger().exception("Unexpected error", py::exceptionOf(error));
  }
}

void stallCheck(ProbelineDataCtx& ctx, size_t rawCount, size_t concatLength, double sinceProgress) {
  // The negated form also returns when the value is NaN. Example: 4.9 s returns here, while 5.2 s
  // logs a warning.
  if (!(sinceProgress > kWatchdogTimeout)) return;
  ctx.logger().warning("Data parsing appears stalled: no progress for " + oneDecimal(sinceProgress) +
                       "s, raw_buf=" + std::to_string(rawCount) + ", concat_buf=" + std::to_string(concatLength));
  // Every stall is logged, but the queue is only shed above the threshold.
  if (rawCount <= kRawBufClearThreshold) return;
  ctx.logger().warning("Raw buffer too large (" + std::to_string(rawCount) + "), clearing to protect memory");
  shedRawQueue(ctx);
  // The concat buffer is shared state, so it is cleared under the context's state lock.
  ctx.withState([&] { ctx.concatDataBuffer.clear(); });
  // Resetting the progress time restarts the 5 s clock, so the next cycle does not shed again
  // straight away.
  ctx.lastProgressTime = wallClockSeconds();
}

void illegalJumpCheck(nb::object& self, ProbelineDataCtx& ctx) {
  // No jump check while a restart runs; restartStreaming's own flag exchange would refuse a second
  // one anyway.
  if (!ctx.hasLink() || ctx.isRestartingStream) return;
  const std::optional<double> since = ctx.state.illegalJumpStartTime();
  if (!since) return;
  const double age = wallClockSeconds() - *since;
  // Example: a jump that began 6.2 s ago is older than 5.0 s and triggers a restart.
  if (!(age > kIllegalJumpTimeout)) return;
  const std::string& mac = ctx.state.deviceMac;
  ctx.logger().warning("Illegal jump persisted for " + oneDecimal(age) + "s, restarting stream for " + mac);
  try {
    // The coroutine is created before posting. If the loop is missing or posting fails, `post`
    // closes it and rethrows, and the error is logged below.
    post(nb::getattr(ctx.armVale, "armvale_event_loop", nb::none()), self.attr("_restart_streaming")());
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    ctx.logFailure("Failed to schedule stream restart for " + mac + ": ", error);
  }
}

void reconnectCheck(ProbelineDataCtx& ctx) {
  // Without a reconnect callback the outage timer is neither started nor cleared.
  if (!ctx.onReconnectRequest.is_valid() || ctx.onReconnectRequest.is_none()) return;
  if (linkUp(ctx)) {
    // A link that is up again ends the outage and rearms the request, so a later outage can ask
    // once more.
    ctx.disconnectedStartTime.set(std::nullopt);
    ctx.reconnectRequested = false;
    return;
  }
  const double now = wallClockSeconds();
  // The first down cycle only records when the outage began; its outage is 0.
  if (!ctx.disconnectedStartTime.get()) ctx.disconnectedStartTime.set(now);
  const double outage = now - *ctx.disconnectedStartTime.get();
  const std::optional<double> failed = lastCommandFailure(ctx);
  // Example: a failure at t=100 seen at t=125 is 25 s old, under 30, so it counts as recent.
  const bool recentFailure = failed && now - *failed < kRecentCmdFailureWindow;
  // A reconnect needs all three: more than 3 s down, a recent command failure, and no request made
  // yet in this outage.
  if (!(outage > kReconnectAfterDisconnect) || !recentFailure || ctx.reconnectRequested) return;
  const std::string& mac = ctx.state.deviceMac;
  ctx.logger().warning("Device disconnected after command failure, scheduling reconnect for " + mac);
  // Set before the call, so a callback that raises is not retried during the same outage.
  ctx.reconnectRequested = true;
  try {
    ctx.onReconnectRequest();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    ctx.logFailure("Reconnect request failed for " + mac + ": ", error);
  }
}

}  // namespace

// One watchdog pass. It only measures and dispatches; the checks it calls decide on their own
// whether to act.
void watchdogCycle(nb::object self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  const size_t rawCount = rawQueueSize(ctx);
  const size_t concatLength = ctx.withState([&] { return ctx.concatDataBuffer.size(); });
  const double sinceProgress = wallClockSeconds() - ctx.lastProgressTime;
  // Any waiting raw data shows the link delivers, so earlier liveness probe failures no longer
  // count.
  if (rawCount > 0) ctx.livenessProbeFailures = 0;

  const bool transferring = ctx.state.isDataTransfering;
  // The probe is only worth sending when a stream should be flowing but nothing arrived, the link
  // exists and no restart is under way.
  if (transferring && rawCount == 0 && ctx.hasLink() && !ctx.isRestartingStream)
    self.attr("_check_liveness_probe")(sinceProgress);
  // The stall, restart and reconnect checks below only apply while a transfer is expected.
  if (!transferring) return;
  // A stall needs raw items waiting; a restart or a reconnect does not: a dead link
  // brings none.
  if (rawCount > 0) stallCheck(ctx, rawCount, concatLength, sinceProgress);
  // Runs even with an empty queue, since a lasting illegal jump is not tied to waiting data.
  illegalJumpCheck(self, ctx);
  reconnectCheck(ctx);
}

// Stops and then starts the stream on the link's loop. It runs once at a time, and on success
// clears the illegal-jump start time that triggered it.
Coroutine restartStreaming(nb::object self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // The exchange both tests and sets the flag, so a second restart arriving meanwhile returns at
  // once.
  if (ctx.isRestartingStream.exchange(true)) co_return nb::none();
  // The guard clears the flag on every exit, including exceptions and the coroutine being
  // destroyed mid-await, so a failed restart cannot block later ones.
  struct Cleared {
    std::atomic<bool>& flag;
    ~Cleared() { flag = false; }
  } cleared{ctx.isRestartingStream};
  // Kept as a copy, because the coroutine suspends and the reference would not be held across the
  // awaits.
  const std::string mac = ctx.state.deviceMac;
  ctx.logger().warning("Illegal package index jump persisted > 5s, restarting data notification for " + mac);

  Local<nb::object> failure;
  try {
    co_await self.attr("stop_streaming")();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    *failure = py::exceptionOf(error);
  }
  // A stop failure is only logged and cleared, so that only a start failure reaches
  // reportStreamOff.
  if (failure->is_valid()) {
    // The stream may still run, or not: a start brings it back either way.
    ctx.logger().warning("Stop before stream restart failed for " + mac +
                         ", starting again: " + scrivlet::errorText(*failure));
    *failure = nb::object();
  }
  try {
    co_await self.attr("start_streaming")();
    // Cleared only after a successful start. After a failed start the old time stays, so the next
    // cycle finds it still older than 5 s and tries again.
    ctx.state.setIllegalJumpStartTime(std::nullopt);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    *failure = py::exceptionOf(error);
  }
  // A failed start leaves the stream off: it is logged with its traceback and reported to the
  // pump's owner.
  if (failure->is_valid()) {
    const std::string text = "Restart streaming failed for " + mac + ": " + scrivlet::errorText(*failure);
    ctx.logger().exception(text, *failure);
    reportStreamOff(ctx, text);
  }
  co_return nb::none();
}

// Decides whether to schedule one liveness probe. It is called from watchdogCycle with the current
// silence length.
void checkLivenessProbe(nb::object self, double silenceElapsed) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // One probe at a time, and none once a half-dead disconnect has begun.
  if (ctx.halfDeadDisconnecting || ctx.livenessProbeInFlight) return;
  const double now = wallClockSeconds();
  if (silenceElapsed < kLivenessSilenceThreshold) return;
  // The backoff deadline is set by livenessProbe after each result, so probes are spaced out
  // whether they pass or fail.
  if (now < ctx.livenessProbeBackoffUntil) return;
  nb::object loop = openLinkLoop(ctx);
  if (loop.is_none()) return;
  // Set before posting, so a cycle that runs before the probe starts does not post a second one.
  // It is cleared here on a posting failure and otherwise by livenessProbe.
  ctx.livenessProbeInFlight = true;
  try {
    post(loop, self.attr("_liveness_probe")());
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    ctx.livenessProbeInFlight = false;
    ctx.logFailure("Failed to schedule liveness probe for " + ctx.state.deviceMac + ": ", error);
  }
}

// Sends a GET_BATTERY_LEVEL request through `_send_request` and treats any non-None answer as
// proof the link is alive. A None answer, a missing request method or an Exception counts as a
// failure.
Coroutine livenessProbe(nb::object self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  Local<nb::object> answer = nb::none();
  try {
    if (ctx.hasLink() && nb::hasattr(ctx.armVale, "_send_request")) {
      Local<nb::object> request;
      {
        // The inner block releases the module and the temporary objects before the await, so only
        // the request is held across it.
        nb::module_ armvale = nb::module_::import_("sensor.armvale");
        *request = ctx.armVale.attr("_send_request")(
            armvale.attr("Request")(armvale.attr("Command").attr("GET_BATTERY_LEVEL"), true));
      }
      *answer = co_await nb::handle(*request);
    }
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    *answer = nb::none();
  }
  // Cleared on every path before the result is judged, so a later cycle can schedule the next
  // probe once the backoff ends.
  ctx.livenessProbeInFlight = false;
  const std::string& mac = ctx.state.deviceMac;
  // Success resets the failure count and holds off the next probe for the OK backoff.
  if (!answer->is_none()) {
    ctx.livenessProbeFailures = 0;
    ctx.livenessProbeBackoffUntil = wallClockSeconds() + kLivenessProbeOkBackoff;
    ctx.logger().debug("Liveness probe ok for " + mac + " (link alive, no data)");
    co_return nb::none();
  }
  const int64_t failures = ++ctx.livenessProbeFailures;
  ctx.logger().warning("Liveness probe failed (" + std::to_string(failures) + "/" +
                       std::to_string(kLivenessProbeMaxFailures) + ") for " + mac +
                       ": no data and ATT not responding");
  // Below the maximum the probe is retried after a shorter delay. Reaching the maximum forces the
  // disconnect.
  if (failures < kLivenessProbeMaxFailures) {
    ctx.livenessProbeBackoffUntil = wallClockSeconds() + kLivenessProbeFailRetry;
    co_return nb::none();
  }
  // Awaited on the same loop; forceHalfDeadDisconnect's own flag refuses it if a disconnect is
  // already running.
  co_await self.attr("_force_half_dead_disconnect")("data silence + probe failures");
  co_return nb::none();
}

// Takes the outcome of each command write from outside. Consecutive failures while data still
// flows point to a half-dead link.
void noteCommandChannelResult(nb::object self, bool ok) {
  ProbelineDataCtx& ctx = ctxOf(self);
  if (ok) {
    // Any success resets the count, so only an unbroken run of failures leads to a disconnect.
    ctx.cmdChannelFailures = 0;
    return;
  }
  const int64_t failures = ++ctx.cmdChannelFailures;
  const std::string& mac = ctx.state.deviceMac;
  ctx.logger().warning("Command channel failure (" + std::to_string(failures) + "/" +
                       std::to_string(kCmdChannelMaxFailures) + ") for " + mac +
                       ": data flowing but ATT not responding");
  // In these states the count keeps growing but nothing is scheduled. A later failure that meets
  // the conditions will schedule at once.
  if (failures < kCmdChannelMaxFailures || ctx.halfDeadDisconnecting || !ctx.state.isDataTransfering ||
      ctx.isRestartingStream || !ctx.hasLink())
    return;
  nb::object loop = openLinkLoop(ctx);
  if (loop.is_none()) return;
  // Reset before posting, even if posting then fails, so another full run of failures is needed
  // before a new attempt.
  ctx.cmdChannelFailures = 0;
  try {
    post(loop, self.attr("_force_half_dead_disconnect")("command channel not responding"));
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    ctx.logFailure("Failed to schedule half-dead disconnect for " + mac + ": ", error);
  }
}

// Disconnects the link, then calls the reconnect callback. A disconnect failure is logged but does
// not stop the reconnect request.
Coroutine forceHalfDeadDisconnect(nb::object self, nb::str reason) {
  ProbelineDataCtx& ctx = ctxOf(self);
  // Only the caller that turns the flag on goes ahead; any others return at once while it is set.
  if (ctx.halfDeadDisconnecting.exchange(true)) co_return nb::none();
  const std::string mac = ctx.state.deviceMac;
  ctx.logger().warning("Half-dead link detected for " + mac + " (" + py::text(reason) +
                       "), force disconnect and reconnect");
  Local<nb::object> failure;
  try {
    co_await ctx.armVale.attr("disconnect")();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    *failure = py::exceptionOf(error);
  }
  if (failure->is_valid())
    ctx.logger().warning("Force disconnect failed for " + mac + ": " + scrivlet::errorText(*failure));
  // The callback is read into a local before the call.
  nb::object reconnect = ctx.onReconnectRequest;
  if (reconnect.is_valid() && !reconnect.is_none()) {
    try {
      reconnect();
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
      ctx.logFailure("Reconnect request failed for " + mac + ": ", error);
    }
  }
  co_return nb::none();
}

}  // namespace corvix::parsewell
