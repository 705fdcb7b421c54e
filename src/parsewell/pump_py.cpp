#include "parsewell/pump_py.h"

#include <nanobind/stl/shared_ptr.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "base/clock.h"
#include "framevault/framevault_binding.h"
#include "parsewell/values_py.h"
#include "pyasync/event_loop.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "scrivlet/log_record.h"
#include "scrivlet/scrivlet_py.h"
#include "sigframe/flatbuffer_codec.h"

#if __has_include("kitbag/raw_queue_py.h")
#include "kitbag/raw_queue_py.h"
#define CORVIX_NATIVE_RAW_QUEUE 1
#endif

namespace corvix::parsewell {
namespace {

long processId() {
#if defined(_WIN32)
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

using Clock = std::chrono::steady_clock;

constexpr uint32_t kConcatBit = 0x80000000u;  // DataSubscription.DNF_CONCAT_BLE
// Raw items one drain step takes before it hands them on; the next step takes more.
constexpr size_t kMaxStagedItems = 256;
constexpr double kPauseSeconds = 0.01;
// A pause on the doorbell still looks this often: a change nothing rings for is seen late,
// not never.
constexpr double kIdleCheckSeconds = 0.25;

// --- Python values -------------------------------------------------------------------------------

// A bytes-like value copied into `out`; TypeError naming `what` for anything else.
template <typename Bytes>
void copyBytes(nb::handle value, const char* what, Bytes& out) {
  const std::span<const uint8_t> bytes = PackageBytes(value, what).view();
  out.assign(bytes.begin(), bytes.end());
}

ParsedItem itemFromPython(nb::handle value) {
  ParsedItem item;
  for (nb::handle batch : nb::iter(value)) copyBytes(batch, "item", item.emplace_back().encoded);
  return item;
}

// A kept batch is encoded now: what Python takes out is bytes. It was narrowed by the
// encoder's own checks, so it encodes.
nb::list itemToPython(ParsedItem& item) {
  nb::list list;
  for (ParsedBatch& batch : item) {
    if (batch.kept) {
      SigframeData block;
      batch.kept.fieldsInto(block);
      batch.kept.samplesInto(block);
      const std::string encoded = encodeSigframe(block);
      list.append(nb::bytes(encoded.data(), encoded.size()));
    } else {
      list.append(nb::bytes(batch.encoded.data(), batch.encoded.size()));
    }
  }
  return list;
}

// kitbag's _terminated, for `ctx`: the kit's shutdown ends the decoding of a device's data
// (only the application process sets it). A context without a link serves no device but its
// caller's own reading (the CSV converter), which works without the kit before and after it.
bool kitTerminated(const ProbelineDataCtx& ctx) {
  if (!ctx.hasLink()) return false;
  // Looked up once: the pump asks at every step and every delivery.
  static PyObject* kitbag = nullptr;
  static nb::handle name = nb::handle(PyUnicode_InternFromString("_terminated"));
  try {
    if (!kitbag) kitbag = nb::module_::import_("sensor.kitbag").release().ptr();
    return truth(nb::handle(kitbag).attr(name));
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;
  }
}

// An Exception as a C++ error with its text; anything else goes on as it is.
[[noreturn]] void rethrowAsFailure(nb::python_error& error) {
  if (!error.matches(PyExc_Exception)) throw;
  throw std::runtime_error(scrivlet::errorText(py::exceptionOf(error)));
}

void logNative(ProbelineDataCtx& ctx, int level, const std::string& text, const std::exception* failure = nullptr) {
  if (failure) {
    const std::string what = failure->what();
    ctx.state.log->write(level, text, &what);
  } else {
    ctx.state.log->write(level, text);
  }
}

// --- the parse-result queue -----------------------------------------------------------------------

class NativeResultQueue final : public ResultQueue {
 public:
  explicit NativeResultQueue(std::shared_ptr<ParsedQueue> queue) : queue_(std::move(queue)) {}
  bool tryPut(ParsedItem& item) override { return queue_->tryPut(item); }
  bool tryTake(ParsedItem& out) override { return queue_->tryTake(out); }
  bool empty() override { return queue_->size() == 0; }
  size_t size() override { return queue_->size(); }
  void taskDone() override { queue_->taskDone(); }
  bool holdsBytes() const override { return false; }

 private:
  std::shared_ptr<ParsedQueue> queue_;
};

// queue.Queue or any object with its operations; each one takes the interpreter lock.
class PythonResultQueue final : public ResultQueue {
 public:
  explicit PythonResultQueue(nb::handle buf) : buf_(buf) {}

  bool tryPut(ParsedItem& item) override {
    py::InterpreterLocked locked;
    try {
      buf_.attr("put_nowait")(itemToPython(item));
      return true;
    } catch (nb::python_error& error) {
      if (error.matches(queueFullError())) return false;
      rethrowAsFailure(error);
    }
  }
  bool tryTake(ParsedItem& out) override {
    py::InterpreterLocked locked;
    try {
      out = itemFromPython(buf_.attr("get_nowait")());
      return true;
    } catch (nb::python_error& error) {
      if (error.matches(queueEmptyError())) return false;
      rethrowAsFailure(error);
    }
  }
  bool empty() override {
    py::InterpreterLocked locked;
    return truth(buf_.attr("empty")());
  }
  size_t size() override {
    py::InterpreterLocked locked;
    try {
      return static_cast<size_t>(std::max<int64_t>(toInteger(buf_.attr("qsize")()), 0));
    } catch (nb::python_error& error) {
      rethrowAsFailure(error);
    }
  }
  void taskDone() override {
    py::InterpreterLocked locked;
    try {
      buf_.attr("task_done")();
    } catch (nb::python_error& error) {
      rethrowAsFailure(error);
    }
  }
  bool holdsBytes() const override { return true; }

 private:
  nb::handle buf_;
};

// --- the raw queue ---------------------------------------------------------------------------------

// Where the drain step puts the raw items it takes, and whether it takes more.
class Stager {
 public:
  virtual std::vector<uint8_t>& next() = 0;  // the buffer for the next item
  virtual bool admit() = 0;                  // the item is in next()'s buffer; false: no more

 protected:
  ~Stager() = default;
};

class RawSource {
 public:
  virtual ~RawSource() = default;
  // Python queues are used with the interpreter lock held, native ones without.
  virtual bool needsInterpreter() const = 0;
  virtual bool empty() = 0;
  virtual size_t size() = 0;
  // The oldest item into `out`; false when there is none.
  virtual bool take(std::vector<uint8_t>& out) = 0;
  // Marks an item taken as done; a failure is of no interest.
  virtual void done() = 0;
  // Up to `limit` waiting items into the stager's buffers, each marked done, until it
  // admits no more; returns how many were taken.
  virtual size_t takeDone(size_t limit, Stager& stager) {
    size_t taken = 0;
    while (taken < limit && take(stager.next())) {
      done();
      ++taken;
      if (!stager.admit()) break;
    }
    return taken;
  }
};

class PythonRawSource final : public RawSource {
 public:
  explicit PythonRawSource(nb::handle queue) : queue_(queue) {}
  bool needsInterpreter() const override { return true; }
  bool empty() override { return truth(queue_.attr("empty")()); }
  size_t size() override { return static_cast<size_t>(std::max<int64_t>(toInteger(queue_.attr("qsize")()), 0)); }
  bool take(std::vector<uint8_t>& out) override {
    if (!getNowait_.is_valid()) getNowait_ = queue_.attr("get_nowait");
    nb::object item;
    try {
      item = getNowait_();
    } catch (nb::python_error& error) {
      if (error.matches(queueEmptyError())) return false;
      throw;
    }
    copyBytes(item, "raw item", out);
    return true;
  }
  void done() override {
    try {
      if (!taskDone_.is_valid()) taskDone_ = queue_.attr("task_done");
      taskDone_();
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
    }
  }

 private:
  nb::handle queue_;
  nb::object getNowait_, taskDone_;
};

#if CORVIX_NATIVE_RAW_QUEUE
class NativeRawSource final : public RawSource {
 public:
  explicit NativeRawSource(std::shared_ptr<kitbag::RawQueue> queue) : queue_(std::move(queue)) {}
  bool needsInterpreter() const override { return false; }
  bool empty() override { return queue_->size() == 0; }
  size_t size() override { return queue_->size(); }
  bool take(std::vector<uint8_t>& out) override { return queue_->takePacket(out, kitbag::Wait::none()); }
  void done() override { queue_->taskDone(); }
  // In one hold of the queue's lock: the items waiting now cost no lock each.
  size_t takeDone(size_t limit, Stager& stager) override {
    return queue_->takePacketsDone(limit, [&stager](kitbag::Packet& slot) {
      stager.next().swap(slot);
      return stager.admit();
    });
  }

 private:
  std::shared_ptr<kitbag::RawQueue> queue_;
};
#endif

// Needs the interpreter lock; `queue` must outlive the result.
std::unique_ptr<RawSource> rawSourceOf(nb::handle queue) {
#if CORVIX_NATIVE_RAW_QUEUE
  if (std::shared_ptr<kitbag::RawQueue> native = kitbag::py::nativeRawQueue(queue))
    return std::make_unique<NativeRawSource>(std::move(native));
#endif
  return std::make_unique<PythonRawSource>(queue);
}

// --- what one step of the pump works with ----------------------------------------------------------

// The context's pool, kept alive for a step: its native core, or the context's own pool
// when Python code put something else in `_object_pool`.
struct PoolRef {
  explicit PoolRef(ProbelineDataCtx& ctx) : holder(ctx.objectPool) {
    nb::handle exact = nb::type<py::FramevaultBinding>();
    if (holder.is_valid() && exact.is_valid() && holder.type().is(exact))
      pool = &nb::inst_ptr<py::FramevaultBinding>(holder)->core;
    else
      pool = &ctx.ownPool;
  }
  nb::object holder;
  Framevault* pool;
};

// Looked up afresh at every step, with the interpreter lock held: Python code may replace
// the raw queue or the pool in between. Made and dropped with the interpreter lock held.
struct Ports {
  Ports(ProbelineDataCtx& ctx, nb::handle buf) : rawObject(ctx.rawDataBuffer), pool(ctx) {
    raw = rawSourceOf(rawObject);
    parsed = ResultQueue::of(buf);
  }
  nb::object rawObject;
  PoolRef pool;
  std::unique_ptr<RawSource> raw;
  std::unique_ptr<ResultQueue> parsed;
};

// The native callback behind `callback`, or null; with the interpreter lock.
const NativeDataCallback* nativeDataCallback(nb::handle callback) {
  // Looked up once: every delivery asks.
  static PyTypeObject* type = nullptr;
  if (!type) type = reinterpret_cast<PyTypeObject*>(nb::type<NativeDataCallback>().ptr());
  if (!type || Py_TYPE(callback.ptr()) != type) return nullptr;
  return nb::inst_ptr<NativeDataCallback>(callback);
}

// One item's batches on their way to the data callback: as blocks rebuilt into the pool's
// blocks, or, for a native callback, a kept batch read in place (no block, list or MAC text
// made for it; the pool gives up what a rebuild would have taken from it).
class Delivery {
 public:
  Delivery(ProbelineDataCtx& ctx, Framevault& pool) : ctx_(ctx), pool_(pool) {}

  // A new item's delivery, with the anchors as the context holds them now; what the last
  // one held is gone, its storage kept.
  void begin() {
    clear();
    startMs_ = ctx_.streamStartTsMs.load();
    startSec_ = ctx_.state.streamStartTsSec.load();
    delayMs_ = ctx_.state.streamFirstDelayMs.load();
  }

  // Each batch, in order; one that cannot be rebuilt is logged and left out.
  void prepare(ParsedItem& item, bool views) {
    entries_.reserve(item.size());
    for (ParsedBatch& batch : item) {
      std::shared_ptr<SigframeData> block;
      try {
        if (batch.kept && views) {
          if (pool_.freeSigframes() > 0) pool_.acquireSigframe();  // taken, and gone with the consumer
          batch.kept.checkAsDecoded();
          BlockView view = batch.kept.view();
          pool_.dropSamples(batch.kept.sampleCount());
          stamp(view);
          views_.push_back(view);
          entries_.push_back({&batch.kept, nullptr});
          continue;
        }
        block = pool_.acquireSigframe();
        if (batch.kept) {
          // What decoding its encoding would give, refusals and the pool's samples included.
          batch.kept.fieldsInto(*block);
          checkAsDecoded(BlockView(*block));
          batch.kept.samplesInto(*block);
          pool_.takeSamplesFor(*block);
        } else {
          PooledSamples samples(pool_);
          decodeSigframe(reinterpret_cast<const uint8_t*>(batch.encoded.data()), batch.encoded.size(), *block,
                         samples);
        }
        stamp(*block);
        entries_.push_back({nullptr, std::move(block)});
      } catch (const std::exception& failure) {
        logNative(ctx_, kLevelError, "Unexpected error deserializing parsed data", &failure);
        spoiled_.push_back(std::move(block));  // not given back, as it may be half filled
      }
    }
  }

  bool empty() const { return entries_.empty(); }

  // The batches as views, made now for those prepared as blocks.
  std::span<const BlockView> views() {
    if (views_.size() != entries_.size()) {
      views_.clear();
      for (const Entry& entry : entries_) {
        if (entry.kept) {
          views_.push_back(entry.kept->view());
          stamp(views_.back());
        } else {
          views_.emplace_back(*entry.block);
        }
      }
    }
    return views_;
  }

  // The blocks as Python objects; kept batches prepared as views are built now, outside
  // the pool, which gave up their share already. With the interpreter lock.
  nb::list blocks() {
    nb::list list;
    for (Entry& entry : entries_) {
      if (entry.kept) {
        entry.block = std::make_shared<SigframeData>();
        entry.kept->fieldsInto(*entry.block);
        entry.kept->samplesInto(*entry.block);
        stamp(*entry.block);
        entry.kept = nullptr;
      }
      list.append(nb::cast(entry.block));
    }
    return list;
  }

  // Drops what is held; the kept batches stay with their item.
  void clear() {
    entries_.clear();
    views_.clear();
    spoiled_.clear();
  }

 private:
  struct Entry {
    KeptBatch* kept;  // a kept batch read in place, or null
    std::shared_ptr<SigframeData> block;
  };

  template <typename Block>
  void stamp(Block& block) const {
    block.startTimeStamp = startMs_;
    block.startTimeSec = startSec_;
    block.delay = delayMs_;
  }

  ProbelineDataCtx& ctx_;
  Framevault& pool_;
  int64_t startMs_ = 0;
  double startSec_ = 0.0;
  int64_t delayMs_ = 0;
  std::vector<Entry> entries_;
  std::vector<BlockView> views_;
  std::vector<std::shared_ptr<SigframeData>> spoiled_;
};

// The interpreter lock kept across the deliveries of one idle turn while they go to a
// native callback, which runs no Python code: taken for each a Python callback, it would
// be taken and given up once per item. Given up after a bounded run, so that other threads
// get their turn, and before each Python callback's delivery ends.
// Its Delivery is reused from one item to the next.
class DeliveryTurn {
 public:
  DeliveryTurn(ProbelineDataCtx& ctx, Framevault& pool) : delivery(ctx, pool) {}
  void enter() {
    if (!locked_) locked_.emplace();
  }
  void leave() { locked_.reset(); }
  void delivered() {
    if (++count_ % kDeliveriesPerHold == 0) leave();
  }

  Delivery delivery;

 private:
  static constexpr size_t kDeliveriesPerHold = 64;
  std::optional<py::InterpreterLocked> locked_;
  size_t count_ = 0;
};

// Before the queue is used: once a stream has started since, the items it holds were
// decoded in an earlier one. No item is decoded between a stream's stop and the next start
// (the context does not transfer), so what is queued after a start is of the new stream.
void noteStreamStart(ProbelineDataCtx& ctx, ResultQueue& queue) {
  const int64_t serial = ctx.streamSerial.load();
  if (serial == ctx.queuedStream.load()) return;
  ctx.olderQueued = queue.size();
  ctx.olderQueuedStream = ctx.queuedStream.load();
  ctx.queuedStream = serial;
}

// Takes the oldest item, rebuilds its batches as blocks from the pool with the stream's
// anchors and hands them to the data callback. Called without the interpreter lock (or
// within `turn`); takes it for the callback only. True when an item was taken. `cutIn`:
// the stream every item of `queue` was cut in, for a queue apart from the pump's, whose
// account it leaves alone.
bool deliverOne(ProbelineDataCtx& ctx, ResultQueue& queue, Framevault& pool, bool& terminated,
                DeliveryTurn* turn = nullptr, std::optional<int64_t> cutIn = std::nullopt) {
  ParsedItem item;
  if (!cutIn) noteStreamStart(ctx, queue);
  if (!queue.tryTake(item)) return false;
  if (cutIn) {
    ctx.deliveredStream = *cutIn;
  } else {
    // The callback may tell by it the batches of a stream that ended from the current one's.
    const size_t older = ctx.olderQueued.load();
    if (older > 0) ctx.olderQueued = older - 1;
    ctx.deliveredStream = older > 0 ? ctx.olderQueuedStream.load() : ctx.queuedStream.load();
  }
  if (ctx.deliveredStream.load() < ctx.deliverFromStream.load()) {
    queue.taskDone();
    return true;
  }
  std::optional<Delivery> own;
  Delivery& delivery = turn ? turn->delivery : own.emplace(ctx, pool);
  delivery.begin();
  delivery.prepare(item, ctx.nativeDataCallbackHint.load(std::memory_order_relaxed));
  {
    std::optional<py::InterpreterLocked> locked;
    if (turn)
      turn->enter();
    else
      locked.emplace();
    terminated = kitTerminated(ctx);
    nb::object callback = ctx.onDataCallback;
    const NativeDataCallback* native = nullptr;
    if (!terminated && !delivery.empty() && callback.is_valid() && !callback.is_none()) {
      try {
        native = nativeDataCallback(callback);
        if (native)
          native->deliver(native->owner, delivery.views());
        else
          callback(delivery.blocks());
      } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        ctx.logger().exception("Unexpected error", py::exceptionOf(error));
      }
    }
    delivery.clear();
    callback.reset();
    if (turn && !native) turn->leave();
  }
  queue.taskDone();
  if (turn) turn->delivered();
  return true;
}

// Puts `item` in the parse-result queue; while it is full, the oldest item is delivered
// first, so the pump waits for the consumer and no more. Dropped without a line once the
// context stops running or transferring or the kit is shut down. Called without the
// interpreter lock.
void enqueue(ProbelineDataCtx& ctx, ResultQueue& queue, Framevault& pool, ParsedItem& item, bool& terminated) {
  while (ctx.isRunning && ctx.state.isDataTransfering && !terminated) {
    try {
      noteStreamStart(ctx, queue);
      if (queue.tryPut(item)) return;
      deliverOne(ctx, queue, pool, terminated);
    } catch (const nb::python_error&) {
      throw;  // not an Exception
    } catch (const std::exception& failure) {
      logNative(ctx, kLevelError, std::string("Failed to enqueue parsed Sigframe: ") + failure.what());
      return;
    }
    ctx.lastProgressTime = wallClockSeconds();
  }
}

void enqueueAll(ProbelineDataCtx& ctx, ResultQueue& queue, Framevault& pool, DecoderOutput& out, bool& terminated) {
  for (ParsedItem& item : out.items) enqueue(ctx, queue, pool, item, terminated);
  out.items.clear();
}

// --- the pump ------------------------------------------------------------------------------------

}  // namespace

// What a pump keeps from one step to the next (native only).
struct PumpRun {
  PumpRun(ProbelineDataCtx& ctx, bool universal) : ctx(ctx), universal(universal) {}
  ProbelineDataCtx& ctx;
  const bool universal;
  std::vector<std::vector<uint8_t>> staged;  // raw items taken, their buffers reused
  std::vector<bool> stagedConcat;
  size_t stagedCount = 0;
  int64_t stagedStream = 0;  // the stream serial when they were taken
  size_t bufferSize = 0;  // the accumulation buffer after the last pass
  DecoderOutput out;
  bool terminated = false;

