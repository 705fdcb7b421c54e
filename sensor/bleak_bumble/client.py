"""bleak client backend on the bumble host stack."""

from __future__ import annotations

import asyncio
import contextlib
import functools
import logging
import struct
from typing import Any, Callable, Optional, Union

from bleak.backends.characteristic import BleakGATTCharacteristic
from bleak.backends.client import BaseBleakClient, NotifyCallback
from bleak.backends.descriptor import BleakGATTDescriptor
from bleak.backends.device import BLEDevice
from bleak.backends.service import (
    BleakGATTService,
    BleakGATTServiceCollection,
)
from bleak.exc import BleakError, BleakGATTProtocolError
from bleak.uuids import normalize_uuid_str
from bumble import att, core, gatt_client as bumble_gatt_client, hci, l2cap
from bumble.colors import color
from bumble.device import Connection, Device, Peer
from bumble.gatt import (
    GATT_CLIENT_CHARACTERISTIC_CONFIGURATION_DESCRIPTOR,
    Characteristic,
    ClientCharacteristicConfigurationBits,
)

from . import (
    BumbleTransportCfg,
    _spawn,
    as_transport_cfg,
    close_transport_quietly,
    describe,
    has_transport,
    TransportUser,
    seen_address,
)
from .scanner import uuid_text

logger = logging.getLogger(__name__)
# bumble's GATT client logger: a prepared write logs its command there as bumble would.
gatt_logger = logging.getLogger("bumble.gatt_client")
host_logger = logging.getLogger("bumble.host")

# Bound of the HCI disconnect; a link that does not confirm in time is ended locally.
_DISCONNECT_TIMEOUT = 5.0
# Bound of the clean-up commands sent after an interrupted connect.
_CLEANUP_TIMEOUT = 1.0

_P = Characteristic.Properties
_PROPERTY_NAMES = (
    (_P.BROADCAST, "broadcast"),
    (_P.READ, "read"),
    (_P.WRITE_WITHOUT_RESPONSE, "write-without-response"),
    (_P.WRITE, "write"),
    (_P.NOTIFY, "notify"),
    (_P.INDICATE, "indicate"),
    (_P.AUTHENTICATED_SIGNED_WRITES, "authenticated-signed-writes"),
    (_P.EXTENDED_PROPERTIES, "extended-properties"),
)


class _Attempt:
    """One call of connect: its device and the link it brought up, if any."""

    def __init__(self) -> None:
        self.device: Optional[Device] = None
        self.link: Optional[Connection] = None
        self.abandoned = False
        self.link_error: Optional[BaseException] = None


async def _drop_link(connection: Connection) -> None:
    if not has_transport(connection.device):
        return  # its handle may name another user's link by now
    try:
        await asyncio.wait_for(connection.disconnect(), _DISCONNECT_TIMEOUT)
    except Exception as error:
        logger.debug("dropping stray link %s: %s", connection.peer_address, describe(error))


@contextlib.contextmanager
def _as_bleak_errors(what: str):
    """bumble's errors as bleak callers know them: time-outs as TimeoutError,
    ATT error responses as BleakGATTProtocolError, the rest as BleakError."""
    try:
        yield
    except core.TimeoutError as error:
        raise TimeoutError(f"{what}: {str(error) or 'timed out'}") from error
    except att.ATT_Error as error:
        raise BleakGATTProtocolError(error.error_code) from error
    except core.BaseBumbleError as error:
        raise BleakError(f"{what}: {describe(error)}") from error


def _pdu_sender(client: Any, connection: Connection, pdu: bytes) -> Callable[[], None]:
    """The send of one ATT PDU on the connection, made while its write waits: its ACL
    packet built already when one packet carries it, so that at the send only bumble's
    packet queue of the connection is left; bumble's own send otherwise, and whenever
    its host logs what it sends."""
    try:
        if not att.is_enhanced_bearer(client.bearer) and not host_logger.isEnabledFor(logging.DEBUG):
            queue = connection.device.host.get_data_packet_queue(connection.handle)
            sdu = bytes(l2cap.L2CAP_PDU(att.ATT_CID, pdu))
            if queue is not None and len(sdu) <= queue.max_packet_size:
                packet = hci.HCI_AclDataPacket(connection_handle=connection.handle, pb_flag=0, bc_flag=0,
                                               data_total_length=len(sdu), data=sdu)
                return functools.partial(queue.enqueue, packet, connection.handle)
    except Exception:
        pass
    return functools.partial(client.send_gatt_pdu, pdu)


