"""Dongle lending to connections and scan rounds, the return of a connection's
dongle from any thread, and the scan round's outer limit, on a real pool with
stub dongle specs."""

from __future__ import annotations

import asyncio
import concurrent.futures
import threading
import time
from types import SimpleNamespace as NS

import pytest

import sensor.radiohive as radiohive
import sensor.stickport as sp
from kit_log import kit_log  # noqa: F401
from radiohive_support import local_worker, loop_threads, queued, types, wait_until

MAC = "AA:BB:CC:DD:EE:FF"
A, B = "usb:1-1", "usb:1-2"
TOPOLOGY = {A: "usb:0a12:0001@1:1", B: "usb:0a12:0001@1:2"}


def pooled(specs=(A, B)):
    worker = local_worker()
    worker._ble_backend = sp.BumbleBackend(list(specs))
    worker._dongle_specs = list(specs)
    worker._spec_topology = dict(TOPOLOGY)
    return worker


def test_on_the_operating_systems_stack_nothing_is_lent():
    worker = local_worker()
    first, second = worker._assign_dongle(MAC), worker._scan_dongle_kwargs()
    assert first == (None, {}) and second == (None, {}) and first[1] is not second[1]
    worker._pending_scan_period = 500
    worker._release_dongle(MAC)
    worker._retry_pending_scan()
    assert worker._pending_scan_period == 500 and worker._dongle_assignments == {}


@pytest.mark.parametrize("affinity, busy, lent, lines", [
    (None, [], A, [f"Assign dongle {A} to {MAC}"]),
    (TOPOLOGY[B], [], B, [f"Assign preferred dongle {B} to {MAC} (affinity {TOPOLOGY[B]})",
                          f"Assign dongle {B} to {MAC}"]),
    (TOPOLOGY[B], [B], A, [f"Preferred dongle ({TOPOLOGY[B]}) not available for {MAC}, fall back to {A}",
                           f"Assign dongle {A} to {MAC}"]),
    ("usb:ffff:ffff@9:9", [], A, [f"Preferred dongle (usb:ffff:ffff@9:9) not available for {MAC}, fall back to {A}",
                                  f"Assign dongle {A} to {MAC}"]),
    (None, [A, B], None, []),
])
def test_a_connection_gets_its_last_dongle_when_free(kit_log, affinity, busy, lent, lines):
    worker = pooled()
    if affinity:
        worker._dongle_affinity[MAC] = affinity
    for spec in busy:
        assert worker._ble_backend.allocate(spec) == spec
    spec, kwargs = worker._assign_dongle(MAC)
    assert spec == lent
    if lent is None:
        assert kwargs is None and worker._dongle_assignments == {}
    else:
        assert set(kwargs) == {"backend", "cfg", "host_mode"} and worker._dongle_assignments == {MAC: lent}
    assert kit_log.messages(tag="Radiohive") == lines


def test_a_second_assignment_leaves_the_earlier_attempts_dongle_lent(kit_log):
    # Two attempts of one MAC never share a dongle: the earlier one gives its loan back
    # itself when it ends, and a late or repeated return ends only that loan.
    worker = pooled()
    first = worker._assign_dongle(MAC)[0]
    second = worker._assign_dongle(MAC)[0]
    assert {first, second} == {A, B} and worker._dongle_assignments == {MAC: second}
    assert worker._ble_backend.free_count() == 0
    assert f"assign dongle {second} to {MAC} while {first} is still lent to an earlier attempt" in \
        kit_log.messages("WARNING", tag="Radiohive")
    worker._ble_backend.release(first)
    worker._ble_backend.release(first)  # late: ends nothing more
    assert worker._ble_backend.free_count() == 1 and worker._dongle_assignments == {MAC: second}


