// Event loops on threads of their own, and calls into them from other threads.
//
// Every function here needs the GIL on entry. runOnLoop releases it while it waits and holds
// it again when it returns or raises; errors come out as nb::python_error.
#pragma once

#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "pyasync/coroutine.h"

namespace corvix::pyasync {

namespace nb = nanobind;

// An asyncio loop and the threading.Thread that runs it.
struct LoopThread {
  nb::object loop;
  nb::object thread;
};

// Body of a loop thread: makes `loop` the thread's current event loop and runs it until it is
// stopped. Returns without closing it, but for a loop whose shutdown was asked on this very
// thread (shutdownLoopThread), whose owner could not wait to close it.
CORVIX_EXPORT void runLoop(nb::handle loop);

// The thread body to give a threading.Thread that runs an event loop: a function
// `start_loop(loop)` (of `module` when given) that does what runLoop does.
CORVIX_EXPORT nb::object loopRunner(nb::handle module);

// The kinds of loop the kit makes: asyncio's own, or a device's data loop (newDataLoop).
enum class LoopKind { Asyncio, Data };

// A new loop for a device's data loop, which runs only the pump and wakes at its every
// pause: uvloop's where uvloop imports (a wake-up costs less there), asyncio's own
// otherwise. Sets no loop policy.
CORVIX_EXPORT nb::object newDataLoop();

// Creates a new event loop of `kind` and starts a daemon threading.Thread named `name`
// (visible in threading.enumerate()) whose body is `body(loop)`, runLoop when no body is
// given. The loop may not be running yet when this returns; work posted to it waits until
// it is. The kit's exit shuts the thread down (shutdownLoopThread) if it still runs then.
CORVIX_EXPORT LoopThread startLoopThread(const std::string& name, nb::handle body = nb::handle(),
                                         LoopKind kind = LoopKind::Asyncio);

// Asks the loop to stop (thread-safe) and joins its thread for at most `joinTimeoutSeconds`.
// True when the thread has ended. The loop is left open: closing it is the owner's business.
CORVIX_EXPORT bool stopLoopThread(const LoopThread& loopThread, double joinTimeoutSeconds);

// Counts a loop thread started elsewhere among the kit's own: the kit's exit shuts it down
// (shutdownLoopThread) if it still runs then. Holds it weakly.
CORVIX_EXPORT void ownLoopThread(const LoopThread& loopThread);

// Asks `loop`, running on another thread, to cancel its tasks, give them `graceSeconds` to
// end and then stop; returns at once. Nothing happens to a closed loop.
CORVIX_EXPORT void requestLoopShutdown(nb::handle loop, double graceSeconds);

// The end of a loop thread at the kit's exit: cancels the loop's tasks and gives them half
// of `joinTimeoutSeconds` to end, stops the loop, and joins its thread for at most
// `joinTimeoutSeconds`. True when the thread has ended. The loop is left open. On the
// loop's own thread it only asks for the end, which comes once control returns to the
// loop, and answers false: the thread's body (runLoop) closes that loop once it stops.
CORVIX_EXPORT bool shutdownLoopThread(const LoopThread& loopThread, double joinTimeoutSeconds);

// Submits a coroutine object to `loop`, which runs on another thread, without waiting
// (asyncio.run_coroutine_threadsafe). Returns the concurrent.futures.Future. Anything but a
// coroutine object is refused with TypeError and nothing is posted.
CORVIX_EXPORT nb::object postToLoop(nb::handle loop, nb::handle coroutine);

// What runOnLoop does when its wait runs out.
enum class OnTimeout { CancelWork, LeaveWork };

// Runs `work` on `loop` (running on another thread) and blocks the calling thread, GIL
// released, until it finishes: returns its result or raises its exception (a cancelled work
// raises concurrent.futures.CancelledError). `work` is a coroutine object or any awaitable,
// which is awaited on the loop (an object that is not awaitable fails there with TypeError).
// After `timeoutSeconds` (none: no limit) raises TimeoutError, having cancelled the work unless
// told to leave it running. Signals (KeyboardInterrupt on the main thread) end the wait too,
// cancelling the work. Called on the loop's own thread it cannot finish before the time-out.
CORVIX_EXPORT nb::object runOnLoop(nb::handle loop, nb::handle work, std::optional<double> timeoutSeconds,
                     OnTimeout onTimeout = OnTimeout::CancelWork);

}  // namespace corvix::pyasync
