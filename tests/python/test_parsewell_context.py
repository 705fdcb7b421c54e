"""The data context itself: its module's names, construction and fields, life and
watchdog thread, stream switches, feature tests, subscription mask, replay configuration
(also through a recording's configuration block) and the decoder's bound operations."""

import asyncio
import gc
import os
import queue
import subprocess
import sys
import threading
import time
import weakref

import pytest

import sensor
from parsewell_stub import RFSTAR, TVZ, RecordingLog, StubLink, contexts  # noqa: F401 (fixture)
import emulator_fixture  # noqa: F401  (the source tree on the path)
from leak_report import without_kit_settings
from sensor import parsewell as P
from sensor.framevault import Framevault
from sensor.kitbag import RawQueue
from sensor.peerstub import BLEChipType, DeviceInfo
from sensor.sigframe import Kindtag, Sigframe
from sensor.tapewright import BinRecordWriter, decode_bin_config, encode_bin_config, read_bin_config
from tools.emulator import packages as pk
from tools.emulator.protocol import concat_frame

F = P.FeatureMaps
S = P.SigframeType
MAC = "AA:00:00:00:00:09"
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sensor.__file__)))
SWITCHES = ["NTF_GEST", "NTF_EMG", "NTF_EEG", "NTF_ECG", "NTF_IMU", "NTF_BRTH", "NTF_MAG_ANGLE", "NTF_IMPEDANCE",
            "NTF_PPG", "NTF_SPO2", "NTF_ARMVALE_EULER", "NTF_ARMVALE_QUAT", "NTF_ARMVALE_ACC", "NTF_ARMVALE_GYRO"]




def run(coroutine):
    return asyncio.run(coroutine)


# --- the module ----------------------------------------------------------------------------------

def test_constants_and_enumerations():
    assert (P._TAG, P.QUAT_SCALE, P._MAX_CONCAT_BUFFER_SIZE) == ("ProbelineDataCtx", 2 ** -30, 65536)
    assert (P._MAX_ALLOWED_PACKAGE_INDEX_DELTA, P._SMALL_JUMP_MAX, P._PENDING_PACKAGE_MAX) == (100, 3, 16)
    assert (P._INIT_MAX_ATTEMPTS, P._INIT_RETRY_DELAY_SECONDS) == (3, 0.5)
    C = P.ProbelineDataCtx
    assert (C._LIVENESS_SILENCE_THRESHOLD, C._LIVENESS_PROBE_MAX_FAILURES, C._LIVENESS_PROBE_FAIL_RETRY,
            C._LIVENESS_PROBE_OK_BACKOFF, C._CMD_CHANNEL_MAX_FAILURES) == (10.0, 2, 2.0, 30.0, 3)
    assert [m.name for m in S][-2:] == ["KINDTAG_GEST", "KINDTAG_COUNT"] and S.KINDTAG_COUNT == 14
    assert S.KINDTAG_EEG == 0 and [1, 2][S.KINDTAG_ECG] == 2  # compare and index as integers
    assert [m.name for m in F][0] == "AVD_FEAT_GEST" and len(F) == 15
    assert F.AVD_FEAT_CONCAT_BLE.value == 0x80000000 and F.AVD_FEAT_EEG != 0x400000  # plain enumeration
    assert [(m.name, int(m)) for m in P.PPGDataMode] == [("SPO2_AND_HR", 0), ("PPG_RAW", 1), ("PPG_AND_SPO2", 2)]
    assert P.ReadSamplesResult.OK == 0 and P.ReadSamplesResult.Error == 2


def run_python(code, tmp_path):
    env = without_kit_settings()
    env.update(HOME=str(tmp_path), PYTHONPATH=PACKAGE_ROOT)
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)


def test_loading_the_module_starts_nothing(tmp_path):
    code = ("import threading, sensor.parsewell; "
            "print(sorted(t.name for t in threading.enumerate()))")
    out = run_python(code, tmp_path)
    assert out.stderr == "" and out.stdout.strip() == "['MainThread']"


# --- construction and fields -------------------------------------------------------------------------

