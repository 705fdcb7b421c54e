"""The request and answer transport of Armvale and its device commands, driven through a
stub BLE client that scripts the device's answers into the answer path of each chip type:
command-characteristic notifications for TVZ, answer frames handed over by the data pump
for RFSTAR."""

import asyncio
import gc
import pathlib
import sys
import threading
import time
import types
import weakref

import pytest

from device_log import device_log  # noqa: F401  (fixture)
from sensor import armvale as A
from sensor.tapewright import (BIN_RECORD_CMD_RECV, BIN_RECORD_CMD_SEND, BIN_RECORD_PRECISE_TS, BinRecordWriter,
                               iter_bin_records)


TVZ, RFSTAR = A.BLEChipType.TVZ, A.BLEChipType.RFSTAR


# --- the stub device -------------------------------------------------------------------

def answer(data=b"", code=0, after=0.0, cmd=None):
    """The device answers the write with `code` and `data`, at once or `after` seconds."""
    async def plan(stub, command):
        raw = bytes([code, command if cmd is None else cmd]) + data
        if after:
            asyncio.get_running_loop().call_later(after, stub.deliver, raw)
        else:
            await stub.deliver_now(raw)
    return plan


def silent():
    async def plan(stub, command):
        pass
    return plan


def fails(error):
    async def plan(stub, command):
        raise error
    return plan


def hangs(seconds):
    async def plan(stub, command):
        await asyncio.sleep(seconds)
    return plan


class StubClient:
    """What the transport uses of the BLE client: write_gatt_char. Each write follows the
    next plan queued for its command code (by default an empty SUCCESS answer)."""

    def __init__(self, chip):
        self.chip = chip
        self.armvale = None
        self.pump_loop = None  # RFSTAR answers go through this loop when set, as from the data pump
        self.writes = []
        self.plans = {}

    def plan(self, command, *plans):
        self.plans.setdefault(int(command), []).extend(plans)

    async def write_gatt_char(self, uuid, data, response=None):
        self.writes.append((uuid, bytes(data), response))
        queued = self.plans.get(data[0])
        await (queued.pop(0) if queued else answer())(self, data[0])

    async def deliver_now(self, raw):
        if self.chip == TVZ:
            self.armvale._on_cmd_response(None, raw)
        elif self.pump_loop is None:
            await self.armvale.async_on_cmd_response(raw)
        else:
            self.deliver(raw)

    def deliver(self, raw):
        """Hands one answer to the transport from the armvale loop (TVZ) or the pump."""
        if self.chip == TVZ:
            self.armvale._on_cmd_response(None, raw)
        else:
            asyncio.run_coroutine_threadsafe(self.armvale.async_on_cmd_response(raw),
                                             self.pump_loop or asyncio.get_running_loop())

    def requests(self):
        return [data for _, data, _ in self.writes]


class Device:
    def __init__(self, address):
        self.address = address
        self.name = "stub"


def link(chip, loop=None, armvale_loop=None, mac=None):
    loop = loop or asyncio.get_running_loop()
    client = StubClient(chip)
    device = A.Armvale(Device(mac or "00:00:00:00:00:00"), "cmd-uuid", "data-uuid", chip == RFSTAR, loop,
                       armvale_loop or loop, chip, None, mac)
    device.client = client
    client.armvale = device
    return device, client


def run(coroutine):
    return asyncio.run(coroutine)


# --- construction ------------------------------------------------------------------------

