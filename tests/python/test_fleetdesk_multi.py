"""The controller's start and stop of several devices at once, in the blocking and the
awaitable form: the checks that pick the participants, the start/stop guard each call
holds and always clears, the one request to the worker and how its reply is applied.
End to end on four simulated devices of both chip types, each on a virtual dongle."""

from __future__ import annotations

import asyncio
import sys
import threading
import time
import types

import pytest

from fleetdesk_support import (  # noqa: F401
    controller, controller_on_sensor, emulator, emulator_process, virtual_dongles)
from kit_log import kit_log  # noqa: F401
from multi_start_rig import device_specs
from probeline_host import Interrupted, interrupt_next_submit
from radiodock_support import wait_until
from sensor.peerstub import BLEDevice, DeviceStateEx
from sensor.probeline import Probeline

SPECS = device_specs("FDM", 4, "C0:EE:00:00:1D:")
EMULATOR_ARGS = ["--kit-controllers", "4", *(arg for spec in SPECS for arg in ("--device", spec))]

START, STOP = "multiStartDataNotification", "multiStopDataNotification"
REFUSAL = {START: "already starting", STOP: "already starting/stopping"}
STILL = {START: "may still be starting", STOP: "may still be stopping"}


def twin(name):
    return "async" + name[0].upper() + name[1:]


def call(controller, name, form, *args, **kwargs):
    """The blocking form, or the awaitable twin awaited on a loop of the caller's own."""
    if form == "blocking":
        return getattr(controller, name)(*args, **kwargs)
    return asyncio.run(getattr(controller, twin(name))(*args, **kwargs))


def lines(kit_log, level):
    return kit_log.messages(level, tag="Fleetdesk")


@pytest.fixture
def offline(controller):
    """The controller without a worker; its device objects are put back offline at the end,
    so that their teardown sends nothing."""
    yield controller
    for device in controller._probelines.values():
        device._set_data_transfering(False)
        device._set_device_state(DeviceStateEx.Disconnected)


def a_device(controller, mac, *, ready=True, inited=True, starting=False, streaming=False):
    """A registered device object put into the state the checks look at (no link)."""
    device = controller.requireSensor(BLEDevice("FDM", mac, -40))
    if ready:
        device._set_device_state(DeviceStateEx.Ready)
    device._has_inited = inited
    device._is_starting = starting
    device._set_data_transfering(streaming)
    return device


# --- the checks -------------------------------------------------------------------------------------


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
@pytest.mark.parametrize("name", [START, STOP])
def test_refused_devices_get_false_in_list_order_and_nothing_is_sent(controller, offline, kit_log, name, form):
    not_ready = a_device(controller, "AA:00:00:00:00:01", ready=False)
    not_inited = a_device(controller, "AA:00:00:00:00:02", inited=False)
    busy = a_device(controller, "AA:00:00:00:00:03", starting=True)
    registered = a_device(controller, "AA:00:00:00:00:04")
    impostor = Probeline(device=BLEDevice("FDM", registered.BLEDevice.Address, -40))  # made without the controller
    stranger = Probeline(device=BLEDevice("FDM", "AA:00:00:00:00:05", -40))
    for device in (not_ready, not_inited, busy, registered):
        device._resume_pending = True
    kit_log.clear()
    # The impostor comes first: its MAC is decided by it, the registered object after it is skipped.
    sensors = [None, impostor, not_ready, not_inited, busy, stranger, not_ready, registered, None]

    results = call(controller, name, form, sensors)

    macs = [d.BLEDevice.Address for d in (impostor, not_ready, not_inited, busy, stranger)]
    assert list(results.items()) == [(mac, False) for mac in macs]
    called = twin(name) if form == "awaitable" else name
    listed = ", ".join(f"'{d.BLEDevice.Address}'" for d in sensors if d is not None)
    assert lines(kit_log, "INFO") == [f"{called} called: [{listed}]"]
    assert lines(kit_log, "WARNING") == [
        f"{name}: unregistered sensor {macs[0]}",
        f"{name}: not ready or not inited {macs[1]}",
        f"{name}: not ready or not inited {macs[2]}",
        f"{name}: {REFUSAL[name]} {macs[3]}",
        f"{name}: unregistered sensor {macs[4]}"]
    assert lines(kit_log, "ERROR") == [f"{name}: sensors[{at}] is None, not a sensor: skipped" for at in (0, 8)]
    assert not controller._radiodock_started
    # Refused devices are not touched: the busy one keeps the guard its own operation holds.
    assert [d._is_starting for d in (not_ready, not_inited, busy, registered)] == [False, False, True, False]
    assert all(d._resume_pending for d in (not_ready, not_inited, busy, registered))
    for device in (impostor, stranger):
        device._destroy()


