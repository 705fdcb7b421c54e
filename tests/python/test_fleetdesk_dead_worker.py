"""A worker that dies mid-stream, killed alone or with its application's whole process group
(as a container stop or the out-of-memory killer ends it): nothing of it runs its
shutdown, and each dongle's controller keeps the links it made. The next worker still
reaches every sensor, and the recording the dead worker was making holds all it received
but its last moments. Four sensors, each on a dongle of its own."""

from __future__ import annotations

import collections
import csv
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from fleetdesk_support import (controller, controller_on_sensor, emulator, emulator_process,  # noqa: F401
                                process_gone, virtual_dongles, wait_until)
from multi_start_rig import device_specs
from sensor.peerstub import DeviceStateEx

SPECS = device_specs("FDW", 4, "C0:EE:00:00:2E:")
MACS = sorted(spec.split("mac=")[1].split(",")[0] for spec in SPECS)
EMULATOR_ARGS = ["--kit-controllers", "4", *(arg for spec in SPECS for arg in ("--device", spec))]

# An application of the kit. `stream()` scans until it has seen every sensor, then connects,
# initialises and streams each; it returns what its first scan found.
APP = r"""
import json, os, select, sys, time
from sensor.fleetdesk import FleetdeskInstance as F
from sensor.peerstub import DeviceStateEx
MACS = set(json.loads(os.environ["MACS"]))
F.setLogPath(True, os.environ["T"])

def wait_until(test, seconds=30.0):
    deadline = time.monotonic() + seconds
    while not test():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)

def stream():
    first = {d.Address for d in F.scan(1500)} & MACS
    found = set(first)
    deadline = time.monotonic() + 40
    while found != MACS:
        assert time.monotonic() < deadline, f"only {sorted(found)} of {sorted(MACS)} found"
        found |= {d.Address for d in F.scan(800)}
    received = {}
    for mac in sorted(MACS):
        device = F.getSensor(mac)
        assert device.connect() and device.init(10, 60), mac
        received[mac] = []
        device.onDataCallback = lambda device, data, into=received[mac]: into.extend(data)
        assert device.startDataNotification(), mac
    wait_until(lambda: all(received.values()))
    return sorted(first)

def tell(value):
    print(json.dumps(value), flush=True)
"""

# The first application streams, tells its worker's id and waits for a line on its input;
# then, when it lives on, it streams again through its next worker.
FIRST = APP + r"""
stream()
tell(F._radiodock._radiohive.pid)
select.select([sys.stdin], [], [])
sys.stdin.readline()
wait_until(lambda: all(F.getSensor(mac).deviceState == DeviceStateEx.Disconnected for mac in MACS))
tell(stream())
F.terminate()
"""

NEXT = APP + r"""
tell(stream())
F.terminate()
"""


def reply(app) -> object:
    assert select.select([app.stdout], [], [], 150)[0], "no answer from the application"
    line = app.stdout.readline()
    assert line, app.communicate(timeout=10)[1]
    return json.loads(line)


# How the worker dies, and which application streams next: the one that lives on (it starts
# the next worker itself), or a new one.
DEATHS = {
    "worker killed, its application goes on": ("worker", "same"),
    "worker killed, then its application": ("worker", "new"),
    "process group killed": ("group", "new"),
}