def test_a_connection_waits_only_for_a_scans_dongle(kit_log):
    worker = pooled([A])
    worker._ble_backend.allocate()
    began = time.monotonic()
    assert asyncio.run(worker._wait_scan_dongle_release(MAC)) == (None, None)
    assert time.monotonic() - began < 0.1 and kit_log.messages(tag="Radiohive") == []

    worker._scan_borrowed = True

    def round_ends():
        time.sleep(0.3)
        worker._ble_backend.release(A)
        worker._scan_borrowed = False

    threading.Thread(target=round_ends).start()
    spec, kwargs = asyncio.run(worker._wait_scan_dongle_release(MAC, 5.0))
    assert spec == A and kwargs["host_mode"] is True
    assert kit_log.messages(tag="Radiohive")[0] == f"No free dongle for {MAC}, waiting for in-flight scan to release"

    worker._ble_backend.release(A)
    worker._ble_backend.allocate()
    worker._scan_borrowed = True
    began = time.monotonic()
    assert asyncio.run(worker._wait_scan_dongle_release(MAC, 0.5)) == (None, None)
    assert 0.4 < time.monotonic() - began < 1.5


@pytest.mark.parametrize("ending", ["round returns", "connect cancelled"])
def test_a_waiting_connect_goes_before_the_next_scan_round(kit_log, ending):
    worker = pooled([A])
    rounds = []

    async def start_scan(period):
        rounds.append(period)

    worker._do_start_scan = start_scan
    assert worker._scan_dongle_kwargs()[0] == A  # the round in flight
    worker._scan_borrowed = True
    with loop_threads(1) as (device,):
        waiting = asyncio.run_coroutine_threadsafe(worker._wait_scan_dongle_release(MAC, 30.0), device.loop)
        wait_until(lambda: worker._dongle_waiters == [MAC])
        held, resume = threading.Event(), threading.Event()
        device.loop.call_soon_threadsafe(lambda: (held.set(), resume.wait(10)))
        assert held.wait(5)  # the waiter cannot look until the next rounds have asked
        worker._ble_backend.release(A)
        if ending == "round returns":
            worker._scan_borrowed = False
        # The next rounds, one-shot and periodic, find the dongle promised.
        assert worker._scan_dongle_kwargs() == (None, None)
        worker._pending_scan_period = 700  # as a periodic scan that gave way parks
        resume.set()
        if ending == "round returns":
            spec, kwargs = waiting.result(10)
            assert spec == A and worker._dongle_assignments == {MAC: A}
            assert worker._pending_scan_period == 700  # no dongle left for it
        else:
            waiting.cancel()
            with pytest.raises(concurrent.futures.CancelledError):
                waiting.result(10)
            wait_until(lambda: rounds == [700])  # the dongle it left is the scan's again
    assert worker._dongle_waiters == []
    assert "Scan round leaves the free dongle to a waiting connect" in kit_log.messages("INFO", tag="Radiohive")


class Recorder:
    """The follow-up steps of a release, with the thread each ran on."""

    def __init__(self, worker):
        self.seen: list[tuple[str, str]] = []
        self.done = threading.Event()
        worker._handle_dongle_departed = lambda departed: self.note("departed", departed)
        worker._retry_pending_scan = lambda: self.note("scan", None)
        worker._retry_pending_reconnects = lambda: (self.note("reconnects", None), self.done.set())

        async def discard(spec):
            self.note("discard", spec)

        worker._discard_dongle_transport = discard

    def note(self, what, arg):
        self.seen.append((what, arg, threading.current_thread().name))


def test_a_release_on_a_device_loop_hands_the_follow_up_to_the_main_loop(kit_log):
    worker = pooled()
    recorder = Recorder(worker)
    with loop_threads(2) as (main, device):
        worker._main_event_loop = main.loop
        assert device.call(worker._assign_dongle, MAC)[0] == A
        worker._ble_backend.allocate(B)
        worker._dongle_specs = [A]  # B was pulled out while busy
        device.call(worker._release_dongle, MAC)
        assert recorder.done.wait(5)
        wait_until(lambda: len(recorder.seen) == 4)
        assert recorder.seen == [("departed", [B], main.thread.name), ("scan", None, main.thread.name),
                                 ("reconnects", None, main.thread.name), ("discard", B, main.thread.name)]
        assert worker._ble_backend.transport_specs == [A]
        # A second release of the same device is silent.
        device.call(worker._release_dongle, MAC)
    assert kit_log.messages("INFO", tag="Radiohive").count(f"Release dongle {A} from {MAC}") == 1