def test_construction_sets_the_fields_and_checks_its_arguments():
    loop, other = object(), object()
    device = A.Armvale(Device("11:22:33:44:55:66"), "c", "d", 1, loop, other)
    assert device._log._mac == "11:22:33:44:55:66"
    assert (device.device_name, device.client, device.event_loop, device.armvale_event_loop) == ("", None, loop, other)
    assert (device.cmd_char, device.data_char, device.responses, device._cmd_locks) == ("c", "d", {}, {})
    assert (device.last_command_failure_time, device.last_command_failure_cmd) == (None, None)
    assert device._is_universal_stream is True and device._chip_type is A.BLEChipType.Unknown
    assert device._client_kwargs == {} and device._raw_data_buf is None and device._bin_writer is None
    assert (device.on_stream_start_ts, device.on_first_packet_delay) == (None, None)
    assert (device._stream_start_ts_ms, device._await_first_packet, device._mem_drop_last_log) == (0, False, 0.0)
    assert (device._bin_dropped_offsets.maxsize, device._mem_dropped.maxsize) == (10000, 500)
    assert not device._bin_recovery_stop.is_set() and device._bin_recovery_thread is None

    kwargs = {"host_mode": True}
    named = A.Armvale(Device("x"), "c", "d", False, loop, loop, TVZ, kwargs, "AA:00:00:00:00:01")
    assert named._log._mac == "AA:00:00:00:00:01" and named._client_kwargs is kwargs
    assert A.Armvale(Device("11:22"), "c", "d", False, loop, loop, device_mac="")._log._mac == "11:22"
    for bad in [dict(cmd_char=1), dict(data_char=None), dict(client_kwargs=[1]), dict(device_mac=5)]:
        arguments = dict(device=Device("x"), cmd_char="c", data_char="d", isUniversalStream=False,
                         event_loop=loop, armvale_event_loop=loop) | bad
        with pytest.raises(TypeError):
            A.Armvale(**arguments)


# --- every command: request bytes and answer decoding ------------------------------------------

IMU_CAP = bytes.fromhex("0F000000F4010A")
EEG_BYTES = bytes.fromhex("FA000F000000000000000A18000000000000F03F")

