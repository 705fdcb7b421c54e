"""The worker host: requests and their pending table, the intake's order and dispatch,
commands without reply, start and stop; with a stand-in worker (played on the host's
queues from the test, or spawned), and end to end with the real worker on the simulated
sensor through virtual dongles."""

from __future__ import annotations

import asyncio
import multiprocessing
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import sensor
import sensor.radiodock as radiodock
from sensor.radiodock import Radiodock
from sensor.scrivlet import Scrivlet
from dongle_hook import virtual_dongles  # noqa: F401
from emulator_fixture import emulator, emulator_process  # noqa: F401
from kit_log import kit_log  # noqa: F401
from leak_report import without_kit_settings
from radiodock_support import (DeafWorker, EchoWorker, PlayedWorker, drain, host_threads, next_command, reply_to,
                               wait_until)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def messages(kit_log, level=None):
    return kit_log.messages(level, tag="Radiodock")


@pytest.fixture
def dock(monkeypatch):
    """A started host whose worker the test plays on the queues."""
    monkeypatch.setattr(radiodock, "Radiohive", PlayedWorker)
    host = Radiodock()
    host.start()
    yield host
    host.stop()
    assert host_threads() == []


def send(dock, form, cmd, timeout=5.0):
    """Sends a request of either form from a thread of its own; returns that thread and
    the list its reply lands in."""
    out = []

    def run():
        if form == "sync":
            out.append(dock.send_command_sync(cmd, timeout))
        else:
            out.append(asyncio.run(dock.send_command_async(cmd, timeout)))

    thread = threading.Thread(target=run)
    thread.start()
    return thread, out


# --- requests and the pending table ----------------------------------------------------------


@pytest.mark.parametrize("form", ["sync", "async"])
def test_a_request_carries_a_new_id_and_its_wait_and_gets_its_reply(dock, form):
    chips = []
    dock.on_device_message = lambda mac, msg: chips.append((mac, msg))
    cmd = {"type": "connect", "device_mac": "AA:00:00:00:00:01"}
    for round_ in range(2):
        thread, out = send(dock, form, cmd, timeout=2.5)
        sent = next_command(dock)
        assert UUID4.match(sent["cmd_id"]) and sent["reply_within"] == 2.5
        assert sent["cmd_id"] in dock._pending
        reply_to(dock, sent, chip_type=0)
        thread.join(5)
        assert out == [{"type": "command_result", "cmd_id": sent["cmd_id"], "device_mac": "AA:00:00:00:00:01",
                        "success": True, "result": True, "chip_type": 0}]
        # The caller's map holds the id of its last request.
        assert cmd["cmd_id"] == sent["cmd_id"]
        wait_until(lambda: len(chips) == round_ + 1)
    assert chips[0] == ("AA:00:00:00:00:01", {"type": "chip_type", "chip_type": 0})
    assert dock._pending == {}


@pytest.mark.parametrize("form", ["sync", "async"])
def test_a_request_without_reply_ends_empty_and_its_late_reply_is_dropped(dock, form, kit_log):
    chips = []
    dock.on_device_message = lambda mac, msg: chips.append(msg)
    began = time.monotonic()
    thread, out = send(dock, form, {"type": "connect", "device_mac": "M"}, timeout=0.3)
    sent = next_command(dock)
    if form == "sync":
        # The send step's own wait starts after the caller's, so it ends after it; a late
        # thread would let it end first all the same, so the host's command loop is held
        # until the caller has gone.
        gone = threading.Event()
        dock._cmd_loop.call_soon_threadsafe(gone.wait, 5)
        thread.join(5)
        gone.set()
    thread.join(5)
    assert out == [{}] and 0.25 < time.monotonic() - began < 1.5
    wait_until(lambda: dock._pending == {})
    lines = messages(kit_log, "ERROR")
    assert f"send_command_{form} timeout: connect" in lines
    assert ("send_command_sync future failed" in lines) == (form == "sync")
    reply_to(dock, sent, chip_type=1)
    dock._result_queue.put({"type": "state_changed", "device_mac": "M", "state": "Ready"})
    wait_until(lambda: chips)
    assert chips == [{"type": "state_changed", "device_mac": "M", "state": "Ready"}]


