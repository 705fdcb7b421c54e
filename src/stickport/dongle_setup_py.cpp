// The dongle check and the per-system driver set-up: the Windows tool runner, WinUSB
// set-up, recovery and Plug and Play status; the Linux udev set-up as root, through sudo
// on the terminal, in a terminal window or through pkexec; and the check that picks the
// way by the platform name.
//
// Every step reaches the others and the system through the module's namespace (detection,
// the set-up steps, `_run_process`, `_is_windows_admin`), the seam through which the
// Windows paths, which cannot run here, are driven by fakes.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "stickport/dongle_names.h"
#include "stickport/stickport_py.h"

namespace corvix::stickport {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

constexpr size_t kSetupLogTail = 2000;
constexpr size_t kLinuxDetailTail = 1000;
constexpr double kTerminalPollSeconds = 0.3;
constexpr double kFactoryLaunchFailureWindow = 2.0;
constexpr double kFactoryTerminalTimeout = 600.0;

const char* const kElevationTemplate =
    "try { $p = Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru -ArgumentList "
    "@('-NoProfile','-ExecutionPolicy','Bypass','-Command','%s') -ErrorAction Stop; exit $p.ExitCode } "
    "catch { Write-Error $_.Exception.Message; exit 1 }";

nb::module_ os() { return nb::module_::import_("os"); }
nb::object osPath() { return os().attr("path"); }

nb::tuple failure(const std::string& message) { return nb::make_tuple(false, nb::str(message.c_str())); }
nb::tuple success() { return nb::make_tuple(true, nb::str("")); }

std::string platformName() { return text(nb::module_::import_("sys").attr("platform")); }

bool onWindows() { return platformName().rfind("win", 0) == 0; }

// Whether no one but the owner of a file is in its group: root's group on a file of root's,
// or the owner's private group (named like the owner, no member but the owner, no other
// user's primary group), as pip leaves a package under the umask 0002 of desktop systems
// that give every user such a group. Anything the user and group databases cannot tell is
// not trusted.
bool groupIsOwnersAlone(int64_t owner, int64_t group) {
  if (owner == 0 && group == 0) return true;
  try {
    nb::module_ users = nb::module_::import_("pwd");
    const std::string name = text(users.attr("getpwuid")(owner).attr("pw_name"));
    nb::object entry = nb::module_::import_("grp").attr("getgrgid")(group);
    if (text(entry.attr("gr_name")) != name) return false;
    for (nb::handle member : entry.attr("gr_mem"))
      if (text(member) != name) return false;
    for (nb::handle user : users.attr("getpwall")())
      if (py::toInt(user.attr("pw_gid"), "pw_gid") == group && py::toInt(user.attr("pw_uid"), "pw_uid") != owner)
        return false;
    return true;
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return false;
  }
}

// Why a set-up script must not run, or nothing. It runs with raised rights, so it must be
// the tools directory's own regular file, not a link (which is not followed), and, where
// files have owners and modes, owned by root or this user and, with its directory, not
// writable by others, nor by a group with anyone but the owner in it. `what` names the
// script in the message ("dongle setup").
std::optional<std::string> scriptRefusal(nb::handle scriptPath, const std::string& what) {
  nb::module_ system = os();
  const std::string path = text(scriptPath);
  nb::object info;
  try {
    info = system.attr("lstat")(scriptPath);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) throw;
    return what + " script not found: " + path;
  }
  const int64_t mode = py::toInt(info.attr("st_mode"), "st_mode");
  if (S_ISLNK(mode)) return what + " script is a symbolic link, not run: " + path;
  if (!S_ISREG(mode)) return what + " script not found: " + path;
  if (onWindows()) return std::nullopt;  // owners and modes are the file system's ACLs there
  const int64_t self = py::toInt(system.attr("geteuid")(), "euid");
  const auto unsafe = [&](nb::handle entry) {
    const int64_t owner = py::toInt(entry.attr("st_uid"), "st_uid");
    const int64_t mode = py::toInt(entry.attr("st_mode"), "st_mode");
    if ((owner != 0 && owner != self) || (mode & S_IWOTH)) return true;
    return (mode & S_IWGRP) && !groupIsOwnersAlone(owner, py::toInt(entry.attr("st_gid"), "st_gid"));
  };
  if (unsafe(info)) return what + " script may be changed by another user, not run: " + path;
  if (unsafe(system.attr("stat")(osPath().attr("dirname")(scriptPath))))
    return what + " script lies in a directory another user may change, not run: " + path;
  return std::nullopt;
}

