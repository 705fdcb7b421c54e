"""The simulated sensor seen by a plain bumble host on the kit's transport.

The host here scans, connects, exchanges the ATT MTU, writes requests and
reads notifications with bumble's own GATT client; frames, checksums and
samples are read by ``wire_decoding``, which is independent of the emulator's
encoders.
"""

from __future__ import annotations

import asyncio
import contextlib
import struct
import time
import types

import pytest
from bumble.core import UUID, AdvertisingData
from bumble.device import Device, Peer
from bumble.gatt import Characteristic
from bumble.hci import Address
from bumble.transport import open_transport

from emulator_fixture import EmulatorError, emulator, emulator_process, start_emulator  # noqa: F401
from tools.emulator import impedance_values, sample_value
from tools.emulator.device import SimulatedDevice
from tools.emulator.profiles import parse_device_spec
from tools.emulator.radio import Radio
from wire_decoding import VALUE_WIDTH, cut_frames, decode_values

EMULATOR_ARGS = [
    "--device", "chip=TVZ,name=EMU-EEG,mac=C0:EE:00:00:00:01,kinds=eeg+ecg+impedance+imu+concat",
    "--device", "chip=RFSTAR,name=EMU-EMG,mac=C0:EE:00:00:00:02,kinds=emg+gest+imu",
    "--device", "chip=TVZ,name=EMU-RAW,mac=C0:EE:00:00:00:03,kinds=emg+gest+ppg+magangle",
    "--device", "chip=TVZ,name=Kinevo-07,mac=C0:EE:00:00:00:04,kinds=emg+gest",
]
EEG, RFS, RAW, LEGACY = 0, 1, 2, 3

SENSOR_SERVICE = UUID("0000ffd0-0000-1000-8000-00805f9b34fb")
RFSTAR_DATA_SERVICE = UUID("00001812-0000-1000-8000-00805f9b34fb")
UUIDS = {
    "TVZ": ("f000ffe1-0451-4000-b000-000000000000", "f000ffe2-0451-4000-b000-000000000000"),
    "RFSTAR": ("00000002-0000-1000-8000-00805f9b34fb", "00000003-0000-1000-8000-00805f9b34fb"),
}
# Subscription bits and kind codes of the device protocol.
EMG_RAW, GEST, EEG_BIT, ECG_BIT, IMPEDANCE_BIT, IMU_BIT, PPG_BIT, MAG_BIT, CONCAT = (
    0x80, 0x1000, 0x10000, 0x20000, 0x40000, 0x80000, 0x400000, 0x2000, 0x80000000)
K_EMG, K_GEST, K_EEG, K_ECG, K_IMPEDANCE, K_IMU, K_PPG, K_SPO2, K_MAG = (
    8, 7, 16, 17, 18, 19, 24, 23, 13)
GET_NAME, GET_FEATURES, GET_HW, GET_BATTERY, SET_MASK = 0x02, 0x01, 0x05, 0x08, 0x4F


def run(coroutine, timeout: float = 20.0):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def package_index(package: bytes, length: int) -> int:
    return int.from_bytes(package[1:1 + length], "little")


def expected_rows(kind, channels, first, positions, resolution, signed=True):
    return [[sample_value(kind, ch, index, resolution, signed) for ch in channels]
            for index in range(first, first + positions)]


def check_sample_stream(packages, kind, *, index_length, positions, channels, resolution,
                        signed=True, offset=None):
    """Indices count up from 0 without a gap and every value follows the formula."""
    assert packages, f"no package of kind {kind}"
    offset = 1 + index_length if offset is None else offset
    width = VALUE_WIDTH[resolution]
    for count, package in enumerate(packages):
        assert package[0] & 0x7F == kind
        assert package_index(package, index_length) == count % (1 << (8 * index_length))
        assert len(package) == offset + positions * len(channels) * width
        assert decode_values(package, offset, positions, channels, resolution, signed) == \
            expected_rows(kind, channels, count * positions, positions, resolution, signed)


