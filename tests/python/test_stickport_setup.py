"""The dongle check and the driver set-up behind it. Linux runs for real, with
set-up scripts, terminals, sudo and pkexec of the test's own on the search path;
the Windows paths run through the module's seams (`_run_process`,
`_is_windows_admin`) with fakes, since PowerShell is not here."""

from __future__ import annotations

import grp
import os
import pathlib
import pwd
import sys
import types

import pytest

import sensor.stickport as sp
from kit_log import kit_log  # noqa: F401


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """An empty tools directory in place of the package's."""
    directory = tmp_path / "tools"
    directory.mkdir()
    monkeypatch.setattr(sp, "_TOOLS_DIR", str(directory))
    return directory


@pytest.fixture
def programs(tmp_path, monkeypatch):
    """A directory of fake programs, alone on the search path with the shell's own."""
    directory = tmp_path / "bin"
    directory.mkdir()
    monkeypatch.setenv("PATH", f"{directory}{os.pathsep}/bin{os.pathsep}/usr/bin")

    def add(name, body):
        path = directory / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        return str(path)

    return add


def script(directory, name, body):
    path = directory / name
    path.write_text(body + "\n")
    return str(path)


# --- Linux ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("command, result", [
    (["sh", "-c", "echo fine"], (True, "")),
    (["sh", "-c", "echo out; echo err >&2; exit 3"], (False, "dongle setup script failed (exit 3): err\nout")),
    (["sh", "-c", "exit 1"], (False, "dongle setup script failed (exit 1)")),
    (["sh", "-c", "kill -9 $$"], (False, "dongle setup script failed (exit -9)")),
])
def test_a_direct_run_reports_status_and_output(command, result):
    assert sp._run_linux_setup(command) == result


def test_a_direct_run_keeps_the_last_thousand_characters_and_reports_a_launch_failure():
    ok, message = sp._run_linux_setup(["sh", "-c", "printf 'a%.0s' $(seq 1500); printf END; exit 2"])
    assert not ok and message == "dongle setup script failed (exit 2): " + "a" * 997 + "END"
    ok, message = sp._run_linux_setup(["/nonexistent/sudo", "sh", "x"])
    assert not ok and message.startswith("failed to launch dongle setup: ")


@pytest.fixture
def linux_setup(tools, monkeypatch):
    """The set-up's way, with every run recorded instead of made."""
    runs = []
    monkeypatch.setattr(sp, "_run_linux_setup", lambda cmd: runs.append(("direct", list(cmd))) or (True, ""))
    def terminal(argv, rc, factory):
        folder = os.stat(os.path.dirname(rc))
        runs.append(("terminal", list(argv), rc, factory, oct(folder.st_mode & 0o777), folder.st_uid))
        return True, ""

    monkeypatch.setattr(sp, "_run_linux_setup_in_terminal", terminal)
    monkeypatch.setattr(sp, "_has_controlling_terminal", lambda: False)
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        monkeypatch.delenv(name, raising=False)
    return runs


def test_the_set_up_needs_its_script(linux_setup, tools):
    assert sp._setup_dongle_linux() == (False, f"dongle setup script not found: {tools / 'setup_dongle_udev.sh'}")
    assert linux_setup == []


@pytest.mark.parametrize("situation, expected", [
    ({"root": True, "tty": True, "DISPLAY": ":0"}, ("direct", ["sh"])),
    ({"tty": True, "DISPLAY": ":0"}, ("direct", ["sudo", "sh"])),
    ({"DISPLAY": ":0", "terminal": "xterm"}, ("terminal", "xterm")),
    ({"WAYLAND_DISPLAY": "wayland-0", "terminal": "xterm"}, ("terminal", "xterm")),
    ({"DISPLAY": ":0", "pkexec": True}, ("direct", ["pkexec", "sh"])),
    ({"DISPLAY": "", "terminal": "xterm", "pkexec": True}, ("direct", ["pkexec", "sh"])),
    ({}, ("direct", ["sudo", "sh"])),
])
def test_the_set_up_takes_the_first_way_that_applies(linux_setup, tools, programs, monkeypatch, kit_log,
                                                     situation, expected):
    path = script(tools, "setup_dongle_udev.sh", "exit 0")
    if situation.get("root"):
        monkeypatch.setattr(os, "geteuid", lambda: 0)
    if situation.get("tty"):
        monkeypatch.setattr(sp, "_has_controlling_terminal", lambda: True)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        if name in situation:
            monkeypatch.setenv(name, situation[name])
    terminal = programs(situation["terminal"], "exit 0") if "terminal" in situation else None
    pkexec = programs("pkexec", "exit 0") if situation.get("pkexec") else None
    assert sp._setup_dongle_linux() == (True, "")
    (run,) = linux_setup
    kind, what = expected
    assert run[0] == kind
    if kind == "terminal":
        # The rc file lies in a directory of the run's own, gone afterwards.
        folder, name = os.path.split(run[2])
        assert name == f"sensor_dongle_setup_rc_{os.getuid()}_{os.getpid()}"
        assert os.path.dirname(folder) == __import__("tempfile").gettempdir() and not os.path.exists(folder)
        assert run[1][0] == terminal and run[3:] == (False, "0o700", os.getuid())
        assert kit_log.messages("INFO") == [f"Opening terminal window for dongle setup: {terminal}"]
    else:
        program = pkexec if what[0] == "pkexec" else what[0]
        assert run[1] == [program] + what[1:] + [path]


