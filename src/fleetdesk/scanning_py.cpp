// Scanning: one-shot windows and periodic scanning, each result merged into the registry.
//
// A one-shot scan names its request, and takes only the answer that names it back.
//
// Periodic scanning is a chain of single windows: each "devices" result asks for the next.
// Periodic results carry no request identity, so the chain keeps the requests it sent in
// order and gives each result to the oldest: a result that answers a request of an earlier
// chain (scanning stopped and started again while a window was in flight) asks for nothing,
// and a chain never has more than one request of its own outstanding. A window the worker
// never answers (a failed or cut-off window, a dropped command, a failed merge) would end
// the chain silently: a watchdog thread asks for the next window once a request has gone
// unanswered for its period plus `_SCAN_STALL_SECONDS`.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/at_fork.h"
#include "base/clock.h"
#include "base/no_destructor.h"
#include "fleetdesk/fleetdesk_py.h"
#include "kitbag/event_bridge.h"
#include "pyasync/coroutine.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "scrivlet/device_log_py.h"
#include "scrivlet/log_record.h"
#include "scrivlet/scrivlet_py.h"

namespace corvix::fleetdesk {

using namespace nb::literals;
using Hold = nb::call_guard<py::HoldThreadAtExit>;
using pyasync::Coroutine;
using Clock = std::chrono::steady_clock;

namespace {

using py::truth;
using py::text;

constexpr double kStallSeconds = 10.0;  // default of the module's _SCAN_STALL_SECONDS
// The watchdog looks at its chain at least this often, so that it ends soon after scanning
// is switched off by any means, or the kit is terminated.
constexpr double kWatchdogTickSeconds = 1.0;
constexpr size_t kMostRequestsKept = 32;
// The shortest window of periodic scanning: one scan interval of the dongle's scanner (the
// stack's default, 60 ms). A shorter round ends before the controller has listened through
// one window and comes back empty, and every third empty round discards the dongle's
// transport: periodic scanning would reopen it many times a second.
constexpr int64_t kShortestPeriodicWindowMs = 60;

// --- small helpers -----------------------------------------------------------------------------

bool kitTerminated() { return truth(kitbag().attr("_terminated")); }

// An ERROR line with the error's trace on the controller log.
void logFailure(std::string_view message, const nb::python_error& error) {
  const std::string trace = scrivlet::errorTrace(py::exceptionOf(error));
  scrivlet::facility().emit(kLevelError, kLogTag, message, {}, &trace);
}

nb::handle moduleOf(nb::handle self) { return PyType_GetModule(Py_TYPE(self.ptr())); }

// Read at each use, so that it can be changed while the controller runs.
double stallSeconds(nb::handle self) {
  nb::handle module = moduleOf(self);
  if (!module.is_valid()) {
    PyErr_Clear();
    return kStallSeconds;
  }
  try {
    const double seconds = py::toDouble(module.attr("_SCAN_STALL_SECONDS"), "_SCAN_STALL_SECONDS");
    return seconds >= 0 ? seconds : kStallSeconds;
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return kStallSeconds;
  }
}

// A window's length in milliseconds: a number within what startScan takes, checked before
// anything is sent. Passed on as given (the worker cuts a fraction off).
double windowMilliseconds(nb::handle period, const char* name) {
  return py::numberInRange(period, name, 0, double(py::kMostMilliseconds), "ms");
}

// The wait of a one-shot scan: kitbag's time-out plus the window in seconds.
double oneShotTimeout(double periodMs) {
  const double value = py::toDouble(kitbag().attr("_TIMEOUT"), "_TIMEOUT") + periodMs / 1000.0;
  if (!(value > 0)) return 0;
  return std::min(value, nb::cast<double>(nb::module_::import_("threading").attr("TIMEOUT_MAX")));
}

// --- periodic chain state ---------------------------------------------------------------------
// Touched only with the interpreter lock held. Every check-then-change below runs without a
// Python call in between, so another thread cannot slip in half-way.

struct Request {
  uint64_t id;
  uint64_t generation;
  bool late = false;  // superseded by the watchdog's request, perhaps still to come
};

struct PeriodicScan {
  uint64_t generation = 0;  // raised by every start and stop of periodic scanning
  uint64_t nextId = 0;
  Clock::time_point deadline{};  // the chain is stalled when no request went out by then
  Clock::time_point reaskedAt{};  // when the watchdog last asked again
  std::deque<Request> requests;  // sent and not yet answered, oldest first
  nb::object watchdogStop;       // threading.Event that ends the running watchdog
  nb::object watchdogThread;
  // The worker host the requests went to, held so that its address cannot pass to another:
  // a host replaced since answers none of them.
  nb::object host;

