"""Starts the simulated sensor as a subprocess and talks to it.

``start_emulator(args)`` starts ``python -m tools.emulator`` on free loopback
ports, waits for its ready line and returns an ``EmulatorProcess``; use it as a
context manager so the process always ends.

    proc.transport        "tcp-client:127.0.0.1:PORT": what the kit host opens
    proc.transports       one such spec per kit controller (--kit-controllers N)
    proc.devices          [{"index", "name", "mac", "chip", "kinds"}, ...]
    proc.call(op, **kw)   one control request; raises EmulatorError on a refusal
    proc.fault(device, type, **kw), proc.status(device=None), proc.reset()
"""

from __future__ import annotations

import json
import os
import pathlib
import selectors
import subprocess
import sys
import tempfile
import time

from tools.emulator.control import ControlClient, ControlError

REPO = pathlib.Path(__file__).resolve().parents[2]
EmulatorError = ControlError
READY_TIMEOUT = 20.0
STOP_TIMEOUT = 5.0


class EmulatorProcess:
    def __init__(self, process: subprocess.Popen, ready: dict, log_path: str) -> None:
        self.process = process
        self.ready = ready
        self.log_path = log_path
        self.transport: str = ready["kit_transport"]
        self.transports: list[str] = ready.get("kit_transports") or [self.transport]
        self.devices: list[dict] = ready["devices"]
        self.control_address = tuple(ready["control"])
        self._client: ControlClient | None = None

    @property
    def pid(self) -> int:
        return self.process.pid

    def call(self, op: str, **params):
        if self.process.poll() is not None:
            raise RuntimeError(f"emulator ended with code {self.process.returncode}:\n{self.log()}")
        if self._client is None:
            self._client = ControlClient(*self.control_address)
        return self._client.call(op, **params)

    def fault(self, device, type: str, **params) -> dict:
        return self.call("fault", device=device, type=type, **params)

    def status(self, device=None) -> dict:
        return self.call("status", device=device) if device is not None else self.call("status")

    def reset(self) -> None:
        self.call("reset")

    def log(self) -> str:
        try:
            return pathlib.Path(self.log_path).read_text(errors="replace")[-4000:]
        except OSError:
            return ""

    def stop(self) -> None:
        if self._client is not None:
            try:
                self._client.close()
            except OSError:
                pass
            self._client = None
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_TIMEOUT)
        if self.process.stdout is not None:
            self.process.stdout.close()
        try:
            os.unlink(self.log_path)
        except OSError:
            pass

    def __enter__(self) -> "EmulatorProcess":
        return self

    def __exit__(self, *_exc) -> None:
        self.stop()


def start_emulator(args: list[str] | tuple[str, ...] = (),
                   timeout: float = READY_TIMEOUT) -> EmulatorProcess:
    """Start the emulator on free loopback ports and wait until it is ready."""
    log = tempfile.NamedTemporaryFile(prefix="emulator-", suffix=".log", delete=False)
    command = [sys.executable, "-m", "tools.emulator",
               "--transport", "tcp-server:127.0.0.1:0", "--control", "127.0.0.1:0", *args]
    process = subprocess.Popen(command, cwd=REPO, stdout=subprocess.PIPE, stderr=log,
                               stdin=subprocess.DEVNULL)
    log.close()
    try:
        ready = _read_ready(process, timeout)
    except BaseException:
        process.kill()
        process.wait()
        text = pathlib.Path(log.name).read_text(errors="replace")
        os.unlink(log.name)
        raise RuntimeError(f"emulator did not start: {command}\n{text}") from None
    return EmulatorProcess(process, ready, log.name)


def _read_ready(process: subprocess.Popen, timeout: float) -> dict:
    deadline = time.monotonic() + timeout
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    buffer = b""
    try:
        while b"\n" not in buffer:
            left = deadline - time.monotonic()
            if left <= 0 or process.poll() is not None:
                raise TimeoutError("no ready line")
            if selector.select(left):
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    raise EOFError("emulator closed its output")
                buffer += chunk
    finally:
        selector.close()
    ready = json.loads(buffer.split(b"\n", 1)[0])
    if ready.get("event") != "ready":
        raise ValueError(f"unexpected first line {ready!r}")
    return ready
