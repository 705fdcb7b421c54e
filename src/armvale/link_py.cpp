// Connect, stream start and stop on the link, and disconnect.
#include "armvale/link_py.h"

#include <string>
#include <utility>

#include "armvale/support_py.h"
#include "base/clock.h"
#include "pyasync/time_limit.h"
#include "pyutil/call_py.h"
#include "tapewright/record_format.h"

using namespace nanobind::literals;

namespace corvix::armvale {

using namespace support;
using pyasync::Local;

namespace {

// The connect sequence makes at most this many connect calls. Only the last attempt's error
// becomes the ConnectionError. Earlier errors are logged and followed by a pause of kRetrySeconds.
constexpr int kConnectAttempts = 3;
// The pause after connect returns, before is_connected is read again, so that a link that drops
// right after its set-up counts as a failed attempt.
constexpr double kSettleSeconds = 0.5;
constexpr double kRetrySeconds = 1.0;
// The ATT MTU that giveMtuHint writes onto the client backend. The Armvale's chip type chooses
// between this value and the next.
constexpr int kTargetMtu = 247;
constexpr int kTargetMtuRfstar = 511;

// The name in the connect sequence's lines and errors: the device name it noted.
std::string linkName(Armvale& armvale) { return textOf(armvale.deviceName); }

// The name in the failures of stream stop and disconnect: the device handle's.
std::string handleName(Armvale& armvale) {
  // The name is interned once per process and reused. A device with no name attribute gives an
  // invalid object, and None's text takes its place.
  static PyObject* name = nullptr;
  nb::object value = optionalAttr(armvale.device, interned(name, "name"));
  return textOf(value.is_valid() ? nb::handle(value) : nb::handle(Py_None));
}

// False when there is no client, else the truth of the client's is_connected. A Python error from
// reading it reaches the caller: noticeLinkEnd then keeps "down", and doStartStreaming keeps "not
// connected".
bool isConnected(Armvale& armvale) { return isSet(armvale.client) && truth(armvale.client.attr("is_connected")); }

// The attempt's error, for the lines: its kind and text.
std::string errorText(nb::handle error) { return textOf(error); }

// Null before the first connect, or when linkWatch holds some other object, so callers that act
// only on a live watch can test one pointer.
LinkWatch* watchOf(Armvale& armvale) {
  if (!armvale.linkWatch.is_valid() || !nb::isinstance<LinkWatch>(armvale.linkWatch)) return nullptr;
  return nb::inst_ptr<LinkWatch>(armvale.linkWatch);
}

nb::object makeClient(Armvale& armvale, nb::handle watch) {
  // A fresh dict, so adding the callback below never changes the kwargs that the Armvale keeps.
  nb::dict options;
  if (PyDict_Update(options.ptr(), armvale.clientKwargs.ptr()) != 0) throw nb::python_error();
  // The LinkWatch must be the client's only disconnected callback, so a caller's own one is
  // refused with the TypeError a doubled keyword would give.
  if (options.contains("disconnected_callback"))
    raise(PyExc_TypeError, "BleakClient got multiple values for keyword argument 'disconnected_callback'");
  options["disconnected_callback"] = watch;
  // Looked up on sensor.armvale at each call. That module binds bleak's BleakClient at import, so
  // replacing the module attribute changes the class used here.
  nb::object bleakClient = nb::module_::import_("sensor.armvale").attr("BleakClient");
  // The device goes in positionally and the options as keywords. A null result means the call
  // raised.
  nb::object client = nb::steal(PyObject_Call(bleakClient.ptr(), nb::make_tuple(armvale.device).ptr(), options.ptr()));
  if (!client.is_valid()) throw nb::python_error();
  return client;
}

// The target ATT MTU on the client's backend, for the dongle backend's connect step.
void giveMtuHint(Armvale& armvale) {
  static PyObject* backendName = nullptr;
  // Written on the client's _backend when it has one, else on the client itself. An Exception from
  // the write is dropped so that a client that takes no such attribute still connects;
  // KeyboardInterrupt and other BaseExceptions pass.
  try {
    nb::object backend = optionalAttr(armvale.client, interned(backendName, "_backend"));
    if (!backend.is_valid()) backend = armvale.client;
    backend.attr("_sdk_att_mtu") = armvale.isRfstar() ? kTargetMtuRfstar : kTargetMtu;
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

// After a failed start: a gate armed for it is taken back, so that a later start
// without a gate does not wait at it.
void disarmGate(Armvale& armvale, nb::handle gate) {
  static PyObject* backendName = nullptr;
  static PyObject* gateName = nullptr;
  try {
    nb::object backend = optionalAttr(armvale.client, interned(backendName, "_backend"));
    if (!backend.is_valid()) backend = armvale.client;
    nb::object armed = optionalAttr(backend, interned(gateName, "_sync_write_gate"));
    // Cleared only when the armed tuple's first item is this very gate object, so a gate armed
    // since by another operation stays in place.
    if (armed.is_valid() && PyTuple_Check(armed.ptr()) && PyTuple_GET_SIZE(armed.ptr()) > 0 &&
        PyTuple_GET_ITEM(armed.ptr(), 0) == gate.ptr())
      backend.attr("_sync_write_gate") = nb::none();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

// Awaits a client call within `seconds` (the kit's time-out when not given): None, or the
// error (an Exception) it ended with, time-out included. A cancellation passes through.
Coroutine failureOf(nb::object call, std::optional<double> seconds = std::nullopt) {
  nb::object failure = nb::none();
  try {
    // With no limit given, kitTimeout() bounds the wait.
    const double limit = seconds ? *seconds : kitTimeout();
    co_await pyasync::awaitWithin(std::move(call), limit);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // The error becomes the return value, so the caller decides whether to raise it, log it or
    // undo something first.
    failure = corvix::py::exceptionOf(error);
  }
  co_return failure;
}

// The handler the connect sequence subscribes, bound to `self` in a way the cycle
// collector can follow: the client that holds it is held by `self`.
nb::object notificationHandler(nb::handle self, bool universal) {
  if (universal) return self.attr("_on_universal_response");  // a C method: its binding is seen
  static PyObject* methodType = nullptr;
  // Looked up on the type, not the instance, so that it is the plain function. MethodType then
  // binds it to self.
  nb::object function = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("_on_cmd_response");
  return cached(methodType, "types", "MethodType")(function, self);
}

}  // namespace

// --- LinkWatch ----------------------------------------------------------------------------

LinkWatch::LinkWatch(nb::handle armvale, nb::handle callbackObject)
    : armvaleRef(nb::steal(PyWeakref_NewRef(armvale.ptr(), nullptr))), callback(nb::borrow(callbackObject)) {
  // A null weak reference means the Armvale's type refused one; module.cpp makes Armvale
  // weak-referenceable. Because the reference is weak, the client holding this watch does not keep
  // the Armvale alive through it.
  if (!armvaleRef.is_valid()) throw nb::python_error();
}

void LinkWatch::onLinkEnd(nb::handle client) {
  // A dead weak reference yields None. Nothing of the Armvale is then touched: no log lines and no
  // failing of waiting answers.
  nb::object owner = nb::borrow(PyWeakref_GetObject(armvaleRef.ptr()));
  Armvale* armvale = owner.is_none() ? nullptr : &armvaleOf(owner);
  // While Connecting, an end is only noted, and the connect sequence fails on it. Once Ended,
  // every further report is dropped, so the callback runs at most once per LinkWatch.
  if (state_ != State::Up) {
    if (state_ == State::Connecting) endedDuringSetUp_ = true;
    if (armvale && Armvale::debugEnabled())
      armvale->debug(state_ == State::Ended ? "link end already reported" : "link ended while connecting");
    return;
  }
  // The state changes before anything else runs, so a report arriving again from inside
  // failWaitingAnswers or the callback is dropped as a repeat.
  state_ = State::Ended;
  ++reported_;
  // Requests waiting for an answer fail now instead of waiting out their time-out.
  if (armvale) armvale->failWaitingAnswers("the link has ended");
  if (callback.is_none()) return;
  try {
    callback(client);
  } catch (nb::python_error& error) {
    // An Exception from the kit's callback is logged on the Armvale, or raised as unraisable once
    // the Armvale is gone. It never reaches the client that reported the end.
    if (!error.matches(PyExc_Exception)) throw;
    if (armvale)
      armvale->exception("disconnect callback failed", corvix::py::exceptionOf(error));
    else
      error.discard_as_unraisable("the disconnect callback of a device link");
  }
}

void noticeLinkEnd(Armvale& armvale) {
  LinkWatch* watch = watchOf(armvale);
  // Only a watch in state Up reports here. During the connect sequence an end shows up as a failed
  // connect instead.
  if (!watch || watch->state() != LinkWatch::State::Up) return;
  bool down = true;
  try {
    down = !isConnected(armvale);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
  // The client gave no report but says it is down, or could not answer at all, so the end is
  // reported here through the watch's once-only path.
  if (down) watch->onLinkEnd(armvale.client);
}

// --- entry points -------------------------------------------------------------------------

Coroutine connectLink(nb::object self, nb::object disconnectCallback, nb::object buf) {
  // Each entry point wraps its operation as a Python awaitable and hands it to armvale_event_loop
  // with no time-out of its own. The operation's own client calls carry the limits.
  nb::object work = doConnect(self, std::move(disconnectCallback), std::move(buf)).toPython();
  co_return co_await runInArmvaleLoop(self, std::move(work), nb::none());
}

Coroutine disconnectLink(nb::object self) {
  nb::object work = doDisconnect(self).toPython();
  co_return co_await runInArmvaleLoop(self, std::move(work), nb::none());
}

Coroutine startStreaming(nb::object self, nb::object queue, nb::object syncGate) {
  nb::object work = doStartStreaming(self, std::move(queue), std::move(syncGate)).toPython();
  co_return co_await runInArmvaleLoop(self, std::move(work), nb::none());
}

Coroutine stopStreaming(nb::object self, nb::object syncGate) {
  nb::object work = doStopStreaming(self, std::move(syncGate)).toPython();
  co_return co_await runInArmvaleLoop(self, std::move(work), nb::none());
}

// --- connect ------------------------------------------------------------------------------

Coroutine doConnect(nb::object self, nb::object disconnectCallback, nb::object buf) {
  Armvale& armvale = armvaleOf(self);
  // A new LinkWatch for each connect, in state Connecting. It is stored on the Armvale before the
  // client exists, so noticeLinkEnd and _link_watch see this connect's watch.
  Local<nb::object> watch = nb::cast(LinkWatch(self, disconnectCallback));
  armvale.linkWatch = *watch;
  LinkWatch& link = *nb::inst_ptr<LinkWatch>(*watch);

  // The watch becomes the client's disconnected callback, so the ends of every attempt pass
  // through it.
  armvale.client = makeClient(armvale, *watch);
  giveMtuHint(armvale);
  static PyObject* nameName = nullptr;
  nb::object deviceName = optionalAttr(armvale.device, interned(nameName, "name"));
  // None when the device has no name. linkName reads its text for every line and error of the
  // sequence.
  armvale.deviceName = deviceName.is_valid() ? deviceName : nb::none();
  deviceName.reset();
  armvale.setRawDataBuf(buf);

  const std::string name = linkName(armvale);
  // On the second attempt, count is "2/3".
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    const std::string count = std::to_string(attempt) + "/" + std::to_string(kConnectAttempts);
    Local<nb::object> failure;
    bool linked = false;
    try {
      armvale.debug("bleak connect attempt " + count + ": " + name);
      const int64_t started = monotonicNs();
      nb::object connecting = armvale.client.attr("connect")();
      co_await pyasync::awaitWithin(std::move(connecting), kitTimeout());
      // Nanoseconds are rounded to the nearest millisecond: 1,499,999 ns gives 1 ms and 1,500,000
      // ns gives 2 ms.
      const int64_t elapsedMs = (monotonicNs() - started + 500000) / 1000000;
      armvale.debug("bleak connect attempt " + count + " returned in " + std::to_string(elapsedMs) +
                    "ms, is_connected=" + (isConnected(armvale) ? "True" : "False") + ": " + name);
      co_await sleep(kSettleSeconds);
      linked = isConnected(armvale);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
      failure = corvix::py::exceptionOf(error);
    }
    if (linked) {
      // Ends noted during earlier failed attempts belonged to those links, so this attempt's link
      // starts with the flag cleared.
      link.attemptConnected();
      break;
    }
    // A connect that returned without error but left no link after the settle pause is retried at
    // once, with no warning and no pause. If the last attempt ends this way, the TimeoutError
    // below is raised.
    if (!failure->is_valid()) continue;
    armvale.warning("bleak connect attempt " + count + " failed: " + kindOf(*failure) + ": " + errorText(*failure) +
                    ": " + name);
    // Only the last attempt's error is raised, chained to the exception it came from. No pause
    // follows it.
    if (attempt == kConnectAttempts)
      raiseFrom(PyExc_ConnectionError, "Connect " + name + " fail: " + errorText(*failure), *failure, true);
    co_await sleep(kRetrySeconds);
  }
  if (!isConnected(armvale)) raise(PyExc_TimeoutError, "Connect timeout: " + name);

  // On the universal stream, the data characteristic carries answers and data to
  // _on_universal_response. Otherwise the command characteristic feeds _on_cmd_response.
  const bool universal = truth(armvale.isUniversalStream);
  nb::object characteristic = universal ? armvale.dataChar : armvale.cmdChar;
  nb::object enabling = armvale.client.attr("start_notify")(characteristic, notificationHandler(self, universal));
  characteristic.reset();
  Local<nb::object> failure = co_await failureOf(std::move(enabling));
  // A failed enable takes the link down before raising. If that disconnect itself fails or times
  // out, its error propagates instead of the ConnectionError.
  if (!failure->is_none()) {
    armvale.warning("start_notify failed, disconnecting: " + kindOf(*failure) + ": " + errorText(*failure) + ": " +
                    name);
    // Bounded like every other client call of the link: a link that never confirms its
    // end must not hold the connect up for good.
    nb::object disconnecting = armvale.client.attr("disconnect")();
    co_await pyasync::awaitWithin(std::move(disconnecting), kitTimeout());
    raiseFrom(PyExc_ConnectionError, "Connect " + name + " fail: " + errorText(*failure), *failure, true);
  }
  // A link that ended while its notification was being enabled is no connection.
  if (link.endedDuringSetUp() || !isConnected(armvale))
    raise(PyExc_ConnectionError, "Connect " + name + " fail: the link ended during set-up");
  armvale.debug(std::string("notify enabled (") + (universal ? "universal data" : "cmd") +
                "), connect sequence done: " + name);

  // The capture file opens, and the connect event is written, only for a finished link.
  // connected() comes last, so ends reported up to this point never reach disconnect_cb.
  openTapewright(self);
  logBinEvent(armvale, "connect", std::nullopt, std::nullopt);
  link.connected();
  co_return nb::none();
}

// --- stream start and stop ----------------------------------------------------------------

Coroutine doStartStreaming(nb::object self, nb::object queue, nb::object syncGate) {
  Armvale& armvale = armvaleOf(self);
  // A start after close_tapewright opens a capture file of its own.
  if (!isSet(armvale.binWriter())) openTapewright(self);
  // The gate is armed with the name of the call it guards, start_notify. disarmGate takes it back
  // if the start fails.
  if (!syncGate.is_none()) armSyncWriteGate(armvale, syncGate, nb::make_tuple("start_notify"));

  // Made before start_notify, so notifications arriving before the start's record are held. Its
  // destructor releases them on any exit, including the raise below.
  NotificationHold hold(armvale, queue);
  nb::object enabling = armvale.client.attr("start_notify")(armvale.dataChar, nb::cast(DataHandler(self, queue)));
  Local<nb::object> failure = co_await failureOf(std::move(enabling), gatedLimit(syncGate, kitTimeout()));
  if (!failure->is_none()) {
    // Held notifications are handed on, in arrival order, before the link is undone.
    hold.release();
    // Leave the link as the start found it, so that the next start writes afresh.
    if (!syncGate.is_none()) disarmGate(armvale, syncGate);
    // A client that cannot say whether it is connected is treated as not connected, and
    // stop_notify is skipped.
    bool connected = false;
    try {
      connected = isConnected(armvale);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
    }
    if (connected) {
      nb::object disabling = armvale.client.attr("stop_notify")(armvale.dataChar);
      Local<nb::object> undone = co_await failureOf(std::move(disabling));
      // A failed undo is only logged. The caller gets the start's own failure.
      if (!undone->is_none()) armvale.debug("stop_notify after a failed start: " + errorText(*undone));
    }
    // If a start failed because the link dropped, that end is reported here when the client did
    // not report it.
    noticeLinkEnd(armvale);
    raiseAgain(*failure);
  }
  // The start's stamps come from the backend's last write. The event record is written while the
  // hold still stands, so no data record precedes it.
  const int64_t perfNs = backendPerfNs(armvale, "_last_write_perf_ns");
  const int64_t wallMs = backendWriteWallMs(armvale);
  const int64_t tsMs = logBinEvent(armvale, "stream_start", perfNs, wallMs);
  // The start's timestamp arms the first-packet measurement.
  noteStreamStartTs(armvale, tsMs);
  hold.release();
  co_return nb::none();
}

Coroutine doStopStreaming(nb::object self, nb::object syncGate) {
  Armvale& armvale = armvaleOf(self);
  // No NotificationHold is taken for a stop. The gate is armed with the name of the call it
  // guards, stop_notify.
  if (!syncGate.is_none()) armSyncWriteGate(armvale, syncGate, nb::make_tuple("stop_notify"));
  nb::object disabling = armvale.client.attr("stop_notify")(armvale.dataChar);
  Local<nb::object> failure = co_await failureOf(std::move(disabling), gatedLimit(syncGate, kitTimeout()));
  if (!failure->is_none()) {
    // Before raising, an end the client did not report is reported, so disconnect_cb hears it even
    // when the stop is what found it.
    noticeLinkEnd(armvale);
    raiseFrom(PyExc_RuntimeError, "Stop streaming " + handleName(armvale) + " fail: " + errorText(*failure),
              *failure, true);
  }
  const int64_t perfNs = backendPerfNs(armvale, "_last_write_perf_ns");
  const int64_t wallMs = backendWriteWallMs(armvale);
  // stream_stop is written only after a successful stop. A failed stop leaves no record.
  logBinEvent(armvale, "stream_stop", perfNs, wallMs);
  co_return nb::none();
}

// --- disconnect ---------------------------------------------------------------------------

Coroutine doDisconnect(nb::object self) {
  Armvale& armvale = armvaleOf(self);
  // With no client there is nothing to close, and only the disconnect event is written.
  if (isSet(armvale.client)) {
    Local<nb::object> failure;
    bool cancelled = false;
    try {
      nb::object disconnecting = armvale.client.attr("disconnect")();
      co_await pyasync::awaitWithin(std::move(disconnecting), kitTimeout());
    } catch (nb::python_error& error) {
      // Unlike failureOf, this absorbs a cancellation. Other errors that are not Exceptions still
      // propagate.
      if (isCancellation(error)) {
        cancelled = true;  // its caller stopped waiting: the event is written all the same
      } else if (error.matches(PyExc_Exception)) {
        failure = corvix::py::exceptionOf(error);
      } else {
        throw;
      }
    }
    // A failed disconnect raises before noticeLinkEnd runs and before the disconnect event is
    // written.
    if (failure->is_valid())
      raiseFrom(PyExc_RuntimeError, "Disconnect " + handleName(armvale) + " fail: " + errorText(*failure), *failure,
                true);
    if (cancelled) armvale.debug("disconnect cancelled by its caller, link left to end");
    // A disconnect that returned normally may leave the watch Up if the client never called back.
    // This reports the end in that case.
    noticeLinkEnd(armvale);
  }
  logBinEvent(armvale, "disconnect", std::nullopt, std::nullopt);
  co_return nb::none();
}

}  // namespace corvix::armvale
