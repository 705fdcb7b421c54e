"""sensor.bleak_bumble: bleak's scanner and client over a bumble transport.

Each test builds a small sensor on bumble's virtual controllers: a peripheral
controller and a central controller on one software link, the central reached
by the companion through a TCP transport on the loopback interface.
"""

import asyncio
import contextlib
import logging
import struct
import sys
import textwrap
import threading

import bleak
import pytest
from bleak import BleakClient, BleakScanner
from bleak.exc import BleakError, BleakGATTProtocolError
from bumble import att, core, hci
from bumble.controller import Controller
from bumble.core import AdvertisingData
from bumble.device import Device
from bumble.gatt import Characteristic, CharacteristicValue, Service
from bumble.host import Host
from bumble.link import LocalLink
from bumble.transport.common import AsyncPipeSink, PacketParser

from bleak_os_hook import install, os_ble_backend  # noqa: F401  (fixture)
from sensor.bleak_bumble import BumbleTransportCfg, QuietHost, TransportScheme, transports
from sensor.bleak_bumble import client as client_module
from sensor.bleak_bumble.client import BleakClientBumble
from sensor.bleak_bumble.scanner import BleakScannerBumble

SERVICE = "0000ffd0-0000-1000-8000-00805f9b34fb"
CMD = "f000ffe1-0451-4000-b000-000000000000"
DATA = "f000ffe2-0451-4000-b000-000000000000"
NAME = "CX-Sensor"
ADDRESS = "C4:5B:BE:01:02:03"  # random static
MAC_PAYLOAD = bytes.fromhex("030201be5bc4")  # the address, least significant byte first
DEADLINE = 5.0
REFUSED = b"\xee"


class CentralController(Controller):
    """bumble's virtual controller, which ignores LE Create Connection Cancel,
    made to drop the pending request as a real controller does."""

    def on_hci_le_create_connection_cancel_command(self, command):
        if self.pending_le_connection is None:
            return hci.HCI_StatusReturnParameters(hci.HCI_ErrorCode.COMMAND_DISALLOWED_ERROR)
        self.pending_le_connection = None
        return hci.HCI_StatusReturnParameters(hci.HCI_ErrorCode.SUCCESS)


class HostConnection(asyncio.Protocol):
    """Carries HCI packets between one TCP client and the central controller.

    bumble's own TCP server transport lets the end of an old connection detach
    the controller from a newer one, which a quick close-and-reopen hits."""

    def __init__(self, controller: Controller) -> None:
        self.controller = controller

    def connection_made(self, transport) -> None:
        self.transport = transport
        self.parser = PacketParser(self.controller)
        self.controller.host = self

    def data_received(self, data: bytes) -> None:
        self.parser.feed_data(data)

    def on_packet(self, packet: bytes) -> None:
        self.transport.write(packet)

    def connection_lost(self, exc) -> None:
        if self.controller.host is self:
            self.controller.host = None


