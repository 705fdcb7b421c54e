"""The devices' data loops: asyncio's selector loop with its iteration run natively, and the
native timers the pump pauses on. Every scenario runs on a plain asyncio loop and on the
native one, and both must see the same."""

import asyncio
import contextvars
import gc
import logging
import os
import signal
import socket
import sys
import threading
import time
import weakref

import pytest

from sensor import _pyasync_probe as probe
from sensor.kitbag import _NativeEventLoop

LOOPS = {"asyncio": asyncio.new_event_loop, "native": _NativeEventLoop}


def run_on(factory, main, timeout=10.0):
    loop = factory()
    try:
        return loop.run_until_complete(asyncio.wait_for(main(loop), timeout))
    finally:
        loop.close()


async def callbacks_in_order(loop):
    seen = []
    loop.call_later(0.02, seen.append, "later 20 ms")
    loop.call_later(0.01, seen.append, "later 10 ms")
    loop.call_later(0.01, seen.append, "later 10 ms, second")
    loop.call_soon(lambda: (seen.append("soon"), loop.call_soon(seen.append, "soon from soon")))
    loop.call_soon(seen.append, "soon, second")
    loop.call_later(0.005, seen.append, "cancelled").cancel()
    loop.call_soon(seen.append, "cancelled soon").cancel()
    await asyncio.sleep(0.05)
    return seen


async def tasks_and_time_limits(loop):
    async def slow(tag, delay):
        await asyncio.sleep(delay)
        return tag

    gathered = await asyncio.gather(slow("b", 0.02), slow("a", 0.01))
    try:
        await asyncio.wait_for(slow("never", 5), 0.02)
        limited = "not limited"
    except asyncio.TimeoutError:
        limited = "timed out"
    return gathered, limited, asyncio.current_task() is not None


async def a_thread_wakes_a_waiting_loop(loop):
    woken = loop.create_future()
    began = time.monotonic()
    threading.Timer(0.05, loop.call_soon_threadsafe, (woken.set_result, "woken")).start()
    loop.call_later(30, lambda: None)  # the loop's own wait would end in 30 s
    result = await woken
    return result, time.monotonic() - began < 5


async def readers_and_streams(loop):
    left, right = socket.socketpair()
    left.setblocking(False)
    got = loop.create_future()
    loop.add_reader(left, lambda: got.set_result(left.recv(100)))
    right.send(b"ping")
    data = await got
    loop.remove_reader(left)
    left.close(), right.close()

    async def echo(reader, writer):
        writer.write(await reader.readline())
        await writer.drain()
        writer.close()

    server = await asyncio.start_server(echo, "127.0.0.1", 0)
    reader, writer = await asyncio.open_connection(*server.sockets[0].getsockname()[:2])
    writer.write(b"echo\n")
    line = await reader.readline()
    writer.close()
    server.close()
    await server.wait_closed()
    return data, line


async def errors_reach_the_exception_handler(loop):
    reports = []
    loop.set_exception_handler(lambda _, context: reports.append(context))
    loop.call_soon(lambda: 1 / 0)
    loop.call_later(0.001, lambda: [][1])
    await asyncio.sleep(0.02)
    return [(type(r["exception"]).__name__, r["message"].split(" ")[:3]) for r in reports]


async def many_cancelled_timers_are_swept(loop):
    handles = [loop.call_later(3600, lambda: None) for _ in range(300)]
    for handle in handles[:200]:
        handle.cancel()
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    swept = len(loop._scheduled), loop._timer_cancelled_count
    for handle in handles[200:]:
        handle.cancel()
    return swept


SCENARIOS = {
    "callbacks in order": (callbacks_in_order, ["soon", "soon, second", "soon from soon", "later 10 ms",
                                                "later 10 ms, second", "later 20 ms"]),
    "tasks and time limits": (tasks_and_time_limits, (["b", "a"], "timed out", True)),
    "a thread wakes a waiting loop": (a_thread_wakes_a_waiting_loop, ("woken", True)),
    "readers and streams": (readers_and_streams, (b"ping", b"echo\n")),
    "errors reach the exception handler": (errors_reach_the_exception_handler,
                                           [("ZeroDivisionError", ["Exception", "in", "callback"]),
                                            ("IndexError", ["Exception", "in", "callback"])]),
    # The 100 left and the time limit of run_on.
    "many cancelled timers are swept": (many_cancelled_timers_are_swept, (101, 0)),
}


