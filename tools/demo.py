"""Streams from simulated sensors through the kit, end to end.

Starts the simulated sensor (tools/emulator) with a few devices, finds them by
scanning, connects each on a controller of its own, runs the device set-up, starts
every stream, decodes what arrives into blocks for a few seconds, stops, disconnects
and prints what each stream delivered. It exits with status 0 only when every device
delivered samples and no error was reported.

    python tools/demo.py [--seconds S] [--device SPEC ...]

SPEC is the simulated sensor's device form (``python -m tools.emulator --help``).
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import contextlib
import pathlib
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
if str(REPO) not in sys.path:
    sys.path.append(str(REPO))  # after the built package, which must win over the source tree

from bleak import BleakScanner  # noqa: E402

from sensor import armvale as A  # noqa: E402
from sensor import parsewell as P  # noqa: E402
from sensor.bleak_bumble import BleakClientBumble, BleakScannerBumble, BumbleTransportCfg  # noqa: E402
from sensor.kitbag import RawQueue  # noqa: E402
from sensor.kitbag import _new_data_loop  # noqa: E402
from tools.emulator.launch import start_emulator  # noqa: E402

DEVICES = [
    "chip=TVZ,name=DEMO-EEG,mac=C0:EE:00:00:0D:01,kinds=eeg+ecg+acc",
    "chip=RFSTAR,name=DEMO-EMG,mac=C0:EE:00:00:0D:02,kinds=emg+gyro",
]
CHARACTERISTICS = {  # command, data
    "TVZ": ("f000ffe1-0451-4000-b000-000000000000", "f000ffe2-0451-4000-b000-000000000000"),
    "RFSTAR": ("00000002-0000-1000-8000-00805f9b34fb", "00000003-0000-1000-8000-00805f9b34fb"),
}


class LoopThread:
    """An event loop on a thread of its own."""

    def __init__(self, name: str, new_loop=asyncio.new_event_loop) -> None:
        self.loop = new_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)
        self.thread.start()

    async def run(self, coroutine, timeout: float = 30.0):
        future = asyncio.run_coroutine_threadsafe(coroutine, self.loop)
        return await asyncio.wait_for(asyncio.wrap_future(future), timeout)

    def stop(self) -> None:
        def cancel_and_stop():
            for task in asyncio.all_tasks(self.loop):
                task.cancel()
            self.loop.call_soon(self.loop.stop)

        self.loop.call_soon_threadsafe(cancel_and_stop)
        self.thread.join(5)
        if not self.thread.is_alive():
            self.loop.close()


class Device:
    """One sensor: its link on a link loop, its data context and the context's pump."""

    def __init__(self, info: dict, transport: str) -> None:
        self.info, self.mac, self.chip = info, info["mac"], info["chip"]
        self.cfg = BumbleTransportCfg.from_spec(transport)
        self.link_loop = LoopThread(f"{self.mac}_event")
        self.data_loop = LoopThread(f"{self.mac}_data_event", _new_data_loop)  # as the worker's
        self.raw = RawQueue(4000)
        self.parsed = P.ParseResultQueue(4000)
        self.blocks: collections.Counter = collections.Counter()
        self.samples: collections.Counter = collections.Counter()
        self.first: dict = {}
        self.errors: list[str] = []
        self.armvale = self.ctx = self.pump = None

    def deliver(self, blocks) -> None:
        for block in blocks:
            kind = block.getKindtag().name
            channels = block._channelSamples
            self.blocks[kind] += 1
            self.samples[kind] += sum(len(samples) for samples in channels)
            if kind not in self.first and len(channels) and len(channels[0]):
                self.first[kind] = block

    async def find(self):
        async def scan():
            async with BleakScanner(backend=BleakScannerBumble, cfg=self.cfg, host_mode=True) as scanner:
                while self.mac not in scanner.discovered_devices_and_advertisement_data:
                    await asyncio.sleep(0.05)
                return scanner.discovered_devices_and_advertisement_data[self.mac][0]

        return await self.link_loop.run(scan(), 15)

    async def open(self) -> None:
        found = await self.find()
        print(f"found {found.name} {self.mac} ({self.chip})")
        command, data = CHARACTERISTICS[self.chip]
        loop = self.link_loop.loop
        self.armvale = A.Armvale(found, command, data, self.chip == "RFSTAR", loop, loop,
                                 getattr(A.BLEChipType, self.chip),
                                 # The sensors' answers need more than the default ATT MTU.
                                 {"backend": BleakClientBumble, "cfg": self.cfg, "host_mode": True, "att_mtu": 517},
                                 self.mac)
        await self.link_loop.run(self.armvale.connect(lambda *_: None, self.raw))
        self.ctx = P.ProbelineDataCtx(self.armvale, self.mac, self.raw)
        pump = self.ctx._processUniversalData if self.ctx.isUniversalStream else self.ctx._process_data
        self.pump = asyncio.run_coroutine_threadsafe(pump(self.parsed, self.deliver, self.errors.append),
                                                     self.data_loop.loop)
        if not await self.link_loop.run(self.ctx.init(10), 60):
            raise RuntimeError(f"set-up of {self.mac} failed")
        print(f"set up {self.info['name']} {self.mac}")

    async def start(self) -> None:
        await self.link_loop.run(self.ctx.start_streaming())

    async def stop(self) -> None:
        await self.link_loop.run(self.ctx.stop_streaming())

    async def close(self) -> None:
        if self.ctx is not None:
            self.ctx.close()
        if self.pump is not None:
            with contextlib.suppress(Exception):
                await asyncio.wait_for(asyncio.wrap_future(self.pump), 5)
        if self.armvale is not None and self.armvale.client is not None and self.armvale.client.is_connected:
            with contextlib.suppress(Exception):
                await self.link_loop.run(self.armvale.disconnect(), 15)
        self.data_loop.stop()
        self.link_loop.stop()

    def report(self) -> bool:
        print(f"\n{self.info['name']} {self.mac}")
        for kind in sorted(self.blocks):
            line = f"  {kind:<22} {self.blocks[kind]:>5} blocks {self.samples[kind]:>8} samples"
            block = self.first.get(kind)
            if block is not None:
                channels = min(len(block._channelSamples), 4)
                values = [round(block.getData(c, 0), 3) for c in range(channels)]
                line += f"  {block.getSampleRate():g} Hz  first values {values}"
            print(line)
        for error in self.errors:
            print(f"  error: {error}")
        return bool(self.samples) and not self.errors


