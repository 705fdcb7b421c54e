"""The device object, the worker host and a spawned worker together on simulated devices,
each on a virtual dongle of its own (one of the emulator's controllers). Worker messages
reach the device objects by MAC, as the controller routes them.

1. Data latency, 4 devices (2 TVZ, 2 RFSTAR) streaming at their default rates. The
   decoder stamps no arrival time on a block (its sample times are the stream's own
   clock), so the bench's worker stamps each data message as its publisher writes it
   into the data queue, together with the arrival stamp of the latest notification from that
   device (the dongle backend's own stamp), both CLOCK_MONOTONIC, which both processes
   share. Measured to the application's data callback for that message:
   - publish -> callback (every message);
   - latest notification -> callback: for the newest block of each message, the
     notification that arrived last before the publish, which is the one that completed
     it or a later one; target p99 <= 15 ms (the pump's 10 ms pause plus 5 ms).
2. A "get_param" round trip, Probeline.getParam -> Radiodock -> worker -> back, one idle
   initialised device: p50/p99, target p99 < 5 ms.
3. CPU of the worker and the host process together (the emulator not counted), 4 devices
   streaming the simulator's heaviest EEG stream (8 channels at 500 Hz, 24-bit: the
   largest rate the device's capabilities list, at the channel count of its default
   capability) for 10 s, as a share of one core; target < 10 %.
"""

from __future__ import annotations

import os
import pathlib
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
for path in (REPO / "tests" / "python", REPO):
    if str(path) not in sys.path:
        sys.path.append(str(path))

from sensor.radiohive import Radiohive  # noqa: E402

LATENCY_TARGET_MS = 15.0
GET_PARAM_TARGET_MS = 5.0
CPU_TARGET = 0.10
STREAM_SECONDS = 10.0
DEFAULT_DEVICES = [("TVZ", "C0:BE:00:00:0F:01", ""), ("RFSTAR", "C0:BE:00:00:0F:02", ""),
                   ("TVZ", "C0:BE:00:00:0F:03", ""), ("RFSTAR", "C0:BE:00:00:0F:04", "")]
EEG_DEVICES = [(chip, mac, ",kinds=eeg,eeg_rate=500") for chip, mac, _ in DEFAULT_DEVICES]


def _stamp(worker, msg):
    msg["_published_ns"] = time.monotonic_ns()
    try:
        ctx = worker._data_ctxs.get(msg.get("device_mac"))
        client = ctx.armVale.client
        msg["_notified_ns"] = getattr(getattr(client, "_backend", client), "_last_notify_perf_ns", None)
    except AttributeError:
        msg["_notified_ns"] = None


class StampingWorker(Radiohive):
    """Stamps each data message as it is written for the host: in the pickler of the
    worker's queues, which every way onto the data queue passes (the publisher's own
    write of the queue's pipe as well as the queue's feeder thread)."""

    def run(self):
        import multiprocessing.queues as queues

        worker = self

        class StampingPickler(queues._ForkingPickler):
            @classmethod
            def dumps(cls, obj, protocol=None):
                if isinstance(obj, dict) and obj.get("type") == "sigframe":
                    _stamp(worker, obj)
                return super().dumps(obj, protocol)

        queues._ForkingPickler = StampingPickler
        super().run()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Rig:
    """Emulator, virtual dongles, a started host with the stamping worker, devices by MAC."""

    def __init__(self, devices):
        self.specs = devices

    def __enter__(self):
        from dongle_hook import ENV_FILE, SITE_DIR, VirtualDongles, install
        from tools.emulator.launch import start_emulator
        import sensor.radiodock as radiodock
        from sensor import kitbag
        from sensor.scrivlet import Scrivlet

        args = ["--kit-controllers", str(len(self.specs))]
        for chip, mac, extra in self.specs:
            args += ["--device", f"chip={chip},name=BENCH-{mac[-2:]},mac={mac}{extra}"]
        self.scratch = tempfile.TemporaryDirectory()
        self.emulator_cm = start_emulator(args)
        emulator = self.emulator_cm.__enter__()
        dongles = VirtualDongles(pathlib.Path(self.scratch.name) / "dongles.json", emulator.transports)
        self.undo = install(dongles.path)
        os.environ[ENV_FILE] = str(dongles.path)
        os.environ["PYTHONPATH"] = os.pathsep.join([str(SITE_DIR), os.environ.get("PYTHONPATH", "")])
        for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
            os.environ.pop(name, None)
        Scrivlet.get_log_dir = staticmethod(lambda: self.scratch.name)
        kitbag.checkRunLoop()
        radiodock.Radiohive = StampingWorker
        self.dock = radiodock.Radiodock()
        self.devices, self.stamps, self.scans = {}, {}, []
        self.dock.on_scan_once_result = self.scans.append
        self.dock.on_device_message = self.route
        self.dock.start()
        return self

    def route(self, mac, msg):
        device = self.devices.get(mac)
        if device is None:
            return
        if msg.get("type") == "sigframe":
            self.stamps[id(msg.get("data"))] = (msg.pop("_published_ns", None), msg.pop("_notified_ns", None))
        device._on_subprocess_message(msg)

    def connect_all(self):
        from sensor.probeline import Probeline
        records = {}
        while len(records) < len(self.specs):
            self.scans.clear()
            self.dock.scan_once(800)
            deadline = time.monotonic() + 20
            while not self.scans and time.monotonic() < deadline:
                time.sleep(0.01)
            records.update((r["mac"], r) for r in (self.scans[-1]["devices"] if self.scans else []))
        for _, mac, _ in self.specs:
            device = Probeline(serialized=records[mac], radiodock=self.dock)
            self.devices[mac] = device
            assert device.connect() is True, mac
            assert device.init(10, 0) is True, mac
        return list(self.devices.values())

    def __exit__(self, *exc):
        for device in self.devices.values():
            device.disconnect()
        self.dock.stop()
        self.undo()
        self.emulator_cm.__exit__(*exc)
        self.scratch.cleanup()


