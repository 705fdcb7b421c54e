"""The write gate and the gated writes, on a stand-in client class patched the
way the dongle client is: arrivals from several loops, time-outs, which write
an arming is for, the send stamps, and the dongle's loop doing the waiting."""

from __future__ import annotations

import asyncio
import contextlib
import threading
import time
import types

import pytest

import sensor.bleak_bumble.client as companion_client
import sensor.stickport as sp
from kit_log import kit_log  # noqa: F401
from radiohive_support import wait_until

SET_SUBSCRIPTION, BATTERY = 0x4F, 0x08


class LoopThread:
    """An event loop on a thread of its own."""

    def __init__(self, name: str):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)
        self.thread.start()

    def run(self, coroutine, timeout=10.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(2)
        self.loop.close()


@pytest.fixture
def loops():
    made: list[LoopThread] = []

    def make(name="dongle"):
        made.append(LoopThread(name))
        return made[-1]

    yield make
    for loop_thread in made:
        loop_thread.close()


class StandIn:
    """What the replacements use of the dongle client: the three writes (each
    noting the thread it ran on and the stamp it found) and `_dev`."""

    def __init__(self, dongle_loop=None, fail=None):
        self.calls = []
        self.fail = fail
        sink = types.SimpleNamespace(loop=dongle_loop)
        self._dev = types.SimpleNamespace(host=types.SimpleNamespace(hci_sink=sink)) if dongle_loop else None

    def _note(self, kind, data):
        self.calls.append((kind, data, getattr(self, "_last_write_perf_ns", None), time.perf_counter_ns(),
                           threading.current_thread().name))
        if self.fail:
            raise self.fail
        return kind

    async def write_gatt_char(self, characteristic, data, response):
        return self._note("write", bytes(data))

    async def start_notify(self, characteristic, callback, **kwargs):
        return self._note("start_notify", kwargs)

    async def stop_notify(self, characteristic, **kwargs):
        return self._note("stop_notify", kwargs)


@pytest.fixture
def client_class(monkeypatch):
    """A fresh stand-in class with the gate patch installed on it."""
    cls = type("StandInClient", (StandIn,), {})
    monkeypatch.setattr(companion_client, "BleakClientBumble", cls)
    sp._patch_bumble_sync_write_gate()
    return cls


# --- the gate -----------------------------------------------------------------------------------

@pytest.mark.parametrize("parties", [1, 0])
def test_a_gate_of_one_party_passes_at_once(kit_log, parties):
    gate = sp.SyncWriteGate(parties)
    started = time.monotonic()
    asyncio.run(gate.arrive_and_wait())
    assert time.monotonic() - started < 0.5 and gate._go.is_set() and gate._ready == 1
    assert (gate.parties, gate._parties, gate._timeout) == (parties, parties, 5.0)
    assert kit_log.messages("WARNING") == []


def test_three_parties_from_three_loops_leave_together(loops, kit_log):
    gate = sp.SyncWriteGate(3)
    threads = [loops(f"dongle-{i}") for i in range(3)]
    released = []

    async def arrive():
        await gate.arrive_and_wait()
        released.append(time.monotonic())

    futures = [asyncio.run_coroutine_threadsafe(arrive(), t.loop) for t in threads[:2]]
    wait_until(lambda: gate._ready == 2)
    assert not released and not gate._go.is_set()
    last_arrival = time.monotonic()
    futures.append(asyncio.run_coroutine_threadsafe(arrive(), threads[2].loop))
    for future in futures:
        future.result(5)
    assert len(released) == 3 and min(released) >= last_arrival
    assert kit_log.messages("WARNING") == []
    asyncio.run(gate.arrive_and_wait())  # a fourth passes at once
    assert gate._ready == 4


def test_missing_parties_release_each_waiter_on_its_own_time_out(loops, kit_log):
    gate = sp.SyncWriteGate(3, timeout=0.2)
    threads = [loops() for _ in range(2)]

    async def arrive():
        started = time.monotonic()
        await gate.arrive_and_wait()
        return time.monotonic() - started

    futures = [asyncio.run_coroutine_threadsafe(arrive(), t.loop) for t in threads]
    waited = [future.result(5) for future in futures]
    assert all(0.18 <= w < 1.0 for w in waited)
    assert kit_log.messages("WARNING") == ["SyncWriteGate: released on timeout (2/3 arrived)"] * 2
    started = time.monotonic()
    asyncio.run(gate.arrive_and_wait())  # the third arrival opens the gate and passes at once
    assert time.monotonic() - started < 0.1 and gate._go.is_set()
    assert len(kit_log.messages("WARNING")) == 2


def test_a_waiting_arrival_leaves_its_loop_free(loops):
    gate = sp.SyncWriteGate(2, timeout=1.0)
    loop_thread = loops()
    ticks = []

    async def tick():
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    async def scenario():
        ticker = asyncio.ensure_future(tick())
        await gate.arrive_and_wait()
        ticker.cancel()

    future = asyncio.run_coroutine_threadsafe(scenario(), loop_thread.loop)
    wait_until(lambda: len(ticks) > 10, timeout=5)  # while the arrival waits: the ticker ends with it
    asyncio.run(gate.arrive_and_wait())
    future.result(2)


# --- matching ------------------------------------------------------------------------------------

@pytest.mark.parametrize("expect, kind, data, result", [
    (None, "write", b"\x08", True),
    (None, "stop_notify", None, True),
    (("write", SET_SUBSCRIPTION), "write", bytes([SET_SUBSCRIPTION, 1, 0, 0, 0]), True),
    (("write", SET_SUBSCRIPTION), "write", bytes([BATTERY]), False),
    (("write", SET_SUBSCRIPTION), "write", b"", False),
    (("write", SET_SUBSCRIPTION), "start_notify", None, False),
    (("start_notify",), "start_notify", None, True),
    (("start_notify",), "write", b"\x4f", False),
    (("stop_notify",), "stop_notify", None, True),
    (("write", types.SimpleNamespace(__int__=None)), "write", b"", False),  # an empty write never reads the code
])
def test_which_write_an_arming_is_for(expect, kind, data, result):
    assert sp._sync_gate_match(expect, kind, data) is result


def test_matching_refuses_malformed_input():
    with pytest.raises(TypeError):
        sp._sync_gate_match(None, b"write", None)
    with pytest.raises(IndexError):
        sp._sync_gate_match(("write",), "write", b"\x4f")


# --- gated writes ---------------------------------------------------------------------------------

def stamps(client):
    return getattr(client, "_last_write_perf_ns", None), getattr(client, "_last_write_wall_ms", None)


def test_unarmed_writes_are_stamped_and_pass(client_class):
    client = client_class()
    before_ns, before_ms = time.perf_counter_ns(), int(time.time() * 1000)
    assert asyncio.run(client.write_gatt_char("c", b"\x08", True)) == "write"
    perf_ns, wall_ms = stamps(client)
    assert before_ns <= perf_ns <= time.perf_counter_ns() and before_ms <= wall_ms <= time.time() * 1000
    assert client.calls[0][2] == perf_ns  # stamped right before the write
    asyncio.run(client.start_notify("c", print, extra=1))
    asyncio.run(client.stop_notify("c"))
    assert [c[:2] for c in client.calls] == [("write", b"\x08"), ("start_notify", {"extra": 1}), ("stop_notify", {})]
    assert stamps(client)[0] > perf_ns


def test_an_arming_waits_for_its_own_write_only(client_class):
    client = client_class()
    gate = sp.SyncWriteGate(1)
    sp.arm_sync_write_gate(client, gate, ("write", SET_SUBSCRIPTION))

    async def scenario():
        await client.write_gatt_char("c", bytes([BATTERY]), True)          # passes, unstamped
        assert stamps(client) == (None, None) and client._sync_write_gate == (gate, ("write", SET_SUBSCRIPTION))
        await client.start_notify("c", print)                              # another kind: passes
        await client.write_gatt_char("c", bytes([SET_SUBSCRIPTION, 1]), True)  # consumes the arming
        assert client._sync_write_gate is None and gate._ready == 1
        await client.write_gatt_char("c", bytes([SET_SUBSCRIPTION, 0]), True)  # an ordinary write now
        assert gate._ready == 1

    asyncio.run(scenario())
    assert [c[2] is None for c in client.calls] == [True, True, False, False]


@pytest.mark.parametrize("expect, call", [
    (None, "stop_notify"), (("start_notify",), "start_notify"), (("stop_notify",), "stop_notify")])
def test_the_armed_call_goes_through_the_gate(client_class, expect, call):
    client = client_class()
    gate = sp.SyncWriteGate(1)
    sp.arm_sync_write_gate(client, gate, expect)
    args = ("c", print) if call == "start_notify" else ("c",)
    asyncio.run(getattr(client, call)(*args))
    assert gate._ready == 1 and client._sync_write_gate is None and client.calls[0][2] is not None


def test_arming_again_replaces_the_gate_and_a_client_without_backend_arms_itself(client_class):
    client = client_class()
    first, second = sp.SyncWriteGate(5), sp.SyncWriteGate(1)
    sp.arm_sync_write_gate(client, first)
    sp.arm_sync_write_gate(types.SimpleNamespace(_backend=client), second, ("stop_notify",))
    asyncio.run(client.stop_notify("c"))
    assert (first._ready, second._ready) == (0, 1)


def test_a_failing_write_passes_its_error_on_with_the_arming_consumed(client_class):
    client = client_class(fail=ConnectionError("link gone"))
    gate = sp.SyncWriteGate(1)
    sp.arm_sync_write_gate(client, gate)
    with pytest.raises(ConnectionError, match="link gone"):
        asyncio.run(client.write_gatt_char("c", b"\x01", False))
    assert client._sync_write_gate is None and stamps(client)[0] is not None


def test_gated_writes_wait_stamp_and_send_on_their_dongle_loops(client_class, loops):
    """Three clients on three dongle loops, their writes issued from one other loop:
    the wait, the stamp and the write of each run on its own dongle's loop, the
    stamps after the last arrival."""
    dongles = [loops(f"dongle_event_{i}") for i in range(3)]
    caller = loops("caller")
    clients = [client_class(dongle.loop) for dongle in dongles]
    gate = sp.SyncWriteGate(3)
    for client in clients:
        sp.arm_sync_write_gate(client, gate, ("start_notify",))

    async def start_all():
        return await asyncio.gather(*(c.start_notify("data", print) for c in clients[:2]))

    first_two = asyncio.run_coroutine_threadsafe(start_all(), caller.loop)
    time.sleep(0.2)
    assert not any(c.calls for c in clients)
    opened_at = time.perf_counter_ns()
    assert caller.run(clients[2].start_notify("data", print)) == "start_notify"
    assert first_two.result(5) == ["start_notify", "start_notify"]
    for client, dongle in zip(clients, dongles):
        (kind, _, stamp, written, thread), = client.calls
        assert thread == dongle.thread.name
        assert opened_at <= stamp <= written


def test_a_gated_write_on_its_own_dongle_loop_runs_in_place(client_class, loops):
    dongle = loops("dongle_event_own")
    client = client_class(dongle.loop)
    sp.arm_sync_write_gate(client, sp.SyncWriteGate(1))
    dongle.run(client.write_gatt_char("c", b"\x01", True))
    assert client.calls[0][4] == "dongle_event_own"


def test_installing_twice_changes_nothing(client_class):
    write = client_class.write_gatt_char
    sp._patch_bumble_sync_write_gate()
    assert client_class.write_gatt_char is write and client_class._corvix_sync_gate_patched is True
    client_class._corvix_sync_gate_patched = False  # as after a failure half-way: never wraps itself
    sp._patch_bumble_sync_write_gate()
    client = client_class()
    asyncio.run(client.write_gatt_char("c", b"\x01", True))
    assert len(client.calls) == 1


class Preparing(StandIn):
    """A stand-in that prepares its writes without response as the dongle client does;
    its prepared send notes the stamp and the thread it found, then returns `outcome`
    (True: sent; False: the link has gone) or raises it."""

    outcome = True

    def __init__(self, dongle_loop=None):
        super().__init__(dongle_loop)
        self.sent = []

    def _prepare_write(self, characteristic, data, response):
        if response:
            return None

        def send():
            self.sent.append((bytes(data), self._last_write_perf_ns, threading.current_thread().name))
            if isinstance(self.outcome, Exception):
                raise self.outcome
            return self.outcome
        return send


@pytest.mark.parametrize("outcome", [True, False, ConnectionError("link gone")], ids=["sent", "gone", "fails"])
@pytest.mark.parametrize("opens", [False, True], ids=["released", "opening"])
def test_a_prepared_write_is_stamped_and_sent_on_its_dongle_loop(monkeypatch, loops, outcome, opens):
    """Whether another arrival or its own opens the gate; a send whose link has gone
    takes the ordinary way, a failing one reaches the caller."""
    cls = type("PreparingClient", (Preparing,), {"outcome": outcome})
    monkeypatch.setattr(companion_client, "BleakClientBumble", cls)
    sp._patch_bumble_sync_write_gate()
    dongle, other = loops("dongle_event_prepared"), loops("other")
    client = cls(dongle.loop)
    gate = sp.SyncWriteGate(2)
    sp.arm_sync_write_gate(client, gate, ("write", SET_SUBSCRIPTION))
    data = bytes([SET_SUBSCRIPTION, 1, 0, 0, 0])

    def write():
        return asyncio.run_coroutine_threadsafe(client.write_gatt_char("c", data, False), dongle.loop)

    def arrive():
        return asyncio.run_coroutine_threadsafe(gate.arrive_and_wait(), other.loop)

    first = arrive() if opens else write()
    wait_until(lambda: gate._ready == 1)
    assert not client.sent
    opened_at = time.perf_counter_ns()
    last = write() if opens else arrive()
    futures = (last, first) if opens else (first, last)
    if isinstance(outcome, Exception):
        with pytest.raises(ConnectionError, match="link gone"):
            futures[0].result(5)
    else:
        assert futures[0].result(5) == (None if outcome else "write")
    futures[1].result(5)
    (sent, stamp, thread), = client.sent
    assert (sent, thread) == (data, "dongle_event_prepared") and stamp >= opened_at
    assert [call[:3] for call in client.calls] == ([] if outcome is not False else [("write", data, stamp)])
    assert client._sync_write_gate is None
