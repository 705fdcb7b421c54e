"""A device's connection as the host drives it: a spawned worker with real queues,
each simulated device on a virtual dongle of its own (one of the emulator's
controllers), or on the operating system's stack through the tests' hook. Connect,
"Ready" and the chip type, user disconnect, a dropped link that comes back, a
disconnect that cancels a pending reconnect, a device that never comes back, and a
connect that completes once the worker's shutdown has begun."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

import sensor.armvale
import sensor.radiohive as radiohive
from bleak_os_hook import os_ble_backend  # noqa: F401
from dongle_hook import virtual_dongles  # noqa: F401
from emulator_fixture import emulator, emulator_process  # noqa: F401
from radiohive_support import SpawnedWorker, drain, wait_until
from tools.emulator import sample_value
from tools.emulator.protocol import Kind

TVZ_MAC = "C0:EE:00:00:0C:01"
RFSTAR_MAC = "C0:EE:00:00:0C:02"
EMULATOR_ARGS = ["--kit-controllers", "2",
                 "--device", f"chip=TVZ,name=CONN-TVZ,mac={TVZ_MAC}",
                 "--device", f"chip=RFSTAR,name=CONN-RFS,mac={RFSTAR_MAC}"]
CHIP = {TVZ_MAC: 0, RFSTAR_MAC: 1}


class QuickReconnectWorker(radiohive.Radiohive):
    """Reconnects without the long pauses: each attempt 0.3 s after its request, and an
    attempt that brings no link within 2 s is forced to fail by its watchdog."""

    def run(self):
        radiohive._RECONNECT_DELAY_SECONDS = 0.3
        radiohive._RECONNECT_WATCHDOG_SECONDS = 2.0
        super().run()


class SlowReconnectWorker(radiohive.Radiohive):
    """Waits 3 s before each reconnect attempt: time for a user's disconnect."""

    def run(self):
        radiohive._RECONNECT_DELAY_SECONDS = 3.0
        super().run()


class HeldDisconnectWorker(radiohive.Radiohive):
    """The first user's disconnect of the RFSTAR device stays under way, its clean-up not
    begun, until a second disconnect of it has come: however late the intake hands the
    second on, it meets the first still running."""

    async def _do_disconnect(self, cmd):
        if cmd.get("device_mac") == RFSTAR_MAC:
            if getattr(self, "_second_disconnect", None) is None:
                self._second_disconnect = asyncio.Event()
            else:
                self._second_disconnect.set()
        return await super()._do_disconnect(cmd)

    async def _cleanup_device(self, device_mac, disconnect_client=False, only=None, deadline=None):
        if disconnect_client and device_mac == RFSTAR_MAC:
            await asyncio.wait_for(self._second_disconnect.wait(), 10)
        return await super()._cleanup_device(device_mac, disconnect_client, only=only, deadline=deadline)


# Opened by the worker's shutdown as it cleans up the first device.
_SHUTDOWN_WALKING = threading.Event()


class LateArmvale(sensor.armvale.Armvale):
    """The RFSTAR device's link comes up and opens its capture, and its connect then
    returns only once the shutdown has begun cleaning up the connected devices."""

    def __init__(self, *args, device_mac=None, **kwargs):
        super().__init__(*args, device_mac=device_mac, **kwargs)
        self.held = device_mac == RFSTAR_MAC

    async def connect(self, disconnect_cb, buf):
        await super().connect(disconnect_cb, buf)
        while self.held and not _SHUTDOWN_WALKING.is_set():
            await asyncio.sleep(0.01)


class LateConnectWorker(radiohive.Radiohive):
    def run(self):
        sensor.armvale.Armvale = LateArmvale
        super().run()

    async def _cleanup_device(self, device_mac, disconnect_client=False, only=None, deadline=None):
        if self._should_exit:
            _SHUTDOWN_WALKING.set()
        return await super()._cleanup_device(device_mac, disconnect_client, only=only, deadline=deadline)


@pytest.fixture
def dongles(emulator, virtual_dongles, monkeypatch):
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    return virtual_dongles(emulator.transports)