# (call, bytes written, answer data, result); None as answer: no answer awaited.
COMMANDS = [
    (lambda a: a.get_protocol_version(), b"\x00", b"v1.2\x00", "v1.2\x00"),
    (lambda a: a.get_feature_map(), b"\x01", b"\x00\x00\x00\x80", 0x80000000),
    (lambda a: a.get_feature_map(), b"\x01", b"", 0),
    (lambda a: a.get_feature_map(), b"\x01", bytes(8) + b"\x01", 1 << 64),
    (lambda a: a.get_device_name(), b"\x02", b"AB\x00", "AB\x00"),
    (lambda a: a.get_model_number(), b"\x03", "模型".encode(), "模型"),
    (lambda a: a.get_serial_number(), b"\x04", b"", ""),
    (lambda a: a.get_hardware_revision(), b"\x05", b"\x01\x02\x03", "1.2"),
    (lambda a: a.get_hardware_revision(), b"\x05", b"\x0a\x00", "10.0"),
    (lambda a: a.get_hardware_revision(), b"\x05", b"\x03", "3"),
    (lambda a: a.get_hardware_revision(), b"\x05", b"", "0"),
    (lambda a: a.get_firmware_revision(), b"\x06", b"1.0.7", "1.0.7"),
    (lambda a: a.get_manufacturer_name(), b"\x07", b"maker", "maker"),
    (lambda a: a.get_battery_level(), b"\x08", b"\x64", 100),
    (lambda a: a.get_battery_level(), b"\x08", b"\x01\x00", 256),
    (lambda a: a.get_battery_level(), b"\x08", b"", -1),
    (lambda a: a.get_temperature(), b"\x09", b"\x00\x24", 36),
    (lambda a: a.get_bootloader_version(), b"\x0a", b"boot", "boot"),
    (lambda a: a.power_off(), b"\x1d", None, None),
    (lambda a: a.system_reset(), b"\x1f", None, None),
    (lambda a: a.set_emg_raw_data_config(), bytes.fromhex("3FF401FF001008"), b"", b""),
    (lambda a: a.get_emg_raw_data_config(), b"\x46", bytes.fromhex("F401FF001008"), A.EmgRawDataConfig(500, 255, 16, 8)),
    (lambda a: a.get_emg_raw_data_cap(), b"\x3e", bytes.fromhex("E80300010808"), A.EmgRawDataCap(1000, 256, 8, 8)),
    (lambda a: a.get_eeg_raw_data_config(), b"\xa0", EEG_BYTES, A.EegRawDataConfig(250, 15, 10, 24, 1.0)),
    (lambda a: a.get_eeg_raw_data_cap(), b"\xa6", b"\x03\x08\x0a\x18", A.EegRawDataCap(3, 8, 10, 24)),
    (lambda a: a.set_eeg_raw_data_config(A.EegRawDataConfig(250, 15, 10, 24, 1.0)), b"\xa1" + EEG_BYTES, b"\x00",
     b"\x00"),
    (lambda a: a.get_ecg_raw_data_config(), b"\xa2", A.EcgRawDataConfig().to_bytes(), A.EcgRawDataConfig()),
    (lambda a: a.get_ecg_raw_data_cap(), b"\xa7", b"\x01\x01\x10\x18", A.EcgRawDataCap(1, 1, 16, 24)),
    (lambda a: a.set_ecg_raw_data_config(A.EcgRawDataConfig()), b"\xa3" + A.EcgRawDataConfig().to_bytes(), b"", b""),
    (lambda a: a.get_ppg_raw_data_config(), b"\xb6", bytes.fromhex("012800640005070000000000AB"),
     A.PpgRawDataConfig(1, 40, 100, 5, [7, 0, 0, 0, 0])),
    (lambda a: a.set_ppg_raw_data_config(A.PpgRawDataConfig(1, 40, 100, 5)), bytes.fromhex("B7012800640005000000000000"),
     b"", b""),
    (lambda a: a.get_imu_raw_data_config(), b"\xac", IMU_CAP + bytes.fromhex("000000000000E03F000000000000D03F"),
     A.ImuRawDataConfig(15, 500, 10, 0.5, 0.25)),
    (lambda a: a.set_imu_raw_data_config(A.ImuRawDataConfig(7, 100, 10)), bytes.fromhex("AD070000006400" "0A"), b"",
     b""),
    (lambda a: a.get_imu_cap_data_config(), b"\xab", IMU_CAP, (15, 500, 10)),
    (lambda a: a.get_imu_cap_data_config(), b"\xab", IMU_CAP + b"\xff", (15, 500, 10)),
    (lambda a: a.get_imu_cap_data_config(), b"\xab", IMU_CAP[:6], None),
    (lambda a: a.get_brth_raw_data_config(), b"\xb3", bytes.fromhex("19000100" "0510" "000000000000E03F"),
     A.BrthRawDataConfig(25, 1, 5, 16, 0.5)),
    (lambda a: a.set_subscription(A.DataSubscription.DNF_EEG | A.DataSubscription.DNF_CONCAT_BLE),
     b"\x4f\x00\x00\x01\x80", b"\x00", b"\x00"),
    (lambda a: a.set_subscription(0), b"\x4f\x00\x00\x00\x00", b"", b""),
    (lambda a: a.set_subscription(1 | 1 << 32), b"\x4f\x01\x00\x00\x00", b"", b""),
    (lambda a: a.set_subscription(-1), b"\x4f\xff\xff\xff\xff", b"", b""),
    (lambda a: a.get_firmware_filter_switch(), b"\xa9", b"\x05\x01", 5),
    (lambda a: a.set_firmware_filter_switch(0x10F), b"\xaa\x0f", b"", b""),
    (lambda a: a.set_tonara_mode(7), b"\x87\x90", b"\x01", b"\x01"),
    (lambda a: a.set_tonara_app_control(True, True, True), b"\x89\x04", b"\x01", b"\x01"),
    (lambda a: a.set_tonara_app_control(True, True, False), b"\x89\x06", b"\x01", b"\x01"),
    (lambda a: a.set_tonara_app_control(False, True, False), b"\x89\x05", b"\x01", b"\x01"),
    (lambda a: a.set_function_switch(0x03), b"\x85\x03", b"", b""),
    (lambda a: a.set_log_level(-1), b"\x21\xff", b"", b""),
    (lambda a: a.set_package_id(True), b"\x26\x01", b"", b""),
    (lambda a: a.set_led(False), b"\x25\x00", b"", b""),
    (lambda a: a.set_motor(1), b"\x24\x01", b"", b""),
]


