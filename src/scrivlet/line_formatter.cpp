/*
 * Formats one record into a line of cached local date, truncated milliseconds, level, logger name
 * and message, plus exception text when present. It recomputes the date only when the record's
 * second changes.
 */
#include "scrivlet/line_formatter.h"

#include <ctime>

namespace corvix {

void LineFormatter::append(const LogRecord& record, std::string& out) {
  // Floor division, so times before 1970 still split into second and millisecond.
  int64_t second = record.createdNs / 1000000000;
  // Example: createdNs = -1500000000 gives second -1 and withinNs -500000000, adjusted to second
  // -2 and withinNs 500000000.
  int64_t withinNs = record.createdNs % 1000000000;
  if (withinNs < 0) {
    withinNs += 1000000000;
    --second;
  }
  if (second != cachedSecond_) {
    const time_t t = static_cast<time_t>(second);
    tm local{};
    localtime_r(&t, &local);
    cachedDateSize_ = strftime(cachedDate_, sizeof cachedDate_, kDateFormat, &local);
    cachedSecond_ = second;
  }
  // Truncated, not rounded: 123987654 ns within the second gives ms 123, written ".123 ".
  const int ms = static_cast<int>(withinNs / 1000000);
  char msText[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10), ' '};
  const std::string_view level = levelName(record.level, levelScratch_);
  static const std::string noName;
  const std::string& name = record.loggerName ? *record.loggerName : noName;

  out.reserve(out.size() + cachedDateSize_ + 10 + level.size() + name.size() + record.message.size() +
              (record.hasException ? record.exceptionText.size() + 1 : 0));
  out.append(cachedDate_, cachedDateSize_);
  out.append(msText, sizeof msText);
  out += '[';
  out.append(level);
  out.append("] [", 3);
  out.append(name);
  out.append("] ", 2);
  out.append(record.message);
  if (record.hasException) {
    // Adds a line end only when the message lacks one, so the trace starts on its own line without
    // a blank line before it.
    if (record.message.empty() || record.message.back() != '\n') out += '\n';
    out.append(record.exceptionText);
  }
  out += '\n';
}

}  // namespace corvix
