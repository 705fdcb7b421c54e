"""Device protocol vocabulary and byte forms, as pure functions.

Everything here is independent of Bluetooth: codes, checksums, the command and
capability records, the request/response layout and the two framings of the
data characteristic. Nothing keeps state.

A request is one characteristic write: the command code, then the body (no
length, no checksum). A response is the response code, the echoed command
code, then data. Multi-byte integers are little-endian unless noted.
"""

from __future__ import annotations

import dataclasses
import enum
import struct

SENSOR_SERVICE_UUID = "0000ffd0-0000-1000-8000-00805f9b34fb"
RFSTAR_SERVICE_DATA_UUID = "00001812-0000-1000-8000-00805f9b34fb"

TVZ = "TVZ"
RFSTAR = "RFSTAR"
CHIP_TYPES = (TVZ, RFSTAR)

# Characteristic UUIDs and the ATT MTU each chip type accepts at most.
CHIP_CHARACTERISTICS = {
    TVZ: {
        "service": "f000ffe0-0451-4000-b000-000000000000",
        "command": "f000ffe1-0451-4000-b000-000000000000",
        "data": "f000ffe2-0451-4000-b000-000000000000",
        "max_mtu": 247,
    },
    RFSTAR: {
        "service": "00000001-0000-1000-8000-00805f9b34fb",
        "command": "00000002-0000-1000-8000-00805f9b34fb",
        "data": "00000003-0000-1000-8000-00805f9b34fb",
        "max_mtu": 511,
    },
}


class Command(enum.IntEnum):
    GET_PROTOCOL_VERSION = 0x00
    GET_FEATURE_MAP = 0x01
    GET_DEVICE_NAME = 0x02
    GET_MODEL_NUMBER = 0x03
    GET_SERIAL_NUMBER = 0x04
    GET_HW_REVISION = 0x05
    GET_FW_REVISION = 0x06
    GET_MANUFACTURER_NAME = 0x07
    GET_BOOTLOADER_VERSION = 0x0A
    GET_BATTERY_LEVEL = 0x08
    GET_TEMPERATURE = 0x09
    POWEROFF = 0x1D
    SWITCH_TO_OAD = 0x1E
    SYSTEM_RESET = 0x1F
    SWITCH_SERVICE = 0x20
    SET_LOG_LEVEL = 0x21
    SET_LOG_MODULE = 0x22
    PRINT_KERNEL_MSG = 0x23
    MOTOR_CONTROL = 0x24
    LED_CONTROL_TEST = 0x25
    PACKAGE_ID_CONTROL = 0x26
    SEND_TRAINING_PACKAGE = 0x27
    GET_ACCELERATE_CAP = 0x30
    SET_ACCELERATE_CONFIG = 0x31
    GET_GYROSCOPE_CAP = 0x32
    SET_GYROSCOPE_CONFIG = 0x33
    GET_MAGNETOMETER_CAP = 0x34
    SET_MAGNETOMETER_CONFIG = 0x35
    GET_EULER_ANGLE_CAP = 0x36
    SET_EULER_ANGLE_CONFIG = 0x37
    QUATERNION_CAP = 0x38
    QUATERNION_CONFIG = 0x39
    GET_ROTATION_MATRIX_CAP = 0x3A
    SET_ROTATION_MATRIX_CONFIG = 0x3B
    GET_GESTURE_CAP = 0x3C
    SET_GESTURE_CONFIG = 0x3D
    GET_GESTURE_THRESHOLD = 0x47
    SET_GESTURE_THRESHOLD = 0x48
    GET_EMG_RAWDATA_CAP = 0x3E
    SET_EMG_RAWDATA_CONFIG = 0x3F
    GET_MOUSE_DATA_CAP = 0x40
    SET_MOUSE_DATA_CONFIG = 0x41
    GET_JOYSTICK_DATA_CAP = 0x42
    SET_JOYSTICK_DATA_CONFIG = 0x43
    GET_DEVICE_STATUS_CAP = 0x44
    SET_DEVICE_STATUS_CONFIG = 0x45
    GET_EMG_RAWDATA_CONFIG = 0x46
    SET_DATA_NOTIF_SWITCH = 0x4F
    SET_FUNCTION_SWITCH = 0x85
    CMD_SET_TONARA_STATUS = 0x87
    CMD_SET_APP_REMOTE_CMD = 0x89
    CMD_GET_EEG_CONFIG = 0xA0
    CMD_SET_EEG_CONFIG = 0xA1
    CMD_GET_ECG_CONFIG = 0xA2
    CMD_SET_ECG_CONFIG = 0xA3
    CMD_GET_IMPEDANCE_CONFIG = 0xA4
    CMD_SET_IMPEDANCE_CONFIG = 0xA5
    CMD_GET_EEG_CAP = 0xA6
    CMD_GET_ECG_CAP = 0xA7
    CMD_GET_IMPEDANCE_CAP = 0xA8
    CMD_GET_IMU_CONFIG = 0xAC
    CMD_GET_IMU_CAP = 0xAB
    CMD_SET_IMU_CONFIG = 0xAD
    CMD_GET_BLE_MTU_INFO = 0xAE
    CMD_GET_BRT_CONFIG = 0xB3
    CMD_GET_PPG_CAP = 0xB5
    CMD_GET_PPG_CONFIG = 0xB6
    CMD_SET_PPG_CONFIG = 0xB7
    CMD_SET_FRIMWARE_FILTER_SWITCH = 0xAA
    CMD_GET_FRIMWARE_FILTER_SWITCH = 0xA9
    MD_PARTIAL_DATA = 0xFF


