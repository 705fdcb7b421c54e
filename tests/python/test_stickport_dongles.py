"""The dongle backend end to end: the simulated sensor's kit-side controllers
stand in for USB dongles (one transport each), the stack patches are applied,
and bleak runs with the companion backend on each dongle's own event loop, as
the BLE worker runs it: a pool from CORVIX_BUMBLE_TRANSPORT or from the
(virtual) enumeration, scans and links with the pool's settings, transport
reuse and discard, links the device drops, peers' parameter requests, values
nobody subscribed to, and simultaneous starts through one write gate.
"""

from __future__ import annotations

import asyncio
import contextlib
import copy
import re
import threading
import time

import pytest
from bleak import BleakScanner
from bleak.exc import BleakError, BleakGATTProtocolError
from bumble import att
from bumble.snoop import Snooper

import sensor.bleak_bumble as companion
import sensor.stickport as sp
from dongle_hook import virtual_dongles  # noqa: F401
from dongle_links import CHIPS, TARGET_MTU, by_chip, dongles, three_dongles, wait_until  # noqa: F401
from emulator_fixture import emulator, emulator_process  # noqa: F401
from kit_log import kit_log  # noqa: F401
from stack_patches import patched_stack  # noqa: F401
from wire_decoding import cut_frames

EMULATOR_ARGS = [
    "--kit-controllers", "3",
    "--device", "chip=TVZ,name=DGL-TVZ-1,mac=C0:EE:00:00:09:01,kinds=eeg",
    "--device", "chip=RFSTAR,name=DGL-RFS-2,mac=C0:EE:00:00:09:02,kinds=emg",
    "--device", "chip=TVZ,name=DGL-TVZ-3,mac=C0:EE:00:00:09:03,kinds=emg",
]

GET_DEVICE_NAME, SET_DATA_NOTIF_SWITCH = 0x02, 0x4F
EEG, EMG_RAW = 0x10000, 0x80


def record_time(kit_log, prefix):
    for record in kit_log.handler.records:
        if record.getMessage().startswith("[Stickport] " + prefix):
            return record.created
    raise AssertionError(f"no line {prefix!r}")


# --- one dongle -------------------------------------------------------------------------------------

@pytest.mark.parametrize("chip", ["TVZ", "RFSTAR"])
def test_a_link_on_the_dongle_loop_exchanges_the_mtu_and_logs_its_life(dongles, emulator, kit_log, chip):
    device = by_chip(emulator, chip)
    spec = dongles.pool.transport_specs[0]
    assert spec == emulator.transports[0]
    link = dongles.connect(device)
    assert link.spec == spec and link.client.is_connected
    assert link.client.mtu_size == CHIPS[chip].max_mtu == emulator.status(device["index"])["att_mtu"]
    assert sp._backend_dongle_loop(link.backend) is link.loop

    messages = kit_log.messages()
    for prefix in ("bumble connect start: ", "HCI link up: ", "bumble connect done: ", "ATT MTU exchange start: ",
                   "ATT MTU exchanged: ", "GATT service discovery start: ", "GATT service discovery done: "):
        assert any(m.startswith(prefix + device["mac"]) for m in messages), prefix
    assert f"ATT MTU exchange start: {device['mac']}" in "\n".join(messages)
    assert any(f"current=23, target={TARGET_MTU[chip]}" in m for m in messages)
    assert record_time(kit_log, "GATT service discovery start") - record_time(kit_log, "HCI link up") >= 0.39

    # Arrival and send stamps: each callback reads the stamp of its own notification.
    async def exchange():
        answers = link.chip.command if chip == "TVZ" else link.chip.data
        await link.client.start_notify(answers, link.listener(answers))
        before = time.perf_counter_ns()
        for _ in range(3):
            await link.client.write_gatt_char(link.chip.command, bytes([GET_DEVICE_NAME]), link.chip.write_response)
            await asyncio.sleep(0.1)
        return before

    before = dongles.run(spec, exchange())
    assert len(link.notes) >= 3
    stamps = [stamp for _, _, stamp, _ in link.notes]
    assert all(before < stamp <= seen for _, _, stamp, seen in link.notes) and stamps == sorted(set(stamps))
    assert before < link.backend._last_write_perf_ns < time.perf_counter_ns()
    assert abs(link.backend._last_write_wall_ms - time.time() * 1000) < 5000


