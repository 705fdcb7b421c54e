"""The data context's device set-up, stream control, filters and shared EEG/ECG rate,
driven through a stub link: command order, retries, refused and failed answers."""

import asyncio
import queue
import time

import pytest

from parsewell_stub import (RFSTAR, TVZ, FakeClient, StubLink, answer_timeout, contexts,  # noqa: F401
                            imu_config)
from sensor import armvale as A
from sensor.sigframe import Kindtag
from sensor import parsewell as P
from sensor.scrivlet import Scrivlet

F = P.FeatureMaps
S = P.SigframeType


def features(*members) -> int:
    value = 0
    for member in members:
        value |= member.value
    return value


@pytest.fixture(autouse=True)
def debug_lines(monkeypatch):
    monkeypatch.setattr(Scrivlet, "_debug_enabled", True)




def run(coroutine):
    return asyncio.run(coroutine)


def device(chip=TVZ, name="EMU-1", *members, model="EMU-MODEL"):
    link = StubLink(chip, name, model)
    link.features = features(*members)
    return link


# --- the set-up driver ------------------------------------------------------------------------

def test_a_tvz_set_up_sends_its_commands_in_order_and_the_mask_last(contexts):
    link = device(TVZ, "EMU-1", F.AVD_FEAT_EMG, F.AVD_FEAT_GEST, F.AVD_FEAT_EEG, F.AVD_FEAT_ECG, F.AVD_FEAT_IMPEDANCE,
                  F.AVD_FEAT_CONCAT_BLE)
    ctx = contexts(link)
    assert run(ctx.init(10)) is True
    assert link.names() == [
        "get_device_name", "get_model_number", "get_hardware_revision", "get_firmware_revision", "get_feature_map",
        "get_emg_raw_data_config", "get_emg_raw_data_cap", "set_function_switch", "set_emg_raw_data_config",
        "set_package_id", "get_eeg_raw_data_config", "get_eeg_raw_data_cap", "get_ecg_raw_data_config",
        "get_ecg_raw_data_cap", "set_subscription", "write_bin_config"]
    assert ctx.hasInit() and not ctx._is_initing and ctx.isNewEMG
    # A new EMG device on TVZ without PPG: gestures and the IMU streams are switched off.
    assert {k: v for k, v in ctx.notify_map.items() if v == "OFF"} == dict.fromkeys(
        ["NTF_GEST", "NTF_IMU", "NTF_ARMVALE_EULER", "NTF_ARMVALE_QUAT", "NTF_ARMVALE_ACC", "NTF_ARMVALE_GYRO"], "OFF")
    mask = 0x80000000 | 0x80 | 0x10000 | 0x20000 | 0x40000
    assert ctx.notifyDataFlag == mask and link.args_of("set_subscription") == [(mask, ("sync_gate", None),
                                                                                 ("mark_stream_start", False))]
    assert link.configs == [ctx.dump_replay_config()]
    info = ctx._device_info
    assert (info.DeviceName, info.ModelName, info.HardwareVersion, info.FirmwareVersion) == (
        "EMU-1", "EMU-MODEL", "1.2", "3.4.5")
    assert (info.EmgChannelCount, info.EmgSampleRate, info.EmgMaxSampleRate) == (8, 500, 1000)
    assert (info.EegChannelCount, info.EegSampleRate, info.EegMaxSampleRate) == (8, 250, 500)
    assert (info.EcgChannelCount, info.EcgSampleRate, info.EcgMaxSampleRate) == (1, 250, 500)
    assert (info.ImpeChannelCount, info.ImpeSampleRate) == (17, 1)
    impedance = ctx.sigFrames[S.KINDTAG_IMPEDANCE]
    assert (impedance._channelCount, impedance._channelMask, impedance._sampleRate) == (17, 1 << 16, 250)


def test_an_rfstar_device_gets_no_mask_during_set_up_and_keeps_its_switches(contexts):
    link = device(RFSTAR, "EMU-2", F.AVD_FEAT_EMG, F.AVD_FEAT_GEST, F.AVD_FEAT_IMU)
    ctx = contexts(link)
    assert run(ctx.init(10))
    assert "set_subscription" not in link.names()
    assert set(ctx.notify_map.values()) == {"ON"}
    assert ctx.notifyDataFlag == 0x80 | 0x1000 | 0x80000
    assert ctx.sigFrames[S.KINDTAG_GEST]._sampleRate == 15.625


@pytest.mark.parametrize("chip, members, switched_off", [
    (TVZ, (F.AVD_FEAT_EMG,), True),
    (TVZ, (F.AVD_FEAT_EMG, F.AVD_FEAT_PPG), False),
    (TVZ, (F.AVD_FEAT_GEST,), False),  # gesture-only
    (RFSTAR, (F.AVD_FEAT_EEG,), False),
], ids=["tvz-emg", "tvz-ppg", "tvz-gesture-only", "rfstar"])
def test_the_imu_switches_go_off_only_on_a_tvz_device_without_ppg_that_is_not_gesture_only(
        contexts, chip, members, switched_off):
    ctx = contexts(device(chip, "EMU", *members))
    assert run(ctx.init(4))
    assert (ctx.notify_map["NTF_IMU"] == "OFF") == switched_off


@pytest.mark.parametrize("name, concat, legacy", [
    ("Kinevo0042", False, True), ("Kinevo0042", True, False), ("xKinevo", False, False), ("kinevo1", False, False)])