def test_a_release_after_the_main_loop_ended_still_retries():
    worker = pooled()
    recorder = Recorder(worker)
    worker._assign_dongle(MAC)
    closed = asyncio.new_event_loop()
    closed.close()
    worker._main_event_loop = closed
    timer = threading.Thread(target=worker._release_dongle, args=(MAC,), name="timer")
    timer.start()
    timer.join(5)
    assert recorder.seen == [("scan", None, "timer"), ("reconnects", None, "timer")]


def test_a_parked_periodic_scan_is_retried_on_the_scan_loop_once(kit_log):
    worker = pooled([A])
    rounds = []

    async def start_scan(period):
        rounds.append((period, threading.current_thread().name))

    worker._do_start_scan = start_scan
    worker._ble_backend.allocate()
    worker._pending_scan_period = 700
    worker._retry_pending_scan()
    assert worker._pending_scan_period == 700  # no dongle free: stays parked
    worker._ble_backend.release(A)
    worker._retry_pending_scan()
    worker._retry_pending_scan()
    wait_until(lambda: rounds)
    time.sleep(0.1)
    assert rounds == [(700, "scan_event")] and worker._pending_scan_period is None
    assert "Retrying pending scan after dongle change" in kit_log.messages("INFO", tag="Radiohive")


def test_a_round_cut_off_on_its_dongle_loop_returns_the_dongle_and_says_so(monkeypatch, kit_log):
    # The outer limit is the period, the discovery grace and 30 s: a grace of -29.8 s
    # makes it 0.2 s.
    monkeypatch.setattr(radiohive, "_SCAN_ROUND_GRACE_SECONDS", -29.8)
    worker = pooled([A])
    cancelled = threading.Event()

    async def never_ends(period, spec, kwargs, once):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.set()
            raise

    worker._run_scan_round = never_ends
    spec, kwargs = worker._scan_dongle_kwargs()

    async def scan():
        await worker._run_scan_round_on_dongle_loop(0, spec, kwargs, False)
        return worker._scan_borrowed, worker._ble_backend.free_count()

    assert asyncio.run(scan()) == (False, 1)
    assert cancelled.wait(5)  # on the dongle's own loop
    assert queued(worker) == [{"type": "error", "message": "start_scan failed: round cut off after 0.2s"}]
    assert kit_log.messages("WARNING", tag="Radiohive") == [
        f"start_scan round cut off after 0.2s (dongle lost?), spec={A}"]


def off_any_loop(call, *args):
    """Runs `call` on a thread without an event loop; its failure, if any."""
    failures = []

    def body():
        try:
            call(*args)
        except BaseException as error:  # noqa: BLE001 - handed to the test
            failures.append(error)

    thread = threading.Thread(target=body, name="timer")
    thread.start()
    thread.join(5)
    return failures


def test_dongles_pulled_out_from_under_connections_off_any_loop(kit_log, recwarn):
    other = "11:22:33:44:55:66"
    worker = pooled()
    assert worker._assign_dongle(MAC)[0] == A
    assert worker._assign_dongle(other)[0] == B
    closed = asyncio.new_event_loop()
    closed.close()
    worker._main_event_loop = closed
    worker._dongle_specs = []  # both pulled out
    assert off_any_loop(worker._handle_dongle_departed, [B]) == []
    assert off_any_loop(worker._release_dongle, MAC) == []
    assert worker._dongle_assignments == {} and worker._ble_backend.transport_specs == []
    assert queued(worker) == [{"type": "error", "device_mac": other, "message": f"USB BLE dongle {B} unplugged"}]
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


# --- enumeration changes --------------------------------------------------------------------------

C = "usb:1-3"