def test_scan_then_connect_share_one_transport_stamped_by_its_first_user(dongles, emulator):
    device = by_chip(emulator, "TVZ")
    spec = dongles.pool.allocate()
    found = dongles.scan(spec, [device])
    transport = companion.transports[spec]
    owner_loop, owner_thread = transport._sdk_owner_loop, transport._sdk_owner_thread
    assert owner_loop is dongles.pool.get_loop(spec)
    assert owner_thread == "dongle_event_" + spec.replace(":", "_")
    dongles.scan(spec, [device])
    link = dongles.connect(device, spec, found)
    assert companion.transports[spec] is transport
    assert (transport._sdk_owner_loop, transport._sdk_owner_thread) == (owner_loop, owner_thread)
    dongles.run(spec, link.client.disconnect())
    assert link.ends and link.backend._dev is None and companion.transports[spec] is transport


def test_a_discarded_transport_is_opened_anew_and_stamped_again(dongles, emulator):
    device = by_chip(emulator, "RFSTAR")
    spec = dongles.pool.allocate()
    dongles.scan(spec, [device])
    old = companion.transports.pop(spec)
    dongles.run(spec, asyncio.wait_for(old.close(), 6))
    main_thread_loop = asyncio.new_event_loop()
    try:  # the next user comes from another loop: the transport is that loop's now
        found = main_thread_loop.run_until_complete(
            BleakScanner.discover(1.0, return_adv=True, **dongles.pool.scanner_kwargs(spec)))
        fresh = companion.transports[spec]
        assert fresh is not old and fresh._sdk_owner_loop is main_thread_loop
        assert fresh._sdk_owner_thread == threading.current_thread().name
        companion.transports.pop(spec)
        main_thread_loop.run_until_complete(fresh.close())
    finally:
        main_thread_loop.close()
    assert device["mac"] in found
    link = dongles.connect(device, spec)
    assert link.client.is_connected and companion.transports[spec]._sdk_owner_loop is link.loop


def test_a_link_the_device_drops_ends_once_and_the_dongle_serves_again(dongles, emulator, kit_log):
    device = by_chip(emulator, "TVZ")
    link = dongles.connect(device)
    transport = companion.transports[link.spec]
    assert emulator.call("drop_link", device=device["index"]) is True
    wait_until(lambda: link.ends)
    time.sleep(0.2)
    assert link.ends == [link.client] and not link.client.is_connected
    down = [m for m in kit_log.messages("WARNING") if m.startswith("HCI link down: ")]
    assert len(down) == 1 and "reason=0x08 (CONNECTION_TIMEOUT_ERROR), link lived " in down[0]
    assert companion.transports[link.spec] is transport and link.backend._dev is None
    dongles.run(link.spec, link.client.connect())
    assert link.client.is_connected and link.client.mtu_size == 247


@pytest.mark.parametrize("request_, result, interval", [
    ({}, "accepted", 7.5),                           # 12.5-25 ms, latency 0, 3 s: as the sensors ask
    ({"latency": 0, "timeout": 50}, "rejected", None),  # a 50 ms time-out: out of the standard's range
])
def test_a_peers_parameter_request(dongles, emulator, request_, result, interval):
    device = by_chip(emulator, "RFSTAR")
    dongles.connect(device)
    before = emulator.status(device["index"])["conn_params"]
    assert emulator.call("request_params", device=device["index"], **request_)["result"] == result
    if interval is None:
        time.sleep(0.5)
        assert emulator.status(device["index"])["conn_params"] == before
        return
    wait_until(lambda: emulator.status(device["index"])["conn_params"]["interval"] == interval, 3.0)
    params = emulator.status(device["index"])["conn_params"]
    assert (params["latency"], params["timeout"]) == (0, 3000)


