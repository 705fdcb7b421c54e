"""bleak scanner backend on the bumble host stack."""

from __future__ import annotations

import logging
import uuid as _uuid
from typing import Any, Literal, Optional

from bleak.backends.scanner import (
    AdvertisementData,
    AdvertisementDataCallback,
    BaseBleakScanner,
)
from bumble.core import UUID, AdvertisingData
from bumble.device import Advertisement, Device

from . import (
    BumbleTransportCfg,
    as_transport_cfg,
    close_transport_quietly,
    TransportUser,
    remember_address,
)

logger = logging.getLogger(__name__)

_T = AdvertisingData.Type
_SERVICE_UUID_LISTS = (
    _T.INCOMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS,
    _T.COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS,
    _T.INCOMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS,
    _T.COMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS,
    _T.INCOMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS,
    _T.COMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS,
)
_SERVICE_DATA = (
    _T.SERVICE_DATA_16_BIT_UUID,
    _T.SERVICE_DATA_32_BIT_UUID,
    _T.SERVICE_DATA_128_BIT_UUID,
)


def uuid_text(uuid: UUID) -> str:
    """The full 128-bit lower-case form bleak uses for every UUID."""
    return str(_uuid.UUID(bytes=bytes(reversed(uuid.to_bytes(force_128=True)))))


def _signed_byte(value: int) -> int:
    return value - 256 if value > 127 else value


def advertisement_data(
    advertisement: Advertisement, previous: Optional[AdvertisementData] = None
) -> AdvertisementData:
    """bleak's view of one advertisement, merged into what the device sent before
    (advertising and scan-response PDUs each carry part of the fields)."""
    data = advertisement.data
    name = data.get(_T.COMPLETE_LOCAL_NAME) or data.get(_T.SHORTENED_LOCAL_NAME)

    service_uuids: list[str] = list(previous.service_uuids) if previous else []
    for list_type in _SERVICE_UUID_LISTS:
        for uuids in data.get_all(list_type):
            for uuid in uuids:
                text = uuid_text(uuid)
                if text not in service_uuids:
                    service_uuids.append(text)

    service_data: dict[str, bytes] = dict(previous.service_data) if previous else {}
    for data_type in _SERVICE_DATA:
        for uuid, payload in data.get_all(data_type):
            service_data[uuid_text(uuid)] = bytes(payload)

    manufacturer_data: dict[int, bytes] = dict(previous.manufacturer_data) if previous else {}
    for company, payload in data.get_all(_T.MANUFACTURER_SPECIFIC_DATA):
        manufacturer_data[company] = bytes(payload)

    # Only the advertised TX Power Level field counts, as on bleak's other backends.
    tx_power = data.get(_T.TX_POWER_LEVEL)
    if tx_power is not None:
        tx_power = _signed_byte(tx_power)
    elif previous is not None:
        tx_power = previous.tx_power

    return AdvertisementData(
        local_name=name or (previous.local_name if previous else None),
        manufacturer_data=manufacturer_data,
        service_data=service_data,
        service_uuids=service_uuids,
        tx_power=tx_power,
        rssi=advertisement.rssi,
        platform_data=(advertisement,),
    )


class BleakScannerBumble(TransportUser, BaseBleakScanner):
    """Scans through a bumble device over the transport that ``cfg`` names.

    bleak builds it as ``(detection_callback, service_uuids, scanning_mode,
    bluez=..., cb=..., cfg=..., host_mode=...)``; other keywords are ignored.
    ``_dev`` is the bumble device while scanning, None otherwise.
    """

    def __init__(
        self,
        detection_callback: Optional[AdvertisementDataCallback] = None,
        service_uuids: Optional[list[str]] = None,
        scanning_mode: Literal["active", "passive"] = "active",
        *,
        cfg: BumbleTransportCfg | str | None = None,
        host_mode: bool = True,
        **kwargs: Any,
    ) -> None:
        super().__init__(detection_callback, service_uuids)
        self._cfg = as_transport_cfg(cfg)
        self._host_mode = bool(host_mode)
        self._scanning_mode = scanning_mode
        self._dev: Optional[Device] = None
        self._transport: Any = None  # private transport (host_mode false)

    async def _start_device(self) -> Device:
        device = await self._new_device()
        await device.power_on()
        return device

    async def start(self) -> None:
        if self._dev is not None:
            return
        self.seen_devices = {}
        device = None
        try:
            device = await self._start_device()
            device.on(Device.EVENT_ADVERTISEMENT, self._advertisement_received)
            await device.start_scanning(active=self._scanning_mode != "passive")
        except BaseException:
            if device is not None:
                device.remove_listener(Device.EVENT_ADVERTISEMENT, self._advertisement_received)
            await self._release_transport()
            raise
        self._dev = device
        logger.debug("scanning via %s", self._cfg)

    async def stop(self) -> None:
        device = self._dev
        if device is None:
            return
        try:
            await device.stop_scanning()
            await device.power_off()
        finally:
            device.remove_listener(Device.EVENT_ADVERTISEMENT, self._advertisement_received)
            self._dev = None
            await self._release_transport()
        logger.debug("scan stopped via %s", self._cfg)

    async def _release_transport(self) -> None:
        transport, self._transport = self._transport, None
        if transport is not None:
            await close_transport_quietly(transport)

    def _advertisement_received(self, advertisement: Advertisement) -> None:
        # Looked up on the class at each report, so a replaced handler takes effect.
        self.on_advertisement(advertisement)

    def on_advertisement(self, advertisement: Advertisement) -> None:
        """Fold one advertisement into ``seen_devices`` and tell the callbacks."""
        address = str(advertisement.address)
        remember_address(advertisement.address)
        previous = self.seen_devices.get(address)
        adv = advertisement_data(advertisement, previous[1] if previous else None)
        if not self.is_allowed_uuid(adv.service_uuids):
            return
        device = self.create_or_update_device(address, address, adv.local_name, advertisement, adv)
        self.call_detection_callbacks(device, adv)
