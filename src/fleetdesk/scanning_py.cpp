#include "fleetdesk/fleetdesk_py.h"

namespace corvix::fleetdesk {

void bindScanning(Class&) {}

}  // namespace corvix::fleetdesk
