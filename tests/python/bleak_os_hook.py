"""Test hook: bleak's default (operating-system) backend on a bumble link.

There is no Bluetooth adapter here, so the kit's operating-system path cannot
reach a device. With this hook, every ``BleakScanner`` and ``BleakClient`` made
without ``backend=`` runs on the bumble companion instead, over one given
transport (for example the emulator's controller, "tcp-client:127.0.0.1:PORT").
Like an operating system's Bluetooth service, one bumble host on a thread of
its own serves all of them at once: several connections, scans beside them,
calls from any event loop, and callbacks delivered on the loop of the caller.
Links exchange the ATT MTU up to 517 on connect, as the usual stacks do.

Nothing here is part of the package; the shipped code is unchanged.

In-process use::

    uninstall = install("tcp-client:127.0.0.1:9000")

For processes the test starts (the BLE worker is spawned), the fixture
``os_ble_backend`` also sets ``CORVIX_TEST_OS_BLE_TRANSPORT`` and puts
``os_ble_site/`` on ``PYTHONPATH``; its ``sitecustomize`` installs the hook at
interpreter start-up when that variable is set.
"""

from __future__ import annotations

import asyncio
import os
import threading
from pathlib import Path
from typing import Any, Callable, Optional

import bleak
import bleak.backends.client
import bleak.backends.scanner
import pytest
from sensor.bleak_bumble import (
    BumbleTransportCfg,
    _is_lost,
    close_transport_quietly,
    new_device,
    open_cfg_transport,
)
from sensor.bleak_bumble.client import BleakClientBumble
from sensor.bleak_bumble.scanner import BleakScannerBumble

ENV_TRANSPORT = "CORVIX_TEST_OS_BLE_TRANSPORT"
ENV_ATT_MTU = "CORVIX_TEST_OS_BLE_ATT_MTU"
SITE_DIR = Path(__file__).resolve().with_name("os_ble_site")
DEFAULT_ATT_MTU = 517


class SharedStack:
    """One bumble host, on its own thread and loop, shared by every bleak object."""

    def __init__(self, spec: str, att_mtu: int = DEFAULT_ATT_MTU) -> None:
        self.cfg = BumbleTransportCfg.from_spec(spec)
        self.att_mtu = att_mtu
        self.loop = asyncio.new_event_loop()
        self.device: Any = None
        self._transport: Any = None
        self._scanners: dict[BleakScannerBumble, asyncio.AbstractEventLoop] = {}
        self._open_lock = asyncio.Lock()
        # bumble allows one pending LE connection per device.
        self._connect_lock = asyncio.Lock()
        self._thread = threading.Thread(
            target=self.loop.run_forever, name=f"os-ble {spec}", daemon=True
        )
        self._thread.start()

    async def call(self, coro) -> Any:
        """Run ``coro`` on the stack's loop and await it from the caller's;
        cancelling the caller cancels it there."""
        if asyncio.get_running_loop() is self.loop:
            return await coro
        return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coro, self.loop))

    async def ensure_open(self) -> Any:
        async with self._open_lock:
            if self.device is not None and _is_lost(self._transport):
                await self._shut()
            if self.device is None:
                transport = await open_cfg_transport(self.cfg, shared=False)
                try:
                    device = new_device(transport, str(self.cfg))
                    await device.power_on()
                except BaseException:
                    await close_transport_quietly(transport)
                    raise
                device.on(device.EVENT_ADVERTISEMENT, self._advertisement)
                self._transport, self.device = transport, device
        return self.device

    async def serialized_connect(self, coro) -> Any:
        async with self._connect_lock:
            return await coro

    async def add_scanner(self, scanner: BleakScannerBumble, loop: asyncio.AbstractEventLoop) -> Any:
        device = await self.ensure_open()
        self._scanners[scanner] = loop
        if not device.is_scanning:
            await device.start_scanning(active=True)
        return device

    async def remove_scanner(self, scanner: BleakScannerBumble) -> None:
        self._scanners.pop(scanner, None)
        if not self._scanners and self.device is not None and self.device.is_scanning:
            await self.device.stop_scanning()

    def _advertisement(self, advertisement: Any) -> None:
        for scanner, loop in list(self._scanners.items()):
            if not loop.is_closed():
                loop.call_soon_threadsafe(scanner.on_advertisement, advertisement)

    async def _shut(self) -> None:
        transport, self._transport, self.device = self._transport, None, None
        if transport is not None:
            await close_transport_quietly(transport)

    def close(self) -> None:
        if self.loop.is_closed():
            return
        try:
            asyncio.run_coroutine_threadsafe(self._shut(), self.loop).result(5.0)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(5.0)
            if not self._thread.is_alive():
                self.loop.close()


class _OsScanner(BleakScannerBumble):
    _stack: SharedStack

    def __init__(
        self, detection_callback=None, service_uuids=None, scanning_mode="active", **kwargs: Any
    ) -> None:
        kwargs.update(cfg=self._stack.cfg, host_mode=False)
        super().__init__(detection_callback, service_uuids, scanning_mode, **kwargs)

    async def start(self) -> None:
        if self._dev is None:
            self.seen_devices = {}
            loop = asyncio.get_running_loop()
            self._dev = await self._stack.call(self._stack.add_scanner(self, loop))

    async def stop(self) -> None:
        if self._dev is not None:
            self._dev = None
            await self._stack.call(self._stack.remove_scanner(self))


