/*
 * Sends a component's log lines, tagged with `tag_`, to one of two places. When the held logger is
 * a BoundScrivlet, lines go straight to the facility's emitFor. Otherwise they go through the
 * logger object's own one-letter methods. An invalid or None logger drops every line. Debug lines
 * are dropped before any work when the facility's debug flag is off. For exceptions, the bound
 * path passes a formatted trace. Any other logger instead sees the error installed as the
 * exception being handled while its `exception` method runs, and the previous one is put back
 * afterwards, also when that call throws.
 */
#include "scrivlet/device_log_py.h"

#include <string>

#include "pyutil/convert.h"
#include "scrivlet/log_record.h"
#include "scrivlet/scrivlet_py.h"

namespace corvix::scrivlet {
namespace {

// Null for an unset logger or one of any other type, which sends the caller down the Python-method
// path.
BoundScrivlet* forwarder(const nb::object& log) {
  if (log.is_valid() && nb::isinstance<BoundScrivlet>(log)) return nb::inst_ptr<BoundScrivlet>(log);
  return nullptr;
}

}  // namespace

std::string errorTrace(nb::handle error) {
  nb::object lines = nb::module_::import_("traceback").attr("format_exception")(error);
  std::string text = corvix::py::text(nb::str("").attr("join")(lines));
  // The formatter adds its own line end after exception text, so keeping this one would leave a
  // blank line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool DeviceLog::debugEnabled() { return facility().debugEnabled.load(std::memory_order_relaxed); }

void DeviceLog::write(int level, const char* method, std::string_view text) const {
  if (BoundScrivlet* bound = forwarder(log_))
    facility().emitFor(bound->state(), level, tag_, text);
  else if (log_.is_valid() && !log_.is_none())
    log_.attr(method)(tag_, nb::str(text.data(), text.size()));
}

void DeviceLog::debug(std::string_view text) const {
  if (debugEnabled()) write(kLevelDebug, "d", text);
}
void DeviceLog::info(std::string_view text) const { write(kLevelInfo, "i", text); }
void DeviceLog::warning(std::string_view text) const { write(kLevelWarning, "w", text); }
void DeviceLog::error(std::string_view text) const { write(kLevelError, "e", text); }

void DeviceLog::exception(std::string_view text, nb::handle error) const {
  if (BoundScrivlet* bound = forwarder(log_)) {
    const std::string trace = errorTrace(error);
    facility().emitFor(bound->state(), kLevelError, tag_, text, &trace);
    return;
  }
  if (!log_.is_valid() || log_.is_none()) return;
  // Another logger learns of the error the usual way: as the exception being handled.
  PyObject *oldType, *oldValue, *oldTraceback;
  PyErr_GetExcInfo(&oldType, &oldValue, &oldTraceback);
  // PyErr_SetExcInfo steals its three references, hence the new references for type and value; the
  // saved old triple is likewise handed back exactly once on either exit path.
  PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), Py_NewRef(error.ptr()),
                   PyException_GetTraceback(error.ptr()));
  try {
    log_.attr("exception")(tag_, nb::str(text.data(), text.size()));
  } catch (...) {
    // Put the caller's handled exception back before rethrowing so it is not left replaced by
    // `error`.
    PyErr_SetExcInfo(oldType, oldValue, oldTraceback);
    throw;
  }
  PyErr_SetExcInfo(oldType, oldValue, oldTraceback);
}

std::string errorText(nb::handle error) {
  std::string text = corvix::py::text(error);
  // The validity check also keeps Py_TYPE from reading a null object.
  if (!text.empty() || !error.is_valid()) return text;
  // TimeoutError(), CancelledError() and the like say nothing of themselves.
  return corvix::py::text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))).attr("__name__"));
}

}  // namespace corvix::scrivlet
