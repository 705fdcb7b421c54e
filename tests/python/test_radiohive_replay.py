"""Replay of recordings by the worker: captures that Armvale wrote while a data context
streamed from the simulated sensor (both chip types), replayed through a context of the
replay's own and through the connected device's context, and recordings written here
record by record for the time anchors, pacing, pause and stop, and damaged input. The
replay runs on the test's loop as on the worker's main loop; the pump on the device's
data loop, as the worker runs it; once through a spawned worker and its queues."""

from __future__ import annotations

import asyncio
import csv
import dataclasses
import tempfile
import threading
import time

import pytest
from bleak import BleakScanner

from kit_log import kit_log  # noqa: F401  (fixture)
from link_loops import CHARACTERISTICS, emulators, loop_threads, on, wait_until  # noqa: F401
from parsewell_stub import TVZ, StubLink
from radiohive_support import SpawnedWorker, drain, local_worker, queued
from sensor import armvale as A
from sensor import parsewell as P
from sensor.bleak_bumble import BleakClientBumble, BleakScannerBumble, BumbleTransportCfg, transports
from sensor.kitbag import RawQueue
from sensor.radiohive import Radiohive
from sensor.tabulant import tabulant
from sensor.tapewright import (BIN_RECORD_CMD_SEND, BIN_RECORD_CONFIG, BIN_RECORD_DATA, BIN_RECORD_EVENT,
                               BIN_RECORD_HEADER, BinRecordWriter, encode_bin_config, iter_bin_records)
from tabulant_recording import (DAMAGED, DAMAGED_LENGTHS, DATA_RECORDS, TVZ_MAC, damage_text, damaged_recording,
                                zero_tail_text)

MAC = "AA:BB:CC:DD:EE:02"
DEVICES = {"TVZ": "chip=TVZ,name=REPLAY-TVZ,mac=C0:EE:00:00:0B:01",
           "RFSTAR": "chip=RFSTAR,name=REPLAY-RFS,mac=C0:EE:00:00:0B:02"}


def result(messages, cmd_id="r"):
    [reply] = [m for m in messages if m["type"] == "command_result" and m["cmd_id"] == cmd_id]
    return reply


def blocks_of(messages):
    return [block for m in messages if m["type"] == "sigframe" for block in m["data"]]


def samples(blocks):
    """Kind -> every sample's (channel, index, raw value, value, lost) in delivery order."""
    out = {}
    for block in blocks:
        for channel, row in enumerate(block._channelSamples):
            out.setdefault(int(block._kindTag), []).extend(
                (channel, s.sampleIndex, s.rawData, s.data, s.isLost) for s in row)
    return out


def anchors(block):
    return block.getStartTimeStamp(), block.getStartTimeSec(), block.getDelay()


@pytest.fixture
def worker():
    """A worker in this process; the device loops a replay made are stopped afterwards."""
    made = local_worker()
    yield made
    for mac in list(made._event_loops):
        made._stop_device_loops(mac)
    loop = made._armvale_event_loop
    if loop is not None:
        loop.call_soon_threadsafe(loop.stop)
        made._armvale_event_thread.join(5)
        loop.close()


def replay(worker, path, realtime=False, mac=MAC, **extra):
    """One "replay_bin" through the dispatcher, on this thread's loop; every message."""
    cmd = {"type": "replay_bin", "cmd_id": "r", "device_mac": mac, "path": str(path), "realtime": realtime,
           **extra}
    asyncio.run(worker._handle_command(cmd))
    return queued(worker)


# --- recordings written here -------------------------------------------------------------------------

T0 = 1_700_000_000_000
# Two 8-bit channels, one sample per package, whole blocks of four samples.
CONFIG = encode_bin_config({
    "chip_type": 0, "is_universal_stream": False, "feature_map": 0x8, "notify_data_flag": 0x10000,
    "device_info": {"EegSampleRate": 250, "EegChannelCount": 2},
    "sigframes": [dict(type_index=0, kindtag=16, sample_rate=250, channel_count=2, package_sample_count=1,
                       min_package_sample_count=4, package_index_length=2, resolution_bits=8,
                       resolution_signed=0, channel_mask=3, k=0.5)]})


def config(ts):
    return BIN_RECORD_CONFIG, ts, CONFIG


def data(index, ts):
    return BIN_RECORD_DATA, ts, bytes([16, index & 0xFF, index >> 8, index & 0xFF, 200])


def stream(count, ts, step=4, first=0):
    return [data(first + i, ts + i * step) for i in range(count)]


def write(path, records):
    writer = BinRecordWriter(str(path))
    for kind, ts, payload in records:
        writer.write_record(kind, payload, ts_ms=ts)
    writer.close()
    return path