// A directory of this run's own in the temporary directory (mode 0700), for the files that
// a process with raised rights writes for us to read.
nb::object privateDirectory(const char* prefix) {
  using namespace nb::literals;
  return nb::module_::import_("tempfile").attr("mkdtemp")("prefix"_a = prefix);
}

void removeDirectory(nb::handle directory) {
  using namespace nb::literals;
  nb::module_::import_("shutil").attr("rmtree")(directory, "ignore_errors"_a = true);
}

// A path stays the str the file system gave (a folder name that is not UTF-8 holds
// surrogates); only messages show it escaped.
nb::object toolPath(const char* script) { return osPath().attr("join")(moduleAttr("_TOOLS_DIR"), script); }

// Text built around paths is built from their file system bytes and given back as the str
// those bytes stand for, so each path in it still names its file.
nb::str aroundPaths(const std::string& bytes) { return py::fileSystemText(bytes); }

// The last `limit` characters (not bytes) of a text.
nb::str tailCharacters(nb::handle value, size_t limit) {
  const Py_ssize_t length = PyUnicode_GetLength(value.ptr());
  if (length < 0) throw nb::python_error();
  if (static_cast<size_t>(length) <= limit) return nb::borrow<nb::str>(value);
  nb::object cut = nb::steal(PyUnicode_Substring(value.ptr(), length - static_cast<Py_ssize_t>(limit), length));
  if (!cut.is_valid()) throw nb::python_error();
  return nb::borrow<nb::str>(cut);
}

// A captured stream as text: "" for none.
nb::str streamText(nb::handle value) {
  if (value.is_none()) return nb::str("");
  return nb::str(value);
}

struct ProcessResult {
  int64_t code;
  nb::str out;
  nb::str err;
};

ProcessResult run(nb::handle argv) {
  nb::object result = moduleAttr("_run_process")(argv);
  return {py::toInt(result[0], "exit code"), streamText(result[1]), streamText(result[2])};
}

void warn(const std::string& message) { logWarning(message); }

nb::str errorResult(const std::string& message) {
  warn(message);
  return nb::str(("Error: " + message).c_str());
}

// The step's (success, message) pair.
std::pair<bool, std::string> setupResult(nb::handle pair) {
  return {truth(pair[0]), text(pair[1])};
}

size_t specCount(nb::handle specs) {
  const Py_ssize_t size = PyObject_Length(specs.ptr());
  if (size < 0) throw nb::python_error();
  return static_cast<size_t>(size);
}

nb::object detect() { return moduleAttr("detect_usb_dongle_specs")(); }

// The whole content of a file, opened in `mode` (through `opener` when given); the file is
// closed however the read ends.
nb::object readWhole(nb::handle path, const char* mode, nb::handle opener = nb::none()) {
  using namespace nb::literals;
  nb::object file = nb::module_::import_("builtins").attr("open")(path, mode, "opener"_a = opener);
  nb::object content;
  try {
    content = file.attr("read")();
  } catch (nb::python_error&) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return content;
}

}  // namespace

nb::tuple runProcess(nb::handle argv) {
  nb::object completed = nb::module_::import_("subprocess")
                             .attr("run")(argv, "capture_output"_a = true, "text"_a = true, "errors"_a = "replace");
  nb::object code = completed.attr("returncode"), out = completed.attr("stdout"), err = completed.attr("stderr");
  return nb::make_tuple(code, out, err);
}

bool isWindowsAdmin() {
  try {
    nb::object shell32 = nb::module_::import_("ctypes").attr("windll").attr("shell32");
    return truth(shell32.attr("IsUserAnAdmin")());
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return false;
  }
}

