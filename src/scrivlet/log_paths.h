// File-system helpers of the logging facility: paths in the interpreter's POSIX rules
// (join, normpath, abspath), the default directory, file-name time stamps and the
// cleaning of outside text that becomes part of a file name.
#pragma once

#include <string>
#include <string_view>

#include "pyutil/export.h"

namespace corvix::logpaths {

// os.path.join(a, b).
CORVIX_EXPORT std::string join(std::string_view a, std::string_view b);
// os.path.normpath.
CORVIX_EXPORT std::string normalise(std::string_view path);
// os.path.abspath: relative paths resolve against the current directory.
CORVIX_EXPORT std::string absolute(std::string_view path);
// os.path.dirname.
CORVIX_EXPORT std::string directoryPart(std::string_view path);

// Creates the directory and its missing parents; ignores every failure.
CORVIX_EXPORT void ensureDirectory(const std::string& path);
CORVIX_EXPORT bool existsAsNonDirectory(const std::string& path);

// <home>/Documents/sensorscrivlet; without a home directory, the same two folders in
// the system's temporary directory.
CORVIX_EXPORT std::string defaultLogDirectory();

// Local time now as "%Y%m%d_%H%M%S".
CORVIX_EXPORT std::string timestamp();

// A device's name (or any outside text) made safe as the start of a file name in a
// given directory: path separators, ':' (drives, streams), characters that some file
// systems refuse and control characters become '_'; a leading dot and every run of
// dots become '_' too, so no ".." and no hidden file can come of it; the result is cut
// to at most 64 bytes without splitting a UTF-8 character.
CORVIX_EXPORT std::string safeFileNamePart(std::string_view text);

// The MAC without ':' and '-', upper case (ASCII letters only change case).
CORVIX_EXPORT std::string normaliseMac(std::string_view mac);

}  // namespace corvix::logpaths
