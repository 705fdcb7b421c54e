"""The data-block schema modules sensor.fb.Sigframe, sensor.fb.Sample and sensor.fb.Kindtag."""

import builtins
import gc
import importlib.util
import os
import random
import shutil
import struct
import subprocess
import sys
import weakref
from pathlib import Path

import flatbuffers
import numpy
import pytest
from flatbuffers.table import Table

import sensor.fb.Kindtag as kindtag_module
import sensor.fb.Sample as sample_module
import sensor.fb.Sigframe as sigframe_module
from sensor.fb.Kindtag import Kindtag
from sensor.fb.Sample import Sample
from sensor.fb.Sigframe import Sigframe

SCHEMA = Path(__file__).resolve().parents[2] / "src" / "fb" / "sigframe.fbs"
PACKAGE_ROOT = str(Path(sigframe_module.__file__).resolve().parents[2])

SCALAR_FIELDS = [
    # (builder parameter, accessor, value)
    ("kindTag", "Kindtag", 16),
    ("lastPackageCounter", "LastPackageCounter", -7),
    ("lastPackageIndex", "LastPackageIndex", 65535),
    ("lostPackageCount", "LostPackageCount", 3),
    ("resolutionBits", "ResolutionBits", 24),
    ("resolutionSigned", "ResolutionSigned", -1),
    ("sampleRate", "SampleRate", 250.0),
    ("channelCount", "ChannelCount", 2),
    ("channelMask", "ChannelMask", 2**63),
    ("minPackageSampleCount", "MinPackageSampleCount", 5),
    ("packageSampleCount", "PackageSampleCount", 10),
    ("packageIndexLength", "PackageIndexLength", 2),
    ("k", "K", 1e-7),
]
SAMPLES = [
    (10.0, 0, 0, 100, 0.5, 1.0, 0.0, False),
    (10.004, 0, 1, -2147483648, 0.1, 0.0, 1.0, True),
    (10.008, 0, 2, 2147483647, -3.25, 2.5, 0.0, False),
    (10.0, 1, 0, -1, 1e30, 0.0, 0.0, True),
    (10.004, 1, 1, 0, 0.0, 7.0, 0.5, False),
]
FULL_FRAME = {
    "deviceMac": "AA:BB:CC:DD:EE:FF",
    **{name: value for name, _, value in SCALAR_FIELDS},
    "samples": SAMPLES,
    "samplesPerChannel": [3, 2],
}
SAMPLE_ACCESSORS = ["AbsTimeStampInSec", "ChannelIndex", "SampleIndex", "RawData", "Data", "Impedance",
                    "Saturation", "IsLost"]
ZERO_ARGUMENT_ACCESSORS = ["DeviceMac"] + [accessor for _, accessor, _ in SCALAR_FIELDS] + [
    "SamplesLength", "SamplesIsNone", "SamplesPerChannelAsNumpy", "SamplesPerChannelLength",
    "SamplesPerChannelIsNone"]


def alias_of(name, kind_accessor="Kindtag"):
    """Short builder alias of a field: AddDeviceMac, ..., AddKindtag."""
    return "Add" + (kind_accessor if name == "kindTag" else name[0].upper() + name[1:])


def build_frame(fields, table=sigframe_module, struct_module=sample_module, kind_accessor="Kindtag"):
    """A finished data-block buffer, built the way the encoder builds one: through the aliases."""
    builder = flatbuffers.Builder(0)
    values = dict(fields)
    if "deviceMac" in values:
        values["deviceMac"] = builder.CreateString(values["deviceMac"])
    if "samples" in values:
        table.StartSamplesVector(builder, len(values["samples"]))
        for sample in reversed(values["samples"]):
            struct_module.CreateSample(builder, *sample)
        values["samples"] = builder.EndVector()
    if "samplesPerChannel" in values:
        table.StartSamplesPerChannelVector(builder, len(values["samplesPerChannel"]))
        for count in reversed(values["samplesPerChannel"]):
            builder.PrependInt32(count)
        values["samplesPerChannel"] = builder.EndVector()
    table.Start(builder)
    for name, value in values.items():
        getattr(table, alias_of(name, kind_accessor))(builder, value)
    builder.Finish(table.End(builder))
    return bytes(builder.Output())


def sample_values(view):
    return tuple(getattr(view, accessor)() for accessor in SAMPLE_ACCESSORS)


