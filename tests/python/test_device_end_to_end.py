"""The device object, the worker host and the worker together on simulated devices, each on
a virtual dongle of its own: a device object made from the worker's scan record runs its
whole life (connect, init, streaming, battery, parameters, disconnect) in its blocking
forms and in its awaitable twins from the application's own loop. Worker messages reach
the device objects by MAC, as the controller routes them. Also: a worker that dies under a
connected device."""

from __future__ import annotations

import asyncio
import gc
import multiprocessing
import os
import sys
import time

import pytest

from device_fleet import fleet  # noqa: F401
from dongle_hook import virtual_dongles  # noqa: F401
from emulator_fixture import emulator, emulator_process  # noqa: F401
from radiodock_support import host_threads, wait_until
from sensor.peerstub import BLEChipType, DeviceStateEx
from sensor.probeline import Probeline
from sensor.tapewright import BIN_RECORD_DATA, iter_bin_records
from tools.emulator import sample_value
from tools.emulator.protocol import Kind

TVZ_MAC = "C0:EE:00:00:0F:01"
RFSTAR_MAC = "C0:EE:00:00:0F:02"
EMULATOR_ARGS = ["--kit-controllers", "2",
                 "--device", f"chip=TVZ,name=E2E-TVZ,mac={TVZ_MAC}",
                 "--device", f"chip=RFSTAR,name=E2E-RFS,mac={RFSTAR_MAC},kinds=emg+gest+eeg"]
CHIP = {TVZ_MAC: BLEChipType(0), RFSTAR_MAC: BLEChipType(1)}
# Kind -> the resolution its samples have on the simulated devices' default streams.
RESOLUTION = {Kind.EEG: 24, Kind.EMG: 0}
BATTERY = 87  # the simulated devices' level


def checked_samples(blocks) -> int:
    """Every sample of a kind whose pattern is known holds the simulated device's value, and
    each kind's samples come in order; the number checked."""
    checked, last = 0, {}
    for block in blocks:
        kind = Kind(block.getKindtag())
        for channel, row in enumerate(block.channelSamples):
            indices = [s.sampleIndex for s in row]
            assert indices == sorted(set(indices)), kind
            if channel == 0 and indices:
                assert indices[0] > last.get(kind, -1), kind
                last[kind] = indices[-1]
            if kind not in RESOLUTION:
                continue
            for sample in row:
                if not sample.isLost:
                    assert sample.rawData == sample_value(kind, channel, sample.sampleIndex, RESOLUTION[kind])
                    checked += 1
    return checked


def operations(device, form):
    """op(blocking name, awaitable name, *args): the blocking form on a thread without a
    loop, or the awaitable twin on the caller's loop."""
    if form == "blocking":
        return lambda blocking, _twin, *args: asyncio.to_thread(getattr(device, blocking), *args)
    return lambda _blocking, twin, *args: getattr(device, twin)(*args)


async def a_devices_life(device, form):
    op = operations(device, form)
    mac = device._device_mac
    states, calls, tails = [], [], []
    device.onStateChanged = lambda _d, state: states.append(state)

    def on_data(_device, blocks):
        calls.append((time.monotonic(), device._data_callback_epoch, blocks))
        try:  # what a callback reads of a block it is given, as it would of a list
            tails.append(all(channel[-3:] == list(channel)[-3:] for block in blocks
                             for channel in block.channelSamples))
        except Exception as error:  # noqa: BLE001
            tails.append(error)

    device.onDataCallback = on_data
    assert await op("connect", "asyncConnect") is True
    assert device.isReady and states == [DeviceStateEx.Connecting, DeviceStateEx.Connected, DeviceStateEx.Ready]
    wait_until(lambda: device._chip_type == CHIP[mac])
    assert await op("init", "asyncInit", 10, 0) is True
    assert device.hasInited and device.getDeviceInfo() is not None

    assert await op("startDataNotification", "asyncStartDataNotification") is True
    started = device._data_callback_epoch
    assert device.isDataTransfering
    deadline = time.monotonic() + 10
    while sum(len(blocks) for _, _, blocks in calls) < 20 and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert await op("stopDataNotification", "asyncStopDataNotification") is True
    stopped_at, seen = time.monotonic(), len(calls)
    assert device._data_callback_epoch == started + 1 and not device.isDataTransfering
    await asyncio.sleep(0.5)
    # At most the callback already running when the epoch moved ends after it.
    assert len(calls) <= seen + 1 and all(at < stopped_at + 0.05 for at, _, _ in calls)
    assert {epoch for _, epoch, _ in calls[:seen - 1]} == {started}
    assert checked_samples([b for _, _, blocks in calls for b in blocks]) > 0
    assert tails and all(tail is True for tail in tails), tails

    if form == "blocking":
        assert device.getBatteryLevel() == BATTERY  # the level the worker reported at init
    else:
        assert await device.asyncGetBatteryLevel() == BATTERY

    for key, value, answer, read in [
            ("NTF_EEG", "OFF", "OK", "OFF"), ("NTF_EEG", "ON", "OK", "ON"),
            ("FILTER_HPF", "OFF", "OK", "FILTER_50HZ|ON|FILTER_60HZ|ON|FILTER_HPF|OFF|FILTER_LPF|ON"),
            ("EEG_SAMPLE_RATE", "500", "OK", "500"),
            ("EEG_SAMPLE_RATE", "123", "Error: unsupported sample rate 123, valid: 250|500", "500")]:
        assert await op("setParam", "asyncSetParam", key, value) == answer, key
        assert await op("getParam", "asyncGetParam", "FILTER" if key.startswith("FILTER") else key) == read, key
    assert device._saved_params == {"NTF_EEG": "ON", "FILTER_HPF": "OFF", "EEG_SAMPLE_RATE": "500"}

    assert await op("disconnect", "asyncDisconnect") is True
    wait_until(lambda: states[-1] == DeviceStateEx.Disconnected)
    assert not device.hasInited and not device.isReady


