// The logging facility of one process: the switches, the common channel with its
// start-up buffer and controller log, the per-device registry with each device's log,
// and the routing of every line between them.
//
// Lines never wait on a disk: a logging call makes a record and queues it, and each
// open file has its own bounded queue and writer thread. Settings calls (opening,
// closing, replaying) may wait: for a writer to drain, and up to `replayWait` per
// replayed record when a writer stalls. Call them without holding the interpreter
// lock: the version text and the host's logging may need it meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/at_fork.h"
#include "base/mutex.h"
#include "pyutil/export.h"
#include "scrivlet/file_writer.h"
#include "scrivlet/log_record.h"
#include "scrivlet/logger.h"
#include "scrivlet/record_queue.h"
#include "scrivlet/record_ring.h"

namespace corvix {

struct ScrivletOptions {
  size_t queueCapacity = 10000;
  size_t startupBufferCapacity = 10000;
  size_t profileBufferCapacity = 2000;
  std::string logDirectory;  // empty: logpaths::defaultLogDirectory()
  std::chrono::milliseconds replayWait{1000};
  std::chrono::microseconds writerGather{1000};
};

// One device's log state: its logger, its file while one is open, and the records
// routed to it while none is.
class CORVIX_EXPORT ProfileState {
 public:
  ProfileState(std::string mac, size_t bufferCapacity, std::shared_ptr<Logger> logger);

  const std::string mac;
  const std::string normalisedMac;  // for matching lines of the BLE libraries
  const std::shared_ptr<Logger> logger;
  RecordRing buffer;

  struct OpenFile {
    std::shared_ptr<FileHandler> handler;
    std::shared_ptr<QueueListener> listener;
    std::shared_ptr<RecordQueue> queue;
    std::shared_ptr<QueueHandler> queueHandler;
    std::optional<std::string> path;
  };
  OpenFile file() const EXCLUDES(routeMutex_);  // a copy; every field empty while the log is closed

 private:
  friend class ScrivletCore;
  Mutex openCloseMutex_;  // one open or close of this device at a time
  // The route of one line against open and close.
  mutable Mutex routeMutex_ ACQUIRED_AFTER(openCloseMutex_);
  OpenFile file_ GUARDED_BY(routeMutex_);
};

class CORVIX_EXPORT ScrivletCore final : public ForkParticipant {
 public:
  explicit ScrivletCore(ScrivletOptions options = {});
  ~ScrivletCore();
  ScrivletCore(const ScrivletCore&) = delete;
  ScrivletCore& operator=(const ScrivletCore&) = delete;

  const ScrivletOptions& options() const { return options_; }

  // Hooks, set once before the facility is shared between threads.
  // The text of the banner after "corvix version: ".
  void setVersionSource(std::function<std::string()> source);
  // Told the data switch after every set_data_log_enabled (default: the environment).
  void setDataSwitchPublisher(std::function<void(bool)> publish);
  // The host's logging, past the common channel's loggers.
  void setRootSink(RootSink* sink);

  // --- switches: plain flags, read anew by every call ---------------------------
  std::atomic<bool> debugEnabled{true};
  std::atomic<bool> dataLogEnabled{false};
  std::atomic<bool> fileOutputEnabled{true};

  // --- loggers ------------------------------------------------------------------
  const std::shared_ptr<Logger>& logger() const { return logger_; }                      // "corvix"
  const std::shared_ptr<Logger>& controllerLogger() const { return controllerLogger_; }  // "corvix_controller"
  // "corvix.profile." + mac: one logger per name, threshold DEBUG, propagation off.
  std::shared_ptr<Logger> profileLogger(std::string_view mac);

  // --- logging calls --------------------------------------------------------------
  // Scrivlet.d, data, i, w and e: the message is "[tag] msg"; a non-empty `mac` names
  // a registered device by its exact text.
  void debug(std::string_view tag, std::string_view msg, std::string_view mac = {}) {
    if (debugEnabled.load(std::memory_order_relaxed)) emit(kLevelDebug, tag, msg, mac);
  }
  void data(std::string_view tag, std::string_view msg, std::string_view mac = {}) {
    if (dataLogEnabled.load(std::memory_order_relaxed)) emit(kLevelData, tag, msg, mac);
  }
  void info(std::string_view tag, std::string_view msg, std::string_view mac = {}) { emit(kLevelInfo, tag, msg, mac); }
  void warning(std::string_view tag, std::string_view msg, std::string_view mac = {}) {
    emit(kLevelWarning, tag, msg, mac);
  }
  void error(std::string_view tag, std::string_view msg, std::string_view mac = {}) {
    emit(kLevelError, tag, msg, mac);
  }

  static std::string assemble(std::string_view tag, std::string_view msg);  // "[tag] msg"
  // The routing step; `exceptionText` non-null asks for exception information.
  void emit(int level, std::string_view tag, std::string_view msg, std::string_view mac,
            const std::string* exceptionText = nullptr);
  // As emit, for a device already looked up (null: the common channel).
  void emitFor(ProfileState* state, int level, std::string_view tag, std::string_view msg,
               const std::string* exceptionText = nullptr);
  void controller(std::string_view tag, std::string_view msg);
  void routeExternal(std::string_view tag, std::string_view msg, int level);