def apply_change(worker, new_specs, topology=None):
    """Applies one reported change on a loop of this thread, as the main loop does;
    what it did besides the messages."""
    did = []
    worker._retry_pending_scan = lambda: did.append("scan")
    worker._retry_pending_reconnects = lambda: did.append("reconnects")

    async def discard(spec):
        did.append(("discard", spec))

    async def cleanup(mac, only=None):
        did.append(("cleanup", mac))

    worker._discard_dongle_transport = discard
    worker._cleanup_and_reconnect = cleanup

    async def main():
        worker._apply_dongle_specs(list(new_specs), topology)
        for _ in range(3):
            await asyncio.sleep(0)

    asyncio.run(main())
    return did, queued(worker)


def backend(*specs):
    return {"type": "backend_info", "backend": "bumble", "transport": ",".join(specs)}


@pytest.mark.parametrize("new_specs, did, messages", [
    ([A, B, C], ["scan", "reconnects"], [backend(A, B, C)]),     # one arrives: the free count rose
    ([A], ["scan", ("discard", B)], [backend(A)]),                # a free one leaves
    ([A, B], ["scan"], []),                                       # nothing changed
    ([], ["scan", ("discard", A), ("discard", B)], [backend()]),  # all leave: the pool stays, empty
])
def test_changes_to_an_idle_pool(new_specs, did, messages):
    worker = pooled()
    got_did, got_messages = apply_change(worker, new_specs)
    assert (got_did, got_messages) == (did, messages)
    assert worker._ble_backend.transport_specs == new_specs


def test_the_dongle_of_a_connected_device_is_pulled_out(kit_log):
    worker = pooled()
    with loop_threads(1) as (device,):
        worker._event_loops[MAC] = device.loop
        assert worker._assign_dongle(MAC)[0] == A
        did, messages = apply_change(worker, [B])
        wait_until(lambda: ("cleanup", MAC) in did)
    assert messages == [{"type": "error", "device_mac": MAC, "message": f"USB BLE dongle {A} unplugged"},
                        backend(B)]
    assert worker._dongle_assignments == {} and worker._ble_backend.free_count() == 1
    assert ("discard", A) in did and "scan" in did and "reconnects" not in did
    assert f"Dongle {A} unplugged, disconnecting {MAC}" in kit_log.messages("WARNING", tag="Radiohive")


def test_the_first_dongles_switch_the_backend_once(monkeypatch, kit_log):
    worker = local_worker()
    made = []
    monkeypatch.setattr(sp, "create_runtime_backend", lambda specs: made.append(specs) or sp.BumbleBackend(specs))
    assert apply_change(worker, [], {}) == ([], [])
    did, messages = apply_change(worker, [A], {A: TOPOLOGY[A]})
    assert (did, messages, made) == (["scan", "reconnects"], [backend(A)], [[A]])
    apply_change(worker, [A], {A: TOPOLOGY[A]})
    assert made == [[A]]
    info = kit_log.messages("INFO", tag="Radiohive")
    assert info.count(f"dongle topology: {A}={TOPOLOGY[A]}") == 1
    assert f"Hotplug: BLE backend switched to bumble (['{A}'])" in info


def test_a_change_after_the_main_loop_closed_only_keeps_the_list():
    worker = pooled()
    closed = asyncio.new_event_loop()
    closed.close()
    worker._main_event_loop = closed
    worker._on_dongle_specs_changed([B], None)
    assert worker._dongle_specs == [B] and worker._ble_backend.transport_specs == [A, B]
    with pytest.raises(TypeError):
        worker._on_dongle_specs_changed((A,), None)


