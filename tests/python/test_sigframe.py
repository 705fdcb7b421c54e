"""Data blocks, samples and the data-kind enumeration, as the kit's producers and an
application use them: construction, reset and clear, the read-only accessors, clone,
the FlatBuffers round trip with pooled decoding, and pickling."""

import collections.abc
import copyreg
import io
import pickle
import random
import re
import struct

import flatbuffers
import pytest
from flatbuffers import encode, number_types, packer, table

from sensor.framevault import Framevault
from sensor.sigframe import ChannelList, Kindtag, Sample, SampleList, Sigframe

SAMPLE_DEFAULTS = {
    "rawData": 0,
    "data": 0.0,
    "impedance": 0.0,
    "saturation": 0.0,
    "sampleIndex": 0,
    "isLost": False,
    "absTimeStampInSec": 0.0,
    "channelIndex": 0,
}

# Underscore field -> value at construction and reset.
BLOCK_DEFAULTS = {
    "_deviceMac": "",
    "_kindTag": Kindtag.NTF_EEG,
    "_sampleRate": 0.0,
    "_channelCount": 0,
    "_packageSampleCount": 0,
    "_packageIndexLength": 2,
    "_lastPackageCounter": 0,
    "_lastPackageIndex": 0,
    "_lostPackageCount": 0,
    "_resolutionBits": 0,
    "_resolutionSigned": 0,
    "_channelMask": 0,
    "_minPackageSampleCount": 0,
    "_K": 0.0,
    "_startTimeStamp": 0,
    "_delay": 0,
    "_startTimeSec": 0.0,
}

# Non-default values for every scalar field; the floats survive a 32-bit round trip.
BLOCK_VALUES = {
    "_deviceMac": "C4:64:E3:D8:E3:2B",
    "_kindTag": Kindtag.NTF_ECG,
    "_sampleRate": 250.0,
    "_channelCount": 3,
    "_packageSampleCount": 10,
    "_packageIndexLength": 4,
    "_lastPackageCounter": -123456,
    "_lastPackageIndex": 65535,
    "_lostPackageCount": 17,
    "_resolutionBits": 24,
    "_resolutionSigned": 1,
    "_channelMask": 2**64 - 1,
    "_minPackageSampleCount": 50,
    "_K": 0.1 / 3,
    "_startTimeStamp": 4_000_000_000,
    "_delay": 320,
    "_startTimeSec": 1_700_000_000.123456,
}
ANCHORS = ("_startTimeStamp", "_delay", "_startTimeSec")
TRACKING = ("_lastPackageCounter", "_lastPackageIndex", "_lostPackageCount")

SAMPLE_FIELDS = tuple("_" + name for name in SAMPLE_DEFAULTS)
PER_SAMPLE_ACCESSORS = [
    ("getData", "data"),
    ("getAbsTimeStampInSec", "absTimeStampInSec"),
    ("getSampleIndex", "sampleIndex"),
    ("getRawData", "rawData"),
    ("getImpedance", "impedance"),
    ("getSaturation", "saturation"),
    ("isLost", "isLost"),
]


def make_sample(seed=1, **fields):
    """A sample with every field set to a value derived from `seed`."""
    s = Sample()
    values = {
        "_rawData": -1000 * seed - 7,
        "_data": seed + 0.25,
        "_impedance": 1000.0 * seed + 0.5,
        "_saturation": seed / 4,
        "_sampleIndex": 100 + seed,
        "_isLost": seed % 2 == 1,
        "_absTimeStampInSec": 1_700_000_000.0 + seed / 3,
        "_channelIndex": seed % 5,
    }
    values.update(fields)
    for name, value in values.items():
        setattr(s, name, value)
    return s


def sample_values(s):
    return tuple(getattr(s, name) for name in SAMPLE_FIELDS)


def block_values(b):
    return {name: getattr(b, name) for name in BLOCK_DEFAULTS}


def channel_values(b):
    return [[sample_values(s) for s in channel] for channel in b.channelSamples]


def make_block(counts=(3, 0, 2), **fields):
    """A block with every scalar field set and `counts` samples per channel."""
    b = Sigframe()
    for name, value in {**BLOCK_VALUES, **fields}.items():
        setattr(b, name, value)
    seed = 0
    for count in counts:
        channel = []
        for _ in range(count):
            seed += 1
            channel.append(make_sample(seed))
        b.channelSamples.append(channel)
    return b


def assert_block_defaults(b, except_fields=()):
    for name, value in BLOCK_DEFAULTS.items():
        if name not in except_fields:
            assert getattr(b, name) == value, name
    assert len(b.channelSamples) == 0


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# --- hand-built buffers with the generic FlatBuffers runtime -------------------------
# Vtable slots of the block table, and its reader's field offsets (4 + 2 * slot).
SLOT = {name: i for i, name in enumerate((
    "DeviceMac", "Kindtag", "LastPackageCounter", "LastPackageIndex", "LostPackageCount",
    "ResolutionBits", "ResolutionSigned", "SampleRate", "ChannelCount", "ChannelMask",
    "MinPackageSampleCount", "PackageSampleCount", "PackageIndexLength", "K", "Samples",
    "SamplesPerChannel"))}


def root_table(buf):
    return table.Table(buf, encode.Get(packer.uoffset, buf, 0))


def has_field(buf, name):
    return root_table(buf).Offset(4 + 2 * SLOT[name]) != 0


def int_vector(buf, name):
    t = root_table(buf)
    o = t.Offset(4 + 2 * SLOT[name])
    start = t.Vector(o)
    return [t.Get(number_types.Int32Flags, start + 4 * i) for i in range(t.VectorLen(o))]


def create_sample_struct(builder, sample):
    """One 40-byte sample struct, fields given as the eight sample values."""
    raw, data, imp, sat, index, lost, abs_time, channel = sample
    builder.Prep(8, 40)
    builder.Pad(7)
    builder.PrependBool(lost)
    builder.PrependFloat32(sat)
    builder.PrependFloat32(imp)
    builder.PrependFloat32(data)
    builder.PrependInt32(raw)
    builder.PrependInt32(index)
    builder.PrependInt32(channel)
    builder.PrependFloat64(abs_time)