  // --- registry -------------------------------------------------------------------
  std::shared_ptr<ProfileState> registerProfile(std::string_view mac);  // null for ""
  ProfileState* findProfile(std::string_view mac) const;                // lives as long as this
  std::shared_ptr<ProfileState> profile(std::string_view mac) const;    // null when not registered
  std::vector<std::shared_ptr<ProfileState>> profiles() const;          // registration order
  std::shared_ptr<ProfileState> makeProfileState(std::string mac, size_t bufferCapacity);

  // --- controller log and settings ------------------------------------------------
  void setLogDir(std::optional<std::string> path, bool enabled, std::optional<std::string> controllerLogPath);
  void setDebugEnabled(bool enabled, std::optional<std::string> controllerLogPath);
  void setDataLogEnabled(bool enabled);
  std::string logDir() const;
  void assignLogDir(std::string dir);  // the bare field
  std::optional<std::string> controllerLogPath() const;
  std::string defaultControllerLogPath() const;
  void openCommonLog(std::optional<std::string> path);
  void closeCommonLog();
  // Waits until the common channel's lines logged so far are written to the controller
  // log, at most until `deadline`: false when they are not, or when no controller log is
  // open (they wait for the next one).
  bool awaitCommonWritten(std::chrono::steady_clock::time_point deadline);
  void replayStartupBuffer();

  struct CommonLog {
    std::shared_ptr<FileHandler> handler;
    std::shared_ptr<QueueListener> listener;
    std::shared_ptr<QueueHandler> queueHandler;
    std::optional<std::string> path;
  };
  CommonLog commonLog() const;
  const std::shared_ptr<RecordQueue>& commonQueue() const { return commonQueue_; }
  const std::shared_ptr<StartupBufferHandler>& startupBufferHandler() const { return startupHandler_; }
  bool startupBufferReplayed() const { return startupReplayed_.load(); }

  // --- per-device logs and shutdown -------------------------------------------------
  std::optional<std::string> enableProfileLog(std::string_view mac, std::optional<std::string> path);
  void disableProfileLog(std::string_view mac);
  std::optional<std::string> profileLogPath(std::string_view mac) const;
  std::string defaultProfileLogPath(std::string_view prefix) const;
  std::string defaultBinPath(std::string_view prefix) const;
  void closeProfileHandler(ProfileState& state);
  void stop();

  // fork(): every lock a logging thread may hold is held still meanwhile; the child
  // drops the lines the parent has yet to write (queued and buffered) and restarts the
  // writers of the logs that are open, so it logs on into them. A settings call another
  // thread is making is not waited for; the child's own settings calls work.
  void holdForFork() override;
  void resumeInParent() override;
  void resumeInChild() override;

 private:
  std::string versionText();
  void logCommon(int level, std::string message, int64_t createdNs, const std::string* exceptionText);
  // True when the line went to the device's open log; otherwise it is buffered.
  bool routeToProfile(ProfileState& state, int level, std::string& message, int64_t createdNs,
                      const std::string* exceptionText);
  void closeProfileLocked(ProfileState& state) REQUIRES(state.openCloseMutex_);
  std::string defaultPath(std::string_view prefix, std::string_view kind, std::string_view extension) const;

  const ScrivletOptions options_;
  std::function<std::string()> versionSource_;
  std::function<void(bool)> publishDataSwitch_;
  std::atomic<RootSink*> rootSink_{nullptr};

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Logger> controllerLogger_;
  std::shared_ptr<RecordQueue> commonQueue_;
  std::shared_ptr<StartupBufferHandler> startupHandler_;
  std::atomic<bool> startupReplayed_{false};

  // The order locks are taken in: settingsMutex_, a device's openCloseMutex_,
  // registryMutex_, fieldsMutex_, a device's routeMutex_, then the locks of the writers,
  // loggers, buffers, queues and files below them (holdForFork takes those from
  // registryMutex_ on).
  // One settings call at a time.
  RecursiveMutex settingsMutex_ ACQUIRED_BEFORE(ProfileState::openCloseMutex_);
  // The fields below, for readers on other threads.
  mutable Mutex fieldsMutex_ ACQUIRED_AFTER(registryMutex_) ACQUIRED_BEFORE(ProfileState::routeMutex_);
  std::string logDir_ GUARDED_BY(fieldsMutex_);
  CommonLog common_ GUARDED_BY(fieldsMutex_);

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable SharedMutex registryMutex_ ACQUIRED_AFTER(ProfileState::openCloseMutex_);
  std::vector<std::shared_ptr<ProfileState>> profiles_ GUARDED_BY(registryMutex_);
  std::unordered_map<std::string, std::shared_ptr<ProfileState>, NameHash, std::equal_to<>> profileIndex_
      GUARDED_BY(registryMutex_);
  std::unordered_map<std::string, std::shared_ptr<Logger>, NameHash, std::equal_to<>> profileLoggers_
      GUARDED_BY(registryMutex_);

  // What holdForFork took, in the order it took it; released in reverse.
  struct ForkHold {
    std::vector<std::shared_ptr<ProfileState>> profiles;
    std::vector<QueueListener*> listeners;
    std::vector<const Logger*> loggers;
    std::vector<RecordRing*> rings;
    std::vector<RecordQueue*> queues;
    std::vector<FileHandler*> files;
  } forkHold_;
  void releaseForkHold(bool inChild);
};

}  // namespace corvix
