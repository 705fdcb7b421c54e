"""The kit as an application uses it, against the simulated sensor.

Starts the simulated sensor (tools/emulator) with four devices of both chip types, each
behind a virtual USB Bluetooth dongle of its own (tools/virtual_dongles), and then uses
only the kit's public API: scan; connect and set up every device; choose each device's
streams with setParam; start all streams at once with multiStartDataNotification; print
each device's sample rate, samples and lost packages every second; record one device
through "DEBUG_BLE_DATA_PATH" and convert the recording with parseTabulant; terminate.
It exits with status 0 only when every device streamed and the recording converted.

    python tools/demo.py [--seconds S] [--logs DIR]

With CORVIX_BUMBLE_TRANSPORT set (for example tcp-client:127.0.0.1:9400), it starts no
simulated sensor and no virtual dongle: it uses the one device it finds through that
transport, as on a single real dongle.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import csv
import os
import pathlib
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
if str(REPO) not in sys.path:
    sys.path.append(str(REPO))  # after the built package, which must win over the source tree

from sensor.fleetdesk import FleetdeskInstance as controller  # noqa: E402
from tools.emulator.launch import start_emulator  # noqa: E402

DEVICES = [  # chip, name, MAC, streams it offers
    ("TVZ", "DEMO-EEG-1", "C0:EE:00:00:0D:01", "eeg+ecg+imu"),
    ("RFSTAR", "DEMO-EMG-1", "C0:EE:00:00:0D:02", "emg+gest+imu"),
    ("TVZ", "DEMO-EEG-2", "C0:EE:00:00:0D:03", "eeg+ecg+imu"),
    ("RFSTAR", "DEMO-EMG-2", "C0:EE:00:00:0D:04", "emg+gest+imu"),
]
# The streams each chip type delivers in the demo; the others are switched off.
STREAMS = {
    "TVZ": [("NTF_EEG", "ON"), ("NTF_ECG", "OFF"), ("NTF_IMU", "OFF")],
    "RFSTAR": [("NTF_EMG", "ON"), ("NTF_GEST", "OFF"), ("NTF_IMU", "OFF")],
}
FIRST_PACKAGE_SPREAD_MS = 50
CHIPS = {name: chip for chip, name, _, _ in DEVICES}
VIRTUAL_DONGLES = REPO / "tools" / "virtual_dongles"


class Tally:
    """What one device's data callback has delivered, per data kind."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.samples: dict[str, int] = collections.Counter()
        self.lost: dict[str, int] = collections.Counter()
        self.rate: dict[str, float] = {}

    def on_data(self, _device, blocks) -> None:
        with self.lock:
            for block in blocks:
                kind = block.getKindtag().name
                channels = block.channelSamples
                self.samples[kind] += len(channels[0]) if len(channels) else 0
                self.lost[kind] = block.getLostPackageCount()  # the stream's running count
                self.rate[kind] = block.getSampleRate()

    def line(self) -> str:
        with self.lock:
            if not self.samples:
                return "no data yet"
            return "  ".join(f"{kind} {self.rate[kind]:g} Hz {self.samples[kind]:>6} samples {self.lost[kind]} lost"
                             for kind in sorted(self.samples))


def find(controller, count: int, seconds: float = 60.0) -> list:
    """Scans until `count` devices are known; their records."""
    found: dict[str, object] = {}
    deadline = time.monotonic() + seconds
    while len(found) < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"found {len(found)} of {count} devices")
        found.update((record.Address, record) for record in controller.scan(800))
    return sorted(found.values(), key=lambda record: record.Name)[:count]


def set_up(controller, record) -> object:
    """Connects and initialises a found device and, when it is one of the demo's, chooses
    its streams; a device of another name keeps the streams it has."""
    device = controller.getSensor(record.Address)
    if not device.connect():
        raise RuntimeError(f"cannot connect {record.Name}")
    if not device.init(10, 60):
        raise RuntimeError(f"set-up of {record.Name} failed")
    chip = CHIPS.get(record.Name)
    for key, value in STREAMS.get(chip, []):
        answer = device.setParam(key, value)
        if answer != "OK":
            raise RuntimeError(f"{record.Name}: {key}={value}: {answer}")
    chosen = " ".join(k for k, v in STREAMS.get(chip, []) if v == "ON") or "as they are"
    print(f"connected {record.Name} {record.Address}, streams {chosen}")
    return device


