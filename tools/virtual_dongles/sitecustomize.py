"""Start-up hook of the demo's processes: virtual USB Bluetooth dongles.

There is no USB bus with dongles where the demo runs against the simulated sensor. When
CORVIX_DEMO_DONGLES lists transports (comma-separated, for example the simulated sensor's
``tcp-client:127.0.0.1:PORT`` specs), the kit's dongle enumeration in this process answers
with them, as if that many dongles were plugged in, and the hot-plug monitor polls instead
of waiting for USB events. The demo puts this directory on PYTHONPATH, so the BLE worker
that the kit spawns starts with the hook. Nothing here is part of the package; a
sitecustomize that this one shadows still runs first.
"""

import importlib.machinery
import importlib.util
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
_VARIABLE = "CORVIX_DEMO_DONGLES"


def _run_shadowed_sitecustomize() -> None:
    others = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]
    spec = importlib.machinery.PathFinder.find_spec("sitecustomize", others)
    if spec is not None and spec.loader is not None:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)


def _install(specs: list) -> None:
    import sensor.stickport as stickport

    def detect_usb_dongle_specs(context=None, with_topology=False):
        if with_topology:
            return list(specs), {spec: "virtual:" + spec for spec in specs}
        return list(specs)

    stickport.detect_usb_dongle_specs = detect_usb_dongle_specs
    try:
        import usb1
    except ImportError:
        return
    has_capability = usb1.hasCapability
    usb1.hasCapability = lambda capability: False if capability == usb1.CAP_HAS_HOTPLUG else has_capability(capability)


_run_shadowed_sitecustomize()
_specs = [s.strip() for s in os.environ.get(_VARIABLE, "").split(",") if s.strip()]
if _specs:
    try:
        _install(_specs)
    except Exception as error:  # the process must still start; without the hook it finds no dongle
        print(f"virtual_dongles: hook not installed: {error!r}", file=sys.stderr)
