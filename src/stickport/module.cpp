// sensor.stickport: the USB dongle backend. Dongle discovery and the per-system set-up
// and check; the dongle pool with one event loop per dongle, the backend choice and the
// hot-plug monitor; the write gate; the run-time patches of bumble and of the companion
// backend sensor.bleak_bumble.
#include <nanobind/nanobind.h>

#include "pyutil/call_py.h"
#include "pyutil/module_py.h"
#include "stickport/dongle_names.h"
#include "stickport/stickport_py.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace py = corvix::py;
namespace sp = corvix::stickport;

// The two sibling modules are imported before any attribute or function is set on this one.
CORVIX_MODULE(stickport, m) {
  py::prepareModule();
  nb::module_::import_("sensor.scrivlet");
  nb::module_::import_("sensor.kitbag");
  py::raiseHeldInterrupt();

  m.attr("_TAG") = sp::kLogTag;
  nb::object path = nb::module_::import_("os").attr("path");
  nb::object file = m.attr("__file__");
  // The absolute "tools" directory beside this module's file; a module in /x/y gives /x/y/tools.
  m.attr("_TOOLS_DIR") = path.attr("join")(path.attr("dirname")(path.attr("abspath")(file)), "tools");
  // Stems, so one entry covers several word forms: "advertis" matches both "advertising" and
  // "advertisement".
  m.attr("_SCAN_LOG_KEYWORDS") = nb::make_tuple("scan", "advertis", "discover");
  // Starts False on every import of the module.
  m.attr("_patches_applied") = false;

  // --- discovery -----------------------------------------------------------------------------
  sp::addUsbTables(m);
  // Functions that enumerate USB, start processes or install patches carry the HoldThreadAtExit
  // guard; plain predicates and formatters are bound without it.
  m.def("_load_libusb", &sp::loadLibusb, nb::call_guard<py::HoldThreadAtExit>(),
        "Makes the usb1 binding use the libusb that libusb_package carries; never fails.");
  m.def("_device_is_bluetooth_hci", &sp::deviceIsBluetoothHci, "device"_a.none());
  m.def("_device_usable", &sp::deviceUsable, "device"_a.none(), nb::call_guard<py::HoldThreadAtExit>());
  // context defaults to None and with_topology to False. Without topology it returns the spec list
  // alone; with it, a pair.
  m.def("detect_usb_dongle_specs", &sp::detectUsbDongleSpecs, "context"_a.none() = nb::none(),
        "with_topology"_a.none() = false, nb::call_guard<py::HoldThreadAtExit>(),
        "The dongle specs of the usable USB BLE dongles in topology order; with with_topology, the "
        "pair (specs, spec -> topology identity).");
  m.def("_translate_usb_spec_to_topology", &sp::translateUsbSpecToTopology, "spec"_a.none(),
        nb::call_guard<py::HoldThreadAtExit>(),
        "A vid:pid#index moniker body as the bus-port body of that dongle; anything else unchanged.");
  // Bound with no arguments, next to the discovery functions whose guard it shares.
  m.def("_known_dongle_plugged", &sp::knownDonglePlugged, nb::call_guard<py::HoldThreadAtExit>());

  // --- set-up and the dongle check -------------------------------------------------------------
  m.def("_run_process", &sp::runProcess, "argv"_a.none(), nb::call_guard<py::HoldThreadAtExit>(),
        "Runs a program to its end: (exit code, standard output, standard error) as text.");
  m.def("_is_windows_admin", &sp::isWindowsAdmin);
  m.def("_run_tool_ps1", &sp::runToolPs1, "script"_a.none(), "extra_args"_a.none() = nb::none(),
        nb::call_guard<py::HoldThreadAtExit>());
  m.def("_read_setup_log", &sp::readSetupLog, "log_file"_a.none());
  m.def("_setup_dongle_windows", &sp::setupDongleWindows, nb::call_guard<py::HoldThreadAtExit>());
  m.def("_recover_dongle_status_windows", &sp::recoverDongleStatusWindows, nb::call_guard<py::HoldThreadAtExit>());
  m.def("_windows_pnp_dongle_status", &sp::windowsPnpDongleStatus, nb::call_guard<py::HoldThreadAtExit>());
  m.def("_check_setup_dongle_windows", &sp::checkSetupDongleWindows, nb::call_guard<py::HoldThreadAtExit>());
  m.def("_setup_dongle_linux", &sp::setupDongleLinux, nb::call_guard<py::HoldThreadAtExit>());
  m.def("_has_controlling_terminal", &sp::hasControllingTerminal);
  // cmd is the only argument; the terminal variant below also takes rc_path and a factory.
  m.def("_run_linux_setup", &sp::runLinuxSetup, "cmd"_a.none(), nb::call_guard<py::HoldThreadAtExit>());
  m.def("_linux_terminal_argv", &sp::linuxTerminalArgv, "script"_a.none(), "rc_path"_a.none());
  m.def("_run_linux_setup_in_terminal", &sp::runLinuxSetupInTerminal, "argv"_a.none(), "rc_path"_a.none(),
        "factory"_a.none(), nb::call_guard<py::HoldThreadAtExit>());
  m.def("check_setup_dongle", &sp::checkSetupDongle, nb::call_guard<py::HoldThreadAtExit>(),
        "Checks that a USB BLE dongle is ready, setting up its driver access where needed: \"OK: \" "
        "and the number of usable dongles, or \"Error: \" and the reason.");

  // --- pool, backend choice, hot-plug ------------------------------------------------------------
  sp::bindBackend(m);
  // bindHotplugMonitor also registers the exit hook that sets the stop event of every live
  // monitor, without joining any thread.
  sp::bindHotplugMonitor(m);
  m.def("_backend_dongle_loop", &sp::backendDongleLoop, "backend"_a.none(),
        "The open event loop a dongle client's transport sends on, or None.");
  m.def("resolve_bumble_backend", &sp::resolveBumbleBackend, nb::call_guard<py::HoldThreadAtExit>(),
        "The dongle pool the worker starts with, or None for the operating system's BLE stack.");
  m.def("create_runtime_backend", &sp::createRuntimeBackend, "transport_specs"_a,
        nb::call_guard<py::HoldThreadAtExit>(), "A dongle pool for dongles that appeared while the worker runs.");
  // The monitor comes back unstarted: the caller must call start(), and stop() only sets the
  // event.
  m.def("create_hotplug_monitor", &sp::createHotplugMonitor, "on_change"_a.none(), "initial_specs"_a,
        nb::call_guard<py::HoldThreadAtExit>(), "A hot-plug monitor, not started, or None when none shall run.");

  // --- write gate ------------------------------------------------------------------------------
  sp::bindWriteGate(m);

  // --- stack patches ---------------------------------------------------------------------------
  m.def("_apply_bumble_patches", &sp::applyBumblePatches, nb::call_guard<py::HoldThreadAtExit>(),
        "Installs the stack patches once per process, in their order; a failure is logged and ends the set.");
  // Each patch is also exposed alone; _apply_bumble_patches runs them in its own order.
  m.def("_patch_bumble_host_reset", &sp::patchBumbleHostReset);
  // Guarded by a marker on BleakClientBumble, so calling it again after _apply_bumble_patches does
  // not wrap twice.
  m.def("_patch_bumble_client_connect", &sp::patchBumbleClientConnect);
  m.def("_patch_bumble_usb_spec_resolution", &sp::patchBumbleUsbSpecResolution);
  m.def("_patch_bumble_usb_close", &sp::patchBumbleUsbClose);
  m.def("_patch_bumble_transport_reuse", &sp::patchBumbleTransportReuse);
  m.def("_patch_bumble_connection_params", &sp::patchBumbleConnectionParams);
  m.def("_patch_bumble_gatt_no_subscriber_log", &sp::patchBumbleGattNoSubscriberLog);
  m.def("_patch_bumble_sync_write_gate", &sp::patchBumbleSyncWriteGate);
  m.def("_patch_bumble_precise_ts", &sp::patchBumblePreciseTs);
  // Adds one handler each to the "bumble" and "sensor.bleak_bumble" loggers; a handler already
  // carrying the marker attribute is not added again.
  m.def("_patch_bumble_logging", &sp::patchBumbleLogging);
  // Attaches to "bleak" only. A non-scan line is forwarded only when it contains a registered
  // profile's normalised MAC.
  m.def("patch_bleak_scan_logging", &sp::patchBleakScanLogging,
        "Attaches the bridge that carries bleak's scan lines and device lines into the kit's logs (once).");
  // Returns False, instead of raising, when the record's name or message cannot be read.
  m.def("_record_scan_related", &sp::recordScanRelated, "record"_a.none());
  // Gives "?" for anything that is not an integer.
  m.def("_format_conn_handle", &sp::formatConnHandle, "handle"_a.none());
  // Gives None for an empty address or one without a recognised MAC.
  m.def("_address_to_log_mac", &sp::addressToLogMac, "address"_a.none());
}
