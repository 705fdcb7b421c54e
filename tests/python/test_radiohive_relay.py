"""The worker's device set-up relay and battery reads against the simulated sensor: a
worker used in this process, with a real Armvale link and data context on a device
loop and a link loop of the test's own, commands given through the dispatcher. Covered:
init with its first reading, its reply and its poll; the refusals and failures of init
and "get_battery"; the poll's rhythm, its pause during multi-device commands, its end
after a clean-up or a later init, and what it tells the command-channel health count."""

import asyncio
import contextlib
import tempfile
import time

import pytest
from bleak import BleakScanner

from kit_log import kit_log  # noqa: F401  (fixture)
from link_loops import CHARACTERISTICS, emulators, loop_threads, on, wait_until  # noqa: F401
from radiohive_support import local_worker, queued
from radiohive_support import wait_until as wait_for
from sensor import armvale as A
from sensor import parsewell as P
from sensor.bleak_bumble import BleakClientBumble, BleakScannerBumble, BumbleTransportCfg, transports
from sensor.kitbag import RawQueue

MAC = "C0:EE:00:00:0A:01"
# A device whose EEG capability announces no channel: its EEG stream cannot be set up.
NO_CHANNELS_MAC = "C0:EE:00:00:0A:02"
DEVICES = {"tvz": f"chip=TVZ,name=RELAY-TVZ,mac={MAC},kinds=eeg+ecg,battery=87",
           "no channels": f"chip=TVZ,name=RELAY-NONE,mac={NO_CHANNELS_MAC},kinds=eeg,eeg_channels=0"}
# No answer to a request within the link's own 2-second wait.
NO_ANSWER = dict(type="refuse", command="GET_BATTERY_LEVEL", code=None)
# An answer with a success code and no level in it.
EMPTY_ANSWER = dict(type="refuse", command="GET_BATTERY_LEVEL", code=0)


class Rig:
    """One connected device as the worker holds it: its Armvale on the link loop and its
    data context, with the device's command loop."""

    def __init__(self, emulator, loops, mac):
        self.emulator, self.mac = emulator, mac
        self.link_loop, self.device_loop = loops["armvale_event"], loops[f"{mac}_event"]
        self.raw = RawQueue(2000)
        self.ends = []

    async def open(self):
        cfg = BumbleTransportCfg.from_spec(self.emulator.transport)

        async def scan():
            async with BleakScanner(backend=BleakScannerBumble, cfg=cfg, host_mode=True) as scanner:
                await wait_until(lambda: self.mac in scanner.discovered_devices_and_advertisement_data)
                return scanner.discovered_devices_and_advertisement_data[self.mac][0]

        found = await on(self.link_loop, scan())
        command, data = CHARACTERISTICS["TVZ"]
        self.armvale = A.Armvale(found, command, data, False, self.device_loop, self.link_loop, A.BLEChipType.TVZ,
                                 {"backend": BleakClientBumble, "cfg": cfg, "host_mode": True, "att_mtu": 517},
                                 self.mac)
        await self.armvale.connect(self.ends.append, self.raw)
        self.ctx = P.ProbelineDataCtx(self.armvale, self.mac, self.raw)

    async def close(self):
        self.ctx.close()
        if self.armvale.client is not None and self.armvale.client.is_connected:
            await self.armvale.disconnect()
        transports.pop(self.emulator.transport, None)


@contextlib.contextmanager
def connected(emulator, mac, tmp_path_factory):
    emulator.reset()
    saved, tempfile.tempdir = tempfile.tempdir, str(tmp_path_factory.mktemp("captures"))
    with contextlib.ExitStack() as restore, loop_threads("armvale_event", f"{mac}_event") as loops:
        restore.callback(setattr, tempfile, "tempdir", saved)
        r = Rig(emulator, loops, mac)
        asyncio.run(r.open())
        try:
            yield r
        finally:
            asyncio.run(r.close())


@pytest.fixture(scope="module")
def rig(emulators, tmp_path_factory):
    with connected(emulators["tvz"], MAC, tmp_path_factory) as r:
        yield r


