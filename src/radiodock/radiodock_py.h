// The worker host `Radiodock` as the interpreter sees it: the three queues to and from the
// BLE worker, the worker process, the loop threads "Radiodock cmd" and "Radiodock result",
// the table of requests waiting for their replies, and the callback slots the controller
// binds.
//
// Conventions of every file here
// - Every operation runs with the interpreter lock held; the waits give it up. The host's
//   Python references are members of the bound object, shown to the collector.
// - Module constants are read from `sensor.radiodock` at each use.
// - Log lines carry the tag "Radiodock" and go to the logging facility without the
//   interpreter's lock.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/at_fork.h"
#include "base/mutex.h"
#include "pyasync/coroutine.h"
#include "pyutil/export.h"

namespace corvix::radiodock {

namespace nb = nanobind;
using pyasync::Coroutine;

inline constexpr const char* kLogTag = "Radiodock";

// One request waiting for its `command_result`.
struct PendingEntry {
  enum class Waiter { Event, Future };  // "async_event" (blocking form), "future"
  Waiter kind = Waiter::Future;
  nb::object waiter;     // lives on `loop`
  nb::object container;  // the blocking form's map the reply goes into; None otherwise
  nb::object loop;
  // Set once its requester has gone: the entry stays only for a late reply (its chip type,
  // its handler), until this monotonic moment.
  std::optional<double> keptUntil;
  // Called with the reply that comes once its requester has gone (the request is then
  // kept); none for most requests.
  nb::object onLateReply;
};

class CORVIX_EXPORT Radiodock final : public ForkParticipant {
 public:
  Radiodock();  // makes the three queues
  ~Radiodock();
  Radiodock(const Radiodock&) = delete;
  Radiodock& operator=(const Radiodock&) = delete;

  nb::object cmdQueue, resultQueue, dataQueue;
  nb::object worker;  // `_radiohive`
  bool started = false;
  bool shouldExit = false;
  bool queuesClosed = false;
  // The worker process ended while the host ran (seen by the intake): requests end empty
  // at once. Set anew by each start.
  std::atomic<bool> workerGone{false};
  nb::object resultLoop, resultThread, cmdLoop, cmdThread, consumeTask;
  nb::object onScanOnceResult, onScanResult, onDeviceMessage, onBackendInfo;
  // Called with each error message that names no device: a failed scan round.
  nb::object onScanError;
  // Called, without arguments, once the worker has ended by itself.
  nb::object onWorkerGone;

  // --- pending requests: every call holds the interpreter lock.
  void addPending(const std::string& id, PendingEntry entry);
  std::optional<PendingEntry> takePending(const std::string& id);
  // The requester of `id` has gone; its entry stays until `until` for a late reply.
  void keepPending(const std::string& id, double until);
  // (waiter_type, waiter, container, loop) by request id.
  nb::dict pendingView();
  // Wakes every request still waiting with no reply: the host is stopping.
  void abandonPending();

  // In a child made by fork(): drops the parent's worker, threads and requests, which are
  // not this process's, and starts over with queues of its own. Needs the interpreter lock.
  void forgetParentIfForked();

  int traverse(visitproc visit, void* arg);
  void clear();

  void holdForFork() override;
  void resumeInParent() override;
  void resumeInChild() override;

