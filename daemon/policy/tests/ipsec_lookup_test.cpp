// The child-SA lookups of the active policy: the IPsec proposals an
// initiator offers from a rule's bundles (encapsulation, DH groups,
// lifetimes lowered by the ciphers) and the rekeying DH groups.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ike/ike_alg.h"
#include "ike/ike_sa_info.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ipsec.h"
#include "policy_fakes.h"
#include "policy_log.h"
#include "policy_parse_support.h"
#include "selectors.h"
#include "settingstore/server.h"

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
filter f9 ( rules = (r_three) )
filter f_narrow ( local = netobj ( ip = 10.1.0.0/16 ) peer = netobj ( ip = 10.8.0.0/16 protocol = 6 port = 80, 443 )
                  rules = (r_three) )
filter f_v1 ( peer = netobj ( ip = 10.8.0.0/16 ) rules = (r_tun) )
filter f_v1_ports ( local = netobj ( ip = 10.1.0.0/16 protocol = 6 port = 80 ) peer = netobj ( ip = 10.8.0.0/16 )
                    rules = (r_tun) )
filter f_v1_noip ( peer = netobj ( ip = 10.8.0.0/16 ) rules = (r_tun0) )
filter f_three ( local = netobj ( ip = 10.1.0.0/24 ), netobj ( ip = 10.1.1.0/24 ), netobj ( ip = 10.1.2.0/24 )
                 rules = (r_tun) )
filter f_seven ( local = netobj ( ip = 10.2.0.0/24 ), netobj ( ip = 10.2.1.0/24 ), netobj ( ip = 10.2.2.0/24 ),
                         netobj ( ip = 10.2.3.0/24 ), netobj ( ip = 10.2.4.0/24 ), netobj ( ip = 10.2.5.0/24 ),
                         netobj ( ip = 10.2.6.0/24 )
                 rules = (r_tun) )
filter f_udp ( local = netobj ( ip = 10.1.0.0/16 protocol = 17 ) rules = (r_three) )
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
rule_ipsec r_three ( keyman = k group = MODP_1024 bundles = (ah_sha, esp_plain), (esp_pair), (esp_gcm, comp) )
proto_esp esp_pair ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA1-HMAC-H96 ),
                                  params_esp ( cipher = AES-CBC expiry_time = 0 ) )
rule_ipsec r_tun ( keyman = k tunnel = tunnel ( remote = netip ( ip = 198.51.100.1 ) ) bundles = (esp_plain) )
rule_ipsec r_tun0 ( keyman = k tunnel = tunnel ( df_bit = SET ) bundles = (esp_plain) )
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

// Used both as a mask of the protocols in a bundle and as the one protocol of a parameter set or
// transform. AH with ESP is 1 | 2 = 3, which the traces show in memory order as 03000000.
constexpr uint32_t kAh = 1, kEsp = 2, kIpcomp = 4;  // protocol bits

// A parameter set as kind -> values.
using set_t = std::map<uint32_t, std::vector<uint32_t>>;

// What a lookup adds, set by set per protocol, as the engine's container
// takes it (a single-valued kind takes one value; a value is kept once).
struct RecordedProposal : IkeSaProposal {
    // Counts closed sets only; a set still being filled is not seen before endParamSet.
    uint32_t numParamSets(uint32_t protocol) const override { return (uint32_t)closed(protocol).size(); }
    // Erasing the open set makes the next addParam start a new one; without it the second set of a
    // section would also carry the values of the first. An empty set is not filtered out, so a
    // lookup that closed one without adding anything would show up in the comparison.
    void endParamSet(uint32_t protocol) override {
        sets[protocol].push_back(open[protocol]);
        open.erase(protocol);
    }
    uint32_t preferredDhGroup() const override { return preferred; }
    // The first value of a protocol opens its set, since open[protocol] creates it. For a kind
    // with several values a repeat is accepted but not stored again, and a new value goes to the
    // end, so the order of the calls is the order the tests compare.
    bool addParam(uint32_t protocol, uint32_t kind, uint32_t value, bool single) override {
        std::vector<uint32_t>& values = open[protocol][kind];
        // Comes before the search for repeats, so a single-valued kind refuses a second call even
        // with the same value.
        if (single && !values.empty()) return false;
        for (uint32_t v : values)
            if (v == value) return true;
        values.push_back(value);
        return true;
    }
    // Uses find, as operator[] is not available in a const method. A protocol without sets gives
    // an empty vector, which equals the {} in the case table.
    std::vector<set_t> closed(uint32_t protocol) const {
        auto it = sets.find(protocol);
        return it == sets.end() ? std::vector<set_t>() : it->second;
    }

    uint32_t preferred = 0;
    std::map<uint32_t, std::vector<set_t>> sets;
    std::map<uint32_t, set_t> open;  // sets begun and not closed
};

// Each test gets a freshly parsed policy, made the active one, and an algorithm table set by hand.
// From then on the tests reach rules and filters through their ids, which SetUp gathers by name.
struct IPsecLookups : ::testing::Test {
    void SetUp() override {
        std::string diagnostics;
        lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, pt::kParseNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        // The ids are read before swap, while this function still holds the policy itself.
        for (const rule_ipsec_t* r : policy->ipsec_rules()) ipsec[r->name] = r->id;
        for (const cfg_filter_t* f : policy->filters()) filter[f->name] = f->id;
        LPCFG::swap(policy, nullptr, nullptr);
        // No crypto plug-in runs here: the entries are made usable by hand.
        LPCFG_write_lock lock;
        // The algorithm table is reached through a global accessor and not through the policy,
        // hence the write lock. found is assigned in every entry, not merely set to true where
        // wanted, so each test begins with the same usable algorithms whatever ran before. An
        // entry with id 0 stays unusable.
        for (alg_t* a : lp_cfg_get_algs_Storage()->entries()) {
            a->found = a->id != 0 && a->name != "SHA1-HMAC" && a->name != "AES-CTR-K128" && a->name != "MODP_768";
            alg[a->name] = a;
        }
        // The lookups report proposal_size as the maximum number of IKE exchanges and mode_size as
        // the traffic limit in kilobytes. Plain AES-CBC is given neither here, which is why sets
        // holding only that cipher show no limit.
        alg.at("AES-CBC-K256")->proposal_size = 500;
        alg.at("AES-CBC-K128")->proposal_size = 300;
        alg.at("AES-CTR-K128")->proposal_size = 100;  // not usable: never counts
        alg.at("AES-CBC-K256")->mode_size = 8192;
        alg.at("AES-CBC-K128")->mode_size = 4096;
        // The lowest numbers stand on the cipher that is not usable. Were it counted, r_limits
        // would report 100 exchanges and 16 kilobytes, not 300 and 4096.
        alg.at("AES-CTR-K128")->mode_size = 16;
        alg.at("AES-GCM-K128-H128")->mode_size = 500;
        alg.at("DEFLATE")->proposal_size = 3;
        // Drops what the parse and the swap logged, so a test sees only the messages of its own
        // calls.
        log.take();
    }
    // The verbose mode is a global setting. Resetting it here covers a test that stops at a failed
    // ASSERT before switching it off itself.
    void TearDown() override {
        LPCFG::clearall(0);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    }
    // at() throws for a name the table does not have, so a misspelt algorithm fails the test and
    // does not slip through as id 0.
    uint32_t id(const char* name) { return alg.at(name)->id; }

    pt::PolicyLog log;
    std::map<std::string, IPSEC_RULE_ID> ipsec;
    std::map<std::string, FILTER_ID> filter;
    std::map<std::string, alg_t*> alg;
    const TLogIdent& ident = no_log_ident();
};

