"""The worker's command intake and dispatcher with stub handlers, its event
loops and threads, the cross-loop clean-up lock and the shutdown clean-up."""

from __future__ import annotations

import asyncio
import gc
import multiprocessing
import multiprocessing.queues
import os
import threading
import time
import warnings

import pytest

try:
    import uvloop
except ImportError:
    uvloop = None

import sensor.radiohive as radiohive
from kit_log import kit_log  # noqa: F401
from radiohive_support import LoopThread, local_worker, loop_threads, queued, types, wait_until
from sensor.scrivlet import Scrivlet

MAC = "AA:BB:CC:DD:EE:FF"


def stop_loop(loop, thread):
    """Stops a loop thread a test made, so that no test leaves threads behind."""
    loop.call_soon_threadsafe(loop.stop)
    thread.join(5)


def handle(worker, cmd):
    asyncio.run(worker._handle_command(cmd))
    return queued(worker)


def replies(messages):
    return [{k: v for k, v in m.items() if k != "type"} for m in messages if m["type"] == "command_result"]


@pytest.fixture
def device_loop():
    loop = LoopThread(f"{MAC}_event")
    yield loop
    loop.close()


@pytest.fixture
def short_limit(monkeypatch):
    monkeypatch.setattr(radiohive, "_DEVICE_COMMAND_TIMEOUT_SECONDS", 0.3)


# --- per-device commands ----------------------------------------------------------------------

async def answers_itself(worker, cmd):
    worker._publish("command_result", cmd_id=cmd["cmd_id"], device_mac=cmd["device_mac"], success=True, result="7")


async def sleeps(worker, cmd):
    try:
        await asyncio.sleep(5)
    except asyncio.CancelledError:
        worker.cancelled = True
        raise
    await answers_itself(worker, cmd)


async def fails(worker, cmd):
    raise ValueError("boom")


async def times_out(worker, cmd):
    raise TimeoutError()


@pytest.mark.parametrize("handler, expected", [
    (answers_itself, {"success": True, "result": "7"}),
    (sleeps, {"success": False, "result": "Timeout"}),
    (fails, {"success": False, "result": "boom"}),
    (times_out, {"success": False, "result": "Timeout"}),
])
def test_per_device_replies(short_limit, device_loop, kit_log, handler, expected):
    worker = local_worker()
    worker.cancelled = False
    worker._event_loops[MAC] = device_loop.loop
    worker._do_get_param = lambda cmd: handler(worker, cmd)
    got = handle(worker, {"type": "get_param", "cmd_id": "c1", "device_mac": MAC, "key": "NTF_EMG"})
    assert replies(got) == [{"cmd_id": "c1", "device_mac": MAC, **expected}]
    if handler is sleeps:
        wait_until(lambda: worker.cancelled)  # the handler is cancelled: no second reply
        time.sleep(0.1)
        assert queued(worker) == []
        assert kit_log.messages("ERROR", tag="Radiohive") == [f"_handle_command timeout: get_param: {MAC}"]
    if handler is fails:
        assert kit_log.messages("ERROR", tag="Radiohive") == ["_handle_command failed: get_param"]


def test_a_device_without_an_open_loop_is_not_connected(device_loop):
    worker = local_worker()
    worker._event_loops["11:22"] = device_loop.loop
    closed = asyncio.new_event_loop()
    closed.close()
    worker._event_loops[MAC] = closed
    for mac in (MAC, "00:00", None):
        assert replies(handle(worker, {"type": "get_battery", "cmd_id": "c", "device_mac": mac})) == [
            {"cmd_id": "c", "device_mac": mac, "success": False, "result": "Device not connected"}]


def test_disconnect_records_the_intent_even_when_refused():
    worker = local_worker()
    cancelled = []
    worker._cancel_pending_reconnect = cancelled.append
    got = handle(worker, {"type": "disconnect", "device_mac": MAC})
    assert replies(got) == [{"cmd_id": None, "device_mac": MAC, "success": False, "result": "Device not connected"}]
    assert worker._user_disconnect_pending == {MAC} and cancelled == [MAC]


