import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import sensor
from leak_report import without_kit_settings

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sensor.__file__)))


def test_version():
    assert sensor.__version__


# An application that Ctrl-C reaches while it imports the kit. The interrupt comes at a
# moment named on the command line, the first time it comes: the import machinery asked for
# a module (`import`), the callback that drops a module's import lock once its import ends
# (`lock`), code made from a string by eval or exec while a module's import runs (`eval`:
# Python counts an interrupt raised there as one nobody caught, and exits by SIGINT at the
# end), or an attribute set on an enumeration while nanobind makes it, in code that cannot
# pass an error on (`enum`), or a function of that name called by a module's start itself
# (`call`). The application then imports the kit again where it can.
INTERRUPTED_IMPORT = """
    import signal, sys
    kind, name = sys.argv[1].split()
    reached = False
    def interrupt():
        global reached
        reached = True
        signal.raise_signal(signal.SIGINT)
    def made_by_import_of(frame):
        while frame is not None:
            if frame.f_code.co_name == "<module>" and frame.f_globals.get("__name__") == name:
                return True
            frame = frame.f_back
        return False
    def interrupt_at_import(event, args):
        if kind == "import" and event == "import" and args[0] == name and not reached:
            interrupt()
    def interrupt_at_call(frame, event, arg):
        if reached or event != "call":
            return
        code = frame.f_code
        if (kind == "lock" and code.co_name == "cb" and code.co_filename == "<frozen importlib._bootstrap>"
                and frame.f_locals.get("name") == name
                or kind == "eval" and code.co_filename == "<string>" and made_by_import_of(frame.f_back)
                or kind == "enum" and code.co_name == "__setattr__"
                and getattr(frame.f_locals.get("cls"), "__name__", None) == name
                or kind == "call" and code.co_name == name
                and frame.f_back.f_code.co_filename == "<frozen importlib._bootstrap>"):
            interrupt()
    sys.addaudithook(interrupt_at_import)
    if kind != "import":
        sys.setprofile(interrupt_at_call)
    try:
        from sensor.fleetdesk import FleetdeskInstance
        print("imported", "the stage was reached" if reached else "the stage never came")
    except KeyboardInterrupt:
        print("interrupted")
    sys.setprofile(None)
    if sys.argv[2] == "again":
        from sensor.fleetdesk import FleetdeskInstance
        print("imported again")
"""

IMPORT_STAGES = {
    "import atexit": "nanobind's own start-up, which drops the errors of the Python code it runs",
    "import logging": "the first kit module's preparation",
    "import multiprocessing.util": "the preparation's import of a module that a platform may lack",
    "import sensor.probeline": "a kit module that another one's start imports",
    "import asyncio": "a library that a kit module's start imports",
    "import flatbuffers": "the schema's runtime, loaded by a kit module's start",
    "import datetime": "numpy's start, in the schema's runtime, which turns an interrupt into an ImportError",
    "import concurrent.futures.thread": "the thread pools' exit hook, which the controller module hooks onto",
    "import bleak": "the backend library, loaded by the worker module's start",
    "enum DeviceStateEx": "nanobind making an enumeration, where an error ends the process",
    "lock asyncio": "the import lock's callback of a library a kit module's start imports, which drops errors",
    "lock sensor.kitbag": "the import lock's callback of a kit module another one's start imports",
    "eval selectors": "a named tuple's code, made by eval while a library loads: Python would exit by SIGINT",
}


