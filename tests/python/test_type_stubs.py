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
from sensor.probeline import Probeline
from sensor.scrivlet import Scrivlet
from sensor.sigframe import Kindtag, Sample, Sigframe


def first_value(frame: Sigframe) -> float:
    sample: Sample = frame.getChannelSample(0, 0)
    return frame.getData(0, 0) + sample.data


def on_data(device: Probeline, frame: Sigframe) -> None:
    kind: Kindtag = frame.getKindtag()
    count: int = frame.getSampleCount() * frame.getChannelCount()
    rate: float = frame.getSampleRate()
    lost: bool = frame.isLost(0, 0)
    Scrivlet.bind("AA:BB:CC:DD:EE:FF").i("App", f"{kind.name} {count} {rate} {lost}")


device = Probeline(mac="AA:BB:CC:DD:EE:FF")
ready: bool = device.isReady and device.hasInited
device.onDataCallback = on_data

# --- the controller (sensor.fleetdesk) ---
from sensor.fleetdesk import Fleetdesk, FleetdeskInstance

controller: Fleetdesk = FleetdeskInstance
"""

# A sample's raw value is an int: a checker that reads the stubs, not Any, says so.
MISUSE = "label: str = Sigframe().getChannelSample(0, 0).rawData\n"


def test_a_type_checker_accepts_an_application_and_reports_its_misuse(tmp_path):
    (tmp_path / "application.py").write_text(APPLICATION)
    (tmp_path / "misuse.py").write_text(APPLICATION + MISUSE)
    misuse_line = len((APPLICATION + MISUSE).splitlines())
    # Run away from the source tree, whose sensor/ has no stubs: the checker finds the
    # package where this interpreter imports it from, as an installed, typed package.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--python-executable", sys.executable,
         "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", "--show-error-codes",
         "application.py", "misuse.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert result.stderr == ""
    assert result.stdout.splitlines() == [
        f'misuse.py:{misuse_line}: error: Incompatible types in assignment '
        f'(expression has type "int", variable has type "str")  [assignment]'
    ], textwrap.indent(result.stdout, "  ")
