"""The controller's recording tools: a recording's summary, its CSV conversion, and its
replay through the worker with pause, resume and stop. Summaries are read from recordings
written here record by record; replays run against a spawned worker (a replay needs no
device) and, where the worker's answers are to be chosen, against a worker played from
the test's thread on the host's queues."""

from __future__ import annotations

import functools
import os
import struct
import subprocess
import sys
import threading
import time

import pytest

from fleetdesk_support import controller  # noqa: F401  (fixture)
from kit_log import kit_log  # noqa: F401  (fixture)
from radiodock_support import PlayedWorker, next_command, reply_to, wait_until
from sensor import radiodock
from sensor.peerstub import BLEDevice
from sensor.scrivlet import Scrivlet
from sensor.tapewright import (BIN_RECORD_CONFIG, BIN_RECORD_DATA, BIN_RECORD_EVENT, BIN_RECORD_HEADER,
                               encode_bin_config)
from tabulant_recording import (DAMAGED, DAMAGED_LENGTHS, DATA_RECORDS, TVZ_EEG, TVZ_MAC, Recording, config,
                                damage_text, damaged_recording, data_run_recording, eeg_packages, golden_recording,
                                zero_tail_text)

CONFIG = encode_bin_config(config(TVZ_MAC, 0, False, TVZ_EEG))


def record(kind: int, ts: int, payload: bytes) -> bytes:
    return struct.pack("<BQI", kind, ts, len(payload)) + payload


def header(first: int, last: int) -> bytes:
    return record(BIN_RECORD_HEADER, 0, struct.pack("<QQ", first, last))


def config_of_version(version: int) -> bytes:
    return CONFIG[:4] + struct.pack("<I", version) + CONFIG[8:]


def data(ts: int) -> bytes:
    return record(BIN_RECORD_DATA, ts, b"\x10\x00\x00\x01")


def controller_lines(kit_log, level=None) -> list[str]:
    return kit_log.messages(level, tag="Fleetdesk")


# --- getBinFileInfo ------------------------------------------------------------------------

@pytest.mark.parametrize("content, duration", [
    # The data's span, whatever the header says.
    (header(100, 700) + record(BIN_RECORD_CONFIG, 1, CONFIG) + data(100) + data(700), 0.6),
    (header(100, 700) + record(BIN_RECORD_CONFIG, 1, CONFIG), 0.0),
    (header(0, 0) + record(BIN_RECORD_CONFIG, 1, CONFIG) + data(1000) + data(2000) + data(4500), 3.5),
    (record(BIN_RECORD_CONFIG, 1, CONFIG) + data(1000), 0.0),
    (header(700, 100) + record(BIN_RECORD_CONFIG, 1, CONFIG), 0.0),
    (header(500, 500) + record(BIN_RECORD_CONFIG, 1, CONFIG) + data(1000) + data(9000), 8.0),
    # a header of 12 bytes is a header too
    (record(BIN_RECORD_HEADER, 0, bytes(12)) + record(BIN_RECORD_CONFIG, 1, CONFIG) + data(1000) + data(2000), 1.0),
    # an export a full disk cut short: the header is the whole capture's, 40 s
    (header(1000, 41000) + record(BIN_RECORD_CONFIG, 1, CONFIG) + b"".join(data(1000 + 500 * i) for i in range(47))
     + data(24500)[:9], 23.0),
    # recordings appended one after the other: their data together, and between them the
    # wait of a real-time replay, at most 5 s
    (header(1000, 3000) + record(BIN_RECORD_CONFIG, 1, CONFIG) + data(1000) + data(3000)
     + header(10000, 10500) + record(BIN_RECORD_CONFIG, 10000, CONFIG) + data(10000) + data(10500), 7.5),
    (header(1000, 3000) + record(BIN_RECORD_CONFIG, 1, CONFIG) + data(1000) + data(3000)
     + header(0, 0) + data(4000) + data(4500) + header(0, 0) + header(0, 0) + data(4200), 3.5),
    # data out of order: never negative
    (record(BIN_RECORD_CONFIG, 1, CONFIG) + data(5000) + data(1000), 0.0),
    # cut short in the last record: what came before counts
    (header(0, 0) + record(BIN_RECORD_CONFIG, 1, CONFIG) + data(1000) + data(3000) + data(9000)[:-2], 2.0),
    (header(0, 0) + record(BIN_RECORD_CONFIG, 1, CONFIG) + data(1000) + data(3000) + data(9000)[:7], 2.0),
], ids=["header", "header-without-data", "unclosed-header", "one-data", "header-backwards", "header-zero-span",
        "short-header", "cut-export", "appended", "appended-close", "data-backwards", "cut-payload", "cut-header"])
