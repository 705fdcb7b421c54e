// Scanning: advertisements made into scan records keyed by the device MAC, the scan
// commands, and the scan round with its limits and the empty-round watchdog.
//
// The identity a record carries comes from service data, which any transmitter can send:
// the latest listing of a MAC wins, as the connect expects, but a listing that moves a
// known MAC to another platform address is logged, so that a spoofed or duplicated
// identity shows up in the device's log.
#include <algorithm>
#include <cstdio>

#include "pyasync/time_limit.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/advertisement.h"
#include "radiohive/radiohive_py.h"
#include "scrivlet/scrivlet_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

nb::object serviceGuid() { return radiohiveModule().attr("SERVICE_GUID"); }
nb::object rfstarServiceGuid() { return radiohiveModule().attr("RFSTAR_SERVICE_GUID"); }

bool byteString(nb::handle value) {
  return PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr());
}

// The bytes of a service data value: any object with the buffer protocol, or a sequence
// of integers from 0 to 255.
std::vector<uint8_t> bytesOf(nb::handle value) {
  if (PyObject_CheckBuffer(value.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    const auto* data = static_cast<const uint8_t*>(view.buf);
    std::vector<uint8_t> bytes(data, data + view.len);
    PyBuffer_Release(&view);
    return bytes;
  }
  std::vector<uint8_t> bytes;
  for (nb::handle item : value) {
    const int64_t byte = py::toInt(item, "service data byte");
    if (byte < 0 || byte > 255) throw nb::value_error("service data byte out of range(0, 256)");
    bytes.push_back(static_cast<uint8_t>(byte));
  }
  return bytes;
}

nb::object hexOf(nb::handle value) {
  if (!byteString(value)) return nb::borrow(value);
  return str(hexText(bytesOf(value)));
}

std::string specText(nb::handle spec) { return spec.is_none() ? "None" : text(spec); }

std::string secondsText(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
  return buffer;
}

// `fixed` and then every entry of `extra`, the way a call with **extra would merge them.
nb::dict withKeywords(nb::dict fixed, nb::handle extra, const char* callee) {
  if (!PyDict_Check(extra.ptr())) py::raiseArgumentType("kwargs", "dict", extra);
  for (auto [key, value] : nb::borrow<nb::dict>(extra)) {
    if (fixed.contains(key))
      throw nb::type_error((std::string(callee) + " got multiple values for keyword argument '" + text(key) + "'").c_str());
    fixed[key] = value;
  }
  return fixed;
}

nb::dict scannerArguments(nb::handle kwargs) {
  nb::dict arguments;
  arguments["detection_callback"] = radiohiveModule().attr("_match_device");
  arguments["service_uuids"] = nb::list(nb::make_tuple(rfstarServiceGuid(), serviceGuid()));
  return withKeywords(std::move(arguments), kwargs, "BleakScanner()");
}

// The warning for a listing that gives a known MAC another platform address.
void noteMoved(nb::handle devices, nb::handle mac, nb::handle device) {
  nb::object known = devices.attr("get")(mac);
  if (known.is_none()) return;
  nb::object before = nb::getattr(known, "address", nb::none());
  nb::object now = nb::getattr(device, "address", nb::none());
  if (before.equal(now)) return;
  logWarning("scan: " + text(mac) + " now listed at address " + text(now) + ", was " + text(before) +
                 "; the latest listing is kept",
             text(mac));
}

// The listing becomes the latest; beyond the bound the oldest go. Any transmitter chooses
// what it lists as a MAC, so the table would otherwise grow with every value it invents.
void keepListing(nb::handle self, nb::handle devices, nb::handle mac, nb::handle device, int64_t bound) {
  PyObject* table = devices.ptr();
  if (PyDict_DelItem(table, mac.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
  }
  if (PyDict_SetItem(table, mac.ptr(), device.ptr()) < 0) throw nb::python_error();
  if (PyDict_GET_SIZE(table) <= bound) return;
  if (!truth(nb::getattr(self, "_listing_evicted", nb::bool_(false)))) {
    setField(self, "_listing_evicted", nb::bool_(true));
    logWarning("scan: more than " + std::to_string(bound) + " devices listed, the oldest listings are forgotten");
  }
  while (PyDict_GET_SIZE(table) > bound) {
    Py_ssize_t at = 0;
    PyObject *oldest, *value;
    if (!PyDict_Next(table, &at, &oldest, &value)) break;
    nb::object key = nb::borrow(oldest);
    if (PyDict_DelItem(table, key.ptr()) < 0) throw nb::python_error();
  }
}

}  // namespace

void hearAdvertisement(nb::handle heard, nb::handle device, nb::handle adv) {
  if (!PyDict_Check(heard.ptr())) py::raiseArgumentType("heard", "dict", heard);
  if (!matchDevice(device, adv)) return;  // never listed: it would only take a sensor's place
  nb::object address = device.attr("address");
  // Any transmitter chooses its address: beyond the listing's bound, new ones are not heard.
  if (PyDict_GET_SIZE(heard.ptr()) >= std::max<int64_t>(1, constantInteger("_MAX_LISTED_DEVICES"))) {
    const int known = PyDict_Contains(heard.ptr(), address.ptr());
    if (known < 0) throw nb::python_error();
    if (!known) return;
  }
  nb::object entry = nb::make_tuple(device, adv, nb::float_(monotonicSeconds()));
  if (PyDict_SetItem(heard.ptr(), address.ptr(), entry.ptr()) < 0) throw nb::python_error();
}

nb::object extractMac(nb::handle, nb::handle adv) {
  nb::object data = adv.attr("service_data");
  nb::object value = data.attr("get")(serviceGuid());
  if (!value.is_none()) return str(macText(bytesOf(value), false));
  value = data.attr("get")(rfstarServiceGuid());
  if (!value.is_none()) return str(macText(bytesOf(value), true));
  return nb::none();
}

nb::object serializeDevice(nb::handle device, nb::handle adv) {
  nb::object mac = extractMac(device, adv);
  if (mac.is_none()) return nb::none();
  nb::dict serviceData;
  for (nb::handle item : adv.attr("service_data").attr("items")()) serviceData[item[0]] = hexOf(item[1]);
  nb::dict record;
  record["address"] = device.attr("address");
  record["name"] = device.attr("name");
  record["rssi"] = adv.attr("rssi");
  record["mac"] = mac;
  record["service_uuids"] = nb::list(adv.attr("service_uuids"));
  record["service_data"] = serviceData;
  return record;
}

bool matchDevice(nb::handle device, nb::handle adv) {
  if (device.attr("name").is_none()) return false;
  return truth(adv.attr("service_uuids").attr("__contains__")(serviceGuid()));
}

nb::list processBleDevices(nb::handle self, nb::handle found) {
  if (!PyDict_Check(found.ptr())) py::raiseArgumentType("found_devices", "dict", found);
  nb::object devices = field(self, "_devices");
  const int64_t bound = std::max<int64_t>(1, constantInteger("_MAX_LISTED_DEVICES"));
  nb::list records;
  for (nb::handle pair : nb::borrow<nb::dict>(found).values()) {
    nb::object device = pair[0];
    nb::object adv = pair[1];
    if (!matchDevice(device, adv)) continue;
    nb::object record = serializeDevice(device, adv);
    if (record.is_none()) continue;
    nb::object mac = record["mac"];
    if (PyUnicode_Check(mac.ptr()) && PyUnicode_GetLength(mac.ptr()) > 0) {
      noteMoved(devices, mac, device);
      keepListing(self, devices, mac, device, bound);
    }
    records.append(record);
  }
  return records;
}

void initScanner(nb::handle self, nb::handle kwargs) {
  nb::dict arguments = scannerArguments(kwargs);
  if (!field(self, "_scanner").is_none()) return;
  setField(self, "_scanner", radiohiveModule().attr("BleakScanner")(**arguments));
}

int64_t stopCount(nb::handle self) { return py::toInt(nb::getattr(self, "_scan_stops", nb::int_(0)), "_scan_stops"); }

namespace {

// A one-shot scan that finds every dongle lent looks again this often, for as long as its
// window lasts but at most kMostDongleWaitSeconds: its requester waits for the window and
// 10 s more, and the round still runs its whole window once it has a dongle.
constexpr double kDongleLookSeconds = 0.05;
constexpr double kMostDongleWaitSeconds = 5.0;
// A scan that has shared another's round goes on with a round of its own only for at least
// one scan interval of the dongle's scanner (the stack's default, 60 ms): a shorter round
// hears nothing and counts as an empty one.
constexpr double kShortestOwnRoundSeconds = 0.06;

// --- one-shot answers named by their request -----------------------------------------------
//
// A "scan_once" may name itself with `scan_id`, which every answer to it carries back: the
// requester takes only its own answer. The id reaches the round, also one posted to a
// dongle's loop, through the task's context.

nb::handle onceIdVariable() {
  static nb::handle variable = newContextVariable("corvix_scan_once_id");
  return variable;
}

// A one-shot scan's answer names its request; a periodic round's names none.
void publishAnswer(nb::handle self, bool once, const char* type, const char* key, nb::handle value) {
  nb::object id = once ? nb::object(onceIdVariable().attr("get")()) : nb::none();
  if (id.is_none())
    publish(self, type, {{key, value}});
  else
    publish(self, type, {{key, value}, {"scan_id", id}});
}

// --- periodic rounds ended by "stop_scan" ---------------------------------------------------
//
// Every "stop_scan" raises the worker's stop count. A "start_scan" handler takes the count
// as its ticket when it is made, which the dispatcher does in command order: a handler or
// round whose ticket is below the count was asked for before the stop. It does not scan (or
// scans no longer) and publishes its "devices" at once, without devices: the dongle goes
// back to the pool at once, and the requester, which counts one answer per request, has its
// answer. A round in its discovery is listed, so that the stop cuts the discovery short on
// the round's own loop. The ticket reaches a round posted to a dongle's loop through the
// task's context, which the posting copies.

nb::handle ticketVariable() {
  static nb::handle variable = newContextVariable("corvix_start_scan_ticket");
  return variable;
}

std::optional<int64_t> roundTicket() {
  nb::object ticket = ticketVariable().attr("get")();
  if (ticket.is_none()) return std::nullopt;
  return py::toInt(ticket, "ticket");
}

bool stoppedSince(nb::handle self, std::optional<int64_t> ticket) { return ticket && *ticket < stopCount(self); }

// The worker's list of that name, made on first use.
nb::list workerList(nb::handle self, const char* name) {
  nb::object listed = nb::getattr(self, name, nb::none());
  if (listed.is_none()) {
    listed = nb::list();
    setField(self, name, listed);
  }
  return nb::borrow<nb::list>(listed);
}

nb::list listedDiscoveries(nb::handle self) { return workerList(self, "_scan_discoveries"); }

// Keeps `entry` in `list` while it lives.
class Listed {
 public:
  Listed(nb::list list, nb::handle entry) : list_(std::move(list)), entry_(entry) { list_.append(entry_); }
  // Found by identity: list.remove would take the first equal entry, another round's table
  // that has heard as little. Not found where the list was replaced meanwhile.
  ~Listed() {
    PyObject* list = list_.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      if (PyList_GET_ITEM(list, i) != entry_.ptr()) continue;
      if (PyList_SetSlice(list, i, i + 1, nullptr) < 0) PyErr_Clear();
      return;
    }
  }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

 private:
  nb::list list_;
  nb::handle entry_;  // held by the coroutine's frame
};

// A periodic round's discovery, listed while it lasts as (loop, task, state); state is
// [discovering, stopped], both read and written on the round's loop only.
class ListedDiscovery {
 public:
  ListedDiscovery(nb::handle self, nb::handle entry) : entry_(entry), listed_(listedDiscoveries(self), entry) {}
  ~ListedDiscovery() {
    try {
      state()[0] = nb::bool_(false);
    } catch (nb::python_error&) {  // nothing can be left of a state that cannot be written
    }
  }
  ListedDiscovery(const ListedDiscovery&) = delete;
  ListedDiscovery& operator=(const ListedDiscovery&) = delete;

  bool stopped() const { return truth(state()[1]); }

 private:
  nb::list state() const { return nb::borrow<nb::list>(nb::borrow<nb::tuple>(entry_)[2]); }

  nb::handle entry_;  // held by the coroutine's frame
  Listed listed_;
};

// On the round's loop: cuts its discovery short, if the round is still in it.
void stopDiscovery(nb::handle task, nb::handle state) {
  if (task.is_none() || !PyList_Check(state.ptr())) return;
  nb::list flags = nb::borrow<nb::list>(state);
  if (!truth(flags[0]) || truth(flags[1])) return;
  flags[1] = nb::bool_(true);
  task.attr("cancel")();
}

// Takes back the cancellation a stop asked for; false when another one is pending as well.
bool takeBackStop(nb::handle task) {
  if (!nb::hasattr(task, "uncancel")) return true;  // no count kept before Python 3.11
  return nb::cast<int>(task.attr("uncancel")()) == 0;
}

// --- one-shot rounds shared --------------------------------------------------------------
//
// While a one-shot round on a dongle discovers, it lists what it hears: each address with its
// device, its advertisement and the moment it was last heard. A one-shot scan that finds every
// dongle lent while such a round runs shares it, over a window of its own that begins as it
// joins: its answer is what was heard from then to its window's end, never what an earlier
// window heard. A round that ends first leaves the scan to the next one-shot round it can
// share, or to a round of its own, for the rest of its window, on a dongle that came free.

nb::list onceRounds(nb::handle self) { return workerList(self, "_scan_once_rounds"); }

// What a scan that shared rounds heard before a round of its own, which answers with both.
nb::handle heardBeforeVariable() {
  static nb::handle variable = newContextVariable("corvix_scan_once_heard");
  return variable;
}

// The discovery's detection callback that lists what a round hears into `heard`.
nb::object hearingInto(nb::handle heard) { return partialOf(radiohiveModule().attr("_hear_advertisement"), {heard}); }

nb::object roundToShare(nb::handle self) {
  nb::list rounds = onceRounds(self);
  return nb::len(rounds) > 0 ? nb::object(rounds[0]) : nb::none();
}

bool stillListed(nb::handle self, nb::handle heard) {
  for (nb::handle listed : onceRounds(self))
    if (listed.is(heard)) return true;
  return false;
}

// Into `into`, as (device, advertisement) pairs: what `heard` heard from `since` on. The copy
// is taken at once, while the round's loop may add to its list.
void takeHeardSince(nb::handle into, nb::handle heard, double since) {
  nb::object copy = nb::steal(PyDict_Copy(heard.ptr()));
  if (!copy.is_valid()) throw nb::python_error();
  const int64_t bound = std::max<int64_t>(1, constantInteger("_MAX_LISTED_DEVICES"));
  Py_ssize_t at = 0;
  PyObject *address, *entry;
  while (PyDict_Next(copy.ptr(), &at, &address, &entry)) {
    nb::tuple heardAt = nb::borrow<nb::tuple>(entry);
    if (nb::cast<double>(heardAt[2]) < since) continue;
    // Several rounds' tables together stay within one listing's bound.
    if (PyDict_GET_SIZE(into.ptr()) >= bound) {
      const int known = PyDict_Contains(into.ptr(), address);
      if (known < 0) throw nb::python_error();
      if (!known) continue;
    }
    nb::object pair = nb::make_tuple(heardAt[0], heardAt[1]);
    if (PyDict_SetItem(into.ptr(), address, pair.ptr()) < 0) throw nb::python_error();
  }
}

// The records of what the scan heard through shared rounds before its own round, apart from
// what that round heard.
nb::list heardBeforeRound(nb::handle self, nb::handle discovered) {
  nb::object before = heardBeforeVariable().attr("get")();
  if (!PyDict_Check(before.ptr()) || PyDict_GET_SIZE(before.ptr()) == 0) return nb::list();
  nb::dict rest;
  for (auto [address, pair] : nb::borrow<nb::dict>(before))
    if (!truth(discovered.attr("__contains__")(address))) rest[address] = pair;
  return nb::cast<nb::list>(method(self, "_process_ble_devices")(rest));
}

// A one-shot scan that found every dongle lent while a one-shot round runs: answers with
// what it heard through the rounds it shared, or through a round of its own that goes on.
Coroutine shareRounds(nb::object self, nb::object period) {
  const double began = monotonicSeconds();
  const double ends = began + py::toDouble(period, "period") / 1000.0;
  pyasync::Local<nb::dict> heard;
  logInfo("scan_once: no free dongle, sharing the one-shot round in flight");
  std::optional<nb::python_error> failure;
  try {
    for (;;) {
      double left = ends - monotonicSeconds();
      if (left <= 0) break;
      pyasync::Local<nb::object> round = roundToShare(self);
      if (!round->is_none()) {
        while (left > 0 && stillListed(self, *round)) {
          co_await asyncio().attr("sleep")(std::min(left, kDongleLookSeconds));
          left = ends - monotonicSeconds();
        }
        takeHeardSince(*heard, *round, began);
        continue;
      }
      if (left >= kShortestOwnRoundSeconds) {
        nb::object lent = method(self, "_scan_dongle_kwargs")();
        takeScanGaveWay();  // leaving the dongle to a connect, it hears what it can share
        if (!nb::object(lent[0]).is_none()) {
          pyasync::Local<nb::object> spec = nb::object(lent[0]);
          pyasync::Local<nb::object> kwargs = nb::object(lent[1]);
          lent.reset();
          heardBeforeVariable().attr("set")(*heard);
          const int64_t rest = std::max<int64_t>(1, int64_t((ends - monotonicSeconds()) * 1000.0));
          co_await method(self, "_run_scan_round_on_dongle_loop")(nb::int_(rest), *spec, *kwargs, nb::bool_(true));
          co_return nb::none();
        }
      }
      co_await asyncio().attr("sleep")(std::min(left, kDongleLookSeconds));
    }
    nb::list devices = nb::cast<nb::list>(method(self, "_process_ble_devices")(*heard));
    logController("scan_once result: " + std::to_string(nb::len(devices)) + " device(s), through a shared round");
    publishAnswer(self, true, "scan_once_result", "devices", devices);
  } catch (nb::python_error& error) {
    if (cancellation(error)) throw;
    failure.emplace(std::move(error));
  }
  if (failure) {
    const std::string why = errorText(*failure);
    logException("scan_once failed: " + why + ", through a shared round", *failure);
    publishAnswer(self, true, "error", "message", str("scan_once failed: " + why));
  }
  co_return nb::none();
}

// The lending result of a scan, with whether it gave way to a waiting connect and whether
// it is to share a one-shot round in flight. A one-shot scan that finds every dongle lent
// shares such a round, or waits for a dongle within its window: a periodic round that has
// just been stopped gives its dongle back a moment later.
Coroutine lendForScan(nb::object self, nb::object period, bool once) {
  const double wait = std::min(py::toDouble(period, "period") / 1000.0, kMostDongleWaitSeconds);
  const double waitEnds = monotonicSeconds() + wait;
  for (bool first = true;; first = false) {
    takeScanGaveWay();
    nb::object lent = method(self, "_scan_dongle_kwargs")();
    const bool gaveWay = takeScanGaveWay();
    const bool none = nb::object(lent[0]).is_none() && !field(self, "_ble_backend").is_none();
    const bool shares = once && none && !roundToShare(self).is_none();
    const double left = waitEnds - monotonicSeconds();
    if (!once || gaveWay || !none || shares || left <= 0)
      co_return nb::make_tuple(lent[0], lent[1], nb::bool_(gaveWay), nb::bool_(shares));
    lent.reset();
    if (first) logInfo("scan_once: no free dongle, waiting up to " + secondsText(wait) + "s for one");
    co_await asyncio().attr("sleep")(std::min(left, kDongleLookSeconds));
  }
}

Coroutine scanSteps(nb::object self, nb::object period, bool once, std::optional<int64_t> ticket) {
  const double began = monotonicSeconds();
  if (stoppedSince(self, ticket)) {
    logController("start_scan stopped before its round: no devices");
    publish(self, "devices", {{"devices", nb::list()}});
    co_return nb::none();
  }
  nb::object lent = co_await lendForScan(self, period, once);
  const bool gaveWay = truth(lent[2]);
  if (truth(lent[3])) {
    lent.reset();
    co_await shareRounds(self, period);
    co_return nb::none();
  }
  pyasync::Local<nb::object> spec = nb::object(lent[0]);
  pyasync::Local<nb::object> kwargs = nb::object(lent[1]);
  lent.reset();
  if (!field(self, "_ble_backend").is_none() && spec->is_none()) {
    if (once && gaveWay) {
      // Its requester waits for an answer, which no round will now give: none found over its
      // window. Answered at once, an application scanning in a loop would spin on empty rounds
      // until the connect has its dongle.
      logController("scan_once gave way: the free dongle is left to a waiting connect, no devices");
      const double windowLeft = began + py::toDouble(period, "period") / 1000.0 - monotonicSeconds();
      if (windowLeft > 0) co_await asyncio().attr("sleep")(windowLeft);
      publishAnswer(self, true, "scan_once_result", "devices", nb::list());
    } else if (once) {
      // Its requester waits for an answer: the failure is one.
      logWarning("Scan ignored: no free dongle (all in use)");
      logController("scan_once skipped: no free dongle (all in use)");
      publishAnswer(self, true, "error", "message", str("scan_once failed: no free dongle (all in use)"));
    } else if (stoppedSince(self, ticket)) {
      // Stopped while it looked for a dongle: parked, it would be retried after the stop. The
      // look and the parking below run no Python code, so a stop comes before or after both.
      logController("start_scan stopped before its round: no devices");
      publish(self, "devices", {{"devices", nb::list()}});
    } else {
      logWarning("Scan ignored: no free dongle (all in use), pending until one is available");
      logController("start_scan skipped: no free dongle, pending until one is available");
      setField(self, "_pending_scan_period", period);
    }
    co_return nb::none();
  }
  if (!once) {
    setField(self, "_pending_scan_period", nb::none());
    ticketVariable().attr("set")(ticket ? nb::object(nb::int_(*ticket)) : nb::none());
  }
  co_await method(self, "_run_scan_round_on_dongle_loop")(period, *spec, *kwargs, nb::bool_(once));
  co_return nb::none();
}

Coroutine scanCommand(nb::object self, nb::object period, bool once, std::optional<int64_t> ticket,
                      nb::object scanId) {
  if (!once) {
    co_await scanSteps(std::move(self), std::move(period), false, ticket);
    co_return nb::none();
  }
  onceIdVariable().attr("set")(scanId);
  heardBeforeVariable().attr("set")(nb::none());
  // Its requester waits for an answer: a failure before its round answered (a dongle gone
  // from under the lending) is one.
  std::optional<nb::python_error> failure;
  try {
    co_await scanSteps(self, period, true, ticket);
  } catch (nb::python_error& error) {
    if (cancellation(error)) throw;
    failure.emplace(std::move(error));
  }
  if (failure) {
    const std::string why = errorText(*failure);
    logException("scan_once failed: " + why, *failure);
    publishAnswer(self, true, "error", "message", str("scan_once failed: " + why));
  }
  co_return nb::none();
}

}  // namespace