  size_t ownOutstanding() const {
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [&](const Request& r) { return r.generation == generation && !r.late; }));
  }
  void forget(uint64_t id) {
    std::erase_if(requests, [&](const Request& r) { return r.id == id; });
  }
};

// One per controller (in practice one per process); never freed, so nothing here meets a
// destructor at interpreter exit.
std::unordered_map<const Fleetdesk*, PeriodicScan>& chains() {
  static auto* made = new std::unordered_map<const Fleetdesk*, PeriodicScan>();
  return *made;
}

PeriodicScan& chainOf(const Fleetdesk& controller) { return chains()[&controller]; }

// A host replaced since the requests went out answers none of them.
void noteHost(const Fleetdesk& controller, PeriodicScan& chain) {
  if (chain.host.is(controller.radiodock)) return;
  chain.requests.clear();
  chain.host = controller.radiodock;
}

bool controllerTerminated(const Fleetdesk& controller) { return controller.terminated || kitTerminated(); }

bool chainRuns(const Fleetdesk& controller, const PeriodicScan& chain, uint64_t generation) {
  return chain.generation == generation && controller.isScanning && !controllerTerminated(controller);
}

// Asks for one window of the chain's period. The request is entered (and the stall deadline
// moved) before it is sent, with no Python call between the caller's last check and the
// entry; a send that raises takes it out again and passes the error on, leaving the
// deadline for the watchdog.
void requestWindow(Fleetdesk& controller, PeriodicScan& chain, double stall) {
  noteHost(controller, chain);
  const int64_t period = controller.deviceCallbackPeriod;
  chain.deadline = deadlineAfterSeconds(double(std::max<int64_t>(period, 0)) / 1000.0 + stall);
  const uint64_t id = chain.nextId++;
  chain.requests.push_back(Request{id, chain.generation});
  while (chain.requests.size() > kMostRequestsKept) chain.requests.pop_front();
  try {
    controller.radiodock.attr("start_scan")(period);
  } catch (...) {
    chain.forget(id);
    throw;
  }
}

// Whether this result answers the chain's own latest request; takes the oldest request.
bool takeAnswer(const Fleetdesk& controller, PeriodicScan& chain) {
  noteHost(controller, chain);
  // A window lasts its period: a result that comes sooner after the watchdog asked again
  // answers a request the watchdog gave up on, and asks for nothing. Later, whatever such
  // request has not answered counts as lost.
  auto late = std::find_if(chain.requests.begin(), chain.requests.end(), [](const Request& r) { return r.late; });
  if (late != chain.requests.end()) {
    const auto window = std::chrono::milliseconds(std::max<int64_t>(controller.deviceCallbackPeriod, 0));
    if (Clock::now() - chain.reaskedAt < window) {
      chain.requests.erase(late);
      return false;
    }
    std::erase_if(chain.requests, [](const Request& r) { return r.late; });
  }
  if (chain.requests.empty()) return false;
  const Request oldest = chain.requests.front();
  chain.requests.pop_front();
  return oldest.generation == chain.generation;
}

nb::object watchdogBody();

void stopWatchdog(PeriodicScan& chain) {
  if (chain.watchdogStop.is_valid()) chain.watchdogStop.attr("set")();
  chain.watchdogStop.reset();
  chain.watchdogThread.reset();
}

