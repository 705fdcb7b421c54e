"""Virtual radio: bumble controllers on one software link, in one process.

Each simulated device gets a controller and a host on the link; one or more
controllers on the same link are the kit's (as many USB dongles), each reached
over a bumble transport of its own.
For ``tcp-server:HOST:PORT`` the listener is our own: the newest client gets
the kit controller, since bumble's TCP server does not separate successive
clients. A kit controller behaves as a USB dongle does: its links outlive the
host that made them (the devices stay connected and keep sending into it)
until a host resets it or ends them; bumble's virtual controller would keep
them even over a reset.

The ``Lean*`` classes are bumble's controller and host minus the debug lines
that bumble formats eagerly on every packet; on the streaming path those cost
more than the work itself.
"""

from __future__ import annotations

import asyncio
import logging
import struct

from bumble import hci, ll
from bumble.controller import Controller
from bumble.core import PhysicalTransport
from bumble.device import Device
from bumble.host import Host
from bumble.link import LocalLink
from bumble.transport.common import PacketParser

logger = logging.getLogger(__name__)

# Large enough that an ATT PDU of the largest MTU travels as one ACL packet.
ACL_PACKET_LENGTH = 1024
KIT_ADDRESS = "F0:5E:ED:00:00:01"


def kit_address(index: int) -> str:
    """The public address of the index-th kit controller (from 0)."""
    return f"F0:5E:ED:00:00:{index + 1:02X}"

HCI_ACL = 0x02
HCI_EVENT = 0x04
HCI_NUMBER_OF_COMPLETED_PACKETS = 0x13
REASON_REMOTE_USER = hci.HCI_ErrorCode.REMOTE_USER_TERMINATED_CONNECTION_ERROR
REASON_TIMEOUT = hci.HCI_ErrorCode.CONNECTION_TIMEOUT_ERROR
REASON_POWER_OFF = hci.HCI_ErrorCode.REMOTE_DEVICE_TERMINATED_CONNECTION_DUE_TO_POWER_OFF_ERROR


class LeanController(Controller):
    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.le_acl_data_packet_length = ACL_PACKET_LENGTH
        self.acl_data_packet_length = ACL_PACKET_LENGTH
        self.supported_max_tx_octets = 251
        self.supported_max_rx_octets = 251
        self.suggested_max_tx_octets = 251
        self._loop = asyncio.get_running_loop()

    def on_hci_packet(self, packet: hci.HCI_Packet) -> None:
        if isinstance(packet, hci.HCI_AclDataPacket):
            self.on_hci_acl_data_packet(packet)
        elif isinstance(packet, hci.HCI_Command):
            self.on_hci_command_packet(packet)
        else:
            super().on_hci_packet(packet)

    def on_hci_acl_data_packet(self, packet: hci.HCI_AclDataPacket) -> None:
        handle = packet.connection_handle
        connection = self.find_le_connection_by_handle(handle)
        if connection is None:
            # The link is gone and the host has not heard yet: drop, as a radio would.
            return
        data = packet.data
        whole = (
            packet.pb_flag != hci.HCI_ACL_PB_CONTINUATION
            and connection.assembler.current_data is None
            and len(data) >= 4
            and struct.unpack_from("<H", data)[0] + 4 == len(data)
        )
        if whole:
            connection.on_acl_pdu(data)
        else:
            connection.assembler.feed_packet(packet)
        self._send_raw(struct.pack("<BBBBHH", HCI_EVENT, HCI_NUMBER_OF_COMPLETED_PACKETS,
                                   5, 1, handle, 1))

    def on_ll_control_pdu(self, sender_address, packet) -> None:
        if isinstance(packet, ll.TerminateInd) and sender_address not in self.le_connections:
            return  # both ends ended the link at once
        super().on_ll_control_pdu(sender_address, packet)

    def on_link_acl_data(self, sender_address, transport, data: bytes) -> None:
        if transport != PhysicalTransport.LE:
            super().on_link_acl_data(sender_address, transport, data)
            return
        connection = self.le_connections.get(sender_address)
        if connection is None:
            return
        self._send_raw(struct.pack("<BHH", HCI_ACL, connection.handle | (2 << 12), len(data))
                       + data)

    def send_hci_packet(self, packet: hci.HCI_Packet) -> None:
        self._send_raw(bytes(packet))

    def _send_raw(self, packet: bytes) -> None:
        if self.host:
            self._loop.call_soon(self.host.on_packet, packet)

    def drop_le_connection(self, peer_address: hci.Address, reason: int,
                           tell_host: bool = True) -> None:
        """End one LE link at the link layer, as a lost radio link would."""
        connection = self.le_connections.get(peer_address)
        if connection is None:
            return
        try:
            connection.send_ll_control_pdu(ll.TerminateInd(reason))
        except Exception:  # the peer's controller is gone already
            logger.debug("peer of a dropped link not found")
        if tell_host:
            self.on_le_disconnected(connection, reason)
        else:
            del self.le_connections[peer_address]

    def forget_host(self, reason: int = REASON_TIMEOUT) -> None:
        """The controller is reset: end every link silently for its host,
        loudly for the peers, and stop scanning and connecting on its behalf."""
        for peer_address in list(self.le_connections):
            self.drop_le_connection(peer_address, reason, tell_host=False)
        self.le_scan_enable = False
        self.pending_le_connection = None


