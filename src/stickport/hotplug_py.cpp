// The hot-plug monitor: a daemon thread "DongleHotplugMonitor" that waits for libusb
// hot-plug events (or polls where libusb has none), detects the dongles again after a
// change and reports a changed list to the worker.
#include <mutex>
#include <set>

#include "pyutil/call_py.h"
#include "pyutil/referents_py.h"
#include "stickport/dongle_names.h"
#include "stickport/stickport_py.h"

namespace corvix::stickport {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

struct DongleHotplugMonitor;

// The live monitors, for the kit's exit: each is asked to stop (never joined; its thread
// is a daemon that parks if the interpreter ends it).
std::mutex& monitorsMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::set<DongleHotplugMonitor*>& monitors() {
  static auto* live = new std::set<DongleHotplugMonitor*>();
  return *live;
}

struct DongleHotplugMonitor {
  DongleHotplugMonitor() {
    std::lock_guard lock(monitorsMutex());
    monitors().insert(this);
  }
  ~DongleHotplugMonitor() {
    std::lock_guard lock(monitorsMutex());
    monitors().erase(this);
  }

  nb::object onChange;
  nb::object lastSpecs;
  nb::object pollInterval;
  nb::object debounce;
  nb::object stopEvent;
  nb::object dirty;
  nb::object thread;
};

nb::object threading() { return nb::module_::import_("threading"); }

void wait(nb::handle monitor, nb::handle seconds) {
  // Waiting on the stop event lets a stop end the pause; the turn still finishes.
  nb::getattr(monitor, "_stop_event").attr("wait")(seconds);
}

void check(nb::handle self, nb::handle context) {
  clearDetectionFailure();
  nb::object detected = moduleAttr("detect_usb_dongle_specs")("context"_a = context, "with_topology"_a = true);
  // A failed enumeration says nothing about the dongles: reporting it as the loss of every
  // one would tear every link down. The next turn looks again.
  if (lastDetectionFailed()) {
    logWarning("Dongle hotplug check skipped: USB dongle detection failed");
    return;
  }
  nb::object specs = detected[0];
  nb::object topology = detected[1];
  DongleHotplugMonitor& monitor = nb::cast<DongleHotplugMonitor&>(self);
  if (monitor.lastSpecs.is_valid() && monitor.lastSpecs.equal(specs)) return;
  monitor.lastSpecs = specs;
  try {
    monitor.onChange(specs, topology);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logWarning("Dongle hotplug on_change failed: " + errorText(error));
  }
}

void run(nb::handle self) {
  DongleHotplugMonitor& monitor = nb::cast<DongleHotplugMonitor&>(self);
  nb::object context = nb::none();
  bool hotplug = false;
  try {
    loadLibusb();
    nb::module_ usb1 = nb::module_::import_("usb1");
    context = usb1.attr("USBContext")();
    context.attr("open")();
    // Every value is fetched before it is passed: an argument is read where it cannot fail.
    nb::object capability = usb1.attr("CAP_HAS_HOTPLUG");
    if (truth(usb1.attr("hasCapability")(capability))) {
      nb::object arrived = usb1.attr("HOTPLUG_EVENT_DEVICE_ARRIVED"), left = usb1.attr("HOTPLUG_EVENT_DEVICE_LEFT");
      nb::object events = arrived | left;
      nb::object any = usb1.attr("HOTPLUG_MATCH_ANY");
      nb::object callback = self.attr("_hotplug_cb");
      context.attr("hotplugRegisterCallback")(callback, "events"_a = events, "vendor_id"_a = any, "product_id"_a = any,
                                              "dev_class"_a = any);
      hotplug = true;
    }
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logWarning("USB hotplug unavailable, fallback to polling: " + errorText(error));
    context = nb::none();
    hotplug = false;
  }
  std::string initial;
  try {
    initial = specListText(textList(monitor.lastSpecs, "initial specs"));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    initial = reprText(monitor.lastSpecs);  // not a list of texts: shown as it is
  }
  logInfo(std::string("Dongle hotplug monitor started (") + (hotplug ? "hotplug" : "polling") + ", initial=" +
          initial + ")");
  while (!truth(monitor.stopEvent.attr("is_set")())) {
    try {
      if (hotplug) {
        context.attr("handleEventsTimeout")("tv"_a = monitor.pollInterval);
        if (!truth(monitor.dirty.attr("is_set")())) continue;
        monitor.dirty.attr("clear")();
        wait(self, monitor.debounce);
      } else {
        wait(self, monitor.pollInterval);
      }
      self.attr("_check")(context);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      logWarning("Dongle hotplug monitor error: " + errorText(error));
      wait(self, monitor.pollInterval);
    }
  }
}

const char* const kDoc =
    "Watches the USB bus for dongles plugged in or pulled out and reports each changed dongle list "
    "through on_change(new_specs, topo_map), on its daemon thread DongleHotplugMonitor.";

}  // namespace

