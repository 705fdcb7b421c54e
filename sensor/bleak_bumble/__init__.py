"""A bleak backend that runs bleak's scanner and client on the bumble host stack.

Any bumble transport can carry it: a USB dongle ("usb:1-4"), a TCP link to a
virtual controller ("tcp-client:127.0.0.1:9000"), a serial port, ...  Hand the
classes to bleak together with a transport description::

    cfg = BumbleTransportCfg.from_spec("usb:1-4")
    devices = await BleakScanner.discover(5.0, backend=BleakScannerBumble,
                                          cfg=cfg, host_mode=True)
    client = BleakClient(device, backend=BleakClientBumble, cfg=cfg, host_mode=True)

With ``host_mode`` true the transport is shared: it is opened once, entered in
:data:`transports` under ``str(cfg)`` and reused by every later scanner and
client on the same description; whoever removes an entry closes it.  With
``host_mode`` false each scanner or client opens a private transport and closes
it again when its scan or link ends.

Every scan start and every connect drives a fresh bumble ``Device``/``Host``
over the transport, so a controller left in a bad state by an interrupted
attempt is reset by the next one.  One transport serves one user at a time: a
scan start or a connect takes it from the user before, whose link then ends as
on a loss of the transport.
"""

from __future__ import annotations

import asyncio
import enum
import logging
import struct
import weakref
from typing import Any, Callable, Optional

import bumble.transport
from bumble import hci
from bumble.colors import color
from bumble.device import Device
from bumble.gatt_client import logger as gatt_client_logger
from bumble.host import Host
from bumble.host import logger as host_logger
from bumble.snoop import Snooper

logger = logging.getLogger(__name__)


class TransportScheme(str, enum.Enum):
    """The transport kinds bumble can open, named as in a transport spec."""

    SERIAL = "serial"
    UDP = "udp"
    TCP_CLIENT = "tcp-client"
    TCP_SERVER = "tcp-server"
    WS_CLIENT = "ws-client"
    WS_SERVER = "ws-server"
    PTY = "pty"
    FILE = "file"
    VHCI = "vhci"
    HCI_SOCKET = "hci-socket"
    USB = "usb"
    PYUSB = "pyusb"
    ANDROID_EMULATOR = "android-emulator"
    ANDROID_NETSIM = "android-netsim"
    UNIX = "unix"
    UNIX_CLIENT = "unix-client"
    UNIX_SERVER = "unix-server"

    def __str__(self) -> str:
        return self.value

    @classmethod
    def from_string(cls, text: str) -> "TransportScheme":
        """The scheme named by ``text`` (the part of a spec before the first ":").

        Case and surrounding blanks do not matter; "_" may stand for "-".
        Raises ValueError for a scheme bumble does not know.
        """
        if not isinstance(text, str):
            raise TypeError(f"transport scheme must be a str, not {type(text).__name__}")
        key = text.strip().lower().replace("_", "-")
        for member in cls:
            if member.value == key:
                return member
        known = ", ".join(member.value for member in cls)
        raise ValueError(f"unknown transport scheme {text!r} (known: {known})")


class BumbleTransportCfg:
    """Description of one bumble transport: a scheme and its argument text.

    ``str(cfg)`` is the transport spec bumble opens, and the key of the
    transport in :data:`transports`: ``BumbleTransportCfg(TransportScheme.USB,
    "1-4!")`` reads "usb:1-4!", and with ``args`` None just "usb".
    """

    __slots__ = ("_scheme", "_args")

    def __init__(self, scheme: TransportScheme | str, args: Optional[str] = None) -> None:
        if not isinstance(scheme, TransportScheme):
            scheme = TransportScheme.from_string(scheme)
        if args is not None and not isinstance(args, str):
            raise TypeError(f"transport arguments must be a str or None, not {type(args).__name__}")
        self._scheme = scheme
        self._args = args

    @classmethod
    def from_spec(cls, spec: str) -> "BumbleTransportCfg":
        """Cut a spec such as "tcp-client:127.0.0.1:9000" at its first ":"."""
        if not isinstance(spec, str):
            raise TypeError(f"transport spec must be a str, not {type(spec).__name__}")
        scheme, colon, args = spec.partition(":")
        return cls(TransportScheme.from_string(scheme), args if colon else None)

    @property
    def scheme(self) -> TransportScheme:
        return self._scheme

    @property
    def args(self) -> Optional[str]:
        return self._args

    def __str__(self) -> str:
        if self._args is None:
            return self._scheme.value
        return f"{self._scheme.value}:{self._args}"

    def __repr__(self) -> str:
        return f"BumbleTransportCfg({self._scheme.value!r}, {self._args!r})"

    def __eq__(self, other: Any) -> bool:
        if not isinstance(other, BumbleTransportCfg):
            return NotImplemented
        return (self._scheme, self._args) == (other._scheme, other._args)

    def __hash__(self) -> int:
        return hash((self._scheme, self._args))


