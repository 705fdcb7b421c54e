"""The device object Probeline against a stand-in worker host.

The host here answers each request from a script, may hold a reply back, and records
every command: what the device object sends, and when, is what is under test. Worker
events are handed to the object the way the host's dispatch does, on the test's thread.
The kitbag loop is the process's private one ("Fleetdesk event")."""

import asyncio
import gc
import os
import sys
import threading
import types

import pytest

from device_log import device_log  # noqa: F401
from kit_log import kit_log  # noqa: F401
from probeline_host import (HOLD, FakeHost, Interrupted, event, eventually, interrupt_next_submit, new_mac, ready,
                            to_state)
from sensor import kitbag
from sensor.peerstub import BLEChipType, BLEDevice, DeviceInfo, DeviceStateEx
from sensor.probeline import Probeline
from sensor.scrivlet import Scrivlet
from sensor.sigframe import Sample, Sigframe

S = DeviceStateEx
FFD0 = "0000ffd0-0000-1000-8000-00805f9b34fb"
@pytest.fixture(autouse=True, scope="module")
def kitbag_loop():
    kitbag.checkRunLoop()  # a private loop, whatever the order of the tests


@pytest.fixture(autouse=True)
def no_files(tmp_path, monkeypatch):
    """Log and capture files stay off, and in tmp_path, unless a test turns them on."""
    monkeypatch.setattr(Scrivlet, "_log_dir", str(tmp_path))
    monkeypatch.setattr(Scrivlet, "_file_output_enabled", False)


@pytest.fixture
def host():
    return FakeHost()


@pytest.fixture
def make(host):
    made = []

    def build(name="dev", host=host, **kwargs):
        record = {"address": "AA-BB", "name": name, "mac": new_mac(), "rssi": -40,
                  "service_uuids": [FFD0], "service_data": {FFD0: "a1b2c3d4e5f6"}}
        device = Probeline(serialized=record, radiodock=host, **kwargs)
        made.append(device)
        return device

    yield build
    for device in made:
        Scrivlet.disable_profile_log(device._device_mac)


def settle_pool(pool):
    """Returns once every task queued on a 4-thread pool before it has run."""
    barrier = threading.Barrier(5)
    for _ in range(4):
        pool.submit(barrier.wait, 5)
    barrier.wait(5)


def settle_data(device):
    device._data_callback_executor.submit(lambda: None).result(5)


def run_async(awaitable_factory):
    async def main():
        return await awaitable_factory()
    return asyncio.run(main())


def on_kitbag_loop(function):
    async def work():
        return function()
    return kitbag.sync_call(work(), 10)


# --- construction and properties ---------------------------------------------------------


def test_identity_from_each_source():
    record = {"address": "plat-addr", "name": "N", "mac": "C0:11:22:33:44:55", "rssi": -60,
              "service_data": {FFD0: "A1b2C3d4E5f6", "other": b"\x01"}}
    scanned = Probeline(serialized=record, device=BLEDevice("ignored", "D0:00:00:00:00:01", 1))
    assert (scanned._device_address, scanned._device_name, scanned._device_mac, scanned._device_rssi) == (
        "plat-addr", "N", "C0:11:22:33:44:55", -60)
    assert scanned._service_data == {FFD0: bytes.fromhex("a1b2c3d4e5f6"), "other": b"\x01"}
    own = scanned.BLEDevice
    assert (own.Name, own.Address, own.RSSI) == ("N", "C0:11:22:33:44:55", -60)

    named = Probeline(device=BLEDevice("R", "C0:11:22:33:44:55", -60))
    assert (named._device_name, named._device_mac, named._device_address, named._device_rssi,
            named._service_data) == ("R", "C0:11:22:33:44:55", "C0:11:22:33:44:55", -60, {})

    handle = types.SimpleNamespace(name="H", address="platform-id")
    adv = types.SimpleNamespace(rssi=-70, service_data={FFD0: b"\x02"})
    handled = Probeline(device=handle, adv=adv, mac="C0:00:00:00:00:09")
    assert (handled._device_name, handled._device_mac, handled._device_address, handled._device_rssi,
            handled._service_data) == ("H", "C0:00:00:00:00:09", "platform-id", -70, {FFD0: b"\x02"})

    bare = Probeline(mac="C0:00:00:00:00:0A")
    assert (bare._device_name, bare._device_address, bare._device_rssi, bare._radiodock) == (
        "", "C0:00:00:00:00:0A", 0, None)


@pytest.mark.parametrize("kwargs,error", [
    ({"serialized": {"address": "a", "name": "n", "rssi": 0, "service_data": {}}}, KeyError),
    ({"serialized": {"address": "a", "name": "n", "mac": "m", "rssi": 0, "service_data": {FFD0: "zz"}}}, ValueError),
    ({"serialized": {"address": "a", "name": "n", "mac": "m", "rssi": 0, "service_data": {FFD0: "abc"}}}, ValueError),
    ({"serialized": {"address": "a", "name": "n", "mac": "m", "rssi": 0, "service_data": "abcd"}}, TypeError),
    ({}, TypeError),  # no MAC from anywhere
    ({"device": types.SimpleNamespace(address="x"), "mac": "m"}, AttributeError),  # a handle without a name
])
def test_construction_refuses_what_makes_no_device(kwargs, error):
    with pytest.raises(error):
        Probeline(**kwargs)


