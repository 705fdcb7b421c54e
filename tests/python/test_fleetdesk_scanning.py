"""The controller's scans: one-shot scans (blocking and awaited), periodic scanning with the
device-found callback, the merge of results into the registry, and periodic scanning that
goes on after a window that brought nothing (its watchdog) with one chain of requests.

Unit-level tests play the worker host (`PlayedHost` records the commands; the test calls the
result handlers as "Radiodock result" would); the others run on the simulated sensor."""

from __future__ import annotations

import asyncio
import socket
import threading
import time

import pytest

from dongle_hook import virtual_dongles  # noqa: F401
from emulator_fixture import emulator, emulator_process  # noqa: F401
from fleetdesk_support import controller, controller_on_sensor  # noqa: F401
from kit_log import kit_log  # noqa: F401
from radiodock_support import wait_until
from sensor import fleetdesk, kitbag
from sensor.probeline import Probeline
from sensor.radiodock import Radiodock

TVZ_MAC = "C0:EE:00:00:0F:11"
RFSTAR_MAC = "C0:EE:00:00:0F:12"
EMULATOR_ARGS = ["--kit-controllers", "4",
                 "--device", f"chip=TVZ,name=SCAN-TVZ,mac={TVZ_MAC}",
                 "--device", f"chip=RFSTAR,name=SCAN-RFS,mac={RFSTAR_MAC},kinds=emg+gest+eeg"]
SENSOR_MACS = {TVZ_MAC, RFSTAR_MAC}


class PlayedHost:
    """The worker host, played: records what the controller sends."""

    def __init__(self):
        self.commands: list[tuple] = []
        self.scan_ids: list = []  # the id each one-shot request named
        self.fail_start_scan = 0  # the next n start_scan calls raise
        self.fail = set()  # names of the other calls that raise

    def start(self):
        if "start" in self.fail:
            raise OSError("cannot start the worker")

    def stop(self):
        pass

    def scan_once(self, period, scan_id=None):
        self.commands.append(("scan_once", period))
        self.scan_ids.append(scan_id)

    def start_scan(self, period):
        if self.fail_start_scan:
            self.fail_start_scan -= 1
            raise OSError("queue broken")
        self.commands.append(("start_scan", period))

    def stop_scan(self):
        if "stop_scan" in self.fail:
            raise OSError("queue closed")
        self.commands.append(("stop_scan",))

    def requests(self) -> int:
        return sum(1 for c in self.commands if c[0] == "start_scan")


@pytest.fixture
def played(controller):  # noqa: F811
    host = PlayedHost()
    controller._radiodock = host
    controller._radiodock_started = True
    return controller, host


def record(mac, name="Dev", rssi=-50, address=None):
    return {"address": address or f"addr-{mac}", "name": name, "rssi": rssi, "mac": mac,
            "service_uuids": [fleetdesk.SERVICE_GUID], "service_data": {}}


def devices(*records) -> dict:
    return {"type": "devices", "devices": list(records)}


def answer(host, *records, request=-1) -> dict:
    """The worker's answer to one of the one-shot requests sent (the latest by default)."""
    return {"type": "scan_once_result", "devices": list(records), "scan_id": host.scan_ids[request]}


def messages(kit_log, level="INFO"):  # noqa: F811
    return kit_log.messages(level, tag="Fleetdesk")