def as_transport_cfg(cfg: BumbleTransportCfg | str | None) -> BumbleTransportCfg:
    """Accept a transport description or its spec text."""
    if isinstance(cfg, BumbleTransportCfg):
        return cfg
    if isinstance(cfg, str):
        return BumbleTransportCfg.from_spec(cfg)
    if cfg is None:
        raise TypeError("the bumble backend needs cfg=BumbleTransportCfg(...) naming its transport")
    raise TypeError(f"cfg must be a BumbleTransportCfg or a spec text, not {type(cfg).__name__}")


# Open shared transports, by str(cfg). Values are bumble transports; their
# close() may be awaited from any event loop.
transports: dict[str, Any] = {}

# The local random static address used on each transport, so that a dongle
# keeps one identity across the fresh devices made over it.
_local_addresses: dict[str, hci.Address] = {}

# Addresses as last seen in advertisements, keyed by the bare upper-case MAC, so
# that a client given only "AA:BB:..." connects with the right address type.
_seen_addresses: dict[str, hci.Address] = {}

# Background tasks must be referenced until they finish.
_background: set[asyncio.Task] = set()


def _spawn(coro) -> asyncio.Task:
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        coro.close()
        raise
    task = loop.create_task(coro)
    _background.add(task)
    task.add_done_callback(_finish_background)
    return task


def _finish_background(task: asyncio.Task) -> None:
    _background.discard(task)
    if not task.cancelled() and task.exception() is not None:
        logger.debug("background task failed: %r", task.exception())


def _is_lost(transport: Any) -> bool:
    """True when the transport's link has gone, or the loop it runs on has."""
    terminated = getattr(getattr(transport, "source", None), "terminated", None)
    if isinstance(terminated, asyncio.Future) and terminated.done():
        return True
    loop = getattr(getattr(transport, "sink", None), "loop", None)
    return isinstance(loop, asyncio.AbstractEventLoop) and loop.is_closed()


def describe(error: BaseException) -> str:
    """An error's text for a log line; its type name when the text is empty
    (a time-out's, say)."""
    return str(error) or type(error).__name__


async def close_transport_quietly(transport: Any) -> None:
    try:
        await transport.close()
    except Exception as error:  # a half-dead transport must not stop the caller's clean-up
        logger.warning("closing bumble transport failed: %s", describe(error))


async def open_cfg_transport(cfg: BumbleTransportCfg, *, shared: bool) -> Any:
    """The open transport for ``cfg``: from :data:`transports` when shared and
    present, otherwise newly opened (and entered in the table when shared)."""
    key = str(cfg)
    if shared:
        existing = transports.get(key)
        if existing is not None:
            if not _is_lost(existing):
                return existing
            logger.warning("bumble transport %s was lost, opening it again", key)
            if transports.get(key) is existing:
                transports.pop(key, None)
            await close_transport_quietly(existing)
    # Looked up at call time, so that a replaced bumble opener is used.
    transport = await bumble.transport.open_transport(key)
    _record_sink_loop(transport)
    if not shared:
        logger.debug("opened private bumble transport %s", key)
        return transport
    if cfg.scheme is not TransportScheme.USB:
        _close_on_opening_loop(transport)
    current = transports.setdefault(key, transport)
    if current is not transport:  # another user opened it meanwhile
        await close_transport_quietly(transport)
        return current
    logger.info("opened bumble transport %s", key)
    return transport


def _record_sink_loop(transport: Any) -> None:
    # bumble's USB sink knows the loop it sends on; stream sinks send on the loop
    # that opened them, which is this one. Either way host.hci_sink.loop names it.
    sink = getattr(transport, "sink", None)
    if sink is not None and getattr(sink, "loop", None) is None:
        try:
            sink.loop = asyncio.get_running_loop()
        except Exception:  # a sink that takes no attributes just lacks the hint
            pass


