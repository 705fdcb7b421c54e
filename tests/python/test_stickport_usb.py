"""USB dongle discovery through a fake usb1 binding: which devices are dongles,
their specs and topology identities, the translation of model-and-index
monikers, the known-dongle check, and the hot-plug monitor's detection turns."""

from __future__ import annotations

import sys
import time

import pytest

import sensor.stickport as sp
from fake_usb import HCI, USBError, USBErrorAccess, USBErrorNotSupported, Device, fake_usb, no_usb  # noqa: F401
from kit_log import kit_log  # noqa: F401

COMPOSITE = (0x00, 0x00, 0x00)
MISC = (0xEF, 0x02, 0x01)
VENDOR_SPECIFIC = (0xFF, 0x00, 0x00)
HCI_SETTING = [HCI]


# --- identification -----------------------------------------------------------------------------

@pytest.mark.parametrize("device, expected", [
    (Device(1, 1, cls=HCI), True),
    (Device(1, 1, cls=COMPOSITE, interfaces=[[(3, 0, 0)], [(0xFF, 0, 0), HCI]]), True),
    (Device(1, 1, cls=MISC, interfaces=[[(3, 0, 0)], [HCI]]), False),
    (Device(1, 1, cls=(0xE0, 0x01, 0x02)), False),
    (Device(1, 1, cls=COMPOSITE, interfaces=[[(0xE0, 0x01, 0x02)]]), False),
    (Device(1, 1, cls=COMPOSITE, configs_error=True), False),
], ids=["device-class", "second-interface", "misc-class", "other-protocol", "interface-other-protocol",
        "unreadable-configuration"])
def test_bluetooth_hci_class(device, expected):
    assert sp._device_is_bluetooth_hci(device) is expected


@pytest.mark.parametrize("platform, error, close_error, usable", [
    ("linux", None, None, True),
    ("linux", USBErrorAccess(), None, False),
    ("win32", USBErrorAccess(), None, True),
    ("win32", USBErrorNotSupported(), None, False),
    ("linux", USBErrorNotSupported(), None, False),
    ("linux", None, USBError("close"), True),
    ("darwin", USBErrorAccess(), None, True),
])
def test_open_probe(fake_usb, monkeypatch, platform, error, close_error, usable):
    monkeypatch.setattr(sys, "platform", platform)
    device = Device(1, 1, open_error=error, close_error=close_error)
    assert sp._device_usable(device) is usable
    assert device.opened == (0 if platform == "darwin" else 1)


def test_access_error_is_known_by_its_class_name_alone(fake_usb, monkeypatch):
    class USBErrorAccess(Exception):  # noqa: N818 - the binding's name
        pass

    class Derived(USBErrorAccess):
        pass

    monkeypatch.setattr(sys, "platform", "win32")
    assert sp._device_usable(Device(1, 1, open_error=USBErrorAccess())) is True
    assert sp._device_usable(Device(1, 1, open_error=Derived())) is False


def test_libusb_loading_never_fails_and_never_logs(monkeypatch, kit_log):
    monkeypatch.setitem(sys.modules, "libusb_package", None)
    assert sp._load_libusb() is None
    locator = type(sys)("libusb_package")
    locator.get_library_path = lambda: "/nonexistent/libusb-1.0.so"
    monkeypatch.setitem(sys.modules, "libusb_package", locator)
    assert sp._load_libusb() is None
    locator.get_library_path = lambda: None
    assert sp._load_libusb() is None
    assert kit_log.lines() == []


# --- enumeration --------------------------------------------------------------------------------

