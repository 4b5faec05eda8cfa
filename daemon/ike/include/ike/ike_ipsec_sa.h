// The IPsec SA record of one child negotiation, as far as the key
// derivation of both IKE versions uses it, and its free helpers.
#pragma once

#include <stdint.h>

#include "ike/ike_crypto.h"
#include "ike/ike_types.h"

// Per protocol slot (0 AH, 1 ESP, 2 IPComp): the peer's SPI (the outbound
// SA) and the own inbound SPI as they stand in the payloads (network
// order), four provider instances (main algorithm outbound and inbound,
// then ESP's integrity outbound and inbound) and the ten words of the
// chosen transform (class k's algorithm is word k: 1 integrity, 2 cipher,
// 3 compression).
struct IkeIPsecSa {
    // A lifetime of the SA database (0: no limit of that kind).
    struct Lifetime {
        uint32_t seconds = 0;
        uint64_t bytes = 0;
        uint64_t packets = 0;
    };
    struct Slot {
        uint32_t spi[2] = {0, 0};  // 0 the peer's, 1 the own
        IkeCryptoHandle crypto[4] = {nullptr, nullptr, nullptr, nullptr};
        uint32_t words[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        Lifetime hard, soft;
    };
    Slot slots[3];
};

// The provider type of an algorithm class: 1 integrity 64, 2 cipher 66 for
// a combined mode else 2, 3 compression 6, any other 0.
uint32_t algToType(int cls, uint32_t alg);
// Walks the used slots (index 3 starts, else continues after index); class
// out: 1 AH, 2 ESP, 3 IPComp. False after slot 2.
[[nodiscard]] bool nextIPsecSa(IkeIPsecSa* sa, int& index, int& cls);
// Closes every instance of the record.
void closeIPsecCrypto(IkeIPsecSa* sa);
