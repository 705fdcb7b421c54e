"""The BLE worker's publisher and its idle cost.

1. Data throughput: four producer threads (four devices) publish "sigframe" messages
   with real blocks through `_publish`; the publisher thread moves them into a
   process-safe data queue, and a host-side process (forked before any thread exists)
   takes them as the host does. Figures: samples and messages per second arriving on
   the host side, for blocks of 32 channels x 16 samples and for small blocks.
2. Latency when idle: one message every 5 ms; publish-to-host time, p50 and p99.
3. A spawned worker left idle (operating system's stack, hot-plug monitor polling):
   its share of one core over 10 s, and the time from its start to the first
   "backend_info" on the host side.
"""

from __future__ import annotations

import json
import multiprocessing
import os
import pathlib
import queue
import statistics
import subprocess
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
for path in (REPO / "tests" / "python",):
    if str(path) not in sys.path:
        sys.path.append(str(path))

SAMPLES_TARGET = 2_000_000
MESSAGES_TARGET = 20_000
P99_TARGET_MS = 2.0
IDLE_TARGET = 0.01
DEVICES = 4
MAC = "BE:AC:00:00:00:0{}"


def host_side(data_queue, report):
    """Takes messages as the host does until told to stop; reports counts and latencies."""
    received = samples = 0
    first = last = None
    latencies = []
    while True:
        try:
            message = data_queue.get(timeout=0.02)
        except queue.Empty:
            continue
        now = time.monotonic()
        if message.get("type") == "stop":
            break
        if first is None:
            first = now
        last = now
        received += 1
        samples += message["samples"]
        latencies.append(now - message["t"])
    report.put({"received": received, "samples": samples, "seconds": (last - first) if first else 0.0,
                "latencies": latencies})


def make_block(channels, per_channel):
    from sensor.sigframe import Kindtag, Sample, Sigframe

    block = Sigframe()
    block._deviceMac = MAC.format(0)
    block._kindTag = Kindtag.NTF_EEG
    block._sampleRate = 1000.0
    block._channelCount = channels
    for c in range(channels):
        row = []
        for i in range(per_channel):
            s = Sample()
            s._rawData = c * 100 + i
            s._data = s._rawData * 0.02235
            s._sampleIndex = i
            s._channelIndex = c
            row.append(s)
        block._channelSamples.append(row)
    return block


class Rig:
    """A worker object with real inter-process queues, its publisher thread and a
    host-side process."""

    def __init__(self):
        context = multiprocessing.get_context("fork")
        self.data = context.Queue(2000)
        self.results = context.Queue(2000)
        self.report = context.Queue()
        # Forked first, while this process has no thread of its own yet.
        self.host = context.Process(target=host_side, args=(self.data, self.report), daemon=True)
        self.host.start()

        import sensor.radiohive as radiohive

        self.worker = radiohive.Radiohive(queue.Queue(), self.results, self.data)
        self.worker._msg_queue = radiohive._MessageQueue()
        self.publisher = threading.Thread(target=self.worker._publisher_loop, name="RadiohivePublisher", daemon=True)
        self.publisher.start()


def stop_host(rig):
    # The host-side loop ends on a message of type "stop", put into the data queue once
    # the publisher has moved everything published before it.
    while rig.worker._msg_queue.qsize():
        time.sleep(0.001)
    time.sleep(0.2)
    rig.data.put({"type": "stop"})
    report = rig.report.get(timeout=60)
    rig.worker._should_exit = True
    rig.publisher.join(5)
    rig.host.join(5)
    return report


def throughput(channels, per_channel, messages_per_device):
    rig = Rig()
    block = make_block(channels, per_channel)
    samples = channels * per_channel
    publish = rig.worker._publish
    start = threading.Barrier(DEVICES + 1)

    def device(index):
        mac = MAC.format(index)
        data = [block]
        start.wait()
        for _ in range(messages_per_device):
            publish("sigframe", device_mac=mac, data=data, samples=samples, t=time.monotonic())

    threads = [threading.Thread(target=device, args=(i,)) for i in range(DEVICES)]
    for t in threads:
        t.start()
    start.wait()
    for t in threads:
        t.join()
    report = stop_host(rig)
    assert report["received"] == DEVICES * messages_per_device, report["received"]
    seconds = report["seconds"]
    return report["received"] / seconds, report["samples"] / seconds


def idle_latency(count=2000, interval=0.005):
    rig = Rig()
    block = make_block(32, 16)
    for _ in range(count):
        rig.worker._publish("sigframe", device_mac=MAC.format(0), data=[block], samples=512, t=time.monotonic())
        time.sleep(interval)
    report = stop_host(rig)
    latencies = sorted(x * 1000 for x in report["latencies"])
    return statistics.median(latencies), latencies[int(len(latencies) * 0.99) - 1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_worker(seconds=10.0):
    from radiohive_support import SpawnedWorker

    os.environ.pop("CORVIX_BUMBLE_TRANSPORT", None)
    os.environ.pop("CORVIX_BLE_BACKEND", None)
    worker = SpawnedWorker(debug=False)
    began = time.monotonic()
    worker.start()
    try:
        first = worker.next_result(timeout=30)
        to_backend_info = time.monotonic() - began
        assert first["type"] == "backend_info", first
        time.sleep(1.0)  # start-up settled
        before, t0 = cpu_seconds(worker.worker.pid), time.monotonic()
        time.sleep(seconds)
        share = (cpu_seconds(worker.worker.pid) - before) / (time.monotonic() - t0)
        status = worker.terminate()
    finally:
        worker.stop()
    return to_backend_info, share, status


def main():
    msgs, samples = throughput(32, 16, 5000)
    verdict = "met" if samples >= SAMPLES_TARGET else "NOT met"
    print(f"radiohive publish -> host, 32x16 blocks: {samples / 1e6:6.2f} M samples/s, {msgs:8.0f} messages/s "
          f"(target >= {SAMPLES_TARGET / 1e6:.0f} M samples/s {verdict})")
    msgs, samples = throughput(2, 2, 20000)
    verdict = "met" if msgs >= MESSAGES_TARGET else "NOT met"
    print(f"radiohive publish -> host, 2x2 blocks: {msgs:8.0f} messages/s "
          f"(target >= {MESSAGES_TARGET} messages/s {verdict})")
    p50, p99 = idle_latency()
    verdict = "met" if p99 < P99_TARGET_MS else "NOT met"
    print(f"radiohive publish -> host when idle: p50 {p50:.3f} ms, p99 {p99:.3f} ms "
          f"(target p99 < {P99_TARGET_MS} ms {verdict})")
    # In a process of its own whose main module is this file: the spawned worker re-imports
    # the parent's main module, which must not be the bench runner.
    out = subprocess.run([sys.executable, __file__, "--idle"], capture_output=True, text=True, timeout=120,
                         check=True)
    start, share, status = json.loads(out.stdout.strip().splitlines()[-1])
    verdict = "met" if share < IDLE_TARGET else "NOT met"
    print(f"radiohive idle worker: {share * 100:.2f} % of a core (target < {IDLE_TARGET * 100:.0f} % {verdict}); "
          f"start to first backend_info {start * 1000:.0f} ms; exit status {status}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--idle"]:
        print(json.dumps(idle_worker()))
    else:
        main()