def test_the_emg_generation_follows_the_name_unless_the_device_concatenates(contexts, name, concat, legacy):
    members = (F.AVD_FEAT_EMG, F.AVD_FEAT_GEST) + ((F.AVD_FEAT_CONCAT_BLE,) if concat else ())
    link = device(TVZ, name, *members, model="ArmVale Pro")
    ctx = contexts(link)
    assert run(ctx.init(10))
    assert ctx.isNewEMG is not legacy
    assert (ctx.filter_map == {}) is legacy
    emg, gest = ctx.sigFrames[S.KINDTAG_EMG], ctx.sigFrames[S.KINDTAG_GEST]
    if legacy:
        assert "set_function_switch" not in link.names() and "get_emg_raw_data_cap" not in link.names()
        assert (emg._packageIndexLength, emg._resolutionBits, emg._packageSampleCount) == (1, 7, 16)
        assert emg._K == pytest.approx(9.02230971128609)
        assert (gest._sampleRate, gest._packageIndexLength) == (31.25, 1)
        assert ctx.notify_map["NTF_GEST"] == "OFF"  # gestures yield to EMG on the legacy generation
    else:
        assert (emg._packageIndexLength, emg._resolutionBits, emg._packageSampleCount) == (2, 0, 15 if concat else 8)
        assert (gest._sampleRate, gest._packageIndexLength) == (15.625, 2)


def test_a_current_generation_gesture_only_device_gets_the_gesture_descriptor_it_subscribes(contexts):
    ctx = contexts(device(RFSTAR, "EMU-GEST", F.AVD_FEAT_GEST))
    assert run(ctx.init(10))
    gest = ctx.sigFrames[S.KINDTAG_GEST]
    assert ctx.notifyDataFlag == 0x1000
    assert (gest._kindTag, gest._sampleRate, gest._channelCount, gest._packageSampleCount) == (
        Kindtag.NTF_GEST, 15.625, 1, 1)


def test_a_second_init_while_one_runs_returns_false(contexts):
    link = device(TVZ, "EMU", F.AVD_FEAT_EEG)
    gate = asyncio.Event()

    async def slow_name():
        await gate.wait()
        return "EMU"

    link.plan("get_device_name", slow_name)
    ctx = contexts(link)

    async def scenario():
        first = asyncio.ensure_future(ctx.init(10))
        await asyncio.sleep(0.01)
        second = await ctx.init(10)
        gate.set()
        return second, await first

    assert run(scenario()) == (False, True)
    assert link.names().count("get_device_name") == 1


def test_a_failed_attempt_is_retried_after_a_pause_while_the_link_is_up(contexts):
    link = device(TVZ, "EMU-1", F.AVD_FEAT_EEG)
    link.plan("get_eeg_raw_data_cap", answer_timeout("CMD_GET_EEG_CAP"))
    ctx = contexts(link)
    started = time.monotonic()
    assert run(ctx.init(10))
    assert time.monotonic() - started >= 0.5
    assert link.names().count("get_device_name") == 2
    assert ctx._log.messages("W") == [
        "init attempt 1/3 failed: Init EMU-1 fail: _send_request wait response failed: CMD_GET_EEG_CAP"]


def test_three_failed_attempts_end_with_the_last_error(contexts):
    link = device(TVZ, "EMU-1", F.AVD_FEAT_EEG)
    link.plan("get_feature_map", *(answer_timeout(f"#{n}") for n in (1, 2, 3)))
    ctx = contexts(link)
    with pytest.raises(RuntimeError, match=r"^Init EMU-1 fail: _send_request wait response failed: #3$") as caught:
        run(ctx.init(10))
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    assert ctx._log.messages("W") == [
        f"init attempt {n}/3 failed: Init EMU-1 fail: _send_request wait response failed: #{n}" for n in (1, 2, 3)]
    assert not ctx.hasInit() and not ctx._is_initing


@pytest.mark.parametrize("link_state", ["disconnected", "no client", "offline"])
def test_a_lost_link_stops_the_retries(contexts, link_state):
    link = device(TVZ, "EMU-1", F.AVD_FEAT_EEG)
    link.plan("get_device_name", answer_timeout("GET_DEVICE_NAME"))
    if link_state == "disconnected":
        link.client.is_connected = False
    elif link_state == "no client":
        link.client = None
    ctx = contexts(link)
    if link_state == "offline":
        ctx.armVale = None
    # No device information yet: the failure text names the device "Unknown".
    with pytest.raises(RuntimeError, match="^Init Unknown fail: "):
        run(ctx.init(10))
    assert ctx._log.messages("W")[-1] == "init aborted: link disconnected, stop retrying"
    assert len(ctx._log.messages("W")) == 2


def test_a_cancelled_init_is_not_retried_and_clears_its_flag(contexts):
    link = device(TVZ, "EMU-1", F.AVD_FEAT_EEG)
    link.plan("get_feature_map", lambda: asyncio.sleep(10))
    ctx = contexts(link)

    async def scenario():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(ctx.init(10), 0.2)

    run(scenario())
    assert not ctx._is_initing and not ctx.hasInit()
    assert ctx._log.messages("W") == []


@pytest.mark.parametrize("command, step", [
    ("set_function_switch", F.AVD_FEAT_EMG), ("set_emg_raw_data_config", F.AVD_FEAT_EMG),
    ("set_package_id", F.AVD_FEAT_EMG), ("set_ppg_raw_data_config", F.AVD_FEAT_PPG),
    ("set_imu_raw_data_config", F.AVD_FEAT_IMU), ("set_subscription", F.AVD_FEAT_EEG)])