def test_a_new_offline_context(contexts):
    raw = queue.Queue(5)
    ctx = contexts(buf=raw)
    assert (ctx.armVale, ctx.deviceMac, ctx.getChipType(), ctx.isUniversalStream) == (None, MAC, BLEChipType.Unknown, False)
    assert (ctx.hasInit(), ctx.isDataTransfering, ctx._is_running, ctx._is_initing) == (False, False, True, False)
    assert (ctx.featureMap, ctx.notifyDataFlag, ctx.isNewEMG, ctx.isContainQAT6) == (0, 0, False, False)
    assert ctx.ppgModel is P.PPGDataMode.PPG_AND_SPO2 and ctx._device_info is None
    assert (ctx._stream_start_ts_ms, ctx._stream_start_ts_sec, ctx._stream_first_delay_ms) == (0, 0.0, 0)
    assert (ctx._emg_max_sample_rate, ctx._eeg_supported_sample_rates, ctx._published_sigframe_msgs) == (0, [], 0)
    assert ctx._rawDataBuffer is raw and ctx._concatDataBuffer == b"" and ctx._pending_packages == {}
    assert isinstance(ctx._object_pool, Framevault)
    assert (ctx._object_pool._sigframe_slots, ctx._object_pool._flatbuffer_size) == (32, 8192)
    assert list(ctx.notify_map) == SWITCHES and set(ctx.notify_map.values()) == {"ON"}
    assert ctx.filter_map == dict.fromkeys(["FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"], "ON")
    assert len(ctx.sigFrames) == 14 and len({id(f) for f in ctx.sigFrames}) == 14
    blank = Sigframe()
    for f in ctx.sigFrames:
        assert (f._kindTag, f._channelCount, f._packageIndexLength, f._K) == (
            blank._kindTag, 0, 2, 0.0)
    assert (ctx._sigframe_imu, ctx.impedanceData, ctx.saturationData) == (None, [], [])
    assert (ctx._illegal_jump_start_time, ctx._disconnected_start_time, ctx._reconnect_requested) == (None, None, False)
    assert abs(ctx._last_progress_time - time.time()) < 5
    assert (ctx._data_log_enabled, ctx._data_log_path, ctx.on_device_info_changed) == (False, None, None)
    thread = ctx._watchdog_thread
    assert thread.name == "DataWatchdog-" + MAC and thread.daemon and thread.is_alive()
    assert thread in threading.enumerate()


def test_a_device_mac_that_is_no_text_is_refused():
    with pytest.raises(TypeError):
        P.ProbelineDataCtx(None, b"AA", queue.Queue())


def test_a_live_context_takes_the_links_chip_type_and_binds_its_hooks(contexts):
    link = StubLink(RFSTAR)
    ctx = contexts(link)
    assert (ctx.getChipType(), ctx.isUniversalStream) == (BLEChipType.RFSTAR, True)
    link.on_stream_start_ts(5000, 12345678)
    link.on_first_packet_delay(12)
    assert (ctx._stream_start_ts_ms, ctx._stream_start_ts_sec, ctx._stream_first_delay_ms) == (5000, 12345.678, 12)


def test_fields_hold_what_is_written(contexts):
    ctx = contexts()
    ctx.featureMap = 0x80000000
    assert ctx.featureMap == 0x80000000 and ctx.hasConcatBLE() and not ctx.hasGEST()
    ctx.ppgModel = 1
    assert ctx.ppgModel is P.PPGDataMode.PPG_RAW
    with pytest.raises(ValueError):
        ctx.ppgModel = 7
    info = DeviceInfo()
    ctx._device_info = info
    assert ctx._device_info is info
    ctx._illegal_jump_start_time = 12.5
    assert ctx._illegal_jump_start_time == 12.5
    ctx.impedanceData = [1, 2.5]
    assert ctx.impedanceData == [1.0, 2.5]
    frame = Sigframe()
    ctx.sigFrames[S.KINDTAG_GEST] = frame
    assert ctx.sigFrames[-1] is frame and ctx.sigFrames[13] is frame
    with pytest.raises(TypeError):
        ctx.sigFrames[0] = None
    with pytest.raises(IndexError):
        ctx.sigFrames[14]
    frames = [Sigframe() for _ in range(14)]
    ctx.sigFrames = frames
    assert list(ctx.sigFrames) == frames and ctx.sigFrames[2:4] == frames[2:4]


# --- life ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("enabled, path, exported", [(True, "/tmp/x.bin", "/tmp/x.bin"), (True, None, None),
                                                     (False, "/tmp/x.bin", None)])