def plant(tools, name, how):
    """A set-up script put in the tools directory the way `how` says."""
    path = tools / name
    if how == "a directory":
        path.mkdir()
        return
    if how == "a link":
        (tools / "real").write_text("exit 0\n")
        os.symlink(tools / "real", path)
        return
    path.write_text("exit 0\n")
    if how == "group-writable":
        path.chmod(0o664)
    elif how == "world-writable":
        path.chmod(0o646)
    elif how == "another user's":
        os.chown(path, 4321, -1)
    elif how == "in an open directory":
        tools.chmod(0o777)


REFUSALS = {
    "a link": "script is a symbolic link, not run: ",
    "a directory": "script not found: ",
    "world-writable": "script may be changed by another user, not run: ",
    "another user's": "script may be changed by another user, not run: ",
    "in an open directory": "script lies in a directory another user may change, not run: ",
}


@pytest.mark.parametrize("how", list(REFUSALS))
def test_a_script_run_as_root_must_be_the_tools_directorys_own(linux_setup, tools, monkeypatch, kit_log, how):
    if how == "another user's" and os.getuid() != 0:
        pytest.skip("giving a file to another user needs root")
    plant(tools, "setup_dongle_udev.sh", how)
    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.setattr(sp, "detect_usb_dongle_specs", lambda context=None, with_topology=False: [])
    monkeypatch.setattr(sp, "_known_dongle_plugged", lambda: True)
    message = "dongle setup " + REFUSALS[how] + str(tools / "setup_dongle_udev.sh")
    assert sp.check_setup_dongle() == "Error: " + message
    assert linux_setup == [] and kit_log.messages("WARNING") == [message]


class Accounts:
    """The user and group databases, as the set-up reads them, of the test's own."""

    def __init__(self, monkeypatch):
        self.users, self.groups = {}, {}
        monkeypatch.setattr(pwd, "getpwuid", lambda uid: self.users[uid])  # KeyError when unknown, as there
        monkeypatch.setattr(pwd, "getpwall", lambda: list(self.users.values()))
        monkeypatch.setattr(grp, "getgrgid", lambda gid: self.groups[gid])

    def user(self, name, uid, gid):
        self.users[uid] = types.SimpleNamespace(pw_name=name, pw_uid=uid, pw_gid=gid)

    def group(self, name, gid, members=()):
        self.groups[gid] = types.SimpleNamespace(gr_name=name, gr_gid=gid, gr_mem=list(members))


@pytest.fixture
def accounts(monkeypatch):
    return Accounts(monkeypatch)


@pytest.fixture
def owner(tools, monkeypatch):
    """The user and group that own the tools directory: ids of the test's own where the test
    may give files away, else its own; the set-up runs as that user."""
    uid, gid = (4321, 4322) if os.getuid() == 0 else (os.getuid(), os.getgid())
    os.chown(tools, uid, gid)
    monkeypatch.setattr(os, "geteuid", lambda: uid)
    return uid, gid


def udev_script(tools, uid, gid, mode):
    path = tools / "setup_dongle_udev.sh"
    path.write_text("exit 0\n")
    os.chown(path, uid, gid)
    path.chmod(mode)
    return path


GROUPS = {  # who the databases say is in the group of the owner's files, and whether that is safe
    "the owner's private group": (lambda db, uid, gid: db.group("alice", gid), True),
    "the owner's private group listing the owner": (lambda db, uid, gid: db.group("alice", gid, ["alice"]), True),
    "a group of users": (lambda db, uid, gid: db.group("users", gid), False),
    "a group named like the owner with another member": (lambda db, uid, gid: db.group("alice", gid, ["bob"]), False),
    "another user's primary group named like the owner":
        (lambda db, uid, gid: db.group("alice", gid) or db.user("bob", uid + 1, gid), False),
    "a group the database does not know": (lambda db, uid, gid: None, False),
}


