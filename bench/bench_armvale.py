"""Device requests through a stub BLE client: one request and its answer per round trip,
all on one event loop, for both answer paths (TVZ: command notification parsed on the
device's loop; RFSTAR: answer frame handed over by the data pump). Also counts the
threads alive while many requests of different codes wait at once: a waiting request
holds no thread."""

import asyncio
import threading
import time

from sensor import armvale as A
from sensor.scrivlet import Scrivlet

TARGET_PER_S = 20_000
SECONDS = 1.5


class Device:
    address = "BE:AC:00:00:00:01"
    name = "bench"


class StubClient:
    def __init__(self, armvale, tvz):
        self.armvale = armvale
        self.tvz = tvz
        self.silent = False

    async def write_gatt_char(self, uuid, data, response=None):
        if self.silent:
            return
        raw = bytes((0, data[0], 0x64))
        if self.tvz:
            self.armvale._on_cmd_response(None, raw)
        else:
            await self.armvale.async_on_cmd_response(raw)


def make(loop, tvz):
    chip = A.BLEChipType.TVZ if tvz else A.BLEChipType.RFSTAR
    device = A.Armvale(Device(), "cmd", "data", not tvz, loop, loop, chip, None, Device.address)
    device.client = StubClient(device, tvz)
    return device


async def round_trips(tvz):
    device = make(asyncio.get_running_loop(), tvz)
    request = A.Request(A.Command.GET_BATTERY_LEVEL, True)
    for _ in range(500):
        await device._send_request(request)
    count, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < SECONDS:
        for _ in range(200):
            await device._send_request(request)
        count += 200
    per_s = count / elapsed
    return per_s, await device.get_battery_level()


async def threads_while_waiting():
    device = make(asyncio.get_running_loop(), False)
    device.client.silent = True
    before = threading.active_count()
    waiting = [asyncio.ensure_future(device._send_request(A.Request(code, True))) for code in range(0x30, 0x80)]
    await asyncio.sleep(0.2)
    during = threading.active_count()
    for task in waiting:
        task.cancel()
    await asyncio.gather(*waiting, return_exceptions=True)
    return len(waiting), during - before


def main():
    Scrivlet._debug_enabled = False  # as in production: debug lines would dominate
    for tvz, name in ((True, "TVZ"), (False, "RFSTAR")):
        per_s, level = asyncio.run(round_trips(tvz))
        verdict = "met" if per_s >= TARGET_PER_S else "NOT met"
        print(f"armvale request round trip ({name}): {per_s:9.0f} /s, {1e6 / per_s:5.1f} us each "
              f"(target {TARGET_PER_S} /s {verdict}; answer {level})")
    waiting, extra = asyncio.run(threads_while_waiting())
    print(f"armvale waiting requests: {waiting} in flight, {extra} extra threads")


if __name__ == "__main__":
    main()