 private:
  Mutex pendingMutex_;
  std::unordered_map<std::string, PendingEntry> pending_ GUARDED_BY(pendingMutex_);
  std::atomic<bool> inheritedByFork_{false};
};

// --- helpers (host_py.cpp) -----------------------------------------------------------------

CORVIX_EXPORT Radiodock& hostOf(nb::handle self);
CORVIX_EXPORT nb::module_ radiodockModule();
CORVIX_EXPORT double constantSeconds(const char* name);
CORVIX_EXPORT void logError(std::string_view msg);
CORVIX_EXPORT void logWarning(std::string_view msg);
CORVIX_EXPORT void logController(std::string_view msg);
// At error level with the trace of `error`.
CORVIX_EXPORT void logException(std::string_view msg, const nb::python_error& error);
// A fresh set of the three queues.
CORVIX_EXPORT void makeQueues(Radiodock& host);
// Gives back the names of the queues' semaphores, which only a worker that has yet to open
// them needs. Left, the resource tracker reports them leaked on the application's stderr
// when the application is killed. Each goes by its own finalizer, run now.
CORVIX_EXPORT void giveBackQueueNames(Radiodock& host);
// TypeError unless `cmd` is a dict.
CORVIX_EXPORT void checkCommand(nb::handle cmd);
// In a child made by fork() after the kit started: the ERROR line that refuses `operation`,
// and true. The queues lead to the parent's worker, and queues of the child's own would be
// left to the resource tracker when it ends by os._exit.
CORVIX_EXPORT bool refusedInForkedChild(std::string_view operation);
// Completes a request's future with `reply` unless it is done (run on its loop), and that
// call as a function to post.
CORVIX_EXPORT void completeWaiter(nb::handle waiter, nb::handle reply);
CORVIX_EXPORT nb::handle completeWaiterFunction();
// The same for a request with a late-reply handler: a waiter already cancelled hands the
// reply to `onLateReply` instead.
CORVIX_EXPORT nb::handle completeOrLateFunction();

// The ERROR line that refuses `operation`, a blocking call made on one of `host`'s own
// threads ("Radiodock result", where the application's state-change callbacks run, or
// "Radiodock cmd"): its reply would have to pass the very thread that waits for it. It
// names what the call gives instead (`outcome`) and the way out: the awaitable `twin`
// (none when there is no such twin) or another thread. None on any other thread, and for a
// host that is None.
CORVIX_EXPORT std::optional<std::string> refusalOnHostThread(nb::handle host, std::string_view operation,
                                                            std::string_view outcome, const char* twin);

// --- life (host_py.cpp) --------------------------------------------------------------------

CORVIX_EXPORT void start(nb::handle self);
CORVIX_EXPORT void stop(nb::handle self);
CORVIX_EXPORT void startResultLoop(nb::handle self);
CORVIX_EXPORT void startCmdLoop(nb::handle self);
// The command loop, started anew when it is missing or closed; None once the host stops.
CORVIX_EXPORT nb::object ensureCmdLoop(nb::handle self);
CORVIX_EXPORT void stopResultLoop(nb::handle self);
CORVIX_EXPORT void stopCmdLoop(nb::handle self);
// The kit's exit: every host still started is stopped.
CORVIX_EXPORT void stopStartedHostsAtExit();

// --- requests (requests_py.cpp) --------------------------------------------------------------

CORVIX_EXPORT nb::dict sendCommandSync(nb::handle self, nb::handle cmd, nb::handle timeout);
// Checks its arguments at once; the wait is the coroutine's. A reply that comes after the
// awaiting caller has gone is handed to `onLateReply` (when given) on the thread that has it.
CORVIX_EXPORT nb::object sendCommandAsync(nb::handle self, nb::handle cmd, nb::handle timeout,
                                          nb::handle onLateReply = nb::handle());
// Hands `reply` to a request's late-reply handler; a failure there is logged.
CORVIX_EXPORT void passLateReply(nb::handle handler, nb::handle reply);

// --- intake (intake_py.cpp) ------------------------------------------------------------------

CORVIX_EXPORT Coroutine consumeResults(nb::object self);
CORVIX_EXPORT void dispatchMessage(nb::handle self, nb::handle msg);
CORVIX_EXPORT void handleCommandResult(nb::handle self, nb::handle msg);

// --- commands without reply (commands_py.cpp) ------------------------------------------------

CORVIX_EXPORT void sendCommand(nb::handle self, nb::handle cmd);
CORVIX_EXPORT void scanOnce(nb::handle self, nb::handle period, nb::handle scanId);
CORVIX_EXPORT void startScan(nb::handle self, nb::handle period);
CORVIX_EXPORT void stopScan(nb::handle self);

}  // namespace corvix::radiodock