def test_close_finishes_the_capture_and_ends_the_watchdog(contexts, enabled, path, exported):
    link = StubLink(TVZ)
    ctx = contexts(link)
    ctx._data_log_enabled, ctx._data_log_path = enabled, path
    ctx._is_data_transfering = True
    thread = ctx._watchdog_thread
    ctx.close()
    assert not thread.is_alive() and not ctx._is_running and ctx.isDataTransfering
    assert link.finalized == [exported]
    ctx.close()
    assert link.finalized == [exported, exported]


def test_a_failing_capture_finish_is_logged_and_close_goes_on(contexts):
    link = StubLink(TVZ)

    def broken(path):
        raise OSError("gone")

    link.finalize_tapewright = broken
    ctx = contexts(link)
    ctx.close()
    (level, message, trace), = ctx._log.lines
    assert (level, message) == ("E", "finalize bin failed: gone") and "OSError" in trace
    assert not ctx._watchdog_thread.is_alive()


def test_the_watchdog_loop_ends_with_its_stop_event(contexts):
    ctx = contexts()
    ctx._stop_watchdog_thread()
    assert not ctx._watchdog_thread.is_alive()
    ctx._watchdog_stop_event.clear()
    ran = threading.Thread(target=ctx._watchdog_loop)
    ran.start()
    time.sleep(1.2)
    assert ran.is_alive()
    ctx._watchdog_stop_event.set()
    ran.join(2)
    assert not ran.is_alive()


def test_the_watchdog_checks_about_once_a_second_while_the_context_is_open():
    class Watched(P.ProbelineDataCtx):
        def _watchdog_cycle(self):
            self.cycles.append(time.monotonic())
            if len(self.cycles) == 2:
                raise RuntimeError("boom")

    ctx = Watched(None, MAC, queue.Queue())
    ctx.cycles = []
    ctx._log = RecordingLog()
    try:
        time.sleep(3.5)
        ctx._is_running = False  # closed: no checks, the thread still runs
        counted = len(ctx.cycles)
        time.sleep(1.5)
        assert len(ctx.cycles) == counted and ctx._watchdog_thread.is_alive()
    finally:
        ctx.close()
    assert 2 <= counted <= 4
    assert all(0.9 < b - a < 1.5 for a, b in zip(ctx.cycles, ctx.cycles[1:]))
    (level, message, trace), = ctx._log.lines
    assert (level, message) == ("E", "Watchdog error: boom") and "RuntimeError" in trace
    assert not ctx._watchdog_thread.is_alive()


def test_a_context_dropped_without_close_is_freed_and_its_watchdog_ends():
    ctx = P.ProbelineDataCtx(StubLink(TVZ), MAC, queue.Queue())
    thread, ref = ctx._watchdog_thread, weakref.ref(ctx)
    del ctx
    gc.collect()
    assert ref() is None
    thread.join(3)
    assert not thread.is_alive()


def test_an_open_context_does_not_hold_the_exit(tmp_path):
    code = ("import queue, sensor.parsewell as P\n"
            "ctx = P.ProbelineDataCtx(None, 'AA:00:00:00:00:01', queue.Queue())\n"
            "print(ctx._watchdog_thread.is_alive())\n")
    started = time.monotonic()
    out = run_python(code, tmp_path)
    assert (out.stdout, out.stderr, out.returncode) == ("True\n", "", 0)
    assert time.monotonic() - started < 10


def test_clear_and_reset(contexts):
    raw = queue.Queue()
    ctx = contexts(buf=raw)
    ctx.load_replay_config({"feature_map": F.AVD_FEAT_EEG.value, "sigframes": [eeg_stream()]})
    assert ctx._processDataPackage(eeg_package(5), None)
    assert ctx._processDataPackage(eeg_package(7), None)  # parked: one package is missing
    eeg = ctx.sigFrames[S.KINDTAG_EEG]
    assert len(eeg._channelSamples[0]) == 1 and len(ctx._pending_packages) == 1
    raw.put(b"x")
    ctx._concatDataBuffer.extend(b"\x55")
    ctx.impedanceData, ctx.saturationData = [1.0], [2.0]
    ctx.notifyDataFlag = 0x10000
    ctx.clear()
    assert (len(eeg._channelSamples), eeg._lastPackageCounter, eeg._lastPackageIndex) == (0, -1, 0)
    assert raw.empty() and not ctx._concatDataBuffer and ctx._pending_packages == {}
    assert (ctx.impedanceData, ctx.saturationData, eeg._channelCount) == ([], [], 2)
    ctx.reset()
    assert (ctx.hasInit(), ctx.notifyDataFlag, ctx.featureMap) == (False, 0, F.AVD_FEAT_EEG.value)


