// The CSV file a conversion writes: rows gather in a buffer that goes to the file whenever
// it passes kFlushAt bytes, and at close.
//
// Contract
// - One thread at a time; nothing here takes or needs the interpreter lock.
// - A failed write is kept: every later flush and close throws the same error, so a file
//   that lost rows is never reported as written.
// - The destructor closes the descriptor without writing what is buffered: a copy of the
//   object in a forked child never writes its parent's rows.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

namespace corvix::tabulant {

class CsvFile {
 public:
  static constexpr size_t kFlushAt = 1 << 20;

  // Creates or truncates the file (mode 0666 less the umask). Throws std::system_error.
  static CsvFile create(const std::string& path);

  CsvFile() = default;
  CsvFile(CsvFile&& other) noexcept;
  CsvFile& operator=(CsvFile&& other) noexcept;
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;
  ~CsvFile();

  bool isOpen() const { return fd_ >= 0; }
  // Rows are appended here.
  std::string& rows() { return buffer_; }
  bool wantsFlush() const { return buffer_.size() >= kFlushAt; }
  // Writes the buffer out. Throws std::system_error (also for a failure met before).
  void flush();
  // Flushes and closes. Throws std::system_error; the descriptor is closed either way.
  void close();

 private:
  explicit CsvFile(int fd) : fd_(fd) { buffer_.reserve(kFlushAt + 64 * 1024); }

  int fd_ = -1;
  int failure_ = 0;  // errno of the first failed write
  std::string buffer_;
};

}  // namespace corvix::tabulant
