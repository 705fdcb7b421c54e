"""Packages of the emulator's package builder, decoded through the data context.

The context is set up by its own set-up against the emulator's device state, through
Armvale's command methods and a client whose writes the device state answers (no
radio); then every stream the device was subscribed to sends packages built by
tools/emulator/packages.py, which ``_processDataPackage`` must decode to the values of
the emulator's formula. Where the emulator and the kit's rules differ (a gesture
sample's index, its capped impedance and saturation) the kit's rules hold."""

import asyncio
import queue
import time

import pytest

import emulator_fixture  # noqa: F401  (puts the repository, and so tools/, on the path)
from parsewell_link import Link
from sensor import armvale as A
from sensor import parsewell as P
from tools.emulator import gesture_values, sample_value
from tools.emulator.packages import impedance_values
from tools.emulator.profiles import parse_device_spec
from tools.emulator.protocol import CHIP_CHARACTERISTICS
from tools.emulator.state import DeviceState

S = P.SigframeType
PACKAGES = 6


class EmulatedClient:
    """A BLE client whose command writes the emulator's device state answers at once."""

    def __init__(self, state: DeviceState, link) -> None:
        self.state = state
        self.link = link
        self.is_connected = True
        self.mtu_size = 247

    async def write_gatt_char(self, uuid, data, response=None):
        reply = self.state.handle(bytes(data))
        if reply.response is None:
            return
        if self.state.profile.chip == "TVZ":
            self.link._on_cmd_response(None, reply.response)
        else:
            await self.link.async_on_cmd_response(reply.response)

    async def start_notify(self, uuid, callback):
        pass

    async def stop_notify(self, uuid):
        pass


def set_up(spec: str, package_count: int = 5):
    """A data context set up against the device of `spec`, streaming: (context, state)."""
    profile = parse_device_spec(spec, 0)
    state = DeviceState(profile)

    async def scenario():
        loop = asyncio.get_running_loop()
        chars = CHIP_CHARACTERISTICS[profile.chip]
        chip = A.BLEChipType.TVZ if profile.chip == "TVZ" else A.BLEChipType.RFSTAR
        link = Link(type("Device", (), {"name": profile.name, "address": profile.mac_text})(), chars["command"],
                    chars["data"], profile.chip == "RFSTAR", loop, loop, chip, None, profile.mac_text)
        link._setup_test_fields()
        link.client = EmulatedClient(state, link)
        ctx = P.ProbelineDataCtx(link, profile.mac_text, queue.Queue())
        assert await ctx.init(package_count)
        assert await ctx.start_streaming()
        return ctx

    return asyncio.run(scenario()), state


def check_samples(f, kind, resolution, signed, K=None, channels=None, offset=0):
    """Every sample of descriptor `f` holds the emulator's value; the number checked."""
    K = f._K if K is None else K
    carried = channels if channels is not None else [c for c in range(f._channelCount) if f._channelMask >> c & 1]
    checked = 0
    for c in carried:
        for s in f._channelSamples[c + offset]:
            assert not s.isLost
            expected = sample_value(kind, c, s.sampleIndex, resolution, signed)
            if resolution == 32:
                assert (s.data, s.rawData) == (expected, 0)
            else:
                assert (s.rawData, s.data) == (expected, pytest.approx(expected * K))
            assert (s.channelIndex, s.absTimeStampInSec > 0) == (c + offset, True)
            checked += 1
    return checked