# --- stream switches, feature tests and the subscription mask -----------------------------------------

def test_the_ppg_and_spo2_switches_reach_the_decoder_at_every_change(contexts):
    ctx = contexts()
    ctx.load_replay_config({"feature_map": F.AVD_FEAT_PPG.value, "sigframes": [
        dict(type_index=8, kindtag=24, sample_rate=50, channel_count=2, package_sample_count=1,
             min_package_sample_count=1, package_index_length=2, resolution_bits=24, resolution_signed=0,
             channel_mask=3, k=1.0)]})
    index = iter(range(100))

    def ppg():
        return ctx._processDataPackage(bytes([24, next(index), 0]) + bytes(6), None)

    assert ppg()
    changes = [lambda m: m.__setitem__("NTF_PPG", "OFF"), lambda m: m.update(NTF_PPG="ON"),
               lambda m: m.pop("NTF_PPG"), lambda m: m.setdefault("NTF_PPG", "ON"),
               lambda m: m.__delitem__("NTF_PPG"), lambda m: m.__ior__({"NTF_PPG": "ON"}),
               lambda m: m.clear()]
    expected = [False, True, False, True, False, True, False]
    for change, routed in zip(changes, expected):
        change(ctx.notify_map)
        assert ppg() is routed
    ctx.notify_map = {"NTF_PPG": "ON"}
    assert type(ctx.notify_map).__name__ == "_SwitchMap" and ppg()


@pytest.mark.parametrize("member", list(F))
def test_each_feature_test_reads_its_own_bit(contexts, member):
    tests = {F.AVD_FEAT_GEST: "hasGEST", F.AVD_FEAT_EMG: "hasEMG", F.AVD_FEAT_EEG: "hasEEG",
             F.AVD_FEAT_ECG: "hasECG", F.AVD_FEAT_IMPEDANCE: "hasImpedance", F.AVD_FEAT_IMU: "hasIMU",
             F.AVD_FEAT_BRTH: "hasBrth", F.AVD_FEAT_MAGANG: "hasMagAngle", F.AVD_FEAT_CONCAT_BLE: "hasConcatBLE",
             F.AVD_FEAT_PPG: "hasPPG", F.AVD_FEAT_EULER: "hasEuler", F.AVD_FEAT_QUAT: "hasQuat",
             F.AVD_FEAT_ACC: "hasAcc", F.AVD_FEAT_GYRO: "hasGyro"}
    ctx = contexts()
    assert not any(getattr(ctx, name)() for name in tests.values())
    ctx.featureMap = member.value
    assert [name for name in tests.values() if getattr(ctx, name)()] == (
        [tests[member]] if member in tests else [])
    ctx.reset()
    assert ctx.featureMap == member.value


def test_the_subscription_mask_is_built_anew_from_features_and_switches(contexts):
    ctx = contexts()
    ctx._buildNotifyDataFlag()
    assert ctx.notifyDataFlag == 0
    ctx.featureMap = F.AVD_FEAT_EEG.value | F.AVD_FEAT_PPG.value | F.AVD_FEAT_CONCAT_BLE.value
    ctx.notifyDataFlag = 0x1
    ctx.notify_map.update(NTF_EEG="on", NTF_PPG="OFF", NTF_ECG="ON")
    ctx._buildNotifyDataFlag()
    assert ctx.notifyDataFlag == 0x80000000 | 0x400000  # SpO2 still asks for PPG
    ctx.notify_map["NTF_SPO2"] = "Off"
    del ctx.notify_map["NTF_EEG"]
    ctx._buildNotifyDataFlag()
    assert ctx.notifyDataFlag == 0x80000000


# --- the replay configuration --------------------------------------------------------------------------

def eeg_stream(**changes):
    stream = dict(type_index=0, kindtag=16, sample_rate=250, channel_count=2, package_sample_count=1,
                  min_package_sample_count=4, package_index_length=2, resolution_bits=8, resolution_signed=0,
                  channel_mask=3, k=0.5)
    stream.update(changes)
    return stream


