// The device link half of Armvale: connect, stream start and stop on the link,
// disconnect, the notification intake into the raw queue, the capture file of the
// connection and the overflow recovery.
//
// Contract
// - Entry points (connect, disconnect, start_streaming, stop_streaming) hand their
//   operation to armvale_event_loop through runInArmvaleLoop and complete with its
//   outcome; every BLE client call and every notification runs on that loop.
// - The notification intake runs on armvale_event_loop with the interpreter lock held,
//   as the BLE client library calls it. It makes no Python object for a RawQueue and a
//   BinRecordWriter: the payload is read in place, appended to the capture writer and
//   copied into the queue. Only a full queue makes it wait, at most 1 second, without
//   the interpreter lock; the packet then goes to the recovery queues. While a stream
//   start is being written, notifications wait for its record (NotificationHold).
// - A link end reaches the `disconnect_cb` given to connect once: LinkWatch stands
//   between the BLE client and it, drops repeated reports, holds back the ends of
//   links that the connect sequence itself was still setting up (the connect fails
//   instead), and reports an end that a failed client call found but the client did
//   not report. Requests still waiting for an answer then fail at once.
// - A failed stream start leaves the link as it found it: no gate stays armed and the
//   client's notification state is turned off again, so a later start really writes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "armvale/armvale_py.h"
#include "armvale/converters.h"
#include "armvale/recovery.h"
#include "pyasync/coroutine.h"
#include "pyutil/export.h"

namespace corvix::armvale {

namespace nb = nanobind;
using pyasync::Coroutine;

// --- the link entry points and their operations ------------------------------------------

CORVIX_EXPORT Coroutine connectLink(nb::object self, nb::object disconnectCallback, nb::object buf);
CORVIX_EXPORT Coroutine disconnectLink(nb::object self);
CORVIX_EXPORT Coroutine startStreaming(nb::object self, nb::object queue, nb::object syncGate);
CORVIX_EXPORT Coroutine stopStreaming(nb::object self, nb::object syncGate);

CORVIX_EXPORT Coroutine doConnect(nb::object self, nb::object disconnectCallback, nb::object buf);
CORVIX_EXPORT Coroutine doDisconnect(nb::object self);
CORVIX_EXPORT Coroutine doStartStreaming(nb::object self, nb::object queue, nb::object syncGate);
CORVIX_EXPORT Coroutine doStopStreaming(nb::object self, nb::object syncGate);

// The BLE client's disconnected callback (_LinkWatch).
class CORVIX_EXPORT LinkWatch {
 public:
  enum class State { Connecting, Up, Ended };

  LinkWatch(nb::handle armvale, nb::handle callback);

  // The client reports the end of its link.
  void onLinkEnd(nb::handle client);
  // An attempt of the connect sequence has a link; ends reported so far were earlier links'.
  void attemptConnected() { endedDuringSetUp_ = false; }
  bool endedDuringSetUp() const { return endedDuringSetUp_; }
  // The connect sequence is done: from now on an end is the kit's to hear.
  void connected() { state_ = State::Up; }
  State state() const { return state_; }
  int reported() const { return reported_; }

  nb::object armvaleRef;  // weak reference to the Armvale
  nb::object callback;    // the kit's disconnect_cb (None: nobody listens)

 private:
  State state_ = State::Connecting;
  bool endedDuringSetUp_ = false;
  int reported_ = 0;
};

// Reports the end of the link when the client says it is down but has not told (after
// a client call failed, or a disconnect returned).
CORVIX_EXPORT void noticeLinkEnd(Armvale& armvale);

// --- notification intake ------------------------------------------------------------------

// The callback of one TVZ stream start: notifications into that start's queue.
struct CORVIX_EXPORT DataHandler {
  DataHandler(nb::handle armvale, nb::handle queue);
  nb::object armvale;
  nb::object queue;
  kitbag::RawQueue* nativeQueue;  // owned through `queue`; null for another kind of queue
};
CORVIX_EXPORT PyObject* callDataHandler(PyObject* self, PyObject* args, PyObject* kwargs);

// The intake of one notification into `queue` (`native`: the RawQueue it holds, if any).
CORVIX_EXPORT void takeNotification(Armvale& armvale, nb::handle queue, kitbag::RawQueue* native, nb::handle payload,
                                    bool universal);
// _on_universal_response(_, bs): METH_FASTCALL | METH_KEYWORDS, for the per-packet cost.
CORVIX_EXPORT PyObject* onUniversalResponseEntry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames);

