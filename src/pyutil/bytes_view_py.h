// The bytes of a bytes-like argument, readable without the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>

#include "pyutil/export.h"

namespace corvix::py {

namespace nb = nanobind;

// The bytes of a bytes-like object (bytes, bytearray, memoryview, any contiguous
// buffer), held for the view's life so that they may be read without the interpreter
// lock. TypeError naming `name` for anything else.
class CORVIX_EXPORT BytesView {
 public:
  BytesView(nb::handle object, const char* name);
  ~BytesView();
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  Py_buffer buffer_{};
  bool held_ = false;
  std::span<const uint8_t> bytes_;
};

}  // namespace corvix::py
