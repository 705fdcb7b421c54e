"""Writes the small seed corpus of the fuzz targets from blocks made by the package.

Run with the package importable: PYTHONPATH=build/dev/python python tests/fuzz/make_corpus.py
"""

import pathlib

from sensor.sigframe import Kindtag, Sample, Sigframe

here = pathlib.Path(__file__).resolve().parent


def block(channels, samples, mac="AA:BB:CC:DD:EE:FF", kind=Kindtag.NTF_EEG):
    f = Sigframe()
    f._deviceMac = mac
    f._kindTag = kind
    f._sampleRate = 250.0
    f._channelCount = channels
    f._channelMask = (1 << channels) - 1
    f._K = 0.5
    f._startTimeStamp = 1234
    f._delay = 7
    f._startTimeSec = 1.5
    for c in range(channels):
        lst = []
        for i in range(samples):
            s = Sample()
            s._rawData = c * 1000 + i
            s._data = 0.5 * i
            s._sampleIndex = i
            s._channelIndex = c
            s._isLost = i % 3 == 0
            lst.append(s)
        f._channelSamples.append(lst)
    return f


seeds = {
    "empty": Sigframe(),
    "one": block(1, 1),
    "two_by_three": block(2, 3, kind=Kindtag.NTF_ACC),
    "empty_channels": block(3, 0, mac=""),
}
for target, encode in (("fuzz_sigframe_flatbuffers", Sigframe.to_flatbuffers),
                       ("fuzz_sigframe_wire", Sigframe.__getstate__)):
    out = here / "corpus" / target
    out.mkdir(parents=True, exist_ok=True)
    for name, f in seeds.items():
        (out / name).write_bytes(encode(f))


def tapewright_seeds():
    """Seeds of the recording readers and the configuration decoder, from real writers."""
    import struct
    import tempfile

    from sensor.tapewright import (BIN_RECORD_DATA, BIN_RECORD_EVENT, BinRecordWriter,
                                   encode_bin_config)

    config = {
        "device_mac": "a1b2c3d4e5f6", "device_name": "名字", "chip_type": 0,
        "is_universal_stream": True, "feature_map": 1 << 63 | 0x2000040, "notify_data_flag": 5,
        "ppg_model": 1, "device_info": {"DeviceName": "dev", "MTUSize": 247, "EegChannelCount": 8,
                                        "EegSampleRate": 250, "ImuSampleRate": 100},
        "sigframes": [{"type_index": 0, "kindtag": 16, "sample_rate": 250.0, "k": 0.5,
                       "channel_mask": 255, "channel_count": 8, "package_index_length": 2,
                       "resolution_bits": 24, "resolution_signed": True,
                       "package_sample_count": 10, "min_package_sample_count": 1}],
    }
    with tempfile.TemporaryDirectory() as scratch:
        path = f"{scratch}/seed.bin"
        w = BinRecordWriter(path)
        w.write_record(BIN_RECORD_EVENT, b"connect", 1000)
        w.write_config(config)
        for i in range(3):
            w.write_record(BIN_RECORD_DATA, bytes([16, i, 0]) + bytes(range(20)), 1001 + i,
                           perf_ns=5_000_000 + i)
        w.close()
        recording = open(path, "rb").read()
    block = encode_bin_config(config)
    v2 = bytearray(block)
    v2[4] = 2
    v4 = bytearray(block)
    v4[4] = 4
    return {
        "fuzz_tapewright_records": {
            "recording": recording,
            "cut": recording[:-5],
            "over_cap": struct.pack("<BQI", 2, 1, 64 * 1024 * 1024 + 1) + bytes(8),
            "empty": b"",
        },
        "fuzz_tapewright_config": {
            "v3": block, "v2": bytes(v2), "v4": bytes(v4), "empty_map": encode_bin_config({}),
        },
    }


for target, files in tapewright_seeds().items():
    out = here / "corpus" / target
    out.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (out / name).write_bytes(data)


# Device packages: a set-up prefix (see fuzz_parsewell_packages.cpp), then packages.
# 0x80 | n asks for a package of shaped kind n at the next index; 0x81.. vary the kind.
def device(flags, setup_bytes, ops):
    return bytes([flags]) + bytes(setup_bytes) + bytes(ops)


setup = [3, 0x0F, 6, 1, 8] * 12  # channels, mask, resolution index, signedness, batch ...
packages = {
    # new variant with quaternion IMU: IMU packages in order, one skipped, one repeated
    "imu_new_quat": device(0x1B | 16, setup, [0x8C, 0, 0x8D, 0, 0x8E, 200, 0x8C, 0, 0x8C, 250]),
    # old variant: every sample stream in turn, with a reordering step
    "streams_old": device(0x0C, setup, [0x80, 0, 0x81, 0, 0x82, 0, 0x86, 0, 0x80, 165, 0x80, 0,
                                        0x8A, 0, 0x8B, 0, 0x89, 0]),
    "raw_mixed": device(0x21, setup, [5, 0x10, 1, 0, 7, 8, 9, 10, 0xFF, 0, 12, 0x13, 0, 0]),
}
out = here / "corpus" / "fuzz_parsewell_packages"
out.mkdir(parents=True, exist_ok=True)
for name, data in packages.items():
    (out / name).write_bytes(data)


