"""Links through the dongle pool against the simulated sensor, for tests: the
chip types' characteristics and target MTUs, a pool of the emulator's kit
controllers that runs work on each dongle's loop and leaves no link and no open
transport behind (``Dongles``), and its two fixtures: ``dongles`` (a pool from
CORVIX_BUMBLE_TRANSPORT naming the first controller) and ``three_dongles`` (a
pool from the virtual enumeration, one dongle per kit controller). A test module
using them also imports the fixtures they build on: ``patched_stack``,
``emulator``, ``emulator_process`` and ``virtual_dongles``."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import time
from typing import Optional

import pytest
from bleak import BleakClient, BleakScanner

import sensor.bleak_bumble as companion
import sensor.stickport as sp


@dataclasses.dataclass(frozen=True)
class Chip:
    command: str
    data: str
    max_mtu: int
    write_response: bool


CHIPS = {
    "TVZ": Chip("f000ffe1-0451-4000-b000-000000000000", "f000ffe2-0451-4000-b000-000000000000", 247, True),
    "RFSTAR": Chip("00000002-0000-1000-8000-00805f9b34fb", "00000003-0000-1000-8000-00805f9b34fb", 511, False),
}
TARGET_MTU = {"TVZ": 247, "RFSTAR": 511}


def wait_until(predicate, seconds=8.0):
    end = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < end, "condition not reached in time"
        time.sleep(0.01)


@dataclasses.dataclass
class Link:
    device: dict
    spec: str
    loop: asyncio.AbstractEventLoop
    client: Optional[BleakClient] = None
    ends: list = dataclasses.field(default_factory=list)
    notes: list = dataclasses.field(default_factory=list)  # (characteristic, value, stamp seen in the callback)

    @property
    def chip(self) -> Chip:
        return CHIPS[self.device["chip"]]

    @property
    def backend(self):
        return self.client._backend

    def listener(self, characteristic):
        def note(_char, value):
            self.notes.append((characteristic, bytes(value), getattr(self.backend, "_last_notify_perf_ns", None),
                               time.perf_counter_ns()))
        return note


class Dongles:
    """A pool of the emulator's kit controllers, as the worker holds it; runs work
    on each dongle's loop and leaves no link and no open transport behind."""

    def __init__(self, pool):
        self.pool = pool
        self.links: list[Link] = []

    def run(self, spec, coroutine, timeout=20.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self.pool.get_loop(spec)).result(timeout)

    def scan(self, spec, devices):
        wanted = {d["mac"] for d in devices}

        async def scan():
            seen = {}
            deadline = time.monotonic() + 5
            while not wanted <= set(seen) and time.monotonic() < deadline:
                seen.update(await BleakScanner.discover(0.5, return_adv=True, **self.pool.scanner_kwargs(spec)))
            return seen

        found = self.run(spec, scan())
        assert wanted <= set(found), f"not found: {wanted - set(found)}"
        return found

    def connect(self, device, spec=None, found=None) -> Link:
        spec = spec or self.pool.allocate()
        found = found or self.scan(spec, [device])
        link = Link(device, spec, self.pool.get_loop(spec))

        async def connect():
            link.client = BleakClient(found[device["mac"]][0], disconnected_callback=link.ends.append,
                                      **self.pool.client_kwargs(spec))
            link.client._backend._sdk_att_mtu = TARGET_MTU[device["chip"]]
            await link.client.connect()

        self.links.append(link)
        self.run(spec, connect())
        return link

    def close(self):
        for link in self.links:
            if link.client is not None:
                with contextlib.suppress(Exception):
                    self.run(link.spec, link.client.disconnect(), 10)
        for spec in self.pool.transport_specs:
            transport = companion.transports.pop(spec, None)
            if transport is not None:
                self.run(spec, transport.close(), 10)


@pytest.fixture
def dongles(patched_stack, emulator, monkeypatch):
    """A pool from CORVIX_BUMBLE_TRANSPORT naming the emulator's first controller."""
    monkeypatch.setenv("CORVIX_BUMBLE_TRANSPORT", emulator.transports[0])
    monkeypatch.delenv("CORVIX_BLE_BACKEND", raising=False)
    made = Dongles(sp.resolve_bumble_backend())
    yield made
    made.close()


def by_chip(emulator, chip):
    return next(d for d in emulator.devices if d["chip"] == chip)


@pytest.fixture
def three_dongles(patched_stack, emulator, virtual_dongles, monkeypatch):
    """A pool from the (virtual) enumeration: one dongle per kit controller."""
    for name in ("CORVIX_BUMBLE_TRANSPORT", "CORVIX_BLE_BACKEND"):
        monkeypatch.delenv(name, raising=False)
    plugged = virtual_dongles(emulator.transports)
    made = Dongles(sp.resolve_bumble_backend())
    made.plugged = plugged
    yield made
    made.close()