class KitController(LeanController):
    """The kit's controller. A reset ends its links as on a real controller
    (bumble's virtual one keeps them, and the devices would stay connected to
    a host that has forgotten them)."""

    def on_hci_reset_command(self, command):
        self.forget_host()
        return super().on_hci_reset_command(command)


class LeanHost(Host):
    def on_hci_packet(self, packet: hci.HCI_Packet) -> None:
        if isinstance(packet, hci.HCI_Event):
            self.on_hci_event_packet(packet)
        elif isinstance(packet, hci.HCI_AclDataPacket):
            self.on_hci_acl_data_packet(packet)
        else:
            super().on_hci_packet(packet)

    def on_packet(self, packet: bytes) -> None:
        if (
            len(packet) == 8
            and packet[0] == HCI_EVENT
            and packet[1] == HCI_NUMBER_OF_COMPLETED_PACKETS
            and packet[3] == 1
        ):
            handle, count = struct.unpack_from("<HH", packet, 4)
            connection = self.connections.get(handle)
            if connection is not None and connection.acl_packet_queue is not None:
                connection.acl_packet_queue.on_packets_completed(count, handle)
                return
        super().on_packet(packet)

    def send_hci_packet(self, packet: hci.HCI_Packet) -> None:
        if self.hci_sink:
            self.hci_sink.on_packet(bytes(packet))


class _SoonSink:
    """Hands packets to a sink on the next loop turn, like a real transport."""

    def __init__(self, sink) -> None:
        self.sink = sink
        self.loop = asyncio.get_running_loop()

    def on_packet(self, packet: bytes) -> None:
        self.loop.call_soon(self.sink.on_packet, packet)


class _ClientSink:
    def __init__(self, transport: asyncio.Transport) -> None:
        self.transport = transport

    def on_packet(self, packet: bytes) -> None:
        if not self.transport.is_closing():
            self.transport.write(packet)


class _KitClientProtocol(asyncio.Protocol):
    def __init__(self, listener: "KitListener") -> None:
        self.listener = listener
        self.transport: asyncio.Transport | None = None
        self.parser: PacketParser | None = None

    def connection_made(self, transport) -> None:
        self.transport = transport
        self.parser = PacketParser(self.listener.controller)
        self.listener.attach(self)

    def data_received(self, data: bytes) -> None:
        if self.listener.current is not self or self.parser is None:
            return
        try:
            self.parser.feed_data(data)
        except Exception:  # a garbled stream from the kit must not end the emulator
            logger.warning("bad HCI data from kit host, dropping it")
            self.parser.reset()

    def connection_lost(self, _error) -> None:
        self.listener.detach(self)


