// A file or directory of the recording module that could not be opened or made.
#pragma once

#include <string>
#include <system_error>

namespace corvix::tapewright {

class PathError : public std::system_error {
 public:
  PathError(std::error_code code, std::string path)
      : std::system_error(code, path), path_(std::move(path)) {}
  PathError(int errorNumber, std::string path)
      : PathError(std::error_code(errorNumber, std::generic_category()), std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace corvix::tapewright
