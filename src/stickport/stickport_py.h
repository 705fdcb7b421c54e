// The dongle module as the interpreter sees it: the functions and classes that
// src/stickport/module.cpp binds, grouped by the file that holds them.
//
// Conventions of every file here
// - Functions that one step of the module calls on another go through the module's
//   namespace when the step is a seam (detection, the set-up steps, the installers), so an
//   application or a test that replaces one sees it used; the rest call each other natively.
// - Log lines go to the logging facility with the tag "Stickport", never through the
//   interpreter's lock.
// - "Ordinary" errors are Exception and its subclasses: a cancellation, an interrupt or an
//   exit passes every guard.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyasync/coroutine.h"
#include "pyutil/export.h"

namespace corvix::stickport {

namespace nb = nanobind;
using pyasync::Coroutine;

// --- shared helpers (stickport_common_py.cpp) ---------------------------------------------

// The module object sensor.stickport, for the lookups at the moment of use.
CORVIX_EXPORT nb::object stickportModule();
// A module attribute read now, so a replacement is seen.
CORVIX_EXPORT nb::object moduleAttr(const char* name);
// The module or none when it cannot be imported; other errors of the import pass.
CORVIX_EXPORT std::optional<nb::object> importIfPresent(const char* name);
// True for an ordinary error (an Exception), so that guards let the rest through.
CORVIX_EXPORT bool ordinary(const nb::python_error& error);
// str() of anything as UTF-8, lone surrogates escaped; "" when even that fails.
CORVIX_EXPORT std::string text(nb::handle value);
CORVIX_EXPORT std::string reprText(nb::handle value);
// str() of the exception an error carries.
CORVIX_EXPORT std::string errorText(const nb::python_error& error);
// Its class name.
CORVIX_EXPORT std::string errorTypeName(const nb::python_error& error);
CORVIX_EXPORT bool truth(nb::handle value);
// An attribute, or none when it is missing (no exception made for the miss).
CORVIX_EXPORT nb::object attrOrNone(nb::handle object, const char* name);
CORVIX_EXPORT nb::object runningLoop();

// The monotonic clock in seconds (time.monotonic()).
double monotonicSeconds();
// function(self, *args, **kwargs); kwargs may be none.
nb::object callWithSelf(nb::handle function, nb::handle self, nb::handle args, nb::handle kwargs);
// The operation an installer wraps: what stands under `name` now or, when that is a
// replacement of ours (a second run of an installer that failed half-way), the operation
// that replacement wraps, so that nothing is wrapped twice.
nb::object operationToWrap(nb::handle owner, const char* name);
// Records that `replacement` wraps `kept`, for operationToWrap.
void noteReplacement(nb::handle replacement, nb::handle kept);
// The owner stamps of a dongle transport: the running loop and its thread's name, written
// on the companion's open transport of `user` (scanner or client) unless it has them.
// Never raises an ordinary error.
void stampTransportOwner(nb::handle user);

void logDebug(std::string_view msg, std::string_view mac = {});
void logInfo(std::string_view msg, std::string_view mac = {});
void logWarning(std::string_view msg, std::string_view mac = {});

// A list of texts from any iterable of str; TypeError naming `what` otherwise, and
// UnicodeEncodeError naming it for a text UTF-8 cannot hold.
std::vector<std::string> textList(nb::handle values, const char* what);
nb::list toList(const std::vector<std::string>& values);

// --- USB discovery (usb_discovery_py.cpp) -------------------------------------------------

CORVIX_EXPORT void addUsbTables(nb::module_& m);
CORVIX_EXPORT void loadLibusb();
CORVIX_EXPORT bool deviceIsBluetoothHci(nb::handle device);
CORVIX_EXPORT bool deviceUsable(nb::handle device);
CORVIX_EXPORT nb::object detectUsbDongleSpecs(nb::handle context, nb::handle withTopology);
CORVIX_EXPORT nb::str translateUsbSpecToTopology(nb::handle spec);
CORVIX_EXPORT bool knownDonglePlugged();
// Whether the last detection on this thread took a failure path (no binding, an error
// while walking), as opposed to finding nothing. Cleared by each detection's start.
bool lastDetectionFailed();
void clearDetectionFailure();

// --- set-up and the dongle check (dongle_setup_py.cpp) --------------------------------------

CORVIX_EXPORT nb::tuple runProcess(nb::handle argv);
CORVIX_EXPORT bool isWindowsAdmin();
CORVIX_EXPORT nb::tuple runToolPs1(nb::handle script, nb::handle extraArgs);
CORVIX_EXPORT nb::str readSetupLog(nb::handle path);
CORVIX_EXPORT nb::tuple setupDongleWindows();
CORVIX_EXPORT nb::tuple recoverDongleStatusWindows();
CORVIX_EXPORT nb::object windowsPnpDongleStatus();
CORVIX_EXPORT nb::str checkSetupDongleWindows();
CORVIX_EXPORT nb::tuple setupDongleLinux();
CORVIX_EXPORT bool hasControllingTerminal();
CORVIX_EXPORT nb::tuple runLinuxSetup(nb::handle cmd);
CORVIX_EXPORT nb::object linuxTerminalArgv(nb::handle script, nb::handle rcPath);
CORVIX_EXPORT nb::tuple runLinuxSetupInTerminal(nb::handle argv, nb::handle rcPath, nb::handle factory);
CORVIX_EXPORT nb::str checkSetupDongle();

// --- pool, selection and hot-plug (backend_py.cpp, hotplug_py.cpp) --------------------------

CORVIX_EXPORT void bindBackend(nb::module_& m);
CORVIX_EXPORT void bindHotplugMonitor(nb::module_& m);
CORVIX_EXPORT nb::object backendDongleLoop(nb::handle backend);
CORVIX_EXPORT nb::object makeTransportCfg(nb::handle spec);
CORVIX_EXPORT nb::object resolveBumbleBackend();
CORVIX_EXPORT nb::object createRuntimeBackend(nb::handle transportSpecs);
CORVIX_EXPORT nb::object createHotplugMonitor(nb::handle onChange, nb::handle initialSpecs);

// --- write gate (write_gate_py.cpp) -------------------------------------------------------

CORVIX_EXPORT void bindWriteGate(nb::module_& m);
CORVIX_EXPORT void armSyncWriteGate(nb::handle bleakClient, nb::handle gate, nb::handle expect);
CORVIX_EXPORT bool syncGateMatch(nb::handle expect, nb::handle kind, nb::handle data);
CORVIX_EXPORT void stampWrite(nb::handle client);
CORVIX_EXPORT void patchBumbleSyncWriteGate();

// --- stack patches (stack_patches_py.cpp, link_patches_py.cpp, log_bridges_py.cpp) -----------

CORVIX_EXPORT void applyBumblePatches();
CORVIX_EXPORT void patchBumbleHostReset();
CORVIX_EXPORT void patchBumbleClientConnect();
CORVIX_EXPORT void patchBumbleUsbSpecResolution();
CORVIX_EXPORT void patchBumbleUsbClose();
CORVIX_EXPORT void patchBumbleTransportReuse();
CORVIX_EXPORT void patchBumbleConnectionParams();
CORVIX_EXPORT void patchBumbleGattNoSubscriberLog();
CORVIX_EXPORT void patchBumblePreciseTs();
CORVIX_EXPORT void patchBumbleLogging();
CORVIX_EXPORT void patchBleakScanLogging();
CORVIX_EXPORT bool recordScanRelated(nb::handle record);
CORVIX_EXPORT nb::str formatConnHandle(nb::handle handle);
CORVIX_EXPORT nb::object addressToLogMac(nb::handle address);

// An installed replacement: a function of the interpreter's own kind (a native method
// that binds to the instance it is read from), named as the Part names it.
template <typename Function, typename... Extra>
nb::object replacementMethod(const char* name, Function&& function, const Extra&... extra) {
  return nb::cpp_function(std::forward<Function>(function), nb::is_method(), nb::name(name), extra...);
}

}  // namespace corvix::stickport
