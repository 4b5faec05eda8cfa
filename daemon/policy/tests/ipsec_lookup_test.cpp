// The child-SA lookups of the active policy: the IPsec proposals an
// initiator offers from a rule's bundles (encapsulation, DH groups,
// lifetimes lowered by the ciphers) and the rekeying DH groups.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ipsec.h"
#include "policy_log.h"
#include "policy_parse_support.h"

using namespace LPCFG;

namespace {

// SHA1-HMAC, AES-CTR-K128 and MODP_768 are made unusable by the fixture.
const char* const kPolicy = R"(header h ( )
filter f1 ( rules = (r_two) )
filter f2 ( rules = (r_none) )
filter f3 ( rules = (r_preferred) )
filter f4 ( rules = (r_allowed) )
filter f5 ( rules = (r_plain_allowed) )
filter f6 ( rules = (r_limits) )
filter f7 ( rules = (r_bad_group) )
filter f8 ( rules = (r_skips) )
rule_ipsec r_two ( keyman = k group = MODP_1024, MODP_2048 bundles = (ah_sha, esp_gcm, comp), (esp_plain) )
rule_ipsec r_none ( keyman = k tunnel = tunnel ( remote = netip ( ip = 198.51.100.1 ) ) bundles = (esp_plain) )
rule_ipsec r_preferred ( keyman = k tunnel = tunnel ( remote = netip ( ip = 198.51.100.1 ) ) transport = PREFERRED
                         bundles = (esp_plain) )
rule_ipsec r_allowed ( keyman = k tunnel = tunnel ( remote = netip ( ip = 198.51.100.1 ) ) transport = ALLOWED
                       bundles = (esp_plain) )
rule_ipsec r_plain_allowed ( keyman = k transport = ALLOWED bundles = (esp_plain) )
rule_ipsec r_limits ( keyman = k bundles = (esp_limits) )
rule_ipsec r_bad_group ( keyman = k group = MODP_768 bundles = (esp_plain) )
rule_ipsec r_skips ( keyman = k bundles = (ah_skips, esp_skips) )
proto_ah ah_sha ( transforms = params_ah ( integrity = SHA1-HMAC-H96 expiry_time = 600 expiry_traffic = 5000 ) )
proto_ah ah_skips ( transforms = params_ah ( integrity = SHA1-HMAC ),
                                 params_ah ( integrity = SHA1-HMAC, SHA1-HMAC-H96 ) )
proto_esp esp_gcm ( transforms = params_esp ( cipher = AES-GCM-K128-H128 expiry_time = 3600 ) )
proto_esp esp_plain ( transforms = params_esp ( cipher = AES-CBC integrity = SHA1-HMAC-H96 ) )
proto_esp esp_limits ( transforms =
    params_esp ( cipher = AES-CBC, AES-CTR-K128, AES-CBC-K256, AES-CBC-K128 expiry_traffic = 1000000 ),
    params_esp ( cipher = AES-CBC-K256 expiry_traffic = 0 ) )
proto_esp esp_skips ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA1-HMAC ),
                                   params_esp ( cipher = AES-CTR-K128 ),
                                   params_esp ( cipher = AES-CBC-K256 ) )
proto_ipcomp comp ( transforms = params_ipcomp ( compression = DEFLATE expiry_time = 900 ) )
rule_isakmp k ( keyman = proto_ike ( auth_mm = auth_ike_key ( secret = s )
                transforms = params_ike ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 ) ) )
)";

constexpr uint32_t kAh = 1, kEsp = 2, kIpcomp = 4;  // protocol bits

// A parameter set as kind -> values.
using set_t = std::map<uint32_t, std::vector<uint32_t>>;

// What a lookup adds, set by set per protocol, as the engine's container
// takes it (a single-valued kind takes one value; a value is kept once).
struct RecordedProposal : IkeSaProposal {
    uint32_t numParamSets(uint32_t protocol) const override { return (uint32_t)closed(protocol).size(); }
    void endParamSet(uint32_t protocol) override {
        sets[protocol].push_back(open[protocol]);
        open.erase(protocol);
    }
    uint32_t preferredDhGroup() const override { return preferred; }
    bool addParam(uint32_t protocol, uint32_t kind, uint32_t value, bool single) override {
        std::vector<uint32_t>& values = open[protocol][kind];
        if (single && !values.empty()) return false;
        for (uint32_t v : values)
            if (v == value) return true;
        values.push_back(value);
        return true;
    }
    std::vector<set_t> closed(uint32_t protocol) const {
        auto it = sets.find(protocol);
        return it == sets.end() ? std::vector<set_t>() : it->second;
    }

