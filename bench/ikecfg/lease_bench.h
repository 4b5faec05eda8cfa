// What the address server's benchmarks share: a policy with a /16 pool on
// one ISAKMP rule, and a configuration query that takes the attributes and
// forgets them.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "ike/ike_neighbours.h"
#include "ike/ike_query.h"
#include "policy/lp_cfg.h"

namespace ikbench {

constexpr const char* kPolicy = R"(header h ( )
filter f1 ( peer = netobj ( ip = 10.8.1.0/24 ) rules = (r1) )
rule_ipsec r1 ( keyman = k1 cfg_pool = ip_pool ( ip = 10.1.0.1 .. 10.1.255.254 mask = 255.255.0.0 dns = 10.0.0.53 ) )
rule_isakmp k1 ( keyman = ike1 )
proto_ike ike1 ( auth_mm = a1 transforms = params_ike ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 ) )
auth_ike_key a1 ( id_remote = ipsecid ( name_host = "one.example" ) secret = s )
)";
constexpr uint32_t kPoolSize = 65534;

class Query : public IkeQueryGetIkeCfgParams {
public:
    Query(uint64_t idref, IKE_RULE_ID rule) : IkeQueryGetIkeCfgParams(nullptr, 1, 0, no_log_ident()), rule_(rule) {
        peer_.set(IKE_ID_FQDN, "peer.example", 12);
        peer_.idref_lo = (uint32_t)idref;
        peer_.idref_hi = (uint32_t)(idref >> 32);
    }
    uint64_t getPeerIdRef() const override { return peer_.idref(); }
    IKE_RULE_ID getIkeRule() const override { return rule_; }
    const IkeIpPort* getRemoteIpPort() const override { return &remote_; }
    const IkeId* getPeerId() const override { return &peer_; }
    bool addParam(IkeQueryParam, int, const uint8_t*, uint32_t) override { return true; }
    void done(uint16_t, int) override {}

private:
    IKE_RULE_ID rule_;
    IkeIpPort remote_{0xC6336407, 500};
    IkeId peer_;
};

// Activates the policy once; the id of its ISAKMP rule. A policy that does
// not parse ends the benchmark.
inline IKE_RULE_ID activate_policy() {
    static const IKE_RULE_ID rule = [] {
        std::string diagnostics;
        LPCFG::lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, time(nullptr));
        if (policy == nullptr) {
            fprintf(stderr, "policy: %s\n", diagnostics.c_str());
            abort();
        }
        LPCFG::swap(policy, nullptr, nullptr);
        LPCFG_read_lock lock;
        return lp_cfg_get_isakmp_rules().front()->id;
    }();
    return rule;
}

// One configuration query of the peer, and the release of its address.
inline void ask(uint64_t idref) {
    Query q(idref, activate_policy());
    LPCFG::queryGetIkeCfgParams(q);
}
inline void release(uint64_t idref) { LPCFG::lpIkeCfgServerReleaseParams(idref, "IKE SA removed", no_log_ident()); }

}  // namespace ikbench
