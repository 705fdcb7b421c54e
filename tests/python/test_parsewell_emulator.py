"""The data context against the simulated sensor, end to end: set-up, filters, the
shared EEG/ECG rate, stream start and stop, decoding of what the device then streams,
and the replay configuration, for both chip types and the device profiles the
emulator offers. The device commands travel through Armvale and the companion client
(parsewell_link); the values decoded are checked against the emulator's formula."""

import asyncio
import contextlib
import queue

import pytest

from emulator_fixture import emulator, emulator_process  # noqa: F401  (fixtures)
from parsewell_link import connect
from sensor import parsewell as P
from sensor.tapewright import decode_bin_config, encode_bin_config
from tools.emulator import gesture_values, sample_value
from tools.emulator.packages import impedance_values

S = P.SigframeType

EMULATOR_ARGS = [
    "--device", "chip=TVZ,name=EMU-TVZ-EEG,mac=C0:EE:00:00:07:01",
    "--device", "chip=RFSTAR,name=EMU-RFS-EMG,mac=C0:EE:00:00:07:02",
    "--device", "chip=TVZ,name=Kinevo-LEGACY,mac=C0:EE:00:00:07:03,kinds=emg+gest,model=ArmVale Pro,emg_batch=6",
    "--device", "chip=RFSTAR,name=EMU-RFS-BODY,mac=C0:EE:00:00:07:04,kinds=eeg+ecg+impedance+ppg+brth+magangle",
    "--device", "chip=TVZ,name=EMU-TVZ-MOTION,mac=C0:EE:00:00:07:05,kinds=imu+acc+gyro+euler+quat,imu_quat=1",
    "--device", "chip=RFSTAR,name=EMU-RFS-GEST,mac=C0:EE:00:00:07:06,kinds=gest",
]
PACKAGE_COUNT = 10

