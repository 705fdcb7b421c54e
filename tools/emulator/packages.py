"""Deterministic sample values and the byte layout of every data package.

Sample values
-------------
Every value a simulated device sends follows from the package's kind code, the
channel and the sample index, so a receiver can check each decoded value:

    h = mix32(index * 0x9E3779B1 + channel * 0x85EBCA77 + kind * 0xC2B2AE3D + 0x27D4EB2F)
    mix32(x) = x ^ (x >> 15), then * 0x2C1B3C6D, then ^ (x >> 12), all mod 2**32

``index`` counts sample positions of one stream from 0 at the stream's start
(package p with n positions carries indices p*n .. p*n+n-1); ``channel`` is the
channel's position in its stream (for IMU packages the position inside the
accelerometer, gyroscope or quaternion sub-stream, with kind codes 1, 2 and 5);
``kind`` is the kind code. The raw value, as a receiver decodes it, is then:

    resolution 7          (h mod 256) - 119
    resolution 8          h mod 256
    resolution 12         s16(h mod 2**16) - 2000
    resolution 16, 17     s16(h mod 2**16) (unsigned: h mod 2**16; 17 is always signed)
    resolution 24         (h mod 2**24) - 2**23 (unsigned: h mod 2**24)
    resolution 31, 33     s32(h) (unsigned: h)
    resolution 32         float ((h mod 2000001) - 1000000) / 1024, exact in single precision
    resolution 0          m * 2**e with m = s12(h mod 4096), e = (h >> 12) mod 16
    quaternion (kind 5, resolution 31)  (h mod 2**30) - 2**29, so |x| <= 1/2 after scaling

where s16/s32/s12 read the bits as two's complement. ``sample_value`` computes
it; ``encode_value`` writes it in the package's encoding.

Impedance packages (kinds 18 and 22) carry, for package p and channel c, the
impedance ``(mix(18, c, p) mod 1000000) / 64`` (exact in single precision) and
the saturation field ``mix(18, c, p + 2**20) mod 1001``, which the receiver
divides by 10; ``mix(kind, channel, index)`` is ``h`` above. Gesture packages
carry, for package p: raw code p mod 11, gesture code equal to it, impedance
(7p) mod 128 and saturation (13p) mod 128. ``impedance_values`` and
``gesture_values`` compute them.
"""

from __future__ import annotations

import dataclasses
import struct
from typing import Callable

import numpy as np

from .protocol import Kind

_M32 = 0xFFFFFFFF


def _mix(kind: int, channel: int, index: int) -> int:
    x = (index * 0x9E3779B1 + channel * 0x85EBCA77 + kind * 0xC2B2AE3D + 0x27D4EB2F) & _M32
    x ^= x >> 15
    x = (x * 0x2C1B3C6D) & _M32
    x ^= x >> 12
    return x


def _signed(value: int, bits: int) -> int:
    return value - (1 << bits) if value & (1 << (bits - 1)) else value


RESOLUTIONS = (0, 7, 8, 12, 16, 17, 24, 31, 32, 33)

# Bytes one value takes on the wire, by resolution.
VALUE_WIDTH = {0: 2, 7: 1, 8: 1, 12: 2, 16: 2, 17: 2, 24: 3, 31: 4, 32: 4, 33: 4}


def value_width(resolution: int) -> int:
    try:
        return VALUE_WIDTH[resolution]
    except KeyError:
        raise ValueError(f"unsupported resolution {resolution}") from None


def sample_value(kind: int, channel: int, index: int, resolution: int, signed: bool = True):
    """The raw value (a float for resolution 32) of one channel at one sample index."""
    h = _mix(kind, channel, index)
    if kind == Kind.QUATERNION and resolution == 31:
        return (h & 0x3FFFFFFF) - 0x20000000
    if resolution == 7:
        return (h & 0xFF) - 119
    if resolution == 8:
        return h & 0xFF
    if resolution == 12:
        return _signed(h & 0xFFFF, 16) - 2000
    if resolution == 16:
        return _signed(h & 0xFFFF, 16) if signed else h & 0xFFFF
    if resolution == 17:
        return _signed(h & 0xFFFF, 16)
    if resolution == 24:
        return (h & 0xFFFFFF) - 0x800000 if signed else h & 0xFFFFFF
    if resolution in (31, 33):
        return _signed(h, 32) if signed else h
    if resolution == 32:
        return ((h % 2000001) - 1000000) / 1024.0
    if resolution == 0:
        return _signed(h & 0xFFF, 12) << ((h >> 12) & 0xF)
    raise ValueError(f"unsupported resolution {resolution}")


