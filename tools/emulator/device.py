"""One simulated device on the virtual radio: advertising, GATT server, streaming.

The GATT server has the command and data characteristics of the device's chip
type. ``TVZ``: requests are written to the command characteristic and answered
by notifications on it; data streams while notifications of the data
characteristic are enabled. ``RFSTAR``: requests are written without response;
answers travel as 0xAA frames among the data frames; data streams while the
subscription mask is not 0 (and its notifications are enabled). On every
disconnection the device stops streaming, forgets its subscription mask and
advertises again.
"""

from __future__ import annotations

import asyncio
import logging
import struct

from bumble import att
from bumble.core import AdvertisingData
from bumble.device import ConnectionParameterUpdateError
from bumble.gatt import Characteristic, CharacteristicValue, Service

from . import streaming
from .protocol import (
    CHIP_CHARACTERISTICS,
    RFSTAR,
    SENSOR_SERVICE_16,
    TVZ,
    advertised_service_data,
    encode_response,
)
from .radio import REASON_POWER_OFF, REASON_REMOTE_USER, REASON_TIMEOUT, Radio
from .state import STREAM_BITS, DeviceProfile, DeviceState

logger = logging.getLogger(__name__)

ADVERTISING_INTERVAL_MS = 40
# Stop feeding the link while the kit host has this much unread.
KIT_BACKLOG_LIMIT = 256 * 1024
# Shortest pause between two scheduling rounds of a stream.
MIN_TICK = 0.002
ATT_NOTIFICATION = bytes((0x1B,))  # ATT Handle Value Notification opcode


def advertising_data(profile: DeviceProfile) -> bytes:
    """Flags, the sensor service 0xFFD0, service data carrying the MAC and the
    name, all in the advertising data (the software link never asks for a scan
    response)."""
    service, value = advertised_service_data(profile.chip, profile.mac)
    return bytes(AdvertisingData([
        (AdvertisingData.FLAGS, bytes((0x06,))),
        (AdvertisingData.COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS,
         struct.pack("<H", SENSOR_SERVICE_16)),
        (AdvertisingData.SERVICE_DATA_16_BIT_UUID, struct.pack("<H", service) + value),
        (AdvertisingData.COMPLETE_LOCAL_NAME, profile.name.encode()),
    ]))


