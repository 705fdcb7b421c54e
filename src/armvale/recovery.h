// Overflow recovery of one device link: the packets that did not fit the raw queue in
// time, held by their capture-file offset or in memory, and the thread that puts them
// back into the raw queue once it has room.
//
// Contract
// - RecoveryShare is what a link shares with its recovery threads: the open capture
//   file, the raw queue, and the two recovery queues. Each capture file the link opens
//   gets a new generation; a queued offset carries the generation of the file it was
//   written to and is only ever read back from that file.
// - Each recovery thread has a StopSignal of its own. Setting it wakes the thread where
//   it waits (for an offset, or for room in the raw queue); a thread whose signal is
//   set does no further work, even when its closing gave up waiting for it and a newer
//   thread serves the same queues.
// - runRecovery is a thread's whole life: it serves the memory queue first, then one
//   offset at a time (flushing the writer, reading the DATA record back through a read
//   handle of its own on that capture file), until its signal is set. It needs no
//   interpreter; a raw queue only the interpreter can reach goes through ForeignQueue.
// - RecoveryThreads knows every running thread, so the kit's exit can stop them all; a
//   fork()ed child forgets the parent's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/at_fork.h"
#include "base/mutex.h"
#include "kitbag/bounded_fifo.h"
#include "kitbag/raw_queue.h"
#include "pyutil/export.h"
#include "tapewright/record_writer.h"

namespace corvix::armvale {

class CORVIX_EXPORT StopSignal final : public ForkParticipant {
 public:
  StopSignal() { joinForkRegistry(*this); }
  ~StopSignal() { leaveForkRegistry(*this); }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the signal and wakes wait() and the queue being watched.
  void set() EXCLUDES(mu_);
  void clear() { flag_.store(false, std::memory_order_release); }
  bool isSet() const { return flag_.load(std::memory_order_acquire); }
  const std::atomic<bool>* flag() const { return &flag_; }

  // Until the signal is raised or the wait's deadline; whether it was raised.
  bool wait(const kitbag::Wait& until) EXCLUDES(mu_);

  // The queue whose waits set() must cut short, while a thread waits on it.
  void watch(std::shared_ptr<kitbag::Waker> queue) EXCLUDES(mu_);
  void unwatch() EXCLUDES(mu_);

  // The hooks take the lock in one and give it up in another.
  void holdForFork() override NO_THREAD_SAFETY_ANALYSIS;
  void resumeInParent() override NO_THREAD_SAFETY_ANALYSIS;
  void resumeInChild() override NO_THREAD_SAFETY_ANALYSIS;

 private:
  std::atomic<bool> flag_{false};
  Mutex mu_;
  std::condition_variable_any raised_;
  std::shared_ptr<kitbag::Waker> watched_ GUARDED_BY(mu_);
};

// The capture file open now: its writer (none when no native writer is open) and its
// generation (a new one for every writer the link is given, none included).
struct CaptureFile {
  std::shared_ptr<tapewright::BinRecordWriter> writer;
  uint64_t generation = 0;
};

struct CapturedOffset {
  uint64_t generation = 0;  // of the capture file written to
  uint64_t offset = 0;      // of the DATA record's header in that file
};

using OffsetQueue = kitbag::BoundedFifo<CapturedOffset>;

// Where re-inserted packets go.
struct RawTarget {
  std::shared_ptr<kitbag::RawQueue> native;
  bool foreign = false;  // a queue object only the interpreter can reach
  bool present() const { return native || foreign; }
};

class CORVIX_EXPORT RecoveryShare final : public ForkParticipant {
 public:
  RecoveryShare(size_t offsetCapacity, size_t memoryCapacity);
  ~RecoveryShare();
  RecoveryShare(const RecoveryShare&) = delete;
  RecoveryShare& operator=(const RecoveryShare&) = delete;

  // A new capture file (or none); returns its generation.
  uint64_t setCapture(std::shared_ptr<tapewright::BinRecordWriter> writer) EXCLUDES(mu_);
  CaptureFile capture() const EXCLUDES(mu_);

  void setRawTarget(RawTarget target) EXCLUDES(mu_);
  RawTarget rawTarget() const EXCLUDES(mu_);

  const std::shared_ptr<OffsetQueue> offsets;
  const std::shared_ptr<kitbag::RawQueue> memory;

  // The hooks take the lock in one and give it up in another.
  void holdForFork() override NO_THREAD_SAFETY_ANALYSIS;
  void resumeInParent() override NO_THREAD_SAFETY_ANALYSIS;
  void resumeInChild() override NO_THREAD_SAFETY_ANALYSIS;

 private:
  mutable Mutex mu_;
  CaptureFile capture_ GUARDED_BY(mu_);
  uint64_t generations_ GUARDED_BY(mu_) = 0;
  RawTarget raw_ GUARDED_BY(mu_);
};

// The device's log, for a thread that has no interpreter: level (scrivlet levels), text,
// and the details of an error (or none).
using RecoveryLog = std::function<void(int level, std::string_view text, const std::string* detail)>;

// Puts into a raw queue that only the interpreter can reach.
class ForeignQueue {
 public:
  enum class Outcome { Put, Full, Gone };
  virtual ~ForeignQueue() = default;
  // Waits at most `seconds` for room. Gone: there is no such queue (any more), or it
  // failed, which has been logged.
  virtual Outcome put(std::span<const uint8_t> payload, double seconds) = 0;
};

// Re-insertion slice: the stop signal is looked at least this often while the raw
// queue stays full.
inline constexpr double kRecoverySliceSeconds = 0.5;
// How long a capture file's closing waits for its recovery thread to end.
inline constexpr double kRecoveryJoinSeconds = 2.0;

// Puts `payload` into `target`, in slices, until it fits (true, with an info line) or
// `stop` is set (false: the packet is abandoned).
CORVIX_EXPORT bool recoverPayload(const RawTarget& target, std::span<const uint8_t> payload, StopSignal& stop,
                                  const RecoveryLog& log, ForeignQueue* foreign);

// A recovery thread's life: until `stop` is set.
CORVIX_EXPORT void runRecovery(RecoveryShare& share, StopSignal& stop, const RecoveryLog& log,
                               ForeignQueue* foreign);

// Every recovery thread of the process that has not ended.
class CORVIX_EXPORT RecoveryThreads final : public ForkParticipant {
 public:
  // The process's one registry (lives until the process ends).
  static RecoveryThreads& instance();
  RecoveryThreads() { joinForkRegistry(*this); }

  class Entry;
  // A thread starting with `stop`; ended() when its life is over.
  std::shared_ptr<Entry> started(std::shared_ptr<StopSignal> stop) EXCLUDES(mu_);
  void ended(const std::shared_ptr<Entry>& entry) EXCLUDES(mu_);
  size_t running() const EXCLUDES(mu_);

  // Sets every thread's signal and waits at most `seconds` for them to end; true when
  // they all have.
  bool stopAll(double seconds) EXCLUDES(mu_);

  // The hooks take the lock in one and give it up in another.
  void holdForFork() override NO_THREAD_SAFETY_ANALYSIS;
  void resumeInParent() override NO_THREAD_SAFETY_ANALYSIS;
  void resumeInChild() override NO_THREAD_SAFETY_ANALYSIS;

 private:
  mutable Mutex mu_;
  std::condition_variable_any changed_;
  std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

class RecoveryThreads::Entry {
 public:
  explicit Entry(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}
  StopSignal& stop() const { return *stop_; }

 private:
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace corvix::armvale
