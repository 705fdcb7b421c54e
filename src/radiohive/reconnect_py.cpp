// Automatic reconnection: the scheduling of delayed attempts, the attempts themselves,
// their retry after a dongle change, the user's cancel, and the watchdog that forces a hung
// attempt to fail.
//
// Requests come from the main loop, the device loops, the data contexts' watchdog threads
// and the watchdog timers; every read-then-write of a reconnect record happens under one
// lock, so that a check and the change it decides belong together.
#include <mutex>

#include "pyutil/call_py.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

// A recursive mutex, because guarded functions call one another through Python on the same thread:
// doReconnect asks for _schedule_reconnect while holding it, and the watchdog's arm and the user's
// cancel both call _disarm_reconnect_watchdog while holding it.
std::recursive_mutex& reconnectMutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex();  // lives to the process's end
  return *mutex;
}

nb::object recordOf(nb::handle self, nb::handle mac) { return field(self, "_reconnect_info").attr("get")(mac); }

nb::object entryOf(nb::handle record, const char* key) { return record.attr("get")(key); }

bool inPending(nb::handle self, nb::handle mac) {
  return truth(field(self, "_user_disconnect_pending").attr("__contains__")(mac));
}

bool connected(nb::handle self, nb::handle mac) { return truth(field(self, "_armvales").attr("__contains__")(mac)); }

std::string integerText(nb::handle value) { return text(value); }

// Cancels the future or timer, letting errors through only when ordinary() rejects them.
void cancelQuietly(nb::handle future) {
  try {
    future.attr("cancel")();
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
}

}  // namespace

// The lock is first tried without giving up the interpreter. Only when another thread holds it is
// the interpreter lock released for the wait, so that holder can still run Python and finish. On
// the thread that already owns the mutex, try_lock succeeds, so nested guards never release the
// interpreter.
ReconnectGuard::ReconnectGuard() {
  if (reconnectMutex().try_lock()) return;
  py::InterpreterUnlocked unlocked;
  reconnectMutex().lock();
}

// Each guard releases exactly one level of the recursive lock.
ReconnectGuard::~ReconnectGuard() { reconnectMutex().unlock(); }

void scheduleReconnect(nb::handle self, nb::handle mac) {
  ReconnectGuard guard;
  const std::string macText = text(mac);
  const std::string route = routeMac(mac);
  // The checks run in this order: user disconnect pending, no record, normal disconnect, attempt
  // in flight, then the attempt limit. Each one returns without changing the attempt count.
  if (inPending(self, mac)) {
    const std::string line = "skip reconnect schedule for " + macText + ": user disconnect pending";
    logInfo(line, route);
    logController(line);
    return;
  }
  nb::object record = recordOf(self, mac);
  if (record.is_none()) {
    logDebug("skip reconnect schedule for " + macText + ": no reconnect info", route);
    return;
  }
  if (truth(entryOf(record, "normal_disconnect"))) {
    const std::string line = "skip reconnect schedule for " + macText + ": normal disconnect";
    logInfo(line, route);
    logController(line);
    return;
  }
  nb::object task = entryOf(record, "task");
  if (!task.is_none()) {
    // A request made while an attempt is still queued or running is dropped silently and uses up
    // no attempt. A finished task is cleared so the check below can go ahead.
    if (!truth(task.attr("done")())) return;
    record["task"] = nb::none();
  }
  const int64_t limit = constantInteger("_MAX_RECONNECT_ATTEMPTS");
  nb::object attemptsObject = entryOf(record, "attempts");
  const int64_t attempts = attemptsObject.is_none() ? 0 : nb::cast<int64_t>(attemptsObject);
  // With _MAX_RECONNECT_ATTEMPTS of 5, attempts 4 schedules attempt 5, and attempts 5 publishes
  // the error instead.
  if (attempts >= limit) {
    const std::string limitText = std::to_string(limit);
    logError("Max reconnect attempts reached for " + macText, route);
    logController("max reconnect attempts (" + limitText + ") reached for " + macText);
    publish(self, "error",
            {{"device_mac", mac}, {"message", str("Auto reconnect failed after " + limitText + " attempts")}});
    return;
  }
  const int64_t attempt = attempts + 1;
  // The attempt is counted before the main loop is checked, so a closed loop still uses one up.
  record["attempts"] = nb::int_(attempt);
  logInfo("Scheduling reconnect attempt " + std::to_string(attempt) + " for " + macText, route);
  logController("schedule reconnect attempt " + std::to_string(attempt) + " for " + macText);
  nb::object mainLoop = field(self, "_main_event_loop");
  if (!loopOpen(mainLoop)) {
    logError("Main event loop not available, cannot reconnect " + macText, route);
    return;
  }
  try {
    // The future stored here is what later code compares against, to tell whether an attempt is
    // still this one.
    record["task"] = asyncio().attr("run_coroutine_threadsafe")(method(self, "_delayed_reconnect")(mac), mainLoop);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("Failed to schedule reconnect for " + macText + ": " + errorText(error), error, route);
    // Clearing the entry keeps a failed schedule from blocking the next request at the task check.
    record["task"] = nb::none();
  }
}

