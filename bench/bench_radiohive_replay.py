"""Replay of a recording by the BLE worker, as the worker runs it: the "replay_bin"
handler walking the file on the main loop, the pump of the replay's own data context on
the device's data loop, the publisher thread moving every "sigframe" message into a
process-safe data queue, and a host-side process (forked before any thread exists)
taking them as the host does.

The recording: 32-channel 24-bit EEG at 1 kHz from the simulated sensor's package
layout, in concatenated frames packed into notifications, with its configuration record
and stream-start marker, as a capture holds it.

1. Full speed: samples decoded and published per second of the worker process's CPU
   time (its main loop, data loop, publisher and queue feeder threads; the host side is
   another process), up to the reply (target >= 1 M per core); beside it, per second of
   wall time.
2. Real time: from the command to the reply, against the recording's length from its
   first to its last data record (target: within 1 %).

A sample is one channel's value at one position."""

import asyncio
import multiprocessing
import os
import pathlib
import queue
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.append(str(ROOT))  # tools.emulator, after the built package

from tools.emulator import packages as pk  # noqa: E402
from tools.emulator.protocol import concat_frame  # noqa: E402

PER_CORE_TARGET = 1_000_000
LENGTH_TARGET = 0.01
MAC = "BE:AC:00:00:00:20"
MTU_PAYLOAD = 244
T0 = 1_700_000_000_000
EEG32 = dict(type_index=0, kindtag=16, channel_count=32, channel_mask=0xFFFFFFFF, sample_rate=1000.0,
             package_sample_count=2, min_package_sample_count=10, resolution_bits=24, resolution_signed=1, k=1.0,
             package_index_length=2)
CONFIG = dict(version=1, chip_type=0, device_mac=MAC, device_name="BENCH", is_new_emg=True, is_contain_qat6=True,
              is_universal_stream=False, notify_data_flag=0x80000000, feature_map=0x8, sigframes=[EEG32])


def host_side(data_queue, report):
    """Takes "sigframe" messages as the host does until told to stop; reports the samples."""
    samples = messages = 0
    while True:
        try:
            message = data_queue.get(timeout=0.05)
        except queue.Empty:
            continue
        if message.get("type") == "stop":
            break
        messages += 1
        samples += sum(len(channel) for block in message["data"] for channel in block._channelSamples)
    report.put((messages, samples))


def notifications(frames):
    """Frames packed into notifications as the device does, whole frames while they fit:
    (notification, frames in it)."""
    out, current, count = [], b"", 0
    for frame in frames:
        if current and len(current) + len(frame) > MTU_PAYLOAD:
            out.append((current, count))
            current, count = b"", 0
        current += frame
        count += 1
    if current:
        out.append((current, count))
    return out


def recording(path, seconds):
    """A capture of `seconds` of the stream, each notification stamped when its last
    package was sampled; the count of samples it holds."""
    from sensor.tapewright import BIN_RECORD_DATA, BIN_RECORD_EVENT, BinRecordWriter

    layout = pk.sample_layout("eeg", 16, 2, 2, 1000.0, list(range(32)), 24)
    packages = int(seconds * layout.package_rate)
    writer = BinRecordWriter(str(path))
    writer.write_config(CONFIG)
    writer.write_record(BIN_RECORD_EVENT, b"stream_start", ts_ms=T0)
    sent = 0
    for first in range(0, packages, 5000):
        frames = [concat_frame(p) for p in layout.build_many(first, min(5000, packages - first))]
        for note, count in notifications(frames):
            sent += count
            writer.write_record(BIN_RECORD_DATA, note, ts_ms=T0 + 2 + int(sent * 1000 / layout.package_rate))
    writer.close()
    return packages * layout.samples_per_package * 32


