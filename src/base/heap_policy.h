// How a long-running kit process has the C library's heap hand out large blocks.
#pragma once

namespace corvix {

// Large blocks (128 KiB and more) are always mapped on their own and unmapped when freed,
// as glibc does until a freed mapped block raises its threshold. Past that, the 256 KiB
// buffer of each socket read of an event loop is carved from its thread's arena and
// shrunk in place to the bytes read: the holes this leaves in the arenas of threads that
// read all day grew a streaming worker's heap by megabytes an hour. Elsewhere, nothing.
void keepLargeBlocksMapped();

}  // namespace corvix
