// Matching of net objects, filters, tunnels and rules against addresses,
// ports and the engine's traffic selectors.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_tools.h"
#include "policy_parse_support.h"
#include "selectors.h"

using namespace LPCFG;

namespace {

// Builds policy objects by hand or parses them from policy text, then checks what the matching
// functions accept and which selectors they hand back. Addresses are plain numbers with the first
// octet in the top byte, so 0x0A000001 is 10.0.0.1. The early tests look at yes or no answers and
// at the single selectors written through output pointers. The later ones work on selector sets,
// where each side has a first selector and a list of further ones. Each test makes its own
// objects, but steps inside a test often build on the state left by the step before.
IPRange_t range(uint32_t first, uint32_t last, bool subnet = false, uint32_t mask = 0) {
    IPRange_t r;
    r.first = first;
    r.last = last;
    r.is_subnet = subnet;
    r.mask = mask;
    return r;
}

using pt::sel;

using pt::named;

}  // namespace

TEST(Matching, FilterAndTunnelAddresses) {
    cfg_filter_t open;
    EXPECT_TRUE(lp_cfg_filter_check_ip(open, 0x0B000001u, 0x0A000001u));
    cfg_filter_t ten;
    ten.peer.resize(1);
    ten.peer[0].ip = {range(0x0A000000u, 0x0AFFFFFFu, true, 0xFF000000u)};
    EXPECT_FALSE(lp_cfg_filter_check_ip(ten, 0, 0x0B000001u));
    EXPECT_TRUE(lp_cfg_filter_check_ip(ten, 0, 0x0A000001u));
    EXPECT_TRUE(lp_cfg_filter_check_ip(ten, 0x0B000001u, 0)) << "remote 0 is not tested, no local list";
    ten.local.resize(1);
    ten.local[0].ip = {range(0xC0000201u, 0xC0000201u)};
    EXPECT_FALSE(lp_cfg_filter_check_ip(ten, 0xC0000202u, 0x0A000001u));

    tunnel_t t;
    t.remote.address = 0xC6336407u;
    t.local.address = 0xC0000201u;
    const struct {
        uint32_t local, remote;
        bool fits;
    } cases[] = {{0, 0, true}, {0xC0000201u, 0xC6336407u, true}, {0, 0xC6336408u, false}, {0xC0000202u, 0, false}};
    for (const auto& c : cases) EXPECT_EQ(lp_cfg_tunnel_check_ip(t, c.local, c.remote), c.fits);
}

TEST(Matching, RulesByTheirPeersTunnelsAndFilters) {
    // The rules differ in what they pin down. r_tunnel has one tunnel with a fixed remote, while
    // the first of r_allowed's two tunnels names no address. k_fixed names a peer address and no
    // port, k_port a port and no address.
    const std::string text = R"(header h ( )
filter f ( peer = netobj ( ip = 10.0.0.0/8 ) rules = (r_tunnel), (r_allowed), (r_open) )
rule_ipsec r_tunnel ( keyman = k_fixed tunnel = tunnel ( remote = netip ( ip = 198.51.100.7 ) ) )
rule_ipsec r_allowed ( keyman = k_port tunnels = tunnel ( df_bit = SET ), tunnel ( remote = netip ( ip = 198.51.100.9 ) ) transport = ALLOWED )
rule_ipsec r_open ( keyman = k_port )
rule_isakmp k_fixed ( remote = netpeer ( ip = 192.0.2.1 ) keyman = ike )
rule_isakmp k_port ( remote = netpeer ( port = 4500 ) keyman = ike )
proto_ike ike ( auth_mm = auth_ike_key ( secret = s ) transforms = params_ike ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 ) )
)";
    std::string diagnostics;
    std::unique_ptr<lsp_t> policy = pt::parse_policy(text, &diagnostics);
    // Stops the test here on a parse error, with the parser's text, because the lookups below go
    // through the policy pointer.
    ASSERT_NE(policy, nullptr) << diagnostics;
    const rule_ipsec_t* r_tunnel = named(policy->ipsec_rules(), "r_tunnel");
    const rule_ipsec_t* r_allowed = named(policy->ipsec_rules(), "r_allowed");
    const rule_isakmp_t* k_fixed = named(policy->isakmp_rules(), "k_fixed");
    const rule_isakmp_t* k_port = named(policy->isakmp_rules(), "k_port");

    // Tunnel mode: other tunnel addresses refuse, filters are not asked.
    EXPECT_TRUE(lp_cfg_rule_ipsec_check_ip(*r_tunnel, 0, 0xC6336407u));
    EXPECT_FALSE(lp_cfg_rule_ipsec_check_ip(*r_tunnel, 0, 0x0A000001u));
    // r_allowed: its first tunnel takes any address pair.
    EXPECT_TRUE(lp_cfg_rule_ipsec_check_ip(*r_allowed, 0, 0x0B000001u));

    EXPECT_FALSE(lp_cfg_rule_isakmp_check_ip_port(*k_fixed, IkeIpPort(0xC0000202u, 500), IkeIpPort()))
        << "the first remote names an address: refused at once";
    EXPECT_TRUE(lp_cfg_rule_isakmp_check_ip_port(*k_fixed, IkeIpPort(0xC0000201u, 500), IkeIpPort()));
    // The port does not fit: the remote side stays open and the IPsec rules
    // decide with the remote address: r_allowed's first tunnel takes it.
    EXPECT_TRUE(lp_cfg_rule_isakmp_check_ip_port(*k_port, IkeIpPort(0x0B000001u, 500), IkeIpPort()));
    EXPECT_TRUE(lp_cfg_rule_isakmp_check_ip_port(*k_port, IkeIpPort(0x0B000001u, 4500), IkeIpPort()));
}