def test_summary_and_duration(controller, tmp_path, content, duration):
    path = tmp_path / "r.bin"
    path.write_bytes(content)
    info = controller.getBinFileInfo(str(path))
    assert info["device_mac"] == TVZ_MAC and info["device_name"] == "EMU-01" and info["version"] == 3
    assert info["replay_duration"] == pytest.approx(duration) and type(info["replay_duration"]) is float
    assert controller.getBinFileInfo(str(path)) is not info  # the caller's own map


def test_the_first_configuration_that_decodes_is_the_summary(controller, tmp_path, kit_log):
    second = encode_bin_config(config("C0:EE:00:00:24:07", 1, True, TVZ_EEG))
    path = tmp_path / "r.bin"
    path.write_bytes(record(BIN_RECORD_CONFIG, 1, config_of_version(9)) + record(BIN_RECORD_CONFIG, 2, config_of_version(0))
                     + record(BIN_RECORD_CONFIG, 2, b"BCFG")  # too short for a block
                     + record(BIN_RECORD_CONFIG, 3, second) + record(BIN_RECORD_CONFIG, 4, CONFIG))
    assert controller.getBinFileInfo(str(path))["device_mac"] == "C0:EE:00:00:24:07"
    assert not controller_lines(kit_log)  # no line of its own


@pytest.mark.parametrize("content", [
    b"",
    header(100, 700) + data(100) + data(700),
    record(BIN_RECORD_CONFIG, 1, config_of_version(9)) + data(1),
    record(BIN_RECORD_CONFIG, 1, CONFIG)[:-1],
    struct.pack("<BQI", BIN_RECORD_CONFIG, 0, 64 * 1024 * 1024 + 1) + CONFIG,
], ids=["empty", "header-and-data", "unsupported-version", "cut-config", "oversized-config"])
def test_no_usable_configuration_is_no_summary(controller, tmp_path, content):
    path = tmp_path / "r.bin"
    path.write_bytes(content)
    assert controller.getBinFileInfo(str(path)) is None


@pytest.mark.parametrize("length, why", DAMAGED_LENGTHS)
def test_a_damaged_length_ends_the_summary_before_its_record_with_a_warning_that_says_where(
        controller, tmp_path, kit_log, length, why):
    path, at = damaged_recording(tmp_path / "r.bin", length)
    info = controller.getBinFileInfo(path)
    assert info["device_mac"] == TVZ_MAC and info["replay_duration"] == pytest.approx((DAMAGED - 1) / 1000)
    assert controller_lines(kit_log, "WARNING") == [
        f"getBinFileInfo: {damage_text(path, at, length, why)}: the rest of the recording is not read"]


def test_records_of_kinds_this_version_does_not_know_are_read_past_by_the_summary(controller, tmp_path, kit_log):
    path, _ = damaged_recording(tmp_path / "r.bin", foreign=True)
    assert controller.getBinFileInfo(path)["replay_duration"] == pytest.approx((DATA_RECORDS - 1) / 1000)
    assert controller_lines(kit_log, "WARNING") == []


@pytest.mark.parametrize("zeros", [12, 4096])
def test_zeros_a_crash_left_after_the_last_data_record_keep_it_in_the_summary(controller, tmp_path, kit_log, zeros):
    path, _ = damaged_recording(tmp_path / "r.bin", stopped=False, zeros=zeros)
    assert controller.getBinFileInfo(path)["replay_duration"] == pytest.approx((DATA_RECORDS - 1) / 1000)
    assert controller_lines(kit_log, "WARNING") == ([] if zeros < 13 else [
        f"getBinFileInfo: {zero_tail_text(path, zeros)}: the rest of the recording is not read"])


