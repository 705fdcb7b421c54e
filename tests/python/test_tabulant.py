"""The recording-to-CSV converter: a golden file of a small recording made here (both chip
types, commands, answers, events, data before and after the configurations, an ignored
configuration block), the bursts in which parsed rows follow the raw queue, the texts of
single cells against the interpreter's own (repr, datetime, the "replace" decoding, the csv
module's reading), the entry's checks and defaults, the waits for the decoder (streams
started again, a decoder that dies or stalls) and a conversion after the kit's shutdown."""

from __future__ import annotations

import asyncio
import csv
import datetime
import os
import pathlib
import random
import struct
import subprocess
import sys
import threading
import time

import pytest

import sensor
import sensor.kitbag as kitbag
import sensor.parsewell as P
import sensor.tabulant as T
from kit_log import kit_log  # noqa: F401
from sensor.armvale import Command, ResponseCode
from sensor.sigframe import Sample, Sigframe
from sensor.tapewright import (BIN_RECORD_CMD_RECV, BIN_RECORD_CMD_SEND, BIN_RECORD_EVENT, BIN_RECORD_PRECISE_TS,
                               encode_bin_config)
from tabulant_recording import (BIN_RECORD_CONFIG, BIN_RECORD_DATA, DAMAGED, DAMAGED_LENGTHS, DATA_RECORDS, DNF_EEG,
                                RFSTAR_MAC, T0, TVZ_EEG, TVZ_MAC, Recording, config, damage_text, damaged_recording,
                                data_run_recording, eeg_packages, eeg_stream, golden_recording, zero_tail_text)
from tools.emulator.protocol import UNIVERSAL_RESPONSE_START, universal_frame

GOLDEN = pathlib.Path(__file__).parent / "data" / "tabulant_golden.csv"
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sensor.__file__)))
# Central European time with its summer rule, written out: no zone database needed.
ZONE = "CET-1CEST,M3.5.0,M10.5.0/3"


@pytest.fixture
def zone(monkeypatch):
    monkeypatch.setenv("TZ", ZONE)
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def rows_of(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def watchdogs():
    return [t.name for t in threading.enumerate() if t.name.startswith("DataWatchdog-")]


def summary(kit_log):
    return [m for m in kit_log.messages("INFO", tag="Tabulant") if m.startswith("tabulant: ")]


# --- the module --------------------------------------------------------------------------------

def test_loading_binds_the_readers_and_starts_nothing(tmp_path):
    code = ("import sys, threading, sensor.tabulant as T, sensor.tapewright as W, sensor.armvale as A, "
            "sensor.scrivlet as S\n"
            "print('sensor.parsewell' in sys.modules, [t.name for t in threading.enumerate()],"
            " T.iter_bin_records is W.iter_bin_records, T.decode_bin_config is W.decode_bin_config,"
            " T.BIN_RECORD_EVENT == W.BIN_RECORD_EVENT, T.Command is A.Command, T.ResponseCode is A.ResponseCode,"
            " T.Scrivlet is S.Scrivlet)")
    out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT), cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert (out.stdout.strip(), out.stderr) == ("False ['MainThread'] True True True True True True", "")
    assert T._TAG == "Tabulant"
    assert T._CSV_HEADER == ["timestamp", "mac", "type", "raw_hex", "kindtag", "sample_rate", "channel_count",
                             "lost_count", "samples_info", "first_sample"]


# --- whole conversions ---------------------------------------------------------------------------

def test_the_golden_file(zone, tmp_path, kit_log):
    """A later configuration switches to the universal stream of another device: its data is
    decoded by the matching pump, every mac cell stays the first device's."""
    path = golden_recording(tmp_path / "golden.bin")
    before = asyncio.new_event_loop()
    asyncio.set_event_loop(before)
    try:
        assert T.tabulant(path) == str(tmp_path / "golden.csv")
        assert asyncio.get_event_loop() is before and not before.is_closed()
    finally:
        asyncio.set_event_loop(None)
        before.close()
    written = (tmp_path / "golden.csv").read_bytes()
    assert written == GOLDEN.read_bytes()
    count = written.count(b"\r\n") - 1 - written.count(b"\r\nstream")  # an event holds a line break
    assert summary(kit_log) == [f"tabulant: {path} -> {tmp_path / 'golden.csv'} ({count} rows)"]
    assert watchdogs() == []