def build_buffer(mac=None, kind=None, samples=None, counts=None, sample_rate=None):
    """A block buffer with only the given fields present. `kind` is stored even when 0."""
    builder = flatbuffers.Builder(256)
    samples_offset = counts_offset = mac_offset = None
    if samples is not None:
        builder.StartVector(40, len(samples), 8)
        for s in reversed(samples):
            create_sample_struct(builder, s)
        samples_offset = builder.EndVector()
    if counts is not None:
        builder.StartVector(4, len(counts), 4)
        for c in reversed(counts):
            builder.PrependInt32(c)
        counts_offset = builder.EndVector()
    if mac is not None:
        mac_offset = builder.CreateString(mac)
    builder.StartObject(16)
    if mac_offset is not None:
        builder.PrependUOffsetTRelativeSlot(SLOT["DeviceMac"], mac_offset, 0)
    if kind is not None:
        builder.PrependUint8Slot(SLOT["Kindtag"], kind, (kind + 1) % 256)  # stored even when 0
    if sample_rate is not None:
        builder.PrependFloat32Slot(SLOT["SampleRate"], sample_rate, 0.0)
    if samples_offset is not None:
        builder.PrependUOffsetTRelativeSlot(SLOT["Samples"], samples_offset, 0)
    if counts_offset is not None:
        builder.PrependUOffsetTRelativeSlot(SLOT["SamplesPerChannel"], counts_offset, 0)
    builder.Finish(builder.EndObject())
    return bytes(builder.Output())


def wire_sample(i):
    """Eight sample values in property order, exact after a 32-bit round trip."""
    return (i * 10 - 5, i + 0.5, 100.0 + i, i / 8, 1000 + i, i % 2 == 0, 1e9 + i / 4, i % 3)


# --- Kindtag ------------------------------------------------------------------------

KINDS = [
    ("NTF_ACC", 1), ("NTF_GYRO", 2), ("NTF_EULER_DATA", 4), ("NTF_QUATERNION", 5),
    ("NTF_GEST", 7), ("NTF_EMG", 8), ("NTF_MAG_ANGLE_DATA", 13), ("NTF_EEG", 16),
    ("NTF_ECG", 17), ("NTF_IMPEDANCE", 18), ("NTF_IMU", 19), ("NTF_ADS", 20),
    ("NTF_BRTH", 21), ("NTF_IMPEDANCE_EXT", 22), ("NTF_SPO2", 23), ("NTF_PPG", 24),
]


def test_kindtag_members_in_order_with_names_and_codes():
    assert [(m.name, m.value) for m in Kindtag] == KINDS
    assert list(Kindtag)[-1] is Kindtag.NTF_PPG and Kindtag.NTF_PPG == 24


def test_kindtag_members_behave_as_integers():
    eeg = Kindtag(16)
    assert eeg is Kindtag.NTF_EEG
    assert eeg == 16 and hash(eeg) == hash(16) and isinstance(eeg, int)
    assert Kindtag.NTF_ACC < Kindtag.NTF_GYRO < 3
    assert list(range(30))[Kindtag.NTF_PPG] == 24
    assert eeg & 0x7F == 16 and {16: "eeg"}[eeg] == "eeg"


@pytest.mark.parametrize("code", [0, 3, 6, 9, 12, 14, 15, 25, 255, -1])
def test_kindtag_code_without_member_is_value_error(code):
    with pytest.raises(ValueError):
        Kindtag(code)


# --- Sample -------------------------------------------------------------------------


def test_new_and_reset_samples_read_defaults():
    written = make_sample(3)
    assert written.reset() is None
    for s in (Sample(), written):
        for name, value in SAMPLE_DEFAULTS.items():
            got = getattr(s, name)
            assert got == value and type(got) is type(value), name


def test_sample_takes_no_constructor_arguments():
    with pytest.raises(TypeError):
        Sample(1)


@pytest.mark.parametrize("field,value,expected", [
    ("_rawData", 7.9, 7),
    ("_rawData", -7.9, -7),
    ("_rawData", True, 1),
    ("_rawData", -2**31, -2**31),
    ("_sampleIndex", 2**31 - 1, 2**31 - 1),
    ("_channelIndex", 3.999, 3),
    ("_data", 7, 7.0),
    ("_impedance", -1.5, -1.5),
    ("_saturation", True, 1.0),
    ("_absTimeStampInSec", 1_700_000_000.123456, 1_700_000_000.123456),
    ("_isLost", 1, True),
    ("_isLost", 0.0, False),
])
def test_sample_fields_convert_on_assignment(field, value, expected):
    s = Sample()
    setattr(s, field, value)
    got = getattr(s, field[1:])
    assert got == expected and type(got) is type(expected)
    assert getattr(s, field) == expected


@pytest.mark.parametrize("field,value,error", [
    ("_rawData", "7", TypeError),
    ("_rawData", None, TypeError),
    ("_data", "1.0", TypeError),
    ("_sampleIndex", [1], TypeError),
    ("_rawData", 2**31, OverflowError),
    ("_channelIndex", -2**31 - 1, OverflowError),
])
def test_sample_refuses_bad_assignment_and_stays_unchanged(field, value, error):
    s = make_sample(2)
    before = sample_values(s)
    with pytest.raises(error, match=field):
        setattr(s, field, value)
    assert sample_values(s) == before


@pytest.mark.parametrize("name", list(SAMPLE_DEFAULTS) + ["extra", "__dict__"])
def test_sample_properties_are_read_only_and_attribute_set_is_fixed(name):
    s = make_sample(4)
    before = sample_values(s)
    with pytest.raises(AttributeError):
        setattr(s, name, 1)
    assert sample_values(s) == before
    assert not hasattr(s, "extra")


# --- Sigframe: construction, reset, clear --------------------------------------------

ACCESSOR_DEFAULTS = [
    ("getDeviceMac", ""),
    ("getKindtag", Kindtag.NTF_EEG),
    ("getSampleRate", 0.0),
    ("getChannelCount", 0),
    ("getChannelMask", 0),
    ("getSampleCount", 0),
    ("getLostPackageCount", 0),
    ("getStartTimeStamp", 0),
    ("getDelay", 0),
    ("getStartTimeSec", 0.0),
]


