// The IPsec SA record of one child negotiation, as far as the IKEv2 key
// derivation uses it, and its free helpers. The exchange engine's record;
// declared here until the engine carries it.
#pragma once

#include <stdint.h>

#include "ike/ike_crypto.h"
#include "ike/ike_types.h"

struct IkeIPsecSa {
    struct Slot {
        uint32_t peerSpi = 0;  // the outbound SA's SPI, as in the payloads
        uint32_t ownSpi = 0;   // the own inbound SPI
        // 0/1 the slot's main algorithm outbound/inbound; 2/3 ESP's integrity.
        IkeCryptoHandle crypto[4] = {nullptr, nullptr, nullptr, nullptr};
        // The chosen transform: word k is the algorithm of class k (1
        // integrity, 2 encryption, 3 compression).
        uint32_t words[10] = {0};
    };
    Slot slots[3];  // by IkeProtocolNumber: AH, ESP, IPComp
};

// The provider type for an algorithm class: 1 -> 64, 2 -> 66 (combined) or 2, 3 -> 6, else 0.
unsigned algToType(int cls, unsigned alg);
// The used slots in turn: index 3 starts at slot 0; sets cls (1 AH, 2 ESP,
// 3 IPComp); false after slot 2.
bool nextIPsecSa(IkeIPsecSa* sa, int& index, int& cls);
// Closes the four contexts of every slot.
void closeIPsecCrypto(IkeIPsecSa* sa);