def test_a_value_nobody_subscribed_to_is_logged_and_cached(dongles, emulator, kit_log):
    device = by_chip(emulator, "RFSTAR")
    link = dongles.connect(device)
    assert emulator.call("notify", device=device["index"], value="c0ffee") is True
    handle = link.client.services.get_characteristic(link.chip.data).handle

    def cached():
        return link.backend._peer.gatt_client.cached_values.get(handle, (None, None))[1]

    wait_until(lambda: cached() == b"\xc0\xff\xee")
    expected = re.compile(rf"\[bumble\.gatt_client\] !!! received notification with no subscriber "
                          rf"\(peer={device['mac']}(/P)?, handle=0x{handle:04X}\)")
    wait_until(lambda: any(expected.fullmatch(message) for _, _, message in kit_log.lines()), 3.0)
    assert link.notes == []


# --- several dongles --------------------------------------------------------------------------------

def start_stream(link, gate, mask):
    """The write that starts a device's stream, armed with the gate."""
    if link.device["chip"] == "TVZ":
        sp.arm_sync_write_gate(link.client, gate, ("start_notify",))
        return link.client.start_notify(link.chip.data, link.listener(link.chip.data))
    sp.arm_sync_write_gate(link.client, gate, ("write", SET_DATA_NOTIF_SWITCH))
    return link.client.write_gatt_char(link.chip.command, bytes([SET_DATA_NOTIF_SWITCH]) + mask.to_bytes(4, "little"),
                                       False)


def connect_all(pool_dongles, emulator):
    links = []
    for device, spec in zip(emulator.devices, pool_dongles.pool.transport_specs):
        assert pool_dongles.pool.allocate(spec) == spec
        link = pool_dongles.connect(device, spec)
        if device["chip"] == "RFSTAR":  # its stream arrives on the data characteristic once the mask is set
            pool_dongles.run(spec, link.client.start_notify(link.chip.data, link.listener(link.chip.data)))
        elif device["kinds"] == ["emg"]:
            pool_dongles.run(spec, link.client.write_gatt_char(
                link.chip.command, bytes([SET_DATA_NOTIF_SWITCH]) + EMG_RAW.to_bytes(4, "little"), True))
        else:
            pool_dongles.run(spec, link.client.write_gatt_char(
                link.chip.command, bytes([SET_DATA_NOTIF_SWITCH]) + EEG.to_bytes(4, "little"), True))
        links.append(link)
    return links


def test_three_devices_on_three_dongles_start_together_through_one_gate(three_dongles, emulator, kit_log):
    pool = three_dongles.pool
    assert pool.transport_specs == emulator.transports
    links = connect_all(three_dongles, emulator)
    assert len({id(link.loop) for link in links}) == 3
    for link in links:
        link.notes.clear()
    gate = sp.SyncWriteGate(len(links))
    futures = [asyncio.run_coroutine_threadsafe(start_stream(link, gate, EMG_RAW), link.loop) for link in links]
    for future in futures:
        future.result(10)
    stamps = [link.backend._last_write_perf_ns for link in links]
    assert max(stamps) - min(stamps) < 50_000_000
    assert gate._ready == 3 and all(link.backend._sync_write_gate is None for link in links)
    wait_until(lambda: all(any(c == link.chip.data for c, *_ in link.notes) for link in links))
    assert not any("SyncWriteGate" in m for m in kit_log.messages("WARNING"))
    assert all(emulator.status(link.device["index"])["streaming"] for link in links)


def test_a_missing_party_holds_the_others_back_for_the_time_out_only(three_dongles, emulator, kit_log):
    links = connect_all(three_dongles, emulator)[:2]
    gate = sp.SyncWriteGate(3, timeout=1.0)
    started = time.monotonic()
    futures = [asyncio.run_coroutine_threadsafe(start_stream(link, gate, EMG_RAW), link.loop) for link in links]
    for future in futures:
        future.result(10)
    assert 0.95 <= time.monotonic() - started < 3.0
    assert kit_log.messages("WARNING").count("SyncWriteGate: released on timeout (2/3 arrived)") == 2
    wait_until(lambda: all(emulator.status(link.device["index"])["streaming"] for link in links))


