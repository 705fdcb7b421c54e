// The one path on which a device's connection ends, and the user's disconnect.
//
// A user clean-up (a user's disconnect, the worker's shutdown) tears the link down and never
// leads to a reconnect; an abnormal one (link lost, failed connect, watchdog, dongle gone)
// leaves the link alone and asks for a reconnect unless the worker exits or the user's
// intent to disconnect is pending. The device's clean-up lock serialises the clean-ups of
// one MAC.
#include <string>

#include "pyasync/time_limit.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

constexpr double kStatePollSeconds = 0.05;
// What a user clean-up keeps for the client disconnect when its stream stop must be cut short.
constexpr double kDisconnectReserveSeconds = 2.0;

// Cancels a task of whatever loop it runs on.
void cancelTask(nb::handle task) {
  nb::object loop = task.attr("get_loop")();
  if (runningLoopOrNone().is(loop))
    task.attr("cancel")();
  else
    loop.attr("call_soon_threadsafe")(task.attr("cancel"));
}

// An await cut at `limit` seconds: true when it ended in time. Other failures are logged
// as "Unexpected error" and count as ended.
Coroutine boundedStep(nb::object awaitable, double limit, std::string mac) {
  bool timedOut = false;
  std::optional<nb::python_error> failure;
  try {
    co_await pyasync::awaitWithin(std::move(awaitable), limit);
  } catch (nb::python_error& error) {
    if (timeout(error))
      timedOut = true;
    else if (ordinary(error))
      failure.emplace(std::move(error));
    else
      throw;
  }
  if (failure) logException("Unexpected error", *failure, mac);
  co_return nb::bool_(!timedOut);
}

std::optional<double> optionalDeadline(nb::handle deadline) {
  if (deadline.is_none()) return std::nullopt;
  return py::toDouble(deadline, "deadline");
}

// Steps under the lock; false when the clean-up was skipped.
Coroutine cleanupSteps(nb::object self, nb::object mac, bool user, nb::object only, nb::object deadlineObject) {
  const std::string macText = text(mac);
  const std::string route = routeMac(mac);
  const std::optional<double> deadline = optionalDeadline(deadlineObject);
  pyasync::Local<nb::object> armvale = field(self, "_armvales").attr("get")(mac);
  if (!user && (armvale->is_none() || (!only.is_none() && !armvale->is(only)))) {
    logDebug("cleanup skipped (already cleaned or not yet connected): " + macText, route);
    co_return nb::bool_(false);
  }
  logDebug("cleanup device " + macText + " (disconnect_client=" + (user ? "True" : "False") + ")", route);
  if (user) method(self, "_cancel_pending_reconnect")(mac);

  loggedStep([&] {
    nb::object task = field(self, "_battery_tasks").attr("pop")(mac, nb::none());
    if (!task.is_none()) cancelTask(task);
  });

  if (user && !armvale->is_none()) {
    nb::object stopping = nb::none();
    {
      nb::object context = field(self, "_data_ctxs").attr("get")(mac);
      if (!context.is_none() && truth(context.attr("isDataTransfering"))) stopping = context.attr("stop_streaming")();
    }
    if (!stopping.is_none()) {
      const double limit = constantSeconds("_STOP_STREAM_TIMEOUT_SECONDS");
      double cut = limit;
      if (deadline) cut = std::max(0.0, std::min(limit, *deadline - monotonicSeconds() - kDisconnectReserveSeconds));
      nb::object done = co_await boundedStep(std::move(stopping), cut, route);
      if (!truth(done)) {
        logWarning("cleanup stop_streaming timed out (" + numberText(radiohiveModule().attr("_STOP_STREAM_TIMEOUT_SECONDS")) +
                       "s): " + macText,
                   route);
        logController("cleanup stop_streaming timed out: " + macText);
      }
    }
    const double limit = constantSeconds("_CLIENT_DISCONNECT_TIMEOUT_SECONDS");
    nb::object done = co_await boundedStep(armvale->attr("disconnect")(), withinDeadline(limit, deadline), route);
    if (!truth(done)) {
      logWarning("cleanup client disconnect timed out (" +
                     numberText(radiohiveModule().attr("_CLIENT_DISCONNECT_TIMEOUT_SECONDS")) + "s): " + macText,
                 route);
      logController("cleanup client disconnect timed out: " + macText);
    }
  }

  nb::object context = field(self, "_data_ctxs").attr("get")(mac);
  if (!context.is_none()) {
    if (!user) {
      nb::object current = field(self, "_armvales").attr("get")(mac);
      if (!current.is_none()) {
        try {
          current.attr("log_bin_event")("disconnect");
        } catch (nb::python_error& error) {
          if (!ordinary(error)) throw;
        }
      }
    }
    loggedStep([&] { context.attr("close")(); });
    field(self, "_data_ctxs").attr("pop")(mac, nb::none());
  }
  field(self, "_armvales").attr("pop")(mac, nb::none());
  field(self, "_raw_bufs").attr("pop")(mac, nb::none());
  field(self, "_armvale_epochs").attr("pop")(mac, nb::none());
  pyasync::Local<nb::object> loan = field(self, "_armvale_loans").attr("pop")(mac, nb::none());
  field(self, "_device_states")[mac] = "Disconnected";

  // Only the connection's own dongle: a later attempt of the MAC may hold another.
  if (!user && !loan->is_none() && field(self, "_dongle_assignments").attr("get")(mac).is(*loan))
    co_await method(self, "_discard_dongle_transport")(*loan);
  releaseLoan(self, mac, *loan);
  if (user) {
    ReconnectGuard guard;
    field(self, "_reconnect_info").attr("pop")(mac, nb::none());
  }
  co_return nb::bool_(true);
}

}  // namespace