Coroutine doScanOnce(nb::object self, nb::object period, nb::object scanId) {
  return scanCommand(std::move(self), std::move(period), true, std::nullopt, std::move(scanId));
}
Coroutine doStartScan(nb::object self, nb::object period) {
  const int64_t ticket = stopCount(self);
  return scanCommand(std::move(self), std::move(period), false, ticket, nb::none());
}

void stopPeriodicScans(nb::handle self) {
  setField(self, "_scan_stops", nb::int_(stopCount(self) + 1));
  static nb::handle stop = py::loopCallback(&stopDiscovery, "_stop_discovery").release();
  for (nb::handle entry : nb::list(listedDiscoveries(self))) {
    try {
      callSoonThreadsafe(entry[0], partialOf(stop, {entry[1], entry[2]}));
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;  // its loop has closed: the round has ended with it
    }
  }
}

Coroutine runScanRoundOnDongleLoop(nb::object self, nb::object period, nb::object spec, nb::object kwargs,
                                   nb::object once) {
  const std::string tag = truth(once) ? "scan_once" : "start_scan";
  pyasync::Local<nb::object> pool = field(self, "_ble_backend");
  setField(self, "_scan_borrowed", nb::bool_(!spec.is_none()));
  std::optional<nb::python_error> failure;
  try {
    nb::object loop = nb::none();
    if (!spec.is_none() && !pool->is_none()) loop = pool->attr("get_loop")(spec);
    nb::object round = method(self, "_run_scan_round")(period, spec, kwargs, once);
    if (!loop.is_none() && !loop.is(asyncio().attr("get_running_loop")())) {
      // Where the dongle's transport lives; a round that does not end there in time is cut
      // off and said so, so that the requester hears of it.
      const double limit = py::toDouble(period, "period") / 1000.0 +
                           constantSeconds("_SCAN_ROUND_GRACE_SECONDS") + 30.0;
      pyasync::Local<nb::object> posted = asyncio().attr("run_coroutine_threadsafe")(round, loop);
      round.reset();
      loop.reset();
      bool cutOff = false;
      try {
        co_await pyasync::awaitWithin(asyncio().attr("wrap_future")(*posted), limit);
      } catch (nb::python_error& error) {
        if (!timeout(error)) throw;
        cutOff = true;
      }
      if (cutOff) {
        const std::string line =
            tag + " round cut off after " + secondsText(limit) + "s (dongle lost?), spec=" + specText(spec);
        logWarning(line);
        logController(line);
        publishAnswer(self, truth(once), "error", "message",
                      str(tag + " failed: round cut off after " + secondsText(limit) + "s"));
      }
    } else {
      loop.reset();
      co_await std::move(round);
    }
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  // The dongle goes straight back to the pool, before the flag clears: a connect waiting
  // for a scan's dongle sees it free as soon as it sees no scan.
  if (!spec.is_none() && !pool->is_none()) pool->attr("release")(spec);
  setField(self, "_scan_borrowed", nb::bool_(false));
  if (failure) throw *failure;
  co_return nb::none();
}

Coroutine runScanRound(nb::object self, nb::object period, nb::object spec, nb::object kwargs, nb::object once) {
  const bool isOnce = truth(once);
  const std::string tag = isOnce ? "scan_once" : "start_scan";
  std::optional<nb::python_error> failure;
  try {
    if (scrivlet::facility().debugEnabled.load(std::memory_order_relaxed))
      logDebug(tag + " round on thread " + text(nb::module_::import_("threading").attr("current_thread")().attr("name")) +
               ", spec=" + specText(spec));
    method(self, "_init_scanner")(kwargs);
    const double seconds = py::toDouble(period, "period") / 1000.0;
    const double limit = seconds + constantSeconds("_SCAN_ROUND_GRACE_SECONDS");
    pyasync::Local<nb::object> discovered = nb::dict();
    bool timedOut = false;
    bool stopped = false;
    {
      pyasync::Local<nb::object> listed = nb::none();
      std::optional<ListedDiscovery> listing;
      // A one-shot round on a dongle lists what it hears, for the scans that share it.
      pyasync::Local<nb::object> heard = nb::none();
      std::optional<Listed> shared;
      if (isOnce && !spec.is_none()) {
        *heard = nb::dict();
        shared.emplace(onceRounds(self), *heard);
      }
      if (!isOnce) {
        nb::object task = asyncio().attr("current_task")();
        if (!task.is_none()) {
          nb::list state;
          state.append(nb::bool_(true));
          state.append(nb::bool_(false));
          *listed = nb::make_tuple(asyncio().attr("get_running_loop")(), task, state);
          listing.emplace(self, *listed);
        }
        stopped = stoppedSince(self, roundTicket());
      }
      if (!stopped) {
        try {
          nb::dict arguments;
          arguments["timeout"] = nb::float_(seconds);
          arguments["return_adv"] = nb::bool_(true);
          if (!heard->is_none()) arguments["detection_callback"] = hearingInto(*heard);
          arguments = withKeywords(std::move(arguments), kwargs, "discover()");
          nb::object discovery = field(self, "_scanner").attr("discover")(**arguments);
          arguments.reset();
          *discovered = co_await pyasync::awaitWithin(std::move(discovery), limit);
        } catch (nb::python_error& error) {
          if (timeout(error)) {
            timedOut = true;
          } else if (cancellation(error) && listing && listing->stopped() &&
                     takeBackStop(nb::borrow<nb::tuple>(*listed)[1])) {
            stopped = true;
          } else {
            throw;
          }
        }
      }
    }
    if (stopped) {
      // What the discovery heard went with it: the round reports none and does not count as
      // an empty one.
      logController(tag + " round stopped by stop_scan, spec=" + specText(spec));
      *discovered = nb::dict();
    } else if (timedOut) {
      logWarning(tag + " round timed out (dongle lost?), finishing round");
      logController(tag + " round timed out (dongle lost?), spec=" + specText(spec));
      co_await method(self, "_discard_dongle_transport")(spec);
      *discovered = nb::dict();
    }
    // A scan that shared rounds before this one of its own answers with what it heard there
    // too; the watchdog counts what this dongle heard.
    nb::list devices = isOnce ? heardBeforeRound(self, *discovered) : nb::list();
    nb::list own = nb::cast<nb::list>(method(self, "_process_ble_devices")(*discovered));
    const size_t count = nb::len(own);
    for (nb::handle record : own) devices.append(record);
    own.reset();
    logController(tag + " result: " + std::to_string(nb::len(devices)) + " device(s), spec=" + specText(spec));
    publishAnswer(self, isOnce, isOnce ? "scan_once_result" : "devices", "devices", devices);
    devices.reset();
    if (!stopped) co_await method(self, "_note_scan_round_result")(spec, nb::int_(count));
  } catch (nb::python_error& error) {
    if (cancellation(error)) throw;
    failure.emplace(std::move(error));
  }
  if (failure) {
    const std::string why = errorText(*failure);
    logException(tag + " failed: " + why + ", spec=" + specText(spec), *failure);
    publishAnswer(self, isOnce, "error", "message", str(tag + " failed: " + why));
  }
  co_return nb::none();
}

Coroutine noteScanRoundResult(nb::object self, nb::object spec, nb::object deviceCount) {
  if (spec.is_none()) co_return nb::none();
  nb::object rounds = field(self, "_scan_empty_rounds");
  nb::str key = nb::str(spec);
  if (py::toInt(deviceCount, "device_count") > 0) {
    rounds.attr("pop")(key, nb::none());
    co_return nb::none();
  }
  const int64_t empty = py::toInt(rounds.attr("get")(key, 0), "empty rounds") + 1;
  if (empty < constantInteger("_SCAN_EMPTY_ROUND_TRANSPORT_RESET")) {
    rounds[key] = nb::int_(empty);
    co_return nb::none();
  }
  rounds.attr("pop")(key, nb::none());
  const std::string line = "scan watchdog: " + std::to_string(empty) + " consecutive empty rounds on " + text(spec) +
                           ", discarding cached transport";
  logWarning(line);
  logController(line);
  rounds.reset();
  co_await method(self, "_discard_dongle_transport")(spec);
  co_return nb::none();
}

}  // namespace corvix::radiohive