def test_a_recording_converts_after_terminate_as_before_it(tmp_path):
    """The converter needs no part of the kit: an application that ends the kit and then
    converts its recordings gets the same file and the same summary as before."""
    path = golden_recording(tmp_path / "golden.bin")
    code = ("import sys, sensor.fleetdesk as F\n"
            "c, path = F.FleetdeskInstance, sys.argv[1]\n"
            "info = c.getBinFileInfo(path)\n"
            "c.parseTabulant(path, path + '.before.csv')\n"
            "c.terminate()\n"
            "c.parseTabulant(path, path + '.after.csv')\n"
            "print(c.getBinFileInfo(path) == info)\n")
    out = subprocess.run([sys.executable, "-c", code, path], env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TZ=ZONE),
                         cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (out.stdout, out.stderr) == ("True\n", "")
    assert (tmp_path / "golden.bin.after.csv").read_bytes() == (tmp_path / "golden.bin.before.csv").read_bytes() \
        == GOLDEN.read_bytes()


@pytest.mark.parametrize("records", [2000, 2001])
def test_parsed_rows_come_in_the_bursts_of_the_raw_queue(tmp_path, monkeypatch, records):
    """With 2000 data records the raw queue never fills: every raw row comes first, then
    every parsed row, stamped with the last record's time. The 2001st finds it full: the
    blocks of the first 2000 follow its raw row with its time, the last one comes at the end."""
    assert kitbag.BLEAK_DATA_QUEUE_MAXSIZE == 2000
    rows = rows_of(T.tabulant(data_run_recording(tmp_path / "run.bin", records)))[1:]
    kinds = "".join("r" if row[2] == "raw" else "p" for row in rows)
    raw_times = [row[0] for row in rows if row[2] == "raw"]
    if records == 2000:
        assert kinds == "r" * 2000 + "p" * 2000
        assert {row[0] for row in rows if row[2] == "parsed"} == {raw_times[-1]}
    else:
        assert kinds == "r" * 2001 + "p" * 2000 + "p"
        assert {row[0] for row in rows if row[2] == "parsed"} == {raw_times[-1]}
    assert [row[9].split("|")[4] for row in rows if row[2] == "parsed"] == [f"idx={i}" for i in range(records)]


@pytest.mark.parametrize("start", [(BIN_RECORD_EVENT, b"stream_start"),
                                   (BIN_RECORD_CMD_SEND, bytes([0x4F, 0x00, 0x00, 0x01, 0x00]))],
                         ids=["event", "subscription"])
def test_a_stream_started_again_is_counted_from_its_start(tmp_path, start):
    """The device counts a new stream's packages from 0: the old stream's data, still queued
    when the new one starts, are decoded as the old stream's, and the new one's samples
    count from 0 with nothing lost."""
    stream = eeg_stream(channels=1, rate=1000, samples=1, resolution=8, k=1.0)
    r = Recording(tmp_path / "restarted.bin")
    r.add(BIN_RECORD_CONFIG, 0, encode_bin_config(dict(config(TVZ_MAC, 0, False, stream), notify_data_flag=DNF_EEG)))
    kind, payload = start
    for at in (0, 100):
        r.add(kind, at + 1, payload)
        for i, package in enumerate(eeg_packages(stream, 0, 5)):
            r.add(BIN_RECORD_DATA, at + 2 + i, package)
        r.add(BIN_RECORD_EVENT, at + 50, b"stream_stop")
    rows = [row for row in rows_of(T.tabulant(r.close()))[1:] if row[2] == "parsed"]
    assert [(row[7], row[9].split("|")[4]) for row in rows] == [("0", f"idx={i}") for _ in range(2) for i in range(5)]


def test_the_data_callback_takes_blocks_from_python_as_any_callback(tmp_path, monkeypatch):
    """The converter's data callback takes the pump's blocks natively; called from Python it
    takes a list of blocks as any data callback would, and refuses what is no block."""
    decoding = P.ProbelineDataCtx._process_data

    async def pump(self, buf, on_data, on_error=None):
        on_data([block_with(data=0.5, index=250)])
        with pytest.raises(TypeError):
            on_data([object()])
        return await decoding(self, buf, on_data, on_error)

    monkeypatch.setattr(P.ProbelineDataCtx, "_process_data", pump)
    rows = rows_of(T.tabulant(data_run_recording(tmp_path / "run.bin", 3)))[1:]
    assert [row[2] for row in rows] == ["raw"] * 3 + ["parsed"] * 4
    assert rows[3][9].startswith("data=0.5|raw=0|imp=0.0|sat=0.0|idx=250|ts=500|")
    assert [row[9].split("|")[4] for row in rows[4:]] == ["idx=0", "idx=1", "idx=2"]


