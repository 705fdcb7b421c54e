import array
import fcntl
import gc
import io
import logging
import os
import pathlib
import random
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

import sensor.tapewright as tw
from sensor.scrivlet import Scrivlet
from sensor.tapewright import (
    BIN_RECORD_CONFIG,
    BIN_RECORD_DATA,
    BIN_RECORD_EVENT,
    BIN_RECORD_HEADER,
    BIN_RECORD_PRECISE_TS,
    BinRecordWriter,
    decode_bin_config,
    encode_bin_config,
    format_mac,
    iter_bin_records,
    iter_bin_records_precise,
    read_bin_config,
    read_bin_record_at,
)

MAX = tw._MAX_RECORD_LENGTH
FULL_DISK = "磁盘空间不足"
NO_PERMISSION = "没有写入权限或文件被占用"


def rec(kind, ts, payload=b""):
    return struct.pack("<BQI", kind, ts, len(payload)) + payload


def stamp(perf_ns, ts=1):
    return rec(BIN_RECORD_PRECISE_TS, ts, struct.pack("<Q", perf_ns))


class LoggedLines(logging.Handler):
    """The kit's warning and error lines as (letter, tag, text), seen through `logging`."""

    LETTERS = {logging.WARNING: "w", logging.ERROR: "e"}

    def __init__(self):
        super().__init__(logging.WARNING)
        self.lines = []

    def emit(self, record):
        tag, _, text = record.getMessage().partition("] ")
        self.lines.append((self.LETTERS.get(record.levelno, "?"), tag.lstrip("["), text))

    def __call__(self):
        Scrivlet._sync_logging()  # lines of native code reach `logging` through a forwarder
        return self.lines


@pytest.fixture
def log():
    handler = LoggedLines()
    logger = logging.getLogger("corvix")
    logger.addHandler(handler)
    Scrivlet._sync_logging()
    yield handler
    logger.removeHandler(handler)


def write_file(tmp_path, data, name="rec.bin"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def open_fds():
    return set(os.listdir("/proc/self/fd"))


# --- Readers ------------------------------------------------------------------------

GOOD = rec(BIN_RECORD_HEADER, 1, bytes(16)) + rec(200, 2) + rec(BIN_RECORD_DATA, 3, b"xyz")
GOOD_RECORDS = [(BIN_RECORD_HEADER, 1, bytes(16)), (200, 2, b""), (BIN_RECORD_DATA, 3, b"xyz")]


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", []),
        (b"\x02", []),
        (rec(2, 1)[:12], []),
        (GOOD, GOOD_RECORDS),
        (GOOD + b"\x02" * 12, GOOD_RECORDS),
        (GOOD + rec(2, 4, b"payload")[:-1], GOOD_RECORDS),
        (GOOD + struct.pack("<BQI", 2, 5, MAX + 1) + rec(2, 6, b"never"), GOOD_RECORDS),
        (GOOD + GOOD, GOOD_RECORDS + GOOD_RECORDS),  # two recordings in one file
    ],
    ids=["empty", "one-byte", "twelve-bytes", "good", "partial-header", "cut-payload",
         "over-cap", "two-recordings"],
)
def test_sequential_read_stops_at_damage(tmp_path, data, expected):
    path = write_file(tmp_path, data)
    assert list(iter_bin_records(str(path))) == expected
    assert [r[:3] for r in iter_bin_records_precise(path)] == expected


def test_length_at_the_cap_is_read(tmp_path):
    path = write_file(tmp_path, struct.pack("<BQI", 2, 7, MAX) + bytes(MAX) + rec(6, 8, b"e"))
    records = list(iter_bin_records(path))
    assert [(k, ts, len(p)) for k, ts, p in records] == [(2, 7, MAX), (6, 8, 1)]


DATA = rec(BIN_RECORD_DATA, 1, b"d")


@pytest.mark.parametrize(
    "data, stamps",
    [
        (stamp(5) + DATA, [5]),
        (stamp(5) + stamp(9) + DATA, [9]),
        (stamp(5) + rec(BIN_RECORD_PRECISE_TS, 1, bytes(7)) + DATA, [5]),
        (stamp(5) + DATA + DATA, [5, None]),
        (DATA + stamp(5), [None]),
        (stamp(5) + rec(BIN_RECORD_HEADER, 1, bytes(16)), [5]),
        (stamp(2**64 - 1) + DATA, [2**64 - 1]),
    ],
)
def test_precise_read(tmp_path, data, stamps):
    records = list(iter_bin_records_precise(write_file(tmp_path, data)))
    assert [r[3] for r in records] == stamps
    assert all(r[0] != BIN_RECORD_PRECISE_TS for r in records)