Coroutine cleanupDevice(nb::object self, nb::object mac, nb::object disconnectClient, nb::object only,
                        nb::object deadline) {
  const bool user = truth(disconnectClient);
  pyasync::Local<nb::object> lock = field(self, "_cleanup_locks").attr("get")(mac);
  if (lock->is_none()) co_return nb::none();
  co_await lock->attr("acquire")();
  std::optional<nb::python_error> failure;
  bool done = false;
  try {
    done = truth(co_await cleanupSteps(self, mac, user, only, deadline));
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  lock->attr("release")();
  if (failure) throw *failure;
  if (!done) co_return nb::none();

  publish(self, "state_changed", {{"device_mac", mac}, {"state", str("Disconnected")}});
  if (user || shouldExit(self)) co_return nb::none();
  {
    ReconnectGuard guard;
    nb::object pending = field(self, "_user_disconnect_pending");
    if (truth(pending.attr("__contains__")(mac))) {
      pending.attr("discard")(mac);
      field(self, "_reconnect_info").attr("pop")(mac, nb::none());
      const std::string line = "abnormal cleanup honors pending user disconnect, no auto-reconnect: " + text(mac);
      logInfo(line, routeMac(mac));
      logController(line);
      co_return nb::none();
    }
  }
  method(self, "_schedule_reconnect")(mac);
  co_return nb::none();
}

Coroutine cleanupAndReconnect(nb::object self, nb::object mac, nb::object only) {
  co_await method(self, "_cleanup_device")(mac, false, "only"_a = only);
  method(self, "_schedule_reconnect")(mac);
  co_return nb::none();
}

Coroutine doDisconnect(nb::object self, nb::object cmd) {
  const double received = monotonicSeconds();
  pyasync::Local<nb::object> mac = nb::object(cmd["device_mac"]);
  pyasync::Local<nb::object> cmdId = cmd.attr("get")("cmd_id");
  const std::string macText = text(*mac);
  const std::string route = routeMac(*mac);
  field(self, "_user_disconnect_pending").attr("add")(*mac);
  method(self, "_cancel_pending_reconnect")(*mac);
  std::string state = text(field(self, "_device_states").attr("get")(*mac, "Disconnected"));
  if (state != "Connected") {
    const std::string line = "disconnect cmd while already " + state + ": " + macText;
    logInfo(line, route);
    logController(line);
    // Success means the link is down: a disconnect already under way is waited for.
    while (text(field(self, "_device_states").attr("get")(*mac, "Disconnected")) == "Disconnecting")
      co_await asyncio().attr("sleep")(kStatePollSeconds);
    method(self, "_cancel_pending_reconnect")(*mac);
    {
      ReconnectGuard guard;
      field(self, "_reconnect_info").attr("pop")(*mac, nb::none());
    }
    field(self, "_user_disconnect_pending").attr("discard")(*mac);
    replyResult(self, *cmdId, *mac, true, nb::bool_(true));
    co_return nb::none();
  }
  logDebug("user disconnect: " + macText, route);
  field(self, "_device_states")[*mac] = "Disconnecting";
  publish(self, "state_changed", {{"device_mac", *mac}, {"state", str("Disconnecting")}});
  std::optional<double> deadline = replyDeadline(self, cmd, received);
  nb::object deadlineObject = deadline ? nb::object(nb::float_(*deadline)) : nb::none();
  co_await method(self, "_cleanup_device")(*mac, true, "deadline"_a = deadlineObject);
  field(self, "_user_disconnect_pending").attr("discard")(*mac);
  logDebug("user disconnect done: " + macText, route);
  replyResult(self, *cmdId, *mac, true, nb::bool_(true));
  co_return nb::none();
}

}  // namespace corvix::radiohive
