// The read-only queries of the active policy: names, protocol texts and
// levels, IKE log levels, rules exported by name, filters' first rules and
// comments, tunnels and local ports.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_queries.h"
#include "settingstore/server.h"
#include "policy_parse_support.h"

using namespace LPCFG;

namespace {

const time_t kNoon = pt::kParseNoon;

const char* const kPolicy = R"(header h ( )
# The office.
filter f_office ( peer = netobj ( ip = 10.1.0.0/16 ) rules = (r_bundles), (r_single) )
filter f_pass ( rules = (PASS) )
filter f_tunnels ( rules = (r_tunnels) )
rule_ipsec r_bundles (
    keyman = k_verbose
    bundles = (esp_plain), (ah_first, esp_second)
)
rule_ipsec r_single ( keyman = k_plain tunnel = tunnel ( remote = netip ( ip = 198.51.100.1 ) ) )
rule_ipsec r_tunnels (
    keyman = k_other
    tunnels = tunnel ( remote = netip ( ip = 198.51.100.7 ) local = netip ( ip = 192.0.2.1 ) tos = 16 ),
              tunnel ( df_bit = SET )
)
proto_esp esp_plain ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA1-HMAC-H96 ) log_level = DETAILS )
proto_ah ah_first ( transforms = params_ah ( integrity = SHA1-HMAC-H96 ) log_level = VERBOSE multicore = TRUE )
proto_esp esp_second ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = NONE ) )
rule_isakmp k_verbose ( local = netpeer ( port = 4500 ) keyman = proto_ike ( auth_mm = a transforms = t log_level = VERBOSE ) )
rule_isakmp k_plain ( local = netpeer ( port = 500 ), netpeer ( ip = 192.0.2.1 ) keyman = proto_ike ( auth_mm = a transforms = t ) )
rule_isakmp k_other ( local = netpeer ( port = 4500 ) keyman = proto_ike ( auth_mm = a transforms = t ) )
auth_ike_key a ( secret = s )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 )
)";

using pt::named;

// The ids of the policy made active for one case; the active policy is
// cleared after it.
struct Queries : ::testing::Test {
    void SetUp() override {
        lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, kNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        for (const char* n : {"f_office", "f_pass", "f_tunnels"}) filter[n] = named(policy->filters(), n)->id;
        for (const char* n : {"r_bundles", "r_single", "r_tunnels"}) ipsec[n] = named(policy->ipsec_rules(), n)->id;
        for (const char* n : {"k_verbose", "k_plain", "k_other"}) isakmp[n] = named(policy->isakmp_rules(), n)->id;
        LPCFG::swap(policy, nullptr, nullptr);
    }
    void TearDown() override {
        LPCFG::clearall(0);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
        LPARAMS::server.LOG.LOG_LEVEL.setValue(1);
    }
    std::string diagnostics;
    std::map<std::string, FILTER_ID> filter;
    std::map<std::string, IPSEC_RULE_ID> ipsec;
    std::map<std::string, IKE_RULE_ID> isakmp;
};

// A stand-in of the engine's byte buffer.
struct buffer_t {
    void assign(const void* data, uint16_t length, uint16_t tag) {
        bytes.assign(static_cast<const char*>(data), length);
        word = tag;
        ++assigned;
    }
    std::string bytes = "old";
    uint16_t word = 7;
    int assigned = 0;
};

}  // namespace