# --- merges ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("handler", ["_on_bleak_scan_once_result", "_on_bleak_scan_result"])
def test_merge_table(played, kit_log, handler):  # noqa: F811
    controller, _ = played
    periodic = handler == "_on_bleak_scan_result"
    known = Probeline(serialized=record("K", name="Known", address="addr-K0"), radiodock=controller._radiodock)
    known_nameless = Probeline(serialized=record("Q", name=""), radiodock=controller._radiodock)
    controller._probelines = {"K": known, "Q": known_nameless}
    before = controller._probelines
    reported = []
    controller.onDeviceFoundCallback = reported.append
    msg = {"type": "devices", "devices": [
        record("A", rssi=-40),                      # new
        record("N", name=""),                       # nameless, new
        {"name": "NoMac", "rssi": -1},              # no mac: skipped silently
        record(None),                               # mac None: skipped silently
        record("A", rssi=-41),                      # duplicate: refreshes the object just built
        record("K", name="Renamed", rssi=-30, address="addr-K1"),  # known: RSSI only
        record("Q", name="", rssi=-31),             # known and nameless: refreshed all the same
    ]}
    getattr(controller, handler)(msg)
    registry = controller._probelines
    assert registry is not before and before == {"K": known, "Q": known_nameless}
    a = registry["A"].BLEDevice
    expected = [a] + ([] if periodic else [registry["N"].BLEDevice]) + [a, known.BLEDevice, known_nameless.BLEDevice]
    if periodic:
        wait_until(lambda: reported)
    result = reported[0] if periodic else controller._scan_once_devices
    assert [id(r) for r in result] == [id(r) for r in expected]
    assert (a.Name, a.Address, a.RSSI) == ("Dev", "A", -41)
    assert (known.BLEDevice.Name, known.BLEDevice.Address, known.BLEDevice.RSSI) == ("Known", "K", -30)
    assert known_nameless.BLEDevice.RSSI == -31
    assert ("N" in registry) is not periodic
    lines = messages(kit_log)
    assert ("skip nameless device: N" in lines) is periodic
    assert not any("NoMac" in line or "None" in line for line in lines)
    assert controller._scan_once_event.is_set() is not periodic
    for mac in ("A", "N"):
        if mac in registry:
            registry[mac]._destroy()


@pytest.mark.parametrize("handler", ["_on_bleak_scan_once_result", "_on_bleak_scan_result"])
def test_failed_merge_keeps_the_registry_and_tears_down_what_it_built(played, monkeypatch, handler):
    controller, _ = played
    known = Probeline(serialized=record("K"), radiodock=controller._radiodock)
    controller._probelines = {"K": known}
    before = controller._probelines
    torn_down = []
    destroy = Probeline._destroy

    def recording_destroy(self):
        torn_down.append(self)
        destroy(self)

    monkeypatch.setattr(Probeline, "_destroy", recording_destroy)
    malformed = {"mac": "BAD", "name": "x"}  # lacks what a device object is built from
    with pytest.raises(KeyError):
        getattr(controller, handler)(devices(record("N1"), record("K", rssi=-7), record("N2"), malformed))
    assert controller._probelines is before and list(before) == ["K"]
    assert [d.BLEDevice.Address for d in torn_down] == ["N1", "N2"]
    assert all(d._callback_executor._shutdown and d._data_callback_executor._shutdown for d in torn_down)
    assert known.BLEDevice.RSSI == -7  # a refresh changes the shared record, and stays
    assert not controller._scan_once_event.is_set()
    with pytest.raises(TypeError, match="msg"):
        getattr(controller, handler)([record("N3")])


def test_type_checks_and_properties(played):
    controller, host = played
    with pytest.raises(TypeError, match="periodInMs"):
        controller.startScan("500")
    assert host.commands == [] and not controller.isScanning
    assert controller.onDeviceFoundCallback is False and controller.hasDeviceFoundCallback is False
    controller.onDeviceFoundCallback = print
    assert controller.onDeviceFoundCallback is True and controller.hasDeviceFoundCallback is True
    controller.onDeviceFoundCallback = None
    assert controller.hasDeviceFoundCallback is False
    assert controller.startScan(700.9) is True
    assert host.commands == [("start_scan", 700)] and controller._device_callback_period == 700
    controller.stopScan()