class NoAddress:
    BLEDevice = "a record without an Address"


class TextAddress:
    """A device record whose Address is no text."""

    def __init__(self):
        self.BLEDevice = types.SimpleNamespace(Address=b"AA:00:00:00:00:08")


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
@pytest.mark.parametrize("name", [START, STOP])
def test_every_entry_that_is_no_device_object_is_named_and_skipped(controller, offline, kit_log, name, form):
    registered = a_device(controller, "AA:00:00:00:00:07", ready=False)
    kit_log.clear()
    sensors = [None, 5, "x", NoAddress(), TextAddress(), list(range(1000)), "y" * 1000, registered]

    results = call(controller, name, form, sensors)

    assert results == {registered.BLEDevice.Address: False}  # the device after them is still checked
    called = twin(name) if form == "awaitable" else name
    assert lines(kit_log, "INFO") == [f"{called} called: ['{registered.BLEDevice.Address}']"]
    named = ["None", "5", "'x'", "<test_fleetdesk_multi.NoAddress object at 0x", "<test_fleetdesk_multi.TextAddress object at 0x",
             "[0, 1, 2, 3, 4, 5, ...]", f"'{'y' * 27}...{'y' * 28}'"]
    errors = lines(kit_log, "ERROR")
    assert len(errors) == len(named)
    for at, (line, entry) in enumerate(zip(errors, named)):
        assert line.startswith(f"{name}: sensors[{at}] is {entry}") and line.endswith(", not a sensor: skipped")
        assert len(line) < 160
    assert lines(kit_log, "WARNING") == [f"{name}: not ready or not inited {registered.BLEDevice.Address}"]
    assert not controller._radiodock_started


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
def test_an_empty_list_only_writes_the_first_line(controller, offline, kit_log, form):
    assert call(controller, STOP, form, []) == {}
    called = twin(STOP) if form == "awaitable" else STOP
    assert lines(kit_log, None) == [f"{called} called: []"]
    assert not controller._radiodock_started


class ListOfSensors(list):
    pass


@pytest.mark.parametrize("name, args, kwargs, argument", [
    (START, (("a tuple",),), {}, "sensors"),
    (START, (ListOfSensors(),), {}, "sensors"),
    (STOP, (None,), {}, "sensors"),
    (START, ([],), {"timeout": "30"}, "timeout"),
    (STOP, ([], True), {}, "timeout"),
    (STOP, ([],), {"timeout": None}, "timeout"),
    (START, ([],), {"maxDelayDispersionMs": "5"}, "maxDelayDispersionMs"),
    (START, ([],), {"maxAttempts": None}, "maxAttempts"),
    (START, ([], 1.0, 5, 3j), {}, "maxAttempts"),
])
def test_an_argument_of_the_wrong_type_is_refused_at_the_call(controller, offline, kit_log, name, args, kwargs,
                                                              argument):
    device = a_device(controller, "AA:00:00:00:00:06")
    if isinstance(args[0], list):
        args[0].append(device)
    kit_log.clear()
    for operation in (getattr(controller, name), getattr(controller, twin(name))):
        with pytest.raises(TypeError, match=f"'{argument}'"):
            operation(*args, **kwargs)  # the awaitable form too, before anything is awaited
    assert lines(kit_log, None) == [] and not device._is_starting and not controller._radiodock_started


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
def test_a_wait_of_nan_or_an_endless_count_is_refused_before_anything_happens(controller, offline, kit_log, form):
    with pytest.raises(ValueError, match="timeout"):
        call(controller, STOP, form, [], timeout=float("nan"))
    with pytest.raises(ValueError, match="maxAttempts"):
        call(controller, START, form, [], maxAttempts=float("inf"))
    assert lines(kit_log, None) == []


