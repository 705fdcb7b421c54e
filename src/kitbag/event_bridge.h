// The kitbag loop and the calls that run a coroutine on it from other threads and loops.
//
// The state lives in the namespace of the module sensor.kitbag (`_runloop`,
// `_terminated`, `running_tasks`, ...), and every function here reads it by name at the
// moment of use, so an assignment from another module is seen by the next reader. All
// functions need the GIL; the blocking waits release it. In a child made by fork() after
// the kit started, the calls and Terminate refuse at once with an ERROR line: the loop is
// the parent's.
#pragma once

#include <nanobind/nanobind.h>

#include "pyasync/coroutine.h"
#include "pyutil/export.h"

namespace corvix::kitbag {

namespace nb = nanobind;

// Makes sure `_runloop` holds a running loop: keeps one that runs, else takes over the
// calling thread's running loop, else starts a private loop on the daemon thread
// "Fleetdesk event" (and returns 0.1 s later).
CORVIX_EXPORT void checkRunLoop();

// Shutdown: sets `_terminated`; a private kitbag loop has its tasks cancelled and is
// stopped, and its thread is joined for at most 3 seconds. Never raises an ordinary error.
CORVIX_EXPORT void terminate();

// Sets `_terminated` and wakes every awaitable call still waiting, which then gives up on
// work that has not ended. The kit's own shutdowns set the flag through here.
CORVIX_EXPORT void markTerminated();

// The kit's exit: sets `_terminated`, so calls still waiting elsewhere give up. A private
// kitbag loop is among the kit's loop threads, which the exit shuts down after this.
CORVIX_EXPORT void shutdownAtExit();

// On any thread: wakes the caller awaiting `waiter`, a future of its own loop, which that
// loop then sets to None unless it is done. A loop closed meanwhile has nobody waiting.
CORVIX_EXPORT void wakeWaiter(nb::handle waiter);

// Runs the USB dongle check of sensor.stickport and returns its text.
CORVIX_EXPORT nb::object checkSetupDongle();

// The time-out of syncCall and asyncCall as the public calls check one: a number of seconds
// within the kit's range (ValueError or TypeError naming `_timeout` otherwise), checked
// before anything starts; refused, `work` is closed, as it will never run.
CORVIX_EXPORT nb::float_ checkedTimeout(nb::handle timeout, nb::handle work);

// Runs `work` on `runloop` (the kitbag loop when none) under a time-out and blocks until it
// ends. Gives its result, or None after an ERROR line when it failed, timed out or was
// cancelled; work still unfinished when the call gives up is cancelled before it returns.
CORVIX_EXPORT nb::object syncCall(nb::object work, nb::object timeout, nb::object runloop);

// The awaitable twin of syncCall: the awaiting loop is woken when the work ends, holding no
// thread meanwhile. After shutdown it stops waiting, cancels unfinished work and gives None;
// a cancelled caller leaves the work running.
CORVIX_EXPORT pyasync::Coroutine asyncCall(nb::object work, nb::object timeout, nb::object runloop);

// Posts a coroutine to `runloop` (the kitbag loop when none) without waiting; its outcome
// is never reported.
CORVIX_EXPORT void asyncExec(nb::object work, nb::object runloop);

// Default time-out of the calls, in seconds.
inline constexpr int kDefaultTimeout = 10;
// Capacities of the queues between the worker and the application.
inline constexpr int kResultQueueMaxSize = 2000;
inline constexpr int kDataQueueMaxSize = 2000;

}  // namespace corvix::kitbag
