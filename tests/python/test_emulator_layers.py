"""The simulated sensor's layers that need no radio: byte forms, device state,
stream scheduling, faults and packing."""

from __future__ import annotations

import struct

import pytest

import emulator_fixture  # noqa: F401  (puts the source tree on the path)
from tools.emulator import packages as pk
from tools.emulator import protocol as pr
from tools.emulator.profiles import parse_device_spec
from tools.emulator.state import DeviceProfile, DeviceState
from tools.emulator.streaming import CONCAT, RAW, UNIVERSAL, FaultBook, Streamer
from wire_decoding import VALUE_WIDTH, crc8, crc16_modbus, cut_frames, decode_value, decode_values


# ------------------------------------------------------------- protocol
@pytest.mark.parametrize("data", [b"123456789", b"abc", b"", bytes(range(256)) * 3])
def test_checksums_match_the_bitwise_definitions(data):
    assert pr.crc8(data) == crc8(data)
    assert pr.crc16_modbus(data) == crc16_modbus(data)


@pytest.mark.parametrize("frame, expected", [
    (pr.concat_frame(bytes.fromhex("110700")), "5503110700a2"),
    (pr.concat_frame(bytes.fromhex("11090000")), "5504110900004b"),
    (pr.universal_frame(bytes.fromhex("110700")), "5503110700f523"),
    (pr.universal_frame(bytes.fromhex("00085a"), pr.UNIVERSAL_RESPONSE_START), "aa0300085a3bf6"),
    (pr.universal_frame(b"123456789"), "5509" + b"123456789".hex() + "4b37"),
])
def test_frames_match_known_encodings(frame, expected):
    assert frame.hex() == expected


@pytest.mark.parametrize("size", [0, 1, 256])
def test_frames_refuse_payloads_outside_2_to_255_bytes(size):
    with pytest.raises(ValueError):
        pr.concat_frame(bytes(size))
    with pytest.raises(ValueError):
        pr.universal_frame(bytes(size))


def test_records_have_the_documented_byte_forms():
    assert pr.EmgConfig().to_bytes().hex() == "f401ff001008"
    eeg = pr.EegConfig(fs=250, channel_mask=15, batch_len=10, resolution=24, K=1.0)
    assert eeg.to_bytes().hex() == "fa00" "0f00000000000000" "0a" "18" "000000000000f03f"
    assert pr.EegConfig.from_bytes(eeg.to_bytes()) == eeg
    imu = pr.ImuConfig(channel_mask=7, fs=100, batch_len=10, acc_k=0.5, gyro_k=0.25)
    assert imu.to_set_bytes().hex() == "07000000640" "00a"
    assert imu.to_bytes() == imu.to_set_bytes() + struct.pack("<dd", 0.5, 0.25)
    ppg = pr.PpgConfig(mode=1, period=40, fs=100, batch_len=5)
    assert ppg.to_bytes().hex() == "012800640005000000000000"
    assert pr.PpgConfig.from_bytes(ppg.to_bytes()) == ppg
    assert pr.ImuCap(15, 500, 10).to_bytes().hex() == "0f000000f4010a"
    assert pr.StreamCap(0b11, 8, 10, 24).to_bytes().hex() == "03080a18"
    assert pr.rates_of_cap_mask(0b10) == [500] and pr.rates_of_cap_mask(0xFF) == [250, 500]
    for record, size in ((pr.EmgConfig, 6), (pr.EegConfig, 20), (pr.EcgConfig, 14),
                         (pr.PpgConfig, 12)):
        for wrong in (size - 1, size + 1):
            with pytest.raises(pr.RecordError):
                record.from_bytes(bytes(wrong))


def test_advertised_service_data_carries_the_mac():
    mac = bytes.fromhex("C10203040506")
    assert pr.advertised_service_data("TVZ", mac) == (0xFFD0, mac)
    assert pr.advertised_service_data("RFSTAR", mac) == (0x1812, bytes.fromhex("0605040302C1"))
    assert pr.parse_mac("c1:02:03:04:05:06") == mac
    for text in ("C1:02:03:04:05", "C1:02:03:04:05:GG", "C1:2:03:04:05:06"):
        with pytest.raises(ValueError):
            pr.parse_mac(text)


# -------------------------------------------------------------- samples
RANGES = {7: (-119, 136), 8: (0, 255), 12: (-34768, 30767), 16: (-32768, 32767),
          17: (-32768, 32767), 24: (-(1 << 23), (1 << 23) - 1), 31: (-(1 << 31), (1 << 31) - 1),
          33: (-(1 << 31), (1 << 31) - 1), 0: (-2048 << 15, 2047 << 15)}


