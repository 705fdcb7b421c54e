"""The emulator: the virtual radio, the simulated devices and the control channel.

Control operations (``device`` is a device's position from 0, its MAC or its
name; every operation answers with a JSON value):

    ping                                  -> "pong"
    status [device]                       -> emulator status, or one device's
    fault device type [stream] [command] [after] [count] [code] [seconds]
        type: drop | duplicate | reorder  (next matching data packages)
              corrupt | split             (next frames / notifications; stream
                                           "response" for 0xAA response frames)
              refuse (answer with response code ``code``; null: no answer)
              delay  (answer ``seconds`` late)
        command: a code or a command name; refuse/delay without it hit any command
        count: how many times (-1: until cleared); after: let that many pass first
    clear_faults device [fault]           -> number of faults removed (fault: the id
                                             that "fault" answered; none: all)
    stall device seconds                  -> stops the data stream for a while; what
                                             was made before still goes out:
                                             {"stalled_for", "streams": {name:
                                             {"packages", "samples"}}}, what each
                                             stream made since its start
    rate device [scale] [flood]           -> package rate times ``scale``; flood:
                                             as fast as the link takes
    drop_link device [reason]             -> ends the link at the radio
    request_params device [interval_min] [interval_max] [latency] [timeout]
                                          -> the device asks the central for new
                                             connection parameters through L2CAP
                                             (ms; default 12.5, 25, 0, 3000):
                                             {"result": "accepted"|"rejected"}
    notify device [characteristic] value  -> a notification (value in hex) on
                                             "data" or "command", subscribed or not
    power device on                       -> power the device off or on
    set device [battery] [temperature]    -> changes what the device reports
    history device                        -> the requests the device received
    reset [device]                        -> faults cleared, rate 1, initial state,
                                             link dropped, powered and advertising
    shutdown                              -> stops the emulator
"""

from __future__ import annotations

import asyncio
import logging

from .control import ControlError, ControlServer
from .device import SimulatedDevice
from .protocol import Command
from .radio import REASON_TIMEOUT, Radio
from .state import DeviceProfile

logger = logging.getLogger(__name__)


