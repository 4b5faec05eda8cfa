// Doubles of the host bindings the IKEv1 units declare themselves.
#include "ike1_fakes.h"

#include "ike_fakes.h"

void Ike1Host::reset() {
    *this = Ike1Host();
    ikt::host().reset();
}

Ike1Host& ike1Host() {
    static Ike1Host host;
    return host;
}

bool lpIPsecRuleProtoMulticore(const IPSEC_RULE_ID& rule, unsigned protocols, IkeProtocol protocol) {
    (void)rule;
    ike1Host().multicoreAsked.push_back({protocols, (unsigned)protocol});
    return (ike1Host().multicore & protocol) != 0;
}
