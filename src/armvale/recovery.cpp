/*
 * Runs a recovery thread that puts packets back into a raw target. It first takes packets from an
 * in-memory queue, then reads DATA records back from the current capture file at queued offsets.
 * RecoveryShare holds both queues, the capture file and the raw target, with the last two guarded
 * by one mutex; each setCapture assigns a new generation, so offsets taken from an older file are
 * dropped. StopSignal can end a blocked wait because it also wakes the queue being waited on.
 * RecoveryThreads tracks running threads so stopAll can raise every signal and wait for them to
 * end. Each locking type holds its mutex across fork, and StopSignal and RecoveryThreads rebuild
 * their condition variable in the child.
 */
#include "armvale/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "base/no_destructor.h"
#include "scrivlet/log_record.h"
#include "tapewright/record_format.h"
#include "tapewright/record_reader.h"

namespace corvix::armvale {

using kitbag::Wait;

// --- StopSignal -------------------------------------------------------------------------

void StopSignal::set() {
  // The waker is copied under the lock but woken after the lock is released, so wakeWaiters never
  // runs while mu_ is held.
  std::shared_ptr<kitbag::Waker> watched;
  {
    MutexLock lock(mu_);
    // The flag is stored under mu_, so a wait() that saw it unset under the same lock is certain
    // to get the notify.
    flag_.store(true, std::memory_order_release);
    watched = watched_;
    raised_.notify_all();
  }
  // After the flag: a waiter that looks at it under the queue's lock sees it raised.
  if (watched) watched->wakeWaiters();
}

bool StopSignal::wait(const Wait& until) {
  RelockableMutexLock lock(mu_);
  while (!isSet()) {
    // With no deadline, the thread waits until the flag is set. Otherwise it returns false only
    // once the deadline has passed.
    if (!until.deadline) {
      raised_.wait(lock);
    } else if (Wait::Clock::now() >= *until.deadline) {
      return false;
    } else {
      raised_.wait_until(lock, *until.deadline);
    }
  }
  return true;
}

// Only one queue is watched at a time; a new call replaces the earlier one.
void StopSignal::watch(std::shared_ptr<kitbag::Waker> queue) {
  MutexLock lock(mu_);
  watched_ = std::move(queue);
}

void StopSignal::unwatch() {
  // Declared before the lock, so it is destroyed after the lock; dropping the last reference to
  // the queue happens outside mu_.
  std::shared_ptr<kitbag::Waker> released;  // dropped outside the lock
  MutexLock lock(mu_);
  released = std::move(watched_);
}

// Locked before fork so that no thread is in the middle of changing the state when the child gets
// its copy.
void StopSignal::holdForFork() { mu_.lock(); }
void StopSignal::resumeInParent() { mu_.unlock(); }
void StopSignal::resumeInChild() {
  // The parent's condition variable may refer to waiters that do not exist in the child, so a new
  // one is constructed in place without destroying the old one.
  new (&raised_) std::condition_variable_any();  // over the parent's, never destroyed
  mu_.unlock();
}

// --- RecoveryShare ----------------------------------------------------------------------

RecoveryShare::RecoveryShare(size_t offsetCapacity, size_t memoryCapacity)
    : offsets(std::make_shared<OffsetQueue>(offsetCapacity)),
      memory(std::make_shared<kitbag::RawQueue>(memoryCapacity)) {
  // Joins the fork registry so the hooks below lock and unlock mu_ around a fork.
  joinForkRegistry(*this);
}

RecoveryShare::~RecoveryShare() { leaveForkRegistry(*this); }

uint64_t RecoveryShare::setCapture(std::shared_ptr<tapewright::BinRecordWriter> writer) {
  std::shared_ptr<tapewright::BinRecordWriter> previous;  // released outside the lock
  MutexLock lock(mu_);
  // The old writer is moved into previous, which is declared before the lock and so is released
  // after it.
  previous = std::exchange(capture_.writer, std::move(writer));
  // Each call gets a new generation. runRecovery drops any offset tagged with a different
  // generation.
  capture_.generation = ++generations_;
  return capture_.generation;
}

CaptureFile RecoveryShare::capture() const {
  MutexLock lock(mu_);
  // Copied under the lock, so the writer and generation always match each other.
  return capture_;
}

void RecoveryShare::setRawTarget(RawTarget target) {
  RawTarget previous;
  MutexLock lock(mu_);
  // Same order as setCapture: the old target is destroyed after the lock is released.
  previous = std::exchange(raw_, std::move(target));
}

RawTarget RecoveryShare::rawTarget() const {
  MutexLock lock(mu_);
  return raw_;
}

void RecoveryShare::holdForFork() { mu_.lock(); }
void RecoveryShare::resumeInParent() { mu_.unlock(); }
void RecoveryShare::resumeInChild() { mu_.unlock(); }

// --- the recovery thread -------------------------------------------------------------------

namespace {

// The thread's own read-only handle on one capture file.
class ReadHandle {
 public:
  ReadHandle() = default;
  ~ReadHandle() { close(); }
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;

