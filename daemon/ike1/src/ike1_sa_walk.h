// The walk over the proposals of an SA payload body that passed the
// structure check, shared by the choice and the dump.
#pragma once

#include <stdint.h>

#include "ike/ike1_sa_payload.h"

namespace ike1sa {

inline const char* protoName(uint8_t protocol) {
    static const char* const kNames[] = {"?", "ISAKMP", "AH", "ESP", "IPcomp"};
    return protocol <= 4 ? kNames[protocol] : "?";
}

// The proposals of a checked SA payload body, in order.
struct ProposalWalk {
    const uint8_t* at;
    const uint8_t* end;
    bool done() const { return at == nullptr || at + 8 > end; }
    void advance() {
        Ike1PayloadPROPOSAL p(at);
        at = p.next() == 0 ? nullptr : at + p.length();
    }
};
inline ProposalWalk proposals(IkePayload pld) {
    const uint8_t* body = pld.body();
    return ProposalWalk{pld.bodyLength() > 8 ? body + 8 : nullptr, body + pld.bodyLength()};
}

}  // namespace ike1sa
