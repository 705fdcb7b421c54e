// The device protocol object of one connection: its fields, the request and answer
// transport, and the device commands.
//
// Transport contract
// - A request runs on `armvale_event_loop`, the loop that owns the device's BLE client:
//   `_send_request` may be awaited on any loop and hands the work over
//   (runInArmvaleLoop). One request per command code is in progress at a time (an
//   asyncio.Lock per code in `_cmd_locks`); requests of different codes interleave.
// - A request that awaits an answer registers its own one-shot answer slot (a future of
//   `armvale_event_loop`) under its command code before it writes, and waits for it at
//   most 2 seconds after the write. An answer fills the slot waiting under its code and
//   removes it; an answer while no slot waits is dropped. So an abandoned request never
//   takes the answer of a later one, and no thread waits for an answer.
// - Answers arrive on other loops: a TVZ device's command notifications
//   (`_on_cmd_response`, posted to `event_loop` for parsing) and the data pump's answer
//   frames of an RFSTAR device (`async_on_cmd_response`). The slot table is the only state
//   they share with the requests; each of its operations is atomic.
// - A request whose write fails gives no answer (None); one marked as a stream start
//   fails instead, so that a stream that never started is not taken for one.
// - Every coroutine here takes the Python object as `self`, which its frame owns; the
//   public ones reach applications as native coroutine objects (module.cpp).
//
// The link half (connect, streaming on the link, notification intake, capture file,
// recovery) is in link_py.h; it shares the fields created here, and keeps natively what
// its data path and the recovery thread read without the interpreter: the RawQueue of
// `_raw_data_buf`, the writer of `_bin_writer` with the capture file's generation, and
// the recovery queues and stop signal (recovery.h).
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "armvale/protocol.h"
#include "armvale/records.h"
#include "armvale/recovery.h"
#include "base/mutex.h"
#include "kitbag/raw_queue.h"
#include "pyasync/coroutine.h"
#include "pyutil/export.h"
#include "tapewright/record_writer.h"

namespace corvix::armvale {

namespace nb = nanobind;
using pyasync::Coroutine;

class CORVIX_EXPORT Armvale {
 public:
  // The constructor's checks and fields; see the binding for the argument list.
  Armvale(nb::handle device, nb::handle cmdChar, nb::handle dataChar, nb::handle isUniversalStream,
          nb::handle eventLoop, nb::handle armvaleEventLoop, nb::handle chipType, nb::handle clientKwargs,
          nb::handle deviceMac);
  // Stops the recovery thread still running for it (without waiting).
  ~Armvale();
  Armvale(const Armvale&) = delete;
  Armvale& operator=(const Armvale&) = delete;

  // --- fields (Python references, shown to the cycle collector) ----------------------------
  nb::object log;  // _log: the device's _BoundScrivlet
  nb::object deviceName;
  nb::object client;
  nb::object eventLoop;
  nb::object armvaleEventLoop;
  nb::object cmdChar;
  nb::object dataChar;
  nb::object cmdLocks;  // dict: command code -> asyncio.Lock
  nb::object lastCommandFailureTime;
  nb::object lastCommandFailureCmd;
  nb::object device;
  nb::object isUniversalStream;
  nb::object clientKwargs;
  nb::object onStreamStartTs;
  nb::object onFirstPacketDelay;
  // Called with the path of each capture file opened, and with None once it has ended.
  nb::object onCapture;
  nb::object binDroppedOffsets;  // the Python view of recovery->offsets
  nb::object memDropped;         // the Python RawQueue on recovery->memory
  nb::object binRecoveryThread;
  nb::object linkWatch;  // the BLE client's disconnected callback (link_py.h)

  // _chip_type, with its test for the write mode kept beside it.
  const nb::object& chipType() const { return chipType_; }
  void setChipType(nb::handle value);
  bool isRfstar() const { return rfstar_; }

  // _raw_data_buf: any queue object; a RawQueue is used natively.
  const nb::object& rawDataBuf() const { return rawDataBuf_; }
  void setRawDataBuf(nb::handle queue);
  kitbag::RawQueue* nativeRawQueue() const { return nativeRawQueue_; }