def scan(worker) -> dict:
    """MAC -> scan record, once both devices are listed."""
    found = {}
    while set(found) != set(CHIP):
        worker.send(type="scan_once", period=800)
        for record in worker.wait_for(lambda m: m["type"] == "scan_once_result")["devices"]:
            found[record["mac"]] = record
    return found


def connect_command(record, cmd_id) -> dict:
    return {"type": "connect", "cmd_id": cmd_id, "device_mac": record["mac"], "device_address": record["address"],
            "name": record["name"], "service_data": record["service_data"]}


def of(mac, *types):
    return lambda m: m.get("device_mac") == mac and m["type"] in types


def states(worker, mac) -> list[str]:
    return [m["state"] for m in worker.seen if m["type"] == "state_changed" and m["device_mac"] == mac]


def seen_or_wait(worker, predicate, timeout=30.0) -> dict:
    """The first message so far that matches, else the next one to come."""
    return next((m for m in worker.seen if predicate(m)), None) or worker.wait_for(predicate, timeout)


def reply(worker, cmd_id, timeout=30.0) -> dict:
    return seen_or_wait(worker, lambda m: m["type"] == "command_result" and m.get("cmd_id") == cmd_id, timeout)


def connected(worker, record, cmd_id) -> dict:
    worker.send(**connect_command(record, cmd_id))
    return reply(worker, cmd_id)


def test_connect_to_ready_and_disconnect_on_dongles_for_both_chip_types(emulator, dongles, tmp_path, capfd):
    with SpawnedWorker(str(tmp_path), cls=HeldDisconnectWorker) as worker:
        records = scan(worker)
        for mac in CHIP:
            worker.send(**connect_command(records[mac], f"c-{mac}"))
        for mac, chip in CHIP.items():
            assert reply(worker, f"c-{mac}") == {"type": "command_result", "cmd_id": f"c-{mac}", "device_mac": mac,
                                                 "success": True, "result": True, "chip_type": chip}
            assert states(worker, mac) == ["Connected", "Ready"]
        # A dongle link reports the parameters the device asks for.
        assert emulator.call("request_params", device=0, interval_min=7.5, interval_max=7.5, latency=0,
                             timeout=4000)["result"] == "accepted"
        fields = worker.wait_for(of(TVZ_MAC, "device_info_update"))["fields"]
        assert fields["ConnectionIntervalMs"] == 7.5 and fields["PeripheralLatency"] == 0
        assert fields["SupervisionTimeoutMs"] == 4000 and fields.get("MTUSize", 1) > 0
        # A connect of a connected device is answered at once, without the chip type.
        assert connected(worker, records[TVZ_MAC], "again") == {
            "type": "command_result", "cmd_id": "again", "device_mac": TVZ_MAC, "success": True, "result": True}

        worker.send(type="disconnect", cmd_id="d", device_mac=TVZ_MAC)
        assert reply(worker, "d")["success"] is True
        assert states(worker, TVZ_MAC) == ["Connected", "Ready", "Disconnecting", "Disconnected"]
        # Two disconnects in a row: the second one answers once the link is down.
        worker.send(type="disconnect", cmd_id="d1", device_mac=RFSTAR_MAC)
        worker.send(type="disconnect", cmd_id="d2", device_mac=RFSTAR_MAC)
        first, second = reply(worker, "d1"), reply(worker, "d2")
        assert first["success"] and second["success"]
        assert states(worker, RFSTAR_MAC)[-1] == "Disconnected"
        assert worker.seen.index(second) > worker.seen.index(
            next(m for m in worker.seen if of(RFSTAR_MAC, "state_changed")(m) and m["state"] == "Disconnected"))
        time.sleep(1.5)  # nothing reconnects after a user's disconnect
        worker.seen.extend(drain_results(worker))
        assert states(worker, TVZ_MAC)[-1] == "Disconnected" and states(worker, RFSTAR_MAC)[-1] == "Disconnected"
        assert worker.terminate() == 0
        wait_until(lambda: f"disconnect cmd while already Disconnecting: {RFSTAR_MAC}" in worker.controller_lines())
        lines = worker.controller_lines()
        assert not [line for line in lines if "reconnect attempt" in line]
        assert not [m for m in worker.seen if m["type"] == "error"]
    assert capfd.readouterr().err == ""


