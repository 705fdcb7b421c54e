"""The simulated sensor as a subprocess, for tests.

The ``emulator`` fixture starts it once per test module (tools/emulator/launch.py
says what the process object offers); the module may set ``EMULATOR_ARGS``
(command-line arguments) to choose its devices. Before each use the fixture resets
every device (no faults, rate 1, initial state, no link).
"""

from __future__ import annotations

import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
if str(REPO) not in sys.path:
    sys.path.append(str(REPO))  # after the built package, which must win over the source tree

from tools.emulator.launch import (  # noqa: E402,F401  (re-exported for the tests)
    READY_TIMEOUT, STOP_TIMEOUT, EmulatorError, EmulatorProcess, start_emulator)


@pytest.fixture(scope="module")
def emulator_process(request):
    args = getattr(request.module, "EMULATOR_ARGS", ())
    with start_emulator(args) as process:
        yield process


@pytest.fixture
def emulator(emulator_process):
    """The module's emulator, every device reset to its initial state."""
    emulator_process.reset()
    return emulator_process