class ResponseCode(enum.IntEnum):
    SUCCESS = 0
    NOT_SUPPORT = 1
    BAD_PARAM = 2
    FAILED = 3
    TIMEOUT = 4
    PARTIAL_PACKET = 0xFF


class DataSubscription(enum.IntFlag):
    OFF = 0x0
    ACCELERATE = 0x1
    GYROSCOPE = 0x2
    MAGNETOMETER = 0x4
    EULERANGLE = 0x8
    QUATERNION = 0x10
    ROTATIONMATRIX = 0x20
    EMG_GESTURE = 0x40
    EMG_RAW = 0x80
    HID_MOUSE = 0x100
    HID_JOYSTICK = 0x200
    DEVICE_STATUS = 0x400
    LOG = 0x800
    DNF_TYPE_GEST_EXT = 0x1000
    DNF_MAG_ANGLE_EXT = 0x2000
    DNF_EEG = 0x10000
    DNF_ECG = 0x20000
    DNF_IMPEDANCE = 0x40000
    DNF_IMU = 0x80000
    DNF_ADS = 0x100000
    DNF_BRTH = 0x200000
    DNF_CONCAT_BLE = 0x80000000
    DNF_PPG = 0x400000


class Feature(enum.IntFlag):
    """Bits of the feature map a device reports."""

    ACC = 0x40
    GYRO = 0x80
    EULER = 0x200
    QUAT = 0x400
    GEST = 0x1000
    EMG = 0x2000
    MAGANG = 0x80000
    EEG = 0x400000
    ECG = 0x800000
    IMPEDANCE = 0x1000000
    IMU = 0x2000000
    ADS = 0x4000000
    BRTH = 0x8000000
    PPG = 0x10000000
    CONCAT_BLE = 0x80000000


class Kind(enum.IntEnum):
    """Kind code: the low 7 bits of the first byte of a data package."""

    ACC = 1
    GYRO = 2
    EULER = 4
    QUATERNION = 5
    GEST = 7
    EMG = 8
    MAG_ANGLE = 13
    EEG = 16
    ECG = 17
    IMPEDANCE = 18
    IMU = 19
    ADS = 20
    BRTH = 21
    IMPEDANCE_EXT = 22
    SPO2 = 23
    PPG = 24


# The IMU capability's channel-mask bit that announces the quaternion output.
IMU_QAT6 = 0x4

# Names of the device's name prefixes that mark the first EMG protocol
# generation (when the device lacks concatenated frames).
LEGACY_EMG_PREFIXES = ("armVale", "Palmo", "ZUL-", "PELX-", "Kinevo")


# ---------------------------------------------------------------- checksums
def _crc8_table() -> bytes:
    table = bytearray(256)
    for value in range(256):
        crc = value
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
        table[value] = crc
    return bytes(table)