def _take_request_slot(client: Any) -> bool:
    """Takes bumble's one request slot of the connection when that needs no wait."""
    semaphore = client.request_semaphore
    if semaphore.locked():
        return False
    step = semaphore.acquire()
    try:
        step.send(None)
    except StopIteration:
        return True
    step.close()  # unreachable: a semaphore that is not locked is taken at once
    return False


class _PreparedRequest:
    """A write request made ready while its write is held back: the PDU built and the
    response future made. Called at the wake-up, it does what bumble's send_request
    does: takes the connection's request slot, marks the request pending and hands the
    PDU to the link; then it is awaited for the response, with
    bumble's time-out and errors. A call finding the link gone gives everything back and
    answers False (the ordinary way then reports that); close() gives everything back
    when the write ends without its answer (cancelled)."""

    __slots__ = ("_owner", "_connection", "_client", "_request", "_send_pdu", "_response", "_what",
                 "_before_send", "_after_send", "_on_failure", "_state", "_holds_slot")

    _READY, _SENT, _DONE = 0, 1, 2

    def __init__(self, owner: Any, client: Any, request: att.ATT_PDU, what: str,
                 before_send: Optional[Callable[[], None]] = None,
                 after_send: Optional[Callable[[], None]] = None,
                 on_failure: Optional[Callable[[], None]] = None) -> None:
        self._owner, self._connection, self._client = owner, owner._connection, client
        self._request, self._what = request, what
        self._send_pdu = _pdu_sender(client, owner._connection, bytes(request))
        self._response = asyncio.get_running_loop().create_future()
        self._before_send, self._after_send, self._on_failure = before_send, after_send, on_failure
        self._state, self._holds_slot = self._READY, False

    def __call__(self) -> Union[bool, "_PreparedRequest"]:
        if self._state != self._READY:
            return False
        if self._owner._connection is not self._connection or self._connection is None:
            self.close()
            return False
        # The slot is taken only now: while the write waits, the connection's other
        # requests go on. A busy slot, or a request pending beside it (which bumble's
        # send_request asserts against), leaves the write to the ordinary way.
        client = self._client
        if not _take_request_slot(client):
            self.close()
            return False
        self._holds_slot = True
        if client.pending_request is not None or client.pending_response is not None:
            self.close()
            return False
        if self._before_send is not None:
            self._before_send()
        client.pending_response, client.pending_request = self._response, self._request
        self._state = self._SENT
        try:
            with _as_bleak_errors(self._what):
                self._send_pdu()
        except BaseException:
            self.close()
            raise
        if self._after_send is not None:
            self._after_send()
        return self

    def __await__(self):
        return self._finish().__await__()

    async def _finish(self) -> None:
        try:
            with _as_bleak_errors(self._what):
                try:
                    response = await asyncio.wait_for(self._response, bumble_gatt_client.GATT_REQUEST_TIMEOUT)
                except TimeoutError as error:
                    gatt_logger.warning(color("!!! GATT Request timeout", "red"))
                    raise core.TimeoutError(f"GATT timeout for {self._request.name}") from error
                finally:
                    self._give_back()
                if response.op_code == att.Opcode.ATT_ERROR_RESPONSE:
                    raise att.ATT_Error(error_code=response.error_code, message=response)
        except BaseException:
            self._failed()
            raise
        self._state = self._DONE

    def _give_back(self) -> None:
        client = self._client
        if client.pending_response is self._response:
            client.pending_request = client.pending_response = None
        self._state = self._DONE
        if self._holds_slot:
            self._holds_slot = False
            client.request_semaphore.release()

    def _failed(self) -> None:
        on_failure, self._on_failure = self._on_failure, None
        if on_failure is not None:
            on_failure()

    def close(self) -> None:
        if self._state == self._DONE:
            return
        sent = self._state == self._SENT
        if sent and not self._response.done():
            self._response.cancel()
        self._give_back()
        if sent:  # a write that never left changed nothing to undo
            self._failed()


