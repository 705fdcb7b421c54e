// The two clocks the kit stamps events with. On Linux steady_clock reads CLOCK_MONOTONIC,
// the clock behind the interpreter's time.perf_counter_ns(), so native and Python stamps
// of one process compare directly.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvix {

// Wall-clock time in seconds since the Unix epoch (time.time()).
inline double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Wall-clock milliseconds since the Unix epoch, truncated (int(time.time() * 1000)).
inline int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The monotonic high-resolution counter in nanoseconds (time.perf_counter_ns()).
inline int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace corvix
