// sensor.armvale: the device command protocol: its enumerations and constants, the
// configuration and capability records, and the device protocol object Armvale with its
// request transport and device commands, and the device link: connect, streaming on the
// link, disconnect, notification intake, capture file and overflow recovery.
#include <nanobind/nanobind.h>

#include <array>
#include <optional>

#include "armvale/armvale_py.h"
#include "armvale/link_py.h"
#include "armvale/protocol.h"
#include "armvale/records_py.h"
#include "kitbag/raw_queue_py.h"
#include "pyutil/bytes_view_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "pyutil/module_py.h"
#include "pyutil/referents_py.h"
#include "tapewright/record_format.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace av = corvix::armvale;
namespace avpy = corvix::armvale::py;
using av::Armvale;
using av::Command;
using av::Coroutine;
using av::RecordKind;
using Hold = nb::call_guard<corvix::py::HoldThreadAtExit>;

namespace {

// Each Member row becomes one enum value, in table order. is_arithmetic lets members be combined
// and compared like integers, as bit-mask enums such as DataSubscription are used.
template <typename Enum, size_t N>
void bindEnum(nb::module_& m, const char* name, const av::Member<Enum> (&members)[N], const char* doc) {
  nb::enum_<Enum> e(m, name, nb::is_arithmetic(), doc);
  for (const av::Member<Enum>& member : members) e.value(member.name, member.value);
}

// Reads a member of an enum already set on the module, so that enum must be bound first.
// SamplingRate and SampleResolution come before the record defaults, and BLEChipType before
// Armvale's constructor.
nb::object member(const char* enumeration, const char* name, nb::module_& m) { return m.attr(enumeration).attr(name); }

// An Armvale field that Python reads and replaces as a plain attribute.
template <nb::object Armvale::*Field>
void field(nb::class_<Armvale>& cls, const char* name) {
  // The getter returns the stored object itself. The setter replaces it with whatever is given,
  // None included, with no type check.
  cls.def_prop_rw(
      name, [](const Armvale& a) { return a.*Field; }, [](Armvale& a, nb::handle value) { a.*Field = nb::borrow(value); },
      nb::for_setter(nb::arg("value").none()));
}

// The collector walks and clears Armvale's object fields through these two functions. This lets
// cycles through the Armvale, its client and the handlers bound to it be collected.
PyType_Slot armvaleSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&Armvale::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&Armvale::clear)},
    {0, nullptr},
};

using Self = nb::pointer_and_handle<Armvale>;
// A new strong reference to the Python object, for the native functions that take the Armvale as
// an object rather than as a reference.
nb::object self(const Self& s) { return nb::borrow(s.h); }

// A coroutine the public surface hands to applications: a native coroutine object.
nb::object native(Coroutine coroutine) { return std::move(coroutine).toNativePython(); }

using DataHandlerReferents = corvix::py::Referents<av::DataHandler, &av::DataHandler::armvale, &av::DataHandler::queue>;
// Traverse and clear cover the handler's armvale and queue objects. nativeQueue is a plain pointer
// owned through queue and is not visited.
PyType_Slot dataHandlerSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&DataHandlerReferents::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&DataHandlerReferents::clear)},
    // Called per notification: the interpreter's own call slot, not a bound method.
    {Py_tp_call, reinterpret_cast<void*>(&av::callDataHandler)},
    {0, nullptr},
};

// The universal stream's handler is a C-API method: it runs per notification.
PyMethodDef intakeMethods[] = {
    {"_on_universal_response", corvix::py::cFunction(av::onUniversalResponseEntry), METH_FASTCALL | METH_KEYWORDS,
     "_on_universal_response($self, /, _, bs)\n--\n\n"
     "Notification handler of the universal stream: into _raw_data_buf, captured and time-stamped."},
    {nullptr, nullptr, 0, nullptr},
};

// One static method per Conversion, with the kind fixed by the template argument. data may be None
// and is passed on to convertReadingsPython.
template <av::Conversion Kind>
void converter(nb::class_<Armvale>& cls, const char* name, const char* doc) {
  cls.def_static(name, [](nb::handle data) { return av::convertReadingsPython(Kind, data); }, "data"_a.none(), doc);
}

}  // namespace

