"""sensor.kitbag.RawQueue: the native raw notification queue behaves as queue.Queue does
for byte strings (each case runs against both), and its waits let other threads run; the
waits of the native queues, the parse-result queue's too, take any time-out."""

import queue
import threading
import time

import pytest

from sensor.kitbag import RawQueue
from sensor.parsewell import ParseResultQueue


@pytest.fixture(params=[RawQueue, queue.Queue], ids=["RawQueue", "queue.Queue"])
def kind(request):
    return request.param


def test_bounded_fifo_with_the_operations_of_queue_queue(kind):
    q = kind(2)
    assert (q.maxsize, q.qsize(), q.empty(), q.full()) == (2, 0, True, False)
    q.put(b"a")
    q.put_nowait(b"b")
    assert (q.qsize(), q.empty(), q.full()) == (2, False, True)
    with pytest.raises(queue.Full):
        q.put_nowait(b"c")
    with pytest.raises(queue.Full):
        q.put(b"c", block=False)
    started = time.monotonic()
    with pytest.raises(queue.Full):
        q.put(b"c", timeout=0.1)
    assert time.monotonic() - started >= 0.09
    assert (q.get(), q.get_nowait()) == (b"a", b"b")
    q.task_done()
    q.task_done()
    with pytest.raises(queue.Empty):
        q.get_nowait()
    with pytest.raises(queue.Empty):
        q.get(timeout=0.05)
    with pytest.raises(ValueError):
        q.get(timeout=-1)
    for item in (b"x", b"y"):
        q.put(item)
    q.get()
    q.task_done()
    q.get()
    q.task_done()
    q.join()  # every item done
    with pytest.raises(ValueError):
        q.task_done()
    unbounded = kind(0)
    for i in range(5000):
        unbounded.put_nowait(b"%d" % i)
    assert unbounded.qsize() == 5000 and not unbounded.full()


def test_items_are_copies_of_any_bytes_like_object_and_come_back_as_bytes():
    q = RawQueue(4)
    source = bytearray(b"abc")
    q.put(source)
    q.put(memoryview(b"defg")[1:3])
    source[0] = ord("z")
    assert q.get() == b"abc" and q.get() == b"ef"
    q.task_done()
    q.task_done()
    for bad in ("text", 5, None, [1, 2]):
        with pytest.raises(TypeError):
            q.put(bad)
    q.put(b"1")
    q.put(b"2")
    assert q.clear() == 2 and q.empty()
    q.join()  # cleared items count as done


def test_a_waiting_put_and_get_let_other_threads_run(kind):
    q = kind(1)
    q.put(b"first")
    got = []
    consumer = threading.Thread(target=lambda: (time.sleep(0.1), got.append(q.get())))
    consumer.start()
    q.put(b"second", timeout=5)  # waits for the consumer, which needs the interpreter
    consumer.join()
    assert got == [b"first"] and q.get_nowait() == b"second"
    producer = threading.Thread(target=lambda: (time.sleep(0.1), q.put(b"late")))
    producer.start()
    assert q.get() == b"late"  # no limit: waits as long as it takes
    producer.join()


@pytest.mark.parametrize("make, item", [(lambda: RawQueue(1), b"late"),
                                        (lambda: ParseResultQueue(1), [b"late"])], ids=["RawQueue", "ParseResultQueue"])
@pytest.mark.parametrize("timeout", [1e10, 1e300, float("inf")])
def test_a_wait_far_beyond_any_clock_waits_for_its_item(make, item, timeout):
    q = make()
    got = []
    consumer = threading.Thread(target=lambda: got.append(q.get(timeout=timeout)))
    consumer.start()
    consumer.join(0.2)
    assert consumer.is_alive() and got == []  # still waiting, not queue.Empty at once
    q.put(item)
    consumer.join(5)
    assert got == [item]
    q.put(item)
    with pytest.raises(queue.Full):
        q.put(item, timeout=0.05)  # the bounded wait is still bounded
    with pytest.raises(ValueError):
        q.get(timeout=float("nan"))
