"""Bluetooth Low Energy biosignal and motion sensor kit."""

__version__ = "0.1.0"

# Every process that loads the package, the BLE worker included, makes its native Windows
# connects ask for throughput-optimised connection parameters; elsewhere this does nothing.
from sensor import fastlane

fastlane.apply()
