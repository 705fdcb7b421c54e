"""Blocking calls made on the worker host's own thread, from a state-change callback, end to
end on simulated devices: their replies would have to pass that very thread, so each gives
its failure result at once with an ERROR line that names the way out (the awaitable twin
or another thread), and the other devices' events keep flowing."""

from __future__ import annotations

import threading
import time

from fleetdesk_support import (  # noqa: F401
    controller, controller_on_sensor, emulator, emulator_process, virtual_dongles)
from kit_log import kit_log  # noqa: F401
from radiodock_support import wait_until
from sensor import kitbag
from sensor.scrivlet import Scrivlet

# MACs no other test uses: a device log file another test's connect opened for its MAC
# would take the device's lines out of the common log this test reads.
CALLED_MAC, STREAMING_MAC = "C0:EE:00:00:32:01", "C0:EE:00:00:32:02"
EMULATOR_ARGS = ["--kit-controllers", "2",
                 "--device", f"chip=TVZ,name=HOST-TVZ,mac={CALLED_MAC}",
                 "--device", f"chip=RFSTAR,name=HOST-RFS,mac={STREAMING_MAC},kinds=emg"]
ENDING = "which would have to pass its reply on while it waits"


def test_blocking_calls_in_a_state_change_callback_fail_at_once(controller_on_sensor, emulator, kit_log,
                                                                 monkeypatch, tmp_path):
    monkeypatch.setattr(kitbag, "_TIMEOUT", 3)  # what a call waited out before, bounded
    monkeypatch.setattr(Scrivlet, "_debug_enabled", False)  # the devices' lines stay in the common log
    controller = controller_on_sensor
    found, deadline = set(), time.monotonic() + 30
    while not {CALLED_MAC, STREAMING_MAC} <= found:
        assert time.monotonic() < deadline, found
        found |= {record.Address for record in controller.scan(600)}
    called, streaming = controller.getSensor(CALLED_MAC), controller.getSensor(STREAMING_MAC)
    for device in (called, streaming):
        assert device.connect() is True and device.init(10, 0) is True
    blocks = []
    streaming.onDataCallback = lambda _device, got: blocks.extend(got)
    assert streaming.startDataNotification() is True
    wait_until(lambda: blocks)
    recording = tmp_path / "recording.bin"
    recording.write_bytes(b"\0" * 64)

    calls = [
        ("connect", called.connect, None), ("disconnect", called.disconnect, None),
        ("init", lambda: called.init(10, 0), None), ("startDataNotification", called.startDataNotification, None),
        ("stopDataNotification", called.stopDataNotification, None),
        ("setParam", lambda: called.setParam("NTF_EEG", "ON"), None),
        ("getParam", lambda: called.getParam("NTF_EEG"), None),
        ("scan", lambda: controller.scan(300), []),
        ("multiStartDataNotification", lambda: controller.multiStartDataNotification([streaming]),
         {STREAMING_MAC: False}),
        ("multiStopDataNotification", lambda: controller.multiStopDataNotification([streaming]),
         {STREAMING_MAC: False}),
        ("replayBinFile", lambda: controller.replayBinFile(str(recording)), None),
        ("pauseBinReplay", lambda: controller.pauseBinReplay(streaming), "Error: Timeout"),
        ("stopBinReplay", lambda: controller.stopBinReplay(streaming), "Error: Timeout"),
    ]
    outcomes, flowing = {}, []

    def on_state(_device, _state):
        if outcomes or threading.current_thread().name != "Radiodock result":
            return
        flowing.append(len(blocks))
        for name, call, _ in calls:
            began = time.monotonic()
            outcomes[name] = call(), time.monotonic() - began

    called.onStateChanged = on_state
    kit_log.clear()
    assert called.disconnect() is True
    wait_until(lambda: len(outcomes) == len(calls))
    # The streaming device's data is dispatched on the same thread: it came on meanwhile.
    wait_until(lambda: len(blocks) > flowing[0] + 5, timeout=2)

    assert {name: outcome for name, (outcome, _) in outcomes.items()} == {name: fails for name, _, fails in calls}
    assert all(took < 1 for _, took in outcomes.values()), outcomes  # not the 3 s of a reply waited for
    refusals = [m for m in kit_log.messages("ERROR", tag="Probeline") + kit_log.messages("ERROR", tag="Fleetdesk")
                if ENDING in m]
    assert [m.split(" ")[0] for m in refusals] == [name for name, _, _ in calls]
    assert refusals[0] == (f'connect called on the worker host\'s thread "Radiodock result", {ENDING}: no result '
                           f'(await asyncConnect or call it from another thread): {CALLED_MAC}')
    assert refusals[-1] == (f'stopBinReplay called on the worker host\'s thread "Radiodock result", {ENDING}: '
                            '"Error: Timeout" (call it from another thread)')
    assert not called._is_starting and not streaming._is_starting and streaming.isDataTransfering
    assert streaming.stopDataNotification() is True
    called.onStateChanged = streaming.onDataCallback = None  # the cycles through this test's closures