TEST_F(Queries, NamesOrUnknown) {
    std::string name;
    lpGetIkeRuleName(isakmp["k_plain"], name);
    EXPECT_EQ(name, "k_plain");
    lpGetIPsecRuleName(ipsec["r_single"], &name);
    EXPECT_EQ(name, "r_single");
    lpGetFilterName(filter["f_pass"], name);
    EXPECT_EQ(name, "f_pass");
    {
        TLogMessage message(361, no_log_ident());
        lpLogFilterName(filter["f_office"], message);
        std::string text;
        message.getText(text);
        EXPECT_EQ(text, "LPCFG\tLOG_MSG_LP_CFG_INFO: f_office");
    }
    lpGetIkeRuleName(IKE_RULE_ID_INVALID, name);
    EXPECT_EQ(name, "unknown");
    lpGetIPsecRuleName(IPSEC_RULE_ID_PMP, &name);
    EXPECT_EQ(name, "unknown") << "no management-protocol rules published";

    // Ids of a replaced policy name nothing.
    const std::string empty = "header h ( )\n";
    LPCFG::swap(lp_cfg_parse_at(empty.data(), empty.size(), nullptr, kNoon), nullptr, nullptr);
    lpGetFilterName(filter["f_pass"], name);
    EXPECT_EQ(name, "unknown");
    lpGetIPsecRuleName(ipsec["r_single"], &name);
    EXPECT_EQ(name, "unknown");
}

TEST_F(Queries, ProtocolOfTheBundleWithExactlyTheSet) {
    struct {
        uint32_t set, protocol;
        bool found;
        const char* text;
        int level;
        bool multicore;
    } cases[] = {
        {LP_PROTO_AH | LP_PROTO_ESP, LP_PROTO_AH, true, "ah_first", 3, true},
        {LP_PROTO_AH | LP_PROTO_ESP, LP_PROTO_ESP, true, "esp_second", 0, false},
        {LP_PROTO_ESP, LP_PROTO_ESP, true, "esp_plain", 2, false},
        {LP_PROTO_ESP, LP_PROTO_AH, false, "undefined", -1, false},  // the set matches, the protocol does not
        {LP_PROTO_AH, LP_PROTO_AH, false, "undefined", -1, false},
        {LP_PROTO_AH | LP_PROTO_ESP, 8, false, "undefined", -1, false},
    };
    for (const auto& c : cases) {
        std::string text = "x";
        __log_level level = {9};
        EXPECT_EQ(lpGetIPsecRuleProto(ipsec["r_bundles"], c.set, c.protocol, &text, &level), c.found);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(level.level, c.level) << c.text;
        EXPECT_EQ(lpIPsecRuleProtoMulticore(ipsec["r_bundles"], c.set, c.protocol), c.multicore) << c.text;
    }
    std::string text;
    EXPECT_FALSE(lpGetIPsecRuleProto(IPSEC_RULE_ID(12345), LP_PROTO_ESP, LP_PROTO_ESP, &text, nullptr));
    EXPECT_EQ(text, "undefined");
}

TEST_F(Queries, IkeLogLevels) {
    LPARAMS::server.LOG.LOG_LEVEL.setValue(2);
    EXPECT_EQ(lpGetLogLevel(IKE_RULE_ID_INVALID), 2);
    EXPECT_EQ(lpGetLogLevel(IKE_RULE_ID(0xFFFFFF00u)), 2) << "a rule that does not exist";
    EXPECT_EQ(lpGetLogLevel(isakmp["k_verbose"]), 3);
    EXPECT_EQ(lpGetLogLevel(isakmp["k_plain"]), -1) << "unset, as stored";
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    EXPECT_EQ(lpGetLogLevel(isakmp["k_plain"]), 3);
    EXPECT_EQ(lpGetLogLevel(IKE_RULE_ID_INVALID), 3);
    EXPECT_TRUE(lpValidIkeRule(IKE_RULE_ID_PMP));
    EXPECT_FALSE(lpValidIkeRule(isakmp["k_plain"]));
}