def test_failures_at_the_call(played, kit_log):  # noqa: F811
    controller, host = played
    controller._radiodock_started = False
    host.fail = {"start"}
    for call in (lambda: controller.startScan(500), lambda: controller.scan(500)):
        with pytest.raises(OSError, match="cannot start"):
            call()
    assert not controller.isScanning and host.commands == [] and not controller._radiodock_started
    host.fail = {"stop_scan"}
    controller.startScan(500)
    controller.stopScan()  # the failed stop command is logged, not raised
    assert not controller.isScanning
    assert "Error stopping scan" in messages(kit_log, "ERROR")
    host.fail_start_scan = 1
    with pytest.raises(OSError, match="queue broken"):  # reaches the caller, with scanning on
        controller.startScan(500)
    assert controller.isScanning
    controller.stopScan()


# --- one-shot scans ---------------------------------------------------------------------------------

def test_one_shot_scans_time_out_with_an_empty_list(played, monkeypatch, kit_log):  # noqa: F811
    controller, host = played
    monkeypatch.setattr(kitbag, "_TIMEOUT", 0.2)
    # an earlier one-shot result is no answer to a later scan
    controller._on_bleak_scan_once_result({"type": "scan_once_result", "devices": [record("A")]})
    started = time.monotonic()
    assert controller.scan(100) == []
    assert asyncio.run(controller.asyncScan(100)) == []
    assert 0.55 < time.monotonic() - started < 3
    assert host.commands == [("scan_once", 100), ("scan_once", 100)]
    assert messages(kit_log)[:2] == ["scan called: period=100", "asyncScan called: period=100"]
    with pytest.raises(TypeError, match="'period'"):  # checked before anything is sent
        controller.scan("x")
    assert host.commands == [("scan_once", 100), ("scan_once", 100)]
    controller._probelines["A"]._destroy()


def test_a_scan_takes_only_the_answer_to_its_own_request(played, monkeypatch):
    # A scan that gave up is answered late, and scans after it are answered in another order
    # than they asked: each ends with its own answer, and a late one is nobody's.
    controller, host = played
    monkeypatch.setattr(kitbag, "_TIMEOUT", 0.2)
    assert controller.scan(100) == []
    monkeypatch.setattr(kitbag, "_TIMEOUT", 600)
    found = {}
    calls = {"scan": lambda: controller.scan(2 ** 31 - 1),
             "asyncScan": lambda: asyncio.run(controller.asyncScan(2 ** 31 - 1))}
    scans = []
    for form, call in calls.items():
        scans.append(threading.Thread(target=lambda form=form, call=call: found.update({form: call()}),
                                      daemon=True))
        scans[-1].start()
        wait_until(lambda: len(host.scan_ids) == len(scans) + 1)
    assert len(set(host.scan_ids)) == 3
    controller._on_bleak_scan_once_result(answer(host, record("LATE"), request=0))
    controller._on_bleak_scan_error({"type": "error", "message": "scan_once failed: late", "scan_id": host.scan_ids[0]})
    controller._on_bleak_scan_once_result(answer(host, record("A"), request=2))
    scans[1].join(60)
    assert "scan" not in found and scans[0].is_alive()
    controller._on_bleak_scan_once_result(answer(host, record("S"), request=1))
    scans[0].join(60)
    assert {form: [d.Address for d in devices] for form, devices in found.items()} == {"scan": ["S"],
                                                                                       "asyncScan": ["A"]}
    for mac in ("LATE", "A", "S"):  # every answer is merged, taken or not
        controller._probelines[mac]._destroy()


def test_async_scan_leaves_the_loop_free_and_returns_the_handlers_list(played):
    controller, host = played

    async def main():
        ticks = 0
        task = asyncio.ensure_future(controller.asyncScan(300))
        while ticks < 5:
            await asyncio.sleep(0.02)
            ticks += 1
        # as "Radiodock result" would, from another thread
        threading.Thread(target=controller._on_bleak_scan_once_result, args=(answer(host, record("A")),)).start()
        return await task

    found = asyncio.run(main())
    assert found is controller._scan_once_devices and [d.Address for d in found] == ["A"]
    controller._probelines["A"]._destroy()


