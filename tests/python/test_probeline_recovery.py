"""A stream lost with its link comes back once the worker has reconnected the device.

Against a stand-in worker host: which changes into Ready start an attempt, the attempt's
steps and their failures, the application's hook, the stuck check with its forced link
drop, and a teardown during an attempt. Against the simulated sensor: a streaming device
whose link the radio drops streams again; when the device does not answer the restarted
stream's start, or the application's hook takes the recovery over and never finishes it,
the link is dropped and the next reconnect tries again."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import sensor
import sensor.probeline as probeline
from device_fleet import fleet  # noqa: F401
from device_log import device_log  # noqa: F401
from dongle_hook import virtual_dongles  # noqa: F401
from emulator_fixture import emulator, emulator_process  # noqa: F401
from kit_log import kit_log  # noqa: F401
from probeline_host import HOLD, FakeHost, eventually, new_mac, ready, to_state
from radiodock_support import wait_until
from sensor import kitbag
from sensor.peerstub import DeviceStateEx
from sensor.probeline import Probeline

S = DeviceStateEx
MAC = "C0:EE:00:00:0E:01"
EMULATOR_ARGS = ["--device", f"chip=RFSTAR,name=REC-RFS,mac={MAC},kinds=emg+gest+eeg"]


@pytest.fixture(autouse=True, scope="module")
def kitbag_loop():
    kitbag.checkRunLoop()


@pytest.fixture
def host():
    return FakeHost()


@pytest.fixture
def make(host):
    made = []

    def build(host=host):
        device = Probeline(mac=new_mac(), radiodock=host)
        made.append(device)
        return device

    yield build
    for device in made:
        finish_attempts(device)
        device._cancel_recovery_stuck_check()


def attempts(device):
    return [t for t in threading.enumerate() if t.name == f"AutoReconnect-{device._device_mac}"]


def finish_attempts(device):
    for thread in attempts(device):
        thread.join(5)
        assert not thread.is_alive()


def streaming(device, host, inited=True):
    ready(device, host, inited)
    device._apply_start_notification_success()


def regain(device):
    """The worker's own reconnect after a lost link, as its events tell it."""
    to_state(device, "Disconnected", "Connected", "Ready")


def recovery_lines(kit_log):
    return [(level, message) for level, _, line in kit_log.lines()
            for message in [line.removeprefix("[Probeline] ")] if message.startswith("autoReconnect")]


class Hook:
    """onAutoReconnect: records its calls and answers `answer` (an exception is raised),
    once `go` is set when `wait` was asked for."""

    def __init__(self, answer, wait=False):
        self.answer, self.calls, self.go, self.entered = answer, [], threading.Event(), threading.Event()
        if not wait:
            self.go.set()

    def __call__(self, device, restore):
        self.calls.append((device, restore, threading.current_thread().name))
        self.entered.set()
        assert self.go.wait(5)
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


# --- the decision at Ready -----------------------------------------------------------------


def switch_off(device, host):
    device.autoReconnect = False


def switch_off_and_on(device, host):
    device.autoReconnect = False
    device.autoReconnect = True


def stop_while_away(device, host):
    assert device.stopDataNotification() is False  # no link: nothing sent, the flag still goes


def failing_state_callback(device, host):
    def on_state(_device, state):
        if state == S.Ready:
            raise ValueError("refused")
    device.onStateChanged = on_state