# --- the guard on every way out ---------------------------------------------------------------------


class UnstartableHost:
    def start(self):
        raise RuntimeError("no worker today")


class FailingHost:
    """A started host whose request raises (the blocking form) or never ends (the awaitable)."""

    def __init__(self):
        self.sent = []
        self.waiting = threading.Event()

    def send_command_sync(self, request, timeout):
        self.sent.append((dict(request), timeout))
        raise RuntimeError("request failed")

    async def send_command_async(self, request, timeout):
        self.sent.append((dict(request), timeout))
        self.waiting.set()
        await asyncio.sleep(3600)

    def _send_command_async_with_late_reply(self, request, timeout, on_late_reply):
        self.on_late_reply = on_late_reply
        return self.send_command_async(request, timeout)

    def send_command(self, request):
        self.sent.append((dict(request), None))


@pytest.mark.parametrize("name", [START, STOP])
def test_the_guards_are_cleared_when_the_host_cannot_start_or_the_request_fails(controller, offline, name):
    devices = [a_device(controller, f"AA:00:00:00:01:0{i}") for i in range(2)]
    for device in devices:
        device._resume_pending = True
    controller._radiodock = UnstartableHost()
    for form in ("blocking", "awaitable"):
        with pytest.raises(RuntimeError, match="no worker today"):
            call(controller, name, form, devices)
        assert not any(d._is_starting for d in devices) and not controller._radiodock_started

    host = controller._radiodock = FailingHost()
    controller._radiodock_started = True
    # The worker's retry settings are passed on cut toward zero.
    settings = {"maxDelayDispersionMs": -1.9, "maxAttempts": 2.7} if name == START else {}
    with pytest.raises(RuntimeError, match="request failed"):
        call(controller, name, "blocking", devices, 0.5, *settings.values())
    assert not any(d._is_starting for d in devices)

    async def cancelled():
        task = asyncio.ensure_future(getattr(controller, twin(name))(devices))
        while not host.waiting.is_set():
            await asyncio.sleep(0)
        assert all(d._is_starting for d in devices)  # held while the request is under way
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())
    assert not any(d._is_starting for d in devices)
    # The stop cancels a pending resume whatever became of its request; the start leaves it.
    assert all(d._resume_pending is (name == START) for d in devices)
    request = {"type": "multi_start_notification" if name == START else "multi_stop_notification",
               "device_macs": [d.BLEDevice.Address for d in devices]}
    defaults = {"max_delay_dispersion_ms": 5, "max_attempts": 3} if name == START else {}
    given = {"max_delay_dispersion_ms": -1, "max_attempts": 2} if name == START else {}
    assert host.sent == [({**request, **given}, 0.5), ({**request, **defaults}, 30.0 if name == START else 10.0)]
    assert all(type(value) is int for value in host.sent[0][0].values() if not isinstance(value, (str, list)))
    controller._radiodock_started = False


def cancel_a_start(controller, host, devices):
    """An awaited start cancelled while its request is out."""

    async def cancelled():
        task = asyncio.ensure_future(controller.asyncMultiStartDataNotification(devices))
        while not host.waiting.is_set():
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())


def test_a_cancelled_start_stops_what_its_late_reply_started_behind_the_objects_backs(controller, offline,
                                                                                      kit_log):
    """Stopped: started by the reply while its object does not count it streaming. Left: a
    device its object counts streaming (restarted), one another start or stop has taken up
    since, and one the reply reports failed."""
    macs = [f"AA:00:00:00:04:0{i}" for i in range(5)]
    devices = [a_device(controller, mac) for mac in macs]
    host = controller._radiodock = FailingHost()
    controller._radiodock_started = True

    cancel_a_start(controller, host, devices)
    devices[1]._set_data_transfering(True)
    devices[2]._is_starting = True
    kit_log.clear()
    host.on_late_reply({"cmd_id": "c", "success": False,
                        "result": {macs[0]: True, macs[1]: True, macs[2]: True, macs[3]: "Timeout", macs[4]: True}})
    stop = {"type": "multi_stop_notification", "device_macs": [macs[0], macs[4]]}
    assert host.sent[-1] == (stop, None)
    assert lines(kit_log, "WARNING") == [
        f"asyncMultiStartDataNotification: reply after cancellation, stopping ['{macs[0]}', '{macs[4]}']"]
    # Nothing of the reply is applied; an empty or generic reply stops nothing.
    assert [d.isDataTransfering for d in devices] == [False, True, False, False, False]
    for reply in ({}, {"result": "handler failed"}):
        host.on_late_reply(reply)
    assert len(host.sent) == 2
    devices[2]._is_starting = False
    controller._radiodock_started = False


