"""Settings for the whole test run.

`make test` runs the test files side by side in worker processes (pytest-xdist), each file
whole in one worker. The kit names its capture files by device and second, in the system's
temporary directory: each worker gets a temporary directory of its own, so that two
workers' files never meet, and the directory goes with the worker. The kit's default log
directory lies under the home directory: every run gets a home of its own there too, so
that no test writes into the user's. Every program keeps nanobind's report of objects still
alive at exit (leak_report.py).
"""

import os
import shutil
import signal
import sys
import tempfile

import pytest

from leak_report import LEAK_REPORT

_OWN_TMPDIR = pytest.StashKey[str]()


def pytest_configure(config):
    # Started in the background by a shell without job control, the run ignores Ctrl-C, and so
    # would every program it starts: the tests of what an interrupt does need it delivered.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    own = tempfile.mkdtemp(prefix=f"corvix-tests-{worker or 'main'}-")
    # Open as the system's is: a test's child that gives up root still reaches its files.
    os.chmod(own, os.stat(tempfile.gettempdir()).st_mode & 0o7777)
    config.stash[_OWN_TMPDIR] = own
    home = os.path.join(own, "home")
    os.mkdir(home)
    os.environ["HOME"] = home  # read by the kit's logging when it loads
    os.environ[LEAK_REPORT] = "1"  # read when the kit loads, here and in every program a test runs
    if worker is not None:
        os.environ["TMPDIR"] = own  # for native code and child processes
        tempfile.tempdir = own


# The logging facility's process-wide switches, as they were before each test. A test that
# changes one through monkeypatch does not get it back: on a class, monkeypatch restores
# what the class's dictionary held (the native property), and the value stays as set.
_LOG_SWITCHES = ("_log_dir", "_file_output_enabled", "_debug_enabled", "_data_log_enabled")


@pytest.fixture(autouse=True)
def _log_switches_given_back():
    scrivlet = sys.modules.get("sensor.scrivlet")
    kept = {} if scrivlet is None else {name: getattr(scrivlet.Scrivlet, name) for name in _LOG_SWITCHES}
    yield
    for name, value in kept.items():
        setattr(scrivlet.Scrivlet, name, value)


# The files that take longest go to the workers first, so that the side-by-side run ends
# together instead of waiting on one long file that started last.
_LONG_FILES = ("test_fleetdesk_life.py", "test_fleetdesk_dead_worker.py", "test_demo.py",
               "test_radiohive_connection.py", "test_package.py")


def pytest_collection_modifyitems(config, items):
    def rank(item):
        name = item.path.name
        return _LONG_FILES.index(name) if name in _LONG_FILES else len(_LONG_FILES)
    items.sort(key=rank)  # stable: each file keeps its own order


def pytest_unconfigure(config):
    own = config.stash.get(_OWN_TMPDIR, None)
    if own is not None:
        shutil.rmtree(own, ignore_errors=True)
