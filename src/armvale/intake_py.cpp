// The notification intake, the capture records and stream timing, and the overflow
// recovery's queues and thread.
#include <algorithm>
#include <string>
#include <utility>

#include "armvale/link_py.h"
#include "armvale/support_py.h"
#include "base/clock.h"
#include "kitbag/raw_queue_py.h"
#include "pyutil/bytes_view_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "scrivlet/log_record.h"
#include "tapewright/record_format.h"
#include "tapewright/writer_py.h"

using namespace nanobind::literals;

namespace corvix::armvale {

using namespace support;
using corvix::py::InterpreterLocked;
using corvix::py::InterpreterUnlocked;
using kitbag::Wait;

namespace {

// The least spacing between the memory cache's drop warnings, so a sustained overflow logs at most
// one every two seconds.
constexpr double kMemoryWarningSeconds = 2.0;

// Copies the span into a new Python bytes object, for the writers and queues that are Python
// objects.
nb::bytes bytesOf(std::span<const uint8_t> data) {
  return nb::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// The capture records of one notification (PRECISE_TS and DATA); the DATA record's
// place when a native writer holds it, so that the recovery can read it back.
std::optional<CapturedOffset> captureData(Armvale& armvale, std::span<const uint8_t> data, int64_t tsMs,
                                          int64_t perfNs) {
  // A native writer first gets a non-blocking append. Written yields the record's offset, and
  // NotWritten leaves nothing to recover from the file. Any other status falls through to the
  // blocking write below.
  if (tapewright::BinRecordWriter* writer = armvale.nativeWriter()) {
    // Read before the write, so that the offset is paired with the capture it went into.
    const uint64_t generation = armvale.captureGeneration();
    const auto stamp = static_cast<uint64_t>(tsMs), precise = static_cast<uint64_t>(perfNs);
    const auto appended = writer->tryWriteRecord(tapewright::kRecordData, data, stamp, precise);
    if (appended.status == tapewright::BinRecordWriter::AppendStatus::Written)
      return CapturedOffset{generation, appended.offset};
    if (appended.status == tapewright::BinRecordWriter::AppendStatus::NotWritten) return std::nullopt;
    // The disk is behind: wait for the flusher without the interpreter, the writer held.
    std::shared_ptr<tapewright::BinRecordWriter> held =
        nb::inst_ptr<tapewright::py::WriterBinding>(armvale.binWriter())->native();
    // held shares ownership of the writer, so it cannot be destroyed while the interpreter is
    // released for the blocking write.
    std::optional<uint64_t> offset;
    {
      InterpreterUnlocked unlocked;
      offset = held->writeRecord(tapewright::kRecordData, data, stamp, precise);
    }
    // An empty result means the record was not written, so the recovery is offered no offset.
    if (offset) return CapturedOffset{generation, *offset};
    return std::nullopt;
  }
  // A writer of another kind writes through its own method; the recovery keeps the
  // bytes themselves, as it cannot read such a file back.
  if (isSet(armvale.binWriter()))
    armvale.binWriter().attr("write_record")(int(tapewright::kRecordData), bytesOf(data), "ts_ms"_a = tsMs,
                                             "perf_ns"_a = perfNs);
  // A Python writer, or no writer at all, yields no offset. deliverNotification then falls back to
  // the memory cache for this packet.
  return std::nullopt;
}

// The hand-off to the raw queue, waiting at most the allowed time for room.
bool handOver(nb::handle queue, kitbag::RawQueue* native, std::span<const uint8_t> data) {
  // The native queue is tried without waiting first, so the common case never gives up the
  // interpreter.
  if (native) {
    if (native->putPacket(data, Wait::none())) return true;
    // The wait gives up the interpreter: the pump and the devices' other threads run on.
    std::shared_ptr<kitbag::RawQueue> held = kitbag::py::nativeRawQueue(queue);
    InterpreterUnlocked unlocked;
    // held keeps the queue alive across the unlocked wait. False after kQueueFullWaitTimeout means
    // the queue was still full.
    return held->putPacket(data, Wait::upTo(kQueueFullWaitTimeout));
  }
  try {
    // A Python queue blocks in its own put with the same timeout. Only its Full exception counts
    // as no room; any other error propagates to the caller.
    queue.attr("put")(bytesOf(data), "timeout"_a = kQueueFullWaitTimeout);
    return true;
  } catch (nb::python_error& error) {
    if (kitbag::py::isQueueFull(error)) return false;
    throw;
  }
}

// One notification, stamped at its arrival: measured, recorded and handed to the queue.
void deliverNotification(Armvale& armvale, nb::handle queue, kitbag::RawQueue* native,
                         std::span<const uint8_t> data, int64_t tsMs, int64_t perfNs, bool universal) {
  // The first-packet delay is measured only on a packet that carries data. On the universal
  // channel the frame scan decides this, and elsewhere every packet counts. The stamp is cut to 32
  // bits, matching the counter noteRawPacketArrival compares it with.
  if (armvale.awaitFirstPacket && (!universal || armvale.frameScan.carriesData(data)))
    noteRawPacketArrival(armvale, tsMs & 0xFFFFFFFF);
  // Recorded before the hand-off, so the capture holds the packet even when the queue refuses it.
  const std::optional<CapturedOffset> offset = captureData(armvale, data, tsMs, perfNs);
  if (handOver(queue, native, data)) return;
  // A packet that a native writer holds goes to the bin recovery by its file offset. Every other
  // packet is copied into the memory cache.
  if (offset) {
    armvale.warning(universal ? "Universal raw data queue full after wait, scheduling bin recovery"
                              : "Raw data queue full after wait, scheduling bin recovery");
    queueBinRecovery(armvale, *offset);
  } else {
    armvale.warning(universal ? "Universal raw data queue full after wait, using in-memory fallback cache"
                              : "Raw data queue full after wait, using in-memory fallback cache");
    queueMemRecovery(armvale, data);
  }
}

}  // namespace

// --- notification intake ------------------------------------------------------------------

void takeNotification(Armvale& armvale, nb::handle queue, kitbag::RawQueue* native, nb::handle payload,
                      bool universal) {
  // Both stamps are taken first, so they give the arrival time and not the time spent holding or
  // delivering.
  const int64_t tsMs = wallClockMs();
  const int64_t perfNs = backendPerfNs(armvale, "_last_notify_perf_ns");
  const corvix::py::BytesView data(payload, "bs");
  // While a NotificationHold is active, the bytes are copied out of the payload view with their
  // arrival stamps. release delivers them later, in order.
  if (armvale.holdingNotifications) [[unlikely]] {
    const std::span<const uint8_t> bytes = data.bytes();
    armvale.heldNotifications.push_back({{bytes.begin(), bytes.end()}, tsMs, perfNs, universal});
    return;
  }
  deliverNotification(armvale, queue, native, data.bytes(), tsMs, perfNs, universal);
}

namespace {

// A held notification the intake could not take, as its failure would have been reported
// had it not waited; nothing escapes from here.
void reportUntaken(Armvale& armvale, std::exception_ptr failure) noexcept {
  static constexpr char kText[] = "a notification held back during a stream start was not taken";
  // The outer try swallows any failure of the logging itself, which the noexcept needs. An
  // exception of neither kind goes unreported.
  try {
    try {
      std::rethrow_exception(failure);
    } catch (nb::python_error& error) {
      armvale.exception(kText, corvix::py::exceptionOf(error));
    } catch (const std::exception& error) {
      armvale.error(std::string(kText) + ": " + error.what());
    }
  } catch (...) {
  }
}

}  // namespace

NotificationHold::NotificationHold(Armvale& armvale, nb::handle dataQueue) : armvale_(armvale), dataQueue_(dataQueue) {
  // From here on, takeNotification holds every notification instead of delivering it.
  armvale_.holdingNotifications = true;
}

void NotificationHold::release() noexcept {
  // A second call finds held_ false and returns.
  if (!held_) return;
  held_ = false;
  // Holding ends before the list is drained, so a notification that a delivery's hook brings in
  // goes straight through rather than into the list.
  armvale_.holdingNotifications = false;
  // Moving out and then clearing leaves the link's list surely empty: a moved-from vector is only
  // guaranteed to be valid.
  std::vector<Armvale::HeldNotification> held = std::move(armvale_.heldNotifications);
  armvale_.heldNotifications.clear();
  for (const Armvale::HeldNotification& item : held) {
    try {
      // Read at each: a hook that a delivery runs may replace _raw_data_buf.
      nb::object queue = item.universal || !dataQueue_.is_valid() ? armvale_.rawDataBuf() : nb::borrow(dataQueue_);
      std::shared_ptr<kitbag::RawQueue> native = kitbag::py::nativeRawQueue(queue);
      deliverNotification(armvale_, queue, native.get(), item.data, item.tsMs, item.perfNs, item.universal);
    } catch (...) {
      reportUntaken(armvale_, std::current_exception());
    }
  }
}

PyObject* onUniversalResponseEntry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return corvix::py::guardedCall([&] {
    PyObject* given[2];
    // Two arguments; the first is ignored and the second is the payload.
    corvix::py::parseArguments("_on_universal_response", args, nargs, kwnames, {"_", "bs"}, 2, given);
    Armvale& armvale = armvaleOf(self);
    // Held for the call: a hook it runs may replace _raw_data_buf meanwhile.
    nb::object queue = armvale.rawDataBuf();
    // Universal notifications go to the link's raw queue and its native form.
    takeNotification(armvale, queue, armvale.nativeRawQueue(), given[1], true);
    return nb::none();
  });
}

PyObject* callDataHandler(PyObject* self, PyObject* args, PyObject* kwargs) {
  return corvix::py::guardedCall([&] {
    // Only a positional call with exactly the characteristic and the payload is accepted.
    if ((kwargs && PyDict_GET_SIZE(kwargs) != 0) || PyTuple_GET_SIZE(args) != 2)
      raise(PyExc_TypeError, "a data notification handler takes the characteristic and the payload");
    DataHandler& handler = *nb::inst_ptr<DataHandler>(self);
    // Uses the handler's own queue and the native pointer taken when the handler was made, not the
    // link's current _raw_data_buf.
    takeNotification(armvaleOf(handler.armvale), handler.queue, handler.nativeQueue, PyTuple_GET_ITEM(args, 1),
                     false);
    return nb::none();
  });
}

// The native queue is looked up once. When it is null, handOver puts through the queue object's
// own put.
DataHandler::DataHandler(nb::handle armvaleObject, nb::handle queueObject)
    : armvale(nb::borrow(armvaleObject)),
      queue(nb::borrow(queueObject)),
      nativeQueue(kitbag::py::nativeRawQueue(queueObject).get()) {}

// --- capture records and stream timing ------------------------------------------------------

void noteRawPacketArrival(Armvale& armvale, std::optional<int64_t> nowMs) {
  // Only the first call after a stream start does anything. The flag is cleared before the
  // callback runs, so the callback cannot fire twice.
  if (!armvale.awaitFirstPacket) return;
  armvale.awaitFirstPacket = false;
  const int64_t now = nowMs ? *nowMs : (wallClockMs() & 0xFFFFFFFF);
  // Both ends are 32-bit millisecond counts, and masking the difference keeps the delay right
  // across a wraparound: now 5 and start 0xFFFFFFFB give 10.
  const int64_t delay = (now - static_cast<int64_t>(armvale.streamStartTsMs)) & 0xFFFFFFFF;
  if (Armvale::debugEnabled())
    armvale.debug("first packet delay: " + std::to_string(delay) + "ms (start ts " +
                  std::to_string(armvale.streamStartTsMs) + ")");
  if (isSet(armvale.onFirstPacketDelay)) armvale.onFirstPacketDelay(delay);
}

int64_t logBinEvent(Armvale& armvale, std::string_view name, std::optional<int64_t> perfNs,
                    std::optional<int64_t> tsMs) {
  // An event record's payload is the event name's bytes.
  return writeBinRecord(armvale, tapewright::kRecordEvent, nb::bytes(name.data(), name.size()), perfNs, tsMs);
}

nb::object writeBinDataPython(Armvale& armvale, nb::handle data, nb::handle tsMs, nb::handle perfNs) {
  // Without a writer nothing is written and None is returned; otherwise the writer's own result is
  // returned.
  if (!isSet(armvale.binWriter())) return nb::none();
  return armvale.binWriter().attr("write_record")(int(tapewright::kRecordData), data, "ts_ms"_a = tsMs,
                                                  "perf_ns"_a = perfNs);
}

void writeBinConfig(Armvale& armvale, nb::handle config) {
  static PyObject* mapping = nullptr;
  // A dict passes at once. Anything else must be a collections.abc.Mapping, whose class is cached
  // after its first lookup.
  if (!PyDict_Check(config.ptr()) && !nb::isinstance(config, cached(mapping, "collections.abc", "Mapping")))
    corvix::py::raiseArgumentType("config", "dict", config);
  if (isSet(armvale.binWriter())) armvale.binWriter().attr("write_config")(config);
}

// --- the recovery queues --------------------------------------------------------------------

void queueBinRecovery(Armvale& armvale, CapturedOffset offset) {
  // Never waits. When the offset queue is full, this packet is not recovered, though the capture
  // still holds it.
  if (!armvale.recovery->offsets->put([offset](CapturedOffset& slot) { slot = offset; }, Wait::none()))
    armvale.warning("Bin recovery offset queue full, skip recovery for one packet");
}

void queueMemRecovery(Armvale& armvale, std::span<const uint8_t> data) {
  kitbag::RawQueue& memory = *armvale.recovery->memory;
  // When the cache is full, the oldest packet is dropped to make room, so the newest data is kept.
  if (memory.putPacket(data, Wait::none())) return;
  kitbag::Packet oldest;
  memory.takePacket(oldest, Wait::none());
  memory.putPacket(data, Wait::none());  // lost when another producer took the room first
  const double now = wallClockSeconds();
  // The last warning's time throttles the drop warnings.
  if (now - armvale.memDropLastLog >= kMemoryWarningSeconds) {
    armvale.memDropLastLog = now;
    armvale.warning("Memory fallback cache full, dropping oldest packet");
  }
}

namespace {

// Puts into a Python queue object, with the interpreter taken for each slice. An error
// of the queue's put is kept for the caller to raise, or logged.
class PythonQueue : public ForeignQueue {
 public:
  // Each put takes the interpreter and reads the target afresh. The outcome is Put on success and
  // Full on the queue's Full exception. It is Gone when there is no queue, or on any other error,
  // which failed keeps or logs.
  Outcome put(std::span<const uint8_t> payload, double seconds) override {
    InterpreterLocked locked;
    try {
      nb::object queue = target();
      if (!queue.is_valid() || queue.is_none()) return Outcome::Gone;
      queue.attr("put")(bytesOf(payload), "timeout"_a = seconds);
      return Outcome::Put;
    } catch (nb::python_error& error) {
      if (kitbag::py::isQueueFull(error)) return Outcome::Full;
      failed(error);
      return Outcome::Gone;
    }
  }