@pytest.mark.parametrize("kind", ["disconnect", "init", "start_notification", "stop_notification", "get_battery",
                                  "get_param", "set_param", "set_tonara_mode", "set_tonara_app_control"])
def test_each_device_command_reaches_its_handler_on_the_device_loop(device_loop, kind):
    worker = local_worker()
    worker._event_loops[MAC] = device_loop.loop
    seen = []

    async def handler(cmd):
        seen.append((cmd, threading.current_thread().name))
        await answers_itself(worker, cmd)

    setattr(worker, f"_do_{kind}", handler)
    worker._cancel_pending_reconnect = lambda mac: None
    cmd = {"type": kind, "cmd_id": "c", "device_mac": MAC}
    assert replies(handle(worker, cmd))[0]["result"] == "7"
    assert seen == [(cmd, f"{MAC}_event")]


# --- commands answered by the dispatcher itself -------------------------------------------------

class Client:
    def __init__(self, connected):
        self.is_connected = connected


def test_force_link_drop(device_loop, kit_log):
    worker = local_worker()
    reasons = []

    class Context:
        armVale = None

        async def _force_half_dead_disconnect(self, reason):
            reasons.append((reason, threading.current_thread().name))

    context = Context()
    worker._data_ctxs[MAC] = context
    got = []
    for armvale in (None, type("A", (), {"armvale_event_loop": device_loop.loop, "client": Client(False)}),
                    type("A", (), {"armvale_event_loop": device_loop.loop})):
        context.armVale = armvale
        got += handle(worker, {"type": "force_link_drop", "device_mac": MAC})
    assert reasons == [] and kit_log.messages("WARNING", tag="Radiohive") == []
    context.armVale = type("A", (), {"armvale_event_loop": device_loop.loop, "client": Client(True)})
    got += handle(worker, {"type": "force_link_drop", "device_mac": MAC})
    got += handle(worker, {"type": "force_link_drop", "device_mac": "00:11"})
    assert [(r["cmd_id"], r["device_mac"], r["success"], r["result"]) for r in replies(got)] == [
        (None, MAC, True, False), (None, MAC, True, False), (None, MAC, True, False), (None, MAC, True, True),
        (None, "00:11", True, False)]
    wait_until(lambda: reasons == [("recovery stuck after reconnect", f"{MAC}_event")])
    assert kit_log.messages("WARNING", tag="Radiohive") == [f"force_link_drop (recovery stuck): {MAC}"]


def test_cancel_reconnect_answers_without_a_request_id(kit_log):
    worker = local_worker()
    cancelled = []
    worker._cancel_pending_reconnect = cancelled.append
    got = handle(worker, {"type": "cancel_reconnect", "device_mac": MAC})
    assert replies(got) == [{"cmd_id": None, "device_mac": MAC, "success": True, "result": True}]
    assert cancelled == [MAC] and MAC in worker._user_disconnect_pending
    assert kit_log.messages("INFO", tag="Radiohive") == [f"cancel_reconnect (user disconnect intent): {MAC}"] * 2


def test_replay_controls():
    worker = local_worker()
    results = []
    results += replies(handle(worker, {"type": "pause_replay_bin", "cmd_id": "a", "device_mac": MAC}))
    worker._replay_controls[MAC] = control = {"paused": False, "stop": False}
    results += replies(handle(worker, {"type": "pause_replay_bin", "cmd_id": "b", "device_mac": MAC}))
    assert control == {"paused": True, "stop": False}
    results += replies(handle(worker, {"type": "pause_replay_bin", "cmd_id": "c", "device_mac": MAC,
                                       "paused": False}))
    assert control == {"paused": False, "stop": False}
    results += replies(handle(worker, {"type": "stop_replay_bin", "cmd_id": "d", "device_mac": MAC}))
    assert control == {"paused": False, "stop": True}
    assert [(r["cmd_id"], r["success"], r["result"]) for r in results] == [
        ("a", False, "Error: no replay running"), ("b", True, "OK"), ("c", True, "OK"), ("d", True, "OK")]


