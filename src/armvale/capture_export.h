// The export of a closed capture file to the path the device parameter
// "DEBUG_BLE_DATA_PATH" names: a copy, or an append to a recording already there, so
// that one export file gathers consecutive recordings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pyutil/export.h"

namespace corvix::armvale {

struct ExportOutcome {
  bool exported = false;
  bool appended = false;  // the target held bytes, the capture went after them
  std::string error;      // when not exported: "[Errno n] <description>: '<path>'"
};

// Creates the target's missing directories; appends when a non-empty file is there,
// else creates or truncates it with the capture's bytes, its first `length` at most. Only
// the content is copied.
CORVIX_EXPORT ExportOutcome exportCapture(const std::string& capture, const std::string& target,
                                          uint64_t length = UINT64_MAX);

// Whether `path` is named as the device link names a capture of the device `mac`
// ("AA:BB:CC:DD:EE:FF"), "<name>_<AA-BB-CC-DD-EE-FF>_<yyyymmdd>_<hhmmss>[_<copy>].bin", and
// lies directly in one of `directories` (compared as the file system resolves them).
CORVIX_EXPORT bool namesCaptureOf(const std::string& path, std::string_view mac,
                                  const std::vector<std::string>& directories);

}  // namespace corvix::armvale
