"""The device link half of Armvale against a scripted BLE client: the connect sequence
with its attempts, time-outs and texts, stream start and stop on the link, disconnect,
the notification intake into the raw queue, the capture file with its export, the
overflow recovery with its thread, and the unit converters."""

import asyncio
import gc
import inspect
import os
import queue
import re
import sys
import tempfile
import threading
import time
import types
import weakref

import pytest

from device_log import device_log  # noqa: F401  (fixture)
from sensor import armvale as A
from sensor import kitbag
from sensor.kitbag import RawQueue
from sensor.tapewright import (BIN_RECORD_CONFIG, BIN_RECORD_DATA, BIN_RECORD_EVENT, BIN_RECORD_HEADER,
                               BIN_RECORD_PRECISE_TS, BinRecordWriter, iter_bin_records)

TVZ, RFSTAR, UNKNOWN = A.BLEChipType.TVZ, A.BLEChipType.RFSTAR, A.BLEChipType.Unknown
CMD, DATA = "cmd-uuid", "data-uuid"


# --- the scripted BLE client -------------------------------------------------------------

class StubClient:
    """What the link uses of bleak's BleakClient. Each connect() follows the next step of
    `script`: "link", "none" (returns without a link), "hang", or an error to raise."""

    script = []

    def __init__(self, device, disconnected_callback=None, **kwargs):
        self.device, self.kwargs, self.callback = device, kwargs, disconnected_callback
        self._backend = types.SimpleNamespace()
        self.connected = False
        self.steps = list(StubClient.script)
        self.calls = []
        self.handlers = {}
        self.notify_errors = []
        self.disconnect_error = None

    @property
    def is_connected(self):
        return self.connected

    async def connect(self):
        self.calls.append(("connect", threading.current_thread().name))
        step = self.steps.pop(0) if self.steps else "link"
        if isinstance(step, BaseException):
            raise step
        if step == "hang":
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                self.calls.append(("cancelled", threading.current_thread().name))
                raise
        self.connected = step == "link"

    async def start_notify(self, uuid, handler):
        self.calls.append(("start_notify", uuid))
        if self.notify_errors:
            raise self.notify_errors.pop(0)
        self.handlers[uuid] = handler

    async def stop_notify(self, uuid):
        self.calls.append(("stop_notify", uuid))
        if self.notify_errors:
            raise self.notify_errors.pop(0)
        self.handlers.pop(uuid, None)

    async def write_gatt_char(self, uuid, data, response=None):
        if not self.connected:
            raise OSError("not connected")
        self.calls.append(("write", bytes(data)))

    async def disconnect(self):
        self.calls.append(("disconnect", threading.current_thread().name))
        if self.disconnect_error == "hang":
            await asyncio.sleep(3600)
        if self.disconnect_error:
            raise self.disconnect_error
        self.end()

    def end(self):
        """The link ends, reported as bleak reports it."""
        if self.connected:
            self.connected = False
            if self.callback:
                self.callback(self)

    def notify(self, uuid, payload):
        self.handlers[uuid](types.SimpleNamespace(uuid=uuid), bytearray(payload))


class Device:
    def __init__(self, name="stub", address="C0:FF:EE:00:00:01"):
        self.name, self.address = name, address


@pytest.fixture
def stub(monkeypatch, tmp_path):
    """BleakClient scripted; capture files in a temporary directory of the test's own."""
    StubClient.script = []
    monkeypatch.setattr(A, "BleakClient", StubClient)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return StubClient


def make(chip=TVZ, loop=None, link_loop=None, mac=None, device=None, kwargs=None):
    loop = loop or asyncio.get_running_loop()
    return A.Armvale(device or Device(), CMD, DATA, chip == RFSTAR, loop, link_loop or loop, chip, kwargs, mac)


def run(coroutine, timeout=30):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def records(path):
    return [(kind, ts, bytes(payload)) for kind, ts, payload in iter_bin_records(str(path))]


def kinds(path):
    return [(kind, payload if kind in (BIN_RECORD_EVENT, BIN_RECORD_DATA) else None)
            for kind, _, payload in records(path)]


def wait_for(predicate, seconds=5.0):
    end = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < end, "condition not reached in time"
        time.sleep(0.01)


# --- connect ------------------------------------------------------------------------------

@pytest.mark.parametrize("chip, mtu, characteristic, handler, word", [
    (TVZ, 247, CMD, "_on_cmd_response", "cmd"),
    (RFSTAR, 511, DATA, "_on_universal_response", "universal data"),
    (UNKNOWN, 247, CMD, "_on_cmd_response", "cmd"),
])
def test_connect_subscribes_the_chip_types_notification_and_opens_the_capture(
        stub, device_log, chip, mtu, characteristic, handler, word):
    ends, buf = [], RawQueue(8)

    async def main():
        device = make(chip, mac=device_log.mac, kwargs={"backend": "B", "att_mtu": 517})
        assert await device.connect(ends.append, buf) is None
        return device

    device = run(main())
    client = device.client
    assert client.kwargs == {"backend": "B", "att_mtu": 517} and type(client.callback).__name__ == "_LinkWatch"
    assert client._backend._sdk_att_mtu == mtu
    assert client.calls[1:] == [("start_notify", characteristic)]
    registered = client.handlers[characteristic]
    assert registered.__self__ is device and registered.__name__ == handler
    assert device.device_name == "stub" and device._raw_data_buf is buf
    thread = device._bin_recovery_thread
    assert thread.name == "BinRecovery-stub" and thread.daemon and thread in threading.enumerate()
    path = device._bin_writer.path
    assert os.path.dirname(path) == tempfile.gettempdir()
    assert re.fullmatch(r"stub_C0-FF-EE-00-00-01_\d{8}_\d{6}\.bin", os.path.basename(path))
    device.close_tapewright()
    assert kinds(path) == [(BIN_RECORD_HEADER, None), (BIN_RECORD_EVENT, b"connect")]
    assert not ends
    debug = [text for level, text in device_log.lines() if level == "DEBUG"]
    assert debug[0] == "[Armvale] bleak connect attempt 1/3: stub"
    assert re.fullmatch(r"\[Armvale\] bleak connect attempt 1/3 returned in \d+ms, is_connected=True: stub", debug[1])
    assert f"[Armvale] notify enabled ({word}), connect sequence done: stub" in debug


