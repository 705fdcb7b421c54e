"""A device link for data-context tests, built in the test on the companion client.

``Link`` is the device protocol object ``Armvale`` with the few link operations the
data context calls that are not Armvale's own yet (the chip type query, stream start
and stop on the data characteristic, the capture-file calls), written here on the
companion bleak client the same way the link does it. ``connect`` scans for one
simulated device, connects, and routes command answers into the link: TVZ answers
arrive as notifications on the command characteristic, RFSTAR answers inside 0xAA
frames on the data characteristic, which a small pump here cuts and hands over (the
tests on the data context's own pump use Armvale itself). Data packages end up in ``Link.packages``
(cut out of concatenated or universal frames) for a test to decode.
"""

from __future__ import annotations

import asyncio
import contextlib
import queue
import time

from bleak import BleakClient

from sensor import armvale as A
from sensor.bleak_bumble import BleakClientBumble, BleakScannerBumble, BumbleTransportCfg, transports
from wire_decoding import crc8, crc16_modbus

CHARACTERISTICS = {
    "TVZ": ("f000ffe1-0451-4000-b000-000000000000", "f000ffe2-0451-4000-b000-000000000000"),
    "RFSTAR": ("00000002-0000-1000-8000-00805f9b34fb", "00000003-0000-1000-8000-00805f9b34fb"),
}


class FrameCutter:
    """Cuts frames out of a byte stream: concatenated (0x55, CRC-8) or universal
    (0x55 data or 0xAA answer, CRC-16 high byte first)."""

    def __init__(self, universal: bool) -> None:
        self.universal = universal
        self.buffer = bytearray()

    def feed(self, data: bytes) -> list[tuple[int, bytes]]:
        """(start byte, payload) of every whole frame the bytes so far complete."""
        self.buffer += data
        starts = (0x55, 0xAA) if self.universal else (0x55,)
        tail = 2 if self.universal else 1
        frames = []
        while len(self.buffer) >= 2:
            if self.buffer[0] not in starts:
                del self.buffer[0]
                continue
            start, n = self.buffer[0], self.buffer[1]
            end = 2 + n + tail
            if len(self.buffer) < end:
                break
            payload = bytes(self.buffer[2:2 + n])
            check = bytes(self.buffer[2 + n:end])
            good = (check == crc16_modbus(payload).to_bytes(2, "big") if self.universal
                    else check[0] == crc8(payload))
            if not good:
                del self.buffer[0]
                continue
            del self.buffer[:end]
            frames.append((start, payload))
        return frames


class Link(A.Armvale):
    """Armvale with the link operations the data context uses, on a companion client."""

    def _setup_test_fields(self) -> None:
        self.packages: list[bytes] = []
        self.raw: list[bytes] = []
        self.configs: list[dict] = []
        self.opened = 0
        self.finalized: list = []
        self.started = 0
        self.stopped = 0
        self._cutter = None

    def get_chip_type(self):
        return self._chip_type

    # --- capture file ----------------------------------------------------------------
    def _open_tapewright(self) -> None:
        self.opened += 1

    def finalize_tapewright(self, export_path=None) -> None:
        self.finalized.append(export_path)

    def write_bin_config(self, config) -> None:
        if not isinstance(config, dict):
            raise TypeError("config must be a dict")
        self.configs.append(config)

    # --- data --------------------------------------------------------------------------
    def _on_data(self, q, payload: bytes) -> None:
        payload = bytes(payload)
        if self._await_first_packet:
            self._await_first_packet = False
            if self.on_first_packet_delay is not None:
                self.on_first_packet_delay((int(time.time() * 1000) - self._stream_start_ts_ms) & 0xFFFFFFFF)
        self.raw.append(payload)
        if q is not None:
            q.put_nowait(payload)
        if self._cutter is None:
            self.packages.append(payload)
            return
        for start, frame in self._cutter.feed(payload):
            if start == 0xAA:
                asyncio.ensure_future(self.async_on_cmd_response(frame))
            else:
                self.packages.append(frame)

    # --- stream start and stop on the link (TVZ) -------------------------------------------
    async def start_streaming(self, q, sync_gate=None) -> None:
        if self._bin_writer is None:
            self._open_tapewright()
        await self.client.start_notify(self.data_char, lambda _, data: self._on_data(q, data))
        self.started += 1
        self._note_stream_start_ts(int(time.time() * 1000))

    async def stop_streaming(self, sync_gate=None) -> None:
        await self.client.stop_notify(self.data_char)
        self.stopped += 1


class Session:
    """One companion link on one simulated device, with its Link and raw queue."""

    def __init__(self, link: Link, client: BleakClient, chip: str) -> None:
        self.link = link
        self.client = client
        self.chip = chip
        self.raw = queue.Queue(2000)


@contextlib.asynccontextmanager
async def connect(emulator, device: dict):
    """A connected ``Session`` on ``device`` (one of ``emulator.devices``)."""
    cfg = BumbleTransportCfg.from_spec(emulator.transport)
    found = None
    async with asyncio.timeout(15):
        from bleak import BleakScanner
        async with BleakScanner(backend=BleakScannerBumble, cfg=cfg, host_mode=True) as scanner:
            while found is None:
                for ble_device, _ in scanner.discovered_devices_and_advertisement_data.values():
                    if ble_device.name == device["name"]:
                        found = ble_device
                await asyncio.sleep(0.02)
    chip = device["chip"]
    command, data = CHARACTERISTICS[chip]
    client = BleakClient(found, backend=BleakClientBumble, cfg=cfg, host_mode=True, att_mtu=517)
    loop = asyncio.get_running_loop()
    chip_type = A.BLEChipType.TVZ if chip == "TVZ" else A.BLEChipType.RFSTAR
    link = Link(found, command, data, chip == "RFSTAR", loop, loop, chip_type, None, device["mac"])
    link._setup_test_fields()
    session = Session(link, client, chip)
    try:
        await client.connect()
        link.client = client
        link.device_name = found.name
        if chip == "TVZ":
            link._cutter = FrameCutter(False) if "concat" in device["kinds"] else None
            await client.start_notify(command, link._on_cmd_response)
        else:
            link._cutter = FrameCutter(True)
            link._raw_data_buf = session.raw
            await client.start_notify(data, lambda _, payload: link._on_data(None, payload))
        yield session
    finally:
        with contextlib.suppress(Exception):
            await client.disconnect()
        shared = transports.pop(str(cfg), None)
        if shared is not None:
            with contextlib.suppress(Exception):
                await shared.close()
