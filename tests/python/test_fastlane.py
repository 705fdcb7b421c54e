"""The Windows connection-parameter request. Windows cannot run here: the module reads the
platform through sys.platform, as the dongle set-up does, and reaches bleak's Windows
client and winrt through the import system, so a faked "win32" and fake modules in
sys.modules stand in for them."""

from __future__ import annotations

import asyncio
import inspect
import logging
import os
import subprocess
import sys
import types

import pytest

import sensor
from sensor import fastlane

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sensor.__file__)))
CLIENT_MODULE, WINRT_MODULE = "bleak.backends.winrt.client", "winrt.windows.devices.bluetooth"


class Device:
    """A Windows BluetoothLEDevice: its request method under one or both names."""

    def __init__(self, names=("request_preferred_connection_parameters",), fail=None):
        self.requests = []
        for name in names:
            setattr(self, name, self.request)
        self.fail = fail

    def request(self, parameters):
        self.requests.append(parameters)
        if self.fail:
            raise self.fail
        return ("request", len(self.requests))


class Windows:
    """A faked Windows: the platform name, bleak's Windows client class and winrt's
    parameter class, all made anew for each test."""

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch
        monkeypatch.setattr(sys, "platform", "win32")
        fake = self

        class BleakClientWinRT:
            def __init__(self, device=None, fail=None):
                self.device, self.fail = device, fail

            async def connect(self, *args, **kwargs):
                """Connects to the device."""
                fake.connects.append((args, kwargs))
                if self.fail:
                    raise self.fail
                if self.device is not None:
                    self._requester = self.device
                return "connected"

        class Parameters:
            @staticmethod
            def throughput_optimized():
                return "fast"

        self.connects = []
        self.client_class, self.parameters = BleakClientWinRT, Parameters
        self.orig = BleakClientWinRT.__dict__["connect"]
        self.install(CLIENT_MODULE, BleakClientWinRT=BleakClientWinRT)
        self.install(WINRT_MODULE, BluetoothLEPreferredConnectionParameters=Parameters)

    def install(self, name, **names):
        module = types.ModuleType(name)
        vars(module).update(names)
        self.monkeypatch.setitem(sys.modules, name, module)

    def remove(self, name):
        """The module cannot be imported."""
        self.monkeypatch.setitem(sys.modules, name, None)

    def connect(self, client, *args, **kwargs):
        return asyncio.run(client.connect(*args, **kwargs))


@pytest.fixture
def windows(monkeypatch):
    return Windows(monkeypatch)


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG, logger="sensor.fastlane")

    def read():
        found = [r.getMessage() for r in caplog.records if r.name == "sensor.fastlane"]
        caplog.clear()
        return found

    return read


def test_the_module(lines):
    assert fastlane.logger is logging.getLogger("sensor.fastlane")
    assert fastlane._REQUEST_ATTR_CANDIDATES == ("request_preferred_connection_parameters",
                                                 "RequestPreferredConnectionParameters")


def test_nothing_changes_off_windows(windows, monkeypatch, lines):
    monkeypatch.setattr(sys, "platform", "linux")
    fastlane.apply()
    assert windows.client_class.__dict__["connect"] is windows.orig
    assert not hasattr(windows.client_class, "_high_throughput_patched")
    client = windows.client_class(Device())
    assert fastlane._set_high_throughput(client) is False and lines() == []


def test_connect_is_wrapped_once_and_each_connect_asks_once(windows, lines):
    fastlane.apply()
    fastlane.apply()
    cls = windows.client_class
    wrapper = cls.__dict__["connect"]
    assert cls._high_throughput_patched is True and lines() == ["Applied bleak WinRT high-throughput patch"]
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__, wrapper.__wrapped__) == (
        "connect", windows.orig.__qualname__, "Connects to the device.", windows.orig.__module__, windows.orig)
    device = Device()
    client = cls(device)
    coroutine = client.connect(5, timeout=2)
    assert inspect.iscoroutine(coroutine)
    assert asyncio.run(coroutine) == "connected"
    assert windows.connects == [((5,), {"timeout": 2})] and device.requests == ["fast"]
    assert client._high_throughput_request == ("request", 1)
    assert windows.connect(client) == "connected" and device.requests == ["fast", "fast"]
    assert client._high_throughput_request == ("request", 2)
    assert lines() == ["Requested WinRT high-throughput connection parameters"] * 2