@pytest.mark.parametrize("script, error, text, warned, least", [
    (["hang", "link"], None, None, ["bleak connect attempt 1/3 failed: TimeoutError: : stub"], 0.2 + 1.0 + 0.5),
    (["none", "none", "none"], TimeoutError, "Connect timeout: stub", [], 1.5),
    ([OSError("a"), OSError("b"), OSError("boom")], ConnectionError, "Connect stub fail: boom",
     [f"bleak connect attempt {n}/3 failed: OSError: {t}: stub" for n, t in [(1, "a"), (2, "b"), (3, "boom")]], 2.0),
], ids=["time-out then link", "never linked", "three failures"])
def test_connect_attempts(stub, device_log, monkeypatch, script, error, text, warned, least):
    monkeypatch.setattr(kitbag, "_TIMEOUT", 0.2)
    stub.script = script
    ends = []

    async def main():
        device = make(mac=device_log.mac)
        started = time.monotonic()
        if error is None:
            await device.connect(ends.append, RawQueue(1))
        else:
            with pytest.raises(error) as raised:
                await device.connect(ends.append, RawQueue(1))
            assert str(raised.value) == text
        return device, time.monotonic() - started

    device, elapsed = run(main())
    assert least <= elapsed < least + 1.0
    lines = device_log.lines()
    assert [text for level, text in lines if level == "WARNING"] == [f"[Armvale] {line}" for line in warned]
    returned = [text for level, text in lines if "returned in" in text]
    assert len(returned) == sum(step in ("none", "link") for step in script)
    if error is not None:  # nothing set up beyond the client
        assert device._bin_writer is None and device._bin_recovery_thread is None
        assert [call for call, _ in device.client.calls] == ["connect"] * 3
    else:
        device.finalize_tapewright()
    assert not ends


def test_a_failed_notification_enable_disconnects_and_the_connect_fails(stub, device_log, monkeypatch):
    ends = []

    async def main(disconnect_error):
        device = make(mac=device_log.mac)
        StubClient.script = ["link"]

        def made(*args, **kwargs):
            client = StubClient(*args, **kwargs)
            client.notify_errors = [OSError("nope")]
            client.disconnect_error = disconnect_error
            return client
        monkeypatch.setattr(A, "BleakClient", made)
        with pytest.raises((ConnectionError, TimeoutError)) as raised:
            await device.connect(ends.append, RawQueue(1))
        return device, raised.value

    device, error = run(main(None))
    assert type(error) is ConnectionError and str(error) == "Connect stub fail: nope"
    assert [call for call, _ in device.client.calls] == ["connect", "start_notify", "disconnect"]
    assert device._bin_writer is None and device._bin_recovery_thread is None
    assert not ends  # the link ended inside a connect that failed: the failure is its report
    assert ("WARNING", "[Armvale] start_notify failed, disconnecting: OSError: nope: stub") in device_log.lines()

    monkeypatch.setattr(kitbag, "_TIMEOUT", 0.2)  # a disconnect that never returns is bounded too
    device, error = run(main("hang"))
    assert type(error) is TimeoutError and not ends


def test_entry_points_run_on_the_link_loop_and_a_cancelled_caller_cancels_the_work(stub):
    link_loop = asyncio.new_event_loop()
    thread = threading.Thread(target=link_loop.run_forever, name="armvale_event", daemon=True)
    thread.start()

    async def main():
        device = make(link_loop=link_loop)
        await device.connect(None, RawQueue(1))
        assert device.client.calls[0] == ("connect", "armvale_event")

        async def on_the_link_loop():  # already there: no hand-over, no deadlock
            await device.disconnect()
            return threading.current_thread().name
        assert await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(on_the_link_loop(), link_loop)) == \
            "armvale_event"
        assert device.client.calls[-1] == ("disconnect", "armvale_event")

        other = make(link_loop=link_loop)
        stub.script = ["hang"]
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(other.connect(None, RawQueue(1)), 0.2)
        await asyncio.sleep(0.1)
        assert other.client.calls[-1] == ("cancelled", "armvale_event")
        device.finalize_tapewright()

    run(main())
    link_loop.call_soon_threadsafe(link_loop.stop)
    thread.join(5)