@pytest.mark.parametrize("resolution", pk.RESOLUTIONS)
@pytest.mark.parametrize("signed", [True, False])
def test_encoded_values_decode_to_the_formula(resolution, signed):
    kind = pr.Kind.EEG
    channels = [0, 3, 7]
    block = pk.sample_block(kind, channels, 4000, 50, resolution, signed)
    rows = decode_values(block, 0, 50, channels, resolution, signed)
    expected = [[pk.sample_value(kind, ch, i, resolution, signed) for ch in channels]
                for i in range(4000, 4050)]
    assert rows == expected
    for row in expected:
        for value in row:
            assert pk.encode_value(value, resolution, signed) is not None
            assert decode_value(pk.encode_value(value, resolution, signed), resolution,
                                signed) == value
            if resolution in RANGES and signed:
                low, high = RANGES[resolution]
                assert low <= value <= high
    assert len({v for row in expected for v in row}) > 40  # the values do vary


def test_values_depend_on_kind_channel_and_index():
    base = pk.sample_value(16, 0, 0, 24)
    assert base != pk.sample_value(17, 0, 0, 24)
    assert base != pk.sample_value(16, 1, 0, 24)
    assert base != pk.sample_value(16, 0, 1, 24)
    assert base == pk.sample_value(16, 0, 0, 24)
    quaternion = [pk.sample_value(pr.Kind.QUATERNION, ch, i, 31) for ch in (1, 2, 3)
                  for i in range(500)]
    assert max(abs(q) for q in quaternion) <= 1 << 29


def test_unsupported_resolution_and_overflow_are_refused():
    with pytest.raises(ValueError):
        pk.sample_value(16, 0, 0, 20)
    with pytest.raises(ValueError):
        pk.encode_value(300, 8)
    with pytest.raises(ValueError):
        pk.encode_value((2048 << 15) + 1, 0)
    with pytest.raises(ValueError):
        pk.sample_layout("x", 16, 2, 1, 250, [0], 20)


def test_special_package_layouts():
    impedance = pk.impedance_layout(pr.Kind.IMPEDANCE_EXT, 2, 1.0).build(261)
    assert impedance[:3] == bytes((22, 0x05, 0x01)) and len(impedance) == 3 + 6 * 2
    values = [pk.impedance_values(ch, 261) for ch in range(2)]
    assert struct.unpack_from("<ff", impedance, 3) == tuple(v[0] for v in values)
    assert struct.unpack_from("<HH", impedance, 11) == tuple(v[1] for v in values)
    classic = pk.impedance_layout(pr.Kind.IMPEDANCE, 3, 1.0).build(0)
    assert len(classic) == 3 + 8 * 3
    assert struct.unpack_from("<3f", classic, 15) == tuple(
        float(pk.impedance_values(ch, 0)[1]) for ch in range(3))
    assert pk.gesture_layout(2, 15.625).build(42) == bytes((7, 42, 0, 9, 9, 38, 34))
    assert pk.gesture_layout(1, 40.0).build(300) == bytes((7, 44, 3, 3, 52, 60, 0))
    imu = pk.imu_layout(2, 100, True).build(3)
    assert len(imu) == 3 + 2 * 24 and imu[:3] == bytes((19, 3, 0))
    assert decode_values(imu, 27, 1, range(3), 16) == [
        [pk.sample_value(pr.Kind.ACC, ch, 7, 16) for ch in range(3)]]
    assert len(pk.imu_layout(4, 100, False).build(0)) == 3 + 4 * 12
    magnetic = pk.sample_layout("magangle", pr.Kind.MAG_ANGLE, 2, 1, 40.0, [0], 8, False, pad=1)
    assert magnetic.build(0)[3] == 0 and len(magnetic.build(0)) == 5


# ---------------------------------------------------------------- state
def state_of(spec: str) -> DeviceState:
    return DeviceState(parse_device_spec(spec, 0))


