"""The worker's parameter reads and writes and its mode and application-control commands,
against simulated devices of both chip types and both EMG generations, each on a
virtual dongle of its own with its Armvale link, data context and pump as the worker
holds them; commands go through the dispatcher to the device's command loop. Also: a
command put on a spawned worker's queue is taken at once, not at the intake's next
pass."""

from __future__ import annotations

import asyncio
import os
import queue
import statistics
import threading
import time

import pytest

import sensor.radiohive as radiohive
import sensor.stickport as sp
from emulator_fixture import emulator_process  # noqa: F401
from kit_log import kit_log  # noqa: F401
from multi_start_rig import PACKAGE_COUNT, Fleet
from radiohive_support import SpawnedWorker, local_worker, queued, wait_until
from sensor.scrivlet import Scrivlet
from sensor.tapewright import BIN_RECORD_CONFIG, BIN_RECORD_DATA, iter_bin_records
from stack_patches import patched_stack  # noqa: F401

DEVICES = {
    "tvz": "chip=TVZ,name=PAR TVZ#1,mac=C0:EE:00:00:10:01,kinds=eeg+ecg+emg+gest+concat",
    "tvz-old": "chip=TVZ,name=armVale-PAR,mac=C0:EE:00:00:10:02,kinds=emg+gest",
    "rfstar": "chip=RFSTAR,name=PAR-RFS,mac=C0:EE:00:00:10:03,kinds=emg+gest+eeg+ppg",
    "rfstar-old": "chip=RFSTAR,name=Palmo-PAR,mac=C0:EE:00:00:10:04,kinds=emg+gest",
}
MAC_TVZ = "C0:EE:00:00:10:01"
EMULATOR_ARGS = ["--kit-controllers", "4", *(a for spec in DEVICES.values() for a in ("--device", spec))]
SWITCHES = ["NTF_EEG", "NTF_ECG", "NTF_EMG", "NTF_GEST", "NTF_IMPEDANCE", "NTF_BRTH", "NTF_IMU", "NTF_ARMVALE_EULER",
            "NTF_ARMVALE_QUAT", "NTF_ARMVALE_ACC", "NTF_ARMVALE_GYRO", "NTF_PPG", "NTF_SPO2", "NTF_MAG_ANGLE"]
IMU_GROUP = ["NTF_ARMVALE_ACC", "NTF_ARMVALE_GYRO", "NTF_ARMVALE_QUAT", "NTF_ARMVALE_EULER"]
FILTERS = ["FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"]
# A device command that gets no answer within the link's 2-second wait, and one answered
# with a success code and no data.
NO_ANSWER = dict(type="refuse", code=None)
EMPTY_ANSWER = dict(type="refuse", code=0)


@pytest.fixture(scope="module")
def fleet(patched_stack, emulator_process):
    names = {spec.split("name=")[1].split(",")[0]: key for key, spec in DEVICES.items()}
    pool = sp.BumbleBackend(emulator_process.transports)
    with Fleet(local_worker(), emulator_process.devices, pool) as made:
        made.emulator = emulator_process
        made.named = {names[d.info["name"]]: d for d in made.devices}
        made.set_up = {d.mac: Settings.of(made, d) for d in made.devices}
        yield made


class Settings:
    """What a device's set-up leaves: the switches, filters and export setting of its data
    context, and its mask and function switch on the device."""

    def __init__(self, switches, filters, mask, function_switch):
        self.switches, self.filters, self.mask, self.function_switch = switches, filters, mask, function_switch

    @classmethod
    def of(cls, fleet, device):
        on_device = status(fleet, device)
        return cls(dict(device.ctx.notify_map), dict(device.ctx.filter_map), on_device["subscription"],
                   on_device["function_switch"])

    async def restore(self, ctx, now):
        ctx.notify_map = dict(self.switches)
        ctx.filter_map = dict(self.filters)
        ctx._data_log_enabled, ctx._data_log_path = False, None
        ctx._buildNotifyDataFlag()
        if now.mask != self.mask:
            await ctx.armVale.set_subscription(self.mask)
        if now.function_switch != self.function_switch:
            await ctx.armVale.set_function_switch(self.function_switch)


