"""The worker's multi-device start and stop: the aligned start judged by first-packet
delays, its retries, the restart of streaming devices, the gated passes, the replies
(every device answered, before the host stops waiting, also when something breaks),
and the count of commands in progress. Failure paths run on small fake data contexts
on per-device loops; the whole start and stop run on simulated devices of both chip
types, each on its own virtual dongle, and once on the operating system's stack."""

from __future__ import annotations

import asyncio
import gc
import threading
import time
import weakref

import pytest

import sensor.radiohive as radiohive
import sensor.stickport as sp
from bleak_os_hook import os_ble_backend  # noqa: F401
from emulator_fixture import emulator_process  # noqa: F401
from kit_log import kit_log  # noqa: F401
from multi_start_rig import Fleet, device_specs
from radiohive_support import LoopThread, local_worker, queued, wait_until
from sensor import armvale as A
from sensor.kitbag import RawQueue
from stack_patches import patched_stack  # noqa: F401
from tools.emulator.protocol import UNIVERSAL_RESPONSE_START, universal_frame

MACS = [f"AA:BB:CC:DD:EE:0{i}" for i in range(1, 6)]
A_, B_, C_, D_, E_ = MACS
MISSING = object()


def controller_lines(kit_log):
    return [m[len("[Radiohive] "):] for _, name, m in kit_log.lines()
            if name == "corvix_controller" and m.startswith("[Radiohive] ")]


def replies(worker):
    return [{k: v for k, v in m.items() if k != "type"} for m in queued(worker) if m["type"] == "command_result"]


def command(worker, cmd):
    asyncio.run(worker._handle_command(cmd))
    return replies(worker)


# --- fake data contexts on per-device loops ----------------------------------------------------------

class FakeContext:
    """A device's data context as the passes use it. `delays`: the first-packet delay of each
    start in turn (the last one repeats); `faults[op]`: per call of that operation, None to
    succeed, an exception to raise or a number of seconds to take first."""

    def __init__(self, delays=(20,), streaming=False, init=True, **faults):
        self.delays = list(delays)
        self._is_data_transfering = streaming
        self._stream_first_delay_ms = 0
        self.init = init
        self.faults = {op: list(actions) for op, actions in faults.items()}
        self.calls = []
        self.gates = []

    def hasInit(self):
        return self.init

    async def _fault(self, op):
        actions = self.faults.get(op)
        action = actions.pop(0) if actions else None
        if isinstance(action, BaseException):
            raise action
        if action is not None:
            await asyncio.sleep(action)

    async def start_streaming(self, sync_gate=None):
        self.calls.append(("start", threading.current_thread().name))
        self.gates.append(sync_gate)
        if self._is_data_transfering:
            return True
        await self._fault("start")
        self._is_data_transfering = True
        # The first packet: already there when the pass collects the devices in order.
        self._stream_first_delay_ms = self.delays.pop(0) if len(self.delays) > 1 else self.delays[0]
        return True

    async def stop_streaming(self, sync_gate=None):
        self.calls.append(("stop", threading.current_thread().name))
        self.gates.append(sync_gate)
        if not self._is_data_transfering:
            return True
        await self._fault("stop")
        self._is_data_transfering = False
        return True


@pytest.fixture
def fakes():
    """Factory ``fakes(mac=context, ...)`` -> worker with those devices, each on a loop of its own."""
    loops = []

    def make(**contexts):
        worker = local_worker()
        for mac, ctx in contexts.items():
            mac = mac.replace("_", ":")
            loop = LoopThread(f"{mac}_event")
            loops.append(loop)
            worker._event_loops[mac] = loop.loop
            worker._data_ctxs[mac] = ctx
        return worker

    yield make
    for loop in loops:
        if not loop.loop.is_closed():
            loop.run(settle())  # operations a pass gave up on end before their loop does
        loop.close()


async def settle():
    tasks = asyncio.all_tasks() - {asyncio.current_task()}
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