def test_a_cancelled_request_removes_its_entry_but_a_connect_keeps_it_for_its_chip_type(dock):
    chips = []
    dock.on_device_message = lambda mac, msg: chips.append((mac, msg))

    async def caller():
        tasks = [asyncio.ensure_future(dock.send_command_async({"type": t, "device_mac": "M"}, 10))
                 for t in ("get_battery", "connect")]
        sent = [await asyncio.to_thread(next_command, dock) for _ in tasks]
        for task in tasks:
            task.cancel()
        for task in tasks:
            with pytest.raises(asyncio.CancelledError):
                await task
        return {c["type"]: c for c in sent}

    sent = asyncio.run(caller())
    wait_until(lambda: set(dock._pending) == {sent["connect"]["cmd_id"]})
    # Late replies: the connect's is matched and its chip type reaches the device.
    for cmd in sent.values():
        reply_to(dock, cmd, chip_type=1)
    wait_until(lambda: chips)
    time.sleep(0.1)
    assert chips == [("M", {"type": "chip_type", "chip_type": 1})]
    assert dock._pending == {}


def test_a_request_with_a_late_reply_handler_hands_it_the_reply_that_comes_after_its_caller_went(dock, kit_log):
    late = []

    def handler(reply):
        late.append(reply)
        raise RuntimeError("handler broke")  # logged; the intake runs on

    async def caller(cancel):
        cmd = {"type": "multi_start_notification", "device_macs": ["M"]}
        task = asyncio.ensure_future(dock._send_command_async_with_late_reply(cmd, 10, handler))
        sent = await asyncio.to_thread(next_command, dock)
        if not cancel:
            reply_to(dock, sent, result={"M": True})
            return sent, await task
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return sent, None

    sent, reply = asyncio.run(caller(cancel=False))
    assert reply["result"] == {"M": True} and dock._pending == {}
    sent, _ = asyncio.run(caller(cancel=True))
    wait_until(lambda: set(dock._pending) == {sent["cmd_id"]})
    reply_to(dock, sent, result={"M": True})
    wait_until(lambda: late)
    assert [r["cmd_id"] for r in late] == [sent["cmd_id"]] and dock._pending == {}
    wait_until(lambda: "Error handling a late reply" in messages(kit_log, "ERROR"))

    # A reply that crosses the cancellation reaches either the caller or the handler, once,
    # whichever thread has it when the caller goes.
    async def crossing(pause):
        got = []
        task = asyncio.ensure_future(dock._send_command_async_with_late_reply({"type": "multi_start_notification"}, 10,
                                                                              got.append))
        sent = await asyncio.to_thread(next_command, dock)
        reply_to(dock, sent)
        await asyncio.sleep(pause)
        task.cancel()
        try:
            await task
            return got, True
        except asyncio.CancelledError:
            # The reply may reach the handler through this very loop: it is waited for
            # without holding the loop.
            deadline = time.monotonic() + 2
            while not got and time.monotonic() < deadline:
                await asyncio.sleep(0.001)
            return got, False

    for round_ in range(40):
        got, answered = asyncio.run(crossing(round_ % 8 * 0.0002))
        time.sleep(0.01)
        assert len(got) == (0 if answered else 1), round_
    assert dock._pending == {}


def test_a_reply_the_send_step_has_returned_as_its_caller_goes_reaches_the_handler(dock):
    """The send step has ended with the reply while the caller is cancelled: the reply is
    the handler's (the command loop is held between the step's end and anything it
    scheduled on ending, which is where a result passed by the step's own future is lost)."""
    late = []
    held, go = threading.Event(), threading.Event()

    def hold_after_the_step():
        steps = asyncio.all_tasks()

        def poll():
            if any(not t.done() for t in steps):
                asyncio.get_running_loop().call_soon(poll)
            else:
                held.set()
                go.wait(5)

        poll()

    async def caller():
        cmd = {"type": "multi_start_notification", "device_macs": ["M"]}
        task = asyncio.ensure_future(dock._send_command_async_with_late_reply(cmd, 10, late.append))
        sent = await asyncio.to_thread(next_command, dock)
        dock._cmd_loop.call_soon_threadsafe(hold_after_the_step)
        reply_to(dock, sent, result={"M": True})
        assert held.wait(5)
        task.cancel()
        go.set()
        with pytest.raises(asyncio.CancelledError):
            await task
        return sent

    sent = asyncio.run(caller())
    wait_until(lambda: late, timeout=2)
    assert [r["cmd_id"] for r in late] == [sent["cmd_id"]] and dock._pending == {}