 protected:
  // The queue to put into now; an invalid handle or None means the destination is gone.
  virtual nb::object target() = 0;
  // Called with the interpreter held, for any error other than Full.
  virtual void failed(nb::python_error& error) = 0;
};

// The queue a Python caller gave; its error reaches that caller.
class GivenQueue final : public PythonQueue {
 public:
  explicit GivenQueue(nb::handle queue) : queue_(nb::borrow(queue)) {}
  // Raises the queue's error, if it had one (with the interpreter lock).
  void raiseFailure() {
    // Raises the last error kept, once the recovery has returned and the interpreter lock is taken
    // back.
    if (failure_.is_valid()) raiseAgain(failure_);
  }

 private:
  nb::object target() override { return queue_; }
  void failed(nb::python_error& error) override { failure_ = corvix::py::exceptionOf(error); }

  nb::object queue_;
  nb::object failure_;
};

// The link's `_raw_data_buf` as it is at each put, for its recovery thread. It lives
// with the thread's body, which the interpreter frees.
class LinkQueue final : public PythonQueue {
 public:
  // A weak reference, so the recovery thread does not keep the link alive. A failed
  // PyWeakref_NewRef leaves its Python error to be raised.
  explicit LinkQueue(nb::handle armvale) : armvale_(nb::steal(PyWeakref_NewRef(armvale.ptr(), nullptr))) {
    if (!armvale_.is_valid()) throw nb::python_error();
  }