def test_a_write_the_device_never_took_fails_the_attempt_and_is_not_adopted(contexts, command, step):
    link = device(TVZ, "EMU-1", step)
    link.plan(command, None, None, None)  # the characteristic write failed, three times
    ctx = contexts(link)
    with pytest.raises(RuntimeError, match=f"^Init EMU-1 fail: {command}: the write did not reach the device$"):
        run(ctx.init(10))
    assert not ctx.hasInit()
    if command != "set_subscription":
        slot = {F.AVD_FEAT_EMG: S.KINDTAG_EMG, F.AVD_FEAT_PPG: S.KINDTAG_PPG, F.AVD_FEAT_IMU: S.KINDTAG_ACC}[step]
        assert ctx.sigFrames[slot]._channelCount == 0


def test_a_failing_replay_configuration_write_does_not_fail_the_set_up(contexts):
    link = device(TVZ, "EMU-1", F.AVD_FEAT_EEG)

    def broken(config):
        raise OSError("disk full")

    link.write_bin_config = broken
    ctx = contexts(link)
    assert run(ctx.init(10))
    (level, message, trace), = [line for line in ctx._log.lines if line[0] == "E"]
    assert message == "Write bin replay config failed: disk full" and "OSError" in trace


# --- answers out of bounds ------------------------------------------------------------------------

@pytest.mark.parametrize("members, planned, slot, stream", [
    ((F.AVD_FEAT_EEG,), {"get_eeg_raw_data_cap": A.EegRawDataCap(fs=3, channel_count=200, batch_len=1, resolution=24)},
     S.KINDTAG_EEG, "EEG"),
    ((F.AVD_FEAT_EEG,), {"get_eeg_raw_data_config": A.EegRawDataConfig(fs=250, channel_mask=0xFF, batch_len=255,
                                                                       resolution=24, K=1.0)}, S.KINDTAG_EEG, "EEG"),
    ((F.AVD_FEAT_EEG,), {"get_eeg_raw_data_config": A.EegRawDataConfig(fs=250, channel_mask=0xFF00, batch_len=10,
                                                                       resolution=24, K=1.0)}, S.KINDTAG_EEG, "EEG"),
    ((F.AVD_FEAT_EEG,), {"get_eeg_raw_data_config": A.EegRawDataConfig(fs=250, channel_mask=0xFF, batch_len=10,
                                                                       resolution=5, K=1.0)}, S.KINDTAG_EEG, "EEG"),
    ((F.AVD_FEAT_ECG,), {"get_ecg_raw_data_config": A.EcgRawDataConfig(fs=250, channel_mask=1, batch_len=10,
                                                                       resolution=24, K=float("nan"))},
     S.KINDTAG_ECG, "ECG"),
    ((F.AVD_FEAT_BRTH,), {"get_brth_raw_data_config": A.BrthRawDataConfig(fs=25, channel_mask=0, batch_len=5,
                                                                          resolution=24, K=0.5)},
     S.KINDTAG_BRTH, "breath"),
    ((F.AVD_FEAT_IMU,), {"get_imu_raw_data_config": imu_config(7, 100, 200)}, S.KINDTAG_ACC, "IMU accelerometer"),
    ((F.AVD_FEAT_PPG,), {"get_ppg_raw_data_config": A.PpgRawDataConfig(mode=2, period=1, fs=50, batch_len=0)},
     S.KINDTAG_PPG, "PPG"),
], ids=["eeg-channels", "eeg-package", "eeg-mask", "eeg-resolution", "ecg-k", "brth-mask", "imu-batch", "ppg-batch"])
def test_an_answer_out_of_bounds_fails_the_set_up_with_the_reason_and_leaves_its_stream_off(
        contexts, members, planned, slot, stream):
    link = device(RFSTAR, "EMU-1", *members)
    for command, value in planned.items():
        link.plan(command, value)
    ctx = contexts(link)
    ctx.sigFrames[slot]._channelCount = 3  # an earlier descriptor does not survive either
    with pytest.raises(RuntimeError, match=f"^Init EMU-1 fail: {stream} stream refused: "):
        run(ctx._init_once(10))
    assert not ctx.hasInit()
    descriptor = ctx.sigFrames[slot]
    assert (descriptor._channelCount, descriptor._packageSampleCount) == (0, 0)


def test_a_stream_refused_in_every_attempt_fails_init(contexts):
    link = device(RFSTAR, "EMU-1", F.AVD_FEAT_EEG)
    config = A.EegRawDataConfig(fs=250, channel_mask=0xFF, batch_len=10, resolution=5, K=1.0)
    link.plan("get_eeg_raw_data_config", config, config, config)
    ctx = contexts(link)
    reason = "EEG stream refused: resolution of 5 bits has no decoding"
    with pytest.raises(RuntimeError, match=f"^Init EMU-1 fail: {reason}$"):
        run(ctx.init(10))
    assert not ctx.hasInit() and not ctx._is_initing
    assert [m for m in ctx._log.messages("W") if reason in m] == [
        f"init attempt {n}/3 failed: Init EMU-1 fail: {reason}" for n in (1, 2, 3)]


