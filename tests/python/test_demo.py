"""The demonstration program run to its exit as a user runs it: four simulated sensors of
both chip types found, set up, streamed together, reported, one recorded and converted,
status 0 and nothing on stderr."""

import os
import pathlib
import re
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]


def test_the_demo_streams_from_four_devices_records_one_and_exits_cleanly(tmp_path):
    # Run from elsewhere, the built package must still be found.
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in paths if p), HOME=str(tmp_path))
    for name in ("CORVIX_BLE_BACKEND", "CORVIX_BUMBLE_TRANSPORT", "CORVIX_TEST_DONGLE_FILE"):
        env.pop(name, None)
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