def test_enumeration_names_dongles_by_port_and_model(fake_usb, kit_log):
    fake_usb.plug(
        Device(0x0BDA, 0x8771, cls=HCI, bus=1, ports=[7]),                    # excluded vendor
        Device(0x2B89, 0x6272, cls=HCI, bus=1, ports=[8]),                    # excluded model
        Device(0x10D7, 0xB008, cls=VENDOR_SPECIFIC, bus=2, ports=[1]),        # known, forced
        Device(0x1234, 0x5678, cls=VENDOR_SPECIFIC, bus=1, ports=[6]),        # not a dongle
        Device(0x33FA, 0x0010, cls=HCI, bus=1, ports=[10]),                   # known with the class
        Device(0x8087, 0x0A2B, cls=COMPOSITE, interfaces=[[HCI]], bus=1, ports=[9]),
        Device(0x10D7, 0xB012, cls=VENDOR_SPECIFIC, bus=3, ports=[2, 1]),
        Device(0x0A12, 0x0001, cls=HCI, bus=1, ports=[5], open_error=USBErrorAccess()),  # no udev rule
    )
    specs, topology = sp.detect_usb_dongle_specs(with_topology=True)
    assert specs == ["usb:1-9", "usb:1-10", "usb:2-1!", "usb:3-2.1!"]
    assert topology == {"usb:1-9": "usb:8087:0a2b@1:9", "usb:1-10": "usb:33fa:0010@1:10",
                        "usb:2-1!": "usb:10d7:b008@2:1", "usb:3-2.1!": "usb:10d7:b012@3:2.1"}
    assert sp.detect_usb_dongle_specs() == specs
    excluded = fake_usb.devices[:2]
    assert [d.opened for d in excluded] == [0, 0]  # never probed
    assert all(d.released == 2 for d in fake_usb.devices)  # every entry released, each call
    assert all(c.state == "closed" for c in fake_usb.contexts)
    assert kit_log.lines() == []


def test_a_dongle_on_a_hub_port_between_two_others_renames_neither(fake_usb):
    fake_usb.plug(Device(1, 1, bus=1, ports=[2, 3]), Device(1, 1, bus=1, ports=[2, 1]))
    assert sp.detect_usb_dongle_specs() == ["usb:1-2.1", "usb:1-2.3"]
    fake_usb.plug(Device(1, 1, bus=1, ports=[2, 2]))
    assert sp.detect_usb_dongle_specs() == ["usb:1-2.1", "usb:1-2.2", "usb:1-2.3"]


def test_a_dongle_without_topology_is_left_out_with_a_warning(fake_usb, kit_log):
    fake_usb.plug(Device(0x10D7, 0xB012, unreadable={"ports"}), Device(1, 2, ports=[3]),
                  Device(0x33FA, 0x0001, ports=[]))
    specs, topology = sp.detect_usb_dongle_specs(with_topology=True)
    assert specs == ["usb:1-3"] and list(topology) == specs
    assert kit_log.messages("WARNING") == ["USB dongle 10d7:b012 topology unavailable, skipped",
                                           "USB dongle 33fa:0001 topology unavailable, skipped"]


@pytest.mark.parametrize("handed_in", [False, True])
def test_an_error_while_walking_gives_nothing(fake_usb, kit_log, handed_in):
    fake_usb.plug(Device(1, 1, ports=[1]), Device(1, 1, ports=[2]))
    fake_usb.walk_error = USBError("bus gone")
    context = sys.modules["usb1"].USBContext().open() if handed_in else None
    assert sp.detect_usb_dongle_specs(context, True) == ([], {})
    assert kit_log.messages("WARNING") == ["USB dongle detection failed: bus gone"]
    states = [c.state for c in fake_usb.contexts]
    assert states == (["open"] if handed_in else ["closed"])


def test_without_the_binding_nothing_is_found(no_usb, kit_log):
    assert sp.detect_usb_dongle_specs() == []
    assert sp.detect_usb_dongle_specs(with_topology=True) == ([], {})
    assert kit_log.messages("INFO") == ["python-libusb1 not installed, skip USB dongle detection"] * 2
    assert sp._translate_usb_spec_to_topology("10d7:b012#0") == "10d7:b012#0"
    assert sp._known_dongle_plugged() is False


def test_a_context_that_cannot_open_gives_nothing(fake_usb, kit_log):
    fake_usb.context_error = USBError("no libusb")
    assert sp.detect_usb_dongle_specs() == []
    assert kit_log.messages("WARNING") == ["USB dongle detection failed: no libusb"]


# --- translation --------------------------------------------------------------------------------

def two_on_bus_1():
    return [Device(0x10D7, 0xB012, bus=1, ports=[2]), Device(0x10D7, 0xB012, bus=1, ports=[1, 4]),
            Device(0x33FA, 0x0001, bus=1, ports=[1])]


def unreadable_second():
    return [Device(0x10D7, 0xB012, bus=1, ports=[2]), Device(0x10D7, 0xB012, unreadable={"bus"})]