def test_new_block_reads_defaults():
    b = Sigframe()
    for name, value in ACCESSOR_DEFAULTS:
        got = getattr(b, name)()
        assert got == value and type(got) is type(value), name
    assert b.getKindtag() is Kindtag.NTF_EEG
    assert_block_defaults(b)
    assert b.startSampleIndex == 0
    assert list(b.channelSamples) == []


def test_accessors_return_their_fields():
    b = make_block()
    assert b.getDeviceMac() == BLOCK_VALUES["_deviceMac"]
    assert b.getKindtag() is Kindtag.NTF_ECG
    assert b.getSampleRate() == 250.0
    assert b.getChannelCount() == 3
    assert b.getChannelMask() == 2**64 - 1
    assert b.getSampleCount() == 10
    assert b.getLostPackageCount() == 17
    assert b.getStartTimeStamp() == 4_000_000_000
    assert b.getDelay() == 320
    assert b.getStartTimeSec() == 1_700_000_000.123456


def test_reset_returns_every_field_to_its_initial_value():
    b = make_block()
    assert b.reset() is None
    assert_block_defaults(b)


def test_clear_restarts_package_tracking_and_keeps_the_stream():
    b = make_block()
    assert b.clear() is None
    assert b._lastPackageCounter == -1
    assert b._lastPackageIndex == 0 and b._lostPackageCount == 0
    assert len(b.channelSamples) == 0
    for name, value in BLOCK_VALUES.items():
        if name not in TRACKING:
            assert getattr(b, name) == value, name


@pytest.mark.parametrize("operation", ["reset", "clear"])
def test_reset_and_clear_empty_the_channel_list_in_place(operation):
    b = make_block(counts=(2, 3))
    outer = b.channelSamples
    inner = list(outer)
    samples = [list(channel) for channel in inner]
    values = [[sample_values(s) for s in channel] for channel in samples]
    getattr(b, operation)()
    assert b.channelSamples is outer and b._channelSamples is outer
    assert len(outer) == 0
    assert [len(channel) for channel in inner] == [2, 3]
    assert [[sample_values(s) for s in channel] for channel in samples] == values
    # The same list object goes on serving the block.
    outer.append([Sample()])
    assert len(b.channelSamples) == 1


@pytest.mark.parametrize("field,value,expected", [
    ("_channelCount", 3.7, 3),
    ("_lastPackageCounter", -1.9, -1),
    ("_resolutionSigned", True, 1),
    ("_sampleRate", 500, 500.0),
    ("_channelMask", 2**64 - 1, 2**64 - 1),
    ("_kindTag", 17, Kindtag.NTF_ECG),
    ("_deviceMac", None, None),
])
def test_block_fields_convert_on_assignment(field, value, expected):
    b = Sigframe()
    setattr(b, field, value)
    got = getattr(b, field)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("field,value,error", [
    ("_channelCount", "3", TypeError),
    ("_sampleRate", None, TypeError),
    ("_deviceMac", 5, TypeError),
    ("_deviceMac", b"C4:64", TypeError),
    ("_kindTag", 3, ValueError),
    ("_kindTag", 0, ValueError),
])
def test_block_refuses_bad_assignment_and_stays_unchanged(field, value, error):
    b = make_block()
    before = block_values(b)
    with pytest.raises(error):
        setattr(b, field, value)
    assert block_values(b) == before


def test_producers_replace_the_channel_lists_by_assignment():
    a, c = make_sample(1), make_sample(2)
    b = Sigframe()
    b._channelSamples = [[a, c], []]
    assert [len(channel) for channel in b.channelSamples] == [2, 0]
    assert b.getChannelSample(0, 1) is c
    b._channelSamples = []
    assert len(b.channelSamples) == 0


@pytest.mark.parametrize("name", ["channelSamples", "startSampleIndex", "getDeviceMac", "extra"])
def test_block_read_only_surface_and_fixed_attribute_set(name):
    b = make_block()
    before = block_values(b), channel_values(b)
    with pytest.raises(AttributeError):
        setattr(b, name, [])
    assert (block_values(b), channel_values(b)) == before
    assert not hasattr(b, "extra")


# --- Sigframe: sample access ----------------------------------------------------------


@pytest.fixture
def two_by_three():
    """Two channels of three samples; sample (c, i) has sampleIndex 10 * c + i."""
    b = Sigframe()
    for c in range(2):
        b.channelSamples.append(
            [make_sample(10 * c + i + 1, _sampleIndex=10 * c + i) for i in range(3)])
    return b


@pytest.mark.parametrize("args,pair", [
    ((0, 3), "0, 3"),
    ((1, 3), "1, 3"),
    ((2, 0), "2, 0"),
    ((-1, 0), "-1, 0"),
    ((0, -1), "0, -1"),
    ((5, -1), "5, -1"),
    ((-1, 99), "-1, 99"),
    ((2.7, 0.5), "2, 0"),
    ((1, -0.5 - 3), "1, -3"),
    ((2**70, 0), f"{2**70}, 0"),       # beyond 64 bits: still out of range, shown exactly
    ((0, -2**64), f"0, {-2**64}"),
    ((1e30, 0), f"{int(1e30)}, 0"),
])
def test_get_channel_sample_range_check(two_by_three, args, pair):
    with pytest.raises(IndexError) as exc:
        two_by_three.getChannelSample(*args)
    assert str(exc.value) == f"Sigframe: index out of range ({pair})"


def test_get_channel_sample_on_empty_block_reports_zero_pair():
    with pytest.raises(IndexError, match=r"^Sigframe: index out of range \(0, 0\)$"):
        Sigframe().getChannelSample(0, 0)


@pytest.mark.parametrize("args", [(1, 2), (1.9, 2), (1, 2.99), (True, 2)])
def test_get_channel_sample_truncates_index_arguments(two_by_three, args):
    s = two_by_three.getChannelSample(*args)
    assert s is two_by_three.channelSamples[1][2]
    assert s.sampleIndex == 12


def test_get_channel_sample_by_keyword_and_truncation_toward_zero(two_by_three):
    assert two_by_three.getChannelSample(sampleIndex=1, channelIndex=0).sampleIndex == 1
    assert two_by_three.getChannelSample(-0.9, -0.5).sampleIndex == 0


def test_get_channel_sample_returns_the_appended_object_itself():
    b = Sigframe()
    s = make_sample(6)
    b.channelSamples.append([])
    b.channelSamples[0].append(s)
    got = b.getChannelSample(0, 0)
    assert got is s
    got._rawData = 99
    assert b.getRawData(0, 0) == 99


