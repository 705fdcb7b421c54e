// Command intake, the dispatcher and the shutdown clean-up of the connected devices, all
// on the worker's main loop.
//
// A reader thread waits on the command queue and hands each command to the main loop as
// it arrives, so that a request is not held up by a pause of the loop over an idle queue.
// Neither polls: the reader waits on the queue's pipe and a stop pipe together, the main
// loop on a future that the "terminate" command, the reader's end and the parent-end
// signal settle, with a timer of a quarter of the stall limit to notice a loop kept from
// running and an application that has ended (worker_life_py.cpp).
// Each command runs as a task of its own: inline for the small ones, a handler awaited on
// the main loop, a scan posted to "scan_event", or a per-device handler posted to the
// device's "<MAC>_event" loop and awaited with a limit.
// The handlers of connection life, streaming and the command relay are methods of the
// worker looked up by name when a command needs them. A command whose fields do not fit
// its form (commands_py.cpp) reaches no handler.
#include <cstdio>
#include <string_view>
#include <thread>

#include "base/clock.h"

#include "pyasync/time_limit.h"
#include "pyutil/call_py.h"
#include "radiohive/radiohive_py.h"
#include "scrivlet/scrivlet_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

constexpr double kIdleSleepSeconds = 0.05;
// The reader's wait for the next command on a queue without a pipe (one of this process):
// how soon it notices the stop there.
constexpr double kReadWaitSeconds = 0.05;
constexpr double kReaderJoinSeconds = 1.0;
constexpr Py_ssize_t kBurstLimit = 64;
constexpr double kCleanupSeconds = 3.0;
// What a device's teardown after its disconnect (its capture closed among it) is left of the
// shutdown's clean-up time, which would otherwise cut it off with a disconnect that hangs.
constexpr double kTeardownSeconds = 0.25;

nb::object entry(nb::handle cmd, const char* key) { return cmd.attr("get")(key); }
nb::object entry(nb::handle cmd, const char* key, nb::handle fallback) { return cmd.attr("get")(key, fallback); }


nb::object scrivletClass() { return nb::module_::import_("sensor.scrivlet").attr("Scrivlet"); }

void setLogDir(nb::handle cmd) {
  nb::object dir = entry(cmd, "dir");
  if (!PyUnicode_Check(dir.ptr()) || PyUnicode_GetLength(dir.ptr()) == 0) dir = nb::none();
  try {
    scrivletClass().attr("set_log_dir")(dir, entry(cmd, "enabled", nb::bool_(true)),
                                        entry(cmd, "controller_log_path"));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("set_log_dir failed: " + errorText(error), error);
  }
}

void setDebugEnabled(nb::handle cmd) {
  try {
    scrivletClass().attr("set_debug_enabled")(entry(cmd, "enabled", nb::bool_(true)),
                                              entry(cmd, "controller_log_path"));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("set_debug_enabled failed: " + errorText(error), error);
  }
}

void replayControl(nb::handle self, nb::handle cmd, bool pause) {
  nb::object mac = entry(cmd, "device_mac");
  nb::object control = field(self, "_replay_controls").attr("get")(mac);
  if (!control.is_none()) {
    if (pause)
      control["paused"] = nb::bool_(truth(entry(cmd, "paused", nb::bool_(true))));
    else
      control["stop"] = nb::bool_(true);
  }
  const bool running = !control.is_none();
  replyResult(self, entry(cmd, "cmd_id"), mac, running, running ? str("OK") : str("Error: no replay running"));
}

void cancelReconnect(nb::handle self, nb::handle cmd) {
  nb::object mac = entry(cmd, "device_mac");
  const std::string line = "cancel_reconnect (user disconnect intent): " + text(mac);
  logInfo(line, routeMac(mac));
  logController(line);
  field(self, "_user_disconnect_pending").attr("add")(mac);
  callIfPresent(self, "_cancel_pending_reconnect", {mac});
  replyResult(self, entry(cmd, "cmd_id"), mac, true, nb::bool_(true));
}

nb::object attrOrNone(nb::handle object, const char* name) {
  if (object.is_none()) return nb::none();
  return nb::getattr(object, name, nb::none());
}