@pytest.mark.parametrize("form", ["scan", "asyncScan"])
@pytest.mark.parametrize("message, ends", [
    ("scan_once failed: [Errno 111] Connect call failed", True),
    ("start_scan failed: [Errno 111] Connect call failed", False),  # a periodic round's: the chain's watchdog
    ("USB BLE dongle usb:1-2 unplugged", False),
    (None, False),
])
def test_a_failed_one_shot_round_ends_the_waiting_scans_at_once(played, monkeypatch, kit_log, form, message,
                                                               ends):  # noqa: F811
    controller, host = played
    monkeypatch.setattr(kitbag, "_TIMEOUT", 600)  # waited out, the scan would take weeks
    found = []
    call = (lambda: controller.scan(2 ** 31 - 1)) if form == "scan" else \
        (lambda: asyncio.run(controller.asyncScan(2 ** 31 - 1)))
    waiting = threading.Thread(target=lambda: found.append(call()), daemon=True)
    waiting.start()
    try:
        wait_until(lambda: host.commands)  # sent: the scan waits for its answer
        # as "Radiodock result" passes an error that names no device
        controller._on_bleak_scan_error({"type": "error", "scan_id": host.scan_ids[-1],
                                         **({} if message is None else {"message": message})})
        assert controller._scan_once_event.is_set() is ends
        if ends:
            waiting.join(60)
            assert found == [[]]
            assert messages(kit_log, "ERROR") == [f"scan failed in the worker: {message}"]
        else:
            assert messages(kit_log, "ERROR") == []
    finally:
        controller._on_bleak_scan_once_result(answer(host))
        waiting.join(60)
    assert not waiting.is_alive()


@pytest.mark.parametrize("periodic_before", [False, True])
def test_a_scan_without_a_usable_adapter_ends_with_the_workers_failure(controller, monkeypatch,  # noqa: F811
                                                                      kit_log, periodic_before):  # noqa: F811
    """A dongle transport that cannot open fails the worker's round at once: the scan ends
    then, with no devices, however long its window; also right after periodic scanning on
    the only dongle."""
    closed = socket.socket()  # bound, never listening: a connection is refused
    closed.bind(("127.0.0.1", 0))
    monkeypatch.delenv("CORVIX_BLE_BACKEND", raising=False)
    monkeypatch.setenv("CORVIX_BUMBLE_TRANSPORT", f"tcp-client:127.0.0.1:{closed.getsockname()[1]}")
    host = controller._radiodock = SignallingHost()
    if periodic_before:
        controller.startScan(60_000)
        controller.stopScan()
    found = []
    waiting = threading.Thread(target=lambda: found.append(controller.scan(2 ** 31 - 1)), daemon=True)
    try:
        waiting.start()
        waiting.join(60)  # the worker's start and its failed round; the window is weeks long
        assert not waiting.is_alive() and found == [[]]
        [failure] = messages(kit_log, "ERROR")
        assert failure.startswith("scan failed in the worker: scan_once failed: ")
    finally:
        controller._on_bleak_scan_once_result(answer(host))
        waiting.join(60)
        closed.close()


def test_async_scan_is_woken_by_its_result_not_by_a_timer(played):
    controller, host = played
    loop = asyncio.new_event_loop()
    loop.time = lambda: 0.0  # its timers never come due: only a wake-up ends the wait
    waiting = threading.Event()
    call_at = loop.call_at

    def note_timer(*args, **kwargs):
        waiting.set()  # the scan has suspended on something timed
        return call_at(*args, **kwargs)

    loop.call_at = note_timer
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    try:
        scan = asyncio.run_coroutine_threadsafe(controller.asyncScan(300), loop)
        assert waiting.wait(10)
        controller._on_bleak_scan_once_result(answer(host, record("A")))
        assert [d.Address for d in scan.result(10)] == ["A"]
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()
    controller._probelines["A"]._destroy()


# --- periodic scanning --------------------------------------------------------------------------------

