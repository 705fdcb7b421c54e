"""The dongle pool: lending with a loan per holder, reconciling with new
enumerations, one event loop per dongle, the companion settings of a dongle,
and the backend choice at worker start and at run time."""

from __future__ import annotations

import asyncio
import sys
import threading
import types

import pytest

import sensor.stickport as sp
from dongle_hook import virtual_dongles  # noqa: F401
from fake_usb import fake_usb, no_usb  # noqa: F401
from kit_log import kit_log  # noqa: F401
from sensor.bleak_bumble import BumbleTransportCfg, TransportScheme
from sensor.bleak_bumble.client import BleakClientBumble
from sensor.bleak_bumble.scanner import BleakScannerBumble


# --- lending ------------------------------------------------------------------------------------

def test_an_empty_pool_lends_nothing():
    pool = sp.BumbleBackend([])
    assert (pool.allocate(), pool.allocate("usb:1-1"), pool.has_free(), pool.free_count()) == (None, None, False, 0)
    assert pool.get_loop("usb:1-1") is None
    assert pool.reconcile([]) == []


@pytest.mark.parametrize("lent, preferred, expected", [
    ([], "usb:1-3", "usb:1-3"),          # free: exactly it, though others come first
    (["usb:1-3"], "usb:1-3", "usb:1-1"),  # lent: the first free one
    ([], "usb:9-9", "usb:1-1"),          # not in the pool
    ([], None, "usb:1-1"),
    (["usb:1-1", "usb:1-2", "usb:1-3"], "usb:1-2", None),
])
def test_allocate_prefers_a_free_preferred_spec(lent, preferred, expected):
    pool = sp.BumbleBackend(["usb:1-1", "usb:1-2", "usb:1-3"])
    for spec in lent:
        assert pool.allocate(spec) == spec
    busy = pool._busy
    assert pool.allocate(preferred) == expected
    assert pool._busy == (busy | {expected} if expected else busy)


def test_loans_are_spec_texts_that_end_only_their_own_loan():
    pool = sp.BumbleBackend(["usb:1-1"])
    first = pool.allocate()
    assert first == "usb:1-1" and isinstance(first, str) and isinstance(first, sp.DongleLoan)
    assert pool.reconcile([]) == ["usb:1-1"]         # pulled out while lent
    assert pool.reconcile(["usb:1-1"]) == []         # back in the same port
    second = pool.allocate()
    pool.release(first)                              # the former holder's late clean-up
    assert pool._busy == {"usb:1-1"} and pool.free_count() == 0
    pool.release(second)
    assert pool._busy == set() and pool.free_count() == 1
    pool.allocate()
    pool.release("usb:1-1")                          # a bare text ends whatever loan there is
    assert pool.free_count() == 1
    for harmless in ("usb:1-1", "usb:7-7", None, 5):
        pool.release(harmless)
    assert pool.transport_specs == ["usb:1-1"]


def test_reconcile_keeps_pool_order_and_returns_the_lent_dongles_that_left(kit_log):
    pool = sp.BumbleBackend(["A", "B", "C"])
    pool.allocate("A"), pool.allocate("C")
    before = pool.transport_specs
    assert pool.reconcile(["C", "D", "D"]) == ["A"]
    assert (pool.transport_specs, pool._busy, pool.free_count()) == (["C", "D"], {"C"}, 1)
    assert before == ["A", "B", "C"]  # a reader's copy stays whole
    assert pool.reconcile(["D", "C"]) == [] and pool.transport_specs == ["C", "D"]
    assert pool.reconcile(["C", "D"]) == []
    assert kit_log.messages("INFO") == ["Dongle pool updated: ['A', 'B', 'C'] -> ['C', 'D']"]
    assert pool.reconcile([]) == ["C"] and pool.transport_specs == []
    with pytest.raises(TypeError):
        pool.reconcile([1])


def test_companion_settings_of_a_spec():
    pool = sp.BumbleBackend(["usb:1-4!"])
    for method, backend in (("scanner_kwargs", BleakScannerBumble), ("client_kwargs", BleakClientBumble)):
        for spec in ("usb:1-4!", "usb:9-9"):  # in the pool or not
            kwargs = getattr(pool, method)(spec)
            assert list(kwargs) == ["backend", "cfg", "host_mode"]
            assert kwargs["backend"] is backend and kwargs["host_mode"] is True
            assert kwargs["cfg"] == BumbleTransportCfg(TransportScheme.USB, spec[4:]) and str(kwargs["cfg"]) == spec