async def every(coroutines) -> None:
    """Runs the coroutines together to their ends; the first failure is raised then."""
    for outcome in await asyncio.gather(*coroutines, return_exceptions=True):
        if isinstance(outcome, BaseException):
            raise outcome


async def main_async(args: argparse.Namespace) -> int:
    specs = args.device or DEVICES
    emulator_args = ["--kit-controllers", str(len(specs))]
    for spec in specs:
        emulator_args += ["--device", spec]
    with start_emulator(emulator_args) as emulator:
        devices = [Device(info, transport) for info, transport in zip(emulator.devices, emulator.transports)]
        try:
            await every(d.open() for d in devices)
            started = time.monotonic()
            await every(d.start() for d in devices)
            print(f"\nstreaming for {args.seconds:g} s ...")
            await asyncio.sleep(args.seconds)
            await every(d.stop() for d in devices)
            elapsed = time.monotonic() - started
        finally:
            await asyncio.gather(*(d.close() for d in devices), return_exceptions=True)
    good = [d.report() for d in devices]
    print(f"\n{sum(good)} of {len(devices)} devices streamed for {elapsed:.1f} s")
    return 0 if all(good) else 1


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to stream (default 5)")
    parser.add_argument("--device", action="append", metavar="SPEC", help="a simulated device (repeatable)")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="sensor-demo-") as scratch:
        tempfile.tempdir = scratch  # capture files of the links stay out of the way
        try:
            return asyncio.run(main_async(args))
        except KeyboardInterrupt:  # the devices were closed on the way out
            print("interrupted")
            return 130
        finally:
            tempfile.tempdir = None


if __name__ == "__main__":
    sys.exit(main())
