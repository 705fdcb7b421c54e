"""Advertisements made into scan records: the MAC rule, the listing test and the
worker's table of listed devices, from stand-in device handles and advertisements."""

from __future__ import annotations

import inspect
from types import SimpleNamespace as NS

import pytest

import sensor.radiohive as radiohive
from kit_log import kit_log  # noqa: F401
from radiohive_support import local_worker

FFD0 = radiohive.SERVICE_GUID
R1812 = radiohive.RFSTAR_SERVICE_GUID
SIX = bytes.fromhex("c10203040506")


def found(address="11:22", name="dev", uuids=(FFD0,), data=None, rssi=-40):
    return NS(address=address, name=name), NS(rssi=rssi, service_uuids=list(uuids),
                                              service_data=dict(data if data is not None else {FFD0: SIX}))


@pytest.mark.parametrize("name, uuids, data, mac, service_data", [
    ("dev", [FFD0], {FFD0: SIX}, "C1:02:03:04:05:06", {FFD0: "c10203040506"}),
    ("dev", [FFD0], {R1812: SIX[::-1]}, "C1:02:03:04:05:06", {R1812: "0605040302c1"}),
    ("dev", [FFD0, R1812], {R1812: b"\x01", FFD0: SIX}, "C1:02:03:04:05:06", {R1812: "01", FFD0: "c10203040506"}),
    ("dev", [FFD0], {FFD0: bytes(range(7))}, "00:01:02:03:04:05:06", {FFD0: "00010203040506"}),
    ("dev", [FFD0], {FFD0: b"", "x": [1, 2]}, "", {FFD0: "", "x": [1, 2]}),
    ("", [FFD0], {FFD0: bytearray(b"\x0a")}, "0A", {FFD0: "0a"}),
    (None, [FFD0], {FFD0: SIX}, None, None),             # no name: not listed
    ("dev", [R1812], {R1812: SIX}, None, None),          # the sensor service is not listed
    ("dev", [FFD0], {"other": SIX}, None, None),         # no service data that names it
])
def test_listing_and_records(name, uuids, data, mac, service_data):
    device, adv = found(name=name, uuids=uuids, data=data)
    worker = local_worker()
    records = worker._process_ble_devices({"11:22": (device, adv)})
    if mac is None:
        assert records == [] and worker._devices == {}
        return
    assert records == [{"address": "11:22", "name": name, "rssi": -40, "mac": mac, "service_uuids": uuids,
                        "service_data": service_data}]
    assert list(records[0]) == ["address", "name", "rssi", "mac", "service_uuids", "service_data"]
    assert worker._devices == ({mac: device} if mac else {})
    assert radiohive._match_device(device, adv) is True


def test_the_latest_listing_of_a_mac_wins_and_a_move_is_noted(kit_log):
    worker = local_worker()
    first, adv = found(address="11:22")
    worker._process_ble_devices({"11:22": (first, adv)})
    worker._process_ble_devices({})
    assert worker._devices == {"C1:02:03:04:05:06": first}  # kept when unseen
    moved, adv = found(address="33:44")
    same, adv2 = found(address="55:66")
    records = worker._process_ble_devices({"33:44": (moved, adv), "55:66": (same, adv2)})
    assert [r["address"] for r in records] == ["33:44", "55:66"]
    assert worker._devices == {"C1:02:03:04:05:06": same}
    assert kit_log.messages("WARNING", tag="Radiohive") == [
        "scan: C1:02:03:04:05:06 now listed at address 33:44, was 11:22; the latest listing is kept",
        "scan: C1:02:03:04:05:06 now listed at address 55:66, was 33:44; the latest listing is kept"]


def test_the_listings_are_bounded_and_the_oldest_go_first(kit_log):
    worker = local_worker()
    kept, adv = found(address="keep")
    worker._process_ble_devices({"keep": (kept, adv)})
    # 100,000 advertisements, each inventing a long "MAC" of its own.
    for batch in range(100):
        worker._process_ble_devices({
            n: found(address=str(n), data={FFD0: n.to_bytes(4, "big") * 100})
            for n in range(batch * 1000, (batch + 1) * 1000)})
        worker._process_ble_devices({"keep": (kept, adv)})  # listed again: the latest
    assert len(worker._devices) == radiohive._MAX_LISTED_DEVICES
    assert worker._devices["C1:02:03:04:05:06"] is kept
    assert [d.address for d in list(worker._devices.values())[-2:]] == ["99999", "keep"]
    assert kit_log.messages("WARNING", tag="Radiohive") == [
        "scan: more than 4096 devices listed, the oldest listings are forgotten"]


def test_unreadable_service_data_fails_the_listing():
    worker = local_worker()
    device, adv = found(data={FFD0: "not bytes"})
    with pytest.raises((TypeError, ValueError)):
        worker._process_ble_devices({"11:22": (device, adv)})
    with pytest.raises(TypeError):
        worker._process_ble_devices([])


def test_the_readers_take_two_parameters_as_a_detection_callback():
    for reader in (radiohive._extract_mac, radiohive._serialize_device, radiohive._match_device):
        assert list(inspect.signature(reader).parameters) == ["_device", "adv"]
    device, adv = found(data={})
    assert radiohive._extract_mac(device, adv=adv) is None
    assert radiohive._serialize_device(device, adv) is None


def test_the_scanner_is_made_once_and_a_keyword_given_twice_fails(monkeypatch):
    made = []
    monkeypatch.setattr(radiohive, "BleakScanner", lambda **kw: made.append(kw) or object())
    worker = local_worker()
    with pytest.raises(TypeError):
        worker._init_scanner({"service_uuids": []})
    assert worker._scanner is None
    worker._init_scanner({"adapter": "a"})
    scanner = worker._scanner
    worker._init_scanner({"adapter": "b"})
    assert worker._scanner is scanner and len(made) == 1
    assert made[0]["service_uuids"] == [R1812, FFD0] and made[0]["adapter"] == "a"
    assert made[0]["detection_callback"] is radiohive._match_device


def test_what_a_one_shot_round_hears_is_bounded_and_keeps_the_addresses_heard_first():
    heard = {}
    for n in range(radiohive._MAX_LISTED_DEVICES + 500):
        radiohive._hear_advertisement(heard, *found(address=str(n)))
    assert len(heard) == radiohive._MAX_LISTED_DEVICES and "0" in heard and str(radiohive._MAX_LISTED_DEVICES) not in heard
    first = heard["0"][2]
    radiohive._hear_advertisement(heard, *found(address="0"))  # heard again: its latest moment
    assert heard["0"][2] >= first and len(heard) == radiohive._MAX_LISTED_DEVICES
