// Dongles plugged in or pulled out while the worker runs: the monitor's callback hands
// each change to the main loop, which switches the worker to the dongle pool or brings
// the pool in line, ends the connections of dongles that left and retries what waited
// for a dongle.
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

// Only an exact list passes: a list subclass or a tuple raises an argument-type error that names
// the parameter.
void checkList(nb::handle value, const char* name) {
  if (!PyList_CheckExact(value.ptr())) py::raiseArgumentType(name, "list", value);
}

// None is accepted and means no topology update, and dict subclasses pass too.
void checkTopology(nb::handle value) {
  if (!value.is_none() && !PyDict_Check(value.ptr())) py::raiseArgumentType("topo_map", "dict", value);
}

// The transport entry joins the pool's transport specs with commas, so specs a and b publish as
// "a,b".
void publishBackend(nb::handle self, nb::handle pool) {
  publish(self, "backend_info",
          {{"backend", str("bumble")}, {"transport", str(",").attr("join")(pool.attr("transport_specs"))}});
}

}  // namespace

// The new specs are stored at once. The apply step is queued on the main loop only while that loop
// is open; otherwise the stored specs wait for a later release to reconcile against them.
void onDongleSpecsChanged(nb::handle self, nb::handle newSpecs, nb::handle topology) {
  checkList(newSpecs, "new_specs");
  setField(self, "_dongle_specs", nb::list(newSpecs));
  nb::object loop = field(self, "_main_event_loop");
  if (!loopOpen(loop)) return;
  callSoonThreadsafe(loop, nb::module_::import_("functools")
                               .attr("partial")(self.attr("_apply_dongle_specs"), nb::list(newSpecs), topology));
}

void applyDongleSpecs(nb::handle self, nb::handle newSpecs, nb::handle topology) {
  checkList(newSpecs, "new_specs");
  checkTopology(topology);
  // A None topology keeps the stored one, and a changed topology is logged before it is stored.
  if (!topology.is_none()) {
    if (!nb::borrow(topology).equal(field(self, "_spec_topology")))
      logInfo("dongle topology: " + topologyText(topology));
    setField(self, "_spec_topology", topology);
  }
  nb::object pool = field(self, "_ble_backend");
  // Without a pool, an empty spec list changes nothing. Otherwise a pool is created, and if
  // creation yields None the worker stays without one.
  if (pool.is_none()) {
    if (nb::len(newSpecs) == 0) return;
    pool = nb::module_::import_("sensor.stickport").attr("create_runtime_backend")(newSpecs);
    if (pool.is_none()) return;
    setField(self, "_ble_backend", pool);
    logInfo("Hotplug: BLE backend switched to bumble (" + specsText(newSpecs) + ")");
    publishBackend(self, pool);
    method(self, "_retry_pending_scan")();
    callIfPresent(self, "_retry_pending_reconnects", {});
    return;
  }
  // The free count is taken before reconcile so that reconnects are retried only when it grew,
  // e.g. 1 free before and 2 after.
  const int64_t freeBefore = nb::cast<int64_t>(pool.attr("free_count")());
  nb::list before = nb::list(pool.attr("transport_specs"));
  nb::object departed = pool.attr("reconcile")(newSpecs);
  if (nb::len(departed) > 0) method(self, "_handle_dongle_departed")(departed);
  // Publishes when dongles left or the spec list changed in any other way.
  if (nb::len(departed) > 0 || !before.equal(pool.attr("transport_specs"))) publishBackend(self, pool);
  std::vector<nb::object> oldSpecs;
  for (nb::handle spec : before) oldSpecs.push_back(nb::borrow(spec));
  // Specs that were in the old list but are no longer in the pool get their cached transport
  // discarded.
  discardDepartedTransports(self, oldSpecs, pool);
  method(self, "_retry_pending_scan")();
  if (nb::cast<int64_t>(pool.attr("free_count")()) > freeBefore)
    callIfPresent(self, "_retry_pending_reconnects", {});
}

void handleDongleDeparted(nb::handle self, nb::handle departedSpecs) {
  checkList(departedSpecs, "departed_specs");
  for (nb::handle spec : nb::list(departedSpecs)) {
    nb::object assignments = field(self, "_dongle_assignments");
    // Holders are gathered before any pop, since popping from the dict while iterating its items
    // would fail.
    nb::list holders;
    for (nb::handle item : assignments.attr("items")())
      if (nb::object(item[1]).equal(spec)) holders.append(item[0]);
    for (nb::handle mac : holders) {
      const std::string macText = text(mac);
      logWarning("Dongle " + text(spec) + " unplugged, disconnecting " + macText, macText);
      assignments.attr("pop")(mac, nb::none());
      publish(self, "error",
              {{"device_mac", mac}, {"message", str("USB BLE dongle " + text(spec) + " unplugged")}});
      nb::object loop = field(self, "_event_loops").attr("get")(mac);
      // Without an open loop for the MAC, the error is still published but no cleanup is
      // scheduled.
      if (!loopOpen(loop)) continue;
      try {
        // The connection that was on the dongle; a later one of the MAC is not touched.
        nb::object link = field(self, "_armvales").attr("get")(mac);
        asyncio().attr("run_coroutine_threadsafe")(method(self, "_cleanup_and_reconnect")(mac, link), loop);
      } catch (nb::python_error& error) {
        // Only ordinary Python errors are logged here; others propagate out of the loop over
        // specs.
        if (!ordinary(error)) throw;
        logException("Failed to cleanup " + macText + " after dongle unplug: " + errorText(error), error, macText);
      }
    }
    // Once its holders are handled, the spec goes back to the pool and a discard of its transport
    // is scheduled.
    nb::object pool = field(self, "_ble_backend");
    if (!pool.is_none()) pool.attr("release")(spec);
    scheduleDiscard(self, spec);
  }
}

}  // namespace corvix::radiohive