@contextlib.contextmanager
def holding(rig):
    """A fresh worker holding the rig's device; afterwards its polls are stopped and the
    device answers as it did before."""
    w = local_worker()
    w._event_loops[rig.mac] = rig.device_loop
    w._armvale_event_loop = rig.link_loop
    w._armvales[rig.mac] = rig.armvale
    w._data_ctxs[rig.mac] = rig.ctx
    yield w
    for task in list(w._battery_tasks.values()):
        rig.device_loop.call_soon_threadsafe(task.cancel)
    clear_faults(rig.emulator)
    rig.emulator.call("set", device=0, battery=87)
    asyncio.run(on(rig.device_loop, _note(rig.ctx, True)))


@pytest.fixture
def worker(rig, kit_log):
    with holding(rig) as w:
        yield w


def clear_faults(emulator):
    emulator.call("clear_faults", device=0)


async def _note(ctx, ok):
    ctx.note_command_channel_result(ok)


def send(worker, *cmds):
    """The commands dispatched together, as the intake starts them; the messages
    published meanwhile."""
    async def all_of():
        await asyncio.gather(*(worker._handle_command(dict(cmd)) for cmd in cmds))
    asyncio.run(all_of())
    return queued(worker)


def init(interval=None, cmd_id="i1", **extra):
    cmd = {"type": "init", "device_mac": MAC, "cmd_id": cmd_id, **extra}
    if interval is not None:
        cmd["power_refresh_interval"] = interval
    return cmd


def power(messages):
    return [m["power"] for m in messages if m["type"] == "power_changed"]


def replies(messages):
    return [{k: v for k, v in m.items() if k not in ("type", "device_mac")} for m in messages
            if m["type"] == "command_result"]


class Collector:
    """Every message the worker publishes, gathered as the test waits."""

    def __init__(self, worker):
        self.worker = worker
        self.seen = []

    def send(self, *cmds):
        got = send(self.worker, *cmds)
        self.seen += got
        return got

    def take(self):
        self.seen += queued(self.worker)
        return self.seen

    def levels(self):
        return power(self.take())

    def wait_levels(self, count, deadline=5.0):
        end = time.monotonic() + deadline
        while len(self.levels()) < count:
            assert time.monotonic() < end, f"only {self.levels()} within {deadline} s"
            time.sleep(0.01)
        return self.levels()


# --- init ----------------------------------------------------------------------------------


def test_the_operations_refuse_arguments_of_the_wrong_kind(worker):
    for call in (lambda: worker._do_init([("device_mac", MAC)]), lambda: worker._do_get_battery(None),
                 lambda: worker._battery_loop(5)):
        with pytest.raises(TypeError):
            call()


def test_init_reads_the_battery_before_its_reply_and_starts_the_poll(rig, worker):
    rig.emulator.call("set", device=0, battery=55)
    got = send(worker, init(60000, package_sample_count=10))
    assert [m["type"] for m in got] == ["power_changed", "command_result"]
    assert got[0] == {"type": "power_changed", "device_mac": MAC, "power": 55}
    reply = got[1]
    assert (reply["cmd_id"], reply["device_mac"], reply["success"], reply["result"]) == ("i1", MAC, True, True)
    info = reply["device_info"]
    assert info is rig.ctx._device_info and info.DeviceName == "RELAY-TVZ" and info.EegChannelCount == 8
    assert rig.ctx.sigFrames[P.SigframeType.KINDTAG_EEG]._minPackageSampleCount == 10
    assert worker._power_intervals == {MAC: 60000}
    assert not worker._battery_tasks[MAC].done()


def test_init_without_its_optional_fields_sets_up_16_samples_and_starts_no_poll(rig, worker):
    got = send(worker, {"type": "init", "device_mac": MAC})
    assert power(got) == [87]
    assert replies(got) == [{"cmd_id": None, "success": True, "result": True, "device_info": rig.ctx._device_info}]
    assert rig.ctx.sigFrames[P.SigframeType.KINDTAG_EEG]._minPackageSampleCount == 16
    assert worker._power_intervals == {MAC: 0} and worker._battery_tasks == {}


