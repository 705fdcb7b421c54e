"""The stack patches, each installed on a stand-in for the class it patches:
host reset and commands, the link patches of the dongle client, a peer's
connection-parameter requests, GATT values without subscriber, the arrival
stamp, the USB transport's open and bounded close, transport reuse, the log
bridges, and the patch set as a whole on the real classes."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import re
import threading
import time
import types

import bumble.gatt_client
import bumble.host
import bumble.l2cap
import bumble.transport.usb
import pytest
from bumble import hci

import sensor.bleak_bumble as companion
import sensor.bleak_bumble.client as companion_client
import sensor.bleak_bumble.scanner as companion_scanner
import sensor.stickport as sp
from fake_usb import Device, fake_usb  # noqa: F401
from kit_log import kit_log  # noqa: F401
from sensor.scrivlet import Scrivlet
from stack_patches import unpatched_stack  # noqa: F401

ns = types.SimpleNamespace
MS = re.compile(r", \d+ms$")
EXT_CREATE = hci.HCI_SUPPORTED_COMMANDS_MASKS[hci.HCI_LE_EXTENDED_CREATE_CONNECTION_COMMAND]


def patched(monkeypatch, owner, name, base, installer):
    """A fresh subclass of `base` in place of owner.name, with `installer` run on it."""
    cls = type(base.__name__, (base,), {})
    monkeypatch.setattr(owner, name, cls)
    installer()
    return cls


def without_duration(messages):
    return [MS.sub(", Nms", m) for m in messages]


# --- host reset and commands ---------------------------------------------------------------------

class StandInHost:
    def __init__(self, metadata=None, supported=0):
        if metadata is not None:
            self.hci_metadata = metadata
        self.local_supported_commands = supported
        self.sent = []

    async def reset(self, *args, **kwargs):
        self.reset_with = (args, kwargs)

    async def send_sync_command(self, command, *args, **kwargs):
        self.sent.append((command, args, kwargs))
        return "from the controller"


@pytest.fixture
def host_class(monkeypatch):
    return patched(monkeypatch, bumble.host, "Host", StandInHost, sp._patch_bumble_host_reset)


OTHER_BITS = (1 << 5) | (1 << 300)


@pytest.mark.parametrize("metadata, supported, expected", [
    ({"vendor_id": 0x10D7}, EXT_CREATE | OTHER_BITS, OTHER_BITS),
    ({"vendor_id": 0x10D7}, OTHER_BITS, OTHER_BITS),
    ({"vendor_id": 0x33FA}, EXT_CREATE | OTHER_BITS, EXT_CREATE | OTHER_BITS),
    ({}, EXT_CREATE, EXT_CREATE),
    (None, EXT_CREATE, EXT_CREATE),
    ({"product_id": 0xB012}, EXT_CREATE, EXT_CREATE),
])
def test_reset_hides_extended_create_connection_on_vendor_10d7(host_class, metadata, supported, expected):
    host = host_class(metadata, supported)
    asyncio.run(host.reset(1, driver_factory=None))
    assert host.reset_with == ((1,), {"driver_factory": None})
    assert host.local_supported_commands == expected


def test_without_the_mask_entry_no_host_changes(monkeypatch):
    monkeypatch.setattr(hci, "HCI_SUPPORTED_COMMANDS_MASKS", {})
    cls = patched(monkeypatch, bumble.host, "Host", StandInHost, sp._patch_bumble_host_reset)
    host = cls({"vendor_id": 0x10D7}, EXT_CREATE)
    asyncio.run(host.reset())
    assert host.local_supported_commands == EXT_CREATE


@pytest.mark.parametrize("page", [0, 1, 2])
def test_read_local_extended_features_is_answered_by_the_host(host_class, page):
    host = host_class()
    answer = asyncio.run(host.send_sync_command(hci.HCI_Read_Local_Extended_Features_Command(page_number=page)))
    assert isinstance(answer, hci.HCI_Read_Local_Extended_Features_ReturnParameters)
    assert (answer.status, answer.page_number, answer.maximum_page_number) == (hci.HCI_SUCCESS, page, page)
    assert answer.extended_lmp_features == bytes(8) and host.sent == []


def test_other_commands_reach_the_controller_with_their_arguments(host_class):
    host = host_class()
    command = hci.HCI_Reset_Command()
    assert asyncio.run(host.send_sync_command(command, 2.0, check=True)) == "from the controller"
    assert host.sent == [(command, (2.0,), {"check": True})]
    with pytest.raises(TypeError):
        host.send_sync_command()


def test_a_second_install_changes_nothing(host_class):
    reset = host_class.reset
    sp._patch_bumble_host_reset()
    assert host_class.reset is reset and host_class._corvix_reset_patched is True


# --- link patches --------------------------------------------------------------------------------

class Peer:
    def __init__(self, connection, agrees=None, fails=None):
        self.connection, self.agrees, self.fails, self.asked = connection, agrees, fails, []

    async def request_mtu(self, mtu):
        self.asked.append(mtu)
        if self.fails:
            raise self.fails
        self.connection.att_mtu = min(mtu, self.agrees or mtu)
        return self.connection.att_mtu


class StandInLinkClient:
    def __init__(self, address="c0:ee:00:00:05:01/P", *, att_mtu=23, agrees=None, mtu_fails=None, fails=None,
                 name="EMU", parameters=ns(connection_interval=7.5, peripheral_latency=0, supervision_timeout=3000),
                 handle=64, peer=True, hang=False):
        self.address, self._name = address, name
        self._cfg = companion.BumbleTransportCfg.from_spec("tcp-client:127.0.0.1:1")
        self.settings = dict(att_mtu=att_mtu, agrees=agrees, mtu_fails=mtu_fails, fails=fails, parameters=parameters,
                             handle=handle, peer=peer, hang=hang)
        self.events = []

    async def connect(self, *args, **kwargs):
        self.events.append(("connect", args, kwargs))
        s = self.settings
        if s["hang"]:
            await asyncio.sleep(10)
        if s["fails"]:
            raise s["fails"]
        self.on_connection(ns(handle=s["handle"], att_mtu=s["att_mtu"], parameters=s["parameters"]))
        return "kept result"

    def on_connection(self, connection):
        self.events.append(("up", connection.handle))
        self._connection = connection
        if self.settings["peer"]:
            self._peer = Peer(connection, self.settings["agrees"], self.settings["mtu_fails"])

    def on_disconnection(self, reason):
        self.events.append(("down", reason))

    async def get_services(self, *args, **kwargs):
        self.events.append(("services", time.monotonic()))
        return kwargs.get("result", ns(services={1: "a", 2: "b"}))


@pytest.fixture
def link_class(monkeypatch):
    return patched(monkeypatch, companion_client, "BleakClientBumble", StandInLinkClient,
                   sp._patch_bumble_client_connect)


WHERE = "c0:ee:00:00:05:01/P via tcp-client:127.0.0.1:1"


def test_connect_logs_the_link_and_exchanges_the_mtu_up_to_the_target(link_class, kit_log):
    client = link_class(agrees=247)
    client._sdk_att_mtu = 511
    assert asyncio.run(client.connect(True, timeout=3)) is None
    assert client.events[:2] == [("connect", (True,), {"timeout": 3}), ("up", 64)]
    assert client._peer.asked == [511] and client._connection.att_mtu == 247
    assert client._sdk_link_handle == 64 and abs(client._sdk_link_up_ts - time.monotonic()) < 5
    assert without_duration(kit_log.messages()) == [
        f"bumble connect start: {WHERE}",
        f"HCI link up: {WHERE}, handle=0x0040",
        f"bumble connect done: {WHERE}, handle=0x0040, att_mtu=23, peer_name='EMU', "
        "conn_params=7.5ms/latency 0/timeout 3000ms, Nms",
        f"ATT MTU exchange start: {WHERE}, current=23, target=511",
        f"ATT MTU exchanged: {WHERE}, mtu=247, Nms",
    ]


@pytest.mark.parametrize("settings, target, asked, mtu_lines", [
    ({}, None, [247], 2),                      # no target set: 247
    ({"att_mtu": 247}, 247, [], 0),            # already there
    ({"att_mtu": 300}, 247, [], 0),
    ({"peer": False}, 247, [], 0),             # no peer: no exchange
])
def test_the_mtu_exchange_runs_only_below_the_target(link_class, kit_log, settings, target, asked, mtu_lines):
    client = link_class(**settings)
    if target is not None:
        client._sdk_att_mtu = target
    asyncio.run(client.connect())
    assert getattr(getattr(client, "_peer", None), "asked", []) == asked
    assert len([m for m in kit_log.messages() if m.startswith("ATT MTU")]) == mtu_lines


def test_a_failed_mtu_exchange_does_not_fail_the_connect(link_class, kit_log):
    client = link_class(mtu_fails=RuntimeError("no answer"))
    assert asyncio.run(client.connect()) is None
    assert kit_log.messages("WARNING") == [f"bumble MTU exchange failed: {WHERE}: no answer"]


def test_a_failed_connect_is_logged_and_raised_again(link_class, kit_log, monkeypatch):
    transport = ns()
    monkeypatch.setitem(companion.transports, "tcp-client:127.0.0.1:1", transport)
    client = link_class(fails=TimeoutError("no link"))
    with pytest.raises(TimeoutError, match="no link"):
        asyncio.run(client.connect())
    assert without_duration(kit_log.messages()) == [
        f"bumble connect start: {WHERE}", f"bumble connect failed: {WHERE}, TimeoutError: no link, Nms"]
    assert not hasattr(transport, "_sdk_owner_loop")


def test_a_cancelled_connect_writes_no_failure_line(link_class, kit_log):
    client = link_class(hang=True)

    async def scenario():
        task = asyncio.ensure_future(client.connect())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(scenario())
    assert kit_log.messages() == [f"bumble connect start: {WHERE}"]


def test_a_peer_name_that_cannot_be_shown_never_fails_a_connect(link_class, kit_log):
    class Unprintable:
        def __repr__(self):
            raise RuntimeError("no text")

    client = link_class(name=Unprintable())
    assert asyncio.run(client.connect()) is None
    assert client._peer.asked == [247]
    done = [m for m in without_duration(kit_log.messages()) if m.startswith("bumble connect done")]
    assert done == [f"bumble connect done: {WHERE}, handle=0x0040, att_mtu=23, peer_name=, "
                    "conn_params=7.5ms/latency 0/timeout 3000ms, Nms"]


def test_connect_done_line_without_link_up_or_parameters(link_class, kit_log):
    client = link_class(parameters=ns(connection_interval=7.5, peripheral_latency=0), name=None)
    client.on_connection = lambda connection: setattr(client, "_connection", connection)  # no link-up record
    asyncio.run(client.connect())
    done = [m for m in without_duration(kit_log.messages()) if m.startswith("bumble connect done")]
    assert done == [f"bumble connect done: {WHERE}, handle=?, att_mtu=23, peer_name='', Nms"]


def test_the_first_user_of_a_transport_stamps_it(link_class, monkeypatch):
    transport = ns()
    monkeypatch.setitem(companion.transports, "tcp-client:127.0.0.1:1", transport)

    async def connect():
        await link_class().connect()
        return asyncio.get_running_loop()

    first_loop = asyncio.run(connect())
    assert transport._sdk_owner_loop is first_loop
    assert transport._sdk_owner_thread == threading.current_thread().name
    asyncio.run(connect())
    assert transport._sdk_owner_loop is first_loop


@pytest.mark.parametrize("reason, text", [
    (8, "0x08 (CONNECTION_TIMEOUT_ERROR)"), (0x13, "0x13 (REMOTE_USER_TERMINATED_CONNECTION_ERROR)"),
    ("odd", "odd")])
def test_link_down_names_the_reason_and_the_links_life(link_class, kit_log, reason, text):
    client = link_class()
    client.on_connection(ns(handle=0xABC))
    client._sdk_link_up_ts -= 12.34
    client.on_disconnection(reason)
    assert client.events[-1] == ("down", reason)
    assert kit_log.messages("WARNING") == [f"HCI link down: {WHERE}, handle=0x0ABC, reason={text}, link lived 12.3s"]


def test_link_down_without_link_up(link_class, kit_log):
    client = link_class()
    client.on_disconnection(8)
    assert kit_log.messages("WARNING") == [f"HCI link down: {WHERE}, handle=?, reason=0x08 (CONNECTION_TIMEOUT_ERROR)"]


class FailingLinkUp(StandInLinkClient):
    def on_connection(self, connection):
        raise RuntimeError("handler")


def test_a_failing_link_up_handler_passes_its_error_on_without_a_record(monkeypatch, kit_log):
    cls = patched(monkeypatch, companion_client, "BleakClientBumble", FailingLinkUp, sp._patch_bumble_client_connect)
    client = cls()
    with pytest.raises(RuntimeError, match="handler"):
        client.on_connection(ns(handle=1))
    assert not hasattr(client, "_sdk_link_handle") and kit_log.messages() == []


@pytest.mark.parametrize("result, count", [
    (ns(services={1: "a", 2: "b"}), 2), (ns(services={}), 0), (ns(services=None), 0), (ns(), 0)])
def test_service_discovery_waits_then_counts(link_class, kit_log, result, count):
    client = link_class()
    asked = time.monotonic()
    assert asyncio.run(client.get_services(result=result)) is result
    (_, started), = client.events
    assert started - asked >= 0.39
    assert without_duration(kit_log.messages()) == [f"GATT service discovery start: {WHERE}",
                                                    f"GATT service discovery done: {WHERE}, services={count}, Nms"]


def test_link_lines_go_to_the_devices_own_log(link_class, tmp_path):
    mac = "C0:EE:00:00:05:01"
    path = tmp_path / "device.txt"
    Scrivlet.enable_profile_log(mac, str(path))
    try:
        asyncio.run(link_class().connect())
    finally:
        Scrivlet.disable_profile_log(mac)
    assert "bumble connect done: c0:ee:00:00:05:01/P" in path.read_text()


@pytest.mark.parametrize("handle, text", [(1, "0x0001"), (0xABC, "0x0ABC"), (0x1FFFF, "0x1FFFF"), (None, "?"),
                                          ("1", "?")])
def test_handle_text(handle, text):
    assert sp._format_conn_handle(handle) == text


@pytest.mark.parametrize("address, mac", [
    ("c0:ee:00:00:05:01/P", "C0:EE:00:00:05:01"), (None, None), ("", None), ("C0EE00000501", None)])
def test_log_mac_of_an_address(address, mac):
    assert sp._address_to_log_mac(address) == mac


# --- connection parameters -----------------------------------------------------------------------

class StandInManager:
    def __init__(self, fail_update=None):
        self.frames, self.commands = [], []
        manager = self

        class Host:
            async def send_async_command(self, command):
                manager.commands.append((time.monotonic(), command))
                if fail_update:
                    raise fail_update
                return 0

        self.host = Host()

    def send_control_frame(self, connection, cid, frame):
        self.frames.append((time.monotonic(), connection, cid, frame))


@pytest.fixture
def manager_class(monkeypatch):
    monkeypatch.setattr(bumble.device.ConnectionParametersPreferences, "default",
                        bumble.device.ConnectionParametersPreferences.default)
    return patched(monkeypatch, bumble.l2cap, "ChannelManager", StandInManager, sp._patch_bumble_connection_params)


def request(latency=0, timeout=300):
    return bumble.l2cap.L2CAP_Connection_Parameter_Update_Request(
        identifier=7, interval_min=10, interval_max=20, latency=latency, timeout=timeout)


def handle_request(manager, role, req, wait=0.45):
    connection = ns(role=role, handle=0x40, peer_address="C0:EE:00:00:05:02/P")

    async def scenario():
        started = time.monotonic()
        manager.on_l2cap_connection_parameter_update_request(connection, 5, req)
        await asyncio.sleep(wait)
        return started

    return asyncio.run(scenario())


@pytest.mark.parametrize("role, latency, timeout, accepted", [
    (hci.Role.CENTRAL, 0, 300, True),       # what the sensors ask
    (hci.Role.CENTRAL, 99, 300, True),
    (hci.Role.CENTRAL, 0, 9, False),        # out of the standard's range
    (hci.Role.CENTRAL, 500, 3200, False),
    (hci.Role.CENTRAL, 199, 300, False),    # time-out too short for that latency at 7.5 ms
    (hci.Role.PERIPHERAL, 0, 300, False),
])
def test_a_peers_request_is_answered_at_once_and_carried_out_later(manager_class, role, latency, timeout, accepted):
    manager = manager_class()
    started = handle_request(manager, role, request(latency, timeout))
    (sent_at, _, cid, frame), = manager.frames
    assert cid == 5 and frame.identifier == 7 and sent_at - started < 0.1
    assert frame.result == (bumble.l2cap.L2CAP_CONNECTION_PARAMETERS_ACCEPTED_RESULT if accepted
                            else bumble.l2cap.L2CAP_CONNECTION_PARAMETERS_REJECTED_RESULT)
    if not accepted:
        assert manager.commands == []
        return
    (commanded_at, command), = manager.commands
    assert 0.28 <= commanded_at - started < 0.45
    assert isinstance(command, hci.HCI_LE_Connection_Update_Command)
    assert (command.connection_handle, command.connection_interval_min, command.connection_interval_max,
            command.max_latency, command.supervision_timeout, command.min_ce_length, command.max_ce_length) == \
           (0x40, 6, 6, latency, timeout, 0, 0)


def test_a_failed_follow_up_update_is_logged(manager_class, kit_log):
    manager = manager_class(fail_update=hci.HCI_Error(hci.HCI_UNKNOWN_CONNECTION_IDENTIFIER_ERROR))
    handle_request(manager, hci.Role.CENTRAL, request())
    (message,) = kit_log.messages("WARNING")
    assert message.startswith("LE connection update of handle 0x0040 failed: ")


def test_new_links_prefer_the_shortest_interval(manager_class):
    prefs = bumble.device.ConnectionParametersPreferences.default
    assert (prefs.connection_interval_min, prefs.connection_interval_max, prefs.max_latency,
            prefs.supervision_timeout) == (7.5, 7.5, 0, 3000)


# --- GATT values without subscriber, arrival stamps ----------------------------------------------

class StandInGattClient:
    def __init__(self):
        self.notification_subscribers, self.indication_subscribers = {}, {}
        self.cached_values, self.confirmations = {}, []
        self.connection = ns(peer_address="C0:EE:00:00:05:02/P")

    def cache_value(self, handle, value):
        self.cached_values[handle] = value

    def send_confirmation(self, confirmation):
        self.confirmations.append(confirmation)


class Emitter:
    EVENT_UPDATE = "update"

    def __init__(self):
        self.emitted = []

    def emit(self, event, value):
        self.emitted.append((event, value))


@pytest.mark.parametrize("kind", ["notification", "indication"])
def test_values_without_subscriber_are_logged_and_cached_never_dispatched(monkeypatch, caplog, kind):
    cls = patched(monkeypatch, bumble.gatt_client, "Client", StandInGattClient, sp._patch_bumble_gatt_no_subscriber_log)
    client = cls()
    got, emitter = [], Emitter()
    getattr(client, f"{kind}_subscribers")[0x2A] = {got.append, emitter}
    pdu = ns(attribute_handle=0x1E, attribute_value=b"\x01")
    with caplog.at_level(logging.WARNING, logger="bumble.gatt_client"):
        getattr(client, f"on_att_handle_value_{kind}")(pdu)
        getattr(client, f"on_att_handle_value_{kind}")(ns(attribute_handle=0x2A, attribute_value=b"\x02"))
    assert [r.getMessage() for r in caplog.records] == [
        f"!!! received {kind} with no subscriber (peer=C0:EE:00:00:05:02/P, handle=0x001E)"]
    assert client.cached_values == {0x1E: b"\x01", 0x2A: b"\x02"}
    assert got == [b"\x02"] and emitter.emitted == [("update", b"\x02")]
    assert len(client.confirmations) == (2 if kind == "indication" else 0)


class StandInNotifyClient:
    def __init__(self):
        self.seen = []

    def _BleakClientBumble__notify_handler(self, characteristic, value):
        self.seen.append((characteristic, value, self._last_notify_perf_ns))
        return "dropped"


def test_each_notification_carries_its_own_arrival_stamp(monkeypatch):
    cls = patched(monkeypatch, companion_client, "BleakClientBumble", StandInNotifyClient, sp._patch_bumble_precise_ts)
    client = cls()
    assert not hasattr(client, "_last_notify_perf_ns")
    before = time.perf_counter_ns()
    assert client._BleakClientBumble__notify_handler("cmd", b"a") is None
    client._BleakClientBumble__notify_handler("data", b"b")
    (c1, v1, t1), (c2, v2, t2) = client.seen
    assert (c1, v1, c2, v2) == ("cmd", b"a", "data", b"b") and before <= t1 < t2 <= time.perf_counter_ns()
    sp._patch_bumble_precise_ts()
    client._BleakClientBumble__notify_handler("x", b"c")
    assert len(client.seen) == 3


# --- USB transport open and bounded close ---------------------------------------------------------

@pytest.fixture
def usb_open(monkeypatch):
    opened = []

    async def open_usb_transport(spec):
        opened.append(spec)
        if spec.endswith("#5"):
            raise OSError("no such device")
        return f"transport {spec}"

    monkeypatch.setattr(bumble.transport.usb, "open_usb_transport", open_usb_transport)
    monkeypatch.setattr(bumble.transport.usb, "_corvix_spec_patched", False, raising=False)
    sp._patch_bumble_usb_spec_resolution()
    return opened


def test_opening_resolves_model_and_index_to_the_port(fake_usb, usb_open, kit_log):
    fake_usb.plug(Device(0x10D7, 0xB012, bus=1, ports=[3]), Device(0x10D7, 0xB012, bus=1, ports=[2]))
    opener = bumble.transport.usb.open_usb_transport
    assert asyncio.run(opener("10d7:b012#1")) == "transport 1-3"
    assert asyncio.run(opener(spec="2-1.4!")) == "transport 2-1.4!"
    with pytest.raises(OSError, match="no such device"):
        asyncio.run(opener("10d7:b012#5"))
    assert usb_open == ["1-3", "2-1.4!", "10d7:b012#5"]
    assert kit_log.messages() == [
        "open USB transport: usb:10d7:b012#1 -> usb:1-3",
        "open USB transport failed: usb:10d7:b012#5 (resolved usb:10d7:b012#5): no such device"]
    with pytest.raises(TypeError):
        opener(None)
    sp._patch_bumble_usb_spec_resolution()
    assert bumble.transport.usb.open_usb_transport is opener


class Endpoint:
    def __init__(self, mode):
        self.mode, self.closed = mode, False

    def close(self):
        self.closed = True

    async def terminate(self):
        if self.mode == "hangs":
            await asyncio.sleep(30)
        if self.mode == "fails":
            raise RuntimeError("endpoint broken")


class StandInUsbTransport:
    def __init__(self, source="ok", sink="ok", thread_ends=True, sco=True, release_fails=False, vid=0x10D7):
        self.released, self.closed = [], []
        stop = threading.Event()
        self.event_thread = threading.Thread(target=stop.wait, args=(None if not thread_ends else 30,), daemon=True)
        self.event_thread.start()
        transport = self

        class Context:
            def interruptEventHandler(self):
                if thread_ends:
                    stop.set()

            def close(self):
                transport.closed.append("context")

        class Handle:
            def getVendorID(self):
                if vid is None:
                    raise RuntimeError("gone")
                return vid

            def getProductID(self):
                return 0xB012

            def releaseInterface(self, number):
                if release_fails:
                    raise RuntimeError("busy")
                transport.released.append(number)

            def close(self):
                transport.closed.append("device")

        self.context, self.device = Context(), Handle()
        self.source, self.sink = Endpoint(source), Endpoint(sink)
        self.lock = threading.Lock()
        self.event_loop_should_exit = False
        self.acl_interface = ns(getNumber=lambda: 0)
        self.sco_interface = ns(getNumber=lambda: 1) if sco else None
        self.stop = stop


@pytest.fixture
def usb_transport_class(monkeypatch):
    return patched(monkeypatch, bumble.transport.usb, "UsbTransport", StandInUsbTransport, sp._patch_bumble_usb_close)


def close(transport):
    started = time.monotonic()
    assert asyncio.run(transport.close()) is None
    transport.stop.set()
    return time.monotonic() - started


def test_a_close_releases_everything_in_order(usb_transport_class, kit_log):
    transport = usb_transport_class()
    assert close(transport) < 1.0
    assert transport.source.closed and transport.sink.closed and transport.event_loop_should_exit
    assert (transport.released, transport.closed) == ([0, 1], ["device", "context"])
    messages = kit_log.messages("DEBUG")
    assert re.fullmatch(r"bumble USB close start: usb:10d7:b012, cross_loop=False, loop=\d+, owner_loop=None, "
                        r"owner_thread=None, thread=MainThread", messages[0])
    assert re.fullmatch(r"bumble USB close: endpoint\[0\] terminate done in \d\.\d{3}s", messages[1])
    assert re.fullmatch(r"bumble USB close done: usb:10d7:b012, total \d\.\d{3}s", messages[-1])
    assert kit_log.messages("WARNING") == []


def test_a_close_is_bounded_when_nothing_finishes(usb_transport_class, kit_log):
    transport = usb_transport_class(source="hangs", sink="hangs", thread_ends=False, sco=False)
    transport._sdk_owner_loop, transport._sdk_owner_thread = asyncio.new_event_loop(), "dongle_event_x"
    took = close(transport)
    transport._sdk_owner_loop.close()
    assert 3.9 < took < 5.0
    assert kit_log.messages("WARNING") == [
        "bumble USB close: endpoint[0] terminate timeout (1s), continuing close",
        "bumble USB close: endpoint[1] terminate timeout (1s), continuing close",
        "bumble USB close: event thread still alive after 2s join"]
    assert (transport.released, transport.closed) == ([0], ["device", "context"])
    assert "cross_loop=True" in kit_log.messages("DEBUG")[0] and "owner_thread=dongle_event_x" in kit_log.messages("DEBUG")[0]


def test_close_failures_of_the_guarded_steps_are_logged(usb_transport_class, kit_log):
    transport = usb_transport_class(source="fails", release_fails=True, vid=None)
    close(transport)
    assert "bumble USB close: endpoint[0] terminate failed fast: endpoint broken" in kit_log.messages("DEBUG")
    assert kit_log.messages("DEBUG")[0].startswith("bumble USB close start: usb:?,")
    assert kit_log.messages("WARNING") == ["bumble USB close cleanup failed: busy"]
    assert transport.closed == []  # a failed release leaves device and context open


# --- transport reuse -------------------------------------------------------------------------------

class StandInScanner:
    def __init__(self, fail_stop=False):
        self._cfg = companion.BumbleTransportCfg.from_spec("tcp-client:127.0.0.1:2")
        self._dev = None
        self.device = ns(calls=[])

        async def stop_scanning():
            self.device.calls.append("stop_scanning")
            if fail_stop:
                raise RuntimeError("controller gone")

        async def power_off():
            self.device.calls.append("power_off")

        self.device.stop_scanning, self.device.power_off = stop_scanning, power_off

    async def start(self):
        self._dev = self.device

    async def stop(self):
        raise AssertionError("the companion's own stop is not called")


class StandInTransportClient:
    async def _close_transport(self):
        raise AssertionError("the companion's own close is not called")


@pytest.fixture
def reuse_classes(monkeypatch):
    scanner = type("BleakScannerBumble", (StandInScanner,), {})
    client = type("BleakClientBumble", (StandInTransportClient,), {})
    monkeypatch.setattr(companion_scanner, "BleakScannerBumble", scanner)
    monkeypatch.setattr(companion_client, "BleakClientBumble", client)
    sp._patch_bumble_transport_reuse()
    return scanner, client


def test_scans_stop_without_closing_their_transport(reuse_classes, monkeypatch):
    scanner_class, client_class = reuse_classes
    transport = ns()
    monkeypatch.setitem(companion.transports, "tcp-client:127.0.0.1:2", transport)
    scanner = scanner_class()
    with pytest.raises(RuntimeError, match="Scanner not started"):
        asyncio.run(scanner.stop())

    async def scan(s):
        await s.start()
        await s.stop()
        return asyncio.get_running_loop()

    first = asyncio.run(scan(scanner))
    assert scanner._dev is None and scanner.device.calls == ["stop_scanning", "power_off"]
    assert transport._sdk_owner_loop is first and companion.transports["tcp-client:127.0.0.1:2"] is transport
    asyncio.run(scan(scanner_class()))
    assert transport._sdk_owner_loop is first
    with pytest.raises(RuntimeError, match="Scanner not started"):
        asyncio.run(scanner.stop())

    client = client_class()
    client._dev = "device"
    asyncio.run(client._close_transport())
    assert client._dev is None


def test_a_failed_stop_keeps_the_device(reuse_classes):
    scanner_class, _ = reuse_classes
    scanner = scanner_class(fail_stop=True)
    asyncio.run(scanner.start())  # no transport in the table: nothing stamped, nothing raised
    with pytest.raises(RuntimeError, match="controller gone"):
        asyncio.run(scanner.stop())
    assert scanner._dev is scanner.device


# --- log bridges -----------------------------------------------------------------------------------

@contextlib.contextmanager
def device_log(mac, path):
    Scrivlet.enable_profile_log(mac, str(path))
    try:
        yield
    finally:
        Scrivlet.disable_profile_log(mac)


@pytest.fixture
def library_loggers(monkeypatch):
    """The libraries' loggers pass records to the bridges only (not to the test
    runner's own capture), whatever their level."""
    for name in ("bumble", "sensor.bleak_bumble", "bleak"):
        monkeypatch.setattr(logging.getLogger(name), "propagate", False)