def test_periodic_chain(played, kit_log):  # noqa: F811
    controller, host = played
    reported = []
    controller.onDeviceFoundCallback = reported.append
    assert controller.startScan(500) and controller.isScanning
    assert controller.startScan(900)  # already on: nothing sent, the first period stays
    assert host.commands == [("start_scan", 500)]
    controller._on_bleak_scan_result(devices(record("A")))
    wait_until(lambda: len(reported) == 1)
    assert host.requests() == 2 and host.commands[-1] == ("start_scan", 500)
    controller._on_bleak_scan_result(devices())  # nothing found: no callback, next window all the same
    assert host.requests() == 3
    controller.stopScan()
    assert not controller.isScanning and host.commands[-1] == ("stop_scan",)
    controller._on_bleak_scan_result(devices(record("B")))  # the window in flight: reported, not followed
    wait_until(lambda: len(reported) == 2)
    controller.stopScan()
    assert host.requests() == 3 and host.commands.count(("stop_scan",)) == 1
    assert [[d.Address for d in r] for r in reported] == [["A"], ["B"]]
    lines = messages(kit_log)
    assert lines.count("onDeviceFoundCallback triggered with 1 devices") == 2
    assert ["startScan called: period=500", "startScan called: period=900"] == lines[:2]
    assert lines.count("stopScan called") == 2
    for device in controller._probelines.values():
        device._destroy()


def test_terminated_kit_merges_but_neither_reports_nor_asks(played, monkeypatch):
    controller, host = played
    reported = []
    controller.onDeviceFoundCallback = reported.append
    monkeypatch.setattr(fleetdesk, "_SCAN_STALL_SECONDS", 0.05)
    controller.startScan(60)
    monkeypatch.setattr(kitbag, "_terminated", True)
    controller._on_bleak_scan_result(devices(record("A")))
    time.sleep(0.5)  # well past the stall limit: the watchdog does not ask either
    assert "A" in controller._probelines and reported == [] and host.requests() == 1
    controller._probelines["A"]._destroy()


def test_stop_then_start_during_a_window_leaves_one_chain(played):
    controller, host = played
    controller.startScan(500)
    controller.stopScan()
    controller.startScan(500)
    assert host.requests() == 2
    # results carry no identity: whichever comes first, the two ask for one next window
    controller._on_bleak_scan_result(devices())
    asked_after_first = host.requests()
    controller._on_bleak_scan_result(devices())
    assert host.requests() == 3 and asked_after_first in (2, 3)
    for expected in (4, 5):
        controller._on_bleak_scan_result(devices())
        assert host.requests() == expected
    controller.stopScan()


def malformed_window(controller, host):
    with pytest.raises(KeyError):
        controller._on_bleak_scan_result(devices({"mac": "BAD", "name": "x"}))


def callback_refused(controller, host):
    controller.onDeviceFoundCallback = print
    controller._callback_executor.shutdown()
    with pytest.raises(RuntimeError, match="^Scan device fail: "):
        controller._on_bleak_scan_result(devices(record("A")))
    controller._probelines["A"]._destroy()


def send_raises(controller, host):
    host.fail_start_scan = 1
    controller._on_bleak_scan_result(devices())  # "Error restarting scan", no raise


def window_lost(controller, host):
    pass  # the worker's failed window reaches only the log: no result at all


@pytest.mark.parametrize("failure", [window_lost, malformed_window, callback_refused, send_raises])
def test_periodic_scanning_goes_on_after_a_window_that_brought_nothing(played, monkeypatch, kit_log, failure):  # noqa: F811
    controller, host = played
    monkeypatch.setattr(fleetdesk, "_SCAN_STALL_SECONDS", 0.2)
    controller.startScan(100)
    failure(controller, host)
    asked = host.requests()
    started = time.monotonic()
    wait_until(lambda: host.requests() == asked + 1, timeout=5)
    assert time.monotonic() - started > 0.1  # it waited for the window's period and the stall limit
    assert host.commands[-1] == ("start_scan", 100) and controller.isScanning
    assert any(line.startswith("periodic scan stalled") for line in messages(kit_log, "WARNING"))
    if failure is send_raises:
        assert "Error restarting scan" in messages(kit_log, "ERROR")
    # the restarted chain is the one chain: its result, a window later, asks for exactly one
    # next window
    time.sleep(0.15)
    controller._on_bleak_scan_result(devices())
    assert host.requests() == asked + 2
    controller.stopScan()
    time.sleep(0.4)  # past the limit again: a stopped chain is not restarted
    assert host.requests() == asked + 2
    assert not any(t.name == "Fleetdesk scan watchdog" for t in threading.enumerate())


