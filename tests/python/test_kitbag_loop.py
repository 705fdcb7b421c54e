"""The kitbag loop and the calls across event loops.

The kitbag state is process-wide and never resets (the loop is chosen once, shutdown
stays shut), so every case runs in a fresh interpreter. Log lines are seen through the
interpreter's logging, where the kit's common channel propagates to."""

import os
import subprocess
import sys
import textwrap

import pytest

import sensor

# The package under test, wherever this run imports it from.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sensor.__file__)))

PRELUDE = """
import asyncio, logging, sys, threading, time
class _Lines(logging.Handler):
    def emit(self, record):
        print("LOG", record.levelname, record.getMessage(), flush=True)
        if record.exc_text or record.exc_info:
            print("TRACEBACK", flush=True)
logging.getLogger().addHandler(_Lines())
logging.getLogger().setLevel(logging.DEBUG)
from sensor import kitbag
def loop_threads():
    return [t for t in threading.enumerate() if t.name == "Fleetdesk event"]
"""


def run(code, timeout=30, stderr=""):
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_ROOT
    result = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=env,
                            capture_output=True, text=True, timeout=timeout, cwd="/")
    assert result.returncode == 0, result.stderr
    if stderr is not None:
        assert result.stderr == stderr
    return result.stdout.splitlines()


def errors(lines):
    return [line[len("LOG ERROR "):] for line in lines if line.startswith("LOG ERROR ")]


def test_results_come_back_and_nothing_is_logged():
    out = run("""
        async def work(x):
            await asyncio.sleep(0.01)
            return x * 2
        print("sync", kitbag.sync_call(work(21)))
        async def caller():
            return await kitbag.async_call(work(5))
        print("async", asyncio.run(caller()))
        print("pending", len(kitbag.running_tasks))
    """)
    assert "sync 42" in out and "async 10" in out and "pending 0" in out
    assert errors(out) == []


# What the work raises, and the reason its failure line gives: a time-out of the work's own,
# long before the call's limit, is not the call's.
FAILURES = {
    "an error": ('raise ValueError("boom")', "boom"),
    "the work's own time-out": ("async with asyncio.timeout(0.05): await asyncio.sleep(30)", "TimeoutError"),
}


@pytest.mark.parametrize("form,line", [("sync", "sync_call failed"), ("async", "async_call result failed")])
@pytest.mark.parametrize("raised,reason", FAILURES.values(), ids=FAILURES.keys())
def test_a_failing_work_gives_none_and_one_error_line(form, line, raised, reason):
    out = run(f"""
        async def work():
            {raised}
        if "{form}" == "sync":
            print("result", kitbag.sync_call(work()))
        else:
            async def caller():
                return await kitbag.async_call(work())
            print("result", asyncio.run(caller()))
    """)
    assert "result None" in out
    assert errors(out) == [f"[kitbag] {line}: {reason}"]


@pytest.mark.parametrize("form,line", [("sync", "sync_call failed"), ("async", "async_call result failed")])
@pytest.mark.parametrize("timeout,began", [(0.3, True), (0, False), (-1, False)])
def test_a_time_out_cancels_the_work_on_its_loop(form, line, timeout, began):
    # A wait of zero or less leaves the work no time at all: it is cancelled before it begins.
    out = run(f"""
        began, cancelled = threading.Event(), threading.Event()
        async def work():
            began.set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                cancelled.set()
                raise
        started = time.monotonic()
        if "{form}" == "sync":
            result = kitbag.sync_call(work(), {timeout})   # the second positional argument is the time-out
        else:
            async def caller():
                return await kitbag.async_call(work(), {timeout})
            result = asyncio.run(caller())
        print("result", result, "began", began.is_set(), "cancelled", cancelled.wait(2 if began.is_set() else 0),
              "quick", time.monotonic() - started < 5)
    """)
    assert f"result None began {began} cancelled {began} quick True" in out
    assert errors(out) == [f"[kitbag] {line}: TimeoutError: no result within {float(timeout)} s"]


