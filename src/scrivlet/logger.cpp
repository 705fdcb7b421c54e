/*
 * Implements the two handler types and the logger's copy-on-write handler list and dispatch. Every
 * handler change builds a new list under the mutex and swaps it in. dispatch takes one shared
 * snapshot per logger and calls handlers without holding any of those locks. It climbs from the
 * logger through its parents while propagation is on, offers the record to the root sink, then
 * runs each handler whose threshold passes, letting the last one move the record.
 */
#include "scrivlet/logger.h"

#include <algorithm>
#include <cstdint>

namespace corvix {

LogHandler::~LogHandler() = default;
RootSink::~RootSink() = default;

void QueueHandler::handle(LogRecord& record, bool mayTake) noexcept {
  try {
    // The record is moved only when the handler is the last user; otherwise it is copied, so later
    // handlers still see the original.
    LogRecord queued = mayTake ? std::move(record) : record;
    if (queued.hasException) {
      // Exception text goes on its own line: message "failed" becomes "failed\n" followed by the
      // text. No extra newline is added when the message already ends in one.
      if (queued.message.empty() || queued.message.back() != '\n') queued.message += '\n';
      queued.message += queued.exceptionText;
      queued.exceptionText.clear();
      queued.hasException = false;
    }
    queue_->tryPush(std::move(queued));
  } catch (...) {  // out of memory: the record is lost for this handler
  }
}

void StartupBufferHandler::handle(LogRecord& record, bool mayTake) noexcept {
  try {
    // mutex_ covers both the check and the store, so stopBuffering cannot switch modes between
    // them; the record lands either in the buffer or in the forward queue.
    MutexLock lock(mutex_);
    if (active_) {
      buffer_.push(mayTake ? std::move(record) : LogRecord(record));
    } else if (forward_) {
      forward_->tryPush(mayTake ? std::move(record) : LogRecord(record));
    }
  } catch (...) {
  }
}

bool StartupBufferHandler::active() const {
  MutexLock lock(mutex_);
  return active_;
}

void StartupBufferHandler::setActive(bool active) {
  MutexLock lock(mutex_);
  active_ = active;
}

void StartupBufferHandler::stopBuffering(std::shared_ptr<RecordQueue> forward) {
  MutexLock lock(mutex_);
  active_ = false;
  forward_ = std::move(forward);
}

Logger::Logger(std::string_view name, int level, std::shared_ptr<Logger> parent, bool propagate)
    : name_(internLoggerName(name)),
      level_(level),
      propagate_(propagate),
      parent_(std::move(parent)),
      handlers_(std::make_shared<const HandlerList>()) {}

void Logger::addHandler(std::shared_ptr<LogHandler> handler) {
  MutexLock lock(handlersMutex_);
  // Handlers are compared by shared_ptr identity, so the same object is never held twice.
  if (std::find(handlers_->begin(), handlers_->end(), handler) != handlers_->end()) return;
  auto next = std::make_shared<HandlerList>(*handlers_);
  next->push_back(std::move(handler));
  handlers_ = std::move(next);
}

void Logger::removeHandler(const LogHandler* handler) {
  MutexLock lock(handlersMutex_);
  auto next = std::make_shared<HandlerList>(*handlers_);
  // Removing a handler that is not held still publishes a fresh list with the same contents.
  std::erase_if(*next, [&](const auto& h) { return h.get() == handler; });
  handlers_ = std::move(next);
}

void Logger::replaceHandler(const LogHandler* old, std::shared_ptr<LogHandler> replacement) {
  MutexLock lock(handlersMutex_);
  auto next = std::make_shared<HandlerList>(*handlers_);
  auto at = std::find_if(next->begin(), next->end(), [&](const auto& h) { return h.get() == old; });
  const bool held = std::find(next->begin(), next->end(), replacement) != next->end();
  if (at != next->end()) {
    // When the replacement is already held, old is just erased, so the replacement never appears
    // twice. When old is missing, the replacement is appended only if it is not already there.
    if (held) {
      next->erase(at);
    } else {
      *at = std::move(replacement);
    }
  } else if (!held) {
    next->push_back(std::move(replacement));
  }
  handlers_ = std::move(next);
}

std::shared_ptr<const Logger::HandlerList> Logger::handlers() const {
  MutexLock lock(handlersMutex_);
  return handlers_;
}

LogRecord Logger::makeRecord(int level, std::string message, int64_t createdNs) const {
  LogRecord record;
  record.loggerName = name_;
  record.level = level;
  record.createdNs = createdNs;
  record.message = std::move(message);
  return record;
}

void Logger::log(int level, std::string message) {
  if (!isEnabledFor(level)) return;
  LogRecord record = makeRecord(level, std::move(message), wallClockNs());
  dispatch(record);
}

void Logger::dispatch(LogRecord& record) const {
  // The kit's loggers are at most two deep below the root.
  std::shared_ptr<const HandlerList> lists[4];
  size_t depth = 0;
  RootSink* sink = nullptr;
  // At most four loggers are visited, starting with this one; a longer chain is not followed
  // further and gets no root sink.
  for (const Logger* l = this; l && depth < 4; l = l->parent_.get()) {
    lists[depth++] = l->handlers();
    // A logger with propagation off still contributes its own handlers, but the climb stops there
    // and no root sink is reached.
    if (!l->propagate()) break;
    // Only the parentless top logger supplies the root sink, so it is found only when the climb
    // reaches the top.
    if (!l->parent_) sink = l->rootSink_.load(std::memory_order_acquire);
  }
  // The host's logging only reads the record, so it goes first and the last of the
  // kit's own handlers may take the record instead of copying it.
  if (sink) sink->offer(record);
  // The first pass finds the last handler whose threshold the level passes. SIZE_MAX means no
  // handler matched, so none gets mayTake.
  size_t lastList = 0, lastIndex = SIZE_MAX;
  for (size_t i = 0; i < depth; ++i)
    for (size_t j = 0; j < lists[i]->size(); ++j)
      if (record.level >= (*lists[i])[j]->threshold()) lastList = i, lastIndex = j;
  for (size_t i = 0; i < depth; ++i)
    for (size_t j = 0; j < lists[i]->size(); ++j) {
      LogHandler& h = *(*lists[i])[j];
      // Handlers run in list order: this logger's list first, then each parent's.
      if (record.level >= h.threshold()) h.handle(record, i == lastList && j == lastIndex);
    }
}

}  // namespace corvix