def test_a_recording_is_decoded_on_the_devices_data_loop_and_everything_is_undone(worker, tmp_path, kit_log):
    # The capture stores its configuration again once the stream has begun, here in the
    # middle of a block: the configuration in force, so the stream goes on as it was.
    path = write(tmp_path / "r.bin",
                 [config(T0), *stream(22, T0 + 10), config(T0 + 98), *stream(18, T0 + 98, first=22)])
    ran_on = []

    async def data_loop(mac):
        ran_on.append(threading.current_thread().name)
        return await Radiohive._device_data_loop(worker, mac)

    worker._device_data_loop = data_loop
    messages = replay(worker, path)
    assert result(messages) == {"type": "command_result", "cmd_id": "r", "device_mac": MAC, "success": True,
                                "result": "OK: replayed 40 packets (skipped 0)", "published_data_msgs": 10}
    values = samples(blocks_of(messages))[16]
    assert values == [(c, i, i if c == 0 else 200, (i if c == 0 else 200) * 0.5, False)
                      for first in range(0, 40, 4) for c in (0, 1) for i in range(first, first + 4)]
    assert {anchors(block) for block in blocks_of(messages)} == {(T0 & 0xFFFFFFFF, T0 / 1000.0, 0)}
    # Decoded on the device's data loop, not on the main loop; nothing of the replay is left.
    assert ran_on == [f"{MAC}_data_event"]
    assert worker._data_ctxs == {} and worker._replay_controls == {}
    info = kit_log.messages("INFO", tag="Radiohive")
    assert info[0] == f"Replay bin start: {MAC} file={path} realtime=False"
    assert info[-1] == f"Replay bin finished: {MAC} OK: replayed 40 packets (skipped 0)"
    assert f"Replay config applied: {MAC}" in info


MARK, STOP_WRITE = b"\x4f\x00\x00\x01\x00", b"\x4f\x00\x00\x00\x00"


@pytest.mark.parametrize("records, expected", [
    # A marker, then the first data 32 ms later.
    ([config(2**32), (BIN_RECORD_EVENT, 2**32 + 16, b"stream_start"), *stream(8, 2**32 + 48)],
     (16, (2**32 + 16) / 1000.0, 32)),
    # The same across the wrap of the millisecond anchor's 32 bits.
    ([config(2**33 - 40), (BIN_RECORD_EVENT, 2**33 - 16, b"stream_start"), *stream(8, 2**33 + 16)],
     (2**32 - 16, (2**33 - 16) / 1000.0, 32)),
    # A subscription write with a mask starts a stream too; of two markers the last counts.
    ([config(T0), (BIN_RECORD_EVENT, T0 + 1, b"stream_start"), (BIN_RECORD_CMD_SEND, T0 + 5, MARK),
      *stream(8, T0 + 7)], ((T0 + 5) & 0xFFFFFFFF, (T0 + 5) / 1000.0, 2)),
    # A configuration between marker and data (the start stores it) leaves the start's anchors.
    ([config(T0), (BIN_RECORD_EVENT, T0 + 1, b"stream_start"), config(T0 + 3), *stream(8, T0 + 7)],
     ((T0 + 1) & 0xFFFFFFFF, (T0 + 1) / 1000.0, 6)),
    # A recording appended without a marker of its own: its configuration's time is the start,
    # and the first package is measured from it.
    ([config(T0), (BIN_RECORD_EVENT, T0 + 1, b"stream_start"), (BIN_RECORD_HEADER, T0 + 40, bytes(16)),
      config(T0 + 50), *stream(8, T0 + 53)], ((T0 + 50) & 0xFFFFFFFF, (T0 + 50) / 1000.0, 3)),
    # Stops, a short subscription write and other events mark nothing: the configuration's time stands.
    ([config(T0), (BIN_RECORD_CMD_SEND, T0 + 1, STOP_WRITE), (BIN_RECORD_CMD_SEND, T0 + 2, MARK[:4]),
      (BIN_RECORD_EVENT, T0 + 3, b"stream_stop"), (BIN_RECORD_EVENT, T0 + 4, b"stream_start!"),
      *stream(8, T0 + 9)], (T0 & 0xFFFFFFFF, T0 / 1000.0, 0)),
])
def test_time_anchors_of_the_replayed_blocks(worker, tmp_path, records, expected):
    messages = replay(worker, write(tmp_path / "r.bin", records))
    assert result(messages)["result"] == "OK: replayed 8 packets (skipped 0)"
    assert {anchors(block) for block in blocks_of(messages)} == {expected}
    assert {block.getSampleCount() for block in blocks_of(messages)} == {1}  # the recorded stream's package size


def appended(path, *recordings):
    """One file of recordings written one after the other, as a capture's exports gather them."""
    with open(path, "wb") as out:
        for n, records in enumerate(recordings):
            out.write(write(path.with_suffix(f".{n}"), records).read_bytes())
    return path


def session(at, opening=(), end=b"stream_stop"):
    """A stream as a capture records it, starting `at`: its start, the configuration stored
    again, 20 packages 4 ms apart (five whole blocks), and its end."""
    return [*opening, (BIN_RECORD_EVENT, at + 2, b"stream_start"), config(at + 3), *stream(20, at + 10),
            (BIN_RECORD_EVENT, at + 90, end)]