def encode_value(value, resolution: int, signed: bool = True) -> bytes:
    """Bytes that decode to ``value`` at this resolution (the inverse of decoding)."""
    try:
        if resolution == 7:
            return bytes((value + 119,))
        if resolution == 8:
            return bytes((value,))
        if resolution == 12:
            return struct.pack("<h", value + 2000)
        if resolution == 16:
            return struct.pack("<h" if signed else "<H", value)
        if resolution == 17:
            return struct.pack(">h", value)
        if resolution == 24:
            word = value + 0x800000 if signed else value
            return word.to_bytes(3, "big")
        if resolution == 31:
            return struct.pack("<i" if signed else "<I", value)
        if resolution == 33:
            return struct.pack(">i" if signed else ">I", value)
        if resolution == 32:
            return struct.pack("<f", value)
        if resolution == 0:
            return struct.pack("<h", _mantissa_exponent_word(value))
    except (ValueError, OverflowError, struct.error) as error:
        raise ValueError(f"{value!r} does not fit resolution {resolution}") from error
    raise ValueError(f"unsupported resolution {resolution}")


def _mantissa_exponent_word(value: int) -> int:
    for exponent in range(16):
        if value % (1 << exponent) == 0 and -2048 <= value >> exponent <= 2047:
            return ((value >> exponent) << 4) | exponent
    raise ValueError(f"{value} has no 12-bit mantissa and 4-bit exponent form")


def impedance_values(channel: int, index: int) -> tuple[float, int]:
    """(impedance, saturation field) of one channel in impedance package ``index``."""
    impedance = (_mix(Kind.IMPEDANCE, channel, index) % 1000000) / 64.0
    saturation = _mix(Kind.IMPEDANCE, channel, index + (1 << 20)) % 1001
    return impedance, saturation


def gesture_values(index: int) -> tuple[int, int, int, int]:
    """(gesture code, raw code, impedance, saturation) of gesture package ``index``."""
    raw = index % 11
    return raw, raw, (7 * index) % 128, (13 * index) % 128


# ------------------------------------------------------------ vectorised
def _mix_array(kind: int, channels: np.ndarray, indices: np.ndarray) -> np.ndarray:
    """``_mix`` over a grid: rows are sample indices, columns channels."""
    x = (indices[:, None] * np.uint64(0x9E3779B1) + channels[None, :] * np.uint64(0x85EBCA77)
         + np.uint64((kind * 0xC2B2AE3D + 0x27D4EB2F) & _M32)) & np.uint64(_M32)
    x ^= x >> np.uint64(15)
    x = (x * np.uint64(0x2C1B3C6D)) & np.uint64(_M32)
    x ^= x >> np.uint64(12)
    return x


def sample_block(kind: int, channels: list[int], first: int, positions: int,
                 resolution: int, signed: bool = True) -> bytes:
    """Encoded values of ``positions`` sample positions from index ``first``:
    position by position, one value per channel in the order given. Equal, value
    for value, to ``encode_value(sample_value(...))``."""
    if not channels or positions <= 0:
        return b""
    h = _mix_array(kind, np.asarray(channels, dtype=np.uint64),
                   np.arange(first, first + positions, dtype=np.uint64)).astype(np.int64)
    if kind == Kind.QUATERNION and resolution == 31:
        return ((h & 0x3FFFFFFF) - 0x20000000).astype("<i4").tobytes()
    if resolution in (7, 8):
        return (h & 0xFF).astype(np.uint8).tobytes()
    if resolution in (12, 16):
        return (h & 0xFFFF).astype("<u2").tobytes()
    if resolution == 17:
        return (h & 0xFFFF).astype(">u2").tobytes()
    if resolution == 24:
        word = h & 0xFFFFFF
        out = np.empty(word.shape + (3,), dtype=np.uint8)
        out[..., 0] = word >> 16
        out[..., 1] = (word >> 8) & 0xFF
        out[..., 2] = word & 0xFF
        return out.tobytes()
    if resolution == 31:
        return (h & _M32).astype("<u4").tobytes()
    if resolution == 33:
        return h.astype(">u4").tobytes()
    if resolution == 32:
        return (((h % 2000001) - 1000000) / 1024.0).astype("<f4").tobytes()
    if resolution == 0:
        mantissa = (h & 0xFFF).astype(np.uint16).astype(np.int16)
        mantissa = np.where(mantissa >= 2048, mantissa - 4096, mantissa).astype(np.int16)
        exponent = ((h >> 12) & 0xF).astype(np.int16)
        return ((mantissa << 4) | exponent).astype("<i2").tobytes()
    raise ValueError(f"unsupported resolution {resolution}")