def record_on(name, level, message, *args):
    logger = logging.getLogger(name)
    kept = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        logger.log(level, message, *args)
    finally:
        # Left at DEBUG, bumble's host would keep its debug paths on for every later test
        # of the process (the notification fast path of test_bleak_bumble.py among them).
        logger.setLevel(kept)


@pytest.mark.parametrize("logger, level, message, expected", [
    ("bumble.device", logging.DEBUG, "Advertising report %s", ("INFO", "corvix_controller", "Advertising report %s")),
    ("bumble.host", logging.ERROR, "service discovery stalled", ("INFO", "corvix_controller", "service discovery stalled")),
    ("bumble.host", logging.CRITICAL, "controller lost", ("ERROR", "corvix", "controller lost")),
    ("bumble.host", 15, "data line", ("DEBUG", "corvix", "data line")),
    ("bumble.host", 25, "between", ("INFO", "corvix", "between")),
    ("bumble.host", 35, "odd warning", ("WARNING", "corvix", "odd warning")),
    ("sensor.bleak_bumble.client", logging.WARNING, "closing failed", ("WARNING", "corvix", "closing failed")),
])
def test_bumble_records_reach_the_kits_logs(unpatched_stack, library_loggers, kit_log, logger, level, message,
                                            expected):
    sp._patch_bumble_logging()
    args = ("x",) if "%s" in message else ()
    record_on(logger, level, message, *args)
    want_level, want_logger, want_message = expected
    assert (want_level, want_logger, f"[{logger}] {want_message % args}") in kit_log.lines()