def eeg_package(index: int, values=(1, 2)) -> bytes:
    return bytes([16, index & 0xFF, index >> 8, *values])


def configured(contexts):
    """An offline context that a recording's configuration has set up."""
    ctx = contexts()
    info = {"DeviceName": "EMU-1", "EegSampleRate": 250, "EegChannelCount": 2, "MTUSize": 23,
            "ConnectionIntervalMs": 7.5}
    config = {"chip_type": 1, "is_universal_stream": True, "feature_map": 0x80400000 | F.AVD_FEAT_IMU.value,
              "notify_data_flag": 0x80090000, "is_new_emg": True, "is_contain_qat6": True, "ppg_model": 0,
              "device_info": info, "sigframes": [eeg_stream(), eeg_stream(type_index=13, kindtag=7, sample_rate=15.625,
                                                                         channel_count=1, channel_mask=1, k=1,
                                                                         resolution_bits=0)]}
    ctx.load_replay_config(config)
    return ctx


def test_a_fresh_context_dumps_no_stream_and_no_device(contexts):
    assert contexts().dump_replay_config() == {
        "version": 1, "device_mac": MAC, "device_name": "", "chip_type": -1, "is_universal_stream": False,
        "feature_map": 0, "notify_data_flag": 0, "is_new_emg": False, "is_contain_qat6": False, "ppg_model": 2,
        "device_info": {}, "sigframes": []}


def test_a_loaded_configuration_dumps_again_and_survives_a_recordings_block(contexts, tmp_path):
    ctx = configured(contexts)
    assert (ctx.hasInit(), ctx.isDataTransfering, ctx._is_initing) == (True, True, False)
    dumped = ctx.dump_replay_config()
    assert list(dumped) == ["version", "device_mac", "device_name", "chip_type", "is_universal_stream", "feature_map",
                            "notify_data_flag", "is_new_emg", "is_contain_qat6", "ppg_model", "device_info",
                            "sigframes"]
    assert (dumped["device_name"], dumped["chip_type"], dumped["ppg_model"]) == ("EMU-1", 1, 0)
    assert list(dumped["device_info"]) == list(vars(DeviceInfo()))
    assert [s["type_index"] for s in dumped["sigframes"]] == [0, 13]
    assert list(dumped["sigframes"][0]) == list(eeg_stream())
    assert dumped["sigframes"][1]["sample_rate"] == 15.625

    # Through the recording's 1024-byte configuration block, and through a file.
    path = tmp_path / "capture.bin"
    writer = BinRecordWriter(str(path))
    writer.write_config(dumped)
    writer.close()
    for decoded in (decode_bin_config(encode_bin_config(dumped)), read_bin_config(str(path))):
        other = contexts(mac="AA:00:00:00:00:0A")
        other.load_replay_config(decoded)
        again = other.dump_replay_config()
        assert again["device_mac"] == "AA:00:00:00:00:0A"
        for key in ("chip_type", "is_universal_stream", "feature_map", "notify_data_flag", "is_new_emg",
                    "is_contain_qat6", "ppg_model", "sigframes"):
            assert again[key] == dumped[key], key
        assert again["device_info"]["EegSampleRate"] == 250


def test_loading_an_empty_map(contexts):
    ctx = contexts()
    before = list(ctx.sigFrames)
    ctx.featureMap, ctx.ppgModel = 5, 0
    ctx.load_replay_config({})
    assert (ctx.featureMap, ctx.notifyDataFlag, ctx.ppgModel, ctx.getChipType()) == (
        0, 0, P.PPGDataMode.PPG_AND_SPO2, BLEChipType.Unknown)
    assert vars(ctx._device_info) == vars(DeviceInfo())
    assert list(ctx.sigFrames) == before and ctx.hasInit() and ctx.isDataTransfering


@pytest.mark.parametrize("chip", [7, "text", None])
def test_a_chip_type_that_names_no_chip_loads_as_unknown(contexts, chip):
    ctx = contexts(StubLink(TVZ))
    ctx.load_replay_config({"chip_type": chip})
    assert ctx.getChipType() is BLEChipType.Unknown


@pytest.mark.parametrize("bad", [
    {"ppg_model": 7}, {"feature_map": "x"}, {"notify_data_flag": [4]}, {"device_info": [("EegSampleRate", 1)]},
    {"device_info": {3: 500}}, {"sigframes": 5}])
