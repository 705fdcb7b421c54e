"""The device protocol's vocabulary and byte forms: enumerations, constants, the
configuration and capability records, requests and answers."""

import os
import subprocess
import sys
import textwrap

import pytest

import sensor
from sensor import armvale as A

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sensor.__file__)))


def test_loading_defines_the_names_in_order_and_starts_nothing():
    code = textwrap.dedent("""
        import threading
        before = {t.name for t in threading.enumerate()}
        from sensor import armvale
        names = [n for n in vars(armvale) if not n.startswith("__")]
        print(names[names.index("_TAG"):])
        print(sorted({t.name for t in threading.enumerate()} - before))
        print(armvale.kitbag.__name__, armvale.BLEChipType.__module__, armvale.BleakClient.__name__)
    """)
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd="/",
                            timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    own, threads, taken = result.stdout.splitlines()
    assert own == str([
        "_TAG", "_QUEUE_FULL_WAIT_TIMEOUT", "_BIN_RECOVERY_OFFSET_MAX", "_BIN_MIN_FREE_BYTES",
        "_MEM_FALLBACK_QUEUE_MAX", "Characteristic", "Command", "DataSubscription", "Kindtag", "SampleResolution",
        "SamplingRate", "CAP_FS_BITMASK_RATES", "decode_cap_fs_bitmask", "EmgRawDataConfig", "EmgRawDataCap",
        "EegRawDataConfig", "EegRawDataCap", "EcgRawDataConfig", "EcgRawDataCap", "ImuRawDataConfig",
        "BrthRawDataConfig", "PpgRawDataConfig", "Request", "ResponseCode", "Response", "Armvale", "_StopSignal",
        "_OffsetQueue", "_DataHandler", "_LinkWatch"])
    assert threads == "[]"
    assert taken == "sensor.kitbag sensor.peerstub BleakClient"


def test_constants():
    assert A._TAG == "Armvale"
    assert A._QUEUE_FULL_WAIT_TIMEOUT == 1.0
    assert (A._BIN_RECOVERY_OFFSET_MAX, A._MEM_FALLBACK_QUEUE_MAX) == (10000, 500)
    assert A._BIN_MIN_FREE_BYTES == 104857600
    assert tuple(A.CAP_FS_BITMASK_RATES) == (250, 500)


# --- enumerations ----------------------------------------------------------------------

COMMANDS = [
    ("GET_PROTOCOL_VERSION", 0x00), ("GET_FEATURE_MAP", 0x01), ("GET_DEVICE_NAME", 0x02),
    ("GET_MODEL_NUMBER", 0x03), ("GET_SERIAL_NUMBER", 0x04), ("GET_HW_REVISION", 0x05), ("GET_FW_REVISION", 0x06),
    ("GET_MANUFACTURER_NAME", 0x07), ("GET_BOOTLOADER_VERSION", 0x0A), ("GET_BATTERY_LEVEL", 0x08),
    ("GET_TEMPERATURE", 0x09), ("POWEROFF", 0x1D), ("SWITCH_TO_OAD", 0x1E), ("SYSTEM_RESET", 0x1F),
    ("SWITCH_SERVICE", 0x20), ("SET_LOG_LEVEL", 0x21), ("SET_LOG_MODULE", 0x22), ("PRINT_KERNEL_MSG", 0x23),
    ("MOTOR_CONTROL", 0x24), ("LED_CONTROL_TEST", 0x25), ("PACKAGE_ID_CONTROL", 0x26),
    ("SEND_TRAINING_PACKAGE", 0x27), ("GET_ACCELERATE_CAP", 0x30), ("SET_ACCELERATE_CONFIG", 0x31),
    ("GET_GYROSCOPE_CAP", 0x32), ("SET_GYROSCOPE_CONFIG", 0x33), ("GET_MAGNETOMETER_CAP", 0x34),
    ("SET_MAGNETOMETER_CONFIG", 0x35), ("GET_EULER_ANGLE_CAP", 0x36), ("SET_EULER_ANGLE_CONFIG", 0x37),
    ("QUATERNION_CAP", 0x38), ("QUATERNION_CONFIG", 0x39), ("GET_ROTATION_MATRIX_CAP", 0x3A),
    ("SET_ROTATION_MATRIX_CONFIG", 0x3B), ("GET_GESTURE_CAP", 0x3C), ("SET_GESTURE_CONFIG", 0x3D),
    ("GET_GESTURE_THRESHOLD", 0x47), ("SET_GESTURE_THRESHOLD", 0x48), ("GET_EMG_RAWDATA_CAP", 0x3E),
    ("SET_EMG_RAWDATA_CONFIG", 0x3F), ("GET_MOUSE_DATA_CAP", 0x40), ("SET_MOUSE_DATA_CONFIG", 0x41),
    ("GET_JOYSTICK_DATA_CAP", 0x42), ("SET_JOYSTICK_DATA_CONFIG", 0x43), ("GET_DEVICE_STATUS_CAP", 0x44),
    ("SET_DEVICE_STATUS_CONFIG", 0x45), ("GET_EMG_RAWDATA_CONFIG", 0x46), ("SET_DATA_NOTIF_SWITCH", 0x4F),
    ("SET_FUNCTION_SWITCH", 0x85), ("CMD_SET_TONARA_STATUS", 0x87), ("CMD_SET_APP_REMOTE_CMD", 0x89),
    ("CMD_GET_EEG_CONFIG", 0xA0), ("CMD_SET_EEG_CONFIG", 0xA1), ("CMD_GET_ECG_CONFIG", 0xA2),
    ("CMD_SET_ECG_CONFIG", 0xA3), ("CMD_GET_IMPEDANCE_CONFIG", 0xA4), ("CMD_SET_IMPEDANCE_CONFIG", 0xA5),
    ("CMD_GET_EEG_CAP", 0xA6), ("CMD_GET_ECG_CAP", 0xA7), ("CMD_GET_IMPEDANCE_CAP", 0xA8),
    ("CMD_GET_IMU_CONFIG", 0xAC), ("CMD_GET_IMU_CAP", 0xAB), ("CMD_SET_IMU_CONFIG", 0xAD),
    ("CMD_GET_BLE_MTU_INFO", 0xAE), ("CMD_GET_BRT_CONFIG", 0xB3), ("CMD_GET_PPG_CAP", 0xB5),
    ("CMD_GET_PPG_CONFIG", 0xB6), ("CMD_SET_PPG_CONFIG", 0xB7), ("CMD_SET_FRIMWARE_FILTER_SWITCH", 0xAA),
    ("CMD_GET_FRIMWARE_FILTER_SWITCH", 0xA9), ("MD_PARTIAL_DATA", 0xFF),
]

