"""The worker's message publisher: the overload rule of _publish, the publisher
thread's routing and full-queue rules, and the shutdown drain, with small queues."""

from __future__ import annotations

import multiprocessing
import queue
import threading
import time

import pytest

import sensor.kitbag as kitbag
from kit_log import kit_log  # noqa: F401
from radiohive_support import drain, local_worker, queued, types, wait_until

THRESHOLD = 3


@pytest.fixture
def small_threshold(monkeypatch):
    monkeypatch.setattr(kitbag, "BLEAK_RESULT_QUEUE_MAXSIZE", THRESHOLD)


def msg(kind: str, n: int = 0) -> dict:
    return {"type": kind, "n": n}


# Each row: what is queued, what is published, what the queue then holds (type, n).
OVERLOAD = [
    pytest.param([msg("devices", i) for i in range(3)], msg("devices", 9),
                 [("devices", 0), ("devices", 1), ("devices", 2), ("devices", 9)], id="at-threshold-queued"),
    pytest.param([msg("devices", i) for i in range(4)], msg("error", 9),
                 [("devices", 0), ("devices", 1), ("devices", 2), ("devices", 3)], id="droppable-discarded"),
    pytest.param([msg("devices", 0), msg("state_changed", 1), msg("error", 2), msg("error", 3)],
                 msg("state_changed", 9),
                 [("state_changed", 1), ("error", 2), ("error", 3), ("state_changed", 9)],
                 id="important-discards-droppable-oldest"),
    pytest.param([msg("sigframe", 0), msg("devices", 1), msg("sigframe", 2), msg("error", 3)],
                 msg("power_changed", 9),
                 [("sigframe", 0), ("devices", 1), ("sigframe", 2), ("error", 3), ("power_changed", 9)],
                 id="important-never-discards-data"),
    pytest.param([msg("command_result", 0), msg("devices", 1), msg("error", 2), msg("error", 3)],
                 msg("power_changed", 9),
                 [("command_result", 0), ("devices", 1), ("error", 2), ("error", 3), ("power_changed", 9)],
                 id="important-oldest-stays-in-place"),
]


@pytest.mark.parametrize("before, published, after", OVERLOAD)
def test_overload_rule(small_threshold, kit_log, before, published, after):
    worker = local_worker()
    for m in before:
        worker._msg_queue.put(m)
    fields = {k: v for k, v in published.items() if k != "type"}
    worker._publish(published["type"], **fields)
    assert [(m["type"], m["n"]) for m in queued(worker)] == after
    assert kit_log.messages(tag="Radiohive") == []


def test_a_data_producer_waits_while_overloaded_unless_exiting(small_threshold):
    worker = local_worker()
    for i in range(5):
        worker._msg_queue.put(msg("devices", i))
    done = threading.Event()
    producer = threading.Thread(target=lambda: (worker._publish("sigframe", n=9), done.set()))
    producer.start()
    assert not done.wait(0.2)  # held: 5 queued
    worker._msg_queue.get_nowait()
    assert not done.wait(0.1)  # 4 still above 3
    worker._msg_queue.get_nowait()
    assert done.wait(5)
    producer.join()
    assert types(queued(worker))[-1] == "sigframe"

    for i in range(5):
        worker._msg_queue.put(msg("devices", i))
    worker._should_exit = True
    worker._publish("sigframe", n=10)  # appended at once
    assert worker._msg_queue.qsize() == 6


def test_a_message_is_its_type_then_its_fields_in_order():
    worker = local_worker()
    worker._publish("command_result", cmd_id=None, device_mac="AA", success=False, result="x")
    [m] = queued(worker)
    assert list(m.items()) == [("type", "command_result"), ("cmd_id", None), ("device_mac", "AA"),
                               ("success", False), ("result", "x")]


def test_a_failing_publish_is_logged_and_swallowed(kit_log):
    worker = local_worker()
    worker._msg_queue = None
    worker._publish("devices", devices=[])
    assert kit_log.messages("ERROR", tag="Radiohive") == ["Unexpected error"]


# --- the publisher thread ------------------------------------------------------------------------

def run_publisher(worker):
    thread = threading.Thread(target=worker._publisher_loop, name="RadiohivePublisher", daemon=True)
    thread.start()
    return thread


def stop_publisher(worker, thread):
    worker._should_exit = True
    thread.join(5)
    assert not thread.is_alive()


def process_queue(size: int = 0):
    """The host's kind of data queue, which the publisher writes into itself."""
    return multiprocessing.get_context("spawn").Queue(size)


DATA_QUEUES = [pytest.param(queue.Queue, id="thread-queue"), pytest.param(process_queue, id="process-queue")]