TEST(Matching, SelectorsAgainstANetObject) {
    netobj_t tcp;
    tcp.protocol = {6};
    tcp.port = {{1000, 2000}};
    // The object allows TCP ports 1000 to 2000. The request 1500 to 1600 lies inside and comes
    // back unchanged; 1500 to 2500 runs past the end and is refused whole, not cut to 2000.
    // Protocol 17 is refused although its ports would fit.
    struct {
        IkeSingleTrSel selector;
        bool icmp_allowed;
        bool fits;
        uint16_t from, to;
    } cases[] = {
        {sel(1, 6, 0x0A000001u, 0, 1500, 1600), false, true, 1500, 1600},
        {sel(1, 6, 0x0A000001u, 0, 1500, 2500), false, false, 0, 0},
        {sel(1, 17, 0x0A000001u, 0, 1500, 1600), false, false, 0, 0},
    };
    for (const auto& c : cases) {
        IkeSingleTrSel out;
        EXPECT_EQ(lp_cfg_netobj_check_ike_packet(tcp, c.icmp_allowed, c.selector, &out), c.fits);
        // The port columns of a refused row mean nothing, so they are not compared.
        if (!c.fits) continue;
        EXPECT_EQ(out.portFrom, c.from);
        EXPECT_EQ(out.portTo, c.to);
        EXPECT_EQ(out.protocol, 6);
    }
    // Without a port list the answer is the full range 0 to 65535, not the port 80 that was asked
    // for.
    tcp.port.clear();
    IkeSingleTrSel out;
    ASSERT_TRUE(lp_cfg_netobj_check_ike_packet(tcp, false, sel(1, 6, 1, 0, 80, 80), &out));
    EXPECT_EQ(out.portFrom, 0);
    EXPECT_EQ(out.portTo, 65535);

    netobj_t icmp;
    icmp.protocol = {1};
    // Naming protocol 1 in the object is not enough: ICMP also needs the caller's flag. Here and
    // below, a null output asks for the verdict alone.
    EXPECT_FALSE(lp_cfg_netobj_check_ike_packet(icmp, false, sel(1, 1, 1, 0), nullptr));
    // For ICMP the port fields carry the type in the high byte and the code in the low one, so
    // 0x0800 is type 8, code 0. The object names no types, and the answer covers 0x0000 to 0xFFFF.
    ASSERT_TRUE(lp_cfg_netobj_check_ike_packet(icmp, true, sel(1, 1, 1, 0, 0x0800, 0x0800), &out));
    EXPECT_EQ(out.portFrom, 0x0000);
    EXPECT_EQ(out.portTo, 0xFFFF);

    netobj_t subnet;
    subnet.ip = {range(0x0A000000u, 0x0A0000FFu, true, 0xFFFFFF00u)};
    // Clears what the ICMP step left in out, so the checks below see only values written by the
    // next call.
    out = IkeSingleTrSel();
    ASSERT_TRUE(lp_cfg_netobj_check_ike_packet(subnet, false, sel(1, 17, 0x0A000005u, 0), &out));
    EXPECT_EQ(out.kind, IkeSingleTrSel::SUBNET);
    EXPECT_EQ(out.first, 0x0A000000u);
    EXPECT_EQ(out.second, 0xFFFFFF00u);
    EXPECT_EQ(out.protocol, 0) << "any protocol";
    EXPECT_TRUE(lp_cfg_netobj_check_ike_packet(subnet, false, sel(3, 0, 0x0A000000u, 0xFFFFFF80u), nullptr));
    EXPECT_FALSE(lp_cfg_netobj_check_ike_packet(subnet, false, sel(3, 0, 0x0A000000u, 0xFFFFFE00u), nullptr));
    EXPECT_FALSE(lp_cfg_netobj_check_ike_packet(subnet, false, sel(2, 0, 0x0A0000F0u, 0x0A000100u), nullptr));
    EXPECT_FALSE(lp_cfg_netobj_check_ike_packet(subnet, false, sel(0, 0, 0x0A000001u, 0), nullptr));
}