@pytest.mark.parametrize("method", ["getChannelSample", "getTimeStampInMs", "isDataValid"]
                         + [m for m, _ in PER_SAMPLE_ACCESSORS])
@pytest.mark.parametrize("args,named", [(("x", 0), "channelIndex"), ((0, None), "sampleIndex"),
                                        (([], "y"), "channelIndex")])
def test_index_argument_not_a_number_is_type_error_naming_it(two_by_three, method, args, named):
    with pytest.raises(TypeError, match=f"^Argument '{named}' has incorrect type"):
        getattr(two_by_three, method)(*args)


@pytest.mark.parametrize("method", ["getChannelSample", "getTimeStampInMs"]
                         + [m for m, _ in PER_SAMPLE_ACCESSORS])
@pytest.mark.parametrize("args", [(0,), (0, 0, 0), ()])
def test_missing_or_surplus_argument_is_type_error(two_by_three, method, args):
    with pytest.raises(TypeError):
        getattr(two_by_three, method)(*args)


@pytest.mark.parametrize("method,prop", PER_SAMPLE_ACCESSORS)
def test_per_sample_accessors(two_by_three, method, prop):
    accessor = getattr(two_by_three, method)
    for c in range(2):
        for i in range(3):
            expected = getattr(two_by_three.getChannelSample(c, i), prop)
            got = accessor(c, i)
            assert got == expected and type(got) is type(expected)
    assert accessor(channelIndex=1.5, sampleIndex=2) == getattr(
        two_by_three.getChannelSample(1, 2), prop)
    for args in [(0, 3), (-1, 0), (2, -1), (1, 7.5)]:
        with pytest.raises(IndexError) as want:
            two_by_three.getChannelSample(*args)
        with pytest.raises(IndexError) as got:
            accessor(*args)
        assert str(got.value) == str(want.value)


@pytest.mark.parametrize("rate,sample_index,expected", [
    (250.0, 5, 20),
    (3.0, 1, 333),
    (3.0, -1, -333),  # truncation toward zero, not floor
    (1000.0, 2**31 - 1, 2**31 - 1),
    (0.5, 3, 6000),
    (1e-300, 1, int(1000.0 / 1e-300)),  # beyond 64 bits, as int() gives it
    (0.0, 5, 0),
    (-100.0, 5, 0),
])
def test_get_time_stamp_in_ms(rate, sample_index, expected):
    b = Sigframe()
    b._sampleRate = rate
    b._startTimeStamp, b._delay, b._startTimeSec = 1000, 200, 5.0  # never added
    b.channelSamples.append([make_sample(1, _sampleIndex=sample_index)])
    got = b.getTimeStampInMs(0, 0)
    assert got == expected and type(got) is int


def test_get_time_stamp_in_ms_beyond_any_integer_is_overflow_error():
    b = Sigframe()
    b._sampleRate = 5e-324
    b.channelSamples.append([make_sample(1, _sampleIndex=1)])
    with pytest.raises(OverflowError):
        b.getTimeStampInMs(0, 0)


@pytest.mark.parametrize("rate", [0.0, -100.0, 250.0])
def test_get_time_stamp_in_ms_checks_the_index_first(rate):
    b = Sigframe()
    b._sampleRate = rate
    with pytest.raises(IndexError, match=r"\(0, 0\)"):
        b.getTimeStampInMs(0, 0)


@pytest.mark.parametrize("channels,expected", [
    ([], 0),
    ([[]], 0),
    ([[], [42]], 0),  # only the first channel counts
    ([[42, 7], [3]], 42),
    ([[-5]], -5),
])
def test_start_sample_index(channels, expected):
    b = Sigframe()
    for channel in channels:
        b.channelSamples.append([make_sample(1, _sampleIndex=i) for i in channel])
    assert b.startSampleIndex == expected


@pytest.mark.parametrize("block", [Sigframe(), make_block()], ids=["empty", "filled"])
@pytest.mark.parametrize("args", [(), (99, 99), (-1, -1), (0,), (1.5, True)])
def test_is_data_valid_is_always_true(block, args):
    assert block.isDataValid(*args) is True


def test_is_data_valid_keywords():
    assert Sigframe().isDataValid(sampleIndex=5) is True
    assert Sigframe().isDataValid(channelIndex=5, sampleIndex=-5) is True


# --- Sigframe: clone ----------------------------------------------------------------------


# --- Sigframe: the channel lists read as lists --------------------------------------------


class Index:
    """An index that is no int, as numpy's integers are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def raised(call):
    """The type of what `call` raises: for reads whose messages name the list's own type."""
    try:
        call()
    except Exception as error:  # noqa: BLE001
        return type(error)
    return None


