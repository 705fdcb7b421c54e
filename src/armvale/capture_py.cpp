// The capture file of a connection: opening (with its recovery thread), closing, and
// finalizing with the export; and the unit converters' Python face.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/ndarray.h>

#include "armvale/capture_export.h"
#include "armvale/link_py.h"
#include "armvale/support_py.h"
#include "pyutil/bytes_view_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "tapewright/bytes_py.h"
#include "tapewright/writer_py.h"

namespace corvix::armvale {

using namespace support;
using corvix::py::InterpreterUnlocked;

namespace {

nb::object armvaleModule() { return nb::module_::import_("sensor.armvale"); }

// The first non-empty text of `candidates`, else "unknown".
nb::object firstNonEmpty(std::initializer_list<nb::handle> candidates) {
  for (nb::handle candidate : candidates)
    if (candidate.is_valid() && !candidate.is_none() && truth(candidate)) return nb::borrow(candidate);
  return nb::str("unknown");
}

nb::object attributeOrNone(nb::handle object, const char* name) {
  nb::object value = optionalAttr(object, nb::str(name));
  return value.is_valid() ? value : nb::none();
}

std::string localTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

// A capture kept after its export failed holds its name: the next opening in the same
// second takes the name with "_2", "_3", ... up to this.
constexpr int kMaxCaptureNameCopies = 100;

// The capture file's name in the temporary directory, as its parts give it; a `copy`
// beyond the first is numbered.
nb::object capturePath(Armvale& armvale, nb::handle directory, int copy) {
  nb::object name = captureNamePart(firstNonEmpty({armvale.deviceName, attributeOrNone(armvale.device, "name")}));
  nb::object address = attributeOrNone(armvale.device, "address");
  nb::object formatted = armvaleModule().attr("format_mac")(address.is_none() ? nb::str("") : address, "-");
  nb::object mac = captureNamePart(firstNonEmpty({formatted}));
  std::string stamp = localTimeStamp();
  if (copy > 1) stamp += "_" + std::to_string(copy);
  nb::str file = nb::str("{}_{}_{}.bin").format(name, mac, nb::str(stamp.c_str()));
  return nb::module_::import_("os.path").attr("join")(directory, file);
}

// The capture's writer at the first name free (the file is made exclusively in the
// temporary directory).
nb::object openCaptureWriter(Armvale& armvale, nb::handle directory, nb::object& path) {
  for (int copy = 1;; ++copy) {
    path = capturePath(armvale, directory, copy);
    try {
      return armvaleModule().attr("BinRecordWriter")(path);
    } catch (nb::python_error& error) {
      if (copy >= kMaxCaptureNameCopies || !error.matches(PyExc_FileExistsError)) throw;
    }
  }
}

// The free bytes of the temporary directory's volume; nothing (after a warning) when
// they cannot be told.
std::optional<uint64_t> freeBytes(Armvale& armvale, nb::handle directory) {
  try {
    nb::object usage = nb::module_::import_("shutil").attr("disk_usage")(directory);
    return nb::cast<uint64_t>(usage.attr("free"));
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    armvale.warning("检查磁盘空间失败，仍尝试开启 bin 记录: " + textOf(corvix::py::exceptionOf(error)));
    return std::nullopt;
  }
}

// Tells the link's owner which capture file is under way (None once it has ended): should the
// owner's process end before the capture is finalized, its recording can still be kept.
void tellCapture(Armvale& armvale, nb::handle path) {
  nb::object tell = armvale.onCapture;
  if (!isSet(tell)) return;
  try {
    tell(path);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    nb::object exception = corvix::py::exceptionOf(error);
    armvale.exception("Capture notice failed: " + textOf(exception), exception);
  }
}

std::string capturePathOf(Armvale& armvale) {
  if (tapewright::BinRecordWriter* writer = armvale.nativeWriter()) return writer->path();
  return tapewright::py::fileSystemPath(armvale.binWriter().attr("path"), "path");
}

}  // namespace

nb::str captureNamePart(nb::handle text) {
  nb::str source = nb::str(text);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(source.ptr());
  nb::object filtered = nb::steal(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(source.ptr())));
  if (!filtered.is_valid()) throw nb::python_error();
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(source.ptr(), i);
    // str.isalnum's own test: letters, and digits and numerics, of any script.
    const bool kept = c == '-' || Py_UNICODE_ISALNUM(c);
    if (PyUnicode_WriteChar(filtered.ptr(), i, kept ? c : '_') != 0) throw nb::python_error();
  }
  return nb::steal<nb::str>(filtered.release());
}