@pytest.mark.parametrize("streams, inited, hooked, meanwhile, starts, pending", [
    (True, True, False, None, True, False),                    # restored
    (False, True, False, None, False, False),                  # nothing streamed
    (True, False, False, None, False, False),                  # nothing to restore: the flag goes quietly
    (True, False, True, None, True, True),                     # the hook is asked all the same
    (True, True, False, switch_off, False, False),
    (True, True, False, switch_off_and_on, False, False),
    (True, True, False, stop_while_away, False, False),
    (True, True, False, failing_state_callback, True, False),  # logged; that Ready's step still runs
])
def test_which_changes_into_ready_start_an_attempt(make, host, kit_log, streams, inited, hooked, meanwhile,
                                                   starts, pending):
    device = make()
    (streaming if streams else ready)(device, host, inited)
    hook = Hook(True)
    if hooked:
        device.onAutoReconnect = hook
    host.reply("start_notification")
    to_state(device, "Disconnected")
    if meanwhile:
        meanwhile(device, host)
    to_state(device, "Connected", "Ready")
    finish_attempts(device)
    started = ("INFO", f"autoReconnect: start data stream recovery for {device._device_mac}")
    assert (started in recovery_lines(kit_log)) is starts
    assert device._resume_pending is pending and device._recovering is False
    assert hook.calls == ([(device, False, f"AutoReconnect-{device._device_mac}")] if hooked else [])


def test_a_ready_during_an_attempt_starts_no_second_one(make, host):
    device = make()
    streaming(device, host)
    hook = device.onAutoReconnect = Hook(True, wait=True)
    regain(device)
    assert hook.entered.wait(5) and device._recovering
    regain(device)
    assert len(attempts(device)) == 1
    hook.go.set()
    finish_attempts(device)
    assert len(hook.calls) == 1 and device._recovering is False


def test_the_switch_and_the_hook_properties(make, kit_log):
    device = make()
    assert device.autoReconnect is True and device.onAutoReconnect is None
    device._resume_pending = True
    device.autoReconnect = 0
    assert device.autoReconnect is False and device._resume_pending is False
    device.autoReconnect = "yes"
    assert device.autoReconnect is True and device._resume_pending is False
    device.onAutoReconnect = print
    assert device.onAutoReconnect is print
    device.onAutoReconnect = None
    mac = device._device_mac
    assert [m for m in kit_log.messages("DEBUG", tag="Probeline") if "utoReconnect" in m] == [
        f"autoReconnect set: {mac} enabled=False", f"autoReconnect set: {mac} enabled=True",
        "onAutoReconnect registered", "onAutoReconnect cleared"]


# --- the attempt -------------------------------------------------------------------------------


def test_the_default_restore_in_first_set_order(make, host, kit_log):
    device = make()
    ready(device, host)
    host.reply("set_param", result="OK")
    for key, value in [("NTF_EEG", "ON"), ("EEG_SAMPLE_RATE", "250"), ("NTF_EEG", "OFF"), ("FILTER_HPF", True)]:
        assert device.setParam(key, value) == "OK"
    device._saved_params["BROKEN"] = 5  # a value no parameter takes: its restore raises
    host.reply("start_notification")
    assert device.startDataNotification() is True
    device._recovery_stuck_count = 2
    host.replies["set_param"] = lambda cmd: {"success": True,
                                             "result": "Error: busy" if cmd["key"] == "EEG_SAMPLE_RATE" else "OK"}
    host.sent.clear()

    regain(device)
    finish_attempts(device)
    mac = device._device_mac
    assert [(c["type"], c.get("key"), c.get("value")) for c in host.sent] == [
        ("init", None, None), ("set_param", "NTF_EEG", "OFF"), ("set_param", "EEG_SAMPLE_RATE", "250"),
        ("set_param", "FILTER_HPF", "True"), ("start_notification", None, None)]
    assert (host.sent[0]["package_sample_count"], host.sent[0]["power_refresh_interval"]) == (16, 0)
    assert device.isDataTransfering and device._resume_pending is False
    assert (device._recovery_stuck_timer, device._recovery_stuck_count) == (None, 0)
    lines = recovery_lines(kit_log)
    assert lines[0] == ("INFO", f"autoReconnect: start data stream recovery for {mac}")
    assert lines[1] == ("WARNING", "autoReconnect: restore setParam(EEG_SAMPLE_RATE, 250) failed: Error: busy")
    assert lines[2][0] == "WARNING" and lines[2][1].startswith("autoReconnect: restore setParam(BROKEN, 5) error: ")
    assert lines[3:] == [("INFO", f"autoReconnect: data stream recovered for {mac}")]


