"""The worker's per-device data loop, and the start and stop of one device's stream
through the dispatcher, on a real data context whose device link is a stand-in."""

from __future__ import annotations

import asyncio
import time

import pytest

import sensor.radiohive as radiohive
from kit_log import kit_log  # noqa: F401  (fixture)
from parsewell_stub import TVZ, StubLink, contexts  # noqa: F401  (fixture)
from radiohive_support import LoopThread, local_worker, queued
from sensor import parsewell as P

MAC = "AA:BB:CC:DD:EE:01"


def replies(messages):
    return [(m["cmd_id"], m["device_mac"], m["success"], m["result"]) for m in messages
            if m["type"] == "command_result"]


# --- the data loop ---------------------------------------------------------------------------------

class PumpContext:
    """A data context whose pump runs are scripted: each run is a coroutine function
    (ctx, pump name, buf, on_data, on_error); the list's last one repeats."""

    def __init__(self, *runs, universal=False):
        self.runs = list(runs)
        self.isUniversalStream = universal
        self._published_sigframe_msgs = 0
        self.seen = []  # (pump name, buf, monotonic time)

    async def _run(self, name, buf, on_data, on_error):
        self.seen.append((name, buf, time.monotonic()))
        run = self.runs.pop(0) if len(self.runs) > 1 else self.runs[0]
        return await run(self, name, buf, on_data, on_error)

    async def _process_data(self, buf, on_data, on_error):
        return await self._run("_process_data", buf, on_data, on_error)

    async def _processUniversalData(self, buf, on_data, on_error):
        return await self._run("_processUniversalData", buf, on_data, on_error)


async def fails(ctx, *_):
    raise RuntimeError("decoder broke")


async def returns(ctx, *_):
    return None


def loop_of(worker, ctx):
    worker._data_ctxs[MAC] = ctx
    return asyncio.run(worker._device_data_loop(MAC))


def test_a_data_loop_without_a_context_ends_at_once(kit_log):
    worker = local_worker()
    assert asyncio.run(worker._device_data_loop(MAC)) is None
    assert queued(worker) == [] and kit_log.messages(tag="Radiohive") == []
    with pytest.raises(TypeError):
        worker._device_data_loop(b"AA:BB")


def test_each_delivered_batch_list_is_one_message_counted_on_its_context(kit_log):
    worker = local_worker()
    batches = [[object()], [object(), object()]]
    refused = []

    async def delivers(ctx, name, buf, on_data, on_error):
        assert isinstance(buf, P.ParseResultQueue) and buf.maxsize == 2000
        for batch in batches:
            on_data(batch)
        on_error("frame cut short")
        for call, bad in ((on_data, (b for b in batches)), (on_error, b"bytes")):
            with pytest.raises(TypeError) as caught:
                call(bad)
            refused.append(caught.type)

    ctx = PumpContext(delivers)
    ctx._delivered_stream = 7
    assert loop_of(worker, ctx) is None  # the pump returned: the loop ends
    messages = queued(worker)
    assert [m["type"] for m in messages] == ["sigframe", "sigframe", "error"]
    assert [m["data"] for m in messages[:2]] == batches and messages[0]["data"] is batches[0]  # uncopied
    assert [m["stream"] for m in messages[:2]] == [7, 7]  # the stream they belong to
    assert {m["device_mac"] for m in messages} == {MAC} and messages[2]["message"] == "frame cut short"
    assert ctx._published_sigframe_msgs == 2 and len(ctx.seen) == 1 and refused == [TypeError, TypeError]


def test_a_failed_pump_runs_again_after_the_pause_and_the_flag_is_read_each_time(monkeypatch, kit_log):
    assert radiohive._DATA_LOOP_RESTART_SECONDS == 0.5
    monkeypatch.setattr(radiohive, "_DATA_LOOP_RESTART_SECONDS", 0.1)
    worker = local_worker()

    async def fails_and_switches(ctx, *_):
        ctx.isUniversalStream = True  # a replay loaded the other kind of stream meanwhile
        raise RuntimeError("decoder broke")

    ctx = PumpContext(fails, fails_and_switches, returns)
    loop_of(worker, ctx)
    assert [name for name, _, _ in ctx.seen] == ["_process_data", "_process_data", "_processUniversalData"]
    assert len({id(buf) for _, buf, _ in ctx.seen}) == 1  # one parse-result queue, kept across runs
    times = [t for _, _, t in ctx.seen]
    assert all(b - a >= 0.1 for a, b in zip(times, times[1:]))
    assert kit_log.messages("ERROR", tag="Radiohive") == [f"Error in data loop, restarting: {MAC}"] * 2
    assert queued(worker) == []


@pytest.mark.parametrize("gone", ["context", "exit"])
def test_a_failure_after_the_context_is_gone_or_at_exit_ends_the_loop_after_the_pause(monkeypatch, kit_log, gone):
    monkeypatch.setattr(radiohive, "_DATA_LOOP_RESTART_SECONDS", 0.05)
    worker = local_worker()

    async def fails_last(ctx, *_):
        if gone == "context":
            worker._data_ctxs.pop(MAC)
        else:
            worker._should_exit = True
        raise RuntimeError("decoder broke")

    ctx = PumpContext(fails_last)
    loop_of(worker, ctx)
    assert len(ctx.seen) == 1
    assert kit_log.messages("ERROR", tag="Radiohive") == [f"Error in data loop, restarting: {MAC}"]


