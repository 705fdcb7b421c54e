"""Stream scheduling, faults and framing of one device's data characteristic.

The ``Streamer`` decides which packages are due (from each stream's package
rate times the device's rate scale, or as many as the link takes when
flooding), applies the package faults (drop, duplicate, reorder), frames the
packages (one package per notification, concatenated frames with CRC-8, or
universal-stream frames with CRC-16 that also carry command responses),
applies the frame faults (corrupt a checksum) and packs frames into
notifications no longer than the link allows (split a frame on request). It
works on plain bytes and a clock value passed in; nothing here touches
Bluetooth or asyncio.
"""

from __future__ import annotations

import collections
import dataclasses
import itertools

from . import packages as pk
from .protocol import (
    UNIVERSAL_RESPONSE_START,
    ResponseCode,
    concat_frame,
    universal_frame,
)

RAW = "raw"  # one package per notification
CONCAT = "concat"  # concatenated frames 0x55, length, payload, CRC-8
UNIVERSAL = "universal"  # frames 0x55 data / 0xAA response with CRC-16/MODBUS

PACKAGE_FAULTS = ("drop", "duplicate", "reorder")
FRAME_FAULTS = ("corrupt", "split")
COMMAND_FAULTS = ("refuse", "delay")
FAULT_TYPES = PACKAGE_FAULTS + FRAME_FAULTS + COMMAND_FAULTS
RESPONSE_STREAM = "response"

# Packages one stream may owe before the schedule gives up catching up.
MAX_CATCH_UP = 64
# Packages per stream per call while flooding.
FLOOD_BATCH = 8
DONE_FAULTS_KEPT = 64


@dataclasses.dataclass
class Fault:
    """One requested fault. ``count`` -1 means until cleared; ``after`` lets
    that many matching packages (or commands, or notifications) pass first."""

    id: int
    type: str
    stream: str | None = None
    command: int | None = None
    after: int = 0
    count: int = 1
    code: int | None = ResponseCode.FAILED
    seconds: float = 0.0
    applied: int = 0

    def to_dict(self) -> dict:
        data = dataclasses.asdict(self)
        if self.type != "refuse":
            data.pop("code")
        if self.type != "delay":
            data.pop("seconds")
        return data


class FaultBook:
    """Pending faults of one device, consumed in the order they were added."""

    def __init__(self) -> None:
        self._ids = itertools.count(1)
        self.active: list[Fault] = []
        self.done: collections.deque[Fault] = collections.deque(maxlen=DONE_FAULTS_KEPT)

    def add(self, type: str, *, stream: str | None = None, command: int | None = None,
            after: int = 0, count: int = 1, code: int | None = ResponseCode.FAILED,
            seconds: float = 0.0) -> Fault:
        if type not in FAULT_TYPES:
            raise ValueError(f"unknown fault {type!r}; known: {', '.join(FAULT_TYPES)}")
        if not isinstance(after, int) or after < 0:
            raise ValueError("after must be a whole number >= 0")
        if not isinstance(count, int) or (count < 1 and count != -1):
            raise ValueError("count must be a whole number >= 1, or -1 for until cleared")
        if type in COMMAND_FAULTS:
            if command is not None and not 0 <= command <= 0xFF:
                raise ValueError("command must be a code from 0 to 255")
            stream = None
        elif command is not None:
            raise ValueError(f"a {type} fault takes a stream, not a command")
        if type == "delay" and not seconds > 0:
            raise ValueError("a delay needs seconds > 0")
        if type == "refuse" and code is not None and not 0 <= code <= 0xFF:
            raise ValueError("code must be a response code from 0 to 255, or null")
        if stream == RESPONSE_STREAM and type not in FRAME_FAULTS:
            raise ValueError(f"stream {RESPONSE_STREAM!r} takes only corrupt or split")
        fault = Fault(next(self._ids), type, stream, command, after, count, code,
                      float(seconds))
        self.active.append(fault)
        return fault

    def take(self, types: tuple[str, ...], stream: str | None = None,
             command: int | None = None) -> Fault | None:
        """The first fault of ``types`` that matches and is due, consumed once."""
        for fault in self.active:
            if fault.type not in types:
                continue
            if fault.type in COMMAND_FAULTS:
                if fault.command is not None and fault.command != command:
                    continue
            elif fault.stream is None:
                if stream == RESPONSE_STREAM:
                    continue
            elif fault.stream != stream:
                continue
            if fault.after:
                fault.after -= 1
                continue
            fault.applied += 1
            if fault.count != -1:
                fault.count -= 1
                if fault.count == 0:
                    self.active.remove(fault)
                    self.done.append(fault)
            return fault
        return None

    def clear(self, fault_id: int | None = None) -> int:
        kept = [f for f in self.active if fault_id is not None and f.id != fault_id]
        removed = len(self.active) - len(kept)
        self.done.extend(f for f in self.active if f not in kept)
        self.active = kept
        return removed

    def snapshot(self) -> dict:
        return {"active": [f.to_dict() for f in self.active],
                "done": [f.to_dict() for f in self.done]}