def test_a_new_device_object(make, host):
    device = make()
    assert (device.getBatteryLevel(), device.getDeviceInfo(), device.deviceState) == (-1, None, S.Disconnected)
    assert (device.isReady, device.hasInited, device.isDataTransfering) == (False, False, False)
    assert device._chip_type == BLEChipType.Unknown
    assert (device._callback_executor._max_workers, device._data_callback_executor._max_workers) == (4, 1)
    assert (device._data_callback_epoch, device._received_sigframe_msgs, device._auto_reconnect,
            device._saved_params, device._last_init_args) == (0, 0, True, {}, None)
    assert host.sent == [] and host.fired == []


def test_application_lines_and_callback_registration(make, kit_log):
    device = make()
    device.log("plain")
    device.log("warned", "w")
    device.log("failed", " Error ")
    device.onErrorCallback = None
    assert kit_log.messages("INFO", tag="App") == ["plain"]
    assert kit_log.messages("WARNING", tag="App") == ["warned"]
    assert kit_log.messages("ERROR", tag="App") == ["failed"]
    assert kit_log.messages("DEBUG", tag="Probeline") == ["onErrorCallback registered"]
    for bad in [(1,), ("m", 2)]:
        with pytest.raises(TypeError):
            device.log(*bad)


# --- transport -------------------------------------------------------------------------------


def test_commands_carry_the_device_mac_only_when_a_host_takes_them(make, host):
    alone = make(host=None)
    cmd = {"type": "get_param", "key": "NTF"}
    assert alone._send_cmd_sync(cmd) == {} and run_async(lambda: alone._send_cmd_async(cmd)) == {}
    assert cmd == {"type": "get_param", "key": "NTF"}

    device = make()
    host.reply("get_param", result="ON")
    assert run_async(lambda: device._send_cmd_async(cmd, 3))["result"] == "ON"
    assert device._send_cmd_sync({"type": "get_param"})["result"] == "ON"
    assert [c["device_mac"] for c in host.sent] == [device._device_mac] * 2
    with pytest.raises(TypeError):
        device._send_cmd_sync(["type"])
    with pytest.raises(TypeError):
        device._send_cmd_async("x")


# --- connect and disconnect -----------------------------------------------------------------


def states_seen(device):
    seen = []
    device.onStateChanged = lambda dev, state: seen.append(state)
    return seen


def test_connect_sends_one_command_and_ready_stays(make, host):
    device = make()
    seen = states_seen(device)

    def connected(cmd):  # the worker publishes its states before it replies
        to_state(device, "Connected", "Ready")
        device._on_subprocess_message({"type": "chip_type", "chip_type": 1})
        return {"type": "command_result", "success": True, "result": True, "chip_type": 1}

    host.replies["connect"] = connected
    assert device.connect() is True
    assert seen == [S.Connecting, S.Connected, S.Ready] and device._chip_type == BLEChipType.RFSTAR
    (cmd,) = host.sent
    assert cmd == {"type": "connect", "device_address": "AA-BB", "name": "dev",
                   "service_data": {FFD0: bytes.fromhex("a1b2c3d4e5f6")}, "device_mac": device._device_mac}
    assert device.connect() is True and len(host.sent) == 1  # Ready: nothing sent


@pytest.mark.parametrize("answer", ["refused", "empty", "no host"])
def test_a_failed_connect_goes_back_to_disconnected(make, host, answer):
    device = make(host=None if answer == "no host" else host)
    if answer == "refused":
        host.reply("connect", success=False, result="Device not found in scanned devices")
    seen = states_seen(device)
    device._resume_pending = True
    assert device.connect() is False
    assert seen == [S.Connecting, S.Disconnected] and device.deviceState == S.Disconnected
    assert device._resume_pending is False
    assert run_async(device.asyncConnect) is False and seen[2:] == [S.Connecting, S.Disconnected]


def test_a_worker_event_during_a_failed_connect_keeps_its_state(make, host):
    device = make()
    host.replies["connect"] = HOLD
    outcome = []
    caller = threading.Thread(target=lambda: outcome.append(device.connect()))
    caller.start()
    host.wait_held()
    to_state(device, "Connected")
    host.release({"type": "command_result", "success": False, "result": "Connect timeout"})
    caller.join(5)
    assert outcome == [False] and device.deviceState == S.Connected


def test_a_connect_whose_bridge_gives_up_still_takes_the_late_outcome(make, host, monkeypatch):
    monkeypatch.setattr(kitbag, "_TIMEOUT", 0.3)
    device = make()
    host.replies["connect"] = HOLD
    assert device.connect() is None
    assert eventually(lambda: device.deviceState == S.Disconnected)  # the bridge cancels the work after its wait
    # What the host still hands on after the caller has gone: the chip type of the late
    # reply and the worker's states.
    device._on_subprocess_message({"type": "chip_type", "chip_type": 0})
    to_state(device, "Connected", "Ready")
    assert device._chip_type == BLEChipType.TVZ and device.isReady


def test_connect_refusals_that_send_nothing(make, host, monkeypatch):
    device = make()
    monkeypatch.setattr(kitbag, "_terminated", True)
    seen = states_seen(device)
    assert device.connect() is False and seen == [] and host.sent == []


def test_connect_time_out_follows_the_backend(monkeypatch):
    monkeypatch.setattr(kitbag, "_ble_backend_name", "bumble")
    assert Probeline._connect_timeout() == 25.0
    monkeypatch.setattr(kitbag, "_ble_backend_name", "bleak")
    monkeypatch.setattr(kitbag, "_TIMEOUT", 7)
    assert Probeline._connect_timeout() == 7.0


@pytest.fixture
def log_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(Scrivlet, "_log_dir", str(tmp_path))
    monkeypatch.setattr(Scrivlet, "_debug_enabled", True)
    monkeypatch.setattr(Scrivlet, "_file_output_enabled", True)
    return str(tmp_path)


