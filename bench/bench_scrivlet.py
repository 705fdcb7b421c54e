"""Cost of the logging calls on the calling thread, and the writer's throughput."""

import logging
import os
import shutil
import tempfile
import time

from sensor.scrivlet import Scrivlet

FILTERED_TARGET_NS = 100.0
ENABLED_TARGET_NS = 2000.0
SUSTAINED_TARGET = 200_000  # lines per second into one file, none lost
MESSAGE = "notify 0x55 len=20 idx=1234 crc ok, 8 samples"


def verdict(met):
    return "met" if met else "NOT met"


def ns_per_call(call, args, calls):
    call(*args)
    start = time.perf_counter()
    for _ in range(calls // 10):
        call(*args); call(*args); call(*args); call(*args); call(*args)
        call(*args); call(*args); call(*args); call(*args); call(*args)
    return (time.perf_counter() - start) / (calls // 10 * 10) * 1e9


def wait_drained(queue):
    while queue.qsize():
        time.sleep(0.001)


def enabled_ns(call, args, queue, bursts=20, burst=4000):
    """Calling-thread cost of lines that are written: bursts that fit the queue, the
    writer draining between them, so no line is dropped and none is measured twice."""
    best = []
    for _ in range(bursts):
        wait_drained(queue)
        best.append(ns_per_call(call, args, burst))
    best.sort()
    return best[len(best) // 2]


def count_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def main():
    work = tempfile.mkdtemp(prefix="bench-scrivlet-")
    mac = "BE:NC:H0:00:00:01"
    forwarder = Scrivlet.bind(mac)
    try:
        # --- filtered out: one flag read after the argument check -----------------
        Scrivlet._debug_enabled = False
        Scrivlet.set_data_log_enabled(False)
        for name, call, args in [("Scrivlet.d, debug off", Scrivlet.d, ("Armvale", MESSAGE)),
                                 ("Scrivlet.data, data off", Scrivlet.data, ("ProbelineDataCtx", MESSAGE, mac)),
                                 ("forwarder.data, data off", forwarder.data, ("ProbelineDataCtx", MESSAGE))]:
            ns = ns_per_call(call, args, 1_000_000)
            print(f"{name:34s} {ns:8.1f} ns  (target < {FILTERED_TARGET_NS:.0f} ns {verdict(ns < FILTERED_TARGET_NS)})")
        start = time.perf_counter()
        for _ in range(1_000_000):
            Scrivlet.d("Armvale", MESSAGE)  # as the kit writes it: attribute lookup included
        ns = (time.perf_counter() - start) * 1e3
        print(f"{'Scrivlet.d(...) with lookup, off':34s} {ns:8.1f} ns  (target < {FILTERED_TARGET_NS:.0f} ns "
              f"{verdict(ns < FILTERED_TARGET_NS)})")

        # --- enabled: a record made and queued; the writer thread writes it -------------
        Scrivlet.set_log_dir(work, enabled=True)
        Scrivlet.set_debug_enabled(True, os.path.join(work, "controller.txt"))
        Scrivlet.enable_profile_log(mac, os.path.join(work, "device.txt"))
        common = Scrivlet._common_queue
        device = Scrivlet._profiles[mac].queue
        for name, call, args, queue in [
                ("Scrivlet.i, controller log", Scrivlet.i, ("Radiohive", MESSAGE), common),
                ("forwarder.i, device log", forwarder.i, ("Armvale", MESSAGE), device),
                ("Scrivlet.controller", Scrivlet.controller, ("Radiohive", MESSAGE), common)]:
            ns = enabled_ns(call, args, queue)
            print(f"{name:34s} {ns:8.1f} ns  (target < {ENABLED_TARGET_NS:.0f} ns {verdict(ns < ENABLED_TARGET_NS)})")
        Scrivlet.disable_profile_log(mac)
        ns = enabled_ns(forwarder.i, ("Armvale", MESSAGE), common)
        print(f"{'forwarder.i, device log closed':34s} {ns:8.1f} ns  (buffered and on the common channel)")

        handler = logging.NullHandler()
        logging.getLogger().addHandler(handler)
        try:
            ns = enabled_ns(Scrivlet.i, ("Radiohive", MESSAGE), common, bursts=5, burst=2000)
        finally:
            logging.getLogger().removeHandler(handler)
        print(f"{'Scrivlet.i, app logging listens':34s} {ns:8.1f} ns  (a logging.LogRecord per line)")

        # --- sustained: one file at a paced rate, then as fast as Python calls ------------
        path = os.path.join(work, "sustained.txt")
        Scrivlet.set_debug_enabled(True, path)
        before = count_lines(path)
        rate, seconds = 250_000, 2.0
        dropped = common.dropped
        total, start = 0, time.perf_counter()
        while (elapsed := time.perf_counter() - start) < seconds:
            due = int(elapsed * rate)
            while total < due:
                Scrivlet.i("Radiohive", MESSAGE)
                total += 1
        Scrivlet.set_debug_enabled(False)
        written = count_lines(path) - before - 1  # the banner
        lost = common.dropped - dropped
        achieved = total / seconds
        print(f"{'sustained into one file':34s} {achieved:8.0f} lines/s for {seconds:.0f} s, {written} written, "
              f"{lost} lost  (target >= {SUSTAINED_TARGET} lines/s without loss "
              f"{verdict(achieved >= SUSTAINED_TARGET and lost == 0 and written == total)})")

        path = os.path.join(work, "flat-out.txt")
        Scrivlet.set_debug_enabled(True, path)
        before = count_lines(path)
        dropped = common.dropped
        lines = 1_000_000
        start = time.perf_counter()
        for _ in range(lines):
            Scrivlet.i("Radiohive", MESSAGE)
        produced = time.perf_counter() - start
        Scrivlet.set_debug_enabled(False)
        drained = time.perf_counter() - start
        written = count_lines(path) - before - 1
        print(f"{'flat out from one thread':34s} {lines / produced:8.0f} lines/s called, "
              f"{written / drained:.0f} lines/s written, {common.dropped - dropped} dropped at the full queue")
    finally:
        Scrivlet.set_debug_enabled(False)
        Scrivlet.stop()
        Scrivlet.set_log_dir()
        Scrivlet._debug_enabled = True
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