def _close_on_opening_loop(transport: Any) -> None:
    """Let close() of a shared transport be awaited from any event loop.

    Stream transports belong to the loop that opened them, so a close awaited
    elsewhere is carried out there while that loop runs. (USB transports are
    left alone: their close is made for any loop, and the class method must stay
    replaceable.)"""
    owner = asyncio.get_running_loop()
    close_here = transport.close

    async def close() -> None:
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is owner or owner.is_closed() or not owner.is_running():
            await close_here()
            return
        await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(close_here(), owner))

    transport.close = close


def local_address(key: str) -> hci.Address:
    address = _local_addresses.get(key)
    if address is None:
        address = _local_addresses.setdefault(key, hci.Address.generate_static_address())
    return address


# An ACL packet whose L2CAP frame is whole in it and holds one ATT notification:
# packet type, handle and flags, ACL length, L2CAP length, channel, ATT opcode,
# attribute handle, then the value.
_ACL_HEADER = struct.Struct("<BHHHHBH")
_ATT_NOTIFICATION_HEAD = 12
_ATT_CHANNEL = 0x0004
_ATT_HANDLE_VALUE_NOTIFICATION = 0x1B
_PB_FIRST = (hci.HCI_ACL_PB_FIRST_NON_FLUSHABLE, hci.HCI_ACL_PB_FIRST_FLUSHABLE)


class QuietHost(Host):
    """bumble's host, formatting its per-packet debug lines only when they are
    wanted: bumble builds them on every packet either way, and on a link that
    streams, or on a start write several devices wait for, that costs more than
    the work itself.

    A notification that comes whole in one ACL packet goes straight to its
    subscribers, as bumble's GATT client would hand it on, without the
    reassembly, the frame and PDU objects and the event hops in between: on a
    streaming link those cost several times the delivery itself. Anything else,
    and a notification nobody subscribed to, takes bumble's own path."""

    notifying_device: Optional[Callable[[], Optional[Device]]] = None

    def on_transport_lost(self) -> None:
        # A command whose wait was cancelled (a shutdown cancels what waits) has a finished
        # future: bumble would raise on failing it, on a loop callback, onto stderr.
        pending = self.pending_response
        if pending is not None and pending.done():
            self.pending_response = None
        super().on_transport_lost()

    def on_packet(self, packet: bytes) -> None:
        if len(packet) >= _ATT_NOTIFICATION_HEAD and packet[0] == hci.HCI_ACL_DATA_PACKET and self._notified(packet):
            return
        super().on_packet(packet)

    def _notified(self, packet: bytes) -> bool:
        _, flags, acl_length, l2cap_length, cid, opcode, attribute = _ACL_HEADER.unpack_from(packet)
        if (cid != _ATT_CHANNEL or opcode != _ATT_HANDLE_VALUE_NOTIFICATION or acl_length != len(packet) - 5
                or l2cap_length != acl_length - 4 or (flags >> 12) & 3 not in _PB_FIRST or flags >> 14
                or not self.ready or self.snooper or self.notifying_device is None
                or host_logger.isEnabledFor(logging.DEBUG) or gatt_client_logger.isEnabledFor(logging.DEBUG)):
            return False
        handle = flags & 0x0FFF
        link = self.connections.get(handle)
        # A frame half reassembled on this link is bumble's to end.
        if link is None or link.assembler.current_data is not None:
            return False
        device = self.notifying_device()
        if device is None or device.l2cap_channel_manager.fixed_channels.get(_ATT_CHANNEL) != device.on_gatt_pdu:
            return False
        connection = device.lookup_connection(handle)
        client = None if connection is None else connection.gatt_client
        subscribers = None if client is None else client.notification_subscribers.get(attribute)
        if not subscribers:
            return False
        value = packet[_ATT_NOTIFICATION_HEAD:]
        client.cache_value(attribute, value)
        for subscriber in list(subscribers):
            if callable(subscriber):
                subscriber(value)
            else:
                subscriber.emit(subscriber.EVENT_UPDATE, value)
        return True

    def send_hci_packet(self, packet: hci.HCI_Packet) -> None:
        if host_logger.isEnabledFor(logging.DEBUG):
            host_logger.debug(f'{color("### HOST -> CONTROLLER", "blue")}: {packet}')
        if self.snooper:
            self.snooper.snoop(bytes(packet), Snooper.Direction.HOST_TO_CONTROLLER)
        if self.hci_sink:
            self.hci_sink.on_packet(bytes(packet))

    def on_hci_packet(self, packet: hci.HCI_Packet) -> None:
        if host_logger.isEnabledFor(logging.DEBUG):
            super().on_hci_packet(packet)
            return
        if self.snooper:
            self.snooper.snoop(bytes(packet), Snooper.Direction.CONTROLLER_TO_HOST)
        if isinstance(packet, hci.HCI_Event):
            self.on_hci_event_packet(packet)
        elif isinstance(packet, hci.HCI_AclDataPacket):
            self.on_hci_acl_data_packet(packet)
        else:
            super().on_hci_packet(packet)


