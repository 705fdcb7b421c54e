"""The kit's log lines as the interpreter's logging receives them, for tests.

``kit_log`` collects every line of the common channel (loggers "corvix" and
"corvix_controller") with debug logging on; ``kit_log.lines()`` hands on what
the forwarder still holds and returns (level, logger, message) triples,
``kit_log.messages(level)`` only the messages, without the "[Stickport] " tag.
"""

from __future__ import annotations

import logging

import pytest

from sensor.scrivlet import Scrivlet


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record):
        self.records.append(record)


class KitLog:
    def __init__(self, handler: _Collect):
        self.handler = handler

    def lines(self) -> list[tuple[str, str, str]]:
        Scrivlet._sync_logging()
        return [(r.levelname, r.name, r.getMessage()) for r in self.handler.records]

    def messages(self, level: str | None = None, tag: str = "Stickport") -> list[str]:
        prefix = f"[{tag}] "
        return [message[len(prefix):] for lvl, _, message in self.lines()
                if message.startswith(prefix) and (level is None or lvl == level)]

    def clear(self) -> None:
        Scrivlet._sync_logging()
        self.handler.records.clear()


@pytest.fixture
def kit_log(monkeypatch):
    monkeypatch.setattr(Scrivlet, "_debug_enabled", True)
    handler = _Collect()
    loggers = [logging.getLogger(name) for name in ("corvix", "corvix_controller")]
    for logger in loggers:
        logger.addHandler(handler)
    Scrivlet._sync_logging()
    log = KitLog(handler)
    log.clear()
    yield log
    for logger in loggers:
        logger.removeHandler(handler)
    Scrivlet._sync_logging()