@pytest.mark.parametrize("reader", [iter_bin_records, iter_bin_records_precise])
def test_open_errors_come_at_the_first_request(tmp_path, reader):
    missing = reader(tmp_path / "missing.bin")  # nothing happens yet
    with pytest.raises(FileNotFoundError) as err:
        next(missing)
    assert err.value.filename == str(tmp_path / "missing.bin")
    assert list(missing) == []  # the sequence has ended
    with pytest.raises(IsADirectoryError):
        next(reader(str(tmp_path).encode()))
    with pytest.raises(TypeError):
        reader(3)


def test_file_is_closed_however_the_sequence_ends(tmp_path):
    path = write_file(tmp_path, GOOD * 100)
    gc.collect()  # what earlier tests left for the collector closes now, not within the count
    before = open_fds()
    done = iter_bin_records(path)
    list(done)
    stopped = iter_bin_records(path)
    next(stopped)
    stopped.close()
    assert list(stopped) == []
    abandoned = iter_bin_records_precise(path)
    next(abandoned)
    assert open_fds() != before
    del abandoned
    gc.collect()
    assert open_fds() == before


def test_reader_sees_what_a_writer_has_flushed(tmp_path):
    path = tmp_path / "live.bin"
    w = BinRecordWriter(path)
    try:
        assert list(iter_bin_records(path)) == []  # the HEADER is still in memory
        w.write_data(b"a")
        w.flush()
        assert [r[0] for r in iter_bin_records(path)] == [BIN_RECORD_HEADER, BIN_RECORD_DATA]
        assert next(iter_bin_records(path))[2] == bytes(16)  # not patched before close
    finally:
        w.close()


def test_read_at_offsets(tmp_path):
    path = write_file(tmp_path, GOOD)
    with open(path, "rb") as f:
        assert read_bin_record_at(f, 0) == GOOD_RECORDS[0]
        assert f.tell() == 29
        assert read_bin_record_at(f, 29 + 13) == GOOD_RECORDS[2]
        for offset in (len(GOOD), len(GOOD) - 1, -1, 2**70, "x", 30):
            assert read_bin_record_at(f, offset) is None, offset
    assert read_bin_record_at(f, 0) is None  # closed
    assert read_bin_record_at(io.BytesIO(GOOD), 29) == GOOD_RECORDS[1]
    assert read_bin_record_at(io.BytesIO(struct.pack("<BQI", 2, 5, MAX + 1) + bytes(10)), 0) is None
    assert read_bin_record_at(io.StringIO("text"), 0) is None
    assert read_bin_record_at(None, 0) is None

    class Interrupted(io.BytesIO):
        def seek(self, *args):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        read_bin_record_at(Interrupted(), 0)


# --- Configuration block ------------------------------------------------------------


def block_field(block, fmt, offset):
    return struct.unpack_from("<" + fmt, block, offset)[0]


def test_empty_map_block():
    assert encode_bin_config({}) == (
        b"BCFG" + b"\x03\x00\x00\x00" + bytes(24) + b"\xff\xff\xff\xff" + bytes(1024 - 36))
    for bad in (None, [], "map", 3):
        with pytest.raises(TypeError):
            encode_bin_config(bad)


@pytest.mark.parametrize(
    "key, value, fmt, offset, stored",
    [
        ("chip_type", None, "i", 32, 0),
        ("chip_type", "7", "i", 32, 7),
        ("ppg_model", 300, "B", 29, 255),
        ("ppg_model", -5, "B", 29, 0),
        ("ppg_model", " 42 ", "B", 29, 42),
        ("ppg_model", "abc", "B", 29, 0),
        ("ppg_model", 2.9, "B", 29, 2),
        ("ppg_model", float("nan"), "B", 29, 0),
        ("notify_data_flag", 2**64 - 1, "q", 48, 2**63 - 1),
        ("notify_data_flag", -(2**70), "q", 48, -(2**63)),
        # The feature map keeps its 64-bit pattern instead of saturating.
        ("feature_map", 2**64 - 1, "Q", 40, 2**64 - 1),
        ("feature_map", 1 << 63 | 0x40, "Q", 40, 1 << 63 | 0x40),
        ("feature_map", 2**70, "Q", 40, 2**64 - 1),
        ("feature_map", -1, "Q", 40, 2**64 - 1),
        ("is_universal_stream", "false", "B", 26, 1),
        ("is_new_emg", {"a": 1}, "B", 27, 1),
        ("is_contain_qat6", 0.0, "B", 28, 0),
        ("is_contain_qat6", "", "B", 28, 0),
        ("is_contain_qat6", -1, "B", 28, 1),
    ],
)
def test_header_field_rules(key, value, fmt, offset, stored):
    assert block_field(encode_bin_config({key: value}), fmt, offset) == stored