# What an application does with a list it reads; `absent` is an item of the list's kind
# that the list does not hold.
LIST_READS = {
    "len": lambda s, absent: len(s),
    "truth": lambda s, absent: bool(s),
    "first": lambda s, absent: s[0],
    "last": lambda s, absent: s[-1],
    "first from the end": lambda s, absent: s[-len(s)],
    "past the end": lambda s, absent: s[len(s)],
    "before the start": lambda s, absent: s[-len(s) - 1],
    "beyond any index": lambda s, absent: s[2**70],
    "bool index": lambda s, absent: s[True],
    "index object": lambda s, absent: s[Index(-2)],
    "text index": lambda s, absent: s["1"],
    "real index": lambda s, absent: s[1.0],
    "None index": lambda s, absent: s[None],
    "last three": lambda s, absent: s[-3:],
    "first two": lambda s, absent: s[:2],
    "every other": lambda s, absent: s[::2],
    "reversed slice": lambda s, absent: s[::-1],
    "backward steps": lambda s, absent: s[3:0:-2],
    "slice past the end": lambda s, absent: s[10:20],
    "whole slice": lambda s, absent: s[:],
    "slice of huge bounds": lambda s, absent: s[-2**70:2**70],
    "slice of index objects": lambda s, absent: s[Index(1):Index(-1)],
    "zero step": lambda s, absent: s[::0],
    "iteration": lambda s, absent: [item for item in s],
    "reversed": lambda s, absent: list(reversed(s)),
    "list()": lambda s, absent: list(s),
    "in": lambda s, absent: s[2] in s,
    "not in": lambda s, absent: absent in s,
    "None in": lambda s, absent: None in s,
    "number in": lambda s, absent: 3 in s,
    "index": lambda s, absent: s.index(s[2]),
    "index from": lambda s, absent: s.index(s[2], 1),
    "index within": lambda s, absent: s.index(s[2], 1, -1),
    "index from the end": lambda s, absent: s.index(s[-1], -2),
    "index before its start": lambda s, absent: s.index(s[0], 1),
    "index at its stop": lambda s, absent: s.index(s[2], 0, 2),
    "index of huge bounds": lambda s, absent: s.index(s[1], -2**70, 2**70),
    "index of absent": lambda s, absent: s.index(absent),
    "index of bad bound": lambda s, absent: s.index(s[1], "0"),
    "count": lambda s, absent: s.count(s[1]),
    "count of absent": lambda s, absent: s.count(absent),
    "count of None": lambda s, absent: s.count(None),
    "equal to its list": lambda s, absent: s == list(s),
    "equal to itself": lambda s, absent: s == s,
    "equal to a shorter list": lambda s, absent: s == list(s)[:-1],
    "equal reordered": lambda s, absent: s == list(s)[::-1],
    "equal to its tuple": lambda s, absent: s == tuple(s),
    "list equal to it": lambda s, absent: list(s) == s,
    "not equal to its list": lambda s, absent: s != list(s),
    "not equal to another": lambda s, absent: s != [absent] * len(s),
    "copy": lambda s, absent: s.copy(),
    "plus a list": lambda s, absent: s + [absent],
    "a list plus": lambda s, absent: [absent] + s,
    "plus itself": lambda s, absent: s + s,
    "plus a tuple": lambda s, absent: raised(lambda: s + (absent,)),
    "a sequence": lambda s, absent: isinstance(s, collections.abc.Sequence),
    "unhashable": lambda s, absent: raised(lambda: hash(s)),
}


def attempt(read, *args):
    try:
        return read(*args)
    except Exception as error:  # noqa: BLE001
        return error


def normal(value):
    """A read's outcome, comparable: items by identity, lists by their type and items,
    errors by type and message (an object's address left out)."""
    if isinstance(value, (Sample, SampleList)):
        return "item", id(value)
    if isinstance(value, list):
        return type(value), [normal(item) for item in value]
    if isinstance(value, Exception):
        return type(value), re.sub(r" at 0x[0-9a-f]+", "", str(value))
    return type(value), value


def decoded_block():
    return Sigframe.from_flatbuffers(make_block(counts=(5, 5, 5, 5)).to_flatbuffers())


def pooled_block():
    pool = Framevault(sigframe_slots=1, samples_per_slot=20)
    return Sigframe.from_flatbuffers_pooled(make_block(counts=(5, 5, 5, 5)).to_flatbuffers(),
                                            pool.acquire_sigframe(), pool)


# A decoded block holds its samples natively; a pooled one the pool's sample objects; a
# built one the objects its producer appended.
@pytest.fixture(params=[decoded_block, pooled_block, lambda: make_block(counts=(5, 5, 5, 5))],
                ids=["decoded", "pooled", "built"])
def four_by_five(request):
    return request.param()


@pytest.mark.parametrize("read", LIST_READS.values(), ids=LIST_READS.keys())
@pytest.mark.parametrize("which", ["channel", "channels"])
def test_a_channel_list_reads_as_a_plain_list_of_its_items(four_by_five, which, read):
    channels = four_by_five.channelSamples
    view, absent = (channels[1], Sample()) if which == "channel" else (channels, SampleList())
    got = attempt(read, view, absent)  # first, while no item has an object yet
    plain = list(view)
    assert type(plain) is list and len(plain) == len(view)
    assert normal(got) == normal(attempt(read, plain, absent))


def test_the_list_types_say_they_are_sequences():
    assert issubclass(SampleList, collections.abc.Sequence) and issubclass(ChannelList, collections.abc.Sequence)
    assert type(Sigframe().channelSamples) is ChannelList


def test_what_is_read_of_a_block_stays_as_read_when_the_block_is_filled_again():
    pool = Framevault(sigframe_slots=1, samples_per_slot=40)
    block = Sigframe.from_flatbuffers_pooled(make_block(counts=(4, 4)).to_flatbuffers(), pool.acquire_sigframe(),
                                             pool)
    channels = block.channelSamples
    tail, first, copied = channels[0][-3:], channels[0], channels[:]
    kept = [sample_values(s) for s in tail], [sample_values(s) for s in first]
    Sigframe.from_flatbuffers_pooled(make_block(counts=(1,), _kindTag=Kindtag.NTF_EMG).to_flatbuffers(), block, pool)
    assert [len(channel) for channel in channels] == [1]  # the block's own list, filled anew
    assert ([sample_values(s) for s in tail], [sample_values(s) for s in first]) == kept
    assert copied[0] is first and len(copied) == 2


def test_clone_copies_every_field_and_sample():
    b = make_block(counts=(3, 0, 2))
    b._deviceMac = None
    copy = b.clone()
    assert type(copy) is Sigframe
    assert block_values(copy) == block_values(b)
    assert copy.getDeviceMac() is None
    assert channel_values(copy) == channel_values(b)
    assert [len(c) for c in copy.channelSamples] == [3, 0, 2]


def test_clone_shares_no_list_and_no_sample():
    b = make_block(counts=(2, 1))
    original = channel_values(b)
    original_fields = block_values(b)
    copy = b.clone()
    assert copy.channelSamples is not b.channelSamples
    for c_copy, c_orig in zip(copy.channelSamples, b.channelSamples):
        assert c_copy is not c_orig
        for s_copy, s_orig in zip(c_copy, c_orig):
            assert s_copy is not s_orig
    # Changes to the clone leave the original as it was ...
    copy.getChannelSample(0, 0)._rawData = 4242
    copy.channelSamples[1].append(Sample())
    copy.channelSamples.append([])
    copy._sampleRate = 1.0
    copy.clear()
    assert channel_values(b) == original and block_values(b) == original_fields
    # ... and the other way round.
    copy = b.clone()
    copy_values = channel_values(copy)
    b.getChannelSample(1, 0)._data = -1.0
    b.channelSamples[0].pop()
    b.reset()
    assert channel_values(copy) == copy_values