@pytest.mark.parametrize("writable", ["script", "directory"])
@pytest.mark.parametrize("members", list(GROUPS))
def test_a_group_writable_script_runs_when_the_group_is_its_owners_alone(linux_setup, tools, owner, accounts,
                                                                          members, writable):
    """As pip leaves the package under umask 0002, where every user has a group of their own."""
    uid, gid = owner
    accounts.user("alice", uid, gid)
    put, trusted = GROUPS[members]
    put(accounts, uid, gid)
    path = udev_script(tools, uid, gid, 0o664 if writable == "script" else 0o644)
    tools.chmod(0o775 if writable == "directory" else 0o755)
    if trusted:
        assert sp._setup_dongle_linux() == (True, "") and linux_setup[0][1][-1] == str(path)
        return
    refusal = ("may be changed by another user" if writable == "script" else
               "lies in a directory another user may change")
    assert sp._setup_dongle_linux() == (False, f"dongle setup script {refusal}, not run: {path}")
    assert linux_setup == []


def test_a_script_of_an_owner_the_database_does_not_know_is_not_run(linux_setup, tools, owner, accounts):
    uid, gid = owner
    accounts.group("alice", gid)
    path = udev_script(tools, uid, gid, 0o664)
    assert sp._setup_dongle_linux() == (False, f"dongle setup script may be changed by another user, not run: {path}")


@pytest.mark.skipif(os.getuid() != 0, reason="giving a file to root needs root")
@pytest.mark.parametrize("gid, trusted", [(0, True), (4322, False)])
def test_a_script_of_roots_may_be_writable_by_roots_group_alone(linux_setup, tools, accounts, gid, trusted):
    accounts.user("root", 0, 0)
    accounts.group("staff", 4322)
    path = udev_script(tools, 0, gid, 0o775)
    os.chown(tools, 0, gid)
    tools.chmod(0o775)
    assert sp._setup_dongle_linux() == ((True, "") if trusted else
                                        (False, f"dongle setup script may be changed by another user, not run: {path}"))
    assert len(linux_setup) == trusted
    path.chmod(0o666)
    assert sp._setup_dongle_linux()[0] is False and len(linux_setup) == trusted  # writable by others: never


@pytest.mark.parametrize("how, refused", [("a link", True), ("a directory", True), ("group-writable", False)])
def test_the_windows_scripts_are_checked_without_following_links(tools, monkeypatch, kit_log, how, refused):
    """Windows keeps its rights in ACLs: the modes of a file say nothing there."""
    monkeypatch.setattr(sys, "platform", "win32")
    system = System(monkeypatch, admin=True)
    plant(tools, "setup_dongle_winusb.ps1", how)
    plant(tools, "check_dongle_status.ps1", how)
    for _ in range(3):
        system.answer(0, '{"total": 0, "devices": []}')
    results = [sp._setup_dongle_windows(), sp._recover_dongle_status_windows(), sp._windows_pnp_dongle_status()]
    if not refused:
        assert results == [(True, ""), (True, ""), {"total": 0, "devices": []}] and len(system.runs) == 3
        return
    setup, check = (f"dongle {what} {REFUSALS[how]}{tools / name}" for what, name in
                    (("setup", "setup_dongle_winusb.ps1"), ("check", "check_dongle_status.ps1")))
    assert results == [(False, setup), (False, check), None] and system.runs == []
    assert kit_log.messages("WARNING") == ([f"PnP dongle status check failed: {check}"] if how == "a link" else [])


def test_a_planted_rc_file_is_never_the_result(tools, programs, monkeypatch, tmp_path):
    """Neither a file at the name the rc file once had in the shared temporary directory
    nor a link at the rc path itself is taken for the window's answer."""
    script(tools, "setup_dongle_udev.sh", "exit 0")
    shared = tmp_path / "shared"
    shared.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(shared))
    (shared / f"sensor_dongle_setup_rc_{os.getuid()}_{os.getpid()}").write_text("0\n")
    monkeypatch.setattr(sp, "_has_controlling_terminal", lambda: False)
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    monkeypatch.setenv("DISPLAY", ":0")
    programs("xterm", "exit 0")  # a window closed at once
    assert sp._setup_dongle_linux() == (False, "dongle setup cancelled (terminal window closed)")
    assert os.listdir(shared) == [f"sensor_dongle_setup_rc_{os.getuid()}_{os.getpid()}"]

    answer = tmp_path / "answer"
    answer.write_text("0\n")
    rc = tmp_path / "rc"
    os.symlink(answer, rc)
    terminal = programs("term", "sleep 0.4")
    assert sp._run_linux_setup_in_terminal([terminal], str(rc), False) == (
        False, "dongle setup cancelled (terminal window closed)")