def test_blocks_read_in_place_take_from_the_pool_what_rebuilt_blocks_take(tmp_path, monkeypatch):
    """The row writer reads the decoder's blocks in place; the context's pool still gives up a
    block, and a sample per sample, for each, as a rebuild would."""
    decoding = P.ProbelineDataCtx._process_data
    contexts = []

    async def pump(self, buf, on_data, on_error=None):
        contexts.append(self)
        return await decoding(self, buf, on_data, on_error)

    monkeypatch.setattr(P.ProbelineDataCtx, "_process_data", pump)
    rows = rows_of(T.tabulant(data_run_recording(tmp_path / "run.bin", 3)))[1:]
    assert [row[2] for row in rows] == ["raw"] * 3 + ["parsed"] * 3
    pool = contexts[0]._object_pool
    assert (len(pool._framevault), len(pool._sample_pool)) == (32 - 3, 1024 - 3)


YEAR_37705 = 1_127_700_000_000_000  # milliseconds: a time stamp a flipped bit could give


@pytest.mark.parametrize("kind, ts, payload", [
    (BIN_RECORD_DATA, YEAR_37705, b"\x10\x00\x03"),
    (BIN_RECORD_EVENT, 2 ** 64 - 1, b"stream_stop"),
    (BIN_RECORD_CONFIG, 2 ** 62, b"\x00" * 1024),  # no row of its own, but the latest time
    (BIN_RECORD_PRECISE_TS, 2 ** 62, b"\x00" * 8),
])
def test_a_record_whose_time_no_calendar_shows_ends_the_conversion_with_a_warning(tmp_path, monkeypatch, kit_log,
                                                                                  kind, ts, payload):
    """Damage, as a record cut short is to the readers: the rows before it are written (the
    blocks decoded so far included), nothing after it, and a warning names the file and
    where the damaged record starts."""
    stream = eeg_stream(channels=1, rate=1000, samples=1, resolution=8, k=1.0)
    packages = eeg_packages(stream, 0, 5)
    r = Recording(tmp_path / "damaged.bin")
    r.add(BIN_RECORD_CONFIG, 0, encode_bin_config(dict(config(TVZ_MAC, 0, False, stream), notify_data_flag=DNF_EEG)))
    for i, package in enumerate(packages[:3]):
        r.add(BIN_RECORD_DATA, 1 + i, package)
    offset = r.writer.write_record(kind, payload, ts)
    for i, package in enumerate(packages[3:]):
        r.add(BIN_RECORD_DATA, 10 + i, package)
    r.add(BIN_RECORD_EVENT, 20, b"disconnect")
    path = r.close()
    rows = rows_of(T.tabulant(path))[1:]
    assert [row[2] for row in rows] == ["raw"] * 3 + ["parsed"] * 3
    assert {row[0] for row in rows[3:]} == {T._ts_str(1_700_000_000_003)}  # the last good record's time
    [warning] = kit_log.messages("WARNING", tag="Tabulant")
    assert warning.startswith(f"tabulant: {path}: damaged record at offset {offset} (")
    last_whole = offset - 13 - len(packages[2])
    assert warning.endswith(f"; the last whole record is the DATA record at {last_whole}): "
                            "the rest of the recording is not converted")
    assert [m for level, _, m in kit_log.lines() if level == "ERROR"] == []
    assert summary(kit_log) == [f"tabulant: {path} -> {tmp_path / 'damaged.csv'} (6 rows)"]


@pytest.mark.parametrize("length, why", DAMAGED_LENGTHS)
def test_a_damaged_length_ends_the_conversion_before_its_record_with_a_warning_that_says_where(
        tmp_path, kit_log, length, why):
    """The rows of every record before the damaged one, its blocks included, and none after."""
    path, at = damaged_recording(tmp_path / "r.bin", length)
    rows = rows_of(T.tabulant(path))[1:]
    assert [row[2] for row in rows] == ["event"] * 2 + ["raw"] * DAMAGED + ["parsed"] * DAMAGED
    assert kit_log.messages("WARNING", tag="Tabulant") == [
        f"tabulant: {damage_text(path, at, length, why)}: the rest of the recording is not converted"]
    assert summary(kit_log) == [f"tabulant: {path} -> {tmp_path / 'r.csv'} ({len(rows)} rows)"]


