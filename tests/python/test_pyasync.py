"""The coroutine bridge: C++20 coroutines that asyncio drives like native coroutines, and that
await any asyncio awaitable themselves."""

import asyncio
import collections.abc
import ctypes
import gc
import inspect
import signal
import sys
import threading
import time
import traceback
import types
import weakref

import pytest

from sensor import _pyasync_probe as probe


class Script:
    """Awaitable whose iterator yields `yields` one by one and returns `result`. It records what
    is sent in, answers a thrown Exception by yielding "recovered", and notes being closed."""

    def __init__(self, *yields, result="done"):
        self.yields, self.result = yields, result
        self.sent, self.thrown, self.closed = [], [], False

    def __await__(self):
        try:
            for value in self.yields:
                try:
                    self.sent.append((yield value))
                except Exception as error:
                    self.thrown.append(error)
                    self.sent.append((yield "recovered"))
            return self.result
        except GeneratorExit:
            self.closed = True
            raise


class Later:
    """An awaitable that is not a coroutine object: resolves to `value` after a short sleep."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return asyncio.sleep(0.001, result=self.value).__await__()


async def failing(error):
    await asyncio.sleep(0)
    raise error


def releases():
    return probe.guard_releases()


def wait_until(condition, timeout=2.0):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.005)
    return condition()


# ---- The coroutine protocol, driven by hand --------------------------------------------------


def test_looks_like_a_native_coroutine():
    coroutine = probe.returns_after(Script("a"), 1)
    assert isinstance(coroutine, probe.Coroutine) and probe.is_bridge_coroutine(coroutine)
    assert not probe.is_bridge_coroutine(Later(1)) and not probe.is_bridge_coroutine(None)
    assert isinstance(coroutine, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coroutine) and inspect.isawaitable(coroutine)
    assert coroutine.__name__ == "returnsAfter"
    assert coroutine.__qualname__.endswith("::returnsAfter")
    assert "returnsAfter" in repr(coroutine)
    assert coroutine.cr_await is None and not coroutine.cr_running
    assert coroutine.send(None) == "a"
    assert coroutine.cr_await is not None
    coroutine.__name__ = "renamed"
    assert coroutine.__name__ == "renamed"
    with pytest.raises(TypeError):
        coroutine.__qualname__ = 3
    coroutine.close()


def test_values_pass_through_in_both_directions():
    script = Script("a", "b", result=7)
    coroutine = probe.awaits(script)
    assert coroutine.send(None) == "a"
    assert coroutine.send(1) == "b"
    with pytest.raises(StopIteration) as stop:
        coroutine.send(2)
    assert stop.value.value == 7
    assert script.sent == [1, 2]


def test_await_iterator_follows_the_same_protocol():
    wrapper = probe.returns_after(Script("a", "b"), "end").__await__()
    assert iter(wrapper) is wrapper
    assert next(wrapper) == "a"
    assert wrapper.send(None) == "b"
    with pytest.raises(StopIteration) as stop:
        next(wrapper)
    assert stop.value.value == "end"


@pytest.mark.parametrize(
    "throw",
    [
        lambda c: c.throw(ValueError("boom")),
        lambda c: c.throw(ValueError, "boom"),
        lambda c: c.throw(ValueError, ValueError("boom"), None),
        lambda c: c.__await__().throw(ValueError("boom")),
    ],
    ids=["instance", "class-and-value", "three-arguments", "through-await-iterator"],
)
def test_throw_reaches_the_awaited_iterator(throw):
    script = Script("a", result=3)
    coroutine = probe.awaits(script)
    assert coroutine.send(None) == "a"
    assert throw(coroutine) == "recovered"
    assert [str(e) for e in script.thrown] == ["boom"] and type(script.thrown[0]) is ValueError
    with pytest.raises(StopIteration) as stop:
        coroutine.send("after")
    assert stop.value.value == 3 and script.sent == ["after"]


def test_throw_with_a_traceback_keeps_it():
    try:
        raise KeyError("k")
    except KeyError as caught:
        error, tb = caught, caught.__traceback__
    coroutine = probe.awaits(Script("a"))
    with pytest.raises(KeyError) as raised:
        coroutine.throw(KeyError, error, tb)
    assert raised.value is error
    assert "test_throw_with_a_traceback_keeps_it" in "".join(traceback.format_tb(raised.tb))


def started(coroutine):
    coroutine.send(None)
    return coroutine


def finished(coroutine):
    with pytest.raises(StopIteration):
        coroutine.send(None)
    return coroutine


@pytest.mark.parametrize(
    "make, act, error, message",
    [
        (lambda: probe.returns_after(0, 1), lambda c: c.send(5), TypeError, "non-None value"),
        (lambda: finished(probe.awaits(Script())), lambda c: c.send(None), RuntimeError,
         "cannot reuse already awaited coroutine"),
        (lambda: finished(probe.awaits(Script())), lambda c: c.throw(KeyError()), RuntimeError,
         "cannot reuse already awaited coroutine"),
        (lambda: started(probe.awaits(Script("a"))), lambda c: c.throw(42), TypeError,
         "deriving from BaseException"),
        (lambda: started(probe.awaits(Script("a"))), lambda c: c.throw(KeyError(), 1), TypeError,
         "separate value"),
        (lambda: started(probe.awaits(Script("a"))), lambda c: c.throw(KeyError, None, 1),
         TypeError, "traceback"),
        (lambda: probe.awaits(42), lambda c: c.send(None), TypeError,
         "can't be used in 'await' expression"),
        (lambda: probe.awaits(started(probe.awaits(Script("a", "b")))), lambda c: c.send(None),
         RuntimeError, "being awaited already"),
    ],
    ids=["send-value-first", "send-after-end", "throw-after-end", "throw-non-exception",
         "throw-instance-and-value", "throw-bad-traceback", "not-awaitable", "awaited-twice"],
)
def test_protocol_misuse_is_refused(make, act, error, message):
    coroutine = make()
    with pytest.raises(error, match=message):
        act(coroutine)
    coroutine.close()


def test_throw_into_an_unstarted_coroutine_ends_it_without_running_the_body():
    before = releases()
    coroutine = probe.guarded(0, 1)
    with pytest.raises(KeyError):
        coroutine.throw(KeyError("early"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coroutine.send(None)
    assert releases() == before


def test_reentrant_send_is_refused():
    seen = []

    class Reenter:
        def __await__(self):
            seen.append(outer.cr_running)
            outer.send(None)
            yield

    outer = probe.awaits(Reenter())
    with pytest.raises(ValueError, match="coroutine already executing"):
        outer.send(None)
    assert seen == [True]


def test_close_throws_generator_exit_in_and_unwinds_the_frame():
    script = Script("a")
    coroutine = started(probe.guarded(script, 1))
    before = releases()
    assert coroutine.close() is None
    assert script.closed and releases() == before + 1
    assert coroutine.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coroutine.send(None)


def test_close_of_unstarted_and_finished_coroutines_is_quiet(recwarn):
    before = releases()
    probe.guarded(0, 1).close()
    finished(probe.awaits(Script())).close()
    assert releases() == before
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_close_fails_when_the_body_ignores_generator_exit():
    coroutine = started(probe.retries(lambda: Script("again"), 2))
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coroutine.close()
    assert coroutine.close() is None  # the last attempt lets GeneratorExit out


def test_dropping_a_suspended_coroutine_closes_it():
    script = Script("a")
    coroutine = started(probe.guarded(script, 1))
    before = releases()
    del coroutine
    assert script.closed and releases() == before + 1


def test_dropping_an_unstarted_coroutine_warns_and_runs_nothing():
    before = releases()
    with pytest.warns(RuntimeWarning, match="coroutine '.*guarded' was never awaited"):
        probe.guarded(0, 1)
        gc.collect()
    assert releases() == before


# ---- Under asyncio -----------------------------------------------------------------------------


async def via_create_task(coroutine):
    return await asyncio.get_running_loop().create_task(coroutine)


async def via_ensure_future(coroutine):
    return await asyncio.ensure_future(coroutine)


async def via_gather(coroutine):
    return (await asyncio.gather(coroutine))[0]


async def via_wait_for(coroutine):
    return await asyncio.wait_for(coroutine, 5)


async def via_await(coroutine):
    return await coroutine


@pytest.mark.parametrize(
    "drive", [via_create_task, via_ensure_future, via_gather, via_wait_for, via_await]
)
@pytest.mark.parametrize("value", [42, None, (1, 2), (), ValueError("a value, not raised")])
def test_result_reaches_every_driver(drive, value):
    assert asyncio.run(drive(probe.returns_after(0.001, value))) is value


def test_asyncio_run_takes_a_bridge_coroutine():
    assert asyncio.run(probe.returns_after(0, "ran")) == "ran"


def test_awaits_every_kind_of_awaitable():
    async def python_coroutine():
        await asyncio.sleep(0)
        return "python"

    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_later(0.005, future.set_result, "future")
        task = loop.create_task(asyncio.sleep(0.001, result="task"))
        awaitables = [future, task, python_coroutine(), probe.returns_after(0, "bridge"),
                      Later("custom"), asyncio.sleep(0, result="sleep"), generator_coroutine()]
        return await probe.awaits_each(awaitables)

    @types.coroutine
    def generator_coroutine():
        yield
        return "generator"

    assert asyncio.run(main()) == [
        "future", "task", "python", "bridge", "custom", "sleep", "generator"]


def test_results_convert_from_cpp_values():
    assert asyncio.run(probe.sums([Later(2), probe.returns_after(0, 40)])) == 42


def test_nested_bridge_coroutines_await_each_other():
    before = releases()
    assert asyncio.run(probe.nested(200, 0.001, "deep")) == "deep"
    assert asyncio.run(probe.awaits(probe.awaits(probe.returns_after(0, "two")))) == "two"
    assert releases() == before + 200


def test_many_coroutines_at_once():
    async def main():
        coroutines = [probe.returns_after(0.001 * (i % 5), i) for i in range(1000)]
        return await asyncio.gather(*coroutines)

    assert asyncio.run(main()) == list(range(1000))


def test_task_introspection_works():
    async def main():
        task = asyncio.get_running_loop().create_task(probe.returns_after(0.01, 1))
        await asyncio.sleep(0)
        assert "returnsAfter" in repr(task)
        assert task.get_stack() == []
        return await task

    assert asyncio.run(main(), debug=True) == 1


# ---- Exceptions --------------------------------------------------------------------------------


def test_python_exception_from_the_body_keeps_type_message_and_traceback():
    error = KeyError("from C++")
    with pytest.raises(KeyError) as raised:
        asyncio.run(probe.raises_after(0.001, error))
    assert raised.value is error and raised.value.args == ("from C++",)
    assert raised.value.__traceback__ is not None


def test_exception_of_an_awaited_python_coroutine_crosses_cpp_unchanged():
    error = LookupError("deep")
    with pytest.raises(LookupError) as raised:
        asyncio.run(probe.awaits(probe.awaits(failing(error))))
    assert raised.value is error
    assert "failing" in "".join(traceback.format_tb(raised.tb))


@pytest.mark.parametrize(
    "caught, raised, outcome",
    [(LookupError, KeyError("k"), "caught"), (KeyError, ValueError("v"), ValueError)],
    ids=["matching", "other"],
)
def test_cpp_catches_a_python_exception(caught, raised, outcome):
    coroutine = probe.catches(failing(raised), caught, "caught")
    if outcome == "caught":
        assert asyncio.run(coroutine) == "caught"
    else:
        with pytest.raises(outcome):
            asyncio.run(coroutine)


@pytest.mark.parametrize(
    "kind, error",
    [("runtime_error", RuntimeError), ("invalid_argument", ValueError),
     ("out_of_range", IndexError)],
)
def test_cpp_exceptions_are_translated(kind, error):
    with pytest.raises(error, match="^native trouble$"):
        asyncio.run(probe.raises_cpp_after(0, kind, "native trouble"))


def test_stop_iteration_leaving_the_body_becomes_runtime_error():
    coroutine = probe.raises_after(Script("a"), StopIteration("inner"))
    coroutine.send(None)
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as raised:
        coroutine.send(None)
    assert isinstance(raised.value.__cause__, StopIteration)


@pytest.mark.parametrize("then_await", [True, False], ids=["at-await", "at-return"])
def test_python_error_left_set_by_cpp_surfaces_as_system_error(then_await):
    async def main():
        future = asyncio.get_running_loop().create_future()
        await probe.leaves_error_set(future, then_await)

    with pytest.raises(SystemError, match="left a Python error set") as raised:
        asyncio.run(main())
    assert isinstance(raised.value.__cause__, ValueError)


# ---- Cancellation and time-outs ----------------------------------------------------------------


async def start(coroutine):
    task = asyncio.get_running_loop().create_task(coroutine)
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    return task


def test_cancel_at_a_suspension_point_ends_the_task_cancelled():
    received = []

    async def inner():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            received.append("cancelled")
            raise

    async def main():
        task = await start(probe.guarded(inner(), "never"))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    before = releases()
    assert asyncio.run(main()).cancelled()
    assert received == ["cancelled"] and releases() == before + 1


def test_cancel_unwinds_a_chain_of_bridge_coroutines():
    async def main():
        task = await start(probe.nested(30, 10, "never"))
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return task

    before = releases()
    assert asyncio.run(main()).cancelled()
    assert releases() == before + 30


def test_cpp_may_swallow_cancellation():
    async def main():
        task = await start(probe.catches_cancel(10, "survived"))
        task.cancel()
        return await task, task.cancelled()

    assert asyncio.run(main()) == ("survived", False)


def test_wait_for_times_out_and_cancels_at_the_suspension_point():
    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(probe.guarded(10, "never"), 0.02)

    before = releases()
    asyncio.run(main())
    assert releases() == before + 1


def test_abandoned_pending_task_is_collected():
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!"
    future = loop.create_future()
    task = loop.create_task(probe.guarded(future, "never"))
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()
    before = releases()
    watch = weakref.ref(future)
    del task, future
    gc.collect()
    assert watch() is None and releases() == before + 1


async def awaits_in_python(awaitable):
    return await awaitable


async def keeps_its_task(future):
    task = asyncio.current_task()  # noqa: F841  (released as the frame closes)
    await future


@pytest.mark.parametrize(
    "make, cleanups",
    [
        (lambda future: probe.guarded(probe.keeps_across(asyncio.current_task, future), None), 2),
        (lambda future: awaits_in_python(probe.keeps_across(asyncio.current_task, future)), 1),
        (lambda future: probe.native_returns_after(probe.keeps_across(asyncio.current_task, future), None), 1),
        (lambda future: probe.guarded(keeps_its_task(future), None), 1),
    ],
    ids=["bridge-in-bridge", "bridge-in-python", "bridge-in-native-twin", "python-in-bridge"],
)
def test_a_dropped_task_whose_inner_coroutine_holds_it_is_closed_quietly(make, cleanups):
    # The inner coroutine is made first, so the collector closes it first (no collection
    # in between reorders them); as it closes it lets the task go, whose outer coroutine
    # is then closed while the inner close runs. A task's future that is done has handed
    # its wake-up to the loop, which is closed: the inner coroutine is all that holds the task.
    gc.collect()  # what earlier tests left: an unclosed loop reports itself as collected
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    gc.disable()
    try:
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!"
        future = loop.create_future()
        task = loop.create_task(make(future))
        loop.run_until_complete(asyncio.sleep(0))
        future.set_result(None)
        loop.close()
        before = releases()
        watch = weakref.ref(task)
        del task, future
        gc.collect()
    finally:
        gc.enable()
        sys.unraisablehook = hook
    assert [(u.object, u.exc_value) for u in unraisable] == []
    assert watch() is None and releases() == before + cleanups


# ---- Loops on other threads --------------------------------------------------------------------


@pytest.fixture
def loop_thread():
    loop, thread = probe.start_loop_thread("pyasync-test-loop")
    yield loop, thread
    assert probe.stop_loop_thread(loop, thread, 2.0)
    loop.close()


async def current_thread_name():
    await asyncio.sleep(0)
    return threading.current_thread().name


def test_loop_thread_is_named_daemon_and_runs_work(loop_thread):
    loop, thread = loop_thread
    assert thread in threading.enumerate()
    assert thread.name == "pyasync-test-loop" and thread.daemon
    future = probe.post_to_loop(loop, probe.awaits(current_thread_name()))
    assert future.result(2) == "pyasync-test-loop"
    assert wait_until(loop.is_running)


@pytest.mark.parametrize("caller", ["main", "worker"])
def test_run_coroutine_threadsafe_from_another_thread(loop_thread, caller):
    loop, _ = loop_thread
    results = []

    def submit():
        future = asyncio.run_coroutine_threadsafe(probe.returns_after(0.005, "posted"), loop)
        results.append(future.result(2))

    if caller == "main":
        submit()
    else:
        worker = threading.Thread(target=submit)
        worker.start()
        worker.join(2)
    assert results == ["posted"]


def test_post_to_loop_refuses_what_is_not_a_coroutine(loop_thread):
    loop, _ = loop_thread
    with pytest.raises(TypeError, match="coroutine object is required"):
        probe.post_to_loop(loop, Later(1))


@pytest.mark.parametrize(
    "work, expected",
    [
        (lambda: probe.returns_after(0.005, "bridge"), "bridge"),
        (lambda: current_thread_name(), "pyasync-test-loop"),
        (lambda: Later("awaitable"), "awaitable"),
    ],
    ids=["bridge", "python", "awaitable"],
)
def test_run_on_loop_returns_the_result(loop_thread, work, expected):
    assert probe.run_on_loop(loop_thread[0], work(), 2) == expected


@pytest.mark.parametrize(
    "work, error",
    [
        (lambda: probe.raises_after(0, KeyError("k")), KeyError),
        (lambda: failing(LookupError("l")), LookupError),
        (lambda: 42, TypeError),
    ],
    ids=["bridge", "python", "not-awaitable"],
)
def test_run_on_loop_raises_the_error(loop_thread, work, error):
    with pytest.raises(error):
        probe.run_on_loop(loop_thread[0], work(), 2)


def test_run_on_loop_waits_without_the_gil(loop_thread):
    counting, ticks = threading.Event(), []

    def count():
        while not counting.is_set():
            ticks.append(1)
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.01)
        before = len(ticks)
        assert probe.run_on_loop(loop_thread[0], probe.returns_after(0.1, "slept"), 2) == "slept"
        during = len(ticks) - before
    finally:
        counting.set()
        counter.join()
    assert during > 10


@pytest.mark.parametrize("cancel, outcome", [(True, "cancelled"), (False, "finished")])
def test_run_on_loop_time_out(loop_thread, cancel, outcome):
    log = []

    async def slow():
        try:
            await asyncio.sleep(0.15)
            log.append("finished")
        except asyncio.CancelledError:
            log.append("cancelled")
            raise

    with pytest.raises(TimeoutError):
        probe.run_on_loop(loop_thread[0], slow(), 0.02, cancel_on_timeout=cancel)
    assert wait_until(lambda: log)
    assert log == [outcome]


def test_run_on_loop_from_the_loops_own_thread_times_out(loop_thread):
    loop, _ = loop_thread
    outcome, done = [], threading.Event()

    def blocking_call():
        try:
            outcome.append(probe.run_on_loop(loop, probe.returns_after(0, "late"), 0.05))
        except TimeoutError:
            outcome.append("timed out")
        done.set()

    loop.call_soon_threadsafe(blocking_call)
    assert done.wait(2) and outcome == ["timed out"]
    # Let the loop start (and cancel) the abandoned work before the fixture stops it.
    assert probe.run_on_loop(loop, asyncio.sleep(0.01, result="idle"), 2) == "idle"


def test_run_on_loop_is_interrupted_by_a_signal(loop_thread):
    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        raise Interrupted

    log = []

    async def endless():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            log.append("cancelled")
            raise

    previous = signal.signal(signal.SIGUSR1, interrupt)
    try:
        timer = threading.Timer(0.02, signal.pthread_kill, (threading.main_thread().ident,
                                                             signal.SIGUSR1))
        timer.start()
        with pytest.raises(Interrupted):
            probe.run_on_loop(loop_thread[0], endless(), 5)
        timer.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert wait_until(lambda: log) and log == ["cancelled"]


def test_run_on_a_closed_loop_fails_at_once(recwarn):
    loop = asyncio.new_event_loop()
    loop.close()
    with pytest.raises(RuntimeError, match="closed"):
        probe.run_on_loop(loop, Later(1), 1)
    gc.collect()
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_stop_loop_thread_ends_the_thread():
    loop, thread = probe.start_loop_thread("pyasync-short-lived", body=probe.run_loop)
    assert probe.run_on_loop(loop, probe.returns_after(0, 1), 2) == 1
    assert probe.stop_loop_thread(loop, thread, 2.0)
    assert not thread.is_alive() and not loop.is_running()
    loop.close()


def test_a_shutdown_completes_the_future_of_a_task_that_ended_just_before_it():
    """A task that ends in the loop round the shutdown starts in is no longer among the
    tasks to wait for, but its done callbacks, which complete a caller's future on another
    thread, are still to run: the loop stops after them."""
    loop, thread = probe.start_loop_thread("pyasync-shutdown")
    gate = threading.Event()
    loop.call_soon_threadsafe(gate.wait, 2)  # holds the loop until both are posted

    async def at_once():
        return 7

    future = probe.post_to_loop(loop, at_once())
    probe.request_loop_shutdown(loop, 1.0)
    gate.set()
    thread.join(2)
    assert not thread.is_alive()
    loop.close()
    assert future.result(timeout=0) == 7


# ---- References ----------------------------------------------------------------------------------


class Sentinel:
    pass


def test_no_references_leak_across_thousands_of_runs():
    sentinel = Sentinel()
    error_payload = Sentinel()
    runs = 2000

    async def one_round(i):
        if i % 4 == 0:
            assert await probe.returns_after(0, sentinel) is sentinel
        elif i % 4 == 1:
            try:
                await probe.raises_after(0, KeyError(error_payload))
            except KeyError:
                pass
        elif i % 4 == 2:
            assert await probe.catches(failing(ValueError(sentinel)), ValueError, sentinel) is sentinel
        else:
            task = await start(probe.guarded(10, sentinel))
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
        coroutine = probe.returns_after(Script(sentinel), sentinel)
        coroutine.send(None)
        coroutine.close()

    async def many():
        for i in range(runs):
            await one_round(i)

    asyncio.run(many())  # warm up caches
    gc.collect()
    references = sys.getrefcount(sentinel), sys.getrefcount(error_payload)
    objects = len(gc.get_objects())
    asyncio.run(many())
    gc.collect()
    assert (sys.getrefcount(sentinel), sys.getrefcount(error_payload)) == references
    assert len(gc.get_objects()) - objects < runs // 20


def test_results_and_arguments_are_released():
    argument, result = Sentinel(), Sentinel()
    arg_ref, result_ref = weakref.ref(argument), weakref.ref(result)

    async def main():
        assert await probe.returns_after(Later(argument), result) is result

    asyncio.run(main())
    del argument, result
    gc.collect()
    assert arg_ref() is None and result_ref() is None


# ---- The cycle collector ---------------------------------------------------------------------


class Holder:
    """Keeps the task of a coroutine that has it as an argument, as a device keeps its tasks."""


class Finalizable:
    finalized = False

    def __del__(self):
        self.finalized = True


RELAY = probe.Relay()  # outlives the coroutines of its method, whose frames only refer to it


def collector_clear(obj):
    """Calls the type's tp_clear on `obj`, as the collector does to break a cycle."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    tp_clear = 51
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), tp_clear))(obj)


