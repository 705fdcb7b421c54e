// The text of one log line:
//   "%(asctime)s.%(msecs)03d [%(levelname)s] [%(name)s] %(message)s"
// with the date as "%Y-%m-%d %H:%M:%S" in local time and the milliseconds truncated,
// then, for a record with exception text, a line end and that text, then a line end.
#pragma once

#include <cstdint>
#include <string>

#include "pyutil/export.h"
#include "scrivlet/log_record.h"

namespace corvix {

class CORVIX_EXPORT LineFormatter {
 public:
  static constexpr const char* kFormat = "%(asctime)s.%(msecs)03d [%(levelname)s] [%(name)s] %(message)s";
  static constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";

  // Appends the line, line end included. Not thread-safe: one formatter per writer.
  void append(const LogRecord& record, std::string& out);

 private:
  // localtime once per second of record time: a writer formats many lines per second.
  int64_t cachedSecond_ = INT64_MIN;
  char cachedDate_[32] = {};
  size_t cachedDateSize_ = 0;
  std::string levelScratch_;
};

}  // namespace corvix