@pytest.mark.parametrize("spec, scheme, args", [
    ("usb:1-4!", TransportScheme.USB, "1-4!"),
    ("usb", TransportScheme.USB, None),
    ("usb:", TransportScheme.USB, None),
    ("usb:10d7:b012@1:2.3", TransportScheme.USB, "10d7:b012@1:2.3"),
    ("tcp-client:127.0.0.1:9000", TransportScheme.TCP_CLIENT, "127.0.0.1:9000"),
])
def test_make_cfg_cuts_at_the_first_colon(spec, scheme, args):
    cfg = sp.BumbleBackend._make_cfg(spec)
    assert (cfg.scheme, cfg.args) == (scheme, args)
    if args is not None or ":" not in spec:
        assert str(cfg) == spec


def test_make_cfg_passes_an_unknown_scheme_on():
    with pytest.raises(ValueError):
        sp.BumbleBackend._make_cfg("nope:1")


# --- per-dongle loops ---------------------------------------------------------------------------

def test_each_dongle_has_one_loop_on_a_named_thread_for_good():
    specs = ["usb:1-2.3", "usb:1-4!", "usb:10d7:b012@1:2.3"]
    pool = sp.BumbleBackend(specs)
    pool.allocate("usb:1-4!")
    loops = [pool.get_loop(spec) for spec in specs]
    assert [pool.get_loop(spec) for spec in specs] == loops  # the same ones, lent or free
    assert len(set(map(id, loops))) == 3
    names = [pool._loop_threads[spec].name for spec in specs]
    assert names == ["dongle_event_usb_1-2.3", "dongle_event_usb_1-4!", "dongle_event_usb_10d7_b012_1_2.3"]
    assert all(t.daemon and t.is_alive() for t in pool._loop_threads.values())
    assert asyncio.run_coroutine_threadsafe(asyncio.sleep(0, "ran"), loops[0]).result(2) == "ran"
    assert pool.get_loop("usb:9-9") is None

    pool.reconcile(specs[1:])
    assert pool.get_loop(specs[0]) is None and pool._loop_threads[specs[0]].is_alive()
    pool.reconcile(specs)
    assert pool.get_loop(specs[0]) is loops[0]

    loops[2].call_soon_threadsafe(loops[2].stop)
    pool._loop_threads[specs[2]].join(2)
    loops[2].close()
    fresh = pool.get_loop(specs[2])
    assert fresh is not loops[2] and not fresh.is_closed()
    assert pool._loops[specs[2]] is fresh and pool._loop_threads[specs[2]].name == names[2]


def test_one_loop_when_many_threads_ask_at_once():
    pool = sp.BumbleBackend(["usb:3-1"])
    got, barrier = [], threading.Barrier(6)

    def ask():
        barrier.wait()
        got.append(pool.get_loop("usb:3-1"))

    threads = [threading.Thread(target=ask) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(loop) for loop in got}) == 1
    assert [t.name for t in threading.enumerate()].count("dongle_event_usb_3-1") == 1


def test_backend_dongle_loop_follows_device_host_and_sink():
    loop = asyncio.new_event_loop()
    try:
        ns = types.SimpleNamespace
        assert sp._backend_dongle_loop(object()) is None
        assert sp._backend_dongle_loop(ns(_dev=None)) is None
        assert sp._backend_dongle_loop(ns(_dev=ns(host=ns(hci_sink=None)))) is None
        assert sp._backend_dongle_loop(ns(_dev=ns(host=ns(hci_sink=ns())))) is None
        assert sp._backend_dongle_loop(ns(_dev=ns(host=ns(hci_sink=ns(loop=loop))))) is loop

        class Broken:
            @property
            def _dev(self):
                raise RuntimeError("boom")

        assert sp._backend_dongle_loop(Broken()) is None
    finally:
        loop.close()
    assert sp._backend_dongle_loop(ns(_dev=ns(host=ns(hci_sink=ns(loop=loop))))) is None


# --- backend choice -----------------------------------------------------------------------------

@pytest.fixture
def choice(monkeypatch):
    """The backend choice with detection and the patch set replaced by recorders."""
    state = types.SimpleNamespace(detected=[], detections=0, applied=0)

    def detect(context=None, with_topology=False):
        state.detections += 1
        return list(state.detected)

    def apply():
        state.applied += 1

    monkeypatch.setattr(sp, "detect_usb_dongle_specs", detect)
    monkeypatch.setattr(sp, "_apply_bumble_patches", apply)
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    return state


def test_bleak_switch_means_the_operating_systems_stack(choice, monkeypatch, kit_log, fake_usb):
    monkeypatch.setenv("CORVIX_BLE_BACKEND", "  BLEAK ")
    monkeypatch.setenv("CORVIX_BUMBLE_TRANSPORT", "tcp-client:127.0.0.1:1")
    assert sp.resolve_bumble_backend() is None
    assert sp.create_hotplug_monitor(print, []) is None
    assert (choice.detections, choice.applied, kit_log.lines()) == (0, 0, [])


@pytest.mark.parametrize("switch, warning", [
    ("", None), ("Bumble", None), (" bUMBLE ", None), ("usb", "Unknown CORVIX_BLE_BACKEND=usb, fallback to auto")])