void forceLinkDrop(nb::handle self, nb::handle cmd) {
  nb::object mac = entry(cmd, "device_mac");
  bool dropped = false;
  nb::object context = field(self, "_data_ctxs").attr("get")(mac);
  nb::object armvale = attrOrNone(context, "armVale");
  nb::object loop = attrOrNone(armvale, "armvale_event_loop");
  nb::object client = attrOrNone(armvale, "client");
  if (loopOpen(loop) && truth(attrOrNone(client, "is_connected"))) {
    const std::string line = "force_link_drop (recovery stuck): " + text(mac);
    logWarning(line, routeMac(mac));
    logController(line);
    asyncio().attr("run_coroutine_threadsafe")(
        context.attr("_force_half_dead_disconnect")("recovery stuck after reconnect"), loop);
    dropped = true;
  }
  replyResult(self, entry(cmd, "cmd_id"), mac, true, nb::bool_(dropped));
}

Coroutine deviceCommand(nb::object self, nb::object cmd, std::string type, const char* handler) {
  // The handler's limit ends before the host stops waiting, so that "Timeout" reaches it.
  const double limit =
      withinDeadline(constantSeconds("_DEVICE_COMMAND_TIMEOUT_SECONDS"), replyDeadline(self, cmd, monotonicSeconds()));
  pyasync::Local<nb::object> mac = entry(cmd, "device_mac");
  pyasync::Local<nb::object> cmdId = entry(cmd, "cmd_id");
  if (type == "disconnect") {
    field(self, "_user_disconnect_pending").attr("add")(*mac);
    callIfPresent(self, "_cancel_pending_reconnect", {*mac});
  }
  nb::object loop = field(self, "_event_loops").attr("get")(*mac);
  if (!loopOpen(loop)) {
    replyResult(self, *cmdId, *mac, false, str("Device not connected"));
    co_return nb::none();
  }
  const std::string route = routeMac(*mac);
  std::optional<nb::python_error> failure;
  try {
    pyasync::Local<nb::object> posted =
        asyncio().attr("run_coroutine_threadsafe")(method(self, handler)(cmd), loop);
    loop.reset();
    logDebug("cmd " + type + " dispatched to device loop: " + text(*mac), route);
    co_await pyasync::awaitWithin(asyncio().attr("wrap_future")(*posted), limit);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  if (!failure) co_return nb::none();
  if (!ordinary(*failure)) throw *failure;
  if (timeout(*failure)) {
    const std::string line = "_handle_command timeout: " + type + ": " + text(*mac);
    logError(line, route);
    logController(line);
    replyResult(self, *cmdId, *mac, false, str("Timeout"));
  } else {
    logException("_handle_command failed: " + type, *failure);
    replyResult(self, *cmdId, *mac, false, str(errorText(*failure)));
  }
  co_return nb::none();
}

void postScan(nb::handle self, nb::handle cmd, const std::string& type, const char* handler) {
  nb::object period = entry(cmd, "period", nb::int_(5000));
  logController(type + ": period=" + numberText(period));
  nb::object loop = ensureScanLoop(self);
  // A one-shot request that names itself is answered by that name.
  nb::object scanId = type == "scan_once" ? entry(cmd, "scan_id") : nb::none();
  nb::object handling = scanId.is_none() ? method(self, handler)(period) : method(self, handler)(period, scanId);
  asyncio().attr("run_coroutine_threadsafe")(handling, loop);
}

// A command whose fields do not fit its form: a reply when the host waits for one, and a
// log line either way.
void refuse(nb::handle self, const CommandForm& form, nb::handle cmd, const std::string& problem) {
  nb::object mac = entry(cmd, "device_mac");
  logWarning("command " + std::string(form.type) + " refused: " + problem, routeMac(mac));
  nb::object cmdId = entry(cmd, "cmd_id");
  if (cmdId.is_none()) return;
  nb::str result = str("Error: " + problem);
  if (form.replyNamesMac)
    replyResult(self, cmdId, mac, false, result);
  else
    publish(self, "command_result", {{"cmd_id", cmdId}, {"success", nb::bool_(false)}, {"result", result}});
}

// Hands one item of the command queue to the dispatcher as a task of its own. A dict of
// another class is copied into a plain one, so that what is checked is what is handled.
void acceptCommand(nb::handle self, nb::object item) {
  if (!isCommandMap(item)) return;
  nb::object cmd = PyDict_CheckExact(item.ptr()) ? item : nb::steal(PyDict_Copy(item.ptr()));
  if (!cmd.is_valid()) throw nb::python_error();
  if (scrivlet::facility().debugEnabled.load(std::memory_order_relaxed))
    logDebug("main loop dequeued cmd: " + text(entry(cmd, "type")) + ", mac=" + text(entry(cmd, "device_mac")));
  startTask(self, method(self, "_handle_command")(cmd));
}

// An item that left the queue but cannot be used: only it is lost.
void dropUnreadable(const nb::python_error& error) {
  logWarning("command dropped, unreadable: " + std::string(Py_TYPE(exceptionOf(error).ptr())->tp_name) + ": " +
             errorText(error));
}

// A broken queue (the host has gone) ends the intake; so does anything but an ordinary error.
bool endsIntake(const nb::python_error& error) {
  return !ordinary(error) || error.matches(PyExc_OSError) || error.matches(PyExc_EOFError);
}

// On the main loop: the commands the reader took, in the order it took them. Once the
// worker is leaving, what arrives is not started; a request is answered as refused.
void deliverCommands(nb::handle self, nb::handle batch) {
  for (nb::handle item : batch) {
    if (shouldExit(self)) {
      // Taken off the queue already: a request whose host waits is answered.
      if (PyDict_Check(item.ptr()) && !entry(item, "cmd_id").is_none())
        replyResult(self, entry(item, "cmd_id"), entry(item, "device_mac"), false, str("Error: worker exiting"));
      continue;
    }
    try {
      acceptCommand(self, nb::borrow(item));
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      dropUnreadable(error);
    }
  }
}

// Ends the main loop's wait for its next check, if it still waits; on the main loop.
void settle(nb::handle wake) {
  if (!wake.is_none() && !truth(wake.attr("done")())) wake.attr("set_result")(nb::none());
}

nb::handle settleFunction() {
  static nb::handle function = py::loopCallback(&settle, "_settle_main_wait").release();
  return function;
}

void wakeFromReader(nb::handle self, nb::handle loop) {
  static nb::handle wake = py::loopCallback(&wakeMainLoop, "_wake_main_loop").release();
  try {
    loop.attr("call_soon_threadsafe")(wake, self);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;  // the main loop is closed: nobody waits
  }
}

// The command queue's pipe, where it has one (a multiprocessing queue): waited on with the
// stop, so an idle queue costs nothing. None for a queue of this process.
nb::object queuePipe(nb::handle commands) {
  nb::object pipe = nb::getattr(commands, "_reader", nb::none());
  if (pipe.is_none() || !nb::hasattr(pipe, "fileno")) return nb::none();
  return pipe;
}

void pauseUnlocked(double seconds) {
  py::InterpreterUnlocked unlocked;
  std::this_thread::sleep_for(waitOfSeconds(seconds));
}

}  // namespace