def test_bleak_records_reach_a_device_log_or_nothing(unpatched_stack, library_loggers, kit_log, tmp_path):
    sp.patch_bleak_scan_logging()
    sp.patch_bleak_scan_logging()
    assert sum(bool(getattr(h, "_is_bleak_scan_sdk_handler", False)) for h in logging.getLogger("bleak").handlers) == 1
    mac = "12:34:56:78:9A:BC"
    path = tmp_path / "device.txt"
    with device_log(mac, path):
        record_on("bleak.backends.client", logging.CRITICAL, "link to 12-34-56-78-9a-bc lost")
        record_on("bleak.backends.client", logging.INFO, "link to 12:34:56:78:9A:BD")  # not registered
        record_on("bleak.backends.scanner", logging.DEBUG, "anything at all")
    text = path.read_text()
    assert "[CRITICAL] [corvix.profile.12:34:56:78:9A:BC] [bleak.backends.client] link to 12-34-56-78-9a-bc lost" in text
    lines = kit_log.lines()
    assert ("INFO", "corvix_controller", "[bleak.backends.scanner] anything at all") in lines
    assert not any("9A:BD" in message for _, _, message in lines)


def test_bumble_records_naming_a_device_go_to_its_log(unpatched_stack, library_loggers, tmp_path):
    sp._patch_bumble_logging()
    sp._patch_bumble_logging()
    for name in ("bumble", "sensor.bleak_bumble"):
        assert sum(bool(getattr(h, "_is_bumble_to_sdk_handler", False)) for h in logging.getLogger(name).handlers) == 1
    path = tmp_path / "device.txt"
    with device_log("C0:EE:00:00:05:02", path):
        record_on("bumble.gatt_client", logging.WARNING,
                  "!!! received notification with no subscriber (peer=C0:EE:00:00:05:02/P, handle=0x001E)")
    assert "[WARNING] [corvix.profile.C0:EE:00:00:05:02] [bumble.gatt_client] !!! received notification" in path.read_text()