@pytest.mark.parametrize("kind", ["connect", "replay_bin", "multi_start_notification", "multi_stop_notification"])
def test_main_loop_handlers_get_the_whole_command(kind):
    worker = local_worker()
    seen = []

    async def handler(cmd):
        seen.append((cmd, asyncio.get_running_loop() is main))
        return "ignored"

    setattr(worker, f"_do_{kind}", handler)
    cmd = {"type": kind, "cmd_id": "c", "device_mac": MAC, "device_address": "addr", "device_macs": [MAC]}

    async def run():
        nonlocal main
        main = asyncio.get_running_loop()
        await worker._handle_command(cmd)

    main = None
    asyncio.run(run())
    assert seen == [(cmd, True)] and queued(worker) == []


def test_scan_commands_go_to_the_scan_loop(kit_log):
    worker = local_worker()
    rounds = []

    def round_of(kind):
        async def scan(period, *named):
            rounds.append((kind, period, *named, threading.current_thread().name))
        return scan

    worker._do_scan_once = round_of("once")
    worker._do_start_scan = round_of("start")
    worker._pending_scan_period = 1000
    handle(worker, {"type": "scan_once", "period": 2000})
    handle(worker, {"type": "scan_once", "period": 3000, "scan_id": 9})  # its answer is to name it
    handle(worker, {"type": "start_scan"})
    handle(worker, {"type": "start_scan", "period": 1500, "scan_id": 4})  # a field periodic scans do not have
    handle(worker, {"type": "stop_scan"})
    wait_until(lambda: len(rounds) == 4)
    assert sorted(rounds) == [("once", 2000, "scan_event"), ("once", 3000, 9, "scan_event"),
                              ("start", 1500, "scan_event"), ("start", 5000, "scan_event")]
    assert worker._pending_scan_period is None
    assert kit_log.messages("INFO", tag="Radiohive") == ["scan_once: period=2000", "scan_once: period=3000",
                                                          "start_scan: period=5000", "start_scan: period=1500",
                                                          "stop_scan"]
    stop_loop(worker._scan_event_loop, worker._scan_event_thread)


def test_ignored_commands_and_log_settings(monkeypatch, kit_log):
    worker = local_worker()
    for cmd in ({}, {"type": "reboot", "cmd_id": "x"}, {"type": None}, {"type": 3}, None, ["terminate"]):
        assert handle(worker, cmd) == []
    assert kit_log.messages("WARNING", tag="Radiohive") == [
        "command without a type ignored", "command of unknown type ignored: reboot",
        "command without a type ignored", "command of unknown type ignored: 3",
        "command dropped, not a map: NoneType", "command dropped, not a map: list"]
    assert worker._should_exit is False

    def refuse(*args):
        raise OSError("read-only")

    monkeypatch.setattr(Scrivlet, "set_log_dir", refuse)
    monkeypatch.setattr(Scrivlet, "set_debug_enabled", refuse)
    assert handle(worker, {"type": "set_log_dir", "dir": "/x"}) == []
    assert handle(worker, {"type": "set_debug_enabled", "enabled": False}) == []
    assert kit_log.messages("ERROR", tag="Radiohive") == ["set_log_dir failed: read-only",
                                                          "set_debug_enabled failed: read-only"]
    handle(worker, {"type": "terminate"})
    assert worker._should_exit is True