def test_a_window_that_was_late_rather_than_lost_leaves_one_chain(played, monkeypatch):
    controller, host = played
    monkeypatch.setattr(fleetdesk, "_SCAN_STALL_SECONDS", 0.2)
    controller.startScan(300)
    wait_until(lambda: host.requests() == 2, timeout=5)  # the watchdog gave the first window up
    controller._on_bleak_scan_result(devices())  # ... which comes all the same, too soon to be the second
    assert host.requests() == 2
    time.sleep(0.35)
    controller._on_bleak_scan_result(devices())  # the second window's result
    assert host.requests() == 3
    time.sleep(0.35)
    controller._on_bleak_scan_result(devices())
    assert host.requests() == 4
    controller.stopScan()


def test_the_watchdog_leaves_with_a_terminated_controller(played, monkeypatch):
    controller, host = played
    monkeypatch.setattr(fleetdesk, "_SCAN_STALL_SECONDS", 0.2)
    controller.startScan(60)
    controller._terminated = True
    time.sleep(0.6)
    assert host.requests() == 1
    wait_until(lambda: not any(t.name == "Fleetdesk scan watchdog" for t in threading.enumerate()), timeout=3)


# --- on the simulated sensor ---------------------------------------------------------------------------

def test_one_shot_scans_find_the_devices(controller_on_sensor):  # noqa: F811
    controller = controller_on_sensor
    found = {}
    while set(found) != SENSOR_MACS:
        found.update((d.Address, d) for d in controller.scan(800))
    assert all(controller._probelines[mac].BLEDevice is found[mac] for mac in SENSOR_MACS)
    assert {found[mac].Name for mac in SENSOR_MACS} == {"SCAN-TVZ", "SCAN-RFS"}

    async def application():
        seen = set()
        while seen != SENSOR_MACS:
            seen.update(d.Address for d in await controller.asyncScan(800))
        return seen

    assert asyncio.run(application()) == SENSOR_MACS


class CountingHost(Radiodock):
    """The real host, counting the periodic requests; `drop` of them are lost on the way."""

    def __init__(self):
        super().__init__()
        self.sent = 0
        self.drop = 0
        self.lock = threading.Lock()

    def start_scan(self, period):
        with self.lock:
            if self.drop:
                self.drop -= 1
                return
            self.sent += 1
        super().start_scan(period)


def test_periodic_scanning_on_the_sensor(controller_on_sensor, monkeypatch):  # noqa: F811
    controller = controller_on_sensor
    host = controller._radiodock = CountingHost()
    monkeypatch.setattr(fleetdesk, "_SCAN_STALL_SECONDS", 1.5)
    seen = []
    controller.onDeviceFoundCallback = lambda found: seen.append({d.Address for d in found})
    host.drop = 1  # the first request is lost on the way: the watchdog asks again
    controller.startScan(300)
    # Whenever a result arrives, the requests still out are counted: one chain keeps one out
    # (the one the result answers), a second chain would keep two.
    answers = []
    handler = host.on_scan_result

    def counting(msg):
        with host.lock:
            answers.append(host.sent - len(answers))
        handler(msg)

    host.on_scan_result = counting
    wait_until(lambda: len(seen) >= 2 and set().union(*seen) == SENSOR_MACS, timeout=30)
    # Stop and start again while a window is in flight.
    controller.stopScan()
    controller.startScan(300)
    restart = len(answers)
    wait_until(lambda: len(answers) >= restart + 6, timeout=30)
    controller.stopScan()
    assert answers[:restart] == [1] * restart
    # the earlier chain's window is still out once, then one request at a time
    assert answers[restart] <= 2 and answers[restart + 1:] == [1] * (len(answers) - restart - 1), answers
    assert all(mac in controller._probelines for mac in SENSOR_MACS)