// In the expected sets kind 0 is the encapsulation (1 tunnel, 2 transport), 1 the integrity, 2 the
// cipher, 3 the compression, 5 the groups, 6 the seconds, 7 the kilobytes and 9 the number of
// exchanges. A kind without a value, such as 5 for a rule without groups, is left out, while 6, 7
// and 8 stand in every set below.
TEST_F(IPsecLookups, ProposalsOfTheBundles) {
    const uint32_t g1024 = id("MODP_1024"), g2048 = id("MODP_2048");
    const uint32_t sha = id("SHA1-HMAC-H96"), cbc = id("AES-CBC");
    // esp_plain names no lifetime, so 28800 seconds and no traffic limit apply. Two rules expect
    // this set: r_preferred, which has a tunnel but prefers transport, and r_plain_allowed, which
    // has no tunnel.
    const set_t esp_plain_transport = {{0, {2}}, {1, {sha}}, {2, {cbc}}, {6, {28800}}, {7, {0}}, {8, {0}}};
    struct Case {
        const char* rule;
        // r_two has bundles 0 and 1. Index 2 is answered with true and no set, so true does not by
        // itself mean that something was added.
        uint32_t index;
        // With MODP_2048 preferred, the rule's MODP_1024, MODP_2048 is offered as MODP_2048,
        // MODP_1024; 0 leaves the order of the rule.
        uint32_t preferred;
        // False for a rule that names groups of which none is usable. r_bad_group has MODP_768
        // alone, and an offer without any group would give up the forward secrecy the rule asks
        // for.
        bool answer;
        // A set is left out as a whole when a kind it names has no usable value. Of the three sets
        // of esp_skips the first loses its only integrity and the second its only cipher, so just
        // AES-CBC-K256 remains. The second set of ah_skips merely loses SHA1-HMAC and goes on with
        // SHA1-HMAC-H96.
        std::vector<set_t> ah, esp, ipcomp;
        // The first set of r_limits has 1000000 kilobytes of its own, above the 4096 of
        // AES-CBC-K128, so both messages appear; the second has traffic 0 and logs its 500
        // exchanges alone. The AES-GCM of r_two has a limit of 500 kilobytes, but its set names no
        // traffic and stays at 0 without a message.
        std::vector<std::string> logged;  // 369 and 370
    } cases[] = {
        {"r_two",
         0,
         0,
         true,
         {{{0, {2}}, {1, {sha}}, {5, {g1024, g2048}}, {6, {600}}, {7, {5000}}, {8, {0}}}},
         {{{0, {2}}, {2, {id("AES-GCM-K128-H128")}}, {5, {g1024, g2048}}, {6, {3600}}, {7, {0}}, {8, {0}}}},
         {{{0, {2}}, {3, {id("DEFLATE")}}, {6, {900}}, {7, {0}}, {8, {0}}}},
         {}},
        // The preferred group leads, the others keep their order.
        {"r_two",
         1,
         g2048,
         true,
         {},
         {{{0, {2}}, {1, {sha}}, {2, {cbc}}, {5, {g2048, g1024}}, {6, {28800}}, {7, {0}}, {8, {0}}}},
         {},
         {}},
        {"r_two", 2, 0, true, {}, {}, {}, {}},
        // Encapsulation: tunnel only, transport preferred, tunnel with
        // transport allowed; without tunnels transport whatever the setting.
        {"r_none", 0, 0, true, {}, {{{0, {1}}, {1, {sha}}, {2, {cbc}}, {6, {28800}}, {7, {0}}, {8, {0}}}}, {}, {}},
        {"r_preferred", 0, 0, true, {}, {esp_plain_transport}, {}, {}},
        {"r_allowed", 0, 0, true, {}, {{{0, {1}}, {1, {sha}}, {2, {cbc}}, {6, {28800}}, {7, {0}}, {8, {0}}}}, {}, {}},
        {"r_plain_allowed", 0, 0, true, {}, {esp_plain_transport}, {}, {}},
        // The smallest usable limits: 300 exchanges, 4096 kilobytes; a set
        // without traffic of its own is not lowered.
        {"r_limits",
         0,
         0,
         true,
         {},
         {{{0, {2}},
           {2, {cbc, id("AES-CBC-K256"), id("AES-CBC-K128")}},
           {6, {28800}},
           {7, {4096}},
           {8, {0}},
           {9, {300}}},
          {{0, {2}}, {2, {id("AES-CBC-K256")}}, {6, {28800}}, {7, {0}}, {8, {0}}, {9, {500}}}},
         {},
         {"LPCFG\tMaximum number of IKE exchanges: 300 was added out of cipher alg: AES-CBC-K128",
          "LPCFG\tIPsec expire traffic: 4096 kbytes was added out of cipher alg: AES-CBC-K128",
          "LPCFG\tMaximum number of IKE exchanges: 500 was added out of cipher alg: AES-CBC-K256"}},
        // Only unusable groups: refused, nothing added.
        {"r_bad_group", 0, 0, false, {}, {}, {}, {}},
        // Sets with nothing usable are left out; ESP without integrity stays.
        {"r_skips",
         0,
         0,
         true,
         {{{0, {2}}, {1, {sha}}, {6, {28800}}, {7, {0}}, {8, {0}}}},
         {{{0, {2}}, {2, {id("AES-CBC-K256")}}, {6, {28800}}, {7, {0}}, {8, {0}}, {9, {500}}}},
         {},
         {"LPCFG\tMaximum number of IKE exchanges: 500 was added out of cipher alg: AES-CBC-K256"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " bundle " + std::to_string(c.index));
        // New for each case, since closed sets only accumulate in it.
        RecordedProposal recorded;
        recorded.preferred = c.preferred;
        IkeIPsecSaProposal proposal(recorded);
        EXPECT_EQ(LPCFG::lpGetIPsecProposal(ipsec.at(c.rule), c.index, proposal, 0, ident), c.answer);
        EXPECT_EQ(recorded.closed(kAh), c.ah);
        EXPECT_EQ(recorded.closed(kEsp), c.esp);
        EXPECT_EQ(recorded.closed(kIpcomp), c.ipcomp);
        // A set left open would mean values added without the closing call, and the next set of
        // that protocol would begin with them.
        EXPECT_TRUE(recorded.open.empty());
        std::vector<std::string> logged;
        // The same call may log other things; just the two messages about limits are compared.
        for (const pt::logged_t& l : log.take())
            if (l.id == 369 || l.id == 370) logged.push_back(l.text);
        EXPECT_EQ(logged, c.logged);
    }
    RecordedProposal recorded;
    IkeIPsecSaProposal proposal(recorded);
    // An id that no rule of the active policy has is refused before anything is added.
    EXPECT_FALSE(LPCFG::lpGetIPsecProposal(IPSEC_RULE_ID(0xFFFFF), 0, proposal, 0, ident));
    EXPECT_TRUE(recorded.sets.empty() && recorded.open.empty());
}

// The lookup adds to a list that may already hold groups. Starting from 7, r_two gives 7,
// MODP_1024, MODP_2048; with MODP_2048 preferred that group goes to the very front, ahead of the
// 7. A preferred group the rule does not have, such as 99, is ignored, and r_none adds nothing
// even for a usable one.
TEST_F(IPsecLookups, RekeyingGroups) {
    const uint32_t g1024 = id("MODP_1024"), g2048 = id("MODP_2048");
    struct Case {
        const char* rule;
        uint32_t preferred;
        // For a rule whose groups are all unusable the answer depends on the list: true while it
        // holds something, like the 7 here, and false for the empty list tried after the loop.
        bool answer;
        std::vector<uint32_t> groups;  // after 7 was in the list
    } cases[] = {
        {"r_two", 0, true, {7, g1024, g2048}},  {"r_two", g2048, true, {g2048, 7, g1024}},
        {"r_two", 99, true, {7, g1024, g2048}}, {"r_none", g2048, true, {7}},  // no "group": no forward secrecy
        {"r_bad_group", 0, true, {7}},                                         // the list was not empty before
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

// Three bundles (AH+ESP, ESP, ESP+IPComp): the first of n bundles with the
// set rates n, the last 1.
TEST_F(IPsecLookups, ProtocolSetRatings) {
    // Message 361 of this lookup is written in verbose mode only, so the mode is on for the cases
    // and off for the silent call after them.
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    // The protocols have to equal those of a bundle. ESP alone gets 2 from the second bundle, not
    // the 3 of AH with ESP in front of it, and IPComp alone is only a part of the third bundle,
    // hence 4095.
    const struct {
        uint32_t protocols, rating;
        const char* text;
    } cases[] = {
        {kEsp, 2, "lpRateIPsecProtoSet: 02000000, rule: r_three - RATING: 2"},
        {kEsp | kIpcomp, 1, "lpRateIPsecProtoSet: 06000000, rule: r_three - RATING: 1"},
        {kAh | kEsp, 3, "lpRateIPsecProtoSet: 03000000, rule: r_three - RATING: 3"},
        {kIpcomp, 4095, "lpRateIPsecProtoSet: 04000000, rule: r_three - NO_RATING, bundle not found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LPCFG::lpRateIPsecProtoSet(ipsec.at("r_three"), c.protocols, ident), c.rating) << c.protocols;
        EXPECT_EQ(pt::texts_of(log.take(), 361),
                  std::vector<std::string>{std::string("LPCFG\tLOG_MSG_LP_CFG_INFO: ") + c.text});
    }
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    EXPECT_EQ(LPCFG::lpRateIPsecProtoSet(ipsec.at("r_three"), kEsp, ident), 2u);
    EXPECT_TRUE(log.take().empty()) << "the trace waits for the verbose mode";
    // A rule that is gone has an answer of its own, 0x80000000, apart from the 4095 of a rule that
    // exists but has no such bundle.
    EXPECT_EQ(LPCFG::lpRateIPsecProtoSet(IPSEC_RULE_ID(0xFFFFF), kEsp, ident), 0x80000000u);
    EXPECT_TRUE(log.take().empty());
}

// A rating of 0 is acceptance and 4095 refusal. On acceptance the transform also receives the
// agreed seconds and kilobytes and the exchange limit. Of two lifetimes the shorter wins, with 0
// read as no limit: 0 offered against 3600 in the policy gives 3600.
TEST_F(IPsecLookups, TransformRatings) {
    const uint32_t cbc = id("AES-CBC-K128"), cbc256 = id("AES-CBC-K256"), gcm = id("AES-GCM-K128-H128");
    const uint32_t sha = id("SHA1-HMAC-H96"), g1024 = id("MODP_1024"), deflate = id("DEFLATE");
    // The same numbers as kind 0 of the proposals. A transform with 0 in this place names no mode,
    // and the trace then leaves the mode out.
    constexpr uint32_t kTunnel = 1, kTransport = 2;
    struct Case {
        const char* what;
        const char* rule;
        // The protocols of the bundle to look in; 0 looks in every bundle. ESP alone leads to
        // esp_pair, ESP with IPComp to the third bundle.
        uint32_t protocols;
        // An entry without a key length takes any: AES-CBC-K256 fits the plain AES-CBC in the
        // second set of esp_pair. With SHA1 added it fits neither set, because the first wants a
        // 128-bit key and the second has no integrity.
        IkeIPsecSaTransform t;  // protocol, encap, integrity, cipher, compression, group, seconds, kbytes
        // r_three has MODP_1024, so an ESP transform without a group is refused unless this is
        // set. IPComp passes without a group even when it is false.
        bool no_pfs;
        uint32_t rating;
        // The second set of esp_pair has expiry_time 0, so an offer of 86400 stands. The first set
        // names no time and has 28800, against which an offer of 3600 is shorter and wins.
        uint32_t seconds;
        // The algorithm's limit caps the traffic: with 500 for AES-GCM an offer of 400 stays, 600
        // becomes 500, and so does 0. The limit comes from the entry in the policy, not from the
        // offered cipher: AES-CBC-K256 has 8192, but matched through plain AES-CBC the traffic
        // stays 0.
        uint64_t kbytes;
        uint32_t proposal_size;
        // Under a rule with tunnels, transport mode is refused when the rule sets no transport, as
        // in r_none, and accepted for PREFERRED and ALLOWED alike. That is wider than what the
        // proposals offer, where ALLOWED still gives tunnel mode.
        const char* tail;     // the trace's end
        // Set only where the algorithm's limit replaced the traffic. An offer below the limit, or
        // an entry without one, logs nothing.
        const char* limited;  // message 368, or null
    } cases[] = {
        {"any key length of an entry without one",
         "r_three",
         kEsp,
         {kEsp, 0, 0, cbc256, 0, g1024, 86400, 0},
         false,
         0,
         86400,
         0,
         0,
         " - MAX_RATING(ESP) rule: r_three->esp_pair",
         nullptr},
        {"the shorter offered lifetime; the cipher's traffic limit",
         "r_three",
         kEsp,
         {kEsp, 0, sha, cbc, 0, g1024, 3600, 0},
         false,
         0,
         3600,
         4096,
         300,
         " - MAX_RATING(ESP) rule: r_three->esp_pair",
         "LPCFG\tIPsec expire traffic: 4096 kbytes was set out of cipher alg: AES-CBC-K128"},
        {"a key length other than the entry's; integrity where the entry has none",
         "r_three",
         kEsp,
         {kEsp, 0, sha, cbc256, 0, g1024, 0, 0},
         false,
         4095,
         0,
         0,
         0,
         " - NO_RATING: protoset not found, rule: r_three",
         nullptr},
        {"every bundle; traffic 0 takes the limit",
         "r_three",
         0,
         {kEsp, 0, 0, gcm, 0, g1024, 0, 0},
         false,
         0,
         3600,
         500,
         0,
         " - MAX_RATING(ESP) rule: r_three->esp_gcm",
         "LPCFG\tIPsec expire traffic: 500 kbytes was set out of cipher alg: AES-GCM-K128-H128"},
        {"traffic below the limit stays",
         "r_three",
         0,
         {kEsp, 0, 0, gcm, 0, g1024, 0, 400},
         false,
         0,
         3600,
         400,
         0,
         " - MAX_RATING(ESP) rule: r_three->esp_gcm",
         nullptr},
        {"traffic above the limit is lowered",
         "r_three",
         0,
         {kEsp, 0, 0, gcm, 0, g1024, 0, 600},
         false,
         0,
         3600,
         500,
         0,
         " - MAX_RATING(ESP) rule: r_three->esp_gcm",
         "LPCFG\tIPsec expire traffic: 500 kbytes was set out of cipher alg: AES-GCM-K128-H128"},
        {"IPComp is never refused for its group",
         "r_three",
         kEsp | kIpcomp,
         {kIpcomp, 0, 0, 0, deflate, 0, 0, 0},
         false,
         0,
         900,
         0,
         3,
         " - MAX_RATING(IPcomp) rule: r_three->comp",
         nullptr},
        {"no group offered",
         "r_three",
         kEsp,
         {kEsp, 0, 0, cbc256, 0, 0, 0, 0},
         false,
         4095,
         0,
         0,
         0,
         " - NO_RATING: DH group not found, rule: r_three",
         nullptr},
        {"no group offered, no PFS asked",
         "r_three",
         kEsp,
         {kEsp, 0, 0, cbc256, 0, 0, 0, 0},
         true,
         0,
         0,
         0,
         0,
         ", nopfs - MAX_RATING(ESP) rule: r_three->esp_pair",
         nullptr},
        {"tunnel mode without tunnels",
         "r_three",
         kEsp,
         {kEsp, kTunnel, 0, cbc256, 0, g1024, 0, 0},
         false,
         4095,
         0,
         0,
         0,
         ", tunnel - NO_RATING: no tunnels in LSP, rule: r_three",
         nullptr},
        {"transport mode without tunnels",
         "r_three",
         kEsp,
         {kEsp, kTransport, 0, cbc256, 0, g1024, 0, 0},
         false,
         0,
         0,
         0,
         0,
         ", transport - MAX_RATING(ESP) rule: r_three->esp_pair",
         nullptr},
        {"AH",
         "r_three",
         kAh | kEsp,
         {kAh, 0, sha, 0, 0, g1024, 0, 0},
         false,
         0,
         600,
         5000,
         0,
         " - MAX_RATING(AH) rule: r_three->ah_sha",
         nullptr},
        {"transport under tunnels, NONE",
         "r_none",
         kEsp,
         {kEsp, kTransport, sha, cbc, 0, 0, 0, 0},
         false,
         4095,
         0,
         0,
         0,
         ", transport - NO_RATING: transport mode not allowed, rule: r_none",
         nullptr},
        {"transport under tunnels, PREFERRED",
         "r_preferred",
         kEsp,
         {kEsp, kTransport, sha, cbc, 0, 0, 0, 0},
         false,
         0,
         28800,
         0,
         0,
         ", transport - MAX_RATING(ESP) rule: r_preferred->esp_plain",
         nullptr},
        {"transport under tunnels, ALLOWED",
         "r_allowed",
         kEsp,
         {kEsp, kTransport, sha, cbc, 0, 0, 0, 0},
         false,
         0,
         28800,
         0,
         0,
         ", transport - MAX_RATING(ESP) rule: r_allowed->esp_plain",
         nullptr},
        {"a group the rule does not have",
         "r_none",
         kEsp,
         {kEsp, kTunnel, sha, cbc, 0, g1024, 0, 0},
         false,
         4095,
         0,
         0,
         0,
         ", tunnel - NO_RATING: no DH group in LSP, rule: r_none",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, because the call writes its results into the transform and the table is reached
        // through a const reference.
        IkeIPsecSaTransform t = c.t;
        t.agreed_seconds = 77;  // a refusal leaves these
        t.agreed_kbytes = 77;
        t.proposal_size = 77;
        EXPECT_EQ(LPCFG::lpRateIPsecSaTransform(ipsec.at(c.rule), 0, c.protocols, t, c.no_pfs, 0, ident), c.rating);
        const bool fits = c.rating == 0;
        // No case expects 77, so a field written during a refusal would be noticed.
        EXPECT_EQ(t.agreed_seconds, fits ? c.seconds : 77u);
        EXPECT_EQ(t.agreed_kbytes, fits ? c.kbytes : 77u);
        EXPECT_EQ(t.proposal_size, fits ? c.proposal_size : 77u);
        const std::vector<pt::logged_t> logged = log.take();
        // This test never switches the verbose mode on, and still expects one trace for each call,
        // unlike the protocol set rating above.
        const std::vector<std::string> trace = pt::texts_of(logged, 361);
        ASSERT_EQ(trace.size(), 1u);
        const std::string tail = c.tail;
        // Compares the end only, as the front repeats the offered algorithms and their ids. The
        // min keeps the start at 0 when the trace is shorter than the tail; the subtraction would
        // otherwise wrap round and substr would throw.
        EXPECT_EQ(trace[0].substr(trace[0].size() - std::min(trace[0].size(), tail.size())), tail) << trace[0];
        EXPECT_EQ(pt::texts_of(logged, 368),
                  c.limited ? std::vector<std::string>{c.limited} : std::vector<std::string>{});
    }
    // The whole trace of one transform: names, key length, ids in memory order.
    IkeIPsecSaTransform t{kEsp, kTransport, sha, cbc, 0, g1024, 0, 0};
    // r_none does not allow transport mode and no_pfs is true, so the text carries both optional
    // marks, nopfs and transport, and ends in a refusal. The rating itself is not looked at here.
    LPCFG::lpRateIPsecSaTransform(ipsec.at("r_none"), 0, kEsp, t, true, 0, ident);
    std::string ids;
    // Each id takes ten characters: a bracket, eight hex digits and a bracket. The pieces cut at
    // 0, 10 and 20 below are therefore the cipher, the integrity and the group, in the order of
    // this list.
    for (uint32_t v : {cbc, sha, g1024}) {
        ids += "[";
        lp_cfg_hex_u32(v, ids);
        ids += "]";
    }
    EXPECT_EQ(pt::texts_of(log.take(), 361),
              std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: lpRateIPsecSaTransform: 02000000:ESP, cipher=" +
                                       std::string(algnameCipher(cbc, "unknown")) + "(128 bit)" + ids.substr(0, 10) +
                                       ", integrity=" + algnameIntegrity(sha, "unknown") + ids.substr(10, 10) +
                                       ", DH group=" + algnameDh(g1024, "unknown") + ids.substr(20) +
                                       ", nopfs, transport - NO_RATING: transport mode not allowed, rule: r_none"});
    // An unknown rule is answered without any trace, while a refusal by an existing rule is
    // traced.
    EXPECT_EQ(LPCFG::lpRateIPsecSaTransform(IPSEC_RULE_ID(0xFFFFF), 0, kEsp, t, false, 0, ident), 0x80000000u);
    EXPECT_TRUE(log.take().empty());
}

// Compares the algorithms of an SA that already exists with one bundle, where 0 says that the SA
// has none of that kind. The protocols must agree both ways: bundle 0 fails for an SA without AH
// and also for one with IPComp on top, and bundle 2 fails for an SA without IPComp.
TEST_F(IPsecLookups, BundleAgainstAnExistingSa) {
    const uint32_t cbc = id("AES-CBC-K128"), cbc256 = id("AES-CBC-K256"), sha = id("SHA1-HMAC-H96");
    const struct {
        unsigned bundle;
        // Cipher and integrity have to come from one set. In bundle 1, AES-CBC-K128 with SHA1 fits
        // the first set and AES-CBC-K256 alone the second, but AES-CBC-K256 with SHA1 would take
        // half from each and fits neither.
        uint32_t ah, cipher, integrity, ipcomp;
        bool fits;
    } cases[] = {
        {0, sha, cbc256, sha, 0, true},  // AH + ESP, a cipher without key length
        {0, 0, cbc256, sha, 0, false},   // the bundle has AH
        {0, sha, cbc256, sha, id("DEFLATE"), false},
        {0, sha, cbc256, 0, 0, false},  // the entry has integrity
        {1, 0, cbc, sha, 0, true},
        {1, 0, cbc256, 0, 0, true},     // the second entry, without integrity
        {1, 0, cbc256, sha, 0, false},  // neither entry
        {2, 0, id("AES-GCM-K128-H128"), 0, id("DEFLATE"), true},
        {2, 0, id("AES-GCM-K128-H128"), 0, 0, false},
    };
    // Held to the end of the test, because r and its bundles are read straight from the active
    // policy.
    LPCFG_read_lock lock;
    const rule_ipsec_t* r = lp_cfg_get_rule_ipsec_by_id(ipsec.at("r_three"));
    ASSERT_NE(r, nullptr);
    for (const auto& c : cases)
        EXPECT_EQ(lp_cfg_bundle_check_transforms_(*r->bundles[c.bundle], c.ah, c.cipher, c.integrity, c.ipcomp), c.fits)
            << c.bundle << " " << c.ah << " " << c.cipher << " " << c.integrity << " " << c.ipcomp;
}

using pt::sel;

// Takes the remote list first and the local list second; packet_of below has them the other way
// round. The first selector of a side goes into first, the rest in order into further. An empty
// list leaves the side at its default, which prints as nothing.
IkeTrSel trsel(const std::vector<IkeSingleTrSel>& remote, const std::vector<IkeSingleTrSel>& local) {
    IkeTrSel t;
    for (size_t i = 0; i < remote.size(); ++i)
        if (i == 0)
            t.first[IKE_SIDE_PEER] = remote[i];
        else
            t.further[IKE_SIDE_PEER].push_back(remote[i]);
    for (size_t i = 0; i < local.size(); ++i)
        if (i == 0)
            t.first[IKE_SIDE_OWN] = local[i];
        else
            t.further[IKE_SIDE_OWN].push_back(local[i]);
    return t;
}

// Prints the remote side before the arrow and the local side after it. The text is copied into the
// returned string before the buffer goes out of scope.
std::string text(const IkeTrSel& t) {
    strbuf_out_t<512u> out;
    out << t;
    return out.c_str();
}

// Later tests compare selectors as text, so the form is pinned here: type 1 prints one address,
// type 2 a range, and an unset side nothing. A packet names its two sides and adds protocol and
// port.
TEST_F(IPsecLookups, SelectorTexts) {
    strbuf_out_t<512u> out;
    EXPECT_EQ(std::string((out << IkeTrSel()).c_str()), " -> ");
    EXPECT_EQ(text(trsel({sel(1, 0, 0xC0000201u, 0)}, {sel(2, 0, 0x0A000000u, 0x0A0000FFu)})),
              "192.0.2.1 -> 10.0.0.0-10.0.0.255");
    IkeSimpleTrSel packet;
    packet.side[IKE_SIDE_PEER] = sel(1, 6, 0xC0000201u, 0, 80, 80);
    packet.side[IKE_SIDE_OWN] = sel(1, 6, 0x0A000001u, 0, 1234, 1234);
    strbuf_out_t<512u> p;
    static_cast<strout_t<strbuf_t<512u>>&>(p) << packet;
    EXPECT_EQ(std::string(p.c_str()), "remote: 192.0.2.1:tcp:80, local: 10.0.0.1:tcp:1234");
}

TEST_F(IPsecLookups, Narrowing) {
    const uint32_t tcp = 6;
    // The triggering packet first, then the selector that holds it.
    const std::vector<IkeSingleTrSel> specificLocal = {sel(1, tcp, 0x0A010105u, 0, 1234, 1234),
                                                       sel(2, tcp, 0x0A010000u, 0x0A01FFFFu, 0, 65535)};
    const std::vector<IkeSingleTrSel> specificRemote = {sel(1, tcp, 0x0A080007u, 0, 80, 80),
                                                        sel(2, tcp, 0, 0xFFFFFFFFu, 80, 80)};
    // A lone network with no packet in front of it, so this side does not count as specific.
    const IkeSingleTrSel remoteNet = sel(2, 0, 0x0A000000u, 0x0AFFFFFFu);
    const struct {
        const char* what;
        const char* filter;
        IkeTrSel received;
        bool optimize;
        const char* narrowed;
        // "specific" alone stands for both sides, "specific(Me)" for the local side only, and
        // nothing is added when the remote side is a lone network and the local one has no packet
        // in front.
        const char* tail;  // of the trace
    } cases[] = {
        {"no objects: as received", "f9", trsel({remoteNet}, specificLocal), false,
         "10.0.0.0-10.255.255.255 -> 10.1.1.5:tcp:1234, 10.1.0.0-10.1.255.255:tcp", ", specific(Me)"},
        {"no objects, optimized: the packet left out", "f9", trsel({remoteNet}, specificLocal), true,
         "10.0.0.0-10.255.255.255 -> 10.1.0.0-10.1.255.255:tcp", " (optimize), specific(Me)"},
        {"objects; the peer's packet address for an any-address selector", "f_narrow",
         trsel(specificRemote, specificLocal), true, "10.8.0.7:tcp:80 -> 10.1.0.0-10.1.255.255:tcp",
         " (optimize), specific"},
        // No duplicate is dropped: the packet itself and the any-address selector.
        {"objects, not optimized", "f_narrow", trsel(specificRemote, specificLocal), false,
         "10.8.0.7:tcp:80, 10.8.0.7:tcp:80 -> 10.1.1.5:tcp:1234, 10.1.0.0-10.1.255.255:tcp", ", specific"},
        {"a remote side that is not specific", "f_narrow", trsel({remoteNet}, {specificLocal[1]}), false,
         "10.8.0.0-10.8.255.255:tcp:80, 10.8.0.0-10.8.255.255:tcp:443 -> 10.1.0.0-10.1.255.255:tcp", ""},
        {"UDP only against TCP: nothing on that side", "f_udp", trsel({remoteNet}, {specificLocal[1]}), false,
         "10.0.0.0-10.255.255.255 -> ", ""},
    };
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IkeTrSel narrowed;
        // True even when a side comes out empty, as with UDP against TCP, so the answer alone does
        // not say that any traffic is left.
        EXPECT_TRUE(LPCFG::lpNarrowIke2IPsecTrSel(filter.at(c.filter), ipsec.at("r_three"), c.received, c.optimize,
                                                  narrowed, ident));
        EXPECT_EQ(text(narrowed), c.narrowed);
        const std::vector<std::string> trace = pt::texts_of(log.take(), 361);
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0], std::string("LPCFG\tLOG_MSG_LP_CFG_INFO: lpNarrowIke2IPsecTrSel filter: ") + c.filter +
                                ", sel received: " + text(c.received) + ", sel narrowed: " + c.narrowed + c.tail);
    }
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    IkeTrSel narrowed;
    EXPECT_TRUE(LPCFG::lpNarrowIke2IPsecTrSel(filter.at("f9"), ipsec.at("r_three"), trsel({remoteNet}, specificLocal),
                                              false, narrowed, ident));
    EXPECT_TRUE(log.take().empty()) << "the trace waits for the verbose mode";
    IkeTrSel untouched;
    // A filter that is gone is a failure, unlike an empty intersection, and the output is not
    // touched.
    EXPECT_FALSE(LPCFG::lpNarrowIke2IPsecTrSel(FILTER_ID(0xFFFFF), ipsec.at("r_three"),
                                               trsel({remoteNet}, specificLocal), false, untouched, ident));
    EXPECT_EQ(text(untouched), " -> ") << "left empty";
}

// Local side first, remote side second, the reverse of trsel.
IkeSimpleTrSel packet_of(const IkeSingleTrSel& local, const IkeSingleTrSel& remote) {
    IkeSimpleTrSel p;
    p.side[IKE_SIDE_OWN] = local;
    p.side[IKE_SIDE_PEER] = remote;
    return p;
}

std::string text(const IkeSimpleTrSel& p) {
    strbuf_out_t<512u> out;
    static_cast<strout_t<strbuf_t<512u>>&>(out) << p;
    return out.c_str();
}

TEST_F(IPsecLookups, Ike1InitiatorSelectors) {
    // Eight different bytes make the order visible: the trace prints them as they lie in memory,
    // 0807060504030201.
    const uint64_t ref = 0x0102030405060708ull;
    const IkeSimpleTrSel web = packet_of(sel(1, 6, 0x0A010105u, 0, 1234, 1234), sel(1, 6, 0x0A080009u, 0, 80, 80));
    // Here the fixed port 80 is on the own side and the peer has 5555, which matches the local
    // object of f_v1_ports.
    const IkeSimpleTrSel server = packet_of(sel(1, 6, 0x0A010105u, 0, 80, 80), sel(1, 6, 0x0A080009u, 0, 5555, 5555));
    const struct {
        const char* what;
        const char* filter;
        const char* rule;
        IkeSimpleTrSel packet;
        // Transport mode joins two hosts, so both sides come from the packet and the networks of
        // the filter are left aside. A tunnel without a remote address, as in r_tun0, reduces the
        // remote side in the same way even when this is false.
        bool transport;
        const char* proposed;
        // l_transport and r_transport mark the local or remote side that was reduced to the
        // packet's host.
        const char* trace;  // between the packet and the result
    } cases[] = {
        {"no local objects: the packet's host", "f_v1", "r_tun", web, false,
         "remote: 10.8.0.0/255.255.0.0, local: 10.1.1.5", ", filter: f_v1, l_transport, rule: r_tun"},
        {"transport: both hosts, no rule", "f_v1", "r_tun", web, true, "remote: 10.8.0.9, local: 10.1.1.5",
         ", filter: f_v1, l_transport, r_transport"},
        {"a tunnel without a remote address", "f_v1_noip", "r_tun0", web, false, "remote: 10.8.0.9, local: 10.1.1.5",
         ", filter: f_v1_noip, l_transport, rule: r_tun0, no tunnel ip, r_transport"},
        {"the protocol to both sides, ports opened", "f_v1_ports", "r_tun", server, false,
         "remote: 10.8.0.0/255.255.0.0:tcp, local: 10.1.0.0/255.255.0.0:tcp:80", ", filter: f_v1_ports, rule: r_tun"},
    };
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IkeSimpleTrSel proposed;
        EXPECT_TRUE(LPCFG::lpGetIke1IPsecTrSel(filter.at(c.filter), ipsec.at(c.rule), ref, c.packet, proposed,
                                               c.transport, ident));
        EXPECT_EQ(text(proposed), c.proposed);
        EXPECT_EQ(pt::texts_of(log.take(), 361),
                  std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: lpGetIke1IPsecTrSel: idref: 0807060504030201, "
                                           "packet: " +
                                           text(c.packet) + c.trace + ", res sel: " + c.proposed});
        // True for the f_v1_ports case only. An open port range prints like no port at all, so the
        // numbers are checked too. The peer's side takes TCP from the local object but not the
        // 5555 of the packet: its range is 0 to 65535.
        if (c.packet.side[IKE_SIDE_OWN].portFrom == 80) {  // the local object's port stays, the peer's opens
            EXPECT_EQ(proposed.side[IKE_SIDE_OWN].portTo, 80);
            EXPECT_EQ(proposed.side[IKE_SIDE_PEER].portFrom, 0);
            EXPECT_EQ(proposed.side[IKE_SIDE_PEER].portTo, 65535);
        }
    }
    // Outside the filter, and after the filter or the rule went: nothing.
    IkeSimpleTrSel proposed;
    const IkeSimpleTrSel outside = packet_of(sel(1, 6, 0x0A010105u, 0, 1234, 1234), sel(1, 6, 0x0B000001u, 0, 80, 80));
    EXPECT_FALSE(
        LPCFG::lpGetIke1IPsecTrSel(filter.at("f_v1"), ipsec.at("r_tun"), ref, outside, proposed, false, ident));
    EXPECT_FALSE(LPCFG::lpGetIke1IPsecTrSel(FILTER_ID(0xFFFFF), ipsec.at("r_tun"), ref, web, proposed, false, ident));
    EXPECT_FALSE(
        LPCFG::lpGetIke1IPsecTrSel(filter.at("f_v1"), IPSEC_RULE_ID(0xFFFFF), ref, web, proposed, false, ident));
    EXPECT_EQ(text(proposed), text(IkeSimpleTrSel())) << "untouched";
    EXPECT_TRUE(log.take().empty()) << "only a success is traced";
}