def test_public_coroutines_are_native_coroutine_objects():
    async def main():
        device = make()
        calls = [device.connect(None, None), device.disconnect(), device.start_streaming(None),
                 device.stop_streaming(), device.async_on_cmd_response(b"\x00\x08"), device.power_off(),
                 device.system_reset(), device.set_subscription(0), device.set_emg_raw_data_config(),
                 device.set_tonara_mode(1), device.set_tonara_app_control(True, False, False),
                 device.set_firmware_filter_switch(1), device.set_led(True), device.set_log_level(1)]
        calls += [getattr(device, name)() for name in dir(device)
                  if name.startswith("get_") and name != "get_chip_type"]
        for coroutine in calls:
            assert inspect.iscoroutine(coroutine) and asyncio.iscoroutine(coroutine), coroutine
            coroutine.close()
        assert await make(device=Device()).async_on_cmd_response(b"\x00\x08") is None
        return len(calls)

    assert run(main()) >= 25


# --- disconnect and the ends of links ---------------------------------------------------------

def test_disconnect_writes_its_event_fails_with_its_text_and_absorbs_cancellation(stub):
    async def main():
        device = make()
        device._open_tapewright()
        path = device._bin_writer.path
        assert await device.disconnect() is None  # no client yet: only the event
        device.client = StubClient(Device())
        device.client.disconnect_error = OSError("radio gone")
        with pytest.raises(RuntimeError, match="^Disconnect stub fail: radio gone$"):
            await device.disconnect()
        device.client.disconnect_error = "hang"
        task = asyncio.ensure_future(device._do_disconnect())
        await asyncio.sleep(0.05)
        task.cancel()
        assert await task is None  # absorbed: the operation ends normally
        device.finalize_tapewright("")
        return path

    path = run(main())
    assert not os.path.exists(path)


def test_each_link_end_reaches_the_kit_once(stub, device_log):
    ends = []

    async def main():
        device = make(mac=device_log.mac)
        stub.script = ["none", "link"]
        made = []

        def client(*args, **kwargs):
            made.append(StubClient(*args, **kwargs))
            original = made[0].connect

            async def connect():  # the first attempt's link comes up and goes at once
                await original()
                if len(made[0].calls) == 1:
                    made[0].connected = True
                    made[0].end()
            made[0].connect = connect
            return made[0]
        A.BleakClient = client
        await device.connect(ends.append, RawQueue(1))
        assert not ends  # an end while connecting is the connect's business
        # A request waits; the device drops the link, and reports it twice.
        waiting = asyncio.ensure_future(device.get_battery_level())
        await asyncio.sleep(0.05)
        started = time.monotonic()
        device.client.connected = True
        device.client.end()
        device.client.connected = True
        device.client.end()
        with pytest.raises(RuntimeError, match="wait response failed"):
            await waiting
        assert time.monotonic() - started < 0.5  # not the 2 seconds of a silent device
        await device.disconnect()
        device.finalize_tapewright()
        return device

    device = run(main())
    assert ends == [device.client] and device._link_watch.reported == 1


def test_a_link_found_dead_by_a_failed_write_reaches_the_kit(stub):
    ends = []

    async def main():
        device = make()
        await device.connect(ends.append, RawQueue(1))
        device.client.connected = False  # gone without a word from the client
        assert await device.get_battery_level() == -1
        await device.set_led(True)
        device.finalize_tapewright()
        return device

    device = run(main())
    assert ends == [device.client]


class LoopOnThread:
    """An event loop on a thread of its own, which a test may stop between two of its turns."""

    def __init__(self, name):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)
        self.thread.start()

    def call(self, function):
        """function() on the loop; what it returns."""
        done, out = threading.Event(), []
        self.loop.call_soon_threadsafe(lambda: (out.append(function()), done.set()))
        assert done.wait(5)
        return out[0]

    def run(self, coroutine, timeout=10):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def end(self):
        """Stops the loop, if still running, and closes it; the tasks it leaves are dropped
        without asyncio's report of a pending task, their coroutines left to the collector."""
        if self.thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        for task in asyncio.all_tasks(self.loop):
            task._log_destroy_pending = False
        self.loop.close()


@pytest.mark.parametrize("stopped", ["link loop, in place", "link loop", "caller's loop"])
def test_a_request_failed_by_a_link_end_as_its_loop_stops_leaves_no_error_unread(stub, caplog, monkeypatch, stopped):
    """A link end fails the waiting requests at any moment, maybe just as the loop of one
    of them stops (the worker stops a device's loops as it cleans up after a dropped link)
    before the request has run again: the failure it was handed is then read by nobody, and
    must not be reported as never retrieved. The request is made on the link loop itself,
    or from a caller's loop of its own. The request left pending is closed quietly as it
    is collected."""
    gc.collect()  # what earlier tests left (an unclosed loop reports itself as collected)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    link, caller = LoopOnThread("armvale_event"), LoopOnThread("caller")
    try:
        home = link if stopped == "link loop, in place" else caller
        device = home.call(lambda: make(loop=home.loop, link_loop=link.loop))
        home.run(device.connect(None, RawQueue(1)))
        request = home.call(lambda: home.loop.create_task(device.get_battery_level()))  # never answered
        wait_for(lambda: 8 in device.responses)

        if stopped.startswith("link loop"):
            def end_then_stop():
                device.client.end()  # the failure wakes the request on the link loop's next turn ...
                if stopped == "link loop, in place":
                    link.loop.stop()  # ... which never comes: the request's answer slot holds it
                else:
                    link.loop.call_soon(link.loop.stop)  # ... the last: the task on it holds it
            link.loop.call_soon_threadsafe(end_then_stop)
            link.thread.join(5)
        else:
            # The failure reaches the caller's loop, which stops on the turn that hands it to
            # the future the request waits on, before the request runs again.
            tasks = link.call(lambda: list(asyncio.all_tasks(link.loop)))
            held, release = threading.Event(), threading.Event()
            caller.loop.call_soon_threadsafe(lambda: (held.set(), release.wait(5)))
            assert held.wait(5)
            link.loop.call_soon_threadsafe(device.client.end)
            wait_for(lambda: all(task.done() for task in tasks))
            link.call(lambda: caller.loop.call_soon_threadsafe(caller.loop.stop))
            release.set()
            caller.thread.join(5)
        assert not request.done()
    finally:
        link.end()
        caller.end()
    del device, request
    gc.collect()
    assert [r.getMessage() for r in caplog.records if "never retrieved" in r.getMessage()] == []
    assert [(u.object, u.exc_value) for u in unraisable] == []


