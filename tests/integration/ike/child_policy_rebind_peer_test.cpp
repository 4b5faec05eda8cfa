// A changed policy swapped in while charon's IKE SAs and child SAs run
// with our responder, and the SAs rebound to it the way an activation that
// keeps them does: the engine rebinds its IKE SAs, then each child SA of a
// kept IKE SA is rebound (the SA database's part, done here over the
// recording database: a child that fits no longer ends as on its expiry).
// charon sees the deletes of what no longer fits and keeps the rest.
#include "child_policy_peer_fixture.h"
#include "ike/ike_init.h"
#include "ike/ike_interface.h"
#include "ike/ike_ops.h"
#include "policy/lp_cfg_ipsec.h"

using namespace ppt;

namespace {

struct ChildRebindPeer : FollowedChildPolicyPeer {
    // Two clients, each authenticated by the preshared key under its name.
    const char* policyText() const override {
        static const std::string text = edited(
            kChildPolicy, {{"auth_mm = a", "auth_mm = a_alice, a_bob"},
                           {"auth_ike_key a ( secret = charon-psk )", ""},
                           {"params_ike t (",
                            "auth_ike_key a_alice ( id_remote = ipsecid ( name_host = \"alice.example\" ) secret = "
                            "charon-psk )\nauth_ike_key a_bob ( id_remote = ipsecid ( name_host = \"bob.example\" ) "
                            "secret = charon-psk )\nparams_ike t ("}});
        return text.c_str();
    }
    // The SA database's rebinding of the bundles of the kept IKE SAs (IKE
    // still paused): the bundles that no longer fit; `rebound` gets what
    // the others were bound to ("filter->rule->ESP section").
    std::vector<khost::Bundle> rebindBundles(const std::map<uint64_t, std::vector<IKE_RULE_ID>>& rules,
                                             std::vector<std::string>& rebound) {
        std::vector<khost::Bundle> misfits;
        for (const khost::Bundle& b : fresh()) {
            auto kept = rules.find(b.ref);
            if (kept == rules.end() || b.sas.empty()) continue;
            const std::pair<uint32_t, uint32_t> esp = espAlgorithmsOf(b.sas[0].spi[1]);
            const bool transport = b.encap.mode % 2 == 0;
            struct Rebound {
                static void cb(const LPCFG::cfg_filter_t& filter, const LPCFG::rule_ipsec_t& rule,
                               const LPCFG::rule_ipsec_t::cfg_bundle_t& bundle, void* opaque) {
                    static_cast<std::vector<std::string>*>(opaque)->push_back(filter.name + "->" + rule.name + "->" +
                                                                              bundle.esp_name);
                }
            };
            if (!LPCFG::lpRebindIPsecSaRule(b.selector, 0, esp.first, esp.second, 0, transport, kLo, kept->second,
                                            Rebound::cb, &rebound, no_log_ident()))
                misfits.push_back(b);
        }
        return misfits;
    }
    // Their SAs end once IKE runs again, as when the kernel reports the
    // SAs the database killed: our side deletes them with the peer.
    static void endBundles(const std::vector<khost::Bundle>& misfits) {
        for (const khost::Bundle& b : misfits)
            EXPECT_TRUE(IkeDeleteSaBundle(b.ref, 0, b.sas[0].spi[1], 0, IKE_DELSA_EXPIRED));
    }
};

}  // namespace