def test_a_blocking_call_that_gives_up_cancels_its_work_before_it_returns():
    # A busy loop starts the work's own clock late, so the caller gives up first; an answer
    # the work gets after the call has returned no value must no longer reach it.
    out = run("""
        kitbag.checkRunLoop()
        loop = kitbag._runloop
        answer, outcome, ended = loop.create_future(), [], threading.Event()
        async def work():
            try:
                outcome.append(await answer)
            except asyncio.CancelledError:
                outcome.append("cancelled")
                raise
            finally:
                ended.set()
        loop.call_soon_threadsafe(time.sleep, 0.3)
        result = kitbag.sync_call(work(), 0.4)
        loop.call_soon_threadsafe(lambda: answer.done() or answer.set_result("late"))
        print("result", result, "ended", ended.wait(5), outcome)
    """)
    assert "result None ended True ['cancelled']" in out
    assert errors(out) == ["[kitbag] sync_call failed: TimeoutError: no result within 0.4 s"]


def test_default_time_out_is_fixed_at_load():
    out = run("""
        import inspect
        kitbag._TIMEOUT = 1
        print(inspect.signature(kitbag.sync_call))
        print(inspect.signature(kitbag.async_call))
        print(inspect.signature(kitbag.async_exec))
    """)
    assert out[:3] == ["(function, _timeout=10, runloop=None)", "(function, _timeout=10, runloop=None)",
                       "(function, runloop=None)"]


def test_private_loop_is_started_once_on_a_daemon_thread():
    out = run("""
        async def work():
            return threading.current_thread().name
        print("ran on", kitbag.sync_call(work()))
        threads = loop_threads()
        print("threads", len(threads), threads[0].daemon, kitbag._needCloseRunloop)
        def other():
            kitbag.sync_call(work())
        t = threading.Thread(target=other); t.start(); t.join()
        print("still", len(loop_threads()))
    """)
    assert "ran on Fleetdesk event" in out
    assert "threads 1 True True" in out and "still 1" in out


def test_a_running_application_loop_is_taken_over_and_left_alone():
    out = run("""
        async def work():
            return "done"
        async def app():
            result = await kitbag.async_call(work())
            print("result", result, "threads", len(loop_threads()), kitbag._needCloseRunloop)
            kitbag.Terminate()
            await asyncio.sleep(0.05)
            print("after terminate running", asyncio.get_running_loop().is_running(), kitbag._terminated)
        asyncio.run(app())
    """)
    assert "result done threads 0 False" in out
    assert "after terminate running True True" in out


def test_terminate_cancels_the_private_loop_and_a_waiting_blocking_call():
    out = run("""
        async def forever():
            await asyncio.sleep(60)
        def shut_down_soon():
            time.sleep(0.3)
            kitbag.Terminate()
        threading.Thread(target=shut_down_soon).start()
        print("result", kitbag.sync_call(forever(), 30))
        time.sleep(0.5)
        print("threads", len(loop_threads()), "running", kitbag._runloop.is_running())
        kitbag.Terminate()   # a second time: nothing to post, nothing to wait for
        async def again():
            return "fresh"
        print("after", kitbag.sync_call(again()), len(loop_threads()), kitbag._terminated)
    """)
    assert "result None" in out
    assert "threads 0 running False" in out
    assert "after fresh 1 True" in out
    assert errors(out) == ["[kitbag] sync_call failed: CancelledError"]


def test_an_application_loop_taken_over_after_a_private_one_is_left_alone_by_a_later_terminate():
    out = run("""
        async def work():
            return "done"
        print("private", kitbag.sync_call(work()))
        kitbag.Terminate()   # stops the private loop
        async def app():
            other = asyncio.ensure_future(asyncio.sleep(30))
            await kitbag.async_call(work())   # takes this loop over
            print("taken over", kitbag._runloop is asyncio.get_running_loop(), kitbag._needCloseRunloop)
            kitbag.Terminate()
            await asyncio.sleep(0.05)
            print("after terminate running", asyncio.get_running_loop().is_running(), other.cancelled())
            other.cancel()
        asyncio.run(app())
    """, stderr=None)  # the interpreter may say that the abandoned work() never ran
    assert "private done" in out
    assert "taken over True False" in out
    assert "after terminate running True False" in out


