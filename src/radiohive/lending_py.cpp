// Dongle lending: which dongle a connection or a scan round gets from the pool, how a
// connection waits for a scan's dongle, how a connection's dongle comes back, and how a
// dongle's cached transport is discarded.
//
// The pool's own operations are atomic and may be called from any thread. What follows
// a connection's release (bringing the pool in line with the latest enumeration, the
// departures, the transport discards, the retries) belongs to the main loop: a release
// made on a device loop or a timer thread hands that work over to it, and does it in
// place only when the main loop is gone.
#include <cstdio>
#include <utility>

#include "pyasync/time_limit.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"
#include "scrivlet/device_log_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

constexpr double kScanReleasePollSeconds = 0.2;
constexpr double kDiscardCloseSeconds = 6.0;
constexpr double kDongleResetSeconds = 5.0;

nb::tuple lent(nb::handle spec, nb::handle kwargs) { return nb::make_tuple(spec, kwargs); }

bool contains(nb::handle list, nb::handle item) { return truth(list.attr("__contains__")(item)); }

// Set by a scan loan that left the dongle to a waiting connect, for the scan handling that
// asked for it on this thread: its pair reads the same as when no dongle is free.
thread_local bool scanGaveWay = false;

// Steps of a release that belong to the main loop.
void afterRelease(nb::handle self) {
  nb::object pool = field(self, "_ble_backend");
  if (pool.is_none()) return;
  nb::list before = nb::list(pool.attr("transport_specs"));
  nb::object departed = pool.attr("reconcile")(nb::list(field(self, "_dongle_specs")));
  if (nb::len(departed) > 0) method(self, "_handle_dongle_departed")(departed);
  std::vector<nb::object> oldSpecs;
  for (nb::handle spec : before) oldSpecs.push_back(nb::borrow(spec));
  discardDepartedTransports(self, oldSpecs, pool);
  method(self, "_retry_pending_scan")();
  callIfPresent(self, "_retry_pending_reconnects", {});
}

}  // namespace

bool takeScanGaveWay() { return std::exchange(scanGaveWay, false); }

nb::tuple scanDongleKwargs(nb::handle self) {
  scanGaveWay = false;
  nb::object pool = field(self, "_ble_backend");
  if (pool.is_none()) return lent(nb::none(), nb::dict());
  // Connects waiting for a dongle come first: a round started in the moment between one
  // round's return and the waiter's next look would take the dongle again, round after
  // round, until the connect gives up.
  const size_t waiting = nb::len(field(self, "_dongle_waiters"));
  if (waiting > 0 && nb::cast<size_t>(pool.attr("free_count")()) <= waiting) {
    logInfo("Scan round leaves the free dongle to a waiting connect");
    scanGaveWay = true;
    return lent(nb::none(), nb::none());
  }
  nb::object spec = pool.attr("allocate")();
  if (spec.is_none()) return lent(nb::none(), nb::none());
  return lent(spec, pool.attr("scanner_kwargs")(spec));
}

nb::tuple assignDongle(nb::handle self, nb::handle mac) {
  nb::object pool = field(self, "_ble_backend");
  if (pool.is_none()) return lent(nb::none(), nb::dict());
  const std::string macText = text(mac);
  nb::object preferred = nb::none();
  nb::object affinity = field(self, "_dongle_affinity").attr("get")(mac);
  if (!affinity.is_none()) {
    for (nb::handle item : field(self, "_spec_topology").attr("items")()) {
      if (nb::object(item[1]).equal(affinity)) {
        preferred = item[0];
        break;
      }
    }
  }
  nb::object spec = pool.attr("allocate")(preferred);
  if (spec.is_none()) return lent(nb::none(), nb::none());
  if (!affinity.is_none()) {
    if (!preferred.is_none() && spec.equal(preferred))
      logInfo("Assign preferred dongle " + text(spec) + " to " + macText + " (affinity " + text(affinity) + ")",
              macText);
    else
      logInfo("Preferred dongle (" + text(affinity) + ") not available for " + macText + ", fall back to " +
                  text(spec),
              macText);
  }
  nb::object assignments = field(self, "_dongle_assignments");
  nb::object old = assignments.attr("get")(mac);
  // An earlier attempt of the MAC still on its dongle gives that loan back itself when it
  // ends; taken back here, the pool could lend the dongle again while that link still uses it.
  if (!old.is_none() && !old.equal(spec))
    logWarning("assign dongle " + text(spec) + " to " + macText + " while " + text(old) +
                   " is still lent to an earlier attempt",
               macText);
  assignments[mac] = spec;
  logInfo("Assign dongle " + text(spec) + " to " + macText, macText);
  return lent(spec, pool.attr("client_kwargs")(spec));
}

