// Requests with replies: each gets a fresh `cmd_id` and states in `reply_within` how long
// the host waits, so that the worker answers before that wait ends; its pending entry is
// made before the command is put, and its send step runs on "Radiodock cmd".
//
// An entry is removed by whichever of the reply matching and the send step comes first.
// A request whose awaiting caller has gone removes it too, but for a connect: that one
// stays, for a while, so that the chip type of a late reply still reaches the device, and
// so does one with a late-reply handler, until its reply can no longer come.
#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "pyasync/event_loop.h"
#include "pyasync/time_limit.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiodock/radiodock_py.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiodock {

using namespace nb::literals;
namespace py = corvix::py;
namespace rh = corvix::radiohive;

namespace {

double timeoutSeconds(nb::handle timeout) { return py::secondsInRange(timeout, "timeout"); }

std::string newRequestId() { return rh::text(nb::module_::import_("uuid").attr("uuid4")()); }

// False when the command queue stayed full for the whole wait.
bool putCommand(nb::handle queue, nb::handle cmd) {
  try {
    queue.attr("put")(cmd, true, constantSeconds("_REQUEST_PUT_SECONDS"));
    return true;
  } catch (nb::python_error& error) {
    if (error.matches(nb::module_::import_("queue").attr("Full"))) return false;
    throw;
  }
}

// Hands a reply to the awaiting caller's future (`delivered`, none when the caller takes the
// send step's own result) on the caller's loop, where a caller gone by then has it passed to
// the late-reply handler, when there is one: the send step's result itself would be dropped
// with a cancellation that crosses it.
nb::object handOver(nb::handle caller, nb::handle delivered, nb::object reply, nb::handle onLateReply) {
  if (delivered.is_none()) return reply;
  try {
    if (onLateReply.is_none())
      caller.attr("call_soon_threadsafe")(completeWaiterFunction(), delivered, reply);
    else
      caller.attr("call_soon_threadsafe")(completeOrLateFunction(), delivered, reply, onLateReply);
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;  // its loop closed meanwhile: nobody waits there any more
  }
  return reply;
}

// On the caller's loop: ends its wait with the send step's error, or, with none, as a
// request without reply ends, with the empty map.
void failWaiter(nb::handle waiter, nb::handle error) {
  if (waiter.is_none() || rh::truth(waiter.attr("done")())) return;
  if (error.is_none())
    waiter.attr("set_result")(nb::dict());
  else
    waiter.attr("set_exception")(error);
}

// A send step that ended without a reply of its own ends the caller's wait as well: with
// its error, or with the empty map when it was cancelled. A caller that went itself has
// its future done already; a step cancelled by the host's own command loop (a stop) has
// its caller still waiting, who must neither wait for good nor take a cancellation it
// never asked for.
void relayFailure(nb::handle caller, nb::handle delivered, nb::handle submitted) {
  if (caller.is_none() || delivered.is_none() || submitted.is_none()) return;
  nb::object error = nb::none();
  if (!rh::truth(submitted.attr("cancelled")())) {
    error = submitted.attr("exception")();
    if (error.is_none()) return;  // its reply went by handOver
  }
  static nb::handle fail = py::loopCallback(&failWaiter, "_fail_waiter").release();
  try {
    caller.attr("call_soon_threadsafe")(fail, delivered, error);
  } catch (nb::python_error& failure) {
    if (!rh::ordinary(failure)) throw;  // its loop closed meanwhile: nobody waits there any more
  }
}

nb::object failureRelay(nb::handle caller, nb::handle delivered) {
  static nb::handle relay = py::loopCallback(&relayFailure, "_relay_failure").release();
  return nb::module_::import_("functools").attr("partial")(relay, caller, delivered);
}

// The send step: on "Radiodock cmd", from the new id to the reply or the empty map.
Coroutine sendStep(nb::object self, nb::dict cmd, double timeout, bool blocking, nb::object onLateReply,
                   nb::object caller, nb::object delivered) {
  Radiodock& host = hostOf(self);
  const std::string form = blocking ? "send_command_sync" : "send_command_async";
  const std::string id = newRequestId();
  cmd["cmd_id"] = rh::str(id);
  // The worker refuses a wait it cannot hold; beyond kLongestWaitSeconds there is none.
  cmd["reply_within"] = nb::float_(std::min(timeout, kLongestWaitSeconds));
  const std::string type = rh::text(cmd.attr("get")("type"));
  // Stopping, or the worker has ended: nothing more reaches a worker.
  if (host.shouldExit || host.workerGone) co_return handOver(caller, delivered, nb::dict(), onLateReply);

  pyasync::Local<nb::object> loop = rh::asyncio().attr("get_running_loop")();
  pyasync::Local<nb::object> waiter =
      blocking ? nb::object(rh::asyncio().attr("Event")()) : nb::object(loop->attr("create_future")());
  pyasync::Local<nb::object> container = blocking ? nb::object(nb::dict()) : nb::none();
  host.addPending(id, {blocking ? PendingEntry::Waiter::Event : PendingEntry::Waiter::Future, *waiter, *container,
                       *loop, std::nullopt, onLateReply});
  if (host.workerGone) {  // ended since the look above: the intake's answering may have missed this one
    host.takePending(id);
    co_return handOver(caller, delivered, nb::dict(), onLateReply);
  }
  const bool lateHandled = !blocking && !onLateReply.is_none();
  bool put = false;
  try {
    put = putCommand(host.cmdQueue, cmd);
  } catch (nb::python_error&) {
    host.takePending(id);
    throw;
  }
  if (!put) {
    logError(form + " queue full: " + type);
    host.takePending(id);
    co_return handOver(caller, delivered, nb::dict(), onLateReply);
  }

  nb::object awaited = blocking ? nb::object(waiter->attr("wait")()) : *waiter;
  std::optional<nb::python_error> failure;
  try {
    co_await pyasync::awaitWithin(std::move(awaited), timeout);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  if (failure) {
    if (rh::timeout(*failure)) {
      logError(form + " timeout: " + type);
      host.takePending(id);
      co_return handOver(caller, delivered, nb::dict(), onLateReply);
    }
    if (rh::cancellation(*failure) && type == "connect") {
      host.keepPending(id, rh::monotonicSeconds() + constantSeconds("_LATE_REPLY_KEEP_SECONDS"));
    } else if (rh::cancellation(*failure) && lateHandled) {
      if (rh::truth(waiter->attr("done")()) && !rh::truth(waiter->attr("cancelled")())) {
        // The reply came just as the caller went: it is late all the same.
        host.takePending(id);
        passLateReply(onLateReply, waiter->attr("result")());
      } else {
        // Kept while the worker may still answer (the wait it was given) and a while after;
        // a reply already taken meets the cancelled waiter on its loop.
        waiter->attr("cancel")();
        host.keepPending(id, rh::monotonicSeconds() + std::min(timeout, kLongestWaitSeconds) +
                                 constantSeconds("_LATE_REPLY_KEEP_SECONDS"));
      }
    } else {
      host.takePending(id);
    }
    throw *failure;
  }
  host.takePending(id);  // normally gone already: the reply matching took it
  if (!blocking) co_return handOver(caller, delivered, waiter->attr("result")(), onLateReply);
  nb::object reply = container->attr("get")("result");
  co_return reply.is_none() ? nb::object(nb::dict()) : reply;
}

nb::dict emptyReply() { return nb::dict(); }

Coroutine awaitReply(nb::object self, nb::dict cmd, double timeout, nb::object onLateReply) {
  if (refusedInForkedChild("send_command_async")) co_return emptyReply();
  Radiodock& host = hostOf(self);
  host.forgetParentIfForked();
  if (!host.started) co_return emptyReply();
  nb::object cmdLoop = ensureCmdLoop(self);
  if (cmdLoop.is_none()) co_return emptyReply();
  pyasync::Local<nb::object> caller = rh::runningLoopOrNone();
  // The outcome comes by a future of the caller's own loop: the reply through the send
  // step, which hands it to the late-reply handler should the caller have gone, and any
  // other end of the step through the relay.
  pyasync::Local<nb::object> delivered = caller->is_none() ? nb::none() : nb::object(caller->attr("create_future")());
  nb::object work = sendStep(self, cmd, timeout, false, onLateReply, *caller, *delivered).toPython();
  pyasync::Local<nb::object> submitted;
  try {
    submitted = pyasync::postToLoop(cmdLoop, work);
  } catch (nb::python_error&) {
    work.attr("close")();  // never posted: not worth a "never awaited" warning
    throw;
  }
  work.reset();
  cmdLoop.reset();
  if (caller->is_none()) {
    try {
      co_return submitted->attr("result")();
    } catch (nb::python_error&) {
      if (rh::truth(submitted->attr("cancelled")())) co_return emptyReply();  // by the host's command loop
      throw;
    }
  }
  submitted->attr("add_done_callback")(failureRelay(*caller, *delivered));
  pyasync::Local<nb::object> reply;
  std::optional<nb::python_error> failure;
  try {
    reply = co_await nb::object(*delivered);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  if (!failure) co_return *reply;
  // The caller has gone: only the send step's cancel is posted; a reply it has taken
  // reaches the handler.
  submitted->attr("cancel")();
  if (rh::cancellation(*failure) && !onLateReply.is_none() && rh::truth(delivered->attr("done")()) &&
      !rh::truth(delivered->attr("cancelled")()) && delivered->attr("exception")().is_none())
    passLateReply(onLateReply, delivered->attr("result")());  // handed over as the caller went
  throw *failure;
}

}  // namespace

nb::dict sendCommandSync(nb::handle self, nb::handle cmd, nb::handle timeout) {
  checkCommand(cmd);
  const double seconds = timeoutSeconds(timeout);
  if (refusedInForkedChild("send_command_sync")) return emptyReply();
  Radiodock& host = hostOf(self);
  host.forgetParentIfForked();
  if (!host.started) return emptyReply();
  try {
    nb::object cmdLoop = ensureCmdLoop(self);
    if (cmdLoop.is_none()) return emptyReply();
    nb::object work = sendStep(nb::borrow(self), nb::borrow<nb::dict>(cmd), seconds, true, nb::none(), nb::none(), nb::none())
            .toPython();
    // The outer wait leaves the send step running: it ends by its own limit, after this one.
    nb::object reply = pyasync::runOnLoop(cmdLoop, work, seconds, pyasync::OnTimeout::LeaveWork);
    if (PyDict_Check(reply.ptr())) return nb::borrow<nb::dict>(reply);
    return emptyReply();
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
    logException("send_command_sync future failed", error);
    return emptyReply();
  }
}

nb::object sendCommandAsync(nb::handle self, nb::handle cmd, nb::handle timeout, nb::handle onLateReply) {
  checkCommand(cmd);
  const double seconds = timeoutSeconds(timeout);
  nb::object late = onLateReply.is_valid() ? nb::borrow(onLateReply) : nb::none();
  return awaitReply(nb::borrow(self), nb::borrow<nb::dict>(cmd), seconds, std::move(late)).toNativePython();
}

void passLateReply(nb::handle handler, nb::handle reply) {
  try {
    handler(reply);
  } catch (nb::python_error& error) {
    if (!rh::ordinary(error)) throw;
    logException("Error handling a late reply", error);
  }
}

}  // namespace corvix::radiodock
