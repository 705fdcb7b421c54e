"""The data pump and the link watchdog end to end: a data context on a real Armvale link
to the simulated sensor, its pump on a data loop of its own, the link on a link loop,
as the worker runs them. Covered: set-up through the pump (the universal stream's
answers travel only through it), frames split across notifications, bad checksums,
garbage between frames, answers mixed into a universal stream, every delivered value
against the simulator's pattern with its stream-start anchors, stop and disconnect; the
watchdog's stream restart and its liveness probe on a silent link, and the half-dead
disconnect of both detectors."""

import asyncio
import os
import queue
import contextlib
import struct
import time

import pytest
from bleak import BleakScanner

from link_loops import CHARACTERISTICS, devices, emulators, loop_threads, on, wait_until  # noqa: F401
from parsewell_stub import RecordingLog
from sensor import armvale as A
from sensor import parsewell as P
from sensor.bleak_bumble import BleakClientBumble, BleakScannerBumble, BumbleTransportCfg
from sensor.kitbag import RawQueue, _new_data_loop
from tools.emulator import packages as pk
from tools.emulator import sample_value
from tools.emulator.protocol import UNIVERSAL_RESPONSE_START, concat_frame, universal_frame

S = P.SigframeType
DEVICES = {
    "concat": "chip=TVZ,name=PUMP-TVZ-EEG,mac=C0:EE:00:00:09:01",
    "universal": "chip=RFSTAR,name=PUMP-RFS-EMG,mac=C0:EE:00:00:09:02",
    "single": "chip=TVZ,name=Kinevo-PUMP,mac=C0:EE:00:00:09:03,kinds=emg+gest,model=ArmVale Pro,emg_batch=6",
}
# The stream each device's values are checked on: slot, kind code.
MAIN_STREAM = {"concat": (S.KINDTAG_EEG, 16), "universal": (S.KINDTAG_EMG, 8), "single": (S.KINDTAG_EMG, 8)}
# Bytes that start no frame in either framing.
GARBAGE = "001337fe0102"


@pytest.fixture(scope="module")
def loops():
    """The link loop, the command loop and the pump's data loop."""
    with loop_threads("armvale_event", "event", "data_event") as made:
        yield made


def run(body, timeout=90.0):
    return asyncio.run(asyncio.wait_for(body, timeout))


class Rig:
    """One device: its Armvale link, its data context and the context's running pump."""

    def __init__(self, name, emulator, loops):
        self.name, self.emulator, self.loops = name, emulator, loops
        self.info = emulator.devices[0]
        self.chip = self.info["chip"]
        self.raw = RawQueue(2000)
        self.parsed = P.ParseResultQueue(2000)
        self.blocks, self.errors, self.ends, self.reconnects = [], [], [], []
        self.pump = None
        self.ctx = self.armvale = None
        self.log = RecordingLog()

    async def open(self):
        cfg = BumbleTransportCfg.from_spec(self.emulator.transport)

        async def scan():
            async with BleakScanner(backend=BleakScannerBumble, cfg=cfg, host_mode=True) as scanner:
                await wait_until(lambda: self.info["mac"] in scanner.discovered_devices_and_advertisement_data)
                return scanner.discovered_devices_and_advertisement_data[self.info["mac"]][0]

        found = await on(self.loops["armvale_event"], scan())
        command, data = CHARACTERISTICS[self.chip]
        self.armvale = A.Armvale(found, command, data, self.chip == "RFSTAR", self.loops["event"],
                                 self.loops["armvale_event"], getattr(A.BLEChipType, self.chip),
                                 {"backend": BleakClientBumble, "cfg": cfg, "host_mode": True, "att_mtu": 517},
                                 self.info["mac"])
        await self.armvale.connect(self.ends.append, self.raw)
        self.ctx = P.ProbelineDataCtx(self.armvale, self.info["mac"], self.raw,
                                      on_reconnect_request=lambda: self.reconnects.append(time.time()))
        self.ctx._log = self.log
        pump = self.ctx._processUniversalData if self.ctx.isUniversalStream else self.ctx._process_data
        self.pump = asyncio.run_coroutine_threadsafe(pump(self.parsed, self.blocks.extend, self.errors.append),
                                                     self.loops["data_event"])
        assert await self.ctx.init(10) is True

    async def close(self):
        if self.ctx is not None:
            self.ctx.close()
        if self.pump is not None:
            assert await asyncio.wait_for(asyncio.wrap_future(self.pump), 5) is None
        if self.armvale is not None and self.armvale.client is not None and self.armvale.client.is_connected:
            await self.armvale.disconnect()

    def of_kind(self, kind):
        return [b for b in list(self.blocks) if int(b._kindTag) == kind]