TEST(Matching, QuickModeSelectorsAgainstAFilter) {
    cfg_filter_t filter;
    filter.local.resize(1);
    filter.local[0].ip = {range(0xC0000200u, 0xC00002FFu)};
    filter.peer.resize(2);
    filter.peer[0].ip = {range(0x0A000001u, 0x0A000001u)};
    filter.peer[1].ip = {range(0x0A010000u, 0x0A01FFFFu)};
    filter.peer[1].protocol = {1};
    IkeSimpleTrSel pair;
    pair.side[IKE_SIDE_OWN] = sel(1, 1, 0xC0000201u, 0);
    pair.side[IKE_SIDE_PEER] = sel(1, 1, 0x0A010005u, 0);
    IkeSingleTrSel out_local, out_remote;
    EXPECT_FALSE(lp_cfg_filter_check_ike1_ph2_selector(filter, pair, &out_local, &out_remote))
        << "ICMP only for filters with IPsec rules";
    filter.has_ipsec_rules = true;
    ASSERT_TRUE(lp_cfg_filter_check_ike1_ph2_selector(filter, pair, &out_local, &out_remote));
    EXPECT_EQ(out_local.kind, IkeSingleTrSel::RANGE);
    EXPECT_EQ(out_remote.first, 0x0A010000u);
    EXPECT_EQ(out_remote.protocol, 1);
    // The modified local objects replace the local ones.
    filter.local_modified.resize(1);
    filter.local_modified[0].ip = {range(0xC0000300u, 0xC00003FFu)};
    EXPECT_FALSE(lp_cfg_filter_check_ike1_ph2_selector(filter, pair, nullptr, nullptr));
}

TEST(Matching, IdentitiesByKindAndValue) {
    ipsecid_t dn;
    dn.kind = ipsecid_t::NAME_DN;
    dn.text = "CN=branch,O=Example,C=RU";
    IkeIdPtr_wrap_t peer;
    peer.id.type = IKE_ID_DN;
    peer.dn = "CN=branch,O=Example,C=RU";
    EXPECT_TRUE(lp_cfg_ipsecid_check(dn, peer));
    // Names are compared as exact text: a space after a comma, a lower-case attribute name or a
    // missing last part each refuse.
    for (const char* other : {"CN=branch, O=Example, C=RU", "cn=branch,O=Example,C=RU", "CN=branch,O=Example"}) {
        peer.dn = other;
        EXPECT_FALSE(lp_cfg_ipsecid_check(dn, peer)) << other;
    }
    ipsecid_t ip;
    ip.kind = ipsecid_t::NAME_IP;
    ip.value = std::string("\x0a\x01\x02\x03", 4);
    const uint8_t bytes[] = {10, 1, 2, 3};
    IkeIdPtr_wrap_t v4;
    v4.id = IkeIdPtr{4, IKE_ID_IPV4, bytes};
    EXPECT_TRUE(lp_cfg_ipsecid_check(ip, v4));
    // The length takes part in the match: the first three of the four octets are not enough.
    v4.id.length = 3;
    EXPECT_FALSE(lp_cfg_ipsecid_check(ip, v4));
    v4.id = IkeIdPtr{4, IKE_ID_FQDN, bytes};
    EXPECT_FALSE(lp_cfg_ipsecid_check(ip, v4)) << "another kind";
    // With any set, even an empty value fits. The type goes back to IPv4 first, so this covers any
    // value of the same kind, not another kind.
    ip.any = true;
    v4.id.type = IKE_ID_IPV4;
    v4.id.length = 0;
    EXPECT_TRUE(lp_cfg_ipsecid_check(ip, v4));
}

