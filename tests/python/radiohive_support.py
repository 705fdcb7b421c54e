"""Helpers for the worker's tests: a worker object used in this process with
small queues, one started as a spawned child, and waiting for what it sends."""

from __future__ import annotations

import asyncio
import contextlib
import multiprocessing
import multiprocessing.context
import queue
import threading
import time
from typing import Any, Callable, Iterator, Optional

import sensor.radiohive as radiohive
from sensor.radiohive import Radiohive


def local_worker(result_size: int = 0, data_size: int = 0, cls=Radiohive, **kwargs) -> Radiohive:
    """A worker object for this process: small standard queues and the message
    queue its run would make."""
    worker = cls(queue.Queue(), queue.Queue(result_size), queue.Queue(data_size), **kwargs)
    worker._msg_queue = radiohive._MessageQueue()
    return worker


def queued(worker: Radiohive) -> list[dict]:
    """Empties the worker's message queue; its messages in order."""
    out = []
    while True:
        try:
            out.append(worker._msg_queue.get_nowait())
        except queue.Empty:
            return out


def types(messages) -> list[str]:
    return [m["type"] for m in messages]


def drain(q) -> list:
    out = []
    while True:
        try:
            out.append(q.get_nowait())
        except queue.Empty:
            return out


def wait_until(predicate: Callable[[], Any], timeout: float = 10.0, step: float = 0.01) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {predicate}")
        time.sleep(step)


class LoopThread:
    """An event loop on a thread of its own, as the worker's device loops are."""

    def __init__(self, name: str = "test-loop") -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)
        self.thread.start()

    def run(self, coro, timeout: float = 10.0):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def call(self, fn, *args, timeout: float = 10.0):
        async def call():
            return fn(*args)
        return self.run(call(), timeout)

    def close(self) -> None:
        if not self.loop.is_closed():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(5)
            self.loop.close()


@contextlib.contextmanager
def loop_threads(count: int = 1) -> Iterator[list[LoopThread]]:
    threads = [LoopThread(f"test-loop-{i}") for i in range(count)]
    try:
        yield threads
    finally:
        for t in threads:
            t.close()


# --- a spawned worker ----------------------------------------------------------------------


class SpawnedWorker:
    """A worker started as a spawned child, with real queues, as the host starts it."""

    def __init__(self, log_dir: Optional[str] = None, debug: bool = True, cls=Radiohive) -> None:
        self.context = multiprocessing.get_context("spawn")
        self.cmd = self.context.Queue(50)
        self.results = self.context.Queue(2000)
        self.data = self.context.Queue(2000)
        self.controller_log = f"{log_dir}/controller.txt" if log_dir else None
        self.worker = cls(self.cmd, self.results, self.data, log_dir, log_dir is not None, debug,
                          self.controller_log)
        self.seen: list[dict] = []

    def start(self) -> "SpawnedWorker":
        # The platform's process class starts children with the default context (fork
        # on Linux): the host starts the worker with spawn.
        default = multiprocessing.context._default_context
        saved = default._actual_context
        default._actual_context = self.context
        try:
            self.worker.start()
        finally:
            default._actual_context = saved
        return self

    def send(self, **cmd) -> None:
        self.cmd.put(cmd)

    def next_result(self, timeout: float = 20.0) -> dict:
        message = self.results.get(timeout=timeout)
        self.seen.append(message)
        return message

    def wait_for(self, predicate: Callable[[dict], bool], timeout: float = 30.0) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no matching message within {timeout} s; seen {self.seen!r}")
            try:
                message = self.next_result(timeout=min(left, 0.5))
            except queue.Empty:
                continue
            if predicate(message):
                return message

    def terminate(self, timeout: float = 5.0) -> Optional[int]:
        """Sends "terminate" and waits as long as the host would; keeps reading so that
        a full queue never holds the worker up."""
        self.send(type="terminate")
        deadline = time.monotonic() + timeout
        while self.worker.is_alive() and time.monotonic() < deadline:
            try:
                self.seen.append(self.results.get(timeout=0.05))
            except queue.Empty:
                pass
        self.seen.extend(drain(self.results))
        return self.worker.exitcode

    def stop(self) -> None:
        if self.worker.is_alive():
            self.worker.kill()
            self.worker.join(5)
        for q in (self.cmd, self.results, self.data):
            q.cancel_join_thread()
            q.close()

    def controller_lines(self) -> list[str]:
        """The worker's lines of the controller log, without time stamp and level."""
        if not self.controller_log:
            return []
        try:
            with open(self.controller_log, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [line.split("[Radiohive] ", 1)[1] for line in text.splitlines() if "[Radiohive] " in line]

    def __enter__(self) -> "SpawnedWorker":
        return self.start()

    def __exit__(self, *_exc) -> None:
        self.stop()


# --- workers with a step replaced, importable by a spawned child -------------------------------


class _SilentScanner:
    """A scanner whose discovery never answers, as a dongle that has gone quiet."""

    async def discover(self, **_kwargs):
        await asyncio.Event().wait()


class StalledDiscoveryWorker(Radiohive):
    """Its scan rounds never hear back from the scanner; the grace after a round is short."""

    def run(self):
        radiohive._SCAN_ROUND_GRACE_SECONDS = 0.5
        super().run()

    def _init_scanner(self, kwargs):
        self._scanner = _SilentScanner()


class FewEmptyRoundsWorker(Radiohive):
    """Two empty rounds in a row count as a lost dongle."""

    def run(self):
        radiohive._SCAN_EMPTY_ROUND_TRANSPORT_RESET = 2
        super().run()


class LateLookWorker(Radiohive):
    """Looks at its application only once a minute: soon after the application has ended,
    only the parent-end signal can have ended it."""

    def run(self):
        radiohive._MAIN_LOOP_STALL_SECONDS = 240.0
        super().run()


class AnnouncedStartWorker(Radiohive):
    """Once started, says so on stdout and holds its starter there: the application is
    killed while its worker starts."""

    def start(self):
        import select
        import sys

        super().start()
        print("started", flush=True)
        select.select([sys.stdin], [], [])


class MonitorFailsWorker(Radiohive):
    """The hot-plug monitor cannot be made in this process."""

    def run(self):
        import sensor.stickport as stickport

        def no_monitor(on_change, initial_specs):
            raise OSError("no USB access")

        stickport.create_hotplug_monitor = no_monitor
        super().run()


class IntakeFailsWorker(Radiohive):
    """Its command loop publishes a reply and then fails."""

    async def _main_loop(self):
        self._publish("command_result", cmd_id="last", device_mac=None, success=True, result="OK")
        raise RuntimeError("intake broke")


class LoopsRecordingWorker(Radiohive):
    """Makes one device's loops as its intake starts; once its run is over, writes which of
    the loops it made are closed to "closed.json" in its log directory."""

    async def _main_loop(self):
        self._ensure_device_loops("AA:BB:CC:DD:EE:FF")
        self._made = [self._armvale_event_loop, *self._event_loops.values(), *self._data_event_loops.values()]
        await super()._main_loop()

    def run(self):
        super().run()
        import json
        import os
        with open(os.path.join(self._log_dir, "closed.json"), "w") as f:
            json.dump([loop.is_closed() for loop in self._made], f)


# --- command queue items that only a careless sender makes ----------------------------------------


class Unrebuildable(Exception):
    """Pickles, but cannot be rebuilt from what it pickles (its first argument only)."""

    def __init__(self, a, b):
        super().__init__(a)


class SelfReadingDict(dict):
    """A dict whose own reads fail: only its items may be used."""

    def get(self, *args):
        raise RuntimeError("read through get")