namespace {

// A connect waiting for a scan's dongle, listed for the scan rounds to see while it waits.
class DongleWaiter {
 public:
  DongleWaiter(nb::handle self, nb::handle mac) : self_(self), mac_(mac) {
    field(self_, "_dongle_waiters").attr("append")(mac_);
  }
  ~DongleWaiter() {
    try {
      field(self_, "_dongle_waiters").attr("remove")(mac_);
    } catch (nb::python_error&) {  // the list was replaced meanwhile: nothing of ours is left in it
    }
  }
  DongleWaiter(const DongleWaiter&) = delete;
  DongleWaiter& operator=(const DongleWaiter&) = delete;

 private:
  nb::handle self_;  // both held by the coroutine's frame
  nb::handle mac_;
};

}  // namespace

Coroutine waitScanDongleRelease(nb::object self, nb::object mac, nb::object timeoutSeconds) {
  if (!truth(field(self, "_scan_borrowed"))) co_return lent(nb::none(), nb::none());
  const std::string macText = text(mac);
  logInfo("No free dongle for " + macText + ", waiting for in-flight scan to release", macText);
  const double deadline = monotonicSeconds() + py::toDouble(timeoutSeconds, "timeout");
  pyasync::Local<nb::object> got = lent(nb::none(), nb::none());
  std::optional<nb::python_error> failure;
  try {
    DongleWaiter waiter(self, mac);
    while (monotonicSeconds() < deadline) {
      co_await asyncio().attr("sleep")(kScanReleasePollSeconds);
      // Read before the try: a round gives its dongle back before it clears the flag, so a
      // round seen out here has either not yet returned it or returned it before the try.
      const bool scanOut = truth(field(self, "_scan_borrowed"));
      *got = method(self, "_assign_dongle")(mac);
      if (!nb::object((*got)[0]).is_none() || !scanOut) break;
    }
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  // A periodic scan that gave way to this connect may go on once the connect stops waiting.
  method(self, "_retry_pending_scan")();
  if (failure) throw *failure;
  co_return *got;
}

namespace {

// The loan is back in the pool: what follows a release belongs to the main loop.
void afterReturn(nb::handle self) {
  static nb::handle after = py::loopCallback(&afterRelease, "_after_release").release();
  nb::object mainLoop = field(self, "_main_event_loop");
  if (loopOpen(mainLoop)) {
    if (runningLoopOrNone().is(mainLoop)) {
      afterRelease(self);
      return;
    }
    try {
      callSoonThreadsafe(mainLoop, nb::module_::import_("functools").attr("partial")(after, self));
      return;
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_RuntimeError)) throw;  // closed meanwhile: done here instead
    }
  }
  afterRelease(self);
}

}  // namespace

void releaseDongle(nb::handle self, nb::handle mac) {
  nb::object spec = field(self, "_dongle_assignments").attr("pop")(mac, nb::none());
  nb::object pool = field(self, "_ble_backend");
  if (spec.is_none() || pool.is_none()) return;
  pool.attr("release")(spec);
  const std::string macText = text(mac);
  logInfo("Release dongle " + text(spec) + " from " + macText, macText);
  afterReturn(self);
}

void releaseLoan(nb::handle self, nb::handle mac, nb::handle loan) {
  if (loan.is_none()) return;
  nb::object assignments = field(self, "_dongle_assignments");
  nb::object current = assignments.attr("get")(mac);
  if (current.is(loan)) {
    releaseDongle(self, mac);
    return;
  }
  nb::object pool = field(self, "_ble_backend");
  if (pool.is_none()) return;
  // The pool ends only this loan: one ended already, or taken over meanwhile, stays as it is.
  pool.attr("release")(loan);
  const std::string macText = text(mac);
  logDebug("Release earlier loan of dongle " + text(loan) + " from " + macText, macText);
  afterReturn(self);
}