TEST(Matching, AddingSelectorsToASide) {
    const IkeSingleTrSel host = sel(1, 0, 0x0A000005u, 0x0A000005u);
    const IkeSingleTrSel net = sel(2, 0, 0x0A000000u, 0x0A0000FFu);
    IkeTrSel set;
    IkeTrSel_add_(set, IKE_SIDE_OWN, host, false);
    IkeTrSel_add_(set, IKE_SIDE_OWN, net, false);
    EXPECT_EQ(set.first[IKE_SIDE_OWN].kind, IkeSingleTrSel::RANGE) << "the range replaces the host";
    EXPECT_EQ(set.further[IKE_SIDE_OWN].size(), 0u);
    IkeTrSel_add_(set, IKE_SIDE_OWN, host, false);
    EXPECT_EQ(set.further[IKE_SIDE_OWN].size(), 0u) << "held by the range";

    // keep_first: the first selector neither drops nor gets replaced.
    IkeTrSel kept;
    IkeTrSel_add_(kept, IKE_SIDE_PEER, host, true);
    IkeTrSel_add_(kept, IKE_SIDE_PEER, net, true);
    // The repeated host adds no entry, so further still holds just the range.
    IkeTrSel_add_(kept, IKE_SIDE_PEER, host, true);
    EXPECT_EQ(kept.first[IKE_SIDE_PEER].kind, IkeSingleTrSel::SINGLE);
    ASSERT_EQ(kept.further[IKE_SIDE_PEER].size(), 1u);
    EXPECT_EQ(kept.further[IKE_SIDE_PEER].at(0).kind, IkeSingleTrSel::RANGE);
    EXPECT_EQ(kept.first[IKE_SIDE_OWN].kind, IkeSingleTrSel::NONE) << "the other side is untouched";

    // A net object offered: one selector per port range of its one protocol.
    netobj_t web;
    web.ip = {range(0x0A010000u, 0x0A01FFFFu, true, 0xFFFF0000u)};
    web.protocol = {6};
    web.port = {{80, 80}, {443, 443}};
    IkeTrSel offer;
    EXPECT_EQ(lp_cfg_netobj_extend_ike2_trsel(web, sel(0, 6, 0, 0), 0, IKE_SIDE_OWN, offer, false), 0);
    EXPECT_EQ(offer.first[IKE_SIDE_OWN].kind, IkeSingleTrSel::RANGE);
    EXPECT_EQ(offer.first[IKE_SIDE_OWN].second, 0x0A01FFFFu);
    EXPECT_EQ(offer.first[IKE_SIDE_OWN].portFrom, 80);
    ASSERT_EQ(offer.further[IKE_SIDE_OWN].size(), 1u);
    EXPECT_EQ(offer.further[IKE_SIDE_OWN].at(0).portFrom, 443);
    // Asked for UDP, which the object does not allow: any protocol over all its addresses.
    IkeTrSel any;
    lp_cfg_netobj_extend_ike2_trsel(web, sel(0, 17, 0, 0), 0, IKE_SIDE_PEER, any, false);
    EXPECT_EQ(any.first[IKE_SIDE_PEER].protocol, 0);
    EXPECT_EQ(any.first[IKE_SIDE_PEER].portTo, 0);
    EXPECT_EQ(any.further[IKE_SIDE_PEER].size(), 0u);
}