@contextlib.asynccontextmanager
async def rig(devices, loops, name):
    r = Rig(name, devices[name], loops)
    try:
        await r.open()
        yield r
    finally:
        await r.close()


def check_blocks(ctx, blocks, slot, kind, consecutive):
    """Every delivered sample holds the simulator's value at its index, scaled by the
    stream's K; the sample indices of each channel run on across blocks (with no gap
    when the device generation fills lost packages). The count of checked values."""
    f = ctx.sigFrames[slot]
    carried = [c for c in range(f._channelCount) if f._channelMask >> c & 1]
    checked = 0
    for c in carried:
        indices = []
        for block in blocks:
            assert block._channelCount == f._channelCount and block._minPackageSampleCount == f._minPackageSampleCount
            assert block.getSampleCount() == f._packageSampleCount > 0
            for s in block._channelSamples[c]:
                indices.append(s.sampleIndex)
                assert s.channelIndex == c
                if s.isLost:
                    continue
                expected = sample_value(kind, c, s.sampleIndex, f._resolutionBits)
                assert s.rawData == expected
                assert s.data == pytest.approx(expected * f._K)
                checked += 1
        steps = {b - a for a, b in zip(indices, indices[1:])}
        assert steps <= ({1} if consecutive else set(range(1, 1 << 16))), (c, sorted(steps)[:5])
    return checked


# --- the road from notifications to delivered blocks -------------------------------------------

# Faults per device: frame faults only where there are frames (a device that sends one
# package per notification never splits one).
FAULTS = {
    "concat": [("split", dict(after=5, count=6)), ("corrupt", dict(stream="eeg", after=20, count=3))],
    "universal": [("split", dict(after=5, count=6)), ("corrupt", dict(stream="emg", after=20, count=3)),
                  ("split", dict(stream="response", count=1))],
    "single": [],
}


@pytest.mark.parametrize("name", list(DEVICES))
def test_a_stream_is_cut_decoded_and_delivered_with_the_simulators_values(devices, loops, name):
    slot, kind = MAIN_STREAM[name]
    emulator = devices[name]

    async def scenario():
        async with rig(devices, loops, name) as r:
            ctx = r.ctx
            emulator.call("rate", device=0, scale=4.0)
            for fault, params in FAULTS[name]:
                emulator.fault(0, fault, **params)
            await ctx.start_streaming()
            await wait_until(lambda: len(r.of_kind(kind)) >= 5)
            for _ in range(3):
                emulator.call("notify", device=0, characteristic="data", value=GARBAGE)
                await asyncio.sleep(0.05)
            if name == "universal":  # an answer in the middle of the data frames
                emulator.call("set", device=0, battery=77)
                assert await r.armvale.get_battery_level() == 77
            await wait_until(lambda: len(r.of_kind(kind)) >= 40)
            await ctx.stop_streaming()
            # Batches still queued at the stop wait for the next start: they are taken here.
            await wait_until(r.raw.empty)
            while ctx._drain_parsed_one(r.parsed):
                pass
            anchors = (ctx._stream_start_ts_ms, ctx._stream_start_ts_sec, ctx._stream_first_delay_ms)
            lost = ctx.sigFrames[slot]._lostPackageCount
            status = emulator.status(0)
        return r, anchors, lost, status

    r, anchors, lost, status = run(scenario())
    blocks = r.of_kind(kind)
    assert check_blocks(r.ctx, blocks, slot, kind, consecutive=name != "single") > 40 * 8
    assert all(b._deviceMac == r.info["mac"] for b in r.blocks)
    assert {(b.getStartTimeStamp(), b.getStartTimeSec(), b.getDelay()) for b in r.blocks} == {anchors}
    assert anchors[0] > 0 and anchors[1] > 0
    lost_samples = sum(s.isLost for b in blocks for s in b._channelSamples[0])
    if name != "single":  # each broken frame is a package lost and filled
        assert status["stats"]["corrupted"] == 3 and status["stats"]["split"] >= 6
        assert lost >= 3 and lost_samples == lost * r.ctx.sigFrames[slot]._packageSampleCount
    assert r.errors == []
    assert len(r.ends) == 1, "the link ended once, by the disconnect"
    if name == "universal":
        assert status["subscription"] == 0


