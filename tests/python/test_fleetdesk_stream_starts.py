"""What a device's data callback receives of a stream the application starts, alone or
aligned with others: every package the device sends after the start request, from the
stream's first sample, and nothing of a stream started before (an aligned start's failed
attempt), on a simulated device of each chip type with its default streams."""

from __future__ import annotations

import asyncio
import time

from fleetdesk_support import controller, controller_on_sensor, emulator, emulator_process, virtual_dongles  # noqa: F401
from radiodock_support import wait_until

MACS = {"TVZ": "C0:EE:00:00:33:01", "RFSTAR": "C0:EE:00:00:33:02"}
EMULATOR_ARGS = ["--kit-controllers", "2",
                 "--device", f"chip=TVZ,name=FD-STARTS-T,mac={MACS['TVZ']}",
                 "--device", f"chip=RFSTAR,name=FD-STARTS-R,mac={MACS['RFSTAR']}"]
SET_DATA_NOTIF_SWITCH = 0x4F


def connected(controller):
    found, deadline = set(), time.monotonic() + 30
    while not set(MACS.values()) <= found:
        assert time.monotonic() < deadline, found
        found |= {record.Address for record in controller.scan(800)}
    devices = [controller.getSensor(mac) for mac in MACS.values()]

    async def ready():
        assert await asyncio.gather(*(d.asyncConnect() for d in devices)) == [True, True]
        assert await asyncio.gather(*(d.asyncInit(10, 0) for d in devices)) == [True, True]

    asyncio.run(ready())
    return devices


class Received:
    """Per device and kind, the first channel's (sample index, lost) of every delivered block."""

    def __init__(self, devices):
        self.blocks = {}
        for device in devices:
            device.onDataCallback = self.take

    def take(self, device, blocks):
        for block in blocks:
            sample = block.channelSamples[0][0]
            self.blocks.setdefault((device.BLEDevice.Address, int(block._kindTag)), []).append(
                (sample.sampleIndex, sample.isLost))

    def firsts(self):
        return {key: blocks[0] for key, blocks in self.blocks.items()}


def started(kit, devices, form):
    received = Received(devices)
    if form == "single":
        assert [d.startDataNotification() for d in devices] == [True, True]
    else:
        # The spread check off: an attempt's spread on a loaded machine is not what is looked at.
        assert kit.multiStartDataNotification(devices, maxDelayDispersionMs=-1) == dict.fromkeys(MACS.values(), True)
    # Every stream the devices offer (three of the TVZ device, three of the RFSTAR one), twice.
    wait_until(lambda: len(received.blocks) >= 6 and all(len(b) >= 2 for b in received.blocks.values()), timeout=20)
    assert kit.multiStopDataNotification(devices) == dict.fromkeys(MACS.values(), True)
    return received


def test_every_stream_is_delivered_from_its_first_sample_at_either_start(controller_on_sensor, emulator):
    kit = controller_on_sensor
    devices = connected(kit)
    single = started(kit, devices, "single")
    # Each stream counted by sample begins with its sample 0.
    counted = {key for key, first in single.firsts().items() if first[0] == 0}
    assert {mac for mac, _ in counted} == set(MACS.values())
    assert all(first == (0, False) for key, first in single.firsts().items() if key in counted)

    aligned = started(kit, devices, "aligned")
    assert aligned.firsts() == single.firsts()

    # The universal-stream device does not answer its first start: the first attempt fails
    # while the other device's stream runs, and none of that stream reaches the callback.
    emulator.fault(MACS["RFSTAR"], "refuse", command=SET_DATA_NOTIF_SWITCH, code=None)
    retried = started(kit, devices, "aligned")
    assert [f["applied"] for f in emulator.status(MACS["RFSTAR"])["faults"]["done"]] == [1]
    assert retried.firsts() == single.firsts()
    for key in counted:
        indices = [index for index, _ in retried.blocks[key]]
        assert indices == sorted(indices) and len(set(indices)) == len(indices), key