@pytest.mark.parametrize("chip", [TVZ, RFSTAR], ids=["TVZ", "RFSTAR"])
def test_every_command_writes_its_request_and_decodes_its_answer(chip):
    async def main():
        device, client = link(chip)
        for call, request, data, expected in COMMANDS:
            client.writes.clear()
            if data is not None:
                client.plan(request[0], answer(data))
            coroutine = call(device)
            assert asyncio.iscoroutine(coroutine)
            assert await coroutine == expected, request
            response = False if chip == RFSTAR else None
            assert client.writes == [("cmd-uuid", request, response)]
        assert device.responses == {} and device.last_command_failure_time is None
    run(main())


def test_requests_leave_the_objects_they_pass_as_they_found_them():
    async def main():
        device, client = link(RFSTAR)  # writes with response=False
        request = A.Request(A.Command.GET_BATTERY_LEVEL, True)
        await device._send_request(request)
        client.writes.clear()
        # Garbage of earlier tests collected meanwhile would move the counts of False.
        gc.collect()
        gc.disable()
        try:
            before = sys.getrefcount(False), sys.getrefcount(request)
            for _ in range(50):
                await device._send_request(request)
            client.writes.clear()
            # False is shared with threads other tests leave running: only a reference
            # kept per request shows there, as 50 or more.
            assert sys.getrefcount(False) - before[0] < 50
            assert sys.getrefcount(request) == before[1]
        finally:
            gc.enable()
    run(main())


def test_a_setter_leaves_its_record_unchanged():
    async def main():
        device, client = link(TVZ)
        config = A.PpgRawDataConfig(1, 2, 3, 4, [9])
        await device.set_ppg_raw_data_config(config)
        await device.set_ppg_raw_data_config(config)
        assert client.writes[0] == client.writes[1] and config.reserved == [9]
    run(main())


# --- failures --------------------------------------------------------------------------------

GETTERS_THAT_FAIL = [lambda a: a.get_device_name(), lambda a: a.get_feature_map(),
                     lambda a: a.get_hardware_revision(), lambda a: a.get_eeg_raw_data_config(),
                     lambda a: a.get_firmware_filter_switch()]


def test_a_failed_write_records_the_failure_and_gives_no_answer(device_log):
    async def main():
        device, client = link(TVZ, mac=device_log.mac)
        client.plan(A.Command.GET_BATTERY_LEVEL, fails(OSError("link lost")))
        before = time.time()
        assert await device.get_battery_level() == -1
        assert before <= device.last_command_failure_time <= time.time()
        assert device.last_command_failure_cmd is A.Command.GET_BATTERY_LEVEL and device.responses == {}

        device.client = None  # before connect: the write cannot even start
        for call in [lambda a: a.set_subscription(7), lambda a: a.set_motor(True), lambda a: a.power_off(),
                     lambda a: a.get_imu_cap_data_config()]:
            assert await call(device) is None
        for call in GETTERS_THAT_FAIL:
            with pytest.raises(Exception):
                await call(device)
        assert device.last_command_failure_cmd is A.Command.CMD_GET_FRIMWARE_FILTER_SWITCH
        assert await device._send_request(A.Request(A.Command.GET_BATTERY_LEVEL, True)) is None
    run(main())
    errors = [text for level, text in device_log.lines() if level == "ERROR"]
    assert errors[0].startswith("[Armvale] _send_request write_gatt_char failed: 8\nTraceback")
    assert errors[0].endswith("OSError: link lost")
    assert "AttributeError" in errors[1] and len(errors) == 11