class CrossingHost(FailingHost):
    """Hands the reply to the late-reply handler as its caller is cancelled, before the call
    has cleared its own guards, as the worker host does when the reply crosses the cancellation."""

    def _send_command_async_with_late_reply(self, request, timeout, on_late_reply):
        async def waiting():
            try:
                await self.send_command_async(request, timeout)
            except asyncio.CancelledError:
                on_late_reply({"cmd_id": "c", "success": True,
                               "result": {mac: True for mac in request["device_macs"]}})
                raise
        return waiting()


def test_a_late_reply_that_crosses_the_cancellation_stops_what_it_started(controller, offline, kit_log):
    macs = [f"AA:00:00:00:05:0{i}" for i in range(2)]
    devices = [a_device(controller, mac) for mac in macs]
    host = controller._radiodock = CrossingHost()
    controller._radiodock_started = True

    try:
        cancel_a_start(controller, host, devices)
        assert host.sent[-1] == ({"type": "multi_stop_notification", "device_macs": macs}, None)
        assert not any(d._is_starting or d.isDataTransfering for d in devices)
        assert (f"asyncMultiStartDataNotification: reply after cancellation, stopping {macs}"
                in lines(kit_log, "WARNING"))
    finally:
        controller._radiodock_started = False


class BrokenRecord:
    """An entry whose device record cannot be read."""

    @property
    def BLEDevice(self):
        raise RuntimeError("record unreadable")


def test_an_entry_whose_record_cannot_be_read_clears_the_guards_set_before_it(controller, offline):
    first = a_device(controller, "AA:00:00:00:02:01")
    for prepare in (controller._prepare_multi_start, controller._prepare_multi_stop):
        with pytest.raises(RuntimeError, match="record unreadable"):
            prepare([first, BrokenRecord()])
        assert not first._is_starting
    participants, results = controller._prepare_multi_start([first])
    assert participants == [first] and results == {} and first._is_starting


class StartedHost:
    """A started host whose request is answered at once: every device started."""

    def send_command_sync(self, request, timeout):
        return {"success": True, "result": dict.fromkeys(request["device_macs"], True)}

    async def send_command_async(self, request, timeout):
        return self.send_command_sync(request, timeout)

    def _send_command_async_with_late_reply(self, request, timeout, on_late_reply):
        return self.send_command_async(request, timeout)


class RaisingParticipant:
    """A registered device of another kind whose success step raises."""

    def __init__(self, mac):
        self.BLEDevice = BLEDevice("FDM", mac, -40)
        self.isReady = self._has_inited = True
        self._is_starting = False

    def _apply_start_notification_success(self):
        raise RuntimeError("cannot apply")


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
def test_a_start_whose_reply_fails_to_apply_keeps_no_devices_data_for_good(controller, offline, form):
    # The participant after the one that raises keeps its data while the request is out; the
    # call's end hands them on all the same, and what comes after flows again.
    first, last = a_device(controller, "AA:00:00:00:06:01"), a_device(controller, "AA:00:00:00:06:03", streaming=True)
    raising = RaisingParticipant("AA:00:00:00:06:02")
    controller._probelines = {**controller._probelines, "AA:00:00:00:06:02": raising}
    controller._radiodock = StartedHost()
    controller._radiodock_started = True
    got = []
    last.onDataCallback = lambda _device, blocks: got.extend(blocks)
    try:
        with pytest.raises(RuntimeError, match="cannot apply"):
            call(controller, START, form, [first, raising, last])
        last._on_subprocess_message({"type": "sigframe", "device_mac": last._device_mac, "data": ["after"]})
        last._data_callback_executor.submit(lambda: None).result(5)
        assert got == ["after"]
        assert not any(d._start_pending or d._is_starting for d in (first, last)) and first.isDataTransfering
    finally:
        controller._radiodock_started = False
        del controller._probelines["AA:00:00:00:06:02"]