# --- stream start and stop ---------------------------------------------------------------------

def test_stream_start_and_stop_on_the_link(stub):
    starts, delays = [], []

    async def main():
        device = make()
        await device.connect(None, RawQueue(4))
        device.on_stream_start_ts = lambda low, full: starts.append((low, full))
        device.on_first_packet_delay = delays.append
        device.finalize_tapewright()
        client = device.client
        client._backend = types.SimpleNamespace(_last_write_wall_ms=(1 << 32) + 1234, _last_write_perf_ns=77)
        first, second = RawQueue(4), queue.Queue(4)
        await device.start_streaming(first)  # no capture file open: the start opens one
        path = device._bin_writer.path
        assert starts == [(1234, (1 << 32) + 1234)] and device._await_first_packet
        client.notify(DATA, b"\x10\x00\x00one")
        await device.stop_streaming()
        await device.start_streaming(second)
        client.notify(DATA, b"\x10\x01\x00two")
        await device.stop_streaming()
        assert (first.get_nowait(), second.get_nowait()) == (b"\x10\x00\x00one", b"\x10\x01\x00two")
        assert len(delays) == 2
        device.finalize_tapewright(str(path) + ".out")
        return path, client

    path, client = run(main())
    assert [call for call, _ in client.calls[2:]] == ["start_notify", "stop_notify"] * 2
    out = records(str(path) + ".out")
    assert [(kind, payload) for kind, _, payload in out if kind == BIN_RECORD_EVENT] == \
        [(BIN_RECORD_EVENT, b"stream_start"), (BIN_RECORD_EVENT, b"stream_stop")] * 2
    for i, (kind, ts, payload) in enumerate(out):
        if kind == BIN_RECORD_EVENT:  # each with the backend's write stamps before it
            assert out[i - 1] == (BIN_RECORD_PRECISE_TS, (1 << 32) + 1234, (77).to_bytes(8, "little"))
            assert ts == (1 << 32) + 1234


def test_a_failed_start_leaves_the_link_as_it_found_it(stub, monkeypatch):
    def arm_sync_write_gate(client, gate, expect=None):
        client._backend._sync_write_gate = (gate, expect)
    monkeypatch.setitem(sys.modules, "sensor.stickport", types.SimpleNamespace(arm_sync_write_gate=arm_sync_write_gate))
    starts = []

    async def main():
        device = make()
        await device.connect(None, RawQueue(4))
        device.on_stream_start_ts = lambda low, full: starts.append(full)
        client = device.client
        failure = TimeoutError("enable took too long")
        client.notify_errors = [failure]
        with pytest.raises(TimeoutError) as raised:
            await device.start_streaming(RawQueue(4), sync_gate="gate")
        assert raised.value is failure and not starts and not device._await_first_packet
        # The half-done enable is switched off again, and the gate is not left armed.
        assert [call for call, _ in client.calls[2:]] == ["start_notify", "stop_notify"]
        assert client._backend._sync_write_gate is None
        q = RawQueue(4)
        await device.start_streaming(q)  # really enables, into its own queue
        client.notify(DATA, b"after")
        assert q.get_nowait() == b"after" and len(starts) == 1
        client.notify_errors = [OSError("refused")]
        with pytest.raises(RuntimeError, match="^Stop streaming stub fail: refused$"):
            await device.stop_streaming()
        device._bin_writer.flush()
        events = [payload for kind, _, payload in records(device._bin_writer.path) if kind == BIN_RECORD_EVENT]
        device.finalize_tapewright()
        return events

    assert run(main()) == [b"connect", b"stream_start"]