class Emulator:
    def __init__(self, profiles: list[DeviceProfile], kit_controllers: int = 1) -> None:
        self.profiles = profiles
        self.kit_controllers = kit_controllers
        self.radio: Radio | None = None
        self.devices: list[SimulatedDevice] = []
        self.control_server: ControlServer | None = None
        self.transport_spec = ""
        self.control_address: tuple[str, int] | None = None
        self.stopped = asyncio.Event()

    async def start(self, transport: str, control: tuple[str, int] | None) -> dict:
        self.radio = Radio(self.kit_controllers)
        self.devices = [SimulatedDevice(profile, self.radio) for profile in self.profiles]
        for device in self.devices:
            await device.power_on()
        self.transport_spec = await self.radio.open_kit_transport(transport)
        if control is not None:
            self.control_server = ControlServer(self.control)
            self.control_address = await self.control_server.start(*control)
        return self.ready_info()

    def ready_info(self) -> dict:
        spec = self.transport_spec
        clients = [_client_spec(served) for served in (self.radio.transport_specs if self.radio else [])]
        return {
            "event": "ready",
            "transport": spec,
            "kit_transport": _client_spec(spec),
            "kit_transports": clients,
            "control": list(self.control_address) if self.control_address else None,
            "devices": [
                {"index": i, "name": d.profile.name, "mac": d.mac, "chip": d.profile.chip,
                 "kinds": list(d.profile.kinds)}
                for i, d in enumerate(self.devices)
            ],
        }

    async def close(self) -> None:
        if self.control_server is not None:
            await self.control_server.close()
        for device in self.devices:
            await device.close()
        if self.radio is not None:
            await self.radio.close()
        self.stopped.set()

    # ------------------------------------------------------------ control
    def find(self, selector) -> SimulatedDevice:
        if isinstance(selector, bool):
            raise ControlError("a device is chosen by position, MAC or name")
        if isinstance(selector, int):
            if 0 <= selector < len(self.devices):
                return self.devices[selector]
        elif isinstance(selector, str):
            for device in self.devices:
                if selector.upper() == device.mac or selector == device.profile.name:
                    return device
        raise ControlError(f"unknown device {selector!r}")

    async def control(self, request: dict) -> object:
        op = request.get("op")
        handler = getattr(self, f"_op_{op}", None) if isinstance(op, str) else None
        if handler is None:
            raise ControlError(f"unknown op {op!r}")
        return await handler(request)

    def _device(self, request: dict) -> SimulatedDevice:
        if "device" not in request:
            raise ControlError("this operation needs a device")
        return self.find(request["device"])

    async def _op_ping(self, _request: dict) -> str:
        return "pong"

    async def _op_status(self, request: dict) -> dict:
        if "device" in request:
            device = self._device(request)
            return {**device.snapshot(), "index": self.devices.index(device)}
        listener = self.radio.listener if self.radio else None
        return {
            **self.ready_info(),
            "event": "status",
            "kit_clients": listener.clients_seen if listener else None,
            "kit_attached": bool(listener and listener.current),
            "kit_backlog": self.radio.kit_backlog() if self.radio else 0,
            "kits": [
                {"transport": _client_spec(spec), "clients_seen": listener.clients_seen,
                 "attached": listener.current is not None, "backlog": listener.backlog()}
                for spec, listener in zip(self.radio.transport_specs, self.radio.listeners)
            ] if self.radio else [],
            "devices": [
                {**d.snapshot(), "index": i} for i, d in enumerate(self.devices)
            ],
        }

    async def _op_fault(self, request: dict) -> dict:
        device = self._device(request)
        command = request.get("command")
        if isinstance(command, str):
            try:
                command = Command[command]
            except KeyError:
                raise ControlError(f"unknown command {command!r}") from None
        params = {key: request[key] for key in ("stream", "after", "count", "code", "seconds")
                  if key in request}
        stream = params.get("stream")
        if stream is not None and stream != "response" and stream not in _stream_names(device):
            raise ControlError(
                f"device {device.profile.name} has no stream {stream!r}; "
                f"it has {', '.join(_stream_names(device))}"
            )
        try:
            fault = device.faults.add(request.get("type"), command=command, **params)
        except (TypeError, ValueError) as error:
            raise ControlError(str(error)) from None
        return fault.to_dict()

    async def _op_clear_faults(self, request: dict) -> int:
        # Not "id": that key is the request's own, echoed in the reply.
        return self._device(request).faults.clear(request.get("fault"))

    async def _op_stall(self, request: dict) -> dict:
        device = self._device(request)
        seconds = request.get("seconds")
        if not isinstance(seconds, (int, float)) or not seconds > 0:
            raise ControlError("stall needs seconds > 0")
        return {"stalled_for": seconds, "streams": device.stall(float(seconds))}

    async def _op_rate(self, request: dict) -> dict:
        device = self._device(request)
        scale, flood = request.get("scale"), request.get("flood")
        if scale is not None and (not isinstance(scale, (int, float)) or not scale > 0):
            raise ControlError("scale must be a number > 0")
        device.set_rate(scale, flood)
        return {"scale": device.streamer.scale, "flood": device.streamer.flood}

    async def _op_drop_link(self, request: dict) -> bool:
        reason = request.get("reason", REASON_TIMEOUT)
        if not isinstance(reason, int) or not 0 < reason < 256:
            raise ControlError("reason must be an HCI error code from 1 to 255")
        return self._device(request).drop_link(reason)

    async def _op_request_params(self, request: dict) -> dict:
        device = self._device(request)
        values = []
        for key, default in (("interval_min", 12.5), ("interval_max", 25.0), ("latency", 0),
                             ("timeout", 3000.0)):
            value = request.get(key, default)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                raise ControlError(f"{key} must be a number >= 0")
            values.append(value)
        try:
            return await asyncio.wait_for(device.request_parameters(*values), 5.0)
        except (RuntimeError, asyncio.TimeoutError) as error:
            raise ControlError(f"no answer to the parameter request: {error or 'timed out'}") from None

    async def _op_notify(self, request: dict) -> bool:
        device = self._device(request)
        which = request.get("characteristic", "data")
        if which not in ("data", "command"):
            raise ControlError("characteristic is data or command")
        try:
            value = bytes.fromhex(request.get("value", ""))
        except (TypeError, ValueError):
            raise ControlError("value must be hex text") from None
        return device.notify_unsolicited(which, value)

    async def _op_power(self, request: dict) -> bool:
        device = self._device(request)
        if request.get("on", True):
            await device.power_on()
        else:
            await device.power_off()
        return device.powered

    async def _op_set(self, request: dict) -> dict:
        device = self._device(request)
        for key in ("battery", "temperature"):
            if key in request:
                value = request[key]
                if not isinstance(value, int) or not 0 <= value <= 255:
                    raise ControlError(f"{key} must be 0 to 255")
                setattr(device.state, key, value)
        return {"battery": device.state.battery, "temperature": device.state.temperature}

    async def _op_reset(self, request: dict) -> int:
        devices = [self._device(request)] if "device" in request else self.devices
        for device in devices:
            await device.reset()
        return len(devices)

    async def _op_history(self, request: dict) -> list:
        return list(self._device(request).state.history)

    async def _op_shutdown(self, _request: dict) -> bool:
        asyncio.get_running_loop().call_later(0.05, self.stopped.set)
        return True


def _client_spec(spec: str) -> str | None:
    """What a kit host opens to reach a controller served on ``spec``."""
    if spec.startswith("tcp-server:"):
        return spec.replace("tcp-server:", "tcp-client:", 1)
    return None


def _stream_names(device: SimulatedDevice) -> list[str]:
    return [layout.name for layout in device.state.all_layouts()]