# --- FlatBuffers encoding and decoding ------------------------------------------------------


def test_round_trip_restores_every_encoded_field():
    b = make_block(counts=(3, 0, 2))
    b._sampleRate = 0.1
    b.getChannelSample(0, 1)._data = 0.1
    b.getChannelSample(0, 1)._impedance = 1 / 3
    b.getChannelSample(2, 0)._saturation = 2.2
    before = block_values(b), channel_values(b)
    buf = b.to_flatbuffers()
    assert type(buf) is bytes
    assert (block_values(b), channel_values(b)) == before  # encoding changes nothing

    out = Sigframe.from_flatbuffers(buf)
    assert type(out) is Sigframe
    assert out.getSampleRate() == 0.10000000149011612
    for name, value in BLOCK_VALUES.items():
        if name in ANCHORS:
            assert getattr(out, name) == BLOCK_DEFAULTS[name], name
        elif name != "_sampleRate":
            assert getattr(out, name) == value, name
    assert out.getKindtag() is Kindtag.NTF_ECG
    assert type(out._lastPackageCounter) is int and type(out._K) is float

    expected = [[tuple(f32(v) if name in ("_data", "_impedance", "_saturation") else v
                       for name, v in zip(SAMPLE_FIELDS, values))
                 for values in channel] for channel in before[1]]
    assert channel_values(out) == expected
    assert out.getChannelSample(0, 1).data == 0.10000000149011612
    assert out.getChannelSample(0, 0).data == 1.25  # exact in 32 bits


def test_from_flatbuffers_makes_a_block_of_the_class_it_is_called_on():
    class Batch(Sigframe):
        pass

    buf = make_block().to_flatbuffers()
    assert type(Batch.from_flatbuffers(buf)) is Batch
    assert type(Sigframe().from_flatbuffers(buf)) is Sigframe
    assert Batch.from_flatbuffers(buf).getDeviceMac() == BLOCK_VALUES["_deviceMac"]


@pytest.mark.parametrize("name,code", KINDS)
def test_every_kind_round_trips(name, code):
    b = Sigframe()
    b._kindTag = Kindtag(code)
    assert Sigframe.from_flatbuffers(b.to_flatbuffers()).getKindtag() is getattr(Kindtag, name)


def test_channel_index_is_kept_as_stored_not_taken_from_position():
    b = Sigframe()
    b.channelSamples.append([make_sample(1, _channelIndex=7)])
    b.channelSamples.append([make_sample(2, _channelIndex=-3)])
    out = Sigframe.from_flatbuffers(b.to_flatbuffers())
    assert [out.getChannelSample(c, 0).channelIndex for c in (0, 1)] == [7, -3]


def test_block_without_channels_has_no_sample_vectors():
    buf = make_block(counts=()).to_flatbuffers()
    assert not has_field(buf, "Samples") and not has_field(buf, "SamplesPerChannel")
    out = Sigframe.from_flatbuffers(buf)
    assert len(out.channelSamples) == 0


def test_block_of_empty_channels_keeps_its_channel_count():
    buf = make_block(counts=(0, 0, 0)).to_flatbuffers()
    assert not has_field(buf, "Samples")
    assert int_vector(buf, "SamplesPerChannel") == [0, 0, 0]
    out = Sigframe.from_flatbuffers(buf)
    assert [len(c) for c in out.channelSamples] == [0, 0, 0]


def test_counts_are_stored_in_channel_order():
    buf = make_block(counts=(3, 0, 2, 1)).to_flatbuffers()
    assert int_vector(buf, "SamplesPerChannel") == [3, 0, 2, 1]


@pytest.mark.parametrize("mac", ["", None])
def test_empty_mac_is_absent_and_decodes_to_empty_text(mac):
    b = make_block()
    b._deviceMac = mac
    buf = b.to_flatbuffers()
    assert not has_field(buf, "DeviceMac")
    assert Sigframe.from_flatbuffers(buf).getDeviceMac() == ""


def test_non_ascii_mac_round_trips_as_utf8():
    b = Sigframe()
    b._deviceMac = "appareil-é-☃"
    assert Sigframe.from_flatbuffers(b.to_flatbuffers()).getDeviceMac() == "appareil-é-☃"


@pytest.mark.parametrize("kind", [None, 0, 3, 25, 255])
def test_kind_absent_or_unknown_fails_leaving_block_reset_with_mac(kind):
    buf = build_buffer(mac="AA:BB", kind=kind, sample_rate=500.0,
                       samples=[wire_sample(1)], counts=[1])
    data = make_block()
    held = data.channelSamples
    with pytest.raises(ValueError):
        Sigframe.from_flatbuffers_pooled(buf, data)
    assert data.getDeviceMac() == "AA:BB"
    assert_block_defaults(data, except_fields=("_deviceMac",))
    assert data.channelSamples is held


def test_invalid_utf8_mac_fails_after_reset():
    buf = build_buffer(mac=b"\xff\xfeAA", kind=16)
    data = make_block()
    with pytest.raises(ValueError):
        Sigframe.from_flatbuffers_pooled(buf, data)
    assert_block_defaults(data)


@pytest.mark.parametrize("n_samples,counts,lengths", [
    (3, [2, 2, 1], [2, 1, 0]),   # counts add up to more than the samples
    (5, [1, 2], [1, 2]),         # fewer: the rest are ignored
    (4, [-1, 0, 3], [0, 0, 3]),  # zero and negative counts take nothing
    (2, None, []),               # no counts: no channels whatever Samples holds
    (0, [4, 4], [0, 0]),
    (None, [1, 2], [0, 0]),
])
def test_counts_not_matching_the_samples(n_samples, counts, lengths):
    samples = None if n_samples is None else [wire_sample(i) for i in range(n_samples)]
    out = Sigframe.from_flatbuffers(build_buffer(kind=16, samples=samples, counts=counts))
    assert [len(c) for c in out.channelSamples] == lengths
    # One running position over the flat run, in channel order.
    flat = [sample_values(s) for channel in out.channelSamples for s in channel]
    assert [v[0] for v in flat] == [wire_sample(i)[0] for i in range(len(flat))]