# Descriptors from outside figures (see fuzz_parsewell_descriptors.cpp): mode byte 1 and a
# recording's configuration block, or mode byte 0 and device-answer figures; then packages:
# a byte below 0x80 picks a shaped stream (then a byte of index step), 0x80 and above a raw
# package of the next byte's length.
def descriptor_seeds():
    import struct

    from sensor.tapewright import encode_bin_config

    def stream(slot, kind, rate, channels, mask, samples, index_length, bits, signed, k):
        return {"type_index": slot, "kindtag": kind, "sample_rate": rate, "channel_count": channels,
                "package_sample_count": samples, "min_package_sample_count": 4,
                "package_index_length": index_length, "resolution_bits": bits, "resolution_signed": signed,
                "channel_mask": mask, "k": k}

    config = {"feature_map": 0xFFFFFFFF, "is_new_emg": True, "sigframes": [
        stream(0, 16, 250, 8, 255, 10, 2, 24, 1, 1.0), stream(5, 8, 500, 8, 255, 8, 2, 0, 1, 0.08),
        stream(2, 1, 100, 3, 255, 2, 2, 16, 1, 0.001), stream(3, 2, 100, 3, 255, 2, 2, 16, 1, 0.06),
        stream(6, 13, 40, 1, 1, 1, 2, 8, 0, 1.0),
        stream(1, 17, 250, 300, 1, 60000, 2, 24, 1, 1.0)]}  # refused: too many channels and samples
    steps = bytes([0, 0, 5, 0, 1, 1, 6, 0, 9, 0, 0, 0, 9, 4])
    answers = (struct.pack("<HQBBd", 250, 0xFF, 10, 24, 1.0) + struct.pack("<h", 10) + bytes([8]) +
               struct.pack("<HHBBd", 250, 1, 10, 24, 1.0) + struct.pack("<HHBBd", 25, 1, 5, 24, 0.5) +
               struct.pack("<HBB", 0xFF, 16, 1) + bytes([5]) + struct.pack("<HBBdd", 100, 2, 0, 1 / 4096, 1 / 16.4))
    # A recorded stream of 4000 one-byte samples per package (past the bounds), then a
    # jump of 61 packages: were it taken, 60 packages' losses would be filled in.
    oversized = {"feature_map": 0xFFFFFFFF, "is_new_emg": True,
                 "sigframes": [stream(0, 16, 250, 1, 1, 4000, 2, 8, 0, 1.0)]}
    return {"config_block": bytes([1]) + encode_bin_config(config) + steps,
            "oversized_losses": (bytes([3]) + encode_bin_config(oversized) + bytes([0, 1]) + bytes(4000) +
                                 bytes([0, 0, 60]) + bytes(4000)),
            "device_answers": bytes([2]) + answers + steps + bytes([0x80, 5, 16, 1, 0, 9, 9])}


out = here / "corpus" / "fuzz_parsewell_descriptors"
out.mkdir(parents=True, exist_ok=True)
for name, data in descriptor_seeds().items():
    (out / name).write_bytes(data)


# Frames (see fuzz_parsewell_frames.cpp): framing byte, then appends of a length byte, the
# bytes and a taker byte. Concatenated frames split over appends with stray bytes and a bad
# check; universal data and answer frames.
def frame_seeds():
    import sys
    sys.path.append(str(here.parents[1]))
    from tools.emulator.protocol import UNIVERSAL_RESPONSE_START, concat_frame, universal_frame

    def appends(framing, stream, cut, taker=0x01):
        out = bytes([framing])
        for i in range(0, len(stream), cut):
            chunk = stream[i:i + cut]
            out += bytes([len(chunk)]) + chunk + bytes([taker])
        return out

    bad = bytearray(concat_frame(bytes([0x10, 2, 0, 7, 7])))
    bad[-1] ^= 0xFF
    concat = (b"\x00\x55" + concat_frame(bytes([0x10, 0, 0, 1, 2, 3])) + bytes(bad) +
              concat_frame(bytes([0x10, 1, 0] + [9] * 30)) + b"\x55\x01")
    universal = (universal_frame(bytes([0x08, 0, 0] + [5] * 20)) +
                 universal_frame(bytes([0, 0x14, 87]), UNIVERSAL_RESPONSE_START) + b"\xaa\x00" +
                 universal_frame(bytes([0x08, 1, 0] + [6] * 20)))
    return {"concat_split": appends(0, concat, 7), "universal_mixed": appends(1, universal, 11, 0x82)}


out = here / "corpus" / "fuzz_parsewell_frames"
out.mkdir(parents=True, exist_ok=True)
for name, data in frame_seeds().items():
    (out / name).write_bytes(data)