@dataclasses.dataclass
class _Cursor:
    layout: pk.StreamLayout
    count: int = 0
    base_time: float = 0.0
    base_count: int = 0

    def rebase(self, now: float) -> None:
        self.base_time = now
        self.base_count = self.count


@dataclasses.dataclass
class _Piece:
    data: bytes
    stream: str
    whole: bool  # must travel alone in one notification (one-package mode)


class Streamer:
    """Packages due, with faults applied, packed into notifications."""

    def __init__(self, faults: FaultBook | None = None) -> None:
        self.faults = faults or FaultBook()
        self.mode = RAW
        self.scale = 1.0
        self.flood = False
        self.cursors: dict[str, _Cursor] = {}
        self.stall_until = 0.0
        self._stalled = False
        self._held: dict[str, bytes] = {}
        self._outbox: collections.deque[_Piece] = collections.deque()
        self.stats = collections.Counter()
        self.sent_by_stream = collections.Counter()

    # ------------------------------------------------------------ control
    @property
    def active(self) -> bool:
        return bool(self.cursors)

    def start(self, now: float, layouts: list[pk.StreamLayout]) -> None:
        """Begin every stream afresh: package and sample counts from 0."""
        self.stop()
        for layout in layouts:
            self.cursors[layout.name] = _Cursor(layout, 0, now, 0)

    def update(self, now: float, layouts: list[pk.StreamLayout]) -> None:
        """Follow a changed selection or configuration: streams that stay keep
        their counts and take the new layout from now on; new ones start at 0."""
        kept = {}
        for layout in layouts:
            cursor = self.cursors.get(layout.name)
            if cursor is None:
                cursor = _Cursor(layout, 0, now, 0)
            else:
                cursor.layout = layout
                cursor.rebase(now)
            kept[layout.name] = cursor
        for name in set(self.cursors) - set(kept):
            self._held.pop(name, None)
        self.cursors = kept

    def stop(self) -> None:
        self.cursors = {}
        self._held.clear()
        self._outbox = collections.deque(p for p in self._outbox if p.stream == RESPONSE_STREAM)
        self.stall_until = 0.0
        self._stalled = False

    def stall(self, now: float, seconds: float) -> None:
        self.stall_until = max(self.stall_until, now + seconds)
        self._stalled = True

    def made(self) -> dict:
        """Per stream, the packages and sample positions made since its start (those a
        fault dropped or still holds back included)."""
        return {name: {"packages": cursor.count, "samples": cursor.count * cursor.layout.samples_per_package}
                for name, cursor in self.cursors.items()}

    def set_rate(self, scale: float | None = None, flood: bool | None = None) -> None:
        if scale is not None:
            if not scale > 0:
                raise ValueError("rate scale must be > 0")
            self.scale = float(scale)
        if flood is not None:
            self.flood = bool(flood)

    # ----------------------------------------------------------- schedule
    def _rate(self, cursor: _Cursor) -> float:
        return cursor.layout.package_rate * self.scale

    def next_wakeup(self, now: float) -> float | None:
        """When the next package falls due (None: nothing scheduled)."""
        if not self.cursors:
            return None
        if now < self.stall_until:
            return self.stall_until
        if self.flood:
            return now
        times = []
        for cursor in self.cursors.values():
            rate = self._rate(cursor)
            if rate > 0:
                times.append(cursor.base_time + (cursor.count - cursor.base_count + 1) / rate)
        return min(times) if times else None

    def produce(self, now: float) -> int:
        """Put every package due at ``now`` into the outbox; returns how many."""
        if not self.cursors or now < self.stall_until:
            return 0
        if self._stalled:
            self._stalled = False
            for cursor in self.cursors.values():
                cursor.rebase(now)
        due: list[tuple[float, int, str, bytes]] = []
        for order, (name, cursor) in enumerate(self.cursors.items()):
            rate = self._rate(cursor)
            if self.flood:
                owed = FLOOD_BATCH
            elif rate > 0:
                owed = cursor.base_count + int((now - cursor.base_time) * rate) - cursor.count
            else:
                owed = 0
            if owed <= 0:
                continue
            if owed > MAX_CATCH_UP:
                owed = MAX_CATCH_UP
                self.stats["catch_up_skips"] += 1
            packages = cursor.layout.build_many(cursor.count, owed)
            for step, package in enumerate(packages):
                at = step if self.flood else (cursor.count + step - cursor.base_count) / rate
                due.append((at, order, name, package))
            cursor.count += owed
            if owed == MAX_CATCH_UP and not self.flood:
                cursor.rebase(now)
        if len(self.cursors) > 1:
            due.sort(key=lambda item: item[:2])
        for _, _, name, package in due:
            self._emit(name, package)
        return len(due)

    def _emit(self, stream: str, package: bytes) -> None:
        self.stats["packages"] += 1
        held = self._held.pop(stream, None)
        types = PACKAGE_FAULTS if held is None else ("drop", "duplicate")
        fault = self.faults.take(types, stream=stream) if self.faults.active else None
        if fault is None:
            self._queue(stream, package)
        elif fault.type == "drop":
            self.stats["dropped"] += 1
        elif fault.type == "duplicate":
            self.stats["duplicated"] += 1
            self._queue(stream, package)
            self._queue(stream, package)
        elif fault.type == "reorder":
            self.stats["reordered"] += 1
            if held is not None:
                self._queue(stream, held)
            self._held[stream] = package
            return
        if held is not None:
            self._queue(stream, held)

    def _queue(self, stream: str, package: bytes) -> None:
        self.sent_by_stream[stream] += 1
        if self.mode == RAW:
            self._outbox.append(_Piece(package, stream, True))
            return
        framed = concat_frame(package) if self.mode == CONCAT else universal_frame(package)
        frame = bytearray(framed)
        if self.faults.active and self.faults.take(("corrupt",), stream=stream) is not None:
            frame[-1] ^= 0xFF
            self.stats["corrupted"] += 1
        self._outbox.append(_Piece(bytes(frame), stream, False))

    def queue_response(self, response: bytes) -> None:
        """A command response travelling in the universal stream (0xAA frame)."""
        frame = bytearray(universal_frame(response, UNIVERSAL_RESPONSE_START))
        if self.faults.active and self.faults.take(("corrupt",), stream=RESPONSE_STREAM):
            frame[-1] ^= 0xFF
            self.stats["corrupted"] += 1
        self._outbox.append(_Piece(bytes(frame), RESPONSE_STREAM, False))

    # ------------------------------------------------------------ packing
    def has_output(self) -> bool:
        return bool(self._outbox)

    def take_notifications(self, limit: int) -> list[bytes]:
        """Cut the outbox into notification payloads of at most ``limit`` bytes.

        Whole frames are packed together while they fit; a frame longer than
        the limit continues in the next notification. A one-package-mode
        package travels alone and is cut to the limit, as a real stack would.
        """
        limit = max(limit, 1)
        faults = self.faults
        notes: list[bytes] = []
        current = bytearray()
        outbox = self._outbox
        while outbox:
            piece = outbox.popleft()
            data = piece.data
            if piece.whole:
                if current:
                    notes.append(bytes(current))
                    current = bytearray()
                if faults.active and faults.take(("split",), stream=piece.stream) is not None \
                        and len(data) > 1:
                    self.stats["split"] += 1
                    notes += [data[: len(data) // 2], data[len(data) // 2:]]
                    continue
                if len(data) > limit:
                    self.stats["truncated"] += 1
                    data = data[:limit]
                notes.append(data)
                continue
            if faults.active and faults.take(("split",), stream=piece.stream) is not None \
                    and len(data) > 1:
                self.stats["split"] += 1
                cut = len(data) // 2
                head, data = data[:cut], data[cut:]
                while len(current) + len(head) > limit:
                    room = limit - len(current)
                    notes.append(bytes(current + head[:room]))
                    current, head = bytearray(), head[room:]
                notes.append(bytes(current + head))
                current = bytearray()
            if len(current) + len(data) > limit and current:
                notes.append(bytes(current))
                current = bytearray()
            while len(current) + len(data) > limit:
                room = limit - len(current)
                notes.append(bytes(current + data[:room]))
                current, data = bytearray(), data[room:]
            current += data
        if current:
            notes.append(bytes(current))
        self.stats["notifications"] += len(notes)
        self.stats["bytes"] += sum(map(len, notes))
        return notes