@pytest.mark.parametrize("command, waiting, published, pending", [
    # Its requester waits for the round's answer, which none gives now: no devices, at the
    # end of its window (not at once: a caller scanning in a loop would spin).
    ("scan_once", True, [{"type": "scan_once_result", "devices": []}], None),
    # No dongle comes free within its window: the failure is the answer.
    ("scan_once", False, [{"type": "error", "message": "scan_once failed: no free dongle (all in use)"}], None),
    ("start_scan", True, [], 700),  # parked until the connect has its dongle
])
def test_a_scan_round_that_leaves_its_dongle_to_a_waiting_connect(kit_log, command, waiting, published, pending):
    worker = pooled([A])
    if waiting:
        worker._dongle_waiters.append(MAC)
    else:
        worker._ble_backend.allocate()
    run = worker._do_scan_once if command == "scan_once" else worker._do_start_scan

    async def scenario():
        round_ = asyncio.ensure_future(run(700))
        for _ in range(3):
            await asyncio.sleep(0)
        early = queued(worker)
        await round_
        return early

    assert asyncio.run(scenario()) == []
    assert queued(worker) == published
    assert worker._pending_scan_period == pending and worker._ble_backend.has_free() is waiting
    gave_way = "scan_once gave way: the free dongle is left to a waiting connect, no devices"
    assert (gave_way in kit_log.messages("INFO", tag="Radiohive")) is (command == "scan_once" and waiting)


class Discovery:
    """A scanner whose discovery finds nothing and lasts `seconds`, or until cancelled."""

    def __init__(self, seconds=3600.0):
        self.seconds = seconds
        self.began, self.cancelled = threading.Event(), threading.Event()

    async def discover(self, **_kwargs):
        self.began.set()
        try:
            await asyncio.sleep(self.seconds)
        except asyncio.CancelledError:
            self.cancelled.set()
            raise
        return {}


def stop_scan(worker):
    """"stop_scan" as the main loop handles it (on a thread of its own: the caller may be
    running a loop)."""
    thread = threading.Thread(target=asyncio.run, args=(worker._handle_command({"type": "stop_scan"}),))
    thread.start()
    thread.join(10)


@pytest.mark.parametrize("stopped", ["before its handler runs", "before its discovery", "in its discovery"])
def test_stop_scan_ends_a_periodic_round_asked_for_before_it_at_once(kit_log, stopped):
    # Whenever the stop comes, the round answers its request with no devices and its dongle
    # is free for the next scan, long before its window of an hour ends.
    worker = pooled([A])
    scanner = Discovery()

    def init_scanner(kwargs):
        if stopped == "before its discovery":
            stop_scan(worker)  # the round already on its dongle's loop
        worker._scanner = scanner

    worker._init_scanner = init_scanner
    handler = worker._do_start_scan(3_600_000)  # made by the dispatcher, in command order
    if stopped == "before its handler runs":
        stop_scan(worker)
    with loop_threads(1) as (scan_loop,):
        ending = asyncio.run_coroutine_threadsafe(handler, scan_loop.loop)
        if stopped == "in its discovery":
            assert scanner.began.wait(10)
            stop_scan(worker)
        ending.result(10)
    assert queued(worker) == [{"type": "devices", "devices": []}]
    assert worker._ble_backend.free_count() == 1 and not worker._scan_borrowed
    assert scanner.began.is_set() is scanner.cancelled.is_set() is (stopped == "in its discovery")
    assert worker._scan_empty_rounds == {}  # a stopped round says nothing of its dongle


def test_a_stop_that_comes_while_a_parked_periodic_scan_is_retried_ends_it(kit_log):
    # The parked scan was asked for before the stop: no round of it is started.
    worker = pooled([A])
    made = []
    worker._do_start_scan = lambda period: made.append(period) or asyncio.sleep(0)
    with loop_threads(1) as (scan_loop,):

        def ensure_scan_loop():  # the stop's moment: while the retry readies the scan loop
            stop_scan(worker)
            return scan_loop.loop

        worker._ensure_scan_loop = ensure_scan_loop
        worker._pending_scan_period = 700
        worker._retry_pending_scan()
    assert made == [] and worker._pending_scan_period is None and worker._ble_backend.free_count() == 1
    assert "pending scan dropped: stop_scan came meanwhile" in kit_log.messages("INFO", tag="Radiohive")