# What each profile's set-up must give: descriptors (slot: rate, channels, mask, samples
# per package, index length, resolution, K), the subscription mask and device information.
EXPECTED = {
    "EMU-TVZ-EEG": dict(
        new_emg=True, mask=0x80000000 | 0x10000 | 0x20000 | 0x40000,
        streams={S.KINDTAG_EEG: (250, 8, 0xFF, 10, 2, 24, 1.0), S.KINDTAG_ECG: (250, 1, 1, 10, 2, 24, 1.0),
                 S.KINDTAG_IMPEDANCE: (250, 9, 256, 1, 2, 0, 1.0), S.KINDTAG_ACC: (100, 3, 255, 2, 2, 16, 1 / 4096)},
        info=dict(EegChannelCount=8, EegSampleRate=250, EegMaxSampleRate=500, EcgChannelCount=1,
                  ImpeChannelCount=9, ImpeSampleRate=1, AccChannelCount=3, AccSampleRate=100, ImuChannelCount=13)),
    "EMU-RFS-EMG": dict(
        new_emg=True, mask=0x80 | 0x1000 | 0x80000,
        streams={S.KINDTAG_EMG: (500, 8, 0xFF, 8, 2, 0, 0.0794728691744251),
                 S.KINDTAG_GEST: (15.625, 1, 1, 1, 2, 0, 1.0), S.KINDTAG_GYRO: (100, 3, 255, 1, 2, 16, 1 / 16.4)},
        info=dict(EmgChannelCount=8, EmgSampleRate=500, EmgMaxSampleRate=1000, GyroSampleRate=100,
                  ImuChannelCount=13, ImuSampleRate=100)),
    "Kinevo-LEGACY": dict(
        new_emg=False, mask=0x80,  # gestures yield to EMG on the legacy generation
        streams={S.KINDTAG_EMG: (500, 8, 0xFF, 6, 1, 7, 9.02230971128609),
                 S.KINDTAG_GEST: (31.25, 1, 1, 1, 1, 0, 1.0)},
        info=dict(EmgChannelCount=8, EmgSampleRate=500, EmgMaxSampleRate=0)),
    "EMU-RFS-BODY": dict(
        new_emg=True, mask=0x10000 | 0x20000 | 0x40000 | 0x200000 | 0x400000 | 0x2000,
        streams={S.KINDTAG_EEG: (250, 8, 0xFF, 10, 2, 24, 1.0), S.KINDTAG_IMPEDANCE: (250, 9, 256, 1, 2, 0, 1.0),
                 S.KINDTAG_BRTH: (25, 1, 1, 5, 2, 24, 0.5), S.KINDTAG_PPG: (50, 2, 255, 5, 2, 24, 1.0),
                 S.KINDTAG_SPO2: (1, 2, 255, 1, 2, 17, 1.0), S.KINDTAG_MAG_ANGLE: (40, 1, 1, 1, 2, 8, 1.0)},
        info=dict(PpgChannelCount=2, PpgSampleRate=50, Spo2ChannelCount=2, Spo2SampleRate=1, BrthChannelCount=1,
                  BrthSampleRate=25, MagAngleChannelCount=1, MagAngleSampleRate=40, ImpeChannelCount=9)),
    "EMU-TVZ-MOTION": dict(
        new_emg=True, mask=0,  # a TVZ device without PPG has its motion streams switched off
        streams={S.KINDTAG_ACC: (100, 3, 255, 2, 2, 16, 1 / 4096), S.KINDTAG_QUATERNION: (100, 4, 14, 2, 2, 31, 2 ** -30),
                 S.KINDTAG_EULER: (100, 3, 7, 2, 0, 0, 1.0), S.KINDTAG_ARMVALE_QUAT: (40, 4, 15, 1, 1, 32, 1.0)},
        separate={S.KINDTAG_ACC: (40, 3, 7, 1, 1, 31, 2 ** -16), S.KINDTAG_GYRO: (40, 3, 7, 1, 1, 31, 2 ** -16),
                  S.KINDTAG_EULER: (40, 3, 7, 1, 1, 32, 1.0)},
        info=dict(AccChannelCount=3, AccSampleRate=40, QuatChannelCount=4, QuatSampleRate=40, EulerSampleRate=40,
                  ImuChannelCount=13, ImuSampleRate=100)),
    "EMU-RFS-GEST": dict(
        new_emg=True, mask=0x1000, streams={S.KINDTAG_GEST: (15.625, 1, 1, 1, 2, 0, 1.0)}, info={}),
}


def run(body, timeout=60):
    return asyncio.run(asyncio.wait_for(body, timeout))


def figures(f):
    return (f._sampleRate, f._channelCount, f._channelMask, f._packageSampleCount, f._packageIndexLength,
            f._resolutionBits, f._K)


def device_named(emulator, name):
    return next(d for d in emulator.devices if d["name"] == name)


@contextlib.asynccontextmanager
async def set_up(emulator, device, scale=None):
    """A connected device's data context after its set-up: (context, session)."""
    if scale is not None:
        emulator.call("rate", device=device["index"], scale=scale)
    async with connect(emulator, device) as session:
        ctx = P.ProbelineDataCtx(session.link, device["mac"], session.raw)
        try:
            assert await ctx.init(PACKAGE_COUNT) is True
            yield ctx, session
        finally:
            ctx.close()


async def streamed(ctx, session, seconds):
    """Starts the stream, lets it run, stops it: the packages that came."""
    await ctx.start_streaming()
    await asyncio.sleep(seconds)
    await ctx.stop_streaming()
    await asyncio.sleep(0.1)
    return list(session.link.packages)


def decode(ctx, packages):
    """Hands packages to the decoder as the pump does while the stream runs."""
    ctx._is_data_transfering = True
    return sum(bool(ctx._processDataPackage(p, None)) for p in packages)


