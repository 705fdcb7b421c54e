"""Programs run to their end: what the kit leaves behind at exit and across fork().

Each case is a program of its own, so the kit's process-wide state starts fresh and the
interpreter's exit is the real one."""

import os
import subprocess
import sys
import textwrap

import pytest

import sensor
from leak_report import without_kit_settings

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sensor.__file__)))

PRELUDE = """
import asyncio, logging, os, sys, threading, time
from sensor.tapewright import BinRecordWriter, iter_bin_records, BIN_RECORD_DATA
def data_records(path):
    return [r[2] for r in iter_bin_records(path) if r[0] == BIN_RECORD_DATA]
"""


def run(code, tmp_path, timeout=60):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = without_kit_settings()
    env.update(HOME=str(home), PYTHONPATH=PACKAGE_ROOT)
    script = PRELUDE + f"T = {str(tmp_path)!r}\n" + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path, capture_output=True,
                          text=True, timeout=timeout)


# --- exit -------------------------------------------------------------------------------------

# A device link whose recovery thread waits with a packet for room in a full raw queue.
LINK_WAITING_FOR_ROOM = """
    import tempfile
    from sensor import armvale, kitbag
    tempfile.tempdir = T
    class Device:
        name, address = "link", "C0:FF:EE:00:00:09"
    link = armvale.Armvale(Device(), "c", "d", False, None, None)
    raw = kitbag.RawQueue(1)
    raw.put(b"full")
    link._raw_data_buf = raw
    link._open_tapewright()
    link._queue_mem_recovery(b"waits for room")
    time.sleep(0.7)
"""

LEFT_RUNNING = {
    "a periodic task on the kitbag loop that reads a block and a device log in globals": """
        from sensor import kitbag
        from sensor.scrivlet import Scrivlet
        from sensor.sigframe import Sigframe, Sample
        kitbag.checkRunLoop()
        device = Scrivlet.bind("AA:BB:CC:DD:EE:FF")
        block = Sigframe()
        block._channelSamples.append([Sample()])
        async def tick():
            while True:
                device.i("T", f"{len(block._channelSamples)}")
                await asyncio.sleep(0.005)
        kitbag.async_exec(tick())
        time.sleep(0.1)
    """,
    "a loop thread of the kit with a bridge coroutine waiting on it": """
        from sensor import _pyasync_probe as probe
        from sensor.sigframe import Sigframe
        loop, thread = probe.start_loop_thread("left-running")
        block = Sigframe()
        future = probe.post_to_loop(loop, probe.awaits(asyncio.sleep(3600, block)))
        time.sleep(0.1)
    """,
    "a device link's recovery thread waiting for room in a full raw queue, its capture file open":
        LINK_WAITING_FOR_ROOM,
    "logs open with lines still queued, and a writer never closed": """
        from sensor.scrivlet import Scrivlet
        Scrivlet.set_debug_enabled(True, os.path.join(T, "c.txt"))
        Scrivlet.enable_profile_log("M", os.path.join(T, "d.txt"))
        w = BinRecordWriter(os.path.join(T, "w.bin"), flush_interval=10**6)
        for i in range(2000):
            Scrivlet.i("T", f"line {i}")
            Scrivlet.i("T", f"device {i}", "M")
            w.write_data(b"%d" % i)
    """,
}


