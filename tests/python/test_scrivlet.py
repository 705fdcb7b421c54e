"""The logging facility Scrivlet as the kit and an application use it.

The facility's state is process-wide and never resets, so every test that needs a
fresh facility (or changes a process-wide switch) runs its body in a new interpreter
through `fresh`; tests that only touch their own devices and files run in this one.
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

import sensor
from leak_report import without_kit_settings
from sensor.scrivlet import DATA_LOG_LEVEL, Scrivlet, _BoundScrivlet, _ProfileLogState, _StartupBufferHandler

PACKAGE_ROOT = str(pathlib.Path(sensor.__file__).resolve().parent.parent)
LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) \[([^\]]*)\] \[([^\]]*)\] (.*)$")
STAMP = r"\d{8}_\d{6}"
BANNER = f"corvix version: {sensor.__version__}"

# Runs first in every fresh interpreter: `read` gives a log file as (level, logger,
# message) triples, continuation lines folded into the message (a file's own first
# line without a prefix stands alone).
PRELUDE = r'''
import json, os, re, sys, logging, time
from sensor.scrivlet import Scrivlet
LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) \[([^\]]*)\] \[([^\]]*)\] (.*)$")
def read(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for raw in f.read().splitlines():
            m = LINE.match(raw)
            if m:
                out.append([m.group(3), m.group(4), m.group(5)])
            elif out:
                out[-1][2] += "\n" + raw
            else:
                out.append([None, None, raw])
    return out
def messages(path):
    return [m for _, _, m in read(path)]
def wait_child(pid, seconds=10):
    """The forked child's exit status, or "hung" (the child killed) after `seconds`."""
    deadline = time.monotonic() + seconds
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"
    return done[1]