@pytest.mark.parametrize("request_hex, response_hex", [
    ("02", "0002" + b"EMU-TVZ-1".hex()),
    ("01", "0001" + "0000c083"),  # eeg ecg impedance imu concat
    ("05", "00050102"),
    ("06", "0006" + b"3.4.5".hex()),
    ("08", "000857"),
    ("3e", "013e"),  # no EMG on this device
    ("a0", "00a0" + pr.EegConfig().to_bytes().hex()),
    ("a6", "00a6" + "03080a18"),
    ("a7", "00a7" + "03010a18"),
    ("ab", "00ab" + "07000000640" "00a"),
    ("ac", "00ac" + pr.ImuConfig().to_bytes().hex()),
    ("a1" + pr.EegConfig(fs=300).to_bytes().hex(), "02a1"),  # rate not offered
    ("a1fa00", "02a1"),  # short body
    ("4f000001", "024f"),
    ("87ff", "0087ff"),
    ("8906", "008906"),
    ("8907", "0289"),
    ("aa05", "00aa"),
    ("0b", "010b"),
    ("1d", None),
])
def test_requests_get_the_documented_answers(request_hex, response_hex):
    state = state_of("chip=TVZ")
    reply = state.handle(bytes.fromhex(request_hex))
    assert (reply.response.hex() if reply.response is not None else None) == response_hex


def test_state_follows_writes_and_reset():
    state = state_of("chip=TVZ,kinds=eeg+ecg+impedance+concat")
    assert state.handle(bytes.fromhex("aa0b")).response.hex() == "00aa"
    assert state.handle(bytes.fromhex("a9")).response.hex() == "00a90b"
    reply = state.handle(bytes((0x4F,)) + (0x80030000 | 0x40000).to_bytes(4, "little"))
    assert reply.effect == "mask" and state.concat_frames
    assert [layout.name for layout in state.stream_layouts()] == ["eeg", "ecg", "impedance"]
    eeg = pr.EegConfig(fs=500, channel_mask=0x0F, batch_len=5, resolution=16, K=2.0)
    assert state.handle(bytes((0xA1,)) + eeg.to_bytes()).effect == "config"
    layout = state.stream_layouts()[0]
    assert (layout.sample_rate, layout.samples_per_package, layout.package_size) == (
        500.0, 5, 3 + 5 * 4 * 2)
    impedance = state.stream_layouts()[2]
    assert impedance.package_size == 3 + 8 * (8 + 1)
    state.reset()
    assert state.subscription == 0 and state.eeg_config == pr.EegConfig()
    assert state.filters == 0 and not state.history


def test_configurations_that_make_packages_too_big_are_refused():
    state = state_of("chip=TVZ,kinds=eeg")
    too_big = pr.EegConfig(batch_len=11)  # 3 + 11 * 8 * 3 = 267 bytes
    assert state.handle(bytes((0xA1,)) + too_big.to_bytes()).response.hex() == "02a1"
    assert state.eeg_config == pr.EegConfig()


@pytest.mark.parametrize("spec, stream, index_length, samples, resolution", [
    ("chip=TVZ,kinds=emg+concat", "emg", 2, 15, 0),
    ("chip=TVZ,kinds=emg", "emg", 2, 8, 0),
    ("chip=TVZ,name=Kinevo-1,kinds=emg", "emg", 1, 16, 7),
    ("chip=TVZ,name=Kinevo-1,kinds=emg+concat", "emg", 2, 15, 0),
    ("chip=TVZ,name=xKinevo,kinds=emg", "emg", 2, 8, 0),
    ("chip=TVZ,name=PELX-9,kinds=gest", "gest", 1, 1, None),
    ("chip=RFSTAR,kinds=gest", "gest", 2, 1, None),
])
def test_emg_generations(spec, stream, index_length, samples, resolution):
    state = state_of(spec)
    layout = next(l for l in state.all_layouts() if l.name == stream)
    assert (layout.index_length, layout.samples_per_package) == (index_length, samples)
    if resolution is not None:
        width = VALUE_WIDTH[resolution]
        assert layout.package_size == 1 + index_length + samples * 8 * width
    assert len(layout.build(0)) == layout.package_size
    # The first generation keeps the package size it reported, whatever is written.
    state.handle(bytes((0x3F,)) + pr.EmgConfig(batch_len=128).to_bytes())
    assert next(l for l in state.all_layouts() if l.name == stream).samples_per_package == samples


@pytest.mark.parametrize("mode, streams", [(0, ["spo2"]), (1, ["ppg"]), (2, ["ppg", "spo2"])])
def test_ppg_mode_chooses_ppg_and_spo2(mode, streams):
    state = state_of("chip=TVZ,kinds=ppg")
    config = pr.PpgConfig(mode=mode, period=1, fs=50, batch_len=5)
    assert state.handle(bytes((0xB7,)) + config.to_bytes()).response.hex() == "00b7"
    assert [l.name for l in state.stream_layouts(0x400000)] == streams