class VirtualSensor:
    """A peripheral that answers every command write with "ACK" + the command on
    the command characteristic (REFUSED gets an ATT error response instead), and
    streams packages on the data characteristic.

    The first one of a test also runs the central controller that the companion
    reaches at ``spec``; ``add_peer`` puts another sensor on the same link."""

    def __init__(self, name: str = NAME, address: str = ADDRESS, link: LocalLink = None) -> None:
        self.name, self.address = name, address
        self.link = link or LocalLink()
        self.cccd_writes = {CMD: 0, DATA: 0}
        self.connection = None
        self.server = None

    async def start(self, advertise: bool = True) -> None:
        controller = Controller(self.name, link=self.link)
        self.device = Device(
            name=self.name, address=hci.Address(self.address),
            host=Host(controller, AsyncPipeSink(controller)),
        )
        props = Characteristic.Properties
        self.cmd = Characteristic(
            CMD, props.WRITE | props.WRITE_WITHOUT_RESPONSE | props.NOTIFY,
            Characteristic.WRITEABLE, CharacteristicValue(write=self._command),
        )
        self.data = Characteristic(DATA, props.NOTIFY, Characteristic.READABLE, b"")
        for uuid, characteristic in ((CMD, self.cmd), (DATA, self.data)):
            characteristic.on(
                characteristic.EVENT_SUBSCRIPTION,
                lambda *_, uuid=uuid: self.cccd_writes.__setitem__(uuid, self.cccd_writes[uuid] + 1),
            )
        self.device.add_service(Service(SERVICE, [self.cmd, self.data]))
        self.device.on("connection", lambda connection: setattr(self, "connection", connection))
        await self.device.power_on()
        mac = bytes(reversed(bytes.fromhex(self.address.replace(":", ""))))
        self.device.advertising_data = bytes(AdvertisingData([
            (AdvertisingData.FLAGS, bytes([0x06])),
            (AdvertisingData.COMPLETE_LOCAL_NAME, self.name.encode()),
            (AdvertisingData.INCOMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS, struct.pack("<H", 0xFFD0)),
            (AdvertisingData.SERVICE_DATA_16_BIT_UUID, struct.pack("<H", 0xFFD0) + mac),
        ]))
        if advertise:
            await self.advertise()

    async def serve_central(self) -> None:
        central = CentralController("central", link=self.link)
        self.server = await asyncio.get_running_loop().create_server(
            lambda: HostConnection(central), "127.0.0.1", 0
        )
        port = self.server.sockets[0].getsockname()[1]
        self.spec = f"tcp-client:127.0.0.1:{port}"
        self.cfg = BumbleTransportCfg.from_spec(self.spec)

    async def add_peer(self, name: str, address: str) -> "VirtualSensor":
        peer = VirtualSensor(name, address, self.link)
        await peer.start()
        return peer

    async def advertise(self) -> None:
        await self.device.start_advertising(
            auto_restart=True, advertising_interval_min=20, advertising_interval_max=20
        )

    async def stop(self) -> None:
        if self.server is not None:
            stale = transports.pop(self.spec, None)
            if stale is not None:
                await stale.close()
            self.server.close()

    def _command(self, connection, value: bytes) -> None:
        if value == REFUSED:
            raise att.ATT_Error(0x80)  # an application error response
        asyncio.get_running_loop().create_task(
            self.device.notify_subscriber(connection, self.cmd, b"ACK" + bytes(value))
        )

    async def stream(self, count: int, size: int) -> list[bytes]:
        packages = [
            struct.pack("<H", i) + bytes((i + k) & 0xFF for k in range(size - 2)) for i in range(count)
        ]
        for package in packages:
            await self.device.notify_subscribers(self.data, package)
        return packages

    async def drop_link(self) -> None:
        await self.connection.disconnect()


@contextlib.asynccontextmanager
async def virtual_sensor(advertise: bool = True):
    sensor = VirtualSensor()
    await sensor.start(advertise)
    await sensor.serve_central()
    try:
        yield sensor
    finally:
        await sensor.stop()


def run(coro_fn):
    """Run an async test body with a virtual sensor on a fresh event loop."""
    async def main():
        async with virtual_sensor() as sensor:
            await asyncio.wait_for(coro_fn(sensor), 20.0)

    asyncio.run(main())


async def wait_until(predicate, deadline: float = DEADLINE) -> None:
    loop = asyncio.get_running_loop()
    end = loop.time() + deadline
    while not predicate():
        if loop.time() > end:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.01)


async def scan(sensor, **kwargs):
    return await BleakScanner.discover(
        0.3, return_adv=True, backend=BleakScannerBumble, cfg=sensor.cfg, **kwargs
    )


async def connected_client(sensor, callback=None, **kwargs):
    found = await scan(sensor, host_mode=True)
    device, _ = found[ADDRESS]
    client = BleakClient(
        device, disconnected_callback=callback, backend=BleakClientBumble,
        cfg=sensor.cfg, host_mode=True, **kwargs,
    )
    await client.connect()
    return client


# -- transport descriptions ---------------------------------------------------


@pytest.mark.parametrize(
    "text, scheme",
    [("usb", TransportScheme.USB), (" TCP-Client ", TransportScheme.TCP_CLIENT),
     ("tcp_server", TransportScheme.TCP_SERVER), ("hci-socket", TransportScheme.HCI_SOCKET)]
    + [(member.value, member) for member in TransportScheme],
)
def test_scheme_from_string(text, scheme):
    assert TransportScheme.from_string(text) is scheme