@pytest.mark.parametrize("data_queue", DATA_QUEUES)
def test_routing_by_type(data_queue):
    worker = local_worker()
    worker.data_queue = data_queue()
    for kind in ("backend_info", "sigframe", "devices", "error", "sigframe", "state_changed"):
        worker._publish(kind)
    thread = run_publisher(worker)
    wait_until(lambda: worker._msg_queue.qsize() == 0)
    stop_publisher(worker, thread)
    assert types(drain(worker.result_queue)) == ["backend_info", "devices", "error", "state_changed"]
    assert types(drain(worker.data_queue)) == ["sigframe", "sigframe"]


def test_a_full_result_queue_loses_droppable_messages_and_retries_important_ones(kit_log):
    worker = local_worker(result_size=1)
    worker.result_queue.put(msg("filler"))
    worker._publish("error", message="lost")
    worker._publish("state_changed", state="Connected")
    thread = run_publisher(worker)
    # The error meets the full queue and is dropped; the state waits its turn.
    wait_until(lambda: kit_log.messages("WARNING", tag="Radiohive"), timeout=5)
    assert worker.result_queue.get_nowait()["type"] == "filler"
    got = wait_until(lambda: drain(worker.result_queue), timeout=5)
    stop_publisher(worker, thread)
    assert types(got) == ["state_changed"]
    assert kit_log.messages("WARNING", tag="Radiohive") == ["Result queue is full, dropping message: "]


@pytest.mark.parametrize("data_queue", DATA_QUEUES)
def test_replies_pass_a_full_data_queue_and_no_data_is_lost(data_queue):
    worker = local_worker()
    worker.data_queue = data_queue(2)
    for i in range(5):
        worker._publish("sigframe", n=i)
    worker._publish("command_result", cmd_id="c1")
    thread = run_publisher(worker)
    reply = worker.result_queue.get(timeout=2)  # while the data queue stays full
    assert reply["cmd_id"] == "c1" and worker.data_queue.full()
    data = []
    while len(data) < 5:
        data.append(worker.data_queue.get(timeout=5)["n"])
    stop_publisher(worker, thread)
    assert data == [0, 1, 2, 3, 4]


def test_data_written_into_a_process_queue_keeps_its_order_bound_and_frames():
    data = process_queue(3)
    worker = local_worker()
    worker.data_queue = data
    big = bytes(range(256)) * 12_000  # larger than the pipe: the write waits for the reader
    for n in range(6):
        worker._publish("sigframe", n=n, blob=big if n == 2 else b"x")
    thread = run_publisher(worker)
    got = []
    while len(got) < 6:
        got.append(data.get(timeout=5))
    assert data._thread is None  # all written by the publisher, none by the queue's feeder thread
    # Once the queue's own feeder carries something, later data goes behind it.
    data.put({"type": "sigframe", "n": 6})
    worker._publish("sigframe", n=7)
    got += [data.get(timeout=5), data.get(timeout=5)]
    stop_publisher(worker, thread)
    assert [m["n"] for m in got] == list(range(8))
    assert got[2]["blob"] == big and got[3]["blob"] == b"x"
    assert data.empty() and data.qsize() == 0  # every slot taken by a write was given back by a read
    data.close()
    data.join_thread()


def test_data_held_for_room_is_dropped_when_the_worker_exits():
    worker = local_worker(data_size=1)
    worker._publish("sigframe", n=0)
    worker._publish("sigframe", n=1)
    thread = run_publisher(worker)
    wait_until(lambda: worker.data_queue.full() and worker._msg_queue.qsize() == 0)
    worker._publish("backend_info")
    stop_publisher(worker, thread)
    assert [m["n"] for m in drain(worker.data_queue)] == [0]
    assert types(drain(worker.result_queue)) == ["backend_info"]


# --- the shutdown drain -----------------------------------------------------------------------

def test_the_drain_routes_what_is_left():
    worker = local_worker(data_size=1)
    worker._flush_msg_queue()  # empty: nothing
    for kind in ("sigframe", "devices", "sigframe", "command_result"):
        worker._publish(kind)
    worker._flush_msg_queue()
    assert types(drain(worker.result_queue)) == ["devices", "command_result"]
    assert len(drain(worker.data_queue)) == 1  # the second found no room


def test_the_drain_with_a_full_result_queue_drops_and_warns(kit_log):
    worker = local_worker(result_size=1)
    worker.result_queue.put(msg("filler"))
    worker._shutdown_deadline = time.monotonic()  # no time left to wait for room
    for n in range(3):
        worker._publish("state_changed", n=n)
    worker._flush_msg_queue()
    assert queued(worker) == []
    assert kit_log.messages("WARNING", tag="Radiohive") == [
        "Result queue full, trying to drop one old droppable message"] * 3
