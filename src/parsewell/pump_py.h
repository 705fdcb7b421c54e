// The data pump of a data context (_process_data, _processUniversalData): raw notifications
// taken from the raw queue, frames cut, packages decoded, whole batches queued in the
// parse-result queue, and the queued batches rebuilt and handed to the data callback
// (_drain_parsed_one); and the Python face of the native parse-result queue.
//
// What a delivered block holds is always what its FlatBuffers encoding rebuilds. A queue
// of bytes (a Python one) gets the encodings; the native queue keeps each batch as a
// record of those values instead (kept_batch.h), encoded only if Python takes it out, and
// delivery builds the blocks from the records, or hands a native data callback the
// records to read in place.
//
// Threads and locks
// - The pump is a coroutine on one event loop; it yields only at its pause (and, on a
//   universal stream, to hand an answer to the link, which never suspends). With a native
//   raw queue and parse-result queue, on a loop that watches descriptors, the pause lasts
//   until a put into either queue or a change of the context's flags rings the pump's
//   doorbell, which the loop watches (with a check every 0.25 s besides); otherwise it is
//   0.01 seconds. The steps run from the loop's call itself (the doorbell's or a timer's);
//   the coroutine resumes only for answers, at the end, or with an error a step let through.
// - Taking raw items from a Python queue needs the interpreter lock; everything after that
//   (cutting, decoding, batching, encoding, queueing, rebuilding the blocks) runs without
//   it, the decoder's part with the decoder's lock held. The interpreter lock is taken
//   again only to hand a finished batch to the data callback (kept over a bounded run of
//   deliveries to a native callback), and the decoder's lock is never held then: a
//   callback may read the context.
// - A full parse-result queue makes the pump deliver its oldest item at once, so the pump
//   goes at the consumer's pace; nothing is dropped while the context is running and
//   transferring.
// - The raw queue may be a queue.Queue or the kit's native raw queue (taken without the
//   interpreter lock). The parse-result queue may be a ParseResultQueue (native) or any
//   object with queue.Queue's put_nowait, get_nowait, empty and task_done.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/doorbell.h"
#include "framevault/framevault.h"
#include "parsewell/batching.h"
#include "parsewell/data_ctx_py.h"
#include "parsewell/parsed_queue.h"
#include "pyasync/coroutine.h"
#include "pyutil/export.h"
#include "sigframe/block_view.h"

namespace corvix::parsewell {

namespace nb = nanobind;
using pyasync::Coroutine;

// The parse-result queue as the pump uses it. Every operation may be called with or
// without the interpreter lock (a Python queue takes it); a failure other than a full or
// empty queue throws std::runtime_error with the error's text.
class ResultQueue {
 public:
  virtual ~ResultQueue() = default;
  // `buf` must outlive the result; null for None. Needs the interpreter lock.
  static std::unique_ptr<ResultQueue> of(nb::handle buf);

  virtual bool tryPut(ParsedItem& item) = 0;  // false: full
  virtual bool tryTake(ParsedItem& out) = 0;  // false: empty
  virtual bool empty() = 0;
  virtual size_t size() = 0;
  virtual void taskDone() = 0;
  // Items must be bytes (a Python queue); a native queue holds batches as their blocks.
  virtual bool holdsBytes() const = 0;
};

// The native parse-result queue behind a ParseResultQueue object; null for any other.
CORVIX_EXPORT std::shared_ptr<ParsedQueue> nativeParsedQueue(nb::handle object);

// --- a data callback of native code ---------------------------------------------------------------

// A data callback made by native code (the CSV converter's row writer): delivery hands it
// the blocks as they are, with no Python list and no Python object per block. Python code
// calls it as any data callback, with a list of blocks. `deliver` runs with the interpreter
// lock held and fails as a Python callback would, with nb::python_error.
struct CORVIX_EXPORT NativeDataCallback {
  using Blocks = std::span<const BlockView>;
  using Deliver = void (*)(nb::handle owner, Blocks blocks);

  // The Python face: `blocks` an iterable of Sigframe.
  void call(nb::handle blocks);

  nb::object owner;  // what `deliver` works on, shown to the collector
  Deliver deliver = nullptr;
};

// A new _NativeDataCallback; the parsewell module must be loaded.
CORVIX_EXPORT nb::object makeNativeDataCallback(nb::object owner, NativeDataCallback::Deliver deliver);

// _on_data_callback = callback; with the interpreter lock.
CORVIX_EXPORT void setDataCallback(ProbelineDataCtx& ctx, nb::handle callback);

// --- the pump ------------------------------------------------------------------------------------

struct PumpRun;

// A running pump's state between its steps. Its pauses are loop timers that call it, so it
// is a Python object (_PumpPass) whose references the collector sees.
struct CORVIX_EXPORT PumpPass {
  enum class Next : int { Pause, Answers, Ended };

