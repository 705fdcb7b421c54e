"""The decoder road in pure Python, as a baseline for the native pump: concatenated
frames cut and checked (CRC-8), packages routed by kind with their index checked,
values decoded and scaled into sample records, whole batches handed to a callback.
The FlatBuffers round trip of the native road is left out, which flatters Python."""

import math
import struct
import time

_CRC8 = []
for _byte in range(256):
    _crc = _byte
    for _ in range(8):
        _crc = ((_crc << 1) ^ 0x07) & 0xFF if _crc & 0x80 else (_crc << 1) & 0xFF
    _CRC8.append(_crc)


def crc8(data):
    crc = 0
    for b in data:
        crc = _CRC8[crc ^ b]
    return crc


class Sample:
    __slots__ = ("channelIndex", "sampleIndex", "absTimeStampInSec", "rawData", "data", "isLost")

    def __init__(self, channel, index, ts, raw, data):
        self.channelIndex, self.sampleIndex, self.absTimeStampInSec = channel, index, ts
        self.rawData, self.data, self.isLost = raw, data, False


def _values(body, resolution, count):
    if resolution == 24:
        return [int.from_bytes(body[i:i + 3], "big") - 0x800000 for i in range(0, 3 * count, 3)]
    if resolution == 8:
        return list(body[:count])
    if resolution == 0:
        return [(w >> 4) << (w & 15) for w in struct.unpack_from(f"<{count}h", body)]
    if resolution == 16:
        return list(struct.unpack_from(f"<{count}h", body))
    if resolution == 31:
        return list(struct.unpack_from(f"<{count}i", body))
    raise ValueError(resolution)


class Stream:
    def __init__(self, d, on_data):
        self.channels, self.samples, self.batch = d["channel_count"], d["package_sample_count"], \
            d["min_package_sample_count"]
        self.resolution, self.k, self.rate = d["resolution_bits"], d["k"], d["sample_rate"]
        self.lists = [[] for _ in range(self.channels)]
        self.last, self.position, self.on_data = -1, 0, on_data

    def take(self, index, values, channels):
        if self.last >= 0 and index != (self.last + 1) & 0xFFFF:
            return False
        self.last = index
        self.append(values, channels)
        return True

    def append(self, values, channels):
        per = len(channels)
        for p in range(len(values) // per):
            position = self.position
            ts = position / self.rate
            for c, channel in enumerate(channels):
                raw = values[p * per + c]
                self.lists[channel].append(Sample(channel, position, ts, raw, raw * self.k))
            self.position += 1
        self.deliver()

    def deliver(self):
        if len(self.lists[0]) < self.batch:
            return
        blocks = []
        while len(self.lists[0]) >= self.batch:
            blocks.append([lst[:self.batch] for lst in self.lists])
            self.lists = [lst[self.batch:] for lst in self.lists]
        self.on_data(blocks)


def road(sigframes, notes, framed):
    """Samples per second of CPU time for the whole road over `notes`."""
    delivered = [0]

    def on_data(blocks):
        delivered[0] += sum(len(ch) for block in blocks for ch in block)

    by_kind = {d["kindtag"]: d for d in sigframes}
    streams = {d["kindtag"]: Stream(d, on_data) for d in sigframes}
    aggregate = Stream(dict(channel_count=13, package_sample_count=2, min_package_sample_count=2, resolution_bits=16,
                            k=1.0, sample_rate=100.0), on_data)

    def package(p):
        kind = p[0]
        index = p[1] | p[2] << 8
        if kind == 19:  # IMU: accelerometer, gyroscope and quaternion per position into the aggregate
            acc, gyro, quat = by_kind[1]["k"], by_kind[2]["k"], by_kind[5]["k"]
            values = []
            for base in range(3, len(p) - 23, 24):
                a = _values(p[base:base + 6], 16, 3)
                g = _values(p[base + 6:base + 12], 16, 3)
                x, y, z = (v * quat for v in _values(p[base + 12:base + 24], 31, 3))
                w = math.sqrt(max(0.0, 1 - x * x - y * y - z * z))
                roll = math.atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))
                pitch = math.asin(max(-1.0, min(1.0, 2 * (w * y - z * x))))
                yaw = math.atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))
                values += [v * acc for v in a] + [v * gyro for v in g] + [w, x, y, z, roll, pitch, yaw]
            return aggregate.take(index, values, list(range(13)))
        d = by_kind.get(kind)
        if d is None:
            return False
        carried = [c for c in range(d["channel_count"]) if d["channel_mask"] >> c & 1]
        count = d["package_sample_count"] * len(carried)
        return streams[kind].take(index, _values(p[3:], d["resolution_bits"], count), carried)

    started = time.thread_time()
    buffer = b""
    for note in notes:
        if not framed:
            package(note)
            continue
        buffer += note
        pos, cut, size = 0, 0, len(buffer)
        while pos < size:
            if buffer[pos] != 0x55 or pos + 1 >= size:
                pos += 1
                continue
            n = buffer[pos + 1]
            end = pos + n + 2
            if n < 2 or end >= size or buffer[end] != crc8(buffer[pos + 2:end]):
                pos += 1
                continue
            if package(buffer[pos + 2:end]):
                cut = end + 1
                pos = end + 1
            else:
                pos += 1
        buffer = buffer[cut:]
    return delivered[0] / (time.thread_time() - started)
