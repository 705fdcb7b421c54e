"""The worker object as the host makes it, and the ends of a spawned worker's life
that need no sensor."""

from __future__ import annotations

import json
import multiprocessing
import os
import signal

import pytest

from radiodock_support import host_threads
from radiohive_support import (IntakeFailsWorker, LoopsRecordingWorker, SelfReadingDict, SpawnedWorker,
                               Unrebuildable)
from sensor.radiodock import Radiodock
from sensor.radiohive import Radiohive

FIELDS = ["cmd_queue", "result_queue", "data_queue", "_log_dir", "_file_output_enabled", "_debug_enabled",
          "_controller_log_path", "_scanner", "_should_exit", "_devices", "_armvales", "_data_ctxs", "_raw_bufs",
          "_device_states", "_power_intervals", "_battery_tasks", "_reconnect_info", "_user_disconnect_pending",
          "_connect_epochs", "_main_event_loop", "_replay_controls", "_event_loops", "_event_threads",
          "_data_event_loops", "_data_event_threads", "_cleanup_locks", "_armvale_event_loop",
          "_armvale_event_thread", "_scan_event_loop", "_scan_event_thread", "_ble_backend",
          "_dongle_assignments", "_spec_topology", "_dongle_affinity", "_dongle_specs", "_dongle_monitor",
          "_pending_scan_period", "_scan_borrowed", "_scan_empty_rounds"]


def test_the_constructor_stores_plain_values_and_starts_nothing():
    worker = Radiohive("c", "r", "d", "", 0, "yes")
    assert isinstance(worker, multiprocessing.Process) and worker.daemon
    own = [name for name in vars(worker) if not name.startswith("_popen") and name in FIELDS]
    assert own == FIELDS
    assert (worker._log_dir, worker._file_output_enabled, worker._debug_enabled, worker._controller_log_path) == (
        "", False, True, None)
    assert worker._user_disconnect_pending == set() and worker._dongle_specs == [] and not worker.is_alive()
    for bad in ({"log_dir": 3}, {"controller_log_path": b"x"}):
        with pytest.raises(TypeError):
            Radiohive(None, None, None, **bad)


@pytest.fixture
def native_stack(monkeypatch):
    monkeypatch.setenv("CORVIX_BLE_BACKEND", "bleak")
    monkeypatch.delenv("CORVIX_BUMBLE_TRANSPORT", raising=False)


def test_terminate_first_still_reports_the_backend_first(native_stack, tmp_path, capfd):
    worker = SpawnedWorker(str(tmp_path))
    worker.send(type="terminate")  # waits in the command queue until the intake starts
    with worker:
        assert worker.next_result() == {"type": "backend_info", "backend": "bleak", "transport": ""}
        worker.worker.join(5)
        assert worker.worker.exitcode == 0
    assert capfd.readouterr().err == ""


def test_a_worker_whose_application_let_go_of_it_ends_in_order(native_stack, tmp_path, capfd):
    # Where the system sends no signal at a parent's end, the worker looks at the
    # application's end of the start-up pipe, which closes with it.
    with SpawnedWorker(str(tmp_path)) as worker:
        assert worker.next_result()["type"] == "backend_info"
        parent_end = worker.worker._popen.finalizer._args[1]  # (sentinel, the end that writes to the child)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, parent_end)  # the pipe's end closed; the descriptor stays the handle's to close
        os.close(devnull)
        worker.worker.join(5)
        assert worker.worker.exitcode == 0
        lines = worker.controller_lines()
        assert "application process ended: the worker shuts down" in lines
        assert any(line.startswith("worker shutdown done") for line in lines)
    assert capfd.readouterr().err == ""


def test_a_failing_intake_still_drains_and_ends_with_an_error(native_stack, tmp_path, capfd):
    with SpawnedWorker(str(tmp_path), cls=IntakeFailsWorker) as worker:
        assert worker.next_result()["type"] == "backend_info"
        assert worker.next_result() == {"type": "command_result", "cmd_id": "last", "device_mac": None,
                                        "success": True, "result": "OK"}
        worker.worker.join(10)
        assert worker.worker.exitcode not in (0, None)
        assert not any(line.startswith("worker shutdown done") for line in worker.controller_lines())
    assert "RuntimeError: intake broke" in capfd.readouterr().err


