"""The watchdog's decisions on a stub link, where the simulated sensor cannot set the
stage: a stalled decoder and the shedding of its oversized raw queue, a restart whose
stop or start fails, and a reconnect request for a link that went down with no raw data
left to wait in the queue."""

import asyncio
import queue
import re
import time

import pytest

from parsewell_stub import TVZ, FakeClient, StubLink, contexts  # noqa: F401  (fixture)
from sensor.kitbag import RawQueue

MAC = "AA:00:00:00:00:09"


@pytest.mark.parametrize("failing", ["stop_streaming", "start_streaming"])
def test_a_restart_with_a_failed_step_still_starts_or_says_the_stream_is_off(contexts, failing):
    link = StubLink(TVZ)
    link.plan(failing, RuntimeError("gone"))
    ctx = contexts(link, mac=MAC)
    errors = []
    ctx._on_error_callback = errors.append
    ctx._is_data_transfering = True
    jumped = time.time() - 6
    ctx._illegal_jump_start_time = jumped
    asyncio.run(ctx._restart_streaming())

    assert [n for n in link.names() if n.endswith("_streaming")] == ["stop_streaming", "start_streaming"]
    assert not ctx._is_restarting_stream
    warnings = ctx._log.messages("W")
    assert warnings[0] == f"Illegal package index jump persisted > 5s, restarting data notification for {MAC}"
    if failing == "stop_streaming":
        assert warnings[1].startswith(f"Stop before stream restart failed for {MAC}, starting again: ")
        assert ctx.isDataTransfering and ctx._illegal_jump_start_time is None and errors == []
    else:
        failure = f"Restart streaming failed for {MAC}: gone"
        assert ctx._log.messages("E") == [failure] and errors == [failure]
        assert not ctx.isDataTransfering and ctx._illegal_jump_start_time == pytest.approx(jumped)


def test_a_link_down_after_a_failed_command_asks_for_one_reconnect_with_the_raw_queue_empty(contexts):
    link = StubLink(TVZ)
    link.client = FakeClient(connected=False)
    link.last_command_failure_time = time.time() - 10
    ctx = contexts(link, mac=MAC)
    requests = []
    ctx._on_reconnect_request = lambda: requests.append(1)
    ctx._is_data_transfering = True
    ctx._disconnected_start_time = time.time() - 3.5
    for _ in range(3):
        ctx._watchdog_cycle()
    assert requests == [1] and ctx._reconnect_requested
    assert ctx._log.messages("W").count(
        f"Device disconnected after command failure, scheduling reconnect for {MAC}") == 1
    link.client = FakeClient(connected=True)  # the link is back: a later outage may ask again
    ctx._watchdog_cycle()
    assert not ctx._reconnect_requested and ctx._disconnected_start_time is None


RAW_QUEUES = {"queue.Queue": queue.Queue, "RawQueue": RawQueue}


def stalled(contexts, raw, waiting, silent_for):
    """A streaming context whose decoder made no progress for `silent_for` seconds while
    `waiting` raw notifications wait, with its own watchdog thread stopped, so that each
    cycle is the test's."""
    ctx = contexts(StubLink(TVZ), mac=MAC, buf=raw)
    ctx._stop_watchdog_thread()
    ctx._is_data_transfering = True
    for n in range(waiting):
        raw.put(bytes([n % 256]))
    ctx._concatDataBuffer.extend(b"\x55\x03\x01")
    ctx._last_progress_time = time.time() - silent_for
    return ctx


def stall_seconds(ctx):
    found = [re.fullmatch(r"Data parsing appears stalled: no progress for (\d+\.\d)s, raw_buf=(\d+), concat_buf=3",
                          line) for line in ctx._log.messages("W")]
    return [(float(m.group(1)), int(m.group(2))) for m in found if m]


@pytest.mark.parametrize("silent_for, warned", [(4.5, False), (5.3, True)])
def test_a_stall_is_warned_only_with_raw_data_waiting_past_five_seconds(contexts, silent_for, warned):
    raw = queue.Queue(2000)
    ctx = stalled(contexts, raw, 12, silent_for)
    ctx._watchdog_cycle()
    seconds = stall_seconds(ctx)
    if warned:
        assert len(seconds) == 1 and seconds[0][1] == 12 and silent_for <= seconds[0][0] < silent_for + 1
    else:
        assert seconds == []
    assert raw.qsize() == 12 and ctx._concatDataBuffer == b"\x55\x03\x01"  # a stall alone sheds nothing

    ctx._is_data_transfering = False  # not streaming: however old the silence, nothing is said
    ctx._last_progress_time = time.time() - 60
    ctx._watchdog_cycle()
    assert len(stall_seconds(ctx)) == len(seconds)


@pytest.mark.parametrize("kind", RAW_QUEUES.values(), ids=RAW_QUEUES.keys())
@pytest.mark.parametrize("waiting, shed", [(1500, False), (1501, True)])
def test_a_stall_over_1500_raw_items_sheds_them_and_the_concatenation_buffer(contexts, kind, waiting, shed):
    raw = kind(2000)
    ctx = stalled(contexts, raw, waiting, 6)
    before = time.time()
    ctx._watchdog_cycle()
    assert [n for _, n in stall_seconds(ctx)] == [waiting]
    shedding = [line for line in ctx._log.messages("W") if line.startswith("Raw buffer too large")]
    if not shed:
        assert shedding == [] and raw.qsize() == waiting and ctx._concatDataBuffer == b"\x55\x03\x01"
        return
    assert shedding == [f"Raw buffer too large ({waiting}), clearing to protect memory"]
    assert raw.empty() and ctx._concatDataBuffer == b"" and ctx._last_progress_time >= before
    raw.join()  # every item taken was marked done
    raw.put(b"\x01")  # new data after the shedding: the progress time is fresh, so no stall yet
    ctx._watchdog_cycle()
    assert len(stall_seconds(ctx)) == 1