def test_terminate_before_any_call_only_sets_the_flag():
    out = run("""
        started = time.monotonic()
        kitbag.Terminate()
        print("flag", kitbag._terminated, "quick", time.monotonic() - started < 0.1, len(loop_threads()))
    """)
    assert "flag True quick True 0" in out


def test_calls_racing_terminate_leave_no_work_unrun_and_no_task_pending():
    # Other threads keep posting while Terminate shuts the private loop, round after round:
    # nothing is queued on it behind its stop (a blocking call would wait out its time-out
    # there) and no task is left on it unfinished, so the interpreter never says that work was
    # never awaited or a task destroyed pending.
    out = run("""
        import gc
        async def work():
            await asyncio.sleep(0)
            return 1
        calls = [lambda: kitbag.sync_call(work(), 60), lambda: kitbag.async_exec(work())]
        for round in range(5):
            stop, made = threading.Event(), threading.Semaphore(0)
            def keep_calling(call):
                while not stop.is_set():
                    call()
                    made.release()
            threads = [threading.Thread(target=keep_calling, args=(call,)) for call in calls * 2]
            for thread in threads:
                thread.start()
            for _ in range(50):  # the calls are under way
                assert made.acquire(timeout=10)
            kitbag.Terminate()
            stop.set()
            for thread in threads:
                thread.join(30)
            assert not any(thread.is_alive() for thread in threads), "a call waits on the stopped loop"
        kitbag.Terminate()
        gc.collect()
        print("rounds", round + 1, "threads left", len(loop_threads()))
    """, timeout=200)
    assert "rounds 5 threads left 0" in out


# A use of the kit ended by Terminate: its calls, and one that finds the loop being shut (made
# as Terminate cancels the loop's tasks), which starts a fresh loop.
USES_ENDED_BY_TERMINATE = {
    "calls": """
        kitbag.sync_call(work())
        kitbag.Terminate()
    """,
    "a call racing Terminate": """
        started = threading.Event()
        async def call_when_cancelled():
            try:
                started.set()
                await asyncio.sleep(60)
            except asyncio.CancelledError:
                kitbag.async_exec(work())
                raise
        kitbag.async_exec(call_when_cancelled())
        assert started.wait(5)
        kitbag.Terminate()
    """,
}


@pytest.mark.parametrize("use", USES_ENDED_BY_TERMINATE.values(), ids=USES_ENDED_BY_TERMINATE.keys())
def test_uses_ended_by_terminate_leave_threads_and_descriptors_flat(use):
    # Each use after the first runs on a fresh private loop; the stopped ones are closed once
    # replaced, not left to the collector, which is off here: it may not run for long.
    out = run("""
        import gc, os
        gc.disable()
        async def work():
            return 1
        counts = []
        for _ in range(20):
""" + textwrap.indent(textwrap.dedent(use), " " * 12) + """
            counts.append((len(threading.enumerate()), len(os.listdir("/proc/self/fd"))))
        print("grew", [now - then for now, then in zip(counts[-1], counts[2])])
    """, timeout=60)
    assert "grew [0, 0]" in out


