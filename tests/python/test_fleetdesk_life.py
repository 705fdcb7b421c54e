"""The controller's life: its one instance, the worker host started only on need, the
shutdown (in child processes: it ends the kitbag loop and the logs) and the use after it,
the worker's end however it comes, the backend notice and the small queries."""

from __future__ import annotations

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import sensor
from fleetdesk_support import (controller, controller_on_sensor, emulator, emulator_process,  # noqa: F401
                                process_gone, virtual_dongles, wait_until)
from device_log import device_log  # noqa: F401
from emulator_fixture import REPO
from kit_log import kit_log  # noqa: F401
from sensor import kitbag
from sensor.fleetdesk import Fleetdesk, FleetdeskInstance
from sensor.peerstub import BLEDevice, DeviceStateEx
from sensor.scrivlet import Scrivlet
from tabulant_recording import TVZ_MAC, data_run_recording

READY_MAC = "C0:EE:00:00:1F:01"
CONNECTING_MAC = "C0:EE:00:00:1F:02"
EMULATOR_ARGS = ["--kit-controllers", "2",
                 "--device", f"chip=TVZ,name=LIFE-TVZ,mac={READY_MAC}",
                 "--device", f"chip=RFSTAR,name=LIFE-RFS,mac={CONNECTING_MAC}"]

# Runs first in each child: the controller's lines go to a log under T; `lines(path)`
# gives its messages.
PRELUDE = r'''
import json, os, re, sys, threading, multiprocessing
from sensor import kitbag
from sensor.fleetdesk import FleetdeskInstance as F
from sensor.peerstub import BLEDevice, DeviceStateEx
from sensor.scrivlet import Scrivlet
T = os.environ["T"]
LINE = re.compile(r"^\S+ \S+ \[[^\]]*\] \[[^\]]*\] (.*)$")
def lines(path):
    with open(path, encoding="utf-8") as f:
        return [m.group(1) for m in map(LINE.match, f.read().splitlines()) if m]
def refuses(pool):
    try:
        pool.submit(lambda: None)
    except RuntimeError:
        return True
    return False
def wait_until(test, seconds=20.0):
    import time
    deadline = time.monotonic() + seconds
    while not test():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)
def scanned(mac):
    while mac not in {d.Address for d in F.scan(800)}:
        pass
    return F.getSensor(mac)
def samples(blocks):  # per kind of block
    kinds = {}
    for block in blocks:
        kinds[block.getKindtag().name] = kinds.get(block.getKindtag().name, 0) + len(block.channelSamples[0])
    return kinds
F.setLogPath(True, T)
'''


def child(tmp_path, body: str, timeout: float = 120) -> dict:
    """Runs `body` after the prelude in a new interpreter; the JSON it prints last."""
    env = dict(os.environ, T=str(tmp_path), HOME=str(tmp_path))
    result = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""
    return json.loads(result.stdout.strip().splitlines()[-1])


# --- the one instance ---------------------------------------------------------------------


