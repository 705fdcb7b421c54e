"""The controller's log settings, applied in this process and sent to a running worker, and
the application's own lines. The settings are process-wide, so they are changed in child
processes, whose worker is played on the host's queues."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from fleetdesk_support import controller  # noqa: F401
from kit_log import kit_log  # noqa: F401
from sensor.scrivlet import Scrivlet

TESTS = str(pathlib.Path(__file__).resolve().parent)


def child(tmp_path, body: str) -> dict:
    env = dict(os.environ, T=str(tmp_path), HOME=str(tmp_path), TESTS=TESTS)
    code = textwrap.dedent("""
        import json, os, queue, sys
        sys.path.insert(0, os.environ["TESTS"])
        from radiodock_support import PlayedWorker
        from sensor import radiodock
        from sensor.fleetdesk import FleetdeskInstance as F
        from sensor.scrivlet import Scrivlet
        T = os.environ["T"]
        radiodock.Radiohive = PlayedWorker
        def sent():
            out = []
            while True:
                try:
                    out.append(F._radiodock._cmd_queue.get(timeout=0.2))
                except queue.Empty:
                    return out
    """) + textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_settings_reach_a_running_worker_as_one_command_each(tmp_path):
    got = child(tmp_path, """
        out = {}
        F.setDebugEnabled(False)
        F.setLogPath(True, os.path.join(T, "early"))
        out["before"] = sent()
        F._ensure_radiodock()
        out["at_start"] = list(PlayedWorker.made[-1].settings)
        steps = [
            ("off", lambda: F.setLogPath(False, os.path.join(T, "ignored"))),
            ("relative", lambda: F.setLogPath(True, "rel")),
            ("debug_on", lambda: F.setDebugEnabled(True)),
            ("not_a_directory", lambda: F.setLogPath(True, os.path.join(T, "plain"))),
            ("debug_off", lambda: F.setDebugEnabled(0)),
            ("default", lambda: F.setLogPath()),
        ]
        open(os.path.join(T, "plain"), "w").close()
        for name, step in steps:
            assert step() is None
            out[name] = sent()
        out["ignored_made"] = os.path.exists(os.path.join(T, "ignored"))
        F.terminate()
        F._radiodock = radiodock.Radiodock()  # a host that is not started, whose queue can be read
        F.setDebugEnabled(True)
        out["after_stop"] = sent()
        print(json.dumps(out))
    """)
    early, rel = str(tmp_path / "early"), str(tmp_path / "rel")
    default = str(tmp_path / "Documents" / "sensorscrivlet")
    assert got["before"] == []
    assert got["at_start"][:3] == [early, True, False]  # directory, file output, debug; no controller log

    def log_dir(directory, enabled, controller_log=None):
        return [{"type": "set_log_dir", "dir": directory, "enabled": enabled, "controller_log_path": controller_log}]

    assert got["off"] == log_dir(early, False) and not got["ignored_made"]
    assert got["relative"] == log_dir(rel, True)
    (debug_on,) = got["debug_on"]
    assert debug_on["type"] == "set_debug_enabled" and debug_on["enabled"] is True
    controller_log = debug_on["controller_log_path"]
    assert os.path.dirname(controller_log) == rel and os.path.basename(controller_log).startswith("fleetdesk_log_")
    assert got["not_a_directory"] == log_dir(rel, True, controller_log)
    assert got["debug_off"] == [{"type": "set_debug_enabled", "enabled": False, "controller_log_path": None}]
    assert got["default"] == log_dir(default, True)
    assert got["after_stop"] == []


@pytest.mark.parametrize("folder, shown", [
    ("/proc/no/logs", "/proc/no/logs"),
    ("T/plain/logs", "T/plain/logs"),  # under a file
    ("T/plain\udcff/logs", "T/plain\\udcff/logs"),  # a name that is not UTF-8, shown escaped
])
def test_a_log_folder_that_cannot_be_made_is_a_warning_on_stderr(tmp_path, folder, shown):
    """Nothing set up in the interpreter's logging: its default shows the warning."""
    folder, shown = folder.replace("T", str(tmp_path)), shown.replace("T", str(tmp_path))
    for name in (b"plain", b"plain\xff"):
        (tmp_path / os.fsdecode(name)).write_text("a file")
    code = textwrap.dedent("""
        import os, sys
        from sensor.fleetdesk import FleetdeskInstance as F
        F.setDebugEnabled(False)
        F.setLogPath(True, os.path.join(os.environ["T"], "made", "logs"))  # made: nothing to say
        print("made", file=sys.stderr)
        F.setLogPath(True, sys.argv[1])
        print("after", file=sys.stderr)
    """)
    result = subprocess.run([sys.executable, "-c", code, folder], cwd=tmp_path, capture_output=True, text=True,
                            errors="backslashreplace", timeout=60, env=dict(os.environ, T=str(tmp_path),
                                                                            HOME=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    assert lines[0] == "made" and lines[-1] == "after"
    [warning] = lines[1:-1]
    assert warning.startswith(f"[Fleetdesk] log folder cannot be made, no log file is written: {shown} (")


def test_a_send_that_fails_is_logged_and_the_local_setting_stays(tmp_path):
    got = child(tmp_path, """
        class Broken:
            def send_command(self, cmd):
                raise RuntimeError("queue gone")
        F.setLogPath(True, T)
        F._radiodock, F._radiodock_started = Broken(), True
        F.setLogPath(True, os.path.join(T, "next"))
        F.setDebugEnabled(True)
        F._radiodock_started = False
        Scrivlet.stop()
        text = "".join(open(os.path.join(d, n), encoding="utf-8").read()
                       for d, _, names in os.walk(T) for n in names if n.startswith("fleetdesk_log_"))
        print(json.dumps({"dir": Scrivlet.get_log_dir(), "text": text}))
    """)
    assert got["dir"] == str(tmp_path / "next")
    for line in ("[Fleetdesk] sync log dir to subprocess failed", "[Fleetdesk] sync debug enabled to subprocess failed"):
        assert line in got["text"]
    assert got["text"].count("RuntimeError: queue gone") == 2


@pytest.mark.parametrize("level, logged", [
    ("I", "INFO"), ("", "INFO"), ("w", "WARNING"), (" e ", "ERROR"), ("E", "ERROR"), ("D", "DEBUG"),
    ("d ", "DEBUG"), ("x", "INFO"), ("  ", "INFO"), (None, "INFO"),
])
def test_application_lines_at_their_levels(controller, kit_log, level, logged):
    controller.log("hello", *([] if level is None else [level]))
    assert [(lvl, name, msg) for lvl, name, msg in kit_log.lines() if msg.startswith("[App]")] == \
        [(logged, "corvix", "[App] hello")]


def test_application_debug_lines_follow_the_debug_switch(controller, kit_log, monkeypatch):
    monkeypatch.setattr(Scrivlet, "_debug_enabled", False)
    controller.log("quiet", "D")
    controller.log("loud", "W")
    assert [msg for _, _, msg in kit_log.lines() if msg.startswith("[App]")] == ["[App] loud"]


@pytest.mark.parametrize("call, name", [(lambda c: c.log(3), "message"), (lambda c: c.log("x", 1), "level"),
                                        (lambda c: c.setLogPath(True, None), "path")])
def test_arguments_of_the_wrong_kind_are_refused(controller, call, name):
    with pytest.raises(TypeError, match=name):
        call(controller)
