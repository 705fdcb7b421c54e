"""Simulated devices connected as the worker connects them, for the multi-device start
and stop: each device's Armvale on a dongle of its own (a pool of the emulator's kit
controllers, each a virtual dongle with its own loop) or, without a pool, on the
worker's shared "armvale_event" loop over the operating system's stack; its data
context initialised on the device's command loop, its pump on the device's decoder
loop, and all of it in the worker's tables. Used by the tests and the benchmark."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import time
from typing import Optional

from bleak import BleakScanner

import sensor.bleak_bumble as companion
from sensor import armvale as A
from sensor import parsewell as P
from sensor.kitbag import RawQueue

CHARACTERISTICS = {
    "TVZ": ("f000ffe1-0451-4000-b000-000000000000", "f000ffe2-0451-4000-b000-000000000000"),
    "RFSTAR": ("00000002-0000-1000-8000-00805f9b34fb", "00000003-0000-1000-8000-00805f9b34fb"),
}
PACKAGE_COUNT = 10


def device_specs(prefix: str, count: int, mac_base: str) -> list[str]:
    """`count` devices alternating TVZ and RFSTAR, all streaming EMG at the same rate."""
    chips = ("TVZ", "RFSTAR")
    return [f"chip={chips[i % 2]},name={prefix}-{chips[i % 2]}-{i + 1},mac={mac_base}{i + 1:02X},kinds=emg"
            for i in range(count)]


@dataclasses.dataclass
class Device:
    info: dict
    loop: asyncio.AbstractEventLoop  # the loop that carries its link
    spec: Optional[str]
    armvale: Optional[A.Armvale] = None
    ctx: Optional[P.ProbelineDataCtx] = None
    pump: object = None
    raw: RawQueue = dataclasses.field(default_factory=lambda: RawQueue(2000))
    blocks: list = dataclasses.field(default_factory=list)

    @property
    def mac(self) -> str:
        return self.info["mac"]


def _on(loop, coroutine):
    return asyncio.run_coroutine_threadsafe(coroutine, loop)


class Fleet:
    """The emulator's devices (those given) connected through `worker`'s device loops."""

    def __init__(self, worker, devices: list[dict], pool=None) -> None:
        self.worker, self.pool = worker, pool
        self.devices: list[Device] = []
        for info in devices:
            worker._ensure_device_loops(info["mac"])
            if pool is not None:
                spec = pool.allocate()
                self.devices.append(Device(info, pool.get_loop(spec), spec))
            else:
                self.devices.append(Device(info, worker._ensure_armvale_loop(), None))

    @property
    def macs(self) -> list[str]:
        return [d.mac for d in self.devices]

    def by_chip(self, chip: str) -> Device:
        return next(d for d in self.devices if d.info["chip"] == chip)

    def _kwargs(self, device: Device, kind: str) -> dict:
        if self.pool is None:
            return {}
        return getattr(self.pool, f"{kind}_kwargs")(device.spec)

    async def _scan(self, device: Device):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = await BleakScanner.discover(0.5, return_adv=True, **self._kwargs(device, "scanner"))
            if device.mac in found:
                return found[device.mac][0]
        raise AssertionError(f"{device.mac} not found")

    def connect(self, timeout: float = 30.0) -> "Fleet":
        handles = [_on(d.loop, self._scan(d)) for d in self.devices]
        handles = [h.result(timeout) for h in handles]
        connecting = []
        for device, handle in zip(self.devices, handles):
            chip = device.info["chip"]
            command, data = CHARACTERISTICS[chip]
            device.armvale = A.Armvale(handle, command, data, chip == "RFSTAR", self.worker._event_loops[device.mac],
                                       device.loop, getattr(A.BLEChipType, chip), self._kwargs(device, "client"),
                                       device.mac)
            connecting.append(_on(device.loop, device.armvale.connect(lambda client: None, device.raw)))
        for future in connecting:
            future.result(timeout)
        initialising = []
        for device in self.devices:
            device.ctx = P.ProbelineDataCtx(device.armvale, device.mac, device.raw)
            pump = device.ctx._processUniversalData if device.ctx.isUniversalStream else device.ctx._process_data
            device.pump = _on(self.worker._data_event_loops[device.mac],
                              pump(P.ParseResultQueue(2000), device.blocks.extend, lambda error: None))
            initialising.append(_on(self.worker._event_loops[device.mac], device.ctx.init(PACKAGE_COUNT)))
        for future in initialising:
            assert future.result(timeout) is True
        for device in self.devices:
            self.worker._armvales[device.mac] = device.armvale
            self.worker._data_ctxs[device.mac] = device.ctx
            self.worker._raw_bufs[device.mac] = device.raw
        return self

    def stop_all(self, timeout: float = 15.0) -> None:
        """Every device's stream stopped on its command loop (the next test's start state)."""
        futures = [_on(self.worker._event_loops[d.mac], d.ctx.stop_streaming()) for d in self.devices if d.ctx]
        for future in futures:
            with contextlib.suppress(Exception):
                future.result(timeout)

    def close(self) -> None:
        for device in self.devices:
            if device.ctx is not None:
                device.ctx.close()
            if device.pump is not None:
                with contextlib.suppress(Exception):
                    device.pump.result(5)
            if device.armvale is not None and device.armvale.client is not None:
                with contextlib.suppress(Exception):
                    _on(device.loop, device.armvale.disconnect()).result(15)
                device.armvale.close_tapewright()
            for table in ("_armvales", "_data_ctxs", "_raw_bufs"):
                getattr(self.worker, table).pop(device.mac, None)
            self.worker._stop_device_loops(device.mac)
        if self.pool is not None:
            for device in self.devices:
                self.pool.release(device.spec)
            for spec in self.pool.transport_specs:
                transport = companion.transports.pop(spec, None)
                if transport is not None:
                    with contextlib.suppress(Exception):
                        _on(self.pool.get_loop(spec), transport.close()).result(10)

    def __enter__(self) -> "Fleet":
        try:
            return self.connect()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *_exc) -> None:
        self.close()
