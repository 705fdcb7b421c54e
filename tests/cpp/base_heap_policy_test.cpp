#include <gtest/gtest.h>

#include <cstdlib>

#include "base/heap_policy.h"

#if defined(__GLIBC__)
#include <malloc.h>

namespace corvix {
namespace {

// The pattern of an event loop's socket reads: a large block is freed, which raises
// glibc's own threshold past it; a later, smaller large block must still come mapped,
// not carved from an arena. Both are larger than all the free heap, so that neither can
// come from a free chunk, whatever ran before in this process.
TEST(HeapPolicy, LargeBlocksStayMappedAfterALargerMappedBlockIsFreed) {
  keepLargeBlocksMapped();
  const size_t read = mallinfo2().fordblks + 1024 * 1024;
  const size_t larger = read + 1024 * 1024;
  ASSERT_LE(larger, size_t{32} * 1024 * 1024) << "beyond what glibc would raise its threshold to";
  std::free(std::malloc(larger));
  for (int time = 0; time < 2; ++time) {
    const size_t mappedBefore = mallinfo2().hblks;
    void* buffer = std::malloc(read);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(mallinfo2().hblks, mappedBefore + 1) << "time " << time;
    std::free(buffer);
  }
}

}  // namespace
}  // namespace corvix
#endif