def test_records_of_kinds_this_version_does_not_know_are_read_past(tmp_path, kit_log):
    """A later version, or an application through the public writer, may add records of
    other kinds: they give no row, and the rest converts as without them."""
    plain, _ = damaged_recording(tmp_path / "plain.bin")
    path, _ = damaged_recording(tmp_path / "foreign.bin", foreign=True)
    converted = pathlib.Path(T.tabulant(path)).read_bytes()
    assert converted == pathlib.Path(T.tabulant(plain)).read_bytes()
    assert len(rows_of(tmp_path / "foreign.csv")) == 1 + 4 + 2 * DATA_RECORDS
    only = tmp_path / "only.bin"
    only.write_bytes(header(200, 1_700_000_000_000, 3) + b"new" + header(9, 1_700_000_000_001, 0))
    assert rows_of(T.tabulant(str(only))) == [T._CSV_HEADER]
    assert kit_log.messages("WARNING", tag="Tabulant") == []


@pytest.mark.parametrize("stopped", [True, False], ids=["after-disconnect", "after-data"])
@pytest.mark.parametrize("zeros", [12, 13, 29, 4096])
def test_zeros_a_crash_left_after_the_last_record_keep_that_record(tmp_path, kit_log, stopped, zeros):
    """The record before them converts, its block included; zeros a header long or more are
    damage, named where they begin."""
    plain, _ = damaged_recording(tmp_path / "plain.bin", stopped=stopped)
    path, _ = damaged_recording(tmp_path / "zeros.bin", stopped=stopped, zeros=zeros)
    assert pathlib.Path(T.tabulant(path)).read_bytes() == pathlib.Path(T.tabulant(plain)).read_bytes()
    warnings = kit_log.messages("WARNING", tag="Tabulant")
    assert warnings == ([] if zeros < 13 else
                        [f"tabulant: {zero_tail_text(path, zeros)}: the rest of the recording is not converted"])


def test_a_last_record_cut_short_ends_the_conversion_quietly(tmp_path, kit_log):
    path, _ = damaged_recording(tmp_path / "r.bin", cut=True)
    rows = rows_of(T.tabulant(path))[1:]
    whole = DATA_RECORDS - 1
    assert [row[2] for row in rows] == ["event"] * 2 + ["raw"] * whole + ["parsed"] * whole
    assert kit_log.messages("WARNING", tag="Tabulant") == []


def header(kind, ts, length):
    return struct.pack("<BQI", kind, ts, length)


@pytest.mark.parametrize("content", [
    b"",
    header(3, 1_700_000_000_000, 16)[:12],  # a header cut short
    header(3, 1_700_000_000_000, 16) + b"\x00" * 15,  # its payload cut short
    header(2, 1_700_000_000_000, 2 ** 26 + 1) + b"\x00" * 64,  # a length no record has
    bytes(4096),  # zeros
    header(3, YEAR_37705, 16) + b"\x00" * 16,  # a time no calendar shows
    b"timestamp,mac,type\r\n2023-11-14T23:13:20,AA,raw\r\n",  # a CSV file
    bytes(random.Random(5).randrange(256) for _ in range(4096)),
], ids=["empty", "short header", "short payload", "huge length", "zeros", "far time", "text",
        "random"])
def test_a_file_that_is_not_a_recording_is_refused_naming_it_and_leaves_the_csv_path_alone(tmp_path, kit_log,
                                                                                          content):
    path = tmp_path / "not.bin"
    path.write_bytes(content)
    (tmp_path / "not.csv").write_text("an older file")
    with pytest.raises(ValueError) as raised:
        T.tabulant(str(path))
    assert str(raised.value) == f"bin file is not a recording: {path}"
    assert (tmp_path / "not.csv").read_text() == "an older file"
    assert sorted(os.listdir(tmp_path)) == ["not.bin", "not.csv"] and summary(kit_log) == [] and watchdogs() == []