def test_empty_answers_fail_the_decoding_getters():
    async def main():
        device, client = link(RFSTAR)
        for call in GETTERS_THAT_FAIL[3:]:
            with pytest.raises(ValueError):
                await call(device)
        client.plan(A.Command.GET_DEVICE_NAME, answer(b"\xff"))
        with pytest.raises(UnicodeDecodeError):
            await device.get_device_name()
        with pytest.raises(ValueError):
            await device.set_tonara_app_control(False, 0, None)
        assert all(data[0] != 0x89 for data in client.requests()) and 0x89 not in device._cmd_locks
        with pytest.raises(OverflowError):
            await device.set_emg_raw_data_config(A.EmgRawDataConfig(fs=-1))
        assert 0x3F not in device._cmd_locks
    run(main())


def test_failure_codes_are_logged_and_never_read_as_success(device_log):
    async def main():
        device, client = link(TVZ, mac=device_log.mac)
        for command in (0x08, 0x09, 0xAA, 0x87, 0x89, 0x85, 0x02):
            client.plan(command, answer(b"\x01", code=A.ResponseCode.FAILED))
        # Callers act on these: a failure must not look like a level or a success.
        assert await device.get_battery_level() == -1
        assert await device.get_temperature() == -1
        assert await device.set_firmware_filter_switch(1) is None
        assert await device.set_tonara_mode(0) is None
        assert await device.set_tonara_app_control(True, False, False) is None
        # Others keep the answer's data.
        assert await device.set_function_switch(3) == b"\x01"
        assert await device.get_device_name() == "\x01"
        client.plan(0x08, answer(b"\x01", code=A.ResponseCode.PARTIAL_PACKET))
        assert await device._send_request(A.Request(0x08, True)) == b"\x01"
    run(main())
    warnings = [text for level, text in device_log.lines() if level == "WARNING"]
    assert warnings[:3] == ["[Armvale] device answered GET_BATTERY_LEVEL with FAILED",
                            "[Armvale] device answered GET_TEMPERATURE with FAILED",
                            "[Armvale] device answered CMD_SET_FRIMWARE_FILTER_SWITCH with FAILED"]
    assert len(warnings) == 7


def test_time_outs_late_answers_and_answers_that_cannot_be_parsed(device_log):
    """Everything that waits out the two seconds, side by side (one code each)."""
    async def main():
        device, client = link(TVZ, mac=device_log.mac)
        client.plan(A.Command.GET_BATTERY_LEVEL, answer(b"\x50", after=2.3), answer(b"\x51"))
        client.plan(A.Command.GET_DEVICE_NAME, answer(b"x", code=5))
        client.plan(A.Command.SET_LOG_LEVEL, hangs(2.5))

        started = time.monotonic()
        late, unparsed, hung = await asyncio.gather(device.get_battery_level(), device.get_device_name(),
                                                    device.set_log_level(1), return_exceptions=True)
        assert 1.9 < time.monotonic() - started < 2.4
        assert isinstance(late, RuntimeError) and str(late) == "_send_request wait response failed: 8"
        assert isinstance(late.__cause__, TimeoutError)
        assert str(unparsed) == "_send_request wait response failed: 2"
        assert hung is None and device.last_command_failure_cmd is A.Command.SET_LOG_LEVEL
        assert device.responses == {}
        # The battery answer comes after its request gave up; the next request gets its own.
        await asyncio.sleep(0.4)
        assert await device.get_battery_level() == 0x51
    run(main())
    lines = device_log.lines()
    errors = [text.split("\n")[0] for level, text in lines if level == "ERROR"]
    assert sorted(errors) == ["[Armvale] _send_request wait response failed: 2",
                              "[Armvale] _send_request wait response failed: 8",
                              "[Armvale] _send_request write_gatt_char failed: 33"]
    assert ("WARNING", "[Armvale] Failed to parse response: 5 is not a valid ResponseCode") in lines
    assert ("DEBUG", "[Armvale] answer dropped, no request waits: GET_BATTERY_LEVEL") in lines


