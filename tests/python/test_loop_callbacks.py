"""Native callbacks that the kit hands to a loop, a future, a pool or a thread take None in
every argument and then do nothing: nanobind's own refusal of a None would reach the loop's
exception handler, or the thread's, past anything the callback does itself.

Each case makes the kit hand its callback over, as it does in use, and calls what was
handed with None for every argument."""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import importlib
import threading

import pytest

import sensor.radiodock as radiodock
import sensor.stickport as sp
from fleetdesk_support import controller  # noqa: F401
from parsewell_stub import TVZ, StubLink, contexts  # noqa: F401
from probeline_host import FakeHost, new_mac
from radiodock_support import PlayedWorker, wait_until
from radiohive_support import local_worker
from sensor import _pyasync_probe as probe
from sensor.probeline import Probeline


class Handed:
    """Every callable handed to a loop's timer, thread-safe call or reader, to a future's
    completion, or to a thread as its body, while the test runs."""

    def __init__(self, monkeypatch):
        self.callables = []
        self._record(monkeypatch, asyncio.BaseEventLoop, "call_later", 2)
        self._record(monkeypatch, asyncio.BaseEventLoop, "call_soon_threadsafe", 1)
        self._record(monkeypatch, asyncio.selector_events.BaseSelectorEventLoop, "add_reader", 2)
        self._record(monkeypatch, concurrent.futures.Future, "add_done_callback", 1)
        original = threading.Thread.__init__

        def thread(self_, *args, **kwargs):
            self.callables.append(kwargs.get("target"))
            original(self_, *args, **kwargs)

        monkeypatch.setattr(threading.Thread, "__init__", thread)

    def _record(self, monkeypatch, cls, name, position):
        original = getattr(cls, name)

        def recording(*args, **kwargs):
            self.callables.append(args[position] if len(args) > position else None)
            return original(*args, **kwargs)

        monkeypatch.setattr(cls, name, recording)

    def named(self, name):
        for handed in list(self.callables):
            while isinstance(handed, functools.partial):
                handed = handed.func
            if getattr(handed, "__name__", None) == name:
                return handed
        return None


def time_limit(request, handed):
    class Transport:
        async def close(self):
            pass

    importlib.import_module("sensor.bleak_bumble").transports["usb:9-9"] = Transport()
    asyncio.run(local_worker()._discard_dongle_transport("usb:9-9"))


def write_gate(request, handed):
    asyncio.run(sp.SyncWriteGate(2, timeout=0.01).arrive_and_wait())


def blocking_run_on_a_loop(request, handed):
    loop, thread = probe.start_loop_thread("callbacks-test")
    try:
        probe.run_on_loop(loop, asyncio.sleep(0))
    finally:
        probe.stop_loop_thread(loop, thread)


def host_intake(request, handed):
    request.getfixturevalue("monkeypatch").setattr(radiodock, "Radiohive", PlayedWorker)
    host = radiodock.Radiodock()
    host.start()
    try:
        wait_until(lambda: handed.named("_wake_intake"))
    finally:
        host.stop()


def device_callback(request, handed):
    record = {"address": "AA-BB", "name": "dev", "mac": new_mac(), "rssi": -40,
              "service_uuids": [], "service_data": {}}
    device = Probeline(serialized=record, radiodock=FakeHost())
    pool = type("Pool", (), {"submit": lambda self, task: handed.callables.append(task)})()
    device._submit_callback(print, device, executor=pool)
    device._destroy()


def scan_watchdog(request, handed):
    class Host:
        def start(self): pass
        def stop(self): pass
        def start_scan(self, period): pass
        def stop_scan(self): pass

    fleet = request.getfixturevalue("controller")
    fleet._radiodock, fleet._radiodock_started = Host(), True
    fleet.startScan(500)
    fleet.stopScan()


def data_watchdog(request, handed):
    request.getfixturevalue("contexts")(StubLink(TVZ))


@pytest.mark.parametrize("hand_over, name, arity", [
    (time_limit, "_expire", 2),
    (write_gate, "_gate_wake", 5),
    (blocking_run_on_a_loop, "_signal_completion", 1),
    (host_intake, "_wake_intake", 5),
    (device_callback, "_run_callback", 6),
    (scan_watchdog, "_scan_watchdog", 3),
    (data_watchdog, "_watchdog_body", 1),
])
def test_a_native_callback_takes_none_in_every_argument(request, monkeypatch, hand_over, name, arity):
    handed = Handed(monkeypatch)
    hand_over(request, handed)
    callback = handed.named(name)
    assert callback is not None, f"{name} was not handed over"
    assert callback(*[None] * arity) is None