// The thread holds no native lock or buffer: a forked child forgets it as the interpreter
// forgets its threads, and the fork registry has nothing to do for it.
void readCommands(nb::handle self, nb::handle loop, nb::handle stop, nb::handle failure) {
  // Stateless, so that the loop's handle holds nothing the collector would miss.
  static nb::handle deliver = py::loopCallback(&deliverCommands, "_deliver_commands").release();
  nb::object commands = field(self, "cmd_queue");
  nb::object empty = nb::module_::import_("queue").attr("Empty");
  nb::object get = commands.attr("get"), getNowait = commands.attr("get_nowait");
  nb::object pipe = queuePipe(commands);
  nb::object wait = nb::module_::import_("multiprocessing.connection").attr("wait");
  nb::list watched;
  if (!pipe.is_none()) {
    watched.append(pipe);
    watched.append(stop);
  }
  // `stop` is the read end of a pipe whose other end the main loop closes.
  while (!truth(stop.attr("poll")()) && !shouldExit(self)) {
    nb::list batch;
    bool pause = false;
    try {
      if (pipe.is_none()) {
        batch.append(get(true, kReadWaitSeconds));
      } else {
        // Until a command or the stop: the queue's pipe and the stop's together.
        nb::object ready = wait(watched);
        if (PySequence_Contains(ready.ptr(), stop.ptr()) == 1) break;
        batch.append(getNowait());
      }
      // What waits behind the first item goes with it: a burst is handed over at once.
      while (nb::len(batch) < kBurstLimit) batch.append(getNowait());
    } catch (nb::python_error& error) {
      if (!error.matches(empty)) {
        if (endsIntake(error)) {
          failure.attr("append")(exceptionOf(error));
          if (nb::len(batch) > 0) loop.attr("call_soon_threadsafe")(deliver, self, batch);
          wakeFromReader(self, loop);
          return;
        }
        dropUnreadable(error);
        pause = true;  // a queue that fails at every take is not spun on
      }
    }
    if (nb::len(batch) > 0) {
      try {
        loop.attr("call_soon_threadsafe")(deliver, self, batch);
      } catch (nb::python_error& error) {
        if (!ordinary(error)) throw;
        return;  // the main loop is closed: nobody is left to take them
      }
    }
    if (pause) pauseUnlocked(kIdleSleepSeconds);
  }
}

