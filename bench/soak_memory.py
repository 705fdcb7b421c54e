"""Memory of an application that streams four devices for a long time.

Streams the demo's four simulated devices (tools/demo.py: both chip types, each behind a
virtual dongle) through the controller, and samples this process and the kit's worker
every --interval seconds:
- the resident size, and the resident size of each kind of mapping: glibc's main heap,
  its thread arenas, thread stacks, other anonymous memory (pymalloc's arenas, mapped
  chunks), mapped files;
- the C heap as glibc counts it (mallinfo2): bytes in use, free bytes it keeps, bytes
  in mapped chunks; and where the free bytes lie (malloc_info): at the arenas' tops, or
  between chunks in use, where they show fragmentation;
- pymalloc's arenas and the bytes in use in them (without tracemalloc, which hides them);
- the live objects the collector tracks, by type, with the types that grew most;
- in this process, with tracemalloc on: the Python heap it traces, with the allocation
  sites that grew most.
The first sample, after a minute of streaming, is the baseline. The worker samples
itself: this module is its main module too, and starts a sampling thread there. At the
end, each figure's growth in MB an hour (least squares) over the whole run and over each
half: steady growth has both halves alike, growth that levels off a small second half.

    python bench/soak_memory.py [--minutes 30] [--interval 60] [--trace-frames 0]
                                [--trim] [--json FILE]

--trace-frames N: tracemalloc keeps N frames per allocation (its own tables add to the
resident size); --trim: malloc_trim(0) in this process before each sample, which gives
free heap pages back; MALLOC_ARENA_MAX in the environment applies to this process and
the worker.
A run, not a test: it is never part of the test command.
"""

from __future__ import annotations

import argparse
import collections
import ctypes
import gc
import json
import os
import pathlib
import sys
import tempfile
import threading
import time
import tracemalloc
from xml.etree import ElementTree

REPO = pathlib.Path(__file__).resolve().parents[1]
if str(REPO) not in sys.path:
    sys.path.append(str(REPO))  # after the built package, which must win over the source tree

from tools.demo import DEVICES, FIRST_PACKAGE_SPREAD_MS, Tally, controller, find, set_up  # noqa: E402
from tools.demo import simulated_fleet  # noqa: E402

WARM_UP_SECONDS = 60.0
TOP = 8
MB = 1024 * 1024
KINDS = ("brk_heap", "thread_arenas", "stacks", "other_anon", "files")
ARENA_HEAP = 64 * MB  # the reservation of each of glibc's thread arenas on 64-bit systems
# Where the worker writes its samples, one JSON line each, and how often.
WORKER_FIGURES = "CORVIX_SOAK_WORKER_FIGURES"
WORKER_INTERVAL = "CORVIX_SOAK_WORKER_INTERVAL"


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _libc():
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = _Mallinfo2
        libc.malloc_trim.argtypes = [ctypes.c_size_t]
        libc.open_memstream.restype = ctypes.c_void_p
        libc.open_memstream.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)]
        libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
        libc.fclose.argtypes = [ctypes.c_void_p]
        libc.free.argtypes = [ctypes.c_void_p]
        return libc
    except (OSError, AttributeError):
        return None  # not glibc 2.33 or later: no C heap figures


LIBC = _libc()


def status_kb(pid: int | str, *fields: str) -> dict[str, int]:
    """Fields of /proc/PID/status given in kB, as kB; empty when the process has gone."""
    found = {}
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as file:
            for line in file:
                name, _, value = line.partition(":")
                if name in fields:
                    found[name] = int(value.split()[0])
    except OSError:
        pass
    return found


def resident_by_kind(pid: int | str = "self") -> dict[str, float]:
    """Resident MB of a process's mappings by kind: the brk heap (glibc's main arena),
    glibc's thread arenas (anonymous, 64 MB aligned, their unused rest inaccessible),
    thread stacks (anonymous, above an inaccessible guard page), other anonymous memory,
    and mapped files."""
    maps = []  # [start, end, perms, path, rss kB]
    try:
        with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as file:
            for line in file:
                head = line.split(None, 5)
                if "-" in head[0] and not head[0].endswith(":"):
                    start, end = (int(x, 16) for x in head[0].split("-"))
                    maps.append([start, end, head[1], head[5].strip() if len(head) > 5 else "", 0])
                elif head[0] == "Rss:":
                    maps[-1][4] = int(head[1])
    except OSError:
        return {}
    kinds = dict.fromkeys(KINDS, 0.0)
    for i, (start, end, _perms, path, rss) in enumerate(maps):
        after = maps[i + 1] if i + 1 < len(maps) else None
        before = maps[i - 1] if i else None
        if path == "[heap]":
            kind = "brk_heap"
        elif path == "[stack]":
            kind = "stacks"
        elif path and not path.startswith("[anon"):
            kind = "files"
        elif start % ARENA_HEAP == 0 and (end - start == ARENA_HEAP or (
                after and after[0] == end and after[2].startswith("---") and after[1] - start == ARENA_HEAP)):
            kind = "thread_arenas"
        elif before and before[1] == start and before[2].startswith("---") and not before[3]:
            kind = "stacks"
        else:
            kind = "other_anon"
        kinds[kind] += rss / 1024
    return kinds