def _crc16_table() -> tuple[int, ...]:
    table = []
    for value in range(256):
        crc = value
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return tuple(table)


_CRC8 = _crc8_table()
_CRC16 = _crc16_table()


def crc8(data: bytes) -> int:
    """CRC-8/SMBUS: polynomial 0x07, initial 0, no reflection, no final XOR."""
    crc = 0
    table = _CRC8
    for byte in data:
        crc = table[crc ^ byte]
    return crc


def crc16_modbus(data: bytes) -> int:
    """CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR."""
    crc = 0xFFFF
    table = _CRC16
    for byte in data:
        crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]
    return crc


# ------------------------------------------------------------------- frames
CONCAT_START = 0x55
UNIVERSAL_DATA_START = 0x55
UNIVERSAL_RESPONSE_START = 0xAA
MIN_FRAME_PAYLOAD = 2
MAX_FRAME_PAYLOAD = 255


def concat_frame(payload: bytes) -> bytes:
    """Concatenated frame: 0x55, payload length, payload, CRC-8 of the payload."""
    _check_frame_payload(payload)
    return bytes((CONCAT_START, len(payload))) + payload + bytes((crc8(payload),))


def universal_frame(payload: bytes, start: int = UNIVERSAL_DATA_START) -> bytes:
    """Universal-stream frame: start byte (0x55 data, 0xAA response), payload
    length, payload, CRC-16/MODBUS of the payload sent high byte first."""
    if start not in (UNIVERSAL_DATA_START, UNIVERSAL_RESPONSE_START):
        raise ValueError(f"bad universal frame start byte 0x{start:02X}")
    _check_frame_payload(payload)
    return bytes((start, len(payload))) + payload + crc16_modbus(payload).to_bytes(2, "big")


def _check_frame_payload(payload: bytes) -> None:
    if not MIN_FRAME_PAYLOAD <= len(payload) <= MAX_FRAME_PAYLOAD:
        raise ValueError(
            f"frame payload must hold {MIN_FRAME_PAYLOAD} to {MAX_FRAME_PAYLOAD} bytes, "
            f"got {len(payload)}"
        )


# ------------------------------------------------------- requests/responses
@dataclasses.dataclass(frozen=True)
class Request:
    code: int
    body: bytes


def parse_request(data: bytes) -> Request | None:
    """One written value as a request; None for an empty write."""
    if not data:
        return None
    return Request(data[0], bytes(data[1:]))


def encode_response(code: int, command: int, data: bytes = b"") -> bytes:
    return bytes((code & 0xFF, command & 0xFF)) + bytes(data)


# ------------------------------------------------------------------ records
class RecordError(ValueError):
    """A record body of the wrong length or with a value that does not fit."""


def _pack(fmt: str, *values) -> bytes:
    try:
        return struct.pack(fmt, *values)
    except struct.error as error:
        raise RecordError(str(error)) from error


def _unpack(fmt: str, data: bytes, exact: bool = True) -> tuple:
    size = struct.calcsize(fmt)
    if len(data) < size or (exact and len(data) != size):
        raise RecordError(f"expected {size} bytes, got {len(data)}")
    return struct.unpack_from(fmt, data)


class _FixedRecord:
    """A record laid out as its dataclass fields, in order, packed with FORMAT."""

    FORMAT = ""

    def to_bytes(self) -> bytes:
        return _pack(self.FORMAT, *dataclasses.astuple(self))

    @classmethod
    def from_bytes(cls, data: bytes):
        return cls(*_unpack(cls.FORMAT, data))


@dataclasses.dataclass
class EmgConfig(_FixedRecord):
    fs: int = 500
    channel_mask: int = 0xFF
    batch_len: int = 16
    resolution: int = 8
    FORMAT = "<HHBB"


# The EMG capability shares the configuration layout; fs is the highest rate.
EmgCap = EmgConfig


@dataclasses.dataclass
class EegConfig(_FixedRecord):
    fs: int = 250
    channel_mask: int = 0xFF
    batch_len: int = 10
    resolution: int = 24
    K: float = 1.0
    FORMAT = "<HQBBd"


@dataclasses.dataclass
class EcgConfig(_FixedRecord):
    """ECG configuration; the breath configuration has the same layout."""

    fs: int = 250
    channel_mask: int = 0x01
    batch_len: int = 10
    resolution: int = 24
    K: float = 1.0
    FORMAT = "<HHBBd"