ENUMERATIONS = [
    (A.Command, COMMANDS),
    (A.ResponseCode, [("SUCCESS", 0), ("NOT_SUPPORT", 1), ("BAD_PARAM", 2), ("FAILED", 3), ("TIMEOUT", 4),
                      ("PARTIAL_PACKET", 0xFF)]),
    (A.DataSubscription, [
        ("OFF", 0x0), ("ACCELERATE", 0x1), ("GYROSCOPE", 0x2), ("MAGNETOMETER", 0x4), ("EULERANGLE", 0x8),
        ("QUATERNION", 0x10), ("ROTATIONMATRIX", 0x20), ("EMG_GESTURE", 0x40), ("EMG_RAW", 0x80),
        ("HID_MOUSE", 0x100), ("HID_JOYSTICK", 0x200), ("DEVICE_STATUS", 0x400), ("LOG", 0x800),
        ("DNF_TYPE_GEST_EXT", 0x1000), ("DNF_MAG_ANGLE_EXT", 0x2000), ("DNF_EEG", 0x10000), ("DNF_ECG", 0x20000),
        ("DNF_IMPEDANCE", 0x40000), ("DNF_IMU", 0x80000), ("DNF_ADS", 0x100000), ("DNF_BRTH", 0x200000),
        ("DNF_CONCAT_BLE", 0x80000000), ("DNF_PPG", 0x400000), ("ALL", 0xFFFFFFFF)]),
    (A.Kindtag, [("ACC", 1), ("GYO", 2), ("MAG", 3), ("EULER", 4), ("QUAT", 5), ("ROTA", 6), ("EMG_GEST", 7),
                 ("EMG_ADC", 8), ("HID_MOUSE", 9), ("HID_JOYSTICK", 10), ("DEV_STATUS", 11), ("LOG", 12),
                 ("PARTIAL", 255)]),
    (A.SampleResolution, [("BITS_8", 8), ("BITS_12", 12), ("BITS_16", 16), ("BITS_24", 24)]),
    (A.SamplingRate, [("HZ_50", 50), ("HZ_100", 100), ("Hz_200", 200), ("HZ_250", 250), ("HZ_400", 400),
                      ("HZ_500", 500), ("HZ_650", 650)]),
]


@pytest.mark.parametrize("enumeration, members", ENUMERATIONS, ids=lambda e: getattr(e, "__name__", ""))
def test_enumerations_list_their_members_in_definition_order(enumeration, members):
    assert [(m.name, m.value) for m in enumeration] == members
    for name, value in members:
        member = enumeration(value)
        assert member is enumeration[name] and member == value and isinstance(member, int)