@pytest.mark.parametrize(
    "key, value, stored",
    [
        ("MTUSize", 70000, 65535),
        ("EegChannelCount", 300, 255),
        ("ImuSampleRate", 1000, 1000),
        ("PpgSampleRate", -3, 0),
    ],
)
def test_device_info_rules(key, value, stored):
    decoded = decode_bin_config(encode_bin_config({"device_info": {key: value}}))
    assert decoded["device_info"][key] == stored


@pytest.mark.parametrize(
    "mac, stored",
    [
        ("a1b2c3d4e5f6", b"A1:B2:C3:D4:E5:F6\x00"),
        ("A1-B2-C3-D4-E5-F6", b"A1:B2:C3:D4:E5:F6\x00"),
        ("x" * 36, b"x" * 17 + b"\x00"),
        (None, bytes(18)),
        ("", bytes(18)),
    ],
)
def test_mac_field(mac, stored):
    assert encode_bin_config({"device_mac": mac})[8:26] == stored
    assert encode_bin_config({})[8:26] == bytes(18)


def test_text_fields_are_cut_by_bytes():
    name = "n" * 40
    assert encode_bin_config({"device_name": name})[56:88] == b"n" * 31 + b"\x00"
    cut = "a" * 30 + "é"  # the 31st byte is the first of two
    assert encode_bin_config({"device_name": cut})[56:88] == b"a" * 30 + b"\xc3\x00"
    assert decode_bin_config(encode_bin_config({"device_name": cut}))["device_name"] == "a" * 30 + "\ufffd"
    assert encode_bin_config({"device_name": 2.5})[56:60] == b"2.5\x00"


def slot(block, index):
    return block[288 + 48 * index: 288 + 48 * (index + 1)]


@pytest.mark.parametrize(
    "type_index, filled",
    [(3, 3), ("3", 3), (3.7, 3), (True, 1), (14, None), (-1, None), (None, None), ("abc", None),
     ("3.0", None), (float("inf"), None)],
)
def test_stream_slot_choice(type_index, filled):
    block = encode_bin_config({"sigframes": [{"type_index": type_index, "channel_count": 2}]})
    for index in range(14):
        expected = filled == index
        assert (slot(block, index) != bytes(48)) == expected, index
    if filled is not None:
        assert slot(block, filled)[28] == filled


def test_stream_entries():
    entries = [
        "not a map",
        {"type_index": 5, "sample_rate": 1.0, "channel_count": 1},
        {"type_index": 5, "sample_rate": 250, "k": "0.5", "channel_mask": -1, "kindtag": 16,
         "channel_count": 8, "package_sample_count": 10, "resolution_signed": True},
        {"type_index": 2, "channel_mask": 2**64 - 1, "channel_count": 1, "package_sample_count": 1},
        {"type_index": 9, "package_sample_count": 4},  # stored, but no stream to the decoder
    ]
    block = encode_bin_config({"sigframes": entries})
    assert struct.unpack_from("<ddQi", slot(block, 5)) == (250.0, 0.5, 0, 16)
    assert struct.unpack_from("<H", slot(block, 9), 36) == (4,)
    streams = decode_bin_config(block)["sigframes"]
    assert [s["type_index"] for s in streams] == [2, 5]
    assert streams[0]["channel_mask"] == 2**64 - 1
    assert streams[1]["resolution_signed"] == 1 and type(streams[1]["resolution_signed"]) is int
    assert list(streams[1]) == [
        "type_index", "kindtag", "sample_rate", "channel_count", "package_sample_count",
        "min_package_sample_count", "package_index_length", "resolution_bits",
        "resolution_signed", "channel_mask", "k"]
    assert slot(encode_bin_config({"sigframes": [{"type_index": 1}]}), 1)[:8] == bytes(8)


@pytest.mark.parametrize(
    "config, error",
    [
        ({"sigframes": [{"type_index": 1, "sample_rate": None}]}, TypeError),
        ({"sigframes": [{"type_index": 1, "k": [1]}]}, TypeError),
        ({"sigframes": [{"type_index": 1, "sample_rate": "fast"}]}, ValueError),
        ({"device_info": "text"}, TypeError),
        ({"device_info": [1]}, TypeError),
    ],
)
def test_encoding_errors(config, error):
    with pytest.raises(error):
        encode_bin_config(config)


def test_unusable_entries_are_skipped_before_their_values_are_read():
    skipped = {"sigframes": [{"type_index": 14, "sample_rate": None}, {"sample_rate": None}],
               "device_info": {}, "version": "anything"}
    assert encode_bin_config(skipped) == encode_bin_config({})


