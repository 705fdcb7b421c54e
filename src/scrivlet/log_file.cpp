/*
 * Wraps one append-mode descriptor behind a mutex. Appends write everything or report failure, and
 * close sets the descriptor to -1, so later appends fail and a second close does nothing.
 */
#include "scrivlet/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileio/write_fully.h"

namespace corvix {

std::string osErrorText(int error, const std::string& path) {
  std::string text = "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '";
  for (char c : path) {
    // Backslashes and single quotes get a backslash so the path reads as a quoted string.
    if (c == '\\' || c == '\'') text += '\\';
    text += c;
  }
  return text + "'";
}

std::unique_ptr<LogFile> LogFile::open(const std::string& path, std::string& error) {
  // c_str() would cut the path at the null byte and open a different file.
  if (path.find('\0') != std::string::npos) {
    error = "embedded null byte";
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = osErrorText(errno, path);
    return nullptr;
  }
  return std::unique_ptr<LogFile>(new LogFile(fd, path));
}

LogFile::~LogFile() { close(); }

bool LogFile::append(const char* data, size_t size) {
  MutexLock lock(mutex_);
  return fd_ >= 0 && writeFully(fd_, data, size) == 0;
}

void LogFile::close() {
  MutexLock lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace corvix
