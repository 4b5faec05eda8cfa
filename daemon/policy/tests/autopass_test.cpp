// The automatic pass selectors for the IKE traffic of autopass ISAKMP rules,
// built from the active policy, the host's local addresses and the IKE ports.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_autopass.h"
#include "policy_fakes.h"
#include "settingstore/server.h"

using namespace LPCFG;

namespace {

// A fixed moment handed to the parser, so that what it makes of a policy does not depend on when
// the tests run.
const time_t kNoon = 1709553600;

typedef std::vector<std::pair<uint32_t, uint32_t>> ranges_t;

// Keeps just the bounds, so a whole list can be compared with ==. The is_subnet and mask marks are
// dropped here and need checks of their own.
ranges_t ranges(const std::vector<IPRange_t>& list) {
    ranges_t out;
    for (const IPRange_t& r : list) out.push_back({r.first, r.last});
    return out;
}

// The ports are expected as ranges of one port each. The check is not fatal: a wider range fails
// the test but still adds its first port to the result.
std::vector<uint16_t> ports(const std::vector<PortRange_t>& list) {
    std::vector<uint16_t> out;
    for (const PortRange_t& r : list) {
        EXPECT_EQ(r.first, r.last);
        out.push_back(r.first);
    }
    return out;
}

IPRange_t range(uint32_t first, uint32_t last, bool subnet = false) {
    IPRange_t r;
    r.first = first;
    r.last = last;
    r.is_subnet = subnet;
    return r;
}

constexpr uint32_t kAll = 0xFFFFFFFFu;

// Activates a policy made of the header's rules list and the body; the
// common IKE settings are appended.
struct Autopass : ::testing::Test {
    // The fatal assertion leaves this helper alone, not the test that called it: after a failed
    // parse the caller goes on, with the failure recorded and the new policy not activated.
    void activate(const std::string& smc, const std::string& body) {
        const std::string text = "header h ( " + smc + " )\n" + body + R"(
proto_ike ike ( auth_mm = auth_ike_key ( secret = s ) transforms = params_ike ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 ) )
)";
        std::string diagnostics;
        lsp_t* policy = lp_cfg_parse_at(text.data(), text.size(), &diagnostics, kNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        LPCFG::swap(policy, nullptr, nullptr);
    }
    // The policy and the two port settings outlive a test.
    // TheHostsAddressesForRulesWithoutLocalEntries expects 500 and 4500 without setting them, so a
    // test that changes a port relies on this reset.
    void TearDown() override {
        LPCFG::clearall(0);
        LPARAMS::server.IKE.IKE_PORT.setValue(500);
        LPARAMS::server.IKE.NATT_PORT.setValue(4500);
    }
    // Remote comes first, local second. Both vectors keep their contents between calls, so a test
    // that calls this twice clears what it looks at.
    bool make() { return lp_cfg_autopass_ike_make_selector(remote, local); }
    std::vector<netobj_t> remote, local;
};

}  // namespace

TEST(AppendNewIp, KeepsTheListSortedAndMerged) {
    struct {
        ranges_t before;
        std::pair<uint32_t, uint32_t> added;
        ranges_t after;
    } cases[] = {
        {{}, {5, 5}, {{5, 5}}},
        {{{10, 20}}, {30, 40}, {{10, 20}, {30, 40}}},
        {{{10, 20}}, {1, 5}, {{1, 5}, {10, 20}}},
        {{{10, 20}}, {21, 21}, {{10, 20}, {21, 21}}},  // adjacent ranges stay apart
        {{{10, 20}, {30, 40}, {50, 60}}, {15, 55}, {{10, 60}}},
        {{{10, 20}, {30, 40}, {50, 60}}, {25, 35}, {{10, 20}, {25, 40}, {50, 60}}},
        {{{10, 20}, {30, 40}}, {0, kAll}, {{0, kAll}}},
        {{{0, kAll}}, {7, 7}, {{0, kAll}}},
        {{{10, 20}}, {20, 20}, {{10, 20}}},
    };
    // Two rows show the merging: 15..55 touches all three ranges and gives 10..60, while 25..35
    // touches only 30..40, which grows to 25..40 and leaves its neighbours alone.
    for (const auto& c : cases) {
        std::vector<IPRange_t> list;
        // The ranges already in the list are marked as subnets and the added one is not; in this
        // loop only the bounds are compared.
        for (const auto& r : c.before) list.push_back(range(r.first, r.second, true));
        append_new_ip(list, range(c.added.first, c.added.second));
        EXPECT_EQ(ranges(list), c.after) << c.added.first << ".." << c.added.second;
    }
    std::vector<IPRange_t> list = {range(10, 20, true)};
    list[0].mask = 0xFFFFFF00u;
    // 5..12 overlaps 10..20, so the entry in place is widened. Had a new entry been put in front,
    // list[0] would carry neither the mark nor the mask.
    append_new_ip(list, range(5, 12));
    EXPECT_TRUE(list[0].is_subnet) << "the range merged into keeps its own marks";
    EXPECT_EQ(list[0].mask, 0xFFFFFF00u);

    std::vector<PortRange_t> port_list;
    // Repeated ports are dropped and the others stay in order of arrival; unlike the addresses
    // they are not sorted, so 7 comes last.
    for (uint16_t p : {4500, 500, 4500, 500, 7}) append_new_port(port_list, p);
    EXPECT_EQ(ports(port_list), (std::vector<uint16_t>{4500, 500, 7}));
}