def test_a_stop_that_comes_while_a_periodic_scan_looks_for_a_dongle_leaves_nothing_parked(kit_log):
    # Finding every dongle lent, the scan asked for before the stop is not parked for a retry
    # that would run it after the stop: it answers with no devices.
    worker = pooled([A])
    worker._ble_backend.allocate()
    def scan_dongle_kwargs():  # the stop's moment: while the scan looks for a dongle
        stop_scan(worker)
        return type(worker)._scan_dongle_kwargs(worker)

    worker._scan_dongle_kwargs = scan_dongle_kwargs
    asyncio.run(worker._do_start_scan(700))
    assert worker._pending_scan_period is None
    assert queued(worker) == [{"type": "devices", "devices": []}]


@pytest.mark.parametrize("command", ["start_scan", "scan_once"])
def test_a_stop_leaves_one_shot_rounds_and_later_periodic_rounds_alone(command):
    worker = pooled([A])
    scanner = Discovery(0.3)
    worker._init_scanner = lambda kwargs: setattr(worker, "_scanner", scanner)
    if command == "start_scan":
        stop_scan(worker)  # before the command: not its stop
    with loop_threads(1) as (scan_loop,):
        run = worker._do_start_scan if command == "start_scan" else worker._do_scan_once
        ending = asyncio.run_coroutine_threadsafe(run(300), scan_loop.loop)
        assert scanner.began.wait(10)
        if command == "scan_once":
            stop_scan(worker)
        ending.result(10)
    assert not scanner.cancelled.is_set()
    assert types(queued(worker)) == ["devices" if command == "start_scan" else "scan_once_result"]


def advertised(address, last_byte):
    """A sensor's device handle and advertisement, as discovery hands them on."""
    service = radiohive.SERVICE_GUID
    return (NS(address=address, name="dev"),
            NS(rssi=-40, service_uuids=[service], service_data={service: bytes([0xC1, 2, 3, 4, 5, last_byte])}))


class Hearing:
    """A scanner that hears what it is given: its first discovery lasts until `done`; each
    later one hears `later`, once set, and lasts its time, or ends at once unless `lasting`."""

    def __init__(self, later=None, lasting=True):
        self.later, self.lasting = later, lasting
        self.callbacks, self.heard = [], {}
        self.began, self.done = threading.Event(), threading.Event()

    def hear(self, device, adv):
        self.heard[device.address] = (device, adv)
        self.callbacks[0](device, adv)

    async def discover(self, timeout=0.0, detection_callback=None, **_kwargs):
        self.callbacks.append(detection_callback)
        if len(self.callbacks) == 1:
            self.began.set()
            while not self.done.is_set():
                await asyncio.sleep(0.01)
            return dict(self.heard)
        if self.later:
            detection_callback(*self.later)
        if self.lasting:
            await asyncio.sleep(timeout)
        return {self.later[0].address: self.later} if self.later else {}


@pytest.mark.parametrize("first_ends", ["after", "within"])
def test_a_one_shot_scan_that_finds_the_dongle_lent_to_another_shares_its_round(kit_log, first_ends):
    # The second scan hears through the first one's round from the moment it joins, not what
    # that round heard before; a round that ends within its window leaves it the dongle for a
    # round of its own. Each answer names its request.
    worker = pooled([A])
    before, shared, own = advertised("X", 1), advertised("Y", 2), advertised("Z", 3)
    scanner = Hearing(later=own)
    worker._init_scanner = lambda kwargs: setattr(worker, "_scanner", scanner)
    with loop_threads(1) as (scan_loop,):
        first = asyncio.run_coroutine_threadsafe(worker._do_scan_once(3_600_000, 7), scan_loop.loop)
        assert scanner.began.wait(10)
        scanner.hear(*before)
        second = asyncio.run_coroutine_threadsafe(worker._do_scan_once(2000, 8), scan_loop.loop)
        wait_until(lambda: "scan_once: no free dongle, sharing the one-shot round in flight" in
                   kit_log.messages("INFO", tag="Radiohive"))
        scanner.hear(*shared)
        if first_ends == "within":
            scanner.done.set()
        second.result(10)
        scanner.done.set()
        first.result(10)
    answers = queued(worker)
    assert types(answers) == ["scan_once_result"] * 2
    assert {m["scan_id"]: [r["address"] for r in m["devices"]] for m in answers} == {
        7: ["X", "Y"], 8: ["Y"] if first_ends == "after" else ["Y", "Z"]}
    assert len(scanner.callbacks) == (1 if first_ends == "after" else 2)
    assert worker._ble_backend.free_count() == 1 and worker._scan_once_rounds == []