def test_every_construction_from_any_thread_returns_the_one_controller_unchanged(controller):
    controller._ble_backend_name = "bumble"
    host = controller._radiodock
    made = []
    threads = [threading.Thread(target=lambda: made.append(Fleetdesk())) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(m is FleetdeskInstance for m in made + [Fleetdesk()]) and len(made) == 8
    assert Fleetdesk._instance is FleetdeskInstance
    assert controller._radiodock is host and controller.getBLEBackendName() == "bumble"


def test_loading_the_module_starts_no_thread_and_no_process(tmp_path):
    code = """
        import json, multiprocessing, os, threading
        import sensor.probeline, sensor.radiodock, sensor.tapewright, sensor.peerstub, sensor.kitbag, sensor.scrivlet
        tasks = lambda: len(os.listdir("/proc/self/task"))
        before = tasks()
        from sensor.fleetdesk import Fleetdesk, FleetdeskInstance as F
        Fleetdesk()
        print(json.dumps([tasks() - before, len(threading.enumerate()), multiprocessing.active_children(),
                          F._radiodock_started, F._radiodock._started, F._terminated]))
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, capture_output=True,
                            text=True, timeout=60, env=dict(os.environ, HOME=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [0, 1, [], False, False, False]


# --- terminate ------------------------------------------------------------------------------


def test_terminate_before_any_worker_shuts_everything_down_once(tmp_path):
    got = child(tmp_path, """
        kitbag.checkRunLoop()
        loop_thread = kitbag._event_thread.name
        device = F.requireSensor(BLEDevice("X", "AA:00:00:00:00:01", -50))
        log = Scrivlet.get_controller_log_path()
        F.terminate()
        written, original = [], Scrivlet.controller
        Scrivlet.controller = staticmethod(lambda tag, msg: written.append(msg))
        F.terminate()
        Scrivlet.controller = original
        print(json.dumps({
            "lines": [l for l in lines(log) if "terminate" in l],
            "second": written,
            "pool_refuses": refuses(F._callback_executor),
            "device_pool_runs": device._callback_executor.submit(lambda: 7).result(5) == 7,
            "kitbag": [kitbag._terminated, loop_thread in [t.name for t in threading.enumerate()]],
            "controller_log": Scrivlet.get_controller_log_path(),
            "flags": [F._terminated, F._radiodock_started, F._radiodock._started, F.isEnable],
            "still_registered": F.getSensor("AA:00:00:00:00:01") is device,
            "children": len(multiprocessing.active_children()),
        }))
    """)
    assert got["lines"] == ["[Fleetdesk] terminate called"] and got["second"] == []
    assert got["pool_refuses"] and got["device_pool_runs"]
    assert got["kitbag"] == [True, False]
    assert got["controller_log"] is None
    assert got["flags"] == [True, False, False, True]
    assert got["still_registered"] and got["children"] == 0


# Each child queues data messages for its device objects as the worker host would hand them
# on, and calls terminate with `_TERMINATE_DATA_SECONDS` as given.
QUEUED_DATA = {
    # A slow callback: all that was queued has reached it when terminate returns.
    "slow": ("60", """
        device.onDataCallback = lambda d, blocks: (time.sleep(0.02), delivered.extend(blocks))
        queue_data(10)
        F.terminate()
        at_return = list(delivered)
    """),
    # A callback that never returns in time: the messages behind it are dropped, and said so.
    "stuck": ("0.5", """
        gate, entered = threading.Event(), threading.Event()
        device.onDataCallback = lambda d, blocks: (entered.set(), gate.wait(60), delivered.extend(blocks))
        queue_data(4)
        entered.wait(10)
        F.terminate()
        at_return = list(delivered)
        gate.set()
    """),
    # Called in a data callback, it cannot wait for that thread: the rest follow its return.
    "in-a-callback": ("60", """
        def end_kit(d, blocks):
            delivered.extend(blocks)
            if len(delivered) == 2:
                F.terminate()
                ended.set()
        ended = threading.Event()
        device.onDataCallback = end_kit
        queue_data(3)
        ended.wait(20)
        at_return = []
    """),
}


@pytest.mark.parametrize("case", QUEUED_DATA)
def test_terminate_hands_the_data_callbacks_what_is_queued(tmp_path, case):
    bound, body = QUEUED_DATA[case]
    got = child(tmp_path, f"""
        import time
        import sensor.fleetdesk
        sensor.fleetdesk._TERMINATE_DATA_SECONDS = {bound}
        device = F.requireSensor(BLEDevice("D", "AA:00:00:00:00:21", 0))
        device._set_data_transfering(True)
        delivered = []
        def queue_data(count):
            for i in range(count):
                device._on_subprocess_message({{"type": "sigframe", "device_mac": "AA:00:00:00:00:21",
                                                "data": [i, i]}})
        log = Scrivlet.get_controller_log_path()
    """ + textwrap.indent(textwrap.dedent(QUEUED_DATA[case][1]), "        ") + """
        device._data_callback_executor.submit(lambda: None).result(20)  # what was left has run
        print(json.dumps({"at_return": at_return, "delivered": delivered,
                          "warnings": [l for l in lines(log) if l.startswith("[Fleetdesk] terminate:")]}))
    """)
    if case == "slow":
        assert got["at_return"] == got["delivered"] == [i for i in range(10) for _ in (0, 1)]
        assert got["warnings"] == []
    elif case == "stuck":
        assert got["at_return"] == [] and got["delivered"] == [0, 0]
        assert got["warnings"] == ["[Fleetdesk] terminate: 6 data blocks of AA:00:00:00:00:21 not through the data "
                                   "callback within 0.5s are dropped"]
    else:
        assert got["delivered"] == [0, 0, 1, 1, 2, 2] and got["warnings"] == []


# A terminate that meets another, under way on a thread of its own and handing 20 queued blocks
# to a slow data callback. `at_return`: the blocks delivered when the second returned, or when
# the application ended.
MEETING_A_TERMINATE = {
    # It waits for the first to end: an application that ends after it has had every block.
    "on another thread": """
        device.onDataCallback = slow
        queue_data()
        first = threading.Thread(target=F.terminate)
        first.start()
        wait_until(lambda: F._terminated)  # the first has taken its turn
        F.terminate()
        at_return = len(delivered)
        first.join(60)
    """,
    # In a data callback, which the first's delivery waits for, it returns at once.
    "in a data callback of the first": """
        def end_kit_again(d, blocks):
            slow(d, blocks)
            if len(delivered) == 6:
                F.terminate()
        device.onDataCallback = end_kit_again
        queue_data()
        F.terminate()
        at_return = len(delivered)
    """,
    # The application ends while the first runs on a daemon thread: the kit's exit waits for it.
    "at the application's end": """
        def tell(d, blocks):
            slow(d, blocks)
            print(json.dumps({"at_return": len(delivered)}), flush=True)
        device.onDataCallback = tell
        queue_data()
        threading.Thread(target=F.terminate, daemon=True).start()
        wait_until(lambda: F._terminated)
        sys.exit(0)
    """,
}


@pytest.mark.parametrize("case", MEETING_A_TERMINATE)
def test_a_terminate_that_meets_another_under_way_waits_for_it_where_it_may(tmp_path, case):
    got = child(tmp_path, """
        import time
        import sensor.fleetdesk
        sensor.fleetdesk._TERMINATE_DATA_SECONDS = 10
        device = F.requireSensor(BLEDevice("D", "AA:00:00:00:00:22", 0))
        device._set_data_transfering(True)
        delivered = []
        def slow(d, blocks):
            time.sleep(0.05)
            delivered.extend(blocks)
        def queue_data():
            for i in range(20):
                device._on_subprocess_message({"type": "sigframe", "device_mac": "AA:00:00:00:00:22", "data": [i]})
        log = Scrivlet.get_controller_log_path()
    """ + textwrap.indent(textwrap.dedent(MEETING_A_TERMINATE[case]), "        ") + """
        print(json.dumps({"at_return": at_return, "lines": [l for l in lines(log) if "terminate" in l]}))
    """)
    assert got["at_return"] == 20
    assert got.get("lines", ["[Fleetdesk] terminate called"]) == ["[Fleetdesk] terminate called"]


def test_terminate_hands_a_streaming_devices_data_callback_what_is_queued(tmp_path, sensor_env):
    # The device is linked and streaming, so terminate tears it down: the data its pool
    # held when terminate was called still reach the callback before terminate returns.
    got = child(tmp_path, f"""
        found = set()
        while "{READY_MAC}" not in found:
            found |= {{d.Address for d in F.scan(800)}}
        device = F.getSensor("{READY_MAC}")
        calls, first, go_on = [], [], threading.Event()
        def on_data(d, blocks):
            if not first:
                first.append(d._received_sigframe_msgs)
                go_on.wait(60)  # the rest pile up in the pool behind this one
            calls.append(len(blocks))
        device.onDataCallback = on_data
        assert device.connect() and device.init(10, 60) and device.startDataNotification()
        wait_until(lambda: first and device._received_sigframe_msgs >= first[0] + 5)
        # The first callback returns as terminate reads its bound for the data, whether that
        # comes before or after the device's teardown.
        import sensor.fleetdesk
        class Bound:
            def __float__(self):
                go_on.set()
                return 60.0
        sensor.fleetdesk._TERMINATE_DATA_SECONDS = Bound()
        queued = device._received_sigframe_msgs - first[0]  # taken in behind the first, all queued
        log = Scrivlet.get_controller_log_path()
        F.terminate()
        print(json.dumps({{"queued": queued, "at_return": len(calls), "state": str(device.deviceState),
                          "warnings": [l for l in lines(log) if l.startswith("[Fleetdesk] terminate:")]}}))
    """)
    assert got["at_return"] >= 1 + got["queued"] >= 6, got
    assert got["state"] == "DeviceStateEx.Disconnected" and got["warnings"] == []


# A replay that a terminate on another thread cuts short fails, with an ERROR line in the
# controller log that says so, unless every data block the worker sent has been through the
# data callback; it ends when terminate ends the worker. Each child replays a recording of
# `records` data records `gap` ms apart (in real time when gap > 1) into a callback that
# waits for `gate`, and calls terminate with `_TERMINATE_DATA_SECONDS` as given.
# Queued behind a callback that does not return in time: dropped.
DROPPED = """
        entered.wait(20)
        wait_until(lambda: device._received_sigframe_msgs >= 3)
        sensor.fleetdesk._TERMINATE_DATA_SECONDS = 0.5
        F.terminate()
"""
REPLAY_CUT = {
    "dropped": (200, 1, DROPPED + """
        gate.set()
    """),
    # A call reopens the kit before the callback lets the replay look.
    "dropped, the kit reopened": (200, 1, DROPPED + """
        F._ensure_radiodock()
        gate.set()
    """),
    # All arrived and the reply is in: terminate hands everything to the callback.
    "delivered": (1, 1, """
        entered.wait(20)
        wait_until(lambda: not F._radiodock._pending)
        class Bound:
            def __float__(self):
                gate.set()
                return 60.0
        sensor.fleetdesk._TERMINATE_DATA_SECONDS = Bound()
        F.terminate()
    """),
    # Still replaying: the worker terminate ends gives no reply.
    "real time": (200, 50, """
        gate.set()
        wait_until(lambda: device._received_sigframe_msgs >= 2)
        F.terminate()
    """),
}


@pytest.mark.parametrize("case", REPLAY_CUT)
def test_a_replay_cut_short_by_terminate_fails_unless_all_its_data_went_through(tmp_path, case):
    records, gap, body = REPLAY_CUT[case]
    path = data_run_recording(tmp_path / "r.bin", records, gap)
    got = child(tmp_path, f"""
        import glob, sensor.fleetdesk
        device = F.requireSensor(BLEDevice("EMU-01", "{TVZ_MAC}", 0))
        def replay_lines():  # in the controller logs as the replay returns, the level of all but INFO before each
            said = []
            for path in sorted(glob.glob(os.path.join(T, "*_log_*.txt"))):
                for parts in (line.rstrip().split("] ", 3) for line in open(path, encoding="utf-8")):
                    if (len(parts) == 4 and parts[2] == "[Fleetdesk" and parts[3].startswith("replayBinFile")
                            and " called: " not in parts[3]):
                        level = parts[0].split("[")[-1]
                        said.append(("" if level == "INFO" else level + " ") + parts[3])
            return said
        delivered, gate, entered = [], threading.Event(), threading.Event()
        def on_data(d, blocks):
            entered.set()
            gate.wait(60)
            delivered.append(len(blocks))
        device.onDataCallback = on_data
        out, said = [], []
        def replay():
            out.append(F.replayBinFile({path!r}, sensor=device, realtime={gap > 1}))
            said.extend(replay_lines())
        replay = threading.Thread(target=replay)
        replay.start()
    """ + textwrap.indent(textwrap.dedent(body), "        ") + """
        replay.join(30)  # the replay ends with the worker
        print(json.dumps({"ended": not replay.is_alive(), "returned": [o is device for o in out],
                          "delivered": sum(delivered), "replay_lines": said}))
    """)
    assert got["ended"]
    if case == "delivered":
        assert got["returned"] == [True] and got["delivered"] == 1
        assert got["replay_lines"] == ["replayBinFile finished: OK: replayed 1 packets (skipped 0)"]
    else:
        assert got["returned"] == [False] and got["delivered"] < records
        assert got["replay_lines"] == [f"ERROR replayBinFile: terminate ended the replay of {path} before all its "
                                       "data had been through the data callback"]


def test_terminate_in_a_signal_handler_that_interrupts_a_replay_does_not_wait_for_that_replay(tmp_path):
    # The application's handler calls terminate on the thread whose replay it interrupted: that
    # replay answers only once the handler has returned, so terminate goes on without it, and
    # the replay fails, as one cut by terminate.
    path = data_run_recording(tmp_path / "r.bin", 200, 20)
    got = child(tmp_path, f"""
        import signal, time, sensor.fleetdesk
        sensor.fleetdesk._REPLAY_ANSWER_SECONDS = 60
        device = F.requireSensor(BLEDevice("EMU-01", "{TVZ_MAC}", 0))
        main, handled, calls = threading.get_ident(), [], []
        def on_signal(*_):
            began = time.monotonic()
            F.terminate()
            handled.append(time.monotonic() - began)
        signal.signal(signal.SIGUSR1, on_signal)
        def on_data(d, blocks):
            if not calls:
                signal.pthread_kill(main, signal.SIGUSR1)
            calls.append(len(blocks))
        device.onDataCallback = on_data
        returned = F.replayBinFile({str(path)!r}, sensor=device, realtime=True)
        print(json.dumps({{"returned": returned is device, "handled": handled}}))
    """)
    assert got["returned"] is False
    [took] = got["handled"]  # in the replay
    assert took < 30  # the replay's answer is not waited for


def errors_of_the_application(directory) -> list[str]:
    """The ERROR lines the application process wrote to the kit's logs in `directory`, each
    from its tag on; the worker's, which share the controller log, are left out."""
    ours = ("[Fleetdesk]", "[Radiodock]", "[Probeline]", "[kitbag]")
    lines = [line for path in sorted(directory.glob("*_log_*.txt"))
             for line in path.read_text(encoding="utf-8").splitlines() if " [ERROR] " in line]
    return [tagged for tagged in ("[" + line.split("] [", 2)[2].strip() for line in lines) if tagged.startswith(ours)]


# How the application ends a streaming use: terminate returns; or the application ends while
# terminate runs on a daemon thread, and the kit's exit waits for it.
STREAMING_USE_ENDS = {
    "terminate returns": """
        F.terminate()
    """,
    "the application ends during terminate": """
        threading.Thread(target=F.terminate, daemon=True).start()
        wait_until(lambda: F._terminated)
        sys.exit(0)
    """,
}


@pytest.mark.parametrize("end", STREAMING_USE_ENDS.values(), ids=STREAMING_USE_ENDS.keys())
def test_terminate_stops_the_streams_before_it_hands_over_what_they_took_in(tmp_path, sensor_env, end):
    # A data callback slower than the stream leaves terminate a backlog to hand over: the
    # device must not stream on meanwhile, into the recording and past the callback. Per kind,
    # the callback gets the samples the recording holds but for a stop's tail of at most two
    # packages (taken in after the stop's reply). The callback says what it has had so far,
    # however the application ends.
    delivered = child(tmp_path, f"""
        import time
        device = scanned("{READY_MAC}")
        live, calls = [], []
        def slow(d, blocks):
            time.sleep(0.04)
            live.extend(blocks)
            calls.append(len(blocks))
            print(json.dumps(samples(live)), flush=True)
        device.onDataCallback = slow
        assert device.connect() and device.init(10, 60000)
        assert device.setParam("DEBUG_BLE_DATA_PATH", os.path.join(T, "capture.bin")) == "OK"
        assert device.startDataNotification()
        wait_until(lambda: device._received_sigframe_msgs - len(calls) >= 40)  # a backlog of 40 messages
    """ + textwrap.indent(textwrap.dedent(end), "        "))
    errors = errors_of_the_application(tmp_path)
    assert not sensor_env.status(READY_MAC)["connected"]
    got = child(tmp_path, f"""
        device, replayed = F.requireSensor(BLEDevice("R", "{READY_MAC}", 0)), []
        device.onDataCallback = lambda d, blocks: replayed.extend(blocks)
        assert F.replayBinFile(os.path.join(T, "capture.bin"), sensor=device) is device
        F.terminate()
        print(json.dumps({{"recorded": samples(replayed),
                          "package": max(len(block.channelSamples[0]) for block in replayed)}}))
    """)
    recorded = got["recorded"]
    assert delivered.keys() == recorded.keys() and delivered, (delivered, recorded)
    assert all(0 <= recorded[kind] - delivered[kind] <= 2 * got["package"] for kind in recorded), (delivered, got)
    assert errors == []


def test_an_application_that_ends_while_terminate_stops_its_stream_still_has_the_stops_callback(tmp_path,
                                                                                                   sensor_env):
    # The device holds its answer to the stop (its stop is a command), so the application has
    # ended, and Python's own exit shut its thread pools, while terminate still stops the
    # stream on a daemon thread: the stop's callback still comes, with no ERROR line.
    got = child(tmp_path, f"""
        sys.path.insert(0, {str(REPO)!r})
        from tools.emulator.control import ControlClient
        from tools.emulator.protocol import Command
        device = scanned("{CONNECTING_MAC}")
        device.onDataTransferStateChange = lambda d, on: print(json.dumps({{"streaming": on}}), flush=True)
        assert device.connect() and device.init(10, 60000) and device.startDataNotification()
        ControlClient(*{sensor_env.control_address!r}).call("fault", device="{CONNECTING_MAC}", type="delay",
                                                            command=Command.SET_DATA_NOTIF_SWITCH, seconds=1)
        threading.Thread(target=F.terminate, daemon=True).start()
        wait_until(lambda: F._terminated)
        sys.exit(0)
    """)
    assert got == {"streaming": False}
    assert errors_of_the_application(tmp_path) == []


# An application that makes its controller at import time, as most do; the worker loads it
# again. A collection in the worker right after multiprocessing has dropped the finalizers of
# what that load made frees them, so only the locks themselves tell what to give back.
IMPORT_TIME_APP = """
import gc
import multiprocessing.util

from sensor.fleetdesk import FleetdeskInstance as F


class Hook:
    pass


if __name__ == "__mp_main__":
    hook = Hook()
    multiprocessing.util.register_after_fork(hook, lambda _: gc.collect())

if __name__ == "__main__":
    F.setLogPath(False, "")
    F.startScan(100)  # starts the worker
    F.stopScan()
    F.terminate()
"""


def test_a_controller_made_at_import_time_leaves_no_semaphore_behind(tmp_path):
    app = tmp_path / "app.py"
    app.write_text(IMPORT_TIME_APP)
    result = subprocess.run([sys.executable, str(app)], cwd=tmp_path, env=dict(os.environ, HOME=str(tmp_path)),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stderr == "", result.stderr


def test_terminate_disconnects_the_ready_device_and_leaves_the_connecting_one(tmp_path, emulator, virtual_dongles,
                                                                             monkeypatch):
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    virtual_dongles(emulator.transports)
    got = child(tmp_path, f"""
        found = set()
        while len(found) < 2:
            found |= {{d.Address for d in F.scan(800)}}
        ready, connecting = F.getSensor("{READY_MAC}"), F.getSensor("{CONNECTING_MAC}")
        assert ready.connect()
        wait_until(lambda: ready.isReady)
        connecting._set_device_state(DeviceStateEx.Connecting)
        states = []
        ready.onStateChanged = lambda device, state: states.append(str(state))
        log = Scrivlet.get_controller_log_path()
        F.terminate()
        F.terminate()
        print(json.dumps({{
            "states": states,
            "ready": [str(ready.deviceState), refuses(ready._callback_executor), refuses(ready._data_callback_executor)],
            "connecting": [str(connecting.deviceState), connecting._callback_executor.submit(lambda: 1).result(5)],
            "terminate_lines": [l for l in lines(log) if l.startswith("[Fleetdesk] terminate")],
            "worker": [F._radiodock_started, len(multiprocessing.active_children()),
                       sorted(t.name for t in threading.enumerate() if t.name.startswith("Radiodock"))],
        }}))
    """)
    assert got["states"][:1] == ["DeviceStateEx.Disconnecting"] and "DeviceStateEx.Disconnected" in got["states"]
    assert got["ready"] == ["DeviceStateEx.Disconnected", True, True]
    assert got["connecting"] == ["DeviceStateEx.Connecting", 1]
    assert got["terminate_lines"] == ["[Fleetdesk] terminate called"]
    assert got["worker"] == [False, 0, []]
    assert not emulator.status(READY_MAC)["connected"]


def test_terminate_and_the_state_callbacks_it_causes(tmp_path, sensor_env):
    # Called from the callback of a disconnect's Disconnecting, terminate holds the thread that
    # the Disconnected report would need; a scan from the callbacks of terminate's own
    # disconnects runs on a thread that terminate waits for, and must not reopen the kit it ends.
    got = child(tmp_path, f"""
        def connected():
            while "{READY_MAC}" not in {{d.Address for d in F.scan(800)}}:
                pass
            device = F.getSensor("{READY_MAC}")
            assert device.connect()
            return device
        device, states, ended, scans = connected(), [], threading.Event(), []
        def terminate_when_disconnecting(device, state):
            states.append(str(state))
            if state == DeviceStateEx.Disconnecting:
                F.terminate()  # tells Disconnected on this thread, which it holds
                ended.set()
            elif state == DeviceStateEx.Disconnected:
                scans.append(F.startScan(100))
        device.onStateChanged = terminate_when_disconnecting
        log = Scrivlet.get_controller_log_path()
        device.disconnect()
        assert ended.wait(60)
        from_callback = [list(states), str(device.deviceState), F._radiodock_started,
                         len(multiprocessing.active_children())]
        refusals = [line for line in lines(log) if "while terminate" in line]

        device = connected()  # the kit is used again
        device.onStateChanged = lambda device, state: scans.append(F.startScan(100))
        log = Scrivlet.get_controller_log_path()
        F.terminate()
        refusals += [line for line in lines(log) if "while terminate" in line]
        print(json.dumps({{"from_callback": from_callback, "scans": scans, "refusals": refusals,
                          "ended": [F._terminated, kitbag._terminated, F._radiodock_started, F.isScanning,
                                    len(multiprocessing.active_children())]}}))
    """)
    assert got["from_callback"] == [["DeviceStateEx.Disconnecting", "DeviceStateEx.Disconnected"],
                                    "DeviceStateEx.Disconnected", False, 0]
    assert got["scans"] == [False, False, False]
    assert got["refusals"] == ['[Fleetdesk] startScan called on the kit\'s own thread "Radiodock result" while terminate, '
                               'which may wait for that thread, is under way: refused (call it from another thread)'] * 3
    assert got["ended"] == [True, True, False, False, 0]


def test_terminates_racing_scans_and_connects_and_from_state_callbacks_leave_nothing_on_stderr(tmp_path,
                                                                                                 sensor_env):
    # Five uses, each ended by a terminate while other threads scan and connect; then uses
    # ended from the state callback of a connect: on the kitbag loop (Connecting) and on
    # "Radiodock result" (Ready), whose own thread the worker host's stop cannot wait for.
    # Nothing reaches stderr (work never run, tasks destroyed pending), and the only ERROR
    # lines of this process are the kitbag loop's own: a blocking call whose work its
    # shutdown cancelled, and its wait for its own thread. (The worker's lines about a scan
    # round its end cut short are its own.)
    got = child(tmp_path, f"""
        macs = ["{READY_MAC}", "{CONNECTING_MAC}"]
        for round in range(5):
            stop, made = threading.Event(), threading.Semaphore(0)
            def keep_scanning():
                while not stop.is_set():
                    F.scan(200)
                    made.release()
            def keep_connecting(mac):
                while not stop.is_set():
                    device = F.getSensor(mac)
                    device.connect() if device else F.scan(300)
                    made.release()
            threads = [threading.Thread(target=keep_scanning)]
            threads += [threading.Thread(target=keep_connecting, args=(mac,)) for mac in macs]
            for thread in threads:
                thread.start()
            for _ in range(3 + round):  # the calls are under way
                assert made.acquire(timeout=60)
            F.terminate()
            stop.set()
            for thread in threads:
                thread.join(60)
        ended = []
        for state in (DeviceStateEx.Connecting, DeviceStateEx.Ready):
            device = scanned(macs[0])
            def end_kit(device, now, state=state):
                if now == state:
                    F.terminate()
                    ended.append(str(now))
            device.onStateChanged = end_kit
            device.connect()
            wait_until(lambda: len(ended) == [DeviceStateEx.Connecting, DeviceStateEx.Ready].index(state) + 1, 60)
            device.onStateChanged = None
        print(json.dumps({{"ended": ended,
                          "alive": [t.name for t in threading.enumerate() if t.name.startswith("Thread")]}}))
    """, timeout=400)
    assert got == {"ended": ["DeviceStateEx.Connecting", "DeviceStateEx.Ready"], "alive": []}
    # One dongle serves the scanning and connecting threads: a scan that finds it lent says so.
    assert [line for line in errors_of_the_application(tmp_path)
            if line not in ("[kitbag] sync_call failed: CancelledError", "[kitbag] Error during terminate",
                            "[Fleetdesk] scan failed in the worker: scan_once failed: no free dongle (all in use)")] == []


# The worker's place in a child program, without a process: commands go nowhere.
PLAYED_WORKER = """
from sensor import radiodock
class Played:
    def __init__(self, *args): pass
    def start(self): pass
    def is_alive(self): return False
    def join(self, timeout=None): pass
    def kill(self): pass
    def close(self): pass
radiodock.Radiohive = Played
async def seven():
    return 7
"""


def test_a_scan_during_terminate_waits_for_it_and_the_kit_is_then_whole(tmp_path):
    got = child(tmp_path, PLAYED_WORKER + textwrap.dedent("""
        import asyncio
        assert F.startScan(100)
        F.stopScan()
        original, scans, scanned = Scrivlet.controller, [], threading.Event()
        def scan_on_another_thread():
            scans.append(F.startScan(100))
            scanned.set()
        def controller_line(tag, message):
            original(tag, message)
            if message == "terminate called":  # the terminating thread, half-way
                scanner = threading.Thread(target=scan_on_another_thread)
                scanner.start()
                assert scanned.wait(30)
            elif message == "startScan waits for terminate to end":
                scanned.set()
        Scrivlet.controller = staticmethod(controller_line)
        F.terminate()
        Scrivlet.controller = original
        wait_until(lambda: scans)
        state = [scans, F._terminated, kitbag._terminated, F._radiodock_started, F.isScanning]
        pool = F._callback_executor.submit(lambda: 1).result(5)
        awaited = asyncio.run(kitbag.async_call(seven(), 5))
        F.stopScan()
        F.terminate()
        print(json.dumps({"after": state, "pool": pool, "awaited": awaited,
                          "ended": [F._terminated, kitbag._terminated, F._radiodock_started]}))
    """))
    assert got == {"after": [[True], False, False, True, True], "pool": 1, "awaited": 7,
                   "ended": [True, True, False]}


def test_an_operation_overtaken_by_a_terminate_after_its_start_fails_with_a_line(tmp_path):
    # The operation found the kit running; a terminate on another thread then stops the
    # worker host before the request is put.
    got = child(tmp_path, PLAYED_WORKER + textwrap.dedent("""
        import asyncio, logging
        errors = []
        class Collect(logging.Handler):
            def emit(self, record):
                if record.levelno == logging.ERROR:
                    errors.append(record.getMessage())
        for logger in ("corvix", "corvix_controller"):
            logging.getLogger(logger).addHandler(Collect())
        real = F._radiodock
        class Overtaken:
            def __getattr__(self, name):
                found = getattr(real, name)
                if name not in ("scan_once", "start_scan"):
                    return found
                def sent_after_a_terminate(*args):
                    F.terminate()
                    return found(*args)
                return sent_after_a_terminate
        calls = {"scan": lambda: F.scan(100), "asyncScan": lambda: asyncio.run(F.asyncScan(100)),
                 "startScan": lambda: F.startScan(100)}
        results = {}
        for name, call in calls.items():
            F._radiodock = real
            F._ensure_radiodock()  # the kit used again after the last one's terminate
            F._radiodock = Overtaken()
            results[name] = [call(), F.isScanning]
        F._radiodock = real
        Scrivlet._sync_logging()
        print(json.dumps({"results": results, "errors": errors, "terminated": F._terminated}))
    """))
    assert got["results"] == {"scan": [[], False], "asyncScan": [[], False], "startScan": [False, False]}
    assert got["errors"] == [
        "[Fleetdesk] scan: the scan request could not be sent, no devices",
        "[Fleetdesk] asyncScan: the scan request could not be sent, no devices",
        "[Fleetdesk] startScan: the scan request could not be sent, the kit was terminated meanwhile"]
    assert got["terminated"]


def test_terminate_ends_the_scans_waiting_for_a_round(tmp_path):
    # No round will answer them once the worker has ended: they end with no devices then,
    # not when their weeks-long windows are over.
    got = child(tmp_path, PLAYED_WORKER + textwrap.dedent("""
        import asyncio
        kitbag._TIMEOUT = 600
        real = F._radiodock
        sent = threading.Event()
        class Watched:
            def __getattr__(self, name):
                found = getattr(real, name)
                if name != "scan_once":
                    return found
                def scan_once(*args):
                    found(*args)
                    sent.set()
                return scan_once
        calls = {"scan": lambda: F.scan(2 ** 31 - 1), "asyncScan": lambda: asyncio.run(F.asyncScan(2 ** 31 - 1))}
        results = {}
        for name, call in calls.items():
            F._radiodock = real
            F._ensure_radiodock()  # the kit used again after the last one's terminate
            F._radiodock = Watched()
            sent.clear()
            found = []
            waiting = threading.Thread(target=lambda: found.append(call()), daemon=True)
            waiting.start()
            assert sent.wait(30)
            F._radiodock = real
            F.terminate()
            waiting.join(60)
            results[name] = [found, waiting.is_alive()]
        print(json.dumps(results))
    """))
    assert got == {"scan": [[[]], False], "asyncScan": [[[]], False]}


def test_an_operation_from_a_callback_terminate_runs_on_its_own_thread_is_refused_at_once(tmp_path):
    # terminate tells Disconnected, on its own thread, a device its ended worker left
    # Disconnecting: an operation there that would start the kit again must not wait for the
    # terminate that holds the very thread it runs on.
    got = child(tmp_path, PLAYED_WORKER + textwrap.dedent("""
        import asyncio
        mac = "AA:00:00:00:0F:01"
        device = F.requireSensor(BLEDevice("D", mac, -40))
        F._ensure_radiodock()
        F._on_bleak_device_message(mac, {"type": "state_changed", "device_mac": mac, "state": "Disconnecting"})
        recording = os.path.join(T, "any.bin")
        open(recording, "wb").close()
        calls = {"startScan": lambda: F.startScan(100), "scan": lambda: F.scan(100),
                 "asyncScan": lambda: asyncio.run(F.asyncScan(100)),
                 "replayBinFile": lambda: F.replayBinFile(recording)}
        results = {}
        def on_state(device, state):
            if state == DeviceStateEx.Disconnected:
                results.update((name, call()) for name, call in calls.items())
        device.onStateChanged = on_state
        log = Scrivlet.get_controller_log_path()
        F.terminate()
        refusals = [l for l in lines(log) if "while terminate" in l]
        device.onStateChanged = None
        after = [F.startScan(100), F._terminated, F._radiodock_started, asyncio.run(kitbag.async_call(seven(), 5))]
        F.stopScan()
        F.terminate()
        print(json.dumps({"results": results, "refusals": refusals, "after": after}))
    """), timeout=60)
    assert got["results"] == {"startScan": False, "scan": [], "asyncScan": [], "replayBinFile": None}
    assert got["refusals"] == [f'[Fleetdesk] {call} called on the kit\'s own thread "MainThread" while terminate, which '
                               'may wait for that thread, is under way: refused (call it from another thread)'
                               for call in ("startScan", "scan", "asyncScan", "replayBinFile")]
    assert got["after"] == [True, False, True, 7]


def test_an_awaited_scan_that_cannot_wait_off_its_loop_for_a_terminate_fails_with_a_line(tmp_path):
    # After the interpreter's exit has joined the executors (an exit hook, a daemon thread's
    # loop), the loop's executor takes no more work.
    got = child(tmp_path, PLAYED_WORKER + textwrap.dedent("""
        import asyncio, concurrent.futures.thread as executors
        assert F.startScan(100)
        F.stopScan()
        log = Scrivlet.get_controller_log_path()
        terminating, release = threading.Event(), threading.Event()
        original = Scrivlet.controller
        def controller_line(tag, message):
            original(tag, message)
            if message == "terminate called":
                terminating.set()
                assert release.wait(30)
        Scrivlet.controller = staticmethod(controller_line)
        ender = threading.Thread(target=F.terminate)
        ender.start()
        assert terminating.wait(30)
        executors._shutdown = True
        async def main():
            try:
                return repr(await F.asyncScan(100))
            except BaseException as e:
                return "raised " + repr(e)
            finally:
                release.set()
        result = asyncio.run(main())
        ender.join(30)
        executors._shutdown = False
        Scrivlet.controller = original
        print(json.dumps({"result": result, "lines": [l for l in lines(log) if "cannot wait" in l]}))
    """))
    assert got["result"] == "[]"
    assert [line.split(": ")[0] for line in got["lines"]] == ["[Fleetdesk] asyncScan cannot wait for terminate to end"]


@pytest.mark.parametrize("call", ["asyncScan(100)", "asyncMultiStartDataNotification([device], 0.5)"])
def test_an_awaited_operation_during_a_terminate_leaves_its_loop_running(tmp_path, call):
    # The terminate on another thread goes on only once the application's loop has run
    # again: an operation that waited for it on that loop would hold the loop until then.
    got = child(tmp_path, PLAYED_WORKER + textwrap.dedent("""
        import asyncio
        kitbag._TIMEOUT = 0.2  # the played worker answers no scan
        device = F.requireSensor(BLEDevice("D", "AA:00:00:00:0F:02", -40))
        assert F.startScan(100)
        F.stopScan()
        terminating, loop_ran = threading.Event(), threading.Event()
        original, ran, waits = Scrivlet.controller, [], []
        def controller_line(tag, message):
            original(tag, message)
            if message == "terminate called":
                terminating.set()
                ran.append(loop_ran.wait(30))
            elif "waits for terminate" in message:
                waits.append(message)
        Scrivlet.controller = staticmethod(controller_line)
        ender = threading.Thread(target=F.terminate)
        ender.start()
        async def main():
            await asyncio.get_running_loop().run_in_executor(None, terminating.wait, 30)
            F._on_bleak_device_message(device._device_mac, {"type": "state_changed", "state": "Ready"})
            device._has_inited = True  # a participant of the aligned start
            operation = asyncio.ensure_future(F.CALL)
            await asyncio.sleep(0)  # its first step runs: it meets the terminate
            loop_ran.set()
            return await operation
        result = asyncio.run(main())
        ender.join(30)
        Scrivlet.controller = original
        state = [F._terminated, F._radiodock_started]
        F.terminate()
        print(json.dumps({"ran": ran, "result": str(result), "waits": waits, "state": state}))
    """).replace("CALL", call))
    name = call.split("(")[0]
    assert got["ran"] == [True] and got["waits"] == [f"{name} waits for terminate to end"]
    assert got["result"] == ("[]" if name == "asyncScan" else "{'AA:00:00:00:0F:02': False}")
    assert got["state"] == [False, True]  # the kit used again


@pytest.mark.parametrize("leave", ["sys.exit(0)", "os._exit(0)"])
def test_a_child_made_by_fork_refuses_the_parents_kit_at_once(tmp_path, leave):
    # The parent scans: the child's flags say so, and must not answer for the kit. A child
    # that leaves by os._exit runs no exit code, so nothing of it may be left for the resource
    # tracker to report on stderr.
    got = child(tmp_path, PLAYED_WORKER + textwrap.dedent("""
        import asyncio
        macs = [f"AA:00:00:00:0D:0{i}" for i in range(4)]
        devices = [F.requireSensor(BLEDevice(f"D{i}", mac, -40)) for i, mac in enumerate(macs)]
        def report(state):
            for mac in macs:
                F._on_bleak_device_message(mac, {"type": "state_changed", "device_mac": mac, "state": state})
        report("Ready")
        assert F.startScan(100)
        log = Scrivlet.get_controller_log_path()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            async def twins():
                return [await devices[0].asyncConnect(), await F.asyncScan(100)]
            results = [devices[0].connect(), devices[1].disconnect(), F.scan(100), F.startScan(100), F.stopScan(),
                       kitbag.sync_call(seven(), 5), asyncio.run(twins()), kitbag.async_exec(seven()),
                       F._radiodock._started, F._radiodock.send_command({"type": "stop_scan"}),
                       F._radiodock.send_command_sync({"type": "get_battery"}, 1)]
            F.terminate()
            kitbag.Terminate()
            results.append([str(d.deviceState) for d in devices])
            os.write(write, json.dumps(results).encode())
            Scrivlet.stop()  # its lines written out: os._exit leaves nothing to the exit
            LEAVE
        os.close(write)
        in_child = json.loads(os.read(read, 65536))
        assert os.waitpid(pid, 0)[1] == 0
        refusals = [l for l in lines(log) if "the kit belongs to the parent process" in l]
        parent = [kitbag.sync_call(seven(), 5), F._radiodock._started, F.isScanning,
                  [str(d.deviceState) for d in devices]]
        report("Disconnected")
        F.stopScan()
        F.terminate()
        print(json.dumps({"child": in_child, "refusals": refusals, "parent": parent}))
    """).replace("LEAVE", leave))
    ready = ["DeviceStateEx.Ready"] * 4
    assert got["child"] == [None, None, [], False, None, None, [None, []], None, False, None, {}, ready]
    ending = " refused: the kit belongs to the parent process, which had started it when this process was made " \
             "from it by fork()"
    assert got["refusals"] == [f"[{tag}] {call}{ending}" for tag, call in [
        ("kitbag", "sync_call"), ("kitbag", "sync_call"), ("Fleetdesk", "scan"), ("Fleetdesk", "startScan"),
        ("Fleetdesk", "stopScan"), ("kitbag", "sync_call"), ("kitbag", "async_call"), ("Fleetdesk", "asyncScan"),
        ("kitbag", "async_exec"), ("Radiodock", "send_command"), ("Radiodock", "send_command_sync"),
        ("Fleetdesk", "terminate"), ("kitbag", "Terminate")]]
    assert got["parent"] == [7, True, True, ready]


# --- backend notice and queries -----------------------------------------------------------------


@pytest.mark.parametrize("msg, name, line", [
    ({"type": "backend_info", "backend": "bumble", "transport": "usb:0,usb:1"}, "bumble", "BLE backend: bumble usb:0,usb:1"),
    ({"type": "backend_info", "backend": "bleak", "transport": ""}, "bleak", "BLE backend: bleak "),
    ({"type": "backend_info"}, "bleak", "BLE backend: bleak "),
    ({"type": "backend_info", "backend": "bumble"}, "bumble", "BLE backend: bumble "),
])
def test_backend_notice_sets_the_name_in_controller_and_kitbag(controller, monkeypatch, msg, name, line):
    written = []
    monkeypatch.setattr(Scrivlet, "controller", staticmethod(lambda tag, text: written.append((tag, text))))
    monkeypatch.setattr(kitbag, "_ble_backend_name", "unset")
    assert controller.getBLEBackendName() == "bleak"
    controller._on_bleak_backend_info(msg)
    assert controller.getBLEBackendName() == name and kitbag._ble_backend_name == name
    assert written == [("Fleetdesk", line)]


def test_the_backend_name_follows_the_worker(controller_on_sensor, monkeypatch):
    monkeypatch.setattr(kitbag, "_ble_backend_name", "bleak")
    controller = controller_on_sensor
    controller.scan(300)
    wait_until(lambda: controller.getBLEBackendName() == "bumble", timeout=20)
    assert kitbag._ble_backend_name == "bumble"


def set_state(controller, mac, state):
    controller._on_bleak_device_message(mac, {"type": "state_changed", "device_mac": mac, "state": state})


@pytest.mark.parametrize("dongles, answer", [(["tcp-client:127.0.0.1:1", "tcp-client:127.0.0.1:2"], "OK: 2"),
                                             ([], "OK")])
def test_check_setup_dongle_with_a_connected_device_runs_no_setup(controller, virtual_dongles, monkeypatch,
                                                                  dongles, answer):
    monkeypatch.setattr(kitbag, "checkSetupDongle", lambda: pytest.fail("no set-up with a connected device"))
    virtual_dongles(dongles)
    mac = "AA:00:00:00:00:02"
    controller.requireSensor(BLEDevice("X", mac, -40))
    set_state(controller, mac, "Ready")  # as the worker reports it; no worker runs
    try:
        assert controller.checkSetupDongle() == answer
        assert not controller._radiodock_started
    finally:
        set_state(controller, mac, "Disconnected")


def test_check_setup_dongle_without_a_connected_device_answers_the_full_check(controller, monkeypatch):
    monkeypatch.setattr(kitbag, "checkSetupDongle", lambda: "Error: no dongle")
    controller.requireSensor(BLEDevice("X", "AA:00:00:00:00:03", -40))  # Disconnected: not counted
    assert controller.checkSetupDongle() == "Error: no dongle"
    assert not controller._radiodock_started


def test_get_version_is_looked_up_at_each_call_without_a_fallback(controller, monkeypatch):
    assert controller.getVersion() == sensor.__version__
    monkeypatch.setattr(sensor, "__version__", "9.9.9")
    assert controller.getVersion() == "9.9.9"
    monkeypatch.delattr(sensor, "__version__")
    with pytest.raises(AttributeError):
        controller.getVersion()


def test_enable_is_always_on_and_its_callback_is_only_stored(controller):
    called = []
    controller.onEnableCallback = called.append
    assert controller.isEnable is True and controller.onEnableCallback is True
    assert controller._enable_callback == called.append and called == []
    with pytest.raises(TypeError, match="onEnableCallback"):
        controller.onEnableCallback = 3


def test_a_failed_worker_start_binds_nothing_and_is_tried_again(controller, monkeypatch):
    from radiodock_support import PlayedWorker
    from sensor import radiodock

    monkeypatch.setattr(radiodock, "Radiohive", PlayedWorker)
    monkeypatch.setattr(PlayedWorker, "fail_start", True)
    with pytest.raises(OSError):
        controller._ensure_radiodock()
    host = controller._radiodock
    assert not controller._radiodock_started and host.on_device_message is None and host.on_backend_info is None
    monkeypatch.setattr(PlayedWorker, "fail_start", False)
    controller._ensure_radiodock()
    assert controller._radiodock_started and host._started
    assert host.on_device_message.__self__ is controller and host.on_backend_info.__func__.__name__ == "_on_bleak_backend_info"


def test_first_starts_at_once_start_one_worker(controller, monkeypatch):
    import time

    from radiodock_support import PlayedWorker
    from sensor import radiodock

    monkeypatch.setattr(radiodock, "Radiohive", PlayedWorker)
    monkeypatch.setattr(PlayedWorker, "start", lambda self: time.sleep(0.2))
    PlayedWorker.made.clear()
    threads = [threading.Thread(target=controller._ensure_radiodock) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(PlayedWorker.made) == 1 and controller._radiodock_started


# --- the worker's end -------------------------------------------------------------------------

# How soon after its application has gone the worker has ended, its devices disconnected.
WORKER_END_SECONDS = 3.0
HERE = os.path.dirname(os.path.abspath(__file__))
MACS = (READY_MAC, CONNECTING_MAC)

# An application that streams from both devices, the ready one into a capture file, prints
# its worker's process id and waits to be ended; an interrupt ends the wait, and the
# application returns as usual. Its worker looks at it only once a minute: soon after the
# application's end, only the parent-end signal can have ended it.
STREAMING_APP = f"""
import select, signal
# As a terminal's application, whatever dispositions this test run was started with (a
# background job's SIGINT is ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
sys.path.insert(0, {HERE!r})
import sensor.radiodock
from radiohive_support import LateLookWorker
sensor.radiodock.Radiohive = LateLookWorker
found = set()
while not set({MACS!r}) <= found:
    found |= {{d.Address for d in F.scan(800)}}
received = {{}}
for mac in {MACS!r}:
    device = F.getSensor(mac)
    assert device.connect() and device.init(10, 60)
    if mac == "{READY_MAC}":
        assert device.setParam("DEBUG_BLE_DATA_PATH", os.path.join(T, "capture.bin")) == "OK"
    received[mac] = []
    device.onDataCallback = lambda device, data, into=received[mac]: into.extend(data)
    assert device.startDataNotification()
wait_until(lambda: all(received.values()))
print(F._radiodock._radiohive.pid, flush=True)
try:
    select.select([sys.stdin], [], [])
except KeyboardInterrupt:
    pass
"""


@pytest.fixture
def sensor_env(emulator, virtual_dongles, monkeypatch):
    """Child processes reach the module's simulated sensor through virtual dongles."""
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        monkeypatch.delenv(name, raising=False)
    virtual_dongles(emulator.transports)
    return emulator


# The application's end, as the test brings it about: killed alone, or its process group
# (the worker in it) interrupted at the terminal (Ctrl-C) or told to stop.
ENDINGS = {
    "killed": lambda app: app.kill(),
    "interrupted": lambda app: os.killpg(app.pid, signal.SIGINT),
    "group stopped": lambda app: os.killpg(app.pid, signal.SIGTERM),
}


@pytest.mark.parametrize("end", ENDINGS.values(), ids=ENDINGS.keys())
def test_the_worker_ends_in_order_however_its_application_ends_mid_stream(tmp_path, sensor_env, end):
    import select
    import struct

    from sensor.tapewright import BIN_RECORD_DATA, iter_bin_records

    env = dict(os.environ, T=str(tmp_path), HOME=str(tmp_path))
    app = subprocess.Popen([sys.executable, "-c", PRELUDE + STREAMING_APP], cwd=tmp_path, env=env, text=True,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           start_new_session=True)
    worker = 0
    try:
        assert select.select([app.stdout], [], [], 120)[0], "the application never streamed"
        worker = int(app.stdout.readline() or 0)
        assert worker and all(sensor_env.status(mac)["connected"] for mac in MACS), app.communicate()[1]
        end(app)
        app.wait(timeout=60)
        # Every link ended, not merely left to a dongle that nobody reads any more.
        wait_until(lambda: process_gone(worker) and not any(sensor_env.status(mac)["connected"] for mac in MACS),
                   timeout=WORKER_END_SECONDS)
        # The worker (and the resource tracker) wrote to the application's stderr until they ended: nothing.
        assert app.communicate(timeout=10)[1] == ""
    finally:
        app.kill()
        if worker and not process_gone(worker):
            os.kill(worker, signal.SIGKILL)
    records = list(iter_bin_records(str(tmp_path / "capture.bin")))
    assert struct.unpack("<QQ", records[0][2])[0] > 0  # its header completed: the capture was closed
    assert any(record[0] == BIN_RECORD_DATA for record in records)

    got = child(tmp_path, f"""
        found = set()
        while "{READY_MAC}" not in found:
            found |= {{d.Address for d in F.scan(800)}}
        connected = F.getSensor("{READY_MAC}").connect()
        F.terminate()
        print(json.dumps(connected))
    """)
    assert got is True


# The application's code up to the moment it is killed at: it prints a line there, and waits.
KILL_MOMENTS = {
    "while its first scan starts the worker": f"""
        sys.path.insert(0, {HERE!r})
        import sensor.radiodock
        from radiohive_support import AnnouncedStartWorker
        sensor.radiodock.Radiohive = AnnouncedStartWorker
        F.startScan(100)
    """,
    "together with its worker, once the worker has started": """
        import signal
        F.startScan(100)
        wait_until(lambda: "[Fleetdesk] BLE backend: bleak " in lines(Scrivlet.get_controller_log_path()))
        os.kill(F._radiodock._radiohive.pid, signal.SIGKILL)
        print("worker killed", flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """,
    "in terminate, once its worker has ended": """
        import select
        F.startScan(100)
        F.stopScan()
        def held():
            print("worker ended", flush=True)
            select.select([sys.stdin], [], [])
        kitbag.Terminate = held
        F.terminate()
    """,
}


@pytest.mark.parametrize("code", KILL_MOMENTS.values(), ids=KILL_MOMENTS.keys())
def test_an_application_killed_as_its_worker_starts_or_ends_leaves_nothing_on_stderr(tmp_path, code):
    import select

    env = dict(os.environ, T=str(tmp_path), HOME=str(tmp_path))
    app = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], cwd=tmp_path, env=env,
                           text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert select.select([app.stdout], [], [], 60)[0] and app.stdout.readline(), app.communicate()[1]
        app.kill()
        # Its stderr closes with the last process that holds it: the worker, the resource tracker.
        assert app.communicate(timeout=30)[1] == ""
    finally:
        app.kill()


def test_a_worker_started_by_a_thread_that_has_ended_lives_on(controller_on_sensor):
    # The kernel's parent-end signal comes when the thread that started the worker ends: here
    # once the worker has answered a scan, so has asked for the signal.
    controller = controller_on_sensor
    starter = threading.Thread(target=controller.scan, args=(300,))
    starter.start()
    starter.join()
    worker = controller._radiodock._radiohive
    device = streaming(controller, READY_MAC, [])
    assert device.isReady and controller._radiodock._radiohive is worker and worker.is_alive()


WORKER_GONE = "worker process ended unexpectedly, exit code -9: waiting requests are answered empty"


def streaming(controller, mac, blocks):
    """Scans until `mac` is found, then connects, initialises and starts its stream into `blocks`."""
    while mac not in {record.Address for record in controller.scan(800)}:
        pass
    device = controller.getSensor(mac)
    device.onDataCallback = lambda device, data: blocks.extend(data)
    assert device.connect() and device.init(10, 60) and device.startDataNotification()
    wait_until(lambda: blocks)
    return device


def test_a_worker_that_dies_leaves_every_device_disconnected_and_the_next_scan_starts_another(
        controller_on_sensor, emulator, kit_log):
    controller = controller_on_sensor
    blocks, states, transfers = [], [], []
    device = streaming(controller, READY_MAC, blocks)
    device.onStateChanged = lambda device, state: states.append(state)
    device.onDataTransferStateChange = lambda device, on: transfers.append(on)
    first = controller._radiodock._radiohive
    first.kill()
    wait_until(lambda: states)  # the callback runs after the state has changed
    assert states == [DeviceStateEx.Disconnected] and device.deviceState == DeviceStateEx.Disconnected
    assert (device.isReady, device._is_data_transfering, device._has_inited, device._resume_pending) == (
        False, False, False, False)
    wait_until(lambda: transfers == [False])
    assert kit_log.messages("ERROR", tag="Radiodock") == [WORKER_GONE]
    # Its dongle keeps the link, and the sensor streams on into it, until the next worker resets it.
    assert emulator.status(READY_MAC)["connected"]

    blocks.clear()
    assert streaming(controller, READY_MAC, blocks) is device
    assert controller._radiodock._radiohive is not first and controller._radiodock._radiohive.is_alive()
    assert states == [DeviceStateEx.Disconnected, DeviceStateEx.Connecting, DeviceStateEx.Connected,
                      DeviceStateEx.Ready]


# The export path a device asks for ("" for none), and the line the application then writes.
RECORDINGS = {
    "export asked for": ("records/capture.bin", "The worker ended during a recording: {capture} exported to {target}"),
    "no export asked for": ("", None),
}


@pytest.mark.parametrize("asked, line", RECORDINGS.values(), ids=RECORDINGS.keys())
def test_a_worker_that_dies_mid_recording_leaves_it_where_a_stream_stop_would(controller_on_sensor, device_log,
                                                                              tmp_path, monkeypatch, asked, line):
    from sensor.tapewright import BIN_RECORD_DATA, iter_bin_records

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))  # where the worker keeps its captures
    target = str(tmp_path / asked) if asked else ""
    log = device_log.open(READY_MAC)
    controller = controller_on_sensor
    while READY_MAC not in {record.Address for record in controller.scan(800)}:
        pass
    device = controller.getSensor(READY_MAC)
    assert device.connect() and device.init(10, 60)
    if target:
        assert device.setParam("DEBUG_BLE_DATA_PATH", target) == "OK"
    blocks = []
    device.onDataCallback = lambda device, data: blocks.extend(data)
    assert device.startDataNotification()
    wait_until(lambda: blocks and len(list(scratch.glob("*.bin"))) == 1)
    [capture] = [str(path) for path in scratch.glob("*.bin")]

    def data_records(path):
        return sum(record[0] == BIN_RECORD_DATA for record in iter_bin_records(path))

    wait_until(lambda: data_records(capture) > 64)  # some of it written out
    written = data_records(capture)

    controller._radiodock._radiohive.kill()
    wait_until(lambda: not os.path.exists(capture))
    warnings = [text for level, text in log.lines() if level == "WARNING"]
    if line is None:
        assert warnings == [] and not list(tmp_path.rglob("*.bin"))
    else:
        assert warnings == ["[Probeline] " + line.format(capture=capture, target=target)]
        assert data_records(target) >= written


