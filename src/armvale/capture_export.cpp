#include "armvale/capture_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <system_error>
#include <vector>

#include "base/mutex.h"
#include "base/no_destructor.h"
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

namespace {

// Tests end an exporting worker at a chosen step: CORVIX_TEST_EXPORT_HOLD="<step> <file>"
// has a noted export make <file> when it reaches <step>, and wait there for its end.
void holdForTest(std::string_view step) {
  const char* setting = std::getenv("CORVIX_TEST_EXPORT_HOLD");
  if (setting == nullptr) return;
  const std::string_view hold(setting);
  const size_t space = hold.find(' ');
  if (space == std::string_view::npos || hold.substr(0, space) != step) return;
  ::close(openRetrying(std::string(hold.substr(space + 1)), O_WRONLY | O_CREAT, 0600));
  for (;;) ::pause();
}

struct Note {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
};

// "<device> <inode> <size>\n", written whole before the target changes.
std::string writeNote(const std::string& path, const struct stat& target) {
  Descriptor note(openRetrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  if (note.get() < 0) return errorText(errno, path);
  const std::string text = std::to_string(target.st_dev) + " " + std::to_string(target.st_ino) + " " +
                           std::to_string(target.st_size) + "\n";
  if (const int failure = writeFully(note.get(), text.data(), text.size())) return errorText(failure, path);
  return {};
}

// The note, when a whole one of this user's is there: one cut short was left before the
// target changed.
std::optional<Note> readNote(const std::string& path) {
  Descriptor note(openRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (note.get() < 0 || ::fstat(note.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid())
    return std::nullopt;
  char text[96];
  size_t length = 0;
  while (length < sizeof text) {
    const ssize_t got = ::read(note.get(), text + length, sizeof text - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  const char* at = text;
  const char* const end = text + length;
  Note parsed;
  for (uint64_t* field : {&parsed.device, &parsed.inode, &parsed.size}) {
    const auto [next, error] = std::from_chars(at, end, *field);
    const char separator = field == &parsed.size ? '\n' : ' ';
    if (error != std::errc() || next == end || *next != separator) return std::nullopt;
    at = next + 1;
  }
  if (at != end) return std::nullopt;
  return parsed;
}

// A process's exports take turns: two into one file at once would interleave their chunks.
Mutex& exportTurns() {
  static NoDestructor<Mutex> turns;
  return *turns;
}

ExportOutcome exportFrom(const std::string& capture, const std::string& target, uint64_t length,
                         const std::string& note) {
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
  Descriptor in(openRetrying(capture, O_RDONLY));
  if (in.get() < 0) {
    outcome.error = errorText(errno, capture);
    return outcome;
  }
  Descriptor out(openRetrying(target, O_WRONLY | O_CREAT | O_APPEND, 0666));
  if (out.get() < 0) {
    outcome.error = errorText(errno, target);
    return outcome;
  }
  struct stat existing {};
  if (::fstat(out.get(), &existing) != 0) {
    outcome.error = errorText(errno, target);
    return outcome;
  }
  outcome.appended = existing.st_size > 0;
  if (!note.empty()) {
    outcome.error = writeNote(note, existing);
    if (!outcome.error.empty()) {
      ::unlink(note.c_str());
      return outcome;
    }
    holdForTest("noted");
  }
  // A recording cut short at the end of the file hides every one appended after it from
  // readers: a copy that fails takes the file back to what it held. The capture itself is
  // kept by the caller.
  auto failed = [&](int number, const std::string& path) {
    outcome.error = errorText(number, path);
    if (S_ISREG(existing.st_mode)) {
      while (::ftruncate(out.get(), existing.st_size) < 0 && errno == EINTR) {
      }
    }
    if (!note.empty()) ::unlink(note.c_str());
    return outcome;
  };
  std::vector<char> buffer(256 * 1024);
  for (uint64_t left = length; left > 0;) {
    const ssize_t got = ::read(in.get(), buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), left)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno, capture);
    if (got == 0) break;
    left -= static_cast<uint64_t>(got);
    if (const int failure = writeFully(out.get(), buffer.data(), static_cast<size_t>(got)))
      return failed(failure, target);
    if (!note.empty() && static_cast<size_t>(got) == buffer.size()) holdForTest("copying");
  }
  outcome.exported = true;
  return outcome;
}

}  // namespace

ExportOutcome exportCapture(const std::string& capture, const std::string& target, uint64_t length) {
  MutexLock turn(exportTurns());
  return exportFrom(capture, target, length, std::string());
}

std::string exportNotePath(const std::string& capture) { return capture + ".export"; }

ExportOutcome exportAndRemove(const std::string& capture, const std::string& target) {
  // Up to the note's removal: another export into the file before it would be cut away
  // with this one's by the undoing of an export that ended between its copy and its note.
  MutexLock turn(exportTurns());
  const std::string note = exportNotePath(capture);
  ExportOutcome outcome = exportFrom(capture, target, UINT64_MAX, note);
  if (!outcome.exported) return outcome;
  holdForTest("copied");
  ::unlink(capture.c_str());  // an error here is ignored
  holdForTest("removed");
  ::unlink(note.c_str());
  return outcome;
}

std::string undoInterruptedExport(const std::string& capture, const std::string& target) {
  const std::optional<Note> note = readNote(exportNotePath(capture));
  if (!note) return {};
  auto noted = [&](const struct stat& status) {
    return S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_dev) == note->device &&
           static_cast<uint64_t>(status.st_ino) == note->inode && static_cast<uint64_t>(status.st_size) > note->size;
  };
  struct stat status {};
  if (::stat(target.c_str(), &status) != 0) return errno == ENOENT ? std::string() : errorText(errno, target);
  if (!noted(status)) return {};
  Descriptor out(openRetrying(target, O_WRONLY | O_NONBLOCK));
  if (out.get() < 0) return errorText(errno, target);
  if (::fstat(out.get(), &status) != 0) return errorText(errno, target);
  if (!noted(status)) return {};
  while (::ftruncate(out.get(), static_cast<off_t>(note->size)) < 0)
    if (errno != EINTR) return errorText(errno, target);
  return {};
}

}  // namespace corvix::armvale