@pytest.mark.parametrize("name", ["dev", "../../escape/x", "/abs/../y", ""])
def test_the_device_log_of_a_connect_lies_in_the_log_directory(make, host, log_dir, name):
    device = make(name=name)
    device.connect()
    path = host.sent[0]["profile_log_path"]
    assert os.path.dirname(path) == log_dir and Scrivlet.get_profile_log_path(device._device_mac) == path
    assert os.path.basename(path).startswith("log_" if not name else "") and ".." not in os.path.basename(path)


def test_no_device_log_with_debug_off(make, host, log_dir, monkeypatch):
    monkeypatch.setattr(Scrivlet, "_debug_enabled", False)
    device = make()
    device.connect()
    assert "profile_log_path" not in host.sent[0] and Scrivlet.get_profile_log_path(device._device_mac) is None


def test_disconnect_of_a_device_that_is_not_connected_forwards_the_intent(make, host):
    device = make()
    device._has_inited = True
    assert device.disconnect() is True
    assert host.fired == [{"type": "cancel_reconnect", "device_mac": device._device_mac},
                          {"type": "disconnect", "device_mac": device._device_mac}]
    assert host.sent == [] and device.hasInited is True
    assert make(host=None).disconnect() is True


def test_disconnect_while_streaming_stops_first(make, host):
    device = make()
    ready(device, host)
    device._apply_start_notification_success()
    device._resume_pending = True
    host.reply("stop_notification", success=False, result="Timeout")
    host.reply("disconnect")
    assert run_async(device.asyncDisconnect) is True
    assert [f["type"] for f in host.fired] == ["cancel_reconnect"]
    assert host.types() == ["stop_notification", "disconnect"]
    assert (device.hasInited, device.isDataTransfering, device._resume_pending) == (False, False, False)


# --- init, battery, device modes ---------------------------------------------------------------


def test_init(make, host):
    device = make()
    assert device.init(16, 0) is False and host.sent == []  # not Ready
    to_state(device, "Connected")
    assert device.init(16, 0) is False and host.sent == []
    to_state(device, "Ready")
    info = DeviceInfo()
    info.DeviceName = "named"
    host.reply("init", device_info=info)
    assert device.init(10, 60000) is True
    assert host.sent[0] == {"type": "init", "package_sample_count": 10, "power_refresh_interval": 60000,
                            "device_mac": device._device_mac}
    assert device.hasInited and device.getDeviceInfo().DeviceName == "named" and device._last_init_args == (10, 60000)

    host.reply("init", success=False, result="Not connected")
    assert run_async(lambda: device.asyncInit(1, 2)) is False
    assert device.hasInited and device.getDeviceInfo().DeviceName == "named" and device._last_init_args == (10, 60000)
    assert host.fired == []
    device._resume_pending = True
    assert device.init(1, 2) is False
    assert host.fired == [{"type": "force_link_drop", "device_mac": device._device_mac}]

    to_state(device, "Disconnected")
    assert device.getDeviceInfo() is None and device._last_init_args == (10, 60000)
    for bad in [("16", 0), (16, None), (True, 0)]:
        with pytest.raises(TypeError):
            device.init(*bad)


@pytest.mark.parametrize("count", [0, -1, -10**30, 65536, 10**6, 2**64])
@pytest.mark.parametrize("form", ["blocking", "awaitable"])
def test_a_package_sample_count_no_stream_takes_is_refused_at_the_call(make, host, form, count):
    device = make()
    to_state(device, "Ready")
    call = device.init if form == "blocking" else device.asyncInit
    with pytest.raises(ValueError, match=f"^packageSampleCount must be 1 to 65535, not {count}$"):
        call(count, 0)
    assert host.sent == [] and not device.hasInited


def test_an_init_reply_later_than_the_bridge_changes_nothing(make, host, monkeypatch):
    import sensor.probeline as probeline
    monkeypatch.setattr(probeline, "_INIT_TIMEOUT", 0.3)
    device = make()
    ready(device, host, inited=False)
    host.replies["init"] = HOLD
    assert device.init(16, 0) is None
    host.release({"type": "command_result", "success": True, "device_info": DeviceInfo()})
    assert (device.hasInited, device._device_info, device._last_init_args) == (False, None, None)


def test_battery_queries(make, host):
    device = make()
    assert run_async(device.asyncGetBatteryLevel) == -1
    ready(device, host, inited=False)
    assert run_async(device.asyncGetBatteryLevel) == -1 and host.sent == []
    ready(device, host)
    host.reply("get_battery", result=57)
    assert run_async(device.asyncGetBatteryLevel) == 57
    assert device.getBatteryLevel() == -1  # only battery events change the cached level
    host.reply("get_battery", success=False, result="Timeout")
    assert run_async(device.asyncGetBatteryLevel) == -1
    assert host.types() == ["get_battery", "get_battery"]


@pytest.mark.parametrize("reply,expected", [
    ({"success": True}, "OK"),
    ({"success": True, "result": "Error: Unknown error"}, "Error: Unknown error"),
    ({"success": False, "result": "Not connected"}, "Not connected"),
    ({"success": False}, "Error: Unknown error"),
    ({}, "Error: Unknown error"),
])
def test_device_mode_commands(make, host, reply, expected):
    device = make()
    assert run_async(lambda: device._asyncSet_tonara_mode(1)) == "Error: Please connect first"
    ready(device, host, inited=False)
    assert run_async(lambda: device._asyncSet_tonara_app_control(1, 0, 0)) == "Error: Not initialized"
    ready(device, host)
    host.replies["set_tonara_mode"] = host.replies["set_tonara_app_control"] = reply
    assert run_async(lambda: device._asyncSet_tonara_mode(1)) == expected
    assert run_async(lambda: device._asyncSet_tonara_app_control(1, 0, 0)) == expected
    assert host.sent[1] == {"type": "set_tonara_app_control", "open": True, "close": False, "stop": False,
                            "device_mac": device._device_mac}