def test_a_recording_without_a_header_record_is_converted(tmp_path):
    """Older recordings begin with their first record of another kind."""
    path = tmp_path / "older.bin"
    path.write_bytes(header(BIN_RECORD_EVENT, 1_700_000_000_000, 7) + b"connect")
    rows = rows_of(T.tabulant(str(path)))
    assert [(row[2], row[4]) for row in rows[1:]] == [("event", "connect")]


def test_texts_from_the_recording_stand_in_their_cells_as_they_are(tmp_path):
    """Event texts and the device's MAC go into cells unchanged but for quoting; ill-formed
    UTF-8 is replaced as the interpreter's "replace" does. No configuration: no decoder."""
    rng = random.Random(24)
    events = [b"plain", b"a,b", b'say "hi"', b"two\r\nlines", b"lone\rcr", b"bad \xff byte", b"=1+2", b""]
    events += [bytes(rng.randrange(256) for _ in range(rng.randrange(12))) for _ in range(300)]
    r = Recording(tmp_path / "texts.bin")
    for i, event in enumerate(events):
        r.add(BIN_RECORD_EVENT, i, event)
    rows = rows_of(T.tabulant(r.close()))
    assert [row[4] for row in rows[1:]] == [e.decode("utf-8", "replace") for e in events]
    assert [bytes.fromhex(row[3]) for row in rows[1:]] == events
    text = (tmp_path / "texts.csv").read_bytes().split(b"\r\n")
    assert text[1].endswith(b",event,706c61696e,plain,,,,,")  # nothing quoted that need not be
    assert b',"a,b",' in text[2] and b',"say ""hi""",' in text[3]


def test_a_long_recording_is_read_whole(tmp_path, kit_log):
    r = Recording(tmp_path / "long.bin")
    for i in range(70_000):  # more than one native stretch
        r.add(BIN_RECORD_DATA, i, i.to_bytes(3, "big"))
    rows = rows_of(T.tabulant(r.close()))
    assert len(rows) == 70_001 and rows[-1][3] == (69_999).to_bytes(3, "big").hex()
    assert summary(kit_log)[0].endswith(" (70000 rows)")


def test_commands_and_answers(tmp_path, zone, monkeypatch):
    r = Recording(tmp_path / "commands.bin")
    r.add(BIN_RECORD_CONFIG, 0, encode_bin_config(config("C0:EE,00", 0, False, TVZ_EEG)))
    payloads = [(BIN_RECORD_CMD_SEND, bytes([c])) for c in range(256)]
    payloads += [(BIN_RECORD_CMD_RECV, bytes([rc, c])) for c in range(256) for rc in (0, 1, 4, 7, 255)]
    payloads += [(BIN_RECORD_CMD_SEND, b""), (BIN_RECORD_CMD_RECV, b"\x00")]
    for i, (kind, payload) in enumerate(payloads):
        r.add(kind, 1 + i, payload)
    rows = rows_of(T.tabulant(r.close()))[1:]
    assert rows == [[T._ts_str(1_700_000_000_000 + 1 + i), "C0:EE,00", *T._cmd_row(kind, 0, "", payload)[2:]]
                    for i, (kind, payload) in enumerate(payloads)]
    assert T._cmd_row(BIN_RECORD_CMD_SEND, 0, "m", b"\x4f\x01")[2:5] == ["cmd_send", "4f01", "SET_DATA_NOTIF_SWITCH"]
    assert T._cmd_row(BIN_RECORD_CMD_RECV, 0, "m", b"\x00\x08\x55")[4] == "GET_BATTERY_LEVEL:SUCCESS"
    assert T._cmd_row(BIN_RECORD_CMD_RECV, 0, "m", b"\x07\x0b")[4] == "0x0b:0x07"
    for code in range(256):
        for function, enum in ((T._command_name, Command), (T._response_code_name, ResponseCode)):
            try:
                name = enum(code).name
            except ValueError:
                name = f"0x{code:02x}"
            assert function(code) == name
    assert (T._command_name(-1), T._command_name(0x1ab), T._command_name(2 ** 70)) == ("0x-1", "0x1ab",
                                                                                       f"0x{2 ** 70:02x}")


