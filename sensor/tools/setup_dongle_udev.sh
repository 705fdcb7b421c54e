#!/bin/sh
# Lets ordinary users open the known USB BLE dongles through libusb: installs a
# udev rule for them and applies it to the dongles plugged in now. Run as root
# (the kit runs it through sudo or pkexec). Exit status 0 on success.
set -eu

RULES=/etc/udev/rules.d/99-corvix-ble-dongles.rules
# vendor:product of the known dongle models.
DONGLES="10d7:b012 10d7:b008 33fa:0001 33fa:0010 33fa:0012"

if [ "$(id -u)" -ne 0 ]; then
    echo "setup_dongle_udev.sh: must run as root" >&2
    exit 1
fi
if ! command -v udevadm >/dev/null 2>&1; then
    echo "setup_dongle_udev.sh: udevadm not found; is udev running on this system?" >&2
    exit 1
fi

scratch=$(mktemp "${RULES}.XXXXXX")
trap 'rm -f "$scratch"' EXIT
{
    echo "# USB BLE dongles driven as HCI controllers by the sensor kit (libusb)."
    for id in $DONGLES; do
        vendor=${id%%:*}
        product=${id##*:}
        # The seat's user through uaccess; members of plugdev on headless systems.
        echo "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"$vendor\", ATTR{idProduct}==\"$product\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\""
    done
} > "$scratch"
chmod 0644 "$scratch"
mv "$scratch" "$RULES"
trap - EXIT

udevadm control --reload-rules
for id in $DONGLES; do
    udevadm trigger --action=change --subsystem-match=usb \
        --attr-match=idVendor="${id%%:*}" --attr-match=idProduct="${id##*:}" || true
done
udevadm settle --timeout=5 || true
echo "udev rules installed: $RULES"