def test_impedance_of_more_channels_than_a_mask_holds_fails_the_set_up(contexts):
    link = device(RFSTAR, "EMU-1", F.AVD_FEAT_EEG, F.AVD_FEAT_ECG, F.AVD_FEAT_EMG, F.AVD_FEAT_IMPEDANCE)
    link.plan("get_eeg_raw_data_cap", A.EegRawDataCap(fs=1, channel_count=64, batch_len=1, resolution=24))
    link.plan("get_eeg_raw_data_config", A.EegRawDataConfig(fs=250, channel_mask=0xFF, batch_len=2, resolution=24,
                                                            K=1.0))
    ctx = contexts(link)
    with pytest.raises(RuntimeError, match="^Init EMU-1 fail: impedance stream refused: channel count 73 "):
        run(ctx._init_once(10))
    assert ctx.sigFrames[S.KINDTAG_IMPEDANCE]._channelCount == 0


@pytest.mark.parametrize("count", [0, -1, -2**63, 65536, 10**6, 2**63 - 1])
@pytest.mark.parametrize("operation", ["init", "_init_once"])
def test_a_package_count_no_stream_takes_is_refused_before_anything_is_sent(contexts, operation, count):
    link = device(TVZ, "EMU-1", F.AVD_FEAT_EMG, F.AVD_FEAT_EEG, F.AVD_FEAT_ECG, F.AVD_FEAT_PPG)
    ctx = contexts(link)
    with pytest.raises(ValueError, match=f"^packageCount must be 1 to 65535, not {count}$"):
        getattr(ctx, operation)(count)
    assert link.calls == [] and not ctx._is_initing


@pytest.mark.parametrize("count", [1, 65535])
def test_a_package_count_every_stream_takes_sets_each_streams_batch(contexts, count):
    link = device(TVZ, "EMU-1", F.AVD_FEAT_EMG, F.AVD_FEAT_EEG, F.AVD_FEAT_ECG, F.AVD_FEAT_PPG)
    ctx = contexts(link)
    assert run(ctx.init(count))
    assert [ctx.sigFrames[slot]._minPackageSampleCount for slot in (
        S.KINDTAG_EMG, S.KINDTAG_EEG, S.KINDTAG_ECG, S.KINDTAG_PPG)] == [count] * 4


# --- device information -----------------------------------------------------------------------------

@pytest.mark.parametrize("system, parameters, expected", [
    ("Linux", None, (0, 0.0, -1, 0)),
    ("Windows", None, (185, 0.0, -1, 0)),
    ("Darwin", dict(connection_interval=7.5, peripheral_latency=2, supervision_timeout=400), (185, 7.5, 2, 400)),
    ("Windows", dict(connection_interval=7.5, peripheral_latency=2), (185, 0.0, -1, 0)),  # all or none
])
def test_device_information_takes_the_link_figures_first(contexts, monkeypatch, system, parameters, expected):
    import platform
    import types
    monkeypatch.setattr(platform, "system", lambda: system)
    link = device(TVZ, "EMU-1")
    link.client = FakeClient(mtu=185, parameters=types.SimpleNamespace(**parameters) if parameters else None)
    ctx = contexts(link)
    info = run(ctx.fetchDeviceInfo())
    assert (info.MTUSize, info.ConnectionIntervalMs, info.PeripheralLatency, info.SupervisionTimeoutMs) == expected
    assert ctx._device_info is None  # fetched, not stored


def test_a_failing_identity_request_ends_the_fetch(contexts):
    link = device(TVZ, "EMU-1")
    link.plan("get_model_number", answer_timeout("GET_MODEL_NUMBER"))
    ctx = contexts(link)
    with pytest.raises(RuntimeError, match="GET_MODEL_NUMBER"):
        run(ctx.fetchDeviceInfo())
    assert link.names() == ["get_device_name", "get_model_number"]


# --- the stream steps ---------------------------------------------------------------------------------

@pytest.mark.parametrize("emg, gest, value", [("ON", "ON", 3), ("ON", "OFF", 2), ("OFF", "ON", 0)])
def test_the_function_switch_follows_the_emg_and_gesture_switches(contexts, emg, gest, value):
    link = device(RFSTAR, "EMU-1", F.AVD_FEAT_EMG)
    ctx = contexts(link)
    ctx.isNewEMG = True
    ctx.featureMap = link.features
    ctx.notify_map.update(NTF_EMG=emg, NTF_GEST=gest)
    started = time.monotonic()
    assert run(ctx.initEMG(10)) == 8
    assert time.monotonic() - started >= 0.5
    assert link.args_of("set_function_switch") == [(value,)]
    written, = link.args_of("set_emg_raw_data_config")
    assert (written[0].fs, written[0].channel_mask, written[0].batch_len, written[0].resolution) == (500, 255, 128, 8)
    assert link.names()[-3:] == ["set_function_switch", "set_emg_raw_data_config", "set_package_id"]


def test_a_missing_emg_capability_is_tolerated(contexts):
    link = device(RFSTAR, "EMU-1", F.AVD_FEAT_EMG)
    link.plan("get_emg_raw_data_cap", answer_timeout("GET_EMG_RAWDATA_CAP"))
    ctx = contexts(link)
    ctx.isNewEMG, ctx.featureMap = True, link.features
    ctx._emg_max_sample_rate = 7
    assert run(ctx.initEMG(10)) == 8
    assert ctx._emg_max_sample_rate == 0
    assert "get_emg_raw_data_cap not supported" in ctx._log.messages("D")