@pytest.mark.parametrize("late", [False, True], ids=["plain", "late-reply handler"])
@pytest.mark.parametrize("ender", ["caller", "command loop"])
def test_a_send_step_ended_without_its_reply_ends_its_caller_quietly(dock, ender, late):
    """The caller gives up (its time limit), or the host's own command loop cancels the send
    step (as a stop does) while the caller waits: the caller has its cancellation, or the
    empty map of a request without reply, at once; nothing reaches the loop's exception
    handler."""
    reported, late_replies = [], []

    class CallersLoop(asyncio.SelectorEventLoop):
        """Says when the send step's end, posted here, has run."""

        def __init__(self):
            super().__init__()
            self.relayed = asyncio.Event()

        def call_soon_threadsafe(self, callback, *args, context=None):
            def run(*call_args):
                try:
                    callback(*call_args)
                finally:
                    if getattr(callback, "__name__", "") == "_fail_waiter":
                        self.relayed.set()
            return super().call_soon_threadsafe(run, *args, context=context)

    def cancel_the_steps():
        for task in asyncio.all_tasks():
            task.cancel()

    async def caller():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context))
        cmd = {"type": "multi_start_notification", "device_macs": ["M"]}
        task = asyncio.ensure_future(dock._send_command_async_with_late_reply(cmd, 10, late_replies.append) if late else
                                     dock.send_command_async(cmd, 10))
        await asyncio.to_thread(next_command, dock)
        began = time.monotonic()
        if ender == "caller":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(task, 0.05)
            outcome = None
        else:
            dock._cmd_loop.call_soon_threadsafe(cancel_the_steps)
            outcome = await asyncio.wait_for(task, 5)
        took = time.monotonic() - began
        await asyncio.wait_for(asyncio.get_running_loop().relayed.wait(), 5)
        return outcome, took

    with asyncio.Runner(loop_factory=CallersLoop) as runner:
        outcome, took = runner.run(caller())
    assert outcome == (None if ender == "caller" else {}) and took < 3
    assert reported == []


def test_a_connect_kept_for_its_chip_type_is_forgotten_in_time(dock, monkeypatch):
    monkeypatch.setattr(radiodock, "_LATE_REPLY_KEEP_SECONDS", 0.0)

    async def cancelled_connect():
        task = asyncio.ensure_future(dock.send_command_async({"type": "connect", "device_mac": "M"}, 10))
        await asyncio.to_thread(next_command, dock)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)

    asyncio.run(cancelled_connect())
    wait_until(lambda: len(dock._pending) == 1)
    # The next request clears what has expired.
    thread, out = send(dock, "sync", {"type": "get_battery"})
    sent = next_command(dock)
    assert set(dock._pending) == {sent["cmd_id"]}
    reply_to(dock, sent)
    thread.join(5)
    assert out[0]["cmd_id"] == sent["cmd_id"]


@pytest.mark.parametrize("form", ["sync", "async"])
def test_requests_of_a_host_not_started_or_stopping_end_empty_at_once(monkeypatch, form):
    monkeypatch.setattr(radiodock, "Radiohive", PlayedWorker)
    host = Radiodock()
    cmd = {"type": "init"}
    thread, out = send(host, form, cmd)
    thread.join(1)
    assert out == [{}] and cmd == {"type": "init"}
    # A request waiting when the host stops gets the empty map at once.
    host.start()
    thread, out = send(host, form, cmd, timeout=10)
    next_command(host)
    began = time.monotonic()
    host.stop()
    thread.join(5)
    assert out == [{}] and time.monotonic() - began < 2
    assert host_threads() == []


def test_a_full_command_queue_ends_a_request_after_its_put_wait(dock, kit_log, monkeypatch):
    monkeypatch.setattr(radiodock, "_REQUEST_PUT_SECONDS", 0.2)
    monkeypatch.setattr(radiodock, "_TERMINATE_PUT_SECONDS", 0.1)
    for i in range(50):
        dock.send_command({"type": "stop_scan"})
    wait_until(lambda: dock._cmd_queue.full())
    assert dock.send_command_sync({}, 2) == {}
    assert dock._pending == {}
    assert "send_command_sync queue full: None" in messages(kit_log, "ERROR")


# --- intake -----------------------------------------------------------------------------------


@pytest.fixture(params=["selector", "pool"])
def intake_wait(request, monkeypatch):
    """The intake waits on the loop's selector, or, where a loop cannot watch pipes, in a
    pool thread."""
    if request.param == "pool":
        def no_pipes(self, fd, callback, *args):
            raise NotImplementedError
        monkeypatch.setattr(asyncio.selector_events.BaseSelectorEventLoop, "add_reader", no_pipes)
    return request.param