# --- streaming ----------------------------------------------------------------------------------


def test_start_and_stop(make, host):
    device = make()
    changes = []
    device.onDataTransferStateChange = lambda dev, on: changes.append(on)
    assert device.startDataNotification() is False and host.sent == []  # not Ready
    ready(device, host, inited=False)
    assert device.startDataNotification() is False and host.sent == []  # not initialised
    ready(device, host)
    host.reply("start_notification", result=True)
    host.reply("stop_notification")
    assert device.startDataNotification() is True and device.isDataTransfering
    assert run_async(device.asyncStartDataNotification) is True  # already streaming: epoch only
    assert device.stopDataNotification() is True and not device.isDataTransfering
    settle_pool(device._callback_executor)
    assert sorted(changes) == [False, True] and device._data_callback_epoch == 3
    assert host.types() == ["start_notification", "start_notification", "stop_notification"]


def blocks_of(*samples):
    """Data blocks of one channel, each with the given number of samples; a text for None."""
    made = []
    for count in samples:
        if count is None:
            made.append("no block")
            continue
        block = Sigframe()
        block.channelSamples.append([Sample() for _ in range(count)])
        block.channelSamples.append([Sample() for _ in range(count)])  # a second channel counts once
        made.append(block)
    return made


STOPS = {
    "blocking": lambda device: device.stopDataNotification(),
    "awaitable": lambda device: run_async(device.asyncStopDataNotification),
    "multi-device stop's step": lambda device: device._apply_stop_notification_success() or True,
}


@pytest.mark.parametrize("stop", STOPS.values(), ids=STOPS.keys())
def test_a_stop_says_what_it_dropped_of_the_data_waiting_for_the_callback(make, host, device_log, stop):
    device = make()
    log = device_log.open(device._device_mac)
    ready(device, host)
    host.reply("start_notification", result=True)
    host.reply("stop_notification")
    assert device.startDataNotification()
    delivered, running, gate = [], threading.Event(), threading.Event()

    def slow(_device, blocks):
        running.set()
        gate.wait(5)
        delivered.append(blocks)

    device.onDataCallback = slow
    first = blocks_of(4)
    event(device, "sigframe", data=first)
    assert running.wait(5)
    for samples in [(5, 7), (3,), (None,), ()]:  # waiting behind the first
        event(device, "sigframe", data=blocks_of(*samples))
    assert stop(device) is True
    gate.set()
    settle_data(device)
    assert delivered == [first]  # a stop's cut: nothing queued before it is delivered after it
    assert [text for level, text in log.lines() if level == "WARNING"] == [
        f"[Probeline] Stream of {device._device_mac} stopped: 4 data blocks (15 samples) taken in before the stop "
        "had not been through the data callback and are dropped"]


def test_a_start_or_stop_under_way_refuses_the_next(make, host):
    device = make()
    ready(device, host)
    host.replies["start_notification"] = HOLD
    outcome = []
    caller = threading.Thread(target=lambda: outcome.append(device.startDataNotification()))
    caller.start()
    host.wait_held()
    assert device.startDataNotification() is False and device.stopDataNotification() is False
    assert run_async(device.asyncStopDataNotification) is False
    host.release({"type": "command_result", "success": True})
    caller.join(5)
    assert outcome == [True] and device._is_starting is False
    assert host.types() == ["start_notification"]


@pytest.mark.parametrize("resume", [True, False])
def test_a_failed_start_during_recovery_drops_the_link(make, host, resume):
    device = make()
    ready(device, host)
    device._resume_pending = resume
    host.reply("start_notification", success=False, result="Not initialized")
    assert device.startDataNotification() is False
    assert host.fired == ([{"type": "force_link_drop", "device_mac": device._device_mac}] if resume else [])


def test_a_stop_clears_the_resumption_even_when_it_sends_nothing(make, host):
    device = make()
    device._resume_pending = True
    assert device.stopDataNotification() is False and device._resume_pending is False and host.sent == []


def test_a_start_without_reply_gives_none_and_frees_the_guard(make, host, monkeypatch):
    monkeypatch.setattr(kitbag, "_TIMEOUT", 0.3)
    device = make()
    ready(device, host)
    host.replies["start_notification"] = HOLD
    assert device.startDataNotification() is None
    assert (device._is_starting, device.isDataTransfering, device._data_callback_epoch) == (False, False, 0)


# --- parameters -----------------------------------------------------------------------------


@pytest.mark.parametrize("result,saved", [
    ("OK", True), ("Error: Not initialized", False), ("ERROR: not success", False), ("fine", True)])
def test_accepted_parameter_writes_are_kept(make, host, result, saved):
    device = make()
    ready(device, host)
    host.reply("set_param", result=result)
    assert device.setParam("NTF_EEG", True) == result
    assert host.sent[0] == {"type": "set_param", "key": "NTF_EEG", "value": "True", "device_mac": device._device_mac}
    assert device._saved_params == ({"NTF_EEG": "True"} if saved else {})


