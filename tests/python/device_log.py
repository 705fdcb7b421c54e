"""The ``device_log`` fixture: a device MAC with its own log file open, debug lines on.

``device_log.mac`` is the MAC to give the object under test; ``device_log.lines()``
closes the log and gives its lines as (level, message) pairs, the start-up banner left
out and the lines of an exception's trace joined to their message."""

import re
import types

import pytest

from sensor.scrivlet import Scrivlet

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[([^\]]*)\] \[[^\]]*\] (.*)$")
_macs = iter(range(1, 1 << 30))


@pytest.fixture
def device_log(tmp_path, monkeypatch):
    monkeypatch.setattr(Scrivlet, "_debug_enabled", True)
    mac = f"A0:00:00:{next(_macs):06X}"
    path = tmp_path / "device.txt"
    Scrivlet.enable_profile_log(mac, str(path))

    def lines():
        Scrivlet.disable_profile_log(mac)
        out = []
        for raw in path.read_text(encoding="utf-8").splitlines():
            m = LINE.match(raw)
            if m:
                out.append([m.group(1), m.group(2)])
            elif out:
                out[-1][1] += "\n" + raw
        return [(level, text) for level, text in out if not text.startswith("corvix version")]

    yield types.SimpleNamespace(mac=mac, lines=lines)
    Scrivlet.disable_profile_log(mac)