@pytest.mark.parametrize("code", LEFT_RUNNING.values(), ids=LEFT_RUNNING.keys())
def test_a_program_that_leaves_the_kit_running_exits_cleanly(tmp_path, code):
    result = run(code, tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    if (tmp_path / "w.bin").exists():
        check = run("""
            from sensor.tapewright import iter_bin_records
            print(len(data_records(os.path.join(T, "w.bin"))))
            lines = lambda name: open(os.path.join(T, name), encoding="utf-8").read()
            print(sum(f"line {i}\\n" in lines("c.txt") for i in range(2000)),
                  sum(f"device {i}\\n" in lines("d.txt") for i in range(2000)))
        """, tmp_path)
        assert check.stdout.split() == ["2000", "2000", "2000"]


def test_a_writer_that_a_daemon_thread_still_holds_is_written_out(tmp_path):
    result = run("""
        def record():
            w = BinRecordWriter(os.path.join(T, "held.bin"), flush_interval=1000)
            for i in range(10):
                w.write_data(b"%d" % i)
            time.sleep(3600)
        threading.Thread(target=record, daemon=True).start()
        time.sleep(0.2)
    """, tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    check = run("""
        import struct
        records = list(iter_bin_records(os.path.join(T, "held.bin")))
        print(len(data_records(os.path.join(T, "held.bin"))), struct.unpack("<QQ", records[0][2])[0] > 0)
    """, tmp_path)
    assert check.stdout.split() == ["10", "True"]


# --- fork -------------------------------------------------------------------------------------


def test_a_child_never_writes_the_parents_records(tmp_path):
    result = run("""
        w = BinRecordWriter(os.path.join(T, "p.bin"), flush_interval=10**6)
        for i in range(10):
            w.write_data(b"%d" % i)
        pid = os.fork()
        if pid == 0:
            # The inherited writer is the parent's: nothing goes through it here.
            print("child", w.write_data(b"from child"), flush=True)
            w.close()
            sys.exit(0)  # a normal exit: the kit's exit runs in the child too
        _, status = os.waitpid(pid, 0)
        w.write_data(b"after")
        w.close()
        print("parent", status, len(data_records(w.path)))
    """, tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["child None", "parent 0 11"]


def test_a_child_logs_into_the_logs_it_inherited_once_each(tmp_path):
    result = run("""
        from sensor.scrivlet import Scrivlet
        Scrivlet.set_debug_enabled(True, os.path.join(T, "c.txt"))
        Scrivlet.enable_profile_log("M", os.path.join(T, "d.txt"))
        for i in range(500):
            Scrivlet.i("T", f"parent {i}")
            Scrivlet.i("T", f"parent {i}", "M")
        pid = os.fork()
        if pid == 0:
            Scrivlet.i("T", "child")
            Scrivlet.i("T", "child", "M")
            sys.exit(0)
        os.waitpid(pid, 0)
        Scrivlet.stop()
        for name in ("c.txt", "d.txt"):
            text = open(os.path.join(T, name), encoding="utf-8").read()
            print(text.count("] [T] child\\n"), sorted({text.count(f"] [T] parent {i}\\n") for i in range(500)}))
    """, tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["1 [1]", "1 [1]"]


def test_a_child_has_its_own_raw_queues_and_recovery_threads(tmp_path):
    result = run(textwrap.dedent(LINK_WAITING_FOR_ROOM) + textwrap.dedent("""
        pid = os.fork()
        if pid == 0:
            # The parent's packets and threads are not the child's; its own work goes on.
            print("child", raw.qsize(), link._mem_dropped.qsize(), flush=True)
            link.close_tapewright()
            raw.put(b"child")
            link._open_tapewright()
            link._queue_mem_recovery(b"child recovered")
            print("child", raw.get(timeout=2), raw.get(timeout=2), flush=True)
            link.finalize_tapewright()
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("parent", status, raw.get(timeout=1), raw.get(timeout=2))
        link.finalize_tapewright()
    """), tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["child 0 0", "child b'child' b'child recovered'",
                                          "parent 0 b'full' b'waits for room'"]


# --- logging from native threads ---------------------------------------------------------------


def test_a_blocked_logging_handler_never_holds_up_native_threads(tmp_path):
    # The writer's flusher fails and logs while the application's handler is stuck: the
    # flusher must go on and end, as it never runs Python code to log.
    result = run("""
        from sensor.scrivlet import Scrivlet
        entered, release = threading.Event(), threading.Event()
        class Stuck(logging.Handler):
            def emit(self, record):
                entered.set()
                release.wait(20)
        logging.getLogger("corvix").addHandler(Stuck())
        Scrivlet._sync_logging()
        w = BinRecordWriter("/dev/full", flush_interval=1)  # its header write fails at once
        assert entered.wait(10)
        w.close()
        print([t.name for t in threading.enumerate() if t.name.startswith("BinFlush")], w.failed)
        release.set()
    """, tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.strip() == "[] True"