def test_a_worker_killed_between_its_export_and_the_removal_of_its_capture_leaves_the_recording_once(
        controller_on_sensor, tmp_path, monkeypatch):
    from sensor.tapewright import BIN_RECORD_DATA, BinRecordWriter

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))  # where the worker keeps its captures
    held = tmp_path / "held"
    monkeypatch.setenv("CORVIX_TEST_EXPORT_HOLD", f"copied {held}")
    target = tmp_path / "records.bin"
    writer = BinRecordWriter(str(target))  # the recording a stream stop exported before
    writer.write_record(BIN_RECORD_DATA, b"earlier")
    writer.close()
    earlier = target.read_bytes()
    controller = controller_on_sensor
    device = streaming(controller, READY_MAC, [])
    assert device.setParam("DEBUG_BLE_DATA_PATH", str(target)) == "OK"
    [capture] = scratch.glob("*.bin")
    stop = threading.Thread(target=device.stopDataNotification)  # answered once the worker has ended
    stop.start()
    try:
        wait_until(held.exists, timeout=60)
        recorded = capture.read_bytes()
        assert target.read_bytes() == earlier + recorded  # the worker's export, whole
        controller._radiodock._radiohive.kill()
        wait_until(lambda: not capture.exists(), timeout=60)
    finally:
        stop.join(60)
    assert target.read_bytes() == earlier + recorded
    assert list(scratch.iterdir()) == []