def test_a_map_that_cannot_load_changes_nothing(contexts, bad):
    ctx = contexts(StubLink(TVZ))
    ctx.load_replay_config({"feature_map": F.AVD_FEAT_EEG.value, "chip_type": 0, "sigframes": [eeg_stream()]})
    before, info, frames = ctx.dump_replay_config(), ctx._device_info, list(ctx.sigFrames)
    with pytest.raises((ValueError, TypeError, AttributeError)):
        ctx.load_replay_config({"feature_map": 3, "notify_data_flag": 4, "is_new_emg": 1, "is_contain_qat6": 1,
                                "is_universal_stream": True, "chip_type": 1, "device_info": {"EegSampleRate": 9},
                                "sigframes": [eeg_stream(type_index=1, kindtag=Kindtag.NTF_ECG)], **bad})
    assert ctx.dump_replay_config() == before
    assert ctx._device_info is info and list(ctx.sigFrames) == frames
    assert ctx.getChipType() is BLEChipType.TVZ and ctx.hasInit()


def test_stream_descriptions_that_cannot_load(contexts):
    ctx = contexts()
    kept = ctx.sigFrames[S.KINDTAG_ECG]
    ctx.load_replay_config({"feature_map": F.AVD_FEAT_EEG.value, "sigframes": [eeg_stream()]})
    ctx.load_replay_config({"sigframes": [
        eeg_stream(type_index=14), eeg_stream(type_index=-1),           # skipped without a word
        {k: v for k, v in eeg_stream(type_index=1).items() if k != "type_index"},  # no slot: logged
        eeg_stream(type_index=2**63), "not a map",                       # no slot: logged
        eeg_stream(type_index=1, kindtag=3),                             # its slot stays off
        eeg_stream(package_sample_count=[16]),                           # its slot stays off
        eeg_stream(type_index=4, kindtag=21)]})
    assert ctx.sigFrames[S.KINDTAG_ECG] is not kept and ctx.sigFrames[S.KINDTAG_ECG]._channelCount == 0
    eeg = ctx.sigFrames[S.KINDTAG_EEG]
    assert (eeg._channelCount, eeg._packageSampleCount) == (0, 0)  # not the layout it had before
    assert ctx.sigFrames[S.KINDTAG_BRTH]._kindTag == Kindtag.NTF_BRTH
    errors = [line for line in ctx._log.lines if line[0] == "E"]
    assert [message for _, message, _ in errors] == ["Unexpected error loading replay sensor data config"] * 3
    assert ["KeyError" in errors[0][2], "OverflowError" in errors[1][2], "TypeError" in errors[2][2]] == [True] * 3
    kind, count = ctx._log.messages("W")
    assert kind == "recorded 1 stream refused, it stays off: 3 is not a valid Kindtag"
    assert count.startswith("recorded 0 stream refused, it stays off: ") and count.endswith("not 'list'")
    with pytest.raises(TypeError):
        ctx.load_replay_config([("feature_map", 1)])


@pytest.mark.parametrize("change", [
    dict(channel_count=300), dict(channel_count=0), dict(channel_mask=0), dict(resolution_bits=5),
    dict(package_sample_count=60000), dict(package_index_length=3), dict(min_package_sample_count=0),
    dict(k=float("inf")), dict(k=-1.0), dict(sample_rate=float("nan")), dict(resolution_signed=7)])
def test_a_recorded_figure_out_of_bounds_leaves_its_stream_off(contexts, change):
    ctx = contexts()
    ctx.load_replay_config({"feature_map": F.AVD_FEAT_EEG.value, "sigframes": [eeg_stream(**change)]})
    eeg = ctx.sigFrames[S.KINDTAG_EEG]
    assert (eeg._channelCount, eeg._packageSampleCount) == (0, 0)
    assert [m for m in ctx._log.messages("W") if m.startswith("recorded 0 stream refused, it stays off: ")]
    assert not ctx._processDataPackage(eeg_package(0), None)


