// Recordings in the application process, without the worker: a recording's summary (its
// replay configuration and duration) and its conversion to CSV.
//
// The summary is read natively with the interpreter lock given up, the lock taken back
// only to decode a configuration block: an unclosed capture is read to its end for the
// span of its data records, and no payload of those becomes a Python object.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

#include "fleetdesk/fleetdesk_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "tapewright/config_py.h"
#include "tapewright/record_format.h"
#include "tapewright/record_reader.h"

namespace corvix::fleetdesk {

using namespace nb::literals;
using Hold = nb::call_guard<py::HoldThreadAtExit>;
namespace tw = corvix::tapewright;

namespace {

bool regularFile(const std::string& path) {
  struct stat status {};
  int rc;
  {
    py::InterpreterUnlocked unlocked;
    rc = ::stat(path.c_str(), &status);
  }
  return rc == 0 && S_ISREG(status.st_mode);
}

// What the walk over a recording has found so far.
struct Findings {
  nb::object summary;  // the decoded configuration, once one decodes
  std::optional<double> headerSeconds;
  std::optional<uint64_t> firstData;
  std::optional<uint64_t> lastData;

  bool complete() const { return summary.is_valid() && headerSeconds.has_value(); }
};

// Takes records up to the next configuration block still to be decoded, whose payload it
// copies into `config`: true then; false when the records have ended or nothing more is
// wanted. Runs without the interpreter lock. Throws what the reader throws.
bool nextConfig(tw::BinRecordReader& reader, Findings& found, bool summaryKnown, std::vector<uint8_t>& config) {
  tw::RecordView record;
  while (reader.next(record)) {
    switch (record.kind) {
      case tw::kRecordHeader:
        if (!found.headerSeconds && record.length >= tw::kHeaderPayloadSize) {
          const uint64_t first = tw::loadLe64(record.payload);
          const uint64_t last = tw::loadLe64(record.payload + 8);
          if (last > 0 && last >= first) found.headerSeconds = static_cast<double>(last - first) / 1000.0;
        }
        break;
      case tw::kRecordConfig:
        if (!summaryKnown) {
          config.assign(record.payload, record.payload + record.length);
          return true;
        }
        break;
      case tw::kRecordData:
        if (!found.firstData) found.firstData = record.tsMs;
        found.lastData = record.tsMs;
        break;
      default:
        break;
    }
    if (summaryKnown && found.headerSeconds) return false;
  }
  return false;
}

// An error that ends the reading silently: any but those outside Exception.
bool ordinary(nb::python_error& error) { return error.matches(PyExc_Exception); }

void walk(const std::string& path, Findings& found) {
  std::unique_ptr<tw::BinRecordReader> reader;
  std::vector<uint8_t> config;
  while (true) {
    bool decode;
    {
      py::InterpreterUnlocked unlocked;
      if (!reader) reader = std::make_unique<tw::BinRecordReader>(tw::FileSource::open(path));
      decode = nextConfig(*reader, found, found.summary.is_valid(), config);
    }
    if (!decode) return;
    nb::bytes payload(config.data(), config.size());
    nb::object decoded = tw::py::decodeBinConfigPython(payload);
    if (!decoded.is_none()) found.summary = decoded;
    if (found.complete()) return;
  }
}

double replayDuration(const Findings& found) {
  if (found.headerSeconds) return *found.headerSeconds;
  if (found.firstData && found.lastData && *found.lastData >= *found.firstData)
    return static_cast<double>(*found.lastData - *found.firstData) / 1000.0;
  return 0.0;
}

nb::object parseTabulant(nb::handle, nb::handle binPath, nb::handle csvPath) {
  if (!PyUnicode_Check(binPath.ptr())) py::raiseArgumentType("bin_path", "str", binPath);
  if (!csvPath.is_none() && !PyUnicode_Check(csvPath.ptr())) py::raiseArgumentType("csv_path", "str", csvPath);
  controllerLine("parseTabulant called: " + py::text(binPath) + " -> " + py::text(csvPath));
  // Loaded here, on first use: an application that never converts never loads it.
  nb::object convert = nb::module_::import_("sensor.tabulant").attr("tabulant");
  return convert(binPath, csvPath);
}

}  // namespace

bool namesRegularFile(nb::handle path) {
  std::optional<std::string> bytes = py::fileSystemPathIfValid(path, "file_path");
  return bytes && !bytes->empty() && regularFile(*bytes);
}

nb::object binFileInfo(nb::handle filePath) {
  if (!PyUnicode_Check(filePath.ptr())) py::raiseArgumentType("file_path", "str", filePath);
  std::optional<std::string> path = py::fileSystemPathIfValid(filePath, "file_path");
  if (!path || path->empty() || !regularFile(*path)) return nb::none();
  Findings found;
  try {
    walk(*path, found);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  } catch (const std::exception&) {
    // The file could not be opened or read on: what was gathered counts.
  }
  if (!found.summary.is_valid()) return nb::none();
  found.summary["replay_duration"] = nb::float_(replayDuration(found));
  return found.summary;
}

void bindRecordings(Class& cls) {
  cls.def(
      "getBinFileInfo", [](nb::handle, nb::handle filePath) { return binFileInfo(filePath); },
      "file_path"_a.none(), Hold(), nb::sig("def getBinFileInfo(self, file_path: str) -> dict[str, typing.Any] | None"),
      "The recording's replay configuration with its duration in seconds under \"replay_duration\"; None "
      "when the file is missing or holds no usable configuration record.");
  cls.def("parseTabulant", &parseTabulant, "bin_path"_a.none(), "csv_path"_a.none() = nb::none(), Hold(),
          nb::sig("def parseTabulant(self, bin_path: str, csv_path: str | None = None) -> str"),
          "Converts the recording into a CSV file (by default beside it, with the extension .csv) and returns "
          "the CSV file's path; the converter's errors reach the caller.");
}

}  // namespace corvix::fleetdesk