def test_a_cancelled_request_never_takes_a_later_requests_answer(device_log):
    async def main():
        device, client = link(RFSTAR, mac=device_log.mac)
        client.plan(A.Command.GET_BATTERY_LEVEL, answer(b"\x01", after=0.2), answer(b"\x02", after=0.1))
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(device.get_battery_level(), 0.05)
        # Cancelled: the lock is free, the slot gone, no failure recorded.
        assert not device._cmd_locks[8].locked() and device.responses == {}
        assert device.last_command_failure_time is None
        await asyncio.sleep(0.3)  # the first answer arrives while nobody waits
        assert await device.get_battery_level() == 2
    run(main())
    assert ("DEBUG", "[Armvale] answer dropped, no request waits: GET_BATTERY_LEVEL") in device_log.lines()


def test_an_answer_for_a_request_whose_loop_has_closed_goes_to_nobody():
    """At shutdown a device's loops are stopped and closed, maybe with a request still
    waiting on one: its answer, coming later from the link's loop, finds nobody to tell."""
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda *_: None)  # the request's task stays pending for good
    thread = threading.Thread(target=loop.run_forever)
    thread.start()

    async def ask():
        device, client = link(RFSTAR)
        client.plan(A.Command.GET_BATTERY_LEVEL, silent())
        asyncio.ensure_future(device.get_battery_level())
        await asyncio.sleep(0.05)
        return device

    device = asyncio.run_coroutine_threadsafe(ask(), loop).result(5)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(5)
    loop.close()
    asyncio.run(device.async_on_cmd_response(b"\x00\x08\x09"))


def test_an_answer_racing_the_give_up_goes_to_nobody():
    """The answer was routed to a request's slot from another thread just as that request
    gave up: it is dropped there, never kept for the next request."""
    async def main():
        loop = asyncio.get_running_loop()
        device, client = link(RFSTAR)
        client.plan(A.Command.GET_BATTERY_LEVEL, silent(), silent())
        task = asyncio.ensure_future(device.get_battery_level())
        await asyncio.sleep(0.05)
        task.cancel()  # the slot's future is cancelled now; the task has not run its clean-up yet
        await asyncio.to_thread(lambda: asyncio.run(device.async_on_cmd_response(b"\x00\x08\x09")))
        with pytest.raises(asyncio.CancelledError):
            await task
        second = asyncio.ensure_future(device.get_battery_level())
        await asyncio.sleep(0.05)
        loop.call_soon(client.deliver, b"\x00\x08\x0a")
        assert await second == 10
    run(main())


def test_one_request_per_code_at_a_time_and_codes_interleave():
    async def main():
        device, client = link(TVZ)
        client.plan(A.Command.GET_BATTERY_LEVEL, answer(b"\x01", after=0.2), answer(b"\x02"))
        client.plan(A.Command.GET_TEMPERATURE, answer(b"\x03", after=0.05))
        first = asyncio.ensure_future(device.get_battery_level())
        second = asyncio.ensure_future(device.get_battery_level())
        temperature = asyncio.ensure_future(device.get_temperature())
        await asyncio.sleep(0.1)
        # The second battery request waits for the first; the temperature is answered first.
        assert client.requests() == [b"\x08", b"\x09"] and temperature.done()
        assert device._cmd_locks[8].locked() and list(device.responses) == [8]
        assert (await first, await second, await temperature) == (1, 2, 3)
    run(main())


