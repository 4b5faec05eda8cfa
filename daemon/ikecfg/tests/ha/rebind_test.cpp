// The lease checks of a policy change that keeps SAs: whether an IPsec SA
// bundle keeps its configuration address under its new IPsec rule, whether
// an IKE SA may move to an ISAKMP rule, and the IKE rebinding of the policy
// asking the store by the peer identity's reference.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ha_fixture.h"
#include "ike/ike_sa_info.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ike.h"
#include "policy/lp_cfg_services.h"

using namespace ikha;
using namespace ikt;

namespace {

const std::string kOne = "0100000000000000";

IPSEC_RULE_ID ipsec_rule(const char* name) {
    LPCFG_read_lock lock;
    for (const LPCFG::rule_ipsec_t* r : lp_cfg_get_ipsec_rules())
        if (r->name == name) return r->id;
    ADD_FAILURE() << "no rule " << name;
    return IPSEC_RULE_ID_INVALID;
}

void set_ipsec_ranges(const char* name, const std::vector<LPCFG::IPRange_t>& ranges) {
    LPCFG_write_lock lock;
    for (LPCFG::rule_ipsec_t* r : lp_cfg_get_ipsec_rules())
        if (r->name == name) r->cfg_pool.ip = ranges;
}

LPCFG::IPRange_t range(uint32_t first, uint32_t last) {
    LPCFG::IPRange_t r;
    r.first = first;
    r.last = last;
    return r;
}

}  // namespace

class Rebind : public HaLeases {
protected:
    // The lease of idref holds `address` (a takeover that put it there), its
    // entry moved with it.
    static void hold(uint64_t idref, uint32_t address) {
        ikecfg_params_write_lock_t lock;
        ikecfg_params_t& held = *lock.preffered_params().at(idref);
        lock.pickout_addrs().erase(held.ip);
        held.ip = address;
        lock.pickout_addrs()[address] = &held;
    }
    static bool ipsec(uint64_t idref, const char* rule_name, uint32_t address) {
        return LPCFG::ike_cfg_server_ipsec_rebind_client_addr(idref, ipsec_rule(rule_name), address, nullptr);
    }
    static bool ike(uint64_t idref, const char* rule_name) {
        // As the policy's rebinding holds the two locks.
        LPCFG::ike_cfg_server_leases_lock leases;
        LPCFG_read_lock lock;
        const LPCFG::rule_isakmp_t* r = lp_cfg_get_rule_isakmp_by_id(rule(rule_name));
        return LPCFG::ike_cfg_server_ike_rebind_client_addr(idref, *r, nullptr);
    }
    void SetUp() override {
        HaLeases::SetUp();
        LPCFG::ike_cfg_server_register(LPCFG::ike_cfg_server_instance());
    }
    void TearDown() override {
        LPCFG::ike_cfg_server_register(nullptr);
        HaLeases::TearDown();
    }
};

TEST_F(Rebind, EachCheckAnswersAndRecordsItsOutcome) {
    const std::string ipsec_head = "ike_cfg_server_ipsec_rebind_client_addr idref: " + kOne + ", ip: ";
    const std::string ike_head = "ike_cfg_server_ike_rebind_client_addr idref: " + kOne + ", rule: ";
    const auto wide = [] {
        // The first range 10.0.0.1..10.0.0.100, a second one that counts for nothing.
        set_ipsec_ranges("r1", {range(ip(10, 0, 0, 1), ip(10, 0, 0, 100)), range(ip(10, 0, 1, 0), ip(10, 0, 1, 255))});
    };
    const struct {
        const char* what;
        std::function<void()> before;  // lease 1 holds 10.0.0.1 of k1 first
        std::function<bool()> check;
        bool answer;
        std::string trace;
        uint32_t status;  // of lease 1 afterwards (1: untouched)
    } cases[] = {
        {"an IPsec rule without ranges", nullptr, [] { return ipsec(1, "r3", ip(10, 0, 0, 1)); }, false,
         ipsec_head + "10.0.0.1, rule: r3, no pool", pool_allocated},
        {"another address than the lease's", nullptr, [] { return ipsec(1, "r1", ip(10, 0, 0, 2)); }, false,
         ipsec_head + "10.0.0.2, rule: r1, != preffered ip: 10.0.0.1", not_reallocated},
        {"a released lease, IPsec", [this] { release(1); }, [] { return ipsec(1, "r1", ip(10, 0, 0, 1)); }, false,
         ipsec_head + "10.0.0.1, rule: r1, not fetched", not_reallocated},
        {"a released lease, IKE", [this] { release(1); }, [] { return ike(1, "k2"); }, true,
         ike_head + "k2, preffered ip: 10.0.0.1, not fetched", released},
        {"an address only in the second range",
         [&] {
             wide();
             hold(1, ip(10, 0, 1, 5));
         },
         [] { return ipsec(1, "r1", ip(10, 0, 1, 5)); }, false,
         ipsec_head + "10.0.1.5, rule: r1, not in cfg_pool: 10.0.0.1..10.0.0.100", not_reallocated},
        {"the first address of the range", [&] { wide(); }, [] { return ipsec(1, "r1", ip(10, 0, 0, 1)); }, true,
         ipsec_head + "10.0.0.1, rule: r1, in cfg_pool: 10.0.0.1..10.0.0.100", reallocated},
        {"the last address of the range",
         [&] {
             wide();
             hold(1, ip(10, 0, 0, 100));
         },
         [] { return ipsec(1, "r1", ip(10, 0, 0, 100)); }, true,
         ipsec_head + "10.0.0.100, rule: r1, in cfg_pool: 10.0.0.1..10.0.0.100", reallocated},
        {"an IPsec check without lease", [] { lp_ikecfg_server_clearall_passive(); },
         [] { return ipsec(1, "r1", ip(10, 0, 0, 1)); }, false, ipsec_head + "10.0.0.1, rule: r1, address not fetched",
         0},
        {"an IKE check without lease", [] { lp_ikecfg_server_clearall_passive(); }, [] { return ike(1, "k1"); }, true,
         ike_head + "k1, address not fetched", 0},
        {"an IKE check under a rule without a pool", nullptr, [] { return ike(1, "k3"); }, false,
         ike_head + "k3, preffered ip: 10.0.0.1, is fetched, no cfg_pool in rule", not_reallocated},
        {"an IKE check under a pool that holds the address", nullptr, [] { return ike(1, "k1"); }, true,
         ike_head + "k1, preffered ip: 10.0.0.1, is fetched, in cfg_pool: 10.0.0.1..10.0.0.3", reallocated},
        {"an IKE check under a pool that does not", nullptr, [] { return ike(1, "k2"); }, false,
         ike_head + "k2, preffered ip: 10.0.0.1, is fetched, not in cfg_pool: 10.0.0.5..10.0.0.6", not_reallocated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lp_ikecfg_server_clearall_passive();
        set_ipsec_ranges("r1", {range(ip(10, 0, 0, 1), ip(10, 0, 0, 3))});
        ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
        if (c.before) c.before();
        (void)logged();
        EXPECT_EQ(c.check(), c.answer);
        EXPECT_EQ(logged().traces, std::vector<std::string>{c.trace});
        const std::unique_ptr<ikecfg_params_info_t> l = lease(1);
        if (c.status == 0) {
            EXPECT_EQ(l, nullptr);
        } else {
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->mon_status, c.status);
        }
    }
}

