// The export of a closed capture file to the path the device parameter
// "DEBUG_BLE_DATA_PATH" names: a copy, or an append to a recording already there, so
// that one export file gathers consecutive recordings.
#pragma once

#include <string>

#include "pyutil/export.h"

namespace corvix::armvale {

struct ExportOutcome {
  bool exported = false;
  bool appended = false;  // the target held bytes, the capture went after them
  std::string error;      // when not exported: "[Errno n] <description>: '<path>'"
};

// Creates the target's missing directories; appends when a non-empty file is there,
// else creates or truncates it with the capture's bytes. Only the content is copied.
CORVIX_EXPORT ExportOutcome exportCapture(const std::string& capture, const std::string& target);

}  // namespace corvix::armvale