def pymalloc_mb() -> dict[str, float]:
    """pymalloc's arenas and the bytes in use in them, from sys._debugmallocstats, which
    writes only to the C stderr: it is caught there for the moment of the call. Nothing
    while tracemalloc traces."""
    if not hasattr(sys, "_debugmallocstats") or tracemalloc.is_tracing():
        return {}
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as caught:
        try:
            os.dup2(caught.fileno(), 2)
            sys._debugmallocstats()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        caught.seek(0)
        text = caught.read().decode("ascii", "replace")
    found = {}
    for line in text.splitlines():
        name, _, value = line.rpartition("=")
        name = name.strip()
        if name.endswith("bytes/arena"):
            found["pymalloc_arenas_mb"] = int(value.replace(",", "")) / MB
        elif name == "# bytes in allocated blocks":
            found["pymalloc_used_mb"] = int(value.replace(",", "")) / MB
    return found


def free_heap_mb() -> dict[str, float]:
    """Where glibc's free heap bytes lie (malloc_info): in the top chunks of the arenas,
    which can be given back, or in free chunks between chunks in use, which can be
    given back only when their neighbours are freed; and the arenas' count."""
    if LIBC is None:
        return {}
    text, size = ctypes.c_void_p(), ctypes.c_size_t()
    stream = LIBC.open_memstream(ctypes.byref(text), ctypes.byref(size))
    if not stream:
        return {}
    LIBC.malloc_info(0, stream)
    LIBC.fclose(stream)
    try:
        root = ElementTree.fromstring(ctypes.string_at(text, size.value))
    finally:
        LIBC.free(text)
    top = between = 0
    heaps = root.findall("heap")
    for heap in heaps:
        totals = {total.get("type"): int(total.get("size")) for total in heap.findall("total")}
        binned = sum(int(e.get("total")) for e in heap.find("sizes") if e.tag in ("size", "unsorted"))
        top += totals["rest"] - binned
        between += totals["fast"] + binned
    return {"heap_free_top_mb": top / MB, "heap_free_between_mb": between / MB, "heap_arenas": len(heaps)}


def object_counts() -> collections.Counter:
    return collections.Counter(f"{type(o).__module__}.{type(o).__qualname__}" for o in gc.get_objects())


def process_figures(trim: bool) -> dict:
    """This process's memory figures, in MB but for the counts."""
    gc.collect()
    if trim and LIBC is not None:
        LIBC.malloc_trim(0)
    own = status_kb("self", "VmRSS", "RssAnon", "Threads")
    figures = {"rss_mb": own.get("VmRSS", 0) / 1024, "rss_anon_mb": own.get("RssAnon", 0) / 1024,
               "threads": own.get("Threads", 0), "fds": len(os.listdir("/proc/self/fd"))}
    figures.update({f"{kind}_mb": mb for kind, mb in resident_by_kind().items()})
    if LIBC is not None:
        info = LIBC.mallinfo2()
        figures.update(heap_used_mb=info.uordblks / MB, heap_free_mb=info.fordblks / MB,
                       heap_mapped_mb=info.hblkhd / MB)
    figures.update(free_heap_mb())
    figures.update(pymalloc_mb())
    return figures


