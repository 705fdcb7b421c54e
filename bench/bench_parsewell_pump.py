"""The data pump from raw notification bytes to delivered blocks, on offline data contexts
(no link) configured from a replay configuration, each pump on an event loop of its own
of the kind the worker gives its devices' data loops (uvloop's where it is installed),
with the simulated sensor's package layouts and values.

1. Four devices of 32-channel 24-bit EEG at 1 kHz in concatenated frames, fed in real
   time: the CPU time of the four pump threads up to the last delivery, less the data
   callback's own work (the application's), as a share of one core (target < 5 %).
   Beside it, the same pumps idle: the event loops' own wake-ups from the pauses. Both
   on the worker's kind of data loop and on asyncio's own, which it stands against.
2. One pump on the same stream as fast as it goes: samples per second (target >= 1 M).
3. The road without a link (a queue.Queue in, the data callback out) on 8-channel 24-bit
   EEG packages, 8-channel EMG packages in concatenated frames and IMU packages with the
   13-channel aggregate: samples per second per core of the pump's thread, against the
   same road in pure Python. The road is bound by the block round trip (each batch
   encoded, then rebuilt as pooled samples and block objects) and by the consumer's
   Python callback; the decoder alone is measured by bench_parsewell_decoder.py.

A sample is one channel's value at one position."""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's idle workers would spin beside the pumps

import asyncio  # noqa: E402
import pathlib
import queue  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.append(str(ROOT))  # tools.emulator, after the built package

from sensor import parsewell as P  # noqa: E402
from sensor.kitbag import RawQueue  # noqa: E402
from sensor.kitbag import _new_data_loop  # noqa: E402  the kind of the worker's data loops
from tools.emulator import packages as pk  # noqa: E402
from tools.emulator.protocol import concat_frame  # noqa: E402

import parsewell_pure_road as pure  # noqa: E402

CONCAT = 0x80000000
MTU_PAYLOAD = 244


def descriptor(slot, kind, channels, mask, rate, samples, batch, resolution, k, index_length=2):
    return dict(type_index=int(slot), kindtag=kind, channel_count=channels, channel_mask=mask, sample_rate=rate,
                package_sample_count=samples, min_package_sample_count=batch, resolution_bits=resolution,
                resolution_signed=1, k=k, package_index_length=index_length)


S = P.SigframeType
EEG32 = descriptor(S.KINDTAG_EEG, 16, 32, 0xFFFFFFFF, 1000.0, 2, 10, 24, 1.0)
EEG8 = descriptor(S.KINDTAG_EEG, 16, 8, 0xFF, 1000.0, 10, 10, 24, 1.0)
EMG8 = descriptor(S.KINDTAG_EMG, 8, 8, 0xFF, 1000.0, 15, 15, 0, 0.0794728691744251)
IMU = [descriptor(S.KINDTAG_ACC, 1, 3, 255, 100.0, 2, 2, 16, 1 / 4096),
       descriptor(S.KINDTAG_GYRO, 2, 3, 255, 100.0, 2, 2, 16, 1 / 16.4),
       descriptor(S.KINDTAG_QUATERNION, 5, 4, 14, 100.0, 2, 2, 31, 2 ** -30),
       descriptor(S.KINDTAG_EULER, 4, 3, 7, 100.0, 2, 2, 0, 1.0, index_length=0)]


def config(mac, sigframes):
    return dict(version=1, chip_type=0, device_mac=mac, device_name="BENCH", is_new_emg=True,
                is_contain_qat6=True, is_universal_stream=False, notify_data_flag=CONCAT, sigframes=sigframes,
                feature_map=int(P.FeatureMaps.AVD_FEAT_IMU.value))


def frames_of(layout, count):
    return [concat_frame(p) for p in layout.build_many(0, count)]


def notifications(frames):
    """Frames packed into notifications as the device does: whole frames while they fit."""
    out, current = [], b""
    for frame in frames:
        if current and len(current) + len(frame) > MTU_PAYLOAD:
            out.append(current)
            current = b""
        current += frame
    if current:
        out.append(current)
    return out


class Pump:
    """An offline context with its pump on a loop thread of its own. Counts delivered
    samples and notes the thread's CPU time and the wall time of the last delivery."""

    def __init__(self, mac, sigframes, raw, framed=True, new_loop=_new_data_loop):
        self.raw = raw
        self.ctx = P.ProbelineDataCtx(None, mac, raw)
        self.ctx.load_replay_config(config(mac, sigframes) | ({} if framed else {"notify_data_flag": 0}))
        self.samples, self.last_cpu, self.last_wall, self.consumer_cpu = 0, 0.0, 0.0, 0.0
        self.loop = new_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name=f"{mac}_data_event", daemon=True)
        self.thread.start()
        self.start_cpu, self.started = self.cpu(), time.monotonic()
        self.future = asyncio.run_coroutine_threadsafe(
            self.ctx._process_data(P.ParseResultQueue(2000), self.on_data), self.loop)

    def on_data(self, blocks):
        # The consumer's own work is the application's: timed apart from the pump's.
        began = time.thread_time()
        for block in blocks:
            self.samples += sum(len(channel) for channel in block._channelSamples)
        self.last_cpu, self.last_wall = time.thread_time(), time.monotonic()
        self.consumer_cpu += self.last_cpu - began

    def cpu(self):
        return time.clock_gettime(time.pthread_getcpuclockid(self.thread.ident))

    def settle(self, limit=120.0):
        """Waits until the raw queue is empty and nothing more is delivered."""
        end = time.monotonic() + limit
        last = -1
        while not self.raw.empty() or self.samples != last:
            if time.monotonic() > end:
                raise RuntimeError("the pump did not settle in time")
            last = self.samples
            time.sleep(0.2)

    def close(self):
        self.ctx.close()
        self.future.result(5)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        # Closed here: one left to the collector at exit may find its wake-up socket gone.
        self.loop.close()