@pytest.fixture
def odd_folder(tmp_path, monkeypatch):
    """A folder whose name is not UTF-8, as os.fsdecode names it (a package installed beneath
    it finds its tools there), holding the tools directory and the temporary directory."""
    folder = os.path.join(os.fsencode(tmp_path), b"kit\xff")
    os.makedirs(os.path.join(folder, b"tools"))
    monkeypatch.setattr(sp, "_TOOLS_DIR", os.fsdecode(os.path.join(folder, b"tools")))
    monkeypatch.setattr("tempfile.tempdir", os.fsdecode(folder))
    return pathlib.Path(os.fsdecode(folder))


@pytest.mark.parametrize("way", ["sudo", "terminal"])
def test_the_set_up_runs_its_script_from_a_folder_whose_name_is_not_utf8(odd_folder, programs, monkeypatch, way):
    tools = odd_folder / "tools"
    script(tools, "setup_dongle_udev.sh", ': > "$(dirname "$0")/ran"')
    programs("sudo", 'exec "$@"')
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    monkeypatch.setattr(sp, "_has_controlling_terminal", lambda: way == "sudo")
    monkeypatch.setenv("DISPLAY", ":0")
    programs("xterm", 'shift; exec "$@" </dev/null')
    assert sp._setup_dongle_linux() == (True, "")
    assert (tools / "ran").exists()


def test_the_windows_scripts_are_found_and_named_in_a_folder_whose_name_is_not_utf8(odd_folder, monkeypatch):
    path = script(odd_folder / "tools", "setup_dongle_winusb.ps1", "")
    logs = []
    system = System(monkeypatch)
    system.answer(0, "", "", effect=lambda argv: logs.append(log_of(argv[3])))
    assert sp._setup_dongle_windows() == (True, "")
    (argv,) = system.runs
    assert argv[3] == elevated_command(path, "", logs[0]) and os.path.dirname(os.path.dirname(logs[0])) == str(odd_folder)


def test_the_packaged_scripts_pass_the_check(monkeypatch):
    """The package's own udev script passes (it is never run here: the run is recorded)."""
    runs = []
    monkeypatch.setattr(sp, "_run_linux_setup", lambda cmd: runs.append(cmd) or (True, ""))
    monkeypatch.setattr(sp, "_has_controlling_terminal", lambda: True)
    assert sp._setup_dongle_linux() == (True, "") and runs[0][-1] == os.path.join(sp._TOOLS_DIR, "setup_dongle_udev.sh")


def test_the_controlling_terminal_test(monkeypatch):
    assert sp._has_controlling_terminal() in (True, False)

    def no_tty(*_args):
        raise OSError("No such device or address")

    monkeypatch.setattr(os, "open", no_tty)
    assert sp._has_controlling_terminal() is False


@pytest.mark.parametrize("available, program, factory", [
    (["gnome-terminal", "xterm"], "gnome-terminal", True),
    (["xterm", "konsole"], "konsole", False),
    (["mate-terminal"], "mate-terminal", True),
    (["x-terminal-emulator", "gnome-terminal"], "x-terminal-emulator", True),  # may be a launcher
])
def test_the_terminal_table_is_searched_in_order(programs, available, program, factory):
    paths = {name: programs(name, "exit 0") for name in available}
    argv, is_factory = sp._linux_terminal_argv("/opt/kit/tools/setup_dongle_udev.sh", "/tmp/rc_1000_777")
    window = ("sudo sh /opt/kit/tools/setup_dongle_udev.sh; rc=$?; echo $rc > /tmp/rc_1000_777; echo; "
              "echo 'Press Enter to close this window...'; read dummy")
    flag = {"gnome-terminal": "--", "mate-terminal": "-x"}.get(program, "-e")
    assert argv == [paths[program], flag, "sh", "-c", window] and is_factory is factory


def test_paths_reach_the_shell_quoted(programs):
    lx = programs("lxterminal", "exit 0")
    argv, factory = sp._linux_terminal_argv("/opt/my kit/set'up.sh", "/tmp/rc")
    window = ("sudo sh '/opt/my kit/set'\"'\"'up.sh'; rc=$?; echo $rc > /tmp/rc; echo; "
              "echo 'Press Enter to close this window...'; read dummy")
    assert argv[:2] == [lx, "-e"] and len(argv) == 3 and factory is False
    assert argv[2] == "sh -c '" + window.replace("'", "'\"'\"'") + "'"
    os.remove(lx)
    assert sp._linux_terminal_argv("/x.sh", "/tmp/rc") is None


@pytest.fixture
def window(tmp_path, programs):
    """A terminal that runs its window command as a window would (sudo runs the
    command as given), and the rc file path."""
    programs("sudo", 'exec "$@"')
    return tmp_path / "rc"


def run_in_terminal(argv, rc, factory):
    return sp._run_linux_setup_in_terminal(argv, str(rc), factory)


@pytest.mark.parametrize("status, result", [
    (0, (True, "")), (4, (False, "dongle setup script failed (exit 4)"))])