@pytest.mark.parametrize("make, body, expected", [
    (two_on_bus_1, "10d7:b012#0", "1-1.4"),
    (two_on_bus_1, "10d7:b012#1!", "1-2!"),
    (two_on_bus_1, "10D7:B012#0", "1-1.4"),
    (two_on_bus_1, "10d7:b012#2", "10d7:b012#2"),
    (two_on_bus_1, "10d7:b012#0000", "1-1.4"),
    (lambda: [Device(0x10D7, 0xB012, bus=2, ports=[1]), Device(0x10D7, 0xB012, bus=1, ports=[3])],
     "10d7:b012#0", "1-3"),
    (lambda: [Device(0x10D7, 0xB012, bus=1, ports=[i]) for i in range(1, 9)], "10d7:b012#007", "1-8"),
    # A dongle whose slot cannot be read sorts first and names no port, which opens nothing:
    # never the moniker itself, which may open another dongle.
    (unreadable_second, "10d7:b012#0!", "0-!"),
    (unreadable_second, "10d7:b012#0", "0-"),
    (lambda: [Device(0x10D7, 0xB012, bus=1, ports=[2]), Device(0x10D7, 0xB012, unreadable={"ports"})],
     "10d7:b012#0", "0-"),
    (unreadable_second, "10d7:b012#1", "1-2"),
])
def test_translation_counts_in_topology_order(fake_usb, make, body, expected):
    devices = make()
    fake_usb.plug(*devices)
    assert sp._translate_usb_spec_to_topology(body) == expected
    assert all(c.state == "closed" for c in fake_usb.contexts)
    assert all(d.released == 1 and d.opened == 0 for d in devices)


@pytest.mark.parametrize("body", ["10d7:b012", "10d7:b012#", "10d7:b012#x", "1-2.3!", "10d7:b012!#0",
                                  "usb:10d7:b012#0", "10d7:b012#0+sco=1", ""])
def test_other_bodies_pass_unchanged_without_usb_work(fake_usb, body):
    fake_usb.plug(*two_on_bus_1())
    assert sp._translate_usb_spec_to_topology(body) == body
    assert fake_usb.contexts == []


def test_translation_failures_give_the_body_back(fake_usb):
    fake_usb.plug(*two_on_bus_1())
    fake_usb.walk_error = USBError("gone")
    assert sp._translate_usb_spec_to_topology("10d7:b012#0") == "10d7:b012#0"
    fake_usb.walk_error = None
    fake_usb.devices[0].unreadable.add("vendor")
    assert sp._translate_usb_spec_to_topology("10d7:b012#0") == "10d7:b012#0"
    assert all(c.state == "closed" for c in fake_usb.contexts)
    with pytest.raises(TypeError):
        sp._translate_usb_spec_to_topology(None)


# --- known dongle -------------------------------------------------------------------------------

def test_known_dongle_presence(fake_usb, kit_log):
    assert sp._known_dongle_plugged() is False
    other = Device(0x8087, 0x0A2B, cls=HCI)
    known = Device(0x10D7, 0xB012, cls=VENDOR_SPECIFIC, open_error=USBErrorAccess())
    after = Device(0x1111, 0x2222)
    fake_usb.plug(other, known, after)
    assert sp._known_dongle_plugged() is True
    assert (other.released, known.released, after.released) == (1, 1, 0)  # the walk stops at it
    assert known.opened == 0
    fake_usb.devices[:] = [other]
    assert sp._known_dongle_plugged() is False
    assert kit_log.lines() == []
    fake_usb.context_error = USBError("cannot open")
    assert sp._known_dongle_plugged() is False
    assert kit_log.messages("WARNING") == ["USB dongle presence check failed: cannot open"]


# --- hot-plug monitor ---------------------------------------------------------------------------

class Reports:
    def __init__(self):
        self.calls = []

    def __call__(self, specs, topology):
        self.calls.append((list(specs), dict(topology)))


def test_check_reports_changes_of_the_spec_list_only(fake_usb, kit_log):
    reports = Reports()
    monitor = sp.DongleHotplugMonitor(reports, ["usb:1-1"])
    a = Device(1, 1, bus=1, ports=[1])
    b = Device(0x10D7, 0xB012, cls=VENDOR_SPECIFIC, bus=1, ports=[2])
    fake_usb.plug(a)
    monitor._check(None)
    assert reports.calls == []                              # equal to the initial list
    fake_usb.plug(b)
    monitor._check(None)
    assert reports.calls == [(["usb:1-1", "usb:1-2!"], {"usb:1-1": "usb:0001:0001@1:1",
                                                       "usb:1-2!": "usb:10d7:b012@1:2"})]
    b.vid = 0x10D7  # the same slot with another identity: not a change
    b.pid = 0xB008
    monitor._check(None)
    assert len(reports.calls) == 1
    fake_usb.pull(a)
    monitor._check(None)
    assert reports.calls[-1][0] == ["usb:1-2!"]
    assert monitor._last_specs == ["usb:1-2!"]


