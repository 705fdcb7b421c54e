// A component's lines through the per-device logger its object holds in `_log`: straight
// to the logging facility when that is the kit's forwarder (no interpreter call per line),
// through the object's own methods (`d`, `i`, `w`, `e`, `exception`) when it is any other
// logger, as a test's. Nothing for None. Needs the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "pyutil/export.h"

namespace corvix::scrivlet {

namespace nb = nanobind;

class CORVIX_EXPORT DeviceLog {
 public:
  DeviceLog(const nb::object& log, const char* tag) : log_(log), tag_(tag) {}

  static bool debugEnabled();
  void debug(std::string_view text) const;
  void info(std::string_view text) const;
  void warning(std::string_view text) const;
  void error(std::string_view text) const;
  // At error level, followed by `error`'s trace, as logging formats an exception.
  void exception(std::string_view text, nb::handle error) const;

 private:
  void write(int level, const char* method, std::string_view text) const;

  const nb::object& log_;
  const char* tag_;
};

// The text of an exception instance (str(error)), or its type's name when that text is
// empty: a failure line always names its reason.
CORVIX_EXPORT std::string errorText(nb::handle error);

// An exception instance as `logging` formats it: trace, type and message, without the
// last line end.
CORVIX_EXPORT std::string errorTrace(nb::handle error);

}  // namespace corvix::scrivlet