@pytest.mark.parametrize(
    "address, sep, result",
    [
        ("aabbccddeeff", "-", "AA-BB-CC-DD-EE-FF"),
        ("aa-bb-cc-dd-ee-ff", ":", "AA:BB:CC:DD:EE:FF"),
        ("aabbccddeeff", "x", "AAXBBXCCXDDXEEXFF"),
        ("aabbccddeeff", "ß", "AASSBBSSCCSSDDSSEESSFF"),
        ("12:34:56:78:9a", ":", "12:34:56:78:9a"),
        ("aabbccddeeff0", ":", "aabbccddeeff0"),
        (None, ":", ""),
        ("", "-", ""),
        (123456789012, ":", "12:34:56:78:90:12"),
    ],
)
def test_format_mac(address, sep, result):
    assert format_mac(address, sep) == result
    assert format_mac(address) == format_mac(address, ":")


def test_small_helpers():
    assert tw._pack_cstr("abcdef", 4) == b"abc"
    assert tw._pack_cstr(None, 18) == b""
    assert tw._pack_cstr(12, 32) == b"12"
    assert tw._clamp_int("  -9 ", -5, 5) == -5
    assert tw._clamp_int([1], 0, 10) == 0
    assert tw._clamp_int(2**70, 0, 2**64 - 1) == 2**64 - 1
    assert tw._unpack_cstr(b"ab\x00cd") == "ab"
    with pytest.raises(TypeError):
        tw._pack_cstr("x", "32")


def test_integers_beyond_64_bits_keep_their_digits_and_value():
    assert tw._pack_cstr(2**70, 32) == b"1180591620717411303424"
    assert format_mac(-(10**30)) == str(-(10**30))
    block = encode_bin_config({"sigframes": [{"type_index": 0, "sample_rate": 10**30, "k": 2**70}]})
    assert struct.unpack_from("<dd", slot(block, 0)) == (1e30, float(2**70))


def v2_block(*fields):
    block = bytearray(1024)
    struct.pack_into("<II", block, 0, tw.BIN_CONFIG_MAGIC, 2)
    for fmt, offset, value in fields:
        struct.pack_into("<" + fmt, block, offset, value)
    return bytes(block)


def test_decoded_map_shape():
    config = {
        "version": 99, "device_mac": "a1b2c3d4e5f6", "device_name": "名字", "chip_type": -1,
        "is_universal_stream": True, "feature_map": 1 << 63, "notify_data_flag": -3,
        "is_new_emg": 2, "is_contain_qat6": 0, "ppg_model": 1,
        "device_info": {"DeviceName": "dev", "ImuChannelCount": 3},
        "sigframes": [{"type_index": 0, "channel_count": 2, "package_sample_count": 5}],
    }
    block = encode_bin_config(config)
    decoded = decode_bin_config(block)
    assert list(decoded) == [
        "version", "device_mac", "device_name", "chip_type", "is_universal_stream",
        "feature_map", "notify_data_flag", "is_new_emg", "is_contain_qat6", "ppg_model",
        "device_info", "sigframes"]
    assert decoded["version"] == 3
    assert decoded["device_mac"] == "A1:B2:C3:D4:E5:F6"
    assert decoded["device_name"] == "名字"
    assert decoded["chip_type"] == -1
    assert decoded["feature_map"] == 1 << 63  # survives the block
    assert decoded["notify_data_flag"] == -3
    assert (decoded["is_universal_stream"], decoded["is_new_emg"], decoded["is_contain_qat6"]) == (
        True, True, False)
    assert len(decoded["device_info"]) == 31
    assert decoded["device_info"]["ImuChannelCount"] == 3
    assert decode_bin_config(block + b"more") == decoded
    assert decode_bin_config(bytearray(block)) == decoded
    assert decode_bin_config(memoryview(block)) == decoded
    # The layouts exported with the block agree with it.
    header = tw._CONFIG_HEADER_STRUCT.unpack_from(block, 0)
    assert header[:3] == (tw.BIN_CONFIG_MAGIC, 3, b"A1:B2:C3:D4:E5:F6\x00") and header[8] == 1 << 63
    assert (tw._CONFIG_HEADER_STRUCT.size + tw._CONFIG_DEVICE_INFO_STRUCT_V3.size +
            14 * tw._CONFIG_SIGFRAME_STRUCT.size) == 960
    assert tw._CONFIG_DEVICE_INFO_STRUCT.size == 200


