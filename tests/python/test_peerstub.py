import copy
import enum
import pickle

import pytest

from sensor import peerstub
from sensor.peerstub import BLEChipType, BLEDevice, DeviceInfo, DeviceStateEx

KINDS = ["Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg"]
LATER_KINDS = ["Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat", "Imu"]
FIELD_ORDER = (
    ["DeviceName", "ModelName", "HardwareVersion", "FirmwareVersion"]
    + [f"{k}{s}" for k in KINDS for s in ("ChannelCount", "SampleRate")]
    + ["EmgMaxSampleRate", "EegMaxSampleRate", "EcgMaxSampleRate"]
    + [f"{k}{s}" for k in LATER_KINDS for s in ("ChannelCount", "SampleRate")]
    + ["MTUSize", "ConnectionIntervalMs", "PeripheralLatency", "SupervisionTimeoutMs"]
)
TEXT_FIELDS = FIELD_ORDER[:4]
MAC = "C4:64:E3:D8:E1:2A"


def test_module_defines_records_in_order():
    names = [n for n in vars(peerstub) if not n.startswith("__")]
    assert names == ["DeviceInfo", "DeviceStateEx", "BLEChipType", "BLEDevice"]


def test_device_info_defaults_in_field_order():
    fields = vars(DeviceInfo())
    assert len(FIELD_ORDER) == 37
    assert list(fields) == FIELD_ORDER
    for name, value in fields.items():
        if name in TEXT_FIELDS:
            assert value == ""
        elif name == "ConnectionIntervalMs":
            assert type(value) is float and value == 0.0
        else:
            assert type(value) is int
            assert value == (-1 if name == "PeripheralLatency" else 0)


def test_device_info_map_is_a_fresh_snapshot():
    info = DeviceInfo()
    fields = vars(info)
    fields["MTUSize"] = 247
    assert info.MTUSize == 0
    assert vars(info) is not fields


def test_fresh_device_infos_share_nothing():
    first, second = DeviceInfo(), DeviceInfo()
    first.DeviceName = "probe"
    first.EegChannelCount = 8
    first.ConnectionIntervalMs = 7.5
    assert vars(second) == vars(DeviceInfo())


def test_device_info_fields_by_name():
    info = DeviceInfo()
    update = {"EegSampleRate": 500, "ModelName": "X8", "ConnectionIntervalMs": 15, "Unknown": 1}
    for name, value in update.items():
        if hasattr(info, name):
            setattr(info, name, value)
    assert getattr(info, "EegSampleRate") == 500
    assert info.ModelName == "X8"
    assert info.ConnectionIntervalMs == 15.0 and type(info.ConnectionIntervalMs) is float
    assert not hasattr(info, "Unknown")
    info.PeripheralLatency = True
    assert info.PeripheralLatency == 1 and type(info.PeripheralLatency) is int


@pytest.mark.parametrize(
    "name, value",
    [("DeviceName", None), ("DeviceName", b"probe"), ("EegSampleRate", 250.0),
     ("EegSampleRate", "250"), ("ConnectionIntervalMs", "7.5")],
)
def test_device_info_refuses_wrong_kind_and_keeps_value(name, value):
    info = DeviceInfo()
    before = getattr(info, name)
    with pytest.raises(TypeError, match=name):
        setattr(info, name, value)
    assert getattr(info, name) == before


def test_device_info_takes_no_arguments():
    with pytest.raises(TypeError):
        DeviceInfo(1)
    with pytest.raises(TypeError):
        DeviceInfo(DeviceName="x")


def test_records_compare_by_identity_with_default_repr():
    first, second = DeviceInfo(), DeviceInfo()
    assert first != second and first == first
    device = BLEDevice("probe", MAC, -60)
    assert device != BLEDevice("probe", MAC, -60)
    assert repr(device).startswith("<sensor.peerstub.BLEDevice object at ")
    assert repr(first).startswith("<sensor.peerstub.DeviceInfo object at ")