void startWatchdog(nb::handle self, PeriodicScan& chain) {
  stopWatchdog(chain);
  nb::module_ threading = nb::module_::import_("threading");
  nb::object stop = threading.attr("Event")();
  // The thread holds the controller only while its chain lasts.
  nb::object thread = threading.attr("Thread")(
      "target"_a = watchdogBody(), "args"_a = nb::make_tuple(self, stop, nb::int_(chain.generation)),
      "name"_a = "Fleetdesk scan watchdog", "daemon"_a = true);
  thread.attr("start")();
  chain.watchdogStop = stop;
  chain.watchdogThread = thread;
}

// The watchdog of one chain: ends with its chain (a stop, a new start, the kit terminated);
// asks for the next window when the chain's deadline has passed.
void watchdogLoop(nb::handle self, nb::handle stop, nb::handle generationObject) {
  if (self.is_none() || stop.is_none() || generationObject.is_none()) return;
  const uint64_t generation = nb::cast<uint64_t>(generationObject);
  for (;;) {
    double wait = 0;
    {
      Fleetdesk& controller = fleetdeskOf(self);
      PeriodicScan& chain = chainOf(controller);
      if (!chainRuns(controller, chain, generation)) return;
      wait = std::chrono::duration<double>(chain.deadline - Clock::now()).count();
      if (wait <= 0) {
        const double stall = stallSeconds(self);
        warningLine("periodic scan stalled: no result within its period plus " + text(nb::float_(stall)) +
                    " s, asking for the next window");
        // Logging may have let a stop in.
        if (!chainRuns(controller, chain, generation)) return;
        // Whatever was in flight may yet come, late: see takeAnswer.
        for (Request& request : chain.requests) request.late = true;
        chain.reaskedAt = Clock::now();
        try {
          requestWindow(controller, chain, stall);
        } catch (nb::python_error& error) {
          if (!error.matches(PyExc_Exception)) throw;
          logFailure("Error restarting scan", error);
        }
        continue;
      }
    }
    if (truth(stop.attr("wait")(std::min(wait, kWatchdogTickSeconds)))) return;
  }
}

nb::object watchdogBody() {
  static PyObject* body = nullptr;  // kept for the life of the process
  if (!body)
    body = py::loopCallback(&watchdogLoop, "_scan_watchdog", nb::call_guard<py::HoldThreadAtExit>()).release().ptr();
  return nb::borrow(body);
}

// At the kit's exit: every chain ends and its watchdog with it.
void stopAllWatchdogs() noexcept {
  try {
    std::vector<nb::object> threads;
    for (auto& [controller, chain] : chains()) {
      ++chain.generation;
      if (chain.watchdogThread.is_valid()) threads.push_back(chain.watchdogThread);
      stopWatchdog(chain);
      chain.host.reset();
    }
    for (nb::object& thread : threads) thread.attr("join")(kWatchdogTickSeconds);
  } catch (nb::python_error& error) {
    error.discard_as_unraisable("stopping the scan watchdogs");
  } catch (...) {
  }
}

// --- merges ------------------------------------------------------------------------------------

bool nameless(nb::handle record) {
  nb::object name = record.attr("get")("name");
  return name.is_none() || (PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) == 0);
}

