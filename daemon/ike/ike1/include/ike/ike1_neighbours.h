// What the IKEv1 units use of neighbours that are not built yet: the IPsec
// SA record of one child negotiation with its free functions, and the
// policy's multi-core question. Declared here with their final names so
// that the machinery can take them over unchanged; the tests link doubles.
#pragma once

#include <stdint.h>

#include "ike/ike_crypto.h"
#include "ike/ike_types.h"

// The IPsec SA record of one child negotiation, as far as key derivation
// uses it: per protocol slot (0 AH, 1 ESP, 2 IPComp) the peer's SPI (the
// outbound SA) and the own inbound SPI as they stand in the payloads
// (network order), four provider instances (main algorithm outbound and
// inbound, then ESP's integrity outbound and inbound) and the ten words of
// the chosen transform (class k's algorithm is word k: 1 integrity,
// 2 cipher, 3 compression).
struct IkeIPsecSa {
    struct Slot {
        uint32_t spi[2] = {0, 0};  // 0 the peer's, 1 the own
        IkeCryptoHandle crypto[4] = {nullptr, nullptr, nullptr, nullptr};
        uint32_t words[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    };
    Slot slots[3];
};

// The provider type of an algorithm class: 1 integrity 64, 2 cipher 66 for
// a combined mode else 2, 3 compression 6, any other 0.
uint32_t algToType(int cls, uint32_t alg);
// Walks the used slots (index 3 starts, else continues after index); class
// out: 1 AH, 2 ESP, 3 IPComp. False after slot 2.
bool nextIPsecSa(IkeIPsecSa* sa, int& index, int& cls);
// Closes every instance of the record.
void closeIPsecCrypto(IkeIPsecSa* sa);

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
// The policy's rating of a phase-1 exchange type for a rule: lower is
// better, 4095 refused.
unsigned lpRateIke1Exchange(const IKE_RULE_ID& rule, IkeExchangeType type);
