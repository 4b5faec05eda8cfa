// Network objects, peers, Ethernet addresses, interface aliases, IPv4
// encapsulations and address pools as the policy text writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/lp_cfg_parse.h"
#include "policy_log.h"
#include "policy_parse_support.h"

using LPCFG::IPRange_t;

namespace {

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

struct range_t {
    uint32_t first, last;
    bool subnet;
    uint32_t mask;
};

std::vector<range_t> ranges_of(const std::vector<IPRange_t>& list) {
    std::vector<range_t> out;
    for (const IPRange_t& r : list) out.push_back({r.first, r.last, r.is_subnet, r.mask});
    return out;
}

bool operator==(const range_t& a, const range_t& b) {
    return a.first == b.first && a.last == b.last && a.subnet == b.subnet && a.mask == b.mask;
}

std::ostream& operator<<(std::ostream& os, const range_t& r) {
    return os << std::hex << r.first << ".." << r.last << (r.subnet ? " subnet " : " ") << r.mask << std::dec;
}

// The diagnostic's message id, from the log (0 when none but 387).
log_msg_id logged_id(pt::PolicyLog& log) {
    log_msg_id id = 0;
    for (const pt::logged_t& l : log.take())
        if (l.id != 387 && id == 0) id = l.id;
    return id;
}

}  // namespace

TEST(NetObj, AddressRanges) {
    struct {
        const char* ip;
        log_msg_id error;
        range_t range;
    } cases[] = {
        {"10.0.0.5", 0, {ip(10, 0, 0, 5), ip(10, 0, 0, 5), false, 0}},
        {"10.0.0.1 .. 10.0.0.5", 0, {ip(10, 0, 0, 1), ip(10, 0, 0, 5), false, 0}},
        {"10.0.0.1..10.0.0.1", 0, {ip(10, 0, 0, 1), ip(10, 0, 0, 1), false, 0}},
        {"10.0.0.9 .. 10.0.0.1", 409, {}},
        {"10.0.0.9 .. 10.0.0", 409, {}},
        {"0.0.0.0/0", 0, {0, 0xFFFFFFFF, true, 0}},
        {"10.0.0.0/32", 0, {ip(10, 0, 0, 0), ip(10, 0, 0, 0), true, 0xFFFFFFFF}},
        {"10.0.0.0/33", 409, {}},
        {"10.0.0.0/", 409, {}},
        {"10.1.2.3/24", 0, {ip(10, 1, 2, 3), ip(10, 1, 2, 255), true, 0xFFFFFF00}},
        {"192.168.1.77/255.255.255.0", 0, {ip(192, 168, 1, 77), ip(192, 168, 1, 255), true, 0xFFFFFF00}},
        {"10.0.0.0/255.0.255.0", 0, {ip(10, 0, 0, 0), ip(10, 255, 0, 255), true, 0xFF00FF00}},  // any mask
        {"10.0.0.0 / 8", 0, {ip(10, 0, 0, 0), ip(10, 255, 255, 255), true, 0xFF000000}},
        {"10.0.0", 409, {}},
        {"host", 409, {}},
    };
    pt::PolicyLog log;
    for (const auto& c : cases) {
        LPCFG::netobj_t obj;
        const pt::parsed_t p =
            pt::parse_value("netobj n ( ip = " + std::string(c.ip) + " )", "n", ___lpcfg_auto_parse__netobj, obj);
        EXPECT_EQ(logged_id(log), c.error) << c.ip;
        if (c.error != 0) {
            EXPECT_FALSE(p.ok) << c.ip;
            continue;
        }
        ASSERT_TRUE(p.ok) << c.ip << ": " << p.diagnostics;
        EXPECT_EQ(ranges_of(obj.ip), std::vector<range_t>{c.range}) << c.ip;
    }
}