def test_a_rejected_package_is_a_warning(tmp_path, kit_log, monkeypatch):
    gesture = dict(type_index=13, kindtag=7, sample_rate=15.625, channel_count=1, package_sample_count=1,
                   min_package_sample_count=1, package_index_length=1, resolution_bits=0, resolution_signed=0,
                   channel_mask=1, k=1)
    r = Recording(tmp_path / "short.bin")
    r.add(BIN_RECORD_CONFIG, 0, encode_bin_config(dict(config(TVZ_MAC, 0, False, gesture), notify_data_flag=0x40,
                                                       feature_map=0x1000)))
    r.add(BIN_RECORD_DATA, 1, bytes([7, 1, 2]))
    T.tabulant(r.close())
    assert kit_log.messages("WARNING", tag="Tabulant") == ["parse error: Incomplete Gesture packet received"]


def test_a_package_rejected_beside_an_answer_is_a_warning_before_the_pump_is_replaced(tmp_path, kit_log):
    """On the universal stream the decoder hands an answer frame on before it reports the
    packages it rejected; a configuration of the plain stream, which replaces the pump, waits
    for that report too."""
    gesture = dict(type_index=13, kindtag=7, sample_rate=15.625, channel_count=1, package_sample_count=1,
                   min_package_sample_count=1, package_index_length=1, resolution_bits=0, resolution_signed=0,
                   channel_mask=1, k=1)
    rejected, answer = universal_frame(bytes([7, 1, 2])), universal_frame(bytes([0, 8, 0x55]), UNIVERSAL_RESPONSE_START)
    r = Recording(tmp_path / "answered.bin")
    r.add(BIN_RECORD_CONFIG, 0, encode_bin_config(dict(config(RFSTAR_MAC, 1, True, gesture), notify_data_flag=0x40,
                                                       feature_map=0x1000)))
    r.add(BIN_RECORD_DATA, 1, rejected)
    r.add(BIN_RECORD_EVENT, 2, b"stream_start")  # the pump has decoded all and rests
    r.add(BIN_RECORD_DATA, 3, rejected + answer)
    r.add(BIN_RECORD_CONFIG, 4, encode_bin_config(config(TVZ_MAC, 0, False, TVZ_EEG)))
    T.tabulant(r.close())
    assert kit_log.messages("WARNING", tag="Tabulant") == ["parse error: Incomplete Gesture packet received"] * 2


# --- cells ------------------------------------------------------------------------------------------

def block_with(data=0.0, impedance=0.0, saturation=0.0, index=0, rate=500.0):
    sample = Sample()
    sample._data, sample._impedance, sample._saturation, sample._sampleIndex = data, impedance, saturation, index
    block = Sigframe()
    block._sampleRate, block._channelCount = rate, 1
    block._channelSamples = [[sample]]
    return block


def random_doubles(count):
    rng = random.Random(102)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(count)]
    values += [struct.unpack("<f", rng.getrandbits(32).to_bytes(4, "little"))[0] for _ in range(count)]
    values += [rng.uniform(-1e6, 1e6) for _ in range(count)]
    return values


@pytest.mark.parametrize("value", [1e-05, 1.5e+16, 1e16, 1e15, 0.0001, float("nan"), float("inf"), float("-inf"),
                                   -0.0, 0.0, 500.0, 0.10000000149011612, 5e-324, 1.7976931348623157e308])
def test_floats_read_as_their_repr(value):
    first = T._parsed_row(0, block_with(data=value))[9]
    assert first.startswith(f"data={value!r}|")


def test_a_sweep_of_floats_reads_as_their_repr():
    for value in random_doubles(1500):
        first = T._parsed_row(0, block_with(data=value, impedance=-value, saturation=value / 3))[9]
        assert first.split("|")[:4] == [f"data={value!r}", "raw=0", f"imp={-value!r}", f"sat={value / 3!r}"]


@pytest.mark.parametrize("ts_ms", [0, 1, 123, 999, 1000, 1_700_000_000_000, 1_700_000_000_123, 1_700_000_000_001,
                                   1_711_846_799_999, 1_711_846_800_000, 253_402_297_199_999,
                                   0.0005, 0.0015, 0.0025, -0.0005, 1_700_000_000_000.0005, 0.9999995, -1, -1000])
def test_times_read_as_datetime_gives_them(zone, ts_ms):
    assert T._ts_str(ts_ms) == datetime.datetime.fromtimestamp(ts_ms / 1000.0).isoformat()


@pytest.mark.parametrize("ts_ms, error", [(253_402_300_800_000, ValueError), (2 ** 64, ValueError),
                                          (1e30, OverflowError), (float("nan"), ValueError), (2 ** 2000, OverflowError)])
def test_times_without_text(zone, ts_ms, error):
    with pytest.raises(error):
        T._ts_str(ts_ms)