def new_device(transport: Any, key: str) -> Device:
    """A fresh bumble device with its own host over ``transport``.

    The new host takes the transport from the host that drove it so far, which
    is told that its transport is lost."""
    source = transport.source
    previous = getattr(source, "sink", None)
    host = QuietHost(source, transport.sink)
    if previous is not None and previous is not host:
        _take_over(previous, transport)
    device = Device(name="bleak-bumble", address=local_address(key), host=host)
    host.notifying_device = weakref.ref(device)
    return device


# Hosts that a newer host over their transport has replaced.
_replaced_hosts: "weakref.WeakSet[Any]" = weakref.WeakSet()


def _take_over(previous: Any, transport: Any) -> None:
    # The controller's events now reach the new host only, and its reset ends the
    # old host's links with no event for it. bumble's own handling of a lost
    # transport ends them for the old host (disconnection of each connection,
    # failure of a pending connect or command), on the loop its events came on.
    _replaced_hosts.add(previous)
    lost = getattr(previous, "on_transport_lost", None)
    if lost is None:
        return
    loop = getattr(transport.sink, "loop", None)
    try:
        running = asyncio.get_running_loop()
    except RuntimeError:
        running = None
    if isinstance(loop, asyncio.AbstractEventLoop) and loop is not running:
        if not loop.is_closed():
            loop.call_soon_threadsafe(_tell_lost, lost)
        return
    _tell_lost(lost)


def _tell_lost(lost: Callable[[], None]) -> None:
    try:
        lost()
    except Exception as error:  # the old host's listeners must not stop the new user
        logger.warning("ending the links of a replaced bumble host failed: %s", describe(error))


def has_transport(device: Device) -> bool:
    """False once a newer device has taken the transport: whatever this one
    sends then reaches the controller as the newer host's, and its answers the
    newer host."""
    return device.host not in _replaced_hosts


async def reset_controller(cfg: BumbleTransportCfg | str) -> None:
    """Reset the controller that ``cfg`` names, as bumble's power-on does, over its
    shared transport (opened if need be).

    A controller keeps the links of a host that went away (its process killed), and
    the peers on them stay connected to it and never advertise: the reset ends them.
    The device made for it is left to the transport's next user, which takes it over."""
    cfg = as_transport_cfg(cfg)
    key = str(cfg)
    device = new_device(await open_cfg_transport(cfg, shared=True), key)
    await device.host.reset()


class TransportUser:
    """What the scanner and the client share: each bumble device they start runs over
    the transport their ``_cfg`` names, taken from :data:`transports` while
    ``_host_mode`` is on, otherwise a private one kept in ``_transport``."""

    _cfg: BumbleTransportCfg
    _host_mode: bool
    _transport: Any

    async def _open_transport(self) -> Any:
        if self._host_mode:
            return await open_cfg_transport(self._cfg, shared=True)
        if self._transport is None:
            self._transport = await open_cfg_transport(self._cfg, shared=False)
        return self._transport

    async def _new_device(self) -> Device:
        """A fresh, not yet powered, bumble device over the transport."""
        return new_device(await self._open_transport(), str(self._cfg))


def remember_address(address: hci.Address) -> None:
    _seen_addresses[address.to_string(False)] = address


def seen_address(mac: str) -> Optional[hci.Address]:
    return _seen_addresses.get(mac.upper())


# The backend classes, importable from the package as well.
from .scanner import BleakScannerBumble  # noqa: E402
from .client import BleakClientBumble  # noqa: E402

__all__ = [
    "BleakClientBumble",
    "BleakScannerBumble",
    "BumbleTransportCfg",
    "TransportScheme",
    "transports",
]
