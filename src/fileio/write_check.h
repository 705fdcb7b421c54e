// Whether a file could be written at a path later, asked when the path is given so that a
// caller hears of a path that can never work at once, not when the write fails.
#pragma once

#include <optional>
#include <string>

namespace corvix {

struct WriteRefusal {
  enum class Kind {
    IsFolder,      // the path names a folder
    NotAFolder,    // `where`, a folder on the way to the path, is something else
    FileRefused,   // the file exists and cannot be opened for writing (`error`)
    FolderRefused  // no file can be made in `where`, the nearest folder that exists (`error`)
  };
  Kind kind;
  std::string where;
  int error = 0;
};

// Why no file can be written at `path`, as a writer that replaces or appends to the file and
// makes its missing folders would write it; nothing when one can. A folder's permission bits
// do not tell (a privileged process passes them, and a file system may refuse new files
// whatever they say), so a file is made there and dropped: unnamed where the system allows,
// else under a hidden name removed at once. An existing file is opened without changing it.
std::optional<WriteRefusal> writeRefusal(const std::string& path);

}  // namespace corvix
