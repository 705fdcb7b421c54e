"""Readers of the device protocol's bytes, for tests.

Written straight from the protocol's description (bitwise checksums, the
decoding table of sample values), apart from the simulated sensor's encoders,
so that tests compare two independent readings.
"""

from __future__ import annotations

import struct

VALUE_WIDTH = {0: 2, 7: 1, 8: 1, 12: 2, 16: 2, 17: 2, 24: 3, 31: 4, 32: 4, 33: 4}


def crc8(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def crc16_modbus(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def cut_frames(buffer: bytes, universal: bool):
    """Frames in a byte stream: (start byte, payload) of every frame whose
    checksum holds, the number of frames with a bad checksum that begin where
    the previous frame ended, and the bytes after the last good frame.

    Concatenated frames: 0x55, n, payload, CRC-8. Universal-stream frames: 0x55
    or 0xAA, n, payload, CRC-16/MODBUS high byte first.
    """
    frames, bad, pos, cut = [], 0, 0, 0
    starts = (0x55, 0xAA) if universal else (0x55,)
    tail = 2 if universal else 1
    while pos < len(buffer) - 1:
        if buffer[pos] not in starts:
            pos += 1
            continue
        n = buffer[pos + 1]
        end = pos + 2 + n + tail
        if n < 2 or end > len(buffer):
            pos += 1
            continue
        payload = buffer[pos + 2:pos + 2 + n]
        check = buffer[end - tail:end]
        good = (check == crc16_modbus(payload).to_bytes(2, "big") if universal
                else check[0] == crc8(payload))
        if not good:
            bad += pos == cut
            pos += 1
            continue
        frames.append((buffer[pos], payload))
        pos = cut = end
    return frames, bad, buffer[cut:]


def decode_value(raw: bytes, resolution: int, signed: bool = True):
    """One value as a receiver reads it (a float for resolution 32)."""
    if resolution == 7:
        return raw[0] - 119
    if resolution == 8:
        return raw[0]
    if resolution == 12:
        return struct.unpack("<h", raw)[0] - 2000
    if resolution == 16:
        return struct.unpack("<h" if signed else "<H", raw)[0]
    if resolution == 17:
        return struct.unpack(">h", raw)[0]
    if resolution == 24:
        u = raw[0] << 16 | raw[1] << 8 | raw[2]
        return u - 0x800000 if signed else u
    if resolution == 31:
        return struct.unpack("<i" if signed else "<I", raw)[0]
    if resolution == 33:
        return struct.unpack(">i" if signed else ">I", raw)[0]
    if resolution == 32:
        return struct.unpack("<f", raw)[0]
    if resolution == 0:
        w = struct.unpack("<h", raw)[0]
        return (w >> 4) << (w & 0xF)
    raise ValueError(f"no decoding for resolution {resolution}")


def decode_values(data: bytes, offset: int, positions: int, channels, resolution: int,
                  signed: bool = True):
    """Raw values of a sample area, one row per sample position."""
    width = VALUE_WIDTH[resolution]
    rows = []
    for _ in range(positions):
        row = []
        for _ in channels:
            row.append(decode_value(data[offset:offset + width], resolution, signed))
            offset += width
        rows.append(row)
    return rows