def test_init_of_a_device_cleaned_up_is_not_connected(worker):
    del worker._data_ctxs[MAC]
    got = send(worker, init(1000))
    assert got == [{"type": "command_result", "cmd_id": "i1", "device_mac": MAC, "success": False,
                    "result": "Not connected"}]
    assert worker._power_intervals == {} and worker._battery_tasks == {}


def test_a_set_up_already_running_answers_false_and_changes_nothing(worker):
    got = send(worker, init(0, cmd_id="first"), init(60000, cmd_id="second"))
    assert sorted(replies(got), key=lambda r: r["cmd_id"]) == [
        {"cmd_id": "first", "success": True, "result": True, "device_info": worker._data_ctxs[MAC]._device_info},
        {"cmd_id": "second", "success": False, "result": False, "device_info": None}]
    assert power(got) == [87]  # the first init's reading only
    assert worker._power_intervals == {MAC: 0} and worker._battery_tasks == {}


def test_a_set_up_that_raises_answers_its_error(rig, worker, kit_log):
    async def direct():
        await worker._do_init(init(1000, package_sample_count="many"))
    asyncio.run(on(rig.device_loop, direct()))
    (reply,) = replies(queued(worker))
    assert reply["success"] is False and isinstance(reply["result"], str) and reply["result"]
    assert f"_do_init failed: {MAC}" in kit_log.messages("ERROR", tag="Radiohive")
    assert worker._power_intervals == {} and worker._battery_tasks == {}


@pytest.mark.parametrize("count", [0, -5, 65536, 2**40])
def test_a_package_count_no_stream_takes_answers_why_and_sends_nothing(rig, worker, kit_log, count):
    before = len(rig.emulator.call("history", device=0))
    got = send(worker, init(60000, package_sample_count=count))
    assert replies(got) == [{"cmd_id": "i1", "success": False,
                             "result": f"packageCount must be 1 to 65535, not {count}"}]
    assert power(got) == [] and worker._power_intervals == {} and worker._battery_tasks == {}
    assert f"_do_init failed: {MAC}" in kit_log.messages("ERROR", tag="Radiohive")
    assert len(rig.emulator.call("history", device=0)) == before


@pytest.fixture(scope="module")
def no_channels_rig(emulators, tmp_path_factory):
    with connected(emulators["no channels"], NO_CHANNELS_MAC, tmp_path_factory) as r:
        yield r


def test_a_stream_the_set_up_refuses_fails_init_with_the_reason(no_channels_rig, kit_log):
    reason = "Init RELAY-NONE fail: EEG stream refused: channel count 0 is not 1 to 64"
    with holding(no_channels_rig) as worker:
        got = send(worker, init(60000, device_mac=NO_CHANNELS_MAC))
        assert replies(got) == [{"cmd_id": "i1", "success": False, "result": reason}]
        assert power(got) == [] and worker._power_intervals == {} and worker._battery_tasks == {}
    kit_log.lines()  # what the forwarder holds
    (line,) = [r for r in kit_log.handler.records if r.getMessage() == f"[Radiohive] _do_init failed: {NO_CHANNELS_MAC}"]
    assert line.levelname == "ERROR" and line.exc_text.endswith(f"RuntimeError: {reason}")
    assert not no_channels_rig.ctx.hasInit()


def test_a_battery_read_that_fails_during_init_is_logged_and_the_init_succeeds(rig, worker, kit_log):
    rig.emulator.fault(0, **NO_ANSWER)
    got = send(worker, init(60000))
    assert power(got) == []
    assert [(r["success"], r["result"]) for r in replies(got)] == [(True, True)]
    assert "Unexpected error" in kit_log.messages("ERROR", tag="Radiohive")
    assert not worker._battery_tasks[MAC].done()


# --- get_battery ---------------------------------------------------------------------------