def test_parsed_rows(zone):
    block = block_with(data=0.5, index=1, rate=3.0)
    block._deviceMac, block._lostPackageCount = "AA:01", 2
    assert T._parsed_row(1_700_000_000_000, block) == [
        "2023-11-14T23:13:20", "AA:01", "parsed", "", "NTF_EEG", 3.0, 1, 2, "[1]",
        "data=0.5|raw=0|imp=0.0|sat=0.0|idx=1|ts=333|ch=0|lost=False"]
    empty, other = Sample(), Sample()
    other._channelIndex, other._sampleIndex, other._isLost = 1, 250, True
    block._channelSamples, block._sampleRate, block._deviceMac = [[], [other, other]], 500.0, None
    row = T._parsed_row(0, block)
    assert (row[1], row[8], row[9].split("|")[5:]) == ("", "[0, 2]", ["ts=500", "ch=1", "lost=True"])
    block._channelSamples, block._sampleRate = [], 0.0
    assert T._parsed_row(0, block)[8:] == ["[]", ""]
    block._channelSamples = [[empty]]
    assert T._parsed_row(0, block)[9].split("|")[5] == "ts=0"


# --- the entry ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["missing.bin", "a directory", ""])
def test_a_path_that_names_no_file(tmp_path, monkeypatch, name, kit_log):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a directory").mkdir()
    with pytest.raises(FileNotFoundError) as raised:
        T.tabulant(name)
    assert str(raised.value) == f"bin file not found: {name}"
    assert sorted(os.listdir(tmp_path)) == ["a directory"] and summary(kit_log) == []


def test_arguments_of_other_kinds_are_refused(tmp_path):
    with pytest.raises(TypeError):
        T.tabulant(b"rec.bin")
    path = Recording(tmp_path / "rec.bin").close()
    with pytest.raises(TypeError):
        T.tabulant(path, 5)
    assert not (tmp_path / "rec.csv").exists()


@pytest.mark.parametrize("name, csv_path, expected", [
    ("data/rec_1.bin", None, "data/rec_1.csv"),
    ("rec", "", "rec.csv"),
    ("logs/.bin", None, "logs/.bin.csv"),
    ("a.b/c", None, "a.b/c.csv"),
    ("x.bin", "out/mine.txt", "out/mine.txt"),
])
def test_the_csv_path(tmp_path, monkeypatch, kit_log, name, csv_path, expected):
    monkeypatch.chdir(tmp_path)
    for directory in ("data", "logs", "a.b", "out"):
        (tmp_path / directory).mkdir()
    path = Recording(tmp_path / name).close()
    (tmp_path / expected).write_text("an older file")
    assert T.tabulant(name, csv_path) == expected
    assert (tmp_path / expected).read_bytes() == b",".join(x.encode() for x in T._CSV_HEADER) + b"\r\n"
    assert summary(kit_log) == [f"tabulant: {name} -> {expected} (0 rows)"]
    assert watchdogs() == [] and path


# --- failures ---------------------------------------------------------------------------------------

async def dying_pump(self, buf, on_data, on_error=None):
    await asyncio.sleep(0.02)
    raise ValueError("the decoder broke")


async def ending_pump(self, buf, on_data, on_error=None):
    return None


async def stalled_pump(self, buf, on_data, on_error=None):
    await asyncio.get_running_loop().create_future()  # takes nothing, ever


def waited_recording(path, ahead):
    """A configuration, five data records and then what the converter waits for its decoder
    ahead of; the path and where that begins (None: the end of the records)."""
    stream = eeg_stream(channels=1, rate=1000, samples=1, resolution=8, k=1.0)
    r = Recording(path)
    r.add(BIN_RECORD_CONFIG, 0, encode_bin_config(dict(config(TVZ_MAC, 0, False, stream), notify_data_flag=DNF_EEG)))
    offsets = [r.writer.write_record(BIN_RECORD_DATA, package, T0 + 1 + i)
               for i, package in enumerate(eeg_packages(stream, 0, 5))]
    offset = offsets[-1] if ahead == "data record" else None
    if ahead == "configuration record":
        other = encode_bin_config(config(TVZ_MAC, 0, False, TVZ_EEG))
        offset = r.writer.write_record(BIN_RECORD_CONFIG, other, T0 + 10)
    elif ahead == "stream start":
        offset = r.writer.write_record(BIN_RECORD_EVENT, b"stream_start", T0 + 10)
    if offset is not None:
        r.add(BIN_RECORD_DATA, 11, eeg_packages(stream, 5, 1)[0])  # never reached
    return r.close(), offset