@pytest.fixture
def rig(fleet, monkeypatch):
    """The fleet as its set-up left it: afterwards streams stopped, no faults, and each
    device's settings as they were; the function switch's settling short."""
    monkeypatch.setattr(radiohive, "_FUNCTION_SWITCH_SETTLE_SECONDS", 0.01)
    queued(fleet.worker)
    yield fleet
    fleet.stop_all()
    for device in fleet.devices:
        fleet.emulator.call("clear_faults", device=device.mac)
        restore = fleet.set_up[device.mac].restore(device.ctx, Settings.of(fleet, device))
        asyncio.run_coroutine_threadsafe(restore, fleet.worker._event_loops[device.mac]).result(15)


def command(fleet, device, type_, **fields):
    """One command through the dispatcher: its reply's (success, result)."""
    cmd = {"type": type_, "cmd_id": "c", "device_mac": device.mac, **fields}
    asyncio.run(fleet.worker._handle_command(cmd))
    [reply] = [m for m in queued(fleet.worker) if m["type"] == "command_result"]
    assert (reply["cmd_id"], reply["device_mac"]) == ("c", device.mac)
    return reply["success"], reply["result"]


def get(fleet, device, key):
    return command(fleet, device, "get_param", key=key)


def put(fleet, device, key, value):
    return command(fleet, device, "set_param", key=key, value=value)


def status(fleet, device):
    return fleet.emulator.status(device.mac)


def count(fleet, device):
    return status(fleet, device)["commands"]


def requests_since(fleet, device, mark):
    """The requests the device has had since its count of requests was `mark`, as hex texts."""
    history = [entry["request"] for entry in fleet.emulator.call("history", device=device.mac)]
    new = count(fleet, device) - mark
    return history[len(history) - new:] if new else []


def switches(device, *keys):
    return tuple(device.ctx.notify_map.get(k) for k in keys)


OK = (True, "OK")
NOT_SUPPORTED = (False, "Error: Not supported")


# --- reads ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("name, key, answer", [
    ("tvz", "NTF_EEG", (True, "ON")),
    ("rfstar", "NTF_SPO2", (True, "ON")),
    ("tvz", "NTF_PPG_RAW", NOT_SUPPORTED),
    ("tvz", "FILTER", (True, "FILTER_50HZ|ON|FILTER_60HZ|ON|FILTER_HPF|ON|FILTER_LPF|ON")),
    ("rfstar-old", "FILTER", (True, "")),  # the older generation has no filters
    ("tvz", "FILTER_HPF", NOT_SUPPORTED),  # filters are read together
    ("tvz", "EEG_SAMPLE_RATE", (True, "250")),
    ("tvz", "EEG_SAMPLE_RATE_LIST", (True, "250|500")),
    ("rfstar", "EEG_SAMPLE_RATE_LIST", (True, "250|500")),
    ("tvz-old", "EEG_SAMPLE_RATE", (True, "0")),
    ("tvz-old", "EEG_SAMPLE_RATE_LIST", NOT_SUPPORTED),
    ("tvz", "DEBUG_BLE_DATA_PATH", (True, "")),
    ("tvz", "DEBUG_LOG_PATH", (True, "")),
    ("tvz", "TONARA_SET_MODE", NOT_SUPPORTED),
    ("tvz", "", NOT_SUPPORTED),
    ("tvz", None, NOT_SUPPORTED),  # no key at all
])
def test_reads(rig, name, key, answer):
    device = rig.named[name]
    fields = {} if key is None else {"key": key}
    assert command(rig, device, "get_param", **fields) == answer


@pytest.mark.parametrize("name", DEVICES)
def test_ntf_reads_every_switch_in_key_order(rig, name):
    device = rig.named[name]
    success, result = get(rig, device, "NTF")
    pieces = result.split("|")
    assert success and len(pieces) == 28
    assert pieces[0::2] == sorted(SWITCHES)
    assert dict(zip(pieces[0::2], pieces[1::2])) == dict(device.ctx.notify_map)