def test_a_last_record_cut_short_ends_the_summary_quietly(controller, tmp_path, kit_log):
    path, _ = damaged_recording(tmp_path / "r.bin", cut=True)
    assert controller.getBinFileInfo(path)["replay_duration"] == pytest.approx((DATA_RECORDS - 2) / 1000)
    assert controller_lines(kit_log, "WARNING") == []


def test_a_header_record_longer_than_its_time_stamps_is_damage(controller, tmp_path, kit_log):
    path = tmp_path / "r.bin"
    path.write_bytes(record(BIN_RECORD_HEADER, 0, bytes(17)) + record(BIN_RECORD_CONFIG, 1, CONFIG) + data(1000))
    assert controller.getBinFileInfo(str(path)) is None
    assert controller_lines(kit_log, "WARNING") == [
        f"getBinFileInfo: {path}: damaged record at offset 0 (length 17 is too long: HEADER records "
        "hold at most 16 bytes; no whole record comes before it): the rest of the recording is not read"]


def test_paths_that_name_no_recording(controller, tmp_path):
    (tmp_path / "link").symlink_to(tmp_path / "gone.bin")
    for path in ("", str(tmp_path / "missing.bin"), str(tmp_path), str(tmp_path / "link"), "a\0b", "\udcff.bin"):
        assert controller.getBinFileInfo(path) is None
    with pytest.raises(TypeError, match="file_path"):
        controller.getBinFileInfo(tmp_path / "r.bin")


def test_summary_of_a_converter_recording_and_an_unreadable_one(controller, tmp_path):
    path = golden_recording(tmp_path / "g.bin")
    info = controller.getBinFileInfo(path)
    assert info["device_mac"] == TVZ_MAC and info["replay_duration"] == pytest.approx(0.087)
    if os.geteuid() != 0:  # root reads whatever the mode says
        os.chmod(path, 0)
        assert controller.getBinFileInfo(path) is None


# --- parseTabulant -------------------------------------------------------------------------

def test_the_converter_loads_on_the_first_conversion(tmp_path):
    probe = ("import sys\nfrom sensor.fleetdesk import FleetdeskInstance as c\nassert 'sensor.tabulant' not in sys.modules\n"
             "try:\n    c.parseTabulant('missing.bin')\nexcept FileNotFoundError:\n    pass\n"
             "assert 'sensor.tabulant' in sys.modules\n")
    # Away from the source tree, whose package directory would stand in for the built one.
    subprocess.run([sys.executable, "-c", probe], check=True, timeout=60, cwd=tmp_path)


def test_conversion_paths(controller, tmp_path, kit_log):
    source = golden_recording(tmp_path / "g.bin")
    assert controller.parseTabulant(source) == str(tmp_path / "g.csv")
    assert controller.parseTabulant(source, "") == str(tmp_path / "g.csv")
    chosen = str(tmp_path / "out" / "x.csv")
    os.makedirs(os.path.dirname(chosen))
    assert controller.parseTabulant(source, chosen) == chosen
    assert open(chosen).read() == open(tmp_path / "g.csv").read() != ""
    assert controller_lines(kit_log, "INFO") == [f"parseTabulant called: {source} -> None",
                                                 f"parseTabulant called: {source} -> ",
                                                 f"parseTabulant called: {source} -> {chosen}"]


def test_conversion_of_a_missing_recording_raises_after_its_line(controller, tmp_path, kit_log):
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(FileNotFoundError, match="^bin file not found: " + missing):
        controller.parseTabulant(missing)
    with pytest.raises(FileNotFoundError, match="^bin file not found: $"):
        controller.parseTabulant("", str(tmp_path / "x.csv"))
    assert controller_lines(kit_log) == [f"parseTabulant called: {missing} -> None",
                                         f"parseTabulant called:  -> {tmp_path / 'x.csv'}"]
    for args, name in [((b"g.bin",), "bin_path"), (("g.bin", 3), "csv_path")]:
        with pytest.raises(TypeError, match=name):
            controller.parseTabulant(*args)
    assert not os.path.exists(tmp_path / "x.csv")


# --- replay against a played worker --------------------------------------------------------

@pytest.fixture
def played(controller, monkeypatch):
    """The controller whose host, once started, talks to a worker the test plays."""
    monkeypatch.setattr(radiodock, "Radiohive", PlayedWorker)
    return controller


