"""Data-block figures: FlatBuffers round trip and pickling against pure-Python
equivalents, an application's reads of a decoded block, and the memory a decoded sample
costs."""

import gc
import pathlib
import pickle
import shutil
import subprocess
import sys
import tempfile
import timeit
import tracemalloc

import flatbuffers

from sensor.framevault import Framevault
from sensor.sigframe import Kindtag, Sample, Sigframe

CHANNELS, SAMPLES = 8, 250
SCHEMA = pathlib.Path(__file__).resolve().parents[1] / "src" / "fb" / "sigframe.fbs"


def best_seconds(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def make_block():
    f = Sigframe()
    f._deviceMac = "AA:BB:CC:DD:EE:FF"
    f._kindTag = Kindtag.NTF_EEG
    f._sampleRate = 250.0
    f._channelCount = CHANNELS
    f._channelMask = (1 << CHANNELS) - 1
    f._K = 0.02235
    for c in range(CHANNELS):
        channel = []
        for i in range(SAMPLES):
            s = Sample()
            s._rawData = c * 1000 + i
            s._data = (c * 1000 + i) * 0.02235
            s._sampleIndex = i
            s._channelIndex = c
            s._absTimeStampInSec = 1700000000.0 + i / 250.0
            channel.append(s)
        f._channelSamples.append(channel)
    return f


class PlainSample:
    __slots__ = ("rawData", "data", "impedance", "saturation", "sampleIndex", "isLost",
                 "absTimeStampInSec", "channelIndex")

    def __init__(self):
        self.rawData = self.sampleIndex = self.channelIndex = 0
        self.data = self.impedance = self.saturation = self.absTimeStampInSec = 0.0
        self.isLost = False


class PlainBlock:
    def __init__(self):
        self.deviceMac = ""
        self.kindTag = 16
        self.sampleRate = 0.0
        self.channelCount = self.channelMask = self.packageSampleCount = 0
        self.packageIndexLength = 2
        self.lastPackageCounter = self.lastPackageIndex = self.lostPackageCount = 0
        self.resolutionBits = self.resolutionSigned = self.minPackageSampleCount = 0
        self.K = 0.0
        self.startTimeStamp = self.delay = 0
        self.startTimeSec = 0.0
        self.channelSamples = []


def plain_copy(f):
    p = PlainBlock()
    p.deviceMac, p.kindTag, p.sampleRate = f._deviceMac, int(f._kindTag), f._sampleRate
    p.channelCount, p.channelMask, p.K = f._channelCount, f._channelMask, f._K
    for channel in f.channelSamples:
        out = []
        for s in channel:
            q = PlainSample()
            q.rawData, q.data, q.sampleIndex = s.rawData, s.data, s.sampleIndex
            q.channelIndex, q.absTimeStampInSec = s.channelIndex, s.absTimeStampInSec
            out.append(q)
        p.channelSamples.append(out)
    return p


def python_schema(tmp):
    """The schema compiled to pure Python under another package name."""
    schema = tmp / "baseline.fbs"
    schema.write_text(SCHEMA.read_text().replace("namespace sensor.fb;", "namespace baseline;"))
    subprocess.run(["flatc", "--python", "-o", str(tmp), str(schema)], check=True, capture_output=True)
    sys.path.insert(0, str(tmp))
    import baseline.Sample as fb_sample
    import baseline.Sigframe as fb_table
    return fb_table, fb_sample


def python_round_trip(fb_table, fb_sample, block):
    b = flatbuffers.Builder(1024)
    flat = [s for channel in block.channelSamples for s in channel]
    fb_table.StartSamplesVector(b, len(flat))
    for s in reversed(flat):
        fb_sample.CreateSample(b, s.absTimeStampInSec, s.channelIndex, s.sampleIndex, s.rawData,
                               s.data, s.impedance, s.saturation, s.isLost)
    samples = b.EndVector()
    fb_table.StartSamplesPerChannelVector(b, len(block.channelSamples))
    for channel in reversed(block.channelSamples):
        b.PrependInt32(len(channel))
    counts = b.EndVector()
    mac = b.CreateString(block.deviceMac)
    fb_table.Start(b)
    fb_table.AddDeviceMac(b, mac)
    fb_table.AddKindTag(b, block.kindTag)
    fb_table.AddSampleRate(b, block.sampleRate)
    fb_table.AddChannelCount(b, block.channelCount)
    fb_table.AddChannelMask(b, block.channelMask)
    fb_table.AddK(b, block.K)
    fb_table.AddSamples(b, samples)
    fb_table.AddSamplesPerChannel(b, counts)
    b.Finish(fb_table.End(b))
    buf = bytes(b.Output())

    view = fb_table.Sigframe.GetRootAs(buf, 0)
    out = PlainBlock()
    out.deviceMac = view.DeviceMac().decode()
    out.kindTag, out.sampleRate = view.KindTag(), view.SampleRate()
    out.channelCount, out.channelMask, out.K = view.ChannelCount(), view.ChannelMask(), view.K()
    p = 0
    for c in range(view.SamplesPerChannelLength()):
        channel = []
        for _ in range(view.SamplesPerChannel(c)):
            st = view.Samples(p)
            s = PlainSample()
            s.absTimeStampInSec, s.channelIndex = st.AbsTimeStampInSec(), st.ChannelIndex()
            s.sampleIndex, s.rawData, s.data = st.SampleIndex(), st.RawData(), st.Data()
            s.impedance, s.saturation, s.isLost = st.Impedance(), st.Saturation(), st.IsLost()
            channel.append(s)
            p += 1
        out.channelSamples.append(channel)
    return out


def read_by_iteration(block):
    total = 0.0
    for channel in block.channelSamples:
        for s in channel:
            total += s.data
    return total


def read_by_index(block):
    total = 0.0
    channels = block.channelSamples
    for c in range(len(channels)):
        channel = channels[c]
        for i in range(len(channel)):
            total += channel[i].data
    return total


def read_last_samples(block):
    return [channel[-3] for channel in block.channelSamples]


def first_read_seconds(read, buf, blocks=50):
    best = float("inf")
    for _ in range(5):
        fresh = [Sigframe.from_flatbuffers(buf) for _ in range(blocks)]
        start = timeit.default_timer()
        for block in fresh:
            read(block)
        best = min(best, (timeit.default_timer() - start) / blocks)
    return best


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def main():
    block = make_block()
    plain = plain_copy(block)
    pool = Framevault(sigframe_slots=32, samples_per_slot=4 * CHANNELS * SAMPLES)

    def native_round_trip():
        buf = block.to_flatbuffers()
        pool.release_sigframe(Sigframe.from_flatbuffers_pooled(buf, pool.acquire_sigframe(), pool))

    native = best_seconds(native_round_trip, 200)
    if shutil.which("flatc"):
        with tempfile.TemporaryDirectory() as tmp:
            fb_table, fb_sample = python_schema(pathlib.Path(tmp))
            python = best_seconds(lambda: python_round_trip(fb_table, fb_sample, plain), 3)
        ratio = python / native
        print(f"round trip {CHANNELS}x{SAMPLES}: native {native * 1e6:.1f} us, pure Python "
              f"{python * 1e3:.2f} ms, {ratio:.0f}x faster (target >= 50x: "
              f"{'met' if ratio >= 50 else 'MISSED'})")
    else:
        print(f"round trip {CHANNELS}x{SAMPLES}: native {native * 1e6:.1f} us (flatc missing: no baseline)")

    buf = block.to_flatbuffers()
    decode = best_seconds(lambda: Sigframe.from_flatbuffers(buf), 200)
    print(f"from_flatbuffers {CHANNELS}x{SAMPLES}: {decode * 1e6:.1f} us")

    # What a data callback does with a block just delivered: each read is a block's first.
    for name, read in (("every sample by iteration", read_by_iteration), ("every sample by index", read_by_index),
                       ("one sample per channel", read_last_samples)):
        print(f"reading {name} of a decoded {CHANNELS}x{SAMPLES} block: {first_read_seconds(read, buf) * 1e6:.1f} us")

    native_pickle = best_seconds(lambda: pickle.loads(pickle.dumps(block)), 200)
    plain_pickle = best_seconds(lambda: pickle.loads(pickle.dumps(plain)), 5)
    ratio = plain_pickle / native_pickle
    print(f"pickle round trip: native {native_pickle * 1e6:.1f} us, plain objects "
          f"{plain_pickle * 1e3:.2f} ms, {ratio:.0f}x faster (target >= 20x: "
          f"{'met' if ratio >= 20 else 'MISSED'})")

    # Memory held by decoded samples: native bytes from the resident set, Python objects
    # from the interpreter's allocator.
    buf = block.to_flatbuffers()
    blocks = 400
    gc.collect()
    tracemalloc.start()
    before_rss = rss_bytes()
    before_py = tracemalloc.get_traced_memory()[0]
    held = [Sigframe.from_flatbuffers(buf) for _ in range(blocks)]
    native_per_sample = (rss_bytes() - before_rss) / (blocks * CHANNELS * SAMPLES)
    py_per_sample = (tracemalloc.get_traced_memory()[0] - before_py) / (blocks * CHANNELS * SAMPLES)
    tracemalloc.stop()
    print(f"decoded sample held by a block: {native_per_sample:.1f} bytes native "
          f"(target <= 48: {'met' if native_per_sample <= 48 else 'MISSED'}), "
          f"{py_per_sample:.2f} bytes of Python objects")
    del held


if __name__ == "__main__":
    main()
