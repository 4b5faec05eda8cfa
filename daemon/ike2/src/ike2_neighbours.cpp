// Weak defaults of the IKEv2 units built apart: each behaves as for an SA
// or a message that does not use the unit. A unit's own definition
// replaces its default when it is linked.
#include "ike2/ike2_neighbours.h"

#include "ike/ike_host.h"

#define IKE2_DEFAULT __attribute__((weak))

IKE2_DEFAULT Ike2Exchange* newIke2ExchangeINIT(IkeInMessage*, Ike2Sa*) { return nullptr; }
IKE2_DEFAULT Ike2Exchange* newIke2ExchangeINIT(IkeRequest*, Ike2Sa*) { return nullptr; }
IKE2_DEFAULT Ike2Exchange* newIke2ExchangeAUTH(IkeRequest*, Ike2Sa*) { return nullptr; }
IKE2_DEFAULT Ike2Exchange* newIke2ExchangeCHILD(IkeInMessage*, Ike2Sa*) { return nullptr; }
IKE2_DEFAULT Ike2Exchange* newIke2ExchangeCHILD(IkeRequest*, Ike2Sa*) { return nullptr; }
IKE2_DEFAULT Ike2Exchange* newIke2ExchangeINFO(IkeInMessage*, Ike2Sa*) { return nullptr; }
IKE2_DEFAULT Ike2Exchange* newIke2ExchangeINFO(IkeRequest*, Ike2Sa*) { return nullptr; }
IKE2_DEFAULT bool allowedIke2ExchangeINIT(const IkeRequest*, const IkeIpPort&, const IkeIpPort&) { return true; }
IKE2_DEFAULT bool isHaSyncMessage(Ike2Sa*, IkeInMessage*) { return false; }
IKE2_DEFAULT bool newFragment(Ike2Exchange*, IkeInMessage*) { return false; }
IKE2_DEFAULT bool oldFragment(const IkeExchangeStub*, IkeInMessage*) { return false; }
IKE2_DEFAULT bool fragmentMessage(IkeOutMessage*, IkeSa*, Ike2Exchange*, IkePayload, unsigned int, IkeLogBuffer*) {
    return false;
}
IKE2_DEFAULT bool verifyQcdToken(Ike2Sa*, IkeInMessage*) { return false; }
IKE2_DEFAULT uint32_t fillQcdTokenNtf(const uint8_t*, const uint8_t*, uint8_t*) { return 0; }
// Without the QCD or the synchronisation unit their notifies are formed
// nowhere and, once the generic checks passed, change nothing.
IKE2_DEFAULT bool formNtf2_QCD(IkeExchange*, IkeOutMessage*, IkeEvent*) { return true; }
IKE2_DEFAULT void procNtf2_QCD(IkeExchange*, IkeInMessage*, IkePayload) {}
IKE2_DEFAULT bool formNtf2_MID_SYNC(IkeExchange*, IkeOutMessage*) { return true; }
IKE2_DEFAULT void procNtf2_MID_SYNC(IkeExchange*, IkeInMessage*, IkePayload) {}
IKE2_DEFAULT void procNtf2_SN_SYNC(IkeExchange*, IkeInMessage*, IkePayload) {}
