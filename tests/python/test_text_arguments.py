"""Texts that are not UTF-8 at every public operation that takes text: a lone surrogate (what
os.listdir() gives for a file name byte that is not UTF-8) and a NUL. Data texts that
UTF-8 cannot hold are refused with an error naming the argument; log lines show them
escaped; a path is the file system's, so a surrogate-escaped name is the file it names,
and a path holding a NUL is refused. Nothing ends the process.

The device object talks to a stand-in worker host here; the worker's own side of the two
path parameters is tested with the worker (test_radiohive_params.py) and end to end
(test_device_end_to_end.py)."""

from __future__ import annotations

import asyncio
import os

import pytest

from fleetdesk_support import controller  # noqa: F401  (fixture)
from kit_log import kit_log  # noqa: F401  (fixture)
from probeline_host import FakeHost, new_mac, ready
from sensor import kitbag, peerstub, tabulant, tapewright
from sensor.parsewell import ProbelineDataCtx
from sensor.probeline import Probeline
from sensor.scrivlet import Scrivlet
from sensor.sigframe import Sigframe
from sensor.stickport import BumbleBackend
from tabulant_recording import TVZ_MAC, golden_recording

SURROGATE = "a\udcff"  # os.fsdecode(b"a\xff")
NUL = "a\0b"
FFD0 = "0000ffd0-0000-1000-8000-00805f9b34fb"


def named(tmp_path, name: str) -> str:
    """A path in tmp_path whose file name holds a byte that is not UTF-8 before its extension."""
    stem, extension = os.path.splitext(name)
    return os.path.join(str(tmp_path), os.fsdecode(stem.encode() + b"\xff" + extension.encode()))


@pytest.fixture
def device(tmp_path, monkeypatch):
    monkeypatch.setattr(Scrivlet, "_log_dir", str(tmp_path))
    kitbag.checkRunLoop()
    host = FakeHost()
    record = {"address": "AA-BB", "name": "dev", "mac": new_mac(), "rssi": -40, "service_uuids": [FFD0],
              "service_data": {FFD0: "a1b2c3d4e5f6"}}
    made = Probeline(serialized=record, radiodock=host)
    ready(made, host)
    host.reply("set_param", result="OK")
    host.reply("get_param", result="OK")
    yield made
    Scrivlet.disable_profile_log(made._device_mac)
    made._destroy()


def raises(error, argument):
    def check(call):
        with pytest.raises(error, match=f"argument '{argument}'"):
            call()
    return check


UNENCODABLE = "surrogates not allowed"


# --- data texts: refused, naming the argument ------------------------------------------------------

@pytest.mark.parametrize("call, argument", [
    (lambda d: d.setParam(SURROGATE, "ON"), "key"),
    (lambda d: d.setParam("NTF_EEG", SURROGATE), "value"),
    (lambda d: asyncio.run(d.asyncSetParam(SURROGATE, "ON")), "key"),
    (lambda d: asyncio.run(d.asyncSetParam("NTF_EEG", SURROGATE)), "value"),
    (lambda d: d.getParam(SURROGATE), "key"),
    (lambda d: d.asyncGetParam(SURROGATE), "key"),  # refused at the call, before it is awaited
    (lambda d: Probeline(mac=SURROGATE), "mac"),
    (lambda d: peerstub.BLEDevice(SURROGATE, "C0:00:00:00:00:01", 0), "name"),
    (lambda d: peerstub.BLEDevice("n", SURROGATE, 0), "address"),
    (lambda d: setattr(peerstub.DeviceInfo(), "DeviceName", SURROGATE), "DeviceName"),
    (lambda d: setattr(Sigframe(), "_deviceMac", SURROGATE), "_deviceMac"),
    (lambda d: ProbelineDataCtx(None, SURROGATE, kitbag.RawQueue(4)), "deviceMac"),
    (lambda d: BumbleBackend(["usb:0", SURROGATE]), "transport_specs"),
], ids=["setParam-key", "setParam-value", "asyncSetParam-key", "asyncSetParam-value", "getParam", "asyncGetParam",
        "Probeline-mac", "BLEDevice-name", "BLEDevice-address", "DeviceInfo-field", "Sigframe-mac", "data-context-mac",
        "dongle-specs"])
def test_a_data_text_utf8_cannot_hold_is_refused_naming_its_argument(device, call, argument):
    with pytest.raises(UnicodeEncodeError, match=f"{UNENCODABLE} in argument '{argument}'"):
        call(device)
    assert device._radiodock.sent == []
    assert device.setParam("NTF_EEG", "ON") == "OK"  # the guard was given back


