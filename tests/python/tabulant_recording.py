"""Small recordings for the CSV converter, made with the kit's own writer and the
simulated sensor's package and frame encoders, every record at a fixed time: a
recording reads the same on every run, so its CSV can be compared byte for byte."""

from __future__ import annotations

import os

import pytest

from emulator_fixture import REPO  # noqa: F401  (puts the repository, and so tools.emulator, on the path)
from sensor.tapewright import (BIN_RECORD_CMD_RECV, BIN_RECORD_CMD_SEND, BIN_RECORD_CONFIG, BIN_RECORD_DATA,
                               BIN_RECORD_EVENT, BinRecordWriter, encode_bin_config, iter_bin_records)
from tools.emulator import packages as pk
from tools.emulator.protocol import UNIVERSAL_RESPONSE_START, concat_frame, universal_frame

T0 = 1_700_000_000_000  # 2023-11-14T22:13:20 UTC
EEG = 16
CONCAT = 0x80000000
DNF_EEG = 0x10000
FEATURE_EEG = 0x400000


def eeg_stream(channels: int, rate: int, samples: int, resolution: int = 24, k: float = 0.5) -> dict:
    return dict(type_index=0, kindtag=EEG, sample_rate=rate, channel_count=channels, package_sample_count=samples,
                min_package_sample_count=samples, package_index_length=2, resolution_bits=resolution,
                resolution_signed=1, channel_mask=(1 << channels) - 1, k=k)


def config(mac: str, chip: int, universal: bool, stream: dict) -> dict:
    """A replay configuration of one EEG stream, as a device's data context dumps it."""
    return {"device_mac": mac, "device_name": f"EMU-{mac[-2:]}", "chip_type": chip, "is_universal_stream": universal,
            "feature_map": FEATURE_EEG | (0 if universal else CONCAT), "notify_data_flag": DNF_EEG | CONCAT,
            "device_info": {"DeviceName": f"EMU-{mac[-2:]}", "EegSampleRate": stream["sample_rate"],
                            "EegChannelCount": stream["channel_count"]},
            "sigframes": [stream]}


def eeg_packages(stream: dict, first: int, count: int) -> list[bytes]:
    layout = pk.sample_layout("eeg", EEG, stream["package_index_length"], stream["package_sample_count"],
                              stream["sample_rate"], list(range(stream["channel_count"])), stream["resolution_bits"])
    return layout.build_many(first, count)


class Recording:
    """Records at T0 + the given milliseconds."""

    def __init__(self, path):
        self.path = str(path)
        self.writer = BinRecordWriter(self.path)

    def add(self, kind: int, at_ms: int, payload: bytes) -> None:
        self.writer.write_record(kind, payload, T0 + at_ms)

    def close(self) -> str:
        self.writer.close()
        return self.path


TVZ_MAC, RFSTAR_MAC = "C0:EE:00:00:24:01", "C0:EE:00:00:24:02"
TVZ_EEG = eeg_stream(channels=2, rate=250, samples=2)
RFSTAR_EEG = eeg_stream(channels=3, rate=500, samples=3, resolution=16, k=0.1)


def golden_recording(path) -> str:
    """Both chip types in one recording: commands, answers and events of every form, data
    before any configuration, a TVZ device's concatenated frames, configuration blocks
    that do not decode (one too short for a block), then a second
    configuration (another device, on the universal stream) with its framed data and an
    answer frame among it."""
    r = Recording(path)
    r.add(BIN_RECORD_EVENT, 0, b"connect, start")
    r.add(BIN_RECORD_DATA, 1, bytes([EEG, 0, 0, 1, 2, 3]))  # before any configuration: never decoded
    r.add(BIN_RECORD_CMD_SEND, 2, bytes([0x01]))
    r.add(BIN_RECORD_CMD_RECV, 3, bytes([0x00, 0x01, 0x00, 0x00, 0x40, 0x80]))
    r.add(BIN_RECORD_CONFIG, 4, encode_bin_config(config(TVZ_MAC, 0, False, TVZ_EEG)))
    r.add(BIN_RECORD_CMD_SEND, 5, bytes([0x4F, 0x00, 0x00, 0x01, 0x80]))
    r.add(BIN_RECORD_CMD_RECV, 6, bytes([0x00, 0x4F]))
    r.add(BIN_RECORD_CMD_SEND, 7, b"")
    r.add(BIN_RECORD_CMD_RECV, 8, bytes([0x07, 0x0B]))
    r.add(BIN_RECORD_CMD_RECV, 9, bytes([0x00]))
    r.add(BIN_RECORD_EVENT, 10, b'stream "on"\xff')
    packages = eeg_packages(TVZ_EEG, 0, 6)
    for i in range(3):  # two concatenated frames per notification
        r.add(BIN_RECORD_DATA, 20 + 8 * i, concat_frame(packages[2 * i]) + concat_frame(packages[2 * i + 1]))
    r.add(BIN_RECORD_CONFIG, 50, b"BCFG" + bytes(1020))  # does not decode (no version): ignored
    r.add(BIN_RECORD_CONFIG, 50, b"BCFG too short")  # nor does one too short for a block
    r.add(BIN_RECORD_CONFIG, 60, encode_bin_config(config(RFSTAR_MAC, 1, True, RFSTAR_EEG)))
    r.add(BIN_RECORD_EVENT, 61, b"universal\r\nstream")
    packages = eeg_packages(RFSTAR_EEG, 0, 4)
    r.add(BIN_RECORD_DATA, 70, universal_frame(packages[0]) + universal_frame(bytes([0x00, 0x08, 0x55]),
                                                                                  UNIVERSAL_RESPONSE_START))
    for i in range(1, 4):
        r.add(BIN_RECORD_DATA, 70 + 6 * i, universal_frame(packages[i]))
    r.add(BIN_RECORD_EVENT, 100, b"disconnect")
    return r.close()