REFUSED = [
    ({"type": "get_battery", "device_mac": [MAC]}, "field 'device_mac' must be a text or None, not list"),
    ({"type": "connect", "device_address": "addr"}, "field 'device_mac' is missing"),
    ({"type": "connect", "device_mac": MAC, "device_address": None}, "field 'device_address' is missing"),
    ({"type": "connect", "device_mac": MAC, "device_address": "a", "service_data": {5: b"\xc1"}},
     "field 'service_data' must be a map with text keys, not dict"),
    ({"type": "scan_once", "period": 1e300}, "field 'period' must be a number of 64-bit range, not float"),
    ({"type": "scan_once", "period": 1000, "scan_id": "7"}, "field 'scan_id' must be a 64-bit integer, not str"),
    ({"type": "start_scan", "period": True}, "field 'period' must be a number of 64-bit range, not bool"),
    ({"type": "replay_bin", "device_mac": MAC, "path": b"/x.bin"}, "field 'path' must be a text, not bytes"),
    ({"type": "init", "device_mac": MAC, "package_sample_count": 2**64},
     "field 'package_sample_count' must be a 64-bit integer, not int"),
    ({"type": "set_param", "device_mac": MAC, "key": "NTF_EMG", "value": 1}, "field 'value' must be a text, not int"),
    ({"type": "set_tonara_app_control", "device_mac": MAC, "open": "yes"}, "field 'open' must be a boolean, not str"),
    ({"type": "pause_replay_bin", "device_mac": MAC, "paused": None}, "field 'paused' must be a boolean, not NoneType"),
    ({"type": "multi_start_notification", "device_macs": MAC}, "field 'device_macs' must be a list of texts, not str"),
    ({"type": "multi_start_notification", "device_macs": [MAC], "max_delay_dispersion_ms": float("nan")},
     "field 'max_delay_dispersion_ms' must be a number of 64-bit range, not float"),
    ({"type": "multi_stop_notification", "device_macs": [MAC, 7]}, "field 'device_macs' must be a list of texts, not list"),
]


@pytest.mark.parametrize("cmd,problem", REFUSED, ids=[f"{c['type']}-{p.split()[1]}" for c, p in REFUSED])
def test_a_command_with_an_ill_typed_field_is_refused_before_its_handler(cmd, problem, kit_log):
    worker = local_worker()
    reached = []

    async def handler(*args):
        reached.append(args)

    worker._do_connect = worker._do_replay_bin = worker._do_multi_start_notification = handler
    worker._do_multi_stop_notification = handler
    worker._event_loops[MAC] = asyncio.new_event_loop()  # a device loop the command never reaches
    try:
        answer = {"cmd_id": "c", "device_mac": cmd.get("device_mac"), "success": False, "result": "Error: " + problem}
        if cmd["type"].startswith("multi_"):
            del answer["device_mac"]  # the multi-device replies name no device
        assert replies(handle(worker, {**cmd, "cmd_id": "c"})) == [answer]
        # Without a request id nobody waits: the line is all.
        assert handle(worker, cmd) == []
    finally:
        worker._event_loops[MAC].close()
    assert reached == [] and MAC not in worker._user_disconnect_pending
    assert kit_log.messages("WARNING", tag="Radiohive") == [f"command {cmd['type']} refused: {problem}"] * 2


def test_optional_fields_may_be_absent_or_none_and_numbers_of_either_kind_pass():
    worker = local_worker()
    rounds, stops = [], []

    async def scan(period):
        rounds.append(period)

    async def multi_stop(cmd):
        stops.append(cmd["device_macs"])

    worker._do_scan_once = scan
    worker._do_multi_stop_notification = multi_stop
    handle(worker, {"type": "scan_once", "period": "2000"})  # refused: no round
    handle(worker, {"type": "scan_once", "period": 1500.7})
    handle(worker, {"type": "scan_once", "period": 2000})
    wait_until(lambda: len(rounds) == 2)
    assert sorted(rounds) == [1500.7, 2000]  # the round cuts it to whole milliseconds
    for empty in (None, False, "", [], ()):  # each counts as no device
        handle(worker, {"type": "multi_stop_notification", "device_macs": empty})
    assert stops == [None, False, "", [], ()]
    assert replies(handle(worker, {"type": "get_battery", "cmd_id": "g", "device_mac": None})) == [
        {"cmd_id": "g", "device_mac": None, "success": False, "result": "Device not connected"}]
    assert replies(handle(worker, {"type": "cancel_reconnect", "device_mac": MAC, "cmd_id": None})) == [
        {"cmd_id": None, "device_mac": MAC, "success": True, "result": True}]
    stop_loop(worker._scan_event_loop, worker._scan_event_thread)