def test_the_raw_queue_takes_bytes_not_text():
    with pytest.raises(TypeError, match="'item'"):
        kitbag.RawQueue(4).put(SURROGATE)


# --- the path parameters of the device object ------------------------------------------------------

@pytest.mark.parametrize("key", ["DEBUG_LOG_PATH", "DEBUG_BLE_DATA_PATH"])
@pytest.mark.parametrize("form", ["blocking", "awaited"])
def test_a_path_holding_a_nul_is_an_error_result_and_nothing_is_sent(device, key, form):
    path = os.path.join(Scrivlet._log_dir, NUL)
    result = device.setParam(key, path) if form == "blocking" else asyncio.run(device.asyncSetParam(key, path))
    assert result == "Error: invalid path: embedded null byte in argument 'value'"
    assert device._radiodock.sent == [] and device._saved_params == {}
    assert Scrivlet.get_profile_log_path(device._device_mac) is None


def test_a_capture_path_under_a_file_whose_name_is_not_utf8_is_refused_naming_both_escaped(device, tmp_path):
    plain = named(tmp_path, "plain")
    with open(os.fsencode(plain), "w"):
        pass
    path = os.path.join(plain, "x.bin")
    result = device.setParam("DEBUG_BLE_DATA_PATH", path)
    shown = str(tmp_path) + "/plain\\udcff"
    assert result == f"Error: invalid path: {shown}/x.bin: {shown} is not a folder"
    assert device._radiodock.sent == [] and device._saved_params == {}


def test_a_surrogate_escaped_path_is_the_file_it_names(device, tmp_path):
    log_path, capture = named(tmp_path, "device.txt"), named(tmp_path, "capture.bin")
    assert device.setParam("DEBUG_LOG_PATH", log_path) == "OK"
    assert device.setParam("DEBUG_BLE_DATA_PATH", capture) == "OK"
    # Sent and kept as given: the worker takes the same text.
    assert [c["value"] for c in device._radiodock.sent] == [log_path, capture]
    assert device._saved_params == {"DEBUG_LOG_PATH": log_path, "DEBUG_BLE_DATA_PATH": capture}
    assert device.getParam("DEBUG_LOG_PATH") == log_path
    device.log("line with \udcfe in it")
    Scrivlet.disable_profile_log(device._device_mac)
    with open(os.fsencode(log_path), encoding="utf-8") as written:  # the bytes the name stands for
        assert "[App] line with \\udcfe in it" in written.read()


# --- log lines: written escaped ------------------------------------------------------------------------------

@pytest.mark.parametrize("call, logged", [
    (lambda d, c: d.log(SURROGATE), True),
    (lambda d, c: d.log("m", SURROGATE), False),  # no level: the application's line is dropped
    (lambda d, c: c.log(SURROGATE), True),
    (lambda d, c: c.log("m", SURROGATE), False),
    (lambda d, c: Scrivlet.i(SURROGATE, SURROGATE), True),
    (lambda d, c: Scrivlet.log("I", SURROGATE, SURROGATE, SURROGATE), True),
    (lambda d, c: Scrivlet.controller(SURROGATE, SURROGATE), True),
    (lambda d, c: Scrivlet.route_external(SURROGATE, SURROGATE), True),
    (lambda d, c: Scrivlet.bind(SURROGATE).w(SURROGATE, SURROGATE), True),
], ids=["device-log", "device-log-level", "controller-log", "controller-log-level", "Scrivlet.i", "Scrivlet.log",
        "Scrivlet.controller", "Scrivlet.route_external", "bound-log"])
def test_a_log_line_shows_what_utf8_cannot_hold_escaped(device, controller, kit_log, call, logged):  # noqa: F811
    call(device, controller)
    messages = [m for _, _, m in kit_log.lines()]
    assert any("a\\udcff" in m for m in messages) is logged
    assert not any("\udcff" in m for m in messages)


def test_lookups_by_a_text_no_device_has(controller):  # noqa: F811
    assert controller.getSensor(SURROGATE) is None
    assert controller.getSensor(NUL) is None


# --- paths: the file named, or refused -------------------------------------------------------------------