# --- stream switches -------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["tvz", "rfstar"])
def test_every_switch_is_written_and_read_back(rig, name):
    """A TVZ device gets its mask at once; a quiet RFSTAR device gets it with its next start."""
    device = rig.named[name]
    tvz = name == "tvz"
    for value in ("OFF", "ON"):
        for key in [*SWITCHES, "NTF_PPG_RAW"]:
            before = count(rig, device)
            assert put(rig, device, key, value) == OK, key
            read = "NTF_PPG" if key == "NTF_PPG_RAW" else key
            assert get(rig, device, read) == (True, value), key
            assert device.ctx.notify_map[read] == value
            if tvz:
                assert status(rig, device)["subscription"] == device.ctx.notifyDataFlag
            elif key not in ("NTF_EMG", "NTF_GEST"):  # the new generation's function switch
                assert count(rig, device) == before, key
    assert get(rig, device, "NTF_PPG_RAW") == NOT_SUPPORTED
    assert device.ctx.notifyDataFlag != 0


@pytest.mark.parametrize("name, writes, emg_gest, function_switch", [
    # the older generation: EMG and gestures exclude each other; no function switch
    ("tvz-old", [("NTF_GEST", "ON")], ("OFF", "ON"), None),
    ("rfstar-old", [("NTF_GEST", "ON"), ("NTF_EMG", "ON")], ("ON", "OFF"), None),
    # the new generation: gestures need EMG; the device's function switch follows both
    ("rfstar", [("NTF_EMG", "OFF")], ("OFF", "OFF"), 0),
    ("tvz", [("NTF_EMG", "OFF"), ("NTF_GEST", "ON")], ("ON", "ON"), 3),
    ("rfstar", [("NTF_GEST", "OFF")], ("ON", "OFF"), 2),
])
def test_emg_and_gestures_follow_the_rule_of_the_generation(rig, name, writes, emg_gest, function_switch):
    device = rig.named[name]
    mark = count(rig, device)
    for key, value in writes:
        assert put(rig, device, key, value) == OK
    assert switches(device, "NTF_EMG", "NTF_GEST") == emg_gest
    sent = requests_since(rig, device, mark)
    switched = [r for r in sent if r.startswith("85")]
    if function_switch is None:
        assert switched == []
    else:
        assert switched[-1] == f"85{function_switch:02x}" and status(rig, device)["function_switch"] == function_switch
    if device.info["chip"] == "TVZ":  # the mask follows the function switch
        assert sent[-1].startswith("4f") and status(rig, device)["subscription"] == device.ctx.notifyDataFlag


def test_the_imu_switch_follows_its_group(rig):
    device = rig.named["rfstar"]
    assert put(rig, device, "NTF_IMU", "OFF") == OK
    assert switches(device, "NTF_IMU", *IMU_GROUP) == ("OFF",) * 5
    assert put(rig, device, "NTF_ARMVALE_ACC", "ON") == OK
    assert get(rig, device, "NTF_IMU") == (True, "OFF") and device.ctx.notify_map["NTF_IMU"] == "OFF"
    for key in IMU_GROUP[1:]:
        assert put(rig, device, key, "ON") == OK
    assert get(rig, device, "NTF_IMU") == (True, "ON") and device.ctx.notify_map["NTF_IMU"] == "ON"
    # The group decides a read, whatever the map's own entry says.
    device.ctx.notify_map["NTF_ARMVALE_GYRO"] = "OFF"
    assert get(rig, device, "NTF_IMU") == (True, "OFF")


