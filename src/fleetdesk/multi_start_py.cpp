#include "fleetdesk/fleetdesk_py.h"

namespace corvix::fleetdesk {

void bindMultiStart(Class&) {}

}  // namespace corvix::fleetdesk