def test_a_record_that_cannot_be_formatted_is_dropped(unpatched_stack, library_loggers, kit_log):
    sp._patch_bumble_logging()
    record_on("bumble.host", logging.WARNING, "%d items", "not a number")
    assert kit_log.lines() == []


@pytest.mark.parametrize("name, message, related", [
    ("bleak.backends.scanner", "x", True), ("bumble.device", "ADVERTISING started", True),
    ("bumble.host", "service Discovery", True), ("bumble.host", "link up", False)])
def test_scan_related_records(name, message, related):
    assert sp._record_scan_related(logging.LogRecord(name, 10, __file__, 1, message, (), None)) is related
    # A message that cannot be built makes no record scan-related, whatever its logger.
    assert sp._record_scan_related(logging.LogRecord(name, 10, __file__, 1, "%d", ("x",), None)) is False


# --- the patch set ---------------------------------------------------------------------------------

MARKERS = [
    ("bumble.host", "Host", "_corvix_reset_patched"),
    ("sensor.bleak_bumble.client", "BleakClientBumble", "_corvix_mtu_patched"),
    ("bumble.transport.usb", None, "_corvix_spec_patched"),
    ("bumble.transport.usb", "UsbTransport", "_corvix_close_patched"),
    ("sensor.bleak_bumble.scanner", "BleakScannerBumble", "_corvix_reuse_patched"),
    ("bumble.l2cap", "ChannelManager", "_corvix_param_update_patched"),
    ("bumble.gatt_client", "Client", "_corvix_gatt_log_patched"),
    ("sensor.bleak_bumble.client", "BleakClientBumble", "_corvix_sync_gate_patched"),
    ("sensor.bleak_bumble.client", "BleakClientBumble", "_corvix_precise_ts_patched"),
]


