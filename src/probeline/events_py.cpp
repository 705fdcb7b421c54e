// The device object's event half: the intake of worker messages, the state machine, the
// streaming flag with its data epoch, and the dispatch of the application's callbacks.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "armvale/capture_export.h"
#include "peerstub/device_records_py.h"
#include "probeline/probeline_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "sigframe/sigframe_data.h"
#include "tapewright/record_reader.h"
#include "tapewright/record_writer.h"

using namespace nanobind::literals;

namespace corvix::probeline {
namespace {

nb::object messageEntry(nb::handle msg, const char* key) {
  PyObject* value = PyDict_GetItemString(msg.ptr(), key);
  return value ? nb::borrow(value) : nb::none();
}

const char* typeName(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

void dropMalformed(const Probeline& p, const std::string& type, const std::string& why) {
  p.logger().warning("dropped a malformed " + type + " message: " + why + ": " + p.macText);
}

bool isInteger(nb::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

void onStateChangedMessage(nb::object self, nb::handle msg) {
  Probeline& p = probelineOf(self);
  nb::object name = messageEntry(msg, "state");
  if (!name.is_none() && !PyUnicode_Check(name.ptr()))
    return dropMalformed(p, "state_changed", std::string("state is ") + typeName(name) + ", not a text");
  std::optional<DeviceStateEx> state;
  if (!name.is_none()) state = stateNamed(py::text(name));
  setDeviceState(self, state.value_or(p.state()));
}

void onPowerChangedMessage(nb::object self, nb::handle msg) {
  Probeline& p = probelineOf(self);
  nb::object reading = messageEntry(msg, "power");
  int64_t level = -1;
  if (!reading.is_none()) {
    int overflow = 0;
    if (isInteger(reading)) level = PyLong_AsLongLongAndOverflow(reading.ptr(), &overflow);
    if (!isInteger(reading) || overflow != 0)
      return dropMalformed(p, "power_changed", "power is " + py::text(nb::repr(reading)) +
                                                   ", not a battery level");
  }
  if (level < 0) {
    p.logger().debug("invalid battery reading ignored: " + p.macText);
    return;
  }
  if (takesBatteryReading(p.power.load(), level)) p.power = level;
  const int64_t held = p.power.load();
  p.logger().debug("onPowerChanged triggered: " + p.macText + " power=" + std::to_string(held));
  submitCallback(self, p.onPowerChanged, nb::make_tuple(self, held), nb::none(), "", std::nullopt);
}

// A callback's task, made and not yet handed to its pool.
struct PreparedTask {
  nb::object pool;
  nb::object task;
  std::optional<DataDelivery::Ticket> ticket;  // a data task's
};

// A data task's blocks, and their samples per channel.
struct DataSize {
  int64_t blocks = 0;
  int64_t samples = 0;
};

std::optional<PreparedTask> prepareTask(nb::handle self, nb::handle callback, nb::tuple args, nb::handle executor,
                                        std::string errorMessage, std::optional<int64_t> epoch,
                                        std::optional<DataSize> data);
void submitPrepared(Probeline& p, PreparedTask& prepared);

// The size of a data message's list of blocks; an entry that is no block counts as a block
// without samples.
DataSize sizeOf(nb::handle data) {
  DataSize size;
  if (data.is_none()) return size;
  size.blocks = PyList_GET_SIZE(data.ptr());
  for (nb::handle entry : data) {
    SigframeData* block = nullptr;
    if (!nb::try_cast(entry, block) || !block) continue;
    const std::vector<SharedChannel>& channels = block->channelSamples.channels;
    if (!channels.empty() && channels.front()) size.samples += static_cast<int64_t>(channels.front()->size());
  }
  return size;
}

// The data callback's task for blocks taken in while the device streams, unless they are of
// a stream that ended before the last start.
std::optional<PreparedTask> prepareData(nb::handle self, nb::handle stream, nb::handle data) {
  Probeline& p = probelineOf(self);
  if (!p.isDataTransfering) return std::nullopt;
  const int64_t started = p.startedStream.load();
  if (started >= 0 && !stream.is_none() && nb::cast<int64_t>(stream) < started) return std::nullopt;
  return prepareTask(self, p.onDataCallback, nb::make_tuple(self, data), p.dataCallbackExecutor,
                     "Error occurred while processing sensor data", p.dataCallbackEpoch.load(), sizeOf(data));
}

void deliverData(nb::handle self, nb::handle stream, nb::handle data) {
  std::optional<PreparedTask> task = prepareData(self, stream, data);
  if (task) submitPrepared(probelineOf(self), *task);
}

void onSigframeMessage(nb::object self, nb::handle msg) {
  Probeline& p = probelineOf(self);
  std::optional<PreparedTask> task;
  {
    // Counted once its task is in the delivery account and before the task can run:
    // whoever sees the count waits for that task, and the task sees the count.
    struct TakenIn {
      Probeline& p;
      ~TakenIn() { ++p.receivedSigframeMsgs; }
    } takenIn{p};
    if (!p.isDataTransfering && p.startsPending.load() == 0) return;
    nb::object data = messageEntry(msg, "data");
    if (!data.is_none() && !PyList_Check(data.ptr()))
      return dropMalformed(p, "sigframe", std::string("data is ") + typeName(data) + ", not a list");
    nb::object stream = messageEntry(msg, "stream");
    if (!stream.is_none() && !streamNumber(stream))
      return dropMalformed(p, "sigframe", "stream is " + py::text(nb::repr(stream)) + ", not a stream number");
    // Kept in arrival order until the start's outcome is applied; no code of the interpreter
    // runs between the test and the append, so the hand-over cannot pass a message by.
    if (p.startsPending.load() > 0) {
      if (!p.heldData.is_valid() || p.heldData.is_none()) p.heldData = nb::list();
      if (PyList_Append(p.heldData.ptr(), nb::make_tuple(stream, data).ptr()) != 0) throw nb::python_error();
      return;
    }
    task = prepareData(self, stream, data);
  }
  if (task) submitPrepared(p, *task);
}

void onErrorMessage(nb::object self, nb::handle msg) {
  Probeline& p = probelineOf(self);
  nb::object message = messageEntry(msg, "message");
  if (message.is_none()) message = nb::str("");
  if (!PyUnicode_Check(message.ptr()))
    return dropMalformed(p, "error", std::string("message is ") + typeName(message) + ", not a text");
  p.logger().debug("onErrorCallback triggered: " + p.macText + " message=" + py::text(message));
  submitCallback(self, p.onErrorCallback, nb::make_tuple(self, message), nb::none(),
                 "Error occurred while processing error message", std::nullopt);
}

void onChipTypeMessage(nb::object self, nb::handle msg) {
  Probeline& p = probelineOf(self);
  nb::object value = messageEntry(msg, "chip_type");
  nb::object chipTypes = nb::module_::import_("sensor.peerstub").attr("BLEChipType");
  if (value.is_none()) {
    p.chipType = chipTypes.attr("Unknown");
    return;
  }
  if (isInteger(value)) {
    try {
      p.chipType = chipTypes(value);
      return;
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  dropMalformed(p, "chip_type", "chip_type " + py::text(nb::repr(value)) + " names no chip type");
}

void onDeviceInfoUpdateMessage(nb::object self, nb::handle msg) {
  Probeline& p = probelineOf(self);
  nb::object fields = messageEntry(msg, "fields");
  if (fields.is_none()) return;
  if (!PyDict_Check(fields.ptr()))
    return dropMalformed(p, "device_info_update", std::string("fields is ") + typeName(fields) + ", not a map");
  if (nb::len(fields) == 0) return;
  if (p.deviceInfo.is_none()) p.deviceInfo = nb::module_::import_("sensor.peerstub").attr("DeviceInfo")();
  DeviceInfo& record = nb::cast<DeviceInfo&>(p.deviceInfo);

  // Applied to a copy first: a value of the wrong kind drops the whole message, so the
  // record never holds half an update.
  DeviceInfo updated = record;
  nb::dict applied;
  for (auto [name, value] : nb::borrow<nb::dict>(fields)) {
    if (!PyUnicode_Check(name.ptr())) continue;
    const std::string fieldName = py::text(name);
    for (const DeviceInfoField& field : kDeviceInfoFields) {
      if (fieldName != field.name) continue;
      try {
        setDeviceInfoField(updated, field, value);
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
        return dropMalformed(p, "device_info_update", errorTextOf(e));
      }
      applied[name] = value;
      break;
    }
  }
  if (nb::len(applied) == 0) return;
  record = updated;
  p.logger().debug("onDeviceInfoUpdate triggered: " + p.macText + " " + py::text(nb::repr(applied)));
  submitCallback(self, p.onDeviceInfoUpdate, nb::make_tuple(self, p.deviceInfo), nb::none(),
                 "Error occurred while processing device info update", std::nullopt);
}

void onCaptureMessage(nb::object self, nb::handle msg) {
  Probeline& p = probelineOf(self);
  nb::object path = messageEntry(msg, "path");
  if (!path.is_none() && !PyUnicode_Check(path.ptr()))
    return dropMalformed(p, "capture", std::string("path is ") + typeName(path) + ", not a text");
  p.workerCapture = path;
}

// The export path the device asked for, as its stream stop in the worker uses it: None when
// it asked for none or turned it off.
nb::object requestedExport(const Probeline& p) {
  PyObject* value = PyDict_GetItemString(p.savedParams.ptr(), "DEBUG_BLE_DATA_PATH");  // borrowed
  if (value == nullptr || !PyUnicode_Check(value) || PyUnicode_GET_LENGTH(value) == 0 ||
      PyUnicode_CompareWithASCIIString(value, "False") == 0)
    return nb::none();
  return nb::borrow(value);
}

}  // namespace

nb::object takeWorkerCapture(nb::handle self) { return std::exchange(probelineOf(self).workerCapture, nb::none()); }

namespace {

// Where the worker makes its capture files.
std::vector<std::string> temporaryDirectories() {
  return {py::fileSystemPath(nb::module_::import_("tempfile").attr("gettempdir")(), "tempdir"),
          tapewright::systemTemporaryDirectory()};
}

// The path is another process's word: only a capture file made for the device, where the
// worker makes them, is read, removed, or has its export undone.
bool ownCapture(const Probeline& p, const std::string& captured, const std::vector<std::string>& temporary) {
  struct stat status {};
  return ::lstat(captured.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         armvale::namesCaptureOf(captured, p.macText, temporary);
}

}  // namespace

std::string undoExportOfEndedWorker(nb::handle self, nb::handle capture) {
  if (capture.is_none()) return {};
  const Probeline& p = probelineOf(self);
  nb::object target = requestedExport(p);
  if (target.is_none()) return {};
  const std::string captured = py::fileSystemPath(capture, "capture");
  const std::string targetPath = py::fileSystemPath(target, "export path");
  const std::vector<std::string> temporary = temporaryDirectories();
  py::InterpreterUnlocked unlocked;
  if (!ownCapture(p, captured, temporary)) return {};
  return armvale::undoInterruptedExport(captured, targetPath);
}

void keepCaptureOfEndedWorker(nb::handle self, nb::handle capture, const std::string& undoFailure) {
  if (capture.is_none()) return;
  const Probeline& p = probelineOf(self);
  const std::string captured = py::fileSystemPath(capture, "capture");
  nb::object target = requestedExport(p);
  const std::string targetPath = target.is_none() ? std::string() : py::fileSystemPath(target, "export path");
  const std::vector<std::string> temporary = temporaryDirectories();
  const std::string note = armvale::exportNotePath(captured);
  struct stat status {};
  bool own = false;
  armvale::ExportOutcome outcome;
  {
    py::InterpreterUnlocked unlocked;
    // Gone already: the worker finalized it just before it ended, perhaps leaving the note
    // of its export.
    if (::lstat(captured.c_str(), &status) != 0) {
      if (armvale::namesCaptureOf(captured, p.macText, temporary)) ::unlink(note.c_str());
      return;
    }
    own = ownCapture(p, captured, temporary);
    if (own && !target.is_none() && undoFailure.empty()) {
      // A record the killed writer left cut short would hide every recording appended to
      // the target later: only whole records go.
      uint64_t whole = UINT64_MAX;
      try {
        whole = tapewright::wholeRecordsLength(tapewright::FileSource::open(captured));
      } catch (const std::exception&) {
        // The export's own open or read says what failed.
      }
      outcome = armvale::exportCapture(captured, targetPath, whole);
    }
  }
  if (!own) {
    p.logger().warning("The worker ended naming " + py::text(capture) +
                       " as the device's capture, which is no capture file the kit made for it: left alone");
    return;
  }
  if (!target.is_none()) {
    if (!outcome.exported) {
      p.logger().error("The worker ended during a recording, and its export to " + py::text(target) +
                       " failed: " + (undoFailure.empty() ? outcome.error : undoFailure) +
                       "; the recording is kept in " + py::text(capture));
      return;
    }
    p.logger().warning("The worker ended during a recording: " + py::text(capture) +
                       (outcome.appended ? " appended to " : " exported to ") + py::text(target));
  }
  // Errors here are ignored, as after an export by the worker. The note goes last: the
  // capture without it would be exported once more.
  ::unlink(captured.c_str());
  ::unlink(note.c_str());
}

nb::object stateObject(DeviceStateEx state) { return nb::cast(state); }

void onSubprocessMessage(nb::object self, nb::handle msg) {
  if (!PyDict_Check(msg.ptr())) py::raiseArgumentType("msg", "dict", msg);
  nb::object type = messageEntry(msg, "type");
  if (!PyUnicode_Check(type.ptr())) return;
  const std::string name = py::text(type);
  if (name == "state_changed")
    onStateChangedMessage(self, msg);
  else if (name == "power_changed")
    onPowerChangedMessage(self, msg);
  else if (name == "sigframe")
    onSigframeMessage(self, msg);
  else if (name == "error")
    onErrorMessage(self, msg);
  else if (name == "chip_type")
    onChipTypeMessage(self, msg);
  else if (name == "device_info_update")
    onDeviceInfoUpdateMessage(self, msg);
  else if (name == "capture")
    onCaptureMessage(self, msg);
}

void setDeviceState(nb::object self, DeviceStateEx newState) {
  Probeline& p = probelineOf(self);
  if (newState == p.state()) return;
  if (newState == DeviceStateEx::Disconnected && p.isDataTransfering && p.autoReconnect) p.resumePending = true;
  p.deviceState = static_cast<int>(newState);
  ++p.stateChanges;
  if (newState == DeviceStateEx::Disconnected) {
    p.hasInited = false;
    setDataTransfering(self, false);
  }
  nb::object callback = p.onStateChanged;
  if (!callback.is_none()) {
    p.logger().debug("onStateChanged triggered: " + p.macText + " state=" + stateText(newState));
    try {
      callback(self, stateObject(newState));
    } catch (nb::python_error& e) {
      // The change stands and its operation goes on, as after a data callback's failure: a
      // raise would end a connect half-way, or a worker event's handling, for good.
      if (!e.matches(PyExc_Exception)) throw;
      p.logger().exception("Error occurred while processing state change: " + errorTextOf(e), py::exceptionOf(e));
    }
  }
  if (newState == DeviceStateEx::Ready) maybeStartRecovery(self);
}

void onWorkerGone(nb::object self, std::optional<uint64_t> changesAtNotice) {
  Probeline& p = probelineOf(self);
  // Between the look and the change no Python code runs, so no other thread can link the
  // device in between.
  if (changesAtNotice && p.stateChanges.load() != *changesAtNotice) return;
  // Taken out now and cancelled after the change, whatever the state callback raises:
  // cancelling runs Python code, which would open the gap above.
  struct CancelledAfter {
    nb::object timer;
    ~CancelledAfter() {
      if (timer.is_none()) return;
      try {
        timer.attr("cancel")();
      } catch (nb::python_error& error) {
        error.discard_as_unraisable("cancelling a device's recovery check");
      }
    }
  } stuckCheck{std::exchange(p.recoveryStuckTimer, nb::none())};
  // The change marks a flowing stream to be resumed; here there is nothing to resume it on.
  struct NothingToResume {
    Probeline& p;
    ~NothingToResume() { p.resumePending = false; }
  } nothingToResume{p};
  setDeviceState(self, DeviceStateEx::Disconnected);
}

void setDataTransfering(nb::object self, bool transferring) {
  Probeline& p = probelineOf(self);
  if (p.isDataTransfering.exchange(transferring) == transferring) return;
  // Until a start names its stream, data are not judged by number (a replay's are no start's).
  p.startedStream = -1;
  p.logger().debug("onDataTransferStateChange triggered: " + p.macText +
                   " isTransferring=" + (transferring ? "True" : "False"));
  submitCallback(self, p.onDataTransferStateChange, nb::make_tuple(self, transferring), nb::none(),
                 "Error occurred while processing data transfer state change", std::nullopt);
}

std::optional<int64_t> streamNumber(nb::handle value) {
  if (!isInteger(value)) return std::nullopt;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || number < 0) return std::nullopt;
  return number;
}

void applyStartNotificationSuccess(nb::object self, std::optional<int64_t> stream) {
  Probeline& p = probelineOf(self);
  setDataTransfering(self, true);
  ++p.dataCallbackEpoch;
  p.startedStream = stream.value_or(-1);
  p.resumePending = false;
}

void beginStartRequest(Probeline& p) { ++p.startsPending; }

namespace {

// A hand-over interrupted at `next` (a KeyboardInterrupt in the pool's submit) still ends its
// start, or every later block would be kept for good. What it had not handed on stays kept,
// ahead of what came meanwhile, for a start begun meanwhile; with none left, it is dropped and
// said so.
void keepOrDropAfterInterrupt(Probeline& p, nb::handle kept, Py_ssize_t next) {
  nb::object rest = nb::steal(PyList_GetSlice(kept.ptr(), next, PyList_GET_SIZE(kept.ptr())));
  nb::object meanwhile = p.heldData;
  if (rest.is_valid() && meanwhile.is_valid() && !meanwhile.is_none())
    PyList_SetSlice(rest.ptr(), PyList_GET_SIZE(rest.ptr()), PyList_GET_SIZE(rest.ptr()), meanwhile.ptr());
  if (--p.startsPending > 0 && rest.is_valid()) {
    p.heldData = rest;
    return;
  }
  p.heldData = nb::none();
  const Py_ssize_t dropped = rest.is_valid() ? PyList_GET_SIZE(rest.ptr()) : 0;
  p.logger().warning("data messages kept during a start dropped, their hand-over interrupted: " +
                     std::to_string(dropped) + ": " + p.macText);
}

}  // namespace

void endStartRequest(nb::object self) {
  Probeline& p = probelineOf(self);
  // What the intake keeps meanwhile is taken in later rounds, behind what was kept before;
  // the intake delivers by itself only once nothing is left kept. A start begun during a
  // round keeps the rest for its own outcome. Each test and change runs with no Python code
  // in between.
  for (;;) {
    const int64_t pending = p.startsPending.load();
    if (pending <= 0) return;
    nb::object kept = p.heldData;
    if (pending > 1 || !kept.is_valid() || kept.is_none() || PyList_GET_SIZE(kept.ptr()) == 0) {
      --p.startsPending;
      return;
    }
    p.heldData = nb::none();
    const Py_ssize_t count = PyList_GET_SIZE(kept.ptr());
    for (Py_ssize_t next = 0; next < count; ++next) {
      nb::handle item = PyList_GET_ITEM(kept.ptr(), next);
      try {
        deliverData(self, nb::handle(PyTuple_GET_ITEM(item.ptr(), 0)), nb::handle(PyTuple_GET_ITEM(item.ptr(), 1)));
      } catch (...) {
        keepOrDropAfterInterrupt(p, kept, next);
        throw;
      }
    }
  }
}

void applyStopNotificationSuccess(nb::object self) {
  Probeline& p = probelineOf(self);
  setDataTransfering(self, false);
  ++p.dataCallbackEpoch;
  // What waits for the data callback is of the stream before the stop: dropped, as the new
  // epoch drops it, and said. Counted with the epoch's change, under the interpreter lock
  // that a data task holds from its take to its epoch check.
  const DataDelivery::Dropped dropped = p.delivery.dropQueued();
  if (dropped.blocks > 0)
    p.logger().warning("Stream of " + p.macText + " stopped: " + std::to_string(dropped.blocks) + " data blocks (" +
                       std::to_string(dropped.samples) +
                       " samples) taken in before the stop had not been through the data callback and are dropped");
}

namespace {

// The device whose data callback the calling thread runs, if any.
thread_local const Probeline* deliveringDataOf = nullptr;

// One delivery of a callback on a pool thread; its arguments travel in a partial, which
// the collector sees through while the task waits in the pool's queue. A data task carries
// its ticket (number, blocks, samples) and is accounted however it ends.
void runCallback(nb::handle device, nb::handle callback, nb::handle args, nb::handle errorMessage, nb::handle epoch,
                 nb::handle ticket) {
  if (device.is_none()) return;
  Probeline& p = probelineOf(device);
  std::optional<DataDelivery::Ticket> data;
  if (!ticket.is_none())
    data = DataDelivery::Ticket{nb::cast<int64_t>(ticket[0]), nb::cast<int64_t>(ticket[1]),
                                nb::cast<int64_t>(ticket[2])};
  // Set before anything else can return: a data task that ends unaccounted is waited for
  // to the end of every wait for it.
  struct Ended {
    Probeline& p;
    const std::optional<DataDelivery::Ticket>& data;
    const Probeline* outer = deliveringDataOf;
    bool called = false;
    ~Ended() {
      deliveringDataOf = outer;
      if (data) p.delivery.finish(*data, called);
    }
  } ended{p, data};
  if (data && !p.delivery.take(*data)) return;
  if (callback.is_none() || !PyTuple_Check(args.ptr())) return;
  if (!epoch.is_none() && nb::cast<int64_t>(epoch) != p.dataCallbackEpoch.load()) return;
  if (data) deliveringDataOf = &p;
  ended.called = true;
  PyObject* result = PyObject_Call(callback.ptr(), args.ptr(), nullptr);
  if (result) {
    Py_DECREF(result);
    return;
  }
  nb::python_error error;
  const std::string message = py::text(errorMessage);
  if (!message.empty()) p.logger().error(message + ": " + errorTextOf(error));
}

void refusedSubmission(Probeline& p, const std::optional<DataDelivery::Ticket>& ticket, nb::python_error& e) {
  if (ticket) p.delivery.abandon(*ticket);
  if (!e.matches(PyExc_Exception)) throw;
  p.logger().error("Error occurred while submitting callback: " + errorTextOf(e));
}

std::optional<PreparedTask> prepareTask(nb::handle self, nb::handle callback, nb::tuple args, nb::handle executor,
                                        std::string errorMessage, std::optional<int64_t> epoch,
                                        std::optional<DataSize> data) {
  if (callback.is_none()) return std::nullopt;
  Probeline& p = probelineOf(self);
  static nb::handle run =
      py::loopCallback(&runCallback, "_run_callback", nb::call_guard<py::HoldThreadAtExit>()).release();
  static nb::handle partial = nb::object(nb::module_::import_("functools").attr("partial")).release();
  PreparedTask prepared;
  prepared.pool = executor.is_none() ? p.callbackExecutor : nb::borrow(executor);
  if (data) prepared.ticket = p.delivery.queue(data->blocks, data->samples);
  try {
    nb::object epochObject = epoch ? nb::object(nb::int_(*epoch)) : nb::none();
    nb::object ticketObject =
        prepared.ticket
            ? nb::object(nb::make_tuple(prepared.ticket->number, prepared.ticket->blocks, prepared.ticket->samples))
            : nb::none();
    prepared.task = partial(run, self, callback, args, nb::str(errorMessage.data(), errorMessage.size()), epochObject,
                            ticketObject);
  } catch (nb::python_error& e) {
    refusedSubmission(p, prepared.ticket, e);
    return std::nullopt;
  }
  return prepared;
}

void submitPrepared(Probeline& p, PreparedTask& prepared) {
  try {
    prepared.pool.attr("submit")(prepared.task);
  } catch (nb::python_error& e) {
    refusedSubmission(p, prepared.ticket, e);
  }
}

}  // namespace

void submitCallback(nb::handle self, nb::handle callback, nb::tuple args, nb::handle executor,
                    std::string errorMessage, std::optional<int64_t> epoch) {
  std::optional<PreparedTask> task =
      prepareTask(self, callback, std::move(args), executor, std::move(errorMessage), epoch, std::nullopt);
  if (task) submitPrepared(probelineOf(self), *task);
}

bool onDataThreadOf(const Probeline& p) { return deliveringDataOf == &p; }

DataDelivery::Mark awaitDataDelivered(Probeline& p, const DataDelivery::Mark& mark,
                                      std::chrono::steady_clock::time_point deadline) {
  py::InterpreterUnlocked unlocked;
  return p.delivery.awaitFinished(mark, deadline);
}

}  // namespace corvix::probeline