Coroutine handleCommand(nb::object self, nb::object cmd) {
  if (!isCommandMap(cmd)) co_return nb::none();
  const CommandForm* form = nullptr;
  {
    nb::object typeObject = entry(cmd, "type");
    if (PyUnicode_Check(typeObject.ptr())) form = commandForm(text(typeObject));
    if (form == nullptr) {
      const std::string line = typeObject.is_none() ? std::string("command without a type ignored")
                                                    : "command of unknown type ignored: " + text(typeObject);
      logWarning(line);
      co_return nb::none();
    }
  }
  const std::string type(form->type);
  if (std::optional<std::string> problem = fieldProblem(*form, cmd)) {
    refuse(self, *form, cmd, *problem);
    co_return nb::none();
  }

  switch (form->route) {
    case CommandForm::Route::Scan:
      postScan(self, cmd, type, form->handler);
      break;
    case CommandForm::Route::MainLoop:
      co_return co_await method(self, form->handler)(cmd);
    case CommandForm::Route::Device:
      co_return co_await deviceCommand(self, cmd, type, form->handler);
    case CommandForm::Route::Inline:
      if (type == "stop_scan") {
        setField(self, "_pending_scan_period", nb::none());
        logController("stop_scan");
        stopPeriodicScans(self);
      } else if (type == "terminate") {
        beginExit(self);
      } else if (type == "set_log_dir") {
        setLogDir(cmd);
      } else if (type == "set_debug_enabled") {
        setDebugEnabled(cmd);
      } else if (type == "pause_replay_bin" || type == "stop_replay_bin") {
        replayControl(self, cmd, type == "pause_replay_bin");
      } else if (type == "cancel_reconnect") {
        cancelReconnect(self, cmd);
      } else if (type == "force_link_drop") {
        forceLinkDrop(self, cmd);
      }
      break;
  }
  co_return nb::none();
}

Coroutine mainLoop(nb::object self) {
  // Commands reach the loop as they arrive, through the reader thread; this coroutine
  // only watches for the exit, a broken queue and a loop kept from running.
  nb::module_ threading = nb::module_::import_("threading");
  pyasync::Local<nb::object> loop = asyncio().attr("get_running_loop")();
  // The reader waits on the read end; closing the write end ends its wait.
  pyasync::Local<nb::object> stopPipe = nb::module_::import_("multiprocessing").attr("Pipe")(false);
  pyasync::Local<nb::object> stop = nb::object((*stopPipe)[0]);
  pyasync::Local<nb::list> failure;
  pyasync::Local<nb::object> reader = threading.attr("Thread")(
      "target"_a = self.attr("_read_commands"), "args"_a = nb::make_tuple(*loop, *stop, *failure),
      "name"_a = "RadiohiveCommandReader", "daemon"_a = true);
  reader->attr("start")();
  std::optional<nb::python_error> ended;
  try {
    double previous = monotonicSeconds();
    while (!shouldExit(self)) {
      if (applicationGone(self)) {
        logController("application process ended: the worker shuts down");
        beginExit(self);
        break;
      }
      // Until something asks for a look, or the next check for a stall.
      pyasync::Local<nb::object> wake = loop->attr("create_future")();
      setField(self, "_main_wake", *wake);
      pyasync::Local<nb::object> tick =
          loop->attr("call_later")(constantSeconds("_MAIN_LOOP_STALL_SECONDS") / 4, settleFunction(), *wake);
      try {
        co_await *wake;
      } catch (nb::python_error&) {
        tick->attr("cancel")();
        throw;
      }
      tick->attr("cancel")();
      if (nb::len(*failure) > 0) {
        nb::object error = (*failure)[0];
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw nb::python_error();
      }
      const double now = monotonicSeconds();
      if (now - previous > constantSeconds("_MAIN_LOOP_STALL_SECONDS")) {
        char line[96];
        std::snprintf(line, sizeof line, "main loop stalled %.1fs between iterations", now - previous);
        logWarning(line);
        logController(line);
      }
      previous = now;
    }
  } catch (nb::python_error& error) {
    ended.emplace(std::move(error));
  }
  setField(self, "_main_wake", nb::none());
  (*stopPipe)[1].attr("close")();
  reader->attr("join")(shutdownAllowance(self, kReaderJoinSeconds, 0.0));
  // A reader still in its wait keeps its end; it goes with the process.
  if (!truth(reader->attr("is_alive")())) stop->attr("close")();
  if (ended) throw *ended;
  startShutdownClock(self);
  co_await method(self, "_cleanup_all_devices")();
  co_return nb::none();
}