TEST(NetObj, ProtocolsPortsAndIcmp) {
    pt::PolicyLog log;
    LPCFG::netobj_t obj;
    ASSERT_TRUE(pt::parse_value("netobj n ( protocol = 6, 17 port = 500, 1000 .. 2000 icmp_type = 8, 0 .. 3 "
                                "icmp_code = 0 ipsec_spi = 4294967295 ipcomp_cpi = 65535 protocol = 1 )",
                                "n", ___lpcfg_auto_parse__netobj, obj)
                    .ok);
    EXPECT_EQ(obj.protocol, (std::vector<uint8_t>{6, 17, 1})) << "a second occurrence appends";
    ASSERT_EQ(obj.port.size(), 2u);
    EXPECT_EQ(obj.port[0].first, 500);
    EXPECT_EQ(obj.port[0].last, 500);
    EXPECT_EQ(obj.port[1].first, 1000);
    EXPECT_EQ(obj.port[1].last, 2000);
    ASSERT_EQ(obj.icmp_type.size(), 2u);
    EXPECT_EQ(obj.icmp_type[0].first, 8);
    EXPECT_EQ(obj.icmp_type[0].last, 8);
    EXPECT_EQ(obj.icmp_type[1].first, 0);
    EXPECT_EQ(obj.icmp_type[1].last, 3);
    EXPECT_EQ(obj.ipsec_spi, (std::vector<uint32_t>{4294967295u}));
    EXPECT_EQ(obj.ipcomp_cpi, (std::vector<uint16_t>{65535}));
    EXPECT_EQ(logged_id(log), 0);

    struct {
        const char* fields;
        log_msg_id id;  // the one message logged; 0 none
        size_t protocols;
    } cases[] = {
        {"protocol = 6, 0, 17", 433, 0},  // 0 means any: the list is emptied, once warned
        {"protocol = 0", 0, 0},          {"protocol = 0, 0", 433, 0}, {"protocol = 256", 414, 0},
        {"port = 70000", 408, 0},        {"port = 10 .. 5", 408, 0},  {"port = ", 408, 0},
        {"icmp_type = 3 .. 1", 414, 0},  {"icmp_code = 300", 414, 0}, {"ipsec_spi = 4294967296", 414, 0},
        {"ipcomp_cpi = 65536", 414, 0},  {"mtu = 1500", 420, 0},
    };
    for (const auto& c : cases) {
        LPCFG::netobj_t o;
        pt::parse_value("netobj n ( " + std::string(c.fields) + " )", "n", ___lpcfg_auto_parse__netobj, o);
        EXPECT_EQ(logged_id(log), c.id) << c.fields;
        EXPECT_EQ(o.protocol.size(), c.protocols) << c.fields;
    }
    LPCFG::netobj_t range;
    const pt::parsed_t bad = pt::parse_value("netobj n ( protocol = 300 )", "n", ___lpcfg_auto_parse__netobj, range);
    EXPECT_NE(bad.diagnostics.find("expected integer value in the range [0..255]"), std::string::npos);
}

TEST(NetObj, PeersAddressesAndEncapsulations) {
    pt::PolicyLog log;
    LPCFG::netpeer_t peer;
    ASSERT_TRUE(pt::parse_value("netpeer p ( port = 500 protocol = 17 )", "p", ___lpcfg_auto_parse__netpeer, peer).ok);
    EXPECT_EQ(peer.address, 0u) << "without ip: any address";
    EXPECT_EQ(peer.port, 500);
    EXPECT_EQ(peer.protocol, 17);
    LPCFG::netip_t netip;
    ASSERT_TRUE(pt::parse_value("netip i ( ip = 203.0.113.5 )", "i", ___lpcfg_auto_parse__netip, netip).ok);
    EXPECT_EQ(netip.address, ip(203, 0, 113, 5));
    LPCFG::ip4_encap_t encap;
    ASSERT_TRUE(pt::parse_value("ip4_encap e ( local = 1.2.3.4 peer = 5.6.7.8 protocol = 47 tos = 16 ttl = 64 )", "e",
                                ___lpcfg_auto_parse__ip4_encap, encap)
                    .ok);
    EXPECT_EQ(encap.local, ip(1, 2, 3, 4));
    EXPECT_EQ(encap.peer, ip(5, 6, 7, 8));
    EXPECT_EQ(encap.protocol, 47);
    EXPECT_EQ(encap.tos, 16);
    EXPECT_EQ(encap.ttl, 64);
    log.take();

    struct {
        std::string text;
        const char* name;
        log_msg_id id;
    } cases[] = {
        {"netpeer p ( port = 65536 )", "p", 408}, {"netpeer p ( ip = 1.2.3.4, 5.6.7.8 )", "p", 399},
        {"netpeer p ( ip = a.b.c.d )", "p", 409}, {"netip i ( ip = 1.2.3 )", "i", 409},
        {"netip i ( port = 1 )", "i", 420},       {"ip4_encap e ( ttl = 300 )", "e", 414},
        {"ip4_encap e ( mtu = 1500 )", "e", 420}, {"netobj e ( )", "e", 396},
    };
    for (const auto& c : cases) {
        LPCFG::netpeer_t p;
        LPCFG::netip_t i;
        LPCFG::ip4_encap_t e;
        if (c.text.compare(0, 7, "netpeer") == 0)
            pt::parse_value(c.text, c.name, ___lpcfg_auto_parse__netpeer, p);
        else if (c.text.compare(0, 5, "netip") == 0)
            pt::parse_value(c.text, c.name, ___lpcfg_auto_parse__netip, i);
        else
            pt::parse_value(c.text, c.name, ___lpcfg_auto_parse__ip4_encap, e);
        EXPECT_EQ(logged_id(log), c.id) << c.text;
    }
}

