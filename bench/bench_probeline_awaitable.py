"""Awaitable twins against their blocking forms.

The awaitable form hands its work to the kitbag loop as the blocking form does, and its
caller's loop is woken when the work ends. Two pairs, each measured CALLS times in
alternation, the awaitable form awaited on an application loop of the main thread while
the kitbag loop runs on a thread of its own:
- a bare kitbag call of a coroutine that returns at once: `sync_call` against `async_call`;
- a parameter read of one simulated device on a virtual dongle, through the controller's
  device object: `getParam` against `asyncGetParam`.
Figures: p50 and p99 of each form and the ratio of awaitable to blocking at p50. Target:
an awaitable twin within 2 ms of its blocking form at p50.
"""

from __future__ import annotations

import asyncio
import logging
import pathlib
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
HERE = REPO / "bench"
for path in (HERE, REPO, REPO / "tests" / "python"):
    if str(path) not in sys.path:
        sys.path.append(str(path))

from bench_fleetdesk_multi_start import connected, let_go  # noqa: E402
from bench_radiohive_get_param import percentile  # noqa: E402
from dongle_hook import plug_for_processes  # noqa: E402
from emulator_fixture import start_emulator  # noqa: E402
from sensor import kitbag  # noqa: E402
from sensor.fleetdesk import FleetdeskInstance  # noqa: E402

CALLS = 300
TARGET_EXTRA_MS = 2.0
MAC = "BE:AC:00:00:2A:01"
KEY = "NTF_EEG"


def compare(blocking, awaitable):
    """Milliseconds of each call of `blocking()` and of `await awaitable()`, alternating."""
    blocked, awaited = [], []

    async def timed():
        began = time.perf_counter()
        await awaitable()
        return (time.perf_counter() - began) * 1000

    loop = asyncio.new_event_loop()
    try:
        for _ in range(CALLS):
            began = time.perf_counter()
            blocking()
            blocked.append((time.perf_counter() - began) * 1000)
            awaited.append(loop.run_until_complete(timed()))
    finally:
        loop.close()
    return blocked, awaited


def report(label, blocking_name, awaitable_name, blocked, awaited, target=False):
    b50, a50 = percentile(blocked, 0.5), percentile(awaited, 0.5)
    line = (f"{label}: {blocking_name} p50 {b50:.2f} ms, p99 {percentile(blocked, 0.99):.2f} ms; "
            f"{awaitable_name} p50 {a50:.2f} ms, p99 {percentile(awaited, 0.99):.2f} ms; "
            f"awaitable/blocking {a50 / b50:.2f} ({a50 - b50:+.2f} ms")
    if target:
        line += f", target within {TARGET_EXTRA_MS:.0f} ms {'met' if a50 - b50 <= TARGET_EXTRA_MS else 'NOT met'}"
    print(line + f"; {CALLS} calls each)")


def main():
    logging.getLogger("bumble").addHandler(logging.NullHandler())
    kitbag.checkRunLoop()  # the kitbag loop on a thread of its own, apart from the application's

    async def nothing():
        return 1

    blocked, awaited = compare(lambda: kitbag.sync_call(nothing()), lambda: kitbag.async_call(nothing()))
    report("kitbag call of a coroutine that returns at once", "sync_call", "async_call", blocked, awaited)

    args = ["--kit-controllers", "1", "--device", f"chip=TVZ,name=BENCH-AWAIT,mac={MAC}"]
    controller = FleetdeskInstance
    with tempfile.TemporaryDirectory() as scratch, start_emulator(args) as emulator:
        undo = plug_for_processes(scratch, emulator.transports)
        try:
            [device] = connected(controller, [MAC])
            if device.getParam(KEY) is None:
                raise RuntimeError("the parameter read failed")
            blocked, awaited = compare(lambda: device.getParam(KEY), lambda: device.asyncGetParam(KEY))
        finally:
            let_go(controller)
            undo()
    report("device parameter read, 1 simulated device", "getParam", "asyncGetParam", blocked, awaited, target=True)


if __name__ == "__main__":
    main()