def test_recorded_device_information_and_its_changes(contexts):
    ctx = contexts(StubLink(TVZ))
    previous = DeviceInfo()
    previous.EegSampleRate, previous.EcgSampleRate = 250, 500
    ctx._device_info = previous
    changes = []
    ctx.on_device_info_changed = changes.append
    ctx.load_replay_config({"device_info": {"EegSampleRate": 500, "EcgSampleRate": 500, "EmgSampleRate": 1000,
                                            "Nonsense": 1, "AccSampleRate": "fast"}})
    assert changes == [{"EegSampleRate": 500}]
    assert (ctx._device_info.EmgSampleRate, ctx._device_info.AccSampleRate) == (1000, 0)
    offline = contexts()
    offline.on_device_info_changed = changes.append
    offline.load_replay_config({"device_info": {"EegSampleRate": 500}})
    assert len(changes) == 1


def test_a_replay_on_a_connected_devices_context_gives_its_own_settings_back(contexts):
    link = StubLink(TVZ, "EMU-LIVE")
    link.features = F.AVD_FEAT_EEG.value
    ctx = contexts(link)
    assert run(ctx.init(10))
    live = ctx.dump_replay_config()
    eeg = ctx.sigFrames[S.KINDTAG_EEG]
    changes = []
    ctx.on_device_info_changed = changes.append
    recording = configured(contexts).dump_replay_config()
    recording["device_info"]["EegSampleRate"] = 500
    # The worker's replay: transferring, the recording's configuration, its packages, then
    # the transfer flag given back.
    ctx._is_data_transfering = True
    ctx.load_replay_config(recording)
    ctx.load_replay_config(recording)  # a second configuration record of the same recording
    assert ctx.dump_replay_config()["feature_map"] == recording["feature_map"]
    assert ctx._processDataPackage(eeg_package(0), None)
    ctx._is_data_transfering = False
    assert ctx.dump_replay_config() == live
    assert ctx.sigFrames[S.KINDTAG_EEG] is eeg and ctx.getChipType() is BLEChipType.TVZ
    assert changes == [{"EegSampleRate": 500}, {"EegSampleRate": 250}]
    # Also when the device streams again before the flag came back.
    ctx.load_replay_config(recording)
    assert run(ctx.start_streaming())
    assert ctx.dump_replay_config() == live
    assert ctx._restore_live_config() is False


def test_batches_queued_before_a_stream_start_are_handed_on_as_of_the_stream_they_came_from(contexts):
    # A stream's last batches wait in the parse-result queue over its stop and are delivered
    # after the next start: the data callback can tell them from the new stream's.
    link = StubLink(TVZ)
    link.features = F.AVD_FEAT_EEG.value
    ctx = contexts(link, buf=RawQueue(64))
    assert run(ctx.init(10))
    eeg = ctx.sigFrames[S.KINDTAG_EEG]
    packages = pk.sample_layout("eeg", 16, eeg._packageIndexLength, eeg._packageSampleCount, 250.0,
                                list(range(eeg._channelCount)), 24).build_many(0, 2)
    parsed, got = P.ParseResultQueue(0), []
    ctx._on_data_callback = lambda blocks: got.append((ctx._delivered_stream,
                                                      blocks[0]._channelSamples[0][0].sampleIndex))
    streams = []
    for sent in (packages, packages[:1]):
        assert run(ctx.start_streaming())
        streams.append(ctx._stream_serial)
        assert all(ctx._processDataPackage(package, parsed) for package in sent)
        if len(streams) == 1:
            assert run(ctx.stop_streaming())
    while ctx._drain_parsed_one(parsed):
        pass
    first, second = streams
    assert second > first and got == [(first, 0), (first, 10), (second, 0)]


@pytest.mark.parametrize("concatenated, raw_queue", [(False, RawQueue), (True, RawQueue), (False, queue.Queue)],
                         ids=["one-package", "concatenated", "python-queue"])