// The set is input and output in one: it goes in with the triggering packet as its first selectors
// and comes back filled up from the filter. f_three and f_seven have no peer object, so the remote
// side gains the whole address range as far as the limit allows.
TEST_F(IPsecLookups, Ike2InitiatorSelectors) {
    IkeId peer;
    const IkeSingleTrSel tls = sel(1, 6, 0x0A010105u, 0, 1234, 1234);  // specific
    const IkeSingleTrSel udp = sel(1, 17, 0x0A010105u, 0, 0, 0);       // no port: not specific
    const IkeSingleTrSel dest = sel(1, 6, 0x0A080009u, 0, 443, 443);
    const IkeSingleTrSel inSixth = sel(1, 6, 0x0A020509u, 0, 1234, 1234);
    const struct {
        const char* what;
        const char* filter;
        IkeSingleTrSel local, remote;
        bool transport;
        unsigned limit;
        const char* result;
        const char* trace;  // between the packet and the result
    } cases[] = {
        {"a specific packet stays first", "f_three", tls, dest, false, 50,
         "10.8.0.9:tcp:443, 0.0.0.0-255.255.255.255 -> "
         "10.1.1.5:tcp:1234, 10.1.0.0-10.1.0.255, 10.1.1.0-10.1.1.255, 10.1.2.0-10.1.2.255",
         ", filter: f_three, specific(local), specific(remote), rule: r_tun"},
        {"a packet that is not specific gives way", "f_three", udp, dest, false, 50,
         "10.8.0.9:tcp:443, 0.0.0.0-255.255.255.255 -> 10.1.1.0-10.1.1.255, 10.1.0.0-10.1.0.255, 10.1.2.0-10.1.2.255",
         ", filter: f_three, specific(remote), rule: r_tun"},
        {"transport: the packet's hosts", "f_three", tls, dest, true, 50,
         "10.8.0.9:tcp:443, 10.8.0.9 -> 10.1.1.5:tcp:1234, 10.1.1.5, 10.1.1.5, 10.1.1.5",
         ", transport, filter: f_three, specific(local), specific(remote)"},
        {"the page that holds the packet", "f_seven", inSixth, dest, false, 3,
         "10.8.0.9:tcp:443, 0.0.0.0-255.255.255.255 -> 10.2.5.9:tcp:1234, 10.2.4.0-10.2.4.255, 10.2.5.0-10.2.5.255",
         ", filter: f_seven, specific(local), specific(remote), rule: r_tun"},
        {"one selector per side", "f_seven", inSixth, dest, false, 1, "10.8.0.9:tcp:443 -> 10.2.5.9:tcp:1234",
         ", filter: f_seven, specific(local), specific(remote), rule: r_tun"},
    };
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A global setting, so it has to be set before each call and is put back to 50 after the
        // loop.
        LPARAMS::server.IKE.IPSEC_TRSEL_MAX_SIZE.setValue(c.limit);
        IkeTrSel set = trsel({c.remote}, {c.local});
        EXPECT_TRUE(
            LPCFG::lpGetIke2IPsecTrSel(filter.at(c.filter), ipsec.at("r_tun"), peer, c.transport, false, set, ident));
        EXPECT_EQ(text(set), c.result);
        EXPECT_EQ(pt::texts_of(log.take(), 361),
                  std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: lpGetIke2IPsecTrSel: idref: 0000000000000000, "
                                           "packet: " +
                                           text(packet_of(c.local, c.remote)) + c.trace + ", res sel: " + c.result});
    }
    LPARAMS::server.IKE.IPSEC_TRSEL_MAX_SIZE.setValue(50);
    IkeTrSel set = trsel({dest}, {tls});
    // Both ids have to be in the active policy; a missing filter or a missing rule is refused
    // alike.
    EXPECT_FALSE(LPCFG::lpGetIke2IPsecTrSel(FILTER_ID(0xFFFFF), ipsec.at("r_tun"), peer, false, true, set, ident));
    EXPECT_FALSE(
        LPCFG::lpGetIke2IPsecTrSel(filter.at("f_three"), IPSEC_RULE_ID(0xFFFFF), peer, false, true, set, ident));
    EXPECT_TRUE(log.take().empty()) << "only a success is traced";
}