def test_rounds_that_heard_alike_leave_the_list_each_as_it_ends(kit_log):
    # Two rounds that have heard nothing yet are alike: the one that ends first takes only its
    # own place among the rounds to share, so a later scan that finds the dongles lent waits
    # for one rather than sharing a round that has ended.
    worker = pooled([A, B])
    scanner = Hearing(lasting=False)
    worker._init_scanner = lambda kwargs: setattr(worker, "_scanner", scanner)
    with loop_threads(1) as (scan_loop,):
        first = asyncio.run_coroutine_threadsafe(worker._do_scan_once(3_600_000, 1), scan_loop.loop)
        wait_until(lambda: len(scanner.callbacks) == 1)
        asyncio.run_coroutine_threadsafe(worker._do_scan_once(100, 2), scan_loop.loop).result(10)
        scanner.hear(*advertised("X", 1))
        scanner.done.set()
        first.result(10)
        assert worker._scan_once_rounds == []
        for spec in (A, B):  # lent to connects
            worker._ble_backend.allocate(spec)
        scanner.later = advertised("Z", 3)
        later = asyncio.run_coroutine_threadsafe(worker._do_scan_once(5000, 3), scan_loop.loop)
        wait_until(lambda: "scan_once: no free dongle, waiting up to 5.0s for one" in
                   kit_log.messages("INFO", tag="Radiohive"))
        worker._ble_backend.release(B)
        later.result(10)
    answers = {m["scan_id"]: [r["address"] for r in m["devices"]] for m in queued(worker)}
    assert answers == {1: ["X"], 2: [], 3: ["Z"]}


def test_a_one_shot_scan_waits_within_its_window_for_a_dongle_to_come_free(kit_log):
    worker = pooled([A])
    worker._ble_backend.allocate()  # held by a round that is ending
    worker._init_scanner = lambda kwargs: setattr(worker, "_scanner", Discovery(0.1))
    with loop_threads(1) as (scan_loop,):
        ending = asyncio.run_coroutine_threadsafe(worker._do_scan_once(60_000), scan_loop.loop)
        wait_until(lambda: "scan_once: no free dongle, waiting up to 5.0s for one" in
                   kit_log.messages("INFO", tag="Radiohive"))
        worker._ble_backend.release(A)
        ending.result(10)
    assert queued(worker) == [{"type": "scan_once_result", "devices": []}]
    assert worker._ble_backend.free_count() == 1


def test_a_one_shot_scan_that_fails_before_its_round_is_answered(kit_log):
    worker = pooled([A])

    async def gone(*_args):  # its dongle's loop is gone before the round began
        raise OSError("dongle gone")

    worker._run_scan_round_on_dongle_loop = gone
    asyncio.run(worker._do_scan_once(300, 7))
    assert queued(worker) == [{"type": "error", "message": "scan_once failed: dongle gone", "scan_id": 7}]
    assert kit_log.messages("ERROR", tag="Radiohive") == ["scan_once failed: dongle gone"]


@pytest.mark.parametrize("error, reason", [(OSError("adapter gone"), "adapter gone"),
                                           (ConnectionResetError(), "ConnectionResetError")])  # says nothing itself
def test_a_failed_round_names_its_reason(kit_log, error, reason):
    worker = local_worker()

    class FailingScanner:
        async def discover(self, **_kwargs):
            raise error

    worker._init_scanner = lambda kwargs: setattr(worker, "_scanner", FailingScanner())
    asyncio.run(worker._do_scan_once(300))
    assert queued(worker) == [{"type": "error", "message": f"scan_once failed: {reason}"}]
    assert kit_log.messages("ERROR", tag="Radiohive") == [f"scan_once failed: {reason}, spec=None"]
