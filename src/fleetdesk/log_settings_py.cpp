// Log settings: applied to this process's logging facility, then sent to a running worker
// so both processes write into one directory and append to one controller log. A worker
// started later reads them from the facility at its start.
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "fleetdesk/fleetdesk_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"

namespace corvix::fleetdesk {

using namespace nb::literals;
using Hold = nb::call_guard<py::HoldThreadAtExit>;

namespace {

bool truthOf(nb::handle value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw nb::python_error();
  return truth == 1;
}

// One command field: its name and the Scrivlet getter that gives its value.
struct Field {
  const char* name;
  const char* getter;
};

// Sends a running worker the command `type` with the facility's current values; a failure
// is logged and the local setting stays.
void sendToWorker(nb::handle self, const char* failure, const char* type, std::initializer_list<Field> fields) {
  Fleetdesk& controller = fleetdeskOf(self);
  if (!controller.radiodockStarted) return;
  try {
    nb::dict command;
    command["type"] = type;
    for (const Field& field : fields) command[field.name] = scrivlet().attr(field.getter)();
    controller.radiodock.attr("send_command")(command);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    exceptionLine(failure, e);
  }
}

void syncLogDir(nb::handle self) {
  sendToWorker(self, "sync log dir to subprocess failed", "set_log_dir",
               {{"dir", "get_log_dir"},
                {"enabled", "is_file_output_enabled"},
                {"controller_log_path", "get_controller_log_path"}});
}

void syncDebugEnabled(nb::handle self) {
  sendToWorker(self, "sync debug enabled to subprocess failed", "set_debug_enabled",
               {{"enabled", "is_debug_enabled"}, {"controller_log_path", "get_controller_log_path"}});
}

// A log folder that could not be made leaves no log file to say so in, and the kit's own
// lines reach the interpreter's logging only while a handler listens: the warning goes to
// logging itself, which shows it on stderr when the application has set nothing up.
void warnOfMissingLogFolder() {
  nb::object folder = scrivlet().attr("get_log_dir")();
  if (!PyUnicode_Check(folder.ptr())) return;
  const std::string path = py::fileSystemPath(folder, "log_dir");
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  std::error_code error;  // why it could not be made, asked of the same step again
  std::filesystem::create_directories(path, error);
  if (!error) return;
  const std::string message = "[Fleetdesk] log folder cannot be made, no log file is written: " +
                              py::escapedUtf8(folder) + " (" + error.message() + ")";
  nb::module_::import_("logging").attr("getLogger")("corvix").attr("warning")(
      nb::str(message.data(), message.size()));
}

void setLogPath(nb::handle self, nb::handle enabled, nb::handle path) {
  if (!PyUnicode_Check(path.ptr())) py::raiseArgumentType("path", "str", path);
  const bool on = truthOf(enabled);
  nb::object dir = PyUnicode_GetLength(path.ptr()) == 0 ? nb::none() : nb::borrow(path);
  scrivlet().attr("set_log_dir")(dir, "enabled"_a = on);
  if (on) warnOfMissingLogFolder();
  syncLogDir(self);
}

void setDebugEnabled(nb::handle self, nb::handle enabled) {
  scrivlet().attr("set_debug_enabled")(truthOf(enabled));
  syncDebugEnabled(self);
}

void log(nb::handle, nb::handle message, nb::handle level) {
  if (!PyUnicode_Check(message.ptr())) py::raiseArgumentType("message", "str", message);
  if (!PyUnicode_Check(level.ptr())) py::raiseArgumentType("level", "str", level);
  try {
    scrivlet().attr("log")(level, "App", message);
  } catch (nb::python_error& e) {
    // The application's own line never fails its caller.
    if (!e.matches(PyExc_Exception)) throw;
  }
}

}  // namespace

void bindLogSettings(Class& cls) {
  cls.def("setDebugEnabled", &setDebugEnabled, "enabled"_a.none(), Hold(),
          nb::sig("def setDebugEnabled(self, enabled: bool) -> None"),
          "Debug logging, and with it the controller log, on or off; a running worker follows.");
  cls.def("log", &log, "message"_a.none(), "level"_a.none() = "I", Hold(),
          nb::sig("def log(self, message: str, level: str = 'I') -> None"),
          "Writes an application line under the tag \"App\" into the controller log; level D, I, W or E.");
  cls.def("_sync_debug_enabled_to_subprocess", &syncDebugEnabled, Hold());
  cls.def("setLogPath", &setLogPath, "enabled"_a.none() = true, "path"_a.none() = "", Hold(),
          nb::sig("def setLogPath(self, enabled: bool = True, path: str = '') -> None"),
          "File output on or off and the log directory (\"\": the default); a running worker follows.");
  cls.def("_sync_log_dir_to_subprocess", &syncLogDir, Hold());
}

}  // namespace corvix::fleetdesk
