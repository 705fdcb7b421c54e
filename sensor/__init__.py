"""Bluetooth Low Energy biosignal and motion sensor kit."""

import sys as _sys

__version__ = "0.1.0"

# Every process on Windows that loads the package, the BLE worker included, makes its native
# connects ask for throughput-optimised connection parameters. Elsewhere there is nothing to
# do, and nothing more is loaded.
if _sys.platform.startswith("win"):
    from sensor import fastlane

    fastlane.apply()