def test_a_failed_enumeration_is_skipped_not_reported_as_every_dongle_gone(fake_usb, kit_log):
    reports = Reports()
    monitor = sp.DongleHotplugMonitor(reports, ["usb:1-1"])
    fake_usb.plug(Device(1, 1, bus=1, ports=[1]))
    fake_usb.walk_error = USBError("transient")
    monitor._check(None)
    assert reports.calls == [] and monitor._last_specs == ["usb:1-1"]
    assert kit_log.messages("WARNING") == ["USB dongle detection failed: transient",
                                           "Dongle hotplug check skipped: USB dongle detection failed"]
    fake_usb.walk_error = None
    monitor._check(None)
    assert reports.calls == []


def test_a_failing_report_is_logged_once_and_not_repeated(fake_usb, kit_log):
    def fails(specs, topology):
        raise RuntimeError("worker busy")

    monitor = sp.DongleHotplugMonitor(fails, [])
    fake_usb.plug(Device(1, 1, bus=1, ports=[4]))
    monitor._check(None)
    monitor._check(None)
    assert monitor._last_specs == ["usb:1-4"]
    assert kit_log.messages("WARNING") == ["Dongle hotplug on_change failed: worker busy"]


def test_monitor_fields_and_callback(fake_usb):
    monitor = sp.DongleHotplugMonitor(Reports(), ("a",))
    assert (monitor._last_specs, monitor._poll_interval, monitor._debounce) == (["a"], 2.0, 0.4)
    assert monitor._thread.name == "DongleHotplugMonitor" and monitor._thread.daemon
    assert not monitor._thread.is_alive()
    assert monitor._hotplug_cb(None, object(), 2) is False and monitor._dirty.is_set()
    monitor.stop()
    assert monitor._stop_event.is_set()


def wait_until(predicate, seconds=5.0):
    end = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < end, "condition not reached in time"
        time.sleep(0.01)


@pytest.mark.parametrize("mode", ["hotplug", "polling", "set-up-failure"])
def test_monitor_thread_reports_a_plug_and_stops(fake_usb, kit_log, mode):
    fake_usb.hotplug = mode == "hotplug"
    if mode == "set-up-failure":
        fake_usb.context_error = USBError("no context")
    reports = Reports()
    monitor = sp.DongleHotplugMonitor(reports, [], poll_interval=0.05, debounce=0.01)
    monitor.start()
    try:
        wait_until(lambda: any("monitor started" in m for m in kit_log.messages("INFO")))
        if mode == "set-up-failure":
            fake_usb.context_error = None  # each turn opens a context of its own
        fake_usb.plug(Device(1, 1, bus=1, ports=[3]))
        wait_until(lambda: reports.calls)
    finally:
        monitor.stop()
    monitor._thread.join(2.0)
    assert not monitor._thread.is_alive()
    assert reports.calls == [(["usb:1-3"], {"usb:1-3": "usb:0001:0001@1:3"})]
    started = "hotplug" if mode == "hotplug" else "polling"
    assert f"Dongle hotplug monitor started ({started}, initial=[])" in kit_log.messages("INFO")
    if mode == "hotplug":
        context = fake_usb.contexts[0]
        assert context.state == "open"  # never closed by the monitor
        callback, events, vendor, product, dev_class = context.callbacks[0]
        assert (events, vendor, product, dev_class) == (3, -1, -1, -1)
    if mode == "set-up-failure":
        assert "USB hotplug unavailable, fallback to polling: no context" in kit_log.messages("WARNING")


def test_monitor_turn_errors_are_logged_and_the_thread_goes_on(fake_usb, kit_log, monkeypatch):
    fake_usb.hotplug = False
    calls = []

    def flaky(context=None, with_topology=False):
        calls.append(context)
        if len(calls) == 1:
            raise ValueError("flaky")
        return ["usb:9-9"], {"usb:9-9": "x"}

    monkeypatch.setattr(sp, "detect_usb_dongle_specs", flaky)
    reports = Reports()
    monitor = sp.DongleHotplugMonitor(reports, [], poll_interval=0.02, debounce=0.01)
    monitor.start()
    try:
        wait_until(lambda: reports.calls)
    finally:
        monitor.stop()
    assert "Dongle hotplug monitor error: flaky" in kit_log.messages("WARNING")
    assert calls[0] is not None  # the monitor's own context
