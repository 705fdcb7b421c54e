"""Per-call cost of the data-block schema views and builder functions from Python.

Shows the native views beside the schema compiler's own Python output for the
same schema (generated with flatc into a temporary directory, when installed).
"""

import importlib.util
import pathlib
import shutil
import subprocess
import tempfile
import time

import flatbuffers

import sensor.fb.Sample as sample_module
import sensor.fb.Sigframe as sigframe_module

SCHEMA = pathlib.Path(__file__).resolve().parents[1] / "src" / "fb" / "sigframe.fbs"
CHANNELS, PER_CHANNEL = 8, 25


def generated_modules(directory):
    flatc = shutil.which("flatc")
    if flatc is None:
        return None
    subprocess.run([flatc, "--python", "-o", directory, str(SCHEMA)], check=True, capture_output=True)
    modules = []
    for name in ("Sigframe", "Sample"):
        path = pathlib.Path(directory) / "sensor" / "fb" / f"{name}.py"
        spec = importlib.util.spec_from_file_location(f"generated_{name}", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        modules.append(module)
    return modules


def encode(table, struct_module, kind_alias):
    builder = flatbuffers.Builder(1024)
    mac = builder.CreateString("AA:BB:CC:DD:EE:FF")
    table.StartSamplesVector(builder, CHANNELS * PER_CHANNEL)
    for channel in reversed(range(CHANNELS)):
        for index in reversed(range(PER_CHANNEL)):
            struct_module.CreateSample(builder, 12.5, channel, index, -5, 0.25, 0.0, 0.0, False)
    samples = builder.EndVector()
    table.StartSamplesPerChannelVector(builder, CHANNELS)
    for _ in range(CHANNELS):
        builder.PrependInt32(PER_CHANNEL)
    counts = builder.EndVector()
    table.Start(builder)
    table.AddDeviceMac(builder, mac)
    getattr(table, kind_alias)(builder, 16)
    table.AddSampleRate(builder, 250.0)
    table.AddChannelCount(builder, CHANNELS)
    table.AddChannelMask(builder, 0xFF)
    table.AddK(builder, 0.02235)
    table.AddSamples(builder, samples)
    table.AddSamplesPerChannel(builder, counts)
    builder.Finish(table.End(builder))
    return bytes(builder.Output())


def decode(view_class, kind_accessor, buf):
    """What the pooled decoder reads: every field, every count, every sample."""
    view = view_class.GetRootAs(buf, 0)
    view.DeviceMac(); getattr(view, kind_accessor)(); view.LastPackageCounter()
    view.LastPackageIndex(); view.LostPackageCount(); view.ResolutionBits()
    view.ResolutionSigned(); view.SampleRate(); view.ChannelCount(); view.ChannelMask()
    view.MinPackageSampleCount(); view.PackageSampleCount(); view.PackageIndexLength(); view.K()
    for i in range(view.SamplesPerChannelLength()):
        view.SamplesPerChannel(i)
    for j in range(view.SamplesLength()):
        s = view.Samples(j)
        s.AbsTimeStampInSec(); s.ChannelIndex(); s.SampleIndex(); s.RawData()
        s.Data(); s.Impedance(); s.Saturation(); s.IsLost()


def seconds_per_call(call, seconds=0.3):
    call()
    runs, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        for _ in range(10):
            call()
        runs += 10
    return elapsed / runs


def main():
    buf = encode(sigframe_module, sample_module, "AddKindtag")
    view = sigframe_module.Sigframe.GetRootAs(buf)
    sample = view.Samples(7)
    with tempfile.TemporaryDirectory() as directory:
        generated = generated_modules(directory)
        rows = {
            "K()": (view.K, None),
            "DeviceMac()": (view.DeviceMac, None),
            "Samples(7)": (lambda: view.Samples(7), None),
            "Sample.Data()": (sample.Data, None),
            "GetRootAs": (lambda: sigframe_module.Sigframe.GetRootAs(buf), None),
            f"decode {CHANNELS}x{PER_CHANNEL}": (
                lambda: decode(sigframe_module.Sigframe, "Kindtag", buf), None),
            f"encode {CHANNELS}x{PER_CHANNEL}": (
                lambda: encode(sigframe_module, sample_module, "AddKindtag"), None),
        }
        if generated:
            table, struct_module = generated
            other = table.Sigframe.GetRootAs(buf)
            other_sample = struct_module.Sample()
            other_sample.Init(buf, sample._tab.Pos)
            rows["K()"] = (view.K, other.K)
            rows["DeviceMac()"] = (view.DeviceMac, other.DeviceMac)
            rows["Sample.Data()"] = (sample.Data, other_sample.Data)
            rows["GetRootAs"] = (rows["GetRootAs"][0], lambda: table.Sigframe.GetRootAs(buf))
            rows[f"encode {CHANNELS}x{PER_CHANNEL}"] = (
                rows[f"encode {CHANNELS}x{PER_CHANNEL}"][0],
                lambda: encode(table, struct_module, "AddKindTag"))
        for name, (native, python) in rows.items():
            line = f"{name:18s} {seconds_per_call(native) * 1e6:10.2f} us"
            if python is not None:
                line += f"   generated Python {seconds_per_call(python) * 1e6:10.2f} us"
            print(line)


if __name__ == "__main__":
    main()
