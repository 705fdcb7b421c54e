#include "fleetdesk/fleetdesk_py.h"

namespace corvix::fleetdesk {

void bindMultiStop(Class&) {}

}  // namespace corvix::fleetdesk