TEST_F(Autopass, NoAutopassRuleWantsNoPass) {
    activate("smc = k", "rule_isakmp k ( remote = netpeer ( ip = 192.0.2.9 ) keyman = ike )");
    // Two objects go in, so the call has to cut the list to one as well as keep the first one's
    // protocol. The local list starts empty and has to gain its one object.
    remote.resize(2);
    remote[0].protocol = {6};
    EXPECT_FALSE(make());
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].protocol, std::vector<uint8_t>{6}) << "the first object stays";
    ASSERT_EQ(local.size(), 1u);
    EXPECT_TRUE(local[0].ip.empty());
    EXPECT_TRUE(local[0].port.empty());
}

TEST_F(Autopass, OneRuleWithItsOwnPeers) {
    LPARAMS::server.IKE.IKE_PORT.setValue(500);
    // 4600 instead of the usual 4500 shows that the port is read from the setting.
    LPARAMS::server.IKE.NATT_PORT.setValue(4600);
    activate("smc = k",
             "rule_isakmp k ( autopass = TRUE local = netpeer ( ip = 192.0.2.1 port = 500 ) "
             "remote = netpeer ( ip = 198.51.100.7 ) keyman = ike )");
    ASSERT_TRUE(make());
    EXPECT_EQ(ranges(local[0].ip), (ranges_t{{0xC0000201u, 0xC0000201u}}));
    EXPECT_EQ(ports(local[0].port), (std::vector<uint16_t>{500, 4600})) << "IKE_PORT was there already";
    EXPECT_EQ(ranges(remote[0].ip), (ranges_t{{0xC6336407u, 0xC6336407u}}));
    // The two IKE ports go to the local side only; the rule names no remote port, so this list
    // stays empty.
    EXPECT_TRUE(remote[0].port.empty());
    // Protocol 17 is UDP, which carries IKE.
    EXPECT_EQ(local[0].protocol, std::vector<uint8_t>{17});
    EXPECT_EQ(remote[0].protocol, std::vector<uint8_t>{17});
}

TEST_F(Autopass, RemoteAddressesFromRulesTunnelsAndFilters) {
    // k9 and k3 name their peers; k_any names none and takes its IPsec
    // rule's filter peers (no tunnels), which cover both.
    activate("smc = k9, k3",
             R"(filter f ( peer = netobj ( ip = 10.0.0.0/24 ) rules = (r_any) )
rule_ipsec r_any ( keyman = k_any )
rule_isakmp k9 ( autopass = TRUE local = netpeer ( ip = 192.0.2.1 ) remote = netpeer ( ip = 10.0.0.9 ) keyman = ike )
rule_isakmp k3 ( autopass = TRUE local = netpeer ( ip = 192.0.2.1 ) remote = netpeer ( ip = 10.0.0.3 ) keyman = ike )
rule_isakmp k_any ( autopass = TRUE local = netpeer ( ip = 192.0.2.1 ) keyman = ike )
)");
    ASSERT_TRUE(make());
    EXPECT_EQ(ranges(remote[0].ip), (ranges_t{{0x0A000000u, 0x0A0000FFu}}));

    // Before the filter: the two peers in address order.
    std::vector<IPRange_t> list;
    // Added in the order of the header's list, .9 before .3, to show that the result follows the
    // addresses and not the rules.
    append_new_ip(list, range(0x0A000009u, 0x0A000009u));
    append_new_ip(list, range(0x0A000003u, 0x0A000003u));
    EXPECT_EQ(ranges(list), (ranges_t{{0x0A000003u, 0x0A000003u}, {0x0A000009u, 0x0A000009u}}));
}