@pytest.mark.parametrize("name, key, value", [
    ("tvz", "NTF_ECG", "OFF"),
    ("rfstar", "NTF_EEG", "OFF"),
    ("tvz", "NTF_EMG", "OFF"),  # the new generation: function switch, then stop, mask, start
    ("rfstar", "FILTER_HPF", "OFF"),
])
def test_a_write_restarts_a_streaming_device_with_the_new_mask(rig, name, key, value):
    device = rig.named[name]
    assert command(rig, device, "start_notification") == (True, True)
    started = device.ctx._stream_start_ts_ms
    mark = count(rig, device)
    time.sleep(0.01)
    assert put(rig, device, key, value) == OK
    assert device.ctx.isDataTransfering and status(rig, device)["streaming"]
    assert device.ctx._stream_start_ts_ms != started
    if key.startswith("NTF"):
        masks = [int.from_bytes(bytes.fromhex(r[2:]), "little") for r in requests_since(rig, device, mark)
                 if r.startswith("4f")]
        # RFSTAR stops with mask 0 and starts with the new one; TVZ writes the new one between.
        assert masks == ([0, device.ctx.notifyDataFlag] if name == "rfstar" else [device.ctx.notifyDataFlag])
        assert status(rig, device)["subscription"] == device.ctx.notifyDataFlag


def test_a_failed_function_switch_still_writes_the_mask(rig):
    device = rig.named["tvz"]
    rig.emulator.fault(device.mac, command=0x85, **NO_ANSWER)
    success, result = put(rig, device, "NTF_EMG", "OFF")
    assert not success and result == "ERROR: set_function_switch fail: _send_request wait response failed: 133"
    assert status(rig, device)["subscription"] == device.ctx.notifyDataFlag
    assert switches(device, "NTF_EMG", "NTF_GEST") == ("OFF", "OFF")


# --- filters and the sample rate -------------------------------------------------------------------------


@pytest.mark.parametrize("name, answer, bits", [
    ("tvz", OK, 0b1011),
    ("rfstar", OK, 0b1011),
    ("tvz-old", (False, "ERROR: Filter not supported on this device"), None),
])
def test_filter_writes(rig, name, answer, bits):
    device = rig.named[name]
    before = count(rig, device)
    assert put(rig, device, "FILTER_HPF", "OFF") == answer
    if bits is None:
        assert count(rig, device) == before and get(rig, device, "FILTER") == (True, "")
    else:
        assert status(rig, device)["filters"] == bits
        assert get(rig, device, "FILTER") == (True, "FILTER_50HZ|ON|FILTER_60HZ|ON|FILTER_HPF|OFF|FILTER_LPF|ON")
        assert not status(rig, device)["streaming"]


@pytest.mark.parametrize("name, value, answer", [
    ("tvz", " 500 ", OK),
    ("rfstar", "500", OK),
    ("tvz", "250.0", (False, "Error: invalid sample rate: 250.0")),
    ("tvz", "", (False, "Error: invalid sample rate: ")),
    ("tvz", "123", (False, "Error: unsupported sample rate 123, valid: 250|500")),
    ("tvz-old", "250", (False, "Error: sample rate capability unknown")),
])
def test_the_eeg_sample_rate(rig, name, value, answer):
    device = rig.named[name]
    assert put(rig, device, "EEG_SAMPLE_RATE", value) == answer
    if answer == OK:
        try:
            assert get(rig, device, "EEG_SAMPLE_RATE") == (True, "500")
            assert status(rig, device)["eeg_config"]["fs"] == 500
        finally:
            assert put(rig, device, "EEG_SAMPLE_RATE", "250") == OK


# --- the capture export and the worker's device log ------------------------------------------------------------


@pytest.mark.parametrize("name", ["tvz", "rfstar"])
def test_a_capture_is_exported_to_the_path_given_until_switched_off(rig, name, tmp_path):
    device = rig.named[name]
    target = tmp_path / "a dir" / "capture.bin"
    assert put(rig, device, "DEBUG_BLE_DATA_PATH", str(target)) == OK
    assert get(rig, device, "DEBUG_BLE_DATA_PATH") == (True, str(target))
    delivered = len(device.blocks)
    assert command(rig, device, "start_notification") == (True, True)
    wait_until(lambda: len(device.blocks) > delivered, timeout=5)
    assert command(rig, device, "stop_notification")[0]
    records = list(iter_bin_records(str(target)))
    assert BIN_RECORD_CONFIG in {r[0] for r in records} and BIN_RECORD_DATA in {r[0] for r in records}
    target.unlink()

    for off in ("", "False"):
        assert put(rig, device, "DEBUG_BLE_DATA_PATH", off) == OK
        assert get(rig, device, "DEBUG_BLE_DATA_PATH") == (True, "")
    assert command(rig, device, "start_notification") == (True, True)
    assert command(rig, device, "stop_notification")[0]
    assert not target.exists()