@pytest.mark.parametrize("text, error", [("bluetooth", ValueError), ("", ValueError), (None, TypeError)])
def test_scheme_from_string_rejects(text, error):
    with pytest.raises(error):
        TransportScheme.from_string(text)


@pytest.mark.parametrize(
    "spec", ["usb:1-4!", "usb", "usb:2-1.4", "usb:10d7:b012#1", "usb:[driver=rtk]0",
             "tcp-client:127.0.0.1:9000", "serial:/dev/ttyUSB0,1000000", "usb:"],
)
def test_cfg_text_is_its_spec(spec):
    cfg = BumbleTransportCfg.from_spec(spec)
    assert str(cfg) == spec
    assert BumbleTransportCfg(cfg.scheme, cfg.args) == cfg
    assert hash(BumbleTransportCfg(cfg.scheme, cfg.args)) == hash(cfg)


def test_cfg_positional_form():
    assert str(BumbleTransportCfg(TransportScheme.USB, "1-4!")) == "usb:1-4!"
    assert str(BumbleTransportCfg(TransportScheme.USB, None)) == "usb"
    assert BumbleTransportCfg("usb", "1-4").scheme is TransportScheme.USB
    with pytest.raises(TypeError):
        BumbleTransportCfg(TransportScheme.USB, 14)
    with pytest.raises(ValueError):
        BumbleTransportCfg.from_spec("nope:1")


def test_backend_requires_a_transport():
    with pytest.raises(TypeError):
        BleakScannerBumble(None, None, "active")
    with pytest.raises(TypeError):
        BleakClientBumble(ADDRESS, disconnected_callback=None, timeout=1.0)


# -- scanning -----------------------------------------------------------------


@pytest.mark.parametrize("host_mode", [True, False])
def test_scan_finds_sensor(host_mode):
    async def body(sensor):
        found = await scan(sensor, host_mode=host_mode)
        device, adv = found[ADDRESS]
        assert device.name == adv.local_name == NAME
        assert SERVICE in adv.service_uuids
        assert adv.service_data == {SERVICE: MAC_PAYLOAD}
        assert isinstance(adv.rssi, int)
        assert (sensor.spec in transports) is host_mode

        heart_rate = "0000180d-0000-1000-8000-00805f9b34fb"
        filtered = await scan(sensor, host_mode=host_mode, service_uuids=[heart_rate])
        assert filtered == {}

    run(body)


def test_scanner_device_lifecycle_and_transport_reuse():
    async def body(sensor):
        scanner = BleakScanner(backend=BleakScannerBumble, cfg=sensor.cfg, host_mode=True)
        backend = scanner._backend
        assert backend._dev is None
        await scanner.start()
        assert isinstance(backend._dev, Device)
        shared = transports[sensor.spec]
        assert backend._dev.host.hci_sink is shared.sink
        assert backend._dev.host.hci_sink.loop is asyncio.get_running_loop()
        await wait_until(lambda: ADDRESS in backend.seen_devices)
        await scanner.stop()
        assert backend._dev is None and transports[sensor.spec] is shared

        await scanner.start()  # a new round on the same open transport
        assert transports[sensor.spec] is shared
        await scanner.stop()
        client = await connected_client(sensor)
        assert transports[sensor.spec] is shared
        assert client._backend._dev.host.hci_sink is shared.sink
        await client.disconnect()

    run(body)


# -- connections --------------------------------------------------------------


@pytest.mark.parametrize("att_mtu", [None, 247])
def test_connect_and_mtu(att_mtu):
    async def body(sensor):
        kwargs = {} if att_mtu is None else {"att_mtu": att_mtu}
        client = await connected_client(sensor, **kwargs)
        backend = client._backend
        assert client.is_connected
        assert backend._connection.att_mtu == client.mtu_size
        if att_mtu is None:
            assert client.mtu_size == 23
            await backend._peer.request_mtu(247)  # the exchange a caller may run itself
        assert client.mtu_size == 247
        assert client.services.get_characteristic(CMD).max_write_without_response_size == 244
        assert backend._name == NAME
        assert backend._cfg == sensor.cfg and str(backend._cfg) == sensor.spec
        assert backend._dev.host.hci_sink.loop is asyncio.get_running_loop()
        await client.disconnect()

    run(body)


