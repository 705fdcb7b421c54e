/*
 * Manages CsvFile's descriptor: create opens the file, flush writes the buffer with writeFully,
 * and close flushes and then releases the descriptor. failure_ keeps the first error; once it is
 * set, flush and close throw it again rather than write. The buffer is emptied after every flush
 * attempt, successful or not.
 */
#include "tabulant/csv_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fileio/write_fully.h"

namespace corvix::tabulant {

CsvFile CsvFile::create(const std::string& path) {
  int fd;
  // The open is retried while a signal interrupts it.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  return CsvFile(fd);
}

CsvFile::CsvFile(CsvFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), failure_(other.failure_), buffer_(std::move(other.buffer_)) {}

CsvFile& CsvFile::operator=(CsvFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    failure_ = other.failure_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

CsvFile::~CsvFile() {
  if (fd_ >= 0) ::close(fd_);
}

void CsvFile::flush() {
  // Flushing an object with no descriptor records EBADF as its failure.
  if (failure_ == 0 && fd_ < 0) failure_ = EBADF;
  if (failure_ == 0 && !buffer_.empty()) failure_ = writeFully(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  if (failure_ != 0) throw std::system_error(failure_, std::generic_category());
}

void CsvFile::close() {
  // Closing an already closed object only reports a failure kept from before.
  if (fd_ < 0) {
    if (failure_ != 0) throw std::system_error(failure_, std::generic_category());
    return;
  }
  try {
    flush();
  } catch (...) {
    ::close(std::exchange(fd_, -1));
    throw;
  }
  // An EINTR from close is not counted as a failure, and close is not retried.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    failure_ = errno;
    throw std::system_error(failure_, std::generic_category());
  }
}

}  // namespace corvix::tabulant