@pytest.mark.parametrize("mac, form", [(TVZ_MAC, "blocking"), (RFSTAR_MAC, "awaitable")])
def test_a_device_objects_life_on_the_simulated_sensor(fleet, mac, form, capfd):
    device = fleet.device(fleet.records()[mac])
    asyncio.run(a_devices_life(device, form))
    fleet.dock.stop()
    assert multiprocessing.active_children() == [] and host_threads() == []
    device._destroy()
    assert capfd.readouterr().err == ""


def test_a_capture_exported_to_a_surrogate_escaped_path_is_the_file_it_names(fleet, tmp_path):
    device = fleet.device(fleet.records()[TVZ_MAC])
    capture = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"capture\xff.bin"))  # as os.listdir() names it
    blocks = []
    device.onDataCallback = lambda _device, delivered: blocks.extend(delivered)
    assert device.connect() is True and device.init(10, 0) is True
    assert device.setParam("DEBUG_BLE_DATA_PATH", capture) == "OK"
    refused = device.setParam("DEBUG_BLE_DATA_PATH", os.path.join(str(tmp_path), "a\0b"))
    assert refused == "Error: invalid path: embedded null byte in argument 'value'"
    assert device.getParam("DEBUG_BLE_DATA_PATH") == capture
    assert device.startDataNotification() is True
    wait_until(lambda: blocks, timeout=10)
    assert device.stopDataNotification() is True
    wait_until(lambda: os.path.exists(os.fsencode(capture)), timeout=10)
    assert BIN_RECORD_DATA in {record[0] for record in iter_bin_records(os.fsencode(capture))}
    assert device.disconnect() is True


def test_a_killed_worker_stop_returns_at_once_and_device_operations_fail_quickly(fleet, capfd, monkeypatch):
    device = fleet.device(fleet.records()[TVZ_MAC])
    assert device.connect() is True and device.init(10, 0) is True
    worker = fleet.dock._radiohive
    worker.kill()
    worker.join(5)
    began = time.monotonic()
    fleet.dock.stop()
    assert time.monotonic() - began < 2
    assert multiprocessing.active_children() == [] and host_threads() == []

    async def awaited():
        return (await device.asyncGetParam("NTF_EEG"), await device.asyncGetBatteryLevel())

    for call, answer in [(lambda: device.getParam("NTF_EEG"), "Error: Timeout"),
                         (lambda: device.setParam("NTF_EEG", "OFF"), "Error: Timeout"),
                         (device.startDataNotification, False),
                         (lambda: asyncio.run(awaited()), ("Error: Timeout", -1)),
                         (device.disconnect, None)]:  # the closed command queue refuses the intent
        began = time.monotonic()
        assert call() == answer
        assert time.monotonic() - began < 1
    # A device object dropped after its host stopped leaves quietly: the refused disconnect
    # is the device's log line, not an unraisable trace. (One that failed no call: the
    # test's log capture keeps the frames of the failures above, and so the device.)
    gc.collect()  # what came before: an unclosed loop reports itself as collected
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    left = Probeline(serialized=fleet.records_seen[TVZ_MAC], radiodock=fleet.dock)
    for state in ("Connected", "Ready"):
        left._on_subprocess_message({"type": "state_changed", "device_mac": TVZ_MAC, "state": state})
    del left
    gc.collect()
    assert unraisable == []
    assert capfd.readouterr().err == ""