def test_parameter_writes_and_reads_without_an_answer(make, host):
    device = make()
    assert device.setParam("NTF_EEG", "ON") == "Error: Please connect first"
    assert device.getParam("NTF_EEG") == "Error: Please connect first"
    ready(device, host)
    assert device.setParam("NTF_EEG", "ON") == "Error: Timeout"  # empty reply
    assert run_async(lambda: device.asyncGetParam("NTF")) == "Error: Timeout"
    host.replies["set_param"] = {"type": "command_result", "success": True}
    assert run_async(lambda: device.asyncSetParam("NTF_EEG", "ON")) == "Error: Unknown error"
    assert device._saved_params == {}
    with pytest.raises(TypeError):
        device.setParam(1, "ON")
    with pytest.raises(TypeError):
        device.getParam(None)
    with pytest.raises(TypeError):
        device.setParam("NTF_EEG", 1)
    assert device._is_setting_param is False


def test_a_parameter_write_under_way_refuses_the_next_but_not_a_read(make, host):
    device = make()
    ready(device, host)
    host.replies["set_param"] = HOLD
    host.reply("get_param", result="ON")
    outcome = []
    caller = threading.Thread(target=lambda: outcome.append(device.setParam("NTF_EEG", "ON")))
    caller.start()
    host.wait_held()
    busy = "Error: Please wait for the previous operation to complete"
    assert device.setParam("NTF_ECG", "ON") == busy
    assert run_async(lambda: device.asyncSetParam("NTF_ECG", "ON")) == busy
    assert device.getParam("NTF_EEG") == "ON"
    host.release({"type": "command_result", "success": True, "result": "OK"})
    caller.join(5)
    assert outcome == ["OK"] and device._saved_params == {"NTF_EEG": "ON"}


@pytest.mark.parametrize("name", ["N", "../../escape", ""])
def test_default_file_paths_of_parameters_lie_in_the_log_directory(make, host, log_dir, name):
    device = make(name=name)
    ready(device, host)
    host.reply("set_param", result="OK")
    assert device.setParam("DEBUG_BLE_DATA_PATH", "True") == "OK"
    assert device.setParam("DEBUG_LOG_PATH", "True") == "OK"
    data_path, log_path = (c["value"] for c in host.sent)
    for path in (data_path, log_path):
        assert os.path.dirname(path) == log_dir and ".." not in os.path.basename(path)
    assert os.path.basename(data_path).startswith(f"{name}_data_" if name == "N" else "data_" if not name else "")
    assert device.getParam("DEBUG_LOG_PATH") == log_path == Scrivlet.get_profile_log_path(device._device_mac)
    assert device._saved_params == {"DEBUG_BLE_DATA_PATH": data_path, "DEBUG_LOG_PATH": log_path}
    # Asked again, the log stays where it is.
    assert device.setParam("DEBUG_LOG_PATH", "True") == "OK" and host.sent[-1]["value"] == log_path
    assert device.setParam("DEBUG_LOG_PATH", "False") == "OK"
    assert device.getParam("DEBUG_LOG_PATH") == ""


def test_default_file_paths_need_file_output(make, host, log_dir, monkeypatch):
    device = make()
    ready(device, host)
    monkeypatch.setattr(Scrivlet, "_file_output_enabled", False)
    host.reply("set_param", result="OK")
    for key in ("DEBUG_BLE_DATA_PATH", "DEBUG_LOG_PATH"):
        assert device.setParam(key, "True") == "Error: SDK file output disabled"
    assert host.sent == []
    assert device.setParam("DEBUG_BLE_DATA_PATH", "False") == "OK" and host.types() == ["set_param"]


CANNOT_EXPORT = [
    # path (tmp_path as T; "plain" a file in it), the error after the path
    ("/proc/x.bin", "no file can be made in /proc ("),
    ("/proc/no/such/x.bin", "no file can be made in /proc ("),
    ("T/plain/x.bin", "T/plain is not a folder"),
    ("T/plain/deeper/x.bin", "T/plain is not a folder"),
    ("T", "it is a folder"),
]


@pytest.mark.parametrize("form", ["blocking", "awaited"])
@pytest.mark.parametrize("path, error", CANNOT_EXPORT)
def test_a_capture_path_no_file_can_be_written_at_is_an_error_result_naming_it(make, host, tmp_path, form, path,
                                                                                error):
    (tmp_path / "plain").write_text("a file")
    path, error = path.replace("T", str(tmp_path)), error.replace("T", str(tmp_path))
    device = make()
    ready(device, host)
    host.reply("set_param", result="OK")
    result = device.setParam("DEBUG_BLE_DATA_PATH", path) if form == "blocking" else \
        run_async(lambda: device.asyncSetParam("DEBUG_BLE_DATA_PATH", path))
    assert result.startswith(f"Error: invalid path: {path}: {error}")
    assert host.sent == [] and device._saved_params == {}


def test_a_capture_path_in_folders_still_to_make_or_at_a_file_to_add_to_is_sent(make, host, tmp_path):
    device = make()
    ready(device, host)
    host.reply("set_param", result="OK")
    (tmp_path / "earlier.bin").write_bytes(b"a recording")
    paths = [str(tmp_path / "new" / "deeper" / "x.bin"), str(tmp_path / "earlier.bin"), "relative.bin"]
    for path in paths:
        assert device.setParam("DEBUG_BLE_DATA_PATH", path) == "OK"
    assert [c["value"] for c in host.sent] == paths
    # Looked at, not made or changed: the worker makes the folders when it exports.
    assert sorted(os.listdir(tmp_path)) == ["earlier.bin"] and (tmp_path / "earlier.bin").read_bytes() == b"a recording"