def test_replies_and_events_go_before_data_published_earlier(intake_wait, dock):
    order = []
    release = threading.Event()

    def backend(msg):
        order.append(msg["type"])
        release.wait(5)

    dock.on_backend_info = backend
    dock.on_device_message = lambda mac, msg: order.append(f"{msg['type']} {msg.get('n', '')}".strip())
    dock._result_queue.put({"type": "backend_info", "backend": "bleak", "transport": ""})
    wait_until(lambda: order)
    # While the intake is busy: data first, then an event and a reply.
    for n in range(3):
        dock._data_queue.put({"type": "sigframe", "device_mac": "M", "n": n})
    thread, out = send(dock, "sync", {"type": "get_battery"})
    cmd = next_command(dock)
    dock._result_queue.put({"type": "power_changed", "device_mac": "M", "power": 80})
    reply_to(dock, cmd)
    wait_until(lambda: not dock._data_queue.empty() and not dock._result_queue.empty())
    time.sleep(0.05)
    release.set()
    thread.join(5)
    wait_until(lambda: len(order) == 5)
    assert order == ["backend_info", "power_changed", "sigframe 0", "sigframe 1", "sigframe 2"]
    assert out[0]["cmd_id"] == cmd["cmd_id"]
    # Idle again: a lone data message is dispatched at once.
    began = time.perf_counter()
    dock._data_queue.put({"type": "sigframe", "device_mac": "M", "n": 3})
    wait_until(lambda: len(order) == 6, step=0.0005)
    assert order[-1] == "sigframe 3" and time.perf_counter() - began < 0.5


def test_dispatch_by_type(dock, kit_log):
    calls = []
    dock.on_scan_once_result = lambda msg: calls.append(("once", msg["type"]))
    dock.on_scan_result = lambda msg: calls.append(("scan", msg["type"]))
    dock.on_backend_info = lambda msg: calls.append(("backend", msg["type"]))
    dock.on_scan_error = lambda msg: calls.append(("scan error", msg.get("message")))

    def device(mac, msg):
        if msg["type"] == "power_changed":
            raise RuntimeError("callback broke")
        calls.append((mac, msg["type"]))

    dock.on_device_message = device
    for msg in ({"type": "scan_once_result", "devices": []}, {"type": "devices", "devices": []},
                {"type": "backend_info"}, {"type": "power_changed", "device_mac": "M", "power": 1},
                {"type": "error", "message": "scan round failed"}, {"type": "error"},
                {"type": "error", "device_mac": "M", "message": "x"}, {"type": "state_changed"},
                {"type": "no_such_type"}, {"no": "type"}, ["not", "a", "map"],
                {"type": "command_result", "cmd_id": "never-sent", "device_mac": "M", "chip_type": 0},
                {"type": "device_info_update", "device_mac": "M"}):
        dock._result_queue.put(msg)
    wait_until(lambda: len(calls) == 8)
    time.sleep(0.1)
    assert calls == [("once", "scan_once_result"), ("scan", "devices"), ("backend", "backend_info"),
                     ("scan error", "scan round failed"), ("scan error", None),
                     ("M", "error"), (None, "state_changed"), ("M", "device_info_update")]
    lines = kit_log.lines()
    assert ("INFO", "corvix_controller", "[Radiodock] error: scan round failed") in lines
    assert ("INFO", "corvix_controller", "[Radiodock] error: ") in lines
    assert "Unexpected error" in messages(kit_log, "ERROR")
    assert "message dropped, not a map: list" in messages(kit_log, "WARNING")


# --- commands without reply ----------------------------------------------------------------------


def test_commands_without_reply_and_scan_commands(monkeypatch, kit_log):
    monkeypatch.setattr(radiodock, "Radiohive", PlayedWorker)
    monkeypatch.setattr(radiodock, "_TERMINATE_PUT_SECONDS", 0.1)
    host = Radiodock()
    # Before the start they wait in the queue for the worker.
    cmd = {"type": "cancel_reconnect", "device_mac": "M"}
    host.send_command(cmd)
    host.scan_once(800)
    host.start_scan(1500)
    host.stop_scan()
    assert drain(host._cmd_queue) == [{"type": "cancel_reconnect", "device_mac": "M"},
                                      {"type": "scan_once", "period": 800}, {"type": "start_scan", "period": 1500},
                                      {"type": "stop_scan"}]
    with pytest.raises(TypeError):
        host.send_command(["type", "stop_scan"])
    host.start()
    for _ in range(50):
        host.send_command({"type": "stop_scan"})
    wait_until(lambda: host._cmd_queue.full())
    host.send_command({"type": "force_link_drop", "device_mac": "M"})
    host.scan_once(800)
    errors = messages(kit_log, "ERROR")
    assert errors.count("Command queue full") == 1 and errors.count("Unexpected error") == 1
    host.stop()
    with pytest.raises(ValueError):
        host.send_command({"type": "stop_scan"})


