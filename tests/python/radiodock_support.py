"""Helpers for the worker host's tests: stand-ins for the worker, one played from the
test's own thread on the host's queues and one spawned as a child, as the host starts
the real worker."""

from __future__ import annotations

import multiprocessing
import os
import queue
import threading
import time

from radiohive_support import wait_until  # noqa: F401  (the host's tests wait the same way)


class PlayedWorker:
    """Takes the worker's place without a process: the test reads the command queue and
    writes the result and data queues itself. `fail_start` makes the launch fail."""

    fail_start = False
    made: list["PlayedWorker"] = []

    def __init__(self, cmd_queue, result_queue, data_queue, *settings):
        self.cmd_queue, self.result_queue, self.data_queue = cmd_queue, result_queue, data_queue
        self.settings = settings
        self.started = False
        PlayedWorker.made.append(self)

    def start(self):
        if self.fail_start:
            raise OSError("cannot start the worker")
        self.started = True

    def is_alive(self):
        return False

    def join(self, timeout=None):
        pass

    def kill(self):
        pass

    def close(self):
        pass


class EchoWorker(multiprocessing.Process):
    """A spawned stand-in: answers every request at once with a reply whose `result` is the
    command it received, and ends on "terminate", leaving the file "terminated" in its log
    directory."""

    def __init__(self, cmd_queue, result_queue, data_queue, log_dir=None, *settings):
        super().__init__(daemon=True)
        self.cmd_queue, self.result_queue, self.data_queue = cmd_queue, result_queue, data_queue
        self.log_dir = log_dir

    def run(self):
        while True:
            cmd = self.cmd_queue.get()
            if cmd.get("type") == "terminate":
                if self.log_dir:
                    os.makedirs(self.log_dir, exist_ok=True)
                    open(os.path.join(self.log_dir, "terminated"), "w").close()
                return
            if cmd.get("cmd_id") is not None:
                self.result_queue.put({"type": "command_result", "cmd_id": cmd["cmd_id"],
                                       "device_mac": cmd.get("device_mac"), "success": True, "result": cmd})


class DeafWorker(EchoWorker):
    """Reads no command, "terminate" included, and leaves SIGTERM to its application, as the
    worker does."""

    def run(self):
        import signal

        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(60)


def next_command(dock, timeout: float = 5.0) -> dict:
    return dock._cmd_queue.get(timeout=timeout)


def reply_to(dock, cmd: dict, **fields) -> None:
    dock._result_queue.put({"type": "command_result", "cmd_id": cmd.get("cmd_id"),
                            "device_mac": cmd.get("device_mac"), "success": True, "result": True, **fields})


def host_threads() -> list[str]:
    return sorted(t.name for t in threading.enumerate()
                  if t.name.startswith("Radiodock") or t.name == "QueueFeederThread")


def drain(q) -> list:
    out = []
    while True:
        try:
            out.append(q.get(timeout=0.05))
        except queue.Empty:
            return out