def test_a_held_back_write_whose_link_ends_meanwhile_fails_as_any_write_to_a_lost_link(dongles, emulator):
    """A write made ready while it waits is not sent on a link that has gone."""
    device = by_chip(emulator, "RFSTAR")
    link = dongles.connect(device)
    future = asyncio.run_coroutine_threadsafe(start_stream(link, sp.SyncWriteGate(2, timeout=1.0), EMG_RAW),
                                              link.loop)
    time.sleep(0.2)
    assert emulator.call("drop_link", device=device["index"]) is True
    with pytest.raises(BleakError, match="^not connected to "):
        future.result(10)
    assert link.backend._last_write_perf_ns > 0 and not emulator.status(device["index"])["streaming"]


# A TVZ start or stop held at a gate holds its descriptor write ready while it waits; the
# connection's one request slot stays free for other requests until the wake-up, which
# takes it and sends.

def tvz_streaming_link(dongles, emulator):
    device = by_chip(emulator, "TVZ")
    link = dongles.connect(device)
    dongles.run(link.spec, link.client.write_gatt_char(
        link.chip.command, bytes([SET_DATA_NOTIF_SWITCH]) + EEG.to_bytes(4, "little"), True))
    return device, link


def request_state(link):
    """(request slot taken, a request pending) of the link's GATT client, read on its loop."""
    async def read():
        client = link.backend._peer.gatt_client
        return client.request_semaphore.locked(), client.pending_request is not None
    return asyncio.run_coroutine_threadsafe(read(), link.loop).result(5)


def gated(link, gate, kind):
    sp.arm_sync_write_gate(link.client, gate, (kind,))
    if kind == "start_notify":
        return link.client.start_notify(link.chip.data, link.listener(link.chip.data))
    return link.client.stop_notify(link.chip.data)


def test_a_gated_tvz_start_and_stop_wait_with_their_request_ready_and_take_effect_once_open(dongles, emulator):
    device, link = tvz_streaming_link(dongles, emulator)
    handle = link.client.services.get_characteristic(link.chip.data).handle
    for kind in ("start_notify", "stop_notify"):
        gate = sp.SyncWriteGate(2)
        future = asyncio.run_coroutine_threadsafe(gated(link, gate, kind), link.loop)
        wait_until(lambda: gate._ready == 1)
        time.sleep(0.05)
        assert request_state(link) == (False, False) and not future.done()
        # a start's subscriber comes, and a stop's goes, only with its write
        assert (handle in link.backend._notify_callbacks) == (kind == "stop_notify")
        opened_at = time.perf_counter_ns()
        dongles.run(link.spec, gate.arrive_and_wait())
        assert future.result(10) is None
        assert link.backend._last_write_perf_ns >= opened_at and request_state(link) == (False, False)
        if kind == "start_notify":
            wait_until(lambda: emulator.status(device["index"])["streaming"] and link.notes)
        else:
            wait_until(lambda: not emulator.status(device["index"])["streaming"])
            assert handle not in link.backend._notify_callbacks
            assert handle not in link.backend._peer.gatt_client.notification_subscribers
            time.sleep(0.1)
            count = len(link.notes)
            time.sleep(0.2)
            assert len(link.notes) == count


def test_a_prepared_write_request_fails_as_the_ordinary_one(dongles, emulator):
    """An error response (a handle the device does not have, as a stale service table
    would name) raises the same error either way, and the connection serves the next
    request."""
    _, link = tvz_streaming_link(dongles, emulator)
    data = bytes([SET_DATA_NOTIF_SWITCH, 0, 0, 0, 0])
    stale = copy.copy(link.client.services.get_characteristic(link.chip.command))
    stale._handle = 0x0FF0

    async def write(gate):
        if gate is not None:
            sp.arm_sync_write_gate(link.client, gate, ("write", SET_DATA_NOTIF_SWITCH))
        try:
            await link.client.write_gatt_char(stale, data, True)
        except Exception as error:
            return type(error), str(error), type(error.__cause__)
        return None

    ordinary = dongles.run(link.spec, write(None))
    assert ordinary == (BleakGATTProtocolError, ordinary[1], att.ATT_Error) and "Invalid Handle" in ordinary[1]
    gate = sp.SyncWriteGate(2)
    future = asyncio.run_coroutine_threadsafe(write(gate), link.loop)
    wait_until(lambda: gate._ready == 1)
    assert request_state(link) == (False, False)
    dongles.run(link.spec, gate.arrive_and_wait())
    assert future.result(10) == ordinary
    assert request_state(link) == (False, False)
    dongles.run(link.spec, link.client.start_notify(link.chip.data, link.listener(link.chip.data)))
    wait_until(lambda: link.notes)