T1 = T0 + 400
RECORDINGS = {
    # Two starts and stops of one device, appended.
    "sessions": [[config(T0), *session(T0)], session(T1)],
    # A link that dropped: the capture ends, and the reconnection makes a new one.
    "dropped link": [[config(T0), *session(T0, end=b"disconnect")],
                     session(T1, opening=[(BIN_RECORD_EVENT, T1, b"connect"), (BIN_RECORD_CMD_SEND, T1, MARK),
                                          config(T1 + 1)])],
}


def csv_rows(path):
    with open(tabulant(str(path), str(path) + ".csv"), newline="") as f:
        return [row for row in csv.DictReader(f) if row["type"] == "parsed"]


@pytest.mark.parametrize("realtime", [False, True])
@pytest.mark.parametrize("recording", RECORDINGS)
def test_every_stream_of_a_recording_is_delivered_in_its_own_time(worker, tmp_path, recording, realtime):
    path = appended(tmp_path / "r.bin", *RECORDINGS[recording])
    messages = replay(worker, path, realtime=realtime)
    assert result(messages)["result"] == "OK: replayed 40 packets (skipped 0)"
    blocks = blocks_of(messages)
    # Each stream's samples counted from its start and timed from its own anchors: the
    # start, not the configuration stored after it, and the first package 8 ms after it.
    assert [anchors(block) for block in blocks] == [
        ((at + 2) & 0xFFFFFFFF, (at + 2) / 1000.0, 8) for at in (T0, T1) for _ in range(5)]
    expected = [(i, i, (at + 10 + 4 * i) / 1000.0) for at in (T0, T1) for i in range(20)]
    replayed = [(s.sampleIndex, s.rawData, s.absTimeStampInSec) for block in blocks for s in block._channelSamples[0]]
    assert [s[:2] for s in replayed] == [s[:2] for s in expected]
    assert [s[2] for s in replayed] == pytest.approx([s[2] for s in expected], abs=1e-6)
    # As the CSV converter reads the file.
    rows = csv_rows(path)
    assert [(row["samples_info"], row["first_sample"].split("|")[4]) for row in rows] == [
        ("[4, 4]", f"idx={block._channelSamples[0][0].sampleIndex}") for block in blocks]


@pytest.mark.parametrize("realtime", [False, True])
def test_a_stream_start_counts_the_stream_from_it_whatever_comes_after_its_first_packages(worker, tmp_path,
                                                                                         realtime):
    # Two starts of one device in one recording, each storing the configuration in force
    # once its first two packages have come; the CSV converter counts as the replay does.
    records = [config(T0)]
    for at in (T0, T1):
        records += [(BIN_RECORD_EVENT, at + 2, b"stream_start"), *stream(2, at + 10), config(at + 15),
                    *stream(18, at + 18, first=2), (BIN_RECORD_EVENT, at + 90, b"stream_stop")]
    path = write(tmp_path / "r.bin", records)
    messages = replay(worker, path, realtime=realtime)
    assert result(messages)["result"] == "OK: replayed 40 packets (skipped 0)"
    blocks = blocks_of(messages)
    assert [anchors(block) for block in blocks] == [
        ((at + 2) & 0xFFFFFFFF, (at + 2) / 1000.0, 8) for at in (T0, T1) for _ in range(5)]
    replayed = [(s.sampleIndex, s.rawData, s.absTimeStampInSec) for block in blocks for s in block._channelSamples[0]]
    assert [s[:2] for s in replayed] == [(i, i) for _ in (T0, T1) for i in range(20)]
    assert [s[2] for s in replayed] == pytest.approx([(at + 10 + 4 * i) / 1000.0 for at in (T0, T1)
                                                      for i in range(20)], abs=1e-6)
    assert [row["first_sample"].split("|")[4] for row in csv_rows(path)] == [
        f"idx={block._channelSamples[0][0].sampleIndex}" for block in blocks]


def test_damaged_input_is_passed_over_and_the_walk_goes_on(worker, tmp_path, kit_log):
    records = [data(0, T0),                                               # before any configuration
               (BIN_RECORD_CONFIG, T0 + 1, b"NOPE" + CONFIG[4:]),          # a wrong magic
               (BIN_RECORD_CONFIG, T0 + 2, CONFIG[:4] + bytes(4) + CONFIG[8:]),  # a version no decoder reads
               (BIN_RECORD_CONFIG, T0 + 2, CONFIG[:100]),                  # cut short
               data(1, T0 + 3), config(T0 + 4), *stream(4, T0 + 5), *stream(4, T0 + 11, first=4)]
    path = write(tmp_path / "r.bin", records)
    with open(path, "ab") as f:  # a record cut short ends the walk quietly
        f.write(bytes([BIN_RECORD_DATA]) + (T0 + 20).to_bytes(8, "little") + (50).to_bytes(4, "little") + b"xx")
    messages = replay(worker, path)
    assert result(messages)["result"] == "OK: replayed 8 packets (skipped 2)"
    assert len(blocks_of(messages)) == 2
    errors = [line for line in kit_log.lines() if line[0] == "ERROR"]
    assert [message for _, _, message in errors] == [f"[Radiohive] Replay config record failed: {MAC}"] * 3
    assert kit_log.messages("WARNING", tag="Radiohive") == []