def m(mac):  # a MAC as a keyword of fakes()
    return mac.replace(":", "_")


def targets(worker, macs):
    return [(mac, worker._data_ctxs[mac], worker._event_loops[mac]) for mac in macs]


@pytest.fixture
def quick_budget(monkeypatch):
    """A reply's budget small enough to run out within a test."""
    monkeypatch.setattr(radiohive, "_REPLY_MARGIN_SECONDS", 0.2)
    monkeypatch.setattr(radiohive, "_MULTI_START_ATTEMPT_SECONDS", 0.2)
    monkeypatch.setattr(radiohive, "_MULTI_START_STOP_RESERVE_SECONDS", 0.3)


ATTEMPTS = [(2.9, 2), (0, 1), (-4, 1), (1, 1), (True, 1), (7, 7), ("4", 4), (" 5 ", 5), ("2.5", 3), ("x", 3),
            (None, 3), ([2], 3), (b"2", 3), (float("inf"), 3), (float("nan"), 3), (2**80, 2**63 - 1), (MISSING, 3)]


@pytest.mark.parametrize("given, used", ATTEMPTS, ids=["missing" if g is MISSING else repr(g) for g, _ in ATTEMPTS])
def test_max_attempts_is_used_as_coerced_and_the_dispersion_as_given(fakes, given, used):
    worker = fakes(**{m(A_): FakeContext()})
    seen = []

    async def aligned(targets, max_dispersion_ms, max_attempts):
        seen.append((targets, max_dispersion_ms, max_attempts))
        return {A_: True}

    worker._multi_start_aligned = aligned
    cmd = {"type": "multi_start_notification", "cmd_id": "c", "device_macs": [A_], "max_delay_dispersion_ms": 2.5}
    if given is not MISSING:
        cmd["max_attempts"] = given
    assert command(worker, cmd) == [{"cmd_id": "c", "success": True, "result": {A_: True}}]
    assert [(len(t), d, a) for t, d, a in seen] == [(1, 2.5, used)]
    assert type(seen[0][1]) is float and type(seen[0][2]) is int


SPREADS = [  # delays, limit, outcome (None: started)
    ((10, 15), 5, None),
    ((10, 16), 5, "first packet delay dispersion 6ms > 5ms"),
    ((10, 16), 5.5, "first packet delay dispersion 6ms > 5.5ms"),
    ((10, 400), -1, None),
    ((40,), 0, None),
]


@pytest.mark.parametrize("delays, limit, outcome", SPREADS)
def test_the_spread_of_first_packet_delays_decides_an_attempt(fakes, kit_log, delays, limit, outcome):
    macs = MACS[:len(delays)]
    worker = fakes(**{m(mac): FakeContext([delay]) for mac, delay in zip(macs, delays)})
    result = asyncio.run(worker._multi_start_aligned(targets(worker, macs), limit, 1))
    assert result == {mac: outcome or True for mac in macs}
    delay_map = ", ".join(f"'{mac}': {delay}" for mac, delay in zip(macs, delays))
    lines = [f"multi_start attempt 1: delays={{{delay_map}}}, dispersion={max(delays) - min(delays)}ms"]
    if outcome:
        lines.append(f"multi_start failed after 1 attempts: {outcome}")
    assert controller_lines(kit_log) == lines
    # A failed start leaves nothing streaming.
    assert all(worker._data_ctxs[mac]._is_data_transfering is (outcome is None) for mac in macs)