def in_thread(function, *args, **kwargs):
    out = []
    thread = threading.Thread(target=lambda: out.append(function(*args, **kwargs)))
    thread.start()
    return thread, out


def timed_recording(path, first: int, last: int) -> str:
    """A recording whose header gives (last - first) / 1000 seconds."""
    path.write_bytes(header(first, last) + record(BIN_RECORD_CONFIG, first, CONFIG) + data(first) + data(last))
    return str(path)


@pytest.mark.parametrize("duration_ms, realtime, timeout, wait", [
    (10_000, True, None, 60.0),
    (100_000, True, None, 130.0),
    (100_000, False, None, 600.0),
    (100_000, True, 5, 5.0),
])
def test_the_request_and_its_reply_wait(played, tmp_path, monkeypatch, duration_ms, realtime, timeout, wait):
    monkeypatch.chdir(tmp_path)
    timed_recording(tmp_path / "r.bin", 1000, 1000 + duration_ms)
    thread, out = in_thread(played.replayBinFile, "r.bin", realtime=realtime, timeout=timeout)
    cmd = next_command(played._radiodock)
    # The worker is told the host's wait, and answers within it.
    assert cmd["reply_within"] == wait
    assert {k: cmd[k] for k in ("type", "path", "realtime", "device_mac")} == {
        "type": "replay_bin", "path": str(tmp_path / "r.bin"), "realtime": realtime, "device_mac": TVZ_MAC}
    reply_to(played._radiodock, cmd, result="OK: replayed 1 packets (skipped 0)", published_data_msgs=0)
    thread.join(5)
    assert out == [played.getSensor(TVZ_MAC)] and out[0] is not None


def test_replay_data_reaches_the_callback_before_the_call_returns(played, tmp_path, kit_log):
    path = timed_recording(tmp_path / "r.bin", 1000, 2000)
    device = played.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    got, states = [], []

    def slow(_device, blocks):
        time.sleep(0.02)  # an application's callback that takes its time
        got.append((blocks, bool(out)))  # and whether the replay had returned when it ran

    device.onDataCallback = slow
    device.onDataTransferStateChange = lambda d, on: states.append(on)
    thread, out = in_thread(played.replayBinFile, path, realtime=False)
    cmd = next_command(played._radiodock)
    assert device.isDataTransfering
    reply_to(played._radiodock, cmd, result="OK: replayed 3 packets (skipped 0)", published_data_msgs=3)
    time.sleep(0.2)
    assert thread.is_alive() and device.isDataTransfering  # the data is still on its way
    for i in range(3):
        played._radiodock._data_queue.put({"type": "sigframe", "device_mac": TVZ_MAC, "data": [f"block {i}"]})
    thread.join(5)
    assert out == [device] and not device.isDataTransfering
    assert got == [(["block 0"], False), (["block 1"], False), (["block 2"], False)]
    wait_until(lambda: states == [True, False])
    assert controller_lines(kit_log)[-1] == "replayBinFile finished: OK: replayed 3 packets (skipped 0)"
    assert controller_lines(kit_log, "WARNING") == []


def test_a_replay_started_in_the_devices_own_data_callback_returns(played, tmp_path, kit_log):
    path = timed_recording(tmp_path / "r.bin", 1000, 2000)
    device = played.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    dock, got, inner = played._radiodock, [], []

    def replay_again(_device, blocks):
        got.append(blocks)
        if len(got) == 1:  # its data can only follow this callback
            inner.append(played.replayBinFile(path, sensor=device, realtime=False))

    device.onDataCallback = replay_again
    thread, out = in_thread(played.replayBinFile, path, realtime=False)
    for block in ("outer", "inner"):
        reply_to(dock, next_command(dock), result="OK: replayed 1 packets (skipped 0)", published_data_msgs=1)
        dock._data_queue.put({"type": "sigframe", "device_mac": TVZ_MAC, "data": [block]})
    thread.join(10)
    assert out == [device] and inner == [device] and got[0] == ["outer"]
    wait_until(lambda: got == [["outer"], ["inner"]])
    assert controller_lines(kit_log, "WARNING") == [
        f"replayBinFile called in a data callback of {TVZ_MAC}: its data reach the callback after this call has "
        "returned"]