  bool concatenated() const { return universal || (ctx.notifyDataFlag.load() & kConcatBit) != 0; }
  Framing framing() const { return universal ? Framing::Universal : Framing::Concatenated; }
  const char* passFailure() const {
    return universal ? "Unexpected error in universal concat data processing"
                     : "Unexpected error in concat data processing";
  }
};

namespace {

// The drain step's taking: every waiting raw item, up to kMaxStagedItems, stopping after
// the one that takes the accumulation buffer past its limit.
void stage(PumpRun& run, RawSource& raw) {
  struct RunStager final : Stager {
    explicit RunStager(PumpRun& run) : run(run), pending(run.bufferSize) {}
    std::vector<uint8_t>& next() override {
      if (run.staged.size() <= run.stagedCount) {
        run.staged.emplace_back();
        run.stagedConcat.push_back(false);
      }
      return run.staged[run.stagedCount];
    }
    bool admit() override {
      const bool concatenated = run.concatenated();
      run.stagedConcat[run.stagedCount] = concatenated;
      const size_t size = run.staged[run.stagedCount++].size();
      run.ctx.lastProgressTime = wallClockSeconds();
      if (concatenated) {
        pending += size;
        if (pending > FrameCutter::kMaxBufferSize) return false;  // cut before more is appended
      }
      return run.ctx.isRunning.load();
    }
    PumpRun& run;
    size_t pending;
  } stager(run);
  // Read before the take: a stream start that comes between takes the next number, and
  // what was taken is then of the stream before (decodeStaged drops it).
  run.stagedStream = run.ctx.streamSerial.load();
  if (run.ctx.isRunning && run.stagedCount < kMaxStagedItems) raw.takeDone(kMaxStagedItems - run.stagedCount, stager);
}

// Whether the staged items belong to the current stream; with the decoder's lock held, as
// a stream start changes the serial together with its emptying of the raw queue and the
// decoder's state.
bool stagedInThisStream(ProbelineDataCtx& ctx, const PumpRun& run) REQUIRES(ctx.decoder.mutex()) {
  return ctx.streamSerial.load() == run.stagedStream;
}

// The staged items through the decoder (one-package mode) or into the accumulation
// buffer, then one pass over the buffer when the mode asks for it; without the
// interpreter lock.
void decodeStaged(PumpRun& run, Ports& ports) {
  ProbelineDataCtx& ctx = run.ctx;
  run.out.encodeBatches = ports.parsed->holdsBytes();
  const ErrorCallback errors = run.out.errorCollector();
  size_t i = 0;
  while (i < run.stagedCount) {
    if (!run.stagedConcat[i]) {
      {
        MutexLock lock(ctx.decoder.mutex());
        if (!stagedInThisStream(ctx, run)) break;
        BatchingSink sink(ctx.batchCutter, ctx.state, run.out);
        try {
          ctx.decoder.processDataPackage(run.staged[i], sink, errors);
        } catch (const std::exception& failure) {
          logNative(ctx, kLevelError, "Unexpected error", &failure);
        }
      }
      enqueueAll(ctx, *ports.parsed, *ports.pool.pool, run.out, run.terminated);
      ++i;
      continue;
    }
    MutexLock lock(ctx.decoder.mutex());
    if (!stagedInThisStream(ctx, run)) break;
    for (; i < run.stagedCount && run.stagedConcat[i]; ++i) ctx.concatDataBuffer.append(run.staged[i]);
  }
  if (!run.concatenated()) return;

  FrameCutter::PassResult result;
  {
    MutexLock lock(ctx.decoder.mutex());
    BatchingSink sink(ctx.batchCutter, ctx.state, run.out);
    const FrameCutter::Take take = [&](FrameKind kind, std::span<const uint8_t> payload) {
      ctx.decoder.mutex().assertHeld();
      if (kind == FrameKind::Response) {
        run.out.responses.emplace_back(payload.begin(), payload.end());
        return true;
      }
      if (!ctx.state.isDataTransfering) return false;
      try {
        return ctx.decoder.processDataPackage(payload, sink, errors);
      } catch (const std::exception& failure) {
        // Cut and skipped: offered again it would only fail again.
        logNative(ctx, kLevelError, run.passFailure(), &failure);
        return true;
      }
    };
    result = ctx.concatDataBuffer.pass(run.framing(), take, ctx.isRunning);
    run.bufferSize = ctx.concatDataBuffer.size();
  }
  if (result.overflowed)
    logNative(ctx, kLevelWarning,
              "Concat buffer exceeded " + std::to_string(FrameCutter::kMaxBufferSize) + " without valid frame, clearing");
  ctx.lastProgressTime = wallClockSeconds();
  enqueueAll(ctx, *ports.parsed, *ports.pool.pool, run.out, run.terminated);
}

// The wait step's delivery: queued items go out while no raw item waits. A native raw
// queue is tested without the interpreter lock, so queued items go out one per test
// without taking it back in between; a Python one gets one item per test. Called without
// the interpreter lock.
void deliverWhileIdle(PumpRun& run, Ports& ports) {
  ProbelineDataCtx& ctx = run.ctx;
  const bool native = !ports.raw->needsInterpreter();
  DeliveryTurn turn(ctx, *ports.pool.pool);
  do {
    deliverOne(ctx, *ports.parsed, *ports.pool.pool, run.terminated, &turn);
  } while (native && ctx.isRunning && ctx.state.isDataTransfering && ports.raw->empty() && !ports.parsed->empty());
}

// One drain step and scan pass; with the interpreter lock held on entry and exit.
void drainStep(PumpRun& run, Ports& ports) {
  run.stagedCount = 0;
  run.terminated = kitTerminated(run.ctx);
  if (ports.raw->needsInterpreter()) {
    try {
      stage(run, *ports.raw);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
      run.ctx.logger().exception(run.universal ? "Error reading raw data buffer" : "Unexpected error",
                                 py::exceptionOf(error));
    }
  }
  py::InterpreterUnlocked unlocked;
  if (!ports.raw->needsInterpreter()) stage(run, *ports.raw);
  if (run.stagedCount > 0 && run.ctx.hasPumpTakenHook.load()) {
    py::InterpreterLocked locked;
    nb::object hook = run.ctx.pumpTakenHook;
    if (hook.is_valid() && !hook.is_none()) hook();
  }
  decodeStaged(run, ports);
}

// The texts the decoder had for the pump's error callback; with the interpreter lock.
void reportErrors(ProbelineDataCtx& ctx, std::vector<std::string>& errors, nb::handle onError) {
  if (errors.empty()) return;
  std::vector<std::string> texts = std::move(errors);
  errors.clear();
  if (!onError.is_valid() || onError.is_none()) return;
  for (const std::string& text : texts) {
    try {
      onError(nb::str(text.data(), text.size()));
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;
      ctx.logger().exception("Unexpected error", py::exceptionOf(error));
    }
  }
}

}  // namespace

void NativeDataCallback::call(nb::handle blocks) {
  std::vector<std::shared_ptr<SigframeData>> held;
  for (nb::handle block : nb::iter(blocks)) {
    std::shared_ptr<SigframeData> frame;
    if (!nb::try_cast(block, frame) || !frame) py::raiseArgumentType("blocks", "Sigframe", block);
    held.push_back(std::move(frame));
  }
  std::vector<BlockView> views;
  views.reserve(held.size());
  for (const std::shared_ptr<SigframeData>& frame : held) views.emplace_back(*frame);
  deliver(owner, views);
}

void setDataCallback(ProbelineDataCtx& ctx, nb::handle callback) {
  ctx.onDataCallback = nb::borrow(callback);
  ctx.nativeDataCallbackHint = nativeDataCallback(callback) != nullptr;
}

nb::object makeNativeDataCallback(nb::object owner, NativeDataCallback::Deliver deliver) {
  auto* callback = new NativeDataCallback{std::move(owner), deliver};
  return nb::cast(callback, nb::rv_policy::take_ownership);
}

std::unique_ptr<ResultQueue> ResultQueue::of(nb::handle buf) {
  if (!buf.is_valid() || buf.is_none()) return nullptr;
  if (std::shared_ptr<ParsedQueue> native = nativeParsedQueue(buf))
    return std::make_unique<NativeResultQueue>(std::move(native));
  return std::make_unique<PythonResultQueue>(buf);
}

std::shared_ptr<ParsedQueue> nativeParsedQueue(nb::handle object) {
  ParseResultQueueObject* queue = nullptr;
  if (!nb::try_cast(object, queue, false) || !queue) return nullptr;
  return queue->queue;
}

PumpPass::PumpPass(nb::object ctx, nb::object buf, nb::object onError, bool universal)
    : context(std::move(ctx)),
      buf(std::move(buf)),
      onError(std::move(onError)),
      run(std::make_unique<PumpRun>(ctxOf(context), universal)) {}

PumpPass::~PumpPass() = default;

// Steps until the pump must pause (nothing waits), hand answers to the link (which needs the
// coroutine) or end; with the interpreter lock held on entry and exit.
PumpPass::Next PumpPass::step() {
  ProbelineDataCtx& ctx = run->ctx;
  while (ctx.isRunning) {
    {
      Ports ports(ctx, buf);
      if (ports.raw->empty()) {
        // Wait step: queued batches go out while no raw item waits.
        if (!ctx.state.isDataTransfering || ports.parsed->empty()) return Next::Pause;
        py::InterpreterUnlocked unlocked;
        deliverWhileIdle(*run, ports);
        continue;
      }
      if (!ctx.isRunning) break;
      drainStep(*run, ports);
    }
    if (!run->out.responses.empty()) return Next::Answers;
    reportErrors(ctx, run->out.errors, onError);
  }
  return Next::Ended;
}

namespace {

struct LoopNames {
  nb::handle getRunningLoop, createFuture, callLater, done, setResult, setException, cancel, addReader, removeReader,
      isClosed;
};

// Filled on first use with the interpreter lock held, not as a guarded static: a thread
// waiting on a static's guard would hold the interpreter lock the filling may need.
const LoopNames& loopNames() {
  static LoopNames names;
  if (!names.cancel.is_valid()) {
    names.getRunningLoop = nb::object(nb::module_::import_("asyncio").attr("get_running_loop")).release();
    names.createFuture = nb::str("create_future").release();
    names.callLater = nb::str("call_later").release();
    names.done = nb::str("done").release();
    names.setResult = nb::str("set_result").release();
    names.setException = nb::str("set_exception").release();
    names.addReader = nb::str("add_reader").release();
    names.removeReader = nb::str("remove_reader").release();
    names.isClosed = nb::str("is_closed").release();
    names.cancel = nb::str("cancel").release();
  }
  return names;
}

}  // namespace

nb::object PumpPass::pause(nb::handle passObject) {
  const LoopNames& names = loopNames();
  if (!loop.is_valid()) loop = names.getRunningLoop();
  outcome = loop.attr(names.createFuture)();
  own = passObject;
  rest();
  return outcome;
}

void PumpPass::rest() {
  const LoopNames& names = loopNames();
  const bool onBell = awaitArrival();
  if (onBell && timer.is_valid()) return;  // the look armed at an earlier pause still stands
  if (timer.is_valid()) timer.attr(names.cancel)();
  timer = loop.attr(names.callLater)(onBell ? kIdleCheckSeconds : kPauseSeconds, own, true);
}

bool PumpPass::awaitArrival() {
  if (timersOnly) return false;
  ProbelineDataCtx& ctx = run->ctx;
  std::shared_ptr<ParsedQueue> parsed = nativeParsedQueue(buf);
#if CORVIX_NATIVE_RAW_QUEUE
  std::shared_ptr<kitbag::RawQueue> raw = kitbag::py::nativeRawQueue(ctx.rawDataBuffer);
#else
  std::shared_ptr<ParsedQueue> raw;
#endif
  if (!raw || !parsed) return false;  // a Python queue rings nothing
  if (!bell) {
    bell = Doorbell::open();
    if (!bell) {
      timersOnly = true;
      return false;
    }
    try {
      loop.attr(loopNames().addReader)(bell->fd(), own);
      watchedIn = processId();
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_NotImplementedError)) throw;
      bell.reset();
      timersOnly = true;
      return false;
    }
    ctx.pumpBells.push_back(bell);
  }
  // Again at each pause: Python code may have replaced the raw queue meanwhile.
  raw->setDoorbell(bell);
  parsed->setDoorbell(bell);
  bell->arm();
  // What came in before the bell was armed rang nothing: the next step is due at once.
  if (raw->size() != 0 || !ctx.isRunning || (ctx.state.isDataTransfering && parsed->size() != 0)) bell->ring();
  return true;
}

