#include <gtest/gtest.h>

#include <cstdlib>

#include "base/heap_policy.h"

#if defined(__GLIBC__)
#include <malloc.h>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define CORVIX_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define CORVIX_SANITIZED_HEAP 1
#endif
#endif

namespace corvix {
namespace {

// The pattern of an event loop's socket reads: a large block is freed, which raises
// glibc's own threshold past it; a later, smaller large block must still come mapped,
// not carved from an arena. Both are larger than all the free heap, so that neither can
// come from a free chunk, whatever ran before in this process.
TEST(HeapPolicy, LargeBlocksStayMappedAfterALargerMappedBlockIsFreed) {
#ifdef CORVIX_SANITIZED_HEAP
  GTEST_SKIP() << "a sanitizer's allocator takes the place of glibc's";
#endif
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