def test_a_device_dropped_after_a_failed_retry_stop_is_still_answered(fakes, kit_log):
    worker = fakes(**{m(A_): FakeContext([10, 10]), m(B_): FakeContext([30], stop=[RuntimeError("link lost")]),
                      m(C_): FakeContext([10, 12])})
    reply = command(worker, {"type": "multi_start_notification", "cmd_id": "c", "device_macs": [A_, B_, C_]})
    assert reply == [{"cmd_id": "c", "success": False,
                      "result": {B_: "stop failed during retry: link lost", A_: True, C_: True}}]
    assert [op for op, _ in worker._data_ctxs[B_].calls] == ["start", "stop"]
    assert controller_lines(kit_log)[1:3] == [
        f"multi_start attempt 1: delays={{'{A_}': 10, '{B_}': 30, '{C_}': 10}}, dispersion=20ms",
        "multi_start attempt 1 failed, restarting: first packet delay dispersion 20ms > 5ms"]
    assert f"multi_start retry stop failed: {B_}: link lost" in kit_log.messages("ERROR", tag="Radiohive")


def test_every_device_is_answered_whatever_stops_it(fakes, kit_log):
    """Device check first (in list order), then the restart stops, then the aligned start."""
    worker = fakes(**{m(A_): FakeContext(), m(B_): FakeContext(streaming=True, stop=[0.05]),
                      m(C_): FakeContext(streaming=True, stop=[ValueError("")]), m(E_): FakeContext()})
    gone = worker._event_loops[E_]
    gone.call_soon_threadsafe(gone.stop)
    wait_until(lambda: not gone.is_running())  # closing a loop that still runs would fail
    gone.close()
    stopping = worker._data_ctxs[B_]

    async def cleaned_up_meanwhile(sync_gate=None):  # the device's clean-up runs during its stop
        await FakeContext.stop_streaming(stopping, sync_gate)
        del worker._data_ctxs[B_]

    stopping.stop_streaming = cleaned_up_meanwhile
    [reply] = command(worker, {"type": "multi_start_notification", "cmd_id": "c", "device_macs": [A_, B_, C_, D_, E_]})
    assert (reply["cmd_id"], reply["success"]) == ("c", False) and set(reply) == {"cmd_id", "success", "result"}
    assert list(reply["result"].items()) == [
        (D_, "Not initialized"), (E_, "Device not connected"), (B_, "Not initialized"), (C_, "ValueError"), (A_, True)]
    restart_gates = {id(worker._data_ctxs[C_].gates[0]), id(stopping.gates[0])}
    assert len(restart_gates) == 1 and worker._data_ctxs[C_].gates[0].parties == 2
    assert controller_lines(kit_log)[:2] == [f"multi_start_notification: {[A_, B_, C_, D_, E_]}",
                                             f"multi_start_notification restart (stop first): {[B_, C_]}"]
    assert f"multi_start_notification restart stop failed: {C_}" in kit_log.messages("ERROR", tag="Radiohive")

    [reply] = command(worker, {"type": "multi_stop_notification", "cmd_id": "s", "device_macs": [A_, C_, D_]})
    assert list(reply["result"].items()) == [(D_, "Not initialized"), (A_, True), (C_, True)]


@pytest.mark.parametrize("kind, streaming, operation", [("multi_start_notification", False, "start_streaming"),
                                                        ("multi_start_notification", True, "stop_streaming"),
                                                        ("multi_stop_notification", True, "stop_streaming")],
                         ids=["start", "restart-stop", "stop"])
def test_a_device_whose_loop_closes_mid_pass_is_answered_not_connected_and_the_others_go_on(fakes, kit_log, kind,
                                                                                            streaming, operation):
    worker = fakes(**{m(A_): FakeContext(streaming=kind == "multi_stop_notification"),
                      m(B_): FakeContext(streaming=streaming)})
    vanishing = worker._data_ctxs[B_]
    original = getattr(vanishing, operation)

    def loop_gone(sync_gate=None):  # the device's loop ends between its check and its submission
        loop = worker._event_loops[B_]
        loop.call_soon_threadsafe(loop.stop)
        wait_until(lambda: not loop.is_running())
        loop.close()
        return original(sync_gate)

    setattr(vanishing, operation, loop_gone)
    [reply] = command(worker, {"type": kind, "cmd_id": "c", "device_macs": [A_, B_]})
    assert reply == {"cmd_id": "c", "success": False, "result": {A_: True, B_: "Device not connected"}}
    assert any(line.endswith(f": device loop closed: {B_}") for line in kit_log.messages("ERROR", tag="Radiohive"))