class SimulatedDevice:
    def __init__(self, profile: DeviceProfile, radio: Radio) -> None:
        self.profile = profile
        self.radio = radio
        self.state = DeviceState(profile)
        self.faults = streaming.FaultBook()
        self.streamer = streaming.Streamer(self.faults)
        self.loop = asyncio.get_running_loop()
        self.device = radio.new_device(profile.name, profile.mac_text)
        uuids = CHIP_CHARACTERISTICS[profile.chip]
        if profile.chip == TVZ:
            command_properties = Characteristic.Properties.WRITE | Characteristic.Properties.NOTIFY
        else:
            command_properties = Characteristic.Properties.WRITE_WITHOUT_RESPONSE
        self.command_char = Characteristic(
            uuids["command"], command_properties, Characteristic.WRITEABLE,
            CharacteristicValue(write=self._on_command_write),
        )
        self.data_char = Characteristic(
            uuids["data"], Characteristic.Properties.NOTIFY, Characteristic.READABLE, b"",
        )
        self.device.add_service(Service(uuids["service"], [self.command_char, self.data_char]))
        self.device.gatt_server.max_mtu = uuids["max_mtu"]
        self.device.on(self.device.EVENT_CONNECTION, self._on_connection)
        self.device.gatt_server.on("characteristic_subscription", self._on_subscription)
        self.connection = None
        self.command_notify = False
        self.data_notify = False
        self.powered = False
        self.connections_seen = 0
        self.last_disconnect_reason: int | None = None
        self._task: asyncio.Task | None = None
        self._send_lock = asyncio.Lock()
        # A restart after a disconnection can meet one from reset or power:
        # bumble's start_advertising must not run twice at once.
        self._advertising_lock = asyncio.Lock()
        self._background: set[asyncio.Task] = set()

    # --------------------------------------------------------------- life
    @property
    def mac(self) -> str:
        return self.profile.mac_text

    async def power_on(self) -> None:
        if not self.device.host.ready:
            await self.device.power_on()
        self.powered = True
        await self._advertise()

    async def _advertise(self) -> None:
        async with self._advertising_lock:
            if not self.powered or self.connection is not None:
                return
            await self.device.start_advertising(
                advertising_data=advertising_data(self.profile),
                advertising_interval_min=ADVERTISING_INTERVAL_MS,
                advertising_interval_max=ADVERTISING_INTERVAL_MS,
            )

    async def power_off(self) -> None:
        self.powered = False
        self.drop_link(REASON_POWER_OFF)
        async with self._advertising_lock:
            await self.device.stop_advertising()

    async def reset(self) -> None:
        """Back to the state the device started in: no faults, rate 1, its
        initial configuration, no link, powered and advertising."""
        self.faults.clear()
        self.faults.done.clear()
        self.streamer.set_rate(1.0, False)
        self.streamer.stats.clear()
        self.streamer.sent_by_stream.clear()
        self.state.reset()
        self.drop_link(REASON_REMOTE_USER)
        self.connections_seen = 0
        self.last_disconnect_reason = None
        await self.power_on()

    async def close(self) -> None:
        """Stop for good; lets bumble's pending HCI commands finish first."""
        self.powered = False
        self._stop_streaming()
        if self._background:
            await asyncio.wait(set(self._background), timeout=1.0)

    def drop_link(self, reason: int = REASON_TIMEOUT) -> bool:
        """End the link at the radio, as if the device went out of range."""
        return self.radio.drop_link(self.device, reason)

    def _spawn(self, coroutine) -> None:
        task = self.loop.create_task(coroutine)
        self._background.add(task)
        task.add_done_callback(self._background.discard)
        task.add_done_callback(_report_failure)

    def _on_connection(self, connection) -> None:
        self.connection = connection
        self.connections_seen += 1
        self.state.att_mtu = connection.att_mtu
        connection.on(connection.EVENT_DISCONNECTION, self._on_disconnection)
        connection.on(connection.EVENT_CONNECTION_ATT_MTU_UPDATE, self._on_mtu_update)

    def _on_mtu_update(self) -> None:
        if self.connection is not None:
            self.state.att_mtu = self.connection.att_mtu

    def _on_disconnection(self, reason: int) -> None:
        self.last_disconnect_reason = int(reason)
        self.connection = None
        self.command_notify = self.data_notify = False
        self.state.subscription = 0
        self.state.att_mtu = 23
        self._stop_streaming()
        self._spawn(self._advertise())

    # ------------------------------------------------------- subscription
    def _on_subscription(self, _bearer, characteristic, notify_enabled, _indicate) -> None:
        if characteristic is self.command_char:
            self.command_notify = notify_enabled
        elif characteristic is self.data_char:
            self.data_notify = notify_enabled
            streams = notify_enabled and (self.profile.chip == TVZ or self.state.subscription)
            if streams:
                self._start_streaming()
            else:
                self._stop_streaming()

    # ----------------------------------------------------------- commands
    def _on_command_write(self, _connection, value: bytes) -> None:
        data = bytes(value)
        code = data[0] if data else None
        fault = self.faults.take(streaming.COMMAND_FAULTS, command=code) if data else None
        if fault is not None and fault.type == "refuse":
            self.state.note_request(data, refused=True)
            if fault.code is not None:
                self._deliver(encode_response(fault.code, code))
            return
        reply = self.state.handle(data)
        if reply.response is not None:
            if fault is not None:
                self.loop.call_later(fault.seconds, self._deliver, reply.response)
            else:
                self._deliver(reply.response)
        if reply.effect is not None:
            self._apply(reply.effect)

    def _deliver(self, response: bytes) -> None:
        if self.connection is None:
            return
        if self.profile.chip == TVZ:
            if self.command_notify:
                self._notify(self.command_char, response[: self._payload_limit()])
        elif self.data_notify:
            self.streamer.queue_response(response)
            self._spawn(self._flush())

    def _apply(self, effect: str) -> None:
        if effect == "mask":
            if self.profile.chip == RFSTAR:
                if self.state.subscription and self.data_notify:
                    self._start_streaming()
                else:
                    self._stop_streaming()
            elif self.streamer.active:
                self._update_streaming()
        elif effect == "config":
            if self.streamer.active:
                self._update_streaming()
        elif effect == "power_off":
            self._spawn(self.power_off())
        elif effect == "reset":
            self.state.reset()
            self.drop_link(REASON_REMOTE_USER)

    # ---------------------------------------------------------- streaming
    def _mode(self) -> str:
        if self.profile.chip == RFSTAR:
            return streaming.UNIVERSAL
        return streaming.CONCAT if self.state.concat_frames else streaming.RAW

    def _start_streaming(self) -> None:
        self.streamer.mode = self._mode()
        self.streamer.start(self.loop.time(), self.state.stream_layouts())
        self._restart_task()

    def _update_streaming(self) -> None:
        self.streamer.mode = self._mode()
        self.streamer.update(self.loop.time(), self.state.stream_layouts())
        self._restart_task()

    def _stop_streaming(self) -> None:
        self.streamer.stop()
        if self._task is not None:
            self._task.cancel()
            self._task = None

    def _restart_task(self) -> None:
        if self._task is not None:
            self._task.cancel()
        self._task = self.loop.create_task(self._stream()) if self.streamer.active else None
        if self._task is not None:
            self._task.add_done_callback(_report_failure)

    def stall(self, seconds: float) -> dict:
        """Holds the data stream back for ``seconds``; what each stream made before still
        goes out, and is given back. The stream's task sleeps through the stall: cancelled
        mid-send, it would drop notifications already cut."""
        self.streamer.stall(self.loop.time(), seconds)
        return self.streamer.made()

    def set_rate(self, scale: float | None = None, flood: bool | None = None) -> None:
        self.streamer.set_rate(scale, flood)
        if self.streamer.active:
            now = self.loop.time()
            for cursor in self.streamer.cursors.values():
                cursor.rebase(now)
            self._restart_task()

    async def _stream(self) -> None:
        loop = self.loop
        streamer = self.streamer
        while streamer.active:
            streamer.produce(loop.time())
            await self._flush()
            if streamer.flood:
                await asyncio.sleep(0)
                continue
            wake = streamer.next_wakeup(loop.time())
            if wake is None:
                return
            await asyncio.sleep(max(wake - loop.time(), MIN_TICK))

    def _payload_limit(self) -> int:
        connection = self.connection
        return (connection.att_mtu if connection is not None else 23) - 3

    def _congested(self) -> bool:
        if self.radio.kit_backlog() > KIT_BACKLOG_LIMIT:
            return True
        connection = self.connection
        queue = connection.data_packet_queue if connection is not None else None
        return queue is not None and queue.pending > queue.max_in_flight

    async def _flush(self) -> None:
        async with self._send_lock:
            while self.streamer.has_output() and self.connection is not None:
                for note in self.streamer.take_notifications(self._payload_limit()):
                    while self._congested() and self.connection is not None:
                        await asyncio.sleep(0.001)
                    if not self.data_notify:
                        return
                    self._notify(self.data_char, note)

    def _notify(self, characteristic: Characteristic, value: bytes) -> None:
        connection = self.connection
        if connection is None:
            return
        pdu = ATT_NOTIFICATION + characteristic.handle.to_bytes(2, "little") + value
        self.device.host.send_l2cap_pdu(connection.handle, att.ATT_CID, pdu)

    # ------------------------------------------------------ link requests
    async def request_parameters(self, interval_min: float, interval_max: float,
                                 latency: int, timeout: float) -> dict:
        """Ask the central for new connection parameters through L2CAP, as the
        sensors do soon after connecting (intervals and time-out in ms)."""
        connection = self.connection
        if connection is None:
            raise RuntimeError("not connected")
        try:
            await self.device.update_connection_parameters(
                connection, interval_min, interval_max, latency, timeout, use_l2cap=True)
        except ConnectionParameterUpdateError as error:
            return {"result": "rejected", "code": int(error.error_code)}
        return {"result": "accepted"}

    def notify_unsolicited(self, which: str, value: bytes) -> bool:
        """A notification on a characteristic whether or not the central
        subscribed to it."""
        if self.connection is None:
            return False
        self._notify(self.command_char if which == "command" else self.data_char, value)
        return True

    # ------------------------------------------------------------- status
    def snapshot(self) -> dict:
        connection = self.connection
        parameters = getattr(connection, "parameters", None) if connection is not None else None
        return {
            "conn_params": None if parameters is None else {
                "interval": parameters.connection_interval,
                "latency": parameters.peripheral_latency,
                "timeout": parameters.supervision_timeout,
            },
            **self.state.snapshot(),
            "powered": self.powered,
            "connected": connection is not None,
            "connections": self.connections_seen,
            "last_disconnect_reason": self.last_disconnect_reason,
            "command_notify": self.command_notify,
            "data_notify": self.data_notify,
            "streaming": self.streamer.active,
            "framing": self._mode(),
            "active_streams": sorted(self.streamer.cursors),
            "rate_scale": self.streamer.scale,
            "flood": self.streamer.flood,
            "stalled": self.streamer.stall_until > self.loop.time(),
            "stats": dict(self.streamer.stats),
            "sent_by_stream": dict(self.streamer.sent_by_stream),
            "faults": self.faults.snapshot(),
            "offered_streams": [name for name in STREAM_BITS if self.state.has(name)],
        }


def _report_failure(task: asyncio.Task) -> None:
    if not task.cancelled() and task.exception() is not None:
        logger.error("device task failed", exc_info=task.exception())