EEG32_LAYOUT = pk.sample_layout("eeg", 16, 2, 2, 1000.0, list(range(32)), 24)


def loop_kinds():
    """The worker's kind of data loop and asyncio's own: {name: new loop}."""
    made = _new_data_loop()
    made.close()
    return {type(made).__module__.partition(".")[0]: _new_data_loop} | {"asyncio": asyncio.new_event_loop}


def four_devices_in_real_time(kind, new_loop, seconds=5.0):
    notes = notifications(frames_of(EEG32_LAYOUT, int(500 * seconds)))
    ticks = int(seconds * 100)  # fed every 10 ms, as the link hands notifications on
    pumps = [Pump(f"BE:00:00:00:00:0{i}", [EEG32], RawQueue(2000), new_loop=new_loop) for i in range(4)]
    try:
        start_cpu = [p.cpu() for p in pumps]
        started = time.monotonic()
        for tick in range(ticks):
            for note in notes[len(notes) * tick // ticks:len(notes) * (tick + 1) // ticks]:
                for p in pumps:
                    p.raw.put(note)
            time.sleep(max(0.0, started + (tick + 1) / 100 - time.monotonic()))
        for p in pumps:
            p.settle()
        # CPU and wall time both end at the last delivery: settle's idle polling after it
        # would count in the one and not in the other.
        elapsed = max(p.last_wall for p in pumps) - started
        used = sum(p.last_cpu - c for p, c in zip(pumps, start_cpu))
        consumer = sum(p.consumer_cpu for p in pumps)
        delivered = sum(p.samples for p in pumps)
    finally:
        for p in pumps:
            p.close()
    print(f"4 x 32-ch 24-bit EEG at 1 kHz in real time on {kind} loops ({delivered:,} samples in {elapsed:.1f} s): "
          f"pump threads {100 * (used - consumer) / elapsed:.2f} % of one core (target < 5 %), "
          f"{100 * used / elapsed:.2f} % with the consumer's own {100 * consumer / elapsed:.2f} %")


def four_idle_pumps(kind, new_loop, seconds=5.0):
    """The floor under the figure above: the same four pumps with nothing to do, each waking
    from its 0.01-second pause; what remains is the event loops' own wake-ups."""
    pumps = [Pump(f"BE:00:00:00:00:0{i}", [EEG32], RawQueue(2000), new_loop=new_loop) for i in range(4)]
    try:
        time.sleep(0.5)
        start_cpu, started = [p.cpu() for p in pumps], time.monotonic()
        time.sleep(seconds)
        used = sum(p.cpu() - c for p, c in zip(pumps, start_cpu))
        elapsed = time.monotonic() - started
    finally:
        for p in pumps:
            p.close()
    print(f"    the same 4 pumps idle on {kind} loops: {100 * used / elapsed:.2f} % of one core "
          f"({1e6 * used / (elapsed * 400):.0f} us per pause)")


def flat_out(label, sigframes, notes, raw, framed=True, target=""):
    """Every notification queued before the pump starts: samples per second of wall time
    and of the pump thread's CPU time, up to the last delivery."""
    for note in notes:
        raw.put(note)
    pump = Pump("BE:00:00:00:00:10", sigframes, raw, framed)
    try:
        pump.settle()
        wall, cpu = pump.last_wall - pump.started, pump.last_cpu - pump.start_cpu
    finally:
        pump.close()
    per_core = pump.samples / cpu
    print(f"{label}: {pump.samples:,} samples, {pump.samples / wall / 1e6:.2f} M/s wall, "
          f"{per_core / 1e6:.2f} M/s per core {target}")
    return per_core


def road_without_a_link():
    mixes = {
        "8-ch 24-bit EEG, one package per notification": (
            [EEG8], pk.sample_layout("eeg", 16, 2, 10, 1000.0, list(range(8)), 24), False),
        "8-ch EMG in concatenated frames": (
            [EMG8], pk.sample_layout("emg", 8, 2, 15, 1000.0, list(range(8)), 0), True),
        "IMU packages with the 13-ch aggregate, concatenated": (IMU, pk.imu_layout(2, 100.0, True), True),
    }
    for label, (sigframes, layout, framed) in mixes.items():
        payloads = layout.build_many(0, 40000)
        notes = notifications([concat_frame(p) for p in payloads]) if framed else payloads
        native = flat_out(label, sigframes, notes, queue.Queue(), framed)
        python = pure.road(sigframes, notes, framed)
        print(f"    the same road in pure Python: {python / 1e6:.3f} M/s per core; native {native / python:.0f}x")


def main():
    for kind, new_loop in loop_kinds().items():
        four_devices_in_real_time(kind, new_loop)
        four_idle_pumps(kind, new_loop)
    flat_out("one pump, 32-ch 24-bit EEG in concatenated frames", [EEG32],
             notifications(frames_of(EEG32_LAYOUT, 40000)), RawQueue(0), target="(target >= 1 M/s)")
    road_without_a_link()


if __name__ == "__main__":
    main()