def capture_name(mac):
    return f"S-1_{mac.replace(':', '-')}_20260101_120000.bin"


# Where the worker's capture message points, for the device AA:00:00:00:0E:11: a path the
# worker sent is another process's word, and only a capture file the kit made for the device
# is exported and removed.
OWN_MAC = "AA:00:00:00:0E:11"
CAPTURE_PATHS = {
    "the device's capture": ("temp", capture_name(OWN_MAC), True),
    "a copy made in the same second": ("temp", capture_name(OWN_MAC).replace(".bin", "_2.bin"), True),
    "outside the temporary directory": ("elsewhere", capture_name(OWN_MAC), False),
    "of another name": ("temp", "notes.bin", False),
    "another device's capture": ("temp", capture_name("AA:00:00:00:0E:99"), False),
    "a link to a file elsewhere": ("link", capture_name(OWN_MAC), False),
}


@pytest.mark.parametrize("where, name, kept", CAPTURE_PATHS.values(), ids=CAPTURE_PATHS.keys())
def test_a_dead_workers_capture_is_taken_only_from_a_capture_file_of_the_device(controller, device_log, tmp_path,
                                                                                where, name, kept):
    import tempfile

    from tabulant_recording import damaged_recording

    # As a killed writer may leave it: its last record cut short, which the export leaves
    # out, since it would hide every recording appended to the target after it.
    recorded = pathlib.Path(damaged_recording(tmp_path / "capture.bin", cut=True)[0]).read_bytes()
    whole = recorded[:-(13 + 2)]
    log = device_log.open(OWN_MAC)
    precious = tmp_path / "precious.bin"
    precious.write_bytes(b"the user's own")
    named = (tmp_path if where == "elsewhere" else pathlib.Path(tempfile.gettempdir())) / name
    target = tmp_path / "export.bin"
    try:
        if where == "link":
            named.symlink_to(precious)
        else:
            named.write_bytes(recorded)
        device = controller.requireSensor(BLEDevice("S-1", OWN_MAC, -40))
        device._saved_params["DEBUG_BLE_DATA_PATH"] = str(target)
        controller._on_bleak_device_message(OWN_MAC, {"type": "capture", "device_mac": OWN_MAC, "path": str(named)})
        controller._on_bleak_worker_gone()
        warnings = [text for level, text in log.lines() if level == "WARNING"]
        if kept:
            assert target.read_bytes() == whole and not os.path.lexists(named)
            assert warnings == [f"[Probeline] The worker ended during a recording: {named} exported to {target}"]
        else:
            assert not target.exists() and os.path.lexists(named) and precious.read_bytes() == b"the user's own"
            assert warnings == [f"[Probeline] The worker ended naming {named} as the device's capture, which is "
                                "no capture file the kit made for it: left alone"]
    finally:
        if os.path.lexists(named):
            os.unlink(named)


