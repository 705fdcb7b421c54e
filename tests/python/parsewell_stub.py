"""A stand-in for the device link in data-context unit tests.

``StubLink`` offers what the data context calls on ``Armvale``: the device commands
(coroutines answering with records of ``sensor.armvale``), the chip type, the stream
start and stop on the link, the capture-file calls and the stream-start hooks. Every
call is recorded in ``calls`` in order; ``plan(name, *outcomes)`` queues what the next
calls of that command do: a value to return, an exception to raise, or a callable
taking the call's arguments. Set commands answer b"" (an answer without data) unless
planned otherwise; ``None`` stands for a characteristic write that failed.
"""

from __future__ import annotations

import asyncio
import types

import pytest

from sensor import armvale as A

TVZ, RFSTAR = A.BLEChipType.TVZ, A.BLEChipType.RFSTAR
DNF_SUBSCRIPTION = A.Command.SET_DATA_NOTIF_SWITCH


def answer_timeout(command: str) -> RuntimeError:
    return RuntimeError(f"_send_request wait response failed: {command}")


class FakeClient:
    def __init__(self, connected: bool = True, mtu: int = 247, parameters=None) -> None:
        self.is_connected = connected
        self.mtu_size = mtu
        self._backend = types.SimpleNamespace(_connection=types.SimpleNamespace(parameters=parameters))


class StubLink:
    def __init__(self, chip=TVZ, name: str = "EMU-1", model: str = "EMU-MODEL") -> None:
        self._chip_type = chip
        self._is_universal_stream = chip == RFSTAR
        self.on_stream_start_ts = None
        self.on_first_packet_delay = None
        self.client = FakeClient()
        self._bin_writer = None
        self.calls: list[tuple] = []
        self.plans: dict[str, list] = {}
        self.configs: list[dict] = []
        self.finalized: list = []
        self.features = 0
        self.answers = {
            "get_device_name": name,
            "get_model_number": model,
            "get_hardware_revision": "1.2",
            "get_firmware_revision": "3.4.5",
            "get_emg_raw_data_config": lambda: A.EmgRawDataConfig(fs=500, channel_mask=0xFF, batch_len=16,
                                                                   resolution=8),
            "get_emg_raw_data_cap": lambda: A.EmgRawDataCap(fs=1000, channel_mask=0xFF, batch_len=16, resolution=0),
            "get_eeg_raw_data_config": lambda: A.EegRawDataConfig(fs=250, channel_mask=0xFF, batch_len=10,
                                                                   resolution=24, K=1.0),
            "get_eeg_raw_data_cap": lambda: A.EegRawDataCap(fs=0b11, channel_count=8, batch_len=10, resolution=24),
            "get_ecg_raw_data_config": lambda: A.EcgRawDataConfig(fs=250, channel_mask=1, batch_len=10,
                                                                   resolution=24, K=1.0),
            "get_ecg_raw_data_cap": lambda: A.EcgRawDataCap(fs=0b11, channel_count=1, batch_len=10, resolution=24),
            "get_imu_cap_data_config": (0x07, 100, 10),
            "get_imu_raw_data_config": lambda: imu_config(7, 100, 2 if chip == TVZ else 1),
            "get_brth_raw_data_config": lambda: A.BrthRawDataConfig(fs=25, channel_mask=1, batch_len=5,
                                                                     resolution=24, K=0.5),
            "get_ppg_raw_data_config": lambda: A.PpgRawDataConfig(mode=0, period=9, fs=25, batch_len=5,
                                                                   reserved=[1, 2, 3, 4, 5]),
        }

    # --- scripting ------------------------------------------------------------------------
    def plan(self, name: str, *outcomes) -> None:
        self.plans.setdefault(name, []).extend(outcomes)

    def names(self) -> list[str]:
        return [call[0] for call in self.calls]

    def args_of(self, name: str) -> list[tuple]:
        return [call[1:] for call in self.calls if call[0] == name]

    async def _command(self, name: str, *args, **kwargs):
        self.calls.append((name, *args, *(kwargs.items())))
        await asyncio.sleep(0)
        queued = self.plans.get(name)
        if queued:
            outcome = queued.pop(0)
        elif name in self.answers:
            outcome = self.answers[name]
        elif name == "get_feature_map":
            outcome = self.features
        else:
            outcome = b""
        if isinstance(outcome, BaseException):
            raise outcome
        if callable(outcome):
            outcome = outcome(*args)
            if asyncio.iscoroutine(outcome):
                outcome = await outcome
        return outcome

    def get_chip_type(self):
        return self._chip_type

    # --- capture ----------------------------------------------------------------------------
    def _open_tapewright(self) -> None:
        self.calls.append(("_open_tapewright",))

    def finalize_tapewright(self, export_path=None) -> None:
        self.calls.append(("finalize_tapewright", export_path))
        self.finalized.append(export_path)

    def write_bin_config(self, config) -> None:
        if not isinstance(config, dict):
            raise TypeError("config must be a dict")
        self.calls.append(("write_bin_config",))
        self.configs.append(config)

    # --- streaming on the link ---------------------------------------------------------------
    async def start_streaming(self, q, sync_gate=None):
        return await self._command("start_streaming", q, sync_gate=sync_gate)

    async def stop_streaming(self, sync_gate=None):
        return await self._command("stop_streaming", sync_gate=sync_gate)

    async def set_subscription(self, subscription, sync_gate=None, mark_stream_start=False):
        return await self._command("set_subscription", subscription, sync_gate=sync_gate,
                                   mark_stream_start=mark_stream_start)


