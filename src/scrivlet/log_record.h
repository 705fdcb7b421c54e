// One log line before it is formatted, and the level numbers of the kit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pyutil/export.h"

namespace corvix {

enum LogLevel : int {
  kLevelNotSet = 0,
  kLevelDebug = 10,
  kLevelData = 15,
  kLevelInfo = 20,
  kLevelWarning = 30,
  kLevelError = 40,
  kLevelCritical = 50,
};

// The name printed for a level: DEBUG, DATA, INFO, WARNING, ERROR, CRITICAL, NOTSET,
// or "Level <n>" for any other number.
CORVIX_EXPORT std::string_view levelName(int level, std::string& scratch);

// A logger name that lives as long as the process. Records point at names instead of
// copying them; the same text always gives the same pointer.
CORVIX_EXPORT const std::string* internLoggerName(std::string_view name);

// Made on the thread of the logging call and never changed afterwards, except that
// a queue folds the exception text into the message (see QueueHandler).
struct LogRecord {
  const std::string* loggerName = nullptr;  // from internLoggerName
  int level = 0;
  int64_t createdNs = 0;  // wall clock, nanoseconds since the Unix epoch
  std::string message;
  bool hasException = false;
  std::string exceptionText;  // may span lines; no trailing line end
};

// The wall clock now, as a record's creation time.
CORVIX_EXPORT int64_t wallClockNs();

}  // namespace corvix
