// Until the IKE SA replication is built, its kinds are routed here and
// dropped as accepted: they are counted in the totals and their category,
// nothing more.
#include "clustersync/hamulticast.h"

namespace HA {

// Nothing is checked, so nothing is refused.
bool ReceiveIkeSaExport(const uint8_t*, uint32_t) { return true; }
bool ReceiveIkeSaDelete(const uint8_t*, uint32_t) { return true; }
bool ReceiveIkeSaRequest(const uint8_t*, uint32_t) { return true; }
bool ReceiveGetAllStates(const uint8_t*, uint32_t) { return true; }

}  // namespace HA