// Set-up runs top to bottom: the neighbours first, the enums before the records and the Armvale
// constructor that read their members, and the Armvale class before the link types.
CORVIX_MODULE(armvale, m) {
  m.doc() = "The device command protocol: vocabulary, records, transport and commands.";
  corvix::py::prepareModule();

  // --- what the module takes from its neighbours -----------------------------------
  nb::module_ kitbag = nb::module_::import_("sensor.kitbag");
  // Imported at once, so a missing neighbour makes the import of this module fail.
  nb::module_ tapewright = nb::module_::import_("sensor.tapewright");
  m.attr("kitbag") = kitbag;
  // The capture names are re-exported under the same names, so code can reach them through this
  // module.
  for (const char* name : {"BIN_RECORD_CMD_SEND", "BIN_RECORD_CMD_RECV", "BIN_RECORD_DATA", "BIN_RECORD_EVENT",
                           "BinRecordWriter", "format_mac", "read_bin_record_at"})
    m.attr(name) = tapewright.attr(name);
  // Needed before the Armvale constructor below, whose chip_type default reads BLEChipType.Unknown
  // from the module.
  m.attr("BLEChipType") = nb::module_::import_("sensor.peerstub").attr("BLEChipType");
  m.attr("Scrivlet") = nb::module_::import_("sensor.scrivlet").attr("Scrivlet");
  // The link's makeClient looks BleakClient up on this module at each connect, so this binding is
  // the class it calls unless the attribute is replaced.
  m.attr("BleakClient") = nb::module_::import_("bleak").attr("BleakClient");
  corvix::py::raiseHeldInterrupt();

  // --- constants and enumerations, in their order of definition -----------------------
  m.attr("_TAG") = av::kLogTag;
  // Native constants are exposed to Python unchanged, under the names the Python side uses.
  m.attr("_QUEUE_FULL_WAIT_TIMEOUT") = av::kQueueFullWaitTimeout;
  m.attr("_BIN_RECOVERY_OFFSET_MAX") = av::kBinRecoveryOffsetMax;
  m.attr("_BIN_MIN_FREE_BYTES") = av::kBinMinFreeBytes;
  m.attr("_MEM_FALLBACK_QUEUE_MAX") = av::kMemFallbackQueueMax;

  // Three fields, each None by default.
  avpy::bindRecord<avpy::Characteristic, 3>(m, "Characteristic", {"uuid", "service_uuid", "descriptor_uuids"},
                                            {nb::none(), nb::none(), nb::none()},
                                            "A GATT characteristic: its UUID, its service's and its descriptors'.");

  // Bound before anything that reads their members with member().
  bindEnum(m, "Command", av::kCommandMembers, "The one-byte command code of a request and of its answer.");
  bindEnum(m, "DataSubscription", av::kDataSubscriptionMembers, "Bits of the 32-bit subscription mask.");
  bindEnum(m, "Kindtag", av::kKindtagMembers, "The protocol's own data-kind codes.");
  bindEnum(m, "SampleResolution", av::kSampleResolutionMembers, "Bits per sample.");
  bindEnum(m, "SamplingRate", av::kSamplingRateMembers, "Sampling rates in Hz.");
  // A tuple of the first two entries of kCapabilityRates.
  m.attr("CAP_FS_BITMASK_RATES") = nb::make_tuple(av::kCapabilityRates[0], av::kCapabilityRates[1]);
  m.def(
      "decode_cap_fs_bitmask",
      [](nb::handle mask) {
        // PyNumber_Index takes ints and objects with __index__, and raises TypeError for a float.
        // The mask is then taken modulo 2**64, so a negative or wider int wraps instead of
        // raising: -1 sets all 64 bits.
        nb::object index = nb::steal(PyNumber_Index(mask.ptr()));
        if (!index.is_valid()) throw nb::python_error();
        nb::list rates;
        // The rates are appended in the order decodeCapabilityRates yields them.
        for (int rate : av::decodeCapabilityRates(PyLong_AsUnsignedLongLongMask(index.ptr()))) rates.append(rate);
        return rates;
      },
      "fs_mask"_a.none(), "The rates in Hz whose bits are set in a capability's rate mask, ascending.");

  // --- configuration and capability records -----------------------------------------
  const nb::object hz500 = member("SamplingRate", "HZ_500", m), hz250 = member("SamplingRate", "HZ_250", m);
  // Enum members are looked up once and shared as defaults among the records.
  const nb::object bits8 = member("SampleResolution", "BITS_8", m), bits24 = member("SampleResolution", "BITS_24", m);
  // One int zero and one float zero serve as the default of many fields. The float one is the
  // default of K, accK and gyroK.
  const nb::object zero = nb::int_(0), real = nb::float_(0.0);

  // Field-name lists shared by the records. The config records take the first four or all five of
  // stream, and EmgRawDataCap also uses stream. The EEG and ECG capabilities take the four of
  // capability.
  const char* const stream[] = {"fs", "channel_mask", "batch_len", "resolution", "K"};
  const char* const capability[] = {"fs", "channel_count", "batch_len", "resolution"};
  // Kept so that its call below can build the default cfg of set_emg_raw_data_config. That default
  // is evaluated once at import, so one object serves every call that omits cfg.
  auto emgConfig = avpy::bindCodedRecord<avpy::EmgRawDataConfig>(
      m, "EmgRawDataConfig", {stream[0], stream[1], stream[2], stream[3]}, {hz500, nb::int_(255), nb::int_(16), bits8},
      "EMG stream configuration (6 bytes).");
  avpy::bindCodedRecord<avpy::EmgRawDataCap>(m, "EmgRawDataCap", {stream[0], stream[1], stream[2], stream[3]},
                                             {zero, zero, zero, zero},
                                             "EMG stream capability: fs is the highest rate (6 bytes).");
  avpy::bindCodedRecord<avpy::EegRawDataConfig>(m, "EegRawDataConfig",
                                                {stream[0], stream[1], stream[2], stream[3], stream[4]},
                                                {zero, zero, zero, zero, real},
                                                "EEG stream configuration, with an 8-byte channel mask (20 bytes).");
  avpy::bindCodedRecord<avpy::EegRawDataCap>(m, "EegRawDataCap",
                                             {capability[0], capability[1], capability[2], capability[3]},
                                             {zero, zero, zero, zero},
                                             "EEG stream capability: fs is a rate bit mask (4 bytes).");
  avpy::bindCodedRecord<avpy::EcgRawDataConfig>(m, "EcgRawDataConfig",
                                                {stream[0], stream[1], stream[2], stream[3], stream[4]},
                                                {hz250, zero, nb::int_(16), bits24, real},
                                                "ECG stream configuration (14 bytes).");
  avpy::bindCodedRecord<avpy::EcgRawDataCap>(m, "EcgRawDataCap",
                                             {capability[0], capability[1], capability[2], capability[3]},
                                             {zero, zero, zero, zero},
                                             "ECG stream capability: fs is a rate bit mask (4 bytes).");
  // The IMU record lists its fields in its own order, channel_count first.
  avpy::bindCodedRecord<avpy::ImuRawDataConfig>(
      m, "ImuRawDataConfig", {"channel_count", "fs", "batch_len", "accK", "gyroK"}, {zero, zero, zero, real, real},
      "IMU stream configuration: 7 bytes written, 23 read (with the two scale factors).");
  avpy::bindCodedRecord<avpy::BrthRawDataConfig>(m, "BrthRawDataConfig",
                                                 {stream[0], stream[1], stream[2], stream[3], stream[4]},
                                                 {zero, zero, zero, zero, real}, "Breath stream configuration (14 bytes).");
  // reserved defaults to None, unlike the other fields.
  avpy::bindCodedRecord<avpy::PpgRawDataConfig>(
      m, "PpgRawDataConfig", {"mode", "period", "fs", "batch_len", "reserved"}, {zero, zero, zero, zero, nb::none()},
      "PPG stream configuration (12 bytes; longer answers are accepted).");

  // --- requests and answers ---------------------------------------------------------
  avpy::bindRecord<avpy::Request, 2>(m, "Request", {"cmd", "has_res", "body"}, {nb::none(), nb::none(), nb::none()},
                                     "A device request: its command code, whether it is answered, its body.");
  bindEnum(m, "ResponseCode", av::kResponseCodeMembers, "The one-byte response code of an answer.");
  avpy::bindRecord<avpy::Response, 3>(m, "Response", {"code", "cmd", "data"}, {nb::none(), nb::none(), nb::none()},
                                      "A device answer: response code, command code, data.");

  // --- Armvale ----------------------------------------------------------------------
  nb::class_<Armvale> cls(m, "Armvale", nb::type_slots(armvaleSlots), nb::is_weak_referenceable(),
                          "The device protocol object of one connection.");
  // Nine arguments, the last three with defaults. The chip_type default is looked up once, here at
  // import.
  cls.def(nb::init<nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
                   nb::handle>(),
          "device"_a.none(), "cmd_char"_a.none(), "data_char"_a.none(), "isUniversalStream"_a.none(),
          "event_loop"_a.none(), "armvale_event_loop"_a.none(),
          "chip_type"_a.none() = member("BLEChipType", "Unknown", m), "client_kwargs"_a.none() = nb::none(),
          "device_mac"_a.none() = nb::none(), Hold());

  // Each field line gives Python a plain read-write attribute backed by one object field of the
  // native Armvale.
  field<&Armvale::log>(cls, "_log");
  field<&Armvale::deviceName>(cls, "device_name");
  field<&Armvale::client>(cls, "client");
  field<&Armvale::eventLoop>(cls, "event_loop");
  field<&Armvale::armvaleEventLoop>(cls, "armvale_event_loop");
  field<&Armvale::cmdChar>(cls, "cmd_char");
  field<&Armvale::dataChar>(cls, "data_char");
  // Read-only: it returns a new dict each time, so changing that dict changes no waiting request.
  cls.def_prop_ro("responses", &Armvale::waitingAnswers,
                  "Command code to the answer slot of the request of that code that waits now (a new dict).");
  field<&Armvale::cmdLocks>(cls, "_cmd_locks");
  field<&Armvale::lastCommandFailureTime>(cls, "last_command_failure_time");
  field<&Armvale::lastCommandFailureCmd>(cls, "last_command_failure_cmd");
  field<&Armvale::device>(cls, "_device");
  field<&Armvale::isUniversalStream>(cls, "_is_universal_stream");
  // Chip type goes through the native getter and setChipType rather than a plain field.
  cls.def_prop_rw(
      "_chip_type", [](const Armvale& a) { return a.chipType(); }, [](Armvale& a, nb::handle v) { a.setChipType(v); },
      nb::for_setter(nb::arg("value").none()));
  field<&Armvale::clientKwargs>(cls, "_client_kwargs");
  // Replaced through setRawDataBuf, the same call doConnect makes with connect's buf.
  cls.def_prop_rw(
      "_raw_data_buf", [](const Armvale& a) { return a.rawDataBuf(); },
      [](Armvale& a, nb::handle v) { a.setRawDataBuf(v); }, nb::for_setter(nb::arg("value").none()),
      "The device's raw queue (a kitbag.RawQueue is used natively).");
  field<&Armvale::onStreamStartTs>(cls, "on_stream_start_ts");
  field<&Armvale::onFirstPacketDelay>(cls, "on_first_packet_delay");
  field<&Armvale::onCapture>(cls, "on_capture");
  // Typed fields: nanobind converts on assignment and raises TypeError for a value it cannot
  // convert.
  cls.def_rw("_stream_start_ts_ms", &Armvale::streamStartTsMs);
  cls.def_rw("_await_first_packet", &Armvale::awaitFirstPacket);
  cls.def_prop_rw(
      "_bin_writer", [](const Armvale& a) { return a.binWriter(); },
      [](Armvale& a, nb::handle v) { a.setBinWriter(v); }, nb::for_setter(nb::arg("value").none()),
      "The capture writer of the open capture file, or None.");
  cls.def_prop_ro("_bin_dropped_offsets", [](const Armvale& a) { return a.binDroppedOffsets; },
                  "Offsets of captured packets waiting to be put back (each of its own capture file).");
  cls.def_prop_ro("_mem_dropped", [](const Armvale& a) { return a.memDropped; },
                  "Packets waiting to be put back that no capture file holds (a RawQueue).");
  cls.def_rw("_mem_drop_last_log", &Armvale::memDropLastLog);
  cls.def_prop_ro("_bin_recovery_stop", [](const Armvale& a) { return a.recoveryStopObject(); },
                  "The stop signal of the recovery thread (a new one for each thread).");
  field<&Armvale::binRecoveryThread>(cls, "_bin_recovery_thread");
  // Read-only. Each connect replaces it with that connect's LinkWatch.
  cls.def_prop_ro("_link_watch", [](const Armvale& a) { return a.linkWatch; },
                  "The BLE client's disconnected callback made by connect, or None.");

  // Capture and stream timing used by the transport.
  cls.def("_write_bin_record",
          [](Self s, nb::handle type, nb::handle payload, nb::handle perfNs, nb::handle tsMs) {
            return av::writeBinRecordPython(s.h, type, payload, perfNs, tsMs);
          },
          "record_type"_a.none(), "payload"_a.none(), "perf_ns"_a.none() = nb::none(), "ts_ms"_a.none() = nb::none(),
          Hold(), "Writes one record into the capture file when one is open; returns its ts_ms.");
  // attr is converted to a C string, so it must be a str.
  cls.def("_backend_perf_ns", [](Armvale& a, const char* attr) { return av::backendPerfNs(a, attr); }, "attr"_a, Hold(),
          "The BLE backend's precise stamp of that name, or the performance counter now (ns).");
  cls.def("_backend_write_wall_ms", [](Armvale& a) { return av::backendWriteWallMs(a); }, Hold(),
          "The BLE backend's wall-clock stamp of its last write, or now (ms).");
  // ts_ms goes through toInt, named "ts_ms" there, before noteStreamStartTs receives a 64-bit
  // integer.
  cls.def("_note_stream_start_ts",
          [](Armvale& a, nb::handle ts) { av::noteStreamStartTs(a, corvix::py::toInt(ts, "ts_ms")); }, "ts_ms"_a,
          Hold(), "Notes a stream start and arms the first-packet measurement.");

  // The transport.
  cls.def("_run_in_armvale_loop",
          [](Self s, nb::object coro, nb::object timeout) { return av::runInArmvaleLoop(self(s), coro, timeout); },
          "coro"_a.none(), "timeout"_a.none() = nb::none(), "Awaits coro on armvale_event_loop.");
  // The handler that the link's notificationHandler binds through types.MethodType on the command
  // stream.
  cls.def("_on_cmd_response",
          [](Self s, nb::handle characteristic, nb::handle bytes) { av::onCommandResponse(self(s), characteristic, bytes); },
          "_"_a.none(), "bs"_a.none(), Hold(), "Command-characteristic notification handler.");
  // Public methods go through native(). The underscore transport and link methods return their
  // Coroutine as it is.
  cls.def("async_on_cmd_response",
          [](Self s, nb::object bytes) { return native(av::asyncOnCommandResponse(self(s), bytes)); },
          "bs"_a.none(), "Parses one answer and hands its data to the request of its command code that waits.");
  cls.def_static("_parse_response", &av::parseResponse, "res"_a.none(), Hold(), "The Response of an answer's bytes.");
  // Returns ret as given; name is accepted and not read.
  cls.def("_check_set_response", [](Armvale&, nb::object ret, nb::handle) { return ret; }, "ret"_a.none(),
          "name"_a.none(), "A set command's answer, unchanged.");
  // Three methods share one body. Each lambda captures its own Layer, so the method name picks the
  // Layer passed to sendRequest.
  for (auto [name, layer] : {std::pair{"_send_request", av::Layer::Dispatch},
                             std::pair{"_send_request_on_armvale_loop", av::Layer::OnLoop},
                             std::pair{"_send_request_locked", av::Layer::Locked}}) {
    cls.def(name,
            [layer](Self s, nb::object req, nb::object gate, nb::handle mark) {
              // mark_stream_start may be any object and counts by its truth, so 0 or "" is false.
              // -1 means its __bool__ raised, and that error propagates.
              const int truth = PyObject_IsTrue(mark.ptr());
              if (truth < 0) throw nb::python_error();
              return av::sendRequest(self(s), layer, req, gate, truth);
            },
            "req"_a.none(), "sync_gate"_a.none() = nb::none(), "mark_stream_start"_a.none() = false,
            "Writes a request and returns its answer's data (None after a failed write).");
  }

  // Identity, status and power.
  auto text = [&](const char* name, av::TextQuery query) {
    // Each text method captures its TextQuery by value, so every name keeps the query it was
    // defined with.
    cls.def(name, [query](Self s) { return native(av::getText(self(s), query)); });
  };
  text("get_protocol_version", av::TextQuery::ProtocolVersion);
  cls.def("get_feature_map", [](Self s) { return native(av::getFeatureMap(self(s))); });
  text("get_device_name", av::TextQuery::DeviceName);
  text("get_firmware_revision", av::TextQuery::FirmwareRevision);
  cls.def("get_hardware_revision", [](Self s) { return native(av::getHardwareRevision(self(s))); });
  text("get_model_number", av::TextQuery::ModelNumber);
  text("get_serial_number", av::TextQuery::SerialNumber);
  text("get_manufacturer_name", av::TextQuery::ManufacturerName);
  text("get_bootloader_version", av::TextQuery::BootloaderVersion);
  // Battery level and temperature share getLevel and differ only in their command.
  cls.def("get_battery_level", [](Self s) { return native(av::getLevel(self(s), Command::GET_BATTERY_LEVEL)); });
  cls.def("get_temperature", [](Self s) { return native(av::getLevel(self(s), Command::GET_TEMPERATURE)); });
  cls.def("power_off", [](Self s) { return native(av::sendWithoutAnswer(self(s), Command::POWEROFF)); });
  cls.def("system_reset", [](Self s) { return native(av::sendWithoutAnswer(self(s), Command::SYSTEM_RESET)); });

  // Switches and modes.
  auto byte = [&](const char* name, Command command, const char* argument) {
    // The Python argument name is given per method: logLevel for set_log_level, funcSwitch for
    // set_function_switch.
    cls.def(name, [command](Self s, nb::object value) { return native(av::setByte(self(s), command, value)); },
            nb::arg(argument).none());
  };
  auto onOff = [&](const char* name, Command command) {
    // Every on/off switch takes its argument under the name switchStatus.
    cls.def(name, [command](Self s, nb::object on) { return native(av::setSwitch(self(s), command, on)); },
            "switchStatus"_a.none());
  };
  onOff("set_motor", Command::MOTOR_CONTROL);
  onOff("set_led", Command::LED_CONTROL_TEST);
  onOff("set_package_id", Command::PACKAGE_ID_CONTROL);
  byte("set_log_level", Command::SET_LOG_LEVEL, "logLevel");
  byte("set_function_switch", Command::SET_FUNCTION_SWITCH, "funcSwitch");
  cls.def("set_tonara_app_control",
          [](Self s, nb::object open, nb::object close, nb::object stop) {
            return native(av::setTonaraAppControl(self(s), open, close, stop));
          },
          "open"_a.none(), "close"_a.none(), "stop"_a.none());
  cls.def("set_tonara_mode", [](Self s, nb::object mode) { return native(av::setTonaraMode(self(s), mode)); },
          "mode"_a.none());
  // Built with the byte helper, so it passes its value through setByte rather than setSwitch,
  // under the name switchStatus.
  byte("set_firmware_filter_switch", Command::CMD_SET_FRIMWARE_FILTER_SWITCH, "switchStatus");
  cls.def("get_firmware_filter_switch", [](Self s) { return native(av::getFirmwareFilterSwitch(self(s))); });

  // Stream configuration and capabilities.
  auto get = [&](const char* name, RecordKind kind) {
    // One getter per record kind, with no arguments.
    cls.def(name, [kind](Self s) { return native(av::getRecord(self(s), kind)); });
  };
  // With a fallback, cfg defaults to that object. With an empty handle cfg is required, as for the
  // EEG, ECG, PPG and IMU setters.
  auto set = [&](const char* name, RecordKind kind, nb::handle fallback) {
    if (fallback.is_valid())
      cls.def(name, [kind](Self s, nb::object cfg) { return native(av::setRecord(self(s), kind, cfg)); },
              nb::arg("cfg").none() = nb::borrow(fallback));
    else
      cls.def(name, [kind](Self s, nb::object cfg) { return native(av::setRecord(self(s), kind, cfg)); },
              "cfg"_a.none());
  };
  set("set_emg_raw_data_config", RecordKind::EmgRawDataConfig, emgConfig());
  get("get_emg_raw_data_config", RecordKind::EmgRawDataConfig);
  get("get_emg_raw_data_cap", RecordKind::EmgRawDataCap);
  get("get_eeg_raw_data_config", RecordKind::EegRawDataConfig);
  get("get_eeg_raw_data_cap", RecordKind::EegRawDataCap);
  set("set_eeg_raw_data_config", RecordKind::EegRawDataConfig, nb::handle());
  get("get_ecg_raw_data_config", RecordKind::EcgRawDataConfig);
  get("get_ecg_raw_data_cap", RecordKind::EcgRawDataCap);
  set("set_ecg_raw_data_config", RecordKind::EcgRawDataConfig, nb::handle());
  get("get_ppg_raw_data_config", RecordKind::PpgRawDataConfig);
  set("set_ppg_raw_data_config", RecordKind::PpgRawDataConfig, nb::handle());
  get("get_imu_raw_data_config", RecordKind::ImuRawDataConfig);
  set("set_imu_raw_data_config", RecordKind::ImuRawDataConfig, nb::handle());
  // The IMU capability has a function of its own rather than a RecordKind.
  cls.def("get_imu_cap_data_config", [](Self s) { return native(av::getImuCapability(self(s))); });
  get("get_brth_raw_data_config", RecordKind::BrthRawDataConfig);

  // Unlike _send_request, the mark is handed on as an object, not reduced to its truth here.
  cls.def("set_subscription",
          [](Self s, nb::object subscription, nb::object gate, nb::object mark) {
            return native(av::setSubscription(self(s), subscription, gate, mark));
          },
          "subscription"_a.none(), "sync_gate"_a.none() = nb::none(), "mark_stream_start"_a.none() = false);

  // --- the device link -----------------------------------------------------------------
  cls.def("connect", [](Self s, nb::object cb, nb::object buf) { return native(av::connectLink(self(s), cb, buf)); },
          "disconnect_cb"_a.none(), "buf"_a.none(),
          "Connects on armvale_event_loop: up to three attempts, then the notification that carries answers "
          "(and, on the universal stream, data) into buf; opens the capture file.");
  // Each link method returns a native coroutine whose operation runs on armvale_event_loop.
  cls.def("disconnect", [](Self s) { return native(av::disconnectLink(self(s))); },
          "Disconnects the client on armvale_event_loop (a cancellation of the wait is absorbed).");
  cls.def("start_streaming",
          [](Self s, nb::object q, nb::object gate) { return native(av::startStreaming(self(s), q, gate)); },
          "q"_a.none(), "sync_gate"_a.none() = nb::none(),
          "Enables the data notifications into q on armvale_event_loop (TVZ streams).");
  cls.def("stop_streaming", [](Self s, nb::object gate) { return native(av::stopStreaming(self(s), gate)); },
          "sync_gate"_a.none() = nb::none(), "Disables the data notifications on armvale_event_loop.");
  // The _do_ methods return the operation itself, not handed to runInArmvaleLoop, so it runs
  // wherever it is awaited.
  cls.def("_do_connect", [](Self s, nb::object cb, nb::object buf) { return av::doConnect(self(s), cb, buf); },
          "disconnect_cb"_a.none(), "buf"_a.none());
  cls.def("_do_disconnect", [](Self s) { return av::doDisconnect(self(s)); });
  cls.def("_do_start_streaming",
          [](Self s, nb::object q, nb::object gate) { return av::doStartStreaming(self(s), q, gate); }, "q"_a.none(),
          "sync_gate"_a.none() = nb::none());
  cls.def("_do_stop_streaming", [](Self s, nb::object gate) { return av::doStopStreaming(self(s), gate); },
          "sync_gate"_a.none() = nb::none());

  // Notification intake, capture records and stream timing.
  corvix::py::addMethods(cls, intakeMethods);
  cls.def("_on_data_response",
          [](Armvale& a, nb::handle q, nb::handle bs) {
            // nativeRawQueue gives null for another kind of queue. This is the TVZ path, so
            // universal is false.
            av::takeNotification(a, q, corvix::kitbag::py::nativeRawQueue(q).get(), bs, false);
          },
          "q"_a.none(), "bs"_a.none(), Hold(), "Data notification handler of a TVZ stream, into q.");
  cls.def("_note_raw_packet_arrival",
          [](Armvale& a, nb::handle now) {
            // A None now passes no time to noteRawPacketArrival.
            std::optional<int64_t> ms;
            if (!now.is_none()) ms = corvix::py::toInt(now, "now_ms");
            av::noteRawPacketArrival(a, ms);
          },
          "now_ms"_a.none() = nb::none(), Hold(), "Ends a pending first-packet measurement.");
  cls.def("_write_bin_data", &av::writeBinDataPython, "data"_a.none(), "ts_ms"_a.none() = nb::none(),
          "perf_ns"_a.none() = nb::none(), Hold(), "Writes a DATA record; its offset, or None.");
  cls.def("log_bin_event",
          [](Self s, nb::handle name, nb::handle perfNs, nb::handle tsMs) {
            // The name is encoded as UTF-8 and written as the payload of an EVENT record. The
            // ts_ms returned comes from writeBinRecordPython.
            const std::string encoded = corvix::py::utf8(name, "name");
            nb::bytes payload(encoded.data(), encoded.size());
            return av::writeBinRecordPython(s.h, nb::int_(int(corvix::tapewright::kRecordEvent)), payload, perfNs,
                                            tsMs);
          },
          "name"_a.none(), "perf_ns"_a.none() = nb::none(), "ts_ms"_a.none() = nb::none(), Hold(),
          "Writes a capture event; returns its ts_ms.");
  cls.def("write_bin_config", &av::writeBinConfig, "config"_a.none(), Hold(),
          "Writes the replay configuration into the open capture file.");
  cls.def("get_chip_type", [](const Armvale& a) { return a.chipType(); }, "The chip type the link was built with.");

  // Overflow recovery.
  cls.def("_queue_bin_recovery",
          [](Armvale& a, nb::handle offset) {
            // None and negative offsets are ignored, so -1 queues nothing. A non-negative offset
            // is tagged with the generation of the capture file open now, keeping it apart from
            // offsets of earlier files.
            if (offset.is_none()) return;
            const int64_t value = corvix::py::toInt(offset, "offset");
            if (value >= 0) av::queueBinRecovery(a, {a.captureGeneration(), static_cast<uint64_t>(value)});
          },
          "offset"_a.none(), Hold(), "Queues a DATA record's offset in the open capture file for re-insertion.");
  cls.def("_queue_mem_recovery",
          [](Armvale& a, nb::handle data) {
            // data is read through BytesView, and queueMemRecovery gets its bytes as a span.
            const corvix::py::BytesView view(data, "data");
            av::queueMemRecovery(a, view.bytes());
          },
          "data"_a.none(), Hold(), "Queues a packet's bytes for re-insertion (the oldest dropped when full).");
  cls.def("_recover_payload", &av::recoverPayloadPython, "q"_a.none(), "payload"_a.none(), Hold(),
          "Puts payload into q in 0.5 s slices until it fits or the recovery's stop signal is set.");
  cls.def("_start_bin_recovery", [](Self s) { av::startBinRecovery(self(s)); }, Hold(),
          "Starts the recovery thread \"BinRecovery-\" unless one is set.");
  cls.def("_bin_recovery_loop", [](Self s) { av::binRecoveryLoop(self(s)); }, Hold(),
          "The recovery thread's body, on the calling thread, until the stop signal.");

  // The capture file.
  cls.def("_open_tapewright", [](Self s) { av::openTapewright(self(s)); }, Hold(),
          "Finalizes the capture file still open, starts the recovery thread and opens a new capture file.");
  // Unlike finalize_tapewright, this leaves the capture file in place after closing it.
  cls.def("close_tapewright", [](Self s) { av::closeTapewright(self(s)); }, Hold(),
          "Stops the recovery thread (waiting at most 2 s) and closes the capture file.");
  cls.def("finalize_tapewright", [](Self s, nb::handle path) { av::finalizeTapewright(self(s), path); },
          "export_path"_a.none() = nb::none(), Hold(),
          "Closes the capture file, copies or appends it to export_path when one is given, and deletes it.");

  // Unit converters.
  using av::Conversion;
  // Static methods, so the converters can be called on the class without an Armvale.
  converter<Conversion::AccelerationToG>(cls, "_convert_acceleration_to_g", "Accelerometer readings in g, rows of 3.");
  converter<Conversion::GyroToDps>(cls, "_convert_gyro_to_dps", "Gyroscope readings in degrees per second, rows of 3.");
  converter<Conversion::MagnetometerToUt>(cls, "_convert_magnetometer_to_ut", "Magnetometer readings in microtesla.");
  converter<Conversion::Euler>(cls, "_convert_euler", "Euler angle triples, rows of 3.");
  converter<Conversion::Quaternion>(cls, "_convert_quaternion", "Quaternions, rows of 4.");
  converter<Conversion::RotationMatrix>(cls, "_convert_rotation_matrix", "3 x 3 rotation matrices, rows of 9.");
  converter<Conversion::EmgGesture>(cls, "_convert_emg_gesture", "EMG gesture records in half precision, rows of 6.");

  // The native parts the link shows to Python.
  nb::class_<av::StopSignalObject>(m, "_StopSignal", "The stop signal of one recovery thread.")
      .def("set", [](av::StopSignalObject& s) { s.signal->set(); })
      .def("clear", [](av::StopSignalObject& s) { s.signal->clear(); })
      .def("is_set", [](const av::StopSignalObject& s) { return s.signal->isSet(); })
      .def(
          "wait", [](av::StopSignalObject& s, nb::handle timeout) { return av::waitForStopSignal(*s.signal, timeout); },
          "timeout"_a.none() = nb::none(), Hold());
  // Named after queue.Queue's methods, so code written for a queue of offsets can use it. Every
  // method reads the one shared offsets store.
  nb::class_<av::OffsetQueueObject>(m, "_OffsetQueue", "Capture-file offsets waiting for re-insertion.")
      .def("qsize", [](const av::OffsetQueueObject& q) { return q.share->offsets->size(); })
      .def("empty", [](const av::OffsetQueueObject& q) { return q.share->offsets->size() == 0; })
      .def("full", [](const av::OffsetQueueObject& q) { return q.share->offsets->full(); })
      .def_prop_ro("maxsize", [](const av::OffsetQueueObject& q) { return q.share->offsets->maxsize(); })
      .def("put_nowait", &av::OffsetQueueObject::putNowait, "offset"_a.none(),
           "Queues an offset of the capture file open now (queue.Full when full).")
      .def("get_nowait", &av::OffsetQueueObject::getNowait, "The oldest offset (queue.Empty when none).");
  // The slots give collection support and the direct call slot defined above.
  nb::class_<av::DataHandler>(m, "_DataHandler", nb::type_slots(dataHandlerSlots),
                              "The notification callback of one TVZ stream start.");
  // Its __call__ is onLinkEnd, so an instance is the callable that makeClient passes to the client
  // as disconnected_callback. armvaleRef and callback are visited by the collector.
  nb::class_<av::LinkWatch>(
      m, "_LinkWatch",
      nb::type_slots(corvix::py::Referents<av::LinkWatch, &av::LinkWatch::armvaleRef, &av::LinkWatch::callback>::slots),
      "The BLE client's disconnected callback: hands one end of each link to the kit's handler.")
      .def("__call__", &av::LinkWatch::onLinkEnd, "client"_a.none(), Hold())
      .def_prop_ro("reported", &av::LinkWatch::reported, "How many link ends reached the kit's handler.");

  // Recovery threads read capture files and fill raw queues: they end before both.
  corvix::py::atKitExit(corvix::py::ExitStage::Loops, [] {
    // The interpreter lock is let go while the recovery threads are stopped, so a thread that
    // needs the lock to finish its step can take it. stopAll waits with kRecoveryJoinSeconds as
    // its limit.
    corvix::py::InterpreterUnlocked unlocked;
    av::RecoveryThreads::instance().stopAll(av::kRecoveryJoinSeconds);
  });
}
