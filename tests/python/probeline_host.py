"""A stand-in worker host for device object tests, and the steps that bring a device object
to a state the way the worker's events do."""

import asyncio
import threading
import time

from sensor.peerstub import DeviceInfo

_macs = iter(range(1, 1 << 30))
HOLD = object()  # a scripted reply that does not come until the test releases it


def new_mac():
    return f"C0:00:00:{next(_macs):06X}"


class FakeHost:
    """The worker host's interface: requests answered from `replies` (by command type: a
    reply map, a function of the command, or HOLD), fire-and-forget commands in `fired`."""

    def __init__(self):
        self.sent = []
        self.fired = []
        self.replies = {}
        self.held = []  # (command, future, loop) of replies held back
        self.arrived = threading.Event()

    def reply(self, type_, success=True, **fields):
        self.replies[type_] = {"type": "command_result", "success": success, **fields}

    def _answer(self, cmd):
        answer = self.replies.get(cmd.get("type"), {})
        return answer(cmd) if callable(answer) else answer

    def send_command(self, cmd):
        if not isinstance(cmd, dict):
            raise TypeError("cmd must be a dict")
        self.fired.append(dict(cmd))

    def send_command_sync(self, cmd, timeout=10.0):
        self.sent.append(dict(cmd))
        answer = self._answer(cmd)
        return {} if answer is HOLD else answer

    async def send_command_async(self, cmd, timeout=10.0):
        self.sent.append(dict(cmd))
        answer = self._answer(cmd)
        if answer is not HOLD:
            return answer
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self.held.append((cmd, future, loop))
        self.arrived.set()
        # No time-out of its own: a held reply comes when released, or never, and only the
        # caller's bridge ends the wait. An equal time-out here would race the bridge's.
        return await future

    def wait_held(self):
        assert self.arrived.wait(5), "no request was held"
        self.arrived.clear()

    def release(self, reply):
        cmd, future, loop = self.held.pop(0)
        loop.call_soon_threadsafe(lambda: future.done() or future.set_result(reply))

    def types(self):
        return [c["type"] for c in self.sent]


def event(device, type_, **fields):
    device._on_subprocess_message({"type": type_, "device_mac": device._device_mac, **fields})


def to_state(device, *states):
    for state in states:
        event(device, "state_changed", state=state)


def ready(device, host, inited=True):
    to_state(device, "Connected", "Ready")
    if inited:
        host.reply("init", device_info=DeviceInfo())
        assert device.init(16, 0) is True
    host.sent.clear()


def eventually(condition, seconds=5):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Interrupted(BaseException):
    """As a KeyboardInterrupt raised inside a data pool's submit."""


def interrupt_next_submit(pool):
    """The pool's next submit raises Interrupted; the ones after it run as before. Returns
    the pool's own submit, to put back."""
    submit = pool.submit

    def interrupted_once(*args, **kwargs):
        pool.submit = submit
        raise Interrupted()

    pool.submit = interrupted_once
    return submit