# -------------------------------------------------------------- the host
class Link:
    """One connection of the test host to one simulated device."""

    def __init__(self, connection, chip: str) -> None:
        self.connection = connection
        self.peer = Peer(connection)
        self.chip = chip
        self.command = self.data = None
        self.command_notes: list[bytes] = []
        self.data_notes: list[tuple[float, bytes]] = []
        self.disconnected = asyncio.get_running_loop().create_future()
        connection.on("disconnection", lambda reason: self.disconnected.done()
                      or self.disconnected.set_result(reason))

    async def discover(self) -> None:
        await self.peer.discover_services()
        characteristics = await self.peer.discover_characteristics()
        command_uuid, data_uuid = (UUID(text) for text in UUIDS[self.chip])
        self.command = next(c for c in characteristics if c.uuid == command_uuid)
        self.data = next(c for c in characteristics if c.uuid == data_uuid)

    async def listen_commands(self) -> None:
        await self.command.subscribe(lambda value: self.command_notes.append(bytes(value)))

    async def listen_data(self) -> None:
        await self.data.subscribe(
            lambda value: self.data_notes.append((time.monotonic(), bytes(value))))

    async def write(self, code: int, body: bytes = b"") -> None:
        await self.command.write_value(bytes((code,)) + body, with_response=self.chip == "TVZ")

    def responses(self) -> list[bytes]:
        if self.chip == "TVZ":
            return list(self.command_notes)
        frames, _, _ = cut_frames(self.data_bytes(), universal=True)
        return [payload for start, payload in frames if start == 0xAA]

    def data_bytes(self) -> bytes:
        return b"".join(note for _, note in self.data_notes)

    async def request(self, code: int, body: bytes = b"", timeout: float = 1.0) -> bytes | None:
        """Write a request and wait for the next answer that echoes its code."""
        seen = len([r for r in self.responses() if len(r) > 1 and r[1] == code])
        sent = time.monotonic()
        await self.write(code, body)
        while time.monotonic() - sent < timeout:
            answers = [r for r in self.responses() if len(r) > 1 and r[1] == code]
            if len(answers) > seen:
                return answers[seen]
            await asyncio.sleep(0.01)
        return None

    async def set_mask(self, mask: int) -> None:
        assert await self.request(SET_MASK, mask.to_bytes(4, "little")) == bytes((0, SET_MASK))


class KitHost:
    """A bumble host on the kit-side transport of the emulator."""

    def __init__(self, spec: str) -> None:
        self.spec = spec

    async def __aenter__(self) -> "KitHost":
        self.transport = await open_transport(self.spec)
        self.device = Device.with_hci("kit", Address("F0:00:00:00:00:AA"),
                                      self.transport.source, self.transport.sink)
        await self.device.power_on()
        return self

    async def __aexit__(self, *_exc) -> None:
        with contextlib.suppress(Exception):
            await self.transport.close()

    async def scan(self, seconds: float = 0.3, until: str | None = None) -> dict[str, object]:
        """Advertisements by address, for ``seconds`` or until ``until`` is seen."""
        seen: dict[str, object] = {}
        listener = self.device.on("advertisement",
                                  lambda adv: seen.__setitem__(str(adv.address).split("/")[0], adv))
        await self.device.start_scanning(filter_duplicates=False)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and (until is None or until not in seen):
            await asyncio.sleep(0.01)
        await self.device.stop_scanning()
        self.device.remove_listener("advertisement", listener)
        return seen

    async def link(self, device: dict, mtu: int | None = 247) -> Link:
        adverts = await self.scan(2.0, until=device["mac"])
        connection = await self.device.connect(adverts[device["mac"]].address)
        link = Link(connection, device["chip"])
        if mtu:
            link.mtu = await link.peer.request_mtu(mtu)
        await link.discover()
        if device["chip"] == "TVZ":
            await link.listen_commands()
        else:
            await link.listen_data()
        return link


def packages_of(link: Link, concat: bool) -> tuple[list[bytes], int]:
    """Data packages a TVZ link received, and the frames with a bad CRC."""
    if not concat:
        return [note for _, note in link.data_notes], 0
    frames, bad, _ = cut_frames(link.data_bytes(), universal=False)
    return [payload for _, payload in frames], bad


