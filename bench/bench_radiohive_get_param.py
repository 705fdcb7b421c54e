"""A parameter read through the worker, as the host sees it, idle.

One simulated device, connected and set up by a spawned worker with real queues. From
putting a "get_param" request on the command queue to its reply coming off the result
queue: p50 and p99 over many reads, each sent after a short idle pause (the worker's
intake waiting on an empty queue). Target: p99 < 5 ms. For comparison, the same round
trip of "cancel_reconnect", which the main loop answers itself.
"""

from __future__ import annotations

import os
import pathlib
import statistics
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
for path in (REPO / "tests" / "python", REPO):
    if str(path) not in sys.path:
        sys.path.append(str(path))

READS = 400
IDLE_SECONDS = 0.005
TARGET_P99_MS = 5.0
MAC = "C0:BE:00:00:0F:01"


def reply_to(cmd_id):
    return lambda m: m["type"] == "command_result" and m.get("cmd_id") == cmd_id


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def round_trips(worker, make_cmd):
    times = []
    for n in range(READS):
        time.sleep(IDLE_SECONDS)
        cmd = make_cmd(n)
        began = time.perf_counter()
        worker.cmd.put(cmd)
        while True:
            message = worker.results.get(timeout=10)
            if message["type"] == "command_result" and message.get("cmd_id") == cmd.get("cmd_id"):
                break
        times.append((time.perf_counter() - began) * 1000)
    return times


def main():
    from radiohive_support import SpawnedWorker
    from tools.emulator.launch import start_emulator

    args = ["--device", f"chip=TVZ,name=BENCH-PARAM,mac={MAC},kinds=eeg+ecg+emg+gest+concat"]
    with tempfile.TemporaryDirectory() as scratch, start_emulator(args) as emulator:
        os.environ["CORVIX_BUMBLE_TRANSPORT"] = emulator.transport
        os.environ.pop("CORVIX_BLE_BACKEND", None)
        with SpawnedWorker(scratch, debug=False) as worker:
            record = None
            while record is None:
                worker.send(type="scan_once", period=800)
                found = worker.wait_for(lambda m: m["type"] == "scan_once_result")["devices"]
                record = next((r for r in found if r["mac"] == MAC), None)
            worker.send(type="connect", cmd_id="connect", device_mac=MAC, device_address=record["address"],
                        service_data=record["service_data"])
            if not worker.wait_for(reply_to("connect"))["success"]:
                raise RuntimeError("connect failed")
            worker.send(type="init", cmd_id="init", device_mac=MAC)
            if not worker.wait_for(reply_to("init"))["success"]:
                raise RuntimeError("init failed")
            reads = round_trips(worker, lambda n: {"type": "get_param", "cmd_id": f"g{n}", "device_mac": MAC,
                                                   "key": "NTF_EEG"})
            inline = round_trips(worker, lambda n: {"type": "cancel_reconnect", "device_mac": MAC})
            worker.terminate()
        os.environ.pop("CORVIX_BUMBLE_TRANSPORT", None)
    p99 = percentile(reads, 0.99)
    verdict = "met" if p99 < TARGET_P99_MS else "NOT met"
    print(f"radiohive get_param round trip, idle: p50 {statistics.median(reads):.2f} ms, "
          f"p99 {p99:.2f} ms (target p99 < {TARGET_P99_MS:.0f} ms {verdict}; {READS} reads)")
    print(f"radiohive cancel_reconnect round trip, idle: p50 {statistics.median(inline):.2f} ms, "
          f"p99 {percentile(inline, 0.99):.2f} ms")


if __name__ == "__main__":
    main()
