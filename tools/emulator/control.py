"""Line-based JSON control channel on loopback.

Each request is one JSON object on one line, each reply one JSON object on
one line, in order:

    {"id": 7, "op": "fault", "device": 0, "type": "drop", "stream": "eeg"}
    {"id": 7, "ok": true, "result": {"id": 1, "type": "drop", ...}}
    {"id": 8, "ok": false, "error": "unknown device 'X'"}

``id`` is optional and echoed. The operations are those of ``Emulator.control``.
"""

from __future__ import annotations

import asyncio
import json
import logging
from typing import Awaitable, Callable

logger = logging.getLogger(__name__)

MAX_LINE = 64 * 1024

Handler = Callable[[dict], Awaitable[object]]


class ControlError(Exception):
    """A request that cannot be carried out; its text goes back to the caller."""


class ControlServer:
    def __init__(self, handler: Handler) -> None:
        self.handler = handler
        self.server: asyncio.base_events.Server | None = None
        self._clients: set[asyncio.Task] = set()

    async def start(self, host: str, port: int) -> tuple[str, int]:
        self.server = await asyncio.start_server(self._serve, host, port, limit=MAX_LINE)
        return self.server.sockets[0].getsockname()[:2]

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        self._clients.add(task)
        try:
            while True:
                try:
                    line = await reader.readline()
                except (ValueError, asyncio.LimitOverrunError):
                    writer.write(_encode({"ok": False, "error": "request line too long"}))
                    break
                if not line:
                    break
                if not line.strip():
                    continue
                writer.write(_encode(await self.reply(line)))
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            self._clients.discard(task)
            writer.close()

    async def reply(self, line: bytes) -> dict:
        try:
            request = json.loads(line)
        except (ValueError, UnicodeDecodeError) as error:
            return {"ok": False, "error": f"not JSON: {error}"}
        if not isinstance(request, dict):
            return {"ok": False, "error": "a request is a JSON object"}
        reply = {"id": request.get("id")} if "id" in request else {}
        try:
            reply.update(ok=True, result=await self.handler(request))
        except ControlError as error:
            reply.update(ok=False, error=str(error))
        except Exception as error:  # a bad request must not end the emulator
            logger.exception("control request failed")
            reply.update(ok=False, error=f"{type(error).__name__}: {error}")
        return reply

    async def close(self) -> None:
        if self.server is not None:
            self.server.close()
            for task in list(self._clients):
                task.cancel()
            await self.server.wait_closed()


def _encode(reply: dict) -> bytes:
    return (json.dumps(reply, default=_jsonable) + "\n").encode()


def _jsonable(value):
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    if isinstance(value, (set, tuple)):
        return list(value)
    return str(value)


class ControlClient:
    """Blocking client of the control channel, for tests and scripts."""

    def __init__(self, host: str, port: int, timeout: float = 10.0) -> None:
        import socket

        self._socket = socket.create_connection((host, port), timeout=timeout)
        self._file = self._socket.makefile("rwb")
        self._next_id = 0

    def call(self, op: str, **params) -> object:
        self._next_id += 1
        request = {"id": self._next_id, "op": op, **params}
        self._file.write((json.dumps(request) + "\n").encode())
        self._file.flush()
        line = self._file.readline()
        if not line:
            raise ConnectionError("control channel closed")
        reply = json.loads(line)
        if not reply.get("ok"):
            raise ControlError(reply.get("error", "request failed"))
        return reply.get("result")

    def close(self) -> None:
        try:
            self._file.close()
        finally:
            self._socket.close()

    def __enter__(self) -> "ControlClient":
        return self

    def __exit__(self, *_exc) -> None:
        self.close()
