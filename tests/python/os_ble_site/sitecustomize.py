"""Start-up hook of Python processes that tests launch (see bleak_os_hook.py).

When CORVIX_TEST_OS_BLE_TRANSPORT is set, bleak's default backend is pointed
at the bumble companion over that transport before any other code runs. A
sitecustomize that this one shadows still runs first.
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


def _install_os_ble_hook() -> None:
    if not os.environ.get("CORVIX_TEST_OS_BLE_TRANSPORT", "").strip():
        return
    tests_dir = os.path.dirname(_HERE)
    if tests_dir not in sys.path:
        sys.path.append(tests_dir)
    try:
        import bleak_os_hook

        bleak_os_hook.install_from_environment()
    except Exception as error:  # the process must still start; its scans then find nothing
        print(f"os_ble_site: bleak hook not installed: {error!r}", file=sys.stderr)


_run_shadowed_sitecustomize()
_install_os_ble_hook()