@pytest.mark.parametrize("pump, what", [(dying_pump, "failed before decoding"), (ending_pump, "ended before decoding"),
                                        (stalled_pump, "did not decode")])
@pytest.mark.parametrize("ahead", ["data record", "configuration record", "stream start", "end of the records"])
def test_a_decoder_that_ends_or_stalls_ends_the_run_naming_what_it_left_and_the_threads_loop_comes_back(
        tmp_path, monkeypatch, kit_log, pump, what, ahead):
    """The converter waits for its decoder to decode what it was handed before a full raw
    queue takes more, before a configuration is loaded and before the end: a decoder that
    has ended, or has not caught up within the wait's limit, ends the run with an error
    naming the recording and where it stood. No row is decoded under a configuration that
    was not its own; the rows written so far stay, and the calling thread has no loop again."""
    monkeypatch.setattr(P.ProbelineDataCtx, "_process_data", pump)
    monkeypatch.setattr(kitbag, "BLEAK_DATA_QUEUE_MAXSIZE", 4 if ahead == "data record" else 2000)
    for limit in ("_CONFIG_WAIT_LIMIT", "_END_WAIT_LIMIT"):
        monkeypatch.setattr(T, limit, 0.2)
    path, offset = waited_recording(tmp_path / "run.bin", ahead)
    outcome = {}

    def convert():
        started = time.monotonic()
        try:
            T.tabulant(path)
        except Exception as e:  # noqa: BLE001 - the test looks at it
            outcome["error"] = e
        outcome["seconds"] = time.monotonic() - started
        try:
            asyncio.get_event_loop()
        except RuntimeError:
            outcome["loop"] = None

    thread = threading.Thread(target=convert, daemon=True)  # a run that hangs fails the test, not the session
    thread.start()
    thread.join(20)
    assert not thread.is_alive()
    where = ahead if offset is None else f"{ahead} at offset {offset}"
    tail = {dying_pump: ": the decoder broke", ending_pump: "", stalled_pump: " within 0.2 s"}[pump]
    assert type(outcome["error"]) is RuntimeError
    assert str(outcome["error"]) == f"{path}: the decoder {what} the data ahead of the {where}{tail}"
    assert type(outcome["error"].__cause__) is (ValueError if pump is dying_pump else type(None))
    assert outcome["seconds"] < 5 and outcome["loop"] is None
    rows = rows_of(tmp_path / "run.csv")
    assert rows[0] == T._CSV_HEADER
    assert [row[2] for row in rows[1:]] == ["raw"] * 5 + (["event"] if ahead == "stream start" else [])
    assert summary(kit_log) == [] and watchdogs() == []


def test_the_recording_is_never_its_own_csv_file(tmp_path, monkeypatch):
    """A recording named rec.csv is its own default CSV path: creating that file would empty it."""
    monkeypatch.chdir(tmp_path)
    r = Recording(tmp_path / "rec.csv")
    r.add(BIN_RECORD_EVENT, 0, b"kept")
    path = r.close()
    os.link(path, tmp_path / "hard.bin")
    before = (tmp_path / "rec.csv").read_bytes()
    for args in (("rec.csv",), (path, path), ("hard.bin", "rec.csv")):
        with pytest.raises(ValueError, match="the CSV file would replace the recording: "):
            T.tabulant(*args)
    assert (tmp_path / "rec.csv").read_bytes() == before


def test_a_run_inside_a_running_loop_is_refused(tmp_path):
    path = Recording(tmp_path / "rec.bin").close()

    async def inside():
        T.tabulant(path)

    with pytest.raises(RuntimeError, match="event loop is running"):
        asyncio.run(inside())
    assert not (tmp_path / "rec.csv").exists()


def test_a_csv_file_that_cannot_be_written(tmp_path):
    path = Recording(tmp_path / "rec.bin").close()
    with pytest.raises(FileNotFoundError):
        T.tabulant(path, str(tmp_path / "no" / "such.csv"))
    with pytest.raises(OSError) as raised:
        T.tabulant(path, "/dev/full")
    assert raised.value.errno == 28  # ENOSPC, found when the rows are written out