class Sampler:
    """One process's samples: numbers, and what grew since the first, as text lines."""

    def __init__(self, trim: bool) -> None:
        self.trim = trim
        self.objects: collections.Counter | None = None
        self.snapshot = None

    def sample(self) -> tuple[dict, list[str]]:
        figures = process_figures(self.trim)
        objects = object_counts()
        figures["objects"] = sum(objects.values())
        snapshot = None
        if tracemalloc.is_tracing():
            figures["traced_mb"] = tracemalloc.get_traced_memory()[0] / MB
            figures["tracemalloc_own_mb"] = tracemalloc.get_tracemalloc_memory() / MB
            snapshot = tracemalloc.take_snapshot().filter_traces(
                [tracemalloc.Filter(False, tracemalloc.__file__), tracemalloc.Filter(False, __file__)])
        if self.objects is None:
            self.objects, self.snapshot = objects, snapshot
            return figures, []
        grown = objects.copy()
        grown.subtract(self.objects)
        lines = [f"objects +{n:<7} {name}" for name, n in grown.most_common(TOP) if n > 0]
        if snapshot is not None:
            deep = tracemalloc.get_traceback_limit() > 1
            for stat in snapshot.compare_to(self.snapshot, "traceback" if deep else "lineno")[:TOP]:
                if stat.size_diff > 0:
                    where = "\n              ".join(stat.traceback.format()) if deep else str(stat.traceback[0])
                    lines.append(f"traced {stat.size_diff / 1024:+9.1f} kB {stat.count_diff:+7} blocks  {where}")
        return figures, lines


# The worker's side: the kit spawns its worker with this module as the worker's main
# module, which starts a thread there that writes a sample every interval.

def _sample_worker(path: str, interval: float) -> None:
    sampler, started = Sampler(trim=False), time.monotonic()
    time.sleep(2 * WARM_UP_SECONDS)  # the application's set-up, then the same warm-up
    while True:
        figures, lines = sampler.sample()
        figures["minutes"] = (time.monotonic() - started) / 60.0
        with open(path, "a", encoding="utf-8") as file:
            file.write(json.dumps({"figures": figures, "grown": lines}) + "\n")
        time.sleep(interval)


if __name__ == "__mp_main__" and os.environ.get(WORKER_FIGURES):
    threading.Thread(target=_sample_worker, name="soak worker sampler", daemon=True,
                     args=(os.environ[WORKER_FIGURES], float(os.environ.get(WORKER_INTERVAL, "60")))).start()


def latest_worker_sample(path: pathlib.Path) -> dict:
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
        return json.loads(lines[-1]) if lines else {}
    except (OSError, ValueError):
        return {}


class CountingTally(Tally):
    """The demo's tally, also counting the blocks delivered."""

    def __init__(self) -> None:
        super().__init__()
        self.blocks = 0

    def on_data(self, device, blocks) -> None:
        super().on_data(device, blocks)
        with self.lock:
            self.blocks += len(blocks)


def per_hour(points: list[tuple[float, float]]) -> float:
    """The least-squares slope of (minutes, MB) points, in MB an hour."""
    if len(points) < 2:
        return float("nan")
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return 60.0 * sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else float("nan")


def describe(figures: dict) -> str:
    line = f"rss {figures['rss_mb']:7.2f} MB"
    if "heap_used_mb" in figures:
        line += (f"  heap used {figures['heap_used_mb']:6.2f} free {figures['heap_free_mb']:5.2f}"
                 f" (top {figures['heap_free_top_mb']:.2f}, between {figures['heap_free_between_mb']:.2f},"
                 f" {figures['heap_arenas']} arenas) mapped {figures['heap_mapped_mb']:5.2f}")
    if "pymalloc_arenas_mb" in figures:
        line += f"  pymalloc {figures['pymalloc_used_mb']:6.2f} of {figures['pymalloc_arenas_mb']:6.2f}"
    if "traced_mb" in figures:
        line += f"  traced {figures['traced_mb']:5.2f} (+{figures['tracemalloc_own_mb']:.2f} own)"
    line += f"  objects {figures['objects']}  threads {figures['threads']}  fds {figures['fds']}\n"
    line += "                resident: " + "  ".join(f"{kind} {figures[kind + '_mb']:.2f}" for kind in KINDS)
    return line


FIGURES = ("rss_mb", *(k + "_mb" for k in KINDS), "heap_used_mb", "heap_free_mb", "heap_free_top_mb",
           "heap_free_between_mb", "heap_mapped_mb",
           "pymalloc_arenas_mb", "pymalloc_used_mb", "traced_mb")


