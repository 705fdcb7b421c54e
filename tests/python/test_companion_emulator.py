"""bleak on the companion backend against the simulated sensor, end to end.

Plain ``bleak.BleakScanner``/``bleak.BleakClient`` with ``backend=`` the
companion classes reach the emulator's devices over its kit transport: scan,
connect with the ATT MTU exchange, command and answer on each chip type's
characteristic, data streams checked package by package against the
emulator's sample formula (read by ``wire_decoding``, not by the emulator's
encoders), disconnects and every injected fault as the client sees it. The
last test runs several devices at once through the operating-system hook, the
way the kit's operating-system path runs here.

Every connect of the companion resets the kit's controller, which ends all of
its links, so the direct tests hold one link at a time; simultaneous links go
through the hook's one shared host.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import time
from typing import Callable, Optional

import pytest
from bleak import BleakClient, BleakScanner

from bleak_os_hook import os_ble_backend  # noqa: F401  (fixture)
from emulator_fixture import emulator, emulator_process  # noqa: F401  (fixtures)
from sensor.bleak_bumble import BleakClientBumble, BleakScannerBumble, BumbleTransportCfg, transports
from tools.emulator import gesture_values, sample_value
from wire_decoding import VALUE_WIDTH, cut_frames, decode_values

EMULATOR_ARGS = [
    "--device", "chip=TVZ,name=EMU-TVZ-EEG,mac=C0:EE:00:00:05:01,kinds=eeg+ecg+imu+concat",
    "--device", "chip=RFSTAR,name=EMU-RFS-EMG,mac=C0:EE:00:00:05:02,kinds=emg+gest+imu",
    "--device", "chip=TVZ,name=EMU-TVZ-EMG,mac=C0:EE:00:00:05:03,kinds=emg+gest",
    "--device", "chip=RFSTAR,name=EMU-RFS-GEST,mac=C0:EE:00:00:05:04,kinds=emg+gest",
]

SENSOR_SERVICE = "0000ffd0-0000-1000-8000-00805f9b34fb"
RFSTAR_MAC_SERVICE = "00001812-0000-1000-8000-00805f9b34fb"
DEADLINE = 5.0

# Command codes, response codes and subscription bits of the device protocol.
GET_DEVICE_NAME, GET_BATTERY_LEVEL, SET_DATA_NOTIF_SWITCH = 0x02, 0x08, 0x4F
SUCCESS, FAILED = 0, 3
EMG_RAW, GEST, EEG, CONCAT = 0x80, 0x1000, 0x10000, 0x80000000
K_GEST, K_EMG, K_EEG = 7, 8, 16


@dataclasses.dataclass(frozen=True)
class Chip:
    name: str
    command: str
    data: str
    command_properties: tuple[str, ...]
    max_mtu: int

    @property
    def write_response(self) -> bool:
        return "write" in self.command_properties

    @property
    def answer_characteristic(self) -> str:
        # TVZ answers on the command characteristic, RFSTAR among the data frames.
        return self.command if self.name == "TVZ" else self.data


CHIPS = {
    "TVZ": Chip("TVZ", "f000ffe1-0451-4000-b000-000000000000",
                "f000ffe2-0451-4000-b000-000000000000", ("write", "notify"), 247),
    "RFSTAR": Chip("RFSTAR", "00000002-0000-1000-8000-00805f9b34fb",
                   "00000003-0000-1000-8000-00805f9b34fb", ("write-without-response",), 511),
}


@dataclasses.dataclass(frozen=True)
class Stream:
    """One data stream a test subscribes on one device, and how to read it."""

    device: int
    name: str  # the emulator's stream name, as faults take it
    mask: int
    kind: int
    framing: str  # "raw": one package per notification; "concat" CRC-8; "universal" CRC-16
    positions: int = 0
    resolution: int = 0
    channels: range = range(8)
    scale: float = 8.0  # rate scale, so that a test has its packages quickly

    def expected_values(self, index: int):
        if self.kind == K_GEST:
            return list(gesture_values(index))
        return [[sample_value(self.kind, channel, position, self.resolution)
                 for channel in self.channels]
                for position in range(index * self.positions, (index + 1) * self.positions)]

    def values(self, package: bytes):
        if self.kind == K_GEST:
            return list(package[3:7])
        return decode_values(package, 3, self.positions, self.channels, self.resolution)

    def package_length(self) -> int:
        if self.kind == K_GEST:
            return 7
        return 3 + self.positions * len(self.channels) * VALUE_WIDTH[self.resolution]


# EEG: 10 positions of 8 channels at 24 bits; EMG of the current generation:
# 8 positions of 8 channels in the 16-bit mantissa-exponent form.
STREAMS = {
    "TVZ": Stream(0, "eeg", EEG | CONCAT, K_EEG, "concat", 10, 24),
    "RFSTAR": Stream(1, "emg", EMG_RAW, K_EMG, "universal", 8, 0, scale=4.0),
}
SEVERAL = [
    STREAMS["TVZ"],
    STREAMS["RFSTAR"],
    Stream(2, "emg", EMG_RAW, K_EMG, "raw", 8, 0, scale=4.0),
    Stream(3, "gest", GEST, K_GEST, "universal"),
]


def run(body, timeout: float = 20.0):
    return asyncio.run(asyncio.wait_for(body, timeout))


async def wait_until(predicate: Callable[[], bool], deadline: float = DEADLINE) -> None:
    end = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.01)


def package_index(package: bytes) -> int:
    return int.from_bytes(package[1:3], "little")


# ------------------------------------------------------------- the client side
class Session:
    """One bleak client on one simulated device: answers, notifications, packages."""

    def __init__(self, device: dict) -> None:
        self.client: Optional[BleakClient] = None  # made with on_disconnect as its callback
        self.device = device
        self.chip = CHIPS[device["chip"]]
        self.ends: list[BleakClient] = []
        self.command_notes: list[bytes] = []
        self.data_notes: list[tuple[float, bytes]] = []

    def on_disconnect(self, client: BleakClient) -> None:
        self.ends.append(client)

    async def listen_answers(self) -> None:
        if self.chip.name == "TVZ":
            await self.client.start_notify(
                self.chip.command, lambda _, value: self.command_notes.append(bytes(value)))
        else:
            await self.listen_data()

    async def listen_data(self) -> None:
        await self.client.start_notify(
            self.chip.data, lambda _, value: self.data_notes.append((time.monotonic(), bytes(value))))

    def data_bytes(self) -> bytes:
        return b"".join(note for _, note in self.data_notes)

    def answers(self) -> list[bytes]:
        if self.chip.name == "TVZ":
            return list(self.command_notes)
        frames, _, _ = cut_frames(self.data_bytes(), universal=True)
        return [payload for start, payload in frames if start == 0xAA]

    async def request(self, code: int, body: bytes = b"", timeout: float = 1.0) -> Optional[bytes]:
        """Write a request; the next answer echoing its code, None if none comes."""
        def echoing():
            return [a for a in self.answers() if len(a) > 1 and a[1] == code]

        seen = len(echoing())
        await self.client.write_gatt_char(self.chip.command, bytes((code,)) + body,
                                          response=self.chip.write_response)
        with contextlib.suppress(AssertionError):
            await wait_until(lambda: len(echoing()) > seen, timeout)
        answers = echoing()
        return answers[seen] if len(answers) > seen else None

    async def set_mask(self, mask: int) -> None:
        answer = await self.request(SET_DATA_NOTIF_SWITCH, mask.to_bytes(4, "little"))
        assert answer == bytes((SUCCESS, SET_DATA_NOTIF_SWITCH))

    def frames(self, framing: str) -> tuple[list[bytes], int]:
        """Data packages received (responses left out), and frames with a bad checksum."""
        if framing == "raw":
            return [note for _, note in self.data_notes], 0
        frames, bad, _ = cut_frames(self.data_bytes(), universal=framing == "universal")
        return [payload for start, payload in frames if start == 0x55], bad

    def packages(self, stream: Stream) -> list[bytes]:
        return [p for p in self.frames(stream.framing)[0] if p and p[0] & 0x7F == stream.kind]

    def indices(self, stream: Stream) -> list[int]:
        """Package indices of ``stream``, after checking that every package
        is whole and carries exactly the values of its own index."""
        indices = []
        for package in self.packages(stream):
            index = package_index(package)
            assert len(package) == stream.package_length()
            assert stream.values(package) == stream.expected_values(index), f"package {index}"
            indices.append(index)
        return indices

    async def start_stream(self, emulator, stream: Stream, before_start=None) -> None:
        """Subscribe ``stream`` the way its chip type asks; ``before_start`` runs
        (faults, say) after the set-up and before the first package."""
        emulator.call("rate", device=stream.device, scale=stream.scale)
        if self.chip.name == "TVZ":  # streams while data notifications are on
            await self.set_mask(stream.mask)
            if before_start:
                before_start()
            await self.listen_data()
        else:  # streams while the subscription mask is not 0
            if before_start:
                before_start()
            await self.set_mask(stream.mask)

    async def stop_stream(self) -> None:
        if self.chip.name == "TVZ":
            await self.client.stop_notify(self.chip.data)
        else:
            await self.set_mask(0)


class Companion:
    """bleak with the companion backend over the emulator's kit transport;
    whatever a test leaves open is closed on the way out."""

    def __init__(self, emulator) -> None:
        self.emulator = emulator
        self.cfg = BumbleTransportCfg.from_spec(emulator.transport)
        self.sessions: list[Session] = []

    async def __aenter__(self) -> "Companion":
        return self

    async def __aexit__(self, *_exc) -> None:
        for session in self.sessions:
            with contextlib.suppress(Exception):
                await session.client.disconnect()
        shared = transports.pop(str(self.cfg), None)
        if shared is not None:
            await shared.close()

    async def scan(self, devices: list[dict], host_mode: bool = True) -> dict:
        return await scan_for(devices, backend=BleakScannerBumble, cfg=self.cfg,
                              host_mode=host_mode)

    async def connect(self, device: dict, found: Optional[dict] = None, **options) -> Session:
        """Connect to ``device`` as ``found`` by an earlier scan, else scan first."""
        found = found or await self.scan([device])
        session = Session(device)
        session.client = BleakClient(
            found[device["mac"]][0], disconnected_callback=session.on_disconnect,
            backend=BleakClientBumble, cfg=self.cfg, host_mode=True, **options,
        )
        self.sessions.append(session)
        await session.client.connect()
        await session.listen_answers()
        return session


async def scan_for(devices: list[dict], **scanner_options) -> dict:
    """What a scan has seen by the time every one of ``devices`` has advertised."""
    wanted = {device["mac"] for device in devices}
    async with BleakScanner(**scanner_options) as scanner:
        with contextlib.suppress(AssertionError):
            await wait_until(lambda: wanted <= set(scanner.discovered_devices_and_advertisement_data))
        seen = dict(scanner.discovered_devices_and_advertisement_data)
    assert wanted <= set(seen), f"not found: {sorted(wanted - set(seen))}"
    return seen


def devices_of(emulator, chip: str) -> list[dict]:
    return [device for device in emulator.devices if device["chip"] == chip]


def check_advertisement(device: dict, ble_device, adv) -> None:
    mac = bytes.fromhex(device["mac"].replace(":", ""))
    assert ble_device.name == adv.local_name == device["name"]
    assert SENSOR_SERVICE in adv.service_uuids
    if device["chip"] == "TVZ":
        assert adv.service_data == {SENSOR_SERVICE: mac}
    else:  # only under 0x1812, least significant byte first
        assert adv.service_data == {RFSTAR_MAC_SERVICE: mac[::-1]}


# ------------------------------------------------------------------- scanning
@pytest.mark.parametrize("host_mode", [True, False], ids=["shared", "private"])
@pytest.mark.parametrize("chip", CHIPS)
def test_scan_finds_every_device_with_name_services_and_mac(emulator, chip, host_mode):
    wanted = devices_of(emulator, chip)
    assert len(wanted) == 2

    async def scenario():
        async with Companion(emulator) as companion:
            found = await companion.scan(emulator.devices, host_mode)
            return found, (str(companion.cfg) in transports) == host_mode

    found, table_as_asked = run(scenario())
    for device in wanted:
        check_advertisement(device, *found[device["mac"]])
    assert table_as_asked  # a private transport stays out of the shared table


# --------------------------------------------------------- link and commands
@pytest.mark.parametrize("chip, asked, granted", [
    ("TVZ", 517, 247), ("RFSTAR", 517, 511), ("RFSTAR", 185, 185), ("TVZ", None, 23)])
def test_connect_exchanges_the_att_mtu_and_finds_the_chips_characteristics(
        emulator, chip, asked, granted):
    device = devices_of(emulator, chip)[0]

    async def scenario():
        async with Companion(emulator) as companion:
            options = {} if asked is None else {"att_mtu": asked}
            session = await companion.connect(device, **options)
            client = session.client
            command = client.services.get_characteristic(CHIPS[chip].command)
            data = client.services.get_characteristic(CHIPS[chip].data)
            return (client.mtu_size, emulator.status(device["index"])["att_mtu"],
                    tuple(command.properties), tuple(data.properties),
                    command.max_write_without_response_size)

    mtu, device_mtu, command, data, write_size = run(scenario())
    assert mtu == device_mtu == granted
    assert command == CHIPS[chip].command_properties and data == ("notify",)
    assert write_size == granted - 3


@pytest.mark.parametrize("chip", CHIPS)
def test_commands_are_answered_on_the_chip_types_characteristic(emulator, chip):
    device = devices_of(emulator, chip)[0]

    async def scenario():
        async with Companion(emulator) as companion:
            session = await companion.connect(device, att_mtu=517)
            name = await session.request(GET_DEVICE_NAME)
            battery = await session.request(GET_BATTERY_LEVEL)
            unknown = await session.request(0x0B)
            return session, name, battery, unknown

    session, name, battery, unknown = run(scenario())
    assert name == bytes((SUCCESS, GET_DEVICE_NAME)) + device["name"].encode()
    assert battery == bytes((SUCCESS, GET_BATTERY_LEVEL, emulator.status(device["index"])["battery"]))
    assert unknown == bytes((1, 0x0B))  # not supported
    if chip == "TVZ":
        assert len(session.command_notes) == 3 and not session.data_notes
    else:  # 0xAA frames whose CRC-16 holds, nothing else on the data characteristic
        assert not session.command_notes
        frames, bad, rest = cut_frames(session.data_bytes(), universal=True)
        assert [start for start, _ in frames] == [0xAA] * 3 and bad == 0 and rest == b""


# -------------------------------------------------------------------- streams
@pytest.mark.parametrize("chip", CHIPS)
def test_stream_arrives_with_intact_packages_and_stops(emulator, chip):
    stream = STREAMS[chip]
    device = emulator.devices[stream.device]

    async def scenario():
        async with Companion(emulator) as companion:
            session = await companion.connect(device, att_mtu=517)
            await session.start_stream(emulator, stream)
            await wait_until(lambda: len(session.packages(stream)) >= 40)
            await session.stop_stream()
            await asyncio.sleep(0.1)
            stopped_at = len(session.data_notes)
            await asyncio.sleep(0.2)
            return session, stopped_at

    session, stopped_at = run(scenario())
    assert len(session.data_notes) == stopped_at, "data kept coming after the stream was stopped"
    assert max(len(note) for _, note in session.data_notes) <= CHIPS[chip].max_mtu - 3
    _, bad = session.frames(stream.framing)
    assert bad == 0
    indices = session.indices(stream)
    assert indices == list(range(len(indices)))
    if chip == "RFSTAR":  # the answers to both mask writes travel among the data frames
        assert session.answers() == [bytes((SUCCESS, SET_DATA_NOTIF_SWITCH))] * 2


# ---------------------------------------------------------------- disconnects
@pytest.mark.parametrize("chip", CHIPS)
@pytest.mark.parametrize("how, reason", [("local", 0x13), ("drop_link", 0x08)])
def test_disconnect_reaches_the_callback_and_the_client_connects_again(emulator, chip, how, reason):
    device = devices_of(emulator, chip)[0]

    async def scenario():
        async with Companion(emulator) as companion:
            session = await companion.connect(device, att_mtu=517)
            client = session.client
            if how == "local":
                await client.disconnect()
            else:
                assert emulator.call("drop_link", device=device["mac"]) is True
            await wait_until(lambda: session.ends)
            await asyncio.sleep(0.1)  # a second callback would come now
            ends, connected = list(session.ends), client.is_connected
            status = emulator.status(device["index"])
            await client.connect()
            await session.listen_answers()
            return session, ends, connected, status, await session.request(GET_DEVICE_NAME)

    session, ends, connected, status, name = run(scenario())
    assert ends == [session.client] and not connected
    assert not status["connected"] and status["last_disconnect_reason"] == reason
    assert name == bytes((SUCCESS, GET_DEVICE_NAME)) + device["name"].encode()
    assert session.ends == [session.client] * 2  # the test's clean-up ended the second link


# --------------------------------------------------------------------- faults
# Package and frame faults, each injected before the stream starts, with the
# package indices the client then reads and the frames whose checksum fails.
PACKAGE_FAULTS = [
    pytest.param({"type": "drop", "after": 3, "count": 2}, [0, 1, 2, 5, 6], 0, id="drop"),
    pytest.param({"type": "duplicate", "after": 2}, [0, 1, 2, 2, 3, 4], 0, id="duplicate"),
    pytest.param({"type": "reorder", "after": 1}, [0, 2, 1, 3, 4], 0, id="reorder"),
    pytest.param({"type": "corrupt", "after": 2}, [0, 1, 3, 4, 5], 1, id="corrupt"),
    pytest.param({"type": "split", "after": 1}, [0, 1, 2, 3, 4], 0, id="split"),
]


def split_ends(session: Session, limit: int) -> list[int]:
    """Stream offsets where a notification shorter than ``limit`` ends inside
    a frame: the emulator packs whole frames up to the limit, so only a split
    does that."""
    buffer, frame_ends, pos = session.data_bytes(), set(), 0
    while pos + 1 < len(buffer):
        pos += 2 + buffer[pos + 1] + (2 if session.chip.name == "RFSTAR" else 1)
        frame_ends.add(pos)
    ends, offset = [], 0
    for _, note in session.data_notes:
        offset += len(note)
        if len(note) < limit and offset not in frame_ends:
            ends.append(offset)
    return ends


@pytest.mark.parametrize("chip", CHIPS)
@pytest.mark.parametrize("fault, expected, bad_frames", PACKAGE_FAULTS)
def test_package_faults_reach_the_client(emulator, chip, fault, expected, bad_frames):
    stream = STREAMS[chip]
    device = emulator.devices[stream.device]

    async def scenario():
        async with Companion(emulator) as companion:
            session = await companion.connect(device, att_mtu=517)
            await session.start_stream(
                emulator, stream,
                lambda: emulator.fault(stream.device, stream=stream.name, **fault))
            await wait_until(lambda: len(session.packages(stream)) >= len(expected) + 3)
            return session

    session = run(scenario())
    _, bad = session.frames(stream.framing)
    assert session.indices(stream)[:len(expected)] == expected
    assert bad == bad_frames
    assert len(split_ends(session, CHIPS[chip].max_mtu - 3)) == (fault["type"] == "split")
    faults = emulator.status(stream.device)["faults"]
    assert not faults["active"] and faults["done"][0]["applied"] == fault.get("count", 1)


@pytest.mark.parametrize("chip", CHIPS)
def test_stall_pauses_the_stream_without_losing_packages(emulator, chip):
    stream = STREAMS[chip]

    async def scenario():
        async with Companion(emulator) as companion:
            session = await companion.connect(emulator.devices[stream.device], att_mtu=517)
            await session.start_stream(emulator, stream)
            await wait_until(lambda: len(session.packages(stream)) >= 5)
            emulator.call("stall", device=stream.device, seconds=0.4)
            stalled_at = time.monotonic()
            await wait_until(lambda: session.data_notes[-1][0] > stalled_at + 0.35)
            count = len(session.packages(stream))
            await wait_until(lambda: len(session.packages(stream)) >= count + 5)
            return session

    session = run(scenario())
    times = [t for t, _ in session.data_notes]
    assert max(b - a for a, b in zip(times, times[1:])) >= 0.35
    indices = session.indices(stream)
    assert indices == list(range(len(indices)))


@pytest.mark.parametrize("chip", CHIPS)
def test_refused_and_delayed_commands_reach_the_client(emulator, chip):
    device = devices_of(emulator, chip)[0]

    async def scenario():
        async with Companion(emulator) as companion:
            session = await companion.connect(device, att_mtu=517)
            emulator.fault(device["index"], "refuse", command="GET_BATTERY_LEVEL")
            refused = await session.request(GET_BATTERY_LEVEL)
            emulator.fault(device["index"], "delay", seconds=0.4)
            started = time.monotonic()
            late = await session.request(GET_DEVICE_NAME)
            delay = time.monotonic() - started
            again = await session.request(GET_BATTERY_LEVEL)
            return refused, late, delay, again

    refused, late, delay, again = run(scenario())
    assert refused == bytes((FAILED, GET_BATTERY_LEVEL))
    assert late == bytes((SUCCESS, GET_DEVICE_NAME)) + device["name"].encode() and delay >= 0.35
    assert again[:2] == bytes((SUCCESS, GET_BATTERY_LEVEL))


@pytest.mark.parametrize("chip", CHIPS)
def test_link_dropped_mid_stream_ends_it_for_the_client(emulator, chip):
    stream = STREAMS[chip]
    device = emulator.devices[stream.device]

    async def scenario():
        async with Companion(emulator) as companion:
            session = await companion.connect(device, att_mtu=517)
            await session.start_stream(emulator, stream)
            await wait_until(lambda: len(session.packages(stream)) >= 5)
            assert emulator.call("drop_link", device=stream.device) is True
            await wait_until(lambda: session.ends)
            count = len(session.data_notes)
            await asyncio.sleep(0.2)
            return session, count

    session, count = run(scenario())
    assert session.ends == [session.client] and not session.client.is_connected
    assert len(session.data_notes) == count
    indices = session.indices(stream)
    assert indices == list(range(len(indices)))
    assert not emulator.status(stream.device)["streaming"]


# ------------------------------------------------- transport taken by another user
@contextlib.asynccontextmanager
async def another_client(companion: Companion, device: dict, found: dict):
    """A second client connects over the same transport; it works while it
    answers a command and its link has not ended."""
    session = await companion.connect(device, found=found)

    async def works() -> bool:
        answer = await session.request(GET_DEVICE_NAME)
        return answer is not None and session.client.is_connected and not session.ends

    yield works


@contextlib.asynccontextmanager
async def a_scan(companion: Companion, _device: dict, _found: dict):
    """A scan starts over the same transport; it works while advertisements
    keep coming."""
    seen: list[str] = []
    async with BleakScanner(lambda device, _adv: seen.append(device.address),
                            backend=BleakScannerBumble, cfg=companion.cfg, host_mode=True):
        async def works() -> bool:
            count = len(seen)
            with contextlib.suppress(AssertionError):
                await wait_until(lambda: len(seen) > count)
            return len(seen) > count

        yield works


@pytest.mark.parametrize("take", [another_client, a_scan], ids=["client", "scan"])
def test_taking_the_transport_ends_the_first_link_and_only_that(emulator, take):
    """The newcomer's controller reset ends the first client's link with no event
    for it: the client must still see one end, and its later disconnect must
    leave the newcomer's link (the controller reuses the handle) alone."""
    first, second = emulator.devices[:2]

    async def scenario():
        async with Companion(emulator) as companion:
            found = await companion.scan([first, second])
            session = await companion.connect(first, found=found)
            backend = session.client._backend
            async with take(companion, second, found) as works:
                with contextlib.suppress(AssertionError):
                    await wait_until(lambda: session.ends)
                await asyncio.sleep(0.1)  # a second callback would come now
                ended = (list(session.ends), session.client.is_connected,
                         backend._connection, backend._peer, backend._dev)
                await session.client.disconnect()
                return session, ended, list(session.ends), await works()

    session, (ends, connected, *state), ends_after_disconnect, works = run(scenario())
    assert ends == [session.client] and not connected
    assert state == [None, None, None]
    assert ends_after_disconnect == ends
    assert works


