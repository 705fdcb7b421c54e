"""Recording files: appends on the calling thread, sustained writing, four devices' writers
at once, how soon a record reaches the operating system, and reading back."""

import os
import shutil
import statistics
import tempfile
import threading
import time

from sensor.tapewright import BIN_RECORD_DATA, BinRecordWriter, iter_bin_records

APPEND_TARGET_NS = 1000.0
SUSTAINED_TARGET = 500_000  # records per second
READ_TARGET_MB_S = 200.0
READ_SIZE = 100 * 1000 * 1000
DEVICES = 4
NOTIFICATION = 131  # bytes: one EMG package per notification, as the simulated sensor floods
# Notifications per device, in bursts of 8 as a flood sends them: about what the simulated
# sensor's four devices reach when flooding (bench_emulator.py).
PACED_PER_SECOND = 5400
HAND_ON_TARGET_MS = 100.0


def verdict(met):
    return "met" if met else "NOT met"


def append_cost(directory):
    """Median per-call cost of write_record with a 20-byte bytearray payload."""
    payload = bytearray(os.urandom(20))
    w = BinRecordWriter(os.path.join(directory, "append.bin"))
    write = w.write_record
    samples = []
    for _ in range(7):
        start = time.perf_counter_ns()
        for _ in range(100_000):
            write(BIN_RECORD_DATA, payload)
        samples.append((time.perf_counter_ns() - start) / 100_000)
    stamped = []
    for i in range(7):
        start = time.perf_counter_ns()
        for j in range(100_000):
            write(BIN_RECORD_DATA, payload, 1_700_000_000_000, j)  # as the device link calls it
        stamped.append((time.perf_counter_ns() - start) / 100_000)
    w.close()
    return sorted(samples)[3], sorted(stamped)[3]


def sustained(directory, records=2_000_000):
    """Records per second from the first append until close() has handed all to the OS."""
    payload = os.urandom(20)
    path = os.path.join(directory, "sustained.bin")
    start = time.perf_counter()
    w = BinRecordWriter(path)
    write = w.write_record
    for _ in range(records):
        write(BIN_RECORD_DATA, payload)
    w.close()
    elapsed = time.perf_counter() - start
    assert os.path.getsize(path) == 29 + records * 33
    return records / elapsed


def four_devices(directory, notifications=100_000):
    """Records per second through four writers at once, one per device, each fed by a thread
    of its own with stamped DATA records (a PRECISE_TS and a DATA record each) as fast as it
    goes, from the first append until every writer has closed."""
    payload = os.urandom(NOTIFICATION)
    writers = [BinRecordWriter(os.path.join(directory, f"device{i}.bin")) for i in range(DEVICES)]
    ready = threading.Barrier(DEVICES + 1)

    def feed(writer):
        write = writer.write_record
        ready.wait()
        for j in range(notifications):
            write(BIN_RECORD_DATA, payload, 1_700_000_000_000, j)
        writer.close()

    threads = [threading.Thread(target=feed, args=(w,)) for w in writers]
    for thread in threads:
        thread.start()
    ready.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    for i in range(DEVICES):
        os.remove(os.path.join(directory, f"device{i}.bin"))
    return DEVICES * notifications * 2 / elapsed


def four_devices_paced(directory, seconds=2.0):
    """Process CPU time per notification while four writers take PACED_PER_SECOND stamped
    notifications each, in bursts of 8: the appends and the flusher threads' wake-ups."""
    payload = os.urandom(NOTIFICATION)
    writers = [BinRecordWriter(os.path.join(directory, f"paced{i}.bin")) for i in range(DEVICES)]
    bursts = int(seconds * PACED_PER_SECOND / 8)
    period = 8 / PACED_PER_SECOND
    cpu, start = time.process_time(), time.perf_counter()
    for burst in range(bursts):
        for writer in writers:
            for j in range(8):
                writer.write_record(BIN_RECORD_DATA, payload, 1_700_000_000_000, burst * 8 + j)
        pause = start + (burst + 1) * period - time.perf_counter()
        if pause > 0:
            time.sleep(pause)
    for writer in writers:
        writer.close()
    cpu = time.process_time() - cpu
    for i in range(DEVICES):
        os.remove(os.path.join(directory, f"paced{i}.bin"))
    return cpu / (bursts * 8 * DEVICES) * 1e6


