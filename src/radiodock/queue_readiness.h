// Which of the host's incoming queue pipes hold something to read, asked of the
// operating system without waiting: one call for both queues, so that the intake takes
// what waits in the result queue before what waits in the data queue.
#pragma once

namespace corvix::radiodock {

inline constexpr unsigned kFirstReadable = 1u;
inline constexpr unsigned kSecondReadable = 2u;
inline constexpr unsigned kThirdReadable = 4u;

// POSIX only. kFirstReadable, kSecondReadable and kThirdReadable for the descriptors that
// have data or are broken (hung up, in error, not open): a read then tells which. A
// negative descriptor is not asked.
unsigned readableNow(int first, int second, int third = -1);

// The id of the calling process.
long currentProcessId();

}  // namespace corvix::radiodock
