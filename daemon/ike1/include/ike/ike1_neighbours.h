// What the IKEv1 units use of neighbours that are not built yet, declared
// with their final names so that the machinery can take them over
// unchanged; the tests link doubles.
#pragma once

#include <stdint.h>

#include "ike/ike_crypto.h"
#include "ike/ike_host.h"
#include "ike/ike_ipsec_sa.h"
#include "ike/ike_types.h"

// The transform of one protocol as the SA payload code, the exchanges and
// the policy's lookups exchange it: the protocol bit, the responder
// lifetime (seconds, kilobytes) the policy's rating writes, one word the
// rating fills for the IPsec SA record, and the ten transform words (0
// authentication method or encapsulation, 1 hash or integrity, 2 cipher
// with its key length code, 3 compression, 4 PRF or ESN, 5 group, 6
// seconds, 7-8 kilobytes low word first, 9 packets).
struct IkeSaParams {
    uint16_t protocol = 0;
    uint32_t respLifeSeconds = 0;
    uint64_t respLifeKbytes = 0;
    uint32_t further = 0;
    uint32_t words[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};

// The policy: whether the rule runs this protocol (a bit of the negotiated
// set: 1 AH, 2 ESP, 4 IPComp) on several processor cores.
bool lpIPsecRuleProtoMulticore(const IPSEC_RULE_ID& rule, unsigned protocols, IkeProtocol protocol);

class Ike1Exchange;
class Ike1Sa;
class IkeRequest;

// The exchange factories of the IKEv1 exchanges (null request: a responder).
Ike1Exchange* newIke1ExchangeMM(IkeRequest* request, Ike1Sa* sa);
Ike1Exchange* newIke1ExchangeAM(IkeRequest* request, Ike1Sa* sa);
Ike1Exchange* newIke1ExchangeQM(IkeRequest* request, Ike1Sa* sa);
Ike1Exchange* newIke1ExchangeIX(IkeRequest* request, Ike1Sa* sa);
Ike1Exchange* newIke1ExchangeTX(IkeRequest* request, Ike1Sa* sa);
// Whether Main or Aggressive Mode may serve a creation from that address.
bool allowedIke1ExchangeMM(const IkeRequest* request, const IkeIpPort& local);
bool allowedIke1ExchangeAM(const IkeRequest* request, const IkeIpPort& local);