def test_command_answer_stream_and_local_disconnect():
    async def body(sensor):
        ends = []
        client = await connected_client(sensor, callback=lambda c: ends.append(c), att_mtu=247)
        answers, packages = asyncio.Queue(), []
        await client.start_notify(CMD, lambda _, data: answers.put_nowait(bytes(data)))
        assert sensor.cccd_writes == {CMD: 1, DATA: 0}

        await client.write_gatt_char(CMD, b"\x02\x10", response=True)
        assert await asyncio.wait_for(answers.get(), DEADLINE) == b"ACK\x02\x10"
        await client.write_gatt_char(CMD, b"\x03", response=False)
        assert await asyncio.wait_for(answers.get(), DEADLINE) == b"ACK\x03"
        with pytest.raises(BleakGATTProtocolError) as refused:
            await client.write_gatt_char(CMD, REFUSED, response=True)
        assert refused.value.code == 0x80

        await client.stop_notify(DATA)  # even with nothing to stop: one write
        assert sensor.cccd_writes == {CMD: 1, DATA: 1}
        await client.start_notify(DATA, lambda _, data: packages.append(bytes(data)))
        assert sensor.cccd_writes == {CMD: 1, DATA: 2}
        sent = await sensor.stream(300, 244)
        await wait_until(lambda: len(packages) == len(sent))
        assert packages == sent

        await client.stop_notify(DATA)
        assert sensor.cccd_writes == {CMD: 1, DATA: 3}
        await sensor.stream(5, 20)
        await asyncio.sleep(0.1)
        assert len(packages) == len(sent)

        backend = client._backend
        await client.disconnect()
        assert ends == [client] and not client.is_connected
        assert backend._dev is None and backend._connection is None
        assert sensor.spec in transports  # a shared transport outlives the link
        await client.disconnect()  # a second disconnect is harmless
        assert ends == [client]

    run(body)


@pytest.mark.parametrize("whole_packet_path", [True, False], ids=["whole-packet-path", "stack-path"])
def test_notifications_reach_their_subscriber_the_same_on_either_path(monkeypatch, whole_packet_path):
    taken = []
    notified = QuietHost._notified

    def spy(host, packet):
        done = whole_packet_path and notified(host, packet)
        taken.append(done)
        return done

    monkeypatch.setattr(QuietHost, "_notified", spy)

    async def body(sensor):
        client = await connected_client(sensor, att_mtu=247)
        packages = []
        await client.start_notify(DATA, lambda _, data: packages.append(bytes(data)))
        sent = await sensor.stream(100, 244) + await sensor.stream(100, 20)
        await wait_until(lambda: len(packages) == len(sent))
        assert packages == sent
        handle = client.services.get_characteristic(DATA).handle
        assert client._backend._peer.gatt_client.cached_values[handle][1] == sent[-1]
        await client.stop_notify(DATA)
        await client.disconnect()

    run(body)
    assert taken.count(True) == (200 if whole_packet_path else 0)


def test_unconfirmed_disconnect_warning_names_the_error(monkeypatch, caplog):
    """A disconnect not confirmed in time fails with a time-out, whose text is
    empty: the warning names its type instead."""
    monkeypatch.setattr(client_module, "_DISCONNECT_TIMEOUT", 0)

    async def body(sensor):
        client = await connected_client(sensor)
        with caplog.at_level(logging.WARNING, logger="sensor.bleak_bumble"):
            await client.disconnect()
        assert not client.is_connected
        # Warnings only: the dongle backend's stack patches, once installed in this
        # process, also log the connect at lower levels.
        warnings = [record.getMessage() for record in caplog.records
                    if record.name.startswith("sensor.bleak_bumble") and record.levelno >= logging.WARNING]
        assert warnings == [f"disconnect of {ADDRESS} via {sensor.spec}: TimeoutError"]

    run(body)


@pytest.mark.parametrize("error, raised, text", [
    (core.TimeoutError(), TimeoutError, "write: timed out"),
    (core.CommandTimeoutError(), BleakError, "write: CommandTimeoutError"),
])
def test_bumble_error_without_text_still_says_what_failed(error, raised, text):
    with pytest.raises(raised) as caught:
        with client_module._as_bleak_errors("write"):
            raise error
    assert str(caught.value) == text


