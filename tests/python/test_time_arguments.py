"""One rule for the time and limit arguments of the public operations (controller, device
object, worker host): a value outside the operation's range is refused at the call with a
ValueError naming the argument and its range, before anything is sent; a value that is no
number with a TypeError naming it."""

from __future__ import annotations

import asyncio
import inspect

import pytest

from fleetdesk_support import controller  # noqa: F401  (fixture)
from probeline_host import FakeHost, new_mac, ready
from sensor import kitbag
from sensor.probeline import Probeline
from sensor.radiodock import Radiodock

FFD0 = "0000ffd0-0000-1000-8000-00805f9b34fb"
WINDOW = "between 0 and 2147483647 ms"
PERIODIC_WINDOW = "between 60 and 2147483647 ms"
SECONDS = "between -1000000000 and 1000000000 seconds"
SPREAD = "between -2147483648 and 2147483647 ms"
ATTEMPTS = "between 1 and 2147483647,"
POLL = "between -2147483648 and 2147483647 ms"
INF, NAN = float("inf"), float("nan")


class RecordingHost:
    """The worker host, played: records every command; a request gets the empty reply."""

    def __init__(self):
        self.sent = []

    def __getattr__(self, name):
        if name.startswith("_") and name != "_send_command_async_with_late_reply":
            raise AttributeError(name)

        def record(*args):
            self.sent.append((name, args))
            return {} if name.startswith("send_command") else None
        return record


@pytest.fixture
def played(controller):  # noqa: F811
    host = controller._radiodock = RecordingHost()
    controller._radiodock_started = True
    yield controller, host
    controller._is_scanning = False


@pytest.fixture
def device():
    kitbag.checkRunLoop()
    host = FakeHost()
    made = Probeline(serialized={"address": "AA-BB", "name": "dev", "mac": new_mac(), "rssi": -40,
                                 "service_uuids": [FFD0], "service_data": {}}, radiodock=host)
    ready(made, host)
    yield made
    made._destroy()


CONTROLLER_CASES = [
    # operation, arguments, keywords, argument, range
    *[("scan", (value,), {}, "period", WINDOW) for value in (2 ** 31, INF, 1e308, -1, NAN)],
    *[("asyncScan", (value,), {}, "period", WINDOW) for value in (2 ** 31, INF, -0.5)],
    # A periodic window too short for a scan round: 0 would run rounds back to back.
    *[("startScan", (value,), {}, "periodInMs", PERIODIC_WINDOW)
      for value in (2 ** 31, INF, 1e308, -1, NAN, 0, 59, 59.9)],
    *[(name, ([],), {"timeout": value}, "timeout", SECONDS)
      for name in ("multiStartDataNotification", "asyncMultiStartDataNotification", "multiStopDataNotification",
                   "asyncMultiStopDataNotification") for value in (INF, NAN, 1e10, -1e10)],
    *[(name, ([],), {"maxDelayDispersionMs": value}, "maxDelayDispersionMs", SPREAD)
      for name in ("multiStartDataNotification", "asyncMultiStartDataNotification") for value in (2 ** 63, -10 ** 30, INF)],
    *[(name, ([],), {"maxAttempts": value}, "maxAttempts", ATTEMPTS)
      for name in ("multiStartDataNotification", "asyncMultiStartDataNotification") for value in (0, -3, 2 ** 31, INF)],
    *[("replayBinFile", ("missing.bin",), {"timeout": value}, "timeout", SECONDS) for value in (INF, NAN, 1e10)],
]


@pytest.mark.parametrize("name, args, kwargs, argument, bounds", CONTROLLER_CASES)
def test_the_controller_refuses_a_time_or_limit_out_of_range_at_the_call(played, name, args, kwargs, argument,
                                                                         bounds):
    controller, host = played
    with pytest.raises(ValueError, match=f"^{argument} must be {bounds}"):
        getattr(controller, name)(*args, **kwargs)
    assert host.sent == [] and not controller.isScanning


