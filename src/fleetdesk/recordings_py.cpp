#include "fleetdesk/fleetdesk_py.h"

namespace corvix::fleetdesk {

void bindRecordings(Class&) {}

}  // namespace corvix::fleetdesk