void PumpPass::finish() {
  if (!bell) return;
  const LoopNames& names = loopNames();
  // A child made by fork() shares its parent's selector: the watch there is the parent's.
  try {
    if (watchedIn == processId() && loop.is_valid() && !truth(loop.attr(names.isClosed)()))
      loop.attr(names.removeReader)(bell->fd());
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
  bell.reset();  // closed once the loop no longer watches it
}

void PumpPass::fire(bool byTimer) {
  const LoopNames& names = loopNames();
  if (bell) {
    bell->disarm();
    bell->drain();
  }
  if (byTimer) timer.reset();
  nb::object waiting = outcome;
  // Done: the pump has gone, or its task was cancelled meanwhile (by the data callback too).
  const auto gone = [&] {
    if (!waiting.is_valid()) return true;
    PyObject* done = PyObject_CallMethodNoArgs(waiting.ptr(), names.done.ptr());  // no bound method per pass
    if (!done) throw nb::python_error();
    return truth(nb::steal(done));
  };
  if (gone()) return;
  nb::object failure;
  try {
    const Next next = step();
    if (next == Next::Pause) {
      rest();
      return;
    }
    if (!gone()) waiting.attr(names.setResult)(static_cast<int>(next));
    return;
  } catch (nb::python_error& error) {
    // A KeyboardInterrupt or the like is not lost when the pump was cancelled meanwhile.
    if (gone() && !error.matches(PyExc_Exception)) throw;
    failure = py::exceptionOf(error);
  } catch (const std::exception& error) {
    failure = nb::handle(PyExc_RuntimeError)(error.what());
  }
  if (!gone()) waiting.attr(names.setException)(failure);
}

void PumpPass::stop() {
  if (bell) bell->disarm();
  if (timer.is_valid()) timer.attr(loopNames().cancel)();
  timer.reset();
  outcome.reset();
}

Coroutine processData(nb::object self, nb::object buf, nb::object onDataCallback, nb::object onErrorCallback,
                      bool universal) {
  ProbelineDataCtx& ctx = ctxOf(self);
  setDataCallback(ctx, onDataCallback);
  ctx.onErrorCallback = onErrorCallback;
  // The pauses are timers of the loop that run the next step themselves: a pass that
  // finds nothing to do costs one loop turn, not a future, a task step and a second turn.
  pyasync::Local<nb::object> passObject = nb::cast(new PumpPass(self, buf, onErrorCallback, universal),
                                          nb::rv_policy::take_ownership);
  PumpPass& pass = nb::cast<PumpPass&>(*passObject);
  // However the pump ends, its loop stops watching its doorbell.
  struct Finishing {
    PumpPass& pass;
    ~Finishing() {
      try {
        pass.finish();
      } catch (...) {
      }
    }
  } finishing{pass};
  PumpPass::Next next = pass.step();
  while (next != PumpPass::Next::Ended) {
    if (next == PumpPass::Next::Answers) {
      // Answers for the link's waiting requests, in the order they came.
      std::vector<std::vector<uint8_t>> responses = std::move(pass.run->out.responses);
      pass.run->out.responses.clear();
      for (const std::vector<uint8_t>& response : responses) {
        if (!ctx.hasLink() || pass.run->terminated) continue;
        pyasync::Local<nb::object> failure;
        try {
          co_await ctx.armVale.attr("async_on_cmd_response")(
              nb::bytes(reinterpret_cast<const char*>(response.data()), response.size()));
        } catch (nb::python_error& error) {
          if (!error.matches(PyExc_Exception)) throw;
          *failure = py::exceptionOf(error);
        }
        if (failure->is_valid()) ctx.logger().exception(pass.run->passFailure(), *failure);
      }
      reportErrors(ctx, pass.run->out.errors, onErrorCallback);
      next = pass.step();
      continue;
    }
    pyasync::Local<nb::object> resumed;
    try {
      resumed = co_await pass.pause(*passObject);
    } catch (nb::python_error&) {
      pass.stop();
      throw;
    }
    pass.stop();
    next = static_cast<PumpPass::Next>(nb::cast<int>(*resumed));
  }
  co_return nb::none();
}

bool drainParsedOne(nb::object self, nb::handle buf) {
  ProbelineDataCtx& ctx = ctxOf(self);
  std::unique_ptr<ResultQueue> queue = ResultQueue::of(buf);
  if (!queue) py::raiseArgumentType("buf", "queue", buf);
  PoolRef pool(ctx);
  bool terminated = false;
  py::InterpreterUnlocked unlocked;
  return deliverOne(ctx, *queue, *pool.pool, terminated);
}

void deliverHeld(nb::object self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  PoolRef pool(ctx);
  bool terminated = kitTerminated(ctx);
  py::InterpreterUnlocked unlocked;
  if (!ctx.isRunning || !ctx.state.isDataTransfering) return;
  std::vector<ParsedItem> items;
  int64_t cutIn = 0;
  {
    MutexLock lock(ctx.decoder.mutex());
    cutIn = ctx.streamSerial.load();  // a stream start changes it under this lock
    // Every stream once: a slot may stand for a separate motion stream or the IMU aggregate.
    std::vector<SigframeData*> streams;
    const auto add = [&streams](const DecoderState::Descriptor& descriptor) {
      if (descriptor && std::find(streams.begin(), streams.end(), descriptor.get()) == streams.end())
        streams.push_back(descriptor.get());
    };
    for (const DecoderState::Descriptor& descriptor : ctx.state.sigFrames) add(descriptor);
    for (const DecoderState::Descriptor& descriptor : ctx.state.separateMotion) add(descriptor);
    add(ctx.state.sigframeImu);
    for (SigframeData* stream : streams) {
      try {
        ctx.batchCutter.cut(*stream, *ctx.state.log, items, false, true);
      } catch (const std::exception& failure) {
        logNative(ctx, kLevelError, "Unexpected error", &failure);
      }
    }
  }
  if (items.empty()) return;
  NativeResultQueue queue(std::make_shared<ParsedQueue>(0));
  for (ParsedItem& item : items) queue.tryPut(item);
  while (ctx.isRunning && !terminated && deliverOne(ctx, queue, *pool.pool, terminated, nullptr, cutIn)) {
  }
}

bool decodeFromPython(nb::object self, PackageDecoder::Bytes package, nb::handle buf, nb::handle onError,
                      const ParseCall& parse) {
  ProbelineDataCtx& ctx = ctxOf(self);
  std::unique_ptr<ResultQueue> queue = ResultQueue::of(buf);
  PoolRef pool(ctx);
  bool terminated = kitTerminated(ctx);
  DecoderOutput out;
  out.encodeBatches = queue && queue->holdsBytes();
  bool taken = false;
  {
    py::InterpreterUnlocked unlocked;
    {
      MutexLock lock(ctx.decoder.mutex());
      RetainingSink retaining;
      BatchingSink batching(ctx.batchCutter, ctx.state, out);
      BatchSink& sink = queue ? static_cast<BatchSink&>(batching) : retaining;
      taken = parse(package, sink, out.errorCollector());
    }
    if (queue) enqueueAll(ctx, *queue, *pool.pool, out, terminated);
  }
  if (!out.errors.empty() && onError.is_valid() && !onError.is_none()) {
    // The first text whose callback raised ends the call with that error.
    for (const std::string& text : out.errors) onError(nb::str(text.data(), text.size()));
  }
  return taken;
}

void sendSigframe(nb::object self, nb::handle frame, nb::handle buf) {
  ProbelineDataCtx& ctx = ctxOf(self);
  std::shared_ptr<SigframeData> descriptor;
  if (!nb::try_cast(frame, descriptor) || !descriptor) py::raiseArgumentType("sigFrame", "Sigframe", frame);
  std::unique_ptr<ResultQueue> queue = ResultQueue::of(buf);
  if (!queue) return;  // no queue: the samples wait in the descriptor
  PoolRef pool(ctx);
  bool terminated = kitTerminated(ctx);
  DecoderOutput out;
  out.encodeBatches = queue->holdsBytes();
  py::InterpreterUnlocked unlocked;
  {
    MutexLock lock(ctx.decoder.mutex());
    BatchingSink(ctx.batchCutter, ctx.state, out).sendSigframe(*descriptor);
  }
  enqueueAll(ctx, *queue, *pool.pool, out, terminated);
}

size_t rawQueueSize(ProbelineDataCtx& ctx) {
  nb::object queue = ctx.rawDataBuffer;
  return rawSourceOf(queue)->size();
}

void shedRawQueue(ProbelineDataCtx& ctx) {
  nb::object queue = ctx.rawDataBuffer;
  std::unique_ptr<RawSource> raw = rawSourceOf(queue);
  std::vector<uint8_t> item;
  try {
    while (!raw->empty() && raw->take(item)) raw->done();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

// --- ParseResultQueue ----------------------------------------------------------------------------

namespace {

// A wait of queue.Queue's arguments: none for `block` false, else up to `timeout` (None:
// no limit). ValueError for a negative timeout.
std::optional<Clock::time_point> waitUntil(bool block, nb::handle timeout) {
  if (!block) return Clock::now();
  if (!timeout.is_valid() || timeout.is_none()) return Clock::time_point::max();
  const double seconds = toReal(timeout);
  if (!(seconds >= 0)) throw nb::value_error("'timeout' must be a non-negative number");
  return deadlineAfterSeconds(seconds);
}

// Runs `attempt(until)` without the interpreter lock in slices of at most 50 ms up to
// `deadline`, running signal handlers in between (their exception is raised).
template <typename Attempt>
bool waitInSlices(Clock::time_point deadline, Attempt&& attempt) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point slice = deadline - now > std::chrono::milliseconds(50)
                                        ? now + std::chrono::milliseconds(50)
                                        : deadline;
    bool done;
    {
      py::InterpreterUnlocked unlocked;
      done = attempt(slice);
    }
    if (done) return true;
    if (Clock::now() >= deadline) return false;
    if (PyErr_CheckSignals() < 0) throw nb::python_error();
  }
}

[[noreturn]] void raiseQueueError(nb::handle type) {
  PyErr_SetNone(type.ptr());
  throw nb::python_error();
}

}  // namespace

void parseQueuePut(ParseResultQueueObject& q, nb::handle item, bool block, nb::handle timeout) {
  ParsedItem encoded = itemFromPython(item);
  const Clock::time_point deadline = *waitUntil(block, timeout);
  ParsedQueue& queue = *q.queue;
  if (!waitInSlices(deadline, [&](Clock::time_point until) { return queue.put(encoded, until); }))
    raiseQueueError(queueFullError());
}

nb::list parseQueueGet(ParseResultQueueObject& q, bool block, nb::handle timeout) {
  const Clock::time_point deadline = *waitUntil(block, timeout);
  ParsedQueue& queue = *q.queue;
  ParsedItem item;
  if (!waitInSlices(deadline, [&](Clock::time_point until) { return queue.take(item, until); }))
    raiseQueueError(queueEmptyError());
  return itemToPython(item);
}

void parseQueueTaskDone(ParseResultQueueObject& q) {
  if (!q.queue->taskDone()) throw nb::value_error("task_done() called too many times");
}

void parseQueueJoin(ParseResultQueueObject& q) {
  ParsedQueue& queue = *q.queue;
  waitInSlices(Clock::time_point::max(), [&](Clock::time_point until) { return queue.join(until); });
}

}  // namespace corvix::parsewell