# ----------------------------------------------------------------- layouts
@dataclasses.dataclass(frozen=True)
class StreamLayout:
    """How one stream's packages are laid out and how fast they come.

    ``bodies(first, count)`` returns the sample areas of ``count`` packages from
    package number ``first`` (numbered from 0 at the stream's start), each
    ``body_size`` bytes; a package is the kind byte, the package number modulo
    2**(8 * index_length) as the index, ``pad`` unread bytes, then its body.
    """

    name: str
    kind: int
    index_length: int
    samples_per_package: int
    sample_rate: float
    bodies: Callable[[int, int], bytes] = dataclasses.field(compare=False, repr=False)
    body_size: int = 0
    pad: int = 0

    @property
    def package_rate(self) -> float:
        return self.sample_rate / self.samples_per_package if self.samples_per_package else 0.0

    @property
    def package_size(self) -> int:
        return 1 + self.index_length + self.pad + self.body_size

    def build(self, count: int) -> bytes:
        return self.build_many(count, 1)[0]

    def build_many(self, first: int, count: int) -> list[bytes]:
        data = self.bodies(first, count)
        size = self.body_size
        pad = bytes(self.pad)
        return [
            package_header(self.kind, first + i, self.index_length) + pad
            + data[i * size:(i + 1) * size]
            for i in range(count)
        ]


def package_header(kind: int, package_count: int, index_length: int) -> bytes:
    header = bytes((kind,))
    if index_length:
        header += (package_count % (1 << (8 * index_length))).to_bytes(index_length, "little")
    return header


def carried_channels(channel_count: int, channel_mask: int) -> list[int]:
    return [ch for ch in range(channel_count) if channel_mask >> ch & 1]


def sample_layout(name: str, kind: int, index_length: int, samples: int, rate: float,
                  channels: list[int], resolution: int, signed: bool = True,
                  pad: int = 0) -> StreamLayout:
    """A stream of interleaved samples: per sample position one value per
    carried channel, channels ascending."""
    value_width(resolution)
    channels = list(channels)

    def bodies(first: int, count: int) -> bytes:
        return sample_block(kind, channels, first * samples, count * samples, resolution, signed)

    return StreamLayout(name, kind, index_length, samples, float(rate), bodies,
                        samples * len(channels) * VALUE_WIDTH[resolution], pad)


def impedance_layout(kind: int, channel_count: int, rate: float) -> StreamLayout:
    """Impedance packages: per channel a float impedance, then per channel the
    saturation field (float for kind 18, unsigned 16-bit for kind 22); one per
    package."""

    def body(count: int) -> bytes:
        values = [impedance_values(ch, count) for ch in range(channel_count)]
        out = bytearray()
        for impedance, _ in values:
            out += struct.pack("<f", impedance)
        for _, saturation in values:
            out += (struct.pack("<f", float(saturation)) if kind == Kind.IMPEDANCE
                    else struct.pack("<H", saturation))
        return bytes(out)

    size = channel_count * (8 if kind == Kind.IMPEDANCE else 6)
    return StreamLayout("impedance", kind, 2, 1, rate,
                        lambda first, count: b"".join(body(first + i) for i in range(count)),
                        size)


def gesture_layout(index_length: int, rate: float) -> StreamLayout:
    """Gesture packages: gesture code, raw code, impedance, saturation, padded
    to 7 bytes in all."""
    size = 6 - index_length

    def body(count: int) -> bytes:
        return bytes(gesture_values(count)).ljust(size, b"\0")

    return StreamLayout("gest", Kind.GEST, index_length, 1, rate,
                        lambda first, count: b"".join(body(first + i) for i in range(count)),
                        size)


def imu_layout(samples: int, rate: float, with_quaternion: bool) -> StreamLayout:
    """IMU packages: per sample accelerometer x y z and gyroscope x y z (16-bit
    signed, channels 0-2 of kinds 1 and 2), then with the quaternion its x y z
    (32-bit signed, channels 1-3 of kind 5)."""
    frame = 24 if with_quaternion else 12

    def bodies(first: int, count: int) -> bytes:
        start, positions = first * samples, count * samples
        parts = [
            np.frombuffer(sample_block(Kind.ACC, [0, 1, 2], start, positions, 16),
                          np.uint8).reshape(positions, 6),
            np.frombuffer(sample_block(Kind.GYRO, [0, 1, 2], start, positions, 16),
                          np.uint8).reshape(positions, 6),
        ]
        if with_quaternion:
            parts.append(np.frombuffer(
                sample_block(Kind.QUATERNION, [1, 2, 3], start, positions, 31),
                np.uint8).reshape(positions, 12))
        return np.concatenate(parts, axis=1).tobytes()

    return StreamLayout("imu", Kind.IMU, 2, samples, float(rate), bodies, samples * frame)