def marker(module, cls, name):
    owner = __import__(module, fromlist=["_"])
    return getattr(getattr(owner, cls) if cls else owner, name, False)


def test_every_patch_of_the_set_is_installed_on_the_pinned_libraries(unpatched_stack, monkeypatch, kit_log):
    monkeypatch.setattr(sp, "_patches_applied", False)
    sp._apply_bumble_patches()
    assert [marker(*m) for m in MARKERS] == [True] * 9
    for name in ("bumble", "sensor.bleak_bumble"):
        assert any(getattr(h, "_is_bumble_to_sdk_handler", False) for h in logging.getLogger(name).handlers)
    assert kit_log.messages("WARNING") == []
    client = companion_client.BleakClientBumble
    names = [getattr(client, n).__name__ for n in ("connect", "on_connection", "on_disconnection", "get_services",
                                                  "write_gatt_char", "_BleakClientBumble__notify_handler")]
    assert names == ["patched_connect", "patched_on_connection", "patched_on_disconnection", "patched_get_services",
                     "write_gatt_char", "__notify_handler"]
    sp._apply_bumble_patches()  # a second application changes nothing
    assert [getattr(client, n).__name__ for n in ("connect",)] == ["patched_connect"]


def test_a_failing_installer_ends_the_set_once_and_for_good(unpatched_stack, monkeypatch, kit_log):
    def broken():
        raise AttributeError("module 'bumble.host' has no attribute 'Host'")

    monkeypatch.setattr(sp, "_patches_applied", False)
    monkeypatch.setattr(sp, "_patch_bumble_host_reset", broken)
    sp._apply_bumble_patches()
    sp._apply_bumble_patches()
    assert sp._patches_applied is True
    assert [marker(*m) for m in MARKERS] == [False] * 9
    assert kit_log.messages("WARNING") == ["bumble patches failed: module 'bumble.host' has no attribute 'Host'"]
