import array
import random

import pytest

from sensor.kitbag import calc_crc8, crc16_cal


def bitwise_crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def bitwise_crc16_swapped(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return ((crc & 0xFF) << 8) | (crc >> 8)


def byte_forms(raw):
    return [raw, bytearray(raw), list(raw), tuple(raw), memoryview(raw), array.array("B", raw)]


@pytest.mark.parametrize(
    "raw, crc8, crc16",
    [(b"123456789", 0xF4, 0x374B), (b"abc", 0x5F, 0x4957), (b"", 0, 0xFFFF)],
)
def test_check_values_in_every_byte_form(raw, crc8, crc16):
    for data in byte_forms(raw):
        assert calc_crc8(data) == crc8
        assert crc16_cal(data, len(raw)) == crc16


@pytest.mark.parametrize("size", [1, 7, 8, 9, 63, 64, 1000, 70_000])
def test_matches_bitwise_reference(size):
    raw = random.Random(size).randbytes(size)
    assert calc_crc8(raw) == bitwise_crc8(raw)
    assert crc16_cal(raw, size) == bitwise_crc16_swapped(raw)
    assert calc_crc8(list(raw)) == calc_crc8(raw)
    assert crc16_cal(list(raw), size) == crc16_cal(raw, size)


def test_keywords_and_argument_count():
    assert calc_crc8(data=b"abc") == 0x5F
    assert crc16_cal(iLen=3, data=b"abc") == 0x4957
    for call in (lambda: calc_crc8(), lambda: calc_crc8(b"a", b"b"), lambda: calc_crc8(buf=b"a"),
                 lambda: crc16_cal(b"abc"), lambda: crc16_cal(b"abc", 3, 3),
                 lambda: crc16_cal(b"abc", ilen=3)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("data", byte_forms(b"123456789"))
def test_crc16_length_bounds(data):
    assert crc16_cal(data, 4) == crc16_cal(b"1234", 4)
    assert crc16_cal(data, True) == crc16_cal(b"1", 1)
    assert crc16_cal(data, 0) == 0xFFFF
    assert crc16_cal(data, -5) == 0xFFFF
    with pytest.raises(IndexError):
        crc16_cal(data, 10)
    with pytest.raises(IndexError):
        crc16_cal(data, 2**80)


def test_no_byte_is_covered_below_one():
    assert crc16_cal(None, 0) == 0xFFFF
    assert crc16_cal([object()], -(2**80)) == 0xFFFF


@pytest.mark.parametrize(
    "call",
    [
        lambda: calc_crc8([0x31, 2.0]),
        lambda: calc_crc8([0x31, None]),
        lambda: calc_crc8("123456789"),
        lambda: calc_crc8(None),
        lambda: calc_crc8(memoryview(b"12").cast("c")),
        lambda: crc16_cal([0x31, "2"], 2),
        lambda: crc16_cal(b"123", 2.0),
        lambda: crc16_cal(b"123", "2"),
        lambda: crc16_cal(b"123", None),
    ],
)
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_bad_item_before_end_fails_first():
    # The item is reached before the end of the list, so it decides the error.
    with pytest.raises(TypeError):
        crc16_cal([1, "x"], 5)


def test_items_outside_byte_range_use_their_low_byte():
    assert calc_crc8([0x131, -1, 2**70 + 7]) == calc_crc8(bytes([0x31, 0xFF, 7]))
    assert crc16_cal([0x131, -1, 2**70 + 7], 3) == crc16_cal(bytes([0x31, 0xFF, 7]), 3)


def test_non_byte_buffers_are_read_by_item():
    wide = array.array("i", [0x31, 0x132, -1])
    assert calc_crc8(wide) == calc_crc8(bytes([0x31, 0x32, 0xFF]))
    assert crc16_cal(wide, 3) == crc16_cal(bytes([0x31, 0x32, 0xFF]), 3)
    strided = memoryview(b"1a2b3c")[::2]
    assert calc_crc8(strided) == calc_crc8(b"123")
    with pytest.raises(IndexError):
        crc16_cal(strided, 4)
    signed = memoryview(bytes([0x31, 0xFF])).cast("b")
    assert calc_crc8(signed) == calc_crc8(bytes([0x31, 0xFF]))