@pytest.mark.parametrize("length, why", DAMAGED_LENGTHS)
def test_a_damaged_length_ends_the_replay_before_its_record_with_a_warning_that_says_where(
        worker, tmp_path, kit_log, length, why):
    path, at = damaged_recording(tmp_path / "r.bin", length)
    messages = replay(worker, path, mac=TVZ_MAC)
    assert result(messages)["result"] == f"OK: replayed {DAMAGED} packets (skipped 0)"
    assert sum(len(channel) for block in blocks_of(messages) for channel in block._channelSamples) == DAMAGED
    assert kit_log.messages("WARNING", tag="Radiohive") == [
        f"Replay bin damaged: {damage_text(path, at, length, why)}: the rest of the recording is not replayed"]


@pytest.mark.parametrize("foreign, zeros", [(True, 0), (False, 12), (False, 4096)],
                         ids=["foreign-kinds", "short-zero-tail", "zero-tail"])
def test_foreign_kinds_and_a_crashs_zeros_keep_every_data_record(worker, tmp_path, kit_log, foreign, zeros):
    """Records of kinds this version does not know are passed over; zeros after the last
    data record keep it, and are damage where they begin once a header long."""
    path, _ = damaged_recording(tmp_path / "r.bin", foreign=foreign, stopped=False, zeros=zeros)
    messages = replay(worker, path, mac=TVZ_MAC)
    assert result(messages)["result"] == f"OK: replayed {DATA_RECORDS} packets (skipped 0)"
    assert sum(len(channel) for block in blocks_of(messages) for channel in block._channelSamples) == DATA_RECORDS
    assert kit_log.messages("WARNING", tag="Radiohive") == ([] if zeros < 13 else [
        f"Replay bin damaged: {zero_tail_text(path, zeros)}: the rest of the recording is not replayed"])


def test_a_last_record_cut_short_ends_the_replay_quietly(worker, tmp_path, kit_log):
    path, _ = damaged_recording(tmp_path / "r.bin", cut=True)
    messages = replay(worker, path, mac=TVZ_MAC)
    assert result(messages)["result"] == f"OK: replayed {DATA_RECORDS - 1} packets (skipped 0)"
    assert sum(len(channel) for block in blocks_of(messages) for channel in block._channelSamples) == DATA_RECORDS - 1
    assert kit_log.messages("WARNING", tag="Radiohive") == []


@pytest.mark.parametrize("stop", [False, True])
def test_a_recording_without_a_configuration_replays_nothing(worker, tmp_path, kit_log, stop):
    path = write(tmp_path / "r.bin", stream(6, T0))

    async def scenario():
        task = asyncio.ensure_future(worker._handle_command(
            {"type": "replay_bin", "cmd_id": "r", "device_mac": MAC, "path": str(path), "realtime": True}))
        if stop:
            await asyncio.sleep(0)
            await worker._handle_command({"type": "stop_replay_bin", "device_mac": MAC})
        await task

    asyncio.run(scenario())
    reply = result(queued(worker))
    assert (reply["success"], reply["result"], reply["published_data_msgs"]) == (
        False, "Error: no config record found in bin file", 0)
    assert f"Replay failed: {MAC} Error: no config record found in bin file" in kit_log.messages(
        "ERROR", tag="Radiohive")
    assert worker._data_ctxs == {} and worker._replay_controls == {}


def test_failures_are_answered(worker, tmp_path, kit_log):
    missing = tmp_path / "missing.bin"
    [reply] = [m for m in replay(worker, missing) if m["type"] == "command_result"]
    assert reply["success"] is False and reply["published_data_msgs"] == 0
    assert reply["result"].startswith("Error: [Errno 2] No such file or directory")
    assert worker._data_ctxs == {} and worker._replay_controls == {}
    # A command without its MAC never reaches the handler.
    asyncio.run(worker._handle_command({"type": "replay_bin", "cmd_id": "n", "path": str(missing)}))
    assert [(m["cmd_id"], m["result"]) for m in queued(worker)] == [("n", "Error: field 'device_mac' is missing")]
    # An error the handler did not foresee is an answer too.
    worker._data_ctxs[MAC] = object()
    reply = result(replay(worker, missing))
    assert (reply["success"], reply["result"]) == (False, "Error: 'object' object has no attribute 'armVale'")
    assert kit_log.messages("ERROR", tag="Radiohive") == [f"Replay failed: {MAC}", f"_do_replay_bin failed: {MAC}"]


# --- pacing, pause and stop ------------------------------------------------------------------------------