    uint32_t preferred = 0;
    std::map<uint32_t, std::vector<set_t>> sets;
    std::map<uint32_t, set_t> open;  // sets begun and not closed
};

struct IPsecLookups : ::testing::Test {
    void SetUp() override {
        std::string diagnostics;
        lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, pt::kParseNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        for (const rule_ipsec_t* r : policy->ipsec_rules()) ipsec[r->name] = r->id;
        LPCFG::swap(policy, nullptr, nullptr);
        // No crypto plug-in runs here: the entries are made usable by hand.
        LPCFG_write_lock lock;
        for (alg_t* a : lp_cfg_get_algs_Storage()->entries()) {
            a->found = a->id != 0 && a->name != "SHA1-HMAC" && a->name != "AES-CTR-K128" && a->name != "MODP_768";
            alg[a->name] = a;
        }
        alg.at("AES-CBC-K256")->proposal_size = 500;
        alg.at("AES-CBC-K128")->proposal_size = 300;
        alg.at("AES-CTR-K128")->proposal_size = 100;  // not usable: never counts
        alg.at("AES-CBC-K256")->mode_size = 8192;
        alg.at("AES-CBC-K128")->mode_size = 4096;
        alg.at("AES-CTR-K128")->mode_size = 16;
        log.take();
    }
    void TearDown() override { LPCFG::clearall(0); }
    uint32_t id(const char* name) { return alg.at(name)->id; }

    pt::PolicyLog log;
    std::map<std::string, IPSEC_RULE_ID> ipsec;
    std::map<std::string, alg_t*> alg;
    const TLogIdent& ident = no_log_ident();
};