TEST_F(Queries, RulesTravelByName) {
    buffer_t buffer;
    EXPECT_FALSE(lpSaveIkeRule(buffer, IKE_RULE_ID(0xFFFFFF00u)));
    EXPECT_EQ(buffer.bytes, "old");
    EXPECT_EQ(buffer.assigned, 0);
    ASSERT_TRUE(lpSaveIkeRule(buffer, isakmp["k_other"]));
    EXPECT_EQ(buffer.bytes, "k_other");
    EXPECT_EQ(buffer.word, 0);

    // On "another node": the same text parsed again gives other ids.
    lsp_t* next = lp_cfg_parse_at(kPolicy, strlen(kPolicy), nullptr, kNoon);
    ASSERT_NE(next, nullptr);
    const IKE_RULE_ID there = named(next->isakmp_rules(), "k_other")->id;
    ASSERT_NE(there, isakmp["k_other"]);
    LPCFG::swap(next, nullptr, nullptr);
    IKE_RULE_ID found = IKE_RULE_ID_INVALID;
    ASSERT_TRUE(lpRestoreIkeRule(buffer.bytes.data(), buffer.bytes.size(), found));
    EXPECT_EQ(found, there);
    EXPECT_FALSE(lpRestoreIkeRule("k_othe", 6, found)) << "the whole name, not a prefix";
    EXPECT_FALSE(lpRestoreIkeRule("", 0, found));
}

TEST_F(Queries, FirstRulesAndComments) {
    EXPECT_EQ(filter_get_first_rule_id(filter["f_office"]), ipsec["r_bundles"]);
    EXPECT_EQ(filter_get_first_rule_id(filter["f_pass"]), IPSEC_RULE_ID_INVALID);
    EXPECT_EQ(filter_get_first_rule_id(FILTER_ID(0xFFFFFFF0u)), IPSEC_RULE_ID_INVALID);
    std::string text = "> ";
    EXPECT_EQ(filter_comment_append(filter["f_office"], text), 13u);
    EXPECT_EQ(text, "> # The office.");
    EXPECT_EQ(filter_comment_append(filter["f_pass"], text), 0u);
    EXPECT_EQ(filter_comment_append(FILTER_ID(0xFFFFFFF0u), text), 0u);
    EXPECT_EQ(text, "> # The office.");
}

TEST_F(Queries, TunnelsForAnAddressPair) {
    const uint32_t gw = 0xC0000201u, peer7 = 0xC6336407u, other = 0x0A000001u;
    tunnel_t t = get_rule_ipsec_tunnel(ipsec["r_tunnels"], gw, peer7);
    EXPECT_EQ(t.tos, 16);
    EXPECT_EQ(t.remote.address, peer7);
    t = get_rule_ipsec_tunnel(ipsec["r_tunnels"], other, peer7);  // the first wants gw as local
    EXPECT_EQ(t.df_bit, tunnel_t::SET);
    EXPECT_EQ(t.remote.address, 0u);
    // A single tunnel whatever the addresses; no rule gives the default.
    EXPECT_EQ(get_rule_ipsec_tunnel(ipsec["r_single"], other, other).remote.address, 0xC6336401u);
    t = get_rule_ipsec_tunnel(IPSEC_RULE_ID(0xFFFFFF00u), gw, peer7);
    EXPECT_EQ(t.remote.address, 0u);
    EXPECT_EQ(t.local.address, 0u);
    EXPECT_EQ(t.df_bit, tunnel_t::COPY);
    EXPECT_EQ(t.tos, 0);
    EXPECT_TRUE(t.tos_copy);
}

TEST_F(Queries, LocalPortsOnceAndNeverZero) {
    std::vector<uint16_t> ports;
    get_local_ports_from_all_isakmp_rules(ports);
    EXPECT_EQ(ports, (std::vector<uint16_t>{4500, 500}));
    ports = {500, 7};
    get_local_ports_from_all_isakmp_rules(ports);
    EXPECT_EQ(ports, (std::vector<uint16_t>{500, 7, 4500}));
}

TEST(HexNormalize, OnlyTheLettersAToF) {
    std::string text = std::string("0a1B-cdefgz\xE4") + '\0' + "F";
    lp_cfg_hex_normalize_(text);
    EXPECT_EQ(text, std::string("0A1B-CDEFgz\xE4") + '\0' + "F");
}
