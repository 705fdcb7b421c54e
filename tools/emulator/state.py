"""One simulated device's identity, configuration and command handling.

``DeviceProfile`` is what a device is (identity, streams it offers, initial
configuration); ``DeviceState`` is what it holds while running. The state
answers each request with the response bytes and tells its owner about side
effects (a new subscription mask, power off, reset) through ``Reply.effect``.
It also turns the current configuration into the layouts of the streams that
the subscription mask selects. No Bluetooth here.
"""

from __future__ import annotations

import collections
import copy
import dataclasses
import time

from . import packages as pk
from .protocol import (
    APP_CLOSE,
    APP_OPEN,
    APP_STOP,
    CHIP_TYPES,
    LEGACY_EMG_PREFIXES,
    MAX_FRAME_PAYLOAD,
    RFSTAR,
    TVZ,
    BrthConfig,
    Command,
    DataSubscription as Sub,
    EcgConfig,
    EegConfig,
    EmgCap,
    EmgConfig,
    FILTER_BITS,
    Feature,
    IMU_QAT6,
    ImuCap,
    ImuConfig,
    Kind,
    PpgConfig,
    PpgMode,
    RecordError,
    ResponseCode,
    StreamCap,
    encode_response,
    format_mac,
    parse_request,
    rates_of_cap_mask,
)

# Stream names a profile can offer, with the feature bit that announces each.
STREAM_FEATURES = {
    "emg": Feature.EMG,
    "gest": Feature.GEST,
    "eeg": Feature.EEG,
    "ecg": Feature.ECG,
    "impedance": Feature.IMPEDANCE,
    "brth": Feature.BRTH,
    "imu": Feature.IMU,
    "euler": Feature.EULER,
    "quat": Feature.QUAT,
    "acc": Feature.ACC,
    "gyro": Feature.GYRO,
    "ppg": Feature.PPG,
    "magangle": Feature.MAGANG,
    "concat": Feature.CONCAT_BLE,
}

DEFAULT_KINDS = {
    TVZ: ("eeg", "ecg", "impedance", "imu", "concat"),
    RFSTAR: ("emg", "gest", "imu"),
}

# The subscription bit that asks for each stream.
STREAM_BITS = {
    "emg": Sub.EMG_RAW,
    "gest": Sub.DNF_TYPE_GEST_EXT,
    "eeg": Sub.DNF_EEG,
    "ecg": Sub.DNF_ECG,
    "impedance": Sub.DNF_IMPEDANCE,
    "brth": Sub.DNF_BRTH,
    "imu": Sub.DNF_IMU,
    "euler": Sub.EULERANGLE,
    "quat": Sub.QUATERNION,
    "acc": Sub.ACCELERATE,
    "gyro": Sub.GYROSCOPE,
    "ppg": Sub.DNF_PPG,
    "magangle": Sub.DNF_MAG_ANGLE_EXT,
}

HISTORY_LENGTH = 256