// The responder's choices: k_a is the IKE SA's rule; k_b and k_smc
// accept the same identity, k_c another one; k_pool's clients get leases.
const char* const kResponderPolicy = R"(header h ( smc = k_smc )
filter f_pass ( peer = netobj ( ip = 10.5.0.0/16 ) rules = (PASS) )
filter f_after ( peer = netobj ( ip = 10.5.0.0/16 ) rules = (r_a) )
filter f_if ( peer = netobj ( ip = 10.6.0.0/16 ) interfaces = eth1 rules = (r_b) )
filter f_two ( peer = netobj ( ip = 10.6.0.0/16 ) rules = (r_b), (r_a) )
filter f_other ( peer = netobj ( ip = 10.7.0.0/16 ) rules = (r_b) )
filter f_lonely ( peer = netobj ( ip = 10.3.0.0/16 ) rules = (r_c) )
filter f_clients ( peer = netobj ( ip = 10.4.0.0/16 ) rules = (r_pool) )
filter f_cert ( peer = netobj ( ip = 10.1.0.0/16 ) rules = (r_cert) )
filter f_twice ( peer = netobj ( ip = 10.2.0.0/16 ) rules = (r_twice) )
rule_ipsec r_a ( keyman = k_a bundles = (esp_a) )
rule_ipsec r_b ( keyman = k_b tunnel = tunnel ( remote = netip ( ip = 192.0.2.2 ) ) bundles = (esp_b) )
proto_esp esp_a ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA1-HMAC-H96 ) )
proto_esp esp_b ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA1-HMAC-H96 ) )
rule_ipsec r_c ( keyman = k_c )
rule_ipsec r_twice ( keyman = k_twice )
rule_ipsec r_cert ( keyman = k_cert tunnel = tunnel ( remote = netip ( ip = 192.0.2.7 ) ) )
rule_ipsec r_pool ( keyman = k_pool tunnel = tunnel ( remote = netip ( ip = 192.0.2.5 ) ) cfg_pool = ip_pool ( ip = 10.9.9.1 .. 10.9.9.50 ) )
rule_isakmp k_a ( remote = netpeer ( ip = 192.0.2.1 ) keyman = proto_ike ( auth_mm = a_peer transforms = t ) )
rule_isakmp k_b ( remote = netpeer ( ip = 192.0.2.2 ) keyman = proto_ike ( auth_mm = a_peer transforms = t ) )
rule_isakmp k_c ( remote = netpeer ( ip = 192.0.2.3 ) keyman = proto_ike ( auth_mm = a_lonely transforms = t ) )
rule_isakmp k_pool ( remote = netpeer ( ip = 192.0.2.5 ) keyman = proto_ike ( auth_mm = a_client transforms = t ) )
rule_isakmp k_twice ( remote = netpeer ( ip = 192.0.2.6 ) keyman = proto_ike ( auth_mm = a_peer, a_peer2 transforms = t ) )
rule_isakmp k_cert ( remote = netpeer ( ip = 192.0.2.7 ) keyman = proto_ike ( auth_mm = a_cert transforms = t ) )
rule_isakmp k_smc ( remote = netpeer ( ip = 192.0.2.4 ) keyman = proto_ike ( auth_mm = a_peer transforms = t ) )
auth_ike_key a_peer ( id_remote = ipsecid ( name_host = "peer.example" ) secret = s )
auth_ike_key a_peer2 ( id_remote = ipsecid ( name_host = "peer.example" ) secret = s2 )
auth_ike_sign a_cert ( id_remote = ipsecid ( name_host = "peer.example" ) )
auth_ike_key a_client ( id_remote = ipsecid ( name_host = "client.example" ) secret = s )
auth_ike_key a_lonely ( id_remote = ipsecid ( name_host = "lonely.example" ) secret = s )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 )
)";