def test_recordings_named_by_surrogate_escaped_paths(controller, tmp_path):  # noqa: F811
    recording = golden_recording(named(tmp_path, "g.bin"))
    assert controller.getBinFileInfo(recording)["device_mac"] == TVZ_MAC
    assert tapewright.read_bin_config(recording)["device_mac"] == TVZ_MAC
    assert len(list(tapewright.iter_bin_records(recording))) == len(list(tapewright.iter_bin_records_precise(recording)))
    csv = named(tmp_path, "g.csv")
    assert controller.parseTabulant(recording, csv) == csv and os.path.exists(os.fsencode(csv))
    assert tabulant.tabulant(recording) == recording[:-len(".bin")] + ".csv"

    written = named(tmp_path, "w.bin")
    writer = tapewright.BinRecordWriter(written)
    assert writer.path == written
    writer.write_data(b"\x01")
    writer.close()
    assert [r[0] for r in tapewright.iter_bin_records(os.fsencode(written))] == [3, 2]


@pytest.mark.parametrize("call, argument", [
    (lambda c, r: c.parseTabulant(r, NUL), "csv_path"),
    (lambda c, r: tabulant.tabulant(r, NUL), "csv_path"),
    (lambda c, r: tapewright.BinRecordWriter(NUL), "path"),
    (lambda c, r: list(tapewright.iter_bin_records(NUL)), "path"),
    (lambda c, r: list(tapewright.iter_bin_records_precise(NUL)), "path"),
    (lambda c, r: c.setLogPath(True, NUL), "path"),
    (lambda c, r: Scrivlet.set_log_dir(NUL), "path"),
    (lambda c, r: Scrivlet.set_debug_enabled(True, NUL), "controller_log_path"),
    (lambda c, r: Scrivlet.enable_profile_log("C0:00:00:00:00:02", NUL), "path"),
], ids=["parseTabulant-csv", "tabulant-csv", "BinRecordWriter", "iter_bin_records", "iter_bin_records_precise",
        "setLogPath", "set_log_dir", "set_debug_enabled", "enable_profile_log"])
def test_a_path_holding_a_nul_is_refused_naming_its_argument(controller, tmp_path, call, argument):  # noqa: F811
    recording = golden_recording(tmp_path / "g.bin")
    directory, debug = Scrivlet._log_dir, Scrivlet.is_debug_enabled()
    with pytest.raises(ValueError, match=f"embedded null byte in argument '{argument}'"):
        call(controller, recording)
    assert (Scrivlet._log_dir, Scrivlet.is_debug_enabled()) == (directory, debug)


@pytest.mark.parametrize("call, answer", [
    (lambda c: c.getBinFileInfo(NUL), None),
    (lambda c: c.replayBinFile(NUL), None),
    (lambda c: tapewright.read_bin_config(NUL), None),
], ids=["getBinFileInfo", "replayBinFile", "read_bin_config"])
def test_a_path_holding_a_nul_names_no_recording(controller, call, answer):  # noqa: F811
    assert call(controller) is answer
    assert not controller._radiodock_started


@pytest.mark.parametrize("call", [lambda c: tabulant.tabulant(NUL), lambda c: c.parseTabulant(NUL)],
                         ids=["tabulant", "parseTabulant"])
def test_a_recording_path_holding_a_nul_names_no_file(controller, call):  # noqa: F811
    with pytest.raises(FileNotFoundError, match="bin file not found"):
        call(controller)


def test_log_directories_and_files_named_by_surrogate_escaped_paths(controller, tmp_path, monkeypatch):  # noqa: F811
    for setting in ("_log_dir", "_file_output_enabled"):  # given back afterwards
        monkeypatch.setattr(Scrivlet, setting, getattr(Scrivlet, setting))
    monkeypatch.setattr(Scrivlet, "_debug_enabled", False)
    directory = named(tmp_path, "logs")
    controller.setLogPath(True, directory)
    assert Scrivlet._log_dir == directory and os.path.isdir(os.fsencode(directory))
    assert Scrivlet.get_default_bin_path(SURROGATE).startswith(os.path.join(directory, "a_"))
    profile = named(tmp_path, "p.txt")
    assert Scrivlet.enable_profile_log("C0:00:00:00:00:03", profile) == profile
    assert Scrivlet.get_profile_log_path("C0:00:00:00:00:03") == profile
    Scrivlet.disable_profile_log("C0:00:00:00:00:03")
    assert os.path.getsize(os.fsencode(profile)) > 0


# --- the recording texts -------------------------------------------------------------------------------------

def test_recording_texts_never_fail():
    assert tapewright.format_mac(SURROGATE) == SURROGATE  # any other text unchanged
    assert tapewright.format_mac("aabbccddeeff", "\udcff") == "\udcff".join(["AA", "BB", "CC", "DD", "EE", "FF"])
    block = tapewright.encode_bin_config({"device_mac": SURROGATE, "device_name": SURROGATE})
    assert len(block) == 1024 and tapewright.decode_bin_config(block)["device_name"] == "a\\udcff"