def summarize(samples: list[dict]) -> dict:
    print("\nthe curve, MB:\n minute   application rss  heap used   worker rss  heap used  heap free")
    for s in samples:
        print(f"{s['minutes']:7.1f}   {s['rss_mb']:15.2f}  {s.get('heap_used_mb', 0):9.2f}"
              f"   {s.get('worker_rss_mb', float('nan')):10.2f}  {s.get('worker_heap_used_mb', float('nan')):9.2f}"
              f"  {s.get('worker_heap_free_mb', float('nan')):9.2f}")
    summary = {}
    print(f"\ngrowth, MB an hour (whole run / first half / second half), {len(samples)} samples"
          f" from minute {samples[0]['minutes']:.1f} to {samples[-1]['minutes']:.1f}:")
    for prefix, title in (("", "application"), ("worker_", "worker")):
        for name in FIGURES:
            points = [(s[prefix + "minutes"], s[prefix + name]) for s in samples if prefix + name in s]
            if len(points) < 2:
                continue
            half = len(points) // 2
            whole, first, second = per_hour(points), per_hour(points[:half + 1]), per_hour(points[half:])
            summary[prefix + name] = {"whole": whole, "first_half": first, "second_half": second}
            print(f"  {title:<11} {name:<18} {whole:+7.2f} / {first:+7.2f} / {second:+7.2f}")
    blocks = samples[-1]["blocks"] - samples[0]["blocks"]
    print(f"  {blocks} blocks delivered")
    return summary


def soak(args, worker_file: pathlib.Path) -> dict:
    devices = [set_up(controller, record) for record in find(controller, len(DEVICES))]
    tallies = [CountingTally() for _ in devices]
    for device, tally in zip(devices, tallies):
        device.onDataCallback = tally.on_data
    answer = controller.multiStartDataNotification(devices, maxDelayDispersionMs=FIRST_PACKAGE_SPREAD_MS)
    if not all(answer.get(device.BLEDevice.Address) is True for device in devices):
        raise RuntimeError(f"multiStartDataNotification: {answer}")
    started = time.monotonic()
    ends = started + args.minutes * 60.0
    sampler, samples = Sampler(args.trim), []
    time.sleep(min(WARM_UP_SECONDS, args.minutes * 60.0))
    while True:
        figures, grown = sampler.sample()
        figures["minutes"] = (time.monotonic() - started) / 60.0
        figures["blocks"] = sum(t.blocks for t in tallies)
        worker = latest_worker_sample(worker_file)
        figures.update({"worker_" + k: v for k, v in worker.get("figures", {}).items()})
        samples.append(figures)
        print(f"{figures['minutes']:6.1f} min {figures['blocks']:>9} blocks", flush=True)
        print(f"  application {describe(figures)}", flush=True)
        for line in grown:
            print(f"                {line}")
        if worker:
            print(f"  worker      {describe(worker['figures'])}", flush=True)
            for line in worker["grown"]:
                print(f"                {line}")
        if time.monotonic() >= ends:
            break
        time.sleep(max(0.0, min(args.interval, ends - time.monotonic())))
    answer = controller.multiStopDataNotification(devices)
    if not all(answer.get(device.BLEDevice.Address) is True for device in devices):
        print(f"multiStopDataNotification: {answer}")
    lost = {device.BLEDevice.Name: dict(tally.lost) for device, tally in zip(devices, tallies)}
    print(f"lost packages: {lost}")
    return {"samples": samples, "summary": summarize(samples), "lost": lost}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=30.0, help="how long to stream (default 30)")
    parser.add_argument("--interval", type=float, default=60.0, help="seconds between samples (default 60)")
    parser.add_argument("--trace-frames", type=int, default=0,
                        help="frames tracemalloc keeps per allocation; 0: no tracemalloc (default)")
    parser.add_argument("--trim", action="store_true", help="malloc_trim(0) in this process before each sample")
    parser.add_argument("--json", metavar="FILE", help="write the samples and the summary to FILE")
    args = parser.parse_args(argv)
    if args.trace_frames > 0:
        tracemalloc.start(args.trace_frames)
    print(f"MALLOC_ARENA_MAX={os.environ.get('MALLOC_ARENA_MAX', '(unset)')}  trim={args.trim}"
          f"  tracemalloc frames={args.trace_frames}", flush=True)
    with tempfile.TemporaryDirectory(prefix="sensor-soak-") as name:
        scratch = pathlib.Path(name)
        os.environ["TMPDIR"] = name
        # Read by the worker as it starts: it is spawned with this module as its main module.
        os.environ[WORKER_FIGURES] = str(scratch / "worker.jsonl")
        os.environ[WORKER_INTERVAL] = str(args.interval)
        controller.setLogPath(True, str(scratch / "logs"))
        with simulated_fleet():
            try:
                result = soak(args, scratch / "worker.jsonl")
            finally:
                controller.terminate()
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(result, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