class HoldingHost(StartedHost):
    """Data of the device arrive while the request is out, before its answer."""

    def __init__(self, device):
        self.device = device

    def send_command_sync(self, request, timeout):
        self.device._on_subprocess_message({"type": "sigframe", "device_mac": self.device._device_mac,
                                            "data": ["kept"]})
        return super().send_command_sync(request, timeout)


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
def test_an_interrupt_while_a_start_hands_on_its_kept_data_reaches_the_caller(controller, offline, form,
                                                                              monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: pytest.fail(f"unraisable: {unraisable}"))
    device = a_device(controller, "AA:00:00:00:06:11")
    controller._radiodock = HoldingHost(device)
    controller._radiodock_started = True
    got = []
    device.onDataCallback = lambda _device, blocks: got.extend(blocks)
    pool = device._data_callback_executor
    submit = interrupt_next_submit(pool)
    try:
        with pytest.raises(Interrupted):
            call(controller, START, form, [device])
        assert not device._start_pending and device.isDataTransfering
        device._on_subprocess_message({"type": "sigframe", "device_mac": device._device_mac, "data": ["after"]})
        pool.submit(lambda: None).result(5)
        assert got == ["after"]
    finally:
        pool.submit = submit
        controller._radiodock_started = False


# --- applying the reply -------------------------------------------------------------------------------

MAC = "AA:00:00:00:03:01"


@pytest.mark.parametrize("name, reply, done, warning, streaming_after", [
    (START, {"result": {MAC: True}}, True, None, True),
    (START, {"result": {MAC: 1}}, False, f"{START} failed: {MAC}: 1", False),
    (START, {"result": {MAC: "Timeout"}}, False, f"{START} failed: {MAC}: Timeout", False),
    (START, {"success": False, "result": {}}, False, f"{START} failed: {MAC}: None", False),
    (START, {"success": False, "result": "handler failed"}, False, f"{START} failed: {MAC}: None", False),
    (START, {}, False, f"{START}: no result within timeout, {MAC} {STILL[START]}", "unchanged"),
    (STOP, {"result": {MAC: True}}, True, None, False),
    (STOP, {"result": {MAC: "Timeout"}}, False, f"{STOP} failed: {MAC}: Timeout", "unchanged"),
    (STOP, {"success": False, "result": "handler failed"}, False, f"{STOP} failed: {MAC}: None", "unchanged"),
    (STOP, {}, False, f"{STOP}: no result within timeout, {MAC} {STILL[STOP]}", "unchanged"),
])
@pytest.mark.parametrize("streaming", [False, True])
def test_a_reply_is_applied_to_each_participant(controller, offline, kit_log, name, reply, done, warning,
                                                 streaming_after, streaming):
    device = a_device(controller, MAC, streaming=streaming)
    device._resume_pending = True
    changes = []
    device.onDataTransferStateChange = lambda _device, on: changes.append(on)
    epoch = device._data_callback_epoch
    finish = controller._finish_multi_start if name == START else controller._finish_multi_stop
    results = {"AA:00:00:00:03:00": False}

    finish([device], results, reply)

    assert list(results.items()) == [("AA:00:00:00:03:00", False), (MAC, done)]
    assert lines(kit_log, "WARNING") == ([] if warning is None else [warning])
    expected = streaming if streaming_after == "unchanged" else streaming_after
    assert device.isDataTransfering is expected
    assert device._data_callback_epoch == epoch + done
    wait_until(lambda: changes == ([] if expected == streaming else [expected]))
    assert device._resume_pending is not (name == START and done)


# --- on the simulated sensor --------------------------------------------------------------------------