def test_a_terminal_window_reports_the_scripts_status(window, programs, tmp_path, status, result):
    setup = script(tmp_path, "setup.sh", f"exit {status}")
    programs("xterm", 'shift; exec "$@" </dev/null')
    window.write_text("0\n")  # left by an earlier run: removed before the start
    argv, factory = sp._linux_terminal_argv(setup, str(window))
    assert run_in_terminal(argv, window, factory) == result
    assert not window.exists()


def test_a_factory_terminal_returns_at_once_and_its_window_reports_later(window, programs, tmp_path):
    setup = script(tmp_path, "setup.sh", "exit 0")
    programs("gnome-terminal", 'shift; (sleep 0.5; "$@" </dev/null) >/dev/null 2>&1 &\nexit 0')
    argv, factory = sp._linux_terminal_argv(setup, str(window))
    assert factory is True and run_in_terminal(argv, window, factory) == (True, "")


@pytest.mark.parametrize("terminal, factory, result", [
    ("exit 0", False, "dongle setup cancelled (terminal window closed)"),
    ("exit 1", True, "failed to open terminal for dongle setup (exit 1)"),
    ("kill -9 $$", False, "dongle setup cancelled (terminal window closed)"),
])
def test_a_terminal_that_ends_without_a_result(window, programs, terminal, factory, result):
    path = programs("term", terminal)
    assert run_in_terminal([path], window, factory) == (False, result)


def test_a_late_failing_factory_launcher_is_ignored_and_an_empty_rc_file_is_a_failure(window, programs):
    path = programs("term", f"sleep 2.3; : > {window}; exit 1")
    assert run_in_terminal([path], window, True) == (False, "dongle setup script failed (exit 1)")


def test_a_terminal_that_cannot_start(window):
    ok, message = run_in_terminal(["/nonexistent/xterm"], window, False)
    assert not ok and message.startswith("failed to open terminal for dongle setup: ")


# --- Windows, through the seams ------------------------------------------------------------------

class System:
    """The seams: administrator rights, and process runs answered from a script."""

    def __init__(self, monkeypatch, admin=False):
        self.runs, self.answers = [], []
        monkeypatch.setattr(sp, "_is_windows_admin", lambda: admin)
        monkeypatch.setattr(sp, "_run_process", self.run)

    def answer(self, code=0, out="", err="", effect=None):
        self.answers.append((code, out, err, effect))

    def run(self, argv):
        self.runs.append(list(argv))
        code, out, err, effect = self.answers.pop(0)
        if isinstance(effect, BaseException):
            raise effect
        if callable(effect):
            effect(argv)
        return code, out, err