@pytest.mark.parametrize("outcome", ["started", "failed", "cancelled"])
@pytest.mark.parametrize("chip", [TVZ, RFSTAR])
def test_packages_sent_before_the_start_write_completes_come_after_the_start(stub, chip, outcome):
    """A device may send its first packages before the write that started it has
    completed: they are recorded after the start's record, measured from the start and
    queued once its stamps are given. A start that fails or is abandoned loses none."""
    early, later = [b"\x55\x01\x00one", b"\x55\x02\x00two"], b"\x55\x03\x00three"
    seen = []

    async def main():
        device = make(chip)
        raw = RawQueue(8)
        await device.connect(None, raw)
        client = device.client
        client._backend = types.SimpleNamespace(_last_write_wall_ms=int(time.time() * 1000) - 50,
                                                _last_write_perf_ns=1, _last_notify_perf_ns=2)
        device.on_stream_start_ts = lambda low, full: seen.append(("start", raw.qsize()))
        device.on_first_packet_delay = lambda delay: seen.append(("delay", delay, raw.qsize()))
        streaming, handlers = asyncio.Event(), []

        async def stream_early():
            handlers.append(client.handlers[DATA])
            for payload in early:
                client.notify(DATA, payload)
            streaming.set()
            if outcome == "failed":
                raise OSError("refused")
            if outcome == "cancelled":
                await asyncio.Event().wait()

        if chip == TVZ:
            enable = client.start_notify

            async def start_notify(uuid, handler):
                await enable(uuid, handler)
                await stream_early()
            client.start_notify = start_notify
            start = asyncio.ensure_future(device.start_streaming(raw))
        else:
            async def write_gatt_char(uuid, data, response=None):
                await stream_early()
            client.write_gatt_char = write_gatt_char
            request = A.Request(A.Command.SET_DATA_NOTIF_SWITCH, False, (1).to_bytes(4, "little"))
            start = asyncio.ensure_future(device._send_request(request, None, True))
        await streaming.wait()
        if outcome == "cancelled":
            start.cancel()
        failure = (await asyncio.gather(start, return_exceptions=True))[0]
        handlers[0](None, bytearray(later))
        device._bin_writer.flush()
        captured = records(device._bin_writer.path)
        device.finalize_tapewright()
        return failure, [raw.get_nowait() for _ in range(raw.qsize())], captured

    failure, queued, captured = run(main())
    assert {"started": type(None), "failed": (OSError if chip == TVZ else RuntimeError),
            "cancelled": asyncio.CancelledError}[outcome] is type(failure)
    assert queued == early + [later]
    marker = (BIN_RECORD_EVENT, b"stream_start") if chip == TVZ else (A.BIN_RECORD_CMD_SEND, b"\x4f\x01\x00\x00\x00")
    order = [(kind, payload) for kind, _, payload in captured if kind not in (BIN_RECORD_HEADER, BIN_RECORD_PRECISE_TS)]
    assert order == ([(BIN_RECORD_EVENT, b"connect")] + ([marker] if outcome == "started" else []) +
                     [(BIN_RECORD_DATA, payload) for payload in early + [later]])
    if outcome == "started":
        start_ts = next(ts for kind, ts, payload in captured if (kind, payload) == marker)
        first_ts = next(ts for kind, ts, _ in captured if kind == BIN_RECORD_DATA)
        assert seen == [("start", 0), ("delay", (first_ts - start_ts) & 0xFFFFFFFF, 0)]
    else:
        assert seen == []


# --- notification intake ------------------------------------------------------------------------

def test_intake_stamps_captures_and_queues_each_notification(tmp_path):
    delays = []

    async def main():
        device = make(RFSTAR)
        device.client = types.SimpleNamespace(_backend=types.SimpleNamespace(_last_notify_perf_ns=4242))
        device._raw_data_buf = RawQueue(8)
        device._bin_writer = BinRecordWriter(str(tmp_path / "c.bin"))
        device.on_first_packet_delay = delays.append
        device._note_stream_start_ts(int(time.time() * 1000))
        before = int(time.time() * 1000)
        device._on_universal_response(None, bytearray(b"\xaa\x01\x02"))
        device._on_universal_response(None, memoryview(b"\x55\x03"))
        after = int(time.time() * 1000)
        got = [device._raw_data_buf.get_nowait() for _ in range(2)]
        device._bin_writer.close()
        return got, before, after

    got, before, after = run(main())
    assert got == [b"\xaa\x01\x02", b"\x55\x03"] and len(delays) == 1 and 0 <= delays[0] < 1000
    out = records(tmp_path / "c.bin")[1:]
    assert [kind for kind, _, _ in out] == [BIN_RECORD_PRECISE_TS, BIN_RECORD_DATA] * 2
    for (_, ts_precise, perf), (_, ts, payload), sent in zip(out[::2], out[1::2], got):
        assert perf == (4242).to_bytes(8, "little") and ts == ts_precise and before <= ts <= after
        assert payload == sent


def test_events_and_configuration_records(tmp_path):
    device = A.Armvale(Device(), CMD, DATA, False, None, None, RFSTAR)
    assert device.get_chip_type() is RFSTAR
    assert device.log_bin_event("connect") > 0 and device.write_bin_config({}) is None  # no file: nothing
    device._bin_writer = BinRecordWriter(str(tmp_path / "c.bin"))
    with pytest.raises(TypeError):
        device.write_bin_config([("device_mac", "x")])
    assert device.log_bin_event("stream_start", 5, 0) == 0
    device.write_bin_config({"device_mac": "C0:FF:EE:00:00:01"})
    device._bin_writer.close()
    assert [kind for kind, _, _ in records(tmp_path / "c.bin")] == \
        [BIN_RECORD_HEADER, BIN_RECORD_PRECISE_TS, BIN_RECORD_EVENT, BIN_RECORD_CONFIG]


