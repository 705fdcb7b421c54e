"""Device profiles from command-line specs.

A spec is a comma-separated list of ``key=value`` pairs, for example
``chip=RFSTAR,name=EMU-EMG,kinds=emg+gest+imu,emg_rate=1000``. Keys:

    chip            TVZ or RFSTAR (default: alternating, TVZ first)
    name, mac       advertised name and MAC (default EMU-<chip>-<n>, C0:EE:00:00:00:<n>)
    kinds           streams offered, joined by "+": emg gest eeg ecg impedance brth
                    imu euler quat acc gyro ppg magangle, and concat (concatenated frames);
                    without it, the default kinds of the chip type
    model, serial, firmware, manufacturer, bootloader, protocol
    hardware        "major.minor"
    battery, temperature
    impedance_ext   1: impedance packages of kind 22 (16-bit saturation)
    impedance_hz    impedance packages per second
    eeg_channels, eeg_rate, eeg_batch, eeg_bits
    ecg_rate, ecg_batch, ecg_bits
    emg_rate, emg_batch (package size of the first EMG generation), emg_mask
    brth_rate, brth_batch, brth_bits
    imu_rate, imu_batch, imu_quat (1: IMU packages carry the quaternion)
    ppg_mode (0 SpO2 only, 1 PPG only, 2 both), ppg_batch, ppg_rate
"""

from __future__ import annotations

from .protocol import CHIP_TYPES, MAX_FRAME_PAYLOAD, RFSTAR, TVZ, parse_mac
from .state import DeviceProfile, DeviceState

_INT_KEYS = {
    "battery", "temperature", "impedance_ext", "eeg_channels", "eeg_rate", "eeg_batch",
    "eeg_bits", "ecg_rate", "ecg_batch", "ecg_bits", "emg_rate", "emg_batch", "emg_mask",
    "brth_rate", "brth_batch", "brth_bits", "imu_rate", "imu_batch", "imu_quat", "ppg_mode",
    "ppg_batch", "ppg_rate",
}
_TEXT_KEYS = {"chip", "name", "mac", "kinds", "model", "serial", "firmware", "manufacturer",
              "bootloader", "protocol", "hardware", "impedance_hz"}


def default_chip(index: int, chip: str = "mixed") -> str:
    if chip == "mixed":
        return CHIP_TYPES[index % 2]
    return chip


def parse_device_spec(text: str, index: int, chip: str = "mixed") -> DeviceProfile:
    """The profile of device number ``index`` (from 0) described by ``text``."""
    values: dict[str, str] = {}
    for item in filter(None, (part.strip() for part in text.split(","))):
        key, sep, value = item.partition("=")
        key = key.strip()
        if not sep:
            raise ValueError(f"expected key=value, got {item!r}")
        if key not in _INT_KEYS | _TEXT_KEYS:
            raise ValueError(f"unknown key {key!r}")
        values[key] = value.strip()
    ints = {}
    for key in _INT_KEYS & values.keys():
        try:
            ints[key] = int(values[key], 0)
        except ValueError:
            raise ValueError(f"{key} takes a whole number, got {values[key]!r}") from None
    return build_profile(index, values, ints, chip)


def build_profile(index: int, text: dict, ints: dict, chip: str = "mixed") -> DeviceProfile:
    chip = text.get("chip", default_chip(index, chip)).upper()
    if chip not in CHIP_TYPES:
        raise ValueError(f"chip must be one of {', '.join(CHIP_TYPES)}, got {chip!r}")
    number = index + 1
    short = "TVZ" if chip == TVZ else "RFS"
    profile = DeviceProfile(
        chip=chip,
        name=text.get("name", f"EMU-{short}-{number}"),
        mac=parse_mac(text.get("mac", f"C0:EE:00:00:00:{number:02X}")),
        kinds=tuple(filter(None, text.get("kinds", "").split("+"))),
    )
    for key, field in (("model", "model"), ("serial", "serial"), ("firmware", "firmware"),
                       ("manufacturer", "manufacturer"), ("bootloader", "bootloader"),
                       ("protocol", "protocol_version")):
        if key in text:
            setattr(profile, field, text[key])
    if "hardware" in text:
        major, _, minor = text["hardware"].partition(".")
        profile.hardware = (int(major), int(minor or 0))
    if "impedance_hz" in text:
        profile.impedance_hz = float(text["impedance_hz"])
        if not profile.impedance_hz > 0:
            raise ValueError("impedance_hz must be > 0")
    for key in ("battery", "temperature"):
        if key in ints:
            setattr(profile, key, ints[key] & 0xFF)
    profile.impedance_ext = bool(ints.get("impedance_ext", 0))
    eeg = profile.eeg_config
    if "eeg_channels" in ints:
        profile.eeg_cap.channel_count = ints["eeg_channels"]
        eeg.channel_mask = (1 << ints["eeg_channels"]) - 1
    imu = profile.imu_config
    for config, options in (
        (eeg, (("eeg_rate", "fs"), ("eeg_batch", "batch_len"), ("eeg_bits", "resolution"))),
        (profile.ecg_config, (("ecg_rate", "fs"), ("ecg_batch", "batch_len"), ("ecg_bits", "resolution"))),
        (profile.emg_config, (("emg_rate", "fs"), ("emg_batch", "batch_len"), ("emg_mask", "channel_mask"))),
        (profile.brth_config, (("brth_rate", "fs"), ("brth_batch", "batch_len"), ("brth_bits", "resolution"))),
        (imu, (("imu_rate", "fs"), ("imu_batch", "batch_len"))),
    ):
        for key, field in options:
            if key in ints:
                setattr(config, field, ints[key])
    if "imu_quat" in ints:
        imu.channel_mask = 0x07 if ints["imu_quat"] else 0x03
        profile.imu_cap.channel_mask = imu.channel_mask
    ppg = profile.ppg_config
    ppg.mode = ints.get("ppg_mode", ppg.mode)
    ppg.batch_len = ints.get("ppg_batch", ppg.batch_len)
    ppg.fs = ints.get("ppg_rate", ppg.fs)
    check_profile(profile)
    return profile


def check_profile(profile: DeviceProfile) -> None:
    """Refuse a profile whose packages cannot be sent."""
    state = DeviceState(profile)
    for layout in state.all_layouts():
        if layout.sample_rate <= 0:
            raise ValueError(f"{profile.name}: stream {layout.name} needs a rate > 0")
        try:
            size = len(layout.build(0))
        except ValueError as error:
            raise ValueError(f"{profile.name}: stream {layout.name}: {error}") from None
        if size > MAX_FRAME_PAYLOAD:
            raise ValueError(
                f"{profile.name}: a {layout.name} package of {size} bytes does not fit a "
                f"frame ({MAX_FRAME_PAYLOAD} bytes at most); use fewer samples per package"
            )


def check_fleet(profiles: list[DeviceProfile]) -> None:
    macs = [p.mac for p in profiles]
    if len(set(macs)) != len(macs):
        raise ValueError("two devices have the same MAC")


def default_profiles(count: int, chip: str = "mixed", start: int = 0) -> list[DeviceProfile]:
    if chip != "mixed" and chip not in CHIP_TYPES:
        raise ValueError(f"chip must be mixed, {TVZ} or {RFSTAR}")
    return [build_profile(start + i, {}, {}, chip) for i in range(count)]