// A stream start being written. A device may send its first packages before the write's
// completion reaches the start, so the link's notifications wait meanwhile: none is
// recorded ahead of the start's record, or decoded before the start's stamps are given.
// release() takes them, in arrival order, as they would have been taken; the end of the
// hold does too, however the start ended. `dataQueue`, which the caller keeps, is the
// queue of the start's data handler; other notifications go to `_raw_data_buf`.
class CORVIX_EXPORT NotificationHold {
 public:
  explicit NotificationHold(Armvale& armvale, nb::handle dataQueue = nb::handle());
  ~NotificationHold() { release(); }
  NotificationHold(const NotificationHold&) = delete;
  NotificationHold& operator=(const NotificationHold&) = delete;
  void release() noexcept;

 private:
  Armvale& armvale_;
  nb::handle dataQueue_;
  bool held_ = true;
};

// --- capture records and stream timing ------------------------------------------------------

CORVIX_EXPORT void noteRawPacketArrival(Armvale& armvale, std::optional<int64_t> nowMs);
CORVIX_EXPORT int64_t logBinEvent(Armvale& armvale, std::string_view name, std::optional<int64_t> perfNs,
                                  std::optional<int64_t> tsMs);
// _write_bin_data(data, ts_ms, perf_ns): the writer's own answer (offset or None).
CORVIX_EXPORT nb::object writeBinDataPython(Armvale& armvale, nb::handle data, nb::handle tsMs, nb::handle perfNs);
CORVIX_EXPORT void writeBinConfig(Armvale& armvale, nb::handle config);

// --- overflow recovery --------------------------------------------------------------------

CORVIX_EXPORT void queueBinRecovery(Armvale& armvale, CapturedOffset offset);
CORVIX_EXPORT void queueMemRecovery(Armvale& armvale, std::span<const uint8_t> data);
CORVIX_EXPORT void recoverPayloadPython(Armvale& armvale, nb::handle queue, nb::handle payload);
CORVIX_EXPORT void startBinRecovery(nb::object self);
CORVIX_EXPORT void binRecoveryLoop(nb::object self);

// The Python faces of the recovery's native parts.
struct CORVIX_EXPORT StopSignalObject {
  std::shared_ptr<StopSignal> signal;
};
CORVIX_EXPORT nb::object stopSignalObject(std::shared_ptr<StopSignal> signal);
CORVIX_EXPORT bool waitForStopSignal(StopSignal& signal, nb::handle timeout);

struct CORVIX_EXPORT OffsetQueueObject {
  std::shared_ptr<RecoveryShare> share;
  void putNowait(nb::handle offset);  // of the capture file open now; queue.Full
  nb::object getNowait();             // queue.Empty
};
CORVIX_EXPORT nb::object offsetQueueObject(std::shared_ptr<RecoveryShare> share);

// --- the capture file -------------------------------------------------------------------------

CORVIX_EXPORT void openTapewright(nb::object self);
CORVIX_EXPORT void closeTapewright(nb::object self);
CORVIX_EXPORT void finalizeTapewright(nb::object self, nb::handle exportPath);
// A part of a capture file's name: letters and digits of any script and "-" kept,
// everything else "_".
CORVIX_EXPORT nb::str captureNamePart(nb::handle text);

// --- unit converters ----------------------------------------------------------------------------

// The table as a numpy array when numpy is at hand, else as a buffer-protocol array.
CORVIX_EXPORT nb::object convertReadingsPython(Conversion conversion, nb::handle data);

}  // namespace corvix::armvale