class _OsClient(BleakClientBumble):
    _stack: SharedStack

    def __init__(self, address_or_ble_device: Any, **kwargs: Any) -> None:
        self._owner_callback: Optional[Callable[[], None]] = kwargs.pop("disconnected_callback", None)
        self._owner_loop: Optional[asyncio.AbstractEventLoop] = None
        kwargs.update(cfg=self._stack.cfg, host_mode=False, att_mtu=self._stack.att_mtu)
        super().__init__(address_or_ble_device, disconnected_callback=self._post_disconnected, **kwargs)

    def set_disconnected_callback(self, callback: Optional[Callable[[], None]], **kwargs: Any) -> None:
        self._owner_callback = callback

    def _post_disconnected(self) -> None:
        callback, loop = self._owner_callback, self._owner_loop
        if callback is not None and loop is not None and not loop.is_closed():
            loop.call_soon_threadsafe(callback)

    async def _start_device(self) -> Any:
        self._dev = await self._stack.ensure_open()
        return self._dev

    async def _close_transport(self) -> None:
        self._dev = None  # the stack's transport outlives every link

    async def connect(self, pair: bool = False, **kwargs: Any) -> None:
        self._owner_loop = asyncio.get_running_loop()
        await self._stack.call(self._stack.serialized_connect(super().connect(pair, **kwargs)))

    async def disconnect(self) -> None:
        await self._stack.call(super().disconnect())

    async def get_services(self, **kwargs: Any) -> Any:
        return await self._stack.call(super().get_services(**kwargs))

    async def pair(self, *args: Any, **kwargs: Any) -> None:
        await self._stack.call(super().pair(*args, **kwargs))

    async def read_gatt_char(self, *args: Any, **kwargs: Any) -> bytearray:
        return await self._stack.call(super().read_gatt_char(*args, **kwargs))

    async def read_gatt_descriptor(self, *args: Any, **kwargs: Any) -> bytearray:
        return await self._stack.call(super().read_gatt_descriptor(*args, **kwargs))

    async def write_gatt_char(self, *args: Any, **kwargs: Any) -> None:
        await self._stack.call(super().write_gatt_char(*args, **kwargs))

    async def write_gatt_descriptor(self, *args: Any, **kwargs: Any) -> None:
        await self._stack.call(super().write_gatt_descriptor(*args, **kwargs))

    async def start_notify(
        self, characteristic: Any, callback: Callable[[bytearray], None], **kwargs: Any
    ) -> None:
        loop = asyncio.get_running_loop()

        def deliver(data: bytearray) -> None:
            if not loop.is_closed():
                loop.call_soon_threadsafe(callback, data)

        await self._stack.call(super().start_notify(characteristic, deliver, **kwargs))

    async def stop_notify(self, characteristic: Any, **kwargs: Any) -> None:
        await self._stack.call(super().stop_notify(characteristic, **kwargs))


_SELECTORS = (
    (bleak, "get_platform_scanner_backend_type"),
    (bleak, "get_platform_client_backend_type"),
    (bleak.backends.scanner, "get_platform_scanner_backend_type"),
    (bleak.backends.client, "get_platform_client_backend_type"),
)


def install(spec: str, *, att_mtu: int = DEFAULT_ATT_MTU) -> Callable[[], None]:
    """Make bleak's default backend the companion over ``spec``; returns the undo."""
    stack = SharedStack(spec, att_mtu)
    scanner_class = type("BleakScannerOsBumble", (_OsScanner,), {"_stack": stack})
    client_class = type("BleakClientOsBumble", (_OsClient,), {"_stack": stack})
    replacements = {
        "get_platform_scanner_backend_type": lambda: (scanner_class, scanner_class.__name__),
        "get_platform_client_backend_type": lambda: (client_class, client_class.__name__),
    }
    saved = [(module, name, getattr(module, name)) for module, name in _SELECTORS]
    for module, name in _SELECTORS:
        setattr(module, name, replacements[name])

    def uninstall() -> None:
        for module, name, original in saved:
            setattr(module, name, original)
        stack.close()

    return uninstall


def install_from_environment() -> Optional[Callable[[], None]]:
    spec = os.environ.get(ENV_TRANSPORT, "").strip()
    if not spec:
        return None
    return install(spec, att_mtu=int(os.environ.get(ENV_ATT_MTU) or DEFAULT_ATT_MTU))


@pytest.fixture
def os_ble_backend(monkeypatch):
    """Factory ``os_ble_backend(spec, att_mtu=517)``: bleak's default backend runs
    over ``spec`` in this process and in every Python process started after the
    call (through ``sitecustomize``). Undone when the test ends."""
    undo: list[Callable[[], None]] = []

    def use(spec: str, *, att_mtu: int = DEFAULT_ATT_MTU) -> None:
        undo.append(install(spec, att_mtu=att_mtu))
        monkeypatch.setenv(ENV_TRANSPORT, spec)
        monkeypatch.setenv(ENV_ATT_MTU, str(att_mtu))
        inherited = os.environ.get("PYTHONPATH")
        monkeypatch.setenv(
            "PYTHONPATH", os.pathsep.join([str(SITE_DIR)] + ([inherited] if inherited else []))
        )

    yield use
    for step in reversed(undo):
        step()
