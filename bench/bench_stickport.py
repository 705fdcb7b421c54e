"""The dongle backend's costs, with the stack patches and without.

1. The notification path: bumble's GATT client handler, the companion's
   dispatcher and the user callback, per notification, before and after the
   patches (which add the arrival stamp and the no-subscriber check).
2. An unarmed write: the companion's write_gatt_char over a stand-in peer, before
   and after the patches (which add the arming check and the send stamps).
3. One dongle loop under a flooding device (the simulated sensor on a virtual
   dongle): notifications per second delivered to the callback, and the share of
   one core the dongle loop's thread used for them.
4. Simultaneous starts: four devices on four virtual dongles, each on its own
   dongle loop, start their streams through one SyncWriteGate, 100 times; the
   spread of their send stamps (the first to the last), and for comparison the
   same starts posted at once without a gate.
"""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import pathlib
import statistics
import sys
import threading
import time
import types

REPO = pathlib.Path(__file__).resolve().parents[1]
for path in (REPO, REPO / "tests" / "python"):
    if str(path) not in sys.path:
        sys.path.append(str(path))

from bleak import BleakClient, BleakScanner  # noqa: E402
from bumble import att, gatt_client  # noqa: E402

import sensor.bleak_bumble as companion  # noqa: E402
import sensor.stickport as sp  # noqa: E402
from emulator_fixture import start_emulator  # noqa: E402
from sensor.bleak_bumble.client import BleakClientBumble  # noqa: E402
from sensor.scrivlet import Scrivlet  # noqa: E402

NOTIFY_TARGET_US = 3.0
WRITE_TARGET_US = 5.0
LOOP_TARGET_PER_S = 10_000
SPREAD_TARGET_MS = 1.0
STARTS = 100
DEVICES = 4
COMMAND = "f000ffe1-0451-4000-b000-000000000000"
DATA = "f000ffe2-0451-4000-b000-000000000000"
RFSTAR_COMMAND = "00000002-0000-1000-8000-00805f9b34fb"
RFSTAR_DATA = "00000003-0000-1000-8000-00805f9b34fb"
SET_DATA_NOTIF_SWITCH, EMG_RAW = 0x4F, 0x80


def mask(value: int) -> bytes:
    return bytes((SET_DATA_NOTIF_SWITCH,)) + value.to_bytes(4, "little")
ns = types.SimpleNamespace


def verdict(ok: bool) -> str:
    return "met" if ok else "NOT met"


# --- 1 and 2: per-call costs --------------------------------------------------------------------