def test_mask_bits_select_only_offered_streams():
    state = state_of("chip=RFSTAR,kinds=acc+gyro+euler+quat+magangle+brth")
    every = 0xFFFFFFFF
    assert sorted(l.name for l in state.stream_layouts(every)) == [
        "acc", "brth", "euler", "gyro", "magangle", "quat"]
    assert [l.name for l in state.stream_layouts(0x1 | 0x80 | 0x10000)] == ["acc"]
    assert state.stream_layouts(0) == []


@pytest.mark.parametrize("spec, message", [
    ("chip=XYZ", "chip must be"), ("kinds=eeg+nose", "unknown kinds"),
    ("eeg_batch=40,kinds=eeg", "does not fit a frame"), ("mac=zz", "MAC"),
    ("battery", "key=value"), ("colour=red", "unknown key"), ("eeg_rate=fast", "whole number"),
])
def test_bad_device_specs_are_refused(spec, message):
    with pytest.raises(ValueError, match=message):
        parse_device_spec(spec, 0)


def test_device_spec_sets_the_profile():
    profile = parse_device_spec(
        "chip=rfstar,name=N1,mac=C0:00:00:00:00:09,kinds=eeg+imu,eeg_channels=4,eeg_rate=500,"
        "imu_quat=0,battery=12,hardware=3.7", 5)
    assert (profile.chip, profile.name, profile.mac.hex(), profile.battery) == (
        "RFSTAR", "N1", "c00000000009", 12)
    assert profile.eeg_cap.channel_count == 4 and profile.eeg_config.channel_mask == 0x0F
    assert profile.imu_config.channel_mask == 0x03 and profile.hardware == (3, 7)
    assert DeviceProfile(chip="TVZ").kinds == ("eeg", "ecg", "impedance", "imu", "concat")


# ------------------------------------------------------------ streaming
def eeg_layout(samples=2):
    return pk.sample_layout("eeg", pr.Kind.EEG, 2, samples, 250.0, list(range(4)), 24)


def emg_layout():
    return pk.sample_layout("emg", pr.Kind.EMG, 1, 8, 500.0, list(range(8)), 7)


def run_streamer(streamer, seconds, limit=244, step=0.01):
    notes, now = [], 0.0
    while now < seconds - 1e-9:
        now += step
        streamer.produce(now)
        notes += streamer.take_notifications(limit)
    return notes


def indices(packages, length=2):
    return [int.from_bytes(p[1:1 + length], "little") for p in packages]


def test_schedule_follows_the_package_rate_and_scale():
    streamer = Streamer()
    streamer.start(0.0, [eeg_layout(2), emg_layout()])  # 125 and 62.5 packages/s
    notes = run_streamer(streamer, 1.0)
    assert sum(n[0] == pr.Kind.EEG for n in notes) == 125
    assert sum(n[0] == pr.Kind.EMG for n in notes) == 62
    streamer.set_rate(scale=4)
    streamer.start(0.0, [eeg_layout(2)])
    assert len(run_streamer(streamer, 0.5)) == 250
    assert streamer.next_wakeup(0.5) == pytest.approx(0.502)


def test_late_schedule_catches_up_within_a_bound_and_flood_ignores_time():
    streamer = Streamer()
    streamer.start(0.0, [eeg_layout(2)])
    assert streamer.produce(10.0) == 64 and streamer.stats["catch_up_skips"] == 1
    assert streamer.produce(10.0) == 0
    streamer.set_rate(flood=True)
    assert streamer.produce(10.0) == 8 and streamer.next_wakeup(10.0) == 10.0


def test_stall_pauses_and_resumes_without_a_gap():
    streamer = Streamer()
    streamer.start(0.0, [eeg_layout(2)])
    first = run_streamer(streamer, 0.1)
    streamer.stall(0.1, 0.5)
    assert streamer.produce(0.4) == 0 and streamer.next_wakeup(0.4) == 0.6
    streamer.produce(0.6)
    later = streamer.take_notifications(244) + run_streamer_from(streamer, 0.6, 0.7)
    assert indices(first + later) == list(range(len(first) + len(later)))
    assert len(later) == pytest.approx(12, abs=1)


def run_streamer_from(streamer, start, end, step=0.01):
    notes, now = [], start
    while now < end - 1e-9:
        now += step
        streamer.produce(now)
        notes += streamer.take_notifications(244)
    return notes


