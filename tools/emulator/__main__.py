"""Command line: ``python -m tools.emulator --help``.

It runs from the repository root (``tools`` is not installed with the package)
with the development requirements, which hold what it needs: bumble and numpy,
pinned in requirements-dev.txt (``make build`` installs them into .venv).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import signal
import sys

from . import app as app_module
from . import profiles as profile_specs
from .app import Emulator
from .state import DEFAULT_KINDS

CLOSE_TIMEOUT = 5.0

DESCRIPTION = """\
Simulated BLE biosignal sensors on bumble virtual controllers, reachable by the
kit through one bumble transport.

Run it from the repository root with the development requirements installed: it
needs bumble and numpy, pinned in requirements-dev.txt. `make build` installs them
into .venv (then: .venv/bin/python -m tools.emulator); in an environment of your
own: pip install -r requirements-dev.txt."""

DEFAULT_KINDS_TEXT = "".join(
    f"\n    {chip:<15} {'+'.join(kinds)}" for chip, kinds in DEFAULT_KINDS.items())

EPILOG = """\
examples:
  python -m tools.emulator
      two devices (TVZ, RFSTAR) with the default kinds; the kit connects with
      CORVIX_BUMBLE_TRANSPORT=tcp-client:127.0.0.1:9400
  python -m tools.emulator --count 4 --chip RFSTAR --transport tcp-server:127.0.0.1:0
  python -m tools.emulator --device chip=TVZ,name=EMU-EEG,kinds=eeg+ecg+impedance+concat \\
      --device chip=RFSTAR,kinds=emg+gest+imu,emg_rate=1000

When ready, one JSON line is printed on standard output:
  {"event": "ready", "transport": ..., "kit_transport": ..., "kit_transports": [...],
   "control": [host, port],
   "devices": [{"index", "name", "mac", "chip", "kinds"}, ...]}

Device specs: """ + (profile_specs.__doc__ or "").split("\n\n", 1)[1] + """
The kinds (data streams) of a device without kinds=:""" + DEFAULT_KINDS_TEXT + """

Control channel: one JSON object per line each way on the --control address,
for example {"id": 1, "op": "fault", "device": 0, "type": "drop", "stream": "eeg"}
answered by {"id": 1, "ok": true, "result": {...}} or {"ok": false, "error": "..."}.

""" + (app_module.__doc__ or "").split("\n\n", 1)[1]


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m tools.emulator",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--transport", default="tcp-server:127.0.0.1:9400",
                        help="bumble transport for the kit's controller; tcp-server:HOST:0 "
                             "picks a free port (default: %(default)s)")
    parser.add_argument("--kit-controllers", type=int, default=1, metavar="N",
                        help="kit-side controllers on the radio, as many USB dongles, each on a "
                             "transport of its own (N > 1 needs tcp-server) (default: %(default)s)")
    parser.add_argument("--control", default="127.0.0.1:9401",
                        help="HOST:PORT of the JSON-lines control channel, port 0 for a free "
                             "one, 'off' for none (default: %(default)s)")
    parser.add_argument("--device", action="append", default=[], metavar="SPEC",
                        help="one device, as key=value pairs (see below); repeatable")
    parser.add_argument("--count", type=int, default=None,
                        help="devices with default profiles, after the --device ones "
                             "(default: 2 when no --device is given, else 0)")
    parser.add_argument("--chip", default="mixed", choices=["mixed", "TVZ", "RFSTAR"],
                        help="chip type of devices without one (default: %(default)s)")
    parser.add_argument("--rate", type=float, default=1.0,
                        help="initial package rate scale of every device (default: 1)")
    parser.add_argument("--log-level", default="WARNING",
                        help="logging level on standard error (default: %(default)s)")
    return parser.parse_args(argv)


def build_profiles(args: argparse.Namespace):
    profiles = [profile_specs.parse_device_spec(spec, i, args.chip)
                for i, spec in enumerate(args.device)]
    count = args.count if args.count is not None else (0 if profiles else 2)
    if count < 0:
        raise ValueError("--count must be >= 0")
    profiles += profile_specs.default_profiles(count, args.chip, start=len(profiles))
    if not profiles:
        raise ValueError("no device to simulate")
    profile_specs.check_fleet(profiles)
    return profiles


def parse_control(text: str) -> tuple[str, int] | None:
    if text.lower() == "off":
        return None
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise ValueError(f"--control takes HOST:PORT or off, got {text!r}")
    return host, int(port)


async def run(args: argparse.Namespace) -> int:
    try:
        profiles = build_profiles(args)
        control = parse_control(args.control)
        if not args.rate > 0:
            raise ValueError("--rate must be > 0")
        if args.kit_controllers < 1:
            raise ValueError("--kit-controllers must be >= 1")
    except ValueError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    emulator = Emulator(profiles, args.kit_controllers)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(sig, emulator.stopped.set)
        except (NotImplementedError, RuntimeError):
            pass
    try:
        info = await emulator.start(args.transport, control)
    except (OSError, ValueError) as error:
        print(f"error: cannot start: {error}", file=sys.stderr)
        await emulator.close()
        return 1
    for device in emulator.devices:
        device.set_rate(scale=args.rate)
    print(json.dumps(info), flush=True)
    await emulator.stopped.wait()
    try:
        await asyncio.wait_for(emulator.close(), CLOSE_TIMEOUT)
    except asyncio.TimeoutError:
        print("error: shutdown took too long, leaving now", file=sys.stderr)
        sys.stderr.flush()
        os._exit(1)
    return 0


def main(argv: list[str] | None = None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=args.log_level.upper(), stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