def imu_config(channel_count: int, fs: int, batch_len: int, acc_k: float = 1 / 4096, gyro_k: float = 1 / 16.4):
    config = A.ImuRawDataConfig()
    config.channel_count, config.fs, config.batch_len = channel_count, fs, batch_len
    config.accK, config.gyroK = acc_k, gyro_k
    return config


_COMMANDS = [
    "get_feature_map", "get_device_name", "get_model_number", "get_hardware_revision", "get_firmware_revision",
    "get_emg_raw_data_config", "get_emg_raw_data_cap", "set_emg_raw_data_config", "set_function_switch",
    "set_package_id", "get_eeg_raw_data_config", "get_eeg_raw_data_cap", "set_eeg_raw_data_config",
    "get_ecg_raw_data_config", "get_ecg_raw_data_cap", "set_ecg_raw_data_config", "get_imu_cap_data_config",
    "get_imu_raw_data_config", "set_imu_raw_data_config", "get_brth_raw_data_config", "get_ppg_raw_data_config",
    "set_ppg_raw_data_config", "set_firmware_filter_switch",
]


def _make_command(name: str):
    async def command(self, *args):
        return await self._command(name, *args)
    command.__name__ = name
    return command


for _name in _COMMANDS:
    setattr(StubLink, _name, _make_command(_name))


class RecordingLog:
    """A device logger that keeps its lines: (level letter, message, trace or None)."""

    def __init__(self) -> None:
        self.lines: list[tuple[str, str, str | None]] = []

    def _add(self, level: str, tag: str, msg: str, trace: str | None = None) -> None:
        assert tag == "ProbelineDataCtx"
        self.lines.append((level, msg, trace))

    def d(self, tag, msg):
        self._add("D", tag, msg)

    def i(self, tag, msg):
        self._add("I", tag, msg)

    def w(self, tag, msg):
        self._add("W", tag, msg)

    def e(self, tag, msg):
        self._add("E", tag, msg)

    def exception(self, tag, msg):
        import traceback
        self._add("E", tag, msg, traceback.format_exc())

    def messages(self, level: str | None = None) -> list[str]:
        return [msg for lvl, msg, _ in self.lines if level is None or lvl == level]


@pytest.fixture
def contexts():
    """Makes data contexts (link, MAC, raw queue) that log into a RecordingLog; all
    are closed at the end of the test."""
    import queue

    from sensor import parsewell as P
    made = []

    def make(link=None, mac="AA:00:00:00:00:09", buf=None):
        ctx = P.ProbelineDataCtx(link, mac, buf if buf is not None else queue.Queue(2000))
        ctx._log = RecordingLog()
        made.append(ctx)
        return ctx

    yield make
    for ctx in made:
        ctx.close()