def test_a_pass_answers_each_device_in_order_on_its_own_loop(fakes, kit_log):
    cancelled = FakeContext(start=[5.0])
    worker = fakes(**{m(A_): FakeContext(), m(B_): FakeContext(start=[ValueError("")]),
                      m(C_): FakeContext(start=[TimeoutError()]), m(D_): cancelled})

    async def run():
        passing = asyncio.ensure_future(worker._multi_start_once(targets(worker, [A_, B_, C_, D_])))
        await asyncio.sleep(0.2)
        loop = worker._event_loops[D_]  # the operation ends on its own loop
        loop.call_soon_threadsafe(lambda: [task.cancel() for task in asyncio.all_tasks(loop)])
        return await passing

    assert asyncio.run(run()) == {A_: True, B_: "ValueError", C_: "Timeout", D_: "Cancelled"}  # an error without text: its type
    gates = [worker._data_ctxs[mac].gates[0] for mac in (A_, B_, C_, D_)]
    assert all(gate is gates[0] for gate in gates) and gates[0].parties == 4
    assert [worker._data_ctxs[mac].calls[0][1] for mac in (A_, B_, C_, D_)] == [f"{mac}_event" for mac in
                                                                                 (A_, B_, C_, D_)]
    assert kit_log.messages("ERROR", tag="Radiohive") == [f"multi_start_once failed: {B_}",
                                                           f"multi_start_once timeout: {C_}",
                                                           f"multi_start_once failed: {D_}: cancelled on its device loop"]


@pytest.mark.parametrize("kind, seam", [("multi_start_notification", "_multi_start_aligned"),
                                        ("multi_stop_notification", "_multi_stop_once")])
def test_an_unexpected_error_is_answered_and_the_count_still_falls(fakes, kit_log, kind, seam):
    worker = fakes(**{m(A_): FakeContext(streaming=kind.startswith("multi_stop"))})

    async def breaks(*args):
        raise RuntimeError("boom")

    setattr(worker, seam, breaks)
    assert command(worker, {"type": kind, "cmd_id": "c", "device_macs": [A_]}) == [
        {"cmd_id": "c", "success": False, "result": "boom"}]
    assert worker._multi_notification_active == 0
    assert kit_log.messages("ERROR", tag="Radiohive") == [f"{kind} failed: boom"]


BUDGETS = [  # command, reply_within, contexts, result
    ("multi_start_notification", 1.5, {A_: {}, B_: {"start": [30.0]}},
     {A_: f"start failed: {{'{B_}': 'Timeout'}}", B_: "Timeout"}),
    ("multi_start_notification", 0.15, {A_: {}, B_: {}}, {A_: "Timeout", B_: "Timeout"}),
    ("multi_start_notification", 0.6, {A_: {}, B_: {}}, {A_: True, B_: True}),
    ("multi_stop_notification", 1.0, {A_: {"streaming": True}, B_: {"streaming": True, "stop": [30.0]}},
     {A_: True, B_: "Timeout"}),
]


@pytest.mark.parametrize("kind, within, contexts, result", BUDGETS,
                         ids=["slow-start", "no-time", "short-wait", "slow-stop"])
def test_the_reply_comes_before_the_host_stops_waiting(fakes, quick_budget, kind, within, contexts, result):
    """Each step's reserve shrinks with a short wait, so that an attempt still fits."""
    worker = fakes(**{m(mac): FakeContext(**options) for mac, options in contexts.items()})
    started = time.monotonic()
    success = all(value is True for value in result.values())
    assert command(worker, {"type": kind, "cmd_id": "c", "device_macs": list(contexts), "reply_within": within}) == [
        {"cmd_id": "c", "success": success, "result": result}]
    assert time.monotonic() - started < within
    if kind == "multi_start_notification":  # what a failed start began is stopped
        assert worker._data_ctxs[A_]._is_data_transfering is success