class Rig:
    """A worker object with a real data queue, its publisher thread and a host-side process."""

    def __init__(self):
        context = multiprocessing.get_context("fork")
        self.data = context.Queue(2000)
        self.report = context.Queue()
        # Forked first, while this process has no thread of its own yet.
        self.host = context.Process(target=host_side, args=(self.data, self.report), daemon=True)
        self.host.start()

        import sensor.radiohive as radiohive

        self.worker = radiohive.Radiohive(queue.Queue(), queue.Queue(), self.data)
        self.worker._msg_queue = radiohive._MessageQueue()
        self.publisher = threading.Thread(target=self.worker._publisher_loop, name="RadiohivePublisher", daemon=True)
        self.publisher.start()
        self.worker._ensure_device_loops(MAC)  # made once, as a connected device's are

    def replay(self, path, realtime):
        """(reply, seconds from the command to the reply, CPU seconds of this process)."""
        cmd = {"type": "replay_bin", "cmd_id": "b", "device_mac": MAC, "path": str(path), "realtime": realtime}
        cpu, began = time.process_time(), time.monotonic()
        asyncio.run(self.worker._handle_command(cmd))
        seconds = time.monotonic() - began
        while self.worker._msg_queue.qsize():  # the publisher has handed everything on
            time.sleep(0.001)
        cpu = time.process_time() - cpu
        replies = []
        while True:
            try:
                replies.append(self.worker.result_queue.get_nowait())
            except queue.Empty:
                break
        [reply] = [m for m in replies if m["type"] == "command_result"]
        return reply, seconds, cpu

    def close(self):
        time.sleep(0.5)  # the queue's feeder thread hands its last messages on
        self.data.put({"type": "stop"})
        report = self.report.get(timeout=60)
        self.worker._should_exit = True
        self.publisher.join(5)
        self.worker._stop_device_loops(MAC)
        loop = self.worker._armvale_event_loop
        loop.call_soon_threadsafe(loop.stop)
        self.worker._armvale_event_thread.join(5)
        loop.close()
        self.host.join(5)
        return report


def main():
    directory = pathlib.Path(tempfile.mkdtemp(prefix="bench-replay-"))
    fast_path, paced_path = directory / "fast.bin", directory / "paced.bin"
    fast_samples = recording(fast_path, 60.0)
    paced_samples = recording(paced_path, 10.0)
    from sensor.tapewright import BIN_RECORD_DATA, iter_bin_records

    stamps = [ts for kind, ts, _ in iter_bin_records(str(paced_path)) if kind == BIN_RECORD_DATA]
    length = (stamps[-1] - stamps[0]) / 1000.0

    rig = Rig()
    try:
        fast, fast_seconds, fast_cpu = rig.replay(fast_path, realtime=False)
        paced, paced_seconds, _ = rig.replay(paced_path, realtime=True)
    finally:
        messages, delivered = rig.close()
        for path in (fast_path, paced_path):
            os.unlink(path)
        directory.rmdir()
    assert fast["success"] and paced["success"], (fast, paced)
    assert delivered <= fast_samples + paced_samples and messages == (
        fast["published_data_msgs"] + paced["published_data_msgs"]), (messages, fast, paced)

    per_core = fast_samples / fast_cpu
    verdict = "met" if per_core >= PER_CORE_TARGET else "NOT met"
    print(f"radiohive replay at full speed, 32-ch 24-bit EEG ({fast_samples:,} samples, "
          f"{fast['published_data_msgs']:,} messages): {per_core / 1e6:.2f} M samples/s per core of the worker "
          f"process, {fast_samples / fast_seconds / 1e6:.2f} M/s wall (target >= {PER_CORE_TARGET / 1e6:.0f} M/s "
          f"per core {verdict})")
    off = paced_seconds / length - 1
    verdict = "met" if abs(off) <= LENGTH_TARGET else "NOT met"
    print(f"radiohive replay in real time: {paced_seconds:.3f} s for a recording of {length:.3f} s "
          f"({off * 100:+.2f} %, target within {LENGTH_TARGET * 100:.0f} % {verdict}); "
          f"{paced_samples:,} samples delivered to the host side in all: {delivered:,} of "
          f"{fast_samples + paced_samples:,}")


if __name__ == "__main__":
    main()