def by_kind(packages, kind):
    return [p for p in packages if p and p[0] & 0x7F == kind]


# ---------------------------------------------------------- advertising
def test_scan_finds_every_device_with_name_services_and_mac(emulator):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            return await host.scan()

    adverts = run(scenario())
    assert len(emulator.devices) == 4
    for device in emulator.devices:
        data = adverts[device["mac"]].data
        assert data.get(AdvertisingData.COMPLETE_LOCAL_NAME) == device["name"]
        services = data.get(AdvertisingData.COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS)
        assert SENSOR_SERVICE in services
        service_data = dict(data.get_all(AdvertisingData.SERVICE_DATA_16_BIT_UUID))
        mac = bytes.fromhex(device["mac"].replace(":", ""))
        if device["chip"] == "TVZ":
            assert service_data == {SENSOR_SERVICE: mac}
        else:
            assert service_data == {RFSTAR_DATA_SERVICE: mac[::-1]}


# ---------------------------------------------------- link and commands
@pytest.mark.parametrize("device, asked, granted", [
    (EEG, 247, 247), (EEG, 517, 247), (RFS, 517, 511), (RFS, 100, 100)])
def test_mtu_exchange_and_characteristic_properties(emulator, device, asked, granted):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[device], mtu=asked)
            seen = emulator.status(device)["att_mtu"]
            return link.mtu, seen, link.command.properties, link.data.properties

    mtu, seen, command, data = run(scenario())
    assert mtu == seen == granted
    if emulator.devices[device]["chip"] == "TVZ":
        assert command == Characteristic.Properties.WRITE | Characteristic.Properties.NOTIFY
    else:
        assert command == Characteristic.Properties.WRITE_WITHOUT_RESPONSE
    assert data == Characteristic.Properties.NOTIFY


@pytest.mark.parametrize("device", [EEG, RFS])
def test_commands_are_answered_on_the_chip_types_characteristic(emulator, device):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[device])
            answers = [await link.request(code) for code in (GET_NAME, GET_FEATURES, GET_HW,
                                                             GET_BATTERY, 0x0B)]
            return answers, link.command_notes, link.data_notes

    (name, features, hardware, battery, unknown), command_notes, data_notes = run(scenario())
    status = emulator.status(device)
    assert name == bytes((0, GET_NAME)) + emulator.devices[device]["name"].encode()
    assert features == bytes((0, GET_FEATURES)) + status["feature_map"].to_bytes(4, "little")
    assert hardware == bytes((0, GET_HW, 1, 2))
    assert battery == bytes((0, GET_BATTERY, status["battery"]))
    assert unknown == bytes((1, 0x0B))  # not supported
    if emulator.devices[device]["chip"] == "TVZ":
        assert len(command_notes) == 5 and not data_notes
    else:
        assert not command_notes and len(data_notes) == 5


