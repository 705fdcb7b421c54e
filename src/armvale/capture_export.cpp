#include "armvale/capture_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <system_error>
#include <vector>

#include "fileio/write_fully.h"

namespace corvix::armvale {
namespace {

std::string errorText(int number, const std::string& path) {
  return "[Errno " + std::to_string(number) + "] " + std::strerror(number) + ": '" + path + "'";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The path with every link and "." or ".." resolved; empty when it does not exist.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool namesCaptureOf(const std::string& path, std::string_view mac, const std::vector<std::string>& directories) {
  static const std::regex captureName(
      R"(.+_([0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2}){5})_[0-9]{8}_[0-9]{6}(?:_[0-9]+)?\.bin)");
  const std::filesystem::path file(path);
  const std::string name = file.filename().string();
  std::smatch match;
  if (!std::regex_match(name, match, captureName)) return false;
  std::string dashed(mac);
  std::replace(dashed.begin(), dashed.end(), ':', '-');
  if (!sameLetters(match.str(1), dashed)) return false;
  const std::string directory = resolved(file.parent_path().empty() ? "." : file.parent_path().string());
  if (directory.empty()) return false;
  return std::any_of(directories.begin(), directories.end(),
                     [&](const std::string& candidate) { return resolved(candidate) == directory; });
}

ExportOutcome exportCapture(const std::string& capture, const std::string& target, uint64_t length) {
  ExportOutcome outcome;
  const std::filesystem::path directory = std::filesystem::path(target).parent_path();
  if (!directory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
      outcome.error = errorText(error.value(), directory.string());
      return outcome;
    }
  }
  struct stat existing {};
  outcome.appended = ::stat(target.c_str(), &existing) == 0 && existing.st_size > 0;
  const off_t kept = outcome.appended ? existing.st_size : 0;

  Descriptor in(openRetrying(capture, O_RDONLY));
  if (in.get() < 0) {
    outcome.error = errorText(errno, capture);
    return outcome;
  }
  Descriptor out(openRetrying(target, outcome.appended ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (out.get() < 0) {
    outcome.error = errorText(errno, target);
    return outcome;
  }
  std::vector<char> buffer(256 * 1024);
  for (uint64_t left = length; left > 0;) {
    const ssize_t got = ::read(in.get(), buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), left)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      outcome.error = errorText(errno, capture);
      return outcome;
    }
    if (got == 0) break;
    left -= static_cast<uint64_t>(got);
    if (const int failure = writeFully(out.get(), buffer.data(), static_cast<size_t>(got))) {
      outcome.error = errorText(failure, target);
      // A recording cut short at the end of the file hides every one appended after it
      // from readers: the file goes back to the recordings it held whole. The capture
      // itself is kept by the caller.
      if (outcome.appended) {
        while (::ftruncate(out.get(), kept) < 0 && errno == EINTR) {
        }
      }
      return outcome;
    }
  }
  outcome.exported = true;
  return outcome;
}

}  // namespace corvix::armvale