'''


def run_python(tmp_path, args, timeout=60):
    """Runs a new interpreter with HOME in tmp_path; returns the JSON it printed last."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    environ = without_kit_settings()
    environ.update(HOME=str(home), PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, *args], cwd=tmp_path, env=environ, capture_output=True, text=True,
                          timeout=timeout)
    assert (proc.returncode, proc.stderr) == (0, "")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fresh(tmp_path, code):
    """Runs `code` after PRELUDE in a fresh facility, with T naming tmp_path."""
    return run_python(tmp_path, ["-c", PRELUDE + f"T = {str(tmp_path)!r}\n" + textwrap.dedent(code)])


def read(path):
    out = []
    for raw in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        m = LINE.match(raw)
        if m:
            out.append([m.group(3), m.group(4), m.group(5)])
        elif out:
            out[-1][2] += "\n" + raw
        else:
            out.append([None, None, raw])
    return out


_macs = iter(range(1, 1 << 30))


@pytest.fixture
def device(tmp_path):
    """A MAC of its own with its log open on a file in tmp_path; closed afterwards."""
    mac = f"F0:00:00:{next(_macs):06X}"
    path = str(tmp_path / f"{mac.replace(':', '')}.txt")
    assert Scrivlet.enable_profile_log(mac, path) == path
    yield mac, path
    Scrivlet.disable_profile_log(mac)


def device_lines(mac, path):
    Scrivlet.disable_profile_log(mac)  # writes out everything queued
    return [line for line in read(path) if not line[2].startswith("corvix version: ")]


# --- state, levels and line format --------------------------------------------------


def test_loading_sets_the_state_and_opens_nothing(tmp_path):
    got = fresh(tmp_path, """
        import atexit
        from sensor.scrivlet import DATA_LOG_LEVEL
        S = Scrivlet
        try:
            S()
            made = True
        except TypeError:
            made = False
        print(json.dumps({
            "switches": [S.is_debug_enabled(), S.is_data_log_enabled(), S.is_file_output_enabled()],
            "attrs": [S._debug_enabled, S._data_log_enabled, S._file_output_enabled],
            "log_dir": S.get_log_dir(), "dir_made": os.path.exists(S.get_log_dir()),
            "threads": len(os.listdir("/proc/self/task")),
            "open": [S.get_controller_log_path(), S._common_log_path, S._common_listener is None,
                     S._common_handler is None, S._common_queue_handler is None],
            "sizes": [S._LOG_QUEUE_MAXSIZE, S._STARTUP_BUFFER_CAPACITY, S._PROFILE_BUFFER_CAPACITY,
                      S._common_queue.maxsize],
            "level": [DATA_LOG_LEVEL, logging.getLevelName(15)],
            "loggers": [S._logger.name, S._logger.level, S._logger.propagate,
                        S._controller_logger.name, S._controller_logger.level, S._controller_logger.propagate],
            "startup": [S._startup_buffer_replayed, S._startup_buffer_handler.active,
                        len(S._startup_buffer_handler.buffer), S._startup_buffer_handler.buffer.maxlen,
                        type(S._startup_buffer_handler).__name__,
                        [type(h).__name__ for h in S._logger.handlers],
                        [type(h).__name__ for h in S._controller_logger.handlers]],
            "profiles": len(S._profiles), "exit_hooks": atexit._ncallbacks(), "made": made,
            "version": S._sdk_version(),
        }))
    """)
    home = tmp_path / "home"
    assert got["switches"] == got["attrs"] == [True, False, True]
    assert got["log_dir"] == str(home / "Documents" / "sensorscrivlet") and not got["dir_made"]
    assert got["threads"] == 1
    assert got["open"] == [None, None, True, True, True]
    assert got["sizes"] == [10000, 10000, 2000, 10000]
    assert got["level"] == [15, "DATA"]
    assert got["loggers"] == ["corvix", 10, True, "corvix_controller", 10, True]
    assert got["startup"] == [False, True, 0, 10000, "_StartupBufferHandler",
                              ["_StartupBufferHandler"], ["_StartupBufferHandler"]]
    assert got["profiles"] == 0 and got["exit_hooks"] >= 1 and not got["made"]
    assert got["version"] == sensor.__version__


def test_version_is_unknown_without_a_text_version(tmp_path):
    got = fresh(tmp_path, """
        import sensor
        del sensor.__version__
        first = Scrivlet._sdk_version()
        sensor.__version__ = 3
        second = Scrivlet._sdk_version()
        Scrivlet.set_debug_enabled(True, os.path.join(T, "c.txt"))
        Scrivlet.stop()
        print(json.dumps([first, second, messages(os.path.join(T, "c.txt"))]))
    """)
    assert got == ["unknown", "unknown", ["corvix version: unknown"]]


def test_line_format_levels_and_exception_text(device, monkeypatch):
    mac, path = device
    monkeypatch.setattr(Scrivlet, "_debug_enabled", True)
    monkeypatch.setattr(Scrivlet, "_data_log_enabled", True)
    before = time.time()
    Scrivlet.d("Armvale", "dbg", mac)
    Scrivlet.data("ProbelineDataCtx", "raw 01 02", mac)
    Scrivlet.i("App", "two\nlines", mac)
    Scrivlet.w("", "", mac)
    try:
        raise ValueError("boom")
    except ValueError:
        Scrivlet.exception("kitbag", mac=mac)
    lines = device_lines(mac, path)
    name = "corvix.profile." + mac
    assert [line[:2] for line in lines] == [["DEBUG", name], ["DATA", name], ["INFO", name], ["WARNING", name],
                                            ["ERROR", name]]
    assert lines[2][2] == "[App] two\nlines"
    assert lines[3][2] == "[] "
    exc = lines[4][2].split("\n")
    assert exc[0] == "[kitbag] " and exc[1] == "Traceback (most recent call last):"
    assert exc[-1] == "ValueError: boom"
    text = pathlib.Path(path).read_text(encoding="utf-8")
    first = LINE.match(text.splitlines()[0])
    stamp = time.mktime(time.strptime(first.group(1), "%Y-%m-%d %H:%M:%S")) + int(first.group(2)) / 1000
    assert before - 1 <= stamp <= time.time()


def test_exception_without_a_handled_exception(device):
    mac, path = device
    Scrivlet.exception("T", "none", mac)
    assert device_lines(mac, path)[0][2] == "[T] none\nNoneType: None"


@pytest.mark.parametrize("level, expected", [
    ("", "INFO"), ("   ", "INFO"), (None, "INFO"), ("x", "INFO"), ("I", "INFO"), ("info", "INFO"),
    (" d ", "DEBUG"), ("debug", "DEBUG"), ("DATA", "DEBUG"), ("w", "WARNING"), ("Warning", "WARNING"),
    ("\te", "ERROR"), ("ERROR", "ERROR"),
])
def test_log_dispatches_by_the_first_letter(device, monkeypatch, level, expected):
    mac, path = device
    monkeypatch.setattr(Scrivlet, "_debug_enabled", True)
    Scrivlet.log(level, "App", "on", mac)
    monkeypatch.setattr(Scrivlet, "_debug_enabled", False)
    Scrivlet.log(level, "App", "off", mac)
    got = [(lvl, msg) for lvl, _, msg in device_lines(mac, path)]
    assert got[0] == (expected, "[App] on")
    assert got[1:] == ([] if expected == "DEBUG" else [(expected, "[App] off")])


def test_arguments_are_checked_like_the_interpreter(device):
    mac, path = device
    for call, text in [
        (lambda: Scrivlet.e(1, "x"), "Argument 'tag' has incorrect type (expected str, got int)"),
        (lambda: Scrivlet.e("t", b"x"), "Argument 'msg' has incorrect type (expected str, got bytes)"),
        (lambda: Scrivlet.e("t", "x", 5), "Argument 'mac' has incorrect type (expected str, got int)"),
        (lambda: Scrivlet.i("t"), "i() missing required argument: 'msg'"),
        (lambda: Scrivlet.w("t", "m", None, 1), "w() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: Scrivlet.d("t", "m", device=mac), "d() got an unexpected keyword argument 'device'"),
        (lambda: Scrivlet.i("t", "m", tag="x"), "i() got multiple values for argument 'tag'"),
        (lambda: Scrivlet.bind(None), "Argument 'mac' has incorrect type (expected str, got NoneType)"),
    ]:
        with pytest.raises(TypeError, match=re.escape(text)):
            call()
    Scrivlet.w(msg="by name", tag="App", mac=mac)
    Scrivlet.i("App", "surrogate \udcff kept", mac)
    assert [m for _, _, m in device_lines(mac, path)] == ["[App] by name", "[App] surrogate \\udcff kept"]


def test_forwarder_keeps_its_mac_and_writes_for_it(device):
    mac, path = device
    forwarder = Scrivlet.bind(mac)
    assert isinstance(forwarder, _BoundScrivlet) and forwarder._mac == mac
    assert Scrivlet.bind(mac) is not forwarder
    forwarder.i("Probeline", "via forwarder")
    forwarder.e(msg="by name", tag="Probeline")
    try:
        {}["k"]
    except KeyError:
        forwarder.exception("Probeline")
    lines = device_lines(mac, path)
    assert [m.split("\n")[0] for _, _, m in lines] == ["[Probeline] via forwarder", "[Probeline] by name",
                                                        "[Probeline] "]
    assert lines[2][2].endswith("KeyError: 'k'")
    assert _BoundScrivlet(None)._mac is None


@pytest.mark.parametrize("call", ["d", "data", "i", "w", "e", "exception"])
def test_forwarder_that_was_never_initialised_is_refused(call):
    blank = _BoundScrivlet.__new__(_BoundScrivlet)
    with pytest.raises(TypeError, match="not initialised"):
        getattr(blank, call)("App", "text")


def test_data_switch_writes_the_environment_every_time(monkeypatch):
    monkeypatch.setenv("CORVIX_DATA_LOG_ENABLED", "x")
    try:
        for value, text in [(False, "0"), (False, "0"), (True, "1")]:
            Scrivlet.set_data_log_enabled(value)
            assert Scrivlet.is_data_log_enabled() is value
            assert os.environ["CORVIX_DATA_LOG_ENABLED"] == text
        child = subprocess.run([sys.executable, "-c", "import os; print(os.environ['CORVIX_DATA_LOG_ENABLED'])"],
                               capture_output=True, text=True, check=True)
        assert child.stdout.strip() == "1"
    finally:
        Scrivlet.set_data_log_enabled(False)


def test_small_operations(tmp_path):
    stamp = Scrivlet._timestamp()
    assert re.fullmatch(STAMP, stamp)
    log_dir = Scrivlet.get_log_dir()
    for prefix, start in [(None, "data_"), ("", "data_"), ("Dev", "Dev_data_")]:
        made = Scrivlet.get_default_bin_path() if prefix is None else Scrivlet.get_default_bin_path(prefix)
        assert os.path.dirname(made) == log_dir
        assert re.fullmatch(re.escape(start) + STAMP + r"\.bin", os.path.basename(made))
    assert re.fullmatch(r"log_" + STAMP + r"\.txt", os.path.basename(Scrivlet.get_default_profile_log_path()))
    assert re.fullmatch(r"AABBCCDDEEFF_log_" + STAMP + r"\.txt",
                        os.path.basename(Scrivlet.get_default_profile_log_path("AABBCCDDEEFF")))
    assert re.fullmatch(r"fleetdesk_log_" + STAMP + r"\.txt",
                        os.path.basename(Scrivlet.get_default_controller_log_path()))
    assert Scrivlet._norm_mac("aa:bb-cc:dd-ee:ff") == "AABBCCDDEEFF" and Scrivlet._norm_mac("x.y") == "X.Y"
    formatter = Scrivlet._formatter()
    assert formatter is not Scrivlet._formatter()
    assert formatter._fmt == "%(asctime)s.%(msecs)03d [%(levelname)s] [%(name)s] %(message)s"
    assert formatter.datefmt == "%Y-%m-%d %H:%M:%S"
    # Directory creation ignores every failure.
    (tmp_path / "file").write_text("x")
    Scrivlet._ensure_dir("")
    Scrivlet._ensure_dir(str(tmp_path))
    Scrivlet._ensure_dir(str(tmp_path / "file"))
    Scrivlet._ensure_dir(str(tmp_path / "file" / "sub"))
    Scrivlet._ensure_dir(str(tmp_path / "a" / "b"))
    assert (tmp_path / "a" / "b").is_dir() and (tmp_path / "file").read_text() == "x"


@pytest.mark.parametrize("name", ["../../etc/cron.d/x", "/abs/path", "a\\b:c", "..", "nul\x00\n", "é" * 80])
def test_device_names_stay_inside_the_log_directory(name):
    log_dir = Scrivlet.get_log_dir()
    for made in (Scrivlet.get_default_profile_log_path(name), Scrivlet.get_default_bin_path(name)):
        assert os.path.dirname(made) == log_dir
        base = os.path.basename(made)
        assert ".." not in base and not base.startswith(".")
        assert not any(c in base for c in "/\\:\x00\n")
        assert len(base.split("_log_")[0].split("_data_")[0].encode()) <= 64


# --- routing -----------------------------------------------------------------------------


def test_routing_between_common_channel_buffer_and_device_log(tmp_path):
    got = fresh(tmp_path, """
        ctl = os.path.join(T, "ctl.txt")
        dev = os.path.join(T, "dev.txt")
        Scrivlet.set_debug_enabled(True, ctl)
        Scrivlet.i("T", "unregistered early", "AA:BB:CC:DD:EE:FF")
        mac = "AA:BB:CC:DD:EE:FF"
        Scrivlet.register_profile(mac)
        Scrivlet._debug_enabled = False
        Scrivlet.d("T", "debug off", mac)
        Scrivlet._debug_enabled = True
        Scrivlet.data("T", "data off by default", mac)
        for i in range(2001):
            Scrivlet.i("T", f"closed {i}", mac)
        Scrivlet.w("T", "other spelling", "aa:bb:cc:dd:ee:ff")
        Scrivlet.w("T", "other separators", "AA-BB-CC-DD-EE-FF")
        Scrivlet.controller("Fleetdesk", f"controller about {mac}")
        empty = Scrivlet.bind("")
        empty.e("Armvale", "empty mac")
        buffered = Scrivlet._profiles[mac].buffer
        buffer_info = [len(buffered), buffered.records()[0].name, buffered.records()[0].getMessage()]
        Scrivlet.enable_profile_log(mac, dev)
        Scrivlet.e("T", "while open", mac)
        Scrivlet._debug_enabled = False
        Scrivlet.controller("Fleetdesk", "switches ignored")
        Scrivlet.stop()
        print(json.dumps({"ctl": read(ctl), "dev": read(dev), "keys": list(Scrivlet._profiles),
                          "buffer": buffer_info}))
    """)
    ctl = [tuple(line) for line in got["ctl"]]
    dev = [tuple(line) for line in got["dev"]]
    mac = "AA:BB:CC:DD:EE:FF"
    device = "corvix.profile." + mac
    assert ctl[0] == ("INFO", "corvix", BANNER)
    assert ctl[1] == ("INFO", "corvix", "[T] unregistered early")
    closed = [line for line in ctl if line[2].startswith("[T] closed ")]
    assert len(closed) == 2001 and all(line[:2] == ("INFO", "corvix") for line in closed)
    assert ("WARNING", "corvix", "[T] other spelling") in ctl
    assert ("WARNING", "corvix", "[T] other separators") in ctl
    assert ("INFO", "corvix_controller", f"[Fleetdesk] controller about {mac}") in ctl
    assert ("ERROR", "corvix", "[Armvale] empty mac") in ctl
    assert ("INFO", "corvix_controller", "[Fleetdesk] switches ignored") == ctl[-1]
    assert not any("debug off" in m or "data off" in m or "while open" in m for _, _, m in ctl)
    assert got["keys"] == [mac]
    assert got["buffer"] == [2000, device, "[T] closed 1"]
    # The newest 2000 buffered lines under the device's name, then the banner, then live lines.
    assert dev[0] == ("INFO", device, "[T] closed 1") and dev[1999] == ("INFO", device, "[T] closed 2000")
    assert dev[2000][2].startswith("corvix version: ") and dev[2001] == ("ERROR", device, "[T] while open")
    assert len(dev) == 2002


def test_a_line_keeps_the_time_of_its_call_through_the_buffer(tmp_path):
    got = fresh(tmp_path, """
        import time
        mac = "M1"
        Scrivlet.register_profile(mac)
        Scrivlet.i("T", "early", mac)
        time.sleep(0.05)
        Scrivlet.enable_profile_log(mac, os.path.join(T, "d.txt"))
        Scrivlet.stop()
        with open(os.path.join(T, "d.txt")) as f:
            print(json.dumps([line[:23] for line in f.read().splitlines()]))
    """)
    assert got[0] < got[1]


# --- start-up buffer -------------------------------------------------------------------


@pytest.mark.parametrize("count, warned, first", [(9999, False, 0), (10000, True, 0), (15000, True, 5000)])
def test_startup_buffer_replay(tmp_path, count, warned, first):
    got = fresh(tmp_path, f"""
        for i in range({count}):
            Scrivlet.i("T", str(i))
        Scrivlet.set_debug_enabled(True, os.path.join(T, "c.txt"))
        Scrivlet.stop()
        print(json.dumps(read(os.path.join(T, "c.txt"))))
    """)
    warning = ["WARNING", "corvix", "SDK startup log buffer overflowed, earliest logs were dropped"]
    assert (got[0] == warning) is warned
    replayed = got[1:] if warned else got
    assert [m for _, _, m in replayed[:-1]] == [f"[T] {i}" for i in range(first, count)]
    assert replayed[-1][2].startswith("corvix version: ")
    assert sum(line == warning for line in got) == int(warned)


def test_startup_buffer_waits_for_the_first_successful_open(tmp_path):
    got = fresh(tmp_path, """
        (open(os.path.join(T, "file"), "w")).write("x")
        Scrivlet.i("T", "first")
        Scrivlet.enable_profile_log("M", os.path.join(T, "dev.txt"))
        Scrivlet.i("T", "device line", "M")
        Scrivlet.set_log_dir(T, enabled=False)
        Scrivlet.set_debug_enabled(True)                      # file output off: no file, no replay
        off = [Scrivlet.get_controller_log_path(), Scrivlet._startup_buffer_replayed]
        Scrivlet.set_log_dir(T, enabled=True, controller_log_path=os.path.join(T, "file", "c.txt"))  # fails
        failed = [Scrivlet.get_controller_log_path(), Scrivlet._startup_buffer_replayed]
        Scrivlet.controller("Fleetdesk", "controller line")
        Scrivlet.set_debug_enabled(True, os.path.join(T, "c1.txt"))
        after = [Scrivlet._startup_buffer_replayed, Scrivlet._startup_buffer_handler.active,
                 len(Scrivlet._startup_buffer_handler.buffer),
                 [type(h).__name__ for h in Scrivlet._logger.handlers]]
        Scrivlet.set_debug_enabled(False)
        Scrivlet.i("T", "while closed")
        Scrivlet.set_debug_enabled(True, os.path.join(T, "c2.txt"))
        Scrivlet.stop()
        print(json.dumps({"off": off, "failed": failed, "after": after,
                          "c1": read(os.path.join(T, "c1.txt")), "c2": read(os.path.join(T, "c2.txt"))}))
    """)
    bad = str(tmp_path / "file" / "c.txt")
    assert got["off"] == [None, False] and got["failed"] == [None, False]
    assert got["after"] == [True, False, 0, ["_QueueHandler"]]
    c1 = got["c1"]
    assert c1[0] == ["INFO", "corvix", "[T] first"]
    assert c1[1][:2] == ["WARNING", "corvix"]
    assert c1[1][2].startswith(f"Failed to create controller log file {bad}: [Errno 20] Not a directory")
    assert c1[2] == ["INFO", "corvix_controller", "[Fleetdesk] controller line"]
    assert c1[3][2].startswith("corvix version: ") and len(c1) == 4
    assert [m for _, _, m in got["c2"]] == [c1[3][2]]  # no replay, no warning, nothing of "while closed"


# --- controller log and settings ---------------------------------------------------------


def test_log_directory_settings(tmp_path):
    got = fresh(tmp_path, """
        S = Scrivlet
        out = {}
        default = S.get_log_dir()
        S.set_debug_enabled(False)
        S.set_log_dir()
        out["default"] = [S.get_log_dir() == default, os.path.exists(default)]
        S.set_debug_enabled(True)
        out["default_opened"] = [os.path.dirname(S.get_controller_log_path()) == default, os.path.isdir(default)]
        os.chdir(T)
        S.set_log_dir("rel/logs")
        first = S.get_controller_log_path()
        out["relative"] = [S.get_log_dir(), os.path.dirname(first), os.path.isdir(os.path.join(T, "rel", "logs"))]
        open(os.path.join(T, "plain"), "w").close()
        S.set_log_dir(os.path.join(T, "plain"), enabled=True)
        out["rejected"] = [S.get_log_dir() == out["relative"][0], S.get_controller_log_path() == first]
        dev = S.enable_profile_log("M", os.path.join(T, "dev.txt"))
        S.set_log_dir(os.path.join(T, "ignored"), enabled=False)
        out["disabled"] = [S.get_controller_log_path(), S.is_file_output_enabled(), S.get_log_dir() == out["relative"][0],
                           os.path.exists(os.path.join(T, "ignored")), S.get_profile_log_path("M") == dev]
        S.set_debug_enabled(True)
        out["debug_without_output"] = [S.is_debug_enabled(), S.get_controller_log_path()]
        S.set_log_dir(os.path.join(T, "other"))
        S.i("Fleetdesk", "to other")
        S.set_debug_enabled(False)
        out["closed"] = S.get_controller_log_path()
        S.i("Fleetdesk", "nowhere")
        with open(os.path.join(T, "kept.txt"), "w") as f:
            f.write("earlier content\\n")
        S.set_debug_enabled(True, os.path.join(T, "kept.txt"))
        S.set_debug_enabled(True, os.path.join(T, "kept.txt"))
        S.set_debug_enabled(True, "")
        out["empty_path"] = os.path.dirname(S.get_controller_log_path()) == os.path.join(T, "other")
        S.i("Fleetdesk", "still to device", "M")
        S.stop()
        out["files"] = {name: messages(os.path.join(T, name)) for name in ["dev.txt", "kept.txt"]}
        out["other"] = sorted(os.listdir(os.path.join(T, "other")))
        out["first"] = read(first)
        print(json.dumps(out))
    """)
    rel = str(tmp_path / "rel" / "logs")
    assert got["default"] == [True, False] and got["default_opened"] == [True, True]
    assert got["relative"] == [rel, rel, True]
    assert got["rejected"] == [True, True]
    assert ["ERROR", "corvix", f"[Scrivlet] set_log_dir rejected, not a directory: {tmp_path / 'plain'}"] in got["first"]
    assert got["disabled"] == [None, False, True, False, True]
    assert got["debug_without_output"] == [True, None]
    assert got["closed"] is None
    kept = got["files"]["kept.txt"]
    assert kept == ["earlier content", BANNER, BANNER]
    assert got["empty_path"]
    assert got["files"]["dev.txt"][-1] == "[Fleetdesk] still to device"
    assert all(re.fullmatch(r"fleetdesk_log_" + STAMP + r"\.txt", name) for name in got["other"])
    other_lines = [m for name in got["other"] for m in read(tmp_path / "other" / name)]
    assert ["INFO", "corvix", "[Fleetdesk] to other"] in other_lines
    assert not any(m == "[Fleetdesk] nowhere" for _, _, m in other_lines)


# --- per-device logs, external routing, shutdown --------------------------------------------


def test_device_logs_open_close_and_shutdown(tmp_path):
    got = fresh(tmp_path, """
        S = Scrivlet
        out = {}
        warnings = []
        class Keep(logging.Handler):
            def emit(self, record):
                warnings.append(record.getMessage())
        logging.getLogger("corvix").addHandler(Keep(logging.WARNING))
        S.set_log_dir(os.path.join(T, "logs"), controller_log_path=os.path.join(T, "ctl.txt"))
        out["empty"] = [S.enable_profile_log(""), len(S._profiles), S.get_profile_log_path(""),
                        S.get_profile_log_path("nobody")]
        S.disable_profile_log("nobody")
        a, b = os.path.join(T, "a.txt"), os.path.join(T, "b.txt")
        out["twice"] = [S.enable_profile_log("M", a), S.enable_profile_log("M", a)]
        for i in range(3):
            S.i("T", f"to a {i}", "M")
        out["switch"] = S.enable_profile_log("M", b)
        S.i("T", "to b", "M")
        state = S._profiles["M"]
        out["state"] = [state.mac, state.logger.name, state.logger.propagate, state.path == b,
                        state.handler.baseFilename == b, state.listener.running, state.queue.maxsize,
                        type(state.queue_handler).__name__]
        S.disable_profile_log("M")
        out["closed"] = [S.get_profile_log_path("M"), state.handler, state.listener, state.queue,
                         state.queue_handler, state.path]
        default = S.enable_profile_log("aa:bb-cc")
        out["default"] = os.path.relpath(default, os.path.join(T, "logs"))
        S.set_log_dir(os.path.join(T, "logs2"))
        S.set_log_dir(enabled=False)
        S.i("T", "after settings", "aa:bb-cc")
        out["kept_open"] = S.get_profile_log_path("aa:bb-cc") == default
        out["off"] = [S.enable_profile_log("aa:bb-cc"), S.get_profile_log_path("aa:bb-cc")]
        out["explicit_when_off"] = S.enable_profile_log("aa:bb-cc", os.path.join(T, "c.txt"))
        S.stop()
        S.stop()
        out["after_stop"] = [S.get_controller_log_path(), S.get_profile_log_path("aa:bb-cc")]
        out["reopen"] = S.enable_profile_log("M", a)
        S.stop()
        out["files"] = {n: read(os.path.join(T, n)) for n in ["a.txt", "b.txt", "c.txt"]}
        out["default_lines"] = messages(default)
        # A line of the facility's own reaches logging through the forwarder thread.
        until = time.monotonic() + 30
        while not warnings and time.monotonic() < until:
            time.sleep(0.01)
        out["warnings"] = warnings
        print(json.dumps(out))
    """)
    assert got["empty"] == [None, 0, None, None]
    a, b = str(tmp_path / "a.txt"), str(tmp_path / "b.txt")
    assert got["twice"] == [a, a] and got["switch"] == b
    assert got["state"] == ["M", "corvix.profile.M", False, True, True, True, 10000, "_QueueHandler"]
    assert got["closed"] == [None] * 6
    assert re.fullmatch(r"AABBCC_log_" + STAMP + r"\.txt", got["default"])
    assert got["kept_open"]
    assert got["off"] == [None, None]
    assert got["explicit_when_off"] == str(tmp_path / "c.txt")
    assert got["after_stop"] == [None, None]
    assert got["reopen"] == a
    banner = ["INFO", "corvix.profile.M", BANNER]
    a_lines = got["files"]["a.txt"]
    assert a_lines[:2] == [banner, banner]
    assert [m for _, _, m in a_lines[2:5]] == ["[T] to a 0", "[T] to a 1", "[T] to a 2"]
    assert a_lines[5:] == [banner]
    assert [m for _, _, m in got["files"]["b.txt"]] == [BANNER, "[T] to b"]
    assert got["default_lines"][-1] == "[T] after settings"
    # Logged on "corvix" while no controller log is open: only the application's logging sees it.
    assert got["warnings"] == ["[Scrivlet] default profile log disabled (file output off): aa:bb-cc"]


def test_external_lines_find_their_device(tmp_path):
    got = fresh(tmp_path, """
        S = Scrivlet
        S.set_debug_enabled(True, os.path.join(T, "ctl.txt"))
        for mac in ["AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66", ":-:-"]:
            S.enable_profile_log(mac, os.path.join(T, mac.replace(":", "").replace("-", "") + ".txt"))
        S.route_external("bumble.host", "link aa-bb-cc-dd-ee-ff up", 10)
        S.route_external("bleak", "11:22:33:44:55:66 and AA:BB:CC:DD:EE:FF")
        S.route_external("bleak", "no device :-:-", 30)
        S.route_external("bleak", "run 0011223344556677", 40)
        S.stop()
        print(json.dumps({n: read(os.path.join(T, n)) for n in ["AABBCCDDEEFF.txt", "112233445566.txt", ".txt", "ctl.txt"]}))
    """)
    a = got["AABBCCDDEEFF.txt"][1:]
    assert a == [["DEBUG", "corvix.profile.AA:BB:CC:DD:EE:FF", "[bumble.host] link aa-bb-cc-dd-ee-ff up"],
                 ["INFO", "corvix.profile.AA:BB:CC:DD:EE:FF", "[bleak] 11:22:33:44:55:66 and AA:BB:CC:DD:EE:FF"]]
    assert got["112233445566.txt"][1:] == [["ERROR", "corvix.profile.11:22:33:44:55:66", "[bleak] run 0011223344556677"]]
    assert got[".txt"][1:] == []
    assert got["ctl.txt"][-1] == ["WARNING", "corvix", "[bleak] no device :-:-"]


def test_registry_keeps_exact_texts_in_order(tmp_path):
    macs = [f"aa:bb:cc:dd:ee:{next(_macs) % 256:02x}"]
    macs.append(macs[0].upper())
    Scrivlet.register_profile("")
    for mac in macs:
        Scrivlet.register_profile(mac)
    keys = list(Scrivlet._profiles)
    assert "" not in Scrivlet._profiles and keys.index(macs[0]) < keys.index(macs[1])
    state = Scrivlet._profiles[macs[0]]
    Scrivlet.i("T", "buffered", macs[0])
    path = str(tmp_path / "d.txt")
    Scrivlet.enable_profile_log(macs[0], path)
    Scrivlet.register_profile(macs[0])
    assert Scrivlet._profiles[macs[0]] is state and Scrivlet.get_profile_log_path(macs[0]) == path
    assert Scrivlet._profiles.get("nobody") is None and 5 not in Scrivlet._profiles
    with pytest.raises(KeyError):
        Scrivlet._profiles["nobody"]
    made = _ProfileLogState("standalone", 3)
    assert [made.mac, made.logger.name, made.logger.level, made.logger.propagate, made.handler, made.path,
            made.buffer.maxlen] == ["standalone", "corvix.profile.standalone", 10, False, None, None, 3]
    assert "standalone" not in Scrivlet._profiles
    Scrivlet.disable_profile_log(macs[0])
    assert [m for _, _, m in read(path)][0] == "[T] buffered"


def test_startup_handler_class_stands_alone():
    import logging
    handler = _StartupBufferHandler(2)
    for i in range(3):
        handler.emit(logging.LogRecord("corvix", 20, "", 0, f"m{i}", None, None))
    assert handler.active and [r.getMessage() for r in handler.buffer] == ["m1", "m2"]
    handler.active = False
    handler.emit(logging.LogRecord("corvix", 20, "", 0, "late", None, None))
    assert len(handler.buffer) == 2


def test_closing_a_device_log_while_others_log_loses_no_line(tmp_path):
    mac = f"F1:00:00:{next(_macs):06X}"
    Scrivlet.register_profile(mac)
    stop = threading.Event()
    sent = []

    def log():
        i = 0
        while not stop.is_set() and i < 1500:
            Scrivlet.i("T", f"n{i}", mac)
            sent.append(i)
            i += 1

    thread = threading.Thread(target=log)
    thread.start()
    for round_ in range(20):
        Scrivlet.enable_profile_log(mac, str(tmp_path / f"d{round_ % 3}.txt"))
        time.sleep(0.002)
        Scrivlet.disable_profile_log(mac)
    stop.set()
    thread.join()
    Scrivlet.enable_profile_log(mac, str(tmp_path / "last.txt"))
    Scrivlet.disable_profile_log(mac)
    seen = [m for path in tmp_path.glob("*.txt") for _, _, m in read(path) if m.startswith("[T] ")]
    assert sorted(seen) == sorted(f"[T] n{i}" for i in sent)


# --- the interpreter's logging ----------------------------------------------------------------


def test_lines_reach_the_applications_logging(tmp_path):
    got = fresh(tmp_path, """
        import io
        S = Scrivlet
        stream = io.StringIO()
        S.i("T", "before any handler")
        logging.basicConfig(stream=stream, level=logging.WARNING, format="%(levelname)s|%(name)s|%(message)s")
        S.d("T", "debug line")
        S.controller("Fleetdesk", "controller line")
        S.enable_profile_log("M", os.path.join(T, "d.txt"))
        S.w("T", "device line", "M")
        S.set_debug_enabled(True, os.path.join(T, "c.txt"))   # its banner is logged without the lock
        try:
            1 / 0
        except ZeroDivisionError:
            S.exception("kitbag", "Error during terminate")
        logging.getLogger().handlers[0].setLevel(logging.ERROR)
        S.w("T", "below the handler level")
        S.e("T", "error line")
        logging.getLogger("corvix").setLevel(logging.CRITICAL)
        S.e("T", "below the logger level")
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append([record.name, record.levelname, record.getMessage(), record.msecs < 1000,
                                abs(record.created - __import__("time").time()) < 5])
        logging.getLogger("corvix_controller").addHandler(Keep())
        S.controller("Fleetdesk", "kept")
        S.stop()
        print(json.dumps({"lines": stream.getvalue().splitlines(), "records": records}))
    """)
    lines = got["lines"]
    assert lines[:3] == ["DEBUG|corvix|[T] debug line", "INFO|corvix_controller|[Fleetdesk] controller line",
                         f"INFO|corvix|{BANNER}"]
    assert lines[3] == "ERROR|corvix|[kitbag] Error during terminate"
    assert lines[-1] == "ERROR|corvix|[T] error line"
    assert "ZeroDivisionError: division by zero" in lines
    joined = "\n".join(lines)
    for absent in ("before any handler", "device line", "below the handler level", "below the logger level"):
        assert absent not in joined
    assert got["records"] == [["corvix_controller", "INFO", "[Fleetdesk] kept", True, True]]


def test_nothing_reaches_standard_error_without_handlers(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), PYTHONPATH=PACKAGE_ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-c", "from sensor.scrivlet import Scrivlet\n"
                           "Scrivlet.e('T', 'error'); Scrivlet.w('T', 'warning'); Scrivlet.controller('T', 'c')"],
                          env=env, capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0 and proc.stderr == "" and proc.stdout == ""


# --- processes sharing a file --------------------------------------------------------------


def test_two_processes_append_whole_lines_to_one_file(tmp_path):
    # A script file, so the spawned children can import the worker from it.
    (tmp_path / "append.py").write_text(PRELUDE + textwrap.dedent("""
        import multiprocessing, time

        def append(path, tag, count, barrier):
            Scrivlet.set_debug_enabled(True, path)
            barrier.wait(30)
            body = "x" * 300
            for i in range(count):
                Scrivlet.i(tag, f"{i} {body}")
                if i % 1000 == 0:  # a full queue drops lines by design: keep it from filling
                    while Scrivlet._common_queue.qsize() > Scrivlet._LOG_QUEUE_MAXSIZE // 2:
                        time.sleep(0.001)
            Scrivlet.stop()

        if __name__ == "__main__":
            context = multiprocessing.get_context("spawn")
            barrier = context.Barrier(2)
            workers = [context.Process(target=append, args=(sys.argv[1], tag, 20000, barrier))
                       for tag in ("P1", "P2")]
            for w in workers:
                w.start()
            for w in workers:
                w.join(60)
            print(json.dumps([w.exitcode for w in workers]))
    """))
    path = str(tmp_path / "shared.txt")
    assert run_python(tmp_path, [str(tmp_path / "append.py"), path]) == [0, 0]
    seen = {"P1": [], "P2": []}
    order = []
    for raw in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        m = LINE.match(raw)
        assert m, f"torn line: {raw[:80]!r}"
        if m.group(5).startswith("corvix version: "):
            continue
        tag, rest = m.group(5)[1:3], m.group(5)[5:]
        number, body = rest.split(" ")
        assert body == "x" * 300
        seen[tag].append(int(number))
        order.append(tag)
    assert seen == {"P1": list(range(20000)), "P2": list(range(20000))}
    assert sum(a != b for a, b in zip(order, order[1:])) > 1  # the two really wrote at once


# --- faults --------------------------------------------------------------------------------------


def test_a_full_disk_loses_lines_and_nothing_else(tmp_path):
    got = fresh(tmp_path, """
        S = Scrivlet
        S.i("T", "start-up line")
        out = [S.set_debug_enabled(True, "/dev/full"), S.get_controller_log_path(),
               S.enable_profile_log("F", "/dev/full")]
        for i in range(20000):
            S.i("T", f"line {i}", "F")
            S.e("T", f"line {i}")
        S.stop()
        out.append(S.enable_profile_log("F", os.path.join(T, "f.txt")))
        S.i("T", "after", "F")
        S.stop()
        out.append(messages(os.path.join(T, "f.txt")))
        print(json.dumps(out))
    """)
    assert got == [None, "/dev/full", "/dev/full", str(tmp_path / "f.txt"), [BANNER, "[T] after"]]


def test_a_file_in_the_way_fails_the_open_and_the_first_good_open_tells(tmp_path):
    got = fresh(tmp_path, """
        S = Scrivlet
        plain = os.path.join(T, "plain")
        open(plain, "w").write("x")
        S._ensure_dir(plain)
        out = [S.set_debug_enabled(True, os.path.join(plain, "c.txt")), S.get_controller_log_path(),
               S.enable_profile_log("G", os.path.join(plain, "g.txt"))]
        S.set_log_dir(os.path.join(plain, "sub"))
        out += [S.get_log_dir(), S.get_controller_log_path(), S.enable_profile_log("G"),
                os.path.dirname(S.get_default_bin_path("G"))]
        S.set_log_dir(T, controller_log_path=os.path.join(T, "good.txt"))
        S.stop()
        out.append(read(os.path.join(T, "good.txt")))
        print(json.dumps(out))
    """)
    plain = tmp_path / "plain"
    assert got[:7] == [None, None, None, str(plain / "sub"), None, None, str(plain / "sub")]
    warnings = [m for level, name, m in got[7] if level == "WARNING" and name == "corvix"]
    assert len(warnings) == 4 and all("[Errno 20] Not a directory" in w for w in warnings)
    assert warnings[0].startswith(f"Failed to create controller log file {plain / 'c.txt'}: ")
    assert warnings[1].startswith(f"Failed to create profile log file {plain / 'g.txt'}: ")
    assert re.match(re.escape(f"Failed to create controller log file {plain / 'sub'}/fleetdesk_log_") + STAMP, warnings[2])
    assert re.match(re.escape(f"Failed to create profile log file {plain / 'sub'}/G_log_") + STAMP, warnings[3])
    assert (plain).read_text() == "x"


def test_unwritable_directory(tmp_path):
    root = pathlib.Path(tempfile.mkdtemp(prefix="scrivlet-ro-"))
    try:
        root.chmod(0o755)
        (root / "ro").mkdir(mode=0o555)
        (root / "ro").chmod(0o555)
        drop = ("os.setgid(65534); os.setuid(65534)" if os.geteuid() == 0 else "pass")
        got = fresh(tmp_path, f"""
            {drop}
            S = Scrivlet
            ro = {str(root / "ro")!r}
            S.set_log_dir(os.path.join(ro, "logs"))
            out = [S.get_log_dir(), S.get_controller_log_path(), os.path.exists(os.path.join(ro, "logs")),
                   S.enable_profile_log("M", os.path.join(ro, "m.txt")), S.enable_profile_log("M")]
            S.i("T", "still logging", "M")
            S.d("T", "and debug")
            out.append([r.getMessage() for r in S._startup_buffer_handler.buffer])
            S.stop()
            print(json.dumps(out))
        """)
        ro = str(root / "ro")
        assert got[:5] == [os.path.join(ro, "logs"), None, False, None, None]
        buffered = got[5]
        assert buffered[0].startswith(f"Failed to create controller log file {ro}/logs/fleetdesk_log_")
        assert "[Errno 2] No such file or directory" in buffered[0]  # the directory could not be made
        assert buffered[1].startswith(f"Failed to create profile log file {ro}/m.txt: [Errno 13]")
        assert buffered[2].startswith(f"Failed to create profile log file {ro}/logs/M_log_")
        assert buffered[3:] == ["[T] still logging", "[T] and debug"]
    finally:
        (root / "ro").chmod(0o755)
        shutil.rmtree(root)


def test_a_line_of_an_application_thread_handed_on_while_the_exit_lets_go_of_logging(tmp_path):
    # The thread is making the line's record when the kit's exit lets go of `logging`: what
    # the delivery uses stays its own until it is done.
    code = textwrap.dedent("""
        import atexit, json, logging, threading
        making, released, delivered = threading.Event(), threading.Event(), threading.Event()
        def after_the_kits_exit():   # registered before the kit loads, so it runs after its exit
            released.set()
            print(json.dumps([making.is_set(), delivered.wait(5)]))
        atexit.register(after_the_kits_exit)
        class HeldRecord(logging.LogRecord):
            def __init__(self, *args, **kwargs):
                if threading.current_thread().name == "late":
                    making.set()
                    released.wait(5)
                super().__init__(*args, **kwargs)
        logging.LogRecord = HeldRecord
        from sensor.scrivlet import Scrivlet
        logging.getLogger().addHandler(logging.NullHandler())
        def late():
            Scrivlet.e("T", "late line")
            delivered.set()
        threading.Thread(target=late, name="late", daemon=True).start()
        making.wait(5)
    """)
    assert run_python(tmp_path, ["-c", code]) == [True, True]


def test_a_forked_child_exits_without_waiting_for_the_parents_writer(tmp_path):
    got = fresh(tmp_path, """
        Scrivlet.set_debug_enabled(True, os.path.join(T, "c.txt"))
        Scrivlet.enable_profile_log("M", os.path.join(T, "d.txt"))
        pid = os.fork()
        if pid == 0:
            Scrivlet.i("T", "child")
            sys.exit(0)  # runs the exit hook, which must not join the parent's threads
        _, status = os.waitpid(pid, 0)
        Scrivlet.i("T", "parent")
        Scrivlet.stop()
        print(json.dumps([status, messages(os.path.join(T, "c.txt"))[-1]]))
    """)
    assert got == [0, "[T] parent"]


def test_children_forked_while_the_writers_work_or_wait_close_and_reopen_logs(tmp_path):
    # A fork can catch a writer halfway through its queue or file, or asleep on its
    # queue; the child must still log, close those files and open its own.
    got = fresh(tmp_path, """
        import threading, time
        Scrivlet.set_debug_enabled(True, os.path.join(T, "c.txt"))
        Scrivlet.enable_profile_log("M", os.path.join(T, "d.txt"))
        busy = threading.Event()
        def chatter():
            while not busy.is_set():
                for _ in range(200):
                    Scrivlet.i("T", "busy", "M")
                time.sleep(0.0005)
        statuses = []
        for round in range(24):
            talker = None
            if round % 2:
                busy.clear()
                talker = threading.Thread(target=chatter)
                talker.start()
                time.sleep(0.002)
            pid = os.fork()
            if pid == 0:
                Scrivlet.i("T", "child", "M")
                Scrivlet.disable_profile_log("M")
                Scrivlet.enable_profile_log("M", os.path.join(T, f"child{round}.txt"))
                Scrivlet.i("T", "own", "M")
                os._exit(0 if Scrivlet.stop() is None else 1)
            if talker:
                busy.set()
                talker.join()
            statuses.append(wait_child(pid))
        Scrivlet.stop()
        print(json.dumps([statuses, messages(os.path.join(T, "child23.txt"))[-1]]))
    """)
    assert got == [[0] * 24, "[T] own"]


@pytest.mark.parametrize("busy_call, child_open, child_line", [
    ('Scrivlet.set_debug_enabled(True, FIFO)', 'Scrivlet.set_debug_enabled(True, OWN)', 'Scrivlet.i("T", "own")'),
    ('Scrivlet.enable_profile_log("M", FIFO)', 'Scrivlet.enable_profile_log("M", OWN)', 'Scrivlet.i("T", "own", "M")'),
], ids=["controller log", "device log"])
def test_a_child_forked_during_another_threads_settings_call_opens_logs_of_its_own(
        tmp_path, busy_call, child_open, child_line):
    # The settings call waits for a reader of a FIFO when the fork comes; the thread
    # making it does not exist in the child.
    got = fresh(tmp_path, f"""
        import threading
        FIFO, OWN = os.path.join(T, "fifo.txt"), os.path.join(T, "own.txt")
        os.mkfifo(FIFO)
        Scrivlet.set_debug_enabled(True, os.path.join(T, "c.txt"))
        Scrivlet.enable_profile_log("M", os.path.join(T, "d.txt"))
        caller = threading.Thread(target=lambda: {busy_call})
        caller.start()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            with open(f"/proc/self/task/{{caller.native_id}}/wchan") as f:
                if f.read() == "wait_for_partner":
                    break
            time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            {child_open}
            {child_line}
            os._exit(0 if Scrivlet.stop() is None else 1)
        status = wait_child(pid)
        reader = os.open(FIFO, os.O_RDONLY | os.O_NONBLOCK)
        caller.join()
        Scrivlet.stop()
        os.close(reader)
        print(json.dumps([status, messages(OWN)[-1] if os.path.exists(OWN) else None]))
    """)
    assert got == [0, "[T] own"]