def connected(controller, emulator):
    """The four simulated devices, found, connected and initialised."""
    macs = [d["mac"] for d in emulator.devices]
    found, deadline = set(), time.monotonic() + 30
    while not set(macs) <= found:
        assert time.monotonic() < deadline, found
        found |= {record.Address for record in controller.scan(800)}
    devices = [controller.getSensor(mac) for mac in macs]

    async def ready():
        assert await asyncio.gather(*(d.asyncConnect() for d in devices)) == [True] * 4
        assert await asyncio.gather(*(d.asyncInit(10, 0) for d in devices)) == [True] * 4

    asyncio.run(ready())
    return devices


class Streams:
    """What the devices' data and streaming-state callbacks deliver."""

    def __init__(self, devices):
        self.blocks = {d.BLEDevice.Address: [] for d in devices}
        self.changes = []
        for device in devices:
            device.onDataCallback = lambda d, blocks: self.blocks[d.BLEDevice.Address].extend(blocks)
            device.onDataTransferStateChange = lambda d, on: self.changes.append((d.BLEDevice.Address, on))

    def clear(self):
        for blocks in self.blocks.values():
            blocks.clear()
        self.changes.clear()

    def counts(self):
        return [len(blocks) for blocks in self.blocks.values()]


def worker_streaming(emulator, devices):
    return [emulator.status(d.BLEDevice.Address)["streaming"] for d in devices]


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
def test_four_devices_start_aligned_restart_and_stop_together(controller_on_sensor, emulator, kit_log, form):
    controller = controller_on_sensor
    devices = connected(controller, emulator)
    macs = [d.BLEDevice.Address for d in devices]
    streams = Streams(devices)
    kit_log.clear()

    # More attempts than the default: a loaded machine may spread one attempt's packets.
    assert call(controller, START, form, devices + devices[:1], maxAttempts=5) == dict.fromkeys(macs, True)
    assert all(d.isDataTransfering and not d._is_starting for d in devices)
    wait_until(lambda: min(streams.counts()) >= 5, timeout=10)
    # Each stream's first packet came within the allowed spread (5 ms) of the others'.
    delays = [blocks[0].getDelay() for blocks in streams.blocks.values()]
    assert max(delays) - min(delays) <= 5, delays
    wait_until(lambda: sorted(streams.changes) == [(mac, True) for mac in sorted(macs)])

    # Started again while streaming (the spread check off): the worker restarts them
    # together; no state change, and data still queued from before the restart is dropped
    # by the new epoch.
    epochs = [d._data_callback_epoch for d in devices]
    streams.clear()
    restarted = call(controller, START, form, devices, maxDelayDispersionMs=-1, maxAttempts=2.7)
    assert restarted == dict.fromkeys(macs, True)
    assert [d._data_callback_epoch for d in devices] == [e + 1 for e in epochs]
    wait_until(lambda: min(streams.counts()) >= 3, timeout=10)
    assert streams.changes == []

    for device in devices:
        device._resume_pending = True
    assert call(controller, STOP, form, devices) == dict.fromkeys(macs, True)
    assert not any(d.isDataTransfering or d._is_starting or d._resume_pending for d in devices)
    assert worker_streaming(emulator, devices) == [False] * 4
    settled = streams.counts()
    time.sleep(0.3)
    assert streams.counts() == settled
    # A device that does not stream is stopped all the same.
    assert call(controller, STOP, form, devices[:1]) == {macs[0]: True}
    assert lines(kit_log, "WARNING") == []