def test_the_first_packet_delay_is_taken_modulo_two_to_the_32(device_log):
    delays = []
    device = A.Armvale(Device(), CMD, DATA, False, None, None, TVZ, None, device_log.mac)
    device.on_first_packet_delay = delays.append
    device._note_stream_start_ts((5 << 32) + (1 << 32) - 296)
    device._note_raw_packet_arrival(200)
    device._note_raw_packet_arrival(300)
    device._note_raw_packet_arrival()
    assert delays == [496] and device._stream_start_ts_ms == (1 << 32) - 296
    assert ("DEBUG", f"[Armvale] first packet delay: 496ms (start ts {(1 << 32) - 296})") in device_log.lines()


@pytest.mark.parametrize("capture", [True, False], ids=["captured", "not captured"])
@pytest.mark.parametrize("universal", [True, False], ids=["universal", "data"])
@pytest.mark.parametrize("kind", [RawQueue, queue.Queue])
def test_a_full_queue_costs_a_second_without_the_interpreter_then_the_packet_goes_to_recovery(
        device_log, tmp_path, capture, universal, kind):
    device = A.Armvale(Device(), CMD, DATA, universal, None, None, RFSTAR if universal else TVZ, None, device_log.mac)
    full = kind(1)
    full.put(b"waiting")
    device._raw_data_buf = full
    if capture:
        device._bin_writer = BinRecordWriter(str(tmp_path / "c.bin"))
    ticks = []
    stop = threading.Event()
    ticker = threading.Thread(target=lambda: [ticks.append(1) or time.sleep(0.01) for _ in iter(stop.is_set, True)])
    ticker.start()
    started = time.monotonic()
    if universal:
        device._on_universal_response(None, b"overflow")
    else:
        device._on_data_response(full, b"overflow")
    elapsed = time.monotonic() - started
    stop.set()
    ticker.join()
    assert 0.95 <= elapsed < 1.5 and len(ticks) > 20  # other threads ran meanwhile
    word = "Universal raw" if universal else "Raw"
    if capture:
        # The DATA record after the HEADER (29 bytes) and its PRECISE_TS record (21 bytes).
        assert device._bin_dropped_offsets.get_nowait() == 50
        message = f"[Armvale] {word} data queue full after wait, scheduling bin recovery"
        device._bin_writer.close()
    else:
        assert device._mem_dropped.get_nowait() == b"overflow"
        message = f"[Armvale] {word} data queue full after wait, using in-memory fallback cache"
    assert [text for level, text in device_log.lines() if level == "WARNING"] == [message]


def test_recovery_queues_keep_their_bounds_and_warn(device_log):
    device = A.Armvale(Device(), CMD, DATA, False, None, None, TVZ, None, device_log.mac)
    for offset in range(10001):
        device._queue_bin_recovery(offset)
    device._queue_bin_recovery(None)
    assert device._bin_dropped_offsets.qsize() == 10000 and device._bin_dropped_offsets.get_nowait() == 0
    for i in range(501):
        device._queue_mem_recovery(i.to_bytes(2, "little"))
    assert device._mem_dropped.qsize() == 500 and device._mem_dropped.get_nowait() == (1).to_bytes(2, "little")
    device._mem_dropped.put_nowait(b"refill")
    device._mem_drop_last_log = time.time() - 1.9
    device._queue_mem_recovery(b"quiet")
    device._mem_drop_last_log = time.time() - 2.0
    device._queue_mem_recovery(b"loud")
    warnings = [text for level, text in device_log.lines() if level == "WARNING"]
    assert warnings == ["[Armvale] Bin recovery offset queue full, skip recovery for one packet"] + \
        ["[Armvale] Memory fallback cache full, dropping oldest packet"] * 2


# --- the recovery thread ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind", [RawQueue, queue.Queue])
def test_the_recovery_thread_serves_the_memory_queue_and_stops_with_its_signal(device_log, kind):
    device = A.Armvale(Device(""), CMD, DATA, False, None, None, TVZ, None, device_log.mac)
    raw = kind(1)
    device._raw_data_buf = raw
    device._start_bin_recovery()
    thread = device._bin_recovery_thread
    device._start_bin_recovery()
    assert device._bin_recovery_thread is thread and thread.name == "BinRecovery-unknown"
    assert [t.name for t in threading.enumerate()].count("BinRecovery-unknown") >= 1
    device._queue_mem_recovery(b"first")
    device._queue_mem_recovery(b"second")
    assert raw.get(timeout=2) == b"first" and raw.get(timeout=2) == b"second"
    old_signal = device._bin_recovery_stop
    started = time.monotonic()
    device.close_tapewright()
    assert time.monotonic() - started < 1.0 and not thread.is_alive()
    assert device._bin_recovery_thread is None and old_signal.is_set() and not device._bin_recovery_stop.is_set()
    assert ("INFO", "[Armvale] Recovered one packet into raw queue") in device_log.lines()


def test_a_re_insertion_gives_up_within_its_slice_when_stopped(device_log):
    device = A.Armvale(Device(), CMD, DATA, False, None, None, TVZ, None, device_log.mac)
    full = RawQueue(1)
    full.put(b"x")
    worker = threading.Thread(target=device._recover_payload, args=(full, b"lost"))
    worker.start()
    time.sleep(0.2)
    started = time.monotonic()
    device._bin_recovery_stop.set()
    worker.join(2)
    assert time.monotonic() - started < 0.6 and full.qsize() == 1
    assert not [line for line in device_log.lines() if "Recovered" in line[1]]


