// The recording module's log lines, written through the kit's logging facility.
#pragma once

#include <string>

#include "pyutil/export.h"

namespace corvix::tapewright::py {

enum class LogLevel { Warning, Error };

// Writes `text` under the module's tag ("Tapewright", no device MAC) through
// sensor.scrivlet.Scrivlet.w or .e. Takes the interpreter lock itself, so any thread
// may call it, with or without that lock, but never while holding a lock that a thread
// holding the interpreter lock could wait for. A missing or failing logger is ignored;
// at interpreter shutdown the line is dropped.
CORVIX_EXPORT void logLine(LogLevel level, const std::string& text);

}  // namespace corvix::tapewright::py
