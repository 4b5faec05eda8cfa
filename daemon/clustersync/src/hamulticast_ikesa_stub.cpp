// Until the IKE SA replication is built, its kinds are routed here and
// dropped: they are counted in the totals and their category, nothing more.
#include "clustersync/hamulticast.h"

namespace HA {

void ReceiveIkeSaExport(const uint8_t* data, uint32_t length) { (void)data, (void)length; }
void ReceiveIkeSaUpdate(const uint8_t* data, uint32_t length) { (void)data, (void)length; }
void ReceiveIkeSaDelete(const uint8_t* data, uint32_t length) { (void)data, (void)length; }
void ReceiveGetIkeSa(const uint8_t* data, uint32_t length) { (void)data, (void)length; }
void ReceiveGetAllStates(const uint8_t* data, uint32_t length) { (void)data, (void)length; }

}  // namespace HA
