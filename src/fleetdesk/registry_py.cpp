#include "fleetdesk/fleetdesk_py.h"

namespace corvix::fleetdesk {

void bindRegistry(Class&) {}

}  // namespace corvix::fleetdesk