@pytest.mark.parametrize("kind", ["multi_start_notification", "multi_stop_notification"])
def test_a_stop_cut_by_the_reply_still_ends_and_its_device_is_left_stopped(fakes, quick_budget, kit_log, kind):
    """With no time left the streaming devices are answered "Timeout" at once: what their
    reply reports is what they are once the stops begun for them have ended."""
    worker = fakes(**{m(mac): FakeContext(streaming=True, stop=[0.2]) for mac in (A_, B_)})
    started = time.monotonic()
    [reply] = command(worker, {"type": kind, "cmd_id": "c", "device_macs": [A_, B_], "reply_within": 0.1})
    assert time.monotonic() - started < 0.1
    assert reply == {"cmd_id": "c", "success": False, "result": {A_: "Timeout", B_: "Timeout"}}
    wait_until(lambda: not any(worker._data_ctxs[mac]._is_data_transfering for mac in (A_, B_)))
    assert [[op for op, _ in worker._data_ctxs[mac].calls] for mac in (A_, B_)] == [["stop"], ["stop"]]


def test_a_stop_failing_after_its_wait_ended_is_logged(fakes, quick_budget, kit_log):
    worker = fakes(**{m(A_): FakeContext(streaming=True, stop=[0.1])})
    original = worker._data_ctxs[A_].stop_streaming

    async def fails_late(sync_gate=None):
        await original(sync_gate)
        raise RuntimeError("link lost")

    worker._data_ctxs[A_].stop_streaming = fails_late
    [reply] = command(worker, {"type": "multi_stop_notification", "cmd_id": "c", "device_macs": [A_],
                               "reply_within": 0.1})
    assert reply["result"] == {A_: "Timeout"}
    line = f"multi-device stop failed after its wait ended: {A_}: link lost"
    wait_until(lambda: line in kit_log.messages("ERROR", tag="Radiohive"))


def test_a_stop_begun_is_held_until_it_ends(fakes, quick_budget):
    """Its loop holds it only weakly: a stop that waits on what nobody else holds would be
    collected midway, with its device left streaming."""
    worker = fakes(**{m(A_): FakeContext(streaming=True)})
    waits = []

    async def waits_on_its_own(sync_gate=None):
        future = asyncio.get_running_loop().create_future()
        waits.append(weakref.ref(future))
        await future

    worker._data_ctxs[A_].stop_streaming = waits_on_its_own
    [reply] = command(worker, {"type": "multi_stop_notification", "cmd_id": "c", "device_macs": [A_],
                               "reply_within": 0.1})
    assert reply["result"] == {A_: "Timeout"}
    for _ in range(3):
        time.sleep(0.02)
        gc.collect()
    assert waits[0]() is not None


def test_the_count_of_multi_device_commands_in_progress(fakes):
    worker = fakes(**{m(A_): FakeContext(start=[0.3]), m(B_): FakeContext(streaming=True, stop=[0.3])})
    assert not hasattr(worker, "_multi_notification_active")
    seen = []

    async def run():
        both = asyncio.gather(
            worker._handle_command({"type": "multi_start_notification", "cmd_id": "a", "device_macs": [A_]}),
            worker._handle_command({"type": "multi_stop_notification", "cmd_id": "b", "device_macs": [B_]}))
        await asyncio.sleep(0.1)
        seen.append(worker._multi_notification_active)
        await both
        seen.append(worker._multi_notification_active)

    asyncio.run(run())
    assert seen == [2, 0] and [r["success"] for r in replies(worker)] == [True, True]


# --- the first packet of a universal stream ---------------------------------------------------------