def test_an_offset_of_an_earlier_capture_file_is_never_read_from_a_later_one(stub, device_log):
    device = A.Armvale(Device(), CMD, DATA, False, None, None, TVZ, None, device_log.mac)
    raw = RawQueue(1)
    raw.put(b"full")
    device._raw_data_buf = raw
    device._open_tapewright()  # file A and its thread
    offset = device._write_bin_data(b"AAAA")
    device._queue_mem_recovery(b"M1")
    wait_for(lambda: device._mem_dropped.empty())  # the thread waits with M1 for room
    device._queue_mem_recovery(b"M2")
    device._queue_bin_recovery(offset)  # an offset of file A, behind M2
    device._open_tapewright()  # file A finalized (M1 abandoned), file B opened
    assert device._write_bin_data(b"BBBB") == offset  # the same place in file B
    got = [raw.get(timeout=2)]  # room: M2 goes in, then the offset is taken
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        try:
            got.append(raw.get(timeout=0.1))
        except queue.Empty:
            pass
    device.finalize_tapewright()
    assert got == [b"full", b"M2"]
    assert ("DEBUG", f"[Armvale] Bin recovery dropped an offset of an earlier capture file: {offset}") in \
        device_log.lines()


def test_a_thread_that_outlasts_its_closing_does_no_further_work(stub, device_log):
    class SlowQueue:
        """A Python queue whose first put takes 3 seconds, whatever its time-out."""

        def __init__(self):
            self.items, self.slow, self.entered = [], True, threading.Event()

        def put(self, item, block=True, timeout=None):
            if self.slow:
                self.slow = False
                self.entered.set()
                time.sleep(3.0)
            self.items.append((item, threading.current_thread().ident))

    device = A.Armvale(Device(), CMD, DATA, False, None, None, TVZ, None, device_log.mac)
    slow = SlowQueue()
    device._raw_data_buf = slow
    device._start_bin_recovery()
    old = device._bin_recovery_thread
    device._queue_mem_recovery(b"stuck")
    assert slow.entered.wait(5)  # inside the slow put
    started = time.monotonic()
    device.close_tapewright()  # gives up after 2 seconds
    assert 1.9 < time.monotonic() - started < 2.5 and old.is_alive()
    device._start_bin_recovery()
    new = device._bin_recovery_thread
    old.join(2)
    assert not old.is_alive() and new.is_alive()
    device._queue_mem_recovery(b"later")
    wait_for(lambda: len(slow.items) == 2)
    assert slow.items[1] == (b"later", new.ident)
    device.close_tapewright()


# --- the capture file --------------------------------------------------------------------------------

@pytest.mark.parametrize("name, address, stem", [
    ("EEG 01 #2", "c0:ff:ee:01:02:03", "EEG_01__2_C0-FF-EE-01-02-03"),
    ("EEG/ECG:1", "c0ffee010203", "EEG_ECG_1_C0-FF-EE-01-02-03"),
    ("脑电设备", "C0-FF-EE-01-02-03", "脑电设备_C0-FF-EE-01-02-03"),
    ("My Dev#1", "12345678-1234-1234-1234-123456789abc", "My_Dev_1_12345678-1234-1234-1234-123456789abc"),
    (None, "AA:BB", "unknown_AA_BB"),
    ("", None, "unknown_unknown"),
])
def test_capture_file_names(stub, name, address, stem):
    device = A.Armvale(Device(name, address), CMD, DATA, False, None, None, TVZ, None, "AA:00:00:00:00:01")
    device._open_tapewright()
    path = device._bin_writer.path
    device.finalize_tapewright()
    assert os.path.dirname(path) == tempfile.gettempdir()
    assert re.fullmatch(re.escape(stem) + r"_\d{8}_\d{6}\.bin", os.path.basename(path)), path


@pytest.mark.parametrize("free, opened, warning", [
    (104857600, True, None),
    (104857599, False, "[Armvale] 磁盘剩余空间不足 (99MB)，跳过 bin 记录"),
    (OSError("no statfs"), True, "[Armvale] 检查磁盘空间失败，仍尝试开启 bin 记录: no statfs"),
])
def test_the_capture_needs_free_space(stub, device_log, monkeypatch, free, opened, warning):
    def disk_usage(path):
        assert path == tempfile.gettempdir()
        if isinstance(free, Exception):
            raise free
        return types.SimpleNamespace(free=free)
    monkeypatch.setattr("shutil.disk_usage", disk_usage)
    device = A.Armvale(Device(), CMD, DATA, False, None, None, TVZ, None, device_log.mac)
    device._open_tapewright()
    assert (device._bin_writer is not None) == opened
    assert device._bin_recovery_thread.is_alive()  # the memory queue needs it all the same
    device.finalize_tapewright()
    warnings = [text for level, text in device_log.lines() if level == "WARNING"]
    assert warnings == ([warning] if warning else [])


