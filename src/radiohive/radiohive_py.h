// The BLE worker process as the interpreter sees it: the class `Radiohive`, a child of the
// platform's process class built at load time with C++ method bodies, and the native
// pieces it runs on (the message queue, the cross-loop clean-up lock).
//
// Conventions of every file here
// - The worker's state lives in the instance's own fields (its `__dict__`), as the process
//   object carries it to the child; operations read a field at the moment of use. The
//   operations of the class call each other by name on the instance where one is a seam
//   (a handler, a step another part of the worker supplies), natively otherwise.
// - Module constants are read from `sensor.radiohive` at each use, so a changed value is
//   seen by the next reader.
// - Every log line carries the tag "Radiohive" and goes to the logging facility without
//   the interpreter's lock. "Ordinary" errors are Exception and its subclasses: a
//   cancellation, an interrupt or an exit passes every guard.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/at_fork.h"
#include "base/mutex.h"
#include "pyasync/coroutine.h"
#include "pyasync/event_loop.h"
#include "pyutil/export.h"
#include "radiohive/message_lanes.h"

namespace corvix::radiohive {

namespace nb = nanobind;
using pyasync::Coroutine;

inline constexpr const char* kLogTag = "Radiohive";

// --- shared helpers (common_py.cpp) ---------------------------------------------------------

CORVIX_EXPORT nb::module_ radiohiveModule();
CORVIX_EXPORT nb::module_ asyncio();
// A new contextvars.ContextVar named `name`, None by default, that the process keeps for
// good (its values follow each task's context).
CORVIX_EXPORT nb::handle newContextVariable(const char* name);
// A module constant of sensor.radiohive, read now.
CORVIX_EXPORT double constantSeconds(const char* name);
CORVIX_EXPORT int64_t constantInteger(const char* name);

// A field of the worker, read or written now.
CORVIX_EXPORT nb::object field(nb::handle self, const char* name);
CORVIX_EXPORT void setField(nb::handle self, const char* name, nb::handle value);
CORVIX_EXPORT bool shouldExit(nb::handle self);
// The method of that name, looked up on the instance now (a subclass or a later part of
// the worker may supply it).
CORVIX_EXPORT nb::object method(nb::handle self, const char* name);
// Calls the method when the instance has it; false when it has none. Its failures pass.
CORVIX_EXPORT bool callIfPresent(nb::handle self, const char* name, std::initializer_list<nb::handle> args);

CORVIX_EXPORT bool truth(nb::handle value);
CORVIX_EXPORT std::string text(nb::handle value);
CORVIX_EXPORT nb::str str(std::string_view text);
CORVIX_EXPORT bool ordinary(const nb::python_error& error);
CORVIX_EXPORT bool cancellation(const nb::python_error& error);
CORVIX_EXPORT bool timeout(const nb::python_error& error);
// The exception instance a python_error carries.
CORVIX_EXPORT nb::object exceptionOf(const nb::python_error& error);
CORVIX_EXPORT std::string errorText(const nb::python_error& error);

// Log lines under the worker's tag; `mac` also routes the line to that device's log.
CORVIX_EXPORT void logDebug(std::string_view msg, std::string_view mac = {});
CORVIX_EXPORT void logInfo(std::string_view msg, std::string_view mac = {});
CORVIX_EXPORT void logWarning(std::string_view msg, std::string_view mac = {});
CORVIX_EXPORT void logError(std::string_view msg, std::string_view mac = {});
CORVIX_EXPORT void logController(std::string_view msg);
// At error level with the error's trace.
CORVIX_EXPORT void logException(std::string_view msg, const nb::python_error& error, std::string_view mac = {});
CORVIX_EXPORT void logExceptionOf(std::string_view msg, nb::handle exception, std::string_view mac = {});

// Runs a step whose ordinary failure is written as "Unexpected error" and passed over.
template <typename Step>
void loggedStep(Step&& step) {
  try {
    step();
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("Unexpected error", error);
  }
}

// Keeps a task of the worker's main loop referenced until it ends; its failure, which
// nobody awaits, is logged as "Unexpected error".
CORVIX_EXPORT void keepTask(nb::handle self, nb::handle task);
// Starts `coroutine` as a task on the running loop and keeps it.
CORVIX_EXPORT void startTask(nb::handle self, nb::object coroutine);
// A plain call made on `loop` through its thread-safe submission; an ordinary failure of
// the call is logged as "Unexpected error" (the loop itself would print it).
CORVIX_EXPORT void callSoonThreadsafe(nb::handle loop, nb::object call);
// True when `loop` is an event loop that is not closed.
CORVIX_EXPORT bool loopOpen(nb::handle loop);
// The running loop of this thread, or none.
CORVIX_EXPORT nb::object runningLoopOrNone();

CORVIX_EXPORT double monotonicSeconds();
// The MAC a device line is routed by: the value's text when it is a text, else none.
CORVIX_EXPORT std::string routeMac(nb::handle mac);
// The one "command_result" of a per-device request.
CORVIX_EXPORT void replyResult(nb::handle self, nb::handle cmdId, nb::handle mac, bool success, nb::handle result);
// functools.partial(function, *args): a bound callback the collector sees through, unlike a
// C++ capture.
CORVIX_EXPORT nb::object partialOf(nb::handle function, std::initializer_list<nb::handle> args);
// "1.5" style: a number in its text form, as the interpreter's str() writes it.
CORVIX_EXPORT std::string numberText(nb::handle value);
// "['a', 'b']": a list of specs as the log lines write it.
CORVIX_EXPORT std::string specsText(nb::handle specs);
// "spec=identity, ..." with the specs in ascending text order.
CORVIX_EXPORT std::string topologyText(nb::handle topology);

// --- replies within the host's wait (common_py.cpp) -----------------------------------------

// How long the host waits for the reply to `cmd`, in seconds: its `reply_within` when that
// is a positive number; else, for the commands whose work may outlast the host's default
// wait (connect, disconnect, the multi-device commands), that default; else none, and the
// worker's own limits stand alone.
CORVIX_EXPORT std::optional<double> hostReplyWait(nb::handle self, nb::handle cmd);
// The monotonic moment by which the reply to `cmd` is published: `received` (when the
// worker took the command) plus the host's wait less `_REPLY_MARGIN_SECONDS`; none when the
// host states no wait.
CORVIX_EXPORT std::optional<double> replyDeadline(nb::handle self, nb::handle cmd, double received);
// A limit cut to what is left before `deadline`, never below zero.
CORVIX_EXPORT double withinDeadline(double limit, std::optional<double> deadline);

// --- the message queue (message_queue_py.cpp) -----------------------------------------------

class MessageQueue final : public ForkParticipant {
 public:
  MessageQueue();
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  MessageLanes<nb::object> lanes;
  // Keeps data in order when a producer writes its data message into the data queue
  // itself: the publisher holds it from taking a data message until that one is handed
  // on or held back, and a producer writes in place only when it gets it at once, no data
  // waits in the lanes and none is held back (`dataHeld`, changed under it).
  Mutex dataOrder;
  std::atomic<bool> dataHeld{false};

