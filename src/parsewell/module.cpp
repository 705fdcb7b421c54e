// sensor.parsewell: the per-device data context ProbelineDataCtx with its enumerations and
// limits, its set-up sequence, stream control, filters and replay configuration, and the
// notification decoder's operations.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "parsewell/data_ctx_py.h"
#include "parsewell/decoder_ops_py.h"
#include "parsewell/pump_py.h"
#include "parsewell/values_py.h"
#include "parsewell/watchdog_py.h"
#include "pyutil/call_py.h"
#include "pyutil/referents_py.h"
#include "pyutil/convert.h"
#include "pyutil/module_py.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace pw = corvix::parsewell;
using corvix::DeviceInfo;
using corvix::SigframeData;
using pw::FeatureMaps;
using pw::ProbelineDataCtx;
using pw::SetupStep;
using pw::SigframeType;
using Hold = nb::call_guard<corvix::py::HoldThreadAtExit>;
using Self = nb::pointer_and_handle<ProbelineDataCtx>;

namespace {

// Hands the bound methods a new reference to the context's own Python object rather than the C++
// object, because every pw:: function that takes self(s) works on the Python-level context.
nb::object self(const Self& s) { return nb::borrow(s.h); }

// These slots give Python's cyclic garbage collector the context's traverse and clear functions,
// so cycles through the many nb::object fields the context stores can be found and broken. The {0,
// nullptr} entry ends the slot array.
PyType_Slot contextSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&ProbelineDataCtx::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&ProbelineDataCtx::clearReferences)},
    {0, nullptr},
};

// Shared by every setter below, so None can reach each setter as a value. Each setter then decides
// what None means: stored as is, cleared, or refused by a conversion.
const auto anyValue = nb::for_setter(nb::arg("value").none());

// Binds an nb::object member as a read-write property with no type check. The getter returns the
// stored object and the setter keeps a new reference to whatever it is given, None included.
template <nb::object ProbelineDataCtx::*Field>
void objectField(nb::class_<ProbelineDataCtx>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const ProbelineDataCtx& c) { return c.*Field; },
      [](ProbelineDataCtx& c, nb::handle v) { c.*Field = nb::borrow(v); }, anyValue);
}

// Binds a boolean member. The setter accepts any value and converts it with pw::truth instead of
// requiring a Python bool.
template <auto Field>
void flagField(nb::class_<ProbelineDataCtx>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const ProbelineDataCtx& c) { return bool(c.*Field); },
      [](ProbelineDataCtx& c, nb::handle v) {
        c.*Field = pw::truth(v);
        c.wakePumps();  // a waiting pump looks at the flags again
      },
      anyValue);
}

// Binds an integer member, which the getter widens to int64_t. The setter converts with toInt and
// passes the property name, so conversion errors name the property. The lambda keeps only the name
// pointer, so every caller passes a string literal.
template <auto Field>
void integerField(nb::class_<ProbelineDataCtx>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const ProbelineDataCtx& c) { return int64_t(c.*Field); },
      [name](ProbelineDataCtx& c, nb::handle v) { c.*Field = corvix::py::toInt(v, name); }, anyValue);
}

template <auto Field>
void realField(nb::class_<ProbelineDataCtx>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const ProbelineDataCtx& c) { return double(c.*Field); },
      [name](ProbelineDataCtx& c, nb::handle v) { c.*Field = corvix::py::toDouble(v, name); }, anyValue);
}

// The two optionalTime overloads map between Python's None and an empty std::optional. Any other
// value must convert to a float, so 2 becomes 2.0 and a string raises an error that names the
// property.
nb::object optionalTime(std::optional<double> t) { return t ? nb::object(nb::float_(*t)) : nb::none(); }
std::optional<double> optionalTime(nb::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return corvix::py::toDouble(v, name);
}

// Converts any Python iterable item by item. For example, (1, 2.5) gives {1.0, 2.5}. The first
// item that does not convert raises, and the partly built vector is dropped, so callers that build
// the list before touching state keep their old data.
std::vector<double> realList(nb::handle values, const char* name) {
  std::vector<double> out;
  for (nb::handle v : values) out.push_back(corvix::py::toDouble(v, name));
  return out;
}

// Copies the values into a new Python list, so changes to the returned list never reach the
// context.
nb::list toList(const std::vector<double>& values) {
  nb::list list;
  for (double v : values) list.append(v);
  return list;
}

// Only converts to an integer, with no range check. The per-stream init* methods use this, while
// init and _init_once use setupPackageCountOf.
int64_t packageCountOf(nb::handle value) { return corvix::py::toInt(value, "packageCount"); }

// The package count of a whole set-up: one that no stream takes as its batch size is
// refused before anything is sent.
int64_t setupPackageCountOf(nb::handle value) {
  // The check runs before pw::init or pw::initOnce is entered. A bad count therefore raises
  // ValueError without any set-up step being attempted.
  const int64_t count = packageCountOf(value);
  // The message names the accepted range, from 1 to kMaxBatchSamples, and the refused value.
  if (!pw::isBatchSize(count))
    pw::raiseError(PyExc_ValueError, "packageCount must be 1 to " + std::to_string(pw::kMaxBatchSamples) + ", not " +
                                         std::to_string(count));
  return count;
}

}  // namespace