void openTapewright(nb::object self) {
  Armvale& armvale = armvaleOf(self);
  finalizeTapewright(self, Py_None);
  startBinRecovery(self);
  try {
    nb::object directory = nb::module_::import_("tempfile").attr("gettempdir")();
    const std::optional<uint64_t> free = freeBytes(armvale, directory);
    if (free && *free < static_cast<uint64_t>(kBinMinFreeBytes)) {
      armvale.warning("磁盘剩余空间不足 (" + std::to_string(*free / 1024 / 1024) + "MB)，跳过 bin 记录");
      return;
    }
    nb::object path;
    nb::object writer = openCaptureWriter(armvale, directory, path);
    armvale.setBinWriter(writer);
    armvale.info("Bin recorder opened: " + textOf(path));
    tellCapture(armvale, path);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    nb::object exception = corvix::py::exceptionOf(error);
    armvale.exception("Failed to open bin recorder: " + textOf(exception), exception);
    armvale.setBinWriter(Py_None);
  }
}

void closeTapewright(nb::object self) {
  Armvale& armvale = armvaleOf(self);
  armvale.recoveryStop()->set();
  nb::object thread = armvale.binRecoveryThread;
  if (isSet(thread)) {
    try {
      if (truth(thread.attr("is_alive")())) thread.attr("join")(kRecoveryJoinSeconds);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
    }
  }
  armvale.binRecoveryThread = nb::none();
  // The next thread gets a signal of its own: this one stays raised for a thread that
  // outlasted the wait, which then does no further work.
  armvale.renewRecoveryStop();
  nb::object writer = armvale.binWriter();
  if (isSet(writer)) {
    try {
      writer.attr("close")();
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
    }
    armvale.setBinWriter(Py_None);
  }
}

void finalizeTapewright(nb::object self, nb::handle exportPath) {
  if (!exportPath.is_none() && !PyUnicode_Check(exportPath.ptr()))
    corvix::py::raiseArgumentType("export_path", "str", exportPath);
  Armvale& armvale = armvaleOf(self);
  const bool exporting = !exportPath.is_none() && PyUnicode_GET_LENGTH(exportPath.ptr()) > 0;
  const bool open = isSet(armvale.binWriter());
  std::string capture;
  nb::object captureName = nb::none();  // the capture's path as its lines show it
  if (open) {
    capture = capturePathOf(armvale);
    captureName = armvale.binWriter().attr("path");
  }
  if (Armvale::debugEnabled())
    armvale.debug("finalize bin recorder: temp=" + (open ? textOf(captureName) : "None") +
                  ", export=" + (exporting ? textOf(exportPath) : "disabled"));
  closeTapewright(self);
  if (!open) return;
  if (exporting) {
    const std::string target = tapewright::py::fileSystemPath(exportPath, "export_path");
    ExportOutcome outcome;
    {
      InterpreterUnlocked unlocked;
      outcome = exportAndRemove(capture, target);
    }
    if (!outcome.exported) {
      // The capture holds what the export could not take (a full disk cuts it short): kept.
      armvale.error("Bin export failed: " + textOf(exportPath) + ": " + outcome.error +
                    "; the recording is kept in " + textOf(captureName));
      tellCapture(armvale, Py_None);
      return;
    }
    armvale.info((outcome.appended ? "Bin appended to: " : "Bin exported to: ") + textOf(exportPath));
  } else {
    ::unlink(capture.c_str());  // an error here is ignored
  }
  tellCapture(armvale, Py_None);
}

// --- the unit converters --------------------------------------------------------------------

nb::object convertReadingsPython(Conversion conversion, nb::handle data) {
  const corvix::py::BytesView view(data, "data");
  ConvertedTable table;
  std::string problem;
  if (!convertReadings(conversion, view.bytes(), table, problem)) raise(PyExc_ValueError, problem);

  // The values move into an owner the array keeps alive; never a null data pointer.
  const size_t shape[2] = {table.rows, table.width};
  nb::object array;
  if (table.half) {
    auto* values = new std::vector<uint16_t>(std::move(table.halves));
    values->reserve(1);
    nb::capsule owner(values, [](void* p) noexcept { delete static_cast<std::vector<uint16_t>*>(p); });
    const nb::dlpack::dtype half{static_cast<uint8_t>(nb::dlpack::dtype_code::Float), 16, 1};
    array = nb::cast(nb::ndarray<nb::memview>(values->data(), 2, shape, owner, nullptr, half));
  } else {
    auto* values = new std::vector<float>(std::move(table.singles));
    values->reserve(1);
    nb::capsule owner(values, [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
    array = nb::cast(nb::ndarray<nb::memview>(values->data(), 2, shape, owner, nullptr, nb::dtype<float>()));
  }
  try {
    return nb::module_::import_("numpy").attr("asarray")(array);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return array;  // without numpy: a buffer-protocol array of the same shape and type
  }
}

}  // namespace corvix::armvale