@pytest.mark.parametrize("inited, answer, init_ok, start_ok, sent, lines, restored", [
    (True, None, True, True, ["init", "start_notification"],
     [("INFO", "autoReconnect: data stream recovered for {mac}")], True),
    (True, False, True, True, ["init", "start_notification"],
     [("INFO", "autoReconnect: data stream recovered for {mac}")], True),
    (True, ValueError("hook broke"), True, True, ["init", "start_notification"],
     [("ERROR", "autoReconnect: onAutoReconnect callback failed: hook broke"),
      ("INFO", "autoReconnect: data stream recovered for {mac}")], True),
    (True, True, True, True, [],
     [("INFO", "autoReconnect: handled by onAutoReconnect callback for {mac}")], False),
    (False, False, True, True, [],
     [("WARNING", "autoReconnect: no previous session to restore for {mac}")], False),
    (True, None, False, True, ["init"],
     [("WARNING", "autoReconnect: force link drop (init failed during recovery) for {mac}"),
      ("WARNING", "autoReconnect: init failed for {mac}")], False),
    (True, None, True, False, ["init", "start_notification"],
     [("WARNING", "autoReconnect: force link drop (startDataNotification failed during recovery) for {mac}"),
      ("WARNING", "autoReconnect: startDataNotification failed for {mac}")], False),
])
def test_how_an_attempt_ends(make, host, kit_log, inited, answer, init_ok, start_ok, sent, lines, restored):
    device = make()
    streaming(device, host, inited)
    if answer is not None:
        device.onAutoReconnect = hook = Hook(answer)
    host.reply("init", success=init_ok)
    host.reply("start_notification", success=start_ok)
    regain(device)
    finish_attempts(device)
    mac = device._device_mac
    assert host.types() == sent
    assert recovery_lines(kit_log)[1:] == [(level, text.format(mac=mac)) for level, text in lines]
    if answer is not None:
        assert hook.calls == [(device, inited, f"AutoReconnect-{mac}")]
    drops = [line for line in lines if "force link drop" in line[1]]
    assert host.fired == [{"type": "force_link_drop", "device_mac": mac}] * len(drops)
    assert device._resume_pending is not restored and device._recovering is False
    timer = device._recovery_stuck_timer
    assert (timer is None) is restored
    if timer is not None:
        assert timer.daemon and timer.is_alive() and timer.interval == probeline._RECOVERY_STUCK_CHECK_SECONDS


def test_a_teardown_during_an_attempt(make, host, kit_log):
    device = make()
    streaming(device, host)
    hook = device.onAutoReconnect = Hook(False, wait=True)
    regain(device)
    assert hook.entered.wait(5)
    to_state(device, "Disconnected")  # lost again while the hook runs: teardown sends nothing
    device._destroy()
    hook.go.set()
    finish_attempts(device)
    mac = device._device_mac
    assert recovery_lines(kit_log)[1:] == [("WARNING", f"autoReconnect: init failed for {mac}")]
    assert device._resume_pending and device._recovery_stuck_timer is None
    regain(device)  # a device torn down starts nothing more
    assert attempts(device) == [] and device._recovery_stuck_timer is None


# --- the stuck check ---------------------------------------------------------------------------


@pytest.fixture
def quick_checks(monkeypatch):
    monkeypatch.setattr(probeline, "_RECOVERY_STUCK_CHECK_SECONDS", 0.02)