def test_enumerations_refuse_values_without_member_and_work_as_integers():
    assert len(A.Command) == 71 and list(A.Command)[8] is A.Command.GET_BOOTLOADER_VERSION
    for enumeration, value in [(A.ResponseCode, 5), (A.Command, 0x0B), (A.Command, 0x4E), (A.Command, 0xB4),
                               (A.SamplingRate, 201), (A.Kindtag, 0)]:
        with pytest.raises(ValueError):
            enumeration(value)
    assert A.DataSubscription.DNF_EEG | A.DataSubscription.DNF_CONCAT_BLE == 0x80010000
    assert bytes([A.Command.SET_DATA_NOTIF_SWITCH]) == b"\x4f"
    assert A.Kindtag is not __import__("sensor.sigframe").sigframe.Kindtag


# --- records ------------------------------------------------------------------------------

def h(text):
    return bytes.fromhex(text)


# record, its bytes (to_bytes, and from_bytes back to an equal record)
GOLDEN = [
    (A.EmgRawDataConfig(), h("F401FF001008")),
    (A.EmgRawDataCap(1000, 0xFF, 8, 12), h("E803FF00080C")),
    (A.EegRawDataConfig(fs=250, channel_mask=15, batch_len=10, resolution=24, K=1.0),
     h("FA00" "0F00000000000000" "0A" "18" "000000000000F03F")),
    (A.EegRawDataCap(3, 8, 10, 24), h("03080A18")),
    (A.EcgRawDataConfig(), h("FA00" "0000" "10" "18" "0000000000000000")),
    (A.EcgRawDataCap(1, 1, 20, 24), h("0101" "14" "18")),
    (A.BrthRawDataConfig(25, 1, 5, 16, 0.5), h("1900" "0100" "05" "10" "000000000000E03F")),
    (A.PpgRawDataConfig(mode=1, period=40, fs=100, batch_len=5), h("01" "2800" "6400" "05" "0000000000" "00")),
    (A.PpgRawDataConfig(2, 1, 50, 4, [7, 9, 1, 2, 3]), h("02" "0100" "3200" "04" "0709010203" "00")),
]


@pytest.mark.parametrize("record, data", GOLDEN, ids=lambda v: type(v).__name__ if not isinstance(v, bytes) else "")
def test_records_encode_and_decode_byte_for_byte(record, data):
    assert record.to_bytes() == data
    back = type(record).from_bytes(data)
    assert back == record and type(back) is type(record)
    # Decoded integers are plain integers, not enumeration members.
    assert all(type(getattr(back, f)) in (int, float, list) for f in back.__match_args__)


def test_imu_configuration_writes_seven_bytes_and_reads_twenty_three():
    config = A.ImuRawDataConfig()
    config.channel_count, config.fs, config.batch_len = 7, 100, 10
    assert config.to_bytes() == h("07000000" "6400" "0A")
    assert A.ImuRawDataConfig(channel_count=-1).to_bytes()[:4] == h("FFFFFFFF")
    read = A.ImuRawDataConfig.from_bytes(h("FFFFFFFF6400" "0A" "000000000000E03F" "000000000000D03F"))
    assert (read.channel_count, read.fs, read.batch_len, read.accK, read.gyroK) == (-1, 100, 10, 0.5, 0.25)
    with pytest.raises(ValueError):
        A.ImuRawDataConfig.from_bytes(config.to_bytes())


def test_ppg_reserved_list_is_padded_cut_and_fresh_per_record():
    assert A.PpgRawDataConfig(reserved=[7, 9]).to_bytes()[6:11] == h("0709000000")
    assert A.PpgRawDataConfig(reserved=list(range(1, 8))).to_bytes() == h("000000000000" "0102030405" "00")
    one, two = A.PpgRawDataConfig(), A.PpgRawDataConfig(reserved=None)
    assert one.reserved == [0] * 5 and one.reserved is not two.reserved
    longer = A.PpgRawDataConfig.from_bytes(GOLDEN[7][1] + b"\xee\xff")
    assert longer == GOLDEN[7][0]


@pytest.mark.parametrize("record, size", [
    (A.EmgRawDataConfig, 6), (A.EmgRawDataCap, 6), (A.EegRawDataConfig, 20), (A.EegRawDataCap, 4),
    (A.EcgRawDataConfig, 14), (A.EcgRawDataCap, 4), (A.ImuRawDataConfig, 23), (A.BrthRawDataConfig, 14)])
def test_fixed_size_records_refuse_every_other_length(record, size):
    for length in (0, size - 1, size + 1):
        with pytest.raises(ValueError):
            record.from_bytes(bytes(length))
    with pytest.raises(TypeError):
        record.from_bytes(None)


def test_ppg_decoding_needs_twelve_bytes():
    for length in (11, 0):
        with pytest.raises(ValueError) as caught:
            A.PpgRawDataConfig.from_bytes(bytes(length))
        assert str(caught.value) == f"PPG config data too short: {length} bytes, expected 12"