# A worker finalizing its capture, run alone: it records argv[3] data records as the device
# "S-1" of MAC argv[1], tells the capture's path, then exports it to argv[2]; the test hold
# stops it at a step of that export, where the test kills it.
EXPORTER = r"""
import sys
from sensor import armvale
class Device:
    name, address = "S-1", sys.argv[1]
device = armvale.Armvale(Device(), "cmd", "data", False, None, None, armvale.BLEChipType.TVZ)
device._open_tapewright()
for i in range(int(sys.argv[3])):
    device._write_bin_data(b"%05d" % i * 40)
print(device._bin_writer.path, flush=True)
device.finalize_tapewright(sys.argv[2])
"""


def killed_while_exporting(scratch, mac, target, step, records):
    """The capture that a worker, killed at `step` of its export to `target`, left in `scratch`."""
    held = scratch.parent / f"held-{step}-{mac}"
    env = dict(os.environ, TMPDIR=str(scratch), CORVIX_TEST_EXPORT_HOLD=f"{step} {held}")
    exporter = subprocess.Popen([sys.executable, "-c", EXPORTER, mac, str(target), str(records)], env=env,
                                cwd=scratch.parent, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: held.exists() or exporter.poll() is not None, timeout=60)
    finally:
        exporter.kill()
    out, err = exporter.communicate(timeout=30)
    assert held.exists(), err
    return out.strip()