void bindHotplugMonitor(nb::module_& m) {
  using M = DongleHotplugMonitor;
  nb::class_<M>(m, "DongleHotplugMonitor",
                nb::type_slots(py::Referents<M, &M::onChange, &M::lastSpecs, &M::pollInterval, &M::debounce,
                                             &M::stopEvent, &M::dirty, &M::thread>::slots),
                kDoc)
      .def(
          "__init__",
          [](M* monitor, nb::handle onChange, nb::handle initialSpecs, nb::handle pollInterval, nb::handle debounce) {
            new (monitor) M();
            monitor->onChange = nb::borrow(onChange);
            monitor->lastSpecs = nb::steal(PySequence_List(initialSpecs.ptr()));
            if (!monitor->lastSpecs.is_valid()) throw nb::python_error();
            monitor->pollInterval = nb::borrow(pollInterval);
            monitor->debounce = nb::borrow(debounce);
            monitor->stopEvent = threading().attr("Event")();
            monitor->dirty = threading().attr("Event")();
            // The thread runs the class's _run with the monitor as its argument: a bound
            // method of a native class is invisible to the collector, the argument tuple is not.
            nb::object self = nb::find(monitor);
            nb::object body = nb::type<M>().attr("_run");
            monitor->thread = threading().attr("Thread")("target"_a = body,
                                                         "args"_a = nb::make_tuple(self),
                                                         "name"_a = "DongleHotplugMonitor", "daemon"_a = true);
          },
          "on_change"_a.none(), "initial_specs"_a, "poll_interval"_a.none() = 2.0, "debounce"_a.none() = 0.4)
      .def_rw("_on_change", &M::onChange)
      .def_rw("_last_specs", &M::lastSpecs)
      .def_rw("_poll_interval", &M::pollInterval)
      .def_rw("_debounce", &M::debounce)
      .def_ro("_stop_event", &M::stopEvent)
      .def_ro("_dirty", &M::dirty)
      .def_ro("_thread", &M::thread)
      .def(
          "start", [](M& monitor) { monitor.thread.attr("start")(); }, nb::call_guard<py::HoldThreadAtExit>(),
          "Starts the thread (once).")
      .def(
          "stop", [](M& monitor) { monitor.stopEvent.attr("set")(); },
          "Asks the thread to end after its turn; returns at once and closes nothing.")
      .def("_check", [](nb::handle self, nb::handle context) { check(self, context); }, nb::is_method(),
           "context"_a.none(), nb::call_guard<py::HoldThreadAtExit>())
      .def(
          "_hotplug_cb",
          [](M& monitor, nb::handle, nb::handle, nb::handle) {
            monitor.dirty.attr("set")();
            return false;
          },
          "_ctx"_a.none(), "_device"_a.none(), "_event"_a.none())
      .def("_run", [](nb::handle self) { run(self); }, nb::is_method(), nb::call_guard<py::HoldThreadAtExit>());

  py::atKitExit(py::ExitStage::Loops, [] {
    std::vector<nb::object> stops;
    {
      std::lock_guard lock(monitorsMutex());
      for (M* monitor : monitors())
        if (monitor->stopEvent.is_valid()) stops.push_back(monitor->stopEvent);
    }
    for (nb::object& stop : stops) {
      try {
        stop.attr("set")();
      } catch (nb::python_error& error) {
        error.discard_as_unraisable("stopping a dongle hot-plug monitor at exit");
      }
    }
  });
}

}  // namespace corvix::stickport