def test_version_two_block():
    block = v2_block(("B", 218, 7), ("B", 229, 6), ("H", 252, 0x1234), ("B", 26, 2),
                     ("d", 288, 500.0), ("B", 288 + 29, 4), ("H", 288 + 36, 10))
    decoded = decode_bin_config(block)
    info = decoded["device_info"]
    assert decoded["version"] == 2 and decoded["is_universal_stream"] is True
    assert len(info) == 29 and "ImuChannelCount" not in info and "ImuSampleRate" not in info
    assert (info["PpgChannelCount"], info["QuatChannelCount"], info["QuatSampleRate"]) == (7, 6, 0x1234)
    assert decoded["sigframes"][0]["sample_rate"] == 500.0
    assert tw._CONFIG_DECODERS[2](block) == decoded
    with pytest.raises(ValueError):
        tw._decode_bin_config_v3(block[:959])


def test_slots_need_samples_and_channels():
    def stream(index, samples, channels):
        return {"type_index": index, "package_sample_count": samples, "channel_count": channels}

    block = encode_bin_config({"sigframes": [stream(5, 1, 1), stream(2, 1, 1), stream(7, 0, 4),
                                             stream(8, 10, 0)]})
    assert [s["type_index"] for s in decode_bin_config(block)["sigframes"]] == [2, 5]


def test_decoder_refusals(log):
    block = encode_bin_config({})
    assert decode_bin_config(None) is None
    assert decode_bin_config(block[:1023]) is None
    assert decode_bin_config(b"XCFG" + block[4:]) is None
    assert decode_bin_config(b"XCFG\x04" + block[5:]) is None
    assert log() == []
    for version in (0, 1, 4, 2**32 - 1):
        assert decode_bin_config(block[:4] + struct.pack("<I", version) + block[8:]) is None
    assert len(log()) == 4
    assert log()[2] == ("w", "Tapewright", "不支持的 bin 配置版本: 4（当前支持: [2, 3]）")
    assert all(text.endswith("（当前支持: [2, 3]）") for _, _, text in log())
    with pytest.raises(TypeError):
        decode_bin_config("text")


def test_text_fields_decode_like_the_interpreter():
    rng = random.Random(4)
    for _ in range(300):
        raw = bytes(rng.choice([0x41, 0x80, 0xBF, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xA0, 0x9F])
                    for _ in range(rng.randrange(1, 32)))
        block = bytearray(encode_bin_config({}))
        block[56:56 + len(raw)] = raw
        assert decode_bin_config(bytes(block))["device_name"] == raw.decode("utf-8", "replace")
    full = bytearray(encode_bin_config({}))
    full[56:88] = b"z" * 32  # no zero byte: the whole field
    assert decode_bin_config(bytes(full))["device_name"] == "z" * 32
    full[56:60] = b"\x00abc"
    assert decode_bin_config(bytes(full))["device_name"] == ""


def test_read_bin_config(tmp_path, log):
    good = encode_bin_config({"device_name": "first"})
    bad_magic = b"XXXX" + good[4:]
    cases = {
        "none.bin": rec(BIN_RECORD_HEADER, 1, bytes(16)) + rec(BIN_RECORD_DATA, 2, b"x"),
        "badfirst.bin": rec(BIN_RECORD_CONFIG, 1, bad_magic) + rec(BIN_RECORD_CONFIG, 2, good),
        "cut.bin": rec(BIN_RECORD_DATA, 1, b"x") + rec(BIN_RECORD_CONFIG, 2, good)[:-1],
    }
    for name, data in cases.items():
        assert read_bin_config(write_file(tmp_path, data, name)) is None, name
    assert read_bin_config(tmp_path / "missing.bin") is None
    assert read_bin_config(tmp_path) is None
    assert read_bin_config(None) is None
    path = write_file(tmp_path, rec(BIN_RECORD_DATA, 1, b"x") + rec(BIN_RECORD_CONFIG, 2, good) +
                      rec(BIN_RECORD_CONFIG, 3, encode_bin_config({})), "good.bin")
    assert read_bin_config(str(path))["device_name"] == "first"
    assert log() == []


# --- Writer -------------------------------------------------------------------------


def flusher_threads():
    return [t for t in threading.enumerate() if t.name.startswith("BinFlush-")]


@pytest.fixture
def writer(tmp_path):
    w = BinRecordWriter(tmp_path / "sub" / "dir" / "w.bin")
    yield w
    w.close()


def test_fresh_file_and_offsets(writer):
    writer.flush()
    data = pathlib.Path(writer.path).read_bytes()
    assert len(data) == 29 and data[0] == BIN_RECORD_HEADER and data[9:] == b"\x10\0\0\0" + bytes(16)
    assert writer._offset == 29 and writer._count == 1
    assert writer.write_record(BIN_RECORD_EVENT, b"connect") == 29
    assert writer.write_record(BIN_RECORD_DATA, b"12345", 7, perf_ns=9) == 29 + 20 + 21
    assert writer.write_record(2, b"", ts_ms=8) == 29 + 20 + 21 + 18
    assert writer._count == 5


