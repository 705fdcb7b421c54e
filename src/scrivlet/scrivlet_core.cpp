/*
 * Routes log lines either to a common controller log or to per-device profile log files. Each open
 * file is fed by a QueueHandler on a logger, which puts records on a RecordQueue that a
 * QueueListener drains into a FileHandler. Until the common log first opens, lines are held in a
 * start-up ring that is replayed once into the common queue. While a device has no open file, its
 * lines go both to the device's ring and to the common channel, and the ring is replayed into the
 * device's own queue when its file opens. The fork hold freezes every lock in nesting order and
 * releases them in reverse.
 */
#include "scrivlet/scrivlet_core.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "scrivlet/log_paths.h"

namespace corvix {

namespace {

// Carries the error text from FileHandler::open, so that the catch in each open method logs it
// together with the path.
class OpenFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// normalisedMac reads this->mac, because the mac initializer has already moved from the parameter.
ProfileState::ProfileState(std::string mac, size_t bufferCapacity, std::shared_ptr<Logger> logger)
    : mac(std::move(mac)),
      normalisedMac(logpaths::normaliseMac(this->mac)),
      logger(std::move(logger)),
      buffer(bufferCapacity) {}

// The copy is taken under routeMutex_, so the caller gets one consistent set of file pointers even
// while a close runs.
ProfileState::OpenFile ProfileState::file() const {
  MutexLock lock(routeMutex_);
  return file_;
}

// The default data-switch publisher overwrites the environment variable each time it is called.
// The start-up handler is attached to both loggers, so lines logged before the first openCommonLog
// are buffered rather than lost.
ScrivletCore::ScrivletCore(ScrivletOptions options)
    : options_(std::move(options)),
      publishDataSwitch_([](bool on) { setenv("CORVIX_DATA_LOG_ENABLED", on ? "1" : "0", 1); }),
      logger_(std::make_shared<Logger>("corvix", kLevelDebug, nullptr, true)),
      controllerLogger_(std::make_shared<Logger>("corvix_controller", kLevelDebug, nullptr, true)),
      commonQueue_(std::make_shared<RecordQueue>(options_.queueCapacity, options_.writerGather)),
      startupHandler_(std::make_shared<StartupBufferHandler>(options_.startupBufferCapacity)),
      logDir_(options_.logDirectory.empty() ? logpaths::defaultLogDirectory() : options_.logDirectory) {
  logger_->addHandler(startupHandler_);
  controllerLogger_->addHandler(startupHandler_);
  joinForkRegistry(*this);
}

ScrivletCore::~ScrivletCore() {
  leaveForkRegistry(*this);
  stop();
}

void ScrivletCore::setVersionSource(std::function<std::string()> source) {
  versionSource_ = std::move(source);
}

void ScrivletCore::setDataSwitchPublisher(std::function<void(bool)> publish) {
  publishDataSwitch_ = std::move(publish);
}

void ScrivletCore::setRootSink(RootSink* sink) {
  // Stored as well, so profile loggers created later by profileLogger receive the same sink.
  rootSink_.store(sink);
  logger_->setRootSink(sink);
  controllerLogger_->setRootSink(sink);
  ReaderMutexLock lock(registryMutex_);
  for (auto& [name, l] : profileLoggers_) l->setRootSink(sink);
}

std::string ScrivletCore::versionText() {
  // A missing source, or one that throws, yields "unknown", so a version line is always logged.
  if (!versionSource_) return "unknown";
  try {
    return versionSource_();
  } catch (...) {
    return "unknown";
  }
}

// --- loggers and calls ---------------------------------------------------------------

std::shared_ptr<Logger> ScrivletCore::profileLogger(std::string_view mac) {
  // Example: mac "AA:BB" gives the logger name "corvix.profile.AA:BB", with the mac used exactly
  // as passed.
  std::string name = "corvix.profile.";
  name.append(mac);
  std::shared_ptr<Logger> found;
  {
    WriterMutexLock lock(registryMutex_);
    auto it = profileLoggers_.find(name);
    if (it == profileLoggers_.end()) {
      found = std::make_shared<Logger>(name, kLevelDebug, logger_, false);
      found->setRootSink(rootSink_.load());
      profileLoggers_.emplace(std::move(name), found);
      // A new logger is inserted under the writer lock and returned at once. An existing one is
      // reset to debug level with propagation off, outside the lock.
      return found;
    }
    found = it->second;
  }
  found->setLevel(kLevelDebug);
  found->setPropagate(false);
  return found;
}

std::string ScrivletCore::assemble(std::string_view tag, std::string_view msg) {
  std::string message;
  // The three extra bytes are for "[", "]" and the space: tag "net" with msg "up" gives "[net]
  // up".
  message.reserve(tag.size() + msg.size() + 3);
  message += '[';
  message.append(tag);
  message.append("] ", 2);
  message.append(msg);
  return message;
}

void ScrivletCore::logCommon(int level, std::string message, int64_t createdNs,
                             const std::string* exceptionText) {
  // The level is checked before a record is built, so a filtered line costs no record.
  if (!logger_->isEnabledFor(level)) return;
  LogRecord record = logger_->makeRecord(level, std::move(message), createdNs);
  if (exceptionText) {
    record.hasException = true;
    record.exceptionText = *exceptionText;
  }
  logger_->dispatch(record);
}

bool ScrivletCore::routeToProfile(ProfileState& state, int level, std::string& message,
                                  int64_t createdNs, const std::string* exceptionText) {
  // routeMutex_ orders this against open and close, so a line sees either the open file or the
  // buffer, never a file that is half torn down.
  MutexLock lock(state.routeMutex_);
  if (state.file_.handler) {
    if (state.logger->isEnabledFor(level)) {
      LogRecord record = state.logger->makeRecord(level, std::move(message), createdNs);
      if (exceptionText) {
        record.hasException = true;
        record.exceptionText = *exceptionText;
      }
      state.logger->dispatch(record);
    }
    // Returning true tells emitFor to skip the common channel. Only in this branch is the message
    // moved, because the caller still needs it otherwise.
    return true;
  }
  try {
    // The buffered branch copies the message, because emitFor next sends it to the common channel.
    // It does not apply the level check, so the buffer keeps every line.
    LogRecord record = state.logger->makeRecord(level, message, createdNs);
    if (exceptionText) {
      record.hasException = true;
      record.exceptionText = *exceptionText;
    }
    state.buffer.push(std::move(record));
  } catch (...) {  // the line still reaches the common channel
  }
  return false;
}

void ScrivletCore::emit(int level, std::string_view tag, std::string_view msg, std::string_view mac,
                        const std::string* exceptionText) {
  // An empty mac, or one that has never been registered, makes the state null, and the line goes
  // only to the common channel.
  emitFor(mac.empty() ? nullptr : findProfile(mac), level, tag, msg, exceptionText);
}

void ScrivletCore::emitFor(ProfileState* state, int level, std::string_view tag, std::string_view msg,
                           const std::string* exceptionText) {
  std::string message = assemble(tag, msg);
  // One timestamp serves both the profile record and the common record of the same line.
  const int64_t now = wallClockNs();
  if (state && routeToProfile(*state, level, message, now, exceptionText)) return;
  logCommon(level, std::move(message), now, exceptionText);
}

void ScrivletCore::controller(std::string_view tag, std::string_view msg) {
  controllerLogger_->log(kLevelInfo, assemble(tag, msg));
}

void ScrivletCore::routeExternal(std::string_view tag, std::string_view msg, int level) {
  // The message is normalised the same way as the registered macs and searched for each one. The
  // first profile in registration order whose key occurs wins, and empty keys are skipped. The
  // message emitted is the original text, not the normalised one.
  const std::string text = logpaths::normaliseMac(msg);
  ProfileState* match = nullptr;
  {
    ReaderMutexLock lock(registryMutex_);
    for (const auto& state : profiles_) {
      const std::string& key = state->normalisedMac;
      if (!key.empty() && text.find(key) != std::string::npos) {
        match = state.get();
        break;
      }
    }
  }
  emitFor(match, level, tag, msg);
}

// --- registry --------------------------------------------------------------------------

std::shared_ptr<ProfileState> ScrivletCore::makeProfileState(std::string mac, size_t bufferCapacity) {
  // The logger is fetched before any registry lock is taken, because profileLogger takes the
  // writer lock itself.
  auto logger = profileLogger(mac);
  return std::make_shared<ProfileState>(std::move(mac), bufferCapacity, std::move(logger));
}

std::shared_ptr<ProfileState> ScrivletCore::registerProfile(std::string_view mac) {
  if (mac.empty()) return nullptr;
  {
    ReaderMutexLock lock(registryMutex_);
    // A fast path under the reader lock. The state is built outside any lock, and if another
    // thread inserts the same mac first, its state is returned and this one is discarded.
    if (auto it = profileIndex_.find(mac); it != profileIndex_.end()) return it->second;
  }
  auto made = makeProfileState(std::string(mac), options_.profileBufferCapacity);
  WriterMutexLock lock(registryMutex_);
  auto [it, inserted] = profileIndex_.emplace(made->mac, made);
  if (inserted) profiles_.push_back(made);  // else another thread registered it first
  return it->second;
}

ProfileState* ScrivletCore::findProfile(std::string_view mac) const {
  ReaderMutexLock lock(registryMutex_);
  auto it = profileIndex_.find(mac);
  // Returns a raw pointer; the shared_ptr in profileIndex_ owns the state.
  return it == profileIndex_.end() ? nullptr : it->second.get();
}

std::shared_ptr<ProfileState> ScrivletCore::profile(std::string_view mac) const {
  ReaderMutexLock lock(registryMutex_);
  auto it = profileIndex_.find(mac);
  return it == profileIndex_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ProfileState>> ScrivletCore::profiles() const {
  ReaderMutexLock lock(registryMutex_);
  return profiles_;
}

// --- controller log and settings --------------------------------------------------------

std::string ScrivletCore::logDir() const {
  MutexLock lock(fieldsMutex_);
  return logDir_;
}

void ScrivletCore::assignLogDir(std::string dir) {
  MutexLock lock(fieldsMutex_);
  logDir_ = std::move(dir);
}

std::optional<std::string> ScrivletCore::controllerLogPath() const {
  MutexLock lock(fieldsMutex_);
  return common_.path;
}

ScrivletCore::CommonLog ScrivletCore::commonLog() const {
  MutexLock lock(fieldsMutex_);
  return common_;
}

std::string ScrivletCore::defaultPath(std::string_view prefix, std::string_view kind,
                                      std::string_view extension) const {
  std::string name = logpaths::safeFileNamePart(prefix);
  // The name is the safe prefix plus "_", then kind, timestamp and extension. An empty prefix
  // drops the underscore, which gives "data_<timestamp>.bin" for a bin path.
  if (!name.empty()) name += '_';
  name.append(kind);
  name += logpaths::timestamp();
  name.append(extension);
  return logpaths::join(logDir(), name);
}

std::string ScrivletCore::defaultControllerLogPath() const {
  return logpaths::join(logDir(), "fleetdesk_log_" + logpaths::timestamp() + ".txt");
}

std::string ScrivletCore::defaultProfileLogPath(std::string_view prefix) const {
  return defaultPath(prefix, "log_", ".txt");
}

std::string ScrivletCore::defaultBinPath(std::string_view prefix) const {
  return defaultPath(prefix, "data_", ".bin");
}

void ScrivletCore::closeCommonLog() {
  // settingsMutex_ is recursive because openCommonLog, setLogDir, setDebugEnabled and stop call
  // this while they hold it. The copy is made under fieldsMutex_, the slow teardown runs without
  // it, and common_ is cleared only at the end.
  RecursiveMutexLock settings(settingsMutex_);
  CommonLog closing;
  {
    MutexLock lock(fieldsMutex_);
    closing = common_;
  }
  // The writer first drains what is queued. Lines logged meanwhile stay in the common
  // queue, which outlives every file, and open the next controller log.
  if (closing.listener) {
    try {
      closing.listener->stop();
    } catch (...) {
    }
  }
  if (closing.queueHandler) {
    // Detaching comes after the listener stops; lines logged between the two stay in the common
    // queue.
    logger_->removeHandler(closing.queueHandler.get());
    controllerLogger_->removeHandler(closing.queueHandler.get());
  }
  if (closing.handler) closing.handler->close();
  MutexLock lock(fieldsMutex_);
  common_ = CommonLog{};
}

bool ScrivletCore::awaitCommonWritten(std::chrono::steady_clock::time_point deadline) {
  // The put count is read before the listener, so it covers every line put before this call.
  const uint64_t put = commonQueue_->putCount();
  const std::shared_ptr<QueueListener> listener = commonLog().listener;
  // A listener that stops meanwhile writes out everything put before its stop.
  if (!listener || !listener->running()) return false;
  return commonQueue_->awaitHandled(put, deadline);
}

void ScrivletCore::openCommonLog(std::optional<std::string> path) {
  RecursiveMutexLock settings(settingsMutex_);
  closeCommonLog();
  // Any open log is closed first, so disabled file output leaves no common log open.
  if (!fileOutputEnabled.load()) return;
  // A missing or empty path falls back to a timestamped default in the log directory.
  const std::string target = (path && !path->empty()) ? *path : defaultControllerLogPath();
  logpaths::ensureDirectory(logpaths::directoryPart(target));
  try {
    std::string error;
    auto handler = FileHandler::open(target, error);
    if (!handler) throw OpenFailure(error);
    auto listener = std::make_shared<QueueListener>(commonQueue_, handler);
    {
      MutexLock lock(fieldsMutex_);
      common_.handler = handler;
      common_.path = target;
      common_.listener = listener;
    }
    // The listener is started before the queue handler exists, so the writer is running before any
    // logger can put records through it.
    listener->start();
    auto queueHandler = std::make_shared<QueueHandler>(commonQueue_);
    {
      MutexLock lock(fieldsMutex_);
      common_.queueHandler = queueHandler;
    }
    if (!startupReplayed_.load()) {
      // The start-up buffer hands over to the queue in one step per logger: a line
      // sees one of the two, and one whose logger was read just before the swap is
      // passed on by the spent buffer.
      startupHandler_->stopBuffering(commonQueue_);
      logger_->replaceHandler(startupHandler_.get(), queueHandler);
      controllerLogger_->replaceHandler(startupHandler_.get(), queueHandler);
    } else {
      logger_->addHandler(queueHandler);
      controllerLogger_->addHandler(queueHandler);
    }
    // After the first replay this call returns at once, because startupReplayed_ is already set.
    replayStartupBuffer();
    logger_->log(kLevelInfo, "corvix version: " + versionText());
  } catch (const std::exception& e) {
    // Closing undoes whatever part of common_ was already set before the failure.
    closeCommonLog();
    logger_->log(kLevelWarning, "Failed to create controller log file " + target + ": " + e.what());
  }
}

void ScrivletCore::replayStartupBuffer() {
  RecursiveMutexLock settings(settingsMutex_);
  // exchange makes the replay happen at most once, even when it is called both from openCommonLog
  // and directly.
  if (startupReplayed_.exchange(true)) return;
  startupHandler_->stopBuffering(commonQueue_);
  RecordRing& buffer = startupHandler_->buffer();
  // A ring that is full is reported as overflowed, because push evicted or may have evicted its
  // oldest lines.
  if (buffer.size() >= buffer.capacity())
    logger_->log(kLevelWarning, "SDK startup log buffer overflowed, earliest logs were dropped");
  while (auto record = buffer.popOldest()) {
    // Each record waits at most replayWait for room, and the first one that is refused ends the
    // replay.
    if (!commonQueue_->pushFor(std::move(*record), options_.replayWait)) break;
  }
  buffer.clear();  // nothing reads what a stalled replay left
  logger_->removeHandler(startupHandler_.get());
  controllerLogger_->removeHandler(startupHandler_.get());
}

void ScrivletCore::setLogDir(std::optional<std::string> path, bool enabled,
                             std::optional<std::string> controllerLogPath) {
  RecursiveMutexLock settings(settingsMutex_);
  // The flag is stored before the path is checked, so it changes even when the path is rejected.
  fileOutputEnabled.store(enabled);
  if (!enabled) {
    closeCommonLog();
    return;
  }
  if (path && !path->empty()) {
    if (logpaths::existsAsNonDirectory(*path)) {
      logger_->log(kLevelError, "[Scrivlet] set_log_dir rejected, not a directory: " + *path);
      return;
    }
    logpaths::ensureDirectory(*path);
    assignLogDir(logpaths::absolute(*path));
  } else {
    assignLogDir(logpaths::defaultLogDirectory());
  }
  // The common log reopens in the new directory only when debug is on.
  if (debugEnabled.load()) openCommonLog(std::move(controllerLogPath));
}

void ScrivletCore::setDebugEnabled(bool enabled, std::optional<std::string> controllerLogPath) {
  RecursiveMutexLock settings(settingsMutex_);
  debugEnabled.store(enabled);
  // Enabling debug while file output is off stores the flag and opens nothing.
  if (enabled && fileOutputEnabled.load()) {
    openCommonLog(std::move(controllerLogPath));
  } else if (!enabled) {
    closeCommonLog();
  }
}

void ScrivletCore::setDataLogEnabled(bool enabled) {
  dataLogEnabled.store(enabled);
  if (publishDataSwitch_) publishDataSwitch_(enabled);
}

// --- per-device logs and shutdown -------------------------------------------------------

void ScrivletCore::closeProfileLocked(ProfileState& state) {
  // Requires openCloseMutex_. The steps are: detach under routeMutex_, stop the writer, seal the
  // queue and return late lines to the buffer, then close the file.
  ProfileState::OpenFile closing;
  {
    // Routing reads the state under the same lock, so from here on every line of this
    // device goes to its buffer and the common channel, none into the old queue.
    MutexLock lock(state.routeMutex_);
    closing = std::move(state.file_);
    state.file_ = ProfileState::OpenFile{};
    if (closing.queueHandler) state.logger->removeHandler(closing.queueHandler.get());
  }
  // The writer is stopped outside routeMutex_, so the device's routing threads are not blocked
  // while it drains.
  if (closing.listener) {
    try {
      closing.listener->stop();
    } catch (...) {
    }
  }
  if (closing.queue) {
    // Lines put straight on the device's logger while it closed: kept for the next open.
    std::vector<LogRecord> late = closing.queue->sealAndTakeAll();
    if (!late.empty()) state.buffer.pushAll(std::move(late));
  }
  if (closing.handler) closing.handler->close();
}

void ScrivletCore::closeProfileHandler(ProfileState& state) {
  MutexLock lock(state.openCloseMutex_);
  closeProfileLocked(state);
}

std::optional<std::string> ScrivletCore::enableProfileLog(std::string_view mac, std::optional<std::string> path) {
  if (mac.empty()) return std::nullopt;
  std::shared_ptr<ProfileState> state = registerProfile(mac);
  // The whole reopen runs under the device's openCloseMutex_, which orders it against closes, and
  // it closes any earlier file first.
  MutexLock openClose(state->openCloseMutex_);
  closeProfileLocked(*state);
  std::string target;
  // An explicit path is used even when file output is off; only the default path needs it on.
  if (!path) {
    if (!fileOutputEnabled.load()) {
      logger_->log(kLevelWarning,
                   "[Scrivlet] default profile log disabled (file output off): " + std::string(mac));
      return std::nullopt;
    }
    target = defaultProfileLogPath(logpaths::normaliseMac(mac));
  } else {
    target = *path;
  }
  logpaths::ensureDirectory(logpaths::directoryPart(target));
  try {
    std::string error;
    ProfileState::OpenFile opened;
    opened.handler = FileHandler::open(target, error);
    if (!opened.handler) throw OpenFailure(error);
    // Each device gets its own queue with the same capacity and gather as the common queue.
    opened.queue = std::make_shared<RecordQueue>(options_.queueCapacity, options_.writerGather);
    opened.listener = std::make_shared<QueueListener>(opened.queue, opened.handler);
    opened.listener->start();
    opened.queueHandler = std::make_shared<QueueHandler>(opened.queue);
    opened.path = target;
    std::shared_ptr<RecordQueue> queue = opened.queue;
    {
      MutexLock lock(state->routeMutex_);
      state->logger->addHandler(opened.queueHandler);
      // Handler and file state are installed together under routeMutex_, so routing switches from
      // the buffer to the queue in one step.
      state->file_ = std::move(opened);
    }
    // Buffered lines are moved into the new queue, each waiting at most replayWait. On the first
    // refusal the rest stay in the buffer for the next open.
    while (auto record = state->buffer.popOldest()) {
      if (!queue->pushFor(std::move(*record), options_.replayWait)) break;
    }
    state->logger->log(kLevelInfo, "corvix version: " + versionText());
    return target;
  } catch (const std::exception& e) {
    logger_->log(kLevelWarning, "Failed to create profile log file " + target + ": " + e.what());
    return std::nullopt;
  }
}

void ScrivletCore::disableProfileLog(std::string_view mac) {
  // An unregistered mac is ignored.
  if (ProfileState* state = findProfile(mac)) closeProfileHandler(*state);
}

std::optional<std::string> ScrivletCore::profileLogPath(std::string_view mac) const {
  ProfileState* state = findProfile(mac);
  if (!state) return std::nullopt;
  MutexLock lock(state->routeMutex_);
  return state->file_.path;
}

void ScrivletCore::stop() {
  RecursiveMutexLock settings(settingsMutex_);
  closeCommonLog();
  // profiles() returns a copy, so the registry lock is not held while each device closes.
  for (const auto& state : profiles()) closeProfileHandler(*state);
}

// --- fork ----------------------------------------------------------------------------------

// Locks are taken in the order normal logging nests them (registry, fields and routes,
// then writers, handler lists, buffers, queues and files), so no logging thread can hold
// one that is taken later while it waits for one taken earlier. Not analysed: the hold
// takes a varying number of locks, through pointers, and keeps them past its end.
void ScrivletCore::holdForFork() NO_THREAD_SAFETY_ANALYSIS {
  // forkHold_ records every lock and object held, so releaseForkHold can undo exactly the same
  // set.
  ForkHold& hold = forkHold_;
  registryMutex_.lock();
  fieldsMutex_.lock();
  // The profile list is copied, so release walks the same states that were locked.
  hold.profiles = profiles_;
  for (const auto& state : hold.profiles) state->routeMutex_.lock();

  auto addFile = [&](QueueListener* listener, RecordQueue* queue, FileHandler* file) {
    if (listener) hold.listeners.push_back(listener);
    if (queue) hold.queues.push_back(queue);
    if (file) hold.files.push_back(file);
  };
  // The common queue is held even when no common log is open; a device's queue, writer and file
  // are held only while it has a file open.
  hold.queues.push_back(commonQueue_.get());
  addFile(common_.listener.get(), nullptr, common_.handler.get());
  for (const auto& state : hold.profiles)
    addFile(state->file_.listener.get(), state->file_.queue.get(), state->file_.handler.get());
  for (QueueListener* listener : hold.listeners) listener->holdForFork();

  hold.loggers = {logger_.get(), controllerLogger_.get()};
  for (const auto& [name, logger] : profileLoggers_) hold.loggers.push_back(logger.get());
  for (const Logger* logger : hold.loggers) logger->holdForFork();
  startupHandler_->holdForFork();

  hold.rings.push_back(&startupHandler_->buffer());
  for (const auto& state : hold.profiles) hold.rings.push_back(&state->buffer);
  for (RecordRing* ring : hold.rings) ring->holdForFork();
  for (RecordQueue* queue : hold.queues) queue->holdForFork();
  for (FileHandler* file : hold.files) file->holdForFork();
}

// Not analysed: it releases what holdForFork took, and in the child makes a held lock
// anew in place.
void ScrivletCore::releaseForkHold(bool inChild) NO_THREAD_SAFETY_ANALYSIS {
  ForkHold& hold = forkHold_;
  // Each group is released in the reverse order it was taken.
  for (auto it = hold.files.rbegin(); it != hold.files.rend(); ++it) (*it)->releaseAfterFork();
  for (auto it = hold.queues.rbegin(); it != hold.queues.rend(); ++it) (*it)->releaseAfterFork(inChild);
  for (auto it = hold.rings.rbegin(); it != hold.rings.rend(); ++it) (*it)->releaseAfterFork(inChild);
  startupHandler_->releaseAfterFork();
  for (auto it = hold.loggers.rbegin(); it != hold.loggers.rend(); ++it) (*it)->releaseAfterFork();
  for (auto it = hold.listeners.rbegin(); it != hold.listeners.rend(); ++it) {
    if (inChild)
      (*it)->resumeInChild();
    else
      (*it)->resumeInParent();
  }
  for (auto it = hold.profiles.rbegin(); it != hold.profiles.rend(); ++it) (*it)->routeMutex_.unlock();
  fieldsMutex_.unlock();
  // A read-write lock knows its writer by thread id, which the child's thread does not
  // share with the parent's: made anew there, as nothing else can hold it.
  if (inChild)
    new (&registryMutex_) SharedMutex();
  else
    registryMutex_.unlock();
  if (inChild) {
    // Settings calls and a device's open or close are not held still for the fork: they
    // may wait for the interpreter lock, which the forking thread may hold. One that
    // another thread was making would keep its lock taken in the child, where that thread
    // does not exist.
    new (&settingsMutex_) RecursiveMutex();
    // Every profile's open-close lock is made anew in the child, for the same reason as the
    // settings lock.
    for (const auto& state : hold.profiles) new (&state->openCloseMutex_) Mutex();
  }
  // Clearing the hold drops the saved pointers and profile references, so the next fork starts
  // empty.
  hold = ForkHold{};
}

// Called after fork in the parent, which releases the held locks.
void ScrivletCore::resumeInParent() { releaseForkHold(false); }
// Called after fork in the child, which releases the held locks, drops the queued records and
// remakes the locks other threads might hold.
void ScrivletCore::resumeInChild() { releaseForkHold(true); }

}  // namespace corvix