def test_a_finalizer_that_makes_a_call_while_a_call_posts_is_not_kept_waiting():
    # The collector may run any finalizer while a call holds its turn to post; one that makes
    # a kit call itself must not wait for its own thread.
    out = run("""
        import gc
        async def work(name):
            print("ran", name, flush=True)
        class Finalized:
            def __del__(self):
                kitbag.async_exec(work("from the finalizer"))
        post = asyncio.run_coroutine_threadsafe
        def post_after_a_collection(coroutine, loop):
            asyncio.run_coroutine_threadsafe = post
            garbage = Finalized()
            garbage.cycle = garbage
            del garbage
            gc.collect()  # in the turn of the call that posts
            return post(coroutine, loop)
        asyncio.run_coroutine_threadsafe = post_after_a_collection
        kitbag.sync_call(work("called"))  # posted behind the finalizer's work, which has run by its end
    """, timeout=20)
    assert sorted(line for line in out if line.startswith("ran")) == ["ran called", "ran from the finalizer"]


def test_terminate_on_the_loops_own_thread_logs_the_failed_wait():
    out = run("""
        async def shut_down_from_inside():
            kitbag.Terminate()
            return "returned"
        kitbag.async_exec(shut_down_from_inside())
        time.sleep(0.8)
        print("threads", len(loop_threads()))
    """)
    assert errors(out) == ["[kitbag] Error during terminate"]
    assert "TRACEBACK" in out
    assert "threads 0" in out


def test_blocking_call_on_the_kitbag_loops_own_thread_times_out():
    out = run("""
        ran = threading.Event()
        async def work():
            ran.set()
            return 1
        async def inside():
            return kitbag.sync_call(work(), 0.3)
        print("outer", kitbag.sync_call(inside()))
        print("ran later", ran.wait(2))
    """)
    assert "outer None" in out and "ran later True" in out
    assert errors(out) == ["[kitbag] sync_call failed: TimeoutError: no result within 0.3 s"]


def test_cancelled_work_gives_none_without_a_line():
    out = run("""
        async def work():
            raise asyncio.CancelledError()
        async def caller():
            return await kitbag.async_call(work())
        print("result", asyncio.run(caller()))
    """)
    assert "result None" in out
    assert errors(out) == []


def test_submission_failures_are_logged_and_give_none():
    out = run("""
        closed = asyncio.new_event_loop(); closed.close()
        async def work():
            return 1
        async def caller():
            return await kitbag.async_call(work(), 1, closed)
        print("async", asyncio.run(caller()))
        before = len(kitbag.running_tasks)
        print("exec", kitbag.async_exec("not a coroutine"), len(kitbag.running_tasks) == before)
    """)
    assert "async None" in out and "exec None True" in out
    lines = errors(out)
    assert len(lines) == 2
    assert lines[0].startswith("[kitbag] async_call failed: ") and lines[0] != "[kitbag] async_call failed: "
    assert lines[1].startswith("[kitbag] async_exec failed: ")


def test_async_exec_never_reports_the_outcome_and_forgets_the_future():
    out = run("""
        async def work():
            raise RuntimeError("never seen")
        print("result", kitbag.async_exec(work()))
        time.sleep(0.3)
        print("pending", len(kitbag.running_tasks))
    """)
    assert "result None" in out and "pending 0" in out
    assert errors(out) == []


def test_awaitable_call_after_shutdown_does_not_hold_its_own_loop():
    # The kitbag loop is the caller's own loop, so the work can only run once the caller
    # yields: waiting for it without a limit would hang the loop for good.
    out = run("""
        async def work():
            await asyncio.sleep(30)
        async def app():
            await kitbag.async_call(asyncio.sleep(0))   # takes this loop over
            kitbag.Terminate()
            started = time.monotonic()
            result = await kitbag.async_call(work())
            print("result", result, "quick", time.monotonic() - started < 1)
        asyncio.run(app())
    """, stderr=None)  # the interpreter says that the abandoned work() never ran
    assert "result None quick True" in out


# A loop that counts the timers set on it: an awaitable call's wait sets none.
COUNTING_LOOP = """
class Counting(asyncio.SelectorEventLoop):
    timers = 0
    def call_at(self, when, callback, *args, context=None):
        Counting.timers += 1
        return super().call_at(when, callback, *args, context=context)
"""


