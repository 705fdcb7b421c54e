// The worker's event loops beside its main loop, each on a daemon thread of its own that
// `threading` names: "scan_event", "armvale_event", and per device MAC "<MAC>_event" and
// "<MAC>_data_event". Made at first need, once; only shutdown stops them. A loop is closed
// once its thread has ended, so that its selector and wake-up descriptors go with it; the
// loops stopped together are closed together, after all their threads have ended, as work
// of one may still post to another until then.
#include <algorithm>

#include "pyasync/event_loop.h"
#include "pyutil/call_py.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

constexpr double kDeviceThreadJoinSeconds = 2.0;

// A loop on a new named thread whose body is the kit's loop runner, looked up now.
pyasync::LoopThread startLoop(const std::string& name, pyasync::LoopKind kind = pyasync::LoopKind::Asyncio) {
  return pyasync::startLoopThread(name, nb::module_::import_("sensor.kitbag").attr("start_loop"), kind);
}

nb::object ensureSharedLoop(nb::handle self, const char* loopField, const char* threadField, const char* name) {
  nb::object loop = field(self, loopField);
  if (loopOpen(loop)) return loop;
  pyasync::LoopThread started = startLoop(name);
  setField(self, loopField, started.loop);
  setField(self, threadField, started.thread);
  return started.loop;
}

// Tasks still on a loop when it stops would stay pending for good (and be reported when
// collected): they are cancelled and given a moment first.
constexpr double kTaskGraceSeconds = 0.5;

// The first steps of stopping a device's loops: its battery task cancelled on its command
// loop, both loops taken out of the registries and asked to stop. Gives the loops with
// their threads, to be awaited and closed.
std::vector<pyasync::LoopThread> releaseDeviceLoops(nb::handle self, nb::handle mac) {
  nb::object loops = field(self, "_event_loops");
  loggedStep([&] {
    nb::object task = field(self, "_battery_tasks").attr("pop")(mac, nb::none());
    if (task.is_none()) return;
    nb::object loop = loops.attr("get")(mac);
    if (loopOpen(loop)) loop.attr("call_soon_threadsafe")(task.attr("cancel"));
  });
  std::vector<pyasync::LoopThread> stopped;
  for (auto [loopField, threadField] : {std::pair{"_data_event_loops", "_data_event_threads"},
                                        std::pair{"_event_loops", "_event_threads"}}) {
    nb::object loop = field(self, loopField).attr("pop")(mac, nb::none());
    nb::object thread = field(self, threadField).attr("pop")(mac, nb::none());
    loggedStep([&] { requestStop(loop); });
    if (!thread.is_none() || !loop.is_none()) stopped.push_back({loop, thread});
  }
  field(self, "_cleanup_locks").attr("pop")(mac, nb::none());
  return stopped;
}

void joinThread(nb::handle thread, double seconds) {
  loggedStep([&] {
    if (!thread.is_none() && truth(thread.attr("is_alive")())) thread.attr("join")(seconds > 0 ? seconds : 0.0);
  });
}

}  // namespace

void closeEndedLoops(const std::vector<pyasync::LoopThread>& stopped) {
  for (const pyasync::LoopThread& pair : stopped) {
    // A loop whose thread is still in it cannot be closed; it ends with the process.
    loggedStep([&] {
      const bool ended = pair.thread.is_none() || !truth(pair.thread.attr("is_alive")());
      if (ended && loopOpen(pair.loop) && !truth(pair.loop.attr("is_running")())) pair.loop.attr("close")();
    });
  }
}

void requestStop(nb::handle loop) {
  if (loopOpen(loop)) pyasync::requestLoopShutdown(loop, kTaskGraceSeconds);
}

nb::object ensureScanLoop(nb::handle self) {
  return ensureSharedLoop(self, "_scan_event_loop", "_scan_event_thread", "scan_event");
}

nb::object ensureArmvaleLoop(nb::handle self) {
  return ensureSharedLoop(self, "_armvale_event_loop", "_armvale_event_thread", "armvale_event");
}

void ensureDeviceLoops(nb::handle self, nb::handle mac) {
  nb::object commandLoop = field(self, "_event_loops").attr("get")(mac);
  nb::object dataLoop = field(self, "_data_event_loops").attr("get")(mac);
  nb::object locks = field(self, "_cleanup_locks");
  if (loopOpen(commandLoop) && loopOpen(dataLoop)) {
    if (!truth(locks.attr("__contains__")(mac))) locks[mac] = newCleanupLock();
    return;
  }
  const std::string name = text(mac);
  pyasync::LoopThread command = startLoop(name + "_event");
  ensureArmvaleLoop(self);
  // The pump's pauses wake this loop a hundred times a second.
  pyasync::LoopThread data = startLoop(name + "_data_event", pyasync::LoopKind::Data);
  field(self, "_event_loops")[mac] = command.loop;
  field(self, "_event_threads")[mac] = command.thread;
  field(self, "_data_event_loops")[mac] = data.loop;
  field(self, "_data_event_threads")[mac] = data.thread;
  locks[mac] = newCleanupLock();
}

void stopDeviceLoops(nb::handle self, nb::handle mac) {
  const std::vector<pyasync::LoopThread> stopped = releaseDeviceLoops(self, mac);
  for (const pyasync::LoopThread& pair : stopped) joinThread(pair.thread, kDeviceThreadJoinSeconds);
  closeEndedLoops(stopped);
}

void stopDeviceLoopsTogether(nb::handle self, const std::vector<nb::object>& macs, double deadline,
                             std::vector<pyasync::LoopThread> alsoStopped) {
  std::vector<pyasync::LoopThread> stopped = std::move(alsoStopped);
  for (const nb::object& mac : macs)
    for (pyasync::LoopThread& pair : releaseDeviceLoops(self, mac)) stopped.push_back(std::move(pair));
  for (const pyasync::LoopThread& pair : stopped)
    joinThread(pair.thread, std::min(kDeviceThreadJoinSeconds, deadline - monotonicSeconds()));
  closeEndedLoops(stopped);
}

}  // namespace corvix::radiohive
