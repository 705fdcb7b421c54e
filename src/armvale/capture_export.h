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

// Creates the target's missing directories; appends to what the target holds (a new or
// empty file gets the capture alone), the capture's first `length` bytes at most. Only the
// content is copied. An export that fails leaves the target as it was.
CORVIX_EXPORT ExportOutcome exportCapture(const std::string& capture, const std::string& target,
                                          uint64_t length = UINT64_MAX);

// The export of a closed capture by the process that recorded it, then the capture's
// removal (kept when the export failed). Before the target changes, a note beside the
// capture (exportNotePath) names the target's file and the size it had, and it goes only
// after the capture: should the process end on the way, whoever keeps the capture
// undoes the export with undoInterruptedExport before making it again.
CORVIX_EXPORT ExportOutcome exportAndRemove(const std::string& capture, const std::string& target);

CORVIX_EXPORT std::string exportNotePath(const std::string& capture);

// For a capture whose exporter ended part-way: `target` cut back to the size its note
// gives, when the note names the file `target` is and it is no shorter; the note stays.
// Nothing to do without a note (the exporter never began to write). Empty text when done,
// else the failure, "[Errno n] <description>: '<path>'".
CORVIX_EXPORT std::string undoInterruptedExport(const std::string& capture, const std::string& target);

// Whether `path` is named as the device link names a capture of the device `mac`
// ("AA:BB:CC:DD:EE:FF"), "<name>_<AA-BB-CC-DD-EE-FF>_<yyyymmdd>_<hhmmss>[_<copy>].bin", and
// lies directly in one of `directories` (compared as the file system resolves them).
CORVIX_EXPORT bool namesCaptureOf(const std::string& path, std::string_view mac,
                                  const std::vector<std::string>& directories);

}  // namespace corvix::armvale