def test_the_default_capture_path_is_named_after_the_device(rig, tmp_path, monkeypatch):
    monkeypatch.setattr(Scrivlet, "_log_dir", str(tmp_path))
    monkeypatch.setattr(Scrivlet, "_file_output_enabled", True)  # whatever an earlier test left
    device = rig.named["tvz"]
    assert put(rig, device, "DEBUG_BLE_DATA_PATH", "True") == OK
    success, path = get(rig, device, "DEBUG_BLE_DATA_PATH")
    assert success and os.path.dirname(path) == str(tmp_path)
    assert os.path.basename(path).startswith("PAR_TVZ_1_data_") and path.endswith(".bin")

    info = device.ctx._device_info
    name, info.DeviceName = info.DeviceName, ""
    try:
        assert put(rig, device, "DEBUG_BLE_DATA_PATH", "True") == OK
        assert os.path.basename(get(rig, device, "DEBUG_BLE_DATA_PATH")[1]).startswith("C0_EE_00_00_10_01_data_")
    finally:
        info.DeviceName = name
    monkeypatch.setattr(Scrivlet, "_file_output_enabled", False)
    assert put(rig, device, "DEBUG_BLE_DATA_PATH", "True") == (False, "Error: SDK file output disabled")
    assert os.path.basename(get(rig, device, "DEBUG_BLE_DATA_PATH")[1]).startswith("C0_EE_00_00_10_01_data_")


def test_the_workers_device_log(rig, tmp_path, monkeypatch):
    device = rig.named["rfstar"]
    target = tmp_path / "logs" / "device.txt"
    try:
        assert put(rig, device, "DEBUG_LOG_PATH", str(target)) == OK
        assert Scrivlet.get_profile_log_path(device.mac) == str(target)
        assert get(rig, device, "DEBUG_LOG_PATH") == (True, str(target))
        assert put(rig, device, "DEBUG_LOG_PATH", "False") == OK
        assert "corvix version: " in target.read_text(encoding="utf-8")
        monkeypatch.setattr(Scrivlet, "_file_output_enabled", False)
        assert put(rig, device, "DEBUG_LOG_PATH", "True") == (False, "Error: cannot create profile log file")
    finally:
        Scrivlet.disable_profile_log(device.mac)


def test_paths_are_the_file_systems_a_surrogate_escaped_name_is_the_file_it_names(rig, tmp_path):
    device = rig.named["tvz"]
    capture, log = (os.fsdecode(os.path.join(os.fsencode(tmp_path), name)) for name in (b"c\xff.bin", b"l\xff.txt"))
    try:
        assert put(rig, device, "DEBUG_BLE_DATA_PATH", capture) == OK
        assert get(rig, device, "DEBUG_BLE_DATA_PATH") == (True, capture)
        assert put(rig, device, "DEBUG_LOG_PATH", log) == OK
        assert get(rig, device, "DEBUG_LOG_PATH") == (True, log)
        delivered = len(device.blocks)
        assert command(rig, device, "start_notification") == (True, True)
        wait_until(lambda: len(device.blocks) > delivered, timeout=5)
        assert command(rig, device, "stop_notification")[0]
        assert BIN_RECORD_DATA in {r[0] for r in iter_bin_records(os.fsencode(capture))}
        assert os.path.getsize(os.fsencode(log)) > 0
    finally:
        Scrivlet.disable_profile_log(device.mac)