# --- blocking calls on the kitbag loop's own thread -------------------------------------------


def test_blocking_calls_on_the_kitbag_thread_give_up_at_once(make, host, kit_log, monkeypatch):
    monkeypatch.setattr(kitbag, "_TIMEOUT", 60)  # waited out, this test would take minutes
    device = make()
    ready(device, host)
    calls = [("connect", lambda: device.connect()), ("disconnect", device.disconnect),
             ("init", lambda: device.init(1, 0)), ("startDataNotification", device.startDataNotification),
             ("stopDataNotification", device.stopDataNotification),
             ("setParam", lambda: device.setParam("NTF", "ON")), ("getParam", lambda: device.getParam("NTF"))]
    for name, call in calls:
        assert on_kitbag_loop(call) is None, name
    assert host.sent == [] and (device._is_starting, device._is_setting_param) == (False, False)
    refusals = [m for m in kit_log.messages("ERROR", tag="Probeline") if "kitbag loop's own thread" in m]
    assert [m.split(" ")[0] for m in refusals] == [name for name, _ in calls]


def test_a_blocking_call_from_the_connecting_callback_gives_up_at_once(make, host, monkeypatch):
    monkeypatch.setattr(kitbag, "_TIMEOUT", 60)
    device = make()
    inner = []
    device.onStateChanged = lambda dev, state: inner.append(dev.getParam("x")) if state == S.Connecting else None
    host.reply("connect", success=False)
    assert device.connect() is False and inner == [None]


# --- worker events -------------------------------------------------------------------------------


@pytest.mark.parametrize("path,reports,expected", [
    (["Connected", "Ready"], ["Disconnecting", "Disconnected"], S.Disconnected),
    (["Connected", "Ready"], ["Invalid"], S.Ready),
    (["Connected", "Ready"], ["Bogus"], S.Ready),
    (["Connected", "Ready"], [None], S.Ready),
    ([], ["Connected", "Ready", "Disconnected", "Connected", "Ready"], S.Ready),
])
def test_state_reports(make, path, reports, expected):
    device = make()
    to_state(device, *path)
    seen = states_seen(device)
    for report in reports:
        device._on_subprocess_message({"type": "state_changed"} if report is None else
                                      {"type": "state_changed", "state": report})
    assert device.deviceState == expected
    assert seen == [getattr(S, r) for r in reports if r in S.__members__ and r != "Invalid"]


@pytest.mark.parametrize("streaming,auto,resume", [(True, True, True), (True, False, False), (False, True, False)])
def test_a_lost_link_notes_the_stream_to_resume(make, host, streaming, auto, resume):
    device = make()
    ready(device, host)
    if streaming:
        device._apply_start_notification_success()
    device._auto_reconnect = auto
    changes, inside = [], []
    device.onDataTransferStateChange = lambda dev, on: changes.append(on)
    device.onStateChanged = lambda dev, state: inside.append((state, dev.deviceState, dev.isDataTransfering))
    to_state(device, "Disconnected")
    to_state(device, "Disconnected")  # the same state again: nothing
    settle_pool(device._callback_executor)
    assert device._resume_pending is resume and device.hasInited is False
    assert inside == [(S.Disconnected, S.Disconnected, False)]
    assert changes == ([False] if streaming else [])


