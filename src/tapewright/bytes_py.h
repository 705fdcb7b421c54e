// Small conversions shared by the recording module's bindings.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "pyutil/bytes_view_py.h"
#include "pyutil/convert.h"
#include "pyutil/export.h"

namespace corvix::tapewright::py {

namespace nb = nanobind;

using ::corvix::py::BytesView;
using ::corvix::py::fileSystemPath;
using ::corvix::py::fileSystemText;

// Raises OSError (the subclass for the error number, e.g. FileNotFoundError) for
// `error`, naming `filename` when it is not empty.
[[noreturn]] CORVIX_EXPORT void raiseOSError(const std::system_error& error,
                                             const std::string& filename);

}  // namespace corvix::tapewright::py
