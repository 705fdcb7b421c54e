// A text log opened for appending, written in whole lines.
//
// Every append is one write() on a descriptor opened with O_APPEND, so the lines of
// two processes appending to the same file never interleave inside a line (short
// writes aside, which only a full disk causes).
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "pyutil/export.h"

namespace corvix {

class CORVIX_EXPORT LogFile {
 public:
  // Opens `path` for appending, creating it when missing. On failure returns null and
  // sets `error` to "[Errno <n>] <description>: '<path>'".
  static std::unique_ptr<LogFile> open(const std::string& path, std::string& error);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::string& path() const { return path_; }
  // Writes everything or gives up on the first error (a full disk, an I/O error):
  // false then, and what did not fit is lost.
  bool append(const char* data, size_t size) EXCLUDES(mutex_);
  void close() EXCLUDES(mutex_);

 private:
  LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Mutex mutex_;
  int fd_ GUARDED_BY(mutex_);
  const std::string path_;
};

// The text of an operating-system error in the interpreter's form.
CORVIX_EXPORT std::string osErrorText(int error, const std::string& path);

}  // namespace corvix