// The new policy drops the key of "bob" and port 443 of the web servers:
// bob's IKE SA goes with its child, alice's stays with its child to port
// 80, her child to port 443 goes; charon receives both deletes, and the
// traces say why.
TEST_F(ChildRebindPeer, Ike2SasThatNoLongerFitAreDeletedTheOthersStay) {
    ASSERT_TRUE(loadClients({{"alice", {{"web", "10.1.2.0/24[tcp/80]"}, {"tls", "10.1.3.0/24[tcp/443]"}}},
                             {"bob", {{"bweb", "10.1.4.0/24[tcp/80]"}}}}));
    for (const char* child : {"web", "tls", "bweb"}) {
        const kt::CommandResult started = start(child);
        ASSERT_EQ(0, started.status) << child << started.output << logged() << charonLog();
    }
    std::vector<khost::Bundle> bundles = awaitBundles(3);
    ASSERT_EQ(3u, bundles.size()) << logged();
    const uint64_t alice = bundles[0].ref, bob = bundles[2].ref;
    ASSERT_EQ(alice, bundles[1].ref) << "one IKE SA for both of alice's children";
    ASSERT_NE(alice, bob);
    const std::string listedBefore = listed();
    ASSERT_NE(std::string::npos, listedBefore.find("bob: #")) << listedBefore;
    log.take();

    ASSERT_TRUE(IkePause(nullptr));
    usePolicy(edited(policyText(), {{"port = 80, 443", "port = 80"},
                                    {"auth_mm = a_alice, a_bob", "auth_mm = a_alice"},
                                    {"auth_ike_key a_bob ( id_remote = ipsecid ( name_host = \"bob.example\" ) "
                                     "secret = charon-psk )",
                                     ""}}));
    std::map<uint64_t, std::vector<IKE_RULE_ID>> rules;
    IkeRebindIkeSaListRules(rules);
    ASSERT_EQ(1u, rules.size());
    ASSERT_EQ(1u, rules.count(alice));
    EXPECT_EQ(std::vector<IKE_RULE_ID>{rule}, rules[alice]);
    std::vector<std::string> rebound;
    const std::vector<khost::Bundle> ended = rebindBundles(rules, rebound);
    IkeResume();
    EXPECT_EQ(std::vector<std::string>{"f_web->r->esp_cbc"}, rebound);
    // The traces of the IKE rebinding (362) and of the bundles' (361).
    const std::vector<pt::logged_t> lines = log.take();
    ASSERT_EQ(1u, ended.size());
    endBundles(ended);
    EXPECT_EQ("10.1.3.0-10.1.3.255:tcp:443", text(ended[0].selector, IKE_SIDE_OWN));

    // charon: bob's IKE SA deleted, alice's child "tls" deleted, the rest up.
    EXPECT_TRUE(kt::eventually([&] { return charonLogged("received DELETE for IKE_SA bob["); })) << charonLog();
    EXPECT_TRUE(kt::eventually([&] {
        return charonLogged("received DELETE for ESP CHILD_SA with SPI " + spiText(ended[0].sas[0].spi[1]));
    })) << charonLog();
    std::string sas;
    EXPECT_TRUE(kt::eventually([&] {
        sas = listed();
        return sas.find("bob: #") == std::string::npos && sas.find("tls: #") == std::string::npos;
    })) << sas;
    EXPECT_NE(std::string::npos, sas.find("alice: #")) << sas;
    EXPECT_EQ("INSTALLED", childState(bundles[0].sas[0].spi[0])) << sas;
    // Ours: bob's bundle and alice's second one gone, her first one kept.
    EXPECT_TRUE(kt::eventually([&] {
        bundles = fresh();
        return bundles.size() == 2 && bundles[1].sas.empty();
    })) << logged();
    EXPECT_EQ(1u, bundles[0].sas.size());

    std::string ike;
    for (const std::string& t : pt::texts_of(lines, 362)) ike += t + "\n";
    EXPECT_NE(std::string::npos, ike.find("lpRebindIkeSaRule ok, tested rules: k=>a_alice(ok!)")) << ike;
    EXPECT_NE(std::string::npos, ike.find("lpRebindIkeSaRule remote id not found in LSP: (FQDN) \"bob.example\""))
        << ike;
    std::string child;
    for (const std::string& t : pt::texts_of(lines, 361)) child += t + "\n";
    EXPECT_NE(std::string::npos, child.find("result: new rule found: f_web->r->(esp_cbc)")) << child;
    EXPECT_NE(std::string::npos, child.find("result: filter not found")) << child;
}