def test_a_prepared_write_request_longer_than_one_acl_packet_is_answered(dongles, emulator, monkeypatch):
    """As over a dongle whose controller takes 27-byte ACL packets: the request leaves in
    fragments."""
    _, link = tvz_streaming_link(dongles, emulator)
    connection = link.backend._connection
    host = connection.device.host
    monkeypatch.setattr(host.get_data_packet_queue(connection.handle), "max_packet_size", 27)
    acl_lengths = []

    class AclLengths:
        def snoop(self, packet, direction):
            if packet[0] == 0x02 and direction == Snooper.Direction.HOST_TO_CONTROLLER:
                acl_lengths.append(int.from_bytes(packet[3:5], "little"))

    monkeypatch.setattr(host, "snooper", AclLengths())
    data = bytes([GET_DEVICE_NAME]) + bytes(range(150))
    gate = sp.SyncWriteGate(2)
    sp.arm_sync_write_gate(link.client, gate, ("write", GET_DEVICE_NAME))
    future = asyncio.run_coroutine_threadsafe(link.client.write_gatt_char(link.chip.command, data, True), link.loop)
    wait_until(lambda: gate._ready == 1)
    dongles.run(link.spec, gate.arrive_and_wait())
    assert future.result(10) is None and request_state(link) == (False, False)
    assert len(acl_lengths) == 6 and max(acl_lengths) == 27


def test_a_held_back_start_whose_link_ends_meanwhile_fails_as_any_start_on_a_lost_link(dongles, emulator):
    device, link = tvz_streaming_link(dongles, emulator)
    gate = sp.SyncWriteGate(2, timeout=1.0)
    future = asyncio.run_coroutine_threadsafe(gated(link, gate, "start_notify"), link.loop)
    wait_until(lambda: gate._ready == 1)
    assert emulator.call("drop_link", device=device["index"]) is True
    with pytest.raises(BleakError, match="^not connected to "):
        future.result(10)
    assert link.backend._notify_callbacks == {} and link.backend._notify_subscribers == {}


def test_a_gated_stop_waiting_holds_back_no_other_request_of_its_connection(dongles, emulator):
    _, link = tvz_streaming_link(dongles, emulator)
    dongles.run(link.spec, link.client.start_notify(link.chip.data, link.listener(link.chip.data)))
    gate = sp.SyncWriteGate(2, timeout=5.0)
    future = asyncio.run_coroutine_threadsafe(gated(link, gate, "stop_notify"), link.loop)
    wait_until(lambda: gate._ready == 1)
    began = time.monotonic()
    dongles.run(link.spec, link.client.write_gatt_char(link.chip.command, bytes([GET_DEVICE_NAME]), True), 5)
    assert time.monotonic() - began < 1.0 and not future.done()
    dongles.run(link.spec, gate.arrive_and_wait())
    assert future.result(10) is None


def test_a_gated_restart_cancelled_while_waiting_keeps_the_running_subscription(dongles, emulator):
    """A start of a characteristic that already notifies, cancelled at the gate, changes
    nothing: its values keep reaching the callback they reached."""
    _, link = tvz_streaming_link(dongles, emulator)
    first = link.listener(link.chip.data)
    dongles.run(link.spec, link.client.start_notify(link.chip.data, first))
    wait_until(lambda: link.notes)
    callbacks = dict(link.backend._notify_callbacks)

    async def cancelled_restart():
        gate = sp.SyncWriteGate(2)
        sp.arm_sync_write_gate(link.client, gate, ("start_notify",))
        task = asyncio.get_running_loop().create_task(link.client.start_notify(link.chip.data, lambda *_: None))
        while gate._ready == 0:
            await asyncio.sleep(0.01)
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task

    dongles.run(link.spec, cancelled_restart())
    assert link.backend._notify_callbacks == callbacks
    count = len(link.notes)
    wait_until(lambda: len(link.notes) > count)