// Cancelling the stored future during the sleep stops the attempt before any connect is tried.
Coroutine delayedReconnect(nb::object self, nb::object mac) {
  co_await asyncio().attr("sleep")(constantSeconds("_RECONNECT_DELAY_SECONDS"));
  co_await method(self, "_do_reconnect")(mac);
  co_return nb::none();
}

Coroutine doReconnect(nb::object self, nb::object mac) {
  const std::string macText = text(mac);
  const std::string route = routeMac(mac);
  pyasync::Local<nb::object> record;
  pyasync::Local<nb::object> ownTask;
  pyasync::Local<nb::object> attempt;
  {
    ReconnectGuard guard;
    *record = recordOf(self, mac);
    if (record->is_none() || truth(entryOf(*record, "normal_disconnect"))) {
      const std::string line = "reconnect aborted for " + macText + ": normal disconnect or info cleared";
      logInfo(line, route);
      logController(line);
      co_return nb::none();
    }
    // The device is already connected, so only the task entry is cleared, and later schedules are
    // not blocked.
    if (connected(self, mac)) {
      (*record)["task"] = nb::none();
      co_return nb::none();
    }
    *attempt = entryOf(*record, "attempts");
    *ownTask = entryOf(*record, "task");
  }
  const std::string number = integerText(*attempt);
  logInfo("Reconnecting " + macText + ", attempt " + number, route);
  logController("reconnecting " + macText + ", attempt " + number);
  // The attempt number goes with the watchdog, so that a disarm or a firing meant for one attempt
  // leaves the next alone.
  method(self, "_arm_reconnect_watchdog")(mac, *attempt);

  std::optional<nb::python_error> passOn;
  try {
    // A copy: the stored command stays as it is.
    nb::object command = nb::module_::import_("builtins").attr("dict")(entryOf(*record, "cmd"));
    command["_is_reconnect"] = true;
    co_await method(self, "_do_connect")(command);
  } catch (nb::python_error& error) {
    if (cancellation(error)) {
      logWarning("Reconnect attempt " + number + " cancelled for " + macText, route);
      logController("reconnect attempt " + number + " cancelled for " + macText);
      // A cancellation propagates only for worker exit or a user cancel, which sets
      // normal_disconnect first. Any other cancellation, such as the watchdog's, counts as a
      // failed attempt.
      if (shouldExit(self) || truth(entryOf(*record, "normal_disconnect"))) passOn.emplace(std::move(error));
    } else if (ordinary(error)) {
      logException("Reconnect attempt failed for " + macText + ": " + errorText(error), error, route);
    } else {
      passOn.emplace(std::move(error));
    }
  }
  {
    ReconnectGuard guard;
    method(self, "_disarm_reconnect_watchdog")(mac, *attempt);
    // The entry is cleared only while it is still this attempt's future; a newer schedule or a
    // cancel may already have replaced it.
    if (entryOf(*record, "task").is(*ownTask)) (*record)["task"] = nb::none();
  }
  // The rethrow comes after the disarm, so a watchdog never outlives its attempt.
  if (passOn) throw *passOn;
  {
    ReconnectGuard guard;
    // scheduleReconnect repeats its own checks, such as the limit and a pending user disconnect,
    // so this only rules out cases where no retry makes sense.
    if (!connected(self, mac) && !recordOf(self, mac).is_none() && !shouldExit(self))
      method(self, "_schedule_reconnect")(mac);
  }
  co_return nb::none();
}

