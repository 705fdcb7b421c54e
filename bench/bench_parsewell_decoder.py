"""The native notification decoder on typical packages: packages per second, time per
value and per delivered sample, and heap allocations per package once warm. Then, per
stream, its samples per second next to a pure-Python decoder's on the same packages
(targets: >= 30 M/s per core and >= 100x).

Runs the benchmark program that the development build makes beside the tests."""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROGRAM = ROOT / "build" / "dev" / "corvix_bench_decoder"
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import parsewell_pure_road as pure  # noqa: E402


def descriptor(kind, channels, mask, samples, batch, resolution, k):
    return dict(kindtag=kind, channel_count=channels, channel_mask=mask, package_sample_count=samples,
                min_package_sample_count=batch, resolution_bits=resolution, k=k, sample_rate=250.0)


def packages(kind, area, count, bodies=1024):
    """The benchmark program's packages: `bodies` pseudo-random sample areas in turn,
    under consecutive indices."""
    seed, out = 12345, []
    for _ in range(bodies):
        body = bytearray()
        for _ in range(area):
            seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
            body.append((seed >> 16) & 0xFF)
        if kind == 19:  # quaternion parts small enough to be rotations
            for at in range(12, area, 24):
                for c in range(3):
                    body[at + c * 4 + 3] &= 0x0F
        out.append(bytes(body))
    return [bytes([kind, i & 0xFF, (i >> 8) & 0xFF]) + out[i % bodies] for i in range(count)]


# Program case name -> (descriptors, packages) as the program builds them.
CASES = {
    "EEG 8ch x 24-bit x 10": ([descriptor(16, 8, 0xFF, 10, 50, 24, 0.0223)], packages(16, 240, 4000)),
    "EMG 8ch x 8-bit x 16": ([descriptor(8, 8, 0xFF, 16, 50, 8, 0.0223)], packages(8, 128, 4000)),
    "IMU+quaternion x 2, aggregate": ([descriptor(1, 3, 255, 2, 2, 16, 1 / 2048),
                                       descriptor(2, 3, 255, 2, 2, 16, 1 / 16),
                                       descriptor(5, 4, 14, 2, 2, 31, 2 ** -30)], packages(19, 48, 20000)),
}


def main():
    if not PROGRAM.exists():
        print(f"{PROGRAM} is missing: run make build first")
        return
    result = subprocess.run([str(PROGRAM)], capture_output=True, text=True, check=True)
    sys.stdout.write(result.stdout)
    for line in result.stdout.splitlines():
        name = line.split(":")[0]
        found = re.search(r"([\d.]+) ns per sample delivered", line)
        if name in CASES and found:
            native = 1e9 / float(found.group(1))
            python = pure.road(*CASES[name], framed=False)
            print(f"  {name}, decoder alone: native {native / 1e6:.1f} M samples/s, pure Python "
                  f"{python / 1e6:.2f} M/s, {native / python:.0f}x")


if __name__ == "__main__":
    main()