class BuilderSpy:
    """Records every builder method call; `results` gives return values, `raises` errors."""

    def __init__(self, results=None, raises=None):
        self.calls = []
        self.results = results or {}
        self.raises = raises or {}

    def __getattr__(self, method):
        def record(*args, **kwargs):
            self.calls.append((method, args, kwargs))
            if method in self.raises:
                raise self.raises[method]
            return self.results.get(method)
        return record


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The schema compiler's own Python output for the same schema: an independent oracle."""
    flatc = shutil.which("flatc")
    if flatc is None:
        pytest.skip("flatc not installed")
    out = tmp_path_factory.mktemp("flatc")
    subprocess.run([flatc, "--python", "-o", str(out), str(SCHEMA)], check=True, capture_output=True)
    modules = {}
    for name in ("Sigframe", "Sample", "Kindtag"):
        spec = importlib.util.spec_from_file_location(f"flatc_reference_{name}",
                                                      out / "sensor" / "fb" / f"{name}.py")
        modules[name] = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(modules[name])
    return modules


def run_fresh(code, tmp_path):
    """Runs `code` in a new interpreter that imports the package under test."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    return result.stdout


# ---------------------------------------------------------------------------------------------
# Module shapes


def test_sigframe_module_binds_runtime_view_and_functions_in_order_without_loading_sample(tmp_path):
    names = [name for name in vars(sigframe_module) if not name.startswith("__")]
    fields = ["DeviceMac", "Kindtag", "LastPackageCounter", "LastPackageIndex", "LostPackageCount",
              "ResolutionBits", "ResolutionSigned", "SampleRate", "ChannelCount", "ChannelMask",
              "MinPackageSampleCount", "PackageSampleCount", "PackageIndexLength", "K"]
    expected = ["flatbuffers", "np", "Sigframe", "SigframeStart", "Start"]
    for field in fields:
        expected += [f"SigframeAdd{field}", f"Add{field}"]
    expected += ["SigframeAddSamples", "AddSamples", "SigframeStartSamplesVector", "StartSamplesVector",
                 "SigframeAddSamplesPerChannel", "AddSamplesPerChannel",
                 "SigframeStartSamplesPerChannelVector", "StartSamplesPerChannelVector",
                 "SigframeEnd", "End"]
    assert names == expected
    assert sigframe_module.flatbuffers is flatbuffers
    assert sigframe_module.np is numpy

    out = run_fresh(
        "import sys, flatbuffers, sensor.fb.Sigframe as S\n"
        "print('sensor.fb.Sample' in sys.modules, 'sensor.fb.Kindtag' in sys.modules)\n"
        "b = flatbuffers.Builder(0); S.Start(b); b.Finish(S.End(b))\n"
        "S.Sigframe.GetRootAs(bytes(b.Output())).Samples(0)\n"
        "print('sensor.fb.Sample' in sys.modules)\n"
        "b = flatbuffers.Builder(0)\n"
        "S.StartSamplesVector(b, 1); b.Prep(8, 40); b.Pad(40); v = b.EndVector()\n"
        "S.Start(b); S.AddSamples(b, v); b.Finish(S.End(b))\n"
        "print(type(S.Sigframe.GetRootAs(bytes(b.Output())).Samples(0)).__module__)\n", tmp_path)
    # Imported by Samples when it needs the struct class, and only then.
    assert out.split() == ["False", "False", "False", "sensor.fb.Sample"]


def test_samples_uses_whatever_class_the_struct_module_holds_now(monkeypatch):
    buf = build_frame({"samples": SAMPLES})

    class Recorder:
        def Init(self, buf, pos):
            self.bound = (buf, pos)

    monkeypatch.setattr(sample_module, "Sample", Recorder)
    view = Sigframe.GetRootAs(buf).Samples(1)
    assert isinstance(view, Recorder)
    assert view.bound[0] is buf
    monkeypatch.undo()
    assert view.bound[1] == Sigframe.GetRootAs(buf).Samples(1)._tab.Pos


def test_sample_module_shape():
    names = [name for name in vars(sample_module) if not name.startswith("__")]
    assert names == ["flatbuffers", "np", "Sample", "CreateSample"]
    assert Sample.__bases__ == (object,)
    assert Sample.SizeOf() == 40 and Sample().SizeOf() == 40


KINDTAG_CODES = {
    "NONE": 0, "NTF_ACC_DATA": 1, "NTF_GYO_DATA": 2, "NTF_MAG_DATA": 3, "NTF_EULER_DATA": 4,
    "NTF_QUAT_FLOAT_DATA": 5, "NTF_ROTA_DATA": 6, "NTF_EMG_GEST_DATA": 7, "NTF_EMG_ADC_DATA": 8,
    "NTF_HID_MOUSE": 9, "NTF_HID_JOYSTICK": 10, "NTF_DEV_STATUS": 11, "NTF_LOG_DATA": 12,
    "NTF_MAG_ANGLE_DATA": 13, "NTF_MOT_CURRENT_DATA": 14, "NTF_TONARA_STATUS": 15, "NTF_EEG": 16,
    "NTF_ECG": 17, "NTF_IMPEDANCE": 18, "NTF_IMU": 19, "NTF_ADS": 20, "NTF_BRTH": 21,
    "NTF_IMPEDANCE_EXT": 22, "NTF_SPO2": 23, "NTF_PPG": 24, "NTF_PARTIAL_DATA": 255,
}


def test_kindtag_is_a_plain_class_of_int_constants(tmp_path):
    assert [name for name in vars(kindtag_module) if not name.startswith("__")] == ["Kindtag"]
    assert type(Kindtag) is type and Kindtag.__bases__ == (object,)
    assert Kindtag.__module__ == "sensor.fb.Kindtag"
    members = {name: value for name, value in vars(Kindtag).items() if not name.startswith("__")}
    assert list(members.items()) == list(KINDTAG_CODES.items())
    assert all(type(value) is int for value in members.values())

    out = run_fresh(
        # atexit is loaded by the extension-module runtime itself, for any module.
        "import sys, atexit\nbefore = set(sys.modules)\nimport sensor.fb.Kindtag\n"
        "print(sorted(set(sys.modules) - before))\n", tmp_path)
    assert out.strip() == "['sensor', 'sensor.fb', 'sensor.fb.Kindtag']"


def test_kindtag_matches_schema_compiler_output(reference):
    ref = reference["Kindtag"].Kindtag
    assert {k: v for k, v in vars(ref).items() if not k.startswith("__")} == KINDTAG_CODES


# ---------------------------------------------------------------------------------------------
# Reading a table


def test_table_with_no_fields_reads_defaults():
    builder = flatbuffers.Builder(0)
    sigframe_module.Start(builder)
    builder.Finish(sigframe_module.End(builder))
    view = Sigframe.GetRootAs(bytes(builder.Output()))
    assert view.DeviceMac() is None
    for _, accessor, value in SCALAR_FIELDS:
        result = getattr(view, accessor)()
        assert result == 0 and type(result) is type(value), accessor
    assert (view.SamplesLength(), view.SamplesIsNone(), view.Samples(0)) == (0, True, None)
    assert (view.SamplesPerChannelLength(), view.SamplesPerChannelIsNone()) == (0, True)
    assert view.SamplesPerChannel(0) == 0
    assert (view.Samples("any"), view.SamplesPerChannel(None)) == (None, 0)  # index unused
    result = view.SamplesPerChannelAsNumpy()
    assert result == 0 and type(result) is int


def test_full_table_reads_back_every_field():
    buf = build_frame(FULL_FRAME)
    view = Sigframe.GetRootAs(buf)
    assert view.DeviceMac() == b"AA:BB:CC:DD:EE:FF"
    for _, accessor, value in SCALAR_FIELDS:
        assert getattr(view, accessor)() == value, accessor
    assert view.SamplesLength() == 5 and not view.SamplesIsNone()
    for j, sample in enumerate(SAMPLES):
        expected = tuple(struct.unpack("<f", struct.pack("<f", v))[0] if 4 <= i <= 6 else v
                         for i, v in enumerate(sample))
        assert sample_values(view.Samples(j)) == expected
    assert [view.SamplesPerChannel(j) for j in range(view.SamplesPerChannelLength())] == [3, 2]
    array = view.SamplesPerChannelAsNumpy()
    assert array.dtype == numpy.dtype("<i4") and array.tolist() == [3, 2]


@pytest.mark.parametrize("name, accessor, value, expected", [
    ("sampleRate", "SampleRate", 0.1, 0.10000000149011612),
    ("sampleRate", "SampleRate", 250.0, 250.0),
    ("k", "K", 0.1, 0.1),
    ("channelMask", "ChannelMask", 2**63, 9223372036854775808),
    ("channelMask", "ChannelMask", 2**64 - 1, 18446744073709551615),
    ("kindTag", "Kindtag", 255, 255),
    ("resolutionSigned", "ResolutionSigned", -1, -1),
    ("resolutionSigned", "ResolutionSigned", 1, 1),
    ("lastPackageCounter", "LastPackageCounter", -2**31, -2**31),
])
def test_scalar_round_trip(name, accessor, value, expected):
    assert getattr(Sigframe.GetRootAs(build_frame({name: value})), accessor)() == expected


def test_value_equal_to_default_is_not_stored():
    empty = build_frame({})
    assert build_frame({name: 0 for name, _, _ in SCALAR_FIELDS}) == empty
    assert build_frame({"sampleRate": 0.0, "k": 0.0, "kindTag": Kindtag.NONE}) == empty
    stored = build_frame({"kindTag": Kindtag.NTF_PARTIAL_DATA})
    table = Sigframe.GetRootAs(stored)._tab
    assert stored[table.Pos + table.Offset(6)] == 0xFF  # kindTag's vtable entry is at 6


def test_empty_string_and_vectors_are_stored_but_a_zero_offset_is_not():
    builder = flatbuffers.Builder(0)
    mac = builder.CreateString("")
    sigframe_module.StartSamplesVector(builder, 0)
    samples = builder.EndVector()
    sigframe_module.StartSamplesPerChannelVector(builder, 0)
    counts = builder.EndVector()
    sigframe_module.Start(builder)
    sigframe_module.AddDeviceMac(builder, mac)
    sigframe_module.AddSamples(builder, samples)
    sigframe_module.AddSamplesPerChannel(builder, counts)
    builder.Finish(sigframe_module.End(builder))
    view = Sigframe.GetRootAs(bytes(builder.Output()))
    assert view.DeviceMac() == b""
    assert (view.SamplesLength(), view.SamplesIsNone()) == (0, False)
    assert (view.SamplesPerChannelLength(), view.SamplesPerChannelIsNone()) == (0, False)
    assert view.SamplesPerChannelAsNumpy().tolist() == []

    assert build_frame({"deviceMac": "x"}) != build_frame({})
    builder = flatbuffers.Builder(0)
    sigframe_module.Start(builder)
    for alias in ("AddDeviceMac", "AddSamples", "AddSamplesPerChannel"):
        getattr(sigframe_module, alias)(builder, 0)
    builder.Finish(sigframe_module.End(builder))
    assert bytes(builder.Output()) == build_frame({})


def test_device_mac_is_returned_undecoded():
    builder = flatbuffers.Builder(0)
    mac = builder.CreateByteVector(b"\xff\x00\xfe")
    sigframe_module.Start(builder)
    sigframe_module.AddDeviceMac(builder, mac)
    builder.Finish(sigframe_module.End(builder))
    assert Sigframe.GetRootAs(bytes(builder.Output())).DeviceMac() == b"\xff\x00\xfe"


@pytest.mark.parametrize("k", [0, 3, 8])
def test_get_root_as_reads_the_root_offset_at_the_given_position(k):
    frame = build_frame(FULL_FRAME)
    buf = b"\x55" * k + frame
    view = Sigframe.GetRootAs(buf, k)
    assert view._tab.Bytes is buf
    assert view._tab.Pos == k + struct.unpack_from("<I", frame)[0]
    assert view.DeviceMac() == b"AA:BB:CC:DD:EE:FF"
    assert Sigframe.GetRootAs(buf=buf, offset=k).ChannelMask() == 2**63
    assert Sigframe.GetRootAsSigframe(buf, k).K() == 1e-7


def test_get_root_as_always_makes_the_table_view_and_the_deprecated_form_delegates():
    buf = build_frame(FULL_FRAME)

    class Derived(Sigframe):
        pass

    assert type(Derived.GetRootAs(buf)) is Sigframe
    assert Sigframe.GetRootAsSigframe.__doc__ == "This method is deprecated. Please switch to GetRootAs."

    class Overriding(Sigframe):
        @classmethod
        def GetRootAs(cls, buf, offset=0):
            return ("override", cls, offset)

    assert Overriding.GetRootAsSigframe(buf) == ("override", Overriding, 0)
    assert Overriding.GetRootAsSigframe(buf, 4) == ("override", Overriding, 4)


def test_samples_returns_a_new_view_per_call_over_the_same_bytes():
    buf = build_frame(FULL_FRAME)
    view = Sigframe.GetRootAs(buf)
    first, second = view.Samples(3), view.Samples(3)
    assert type(first) is Sample and first is not second and first._tab is not second._tab
    assert first._tab.Bytes is buf and second._tab.Bytes is buf
    assert first._tab.Pos == second._tab.Pos == view.Samples(2)._tab.Pos + 40
    assert sample_values(first) == sample_values(second)


def test_views_read_the_buffer_afresh_on_every_call():
    buf = bytearray(build_frame(FULL_FRAME))
    view = Sigframe.GetRootAs(buf)
    sample = view.Samples(0)
    rate_at = bytes(buf).index(struct.pack("<f", 250.0))
    buf[rate_at:rate_at + 4] = struct.pack("<f", 500.0)
    assert view.SampleRate() == 500.0
    assert view.Samples(0).RawData() == 100
    buf[sample._tab.Pos + 16:sample._tab.Pos + 20] = struct.pack("<i", 42)
    assert sample.RawData() == 42
    sample._tab.Pos += 40
    assert sample.SampleIndex() == 1


def test_views_hold_only_tab():
    view = Sigframe()
    for obj, cls in ((view, "Sigframe"), (Sample(), "Sample")):
        with pytest.raises(AttributeError, match=f"'{cls}' object has no attribute '_tab'"):
            obj._tab
        with pytest.raises(AttributeError):
            obj.other = 1
        with pytest.raises(AttributeError):
            obj.__dict__
    assert Sigframe.__bases__ == (object,)

    buf = build_frame(FULL_FRAME)
    table = Table(buf, 0)
    view._tab = table
    assert view._tab is table
    view._tab = None  # anything goes, as in a slot
    assert view._tab is None
    del view._tab
    with pytest.raises(AttributeError, match="_tab"):
        view.K()


@pytest.mark.parametrize("accessor", ZERO_ARGUMENT_ACCESSORS + ["Samples", "SamplesPerChannel"])
def test_unbound_table_view_raises_attribute_error(accessor):
    args = (0,) if accessor in ("Samples", "SamplesPerChannel") else ()
    with pytest.raises(AttributeError, match="'Sigframe' object has no attribute '_tab'"):
        getattr(Sigframe(), accessor)(*args)


@pytest.mark.parametrize("accessor", SAMPLE_ACCESSORS)
def test_unbound_struct_view_raises_attribute_error(accessor):
    with pytest.raises(AttributeError, match="'Sample' object has no attribute '_tab'"):
        getattr(Sample(), accessor)()


def test_init_binds_and_rebinds_and_a_failed_init_keeps_the_binding():
    first, second = build_frame({"k": 1.0}), build_frame({"k": 2.0})
    view = Sigframe()
    assert view.Init(first, struct.unpack_from("<I", first)[0]) is None
    assert isinstance(view._tab, Table) and view._tab.Bytes is first and view.K() == 1.0
    view.Init(buf=second, pos=struct.unpack_from("<I", second)[0])
    assert view.K() == 2.0
    with pytest.raises(TypeError, match="bad number"):
        view.Init(first, -1)  # the runtime's table view refuses the position
    assert view._tab.Bytes is second


def test_views_in_reference_cycles_are_collected():
    class Holder:
        pass

    for cls in (Sigframe, Sample):
        view = cls()
        holder = Holder()
        holder.view = view
        view._tab = holder
        alive = weakref.ref(holder)
        del holder, view
        gc.collect()
        assert alive() is None


# ---------------------------------------------------------------------------------------------
# The struct


def test_create_sample_worked_example():
    builder = flatbuffers.Builder(0)
    offset = sample_module.CreateSample(builder, 1.5, 2, 7, -1, 0.5, 0.0, 1.0, True)
    data = bytes(builder.Bytes[builder.Head():])
    assert data == bytes.fromhex(
        "000000000000F83F 02000000 07000000 FFFFFFFF 0000003F 00000000 0000803F 01 00000000000000"
        .replace(" ", ""))
    assert offset == builder.Offset() == 40
    view = Sample()
    view.Init(data, 0)
    assert sample_values(view) == (1.5, 2, 7, -1, 0.5, 0.0, 1.0, True)


def test_struct_fields_keep_their_widths():
    builder = flatbuffers.Builder(0)
    sample_module.CreateSample(builder, absTimeStampInSec=0.1, channelIndex=0, sampleIndex=0,
                               rawData=-2147483648, data=0.1, impedance=0.0, saturation=0.0, isLost=False)
    data = bytes(builder.Bytes[builder.Head():])
    assert data[16:20] == b"\x00\x00\x00\x80"
    view = Sample()
    view.Init(data, 0)
    assert (view.AbsTimeStampInSec(), view.Data(), view.RawData()) == (0.1, 0.10000000149011612, -2147483648)
    assert view.IsLost() is False


@pytest.mark.parametrize("byte", [1, 2, 0x80, 0xFF])
def test_any_nonzero_lost_byte_reads_true(byte):
    data = bytearray(40)
    data[32] = byte
    view = Sample()
    view.Init(bytes(data), 0)
    assert view.IsLost() is True


def test_consecutive_structs_lie_40_bytes_apart_on_8_byte_boundaries():
    builder = flatbuffers.Builder(0)
    sigframe_module.StartSamplesVector(builder, 2)
    builder.PrependInt32(0)  # leaves the head unaligned, so Prep has work to do
    offsets = [sample_module.CreateSample(builder, *SAMPLES[i]) for i in (1, 0)]
    assert offsets[1] - offsets[0] == 40
    assert all(offset % 8 == 0 for offset in offsets)


# ---------------------------------------------------------------------------------------------
# Builder functions

SETTERS = [  # (field, value parameter, slot, builder method, default)
    ("DeviceMac", "deviceMac", 0, "PrependUOffsetTRelativeSlot", 0),
    ("Kindtag", "kindTag", 1, "PrependUint8Slot", 0),
    ("LastPackageCounter", "lastPackageCounter", 2, "PrependInt32Slot", 0),
    ("LastPackageIndex", "lastPackageIndex", 3, "PrependInt32Slot", 0),
    ("LostPackageCount", "lostPackageCount", 4, "PrependInt32Slot", 0),
    ("ResolutionBits", "resolutionBits", 5, "PrependInt32Slot", 0),
    ("ResolutionSigned", "resolutionSigned", 6, "PrependInt32Slot", 0),
    ("SampleRate", "sampleRate", 7, "PrependFloat32Slot", 0.0),
    ("ChannelCount", "channelCount", 8, "PrependInt32Slot", 0),
    ("ChannelMask", "channelMask", 9, "PrependUint64Slot", 0),
    ("MinPackageSampleCount", "minPackageSampleCount", 10, "PrependInt32Slot", 0),
    ("PackageSampleCount", "packageSampleCount", 11, "PrependInt32Slot", 0),
    ("PackageIndexLength", "packageIndexLength", 12, "PrependInt32Slot", 0),
    ("K", "k", 13, "PrependFloat64Slot", 0.0),
    ("Samples", "samples", 14, "PrependUOffsetTRelativeSlot", 0),
    ("SamplesPerChannel", "samplesPerChannel", 15, "PrependUOffsetTRelativeSlot", 0),
]
OTHER_FUNCTIONS = [
    # (long form, alias, arguments after builder, expected builder call, long form returns
    #  the builder's result, alias returns it)
    ("SigframeStart", "Start", (), ("StartObject", (16,)), False, False),
    ("SigframeStartSamplesVector", "StartSamplesVector", (3,), ("StartVector", (40, 3, 8)), True, True),
    ("SigframeStartSamplesPerChannelVector", "StartSamplesPerChannelVector", (2,),
     ("StartVector", (4, 2, 4)), True, True),
    ("SigframeEnd", "End", (), ("EndObject", ()), True, True),
]


@pytest.mark.parametrize("field, parameter, slot, method, default", SETTERS)
def test_field_setters_make_one_slot_call(field, parameter, slot, method, default):
    for name in (f"SigframeAdd{field}", f"Add{field}"):
        function = getattr(sigframe_module, name)
        spy = BuilderSpy(results={method: "dropped"})
        assert function(spy, 12) is None
        assert function(builder=spy, **{parameter: 12}) is None
        assert spy.calls == [(method, (slot, 12, default), {})] * 2
        assert type(spy.calls[0][1][2]) is type(default)


@pytest.mark.parametrize("long_form", ["SigframeAddDeviceMac", "SigframeAddSamples",
                                       "SigframeAddSamplesPerChannel"])
def test_offset_setters_convert_the_offset_to_int(long_form):
    spy = BuilderSpy()
    getattr(sigframe_module, long_form)(spy, 12.0)
    getattr(sigframe_module, long_form)(spy, True)
    assert [call[1][1] for call in spy.calls] == [12, 1]
    assert all(type(call[1][1]) is int for call in spy.calls)
    with pytest.raises(ValueError):
        getattr(sigframe_module, long_form)(spy, "twelve")
    assert len(spy.calls) == 2


def test_functions_pass_any_value_on_to_the_builder():
    spy = BuilderSpy()
    value = object()
    sigframe_module.SigframeAddK(spy, value)
    sigframe_module.AddChannelMask(spy, None)
    sigframe_module.StartSamplesVector(spy, None)
    sample_module.CreateSample(spy, None, None, None, None, None, None, None, None)
    assert spy.calls[0][1][1] is value
    assert spy.calls[1][1][1] is None and spy.calls[2][1][1] is None
    assert all(args == (None,) for method, args, _ in spy.calls[3:] if method.startswith("Prepend"))
    with pytest.raises(AttributeError):
        sigframe_module.Start(None)  # None has no StartObject: the builder's own failure


@pytest.mark.parametrize("long_form, alias, args, call, long_returns, alias_returns", OTHER_FUNCTIONS)
def test_start_vector_and_end_functions(long_form, alias, args, call, long_returns, alias_returns):
    for name, returns in ((long_form, long_returns), (alias, alias_returns)):
        spy = BuilderSpy(results={call[0]: 1234})
        assert getattr(sigframe_module, name)(spy, *args) == (1234 if returns else None)
        assert spy.calls == [(call[0], call[1], {})]
    if args:
        spy = BuilderSpy()
        getattr(sigframe_module, alias)(builder=spy, numElems=args[0])
        assert spy.calls == [(call[0], call[1], {})]


ALL_FUNCTIONS = [  # (name, number of arguments after builder)
    *[(prefix + field, 1) for field, *_ in SETTERS for prefix in ("SigframeAdd", "Add")],
    *[(name, len(args)) for long_form, alias, args, *_ in OTHER_FUNCTIONS for name in (long_form, alias)],
]


@pytest.mark.parametrize("name, extra", ALL_FUNCTIONS)
def test_wrong_arguments_raise_type_error_before_the_builder_is_touched(name, extra):
    function = getattr(sigframe_module, name)
    spy = BuilderSpy()
    with pytest.raises(TypeError):
        function(spy, *range(extra + 1))
    with pytest.raises(TypeError):
        function(spy, *range(extra), unknown=1)
    if extra:
        with pytest.raises(TypeError):
            function(spy)
    with pytest.raises(TypeError):
        function()
    assert spy.calls == []


def test_create_sample_calls_and_argument_checks():
    spy = BuilderSpy(results={"Offset": 96})
    names = ["absTimeStampInSec", "channelIndex", "sampleIndex", "rawData", "data", "impedance",
             "saturation", "isLost"]
    assert sample_module.CreateSample(spy, **dict(zip(names, "tcsrdiol"))) == 96
    assert [(m, a) for m, a, _ in spy.calls] == [
        ("Prep", (8, 40)), ("Pad", (7,)), ("PrependBool", ("l",)), ("PrependFloat32", ("o",)),
        ("PrependFloat32", ("i",)), ("PrependFloat32", ("d",)), ("PrependInt32", ("r",)),
        ("PrependInt32", ("s",)), ("PrependInt32", ("c",)), ("PrependFloat64", ("t",)), ("Offset", ())]

    spy = BuilderSpy()
    for args, kwargs in [((spy,) + (0,) * 7, {}), ((spy,) + (0,) * 9, {}),
                         ((spy,) + (0,) * 8, {"extra": 1}), ((spy,) + (0,) * 7, {"islost": 0})]:
        with pytest.raises(TypeError):
            sample_module.CreateSample(*args, **kwargs)
    assert spy.calls == []


def test_builder_errors_propagate_unchanged():
    error = RuntimeError("builder says no")
    spy = BuilderSpy(raises={"PrependFloat32": error})
    with pytest.raises(RuntimeError) as caught:
        sample_module.CreateSample(spy, 0.0, 0, 0, 0, 0.0, 0.0, 0.0, False)
    assert caught.value is error
    assert [m for m, _, _ in spy.calls] == ["Prep", "Pad", "PrependBool", "PrependFloat32"]
    for name in ("SigframeEnd", "End"):
        spy = BuilderSpy(raises={"EndObject": error})
        with pytest.raises(RuntimeError) as caught:
            getattr(sigframe_module, name)(spy)
        assert caught.value is error

    builder = flatbuffers.Builder(0)
    sigframe_module.Start(builder)
    for mask in (-1, 2**64):
        with pytest.raises(TypeError, match="bad number"):
            sigframe_module.AddChannelMask(builder, mask)
    with pytest.raises(flatbuffers.builder.IsNestedError):
        sigframe_module.Start(builder)


def test_aliases_look_up_their_long_form_at_every_call(monkeypatch):
    calls = []
    monkeypatch.setattr(sigframe_module, "SigframeAddK",
                        lambda builder, k: calls.append((builder, k)) or "dropped")
    monkeypatch.setattr(sigframe_module, "SigframeEnd", lambda builder: ("ended", builder))
    assert sigframe_module.AddK("b", 2.5) is None
    assert calls == [("b", 2.5)]
    assert sigframe_module.End("b") == ("ended", "b")

    monkeypatch.delattr(sigframe_module, "SigframeStart")
    with pytest.raises(NameError, match="SigframeStart"):
        sigframe_module.Start(BuilderSpy())
    monkeypatch.setattr(builtins, "SigframeStart", lambda builder: calls.append("builtin"),
                        raising=False)
    sigframe_module.Start(BuilderSpy())
    assert calls[-1] == "builtin"


# ---------------------------------------------------------------------------------------------
# Agreement with the schema compiler's own Python code


def reference_frame(reference, fields):
    return build_frame(fields, reference["Sigframe"], reference["Sample"], kind_accessor="KindTag")


def test_builders_write_the_same_bytes_as_the_schema_compiler(reference):
    for fields in ({}, FULL_FRAME, {"deviceMac": "", "samples": [], "samplesPerChannel": []},
                   {"kindTag": 255, "channelMask": 2**64 - 1, "sampleRate": 0.1}):
        assert build_frame(fields) == reference_frame(reference, fields)


def read_everything(view, reference_names=False):
    """Every accessor's result, with the struct views' fields; exceptions as their types."""
    def attempt(call):
        try:
            result = call()
            if result is not None and type(result).__name__ == "Sample":
                return sample_values(result)
        except Exception as error:  # noqa: BLE001 - the type is what is compared
            return type(error)
        if isinstance(result, numpy.ndarray):
            return ("array", result.tolist())
        return result

    results = {}
    for accessor in ZERO_ARGUMENT_ACCESSORS:
        name = "KindTag" if reference_names and accessor == "Kindtag" else accessor
        results[accessor] = attempt(getattr(view, name))
    for j in range(4):
        results[f"Samples({j})"] = attempt(lambda: view.Samples(j))
        results[f"SamplesPerChannel({j})"] = attempt(lambda: view.SamplesPerChannel(j))
    return results


def corruptions(buf, count, seed):
    rng = random.Random(seed)
    interesting = [0, 1, 4, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, len(buf), len(buf) - 4]
    for _ in range(count):
        data = bytearray(buf)
        kind = rng.randrange(4)
        if kind == 0:
            del data[rng.randrange(len(data) + 1):]
        elif kind == 1:
            for _ in range(rng.randrange(1, 5)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        elif kind == 2:
            at = rng.randrange(0, len(data) - 3)
            data[at:at + 4] = struct.pack("<I", rng.choice(interesting) & 0xFFFFFFFF)
        else:
            at = rng.randrange(0, len(data) - 1)
            data[at:at + 2] = struct.pack("<H", rng.choice(interesting) & 0xFFFF)
            del data[rng.randrange(len(data) // 2, len(data) + 1):]
        yield bytes(data)


def test_damaged_buffers_raise_index_error_and_never_read_past_the_end(reference):
    base = build_frame(FULL_FRAME)
    failures = 0
    for data in corruptions(base, 3000, seed=20240611):
        try:
            view = Sigframe.GetRootAs(data)
        except IndexError:
            failures += 1
            continue
        ours = read_everything(view)
        for accessor, result in ours.items():
            assert not isinstance(result, type) or result is IndexError, (accessor, result, data.hex())
        # Whatever reads without error reads the same as the schema compiler's code.
        theirs = read_everything(reference["Sigframe"].Sigframe.GetRootAs(data), reference_names=True)
        for accessor, result in ours.items():
            if result is not IndexError:  # repr, so that a NaN equals itself
                assert repr(theirs[accessor]) == repr(result), (accessor, data.hex())
        failures += IndexError in ours.values()
    assert failures > 500  # the damage did reach the reads


@pytest.mark.parametrize("j", [-1, 5, 2**40, 2**70])
def test_indexes_outside_a_vector_raise_index_error(j):
    view = Sigframe.GetRootAs(build_frame(FULL_FRAME))
    with pytest.raises(IndexError):
        view.Samples(j)
    with pytest.raises(IndexError):
        view.SamplesPerChannel(j + 2 if j == 5 else j)


def test_index_arguments_accept_numbers_only():
    view = Sigframe.GetRootAs(build_frame(FULL_FRAME))
    assert view.SamplesPerChannel(True) == 2
    assert view.SamplesPerChannel(1.9) == 2
    assert view.Samples(numpy.int64(4)).SampleIndex() == 1
    with pytest.raises(TypeError):
        view.Samples("1")


def test_struct_view_beyond_the_buffer_raises_index_error():
    view = Sample()
    view.Init(bytes(32), 0)
    assert view.Saturation() == 0.0
    with pytest.raises(IndexError):
        view.IsLost()
    view.Init(bytes(40), 41)
    with pytest.raises(IndexError):
        view.ChannelIndex()


def test_views_read_any_contiguous_buffer():
    frame = build_frame(FULL_FRAME)
    for buf in (bytearray(frame), memoryview(frame), numpy.frombuffer(frame, dtype=numpy.uint8)):
        assert Sigframe.GetRootAs(buf).Samples(4).Impedance() == 7.0
    with pytest.raises(TypeError):
        Sigframe.GetRootAs([0, 0, 0, 0])
