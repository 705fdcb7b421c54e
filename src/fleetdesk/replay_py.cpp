#include "fleetdesk/fleetdesk_py.h"

namespace corvix::fleetdesk {

void bindReplay(Class&) {}

}  // namespace corvix::fleetdesk