def paced(worker, path, *steps, **extra):
    """A real-time replay on this thread's loop, with the control commands `steps`
    ((seconds after the start, command type, fields)) sent meanwhile; (reply, seconds)."""

    async def scenario():
        began = time.monotonic()
        task = asyncio.ensure_future(worker._handle_command(
            {"type": "replay_bin", "cmd_id": "r", "device_mac": MAC, "path": str(path), **extra}))
        for at, kind, fields in steps:
            await asyncio.sleep(max(0.0, began + at - time.monotonic()))
            await worker._handle_command({"type": kind, "cmd_id": kind, "device_mac": MAC, **fields})
        await task
        return time.monotonic() - began

    seconds = asyncio.run(scenario())
    messages = queued(worker)
    return result(messages), seconds


def test_real_time_follows_the_recording_and_full_speed_does_not_wait(worker, tmp_path):
    # 1.2 s of data; equal and falling time stamps and a record at the start wait for nothing.
    path = write(tmp_path / "r.bin", [config(T0), data(0, T0 + 500), data(1, T0 + 500), data(2, T0 + 400),
                                      *stream(41, T0 + 500, step=30, first=3)])
    reply, paced_seconds = paced(worker, path)
    started = time.monotonic()
    fast = result(replay(worker, path))
    fast_seconds = time.monotonic() - started
    assert reply["result"] == fast["result"] == "OK: replayed 44 packets (skipped 0)"
    assert reply["published_data_msgs"] == fast["published_data_msgs"] == 11
    assert 1.2 <= paced_seconds < 2.5 and fast_seconds < 1.0


def test_pause_holds_the_walk_and_stop_ends_it(worker, tmp_path):
    path = write(tmp_path / "r.bin", [config(T0), *stream(41, T0, step=30)])  # 1.2 s
    reply, seconds = paced(worker, path, (0.3, "pause_replay_bin", {}), (0.9, "pause_replay_bin", {"paused": False}))
    assert reply["result"] == "OK: replayed 41 packets (skipped 0)"
    assert 1.75 <= seconds < 3.0  # the 0.6 s paused came on top, and were not counted as waited

    # Stopped while paced: what was queued before counts; no settle after a stop.
    reply, seconds = paced(worker, path, (0.45, "stop_replay_bin", {}))
    stopped = int(reply["result"].split(" after ")[1].split()[0])
    assert reply["result"] == f"OK: replay stopped after {stopped} packets (skipped 0)" and 5 < stopped < 30
    assert seconds < 0.9 and reply["success"] is True

    # Stopped while paused.
    reply, seconds = paced(worker, path, (0.2, "pause_replay_bin", {}), (0.5, "stop_replay_bin", {}))
    assert reply["result"].startswith("OK: replay stopped after ") and seconds < 0.9
    assert worker._replay_controls == {} and worker._data_ctxs == {}


def test_a_replay_ends_when_its_requester_stops_waiting(worker, tmp_path, kit_log):
    # The host waits 2.6 s and the worker answers a second earlier, the replay ending another
    # second before that to leave room for its end; running or paused, it ends there rather
    # than feeding a device object that gave it up.
    path = write(tmp_path / "r.bin", [config(T0), *stream(41, T0, step=30)])  # 1.2 s
    for steps in ((), ((0.2, "pause_replay_bin", {}),)):
        reply, seconds = paced(worker, path, *steps, reply_within=2.6)
        assert (reply["success"], reply["result"]) == (False, "Error: Timeout")
        assert 0.55 <= seconds < 1.1
        assert worker._replay_controls == {} and worker._data_ctxs == {}
    assert kit_log.messages("ERROR", tag="Radiohive").count(f"Replay failed: {MAC} Error: Timeout") == 2


@pytest.mark.serial  # waits measured to a tenth of a second
def test_the_paced_wait_does_not_count_time_paused_and_ends_on_stop_or_exit(worker):
    ctrl = {"paused": False, "stop": False}

    async def timed(seconds, *changes):
        loop = asyncio.get_running_loop()
        for at, change in changes:
            loop.call_later(at, ctrl.update, change)
        began = time.monotonic()
        assert await worker._replay_pace_sleep(seconds, ctrl) is None
        return time.monotonic() - began

    async def scenario():
        return (await timed(0.2),
                await timed(0.2, (0.05, {"paused": True}), (0.35, {"paused": False})),
                await timed(5, (0.1, {"paused": True}), (0.2, {"stop": True})))

    plain, paused, stopped = asyncio.run(scenario())
    worker._should_exit = True
    exiting = asyncio.run(timed(5))
    assert 0.2 <= plain < 0.35 and 0.5 <= paused < 0.7 and 0.2 <= stopped < 0.4 and exiting < 0.05