def test_peer_disconnect_then_reconnect_same_client():
    async def body(sensor):
        ends = []
        client = await connected_client(sensor, callback=lambda c: ends.append(c))
        await sensor.drop_link()
        await wait_until(lambda: ends == [client])
        assert not client.is_connected and client._backend._dev is None

        await client.connect()  # a fresh bumble device over the same transport
        assert client.is_connected
        await client.disconnect()
        assert ends == [client, client]

    run(body)


def test_transport_loss_ends_link_and_is_reopened():
    async def body(sensor):
        ends = []
        client = await connected_client(sensor, callback=lambda c: ends.append(c))
        lost = transports[sensor.spec]
        await lost.close()
        await wait_until(lambda: ends == [client])
        assert not client.is_connected

        await sensor.drop_link()  # what the peer's supervision time-out would do
        found = await scan(sensor, host_mode=True)
        assert ADDRESS in found
        assert transports[sensor.spec] is not lost

    run(body)


@pytest.mark.parametrize("cancelled", [False, True])
def test_a_lost_transport_fails_the_command_that_still_waits(cancelled):
    from bumble.host import TransportLostError

    async def body():
        host = QuietHost()
        host.pending_response = asyncio.get_running_loop().create_future()
        if cancelled:  # its waiter gave up first
            host.pending_response.cancel()
        waiting = host.pending_response
        host.on_transport_lost()
        assert waiting.cancelled() if cancelled else isinstance(waiting.exception(), TransportLostError)

    asyncio.run(body())


def test_shared_transport_closes_from_another_loop():
    async def body(sensor):
        await scan(sensor, host_mode=True)
        shared = transports.pop(sensor.spec)
        closed_on, close_sink = [], shared.sink.close
        shared.sink.close = lambda: (closed_on.append(threading.current_thread()), close_sink())
        closer = threading.Thread(target=asyncio.run, args=(shared.close(),))
        closer.start()
        await wait_until(lambda: not closer.is_alive())
        assert closed_on == [threading.current_thread()]  # carried out on the loop that opened it
        await wait_until(lambda: shared.source.terminated.done())

    run(body)


def test_interrupted_connect_leaves_no_link():
    async def body(sensor):
        found = await scan(sensor, host_mode=True)
        device, _ = found[ADDRESS]
        await sensor.device.stop_advertising()
        ends = []
        client = BleakClient(device, disconnected_callback=lambda c: ends.append(c),
                             backend=BleakClientBumble, cfg=sensor.cfg, host_mode=True)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.connect(), 0.3)
        assert not client.is_connected and ends == []

        await sensor.advertise()
        await asyncio.wait_for(client.connect(), DEADLINE)  # the same object tries again
        assert client.is_connected
        await client.disconnect()
        assert ends == [client]

    run(body)


def test_connect_by_address_text():
    async def body(sensor):
        await scan(sensor, host_mode=True)  # the scan records the address type
        client = BleakClient(ADDRESS, backend=BleakClientBumble, cfg=sensor.spec, host_mode=True)
        await client.connect()
        assert client.is_connected
        await client.disconnect()

        bad = BleakClient("not-an-address", backend=BleakClientBumble, cfg=sensor.spec, host_mode=True)
        with pytest.raises(BleakError):
            await bad.connect()
        assert not bad.is_connected

    run(body)


def test_private_transport_closes_with_the_link():
    async def body(sensor):
        found = await scan(sensor, host_mode=False)
        client = BleakClient(found[ADDRESS][0], backend=BleakClientBumble, cfg=sensor.cfg, host_mode=False)
        await client.connect()
        private = client._backend._transport
        assert private is not None and sensor.spec not in transports
        await client.disconnect()
        assert client._backend._transport is None
        assert private.source.terminated.done() or private.sink.transport.is_closing()

    run(body)


