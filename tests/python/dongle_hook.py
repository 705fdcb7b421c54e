"""Test hook: virtual USB dongles, one per kit-side controller of the emulator.

There is no USB bus with dongles here. With this hook, a process's dongle
enumeration (``sensor.stickport.detect_usb_dongle_specs``, which the backend
choice and the hot-plug monitor look up at each call) answers with the
transports listed in a small JSON file, for example the emulator's
``tcp-client:127.0.0.1:PORT`` specs (``--kit-controllers N``). A test adds or
removes a dongle at run time by rewriting the file, which every process reads
anew at each enumeration. The hot-plug monitor is forced into polling mode:
libusb is said to lack hot-plug support.

Nothing here is part of the package; the shipped code is unchanged.

In-process use::

    dongles = VirtualDongles(tmp_path / "dongles.json", ["tcp-client:127.0.0.1:9000"])
    undo = install(dongles.path)

For processes the test starts (the BLE worker is spawned), the fixture
``virtual_dongles`` also sets ``CORVIX_TEST_DONGLE_FILE`` and puts
``os_ble_site/`` on ``PYTHONPATH``; its ``sitecustomize`` installs the hook at
interpreter start-up when that variable is set.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Callable, Iterable, Optional

import pytest

ENV_FILE = "CORVIX_TEST_DONGLE_FILE"
SITE_DIR = Path(__file__).resolve().with_name("os_ble_site")


class VirtualDongles:
    """The dongles a test has plugged in, kept in a file every process reads."""

    def __init__(self, path: os.PathLike | str, specs: Iterable[str] = ()) -> None:
        self.path = Path(path)
        self.set(specs)

    @property
    def specs(self) -> list[str]:
        return read_specs(self.path)

    def set(self, specs: Iterable[str]) -> None:
        scratch = self.path.with_suffix(".tmp")
        scratch.write_text(json.dumps(list(specs)))
        scratch.replace(self.path)  # readers see the old list or the new one, whole

    def plug(self, spec: str) -> None:
        if spec not in self.specs:
            self.set(self.specs + [spec])

    def unplug(self, spec: str) -> None:
        self.set([s for s in self.specs if s != spec])


def read_specs(path: Path) -> list[str]:
    try:
        return [str(spec) for spec in json.loads(path.read_text())]
    except (OSError, ValueError):
        return []


def install(path: os.PathLike | str) -> Callable[[], None]:
    """Make this process's enumeration answer from ``path``; returns the undo."""
    import sensor.stickport as stickport

    path = Path(path)

    def detect_usb_dongle_specs(context=None, with_topology=False):
        specs = read_specs(path)
        if with_topology:
            return specs, {spec: "virtual:" + spec for spec in specs}
        return specs

    saved = [(stickport, "detect_usb_dongle_specs", stickport.detect_usb_dongle_specs)]
    stickport.detect_usb_dongle_specs = detect_usb_dongle_specs
    try:
        import usb1
    except ImportError:
        usb1 = None
    if usb1 is not None:
        has_capability = usb1.hasCapability
        saved.append((usb1, "hasCapability", has_capability))
        usb1.hasCapability = (
            lambda capability: False if capability == usb1.CAP_HAS_HOTPLUG else has_capability(capability))

    def uninstall() -> None:
        for owner, name, original in reversed(saved):
            setattr(owner, name, original)

    return uninstall


def install_from_environment() -> Optional[Callable[[], None]]:
    path = os.environ.get(ENV_FILE, "").strip()
    return install(path) if path else None


@pytest.fixture
def virtual_dongles(monkeypatch, tmp_path):
    """Factory ``virtual_dongles(specs)`` -> VirtualDongles: this process and every
    Python process started after the call enumerate those transports as USB
    dongles. Undone when the test ends."""
    undo: list[Callable[[], None]] = []

    def use(specs: Iterable[str] = ()) -> VirtualDongles:
        dongles = VirtualDongles(tmp_path / f"dongles-{len(undo)}.json", specs)
        undo.append(install(dongles.path))
        monkeypatch.setenv(ENV_FILE, str(dongles.path))
        inherited = os.environ.get("PYTHONPATH", "")
        if str(SITE_DIR) not in inherited.split(os.pathsep):
            monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(SITE_DIR)] + ([inherited] if inherited else [])))
        return dongles

    yield use
    for step in reversed(undo):
        step()


def plug_for_processes(scratch: os.PathLike | str, specs: Iterable[str]) -> Callable[[], None]:
    """Outside pytest (benchmarks): this process and every Python process started after the
    call enumerate `specs` as USB dongles, and no backend is forced by the environment.
    Returns the undo of this process's hook."""
    dongles = VirtualDongles(Path(scratch) / "dongles.json", specs)
    os.environ[ENV_FILE] = str(dongles.path)
    os.environ["PYTHONPATH"] = os.pathsep.join([str(SITE_DIR), os.environ.get("PYTHONPATH", "")])
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT"):
        os.environ.pop(name, None)
    return install(dongles.path)
