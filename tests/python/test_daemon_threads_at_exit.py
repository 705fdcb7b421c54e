"""Daemon threads inside the kit's calls while the interpreter exits.

Before Python 3.14 the interpreter ends a daemon thread that comes back for its lock
during exit with a forced unwind. Through a C++ catch-all, a noexcept frame, or a
destructor that needs the lock again, that aborts the whole process; the kit's calls
must let such a thread go quietly wherever it was ended."""

import os
import subprocess
import sys
import textwrap

import pytest

import sensor

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sensor.__file__)))

# Each body runs forever on four daemon threads; the main thread leaves after 50 ms.
# The slow Python step (a sleep gives the lock up) is where exit finds the threads.
CASES = {
    "pooled decode through a Python pool": """
        from sensor.sigframe import Sigframe, Sample
        class SlowPool:
            def acquire_sample(self):
                time.sleep(0.002)
                return Sample()
        block = Sigframe()
        block.channelSamples.append([Sample() for _ in range(4)])
        buf = block.to_flatbuffers()
        def body():
            target = Sigframe()
            while True:
                Sigframe.from_flatbuffers_pooled(buf, target, SlowPool())
    """,
    "dongle check that calls slow Python code": """
        import types
        stick = types.ModuleType("sensor.stickport")
        def check_setup_dongle():
            time.sleep(0.002)
            return "ok"
        stick.check_setup_dongle = check_setup_dongle
        sys.modules["sensor.stickport"] = stick
        from sensor import kitbag
        def body():
            while True:
                kitbag.checkSetupDongle()
    """,
    "a value with a slow finalizer dropped inside a call": """
        import types
        class Slow:
            def __del__(self):
                time.sleep(0.002)
        stick = types.ModuleType("sensor.stickport")
        stick.check_setup_dongle = Slow
        sys.modules["sensor.stickport"] = stick
        from sensor import kitbag
        def body():
            while True:
                try:
                    kitbag.checkSetupDongle()
                except TypeError:
                    pass
    """,
    "a bridge coroutine stepping slow Python code on a loop thread": """
        import asyncio
        from sensor import _pyasync_probe as probe
        class Slow:
            def __await__(self):
                time.sleep(0.002)
                return (yield from asyncio.sleep(0).__await__())
        async def steps():
            while True:
                await probe.awaits(Slow())
        def body():
            asyncio.run(steps())
    """,
    "the kit's loop runner on a data loop waiting and running slow callbacks": """
        from sensor import kitbag
        def body():
            loop = kitbag._new_data_loop()
            def tick():
                time.sleep(0.002)
                loop.call_later(0.001, tick)
            loop.call_soon(tick)
            kitbag.start_loop(loop)
    """,
    "a pump on a data loop reading a slow raw queue": """
        import queue
        from sensor import kitbag, parsewell
        class SlowQueue(queue.Queue):
            def empty(self):
                time.sleep(0.002)
                return True
        def body():
            loop = kitbag._new_data_loop()
            ctx = parsewell.ProbelineDataCtx(None, "C0:EE:00:00:0E:01", SlowQueue())
            loop.create_task(ctx._process_data(parsewell.ParseResultQueue(0), print))
            loop.run_forever()
    """,
    "device log lines to a slow logging handler": """
        import logging
        class Slow(logging.Handler):
            def emit(self, record):
                time.sleep(0.002)
        logging.getLogger().addHandler(Slow())
        from sensor.scrivlet import Scrivlet
        Scrivlet.bind("AA:BB")
        def body():
            while True:
                Scrivlet.i("tag", "line", "AA:BB")
    """,
}


@pytest.mark.parametrize("setup", CASES.values(), ids=CASES.keys())
def test_process_exits_cleanly(setup):
    code = "import sys, threading, time\n" + textwrap.dedent(setup) + textwrap.dedent("""
        for _ in range(4):
            threading.Thread(target=body, daemon=True).start()
        time.sleep(0.05)
        print("done")
    """)
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    for _ in range(10):
        result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                text=True, timeout=30, cwd="/")
        assert (result.returncode, result.stdout, result.stderr) == (0, "done\n", "")