// After a dongle change, this revives only the records that used up their attempts and have no
// task. With limit 5, attempts 5 becomes 0 and is scheduled again as attempt 1. A record at
// attempts 3 is skipped.
void retryPendingReconnects(nb::handle self) {
  ReconnectGuard guard;
  const int64_t limit = constantInteger("_MAX_RECONNECT_ATTEMPTS");
  // This takes a list snapshot, so the loop is not disturbed if the dict changes during the Python
  // calls it makes.
  nb::list entries = nb::list(field(self, "_reconnect_info").attr("items")());
  for (nb::handle entry : entries) {
    nb::object mac = entry[0];
    nb::object record = entry[1];
    if (truth(entryOf(record, "normal_disconnect")) || !entryOf(record, "task").is_none()) continue;
    if (connected(self, mac)) continue;
    nb::object attempts = entryOf(record, "attempts");
    if ((attempts.is_none() ? 0 : nb::cast<int64_t>(attempts)) < limit) continue;
    logInfo("Retrying auto reconnect for " + text(mac) + " after dongle change", routeMac(mac));
    record["attempts"] = nb::int_(0);
    method(self, "_schedule_reconnect")(mac);
  }
}

void cancelPendingReconnect(nb::handle self, nb::handle mac) {
  ReconnectGuard guard;
  nb::object record = recordOf(self, mac);
  if (record.is_none()) return;
  // normal_disconnect is set before the cancel, so a running doReconnect passes the cancellation
  // on and does not reschedule.
  record["normal_disconnect"] = true;
  // A None attempt matches any watchdog of the MAC.
  method(self, "_disarm_reconnect_watchdog")(mac, nb::none());
  nb::object task = entryOf(record, "task");
  if (task.is_none()) return;
  // The message is logged only while the task is still running, but the cancel happens either way.
  if (!truth(task.attr("done")())) {
    const std::string macText = text(mac);
    logInfo("Cancelling pending reconnect for " + macText + " (user disconnect)", routeMac(mac));
    logController("cancel pending reconnect for " + macText + " (user disconnect)");
  }
  cancelQuietly(task);
  record["task"] = nb::none();
}

void armReconnectWatchdog(nb::handle self, nb::handle mac, nb::handle attempt) {
  ReconnectGuard guard;
  // Disarming first keeps at most one timer per record.
  method(self, "_disarm_reconnect_watchdog")(mac, nb::none());
  nb::object record = recordOf(self, mac);
  if (record.is_none()) return;
  nb::object timer = nb::module_::import_("threading")
                         .attr("Timer")(constantSeconds("_RECONNECT_WATCHDOG_SECONDS"),
                                        method(self, "_reconnect_watchdog_fired"), nb::make_tuple(mac, attempt));
  timer.attr("daemon") = true;
  timer.attr("_reconnect_attempt") = attempt;
  record["watchdog"] = timer;
  timer.attr("start")();
}

void disarmReconnectWatchdog(nb::handle self, nb::handle mac, nb::handle attempt) {
  ReconnectGuard guard;
  nb::object record = recordOf(self, mac);
  if (record.is_none()) return;
  nb::object timer = entryOf(record, "watchdog");
  if (timer.is_none()) return;
  // For example, a timer armed for attempt 2 survives a disarm for attempt 3.
  if (!attempt.is_none() && !nb::getattr(timer, "_reconnect_attempt", nb::none()).equal(attempt)) return;
  record.attr("pop")("watchdog", nb::none());
  cancelQuietly(timer);
}

