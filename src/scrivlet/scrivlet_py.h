// The logging facility as the interpreter sees it: the process's one ScrivletCore
// (it lives in the shared library, so every module shares it), the bridge into the
// interpreter's own `logging`, and the conversions the binding needs.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pyutil/export.h"
#include "scrivlet/log_record.h"
#include "scrivlet/scrivlet_core.h"

namespace corvix::scrivlet {

namespace nb = nanobind;

// The process's facility, for the native code of every module:
//   corvix::scrivlet::facility().warning("Armvale", "write failed", mac);
// Logging calls work on any thread, with or without the interpreter lock, and never
// take it: a line for the interpreter's `logging` (while a look at most a second old
// found a handler there) is handed on by one forwarder thread, in order. Settings calls
// must be made without holding the lock.
CORVIX_EXPORT ScrivletCore& facility();

// Marks, for its lifetime, the application's own logging call on this thread (the
// Scrivlet bindings). Such a call holds no native lock, so its line reaches `logging`
// at once, after the lines queued before it: the application sees its lines in order
// and under the logging configuration of the moment.
class CORVIX_EXPORT ApplicationCall {
 public:
  ApplicationCall();
  ~ApplicationCall();
  ApplicationCall(const ApplicationCall&) = delete;
  ApplicationCall& operator=(const ApplicationCall&) = delete;

 private:
  bool outer_;
};

// With the interpreter lock held: hands every line queued for `logging` on now.
CORVIX_EXPORT void deliverQueuedLines();

// With the interpreter lock held: returns once the common channel's lines logged so far
// are in the controller log (while one is open; its writer is waited for at most until
// `deadline`, the interpreter lock given up) and have been handed to `logging`. For a line
// that must be there when the call that wrote it returns.
CORVIX_EXPORT void commonLinesOut(std::chrono::steady_clock::time_point deadline);

// Load steps: names level 15 "DATA" in `logging`, then (installFacility) sets the
// interpreter's "corvix" and "corvix_controller" loggers to DEBUG like the kit's own
// and connects the facility to `logging`, the package version and the environment.
CORVIX_EXPORT void nameDataLevel();
CORVIX_EXPORT void installFacility();

// Before a call that releases the interpreter lock and may log meanwhile: notes
// whether the interpreter's logging listens, so lines logged without the lock know.
CORVIX_EXPORT void refreshLoggingListeners();

// A text argument as UTF-8 (lone surrogates escaped). The view points into the
// argument's own UTF-8 form, or into `escaped`: keep both alive while using it.
struct Text {
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  std::string_view view;
  std::string escaped;
};
// TypeError "Argument '<name>' has incorrect type (expected str, got <type>)" unless str.
CORVIX_EXPORT void textArgument(nb::handle value, const char* name, Text& out);
// As textArgument, with None (or a missing argument) taken as the empty text.
CORVIX_EXPORT void optionalTextArgument(nb::handle value, const char* name, Text& out);
// A path: str or os.PathLike, by os.fsencode's rules; None gives nothing. ValueError naming
// `name` for a path holding a NUL.
CORVIX_EXPORT std::optional<std::string> pathArgument(nb::handle value, const char* name);
CORVIX_EXPORT nb::object pathToPython(const std::optional<std::string>& path);
CORVIX_EXPORT nb::str textToPython(std::string_view text);

// The exception being handled on this thread, formatted as `logging` formats it
// ("NoneType: None" when there is none).
CORVIX_EXPORT std::string currentExceptionText();
// `sensor.__version__`, or "unknown".
CORVIX_EXPORT std::string sdkVersion();

// Records as `logging.LogRecord` objects and back.
CORVIX_EXPORT nb::object recordToPython(const LogRecord& record);
CORVIX_EXPORT LogRecord recordFromPython(nb::handle record);

// The hot calls of `Scrivlet` and `_BoundScrivlet`, as vectorcall functions: a line
// filtered out by its switch costs an argument check and one flag read.
CORVIX_EXPORT PyObject* callDebug(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CORVIX_EXPORT PyObject* callData(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CORVIX_EXPORT PyObject* callInfo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CORVIX_EXPORT PyObject* callWarning(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CORVIX_EXPORT PyObject* callError(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CORVIX_EXPORT PyObject* callException(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The per-device forwarder: the MAC as given, and its registry entry once found
// (entries are never removed, so the pointer stays good).
struct CORVIX_EXPORT BoundScrivlet {
  explicit BoundScrivlet(nb::handle mac);
  void setMac(nb::handle mac);
  ProfileState* state();

  nb::object mac;
  std::string macText;
  ProfileState* cachedState = nullptr;
};

CORVIX_EXPORT PyObject* boundDebug(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CORVIX_EXPORT PyObject* boundData(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CORVIX_EXPORT PyObject* boundInfo(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CORVIX_EXPORT PyObject* boundWarning(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CORVIX_EXPORT PyObject* boundError(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CORVIX_EXPORT PyObject* boundException(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Scrivlet.log's letter: "D", "W", "E" or "I".
CORVIX_EXPORT char levelLetter(nb::handle level);

}  // namespace corvix::scrivlet