def test_no_device_is_left_streaming_behind_its_objects_back(controller_on_sensor, emulator, kit_log):
    controller = controller_on_sensor
    devices = connected(controller, emulator)
    macs = [d.BLEDevice.Address for d in devices]

    # A wait of zero or less cannot see a reply: nothing reaches the worker.
    assert controller.multiStartDataNotification(devices, timeout=0) == dict.fromkeys(macs, False)
    assert controller.multiStopDataNotification(devices, timeout=-1) == dict.fromkeys(macs, False)
    time.sleep(0.3)
    assert worker_streaming(emulator, devices) == [False] * 4
    assert not any(d.isDataTransfering or d._is_starting for d in devices)
    warnings = lines(kit_log, "WARNING")
    assert f"{START}: no result within timeout, {macs[0]} {STILL[START]}" in warnings
    assert f"{START}: timeout 0.0 leaves no time for a reply, request not sent" in warnings

    # A wait shorter than an attempt: the worker answers within it, and what it did is
    # what the device objects show.
    kit_log.clear()
    results = controller.multiStartDataNotification(devices, timeout=1.2)
    assert set(results) == set(macs)
    assert [d.isDataTransfering for d in devices] == worker_streaming(emulator, devices)
    assert [m for m in lines(kit_log, "WARNING") if "no result within timeout" in m] == []

    # Restarted with a wait too short for the restart's stops: the devices answered as
    # failed are stopped all the same, once the stops begun for them have ended.
    started = controller.multiStartDataNotification(devices, maxDelayDispersionMs=-1, maxAttempts=5)
    assert started == dict.fromkeys(macs, True)
    controller.multiStartDataNotification(devices, timeout=0.5)
    wait_until(lambda: [d.isDataTransfering for d in devices] == worker_streaming(emulator, devices), timeout=5)
    time.sleep(0.3)
    assert [d.isDataTransfering for d in devices] == worker_streaming(emulator, devices)
    assert controller.multiStopDataNotification(devices) == dict.fromkeys(macs, True)

    # Cancelled while the worker starts the devices (their answers held back): the guards go
    # with the cancellation, the reply is not applied, and what the worker started after all
    # is stopped again once its reply comes.
    async def cancelled(operation, **settings):
        task = asyncio.ensure_future(operation(devices, **settings))
        await asyncio.sleep(0)
        assert all(d._is_starting for d in devices)
        await asyncio.sleep(0.2)  # the request is in the worker, the devices' answers held back
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return [d._is_starting for d in devices]

    kit_log.clear()
    for mac in macs:
        emulator.fault(mac, "delay", seconds=0.6)
    assert asyncio.run(cancelled(controller.asyncMultiStartDataNotification, maxDelayDispersionMs=-1)) == [False] * 4
    assert not any(d.isDataTransfering for d in devices)
    wait_until(lambda: any(worker_streaming(emulator, devices)), timeout=10)
    wait_until(lambda: worker_streaming(emulator, devices) == [False] * 4, timeout=10)
    assert not any(d.isDataTransfering for d in devices)
    assert f"{twin(START)}: reply after cancellation, stopping {macs}" in lines(kit_log, "WARNING")

    # A stop cancelled the same way: the devices end stopped while their objects, which saw
    # no reply, still count them streaming; each device's own stop then agrees at once.
    assert controller.multiStartDataNotification(devices, maxDelayDispersionMs=-1, maxAttempts=5) == started
    for mac in macs:
        emulator.fault(mac, "delay", seconds=0.6)
    assert asyncio.run(cancelled(controller.asyncMultiStopDataNotification)) == [False] * 4
    wait_until(lambda: worker_streaming(emulator, devices) == [False] * 4, timeout=5)
    assert all(d.isDataTransfering for d in devices)
    assert [d.stopDataNotification() for d in devices] == [True] * 4
    assert not any(d.isDataTransfering for d in devices)
    assert controller.multiStopDataNotification(devices) == dict.fromkeys(macs, True)
    assert worker_streaming(emulator, devices) == [False] * 4

    # Called from a state-change callback on the host's result thread, which would have to
    # deliver the reply while the call waits for it: not sent, no wait.
    on_result_thread = []

    def on_state(_device, state):
        if threading.current_thread().name == "Radiodock result":
            began = time.monotonic()
            results = controller.multiStartDataNotification(devices[:3], timeout=5)
            on_result_thread.append((state, results, time.monotonic() - began))

    devices[3].onStateChanged = on_state
    assert devices[3].disconnect() is True
    wait_until(lambda: any(state == DeviceStateEx.Disconnected for state, _, _ in on_result_thread))
    assert all(results == dict.fromkeys(macs[:3], False) and took < 1 for _, results, took in on_result_thread)
    time.sleep(0.3)
    assert worker_streaming(emulator, devices[:3]) == [False] * 3
    assert not any(d.isDataTransfering or d._is_starting for d in devices)
    assert f"{START} called on the worker host's thread \"Radiodock result\", which would have to pass its reply on " \
           f"while it waits: request not sent (await {twin(START)} or call it from another thread)" in \
           lines(kit_log, "ERROR")
