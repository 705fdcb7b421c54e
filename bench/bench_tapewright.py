"""Recording files: appends on the calling thread, sustained writing, and reading back."""

import os
import shutil
import tempfile
import time

from sensor.tapewright import BIN_RECORD_DATA, BinRecordWriter, iter_bin_records

APPEND_TARGET_NS = 1000.0
SUSTAINED_TARGET = 500_000  # records per second
READ_TARGET_MB_S = 200.0
READ_SIZE = 100 * 1000 * 1000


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