def test_set_up_steps_take_their_argument_as_an_integer(contexts):
    ctx = contexts(device(RFSTAR, "EMU-1", F.AVD_FEAT_MAGANG))
    with pytest.raises(TypeError):
        ctx.initEEG("10")
    assert run(ctx.initMagAngle(3.9)) == 1
    mag = ctx.sigFrames[S.KINDTAG_MAG_ANGLE]
    assert (mag._sampleRate, mag._resolutionBits, mag._packageIndexLength, mag._channelMask) == (40, 8, 2, 1)


@pytest.mark.parametrize("chip, new_emg, mask, qat6, batch, rate", [
    (TVZ, True, 0x0F, True, 2, 100), (RFSTAR, True, 0x0F, True, 1, 100),
    (TVZ, True, 0x03, False, 2, 100), (TVZ, False, 0x07, True, 2, 50)])
def test_imu_set_up(contexts, chip, new_emg, mask, qat6, batch, rate):
    link = device(chip, "EMU-1", F.AVD_FEAT_IMU)
    link.plan("get_imu_cap_data_config", (mask, 100, 10))
    link.plan("get_imu_raw_data_config", imu_config(mask, 100 if new_emg else 200, batch))
    ctx = contexts(link)
    ctx.featureMap, ctx.isNewEMG = link.features, new_emg
    untouched = ctx.sigFrames[S.KINDTAG_QUATERNION]
    assert run(ctx.initIMU(99)) == mask
    written, = link.args_of("set_imu_raw_data_config")
    assert (written[0].channel_count, written[0].fs, written[0].batch_len) == (mask, 100, batch)
    assert ctx.isContainQAT6 is qat6
    acc = ctx.sigFrames[S.KINDTAG_ACC]
    assert (acc._sampleRate, acc._minPackageSampleCount, acc._packageSampleCount, acc._channelMask) == (
        rate, batch, batch, 255)
    assert acc._K == 1 / 4096 and ctx.sigFrames[S.KINDTAG_GYRO]._K == 1 / 16.4
    if qat6:
        quat, euler = ctx.sigFrames[S.KINDTAG_QUATERNION], ctx.sigFrames[S.KINDTAG_EULER]
        assert (quat._channelMask, quat._resolutionBits, quat._K) == (14, 31, P.QUAT_SCALE)
        assert (euler._packageIndexLength, euler._channelMask) == (0, 7)
    else:
        assert ctx.sigFrames[S.KINDTAG_QUATERNION] is untouched
    if new_emg:
        assert ctx._sigframe_imu._channelCount == (13 if qat6 else 6)
    else:
        assert ctx._sigframe_imu is None


def test_imu_without_the_feature_or_a_capability(contexts):
    ctx = contexts(device(TVZ, "EMU-1"))
    assert run(ctx.initIMU(1)) == -1
    assert ctx._log.messages("W") == ["IMU not supported"] and not ctx.isContainQAT6
    link = device(TVZ, "EMU-1", F.AVD_FEAT_IMU)
    link.plan("get_imu_cap_data_config", None)
    ctx = contexts(link)
    ctx.featureMap = link.features
    run(ctx.initIMU(1))
    assert link.names() == ["get_imu_cap_data_config", "get_imu_raw_data_config"]


@pytest.mark.parametrize("chip, members, bit", [
    (TVZ, (F.AVD_FEAT_IMU, F.AVD_FEAT_EEG), False), (TVZ, (F.AVD_FEAT_IMU, F.AVD_FEAT_EEG, F.AVD_FEAT_PPG), True),
    (TVZ, (F.AVD_FEAT_IMU,), True), (RFSTAR, (F.AVD_FEAT_IMU, F.AVD_FEAT_EEG), True)])
def test_the_imu_step_adds_its_subscription_bit_unless_tvz_with_eeg_without_ppg(contexts, chip, members, bit):
    link = device(chip, "EMU-1", *members)
    ctx = contexts(link)
    ctx.featureMap = link.features
    run(ctx.initIMU(1))
    assert bool(ctx.notifyDataFlag & 0x80000) is bit


def test_both_motion_families_keep_their_own_descriptors(contexts):
    link = device(RFSTAR, "EMU-1", F.AVD_FEAT_IMU, F.AVD_FEAT_ACC, F.AVD_FEAT_GYRO, F.AVD_FEAT_EULER, F.AVD_FEAT_QUAT)
    ctx = contexts(link)
    assert run(ctx.init(10))
    # The IMU stream's sub-streams keep the shared slots; the separate ones stand apart.
    assert ctx.sigFrames[S.KINDTAG_ACC]._resolutionBits == 16
    separate = ctx._separate_motion_sigframes
    assert set(separate) == {S.KINDTAG_ACC, S.KINDTAG_GYRO, S.KINDTAG_EULER}
    assert (separate[S.KINDTAG_ACC]._resolutionBits, separate[S.KINDTAG_ACC]._packageIndexLength) == (31, 1)
    assert ctx.sigFrames[S.KINDTAG_ARMVALE_QUAT]._channelCount == 4
    info = ctx._device_info
    assert (info.AccChannelCount, info.AccSampleRate, info.GyroSampleRate, info.ImuSampleRate) == (3, 40, 40, 100)


@pytest.mark.parametrize("step, slot, rate, bits, mask, result", [
    ("initEuler", S.KINDTAG_EULER, 40, 32, 7, 3), ("initArmvaleQuat", S.KINDTAG_ARMVALE_QUAT, 40, 32, 15, 4),
    ("initArmvaleAcc", S.KINDTAG_ACC, 40, 31, 7, 3), ("initArmvaleGyro", S.KINDTAG_GYRO, 40, 31, 7, 3)])