def test_one_replay_per_device_and_no_stream_start_or_stop_while_it_runs(worker, tmp_path):
    path = write(tmp_path / "r.bin", [config(T0), *stream(20, T0, step=30)])
    start = {"type": "start_notification", "device_mac": MAC}

    async def scenario():
        task = asyncio.ensure_future(worker._handle_command(
            {"type": "replay_bin", "cmd_id": "r", "device_mac": MAC, "path": str(path)}))
        await asyncio.sleep(0.2)
        await worker._handle_command({"type": "replay_bin", "cmd_id": "again", "device_mac": MAC,
                                      "path": str(path)})
        for kind in ("start_notification", "stop_notification"):
            await worker._handle_command({**start, "type": kind, "cmd_id": kind})
        await worker._handle_command({"type": "stop_replay_bin", "device_mac": MAC})
        await task

    asyncio.run(scenario())
    answers = {m["cmd_id"]: (m["success"], m["result"]) for m in queued(worker) if m["type"] == "command_result"}
    assert answers["again"] == (False, "Error: replay already running")
    assert answers["start_notification"] == answers["stop_notification"] == (
        False, "Error: replay running, stop the replay first")
    assert answers["r"][1].startswith("OK: replay stopped after ")


def test_a_replay_whose_context_is_closed_under_it_ends_with_an_error(worker, tmp_path, kit_log):
    # A connected device's context, not streaming, whose pump has stopped: its raw queue fills.
    ctx = P.ProbelineDataCtx(StubLink(TVZ), MAC, RawQueue(4))
    ctx._init_completed = True
    worker._data_ctxs[MAC] = ctx

    async def scenario():
        task = asyncio.ensure_future(worker._handle_command(
            {"type": "replay_bin", "cmd_id": "r", "device_mac": MAC, "path": str(path)}))
        await asyncio.sleep(0.3)
        assert not task.done()  # retrying its full queue
        ctx.close()  # the device's clean-up
        worker._data_ctxs.pop(MAC)
        await asyncio.wait_for(task, 2)

    path = write(tmp_path / "r.bin", stream(10, T0))
    asyncio.run(scenario())
    reply = result(queued(worker))
    assert (reply["success"], reply["result"], reply["published_data_msgs"]) == (
        False, "Error: replay context closed", 0)
    assert not ctx.isDataTransfering and worker._replay_controls == {}
    assert kit_log.messages("ERROR", tag="Radiohive") == [f"Replay failed: {MAC} Error: replay context closed"]


@pytest.mark.parametrize("left_decoded, packets, firsts", [(2, 8, [0, 4]), (0, 3, [0])],
                         ids=["batches-left", "nothing-left-short-of-a-block"])
def test_a_replay_in_a_connected_devices_context_hands_on_nothing_its_last_stream_left(worker, tmp_path, left_decoded,
                                                                                        packets, firsts):
    """The device's last stream stopped with batches decoded but not delivered yet (a pump
    behind its data, as under load) and a notification not decoded: the replay delivers the
    recording's data only, in blocks of four, a last one short of a block included."""
    from tools.emulator import packages as pk

    link = StubLink(TVZ)
    link.features = P.FeatureMaps.AVD_FEAT_EEG.value
    ctx = P.ProbelineDataCtx(link, MAC, RawQueue(64))
    assert asyncio.run(ctx.init(10)) is True
    eeg = ctx.sigFrames[P.SigframeType.KINDTAG_EEG]
    live = pk.sample_layout("eeg", 16, eeg._packageIndexLength, eeg._packageSampleCount, 250.0,
                            list(range(eeg._channelCount)), 24).build_many(0, 3)
    left = P.ParseResultQueue(0)
    assert asyncio.run(ctx.start_streaming())
    assert all(ctx._processDataPackage(package, left) for package in live[:left_decoded])
    assert asyncio.run(ctx.stop_streaming())
    ctx._rawDataBuffer.put(live[2])
    assert (left.qsize() > 0) == (left_decoded > 0)

    worker._data_ctxs[MAC] = ctx
    worker._ensure_device_loops(MAC)
    got = []
    pump = asyncio.run_coroutine_threadsafe(
        ctx._process_data(left, lambda blocks: got.extend((int(b._kindTag), b._channelSamples[0][0].rawData)
                                                          for b in blocks)),
        worker._data_event_loops[MAC])
    try:
        reply = result(replay(worker, write(tmp_path / "r.bin", [config(T0), *stream(packets, T0 + 10)]), mac=MAC))
    finally:
        ctx.close()
        pump.result(5)
    assert reply["success"] is True and reply["result"] == f"OK: replayed {packets} packets (skipped 0)"
    assert got == [(16, first) for first in firsts]  # channel 0 counts the samples from 0


# --- captures of the simulated sensor -----------------------------------------------------------------

@pytest.fixture(scope="module")
def loops():
    with loop_threads("armvale_event", "event", "data_event") as made:
        yield made


