/*
 * Carries commands between Python callers and a BLE device object, `Armvale`, and routes the
 * device's answers back to the requests waiting for them. A request flows from `sendRequest` or a
 * command wrapper through `transact`, which hands the work over to `armvale_event_loop` when it is
 * called elsewhere. Then `transactOnLoop` takes the per-code asyncio lock, and `transactLocked`
 * registers an answer future, writes the command code plus body, records the write when capturing
 * and waits. Answers arrive through `onCommandResponse`, are parsed on the device's loop and are
 * placed into the future stored for their command code, on that future's own loop. The same object
 * keeps 24 Python references and 256 answer slots, which the garbage-collector hooks `traverse`
 * and `clear` walk. It also keeps capture and timing stamps.
 */
#include "armvale/armvale_py.h"

#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "armvale/link_py.h"
#include "armvale/records_py.h"
#include "armvale/support_py.h"
#include "base/clock.h"
#include "kitbag/event_bridge.h"
#include "kitbag/raw_queue_py.h"
#include "pyasync/time_limit.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "scrivlet/device_log_py.h"
#include "scrivlet/scrivlet_py.h"
#include "tapewright/record_format.h"
#include "tapewright/writer_py.h"

using namespace nanobind::literals;

namespace corvix::armvale {

using pyasync::Local;

namespace {

using namespace support;

// True when the running loop is this object's armvale loop; callers then await in place instead of
// handing work over with run_coroutine_threadsafe.
bool onArmvaleLoop(Armvale& armvale) { return runningLoop().is(armvale.armvaleEventLoop); }

// Log text for a code: the command's name when commandName knows it, otherwise the decimal number,
// e.g. "200".
std::string commandText(uint8_t code) {
  const char* name = commandName(code);
  return name ? name : std::to_string(code);
}

// A Command member only for codes that have a name; any other code stays a plain int, so a code
// outside the enum can still be recorded and passed to a gate.
nb::object commandMember(uint8_t code) {
  if (!commandName(code)) return nb::int_(code);
  return nb::cast(static_cast<Command>(code));
}

// Borrows the storage of an exact bytes object without copying; the span is valid only while
// `bytes` lives, and the macros do no type check, so callers pass real bytes only.
std::span<const uint8_t> bytesView(nb::handle bytes) {
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
          static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// Copies the span into a new Python bytes object, so the result does not depend on the span's
// storage.
nb::bytes toBytes(std::span<const uint8_t> data) {
  return nb::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// bytes(value) for any byte sequence.
nb::bytes byteString(nb::handle value) {
  // Exact bytes are returned as they are; anything else goes through PyBytes_FromObject, which
  // accepts buffers and iterables of ints and raises for other types.
  if (PyBytes_CheckExact(value.ptr())) return nb::borrow<nb::bytes>(value);
  nb::object bytes = nb::steal(PyBytes_FromObject(value.ptr()));
  if (!bytes.is_valid()) throw nb::python_error();
  return nb::borrow<nb::bytes>(bytes);
}

// The low 64 bits of an integer, two's complement for a negative one.
uint64_t lowBits(nb::handle value) {
  // __index__ is honoured, so bools and int-like objects pass, while floats raise TypeError.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  // The mask keeps the value modulo 2**64, e.g. -1 gives 0xFFFFFFFFFFFFFFFF and 2**64 + 5 gives 5.
  const unsigned long long bits = PyLong_AsUnsignedLongLongMask(index.ptr());
  // All ones is a valid result as well, so only a pending Python error marks a failure.
  if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return bits;
}

// Null for any other logger type; nativeLog then passes a null profile state to the common
// facility.
scrivlet::BoundScrivlet* boundLogger(const nb::object& log) {
  if (log.is_valid() && nb::isinstance<scrivlet::BoundScrivlet>(log)) return nb::inst_ptr<scrivlet::BoundScrivlet>(log);
  return nullptr;
}

// --- the request ------------------------------------------------------------------------

struct RequestParts {
  // The command byte, already checked to be 0..255.
  uint8_t code;
  // Whether an answer is awaited; without one no answer slot is registered.
  bool hasRes;
  // None for a body-less request, otherwise an object exposing the buffer protocol.
  nb::object body;
};

// The native py::Request is read from its fields array in the order cmd, has_res, body; any other
// object is read by attribute name. A code such as 256 or -1 raises ValueError.
RequestParts requestParts(nb::handle request) {
  nb::object cmd, hasRes, body;
  if (nb::isinstance<py::Request>(request)) {
    const auto& fields = nb::inst_ptr<py::Request>(request)->fields;
    cmd = fields[0], hasRes = fields[1], body = fields[2];
  } else {
    cmd = request.attr("cmd"), hasRes = request.attr("has_res"), body = request.attr("body");
  }
  const int64_t code = corvix::py::toInt(cmd, "cmd");
  if (code < 0 || code > 0xFF) raise(PyExc_ValueError, "command code out of range: " + std::to_string(code));
  return {static_cast<uint8_t>(code), truth(hasRes), std::move(body)};
}

// The bytes written: the command code, then the body.
nb::bytes requestBytes(uint8_t code, nb::handle body) {
  // With no body the request is the single code byte.
  if (body.is_none()) return toBytes(std::span<const uint8_t>(&code, 1));
  Py_buffer view;
  // The buffer view must be released on every path after this succeeds, which is why the
  // allocation result is checked only after PyBuffer_Release.
  if (PyObject_GetBuffer(body.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
  // Allocated uninitialized with one extra byte; a 3-byte body under code 0x10 becomes [0x10, b0,
  // b1, b2].
  nb::object bytes = nb::steal(PyBytes_FromStringAndSize(nullptr, view.len + 1));
  if (bytes.is_valid()) {
    char* out = PyBytes_AS_STRING(bytes.ptr());
    out[0] = static_cast<char>(code);
    std::memcpy(out + 1, view.buf, static_cast<size_t>(view.len));
  }
  PyBuffer_Release(&view);
  // Raised only now, so a failed allocation does not leave the body's buffer exported.
  if (!bytes.is_valid()) throw nb::python_error();
  return nb::borrow<nb::bytes>(bytes);
}

// The gate is told to expect a ("write", command) step for this request.
void armWriteGate(Armvale& armvale, nb::handle gate, uint8_t code) {
  armSyncWriteGate(armvale, gate, nb::make_tuple("write", commandMember(code)));
}

// Keeps the answer slot of one request registered until the request ends, however it ends.
class AnswerSlotRegistration {
 public:
  // Registers only when a slot is given, i.e. when the request awaits an answer; an invalid handle
  // makes both constructor and destructor do nothing.
  AnswerSlotRegistration(Armvale& armvale, uint8_t code, nb::handle slot) : armvale_(armvale), code_(code), slot_(slot) {
    if (slot_.is_valid()) armvale_.awaitAnswer(code_, slot_);
  }
  // forgetAnswer removes the entry only if it is still this future, so a slot that a newer request
  // for the same code put in its place survives.
  ~AnswerSlotRegistration() {
    if (slot_.is_valid()) armvale_.forgetAnswer(code_, slot_);
  }
  AnswerSlotRegistration(const AnswerSlotRegistration&) = delete;
  AnswerSlotRegistration& operator=(const AnswerSlotRegistration&) = delete;

 private:
  Armvale& armvale_;
  uint8_t code_;
  // Not owned: the caller keeps the future alive, and in transactLocked `slot` is declared before
  // this object, so it is destroyed after it.
  nb::handle slot_;
};

// Errors from release() are reported as unraisable rather than thrown, so it can run on an error
// path without replacing the exception in flight.
void releaseLock(nb::handle lock) noexcept {
  try {
    lock.attr("release")();
  } catch (nb::python_error& error) {
    error.discard_as_unraisable("releasing a command lock");
  }
}

// One asyncio.Lock per command code, made on first use and stored in `_cmd_locks`, which must be a
// real dict; a None or other value raises an argument-type error.
nb::object lockFor(Armvale& armvale, uint8_t code) {
  if (!armvale.cmdLocks.is_valid() || !PyDict_Check(armvale.cmdLocks.ptr()))
    corvix::py::raiseArgumentType("_cmd_locks", "dict", armvale.cmdLocks.is_valid() ? nb::handle(armvale.cmdLocks) : nb::handle(Py_None));
  nb::dict locks = nb::borrow<nb::dict>(armvale.cmdLocks);
  nb::int_ key(code);
  // Borrowed reference; null with no error set means the code has no lock yet.
  PyObject* lock = PyDict_GetItemWithError(locks.ptr(), key.ptr());
  if (lock) return nb::borrow(lock);
  if (PyErr_Occurred()) throw nb::python_error();
  nb::object made = asyncioModule().attr("Lock")();
  locks[key] = made;
  return made;
}

// --- the answer path ----------------------------------------------------------------------

void settle(nb::handle self, nb::handle slot, nb::handle outcome) {
  // A None slot means no request waits for this answer.
  if (slot.is_none()) return;
  // A slot already done belongs to a request that timed out or was cancelled; it is not touched
  // again.
  if (truth(slot.attr("done")())) {
    if (self.is_none()) return;
    // Its request gave up (time-out or cancellation) after the answer had been routed to it.
    const uint8_t command = nb::cast<uint8_t>(nb::handle(outcome)[2]);
    armvaleOf(self).debug("answer dropped, its request gave up: " + commandText(command));
    return;
  }
  // The request receives the full (response code, data, command code) tuple.
  slot.attr("set_result")(outcome);
}

// Ends a request's wait with `error`, unless it gave up already. The error is taken at
// once: a link end comes at any moment, maybe just as its request is cancelled, which
// then never reads it, and it must not be reported as never retrieved.
void failSlot(nb::handle slot, nb::handle error) {
  // Does nothing for a missing slot, a missing error or a slot that is already done, so a
  // cancelled request is never failed twice.
  if (slot.is_none() || error.is_none() || truth(slot.attr("done")())) return;
  slot.attr("set_exception")(error);
  // Calling exception() marks the error as retrieved without raising it here.
  slot.attr("exception")();
}

// Built on first use and reused for every later post to a request's loop.
nb::handle failSlotFunction() {
  static PyObject* function = nullptr;  // kept for the life of the process
  if (!function) function = corvix::py::loopCallback(&failSlot, "_fail_slot").release().ptr();
  return function;
}

nb::handle settleFunction() {
  static PyObject* function = nullptr;  // kept for the life of the process
  if (!function) function = corvix::py::loopCallback(&settle, "_settle").release().ptr();
  return function;
}

// `work` as the armvale loop's task runs it: its outcome as a value, (True, result) or
// (False, error), so that neither that task nor the caller's future holds an error. A
// link end fails the work at any moment, maybe as its caller goes or as a loop stops
// before the one waiting has run again: an error held there would be reported as never
// retrieved. A cancellation stays one.
Coroutine outcomeOf(nb::object work) {
  // Only exceptions derived from Exception become an outcome; anything else, such as a
  // cancellation, propagates from the task.
  nb::object result, error;
  try {
    result = co_await std::move(work);
  } catch (nb::python_error& failure) {
    // KeyboardInterrupt and asyncio.CancelledError derive from BaseException only, so they are
    // rethrown unchanged.
    if (!failure.matches(PyExc_Exception)) throw;
    error = corvix::py::exceptionOf(failure);
  }
  if (error.is_valid()) co_return nb::make_tuple(false, error);
  co_return nb::make_tuple(true, result);
}

// The result of an outcome made by outcomeOf, or its error raised again.
nb::object outcomeResult(nb::handle outcome) {
  // (False, error) raises the stored error again; (True, result) yields the result.
  if (!truth(outcome[0])) raiseAgain(outcome[1]);
  return outcome[1];
}

// Calls `function(args...)` on a request's loop, from another thread. A loop closed
// meanwhile (its owner stopped it at shutdown) has no request left to hear of it.
template <typename... Args>
void postToRequestLoop(nb::handle loop, nb::handle function, const Args&... args) {
  // Only a RuntimeError from a loop that reports itself closed is swallowed; any other error, or a
  // RuntimeError from an open loop, propagates.
  try {
    loop.attr("call_soon_threadsafe")(function, args...);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_RuntimeError) || !truth(loop.attr("is_closed")())) throw;
  }
}

// Hands an answer to the request of its command code that waits, on that request's loop.
void deliverAnswer(nb::handle self, const Answer& answer) {
  // takeAnswerSlot empties the entry, so each slot gets at most one answer; a second answer with
  // the same code finds nothing and is dropped with a debug line.
  Armvale& armvale = armvaleOf(self);
  nb::object slot = armvale.takeAnswerSlot(answer.command);
  if (!slot.is_valid()) {
    if (Armvale::debugEnabled()) armvale.debug("answer dropped, no request waits: " + commandText(answer.command));
    return;
  }
  // (response code, data, command code); the request takes the first two.
  nb::object outcome = nb::make_tuple(answer.code, toBytes(answer.data), answer.command);
  nb::object loop = slot.attr("get_loop")();
  // Futures are not thread-safe: it is resolved directly only on its own loop and posted with
  // call_soon_threadsafe otherwise.
  if (runningLoop().is(loop))
    settle(self, slot, outcome);
  else
    postToRequestLoop(loop, settleFunction(), self, slot, outcome);
}

// --- commands' helpers ----------------------------------------------------------------------

// The data of a request's outcome; an error when there is none because the write failed.
nb::bytes answerData(const nb::object& outcome, const char* operation) {
  // A None outcome comes from transactLocked after a failed write; it becomes a RuntimeError
  // naming the operation.
  if (outcome.is_none())
    raise(PyExc_RuntimeError, std::string(operation) + ": no answer, the request could not be written");
  return nb::borrow<nb::bytes>(outcome[1]);
}

// A None outcome counts as no failure answer here; callers check for None themselves.
bool failureAnswer(const nb::object& outcome) {
  return !outcome.is_none() && isFailureResponse(nb::cast<uint8_t>(outcome[0]));
}

// The data of a set command's answer; None after a failed write, and, when
// `failureAsNone`, after an answer whose code reports a failure: its caller takes any
// data for success.
nb::object setResult(const nb::object& outcome, bool failureAsNone) {
  // With failureAsNone false, an answer carrying a failure code and data b"" still yields b"".
  if (outcome.is_none() || (failureAsNone && failureAnswer(outcome))) return nb::none();
  return outcome[1];
}

// When bigEndianValue or littleEndianValue give no value, Python's int.from_bytes computes the
// number from the same bytes object.
nb::object unsignedFrom(std::span<const uint8_t> data, nb::handle bytes, bool bigEndian) {
  const std::optional<uint64_t> value = bigEndian ? bigEndianValue(data) : littleEndianValue(data);
  if (value) return nb::steal(PyLong_FromUnsignedLongLong(*value));
  return nb::module_::import_("builtins").attr("int").attr("from_bytes")(bytes, bigEndian ? "big" : "little");
}

// A kind that no case names ends at the GET_PROTOCOL_VERSION return after the switch.
Command getCommandOf(RecordKind kind) {
  switch (kind) {
    case RecordKind::EmgRawDataConfig: return Command::GET_EMG_RAWDATA_CONFIG;
    case RecordKind::EmgRawDataCap: return Command::GET_EMG_RAWDATA_CAP;
    case RecordKind::EegRawDataConfig: return Command::CMD_GET_EEG_CONFIG;
    case RecordKind::EegRawDataCap: return Command::CMD_GET_EEG_CAP;
    case RecordKind::EcgRawDataConfig: return Command::CMD_GET_ECG_CONFIG;
    case RecordKind::EcgRawDataCap: return Command::CMD_GET_ECG_CAP;
    case RecordKind::ImuRawDataConfig: return Command::CMD_GET_IMU_CONFIG;
    case RecordKind::BrthRawDataConfig: return Command::CMD_GET_BRT_CONFIG;
    case RecordKind::PpgRawDataConfig: return Command::CMD_GET_PPG_CONFIG;
  }
  return Command::GET_PROTOCOL_VERSION;
}

// Only config kinds have a set command; capability kinds and BrthRawDataConfig give nullopt.
std::optional<Command> setCommandOf(RecordKind kind) {
  switch (kind) {
    case RecordKind::EmgRawDataConfig: return Command::SET_EMG_RAWDATA_CONFIG;
    case RecordKind::EegRawDataConfig: return Command::CMD_SET_EEG_CONFIG;
    case RecordKind::EcgRawDataConfig: return Command::CMD_SET_ECG_CONFIG;
    case RecordKind::ImuRawDataConfig: return Command::CMD_SET_IMU_CONFIG;
    case RecordKind::PpgRawDataConfig: return Command::CMD_SET_PPG_CONFIG;
    default: return std::nullopt;
  }
}

uint8_t code(Command command) { return static_cast<uint8_t>(command); }

// A request that awaits an answer, with no body, no sync gate and no stream-start mark.
Coroutine ask(nb::object self, Command command) {
  return transact(std::move(self), code(command), true, nb::none(), nb::none(), false);
}

// As ask, with a body given as any buffer-protocol object.
Coroutine tell(nb::object self, Command command, nb::object body) {
  return transact(std::move(self), code(command), true, std::move(body), nb::none(), false);
}

nb::bytes oneByte(uint8_t value) { return toBytes(std::span<const uint8_t>(&value, 1)); }

}  // namespace

// --- Armvale ------------------------------------------------------------------------------

Armvale& armvaleOf(nb::handle self) { return *nb::inst_ptr<Armvale>(self); }

// The module is imported per call; the client is passed as None when it is unset.
void armSyncWriteGate(Armvale& armvale, nb::handle gate, nb::handle expect) {
  // The dongle module is loaded only when a gate is given.
  nb::object arm = nb::module_::import_("sensor.stickport").attr("arm_sync_write_gate");
  arm(armvale.client.is_valid() ? nb::handle(armvale.client) : nb::handle(Py_None), gate, expect);
}

// Every argument type is checked before any field is assigned; the recovery share is built first,
// in the initializer list.
Armvale::Armvale(nb::handle device, nb::handle cmdChar, nb::handle dataChar, nb::handle isUniversal,
                 nb::handle eventLoopArg, nb::handle armvaleLoop, nb::handle chip, nb::handle kwargs,
                 nb::handle deviceMac)
    : recovery(std::make_shared<RecoveryShare>(kBinRecoveryOffsetMax, kMemFallbackQueueMax)) {
  if (!PyUnicode_Check(cmdChar.ptr())) corvix::py::raiseArgumentType("cmd_char", "str", cmdChar);
  if (!PyUnicode_Check(dataChar.ptr())) corvix::py::raiseArgumentType("data_char", "str", dataChar);
  const bool kwargsIsMap =
      PyDict_Check(kwargs.ptr()) ||
      nb::isinstance(kwargs, nb::module_::import_("collections.abc").attr("Mapping"));
  if (!kwargs.is_none() && !kwargsIsMap) corvix::py::raiseArgumentType("client_kwargs", "dict", kwargs);
  if (!deviceMac.is_none() && !PyUnicode_Check(deviceMac.ptr()))
    corvix::py::raiseArgumentType("device_mac", "str", deviceMac);

  // An empty MAC string counts as none given, so the logger is bound to device.address instead.
  const bool macGiven = !deviceMac.is_none() && PyUnicode_GET_LENGTH(deviceMac.ptr()) > 0;
  nb::object scrivletClass = nb::module_::import_("sensor.scrivlet").attr("Scrivlet");
  log = scrivletClass.attr("bind")(macGiven ? nb::borrow(deviceMac) : device.attr("address"));
  deviceName = nb::str("");
  client = nb::none();
  eventLoop = nb::borrow(eventLoopArg);
  armvaleEventLoop = nb::borrow(armvaleLoop);
  this->cmdChar = nb::borrow(cmdChar);
  this->dataChar = nb::borrow(dataChar);
  cmdLocks = nb::dict();
  lastCommandFailureTime = nb::none();
  lastCommandFailureCmd = nb::none();
  this->device = nb::borrow(device);
  isUniversalStream = nb::bool_(truth(isUniversal));
  setChipType(chip);
  // A non-empty mapping is kept as given; None or an empty mapping is replaced with a fresh dict.
  clientKwargs = kwargsIsMap && truth(kwargs) ? nb::borrow(kwargs) : nb::dict();
  rawDataBuf_ = nb::none();
  onStreamStartTs = nb::none();
  onFirstPacketDelay = nb::none();
  onCapture = nb::none();
  binWriter_ = nb::none();
  // Python views over the recovery share's queues, so Python and the native recovery work share
  // one queue.
  binDroppedOffsets = offsetQueueObject(recovery);
  memDropped = kitbag::py::rawQueueObject(recovery->memory);
  renewRecoveryStop();
  binRecoveryThread = nb::none();
  linkWatch = nb::none();
}

// Sets the stop signal, which other holders of the shared pointer can still observe after this
// object is gone.
Armvale::~Armvale() {
  if (recoveryStop_) recoveryStop_->set();
}

// RawTarget's flag is true only for a non-None queue that wraps no native queue; nativeRawQueue_
// is a raw pointer into the native queue, nulled by clear().
void Armvale::setRawDataBuf(nb::handle queue) {
  std::shared_ptr<kitbag::RawQueue> native = kitbag::py::nativeRawQueue(queue);
  recovery->setRawTarget(RawTarget{native, !native && !queue.is_none()});
  nativeRawQueue_ = native.get();
  rawDataBuf_ = nb::borrow(queue);
}

// Only a WriterBinding yields a native writer; any other object, or None, leaves `native` empty
// while binWriter_ still keeps the Python object.
void Armvale::setBinWriter(nb::handle writer) {
  std::shared_ptr<tapewright::BinRecordWriter> native;
  if (nb::isinstance<tapewright::py::WriterBinding>(writer))
    native = nb::inst_ptr<tapewright::py::WriterBinding>(writer)->native();
  captureGeneration_ = recovery->setCapture(native);
  nativeWriter_ = native.get();
  binWriter_ = nb::borrow(writer);
}

// Replaces both the native signal and the Python object that wraps it, so the pair always refers
// to one signal.
void Armvale::renewRecoveryStop() {
  recoveryStop_ = std::make_shared<StopSignal>();
  recoveryStopObject_ = stopSignalObject(recoveryStop_);
}

// The RFSTAR comparison is made once here and cached for isRfstar, which transactLocked reads on
// every write.
void Armvale::setChipType(nb::handle value) {
  nb::object rfstar = nb::module_::import_("sensor.peerstub").attr("BLEChipType").attr("RFSTAR");
  rfstar_ = value.equal(rfstar);
  chipType_ = nb::borrow(value);
}

// A second registration for the same code replaces the first, which then can no longer receive an
// answer through this table.
void Armvale::awaitAnswer(uint8_t code, nb::handle future) {
  nb::object previous;  // released after the lock, as it may run arbitrary code
  MutexLock lock(answersMutex_);
  previous = std::exchange(answers_[code], nb::borrow(future));
}

// The removed future is moved into `removed` so that it is released after the lock, as in
// awaitAnswer.
void Armvale::forgetAnswer(uint8_t code, nb::handle future) {
  nb::object removed;
  MutexLock lock(answersMutex_);
  if (answers_[code].is(future)) removed = std::move(answers_[code]);
}

// Moves the entry out, leaving an invalid object behind; the result is invalid when nothing waits.
nb::object Armvale::takeAnswerSlot(uint8_t code) {
  MutexLock lock(answersMutex_);
  return std::move(answers_[code]);
}

// Copies the entries under the lock and builds the dict only after it is released.
nb::dict Armvale::waitingAnswers() {
  std::vector<std::pair<int, nb::object>> waiting;
  {
    MutexLock lock(answersMutex_);
    for (int code = 0; code < 256; ++code)
      if (answers_[code].is_valid()) waiting.emplace_back(code, answers_[code]);
  }
  nb::dict result;
  for (auto& [code, slot] : waiting) result[nb::int_(code)] = slot;
  return result;
}

// Slots are taken one code at a time, each under its own lock, and each request gets a fresh
// ConnectionError(reason) on its own loop.
void Armvale::failWaitingAnswers(const std::string& reason) {
  for (int code = 0; code < 256; ++code) {
    nb::object slot = takeAnswerSlot(static_cast<uint8_t>(code));
    if (!slot.is_valid()) continue;
    nb::object error = nb::steal(PyObject_CallOneArg(PyExc_ConnectionError, nb::str(reason.c_str()).ptr()));
    if (!error.is_valid()) throw nb::python_error();
    nb::object loop = slot.attr("get_loop")();
    if (runningLoop().is(loop))
      failSlot(slot, error);
    else
      postToRequestLoop(loop, failSlotFunction(), slot, error);
  }
}

// Checked before log text is built, so the concatenations are skipped when debug output is off.
bool Armvale::debugEnabled() { return scrivlet::DeviceLog::debugEnabled(); }

// Each call makes a DeviceLog over the bound logger, tagged with kLogTag.
void Armvale::debug(std::string_view text) { scrivlet::DeviceLog(log, kLogTag).debug(text); }
void Armvale::warning(std::string_view text) { scrivlet::DeviceLog(log, kLogTag).warning(text); }
void Armvale::info(std::string_view text) { scrivlet::DeviceLog(log, kLogTag).info(text); }
void Armvale::error(std::string_view text) { scrivlet::DeviceLog(log, kLogTag).error(text); }

// The callback captures only the profile state pointer, possibly null, and no Python object; debug
// lines are filtered at call time.
RecoveryLog Armvale::nativeLog() {
  // A logger of another kind cannot be called without the interpreter: the common log then.
  scrivlet::BoundScrivlet* bound = boundLogger(log);
  ProfileState* state = bound ? bound->state() : nullptr;
  return [state](int level, std::string_view text, const std::string* detail) {
    if (level == kLevelDebug && !debugEnabled()) return;
    scrivlet::facility().emitFor(state, level, kLogTag, text, detail);
  };
}

void Armvale::exception(std::string_view text, nb::handle error) {
  scrivlet::DeviceLog(log, kLogTag).exception(text, error);
}

// The Python fields that traverse and clear walk; a new nb::object field must be added here, with
// the array size raised, or the collector will not see it.
std::array<nb::object*, 24> Armvale::references() {
  return {&log, &deviceName, &client, &eventLoop, &armvaleEventLoop, &cmdChar, &dataChar, &cmdLocks,
          &lastCommandFailureTime, &lastCommandFailureCmd, &device, &isUniversalStream, &clientKwargs,
          &onStreamStartTs, &onFirstPacketDelay, &onCapture, &binDroppedOffsets, &memDropped, &binRecoveryThread,
          &linkWatch, &chipType_, &rawDataBuf_, &binWriter_, &recoveryStopObject_};
}

// The type is visited as well, as heap types require; instances not yet constructed are skipped.
int Armvale::traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  Armvale& a = *nb::inst_ptr<Armvale>(self);
  for (nb::object* field : a.references()) Py_VISIT(field->ptr());
  MutexLock lock(a.answersMutex_);
  // The 256 answer slots are visited under their mutex; invalid slots have a null pointer, which
  // Py_VISIT skips.
  for (const nb::object& slot : a.answers_) Py_VISIT(slot.ptr());
  return 0;
}

// Breaks cycles by dropping every listed reference and nulling the raw native pointers that go
// with them.
int Armvale::clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  Armvale& a = *nb::inst_ptr<Armvale>(self);
  for (nb::object* field : a.references()) field->reset();
  a.nativeRawQueue_ = nullptr;
  a.nativeWriter_ = nullptr;
  // `slots` is declared before the lock, so the swapped-out futures are destroyed after the mutex
  // is released.
  std::array<nb::object, 256> slots;  // released after the lock
  MutexLock lock(a.answersMutex_);
  slots.swap(a.answers_);
  return 0;
}

// --- the transport --------------------------------------------------------------------------

Coroutine runInArmvaleLoop(nb::object self, nb::object coroutine, nb::object timeout) {
  // A None timeout means no limit; otherwise the value must convert to a float.
  const bool limited = !timeout.is_none();
  const double seconds = limited ? corvix::py::toDouble(timeout, "timeout") : 0.0;
  // Already on the armvale loop: awaited directly, with the time limit applied here.
  if (onArmvaleLoop(armvaleOf(self))) {
    if (limited) co_return co_await pyasync::awaitWithin(std::move(coroutine), seconds);
    co_return co_await std::move(coroutine);
  }
  Local<nb::object> submitted;
  // Wrapped so that the armvale task returns errors as values rather than raising them.
  nb::object work = outcomeOf(coroutine).toPython();
  try {
    submitted = asyncioModule().attr("run_coroutine_threadsafe")(work, armvaleOf(self).armvaleEventLoop);
  } catch (nb::python_error&) {
    // It will never run: closed, so that it does not warn that it was never awaited.
    work.attr("close")();
    // The original coroutine is closed only when it is a coroutine; another awaitable is left as
    // it is.
    if (truth(asyncioModule().attr("iscoroutine")(coroutine))) coroutine.attr("close")();
    throw;
  }
  // Dropped here, so that only the armvale loop's task holds the work and the coroutine.
  work.reset();
  coroutine.reset();
  // Awaited from this loop; cancelling it cancels the work on armvale_event_loop.
  Local<nb::object> waited = asyncioModule().attr("wrap_future")(*submitted);
  Local<nb::object> outcome;
  if (limited)
    outcome = co_await pyasync::awaitWithin(*waited, seconds);
  else
    outcome = co_await *waited;
  // Raises the work's error again on the caller's side, or returns its result.
  co_return outcomeResult(*outcome);
}

Coroutine transact(nb::object self, uint8_t code, bool hasRes, nb::object body, nb::object syncGate,
                   bool markStreamStart) {
  // Text is built only when debug output is enabled.
  if (Armvale::debugEnabled()) armvaleOf(self).debug("_send_request dispatched to armvale loop: " + commandText(code));
  // On armvale_event_loop already: awaited in place, as the hand-over would do.
  if (onArmvaleLoop(armvaleOf(self)))
    co_return co_await transactOnLoop(self, code, hasRes, std::move(body), std::move(syncGate), markStreamStart);
  // Handed over with no limit; the write and the answer wait apply their own time limits.
  co_return co_await runInArmvaleLoop(
      self, transactOnLoop(self, code, hasRes, std::move(body), std::move(syncGate), markStreamStart).toPython(),
      nb::none());
}

Coroutine transactOnLoop(nb::object self, uint8_t code, bool hasRes, nb::object body, nb::object syncGate,
                         bool markStreamStart) {
  if (Armvale::debugEnabled()) armvaleOf(self).debug("_send_request started on armvale loop: " + commandText(code));
  // One lock per code, because answer slots are indexed by command code alone: without it a second
  // request with the same code would replace the first's slot.
  Local<nb::object> lock = lockFor(armvaleOf(self), code);
  co_await lock->attr("acquire")();
  nb::object outcome;
  // The lock is released on both the error path and the normal path.
  try {
    outcome = co_await transactLocked(self, code, hasRes, std::move(body), std::move(syncGate), markStreamStart);
  } catch (...) {
    releaseLock(*lock);
    throw;
  }
  releaseLock(*lock);
  co_return outcome;
}

Coroutine transactLocked(nb::object self, uint8_t code, bool hasRes, nb::object body, nb::object syncGate,
                         bool markStreamStart) {
  Armvale& armvale = armvaleOf(self);
  // The request's own answer slot, registered before the write so that an answer racing
  // the write's completion still finds it.
  Local<nb::object> slot;
  // The future belongs to the running loop, on which deliverAnswer later resolves or posts.
  if (hasRes) slot = runningLoop().attr("create_future")();
  AnswerSlotRegistration registration(armvale, code, hasRes ? nb::handle(*slot) : nb::handle());

  // Built before the gate is armed, so a body without a buffer raises before the gate expects a
  // write.
  Local<nb::bytes> written = requestBytes(code, body);
  if (!syncGate.is_none()) armWriteGate(armvale, syncGate, code);

  // A stream start's data wait for its record (link_py.h).
  std::optional<NotificationHold> hold;
  if (markStreamStart) hold.emplace(armvale);
  Local<nb::object> failure;
  try {
    // RFSTAR writes without response; otherwise the client's own default for the characteristic.
    nb::object response = nb::borrow(armvale.isRfstar() ? Py_False : Py_None);
    // write_gatt_char only makes the coroutine here; it runs in the runInArmvaleLoop call below,
    // under the gate's limit.
    nb::object write = armvale.client.attr("write_gatt_char")(armvale.cmdChar, *written, "response"_a = response);
    response.reset();
    // A gated write first waits at the gate for the other devices' writes.
    co_await runInArmvaleLoop(self, std::move(write), nb::float_(gatedLimit(syncGate, kRequestWriteSeconds)));
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    failure = corvix::py::exceptionOf(error);
  }
  // A failed write releases the hold, records time and command, reports the link end, and returns
  // None, which callers read as no answer; the registration's destructor removes the slot.
  if (failure->is_valid()) {
    if (hold) hold->release();
    armvale.lastCommandFailureTime = nb::float_(wallClockSeconds());
    armvale.lastCommandFailureCmd = commandMember(code);
    armvale.exception("_send_request write_gatt_char failed: " + std::to_string(code), *failure);
    noticeLinkEnd(armvale);
    // A stream start that never left must not pass for one: its caller would report a
    // stream that does not run, and take every later start for a repeat.
    if (markStreamStart) {
      static PyObject* nameAttribute = nullptr;
      nb::object name = optionalAttr(armvale.device, interned(nameAttribute, "name"));
      raiseFrom(PyExc_RuntimeError,
                "Start streaming " + textOf(name.is_valid() ? nb::handle(name) : nb::handle(Py_None)) +
                    " fail: " + textOf(*failure),
                *failure, true);
    }
    co_return nb::none();
  }

  // Captured writes carry the backend's perf stamp; the record's millisecond stamp comes from the
  // backend's last write wall time, or the local clock without one.
  const bool capturing = isSet(armvale.binWriter());
  if (capturing || markStreamStart) {
    std::optional<int64_t> perfNs;
    if (capturing) perfNs = backendPerfNs(armvale, "_last_write_perf_ns");
    const int64_t tsMs = writeBinRecord(armvale, tapewright::kRecordCommandSent, *written, perfNs,
                                        backendWriteWallMs(armvale));
    // The stamp of the written command becomes the stream start time.
    if (markStreamStart) noteStreamStartTs(armvale, tsMs);
  }
  // Released only after noteStreamStartTs, so held data sees the new start time.
  if (hold) hold->release();
  if (!hasRes) co_return nb::none();

  Local<nb::object> outcome;
  try {
    // A time-out or cancellation from awaitWithin lands in the handler below only if it derives
    // from Exception.
    outcome = co_await pyasync::awaitWithin(*slot, kAnswerWaitSeconds);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    failure = corvix::py::exceptionOf(error);
  }
  // The wait's error is logged and raised again as a RuntimeError chained to it.
  if (failure->is_valid()) {
    const std::string text = "_send_request wait response failed: " + std::to_string(code);
    armvale.exception(text, *failure);
    raiseFrom(PyExc_RuntimeError, text, *failure, true);
  }
  const uint8_t responseCode = nb::cast<uint8_t>((*outcome)[0]);
  // A failure code is only warned about; the outcome is still returned to the caller.
  if (isFailureResponse(responseCode))
    armvale.warning("device answered " + commandText(code) + " with " + responseCodeName(responseCode));
  // The command code in the third item is dropped; callers get (response code, data).
  co_return nb::make_tuple((*outcome)[0], (*outcome)[1]);
}

// `layer` picks the entry point: with handover, on the loop with the lock, or already locked. The
// result is the answer's data, or None for a failed write or a request with no answer.
Coroutine sendRequest(nb::object self, Layer layer, nb::object request, nb::object syncGate, bool markStreamStart) {
  RequestParts parts = requestParts(request);
  nb::object outcome;
  switch (layer) {
    case Layer::Dispatch:
      outcome = co_await transact(self, parts.code, parts.hasRes, std::move(parts.body), std::move(syncGate),
                                  markStreamStart);
      break;
    case Layer::OnLoop:
      outcome = co_await transactOnLoop(self, parts.code, parts.hasRes, std::move(parts.body), std::move(syncGate),
                                        markStreamStart);
      break;
    case Layer::Locked:
      outcome = co_await transactLocked(self, parts.code, parts.hasRes, std::move(parts.body),
                                        std::move(syncGate), markStreamStart);
      break;
  }
  if (outcome.is_none()) co_return nb::none();
  co_return nb::object(outcome[1]);
}

namespace {

// Parses one answer and hands it to the request of its command code that waits.
// ValueError for a code that no member has.
void acceptAnswer(nb::handle self, nb::handle bytes) {
  // The bytes object is kept alive in `data` while bytesView borrows it.
  nb::bytes data = byteString(bytes);
  Answer answer;
  // Parse problems become ValueError; only a fully parsed answer is delivered.
  switch (parseAnswer(bytesView(data), answer)) {
    case AnswerProblem::UnknownResponseCode:
      raise(PyExc_ValueError, std::to_string(answer.code) + " is not a valid ResponseCode");
    case AnswerProblem::UnknownCommand:
      raise(PyExc_ValueError, std::to_string(answer.command) + " is not a valid Command");
    case AnswerProblem::None:
      break;
  }
  deliverAnswer(self, answer);
}

std::string parseFailureText(const nb::python_error& error) {
  return "Failed to parse response: " + corvix::py::text(corvix::py::exceptionOf(error));
}

// The parsing posted by the notification handler: what it cannot parse is refused with a
// warning, as nobody awaits it.
void acceptPostedAnswer(nb::handle self, nb::handle bytes) {
  // A None self means no device is left to deliver to.
  if (self.is_none()) return;
  try {
    acceptAnswer(self, bytes);
  } catch (nb::python_error& error) {
    // Only Exception subclasses are turned into a warning; others propagate to the loop.
    if (!error.matches(PyExc_Exception)) throw;
    armvaleOf(self).warning(parseFailureText(error));
  }
}

// Built once and reused for every posted answer.
nb::handle acceptPostedAnswerFunction() {
  static PyObject* function = nullptr;  // kept for the life of the process
  if (!function) function = corvix::py::loopCallback(&acceptPostedAnswer, "_accept_answer").release().ptr();
  return function;
}

}  // namespace

// The capture record is written before parsing, so even answers that fail to parse are recorded
// with the backend's notify stamp.
void onCommandResponse(nb::object self, nb::handle, nb::handle bytes) {
  Armvale& armvale = armvaleOf(self);
  nb::bytes data = byteString(bytes);
  if (isSet(armvale.binWriter()))
    writeBinRecord(armvale, tapewright::kRecordCommandReceived, data, backendPerfNs(armvale, "_last_notify_perf_ns"),
                   std::nullopt);
  // Parsed on the device's own loop, posted as a plain callback: a task per answer (what
  // kitbag.async_exec makes of a coroutine) would cost more than the answer itself.
  if (isSet(armvale.eventLoop)) {
    try {
      // call_soon when already on the device's loop, call_soon_threadsafe from any other thread.
      const char* post = runningLoop().is(armvale.eventLoop) ? "call_soon" : "call_soon_threadsafe";
      armvale.eventLoop.attr(post)(acceptPostedAnswerFunction(), self, data);
      return;
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
      // A loop that takes no work (closed): async_exec reports the failure its usual way.
    }
  }
  // Reached when no device loop is set or posting failed; asyncExec runs the coroutine, which
  // raises parse failures as RuntimeError.
  nb::object loop = nb::borrow(armvale.eventLoop.is_valid() ? armvale.eventLoop.ptr() : Py_None);
  kitbag::asyncExec(asyncOnCommandResponse(self, data).toPython(), loop);
}

// Parse failures are raised as RuntimeError chained to the original error; the last argument is
// false here, while the write paths pass true.
Coroutine asyncOnCommandResponse(nb::object self, nb::object bytes) {
  try {
    acceptAnswer(self, bytes);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    raiseFrom(PyExc_RuntimeError, parseFailureText(error), corvix::py::exceptionOf(error), false);
  }
  co_return nb::none();
}

// A standalone parser returning a response object; nothing is delivered to any waiting request.
nb::object parseResponse(nb::handle bytes) {
  Py_buffer view;
  if (PyObject_GetBuffer(bytes.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
  Answer answer;
  const AnswerProblem problem =
      parseAnswer({static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)}, answer);
  nb::object data;
  // The data is copied while the buffer view is still held, before PyBuffer_Release.
  if (problem == AnswerProblem::None) data = toBytes(answer.data);
  PyBuffer_Release(&view);
  if (problem == AnswerProblem::UnknownResponseCode)
    raise(PyExc_ValueError, std::to_string(answer.code) + " is not a valid ResponseCode");
  if (problem == AnswerProblem::UnknownCommand)
    raise(PyExc_ValueError, std::to_string(answer.command) + " is not a valid Command");
  return py::makeResponse(nb::cast(static_cast<ResponseCode>(answer.code)),
                          nb::cast(static_cast<Command>(answer.command)), std::move(data));
}

// --- capture and timing ----------------------------------------------------------------------

nb::object writeBinRecordPython(nb::handle self, nb::handle recordType, nb::handle payload, nb::handle perfNs,
                                nb::handle tsMs) {
  // With no ts_ms the local wall-clock milliseconds are used; the stamp is returned even when no
  // writer is set.
  Armvale& armvale = armvaleOf(self);
  nb::object stamp = tsMs.is_none() ? nb::object(nb::int_(wallClockMs())) : nb::borrow(tsMs);
  if (isSet(armvale.binWriter()))
    armvale.binWriter().attr("write_record")(recordType, payload, "ts_ms"_a = stamp, "perf_ns"_a = perfNs);
  return stamp;
}

// The native form: perf_ns is None when no perf stamp is given, and the stamp used is returned to
// the caller.
int64_t writeBinRecord(Armvale& armvale, int recordType, nb::handle payload, std::optional<int64_t> perfNs,
                       std::optional<int64_t> tsMs) {
  const int64_t stamp = tsMs ? *tsMs : wallClockMs();
  if (isSet(armvale.binWriter())) {
    nb::object perf = nb::none();
    if (perfNs) perf = nb::int_(*perfNs);
    armvale.binWriter().attr("write_record")(recordType, payload, "ts_ms"_a = stamp, "perf_ns"_a = perf);
  }
  return stamp;
}

namespace {

// The BLE client's backend (its `_backend`, or the client itself); invalid without one.
nb::object backendOf(Armvale& armvale) {
  // Interned once; an unset client gives an invalid object.
  static PyObject* name = nullptr;
  if (!isSet(armvale.client)) return {};
  nb::object backend = optionalAttr(armvale.client, interned(name, "_backend"));
  // Without a `_backend` attribute the client itself is used as the backend.
  if (!backend.is_valid()) backend = armvale.client;
  if (backend.is_none()) return {};
  return backend;
}

// A stamp the BLE backend keeps, when it has one. Read per notification: a missing
// attribute costs no exception.
nb::object backendStamp(Armvale& armvale, nb::handle attribute) {
  nb::object backend = backendOf(armvale);
  if (!backend.is_valid()) return {};
  nb::object value = optionalAttr(backend, attribute);
  if (!value.is_valid() || value.is_none()) return {};
  // Any value is converted with int(); a value that cannot be converted raises.
  nb::object integer = nb::steal(PyNumber_Long(value.ptr()));
  if (!integer.is_valid()) throw nb::python_error();
  return integer;
}

// The three names read per notification or write are interned once in statics.
nb::object attributeName(const char* attribute) {
  static PyObject* writePerf = nullptr;
  static PyObject* notifyPerf = nullptr;
  static PyObject* writeWall = nullptr;
  if (std::strcmp(attribute, "_last_notify_perf_ns") == 0) return nb::borrow(interned(notifyPerf, attribute));
  if (std::strcmp(attribute, "_last_write_perf_ns") == 0) return nb::borrow(interned(writePerf, attribute));
  if (std::strcmp(attribute, "_last_write_wall_ms") == 0) return nb::borrow(interned(writeWall, attribute));
  return nb::str(attribute);  // any other name: made per call
}

}  // namespace

// Without a backend stamp the local monotonic clock is used instead.
int64_t backendPerfNs(Armvale& armvale, const char* attribute) {
  nb::object stamp = backendStamp(armvale, attributeName(attribute));
  return stamp.is_valid() ? nb::cast<int64_t>(stamp) : monotonicNs();
}

// Without a backend stamp the local wall clock in milliseconds is used instead.
int64_t backendWriteWallMs(Armvale& armvale) {
  nb::object stamp = backendStamp(armvale, attributeName("_last_write_wall_ms"));
  return stamp.is_valid() ? nb::cast<int64_t>(stamp) : wallClockMs();
}

// Keeps the low 32 bits, e.g. 0x1_0000_0005 gives 5; the callback receives both the low bits and
// the full stamp.
void noteStreamStartTs(Armvale& armvale, int64_t tsMs) {
  const uint32_t low = static_cast<uint32_t>(tsMs & 0xFFFFFFFF);
  armvale.streamStartTsMs = low;
  armvale.awaitFirstPacket = true;
  // Frame scanning restarts from its default state for the new stream.
  armvale.frameScan = {};
  if (isSet(armvale.onStreamStartTs)) armvale.onStreamStartTs(low, tsMs);
}

// --- identity, status and power --------------------------------------------------------------

Coroutine getText(nb::object self, TextQuery query) {
  // Indexed by the TextQuery value, so the rows must stay in the enum's order.
  static constexpr struct {
    Command command;
    const char* operation;
  } kQueries[] = {
      {Command::GET_PROTOCOL_VERSION, "get_protocol_version"},
      {Command::GET_DEVICE_NAME, "get_device_name"},
      {Command::GET_MODEL_NUMBER, "get_model_number"},
      {Command::GET_SERIAL_NUMBER, "get_serial_number"},
      {Command::GET_FW_REVISION, "get_firmware_revision"},
      {Command::GET_MANUFACTURER_NAME, "get_manufacturer_name"},
      {Command::GET_BOOTLOADER_VERSION, "get_bootloader_version"},
  };
  const auto& q = kQueries[static_cast<size_t>(query)];
  nb::object outcome = co_await ask(self, q.command);
  nb::bytes data = answerData(outcome, q.operation);
  // Strict UTF-8: any invalid byte raises UnicodeDecodeError instead of being replaced.
  nb::object text = nb::steal(PyUnicode_DecodeUTF8(data.c_str(), static_cast<Py_ssize_t>(data.size()), "strict"));
  if (!text.is_valid()) throw nb::python_error();
  co_return text;
}

Coroutine getFeatureMap(nb::object self) {
  nb::object outcome = co_await ask(self, Command::GET_FEATURE_MAP);
  nb::bytes data = answerData(outcome, "get_feature_map");
  // The feature map is read little-endian.
  co_return unsignedFrom(bytesView(data), data, false);
}

Coroutine getHardwareRevision(nb::object self) {
  nb::object outcome = co_await ask(self, Command::GET_HW_REVISION);
  nb::bytes data = answerData(outcome, "get_hardware_revision");
  co_return nb::str(hardwareRevisionText(bytesView(data)).c_str());
}

// -1 stands for unknown; data is read big-endian, e.g. b"\x00\x64" gives 100.
Coroutine getLevel(nb::object self, Command command) {
  nb::object outcome = co_await ask(self, command);
  // No level is known after a failed write, an empty answer or an answer reporting a failure.
  if (outcome.is_none() || failureAnswer(outcome)) co_return -1;
  nb::bytes data = nb::borrow<nb::bytes>(outcome[1]);
  if (data.size() == 0) co_return -1;
  co_return unsignedFrom(bytesView(data), data, true);
}

// No answer slot is registered, and the outcome is ignored.
Coroutine sendWithoutAnswer(nb::object self, Command command) {
  co_await transact(self, code(command), false, nb::none(), nb::none(), false);
  co_return nb::none();
}

// --- stream configuration and capabilities ------------------------------------------------------

Coroutine getRecord(nb::object self, RecordKind kind) {
  nb::object outcome = co_await ask(self, getCommandOf(kind));
  // After a failed write there are no bytes, and from_bytes refuses None.
  nb::object data = nb::none();
  if (!outcome.is_none()) data = outcome[1];
  // recordFromBytes receives None after a failed write.
  co_return py::recordFromBytes(kind, data);
}

// The body comes from the record's own to_bytes.
Coroutine setRecord(nb::object self, RecordKind kind, nb::object config) {
  nb::object body = config.attr("to_bytes")();
  nb::object outcome = co_await tell(self, *setCommandOf(kind), std::move(body));
  co_return setResult(outcome, false);
}

// None after a failed write or bytes that imuCapability cannot read; otherwise (channel mask,
// sample rate, sample count).
Coroutine getImuCapability(nb::object self) {
  nb::object outcome = co_await ask(self, Command::CMD_GET_IMU_CAP);
  if (outcome.is_none()) co_return nb::none();
  const std::optional<ImuCapability> capability = imuCapability(bytesView(outcome[1]));
  if (!capability) co_return nb::none();
  co_return nb::make_tuple(capability->channelMask, capability->sampleRate, capability->sampleCount);
}

// --- switches, modes and the subscription --------------------------------------------------------

Coroutine setSubscription(nb::object self, nb::object subscription, nb::object syncGate, nb::object markStreamStart) {
  // Any int-like value is reduced to its low 64 bits, so -1 sets every bit.
  const std::vector<uint8_t> body = subscriptionBody(lowBits(subscription));
  const bool mark = truth(markStreamStart);
  nb::object outcome = co_await transact(self, code(Command::SET_DATA_NOTIF_SWITCH), true, toBytes(body),
                                         std::move(syncGate), mark);
  co_return setResult(outcome, false);
}

// The first data byte as an int; an empty answer raises ValueError.
Coroutine getFirmwareFilterSwitch(nb::object self) {
  nb::object outcome = co_await ask(self, Command::CMD_GET_FRIMWARE_FILTER_SWITCH);
  nb::bytes data = answerData(outcome, "get_firmware_filter_switch");
  if (data.size() == 0) raise(PyExc_ValueError, "get_firmware_filter_switch: the answer carries no data");
  co_return static_cast<int>(bytesView(data)[0]);
}

Coroutine setByte(nb::object self, Command command, nb::object value) {
  // Keeps the low 8 bits, e.g. 257 gives 1 and -1 gives 255.
  nb::bytes body = oneByte(static_cast<uint8_t>(lowBits(value)));
  nb::object outcome = co_await tell(self, command, std::move(body));
  // The filter change takes any data for success.
  co_return setResult(outcome, command == Command::CMD_SET_FRIMWARE_FILTER_SWITCH);
}

Coroutine setSwitch(nb::object self, Command command, nb::object on) {
  // Only values equal to True send 0x01, e.g. True, 1 and 1.0; 2, None or "yes" send 0x00.
  const int equal = PyObject_RichCompareBool(on.ptr(), Py_True, Py_EQ);
  if (equal < 0) throw nb::python_error();
  nb::object outcome = co_await tell(self, command, oneByte(equal ? 0x01 : 0x00));
  co_return setResult(outcome, false);
}

// The argument is ignored; the body is always kTonaraModeBody.
Coroutine setTonaraMode(nb::object self, nb::object) {
  nb::object outcome = co_await tell(self, Command::CMD_SET_TONARA_STATUS, oneByte(kTonaraModeBody));
  // Its callers take non-empty data for success.
  co_return setResult(outcome, true);
}

Coroutine setTonaraAppControl(nb::object self, nb::object open, nb::object close, nb::object stop) {
  // Without any of open, close and stop true there is no body, which raises ValueError.
  const std::optional<uint8_t> body = appControlBody(truth(open), truth(close), truth(stop));
  if (!body) raise(PyExc_ValueError, "set_tonara_app_control: one of open, close and stop must be true");
  nb::object outcome = co_await tell(self, Command::CMD_SET_APP_REMOTE_CMD, oneByte(*body));
  co_return setResult(outcome, true);
}

}  // namespace corvix::armvale