  // _bin_writer: the capture writer (a BinRecordWriter is written natively) or None.
  // Each writer given is a new capture file for the recovery.
  const nb::object& binWriter() const { return binWriter_; }
  void setBinWriter(nb::handle writer);
  tapewright::BinRecordWriter* nativeWriter() const { return nativeWriter_; }
  uint64_t captureGeneration() const { return captureGeneration_; }

  // _bin_recovery_stop: the stop signal of the recovery thread started last, or of the
  // next one; its Python object.
  const std::shared_ptr<StopSignal>& recoveryStop() const { return recoveryStop_; }
  const nb::object& recoveryStopObject() const { return recoveryStopObject_; }
  void renewRecoveryStop();

  // What the link shares with its recovery threads.
  const std::shared_ptr<RecoveryShare> recovery;

  // First-packet measurement, written by noteStreamStartTs.
  uint32_t streamStartTsMs = 0;
  bool awaitFirstPacket = false;
  // While it waits on the universal stream: which notification is its first data.
  UniversalFrameScan frameScan;
  // Notifications that came while a stream start was being written (NotificationHold,
  // link_py.h); only the device's loop touches them.
  struct HeldNotification {
    std::vector<uint8_t> data;
    int64_t tsMs;
    int64_t perfNs;
    bool universal;
  };
  bool holdingNotifications = false;
  std::vector<HeldNotification> heldNotifications;
  // _mem_drop_last_log: wall-clock seconds of the last memory-fallback warning.
  double memDropLastLog = 0.0;

  // --- answer slots ------------------------------------------------------------------
  // Registers `future` as the slot of the request of `code` that waits now.
  void awaitAnswer(uint8_t code, nb::handle future);
  // Removes the slot of `code` when it is still `future`.
  void forgetAnswer(uint8_t code, nb::handle future);
  // Takes the slot waiting under `code` (invalid when none waits).
  nb::object takeAnswerSlot(uint8_t code);
  // `responses`: command code -> the waiting request's slot, as a new dict.
  nb::dict waitingAnswers();
  // Ends every request still waiting for an answer with ConnectionError(reason).
  void failWaitingAnswers(const std::string& reason);

  // --- logging through the device's logger --------------------------------------------
  static bool debugEnabled();
  void debug(std::string_view text);
  void info(std::string_view text);
  void warning(std::string_view text);
  void error(std::string_view text);
  // At error level, followed by `exception`'s type, message and trace.
  void exception(std::string_view text, nb::handle exception);
  // The device's log for a thread without the interpreter (taken with it).
  RecoveryLog nativeLog();

  static int traverse(PyObject* self, visitproc visit, void* arg);
  static int clear(PyObject* self);

 private:
  // Every field that holds a Python reference (the answer slots aside).
  std::array<nb::object*, 24> references();

  nb::object chipType_;
  bool rfstar_ = false;
  nb::object rawDataBuf_;
  kitbag::RawQueue* nativeRawQueue_ = nullptr;  // owned through rawDataBuf_
  nb::object binWriter_;
  tapewright::BinRecordWriter* nativeWriter_ = nullptr;  // owned through binWriter_
  uint64_t captureGeneration_ = 0;
  std::shared_ptr<StopSignal> recoveryStop_;
  nb::object recoveryStopObject_;

