// sensor.tabulant: a recording turned into one CSV file by an offline decoder of its own.
#include <nanobind/nanobind.h>

#include "pyutil/call_py.h"
#include "pyutil/module_py.h"
#include "pyutil/referents_py.h"
#include "tabulant/csv_rows.h"
#include "tabulant/tabulant_py.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace tb = corvix::tabulant;
namespace tbpy = corvix::tabulant::py;
using Hold = nb::call_guard<corvix::py::HoldThreadAtExit>;

CORVIX_MODULE(tabulant, m) {
  m.doc() = "Recordings as CSV files: commands, answers, events, raw notifications and decoded blocks.";
  corvix::py::prepareModule();
  // What a conversion reads with; the data context and the shared utilities load only when
  // a conversion runs.
  nb::module_ tapewright = nb::module_::import_("sensor.tapewright");
  nb::module_ armvale = nb::module_::import_("sensor.armvale");
  nb::module_ scrivlet = nb::module_::import_("sensor.scrivlet");
  corvix::py::raiseHeldInterrupt();
  for (const char* name : {"BIN_RECORD_CMD_RECV", "BIN_RECORD_CMD_SEND", "BIN_RECORD_CONFIG", "BIN_RECORD_DATA",
                           "BIN_RECORD_EVENT", "decode_bin_config", "iter_bin_records"})
    m.attr(name) = tapewright.attr(name);
  m.attr("Command") = armvale.attr("Command");
  m.attr("ResponseCode") = armvale.attr("ResponseCode");
  m.attr("Scrivlet") = scrivlet.attr("Scrivlet");

  m.attr("_TAG") = tbpy::kLogTag;
  nb::list header;
  for (std::string_view name : tb::kCsvHeader) header.append(nb::str(name.data(), name.size()));
  m.attr("_CSV_HEADER") = header;
  // The run's waits for its decoder in seconds, read at each use. A wait ends when the
  // decoder has decoded what it was handed; its limit ends the run with an error instead.
  m.attr("_POLL_PAUSE") = 0.01;        // between looks at a decoder that has not moved for some loop turns
  m.attr("_CONFIG_WAIT_LIMIT") = 10.0;  // the limit at a later configuration, a stream start and a full raw queue
  m.attr("_END_WAIT_LIMIT") = 30.0;     // the limit at the end of the records

  nb::class_<tbpy::ConversionRun>(
      m, "_TabulantRun",
      nb::type_slots(corvix::py::Referents<
                     tbpy::ConversionRun, &tbpy::ConversionRun::binPath, &tbpy::ConversionRun::csvPath,
                     &tbpy::ConversionRun::contextClass, &tbpy::ConversionRun::rawQueueClass,
                     &tbpy::ConversionRun::loop, &tbpy::ConversionRun::feedTask, &tbpy::ConversionRun::localBuf,
                     &tbpy::ConversionRun::ctx, &tbpy::ConversionRun::rawQueueObject,
                     &tbpy::ConversionRun::parseTask, &tbpy::ConversionRun::onDataMethod,
                     &tbpy::ConversionRun::onErrorMethod>::slots),
      "One conversion's state; its decoder calls on_data and on_error.")
      .def("on_data", &tbpy::ConversionRun::onData, "blocks"_a.none(), Hold(),
           "Writes one parsed row per block, stamped with the time of the record read last.")
      .def("on_error", &tbpy::ConversionRun::onError, "message"_a.none(),
           "Logs a package the decoder rejected as the warning \"parse error: \" and its text.");

  m.def("tabulant", &tbpy::tabulant, "bin_path"_a.none(), "csv_path"_a.none() = nb::none(), Hold(),
        "Converts the recording at bin_path into a CSV file at csv_path (by default bin_path with its extension "
        "replaced by .csv) and returns that path. FileNotFoundError \"bin file not found: \" when bin_path names "
        "no regular file; RuntimeError naming the recording and a record when the decoder ends, or does not catch up, "
        "before the data ahead of that record are decoded; every other failure of the conversion passes through.");
  m.def("_ts_str", &tbpy::tsStr, "ts_ms"_a.none(), "The local time text of a time in milliseconds.");
  m.def("_command_name", &tbpy::commandName, "value"_a.none());
  m.def("_response_code_name", &tbpy::responseCodeName, "value"_a.none());
  m.def("_cmd_row", &tbpy::cmdRow, "record_type"_a.none(), "ts_ms"_a.none(), "mac"_a.none(), "payload"_a.none(),
        "The cells of a command or response record's row.");
  m.def("_parsed_row", &tbpy::parsedRow, "ts_ms"_a.none(), "sigframe"_a.none(), "The cells of a decoded block's row.");
}