TEST(Matching, IkeV2SelectorSetsAgainstAFilter) {
    cfg_filter_t filter;
    filter.interfaces = {1, 3};
    filter.local.resize(1);
    filter.local[0].ip = {range(0xC0000200u, 0xC00002FFu)};
    IkeTrSel set;
    set.first[IKE_SIDE_OWN] = sel(1, 0, 0x0B000001u, 0);             // does not fit
    set.further[IKE_SIDE_OWN].push_back(sel(1, 0, 0xC0000201u, 0));  // fits
    EXPECT_TRUE(lp_cfg_filter_check_ike2_ph2_full_selector(filter, 3, set));
    EXPECT_FALSE(lp_cfg_filter_check_ike2_ph2_full_selector(filter, 2, set)) << "another interface";
    filter.peer.resize(1);
    filter.peer[0].ip = {range(0x0A000000u, 0x0AFFFFFFu)};
    // Interface 1 is listed and the own side still fits, so the refusal comes from the new peer
    // list.
    EXPECT_FALSE(lp_cfg_filter_check_ike2_ph2_full_selector(filter, 1, set)) << "no remote selector fits";
    set.first[IKE_SIDE_PEER] = sel(2, 0, 0x0A000000u, 0x0A0000FFu);
    EXPECT_TRUE(lp_cfg_filter_check_ike2_ph2_full_selector(filter, 1, set));
}

TEST(Matching, IntersectingAReceivedSelector) {
    netobj_t web;
    web.ip = {range(0x0A010000u, 0x0A01FFFFu, true, 0xFFFF0000u)};
    web.protocol = {6};
    web.port = {{80, 80}, {443, 443}};
    IkeTrSel set;
    const IkeSingleTrSel received = sel(2, 6, 0x0A000000u, 0x0AFFFFFFu, 0, 65535);
    EXPECT_EQ(lp_cfg_netobj_intersect_ike_trsel(web, received, IKE_SIDE_PEER, nullptr, set), 0);
    const IkeSingleTrSel& a = set.first[IKE_SIDE_PEER];
    EXPECT_EQ(a.kind, IkeSingleTrSel::RANGE);
    EXPECT_EQ(a.first, 0x0A010000u);
    EXPECT_EQ(a.second, 0x0A01FFFFu);
    EXPECT_EQ(a.protocol, 6);
    EXPECT_EQ(a.portFrom, 80);
    EXPECT_EQ(a.portTo, 80);
    ASSERT_EQ(set.further[IKE_SIDE_PEER].size(), 1u);
    EXPECT_EQ(set.further[IKE_SIDE_PEER].at(0).portFrom, 443);
    EXPECT_EQ(set.further[IKE_SIDE_PEER].at(0).second, 0x0A01FFFFu);

    // UDP asked of a TCP-only object: nothing; a hint outside the range: nothing.
    IkeTrSel none;
    lp_cfg_netobj_intersect_ike_trsel(web, sel(2, 17, 0x0A000000u, 0x0AFFFFFFu, 0, 65535), IKE_SIDE_PEER, nullptr,
                                      none);
    EXPECT_EQ(none.first[IKE_SIDE_PEER].kind, IkeSingleTrSel::NONE);
    const IkeSingleTrSel outside = sel(1, 0, 0x0A020001u, 0);
    lp_cfg_netobj_intersect_ike_trsel(web, received, IKE_SIDE_PEER, &outside, none);
    EXPECT_EQ(none.first[IKE_SIDE_PEER].kind, IkeSingleTrSel::NONE);

    // An ICMP selector with reversed type bounds stores nothing.
    netobj_t any;
    IkeTrSel icmp;
    lp_cfg_netobj_intersect_ike_trsel(any, sel(1, 1, 0x0A000001u, 0, 0x0800, 0x0300), IKE_SIDE_OWN, nullptr, icmp);
    EXPECT_EQ(icmp.first[IKE_SIDE_OWN].kind, IkeSingleTrSel::NONE);
    // Equal bounds are valid, and the host keeps its single kind because the object does not
    // narrow it.
    lp_cfg_netobj_intersect_ike_trsel(any, sel(1, 1, 0x0A000001u, 0, 0x0800, 0x0800), IKE_SIDE_OWN, nullptr, icmp);
    EXPECT_EQ(icmp.first[IKE_SIDE_OWN].kind, IkeSingleTrSel::SINGLE);
    EXPECT_EQ(icmp.first[IKE_SIDE_OWN].portFrom, 0x0800);
}