@pytest.mark.parametrize("kind", LOOPS)
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_the_native_loop_behaves_as_asyncio(kind, scenario):
    main, expected = SCENARIOS[scenario]
    assert run_on(LOOPS[kind], main) == expected


@pytest.mark.parametrize("kind", LOOPS)
def test_a_replaced_clock_or_selector_is_used_as_asyncio_uses_it(kind):
    loop = LOOPS[kind]()
    selects = []
    select = loop._selector.select
    loop._selector.select = lambda timeout=None: selects.append(timeout) or select(timeout)
    loop.time = lambda: time.monotonic() + 1000.0
    try:
        began = time.monotonic()
        loop.run_until_complete(asyncio.sleep(0.05))
        assert time.monotonic() - began < 2 and selects
    finally:
        loop.close()


@pytest.mark.parametrize("kind", LOOPS)
def test_run_forever_sets_up_and_restores_as_asyncio(kind):
    loop = LOOPS[kind]()
    hooks = sys.get_asyncgen_hooks()
    seen = []

    def inside():
        seen.append((asyncio.get_running_loop() is loop, loop.is_running(), sys.get_asyncgen_hooks() != hooks))
        with pytest.raises(RuntimeError, match="already running"):
            loop.run_forever()
        loop.stop()

    try:
        for _ in range(2):  # stopped, it runs again
            loop.call_soon(inside)
            loop.run_forever()
        assert seen == [(True, True, True)] * 2
        assert not loop.is_running() and sys.get_asyncgen_hooks() == hooks
        with pytest.raises(RuntimeError):
            asyncio.get_running_loop()
    finally:
        loop.close()
    with pytest.raises(RuntimeError, match="closed"):
        loop.run_forever()


@pytest.mark.parametrize("kind", LOOPS)
def test_debug_mode_reports_a_slow_callback(kind, caplog):
    loop = LOOPS[kind]()
    loop.set_debug(True)
    loop.slow_callback_duration = 0.01
    try:
        with caplog.at_level(logging.WARNING, logger="asyncio"):
            loop.run_until_complete(loop.run_in_executor(None, lambda: None))
            loop.call_soon(time.sleep, 0.03)
            loop.run_until_complete(asyncio.sleep(0.01))
    finally:
        loop.close()
    assert [r.getMessage().split(" ")[0] for r in caplog.records if "took" in r.getMessage()] == ["Executing"]


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
@pytest.mark.parametrize("kind", LOOPS)
def test_a_signal_handler_interrupts_a_waiting_loop_in_the_main_thread(kind):
    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGUSR1))
    loop = LOOPS[kind]()
    try:
        timer.start()
        with pytest.raises(Interrupted):
            loop.run_until_complete(asyncio.sleep(5))
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, previous)
        loop.close()


# --- native timers ---------------------------------------------------------------------------

TAG = contextvars.ContextVar("tag", default="unset")


def test_native_timers_due_in_one_turn_run_among_timer_handles_by_deadline():
    loop = _NativeEventLoop()
    seen = []

    def block():
        probe.arm_native_timer(loop, 0.005, lambda: seen.append("native 5 ms"))
        loop.call_later(0.015, seen.append, "asyncio 15 ms")
        probe.arm_native_timer(loop, 0.02, lambda: seen.append("native 20 ms"))
        loop.call_later(0.001, seen.append, "asyncio 1 ms")
        time.sleep(0.03)  # all four are due in the next turn

    try:
        loop.call_soon(block)
        loop.run_until_complete(asyncio.sleep(0.05))
    finally:
        loop.close()
    assert seen == ["asyncio 1 ms", "native 5 ms", "asyncio 15 ms", "native 20 ms"]


def test_native_timers_run_in_deadline_order_beside_asyncio_handles_and_can_be_cancelled():
    loop = _NativeEventLoop()
    seen = []

    async def main():
        probe.arm_native_timer(loop, 0.02, lambda: seen.append("native 20 ms"))
        probe.arm_native_timer(loop, 0.01, lambda: seen.append("native 10 ms"))
        loop.call_later(0.015, seen.append, "asyncio 15 ms")
        probe.cancel_native_timer(probe.arm_native_timer(loop, 0.005, lambda: seen.append("cancelled")))
        # Re-armed from its own call, as the pump does: it runs again, not in the same turn.
        count = []

        def again():
            count.append(len(seen))
            if len(count) < 3:
                probe.arm_native_timer(loop, 0, again)

        probe.arm_native_timer(loop, 0.03, again)
        await asyncio.sleep(0.06)
        return count

    try:
        count = loop.run_until_complete(main())
    finally:
        loop.close()
    assert seen == ["native 10 ms", "asyncio 15 ms", "native 20 ms"]
    assert count == [3, 3, 3] and loop._native_timers == []


