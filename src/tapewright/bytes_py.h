// Small conversions shared by the recording module's bindings.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "pyutil/bytes_view_py.h"
#include "pyutil/export.h"

namespace corvix::tapewright::py {

namespace nb = nanobind;

using ::corvix::py::BytesView;

// A path argument (str, bytes or os.PathLike) as the bytes the file system sees.
// TypeError naming `name` for anything else.
CORVIX_EXPORT std::string fileSystemPath(nb::handle path, const char* name);

// The same bytes as text, as os.fsdecode gives it.
CORVIX_EXPORT nb::str fileSystemText(const std::string& path);

// Raises OSError (the subclass for the error number, e.g. FileNotFoundError) for
// `error`, naming `filename` when it is not empty.
[[noreturn]] CORVIX_EXPORT void raiseOSError(const std::system_error& error,
                                             const std::string& filename);

}  // namespace corvix::tapewright::py