DATA = universal_frame(bytes([0x08, 0x00]) + bytes(20))
ANSWER = universal_frame(bytes([0x00, 0x4F]), UNIVERSAL_RESPONSE_START)
ARRIVALS = {  # notifications after a start; the one (by position) that ends the measurement
    "answer then data": ([ANSWER, DATA], 1),
    "answer and data together": ([ANSWER + DATA], 0),
    "answer cut after its start": ([ANSWER[:1], ANSWER[1:], DATA], 2),
    "answer cut in its payload": ([ANSWER[:3], ANSWER[3:] + DATA], 1),
    "answer cut, data next": ([ANSWER[:3], DATA], 1),
    "answer only": ([ANSWER, ANSWER], None),
    "data at once": ([DATA, ANSWER], 0),
}


@pytest.mark.parametrize("notes, measured", ARRIVALS.values(), ids=ARRIVALS)
def test_the_first_packet_of_a_universal_stream_is_its_first_data(notes, measured):
    armvale = A.Armvale(None, "00000002-0000-1000-8000-00805f9b34fb", "00000003-0000-1000-8000-00805f9b34fb", True,
                        None, None, A.BLEChipType.RFSTAR, {}, A_)
    armvale._raw_data_buf = RawQueue(16)
    seen = []
    armvale.on_first_packet_delay = lambda delay: seen.append(at)
    armvale._note_stream_start_ts(int(time.time() * 1000))
    for at, note in enumerate(notes):
        armvale._on_universal_response(None, note)
    assert seen == ([] if measured is None else [measured])


# --- simulated devices on virtual dongles and on the operating system's stack ----------------------------

DONGLED = device_specs("MS", 4, "C0:EE:00:00:0D:")
OS_STACK = device_specs("MS-OS", 2, "C0:EE:00:00:0E:")
EMULATOR_ARGS = ["--kit-controllers", "5", *(a for spec in DONGLED + OS_STACK for a in ("--device", spec))]


@pytest.fixture(scope="module")
def fleet(patched_stack, emulator_process):
    """The first four devices, each on a dongle of its own, for the module's tests."""
    pool = sp.BumbleBackend(emulator_process.transports[:4])
    with Fleet(local_worker(), emulator_process.devices[:4], pool) as made:
        made.emulator = emulator_process
        yield made


@pytest.fixture
def dongled(fleet):
    queued(fleet.worker)
    yield fleet
    fleet.stop_all()
    for device in fleet.devices:
        fleet.emulator.call("clear_faults", device=device.mac)


def streaming(fleet):
    return [fleet.emulator.status(d.mac)["streaming"] for d in fleet.devices]


def all_started(cmd_id, fleet):
    """The reply of a start of every device of `fleet`: each with the stream it started."""
    return [{"cmd_id": cmd_id, "success": True, "result": dict.fromkeys(fleet.macs, True),
             "streams": {d.mac: d.ctx._stream_serial for d in fleet.devices}}]


@pytest.mark.serial  # the starts land within 5 ms of each other: a loaded machine spreads them
def test_an_aligned_start_of_both_chip_types_restarts_and_stops_together(dongled, kit_log):
    worker, macs = dongled.worker, dongled.macs
    numbers = set()
    for restart in (False, True):
        kit_log.clear()
        assert command(worker, {"type": "multi_start_notification", "cmd_id": "s", "device_macs": macs}) == \
            all_started("s", dongled)
        numbers |= {d.ctx._stream_serial for d in dongled.devices}
        lines = controller_lines(kit_log)
        assert (f"multi_start_notification restart (stop first): {macs}" in lines) is restart
        # A loaded machine may spread one attempt: the kit's own retry is the answer to that,
        # so the start is judged by the attempt it returned on.
        delays = [line for line in lines if line.startswith("multi_start attempt ") and ": delays=" in line][-1]
        assert int(delays.rsplit("dispersion=", 1)[1][:-2]) <= 5, delays
        # The universal stream's delay is that of its data, not of its start's answer.
        first = {d.mac: d.ctx._stream_first_delay_ms for d in dongled.devices}
        assert max(first.values()) - min(first.values()) <= 5, first
    assert streaming(dongled) == [True] * 4
    assert len(numbers) == 8  # every start a stream of its own
    time.sleep(0.2)
    assert all(d.blocks for d in dongled.devices)

    assert command(worker, {"type": "multi_stop_notification", "cmd_id": "t", "device_macs": macs}) == [
        {"cmd_id": "t", "success": True, "result": dict.fromkeys(macs, True)}]
    assert streaming(dongled) == [False] * 4
    assert not any(d.ctx._is_data_transfering for d in dongled.devices)
    assert not [m for m in kit_log.messages("WARNING") if "SyncWriteGate" in m]