# --- the intake loop ----------------------------------------------------------------------------

def test_a_burst_is_taken_at_once_and_handled_in_order(kit_log):
    worker = local_worker()
    started = []

    async def note(cmd):
        started.append((cmd["n"], worker.cmd_queue.qsize()))
        if cmd["n"] == 2:
            worker._should_exit = True

    async def no_devices():
        started.append("cleanup")

    worker._handle_command = note
    worker._cleanup_all_devices = no_devices
    for n in range(5):
        worker.cmd_queue.put({"type": "x", "n": n})
    asyncio.run(worker._main_loop())
    assert started == [(0, 0), (1, 0), (2, 0), (3, 0), (4, 0), "cleanup"]
    assert kit_log.messages("DEBUG", tag="Radiohive")[:2] == ["main loop dequeued cmd: x, mac=None"] * 2


class _CountingQueue(multiprocessing.queues.Queue):
    """A multiprocessing queue that counts its reads."""

    def __init__(self):
        super().__init__(ctx=multiprocessing.get_context())
        self.reads = 0

    def get(self, *args, **kwargs):
        self.reads += 1
        return super().get(*args, **kwargs)

    def get_nowait(self):
        self.reads += 1
        return super().get_nowait()


def test_an_idle_intake_reads_nothing_and_terminate_ends_it_at_once(kit_log):
    """On a queue with a pipe the reader waits on the pipe and the main loop on a wake-up:
    idle, the queue is never read; a command is handled as it comes; "terminate" ends
    the loop and its reader at once, not at a poll."""
    worker = local_worker()
    worker.cmd_queue = commands = _CountingQueue()
    handled, cleaned = [], []

    async def nothing():
        cleaned.append(True)

    worker._cleanup_all_devices = nothing
    real = worker._handle_command

    async def note(cmd):
        handled.append((cmd["type"], time.monotonic()))
        if cmd["type"] == "terminate":
            await real(cmd)

    worker._handle_command = note

    async def scenario():
        loop = asyncio.create_task(worker._main_loop())
        await asyncio.sleep(0.4)
        idle_reads = commands.reads
        sent = time.monotonic()
        commands.put({"type": "stop_scan"})
        await wait_until_async(lambda: handled)
        commands.put({"type": "terminate"})
        await asyncio.wait_for(loop, 2)
        return idle_reads, sent, time.monotonic() - sent

    try:
        idle_reads, sent, ended = asyncio.run(scenario())
    finally:
        del worker._handle_command  # the handler holds the worker's own
        commands.close()
        commands.join_thread()
    assert idle_reads == 0
    assert [t for t, _ in handled] == ["stop_scan", "terminate"] and handled[0][1] - sent < 0.1
    assert ended < 0.2 and cleaned == [True]
    assert not [t for t in threading.enumerate() if t.name == "RadiohiveCommandReader"]
    assert worker._main_wake is None


async def wait_until_async(predicate, deadline=5.0):
    end = time.monotonic() + deadline
    while not predicate():
        assert time.monotonic() < end
        await asyncio.sleep(0.005)