def recordings(path):
    """The data payloads of each recording the file holds; every byte of it is read."""
    from sensor.tapewright import BIN_RECORD_DATA, BIN_RECORD_HEADER, iter_bin_records

    found, read = [], 0
    for kind, _, payload in iter_bin_records(str(path)):
        read += 13 + len(payload)
        if kind == BIN_RECORD_HEADER:
            found.append([])
        elif kind == BIN_RECORD_DATA:
            found[-1].append(bytes(payload))
    assert read == os.path.getsize(path)
    return found


def exported_payloads(records):
    return [b"%05d" % i * 40 for i in range(records)]


def earlier_recording(target):
    """The export file as an earlier recording left it: its data payloads."""
    from sensor.tapewright import BIN_RECORD_DATA, BinRecordWriter

    writer = BinRecordWriter(str(target))
    for payload in (b"earlier", b"recording"):
        writer.write_record(BIN_RECORD_DATA, payload)
    writer.close()
    return [b"earlier", b"recording"]


def worker_gone_with(controller, captures, target):
    """The application's part once the worker died with `captures` ({mac: path}) under way."""
    for mac, capture in captures.items():
        device = controller.requireSensor(BLEDevice("S-1", mac, -40))
        device._saved_params["DEBUG_BLE_DATA_PATH"] = str(target)
        controller._on_bleak_device_message(mac, {"type": "capture", "device_mac": mac, "path": capture})
    controller._on_bleak_worker_gone()