def test_a_slow_consumer_slows_the_pump_to_its_pace_and_loses_nothing(devices, loops):
    slot, kind = MAIN_STREAM["universal"]
    calls = []

    async def scenario():
        async with rig(devices, loops, "universal") as r:
            r.parsed = P.ParseResultQueue(3)
            delivered = r.blocks

            def slow(blocks):
                calls.append(time.monotonic())
                delivered.extend(blocks)
                time.sleep(0.01)

            r.ctx.close()  # the set-up's pump makes way for one with the small queue and the slow consumer
            await asyncio.wrap_future(r.pump)
            r.ctx._is_running = True
            r.pump = asyncio.run_coroutine_threadsafe(r.ctx._processUniversalData(r.parsed, slow), loops["data_event"])
            devices["universal"].call("rate", device=0, scale=20.0)
            await r.ctx.start_streaming()
            await asyncio.sleep(1.5)
            backlog = r.raw.qsize()
            await r.ctx.stop_streaming()
        return r, backlog

    r, backlog = run(scenario())
    assert backlog > 0, "the device outran the consumer"
    blocks = r.of_kind(kind)
    assert check_blocks(r.ctx, blocks, slot, kind, consecutive=True) > 1000
    assert not any(s.isLost for b in blocks for s in b._channelSamples[0])
    # The consumer's pace (up to 100 calls a second), far above one item per 0.1 s.
    assert len(calls) > 60 and len(calls) / (calls[-1] - calls[0]) > 40


# --- the watchdog -------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["concat", "universal"])
def test_a_persistent_illegal_jump_restarts_a_silent_stream(devices, loops, name):
    slot, kind = MAIN_STREAM[name]
    emulator = devices[name]
    restart = f"Illegal package index jump persisted > 5s, restarting data notification for {emulator.devices[0]['mac']}"

    async def scenario():
        async with rig(devices, loops, name) as r:
            ctx = r.ctx
            await ctx.start_streaming()
            await wait_until(lambda: len(r.of_kind(kind)) >= 5)
            first_start = ctx._stream_start_ts_ms
            # The device falls silent after packages that left the stream waiting: no raw data
            # comes, and the restart must not wait for any.
            emulator.call("stall", device=0, seconds=2.5)
            await asyncio.sleep(0.3)
            ctx._illegal_jump_start_time = time.time() - 6
            await wait_until(lambda: restart in r.log.messages("W"), deadline=5)
            await wait_until(lambda: ctx._illegal_jump_start_time is None and not ctx._is_restarting_stream)
            count = len(r.of_kind(kind))
            await wait_until(lambda: len(r.of_kind(kind)) >= count + 10)
            await ctx.stop_streaming()
            second_start = ctx._stream_start_ts_ms
            history = emulator.call("history", device=0)
        return r, first_start, second_start, history

    r, first_start, second_start, history = run(scenario())
    assert r.log.messages("W").count(restart) == 1
    assert any(m.startswith("Illegal jump persisted for ") for m in r.log.messages("W"))
    assert second_start > first_start  # the stream began again
    assert r.errors == []
    # The blocks after the restart still hold the device's values.
    check_blocks(r.ctx, [b for b in r.of_kind(kind) if b.getStartTimeStamp() == second_start], slot, kind, True)


