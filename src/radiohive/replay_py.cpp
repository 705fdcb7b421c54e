// Replay of a recording through the decoding pipeline of a live stream, on the worker's
// main loop: configuration records loaded into a data context, stream-start markers made
// its time anchors, data payloads put into its raw queue, paced by their time stamps or
// at full speed. The context's pump, in a data loop on the device's "<MAC>_data_event"
// loop, decodes and publishes; the handler answers once, at the end.
//
// The context is the connected device's own when it does not stream (borrowed: its
// settings, initialised state and anchors are given back at the end), else one without a
// device link that the replay makes, registers under the MAC and closes. The pump never
// runs on the main loop: a publish held up by a full message queue would stop the
// command intake there.
//
// A recording may hold several streams (a capture appends each start's, a dropped link's
// reconnection starts another). Before a configuration is loaded or a stream's start moves
// the anchors, what was queued is decoded and delivered, and what the streams hold short of
// a whole batch goes out as it is: each stream's blocks carry that stream's anchors at
// either speed, and a load, which starts every stream anew, loses nothing.
//
// A stream counts its samples from its own start, as tapewright::StreamConfig decides.
//
// Pacing keeps to the recording's time line: each data record is due the recorded gap
// (at most kPaceCapSeconds) after the one before, counted from when that one was due, so
// the waits' overshoot and the time spent queueing do not add up over a long recording.
// Time paused does not count.
#include <algorithm>
#include <span>

#include "armvale/protocol.h"
#include "kitbag/raw_queue_py.h"
#include "pyasync/time_limit.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"
#include "tapewright/config_py.h"
#include "tapewright/reader_py.h"
#include "tapewright/record_format.h"
#include "tapewright/recorded_streams.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

constexpr double kPausePollSeconds = 0.1;
constexpr double kConfigDrainSeconds = 10.0;
constexpr double kConfigDrainPollSeconds = 0.01;
// The pump's last step before a configuration changes what it decodes.
constexpr double kConfigSettleSeconds = 1.0;
constexpr double kPaceCapSeconds = 5.0;
constexpr double kPaceStepSeconds = 0.1;
constexpr double kFullQueueRetrySeconds = 0.01;
constexpr double kFinalDrainSeconds = 30.0;
// Short: the reply waits for it, and a real-time replay should end with its recording.
constexpr double kFinalDrainPollSeconds = 0.01;
constexpr double kFinalSettleSeconds = 0.5;
// How long the replay waits for its own data loop to end once its context is closed.
constexpr double kDataLoopEndSeconds = 1.0;
constexpr uint64_t kAnchorMask = 0xFFFFFFFFu;

// --- the control map ---------------------------------------------------------------------

bool controlFlag(nb::handle ctrl, const char* key) {
  if (PyDict_Check(ctrl.ptr())) {
    PyObject* value = PyDict_GetItemString(ctrl.ptr(), key);  // borrowed
    return value != nullptr && truth(value);
  }
  return truth(ctrl[key]);
}

bool stopRequested(nb::handle ctrl) { return controlFlag(ctrl, "stop"); }
bool paused(nb::handle ctrl) { return controlFlag(ctrl, "paused"); }
bool exitOrStop(nb::handle self, nb::handle ctrl) { return shouldExit(self) || stopRequested(ctrl); }

// The requester stops waiting at its deadline; the replay stops before it, leaving room for
// its end (the wait for its data loop at most), so nothing goes on feeding a device whose
// object has given the replay up and the answer still finds its requester.
nb::object armDeadline(nb::handle ctrl, std::optional<double> deadline) {
  if (!deadline) return nb::none();
  static nb::handle expire = py::loopCallback(
                                 [](nb::handle control) {
                                   if (!PyDict_Check(control.ptr())) return;
                                   control["timed_out"] = true;
                                   control["stop"] = true;
                                 },
                                 "_replay_deadline")
                                 .release();
  const double left = *deadline - kDataLoopEndSeconds - monotonicSeconds();
  return asyncio().attr("get_running_loop")().attr("call_later")(std::max(0.0, left), expire, ctrl);
}

nb::object sleep(double seconds) { return asyncio().attr("sleep")(seconds); }

[[noreturn]] void raiseError(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  throw nb::python_error();
}

