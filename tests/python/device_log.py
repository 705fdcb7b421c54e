"""The ``device_log`` fixture: a device MAC with its own log file open, debug lines on.

``device_log.mac`` is the MAC to give the object under test; ``device_log.lines()``
closes the log and gives its lines as (level, message) pairs, the start-up banner left
out and the lines of an exception's trace joined to their message; ``lines(timed=True)``
gives (seconds since the epoch, level, message) triples. ``device_log.open(mac)`` opens
the log of another MAC (a device's own, say) and returns the same kind of object."""

import datetime
import re
import types

import pytest

from sensor.scrivlet import Scrivlet

LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[([^\]]*)\] \[[^\]]*\] (.*)$")
_macs = iter(range(1, 1 << 30))


def _open(mac, path, opened):
    # What an earlier test logged for this MAC waits in its buffer for a log to open: it
    # goes to a file of its own, so that the log holds this test's lines only.
    Scrivlet.enable_profile_log(mac, str(path.with_name(path.stem + "-earlier.txt")))
    Scrivlet.disable_profile_log(mac)
    Scrivlet.enable_profile_log(mac, str(path))
    opened.append(mac)

    def lines(timed=False):
        Scrivlet.disable_profile_log(mac)
        out = []
        for raw in path.read_text(encoding="utf-8").splitlines():
            m = LINE.match(raw)
            if m:
                out.append([m.group(1), m.group(2), m.group(3)])
            elif out:
                out[-1][2] += "\n" + raw
        out = [line for line in out if not line[2].startswith("corvix version")]
        if not timed:
            return [(level, text) for _, level, text in out]
        return [(datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp(), level, text)
                for stamp, level, text in out]

    return types.SimpleNamespace(mac=mac, lines=lines)


@pytest.fixture
def device_log(tmp_path, monkeypatch):
    monkeypatch.setattr(Scrivlet, "_debug_enabled", True)
    opened = []
    log = _open(f"A0:00:00:{next(_macs):06X}", tmp_path / "device.txt", opened)
    log.open = lambda mac: _open(mac, tmp_path / f"device-{len(opened)}.txt", opened)
    yield log
    for mac in opened:
        Scrivlet.disable_profile_log(mac)