def test_a_data_task_its_pool_runs_without_the_callback_is_not_waited_for(played, tmp_path, kit_log):
    # A pool's task may be run with None in any argument: it ends all the same, and the
    # replay does not wait out its bound for it. Its data did not reach the callback.
    path = timed_recording(tmp_path / "r.bin", 1000, 2000)
    device = played.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    device.onDataCallback = lambda _device, blocks: None
    pool, dock = device._data_callback_executor, played._radiodock
    submit = pool.submit
    pool.submit = lambda task: submit(functools.partial(task.func, task.args[0], None, *task.args[2:]))
    thread, out = in_thread(played.replayBinFile, path, realtime=False, timeout=60)
    reply_to(dock, next_command(dock), result="OK: replayed 2 packets (skipped 0)", published_data_msgs=2)
    for block in ("a", "b"):
        dock._data_queue.put({"type": "sigframe", "device_mac": TVZ_MAC, "data": [block]})
    thread.join(30)
    assert out == [None] and controller_lines(kit_log, "WARNING") == []
    assert controller_lines(kit_log, "ERROR") == [
        f"replayBinFile: the wait for the data of {path} ended with 2 data blocks not through the data callback"]


def test_a_replay_whose_data_a_slower_callback_has_not_had_within_its_wait_fails(played, tmp_path, kit_log):
    path = timed_recording(tmp_path / "r.bin", 1000, 2000)
    device = played.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    went_on, got = threading.Event(), []

    def slower(_device, blocks):
        went_on.wait(30)  # until the replay has answered
        got.extend(blocks)

    device.onDataCallback = slower
    dock = played._radiodock
    thread, out = in_thread(played.replayBinFile, path, realtime=False, timeout=4)
    reply_to(dock, next_command(dock), result="OK: replayed 3 packets (skipped 0)", published_data_msgs=3)
    for i in range(3):
        dock._data_queue.put({"type": "sigframe", "device_mac": TVZ_MAC, "data": [f"block {i}", "more"]})
    thread.join(30)
    went_on.set()
    assert out == [None] and not device.isDataTransfering
    assert controller_lines(kit_log, "ERROR") == [
        f"replayBinFile: the wait for the data of {path} ended with 6 data blocks not through the data callback"]
    assert "replayBinFile finished" not in " ".join(controller_lines(kit_log, "INFO"))


def test_data_a_stop_dropped_while_a_slow_callback_ran_do_not_fail_the_next_replay(played, tmp_path, kit_log):
    path = timed_recording(tmp_path / "r.bin", 1000, 2000)
    device = played.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    held, go, got = threading.Event(), threading.Event(), []

    def slow(_device, blocks):
        if blocks == ["live 0"]:
            held.set()
            go.wait(30)
        got.extend(blocks)

    device.onDataCallback = slow
    device._apply_start_notification_success()
    for i in range(3):
        device._on_subprocess_message({"type": "sigframe", "device_mac": TVZ_MAC, "data": [f"live {i}"]})
    assert held.wait(10)
    device._apply_stop_notification_success()  # the two queued behind the first are dropped
    dock = played._radiodock
    thread, out = in_thread(played.replayBinFile, path, realtime=False, timeout=30)
    reply_to(dock, next_command(dock), result="OK: replayed 2 packets (skipped 0)", published_data_msgs=2)
    go.set()
    for block in ("a", "b"):
        dock._data_queue.put({"type": "sigframe", "device_mac": TVZ_MAC, "data": [block]})
    thread.join(30)
    assert out == [device] and got == ["live 0", "a", "b"]
    assert controller_lines(kit_log, "ERROR") == []


def test_a_replay_whose_host_stops_before_its_data_arrive_fails_at_once(played, tmp_path, kit_log):
    # The host's stop, not terminate's (the controller's flag set meanwhile does not make it one).
    path = timed_recording(tmp_path / "r.bin", 1000, 2000)
    device = played.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    dock = played._radiodock
    thread, out = in_thread(played.replayBinFile, path, realtime=False)
    reply_to(dock, next_command(dock), result="OK: replayed 3 packets (skipped 0)", published_data_msgs=3)
    dock._data_queue.put({"type": "sigframe", "device_mac": TVZ_MAC, "data": ["block 0"]})
    wait_until(lambda: device._received_sigframe_msgs == 1)
    played._terminated = True
    dock.stop()
    thread.join(10)  # not the 30 s the rest would be waited for
    assert out == [None] and not device.isDataTransfering
    assert controller_lines(kit_log, "ERROR") == [
        f"replayBinFile: the wait for the data of {path} ended with 2 of its 3 data messages not arrived"]


