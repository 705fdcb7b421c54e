#include "fleetdesk/fleetdesk_py.h"

namespace corvix::fleetdesk {

void bindLogSettings(Class&) {}

}  // namespace corvix::fleetdesk