class BleakClientBumble(TransportUser, BaseBleakClient):
    """GATT client over a bumble device on the transport that ``cfg`` names.

    bleak builds it as ``(address_or_ble_device, disconnected_callback=...,
    services=..., timeout=..., cfg=..., host_mode=...)``; other keywords are
    ignored. ``att_mtu`` (optional) makes connect exchange the ATT MTU up to that
    value before service discovery, as an operating system's stack would; without
    it the link stays at the MTU the peer starts with.

    Every end of a link, local, remote, by loss of the transport or by another
    user taking it, calls ``on_disconnection(reason)`` once, which fires the
    disconnected callback and then ``_close_transport()``.
    """

    def __init__(
        self,
        address_or_ble_device: Union[BLEDevice, str],
        *,
        disconnected_callback: Optional[Callable[[], None]] = None,
        services: Optional[set[str]] = None,
        timeout: float = 10.0,
        cfg: BumbleTransportCfg | str | None = None,
        host_mode: bool = True,
        att_mtu: Optional[int] = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(
            address_or_ble_device, disconnected_callback=disconnected_callback, timeout=timeout
        )
        if att_mtu is not None and not (att.ATT_DEFAULT_MTU <= int(att_mtu) <= 517):
            raise ValueError(f"att_mtu must lie in [{att.ATT_DEFAULT_MTU}, 517], got {att_mtu}")
        self._cfg = as_transport_cfg(cfg)
        self._host_mode = bool(host_mode)
        self._requested_mtu = None if att_mtu is None else int(att_mtu)
        self._service_filter = None if services is None else {normalize_uuid_str(s) for s in services}
        if isinstance(address_or_ble_device, BLEDevice):
            self._details = address_or_ble_device.details
            self._name = address_or_ble_device.name or ""
        else:
            self._details = None
            self._name = ""
        self._dev: Optional[Device] = None
        self._connection: Optional[Connection] = None
        self._peer: Optional[Peer] = None
        self._transport: Any = None  # private transport (host_mode false)
        self._notify_callbacks: dict[int, NotifyCallback] = {}
        self._notify_subscribers: dict[int, Callable[[bytes], None]] = {}
        self._link_end_task: Optional[asyncio.Task] = None

    # -- properties ---------------------------------------------------------

    @property
    def name(self) -> str:
        return self._name or self.address.split("/")[0].replace(":", "-")

    @property
    def mtu_size(self) -> int:
        connection = self._connection
        return connection.att_mtu if connection is not None else att.ATT_DEFAULT_MTU

    @property
    def is_connected(self) -> bool:
        return self._connection is not None

    # -- link ---------------------------------------------------------------

    def _target_address(self) -> hci.Address:
        details = self._details
        found = details if isinstance(details, hci.Address) else getattr(details, "address", None)
        if isinstance(found, hci.Address):
            return found
        text = str(self.address).strip()
        mac, slash, kind = text.partition("/")
        if not slash:
            known = seen_address(mac)
            if known is not None:
                return known
        address_type = (
            hci.Address.PUBLIC_DEVICE_ADDRESS
            if kind.upper() == "P"
            else hci.Address.RANDOM_DEVICE_ADDRESS
        )
        try:
            return hci.Address(mac, address_type)
        except (ValueError, core.InvalidArgumentError) as error:
            raise BleakError(f"invalid device address {self.address!r}: {error}") from error

    async def _start_device(self) -> Device:
        """A powered-on bumble device for one connect attempt, kept in ``_dev``."""
        device = await self._new_device()
        self._dev = device
        await device.power_on()
        return device

    async def connect(self, pair: bool = False, **kwargs: Any) -> None:
        """Connect, discover the services and fill ``services``.

        Each call drives a fresh bumble device. A call that fails or is cancelled
        leaves no link behind: a link it brought up is ended (which fires the
        disconnected callback) and a pending connection request is cancelled.
        """
        if self._connection is not None:
            return
        timeout = kwargs.get("timeout", self._timeout)
        attempt = _Attempt()

        def link_up(connection: Connection) -> None:
            self._link_came_up(attempt, connection)

        try:
            with _as_bleak_errors(f"connect to {self.address} via {self._cfg}"):
                attempt.device = await self._start_device()
                attempt.device.on(Device.EVENT_CONNECTION, link_up)
                logger.debug("connecting to %s via %s", self.address, self._cfg)
                connection = await attempt.device.connect(
                    self._target_address(), transport=core.PhysicalTransport.LE, timeout=timeout
                )
                if attempt.link_error is not None:
                    raise BleakError(f"link set-up failed: {attempt.link_error}") from attempt.link_error
                if self._connection is not connection:
                    raise BleakError(f"link to {self.address} went down while it was set up")
                if self._requested_mtu is not None and connection.att_mtu < self._requested_mtu:
                    try:
                        await self._peer.request_mtu(self._requested_mtu)
                    except Exception as error:  # the link works at the smaller MTU too
                        logger.warning("ATT MTU exchange with %s failed: %s",
                                       self.address, describe(error))
                self.services = None
                self.services = await self.get_services()
                if pair:
                    await self.pair()
        except BaseException:
            await self._abandon(attempt)
            raise
        finally:
            if attempt.device is not None:
                attempt.device.remove_listener(Device.EVENT_CONNECTION, link_up)
        logger.debug("connected to %s via %s, att_mtu=%d", self.address, self._cfg, self.mtu_size)

    def _link_came_up(self, attempt: _Attempt, connection: Connection) -> None:
        if attempt.abandoned or attempt.link is not None or self._connection is not None:
            _spawn(_drop_link(connection))  # nobody waits for this link any more
            return
        attempt.link = connection
        try:
            self.on_connection(connection)
        except Exception as error:  # raising into bumble's event dispatch would stall connect
            logger.warning("link-up handling for %s failed: %s", self.address, describe(error))
            attempt.link_error = error

    async def _abandon(self, attempt: _Attempt) -> None:
        attempt.abandoned = True
        device = attempt.device
        if attempt.link is not None:
            if self._connection is attempt.link:
                self.on_disconnection(hci.HCI_CONNECTION_TERMINATED_BY_LOCAL_HOST_ERROR)
            _spawn(_drop_link(attempt.link))
            return
        if device is None:
            return
        # An interrupted request would otherwise complete later as an orphan link.
        # Once another device has taken the transport, its reset has ended the
        # request, and a cancel sent now would end that device's own.
        if has_transport(device):
            try:
                await asyncio.wait_for(
                    device.send_sync_command(hci.HCI_LE_Create_Connection_Cancel_Command()),
                    _CLEANUP_TIMEOUT,
                )
            except BaseException:  # nothing pending, or the controller is gone
                pass
        if self._dev is device and self._connection is None:
            try:
                await self._close_transport()
            except Exception as error:
                logger.warning("closing the transport of %s failed: %s",
                               self.address, describe(error))

    def on_connection(self, connection: Connection) -> None:
        """The HCI link is up."""
        self._connection = connection
        self._peer = Peer(connection)
        self._notify_callbacks = {}
        self._notify_subscribers = {}

        def link_down(reason: int) -> None:
            if self._connection is connection:
                self.on_disconnection(reason)

        connection.on(Connection.EVENT_DISCONNECTION, link_down)

    def on_disconnection(self, reason: int) -> None:
        """The link has ended with HCI ``reason``: forget it, tell the owner,
        then let ``_close_transport`` run."""
        logger.debug("link to %s via %s ended, reason=%s", self.address, self._cfg, reason)
        device = self._dev
        self._connection = None
        self._peer = None
        self.services = None
        self._notify_callbacks = {}
        self._notify_subscribers = {}
        try:
            self._link_end_task = _spawn(self._link_ended(device))
        except RuntimeError:  # no event loop: nothing can run the release
            self._link_end_task = None
        callback = self._disconnected_callback
        if callback is not None:
            try:
                callback()
            except Exception:
                logger.exception("disconnected callback of %s failed", self.address)

    async def _link_ended(self, device: Optional[Device]) -> None:
        # A newer connect attempt owns the client now: leave its device alone.
        if self._dev is device and self._connection is None:
            await self._close_transport()

    async def _close_transport(self) -> None:
        """Called when a connection ends; closes a private transport. A shared
        one stays open in the transport table."""
        self._dev = None
        transport, self._transport = self._transport, None
        if transport is not None:
            await close_transport_quietly(transport)

    async def disconnect(self) -> None:
        """End this client's own link. Without one (never connected, ended, or
        taken by another user of the transport) there is nothing to do: the
        handle it had may name another user's link by now."""
        connection = self._connection
        if connection is None:
            logger.debug("already disconnected from %s via %s", self.address, self._cfg)
        else:
            try:
                await asyncio.wait_for(connection.disconnect(), _DISCONNECT_TIMEOUT)
            except Exception as error:
                logger.warning("disconnect of %s via %s: %s",
                               self.address, self._cfg, describe(error))
            if self._connection is connection:  # no disconnection event: end it here
                self.on_disconnection(hci.HCI_CONNECTION_TERMINATED_BY_LOCAL_HOST_ERROR)
        task = self._link_end_task
        if task is not None and not task.done() and task.get_loop() is asyncio.get_running_loop():
            await asyncio.shield(task)

    async def pair(self, *args: Any, **kwargs: Any) -> None:
        await self._require_connection().pair()

    async def unpair(self) -> None:
        # Keys live in the device of one connection only, so forgetting them
        # amounts to ending the link.
        await self.disconnect()

    # -- services -----------------------------------------------------------

    async def get_services(self, **kwargs: Any) -> BleakGATTServiceCollection:
        if self.services is not None:
            return self.services
        peer = self._require_peer()
        collection = BleakGATTServiceCollection()
        for service in await peer.discover_services():
            service_uuid = uuid_text(service.uuid)
            if self._service_filter is not None and service_uuid not in self._service_filter:
                continue
            bleak_service = BleakGATTService(service, service.handle, service_uuid)
            collection.add_service(bleak_service)
            for characteristic in await peer.discover_characteristics(service=service):
                await peer.discover_descriptors(characteristic=characteristic)
                # bumble would look for the descriptors again at every subscribe.
                characteristic.descriptors_discovered = True
                bleak_characteristic = BleakGATTCharacteristic(
                    characteristic,
                    characteristic.handle,
                    uuid_text(characteristic.uuid),
                    [name for flag, name in _PROPERTY_NAMES if characteristic.properties & flag],
                    lambda: self.mtu_size - 3,
                    bleak_service,
                )
                collection.add_characteristic(bleak_characteristic)
                for descriptor in characteristic.descriptors:
                    collection.add_descriptor(
                        BleakGATTDescriptor(
                            descriptor, descriptor.handle, uuid_text(descriptor.type),
                            bleak_characteristic,
                        )
                    )
        return collection

    # -- I/O ----------------------------------------------------------------

    def _require_connection(self) -> Connection:
        connection = self._connection
        if connection is None:
            raise BleakError(f"not connected to {self.address}")
        return connection

    def _require_peer(self) -> Peer:
        peer = self._peer
        if peer is None:
            raise BleakError(f"not connected to {self.address}")
        return peer

    def _characteristic(self, characteristic: Any) -> BleakGATTCharacteristic:
        if isinstance(characteristic, BleakGATTCharacteristic):
            return characteristic
        found = None
        if self.services is not None:
            key = characteristic if isinstance(characteristic, int) else str(characteristic)
            found = self.services.get_characteristic(key)
        if found is None:
            raise BleakError(f"characteristic {characteristic} not found")
        return found

    async def read_gatt_char(
        self, characteristic: Any, *, use_cached: bool = False, **kwargs: Any
    ) -> bytearray:
        char = self._characteristic(characteristic)
        return await self._read(char.handle, use_cached)

    async def read_gatt_descriptor(
        self, descriptor: BleakGATTDescriptor, *, use_cached: bool = False, **kwargs: Any
    ) -> bytearray:
        return await self._read(descriptor.handle, use_cached)

    async def _read(self, handle: int, use_cached: bool) -> bytearray:
        client = self._require_peer().gatt_client
        if use_cached and handle in client.cached_values:
            return bytearray(client.cached_values[handle][1])
        with _as_bleak_errors(f"read of handle {handle} from {self.address}"):
            return bytearray(await client.read_value(handle))

    async def write_gatt_char(self, characteristic: Any, data: Any, response: bool) -> None:
        char = self._characteristic(characteristic)
        await self._write(char.handle, data, bool(response))

    async def write_gatt_descriptor(self, descriptor: BleakGATTDescriptor, data: Any) -> None:
        await self._write(descriptor.handle, data, True)

    async def _write(self, handle: int, data: Any, response: bool) -> None:
        client = self._require_peer().gatt_client
        with _as_bleak_errors(f"write of handle {handle} to {self.address}"):
            await client.write_value(handle, bytes(data), with_response=response)

    def _prepare_write(self, characteristic: Any, data: Any, response: Any) -> Optional[Callable[[], Any]]:
        """A write made ready to leave: returns a call that hands the finished ATT PDU
        to the link and says True (a request: returns what awaits its response), or
        False when the link it was made for has gone (the ordinary write then reports
        that). None when the write cannot be prepared; it then takes its ordinary way.
        Lets a held-back write spend nothing but the send once it may go."""
        if response:
            try:
                handle = self._characteristic(characteristic).handle
            except Exception:
                return None
            return self._prepare_request(handle, bytes(data), f"write of handle {handle} to {self.address}")
        try:
            handle = self._characteristic(characteristic).handle
            connection, client = self._connection, self._require_peer().gatt_client
            command = att.ATT_Write_Command(attribute_handle=handle, attribute_value=bytes(data))
            send_pdu = _pdu_sender(client, connection, bytes(command))
        except Exception:
            return None
        what = f"write of handle {handle} to {self.address}"

        def send() -> bool:
            if self._connection is not connection or connection is None:
                return False
            if gatt_logger.isEnabledFor(logging.DEBUG):
                gatt_logger.debug(f"GATT Command from client: {getattr(client, '_bearer_id', '')} {command}")
            with _as_bleak_errors(what):
                send_pdu()
            return True

        return send

    def _prepare_request(self, handle: int, value: bytes, what: str,
                         before_send: Optional[Callable[[], None]] = None,
                         after_send: Optional[Callable[[], None]] = None,
                         on_failure: Optional[Callable[[], None]] = None) -> Optional[_PreparedRequest]:
        """A write request made ready, or None when it would take more than one request."""
        try:
            if self._connection is None:
                return None
            client = self._require_peer().gatt_client
            if len(value) > client.mtu - 3:
                return None
            request = att.ATT_Write_Request(attribute_handle=handle, attribute_value=value)
            prepared = _PreparedRequest(self, client, request, what, before_send, after_send, on_failure)
        except Exception:
            return None
        if gatt_logger.isEnabledFor(logging.DEBUG):
            gatt_logger.debug(f"GATT Request from client: {getattr(client, '_bearer_id', '')} {request}")
        return prepared

    def _configuration_target(self, characteristic: Any) -> Optional[tuple[Any, Any, Any, Any]]:
        """(characteristic, GATT client, proxy, client configuration descriptor) of a
        start or stop that can be prepared; None when it must take its ordinary way
        (which reports its errors, or discovers the descriptors first)."""
        try:
            char = self._characteristic(characteristic)
            client = self._require_peer().gatt_client
            proxy = self._subscribable(char)
        except Exception:
            return None
        if not proxy.descriptors_discovered:
            return None
        return char, client, proxy, proxy.get_descriptor(GATT_CLIENT_CHARACTERISTIC_CONFIGURATION_DESCRIPTOR)

    def _prepare_start_notify(self, characteristic: Any, callback: NotifyCallback,
                              **kwargs: Any) -> Optional[_PreparedRequest]:
        """start_notify made ready: its descriptor write prepared, its subscribers
        registered as start_notify does it just before the write leaves (a start that
        never leaves changes nothing); None when it must take its ordinary way."""
        found = self._configuration_target(characteristic)
        if found is None:
            return None
        char, client, proxy, cccd = found
        # bumble's choice with prefer_notify: notifications whenever the characteristic has them
        if proxy.properties & _P.NOTIFY:
            bits, table = ClientCharacteristicConfigurationBits.NOTIFICATION, client.notification_subscribers
        else:
            bits, table = ClientCharacteristicConfigurationBits.INDICATION, client.indication_subscribers
        handle = char.handle
        subscriber = self._notify_subscribers.get(handle) or self._subscriber_for(char)

        def register() -> None:
            self._notify_subscribers[handle] = subscriber
            self._notify_callbacks[handle] = callback
            subscribers = table.setdefault(handle, set())
            subscribers.add(subscriber)
            subscribers.add(proxy)

        return self._prepare_request(
            cccd.handle, struct.pack("<H", bits), f"start_notify of {char.uuid} on {self.address}",
            before_send=register, on_failure=lambda: self._unsubscribe_failed(client, handle, subscriber, proxy))

    def _prepare_stop_notify(self, characteristic: Any, **kwargs: Any) -> Optional[_PreparedRequest]:
        """stop_notify made ready: its descriptor write prepared. Its subscribers are
        dropped only once the write has left, as the ordinary stop drops them just
        before it: values arriving while it waits are still delivered."""
        found = self._configuration_target(characteristic)
        if found is None:
            return None
        char, client, proxy, cccd = found
        handle = char.handle

        def sent() -> None:
            self._notify_callbacks.pop(handle, None)
            self._notify_subscribers.pop(handle, None)
            client.notification_subscribers.pop(handle, None)
            client.indication_subscribers.pop(handle, None)

        return self._prepare_request(cccd.handle, b"\x00\x00", f"stop_notify of {char.uuid} on {self.address}",
                                     after_send=sent)

    def _subscribable(self, char: BleakGATTCharacteristic) -> Any:
        proxy = char.obj
        if not proxy.properties & (_P.NOTIFY | _P.INDICATE):
            raise BleakError(f"characteristic {char.uuid} can neither notify nor indicate")
        if proxy.get_descriptor(GATT_CLIENT_CHARACTERISTIC_CONFIGURATION_DESCRIPTOR) is None:
            raise BleakError(f"characteristic {char.uuid} has no client configuration descriptor")
        return proxy

    async def start_notify(self, characteristic: Any, callback: NotifyCallback, **kwargs: Any) -> None:
        """Enable notifications (indications when the characteristic has only
        those) with one write of its client configuration descriptor."""
        char = self._characteristic(characteristic)
        client = self._require_peer().gatt_client
        proxy = self._subscribable(char)
        handle = char.handle
        subscriber = self._notify_subscribers.get(handle)
        if subscriber is None:
            subscriber = self._subscriber_for(char)
            self._notify_subscribers[handle] = subscriber
        self._notify_callbacks[handle] = callback
        try:
            with _as_bleak_errors(f"start_notify of {char.uuid} on {self.address}"):
                await client.subscribe(proxy, subscriber, prefer_notify=True)
        except BaseException:
            self._unsubscribe_failed(client, handle, subscriber, proxy)
            raise

    def _subscriber_for(self, char: BleakGATTCharacteristic) -> Callable[[bytes], None]:
        def subscriber(value: bytes, char: BleakGATTCharacteristic = char) -> None:
            self.__notify_handler(char, value)  # looked up at each notification

        return subscriber

    def _unsubscribe_failed(self, client: Any, handle: int, subscriber: Any, proxy: Any) -> None:
        """A failed start's clean-up: nothing of it stays subscribed."""
        self._notify_callbacks.pop(handle, None)
        self._notify_subscribers.pop(handle, None)
        for table in (client.notification_subscribers, client.indication_subscribers):
            subscribers = table.get(handle)
            if subscribers is not None:
                subscribers.discard(subscriber)
                subscribers.discard(proxy)
                if not subscribers:
                    del table[handle]

    async def stop_notify(self, characteristic: Any, **kwargs: Any) -> None:
        """Disable notifications with one write of the client configuration descriptor."""
        char = self._characteristic(characteristic)
        client = self._require_peer().gatt_client
        proxy = self._subscribable(char)
        self._notify_callbacks.pop(char.handle, None)
        self._notify_subscribers.pop(char.handle, None)
        with _as_bleak_errors(f"stop_notify of {char.uuid} on {self.address}"):
            await client.unsubscribe(proxy, None, force=True)

    def __notify_handler(self, characteristic: BleakGATTCharacteristic, value: bytes) -> None:
        """Hand one notification to the callback of its characteristic, at once."""
        callback = self._notify_callbacks.get(characteristic.handle)
        if callback is not None:
            callback(bytearray(value))
