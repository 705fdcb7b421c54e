"""The demonstration program and the README's example run to their exit as a user runs
them, against the simulated sensor: four devices of both chip types found, set up,
streamed together and reported (the demo also records one and converts it), status 0 and
nothing on stderr (the example also written at module level, a device object alive at exit);
and the demo on the one device behind a transport the user names."""

import ast
import collections
import os
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
if str(REPO) not in sys.path:
    sys.path.append(str(REPO))  # after the built package, which must win over the source tree

from leak_report import LEAK_REPORT  # noqa: E402
from readme_example import readme_example, readme_example_at_module_level  # noqa: E402
from tools.demo import DEVICES, simulated_fleet  # noqa: E402
from tools.emulator.launch import start_emulator  # noqa: E402
from tools.emulator.protocol import Command  # noqa: E402


def user_environment(home):
    """The environment of a user's run from elsewhere: the built package is still found,
    and nothing of the tests' own choice of backend or transport is left."""
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in paths if p), HOME=str(home))
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT", "CORVIX_TEST_DONGLE_FILE"):
        env.pop(name, None)
    return env


def battery_reads(emulator, device):
    """How many battery requests the simulated device has been sent."""
    return sum(bytes.fromhex(entry["request"])[:1] == bytes((Command.GET_BATTERY_LEVEL,))
               for entry in emulator.call("history", device=device))


def test_the_demo_streams_from_four_devices_records_one_and_exits_cleanly(tmp_path):
    env = user_environment(tmp_path)
    result = subprocess.run([sys.executable, str(REPO / "tools" / "demo.py"), "--seconds", "2"],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=180)
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
    assert result.stderr == ""
    assert "4 of 4 devices streamed" in out
    assert len(re.findall(r"^connected DEMO-", out, re.M)) == 4
    # The last report of each device: its stream's rate and at least a second of samples.
    last = {name: (kind, float(rate), int(samples), int(lost))
            for name, kind, rate, samples, lost in re.findall(
                r"^\s*2 s\s+(DEMO-\S+)\s+(NTF_\w+) ([\d.]+) Hz\s+(\d+) samples (\d+) lost$", out, re.M)}
    assert sorted(last) == ["DEMO-EEG-1", "DEMO-EEG-2", "DEMO-EMG-1", "DEMO-EMG-2"], out
    for name, (kind, rate, samples, lost) in last.items():
        assert (kind, rate) == (("NTF_EEG", 250.0) if "EEG" in name else ("NTF_EMG", 500.0)), out
        assert samples >= rate and lost == 0, out
    rows = int(re.search(r"converted to recording\.csv: (\d+) rows", out).group(1))
    assert rows > 100
    assert list(tmp_path.iterdir()) == [], "logs and recordings stay out of the working directory"


def test_the_demo_uses_the_device_behind_a_named_transport_and_polls_its_battery_once_a_minute(tmp_path):
    env = user_environment(tmp_path)
    with start_emulator(["--device", "chip=TVZ,name=DEMO-EEG-1,kinds=eeg+ecg+imu"]) as emulator:
        env["CORVIX_BUMBLE_TRANSPORT"] = emulator.transport
        result = subprocess.run([sys.executable, str(REPO / "tools" / "demo.py"), "--seconds", "1"],
                                cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
        reads = battery_reads(emulator, 0)
    assert result.returncode == 0 and result.stderr == "", result.stdout + result.stderr
    assert "1 of 1 devices streamed" in result.stdout
    assert reads <= 2, "the set-up's read (and a reconnect's): the next one is due a minute later"


@pytest.mark.parametrize("form", ["as written", "at module level"])
def test_the_readme_example_streams_from_every_device_it_finds(tmp_path, form):
    example = tmp_path / "example.py"
    env = user_environment(tmp_path)
    if form == "as written":
        example.write_text(readme_example())
    else:
        # A device object stays alive to the end, with the kit that made it: nanobind's
        # report of it, which the tests ask for, is not for an application's stderr.
        example.write_text(readme_example_at_module_level())
        env.pop(LEAK_REPORT, None)
    with simulated_fleet(env) as emulator:
        result = subprocess.run([sys.executable, str(example)], cwd=tmp_path, env=env, capture_output=True,
                                text=True, timeout=120)
        reads = [battery_reads(emulator, index) for index in range(len(DEVICES))]
    out = result.stdout
    assert result.returncode == 0 and result.stderr == "", out[-2000:] + result.stderr
    # Data may come before the start's answer is printed.
    started = ast.literal_eval(next(line for line in out.splitlines() if line.startswith("{")))
    assert started == {mac: True for _, _, mac, _ in DEVICES}, out[-2000:]
    samples = collections.Counter()
    for name, count in re.findall(r"^(DEMO-\S+) NTF_\w+ [\d.]+ Hz: \d+ channels x (\d+) samples$", out, re.M):
        samples[name] += int(count)
    assert sorted(samples) == sorted(name for _, name, _, _ in DEVICES) and min(samples.values()) > 0, out[-2000:]
    assert max(reads) <= 2, "the set-up's read (and a reconnect's): the next one is due a minute later"