@pytest.mark.parametrize("changed_by", ["worker events", "connect"])
def test_a_failing_state_callback_is_logged_with_its_trace_and_the_change_goes_on(make, host, kit_log, changed_by):
    device = make()
    seen = []

    def boom(dev, state):
        seen.append(state)
        raise ValueError("boom")
    device.onStateChanged = boom
    if changed_by == "worker events":
        to_state(device, "Connected", "Ready")
        assert seen == [S.Connected, S.Ready] and device.isReady
    else:
        host.reply("connect")
        assert device.connect() is True
        assert seen == [S.Connecting] and host.types() == ["connect"]
    kit_log.lines()  # hands on what the forwarder holds
    errors = [r for r in kit_log.handler.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["[Probeline] Error occurred while processing state change: boom"] * len(
        seen)
    assert all("Traceback" in r.exc_text and "ValueError: boom" in r.exc_text for r in errors)


@pytest.mark.parametrize("readings,stored,reported", [
    ([0], 0, [0]),
    ([80, 77], 80, [80, 80]),
    ([80, 83], 80, [80, 80]),
    ([80, 80], 80, [80, 80]),
    ([80, 76], 76, [80, 76]),
    ([80, 84], 84, [80, 84]),
    ([80, -1], 80, [80]),
    ([80, None], 80, [80]),
])
def test_battery_hysteresis(make, readings, stored, reported):
    device = make()
    got = []
    device.onPowerChanged = lambda dev, level: got.append(level)
    for reading in readings:
        event(device, "power_changed", **({} if reading is None else {"power": reading}))
    settle_pool(device._callback_executor)
    assert device.getBatteryLevel() == stored and sorted(got) == sorted(reported)


def test_data_reaches_the_application_only_while_streaming_and_within_its_epoch(make, host):
    device = make()
    ready(device, host)
    delivered = []
    device.onDataCallback = lambda dev, blocks: delivered.append(blocks)
    gate = threading.Event()
    device._data_callback_executor.submit(gate.wait, 5)  # everything below waits in the queue
    event(device, "sigframe", data=["before start"])
    device._apply_start_notification_success()
    event(device, "sigframe", data=["first"])
    event(device, "sigframe", data=["second"])
    device._apply_stop_notification_success()  # both still queued: dropped
    device._apply_start_notification_success()
    event(device, "sigframe", data=["third"])
    to_state(device, "Disconnected")  # a disconnect keeps the epoch: still delivered
    event(device, "sigframe", data=["after disconnect"])
    gate.set()
    settle_data(device)
    assert delivered == [["third"]] and device._received_sigframe_msgs == 5


# Data taken in while a start request is out: the tail of an earlier stream (1) and the
# first packages of the stream the worker then starts (3); after the reply, more of both,
# the stream the worker restarted by itself (4), and data that name no stream.
WHILE_OUT = [(1, "tail"), (3, "first")]
AFTER = [(1, "late tail"), (3, "second"), (4, "restarted"), (None, "unnumbered")]


@pytest.mark.parametrize("streaming, reply, delivered", [
    (False, {"success": True, "stream": 3}, ["first", "second", "restarted", "unnumbered"]),
    (True, {"success": True, "stream": 3}, ["first", "second", "restarted", "unnumbered"]),
    (False, {"success": False, "result": "Timeout"}, []),
    # A failed start leaves the stream that flows as it was.
    (True, {"success": False, "result": "Timeout"}, ["tail", "first", "late tail", "second", "restarted",
                                                     "unnumbered"]),
])
def test_data_taken_in_while_a_start_is_out_wait_for_its_outcome(make, host, streaming, reply, delivered):
    device = make()
    ready(device, host)
    if streaming:
        device._apply_start_notification_success(1)
    got = []
    device.onDataCallback = lambda dev, blocks: got.extend(blocks)
    host.replies["start_notification"] = HOLD
    outcome = []
    caller = threading.Thread(target=lambda: outcome.append(device.startDataNotification()))
    caller.start()
    host.wait_held()
    for stream, data in WHILE_OUT:
        event(device, "sigframe", data=[data], stream=stream)
    host.release({"type": "command_result", **reply})
    caller.join(5)
    for stream, data in AFTER:
        event(device, "sigframe", data=[data], **({} if stream is None else {"stream": stream}))
    settle_data(device)
    assert outcome == [reply["success"]] and not device._start_pending
    assert got == delivered


def test_data_taken_in_while_a_later_start_is_out_wait_for_that_starts_outcome(make, host):
    # Two starts out at once (the guard cleared under the first, as a teardown clears it):
    # the first one's outcome must not end the keeping that the second still needs.
    device = make()
    ready(device, host)
    got = []
    device.onDataCallback = lambda dev, blocks: got.extend(blocks)
    host.replies["start_notification"] = HOLD
    starts = []
    for _ in range(2):
        starts.append(threading.Thread(target=device.startDataNotification))
        starts[-1].start()
        host.wait_held()
        device._is_starting = False
    host.release({"type": "command_result", "success": True, "stream": 4})
    starts[0].join(5)
    event(device, "sigframe", data=["stream 4, taken in while the second start is out"], stream=4)
    event(device, "sigframe", data=["stream 5"], stream=5)
    host.release({"type": "command_result", "success": True, "stream": 5})
    starts[1].join(5)
    settle_data(device)
    assert got == ["stream 5"] and not device._start_pending


def test_a_start_whose_hand_over_is_interrupted_keeps_no_data_for_good(make, host, kit_log,
                                                                        monkeypatch):  # noqa: F811
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: reported.append(unraisable.exc_type))
    device = make()
    ready(device, host)
    got = []
    device.onDataCallback = lambda dev, blocks: got.extend(blocks)
    host.replies["start_notification"] = HOLD
    caller = threading.Thread(target=device.startDataNotification)
    caller.start()
    host.wait_held()
    for data in ("a", "b"):
        event(device, "sigframe", data=[data], stream=3)
    interrupt_next_submit(device._data_callback_executor)
    host.release({"type": "command_result", "success": True, "stream": 3})
    caller.join(5)
    event(device, "sigframe", data=["after"], stream=3)
    settle_data(device)
    assert not device._start_pending and got == ["after"] and reported == [Interrupted]
    assert "data messages kept during a start dropped, their hand-over interrupted: 2: " + device._device_mac in \
        kit_log.messages("WARNING", tag="Probeline")


def test_data_callbacks_run_one_at_a_time_in_order(make, host):
    device = make()
    ready(device, host)
    threads, order = set(), []
    device.onDataCallback = lambda dev, blocks: (threads.add(threading.get_ident()), order.append(blocks[0]))
    device._apply_start_notification_success()
    for i in range(50):
        event(device, "sigframe", data=[i])
    settle_data(device)
    assert order == list(range(50)) and len(threads) == 1


def test_chip_type_error_and_information_events(make):
    device = make()
    event(device, "chip_type", chip_type=0)
    assert device._chip_type == BLEChipType.TVZ
    event(device, "chip_type")
    assert device._chip_type == BLEChipType.Unknown

    errors, infos = [], []
    device.onErrorCallback = lambda dev, message: errors.append(message)
    device.onDeviceInfoUpdate = lambda dev, info: infos.append(info)
    event(device, "error")
    event(device, "error", message="Auto reconnect failed after 3 attempts")
    event(device, "device_info_update", fields={"Foreign": 1})
    assert isinstance(device._device_info, DeviceInfo) and device._device_info.MTUSize == 0
    event(device, "device_info_update", fields={"MTUSize": 247})
    event(device, "device_info_update", fields={"ConnectionIntervalMs": 7.5, "Other": "x"})
    event(device, "device_info_update", fields={})
    event(device, "some_other_type")
    device._on_subprocess_message({"state": "Ready"})
    settle_pool(device._callback_executor)
    assert sorted(errors) == ["", "Auto reconnect failed after 3 attempts"]
    assert len(infos) == 2 and all(info is device._device_info for info in infos)
    assert (device._device_info.MTUSize, device._device_info.ConnectionIntervalMs) == (247, 7.5)
    assert device.deviceState == S.Disconnected