  PumpPass(nb::object ctx, nb::object buf, nb::object onError, bool universal);
  ~PumpPass();
  PumpPass(const PumpPass&) = delete;
  PumpPass& operator=(const PumpPass&) = delete;

  // Drains, decodes and delivers until nothing waits (Pause), answers must go to the link
  // (Answers) or the context stops running (Ended); with the interpreter lock.
  Next step();
  // The future that the timers' steps resolve with the next non-Pause outcome (or the
  // error that escaped a step); arms the first timer.
  nb::object pause(nb::handle passObject);
  // The call that ends a pause (a timer's, or the doorbell's): one more step, then the next
  // pause or the future's result.
  void fire(bool byTimer);
  // Cancels a pending timer and drops the references of one pause.
  void stop();
  // The next pause: on the doorbell where the queues and the loop allow, else a timer. The
  // doorbell's pauses share one timer for their periodic look, armed while none is.
  void rest();
  // Arms the doorbell for a pause; false when this pause must be a timer's.
  bool awaitArrival();
  // At the pump's end: the loop no longer watches the doorbell.
  void finish();

  nb::object context, buf, onError, loop, outcome, timer;
  nb::handle own;  // this object's Python face, which the armed timer and the watch hold
  std::unique_ptr<PumpRun> run;
  std::shared_ptr<Doorbell> bell;  // made at the first pause that can use one
  bool timersOnly = false;         // the loop watches no descriptors
  long watchedIn = 0;              // the process whose loop watches the bell
};

// _process_data (universal false) and _processUniversalData (universal true).
CORVIX_EXPORT Coroutine processData(nb::object self, nb::object buf, nb::object onDataCallback,
                                    nb::object onErrorCallback, bool universal);

// _drain_parsed_one(buf): delivers at most one queued item; true when one was taken.
CORVIX_EXPORT bool drainParsedOne(nb::object self, nb::handle buf);

// _deliver_held(): what every stream holds short of a whole batch, cut as one batch and
// handed to the data callback as the pump hands its batches, on the calling thread;
// nothing while the context is not running or not transferring. Called where the pump
// runs, between its steps, with its queues empty, so that the batches keep their order.
CORVIX_EXPORT void deliverHeld(nb::object self);

// sendSigframe(sigFrame, buf): the batching step for one descriptor, then the queueing.
CORVIX_EXPORT void sendSigframe(nb::object self, nb::handle frame, nb::handle buf);

// A decoder call from Python (_processDataPackage and the parsers): `parse` runs with the
// decoder's lock held, its batches go to `buf` afterwards (stay in the descriptors when
// `buf` is None), and the texts for `onError` are handed on last; what the error callback
// raises first comes out of the call.
using ParseCall = std::function<bool(PackageDecoder::Bytes, BatchSink&, const ErrorCallback&)>;
CORVIX_EXPORT bool decodeFromPython(nb::object self, PackageDecoder::Bytes package, nb::handle buf,
                                    nb::handle onError, const ParseCall& parse);

// The raw queue's item count, and its items taken out and marked done until it reports
// itself empty (a failure ends that quietly); with the interpreter lock.
CORVIX_EXPORT size_t rawQueueSize(ProbelineDataCtx& ctx);
CORVIX_EXPORT void shedRawQueue(ProbelineDataCtx& ctx);

// --- ParseResultQueue, the Python face of ParsedQueue -------------------------------------------

struct ParseResultQueueObject {
  explicit ParseResultQueueObject(size_t maxsize) : queue(std::make_shared<ParsedQueue>(maxsize)) {}
  std::shared_ptr<ParsedQueue> queue;
};

// queue.Full / queue.Empty when nothing could be done in time, as queue.Queue's methods;
// an item is an iterable of bytes-like objects and comes out as a list of bytes.
CORVIX_EXPORT void parseQueuePut(ParseResultQueueObject& q, nb::handle item, bool block, nb::handle timeout);
CORVIX_EXPORT nb::list parseQueueGet(ParseResultQueueObject& q, bool block, nb::handle timeout);
CORVIX_EXPORT void parseQueueTaskDone(ParseResultQueueObject& q);
CORVIX_EXPORT void parseQueueJoin(ParseResultQueueObject& q);

}  // namespace corvix::parsewell