def check_stream(ctx, layout) -> int:
    name = layout.name
    separate = ctx._separate_motion_sigframes
    if name in ("eeg", "ecg", "emg", "brth", "ppg", "spo2", "magangle"):
        slot = {"eeg": S.KINDTAG_EEG, "ecg": S.KINDTAG_ECG, "emg": S.KINDTAG_EMG, "brth": S.KINDTAG_BRTH,
                "ppg": S.KINDTAG_PPG, "spo2": S.KINDTAG_SPO2, "magangle": S.KINDTAG_MAG_ANGLE}[name]
        f = ctx.sigFrames[slot]
        return check_samples(f, layout.kind, f._resolutionBits, bool(f._resolutionSigned) or f._resolutionBits == 17)
    if name in ("acc", "gyro", "euler", "quat"):
        slot = {"acc": S.KINDTAG_ACC, "gyro": S.KINDTAG_GYRO, "euler": S.KINDTAG_EULER,
                "quat": S.KINDTAG_ARMVALE_QUAT}[name]
        f = separate.get(slot) or ctx.sigFrames[slot]
        return check_samples(f, layout.kind, f._resolutionBits, True)
    if name == "imu":
        acc, gyro = ctx.sigFrames[S.KINDTAG_ACC], ctx.sigFrames[S.KINDTAG_GYRO]
        aggregate = ctx._sigframe_imu
        if aggregate is None:  # every sub-stream a stream of its own
            return check_samples(acc, 1, 16, True) + check_samples(gyro, 2, 16, True)
        checked = check_samples(aggregate, 1, 16, True, acc._K, [0, 1, 2])
        checked += check_samples(aggregate, 2, 16, True, gyro._K, [0, 1, 2], offset=3)
        if ctx.isContainQAT6:
            checked += check_samples(aggregate, 5, 31, True, P.QUAT_SCALE, [1, 2, 3], offset=9)
        return checked
    if name == "gest":
        samples = list(ctx.sigFrames[S.KINDTAG_GEST]._channelSamples[0])
        for s in samples:
            # The sample index counts packages from 1; impedance and saturation stop at 100.
            code, raw, impedance, saturation = gesture_values(s.sampleIndex - 1)
            assert (s.data, s.rawData, s.impedance, s.saturation) == (code, raw, min(impedance, 100),
                                                                     min(saturation, 100))
        return len(samples)
    if name == "impedance":
        f = ctx.sigFrames[S.KINDTAG_IMPEDANCE]
        channels = len(f._channelSamples)
        assert channels == f._channelCount
        for c in range(channels):
            s, = f._channelSamples[c]  # the latest package's values only
            value, saturation = impedance_values(c, PACKAGES - 1)
            assert (s.data, s.impedance, s.saturation, s.rawData) == (
                value, value, pytest.approx(saturation / 10), int(saturation / 10))
        assert ctx.impedanceData[:channels] == [f._channelSamples[c][0].data for c in range(channels)]
        return channels
    raise AssertionError(f"no check for stream {name}")


SPECS = [
    "chip=TVZ,kinds=eeg+ecg+impedance+imu+concat",
    "chip=RFSTAR,kinds=emg+gest+imu",
    "chip=TVZ,name=ZUL-9,kinds=emg+gest,emg_batch=12",
    "chip=RFSTAR,kinds=ppg+brth+magangle",
    "chip=RFSTAR,kinds=imu+acc+gyro+euler+quat",
    "chip=RFSTAR,name=PELX-2,kinds=imu+acc+gyro+euler",
    "chip=TVZ,kinds=eeg+emg+impedance,impedance_ext=1",
    "chip=RFSTAR,kinds=gest",
] + [f"chip=RFSTAR,kinds=eeg,eeg_bits={bits},eeg_batch=5" for bits in (8, 12, 16, 17, 24, 31, 33)]


@pytest.mark.parametrize("spec", SPECS)
def test_every_subscribed_stream_decodes_to_the_emulators_values(spec):
    ctx, state = set_up(spec)
    try:
        if state.profile.chip == "TVZ":
            assert state.subscription == ctx.notifyDataFlag
        layouts = state.stream_layouts(ctx.notifyDataFlag)
        assert layouts
        ctx._note_stream_start_ts(int(time.time() * 1000) & 0xFFFFFFFF, int(time.time() * 1000))
        for layout in layouts:
            for package in layout.build_many(0, PACKAGES):
                assert ctx._processDataPackage(package, None), layout.name
        for layout in layouts:
            assert check_stream(ctx, layout) > 0, layout.name
    finally:
        ctx.close()


def test_lost_and_early_packages_through_the_context():
    ctx, state = set_up("chip=RFSTAR,kinds=eeg,eeg_batch=2")
    try:
        layout, = state.stream_layouts(ctx.notifyDataFlag)
        packages = layout.build_many(0, 8)
        for index in (0, 1, 3, 2, 6, 7):  # 3 arrives before 2; 4 and 5 are lost
            assert ctx._processDataPackage(packages[index], None)
        eeg = ctx.sigFrames[S.KINDTAG_EEG]
        samples = list(eeg._channelSamples[0])
        assert [s.sampleIndex for s in samples] == list(range(16))
        assert [s.isLost for s in samples] == [False] * 8 + [True] * 4 + [False] * 4
        assert eeg._lostPackageCount == 2
        received = [s for s in samples if not s.isLost]
        assert [s.rawData for s in received] == [sample_value(16, 0, s.sampleIndex, 24) for s in received]
    finally:
        ctx.close()
