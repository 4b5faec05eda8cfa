// What the test hosts' RSA credential answers share: the octets a side
// signs, the hash a peer's AlgorithmIdentifier names, and the one we offer.
#pragma once

#include <stdint.h>

#include <string>

#include "derkit.h"
#include "ike/ike_query.h"
#include "ike/ike_types.h"

namespace khost {

// sha256WithRSAEncryption, with its NULL parameters.
constexpr uint8_t kSha256WithRsa[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                      0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};

// A side's signed octets, from the query's exchange.
inline std::string signedOctets(IkeSyncQuery& q) {
    std::string octets;
    for (uint32_t i = 0; i < q.numParams(8); ++i) {
        const auto* piece = static_cast<const IkeDataPtr*>(q.getParam(8, i));
        if (piece != nullptr && piece->data != nullptr) octets.append((const char*)piece->data, piece->length);
    }
    return octets;
}

// The hash of an RSA AlgorithmIdentifier (none: method 1, SHA-1).
inline uint32_t rsaHashOf(const std::string& algorithm) {
    const std::string oid("\x2a\x86\x48\x86\xf7\x0d\x01\x01", 8);
    const size_t at = algorithm.find(oid);
    if (at == std::string::npos || at + 8 >= algorithm.size()) return PKI_HASH_SHA1;
    switch (algorithm[at + 8]) {
        case 11: return PKI_HASH_SHA256;
        case 12: return PKI_HASH_SHA384;
        case 13: return PKI_HASH_SHA512;
        default: return PKI_HASH_SHA1;
    }
}

}  // namespace khost