def test_a_blocked_main_loop_is_reported(monkeypatch, kit_log):
    monkeypatch.setattr(radiohive, "_MAIN_LOOP_STALL_SECONDS", 0.2)
    worker = local_worker()

    async def block(cmd):
        time.sleep(0.35)
        worker._should_exit = True

    async def nothing():
        pass

    worker._handle_command = block
    worker._cleanup_all_devices = nothing
    worker.cmd_queue.put({"type": "x"})
    asyncio.run(worker._main_loop())
    [warning] = kit_log.messages("WARNING", tag="Radiohive")
    assert warning.startswith("main loop stalled 0.") and warning.endswith("s between iterations")
    assert warning in kit_log.messages("INFO", tag="Radiohive")


# --- event loops and threads ----------------------------------------------------------------------

def test_device_loops_are_made_once_and_stopped_at_shutdown(kit_log):
    worker = local_worker()
    assert worker._scan_event_loop is None and worker._armvale_event_loop is None
    worker._ensure_device_loops(MAC)
    loops = (worker._event_loops[MAC], worker._data_event_loops[MAC], worker._cleanup_locks[MAC])
    worker._ensure_device_loops(MAC)
    assert (worker._event_loops[MAC], worker._data_event_loops[MAC], worker._cleanup_locks[MAC]) == loops
    assert worker._event_threads[MAC].name == f"{MAC}_event"
    assert worker._data_event_threads[MAC].name == f"{MAC}_data_event"
    # The data loop runs only the pump: uvloop's where uvloop is installed. The others are asyncio's own.
    assert isinstance(worker._data_event_loops[MAC], uvloop.Loop if uvloop else asyncio.BaseEventLoop)
    assert isinstance(worker._event_loops[MAC], asyncio.BaseEventLoop)
    assert worker._armvale_event_thread.name == "armvale_event" and worker._armvale_event_thread.daemon
    names = {t.name for t in threading.enumerate()}
    assert {f"{MAC}_event", f"{MAC}_data_event", "armvale_event"} <= names

    cancelled = threading.Event()
    data_loop = worker._data_event_loops[MAC]

    async def battery():
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            # Work winding down on the command loop may still post to the data loop, whose
            # thread has ended by now: it is closed only with the command loop.
            time.sleep(0.2)
            data_loop.call_soon_threadsafe(print)
            cancelled.set()
            raise

    command_loop = worker._event_loops[MAC]
    worker._battery_tasks[MAC] = asyncio.run_coroutine_threadsafe(_task_of(battery()), command_loop).result(5)
    threads = (worker._event_threads[MAC], worker._data_event_threads[MAC])
    worker._stop_device_loops(MAC)
    assert cancelled.wait(5)
    assert not any(t.is_alive() for t in threads)
    for registry in (worker._event_loops, worker._event_threads, worker._data_event_loops,
                     worker._data_event_threads, worker._cleanup_locks, worker._battery_tasks):
        assert MAC not in registry
    assert command_loop.is_closed() and data_loop.is_closed()  # their threads have ended
    worker._stop_device_loops(MAC)  # again: nothing
    worker._stop_device_loops("never")
    assert kit_log.messages(tag="Radiohive") == []
    stop_loop(worker._armvale_event_loop, worker._armvale_event_thread)


