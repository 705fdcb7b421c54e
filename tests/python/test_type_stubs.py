"""The package's type stubs, in the package as it is imported (the build tree, or an
installed copy when run by `make wheel-check`): a stub beside every native module that
declares what the module binds, the typed-package marker, and a type checker that checks
an application against them."""

import ast
import importlib
import importlib.machinery
import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import sensor
from readme_example import readme_example

PACKAGE = Path(sensor.__file__).parent

# Only full-tag names: libcorvix.so and the nanobind runtime are libraries, not modules.
MODULE_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
NATIVE_MODULES = sorted(
    ".".join(("sensor",) + path.relative_to(PACKAGE).parent.parts + (path.name[: -len(MODULE_SUFFIX)],))
    for path in PACKAGE.rglob("*" + MODULE_SUFFIX)
)


def stub_path(module_name):
    return PACKAGE.joinpath(*module_name.split(".")[1:]).with_suffix(".pyi")


def test_every_native_module_has_its_stub_and_the_package_says_it_is_typed():
    assert "sensor.probeline" in NATIVE_MODULES and "sensor.fb.Sigframe" in NATIVE_MODULES
    assert [name for name in NATIVE_MODULES if not stub_path(name).is_file()] == []
    assert (PACKAGE / "py.typed").is_file()


def declared(body):
    """Names a stub's module or class body declares."""
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets if isinstance(target, ast.Name))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
    return names


def imported(value):
    """Whether a module attribute is another library's, which a stub leaves out."""
    origin = value.__name__ if inspect.ismodule(value) else getattr(value, "__module__", None)
    return isinstance(origin, str) and origin.split(".")[0] != "sensor"


