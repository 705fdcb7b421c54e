"""The CSV converter on recordings of 4 devices of 8-channel EEG (24-bit, 10 samples per
package, concatenated frames): CSV written per second of the calling thread's processor
time, where a conversion runs whole, and against a straightforward Python converter of the
same rows (tabulant_python_road.py), whose file must be the same. Thread time, not process
time: loading the data context loads numpy (through the FlatBuffers runtime), whose BLAS
threads spin beside it.

And by the clock: the same notifications of one device as one stream and as many short
streams, each started, its configuration stored again and stopped as a capture records
them; every start and every configuration is a wait for the decoder, which costs what the
decoder needs and no more."""

import os
import pathlib
import shutil
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.append(str(REPO))  # tools.emulator, after the built package

from sensor.tabulant import tabulant  # noqa: E402
from sensor.tapewright import (BIN_RECORD_CMD_RECV, BIN_RECORD_CMD_SEND, BIN_RECORD_CONFIG,  # noqa: E402
                               BIN_RECORD_DATA, BIN_RECORD_EVENT, BinRecordWriter, encode_bin_config)
from tools.emulator import packages as pk  # noqa: E402
from tools.emulator.protocol import concat_frame  # noqa: E402

import tabulant_python_road  # noqa: E402

DEVICES = 4
NOTIFICATIONS = 8000  # per device: 160 s of a 500 Hz stream
CSV_TARGET_MB_S = 50.0
SPEED_UP_TARGET = 10.0


SESSIONS = 200  # streams of the many-session recording: 40 notifications each
SESSIONS_TARGET = 3.0  # at most this many times the clock's time per MB of one stream


def device_config(device):
    mac = f"C0:EE:00:00:B0:{device:02X}"
    stream = dict(type_index=0, kindtag=16, sample_rate=500, channel_count=8, package_sample_count=10,
                  min_package_sample_count=10, package_index_length=2, resolution_bits=24, resolution_signed=1,
                  channel_mask=0xFF, k=0.02235)
    return encode_bin_config({"device_mac": mac, "device_name": f"EEG-{device}", "chip_type": 0,
                              "is_universal_stream": False, "feature_map": 0x80400000,
                              "notify_data_flag": 0x80010000, "device_info": {"EegSampleRate": 500,
                                                                              "EegChannelCount": 8},
                              "sigframes": [stream]})


LAYOUT = pk.sample_layout("eeg", 16, 2, 10, 500, list(range(8)), 24)
T0 = 1_700_000_000_000


def recording(path, device, configured=True):
    w = BinRecordWriter(str(path))
    w.write_record(BIN_RECORD_EVENT, b"connected", T0)
    w.write_record(BIN_RECORD_CMD_SEND, bytes([0x4F, 0x00, 0x00, 0x01, 0x80]), T0 + 1)
    w.write_record(BIN_RECORD_CMD_RECV, bytes([0x00, 0x4F]), T0 + 2)
    if configured:
        w.write_record(BIN_RECORD_CONFIG, device_config(device), T0 + 3)
    for first in range(0, NOTIFICATIONS, 1000):
        for i, package in enumerate(LAYOUT.build_many(first, min(1000, NOTIFICATIONS - first))):
            w.write_record(BIN_RECORD_DATA, concat_frame(package), T0 + 10 + (first + i) * 20)
    w.close()
    return str(path)


def sessions_recording(path, sessions):
    """NOTIFICATIONS of device 0 in `sessions` streams: each a start (the subscription
    write), the configuration stored again, its notifications counted from 0 and a stop."""
    w = BinRecordWriter(str(path))
    w.write_record(BIN_RECORD_CONFIG, device_config(0), T0)
    per_session = NOTIFICATIONS // sessions
    at = T0 + 1
    for _ in range(sessions):
        w.write_record(BIN_RECORD_CMD_SEND, bytes([0x4F, 0x00, 0x00, 0x01, 0x80]), at)
        w.write_record(BIN_RECORD_CONFIG, device_config(0), at + 1)
        for i, package in enumerate(LAYOUT.build_many(0, per_session)):
            w.write_record(BIN_RECORD_DATA, concat_frame(package), at + 10 + i * 20)
        at += 10 + per_session * 20
        w.write_record(BIN_RECORD_CMD_SEND, bytes([0x4F, 0x00, 0x00, 0x00, 0x00]), at)
        at += 100
    w.close()
    return str(path)