@pytest.mark.parametrize("detector", ["liveness-probe", "command-channel"])
def test_a_half_dead_link_is_disconnected_once_and_a_reconnect_requested(devices, loops, detector):
    emulator = devices["concat"]
    mac = emulator.devices[0]["mac"]

    async def scenario():
        async with rig(devices, loops, "concat") as r:
            ctx = r.ctx
            await ctx.start_streaming()
            await wait_until(lambda: len(r.blocks) >= 5)
            if detector == "liveness-probe":
                emulator.call("stall", device=0, seconds=60)
                await wait_until(lambda: r.raw.empty())
                await asyncio.sleep(0.2)
                ctx._last_progress_time = time.time() - 11  # as if silent for 11 s
                # The device still answers: the link is alive, the next probe waits 30 s.
                await wait_until(lambda: ctx._liveness_probe_backoff_until > time.time() + 20, deadline=5)
                assert ctx._liveness_probe_failures == 0 and r.reconnects == []
                emulator.fault(0, "delay", command="GET_BATTERY_LEVEL", seconds=60, count=-1)
                ctx._liveness_probe_backoff_until = 0.0
            else:
                for ok in (False, False, True, False, False):
                    ctx.note_command_channel_result(ok)
                assert r.reconnects == [] and ctx._cmd_channel_failures == 2
                ctx.note_command_channel_result(False)
                assert ctx._cmd_channel_failures == 0
            await wait_until(lambda: r.reconnects and r.ends, deadline=15)
            # Any later detector finds the recovery done.
            ctx.note_command_channel_result(False)
            for _ in range(3):
                ctx.note_command_channel_result(False)
            await on(r.armvale.armvale_event_loop, ctx._force_half_dead_disconnect("recovery stuck after reconnect"))
            await asyncio.sleep(0.3)
        return r

    r = run(scenario())
    warnings = r.log.messages("W")
    reason = "data silence + probe failures" if detector == "liveness-probe" else "command channel not responding"
    assert [m for m in warnings if m.startswith("Half-dead link detected")] == [
        f"Half-dead link detected for {mac} ({reason}), force disconnect and reconnect"]
    assert len(r.reconnects) == 1 and len(r.ends) == 1 and r.ctx._half_dead_disconnecting
    if detector == "liveness-probe":
        assert [m for m in warnings if m.startswith("Liveness probe failed")] == [
            f"Liveness probe failed ({n}/2) for {mac}: no data and ATT not responding" for n in (1, 2)]
    else:
        assert f"Command channel failure (3/3) for {mac}: data flowing but ATT not responding" in warnings


def test_an_answer_frame_that_cannot_be_parsed_is_logged_once_and_cut(devices, loops):
    slot, kind = MAIN_STREAM["universal"]
    emulator = devices["universal"]
    # A well-formed answer frame whose response code means nothing.
    bad = universal_frame(bytes((0x7E, int(A.Command.GET_BATTERY_LEVEL))), UNIVERSAL_RESPONSE_START)

    async def scenario():
        async with rig(devices, loops, "universal") as r:
            emulator.call("rate", device=0, scale=4.0)
            await r.ctx.start_streaming()
            await wait_until(lambda: len(r.of_kind(kind)) >= 5)
            emulator.call("notify", device=0, characteristic="data", value=bad.hex())
            count = len(r.of_kind(kind))
            await wait_until(lambda: len(r.of_kind(kind)) >= count + 20)
            emulator.call("set", device=0, battery=55)
            assert await r.armvale.get_battery_level() == 55
            await r.ctx.stop_streaming()
        return r

    r = run(scenario())
    assert [m for _, m, _ in r.log.lines if "Unexpected error" in m] == [
        "Unexpected error in universal concat data processing"]
    trace = next(t for _, m, t in r.log.lines if m.startswith("Unexpected error"))
    assert "Failed to parse response: " in trace
    check_blocks(r.ctx, r.of_kind(kind), slot, kind, consecutive=True)


