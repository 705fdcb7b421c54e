"""The device link on the dongle backend end to end: each Armvale is built as the
worker builds it on a dongle, with the pool's client settings and the dongle's
own event loop, against the simulated sensor's kit controllers standing in for
USB dongles. Covered: the ATT MTU and the link's log lines for both chip types,
the arrival stamps in the capture file, aligned starts through one write gate
(with a party that never arrives), reconnects on the same dongle, and a dongle
pulled while it carries a link."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import queue
import tempfile
import threading
import time

import pytest

import sensor.bleak_bumble as companion
import sensor.stickport as sp
from device_log import device_log  # noqa: F401
from dongle_hook import virtual_dongles  # noqa: F401
from dongle_links import CHIPS, Dongles, by_chip, dongles, three_dongles, wait_until  # noqa: F401
from emulator_fixture import emulator, emulator_process  # noqa: F401
from kit_log import kit_log  # noqa: F401
from sensor import armvale as A
from sensor.bleak_bumble.client import BleakClientBumble
from sensor.kitbag import RawQueue
from sensor.tapewright import BIN_RECORD_DATA, iter_bin_records_precise
from stack_patches import patched_stack  # noqa: F401
from wire_decoding import cut_frames

EMULATOR_ARGS = [
    "--kit-controllers", "3",
    "--device", "chip=TVZ,name=AVD-TVZ-1,mac=C0:EE:00:00:0A:01,kinds=eeg",
    "--device", "chip=RFSTAR,name=AVD-RFS-2,mac=C0:EE:00:00:0A:02,kinds=emg",
    "--device", "chip=TVZ,name=AVD-TVZ-3,mac=C0:EE:00:00:0A:03,kinds=emg",
]

# The subscription mask of each device's stream, by name.
MASKS = {"AVD-TVZ-1": 0x10000, "AVD-RFS-2": 0x80, "AVD-TVZ-3": 0x80}


class DeviceLink:
    """One device's Armvale on one dongle of the pool, as the worker makes it: the
    pool's client settings, the dongle's loop for the link, a raw queue, and (for
    the universal stream) a pump that hands the answer frames to the request
    transport, as the data context's pump does."""

    def __init__(self, dongles: Dongles, device: dict, spec: str):
        self.device, self.spec = device, spec
        self.loop = dongles.pool.get_loop(spec)
        found = dongles.scan(spec, [device])
        chip = CHIPS[device["chip"]]
        self.universal = device["chip"] == "RFSTAR"
        self.armvale = A.Armvale(found[device["mac"]][0], chip.command, chip.data, self.universal, self.loop,
                                 self.loop, getattr(A.BLEChipType, device["chip"]), dongles.pool.client_kwargs(spec),
                                 device["mac"])
        self.raw = RawQueue(2000)
        self.ends, self.starts, self.items = [], [], []
        self.armvale.on_stream_start_ts = lambda low, full: self.starts.append(full)
        self._stop = threading.Event()
        self._pump = threading.Thread(target=self._run_pump, name=f"pump {device['name']}", daemon=True)
        self._pump.start()

    def run(self, coroutine, timeout=20.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    @property
    def backend(self):
        return self.armvale.client._backend

    def connect(self):
        self.run(self.armvale.connect(self.ends.append, self.raw))

    async def start(self, gate=None):
        mask = MASKS[self.device["name"]]
        if self.universal:
            await self.armvale.set_subscription(mask, sync_gate=gate, mark_stream_start=True)
        else:
            await self.armvale.set_subscription(mask)
            await self.armvale.start_streaming(self.raw, sync_gate=gate)

    async def stop(self):
        if self.universal:
            await self.armvale.set_subscription(0)
        else:
            await self.armvale.stop_streaming()

    def _run_pump(self):
        pending = b""
        while not self._stop.is_set():
            try:
                item = self.raw.get(timeout=0.05)
            except queue.Empty:
                continue
            self.items.append(item)
            if self.universal:
                frames, _, pending = cut_frames(pending + item, universal=True)
                for start, payload in frames:
                    if start == 0xAA:
                        asyncio.run_coroutine_threadsafe(self.armvale.async_on_cmd_response(payload), self.loop)

    def close(self):
        self._stop.set()
        self._pump.join(5)
        with contextlib.suppress(Exception):
            self.run(self.armvale.disconnect(), 15)
        self.armvale.close_tapewright()


@pytest.fixture
def device_links(monkeypatch, tmp_path):
    """Factory ``device_links(dongles, device, spec)``; every link made is closed
    afterwards, its capture files kept in the test's own directory."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    made: list[DeviceLink] = []

    def make(*args, **kwargs):
        made.append(DeviceLink(*args, **kwargs))
        return made[-1]

    yield make
    for link in made:
        link.close()


# --- one device on a dongle ----------------------------------------------------------------------

@pytest.mark.parametrize("chip, mtu", [("TVZ", 247), ("RFSTAR", 511)])
def test_connect_reaches_the_chips_mtu_and_logs_the_links_life(dongles, device_links, emulator, device_log, chip, mtu):
    """The link's whole life in the device's own log: the link object's lines and
    the dongle client's, with the service discovery held back after link-up."""
    device = by_chip(emulator, chip)
    log = device_log.open(device["mac"])
    spec = dongles.pool.allocate()
    link = device_links(dongles, device, spec)
    link.connect()
    assert link.armvale.client.is_connected and link.armvale.client.mtu_size == mtu
    assert emulator.status(device["index"])["att_mtu"] == mtu
    assert link.backend._sdk_att_mtu == mtu and sp._backend_dongle_loop(link.backend) is link.loop
    link.run(link.armvale.disconnect())
    assert link.ends == [link.armvale.client]

    lines = log.lines(timed=True)
    name, via = device["name"], f"{device['mac']} via {spec}"
    universal = "universal data" if chip == "RFSTAR" else "cmd"
    expected = [  # in this order
        f"[Armvale] bleak connect attempt 1/3: {name}",
        f"[Stickport] bumble connect start: {via}",
        f"[Stickport] HCI link up: {via}, handle=0x",
        f"[Stickport] GATT service discovery start: {via}",
        f"[Stickport] GATT service discovery done: {via}, services=3, ",
        f"[Stickport] bumble connect done: {via}, handle=0x",
        f"[Stickport] ATT MTU exchange start: {via}, current=23, target={mtu}",
        f"[Stickport] ATT MTU exchanged: {via}, mtu={mtu}, ",
        f"[Armvale] notify enabled ({universal}), connect sequence done: {name}",
        f"[Stickport] HCI link down: {via}, handle=0x",
    ]
    found = [next((i for i, (_, _, text) in enumerate(lines) if text.startswith(prefix)), None) for prefix in expected]
    assert None not in found and found == sorted(found), list(zip(expected, found))
    link_up, discovery = lines[found[2]][0], lines[found[3]][0]
    assert 0.39 <= discovery - link_up < 2.0
    assert [text for _, level, text in lines if level in ("WARNING", "ERROR")] == [lines[found[-1]][2]]


@pytest.mark.parametrize("chip", ["TVZ", "RFSTAR"])
def test_capture_records_carry_the_arrival_stamp_of_each_notification(dongles, device_links, emulator, monkeypatch,
                                                                      tmp_path, chip):
    """Each DATA record's precise stamp is the one the dongle client took as that
    notification arrived, not a clock read later by the link."""
    dispatch = BleakClientBumble._BleakClientBumble__notify_handler
    arrivals = []  # (characteristic, value, stamp the client held while the link handled it)

    def spy(self, characteristic, value):
        dispatch(self, characteristic, value)
        arrivals.append((characteristic.uuid, bytes(value), self._last_notify_perf_ns))

    monkeypatch.setattr(BleakClientBumble, "_BleakClientBumble__notify_handler", spy)
    link = device_links(dongles, by_chip(emulator, chip), dongles.pool.allocate())
    link.connect()
    link.run(link.start())
    wait_until(lambda: len(link.items) >= 20)
    link.run(link.stop())
    time.sleep(0.2)
    export = tmp_path / "capture.bin"
    link.armvale.finalize_tapewright(str(export))

    data = [(payload, perf) for kind, _, payload, perf in iter_bin_records_precise(str(export))
            if kind == BIN_RECORD_DATA]
    notified = [(value, stamp) for uuid, value, stamp in arrivals if uuid == CHIPS[chip].data]
    assert len(data) >= 20 and [(bytes(p), perf) for p, perf in data] == notified[:len(data)]
    stamps = [perf for _, perf in data]
    assert stamps == sorted(set(stamps))


# --- several devices on several dongles -------------------------------------------------------------

def links_on_every_dongle(three_dongles, emulator, device_links):
    links = []
    for device, spec in zip(emulator.devices, three_dongles.pool.transport_specs):
        assert three_dongles.pool.allocate(spec) == spec
        links.append(device_links(three_dongles, device, spec))
        links[-1].connect()
    return links


def start_on_own_loop(link, gate):
    return asyncio.run_coroutine_threadsafe(link.start(gate), link.loop)


def test_an_aligned_start_sends_every_start_write_after_the_gate_opens(three_dongles, emulator, device_links,
                                                                       kit_log):
    links = links_on_every_dongle(three_dongles, emulator, device_links)
    assert len({id(link.loop) for link in links}) == 3
    gate = sp.SyncWriteGate(3)
    early = [start_on_own_loop(link, gate) for link in links[:2]]
    time.sleep(0.5)
    assert not any(emulator.status(link.device["index"])["streaming"] for link in links)
    assert not any(link.starts for link in links) and gate._ready == 2
    opened_at = time.perf_counter_ns()
    for future in early + [start_on_own_loop(links[2], gate)]:
        future.result(10)

    sent = [link.backend._last_write_perf_ns for link in links]
    assert all(stamp >= opened_at for stamp in sent)
    assert max(sent) - min(sent) < 50_000_000
    anchors = [link.starts[0] for link in links]
    assert all(len(link.starts) == 1 for link in links) and max(anchors) - min(anchors) < 50
    wait_until(lambda: all(emulator.status(link.device["index"])["streaming"] for link in links))
    assert not any("SyncWriteGate" in m for m in kit_log.messages("WARNING"))


def test_a_missing_party_delays_the_others_by_the_gates_time_out_only(three_dongles, emulator, device_links,
                                                                      kit_log):
    links = links_on_every_dongle(three_dongles, emulator, device_links)
    gate = sp.SyncWriteGate(3, timeout=1.0)
    started = time.monotonic()
    for future in [start_on_own_loop(link, gate) for link in links[:2]]:
        future.result(10)
    assert 0.95 <= time.monotonic() - started < 3.0
    assert kit_log.messages("WARNING").count("SyncWriteGate: released on timeout (2/3 arrived)") == 2
    wait_until(lambda: all(emulator.status(link.device["index"])["streaming"] for link in links[:2]))
    assert all(len(link.starts) == 1 for link in links[:2])

    started = time.monotonic()  # the latecomer opens the gate and passes at once
    start_on_own_loop(links[2], gate).result(10)
    assert time.monotonic() - started < 1.0 and len(kit_log.messages("WARNING")) == 2
    wait_until(lambda: emulator.status(links[2].device["index"])["streaming"])


# --- the dongle across links --------------------------------------------------------------------------

def discard_transport(spec):
    """What the worker does to a dongle's cached transport it gives up: out of the
    table first, then closed from its own loop, within a limit."""
    transport = companion.transports.pop(spec)
    asyncio.run(asyncio.wait_for(transport.close(), 6))
    return transport


@pytest.mark.parametrize("discarded", [False, True], ids=["kept", "discarded"])
def test_a_reconnect_on_the_same_dongle_uses_the_pools_transport(dongles, device_links, emulator, discarded):
    device = by_chip(emulator, "RFSTAR")
    spec = dongles.pool.allocate()
    first = device_links(dongles, device, spec)
    first.connect()
    transport = companion.transports[spec]
    owner = (first.loop, "dongle_event_" + spec.replace(":", "_"))
    assert (transport._sdk_owner_loop, transport._sdk_owner_thread) == owner
    first.run(first.armvale.disconnect())
    assert first.ends == [first.armvale.client] and companion.transports[spec] is transport
    if discarded:
        discard_transport(spec)

    second = device_links(dongles, device, spec)
    second.connect()
    assert second.loop is first.loop and second.armvale.client.mtu_size == 511
    reused = companion.transports[spec]
    assert (reused is transport) is not discarded
    assert (reused._sdk_owner_loop, reused._sdk_owner_thread) == owner
    second.run(second.start())
    wait_until(lambda: len(second.items) >= 5)


@pytest.mark.parametrize("chip", ["TVZ", "RFSTAR"])
def test_a_dongle_pulled_while_lent_ends_its_link_once_and_nothing_hangs(three_dongles, emulator, device_links,
                                                                         capfd, chip):
    pool = three_dongles.pool
    spec = pool.allocate(emulator.transports[1])
    link = device_links(three_dongles, by_chip(emulator, chip), spec)
    link.connect()
    link.run(link.start())
    wait_until(lambda: len(link.items) >= 5)
    reports = []
    monitor = sp.create_hotplug_monitor(lambda specs, topology: reports.append(list(specs)), pool.transport_specs)
    monitor.start()
    try:
        three_dongles.plugged.unplug(spec)
        wait_until(lambda: reports, 8.0)
    finally:
        monitor.stop()
    # The worker's response: the pool drops the dongle, its cached transport is discarded.
    assert pool.reconcile(reports[-1]) == [spec] and spec not in pool.transport_specs
    discard_transport(spec)
    wait_until(lambda: link.ends, 5.0)
    time.sleep(0.5)  # a second report would come now
    client = link.armvale.client
    assert link.ends == [client] and not client.is_connected
    pool.release(spec)
    assert pool._busy == set() and spec not in companion.transports and pool.get_loop(spec) is None

    started = time.monotonic()
    assert link.run(link.armvale.get_battery_level()) == -1
    link.run(link.armvale.disconnect())
    assert time.monotonic() - started < 2.0 and link.ends == [client]
    count = len(link.items)
    time.sleep(0.3)
    assert len(link.items) == count
    gc.collect()
    assert capfd.readouterr().err == ""
