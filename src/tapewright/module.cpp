// sensor.tapewright: the .bin recording file: its records and readers, the writer
// BinRecordWriter with its flusher thread, and the 1024-byte configuration block.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "pyutil/call_py.h"
#include "pyutil/module_py.h"
#include "pyutil/referents_py.h"
#include "tapewright/config_codec.h"
#include "tapewright/config_py.h"
#include "tapewright/reader_py.h"
#include "tapewright/record_format.h"
#include "tapewright/record_writer.h"
#include "tapewright/writer_py.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace tw = corvix::tapewright;
namespace twpy = corvix::tapewright::py;
using Hold = nb::call_guard<corvix::py::HoldThreadAtExit>;

namespace {

// The iternext slot returns next()'s PyObject* directly. Under the C API, a null result with no
// error set ends the iteration.
PyObject* recordIteratorNext(PyObject* self) { return nb::inst_ptr<twpy::RecordIterator>(self)->next(); }

// tp_iter returns the object itself, so the record iterator is its own iterator. The {0, nullptr}
// entry terminates the slot list.
PyType_Slot recordIteratorSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(recordIteratorNext)},
    {0, nullptr},
};

// Builds a struct.Struct for the format so Python code can pack and unpack with the same layout.
// The '<' prefix means little-endian with no alignment padding.
nb::object layout(const char* format) { return nb::module_::import_("struct").attr("Struct")(format); }

// Each view is copied using its data and size, because a string_view need not be NUL-terminated.
template <size_t N>
nb::tuple names(const std::array<std::string_view, N>& kinds) {
  nb::list list;
  for (std::string_view kind : kinds) list.append(nb::str(kind.data(), kind.size()));
  return nb::tuple(list);
}

}  // namespace

