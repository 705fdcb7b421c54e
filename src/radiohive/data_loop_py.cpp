// The per-device data loop: the pump of one data context on the loop it is started on (the
// device's "<MAC>_data_event" loop), what the pump delivers published as worker messages,
// and a restart after a pump failure.
//
// The loop keeps the context it found at its start for its whole life: a context stored
// under the MAC later (a reconnect, a replay) has a data loop of its own.
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

namespace py = corvix::py;

namespace {

// on_data(sigframe_list): counted on the context, then published as it came, uncopied,
// with the number of the stream it belongs to: the device object tells by it the data of a
// stream it started from those of one that ended before.
void publishFrames(nb::handle self, nb::handle mac, nb::handle ctx, nb::handle frames) {
  if (!PyList_Check(frames.ptr())) py::raiseArgumentType("sigframe_list", "list", frames);
  nb::object count = ctx.attr("_published_sigframe_msgs");
  ctx.attr("_published_sigframe_msgs") = nb::int_(py::toInt(count, "_published_sigframe_msgs") + 1);
  nb::object stream = nb::getattr(ctx, "_delivered_stream", nb::none());
  if (stream.is_none())
    publish(self, "sigframe", {{"device_mac", mac}, {"data", frames}});
  else
    publish(self, "sigframe", {{"device_mac", mac}, {"data", frames}, {"stream", stream}});
}

// on_error(message)
void publishError(nb::handle self, nb::handle mac, nb::handle message) {
  if (!PyUnicode_Check(message.ptr())) py::raiseArgumentType("message", "str", message);
  publish(self, "error", {{"device_mac", mac}, {"message", message}});
}

bool stored(nb::handle self, nb::handle mac) {
  return PySequence_Contains(field(self, "_data_ctxs").ptr(), mac.ptr()) == 1;
}

}  // namespace

Coroutine deviceDataLoop(nb::object self, nb::object mac) {
  if (!PyUnicode_Check(mac.ptr())) py::raiseArgumentType("device_mac", "str", mac);
  pyasync::Local<nb::object> ctx = field(self, "_data_ctxs").attr("get")(mac);
  if (ctx->is_none()) co_return nb::none();
  const std::string route = text(mac);

  // Partials, which the collector sees through the context that keeps them, rather than
  // captures, which it does not.
  static nb::handle onDataFunction, onErrorFunction;
  if (!onDataFunction.is_valid()) onDataFunction = py::loopCallback(&publishFrames, "_on_data").release();
  if (!onErrorFunction.is_valid()) onErrorFunction = py::loopCallback(&publishError, "_on_error").release();
  const int64_t capacity =
      py::toInt(nb::module_::import_("sensor.kitbag").attr("BLEAK_RESULT_QUEUE_MAXSIZE"), "BLEAK_RESULT_QUEUE_MAXSIZE");
  pyasync::Local<nb::object> localBuf = nb::module_::import_("sensor.parsewell").attr("ParseResultQueue")(capacity);
  pyasync::Local<nb::object> onData = partialOf(onDataFunction, {self, mac, *ctx});
  pyasync::Local<nb::object> onError = partialOf(onErrorFunction, {self, mac});

  while (!shouldExit(self) && stored(self, mac)) {
    // The flag is read at every run: a replay may load a configuration of the other kind.
    const char* pump = truth(ctx->attr("isUniversalStream")) ? "_processUniversalData" : "_process_data";
    std::optional<nb::python_error> failure;
    try {
      co_await ctx->attr(pump)(*localBuf, *onData, *onError);
    } catch (nb::python_error& error) {
      failure.emplace(std::move(error));
    }
    if (!failure) break;  // the context stopped running
    if (cancellation(*failure)) {
      logInfo("Data loop cancelled: " + route, route);
      throw *failure;
    }
    if (!ordinary(*failure)) throw *failure;
    logException("Error in data loop, restarting: " + route, *failure, route);
    failure.reset();
    // A cancellation here ends the loop without a line of its own.
    co_await asyncio().attr("sleep")(constantSeconds("_DATA_LOOP_RESTART_SECONDS"));
  }
  co_return nb::none();
}

}  // namespace corvix::radiohive