BrthConfig = EcgConfig


@dataclasses.dataclass
class StreamCap(_FixedRecord):
    """EEG and ECG capability: rate bit mask (bit 0 250 Hz, bit 1 500 Hz)."""

    fs_mask: int = 0b11
    channel_count: int = 8
    batch_len: int = 10
    resolution: int = 24
    FORMAT = "<BBBB"


CAP_RATES = (250, 500)


def rates_of_cap_mask(mask: int) -> list[int]:
    return [rate for bit, rate in enumerate(CAP_RATES) if mask & (1 << bit)]


@dataclasses.dataclass
class ImuConfig:
    """IMU configuration. The set command carries the first 7 bytes; the get
    answer adds the accelerometer and gyroscope scale factors (23 bytes)."""

    channel_mask: int = 0x07
    fs: int = 100
    batch_len: int = 2
    acc_k: float = 1.0 / 4096
    gyro_k: float = 1.0 / 16.4
    SET_FORMAT = "<iHB"
    GET_FORMAT = "<iHBdd"

    def to_set_bytes(self) -> bytes:
        return _pack(self.SET_FORMAT, self.channel_mask, self.fs, self.batch_len)

    def to_bytes(self) -> bytes:
        return _pack(
            self.GET_FORMAT, self.channel_mask, self.fs, self.batch_len, self.acc_k, self.gyro_k
        )

    def apply_set_bytes(self, data: bytes) -> None:
        self.channel_mask, self.fs, self.batch_len = _unpack(self.SET_FORMAT, data)


@dataclasses.dataclass
class ImuCap(_FixedRecord):
    channel_mask: int = 0x07
    fs: int = 100
    sample_count: int = 10
    FORMAT = "<IHB"


@dataclasses.dataclass
class PpgConfig:
    mode: int = 2
    period: int = 1
    fs: int = 50
    batch_len: int = 5
    reserved: tuple[int, ...] = (0, 0, 0, 0, 0)
    FORMAT = "<BHHB5sx"

    def to_bytes(self) -> bytes:
        reserved = bytes(tuple(self.reserved)[:5]).ljust(5, b"\0")
        return _pack(self.FORMAT, self.mode, self.period, self.fs, self.batch_len, reserved)

    @classmethod
    def from_bytes(cls, data: bytes) -> "PpgConfig":
        mode, period, fs, batch_len, reserved = _unpack(cls.FORMAT, data)
        return cls(mode, period, fs, batch_len, tuple(reserved))


class PpgMode(enum.IntEnum):
    SPO2_AND_HR = 0
    PPG_RAW = 1
    PPG_AND_SPO2 = 2


# Bits of the firmware filter switch (50 Hz, 60 Hz, high pass, low pass).
FILTER_BITS = 0x0F
# Application-control bytes.
APP_STOP = 0x04
APP_CLOSE = 0x05
APP_OPEN = 0x06


def format_mac(mac: bytes) -> str:
    return ":".join(f"{byte:02X}" for byte in mac)


def parse_mac(text: str) -> bytes:
    parts = text.split(":")
    if len(parts) != 6:
        raise ValueError(f"a MAC has six groups: {text!r}")
    try:
        mac = bytes(int(part, 16) for part in parts)
    except ValueError as error:
        raise ValueError(f"bad MAC {text!r}") from error
    if any(len(part) != 2 for part in parts):
        raise ValueError(f"bad MAC {text!r}")
    return mac


SENSOR_SERVICE_16 = 0xFFD0
RFSTAR_SERVICE_DATA_16 = 0x1812


def advertised_service_data(chip: str, mac: bytes) -> tuple[int, bytes]:
    """The 16-bit service UUID and value of the service data a device
    advertises: the MAC under 0xFFD0 in order for TVZ, under 0x1812 in reverse
    order (and under nothing else) for RFSTAR."""
    if chip == TVZ:
        return SENSOR_SERVICE_16, bytes(mac)
    if chip == RFSTAR:
        return RFSTAR_SERVICE_DATA_16, bytes(reversed(mac))
    raise ValueError(f"unknown chip type {chip!r}")