def test_device_info_crosses_processes_whole():
    info = DeviceInfo()
    for index, name in enumerate(FIELD_ORDER):
        if name in TEXT_FIELDS:
            setattr(info, name, f"{name}-\u00e9")
        elif name == "ConnectionIntervalMs":
            info.ConnectionIntervalMs = 48.75
        else:
            setattr(info, name, index * 1000 - 5)
    for clone in (pickle.loads(pickle.dumps(info)), copy.deepcopy(info)):
        assert type(clone) is DeviceInfo and clone is not info
        assert list(vars(clone).items()) == list(vars(info).items())


def test_ble_device_fields_and_truncated_rssi():
    device = BLEDevice("probe", MAC, -60.9)
    assert (device.Name, device.Address, device.RSSI) == ("probe", MAC, -60)
    assert type(device.RSSI) is int
    by_keyword = BLEDevice(rssi=-60, address=MAC, name="probe")
    assert (by_keyword.Name, by_keyword.Address, by_keyword.RSSI) == ("probe", MAC, -60)
    assert BLEDevice("p", MAC, True).RSSI == 1
    assert BLEDevice("p", MAC, 59.99).RSSI == 59


def test_ble_device_crosses_processes():
    clone = pickle.loads(pickle.dumps(BLEDevice("probe", MAC, -71)))
    assert (clone.Name, clone.Address, clone.RSSI) == ("probe", MAC, -71)


@pytest.mark.parametrize(
    "args, named",
    [
        ((None, MAC, -60), "name"),
        (("probe", MAC, "x"), "rssi"),
        ((None, None, "x"), "rssi"),  # rssi is checked first
        ((None, None, -60), "name"),  # then name
        (("probe", None, -60), "address"),
        (("probe", b"C4:64", -60), "address"),
        (("probe", MAC, None), "rssi"),
        (("probe", MAC, 1j), "rssi"),
    ],
)
def test_ble_device_argument_errors_name_the_argument(args, named):
    with pytest.raises(TypeError, match=rf"Argument '{named}' has incorrect type \(expected"):
        BLEDevice(*args)


def test_ble_device_refuses_str_subclass_and_passes_conversion_errors_on():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="'name'.*expected str, got Text"):
        BLEDevice(Text("probe"), MAC, 1)
    with pytest.raises(ValueError):
        BLEDevice("probe", MAC, float("nan"))


@pytest.mark.parametrize(
    "call",
    [lambda: BLEDevice("probe", MAC), lambda: BLEDevice("probe", MAC, 1, 2),
     lambda: BLEDevice("probe", MAC, rssi=1, strength=2)],
)
def test_ble_device_arity_and_keyword_errors(call):
    with pytest.raises(TypeError):
        call()


def test_enumerations_are_plain():
    assert [(m.name, m.value) for m in DeviceStateEx] == [
        ("Disconnected", 0), ("Connecting", 1), ("Connected", 2),
        ("Ready", 3), ("Disconnecting", 4), ("Invalid", 5)]
    assert [(m.name, m.value) for m in BLEChipType] == [("Unknown", -1), ("TVZ", 0), ("RFSTAR", 1)]
    assert isinstance(DeviceStateEx.Ready, enum.Enum)
    assert not isinstance(DeviceStateEx.Ready, int)
    assert DeviceStateEx.Ready != 3 and DeviceStateEx.Ready.value == 3


def test_enumeration_lookup_by_value():
    assert BLEChipType(-1) is BLEChipType.Unknown
    assert BLEChipType(0) is BLEChipType.TVZ
    assert DeviceStateEx(3) is DeviceStateEx.Ready
    assert DeviceStateEx["Ready"] is DeviceStateEx.Ready
    with pytest.raises(ValueError):
        BLEChipType(2)
    assert pickle.loads(pickle.dumps(BLEChipType.RFSTAR)) is BLEChipType.RFSTAR
