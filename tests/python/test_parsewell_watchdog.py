"""The watchdog's decisions on a stub link, where the simulated sensor cannot set the
stage: a restart whose stop or start fails, and a reconnect request for a link that
went down with no raw data left to wait in the queue."""

import asyncio
import time

import pytest

from parsewell_stub import TVZ, FakeClient, StubLink, contexts  # noqa: F401  (fixture)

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
