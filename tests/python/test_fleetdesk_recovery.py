"""A streaming device whose link the simulated sensor drops comes back streaming, with the
controller routing the worker's events: the application's own hook first, then the kit's."""

from __future__ import annotations

import pytest

from device_log import device_log  # noqa: F401
from fleetdesk_support import controller, controller_on_sensor, emulator, emulator_process, virtual_dongles  # noqa: F401
from radiodock_support import wait_until
from sensor.peerstub import DeviceStateEx as S

MAC = "C0:EE:00:00:2F:01"
EMULATOR_ARGS = ["--device", f"chip=TVZ,name=FD-REC,mac={MAC},kinds=eeg+ecg"]


@pytest.mark.parametrize("handled", [True, False])
def test_a_dropped_link_comes_back_streaming(controller_on_sensor, emulator, device_log, handled):  # noqa: F811
    kit = controller_on_sensor
    wait_until(lambda: MAC in [record.Address for record in kit.scan(800)], timeout=30)
    device = kit.getSensor(MAC)
    log = device_log.open(MAC)
    states, blocks, hooked = [], [], []
    device.onStateChanged = lambda _d, state: states.append(state)
    device.onDataCallback = lambda _d, data: blocks.extend(data)

    def hook(device, restore):
        hooked.append(restore)
        if handled:  # the application sets the device up again and restarts its stream itself
            assert device.init(10, 0) is True and device.setParam("NTF_EEG", "ON") == "OK"
            assert device.startDataNotification() is True
        return handled

    device.onAutoReconnect = hook
    assert device.connect() is True and device.init(10, 0) is True
    assert device.setParam("NTF_EEG", "ON") == "OK"
    assert kit.multiStartDataNotification([device]) == {MAC: True}
    wait_until(lambda: blocks)

    began = len(states)
    assert emulator.call("drop_link", device=MAC) is True
    wait_until(lambda: states[began:] == [S.Disconnected, S.Connected, S.Ready], timeout=20)
    wait_until(lambda: device.isDataTransfering and not device._resume_pending, timeout=20)
    blocks.clear()
    wait_until(lambda: blocks)
    assert hooked == [True] and kit.getConnectedSensors() == [device]
    recovery = [text.split("autoReconnect: ", 1)[1] for _, text in log.lines() if "autoReconnect: " in text]
    assert recovery[0] == f"start data stream recovery for {MAC}"
    assert recovery[-1] == (f"handled by onAutoReconnect callback for {MAC}" if handled
                            else f"data stream recovered for {MAC}")
