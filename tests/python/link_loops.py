"""Helpers for tests that run Armvale links on loops of their own against the simulated
sensor, the way the worker runs them: the characteristics of each chip type, loops on
threads, a coroutine run on one of them, a bounded wait, and emulators made fresh for
each test."""

import asyncio
import contextlib
import tempfile
import threading
import time

import pytest

from emulator_fixture import start_emulator
from sensor.bleak_bumble import transports
from sensor.kitbag import _new_data_loop

CHARACTERISTICS = {
    "TVZ": ("f000ffe1-0451-4000-b000-000000000000", "f000ffe2-0451-4000-b000-000000000000"),
    "RFSTAR": ("00000002-0000-1000-8000-00805f9b34fb", "00000003-0000-1000-8000-00805f9b34fb"),
}
DEADLINE = 10.0


@contextlib.contextmanager
def loop_threads(*names):
    """An event loop running on a thread of its own per name: {name: loop}. A data loop is
    of the kind the worker gives its devices' data loops."""
    made = {}
    try:
        for name in names:
            loop = _new_data_loop() if name.endswith("data_event") else asyncio.new_event_loop()
            thread = threading.Thread(target=loop.run_forever, name=name, daemon=True)
            thread.start()
            made[name] = (loop, thread)
        yield {name: loop for name, (loop, _) in made.items()}
    finally:
        for loop, thread in made.values():
            loop.call_soon_threadsafe(loop.stop)
            thread.join(5)


@pytest.fixture(scope="module")
def emulators(request):
    """One emulator per entry of the test module's ``DEVICES`` ({name: device spec})."""
    with contextlib.ExitStack() as stack:
        yield {name: stack.enter_context(start_emulator(["--device", spec]))
               for name, spec in request.module.DEVICES.items()}


@pytest.fixture
def devices(emulators, monkeypatch, tmp_path):
    """The module's emulators, reset, with the test's capture files kept in its own
    directory; afterwards the transports are dropped, so each test opens them afresh."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    for emulator in emulators.values():
        emulator.reset()
    yield emulators
    for emulator in emulators.values():
        transports.pop(emulator.transport, None)


async def on(loop, coroutine):
    return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coroutine, loop))


async def wait_until(predicate, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.02)
