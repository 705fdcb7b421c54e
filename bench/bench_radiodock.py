"""The worker host's round trips and data path, with the worker a spawned child.

1. Round trip when idle: "cancel_reconnect" (answered inline by the worker) through
   `Radiodock.send_command_sync`, p50 and p99; with the real worker, whose command intake
   pauses 50 ms whenever its queue is empty, and with a stand-in that blocks on its queue,
   which leaves the host's own share.
2. Data path: from the worker's publishing of a "sigframe" message to the host's
   `on_device_message`, p50 and p99, one message every 2 ms; through the host's intake,
   which waits on both queues at once, and, for comparison, through an intake that reads
   the result queue with a 20 ms timed read before it looks at the data queue.
"""

from __future__ import annotations

import json
import os
import pathlib
import queue
import random
import statistics
import subprocess
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
HERE = pathlib.Path(__file__).resolve().parent
for path in (REPO / "tests" / "python", HERE):
    if str(path) not in sys.path:
        sys.path.append(str(path))

MAC = "BE:AD:00:00:00:01"
DATA_MESSAGES = 1000
DATA_INTERVAL = 0.002


def quiet_worker_settings():
    """No log files, no debug lines: the worker's settings come from this process's."""
    from sensor.scrivlet import Scrivlet

    Scrivlet.set_debug_enabled(False, None)
    Scrivlet.set_log_dir(None, False, None)
    os.environ["CORVIX_BLE_BACKEND"] = "bleak"  # no dongle scan, no hot-plug monitor
    os.environ.pop("CORVIX_BUMBLE_TRANSPORT", None)


def percentiles(values_ms):
    values = sorted(values_ms)
    return statistics.median(values), values[max(0, int(len(values) * 0.99) - 1)]


def round_trips(worker_class, count, longest_pause):
    import sensor.radiodock as radiodock

    radiodock.Radiohive = worker_class
    host = radiodock.Radiodock()
    host.start()
    try:
        cmd = {"type": "cancel_reconnect", "device_mac": MAC}
        assert host.send_command_sync(dict(cmd), 30)["success"]  # the worker is up
        times = []
        for _ in range(count):
            time.sleep(random.uniform(0.001, longest_pause))  # any phase of the worker's idle pause
            began = time.perf_counter_ns()
            reply = host.send_command_sync(dict(cmd), 10)
            times.append((time.perf_counter_ns() - began) / 1e6)
            assert reply["success"], reply
    finally:
        host.stop()
    return percentiles(times)


def data_path_host():
    import sensor.radiodock as radiodock
    from radiodock_publishing_worker import PublishingWorker

    radiodock.Radiohive = PublishingWorker
    host = radiodock.Radiodock()
    latencies = []
    host.on_device_message = lambda mac, msg: (
        latencies.append((time.perf_counter_ns() - msg["t_ns"]) / 1e6) if msg["type"] == "sigframe" else None)
    host.start()
    try:
        reply = host.send_command_sync({"type": "replay_bin", "device_mac": MAC, "path": "-", "count": DATA_MESSAGES,
                                        "interval": DATA_INTERVAL}, 60)
        assert reply.get("result") == DATA_MESSAGES, reply
        deadline = time.monotonic() + 5
        while len(latencies) < DATA_MESSAGES and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        host.stop()
    assert len(latencies) == DATA_MESSAGES, len(latencies)
    return percentiles(latencies)


def data_path_polling_intake():
    """The same worker and queues, read by the intake cycle the host had before: a 20 ms
    timed read of the result queue, only then one of the data queue, a 1 ms pause when
    both were empty, then a drain of both."""
    from radiodock_publishing_worker import PublishingWorker
    from radiohive_support import SpawnedWorker

    worker = SpawnedWorker(cls=PublishingWorker, debug=False).start()
    latencies, reply, stop = [], [], threading.Event()

    def dispatch(msg):
        if msg["type"] == "sigframe":
            latencies.append((time.perf_counter_ns() - msg["t_ns"]) / 1e6)
        elif msg["type"] == "command_result":
            reply.append(msg)

    def timed(q):
        try:
            return q.get(timeout=0.02)
        except queue.Empty:
            return None

    def intake():
        while not stop.is_set():
            msg = timed(worker.results)
            if msg is None:
                msg = timed(worker.data)
            if msg is None:
                time.sleep(0.001)
                continue
            dispatch(msg)
            for q in (worker.results, worker.data):
                while True:
                    try:
                        dispatch(q.get_nowait())
                    except queue.Empty:
                        break

    thread = threading.Thread(target=intake)
    thread.start()
    try:
        worker.send(type="replay_bin", cmd_id="r", device_mac=MAC, path="-", count=DATA_MESSAGES,
                    interval=DATA_INTERVAL, reply_within=60.0)
        deadline = time.monotonic() + 60
        while (not reply or len(latencies) < DATA_MESSAGES) and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        stop.set()
        thread.join(5)
        worker.terminate()
        worker.stop()
    assert len(latencies) == DATA_MESSAGES, len(latencies)
    return percentiles(latencies)


def measure():
    from radiodock_support import EchoWorker
    from sensor.radiohive import Radiohive

    quiet_worker_settings()
    import sensor.sigframe  # noqa: F401  (an application has it loaded: the first block would wait for it)

    return {
        "real": round_trips(Radiohive, 100, 0.06),
        "echo": round_trips(EchoWorker, 2000, 0.002),
        "data": data_path_host(),
        "polling": data_path_polling_intake(),
    }


def main():
    # In a process of its own whose main module is this file: the spawned worker re-imports
    # the parent's main module, which must not be the bench runner.
    out = subprocess.run([sys.executable, __file__, "--measure"], capture_output=True, text=True, timeout=600,
                         check=True)
    figures = json.loads(out.stdout.strip().splitlines()[-1])
    for key, label in (("real", "radiodock round trip, idle, real worker (its intake pauses 50 ms when idle)"),
                       ("echo", "radiodock round trip, idle, worker blocking on its queue"),
                       ("data", "radiodock data path publish -> on_device_message, one wait on both queues"),
                       ("polling", "data path publish -> dispatch, 20 ms timed-read intake (before)")):
        p50, p99 = figures[key]
        print(f"{label}: p50 {p50:.3f} ms, p99 {p99:.3f} ms")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        print(json.dumps(measure()))
    else:
        main()