  Mutex answersMutex_;
  std::array<nb::object, 256> answers_ GUARDED_BY(answersMutex_);
};

CORVIX_EXPORT Armvale& armvaleOf(nb::handle self);

// arm_sync_write_gate(client, gate, expect) of the dongle module, loaded now.
CORVIX_EXPORT void armSyncWriteGate(Armvale& armvale, nb::handle gate, nb::handle expect);

// --- the transport (Part of the object's Python surface) --------------------------------

// _run_in_armvale_loop: awaits `coroutine` on the object's armvale_event_loop, in place when
// the caller runs there, else submitted there while the caller's loop waits; with a limit
// when `timeout` is given. Cancelling the caller cancels the work.
CORVIX_EXPORT Coroutine runInArmvaleLoop(nb::object self, nb::object coroutine, nb::object timeout);

// The three layers of a request. Each gives the transport's outcome: None when the write
// failed or no answer is awaited, else the pair (response code, data). transact writes
// the "dispatched" debug line and hands over to armvale_event_loop; transactOnLoop, run
// there, holds the command code's lock around transactLocked, which writes and waits.
CORVIX_EXPORT Coroutine transact(nb::object self, uint8_t code, bool hasRes, nb::object body, nb::object syncGate,
                                 bool markStreamStart);
CORVIX_EXPORT Coroutine transactOnLoop(nb::object self, uint8_t code, bool hasRes, nb::object body,
                                       nb::object syncGate, bool markStreamStart);
CORVIX_EXPORT Coroutine transactLocked(nb::object self, uint8_t code, bool hasRes, nb::object body,
                                       nb::object syncGate, bool markStreamStart);

// _send_request, _send_request_on_armvale_loop and _send_request_locked: the layer for a
// Request (or any object with cmd, has_res and body), giving the answer's data or None.
enum class Layer { Dispatch, OnLoop, Locked };
CORVIX_EXPORT Coroutine sendRequest(nb::object self, Layer layer, nb::object request, nb::object syncGate,
                                    bool markStreamStart);

// _on_cmd_response(_, bs) and async_on_cmd_response(bs).
CORVIX_EXPORT void onCommandResponse(nb::object self, nb::handle characteristic, nb::handle bytes);
CORVIX_EXPORT Coroutine asyncOnCommandResponse(nb::object self, nb::object bytes);
// _parse_response(res): a Response of a bytes-like object.
CORVIX_EXPORT nb::object parseResponse(nb::handle bytes);

// Capture and timing calls of the transport.
CORVIX_EXPORT int64_t writeBinRecord(Armvale& armvale, int recordType, nb::handle payload,
                                     std::optional<int64_t> perfNs, std::optional<int64_t> tsMs);
CORVIX_EXPORT nb::object writeBinRecordPython(nb::handle self, nb::handle recordType, nb::handle payload,
                                              nb::handle perfNs, nb::handle tsMs);
CORVIX_EXPORT int64_t backendPerfNs(Armvale& armvale, const char* attribute);
CORVIX_EXPORT int64_t backendWriteWallMs(Armvale& armvale);
CORVIX_EXPORT void noteStreamStartTs(Armvale& armvale, int64_t tsMs);

// --- the device commands ------------------------------------------------------------

// The identity, status and power commands without arguments.
enum class TextQuery { ProtocolVersion, DeviceName, ModelNumber, SerialNumber, FirmwareRevision, ManufacturerName,
                       BootloaderVersion };
CORVIX_EXPORT Coroutine getText(nb::object self, TextQuery query);
CORVIX_EXPORT Coroutine getFeatureMap(nb::object self);
CORVIX_EXPORT Coroutine getHardwareRevision(nb::object self);
CORVIX_EXPORT Coroutine getLevel(nb::object self, Command command);  // battery, temperature
CORVIX_EXPORT Coroutine sendWithoutAnswer(nb::object self, Command command);  // power_off, system_reset

// Stream configuration and capabilities.
CORVIX_EXPORT Coroutine getRecord(nb::object self, RecordKind kind);
CORVIX_EXPORT Coroutine setRecord(nb::object self, RecordKind kind, nb::object config);
CORVIX_EXPORT Coroutine getImuCapability(nb::object self);

// Switches, modes and the subscription.
CORVIX_EXPORT Coroutine setSubscription(nb::object self, nb::object subscription, nb::object syncGate,
                                        nb::object markStreamStart);
CORVIX_EXPORT Coroutine getFirmwareFilterSwitch(nb::object self);
CORVIX_EXPORT Coroutine setByte(nb::object self, Command command, nb::object value);    // value AND 0xFF
CORVIX_EXPORT Coroutine setSwitch(nb::object self, Command command, nb::object on);     // 1 when on == True
CORVIX_EXPORT Coroutine setTonaraMode(nb::object self, nb::object mode);
CORVIX_EXPORT Coroutine setTonaraAppControl(nb::object self, nb::object open, nb::object close, nb::object stop);

}  // namespace corvix::armvale