def hand_on_ages(directory, records=150, gap=0.01):
    """How long records wait in memory: one record every `gap` seconds (64 records take
    longer than the time bound), while another thread watches the file's size every
    millisecond. Returns the median and the largest wait, in milliseconds."""
    path = os.path.join(directory, "ages.bin")
    writer = BinRecordWriter(path)
    ends, seen, done = [], {}, threading.Event()

    def watch():
        while not done.is_set() or len(seen) < len(ends):
            size, now = os.path.getsize(path), time.perf_counter()
            for end, _ in ends[len(seen):]:
                if end > size:
                    break
                seen[end] = now
            time.sleep(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    payload = os.urandom(NOTIFICATION)
    for i in range(records):
        offset = writer.write_record(BIN_RECORD_DATA, payload, 1_700_000_000_000, i)
        ends.append((offset + 13 + NOTIFICATION, time.perf_counter()))
        time.sleep(gap)
    done.set()
    writer.close()
    watcher.join()
    os.remove(path)
    ages = [(seen[end] - at) * 1000 for end, at in ends if end in seen]
    return statistics.median(ages), max(ages)


def recording(directory, name, payload_size, stamped):
    path = os.path.join(directory, name)
    payload = os.urandom(payload_size)
    per_record = 13 + payload_size + (21 if stamped else 0)
    w = BinRecordWriter(path)
    for i in range(READ_SIZE // per_record):
        w.write_record(BIN_RECORD_DATA, payload, 1_700_000_000_000 + i, i if stamped else None)
    w.close()
    return path


def read_rate(path):
    best = 0.0
    size = os.path.getsize(path)
    for _ in range(3):
        start = time.perf_counter()
        count = 0
        for _record in iter_bin_records(path):
            count += 1
        best = max(best, size / (time.perf_counter() - start) / 1e6)
    return best, count


def main():
    directory = tempfile.mkdtemp(prefix="bench_tapewright_")
    try:
        plain, stamped = append_cost(directory)
        print(f"write_record, 20-byte payload: {plain:7.1f} ns per call "
              f"(target < {APPEND_TARGET_NS:.0f} ns {verdict(plain < APPEND_TARGET_NS)})")
        print(f"write_record, 20-byte payload with ts_ms and perf_ns: {stamped:7.1f} ns per call "
              f"(target < {APPEND_TARGET_NS:.0f} ns {verdict(stamped < APPEND_TARGET_NS)})")
        rate = sustained(directory)
        print(f"sustained to disk: {rate:,.0f} records/s of 20 bytes, close() included "
              f"(target {SUSTAINED_TARGET:,} {verdict(rate >= SUSTAINED_TARGET)})")
        rates = sorted(four_devices(directory) for _ in range(5))
        print(f"{DEVICES} devices' writers at once, {NOTIFICATION}-byte stamped notifications as fast as they go: "
              f"{rates[2]:,.0f} records/s, close() included (median of 5; {rates[0]:,.0f} to {rates[-1]:,.0f})")
        costs = sorted(four_devices_paced(directory) for _ in range(3))
        print(f"{DEVICES} devices' writers at the flood rate, {PACED_PER_SECOND:,} notifications/s each: "
              f"{costs[1]:5.2f} us of process CPU per notification (median of 3)")
        median_age, oldest = hand_on_ages(directory)
        print(f"time a record waits before it reaches the operating system, one record per 10 ms: "
              f"median {median_age:5.1f} ms, largest {oldest:5.1f} ms "
              f"(target <= {HAND_ON_TARGET_MS:.0f} ms {verdict(oldest <= HAND_ON_TARGET_MS)})")
        for name, size, stamped_records in (("device-like", 244, True), ("small", 20, False)):
            path = recording(directory, name + ".bin", size, stamped_records)
            mb_s, count = read_rate(path)
            print(f"read 100 MB record by record, {name} ({size}-byte payloads"
                  f"{', each stamped' if stamped_records else ''}, {count:,} records): "
                  f"{mb_s:7.1f} MB/s (target {READ_TARGET_MB_S:.0f} MB/s "
                  f"{verdict(mb_s >= READ_TARGET_MB_S)})")
            os.remove(path)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
