"""The controller for tests: FleetdeskInstance, made fresh for each test.

The controller is one per process and `terminate` ends the kitbag loop and the logs, so a
test gets the one instance with its fields put back to their initial state (a new worker host that is
not started, an empty registry) and its host stopped at the end. Tests of `terminate`
itself run in a child process.

    def test_x(controller):           # no worker; operations start one on first need
    def test_y(controller_on_sensor):  # the module's simulated sensor on virtual dongles
"""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import threading

import pytest

from dongle_hook import virtual_dongles  # noqa: F401
from emulator_fixture import emulator, emulator_process  # noqa: F401
from radiodock_support import host_threads, wait_until  # noqa: F401
from sensor import kitbag
from sensor.fleetdesk import FleetdeskInstance
from sensor.radiodock import Radiodock
from sensor.scrivlet import Scrivlet


def reset(controller) -> None:
    controller._is_scanning = False
    controller._device_callback = None
    controller._device_callback_period = 0
    controller._enable_callback = None
    controller._probelines = {}
    controller._profiles_lock = threading.Lock()
    controller._radiodock = Radiodock()
    controller._radiodock_started = False
    controller._scan_once_event = threading.Event()
    controller._scan_once_devices = None
    controller._callback_executor = concurrent.futures.ThreadPoolExecutor(max_workers=2)
    controller._ble_backend_name = "bleak"
    controller._terminated = False


def close(controller) -> None:
    controller._is_scanning = False
    for device in list(controller._probelines.values()):
        device._destroy()
    if controller._radiodock_started:
        controller._radiodock.stop()
        controller._radiodock_started = False
    controller._callback_executor.shutdown(wait=True)


@pytest.fixture
def controller(monkeypatch, tmp_path):
    """FleetdeskInstance, fresh; logs under the test's directory."""
    monkeypatch.setattr(Scrivlet, "get_log_dir", staticmethod(lambda: str(tmp_path)))
    kitbag.checkRunLoop()  # the kitbag loop on a thread of its own, apart from the application's
    reset(FleetdeskInstance)
    try:
        yield FleetdeskInstance
    finally:
        close(FleetdeskInstance)
    assert multiprocessing.active_children() == [] and host_threads() == []


@pytest.fixture
def controller_on_sensor(controller, emulator, virtual_dongles, monkeypatch):
    """The fresh controller whose worker, once started, drives the module's simulated
    sensor (EMULATOR_ARGS, with as many --kit-controllers as devices) through virtual
    dongles."""
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    virtual_dongles(emulator.transports)
    return controller


def process_gone(pid: int) -> bool:
    """Whether the process has ended (reaped or not)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"  # ended, not yet reaped
    except (FileNotFoundError, ProcessLookupError):  # the latter: reaped while being read
        return True