# ------------------------------------------- several devices through the OS hook
def test_several_devices_at_once_through_the_os_backend_hook(emulator, os_ble_backend):  # noqa: F811
    """Plain bleak without backend=: four links at once on the hook's shared
    host, each streaming, answering and ending on its own."""
    os_ble_backend(emulator.transport)

    async def scenario():
        found = await scan_for(emulator.devices)
        sessions = []
        for stream in SEVERAL:
            device = emulator.devices[stream.device]
            check_advertisement(device, *found[device["mac"]])
            session = Session(device)
            session.client = BleakClient(found[device["mac"]][0],
                                         disconnected_callback=session.on_disconnect)
            sessions.append(session)
        try:
            await asyncio.gather(*(session.client.connect() for session in sessions))
            mtus = [session.client.mtu_size for session in sessions]
            for session in sessions:
                await session.listen_answers()
            names = await asyncio.gather(*(s.request(GET_DEVICE_NAME) for s in sessions))
            await asyncio.gather(*(s.start_stream(emulator, stream)
                                   for s, stream in zip(sessions, SEVERAL)))
            await wait_until(lambda: all(len(s.packages(stream)) >= 20
                                         for s, stream in zip(sessions, SEVERAL)))
            statuses = [emulator.status(stream.device) for stream in SEVERAL]
            await sessions[0].client.disconnect()
            assert emulator.call("drop_link", device=SEVERAL[1].device) is True
            await wait_until(lambda: sessions[0].ends and sessions[1].ends)
            still = [s.client.is_connected for s in sessions]
            count = len(sessions[2].packages(SEVERAL[2]))
            await wait_until(lambda: len(sessions[2].packages(SEVERAL[2])) > count)
        finally:
            for session in sessions:
                with contextlib.suppress(Exception):
                    await session.client.disconnect()
        await wait_until(lambda: all(s.ends for s in sessions))
        return sessions, mtus, names, statuses, still

    sessions, mtus, names, statuses, still = run(scenario())
    assert mtus == [CHIPS[s.device["chip"]].max_mtu for s in sessions]
    assert names == [bytes((SUCCESS, GET_DEVICE_NAME)) + s.device["name"].encode() for s in sessions]
    assert all(status["connected"] and status["streaming"] for status in statuses)
    assert still == [False, False, True, True]
    for session, stream in zip(sessions, SEVERAL):
        assert session.ends == [session.client]
        assert session.frames(stream.framing)[1] == 0
        indices = session.indices(stream)
        assert indices == list(range(len(indices))) and len(indices) >= 20