# --------------------------------------------------------------- streams
def test_tvz_concatenated_stream_has_intact_packages_and_values(emulator):
    config = emulator.status(EEG)

    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[EEG])
            await link.set_mask(EEG_BIT | ECG_BIT | IMU_BIT | IMPEDANCE_BIT | CONCAT)
            emulator.call("rate", device=EEG, scale=4)
            await link.listen_data()
            await asyncio.sleep(0.5)
            await link.data.unsubscribe()
            await asyncio.sleep(0.1)
            count = len(link.data_notes)
            await asyncio.sleep(0.2)
            return link, count

    link, count_at_stop = run(scenario())
    assert len(link.data_notes) == count_at_stop, "data kept coming after notifications ended"
    assert max(len(note) for _, note in link.data_notes) <= 244
    packages, bad = packages_of(link, concat=True)
    assert bad == 0
    eeg, ecg = config["eeg_config"], config["ecg_config"]
    check_sample_stream(by_kind(packages, K_EEG), K_EEG, index_length=2,
                        positions=eeg["batch_len"], channels=range(8),
                        resolution=eeg["resolution"])
    check_sample_stream(by_kind(packages, K_ECG), K_ECG, index_length=2,
                        positions=ecg["batch_len"], channels=[0], resolution=ecg["resolution"])
    imu = by_kind(packages, K_IMU)
    batch = config["imu_config"]["batch_len"]
    for count, package in enumerate(imu):
        assert package_index(package, 2) == count
        assert len(package) == 3 + 24 * batch
        for position in range(batch):
            index, at = count * batch + position, 3 + 24 * position
            for kind, start, channels, resolution in ((1, at, [0, 1, 2], 16),
                                                      (2, at + 6, [0, 1, 2], 16),
                                                      (5, at + 12, [1, 2, 3], 31)):
                assert decode_values(package, start, 1, channels, resolution) == \
                    expected_rows(kind, channels, index, 1, resolution)
    impedance = by_kind(packages, K_IMPEDANCE)
    channels = 8 + 1  # EEG and ECG channels
    assert impedance
    for count, package in enumerate(impedance):
        assert package_index(package, 2) == count and len(package) == 3 + 8 * channels
        fields = struct.unpack_from(f"<{2 * channels}f", package, 3)
        values = [impedance_values(ch, count) for ch in range(channels)]
        assert list(fields[:channels]) == [v[0] for v in values]
        assert list(fields[channels:]) == [float(v[1]) for v in values]


def test_rfstar_universal_stream_starts_with_the_mask_and_stops_with_zero(emulator):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[RFS], mtu=517)
            await asyncio.sleep(0.2)
            quiet_before = len(link.data_notes)
            await link.set_mask(EMG_RAW | GEST | IMU_BIT)
            emulator.call("rate", device=RFS, scale=8)
            await asyncio.sleep(0.5)
            await link.set_mask(0)
            await asyncio.sleep(0.1)
            stopped_at = len(link.data_notes)
            await asyncio.sleep(0.2)
            return link, quiet_before, stopped_at

    link, quiet_before, stopped_at = run(scenario())
    assert quiet_before == 0
    assert len(link.data_notes) == stopped_at
    assert max(len(note) for _, note in link.data_notes) <= 508
    frames, bad, rest = cut_frames(link.data_bytes(), universal=True)
    assert bad == 0 and rest == b""
    assert [p for s, p in frames if s == 0xAA] == [bytes((0, SET_MASK))] * 2
    packages = [p for s, p in frames if s == 0x55]
    check_sample_stream(by_kind(packages, K_EMG), K_EMG, index_length=2, positions=8,
                        channels=range(8), resolution=0)
    gestures = by_kind(packages, K_GEST)
    assert gestures and all(len(p) == 7 for p in gestures)
    for count, package in enumerate(gestures):
        assert package_index(package, 2) == count
        assert list(package[3:7]) == [count % 11, count % 11, 7 * count % 128, 13 * count % 128]
    assert by_kind(packages, K_IMU)


def test_tvz_one_package_per_notification_and_small_kinds(emulator):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[RAW])
            await link.set_mask(EMG_RAW | PPG_BIT | MAG_BIT)
            emulator.call("rate", device=RAW, scale=4)
            await link.listen_data()
            await asyncio.sleep(0.6)
            return link

    link = run(scenario())
    packages, _ = packages_of(link, concat=False)
    check_sample_stream(by_kind(packages, K_EMG), K_EMG, index_length=2, positions=8,
                        channels=range(8), resolution=0)
    ppg = emulator.status(RAW)["ppg_config"]
    check_sample_stream(by_kind(packages, K_PPG), K_PPG, index_length=2,
                        positions=ppg["batch_len"], channels=[0, 1], resolution=24, signed=False)
    check_sample_stream(by_kind(packages, K_MAG), K_MAG, index_length=2, positions=1,
                        channels=[0], resolution=8, signed=False, offset=4)
    assert len(by_kind(packages, K_SPO2)) <= 3  # one per second at rate 4


