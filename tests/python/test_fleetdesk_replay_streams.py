"""Recordings the simulated sensor (a device of each chip type) streamed through the public
API, replayed through the public API: every stream a recording holds reaches the device's
data callback at either speed, each with its own time, as the live run received it and as
the CSV converter reads the file. One recording holds two starts and stops appended, the
other a stream whose link dropped and came back."""

from __future__ import annotations

import csv
import time

import pytest

from fleetdesk_support import controller, controller_on_sensor, emulator, emulator_process, virtual_dongles  # noqa: F401
from radiodock_support import wait_until

# One device of each chip type: the universal stream's device answers its start request on
# the data characteristic, so its recording holds that answer among the data.
MACS = {"TVZ": "C0:EE:00:00:31:01", "RFSTAR": "C0:EE:00:00:31:02"}
EMULATOR_ARGS = ["--device", f"chip=TVZ,name=FD-REPLAY,mac={MACS['TVZ']},kinds=eeg",
                 "--device", f"chip=RFSTAR,name=FD-REPLAY-R,mac={MACS['RFSTAR']},kinds=emg"]
BLOCKS = 8  # per stream
# Samples per block: one package of the device's, so that a stall, which may come a package
# later than the blocks waited for, always ends a stream on a whole block: samples short of
# a block would wait in the decoder for the next package.
PACKAGE = {"TVZ": 10, "RFSTAR": 8}
STALL_SECONDS = 60.0  # longer than any wait here: a stop or a dropped link ends it


def sample_positions(blocks):
    return sum(len(block.channelSamples[0]) for block in blocks)


def stream_then_stall(emulator, mac, blocks):
    """BLOCKS more blocks, then the device holds its packages back, so that what the
    recording holds of this stream is what arrived: every sample the device sent, once
    decoded and handed to the callback."""
    wait_until(lambda: len(blocks) >= BLOCKS, timeout=20)
    reply = emulator.call("stall", device=mac, seconds=STALL_SECONDS)
    [sent] = reply.pop("streams").values()
    assert reply == {"stalled_for": STALL_SECONDS}
    wait_until(lambda: sample_positions(blocks) >= sent["samples"], timeout=20)
    assert sample_positions(blocks) == sent["samples"]


def anchors(block):
    """The block's stream-start fields: its start, in milliseconds (low 32 bits) and seconds,
    and its first package's delay."""
    return block.getStartTimeStamp(), block.getStartTimeSec(), block.getDelay()


def samples(blocks):
    return [(s.sampleIndex, s.absTimeStampInSec) for block in blocks for s in block.channelSamples[0]]


@pytest.mark.parametrize("chip", MACS)
@pytest.mark.parametrize("case", ["sessions", "dropped link"])
def test_every_stream_of_a_recording_replays_as_it_was_received(controller_on_sensor, emulator, tmp_path, case,
                                                                 chip):
    kit, mac = controller_on_sensor, MACS[chip]
    wait_until(lambda: mac in [record.Address for record in kit.scan(800)], timeout=30)
    device = kit.getSensor(mac)
    got = []
    device.onDataCallback = lambda _device, blocks: got.extend(blocks)
    path = str(tmp_path / "r.bin")
    assert device.connect() is True and device.init(PACKAGE[chip], 0) is True
    assert device.setParam("DEBUG_BLE_DATA_PATH", path) == "OK"
    live = []
    assert device.startDataNotification() is True
    stream_then_stall(emulator, mac, got)
    live.append(got[:])
    got.clear()
    if case == "sessions":
        assert device.stopDataNotification() is True
        assert device.startDataNotification() is True
    else:
        assert emulator.call("drop_link", device=mac) is True
        wait_until(lambda: device.isDataTransfering and not device._resume_pending, timeout=20)
    stream_then_stall(emulator, mac, got)
    live.append(got[:])
    assert device.stopDataNotification() is True
    assert [block.channelSamples[0][0].sampleIndex for block in live[1]][0] == 0  # a stream of its own

    received = live[0] + live[1]
    with open(kit.parseTabulant(path), newline="") as f:
        rows = [(row["samples_info"], row["first_sample"].split("|")[4]) for row in csv.DictReader(f)
                if row["type"] == "parsed"]
    # Callbacks that take their time, as an application's do: every block has been through
    # one when the replay returns.
    for realtime, pause in ((False, 0.02), (True, 0.001)):
        replayed = []

        def slow(_device, blocks, pause=pause, replayed=replayed):
            time.sleep(pause)
            replayed.extend(blocks)

        device.onDataCallback = slow
        assert kit.replayBinFile(path, sensor=device, realtime=realtime) is device
        got = replayed[:]
        assert len(got) == len(received) == len(rows)
        replayed, expected = samples(got), samples(received)
        assert [index for index, _ in replayed] == [index for index, _ in expected]
        assert [at for _, at in replayed] == pytest.approx([at for _, at in expected], abs=1e-3)
        assert [anchors(block) for block in got] == [anchors(block) for block in received]
        assert rows == [(str([len(channel) for channel in block.channelSamples]),
                         f"idx={block.channelSamples[0][0].sampleIndex}") for block in got]