def test_separate_motion_steps(contexts, step, slot, rate, bits, mask, result):
    ctx = contexts(device(TVZ, "EMU-1"))
    ctx.isNewEMG = True
    assert run(getattr(ctx, step)(17)) == result
    f = ctx.sigFrames[slot]
    assert (f._sampleRate, f._resolutionBits, f._channelMask, f._packageIndexLength) == (rate, bits, mask, 1)
    ctx.isNewEMG = False
    run(getattr(ctx, step)(17))
    assert ctx.sigFrames[slot]._sampleRate == 50


@pytest.mark.parametrize("model, ppg_rate, spo2_rate", [
    (P.PPGDataMode.PPG_AND_SPO2, 50, 1), (P.PPGDataMode.SPO2_AND_HR, 1, 0)])
def test_ppg_set_up_writes_its_mode_period_and_rate(contexts, model, ppg_rate, spo2_rate):
    link = device(TVZ, "EMU-1", F.AVD_FEAT_PPG)
    ctx = contexts(link)
    ctx.ppgModel = model
    assert run(ctx.init(10))
    written, = link.args_of("set_ppg_raw_data_config")
    assert (written[0].mode, written[0].period, written[0].fs, written[0].batch_len, list(written[0].reserved)) == (
        model, 1, 50, 5, [1, 2, 3, 4, 5])
    ppg, spo2 = ctx.sigFrames[S.KINDTAG_PPG], ctx.sigFrames[S.KINDTAG_SPO2]
    assert (ppg._sampleRate, ppg._minPackageSampleCount, ppg._packageSampleCount, ppg._resolutionBits) == (50, 10, 5, 24)
    assert (spo2._sampleRate, spo2._minPackageSampleCount, spo2._resolutionBits, spo2._resolutionSigned) == (1, 1, 17, 1)
    info = ctx._device_info
    assert (info.PpgChannelCount, info.Spo2ChannelCount, info.PpgSampleRate, info.Spo2SampleRate) == (
        2, 2, ppg_rate, spo2_rate)


@pytest.mark.parametrize("eeg, ecg, emg, expected", [
    ((8, 250), (1, 250), None, (9, 250, 256)), (None, None, (8, 500), (8, 500, 128)),
    ((8, 0), (1, 250), None, (9, 250, 256)), (None, None, None, None)])
def test_impedance_descriptor(contexts, eeg, ecg, emg, expected):
    ctx = contexts(device(TVZ, "EMU-1"))
    for slot, figures in ((S.KINDTAG_EEG, eeg), (S.KINDTAG_ECG, ecg), (S.KINDTAG_EMG, emg)):
        if figures:
            ctx.sigFrames[slot]._channelCount, ctx.sigFrames[slot]._sampleRate = figures
    before = ctx.sigFrames[S.KINDTAG_IMPEDANCE]
    result = run(ctx.initImpedance(1))
    f = ctx.sigFrames[S.KINDTAG_IMPEDANCE]
    if expected is None:
        assert result == 0 and f is before
    else:
        assert (result, f._sampleRate, f._channelMask) == expected


# --- the shared EEG/ECG rate ------------------------------------------------------------------------

@pytest.mark.parametrize("members, eeg_mask, ecg_mask, options", [
    ((F.AVD_FEAT_EEG, F.AVD_FEAT_ECG), 0b11, 0b10, [500]), ((F.AVD_FEAT_EEG,), 0b01, 0, [250]),
    ((F.AVD_FEAT_EEG,), 0, 0, []), ((F.AVD_FEAT_EEG,), 0xFF, 0, [250, 500]), ((), 0b11, 0b11, [])])
def test_rate_options(contexts, members, eeg_mask, ecg_mask, options):
    link = device(RFSTAR, "EMU-1", *members)
    link.plan("get_eeg_raw_data_cap", A.EegRawDataCap(fs=eeg_mask, channel_count=8, batch_len=1, resolution=24))
    link.plan("get_ecg_raw_data_cap", A.EcgRawDataCap(fs=ecg_mask, channel_count=1, batch_len=1, resolution=24))
    ctx = contexts(link)
    assert run(ctx.init(10))
    assert ctx.get_eeg_sample_rate_options() == options
    assert ctx.get_eeg_sample_rate() == (250 if members else 0)


def test_a_missing_ecg_capability_leaves_no_shared_rate(contexts):
    link = device(RFSTAR, "EMU-1", F.AVD_FEAT_EEG, F.AVD_FEAT_ECG)
    link.plan("get_ecg_raw_data_cap", answer_timeout("CMD_GET_ECG_CAP"))
    ctx = contexts(link)
    assert run(ctx.init(10))
    assert (ctx._ecg_supported_sample_rates, ctx._ecg_max_sample_rate) == ([], 0)
    assert ctx.get_eeg_sample_rate_options() == []
    assert "get_ecg_raw_data_cap not supported" in ctx._log.messages("D")


def set_up_eeg_and_ecg(contexts):
    link = device(RFSTAR, "EMU-1", F.AVD_FEAT_EEG, F.AVD_FEAT_ECG)
    ctx = contexts(link)
    assert run(ctx.init(10))
    changes = []
    ctx.on_device_info_changed = changes.append
    return link, ctx, changes