def test_a_cancelled_data_loop_says_so_and_ends_cancelled(kit_log):
    worker = local_worker()

    async def waits(ctx, *_):
        await asyncio.sleep(30)

    worker._data_ctxs[MAC] = PumpContext(waits)

    async def scenario():
        task = asyncio.ensure_future(worker._device_data_loop(MAC))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(scenario())
    assert kit_log.messages("INFO", tag="Radiohive") == [f"Data loop cancelled: {MAC}"]


# --- stream start and stop ------------------------------------------------------------------------

@pytest.fixture
def device(contexts):
    """A worker whose device MAC has its command loop, and a data context of a stand-in
    link for it (not stored yet): (worker, context, link)."""
    loop = LoopThread(f"{MAC}_event")
    worker = local_worker()
    worker._event_loops[MAC] = loop.loop
    link = StubLink(TVZ)
    yield worker, contexts(link, mac=MAC), link
    loop.close()


def send(worker, kind, cmd_id="c", **extra):
    cmd = {"type": kind, "device_mac": MAC, **extra}
    if cmd_id is not None:
        cmd["cmd_id"] = cmd_id
    asyncio.run(worker._handle_command(cmd))
    return replies(queued(worker))


def test_start_and_stop_answer_once_each_and_repeats_send_nothing(device, kit_log):
    worker, ctx, link = device
    # No context stored (never connected, or cleaned up since).
    assert send(worker, "start_notification") + send(worker, "stop_notification", cmd_id=None) == [
        ("c", MAC, False, "Not initialized"), (None, MAC, False, "Not initialized")]
    worker._data_ctxs[MAC] = ctx
    assert send(worker, "start_notification") == [("c", MAC, False, "Not initialized")]  # set-up not done
    assert send(worker, "stop_notification") == [("c", MAC, True, True)]  # stopped all the same
    ctx._init_completed = True
    assert send(worker, "start_notification") + send(worker, "start_notification") == [
        ("c", MAC, True, True), ("c", MAC, True, True)]
    assert send(worker, "stop_notification") + send(worker, "stop_notification") == [
        ("c", MAC, True, True), ("c", MAC, True, True)]
    assert link.names().count("start_streaming") == 1 and link.names().count("stop_streaming") == 1
    debug = [m for m in kit_log.messages("DEBUG", tag="Radiohive") if m.startswith("stop_notification")]
    assert debug == [f"stop_notification: stop_streaming {step}: {MAC}" for step in ("start", "done")] * 3

    # A start's reply names the stream it began, a repeat the one that flows; each start
    # begins one with a larger number.
    streams = []
    for kind in ("start_notification", "start_notification", "stop_notification", "start_notification"):
        asyncio.run(worker._handle_command({"type": kind, "device_mac": MAC, "cmd_id": kind}))
        streams += [m.get("stream") for m in queued(worker) if m["type"] == "command_result"]
    assert streams[0] == streams[1] == ctx._stream_serial - 1 and streams[2:] == [None, ctx._stream_serial]


def test_failed_starts_and_stops_answer_with_their_errors(device, kit_log):
    worker, ctx, link = device
    worker._data_ctxs[MAC] = ctx
    ctx._init_completed = True
    link.plan("start_streaming", RuntimeError("write refused"))
    link.plan("stop_streaming", RuntimeError("link lost"))
    assert send(worker, "start_notification") == [("c", MAC, False, "write refused")]
    send(worker, "start_notification")
    assert send(worker, "stop_notification") == [("c", MAC, False, "Stop stream Unknown fail: link lost")]
    assert kit_log.messages("ERROR", tag="Radiohive") == [f"_do_start_notification failed: {MAC}",
                                                          f"_do_stop_notification failed: {MAC}"]


def test_a_stop_that_does_not_end_is_answered_timeout_within_its_own_limit(device, kit_log, monkeypatch):
    worker, ctx, link = device
    monkeypatch.setattr(radiohive, "_STOP_STREAM_TIMEOUT_SECONDS", -1.7)  # the handler waits 2 s more
    worker._data_ctxs[MAC] = ctx
    ctx._init_completed = True
    send(worker, "start_notification")
    link.plan("stop_streaming", lambda *_: asyncio.sleep(30))
    began = time.monotonic()
    assert send(worker, "stop_notification") == [("c", MAC, False, "Timeout")]
    assert 0.25 < time.monotonic() - began < 5
    line = f"stop_notification: stop_streaming timed out: {MAC}"
    assert kit_log.messages("WARNING", tag="Radiohive") == [line]
    assert ("INFO", "corvix_controller", f"[Radiohive] {line}") in kit_log.lines()


def test_start_and_stop_are_refused_while_a_replay_feeds_the_context(device):
    worker, ctx, link = device
    worker._data_ctxs[MAC] = ctx
    ctx._init_completed = True
    worker._replay_controls[MAC] = {"paused": False, "stop": False}
    refused = ("c", MAC, False, "Error: replay running, stop the replay first")
    assert send(worker, "start_notification") + send(worker, "stop_notification") == [refused, refused]
    assert link.calls == [] and not ctx.isDataTransfering