def at_each_stage(code, stages, tmp_path, expected, *args):
    """Runs `code` once for each stage at once; what went otherwise than `expected` (stdout)."""
    env = dict(without_kit_settings(), PYTHONPATH=PACKAGE_ROOT)
    code = textwrap.dedent(code)
    runs = {stage: subprocess.Popen([sys.executable, "-c", code, stage, *args], cwd=tmp_path, env=env, text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for stage in stages}
    try:
        outcomes = {stage: run.communicate(timeout=60) + (run.returncode,) for stage, run in runs.items()}
    finally:
        for run in runs.values():
            run.kill()  # nothing for one that has ended
    return [f"at {stage} ({where}): status {status}, {out!r}, stderr ending {err[-200:]!r}"
            for (stage, where), (out, err, status) in zip(stages.items(), outcomes.values())
            if (out, err, status) != (expected, "", 0)]


# Stages after the controller module has bound its classes: the interrupt comes as that
# start ends, with the controller made, and the kit's exit finds them though the module is
# not in sys.modules. A second import would bind them again, which nanobind refuses.
LATE_IMPORT_STAGES = {
    "call _register_atexit": "the controller module's exit hook, made at the end of its start",
}


def test_an_interrupt_during_the_import_reaches_the_application_as_keyboard_interrupt(tmp_path):
    wrong = at_each_stage(INTERRUPTED_IMPORT, IMPORT_STAGES, tmp_path, "interrupted\nimported again\n", "again")
    wrong += at_each_stage(INTERRUPTED_IMPORT, LATE_IMPORT_STAGES, tmp_path, "interrupted\n", "once")
    assert not wrong, "\n".join(wrong)


# A child forked by another thread while a kit module's start holds interrupts: Ctrl-C
# reaches the child as it would have before the import began.
FORKED_DURING_IMPORT = """
    import os, signal, sys, threading
    children = []
    def fork_beside(event, args):
        if event != "import" or args[0] != "asyncio" or children:
            return
        def fork():
            pid = os.fork()
            if pid == 0:
                try:
                    signal.raise_signal(signal.SIGINT)
                    os.write(1, b"Ctrl-C lost\\n")
                except KeyboardInterrupt:
                    os.write(1, b"interrupted\\n")
                os._exit(0)
            children.append(pid)
        forking = threading.Thread(target=fork)
        forking.start()
        forking.join()
    sys.addaudithook(fork_beside)
    from sensor.fleetdesk import FleetdeskInstance
    os.waitpid(children[0], 0)
    print("imported")
"""


def test_a_child_forked_beside_an_import_gets_ctrl_c(tmp_path):
    env = dict(without_kit_settings(), PYTHONPATH=PACKAGE_ROOT)
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(FORKED_DURING_IMPORT)], cwd=tmp_path, env=env,
                         text=True, capture_output=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "interrupted\nimported\n"), run.stderr


# The kit's exit where a module's start failed once it had bound its classes and registered
# its exit steps (Ctrl-C as the start ended): the module is not in sys.modules, and the exit
# starts it no second time, which would bind its classes again.
EXIT_WITHOUT_MODULE = """
    import importlib, sys
    importlib.import_module(sys.argv[1])
    del sys.modules[sys.argv[1]]
    print("gone")
"""


@pytest.mark.parametrize("module", ["sensor.kitbag", "sensor.fleetdesk"])
def test_the_kits_exit_starts_no_module_again(tmp_path, module):
    env = dict(without_kit_settings(), PYTHONPATH=PACKAGE_ROOT)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_WITHOUT_MODULE), module], cwd=tmp_path,
                            env=env, capture_output=True, text=True, timeout=60)
    assert (result.stdout, result.stderr, result.returncode) == ("gone\n", "", 0)


# An application that imports the kit on a thread of its own while its main thread waits for
# it: Ctrl-C, at a stage of that import, interrupts the main thread at once, as it would
# without the kit. The importing thread holds the stage until the main thread has had it. It
# is started by `threading`, loaded before, or by `_thread`, with `threading` loaded only by
# the kit's import, on that thread.
INTERRUPTED_BESIDE_IMPORT = """
    import _thread, signal, sys
    stage, start = sys.argv[1].split()[-1], sys.argv[2]
    main = _thread.get_ident()
    interrupted, imported = _thread.allocate_lock(), _thread.allocate_lock()
    interrupted.acquire()
    imported.acquire()
    def interrupt_at_stage(event, args):
        if event == "import" and args[0] == stage and _thread.get_ident() != main:
            signal.pthread_kill(main, signal.SIGINT)
            at_once = interrupted.acquire(timeout=10)
            print("the main thread interrupted at once" if at_once else "not at once", flush=True)
    def load():
        from sensor.fleetdesk import FleetdeskInstance
        imported.release()
    sys.addaudithook(interrupt_at_stage)
    if start == "threading":
        import threading
    try:
        # The interrupt may come before the start returns: Thread.start waits for the thread.
        if start == "threading":
            threading.Thread(target=load).start()
        else:
            _thread.start_new_thread(load, ())
        imported.acquire(timeout=60)
        print("no interrupt")
    except KeyboardInterrupt:
        interrupted.release()
    print("imported" if imported.acquire(timeout=60) else "not imported")
"""


