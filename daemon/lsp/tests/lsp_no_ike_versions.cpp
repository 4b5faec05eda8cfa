// No IKE version runs in the activation tests: no IKE SA is negotiated,
// received or restored from a cluster, so the engine never reaches these.
#include "ike/ike_version.h"

IkeSa* getSA1(IkeInMessage*) { return nullptr; }
IkeSa* getSA2(IkeInMessage*) { return nullptr; }
IkeSa* importSa1(uint8_t, uint64_t, IkeExchangeType, uint16_t) { return nullptr; }
IkeSa* importSa2(uint8_t, uint64_t, IkeExchangeType, uint16_t) { return nullptr; }
void notifyPeerInvalidSPI(const IkeIpPort&, const IkeIpPort&, IkeProtocolNumber, uint32_t) {}
