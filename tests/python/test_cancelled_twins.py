"""Awaitable twins of the controller and of the device object cancelled at each moment of
their request, end to end on simulated devices: before it is sent, while it waits for its
reply, and as its reply comes. Nothing reaches what an application would see on stderr
(the loops' exception reports, the unraisable hook, a thread's uncaught error), every
start/stop and parameter guard is released, and the next call works."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import logging
import sys
import threading
import time

from fleetdesk_support import (  # noqa: F401
    controller, controller_on_sensor, emulator, emulator_process, virtual_dongles)
from radiodock_support import wait_until
from sensor import kitbag

TVZ_MAC, RFSTAR_MAC = "C0:EE:00:00:1C:01", "C0:EE:00:00:1C:02"
EMULATOR_ARGS = ["--kit-controllers", "2",
                 "--device", f"chip=TVZ,name=CXL-TVZ,mac={TVZ_MAC}",
                 "--device", f"chip=RFSTAR,name=CXL-RFS,mac={RFSTAR_MAC},kinds=emg"]
MOMENTS = ["before the send", "while waiting", "as the reply comes"]
HELD_SECONDS = 0.05  # how long the simulated device holds the answer it was asked for
CANCELLED = "cancelled"


@contextlib.contextmanager
def reports():
    """What an application would see on stderr, collected instead: asyncio's reports, errors
    the interpreter could not raise, and threads' uncaught errors."""
    gc.collect()  # what earlier tests left: an unclosed loop reports itself as collected
    seen = []

    class Collect(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())

    handler = Collect(logging.WARNING)
    logger = logging.getLogger("asyncio")
    logger.addHandler(handler)
    hooks = sys.unraisablehook, threading.excepthook
    sys.unraisablehook = lambda u: seen.append(f"unraisable in {u.object!r}: {u.exc_value!r}")
    threading.excepthook = lambda a: seen.append(f"uncaught in {a.thread}: {a.exc_value!r}")
    try:
        yield seen
    finally:
        sys.unraisablehook, threading.excepthook = hooks
        logger.removeHandler(handler)


async def cancelled_at(moment, start, took):
    """Starts start() as a task and cancels it at `moment` of a call that takes `took`
    seconds uncancelled: before its first step, half-way, or as it would end (its reply
    has come). Its result, or CANCELLED."""
    task = asyncio.ensure_future(start())
    if moment != "before the send":
        await asyncio.sleep(took / 2 if moment == "while waiting" else took)
    task.cancel()
    try:
        return await task
    except asyncio.CancelledError:
        return CANCELLED


async def timed(start):
    """How long start() takes, uncancelled."""
    began = time.monotonic()
    await start()
    return time.monotonic() - began


@contextlib.contextmanager
def held_answers(emulator, macs, seconds=HELD_SECONDS):
    """The simulated devices hold the answer to the next command they get."""
    for mac in macs:
        emulator.fault(mac, "delay", seconds=seconds)
    try:
        yield
    finally:
        for mac in macs:
            emulator.call("clear_faults", device=mac)


async def until(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.0005)


def found_devices(controller, emulator):
    macs = {d["mac"] for d in emulator.devices}
    found, deadline = set(), time.monotonic() + 30
    while not macs <= found:
        assert time.monotonic() < deadline, found
        found |= {record.Address for record in controller.scan(600)}
    return [controller.getSensor(mac) for mac in (TVZ_MAC, RFSTAR_MAC)]


def at_rest(device):
    """Connected, initialised, not streaming."""
    if not device.isReady:
        assert device.connect() is True
    if not device.hasInited:
        assert device.init(10, 0) is True
    if device.isDataTransfering:
        assert device.stopDataNotification() is True


def settled(device):
    """The twin's guards are free, and the work it left on the kitbag loop has ended."""
    wait_until(lambda: not device._is_starting and not device._is_setting_param and not kitbag.running_tasks)


def gone(device):
    wait_until(lambda: not device.isReady)
    return True