def latency_and_round_trip():
    from_publish, from_notify, lock = [], [], threading.Lock()
    with Rig(DEFAULT_DEVICES) as rig:
        devices = rig.connect_all()

        def on_data(_device, blocks):
            now = time.monotonic_ns()
            published, notified = rig.stamps.pop(id(blocks), (None, None))
            with lock:
                if published:
                    from_publish.append((now - published) / 1e6)
                if notified:
                    from_notify.append((now - notified) / 1e6)

        # The round trip first, on an idle fleet.
        probe = devices[0]
        for _ in range(20):
            probe.getParam("NTF_EEG")
        trips = []
        for _ in range(300):
            began = time.perf_counter()
            answer = probe.getParam("NTF_EEG")
            trips.append((time.perf_counter() - began) * 1000)
            assert answer in ("ON", "OFF"), answer
        for device in devices:
            device.onDataCallback = on_data
            assert device.startDataNotification() is True
        time.sleep(STREAM_SECONDS)
        for device in devices:
            device.stopDataNotification()
    return from_publish, from_notify, trips


def cpu_share():
    with Rig(EEG_DEVICES) as rig:
        devices = rig.connect_all()
        blocks = [0]

        def on_data(_device, data):
            blocks[0] += len(data)

        for device in devices:
            device.onDataCallback = on_data
            assert device.startDataNotification() is True
        time.sleep(1.0)  # past the start-up
        worker = rig.dock._radiohive.pid
        pids = (worker, os.getpid())
        before, began, counted = [cpu_seconds(p) for p in pids], time.monotonic(), blocks[0]
        time.sleep(STREAM_SECONDS)
        after, elapsed = [cpu_seconds(p) for p in pids], time.monotonic() - began
        for device in devices:
            device.stopDataNotification()
    shares = [(a - b) / elapsed for a, b in zip(after, before)]
    return shares, (blocks[0] - counted) / elapsed


def main():
    from_publish, from_notify, trips = latency_and_round_trip()
    verdict = "met" if percentile(from_notify, 0.99) <= LATENCY_TARGET_MS else "NOT met"
    print(f"data latency, 4 devices at default rates: publish -> callback p50 {percentile(from_publish, 0.5):.2f} ms, "
          f"p99 {percentile(from_publish, 0.99):.2f} ms ({len(from_publish)} messages)")
    print(f"data latency: latest notification -> callback p50 {percentile(from_notify, 0.5):.2f} ms, "
          f"p99 {percentile(from_notify, 0.99):.2f} ms (target p99 <= {LATENCY_TARGET_MS:.0f} ms {verdict})")
    verdict = "met" if percentile(trips, 0.99) < GET_PARAM_TARGET_MS else "NOT met"
    print(f"getParam round trip, idle: p50 {percentile(trips, 0.5):.2f} ms, p99 {percentile(trips, 0.99):.2f} ms "
          f"(target p99 < {GET_PARAM_TARGET_MS:.0f} ms {verdict}; {len(trips)} reads)")
    (worker, host), rate = cpu_share()
    total = worker + host
    verdict = "met" if total < CPU_TARGET else "NOT met"
    print(f"CPU, 4 devices of EEG 8 ch x 500 Hz for {STREAM_SECONDS:.0f} s: worker {worker:.1%} + host {host:.1%} = "
          f"{total:.1%} of one core, {total / 4:.1%} per device (target < {CPU_TARGET:.0%} {verdict}); "
          f"{rate:.0f} blocks/s delivered")


if __name__ == "__main__":
    main()