def test_hand_built_sample_fields_decode_exactly():
    values = (-2**31, 0.5, 1e6, -0.25, 2**31 - 1, True, 1.5e9 + 0.001, 1_000_000)
    out = Sigframe.from_flatbuffers(build_buffer(kind=1, samples=[values], counts=[1]))
    s = out.getChannelSample(0, 0)
    got = tuple(getattr(s, name) for name in SAMPLE_DEFAULTS)
    assert got == values
    assert [type(v) for v in got] == [int, float, float, float, int, bool, float, int]


def test_decoding_into_a_block_that_held_samples_drops_them():
    pool = Framevault(sigframe_slots=1, samples_per_slot=10)
    data = make_block(counts=(2, 2))
    old = [s for channel in data.channelSamples for s in channel]
    old_values = [sample_values(s) for s in old]
    buf = make_block(counts=(1,)).to_flatbuffers()
    assert Sigframe.from_flatbuffers_pooled(buf, data, pool) is data
    assert [len(c) for c in data.channelSamples] == [1]
    assert [sample_values(s) for s in old] == old_values
    assert len(pool._sample_pool) == 9  # one taken, none given back


@pytest.mark.parametrize("buf", [bytearray(b"\x00" * 64), type("B", (bytes,), {})(b"\x00" * 64),
                                 memoryview(b"\x00" * 64), None, "text"],
                         ids=["bytearray", "bytes-subclass", "memoryview", "None", "str"])
def test_buf_that_is_not_exactly_bytes_is_refused_before_any_change(buf):
    data = make_block()
    before = block_values(data), channel_values(data)
    message = f"^Argument 'buf' has incorrect type \\(expected bytes, got {type(buf).__name__}\\)$"
    with pytest.raises(TypeError, match=message):
        Sigframe.from_flatbuffers_pooled(buf, data)
    with pytest.raises(TypeError, match=message):
        Sigframe.from_flatbuffers_pooled(buf, data, Framevault())
    with pytest.raises(TypeError, match=message):
        Sigframe.from_flatbuffers(buf)
    assert (block_values(data), channel_values(data)) == before


@pytest.mark.parametrize("buf", [b"", b"\x00", b"\x04\x00\x00\x00"])
def test_empty_or_short_buffer_fails_after_reset(buf):
    data = make_block()
    with pytest.raises(ValueError):
        Sigframe.from_flatbuffers_pooled(buf, data)
    assert_block_defaults(data)


def test_keyword_arguments_and_returned_object():
    buf = make_block().to_flatbuffers()
    data = Sigframe()
    assert Sigframe.from_flatbuffers_pooled(buf=buf, data=data, pool=None) is data
    assert Sigframe.from_flatbuffers_pooled(pool=Framevault(), data=data, buf=buf) is data
    assert data.getDeviceMac() == BLOCK_VALUES["_deviceMac"]
    with pytest.raises(TypeError):
        Sigframe.from_flatbuffers_pooled(buf)
    for data in (object(), None, Sample()):
        with pytest.raises(TypeError, match="'data'"):
            Sigframe.from_flatbuffers_pooled(buf, data)


def test_without_pool_every_sample_is_new():
    b = make_block(counts=(2, 1))
    originals = [s for channel in b.channelSamples for s in channel]
    out = Sigframe.from_flatbuffers_pooled(b.to_flatbuffers(), Sigframe())
    decoded = [s for channel in out.channelSamples for s in channel]
    assert len(decoded) == 3 and len({id(s) for s in decoded}) == 3
    assert not any(d is o for d in decoded for o in originals)


def test_native_pool_supplies_the_samples():
    pool = Framevault(sigframe_slots=2, samples_per_slot=4)
    stored = list(pool._sample_pool)
    b = make_block(counts=(2, 3))
    out = Sigframe.from_flatbuffers_pooled(b.to_flatbuffers(), pool.acquire_sigframe(), pool)
    assert len(pool._sample_pool) == 0  # four from the store, one new
    assert channel_values(out) == channel_values(Sigframe.from_flatbuffers(b.to_flatbuffers()))
    decoded = [s for channel in out.channelSamples for s in channel]
    assert all(any(d is s for s in stored) for d in decoded[:4])


class CountingPool(Framevault):
    """A pool whose acquire_sample is overridden in Python; fails after `fail_after`."""

    def __init__(self, fail_after=None):
        super().__init__(0, 0, 0, 0)
        self.lent = []
        self.fail_after = fail_after

    def acquire_sample(self):
        if self.fail_after is not None and len(self.lent) == self.fail_after:
            raise RuntimeError("pool failed")
        s = Sample()
        self.lent.append(s)
        return s


def test_subclass_pool_acquire_sample_called_once_per_sample():
    pool = CountingPool()
    b = make_block(counts=(3, 0, 2))
    out = Sigframe.from_flatbuffers_pooled(b.to_flatbuffers(), Sigframe(), pool)
    assert len(pool.lent) == 5
    decoded = [s for channel in out.channelSamples for s in channel]
    assert all(d is s for d, s in zip(decoded, pool.lent))
    assert channel_values(out) == channel_values(Sigframe.from_flatbuffers(b.to_flatbuffers()))


def test_failing_pool_leaves_earlier_channels_and_drops_the_unfinished_one():
    pool = CountingPool(fail_after=3)
    buf = make_block(counts=(2, 2, 1)).to_flatbuffers()
    data = Sigframe()
    with pytest.raises(RuntimeError, match="pool failed"):
        Sigframe.from_flatbuffers_pooled(buf, data, pool)
    assert [len(c) for c in data.channelSamples] == [2]
    assert data.getDeviceMac() == BLOCK_VALUES["_deviceMac"]
    assert data.getChannelCount() == 3


@pytest.mark.parametrize("returned", [None, 5, Sigframe()])
def test_pool_returning_a_non_sample_is_type_error(returned):
    class BadPool(Framevault):
        def acquire_sample(self):
            return returned

    with pytest.raises(TypeError):
        Sigframe.from_flatbuffers_pooled(make_block().to_flatbuffers(), Sigframe(), BadPool())


@pytest.mark.parametrize("field,value", [
    ("_channelCount", 2**31),
    ("_lastPackageCounter", -2**31 - 1),
    ("_packageIndexLength", 2**40),
    ("_minPackageSampleCount", 2**31),
])
def test_integer_beyond_32_bits_refuses_to_encode(field, value):
    b = make_block()
    setattr(b, field, value)
    before = block_values(b), channel_values(b)
    with pytest.raises(OverflowError):
        b.to_flatbuffers()
    assert (block_values(b), channel_values(b)) == before


