"""A stand-in for the usb1 binding: a USB bus of fake devices that tests plug
and pull, contexts that note their opening and closing, hot-plug callbacks, and
the binding's error classes. ``fake_usb`` puts it in place of ``usb1`` (and an
empty ``libusb_package``) for one test."""

from __future__ import annotations

import sys
import threading
import types
from typing import Optional

import pytest

HCI = (0xE0, 0x01, 0x01)


class USBError(Exception):
    pass


class USBErrorAccess(USBError):
    pass


class USBErrorNotSupported(USBError):
    pass


class Setting:
    def __init__(self, triple):
        self.triple = triple

    def getClass(self):
        return self.triple[0]

    def getSubClass(self):
        return self.triple[1]

    def getProtocol(self):
        return self.triple[2]


class Device:
    """One enumerated device. ``interfaces``: per interface, the (class,
    subclass, protocol) of each alternate setting."""

    def __init__(self, vid, pid, *, cls=HCI, interfaces=(), bus=1, ports=(1,), open_error=None,
                 close_error=None, unreadable=(), configs_error=None):
        self.vid, self.pid, self.cls = vid, pid, cls
        self.interfaces = interfaces
        self.bus, self.ports = bus, list(ports)
        self.open_error, self.close_error = open_error, close_error
        self.unreadable = set(unreadable)  # names of getters that raise
        self.configs_error = configs_error
        self.opened = 0
        self.released = 0

    def _get(self, name, value):
        if name in self.unreadable:
            raise USBError(f"{name} unreadable")
        return value

    def getVendorID(self):
        return self._get("vendor", self.vid)

    def getProductID(self):
        return self._get("product", self.pid)

    def getDeviceClass(self):
        return self.cls[0]

    def getDeviceSubClass(self):
        return self.cls[1]

    def getDeviceProtocol(self):
        return self.cls[2]

    def iterConfigurations(self):
        if self.configs_error:
            raise USBError("configuration descriptor unreadable")
        yield [[Setting(t) for t in interface] for interface in self.interfaces]

    def getBusNumber(self):
        return self._get("bus", self.bus)

    def getPortNumberList(self):
        return self._get("ports", list(self.ports))

    def open(self):
        self.opened += 1
        if self.open_error is not None:
            raise self.open_error
        device = self

        class Handle:
            def close(self):
                if device.close_error is not None:
                    raise device.close_error

        return Handle()

    def close(self):
        self.released += 1


class Bus:
    """What every context of the fake binding enumerates."""

    def __init__(self):
        self.devices: list[Device] = []
        self.contexts: list["Context"] = []
        self.walk_error: Optional[Exception] = None
        self.context_error: Optional[Exception] = None
        self.hotplug = True
        self.lock = threading.Lock()

    def plug(self, *devices):
        with self.lock:
            self.devices.extend(devices)
        for context in list(self.contexts):
            context.event()

    def pull(self, device):
        with self.lock:
            self.devices.remove(device)
        for context in list(self.contexts):
            context.event()


class Context:
    def __init__(self, bus: Bus):
        if bus.context_error is not None:
            raise bus.context_error
        self.bus = bus
        self.state = "made"
        self.callbacks = []
        self.pending = threading.Event()
        bus.contexts.append(self)

    def open(self):
        self.state = "open"
        return self

    def close(self):
        self.state = "closed"

    def getDeviceIterator(self, skip_on_error=False):
        assert skip_on_error is True
        with self.bus.lock:
            devices = list(self.bus.devices)
        for device in devices:
            if self.bus.walk_error is not None:
                raise self.bus.walk_error
            yield device

    def hotplugRegisterCallback(self, callback, events=None, flags=None, vendor_id=None, product_id=None,
                                dev_class=None):
        self.callbacks.append((callback, events, vendor_id, product_id, dev_class))
        return len(self.callbacks)

    def event(self):
        self.pending.set()

    def handleEventsTimeout(self, tv=0):
        if self.pending.wait(tv):
            self.pending.clear()
            for callback, *_ in list(self.callbacks):
                assert callback(self, None, 1) is False

    def interruptEventHandler(self):
        self.pending.set()


def make_module(bus: Bus) -> types.ModuleType:
    module = types.ModuleType("usb1")
    module.USBError = USBError
    module.USBErrorAccess = USBErrorAccess
    module.USBErrorNotSupported = USBErrorNotSupported
    module.USBContext = lambda: Context(bus)
    module.CAP_HAS_HOTPLUG = 1
    module.HOTPLUG_EVENT_DEVICE_ARRIVED = 1
    module.HOTPLUG_EVENT_DEVICE_LEFT = 2
    module.HOTPLUG_MATCH_ANY = -1
    module.hasCapability = lambda capability: bus.hotplug if capability == 1 else False
    module.loadLibrary = lambda library=None: True
    return module


@pytest.fixture
def fake_usb(monkeypatch):
    """The fake USB bus, in place of the usb1 binding for this test."""
    bus = Bus()
    monkeypatch.setitem(sys.modules, "usb1", make_module(bus))
    monkeypatch.setitem(sys.modules, "libusb_package", None)  # no packaged libusb to load
    monkeypatch.setattr(sys, "platform", "linux")
    return bus


@pytest.fixture
def no_usb(monkeypatch):
    """The usb1 binding is not installed."""
    monkeypatch.setitem(sys.modules, "usb1", None)
