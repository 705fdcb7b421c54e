"""The native notification decoder on typical packages: packages per second, time per
value and per delivered sample, and heap allocations per package once warm.

Runs the benchmark program that the development build makes beside the tests."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROGRAM = ROOT / "build" / "dev" / "corvix_bench_decoder"


def main():
    if not PROGRAM.exists():
        print(f"{PROGRAM} is missing: run make build first")
        return
    result = subprocess.run([str(PROGRAM)], capture_output=True, text=True, check=True)
    sys.stdout.write(result.stdout)


if __name__ == "__main__":
    main()