def data_run_recording(path, data_records: int, gap_ms: int = 1) -> str:
    """One configuration, then `data_records` data records `gap_ms` milliseconds apart, each
    one package of a one-channel stream that gives a block per package."""
    stream = eeg_stream(channels=1, rate=1000, samples=1, resolution=8, k=1.0)
    r = Recording(path)
    r.add(BIN_RECORD_CONFIG, 0, encode_bin_config(dict(config(TVZ_MAC, 0, False, stream), notify_data_flag=DNF_EEG)))
    for i, package in enumerate(eeg_packages(stream, 0, data_records)):
        r.add(BIN_RECORD_DATA, 1 + i * gap_ms, package)
    return r.close()


# --- damage ---------------------------------------------------------------------------------------

ONE_SAMPLE = eeg_stream(channels=1, rate=1000, samples=1, resolution=8, k=1.0)  # a block per package
DATA_RECORDS, DAMAGED = 40, 20  # the 21st data record is the damaged one
# A damaged length field of that record, and why the readers stop there ({to}: the offset
# the length leads to). Its true length is 4; what follows it is the next PRECISE_TS record.
DAMAGED_LENGTHS = [
    pytest.param(0, "length 0 of this DATA record leads to offset {to}, where no record begins "
                    "(kind 16 does not exist)", id="0"),  # its payload read as a header: a package's kind code
    # the next PRECISE_TS read one byte late: its length's last bytes and perf_ns's first
    pytest.param(5, "length 5 of this DATA record leads to offset {to}, where no record begins "
                    "(length 2281701376 is above the format's limit of 67108864 bytes)", id="one-more"),
    pytest.param(2 ** 26, "length 67108864 is too long: DATA records hold at most 512 bytes", id="64MiB"),
    pytest.param(2 ** 26 + 1, "length 67108865 is above the format's limit of 67108864 bytes", id="64MiB+1"),
    pytest.param(2 ** 32 - 1, "length 4294967295 is above the format's limit of 67108864 bytes", id="0xFFFFFFFF"),
]


# Records of kinds this version does not know, as a later version or an application
# writing through the public writer may add: (kind, payload, with a PRECISE_TS record).
FOREIGN_RECORDS = [(0, b"x", False), (8, b"", True), (200, b"from a later version", False),
                   (255, bytes(range(256)) * 20, True)]


def damaged_recording(path, length: int | None = None, cut: bool = False, foreign: bool = False,
                      stopped: bool = True, zeros: int = 0) -> tuple[str, int]:
    """A capture as the device link writes one: connect, configuration, a stream of
    DATA_RECORDS data records (one package, one sample each), each after its PRECISE_TS
    record, the stream's stop and the disconnect (none of these two unless `stopped`).
    With `length`, the length field of the data record DAMAGED holds it; with `cut`, the
    file ends two bytes into the last data record's payload, as when its writer stopped
    there; with `foreign`, the FOREIGN_RECORDS follow the data record DAMAGED; `zeros`
    zero bytes end the file, as a file system leaves them where a crash kept the writer's
    last blocks from the disk. Gives the path and the offset of the data record DAMAGED."""
    config_map = dict(config(TVZ_MAC, 0, False, ONE_SAMPLE), notify_data_flag=DNF_EEG)
    writer = BinRecordWriter(str(path))
    writer.write_record(BIN_RECORD_EVENT, b"connect", T0)
    writer.write_record(BIN_RECORD_CONFIG, encode_bin_config(config_map), T0 + 1)
    writer.write_record(BIN_RECORD_EVENT, b"stream_start", T0 + 2, 5_000_000)
    offsets = []
    for i, package in enumerate(eeg_packages(ONE_SAMPLE, 0, DATA_RECORDS)):
        offsets.append(writer.write_record(BIN_RECORD_DATA, package, T0 + 10 + i, 6_000_000 + 1000 * i))
        if foreign and i == DAMAGED:
            for kind, payload, stamped in FOREIGN_RECORDS:
                writer.write_record(kind, payload, T0 + 10 + i, 7_000_000 if stamped else None)
    if stopped and not cut:
        writer.write_record(BIN_RECORD_EVENT, b"stream_stop", T0 + 100, 9_000_000)
        writer.write_record(BIN_RECORD_EVENT, b"disconnect", T0 + 101)
    writer.close()
    with open(path, "r+b") as f:
        if length is not None:
            f.seek(offsets[DAMAGED] + 9)
            f.write(length.to_bytes(4, "little"))
        if cut:
            f.truncate(offsets[-1] + 13 + 2)
        f.seek(0, 2)
        f.write(bytes(zeros))
    return str(path), offsets[DAMAGED]


def zero_tail_text(path: str, zeros: int) -> str:
    """What a reader's warning says of the `zeros` zero bytes that end a recording: where
    they begin, and the last whole record before them."""
    kinds = {BIN_RECORD_DATA: "DATA", BIN_RECORD_EVENT: "EVENT"}
    at = last = 0
    for kind, _, payload in iter_bin_records(path):
        if at == os.path.getsize(path) - zeros:
            break
        last_kind, last, at = kind, at, at + 13 + len(payload)
    return (f"{path}: damaged record at offset {at} (zero bytes where a record should begin; "
            f"the last whole record is the {kinds[last_kind]} record at {last})")


def damage_text(path: str, at: int, length: int, why: str) -> str:
    """What a reader's warning says of the damaged length at `at`: the file, where, why,
    and the last whole record (the damaged record's PRECISE_TS)."""
    return (f"{path}: damaged record at offset {at} ({why.format(to=at + 13 + length)}; "
            f"the last whole record is the PRECISE_TS record at {at - 21})")
