// An asyncio selector loop whose iteration runs natively, and timers that native code arms
// on it.
//
// A streaming device's data loop wakes a hundred times a second for its pump's pause. Cold
// after 10 ms asleep, asyncio's iteration in Python (timeout, selector, timer heap, the
// handle's run, the next call_later) costs that loop more than the pump's own work. This
// class runs the same iteration natively; the pump's pauses are native timers on it, so an
// idle wake-up runs no Python code at all. Anything else on the loop (call_soon, call_later,
// readers, tasks) goes through asyncio's own handles exactly as before.
//
// Every function here needs the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include "pyasync/coroutine.h"

namespace corvix::pyasync {

namespace nb = nanobind;

// The class, a subclass of asyncio.SelectorEventLoop; made on first use. Its instances are
// plain asyncio loops to every caller.
CORVIX_EXPORT nb::handle nativeLoopClass();

// A new loop of that class where the platform has epoll, else asyncio.new_event_loop().
CORVIX_EXPORT nb::object newNativeLoop();

// On a loop of exactly that class: `callback()` is called on the loop's thread after `delay`
// seconds, in a copy of the current context, as loop.call_later would call it (an error goes
// to the loop's exception handler). Returns the timer's entry for cancelNativeTimer. Any other
// loop: an invalid object, and the caller uses call_later. Only from the loop's own thread,
// which is the one that waits for the timer.
CORVIX_EXPORT nb::object armNativeTimer(nb::handle loop, double delay, nb::handle callback);

// A timer that has not fired yet is not called; its references are dropped at once.
CORVIX_EXPORT void cancelNativeTimer(nb::handle entry);

}  // namespace corvix::pyasync