@pytest.mark.parametrize("key", ["DEBUG_BLE_DATA_PATH", "DEBUG_LOG_PATH"])
def test_a_path_holding_a_nul_is_refused_and_changes_nothing(rig, key, tmp_path):
    device = rig.named["tvz"]
    assert put(rig, device, key, str(tmp_path / "a\0b")) == (False, "ERROR: embedded null byte in argument 'value'")
    assert get(rig, device, key) == (True, "")
    assert not device.ctx._data_log_enabled


# --- refusals ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("key, value", [
    ("NTF", "ON"), ("FILTER", "ON"), ("EEG_SAMPLE_RATE_LIST", "250"),  # read only
    ("NTF_EEG", "on"), ("NTF_EEG", ""), ("FILTER_HPF", "1"),
    ("TONARA_SET_MODE", "REMOTE"), ("TONARA_APP_CONTROL", "open"),
    ("BOGUS", "ON"), (None, None),
    ("NTF_\udcff", "ON"), ("NTF_EEG", "O\udcffN"),  # texts UTF-8 cannot hold
])
def test_a_write_of_an_unknown_key_or_value_is_refused_and_changes_nothing(rig, key, value):
    device = rig.named["tvz"]
    switched, before = dict(device.ctx.notify_map), count(rig, device)
    fields = {} if key is None else {"key": key, "value": value}
    assert command(rig, device, "set_param", **fields) == NOT_SUPPORTED
    assert dict(device.ctx.notify_map) == switched and count(rig, device) == before


class _NotSetUp:
    def hasInit(self):
        return False


@pytest.mark.parametrize("context, answer", [(None, "Error: Please connect first"),
                                             (_NotSetUp(), "Error: Not initialized")])
@pytest.mark.parametrize("type_, key", [("get_param", "FILTER"), ("get_param", "NTF_EEG"),
                                        ("set_param", "DEBUG_LOG_PATH"), ("set_param", "NTF_EEG")])
def test_a_device_not_set_up_is_refused_for_every_key(rig, context, answer, type_, key):
    device = rig.named["rfstar"]
    ctxs = rig.worker._data_ctxs
    try:
        if context is None:
            del ctxs[device.mac]
        else:
            ctxs[device.mac] = context
        assert command(rig, device, type_, key=key, value="ON") == (False, answer)
    finally:
        ctxs[device.mac] = device.ctx
    assert Scrivlet.get_profile_log_path(device.mac) is None


def test_the_handlers_take_a_command_map_only(rig):
    for name in ("_do_get_param", "_do_set_param", "_do_set_tonara_mode", "_do_set_tonara_app_control"):
        with pytest.raises(TypeError):
            getattr(rig.worker, name)([("device_mac", "x")])


# --- the device's mode and application control --------------------------------------------------------------


@pytest.mark.parametrize("type_, fields, request_, answer", [
    ("set_tonara_mode", {"mode": 1}, "8790", OK),
    ("set_tonara_mode", {"mode": 0}, "8790", OK),  # the same request whatever the mode
    ("set_tonara_mode", {}, "8790", OK),
    ("set_tonara_app_control", {"open": True, "stop": True}, "8904", OK),
    ("set_tonara_app_control", {"open": True, "close": True}, "8906", OK),
    ("set_tonara_app_control", {"close": 1}, "8905", OK),
    ("set_tonara_app_control", {}, None,
     (False, "set_tonara_app_control: one of open, close and stop must be true")),
    ("set_param", {"key": "TONARA_SET_MODE", "value": "APP_REMOTE"}, "8790", OK),
    ("set_param", {"key": "TONARA_APP_CONTROL", "value": "OPEN"}, "8906", OK),
    ("set_param", {"key": "TONARA_APP_CONTROL", "value": "CLOSE"}, "8905", OK),
    ("set_param", {"key": "TONARA_APP_CONTROL", "value": "STOP"}, "8904", OK),
])
@pytest.mark.parametrize("name", ["tvz", "rfstar"])
def test_mode_and_application_control(rig, kit_log, name, type_, fields, request_, answer):
    device = rig.named[name]
    mark = count(rig, device)
    assert command(rig, device, type_, **fields) == answer
    assert requests_since(rig, device, mark) == ([] if request_ is None else [request_])
    failed = [m for m in kit_log.messages("ERROR", tag="Radiohive") if "failed" in m]
    assert failed == ([] if answer[0] else [f"_do_{type_} failed: {device.mac}"])


