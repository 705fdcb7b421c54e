// How the streams of a recording reach a decoder, for whatever reads a recording through
// one (the worker's replay, the CSV converter).
//
// A stream counts its samples from its own start: its start loads the configuration in
// force again once data were decoded under it, and so does a configuration record that
// changes it. A capture stores the configuration again once the device has answered the
// start, and a universal stream's first packages can come before that answer: a record
// equal to the configuration in force, met once the stream has data, changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tapewright/config_value.h"

namespace corvix::tapewright {

// The start of a stream as a recording marks it: the event "stream_start", or a
// subscription write with a mask other than 0.
bool isStreamStart(int64_t kind, std::span<const uint8_t> payload);

class StreamConfig {
 public:
  // Whether a configuration record that decodes as `config` is loaded.
  bool loads(const ConfigValue& config) const;
  // `config` is loaded; every stream starts anew.
  void loaded(ConfigValue config);
  // A load is under way or failed: what is in force is unknown until loaded() says.
  void unknown() { inForce_.reset(); }
  // A data payload went to the decoder.
  void fed() {
    fedSinceLoad_ = true;
    opening_ = false;
  }
  // A stream-start marker. True when the configuration in force is to be loaded again,
  // which the caller then does and reports with reloaded().
  bool startReloads();
  void reloaded() { fedSinceLoad_ = false; }
  // Valid while known.
  const ConfigValue& inForce() const { return *inForce_; }

 private:
  std::optional<ConfigValue> inForce_;
  bool fedSinceLoad_ = false;
  // No data since the reading began or a stream started: a configuration record here is
  // that stream's own, loaded whatever it holds.
  bool opening_ = true;
};

}  // namespace corvix::tapewright