def test_first_generation_emg_has_one_byte_indices_that_wrap(emulator):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[LEGACY])
            await link.set_mask(EMG_RAW)
            emulator.call("rate", device=LEGACY, scale=24)
            await link.listen_data()
            await asyncio.sleep(0.5)
            return link

    packages, _ = packages_of(run(scenario()), concat=False)
    assert len(packages) > 256
    batch = emulator.status(LEGACY)["emg_config"]["batch_len"]
    check_sample_stream(packages, K_EMG, index_length=1, positions=batch, channels=range(8),
                        resolution=7)


# ----------------------------------------------------------------- links
def test_disconnect_is_seen_by_the_device_and_it_advertises_again(emulator):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[EEG])
            connected = emulator.status(EEG)["connected"]
            await link.connection.disconnect()
            reason = await asyncio.wait_for(link.disconnected, 2)
            await asyncio.sleep(0.1)
            status = emulator.status(EEG)
            again = await host.link(emulator.devices[EEG])
            return connected, reason, status, again

    connected, reason, status, again = run(scenario())
    assert connected and not status["connected"]
    assert status["last_disconnect_reason"] == 0x13
    assert again.connection is not None


def test_dropped_link_reaches_the_host(emulator):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[RFS])
            assert emulator.call("drop_link", device=emulator.devices[RFS]["mac"]) is True
            return await asyncio.wait_for(link.disconnected, 2)

    assert run(scenario()) == 0x08  # connection timeout, as a radio loss


def test_a_new_host_takes_the_link_over(emulator):
    async def scenario():
        async with KitHost(emulator.transport) as first:
            link = await first.link(emulator.devices[EEG])
            async with KitHost(emulator.transport) as second:
                await asyncio.sleep(0.2)
                taken = await second.link(emulator.devices[EEG])
                name = await taken.request(GET_NAME)
            return link, name

    link, name = run(scenario())
    assert name == bytes((0, GET_NAME)) + b"EMU-EEG"
    assert emulator.status()["kit_clients"] >= 2


def poll(predicate, seconds: float = 5.0):
    """Waits, with a deadline, until the emulator's state says so."""
    deadline = time.monotonic() + seconds
    while not (value := predicate()):
        assert time.monotonic() < deadline, f"not within {seconds} s"
        time.sleep(0.01)
    return value


def test_a_link_outlives_its_host_streaming_until_the_next_host_resets_the_controller(emulator):
    # As a USB dongle does: the device stays connected to a host that went away.
    device = emulator.devices[RFS]

    async def streaming_host():
        async with KitHost(emulator.transport) as host:
            link = await host.link(device)
            await link.set_mask(EMG_RAW)

    def sent():
        return sum(emulator.status(RFS)["sent_by_stream"].values())

    run(streaming_host())
    poll(lambda: not emulator.status()["kit_attached"])
    left = sent()
    poll(lambda: sent() > left + 20)
    status = emulator.status(RFS)
    assert status["connected"] and status["streaming"]

    async def next_host():
        async with KitHost(emulator.transport) as host:  # its power-on resets the controller
            link = await host.link(device)
            return await link.request(GET_NAME)

    assert run(next_host()) == bytes((0, GET_NAME)) + b"EMU-EMG"
    assert emulator.status(RFS)["connections"] == 2


def test_a_host_restarting_on_the_same_transport_finds_the_device_again(emulator):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            await host.link(emulator.devices[RFS])
            # A fresh host on the same transport resets the controller.
            host.device = Device.with_hci("kit", Address("F0:00:00:00:00:AB"),
                                          host.transport.source, host.transport.sink)
            await host.device.power_on()
            link = await host.link(emulator.devices[RFS])
            return await link.request(GET_NAME)

    assert run(scenario()) == bytes((0, GET_NAME)) + b"EMU-EMG"
    assert emulator.status(RFS)["connections"] == 2


def test_power_and_battery_controls(emulator):
    mac = emulator.devices[RAW]["mac"]

    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[RAW])
            emulator.call("set", device=RAW, battery=42)
            battery = await link.request(GET_BATTERY)
            assert emulator.call("power", device=RAW, on=False) is False
            reason = await asyncio.wait_for(link.disconnected, 2)
            off = await host.scan(0.3)
            emulator.call("power", device=RAW, on=True)
            on = await host.scan(2.0, until=mac)
            return battery, reason, off, on

    battery, reason, off, on = run(scenario())
    assert battery == bytes((0, GET_BATTERY, 42))
    assert reason == 0x15  # power off
    assert mac not in off and mac in on