// An Ethernet address is one word of one- or two-digit hexadecimal groups;
// a malformed one is reported as "hex string expected" at the field.
TEST(NetObj, EthernetAddresses) {
    struct {
        const char* word;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"00:1A:2b:3C:4d:5E", true, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"00-1a-2b-3c-4d-5e", true, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"0:1:a:B:c:D", true, {0x0, 0x1, 0xA, 0xB, 0xC, 0xD}},     // one digit: its value
        {"00:11-22", true, {0x00, 0x11, 0x22, 0xEE, 0xEE, 0xEE}},  // fewer groups: the leading bytes
        {"00:11:22:33:44:55:66", false, {}},
        {"00:11:22:33:44:5g", false, {}},
        {"001:11:22:33:44:55", false, {}},
        {"00::22:33:44:55", false, {}},
        {"00:11:22:33:44:", false, {}},
    };
    pt::PolicyLog log;
    for (const auto& c : cases) {
        LPCFG::macaddr_t mac;
        for (uint8_t& b : mac.bytes) b = 0xEE;
        const std::string text = std::string("efilter e ( eth_peer = ") + c.word + " )";
        const pt::parsed_t p = pt::parse_section(text, "e", [&](cfg::rctx_t& ctx) {
            while (__lpcfg_auto_read_next_field(ctx))
                lp_cfg_read_values(ctx, true, [&](cfg::rctx_t& v) { ___lpcfg_auto_parse__macaddr(v, mac); });
        });
        EXPECT_EQ(p.ok, c.ok) << c.word;
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(mac.bytes, mac.bytes + 6), c.bytes) << c.word;
        } else {
            EXPECT_EQ(p.diagnostics,
                      pt::error_at("1:" + std::to_string(24 + strlen(c.word)), "eth_peer", "efilter", "e") +
                          " hex string expected")
                << c.word;
        }
    }
}

TEST(NetObj, InterfaceAliasesInOrderOfFirstUse) {
    LPCFG::lsp_t policy;
    std::vector<uint32_t> indexes;
    const pt::parsed_t p = pt::parse_section(
        "filter f ( interfaces = eth0, eth1 interfaces = eth0, ETH0 )", "f",
        [&](cfg::rctx_t& ctx) {
            while (__lpcfg_auto_read_next_field(ctx))
                lp_cfg_read_values(ctx, false, [&](cfg::rctx_t& v) {
                    indexes.push_back(99);
                    ___lpcfg_auto_parse__ifalias(v, indexes.back());
                });
        },
        &policy);
    ASSERT_TRUE(p.ok) << p.diagnostics;
    EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 0, 2}));
    EXPECT_EQ(policy.interfaces(), (std::vector<std::string>{"eth0", "eth1", "ETH0"}));
}

TEST(Pool, RangesAndTheirLimits) {
    pt::PolicyLog log;
    LPCFG::cfg_pool_t pool;
    ASSERT_TRUE(pt::parse_value("ip_pool p ( ip = 0.0.0.0 .. 10.0.0.9 ip = 10.1.0.0/16 dns = 8.8.8.8, 1.1.1.1 "
                                "mask = 255.255.0.0 broadcast = 10.1.255.255 dhcp = TRUE )",
                                "p", ___lpcfg_auto_parse__ip_pool, pool)
                    .ok);
    EXPECT_EQ(ranges_of(pool.ip), (std::vector<range_t>{{1, ip(10, 0, 0, 9), false, 0},
                                                        {ip(10, 1, 0, 0), ip(10, 1, 255, 255), true, 0xFFFF0000}}))
        << "0.0.0.0 is raised to 0.0.0.1; two fields, two ranges in field order";
    EXPECT_EQ(pool.dns, (std::vector<uint32_t>{ip(8, 8, 8, 8), ip(1, 1, 1, 1)}));
    EXPECT_EQ(pool.mask, 0xFFFF0000u);
    EXPECT_EQ(pool.broadcast, ip(10, 1, 255, 255));
    EXPECT_TRUE(pool.dhcp);
    EXPECT_EQ(pool.dhcp_server, 0u);
    EXPECT_EQ(logged_id(log), 0);

    struct {
        const char* fields;
        log_msg_id id;
    } cases[] = {
        {"ip = 10.0.0.0/0", 435},  // ends at 255.255.255.255
        {"ip = 0.0.0.0", 435},     // raised to 0.0.0.1, ends at 0
        {"ip = 10.0.0.9 .. 10.0.0.1", 409},
        {"ip = 10.0.0.1, 10.0.0.2", 399},  // one range per field
        {"dns = 8.8.8", 409},
        {"mask = x", 409},
        {"dhcp = 2", 419},
        {"range = 1", 420},
        {"ip = 10.0.0.1 .. 10.0.0.2", 0},
    };
    for (const auto& c : cases) {
        LPCFG::cfg_pool_t p;
        pt::parse_value("ip_pool p ( " + std::string(c.fields) + " )", "p", ___lpcfg_auto_parse__ip_pool, p);
        EXPECT_EQ(logged_id(log), c.id) << c.fields;
    }
}