nb::tuple runToolPs1(nb::handle script, nb::handle extraArgs) {
  if (!PyUnicode_Check(script.ptr())) py::raiseArgumentType("script", "str", script);
  if (!extraArgs.is_none() && !PyList_Check(extraArgs.ptr())) py::raiseArgumentType("extra_args", "list or None", extraArgs);
  nb::list arguments = (!extraArgs.is_none() && PyList_GET_SIZE(extraArgs.ptr()) > 0)
                           ? nb::borrow<nb::list>(extraArgs)
                           : nb::list();
  nb::object fileName = osPath().attr("basename")(script);
  const std::string name = text(fileName);
  if (truth(moduleAttr("_is_windows_admin")())) {
    nb::list argv;
    for (const char* part : {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File"}) argv.append(part);
    argv.append(script);
    for (nb::handle argument : arguments) argv.append(argument);
    ProcessResult result;
    try {
      result = run(argv);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      return nb::make_tuple(1, nb::str(("failed to launch " + name + ": " + errorText(error)).c_str()));
    }
    nb::object combined = nb::steal(PyUnicode_Concat(result.out.ptr(), result.err.ptr()));
    if (!combined.is_valid()) throw nb::python_error();
    return nb::make_tuple(result.code, combined.attr("strip")());
  }

  nb::object stem = osPath().attr("splitext")(fileName)[0];
  // The log lies in a directory made for this run, which no other user can plant or read.
  nb::object logDirectory;
  try {
    logDirectory = privateDirectory("corvix_setup_");
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return nb::make_tuple(1, nb::str(("failed to launch elevated " + name + ": " + errorText(error)).c_str()));
  }
  nb::object logPath = osPath().attr("join")(logDirectory, nb::str("corvix_{}.log").attr("format")(stem));
  // Quotes inside the two paths are doubled for the single-quoted literals they stand in,
  // then the whole command once more for the outer level.
  const auto literal = [](const std::string& value) {
    std::string out;
    for (char c : value) out += (c == '\'') ? std::string("''") : std::string(1, c);
    return out;
  };
  std::string joined;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i) joined += ' ';
    joined += text(arguments[i]);
  }
  const std::string inner = "& '" + literal(py::fileSystemPath(script, "script")) + "' " + joined + " *> '" +
                            literal(py::fileSystemPath(logPath, "log path")) + "'; exit $LASTEXITCODE";
  std::string command = kElevationTemplate;
  command.replace(command.find("%s"), 2, literal(inner));
  nb::list argv;
  for (const char* part : {"powershell", "-NoProfile", "-Command"}) argv.append(part);
  argv.append(aroundPaths(command));
  ProcessResult result;
  try {
    result = run(argv);
  } catch (nb::python_error& error) {
    removeDirectory(logDirectory);
    if (!ordinary(error)) throw;
    return nb::make_tuple(1, nb::str(("failed to launch elevated " + name + ": " + errorText(error)).c_str()));
  }
  nb::object detail;
  try {
    detail = moduleAttr("_read_setup_log")(logPath);
  } catch (nb::python_error&) {
    removeDirectory(logDirectory);
    throw;
  }
  removeDirectory(logDirectory);
  if (!truth(detail)) {
    nb::object err = result.err.attr("strip")();
    if (truth(err)) detail = err;
  }
  return nb::make_tuple(result.code, detail);
}

nb::str readSetupLog(nb::handle path) {
  nb::object data;
  try {
    data = readWhole(path, "rb");
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return nb::str("");
  }
  nb::bytes bytes = nb::borrow<nb::bytes>(data);
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.c_str());
  const size_t size = bytes.size();
  // PowerShell's redirection writes UTF-16 with a byte-order mark.
  const bool little = size >= 2 && raw[0] == 0xFF && raw[1] == 0xFE;
  const bool big = size >= 2 && raw[0] == 0xFE && raw[1] == 0xFF;
  nb::object decoded;
  if (little || big) {
    int order = little ? -1 : 1;
    decoded = nb::steal(PyUnicode_DecodeUTF16(bytes.c_str() + 2, static_cast<Py_ssize_t>(size - 2), "replace", &order));
  } else {
    decoded = nb::steal(PyUnicode_DecodeUTF8(bytes.c_str(), static_cast<Py_ssize_t>(size), "replace"));
  }
  if (!decoded.is_valid()) throw nb::python_error();
  return tailCharacters(decoded.attr("strip")(), kSetupLogTail);
}

