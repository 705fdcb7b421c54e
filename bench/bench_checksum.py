"""Throughput of the frame checksums called from Python."""

import os
import time

from sensor.kitbag import calc_crc8, crc16_cal

SIZE = 64 * 1024
FRAME = 32  # a typical frame: here the per-call cost dominates
TARGET_MB_S = 300.0


def seconds_per_call(call, args, seconds):
    call(*args)  # warm up
    runs, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        for _ in range(100):
            call(*args)
        runs += 100
    return elapsed / runs


def main():
    data = os.urandom(SIZE)
    frame = data[:FRAME]
    cases = {"calc_crc8": (calc_crc8, (data,), (frame,)),
             "crc16_cal": (crc16_cal, (data, SIZE), (frame, FRAME))}
    for name, (call, whole, short) in cases.items():
        mb_s = SIZE / seconds_per_call(call, whole, 0.5) / 1e6
        verdict = "met" if mb_s >= TARGET_MB_S else "NOT met"
        print(f"{name}: {mb_s:8.1f} MB/s over {SIZE // 1024} KiB "
              f"(target {TARGET_MB_S:.0f} MB/s {verdict})")
        ns = seconds_per_call(call, short, 0.2) * 1e9
        print(f"{name}: {ns:8.1f} ns per {FRAME}-byte frame")


if __name__ == "__main__":
    main()