// Set up like the fixture above, but every algorithm with an id is usable, so identities,
// addresses and rules decide the outcome. The alg map holds ids here, not table entries.
struct Responder : ::testing::Test {
    void SetUp() override {
        std::string diagnostics;
        lsp_t* policy = lp_cfg_parse_at(kResponderPolicy, strlen(kResponderPolicy), &diagnostics, pt::kParseNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        for (const rule_isakmp_t* r : policy->isakmp_rules()) isakmp[r->name] = r->id;
        for (const rule_ipsec_t* r : policy->ipsec_rules()) ipsec[r->name] = r->id;
        // This also collects filters the parser adds by itself: the cfg_pool of r_pool yields
        // "f_clients(ikecfg_serv)", which the cases look up under that name.
        for (const cfg_filter_t* f : policy->filters()) filter[f->name] = f->id;
        LPCFG::swap(policy, nullptr, nullptr);
        LPCFG_write_lock lock;
        for (alg_t* a : lp_cfg_get_algs_Storage()->entries()) {
            a->found = a->id != 0;
            alg[a->name] = a->id;
        }
        log.take();
    }
    void TearDown() override { LPCFG::clearall(0); }
    // The length leaves out the terminating zero. Equal names have to give equal idref() values,
    // since a lease is entered under one IkeId and looked up with another built from the same
    // name.
    static IkeId fqdn(const char* name) {
        IkeId id;
        id.set(IKE_ID_FQDN, name, (uint16_t)strlen(name));
        return id;
    }

    pt::FakeInterfacesManager interfaces{{{0xC0000264u, "eth0"}, {0xC0000265u, "eth1"}}};
    pt::FakeAddressServer server;
    pt::PolicyLog log;
    std::map<std::string, IKE_RULE_ID> isakmp;
    std::map<std::string, IPSEC_RULE_ID> ipsec;
    std::map<std::string, FILTER_ID> filter;
    std::map<std::string, uint32_t> alg;
    const TLogIdent& ident = no_log_ident();
};

TEST_F(Responder, Ike1FilterAndIPsecRule) {
    const IkeId peer = fqdn("peer.example");
    const uint32_t eth0 = 0xC0000264u, eth1 = 0xC0000265u, nowhere = 0xC0000299u;
    // Leases are kept by peer identity. Only client.example has one, so other.example is refused
    // under the same rule and address.
    server.leases[fqdn("client.example").idref()] = 0x0A090907u;  // 10.9.9.7
    const struct {
        const char* what;
        // The SA's own IKE rule comes first: f_two lists r_b before r_a, yet k_a leads to r_a. If
        // the filter has no IPsec rule for it, another IKE rule accepting the same identity can
        // serve, as k_b does for 10.7.0.1. That rule must also match the authentication the SA
        // used, which rules out k_cert.
        const char* rule;
        const char* peer;
        // Gives the interface. On eth0 f_if is passed over because it names eth1; on eth1 it fits
        // and wins over f_two, which stands behind it.
        uint32_t local;
        uint32_t remote;     // the peer's host; the local selector is any
        const char* filter;  // null: refused
        const char* ipsec;
        // When no candidate fits, each is listed with its reason. k_twice appears twice, because
        // both of its authentications accept the identity.
        const char* result;  // the trace after "result: "
    } cases[] = {
        {"a PASS filter first ends the search", "k_a", "peer.example", eth0, 0x0A050001u, nullptr, nullptr,
         "not ipsec filter found: f_pass"},
        {"another interface is passed over; the SA's rule picks the second IPsec rule", "k_a", "peer.example", eth0,
         0x0A060001u, "f_two", "r_a", "ok, rule: f_two->r_a"},
        {"the named interface", "k_b", "peer.example", eth1, 0x0A060001u, "f_if", "r_b", "ok, rule: f_if->r_b"},
        {"no policy interface: only filters for every interface", "k_b", "peer.example", nowhere, 0x0A060001u, "f_two",
         "r_b", "ok, rule: f_two->r_b"},
        {"another rule accepting the identity", "k_a", "peer.example", eth0, 0x0A070001u, "f_other", "r_b",
         "ok, rule: f_other->r_b"},
        {"no rule of the identity reaches the filter", "k_a", "peer.example", eth0, 0x0A030001u, nullptr, nullptr,
         "IKE remote id incompatible with filter: f_lonely != k_a(!filter), k_b(!filter), k_cert(!auth), "
         "k_twice(!filter), "
         "k_twice(!filter), k_smc(not ipsec)"},
        {"an identity no rule accepts", "k_c", "stranger.example", eth0, 0x0A070001u, nullptr, nullptr,
         "remote id not found in LSP: (FQDN) \"stranger.example\""},
        // k_cert accepts the identity by signature only; the SA proved a preshared key.
        {"no fallback to a rule of another authentication", "k_a", "peer.example", eth0, 0x0A010001u, nullptr, nullptr,
         "IKE remote id incompatible with filter: f_cert != k_a(!filter), k_b(!filter), k_cert(!auth), "
         "k_twice(!filter), "
         "k_twice(!filter), k_smc(not ipsec)"},
        {"nothing fits the selectors", "k_a", "peer.example", eth0, 0x0B000001u, nullptr, nullptr, "not found"},
        {"the peer's own leased address", "k_pool", "client.example", eth0, 0x0A090907u, "f_clients(ikecfg_serv)",
         "r_pool", "ok, rule: f_clients(ikecfg_serv)->r_pool"},
        {"another client's address", "k_pool", "client.example", eth0, 0x0A090908u, nullptr, nullptr,
         "ok, rule: f_clients(ikecfg_serv)->r_pool, refused: not the peer's leased address 10.9.9.7"},
        {"no lease", "k_pool", "other.example", eth0, 0x0A090907u, nullptr, nullptr,
         "ok, rule: f_clients(ikecfg_serv)->r_pool, refused: no address leased to the peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IkeSimpleTrSel sel;
        sel.side[IKE_SIDE_PEER] = pt::sel(1, 0, c.remote, 0);
        // Marker values: a refusal must leave both outputs as they were.
        FILTER_ID f(77);
        IPSEC_RULE_ID r(78);
        const bool found =
            LPCFG::lpGetIke1FilterAndIPsecRule(isakmp.at(c.rule), fqdn(c.peer), c.local, sel, f, r, ident);
        EXPECT_EQ(found, c.filter != nullptr);
        EXPECT_EQ(f, c.filter ? filter.at(c.filter) : FILTER_ID(77));
        EXPECT_EQ(r, c.ipsec ? ipsec.at(c.ipsec) : IPSEC_RULE_ID(78));
        const std::vector<std::string> trace = pt::texts_of(log.take(), 361);
        ASSERT_EQ(trace.size(), 1u) << "written on every call";
        // "result: " has eight characters, so the comparison starts right at the verdict and skips
        // selectors and interface.
        EXPECT_EQ(trace[0].substr(trace[0].find("result: ") + 8), c.result) << trace[0];
    }
    // The whole text: selectors, interface (none: -1) and address, the verdict
    // on a continued line (the log shows the tab and line feed escaped).
    IkeSimpleTrSel sel;
    sel.side[IKE_SIDE_PEER] = pt::sel(1, 0, 0x0A060001u, 0);
    FILTER_ID f;
    IPSEC_RULE_ID r;
    // The log is what counts here.
    (void)LPCFG::lpGetIke1FilterAndIPsecRule(isakmp.at("k_b"), peer, nowhere, sel, f, r, ident);
    EXPECT_EQ(pt::texts_of(log.take(), 361),
              std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: lpGetIke1Filter selector: remote: 10.6.0.1, local: "
                                       " \\x09ifid: \?\?\?(-1) 192.0.2.153\\\\x0a\\x09result: ok, rule: f_two->r_b"});
    // The filter and rule just found must also be accepted by the check on the same selectors;
    // otherwise the responder would choose a pair and then refuse it.
    EXPECT_TRUE(LPCFG::lpCheckIke1IPsecTrSel(f, r, peer.idref(), sel, false));
}

// This lookup may rewrite the proposal: the selectors and the transport flag go in as the peer
// sent them and come back as the responder goes on with them.
TEST_F(Responder, Ike2FilterAndIPsecRule) {
    const uint32_t eth0 = 0xC0000264u, nat = 0xC6336409u;  // 198.51.100.9
    server.leases[fqdn("client.example").idref()] = 0x0A090907u;
    const IkeSingleTrSel any = sel(2, 0, 0, 0xFFFFFFFFu);
    const IkeSingleTrSel me = sel(1, 0, eth0, 0);
    const struct {
        const char* what;
        const char* rule;
        const char* peer;
        uint32_t remoteEnd;  // the IKE SA's remote address
        // Any address on both sides is not matched filter by filter: for k_a the choice is
        // f_after, which leads to its rule r_a, and not f_pass in front of it, which would end an
        // ordinary search.
        IkeTrSel sel;
        // r_b has tunnels and does not allow transport mode, which also costs a second search. r_a
        // has no tunnels, so the flag stays and one search is enough. A lease inside the proposed
        // range clears the flag within a single search.
        bool transport;
        // 1 is a refusal. 2 is given where the first selectors of both sides are specific, 4 for
        // the other matches. TCP without a port, printed as tcp:0, is not specific and gets 4.
        uint32_t answer;
        const char* filter;
        const char* ipsec;
        bool transportAfter;
        const char* selAfter;
        size_t searches;     // traces written
        const char* result;  // the last trace's end
    } cases[] = {
        {"MS any with a lease", "k_pool", "client.example", nat, trsel({any}, {any}), false, 4,
         "f_clients(ikecfg_serv)", "r_pool", false, "10.9.9.7 -> 0.0.0.0-255.255.255.255", 1,
         "Searching filter for MS any selector: filter found: f_clients(ikecfg_serv)->r_pool, selector: 10.9.9.7 -> "
         "0.0.0.0-255.255.255.255"},
        {"MS any without a lease: the filter's traffic", "k_a", "peer.example", nat, trsel({any}, {any}), false, 4,
         "f_after", "r_a", false, "10.5.0.0-10.5.255.255 -> 0.0.0.0-255.255.255.255", 1,
         "Searching filter for MS any selector: filter found: f_after->r_a, selector: 10.5.0.0-10.5.255.255 -> "
         "0.0.0.0-255.255.255.255"},
        {"MS any under a vanished rule", "k_gone", "peer.example", nat, trsel({any}, {any}), false, 1, nullptr, nullptr,
         false, "0.0.0.0-255.255.255.255 -> 0.0.0.0-255.255.255.255", 1,
         "Searching filter for MS any selector: filter not found: the rule was invalidated after the reload LSP"},
        {"the client shape", "k_a", "peer.example", nat, trsel({sel(1, 0, 0x0A070009u, 0), any}, {any}), false, 4,
         "f_other", "r_b", false, "10.7.0.9, 10.7.0.9 -> 0.0.0.0-255.255.255.255", 1,
         "ok, rule: f_other->r_b filter found: f_other->r_b"},
        {"transport behind NAT: tunnel mode with the peer's addresses", "k_a", "peer.example", nat,
         trsel({sel(1, 0, 0x0A070009u, 0)}, {me}), true, 4, "f_other", "r_b", false, "10.7.0.9 -> 192.0.2.100", 2,
         "ok, rule: f_other->r_b filter found: f_other->r_b"},
        {"transport refused by the rule: tunnel mode", "k_a", "peer.example", 0x0A070009u,
         trsel({sel(1, 0, 0x0A070009u, 0)}, {me}), true, 4, "f_other", "r_b", false, "10.7.0.9 -> 192.0.2.100", 2,
         "ok, rule: f_other->r_b filter found: f_other->r_b"},
        {"transport under a rule without tunnels", "k_a", "peer.example", 0x0A060009u,
         trsel({sel(1, 0, 0x0A060009u, 0)}, {me}), true, 4, "f_two", "r_a", true, "10.6.0.9 -> 192.0.2.100", 1,
         "ok, rule: f_two->r_a filter found: f_two->r_a"},
        {"specific first selectors", "k_b", "peer.example", nat,
         trsel({sel(1, 6, 0x0A060009u, 0, 80, 80), sel(2, 0, 0x0A060000u, 0x0A06FFFFu)},
               {sel(1, 6, eth0, 0, 80, 80), any}),
         false, 2, "f_two", "r_b", false,
         "10.6.0.9:tcp:80, 10.6.0.0-10.6.255.255 -> 192.0.2.100:tcp:80, 0.0.0.0-255.255.255.255", 1,
         "ok, rule: f_two->r_b filter found: f_two->r_b"},
        {"TCP without a port is not specific", "k_b", "peer.example", nat,
         trsel({sel(1, 6, 0x0A060009u, 0), sel(2, 0, 0x0A060000u, 0x0A06FFFFu)}, {sel(1, 6, eth0, 0), any}), false, 4,
         "f_two", "r_b", false, "10.6.0.9:tcp:0, 10.6.0.0-10.6.255.255 -> 192.0.2.100:tcp:0, 0.0.0.0-255.255.255.255",
         1, "ok, rule: f_two->r_b filter found: f_two->r_b"},
        {"a lease inside the proposal clears transport", "k_pool", "client.example", nat,
         trsel({sel(2, 0, 0x0A090900u, 0x0A0909FFu)}, {me}), true, 4, "f_clients(ikecfg_serv)", "r_pool", false,
         "10.9.9.7 -> 192.0.2.100", 1,
         "ok, rule: f_clients(ikecfg_serv)->r_pool filter found: f_clients(ikecfg_serv)->r_pool"},
        {"another client's address", "k_pool", "client.example", nat, trsel({sel(1, 0, 0x0A090908u, 0)}, {me}), false,
         1, nullptr, nullptr, false, "10.9.9.8 -> 192.0.2.100", 1,
         "ok, rule: f_clients(ikecfg_serv)->r_pool, refused: not the peer's leased address 10.9.9.7"},
        {"the pool without a lease", "k_pool", "other.example", nat, trsel({sel(2, 0, 0x0A090901u, 0x0A090932u)}, {me}),
         false, 1, nullptr, nullptr, false, "10.9.9.1-10.9.9.50 -> 192.0.2.100", 1,
         "ok, rule: f_clients(ikecfg_serv)->r_pool, refused: no address leased to the peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IkeTrSel s = c.sel;
        bool transport = c.transport;
        FILTER_ID f(77);
        IPSEC_RULE_ID r(78);
        // The std::string makes this a comparison of text, where two char pointers would be
        // compared by address. k_gone is not in the policy, and its id stands for a rule that a
        // reload removed.
        const IKE_RULE_ID rule = c.rule == std::string("k_gone") ? IKE_RULE_ID(0xFFFFF) : isakmp.at(c.rule);
        EXPECT_EQ(LPCFG::lpGetIke2FilterAndIPsecRule(rule, fqdn(c.peer), eth0, c.remoteEnd, s, transport, f, r, ident),
                  c.answer);
        EXPECT_EQ(f, c.filter ? filter.at(c.filter) : FILTER_ID(77));
        EXPECT_EQ(r, c.ipsec ? ipsec.at(c.ipsec) : IPSEC_RULE_ID(78));
        EXPECT_EQ(transport, c.transportAfter);
        EXPECT_EQ(text(s), c.selAfter);
        const std::vector<std::string> trace = pt::texts_of(log.take(), 361);
        ASSERT_EQ(trace.size(), c.searches);
        // The trace for any address on both sides has no "result: ". There everything after the
        // first ": " is compared, which drops only the head of the message.
        EXPECT_EQ(trace.back().substr(trace.back().rfind("result: ") == std::string::npos
                                          ? trace.back().find(": ") + 2
                                          : trace.back().rfind("result: ") + 8),
                  c.result)
            << trace.back();
    }
}

// What the SA database's callback would store.
struct Rebound {
    std::vector<std::string> calls;
    // A plain function pointer carries no object, so the recorder travels through the void
    // pointer. The ESP section is recorded as well, because it shows which bundle was bound and
    // not just which rule.
    static void cb(const cfg_filter_t& f, const rule_ipsec_t& r, const rule_ipsec_t::cfg_bundle_t& b, void* self) {
        static_cast<Rebound*>(self)->calls.push_back(f.name + "/" + r.name + "/" + b.esp_name);
    }
};

// An existing child SA is matched against the active policy: a filter by selectors and interface,
// then its IPsec rules in order by encapsulation, by IKE rule and by algorithms. The order shows
// in the reasons: in tunnel mode with only k_b in the list, r_a is refused as !tunnel and not for
// its IKE rule.
TEST_F(Responder, RebindingABundle) {
    const uint32_t eth0 = 0xC0000264u;
    const uint32_t cbc = alg.at("AES-CBC-K128"), sha = alg.at("SHA1-HMAC-H96");
    // Only the low byte changes: it holds the key length in bytes, and 32 x 8 = 256.
    const uint32_t cbc256 = (cbc & ~0xFFu) | 32u;  // the same cipher with a 256-bit key
    const IkeSingleTrSel me = sel(1, 0, eth0, 0);
    const IkeTrSel pair = trsel({sel(1, 0, 0x0A060009u, 0)}, {me});
    // Put together at run time, since the names come from the algorithm tables. The one case with
    // a null result takes its text from here.
    const std::string algs = std::string("(!algs, ESP: ") + algnameCipher(cbc256, "Undefined") + " + " +
                             algnameIntegrity(sha, "Undefined") + ")";
    const struct {
        const char* what;
        IkeTrSel sel;
        uint32_t cipher;
        // r_a has no tunnel and fits transport mode only; r_b has a tunnel and no transport
        // setting and fits tunnel mode only. The same pair of selectors therefore binds to either
        // rule, depending on this flag.
        bool transport;
        // One match is enough: of k_c and k_b only the second is the keyman of a rule in f_two,
        // and r_b is bound. An empty list matches no rule, not every rule.
        std::vector<const char*> rules;
        const char* bound;  // the callback's filter/rule/ESP section, or null
        const char* result;
    } cases[] = {
        {"transport: the rule without tunnels",
         pair,
         cbc,
         true,
         {"k_a"},
         "f_two/r_a/esp_a",
         "new rule found: f_two->r_a->(esp_a)"},
        {"tunnel mode: neither",
         pair,
         cbc,
         false,
         {"k_a"},
         nullptr,
         "filter found: f_two, IPsec rule incompatible, tested rules: r_b(!=ike id), r_a(!tunnel)"},
        {"transport under tunnels and NONE",
         pair,
         cbc,
         true,
         {"k_b"},
         nullptr,
         "filter found: f_two, IPsec rule incompatible, tested rules: r_b(!transport), r_a(!=ike id)"},
        {"the rule of the IKE SA's new rule",
         pair,
         cbc,
         false,
         {"k_c", "k_b"},
         "f_two/r_b/esp_b",
         "new rule found: f_two->r_b->(esp_b)"},
        {"algorithms no bundle holds", pair, cbc256, false, {"k_b"}, nullptr, nullptr},
        {"a PASS filter",
         trsel({sel(1, 0, 0x0A050009u, 0)}, {me}),
         cbc,
         false,
         {"k_a"},
         nullptr,
         "not ipsec filter found: f_pass"},
        {"no filter", trsel({sel(1, 0, 0x0B000009u, 0)}, {me}), cbc, false, {"k_a"}, nullptr, "filter not found"},
        {"an empty list accepts no rule",
         pair,
         cbc,
         true,
         {},
         nullptr,
         "filter found: f_two, IPsec rule incompatible, tested rules: r_b(!transport), r_a(!=ike id)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<IKE_RULE_ID> rules;
        for (const char* r : c.rules) rules.push_back(isakmp.at(r));
        Rebound rebound;
        EXPECT_EQ(LPCFG::lpRebindIPsecSaRule(c.sel, 0, c.cipher, sha, 0, c.transport, eth0, rules, Rebound::cb,
                                             &rebound, ident),
                  c.bound != nullptr);
        // The callback runs once on success and not at all on a refusal, so a failed call rebinds
        // nothing.
        EXPECT_EQ(rebound.calls, c.bound ? std::vector<std::string>{c.bound} : std::vector<std::string>{});
        const std::vector<std::string> trace = pt::texts_of(log.take(), 361);
        ASSERT_EQ(trace.size(), 1u) << "written whatever the verbose mode";
        const std::string result =
            c.result ? c.result
                     : "filter found: f_two, IPsec rule incompatible, tested rules: r_b" + algs + ", r_a(!tunnel)";
        EXPECT_EQ(trace[0].substr(trace[0].find("result: ") + 8), result) << trace[0];
    }
    // The first pair stands for a set with a specific packet and networks on
    // both sides; with networks on one side only the whole set is matched.
    const IkeTrSel both = trsel({sel(1, 6, 0x0A060009u, 0, 80, 80), sel(2, 0, 0x0A060000u, 0x0A06FFFFu)},
                                {sel(1, 6, eth0, 0, 1234, 1234), sel(2, 0, 0, 0xFFFFFFFFu)});
    const IkeTrSel oneSide = trsel({sel(1, 6, 0x0A060009u, 0, 80, 80), sel(2, 0, 0x0A060000u, 0x0A06FFFFu)}, {me});
    Rebound rebound;
    std::vector<IKE_RULE_ID> rules{isakmp.at("k_b")};
    EXPECT_TRUE(LPCFG::lpRebindIPsecSaRule(both, 0, cbc, sha, 0, false, eth0, rules, Rebound::cb, &rebound, ident));
    EXPECT_TRUE(LPCFG::lpRebindIPsecSaRule(oneSide, 0, cbc, sha, 0, false, eth0, rules, Rebound::cb, &rebound, ident));
    const std::vector<std::string> trace = pt::texts_of(log.take(), 361);
    ASSERT_EQ(trace.size(), 2u);
    // eth0 is no interface of this policy (only eth1 is named).
    EXPECT_EQ(trace[0].substr(0, trace[0].find(" \\")),
              "LPCFG\tLOG_MSG_LP_CFG_INFO: lpRebindIPsecSaRule: ifid: \?\?\?(-1) 192.0.2.100, selector(1): "
              "remote: 10.6.0.9:tcp:80, local: 192.0.2.100:tcp:1234");
    EXPECT_NE(trace[1].find(", selector: 10.6.0.9:tcp:80, 10.6.0.0-10.6.255.255 -> 192.0.2.100"), std::string::npos)
        << trace[1];
}

// Finds the IKE rules that an existing SA still fits. Each authentication accepting the identity
// is tested for goal, method, address, transforms and leased address, in that order, and the trace
// names the first failure: k_smc is refused as !goal although its address differs too.
TEST_F(Responder, RebindingAnIkeSa) {
    const uint32_t cbc = alg.at("AES-CBC-K128");
    IkeSaInfo base{};
    base.major = 1;
    base.goal = 1;  // IPsec
    // The lease is the peer identity's, not the SA's.
    base.peerIdRef = 0x1122334455667788ull;
    // Unlike peerIdRef on purpose: a lookup by this number would find nothing in server.held, and
    // the cases with an address would then fail.
    base.mySpi = 0x99AABBCCDDEEFF00ull;
    base.localAddress = 0xC0000264u;
    base.localPort = 500;
    base.remotePort = 500;
    // The same pair as in the parameter index: method 2 with algorithm 1 is a preshared key.
    base.peerAuthClass = 2;  // preshared key
    base.peerSigAlg = 1;
    base.cipher = cbc;
    base.hash = alg.at("SHA1");
    base.dhGroup = alg.at("MODP_1024");
    base.logLevel = 3;
    struct Case {
        const char* what;
        const char* peer;
        uint32_t remote;
        uint32_t cipher;
        uint32_t method;
        std::optional<pt::FakeAddressServer::held_t> held;
        // One entry for each authentication that fits, so k_twice is expected twice. In the trace
        // "ok!" marks the first and "ok" the one after it.
        std::vector<const char*> rules;
        const char* trace;   // message 362, after its head
        const char* server;  // the address server's last answer, "" when not asked
    } cases[] = {
        {"the SA's rule; others refused by address and goal",
         "peer.example",
         0xC0000201u,
         cbc,
         2,
         std::nullopt,
         {"k_a"},
         "ok, tested rules: k_a=>a_peer(ok!), k_b=>a_peer(!ipport), k_cert=>a_cert(!auth), k_twice=>a_peer(!ipport), "
         "k_twice=>a_peer2(!ipport), k_smc=>a_peer(!goal)",
         "address not fetched"},
        {"two authentications of one rule",
         "peer.example",
         0xC0000206u,
         cbc,
         2,
         std::nullopt,
         {"k_twice", "k_twice"},
         "ok, tested rules: k_a=>a_peer(!ipport), k_b=>a_peer(!ipport), k_cert=>a_cert(!auth), k_twice=>a_peer(ok!), "
         "k_twice=>a_peer2(ok), "
         "k_smc=>a_peer(!goal)",
         "address not fetched"},
        {"a cipher the transforms no longer hold",
         "peer.example",
         0xC0000201u,
         (cbc & ~0xFFu) | 32u,
         2,
         std::nullopt,
         {},
         "rule not found, tested rules: k_a=>a_peer(!trans), k_b=>a_peer(!ipport), k_cert=>a_cert(!auth), "
         "k_twice=>a_peer(!ipport), k_twice=>a_peer2(!ipport), k_smc=>a_peer(!goal)",
         ""},
        {"another authentication method",
         "peer.example",
         0xC0000201u,
         cbc,
         3,
         std::nullopt,
         {},
         "rule not found, tested rules: k_a=>a_peer(!auth), k_b=>a_peer(!auth), k_cert=>a_cert(!ipport), "
         "k_twice=>a_peer(!auth), "
         "k_twice=>a_peer2(!auth), k_smc=>a_peer(!goal)",
         ""},
        {"an address in use under a rule without a pool",
         "peer.example",
         0xC0000201u,
         cbc,
         2,
         pt::FakeAddressServer::held_t{0x0A090907u, true},
         {},
         "rule not found, tested rules: k_a=>a_peer(!cfg_pool), k_b=>a_peer(!ipport), k_cert=>a_cert(!auth), "
         "k_twice=>a_peer(!ipport), k_twice=>a_peer2(!ipport), k_smc=>a_peer(!goal)",
         "no cfg_pool in rule"},
        {"an address not in use",
         "peer.example",
         0xC0000201u,
         cbc,
         2,
         pt::FakeAddressServer::held_t{0x0A090907u, false},
         {"k_a"},
         "ok, tested rules: k_a=>a_peer(ok!), k_b=>a_peer(!ipport), k_cert=>a_cert(!auth), k_twice=>a_peer(!ipport), "
         "k_twice=>a_peer2(!ipport), k_smc=>a_peer(!goal)",
         "not fetched"},
        {"an address in the rule's pool",
         "client.example",
         0xC0000205u,
         cbc,
         2,
         pt::FakeAddressServer::held_t{0x0A090907u, true},
         {"k_pool"},
         "ok, tested rules: k_pool=>a_client(ok!)",
         "in cfg_pool: 10.9.9.7"},
        {"an address outside the rule's pool",
         "client.example",
         0xC0000205u,
         cbc,
         2,
         pt::FakeAddressServer::held_t{0x0A090A07u, true},
         {},
         "rule not found, tested rules: k_pool=>a_client(!cfg_pool)",
         "not in cfg_pool: 10.9.10.7"},
        {"an identity no rule accepts",
         "stranger.example",
         0xC0000201u,
         cbc,
         2,
         std::nullopt,
         {},
         "remote id not found in LSP: (FQDN) \"stranger.example\"",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IkeSaInfo info = base;
        info.remoteAddress = c.remote;
        info.cipher = c.cipher;
        info.peerAuthClass = c.method;
        // The fake server outlives each case. Without clearing, an address held in one case would
        // still be held in the next, and an old trace could pass for a new answer.
        server.held.clear();
        server.traces.clear();
        if (c.held) server.held[info.peerIdRef] = *c.held;
        const IkeId peer = fqdn(c.peer);
        // Method 2 goes through the IKEv1 entry point and method 3 through the IKEv2 one. Both are
        // expected to write the same trace head, lpRebindIkeSaRule.
        std::vector<IKE_RULE_ID> rules;
        (c.method == 2 ? LPCFG::lpRebindIke1SaRule : LPCFG::lpRebindIke2SaRule)(info, IkeIdPtr(), peer.view(), rules);
        std::vector<IKE_RULE_ID> expected;
        for (const char* r : c.rules) expected.push_back(isakmp.at(r));
        EXPECT_EQ(rules, expected);
        const std::vector<std::string> trace = pt::texts_of(log.take(), 362);
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0], std::string("LPCFG\tLOG_MSG_LP_CFG_INFO: lpRebindIkeSaRule ") + c.trace);
        // An empty expectation says that the server was not asked at all: the pool is tested last,
        // so the question never comes up when every candidate has failed before.
        EXPECT_EQ(server.traces.empty() ? std::string() : server.traces.back(),
                  *c.server ? "[IKECFG_SERVER] ike_cfg_server_ike_rebind_client_addr idref: 1122334455667788, " +
                                  std::string(c.server)
                            : std::string());
    }
}

}  // namespace