@pytest.mark.parametrize("chip", [TVZ, RFSTAR], ids=["TVZ", "RFSTAR"])
def test_requests_from_another_loop_and_answers_from_a_third(chip):
    loops = []
    for name in ("armvale_event", "answers"):
        loop = asyncio.new_event_loop()
        threading.Thread(target=loop.run_forever, name=name, daemon=True).start()
        loops.append(loop)
    armvale_loop, answer_loop = loops

    async def main():
        # TVZ parses on the device's own loop; RFSTAR answers come from the pump's loop.
        device, client = link(chip, loop=answer_loop if chip == TVZ else asyncio.get_running_loop(),
                              armvale_loop=armvale_loop)
        client.pump_loop = answer_loop
        client.plan(A.Command.GET_BATTERY_LEVEL, answer(b"\x42"), silent())
        threads = []
        original = client.write_gatt_char

        async def write(*args, **kwargs):
            threads.append(threading.current_thread().name)
            await original(*args, **kwargs)
        client.write_gatt_char = write
        assert await device.get_battery_level() == 0x42
        assert threads == ["armvale_event"]
        # The caller gives up: the work on armvale_event is cancelled and its lock freed.
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(device.get_battery_level(), 0.1)
        await asyncio.sleep(0.1)
        assert device.responses == {} and not device._cmd_locks[8].locked()
        assert device.last_command_failure_time is None
    try:
        run(main())
    finally:
        for loop in loops:
            loop.call_soon_threadsafe(loop.stop)


def test_answers_handed_over_directly(device_log):
    async def main():
        device, client = link(RFSTAR, mac=device_log.mac)
        # Completes without suspending, whether or not a request waits.
        coroutine = device.async_on_cmd_response(bytearray(b"\x00\x01"))
        with pytest.raises(StopIteration):
            coroutine.send(None)
        for raw, text in [(b"\x05\x08", "5 is not a valid ResponseCode"), (b"\x00\x4e\x01", "78 is not a valid Command")]:
            with pytest.raises(RuntimeError, match="^Failed to parse response: " + text):
                await device.async_on_cmd_response(raw)
        # The single byte 0x00 answers GET_PROTOCOL_VERSION with no data.
        client.plan(A.Command.GET_PROTOCOL_VERSION, answer(cmd=0, data=b"", code=0))
        assert await device.get_protocol_version() == ""
    run(main())
    assert ("DEBUG", "[Armvale] answer dropped, no request waits: GET_FEATURE_MAP") in device_log.lines()


def test_dispatch_lines_name_the_command(device_log):
    async def main():
        device, client = link(TVZ, mac=device_log.mac)
        await device._send_request(A.Request(A.Command.GET_PROTOCOL_VERSION, True))
        assert await device._send_request(A.Request(0x1D, False)) is None
        await asyncio.sleep(0)  # the device answers anyway; nobody waits for it
        with pytest.raises(ValueError):
            await device._send_request(A.Request(256, True))
    run(main())
    debug = [text for level, text in device_log.lines() if level == "DEBUG"]
    assert debug == ["[Armvale] _send_request dispatched to armvale loop: GET_PROTOCOL_VERSION",
                     "[Armvale] _send_request started on armvale loop: GET_PROTOCOL_VERSION",
                     "[Armvale] _send_request dispatched to armvale loop: POWEROFF",
                     "[Armvale] _send_request started on armvale loop: POWEROFF",
                     "[Armvale] answer dropped, no request waits: POWEROFF"]


# --- stream start mark, capture and the write gate ----------------------------------------------