def wait_for_file(path: pathlib.Path, seconds: float = 15.0) -> None:
    deadline = time.monotonic() + seconds
    while not path.exists():
        if time.monotonic() > deadline:
            raise RuntimeError(f"no recording at {path}")
        time.sleep(0.1)


def run(controller, count: int, seconds: float, scratch: pathlib.Path) -> bool:
    devices = [set_up(controller, record) for record in find(controller, count)]
    tallies = [Tally() for _ in devices]
    for device, tally in zip(devices, tallies):
        device.onDataCallback = tally.on_data

    recorded, recording = devices[0], scratch / "recording.bin"
    answer = recorded.setParam("DEBUG_BLE_DATA_PATH", str(recording))
    if answer != "OK":
        raise RuntimeError(f"recording refused: {answer}")

    # The first package of a 250 Hz EEG stream is full 20 ms after that of a 500 Hz EMG
    # stream: the allowed spread of first-package delays covers that difference.
    started = controller.multiStartDataNotification(devices, maxDelayDispersionMs=FIRST_PACKAGE_SPREAD_MS)
    print(f"multiStartDataNotification: {started}")
    if not all(started.get(device.BLEDevice.Address) is True for device in devices):
        return False
    for second in range(1, int(seconds) + 1):
        time.sleep(1.0)
        for device, tally in zip(devices, tallies):
            print(f"{second:>3} s  {device.BLEDevice.Name:<11} {tally.line()}")
    if seconds % 1:
        time.sleep(seconds % 1)
    stopped = controller.multiStopDataNotification(devices)
    print(f"multiStopDataNotification: {stopped}")

    # The recording is written out when its device's link closes.
    recorded.disconnect()
    wait_for_file(recording)
    table = pathlib.Path(controller.parseTabulant(str(recording)))
    with open(table, newline="", encoding="utf-8") as file:
        rows = sum(1 for _ in csv.reader(file))
    print(f"recorded {recorded.BLEDevice.Name} to {recording.name}, converted to {table.name}: {rows} rows")

    streamed = [bool(tally.samples) for tally in tallies]
    print(f"\n{sum(streamed)} of {len(devices)} devices streamed for {seconds:g} s")
    return all(streamed) and rows > 1


@contextlib.contextmanager
def simulated_devices():
    """The simulated sensor with the demo's devices, each behind a virtual dongle that the
    kit's worker, started later in this process, finds as if plugged in."""
    emulator_args = ["--kit-controllers", str(len(DEVICES))]
    for chip, device_name, mac, kinds in DEVICES:
        emulator_args += ["--device", f"chip={chip},name={device_name},mac={mac},kinds={kinds}"]
    with start_emulator(emulator_args) as emulator:
        # Set before the kit starts its worker, which reads them at its start.
        os.environ["CORVIX_DEMO_DONGLES"] = ",".join(emulator.transports)
        os.environ["PYTHONPATH"] = os.pathsep.join(
            [str(VIRTUAL_DONGLES)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
        yield emulator


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to stream (default 10)")
    parser.add_argument("--logs", metavar="DIR", help="keep the kit's logs in DIR (default: removed at the end)")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="sensor-demo-") as name:
        scratch = pathlib.Path(name)
        os.environ["TMPDIR"] = name  # the worker's scratch files go with the demo's
        controller.setLogPath(True, args.logs or str(scratch / "logs"))
        try:
            if os.environ.get("CORVIX_BUMBLE_TRANSPORT", "").strip():
                print(f"using the device behind {os.environ['CORVIX_BUMBLE_TRANSPORT'].strip()}")
                return demo(controller, 1, args.seconds, scratch)
            with simulated_devices() as emulator:
                print(f"simulated sensor with {len(DEVICES)} devices on {len(emulator.transports)} virtual dongles")
                return demo(controller, len(DEVICES), args.seconds, scratch)
        except KeyboardInterrupt:
            print("interrupted")
            return 130


def demo(controller, count: int, seconds: float, scratch: pathlib.Path) -> int:
    """The run, and the kit's shutdown while the devices are still there."""
    try:
        return 0 if run(controller, count, seconds, scratch) else 1
    finally:
        controller.terminate()

if __name__ == "__main__":
    sys.exit(main())