nb::tuple setupDongleWindows() {
  nb::object path = toolPath("setup_dongle_winusb.ps1");
  if (auto refusal = scriptRefusal(path, "dongle setup")) return failure(*refusal);
  nb::object result = moduleAttr("_run_tool_ps1")(path);
  const int64_t code = py::toInt(result[0], "exit code");
  const std::string detail = text(result[1]);
  if (code == 0) return success();
  if (code == 2) return failure("no USB BLE dongle found by the setup script, plug one in and retry");
  std::string message = "dongle setup script failed (exit " + std::to_string(code) + ")";
  if (!detail.empty()) message += ": " + detail;
  return failure(message);
}

nb::tuple recoverDongleStatusWindows() {
  nb::object path = toolPath("check_dongle_status.ps1");
  if (auto refusal = scriptRefusal(path, "dongle check")) return failure(*refusal);
  nb::list extra;
  extra.append("-Recover");
  nb::object result = moduleAttr("_run_tool_ps1")(path, extra);
  const int64_t code = py::toInt(result[0], "exit code");
  const std::string detail = text(result[1]);
  if (code == 0) return success();
  std::string message = "dongle status recovery failed (exit " + std::to_string(code) + ")";
  if (!detail.empty()) message += ": " + detail;
  return failure(message);
}

nb::object windowsPnpDongleStatus() {
  nb::object path = toolPath("check_dongle_status.ps1");
  if (auto refusal = scriptRefusal(path, "dongle check")) {
    if (refusal->rfind("dongle check script not found: ", 0) != 0) warn("PnP dongle status check failed: " + *refusal);
    return nb::none();
  }
  nb::list argv;
  for (const char* part : {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File"}) argv.append(part);
  argv.append(path);
  argv.append("-Json");
  ProcessResult result;
  try {
    result = run(argv);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    warn("PnP dongle status check failed: " + errorText(error));
    return nb::none();
  }
  try {
    nb::object value = nb::module_::import_("json").attr("loads")(result.out.attr("strip")());
    if (!PyDict_Check(value.ptr())) {
      PyErr_SetString(PyExc_ValueError, "the status is not a JSON object");
      throw nb::python_error();
    }
    nb::dict status = nb::borrow<nb::dict>(value);
    nb::object devices = status.attr("get")("devices");
    if (!truth(devices))
      devices = nb::list();
    else if (PyDict_Check(devices.ptr())) {
      nb::list one;
      one.append(devices);
      devices = one;
    }
    nb::object total = status.attr("get")("total");
    // Infinity (int() fails) and counts beyond 64 bits are no count of plugged-in dongles.
    const int64_t count =
        truth(total) ? py::toInt(nb::module_::import_("builtins").attr("int")(total), "total") : 0;
    nb::dict out;
    out["total"] = count;
    out["devices"] = devices;
    return out;
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError))
      throw;
    warn("PnP dongle status check returned no usable data (exit " + std::to_string(result.code) +
         "): " + errorText(error));
    return nb::none();
  }
}

namespace {

size_t statusTotal(nb::handle status) { return static_cast<size_t>(std::max<int64_t>(0, py::toInt(status["total"], "total"))); }

nb::object entryField(nb::handle device, const char* key) {
  if (PyDict_Check(device.ptr())) return nb::borrow<nb::dict>(device).attr("get")(key);
  return nb::none();
}

// The status's device entries: a "devices" value that is not a list (the script printed
// something else) holds none the check can read.
nb::list deviceEntries(nb::handle status) {
  nb::object devices = status.attr("get")("devices");
  return PyList_Check(devices.ptr()) ? nb::borrow<nb::list>(devices) : nb::list();
}

bool entryInError(nb::handle device) {
  nb::object problem = entryField(device, "problem");
  return !problem.is_none() && truth(problem);
}

bool entryOnWinUsb(nb::handle device) {
  nb::object service = entryField(device, "service");
  if (service.is_none()) return false;
  return text(nb::str(service).attr("lower")()) == "winusb";
}

}  // namespace

