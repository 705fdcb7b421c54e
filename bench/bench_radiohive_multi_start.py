"""The worker's aligned start of several devices.

Four simulated devices of both chip types (two TVZ, two RFSTAR, all streaming EMG), each
on a virtual dongle of its own, connected and initialised as the worker does it; then 20
times a "multi_start_notification" for all four through the worker's dispatcher, and a
"multi_stop_notification" after each. Figures: the spread of the devices' first-packet
delays (largest minus smallest) of the first attempt, its median and p95, how many starts
needed more than one attempt, and the time from the command to its reply.
"""

from __future__ import annotations

import asyncio
import logging
import pathlib
import statistics
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
for path in (REPO, REPO / "tests" / "python"):
    if str(path) not in sys.path:
        sys.path.append(str(path))

import sensor.stickport as sp  # noqa: E402
from emulator_fixture import start_emulator  # noqa: E402
from multi_start_rig import Fleet, device_specs  # noqa: E402
from radiohive_support import local_worker, queued  # noqa: E402
from sensor.scrivlet import Scrivlet  # noqa: E402

STARTS = 20
DEVICES = 4
P95_TARGET_MS = 5.0


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(share * (len(ordered) - 1)))]


class ControllerLines(logging.Handler):
    """The worker's controller lines: each attempt's delays line carries its spread."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.lines = []

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("[Radiohive] multi_start attempt "):
            self.lines.append(message)


def command(worker, cmd):
    asyncio.run(worker._handle_command(cmd))
    return [m for m in queued(worker) if m["type"] == "command_result"]


def main():
    Scrivlet._debug_enabled = False  # as in production
    logging.getLogger("bumble").addHandler(logging.NullHandler())
    lines = ControllerLines()
    logging.getLogger("corvix_controller").addHandler(lines)
    args = ["--kit-controllers", str(DEVICES)]
    for spec in device_specs("BENCH-MS", DEVICES, "BE:AC:00:00:0E:"):
        args += ["--device", spec]
    spreads, retried, replies = [], 0, []
    with start_emulator(args) as emulator:
        sp._apply_bumble_patches()
        worker = local_worker()
        with Fleet(worker, emulator.devices, sp.BumbleBackend(emulator.transports)) as fleet:
            for _ in range(STARTS):
                lines.lines.clear()
                started = time.monotonic()
                [reply] = command(worker, {"type": "multi_start_notification", "cmd_id": "s",
                                           "device_macs": fleet.macs})
                replies.append((time.monotonic() - started) * 1000)
                assert reply["success"], reply
                Scrivlet._sync_logging()
                first = next(line for line in lines.lines if line.startswith("[Radiohive] multi_start attempt 1: "))
                spreads.append(int(first.rsplit("dispersion=", 1)[1][:-2]))
                retried += any(" failed, restarting: " in line for line in lines.lines)
                time.sleep(0.1)
                [reply] = command(worker, {"type": "multi_stop_notification", "cmd_id": "t",
                                           "device_macs": fleet.macs})
                assert reply["success"], reply
                time.sleep(0.05)
    p95 = percentile(spreads, 0.95)
    print(f"aligned start of {DEVICES} devices (TVZ and RFSTAR) on {DEVICES} dongles, {STARTS} starts: first-attempt "
          f"first-packet dispersion median {statistics.median(spreads):.1f} ms, p95 {p95} ms, max {max(spreads)} ms "
          f"(target p95 <= {P95_TARGET_MS} ms {'met' if p95 <= P95_TARGET_MS else 'NOT met'}); "
          f"starts needing a retry: {retried}; reply after median {statistics.median(replies):.1f} ms, "
          f"max {max(replies):.1f} ms")


if __name__ == "__main__":
    main()