@pytest.mark.parametrize("case, levels, answer", [
    ("answered", [42], (True, 42)),
    ("no link object", [], (False, -1)),
    ("no answer", [], (False, -1)),
    ("answer without data", [-1], (True, -1)),
])
def test_get_battery(rig, worker, kit_log, case, levels, answer):
    rig.emulator.call("set", device=0, battery=42)
    if case == "no link object":
        del worker._armvales[MAC]
    elif case == "no answer":
        rig.emulator.fault(0, **NO_ANSWER)
    elif case == "answer without data":
        rig.emulator.fault(0, **EMPTY_ANSWER)
    got = send(worker, {"type": "get_battery", "device_mac": MAC, "cmd_id": "b"})
    assert power(got) == levels
    assert [(r["cmd_id"], r["success"], r["result"]) for r in replies(got)] == [("b", *answer)]
    failed = [m for m in kit_log.messages("ERROR", tag="Radiohive") if m.startswith("_do_get_battery failed")]
    assert failed == ([f"_do_get_battery failed: {MAC}"] if case == "no answer" else [])


# --- the poll ------------------------------------------------------------------------------


def test_the_poll_publishes_every_reading_and_pauses_during_multi_device_commands(rig, worker):
    seen = Collector(worker)
    seen.send(init(100))
    assert seen.wait_levels(4) == [87, 87, 87, 87]  # unchanged levels are published too
    rig.emulator.call("set", device=0, battery=60)
    assert seen.wait_levels(6)[-1] == 60

    worker._multi_notification_active = 1
    time.sleep(0.15)  # a reading in flight may still land
    paused = len(seen.levels())
    time.sleep(0.5)
    assert len(seen.levels()) == paused
    worker._multi_notification_active = 0
    seen.wait_levels(paused + 2)
    assert rig.ctx._cmd_channel_failures == 0


def test_the_poll_ends_once_the_device_is_cleaned_up(rig, worker):
    seen = Collector(worker)
    seen.send(init(100))
    seen.wait_levels(3)
    task = worker._battery_tasks[MAC]

    async def clean_up():
        del worker._armvales[MAC]
        del worker._data_ctxs[MAC]
    asyncio.run(on(rig.device_loop, clean_up()))
    wait_for(task.done, timeout=2)
    assert not task.cancelled()
    ended = len(seen.levels())
    time.sleep(0.3)
    assert len(seen.levels()) == ended


def test_a_second_init_stops_the_poll_of_the_first(rig, worker):
    seen = Collector(worker)
    seen.send(init(200, cmd_id="first"))
    first = worker._battery_tasks[MAC]
    seen.send(init(200, cmd_id="second"))
    second = worker._battery_tasks[MAC]
    wait_for(first.done, timeout=1)
    assert second is not first and first.cancelled() and not second.done()
    start, before = time.monotonic(), len(seen.levels())
    time.sleep(1.0)
    # One poll's pace: one reading per interval, not two.
    assert len(seen.levels()) - before <= (time.monotonic() - start) / 0.2 + 1


def test_an_init_with_interval_0_ends_the_poll_after_one_more_reading(rig, worker):
    seen = Collector(worker)
    seen.send(init(1000, cmd_id="first"))
    poll = worker._battery_tasks[MAC]
    sent = time.monotonic()
    got = seen.send(init(0, cmd_id="second"))
    assert time.monotonic() - sent < 0.8, "the second init must end within the poll's sleep"
    assert [r["success"] for r in replies(got)] == [True]
    assert worker._battery_tasks[MAC] is poll and not poll.done()  # the poll is not stopped at once
    assert seen.wait_levels(3) == [87, 87, 87]  # both inits' readings, then the poll's last
    wait_for(poll.done, timeout=1)
    assert not poll.cancelled()
    time.sleep(0.3)
    assert len(seen.levels()) == 3


def test_readings_of_minus_1_count_as_command_channel_failures(rig, worker, kit_log):
    seen = Collector(worker)
    rig.emulator.fault(0, **EMPTY_ANSWER, count=-1)
    seen.send(init(100))
    assert seen.wait_levels(3)[:3] == [-1, -1, -1]
    # The device does not stream: the count goes on and nothing is dropped.
    assert rig.ctx._cmd_channel_failures >= 2 and rig.ends == []
    assert f"Command channel failure (2/3) for {MAC}: data flowing but ATT not responding" in \
        kit_log.messages("WARNING", tag="ProbelineDataCtx")
    clear_faults(rig.emulator)
    levels = seen.wait_levels(len(seen.levels()) + 2)
    assert levels[-1] == 87
    assert rig.ctx._cmd_channel_failures == 0
