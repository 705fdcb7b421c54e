"""Bluetooth Low Energy biosignal and motion sensor kit."""

__version__ = "0.1.0"
