"""The demonstration program run to its exit as a user runs it: two simulated
sensors found, set up, streamed and reported, status 0 and nothing on stderr."""

import os
import pathlib
import re
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]


def test_the_demo_streams_from_both_devices_and_exits_cleanly(tmp_path):
    # Run from elsewhere, the built package must still be found.
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in paths if p))
    result = subprocess.run([sys.executable, str(REPO / "tools" / "demo.py"), "--seconds", "1.5"],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""
    out = result.stdout
    assert "2 of 2 devices streamed" in out
    counts = {kind: int(samples) for kind, samples in re.findall(r"(NTF_\w+)\s+\d+ blocks\s+(\d+) samples", out)}
    # 8 EEG channels at 250 Hz and 8 EMG channels at 500 Hz for at least a second
    assert counts["NTF_EEG"] >= 8 * 250 and counts["NTF_EMG"] >= 8 * 500, out
    assert list(tmp_path.iterdir()) == [], "the links' capture files stay out of the working directory"