TEST_F(Autopass, TunnelPeersAndFiltersByTransport) {
    const std::string body = R"(filter f ( peer = netobj ( ip = 10.5.0.1 ) rules = (r) )
rule_ipsec r ( keyman = k tunnel = tunnel ( remote = netip ( ip = 203.0.113.5 ) ) TRANSPORT )
rule_isakmp k ( autopass = TRUE local = netpeer ( ip = 192.0.2.1 ) keyman = ike )
)";
    const std::pair<const char*, ranges_t> cases[] = {
        {"", {{0xCB007105u, 0xCB007105u}}},
        {"transport = PREFERRED", {{0x0A050001u, 0x0A050001u}, {0xCB007105u, 0xCB007105u}}},
        {"transport = ALLOWED", {{0x0A050001u, 0x0A050001u}, {0xCB007105u, 0xCB007105u}}},
    };
    for (const auto& c : cases) {
        std::string text = body;
        // 9 is the length of the placeholder. The replacement is made in a copy, so the body keeps
        // its placeholder for the next case.
        text.replace(text.find("TRANSPORT"), 9, c.first);
        // The header lists no rule: k is reached through filter f and its IPsec rule r.
        activate("", text);
        remote.clear();
        local.clear();
        ASSERT_TRUE(make()) << c.first;
        EXPECT_EQ(ranges(remote[0].ip), c.second) << c.first;
    }
    // One tunnel without a remote address: only the filters' peers.
    std::string text = body;
    // This has to repeat the body's text to the letter, placeholder included; if it were not
    // found, replace() would throw std::out_of_range.
    const std::string tunnel = "tunnel = tunnel ( remote = netip ( ip = 203.0.113.5 ) ) TRANSPORT";
    text.replace(text.find(tunnel), tunnel.size(), "tunnel = tunnel ( tos = 4 )");
    activate("", text);
    remote.clear();
    ASSERT_TRUE(make());
    EXPECT_EQ(ranges(remote[0].ip), (ranges_t{{0x0A050001u, 0x0A050001u}}));
}

TEST_F(Autopass, AllRemoteAddressesTakeNothingMore) {
    // k_all has no IPsec rules and no remote entries: every peer; k_later's
    // address and port are then not added.
    activate("smc = k_all, k_later",
             R"(rule_isakmp k_all ( autopass = TRUE local = netpeer ( ip = 192.0.2.1 ) keyman = ike )
rule_isakmp k_later ( autopass = TRUE local = netpeer ( ip = 192.0.2.1 ) remote = netpeer ( ip = 10.0.0.1 port = 7000 ) keyman = ike )
)");
    ASSERT_TRUE(make());
    EXPECT_EQ(ranges(remote[0].ip), (ranges_t{{0, kAll}}));
    EXPECT_TRUE(remote[0].port.empty());
}

TEST_F(Autopass, TheHostsAddressesForRulesWithoutLocalEntries) {
    // Stands before the call that reads the host's addresses and lasts until the end of the test.
    pt::FakeInterfacesManager interfaces({{0x0A000001u, "eth0"}, {0xC0000201u, "eth1"}});
    activate("smc = k1, k2",
             R"(rule_isakmp k1 ( autopass = TRUE remote = netpeer ( ip = 10.9.0.1 ) keyman = ike )
rule_isakmp k2 ( autopass = TRUE local = netpeer ( port = 4501 ) remote = netpeer ( ip = 10.9.0.2 ) keyman = ike )
)");
    ASSERT_TRUE(make());
    // k1 has no local entry and k2's names only a port, so both take the host's two addresses,
    // which appear once each.
    EXPECT_EQ(ranges(local[0].ip), (ranges_t{{0x0A000001u, 0x0A000001u}, {0xC0000201u, 0xC0000201u}}));
    // The rule's own port comes first, then IKE_PORT and NATT_PORT.
    EXPECT_EQ(ports(local[0].port), (std::vector<uint16_t>{4501, 500, 4500}));
}
