/*
 * Shared helpers for the stickport bindings. They reach the sensor.stickport module and turn
 * Python objects into log text, giving empty text when str or repr fails. They test truth and read
 * attributes that default to None, call functions with a self put in front, and log through the
 * scrivlet facility. A table that lives for the whole process maps each replacement method to the
 * operation it wraps: noteReplacement fills it and operationToWrap reads it, so an installer run
 * twice wraps the first operation and not its own replacement. stampTransportOwner records the
 * loop and thread that first used a shared transport.
 */
#include <chrono>

#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "scrivlet/device_log_py.h"
#include "scrivlet/scrivlet_py.h"
#include "stickport/dongle_names.h"
#include "stickport/stickport_py.h"

namespace corvix::stickport {

namespace py = corvix::py;

nb::object stickportModule() { return nb::module_::import_("sensor.stickport"); }

nb::object moduleAttr(const char* name) { return stickportModule().attr(name); }

// Only ImportError and its subclasses mean the module is absent; any other error raised while
// importing propagates.
std::optional<nb::object> importIfPresent(const char* name) {
  try {
    return nb::object(nb::module_::import_(name));
  } catch (nb::python_error& error) {
    if (error.matches(PyExc_ImportError)) return std::nullopt;
    throw;
  }
}

// False for errors derived only from BaseException, such as KeyboardInterrupt or SystemExit, which
// callers raise again instead of logging.
bool ordinary(const nb::python_error& error) { return error.matches(PyExc_Exception); }

namespace {

// Log text of a str: lone surrogates escaped; an error of the encoder gives the empty text.
std::string escaped(nb::handle str) {
  try {
    return py::escapedUtf8(str);
  } catch (nb::python_error&) {
    return {};
  }
}

}  // namespace

// A failing str() clears its error and gives empty text, so building a log line does not raise
// here.
std::string text(nb::handle value) {
  nb::object str = nb::steal(PyObject_Str(value.ptr()));
  if (!str.is_valid()) {
    PyErr_Clear();
    return {};
  }
  return escaped(str);
}

std::string reprText(nb::handle value) {
  nb::object repr = nb::steal(PyObject_Repr(value.ptr()));
  if (!repr.is_valid()) {
    PyErr_Clear();
    return {};
  }
  return escaped(repr);
}

std::string errorText(const nb::python_error& error) { return scrivlet::errorText(py::exceptionOf(error)); }

std::string errorTypeName(const nb::python_error& error) {
  nb::handle type = error.type();
  return type.is_valid() ? text(type.attr("__name__")) : std::string();
}

// An error raised by __bool__ or __len__ is raised again, not taken as false.
bool truth(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result != 0;
}

// A null or None object also gives None, so reads can be chained, e.g.
// attrOrNone(attrOrNone(client, "connection"), "peer_address").
nb::object attrOrNone(nb::handle object, const char* name) {
  if (!object.is_valid() || object.is_none()) return nb::none();
  return nb::getattr(object, name, nb::none());
}

nb::object runningLoop() {
  // Looked up once and never released; raises when no loop is running in the calling thread.
  static nb::handle getRunningLoop = nb::object(nb::module_::import_("asyncio").attr("get_running_loop")).release();
  return getRunningLoop();
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

nb::object callWithSelf(nb::handle function, nb::handle self, nb::handle args, nb::handle kwargs) {
  // args may be any sequence; self goes in front, e.g. self with (a, b) is called as (self, a, b).
  nb::object positional = nb::steal(PySequence_Tuple(args.ptr()));
  if (!positional.is_valid()) throw nb::python_error();
  const Py_ssize_t count = PyTuple_GET_SIZE(positional.ptr());
  nb::object all = nb::steal(PyTuple_New(count + 1));
  if (!all.is_valid()) throw nb::python_error();
  PyTuple_SET_ITEM(all.ptr(), 0, Py_NewRef(self.ptr()));
  for (Py_ssize_t i = 0; i < count; ++i)
    PyTuple_SET_ITEM(all.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(positional.ptr(), i)));
  // A null or None kwargs means no keywords.
  PyObject* keywords = (kwargs.is_valid() && !kwargs.is_none()) ? kwargs.ptr() : nullptr;
  nb::object result = nb::steal(PyObject_Call(function.ptr(), all.ptr(), keywords));
  if (!result.is_valid()) throw nb::python_error();
  return result;
}

namespace {

// Replacement -> the operation it wraps. Lives as long as the process, like the
// replacements themselves.
nb::dict& wrapped() {
  static auto* table = new nb::dict();
  return *table;
}

}  // namespace

nb::object operationToWrap(nb::handle owner, const char* name) {
  nb::object current = owner.attr(name);
  // A current attribute found as a key is a replacement, so the operation it wraps is returned.
  PyObject* kept = PyDict_GetItemWithError(wrapped().ptr(), current.ptr());
  if (kept) return nb::borrow(kept);
  if (PyErr_Occurred()) PyErr_Clear();  // an unhashable attribute is nobody's replacement
  return current;
}

void noteReplacement(nb::handle replacement, nb::handle kept) { wrapped()[replacement] = kept; }

// The first user wins: only a transport found under str(_cfg) that has no owner loop yet is
// stamped; ordinary errors are ignored.
void stampTransportOwner(nb::handle user) {
  try {
    nb::object table = nb::module_::import_("sensor.bleak_bumble").attr("transports");
    nb::object transport = table.attr("get")(nb::str(attrOrNone(user, "_cfg")));
    if (transport.is_none() || !attrOrNone(transport, "_sdk_owner_loop").is_none()) return;
    nb::setattr(transport, "_sdk_owner_loop", runningLoop());
    nb::setattr(transport, "_sdk_owner_thread", nb::module_::import_("threading").attr("current_thread")().attr("name"));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
}

void logDebug(std::string_view msg, std::string_view mac) { scrivlet::facility().debug(kLogTag, msg, mac); }
void logInfo(std::string_view msg, std::string_view mac) { scrivlet::facility().info(kLogTag, msg, mac); }
void logWarning(std::string_view msg, std::string_view mac) { scrivlet::facility().warning(kLogTag, msg, mac); }

std::vector<std::string> textList(nb::handle values, const char* what) {
  std::vector<std::string> out;
  for (nb::handle item : values) {
    // The first item that is not a str raises a TypeError naming `what`; items already converted
    // are discarded.
    if (!PyUnicode_Check(item.ptr())) {
      PyErr_Format(PyExc_TypeError, "%s must hold str items, not %s", what, Py_TYPE(item.ptr())->tp_name);
      throw nb::python_error();
    }
    out.push_back(py::utf8(item, what));
  }
  return out;
}

nb::list toList(const std::vector<std::string>& values) {
  nb::list list;
  for (const std::string& value : values) list.append(nb::str(value.data(), value.size()));
  return list;
}

}  // namespace corvix::stickport