void reconnectWatchdogFired(nb::handle self, nb::handle mac, nb::handle attempt) {
  nb::object spec;
  nb::object staleEpoch;
  {
    ReconnectGuard guard;
    nb::object record = recordOf(self, mac);
    // If attempts no longer equals the fired attempt, a newer attempt owns the record and this
    // firing is stale.
    if (record.is_none() || truth(entryOf(record, "normal_disconnect")) || shouldExit(self) ||
        connected(self, mac) || !entryOf(record, "attempts").equal(attempt))
      return;
    const std::string macText = text(mac);
    const std::string seconds = numberText(radiohiveModule().attr("_RECONNECT_WATCHDOG_SECONDS"));
    const std::string number = integerText(attempt);
    logError("Reconnect attempt " + number + " for " + macText + " produced no result in " + seconds +
                 "s, forcing failure",
             routeMac(mac));
    logController("reconnect attempt " + number + " for " + macText + " timed out (watchdog " + seconds +
                  "s), forcing failure");
    nb::object epochs = field(self, "_connect_epochs");
    staleEpoch = epochs.attr("get")(mac);
    // The value read before the bump identifies the abandoned attempt's connection to the cleanup.
    if (!staleEpoch.is_none()) epochs[mac] = staleEpoch + nb::int_(1);
    nb::object task = entryOf(record, "task");
    if (!task.is_none()) {
      cancelQuietly(task);
      record["task"] = nb::none();
    }
    spec = field(self, "_dongle_assignments").attr("get")(mac);
  }
  nb::object mainLoop = field(self, "_main_event_loop");
  // The cleanup runs on the main loop when it is open. Otherwise the loan is released and the
  // reconnect scheduled from this timer thread, with no device cleanup.
  if (loopOpen(mainLoop)) {
    try {
      asyncio().attr("run_coroutine_threadsafe")(
          method(self, "_reconnect_watchdog_cleanup")(mac, spec, staleEpoch), mainLoop);
      return;
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_RuntimeError)) throw;  // closed meanwhile
    }
  }
  releaseLoan(self, mac, spec);
  method(self, "_schedule_reconnect")(mac);
}

Coroutine reconnectWatchdogCleanup(nb::object self, nb::object mac, nb::object spec, nb::object epoch) {
  // Only a connection the abandoned attempt registered after all is torn down here; a
  // newer one of the MAC is left alone.
  pyasync::Local<nb::object> own = nb::none();
  nb::object linkEpoch = field(self, "_armvale_epochs").attr("get")(mac);
  // With staleEpoch 4, a link at epoch 4 or lower is torn down, while one at epoch 5 came from a
  // newer connect and is kept. A None epoch tears down any registered link.
  if (!linkEpoch.is_none() && (epoch.is_none() || !truth(linkEpoch.attr("__gt__")(epoch))))
    *own = field(self, "_armvales").attr("get")(mac);
  if (!own->is_none()) {
    std::optional<nb::python_error> failure;
    try {
      // only= restricts the cleanup to that one Armvale object.
      co_await method(self, "_cleanup_device")(mac, false, "only"_a = *own);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      failure.emplace(std::move(error));
    }
    // A failed cleanup is logged, and the loan release and reschedule still go ahead.
    if (failure) logException("watchdog cleanup failed: " + text(mac), *failure, routeMac(mac));
  }
  releaseLoan(self, mac, spec);
  // The transport discard runs as a separate task and is not awaited here.
  if (!spec.is_none()) startTask(self, method(self, "_discard_dongle_transport")(spec));
  method(self, "_schedule_reconnect")(mac);
  co_return nb::none();
}

}  // namespace corvix::radiohive
