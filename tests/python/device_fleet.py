"""The ``fleet`` fixture: a started worker host on the emulator's devices, each on a virtual
dongle of its own, whose device messages reach the device objects by MAC, as the
controller routes them. ``fleet.records()`` scans until every device of the emulator is
seen; ``fleet.device(record)`` makes the device object for one."""

from __future__ import annotations

import multiprocessing

import pytest

from radiodock_support import host_threads, wait_until
from sensor import kitbag
from sensor.probeline import Probeline
from sensor.radiodock import Radiodock
from sensor.scrivlet import Scrivlet


class Fleet:
    """A started worker host whose device messages go to the device objects by MAC."""

    def __init__(self, macs):
        self.macs = set(macs)
        self.dock = Radiodock()
        self.devices: dict[str, Probeline] = {}
        self.scans: list[dict] = []
        self.dock.on_scan_once_result = self.scans.append
        self.dock.on_device_message = self.route

    def route(self, mac, msg):
        device = self.devices.get(mac)
        if device is not None:
            device._on_subprocess_message(msg)

    def records(self) -> dict:
        found = {}
        while set(found) != self.macs:
            self.scans.clear()
            self.dock.scan_once(800)
            wait_until(lambda: self.scans, timeout=20)
            found.update((r["mac"], r) for r in self.scans[-1]["devices"])
        self.records_seen = found
        return found

    def device(self, record) -> Probeline:
        device = Probeline(serialized=record, radiodock=self.dock)
        self.devices[record["mac"]] = device
        return device


@pytest.fixture
def fleet(emulator, virtual_dongles, monkeypatch, tmp_path):
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    virtual_dongles(emulator.transports)
    monkeypatch.setattr(Scrivlet, "get_log_dir", staticmethod(lambda: str(tmp_path)))
    kitbag.checkRunLoop()  # the kitbag loop on a thread of its own, apart from the application's
    made = Fleet(d["mac"] for d in emulator.devices)
    made.dock.start()
    try:
        yield made
    finally:
        made.dock.stop()
    assert multiprocessing.active_children() == [] and host_threads() == []
