// The dongle client's link patches: connect with its phase lines, the owner stamps of the
// dongle's transport and the ATT MTU exchange up to the device's target; the HCI link-up
// and link-down records; the pause before service discovery.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "stickport/dongle_names.h"
#include "stickport/stickport_py.h"

namespace corvix::stickport {

using namespace nb::literals;
namespace py = corvix::py;
using pyasync::Local;

namespace {

// Target ATT MTU when the client has no _sdk_att_mtu of its own. An exchange is requested only
// when the connection's att_mtu is below the target, so a link already at 247 or more sends none.
constexpr int kDefaultTargetMtu = 247;
// Pause taken in patchedGetServices before discovery starts. It falls before the discovery timer
// is read, so it is not part of the milliseconds that line logs.
constexpr double kDiscoveryPauseSeconds = 0.4;

// Rounds to the nearest millisecond. A start 0.0126 s earlier gives 12.6, logged as "13".
std::string elapsedMs(double since) { return std::to_string(std::llround((monotonicSeconds() - since) * 1000.0)); }

// What every line of a client names: its address, its transport and the MAC it routes by.
struct ClientText {
  std::string address;
  std::string via;
  std::string mac;
};

// Read once when an operation begins, so every line of that operation names the same client. The
// MAC is empty when logMacOfAddress recognises no MAC in the address.
ClientText describeClient(nb::handle client) {
  nb::object address = attrOrNone(client, "address");
  nb::object mac = addressToLogMac(address);
  return {text(address), text(attrOrNone(client, "_cfg")), mac.is_none() ? std::string() : text(mac)};
}

std::string where(const ClientText& c) { return c.address + " via " + c.via; }

// Returns empty unless all three fields exist, so a partial parameters object leaves the line
// shorter instead of failing it.
std::string parametersText(nb::handle connection) {
  nb::object parameters = attrOrNone(connection, "parameters");
  if (parameters.is_none()) return {};
  for (const char* name : {"connection_interval", "peripheral_latency", "supervision_timeout"})
    if (!nb::hasattr(parameters, name)) return {};
  return ", conn_params=" + text(parameters.attr("connection_interval")) + "ms/latency " +
         text(parameters.attr("peripheral_latency")) + "/timeout " + text(parameters.attr("supervision_timeout")) +
         "ms";
}

// The target is filled in before the peer and connection are checked. Any ordinary failure, the
// request included, is logged and swallowed, so a failed exchange never fails the connect that
// awaits it.
Coroutine exchangeMtu(nb::object self, ClientText who) {
  try {
    Local<nb::object> peer = attrOrNone(self, "_peer");
    Local<nb::object> connection = attrOrNone(self, "_connection");
    Local<nb::object> target = attrOrNone(self, "_sdk_att_mtu");
    if (target->is_none()) target = nb::int_(kDefaultTargetMtu);
    if (peer->is_none() || connection->is_none()) co_return nb::none();
    Local<nb::object> current = nb::object(connection->attr("att_mtu"));
    // Python's own < decides, so any comparable values work. The result is -1 on error, 1 or 0
    // otherwise. For example, current 23 and target 247 give 1, and the exchange runs.
    const int below = PyObject_RichCompareBool(current->ptr(), target->ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    if (!below) co_return nb::none();
    logDebug("ATT MTU exchange start: " + where(who) + ", current=" + text(*current) + ", target=" + text(*target),
             who.mac);
    const double started = monotonicSeconds();
    co_await peer->attr("request_mtu")(*target);
    // The MTU is read from _connection again, since current still holds the value from before the
    // request.
    logInfo("ATT MTU exchanged: " + where(who) + ", mtu=" + text(attrOrNone(attrOrNone(self, "_connection"), "att_mtu")) +
                ", " + elapsedMs(started) + "ms",
            who.mac);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logWarning("bumble MTU exchange failed: " + where(who) + ": " + errorText(error), who.mac);
  }
  co_return nb::none();
}

// On failure the original error is logged with its type and re-raised unchanged. After success the
// steps run in a fixed order: the done line, then the owner stamp, then the MTU exchange, so the
// stamp is in place before the exchange is awaited.
Coroutine patchedConnect(nb::object self, nb::args args, nb::kwargs kwargs, nb::object kept) {
  const ClientText who = describeClient(self);
  const double started = monotonicSeconds();
  logInfo("bumble connect start: " + where(who), who.mac);
  try {
    co_await callWithSelf(kept, self, args, kwargs);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logWarning("bumble connect failed: " + where(who) + ", " + errorTypeName(error) + ": " + errorText(error) + ", " +
                   elapsedMs(started) + "ms",
               who.mac);
    throw;
  }
  // The link is up: a line that cannot be written must not turn it into a failed connect.
  try {
    nb::object connection = attrOrNone(self, "_connection");
    nb::object mtu = attrOrNone(connection, "att_mtu");
    nb::object name = attrOrNone(self, "_name");
    logInfo("bumble connect done: " + where(who) + ", handle=" + text(formatConnHandle(attrOrNone(self, "_sdk_link_handle"))) +
                ", att_mtu=" + (mtu.is_none() ? std::string("?") : text(mtu)) +
                ", peer_name=" + reprText(name.is_none() ? nb::str("") : name) + parametersText(connection) + ", " +
                elapsedMs(started) + "ms",
            who.mac);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
  // Reached only after a successful connect, because a failed one re-raised above.
  stampTransportOwner(self);
  co_await exchangeMtu(self, who);
  co_return nb::none();
}

// The kept handler runs first. The handle and link-up time are recorded only after it returns, and
// patchedOnDisconnection reads both of them later.
void patchedOnConnection(nb::handle self, nb::handle connection, nb::handle kept) {
  kept(self, connection);
  try {
    const ClientText who = describeClient(self);
    nb::object handle = attrOrNone(connection, "handle");
    nb::setattr(self, "_sdk_link_handle", handle);
    // patchedOnDisconnection subtracts this from its own clock reading to report how long the link
    // lived.
    nb::setattr(self, "_sdk_link_up_ts", nb::float_(monotonicSeconds()));
    logInfo("HCI link up: " + where(who) + ", handle=" + text(formatConnHandle(handle)), who.mac);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
}

// An integer reason becomes at least two upper-case hex digits plus bumble's error name; for
// example 19 gives "0x13 (…)". A non-integer, or a failed name lookup, falls back to plain text.
std::string reasonText(nb::handle reason) {
  if (PyLong_Check(reason.ptr())) {
    try {
      nb::object name = nb::module_::import_("bumble.hci").attr("HCI_Constant").attr("error_name")(reason);
      return "0x" + text(nb::module_::import_("builtins").attr("format")(reason, "02X")) + " (" + text(name) + ")";
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
    }
  }
  return text(reason);
}

// The line is logged before the kept handler runs, so the handle and up-time are read first. An
// ordinary logging error is swallowed so the kept handler is still reached.
void patchedOnDisconnection(nb::handle self, nb::handle reason, nb::handle kept) {
  try {
    const ClientText who = describeClient(self);
    nb::object handle = attrOrNone(self, "_sdk_link_handle");
    nb::object upAt = attrOrNone(self, "_sdk_link_up_ts");
    std::string lived;
    if (!upAt.is_none()) {
      char seconds[64];
      // One decimal place: 12.34 s since link-up prints "12.3".
      std::snprintf(seconds, sizeof seconds, "%.1f", monotonicSeconds() - py::toDouble(upAt, "_sdk_link_up_ts"));
      lived = std::string(", link lived ") + seconds + "s";
    }
    logWarning("HCI link down: " + where(who) + ", handle=" + text(formatConnHandle(handle)) + ", reason=" +
                   reasonText(reason) + lived,
               who.mac);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
  kept(self, reason);
}

// A failure from the kept get_services propagates without a log line. The count is 0 when services
// is None or empty.
Coroutine patchedGetServices(nb::object self, nb::args args, nb::kwargs kwargs, nb::object kept) {
  const ClientText who = describeClient(self);
  co_await nb::module_::import_("asyncio").attr("sleep")(kDiscoveryPauseSeconds);
  logDebug("GATT service discovery start: " + where(who), who.mac);
  const double started = monotonicSeconds();
  Local<nb::object> result = co_await callWithSelf(kept, self, args, kwargs);
  nb::object services = attrOrNone(*result, "services");
  // The truth test keeps len from being called on None.
  const size_t count = truth(services) ? nb::len(services) : 0;
  logInfo("GATT service discovery done: " + where(who) + ", services=" + std::to_string(count) + ", " +
              elapsedMs(started) + "ms",
          who.mac);
  co_return *result;
}

}  // namespace

// Only an integer is formatted, as at least four upper-case hex digits (64 gives "0x0040"). A null
// handle or any other value gives "?".
nb::str formatConnHandle(nb::handle handle) {
  if (handle.is_valid() && PyLong_Check(handle.ptr()))
    return nb::str(("0x" + text(nb::module_::import_("builtins").attr("format")(handle, "04X"))).c_str());
  return nb::str("?");
}

// None for a null or falsy address, or one in which logMacOfAddress finds no MAC.
nb::object addressToLogMac(nb::handle address) {
  if (!address.is_valid() || !truth(address)) return nb::none();
  std::optional<std::string> mac = logMacOfAddress(text(address));
  if (!mac) return nb::none();
  return nb::str(mac->c_str());
}

// Each kept original is taken with operationToWrap before its attribute is replaced. The marker is
// set last, after all four replacements, so a later call returns at once.
void patchBumbleClientConnect() {
  nb::module_::import_("asyncio");
  nb::object cls = nb::module_::import_("sensor.bleak_bumble.client").attr("BleakClientBumble");
  // A class already carrying the marker is left as it is, so repeated calls do not wrap twice.
  if (truth(nb::getattr(cls, "_corvix_mtu_patched", nb::none()))) return;
  nb::object keptConnect = operationToWrap(cls, "connect");
  nb::object keptOnConnection = operationToWrap(cls, "on_connection");
  nb::object keptOnDisconnection = operationToWrap(cls, "on_disconnection");
  nb::object connect = replacementMethod(
      "patched_connect",
      [kept = keptConnect](nb::object self, nb::args args, nb::kwargs kwargs) {
        return patchedConnect(std::move(self), std::move(args), std::move(kwargs), kept);
      },
      "args"_a, "kwargs"_a);
  nb::object onConnection = replacementMethod(
      "patched_on_connection",
      [kept = keptOnConnection](nb::handle self, nb::handle connection) { patchedOnConnection(self, connection, kept); },
      "connection"_a.none());
  nb::object onDisconnection = replacementMethod(
      "patched_on_disconnection",
      [kept = keptOnDisconnection](nb::handle self, nb::handle reason) { patchedOnDisconnection(self, reason, kept); },
      "reason"_a.none());
  noteReplacement(connect, keptConnect);
  noteReplacement(onConnection, keptOnConnection);
  noteReplacement(onDisconnection, keptOnDisconnection);
  nb::setattr(cls, "connect", connect);
  nb::setattr(cls, "on_connection", onConnection);
  nb::setattr(cls, "on_disconnection", onDisconnection);
  // get_services is wrapped only after the three link methods are in place.
  nb::object keptGetServices = operationToWrap(cls, "get_services");
  nb::object getServices = replacementMethod(
      "patched_get_services",
      [kept = keptGetServices](nb::object self, nb::args args, nb::kwargs kwargs) {
        return patchedGetServices(std::move(self), std::move(args), std::move(kwargs), kept);
      },
      "args"_a, "kwargs"_a);
  noteReplacement(getServices, keptGetServices);
  nb::setattr(cls, "get_services", getServices);
  nb::setattr(cls, "_corvix_mtu_patched", nb::bool_(true));
}

}  // namespace corvix::stickport