FLOOD_SESSIONS = 15
FLOOD_BLOCKS = 4  # per stream: the first packages, which race the start, are what counts


def block_record(block):
    """All a block tells: its stream, losses and anchors, and every sample of every channel."""
    return (int(block.getKindtag()), block.getLostPackageCount(), anchors(block),
            [[(s.sampleIndex, s.data, s.rawData, s.isLost, s.absTimeStampInSec) for s in channel]
             for channel in block.channelSamples])


def replay(kit, device, path):
    replayed = []
    device.onDataCallback = lambda _device, blocks: replayed.extend(blocks)
    assert kit.replayBinFile(path, sensor=device, realtime=False) is device
    return [block_record(block) for block in replayed]


@pytest.mark.parametrize("chip", MACS)
def test_streams_started_at_the_flood_rate_replay_as_received(controller_on_sensor, emulator, tmp_path, chip):
    """A device that sends its first packages as soon as it is started: each stream's
    start and configuration are recorded before its data, so the replay and the CSV give
    every stream from its own first package, with the live start stamps. The last stream
    goes to a recording of its own, which begins with that stream."""
    kit, mac = controller_on_sensor, MACS[chip]
    wait_until(lambda: mac in [record.Address for record in kit.scan(800)], timeout=30)
    device = kit.getSensor(mac)
    got = []
    device.onDataCallback = lambda _device, blocks: got.extend(blocks)
    paths = [str(tmp_path / "sessions.bin"), str(tmp_path / "last.bin")]
    assert device.connect() is True and device.init(PACKAGE[chip], 0) is True
    assert emulator.call("rate", device=mac, flood=True)["flood"] is True
    received = []
    for session in range(FLOOD_SESSIONS):
        assert device.setParam("DEBUG_BLE_DATA_PATH", paths[session == FLOOD_SESSIONS - 1]) == "OK"
        got.clear()
        assert device.startDataNotification() is True
        wait_until(lambda: len(got) >= FLOOD_BLOCKS, timeout=20)
        reply = emulator.call("stall", device=mac, seconds=STALL_SECONDS)
        [sent] = reply["streams"].values()
        wait_until(lambda: sample_positions(got) >= sent["samples"], timeout=20)
        assert device.stopDataNotification() is True
        assert sample_positions(got) == sent["samples"]
        assert got[0].channelSamples[0][0].sampleIndex == 0 and not any(b.getLostPackageCount() for b in got)
        received.append([block_record(block) for block in got])

    earlier = [block for stream in received[:-1] for block in stream]
    with open(kit.parseTabulant(paths[0]), newline="") as f:
        rows = [(row["lost_count"], row["samples_info"], row["first_sample"].split("|")[4]) for row in
                csv.DictReader(f) if row["type"] == "parsed"]
    assert rows == [("0", str([len(channel) for channel in samples]), f"idx={samples[0][0][0]}")
                    for _, _, _, samples in earlier]
    assert replay(kit, device, paths[0]) == earlier
    assert replay(kit, device, paths[1]) == received[-1]
