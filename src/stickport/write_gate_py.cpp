// The write gate `SyncWriteGate`, the arming of one client's start or stop write, and the
// replacements of the dongle client's three write operations that hold an armed write at
// the gate on the dongle's own loop and stamp the moment each write is handed on.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/at_fork.h"
#include "base/clock.h"
#include "pyasync/event_loop.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "pyutil/referents_py.h"
#include "stickport/stickport_py.h"
#include "stickport/write_gate.h"

namespace corvix::stickport {

using namespace nb::literals;
namespace py = corvix::py;
using pyasync::Local;

namespace {

double partiesValue(nb::handle parties) {
  try {
    return py::toDouble(parties, "parties");
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return std::numeric_limits<double>::quiet_NaN();  // refused at the first arrival
  }
}

class SyncWriteGate final : public ForkParticipant {
 public:
  SyncWriteGate(nb::handle parties, nb::handle timeout)
      : partiesObject(nb::borrow(parties)), timeoutObject(nb::borrow(timeout)), waiters(nb::list()),
        gate(partiesValue(parties)) {
    joinForkRegistry(*this);
  }
  ~SyncWriteGate() { leaveForkRegistry(*this); }

  void holdForFork() override {}
  void resumeInParent() override {}
  void resumeInChild() override { gate.remakeAfterFork(); }