# ---------------------------------------------------------------- faults
def _eeg_indices(emulator, fault: dict | None, *, seconds=0.5, concat=True):
    """EEG package indices a TVZ host receives with one fault set before streaming."""
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[EEG])
            await link.set_mask(EEG_BIT | (CONCAT if concat else 0))
            emulator.call("rate", device=EEG, scale=4)
            if fault:
                emulator.fault(EEG, **fault)
            await link.listen_data()
            await asyncio.sleep(seconds)
            return link

    link = run(scenario())
    packages, bad = packages_of(link, concat)
    return [package_index(p, 2) for p in by_kind(packages, K_EEG)], bad, link


@pytest.mark.parametrize("fault, expected", [
    ({"type": "drop", "stream": "eeg", "after": 3, "count": 2}, [0, 1, 2, 5, 6]),
    ({"type": "duplicate", "after": 2}, [0, 1, 2, 2, 3, 4]),
    ({"type": "reorder", "stream": "eeg", "after": 1}, [0, 2, 1, 3, 4]),
    ({"type": "corrupt", "after": 2}, [0, 1, 3, 4, 5]),
])
def test_package_faults_show_in_the_index_sequence(emulator, fault, expected):
    indices, bad, _ = _eeg_indices(emulator, fault)
    assert indices[:len(expected)] == expected
    assert bad == (1 if fault["type"] == "corrupt" else 0)
    done = emulator.status(EEG)["faults"]
    assert not done["active"] and done["done"][0]["applied"] == fault.get("count", 1)


def test_split_fault_cuts_a_frame_across_notifications(emulator):
    indices, bad, link = _eeg_indices(emulator, {"type": "split", "after": 1})
    assert bad == 0 and indices[:4] == [0, 1, 2, 3]
    # EEG frames are 246 bytes and a notification holds 244: only the split
    # ends a notification inside a frame before the notification is full.
    ends, offset = [], 0
    for _, note in link.data_notes:
        offset += len(note)
        if len(note) < 244 and offset % 246:
            ends.append(offset)
    assert len(ends) == 1 and 246 < ends[0] < 2 * 246


def test_split_fault_in_one_package_mode_breaks_the_package(emulator):
    indices, _, link = _eeg_indices(emulator, {"type": "split", "after": 1}, concat=False)
    notes = [note for _, note in link.data_notes]
    assert [len(n) for n in notes[:4]] == [243, 121, 122, 243]
    whole = notes[1] + notes[2]
    assert whole[0] == K_EEG and package_index(whole, 2) == 1


def test_stall_pauses_the_stream_without_losing_packages(emulator):
    positions = emulator.status(EEG)["eeg_config"]["batch_len"]

    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[EEG])
            await link.set_mask(EEG_BIT | CONCAT)
            emulator.call("rate", device=EEG, scale=4)
            await link.listen_data()
            await asyncio.sleep(0.2)
            made = emulator.call("stall", device=EEG, seconds=0.4)
            await asyncio.sleep(0.7)
            return link, made

    link, made = run(scenario())
    times = [t for t, _ in link.data_notes]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert max(gaps) >= 0.35
    packages, bad = packages_of(link, concat=True)
    assert bad == 0
    indices = [package_index(p, 2) for p in packages]
    assert indices == list(range(len(indices)))
    # The stall's answer counts what came before the pause.
    before = b"".join(note for _, note in link.data_notes[:gaps.index(max(gaps)) + 1])
    sent = len(cut_frames(before, universal=False)[0])
    assert made == {"stalled_for": 0.4, "streams": {"eeg": {"packages": sent, "samples": sent * positions}}}