nb::str checkSetupDongleWindows() {
  nb::object specs = detect();
  nb::object status = moduleAttr("_windows_pnp_dongle_status")();
  const auto query = [&] {
    nb::object again = moduleAttr("_windows_pnp_dongle_status")();
    if (!again.is_none()) status = again;
  };
  if (!status.is_none() && statusTotal(status) > specCount(specs)) {
    bool anyError = false, anyOffWinUsb = false;
    for (nb::handle device : deviceEntries(status)) anyError = anyError || entryInError(device);
    if (anyError) {
      moduleAttr("_recover_dongle_status_windows")();
      specs = detect();
      query();
    }
    for (nb::handle device : deviceEntries(status)) anyOffWinUsb = anyOffWinUsb || !entryOnWinUsb(device);
    if (anyOffWinUsb) {
      auto [ok, message] = setupResult(moduleAttr("_setup_dongle_windows")());
      if (!ok && specCount(specs) == 0) return errorResult(message);
      specs = detect();
      query();
    }
  } else if (specCount(specs) == 0) {
    auto [ok, message] = setupResult(moduleAttr("_setup_dongle_windows")());
    if (!ok) return errorResult(message);
    specs = detect();
    query();
  }
  const size_t usable = specCount(specs);
  if (usable == 0)
    return errorResult("driver installed but the dongle is still not accessible; replug the dongle and check again");
  if (!status.is_none() && statusTotal(status) > usable) {
    std::vector<std::string> hints;
    for (nb::handle device : deviceEntries(status)) {
      const std::string id = text(entryField(device, "instance_id"));
      if (entryInError(device))
        hints.push_back(id + " (device error, problem code " + text(entryField(device, "problem")) + ")");
      else if (!entryOnWinUsb(device))
        hints.push_back(id + " (driver not switched to WinUSB)");
    }
    if (!hints.empty()) {
      const size_t total = statusTotal(status);
      std::string summary = "OK: " + std::to_string(usable) + "\n" + std::to_string(total - usable) + " of " +
                            std::to_string(total) + " USB BLE dongle(s) unusable and could not be recovered: ";
      for (size_t i = 0; i < hints.size(); ++i) summary += (i ? "; " : "") + hints[i];
      warn(summary);
      return nb::str(summary.c_str());
    }
  }
  return nb::str(("OK: " + std::to_string(usable)).c_str());
}

// --- Linux ---------------------------------------------------------------------------------

bool hasControllingTerminal() {
  nb::module_ system = os();
  int64_t flags = py::toInt(system.attr("O_RDONLY"), "O_RDONLY");
  if (nb::hasattr(system, "O_NOCTTY")) flags |= py::toInt(system.attr("O_NOCTTY"), "O_NOCTTY");
  nb::object descriptor;
  try {
    descriptor = system.attr("open")("/dev/tty", flags);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_OSError)) throw;
    return false;
  }
  system.attr("close")(descriptor);
  return true;
}

nb::tuple runLinuxSetup(nb::handle cmd) {
  ProcessResult result;
  try {
    result = run(cmd);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return failure("failed to launch dongle setup: " + errorText(error));
  }
  if (result.code == 0) return success();
  nb::object joined = nb::steal(PyUnicode_Concat(result.err.ptr(), result.out.ptr()));
  if (!joined.is_valid()) throw nb::python_error();
  const std::string detail = text(tailCharacters(joined.attr("strip")(), kLinuxDetailTail));
  std::string message = "dongle setup script failed (exit " + std::to_string(result.code) + ")";
  if (!detail.empty()) message += ": " + detail;
  return failure(message);
}