def check_values(f, kind, resolution, signed=True, channels=None, offset=0, K=None):
    """Every received sample of descriptor `f` holds the emulator's value scaled by K (the
    descriptor's own by default); the count."""
    K = f._K if K is None else K
    carried = channels or [c for c in range(f._channelCount) if f._channelMask >> c & 1]
    checked = 0
    for c in carried:
        for s in f._channelSamples[c + offset]:
            if s.isLost:
                continue
            expected = sample_value(kind, c, s.sampleIndex, resolution, signed)
            if resolution == 32:
                assert (s.data, s.rawData) == (expected, 0)
            else:
                assert s.rawData == expected
                assert s.data == pytest.approx(expected * K)
            assert s.channelIndex == c + offset
            checked += 1
    return checked


@pytest.mark.parametrize("name", list(EXPECTED))
def test_set_up_fills_descriptors_device_information_and_subscription(emulator, name):
    device = device_named(emulator, name)
    expected = EXPECTED[name]

    async def scenario():
        async with set_up(emulator, device) as (ctx, session):
            return ctx.dump_replay_config(), {
                "frames": {slot: figures(ctx.sigFrames[slot]) for slot in expected["streams"]},
                "separate": {slot: figures(f) for slot, f in ctx._separate_motion_sigframes.items()},
                "info": vars(ctx._device_info), "new_emg": ctx.isNewEMG, "mask": ctx.notifyDataFlag,
                "feature_map": ctx.featureMap, "qat6": ctx.isContainQAT6, "imu": ctx._sigframe_imu,
                "configs": list(session.link.configs), "filters": dict(ctx.filter_map),
                "status": emulator.status(device["index"])}

    dumped, got = run(scenario())
    status = got["status"]
    assert got["feature_map"] == status["feature_map"]
    assert got["new_emg"] is expected["new_emg"] is status["new_generation"]
    assert got["mask"] == expected["mask"]
    # A TVZ device has its mask from the set-up, an RFSTAR device only at a stream start.
    assert status["subscription"] == (expected["mask"] if device["chip"] == "TVZ" else 0)
    for slot, want in expected["streams"].items():
        assert got["frames"][slot] == pytest.approx(want), slot
    assert got["separate"] == pytest.approx(expected.get("separate", {}))
    info = got["info"]
    assert (info["DeviceName"], info["ModelName"], info["HardwareVersion"], info["FirmwareVersion"]) == (
        name, "ArmVale Pro" if name == "Kinevo-LEGACY" else "EMU-MODEL", "1.2", "3.4.5")
    assert info["MTUSize"] == 0 and info["ConnectionIntervalMs"] > 0  # on Linux; the link's parameters
    for field, value in expected["info"].items():
        assert info[field] == value, field
    assert got["configs"] == [dumped]  # the set-up's replay configuration went to the capture file
    assert got["filters"] == ({} if not expected["new_emg"] else dict.fromkeys(
        ["FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"], "ON"))
    if P.SigframeType.KINDTAG_EMG in expected["streams"]:
        assert (status["emg_config"]["fs"], status["emg_config"]["channel_mask"], status["emg_config"]["batch_len"],
                status["emg_config"]["resolution"]) == (500, 255, 128, 8)
        assert status["package_id"]
        assert status["function_switch"] == (3 if expected["new_emg"] else 0)
    if "ppg" in device["kinds"]:
        ppg = status["ppg_config"]
        assert (ppg["mode"], ppg["period"], ppg["fs"], ppg["batch_len"]) == (2, 1, 50, 5)
    if "imu" in device["kinds"]:
        imu = status["imu_config"]
        assert (imu["channel_mask"], imu["fs"], imu["batch_len"]) == (status["imu_config"]["channel_mask"], 100,
                                                                      2 if device["chip"] == "TVZ" else 1)
        assert got["imu"]._channelCount == (13 if got["qat6"] else 6)