// Merges the records into a copy of the registry, which then takes the registry's place;
// returns the device objects' records in record order. A periodic merge builds no device
// object for a nameless record. A merge that fails leaves the registry as it was and tears
// down the device objects it had built.
nb::list merge(Fleetdesk& controller, nb::handle msg, bool periodic) {
  if (!PyDict_Check(msg.ptr())) py::raiseArgumentType("msg", "dict", msg);
  nb::dict message = nb::borrow<nb::dict>(msg);
  nb::object records = message.contains("devices") ? nb::object(message["devices"]) : nb::object(nb::list());
  nb::list result;
  nb::list built;
  try {
    RegistryLock hold(controller);
    nb::dict copy = nb::steal<nb::dict>(PyDict_Copy(controller.probelines.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    for (nb::handle record : records) {
      nb::object mac = record.attr("get")("mac");
      if (mac.is_none()) continue;
      if (copy.contains(mac)) {
        nb::object known = copy[mac].attr("BLEDevice");
        known.attr("RSSI") = record["rssi"];
        result.append(known);
        continue;
      }
      if (periodic && nameless(record)) {
        controllerLine("skip nameless device: " + text(mac));
        continue;
      }
      nb::object device = probelineClass()("serialized"_a = record, "radiodock"_a = controller.radiodock);
      built.append(device);
      copy[mac] = device;
      result.append(device.attr("BLEDevice"));
    }
    controller.probelines = copy;
  } catch (...) {
    // The device objects of the dropped copy own thread pools: shut them.
    for (nb::handle device : built) {
      try {
        device.attr("_destroy")();
      } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        logFailure("Error tearing down a device object of a failed scan merge", error);
      }
    }
    throw;
  }
  return result;
}

// --- one-shot scans waiting ------------------------------------------------------------------
//
// Each one-shot request names itself with an id, which the worker's answer to it carries
// back: a scan takes its own answer and no other. An answer that comes after its scan gave
// up is merged into the registry and answers nobody; it is never left for a later scan.
// Touched only with the interpreter lock held.

struct OneShotScan {
  nb::object answered;  // threading.Event, set by the scan's answer or the end of scanning
  nb::object devices;   // the answer's list; None: none found
};

struct OneShotScans {
  uint64_t nextId = 1;
  std::unordered_map<uint64_t, OneShotScan> waiting;
};

// One per controller; never freed, so nothing here meets a destructor at interpreter exit.
OneShotScans& oneShotsOf(const Fleetdesk& controller) {
  static auto* made = new std::unordered_map<const Fleetdesk*, OneShotScans>();
  return (*made)[&controller];
}

// A one-shot scan's place among those waiting, from before its request goes out to its end.
class WaitingScan {
 public:
  explicit WaitingScan(const Fleetdesk& controller) : scans_(oneShotsOf(controller)), id_(scans_.nextId++) {
    scans_.waiting.emplace(id_, OneShotScan{nb::module_::import_("threading").attr("Event")(), nb::none()});
  }
  ~WaitingScan() { scans_.waiting.erase(id_); }
  WaitingScan(const WaitingScan&) = delete;
  WaitingScan& operator=(const WaitingScan&) = delete;

  uint64_t id() const { return id_; }
  // The event, held apart from the table: waiting gives up the interpreter lock.
  nb::object answered() const { return scans_.waiting.at(id_).answered; }
  bool isAnswered() const { return truth(answered().attr("is_set")()); }
  // The answer's list; a new empty list for none found, or no answer. Looked at after the
  // event, which the answer sets after it has given the list.
  nb::object devices() const {
    if (!isAnswered()) return nb::list();
    nb::object devices = scans_.waiting.at(id_).devices;
    return devices.is_none() ? nb::object(nb::list()) : devices;
  }

 private:
  OneShotScans& scans_;
  const uint64_t id_;
};

// The awaitable scans waiting, by weak reference: each waits on a future of its own loop (a
// waiter lives as long as its scan's frame), which any answer, or the end of scanning, wakes;
// each then looks whether the answer was its own.
std::vector<nb::object>& scanWaiters() {
  static NoDestructor<std::vector<nb::object>> waiters;
  return *waiters;
}

// A waiter on the calling loop, woken by the next answer.
nb::object scanWaiter() {
  nb::object waiter = nb::module_::import_("asyncio").attr("get_running_loop")().attr("create_future")();
  std::vector<nb::object>& waiters = scanWaiters();
  std::erase_if(waiters, [](const nb::object& ref) { return ref().is_none(); });
  waiters.push_back(nb::weakref(waiter));
  return waiter;
}

// Ends the given waiting scans, each with `devices` (None: none found), and notes the
// latest one-shot result in the controller's fields.
void answerScans(Fleetdesk& controller, const std::vector<uint64_t>& ids, nb::object devices) {
  controller.scanOnceDevices = devices;
  controller.scanOnceEvent.attr("set")();
  // Taken first: setting an event and waking a waiter run Python code, which may let a scan
  // end or another begin.
  std::vector<nb::object> events;
  OneShotScans& scans = oneShotsOf(controller);
  for (uint64_t id : ids) {
    auto found = scans.waiting.find(id);
    if (found == scans.waiting.end()) continue;
    found->second.devices = devices;
    events.push_back(found->second.answered);
  }
  for (const nb::object& event : events) event.attr("set")();
  const std::vector<nb::object> waiters = std::exchange(scanWaiters(), {});
  for (const nb::object& ref : waiters) kitbag::wakeWaiter(ref());
}

// The scan a one-shot answer names: none when it names none.
std::vector<uint64_t> scanNamedBy(nb::handle msg) {
  PyObject* id = PyDict_GetItemString(msg.ptr(), "scan_id");
  if (!id || !PyLong_Check(id) || PyBool_Check(id)) return {};
  const unsigned long long value = PyLong_AsUnsignedLongLong(id);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return {};
  }
  return {uint64_t(value)};
}