@pytest.mark.parametrize("killed, next_app", DEATHS.values(), ids=DEATHS.keys())
def test_the_next_worker_reaches_every_sensor_a_killed_worker_left_linked(tmp_path, emulator, virtual_dongles,
                                                                          monkeypatch, killed, next_app):
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    virtual_dongles(emulator.transports)
    env = dict(os.environ, T=str(tmp_path), HOME=str(tmp_path), MACS=json.dumps(MACS))
    app = subprocess.Popen([sys.executable, "-c", FIRST], cwd=tmp_path, env=env, text=True, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    worker = 0
    try:
        worker = reply(app)
        if killed == "group":
            os.killpg(app.pid, signal.SIGKILL)
        else:
            os.kill(worker, signal.SIGKILL)
        wait_until(lambda: process_gone(worker), timeout=30)
        # Its dongles keep its links: each sensor streams on into a dongle nobody reads.
        assert all(emulator.status(mac)["connected"] for mac in MACS)
        if next_app == "same":
            app.stdin.write("go on\n")
            app.stdin.flush()
            first_scan = reply(app)
            assert app.wait(timeout=60) == 0, app.communicate()[1]
            assert app.communicate(timeout=10)[1] == ""
        else:
            app.kill()
            app.wait(timeout=30)
            result = subprocess.run([sys.executable, "-c", NEXT], cwd=tmp_path, env=env, capture_output=True,
                                    text=True, timeout=180)
            assert result.returncode == 0 and result.stderr == "", result.stdout + result.stderr
            first_scan = json.loads(result.stdout.splitlines()[-1])
    finally:
        app.kill()
        if worker and not process_gone(worker):
            os.kill(worker, signal.SIGKILL)
    # The next worker ended the links it did not make before its first scan.
    assert first_scan == MACS


# The recording device sends a tenth of its packages (six a second) and its battery is read
# once a minute: after the set-up's commands its capture's record count asks for a write
# only every five seconds, so what the export holds is what the capture's writer handed to
# the system by its time bound.
RECORDED, SLOW, BATTERY_POLL_MS = MACS[0], 0.1, 60_000
# Seconds of streaming before the application counts what it has received.
MOMENTS = (0.3, 2.0, 3.5)
# The writer hands a record to the system within 0.1 s of its arrival, as its flusher thread
# wakes then; on a loaded machine that thread may wait longer for a processor, so the kill
# comes that much later again.
HAND_ON, HEADROOM = 0.1, 1.0


def tally(into, lock, blocks):
    with lock:
        for block in blocks:
            into[block.getKindtag().name] += len(block.channelSamples[0])


def exported_samples(kit, path):
    with open(kit.parseTabulant(str(path)), newline="") as table:
        counts = collections.Counter()
        for row in csv.DictReader(table):
            if row["type"] == "parsed":
                counts[row["kindtag"]] += json.loads(row["samples_info"])[0]
    return counts


def test_a_killed_workers_recording_holds_all_but_its_last_moments(controller_on_sensor, emulator, tmp_path,
                                                                   monkeypatch):
    kit = controller_on_sensor
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))  # where the workers keep their captures
    capture_of_recorded = RECORDED.replace(":", "-")
    for moment in MOMENTS:
        found = set()
        while found != set(MACS):
            found |= {record.Address for record in kit.scan(800)}
        emulator.call("rate", device=RECORDED, scale=SLOW)
        live, lock = collections.Counter(), threading.Lock()
        target = tmp_path / f"after {moment} s.bin"
        devices = [kit.getSensor(mac) for mac in MACS]
        for device in devices:
            assert device.connect() and device.init(10, BATTERY_POLL_MS), device.BLEDevice.Address
        recorded = kit.getSensor(RECORDED)
        recorded.onDataCallback = lambda _device, blocks, live=live, lock=lock: tally(live, lock, blocks)
        assert recorded.setParam("DEBUG_BLE_DATA_PATH", str(target)) == "OK"
        assert all(device.startDataNotification() for device in devices)
        wait_until(lambda: live, timeout=30)
        time.sleep(moment)
        with lock:
            received = dict(live)
        time.sleep(HAND_ON + HEADROOM)
        kit._radiodock._radiohive.kill()
        wait_until(lambda: not [path for path in scratch.glob("*.bin") if capture_of_recorded in path.name],
                   timeout=30)
        exported = exported_samples(kit, target)
        assert all(exported[kind] >= count for kind, count in received.items()), (moment, received, exported)
        wait_until(lambda: all(device.deviceState == DeviceStateEx.Disconnected for device in devices), timeout=30)


class ProcStat:
    """What opening /proc/<pid>/stat gives: the error its open or read raises, or its text."""

    def __init__(self, outcome):
        self.outcome = outcome

    def __call__(self, path):
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def read(self):
        if isinstance(self.outcome, type) and issubclass(self.outcome, BaseException):
            raise self.outcome()
        return self.outcome


@pytest.mark.parametrize("outcome, gone", [
    ("123 (python3) S 1 123", False),
    ("123 (a) b) Z 1 123", True),  # ended, not yet reaped; a name may hold ")"
    (FileNotFoundError(), True),  # reaped
    (ProcessLookupError, True),  # reaped while its stat was being read
])
def test_a_worker_is_gone_once_ended_however_its_stat_reads(monkeypatch, outcome, gone):
    import fleetdesk_support
    monkeypatch.setattr(fleetdesk_support, "open", ProcStat(outcome), raising=False)
    assert fleetdesk_support.process_gone(123) is gone