@pytest.mark.parametrize(
    "make",
    [
        lambda future, holder, borrowed: probe.returns_after(future, holder),
        lambda future, holder, borrowed: RELAY.returns_after(future, holder),
        lambda future, holder, borrowed: probe.keeps_across(asyncio.current_task, future),
        lambda future, holder, borrowed: probe.returns_after_borrowing(future, borrowed, holder),
    ],
    ids=["argument", "argument-of-a-method", "local", "argument-beside-a-borrowed-one"],
)
def test_a_task_in_a_cycle_through_its_frame_is_collected(make):
    # Held only by this function's variable, which the collector cannot see: were the frame's
    # borrowed reference counted as the frame's own, the collector would take the object for
    # garbage and finalize it alive.
    borrowed = Finalizable()
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!"
    future, holder = loop.create_future(), Holder()
    holder.task = loop.create_task(make(future, holder, borrowed))
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()
    watch = weakref.ref(holder.task)
    del future, holder
    gc.collect()
    assert watch() is None
    assert not borrowed.finalized


def test_a_suspended_coroutine_cleared_by_the_collector_lets_its_frame_go():
    kept = Sentinel()
    watch = weakref.ref(kept)
    coroutine = started(probe.keeps_across(lambda: kept, Script("a")))
    del kept  # now only the local holds it
    before = releases()
    assert collector_clear(coroutine) == 0
    assert watch() is None and releases() == before + 1
    assert coroutine.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coroutine.send(None)
    del coroutine


@pytest.mark.parametrize(
    "during",
    [
        lambda coroutine: gc.collect(),
        collector_clear,
        lambda coroutine: finished(probe.keeps_across(Sentinel, Script())),
    ],
    ids=["collect", "clear", "another-body-with-locals"],
)
def test_a_running_body_keeps_its_arguments_and_locals(during):
    value = Sentinel()
    coroutine = probe.calls_during(lambda: during(coroutine), value)
    assert asyncio.run(coroutine) == (value, value)


def test_a_local_outside_a_coroutine_body_is_refused():
    with pytest.raises(RuntimeError, match="outside the body of a bridge coroutine"):
        probe.make_local_outside_body()


def test_a_native_coroutine_hands_on_everything_of_the_bridge_one():
    import inspect
    import warnings

    native = probe.native_returns_after(0.001, "value")
    assert inspect.iscoroutine(native) and native.__qualname__.endswith("returnsAfter")
    assert asyncio.run(native) == "value"

    async def cancelled():
        task = asyncio.ensure_future(probe.native_returns_after(3600, None))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.native_returns_after(0, None)
        gc.collect()
    assert [str(w.message) for w in caught] == [
        f"coroutine '{native.__qualname__}' was never awaited"]