def notification_cost(rounds: int = 200_000) -> float:
    """Microseconds per notification from bumble's handler to the user callback."""
    client = object.__new__(gatt_client.Client)
    client.notification_subscribers, client.indication_subscribers, client.cached_values = {}, {}, {}
    client.connection = ns(peer_address="BE:AC:00:00:00:01")
    backend = BleakClientBumble("BE:AC:00:00:00:01", cfg="tcp-client:127.0.0.1:1")
    characteristic = ns(handle=0x12)
    count = [0]

    def callback(value):
        count[0] += 1

    backend._notify_callbacks = {0x12: callback}

    def subscriber(value, char=characteristic):  # as the companion subscribes: the dispatcher read at each value
        backend._BleakClientBumble__notify_handler(char, value)

    client.notification_subscribers[0x12] = {subscriber}
    pdu = att.ATT_Handle_Value_Notification(attribute_handle=0x12, attribute_value=bytes(128))
    best = float("inf")
    for _ in range(5):
        started = time.perf_counter()
        for _ in range(rounds // 5):
            client.on_att_handle_value_notification(pdu)
        best = min(best, (time.perf_counter() - started) / (rounds // 5))
    assert count[0] == rounds // 5 * 5
    return best * 1e6


def write_cost(rounds: int = 100_000) -> float:
    """Microseconds per unarmed write_gatt_char over a peer that answers at once."""
    backend = BleakClientBumble("BE:AC:00:00:00:01", cfg="tcp-client:127.0.0.1:1")

    class GattClient:
        async def write_value(self, handle, value, with_response=False):
            return None

    backend._peer = ns(gatt_client=GattClient())
    backend._characteristic = lambda characteristic: characteristic
    characteristic = ns(handle=0x12)
    data = bytes((SET_DATA_NOTIF_SWITCH, 1, 0, 0, 0))

    async def run():
        best = float("inf")
        for _ in range(5):
            started = time.perf_counter()
            for _ in range(rounds // 5):
                await backend.write_gatt_char(characteristic, data, True)
            best = min(best, (time.perf_counter() - started) / (rounds // 5))
        return best

    return asyncio.run(run()) * 1e6


# --- the dongles -----------------------------------------------------------------------------------

class Link:
    def __init__(self, device, spec, loop):
        self.device, self.spec, self.loop = device, spec, loop
        self.client = None
        self.count = 0

    def on_data(self, _characteristic, _value):
        self.count += 1

    def run(self, coroutine, timeout=20.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)


def connect(pool, device, spec):
    """A link ready to stream: a TVZ device streams once its data notifications are
    on, an RFSTAR device once its subscription mask is written."""
    link = Link(device, spec, pool.get_loop(spec))
    rfstar = device["chip"] == "RFSTAR"

    async def scan_and_connect():
        seen = {}
        while device["mac"] not in seen:
            seen.update(await BleakScanner.discover(0.5, return_adv=True, **pool.scanner_kwargs(spec)))
        link.client = BleakClient(seen[device["mac"]][0], **pool.client_kwargs(spec))
        link.client._backend._sdk_att_mtu = 511 if rfstar else 247
        await link.client.connect()
        if rfstar:
            await link.client.start_notify(RFSTAR_DATA, link.on_data)
        else:
            await link.client.write_gatt_char(COMMAND, mask(EMG_RAW), True)

    link.run(scan_and_connect(), 30)
    return link


def start_write(link):
    """The write that starts the device's stream, and what the gate is armed with."""
    if link.device["chip"] == "RFSTAR":
        return link.client.write_gatt_char(RFSTAR_COMMAND, mask(EMG_RAW), False), ("write", SET_DATA_NOTIF_SWITCH)
    return link.client.start_notify(DATA, link.on_data), ("start_notify",)


def stop_write(link):
    if link.device["chip"] == "RFSTAR":
        return link.client.write_gatt_char(RFSTAR_COMMAND, mask(0), False)
    return link.client.stop_notify(DATA)


def release(pool, links):
    for link in links:
        try:
            link.run(link.client.disconnect(), 10)
        except Exception:  # the link may be gone already
            pass
    for spec in pool.transport_specs:
        transport = companion.transports.pop(spec, None)
        if transport is not None:
            asyncio.run_coroutine_threadsafe(transport.close(), pool.get_loop(spec)).result(10)


def loop_throughput(emulator, pool, seconds: float = 3.0):
    """Notifications per second one dongle loop delivers from a flooding device, and
    the share of one core its thread used."""
    device = emulator.devices[0]  # TVZ: one package per notification
    link = connect(pool, device, pool.transport_specs[0])

    async def thread_time():
        return time.thread_time()

    try:
        emulator.call("rate", device=0, flood=True)
        link.run(link.client.start_notify(DATA, link.on_data))
        time.sleep(0.5)
        count, cpu, started = link.count, link.run(thread_time()), time.perf_counter()
        time.sleep(seconds)
        count2, cpu2, elapsed = link.count, link.run(thread_time()), time.perf_counter() - started
        link.run(stop_write(link))
    finally:
        emulator.call("rate", device=0, scale=1.0, flood=False)
        release(pool, [link])
    per_s = (count2 - count) / elapsed
    return per_s, (cpu2 - cpu) / elapsed


def start_spreads(links, gated: bool):
    """Spread of the send stamps of one simultaneous start, `STARTS` times."""
    spreads = []
    for _ in range(STARTS):
        gate = sp.SyncWriteGate(len(links))
        writes = []
        for link in links:
            write, expect = start_write(link)
            if gated:
                sp.arm_sync_write_gate(link.client, gate, expect)
            writes.append(write)
        futures = [asyncio.run_coroutine_threadsafe(write, link.loop) for write, link in zip(writes, links)]
        for future in futures:
            future.result(10)
        stamps = [link.client._backend._last_write_perf_ns for link in links]
        spreads.append((max(stamps) - min(stamps)) / 1e6)
        futures = [asyncio.run_coroutine_threadsafe(stop_write(link), link.loop) for link in links]
        for future in futures:
            future.result(10)
    return spreads


class StandInClient:
    """A dongle client whose write costs nothing: what the gate itself adds."""

    def __init__(self, loop):
        self._dev = ns(host=ns(hci_sink=ns(loop=loop)))

    async def write_gatt_char(self, characteristic, data, response):
        return None

    async def start_notify(self, characteristic, callback, **kwargs):
        return None

    async def stop_notify(self, characteristic, **kwargs):
        return None


def gate_only_spreads():
    """The same gated starts on four dongle loops with writes that cost nothing."""
    import sensor.bleak_bumble.client as client_module

    real = client_module.BleakClientBumble
    client_module.BleakClientBumble = type("StandInClient", (StandInClient,), {})
    try:
        sp._patch_bumble_sync_write_gate()
        cls = client_module.BleakClientBumble
    finally:
        client_module.BleakClientBumble = real
    loops = []
    for i in range(DEVICES):
        loop = asyncio.new_event_loop()
        threading.Thread(target=loop.run_forever, name=f"gate_loop_{i}", daemon=True).start()
        loops.append(loop)
    clients = [cls(loop) for loop in loops]
    spreads = []
    for _ in range(STARTS):
        gate = sp.SyncWriteGate(DEVICES)
        for client in clients:
            sp.arm_sync_write_gate(client, gate, ("write", SET_DATA_NOTIF_SWITCH))
        futures = [asyncio.run_coroutine_threadsafe(client.write_gatt_char("c", mask(EMG_RAW), False), loop)
                   for client, loop in zip(clients, loops)]
        for future in futures:
            future.result(10)
        stamps = [client._last_write_perf_ns for client in clients]
        spreads.append((max(stamps) - min(stamps)) / 1e6)
    for loop in loops:
        loop.call_soon_threadsafe(loop.stop)
    return spreads


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def main():
    Scrivlet._debug_enabled = False  # as in production: debug lines would dominate
    # Values still arriving after a stop have no subscriber; bumble says so for each.
    logging.getLogger("bumble").addHandler(logging.NullHandler())
    gc.collect()
    unpatched_notify = notification_cost()
    unpatched_write = write_cost()
    gate_only = gate_only_spreads()
    args = ["--kit-controllers", str(DEVICES)]
    for chip, number in (("TVZ", 1), ("RFSTAR", 2)):
        for i in range(DEVICES):
            args += ["--device", f"chip={chip},name=BENCH-{chip}-{i + 1},mac=BE:AC:00:00:0{number}:0{i + 1},kinds=emg"]
    spreads = {}
    with start_emulator(args) as emulator:
        unpatched_loop = loop_throughput(emulator, sp.BumbleBackend(emulator.transports[:1]))
        sp._apply_bumble_patches()
        patched_notify = notification_cost()
        patched_write = write_cost()
        patched_loop = loop_throughput(emulator, sp.BumbleBackend(emulator.transports[:1]))

        for chip in ("TVZ", "RFSTAR"):
            pool = sp.BumbleBackend(emulator.transports)
            devices = [device for device in emulator.devices if device["chip"] == chip]
            links = [connect(pool, device, spec) for device, spec in zip(devices, pool.transport_specs)]
            try:
                spreads[chip] = start_spreads(links, gated=True), start_spreads(links, gated=False)
            finally:
                release(pool, links)

    added = patched_notify - unpatched_notify
    print(f"notification path: {unpatched_notify:5.2f} us without patches, {patched_notify:5.2f} us with, "
          f"{added:+5.2f} us added (target < {NOTIFY_TARGET_US} us {verdict(added < NOTIFY_TARGET_US)})")
    added = patched_write - unpatched_write
    print(f"unarmed write:     {unpatched_write:5.2f} us without patches, {patched_write:5.2f} us with, "
          f"{added:+5.2f} us added (target < {WRITE_TARGET_US} us {verdict(added < WRITE_TARGET_US)})")
    for name, (per_s, cpu) in (("without patches", unpatched_loop), ("with patches", patched_loop)):
        capacity = per_s / cpu if cpu > 0 else float("inf")
        print(f"one dongle loop, flooding device, {name}: {per_s:7.0f} notifications/s delivered, loop thread "
              f"{cpu * 100:4.1f}% of one core, {capacity:7.0f}/s at a full core "
              f"(target {LOOP_TARGET_PER_S}/s {verdict(per_s >= LOOP_TARGET_PER_S)})")
    print(f"the gate alone ({DEVICES} dongle loops, writes that cost nothing, {STARTS} starts): send stamp spread "
          f"p50 {statistics.median(gate_only):.3f} ms, p99 {percentile(gate_only, 0.99):.3f} ms, "
          f"max {max(gate_only):.3f} ms")
    for chip, write in (("TVZ", "notification enable"), ("RFSTAR", "subscription write")):
        gated, ungated = spreads[chip]
        p99 = percentile(gated, 0.99)
        print(f"gated start ({chip}, {write}) of {DEVICES} devices on {DEVICES} dongle loops, {STARTS} starts: "
              f"send stamp spread p50 {statistics.median(gated):.3f} ms, p99 {p99:.3f} ms, max {max(gated):.3f} ms "
              f"(target p99 < {SPREAD_TARGET_MS} ms {verdict(p99 < SPREAD_TARGET_MS)})")
        print(f"  the same starts without a gate: p50 {statistics.median(ungated):.3f} ms, "
              f"p99 {percentile(ungated, 0.99):.3f} ms, max {max(ungated):.3f} ms")


if __name__ == "__main__":
    main()
