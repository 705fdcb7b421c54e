// Where the decoder's lines go. The decoder runs without the interpreter lock, so its
// lines never pass through Python: they go to the process's logging facility, which
// routes them to the device's own log.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "pyutil/export.h"

namespace corvix {
class ScrivletCore;
class ProfileState;
}  // namespace corvix

namespace corvix::parsewell {

class CORVIX_EXPORT DecoderLog {
 public:
  virtual ~DecoderLog() = default;
  // Whether data-level lines are written; callers test it before building one.
  virtual bool dataEnabled() const = 0;
  // One line at a facility level (15 data, 20 info, 40 error) under the data
  // context's tag. `failure`, when given, is written after the line as an
  // exception's text is.
  virtual void write(int level, std::string_view msg, const std::string* failure = nullptr) = 0;
};

// Writes nothing.
class CORVIX_EXPORT SilentDecoderLog final : public DecoderLog {
 public:
  bool dataEnabled() const override { return false; }
  void write(int, std::string_view, const std::string*) override {}
};

// The device's lines through a logging facility: to the device's log once the MAC is
// registered there, to the common channel before. The data level follows the
// facility's switch.
class CORVIX_EXPORT ScrivletDecoderLog final : public DecoderLog {
 public:
  ScrivletDecoderLog(ScrivletCore& facility, std::string mac);
  bool dataEnabled() const override;
  void write(int level, std::string_view msg, const std::string* failure = nullptr) override;

 private:
  ScrivletCore& facility_;
  const std::string mac_;
  // Registry entries live as long as the facility, so a found entry stays good.
  std::atomic<ProfileState*> profile_{nullptr};
};

}  // namespace corvix::parsewell