nb::tuple setupDongleLinux() {
  nb::object script = toolPath("setup_dongle_udev.sh");
  if (auto refusal = scriptRefusal(script, "dongle setup")) return failure(*refusal);
  nb::module_ system = os();
  const auto command = [&](std::initializer_list<nb::handle> parts) {
    nb::list argv;
    for (nb::handle part : parts) argv.append(part);
    return argv;
  };
  const nb::str sh("sh"), sudo("sudo");
  nb::object runSetup = moduleAttr("_run_linux_setup");
  if (nb::hasattr(system, "geteuid") && py::toInt(system.attr("geteuid")(), "euid") == 0)
    return nb::borrow<nb::tuple>(runSetup(command({sh, script})));
  if (truth(moduleAttr("_has_controlling_terminal")()))
    return nb::borrow<nb::tuple>(runSetup(command({sudo, sh, script})));
  nb::object environ = system.attr("environ");
  if (truth(environ.attr("get")("DISPLAY")) || truth(environ.attr("get")("WAYLAND_DISPLAY"))) {
    // The rc file lies in a directory made for this run: no other user can plant a result.
    nb::object rcDirectory = privateDirectory("sensor_dongle_setup_");
    nb::object rcPath =
        osPath().attr("join")(rcDirectory, nb::str(("sensor_dongle_setup_rc_" +
                                                    std::to_string(py::toInt(system.attr("getuid")(), "uid")) + "_" +
                                                    std::to_string(py::toInt(system.attr("getpid")(), "pid")))
                                                       .c_str()));
    nb::object outcome;
    try {
      nb::object found = moduleAttr("_linux_terminal_argv")(script, rcPath);
      if (!found.is_none()) {
        nb::object argv = found[0];
        nb::object factory = found[1];
        logInfo("Opening terminal window for dongle setup: " + text(argv[0]));
        outcome = moduleAttr("_run_linux_setup_in_terminal")(argv, rcPath, factory);
      }
    } catch (nb::python_error&) {
      removeDirectory(rcDirectory);
      throw;
    }
    removeDirectory(rcDirectory);
    if (outcome.is_valid()) return nb::borrow<nb::tuple>(outcome);
  }
  nb::object pkexec = nb::module_::import_("shutil").attr("which")("pkexec");
  if (!pkexec.is_none()) return nb::borrow<nb::tuple>(runSetup(command({pkexec, sh, script})));
  return nb::borrow<nb::tuple>(runSetup(command({sudo, sh, script})));
}

nb::object linuxTerminalArgv(nb::handle script, nb::handle rcPath) {
  const std::string window = "sudo sh " + shellQuoted(py::fileSystemPath(script, "script")) +
                             "; rc=$?; echo $rc > " + shellQuoted(py::fileSystemPath(rcPath, "rc_path")) +
                             "; echo; echo 'Press Enter to close this window...'; read dummy";
  struct Row {
    const char* program;
    std::vector<std::string> arguments;
    bool factory;
  };
  const Row rows[] = {
      // Debian's alternative may name a launcher that returns at once while its window lives on.
      {"x-terminal-emulator", {"-e", "sh", "-c", window}, true},
      {"gnome-terminal", {"--", "sh", "-c", window}, true},
      {"konsole", {"-e", "sh", "-c", window}, false},
      {"xfce4-terminal", {"-x", "sh", "-c", window}, false},
      {"mate-terminal", {"-x", "sh", "-c", window}, true},
      {"lxterminal", {"-e", "sh -c " + shellQuoted(window)}, false},
      {"xterm", {"-e", "sh", "-c", window}, false},
  };
  nb::object which = nb::module_::import_("shutil").attr("which");
  for (const Row& row : rows) {
    nb::object path = which(row.program);
    if (path.is_none()) continue;
    nb::list argv;
    argv.append(path);
    for (const std::string& argument : row.arguments) argv.append(aroundPaths(argument));
    return nb::make_tuple(argv, row.factory);
  }
  return nb::none();
}

