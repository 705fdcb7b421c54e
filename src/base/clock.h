// The two clocks the kit stamps events with, and waits given in seconds. On Linux
// steady_clock reads CLOCK_MONOTONIC, the clock behind the interpreter's
// time.perf_counter_ns(), so native and Python stamps of one process compare directly.
#pragma once

#include <algorithm>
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

// The longest wait the kit converts, about 31 years: in practice no limit, and far from
// where a clock's 64-bit count of nanoseconds overflows.
inline constexpr double kLongestWaitSeconds = 1e9;

// A wait of `seconds` on the steady clock. Converting a double straight to a clock
// duration is undefined once it overflows (1e10 seconds already does), so every wait the
// kit is given in seconds passes here: beyond kLongestWaitSeconds it is that long, and a
// negative wait or a NaN is none.
inline std::chrono::steady_clock::duration waitOfSeconds(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  const double bounded = std::min(seconds, kLongestWaitSeconds);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
}

// The moment a wait of `seconds` from now ends, as waitOfSeconds reads it.
inline std::chrono::steady_clock::time_point deadlineAfterSeconds(double seconds) {
  return std::chrono::steady_clock::now() + waitOfSeconds(seconds);
}

}  // namespace corvix