def test_one_device_failing_its_start_is_stopped_and_started_again(dongled, kit_log, monkeypatch):
    # The failed device never reaches the retry's stop gate: the others wait for it briefly.
    gate = sp.SyncWriteGate
    monkeypatch.setattr(sp, "SyncWriteGate", lambda parties, timeout=0.5: gate(parties, timeout))
    worker, macs = dongled.worker, dongled.macs
    failing = dongled.by_chip("RFSTAR")
    dongled.emulator.fault(failing.mac, "refuse", command=0x4F, code=None, count=1)
    # The retry is judged by its starts, not by their alignment (the test above): a spread
    # limit that no load reaches, or a loaded machine would fail the second attempt too.
    assert command(worker, {"type": "multi_start_notification", "cmd_id": "s", "device_macs": macs,
                            "max_attempts": 2, "max_delay_dispersion_ms": 60_000}) == all_started("s", dongled)
    lines = controller_lines(kit_log)
    failed = next(line for line in lines if line.startswith("multi_start attempt 1 failed, restarting: "))
    assert failed.startswith(f"multi_start attempt 1 failed, restarting: start failed: {{'{failing.mac}': ")
    assert any(line.startswith("multi_start attempt 2: delays=") for line in lines)
    assert streaming(dongled) == [True] * 4


def test_a_gated_universal_start_waits_out_the_gate_before_its_write_limit(dongled, kit_log):
    """The gate holds the write longer than a request's own write limit (2 s)."""
    device = dongled.by_chip("RFSTAR")
    gate = sp.SyncWriteGate(2, timeout=2.5)
    started = time.monotonic()
    future = asyncio.run_coroutine_threadsafe(device.ctx.start_streaming(sync_gate=gate),
                                              dongled.worker._event_loops[device.mac])
    assert future.result(10) is True and time.monotonic() - started >= 2.5
    assert kit_log.messages("WARNING") == ["SyncWriteGate: released on timeout (1/2 arrived)"]
    assert dongled.emulator.status(device.mac)["streaming"]


def test_the_operating_systems_stack_starts_and_stops_without_a_gate(emulator_process, os_ble_backend, kit_log):
    os_ble_backend(emulator_process.transports[4])
    worker = local_worker()
    try:
        with Fleet(worker, emulator_process.devices[4:6]) as made:
            assert {d.armvale.armvale_event_loop for d in made.devices} == {worker._armvale_event_loop}
            assert command(worker, {"type": "multi_start_notification", "cmd_id": "s", "device_macs": made.macs}) == \
                all_started("s", made)
            assert command(worker, {"type": "multi_stop_notification", "cmd_id": "t", "device_macs": made.macs}) == [
                {"cmd_id": "t", "success": True, "result": dict.fromkeys(made.macs, True)}]
            assert not [m for m in kit_log.messages("WARNING") if "SyncWriteGate" in m]
    finally:
        loop = worker._armvale_event_loop
        loop.call_soon_threadsafe(loop.stop)
        worker._armvale_event_thread.join(5)
        loop.close()
