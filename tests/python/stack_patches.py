"""The dongle module's stack patches, applied for a group of tests and taken
back afterwards, so that the companion's own tests meet it unpatched whatever
order the tests run in.

``patched_stack`` (module scope) runs ``_apply_bumble_patches`` once with the
process's patch flag cleared and restores every attribute the ten installers
touch, and the handlers they attach, when the module's tests are done.
"""

from __future__ import annotations

import logging

import pytest

_MISSING = object()


def _targets():
    import bumble.device
    import bumble.gatt_client
    import bumble.host
    import bumble.l2cap
    import bumble.transport.usb

    import sensor.stickport as stickport
    from sensor.bleak_bumble.client import BleakClientBumble
    from sensor.bleak_bumble.scanner import BleakScannerBumble

    client = ["connect", "on_connection", "on_disconnection", "get_services", "_close_transport", "write_gatt_char",
              "start_notify", "stop_notify", "_corvix_gated_write", "_BleakClientBumble__notify_handler",
              "_corvix_mtu_patched", "_corvix_sync_gate_patched", "_corvix_precise_ts_patched"]
    return [
        (bumble.host.Host, ["reset", "send_sync_command", "_corvix_reset_patched"]),
        (BleakClientBumble, client),
        (bumble.transport.usb, ["open_usb_transport", "_corvix_spec_patched"]),
        (bumble.transport.usb.UsbTransport, ["close", "_corvix_close_patched"]),
        (BleakScannerBumble, ["start", "stop", "_corvix_reuse_patched"]),
        (bumble.l2cap.ChannelManager, ["on_l2cap_connection_parameter_update_request", "_corvix_param_update_patched"]),
        (bumble.device.ConnectionParametersPreferences, ["default"]),
        (bumble.gatt_client.Client, ["on_att_handle_value_notification", "on_att_handle_value_indication",
                                     "_corvix_gatt_log_patched"]),
        (stickport, ["_patches_applied"]),
    ]


class Snapshot:
    """What the installers may change, as it is now."""

    def __init__(self):
        self.attributes = [(owner, name, vars(owner).get(name, _MISSING))
                           for owner, names in _targets() for name in names]
        self.handlers = {name: list(logging.getLogger(name).handlers)
                         for name in ("bumble", "sensor.bleak_bumble", "bleak")}

    def restore(self):
        for owner, name, value in self.attributes:
            if value is _MISSING:
                if name in vars(owner):
                    delattr(owner, name)
            else:
                setattr(owner, name, value)
        for name, handlers in self.handlers.items():
            logging.getLogger(name).handlers[:] = handlers


@pytest.fixture(scope="module")
def patched_stack():
    import sensor.stickport as stickport

    snapshot = Snapshot()
    stickport._patches_applied = False
    stickport._apply_bumble_patches()
    yield stickport
    snapshot.restore()


@pytest.fixture
def unpatched_stack():
    """For one test: whatever it installs is taken back afterwards."""
    snapshot = Snapshot()
    yield
    snapshot.restore()