def test_three_stuck_checks_drop_the_link(make, host, kit_log, quick_checks):
    device = make()
    ready(device, host)
    device._resume_pending = True
    device._schedule_recovery_stuck_check()
    assert eventually(lambda: host.fired)
    time.sleep(0.1)  # nothing is armed after the drop
    mac = device._device_mac
    assert host.fired == [{"type": "force_link_drop", "device_mac": mac}]
    assert recovery_lines(kit_log) == [
        ("WARNING", f"autoReconnect: recovery stuck ({n}/3) for {mac}: link up but stream not restored")
        for n in (1, 2, 3)] + [("WARNING", f"autoReconnect: force link drop (recovery stuck) for {mac}")]
    assert (device._recovery_stuck_count, device._recovery_stuck_timer) == (0, None)


@pytest.mark.parametrize("state, pending, recovering, terminated, count, after, rearmed, warned", [
    ("Ready", True, False, False, 0, 1, True, True),
    ("Connected", True, False, False, 1, 2, True, True),
    ("Disconnected", True, False, False, 2, 2, False, False),  # the link is down: the next attempt arms it
    ("Ready", True, True, False, 2, 2, True, False),           # an attempt still runs
    ("Ready", False, False, False, 2, 0, False, False),        # nothing left to resume
    ("Ready", True, False, True, 2, 0, False, False),          # the kit has shut down
])
def test_one_stuck_check(make, host, kit_log, monkeypatch, state, pending, recovering, terminated, count, after,
                         rearmed, warned):
    monkeypatch.setattr(kitbag, "_terminated", terminated)
    device = make()
    ready(device, host)
    if state != "Ready":
        to_state(device, state)
    device._resume_pending, device._recovering, device._recovery_stuck_count = pending, recovering, count
    device._on_recovery_stuck_check()
    assert device._recovery_stuck_count == after
    assert (device._recovery_stuck_timer is not None) is rearmed
    assert bool(recovery_lines(kit_log)) is warned and host.fired == []


def test_a_check_armed_again_cancels_the_one_before(make, host):
    device = make()
    device._schedule_recovery_stuck_check()
    first = device._recovery_stuck_timer
    device._schedule_recovery_stuck_check()
    assert first.finished.is_set() and device._recovery_stuck_timer is not first
    assert device._recovery_stuck_timer.name == f"RecoveryStuckCheck-{device._device_mac}"
    device._destroy()
    assert device._recovery_stuck_timer is None


class LeaveNow(BaseException):
    """What a callback may raise past the kit's handling: SystemExit and the like."""


def test_the_workers_end_cancels_the_check_whatever_the_state_callback_raises(make, host):
    device = make()
    ready(device, host)
    device._schedule_recovery_stuck_check()
    timer = device._recovery_stuck_timer

    def leave(dev, state):
        raise LeaveNow()

    device.onStateChanged = leave
    with pytest.raises(LeaveNow):
        device._on_worker_gone()
    assert device._recovery_stuck_timer is None and timer.finished.is_set()
    assert device.deviceState == S.Disconnected


def test_a_check_waits_at_most_the_kits_longest_wait(make, monkeypatch):
    monkeypatch.setattr(probeline, "_RECOVERY_STUCK_CHECK_SECONDS", float("inf"))
    device = make()
    device._schedule_recovery_stuck_check()
    assert device._recovery_stuck_timer.interval == 1e9