// A failure that is no Python error, as one (RuntimeError with its text).
nb::python_error pythonError(const std::exception& failure) {
  PyErr_SetString(PyExc_RuntimeError, failure.what());
  return nb::python_error();
}

// on_device_info_changed of a replay's own context.
void publishInfo(nb::handle self, nb::handle mac, nb::handle fields) {
  publish(self, "device_info_update", {{"device_mac", mac}, {"fields", fields}});
}

nb::object infoCallback(nb::handle self, nb::handle mac) {
  static nb::handle function;  // filled with the interpreter lock held: not a guarded static
  if (!function.is_valid()) function = py::loopCallback(&publishInfo, "_on_device_info_changed").release();
  return nb::module_::import_("functools").attr("partial")(function, self, mac);
}

// --- the context -------------------------------------------------------------------------

bool contextRunning(nb::handle ctx) { return truth(ctx.attr("_is_running")); }

struct Anchors {
  int64_t ms = 0;
  double sec = 0;
  int64_t delayMs = 0;
};

Anchors anchorsOf(nb::handle ctx) {
  return {py::toInt(ctx.attr("_stream_start_ts_ms"), "_stream_start_ts_ms"),
          py::toDouble(ctx.attr("_stream_start_ts_sec"), "_stream_start_ts_sec"),
          py::toInt(ctx.attr("_stream_first_delay_ms"), "_stream_first_delay_ms")};
}

void setAnchors(nb::handle ctx, const Anchors& anchors) {
  ctx.attr("_stream_start_ts_ms") = nb::int_(anchors.ms);
  ctx.attr("_stream_start_ts_sec") = nb::float_(anchors.sec);
  ctx.attr("_stream_first_delay_ms") = nb::int_(anchors.delayMs);
}