def test_a_failed_connect_reaches_its_caller_and_asks_nothing(windows, lines):
    fastlane.apply()
    device = Device()
    client = windows.client_class(device, fail=TimeoutError("no device"))
    with pytest.raises(TimeoutError, match="no device"):
        windows.connect(client)
    assert device.requests == [] and not hasattr(client, "_high_throughput_request")


class Raising:
    def __init__(self, error):
        self.error = error

    def __call__(self, *args):
        raise self.error


def broken_device_lookup():
    class Broken:
        @property
        def request_preferred_connection_parameters(self):
            raise RuntimeError("device gone")
    return Broken()


@pytest.mark.parametrize("device, members, modules, expected_lines, requested", [
    # no device object: nothing asked, nothing said
    (None, {}, {}, [], None),
    # the first member raises: the second serves
    (Device(), {"throughput_optimized": Raising(OSError("x")), "ThroughputOptimized": lambda: "fast2"}, {},
     ["Requested WinRT high-throughput connection parameters"], "fast2"),
    # the first member gives no value: the search ends there
    (Device(), {"throughput_optimized": lambda: None, "ThroughputOptimized": lambda: "fast2"}, {},
     ["BluetoothLEPreferredConnectionParameters.throughput_optimized not found"], None),
    (Device(names=("RequestPreferredConnectionParameters",)), {}, {},
     ["Requested WinRT high-throughput connection parameters"], "fast"),
    (Device(names=()), {}, {}, ["BluetoothLEDevice.request_preferred_connection_parameters not found"], None),
    (Device(fail=OSError("refused")), {}, {}, ["Failed to request high-throughput connection parameters: refused"],
     "fast"),
    (Device(), {}, {WINRT_MODULE: None},
     ["winrt BluetoothLEPreferredConnectionParameters not available: import of "
      "winrt.windows.devices.bluetooth halted; None in sys.modules"], None),
    # a failure outside the guarded steps: still a failed request, never a failed connect
    (broken_device_lookup(), {}, {}, ["Failed to request high-throughput connection parameters: device gone"], None),
])
def test_the_request_step(windows, lines, device, members, modules, expected_lines, requested):
    for name, member in members.items():
        setattr(windows.parameters, name, staticmethod(member))
    for name in modules:
        windows.remove(name)
    fastlane.apply()
    lines()
    client = windows.client_class(device)
    client._high_throughput_request = "earlier"
    assert windows.connect(client) == "connected"
    assert lines() == expected_lines
    if isinstance(device, Device):
        assert device.requests == ([requested] if requested else [])
    made = requested and not getattr(device, "fail", None)
    assert client._high_throughput_request == (("request", 1) if made else "earlier")


def test_without_bleaks_windows_client_each_apply_says_so_and_a_later_one_wraps(windows, lines):
    windows.remove(CLIENT_MODULE)
    fastlane.apply()
    fastlane.apply()
    assert lines() == ["bleak WinRT backend not available: import of bleak.backends.winrt.client halted; "
                       "None in sys.modules"] * 2
    windows.install(CLIENT_MODULE, BleakClientWinRT=windows.client_class)
    fastlane.apply()
    assert windows.client_class._high_throughput_patched is True


def test_a_failing_wrapping_is_a_line(windows, monkeypatch, lines):
    monkeypatch.setattr(fastlane, "_try_patch_connect", Raising(ValueError("cannot wrap")))
    fastlane.apply()
    assert lines() == ["Failed to apply WinRT high-throughput patch: cannot wrap"]


def test_a_replaced_request_step_that_raises_never_fails_the_connect(windows, monkeypatch, lines):
    fastlane.apply()
    monkeypatch.setattr(fastlane, "_set_high_throughput", Raising(KeyError("gone")))
    assert windows.connect(windows.client_class(Device())) == "connected"
    assert lines()[-1] == "Failed to request high-throughput connection parameters: 'gone'"


def test_the_package_applies_it_in_every_process_that_loads_it(tmp_path):
    code = f"""
import sys, types
sys.platform = "win32"
client = types.ModuleType("{CLIENT_MODULE}")
class BleakClientWinRT:
    async def connect(self):
        return True
client.BleakClientWinRT = BleakClientWinRT
sys.modules["{CLIENT_MODULE}"] = client
import sensor
print(BleakClientWinRT._high_throughput_patched, BleakClientWinRT.connect.__wrapped__ is not None)
"""
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert (out.stdout.strip(), out.stderr) == ("True True", "")