// --- operations ----------------------------------------------------------------------------------

void onScanOnceResult(nb::handle self, nb::handle msg) {
  Fleetdesk& controller = fleetdeskOf(self);
  nb::list devices = merge(controller, msg, false);
  answerScans(controller, scanNamedBy(msg), devices);
}

// A failed one-shot round is answered by nothing else (no adapter that works, a dongle that
// cannot open): the scan waiting for it ends now, with no devices, not at its time-out.
// A failed periodic round is left to the chain's watchdog.
void onScanError(nb::handle self, nb::handle msg) {
  if (!PyDict_Check(msg.ptr())) py::raiseArgumentType("msg", "dict", msg);
  PyObject* message = PyDict_GetItemString(msg.ptr(), "message");
  if (!message || !PyUnicode_Check(message)) return;
  const std::string failure = text(message);
  if (!failure.starts_with("scan_once failed: ")) return;
  errorLine("scan failed in the worker: " + failure);
  answerScans(fleetdeskOf(self), scanNamedBy(msg), nb::none());
}

void onScanResult(nb::handle self, nb::handle msg) {
  if (!PyDict_Check(msg.ptr())) py::raiseArgumentType("msg", "dict", msg);
  Fleetdesk& controller = fleetdeskOf(self);
  PeriodicScan& chain = chainOf(controller);
  const uint64_t generation = chain.generation;
  // Taken before the merge: a merge that fails still answers its window.
  const bool ownAnswer = takeAnswer(controller, chain);
  nb::list devices = merge(controller, msg, true);
  nb::object callback = controller.deviceCallback;
  const size_t count = nb::len(devices);
  if (!kitTerminated() && callback.is_valid() && truth(callback) && count > 0) {
    controllerLine("onDeviceFoundCallback triggered with " + std::to_string(count) + " devices");
    try {
      controller.callbackExecutor.attr("submit")(callback, devices);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
      throw std::runtime_error("Scan device fail: " + scrivlet::errorText(py::exceptionOf(error)));
    }
  }
  // Scanning stopped or restarted meanwhile, or the chain has a request out already (the
  // watchdog's): the next window is not this result's to ask for.
  const double stall = stallSeconds(self);
  if (kitTerminated() || !controller.isScanning || !ownAnswer || chain.generation != generation ||
      chain.ownOutstanding() > 0)
    return;
  try {
    requestWindow(controller, chain, stall);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    logFailure("Error restarting scan", error);
  }
}

// Sends a one-shot request. False, after an ERROR line with the trace, when it cannot be
// sent: a terminate on another thread may have stopped the host since the operation found
// it running.
bool askForOneShot(Fleetdesk& controller, const char* operation, nb::handle period, uint64_t id) {
  try {
    controller.radiodock.attr("scan_once")(period, id);
    return true;
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    logFailure(std::string(operation) + ": the scan request could not be sent, no devices", error);
    return false;
  }
}