# --- the road without a link ---------------------------------------------------------------------

def replay_config(mac, framed):
    def descriptor(slot, kind, channels, samples, resolution, k):
        return dict(type_index=int(slot), kindtag=kind, channel_count=channels, channel_mask=(1 << channels) - 1,
                    sample_rate=1000.0, package_sample_count=samples, min_package_sample_count=samples,
                    resolution_bits=resolution, resolution_signed=1, k=k, package_index_length=2)
    return dict(version=1, chip_type=0, device_mac=mac, device_name="REPLAY", is_new_emg=True,
                is_universal_stream=False, notify_data_flag=0x80000000 if framed else 0,
                sigframes=[descriptor(S.KINDTAG_EEG, 16, 8, 10, 24, 0.5),
                           descriptor(S.KINDTAG_EMG, 8, 8, 15, 0, 0.0794728691744251)])


@pytest.mark.parametrize("framed", [True, False], ids=["concatenated", "one-package"])
def test_a_context_without_a_link_decodes_what_its_raw_queue_is_fed(framed):
    """As the replay and the CSV converter drive it: load_replay_config, notification
    bytes into a queue.Queue, the pump running, blocks out of the data callback."""
    mac = "C0:EE:00:00:09:09"
    eeg = pk.sample_layout("eeg", 16, 2, 10, 1000.0, list(range(8)), 24).build_many(0, 60)
    emg = pk.sample_layout("emg", 8, 2, 15, 1000.0, list(range(8)), 0).build_many(0, 60)
    packages = [p for pair in zip(eeg, emg) for p in pair]
    if framed:  # packed as the device packs them, cut anywhere, with stray bytes between
        stream = b"".join(concat_frame(p) + bytes.fromhex(GARBAGE) * (i % 3 == 0) for i, p in enumerate(packages))
        notes = [stream[i:i + 97] for i in range(0, len(stream), 97)]
    else:
        notes = packages
    raw = queue.Queue()
    ctx = P.ProbelineDataCtx(None, mac, raw)
    blocks, buffered = [], []

    async def scenario():
        ctx.load_replay_config(replay_config(mac, framed))
        def on_data(delivered):
            # Reads the decoder's state: a delivery made under the decoder's lock would hang here.
            buffered.append(len(ctx._concatDataBuffer))
            blocks.extend(delivered)

        pump = asyncio.ensure_future(ctx._process_data(P.ParseResultQueue(0), on_data))
        for note in notes:
            raw.put(note)
        await wait_until(lambda: sum(len(b._channelSamples[0]) for b in blocks) >= 60 * (10 + 15))
        ctx.close()
        assert await pump is None

    try:
        run(scenario())
    finally:
        ctx.close()
    for slot, kind in ((S.KINDTAG_EEG, 16), (S.KINDTAG_EMG, 8)):
        of_kind = [b for b in blocks if int(b._kindTag) == kind]
        assert check_blocks(ctx, of_kind, slot, kind, consecutive=True) == 60 * 8 * (10 if kind == 16 else 15)
        assert not any(s.isLost for b in of_kind for s in b._channelSamples[0])
    assert buffered and max(buffered) < 258  # at most the start of one frame waits between passes