def test_a_replay_into_a_device_object_without_the_controllers_host_says_why(played, tmp_path, kit_log):
    from sensor.probeline import Probeline
    from sensor.radiodock import Radiodock

    path = timed_recording(tmp_path / "r.bin", 1000, 2000)
    for host, why in [(None, "has no worker host"), (Radiodock(), "has a worker host other than the controller's")]:
        device = Probeline(device=BLEDevice("EMU-01", TVZ_MAC, 0), radiodock=host)
        states = []
        device.onDataTransferStateChange = lambda d, on: states.append(on)
        assert played.replayBinFile(path, sensor=device) is None
        assert controller_lines(kit_log, "ERROR")[-1] == (
            f"replayBinFile: the device object of {TVZ_MAC} {why}, so no request can reach the worker: replay into "
            "one the controller made (requireSensor, getSensor)")
        assert not device.isDataTransfering and states == []
    assert controller_lines(kit_log, "WARNING") == [] and not played._radiodock_started


def test_a_replay_without_a_reply_is_a_failure(played, tmp_path, kit_log):
    path = timed_recording(tmp_path / "r.bin", 1000, 2000)
    device = played.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    assert played.replayBinFile(path, timeout=0.3) is None
    assert not device.isDataTransfering
    assert controller_lines(kit_log, "WARNING") == [
        "replayBinFile: no result within timeout=0.3s, replay may still be running"]
    assert next_command(played._radiodock)["type"] == "replay_bin"


def test_a_refused_replay_gives_the_flag_back(played, tmp_path, kit_log):
    path = timed_recording(tmp_path / "r.bin", 1000, 2000)
    device = played.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    device._set_data_transfering(True)
    refusal = "Error: device is streaming, stop data notification before replay"
    thread, out = in_thread(played.replayBinFile, path)
    cmd = next_command(played._radiodock)
    reply_to(played._radiodock, cmd, success=False, result=refusal)
    played._radiodock._result_queue.put({"type": "command_result", "cmd_id": "late", "success": True})
    thread.join(5)
    assert out == [None] and device.isDataTransfering
    assert controller_lines(kit_log, "ERROR") == ["replayBinFile failed: " + refusal]


def test_an_error_of_the_request_reaches_the_caller_after_the_flag_is_back(played, tmp_path):
    from sensor.probeline import Probeline

    class Failing(Probeline):
        def _send_cmd_sync(self, cmd, timeout=10.0):
            assert self.isDataTransfering
            raise RuntimeError("request failed")

    device = Failing(device=BLEDevice("EMU-01", TVZ_MAC, 0), radiodock=played._radiodock)
    with pytest.raises(RuntimeError, match="request failed"):
        played.replayBinFile(timed_recording(tmp_path / "r.bin", 1000, 2000), sensor=device)
    assert not device.isDataTransfering


def test_the_published_messages_that_never_arrive_are_waited_for_and_reported(kit_log):
    from sensor.fleetdesk import Fleetdesk

    class Counted:
        _received_sigframe_msgs = 7

    began = time.monotonic()
    assert Fleetdesk._wait_replay_data_arrived(Counted(), 5, 2, 5.0) is None
    assert time.monotonic() - began < 1
    Fleetdesk._wait_replay_data_arrived(Counted(), 5, 4, 0.2)
    assert time.monotonic() - began >= 0.2
    assert kit_log.messages("WARNING", tag="Fleetdesk") == [
        "replayBinFile: replay published 4 data messages but only 2 arrived within 0.2s"]