void retryPendingScan(nb::handle self) {
  // Python code runs below, in which the main loop may handle a "stop_scan": the parked scan
  // was asked for before it.
  const int64_t stops = stopCount(self);
  nb::object period = field(self, "_pending_scan_period");
  if (period.is_none()) return;
  nb::object pool = field(self, "_ble_backend");
  if (pool.is_none() || !truth(pool.attr("has_free")())) return;
  setField(self, "_pending_scan_period", nb::none());
  logInfo("Retrying pending scan after dongle change");
  logController("retrying pending scan (period=" + numberText(period) + ") after dongle change");
  nb::object loop = method(self, "_ensure_scan_loop")();
  if (stopCount(self) != stops) {
    logController("pending scan dropped: stop_scan came meanwhile");
    return;
  }
  nb::object handler = method(self, "_do_start_scan")(period);  // its ticket taken at once, after the look
  asyncio().attr("run_coroutine_threadsafe")(handler, loop);
}

Coroutine discardDongleTransport(nb::object spec) {
  if (spec.is_none()) co_return nb::none();
  const std::string specText = text(spec);
  std::optional<nb::python_error> failure;
  try {
    nb::object transports = nb::module_::import_("sensor.bleak_bumble").attr("transports");
    pyasync::Local<nb::object> transport = transports.attr("pop")(spec, nb::none());
    transports.reset();
    if (transport->is_none()) co_return nb::none();
    logDebug("discarding dongle transport: " + specText);
    const double began = monotonicSeconds();
    bool timedOut = false;
    try {
      co_await pyasync::awaitWithin(transport->attr("close")(), kDiscardCloseSeconds);
    } catch (nb::python_error& error) {
      if (!timeout(error)) throw;
      timedOut = true;
    }
    if (timedOut) {
      logWarning("discard dongle transport close timeout (6s): " + specText);
    } else {
      char took[32];
      std::snprintf(took, sizeof took, "%.3f", monotonicSeconds() - began);
      logDebug("discarded dongle transport: " + specText + ", close took " + took + "s");
    }
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    failure.emplace(std::move(error));
  }
  if (failure) logException("Failed to discard dongle transport for " + specText, *failure);
  co_return nb::none();
}

Coroutine resetDongles(nb::object self) {
  pyasync::Local<nb::object> pool = field(self, "_ble_backend");
  if (pool->is_none()) co_return nb::none();
  pyasync::Local<nb::dict> resets;  // future -> spec
  nb::object reset = nb::module_::import_("sensor.bleak_bumble").attr("reset_controller");
  for (nb::handle spec : nb::list(pool->attr("transport_specs"))) {
    try {
      // On the dongle's own loop, where its transport lives for every later user.
      nb::object loop = pool->attr("get_loop")(spec);
      if (loop.is_none()) continue;
      nb::object posted = asyncio().attr("run_coroutine_threadsafe")(reset(spec), loop);
      (*resets)[asyncio().attr("wrap_future")(posted)] = spec;
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      logException("dongle " + text(spec) + " not reset", error);
    }
  }
  reset.reset();
  if (nb::len(*resets) == 0) co_return nb::none();
  co_await asyncio().attr("wait")(nb::list(resets->attr("keys")()), "timeout"_a = kDongleResetSeconds);
  nb::list done;
  for (auto [future, spec] : *resets) {  // in pool order
    if (!truth(future.attr("done")()) || truth(future.attr("cancelled")())) {
      future.attr("cancel")();
      logWarning("dongle " + text(spec) + " not reset: no answer in " +
                 std::to_string(static_cast<int>(kDongleResetSeconds)) + "s");
      continue;
    }
    nb::object failure = future.attr("exception")();
    if (failure.is_none()) {
      done.append(spec);
      continue;
    }
    // Held by another program, say: left as it is. A later use resets it on its way.
    logWarning("dongle " + text(spec) + " not reset: " + scrivlet::errorText(failure));
  }
  logController("reset " + std::to_string(nb::len(done)) + " dongle(s) before first use: " + specsText(done));
  co_return nb::none();
}

void discardDepartedTransports(nb::handle self, const std::vector<nb::object>& oldSpecs, nb::handle pool) {
  nb::object now = pool.attr("transport_specs");
  for (const nb::object& spec : oldSpecs)
    if (!contains(now, spec)) scheduleDiscard(self, spec);
}

void scheduleDiscard(nb::handle self, nb::handle spec) {
  if (runningLoopOrNone().is_none()) {
    // No loop on this thread (a timer after the main loop ended): the exit closes it.
    logDebug("dongle transport of " + text(spec) + " left for the exit to close");
    return;
  }
  startTask(self, method(self, "_discard_dongle_transport")(spec));
}

}  // namespace corvix::radiohive
