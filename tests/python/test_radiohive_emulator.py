"""The worker as the host runs it: a spawned child with real queues, scanning the
simulated sensors through a dongle (one of the emulator's controllers)."""

from __future__ import annotations

import time

import pytest

from bleak_os_hook import os_ble_backend  # noqa: F401
from dongle_hook import virtual_dongles  # noqa: F401
from emulator_fixture import emulator, emulator_process  # noqa: F401
from radiohive_support import (FewEmptyRoundsWorker, MonitorFailsWorker, SpawnedWorker, StalledDiscoveryWorker,
                               wait_until)

EMULATOR_ARGS = ["--kit-controllers", "2"]
SERVICE = "0000ffd0-0000-1000-8000-00805f9b34fb"
RFSTAR_SERVICE = "00001812-0000-1000-8000-00805f9b34fb"


@pytest.fixture
def one_dongle(emulator, monkeypatch):
    monkeypatch.delenv("CORVIX_BLE_BACKEND", raising=False)
    monkeypatch.setenv("CORVIX_BUMBLE_TRANSPORT", emulator.transports[0])
    return emulator.transports[0]


def attached(emulator, spec) -> bool:
    return next(k["attached"] for k in emulator.status()["kits"] if k["transport"] == spec)


def expected_records(emulator) -> dict:
    """MAC -> (service data key, its hex): the sensor service carries the MAC in order,
    the other chip type's service carries it reversed."""
    out = {}
    for device in emulator.devices:
        mac_bytes = bytes.fromhex(device["mac"].replace(":", ""))
        if device["chip"] == "TVZ":
            out[device["mac"]] = (SERVICE, mac_bytes.hex())
        else:
            out[device["mac"]] = (RFSTAR_SERVICE, mac_bytes[::-1].hex())
    return out


def check_records(emulator, records) -> None:
    wanted = expected_records(emulator)
    assert {r["mac"] for r in records} == set(wanted)
    for record in records:
        key, value = wanted[record["mac"]]
        assert record["service_data"] == {key: value}
        assert SERVICE in record["service_uuids"] and record["name"]
        assert set(record) == {"address", "name", "rssi", "mac", "service_uuids", "service_data"}


def test_scans_list_both_chip_types_and_terminate_ends_cleanly(emulator, one_dongle, tmp_path, capfd):
    with SpawnedWorker(str(tmp_path)) as worker:
        assert worker.next_result() == {"type": "backend_info", "backend": "bumble", "transport": one_dongle}
        worker.send(type="scan_once", period=800)
        check_records(emulator, worker.wait_for(lambda m: m["type"] == "scan_once_result")["devices"])
        worker.send(type="start_scan", period=800)
        check_records(emulator, worker.wait_for(lambda m: m["type"] == "devices")["devices"])
        worker.send(type="stop_scan")
        assert attached(emulator, one_dongle)

        assert worker.terminate() == 0
        lines = worker.controller_lines()
        assert "closed 1 dongle transport(s): ['" + one_dongle + "']" in lines
        assert lines[-1].startswith("worker shutdown done in ")
        assert not [m for m in worker.seen if m["type"] == "error"]
    wait_until(lambda: not attached(emulator, one_dongle), timeout=5)
    assert capfd.readouterr().err == ""


def test_a_second_scan_while_the_dongle_is_lent_shares_the_round(emulator, one_dongle, tmp_path, capfd):
    # Each answer names its request; the shorter window ends, and answers, first.
    def answer_to(scan_id):
        return worker.wait_for(lambda m: m["type"] == "scan_once_result" and m.get("scan_id") == scan_id)

    with SpawnedWorker(str(tmp_path)) as worker:
        worker.send(type="scan_once", period=3000, scan_id=1)
        wait_until(lambda: any(line.startswith("scan_once round on thread ") for line in worker.controller_lines()))
        worker.send(type="scan_once", period=800, scan_id=2)
        check_records(emulator, answer_to(2)["devices"])
        check_records(emulator, answer_to(1)["devices"])
        lines = worker.controller_lines()
        assert "scan_once result: 2 device(s), through a shared round" in lines
        assert "scan_once skipped: no free dongle (all in use)" not in lines
        assert worker.terminate() == 0
        assert [m for m in worker.seen if m["type"] == "error"] == []
    assert capfd.readouterr().err == ""


def test_a_discovery_that_never_answers_ends_the_round_empty(emulator, one_dongle, tmp_path, capfd):
    with SpawnedWorker(str(tmp_path), cls=StalledDiscoveryWorker) as worker:
        began = time.monotonic()
        worker.send(type="scan_once", period=300)
        assert worker.wait_for(lambda m: m["type"] == "scan_once_result")["devices"] == []
        assert time.monotonic() - began < 6
        line = f"scan_once round timed out (dongle lost?), spec={one_dongle}"
        wait_until(lambda: line in worker.controller_lines())
        # The transport was given up; a later round opens it again.
        assert worker.terminate() == 0
    assert capfd.readouterr().err == ""


def test_empty_rounds_in_a_row_discard_the_transport(emulator, one_dongle, tmp_path, capfd):
    for device in range(len(emulator.devices)):
        emulator.call("power", device=device, on=False)
    try:
        with SpawnedWorker(str(tmp_path), cls=FewEmptyRoundsWorker) as worker:
            for _ in range(2):
                worker.send(type="scan_once", period=300)
                assert worker.wait_for(lambda m: m["type"] == "scan_once_result")["devices"] == []
            line = f"scan watchdog: 2 consecutive empty rounds on {one_dongle}, discarding cached transport"
            wait_until(lambda: line in worker.controller_lines())
            wait_until(lambda: not attached(emulator, one_dongle), timeout=5)
            # Devices back: the next round opens the dongle again and finds them.
            for device in range(len(emulator.devices)):
                emulator.call("power", device=device, on=True)
            worker.send(type="scan_once", period=800)
            check_records(emulator, worker.wait_for(lambda m: m["type"] == "scan_once_result")["devices"])
            assert worker.terminate() == 0
    finally:
        for device in range(len(emulator.devices)):
            emulator.call("power", device=device, on=True)
    assert capfd.readouterr().err == ""