  void holdForFork() override;
  void resumeInParent() override;
  void resumeInChild() override;
};

CORVIX_EXPORT void bindMessageQueue(nb::module_& m);
// The worker's `_msg_queue`; TypeError when it holds anything else.
CORVIX_EXPORT MessageQueue& messageQueueOf(nb::handle self);
// The class of a message by its type: "sigframe" is data; the types of the class attribute
// `_DROPABLE_MSG_TYPES` (read now) are droppable; every other is important.
CORVIX_EXPORT MessageClass classify(nb::handle self, nb::handle type);

// --- the publisher (publisher_py.cpp) -------------------------------------------------------

// `_publish(msg_type, **fields)`: never raises, never waits but for a data message while
// the queue is overloaded.
CORVIX_EXPORT void publish(nb::handle self, nb::handle type, nb::handle fields);
// The same for native producers: fields in order.
CORVIX_EXPORT void publish(nb::handle self, const char* type, std::initializer_list<std::pair<const char*, nb::handle>> fields);
CORVIX_EXPORT void publisherLoop(nb::handle self);
CORVIX_EXPORT void putDataQueueBlocking(nb::handle self, nb::handle msg);
CORVIX_EXPORT void flushMsgQueue(nb::handle self);

// --- the cross-loop clean-up lock (cleanup_lock_py.cpp) ------------------------------------

CORVIX_EXPORT void bindCleanupLock(nb::module_& m);
CORVIX_EXPORT nb::object newCleanupLock();

// --- event loops and threads (loops_py.cpp) ------------------------------------------------

CORVIX_EXPORT nb::object ensureScanLoop(nb::handle self);
CORVIX_EXPORT nb::object ensureArmvaleLoop(nb::handle self);
CORVIX_EXPORT void ensureDeviceLoops(nb::handle self, nb::handle mac);
CORVIX_EXPORT void stopDeviceLoops(nb::handle self, nb::handle mac);
// The shutdown form: every device's battery task and loops asked to stop first, then the
// threads awaited together until `deadline` (monotonic seconds), those of `alsoStopped`
// (loops already asked to stop) too, and then the loops whose threads have ended closed.
CORVIX_EXPORT void stopDeviceLoopsTogether(nb::handle self, const std::vector<nb::object>& macs, double deadline,
                                           std::vector<pyasync::LoopThread> alsoStopped = {});
// Asks a loop running on another thread to stop, its leftover tasks cancelled first.
CORVIX_EXPORT void requestStop(nb::handle loop);
// Closes each stopped loop whose thread has ended; one whose thread still runs is left to
// end with the process. Either of a pair may be none. Never raises for an ordinary failure
// (logged as "Unexpected error").
CORVIX_EXPORT void closeEndedLoops(const std::vector<pyasync::LoopThread>& stopped);

// --- the forms of the host's commands (commands_py.cpp) ---------------------------------------

struct CommandField {
  enum class Kind : uint8_t {
    Text,
    OptionalText,
    Number,       // an int or a finite float, within 64-bit range; not a bool
    Integer,      // an int of 64 bits at most; not a bool
    Boolean,      // a bool or an int
    TextList,     // a list or tuple of texts; an empty or false value for none
    ServiceData,  // a dict with text keys
  };
  const char* name = nullptr;
  Kind kind = Kind::Text;
  // A required field may be neither absent nor None.
  bool required = false;
};

struct CommandForm {
  enum class Route : uint8_t { Scan, Inline, MainLoop, Device };
  std::string_view type;
  Route route;
  // The worker's method that serves it; none for the inline commands.
  const char* handler;
  std::array<CommandField, 6> fields;  // in order, ended by the first without a name
  // Whether the reply echoes `device_mac` (all but the multi-device commands).
  bool replyNamesMac = true;
};

// The form of a command type; null for a type the worker does not take.
CORVIX_EXPORT const CommandForm* commandForm(std::string_view type);
// What is wrong with a command's fields ("field 'period' must be ..."), if anything. `cmd`
// is a dict.
CORVIX_EXPORT std::optional<std::string> fieldProblem(const CommandForm& form, nb::handle cmd);
// True for a dict; anything else on the command queue is logged with its type.
CORVIX_EXPORT bool isCommandMap(nb::handle item);

// --- connection life (connect_py.cpp, device_cleanup_py.cpp, reconnect_py.cpp) --------------

// The connect handler on the main loop and the connect sequence on the link loop.
// `attempt` is the handler's record of its attempt ("loan": the dongle it was lent, "armvale":
// its device link once made), shared with the sequence so that each acts only on its own.
CORVIX_EXPORT Coroutine doConnect(nb::object self, nb::object cmd);
CORVIX_EXPORT Coroutine doConnectInner(nb::object self, nb::object cmd, nb::object epoch, nb::object attempt);
CORVIX_EXPORT void attachLinkParamListener(nb::handle self, nb::handle mac, nb::handle armvale);

// The one clean-up path. With `only` given, it acts only while that device link is the
// MAC's connection; `deadline` (monotonic seconds) bounds a user clean-up's waits.
CORVIX_EXPORT Coroutine cleanupDevice(nb::object self, nb::object mac, nb::object disconnectClient, nb::object only,
                                      nb::object deadline);
CORVIX_EXPORT Coroutine cleanupAndReconnect(nb::object self, nb::object mac, nb::object only);
CORVIX_EXPORT Coroutine doDisconnect(nb::object self, nb::object cmd);

// Reconnect scheduling, attempts and their watchdog. Every operation on the reconnect
// records runs under one lock, so that the main loop, the data contexts' watchdogs and the
// timers see each record change whole.
CORVIX_EXPORT void scheduleReconnect(nb::handle self, nb::handle mac);
CORVIX_EXPORT Coroutine delayedReconnect(nb::object self, nb::object mac);
CORVIX_EXPORT Coroutine doReconnect(nb::object self, nb::object mac);
CORVIX_EXPORT void retryPendingReconnects(nb::handle self);
CORVIX_EXPORT void cancelPendingReconnect(nb::handle self, nb::handle mac);
CORVIX_EXPORT void armReconnectWatchdog(nb::handle self, nb::handle mac, nb::handle attempt);
CORVIX_EXPORT void disarmReconnectWatchdog(nb::handle self, nb::handle mac, nb::handle attempt);
CORVIX_EXPORT void reconnectWatchdogFired(nb::handle self, nb::handle mac, nb::handle attempt);
CORVIX_EXPORT Coroutine reconnectWatchdogCleanup(nb::object self, nb::object mac, nb::object spec, nb::object epoch);

// Holds the reconnect records' lock for its scope; reentrant. Taken with the interpreter's
// lock given up while waiting, as its holder may run Python code that lets this thread in.
class CORVIX_EXPORT ReconnectGuard {
 public:
  ReconnectGuard();
  ~ReconnectGuard();
  ReconnectGuard(const ReconnectGuard&) = delete;
  ReconnectGuard& operator=(const ReconnectGuard&) = delete;
};
// --- device set-up relay and battery reads (relay_py.cpp) -----------------------------------

// "init": the device's set-up, its first battery reading and its poll; one reply.
CORVIX_EXPORT Coroutine doInit(nb::object self, nb::object cmd);
// "get_battery": one reading, published and answered.
CORVIX_EXPORT Coroutine doGetBattery(nb::object self, nb::object cmd);
// The poll an init starts: a reading every recorded interval until the interval is no
// longer positive or the device's link object is gone.
CORVIX_EXPORT Coroutine batteryLoop(nb::object self, nb::object mac);
// --- streaming: data loop, stream start and stop, replay (data_loop_py.cpp, streaming_py.cpp, replay_py.cpp)

// `_device_data_loop(device_mac)`: runs the pump of the MAC's data context (looked up once)
// on the running loop, each delivered batch list published as one "sigframe" message;
// restarts it after a failure.
CORVIX_EXPORT Coroutine deviceDataLoop(nb::object self, nb::object mac);
// `_do_start_notification(cmd)`, `_do_stop_notification(cmd)`: one reply each.
CORVIX_EXPORT Coroutine doStartNotification(nb::object self, nb::object cmd);
CORVIX_EXPORT Coroutine doStopNotification(nb::object self, nb::object cmd);
// True while a replay runs for the MAC (an entry in `_replay_controls`).
CORVIX_EXPORT bool replayRunning(nb::handle self, nb::handle mac);
// `_do_replay_bin(cmd)`: one reply, whatever happens but a cancellation.
CORVIX_EXPORT Coroutine doReplayBin(nb::object self, nb::object cmd);
// `_replay_pace_sleep(seconds, ctrl)`: waits `seconds`, time paused not counted; returns
// early on a stop request or the worker's exit.
CORVIX_EXPORT Coroutine replayPaceSleep(nb::object self, nb::object seconds, nb::object ctrl);

// --- multi-device start and stop (multi_start_py.cpp) ---------------------------------------

// The handlers of "multi_start_notification" and "multi_stop_notification": the count of
// multi-device commands in progress (`_multi_notification_active`) raised around the inner
// operation, whose reply is the command's; an ordinary failure of it is answered with an
// error reply and a line.
CORVIX_EXPORT Coroutine doMultiStartNotification(nb::object self, nb::object cmd);
CORVIX_EXPORT Coroutine doMultiStopNotification(nb::object self, nb::object cmd);
CORVIX_EXPORT Coroutine doMultiStartNotificationInner(nb::object self, nb::object cmd);
CORVIX_EXPORT Coroutine doMultiStopNotificationInner(nb::object self, nb::object cmd);
// One gated pass over (MAC, data context, command loop) targets: MAC -> True or a text.
CORVIX_EXPORT Coroutine multiStartOnce(nb::object self, nb::object targets);
CORVIX_EXPORT Coroutine multiStopOnce(nb::object self, nb::object targets);
CORVIX_EXPORT Coroutine multiStartAligned(nb::object self, nb::object targets, nb::object maxDispersionMs,
                                          nb::object maxAttempts);
// MAC -> first-packet delay (ms) of the devices whose first packet came within `timeout`.
CORVIX_EXPORT Coroutine awaitFirstPacketDelays(nb::object self, nb::object macs, nb::object timeout);
// A start command's `max_attempts` as it is used: int() of a number or a text, at least 1;
// `_MULTI_START_MAX_ATTEMPTS` for anything else or a text that is no integer.
CORVIX_EXPORT int64_t multiStartAttempts(nb::handle value);

// --- parameters and device modes (params_py.cpp) -------------------------------------------

// `_do_get_param(cmd)`, `_do_set_param(cmd)`: one string-keyed parameter of an initialised
// device read or written; one reply each.
CORVIX_EXPORT Coroutine doGetParam(nb::object self, nb::object cmd);
CORVIX_EXPORT Coroutine doSetParam(nb::object self, nb::object cmd);
// `_do_set_tonara_mode(cmd)`, `_do_set_tonara_app_control(cmd)`: the device command passed
// on; "OK" when the device answers with data. One reply each.
CORVIX_EXPORT Coroutine doSetTonaraMode(nb::object self, nb::object cmd);
CORVIX_EXPORT Coroutine doSetTonaraAppControl(nb::object self, nb::object cmd);

// --- the host's queues' pipes written in place (data_pipe_py.cpp) ----------------------------

// Puts a message into a multiprocessing queue by writing its pipe from the calling thread,
// as the queue's feeder thread would; with the interpreter lock.
// NotInPlace: nothing was done, put() must carry it (another class of queue, a closed one,
// or one whose feeder thread runs). Full: no slot or no room in the pipe within
// `waitSeconds` (none: no wait), or, with `atOnceOnly`, a frame too large for the pipe to
// take without waiting for its reader. Other failures raise, the message not written.
enum class InPlace { Written, Full, NotInPlace };
CORVIX_EXPORT InPlace putInPlace(nb::handle queue, nb::handle message, std::optional<double> waitSeconds,
                                     bool atOnceOnly = false);
// Asks for more room in a multiprocessing queue's pipe, where the system allows it, so that
// a burst waits in the pipe rather than in its writer. Failures pass quietly.
CORVIX_EXPORT void widenQueuePipe(nb::handle queue);

// --- intake, dispatcher, shutdown clean-up (dispatcher_py.cpp) ------------------------------

CORVIX_EXPORT Coroutine mainLoop(nb::object self);
// The body of the thread that reads the command queue for `mainLoop`: each item (a burst
// at once) handed to `loop` in queue order, until `stop` (the read end of a pipe) turns
// readable or the worker exits. A queue that breaks puts its error in the list `failure`,
// which ends the intake, and wakes the main loop.
CORVIX_EXPORT void readCommands(nb::handle self, nb::handle loop, nb::handle stop, nb::handle failure);
// Has the main loop look at the exit and the intake at once; on the main loop.
CORVIX_EXPORT void wakeMainLoop(nb::handle self);
// The same from any thread, a signal handler included: posted to the main loop, when it runs.
CORVIX_EXPORT void wakeMainLoopSoon(nb::handle self);
// What "terminate" does: the exit flag, the shutdown clock, and the main loop and the
// publisher woken to see them; on the main loop.
CORVIX_EXPORT void beginExit(nb::handle self);
CORVIX_EXPORT Coroutine handleCommand(nb::object self, nb::object cmd);
CORVIX_EXPORT Coroutine cleanupAllDevices(nb::object self);

// --- worker life (worker_life_py.cpp) -------------------------------------------------------

CORVIX_EXPORT void initWorker(nb::handle self, nb::handle cmdQueue, nb::handle resultQueue, nb::handle dataQueue,
                nb::handle logDir, nb::handle fileOutputEnabled, nb::handle debugEnabled,
                nb::handle controllerLogPath);
CORVIX_EXPORT void runWorker(nb::handle self);
// Whether the application that started this worker has ended (always false for a worker
// not started as a child process).
CORVIX_EXPORT bool applicationGone(nb::handle self);
CORVIX_EXPORT Coroutine runMain(nb::object self);
// The moment the shutdown must be over by (monotonic seconds), or none while the worker
// runs. Set when the intake loop first sees the exit flag.
CORVIX_EXPORT std::optional<double> shutdownDeadline(nb::handle self);
CORVIX_EXPORT void startShutdownClock(nb::handle self);
// Seconds left for a step that leaves `reserve` seconds to the steps after it, at most
// `limit`; `limit` itself when no shutdown runs.
CORVIX_EXPORT double shutdownAllowance(nb::handle self, double limit, double reserve);

// --- scanning (scanning_py.cpp) -------------------------------------------------------------

CORVIX_EXPORT nb::object extractMac(nb::handle device, nb::handle adv);
CORVIX_EXPORT nb::object serializeDevice(nb::handle device, nb::handle adv);
CORVIX_EXPORT bool matchDevice(nb::handle device, nb::handle adv);
// heard[device.address] = (device, adv, the monotonic moment): what a one-shot round heard.
CORVIX_EXPORT void hearAdvertisement(nb::handle heard, nb::handle device, nb::handle adv);
CORVIX_EXPORT nb::list processBleDevices(nb::handle self, nb::handle found);
CORVIX_EXPORT void initScanner(nb::handle self, nb::handle kwargs);
// `scanId`: the request's own id, which its answer carries back; None when it names none.
CORVIX_EXPORT Coroutine doScanOnce(nb::object self, nb::object period, nb::object scanId);
CORVIX_EXPORT Coroutine doStartScan(nb::object self, nb::object period);
// "stop_scan": the periodic rounds asked for so far end at once, each with an empty result.
CORVIX_EXPORT void stopPeriodicScans(nb::handle self);
// How many "stop_scan" commands the worker has handled.
CORVIX_EXPORT int64_t stopCount(nb::handle self);
CORVIX_EXPORT Coroutine runScanRoundOnDongleLoop(nb::object self, nb::object period, nb::object spec, nb::object kwargs,
                                   nb::object once);
CORVIX_EXPORT Coroutine runScanRound(nb::object self, nb::object period, nb::object spec, nb::object kwargs, nb::object once);
CORVIX_EXPORT Coroutine noteScanRoundResult(nb::object self, nb::object spec, nb::object deviceCount);

// --- dongle lending (lending_py.cpp) --------------------------------------------------------

CORVIX_EXPORT nb::tuple scanDongleKwargs(nb::handle self);
// Whether the last scanDongleKwargs on the calling thread left the free dongle to a waiting
// connect; cleared by the read. Its (None, None) reads as "no free dongle" otherwise.
CORVIX_EXPORT bool takeScanGaveWay();
CORVIX_EXPORT nb::tuple assignDongle(nb::handle self, nb::handle mac);
CORVIX_EXPORT Coroutine waitScanDongleRelease(nb::object self, nb::object mac, nb::object timeoutSeconds);
CORVIX_EXPORT void releaseDongle(nb::handle self, nb::handle mac);
// Gives back one loan (a spec as `_assign_dongle` lent it) of the MAC: a loan already given
// back is left alone, and a newer loan of the MAC stays lent.
CORVIX_EXPORT void releaseLoan(nb::handle self, nb::handle mac, nb::handle loan);
CORVIX_EXPORT void retryPendingScan(nb::handle self);
CORVIX_EXPORT Coroutine discardDongleTransport(nb::object spec);
// Resets the controller of each dongle of the pool, all at once and bounded: a controller
// keeps the links of a host that went away, whose sensors then never advertise. A dongle
// that cannot be opened (another program holds it) is left as it is.
CORVIX_EXPORT Coroutine resetDongles(nb::object self);

// --- hot-plug (hotplug_py.cpp) --------------------------------------------------------------

CORVIX_EXPORT void onDongleSpecsChanged(nb::handle self, nb::handle newSpecs, nb::handle topology);
CORVIX_EXPORT void applyDongleSpecs(nb::handle self, nb::handle newSpecs, nb::handle topology);
CORVIX_EXPORT void handleDongleDeparted(nb::handle self, nb::handle departedSpecs);
// What follows a change of the pool on the main loop: departures handled, transports of
// the dongles that left discarded, the parked scan and the given-up reconnects retried.
// Shared by the dongle release and the hot-plug handling.
// Discards a dongle's cached transport in a task of this thread's running loop; without
// one the transport is left for the exit to close.
CORVIX_EXPORT void scheduleDiscard(nb::handle self, nb::handle spec);
CORVIX_EXPORT void discardDepartedTransports(nb::handle self, const std::vector<nb::object>& oldSpecs, nb::handle pool);

}  // namespace corvix::radiohive