def test_an_administrator_runs_the_script_directly(monkeypatch):
    system = System(monkeypatch, admin=True)
    system.answer(5, "o" * 3000, "\nerr\n")
    assert sp._run_tool_ps1("C:/kit/tools/check_dongle_status.ps1", ["-Recover"]) == (5, "o" * 3000 + "\nerr")
    assert system.runs == [["powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                            "C:/kit/tools/check_dongle_status.ps1", "-Recover"]]
    system.answer(effect=FileNotFoundError("No such file: 'powershell'"))
    assert sp._run_tool_ps1("C:/kit/tools/setup_dongle_winusb.ps1") == (
        1, "failed to launch setup_dongle_winusb.ps1: No such file: 'powershell'")


def elevated_command(script_path, extra, log):
    inner = f"& '{script_path}' {extra} *> '{log}'; exit $LASTEXITCODE".replace("'", "''")
    return ("try { $p = Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru -ArgumentList "
            f"@('-NoProfile','-ExecutionPolicy','Bypass','-Command','{inner}') -ErrorAction Stop; exit $p.ExitCode }} "
            "catch { Write-Error $_.Exception.Message; exit 1 }")


def log_of(command):
    """The log path an elevation command redirects the script's output to."""
    return command.split("*> ''")[1].split("''; exit")[0]


@pytest.mark.parametrize("extra", [None, ["-Recover"]])
def test_without_rights_the_script_runs_elevated_and_its_log_is_read_back(monkeypatch, tmp_path, extra):
    """The log lies in a directory made for the run: a file or a link planted at a name in
    the shared temporary directory is neither written through nor read."""
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    planted = tmp_path / "corvix_check_dongle_status.log"
    planted.write_text("stale")
    (tmp_path / "elsewhere").write_text("other user's file")
    os.symlink(tmp_path / "elsewhere", tmp_path / "corvix_setup_dongle_winusb.log")
    logs = []

    def elevated(argv):
        log = pathlib.Path(log_of(argv[3]))
        logs.append((log, oct(log.parent.stat().st_mode & 0o777)))
        log.write_bytes("\ufeffdone\r\n".encode("utf-16-le"))

    system = System(monkeypatch)
    system.answer(0, "ignored", "", effect=elevated)
    path = "C:/kit/tools/check_dongle_status.ps1"
    assert sp._run_tool_ps1(path, extra) == (0, "done")
    (argv,) = system.runs
    ((log, mode),) = logs
    assert argv[:3] == ["powershell", "-NoProfile", "-Command"]
    assert argv[3] == elevated_command(path, " ".join(extra or []), log)
    assert log.name == "corvix_check_dongle_status.log" and log.parent.parent == tmp_path and mode == "0o700"
    assert not log.parent.exists()
    assert planted.read_text() == "stale" and (tmp_path / "elsewhere").read_text() == "other user's file"
    system.answer(0, "", "")  # an elevated script that writes nothing: nothing stale comes back
    assert sp._run_tool_ps1("C:/kit/tools/setup_dongle_winusb.ps1") == (0, "")


def test_a_refused_elevation_gives_powershells_error(monkeypatch, tmp_path):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    system = System(monkeypatch)
    system.answer(1, "", "  The operation was canceled by the user.\n")
    assert sp._run_tool_ps1("C:/kit/tools/setup_dongle_winusb.ps1") == (1, "The operation was canceled by the user.")
    system.answer(effect=OSError("no powershell"))
    assert sp._run_tool_ps1("C:/kit/tools/setup_dongle_winusb.ps1") == (
        1, "failed to launch elevated setup_dongle_winusb.ps1: no powershell")
    with pytest.raises(TypeError):
        sp._run_tool_ps1(b"x")
    with pytest.raises(TypeError):
        sp._run_tool_ps1("x", ("-Recover",))


@pytest.mark.parametrize("content, text", [
    ("\ufeffline one\nline two".encode("utf-16-le"), "line one\nline two"),
    ("\ufeffline one\nline two".encode("utf-16-be"), "line one\nline two"),
    (b"line one\nline two", "line one\nline two"),
    (b"  \n\t ", ""),
    (("x" * 3000 + "tail").encode(), "x" * 1996 + "tail"),
    (b"bad \xff byte", "bad \ufffd byte"),
])
def test_the_setup_log_tail(tmp_path, content, text):
    path = tmp_path / "log"
    path.write_bytes(content)
    assert sp._read_setup_log(str(path)) == text
    assert sp._read_setup_log(str(tmp_path / "missing")) == ""


@pytest.mark.parametrize("step, script_name, code, detail, result", [
    ("_setup_dongle_windows", "setup_dongle_winusb.ps1", 0, "whatever", (True, "")),
    ("_setup_dongle_windows", "setup_dongle_winusb.ps1", 2, "x",
     (False, "no USB BLE dongle found by the setup script, plug one in and retry")),
    ("_setup_dongle_windows", "setup_dongle_winusb.ps1", 1, "", (False, "dongle setup script failed (exit 1)")),
    ("_setup_dongle_windows", "setup_dongle_winusb.ps1", 3, "boom", (False, "dongle setup script failed (exit 3): boom")),
    ("_recover_dongle_status_windows", "check_dongle_status.ps1", 0, "", (True, "")),
    ("_recover_dongle_status_windows", "check_dongle_status.ps1", 2, "",
     (False, "dongle status recovery failed (exit 2)")),
])
def test_set_up_and_recovery_results(tools, monkeypatch, step, script_name, code, detail, result):
    assert getattr(sp, step)() == (False, f"dongle {'setup' if 'setup' in step else 'check'} script not found: "
                                          f"{tools / script_name}")
    script(tools, script_name, "")
    calls = []
    monkeypatch.setattr(sp, "_run_tool_ps1", lambda path, extra=None: calls.append((path, extra)) or (code, detail))
    assert getattr(sp, step)() == result
    assert calls == [(str(tools / script_name), ["-Recover"] if "recover" in step else None)]


@pytest.mark.parametrize("code, out, status", [
    (0, '{"total": 2, "devices": {"instance_id": "A", "problem": 22}}',
     {"total": 2, "devices": [{"instance_id": "A", "problem": 22}]}),
    (0, '{"devices": []}', {"total": 0, "devices": []}),
    (3, ' {"total": "3", "devices": [1]} ', {"total": 3, "devices": [1]}),
    (0, '{"total": 2.7, "devices": null}', {"total": 2, "devices": []}),
    (0, '{"total": true}', {"total": 1, "devices": []}),
    (5, '', None),
    (0, '[1, 2]', None),
    (0, '{"total": "many"}', None),
    # No count of plugged-in dongles: infinite, or beyond 64 bits.
    (0, '{"total": Infinity, "devices": []}', None),
    (0, '{"total": 1e999}', None),
    (0, '{"total": NaN}', None),
    (0, '{"total": 18446744073709551616}', None),
    (0, '{"total": "-99999999999999999999"}', None),
])
def test_the_plug_and_play_status(tools, monkeypatch, kit_log, code, out, status):
    script(tools, "check_dongle_status.ps1", "")
    system = System(monkeypatch, admin=True)
    system.answer(code, out)
    assert sp._windows_pnp_dongle_status() == status
    assert system.runs[0][-2:] == [str(tools / "check_dongle_status.ps1"), "-Json"]
    warnings = kit_log.messages("WARNING")
    if status is None:
        assert len(warnings) == 1 and warnings[0].startswith(f"PnP dongle status check returned no usable data (exit {code}): ")
    else:
        assert warnings == []


def test_a_status_without_a_usable_count_leaves_the_check_to_the_enumeration(tools, monkeypatch, kit_log):
    script(tools, "check_dongle_status.ps1", "")
    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setattr(sp, "detect_usb_dongle_specs", lambda context=None, with_topology=False: ["usb:1-1"])
    system = System(monkeypatch)
    system.answer(0, '{"total": 18446744073709551616, "devices": []}')
    assert sp.check_setup_dongle() == "OK: 1"
    (warning,) = kit_log.messages("WARNING")
    assert warning.startswith("PnP dongle status check returned no usable data (exit 0): ")


def test_the_plug_and_play_status_without_script_or_powershell(tools, monkeypatch, kit_log):
    system = System(monkeypatch)
    assert sp._windows_pnp_dongle_status() is None and system.runs == []
    script(tools, "check_dongle_status.ps1", "")
    system.answer(effect=OSError("no powershell"))
    assert sp._windows_pnp_dongle_status() is None
    assert kit_log.messages("WARNING") == ["PnP dongle status check failed: no powershell"]


class Windows:
    """The Windows check's callees, scripted: the detections and statuses in
    the order they are asked for, and the set-up's result."""

    def __init__(self, monkeypatch, detections, statuses, setup=(True, "")):
        self.detections, self.statuses, self.setup_result = list(detections), list(statuses), setup
        self.calls = []
        monkeypatch.setattr(sys, "platform", "win32")
        monkeypatch.setattr(sp, "detect_usb_dongle_specs", self.detect)
        monkeypatch.setattr(sp, "_windows_pnp_dongle_status", self.status)
        monkeypatch.setattr(sp, "_recover_dongle_status_windows", lambda: self.calls.append("recover") or (True, ""))
        monkeypatch.setattr(sp, "_setup_dongle_windows", lambda: self.calls.append("setup") or self.setup_result)

    def detect(self, context=None, with_topology=False):
        self.calls.append("detect")
        return self.detections.pop(0) if len(self.detections) > 1 else self.detections[0]

    def status(self):
        self.calls.append("status")
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


ONE = ["usb:1-1"]
WINUSB = {"instance_id": "USB\\A", "problem": 0, "service": "WinUSB"}
DISABLED = {"instance_id": "USB\\B", "problem": 22, "service": "winusb"}
OTHER_DRIVER = {"instance_id": "USB\\C", "problem": 0, "service": "BTHUSB"}


@pytest.mark.parametrize("detections, statuses, setup, result, calls", [
    ([ONE], [None], (True, ""), "OK: 1", ["detect", "status"]),
    ([[]], [None], (False, "no USB BLE dongle found by the setup script, plug one in and retry"),
     "Error: no USB BLE dongle found by the setup script, plug one in and retry", ["detect", "status", "setup"]),
    ([[]], [None], (True, ""), "Error: driver installed but the dongle is still not accessible; replug the dongle and "
     "check again", ["detect", "status", "setup", "detect", "status"]),
    ([ONE], [{"total": 1, "devices": [WINUSB]}], (True, ""), "OK: 1", ["detect", "status"]),
    ([[]], [{"total": 0, "devices": []}], (True, ""), "Error: driver installed but the dongle is still not "
     "accessible; replug the dongle and check again", ["detect", "status", "setup", "detect", "status"]),
    ([ONE], [{"total": 2, "devices": [WINUSB, DISABLED]}], (True, ""),
     "OK: 1\n1 of 2 USB BLE dongle(s) unusable and could not be recovered: USB\\B (device error, problem code 22)",
     ["detect", "status", "recover", "detect", "status"]),
    ([ONE, ONE + ["usb:1-2"]], [{"total": 2, "devices": [WINUSB, DISABLED]}, {"total": 2, "devices": [WINUSB, WINUSB]}],
     (True, ""), "OK: 2", ["detect", "status", "recover", "detect", "status"]),
    ([ONE], [{"total": 2, "devices": [WINUSB, OTHER_DRIVER]}], (False, "script failed"),
     "OK: 1\n1 of 2 USB BLE dongle(s) unusable and could not be recovered: USB\\C (driver not switched to WinUSB)",
     ["detect", "status", "setup", "detect", "status"]),
    ([[]], [{"total": 1, "devices": [OTHER_DRIVER]}], (False, "dongle setup script failed (exit 1)"),
     "Error: dongle setup script failed (exit 1)", ["detect", "status", "setup"]),
    ([ONE], [{"total": 2, "devices": [WINUSB, DISABLED]}, None], (True, ""),
     "OK: 1\n1 of 2 USB BLE dongle(s) unusable and could not be recovered: USB\\B (device error, problem code 22)",
     ["detect", "status", "recover", "detect", "status"]),
    ([ONE], [{"total": 2, "devices": [WINUSB, {"problem": 22, "service": "WinUSB"}]}], (True, ""),
     "OK: 1\n1 of 2 USB BLE dongle(s) unusable and could not be recovered: None (device error, problem code 22)",
     ["detect", "status", "recover", "detect", "status"]),
    # Devices the script printed as something other than a list of entries: none to name.
    ([ONE], [{"total": 2, "devices": 7}], (True, ""), "OK: 1", ["detect", "status"]),
    ([ONE], [{"total": 2, "devices": "USB\\D"}], (True, ""), "OK: 1", ["detect", "status"]),
])
def test_the_windows_check(monkeypatch, kit_log, detections, statuses, setup, result, calls):
    windows = Windows(monkeypatch, detections, statuses, setup)
    assert sp.check_setup_dongle() == result
    assert windows.calls == calls
    if result.startswith("Error: "):
        assert kit_log.messages("WARNING") == [result[len("Error: "):]]
    elif "\n" in result:
        assert kit_log.messages("WARNING") == [result]
    else:
        assert kit_log.messages("WARNING") == []


# --- the check on other systems --------------------------------------------------------------------

@pytest.fixture
def check(monkeypatch):
    state = types.SimpleNamespace(detections=[], known=False, setup=(True, ""), calls=[])

    def detect(context=None, with_topology=False):
        state.calls.append("detect")
        return state.detections.pop(0) if state.detections else []

    monkeypatch.setattr(sp, "detect_usb_dongle_specs", detect)
    monkeypatch.setattr(sp, "_known_dongle_plugged", lambda: state.calls.append("known") or state.known)
    monkeypatch.setattr(sp, "_setup_dongle_linux", lambda: state.calls.append("setup") or state.setup)
    return state


KNOWN = "10d7:b008, 10d7:b012, 33fa:0001, 33fa:0010, 33fa:0012"


@pytest.mark.parametrize("platform, detections, known, setup, result", [
    ("linux", [["usb:1-1", "usb:1-2"]], False, None, "OK: 2"),
    ("sunos5", [["usb:1-1"]], False, None, "OK: 1"),
    ("linux", [], False, None, f"Error: no known USB BLE dongle plugged in ({KNOWN})"),
    ("linux", [[], ["usb:1-1"]], True, (True, ""), "OK: 1"),
    ("linux", [], True, (True, ""),
     "Error: udev rules installed but the dongle is still not accessible; replug the dongle and check again"),
    ("linux", [], True, (False, "dongle setup cancelled (terminal window closed)"),
     "Error: dongle setup cancelled (terminal window closed)"),
    ("darwin", [], True, None, "Error: no usable USB BLE dongle detected (macOS is driverless; check the dongle is "
     "plugged in and not claimed by macOS)"),
    ("sunos5", [], True, None, "Error: check_setup_dongle not supported on sunos5"),
])
def test_the_dongle_check(check, monkeypatch, kit_log, platform, detections, known, setup, result):
    monkeypatch.setattr(sys, "platform", platform)
    check.detections, check.known = list(detections), known
    if setup is not None:
        check.setup = setup
    assert sp.check_setup_dongle() == result
    assert ("setup" in check.calls) == (setup is not None)
    expected = [result[len("Error: "):]] if result.startswith("Error: ") else []
    assert kit_log.messages("WARNING") == expected


def test_the_kitbag_entry_hands_the_check_on(check, monkeypatch):
    from sensor import kitbag

    monkeypatch.setattr(sys, "platform", "linux")
    check.detections = [["usb:2-1"]]
    assert kitbag.checkSetupDongle() == "OK: 1"


def test_the_packaged_scripts_are_where_the_check_looks(tmp_path):
    for name in ("setup_dongle_udev.sh", "setup_dongle_winusb.ps1", "check_dongle_status.ps1"):
        assert os.path.isfile(os.path.join(sp._TOOLS_DIR, name)), name
    udev = os.path.join(sp._TOOLS_DIR, "setup_dongle_udev.sh")
    assert __import__("subprocess").run(["sh", "-n", udev]).returncode == 0
