// A peer's configuration query outside an IKE exchange, as the address
// server's tests, fuzz targets and benchmarks hand it to the store: the
// peer's identity "peer<idref>.example" under its reference idref, its
// ISAKMP rule and its IKE address. It waits for a DHCP answer as its own
// asynchronous form; the attributes and the answer go nowhere unless a
// deriving class keeps them.
#pragma once

#include <stdint.h>

#include <string>

#include "ike/ike_query.h"

namespace ikecfg_test {

class PeerQuery : public IkeQueryGetIkeCfgParams {
public:
    PeerQuery(uint64_t idref, IKE_RULE_ID rule, uint32_t remote = 0xC6336407)
        : IkeQueryGetIkeCfgParams(nullptr, 1, 0, no_log_ident()), rule_(rule), remote_(remote, 500) {
        const std::string name = "peer" + std::to_string(idref) + ".example";
        peer.set(IKE_ID_FQDN, name.data(), (uint16_t)name.size());
        peer.idref_lo = (uint32_t)idref;
        peer.idref_hi = (uint32_t)(idref >> 32);
    }
    uint64_t getPeerIdRef() const override { return peer.idref(); }
    IKE_RULE_ID getIkeRule() const override { return rule_; }
    const IkeIpPort* getRemoteIpPort() const override { return &remote_; }
    const IkeId* getPeerId() const override { return &peer; }
    IkeQuery* async() override { return this; }
    bool addParam(IkeQueryParam, int, const uint8_t*, uint32_t) override { return true; }
    void done(uint16_t, int) override {}

    IkeId peer;

private:
    IKE_RULE_ID rule_;
    IkeIpPort remote_;
};

}  // namespace ikecfg_test