async def link_to(emulator, loops):
    """An Armvale connected to the emulator's device, as the connect path makes it."""
    info = emulator.devices[0]
    cfg = BumbleTransportCfg.from_spec(emulator.transport)

    async def scan():
        async with BleakScanner(backend=BleakScannerBumble, cfg=cfg, host_mode=True) as scanner:
            await wait_until(lambda: info["mac"] in scanner.discovered_devices_and_advertisement_data)
            return scanner.discovered_devices_and_advertisement_data[info["mac"]][0]

    found = await on(loops["armvale_event"], scan())
    command, data_char = CHARACTERISTICS[info["chip"]]
    armvale = A.Armvale(found, command, data_char, info["chip"] == "RFSTAR", loops["event"], loops["armvale_event"],
                        getattr(A.BLEChipType, info["chip"]),
                        {"backend": BleakClientBumble, "cfg": cfg, "host_mode": True, "att_mtu": 517}, info["mac"])
    raw = RawQueue(2000)
    await armvale.connect(lambda client: None, raw)
    return armvale, raw


@dataclasses.dataclass
class Capture:
    """A capture file, the blocks its stream gave live, and the still connected device
    that streamed it: its worker (in this process), data context and data loop."""
    path: str
    live: list
    worker: object
    ctx: object
    mac: str
    data_loop: object


@pytest.fixture(scope="module")
def captures(emulators, loops, tmp_path_factory):
    directory = tmp_path_factory.mktemp("captures")
    saved, tempfile.tempdir = tempfile.tempdir, str(directory)  # where Armvale keeps its open capture
    made = {}

    async def capture(chip):
        emulator = emulators[chip]
        mac = emulator.devices[0]["mac"]
        worker = local_worker()
        armvale, raw = await link_to(emulator, loops)
        ctx = P.ProbelineDataCtx(armvale, mac, raw)
        worker._data_ctxs[mac] = ctx
        data_loop = asyncio.run_coroutine_threadsafe(worker._device_data_loop(mac), loops["data_event"])
        assert await ctx.init(10) is True
        ctx._data_log_enabled, ctx._data_log_path = True, str(directory / f"{chip}.bin")
        emulator.call("rate", device=0, scale=4.0)
        live = []
        await ctx.start_streaming()
        await wait_until(lambda: len(live.extend(blocks_of(queued(worker))) or live) >= 150)
        await ctx.stop_streaming()
        await asyncio.sleep(0.3)
        live.extend(blocks_of(queued(worker)))
        made[chip] = Capture(ctx._data_log_path, live, worker, ctx, mac, data_loop)

    try:
        for chip in DEVICES:
            asyncio.run(asyncio.wait_for(capture(chip), 60))
        yield made
    finally:
        tempfile.tempdir = saved

        async def close(c):
            c.ctx.close()  # its data loop ends with it
            await asyncio.wait_for(asyncio.wrap_future(c.data_loop), 5)
            await c.ctx.armVale.disconnect()

        for c in made.values():
            asyncio.run(close(c))
        for emulator in emulators.values():
            transports.pop(emulator.transport, None)


def check_as_live(capture, blocks):
    """The replayed samples of every stream begin with those decoded live, value for
    value; a few packages at the stop may come on top (the live pump took no more)."""
    live, replayed = samples(capture.live), samples(blocks)
    assert set(replayed) == set(live)
    for kind, values in live.items():
        assert replayed[kind][:len(values)] == values, kind
        assert len(replayed[kind]) <= len(values) * 1.1 + 50


@pytest.mark.parametrize("chip", DEVICES)
def test_a_capture_replays_with_the_values_decoded_live(worker, captures, chip):
    capture = captures[chip]
    messages = replay(worker, capture.path, mac=capture.mac)
    reply = result(messages)
    assert reply["success"] is True and reply["result"].startswith("OK: replayed ")
    assert reply["published_data_msgs"] == sum(m["type"] == "sigframe" for m in messages)
    blocks = blocks_of(messages)
    check_as_live(capture, blocks)
    assert {block._deviceMac for block in blocks} == {capture.mac}
    # The stream's start as the capture marked it and its first package's delay, from which
    # samples are timed: the anchors the blocks had live.
    assert {anchors(block) for block in blocks} == {anchors(block) for block in capture.live}
    # Its own context has gone; the device's connected one is untouched.
    assert worker._data_ctxs == {} and capture.worker._data_ctxs[capture.mac] is capture.ctx


def is_stream_start(kind, payload):
    return (kind == BIN_RECORD_EVENT and payload == b"stream_start") or (
        kind == BIN_RECORD_CMD_SEND and len(payload) > 4 and payload[0] == 0x4F and any(payload[1:5]))


def restored(capture, path, again):
    """The capture's records with only the configuration its set-up stored: without the one
    its stream stored once started (the capture's own race puts it before or after the first
    packages); with `again`, that configuration stored a second time after the stream's
    third data record."""
    records, in_force, started, seen = [], None, False, 0
    for kind, ts, payload in iter_bin_records(capture.path):
        if kind == BIN_RECORD_CONFIG:
            if in_force is not None:
                continue
            in_force = payload
        started = started or (in_force is not None and is_stream_start(kind, payload))
        records.append((kind, ts, payload))
        if started and kind == BIN_RECORD_DATA:
            seen += 1
            if again and seen == 3:
                records.append((BIN_RECORD_CONFIG, ts, in_force))
    assert seen > 3
    return write(path, records)