CORVIX_MODULE(tapewright, m) {
  m.doc() = "The .bin recording file: records, readers, writer and configuration block.";
  corvix::py::prepareModule();
  // If the logging facility cannot be imported, this import raises and the module fails to load.
  nb::module_::import_("sensor.scrivlet");  // the module logs through the kit's facility
  corvix::py::raiseHeldInterrupt();

  // The exception is rethrown only to match its type. Any other exception leaves the translator,
  // and nanobind passes it on to its other translators.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const tw::ConfigEncodeError& e) {
      PyErr_SetString(e.reason() == tw::ConfigEncodeError::Reason::NotANumber ? PyExc_ValueError
                                                                               : PyExc_TypeError,
                      e.what());
    }
  });

  // --- Records ------------------------------------------------------------------
  m.attr("BIN_RECORD_CONFIG") = int(tw::kRecordConfig);
  // int() turns each record-type constant into a plain Python int, whatever its C++ type.
  m.attr("BIN_RECORD_DATA") = int(tw::kRecordData);
  m.attr("BIN_RECORD_HEADER") = int(tw::kRecordHeader);
  m.attr("BIN_RECORD_CMD_SEND") = int(tw::kRecordCommandSent);
  m.attr("BIN_RECORD_CMD_RECV") = int(tw::kRecordCommandReceived);
  m.attr("BIN_RECORD_EVENT") = int(tw::kRecordEvent);
  m.attr("BIN_RECORD_PRECISE_TS") = int(tw::kRecordPreciseTimestamp);
  // 1 + 8 + 4 gives 13 bytes per record header.
  m.attr("_HEADER_STRUCT") = layout("<BQI");
  m.attr("_HEADER_SIZE") = tw::kRecordHeaderSize;
  m.attr("_HEADER_PAYLOAD_STRUCT") = layout("<QQ");
  m.attr("_HEADER_PAYLOAD_SIZE") = tw::kHeaderPayloadSize;
  m.attr("_PRECISE_TS_PAYLOAD_STRUCT") = layout("<Q");
  m.attr("_MAX_RECORD_LENGTH") = tw::kMaxRecordLength;
  m.attr("_TAG") = tw::kLogTag;

  // Iteration comes from the slots; close is the only method defined by name.
  nb::class_<twpy::RecordIterator>(m, "_BinRecordIterator", nb::type_slots(recordIteratorSlots),
                                   "Records of a recording file, read lazily.")
      .def("close", &twpy::RecordIterator::close, "Ends the sequence and closes the file.");

  // The returned object is a new reference owned by the caller. The second argument of
  // iterateRecords selects the precise mode.
  m.def("iter_bin_records",
        [](nb::handle path) { return twpy::iterateRecords(path, false); }, "path"_a.none(),
        nb::rv_policy::take_ownership,
        "Records of the file as (record_type, ts_ms, payload), read when requested; the "
        "sequence ends at the end of the file or at the first damaged record.");
  m.def("iter_bin_records_precise",
        [](nb::handle path) { return twpy::iterateRecords(path, true); }, "path"_a.none(),
        nb::rv_policy::take_ownership,
        "As iter_bin_records, as (record_type, ts_ms, payload, perf_ns): PRECISE_TS records "
        "stamp the record after them and are not yielded.");
  // Hold() guards this call and the later file and writer calls; the pure conversion helpers are
  // bound without it.
  m.def("read_bin_record_at", &twpy::readRecordAtPython, "f"_a.none(), "offset"_a.none(), Hold(),
        "(record_type, ts_ms, payload) of the record at offset of an open binary file, or None.");

  // --- Configuration block ------------------------------------------------------
  m.attr("BIN_CONFIG_STRUCT_SIZE") = tw::kConfigBlockSize;
  m.attr("BIN_CONFIG_MAGIC") = tw::kConfigMagic;
  m.attr("BIN_CONFIG_VERSION") = tw::kConfigVersion;
  m.attr("_CONFIG_MAX_SIGFRAMES") = tw::kConfigMaxStreams;
  m.attr("_CONFIG_DEVICE_INFO_PREFIXES") = names(tw::kDeviceInfoKindsV2);
  m.attr("_CONFIG_DEVICE_INFO_PREFIXES_V3") = names(tw::kDeviceInfoKindsV3);
  // Two 4-byte unsigned fields, 8 bytes in all.
  m.attr("_CONFIG_MAGIC_VERSION_STRUCT") = layout("<II");
  // Adds up to 4+4+18+4+2+4+4+8+8+32 = 88 bytes.
  m.attr("_CONFIG_HEADER_STRUCT") = layout("<II18sBBBB2xi4xQq32s");
  // The version 3 layout is 128 + 2 + 13 + 26 + 31 = 200 bytes. The version 2 layout below is 128
  // + 2 + 12 + 24 + 34 = 200 bytes, so the extra entry in version 3 is absorbed by its smaller
  // padding.
  m.attr("_CONFIG_DEVICE_INFO_STRUCT_V3") = layout("<32s32s32s32sH13B13H31x");
  m.attr("_CONFIG_DEVICE_INFO_STRUCT") = layout("<32s32s32s32sH12B12H34x");
  // Adds up to 8+8+8+4+5+3+2+2+8 = 48 bytes per stream entry.
  m.attr("_CONFIG_SIGFRAME_STRUCT") = layout("<ddQiBBBBB3xHH8x");

  m.def("format_mac", &twpy::formatMacPython, "address"_a.none(), "sep"_a.none() = ":",
        "The MAC in six upper-case pairs joined by sep when the text holds exactly 12 "
        "hexadecimal digits; any other text unchanged.");
  m.def("_pack_cstr", &twpy::packCStringPython, "value"_a.none(), "size"_a.none());
  m.def("_clamp_int", &twpy::clampIntPython, "value"_a.none(), "lo"_a.none(), "hi"_a.none());
  m.def("encode_bin_config", &twpy::encodeBinConfigPython, "config"_a.none(),
        "The 1024-byte configuration block (version 3) of a replay-configuration map.");
  m.def("decode_bin_config", &twpy::decodeBinConfigPython, "payload"_a.none(), Hold(),
        "The replay-configuration map of a configuration block, or None.");
  m.def("read_bin_config", &twpy::readBinConfigPython, "path"_a.none(), Hold(),
        "The map of the file's first configuration record, or None.");
  // Both lambdas fix the version and share one implementation.
  m.def("_decode_bin_config_v2",
        [](nb::handle payload) { return twpy::decodeBinConfigVersionPython(payload, 2); }, "payload"_a.none());
  m.def("_decode_bin_config_v3",
        [](nb::handle payload) { return twpy::decodeBinConfigVersionPython(payload, 3); }, "payload"_a.none());
  m.def("_unpack_cstr", &twpy::unpackCStringPython, "raw"_a.none());
  // This reads the functions already registered on the module, so it must come after both m.def
  // calls. Python code can then pick a decoder by the block's version number.
  nb::dict decoders;
  decoders[nb::int_(2)] = m.attr("_decode_bin_config_v2");
  decoders[nb::int_(3)] = m.attr("_decode_bin_config_v3");
  m.attr("_CONFIG_DECODERS") = decoders;

  // --- Writer -------------------------------------------------------------------
  m.attr("_DEFAULT_FLUSH_INTERVAL") = tw::BinRecordWriter::kDefaultFlushInterval;

  // The Referents slots are given the path object and the flusher thread as the Python objects
  // each writer instance refers to.
  nb::class_<twpy::WriterBinding> writer(
      m, "BinRecordWriter",
      nb::type_slots(corvix::py::Referents<twpy::WriterBinding, &twpy::WriterBinding::pathObject,
                                           &twpy::WriterBinding::flusherThread>::slots),
      "Writes one recording file; a flusher thread hands it to the operating system in the "
      "background.");
  writer
      .def(
          "__init__",
          [](twpy::WriterBinding* self, nb::handle path, nb::handle flushInterval, nb::handle exclusive) {
            // PyObject_IsTrue returns -1 with a Python error set, which python_error carries out.
            // Any object is accepted, not only bool.
            const int truth = PyObject_IsTrue(exclusive.ptr());
            if (truth < 0) throw nb::python_error();
            // nanobind passes uninitialised storage to __init__, so the writer is constructed in
            // place.
            new (self) twpy::WriterBinding(path, flushInterval, truth != 0);
          },
          "path"_a.none(), "flush_interval"_a.none() = tw::BinRecordWriter::kDefaultFlushInterval, nb::kw_only(),
          "exclusive"_a.none() = false, Hold(),
          "Creates the file (exclusively when it lies directly in the temporary directory, or when exclusive "
          "is true), appends its HEADER record and starts the flusher thread.")
      .def("write_record", &twpy::WriterBinding::writeRecord, "record_type"_a.none(), "payload"_a.none(),
           "ts_ms"_a.none() = nb::none(), "perf_ns"_a.none() = nb::none(), Hold(),
           "Appends a record (a PRECISE_TS record first when perf_ns is given); returns the record's offset, "
           "or None once the writer is closed or failed.")
      .def("write_data", &twpy::WriterBinding::writeData, "data"_a.none(), Hold(),
           "Appends a DATA record stamped now.")
      .def("write_config", &twpy::WriterBinding::writeConfig, "config"_a.none(), Hold(),
           "Appends the CONFIG record of a replay-configuration map.")
      .def("flush", &twpy::WriterBinding::flush, Hold(),
           "Waits until every record appended so far has reached the operating system.")
      .def("close", &twpy::WriterBinding::close, Hold(),
           "Flushes, writes the DATA time span into the HEADER record, closes the file and waits at most 2 "
           "seconds for the flusher thread.")
      .def_prop_ro("path", &twpy::WriterBinding::path)
      .def_prop_ro("failed", &twpy::WriterBinding::failed)
      // Read-only views of the writer's books.
      .def_prop_ro("_path", &twpy::WriterBinding::path)
      .def_prop_ro("_flush_interval", &twpy::WriterBinding::flushInterval)
      .def_prop_ro("_failed", &twpy::WriterBinding::failed)
      .def_prop_ro("_count", [](const twpy::WriterBinding& w) { return w.counters().records; })
      .def_prop_ro("_offset", [](const twpy::WriterBinding& w) { return w.counters().bytes; })
      .def_prop_ro("_flush_requested",
                   [](const twpy::WriterBinding& w) { return w.counters().flushRequested; })
      .def_prop_ro("_flush_completed",
                   [](const twpy::WriterBinding& w) { return w.counters().flushCompleted; })
      .def_prop_ro("_first_data_ts", [](const twpy::WriterBinding& w) { return w.counters().firstDataTs; })
      .def_prop_ro("_last_data_ts", [](const twpy::WriterBinding& w) { return w.counters().lastDataTs; })
      .def_prop_ro("_closing", [](const twpy::WriterBinding& w) { return w.counters().closing; });

  // Writers still open when the program ends are written out before the interpreter goes.
  corvix::py::atKitExit(corvix::py::ExitStage::Recordings, [] {
    // The interpreter lock is released while the writers close, so threads that must take it, such
    // as those writing log lines, are not blocked.
    corvix::py::InterpreterUnlocked unlocked;
    tw::BinRecordWriter::closeAll();
  });
}