# The step of its export at which the worker dies, whether the export file held a recording
# before, and the application's line.
KILLED_EXPORTS = {
    "noted, nothing copied": ("noted", True, "appended to"),
    "mid-copy, appending": ("copying", True, "appended to"),
    "mid-copy, into a new file": ("copying", False, "exported to"),
    "copied, the capture not yet removed": ("copied", True, "appended to"),
    "copied into a new file, the capture not yet removed": ("copied", False, "exported to"),
    "the capture removed": ("removed", True, None),
}


@pytest.mark.parametrize("step, earlier, line", KILLED_EXPORTS.values(), ids=KILLED_EXPORTS.keys())
def test_a_worker_killed_during_its_export_leaves_each_recording_once_and_whole(controller, device_log, tmp_path,
                                                                               monkeypatch, step, earlier, line):
    import tempfile

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    target = tmp_path / "export.bin"
    before = [earlier_recording(target)] if earlier else []
    log = device_log.open(OWN_MAC)
    capture = killed_while_exporting(scratch, OWN_MAC, target, step, 4000)  # 3.3 copy buffers
    worker_gone_with(controller, {OWN_MAC: capture}, target)
    assert recordings(target) == before + [exported_payloads(4000)]
    assert list(scratch.iterdir()) == []
    warnings = [text for level, text in log.lines() if level in ("WARNING", "ERROR")]
    assert warnings == ([f"[Probeline] The worker ended during a recording: {capture} {line} {target}"] if line else [])


