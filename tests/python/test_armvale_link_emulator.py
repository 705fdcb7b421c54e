"""The device link end to end against the simulated sensor: Armvale connects through
bleak on the companion backend, one transport per device (as the kit gives each device
a dongle of its own), and runs on a link loop of the test's own, the way the worker runs
it. A small pump stands in for the data context: it takes the raw queue and, for the
universal stream, hands the answer frames to the request transport.

Covered for both chip types: connect, stream start, every notification in the raw queue
in arrival order with its capture records and time stamps, stream stop, the capture
file's export and disconnect; several devices at once on one link loop; links that end
by the device, by a reset of the dongle's controller and by another user taking the
transport; and a raw queue of a few entries under a fast stream, which loses nothing."""

import asyncio
import os
import queue
import threading
import time

import pytest
from bleak import BleakScanner

from device_log import device_log  # noqa: F401  (fixture)
from link_loops import CHARACTERISTICS, devices, emulators, loop_threads, on, wait_until  # noqa: F401
from sensor import armvale as A
from sensor.bleak_bumble import BleakClientBumble, BleakScannerBumble, BumbleTransportCfg, transports
from sensor.kitbag import RawQueue
from sensor.tapewright import (BIN_RECORD_CMD_SEND, BIN_RECORD_DATA, BIN_RECORD_EVENT, BIN_RECORD_HEADER,
                               iter_bin_records_precise)
from wire_decoding import cut_frames

DEVICES = {
    "TVZ": "chip=TVZ,name=LINK-TVZ-A,mac=C0:EE:00:00:07:01,kinds=eeg+ecg",
    "RFSTAR": "chip=RFSTAR,name=LINK-RFS-B,mac=C0:EE:00:00:07:02,kinds=emg+gest",
    "TVZ-2": "chip=TVZ,name=LINK-TVZ-C,mac=C0:EE:00:00:07:03,kinds=emg+gest",
}
# The stream each device runs: subscription mask and data kind.
STREAMS = {"TVZ": (0x10000, 16), "RFSTAR": (0x80, 8), "TVZ-2": (0x80, 8)}


@pytest.fixture(scope="module")
def loops():
    """The link loop (all BLE work, as "armvale_event") and a device loop for answers."""
    with loop_threads("armvale_event", "device_event") as made:
        yield made["armvale_event"], made["device_event"]


class Link:
    """One device's Armvale with its raw queue and a pump that empties it."""

    def __init__(self, name, emulator, loops, raw=None, mac=None, pause=0.0):
        self.name, self.emulator = name, emulator
        self.link_loop, self.device_loop = loops
        self.info = emulator.devices[0]
        self.chip = self.info["chip"]
        self.cfg = BumbleTransportCfg.from_spec(emulator.transport)
        self.raw = raw if raw is not None else RawQueue(2000)
        self.mac = mac or self.info["mac"]
        self.items, self.ends, self.starts, self.delays = [], [], [], []
        self.pause_until = time.monotonic() + pause
        self._stop = threading.Event()
        self._pump = threading.Thread(target=self._run_pump, name=f"pump {name}", daemon=True)
        self.armvale = None

    async def open(self):
        async def scan():
            async with BleakScanner(backend=BleakScannerBumble, cfg=self.cfg, host_mode=True) as scanner:
                await wait_until(lambda: self.info["mac"] in scanner.discovered_devices_and_advertisement_data)
                return scanner.discovered_devices_and_advertisement_data[self.info["mac"]][0]
        found = await on(self.link_loop, scan())
        command, data = CHARACTERISTICS[self.chip]
        self.armvale = A.Armvale(found, command, data, self.chip == "RFSTAR", self.device_loop, self.link_loop,
                                 getattr(A.BLEChipType, self.chip),
                                 {"backend": BleakClientBumble, "cfg": self.cfg, "host_mode": True, "att_mtu": 517},
                                 self.mac)
        self.armvale.on_stream_start_ts = lambda low, full: self.starts.append((low, full))
        self.armvale.on_first_packet_delay = self.delays.append
        self._pump.start()
        await self.armvale.connect(self.ends.append, self.raw)

    def _run_pump(self):
        buffer = b""
        while not self._stop.is_set():
            if time.monotonic() < self.pause_until:
                time.sleep(0.01)
                continue
            try:
                item = self.raw.get(timeout=0.05)
            except queue.Empty:
                continue
            self.items.append(item)
            if self.chip == "RFSTAR":  # the universal stream carries the answers too
                frames, _, buffer = cut_frames(buffer + item, universal=True)
                for start, payload in frames:
                    if start == 0xAA:
                        asyncio.run_coroutine_threadsafe(self.armvale.async_on_cmd_response(payload),
                                                         self.device_loop)

    def close(self):
        self._stop.set()
        if self._pump.is_alive():
            self._pump.join(5)

    async def start(self, scale=4.0, flood=False):
        mask, _ = STREAMS[self.name]
        self.emulator.call("rate", device=0, scale=scale, flood=flood)
        if self.chip == "TVZ":
            assert await self.armvale.set_subscription(mask) is not None
            await self.armvale.start_streaming(self.raw)
        else:
            assert await self.armvale.set_subscription(mask, mark_stream_start=True) is not None

    async def stop(self):
        if self.chip == "TVZ":
            await self.armvale.stop_streaming()
        else:
            await self.armvale.set_subscription(0)

    def packages(self):
        """The data packages of the stream, cut as its chip type frames them."""
        _, kind = STREAMS[self.name]
        if self.chip == "TVZ":
            return [item for item in list(self.items) if item[0] & 0x7F == kind]
        frames, _, _ = cut_frames(b"".join(list(self.items)), universal=True)
        return [payload for start, payload in frames if start == 0x55 and payload[0] & 0x7F == kind]

    def indices(self):
        return [int.from_bytes(package[1:3], "little") for package in self.packages()]