def test_the_process_exits_with_an_attempt_and_a_check_under_way():
    code = textwrap.dedent("""
        import threading, time
        from sensor.peerstub import DeviceStateEx
        from sensor.probeline import Probeline
        entered = threading.Event()
        def hook(device, restore):
            entered.set()
            while True:
                time.sleep(0.002)
        device = Probeline(mac="C0:EE:00:00:0E:09")
        device.onAutoReconnect = hook
        device._resume_pending = True
        for state in (DeviceStateEx.Connected, DeviceStateEx.Ready):
            device._set_device_state(state)
        assert entered.wait(5)
        device._schedule_recovery_stuck_check()
        print("done")
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(sensor.__file__))))
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=30,
                                cwd="/")
        assert (result.returncode, result.stdout, result.stderr) == (0, "done\n", "")


@pytest.mark.parametrize("state, with_host, sent, warned", [
    ("Ready", False, False, True),
    ("Connecting", True, False, False),
    ("Disconnecting", True, False, False),
    ("Disconnected", True, False, False),
])
def test_a_link_drop_needs_a_live_link(make, host, kit_log, state, with_host, sent, warned):
    device = make(host=host if with_host else None)
    to_state(device, "Connected", "Ready", state)
    device._force_recovery_link_drop("recovery stuck")
    assert bool(host.fired) is sent and bool(recovery_lines(kit_log)) is warned


# --- on the simulated sensor ---------------------------------------------------------------------


def a_streaming_device(fleet, device_log):
    device = fleet.device(fleet.records()[MAC])
    log = device_log.open(MAC)
    states, blocks = [], []
    device.onStateChanged = lambda _d, state: states.append(state)
    device.onDataCallback = lambda _d, data: blocks.extend(data)
    assert device.connect() is True and device.init(10, 0) is True
    assert device.setParam("NTF_EEG", "ON") == "OK"
    assert device.startDataNotification() is True
    wait_until(lambda: blocks)
    return device, log, states, blocks


def recovery_log(log):
    """The device's recovery lines, from its log file."""
    prefix = "[Probeline] autoReconnect: "
    return [text[len(prefix):].replace(MAC, "{mac}") for _, text in log.lines() if text.startswith(prefix)]


def recovered(device, states, blocks, began):
    wait_until(lambda: states[-1:] == [S.Ready] and S.Disconnected in states[began:], timeout=20)
    wait_until(lambda: not device._resume_pending and device.isDataTransfering, timeout=20)
    blocks.clear()
    wait_until(lambda: blocks)


def test_a_dropped_link_streams_again_after_the_hook_left_it_unfinished(fleet, emulator, device_log, monkeypatch):
    """The hook takes the first recovery over and never finishes it: three stuck checks
    drop the link; after that reconnect it declines, and the kit's own steps restore."""
    monkeypatch.setattr(probeline, "_RECOVERY_STUCK_CHECK_SECONDS", 0.3)
    device, log, states, blocks = a_streaming_device(fleet, device_log)
    hook = device.onAutoReconnect = Hook(True)  # takes the recovery over, and never finishes it
    began = len(states)
    assert emulator.call("drop_link", device=MAC) is True
    wait_until(lambda: len(hook.calls) == 1, timeout=20)
    hook.answer = False  # after the forced drop, the kit's own steps
    recovered(device, states, blocks, began)
    assert states[began:] == [S.Disconnected, S.Connected, S.Ready] * 2
    assert hook.calls == [(device, True, f"AutoReconnect-{MAC}")] * 2
    assert recovery_log(log) == [
        "start data stream recovery for {mac}", "handled by onAutoReconnect callback for {mac}",
        *(f"recovery stuck ({n}/3) for {{mac}}: link up but stream not restored" for n in (1, 2, 3)),
        "force link drop (recovery stuck) for {mac}",
        "start data stream recovery for {mac}", "data stream recovered for {mac}"]
    device._destroy()


def test_an_unanswered_stream_start_drops_the_link_until_the_device_takes_it(fleet, emulator, device_log):
    device, log, states, blocks = a_streaming_device(fleet, device_log)
    emulator.fault(MAC, "refuse", command="SET_DATA_NOTIF_SWITCH", code=None, count=1)  # no answer to the start
    began = len(states)
    assert emulator.call("drop_link", device=MAC) is True
    recovered(device, states, blocks, began)
    assert states[began:] == [S.Disconnected, S.Connected, S.Ready] * 2
    assert recovery_log(log) == [
        "start data stream recovery for {mac}",
        "force link drop (startDataNotification failed during recovery) for {mac}",
        "startDataNotification failed for {mac}",
        "start data stream recovery for {mac}", "data stream recovered for {mac}"]
    device._destroy()