def test_device_twins_cancelled_at_each_moment_leave_nothing_behind(controller_on_sensor, emulator):
    controller = controller_on_sensor
    device, _ = found_devices(controller, emulator)
    # twin, its arguments, what brings the device from rest to where the twin starts, and
    # the next call with what it must give
    cases = [
        ("asyncGetBatteryLevel", (), None, lambda: asyncio.run(device.asyncGetBatteryLevel()) == 87),
        ("asyncSetParam", ("NTF_EEG", "ON"), None, lambda: device.setParam("NTF_EEG", "ON") == "OK"),
        ("asyncGetParam", ("NTF_EEG",), None, lambda: device.getParam("NTF_EEG") == "ON"),
        ("asyncStartDataNotification", (), None,
         lambda: device.startDataNotification() is True and device.isDataTransfering),
        ("asyncStopDataNotification", (), device.startDataNotification,
         lambda: device.stopDataNotification() is True and not device.isDataTransfering),
        ("asyncInit", (10, 0), None, lambda: device.init(10, 0) is True and device.hasInited),
        ("asyncDisconnect", (), None, lambda: device.disconnect() is True and gone(device)),
        ("asyncConnect", (), lambda: device.disconnect() and gone(device),
         lambda: device.connect() is True and device.isReady),
    ]
    outcomes = {}
    with reports() as seen:
        for twin, args, prepare, works in cases:
            start = getattr(device, twin)
            took = None
            for moment in [None] + MOMENTS:
                at_rest(device)
                if prepare is not None:
                    prepare()
                with held_answers(emulator, [TVZ_MAC]):
                    if moment is None:
                        took = asyncio.run(timed(lambda: start(*args)))
                        continue
                    outcomes[twin, moment] = asyncio.run(cancelled_at(moment, lambda: start(*args), took))
                settled(device)
                assert works(), (twin, moment)
        assert seen == []
    # Cancelled before its first step, a twin has done nothing.
    assert all(outcomes[twin, "before the send"] == CANCELLED for twin, *_ in cases)


def test_controller_twins_cancelled_at_each_moment_leave_nothing_behind(controller_on_sensor, emulator):
    controller = controller_on_sensor
    devices = found_devices(controller, emulator)
    macs = [d.BLEDevice.Address for d in devices]
    streaming = dict.fromkeys(macs, True)
    # Scans first, while the devices advertise; the spread check off: the devices' held
    # answers spread their streams' starts.
    cases = [("asyncScan", lambda: controller.asyncScan(300),
              lambda: set(macs) <= {record.Address for record in controller.scan(300)}),
             ("asyncMultiStartDataNotification",
              lambda: controller.asyncMultiStartDataNotification(devices, maxDelayDispersionMs=-1),
              lambda: controller.multiStartDataNotification(devices, maxDelayDispersionMs=-1) == streaming),
             ("asyncMultiStopDataNotification", lambda: controller.asyncMultiStopDataNotification(devices),
              lambda: controller.multiStopDataNotification(devices) == streaming)]
    outcomes = {}
    with reports() as seen:
        for twin, start, works in cases:
            if twin != "asyncScan":
                for device in devices:
                    at_rest(device)
            took = None
            for moment in [None] + MOMENTS:
                with held_answers(emulator, macs):
                    if moment is None:
                        took = asyncio.run(timed(start))
                        continue
                    outcomes[twin, moment] = asyncio.run(cancelled_at(moment, start, took))
                assert not any(d._is_starting for d in devices), (twin, moment)
                # The next call is taken up at once, and the device objects show what the
                # worker did, once a late reply has been dealt with.
                assert works(), (twin, moment)
                wait_until(lambda: [d.isDataTransfering for d in devices] ==
                           [emulator.status(mac)["streaming"] for mac in macs], timeout=5)
        assert seen == []
    assert all(outcomes[twin, "before the send"] == CANCELLED for twin, *_ in cases)


def test_an_awaited_start_whose_send_step_the_host_ends_returns_at_once(controller_on_sensor, emulator):
    """The host's own command loop ends the request's send step (as it does when it stops)
    while the caller awaits the aligned start: the caller has the outcome of a request
    without reply at once, and its devices are free for the next start."""
    controller = controller_on_sensor
    devices = found_devices(controller, emulator)
    macs = [d.BLEDevice.Address for d in devices]
    for device in devices:
        at_rest(device)
    host = controller._radiodock

    async def start():
        task = asyncio.ensure_future(controller.asyncMultiStartDataNotification(devices, maxDelayDispersionMs=-1))
        await until(lambda: host._pending)
        ending = asyncio.ensure_future(asyncio.to_thread(host._stop_cmd_loop))
        began = time.monotonic()
        results = await asyncio.wait_for(task, 5)
        took = time.monotonic() - began
        await ending
        return results, took

    with reports() as seen:
        with held_answers(emulator, macs, seconds=1.0):
            results, took = asyncio.run(start())
        assert results == dict.fromkeys(macs, False) and took < 3
        assert not any(d._is_starting for d in devices)
        # The next start is taken up, and the device objects agree with the worker once the
        # late reply of the ended request has been dealt with.
        assert controller.multiStartDataNotification(devices, maxDelayDispersionMs=-1) == dict.fromkeys(macs, True)
        wait_until(lambda: [d.isDataTransfering for d in devices] ==
                   [emulator.status(mac)["streaming"] for mac in macs], timeout=5)
        assert controller.multiStopDataNotification(devices) == dict.fromkeys(macs, True)
        assert seen == []
