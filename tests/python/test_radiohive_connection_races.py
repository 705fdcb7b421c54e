"""Attempts of one device that overlap: a stale attempt, a late link-loss callback or a
clean-up never touches a newer connection; a connect waits for a running clean-up; a
link that came up before a failure, or for an attempt no longer wanted, is not left
behind, nor is its capture; the worker's shutdown and the connects under way; the
reconnect budget and the watchdogs of attempts that follow each other. A worker object in this process, its
device link and data context stood in for by small fakes."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

import sensor.armvale
import sensor.parsewell
import sensor.radiohive as radiohive
from kit_log import kit_log  # noqa: F401
from radiohive_support import local_worker, queued, wait_until

MAC = "C0:EE:00:00:0D:01"
SERVICE = {"0000ffd0-0000-1000-8000-00805f9b34fb": "c0ee00000d01"}


class FakeClient:
    def __init__(self):
        self.is_connected = False


class FakeArmvale:
    """A device link whose connect does what the test says."""

    made: list["FakeArmvale"] = []
    behaviour = "connect"  # "connect", "hang", "fail_after_link"
    after_link = staticmethod(lambda: None)

    def __init__(self, device, cmd_char, data_char, universal, event_loop, link_loop, chip, client_kwargs=None,
                 device_mac=None):
        self.client = None
        self.disconnects = 0
        self.ends: list = []  # ("disconnect",) and ("capture", export path), in order
        FakeArmvale.made.append(self)

    async def connect(self, disconnect_cb, buf):
        self.client = FakeClient()
        if FakeArmvale.behaviour == "hang":
            await asyncio.Event().wait()
        self.client.is_connected = True
        FakeArmvale.after_link()
        if FakeArmvale.behaviour == "fail_after_link":
            raise RuntimeError("Connect CONN fail: services not found")

    async def disconnect(self):
        self.disconnects += 1
        self.ends.append(("disconnect",))
        if self.client:
            self.client.is_connected = False

    def finalize_tapewright(self, export_path=None):
        self.ends.append(("capture", export_path))

    def log_bin_event(self, name):
        pass


class FakeContext:
    def __init__(self, armvale, mac, buf, on_reconnect_request=None):
        self.on_device_info_changed = None
        self.closed = False
        self.isDataTransfering = False

    def close(self):
        self.closed = True


@pytest.fixture
def worker(monkeypatch):
    FakeArmvale.made = []
    FakeArmvale.behaviour = "connect"
    FakeArmvale.after_link = staticmethod(lambda: None)
    monkeypatch.setattr(sensor.armvale, "Armvale", FakeArmvale)
    monkeypatch.setattr(sensor.parsewell, "ProbelineDataCtx", FakeContext)
    monkeypatch.setattr(radiohive, "_CONNECT_TIMEOUT_SECONDS", 0.5)
    made = local_worker()
    made._devices[MAC] = object()

    async def no_data_loop(mac):
        pass

    made._device_data_loop = no_data_loop
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="main", daemon=True)
    thread.start()
    made._main_event_loop = loop
    made.run_main = lambda coro, timeout=10.0: asyncio.run_coroutine_threadsafe(coro, loop).result(timeout)
    yield made
    for mac in list(made._event_loops):
        made._stop_device_loops(mac)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(5)
    loop.close()


def connect_cmd(cmd_id="c") -> dict:
    return {"type": "connect", "cmd_id": cmd_id, "device_mac": MAC, "device_address": MAC, "service_data": SERVICE}


def replies(worker) -> list:
    return [(m["success"], m["result"]) for m in queued(worker) if m["type"] == "command_result"]


def test_a_late_clean_up_of_an_older_link_leaves_the_newer_connection(worker):
    worker._ensure_device_loops(MAC)
    older, newer = object(), FakeArmvale(None, None, None, False, None, None, None)
    worker._armvales[MAC] = newer
    worker.run_main(worker._cleanup_device(MAC, False, only=older))
    assert worker._armvales == {MAC: newer} and queued(worker) == []
    worker._schedule_reconnect = lambda mac: None
    worker.run_main(worker._cleanup_device(MAC, False, only=newer))
    assert worker._armvales == {} and [m["state"] for m in queued(worker)] == ["Disconnected"]


def test_a_timed_out_attempt_leaves_a_newer_connection_alone(worker):
    FakeArmvale.behaviour = "hang"
    newer = FakeArmvale(None, None, None, False, None, None, None)

    async def newer_connection_meanwhile():
        task = asyncio.ensure_future(worker._do_connect(connect_cmd()))
        await asyncio.sleep(0.2)
        worker._armvales[MAC] = newer  # as a newer attempt registers its link
        worker._connect_epochs[MAC] += 1
        await task

    worker.run_main(newer_connection_meanwhile())
    assert replies(worker) == [(False, "Connect timeout")]
    assert worker._armvales == {MAC: newer} and newer.disconnects == 0
    assert worker._connect_epochs[MAC] == 2  # the newer epoch stays


def test_a_connect_waits_for_a_running_clean_up_of_its_device(worker, monkeypatch):
    monkeypatch.setattr(radiohive, "_CONNECT_TIMEOUT_SECONDS", 10.0)
    worker._ensure_device_loops(MAC)
    lock = worker._cleanup_locks[MAC]

    async def hold():
        await lock.acquire()
    worker.run_main(hold())
    future = asyncio.run_coroutine_threadsafe(worker._do_connect(connect_cmd()), worker._main_event_loop)
    time.sleep(0.6)
    assert FakeArmvale.made == [] and not future.done()
    worker._main_event_loop.call_soon_threadsafe(lock.release)
    future.result(5)
    assert replies(worker) == [(True, True)] and MAC in worker._armvales


def test_a_link_up_before_its_connect_failed_is_dropped(worker, kit_log):
    FakeArmvale.behaviour = "fail_after_link"
    worker.run_main(worker._do_connect(connect_cmd()))
    assert replies(worker) == [(False, "Connect CONN fail: services not found")]
    (link,) = FakeArmvale.made
    # The link first, then its capture, closed without an export.
    assert link.ends == [("disconnect",), ("capture", None)] and worker._armvales == {}
    assert not link.client.is_connected
    assert f"armvale.connect failed: {MAC}" in kit_log.messages("ERROR", tag="Radiohive")


@pytest.mark.parametrize("leaving", [False, True], ids=["newer_connect", "worker_leaving"])
def test_a_connect_that_completes_when_no_longer_wanted_drops_its_link_and_capture(worker, kit_log, leaving):
    def unwanted():
        if leaving:
            worker._should_exit = True
        else:
            worker._connect_epochs[MAC] += 1

    FakeArmvale.after_link = staticmethod(unwanted)
    worker.run_main(worker._do_connect(connect_cmd()))
    (link,) = FakeArmvale.made
    assert link.ends == [("disconnect",), ("capture", None)] and not link.client.is_connected
    assert worker._armvales == {} and worker._connect_attempts == {}
    # No state announced; a request given up for the worker's end is answered.
    answer = [("command_result", False, "Error: worker exiting")] if leaving else []
    assert [(m["type"], m.get("success"), m.get("result")) for m in queued(worker)] == answer
    line = "Connect completed during shutdown for " if leaving else "Stale connect completed for "
    assert f"{line}{MAC}, tearing down" in kit_log.messages("WARNING", tag="Radiohive")


def test_no_connect_begins_once_the_worker_leaves(worker):
    worker._should_exit = True
    worker.run_main(worker._do_connect(connect_cmd()))
    assert replies(worker) == [(False, "Error: worker exiting")]
    assert FakeArmvale.made == [] and worker._connect_epochs == {} and worker._event_loops == {}


def test_the_shutdown_gives_up_a_connect_that_does_not_end_in_its_time(worker, kit_log, monkeypatch):
    monkeypatch.setattr(radiohive, "_CONNECT_TIMEOUT_SECONDS", 25.0)
    FakeArmvale.behaviour = "hang"

    async def shutdown_during_connect():
        task = asyncio.ensure_future(worker._do_connect(connect_cmd()))
        while not FakeArmvale.made or FakeArmvale.made[0].client is None:
            await asyncio.sleep(0.01)
        worker._should_exit = True
        worker._shutdown_deadline = time.monotonic() + 2.3  # leaves the clean-ups 0.3 s
        await worker._cleanup_all_devices()
        await task

    worker.run_main(shutdown_during_connect())
    assert replies(worker) == [(False, "Connect cancelled (link lost mid-connect)")]
    # Given up, the attempt winds down on its own loop: no link came up; its capture closed.
    (link,) = FakeArmvale.made
    wait_until(lambda: link.ends == [("capture", None)])
    assert worker._connect_attempts == {}
    assert "Unexpected error" in kit_log.messages("ERROR", tag="Radiohive")


def test_an_unexpected_error_in_the_handler_is_answered(worker, kit_log):
    class Broken(dict):
        def get(self, *args):
            raise RuntimeError("epochs unreadable")

    worker._connect_epochs = Broken()
    worker.run_main(worker._do_connect(connect_cmd()))
    assert replies(worker) == [(False, "epochs unreadable")]
    assert f"_do_connect failed: {MAC}" in kit_log.messages("ERROR", tag="Radiohive")


def test_the_reconnect_budget_and_its_refusals(worker, kit_log):
    worker._main_event_loop = None
    worker._reconnect_info[MAC] = {"cmd": connect_cmd(), "attempts": 0, "task": None, "normal_disconnect": False}
    for _ in range(6):
        worker._schedule_reconnect(MAC)
    assert worker._reconnect_info[MAC]["attempts"] == 5
    errors = kit_log.messages("ERROR", tag="Radiohive")
    assert errors.count(f"Main event loop not available, cannot reconnect {MAC}") == 5
    assert f"Max reconnect attempts reached for {MAC}" in errors
    assert queued(worker) == [{"type": "error", "device_mac": MAC,
                               "message": "Auto reconnect failed after 5 attempts"}]
    # A dongle change gives an exhausted budget a new start.
    worker._retry_pending_reconnects()
    assert worker._reconnect_info[MAC]["attempts"] == 1
    worker._user_disconnect_pending.add(MAC)
    worker._schedule_reconnect(MAC)
    assert worker._reconnect_info[MAC]["attempts"] == 1
    assert f"skip reconnect schedule for {MAC}: user disconnect pending" in kit_log.messages("INFO", tag="Radiohive")


def test_an_older_attempts_disarm_leaves_the_newer_watchdog(worker, monkeypatch):
    monkeypatch.setattr(radiohive, "_RECONNECT_WATCHDOG_SECONDS", 30.0)
    worker._reconnect_info[MAC] = {"cmd": connect_cmd(), "attempts": 2, "task": None, "normal_disconnect": False}
    worker._arm_reconnect_watchdog(MAC, 2)
    timer = worker._reconnect_info[MAC]["watchdog"]
    worker._disarm_reconnect_watchdog(MAC, 1)
    assert worker._reconnect_info[MAC]["watchdog"] is timer and timer.is_alive()
    worker._cancel_pending_reconnect(MAC)
    assert "watchdog" not in worker._reconnect_info[MAC] and worker._reconnect_info[MAC]["normal_disconnect"]
    wait_until(lambda: not timer.is_alive())
    # A timer of an attempt that is no longer the latest does nothing when it fires.
    worker._reconnect_info[MAC].update(normal_disconnect=False, attempts=3)
    worker._connect_epochs[MAC] = 4
    worker._reconnect_watchdog_fired(MAC, 2)
    assert worker._connect_epochs[MAC] == 4


def test_a_connect_is_answered_before_its_host_stops_waiting(worker, monkeypatch):
    monkeypatch.setattr(radiohive, "_CONNECT_TIMEOUT_SECONDS", 25.0)
    FakeArmvale.behaviour = "hang"
    began = time.monotonic()
    worker.run_main(worker._do_connect({**connect_cmd(), "reply_within": 4.0}))
    assert replies(worker) == [(False, "Connect timeout")]
    assert time.monotonic() - began < 3.0