def test_finalizing_exports_appends_and_deletes(stub, device_log, tmp_path):
    device = A.Armvale(Device(), CMD, DATA, False, None, None, TVZ, None, device_log.mac)
    target = tmp_path / "exports" / "deeper" / "data.bin"
    temps = []
    for payload in (b"first", b"second"):
        device._open_tapewright()
        temps.append(device._bin_writer.path)
        device._write_bin_data(payload)
        device.finalize_tapewright(str(target))
    device._open_tapewright()
    temps.append(device._bin_writer.path)
    device.finalize_tapewright(str(tmp_path))  # a directory
    device._open_tapewright()
    temps.append(device._bin_writer.path)
    device.finalize_tapewright("")  # empty: no export
    device.finalize_tapewright()  # nothing open: only its line
    with pytest.raises(TypeError):
        device.finalize_tapewright(b"bytes")
    # Deleted once exported, or when there is no export; kept when its export failed.
    assert {path for path in temps if os.path.exists(path)} == {temps[2]}
    out = records(target)
    assert [kind for kind, _, _ in out] == [BIN_RECORD_HEADER, BIN_RECORD_DATA] * 2  # two segments back to back
    assert [payload for kind, _, payload in out if kind == BIN_RECORD_DATA] == [b"first", b"second"]
    lines = device_log.lines()
    infos = [text for level, text in lines if level == "INFO" and "Bin " in text and "opened" not in text]
    assert infos == [f"[Armvale] Bin exported to: {target}", f"[Armvale] Bin appended to: {target}"]
    assert [text for level, text in lines if level in ("WARNING", "ERROR")] == [
        f"[Armvale] Bin export failed: {tmp_path}: [Errno 21] Is a directory: '{tmp_path}'; "
        f"the recording is kept in {temps[2]}"]
    assert lines[-1] == ("DEBUG", "[Armvale] finalize bin recorder: temp=None, export=disabled")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device whose writes find the disk full")
def test_a_capture_whose_export_finds_the_disk_full_is_kept_and_the_next_takes_a_name_of_its_own(
        stub, device_log, tmp_path):
    device = A.Armvale(Device(), CMD, DATA, False, None, None, TVZ, None, device_log.mac)
    device._open_tapewright()
    kept = device._bin_writer.path
    device._write_bin_data(b"past the full point")
    device.finalize_tapewright("/dev/full")
    assert [payload for kind, _, payload in records(kept) if kind == BIN_RECORD_DATA] == [b"past the full point"]
    assert [text for level, text in device_log.lines() if level in ("WARNING", "ERROR")] == [
        f"[Armvale] Bin export failed: /dev/full: [Errno 28] No space left on device: '/dev/full'; "
        f"the recording is kept in {kept}"]
    # The name of this second and of the next are taken: the next capture numbers its own.
    stem = os.path.basename(kept)[:-len("_YYYYmmdd_HHMMSS.bin")]
    now = time.time()
    for second in (now, now + 1):
        (tmp_path / f"{stem}_{time.strftime('%Y%m%d_%H%M%S', time.localtime(second))}.bin").touch()
    device._open_tapewright()
    numbered = device._bin_writer.path
    device.finalize_tapewright()
    assert re.fullmatch(re.escape(stem) + r"_\d{8}_\d{6}_2\.bin", os.path.basename(numbered)), numbered
    assert [payload for kind, _, payload in records(kept) if kind == BIN_RECORD_DATA] == [b"past the full point"]


def test_a_writer_that_cannot_be_made_leaves_no_capture(stub, device_log, monkeypatch):
    def refuse(path):
        raise PermissionError(13, "Permission denied", path)
    monkeypatch.setattr(A, "BinRecordWriter", refuse)
    device = A.Armvale(Device(), CMD, DATA, False, None, None, TVZ, None, device_log.mac)
    device._open_tapewright()
    assert device._bin_writer is None and device._bin_recovery_thread.is_alive()
    device.finalize_tapewright()
    errors = [text for level, text in device_log.lines() if level == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("[Armvale] Failed to open bin recorder: [Errno 13]")
    assert "Traceback" in errors[0]


# --- converters ----------------------------------------------------------------------------------------

def test_unit_converters_give_tables_of_their_type_and_width():
    numpy = pytest.importorskip("numpy")
    acc = A.Armvale._convert_acceleration_to_g((65536).to_bytes(4, "little") + bytes(8))
    assert acc.dtype == numpy.float32 and acc.tolist() == [[1.0, 0.0, 0.0]]
    gesture = A.Armvale._convert_emg_gesture(b"".join(v.to_bytes(2, "little") for v in (2049, 2051, 32767)) + bytes(18))
    assert gesture.dtype == numpy.float16 and gesture.shape == (2, 6) and gesture[0, :3].tolist() == [2048, 2052, 32768]
    assert A.Armvale._convert_quaternion(b"").shape == (0, 4)
    with pytest.raises(ValueError):
        A.Armvale._convert_quaternion(bytes(8))
    with pytest.raises(TypeError):
        A.Armvale._convert_euler("text")


# --- lifetime ------------------------------------------------------------------------------------------

def test_an_abandoned_link_is_collected_and_its_recovery_thread_ends(stub):
    async def main():
        device = make()
        await device.connect(lambda client: None, RawQueue(4))
        await device.start_streaming(device._raw_data_buf)
        return weakref.ref(device), device._bin_recovery_thread, device._bin_writer

    ref, thread, writer = run(main())
    gc.collect()
    assert ref() is None
    thread.join(2)
    assert not thread.is_alive()
    writer.close()