def test_an_awaitable_call_is_woken_by_the_end_of_its_work_not_by_a_timer():
    out = run(COUNTING_LOOP + textwrap.dedent("""
        kitbag.checkRunLoop()   # the work runs on a private loop, not the caller's
        release = threading.Event()
        async def work():
            await asyncio.to_thread(release.wait, 10)
            return "done"
        async def caller():
            threading.Timer(0.3, release.set).start()
            Counting.timers = 0
            result = await kitbag.async_call(work(), 30)
            print("result", result, "timers", Counting.timers)
        loop = Counting()
        loop.run_until_complete(caller())
        loop.close()
    """))
    assert "result done timers 0" in out
    assert errors(out) == []


def test_a_pending_awaitable_call_gives_up_when_the_kit_shuts_down():
    # The work runs on a loop of the application's, which the shutdown leaves running: only
    # the shutdown itself can end the wait before the work's own time-out.
    out = run(COUNTING_LOOP + textwrap.dedent("""
        other = asyncio.new_event_loop()
        thread = threading.Thread(target=kitbag.start_loop, args=(other,), daemon=True)
        thread.start()
        cancelled = threading.Event()
        async def work():
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                cancelled.set()
                raise
        async def caller():
            threading.Timer(0.3, kitbag.Terminate).start()
            Counting.timers = 0
            result = await kitbag.async_call(work(), 30, other)
            print("result", result, "timers", Counting.timers, "work cancelled", cancelled.wait(5))
        loop = Counting()
        loop.run_until_complete(caller())
        loop.close()
        async def drained():   # the cancelled work has ended on its loop
            while len(asyncio.all_tasks()) > 1:
                await asyncio.sleep(0.01)
        asyncio.run_coroutine_threadsafe(drained(), other).result(5)
        other.call_soon_threadsafe(other.stop); thread.join(); other.close()
    """))
    assert "result None timers 0 work cancelled True" in out
    assert errors(out) == []


def test_a_cancelled_caller_leaves_its_work_running_and_its_closed_loop_is_no_trouble():
    out = run("""
        kitbag.checkRunLoop()
        release, finished, reached = threading.Event(), threading.Event(), threading.Event()
        class CallersLoop(asyncio.SelectorEventLoop):
            def call_soon_threadsafe(self, *args, **kwargs):
                try:
                    return super().call_soon_threadsafe(*args, **kwargs)
                finally:
                    if self.is_closed():
                        reached.set()
        async def work():
            await asyncio.to_thread(release.wait, 10)
            finished.set()
            return "done"
        async def caller():
            call = asyncio.ensure_future(kitbag.async_call(work(), 30))
            await asyncio.sleep(0.05)
            call.cancel()
            try:
                await call
            except asyncio.CancelledError:
                print("caller cancelled")
        with asyncio.Runner(loop_factory=CallersLoop) as runner:
            runner.run(caller())   # the caller's loop is closed when its work ends
        release.set()
        print("work finished", finished.wait(5))
        print("closed loop reached", reached.wait(5))
        # The kitbag loop has ended the step that reached it once it runs what comes next.
        asyncio.run_coroutine_threadsafe(asyncio.sleep(0), kitbag._runloop).result(5)
    """)
    assert "caller cancelled" in out and "work finished True" in out and "closed loop reached True" in out
    assert errors(out) == []


def test_a_call_abandoned_with_its_loop_is_collected():
    # The caller's loop is dropped while the call waits for its next look at finished work:
    # the call's frame holds that loop and the future whose callbacks lead back to it.
    out = run("""
        import gc, weakref
        kitbag.checkRunLoop()   # the kitbag loop is a private one, not the caller's
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda loop, context: None)   # "Task was destroyed but it is pending!"
        work = loop.create_future()
        work.set_result("done")
        task = loop.create_task(kitbag.async_call(work, 30, loop))
        loop.run_until_complete(asyncio.sleep(0))
        while kitbag.running_tasks:
            loop.run_until_complete(asyncio.sleep(0))
        print("waiting", not task.done())
        watch = [weakref.ref(task), weakref.ref(loop)]
        del task, loop, work
        gc.collect()
        print("left", [ref() for ref in watch])
    """)
    assert "waiting True" in out and "left [None, None]" in out