@pytest.mark.parametrize("message", [
    {"type": "power_changed", "power": "80"},
    {"type": "power_changed", "power": 2 ** 70},
    {"type": "chip_type", "chip_type": 7},
    {"type": "chip_type", "chip_type": "TVZ"},
    {"type": "device_info_update", "fields": [("MTUSize", 1)]},
    {"type": "device_info_update", "fields": {"MTUSize": 99, "DeviceName": 5}},
    {"type": "state_changed", "state": 3},
    {"type": "error", "message": 3},
    {"type": "sigframe", "data": "blocks"},
    {"type": "sigframe", "data": [], "stream": "3"},
])
def test_a_malformed_message_is_logged_and_dropped(make, host, kit_log, message):
    device = make()
    ready(device, host)
    device._apply_start_notification_success()
    event(device, "power_changed", power=50)
    event(device, "device_info_update", fields={"MTUSize": 23})
    called = []
    for slot in ("onPowerChanged", "onErrorCallback", "onDataCallback", "onDeviceInfoUpdate", "onStateChanged"):
        setattr(device, slot, lambda *args, slot=slot: called.append(slot))
    device._on_subprocess_message(message)
    settle_pool(device._callback_executor)
    settle_data(device)
    assert called == []
    assert (device.getBatteryLevel(), device._chip_type, device._device_info.MTUSize, device.deviceState) == (
        50, BLEChipType.Unknown, 23, S.Ready)
    assert [m for m in kit_log.messages("WARNING", tag="Probeline")
            if m.startswith(f"dropped a malformed {message['type']} message")]
    event(device, "power_changed", power=20)  # the intake goes on
    assert device.getBatteryLevel() == 20
    with pytest.raises(TypeError):
        device._on_subprocess_message(["state_changed"])


def test_callback_failures_are_logged_with_their_text(make, kit_log):
    device = make()

    def fail(*args):
        raise ValueError("broken")
    device.onErrorCallback = device.onPowerChanged = device.onDeviceInfoUpdate = fail
    event(device, "error", message="x")
    event(device, "power_changed", power=10)
    event(device, "device_info_update", fields={"MTUSize": 1})
    settle_pool(device._callback_executor)
    assert sorted(m for m in kit_log.messages("ERROR", tag="Probeline") if "broken" in m) == [
        "Error occurred while processing device info update: broken",
        "Error occurred while processing error message: broken"]


def test_callbacks_handed_in_by_the_kit(make, kit_log):
    device = make()
    got = []
    device._submit_callback(lambda dev, x: got.append(x), device, "now")
    device._submit_callback(lambda dev, x: got.append(x), device, "stale", executor=device._data_callback_executor,
                            epoch=device._data_callback_epoch + 1)
    device._submit_callback(None, device)

    def fail(dev):
        raise KeyError("k")
    device._submit_callback(fail, device, error_msg="Replay callback failed")
    settle_pool(device._callback_executor)
    settle_data(device)
    assert got == ["now"]
    assert "Replay callback failed: 'k'" in kit_log.messages("ERROR", tag="Probeline")
    device._set_device_state(S.Connecting)
    assert device.deviceState == S.Connecting
    with pytest.raises(TypeError):
        device._set_device_state("Ready")


# --- teardown ----------------------------------------------------------------------------------


def test_teardown_of_a_device_that_is_not_connected(make, host, kit_log):
    device = make()
    delivered = []
    device.onDataCallback = lambda dev, blocks: delivered.append(blocks)
    device._apply_start_notification_success()
    gate = threading.Event()
    device._data_callback_executor.submit(gate.wait, 5)
    event(device, "sigframe", data=["queued"])
    device._is_starting = device._is_setting_param = True
    device._destroy()
    device._destroy()
    gate.set()
    assert host.sent == [] and host.fired == []
    assert (device._is_starting, device._is_setting_param, device._data_callback_epoch) == (False, False, 3)
    device._data_callback_executor.shutdown(wait=True)
    assert delivered == []
    device.onErrorCallback = lambda *args: None
    event(device, "error", message="late")
    assert [m for m in kit_log.messages("ERROR", tag="Probeline")
            if m.startswith("Error occurred while submitting callback: ")]


def test_teardown_of_a_ready_device_disconnects_it(make, host):
    device = make()
    ready(device, host)
    host.reply("disconnect")
    device._destroy()
    assert [f["type"] for f in host.fired] == ["cancel_reconnect"] and host.types() == ["disconnect"]
    assert device.hasInited is False


@pytest.mark.parametrize("in_a_cycle", [False, True])
def test_a_ready_device_object_that_goes_tells_the_worker_without_waiting(in_a_cycle):
    host = FakeHost()
    device = Probeline(mac=new_mac(), radiodock=host)
    to_state(device, "Connected", "Ready")
    if in_a_cycle:  # with its host: the collector takes both together
        host.replies["kept"] = device
        device.onErrorCallback = lambda *args, kept=device: kept
    mac, fired = device._device_mac, host.fired
    pools = device._callback_executor, device._data_callback_executor
    del device, host
    gc.collect()
    assert fired == [{"type": "cancel_reconnect", "device_mac": mac}, {"type": "disconnect", "device_mac": mac}]
    assert all(pool._shutdown for pool in pools)
