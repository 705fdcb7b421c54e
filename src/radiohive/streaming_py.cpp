// Stream start and stop of one device, run on the device's "<MAC>_event" loop by the
// dispatcher: each answers with exactly one reply (but when the dispatcher's limit cuts
// it short, which answers "Timeout" itself).
//
// Repeated starts and stops are decided by the data context: a start of a streaming
// context and a stop of a quiet one answer true and send nothing. While a replay feeds
// the device's context, both are refused: a start would mix the device's stream into
// the replay, and a stop would take the transfer flag (and with it the pump) from it.
#include "pyasync/time_limit.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

namespace {

// The context for a start or a stop, or none once the reply has been given.
nb::object streamContext(nb::handle self, nb::handle cmdId, nb::handle mac) {
  if (replayRunning(self, mac)) {
    replyResult(self, cmdId, mac, false, str("Error: replay running, stop the replay first"));
    return nb::none();
  }
  nb::object ctx = field(self, "_data_ctxs").attr("get")(mac);
  if (ctx.is_none()) replyResult(self, cmdId, mac, false, str("Not initialized"));
  return ctx;
}

}  // namespace

bool replayRunning(nb::handle self, nb::handle mac) {
  return PySequence_Contains(field(self, "_replay_controls").ptr(), mac.ptr()) == 1;
}

Coroutine doStartNotification(nb::object self, nb::object cmd) {
  pyasync::Local<nb::object> mac = nb::object(cmd["device_mac"]);
  pyasync::Local<nb::object> cmdId = cmd.attr("get")("cmd_id");
  pyasync::Local<nb::object> ctx = streamContext(self, *cmdId, *mac);
  if (ctx->is_none()) co_return nb::none();
  if (!truth(ctx->attr("hasInit")())) {
    replyResult(self, *cmdId, *mac, false, str("Not initialized"));
    co_return nb::none();
  }
  std::optional<nb::python_error> failure;
  pyasync::Local<nb::object> result;
  try {
    result = co_await ctx->attr("start_streaming")();
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  if (failure) {
    if (!ordinary(*failure)) throw *failure;
    const std::string route = text(*mac);
    logException("_do_start_notification failed: " + route, *failure, route);
    replyResult(self, *cmdId, *mac, false, str(errorText(*failure)));
    co_return nb::none();
  }
  // With the stream it started (or that already flowed), whose data may come before the reply.
  nb::object stream = nb::getattr(*ctx, "_stream_serial", nb::none());
  if (stream.is_none()) {
    replyResult(self, *cmdId, *mac, true, *result);
    co_return nb::none();
  }
  publish(self, "command_result",
          {{"cmd_id", *cmdId}, {"device_mac", *mac}, {"success", nb::bool_(true)}, {"result", *result},
           {"stream", stream}});
  co_return nb::none();
}

Coroutine doStopNotification(nb::object self, nb::object cmd) {
  pyasync::Local<nb::object> mac = nb::object(cmd["device_mac"]);
  pyasync::Local<nb::object> cmdId = cmd.attr("get")("cmd_id");
  pyasync::Local<nb::object> ctx = streamContext(self, *cmdId, *mac);
  if (ctx->is_none()) co_return nb::none();
  const std::string route = text(*mac);
  std::optional<nb::python_error> failure;
  pyasync::Local<nb::object> result;
  try {
    logDebug("stop_notification: stop_streaming start: " + route, route);
    const double limit = constantSeconds("_STOP_STREAM_TIMEOUT_SECONDS") + 2;
    result = co_await pyasync::awaitWithin(ctx->attr("stop_streaming")(), limit);
    logDebug("stop_notification: stop_streaming done: " + route, route);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  if (!failure) {
    replyResult(self, *cmdId, *mac, true, *result);
    co_return nb::none();
  }
  if (!ordinary(*failure)) throw *failure;
  if (timeout(*failure)) {
    const std::string line = "stop_notification: stop_streaming timed out: " + route;
    logWarning(line, route);
    logController(line);
    replyResult(self, *cmdId, *mac, false, str("Timeout"));
  } else {
    logException("_do_stop_notification failed: " + route, *failure, route);
    replyResult(self, *cmdId, *mac, false, str(errorText(*failure)));
  }
  co_return nb::none();
}

}  // namespace corvix::radiohive