@pytest.mark.parametrize("module_name", NATIVE_MODULES)
def test_a_stub_declares_every_public_name_of_its_module_and_of_its_classes(module_name):
    module = importlib.import_module(module_name)
    tree = ast.parse(stub_path(module_name).read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    public = [name for name, value in vars(module).items() if not name.startswith("_") and not imported(value)]
    missing = sorted(set(public) - declared(tree.body))
    for name in public:
        value = getattr(module, name)
        if inspect.isclass(value) and value.__module__ == module_name and name in classes:
            members = [member for member in vars(value) if not member.startswith("_")]
            missing += [f"{name}.{member}" for member in members if member not in declared(classes[name].body)]
    assert missing == []


# Uses of the public surface a type checker must accept. The program ends with the
# controller's section; a new use of it is one more line there.
APPLICATION = """\
import asyncio
from collections.abc import Sequence
from typing import Any

from sensor.peerstub import BLEDevice, DeviceInfo, DeviceStateEx
from sensor.probeline import Probeline
from sensor.scrivlet import Scrivlet
from sensor.sigframe import Kindtag, Sample, SampleList, Sigframe


def first_value(frame: Sigframe) -> float:
    sample: Sample = frame.getChannelSample(0, 0)
    return frame.getData(0, 0) + sample.data


def on_data(device: Probeline, frames: list[Sigframe]) -> None:
    for frame in frames:
        kind: Kindtag = frame.getKindtag()
        count: int = frame.getSampleCount() * frame.getChannelCount()
        rate: float = frame.getSampleRate()
        lost: bool = frame.isLost(0, 0)
        mac: str | None = frame.getDeviceMac()
        stamp: int = frame.getTimeStampInMs(0, 0)
        for channel in frame.channelSamples:
            samples: SampleList = channel
            raw: list[int] = [sample.rawData for sample in samples]
        channels: Sequence[Sequence[Sample]] = frame.channelSamples
        last: list[Sample] = frame.channelSamples[0][-3:] + frame.channelSamples[-1][-1:]
        rows: int = len(channels)
        position: int = frame.channelSamples[0].index(last[0], 0, -1)
        Scrivlet.bind("AA:BB:CC:DD:EE:FF").i("App", f"{kind.name} {count} {rate} {lost} {mac} {stamp} {raw}")


device = Probeline(mac="AA:BB:CC:DD:EE:FF")
ready: bool = device.isReady and device.hasInited
device.onDataCallback = on_data

# --- the controller (sensor.fleetdesk) ---
from sensor.fleetdesk import Fleetdesk, FleetdeskInstance

controller: Fleetdesk = FleetdeskInstance


def on_found(records: list[BLEDevice]) -> None:
    for record in records:
        controller.log(f"{record.Name} {record.Address} {record.RSSI}")


def on_state(device: Probeline, state: DeviceStateEx) -> None:
    device.log(f"now {state.name}", "D")


def on_error(device: Probeline, message: str) -> None:
    device.log(message, "E")


def on_power(device: Probeline, level: int) -> None:
    device.log(f"battery {level}%")


def on_info(device: Probeline, info: DeviceInfo) -> None:
    rate: int = info.EegSampleRate
    interval: float = info.ConnectionIntervalMs
    device.log(f"{info.ModelName} {info.FirmwareVersion} {rate} {interval}")


def on_recovery(device: Probeline, restore: bool) -> bool:
    return False


controller.setLogPath(True, "")
controller.onDeviceFoundCallback = on_found
scanning: bool = controller.startScan(1000) and controller.isScanning
controller.stopScan()

sensors: list[Probeline] = []
for record in controller.scan(800):
    address: str = record.Address
    strength: int = record.RSSI
    found: Probeline = controller.requireSensor(record)
    found.onStateChanged = on_state
    found.onErrorCallback = on_error
    found.onPowerChanged = on_power
    found.onDeviceInfoUpdate = on_info
    found.onDataCallback = on_data
    found.onAutoReconnect = on_recovery
    found.autoReconnect = True
    connected: bool | None = found.connect()
    if connected and found.init(100, 60000):
        answer: str | None = found.setParam("NTF_EEG", "ON")
        logging_on: str | None = found.setParam("DEBUG_LOG_PATH", True)
        info: DeviceInfo | None = found.getDeviceInfo()
        battery: int = found.getBatteryLevel()
        state: DeviceStateEx = found.deviceState
        sensors.append(found)

known: Probeline | None = controller.getSensor("AA:BB:CC:DD:EE:FF")
if known is not None:
    alone: bool | None = known.startDataNotification()
    held: bool | None = known.stopDataNotification()
streaming: dict[str, bool] = controller.multiStartDataNotification(sensors, timeout=10.0, maxDelayDispersionMs=5)
stopped: dict[str, bool] = controller.multiStopDataNotification(controller.getConnectedSensors())
records: list[BLEDevice] = controller.getConnectedDevices()

summary: dict[str, Any] | None = controller.getBinFileInfo("session.bin")
duration: float = summary["replay_duration"] if summary is not None else 0.0
csv_path: str = controller.parseTabulant("session.bin")
replayed: Probeline | None = controller.replayBinFile("session.bin", realtime=False, timeout=30.0)
if replayed is not None:
    paused: str = controller.pauseBinReplay(replayed)


async def stream_a_while(seconds: float) -> dict[str, bool]:
    devices: list[Probeline] = [controller.requireSensor(record) for record in await controller.asyncScan(800)]
    for each in devices:
        linked: bool | None = await each.asyncConnect()
        inited: bool | None = await each.asyncInit(100, 60000)
        level: int | None = await each.asyncGetBatteryLevel()
        value: str | None = await each.asyncGetParam("NTF_EEG")
    started: dict[str, bool] = await controller.asyncMultiStartDataNotification(devices)
    await asyncio.sleep(seconds)
    return await controller.asyncMultiStopDataNotification(devices)


outcome: dict[str, bool] = asyncio.run(stream_a_while(5.0))
version: str = controller.getVersion() + controller.getBLEBackendName() + controller.checkSetupDongle()
controller.terminate()
"""

# Misuses a checker reports from the stubs (where a stub said object or Any, it would
# report none of them), each with what it says.
MISUSES = [
    # A sample's raw value is an int.
    ("label: str = Sigframe().getChannelSample(0, 0).rawData",
     'Incompatible types in assignment (expression has type "int", variable has type "str")  [assignment]'),
    # A slice of a channel is a list of samples.
    ("label = Sigframe().channelSamples[0][1:].rawData",
     '"list[Sample]" has no attribute "rawData"  [attr-defined]'),
    # The data callback gets the device's list of blocks, not one block.
    ("device.onDataCallback = lambda device, frame: first_value(frame)",
     'Argument 1 to "first_value" has incompatible type "list[Sigframe]"; expected "Sigframe"  [arg-type]'),
    # A scan's records, not device objects.
    ("controller.scan(800)[0].connect()",
     '"BLEDevice" has no attribute "connect"  [attr-defined]'),
    # A MAC nobody registered gives None.
    ("controller.getSensor('AA:BB:CC:DD:EE:FF').connect()",
     'Item "None" of "Probeline | None" has no attribute "connect"  [union-attr]'),
    # The awaitable twin gives a coroutine, to be awaited.
    ("linked: bool | None = device.asyncConnect()",
     'Incompatible types in assignment (expression has type "Coroutine[Any, Any, bool | None]", '
     'variable has type "bool | None")  [assignment]'),
    # Devices are given as a list of device objects.
    ("controller.multiStartDataNotification(controller.scan(800))",
     'Argument 1 to "multiStartDataNotification" of "Fleetdesk" has incompatible type "list[BLEDevice]"; '
     'expected "list[Probeline]"  [arg-type]'),
]


def type_check(directory, *arguments):
    """mypy's run on files of `directory`. Run away from the source tree, whose sensor/ has
    no stubs: the checker finds the package where this interpreter imports it from, as an
    installed, typed package."""
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--python-executable", sys.executable,
         "--cache-dir", str(directory / "cache"), "--no-error-summary", "--show-error-codes", *arguments],
        cwd=directory, capture_output=True, text=True, timeout=120,
    )
    assert result.stderr == ""
    return result


def test_a_type_checker_accepts_an_application_and_reports_its_misuse(tmp_path):
    misuse = APPLICATION + "".join(line + "\n" for line, _ in MISUSES)
    (tmp_path / "application.py").write_text(APPLICATION)
    (tmp_path / "misuse.py").write_text(misuse)
    first_misuse_line = len(APPLICATION.splitlines()) + 1
    result = type_check(tmp_path, "application.py", "misuse.py")
    # Notes (a hint to await, say) only explain the errors.
    errors = [line for line in result.stdout.splitlines() if ": note: " not in line]
    assert errors == [
        f"misuse.py:{first_misuse_line + index}: error: {message}" for index, (_, message) in enumerate(MISUSES)
    ], textwrap.indent(result.stdout, "  ")


def test_the_readme_example_passes_a_strict_type_check(tmp_path):
    (tmp_path / "example.py").write_text(readme_example())
    result = type_check(tmp_path, "--strict", "example.py")
    assert (result.returncode, result.stdout) == (0, "")