def test_stream_start_mark_and_capture_records(tmp_path):
    async def main():
        device, client = link(RFSTAR)
        client._backend = types.SimpleNamespace(_last_write_wall_ms=(1 << 32) + 1234, _last_write_perf_ns=77,
                                                _last_notify_perf_ns=None)
        starts = []
        device.on_stream_start_ts = lambda low, full: starts.append((low, full))
        device._bin_writer = BinRecordWriter(str(tmp_path / "capture.bin"))
        tvz, tvz_client = link(TVZ)
        tvz._bin_writer = device._bin_writer

        assert await device.set_subscription(A.DataSubscription.DNF_EEG, mark_stream_start=True) == b""
        assert starts == [(1234, (1 << 32) + 1234)]
        assert (device._stream_start_ts_ms, device._await_first_packet) == (1234, True)
        assert await tvz.get_battery_level() == -1
        client.plan(A.Command.SET_DATA_NOTIF_SWITCH, fails(OSError("gone")))
        device._await_first_packet = False
        # A stream start that could not be written fails, so that nobody takes it for a running stream.
        with pytest.raises(RuntimeError, match="^Start streaming stub fail: gone$"):
            await device.set_subscription(0, None, True)
        assert starts == [(1234, (1 << 32) + 1234)] and not device._await_first_packet
        device._bin_writer.close()

    run(main())
    records = [(kind, ts, bytes(payload)) for kind, ts, payload in iter_bin_records(str(tmp_path / "capture.bin"))]
    kinds = [(kind, payload if kind != BIN_RECORD_PRECISE_TS else None) for kind, _, payload in records[1:]]
    assert records[1][2] == (77).to_bytes(8, "little") and records[2][1] == (1 << 32) + 1234
    # The TVZ device answers during the write: its answer is captured before the request.
    assert kinds == [(BIN_RECORD_PRECISE_TS, None), (BIN_RECORD_CMD_SEND, b"\x4f\x00\x00\x01\x00"),
                     (BIN_RECORD_PRECISE_TS, None), (BIN_RECORD_CMD_RECV, b"\x00\x08"),
                     (BIN_RECORD_PRECISE_TS, None), (BIN_RECORD_CMD_SEND, b"\x08")]


def test_a_write_gate_is_armed_for_the_subscription_write(monkeypatch):
    armed = []

    def arm_sync_write_gate(client, gate, expect=None):
        if gate == "broken":
            raise RuntimeError("gate refused")
        armed.append((client, gate, expect))
    monkeypatch.setitem(sys.modules, "sensor.stickport",
                        types.SimpleNamespace(arm_sync_write_gate=arm_sync_write_gate))

    async def main():
        device, client = link(RFSTAR)
        assert await device.set_subscription(3, sync_gate="gate") == b""
        assert armed == [(client, "gate", ("write", A.Command.SET_DATA_NOTIF_SWITCH))]
        assert type(armed[0][2][1]) is A.Command
        with pytest.raises(RuntimeError, match="gate refused"):
            await device.set_subscription(3, "broken")
        assert len(client.writes) == 1 and device.last_command_failure_time is None
    run(main())


# --- the hand-over and the collector ----------------------------------------------------------

def test_run_in_armvale_loop():
    async def work(value, delay=0):
        await asyncio.sleep(delay)
        return value, threading.current_thread().name

    armvale_loop = asyncio.new_event_loop()
    threading.Thread(target=armvale_loop.run_forever, name="armvale_event", daemon=True).start()

    async def main():
        here, _ = link(TVZ)
        there, _ = link(TVZ, armvale_loop=armvale_loop)
        assert await here._run_in_armvale_loop(work(1)) == (1, threading.current_thread().name)
        assert await there._run_in_armvale_loop(work(2)) == (2, "armvale_event")
        cancelled = []

        async def slow():
            try:
                await asyncio.sleep(5)
            except asyncio.CancelledError:
                cancelled.append(threading.current_thread().name)
                raise
        for device in (here, there):
            with pytest.raises(TimeoutError):
                await device._run_in_armvale_loop(slow(), 0.05)
        await asyncio.sleep(0.05)
        assert sorted(cancelled) == sorted(["armvale_event", threading.current_thread().name])

        armvale_loop.call_soon_threadsafe(armvale_loop.stop)
        await asyncio.sleep(0.05)
        armvale_loop.close()
        with pytest.raises(RuntimeError):
            await there._run_in_armvale_loop(work(3))
    run(main())


def test_an_abandoned_device_and_its_suspended_request_are_collected():
    async def main():
        device, client = link(TVZ)
        client.plan(A.Command.GET_BATTERY_LEVEL, silent())
        task = asyncio.ensure_future(device.get_battery_level())
        await asyncio.sleep(0.01)
        device.on_stream_start_ts = task  # a cycle: device -> task -> frames -> device
        return weakref.ref(device), weakref.ref(task)

    loop = asyncio.new_event_loop()
    refs = loop.run_until_complete(main())
    loop.close()
    gc.collect()
    assert [ref() for ref in refs] == [None, None]