# Kind -> the resolution its samples have on the simulated devices' default streams.
RESOLUTION = {Kind.EEG: 24, Kind.EMG: 0}


def checked_samples(blocks) -> int:
    """Every sample of a kind whose pattern is known holds the simulated device's value
    for its channel and index; their number."""
    checked = 0
    for block in blocks:
        kind = Kind(block.getKindtag())
        if kind not in RESOLUTION:
            continue
        for channel, row in enumerate(block.channelSamples):
            for sample in row:
                if not sample.isLost:
                    assert sample.rawData == sample_value(kind, channel, sample.sampleIndex, RESOLUTION[kind])
                    checked += 1
    return checked


def test_a_devices_life_through_the_worker(emulator, dongles, tmp_path, capfd):
    with SpawnedWorker(str(tmp_path)) as worker:
        records = scan(worker)
        for mac in CHIP:
            assert connected(worker, records[mac], f"c-{mac}")["success"]
            worker.send(type="start_notification", cmd_id=f"early-{mac}", device_mac=mac)
            assert reply(worker, f"early-{mac}")["result"] == "Not initialized"
            worker.send(type="init", cmd_id=f"i-{mac}", device_mac=mac, power_refresh_interval=0)
            init = reply(worker, f"i-{mac}")
            assert init["success"] is True and init["device_info"] is not None
            power = next(m for m in worker.seen if of(mac, "power_changed")(m))
            assert worker.seen.index(power) < worker.seen.index(init)
        for mac in CHIP:
            worker.send(type="start_notification", cmd_id=f"s-{mac}", device_mac=mac)
            assert reply(worker, f"s-{mac}")["success"] is True
        blocks = {mac: [] for mac in CHIP}
        deadline = time.monotonic() + 10
        while min(len(b) for b in blocks.values()) < 20 and time.monotonic() < deadline:
            for message in drain(worker.data):
                blocks[message["device_mac"]].extend(message["data"])
            time.sleep(0.05)
        for mac in CHIP:
            worker.send(type="stop_notification", cmd_id=f"t-{mac}", device_mac=mac)
            assert reply(worker, f"t-{mac}")["success"] is True
            assert checked_samples(blocks[mac]) > 0, mac
            worker.send(type="disconnect", cmd_id=f"d-{mac}", device_mac=mac)
            assert reply(worker, f"d-{mac}")["success"] is True
        assert worker.terminate() == 0
        assert not [m for m in worker.seen if m["type"] == "error"]
    assert capfd.readouterr().err == ""


def test_a_connect_that_completes_during_the_shutdown_is_torn_down(emulator, dongles, tmp_path, monkeypatch,
                                                                   capfd):
    captures = tmp_path / "tmp"
    captures.mkdir()
    monkeypatch.setenv("TMPDIR", str(captures))
    with SpawnedWorker(str(tmp_path), cls=LateConnectWorker) as worker:
        records = scan(worker)
        assert connected(worker, records[TVZ_MAC], "a")["success"]
        worker.send(**connect_command(records[RFSTAR_MAC], "b"))
        # The second link is up and its capture open; its connect is still under way.
        wait_until(lambda: len(list(captures.glob("*.bin"))) == 2)
        assert worker.terminate() == 0
        # Torn down before the worker ended: the capture closed and, with no export asked
        # for, removed; the link ended; the request answered.
        assert list(captures.iterdir()) == []
        assert reply(worker, "b", timeout=0) == {"type": "command_result", "cmd_id": "b", "device_mac": RFSTAR_MAC,
                                                 "success": False, "result": "Error: worker exiting"}
        lines = worker.controller_lines()
        torn_down = lines.index(f"Connect completed during shutdown for {RFSTAR_MAC}, tearing down")
        link_ended = lines.index(f"BLE link lost (disconnect callback): {RFSTAR_MAC}")
        transports_closed = next(i for i, line in enumerate(lines) if "dongle transport(s): " in line)
        assert torn_down < link_ended < transports_closed and lines[-1].startswith("worker shutdown done")
        assert states(worker, RFSTAR_MAC) == []
    wait_until(lambda: not any(device["connected"] for device in emulator.status()["devices"]), timeout=5)
    assert capfd.readouterr().err == ""


