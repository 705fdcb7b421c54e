// The link watchdog of a data context: the once-a-second check (_watchdog_cycle) with its
// stall report, raw-queue shedding, stream restart and reconnect request; the liveness
// probe of a silent link; the command-channel health count; and the one recovery of a
// half-dead link, the forced disconnect.
//
// Threads: the check runs on the "DataWatchdog-" thread with the interpreter lock; the
// restart, the probe and the forced disconnect run on the link's own loop
// (`armVale.armvale_event_loop`), posted there and never waited for. Flags and times are
// the context's atomics, written by one side and read by the other.
#pragma once

#include <nanobind/nanobind.h>

#include "parsewell/data_ctx_py.h"
#include "pyasync/coroutine.h"
#include "pyutil/export.h"

namespace corvix::parsewell {

// _restart_streaming(): stop, then start, on the link's loop.
CORVIX_EXPORT Coroutine restartStreaming(nb::object self);

// _check_liveness_probe(silence_elapsed) and _liveness_probe().
CORVIX_EXPORT void checkLivenessProbe(nb::object self, double silenceElapsed);
CORVIX_EXPORT Coroutine livenessProbe(nb::object self);

// note_command_channel_result(ok) and _force_half_dead_disconnect(reason).
CORVIX_EXPORT void noteCommandChannelResult(nb::object self, bool ok);
CORVIX_EXPORT Coroutine forceHalfDeadDisconnect(nb::object self, nb::str reason);

}  // namespace corvix::parsewell