nb::object scan(nb::handle self, nb::handle period) {
  const double periodMs = windowMilliseconds(period, "period");
  Fleetdesk& controller = fleetdeskOf(self);
  controllerLine("scan called: period=" + text(period));
  if (refusedOnHostThread(controller.radiodock, "scan", "no devices", "asyncScan")) return nb::list();
  if (!ensureRadiodock(self, "scan")) return nb::list();
  controller.scanOnceEvent.attr("clear")();
  WaitingScan waiting(controller);
  if (!askForOneShot(controller, "scan", period, waiting.id())) return nb::list();
  const double timeout = oneShotTimeout(periodMs);
  // Event.wait gives up the interpreter lock while it waits.
  waiting.answered().attr("wait")(timeout);
  return waiting.devices();
}

Coroutine asyncScan(nb::object self, nb::object period, double periodMs) {
  controllerLine("asyncScan called: period=" + text(period));
  if (!truth(co_await ensureRadiodockAwaited(self, "asyncScan"))) co_return nb::list();
  Fleetdesk& controller = fleetdeskOf(self);
  controller.scanOnceEvent.attr("clear")();
  WaitingScan waiting(controller);
  if (!askForOneShot(controller, "asyncScan", period, waiting.id())) co_return nb::list();
  const double timeout = oneShotTimeout(periodMs);
  // The monotonic clock: a wall-clock step must not stretch or cut the wait.
  const Clock::time_point ends = deadlineAfterSeconds(timeout);
  while (!waiting.isAnswered()) {
    const double left = std::chrono::duration<double>(ends - Clock::now()).count();
    if (left <= 0) co_return nb::list();
    pyasync::Local<nb::object> waiter = scanWaiter();
    if (waiting.isAnswered()) break;  // came while the waiter was made
    try {
      co_await nb::module_::import_("asyncio").attr("wait_for")(*waiter, left);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_TimeoutError)) throw;
    }
  }
  co_return waiting.devices();
}

bool startScan(nb::handle self, nb::handle periodInMs) {
  const int64_t period =
      py::integerInRange(periodInMs, "periodInMs", kShortestPeriodicWindowMs, py::kMostMilliseconds, "ms");
  Fleetdesk& controller = fleetdeskOf(self);
  controllerLine("startScan called: period=" + std::to_string(period));
  // Before the flags, which a child made by fork() has from its parent.
  if (kitInheritedByFork()) {
    errorLine(inheritedKitRefusal("startScan"));
    return false;
  }
  // After terminate the flag is stale: the scanning ended with the worker.
  if (controller.isScanning && !controller.terminated) return true;
  if (!ensureRadiodock(self, "startScan")) return false;
  bool off = false;
  if (!controller.isScanning.compare_exchange_strong(off, true)) return true;  // another thread was first
  controller.deviceCallbackPeriod = period;
  PeriodicScan& chain = chainOf(controller);
  const uint64_t generation = ++chain.generation;
  noteHost(controller, chain);
  const double stall = stallSeconds(self);
  // Set before the watchdog starts, which would take an earlier chain's deadline as overdue.
  chain.deadline = deadlineAfterSeconds(double(std::max<int64_t>(period, 0)) / 1000.0 + stall);
  startWatchdog(self, chain);
  if (chain.generation != generation) return true;  // stopped while the watchdog started
  try {
    requestWindow(controller, chain, stall);
  } catch (nb::python_error& error) {
    // A terminate stopped the host since the start found it running: the chain has ended.
    if (!error.matches(PyExc_Exception) || !controllerTerminated(controller)) throw;
    logFailure("startScan: the scan request could not be sent, the kit was terminated meanwhile", error);
    if (chain.generation == generation) {
      controller.isScanning = false;
      ++chain.generation;
      stopWatchdog(chain);
    }
    return false;
  }
  // Otherwise a send that raises reaches the caller; the watchdog then asks again.
  return true;
}

