"""Simulated BLE biosignal sensors for testing the kit without hardware.

Run ``python -m tools.emulator --help`` from the repository root, with the
development requirements (requirements-dev.txt: bumble, and numpy for the sample
values) installed. The package is built in layers, each usable alone:

- ``protocol``: codes, checksums, records, request/response and frame layouts;
- ``packages``: the deterministic sample values and every data package layout;
- ``state``: a device's identity, configuration and command answers;
- ``streaming``: stream scheduling, faults, framing and packing into notifications;
- ``radio``: bumble controllers on a software link and the kit's transport;
- ``device``: one device's advertising, GATT server and streaming task;
- ``control``: the JSON-lines control channel;
- ``app`` and ``__main__``: the emulator and its command line.

It is written from the device protocol, not from the kit, and imports nothing
of the kit, so the two check each other.
"""

from .packages import gesture_values, impedance_values, sample_value

__all__ = ["sample_value", "impedance_values", "gesture_values"]