@pytest.mark.parametrize("record, error", [
    (A.EmgRawDataConfig(fs=65536), OverflowError),
    (A.EmgRawDataConfig(batch_len=-1), OverflowError),
    (A.EegRawDataConfig(channel_mask=1 << 64), OverflowError),
    (A.EegRawDataConfig(channel_mask=(1 << 64) - 1, K="x"), TypeError),
    (A.ImuRawDataConfig(channel_count=1 << 31), OverflowError),
    (A.ImuRawDataConfig(channel_count=-(1 << 31) - 1), OverflowError),
    (A.PpgRawDataConfig(reserved=[0, 256]), OverflowError),
    (A.PpgRawDataConfig(reserved=None), None),
    (A.EcgRawDataConfig(fs=250.0), TypeError),
])
def test_values_that_do_not_fit_their_field_are_refused(record, error):
    if error is None:
        assert len(record.to_bytes()) == 12
        record.reserved = None
        error = TypeError
    with pytest.raises(error):
        record.to_bytes()


def test_records_are_plain_mutable_values():
    config = A.EmgRawDataConfig()
    assert (config.fs, config.channel_mask, config.batch_len, config.resolution) == (500, 255, 16, 8)
    assert config.fs is A.SamplingRate.HZ_500 and config.resolution is A.SampleResolution.BITS_8
    assert A.EcgRawDataConfig().fs is A.SamplingRate.HZ_250
    assert A.EcgRawDataConfig().resolution is A.SampleResolution.BITS_24
    assert A.EmgRawDataConfig(500, 255, 16, 8) == config != A.EmgRawDataCap(500, 255, 16, 8)
    config.batch_len = 32
    assert config != A.EmgRawDataConfig() and config.to_bytes()[4] == 32
    assert repr(A.EegRawDataCap(1, 2, 3, 4)) == "EegRawDataCap(fs=1, channel_count=2, batch_len=3, resolution=4)"
    with pytest.raises(TypeError):
        hash(config)
    with pytest.raises(TypeError):
        A.EmgRawDataConfig(1, 2, 3, 4, 5)


def test_requests_responses_and_characteristics():
    request = A.Request(A.Command.GET_BATTERY_LEVEL, True)
    assert (request.cmd, request.has_res, request.body) == (A.Command.GET_BATTERY_LEVEL, True, None)
    assert A.Request(cmd=0x4F, has_res=True, body=b"\0\0\0\0").body == b"\0\0\0\0"
    assert A.Response(A.ResponseCode.SUCCESS, A.Command.GET_FEATURE_MAP, b"") == \
        A.Response(0, 1, b"")
    characteristic = A.Characteristic("u", "s", ["d"])
    assert characteristic.descriptor_uuids == ["d"]
    for make in (lambda: A.Request(1), lambda: A.Response(0, 1), lambda: A.Characteristic("u", "s")):
        with pytest.raises(TypeError):
            make()


@pytest.mark.parametrize("mask, rates", [(0, []), (1, [250]), (2, [500]), (3, [250, 500]), (4, []),
                                         (255, [250, 500]), (-1, [250, 500])])
def test_capability_rate_masks(mask, rates):
    assert A.decode_cap_fs_bitmask(mask) == rates


# --- answers --------------------------------------------------------------------------------

@pytest.mark.parametrize("raw, code, cmd, data", [
    (b"", A.ResponseCode.SUCCESS, A.Command.GET_PROTOCOL_VERSION, b""),
    (b"\x00", A.ResponseCode.SUCCESS, A.Command.GET_PROTOCOL_VERSION, b""),
    (b"\xff\xff", A.ResponseCode.PARTIAL_PACKET, A.Command.MD_PARTIAL_DATA, b""),
    (b"\x01\x08\x00\x64" + bytes(300), A.ResponseCode.NOT_SUPPORT, A.Command.GET_BATTERY_LEVEL,
     b"\x00\x64" + bytes(300)),
])
def test_answers_parse_into_responses(raw, code, cmd, data):
    response = A.Armvale._parse_response(raw)
    assert (response.code, response.cmd, response.data) == (code, cmd, data)
    assert type(response.code) is A.ResponseCode and type(response.cmd) is A.Command


@pytest.mark.parametrize("raw, message", [(b"\x05\x08", "5 is not a valid ResponseCode"),
                                          (b"\x00\x0b", "11 is not a valid Command")])
def test_answers_with_unknown_codes_are_refused(raw, message):
    with pytest.raises(ValueError, match=message):
        A.Armvale._parse_response(raw)


def test_from_bytes_makes_a_record_of_the_class_it_is_called_on():
    class Tuned(A.EmgRawDataConfig):
        pass

    data = A.EmgRawDataConfig().to_bytes()
    assert type(Tuned.from_bytes(data)) is Tuned
    assert type(A.EmgRawDataConfig.from_bytes(data)) is A.EmgRawDataConfig
    assert Tuned.from_bytes(data).to_bytes() == data