def test_a_rate_change_writes_both_configurations_then_follows_the_device(contexts):
    link, ctx, changes = set_up_eeg_and_ecg(contexts)
    assert run(ctx.set_eeg_sample_rate(500)) == "OK"
    ((eeg,),), ((ecg,),) = link.args_of("set_eeg_raw_data_config"), link.args_of("set_ecg_raw_data_config")
    assert (eeg.fs, eeg.channel_mask, eeg.batch_len, eeg.resolution, eeg.K) == (500, 0xFF, 10, 24, 1.0)
    assert (ecg.fs, ecg.channel_mask, ecg.batch_len) == (500, 1, 10)
    assert ctx.sigFrames[S.KINDTAG_EEG]._sampleRate == ctx.sigFrames[S.KINDTAG_ECG]._sampleRate == 500
    assert (ctx._device_info.EegSampleRate, ctx._device_info.EcgSampleRate) == (500, 500)
    assert changes == [{"EegSampleRate": 500, "EcgSampleRate": 500}]
    with pytest.raises(TypeError):
        ctx.set_eeg_sample_rate("500")


@pytest.mark.parametrize("failure, result", [
    (answer_timeout("CMD_SET_ECG_CONFIG"), "ERROR: _send_request wait response failed: CMD_SET_ECG_CONFIG"),
    (None, "ERROR: not success")], ids=["time-out", "write failed"])
def test_a_rate_the_device_did_not_take_is_not_adopted(contexts, failure, result):
    link, ctx, changes = set_up_eeg_and_ecg(contexts)
    link.plan("set_ecg_raw_data_config", failure)
    assert run(ctx.set_eeg_sample_rate(500)) == result
    assert ctx.sigFrames[S.KINDTAG_EEG]._sampleRate == ctx.sigFrames[S.KINDTAG_ECG]._sampleRate == 250
    assert (ctx._device_info.EegSampleRate, changes) == (250, [])


def test_a_rate_change_without_eeg_or_ecg_sends_nothing_and_a_raising_callback_is_ignored(contexts):
    link, ctx, changes = set_up_eeg_and_ecg(contexts)

    def broken(change):
        raise ValueError(change)

    ctx.on_device_info_changed = broken
    assert run(ctx.set_eeg_sample_rate(500)) == "OK"
    ctx.featureMap = 0
    calls = len(link.calls)
    assert run(ctx.set_eeg_sample_rate(250)) == "OK" and len(link.calls) == calls


# --- stream start and stop -----------------------------------------------------------------------

def test_a_tvz_start_hands_the_link_the_raw_queue_and_records_the_configuration(contexts):
    link = device(TVZ, "EMU-1", F.AVD_FEAT_EEG)
    raw = queue.Queue(10)
    ctx = contexts(link, buf=raw)
    assert run(ctx.init(10))
    raw.put(b"stale")
    ctx._concatDataBuffer.extend(b"\x55\x03")
    gate = object()
    assert run(ctx.start_streaming(gate)) is True
    # The stream's capture file and configuration first: the device may stream at once.
    assert link.calls[-3:] == [("_open_tapewright",), ("write_bin_config",),
                               ("start_streaming", raw, ("sync_gate", gate))]
    assert raw.empty() and not ctx._concatDataBuffer
    assert ctx.isDataTransfering and not ctx._half_dead_disconnecting
    calls = len(link.calls)
    assert run(ctx.start_streaming()) is True and len(link.calls) == calls  # already streaming


def test_an_rfstar_start_writes_the_mask_as_the_stream_start_and_the_stop_writes_zero(contexts):
    link = device(RFSTAR, "EMU-1", F.AVD_FEAT_EEG, F.AVD_FEAT_CONCAT_BLE)
    ctx = contexts(link)
    assert run(ctx.init(10))
    mask = ctx.notifyDataFlag
    assert mask == 0x80010000
    assert run(ctx.start_streaming())
    assert link.calls[-3:] == [("_open_tapewright",), ("write_bin_config",),
                               ("set_subscription", mask, ("sync_gate", None), ("mark_stream_start", True))]
    assert run(ctx.stop_streaming())
    assert link.calls[-2:] == [("set_subscription", 0, ("sync_gate", None), ("mark_stream_start", False)),
                               ("finalize_tapewright", None)]
    link._bin_writer = object()  # a capture file is open: no second one
    run(ctx.start_streaming())
    assert link.names().count("_open_tapewright") == 1


def test_a_start_before_the_set_up_records_no_configuration(contexts):
    link = device(TVZ, "EMU-1")
    ctx = contexts(link)
    assert run(ctx.start_streaming())
    assert link.names() == ["_open_tapewright", "start_streaming"]


@pytest.mark.parametrize("chip, failure", [
    (TVZ, TimeoutError("start_notify")), (RFSTAR, answer_timeout("SET_DATA_NOTIF_SWITCH")), (RFSTAR, None)],
    ids=["tvz-enable", "rfstar-answer", "rfstar-write"])
def test_a_failed_start_leaves_the_context_idle_so_the_next_start_sends_again(contexts, chip, failure):
    link = device(chip, "EMU-1")
    command = "start_streaming" if chip == TVZ else "set_subscription"
    link.plan(command, failure)
    ctx = contexts(link)
    with pytest.raises(Exception) as caught:
        run(ctx.start_streaming())
    if failure is None:
        assert str(caught.value) == "Start stream Unknown fail: the start write did not reach the device"
    else:
        assert caught.value is not None and str(caught.value) == str(failure)
    assert not ctx.isDataTransfering
    assert run(ctx.start_streaming())
    assert link.names().count(command) == 2 and ctx.isDataTransfering