@dataclasses.dataclass
class DeviceProfile:
    """What a simulated device is. Every field has a usable default."""

    chip: str = TVZ
    name: str = "EMU-1"
    mac: bytes = bytes.fromhex("C0EE00000001")
    kinds: tuple[str, ...] = ()
    model: str = "EMU-MODEL"
    serial: str = "EMU0000001"
    hardware: tuple[int, int] = (1, 2)
    firmware: str = "3.4.5"
    manufacturer: str = "Emulated Sensors"
    bootloader: str = "1.0.0"
    protocol_version: str = "2.1"
    battery: int = 87
    temperature: int = 31
    impedance_ext: bool = False
    impedance_hz: float = 1.0
    emg_config: EmgConfig = dataclasses.field(default_factory=EmgConfig)
    emg_cap: EmgCap = dataclasses.field(
        default_factory=lambda: EmgCap(fs=1000, channel_mask=0xFF, batch_len=16, resolution=0)
    )
    eeg_config: EegConfig = dataclasses.field(default_factory=EegConfig)
    eeg_cap: StreamCap = dataclasses.field(default_factory=StreamCap)
    ecg_config: EcgConfig = dataclasses.field(default_factory=EcgConfig)
    ecg_cap: StreamCap = dataclasses.field(default_factory=lambda: StreamCap(channel_count=1))
    brth_config: BrthConfig = dataclasses.field(
        default_factory=lambda: BrthConfig(fs=25, channel_mask=1, batch_len=5, resolution=24,
                                           K=0.5)
    )
    imu_config: ImuConfig = dataclasses.field(default_factory=ImuConfig)
    imu_cap: ImuCap = dataclasses.field(default_factory=ImuCap)
    ppg_config: PpgConfig = dataclasses.field(default_factory=PpgConfig)

    def __post_init__(self) -> None:
        if self.chip not in CHIP_TYPES:
            raise ValueError(f"chip type must be one of {CHIP_TYPES}, not {self.chip!r}")
        if len(self.mac) != 6:
            raise ValueError("a MAC has 6 bytes")
        if not self.kinds:
            self.kinds = DEFAULT_KINDS[self.chip]
        unknown = set(self.kinds) - set(STREAM_FEATURES)
        if unknown:
            raise ValueError(
                f"unknown kinds {sorted(unknown)}; known: {', '.join(STREAM_FEATURES)}"
            )
        self.kinds = tuple(dict.fromkeys(self.kinds))

    @property
    def feature_map(self) -> int:
        features = 0
        for kind in self.kinds:
            features |= STREAM_FEATURES[kind]
        return features

    @property
    def new_generation(self) -> bool:
        """Devices without concatenated frames whose name starts with a legacy
        prefix speak the first EMG generation; every other device the new one."""
        if "concat" in self.kinds:
            return True
        return not self.name.startswith(LEGACY_EMG_PREFIXES)

    @property
    def mac_text(self) -> str:
        return format_mac(self.mac)


@dataclasses.dataclass
class Reply:
    """A request's outcome: the response bytes (None: no answer) and an effect
    for the owner: "mask", "power_off" or "reset"."""

    response: bytes | None
    effect: str | None = None