def test_replacements_on_the_class_take_effect(monkeypatch):
    """Handlers, the notification dispatcher and the transport release are
    looked up on the class when they run, so replacing them there reaches
    clients that already exist and subscriptions already made."""
    calls = []
    cls = BleakClientBumble
    kept = {name: getattr(cls, name) for name in
            ("on_connection", "on_disconnection", "_close_transport", "_BleakClientBumble__notify_handler")}

    def on_connection(self, connection):
        kept["on_connection"](self, connection)
        calls.append(("up", connection.handle))

    def on_disconnection(self, reason):
        calls.append(("down", reason))
        kept["on_disconnection"](self, reason)

    async def close_transport(self):
        calls.append("close")
        self._dev = None

    async def body(sensor):
        found = await scan(sensor, host_mode=True)
        client = BleakClient(found[ADDRESS][0], backend=cls, cfg=sensor.cfg, host_mode=True)
        monkeypatch.setattr(cls, "on_connection", on_connection)
        monkeypatch.setattr(cls, "on_disconnection", on_disconnection)
        monkeypatch.setattr(cls, "_close_transport", close_transport)
        await client.connect()
        assert calls == [("up", client._backend._connection.handle)]

        answers = []
        await client.start_notify(CMD, lambda _, data: answers.append(bytes(data)))

        def stamped(self, characteristic, value):
            self._stamp = len(value)
            kept["_BleakClientBumble__notify_handler"](self, characteristic, value)

        monkeypatch.setattr(cls, "_BleakClientBumble__notify_handler", stamped)
        await client.write_gatt_char(CMD, b"\x07", response=True)
        await wait_until(lambda: answers == [b"ACK\x07"])
        assert client._backend._stamp == 4

        await sensor.drop_link()
        await wait_until(lambda: "close" in calls)
        assert calls[1:] == [("down", hci.HCI_REMOTE_USER_TERMINATED_CONNECTION_ERROR), "close"]

    run(body)


def test_client_takes_new_attributes():
    client = BleakClientBumble(
        ADDRESS, disconnected_callback=None, timeout=1.0, cfg="usb:1-4", host_mode=True
    )
    client._sdk_att_mtu = 511
    client._sync_write_gate = None
    assert client._cfg == BumbleTransportCfg(TransportScheme.USB, "1-4")
    assert client.mtu_size == 23 and not client.is_connected


# -- the operating-system backend hook ---------------------------------------


def test_os_backend_hook_serves_plain_bleak():
    """Plain bleak, no backend given: two sensors connected at once, each
    answering on the caller's own loop, as over an operating system's stack."""
    selectors = (bleak.get_platform_scanner_backend_type, bleak.get_platform_client_backend_type)

    async def body(sensor):
        second = await sensor.add_peer("CX-Second", "C4:5B:BE:0A:0B:0C")
        uninstall = install(sensor.spec)
        try:
            found = await BleakScanner.discover(0.3, return_adv=True)
            assert sorted(found) == sorted([ADDRESS, second.address])
            assert found[ADDRESS][1].service_data == {SERVICE: MAC_PAYLOAD}
            ends, answers = [], asyncio.Queue()
            loop = asyncio.get_running_loop()
            clients = [
                BleakClient(found[address][0], disconnected_callback=lambda c: ends.append(c))
                for address in (ADDRESS, second.address)
            ]
            await asyncio.gather(*(client.connect() for client in clients))
            for client in clients:
                assert client.mtu_size == min(517, sensor.device.gatt_server.max_mtu)
                await client.start_notify(
                    CMD, lambda _, data: answers.put_nowait((asyncio.get_running_loop() is loop, bytes(data)))
                )
            await asyncio.gather(*(
                client.write_gatt_char(CMD, bytes([n]), response=True) for n, client in enumerate(clients)
            ))
            got = {await asyncio.wait_for(answers.get(), DEADLINE) for _ in clients}
            assert got == {(True, b"ACK\x00"), (True, b"ACK\x01")}

            await second.drop_link()
            await clients[0].disconnect()
            await wait_until(lambda: len(ends) == 2)
            assert set(ends) == set(clients)
        finally:
            uninstall()
            await second.stop()
        assert (bleak.get_platform_scanner_backend_type, bleak.get_platform_client_backend_type) == selectors

    run(body)


def test_os_backend_hook_reaches_child_processes(os_ble_backend):
    script = textwrap.dedent(f"""
        import asyncio
        from bleak import BleakScanner
        found = asyncio.run(BleakScanner.discover(0.5, return_adv=True))
        print(sorted(found))
    """)

    async def body(sensor):
        os_ble_backend(sensor.spec)
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", script, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE
        )
        out, err = await asyncio.wait_for(child.communicate(), 15.0)
        assert child.returncode == 0, err.decode()
        assert out.decode().strip() == repr([ADDRESS])

    run(body)