nb::tuple runLinuxSetupInTerminal(nb::handle argv, nb::handle rcPath, nb::handle factoryFlag) {
  const bool factory = truth(factoryFlag);
  nb::module_ system = os();
  nb::module_ time = nb::module_::import_("time");
  nb::module_ subprocess = nb::module_::import_("subprocess");
  const auto removeRcFile = [&] {
    try {
      system.attr("remove")(rcPath);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_OSError)) throw;
    }
  };
  removeRcFile();
  nb::object child;
  try {
    nb::object devnull = subprocess.attr("DEVNULL");
    child = subprocess.attr("Popen")(argv, "stdout"_a = devnull, "stderr"_a = devnull);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return failure("failed to open terminal for dongle setup: " + errorText(error));
  }
  const auto now = [&] { return py::toDouble(time.attr("monotonic")(), "monotonic"); };
  const double start = now();
  // Only a regular file at the path is a result: a link there is no answer of the window's.
  const auto answered = [&] {
    try {
      return S_ISREG(py::toInt(system.attr("lstat")(rcPath).attr("st_mode"), "st_mode"));
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_OSError)) throw;
      return false;
    }
  };
  while (!answered()) {
    nb::object status = child.attr("poll")();
    if (!status.is_none()) {
      if (!factory) return failure("dongle setup cancelled (terminal window closed)");
      const int64_t code = py::toInt(status, "exit status");
      if (now() - start < kFactoryLaunchFailureWindow && code != 0)
        return failure("failed to open terminal for dongle setup (exit " + std::to_string(code) + ")");
    }
    if (factory && now() - start > kFactoryTerminalTimeout)
      return failure("dongle setup timed out waiting for the terminal window");
    time.attr("sleep")(kTerminalPollSeconds);
  }
  int64_t status = 1;
  try {
    // Opened without following a link at the path.
    nb::object noFollow = nb::cpp_function([](nb::handle path, int64_t flags) {
      nb::module_ system = os();
      if (nb::hasattr(system, "O_NOFOLLOW")) flags |= py::toInt(system.attr("O_NOFOLLOW"), "O_NOFOLLOW");
      return system.attr("open")(path, flags);
    });
    nb::object value = readWhole(rcPath, "r", noFollow).attr("strip")();
    status = py::toInt(nb::module_::import_("builtins").attr("int")(truth(value) ? value : nb::str("1")), "status");
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    status = 1;
  }
  removeRcFile();
  if (status != 0) return failure("dongle setup script failed (exit " + std::to_string(status) + ")");
  return success();
}

nb::str checkSetupDongle() {
  const std::string platform = platformName();
  if (platform.rfind("win", 0) == 0) return nb::str(moduleAttr("_check_setup_dongle_windows")());
  nb::object specs = detect();
  if (specCount(specs) > 0) return nb::str(("OK: " + std::to_string(specCount(specs))).c_str());
  if (platform == "darwin")
    return errorResult(
        "no usable USB BLE dongle detected (macOS is driverless; check the dongle is plugged in and not claimed by "
        "macOS)");
  if (platform.rfind("linux", 0) == 0) {
    if (!truth(moduleAttr("_known_dongle_plugged")())) {
      nb::list known = nb::steal<nb::list>(PySequence_List(moduleAttr("_KNOWN_DONGLE_IDS").ptr()));
      if (!known.is_valid()) throw nb::python_error();
      known.sort();
      std::string ids;
      for (nb::handle pair : known) {
        if (!ids.empty()) ids += ", ";
        ids += vidPid(static_cast<uint16_t>(py::toInt(pair[0], "vendor id")),
                      static_cast<uint16_t>(py::toInt(pair[1], "product id")));
      }
      return errorResult("no known USB BLE dongle plugged in (" + ids + ")");
    }
    auto [ok, message] = setupResult(moduleAttr("_setup_dongle_linux")());
    if (!ok) return errorResult(message);
    specs = detect();
    if (specCount(specs) > 0) return nb::str(("OK: " + std::to_string(specCount(specs))).c_str());
    return errorResult("udev rules installed but the dongle is still not accessible; replug the dongle and check again");
  }
  return errorResult("check_setup_dongle not supported on " + platform);
}

}  // namespace corvix::stickport