def run(body, timeout=60.0):
    return asyncio.run(asyncio.wait_for(body, timeout))


def capture_records(path):
    return [(kind, ts, bytes(payload), perf) for kind, ts, payload, perf in iter_bin_records_precise(str(path))]


# --- one device, each chip type --------------------------------------------------------------

@pytest.mark.parametrize("name", ["TVZ", "RFSTAR"])
def test_a_stream_reaches_the_raw_queue_and_the_capture_file(devices, loops, tmp_path, name):
    link = Link(name, devices[name], loops)
    export = tmp_path / "exports" / "capture.bin"

    async def scenario():
        opened_at = int(time.time() * 1000)
        await link.open()
        assert link.armvale.client.is_connected
        await link.start()
        await wait_until(lambda: len(link.packages()) >= 30)
        await link.stop()
        await asyncio.sleep(0.3)
        temporary = link.armvale._bin_writer.path
        link.armvale.finalize_tapewright(str(export))  # as the data context does at every stop
        await link.armvale.disconnect()
        await asyncio.sleep(0.2)
        return opened_at, temporary

    try:
        opened_at, temporary = run(scenario())
    finally:
        link.close()
    assert not os.path.exists(temporary) and export.exists()

    # Every notification, in arrival order, in the queue and in the capture file.
    records = capture_records(export)
    assert records[0][0] == BIN_RECORD_HEADER
    data = [(ts, payload, perf) for kind, ts, payload, perf in records if kind == BIN_RECORD_DATA]
    assert [payload for _, payload, _ in data] == link.items
    assert all(perf is not None for _, _, perf in data)
    stamps = [ts for ts, _, _ in data]
    assert opened_at <= stamps[0] <= stamps[-1] <= int(time.time() * 1000)
    indices = link.indices()
    assert len(indices) >= 30 and indices == list(range(len(indices)))

    events = [(ts, payload, perf) for kind, ts, payload, perf in records if kind == BIN_RECORD_EVENT]
    assert events[0][1] == b"connect" and events[0][2] is None
    if name == "TVZ":  # started and stopped on the link, each stamped precisely
        (start_ts, _, start_perf), (_, stop, stop_perf) = events[1:]
        assert stop == b"stream_stop" and start_perf is not None and stop_perf is not None
    else:  # started by the marked mask write
        start_ts = next(ts for kind, ts, payload, _ in records
                        if kind == BIN_RECORD_CMD_SEND and payload[:1] == b"\x4f" and payload[1:] != bytes(4))
    assert link.starts == [(start_ts & 0xFFFFFFFF, start_ts)]
    assert len(link.delays) == 1 and 0 <= link.delays[0] < 5000
    assert link.ends == [link.armvale.client]  # the disconnect's end, once


# --- several devices on one link loop ------------------------------------------------------------

def test_several_devices_stream_at_once_on_one_link_loop(devices, loops):
    links = [Link(name, devices[name], loops) for name in ("TVZ", "RFSTAR", "TVZ-2")]

    async def scenario():
        await asyncio.gather(*(link.open() for link in links))
        await asyncio.gather(*(link.start() for link in links))
        await wait_until(lambda: all(len(link.packages()) >= 30 for link in links))
        await asyncio.gather(*(link.stop() for link in links))
        for link in links:
            link.armvale.finalize_tapewright()
            await link.armvale.disconnect()
        await asyncio.sleep(0.2)

    try:
        run(scenario())
    finally:
        for link in links:
            link.close()
    for link in links:
        indices = link.indices()
        assert len(indices) >= 30 and indices == list(range(len(indices))), link.name
        assert link.ends == [link.armvale.client] and len(link.delays) == 1