@pytest.mark.parametrize("name, args", [("scan", ("1000",)), ("asyncScan", ("1000",)), ("scan", (True,)),
                                        ("startScan", ("500",)), ("startScan", (None,))])
def test_a_period_that_is_no_number_is_refused_naming_it_before_anything_is_sent(played, name, args):
    controller, host = played
    with pytest.raises(TypeError, match="'period(InMs)?'"):
        getattr(controller, name)(*args)
    assert host.sent == []


def test_the_ends_of_each_range_are_taken(played, monkeypatch):
    controller, host = played
    monkeypatch.setattr(kitbag, "_TIMEOUT", 0.05)
    assert controller.scan(0) == [] and asyncio.run(controller.asyncScan(0.9)) == []
    assert controller.startScan(2 ** 31 - 1) is True
    assert controller._device_callback_period == 2 ** 31 - 1
    controller.stopScan()
    assert controller.startScan(60.9) is True and controller._device_callback_period == 60
    controller.stopScan()
    # a one-shot request also names itself
    assert [(name, args[:1]) for name, args in host.sent[:5]] == [
        ("scan_once", (0,)), ("scan_once", (0.9,)), ("start_scan", (2 ** 31 - 1,)), ("stop_scan", ()),
        ("start_scan", (60,))]


@pytest.mark.parametrize("form", ["init", "asyncInit"])
@pytest.mark.parametrize("interval", [2 ** 31, -2 ** 31 - 1, 2 ** 63])
def test_the_device_object_refuses_a_poll_period_out_of_range_at_the_call(device, form, interval):
    with pytest.raises(ValueError, match=f"^powerRefreshInterval must be {POLL}"):
        getattr(device, form)(10, interval)
    assert device._radiodock.sent == []


def test_a_poll_period_of_zero_or_less_is_no_poll_and_is_taken(device):
    device._radiodock.reply("init")
    assert device.init(10, -5) is True and device._last_init_args == (10, -5)


@pytest.mark.parametrize("call, argument, bounds", [
    (lambda host: host.send_command_sync({"type": "get_battery"}, INF), "timeout", SECONDS),
    (lambda host: host.send_command_sync({"type": "get_battery"}, NAN), "timeout", SECONDS),
    (lambda host: host.send_command_async({"type": "get_battery"}, -1e10), "timeout", SECONDS),
    (lambda host: host.scan_once(2 ** 31), "period", WINDOW),
    (lambda host: host.scan_once(NAN), "period", WINDOW),
    (lambda host: host.start_scan(-1), "period", WINDOW),
    (lambda host: host.start_scan(1e308), "period", WINDOW),
])
def test_the_worker_host_refuses_a_time_out_of_range_at_the_call(call, argument, bounds):
    host = Radiodock()
    with pytest.raises(ValueError, match=f"^{argument} must be {bounds}"):
        call(host)
    assert host._cmd_queue.empty()


@pytest.mark.parametrize("timeout, error, text", [
    *[(value, ValueError, f"^_timeout must be {SECONDS}") for value in (INF, -INF, NAN, 1e300, -1e10)],
    *[(value, TypeError, "'_timeout'") for value in (True, False, "1", None)],
])
@pytest.mark.parametrize("call", ["sync_call", "async_call"])
def test_the_bridge_calls_refuse_a_time_out_before_the_work_starts(call, timeout, error, text):
    ran = []

    async def work():
        ran.append(True)

    made = work()
    with pytest.raises(error, match=text):
        getattr(kitbag, call)(made, timeout)  # an awaitable call is refused at the call, not when awaited
    assert inspect.getcoroutinestate(made) == inspect.CORO_CLOSED and ran == []


def test_the_bridge_calls_take_the_ends_of_the_range():
    async def work():
        return 7

    assert kitbag.sync_call(work(), 1e9) == 7 and kitbag.sync_call(work(), 2.5) == 7
    assert asyncio.run(kitbag.async_call(work(), 1e9)) == 7