  // Open on the file of `capture`; the error's text when it cannot be opened.
  std::optional<std::string> openFor(const CaptureFile& capture) {
    // A descriptor is reused for the same generation, so consecutive offsets in one file need no
    // reopen.
    if (fd_ >= 0 && generation_ == capture.generation) return std::nullopt;
    close();
    const std::string& path = capture.writer->path();
    // A separate read-only descriptor; O_CLOEXEC stops it from passing to exec'd children.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      // errno is saved before building the string can change it.
      const int error = errno;
      // Reads like "[Errno 2] No such file or directory: '<path>'".
      return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
    }
    // The generation is recorded only after a successful open, so a failed open is tried again on
    // the next entry.
    generation_ = capture.generation;
    return std::nullopt;
  }
  int fd() const { return fd_; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  uint64_t generation_ = 0;
};

// The payload of the DATA record at `entry`, or nothing after the line that says why.
std::optional<std::string> readBack(const CapturedOffset& entry, const CaptureFile& capture, ReadHandle& handle,
                                    const RecoveryLog& log) {
  if (std::optional<std::string> failure = handle.openFor(capture)) {
    log(kLevelError, "Bin recovery read failed", &*failure);
    return std::nullopt;
  }
  // Without a flush, data still buffered in the writer would not yet be in the file at this
  // offset.
  capture.writer->flush();  // so that the handle sees the record
  std::optional<tapewright::Record> record = tapewright::readRecordAt(handle.fd(), entry.offset);
  // A failed read or any record kind other than DATA is logged and skipped.
  if (!record || record->kind != tapewright::kRecordData) {
    log(kLevelWarning, "Bin recovery got invalid record at offset " + std::to_string(entry.offset), nullptr);
    return std::nullopt;
  }
  return std::move(record->payload);
}

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool recoverPayload(const RawTarget& target, std::span<const uint8_t> payload, StopSignal& stop,
                    const RecoveryLog& log, ForeignQueue* foreign) {
  // Retries in slices of kRecoverySliceSeconds until the packet is put, stop is raised, or the
  // foreign queue is gone.
  for (;;) {
    if (stop.isSet()) return false;
    bool put = false;
    if (target.native) {
      // Watching first lets StopSignal::set wake this queue's waiters at once, instead of after
      // the slice.
      stop.watch(target.native);
      put = target.native->putPacket(payload, Wait::upTo(kRecoverySliceSeconds).abandonedBy(stop.flag()));
      stop.unwatch();
    } else {
      const ForeignQueue::Outcome outcome =
          foreign ? foreign->put(payload, kRecoverySliceSeconds) : ForeignQueue::Outcome::Gone;
      if (outcome == ForeignQueue::Outcome::Gone) return false;
      // Any other outcome is treated as a timeout and the loop tries again.
      put = outcome == ForeignQueue::Outcome::Put;
    }
    if (put) {
      log(kLevelInfo, "Recovered one packet into raw queue", nullptr);
      return true;
    }
  }
}

void runRecovery(RecoveryShare& share, StopSignal& stop, const RecoveryLog& log, ForeignQueue* foreign) {
  ReadHandle handle;
  kitbag::Packet packet;
  while (!stop.isSet()) {
    // The memory queue first, one packet per pass.
    if (share.memory->takePacket(packet, Wait::none())) {
      const RawTarget target = share.rawTarget();
      // With no target present, the taken packet is dropped.
      if (target.present()) recoverPayload(target, packet, stop, log, foreign);
      continue;
    }
    CapturedOffset entry;
    stop.watch(share.offsets);
    // The slot is copied out inside the callback.
    const bool taken = share.offsets->get([&entry](CapturedOffset& slot) { entry = slot; },
                                          Wait::upTo(kRecoverySliceSeconds).abandonedBy(stop.flag()));
    stop.unwatch();
    // A timeout goes back to check stop and the memory queue again.
    if (!taken) continue;

    const CaptureFile capture = share.capture();
    const RawTarget target = share.rawTarget();
    // The offset is dropped when there is no writer, the writer has failed, or there is no target.
    if (!capture.writer || capture.writer->failed() || !target.present()) continue;
    // For example, an entry tagged with generation 3 while the capture is at generation 4.
    if (entry.generation != capture.generation) {
      // Its file has been closed since: the offset means nothing in this one.
      log(kLevelDebug, "Bin recovery dropped an offset of an earlier capture file: " + std::to_string(entry.offset),
          nullptr);
      continue;
    }
    // On a failed read, readBack has already logged why and nothing is recovered.
    if (std::optional<std::string> payload = readBack(entry, capture, handle, log))
      recoverPayload(target, bytesOf(*payload), stop, log, foreign);
  }
}

// --- RecoveryThreads ----------------------------------------------------------------------

RecoveryThreads& RecoveryThreads::instance() {
  // Never destroyed, so threads that end during process exit can still call ended.
  static NoDestructor<RecoveryThreads> threads;
  return *threads;
}

std::shared_ptr<RecoveryThreads::Entry> RecoveryThreads::started(std::shared_ptr<StopSignal> stop) {
  // Shared by the registry and the running thread, which passes it back to ended.
  auto entry = std::make_shared<Entry>(std::move(stop));
  MutexLock lock(mu_);
  entries_.push_back(entry);
  return entry;
}

void RecoveryThreads::ended(const std::shared_ptr<Entry>& entry) {
  MutexLock lock(mu_);
  // Removed by pointer identity, and the notify wakes stopAll to check again.
  std::erase(entries_, entry);
  changed_.notify_all();
}

size_t RecoveryThreads::running() const {
  MutexLock lock(mu_);
  return entries_.size();
}

bool RecoveryThreads::stopAll(double seconds) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    MutexLock lock(mu_);
    // Copied so the signals are raised without holding mu_, which lets ended() run meanwhile.
    entries = entries_;
  }
  for (const auto& entry : entries) entry->stop().set();
  // Every thread shares one deadline, counted from after the signals are raised.
  const Wait until = Wait::upTo(seconds);
  RelockableMutexLock lock(mu_);
  while (!entries_.empty()) {
    // false means some threads were still registered when the time ran out.
    if (Wait::Clock::now() >= *until.deadline) return false;
    changed_.wait_until(lock, *until.deadline);
  }
  return true;
}

void RecoveryThreads::holdForFork() { mu_.lock(); }
void RecoveryThreads::resumeInParent() { mu_.unlock(); }
void RecoveryThreads::resumeInChild() {
  // The parent's threads do not exist in the child, so their entries are removed.
  entries_.clear();  // the parent's threads do not exist here
  new (&changed_) std::condition_variable_any();  // over the parent's, never destroyed
  mu_.unlock();
}

}  // namespace corvix::armvale