@pytest.mark.parametrize("chip", ["TVZ", "RFSTAR"])
def test_a_stream_starts_decodes_to_the_emulators_values_and_stops(emulator, chip):
    name = {"TVZ": "EMU-TVZ-EEG", "RFSTAR": "EMU-RFS-EMG"}[chip]
    device = device_named(emulator, name)

    async def scenario():
        async with set_up(emulator, device, scale=4.0) as (ctx, session):
            packages = await streamed(ctx, session, 1.0)
            status = emulator.status(device["index"])
            await asyncio.sleep(0.3)
            after = len(session.link.raw)
            await asyncio.sleep(0.3)
            still = len(session.link.raw) - after
            taken = decode(ctx, packages)
        return ctx, session.link, packages, taken, status, still

    ctx, link, packages, taken, status, still = run(scenario())
    assert len(packages) > 10 and taken == len(packages)
    assert still == 0, "data kept coming after the stop"
    if chip == "RFSTAR":
        assert status["subscription"] == 0
        assert link.finalized == [None, None]  # the stop's, then the close's
        eeg_or_emg = ctx.sigFrames[S.KINDTAG_EMG]
        assert check_values(eeg_or_emg, 8, 0) > 100
        gestures = list(ctx.sigFrames[S.KINDTAG_GEST]._channelSamples[0])
        assert gestures
        for s in gestures:
            # A gesture sample's index counts packages from 1: the emulator numbers them from 0.
            code, raw, impedance, saturation = gesture_values(s.sampleIndex - 1)
            # The device's impedance and saturation bytes run to 127; a sample holds at most 100.
            assert (s.data, s.rawData, s.impedance, s.saturation) == (code, raw, min(impedance, 100),
                                                                     min(saturation, 100))
        aggregate = ctx._sigframe_imu
        assert check_values(aggregate, 1, 16, channels=[0, 1, 2], K=1 / 4096) > 0
        assert ctx._stream_start_ts_sec > 0
    else:
        assert link.started == link.stopped == 1
        eeg = ctx.sigFrames[S.KINDTAG_EEG]
        assert check_values(eeg, 16, 24) > 100
        assert check_values(ctx.sigFrames[S.KINDTAG_ECG], 17, 24) > 10
        first = eeg._channelSamples[0][0]
        start = ctx._stream_start_ts_sec + ctx._stream_first_delay_ms / 1000.0
        assert first.absTimeStampInSec == pytest.approx(start + first.sampleIndex / 250)
        assert ctx._stream_first_delay_ms > 0


def test_the_remaining_profiles_decode_every_stream(emulator):
    motion, body, legacy, gesture = (device_named(emulator, n) for n in (
        "EMU-TVZ-MOTION", "EMU-RFS-BODY", "Kinevo-LEGACY", "EMU-RFS-GEST"))

    async def one(device, seconds=1.5):
        async with set_up(emulator, device, scale=4.0) as (ctx, session):
            if device is motion:  # every motion stream, switched off by the set-up on TVZ
                for key in ("NTF_IMU", "NTF_ARMVALE_ACC", "NTF_ARMVALE_GYRO", "NTF_ARMVALE_QUAT", "NTF_ARMVALE_EULER"):
                    ctx.notify_map[key] = "ON"
                ctx._buildNotifyDataFlag()
                await session.link.set_subscription(ctx.notifyDataFlag)
            packages = await streamed(ctx, session, seconds)
            assert decode(ctx, packages) == len(packages) > 0
        return ctx

    async def scenario():
        return [await one(device) for device in (motion, body, legacy, gesture)]

    motion_ctx, body_ctx, legacy_ctx, gesture_ctx = run(scenario(), timeout=120)

    # Both motion families at once: the IMU stream into its aggregate, the separate ones apart.
    aggregate = motion_ctx._sigframe_imu
    assert check_values(aggregate, 1, 16, channels=[0, 1, 2], K=1 / 4096) > 0
    assert check_values(aggregate, 2, 16, channels=[0, 1, 2], offset=3, K=1 / 16.4) > 0
    quaternion_checked = 0
    for c in (1, 2, 3):
        for s in aggregate._channelSamples[9 + c]:
            raw = sample_value(5, c, s.sampleIndex, 31)
            assert (s.rawData, s.data) == (raw, pytest.approx(raw * 2 ** -30))
            quaternion_checked += 1
    assert quaternion_checked > 0
    separate = motion_ctx._separate_motion_sigframes
    assert check_values(separate[S.KINDTAG_ACC], 1, 31) > 0
    assert check_values(separate[S.KINDTAG_GYRO], 2, 31) > 0
    assert check_values(separate[S.KINDTAG_EULER], 4, 32) > 0
    assert check_values(motion_ctx.sigFrames[S.KINDTAG_ARMVALE_QUAT], 5, 32) > 0

    assert check_values(body_ctx.sigFrames[S.KINDTAG_EEG], 16, 24) > 0
    assert check_values(body_ctx.sigFrames[S.KINDTAG_BRTH], 21, 24) > 0
    assert check_values(body_ctx.sigFrames[S.KINDTAG_PPG], 24, 24, signed=False) > 0
    assert check_values(body_ctx.sigFrames[S.KINDTAG_MAG_ANGLE], 13, 8, signed=False) > 0
    impedance = body_ctx.sigFrames[S.KINDTAG_IMPEDANCE]
    assert len(impedance._channelSamples) == 9
    for c in range(9):
        s = impedance._channelSamples[c][-1]
        value, saturation = impedance_values(c, impedance._lastPackageIndex)
        assert (s.data, s.saturation) == (value, pytest.approx(saturation / 10))
    assert body_ctx.impedanceData[:9] == [impedance._channelSamples[c][-1].data for c in range(9)]

    assert check_values(legacy_ctx.sigFrames[S.KINDTAG_EMG], 8, 7) > 0
    assert [s.rawData for s in gesture_ctx.sigFrames[S.KINDTAG_GEST]._channelSamples[0]]