void wakeMainLoop(nb::handle self) { settle(nb::getattr(self, "_main_wake", nb::none())); }

void wakeMainLoopSoon(nb::handle self) {
  nb::object loop = nb::getattr(self, "_main_event_loop", nb::none());
  if (loopOpen(loop)) wakeFromReader(self, loop);
}

void beginExit(nb::handle self) {
  setField(self, "_should_exit", nb::bool_(true));
  startShutdownClock(self);
  messageQueueOf(self).lanes.wake();
  wakeMainLoop(self);
}

Coroutine cleanupAllDevices(nb::object self) {
  pyasync::Local<nb::list> macs = nb::list(field(self, "_armvales").attr("keys")());
  // A connect still under way is not among them: it ends by tearing its link down when it
  // sees the worker leave, and is waited for with the clean-ups.
  pyasync::Local<nb::dict> connects;  // future -> MAC
  for (auto [submitted, mac] : nb::cast<nb::dict>(field(self, "_connect_attempts").attr("copy")()))
    (*connects)[asyncio().attr("wrap_future")(submitted)] = mac;
  if (nb::len(*macs) == 0 && nb::len(*connects) == 0) co_return nb::none();
  // Every device is cleaned up at once on its own loop, under one deadline: the host's
  // wait for the worker to end is short.
  const double allowance = shutdownAllowance(self, kCleanupSeconds, 2.0);
  nb::object deadline = nb::float_(monotonicSeconds() + std::max(0.0, allowance - kTeardownSeconds));
  pyasync::Local<nb::dict> waits;  // future -> MAC
  for (nb::handle mac : *macs) {
    logInfo("shutdown: cleaning up device " + text(mac), routeMac(mac));
    nb::object loop = field(self, "_event_loops").attr("get")(mac);
    if (!loopOpen(loop)) continue;
    try {
      // Each stream stopped and each link ended, as a user's disconnect does: a dongle (and
      // the system's stack) keeps a link whose host went away, and the sensor would stay
      // connected to it, streaming and not advertising, until that dongle is reset.
      nb::object posted = asyncio().attr("run_coroutine_threadsafe")(
          method(self, "_cleanup_device")(mac, true, "deadline"_a = deadline), loop);
      (*waits)[asyncio().attr("wrap_future")(posted)] = mac;
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      logException("Unexpected error", error);
    }
  }
  pyasync::Local<nb::list> awaited = nb::list(waits->attr("keys")());
  for (nb::handle connect : connects->keys()) awaited->append(connect);
  if (nb::len(*awaited) > 0) {
    nb::object outcome = co_await asyncio().attr("wait")(*awaited, "timeout"_a = allowance);
    for (nb::handle done : outcome[0]) {
      if (truth(done.attr("cancelled")())) continue;
      nb::object failure = done.attr("exception")();  // a connect's failure is its handler's to report
      if (!failure.is_none() && waits->contains(done)) logExceptionOf("Unexpected error", failure);
    }
    for (nb::handle pending : outcome[1]) {
      // A connect given up here opens no capture later.
      pending.attr("cancel")();
      const bool cleanup = waits->contains(pending);
      char limit[32];
      std::snprintf(limit, sizeof limit, "%.1f", allowance);
      const std::string what = std::string(cleanup ? "clean-up of " : "connect of ") +
                               text(nb::object(cleanup ? (*waits)[pending] : (*connects)[pending])) +
                               " did not end within " + limit + " s";
      logExceptionOf("Unexpected error", nb::handle(PyExc_TimeoutError)(str(what)));
    }
  }
  std::vector<nb::object> all;
  for (nb::handle mac : *macs) all.push_back(nb::borrow(mac));
  stopDeviceLoopsTogether(self, all, monotonicSeconds() + shutdownAllowance(self, 2.0, 1.6));
  co_return nb::none();
}

}  // namespace corvix::radiohive