def sessions_figures(directory):
    """Seconds per MB read by the clock, of one stream and of SESSIONS streams."""
    figures = []
    for sessions in (1, SESSIONS):
        path = sessions_recording(os.path.join(directory, f"sessions_{sessions}.bin"), sessions)
        _, wall, _, _ = measure(tabulant, [path], directory, f"sessions_{sessions}")
        figures.append(wall / (os.path.getsize(path) / 1e6))
    return figures


def measure(convert, paths, directory, label):
    cpu, wall, written = 0.0, 0.0, 0
    outputs = []
    for i, path in enumerate(paths):
        out = os.path.join(directory, f"{label}_{i}.csv")
        started_cpu, started = time.thread_time(), time.perf_counter()
        convert(path, out)
        cpu += time.thread_time() - started_cpu
        wall += time.perf_counter() - started
        written += os.path.getsize(out)
        outputs.append(out)
    return cpu, wall, written, outputs


def verdict(met):
    return "met" if met else "NOT met"


def main():
    directory = tempfile.mkdtemp(prefix="bench_tabulant_")
    try:
        paths = [recording(os.path.join(directory, f"device_{d}.bin"), d) for d in range(DEVICES)]
        read = sum(os.path.getsize(p) for p in paths)
        cpu, wall, written, native = measure(tabulant, paths, directory, "native")
        py_cpu, py_wall, py_written, python = measure(tabulant_python_road.tabulant, paths, directory, "python")
        same = all(pathlib.Path(a).read_bytes() == pathlib.Path(b).read_bytes() for a, b in zip(native, python))
        # The same records without their configuration: rows only, nothing decoded.
        bare = [recording(os.path.join(directory, f"bare_{d}.bin"), d, configured=False) for d in range(DEVICES)]
        raw_cpu, _, raw_written, _ = measure(tabulant, bare, directory, "native_bare")
        py_raw_cpu, _, _, _ = measure(tabulant_python_road.tabulant, bare, directory, "python_bare")
        mb = 1e6
        print(f"recordings: {DEVICES} x {NOTIFICATIONS} notifications of 8-channel EEG, {read / mb:.1f} MB read, "
              f"{written / mb:.1f} MB of CSV written")
        print(f"native:  {written / mb / cpu:7.1f} MB/s of CSV per core ({cpu:.2f} s of processor time; target "
              f"{CSV_TARGET_MB_S:.0f}: {verdict(written / mb / cpu >= CSV_TARGET_MB_S)}), "
              f"{read / mb / cpu:.1f} MB/s of recording read; {written / mb / wall:.1f} MB/s by the clock "
              f"({wall:.2f} s)")
        print(f"python:  {py_written / mb / py_cpu:7.1f} MB/s of CSV per core ({py_cpu:.2f} s of processor time), "
              f"{py_written / mb / py_wall:.1f} MB/s by the clock")
        print(f"native is {py_cpu / cpu:.1f} times the Python converter per core (target {SPEED_UP_TARGET:.0f}: "
              f"{verdict(py_cpu / cpu >= SPEED_UP_TARGET)}); same files: {same}")
        print(f"rows alone (the recordings without configuration, nothing decoded): native "
              f"{raw_written / mb / raw_cpu:.1f} MB/s per core, {py_raw_cpu / raw_cpu:.1f} times the Python converter;"
              f" the decoder, which both share, takes {max(cpu - raw_cpu, 0) / cpu:.0%} of the native run")
        one, many = sessions_figures(directory)
        print(f"sessions by the clock: one stream {one:.3f} s/MB, {SESSIONS} streams {many:.3f} s/MB, "
              f"{many / one:.1f} times (target at most {SESSIONS_TARGET:.0f}: "
              f"{verdict(many / one <= SESSIONS_TARGET)})")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