def timed(blocks):
    return [(int(b._kindTag), anchors(b), [(s.sampleIndex, s.rawData, s.absTimeStampInSec) for s in row])
            for b in blocks for row in b._channelSamples]


@pytest.mark.parametrize("realtime", [False, True])
@pytest.mark.parametrize("chip", DEVICES)
def test_the_configuration_in_force_stored_again_after_the_first_packages_changes_nothing(worker, captures, tmp_path,
                                                                                          chip, realtime):
    capture = captures[chip]
    replayed = {}
    for again in (False, True):
        messages = replay(worker, restored(capture, tmp_path / f"{again}.bin", again), realtime, mac=capture.mac)
        assert result(messages)["result"].startswith("OK: replayed ")
        replayed[again] = timed(blocks_of(messages))
    assert replayed[True] == replayed[False]
    assert len(replayed[False]) >= 100


@pytest.mark.parametrize("chip", DEVICES)
def test_the_csv_converter_reads_the_configuration_in_force_stored_again_as_the_replay_does(captures, tmp_path,
                                                                                             chip):
    converted = {}
    for again in (False, True):
        path = restored(captures[chip], tmp_path / f"{again}.bin", again)
        with open(tabulant(str(path), str(path) + ".csv"), newline="") as f:
            converted[again] = list(csv.DictReader(f))
    assert converted[True] == converted[False]
    assert sum(row["type"] == "parsed" for row in converted[False]) >= 100


@pytest.mark.parametrize("chip", DEVICES)
def test_a_connected_device_that_does_not_stream_lends_its_context_and_gets_it_back(captures, chip):
    capture = captures[chip]
    worker, ctx = capture.worker, capture.ctx
    before = (ctx.dump_replay_config(), ctx.hasInit(), ctx._stream_start_ts_ms, ctx._stream_start_ts_sec,
              ctx._stream_first_delay_ms, ctx._published_sigframe_msgs)
    messages = replay(worker, capture.path, mac=capture.mac)
    reply = result(messages)
    assert reply["success"] is True and reply["result"].endswith(" (skipped 0)")  # the live configuration serves
    assert reply["published_data_msgs"] == sum(m["type"] == "sigframe" for m in messages)
    check_as_live(capture, blocks_of(messages))
    after = (ctx.dump_replay_config(), ctx.hasInit(), ctx._stream_start_ts_ms, ctx._stream_start_ts_sec,
             ctx._stream_first_delay_ms, ctx._published_sigframe_msgs - reply["published_data_msgs"])
    assert after == before and not ctx.isDataTransfering
    assert worker._data_ctxs[capture.mac] is ctx and worker._replay_controls == {}

    # Streaming, it is refused and nothing changes.
    async def streaming():
        await ctx.start_streaming()
        try:
            await worker._handle_command({"type": "replay_bin", "cmd_id": "s", "device_mac": capture.mac,
                                          "path": capture.path})
        finally:
            await ctx.stop_streaming()
            await asyncio.sleep(0.1)

    asyncio.run(streaming())
    reply = result(queued(worker), "s")
    assert (reply["success"], reply["result"]) == (
        False, "Error: device is streaming, stop data notification before replay")
    assert "published_data_msgs" not in reply and ctx.dump_replay_config() == before[0]


@pytest.fixture
def native_stack(monkeypatch):
    monkeypatch.setenv("CORVIX_BLE_BACKEND", "bleak")
    monkeypatch.delenv("CORVIX_BUMBLE_TRANSPORT", raising=False)


def test_a_spawned_worker_replays_a_capture_through_its_queues(captures, native_stack, tmp_path, capfd):
    capture = captures["RFSTAR"]
    with SpawnedWorker(str(tmp_path)) as worker:
        assert worker.next_result()["type"] == "backend_info"
        worker.send(type="replay_bin", cmd_id="r", device_mac=capture.mac, path=capture.path, realtime=False)
        reply = worker.wait_for(lambda m: m["type"] == "command_result")
        assert reply["success"] is True and reply["result"].startswith("OK: replayed ")
        data = []
        deadline = time.monotonic() + 10
        while len(data) < reply["published_data_msgs"] and time.monotonic() < deadline:
            data.extend(drain(worker.data))
            time.sleep(0.02)
        assert len(data) == reply["published_data_msgs"]
        assert {m["type"] for m in data} == {"sigframe"} and {m["device_mac"] for m in data} == {capture.mac}
        check_as_live(capture, blocks_of(data))
        # A replay still running when the worker ends: it ends with it, quietly.
        worker.send(type="replay_bin", cmd_id="t", device_mac=capture.mac, path=capture.path)
        time.sleep(0.3)
        assert worker.terminate() == 0
        assert not [m for m in worker.seen if m["type"] == "error"]
    assert capfd.readouterr().err == ""