// A held lease follows its IKE SA to the first rule of the new policy that
// keeps it; a lease already under a rule of the active policy stays there.
TEST_F(Rebind, AKeptLeaseTakesTheNewPolicysRule) {
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    {
        ikecfg_params_write_lock_t lock;
        lock.preffered_params().at(1)->ikerule = IKE_RULE_ID(0x7FFFFFF0);  // the former policy's
    }
    EXPECT_FALSE(ike(1, "k2"));  // not in its pool: the rule is not taken
    EXPECT_EQ(lease(1)->ikerule, IKE_RULE_ID(0x7FFFFFF0));
    EXPECT_TRUE(ike(1, "k1"));
    EXPECT_EQ(lease(1)->ikerule, rule("k1"));
    set_range("k2", {ip(10, 0, 0, 1), ip(10, 0, 0, 6)});
    EXPECT_TRUE(ike(1, "k2"));
    EXPECT_EQ(lease(1)->ikerule, rule("k1"));
}

// The policy's IKE rebinding asks the store with the peer identity's
// reference, under which the lease is kept, not with the SA's own value.
TEST_F(Rebind, TheIkeRebindingFindsTheLeaseOfThePeerIdentity) {
    std::map<std::string, uint32_t> alg;
    {
        LPCFG_write_lock lock;
        for (LPCFG::alg_t* a : lp_cfg_get_algs_Storage()->entries()) {
            a->found = a->id != 0;
            alg[a->name] = a->id;
        }
    }
    IkeId peer;
    peer.set(IKE_ID_FQDN, "one.example", 11);
    const uint64_t idref = peer.idref();
    ASSERT_EQ(ask(idref, "k1"), ip(10, 0, 0, 1));
    IkeSaInfo info{};
    info.major = 1;
    info.goal = 1;
    info.peerIdRef = idref;
    info.mySpi = 0x99AABBCCDDEEFF00ull;
    info.localAddress = 0xC0000264u;
    info.localPort = 500;
    info.remoteAddress = ip(10, 8, 1, 9);  // behind f1, the filter of k1's IPsec rule
    info.remotePort = 500;
    info.peerAuthClass = 2;
    info.peerSigAlg = 1;
    info.cipher = alg.at("AES-CBC-K128");
    info.hash = alg.at("SHA1");
    info.dhGroup = alg.at("MODP_1024");
    for (bool inside : {true, false}) {
        SCOPED_TRACE(inside);
        set_range("k1", inside ? range_t{ip(10, 0, 0, 1), ip(10, 0, 0, 3)} : range_t{ip(10, 0, 0, 2), ip(10, 0, 0, 3)});
        std::vector<IKE_RULE_ID> rules;
        LPCFG::lpRebindIke1SaRule(info, IkeIdPtr(), peer.view(), rules);
        EXPECT_EQ(rules, inside ? std::vector<IKE_RULE_ID>{rule("k1")} : std::vector<IKE_RULE_ID>{});
        EXPECT_EQ(lease(idref)->mon_status, inside ? (uint32_t)reallocated : (uint32_t)not_reallocated);
    }
}