TEST_F(IPsecLookups, ProposalsOfTheBundles) {
    const uint32_t g1024 = id("MODP_1024"), g2048 = id("MODP_2048");
    const uint32_t sha = id("SHA1-HMAC-H96"), cbc = id("AES-CBC");
    const set_t esp_plain_transport = {{0, {2}}, {1, {sha}}, {2, {cbc}}, {6, {28800}}, {7, {0}}, {8, {0}}};
    struct Case {
        const char* rule;
        uint32_t index;
        uint32_t preferred;
        bool answer;
        std::vector<set_t> ah, esp, ipcomp;
        std::vector<std::string> logged;  // 369 and 370
    } cases[] = {
        {"r_two", 0, 0, true,
         {{{0, {2}}, {1, {sha}}, {5, {g1024, g2048}}, {6, {600}}, {7, {5000}}, {8, {0}}}},
         {{{0, {2}}, {2, {id("AES-GCM-K128-H128")}}, {5, {g1024, g2048}}, {6, {3600}}, {7, {0}}, {8, {0}}}},
         {{{0, {2}}, {3, {id("DEFLATE")}}, {6, {900}}, {7, {0}}, {8, {0}}}},
         {}},
        // The preferred group leads, the others keep their order.
        {"r_two", 1, g2048, true, {},
         {{{0, {2}}, {1, {sha}}, {2, {cbc}}, {5, {g2048, g1024}}, {6, {28800}}, {7, {0}}, {8, {0}}}},
         {}, {}},
        {"r_two", 2, 0, true, {}, {}, {}, {}},
        // Encapsulation: tunnel only, transport preferred, tunnel with
        // transport allowed; without tunnels transport whatever the setting.
        {"r_none", 0, 0, true, {}, {{{0, {1}}, {1, {sha}}, {2, {cbc}}, {6, {28800}}, {7, {0}}, {8, {0}}}}, {}, {}},
        {"r_preferred", 0, 0, true, {}, {esp_plain_transport}, {}, {}},
        {"r_allowed", 0, 0, true, {}, {{{0, {1}}, {1, {sha}}, {2, {cbc}}, {6, {28800}}, {7, {0}}, {8, {0}}}}, {}, {}},
        {"r_plain_allowed", 0, 0, true, {}, {esp_plain_transport}, {}, {}},
        // The smallest usable limits: 300 exchanges, 4096 kilobytes; a set
        // without traffic of its own is not lowered.
        {"r_limits", 0, 0, true, {},
         {{{0, {2}}, {2, {cbc, id("AES-CBC-K256"), id("AES-CBC-K128")}}, {6, {28800}}, {7, {4096}}, {8, {0}}, {9, {300}}},
          {{0, {2}}, {2, {id("AES-CBC-K256")}}, {6, {28800}}, {7, {0}}, {8, {0}}, {9, {500}}}},
         {},
         {"LPCFG\tMaximum number of IKE exchanges: 300 was added out of cipher alg: AES-CBC-K128",
          "LPCFG\tIPsec expire traffic: 4096 kbytes was added out of cipher alg: AES-CBC-K128",
          "LPCFG\tMaximum number of IKE exchanges: 500 was added out of cipher alg: AES-CBC-K256"}},
        // Only unusable groups: refused, nothing added.
        {"r_bad_group", 0, 0, false, {}, {}, {}, {}},
        // Sets with nothing usable are left out; ESP without integrity stays.
        {"r_skips", 0, 0, true,
         {{{0, {2}}, {1, {sha}}, {6, {28800}}, {7, {0}}, {8, {0}}}},
         {{{0, {2}}, {2, {id("AES-CBC-K256")}}, {6, {28800}}, {7, {0}}, {8, {0}}, {9, {500}}}},
         {},
         {"LPCFG\tMaximum number of IKE exchanges: 500 was added out of cipher alg: AES-CBC-K256"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " bundle " + std::to_string(c.index));
        RecordedProposal recorded;
        recorded.preferred = c.preferred;
        IkeIPsecSaProposal proposal(recorded);
        EXPECT_EQ(LPCFG::lpGetIPsecProposal(ipsec.at(c.rule), c.index, proposal, 0, ident), c.answer);
        EXPECT_EQ(recorded.closed(kAh), c.ah);
        EXPECT_EQ(recorded.closed(kEsp), c.esp);
        EXPECT_EQ(recorded.closed(kIpcomp), c.ipcomp);
        EXPECT_TRUE(recorded.open.empty());
        std::vector<std::string> logged;
        for (const pt::logged_t& l : log.take())
            if (l.id == 369 || l.id == 370) logged.push_back(l.text);
        EXPECT_EQ(logged, c.logged);
    }
    RecordedProposal recorded;
    IkeIPsecSaProposal proposal(recorded);
    EXPECT_FALSE(LPCFG::lpGetIPsecProposal(IPSEC_RULE_ID(0xFFFFF), 0, proposal, 0, ident));
    EXPECT_TRUE(recorded.sets.empty() && recorded.open.empty());
}

TEST_F(IPsecLookups, RekeyingGroups) {
    const uint32_t g1024 = id("MODP_1024"), g2048 = id("MODP_2048");
    struct Case {
        const char* rule;
        uint32_t preferred;
        bool answer;
        std::vector<uint32_t> groups;  // after 7 was in the list
    } cases[] = {
        {"r_two", 0, true, {7, g1024, g2048}},
        {"r_two", g2048, true, {g2048, 7, g1024}},
        {"r_two", 99, true, {7, g1024, g2048}},
        {"r_none", g2048, true, {7}},  // no "group": no forward secrecy
        {"r_bad_group", 0, true, {7}},  // the list was not empty before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        std::vector<uint32_t> groups = {7};
        EXPECT_EQ(lpGetIPsecProposalDHgroup(ipsec.at(c.rule), c.preferred, groups, ident), c.answer);
        EXPECT_EQ(groups, c.groups);
    }
    std::vector<uint32_t> groups;
    EXPECT_FALSE(lpGetIPsecProposalDHgroup(ipsec.at("r_bad_group"), 0, groups, ident));
    EXPECT_TRUE(groups.empty());
    EXPECT_FALSE(lpGetIPsecProposalDHgroup(IPSEC_RULE_ID(0xFFFFF), 0, groups, ident));
}

}  // namespace