@pytest.mark.parametrize("type_, fields", [
    ("set_tonara_mode", {"mode": 1}),
    ("set_tonara_app_control", {"stop": True}),
    ("set_param", {"key": "TONARA_SET_MODE", "value": "APP_REMOTE"}),
    ("set_param", {"key": "TONARA_APP_CONTROL", "value": "STOP"}),
])
def test_an_answer_without_data_is_a_failure(rig, type_, fields):
    device = rig.named["rfstar"]
    rig.emulator.fault(device.mac, **EMPTY_ANSWER)
    assert command(rig, device, type_, **fields) == (False, "Error: Unknown error")


@pytest.mark.parametrize("type_, fields, answer, line", [
    ("set_tonara_mode", {}, (False, "Not connected"), None),
    ("set_tonara_app_control", {"open": True}, (False, "Not connected"), None),
    ("set_param", {"key": "TONARA_APP_CONTROL", "value": "CLOSE"}, (False, f"ERROR: '{MAC_TVZ}'"),
     f"_do_set_param TONARA_APP_CONTROL failed: {MAC_TVZ} CLOSE"),
])
def test_a_device_without_its_link_object(rig, kit_log, type_, fields, answer, line):
    device = rig.named["tvz"]
    armvale = rig.worker._armvales.pop(device.mac)
    try:
        before = count(rig, device)
        assert command(rig, device, type_, **fields) == answer
        assert count(rig, device) == before
    finally:
        rig.worker._armvales[device.mac] = armvale
    assert [m for m in kit_log.messages("ERROR", tag="Radiohive") if "failed" in m] == ([line] if line else [])


# --- the intake ----------------------------------------------------------------------------------------


def test_a_command_is_taken_as_it_arrives(monkeypatch):
    """A reply to a command that needs nothing of a device comes back within a few
    milliseconds, not after the intake's next pass over an idle queue."""
    monkeypatch.setenv("CORVIX_BLE_BACKEND", "bleak")
    monkeypatch.delenv("CORVIX_BUMBLE_TRANSPORT", raising=False)
    with SpawnedWorker(debug=False) as worker:
        assert worker.next_result()["type"] == "backend_info"
        times = []
        for _ in range(15):
            time.sleep(0.02)  # the worker idle, as a request finds it
            sent = time.perf_counter()
            worker.send(type="cancel_reconnect", device_mac="AA:BB:CC:DD:EE:FF")
            assert worker.next_result()["type"] == "command_result"
            times.append(time.perf_counter() - sent)
        assert statistics.median(times) < 0.030, sorted(times)
        assert worker.terminate() == 0


class _BreakingQueue:
    """Gives its commands, then fails as a queue whose other end has gone."""

    def __init__(self, *items):
        self.items = list(items)

    def get(self, block=True, timeout=None):
        if self.items:
            return self.items.pop(0)
        raise OSError("handle is closed")

    def get_nowait(self):
        raise queue.Empty


@pytest.mark.parametrize("broken", [False, True])
def test_the_reader_thread_ends_with_the_intake(broken):
    worker = local_worker()
    handled = []

    async def note(cmd):
        handled.append(cmd["n"])
        if not broken:
            worker._should_exit = True

    async def nothing():
        pass

    worker._handle_command, worker._cleanup_all_devices = note, nothing
    if broken:
        worker.cmd_queue = _BreakingQueue({"type": "x", "n": 1})
        with pytest.raises(OSError, match="handle is closed"):
            asyncio.run(worker._main_loop())
    else:
        worker.cmd_queue.put({"type": "x", "n": 1})
        asyncio.run(worker._main_loop())
    assert handled == [1]
    assert not [t for t in threading.enumerate() if t.name == "RadiohiveCommandReader"]