def test_a_stall_while_the_link_is_congested_loses_nothing_already_cut():
    # A device of this process on a radio of its own, its link reduced to what sending
    # reads of it: the notifications it is given, and whether it is congested.
    async def scenario():
        device = SimulatedDevice(parse_device_spec("chip=TVZ,name=STALL,mac=C0:EE:00:00:00:09,kinds=eeg", 0),
                                 Radio())
        notes, congested = [], asyncio.Event()
        device.connection = types.SimpleNamespace(att_mtu=247)
        device._notify = lambda _characteristic, value: notes.append(value)
        device._congested = congested.is_set
        device.data_notify, device.state.subscription = True, EEG_BIT
        device.set_rate(scale=4)
        device._start_streaming()
        await until(lambda: len(notes) >= 3)
        congested.set()
        await until(lambda: device.streamer.stats["notifications"] > len(notes))  # cut, held back
        made = device.stall(60)["eeg"]["packages"]
        congested.clear()
        await until(lambda: len(notes) >= made)
        await device.close()
        return notes, made

    notes, made = run(scenario())
    assert [package_index(note, 2) for note in notes] == list(range(made))


async def until(predicate, deadline=5.0):
    end = time.monotonic() + deadline
    while not predicate():
        assert time.monotonic() < end, "condition not reached in time"
        await asyncio.sleep(0.005)


@pytest.mark.parametrize("device", [EEG, RFS])
def test_command_faults_refuse_delay_and_silence(emulator, device):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[device])
            emulator.fault(device, "refuse", command="GET_BATTERY_LEVEL")
            refused = await link.request(GET_BATTERY)
            emulator.fault(device, "refuse", command=GET_BATTERY, code=None)
            silent = await link.request(GET_BATTERY, timeout=0.4)
            emulator.fault(device, "delay", seconds=0.4)
            started = time.monotonic()
            late = await link.request(GET_NAME)
            delay = time.monotonic() - started
            normal = await link.request(GET_BATTERY)
            return refused, silent, late, delay, normal

    refused, silent, late, delay, normal = run(scenario())
    assert refused == bytes((3, GET_BATTERY))  # FAILED, no data
    assert silent is None
    assert late.startswith(bytes((0, GET_NAME))) and delay >= 0.35
    assert normal[:2] == bytes((0, GET_BATTERY))


def test_corrupted_response_frame_is_lost_to_the_host(emulator):
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[RFS])
            emulator.fault(RFS, "corrupt", stream="response")
            lost = await link.request(GET_BATTERY, timeout=0.4)
            kept = await link.request(GET_BATTERY)
            return lost, kept, link

    lost, kept, link = run(scenario())
    assert lost is None and kept[:2] == bytes((0, GET_BATTERY))
    assert cut_frames(link.data_bytes(), universal=True)[1] == 1


def test_rate_scale_raises_the_package_rate(emulator):
    slow, _, _ = _eeg_indices(emulator, None, seconds=0.4)
    emulator.reset()
    emulator.call("rate", device=EEG, scale=40)
    async def scenario():
        async with KitHost(emulator.transport) as host:
            link = await host.link(emulator.devices[EEG])
            await link.set_mask(EEG_BIT | CONCAT)
            await link.listen_data()
            await asyncio.sleep(0.4)
            return link

    fast, _ = packages_of(run(scenario()), concat=True)
    assert len(fast) > 5 * len(slow) > 0


# --------------------------------------------------------------- control
def test_control_refuses_bad_requests_and_keeps_running(emulator):
    for op, params in [("nope", {}), ("fault", {"device": 9, "type": "drop"}),
                       ("fault", {"device": 0, "type": "explode"}),
                       ("fault", {"device": 0, "type": "drop", "stream": "emg"}),
                       ("fault", {"device": 0, "type": "refuse", "command": "NO_SUCH"}),
                       ("stall", {"device": 0, "seconds": -1}),
                       ("rate", {"device": 0, "scale": 0})]:
        with pytest.raises(EmulatorError):
            emulator.call(op, **params)
    assert emulator.call("ping") == "pong"
    assert emulator.status("EMU-EMG")["chip"] == "RFSTAR"


def test_command_line_refuses_a_bad_device_spec():
    with pytest.raises(RuntimeError, match="chip must be one of TVZ, RFSTAR"):
        start_emulator(["--device", "chip=XYZ"], timeout=10)