class DeviceState:
    """Mutable state of one running device."""

    def __init__(self, profile: DeviceProfile) -> None:
        self.profile = profile
        self.att_mtu = 23
        self.history: collections.deque = collections.deque(maxlen=HISTORY_LENGTH)
        self.command_count = 0
        self._restore()

    def _restore(self) -> None:
        p = self.profile
        self.name = p.name
        self.battery = p.battery
        self.temperature = p.temperature
        self.emg_config = copy.deepcopy(p.emg_config)
        self.eeg_config = copy.deepcopy(p.eeg_config)
        self.ecg_config = copy.deepcopy(p.ecg_config)
        self.brth_config = copy.deepcopy(p.brth_config)
        self.imu_config = copy.deepcopy(p.imu_config)
        self.ppg_config = copy.deepcopy(p.ppg_config)
        # The first EMG generation keeps the package size it reports at start.
        self.legacy_emg_batch = p.emg_config.batch_len
        self.subscription = 0
        self.filters = 0
        self.function_switch = 0
        self.package_id = False
        self.led = False
        self.motor = False
        self.log_level = 0
        self.mode = 0
        self.app_control = 0

    def reset(self) -> None:
        self._restore()
        self.history.clear()
        self.command_count = 0

    # ------------------------------------------------------------- queries
    def has(self, kind: str) -> bool:
        return kind in self.profile.kinds

    @property
    def concat_frames(self) -> bool:
        """Concatenated frames are used when asked for and offered."""
        return self.has("concat") and bool(self.subscription & Sub.DNF_CONCAT_BLE)

    def snapshot(self) -> dict:
        return {
            "name": self.name,
            "mac": self.profile.mac_text,
            "chip": self.profile.chip,
            "kinds": list(self.profile.kinds),
            "feature_map": self.profile.feature_map,
            "new_generation": self.profile.new_generation,
            "subscription": self.subscription,
            "filters": self.filters,
            "function_switch": self.function_switch,
            "package_id": self.package_id,
            "battery": self.battery,
            "mode": self.mode,
            "app_control": self.app_control,
            "att_mtu": self.att_mtu,
            "commands": self.command_count,
            "emg_config": dataclasses.asdict(self.emg_config),
            "eeg_config": dataclasses.asdict(self.eeg_config),
            "ecg_config": dataclasses.asdict(self.ecg_config),
            "imu_config": dataclasses.asdict(self.imu_config),
            "ppg_config": dataclasses.asdict(self.ppg_config),
            "streams": [layout.name for layout in self.stream_layouts()],
        }

    # ------------------------------------------------------------ commands
    def handle(self, data: bytes) -> Reply:
        """Answer one written request."""
        request = parse_request(data)
        if request is None:
            return Reply(None)
        self.note_request(data)
        code, body = request.code, request.body
        handler = _HANDLERS.get(code)
        if handler is None:
            return Reply(encode_response(ResponseCode.NOT_SUPPORT, code))
        try:
            return handler(self, code, body)
        except RecordError:
            return Reply(encode_response(ResponseCode.BAD_PARAM, code))

    def note_request(self, data: bytes, refused: bool = False) -> None:
        self.command_count += 1
        entry = {"t": time.time(), "request": bytes(data).hex()}
        if refused:
            entry["refused"] = True
        self.history.append(entry)

    def _ok(self, code: int, data: bytes = b"", effect: str | None = None) -> Reply:
        return Reply(encode_response(ResponseCode.SUCCESS, code, data), effect)

    def _refuse(self, code: int, why: ResponseCode = ResponseCode.NOT_SUPPORT) -> Reply:
        return Reply(encode_response(why, code))

    def _text(self, code: int, _body: bytes) -> Reply:
        p = self.profile
        text = {
            Command.GET_PROTOCOL_VERSION: p.protocol_version,
            Command.GET_DEVICE_NAME: self.name,
            Command.GET_MODEL_NUMBER: p.model,
            Command.GET_SERIAL_NUMBER: p.serial,
            Command.GET_FW_REVISION: p.firmware,
            Command.GET_MANUFACTURER_NAME: p.manufacturer,
            Command.GET_BOOTLOADER_VERSION: p.bootloader,
        }[code]
        return self._ok(code, text.encode())

    def _feature_map(self, code: int, _body: bytes) -> Reply:
        return self._ok(code, self.profile.feature_map.to_bytes(4, "little"))

    def _hardware(self, code: int, _body: bytes) -> Reply:
        return self._ok(code, bytes(self.profile.hardware))

    def _battery(self, code: int, _body: bytes) -> Reply:
        return self._ok(code, bytes((self.battery & 0xFF,)))

    def _temperature(self, code: int, _body: bytes) -> Reply:
        return self._ok(code, bytes((self.temperature & 0xFF,)))

    def _power_off(self, _code: int, _body: bytes) -> Reply:
        return Reply(None, "power_off")

    def _system_reset(self, _code: int, _body: bytes) -> Reply:
        return Reply(None, "reset")

    def _one_byte(self, code: int, body: bytes) -> Reply:
        if len(body) != 1:
            return self._refuse(code, ResponseCode.BAD_PARAM)
        value = body[0]
        if code == Command.SET_LOG_LEVEL:
            self.log_level = value
        elif code == Command.MOTOR_CONTROL:
            self.motor = bool(value)
        elif code == Command.LED_CONTROL_TEST:
            self.led = bool(value)
        elif code == Command.PACKAGE_ID_CONTROL:
            self.package_id = bool(value)
        elif code == Command.SET_FUNCTION_SWITCH:
            self.function_switch = value
        elif code == Command.CMD_SET_FRIMWARE_FILTER_SWITCH:
            self.filters = value & FILTER_BITS
        return self._ok(code)

    def _get_filters(self, code: int, _body: bytes) -> Reply:
        return self._ok(code, bytes((self.filters,)))

    def _mode(self, code: int, body: bytes) -> Reply:
        if len(body) != 1:
            return self._refuse(code, ResponseCode.BAD_PARAM)
        self.mode = body[0]
        return self._ok(code, body)

    def _app_control(self, code: int, body: bytes) -> Reply:
        if len(body) != 1 or body[0] not in (APP_STOP, APP_CLOSE, APP_OPEN):
            return self._refuse(code, ResponseCode.BAD_PARAM)
        self.app_control = body[0]
        return self._ok(code, body)

    def _subscription(self, code: int, body: bytes) -> Reply:
        if len(body) != 4:
            return self._refuse(code, ResponseCode.BAD_PARAM)
        self.subscription = int.from_bytes(body, "little")
        return self._ok(code, effect="mask")

    def _mtu_info(self, code: int, _body: bytes) -> Reply:
        return self._ok(code, self.att_mtu.to_bytes(2, "little"))

    def _emg(self, code: int, body: bytes) -> Reply:
        if not self.has("emg"):
            return self._refuse(code)
        if code == Command.GET_EMG_RAWDATA_CONFIG:
            return self._ok(code, self.emg_config.to_bytes())
        if code == Command.GET_EMG_RAWDATA_CAP:
            return self._ok(code, self.profile.emg_cap.to_bytes())
        config = EmgConfig.from_bytes(body)
        if config.fs <= 0:
            return self._refuse(code, ResponseCode.BAD_PARAM)
        self.emg_config = config
        return self._ok(code, effect="config")

    def _eeg(self, code: int, body: bytes) -> Reply:
        if not self.has("eeg"):
            return self._refuse(code)
        if code == Command.CMD_GET_EEG_CONFIG:
            return self._ok(code, self.eeg_config.to_bytes())
        if code == Command.CMD_GET_EEG_CAP:
            return self._ok(code, self.profile.eeg_cap.to_bytes())
        config = EegConfig.from_bytes(body)
        if config.fs not in rates_of_cap_mask(self.profile.eeg_cap.fs_mask):
            return self._refuse(code, ResponseCode.BAD_PARAM)
        return self._set_checked(code, "eeg_config", config)

    def _ecg(self, code: int, body: bytes) -> Reply:
        if not self.has("ecg"):
            return self._refuse(code)
        if code == Command.CMD_GET_ECG_CONFIG:
            return self._ok(code, self.ecg_config.to_bytes())
        if code == Command.CMD_GET_ECG_CAP:
            return self._ok(code, self.profile.ecg_cap.to_bytes())
        config = EcgConfig.from_bytes(body)
        if config.fs not in rates_of_cap_mask(self.profile.ecg_cap.fs_mask):
            return self._refuse(code, ResponseCode.BAD_PARAM)
        return self._set_checked(code, "ecg_config", config)

    def _brth(self, code: int, _body: bytes) -> Reply:
        if not self.has("brth"):
            return self._refuse(code)
        return self._ok(code, self.brth_config.to_bytes())

    def _imu(self, code: int, body: bytes) -> Reply:
        if not self.has("imu"):
            return self._refuse(code)
        if code == Command.CMD_GET_IMU_CAP:
            return self._ok(code, self.profile.imu_cap.to_bytes())
        if code == Command.CMD_GET_IMU_CONFIG:
            return self._ok(code, self.imu_config.to_bytes())
        config = copy.deepcopy(self.imu_config)
        config.apply_set_bytes(body)
        if config.fs <= 0 or config.batch_len <= 0:
            return self._refuse(code, ResponseCode.BAD_PARAM)
        return self._set_checked(code, "imu_config", config)

    def _ppg(self, code: int, body: bytes) -> Reply:
        if not self.has("ppg"):
            return self._refuse(code)
        if code == Command.CMD_GET_PPG_CONFIG:
            return self._ok(code, self.ppg_config.to_bytes())
        config = PpgConfig.from_bytes(body)
        if config.mode not in tuple(PpgMode) or config.fs <= 0 or config.batch_len <= 0:
            return self._refuse(code, ResponseCode.BAD_PARAM)
        return self._set_checked(code, "ppg_config", config)

    def _set_checked(self, code: int, field: str, config) -> Reply:
        """Take a new stream configuration unless its packages would not fit a frame."""
        old = getattr(self, field)
        setattr(self, field, config)
        if any(_package_size(layout) > MAX_FRAME_PAYLOAD for layout in self.all_layouts()):
            setattr(self, field, old)
            return self._refuse(code, ResponseCode.BAD_PARAM)
        return self._ok(code, effect="config")

    # ------------------------------------------------------------- streams
    def stream_layouts(self, mask: int | None = None) -> list[pk.StreamLayout]:
        """Layouts of the streams that ``mask`` (default: the subscription) asks for."""
        mask = self.subscription if mask is None else mask
        return [
            layout
            for layout in self.all_layouts()
            if mask & STREAM_BITS[_LAYOUT_STREAM[layout.name]]
        ]

    def all_layouts(self) -> list[pk.StreamLayout]:
        """Layouts of every stream the device offers, with its current configuration."""
        layouts = []
        for kind in self.profile.kinds:
            maker = _LAYOUT_MAKERS.get(kind)
            if maker is not None:
                layouts.extend(maker(self))
        return [layout for layout in layouts if layout.samples_per_package > 0]

    def _emg_layouts(self) -> list[pk.StreamLayout]:
        new = self.profile.new_generation
        config = self.emg_config
        if new:
            samples = 15 if self.has("concat") else 8
        else:
            samples = self.legacy_emg_batch
        index_length, resolution = (2, 0) if new else (1, 7)
        channels = pk.carried_channels(8, config.channel_mask)
        return [_sample_layout("emg", Kind.EMG, index_length, samples, config.fs, channels,
                               resolution)]

    def _gesture_layouts(self) -> list[pk.StreamLayout]:
        new = self.profile.new_generation
        emg_rate = self.emg_config.fs if self.has("emg") else 500
        if new:
            rate = emg_rate / 32
        elif "armvalepro" in self.profile.model.replace(" ", "").lower():
            rate = emg_rate / 16
        else:
            rate = 40.0
        index_length = 2 if new else 1
        return [pk.gesture_layout(index_length, rate)]

    def _eeg_layouts(self) -> list[pk.StreamLayout]:
        c = self.eeg_config
        channels = pk.carried_channels(self.profile.eeg_cap.channel_count, c.channel_mask)
        return [_sample_layout("eeg", Kind.EEG, 2, c.batch_len, c.fs, channels, c.resolution)]

    def _ecg_layouts(self) -> list[pk.StreamLayout]:
        c = self.ecg_config
        channels = pk.carried_channels(1, c.channel_mask)
        return [_sample_layout("ecg", Kind.ECG, 2, c.batch_len, c.fs, channels, c.resolution)]

    def _brth_layouts(self) -> list[pk.StreamLayout]:
        c = self.brth_config
        channels = pk.carried_channels(1, c.channel_mask)
        return [_sample_layout("brth", Kind.BRTH, 2, c.batch_len, c.fs, channels, c.resolution)]

    def impedance_channels(self) -> int:
        count = 0
        if self.has("eeg"):
            count += self.profile.eeg_cap.channel_count
        if self.has("ecg"):
            count += 1
        if self.has("emg"):
            count += 8
        return count

    def _impedance_layouts(self) -> list[pk.StreamLayout]:
        kind = Kind.IMPEDANCE_EXT if self.profile.impedance_ext else Kind.IMPEDANCE
        channels = self.impedance_channels()
        return [pk.impedance_layout(kind, channels, self.profile.impedance_hz)]

    def _imu_layouts(self) -> list[pk.StreamLayout]:
        c = self.imu_config
        return [pk.imu_layout(c.batch_len, c.fs, bool(c.channel_mask & IMU_QAT6))]

    def _motion_rate(self) -> float:
        return 40.0 if self.profile.new_generation else 50.0

    def _acc_layouts(self) -> list[pk.StreamLayout]:
        return [_sample_layout("acc", Kind.ACC, 1, 1, self._motion_rate(), [0, 1, 2], 31)]

    def _gyro_layouts(self) -> list[pk.StreamLayout]:
        return [_sample_layout("gyro", Kind.GYRO, 1, 1, self._motion_rate(), [0, 1, 2], 31)]

    def _euler_layouts(self) -> list[pk.StreamLayout]:
        return [_sample_layout("euler", Kind.EULER, 1, 1, self._motion_rate(), [0, 1, 2], 32)]

    def _quat_layouts(self) -> list[pk.StreamLayout]:
        return [_sample_layout("quat", Kind.QUATERNION, 1, 1, self._motion_rate(),
                               [0, 1, 2, 3], 32)]

    def _ppg_layouts(self) -> list[pk.StreamLayout]:
        c = self.ppg_config
        layouts = []
        if c.mode in (PpgMode.PPG_RAW, PpgMode.PPG_AND_SPO2):
            layouts.append(_sample_layout("ppg", Kind.PPG, 2, c.batch_len, c.fs, [0, 1], 24,
                                          signed=False))
        if c.mode in (PpgMode.SPO2_AND_HR, PpgMode.PPG_AND_SPO2) and c.period > 0:
            layouts.append(_sample_layout("spo2", Kind.SPO2, 2, 1, c.period, [0, 1], 17))
        return layouts

    def _mag_angle_layouts(self) -> list[pk.StreamLayout]:
        return [_sample_layout("magangle", Kind.MAG_ANGLE, 2, 1, 40.0, [0], 8, signed=False,
                               pad=1)]


