"""Data latency through the controller: FleetdeskInstance scans, connects and streams 4
simulated devices (2 TVZ, 2 RFSTAR, default rates), each on a virtual dongle of its own,
and the worker host's device messages reach the device objects through the controller's
routing (`_on_bleak_device_message`), as in an application.

Measured as bench_device_end_to_end.py measures the device objects with a routing
function of its own, and printed beside its figure: the bench's worker stamps each data
message as its publisher puts it on the data queue, with the arrival stamp of the latest
notification from that device, both CLOCK_MONOTONIC, which both processes share; the
stamps are taken off the message by a thin wrapper in front of the controller's routing
(the part of the road the other bench's routing function also plays) and compared with
the time the application's data callback runs.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
for path in (HERE, REPO / "tests" / "python", REPO):
    if str(path) not in sys.path:
        sys.path.append(str(path))

from bench_device_end_to_end import (DEFAULT_DEVICES, STREAM_SECONDS, StampingWorker,  # noqa: E402
                                     latency_and_round_trip, percentile)


def through_controller():
    from dongle_hook import ENV_FILE, SITE_DIR, VirtualDongles, install
    from tools.emulator.launch import start_emulator
    import sensor.radiodock as radiodock
    from sensor.fleetdesk import FleetdeskInstance as controller
    from sensor.scrivlet import Scrivlet

    args = ["--kit-controllers", str(len(DEFAULT_DEVICES))]
    for chip, mac, extra in DEFAULT_DEVICES:
        args += ["--device", f"chip={chip},name=BENCH-{mac[-2:]},mac={mac}{extra}"]
    from_publish, from_notify, stamps, lock = [], [], {}, threading.Lock()
    with tempfile.TemporaryDirectory() as scratch, start_emulator(args) as emulator:
        dongles = VirtualDongles(pathlib.Path(scratch) / "dongles.json", emulator.transports)
        undo = install(dongles.path)
        saved = {name: os.environ.get(name) for name in (ENV_FILE, "PYTHONPATH")}
        os.environ[ENV_FILE] = str(dongles.path)
        os.environ["PYTHONPATH"] = os.pathsep.join([str(SITE_DIR), os.environ.get("PYTHONPATH", "")])
        for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
            os.environ.pop(name, None)
        controller.setLogPath(True, scratch)
        radiodock.Radiohive = StampingWorker
        try:
            wanted = {mac for _, mac, _ in DEFAULT_DEVICES}
            found: set[str] = set()
            while not wanted <= found:
                found |= {record.Address for record in controller.scan(800)}
            host = controller._radiodock
            route = host.on_device_message

            def stamped_route(mac, msg):
                if msg.get("type") == "sigframe":
                    stamps[id(msg.get("data"))] = (msg.pop("_published_ns", None), msg.pop("_notified_ns", None))
                route(mac, msg)

            host.on_device_message = stamped_route

            def on_data(_device, blocks):
                now = time.monotonic_ns()
                published, notified = stamps.pop(id(blocks), (None, None))
                with lock:
                    if published:
                        from_publish.append((now - published) / 1e6)
                    if notified:
                        from_notify.append((now - notified) / 1e6)

            devices = [controller.getSensor(mac) for _, mac, _ in DEFAULT_DEVICES]
            for device in devices:
                assert device.connect() is True and device.init(10, 0) is True
                device.onDataCallback = on_data
            for device in devices:
                assert device.startDataNotification() is True
            time.sleep(STREAM_SECONDS)
            for device in devices:
                device.stopDataNotification()
        finally:
            controller.terminate()
            undo()
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
    return from_publish, from_notify


def figures(label, from_publish, from_notify):
    print(f"{label}: publish -> callback p50 {percentile(from_publish, 0.5):.2f} ms, "
          f"p99 {percentile(from_publish, 0.99):.2f} ms; latest notification -> callback "
          f"p50 {percentile(from_notify, 0.5):.2f} ms, p99 {percentile(from_notify, 0.99):.2f} ms "
          f"({len(from_publish)} messages)")


def main():
    direct_publish, direct_notify, _ = latency_and_round_trip()
    # In a process of its own: the controller's terminate ends the kit for its process, and
    # the benchmarks run one after another in one.
    child = subprocess.run([sys.executable, __file__, "--through-controller"], capture_output=True, text=True,
                           check=True)
    controller_publish, controller_notify = json.loads(child.stdout.strip().splitlines()[-1])
    figures("4 devices, routed by a bench function", direct_publish, direct_notify)
    figures("4 devices, routed by the controller ", controller_publish, controller_notify)
    added = percentile(controller_publish, 0.5) - percentile(direct_publish, 0.5)
    print(f"the controller's routing adds {added:+.2f} ms at p50 (publish -> callback)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--through-controller"]:
        print(json.dumps(through_controller()))
    else:
        main()