@pytest.mark.parametrize("when", ["waiting", "sent"])
def test_a_gated_start_cancelled_leaves_the_connection_free_for_the_next_request(dongles, emulator, when):
    """Cancelled at the gate or once its request has left (before the answer): the
    request slot and the pending request are given back, the start is undone, and
    the next start on the connection works."""
    _, link = tvz_streaming_link(dongles, emulator)

    async def cancel():
        loop = asyncio.get_running_loop()
        gate = sp.SyncWriteGate(2)
        task = loop.create_task(gated(link, gate, "start_notify"))
        while gate._ready == 0:
            await asyncio.sleep(0.01)
        client = link.backend._peer.gatt_client
        held = client.request_semaphore.locked()
        if when == "sent":
            await gate.arrive_and_wait()  # its wake-up sends; the cancel comes right after, before any answer
            loop.call_soon(lambda: (client.pending_request is not None and sent.append(True), task.cancel()))
        else:
            task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        else:
            raise AssertionError("the start was not cancelled")
        return held, client.request_semaphore.locked(), client.pending_request, dict(link.backend._notify_callbacks)

    sent = []
    assert dongles.run(link.spec, cancel()) == (False, False, None, {})
    assert sent == ([True] if when == "sent" else [])
    time.sleep(0.2)  # a late answer to the cancelled request lands unclaimed
    dongles.run(link.spec, link.client.start_notify(link.chip.data, link.listener(link.chip.data)), 5)
    wait_until(lambda: link.notes)


def test_dongles_plugged_and_pulled_reach_the_pool_through_the_monitor(three_dongles, emulator, kit_log):
    pool = three_dongles.pool
    lent = pool.allocate(emulator.transports[1])
    reports = []
    monitor = sp.create_hotplug_monitor(lambda specs, topology: reports.append((list(specs), dict(topology))),
                                        pool.transport_specs)
    monitor.start()
    try:
        three_dongles.plugged.unplug(emulator.transports[1])
        wait_until(lambda: reports, 8.0)
        specs, topology = reports[-1]
        assert specs == [emulator.transports[0], emulator.transports[2]]
        assert topology == {spec: "virtual:" + spec for spec in specs}
        assert pool.reconcile(specs) == [lent]
        pool.release(lent)
        three_dongles.plugged.plug(emulator.transports[1])
        wait_until(lambda: len(reports) == 2, 8.0)
        assert pool.reconcile(reports[-1][0]) == [] and pool.free_count() == 3
    finally:
        monitor.stop()
    assert "Dongle hotplug monitor started (polling, initial=" in "\n".join(kit_log.messages("INFO"))


# --- the device protocol object on a dongle ----------------------------------------------------------

def test_armvale_arms_its_subscription_write_at_the_gate(dongles, emulator):
    """Armvale's request transport, as it stands, over a dongle link: the
    subscription write of an RFSTAR start arrives at the gate it was given and
    carries the send stamps, and the answer comes back among the data frames."""
    from types import SimpleNamespace

    from sensor import armvale as A

    device = by_chip(emulator, "RFSTAR")
    link = dongles.connect(device)
    armvale = A.Armvale(SimpleNamespace(address=device["mac"], name=device["name"]), link.chip.command,
                        link.chip.data, True, link.loop, link.loop, A.BLEChipType.RFSTAR, None, device["mac"])
    armvale.client = link.client
    pending = bytearray()

    def on_data(_characteristic, value):
        pending.extend(value)
        frames, _, rest = cut_frames(bytes(pending), universal=True)
        del pending[:len(pending) - len(rest)]
        for start, payload in frames:
            if start == 0xAA:
                asyncio.ensure_future(armvale.async_on_cmd_response(payload))

    async def scenario():
        await link.client.start_notify(link.chip.data, on_data)
        gate = sp.SyncWriteGate(1)
        answered = await armvale.set_subscription(EMG_RAW, sync_gate=gate)
        return answered, gate._ready

    answered, arrivals = dongles.run(link.spec, scenario())
    assert answered == b"" and arrivals == 1  # the answer's data: none for a subscription
    assert link.backend._sync_write_gate is None and link.backend._last_write_perf_ns > 0
    wait_until(lambda: emulator.status(device["index"])["streaming"])