def test_a_stop_on_an_idle_context_does_nothing(contexts):
    link = device(TVZ, "EMU-1")
    ctx = contexts(link)
    assert run(ctx.stop_streaming()) and link.calls == [] and ctx._log.lines == []


@pytest.mark.parametrize("chip, command, failure, text", [
    (TVZ, "stop_streaming", RuntimeError("Stop streaming stub fail: gone"), "Stop streaming stub fail: gone"),
    (RFSTAR, "set_subscription", None, "the stop write did not reach the device")],
    ids=["tvz-disable", "rfstar-write"])
def test_a_failed_stop_names_the_device_or_unknown(contexts, chip, command, failure, text):
    link = device(chip, "EMU-1")
    link.plan(command, failure)
    ctx = contexts(link)
    ctx._is_data_transfering = True
    with pytest.raises(RuntimeError) as caught:
        run(ctx.stop_streaming())
    assert str(caught.value) == f"Stop stream Unknown fail: {text}"
    assert isinstance(caught.value.__cause__, RuntimeError)
    assert not ctx.isDataTransfering and "finalize_tapewright" not in link.names()
    assert run(ctx.stop_streaming())  # already stopped


def test_a_stop_waits_for_the_pump_at_most_five_seconds(contexts):
    link = device(TVZ, "EMU-1")
    raw = queue.Queue()
    ctx = contexts(link, buf=raw)
    ctx._is_data_transfering = True
    raw.put(b"a")
    raw.put(b"b")
    started = time.monotonic()
    assert run(ctx.stop_streaming())
    assert 5.0 <= time.monotonic() - started < 6.5
    assert ctx._log.messages("W") == ["stop_streaming: raw buffer drain timed out, 2 packet(s) left"]
    assert link.names()[-1] == "finalize_tapewright"
    # A closed context does not wait.
    ctx._is_data_transfering, ctx._is_running = True, False
    started = time.monotonic()
    assert run(ctx.stop_streaming()) and time.monotonic() - started < 1.0


def test_stream_start_hooks_keep_the_anchors(contexts):
    link = device(TVZ, "EMU-1")
    ctx = contexts(link)
    link.on_stream_start_ts((1 << 32) - 1, (1 << 33) - 1)
    assert (ctx._stream_start_ts_ms, ctx._stream_start_ts_sec) == ((1 << 32) - 1, ((1 << 33) - 1) / 1000.0)
    link.on_first_packet_delay(37)
    assert ctx._stream_first_delay_ms == 37
    ctx._note_stream_start_ts(1000)
    assert (ctx._stream_start_ts_ms, ctx._stream_start_ts_sec, ctx._stream_first_delay_ms) == (1000, 1.0, 0)
    assert ctx._log.messages("D")[-1] == "stream start at ts 1000"


# --- firmware filters ------------------------------------------------------------------------------

def test_filters_send_the_whole_state_as_one_mask(contexts):
    link = device(TVZ, "EMU-1")
    ctx = contexts(link)
    assert run(ctx.setFilter("FILTER_HPF", "OFF")) == "OK"
    for key in ("FILTER_50HZ", "FILTER_60HZ", "FILTER_LPF"):
        run(ctx.setFilter(key, "on"))  # not exactly "ON": off
    assert run(ctx.setFilter("FILTER_50HZ", "ON")) == "OK"
    assert run(ctx.setFilter("FILTER_NOTCH", "ON")) == "OK"
    assert [args[0] for args in link.args_of("set_firmware_filter_switch")] == [11, 10, 8, 0, 1, 1]
    assert ctx.filter_map["FILTER_NOTCH"] == "ON"


def test_filter_failures_are_result_texts(contexts):
    link = device(TVZ, "EMU-1")
    link.plan("set_firmware_filter_switch", None, answer_timeout("CMD_SET_FRIMWARE_FILTER_SWITCH"))
    ctx = contexts(link)
    assert run(ctx.setFilter("FILTER_HPF", "OFF")) == "ERROR: not success"
    assert run(ctx.setFilter("FILTER_LPF", "OFF")) == (
        "ERROR: _send_request wait response failed: CMD_SET_FRIMWARE_FILTER_SWITCH")
    assert ctx._log.messages("E") == ["setFilter failed: _send_request wait response failed: CMD_SET_FRIMWARE_FILTER_SWITCH"]
    assert (ctx.filter_map["FILTER_HPF"], ctx.filter_map["FILTER_LPF"]) == ("OFF", "OFF")
    run(ctx.setFilter("FILTER_50HZ", "ON"))
    assert link.args_of("set_firmware_filter_switch")[-1] == (3,)  # the failed changes are still sent
    ctx.filter_map.clear()
    calls = len(link.calls)
    assert run(ctx.setFilter("FILTER_HPF", "ON")) == "ERROR: Filter not supported on this device"
    assert len(link.calls) == calls and ctx.filter_map == {}


def test_public_coroutines_are_native_coroutine_objects(contexts):
    import inspect
    ctx = contexts(device(TVZ, "EMU-1"))
    for coroutine in (ctx.init(1), ctx.start_streaming(), ctx.stop_streaming(), ctx.setFilter("FILTER_HPF", "ON"),
                      ctx.set_eeg_sample_rate(250), ctx.initEEG(1), ctx.fetchDeviceInfo(), ctx.initDataTransfer(True),
                      ctx._init_once(1)):
        assert inspect.iscoroutine(coroutine)
        coroutine.close()
