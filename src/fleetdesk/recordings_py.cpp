// Recordings in the application process, without the worker: a recording's summary (its
// replay configuration and duration) and its conversion to CSV.
//
// The summary is read natively with the interpreter lock given up, the lock taken back
// only to decode a configuration block: the file is read to its end (or its damage, which
// a warning names) for the spans of its data records, and no payload of those becomes a
// Python object.
#include <sys/stat.h>

#include <algorithm>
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

// The longest wait between two data records of a real-time replay.
constexpr uint64_t kReplayPaceCapMs = 5000;

// What the walk over a recording has found so far. The duration is that of the data the
// file holds, whatever its header records say (an export cut short by a full disk keeps
// the header of the whole capture): each recording's from its first to its last data
// record, and between recordings appended one after the other, the wait a real-time
// replay makes there.
struct Findings {
  nb::object summary;  // the decoded configuration, once one decodes
  uint64_t milliseconds = 0;  // of the recordings before the current one
  std::optional<uint64_t> firstData;  // of the current recording
  std::optional<uint64_t> lastData;
  std::optional<uint64_t> endOfPrevious;  // the last data record of the recordings before

  void data(uint64_t ts) {
    if (!firstData) {
      firstData = ts;
      if (endOfPrevious && ts > *endOfPrevious) milliseconds += std::min(ts - *endOfPrevious, kReplayPaceCapMs);
    }
    lastData = ts;
  }
  void endRecording() {
    if (!firstData) return;
    if (lastData && *lastData >= *firstData) milliseconds += *lastData - *firstData;
    endOfPrevious = lastData;
    firstData.reset();
    lastData.reset();
  }
};

// Takes records up to the next configuration block still to be decoded, whose payload it
// copies into `config`: true then; false when the records have ended. Runs without the
// interpreter lock. Throws what the reader throws.
bool nextConfig(tw::BinRecordReader& reader, Findings& found, bool summaryKnown, std::vector<uint8_t>& config) {
  tw::RecordView record;
  while (reader.next(record)) {
    switch (record.kind) {
      case tw::kRecordHeader:  // the start of a recording
        found.endRecording();
        break;
      case tw::kRecordConfig:
        if (!summaryKnown) {
          config.assign(record.payload, record.payload + record.length);
          return true;
        }
        break;
      case tw::kRecordData:
        found.data(record.tsMs);
        break;
      default:
        break;
    }
  }
  return false;
}

// An error that ends the reading silently: any but those outside Exception.
bool ordinary(nb::python_error& error) { return error.matches(PyExc_Exception); }

// Damage ends the walk with a warning that says where (kept in `damageLine` instead when
// given); what came before it counts.
void walk(const std::string& path, nb::handle filePath, Findings& found, std::optional<std::string>* damageLine) {
  std::unique_ptr<tw::BinRecordReader> reader;
  std::vector<uint8_t> config;
  while (true) {
    bool decode;
    {
      py::InterpreterUnlocked unlocked;
      if (!reader)
        reader = std::make_unique<tw::BinRecordReader>(tw::FileSource::open(path),
                                                       tw::BinRecordReader::kDefaultBufferSize,
                                                       tw::BinRecordReader::Checks::kWriterRecords);
      decode = nextConfig(*reader, found, found.summary.is_valid(), config);
    }
    if (!decode) {
      if (const std::optional<tw::Damage>& damage = reader->damage()) {
        std::string line = "getBinFileInfo: " + tw::describeDamage(py::text(filePath), *damage) +
                           ": the rest of the recording is not read";
        if (damageLine)
          *damageLine = std::move(line);
        else
          warningLine(line);
      }
      return;
    }
    nb::bytes payload(config.data(), config.size());
    nb::object decoded = tw::py::decodeBinConfigPython(payload);
    if (!decoded.is_none()) found.summary = decoded;
  }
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

nb::object binFileInfo(nb::handle filePath, std::optional<std::string>* damageLine) {
  if (!PyUnicode_Check(filePath.ptr())) py::raiseArgumentType("file_path", "str", filePath);
  std::optional<std::string> path = py::fileSystemPathIfValid(filePath, "file_path");
  if (!path || path->empty() || !regularFile(*path)) return nb::none();
  Findings found;
  try {
    walk(*path, filePath, found, damageLine);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  } catch (const std::exception&) {
    // The file could not be opened or read on: what was gathered counts.
  }
  if (!found.summary.is_valid()) return nb::none();
  found.endRecording();
  found.summary["replay_duration"] = nb::float_(static_cast<double>(found.milliseconds) / 1000.0);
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