def test_what_the_pump_took_before_a_stream_start_is_not_decoded_as_the_new_streams_data(contexts, concatenated,
                                                                                         raw_queue):
    """The pump is held between its take of an item the last stream left and that item's
    decode while a stream starts; let go, it drops the item and decodes what comes after."""
    link = StubLink(TVZ)
    link.features = F.AVD_FEAT_EEG.value
    raw = raw_queue(64)
    ctx = contexts(link, buf=raw)
    assert run(ctx.init(10))
    if concatenated:
        ctx.notifyDataFlag |= F.AVD_FEAT_CONCAT_BLE.value
    eeg = ctx.sigFrames[S.KINDTAG_EEG]
    packages = pk.sample_layout("eeg", 16, eeg._packageIndexLength, eeg._packageSampleCount, 250.0,
                                list(range(eeg._channelCount)), 24).build_many(0, 6)
    notification = concat_frame if concatenated else bytes
    first, left = packages[0], packages[0][:3] + packages[1][3:]  # two first packages, apart by their samples
    firsts, delivered = [], threading.Event()

    def on_data(blocks):
        firsts.extend([sample.rawData for sample in block._channelSamples[0]] for block in blocks)
        delivered.set()

    taken, go = threading.Event(), threading.Event()

    def hold():  # the first take only
        if not taken.is_set():
            taken.set()
            assert go.wait(10)

    ctx._pump_taken_hook = hold
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="pump")
    thread.start()
    pump = asyncio.run_coroutine_threadsafe(ctx._process_data(P.ParseResultQueue(0), on_data), loop)
    try:
        raw.put(notification(left))  # left by the last stream
        assert taken.wait(10)
        assert run(ctx.start_streaming())
        go.set()
        raw.put(notification(first))  # the new stream's first
        assert delivered.wait(10)
    finally:
        go.set()
        ctx.close()
        pump.result(10)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()
    assert firsts == [[pk.sample_value(16, 0, i, 24) for i in range(eeg._packageSampleCount)]]


# --- the decoder through the context ------------------------------------------------------------------

def test_decoder_operations_are_bound_under_their_names(contexts):
    ctx = contexts()
    C = P.ProbelineDataCtx
    assert C._is_consecutive_index(255, 0, 255) and not C._is_consecutive_index(3, 5, 255)
    assert C._forward_index_delta(65530, 4, 65535) == 10 and ctx._forward_index_delta(5, 5, 255) == 0
    assert C.transTrainData(0x123) == 0x12 << 3 and ctx.transTrainData(-1) == -1 << 15
    ctx.load_replay_config({"feature_map": F.AVD_FEAT_EEG.value, "sigframes": [eeg_stream()]})
    eeg = ctx.sigFrames[S.KINDTAG_EEG]
    result = ctx.checkReadSamples(eeg_package(0), eeg, 3, 0)
    assert result is P.ReadSamplesResult.OK
    assert ctx.checkReadSamples(eeg_package(0), eeg, 3, 0) is P.ReadSamplesResult.Repeated
    assert ctx.checkReadSamples(eeg_package(1, (1,)), eeg, 3, 0) is P.ReadSamplesResult.Error
    assert ctx.checkReadSamples(b"", None, 3, 0) is P.ReadSamplesResult.Error
    with pytest.raises(TypeError):
        ctx.checkReadSamples("text", eeg, 3, 0)
    with pytest.raises(ValueError, match="Invalid data or offset for data type NTF_EEG"):
        ctx.readSamples(eeg_package(2), eeg, 9, 0, 0)
    with pytest.raises(ValueError):
        ctx.readSamples(None, eeg, 3, 0, 0)
    ctx.readSamples(None, eeg, 3, 0, 2)
    assert [s.isLost for s in eeg._channelSamples[0]][-2:] == [True, True]
    ctx._stream_start_ts_sec, ctx._stream_first_delay_ms = 100.0, 500
    assert ctx._abs_ts(eeg, 250) == 101.5
    assert ctx._processDataPackage(eeg_package(3), None)  # two missing: parked
    pending = ctx._pending_packages[eeg]
    assert list(pending) == [(3, eeg_package(3))] and len(pending) == 1
    assert ctx._drain_pending(eeg, pending, 3, 0, 65535) is False
    assert ctx._commit_pending_in_order(eeg, pending, 3, 0, 65535) is True and not pending
    other = ctx._pending_list(ctx.sigFrames[S.KINDTAG_ECG])
    with pytest.raises(ValueError):
        ctx._park_pending(eeg, other, 9, eeg_package(9))


def test_the_pumps_error_callback_hears_of_short_packages(contexts):
    ctx = contexts()
    ctx.load_replay_config({"feature_map": 0, "sigframes": [eeg_stream(type_index=13, kindtag=7, channel_count=1,
                                                                       channel_mask=1, resolution_bits=0)]})
    heard = []
    assert not ctx._processDataPackage(bytes([7, 0, 0]), None, heard.append)
    assert heard == ["Incomplete Gesture packet received"]

    def broken(text):
        raise KeyError(text)

    with pytest.raises(KeyError):
        ctx._process_gesture_samples(7, bytes([7, 0]), None, broken)