def test_fifty_device_loop_pairs_later_the_descriptors_are_as_before(kit_log):
    worker = local_worker()
    worker._ensure_armvale_loop()
    gc.collect()  # what earlier tests left
    fds = len(os.listdir("/proc/self/fd"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        for _ in range(50):
            worker._ensure_device_loops(MAC)
            worker._stop_device_loops(MAC)
        assert len(os.listdir("/proc/self/fd")) <= fds
        gc.collect()
    assert [str(w.message) for w in caught] == []
    stop_loop(worker._armvale_event_loop, worker._armvale_event_thread)
    assert kit_log.messages(tag="Radiohive") == []


async def _task_of(coro):
    return asyncio.get_running_loop().create_task(coro)


def test_the_scan_loop_is_made_on_first_use():
    worker = local_worker()
    loop = worker._ensure_scan_loop()
    assert worker._ensure_scan_loop() is loop and worker._scan_event_thread.name == "scan_event"
    loop.call_soon_threadsafe(loop.stop)
    worker._scan_event_thread.join(5)
    loop.close()
    assert worker._ensure_scan_loop() is not loop  # a closed loop is made anew
    stop_loop(worker._scan_event_loop, worker._scan_event_thread)


# --- the clean-up lock --------------------------------------------------------------------------

def test_the_cleanup_lock_passes_between_loops_in_order():
    lock = radiohive._CleanupLock()
    order = []
    with loop_threads(3) as (a, b, c):
        async def hold(name, seconds):
            async with lock:
                order.append((name, "in"))
                await asyncio.sleep(seconds)
                order.append((name, "out"))

        first = asyncio.run_coroutine_threadsafe(hold("a", 0.2), a.loop)
        wait_until(lock.locked)
        second = asyncio.run_coroutine_threadsafe(hold("b", 0), b.loop)
        time.sleep(0.05)
        third = asyncio.run_coroutine_threadsafe(hold("c", 0), c.loop)
        for f in (first, second, third):
            f.result(5)
    assert order == [("a", "in"), ("a", "out"), ("b", "in"), ("b", "out"), ("c", "in"), ("c", "out")]
    assert not lock.locked()


def test_a_cancelled_waiter_leaves_the_lock_usable():
    lock = radiohive._CleanupLock()
    with loop_threads(2) as (a, b):
        assert a.run(lock.acquire()) is True
        waiting = asyncio.run_coroutine_threadsafe(lock.acquire(), b.loop)
        time.sleep(0.05)
        waiting.cancel()
        time.sleep(0.05)
        lock.release()
        assert not lock.locked()
        assert b.run(lock.acquire()) is True
        lock.release()
    with pytest.raises(RuntimeError):
        lock.release()


# --- shutdown clean-up ----------------------------------------------------------------------------

def test_devices_are_cleaned_up_together_under_one_deadline(kit_log):
    worker = local_worker()
    macs = ["AA:00", "BB:00", "CC:00"]
    started, ended = [], []
    for mac in macs:
        worker._ensure_device_loops(mac)
        worker._armvales[mac] = object()

    async def cleanup(mac, disconnect_client, deadline):
        started.append((mac, disconnect_client, deadline < worker._shutdown_deadline - 2.0))
        if mac == "BB:00":
            await asyncio.sleep(30)  # hangs
        if mac == "CC:00":
            raise RuntimeError("half torn")
        await asyncio.sleep(0.1)
        ended.append(mac)

    worker._cleanup_device = cleanup
    worker._shutdown_deadline = time.monotonic() + 3.0  # leaves the clean-ups 1 s
    threads = [worker._event_threads[m] for m in macs]
    asyncio.run(worker._cleanup_all_devices())
    # Each link is ended, within the time that leaves the later shutdown steps theirs.
    assert sorted(started) == [(m, True, True) for m in macs] and ended == ["AA:00"]
    assert not any(t.is_alive() for t in threads) and worker._event_loops == {}
    assert kit_log.messages("INFO", tag="Radiohive") == [f"shutdown: cleaning up device {m}" for m in macs]
    assert kit_log.messages("ERROR", tag="Radiohive") == ["Unexpected error", "Unexpected error"]
    traces = [r.exc_text or r.getMessage() for r in kit_log.handler.records if r.levelname == "ERROR"]
    assert any("half torn" in t for t in traces) and any("BB:00 did not end within" in t for t in traces)
    stop_loop(worker._armvale_event_loop, worker._armvale_event_thread)


def test_no_connected_device_no_cleanup(kit_log):
    worker = local_worker()
    asyncio.run(worker._cleanup_all_devices())
    assert kit_log.messages(tag="Radiohive") == []
