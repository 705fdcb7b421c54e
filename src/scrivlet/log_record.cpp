/*
 * Supplies level names, a process-wide intern table for logger names and the wall-clock stamp put
 * on records. Each distinct name is stored once under a mutex and handed out as a pointer that
 * stays valid, which records keep instead of a copy.
 */
#include "scrivlet/log_record.h"

#include <ctime>
#include <mutex>
#include <unordered_set>

namespace corvix {

std::string_view levelName(int level, std::string& scratch) {
  switch (level) {
    case kLevelNotSet: return "NOTSET";
    case kLevelDebug: return "DEBUG";
    case kLevelData: return "DATA";
    case kLevelInfo: return "INFO";
    case kLevelWarning: return "WARNING";
    case kLevelError: return "ERROR";
    case kLevelCritical: return "CRITICAL";
    default:
      // An unknown number is written into the caller's scratch string, so the returned view lives
      // as long as that string; for example, 25 gives "Level 25".
      scratch = "Level " + std::to_string(level);
      return scratch;
  }
}

const std::string* internLoggerName(std::string_view name) {
  // is_transparent together with std::equal_to<> lets find take a string_view, so no std::string
  // is built unless the name is new.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // Never destroyed: writer threads may still format records while the process exits.
  static auto* mutex = new std::mutex;
  static auto* names = new std::unordered_set<std::string, Hash, std::equal_to<>>;
  std::lock_guard lock(*mutex);
  auto it = names->find(name);
  if (it == names->end()) it = names->emplace(name).first;
  return &*it;  // node-based: stays put while the set grows
}

int64_t wallClockNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace corvix