@pytest.mark.parametrize("fault, expected", [
    ({"type": "drop", "after": 2, "count": 3}, [0, 1, 5, 6, 7]),
    ({"type": "duplicate", "count": 2}, [0, 0, 1, 1, 2]),
    ({"type": "reorder", "after": 1, "count": 2}, [0, 2, 1, 4, 3]),
    ({"type": "drop", "stream": "emg"}, [0, 1, 2, 3, 4]),
])
def test_package_faults(fault, expected):
    streamer = Streamer()
    streamer.faults.add(**fault)
    streamer.start(0.0, [eeg_layout(2)])
    assert indices(run_streamer(streamer, 0.1))[:5] == expected


def test_corrupt_and_split_in_concatenated_and_universal_frames():
    for mode, universal in ((CONCAT, False), (UNIVERSAL, True)):
        streamer = Streamer()
        streamer.mode = mode
        streamer.faults.add("corrupt", after=1)
        streamer.faults.add("split", after=3)
        streamer.start(0.0, [eeg_layout(2)])
        notes = run_streamer(streamer, 0.1)
        frames, bad, rest = cut_frames(b"".join(notes), universal)
        assert bad == 1 and rest == b""
        assert indices([payload for _, payload in frames])[:4] == [0, 2, 3, 4]
        assert streamer.stats["split"] == 1 and streamer.stats["corrupted"] == 1


def test_packing_fills_notifications_and_cuts_long_frames():
    streamer = Streamer()
    streamer.mode = CONCAT
    streamer.start(0.0, [eeg_layout(2)])  # 27-byte packages, 30-byte frames
    streamer.produce(0.1)
    notes = streamer.take_notifications(100)
    assert [len(n) for n in notes] == [90, 90, 90, 90]
    streamer.queue_response(bytes((0, 8, 90)))
    streamer.mode = UNIVERSAL
    streamer.produce(0.2)
    notes = streamer.take_notifications(20)
    assert max(map(len, notes)) == 20
    frames, bad, rest = cut_frames(b"".join(notes), universal=True)
    assert frames[0] == (0xAA, bytes((0, 8, 90))) and bad == 0 and rest == b""
    streamer.mode = RAW
    streamer.start(0.0, [eeg_layout(2)])
    streamer.produce(0.1)
    notes = streamer.take_notifications(20)
    assert all(len(n) == 20 for n in notes) and streamer.stats["truncated"] == 12


def test_stop_keeps_pending_responses_and_update_keeps_counts():
    streamer = Streamer()
    streamer.mode = UNIVERSAL
    streamer.start(0.0, [eeg_layout(2)])
    streamer.produce(0.05)
    streamer.queue_response(bytes((0, 0x4F)))
    streamer.stop()
    assert cut_frames(b"".join(streamer.take_notifications(244)), True)[0] == [
        (0xAA, bytes((0, 0x4F)))]
    streamer.start(0.0, [eeg_layout(2)])
    streamer.produce(0.1)
    streamer.update(0.1, [eeg_layout(2), emg_layout()])
    streamer.produce(0.2)
    assert streamer.cursors["eeg"].count == 24 and streamer.cursors["emg"].count == 6


@pytest.mark.parametrize("kwargs, message", [
    ({"type": "explode"}, "unknown fault"),
    ({"type": "drop", "count": 0}, "count"),
    ({"type": "drop", "after": -1}, "after"),
    ({"type": "delay"}, "seconds"),
    ({"type": "refuse", "code": 300}, "code"),
    ({"type": "drop", "command": 8}, "stream, not a command"),
    ({"type": "drop", "stream": "response"}, "corrupt or split"),
])
def test_fault_book_refuses_bad_faults(kwargs, message):
    with pytest.raises(ValueError, match=message):
        FaultBook().add(**kwargs)


def test_command_faults_match_by_code_and_run_out():
    book = FaultBook()
    book.add("refuse", command=8, count=2)
    book.add("delay", seconds=0.5)
    assert book.take(("refuse", "delay"), command=2).type == "delay"
    assert book.take(("refuse", "delay"), command=2) is None
    assert book.take(("refuse", "delay"), command=8).type == "refuse"
    assert book.take(("refuse", "delay"), command=8).type == "refuse"
    assert book.take(("refuse", "delay"), command=8) is None
    forever = book.add("refuse", count=-1)
    assert all(book.take(("refuse",), command=c) is forever for c in range(5))
    assert book.clear() == 1 and not book.active