_sample_layout = pk.sample_layout


def _package_size(layout: pk.StreamLayout) -> int:
    return layout.package_size


# Which subscription stream name each layout belongs to (spo2 rides on ppg).
_LAYOUT_STREAM = {name: name for name in STREAM_BITS} | {"spo2": "ppg"}

_LAYOUT_MAKERS = {
    "emg": DeviceState._emg_layouts,
    "gest": DeviceState._gesture_layouts,
    "eeg": DeviceState._eeg_layouts,
    "ecg": DeviceState._ecg_layouts,
    "impedance": DeviceState._impedance_layouts,
    "brth": DeviceState._brth_layouts,
    "imu": DeviceState._imu_layouts,
    "euler": DeviceState._euler_layouts,
    "quat": DeviceState._quat_layouts,
    "acc": DeviceState._acc_layouts,
    "gyro": DeviceState._gyro_layouts,
    "ppg": DeviceState._ppg_layouts,
    "magangle": DeviceState._mag_angle_layouts,
}

_TEXT = DeviceState._text
_ONE = DeviceState._one_byte
_HANDLERS = {
    Command.GET_PROTOCOL_VERSION: _TEXT,
    Command.GET_FEATURE_MAP: DeviceState._feature_map,
    Command.GET_DEVICE_NAME: _TEXT,
    Command.GET_MODEL_NUMBER: _TEXT,
    Command.GET_SERIAL_NUMBER: _TEXT,
    Command.GET_HW_REVISION: DeviceState._hardware,
    Command.GET_FW_REVISION: _TEXT,
    Command.GET_MANUFACTURER_NAME: _TEXT,
    Command.GET_BOOTLOADER_VERSION: _TEXT,
    Command.GET_BATTERY_LEVEL: DeviceState._battery,
    Command.GET_TEMPERATURE: DeviceState._temperature,
    Command.POWEROFF: DeviceState._power_off,
    Command.SYSTEM_RESET: DeviceState._system_reset,
    Command.SET_LOG_LEVEL: _ONE,
    Command.MOTOR_CONTROL: _ONE,
    Command.LED_CONTROL_TEST: _ONE,
    Command.PACKAGE_ID_CONTROL: _ONE,
    Command.SET_FUNCTION_SWITCH: _ONE,
    Command.CMD_SET_FRIMWARE_FILTER_SWITCH: _ONE,
    Command.CMD_GET_FRIMWARE_FILTER_SWITCH: DeviceState._get_filters,
    Command.CMD_SET_TONARA_STATUS: DeviceState._mode,
    Command.CMD_SET_APP_REMOTE_CMD: DeviceState._app_control,
    Command.SET_DATA_NOTIF_SWITCH: DeviceState._subscription,
    Command.CMD_GET_BLE_MTU_INFO: DeviceState._mtu_info,
    Command.GET_EMG_RAWDATA_CAP: DeviceState._emg,
    Command.GET_EMG_RAWDATA_CONFIG: DeviceState._emg,
    Command.SET_EMG_RAWDATA_CONFIG: DeviceState._emg,
    Command.CMD_GET_EEG_CONFIG: DeviceState._eeg,
    Command.CMD_GET_EEG_CAP: DeviceState._eeg,
    Command.CMD_SET_EEG_CONFIG: DeviceState._eeg,
    Command.CMD_GET_ECG_CONFIG: DeviceState._ecg,
    Command.CMD_GET_ECG_CAP: DeviceState._ecg,
    Command.CMD_SET_ECG_CONFIG: DeviceState._ecg,
    Command.CMD_GET_BRT_CONFIG: DeviceState._brth,
    Command.CMD_GET_IMU_CAP: DeviceState._imu,
    Command.CMD_GET_IMU_CONFIG: DeviceState._imu,
    Command.CMD_SET_IMU_CONFIG: DeviceState._imu,
    Command.CMD_GET_PPG_CONFIG: DeviceState._ppg,
    Command.CMD_SET_PPG_CONFIG: DeviceState._ppg,
}