def test_malformed_commands_are_answered_or_logged_and_the_worker_runs_on(native_stack, tmp_path, capfd):
    mac = "AA:BB:CC:DD:EE:FF"
    with SpawnedWorker(str(tmp_path)) as worker:
        assert worker.next_result()["type"] == "backend_info"
        worker.cmd.put(None)
        worker.cmd.put(["terminate"])
        worker.send(type="get_battery", cmd_id="1", device_mac=[mac])
        worker.send(type="scan_once", period="soon")
        worker.send(type="get_battery", cmd_id="2", device_mac=mac, why=Unrebuildable(1, 2))
        worker.cmd.put(SelfReadingDict(type="get_battery", cmd_id="3", device_mac=mac))
        worker.send(type="get_battery", cmd_id="4", device_mac=mac)
        assert worker.next_result() == {"type": "command_result", "cmd_id": "1", "device_mac": [mac],
                                        "success": False,
                                        "result": "Error: field 'device_mac' must be a text or None, not list"}
        for cmd_id in "34":
            assert worker.next_result() == {"type": "command_result", "cmd_id": cmd_id, "device_mac": mac,
                                            "success": False, "result": "Device not connected"}
        assert worker.terminate() == 0
        lines = worker.controller_lines()
    for line in ("command dropped, not a map: NoneType", "command dropped, not a map: list",
                 "command get_battery refused: field 'device_mac' must be a text or None, not list",
                 "command scan_once refused: field 'period' must be a number of 64-bit range, not str"):
        assert line in lines
    [unreadable] = [line for line in lines if line.startswith("command dropped, unreadable: ")]
    assert unreadable.startswith("command dropped, unreadable: TypeError: ") and "'b'" in unreadable
    assert not any(line.startswith("scan_once: period") for line in lines)
    assert capfd.readouterr().err == ""


def test_the_loops_a_worker_stopped_are_closed_when_it_ends(native_stack, tmp_path, capfd):
    with SpawnedWorker(str(tmp_path), cls=LoopsRecordingWorker) as worker:
        assert worker.next_result()["type"] == "backend_info"
        assert worker.terminate() == 0
    assert json.loads((tmp_path / "closed.json").read_text()) == [True, True, True]  # armvale, command, data
    assert capfd.readouterr().err == ""


# A terminal's Ctrl-C (SIGINT), or a stop of the whole process group (SIGTERM), reaches the
# worker as well as its application, whose to act on they are.
INTERRUPTS = (signal.SIGINT, signal.SIGTERM)
MAC = "AA:BB:CC:DD:EE:01"


def test_interrupts_that_reach_the_worker_are_left_to_its_application(native_stack, tmp_path, capfd):
    with SpawnedWorker(str(tmp_path)) as worker:
        assert worker.next_result()["type"] == "backend_info"
        for signum in INTERRUPTS:
            os.kill(worker.worker.pid, signum)
        worker.send(type="get_battery", cmd_id="1", device_mac=MAC)
        assert worker.next_result()["result"] == "Device not connected"
        assert worker.terminate() == 0
    assert capfd.readouterr().err == ""


def test_interrupts_that_reach_the_worker_as_it_starts_wait_until_it_leaves_them_to_its_application(
        native_stack, capfd):
    host = Radiodock()
    host.start()
    try:
        for signum in INTERRUPTS:  # long before the worker's start-up is through
            os.kill(host._radiohive.pid, signum)
        assert host.send_command_sync({"type": "get_battery", "device_mac": MAC}, 20)["result"] == "Device not connected"
    finally:
        host.stop()
    assert host_threads() == [] and multiprocessing.active_children() == []
    assert capfd.readouterr().err == ""