// The bytes of a bytes object, in place.
std::span<const uint8_t> bytesOf(nb::handle bytes) {
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
          static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// The raw queue as the walk feeds it: natively when it is the kit's own. The queue object
// is the caller's to keep.
class RawInput {
 public:
  explicit RawInput(nb::handle queue) : queue_(queue), native_(kitbag::py::nativeRawQueue(queue)) {}

  // False while the queue is full.
  bool tryPut(nb::handle payload) {
    if (native_ && PyBytes_Check(payload.ptr())) return native_->putPacket(bytesOf(payload), kitbag::Wait::none());
    try {
      queue_.attr("put_nowait")(payload);
      return true;
    } catch (nb::python_error& error) {
      if (kitbag::py::isQueueFull(error)) return false;
      throw;
    }
  }

  bool empty() {
    if (native_) return native_->size() == 0;
    return truth(queue_.attr("empty")());
  }

 private:
  nb::handle queue_;
  std::shared_ptr<kitbag::RawQueue> native_;
};

// --- one replay ----------------------------------------------------------------------------

struct ReplayState {
  std::string mac;
  bool realtime = true;
  bool ownsCtx = false;
  bool configSeen = false;
  bool dataLoopStarted = false;
  bool pendingFirstPacket = false;
  // A stream start of this recording set the anchors: its configuration, stored just after
  // the start, leaves them as the stream had them live.
  bool startAnchored = false;
  // Which data record after a start is the stream's first packet, on the universal stream.
  armvale::UniversalFrameScan frameScan;
  bool stopped = false;
  // Data were queued since the last settle: the pump may hold their samples short of a batch.
  bool queuedSinceSettle = false;
  // Which configuration records and stream starts load the configuration.
  tapewright::StreamConfig streamConfig;
  int64_t processed = 0;
  int64_t skipped = 0;
  std::optional<uint64_t> lastTs;
  // The monotonic moment the last paced data record was due.
  double due = 0;
  std::optional<std::string> error;
  std::unique_ptr<RawInput> raw;
};

// Waits `seconds` in steps, returning early on a stop or the worker's exit; time paused
// does not count. Gives the seconds spent paused.
Coroutine paceSleepFor(nb::object self, double seconds, nb::object ctrl) {
  double deadline = monotonicSeconds() + seconds;
  double pausedFor = 0;
  while (!exitOrStop(self, ctrl)) {
    const double now = monotonicSeconds();
    if (paused(ctrl)) {
      co_await sleep(kPausePollSeconds);
      const double spent = monotonicSeconds() - now;
      deadline += spent;
      pausedFor += spent;
      continue;
    }
    const double remaining = deadline - now;
    if (remaining <= 0) break;
    co_await sleep(std::min(kPaceStepSeconds, remaining));
  }
  co_return nb::float_(pausedFor);
}

// Runs `work` (a coroutine) on the loop that runs the MAC's pump, waiting at most `limit`
// seconds: the pump's step that took the last raw items has then ended, and with it their
// delivery. False, `work` closed unrun, when that loop is not there to run it.
Coroutine onDataLoop(nb::object self, nb::object mac, nb::object work, double limit) {
  nb::object loop = field(self, "_data_event_loops").attr("get")(mac);
  nb::object posted;
  if (loopOpen(loop) && !loop.is(runningLoopOrNone())) {
    try {
      posted = asyncio().attr("run_coroutine_threadsafe")(work, loop);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;  // the loop closed meanwhile
    }
  }
  if (!posted.is_valid()) work.attr("close")();
  work.reset();
  loop.reset();
  if (!posted.is_valid()) co_return nb::bool_(false);
  pyasync::Local<nb::object> turn = asyncio().attr("wrap_future")(posted);
  posted.reset();
  // asyncio.wait: the work's own end (cancelled with its loop) is not this task's.
  nb::object outcome = co_await asyncio().attr("wait")(nb::make_tuple(*turn), "timeout"_a = limit);
  for (nb::handle late : outcome[1]) late.attr("cancel")();
  for (nb::handle ended : outcome[0]) {
    if (truth(ended.attr("cancelled")())) continue;
    nb::object failure = ended.attr("exception")();  // taken, so never reported as unretrieved
    if (!failure.is_none()) logExceptionOf("Replay step on the data loop failed: " + text(mac), failure, text(mac));
  }
  co_return nb::bool_(true);
}

// One turn of the loop that runs the MAC's pump, at most `limit` seconds. Without a data
// loop, just the wait.
Coroutine pumpTurn(nb::object self, nb::object mac, double limit) {
  nb::object ran = co_await onDataLoop(self, mac, sleep(0), limit);
  if (!truth(ran)) co_await sleep(limit);
  co_return nb::none();
}

Coroutine deliverHeldStep(nb::object ctx) {
  ctx.attr("_deliver_held")();
  co_return nb::none();
}

// What the pump's streams hold short of a whole batch, once the pump has taken everything
// queued: handed on as it is, where the pump delivers, when data were queued since the last
// time. A load starts every stream anew, and a batch completed later would carry the next
// stream's anchors.
Coroutine deliverHeld(nb::object self, nb::object ctx, nb::object mac, ReplayState* s, double limit) {
  if (s->queuedSinceSettle && contextRunning(ctx))
    co_await onDataLoop(self, mac, std::move(deliverHeldStep(ctx)).toPython(), limit);
  s->queuedSinceSettle = false;
  co_return nb::none();
}

// What was queued under the configuration and anchors in force, delivered before either
// changes.
Coroutine settleQueued(nb::object self, nb::object ctx, nb::object ctrl, nb::object mac, ReplayState* s) {
  const double deadline = monotonicSeconds() + kConfigDrainSeconds;
  while (!s->raw->empty() && monotonicSeconds() < deadline && !exitOrStop(self, ctrl) && contextRunning(ctx))
    co_await sleep(kConfigDrainPollSeconds);
  co_await pumpTurn(self, mac, kConfigSettleSeconds);
  co_await deliverHeld(self, ctx, mac, s, kConfigSettleSeconds);
  co_return nb::none();
}

// A configuration record: what was queued under the previous one delivered, then the
// recording's configuration loaded and, unless a stream start of this recording gave the
// anchors, its time stamp made the provisional anchor. Nothing at all when it is the
// configuration in force, met within a stream that has data.
Coroutine applyConfig(nb::object self, nb::object ctx, nb::object ctrl, nb::object mac, nb::object payload,
                      uint64_t ts, ReplayState* s) {
  pyasync::Local<nb::object> config = radiohiveModule().attr("decode_bin_config")(payload);
  if (config->is_none()) raiseError(PyExc_ValueError, "invalid bin config record");
  tapewright::ConfigValue value = tapewright::py::configFromPython(*config);
  if (!s->streamConfig.loads(value)) co_return nb::none();
  if (s->dataLoopStarted) co_await settleQueued(self, ctx, ctrl, mac, s);
  s->streamConfig.unknown();  // until the load has succeeded
  ctx.attr("load_replay_config")(*config);
  s->streamConfig.loaded(std::move(value));
  s->configSeen = true;
  if (!s->startAnchored) {
    ctx.attr("_stream_start_ts_sec") = nb::float_(static_cast<double>(ts) / 1000.0);
    ctx.attr("_stream_start_ts_ms") = nb::int_(ts & kAnchorMask);
  }
  logInfo("Replay config applied: " + s->mac, s->mac);
  co_return nb::none();
}

// The offline context's data loop, on the MAC's own data loop.
nb::object startDataLoop(nb::handle self, nb::handle mac) {
  method(self, "_ensure_device_loops")(mac);
  nb::object loop = field(self, "_data_event_loops")[mac];
  nb::object coroutine = method(self, "_device_data_loop")(mac);
  try {
    return asyncio().attr("run_coroutine_threadsafe")(coroutine, loop);
  } catch (nb::python_error&) {
    coroutine.attr("close")();
    throw;
  }
}

// Whether a data record after a stream's start is its first packet. On the universal
// stream the answer to the start request is recorded among the data; the live measurement
// passes it over, and so does the replay.
bool firstPacket(nb::handle ctx, ReplayState* s, nb::handle payload) {
  if (!truth(ctx.attr("isUniversalStream"))) return true;
  return s->frameScan.carriesData(bytesOf(payload));
}

int64_t kindConstant(const char* name) { return py::toInt(radiohiveModule().attr(name), name); }

// The walk over the recording's records, in file order, until its end, a stop request,
// the worker's exit or a context that was closed under it.
Coroutine walkRecords(nb::object self, nb::object ctx, nb::object ctrl, nb::object mac, nb::object path,
                      ReplayState* s, nb::object* dataLoop) {
  const int64_t configKind = kindConstant("BIN_RECORD_CONFIG");
  const int64_t dataKind = kindConstant("BIN_RECORD_DATA");
  // Only records the writer makes: damage ends the walk with a warning that says where.
  std::unique_ptr<tapewright::py::RecordIterator> records(
      tapewright::py::iterateRecords(path, false, tapewright::BinRecordReader::Checks::kWriterRecords));
  pyasync::Local<nb::object> payload;
  while (true) {
    nb::object record = nb::steal(records->next());
    if (!record.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();
      if (const std::optional<tapewright::Damage>& damage = records->damage())
        logWarning("Replay bin damaged: " + tapewright::describeDamage(text(path), *damage) +
                       ": the rest of the recording is not replayed",
                   s->mac);
      break;
    }
    if (!PyTuple_Check(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 3)
      raiseError(PyExc_TypeError, "a record must be a (kind, ts_ms, payload) tuple");
    const int64_t kind = py::toInt(PyTuple_GET_ITEM(record.ptr(), 0), "kind");
    const uint64_t ts = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(record.ptr(), 1));
    if (PyErr_Occurred()) throw nb::python_error();
    payload = nb::borrow(PyTuple_GET_ITEM(record.ptr(), 2));
    record.reset();

    if (exitOrStop(self, ctrl)) {
      s->stopped = stopRequested(ctrl);
      break;
    }
    if (paused(ctrl)) {
      const double began = monotonicSeconds();
      while (paused(ctrl) && !exitOrStop(self, ctrl)) co_await sleep(kPausePollSeconds);
      s->due += monotonicSeconds() - began;
      if (exitOrStop(self, ctrl)) {
        s->stopped = stopRequested(ctrl);
        break;
      }
    }

    if (kind == configKind) {
      std::optional<nb::python_error> failure;
      try {
        co_await applyConfig(self, ctx, ctrl, mac, *payload, ts, s);
      } catch (nb::python_error& error) {
        failure.emplace(std::move(error));
      } catch (const std::exception& error) {
        failure.emplace(pythonError(error));
      }
      if (failure) {
        if (!ordinary(*failure)) throw *failure;
        logException("Replay config record failed: " + s->mac, *failure, s->mac);
      }
      if (s->ownsCtx && !s->dataLoopStarted && s->configSeen) {
        s->dataLoopStarted = true;
        *dataLoop = startDataLoop(self, mac);
      }
      continue;
    }

    if (kind != dataKind) {
      if (kind == tapewright::kRecordHeader) s->startAnchored = false;  // a recording appended: its streams are its own
      if (PyBytes_Check(payload->ptr()) && tapewright::isStreamStart(kind, bytesOf(*payload))) {
        // The stream before it ends with its own anchors; the new one counts from its start.
        if (s->dataLoopStarted && s->queuedSinceSettle) co_await settleQueued(self, ctx, ctrl, mac, s);
        if (s->streamConfig.startReloads()) {
          ctx.attr("load_replay_config")(tapewright::py::configToPython(s->streamConfig.inForce()));
          s->streamConfig.reloaded();
        }
        setAnchors(ctx, {static_cast<int64_t>(ts & kAnchorMask), static_cast<double>(ts) / 1000.0, 0});
        s->startAnchored = true;
        s->pendingFirstPacket = true;
        s->frameScan = {};
      }
      continue;
    }

    // A data record.
    if (!s->configSeen) {
      ++s->skipped;
      continue;
    }
    // A closed context decodes nothing more: nothing would take what is queued.
    if (!contextRunning(ctx)) {
      s->error = "Error: replay context closed";
      break;
    }
    if (s->pendingFirstPacket && firstPacket(ctx, s, *payload)) {
      s->pendingFirstPacket = false;
      const int64_t held = py::toInt(ctx.attr("_stream_start_ts_ms"), "_stream_start_ts_ms");
      const uint32_t delay = static_cast<uint32_t>(ts) - static_cast<uint32_t>(held);
      ctx.attr("_stream_first_delay_ms") = nb::int_(delay);
    }
    if (!s->lastTs) {
      s->due = monotonicSeconds();
    } else if (s->realtime && ts > *s->lastTs) {
      s->due += std::min(static_cast<double>(ts - *s->lastTs) / 1000.0, kPaceCapSeconds);
      const double wait = s->due - monotonicSeconds();
      if (wait > 0) {
        nb::object pausedFor = co_await paceSleepFor(self, wait, ctrl);
        s->due += py::toDouble(pausedFor, "paused");
      } else if (-wait > kPaceCapSeconds) {
        s->due = monotonicSeconds();  // far behind (a stalled loop): no burst to catch up
      }
      if (exitOrStop(self, ctrl)) {
        s->stopped = stopRequested(ctrl);
        break;
      }
    }
    s->lastTs = ts;

    bool queued = false;
    while (!exitOrStop(self, ctrl)) {
      if (s->raw->tryPut(*payload)) {
        queued = true;
        break;
      }
      if (!contextRunning(ctx)) break;
      co_await sleep(kFullQueueRetrySeconds);
    }
    if (queued) {
      ++s->processed;
      s->queuedSinceSettle = true;
      s->streamConfig.fed();
      continue;
    }
    if (!exitOrStop(self, ctrl)) {
      s->error = "Error: replay context closed";
    } else {
      s->stopped = stopRequested(ctrl);
    }
    break;
  }
  co_return nb::none();
}

// What is queued taken and delivered by the pump before the reply, the last short batches
// included.
Coroutine finalDrain(nb::object self, nb::object ctx, nb::object ctrl, nb::object mac, ReplayState* s) {
  const double deadline = monotonicSeconds() + kFinalDrainSeconds;
  while (!s->raw->empty() && monotonicSeconds() < deadline && !stopRequested(ctrl) && contextRunning(ctx))
    co_await sleep(kFinalDrainPollSeconds);
  if (stopRequested(ctrl)) co_return nb::none();
  if (!contextRunning(ctx)) {
    if (!s->raw->empty()) s->error = "Error: replay context closed";
    co_return nb::none();
  }
  co_await pumpTurn(self, mac, kFinalSettleSeconds);
  co_await deliverHeld(self, ctx, mac, s, kFinalSettleSeconds);
  co_return nb::none();
}

std::string outcomeText(const ReplayState& s) {
  const std::string counts =
      std::to_string(s.processed) + " packets (skipped " + std::to_string(s.skipped) + ")";
  return s.stopped ? "OK: replay stopped after " + counts : "OK: replayed " + counts;
}

// What the replay changed, undone: the control entry, the replay's own context closed and
// unregistered, a borrowed context given its transfer flag, settings and anchors back.
// Every step runs whatever the one before did.
void tearDown(nb::handle self, nb::handle mac, nb::handle ctx, nb::handle ctrl, const ReplayState& s,
              bool prevTransfering, const std::optional<Anchors>& liveAnchors) {
  loggedStep([&] {
    nb::object controls = field(self, "_replay_controls");
    if (controls.attr("get")(mac).is(ctrl)) controls.attr("pop")(mac, nb::none());
  });
  if (s.ownsCtx) {
    try {
      ctx.attr("close")();
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
    }
    loggedStep([&] {
      nb::object contexts = field(self, "_data_ctxs");
      if (contexts.attr("get")(mac).is(ctx)) contexts.attr("pop")(mac, nb::none());
      ctx.attr("on_device_info_changed") = nb::none();
    });
    return;
  }
  loggedStep([&] { ctx.attr("_is_data_transfering") = nb::bool_(prevTransfering); });
  if (liveAnchors) {
    loggedStep([&] { ctx.attr("_restore_live_config")(); });
    loggedStep([&] { setAnchors(ctx, *liveAnchors); });
  }
}

Coroutine awaitDataLoopEnd(nb::object future) {
  const double deadline = monotonicSeconds() + kDataLoopEndSeconds;
  while (!truth(future.attr("done")()) && monotonicSeconds() < deadline) co_await sleep(kConfigDrainPollSeconds);
  co_return nb::none();
}

Coroutine replayRecording(nb::object self, nb::object cmd) {
  pyasync::Local<nb::object> mac = nb::object(cmd["device_mac"]);
  if (!PyUnicode_Check(mac->ptr())) py::raiseArgumentType("device_mac", "str", *mac);
  pyasync::Local<nb::object> path = cmd.attr("get")("path", "");
  pyasync::Local<nb::object> cmdId = cmd.attr("get")("cmd_id");
  const std::optional<double> deadline = replyDeadline(self, cmd, monotonicSeconds());
  ReplayState s;
  s.mac = text(*mac);
  s.realtime = truth(cmd.attr("get")("realtime", true));

  // Refusals: one replay per MAC at a time, and never into a live stream.
  if (replayRunning(self, *mac)) {
    replyResult(self, *cmdId, *mac, false, str("Error: replay already running"));
    co_return nb::none();
  }
  pyasync::Local<nb::object> ctx = field(self, "_data_ctxs").attr("get")(*mac);
  if (!ctx->is_none() && !ctx->attr("armVale").is_none() && truth(ctx->attr("isDataTransfering"))) {
    replyResult(self, *cmdId, *mac, false, str("Error: device is streaming, stop data notification before replay"));
    co_return nb::none();
  }

  // The context.
  bool prevTransfering = false;
  std::optional<Anchors> liveAnchors;
  if (ctx->is_none()) {
    std::optional<nb::python_error> failure;
    try {
      nb::object kitbag = nb::module_::import_("sensor.kitbag");
      nb::object raw = kitbag.attr("RawQueue")(kitbag.attr("BLEAK_DATA_QUEUE_MAXSIZE"));
      ctx = nb::module_::import_("sensor.parsewell").attr("ProbelineDataCtx")(nb::none(), *mac, raw);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      failure.emplace(std::move(error));
    }
    if (failure) {
      logException("Create replay context failed: " + s.mac, *failure, s.mac);
      replyResult(self, *cmdId, *mac, false, str("Error: " + errorText(*failure)));
      co_return nb::none();
    }
    field(self, "_data_ctxs")[*mac] = *ctx;
    s.ownsCtx = true;
  } else {
    prevTransfering = truth(ctx->attr("_is_data_transfering"));
    if (!ctx->attr("armVale").is_none()) liveAnchors = anchorsOf(*ctx);
  }

  // From here on the teardown always runs.
  pyasync::Local<nb::object> ctrl;
  pyasync::Local<nb::object> rawQueue;
  pyasync::Local<nb::object> dataLoop = nb::none();
  pyasync::Local<nb::object> expiry = nb::none();
  int64_t baseline = 0;
  std::optional<nb::python_error> escaped;
  try {
    if (s.ownsCtx)
      ctx->attr("on_device_info_changed") = infoCallback(self, *mac);
    else
      ctx->attr("_begin_replay_stream")();  // nothing the device's last stream left is the replay's
    rawQueue = ctx->attr("_rawDataBuffer");
    s.raw = std::make_unique<RawInput>(*rawQueue);
    s.configSeen = truth(ctx->attr("hasInit")());
    s.dataLoopStarted = !s.ownsCtx;
    baseline = py::toInt(ctx->attr("_published_sigframe_msgs"), "_published_sigframe_msgs");
    nb::dict control;
    control["paused"] = false;
    control["stop"] = false;
    ctrl = std::move(control);
    field(self, "_replay_controls")[*mac] = *ctrl;
    expiry = armDeadline(*ctrl, deadline);
    logInfo("Replay bin start: " + s.mac + " file=" + text(*path) + " realtime=" + (s.realtime ? "True" : "False"),
            s.mac);

    std::optional<nb::python_error> failure;
    try {
      co_await walkRecords(self, *ctx, *ctrl, *mac, *path, &s, &*dataLoop);
      if (!s.error) co_await finalDrain(self, *ctx, *ctrl, *mac, &s);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      failure.emplace(std::move(error));
    } catch (const std::exception& error) {
      failure.emplace(pythonError(error));
    }
    if (failure) {
      logException("Replay failed: " + s.mac, *failure, s.mac);
      s.error = "Error: " + errorText(*failure);
    } else if (controlFlag(*ctrl, "timed_out")) {
      s.error = "Error: Timeout";
      logError("Replay failed: " + s.mac + " " + *s.error, s.mac);
    } else if (!s.configSeen) {
      s.error = "Error: no config record found in bin file";
      logError("Replay failed: " + s.mac + " " + *s.error, s.mac);
    } else if (s.error) {
      logError("Replay failed: " + s.mac + " " + *s.error, s.mac);
    }
  } catch (nb::python_error& error) {
    escaped.emplace(std::move(error));
  } catch (const std::exception& error) {
    escaped.emplace(pythonError(error));
  }
  if (!expiry->is_none()) loggedStep([&] { expiry->attr("cancel")(); });
  tearDown(self, *mac, *ctx, ctrl->is_valid() ? nb::handle(*ctrl) : nb::handle(Py_None), s, prevTransfering,
           liveAnchors);
  if (escaped) throw *escaped;

  // The count is final once the replay's own data loop has ended.
  if (!dataLoop->is_none()) co_await awaitDataLoopEnd(*dataLoop);
  const std::string result = s.error ? *s.error : outcomeText(s);
  logInfo("Replay bin finished: " + s.mac + " " + result, s.mac);
  const int64_t published =
      py::toInt(ctx->attr("_published_sigframe_msgs"), "_published_sigframe_msgs") - baseline;
  publish(self, "command_result",
          {{"cmd_id", *cmdId},
           {"device_mac", *mac},
           {"success", nb::bool_(!s.error)},
           {"result", str(result)},
           {"published_data_msgs", nb::int_(published)}});
  co_return nb::none();
}

}  // namespace

Coroutine doReplayBin(nb::object self, nb::object cmd) {
  if (!PyDict_Check(cmd.ptr())) py::raiseArgumentType("cmd", "dict", cmd);
  std::optional<nb::python_error> failure;
  try {
    co_await replayRecording(self, cmd);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  } catch (const std::exception& error) {
    failure.emplace(pythonError(error));
  }
  if (!failure) co_return nb::none();
  if (!ordinary(*failure)) throw *failure;
  // The host waits for a reply: an unforeseen failure is one too.
  nb::object mac = cmd.attr("get")("device_mac");
  const std::string route = routeMac(mac);
  logException("_do_replay_bin failed: " + route, *failure, route);
  replyResult(self, cmd.attr("get")("cmd_id"), mac, false, str("Error: " + errorText(*failure)));
  co_return nb::none();
}

Coroutine replayPaceSleep(nb::object self, nb::object seconds, nb::object ctrl) {
  co_await paceSleepFor(self, py::toDouble(seconds, "seconds"), ctrl);
  co_return nb::none();
}

}  // namespace corvix::radiohive