def kit_log_lines(worker) -> list[str]:
    with open(worker.controller_log, encoding="utf-8") as f:
        return f.read().splitlines()


def test_dongles_plugged_in_and_pulled_out_while_the_worker_runs(emulator, virtual_dongles, monkeypatch,
                                                                 tmp_path, capfd):
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    first, second = emulator.transports
    dongles = virtual_dongles([])
    with SpawnedWorker(str(tmp_path)) as worker:
        assert worker.next_result() == {"type": "backend_info", "backend": "bleak", "transport": ""}
        wait_until(lambda: "BLE backend: bleak (native)" in worker.controller_lines())

        dongles.plug(first)
        assert worker.wait_for(lambda m: m["type"] == "backend_info") == {
            "type": "backend_info", "backend": "bumble", "transport": first}
        wait_until(lambda: f"Hotplug: BLE backend switched to bumble (['{first}'])" in worker.controller_lines())

        # The only dongle is lent to a long round: a periodic scan waits for a dongle.
        worker.send(type="scan_once", period=4000)
        worker.send(type="start_scan", period=600)
        wait_until(lambda: "start_scan skipped: no free dongle, pending until one is available"
                   in worker.controller_lines())
        dongles.plug(second)
        assert worker.wait_for(lambda m: m["type"] == "backend_info")["transport"] == f"{first},{second}"
        check_records(emulator, worker.wait_for(lambda m: m["type"] == "devices", timeout=15)["devices"])
        lines = worker.controller_lines()
        assert "retrying pending scan (period=600) after dongle change" in lines
        assert f"start_scan round on thread dongle_event_{second.replace(':', '_')}, spec={second}" in lines
        check_records(emulator, worker.wait_for(lambda m: m["type"] == "scan_once_result")["devices"])
        assert attached(emulator, second)

        dongles.unplug(second)
        assert worker.wait_for(lambda m: m["type"] == "backend_info")["transport"] == first
        pool_line = f"Dongle pool updated: ['{first}', '{second}'] -> ['{first}']"
        wait_until(lambda: any(line.endswith(pool_line) for line in kit_log_lines(worker)))
        wait_until(lambda: f"discarding dongle transport: {second}" in worker.controller_lines())
        wait_until(lambda: not attached(emulator, second), timeout=5)
        assert attached(emulator, first)

        assert worker.terminate() == 0
        assert not [m for m in worker.seen if m["type"] == "error"]
    assert capfd.readouterr().err == ""


def test_a_dongle_it_cannot_open_is_left_as_it_is_and_the_others_are_reset_and_serve(emulator, virtual_dongles,
                                                                                        monkeypatch, tmp_path, capfd):
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    first = emulator.transports[0]
    held = "tcp-client:127.0.0.1:1"  # refuses, as a dongle another program holds does
    virtual_dongles([first, held])
    with SpawnedWorker(str(tmp_path)) as worker:
        assert worker.next_result()["transport"] == f"{first},{held}"
        worker.send(type="scan_once", period=800)
        check_records(emulator, worker.wait_for(lambda m: m["type"] == "scan_once_result")["devices"])
        lines = worker.controller_lines()
        assert f"reset 1 dongle(s) before first use: ['{first}']" in lines
        [refused] = [line for line in lines if " not reset: " in line]
        assert refused.startswith(f"dongle {held} not reset: [Errno ")
        assert worker.terminate() == 0
    assert capfd.readouterr().err == ""


def test_the_operating_systems_stack_scans_on_the_scan_loop(emulator, os_ble_backend, monkeypatch, tmp_path,
                                                            capfd):
    monkeypatch.setenv("CORVIX_BLE_BACKEND", "bleak")
    monkeypatch.setenv("CORVIX_BUMBLE_TRANSPORT", emulator.transports[0])  # not used: the switch wins
    os_ble_backend(emulator.transports[1])
    with SpawnedWorker(str(tmp_path)) as worker:
        assert worker.next_result() == {"type": "backend_info", "backend": "bleak", "transport": ""}
        worker.send(type="scan_once", period=800)
        check_records(emulator, worker.wait_for(lambda m: m["type"] == "scan_once_result")["devices"])
        lines = worker.controller_lines()
        assert lines[0] == "BLE backend: bleak (native)"
        assert "scan_once round on thread scan_event, spec=None" in lines
        assert not any(line.startswith("dongle topology: ") for line in lines)
        # Neither a pool nor a monitor: the process ends the ordinary way.
        assert worker.terminate() == 0
        assert not any(line.startswith("closed ") for line in worker.controller_lines())
    assert capfd.readouterr().err == ""


def test_a_worker_without_its_hotplug_monitor_runs_on(emulator, one_dongle, tmp_path, capfd):
    with SpawnedWorker(str(tmp_path), cls=MonitorFailsWorker) as worker:
        worker.send(type="scan_once", period=800)
        check_records(emulator, worker.wait_for(lambda m: m["type"] == "scan_once_result")["devices"])
        wait_until(lambda: "Dongle hotplug monitor unavailable, continuing without it: no USB access"
                   in [line.split("[Radiohive] ", 1)[-1] for line in kit_log_lines(worker)])
        assert worker.terminate() == 0
    assert capfd.readouterr().err == ""