# --- start and stop -------------------------------------------------------------------------------


def test_start_hands_the_worker_the_queues_and_log_settings_and_runs_once(monkeypatch, tmp_path):
    monkeypatch.setattr(radiodock, "Radiohive", PlayedWorker)
    PlayedWorker.made.clear()
    monkeypatch.setattr(Scrivlet, "get_log_dir", staticmethod(lambda: str(tmp_path)))
    host = Radiodock()
    host.start()
    host.start()
    try:
        (worker,) = PlayedWorker.made
        assert (worker.cmd_queue, worker.result_queue, worker.data_queue) == (
            host._cmd_queue, host._result_queue, host._data_queue)
        assert worker.settings == (str(tmp_path), Scrivlet.is_file_output_enabled(), Scrivlet.is_debug_enabled(),
                                   Scrivlet.get_controller_log_path())
        assert host._started and host._radiohive is worker
        assert host_threads() == ["Radiodock cmd", "Radiodock result"]
    finally:
        host.stop()
        host.stop()
    assert not host._started and host._radiohive is None and host_threads() == []


@pytest.mark.parametrize("failing", ["worker", "loop thread"])
def test_a_failing_start_leaves_the_host_not_started(monkeypatch, failing):
    monkeypatch.setattr(radiodock, "Radiohive", PlayedWorker)
    if failing == "worker":
        monkeypatch.setattr(PlayedWorker, "fail_start", True)
    else:
        class NoCmdThread(threading.Thread):
            def start(self):
                if self.name == "Radiodock cmd":
                    raise RuntimeError("can't start new thread")
                super().start()
        monkeypatch.setattr(threading, "Thread", NoCmdThread)
    host = Radiodock()
    with pytest.raises((OSError, RuntimeError)):
        host.start()
    assert not host._started and host._radiohive is None
    assert host_threads() == []
    assert host.send_command_sync({"type": "init"}) == {}
    monkeypatch.undo()
    monkeypatch.setattr(radiodock, "Radiohive", PlayedWorker)
    host.start()
    try:
        assert host._started and host_threads() == ["Radiodock cmd", "Radiodock result"]
    finally:
        host.stop()


def test_stop_with_a_killed_worker_and_a_full_command_queue_returns_within_its_bound(monkeypatch, kit_log):
    monkeypatch.setattr(radiodock, "Radiohive", EchoWorker)
    host = Radiodock()
    host.start()
    assert host.send_command_sync({"type": "cancel_reconnect", "device_mac": "M"}, 20)["success"] is True
    worker = host._radiohive
    worker.kill()
    worker.join(5)
    wait_until(lambda: messages(kit_log, "ERROR"))  # the host saw its worker end
    for _ in range(50):
        host.send_command({"type": "stop_scan"})
    wait_until(lambda: host._cmd_queue.full())
    began = time.monotonic()
    host.stop()
    assert time.monotonic() - began < radiodock._TERMINATE_PUT_SECONDS + 1.0
    assert not host._started and host_threads() == [] and multiprocessing.active_children() == []
    assert messages(kit_log, "ERROR") == [WORKER_GONE.format(code=-9),
                                          "Unexpected error"]  # "terminate" found no room


WORKER_GONE = "worker process ended unexpectedly, exit code {code}: waiting requests are answered empty"


@pytest.mark.parametrize("form", ["sync", "async"])
def test_a_worker_that_dies_has_its_waiting_requests_and_later_ones_answered_at_once(monkeypatch, kit_log, form):
    monkeypatch.setattr(radiodock, "Radiohive", DeafWorker)
    host = Radiodock()
    host.start()
    try:
        wait_until(host._radiohive.is_alive)
        thread, out = send(host, form, {"type": "get_battery", "device_mac": "M"}, timeout=20)
        wait_until(lambda: host._pending)
        began = time.monotonic()
        host._radiohive.kill()
        thread.join(5)
        assert out == [{}] and time.monotonic() - began < 2 and host._pending == {}
        began = time.monotonic()
        assert host.send_command_sync({"type": "get_battery", "device_mac": "M"}, 20) == {}
        assert time.monotonic() - began < 1
        assert messages(kit_log, "ERROR") == [WORKER_GONE.format(code=-9)]
    finally:
        host.stop()
    assert host_threads() == [] and messages(kit_log, "ERROR") == [WORKER_GONE.format(code=-9)]


