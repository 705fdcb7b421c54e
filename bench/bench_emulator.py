"""Notifications per second that the simulated sensor sustains, and its ceiling.

Starts ``python -m tools.emulator`` with four TVZ devices streaming EMG (one
131-byte package per notification), connects a bumble host to all four over
the kit transport and counts the notifications that arrive, per device:

1. paced at the target of 2000 notifications per second per device: received
   rate and the emulator's CPU use (it runs on one thread, so one core at most);
2. flooding (each device sends as fast as the link takes): the ceiling.

The host counts notifications straight off the HCI byte stream, so that it is
not the slower side; the emulator's CPU share tells which side was the limit.
"""

from __future__ import annotations

import asyncio
import json
import os
import pathlib
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from bumble.core import UUID  # noqa: E402
from bumble.device import Device, Peer  # noqa: E402
from bumble.hci import Address  # noqa: E402
from bumble.host import Host  # noqa: E402

from tools.emulator.control import ControlClient  # noqa: E402

DEVICES = 4
TARGET = 2000  # notifications per second per device
EMG_PACKAGES_PER_SECOND = 500 / 8  # 500 Hz, 8 samples per package without concatenation
SECONDS = 3.0
COMMAND = UUID("f000ffe1-0451-4000-b000-000000000000")
DATA = UUID("f000ffe2-0451-4000-b000-000000000000")


class CountingLink(asyncio.Protocol):
    """HCI over TCP to the emulator's kit controller. ATT notifications are
    counted per connection handle while counting is on; every other packet
    goes to the bumble host."""

    def __init__(self) -> None:
        self.buffer = bytearray()
        self.sink = None
        self.transport = None
        self.counting = False
        self.counts: dict[int, int] = {}
        self.bytes = 0

    # bumble source and sink
    def set_packet_sink(self, sink) -> None:
        self.sink = sink

    def on_packet(self, packet: bytes) -> None:
        self.transport.write(packet)

    def connection_made(self, transport) -> None:
        self.transport = transport

    def data_received(self, data: bytes) -> None:
        buffer = self.buffer
        buffer += data
        pos, size = 0, len(buffer)
        while True:
            if pos + 3 > size:
                break
            kind = buffer[pos]
            if kind == 0x02:
                if pos + 5 > size:
                    break
                length = buffer[pos + 3] | buffer[pos + 4] << 8
                end = pos + 5 + length
            elif kind == 0x04:
                end = pos + 3 + buffer[pos + 2]
            else:
                raise ValueError(f"unexpected HCI packet type {kind}")
            if end > size:
                break
            if (self.counting and kind == 0x02 and length > 4 and buffer[pos + 7] == 4
                    and buffer[pos + 8] == 0 and buffer[pos + 9] == 0x1B):
                handle = (buffer[pos + 1] | buffer[pos + 2] << 8) & 0xFFF
                self.counts[handle] = self.counts.get(handle, 0) + 1
                self.bytes += length - 7
            elif self.sink is not None:
                self.sink.on_packet(bytes(buffer[pos:end]))
            pos = end
        del buffer[:pos]


def start_emulator() -> tuple[subprocess.Popen, dict]:
    specs = []
    for i in range(DEVICES):
        specs += ["--device",
                  f"chip=TVZ,name=BENCH-{i + 1},mac=C0:BE:00:00:00:{i + 1:02X},kinds=emg"]
    process = subprocess.Popen(
        [sys.executable, "-m", "tools.emulator", "--transport", "tcp-server:127.0.0.1:0",
         "--control", "127.0.0.1:0", *specs],
        cwd=REPO, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    line = process.stdout.readline()
    if not line:
        process.wait()
        raise RuntimeError("the emulator did not start")
    return process, json.loads(line)


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def measure(link: CountingLink, pid: int, handles: dict[int, str]) -> dict:
    link.counts, link.bytes = {}, 0
    cpu0, t0 = cpu_seconds(pid), time.perf_counter()
    link.counting = True
    await asyncio.sleep(SECONDS)
    link.counting = False
    elapsed, cpu = time.perf_counter() - t0, cpu_seconds(pid) - cpu0
    rates = {handles[h]: n / elapsed for h, n in link.counts.items() if h in handles}
    return {"rates": rates, "mb_s": link.bytes / elapsed / 1e6, "cpu": cpu / elapsed}


async def run(ready: dict, pid: int) -> tuple[dict, dict]:
    host_name, port = ready["transport"].split(":")[1:]
    link = CountingLink()
    await asyncio.get_running_loop().create_connection(lambda: link, host_name, int(port))
    host = Host(link, link)
    device = Device(name="bench", address=Address("F0:BE:00:00:00:AA"), host=host)
    await device.power_on()
    seen = {}
    device.on("advertisement", lambda adv: seen.setdefault(str(adv.address), adv))
    await device.start_scanning()
    deadline = time.monotonic() + 5
    while len(seen) < DEVICES and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    await device.stop_scanning()
    handles = {}
    for entry in ready["devices"]:
        connection = await device.connect(seen[entry["mac"]].address)
        peer = Peer(connection)
        await peer.request_mtu(247)
        await peer.discover_services()
        characteristics = await peer.discover_characteristics()
        command = next(c for c in characteristics if c.uuid == COMMAND)
        data = next(c for c in characteristics if c.uuid == DATA)
        await command.write_value(bytes((0x4F,)) + (0x80).to_bytes(4, "little"),
                                  with_response=True)
        await data.subscribe(lambda _value: None)
        handles[connection.handle] = entry["name"]
    control = ControlClient(*ready["control"])
    for index in range(DEVICES):
        control.call("rate", device=index, scale=TARGET / EMG_PACKAGES_PER_SECOND)
    await asyncio.sleep(0.5)
    paced = await measure(link, pid, handles)
    for index in range(DEVICES):
        control.call("rate", device=index, flood=True)
    await asyncio.sleep(0.5)
    flood = await measure(link, pid, handles)
    control.close()
    link.transport.close()
    return paced, flood


def main() -> None:
    process, ready = start_emulator()
    try:
        paced, flood = asyncio.run(run(ready, process.pid))
    finally:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
        process.stdout.close()
    slowest = min(paced["rates"].values(), default=0.0)
    verdict = "met" if len(paced["rates"]) == DEVICES and slowest >= 0.98 * TARGET else "NOT met"
    print(f"emulator paced: {DEVICES} devices at {TARGET}/s each: slowest received "
          f"{slowest:8.0f} notifications/s, emulator CPU {paced['cpu'] * 100:5.1f}% of one core "
          f"(target {TARGET}/s per device {verdict})")
    per_device = sorted(flood["rates"].values())
    print(f"emulator ceiling: {DEVICES} devices flooding: {min(per_device, default=0):8.0f} to "
          f"{max(per_device, default=0):.0f} notifications/s per device, "
          f"{sum(per_device):.0f}/s in all, {flood['mb_s']:.1f} MB/s of notification payload, "
          f"emulator CPU {flood['cpu'] * 100:5.1f}% of one core")


if __name__ == "__main__":
    main()