def test_automatic_choice_detects_dongles(choice, monkeypatch, kit_log, fake_usb, switch, warning):
    monkeypatch.setenv("CORVIX_BLE_BACKEND", switch)
    assert sp.resolve_bumble_backend() is None
    choice.detected = ["usb:1-2", "usb:1-3!"]
    pool = sp.resolve_bumble_backend()
    assert pool.transport_specs == ["usb:1-2", "usb:1-3!"] and pool.free_count() == 2
    assert (choice.detections, choice.applied) == (2, 1)
    expected = ([warning] if warning else []) + ["No USB Bluetooth dongle detected, use native bleak"]
    expected += [warning] if warning else []
    assert kit_log.messages("WARNING") == expected
    assert kit_log.messages("INFO") == ["Use bleak_bumble backend, transports=['usb:1-2', 'usb:1-3!']"]
    monitor = sp.create_hotplug_monitor(print, pool.transport_specs)
    assert isinstance(monitor, sp.DongleHotplugMonitor) and not monitor._thread.is_alive()
    assert monitor._last_specs == pool.transport_specs and monitor._poll_interval == 2.0


@pytest.mark.parametrize("transport, spec", [
    ("tcp-client:127.0.0.1:9000", "tcp-client:127.0.0.1:9000"),
    ("  usb:1-4!  ", "usb:1-4!"),
    # The pool names the dongle as the companion keys its transport, so that a transport
    # the worker removes by spec is the one the companion opened.
    ("TCP-Client:127.0.0.1:9000", "tcp-client:127.0.0.1:9000"),
    ("nope:1", "nope:1"),  # refused where a scan or a connection builds its configuration
])
def test_a_fixed_transport_replaces_detection_and_the_monitor(choice, monkeypatch, fake_usb, transport, spec):
    monkeypatch.setenv("CORVIX_BUMBLE_TRANSPORT", transport)
    pool = sp.resolve_bumble_backend()
    assert pool.transport_specs == [spec] and choice.detections == 0 and choice.applied == 1
    assert sp.create_hotplug_monitor(print, []) is None


def test_blank_transport_counts_as_unset(choice, monkeypatch, fake_usb):
    monkeypatch.setenv("CORVIX_BUMBLE_TRANSPORT", "   ")
    assert sp.resolve_bumble_backend() is None and choice.detections == 1
    assert sp.create_hotplug_monitor(print, []) is not None


def test_without_the_companion_the_worker_stays_on_its_stack(choice, monkeypatch, kit_log):
    monkeypatch.setenv("CORVIX_BLE_BACKEND", "other")
    monkeypatch.setenv("CORVIX_BUMBLE_TRANSPORT", "tcp-client:127.0.0.1:1")
    monkeypatch.setitem(sys.modules, "sensor.bleak_bumble", None)
    assert sp.resolve_bumble_backend() is None
    assert sp.create_runtime_backend(["usb:1-1"]) is None
    warnings = kit_log.messages("WARNING")
    assert warnings[0] == "Unknown CORVIX_BLE_BACKEND=other, fallback to auto"
    assert warnings[1].startswith("bleak_bumble/bumble not installed, use native bleak: ")
    assert warnings[2].startswith("bleak_bumble/bumble not installed, cannot switch backend: ")
    assert choice.applied == 0


def test_runtime_switch_builds_the_pool_it_is_given(choice, kit_log):
    pool = sp.create_runtime_backend(["usb:2-1", "usb:2-2"])
    assert pool.transport_specs == ["usb:2-1", "usb:2-2"] and choice.applied == 1
    assert kit_log.messages("INFO") == ["Hotplug: switch to bleak_bumble backend, transports=['usb:2-1', 'usb:2-2']"]


def test_no_monitor_without_the_usb_binding(choice, no_usb):
    assert sp.create_hotplug_monitor(print, []) is None


def test_spawned_processes_enumerate_the_virtual_dongles(virtual_dongles):
    """The test hook reaches processes started later (the BLE worker is spawned):
    their enumeration answers with the dongles plugged at that moment, and their
    monitor finds no hot-plug support."""
    import subprocess

    dongles = virtual_dongles(["tcp-client:127.0.0.1:1"])
    code = ("import sensor.stickport as s, usb1\n"
            "print(s.detect_usb_dongle_specs(), s.detect_usb_dongle_specs(with_topology=True)[1], "
            "usb1.hasCapability(usb1.CAP_HAS_HOTPLUG))")

    def child():
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and done.stderr == ""
        return done.stdout.strip()

    assert child() == "['tcp-client:127.0.0.1:1'] {'tcp-client:127.0.0.1:1': 'virtual:tcp-client:127.0.0.1:1'} False"
    dongles.plug("tcp-client:127.0.0.1:2")
    assert child().startswith("['tcp-client:127.0.0.1:1', 'tcp-client:127.0.0.1:2']")
