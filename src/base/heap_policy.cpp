#include "base/heap_policy.h"

#include <cstdlib>  // first: it tells which C library this is

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvix {

void keepLargeBlocksMapped() {
#if defined(__GLIBC__)
  // glibc's defaults, set: setting them turns off their raising, and puts them back
  // where a freed mapped block raised them before this call.
  constexpr int kLargeBlock = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
#endif
}

}  // namespace corvix