def test_stop_ends_a_worker_that_ignores_terminate(monkeypatch):
    monkeypatch.setattr(radiodock, "Radiohive", DeafWorker)
    monkeypatch.setattr(radiodock, "_WORKER_EXIT_SECONDS", 0.3)
    host = Radiodock()
    host.start()
    wait_until(host._radiohive.is_alive)
    began = time.monotonic()
    host.stop()
    assert 0.3 < time.monotonic() - began < 3
    assert multiprocessing.active_children() == [] and host_threads() == []


def test_a_stop_from_a_callback_on_the_result_thread_ends_that_thread_and_closes_its_loop(dock, kit_log):
    # The thread cannot wait for itself: its loop stops once the callback returns, and is
    # closed then, as the loop of a thread the stop waited for is, not left to the collector.
    loop, thread, stopped = dock._result_loop, dock._result_thread, threading.Event()

    def stop_here(msg):
        dock.stop()
        stopped.set()

    dock.on_backend_info = stop_here
    dock._result_queue.put({"type": "backend_info"})
    assert stopped.wait(10)
    thread.join(10)
    assert not thread.is_alive() and loop.is_closed()
    assert messages(kit_log, "ERROR") == []


# --- the process around the host --------------------------------------------------------------------

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sensor.__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))


def run_program(code, tmp_path):
    env = without_kit_settings()
    env.update(HOME=str(tmp_path), PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, HERE]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)


def test_the_kit_exit_stops_a_host_left_running_and_a_forked_child_leaves_it_alone(tmp_path):
    result = run_program("""
        import os, sys
        import sensor.radiodock as radiodock
        from radiodock_support import EchoWorker
        radiodock.Radiohive = EchoWorker
        host = radiodock.Radiodock()
        host.start()
        assert host.send_command_sync({"type": "a"}, 20)["success"]
        pid = os.fork()
        if pid == 0:
            # The parent's worker and threads are not this process's.
            print("child", host._started, host.send_command_sync({"type": "b"}, 1), flush=True)
            sys.exit(0)
        os.waitpid(pid, 0)
        print("parent", host.send_command_sync({"type": "c"}, 5)["result"]["type"], flush=True)
    """, tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["child False {}", "parent c"]
    # The worker ended by "terminate", not by the platform's forced end of daemon children.
    assert (tmp_path / "Documents" / "sensorscrivlet" / "terminated").exists()


# --- end to end --------------------------------------------------------------------------------------

TVZ_MAC = "C0:EE:00:00:0D:01"
EMULATOR_ARGS = ["--kit-controllers", "1", "--device", f"chip=TVZ,name=DOCK-TVZ,mac={TVZ_MAC}"]


@pytest.fixture
def dongles(emulator, virtual_dongles, monkeypatch):
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    return virtual_dongles(emulator.transports)


def test_the_real_worker_scans_and_connects_through_the_host(emulator, dongles, tmp_path, monkeypatch, capfd):
    monkeypatch.setattr(Scrivlet, "get_log_dir", staticmethod(lambda: str(tmp_path)))
    host = Radiodock()
    backends, scans, events = [], [], []
    host.on_backend_info = backends.append
    host.on_scan_once_result = scans.append
    host.on_device_message = lambda mac, msg: events.append((mac, msg))
    host.start()
    try:
        wait_until(lambda: backends, timeout=20)
        assert backends[0]["backend"] == "bumble"
        while not scans or not scans[-1]["devices"]:
            host.scan_once(800)
            wait_until(lambda: scans, timeout=20)
        (record,) = scans[-1]["devices"]
        reply = host.send_command_sync({"type": "connect", "device_mac": TVZ_MAC, "device_address": record["address"],
                                        "name": record["name"], "service_data": record["service_data"]}, 20)
        assert reply["success"] is True and reply["chip_type"] == 0
        wait_until(lambda: (TVZ_MAC, {"type": "chip_type", "chip_type": 0}) in events)
        states = [m["state"] for mac, m in events if m["type"] == "state_changed"]
        assert states == ["Connected", "Ready"]
    finally:
        host.stop()
    assert multiprocessing.active_children() == [] and host_threads() == []
    assert capfd.readouterr().err == ""