def test_encoded_bytes_outlive_the_block():
    pool = Framevault(sigframe_slots=1, samples_per_slot=8)
    b = pool.acquire_sigframe()
    b._deviceMac = "AA"
    b._channelSamples = [pool.acquire_samples(3)]
    buf = b.to_flatbuffers()
    pool.release_sigframe(b)
    out = Sigframe.from_flatbuffers(buf)
    assert out.getDeviceMac() == "AA" and [len(c) for c in out.channelSamples] == [3]


def test_corrupted_buffers_raise_only_value_error():
    seeds = [make_block(counts=(3, 0, 2)), make_block(counts=()), make_block(counts=(0, 0)),
             make_block(counts=(1,), _deviceMac="")]
    encodings = [b.to_flatbuffers() for b in seeds]
    encodings.append(build_buffer(mac="x", kind=16, samples=[wire_sample(1)] * 3, counts=[9, 9]))
    rng = random.Random(20240611)
    pool = Framevault(sigframe_slots=2, samples_per_slot=16)
    outcomes = {"ok": 0, "error": 0}
    for i in range(4000):
        buf = bytearray(rng.choice(encodings))
        mode = i % 4
        if mode == 0:
            buf = buf[:rng.randrange(len(buf))]
        elif mode == 1:
            for _ in range(rng.randint(1, 3)):
                pos = rng.randrange(len(buf))
                buf[pos] ^= 1 << rng.randrange(8)
        elif mode == 2:
            buf[rng.randrange(len(buf))] = rng.choice([0x00, 0x7F, 0x80, 0xFF])
        else:
            pos = rng.randrange(len(buf) - 4)
            buf[pos:pos + 4] = struct.pack("<I", rng.choice([0, 1, 0x7FFFFFFF, 0xFFFFFFFF,
                                                             len(buf), len(buf) - 4]))
        data = pool.acquire_sigframe()
        try:
            Sigframe.from_flatbuffers_pooled(bytes(buf), data, pool if i % 2 else None)
            outcomes["ok"] += 1
        except ValueError:
            outcomes["error"] += 1
        # Whatever came out stays readable and goes back through the pool.
        channel_values(data)
        block_values(data)
        pool.release_sigframe(data)
    assert outcomes["ok"] > 0 and outcomes["error"] > 0


# --- pickling -------------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_sample_pickles_with_every_field(protocol):
    s = make_sample(7, _data=0.1, _absTimeStampInSec=1_700_000_000.123456789)
    copy = pickle.loads(pickle.dumps(s, protocol))
    assert type(copy) is Sample and copy is not s
    assert sample_values(copy) == sample_values(s)
    assert sample_values(pickle.loads(pickle.dumps(Sample(), protocol))) == sample_values(Sample())


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("mac", [None, "", "C4:64:E3:D8:E3:2B"])
def test_block_pickles_with_every_field_anchors_and_samples(protocol, mac):
    b = make_block(counts=(2, 0, 3, 0), _deviceMac=mac)
    b.getChannelSample(0, 0)._data = 0.1  # kept at full precision
    copy = pickle.loads(pickle.dumps(b, protocol))
    assert type(copy) is Sigframe
    assert block_values(copy) == block_values(b)
    assert copy.getDeviceMac() == mac and type(copy.getDeviceMac()) is type(mac)
    assert channel_values(copy) == channel_values(b)
    assert [len(c) for c in copy.channelSamples] == [2, 0, 3, 0]
    assert copy.getChannelSample(0, 0).data == 0.1
    copy.getChannelSample(0, 0)._rawData = 1
    assert b.getRawData(0, 0) != 1


def test_pickled_blocks_in_a_list_keep_their_order():
    blocks = [make_block(counts=(i,), _delay=i) for i in range(4)]
    copies = pickle.loads(pickle.dumps(blocks))
    assert [c.getDelay() for c in copies] == [0, 1, 2, 3]
    assert [len(c.channelSamples[0]) for c in copies] == [0, 1, 2, 3]


def _loads_with_state(cls, state):
    """Unpickles an object of `cls` whose pickled state is `state`."""

    class Pickler(pickle.Pickler):
        def reducer_override(self, obj):
            if type(obj) is cls:
                return copyreg.__newobj__, (cls,), state
            return NotImplemented

    out = io.BytesIO()
    Pickler(out, 2).dump(cls())
    return pickle.loads(out.getvalue())


CORRUPTIONS = {
    "truncated": lambda state: state[:-1],
    "trailing": lambda state: state + b"\x00",
    "empty": lambda state: b"",
    "one-byte": lambda state: state[:1],
}


@pytest.mark.parametrize("corrupt", CORRUPTIONS.values(), ids=CORRUPTIONS.keys())
def test_malformed_sample_state_is_value_error(corrupt):
    state = make_sample(3).__getstate__()
    assert sample_values(_loads_with_state(Sample, state)) == sample_values(make_sample(3))
    with pytest.raises(ValueError):
        _loads_with_state(Sample, corrupt(state))


BLOCK_CORRUPTIONS = {**CORRUPTIONS, "unknown-version": lambda state: b"\x7f" + state[1:]}


@pytest.mark.parametrize("corrupt", BLOCK_CORRUPTIONS.values(), ids=BLOCK_CORRUPTIONS.keys())
def test_malformed_block_state_is_value_error(corrupt):
    state = make_block(counts=(2, 1)).__getstate__()
    assert len(_loads_with_state(Sigframe, state).channelSamples) == 2
    with pytest.raises(ValueError):
        _loads_with_state(Sigframe, corrupt(state))


def test_block_state_with_unknown_kind_is_value_error():
    ecg = make_block(counts=(1,)).__getstate__()
    eeg = make_block(counts=(1,), _kindTag=Kindtag.NTF_EEG).__getstate__()
    (at,) = [i for i, (x, y) in enumerate(zip(ecg, eeg)) if x != y]
    state = bytearray(ecg)
    state[at] = 3
    with pytest.raises(ValueError):
        _loads_with_state(Sigframe, bytes(state))
