"""Notification intake of the device link: what one data notification costs on the link
loop's thread, from the BLE library's callback to the raw queue: the time stamps, the
first-packet check, the PRECISE_TS and DATA capture records and the hand-off. A
synthetic callback loop calls the handlers as bleak does (functools.partial with the
characteristic), with a capture file open and a raw queue that always has room."""

import asyncio
import functools
import os
import queue
import tempfile
import time
import types

from sensor import armvale as A
from sensor.kitbag import RawQueue
from sensor.scrivlet import Scrivlet
from sensor.tapewright import BinRecordWriter

TARGET_US = 5.0
PACKETS = 200_000
PAYLOAD = bytes(range(200))  # a notification of a dense stream
ROUND = 1000  # packets between two empties of the queue


class Device:
    address = "BE:AC:00:00:00:02"
    name = "bench"


class StubClient:
    """What a stream start uses of bleak's client; the backend keeps the dongle's stamp."""

    def __init__(self):
        self._backend = types.SimpleNamespace(_last_notify_perf_ns=time.perf_counter_ns())
        self.handler = None

    async def start_notify(self, uuid, handler):
        self.handler = handler


def measure(callback, raw, clear):
    for _ in range(ROUND):  # warm
        callback(bytearray(PAYLOAD))
    clear(raw)
    payloads = [bytearray(PAYLOAD) for _ in range(ROUND)]  # bleak hands a new bytearray each time
    elapsed = 0.0
    for _ in range(PACKETS // ROUND):
        start = time.perf_counter()
        for payload in payloads:
            callback(payload)
        elapsed += time.perf_counter() - start
        clear(raw)
    return elapsed / PACKETS * 1e6


def empty_python_queue(raw):
    with raw.mutex:
        raw.queue.clear()


def case(universal, raw, capture, directory):
    device = A.Armvale(Device(), "cmd", "data", universal, None, None,
                       A.BLEChipType.RFSTAR if universal else A.BLEChipType.TVZ, None, Device.address)
    device.client = StubClient()
    device._raw_data_buf = raw
    if capture:
        device._bin_writer = BinRecordWriter(os.path.join(directory, f"intake-{universal}-{capture}.bin"))
    if universal:
        handler = device._on_universal_response
    else:
        asyncio.run(device._do_start_streaming(raw))  # opens a capture file when none is open
        if not capture:
            device.finalize_tapewright()
        handler = device.client.handler
    callback = functools.partial(handler, types.SimpleNamespace(uuid="data"))
    clear = RawQueue.clear if isinstance(raw, RawQueue) else empty_python_queue
    cost = measure(callback, raw, clear)
    device.finalize_tapewright()
    return cost


def main():
    Scrivlet._debug_enabled = False
    with tempfile.TemporaryDirectory() as directory:
        for universal, name in ((True, "RFSTAR universal"), (False, "TVZ data")):
            for capture in (True, False):
                cost = case(universal, RawQueue(2000), capture, directory)
                verdict = "met" if cost < TARGET_US else "NOT met"
                print(f"armvale intake ({name}, {'captured' if capture else 'no capture'}, RawQueue): "
                      f"{cost:5.2f} us per packet (target < {TARGET_US} us {verdict})")
        cost = case(True, queue.Queue(2000), True, directory)
        print(f"armvale intake (RFSTAR universal, captured, queue.Queue): {cost:5.2f} us per packet (reference)")


if __name__ == "__main__":
    main()
