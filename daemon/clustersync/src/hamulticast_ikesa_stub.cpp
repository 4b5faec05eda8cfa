// Until the listener registry's dispatch is built, the get-all-states
// request is routed here and dropped: it is counted in the totals and its
// category, nothing more. The IKE SA kinds have their replication.
#include "clustersync/hamulticast.h"

namespace HA {

void ReceiveGetAllStates(const uint8_t* data, uint32_t length) { (void)data, (void)length; }

}  // namespace HA
