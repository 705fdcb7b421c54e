"""Start-up hook of Python processes that tests launch (see bleak_os_hook.py
and dongle_hook.py).

When CORVIX_TEST_OS_BLE_TRANSPORT is set, bleak's default backend is pointed
at the bumble companion over that transport before any other code runs; when
CORVIX_TEST_DONGLE_FILE is set, the dongle enumeration answers with the
virtual dongles listed in that file. A sitecustomize that this one shadows
still runs first.
"""

import importlib.machinery
import importlib.util
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))


def _run_shadowed_sitecustomize() -> None:
    others = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]
    spec = importlib.machinery.PathFinder.find_spec("sitecustomize", others)
    if spec is not None and spec.loader is not None:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)


def _install_hook(variable: str, module_name: str, what: str) -> None:
    """Installs the hook of ``module_name`` (a module beside this directory)
    when ``variable`` is set."""
    if not os.environ.get(variable, "").strip():
        return
    tests_dir = os.path.dirname(_HERE)
    if tests_dir not in sys.path:
        sys.path.append(tests_dir)
    try:
        __import__(module_name).install_from_environment()
    except Exception as error:  # the process must still start; without the hook it finds nothing
        print(f"os_ble_site: {what} hook not installed: {error!r}", file=sys.stderr)


_run_shadowed_sitecustomize()
_install_hook("CORVIX_TEST_OS_BLE_TRANSPORT", "bleak_os_hook", "bleak")
_install_hook("CORVIX_TEST_DONGLE_FILE", "dongle_hook", "dongle")
