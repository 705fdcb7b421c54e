"""The controller's aligned start of several devices, end to end.

Four simulated devices of both chip types (two TVZ, two RFSTAR, all streaming EMG), each
on a virtual dongle of its own, found, connected and initialised through the controller;
then 20 times `multiStartDataNotification` for all four and `multiStopDataNotification`
after each. Figures: the spread of the devices' first-packet delays (largest minus
smallest) of the worker's first attempt, as its controller line reports it, and of the
streams the application receives (the delays its first blocks carry); how many starts
needed more than one attempt; the time the call takes.
"""

from __future__ import annotations

import asyncio
import logging
import pathlib
import re
import statistics
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
for path in (REPO, REPO / "tests" / "python"):
    if str(path) not in sys.path:
        sys.path.append(str(path))

from bench_radiohive_multi_start import DEVICES, P95_TARGET_MS, STARTS, percentile  # noqa: E402
from dongle_hook import plug_for_processes  # noqa: E402
from emulator_fixture import start_emulator  # noqa: E402
from multi_start_rig import device_specs  # noqa: E402
from sensor import kitbag  # noqa: E402
from sensor.fleetdesk import FleetdeskInstance  # noqa: E402
from sensor.scrivlet import Scrivlet  # noqa: E402

ATTEMPT_LINE = re.compile(r"\[Radiohive\] multi_start attempt (\d+): delays=.*, dispersion=(-?\d+)ms")


def connected(controller, macs):
    found = set()
    while not set(macs) <= found:
        found |= {record.Address for record in controller.scan(800)}
    devices = [controller.getSensor(mac) for mac in macs]

    async def ready():
        assert await asyncio.gather(*(d.asyncConnect() for d in devices)) == [True] * len(devices)
        assert await asyncio.gather(*(d.asyncInit(10, 0) for d in devices)) == [True] * len(devices)

    asyncio.run(ready())
    return devices


def let_go(controller):
    """Disconnects the controller's devices and ends its worker. Not its terminate, which
    ends the kit for this process: the benchmarks may share one."""
    for device in list(controller._probelines.values()):
        device._destroy()
    controller._radiodock.stop()
    controller._radiodock_started = False


def attempt_lines(log_path, offset):
    """The worker's attempt lines written to the controller log since `offset`."""
    with open(log_path, encoding="utf-8", errors="replace") as log:
        log.seek(offset)
        text = log.read()
        return [(int(a), int(d)) for a, d in ATTEMPT_LINE.findall(text)], log.tell()


def main():
    logging.getLogger("bumble").addHandler(logging.NullHandler())
    args = ["--kit-controllers", str(DEVICES)]
    for spec in device_specs("BENCH-FDM", DEVICES, "BE:AC:00:00:1D:"):
        args += ["--device", spec]
    worker_spreads, stream_spreads, retried, calls = [], [], 0, []
    with tempfile.TemporaryDirectory() as scratch, start_emulator(args) as emulator:
        undo = plug_for_processes(scratch, emulator.transports)
        kitbag.checkRunLoop()
        controller = FleetdeskInstance
        # The worker writes its lines into the controller log only with its debug switch on,
        # which it takes from this process when it starts; this process's own debug lines
        # are off again once the worker runs.
        logging_before = Scrivlet.get_log_dir(), Scrivlet.is_file_output_enabled(), Scrivlet.is_debug_enabled()
        Scrivlet.set_log_dir(scratch, True)
        Scrivlet.set_debug_enabled(True, str(pathlib.Path(scratch) / "controller.log"))
        controller._ensure_radiodock()
        Scrivlet._debug_enabled = False
        try:
            devices = connected(controller, [d["mac"] for d in emulator.devices])
            first_blocks, arrived = {}, threading.Event()

            def on_data(device, blocks):
                first_blocks.setdefault(device.BLEDevice.Address, blocks[0])
                if len(first_blocks) == len(devices):
                    arrived.set()

            for device in devices:
                device.onDataCallback = on_data
            log_path = Scrivlet.get_controller_log_path()
            _, offset = attempt_lines(log_path, 0)
            for _ in range(STARTS):
                first_blocks.clear()
                arrived.clear()
                began = time.monotonic()
                results = controller.multiStartDataNotification(devices)
                calls.append((time.monotonic() - began) * 1000)
                assert all(results.values()), results
                assert arrived.wait(10)
                delays = [block.getDelay() for block in first_blocks.values()]
                stream_spreads.append(max(delays) - min(delays))
                time.sleep(0.1)
                assert all(controller.multiStopDataNotification(devices).values())
                attempts, deadline = [], time.monotonic() + 5
                while not attempts and time.monotonic() < deadline:  # the worker writes its log lines itself
                    time.sleep(0.05)
                    attempts, offset = attempt_lines(log_path, offset)
                worker_spreads.append(next(spread for number, spread in attempts if number == 1))
                retried += any(number > 1 for number, _ in attempts)
        finally:
            let_go(controller)
            undo()
            # Benchmarks may share one process: the next one logs as before.
            log_dir, file_output, debug = logging_before
            Scrivlet.set_debug_enabled(debug)
            Scrivlet.set_log_dir(log_dir, file_output)
    p95 = percentile(worker_spreads, 0.95)
    print(f"controller's aligned start of {DEVICES} devices (TVZ and RFSTAR) on {DEVICES} dongles, {STARTS} starts: "
          f"first-attempt first-packet dispersion median {statistics.median(worker_spreads):.1f} ms, p95 {p95} ms, "
          f"max {max(worker_spreads)} ms (target p95 <= {P95_TARGET_MS} ms "
          f"{'met' if p95 <= P95_TARGET_MS else 'NOT met'}); delivered streams' delay spread median "
          f"{statistics.median(stream_spreads):.1f} ms, max {max(stream_spreads)} ms; starts needing a retry: "
          f"{retried}; call took median {statistics.median(calls):.1f} ms, max {max(calls):.1f} ms")


if __name__ == "__main__":
    main()
