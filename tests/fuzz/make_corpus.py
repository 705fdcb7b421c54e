"""Writes the small seed corpus of the fuzz targets from blocks made by the package.

Run with the package importable: PYTHONPATH=build/dev/python python tests/fuzz/make_corpus.py
"""

import pathlib

from sensor.sigframe import Kindtag, Sample, Sigframe

here = pathlib.Path(__file__).resolve().parent


def block(channels, samples, mac="AA:BB:CC:DD:EE:FF", kind=Kindtag.NTF_EEG):
    f = Sigframe()
    f._deviceMac = mac
    f._kindTag = kind
    f._sampleRate = 250.0
    f._channelCount = channels
    f._channelMask = (1 << channels) - 1
    f._K = 0.5
    f._startTimeStamp = 1234
    f._delay = 7
    f._startTimeSec = 1.5
    for c in range(channels):
        lst = []
        for i in range(samples):
            s = Sample()
            s._rawData = c * 1000 + i
            s._data = 0.5 * i
            s._sampleIndex = i
            s._channelIndex = c
            s._isLost = i % 3 == 0
            lst.append(s)
        f._channelSamples.append(lst)
    return f


seeds = {
    "empty": Sigframe(),
    "one": block(1, 1),
    "two_by_three": block(2, 3, kind=Kindtag.NTF_ACC),
    "empty_channels": block(3, 0, mac=""),
}
for target, encode in (("fuzz_sigframe_flatbuffers", Sigframe.to_flatbuffers),
                       ("fuzz_sigframe_wire", Sigframe.__getstate__)):
    out = here / "corpus" / target
    out.mkdir(parents=True, exist_ok=True)
    for name, f in seeds.items():
        (out / name).write_bytes(encode(f))
