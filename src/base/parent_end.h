// The operating system's notice that a process's parent has ended, where it gives one.
#pragma once

#include "pyutil/export.h"

namespace corvix {

// Whether askSignalAtParentEnd can work on this platform (Linux).
CORVIX_EXPORT bool signalAtParentEndAvailable();

// Asks the kernel to send `signal` to the calling process when the thread that made it
// ends. Its parent may have ended already: the caller looks at its parent after asking.
// False where the platform has no such notice or refused it.
CORVIX_EXPORT bool askSignalAtParentEnd(int signal);

}  // namespace corvix