// The module body builds, in order: module constants, the four enumerations, the parse-result
// queue, the ProbelineDataCtx class with its properties and methods, the pump helper types, and
// finally the decoder operations attached to the same class.
CORVIX_MODULE(parsewell, m) {
  m.doc() = "The per-device data context: set-up, stream control, replay configuration and decoding.";
  // Runs before the imports and before any binding is registered.
  corvix::py::prepareModule();
  // Types this module hands out and takes: blocks, device records, the pool, the logger.
  for (const char* module : {"sensor.sigframe", "sensor.peerstub", "sensor.framevault", "sensor.scrivlet",
                             "sensor.kitbag", "sensor.armvale"})
    nb::module_::import_(module);
  // Runs only after all six imports have finished, before any binding of this module is made.
  corvix::py::raiseHeldInterrupt();

  // --- constants and enumerations -----------------------------------------------------------
  m.attr("_TAG") = pw::kLogTag;
  m.attr("QUAT_SCALE") = pw::kQuatScale;
  m.attr("_MAX_CONCAT_BUFFER_SIZE") = pw::kMaxConcatBufferSize;
  m.attr("_MAX_ALLOWED_PACKAGE_INDEX_DELTA") = pw::kMaxAllowedPackageIndexDelta;
  m.attr("_SMALL_JUMP_MAX") = pw::kSmallJumpMax;
  m.attr("_PENDING_PACKAGE_MAX") = pw::kPendingPackageMax;
  m.attr("_INIT_MAX_ATTEMPTS") = pw::kInitMaxAttempts;
  m.attr("_INIT_RETRY_DELAY_SECONDS") = pw::kInitRetryDelaySeconds;

  // is_arithmetic lets members take part in integer arithmetic and comparisons. Fourteen members
  // come before KINDTAG_COUNT, matching the 14 descriptors that sigFrames documents.
  nb::enum_<SigframeType>(m, "SigframeType", nb::is_arithmetic(), "Slots of a data context's stream descriptors.")
      .value("KINDTAG_EEG", SigframeType::KINDTAG_EEG)
      .value("KINDTAG_ECG", SigframeType::KINDTAG_ECG)
      .value("KINDTAG_ACC", SigframeType::KINDTAG_ACC)
      .value("KINDTAG_GYRO", SigframeType::KINDTAG_GYRO)
      .value("KINDTAG_BRTH", SigframeType::KINDTAG_BRTH)
      .value("KINDTAG_EMG", SigframeType::KINDTAG_EMG)
      .value("KINDTAG_MAG_ANGLE", SigframeType::KINDTAG_MAG_ANGLE)
      .value("KINDTAG_QUATERNION", SigframeType::KINDTAG_QUATERNION)
      .value("KINDTAG_PPG", SigframeType::KINDTAG_PPG)
      .value("KINDTAG_SPO2", SigframeType::KINDTAG_SPO2)
      .value("KINDTAG_EULER", SigframeType::KINDTAG_EULER)
      .value("KINDTAG_ARMVALE_QUAT", SigframeType::KINDTAG_ARMVALE_QUAT)
      .value("KINDTAG_IMPEDANCE", SigframeType::KINDTAG_IMPEDANCE)
      .value("KINDTAG_GEST", SigframeType::KINDTAG_GEST)
      .value("KINDTAG_COUNT", SigframeType::KINDTAG_COUNT);
  // Unlike the other three enumerations, this one is registered without nb::is_arithmetic. The
  // featureMap property itself is exchanged as a plain uint32, and the has* methods test its bits
  // through hasFeature.
  nb::enum_<FeatureMaps>(m, "FeatureMaps", "Feature bits of a device's feature map.")
      .value("AVD_FEAT_GEST", FeatureMaps::AVD_FEAT_GEST)
      .value("AVD_FEAT_EMG", FeatureMaps::AVD_FEAT_EMG)
      .value("AVD_FEAT_MAGANG", FeatureMaps::AVD_FEAT_MAGANG)
      .value("AVD_FEAT_EEG", FeatureMaps::AVD_FEAT_EEG)
      .value("AVD_FEAT_ECG", FeatureMaps::AVD_FEAT_ECG)
      .value("AVD_FEAT_IMPEDANCE", FeatureMaps::AVD_FEAT_IMPEDANCE)
      .value("AVD_FEAT_IMU", FeatureMaps::AVD_FEAT_IMU)
      .value("AVD_FEAT_ADS", FeatureMaps::AVD_FEAT_ADS)
      .value("AVD_FEAT_BRTH", FeatureMaps::AVD_FEAT_BRTH)
      .value("AVD_FEAT_CONCAT_BLE", FeatureMaps::AVD_FEAT_CONCAT_BLE)
      .value("AVD_FEAT_PPG", FeatureMaps::AVD_FEAT_PPG)
      .value("AVD_FEAT_EULER", FeatureMaps::AVD_FEAT_EULER)
      .value("AVD_FEAT_QUAT", FeatureMaps::AVD_FEAT_QUAT)
      .value("AVD_FEAT_ACC", FeatureMaps::AVD_FEAT_ACC)
      .value("AVD_FEAT_GYRO", FeatureMaps::AVD_FEAT_GYRO);
  // The ppgModel property maps the context's stored int to and from members of this enumeration.
  nb::enum_<pw::PPGDataMode>(m, "PPGDataMode", nb::is_arithmetic(), "A device's PPG/SpO2 data mode.")
      .value("SPO2_AND_HR", pw::PPGDataMode::SPO2_AND_HR)
      .value("PPG_RAW", pw::PPGDataMode::PPG_RAW)
      .value("PPG_AND_SPO2", pw::PPGDataMode::PPG_AND_SPO2);
  // Exposed with its three outcomes as listed, so Python code can compare the package check's
  // result against them.
  nb::enum_<pw::ReadSamplesResult>(m, "ReadSamplesResult", nb::is_arithmetic(), "Outcome of the package check.")
      .value("OK", pw::ReadSamplesResult::OK)
      .value("Repeated", pw::ReadSamplesResult::Repeated)
      .value("Error", pw::ReadSamplesResult::Error);

  // Both calls come before ProbelineDataCtx is bound in this module.
  pw::prepareDataContexts(m);
  pw::bindDecoderViews(m);

  // --- the parse-result queue ---------------------------------------------------------------------
  using Parsed = pw::ParseResultQueueObject;
  // The constructor maps any maxsize below 1 to 0, which the docstring defines as unbounded. For
  // example, maxsize=-5 stores 0 and maxsize=3 stores 3. put, get, task_done and join go through
  // pw helpers and run under Hold, while qsize, empty, full and maxsize read the native queue
  // directly.
  nb::class_<Parsed>(m, "ParseResultQueue",
                     "The bounded thread-safe FIFO between a data context's batching and its delivery, with the "
                     "operations of queue.Queue: an item is a list of encoded blocks (bytes). Handed to the pump, it "
                     "is used natively, without the interpreter lock, and holds the batches unencoded until Python "
                     "takes them out.")
      .def(
          "__init__",
          [](Parsed* q, nb::handle maxsize) {
            const int64_t size = corvix::py::toInt(maxsize, "maxsize");
            // Placement new is needed here because nanobind passes __init__ uninitialised storage
            // for the object.
            new (q) Parsed(size > 0 ? static_cast<size_t>(size) : 0);
          },
          "maxsize"_a.none() = 0, "A queue of at most maxsize items (below 1: no bound).")
      .def(
          "put", [](Parsed& q, nb::handle item, bool block, nb::handle timeout) { pw::parseQueuePut(q, item, block, timeout); },
          "item"_a.none(), "block"_a = true, "timeout"_a.none() = nb::none(), Hold(),
          "Appends the item, waiting for room as queue.Queue.put does (queue.Full).")
      .def(
          "put_nowait", [](Parsed& q, nb::handle item) { pw::parseQueuePut(q, item, false, nb::none()); }, "item"_a.none(),
          Hold(), "put(item, False).")
      .def(
          "get", [](Parsed& q, bool block, nb::handle timeout) { return pw::parseQueueGet(q, block, timeout); },
          "block"_a = true, "timeout"_a.none() = nb::none(), Hold(),
          "Takes the oldest item, waiting as queue.Queue.get does (queue.Empty).")
      .def("get_nowait", [](Parsed& q) { return pw::parseQueueGet(q, false, nb::none()); }, Hold(), "get(False).")
      .def("qsize", [](const Parsed& q) { return q.queue->size(); })
      .def("empty", [](const Parsed& q) { return q.queue->size() == 0; })
      .def("full", [](const Parsed& q) { return q.queue->full(); })
      .def_prop_ro("maxsize", [](const Parsed& q) { return q.queue->maxsize(); })
      .def("task_done", &pw::parseQueueTaskDone, "Marks one item taken as done (ValueError when every item is).")
      .def("join", &pw::parseQueueJoin, Hold(), "Waits until every item put has been marked done.");

  // --- ProbelineDataCtx -------------------------------------------------------------------------
  nb::class_<ProbelineDataCtx> cls(m, "ProbelineDataCtx", nb::type_slots(contextSlots), nb::is_weak_referenceable(),
                                   "One device's data context.");
  // These class attributes are copies made when the class is defined. The first five copy pw
  // constants, so changing the attributes from Python leaves those constants unchanged. The last
  // six are literals set only here.
  cls.attr("_LIVENESS_SILENCE_THRESHOLD") = pw::kLivenessSilenceThreshold;
  cls.attr("_LIVENESS_PROBE_MAX_FAILURES") = pw::kLivenessProbeMaxFailures;
  cls.attr("_LIVENESS_PROBE_FAIL_RETRY") = pw::kLivenessProbeFailRetry;
  cls.attr("_LIVENESS_PROBE_OK_BACKOFF") = pw::kLivenessProbeOkBackoff;
  cls.attr("_CMD_CHANNEL_MAX_FAILURES") = pw::kCmdChannelMaxFailures;
  cls.attr("WATCHDOG_INTERVAL") = 1.0;
  cls.attr("WATCHDOG_TIMEOUT") = 5.0;
  cls.attr("RAW_BUF_CLEAR_THRESHOLD") = 1500;
  cls.attr("ILLEGAL_JUMP_TIMEOUT") = 5.0;
  cls.attr("RECENT_CMD_FAILURE_WINDOW") = 30.0;
  cls.attr("RECONNECT_AFTER_DISCONNECT") = 3.0;

  cls.def(
      "__init__",
      [](Self s, nb::handle armVale, nb::handle deviceMac, nb::handle buf, nb::handle onReconnect) {
        // The constructor is given the Python handle as well as the storage, so the native context
        // knows its own Python object. on_reconnect_request defaults to None.
        new (s.p) ProbelineDataCtx(s.h, armVale, deviceMac, buf, onReconnect);
      },
      "armVale"_a.none(), "deviceMac"_a.none(), "buf"_a.none(), "on_reconnect_request"_a.none() = nb::none(), Hold());

  // Identity and link.
  objectField<&ProbelineDataCtx::armVale>(cls, "armVale");
  // Read-only: deviceMac is set only through the constructor and has no setter here.
  cls.def_prop_ro("deviceMac", [](const ProbelineDataCtx& c) { return c.state.deviceMac; });
  objectField<&ProbelineDataCtx::chipType>(cls, "_chip_type");
  flagField<&ProbelineDataCtx::isUniversalStream>(cls, "isUniversalStream");
  objectField<&ProbelineDataCtx::log>(cls, "_log");
  // The getter copies the shared pointer inside withState. In the setter, None leaves info empty,
  // which clears the record. Any other non-DeviceInfo value raises before withState is entered.
  // After the swap, the old record is held by info and released when the setter returns, outside
  // withState.
  cls.def_prop_rw(
      "_device_info",
      [](ProbelineDataCtx& c) { return c.withState([&] { return c.state.deviceInfo; }); },
      [](ProbelineDataCtx& c, nb::handle v) {
        std::shared_ptr<DeviceInfo> info;
        if (!v.is_none() && !nb::try_cast(v, info)) corvix::py::raiseArgumentType("_device_info", "DeviceInfo", v);
        c.withState([&] { std::swap(c.state.deviceInfo, info); });
      },
      anyValue);

  // Set-up state.
  cls.def_prop_rw(
      "featureMap", [](const ProbelineDataCtx& c) { return uint32_t(c.state.featureMap); },
      [](ProbelineDataCtx& c, nb::handle v) { c.state.featureMap = static_cast<uint32_t>(pw::toLowBits(v)); },
      anyValue);
  // toLowBits reduces the value before the cast to uint32_t. Unlike the flagField setters, writing
  // this property does not wake the pumps.
  cls.def_prop_rw(
      "notifyDataFlag", [](const ProbelineDataCtx& c) { return uint32_t(c.notifyDataFlag); },
      [](ProbelineDataCtx& c, nb::handle v) { c.notifyDataFlag = static_cast<uint32_t>(pw::toLowBits(v)); }, anyValue);
  // Both set-up flags go through flagField, so each write wakes any waiting pump. reset bypasses
  // these properties and so wakes nothing.
  flagField<&ProbelineDataCtx::isIniting>(cls, "_is_initing");
  flagField<&ProbelineDataCtx::initCompleted>(cls, "_init_completed");
  // This flag and isContainQAT6 live in state and are set directly. Unlike flagField properties,
  // writing them does not call wakePumps.
  cls.def_prop_rw(
      "isNewEMG", [](const ProbelineDataCtx& c) { return bool(c.state.isNewEMG); },
      [](ProbelineDataCtx& c, nb::handle v) { c.state.isNewEMG = pw::truth(v); }, anyValue);
  cls.def_prop_rw(
      "isContainQAT6", [](const ProbelineDataCtx& c) { return bool(c.state.isContainQAT6); },
      [](ProbelineDataCtx& c, nb::handle v) { c.state.isContainQAT6 = pw::truth(v); }, anyValue);
  // The getter turns the stored int into a PPGDataMode member through ppgModeMember.
  cls.def_prop_rw(
      "ppgModel", [](const ProbelineDataCtx& c) { return pw::ppgModeMember(c.ppgModel); },
      [](ProbelineDataCtx& c, nb::handle v) {
        const int64_t mode = corvix::py::toInt(v, "ppgModel");
        // The result is discarded: the call is made only for its check, before the assignment. If
        // it raises for an int that is no mode, ppgModel keeps its old value.
        pw::ppgModeMember(mode);
        c.ppgModel = static_cast<int>(mode);
      },
      anyValue);
  integerField<&ProbelineDataCtx::emgMaxSampleRate>(cls, "_emg_max_sample_rate");
  integerField<&ProbelineDataCtx::eegMaxSampleRate>(cls, "_eeg_max_sample_rate");
  integerField<&ProbelineDataCtx::ecgMaxSampleRate>(cls, "_ecg_max_sample_rate");
  objectField<&ProbelineDataCtx::eegSupportedSampleRates>(cls, "_eeg_supported_sample_rates");
  objectField<&ProbelineDataCtx::ecgSupportedSampleRates>(cls, "_ecg_supported_sample_rates");

  // Stream descriptors and per-channel values.
  cls.def_prop_rw(
      "sigFrames", [](nb::handle s) { return pw::sigframeSlots(s); },
      [](nb::handle s, nb::handle v) { pw::assignSigframes(s, v); }, anyValue,
      "The 14 stream descriptors, indexed by SigframeType.");
  // Follows the same pattern as _device_info: None clears the frame, any other non-Sigframe value
  // is refused before withState, and the previous frame is released after withState returns.
  cls.def_prop_rw(
      "_sigframe_imu", [](ProbelineDataCtx& c) { return c.withState([&] { return c.state.sigframeImu; }); },
      [](ProbelineDataCtx& c, nb::handle v) {
        std::shared_ptr<SigframeData> frame;
        if (!v.is_none() && !nb::try_cast(v, frame)) corvix::py::raiseArgumentType("_sigframe_imu", "Sigframe", v);
        c.withState([&] { std::swap(c.state.sigframeImu, frame); });
      },
      anyValue);
  cls.def_prop_ro(
      "_separate_motion_sigframes", [](nb::handle s) { return pw::separateMotionFrames(s); },
      "The accelerometer, gyroscope and Euler descriptors kept apart from the IMU stream's, by slot.");
  // The getter copies the vector inside withState and builds the Python list outside it. The
  // setter converts the whole iterable first, so a bad item leaves the stored data unchanged.
  // saturationData below works the same way.
  cls.def_prop_rw(
      "impedanceData", [](ProbelineDataCtx& c) { return toList(c.withState([&] { return c.state.impedanceData; })); },
      [](ProbelineDataCtx& c, nb::handle v) {
        std::vector<double> values = realList(v, "impedanceData");
        c.withState([&] { c.state.impedanceData.swap(values); });
      },
      anyValue);
  cls.def_prop_rw(
      "saturationData", [](ProbelineDataCtx& c) { return toList(c.withState([&] { return c.state.saturationData; })); },
      [](ProbelineDataCtx& c, nb::handle v) {
        std::vector<double> values = realList(v, "saturationData");
        c.withState([&] { c.state.saturationData.swap(values); });
      },
      anyValue);

  // Stream and filter switches.
  cls.def_prop_rw(
      "notify_map", [](const ProbelineDataCtx& c) { return c.notifyMap; },
      [](nb::handle s, nb::handle v) {
        // The setter goes through the handle, because makeSwitchMap needs the Python object. The
        // new map is stored first, and mirrorSwitches then runs on the stored map.
        ProbelineDataCtx& c = pw::ctxOf(s);
        c.notifyMap = pw::makeSwitchMap(s, v);
        c.mirrorSwitches();
      },
      anyValue);
  objectField<&ProbelineDataCtx::filterMap>(cls, "filter_map");

  // Raw input, buffers and pool.
  cls.def_prop_rw(
      "_rawDataBuffer", [](const ProbelineDataCtx& c) { return c.rawDataBuffer; },
      [](ProbelineDataCtx& c, nb::handle v) {
        // A pump that is waiting may be watching the old queue object, so it is woken to pick up
        // the one just stored.
        c.rawDataBuffer = nb::borrow(v);
        c.wakePumps();  // a waiting pump watches the queue it found
      },
      anyValue);
  cls.def_prop_ro("_concatDataBuffer", [](nb::handle s) { return pw::concatBuffer(s); },
                  "The pump's bytes not yet cut into frames (a live view).");
  objectField<&ProbelineDataCtx::objectPool>(cls, "_object_pool");
  cls.def_prop_ro("_pending_packages", [](nb::handle s) { return pw::pendingPackages(s); },
                  "Each stream's parked packages: descriptor to its pending list.");
  cls.def_prop_rw(
      "_on_data_callback", [](const ProbelineDataCtx& c) { return c.onDataCallback; },
      [](ProbelineDataCtx& c, nb::handle v) { pw::setDataCallback(c, v); }, anyValue);
  objectField<&ProbelineDataCtx::onErrorCallback>(cls, "_on_error_callback");
  // hasPumpTakenHook is kept equal to "the hook is not None". Setting pumpTakenHook by any other
  // route would let the two disagree.
  cls.def_prop_rw(
      "_pump_taken_hook", [](const ProbelineDataCtx& c) { return c.pumpTakenHook; },
      [](ProbelineDataCtx& c, nb::handle v) {
        c.pumpTakenHook = nb::borrow(v);
        c.hasPumpTakenHook = !v.is_none();
      },
      anyValue);

  // Streaming state and stream-start anchors.
  flagField<&ProbelineDataCtx::isRunning>(cls, "_is_running");
  // Setting true wakes the pumps. Setting false calls restoreLiveSettings on every false write,
  // including when the flag was already false.
  cls.def_prop_rw(
      "_is_data_transfering", [](const ProbelineDataCtx& c) { return bool(c.state.isDataTransfering); },
      [](ProbelineDataCtx& c, nb::handle v) {
        const bool on = pw::truth(v);
        c.state.isDataTransfering = on;
        if (on) c.wakePumps();
        // A replay into a connected device's context gives the flag back when it ends.
        if (!on) c.restoreLiveSettings();
      },
      anyValue);
  // A read-only view of the same state flag, so the public name has no side effects.
  cls.def_prop_ro("isDataTransfering", [](const ProbelineDataCtx& c) { return bool(c.state.isDataTransfering); });
  // The millisecond anchor is a context member, while the seconds anchor and the first delay live
  // in state. All three are set without withState.
  integerField<&ProbelineDataCtx::streamStartTsMs>(cls, "_stream_start_ts_ms");
  cls.def_prop_rw(
      "_stream_start_ts_sec", [](const ProbelineDataCtx& c) { return double(c.state.streamStartTsSec); },
      [](ProbelineDataCtx& c, nb::handle v) { c.state.streamStartTsSec = corvix::py::toDouble(v, "_stream_start_ts_sec"); },
      anyValue);
  cls.def_prop_rw(
      "_stream_first_delay_ms", [](const ProbelineDataCtx& c) { return int64_t(c.state.streamFirstDelayMs); },
      [](ProbelineDataCtx& c, nb::handle v) { c.state.streamFirstDelayMs = corvix::py::toInt(v, "_stream_first_delay_ms"); },
      anyValue);
  integerField<&ProbelineDataCtx::publishedSigframeMsgs>(cls, "_published_sigframe_msgs");
  cls.def_prop_ro("_stream_serial", [](const ProbelineDataCtx& c) { return int64_t(c.streamSerial); },
                  "The number of the stream the context decodes now.");
  cls.def_prop_ro("_delivered_stream", [](const ProbelineDataCtx& c) { return int64_t(c.deliveredStream); },
                  "The number of the stream whose batches the data callback is given now.");

  // Watchdog and liveness state.
  objectField<&ProbelineDataCtx::watchdogStopEvent>(cls, "_watchdog_stop_event");
  // The thread and stop-event objects are stored unchecked. The native watchdog functions below
  // work with what is stored here.
  objectField<&ProbelineDataCtx::watchdogThread>(cls, "_watchdog_thread");
  realField<&ProbelineDataCtx::lastProgressTime>(cls, "_last_progress_time");
  // None clears the start time through setIllegalJumpStartTime. Any other value must convert to a
  // float.
  cls.def_prop_rw(
      "_illegal_jump_start_time", [](const ProbelineDataCtx& c) { return optionalTime(c.state.illegalJumpStartTime()); },
      [](ProbelineDataCtx& c, nb::handle v) {
        c.state.setIllegalJumpStartTime(optionalTime(v, "_illegal_jump_start_time"));
      },
      anyValue);
  flagField<&ProbelineDataCtx::isRestartingStream>(cls, "_is_restarting_stream");
  flagField<&ProbelineDataCtx::livenessProbeInFlight>(cls, "_liveness_probe_in_flight");
  integerField<&ProbelineDataCtx::livenessProbeFailures>(cls, "_liveness_probe_failures");
  realField<&ProbelineDataCtx::livenessProbeBackoffUntil>(cls, "_liveness_probe_backoff_until");
  flagField<&ProbelineDataCtx::halfDeadDisconnecting>(cls, "_half_dead_disconnecting");
  integerField<&ProbelineDataCtx::cmdChannelFailures>(cls, "_cmd_channel_failures");
  // Follows the same None-or-float rule, going through the member's own get and set.
  cls.def_prop_rw(
      "_disconnected_start_time", [](const ProbelineDataCtx& c) { return optionalTime(c.disconnectedStartTime.get()); },
      [](ProbelineDataCtx& c, nb::handle v) { c.disconnectedStartTime.set(optionalTime(v, "_disconnected_start_time")); },
      anyValue);
  flagField<&ProbelineDataCtx::reconnectRequested>(cls, "_reconnect_requested");

  // Capture export and owner callbacks.
  flagField<&ProbelineDataCtx::dataLogEnabled>(cls, "_data_log_enabled");
  // Stored unchecked, like every objectField property, so a path of any type is accepted here.
  objectField<&ProbelineDataCtx::dataLogPath>(cls, "_data_log_path");
  objectField<&ProbelineDataCtx::onDeviceInfoChanged>(cls, "on_device_info_changed");
  objectField<&ProbelineDataCtx::onReconnectRequest>(cls, "_on_reconnect_request");

  // --- life ------------------------------------------------------------------------------------
  cls.def("close", [](Self s) { pw::closeContext(self(s)); }, Hold(),
          "Ends the context's work: pumps stop, the capture file is finished, the watchdog ends.");
  // Each of these entry points passes the Python-level context to its pw function and runs under
  // Hold.
  cls.def("_finalize_bin_export", [](Self s) { pw::finalizeBinExport(self(s)); }, Hold());
  cls.def("_stop_watchdog_thread", [](Self s) { pw::stopWatchdogThread(self(s)); }, Hold());
  // The loop is given a weakref.ref to the context instead of the context itself, so the running
  // thread does not keep the context alive. That weak reference is what nb::is_weak_referenceable
  // on the class makes possible.
  cls.def("_watchdog_loop",
          [](Self s) { pw::watchdogLoop(nb::module_::import_("weakref").attr("ref")(self(s))); }, Hold(),
          "The watchdog thread's body: a check about once a second until the stop event is set.");
  cls.def("_watchdog_cycle", [](Self s) { pw::watchdogCycle(self(s)); }, Hold(),
          "One check of the watchdog, about once a second while the context is open.");
  cls.def("clear", [](ProbelineDataCtx& c) { c.clear(); }, Hold(),
          "Empties all collected data and queued input and restarts every stream's package tracking.");
  // The order is: the flag word is zeroed, then initCompleted is cleared by direct assignment, so
  // no pump is woken, and then clear() empties the data. After this, hasInit() returns False.
  cls.def("reset",
          [](ProbelineDataCtx& c) {
            c.notifyDataFlag = 0;
            c.initCompleted = false;
            c.clear();
          },
          Hold(), "Forgets the set-up result and all collected data.");
  cls.def("hasInit", [](const ProbelineDataCtx& c) { return bool(c.initCompleted); });
  cls.def("getChipType", [](const ProbelineDataCtx& c) { return c.chipType; });

  // --- replay configuration -------------------------------------------------------------------
  cls.def("dump_replay_config", [](Self s) { return pw::dumpReplayConfig(self(s)); }, Hold(),
          "The map that describes the device and its streams, for a recording.");
  // The config is passed through as a Python object, so checking it is left to loadReplayConfig.
  cls.def("load_replay_config", [](Self s, nb::handle config) { pw::loadReplayConfig(self(s), config); },
          "config"_a.none(), Hold(), "Decodes as the recording's configuration says.");
  cls.def("_restore_live_config", [](Self s) { return pw::restoreLiveConfig(self(s)); }, Hold(),
          "After a replay into a connected device's context: its own settings again.");
  cls.def("_begin_replay_stream", [](Self s) { pw::beginReplayStream(self(s)); }, Hold(),
          "A replay into a connected device's context that does not stream: a stream of its own, "
          "which decodes and delivers nothing the device's last stream left.");

  // --- the set-up -----------------------------------------------------------------------------
  cls.def("_buildNotifyDataFlag", [](ProbelineDataCtx& c) { pw::buildNotifyDataFlag(c); });
  // There are fourteen feature tests. AVD_FEAT_ADS is in FeatureMaps but gets no has* method.
  // hasMagAngle tests AVD_FEAT_MAGANG.
  const std::pair<const char*, FeatureMaps> tests[] = {
      {"hasGEST", FeatureMaps::AVD_FEAT_GEST},      {"hasEMG", FeatureMaps::AVD_FEAT_EMG},
      {"hasEEG", FeatureMaps::AVD_FEAT_EEG},        {"hasECG", FeatureMaps::AVD_FEAT_ECG},
      {"hasImpedance", FeatureMaps::AVD_FEAT_IMPEDANCE}, {"hasIMU", FeatureMaps::AVD_FEAT_IMU},
      {"hasBrth", FeatureMaps::AVD_FEAT_BRTH},      {"hasMagAngle", FeatureMaps::AVD_FEAT_MAGANG},
      {"hasConcatBLE", FeatureMaps::AVD_FEAT_CONCAT_BLE}, {"hasPPG", FeatureMaps::AVD_FEAT_PPG},
      {"hasEuler", FeatureMaps::AVD_FEAT_EULER},    {"hasQuat", FeatureMaps::AVD_FEAT_QUAT},
      {"hasAcc", FeatureMaps::AVD_FEAT_ACC},        {"hasGyro", FeatureMaps::AVD_FEAT_GYRO},
  };
  // Each method captures its own feature value, so all fourteen lambdas can share one body.
  for (const auto& [name, feature] : tests)
    cls.def(name, [feature](const ProbelineDataCtx& c) { return c.hasFeature(feature); });

  // There are thirteen per-stream set-up methods. Their packageCount goes through packageCountOf,
  // so unlike init and _init_once it is not checked against the batch-size range here.
  const std::pair<const char*, SetupStep> steps[] = {
      {"initEMG", SetupStep::EMG},          {"initGesture", SetupStep::Gesture},
      {"initEEG", SetupStep::EEG},          {"initECG", SetupStep::ECG},
      {"initImpedance", SetupStep::Impedance}, {"initPPG", SetupStep::PPG},
      {"initIMU", SetupStep::IMU},          {"initEuler", SetupStep::Euler},
      {"initArmvaleQuat", SetupStep::ArmvaleQuat}, {"initArmvaleAcc", SetupStep::ArmvaleAcc},
      {"initArmvaleGyro", SetupStep::ArmvaleGyro}, {"initBrth", SetupStep::Brth},
      {"initMagAngle", SetupStep::MagAngle},
  };
  // Each step's lambda captures its SetupStep by value and returns runSetupStep's outcome
  // converted to a native Python value.
  for (const auto& [name, step] : steps)
    cls.def(
        name,
        [step](Self s, nb::handle packageCount) {
          return pw::runSetupStep(self(s), step, packageCountOf(packageCount)).toNativePython();
        },
        "packageCount"_a.none());
  cls.def("get_eeg_sample_rate_options", [](ProbelineDataCtx& c) { return pw::eegSampleRateOptions(c); }, Hold());
  cls.def("get_eeg_sample_rate", [](ProbelineDataCtx& c) { return pw::eegSampleRate(c); }, Hold());
  cls.def(
      "set_eeg_sample_rate",
      [](Self s, nb::handle rate) {
        // The rate must convert to an integer before setEegSampleRate is called. Whether the rate
        // is supported is left to that function.
        return pw::setEegSampleRate(self(s), corvix::py::toInt(rate, "rate")).toNativePython();
      },
      "rate"_a.none());
  cls.def(
      "initDataTransfer",
      [](Self s, nb::handle isGetFeature) {
        // isGetFeature is any value reduced with pw::truth, so 0, None and an empty string all
        // count as false.
        return pw::initDataTransfer(self(s), pw::truth(isGetFeature)).toNativePython();
      },
      "isGetFeature"_a.none());
  cls.def("fetchDeviceInfo", [](Self s) { return pw::fetchDeviceInfo(self(s)).toNativePython(); });
  cls.def(
      "init",
      [](Self s, nb::handle packageCount) { return pw::init(self(s), setupPackageCountOf(packageCount)).toNativePython(); },
      "packageCount"_a.none());
  cls.def(
      "_init_once",
      [](Self s, nb::handle packageCount) {
        return pw::initOnce(self(s), setupPackageCountOf(packageCount)).toNativePython();
      },
      "packageCount"_a.none());

  // --- stream control, hooks and filters ---------------------------------------------------------
  cls.def(
      "_note_stream_start_ts",
      [](ProbelineDataCtx& c, nb::handle ts, nb::handle wall) {
        // If wall_ms is None, wallMs stays empty and noteStreamStartTs gets no wall-clock time.
        // ts_ms must always convert to an integer.
        std::optional<int64_t> wallMs;
        if (!wall.is_none()) wallMs = corvix::py::toInt(wall, "wall_ms");
        pw::noteStreamStartTs(c, corvix::py::toInt(ts, "ts_ms"), wallMs);
      },
      "ts_ms"_a.none(), "wall_ms"_a.none() = nb::none(), Hold());
  cls.def(
      "_note_first_packet_delay",
      [](ProbelineDataCtx& c, nb::handle delay) {
        // Writes the same state field as the _stream_first_delay_ms property, without withState.
        c.state.streamFirstDelayMs = corvix::py::toInt(delay, "delay_ms");
      },
      "delay_ms"_a.none());
  // sync_gate defaults to None and is passed through unchanged. start_streaming and stop_streaming
  // are bound without Hold, unlike most methods here.
  cls.def(
      "start_streaming",
      [](Self s, nb::object gate) { return pw::startStreaming(self(s), gate).toNativePython(); },
      "sync_gate"_a.none() = nb::none());
  cls.def(
      "stop_streaming", [](Self s, nb::object gate) { return pw::stopStreaming(self(s), gate).toNativePython(); },
      "sync_gate"_a.none() = nb::none());
  cls.def(
      "setFilter",
      [](Self s, nb::object filter, nb::object value) {
        // Both the filter and the value are passed through as Python objects, so checking them is
        // left to setFilter.
        return pw::setFilter(self(s), filter, value).toNativePython();
      },
      "filter"_a.none(), "value"_a.none());

  // --- the data pump ---------------------------------------------------------------------------------
  nb::class_<pw::PumpPass>(m, "_PumpPass",
                           nb::type_slots(corvix::py::Referents<pw::PumpPass, &pw::PumpPass::context,
                                                                &pw::PumpPass::buf, &pw::PumpPass::onError,
                                                                &pw::PumpPass::loop, &pw::PumpPass::outcome,
                                                                &pw::PumpPass::timer>::slots))
      .def("__call__", &pw::PumpPass::fire, "timer"_a = false, Hold(),
           "The pump's next step, run by its pause's timer (`timer`) or its doorbell.");
  // Like _PumpPass, this type uses Referents slots, here to let the cyclic collector see the owner
  // it holds.
  nb::class_<pw::NativeDataCallback>(
      m, "_NativeDataCallback",
      nb::type_slots(corvix::py::Referents<pw::NativeDataCallback, &pw::NativeDataCallback::owner>::slots),
      "A data callback of native code, to which delivery hands the blocks without Python objects.")
      .def("__call__", &pw::NativeDataCallback::call, "blocks"_a.none(), Hold(), "Takes a list of blocks.");
  // Builds one lambda body for both pumps, differing only in the universal flag. A None buf raises
  // a type error before processData is called, while on_data and on_error are passed through
  // unchecked.
  const auto pump = [](bool universal) {
    return [universal](Self s, nb::object buf, nb::object onData, nb::object onError) {
      if (buf.is_none()) corvix::py::raiseArgumentType("buf", "queue", buf);
      return pw::processData(self(s), buf, onData, onError, universal).toNativePython();
    };
  };
  cls.def("_process_data", pump(false), "buf"_a.none(), "on_data_callback"_a.none(),
          "on_error_callback"_a.none() = nb::none(),
          "The pump of a device without the universal stream: one package per notification, or concatenated "
          "frames; runs until the context is closed.");
  cls.def("_processUniversalData", pump(true), "buf"_a.none(), "on_data_callback"_a.none(),
          "on_error_callback"_a.none() = nb::none(),
          "The pump of a universal-stream device: data and answer frames; runs until the context is closed.");
  // buf is the queue to take from. The return value is true only when an item was there to hand
  // over.
  cls.def("_drain_parsed_one", [](Self s, nb::handle buf) { return pw::drainParsedOne(self(s), buf); }, "buf"_a.none(),
          Hold(), "Hands the oldest queued item to the data callback; true when there was one.");
  cls.def("_deliver_held", [](Self s) { pw::deliverHeld(self(s)); }, Hold(),
          "Hands what every stream holds short of a whole batch to the data callback, as one batch per stream.");
  cls.def("sendSigframe", [](Self s, nb::handle frame, nb::handle buf) { pw::sendSigframe(self(s), frame, buf); },
          "sigFrame"_a.none(), "buf"_a.none(), Hold(),
          "Queues the descriptor's whole batches as one item; the rest stays in the descriptor.");

  // --- the link watchdog ---------------------------------------------------------------------------
  cls.def("_restart_streaming", [](Self s) { return pw::restartStreaming(self(s)).toNativePython(); });
  // silence_elapsed must convert to a float before the probe check is made.
  cls.def(
      "_check_liveness_probe",
      [](Self s, nb::handle silence) {
        pw::checkLivenessProbe(self(s), corvix::py::toDouble(silence, "silence_elapsed"));
      },
      "silence_elapsed"_a.none(), Hold());
  cls.def("_liveness_probe", [](Self s) { return pw::livenessProbe(self(s)).toNativePython(); });
  // ok is reduced with pw::truth, so any value counts as success or failure.
  cls.def(
      "note_command_channel_result", [](Self s, nb::handle ok) { pw::noteCommandChannelResult(self(s), pw::truth(ok)); },
      "ok"_a.none(), Hold(), "The outcome of one command exchange with the device (the battery polling's).");
  cls.def(
      "_force_half_dead_disconnect",
      [](Self s, nb::handle reason) {
        // PyUnicode_Check also accepts str subclasses. Every other type, None included, is refused
        // before forceHalfDeadDisconnect is called.
        if (!PyUnicode_Check(reason.ptr())) corvix::py::raiseArgumentType("reason", "str", reason);
        return pw::forceHalfDeadDisconnect(self(s), nb::borrow<nb::str>(reason)).toNativePython();
      },
      "reason"_a.none());

  // --- the decoder's operations -------------------------------------------------------------------
  pw::bindDecoderOperations(cls);
}
