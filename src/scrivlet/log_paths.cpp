/*
 * Path arithmetic follows POSIX rules on plain strings: join, lexical normalisation, resolution
 * against the current directory and taking the directory part. Among these, only absolute asks the
 * system anything, through getcwd. ensureDirectory and existsAsNonDirectory are the calls that
 * touch the disk. defaultLogDirectory picks a home from HOME, then the password database, then the
 * temporary directory. timestamp and safeFileNamePart build pieces of file names, and normaliseMac
 * strips separators from a MAC and upper-cases it.
 */
#include "scrivlet/log_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace corvix::logpaths {

std::string join(std::string_view a, std::string_view b) {
  // An absolute second part discards the first, so join("/a", "/b") gives "/b".
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  // A separator is added only when the first part is non-empty and does not already end in one:
  // join("", "x") gives "x" and join("a/", "x") gives "a/x".
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string normalise(std::string_view path) {
  if (path.empty()) return ".";
  int initialSlashes = path.front() == '/' ? 1 : 0;
  // Exactly two leading slashes stay two, while one slash, or three or more, collapse to one:
  // "//a" stays "//a" and "///a" becomes "/a".
  if (initialSlashes && path.size() >= 2 && path[1] == '/' && (path.size() < 3 || path[2] != '/'))
    initialSlashes = 2;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop also runs with start equal to the size, so the component after the last slash is
  // read; start = end + 1 then moves past the size and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // A ".." is kept when it cannot cancel anything, which happens at the start of a relative path
    // or after another kept "..". Otherwise it pops the previous component, and at the root it is
    // dropped. Traces: "a/../../b" gives "../b", and "/../b" gives "/b".
    if (part != ".." || (!initialSlashes && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(static_cast<size_t>(initialSlashes), '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // A relative path that cancels out entirely, such as "a/..", yields ".".
  return out.empty() ? "." : out;
}

std::string absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return normalise(path);
  std::string cwd;
  std::vector<char> buffer(4096);
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles and the call is
  // retried; any other error leaves the loop.
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) break;
    buffer.resize(buffer.size() * 2);
  }
  cwd = buffer.data();
  // The joined path goes through normalise, so "../x" taken from "/home/u" becomes "/home/x".
  return normalise(join(cwd, path));
}

std::string directoryPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  // A path without a slash has an empty directory part: "file.log" gives "".
  if (slash == std::string_view::npos) return "";
  // The head keeps the last slash. For example, "/var/log//x" gives the head "/var/log//", which
  // trims to "/var/log", while "/x" keeps "/" and "//x" keeps "//".
  std::string_view head = path.substr(0, slash + 1);
  // Trailing slashes go unless the head is nothing but slashes.
  if (head.find_first_not_of('/') != std::string_view::npos)
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

void ensureDirectory(const std::string& path) {
  // An embedded NUL would shorten the name once it is handed to the system as a C string, so such
  // a path is refused, as an empty one is.
  if (path.empty() || path.find('\0') != std::string::npos) return;
  std::error_code ignored;
  // Every failure lands in the error_code and is dropped.
  std::filesystem::create_directories(path, ignored);
}

bool existsAsNonDirectory(const std::string& path) {
  struct stat info;
  // A path containing a NUL, or one that stat cannot reach, counts as absent. stat follows
  // symbolic links, so a link to a directory counts as a directory.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode);
}

std::string defaultLogDirectory() {
  std::string home;
  // A HOME that is set but empty counts as unset.
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* found = nullptr;
    // If the fixed 16384-byte buffer is too small for the entry, getpwuid_r fails, home stays
    // empty and the temporary directory is used.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) {
    std::error_code ignored;
    home = std::filesystem::temp_directory_path(ignored).string();
    // This is the last fallback, used when temp_directory_path fails.
    if (home.empty()) home = "/tmp";
  }
  // With HOME=/home/u the result is /home/u/Documents/sensorscrivlet.
  return join(join(home, "Documents"), "sensorscrivlet");
}

std::string timestamp() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  // The length comes from strftime's returned count rather than a NUL search; the stamp is 15
  // characters when the year has four digits.
  const size_t size = strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return std::string(text, size);
}

std::string safeFileNamePart(std::string_view text) {
  constexpr size_t kMaxBytes = 64;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool control = c < 0x20 || c == 0x7f;
    const bool refused = c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
                         c == '<' || c == '>' || c == '|';
    // A dot becomes '_' when it touches another dot or is the first character, since out is empty
    // only at i == 0. A lone inner dot survives: ".cfg" gives "_cfg", "a...b" gives "a___b" and
    // "a.b" stays "a.b".
    const bool dotRun = c == '.' && ((i + 1 < text.size() && text[i + 1] == '.') ||
                                     (i > 0 && text[i - 1] == '.') || out.empty());
    out += (control || refused || dotRun) ? '_' : static_cast<char>(c);
  }
  // Past 64 bytes, cut steps back over UTF-8 continuation bytes of the form 10xxxxxx, so out[cut]
  // is a character's first byte. That byte is dropped together with everything after it.
  if (out.size() > kMaxBytes) {
    size_t cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string normaliseMac(std::string_view mac) {
  std::string out;
  out.reserve(mac.size());
  for (char c : mac) {
    // For example, "aa:bb-cc" gives "AABBCC"; every other character passes through unchanged.
    if (c == ':' || c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace corvix::logpaths