def test_filters_and_the_shared_rate_reach_the_device(emulator):
    device = device_named(emulator, "EMU-TVZ-EEG")

    async def scenario():
        async with set_up(emulator, device) as (ctx, session):
            filters = [await ctx.setFilter("FILTER_HPF", "OFF"), emulator.status(device["index"])["filters"]]
            assert ctx.get_eeg_sample_rate_options() == [250, 500]
            rate = await ctx.set_eeg_sample_rate(500)
            return filters, rate, ctx.get_eeg_sample_rate(), vars(ctx._device_info), emulator.status(device["index"])

    filters, rate, now, info, status = run(scenario())
    assert filters == ["OK", 1 | 2 | 8]
    assert (rate, now, info["EegSampleRate"], info["EcgSampleRate"]) == ("OK", 500, 500, 500)
    assert status["eeg_config"]["fs"] == status["ecg_config"]["fs"] == 500
    assert status["eeg_config"]["batch_len"] == 10 and status["eeg_config"]["resolution"] == 24


@pytest.mark.parametrize("name", ["EMU-TVZ-EEG", "EMU-RFS-BODY"])
def test_a_recording_decodes_offline_as_the_device_did_live(emulator, name):
    device = device_named(emulator, name)

    async def scenario():
        async with set_up(emulator, device, scale=4.0) as (ctx, session):
            packages = await streamed(ctx, session, 1.0)
            decode(ctx, packages)
            live = {slot: [[(s.rawData, s.data) for s in channel] for channel in ctx.sigFrames[slot]._channelSamples]
                    for slot in (S.KINDTAG_EEG, S.KINDTAG_PPG)}
            return ctx.dump_replay_config(), packages, live, session.link.configs[-1]

    config, packages, live, recorded = run(scenario())
    assert recorded == config  # the start put the configuration into the stream's capture file
    offline = P.ProbelineDataCtx(None, device["mac"], queue.Queue())
    try:
        offline.load_replay_config(decode_bin_config(encode_bin_config(config)))
        assert decode(offline, packages) == len(packages)
        for slot, channels in live.items():
            assert [[(s.rawData, s.data) for s in channel] for channel in offline.sigFrames[slot]._channelSamples] == (
                channels)
    finally:
        offline.close()