def test_a_native_timer_runs_in_a_copy_of_the_context_that_armed_it():
    loop = _NativeEventLoop()
    seen = []

    def callback():
        seen.append(TAG.get())
        TAG.set("changed inside")

    async def main():
        TAG.set("armed")
        probe.arm_native_timer(loop, 0, callback)
        probe.arm_native_timer(loop, 0, callback)
        await asyncio.sleep(0.02)
        seen.append(TAG.get())

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert seen == ["armed", "armed", "armed"]


def test_what_a_native_timer_raises_goes_where_asyncio_sends_it(caplog):
    loop = _NativeEventLoop()
    reports = []
    loop.set_exception_handler(lambda _, context: reports.append(context))

    def fails():
        raise ValueError("boom")

    try:
        probe.arm_native_timer(loop, 0, fails)
        probe.arm_native_timer(loop, 0, lambda: next(iter([])))  # an error without a value
        loop.run_until_complete(asyncio.sleep(0.01))
        assert [(type(r["exception"]), r["exception"].__traceback__ is not None,
                 r["message"].startswith("Exception in callback ")) for r in reports] == [
            (ValueError, True, True), (StopIteration, True, True)]
        # The default handler logs it as asyncio logs any callback's error.
        loop.set_exception_handler(None)
        with caplog.at_level(logging.ERROR, logger="asyncio"):
            probe.arm_native_timer(loop, 0, fails)
            loop.run_until_complete(asyncio.sleep(0.01))
        assert [(r.getMessage().split(" ")[:3], r.exc_info[0]) for r in caplog.records] == [
            (["Exception", "in", "callback"], ValueError)]
    finally:
        loop.close()


def test_due_native_timers_outlive_an_exit_that_escapes_the_turn():
    """SystemExit and KeyboardInterrupt leave the loop, as from any asyncio callback; what
    was due and has not run runs when the loop runs again."""
    loop = _NativeEventLoop()
    seen = []

    def leave():
        seen.append("leaving")
        sys.exit()

    try:
        loop.call_soon(lambda: (time.sleep(0.01), leave()))
        probe.arm_native_timer(loop, 0, lambda: seen.append("due before the exit"))
        with pytest.raises(SystemExit):
            loop.run_until_complete(asyncio.sleep(0.05))
        probe.arm_native_timer(loop, 0, leave)
        probe.arm_native_timer(loop, 0, lambda: seen.append("due after the leaving timer"))
        with pytest.raises(SystemExit):
            loop.run_until_complete(asyncio.sleep(0.05))
        loop.run_until_complete(asyncio.sleep(0.02))
    finally:
        loop.close()
    assert seen == ["leaving", "due before the exit", "leaving", "due after the leaving timer"]


def test_debug_mode_reports_a_slow_native_timer(caplog):
    loop = _NativeEventLoop()
    loop.set_debug(True)
    loop.slow_callback_duration = 0.01
    try:
        with caplog.at_level(logging.WARNING, logger="asyncio"):
            probe.arm_native_timer(loop, 0, lambda: time.sleep(0.03))
            loop.run_until_complete(asyncio.sleep(0.05))
    finally:
        loop.close()
    assert [r.getMessage().split(" ")[0] for r in caplog.records if "took" in r.getMessage()] == ["Executing"]


def test_native_timers_need_a_native_loop_that_is_open_and_go_with_it():
    plain = asyncio.new_event_loop()
    try:
        assert probe.arm_native_timer(plain, 0, lambda: None) is None
    finally:
        plain.close()
    loop = _NativeEventLoop()

    class Callback:
        def __call__(self):
            pass

    callback = Callback()
    gone = weakref.ref(callback)
    entry = probe.arm_native_timer(loop, 10, callback)
    del callback
    loop.close()
    gc.collect()
    assert gone() is None and entry[1] is None and loop._native_timers == []
    with pytest.raises(RuntimeError, match="closed"):
        probe.arm_native_timer(loop, 0, lambda: None)
