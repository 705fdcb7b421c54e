// A time limit on one await, for bridge coroutine bodies.
#pragma once

#include <nanobind/nanobind.h>

#include "pyasync/coroutine.h"
#include "pyutil/export.h"

namespace corvix::pyasync {

namespace nb = nanobind;

// Awaits `awaitable` in the calling task for at most `seconds`, the way asyncio.timeout
// does: in place, without the extra task that asyncio.wait_for makes before Python 3.12.
// On expiry the awaitable is cancelled and TimeoutError is raised, its cause the
// CancelledError; a cancellation from elsewhere passes through unchanged. Outside a task
// it falls back to asyncio.wait_for.
CORVIX_EXPORT Coroutine awaitWithin(nb::object awaitable, double seconds);

}  // namespace corvix::pyasync
