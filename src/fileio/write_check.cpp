#include "fileio/write_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace corvix {
namespace {

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The folder part of a path as dirname gives it: "." for a bare name, "/" at the root.
std::string folderOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// 0 when a file can be made in `folder`, else the errno of the attempt.
int makeAndDrop(const std::string& folder) {
#ifdef O_TMPFILE
  const int unnamed = openRetrying(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (unnamed >= 0) {
    ::close(unnamed);
    return 0;
  }
  // A file system or kernel without unnamed files says so with one of these.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
  std::string name = folder + "/.corvix-write-check-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return errno;
  ::close(named);
  ::unlink(name.c_str());
  return 0;
}

}  // namespace

std::optional<WriteRefusal> writeRefusal(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return WriteRefusal{WriteRefusal::Kind::IsFolder, path};
    // Opened as the writer opens it, without O_TRUNC: nothing in it changes.
    const int fd = openRetrying(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return WriteRefusal{WriteRefusal::Kind::FileRefused, path, errno};
    ::close(fd);
    return std::nullopt;
  }
  if (errno != ENOENT && errno != ENOTDIR) return WriteRefusal{WriteRefusal::Kind::FileRefused, path, errno};
  // A missing file is made, with the folders missing on its way, in the nearest folder that exists.
  std::string folder = folderOf(path);
  while (::stat(folder.c_str(), &info) != 0) {
    const int error = errno;
    std::string up = folderOf(folder);
    if ((error != ENOENT && error != ENOTDIR) || up == folder)
      return WriteRefusal{WriteRefusal::Kind::FolderRefused, folder, error};
    folder = std::move(up);
  }
  if (!S_ISDIR(info.st_mode)) return WriteRefusal{WriteRefusal::Kind::NotAFolder, folder};
  if (const int error = makeAndDrop(folder)) return WriteRefusal{WriteRefusal::Kind::FolderRefused, folder, error};
  return std::nullopt;
}

}  // namespace corvix