def test_start_loop_returns_when_stopped_and_leaves_the_loop_reusable():
    out = run("""
        loop = asyncio.new_event_loop()
        for round in range(2):
            loop.call_later(0.05, loop.stop)
            print("returned", kitbag.start_loop(loop=loop), loop.is_closed())
    """)
    assert out.count("returned None False") == 2


DATA_LOOPS = {  # what runs first, the class the data loop must be of
    "uvloop installed": ("import uvloop", "uvloop.Loop"),
    "uvloop missing": ("sys.modules['uvloop'] = None", "asyncio.BaseEventLoop"),  # its import fails
}


@pytest.mark.parametrize("setup, kind", DATA_LOOPS.values(), ids=DATA_LOOPS.keys())
def test_a_data_loop_is_uvloops_where_it_imports_and_sets_no_policy(setup, kind):
    if setup.startswith("import"):
        pytest.importorskip("uvloop")
    out = run(f"""
        {setup}
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # the policy calls, from 3.14 on
        policy = asyncio.get_event_loop_policy()
        loop = kitbag._new_data_loop()
        print(isinstance(loop, {kind}), loop.run_until_complete(asyncio.sleep(0, "ran")))
        loop.close()
        plain = asyncio.new_event_loop()
        print("policy kept", asyncio.get_event_loop_policy() is policy, isinstance(plain, asyncio.BaseEventLoop))
        plain.close()
    """)
    assert [line for line in out if not line.startswith("LOG ")] == ["True ran", "policy kept True True"]


@pytest.mark.serial  # busy threads switching every microsecond, in twenty processes
def test_daemon_threads_blocked_in_calls_at_exit_do_not_crash_it(tmp_path):
    # Before 3.14 the interpreter ends daemon threads that wait for its lock at exit with
    # a forced unwind; through a C++ catch-all or a noexcept frame that aborts the process.
    # A tiny switch interval makes the threads give the lock up anywhere, the root handler
    # (which prints) included.
    code = f"""
        sys.setswitchinterval(1e-6)
        from sensor.scrivlet import Scrivlet
        async def brief():
            await asyncio.sleep(0.001)
        async def forever():
            await asyncio.Event().wait()
        def calls(work):
            while True:
                kitbag.sync_call(work())
        def settings():
            while True:
                Scrivlet.set_debug_enabled(True)
                Scrivlet.set_log_dir({str(tmp_path)!r})
                Scrivlet.set_debug_enabled(False)
        for target, args in [(calls, (brief,))] * 2 + [(calls, (forever,)), (settings, ())] * 2:
            threading.Thread(target=target, args=args, daemon=True).start()
        time.sleep(0.05)
    """
    for _ in range(20):
        # Work a thread submits while the kit's exit stops the loop never runs, and the
        # interpreter may say so.
        run(code, stderr=None)


def test_dongle_check_without_the_dongle_module_raises_its_load_failure():
    out = run("""
        import sys
        sys.modules["sensor.stickport"] = None  # the module cannot be loaded
        try:
            kitbag.checkSetupDongle()
        except ImportError as e:
            print("raised", type(e).__name__)
    """)
    assert out[-1] == "raised ModuleNotFoundError"


def test_module_variables():
    out = run("""
        print(kitbag._TAG, kitbag._terminated, kitbag._TIMEOUT, type(kitbag._TIMEOUT).__name__,
              kitbag._ble_backend_name, kitbag.BLEAK_RESULT_QUEUE_MAXSIZE, kitbag.BLEAK_DATA_QUEUE_MAXSIZE,
              kitbag.running_tasks, kitbag._runloop, kitbag._event_thread, kitbag._needCloseRunloop)
    """)
    assert out[-1] == "kitbag False 10 int bleak 2000 2000 set() None None False"