# --- links that end --------------------------------------------------------------------------------

async def device_drops(link):
    assert link.emulator.call("drop_link", device=0) is True


async def controller_reset(link):
    """The dongle goes: its transport closes under the link."""
    async def close():
        await transports.pop(str(link.cfg)).close()
    await on(link.link_loop, close())


async def transport_taken(link):
    """Another user starts a scan over the same transport, which resets its controller."""
    async def scan():
        async with BleakScanner(backend=BleakScannerBumble, cfg=link.cfg, host_mode=True):
            await asyncio.sleep(0.3)
    await on(link.link_loop, scan())


@pytest.mark.parametrize("end", [device_drops, controller_reset, transport_taken])
@pytest.mark.parametrize("name", ["TVZ", "RFSTAR"])
def test_a_link_that_ends_reaches_the_kit_once(devices, loops, name, end):
    link = Link(name, devices[name], loops)

    async def scenario():
        await link.open()
        await link.start()
        await wait_until(lambda: len(link.packages()) >= 5)
        await end(link)
        await wait_until(lambda: link.ends)
        await asyncio.sleep(0.3)  # a second report would come now
        ends = list(link.ends)
        count = len(link.items)
        started = time.monotonic()
        battery = await link.armvale.get_battery_level()  # the dead link answers nothing, at once
        asked_for = time.monotonic() - started
        await link.armvale.disconnect()
        await asyncio.sleep(0.2)
        link.armvale.finalize_tapewright()
        return ends, count, battery, asked_for

    try:
        ends, count, battery, asked_for = run(scenario())
    finally:
        link.close()
    client = link.armvale.client
    assert ends == [client] and link.ends == [client] and not client.is_connected
    assert battery == -1 and asked_for < 1.0
    assert len(link.items) == count
    indices = link.indices()
    assert indices == list(range(len(indices)))


# --- a full raw queue --------------------------------------------------------------------------------

def test_a_small_raw_queue_under_a_fast_stream_loses_no_packet(devices, loops, device_log):
    link = Link("TVZ", devices["TVZ"], loops, raw=RawQueue(4), mac=device_log.mac, pause=4.0)

    async def scenario():
        await link.open()
        link.pause_until = time.monotonic() + 2.5  # nobody takes anything for a while
        await link.start(scale=8.0)
        await asyncio.sleep(3.0)
        # The device falls silent on its own: a stop would drop what is still on its way.
        link.emulator.call("stall", device=0, seconds=60)
        sent = link.emulator.status(0)["sent_by_stream"]["eeg"]
        await wait_until(lambda: len(link.packages()) >= sent, deadline=30.0)
        await asyncio.sleep(0.5)
        await link.stop()
        link.armvale.finalize_tapewright()
        await link.armvale.disconnect()
        return sent

    try:
        sent = run(scenario(), timeout=90)
    finally:
        link.close()
    indices = link.indices()
    assert sorted(indices) == list(range(sent))  # every packet, once
    # Put back behind later ones, but never out of their own order: no three in falling order.
    highest_before = [max(indices[:j], default=-1) for j in range(len(indices))]
    lowest_after = [min(indices[j + 1:], default=sent) for j in range(len(indices))]
    assert not any(highest_before[j] > index > lowest_after[j] for j, index in enumerate(indices))
    lines = device_log.lines()
    scheduled = sum(text == "[Armvale] Raw data queue full after wait, scheduling bin recovery" for _, text in lines)
    recovered = sum(text == "[Armvale] Recovered one packet into raw queue" for _, text in lines)
    assert scheduled >= 1 and recovered == scheduled


# --- a start that fails --------------------------------------------------------------------------------

def test_a_failed_start_leaves_the_device_quiet_and_the_next_start_streams(devices, loops):
    link = Link("TVZ", devices["TVZ"], loops)

    async def scenario():
        await link.open()
        backend = link.armvale.client._backend
        enable = backend.start_notify

        async def enabled_then_failed(*args, **kwargs):
            await enable(*args, **kwargs)
            backend.start_notify = enable
            raise TimeoutError("the enable was confirmed too late")
        backend.start_notify = enabled_then_failed
        mask, _ = STREAMS["TVZ"]
        await link.armvale.set_subscription(mask)
        with pytest.raises(TimeoutError):
            await link.armvale.start_streaming(link.raw)
        quiet = link.emulator.status(0)
        await link.armvale.start_streaming(link.raw)
        await wait_until(lambda: len(link.packages()) >= 5)
        await link.stop()
        link.armvale.finalize_tapewright()
        await link.armvale.disconnect()
        return quiet

    try:
        quiet = run(scenario())
    finally:
        link.close()
    assert not quiet["data_notify"] and not quiet["streaming"]
    assert link.indices()[:5] == list(range(5)) and len(link.starts) == 1