@pytest.mark.parametrize("worker_scanned_before", [False, True])
def test_a_scan_right_after_periodic_scanning_on_the_only_dongle_finds_the_devices(
        controller, emulator, virtual_dongles, monkeypatch, kit_log, worker_scanned_before):  # noqa: F811
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    virtual_dongles(emulator.transports[:1])
    if worker_scanned_before:
        while TVZ_MAC not in {d.Address for d in controller.scan(300)}:
            pass
    controller.startScan(60_000)  # a window far longer than the scan's
    controller.stopScan()  # ends it: the dongle is free for the scan
    assert {d.Address for d in controller.scan(1000)} & SENSOR_MACS
    assert messages(kit_log, "ERROR") == []


class SignallingHost(Radiodock):
    """The real host; `sent` is set each time a one-shot scan request goes out, whose id
    `scan_ids` keeps."""

    def __init__(self):
        super().__init__()
        self.sent = threading.Event()
        self.scan_ids = []

    def scan_once(self, period, scan_id=None):
        super().scan_once(period, scan_id)
        self.scan_ids.append(scan_id)
        self.sent.set()


def test_a_connect_gets_the_last_dongle_from_a_scanning_loop(controller, emulator, virtual_dongles,  # noqa: F811
                                                             monkeypatch):
    # One dongle, which a thread scanning in a loop keeps taking: a connect waiting for it
    # gets it as the round in flight gives it back, before the next round can start.
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    virtual_dongles(emulator.transports[:1])
    # A round that gives way to the waiting connect is answered at the end of its window; one
    # that finds no dongle free within its window (the device holds it) fails at its end.
    monkeypatch.setattr(kitbag, "_TIMEOUT", 2)
    host = controller._radiodock = SignallingHost()
    while TVZ_MAC not in {d.Address for d in controller.scan(300)}:
        pass
    device = controller.getSensor(TVZ_MAC)
    stop = threading.Event()

    def scanning():
        while not stop.is_set():
            controller.scan(300)

    scanner = threading.Thread(target=scanning)
    scanner.start()
    try:
        for _ in range(3):
            host.sent.clear()
            assert host.sent.wait(10)  # a round is taking the dongle
            assert device.connect()
            assert device.disconnect()
    finally:
        stop.set()
        scanner.join()


def timed_scans(controller, count, period=1000):
    """`count` threads call scan(period) at once: each scan's addresses and its time."""
    barrier = threading.Barrier(count)
    results = [None] * count

    def one(i):
        barrier.wait()
        began = time.monotonic()
        found = controller.scan(period)
        results[i] = ({d.Address for d in found}, time.monotonic() - began)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    return results


@pytest.mark.parametrize("dongles", [1, 4])
def test_every_scan_answers_with_a_window_of_its_own(controller, emulator, virtual_dongles, monkeypatch, kit_log,
                                                     dongles):  # noqa: F811
    # Scans at once share the dongles there are; each answers, as every scan after them does,
    # with what a window of its own found: none returns sooner with another's answer, none
    # fails for want of a dongle.
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    virtual_dongles(emulator.transports[:dongles])
    while TVZ_MAC not in {d.Address for d in controller.scan(300)}:  # the worker up, the dongles open
        pass
    rounds = []
    for _ in range(2):
        rounds.append(("burst", timed_scans(controller, 3)))
        rounds.append(("single", [timed_scans(controller, 1)[0] for _ in range(3)]))
    rounds.append(("pair", timed_scans(controller, 2)))
    for kind, scans in rounds:
        for found, took in scans:
            assert TVZ_MAC in found and took >= 0.95, (kind, rounds)
    assert messages(kit_log, "ERROR") == []