def drain_results(worker) -> list[dict]:
    out = []
    while True:
        try:
            out.append(worker.results.get(timeout=0.1))
        except Exception:
            return out


def link_dropped(emulator, worker, mac):
    """Connects the device, ends its link at the radio, and waits for "Disconnected"."""
    records = scan(worker)
    assert connected(worker, records[mac], "c")["success"]
    emulator.call("drop_link", device=list(CHIP).index(mac))
    worker.wait_for(lambda m: of(mac, "state_changed")(m) and m["state"] == "Disconnected")


def test_a_dropped_link_comes_back_and_a_powered_off_device_is_given_up(emulator, dongles, tmp_path, capfd):
    with SpawnedWorker(str(tmp_path), cls=QuickReconnectWorker) as worker:
        link_dropped(emulator, worker, RFSTAR_MAC)
        # Back through the reconnect, after its settle; its reply repeats the last cmd_id.
        worker.wait_for(lambda m: of(RFSTAR_MAC, "state_changed")(m) and m["state"] == "Ready", timeout=20)
        assert reply(worker, "c")["chip_type"] == 1
        wait_until(lambda: f"schedule reconnect attempt 1 for {RFSTAR_MAC}" in worker.controller_lines())
        assert f"BLE link lost (disconnect callback): {RFSTAR_MAC}" in worker.controller_lines()

        # Powered off, it never answers: each attempt is ended by its watchdog, and after
        # the fifth the worker gives up.
        emulator.call("power", device=1, on=False)
        given_up = worker.wait_for(of(RFSTAR_MAC, "error"), timeout=40)
        assert given_up["message"] == "Auto reconnect failed after 5 attempts"
        # The controller log is written behind the messages: waited for.
        wait_until(lambda: f"max reconnect attempts (5) reached for {RFSTAR_MAC}" in worker.controller_lines())
        lines = worker.controller_lines()
        assert f"reconnect attempt 1 for {RFSTAR_MAC} timed out (watchdog 2.0s), forcing failure" in lines
        assert worker.terminate() == 0
    assert capfd.readouterr().err == ""


def test_a_disconnect_in_the_reconnect_delay_cancels_the_reconnect(emulator, dongles, tmp_path, capfd):
    with SpawnedWorker(str(tmp_path), cls=SlowReconnectWorker) as worker:
        link_dropped(emulator, worker, TVZ_MAC)
        wait_until(lambda: f"schedule reconnect attempt 1 for {TVZ_MAC}" in worker.controller_lines())
        worker.send(type="disconnect", cmd_id="d", device_mac=TVZ_MAC)
        assert reply(worker, "d")["success"] is True
        time.sleep(3.5)
        worker.seen.extend(drain_results(worker))
        assert states(worker, TVZ_MAC) == ["Connected", "Ready", "Disconnected"]
        wait_until(lambda: f"cancel pending reconnect for {TVZ_MAC} (user disconnect)" in worker.controller_lines())
        lines = worker.controller_lines()
        assert not [line for line in lines if line.startswith("reconnecting ")]
        assert worker.terminate() == 0
    assert capfd.readouterr().err == ""


def test_connect_on_the_operating_systems_stack(emulator, os_ble_backend, monkeypatch, tmp_path, capfd):
    monkeypatch.setenv("CORVIX_BLE_BACKEND", "bleak")
    os_ble_backend(emulator.transports[0])
    with SpawnedWorker(str(tmp_path)) as worker:
        records = scan(worker)
        result = connected(worker, records[TVZ_MAC], "c")
        assert result["success"] and result["chip_type"] == 0
        assert worker.terminate() == 0
        # Shutdown cleans the device up without asking for a reconnect.
        assert states(worker, TVZ_MAC) == ["Connected", "Ready", "Disconnected"]
        assert not [line for line in worker.controller_lines() if "reconnect" in line]
    assert capfd.readouterr().err == ""