def test_first_precise_record_offset(tmp_path):
    w = BinRecordWriter(tmp_path / "p.bin")
    assert w.write_record(BIN_RECORD_DATA, b"abc", perf_ns=1) == 50
    w.close()


@pytest.mark.parametrize(
    "payload",
    [b"abc", bytearray(b"abc"), memoryview(b"xabcx")[1:4], array.array("B", b"abc"),
     memoryview(bytearray(b"abc"))],
)
def test_byte_string_like_payloads(tmp_path, payload):
    w = BinRecordWriter(tmp_path / "b.bin")
    offset = w.write_record(BIN_RECORD_DATA, payload, 5)
    w.close()
    with open(w.path, "rb") as f:
        assert read_bin_record_at(f, offset) == (BIN_RECORD_DATA, 5, b"abc")


def test_wrong_argument_types_leave_the_writer_intact(writer, log):
    for call in (lambda: writer.write_record(2, "text"),
                 lambda: writer.write_record(2, None),
                 lambda: writer.write_record(2.0, b""),
                 lambda: writer.write_record(2, b"", ts_ms=1.5),
                 lambda: writer.write_record(2, b"", perf_ns="1"),
                 lambda: writer.write_data(12)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises((TypeError, BufferError)):
        writer.write_record(2, memoryview(b"abcdef")[::2])
    assert not writer.failed and log() == []
    with pytest.raises(TypeError):
        BinRecordWriter(12)
    with pytest.raises(TypeError):
        BinRecordWriter("x.bin", flush_interval="64")
    with pytest.raises(TypeError):
        BinRecordWriter("x.bin", 64, True)  # exclusive is keyword-only
    with pytest.raises(TypeError), pytest.warns(RuntimeWarning, match="uninitialized instance"):
        BinRecordWriter.__new__(BinRecordWriter).flush()


@pytest.mark.parametrize(
    "kind, ts_ms, perf_ns",
    [(256, None, None), (-1, None, None), (2**80, None, None), (2, -1, None), (2, 2**64, None),
     (2, None, -5)],
)
def test_fields_that_do_not_fit_stop_the_writer(tmp_path, log, kind, ts_ms, perf_ns):
    w = BinRecordWriter(tmp_path / "f.bin")
    w.write_data(b"kept")
    assert w.write_record(kind, b"x", ts_ms, perf_ns) is None
    assert w.failed and w._failed
    assert w.write_data(b"later") is None
    w.close()
    assert len(log()) == 1 and log()[0][:2] == ("e", "Tapewright")
    assert log()[0][2].startswith(f"bin 文件写入失败，已停止记录: {tmp_path / 'f.bin'} (")
    assert [r[2] for r in iter_bin_records(tmp_path / "f.bin")] == [bytes(16), b"kept"]


def test_a_record_the_readers_would_refuse_is_refused_whole(tmp_path, log):
    limit = tw._MAX_RECORD_LENGTH
    w = BinRecordWriter(tmp_path / "big.bin")
    assert w.write_data(bytes(limit)) is not None  # the largest record the readers take
    assert w.write_data(bytes(limit + 1)) is None
    assert w.failed and w.write_data(b"after") is None
    w.close()
    assert [len(r[2]) for r in iter_bin_records(tmp_path / "big.bin")] == [16, limit]
    assert len(log()) == 1 and f"exceeds the record limit of {limit} bytes" in log()[0][2]


def test_close_patches_the_header_with_data_times(tmp_path, log):
    path = tmp_path / "c.bin"
    w = BinRecordWriter(path)
    w.write_record(BIN_RECORD_EVENT, b"connect", 5)
    w.write_record(BIN_RECORD_DATA, b"a", 100, perf_ns=1)
    w.write_config({"device_name": "d"})
    w.write_record(BIN_RECORD_DATA, b"b", 90)
    w.write_record(BIN_RECORD_PRECISE_TS, bytes(8), 500)
    assert (w._first_data_ts, w._last_data_ts) == (100, 90)
    w.close()
    w.close()
    assert not flusher_threads()
    assert w.write_data(b"late") is None and w.write_record(2, b"x", 2**70) is None
    assert w.write_config({}) is None
    with pytest.raises(TypeError):
        w.write_config({"sigframes": [{"type_index": 0, "sample_rate": None}]})  # still encodes
    assert log() == []
    records = list(iter_bin_records(path))
    assert tw._HEADER_PAYLOAD_STRUCT.unpack(records[0][2]) == (100, 90)
    assert read_bin_config(path)["device_name"] == "d"

    empty = BinRecordWriter(tmp_path / "e.bin")
    empty.write_record(BIN_RECORD_EVENT, b"x")
    empty.close()
    assert next(iter_bin_records(tmp_path / "e.bin"))[2] == bytes(16)


def test_existing_file_is_truncated_and_no_directory_made_for_a_bare_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pathlib.Path("old.bin").write_bytes(b"x" * 100)
    w = BinRecordWriter("old.bin")
    w.close()
    assert os.path.getsize("old.bin") == 29
    assert sorted(os.listdir(tmp_path)) == ["old.bin"]


def test_flush_requests_follow_the_record_count(tmp_path):
    w = BinRecordWriter(tmp_path / "n.bin")
    for _ in range(62):
        w.write_data(b"x")
    assert w._flush_requested == 0  # 63 records with the HEADER
    w.write_data(b"x")
    assert w._flush_requested == 1
    w.close()
    every = BinRecordWriter(tmp_path / "every.bin", flush_interval=0)
    assert every._flush_interval == 1
    every.write_data(b"x")
    assert every._flush_requested == 2
    every.flush()
    assert every._flush_completed == 3
    every.close()


def test_flusher_thread_is_named_and_ends_with_close(tmp_path):
    name = "capture_with_a_long_name.bin"
    w = BinRecordWriter(tmp_path / name)
    threads = flusher_threads()
    assert [t.name for t in threads] == ["BinFlush-" + name] and threads[0].daemon
    # The thread names itself for the system as it begins, just after start() returns.
    deadline = time.monotonic() + 10
    while True:
        with open(f"/proc/self/task/{threads[0].native_id}/comm") as comm:
            seen = comm.read().strip()
        if seen == ("BinFlush-" + name)[:15] or time.monotonic() > deadline:
            break
        time.sleep(0.001)
    assert seen == ("BinFlush-" + name)[:15]
    w.close()
    assert not flusher_threads()


def test_dropping_a_writer_closes_it(tmp_path):
    path = tmp_path / "dropped.bin"
    w = BinRecordWriter(path)
    w.write_record(BIN_RECORD_DATA, b"x", 42)
    del w
    gc.collect()
    assert tw._HEADER_PAYLOAD_STRUCT.unpack(next(iter_bin_records(path))[2]) == (42, 42)
    assert not flusher_threads()


def test_concurrent_appends_read_back_at_their_offsets(tmp_path):
    path = tmp_path / "t.bin"
    w = BinRecordWriter(path, flush_interval=5)
    results = []

    def append(n):
        mine = []
        for i in range(2000):
            payload = f"{n}:{i}".encode() * (i % 7)
            mine.append((w.write_record(BIN_RECORD_DATA, payload, perf_ns=i if i % 2 else None),
                         payload))
        results.extend(mine)

    threads = [threading.Thread(target=append, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    w.flush()
    with open(path, "rb") as f:  # a second handle, before close
        for offset, payload in results:
            assert read_bin_record_at(f, offset)[2] == payload
    w.close()
    assert len(list(iter_bin_records_precise(path))) == 1 + 12000


def test_full_disk(log):
    w = BinRecordWriter("/dev/full")
    assert w.write_data(b"x") == 29  # the append itself never waits for the disk
    w.flush()
    assert w.failed
    assert w.write_data(b"y") is None
    w.flush()
    w.close()
    assert log() == [("e", "Tapewright", f"bin 文件写入失败，已停止记录: /dev/full ({FULL_DISK})")]


def test_refused_write(log):
    fd = os.memfd_create("sealed", os.MFD_ALLOW_SEALING)
    try:
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_WRITE)
        path = f"/proc/self/fd/{fd}"
        w = BinRecordWriter(path)
        w.write_data(b"x")
        w.close()
        assert w.failed
        assert log() == [("e", "Tapewright", f"bin 文件写入失败，已停止记录: {path} ({NO_PERMISSION})")]
    finally:
        os.close(fd)


def run_python(code):
    package_root = os.path.dirname(os.path.dirname(tw.__file__))
    env = dict(os.environ, PYTHONPATH=package_root)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd="/",
                          capture_output=True, text=True, timeout=60)


def as_nobody(work):
    """Runs work() in a forked child without root's rights; returns what it returned."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgid(65534)
            os.setuid(65534)
            os.write(write_end, repr(work()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as out:
        result = out.read()
    os.waitpid(pid, 0)
    return result


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop privileges")
def test_unwritable_places_fail_at_construction():
    locked = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))  # root's, 0700
    os.chmod(locked, 0o755)
    try:
        def attempt():
            refused = []
            for path in (locked / "x.bin", locked / "new" / "x.bin"):
                try:
                    BinRecordWriter(path).close()
                except PermissionError as e:
                    refused.append(e.filename)
            return refused, len(flusher_threads())

        assert as_nobody(attempt) == repr(([str(locked / "x.bin"), str(locked / "new")], 0))
    finally:
        os.rmdir(locked)


def test_the_log_call_holds_no_writer_lock():
    # The application's handler calls back into the writer while other threads keep
    # appending with the interpreter lock held; a log call made under the writer's lock, or
    # on the flusher thread waiting for the interpreter, hangs here.
    result = run_python("""
        import logging, threading
        from sensor.scrivlet import Scrivlet
        from sensor.tapewright import BinRecordWriter

        seen = []

        class CallsBack(logging.Handler):
            def emit(self, record):
                w.flush()
                seen.append((threading.current_thread().name.startswith("BinFlush"), w.failed,
                             w.write_data(b"x")))

        logging.getLogger("corvix").addHandler(CallsBack())
        Scrivlet._sync_logging()
        w = BinRecordWriter("/dev/full", flush_interval=1)
        stop = False

        def append():
            while not stop:
                w.write_data(b"y" * 20)

        threads = [threading.Thread(target=append) for _ in range(3)]
        for t in threads:
            t.start()
        w.flush()
        stop = True
        for t in threads:
            t.join()
        w.close()
        Scrivlet._sync_logging()
        print(seen)
        """)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.strip() == "[(False, True, None)]"


def test_daemon_threads_busy_with_recordings_at_exit_do_not_crash_it(tmp_path):
    # Threads that wait inside these calls while the interpreter shuts down must not take
    # the process down (before 3.14 the interpreter ends them with a forced unwind).
    script = f"""
        import os, threading, time
        import sensor.tapewright as tw
        d = {str(tmp_path)!r}
        def writers(n):
            w = tw.BinRecordWriter(os.path.join(d, f"w{{n}}.bin"), flush_interval=1)
            while True:
                w.write_data(b"x" * 100)
                w.flush()
                tw.BinRecordWriter("/dev/full", flush_interval=1).write_data(b"x")
        def readers(n):
            path = os.path.join(d, f"w{{n}}.bin")
            while True:
                if os.path.exists(path):
                    list(tw.iter_bin_records(path))
                    tw.read_bin_config(path)
                    tw.decode_bin_config(b"BCFG" + bytes([5]) + bytes(1019))
        for n in range(3):
            threading.Thread(target=writers, args=(n,), daemon=True).start()
            threading.Thread(target=readers, args=(n,), daemon=True).start()
        time.sleep(0.05)
        """
    for _ in range(4):
        result = run_python(script)
        assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.parametrize("handler", ["none", "raises"])
def test_a_broken_logger_never_breaks_the_writer(monkeypatch, handler):
    logger = logging.getLogger("corvix")
    if handler == "raises":
        class Raises(logging.Handler):
            def emit(self, record):
                raise RuntimeError("logger down")

        monkeypatch.setattr(logging, "raiseExceptions", False)
        monkeypatch.setattr(logger, "handlers", [Raises()])
    else:
        monkeypatch.setattr(logger, "handlers", [])
    Scrivlet._sync_logging()
    w = BinRecordWriter("/dev/full")
    w.write_data(b"x")
    w.flush()
    assert w.failed and w.write_data(b"x") is None
    w.close()
    assert decode_bin_config(b"BCFG\x09\0\0\0" + bytes(1016)) is None
    Scrivlet._sync_logging()


def test_temporary_directory_files_are_private_and_exclusive(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    path = tmp_path / "Device_AA-BB-CC-DD-EE-FF_20260101_120000.bin"
    BinRecordWriter(path).close()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with pytest.raises(FileExistsError):
        BinRecordWriter(path)
    victim = tmp_path / "victim"
    victim.write_text("keep")
    (tmp_path / "link.bin").symlink_to(victim)
    with pytest.raises(FileExistsError):
        BinRecordWriter(tmp_path / "link.bin")
    assert victim.read_text() == "keep"
    assert not flusher_threads()

    elsewhere = tmp_path / "sub" / "x.bin"
    BinRecordWriter(elsewhere).close()
    BinRecordWriter(elsewhere).close()  # truncated, not refused
    with pytest.raises(FileExistsError):
        BinRecordWriter(elsewhere, exclusive=True)


def test_path_is_kept_as_given(tmp_path):
    given = tmp_path / "kept.bin"
    w = BinRecordWriter(given)
    assert w.path is given and w._path is given
    w.close()


def test_a_writer_in_a_cycle_through_its_path_is_collected(tmp_path):
    freed = []

    class Path(str):
        def __del__(self):
            freed.append(True)

    path = Path(tmp_path / "cycle.bin")
    path.writer = BinRecordWriter(path)
    path.writer.write_data(b"x")
    del path
    gc.collect()
    assert freed == [True]
    assert [r[2] for r in iter_bin_records(tmp_path / "cycle.bin")][1:] == [b"x"]