@pytest.mark.parametrize("start", ["threading", "_thread"])
def test_an_interrupt_while_another_thread_imports_the_kit_reaches_the_main_thread_at_once(tmp_path, start):
    stages = {stage: IMPORT_STAGES[stage] for stage in ("import atexit", "import datetime")}
    wrong = at_each_stage(INTERRUPTED_BESIDE_IMPORT, stages, tmp_path,
                          "the main thread interrupted at once\nimported\n", start)
    assert not wrong, "\n".join(wrong)


# An application that Ctrl-C reaches while it imports the kit, the test sending SIGINT to
# the process as a terminal does, at a moment after the application says it begins. An
# interrupt that comes once the import has ended is waited for.
INTERRUPTED_FROM_OUTSIDE = """
    import sys, time
    imported = False
    try:
        print("importing", flush=True)
        from sensor.fleetdesk import FleetdeskInstance
        imported = True
        time.sleep(60)
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted", "after" if imported else "during", "the import")
    sys.exit(3)
"""

IMPORT_SECONDS = """
    import time
    began = time.monotonic()
    from sensor.fleetdesk import FleetdeskInstance
    print(time.monotonic() - began)
"""


def test_a_thousand_interrupts_spread_over_the_import_each_reach_the_application(tmp_path):
    # One BLAS thread: numpy's import would start one per core in each of the thousand programs.
    env = dict(without_kit_settings(), PYTHONPATH=PACKAGE_ROOT, OPENBLAS_NUM_THREADS="1")
    side_by_side = 4

    def start(code):
        return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def import_seconds(_):
        with start(IMPORT_SECONDS) as program:
            return float(program.communicate(timeout=120)[0])

    def interrupted_at(moment):
        with start(INTERRUPTED_FROM_OUTSIDE) as program:
            try:
                importing = program.stdout.readline()
                time.sleep(moment)
                program.send_signal(signal.SIGINT)
                out, err = program.communicate(timeout=120)
            finally:
                program.kill()  # nothing for one that has ended
        return importing + out, err, program.returncode

    with concurrent.futures.ThreadPoolExecutor(side_by_side) as pool:
        # The import's length with as many programs side by side as there will be.
        lengths = sorted(pool.map(import_seconds, range(side_by_side)))
        moments = [lengths[side_by_side // 2] * (i + 0.5) / 1000 for i in range(1000)]
        outcomes = list(pool.map(interrupted_at, moments))
    wrong = [f"at {moment:.4f} s: status {status}, {out!r}, stderr ending {err[-300:]!r}"
             for moment, (out, err, status) in zip(moments, outcomes)
             if not (out.startswith("importing\ninterrupted") and err == "" and status == 3)]
    assert not wrong, f"{len(wrong)} of 1000:\n" + "\n".join(wrong[:20])
    during = sum(out.endswith("during the import\n") for out, _, _ in outcomes)
    assert during >= 250, f"only {during} of the interrupts came during the import"


# The application's disposition of SIGINT before the import is the one it has after, down to
# the flags that signal.siginterrupt or a native handler gives it.
SIGINT_ACTION = """
    import ctypes, signal
    class Sigaction(ctypes.Structure):  # glibc's
        _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16), ("flags", ctypes.c_int),
                    ("restorer", ctypes.c_void_p)]
    libc = ctypes.CDLL(None)
    def action():
        got = Sigaction()
        assert libc.sigaction(signal.SIGINT, None, ctypes.byref(got)) == 0
        return got.handler, got.mask[0], got.flags  # the mask's first word holds every signal Linux has
    signal.siginterrupt(signal.SIGINT, False)  # system calls go on after an interrupt
    before = action()
    from sensor.fleetdesk import FleetdeskInstance
    print("kept" if action() == before else f"{before} became {action()}")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the disposition as glibc lays it out")
def test_the_import_leaves_the_applications_disposition_of_sigint_as_it_was(tmp_path):
    env = dict(without_kit_settings(), PYTHONPATH=PACKAGE_ROOT)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(SIGINT_ACTION)], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=60)
    assert (result.stdout, result.stderr, result.returncode) == ("kept\n", "", 0)
