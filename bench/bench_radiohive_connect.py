"""A device's way to "Ready" through the worker, as the host sees it.

Four simulated devices (two of each chip type), each on a virtual dongle of its own (one
of the emulator's controllers), a spawned worker with real queues:

1. Scan record to "Ready": from the "connect" command of a listed device to its "Ready"
   event, each device in turn; median and worst.
2. Dropped link back to "Ready": from the link's end at the radio to the "Ready" of its
   automatic reconnect; median and worst, and what is left once the reconnect's own
   delays (its 1.0 s before the attempt and its 1.0 s settle) are taken off. Target:
   within 3 s beyond those delays.
"""

from __future__ import annotations

import os
import pathlib
import queue
import statistics
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
for path in (REPO / "tests" / "python", REPO):
    if str(path) not in sys.path:
        sys.path.append(str(path))

ROUNDS = 3
BEYOND_DELAYS_TARGET = 3.0
DEVICES = [("TVZ", "C0:BE:00:00:0E:01"), ("RFSTAR", "C0:BE:00:00:0E:02"),
           ("TVZ", "C0:BE:00:00:0E:03"), ("RFSTAR", "C0:BE:00:00:0E:04")]


def wait_for(worker, predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            message = worker.results.get(timeout=0.05)
        except queue.Empty:
            continue
        if predicate(message):
            return message
    raise RuntimeError("no matching message in time")


def ready(mac):
    return lambda m: m["type"] == "state_changed" and m["device_mac"] == mac and m["state"] == "Ready"


def main():
    from dongle_hook import ENV_FILE, SITE_DIR, VirtualDongles, install
    from radiohive_support import SpawnedWorker
    from tools.emulator.launch import start_emulator

    args = ["--kit-controllers", str(len(DEVICES))]
    for chip, mac in DEVICES:
        args += ["--device", f"chip={chip},name=BENCH-{mac[-2:]},mac={mac}"]
    with tempfile.TemporaryDirectory() as scratch, start_emulator(args) as emulator:
        dongles = VirtualDongles(pathlib.Path(scratch) / "dongles.json", emulator.transports)
        undo = install(dongles.path)
        os.environ[ENV_FILE] = str(dongles.path)
        os.environ["PYTHONPATH"] = os.pathsep.join([str(SITE_DIR), os.environ.get("PYTHONPATH", "")])
        for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
            os.environ.pop(name, None)
        to_ready, back = [], []
        try:
            with SpawnedWorker(scratch, debug=False) as worker:
                records = {}
                while len(records) < len(DEVICES):
                    worker.send(type="scan_once", period=800)
                    found = wait_for(worker, lambda m: m["type"] == "scan_once_result")["devices"]
                    records.update((r["mac"], r) for r in found)
                for round_ in range(ROUNDS):
                    for index, (_, mac) in enumerate(DEVICES):
                        record = records[mac]
                        began = time.monotonic()
                        worker.send(type="connect", cmd_id=f"{mac}-{round_}", device_mac=mac,
                                    device_address=record["address"], service_data=record["service_data"])
                        wait_for(worker, ready(mac))
                        to_ready.append(time.monotonic() - began)
                        began = time.monotonic()
                        emulator.call("drop_link", device=index)
                        wait_for(worker, ready(mac))
                        back.append(time.monotonic() - began)
                        worker.send(type="disconnect", cmd_id=f"d-{mac}-{round_}", device_mac=mac)
                        wait_for(worker, lambda m: m.get("cmd_id") == f"d-{mac}-{round_}")
                worker.terminate()
        finally:
            undo()
    delays = 2.0
    beyond = max(back) - delays
    verdict = "met" if beyond <= BEYOND_DELAYS_TARGET else "NOT met"
    print(f"radiohive scan record to Ready: median {statistics.median(to_ready):.2f} s, "
          f"worst {max(to_ready):.2f} s ({len(to_ready)} connects, 4 devices on 4 virtual dongles)")
    print(f"radiohive dropped link back to Ready: median {statistics.median(back):.2f} s, worst {max(back):.2f} s; "
          f"worst beyond the {delays:.1f} s of delays {beyond:.2f} s (target <= {BEYOND_DELAYS_TARGET:.1f} s {verdict})")


if __name__ == "__main__":
    main()
