"""The native block encoding and the schema modules speak one byte format."""

import flatbuffers
import pytest

import sensor.fb.Sample as fb_sample
import sensor.fb.Sigframe as fb_table
from sensor.sigframe import Kindtag, Sample, Sigframe


def make_block(channels):
    f = Sigframe()
    f._deviceMac = "C0:FF:EE:00:11:22"
    f._kindTag = Kindtag.NTF_IMU
    f._lastPackageCounter = -1
    f._lastPackageIndex = 65535
    f._lostPackageCount = 3
    f._resolutionBits = 24
    f._resolutionSigned = -1
    f._sampleRate = 0.1
    f._channelCount = len(channels)
    f._channelMask = 2**63
    f._minPackageSampleCount = 10
    f._packageSampleCount = 5
    f._packageIndexLength = 1
    f._K = 1 / 3
    for c, n in enumerate(channels):
        lst = []
        for i in range(n):
            s = Sample()
            s._absTimeStampInSec = 1700000000.123 + i
            s._channelIndex = c
            s._sampleIndex = i
            s._rawData = -2147483648 + i
            s._data = 0.1 * i
            s._impedance = 1.5
            s._saturation = 0.25
            s._isLost = bool(i % 2)
            lst.append(s)
        f._channelSamples.append(lst)
    return f


def build_with_schema_modules(f):
    """The same block written through the Python builder functions."""
    b = flatbuffers.Builder(1024)
    flat = [s for ch in f.channelSamples for s in ch]
    samples = counts = mac = 0
    if flat:
        fb_table.StartSamplesVector(b, len(flat))
        for s in reversed(flat):
            fb_sample.CreateSample(b, s.absTimeStampInSec, s.channelIndex, s.sampleIndex, s.rawData,
                                   s.data, s.impedance, s.saturation, s.isLost)
        samples = b.EndVector()
    if len(f.channelSamples):
        fb_table.StartSamplesPerChannelVector(b, len(f.channelSamples))
        for ch in reversed(list(f.channelSamples)):
            b.PrependInt32(len(ch))
        counts = b.EndVector()
    if f.getDeviceMac():
        mac = b.CreateString(f.getDeviceMac())
    fb_table.Start(b)
    if mac:
        fb_table.AddDeviceMac(b, mac)
    fb_table.AddKindtag(b, int(f._kindTag))
    fb_table.AddLastPackageCounter(b, f._lastPackageCounter)
    fb_table.AddLastPackageIndex(b, f._lastPackageIndex)
    fb_table.AddLostPackageCount(b, f._lostPackageCount)
    fb_table.AddResolutionBits(b, f._resolutionBits)
    fb_table.AddResolutionSigned(b, f._resolutionSigned)
    fb_table.AddSampleRate(b, f._sampleRate)
    fb_table.AddChannelCount(b, f._channelCount)
    fb_table.AddChannelMask(b, f._channelMask)
    fb_table.AddMinPackageSampleCount(b, f._minPackageSampleCount)
    fb_table.AddPackageSampleCount(b, f._packageSampleCount)
    fb_table.AddPackageIndexLength(b, f._packageIndexLength)
    fb_table.AddK(b, f._K)
    if samples:
        fb_table.AddSamples(b, samples)
    if counts:
        fb_table.AddSamplesPerChannel(b, counts)
    b.Finish(fb_table.End(b))
    return bytes(b.Output())


SHAPES = [[], [0, 0], [1], [3, 2, 0, 4]]


@pytest.mark.parametrize("channels", SHAPES)
def test_both_encoders_write_the_same_bytes(channels):
    f = make_block(channels)
    assert f.to_flatbuffers() == build_with_schema_modules(f)


@pytest.mark.parametrize("channels", SHAPES)
def test_native_encoding_reads_through_the_schema_views(channels):
    f = make_block(channels)
    view = fb_table.Sigframe.GetRootAs(f.to_flatbuffers(), 0)
    assert view.DeviceMac() == b"C0:FF:EE:00:11:22"
    assert view.Kindtag() == Kindtag.NTF_IMU
    assert (view.LastPackageCounter(), view.LastPackageIndex(), view.LostPackageCount()) == (-1, 65535, 3)
    assert (view.ResolutionBits(), view.ResolutionSigned()) == (24, -1)
    assert view.SampleRate() == 0.10000000149011612
    assert view.ChannelMask() == 2**63
    assert (view.MinPackageSampleCount(), view.PackageSampleCount(), view.PackageIndexLength()) == (10, 5, 1)
    assert view.K() == 1 / 3
    assert [view.SamplesPerChannel(i) for i in range(view.SamplesPerChannelLength())] == channels
    flat = [s for ch in f.channelSamples for s in ch]
    assert view.SamplesLength() == len(flat)
    for j, s in enumerate(flat):
        st = view.Samples(j)
        assert (st.AbsTimeStampInSec(), st.ChannelIndex(), st.SampleIndex(), st.RawData()) == (
            s.absTimeStampInSec, s.channelIndex, s.sampleIndex, s.rawData)
        assert st.IsLost() == s.isLost


def test_schema_module_encoding_decodes_natively():
    f = make_block([2, 3])
    g = Sigframe.from_flatbuffers(build_with_schema_modules(f))
    assert g.getDeviceMac() == f.getDeviceMac()
    assert g.getKindtag() is Kindtag.NTF_IMU
    assert g.getChannelMask() == 2**63
    assert [[s.rawData for s in ch] for ch in g.channelSamples] == [
        [s.rawData for s in ch] for ch in f.channelSamples]