def test_the_exports_a_killed_worker_left_in_one_file_are_all_undone_before_any_is_made_again(
        controller, tmp_path, monkeypatch):
    import tempfile

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    target = tmp_path / "export.bin"
    earlier = earlier_recording(target)
    # The second device's export began first and was cut mid-copy; the first device's was
    # appended after it, whole, its capture not yet removed.
    second = killed_while_exporting(scratch, "AA:00:00:00:0E:12", target, "copying", 4000)
    first = killed_while_exporting(scratch, OWN_MAC, target, "copied", 100)
    worker_gone_with(controller, {OWN_MAC: first, "AA:00:00:00:0E:12": second}, target)
    assert recordings(target) == [earlier, exported_payloads(100), exported_payloads(4000)]
    assert list(scratch.iterdir()) == []


# The second device as the notice begins, and the states through which the next worker
# links it while the notice's walk is held at the first device.
RELINKS = {
    "unlinked at the notice": ("Disconnected", ("Connected", "Ready")),
    "linked at the notice": ("Ready", ("Connecting", "Connected", "Ready")),
}


@pytest.mark.parametrize("at_notice, relink", RELINKS.values(), ids=RELINKS.keys())
def test_the_worker_gone_notice_leaves_alone_a_device_linked_through_the_next_worker(controller, monkeypatch,
                                                                                      at_notice, relink):
    from radiodock_support import PlayedWorker
    from sensor import radiodock

    monkeypatch.setattr(radiodock, "Radiohive", PlayedWorker)
    PlayedWorker.made.clear()
    old_link, new_link = "AA:00:00:00:0E:01", "AA:00:00:00:0E:02"
    first = controller.requireSensor(BLEDevice("A", old_link, -40))
    second = controller.requireSensor(BLEDevice("B", new_link, -40))
    controller._ensure_radiodock()
    set_state(controller, old_link, "Ready")
    set_state(controller, new_link, at_notice)
    told, go_on = threading.Event(), threading.Event()

    def on_state(_device, state):
        if state == DeviceStateEx.Disconnected:
            told.set()
            assert go_on.wait(30)

    first.onStateChanged = on_state
    notice = threading.Thread(target=controller._on_bleak_worker_gone)  # as "Radiodock result" would
    notice.start()
    try:
        assert told.wait(30)  # the notice is inside its walk of the devices
        controller._ensure_radiodock()  # the next operation starts a new worker...
        for state in relink:  # ...through which the second device is linked
            set_state(controller, new_link, state)
    finally:
        go_on.set()
        notice.join(30)
    assert len(PlayedWorker.made) == 2
    assert first.deviceState == DeviceStateEx.Disconnected and second.isReady
    set_state(controller, new_link, "Disconnected")  # no disconnect for the played worker at teardown


def test_the_worker_gone_notice_leaves_alone_a_device_linked_while_it_cancels_the_recovery_check(tmp_path):
    # Cancelling the check runs Python code, in which another thread may link the device
    # through the next worker.
    got = child(tmp_path, PLAYED_WORKER + textwrap.dedent("""
        mac = "AA:00:00:00:0F:09"
        device = F.requireSensor(BLEDevice("D", mac, -40))
        F._ensure_radiodock()
        F._on_bleak_device_message(mac, {"type": "state_changed", "device_mac": mac, "state": "Ready"})
        class Check:
            def cancel(self):
                F._on_bleak_device_message(mac, {"type": "state_changed", "device_mac": mac, "state": "Connecting"})
        device._recovery_stuck_timer = Check()
        F._on_bleak_worker_gone()
        state = str(device.deviceState)
        F._on_bleak_device_message(mac, {"type": "state_changed", "device_mac": mac, "state": "Disconnected"})
        F.terminate()
        print(json.dumps({"state": state}))
    """))
    assert got == {"state": "DeviceStateEx.Connecting"}


def test_each_terminate_ends_one_use_and_the_kit_is_used_again_the_same_way(tmp_path, sensor_env):
    got = child(tmp_path, f"""
        import glob
        def use():
            found = []
            F.onDeviceFoundCallback = found.extend
            assert F.startScan(400)
            wait_until(lambda: "{READY_MAC}" in {{record.Address for record in found}})
            device = F.getSensor("{READY_MAC}")
            blocks = []
            device.onDataCallback = lambda device, data: blocks.extend(data)
            assert device.connect() and device.init(10, 60) and device.startDataNotification()
            wait_until(lambda: blocks)
            F.terminate()
            return device, [str(device.deviceState), F.isScanning, kitbag._terminated, F._radiodock_started,
                            len(multiprocessing.active_children()),
                            sorted(t.name for t in threading.enumerate() if t.name.startswith("Radiodock"))]
        first, after_first = use()
        second, after_second = use()
        F.terminate()
        terminates = [line for path in glob.glob(os.path.join(T, "fleetdesk_log_*.txt")) for line in lines(path)
                      if line.startswith("[Fleetdesk] terminate")]
        print(json.dumps({{"same": first is second, "ends": [after_first, after_second], "lines": terminates}}))
    """)
    ended = ["DeviceStateEx.Disconnected", True, True, False, 0, []]
    assert got == {"same": True, "ends": [ended, ended], "lines": ["[Fleetdesk] terminate called"] * 2}
    assert not sensor_env.status(READY_MAC)["connected"]


def test_terminate_inside_the_applications_coroutine_tells_its_devices_and_the_kit_is_used_again(
        tmp_path, sensor_env):
    # The awaited connect makes the application's loop the kitbag loop: no blocking
    # disconnect can run there, yet the device must not stay Ready on a link that ended.
    got = child(tmp_path, f"""
        import asyncio
        async def connected():
            while "{READY_MAC}" not in {{d.Address for d in await F.asyncScan(400)}}:
                pass
            device = F.getSensor("{READY_MAC}")
            assert await device.asyncConnect()
            return device
        async def main():
            device = await connected()
            states = []
            device.onStateChanged = lambda device, state: states.append(str(state))
            F.terminate()
            after = [str(device.deviceState), device.isReady]
            wait_until(lambda: states)
            told = list(states)
            again = await connected()
            inited = await again.asyncInit(10, 60000)
            F.terminate()
            wait_until(lambda: len(states) == 5)
            return {{"after": after, "told": told, "states": states, "same": again is device, "inited": inited}}
        print(json.dumps(asyncio.run(main())))
    """)
    assert got == {"after": ["DeviceStateEx.Disconnected", False], "told": ["DeviceStateEx.Disconnected"],
                   "states": ["DeviceStateEx." + state for state in
                              ("Disconnected", "Connecting", "Connected", "Ready", "Disconnected")],
                   "same": True, "inited": True}
    assert not sensor_env.status(READY_MAC)["connected"]