void stopScan(nb::handle self) {
  Fleetdesk& controller = fleetdeskOf(self);
  controllerLine("stopScan called");
  if (kitInheritedByFork()) {
    errorLine(inheritedKitRefusal("stopScan"));
    return;
  }
  if (!controller.isScanning) return;
  controller.isScanning = false;
  PeriodicScan& chain = chainOf(controller);
  ++chain.generation;
  stopWatchdog(chain);
  try {
    controller.radiodock.attr("stop_scan")();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    logFailure("Error stopping scan", error);
  }
}

}  // namespace

void endScanning(Fleetdesk& controller) {
  controller.isScanning = false;
  PeriodicScan& chain = chainOf(controller);
  ++chain.generation;
  stopWatchdog(chain);
  endOneShotScans(controller);
}

void endOneShotScans(Fleetdesk& controller) {
  std::vector<uint64_t> ids;
  for (const auto& [id, scan] : oneShotsOf(controller).waiting) ids.push_back(id);
  answerScans(controller, ids, nb::none());
}

void bindScanning(Class& cls) {
  nb::handle module = PyType_GetModule(reinterpret_cast<PyTypeObject*>(cls.ptr()));
  if (!module.is_valid()) throw nb::python_error();
  module.attr("_SCAN_STALL_SECONDS") = kStallSeconds;
  py::atKitExit(py::ExitStage::Loops, stopAllWatchdogs);

  cls.def_prop_ro("isScanning", [](const Fleetdesk& c) { return bool(c.isScanning); },
                  "Whether periodic scanning is on.");
  cls.def_prop_ro("hasDeviceFoundCallback", [](const Fleetdesk& c) { return !c.deviceCallback.is_none(); },
                  "Whether a device-found callback is set.");
  cls.def_prop_rw(
      "onDeviceFoundCallback", [](const Fleetdesk& c) { return !c.deviceCallback.is_none(); },
      [](Fleetdesk& c, nb::handle callback) { c.deviceCallback = nb::borrow(callback); },
      nb::for_setter(nb::arg("value").none()),
      nb::for_setter(nb::sig("def onDeviceFoundCallback(self, "
                             "value: typing.Callable[[list[sensor.peerstub.BLEDevice]], object] | None, /) -> None")),
      "Set: the callable given each periodic window's list of BLEDevice records (None removes it). "
      "Read: whether one is set.");
  cls.def("_on_bleak_scan_once_result", &onScanOnceResult, "msg"_a.none(), Hold(), "Merges a one-shot scan result.");
  cls.def("_on_bleak_scan_result", &onScanResult, "msg"_a.none(), Hold(),
          "Merges a periodic scan result, reports it and asks for the next window.");
  cls.def("_on_bleak_scan_error", &onScanError, "msg"_a.none(), Hold(),
          "Takes a failed scan round: the one-shot scan it names ends with no devices.");
  cls.def("scan", &scan, "period"_a.none(), Hold(),
          nb::sig("def scan(self, period: int) -> list[sensor.peerstub.BLEDevice]"),
          "One scan window of `period` ms: the devices it found.");
  cls.def(
      "asyncScan",
      [](nb::object self, nb::object period) {
        // Checked at the call, as the other awaitable operations check their arguments.
        const double periodMs = windowMilliseconds(period, "period");
        return asyncScan(self, period, periodMs).toNativePython();
      },
      "period"_a.none(), Hold(),
      nb::sig("def asyncScan(self, period: int) -> collections.abc.Coroutine[typing.Any, typing.Any, "
              "list[sensor.peerstub.BLEDevice]]"),
      "Coroutine: one scan window of `period` ms, awaited on the caller's loop.");
  cls.def("startScan", &startScan, "periodInMs"_a.none(), Hold(),
          nb::sig("def startScan(self, periodInMs: int) -> bool"),
          "Periodic scanning with windows of `periodInMs` ms, each reported to the device-found callback.");
  cls.def("stopScan", &stopScan, Hold(), "Periodic scanning off; the window in flight ends at once.");
}

}  // namespace corvix::fleetdesk