def test_batches_kept_natively_are_what_a_queue_of_bytes_gives():
    """A native parse-result queue keeps its batches without encoding them; what Python
    takes out of it is the bytes a queue.Queue holds, and what it delivers is what those
    bytes rebuild: values through 32 bits, the same blocks, the same pool effects."""
    mac = "C0:EE:00:00:09:0D"
    packages = pk.sample_layout("emg", 8, 2, 15, 1000.0, list(range(8)), 0).build_many(0, 8)
    got, delivered, pools = {}, {}, {}
    for name, new_queue in (("native", P.ParseResultQueue), ("python", queue.Queue)):
        ctx = P.ProbelineDataCtx(None, mac, queue.Queue())
        try:
            ctx.load_replay_config(replay_config(mac, False))
            ctx._is_data_transfering = True
            taken, delivering = new_queue(), new_queue()
            for i, package in enumerate(packages):
                assert ctx._processDataPackage(package, delivering if i % 2 else taken)
            got[name] = [taken.get_nowait() for _ in range(len(packages) // 2)]
            blocks = []
            ctx._on_data_callback = blocks.extend
            while ctx._drain_parsed_one(delivering):
                pass
            delivered[name] = [(b.to_flatbuffers(), b.getStartTimeStamp(), [[s.data for s in channel]
                                                                          for channel in b._channelSamples])
                               for b in blocks]
            pools[name] = (len(ctx._object_pool._framevault), len(ctx._object_pool._sample_pool))
        finally:
            ctx.close()
    assert got["native"] == got["python"] and all(type(b) is bytes for item in got["native"] for b in item)
    assert delivered["native"] == delivered["python"] and len(delivered["native"]) == len(packages) // 2
    assert pools["native"] == pools["python"]
    data = delivered["native"][0][2][0]
    assert data[1] == struct.unpack("f", struct.pack("f", data[1]))[0] != 0  # single precision, widened


class _Halt(BaseException):
    """Not an Exception: the pump lets it through rather than logging it."""


def watching_timers(new_loop):
    """`new_loop` with its loops' call_later timers watched, for live_timers: loop-private
    state differs between asyncio's loops and uvloop's, call_later's handles do not."""
    def make():
        loop = new_loop()
        pending, call_later = set(), loop.call_later

        def watched(delay, callback, *args, **kwargs):
            def run(*args):
                pending.discard(handle)
                callback(*args)
            handle = call_later(delay, run, *args, **kwargs)
            pending.add(handle)
            return handle
        loop.call_later, loop.pending_timers = watched, pending
        return loop
    return make


# The worker's data loops are uvloop's where it is installed; the pump runs on asyncio's too.
LOOPS = {"asyncio": asyncio.new_event_loop, "data loop": _new_data_loop}
# A Python raw queue makes the pump pause on a timer; the kit's own, on its doorbell.
RAWS = {"queue.Queue": queue.Queue, "RawQueue": lambda: RawQueue(0)}


def live_timers(loop):
    """The timers armed with call_later that have neither run nor been cancelled."""
    return {h for h in loop.pending_timers if not h.cancelled()}


@pytest.mark.parametrize("raw_kind", RAWS)
@pytest.mark.parametrize("kind", LOOPS)
@pytest.mark.parametrize("ending", ["cancelled in its pause", "raises", "cancels", "cancels and closes"])
def test_a_pump_ended_in_or_after_its_pause_leaves_no_timer_and_the_loop_reports_nothing(ending, kind, raw_kind):
    """The pause is a timer of the pump's loop, and the steps after it run from that timer,
    outside the pump's task. Cancelling the pump while it waits ends it at once; what
    escapes a step ends the pump with that error; a data callback that cancels the pump's
    task (and closes the context) ends it cancelled. Either way the timer is off the loop
    and nothing fails in the loop later."""
    mac = "C0:EE:00:00:09:0B"
    raw = RAWS[raw_kind]()
    ctx = P.ProbelineDataCtx(None, mac, raw)
    loop_errors, pumps = [], []
    packages = pk.sample_layout("eeg", 16, 2, 10, 1000.0, list(range(8)), 24).build_many(0, 2)

    def on_data(blocks):
        if ending == "raises":
            raise _Halt()
        pumps[0].cancel()
        if ending == "cancels and closes":
            ctx.close()

    async def scenario():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _, context: loop_errors.append(context))
        ctx.load_replay_config(replay_config(mac, False))
        before = live_timers(loop)
        pumps.append(asyncio.ensure_future(ctx._process_data(P.ParseResultQueue(0), on_data)))
        await asyncio.sleep(0.05)  # several passes and pauses: the next step is the timer's
        assert not pumps[0].done()
        if ending == "cancelled in its pause":
            pumps[0].cancel()
        else:
            for package in packages:
                raw.put(package)
        with pytest.raises(_Halt if ending == "raises" else asyncio.CancelledError):
            await asyncio.wait_for(pumps[0], 5)
        assert live_timers(loop) == before
        await asyncio.sleep(0.03)  # past the moment a timer left behind would fire
        assert live_timers(loop) == before

    try:
        with asyncio.Runner(loop_factory=watching_timers(LOOPS[kind])) as runner:
            runner.run(asyncio.wait_for(scenario(), 90))
    finally:
        ctx.close()
    assert loop_errors == []


@pytest.mark.parametrize("raw_kind", RAWS)
@pytest.mark.parametrize("kind", LOOPS)
def test_a_pump_abandoned_on_a_closed_loop_is_collected(kind, raw_kind):
    """A pump whose loop stops and closes while it pauses is never resumed; the cycle of its
    task, its state and its timer is the collector's to free."""
    import gc
    import weakref

    raw = RAWS[raw_kind]()
    ctx = P.ProbelineDataCtx(None, "C0:EE:00:00:09:0C", raw)
    ctx.load_replay_config(replay_config("C0:EE:00:00:09:0C", False))
    loop = LOOPS[kind]()
    loop.set_exception_handler(lambda _, context: None)  # "destroyed but pending", as intended here
    parsed = P.ParseResultQueue(0)
    task = loop.create_task(ctx._process_data(parsed, lambda blocks: None))
    loop.run_until_complete(asyncio.sleep(0.03))
    assert not task.done()
    gone = weakref.ref(task)
    loop.close()
    del task
    try:
        for _ in range(3):
            gc.collect()
        assert gone() is None
        assert not [o for o in gc.get_objects() if type(o).__name__ == "_PumpPass"]
    finally:
        ctx.close()


def open_descriptors():
    return len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None


@pytest.mark.parametrize("kind", LOOPS)
def test_a_pump_on_the_kits_queues_pauses_until_something_arrives(kind):
    """With the kit's raw queue and parse-result queue the pause lasts until something comes:
    idle, the pump arms no 0.01 s timers; a notification put from another thread, or a
    batch put into its parse-result queue, is delivered at once; a close ends it at once;
    once it ends, its loop watches no descriptor of it."""
    mac = "C0:EE:00:00:09:0E"
    raw = RawQueue(0)
    ctx = P.ProbelineDataCtx(None, mac, raw)
    packages = pk.sample_layout("eeg", 16, 2, 10, 1000.0, list(range(8)), 24).build_many(0, 4)
    delivered = []

    async def scenario():
        loop = asyncio.get_running_loop()
        timers, call_later = [], loop.call_later

        def counted(delay, *args):
            timers.append(delay)
            return call_later(delay, *args)
        loop.call_later = counted
        ctx.load_replay_config(replay_config(mac, False))
        before = open_descriptors()
        parsed = P.ParseResultQueue(0)
        pump = asyncio.ensure_future(ctx._process_data(parsed, delivered.append))
        await asyncio.sleep(0.05)
        timers.clear()
        await asyncio.sleep(0.3)
        idle = list(timers)
        lags = []
        for package in packages[:2]:
            put = time.monotonic()
            await loop.run_in_executor(None, raw.put, package)
            await wait_until(lambda: len(delivered) == len(lags) + 1)
            lags.append(time.monotonic() - put)
        # Decoded from Python into the pump's parse-result queue: the put wakes it as well.
        put = time.monotonic()
        assert ctx._processDataPackage(packages[2], parsed)
        await wait_until(lambda: len(delivered) == 3)
        lags.append(time.monotonic() - put)
        closed = time.monotonic()
        ctx.close()
        assert await asyncio.wait_for(pump, 1) is None
        return idle, lags, time.monotonic() - closed, before, open_descriptors()

    try:
        with asyncio.Runner(loop_factory=LOOPS[kind]) as runner:
            idle, lags, ended, before, after = runner.run(asyncio.wait_for(scenario(), 30))
    finally:
        ctx.close()
    assert len(idle) <= 2 and all(delay > 0.1 for delay in idle), idle
    assert max(lags) < 0.05 and ended < 0.05, (lags, ended)
    assert after == before