class KitListener:
    """TCP listener for the kit host: the newest client owns the kit controller."""

    def __init__(self, controller: LeanController) -> None:
        self.controller = controller
        self.current: _KitClientProtocol | None = None
        self.server: asyncio.base_events.Server | None = None
        self.clients_seen = 0

    async def start(self, host: str, port: int) -> tuple[str, int]:
        self.server = await asyncio.get_running_loop().create_server(
            lambda: _KitClientProtocol(self), host, port
        )
        return self.server.sockets[0].getsockname()[:2]

    def attach(self, client: _KitClientProtocol) -> None:
        previous, self.current = self.current, client
        self.clients_seen += 1
        if previous is not None and previous.transport is not None:
            previous.transport.close()
        self.controller.host = _ClientSink(client.transport)
        logger.info("kit host attached")

    def detach(self, client: _KitClientProtocol) -> None:
        if self.current is client:
            self.current = None
            self.controller.host = None
            logger.info("kit host left; its links stay up until a reset")

    def backlog(self) -> int:
        client = self.current
        if client is None or client.transport is None:
            return 0
        return client.transport.get_write_buffer_size()

    async def close(self) -> None:
        if self.current is not None and self.current.transport is not None:
            self.current.transport.close()
        if self.server is not None:
            self.server.close()
            await self.server.wait_closed()


class Radio:
    """The software link with the kit's controllers and one stack per device."""

    def __init__(self, kit_count: int = 1) -> None:
        if kit_count < 1:
            raise ValueError("the radio needs at least one kit controller")
        self.link = LocalLink()
        self.kits = [
            KitController("kit" if i == 0 else f"kit{i}", link=self.link, public_address=kit_address(i))
            for i in range(kit_count)
        ]
        self.listeners: list[KitListener] = []
        self.transport = None
        self.transport_specs: list[str] = []

    @property
    def kit(self) -> KitController:
        return self.kits[0]

    @property
    def listener(self) -> KitListener | None:
        return self.listeners[0] if self.listeners else None

    @property
    def transport_spec(self) -> str:
        return self.transport_specs[0] if self.transport_specs else ""

    async def open_kit_transport(self, spec: str) -> str:
        """Expose the kit controllers on ``spec``; returns the spec actually
        served for the first (a tcp-server port 0 becomes the chosen port).
        Several controllers need tcp-server: each listens on a port of its own
        (port 0: free ones; else the given port and those after it)."""
        scheme, _, rest = spec.partition(":")
        if scheme == "tcp-server":
            host, _, port = rest.rpartition(":")
            if not host or not port.isdigit():
                raise ValueError(f"expected tcp-server:HOST:PORT, got {spec!r}")
            for index, kit in enumerate(self.kits):
                listener = KitListener(kit)
                self.listeners.append(listener)
                wanted = int(port) + index if int(port) else 0
                bound_host, bound_port = await listener.start(host, wanted)
                self.transport_specs.append(f"tcp-server:{bound_host}:{bound_port}")
        else:
            if len(self.kits) > 1:
                raise ValueError("several kit controllers are served only on tcp-server transports")
            from bumble.transport import open_transport

            self.transport = await open_transport(spec)
            self.transport.source.set_packet_sink(self.kit)
            self.kit.host = self.transport.sink
            self.transport_specs.append(spec)
        return self.transport_spec

    def kit_backlog(self) -> int:
        """Bytes written towards a kit host and not yet taken by it (the most
        any of them holds)."""
        return max((listener.backlog() for listener in self.listeners), default=0)

    def new_device(self, name: str, address: str) -> Device:
        controller = LeanController(name, link=self.link, public_address=address)
        host = LeanHost(controller, _SoonSink(controller))
        device = Device(name=name, address=hci.Address(address), host=host)
        device._emulator_controller = controller
        return device

    def drop_link(self, device: Device, reason: int = REASON_TIMEOUT) -> bool:
        controller: LeanController = device._emulator_controller
        dropped = False
        for peer_address in list(controller.le_connections):
            controller.drop_le_connection(peer_address, reason)
            dropped = True
        return dropped

    async def close(self) -> None:
        for listener in self.listeners:
            await listener.close()
        if self.transport is not None:
            await self.transport.close()