def test_refusals_before_any_request(played, tmp_path, kit_log):
    missing = str(tmp_path / "missing.bin")
    assert played.replayBinFile(missing) is None and played.replayBinFile("") is None
    assert not played._radiodock_started  # the worker is not started for them
    no_config = tmp_path / "data.bin"
    no_config.write_bytes(header(1, 2) + data(1) + data(2))
    no_mac = tmp_path / "nomac.bin"
    no_mac.write_bytes(record(BIN_RECORD_CONFIG, 1, encode_bin_config(config("", 0, False, TVZ_EEG))))
    assert played.replayBinFile(str(no_config)) is None and played.replayBinFile(str(no_mac)) is None
    assert played._probelines == {}
    assert controller_lines(kit_log, "ERROR") == [
        "replayBinFile: file not found: " + missing, "replayBinFile: file not found: ",
        f"replayBinFile: no config record in {no_config}", "replayBinFile: config record missing device_mac"]
    assert controller_lines(kit_log, "INFO")[0] == f"replayBinFile called: {missing} realtime=True"
    for args, name in [((b"r.bin",), "file_path"), ((str(no_mac), "AA"), "sensor"),
                       ((str(no_mac), None, True, "5"), "timeout")]:
        with pytest.raises(TypeError, match=name):
            played.replayBinFile(*args)
    with pytest.raises(ValueError, match="^timeout must be between"):
        played.replayBinFile(str(no_mac), timeout=float("nan"))


def test_replay_control_without_a_replay_to_reach(played, tmp_path, kit_log):
    device = played.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    assert played.pauseBinReplay(None) == "Error: no sensor"
    assert played.stopBinReplay(device) == "Error: BLE host not started"
    assert played.resumeBinReplay(device) == "Error: BLE host not started"
    played._radiodock_started = True  # marked started, but the host sends nothing: no reply
    assert played._setBinReplayPaused(device, 1) == "Error: Timeout"
    assert controller_lines(kit_log, "INFO")[1:] == [
        "setBinReplayPaused: True None", f"stopBinReplay: {TVZ_MAC}", f"setBinReplayPaused: False {TVZ_MAC}",
        f"setBinReplayPaused: True {TVZ_MAC}"]
    with pytest.raises(TypeError, match="sensor"):
        played.stopBinReplay("AA")


def test_replay_control_results_from_the_worker(played, tmp_path):
    device = played.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    played._ensure_radiodock()
    dock = played._radiodock
    for call, form, fields, answer in [
            (played.pauseBinReplay, {"type": "pause_replay_bin", "paused": True}, {"result": "OK"}, "OK"),
            (played.resumeBinReplay, {"type": "pause_replay_bin", "paused": False},
             {"success": False, "result": "Error: no replay running"}, "Error: no replay running"),
            (played.stopBinReplay, {"type": "stop_replay_bin"}, {"result": None}, "Error: Unknown error")]:
        thread, out = in_thread(call, device)
        cmd = next_command(dock)
        assert {k: cmd[k] for k in form} == form and cmd["device_mac"] == TVZ_MAC and cmd["reply_within"] == 10
        reply_to(dock, cmd, **fields)
        thread.join(5)
        assert out == [answer]


# --- replay through a spawned worker -------------------------------------------------------

def paced_recording(path, packages: int, gap_ms: int) -> str:
    """One configuration, then one package of a one-block-per-package stream every gap_ms."""
    r = Recording(path)
    stream = dict(TVZ_EEG, channel_count=1, sample_rate=1000, package_sample_count=1, min_package_sample_count=1,
                  resolution_bits=8, channel_mask=1, k=1.0)
    r.add(BIN_RECORD_CONFIG, 0, encode_bin_config(dict(config(TVZ_MAC, 0, False, stream), notify_data_flag=0x10000)))
    r.add(BIN_RECORD_EVENT, 0, b"stream_start")
    for i, package in enumerate(eeg_packages(stream, 0, packages)):
        r.add(BIN_RECORD_DATA, 1 + i * gap_ms, package)
    return r.close()


def test_replay_through_the_worker_makes_the_device_and_feeds_its_callback(controller, tmp_path, kit_log):
    path = data_run_recording(tmp_path / "r.bin", 12)
    device = controller.replayBinFile(path, realtime=False)
    # Made for the recording's MAC and registered, though no callback took this replay's data.
    assert device is controller.getSensor(TVZ_MAC) and device.BLEDevice.Name == "EMU-01"
    first = device._received_sigframe_msgs
    assert first > 0 and not device.isDataTransfering

    got = []
    device.onDataCallback = lambda d, blocks: got.extend(blocks)
    assert controller.replayBinFile(path, realtime=False) is device
    assert device._received_sigframe_msgs > first
    wait_until(lambda: len(got) == 12)
    assert [b.getChannelSample(0, 0).sampleIndex for b in got] == list(range(12))
    assert controller_lines(kit_log, "INFO")[-1] == "replayBinFile finished: OK: replayed 12 packets (skipped 0)"

    # A recording without configuration, given a device: the worker's refusal.
    bare = tmp_path / "bare.bin"
    bare.write_bytes(data(1) + data(2))
    assert controller.replayBinFile(str(bare), sensor=device, realtime=False) is None
    assert controller_lines(kit_log, "ERROR")[-1] == "replayBinFile failed: Error: no config record found in bin file"
    assert not device.isDataTransfering


