"""The controller's device registry and the routing of worker events to its device objects,
played without a worker: events are handed to the routing entry as the worker host does."""

from __future__ import annotations

import threading

import pytest

from fleetdesk_support import controller  # noqa: F401
from kit_log import kit_log  # noqa: F401
from sensor.peerstub import BLEDevice, DeviceStateEx

MAC = "AA:00:00:00:01:01"


def route(controller, mac, state):
    controller._on_bleak_device_message(mac, {"type": "state_changed", "device_mac": mac, "state": state})


@pytest.fixture
def registry(controller):
    """The fresh controller; every device left Disconnected at the end, so its teardown
    sends the absent worker nothing."""
    yield controller
    for mac, device in list(controller._probelines.items()):
        device.onStateChanged = None
        if device.deviceState != DeviceStateEx.Disconnected:
            route(controller, mac, "Disconnected")


def controller_lines(kit_log):
    return kit_log.messages("INFO", tag="Fleetdesk")


def test_one_device_object_per_mac_keeping_the_first_record(registry, kit_log):
    first = registry.requireSensor(BLEDevice("First", MAC, -40))
    again = registry.requireSensor(BLEDevice("Second", MAC, -90))
    assert again is first and registry.getSensor(MAC) is first
    assert (first.BLEDevice.Name, first.BLEDevice.RSSI, first.deviceState) == ("First", -40, DeviceStateEx.Disconnected)
    assert controller_lines(kit_log) == [f"requireSensor called: {MAC}"] * 2 + [f"getSensor called: {MAC}"]


def test_require_sensor_returns_the_device_object_a_scan_registered(registry):
    registry._on_bleak_scan_once_result({"type": "scan_once_result", "devices": [
        {"address": MAC, "name": "Scanned", "rssi": -55, "mac": MAC, "service_uuids": [], "service_data": {}}]})
    scanned = registry.getSensor(MAC)
    assert registry.requireSensor(BLEDevice("Other", MAC, -1)) is scanned and scanned.BLEDevice.Name == "Scanned"


@pytest.mark.parametrize("call, error, line", [
    (lambda c: c.requireSensor(None), "BLEDevice", "requireSensor called: None"),
    (lambda c: c.requireSensor(MAC), "device", None),
    (lambda c: c.getSensor(None), "deviceMac", None),
    (lambda c: c.getSensor(b"AA:00:00:00:01:01"), "deviceMac", None),
    (lambda c: c._on_bleak_device_message(None, {"type": "state_changed", "state": "Ready"}), "device_mac", None),
    (lambda c: c._on_bleak_device_message(MAC, [("type", "state_changed")]), "msg", None),
])
def test_arguments_of_the_wrong_kind_are_refused_and_register_nothing(registry, kit_log, call, error, line):
    with pytest.raises(TypeError, match=error):
        call(registry)
    assert registry._probelines == {}
    assert controller_lines(kit_log) == ([line] if line else [])


def test_lookups_are_exact(registry):
    device = registry.requireSensor(BLEDevice("X", MAC, -40))
    assert registry.getSensor(MAC.lower()) is None and registry.getSensor(MAC.replace(":", "-")) is None
    assert registry.getSensor("") is None and registry.getSensor(MAC) is device
    assert registry._probelines == {MAC: device}


def test_connected_lists_of_an_empty_registry_are_empty_and_still_logged(registry, kit_log):
    assert registry.getConnectedSensors() == [] and registry.getConnectedDevices() == []
    assert controller_lines(kit_log) == ["getConnectedSensors called", "getConnectedDevices called"]


@pytest.mark.parametrize("state, listed", [("Disconnected", False), ("Connecting", False), ("Connected", True),
                                           ("Ready", True), ("Disconnecting", False), ("Invalid", False)])
def test_connected_lists_hold_connected_and_ready_devices_in_registration_order(registry, state, listed):
    macs = [f"AA:00:00:00:02:0{i}" for i in range(3)]
    devices = [registry.requireSensor(BLEDevice(f"D{i}", mac, -40)) for i, mac in enumerate(macs)]
    route(registry, macs[0], "Ready")
    route(registry, macs[2], "Ready")
    devices[1]._set_device_state(getattr(DeviceStateEx, state))
    expected = [devices[0]] + ([devices[1]] if listed else []) + [devices[2]]
    assert registry.getConnectedSensors() == expected
    records = registry.getConnectedDevices()
    assert len(records) == len(expected) and all(r is d.BLEDevice for r, d in zip(records, expected))


def test_an_event_for_an_unregistered_mac_leaves_no_trace(registry, kit_log):
    device = registry.requireSensor(BLEDevice("X", MAC, -40))
    kit_log.clear()
    route(registry, "AA:00:00:00:09:09", "Ready")
    route(registry, MAC.lower(), "Ready")
    assert kit_log.lines() == [] and device.deviceState == DeviceStateEx.Disconnected


class FailingIntake:
    """A registered object whose intake fails on one event."""

    def __init__(self):
        self.taken = []

    def _on_subprocess_message(self, msg):
        self.taken.append(msg["state"])
        if msg["state"] == "Connected":
            raise ValueError("intake broke")


def test_a_registered_intake_that_raises_is_logged_by_the_registry_with_its_trace_and_the_next_event_routed(
        registry, kit_log):
    """The registry's own guard round whatever a registered object does with an event. A
    device object's failing state callback never reaches it: the device object logs that
    failure itself and the change goes on (test_probeline.py,
    test_a_failing_state_callback_is_logged_with_its_trace_and_the_change_goes_on)."""
    failing = registry._probelines[MAC] = FailingIntake()
    kit_log.clear()
    try:
        route(registry, MAC, "Connected")  # returns normally
        route(registry, MAC, "Ready")
    finally:
        del registry._probelines[MAC]
    assert failing.taken == ["Connected", "Ready"]
    kit_log.lines()  # hands on what the forwarder holds
    errors = [r for r in kit_log.handler.records
              if r.levelname == "ERROR" and r.getMessage().startswith("[Fleetdesk] ")]
    assert [r.getMessage() for r in errors] == [f"[Fleetdesk] Error handling device message for {MAC}"]
    assert errors[0].name == "corvix"
    trace = errors[0].exc_text or ""
    assert "Traceback" in trace and "intake broke" in trace


def test_routing_takes_no_registry_lock(registry):
    device = registry.requireSensor(BLEDevice("X", MAC, -40))
    with registry._profiles_lock:
        done = threading.Event()
        threading.Thread(target=lambda: (route(registry, MAC, "Ready"), done.set()), daemon=True).start()
        assert done.wait(5), "routing waited for the registry lock"
    assert device.isReady