  nb::object partiesObject;
  nb::object timeoutObject;
  // (loop, future, client, send) of every arrival waiting now; read and swapped with the
  // interpreter lock.
  nb::object waiters;
  WriteGate gate;
  // Prepared sends of the opening that each sender leaves the interpreter to (see
  // leaveToOthers); 0: none. Written by the opening arrival before it wakes anyone.
  int64_t sendsOfOpening = 0;
};

// _go as the gate shows it: a thread-safe event that only its gate sets.
struct GateSignal {
  nb::object gate;
};

SyncWriteGate& gateOf(nb::handle object) { return nb::cast<SyncWriteGate&>(object); }

// A blocking wait for the gate to open, without the interpreter lock.
bool waitOpen(nb::handle gateObject, double seconds) {
  WriteGate& gate = gateOf(gateObject).gate;
  py::InterpreterUnlocked unlocked;
  return gate.waitOpen(seconds);
}

// The longest a writer that has sent leaves the interpreter to the others of its opening.
constexpr double kLeaveSeconds = 0.002;

// After its send a writer would take the interpreter lock back at once (its socket write
// is short) and run its own follow-up while the writers of the same opening still to send
// wait for the lock: each device's stamp would wait for the others' work after their
// send too. So it counts its send and waits, without the lock, until all of them have
// sent (briefly: at most kLeaveSeconds). Only when every writer has a loop of its own:
// one that waited on a shared loop would hold back the very writers it waits for.
void leaveToOthers(nb::handle gateObject) {
  if (gateObject.is_none()) return;
  SyncWriteGate& state = gateOf(gateObject);
  const int64_t expected = state.sendsOfOpening;
  if (expected == 0) return;
  state.gate.noteSent();
  py::InterpreterUnlocked unlocked;
  state.gate.waitSent(expected, kLeaveSeconds);
}

// Ends one arrival's wait, on that arrival's own loop: true when the gate opened. An
// arrival with a prepared send (`client`, `send`) stamps and sends right here when the
// gate opens: a resumed coroutine would run one loop pass later, after a poll that hands
// the interpreter lock to whichever other dongle loop wants it. Its wait then ends with
// the pair (True, what the send returned), or with the send's error.
void wake(nb::handle future, nb::handle opened, nb::handle client, nb::handle send, nb::handle gate) {
  if (future.is_none() || truth(future.attr("done")())) return;  // given up by its caller, or woken already
  if (!truth(opened) || send.is_none()) {
    future.attr("set_result")(nb::bool_(truth(opened)));
    return;
  }
  nb::object outcome;
  try {
    stampWrite(client);
    outcome = nb::make_tuple(true, send());
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    leaveToOthers(gate);
    future.attr("set_exception")(py::exceptionOf(error));
    return;
  }
  leaveToOthers(gate);
  future.attr("set_result")(outcome);
}

nb::handle wakeFunction() {
  static nb::handle function =
      py::loopCallback(&wake, "_gate_wake", nb::call_guard<py::HoldThreadAtExit>()).release();
  return function;
}

// Hands every waiting arrival its wake-up, each through its own loop's thread-safe call.
// `loop` and `send` are the opening arrival's own.
void releaseWaiters(nb::handle gateObject, nb::handle loop, nb::handle send) {
  SyncWriteGate& state = gateOf(gateObject);
  nb::object waiting = state.waiters;
  state.waiters = nb::list();
  bool ownLoops = true;
  int64_t sends = send.is_none() ? 0 : 1;
  std::vector<PyObject*> loops{loop.ptr()};  // borrowed: `waiting` holds them
  for (nb::handle waiter : waiting) {
    nb::object waiterLoop = waiter[0], future = waiter[1], waiterSend = waiter[3];
    if (truth(future.attr("done")())) continue;  // the opening arrival's own, or given up
    ownLoops = ownLoops && std::find(loops.begin(), loops.end(), waiterLoop.ptr()) == loops.end();
    loops.push_back(waiterLoop.ptr());
    if (!waiterSend.is_none()) ++sends;
  }
  state.sendsOfOpening = ownLoops && sends > 1 ? sends : 0;
  for (nb::handle waiter : waiting) {
    nb::object waiterLoop = waiter[0], future = waiter[1], client = waiter[2], waiterSend = waiter[3];
    try {
      waiterLoop.attr("call_soon_threadsafe")(wakeFunction(), future, true, client, waiterSend, gateObject);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;  // a loop that has closed has nobody waiting any more
    }
  }
}

// One arrival: False at the time-out, True when the gate opened, or, when the opening
// came from another arrival and a prepared send was given, the pair wake() made of it.
// The wait does not occupy a thread: the arrival that opens the gate wakes each waiting
// loop directly, and a timer of the waiting loop ends the wait at the time-out. Each
// arrival resumes on its own loop with one hand-over between threads, not two.
Coroutine arrive(nb::object self, nb::object client, nb::object send) {
  SyncWriteGate& state = gateOf(self);
  if (std::isnan(state.gate.parties())) py::raiseArgumentType("parties", "a number", state.partiesObject);
  const double timeout = py::toDouble(state.timeoutObject, "timeout");
  nb::object loop = runningLoop();
  Local<nb::object> waiting = loop.attr("create_future")();
  // Registered before it is counted, so that the arrival that opens the gate finds it.
  state.waiters.attr("append")(nb::make_tuple(loop, *waiting, client, send));
  if (state.gate.arrive()) {
    waiting->attr("cancel")();  // its own wake-up must not send a second time
    releaseWaiters(self, loop, send);
    co_return nb::bool_(true);
  }
  Local<nb::object> timer =
      loop.attr("call_later")(timeout, wakeFunction(), *waiting, false, nb::none(), nb::none(), nb::none());
  loop.reset();
  Local<nb::object> outcome;
  try {
    outcome = co_await *waiting;
  } catch (nb::python_error&) {
    timer->attr("cancel")();
    throw;
  }
  timer->attr("cancel")();
  if (outcome->is(Py_False))
    logWarning("SyncWriteGate: released on timeout (" + std::to_string(state.gate.arrivals()) + "/" +
               text(state.partiesObject) + " arrived)");
  co_return *outcome;
}

Coroutine arriveAndWait(nb::object self) {
  co_await arrive(std::move(self), nb::none(), nb::none());
  co_return nb::none();
}

// --- the replacements -------------------------------------------------------------------------

// Interned once: these names are read or written on every write.
nb::handle internedName(const char* name) { return nb::handle(PyUnicode_InternFromString(name)); }
nb::handle gateAttribute() {
  static nb::handle name = internedName("_sync_write_gate");
  return name;
}
nb::handle perfStampAttribute() {
  static nb::handle name = internedName("_last_write_perf_ns");
  return name;
}
nb::handle wallStampAttribute() {
  static nb::handle name = internedName("_last_write_wall_ms");
  return name;
}

nb::object armedPair(nb::handle client) { return nb::getattr(client, gateAttribute(), nb::none()); }

// The final send of a gated operation, made ready by the client while the write waits,
// or None. After the gate opens the writes of all devices compete for the interpreter
// lock, so every device's stamp waits for the others' work up to their send: the less of
// it is left, the closer the writes leave. The client offers it as `_prepare_<operation>`
// (`_prepare_write` for write_gatt_char), called with the operation's arguments; only the
// class's own operation is prepared, so that an override is never bypassed.
nb::object preparedSend(nb::handle self, nb::handle orig, nb::handle args, nb::handle kwargs) {
  static const std::pair<const char*, nb::handle> kPrepared[] = {
      {"write_gatt_char", internedName("_prepare_write")},
      {"start_notify", internedName("_prepare_start_notify")},
      {"stop_notify", internedName("_prepare_stop_notify")},
  };
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  for (const auto& [operation, prepareName] : kPrepared) {
    nb::object prepare = nb::getattr(self, prepareName, nb::none());
    if (prepare.is_none() || !orig.is(operationToWrap(type, operation))) continue;
    nb::object positional = nb::steal(PySequence_Tuple(args.ptr()));
    if (!positional.is_valid()) throw nb::python_error();
    nb::object send =
        nb::steal(PyObject_Call(prepare.ptr(), positional.ptr(), kwargs.is_none() ? nullptr : kwargs.ptr()));
    if (!send.is_valid()) throw nb::python_error();
    return send;
  }
  return nb::none();
}

// A prepared send that will not be called, or whose write ended early (cancelled while
// it waited or before its answer), gives back what it holds through its optional close().
void closePrepared(nb::handle send) {
  static nb::handle closeName = internedName("close");
  nb::object close = nb::getattr(send, closeName, nb::none());
  if (!close.is_none()) close();
}

// Arrive, stamp, write: on whichever loop runs it. A write the client could prepare only
// hands its finished PDU on after the stamp. Its send answers True (done), False (the
// link it was made for has gone: the ordinary way then reports that), or an awaitable
// that completes the write (a request's answer) and is awaited here.
Coroutine gatedWrite(nb::object self, nb::object gate, nb::object orig, nb::object args, nb::object kwargs) {
  Local<nb::object> send = preparedSend(self, orig, args, kwargs);
  Local<nb::object> outcome, sent;
  try {
    if (send->is_none() || !nb::isinstance<SyncWriteGate>(gate)) {
      co_await gate.attr("arrive_and_wait")();
      stampWrite(self);
      if (send->is_none()) co_return co_await callWithSelf(orig, self, args, kwargs);
      sent = (*send)();
    } else {
      outcome = co_await arrive(gate, self, *send);
      if (PyTuple_Check(outcome->ptr())) {  // stamped and sent (or found its link gone) at the wake-up
        sent = nb::object((*outcome)[1]);
      } else {
        stampWrite(self);
        try {
          sent = (*send)();
        } catch (nb::python_error&) {
          if (outcome->is(Py_True)) leaveToOthers(gate);
          throw;
        }
        if (outcome->is(Py_True)) leaveToOthers(gate);  // it opened the gate
      }
    }
    if (!PyBool_Check(sent->ptr())) {
      co_await *sent;
      co_return nb::none();
    }
  } catch (nb::python_error&) {
    if (!send->is_none()) closePrepared(*send);
    throw;
  }
  if (sent->is(Py_True)) co_return nb::none();
  co_return co_await callWithSelf(orig, self, args, kwargs);
}

Coroutine gated(nb::object self, nb::object gate, nb::object orig, nb::object args, nb::object kwargs) {
  nb::object dongleLoop = backendDongleLoop(self);
  if (dongleLoop.is_none() || dongleLoop.is(runningLoop()))
    co_return co_await gatedWrite(std::move(self), std::move(gate), std::move(orig), std::move(args), std::move(kwargs));
  // The wait, the stamp and the send on the dongle's own loop, in parallel with the other
  // devices', with nothing handed between threads after the stamp.
  Local<nb::object> posted = pyasync::postToLoop(
      dongleLoop, gatedWrite(self, std::move(gate), std::move(orig), std::move(args), std::move(kwargs)).toPython());
  co_return co_await nb::module_::import_("asyncio").attr("wrap_future")(*posted);
}

// One replacement's steps: a write nobody armed is stamped and passes; one armed for
// another write passes unstamped and leaves the arming; the matching one consumes the arming
// and goes through the gate.
Coroutine replacementBody(nb::object self, const char* kind, nb::object data, nb::object orig, nb::object args,
                          nb::object kwargs) {
  nb::object armed = armedPair(self);
  if (armed.is_none()) {
    stampWrite(self);
    co_return co_await callWithSelf(orig, self, args, kwargs);
  }
  nb::object gate = armed[0];
  nb::object expect = armed[1];
  if (!syncGateMatch(expect, nb::str(kind), data)) co_return co_await callWithSelf(orig, self, args, kwargs);
  nb::setattr(self, gateAttribute(), nb::none());
  co_return co_await self.attr("_corvix_gated_write")(gate, orig, args, kwargs);
}

// The unarmed write is the common case: no argument tuples are built for it.
Coroutine writeGattChar(nb::object self, nb::object characteristic, nb::object data, nb::object response,
                        nb::object kept) {
  nb::object armed = armedPair(self);
  if (armed.is_none()) {
    stampWrite(self);
    co_return co_await kept(self, characteristic, data, response);
  }
  co_return co_await replacementBody(std::move(self), "write", data, std::move(kept),
                                     nb::make_tuple(characteristic, data, response), nb::none());
}

Coroutine startNotify(nb::object self, nb::object characteristic, nb::object callback, nb::kwargs kwargs,
                      nb::object kept) {
  co_return co_await replacementBody(std::move(self), "start_notify", nb::none(), std::move(kept),
                                     nb::make_tuple(characteristic, callback), std::move(kwargs));
}

Coroutine stopNotify(nb::object self, nb::object characteristic, nb::kwargs kwargs, nb::object kept) {
  co_return co_await replacementBody(std::move(self), "stop_notify", nb::none(), std::move(kept),
                                     nb::make_tuple(characteristic), std::move(kwargs));
}

nb::object& gatedMethod() {
  static auto* method = new nb::object(replacementMethod(
      "_gated",
      [](nb::object self, nb::object gate, nb::object orig, nb::object args, nb::object kwargs) {
        return gated(std::move(self), std::move(gate), std::move(orig), std::move(args), std::move(kwargs));
      },
      "gate"_a.none(), "orig"_a.none(), "args"_a.none(), "kwargs"_a.none()));
  return *method;
}

const char* const kGateDoc =
    "A one-use barrier for the start or stop writes of one simultaneous start or stop: each write "
    "arrives and waits (its loop free meanwhile) until `parties` have arrived or `timeout` seconds "
    "have passed.";

}  // namespace

void stampWrite(nb::handle client) {
  nb::setattr(client, perfStampAttribute(), nb::int_(monotonicNs()));
  nb::setattr(client, wallStampAttribute(), nb::int_(wallClockMs()));
}

void armSyncWriteGate(nb::handle bleakClient, nb::handle gate, nb::handle expect) {
  static nb::handle missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  nb::object backend = nb::getattr(bleakClient, "_backend", missing);
  nb::handle target = backend.is(missing) ? bleakClient : nb::handle(backend);
  nb::setattr(target, gateAttribute(), nb::make_tuple(gate, expect));
}

bool syncGateMatch(nb::handle expect, nb::handle kind, nb::handle data) {
  if (!PyUnicode_Check(kind.ptr())) py::raiseArgumentType("kind", "str", kind);
  if (expect.is_none()) return true;
  if (!nb::object(expect[0]).equal(kind)) return false;
  if (text(kind) != "write") return true;
  if (data.is_none() || nb::len(data) == 0) return false;
  nb::object first = data[0];
  nb::object second = expect[1];
  nb::object code = nb::module_::import_("builtins").attr("int")(second);
  return first.equal(code);
}

void patchBumbleSyncWriteGate() {
  nb::object cls = nb::module_::import_("sensor.bleak_bumble.client").attr("BleakClientBumble");
  if (truth(nb::getattr(cls, "_corvix_sync_gate_patched", nb::none()))) return;
  nb::object keptWrite = operationToWrap(cls, "write_gatt_char");
  nb::object keptStart = operationToWrap(cls, "start_notify");
  nb::object keptStop = operationToWrap(cls, "stop_notify");
  nb::object write = replacementMethod(
      "write_gatt_char",
      [kept = keptWrite](nb::object self, nb::object characteristic, nb::object data, nb::object response) {
        return writeGattChar(std::move(self), std::move(characteristic), std::move(data), std::move(response), kept);
      },
      "characteristic"_a.none(), "data"_a.none(), "response"_a.none());
  nb::object start = replacementMethod(
      "start_notify",
      [kept = keptStart](nb::object self, nb::object characteristic, nb::object callback, nb::kwargs kwargs) {
        return startNotify(std::move(self), std::move(characteristic), std::move(callback), std::move(kwargs), kept);
      },
      "characteristic"_a.none(), "callback"_a.none(), "kwargs"_a);
  nb::object stop = replacementMethod(
      "stop_notify",
      [kept = keptStop](nb::object self, nb::object characteristic, nb::kwargs kwargs) {
        return stopNotify(std::move(self), std::move(characteristic), std::move(kwargs), kept);
      },
      "characteristic"_a.none(), "kwargs"_a);
  noteReplacement(write, keptWrite);
  noteReplacement(start, keptStart);
  noteReplacement(stop, keptStop);
  nb::setattr(cls, "_corvix_gated_write", gatedMethod());
  nb::setattr(cls, "write_gatt_char", write);
  nb::setattr(cls, "start_notify", start);
  nb::setattr(cls, "stop_notify", stop);
  nb::setattr(cls, "_corvix_sync_gate_patched", nb::bool_(true));
}

void bindWriteGate(nb::module_& m) {
  nb::class_<GateSignal>(m, "_GateSignal", nb::type_slots(py::Referents<GateSignal, &GateSignal::gate>::slots),
                         "A write gate's release signal: set once, by the arrival that completes the gate.")
      .def("is_set", [](GateSignal& signal) { return gateOf(signal.gate).gate.isOpen(); })
      .def(
          "wait",
          [](GateSignal& signal, nb::handle timeout) {
            const double seconds = timeout.is_none() ? 1e9 : py::toDouble(timeout, "timeout");
            return waitOpen(signal.gate, seconds);
          },
          "timeout"_a.none() = nb::none(), nb::call_guard<py::HoldThreadAtExit>());

  nb::class_<SyncWriteGate>(
      m, "SyncWriteGate",
      nb::type_slots(py::Referents<SyncWriteGate, &SyncWriteGate::partiesObject, &SyncWriteGate::timeoutObject,
                                   &SyncWriteGate::waiters>::slots),
      kGateDoc)
      .def(nb::init<nb::handle, nb::handle>(), "parties"_a.none(), "timeout"_a.none() = 5.0)
      .def_prop_ro("parties", [](SyncWriteGate& g) { return g.partiesObject; })
      .def_prop_ro("_parties", [](SyncWriteGate& g) { return g.partiesObject; })
      .def_prop_ro("_timeout", [](SyncWriteGate& g) { return g.timeoutObject; })
      .def_prop_ro("_ready", [](SyncWriteGate& g) { return g.gate.arrivals(); })
      .def_prop_ro("_go", [](nb::handle self) { return GateSignal{nb::borrow(self)}; })
      .def("arrive_and_wait", [](nb::object self) { return arriveAndWait(std::move(self)); },
           "Coroutine: counts one arrival and returns when the gate opens or the time-out passes.");

  m.def("arm_sync_write_gate", &armSyncWriteGate, "bleak_client"_a.none(), "gate"_a.none(),
        "expect"_a.none() = nb::none(),
        "Arms the next matching write of the client's backend (or of the object itself) with the gate.");
  m.def("_sync_gate_match", &syncGateMatch, "expect"_a.none(), "kind"_a.none(), "data"_a.none());
  m.def("_stamp", &stampWrite, "client"_a.none(), "Writes the two send stamps on a client backend object.");
}

}  // namespace corvix::stickport