def damage_lines(kit_log, directory) -> list[str]:
    """The lines naming damage in a recording: the application's, and the worker's in its log."""
    worker = [line.split("] ", 3)[3] for path in sorted(directory.glob("*.txt"))
              for line in path.read_text(encoding="utf-8").splitlines() if "[Radiohive]" in line]
    return [line for line in controller_lines(kit_log) + worker if "damaged record at offset" in line]


def test_a_replay_of_a_damaged_recording_names_the_damage_once(controller, tmp_path, kit_log, monkeypatch):
    monkeypatch.setattr(Scrivlet, "_file_output_enabled", True)  # the worker's lines in its file, whatever came before
    # Read to its damage by the worker, which says where the replay stopped.
    length, why = DAMAGED_LENGTHS[3].values  # above the format's limit
    path, at = damaged_recording(tmp_path / "r.bin", length)
    assert controller.replayBinFile(path, realtime=False) is controller.getSensor(TVZ_MAC)
    controller._radiodock.stop()  # its lines written out
    controller._radiodock_started = False
    assert damage_lines(kit_log, tmp_path) == [
        f"Replay bin damaged: {damage_text(path, at, length, why)}: the rest of the recording is not replayed"]
    # Damaged before its configuration: no request goes, so the application names the damage.
    kit_log.clear()
    early = tmp_path / "early.bin"
    early.write_bytes(record(BIN_RECORD_HEADER, 0, bytes(17)) + record(BIN_RECORD_CONFIG, 1, CONFIG) + data(1000))
    assert controller.replayBinFile(str(early), realtime=False) is None
    assert controller_lines(kit_log)[1:] == [
        f"getBinFileInfo: {early}: damaged record at offset 0 (length 17 is too long: HEADER records hold at most 16 "
        "bytes; no whole record comes before it): the rest of the recording is not read",
        f"replayBinFile: no config record in {early}"]


def settled_count(device, quiet: float = 0.3, limit: float = 10.0) -> int:
    """The device's count of data messages once it has not changed for `quiet` seconds."""
    deadline = time.monotonic() + limit
    count = device._received_sigframe_msgs
    while time.monotonic() < deadline:
        time.sleep(quiet)
        now = device._received_sigframe_msgs
        if now == count:
            return count
        count = now
    raise AssertionError("data kept arriving")


def test_pause_resume_and_stop_of_a_running_replay(controller, tmp_path, kit_log):
    path = paced_recording(tmp_path / "r.bin", packages=200, gap_ms=20)  # four seconds
    device = controller.requireSensor(BLEDevice("EMU-01", TVZ_MAC, 0))
    thread, out = in_thread(controller.replayBinFile, path, sensor=device)
    wait_until(lambda: device._received_sigframe_msgs >= 5, timeout=20)
    assert controller.pauseBinReplay(device) == "OK"
    held = settled_count(device)  # what was under way when the pause came has arrived
    time.sleep(0.5)
    assert device._received_sigframe_msgs == held and thread.is_alive()
    assert controller.resumeBinReplay(device) == "OK"
    wait_until(lambda: device._received_sigframe_msgs > held + 3)
    assert controller.stopBinReplay(device) == "OK"
    thread.join(10)
    assert out == [device] and not device.isDataTransfering
    finished = [line for line in controller_lines(kit_log, "INFO") if line.startswith("replayBinFile finished: ")]
    assert len(finished) == 1 and finished[0].startswith("replayBinFile finished: OK: replay stopped after ")
    assert controller.pauseBinReplay(device) == "Error: no replay running"
    assert controller.stopBinReplay(device) == "Error: no replay running"