 private:
  nb::object target() override {
    nb::object owner = nb::borrow(PyWeakref_GetObject(armvale_.ptr()));
    // Once the link is gone, the empty target makes put return Gone.
    if (owner.is_none()) return {};
    return armvaleOf(owner).rawDataBuf();
  }
  void failed(nb::python_error& error) override {
    nb::object owner = nb::borrow(PyWeakref_GetObject(armvale_.ptr()));
    if (!owner.is_none())
      armvaleOf(owner).exception("Bin recovery could not put a packet back", corvix::py::exceptionOf(error));
    else
      error.discard_as_unraisable("the overflow recovery of a device link");
  }

  nb::object armvale_;
};

}  // namespace

void recoverPayloadPython(Armvale& armvale, nb::handle queue, nb::handle payload) {
  const corvix::py::BytesView data(payload, "payload");
  std::shared_ptr<kitbag::RawQueue> native = kitbag::py::nativeRawQueue(queue);
  GivenQueue given(queue);
  const RawTarget target{native, !native};
  // The link's current stop signal, so raising it ends this recovery too.
  std::shared_ptr<StopSignal> stop = armvale.recoveryStop();
  RecoveryLog log = armvale.nativeLog();
  {
    InterpreterUnlocked unlocked;
    // The recovery runs without the interpreter. given takes the interpreter back for each put and
    // keeps any queue error for raiseFailure.
    recoverPayload(target, data.bytes(), *stop, log, &given);
  }
  given.raiseFailure();
}

void startBinRecovery(nb::object self) {
  Armvale& armvale = armvaleOf(self);
  // closeTapewright resets the field to None, and only then can a new thread start.
  if (!armvale.binRecoveryThread.is_none()) return;  // never a second thread
  // A fresh signal, so a raise left over from an earlier close does not end the new thread at
  // once.
  armvale.renewRecoveryStop();
  const std::string name =
      "BinRecovery-" + (truth(armvale.deviceName) ? textOf(armvale.deviceName) : std::string("unknown"));

  // The body captures shared state, a weakly referencing queue and the log, never the link itself.
  std::shared_ptr<RecoveryShare> share = armvale.recovery;
  std::shared_ptr<StopSignal> stop = armvale.recoveryStop();
  auto foreign = std::make_shared<LinkQueue>(self);
  RecoveryLog log = armvale.nativeLog();
  // The entry is ended once: by the body when it finishes, or by the catch below when the launch
  // throws.
  std::shared_ptr<RecoveryThreads::Entry> entry = RecoveryThreads::instance().started(stop);
  auto body = [share, stop, foreign, log, entry] {
    try {
      runRecovery(*share, *stop, log, foreign.get());
    } catch (const std::exception& error) {
      const std::string detail = error.what();
      log(kLevelError, "Bin recovery thread ended by an error", &detail);
    }
    RecoveryThreads::instance().ended(entry);
  };
  nb::object thread;
  try {
    tapewright::py::pythonThreadLauncher(&thread)(name, std::move(body));
  } catch (...) {
    RecoveryThreads::instance().ended(entry);
    throw;
  }
  armvale.binRecoveryThread = std::move(thread);
}

void binRecoveryLoop(nb::object self) {
  Armvale& armvale = armvaleOf(self);
  std::shared_ptr<RecoveryShare> share = armvale.recovery;
  std::shared_ptr<StopSignal> stop = armvale.recoveryStop();
  LinkQueue foreign(self);
  RecoveryLog log = armvale.nativeLog();
  // Blocks the calling thread for the whole recovery, with the interpreter released.
  InterpreterUnlocked unlocked;
  runRecovery(*share, *stop, log, &foreign);
}

// --- the Python faces of the recovery's parts --------------------------------------------------

nb::object stopSignalObject(std::shared_ptr<StopSignal> signal) {
  return nb::cast(StopSignalObject{std::move(signal)});
}

bool waitForStopSignal(StopSignal& signal, nb::handle timeout) {
  double seconds = -1.0;
  // None waits without limit (-1). A negative timeout counts as zero.
  if (!timeout.is_none()) seconds = std::max(0.0, corvix::py::toDouble(timeout, "timeout"));
  return kitbag::py::waitWithoutInterpreter(seconds, [&signal](const Wait& wait) { return signal.wait(wait); });
}

nb::object offsetQueueObject(std::shared_ptr<RecoveryShare> share) {
  return nb::cast(OffsetQueueObject{std::move(share)});
}

void OffsetQueueObject::putNowait(nb::handle offset) {
  const int64_t value = corvix::py::toInt(offset, "offset");
  // An offset from Python is tagged with the current capture's generation.
  if (value < 0) raise(PyExc_ValueError, "an offset is not negative");
  const CapturedOffset entry{share->capture().generation, static_cast<uint64_t>(value)};
  if (!share->offsets->put([entry](CapturedOffset& slot) { slot = entry; }, Wait::none()))
    kitbag::py::raiseQueueFull();
}

nb::object OffsetQueueObject::getNowait() {
  CapturedOffset entry;
  // Never waits; an empty queue raises Empty. Only the offset is returned, not its generation.
  if (!share->offsets->get([&entry](CapturedOffset& slot) { entry = slot; }, Wait::none()))
    kitbag::py::raiseQueueEmpty();
  return nb::steal(PyLong_FromUnsignedLongLong(entry.offset));
}

}  // namespace corvix::armvale
