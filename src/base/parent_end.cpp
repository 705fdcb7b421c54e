/*
 * Reports whether a parent-end signal can be asked for, and asks for it: on Linux through prctl's
 * PR_SET_PDEATHSIG, elsewhere never available and always refused.
 */
#include "base/parent_end.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace corvix {

bool signalAtParentEndAvailable() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

bool askSignalAtParentEnd(int signal) {
#if defined(__linux__)
  return prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signal)) == 0;
#else
  (void)signal;
  return false;
#endif
}

}  // namespace corvix
