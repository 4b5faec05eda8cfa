// The rtnetlink answer parser over hand-made datagrams, and the bytes of the
// change requests.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>

#include <gtest/gtest.h>

#include "netns.h"
#include "rri/rri_netlink.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void put16(Bytes& b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}

// One netlink message appended to a datagram; lengths are filled in by end().
struct Msg {
    Bytes& out;
    size_t start;
    Msg(Bytes& d, uint16_t type, uint32_t seq = 7, uint32_t pid = 99) : out(d), start(d.size()) {
        out.resize(start + 16, 0);
        put16(out, start + 4, type);
        put32(out, start + 8, seq);
        put32(out, start + 12, pid);
    }
    Msg& rtmsg(uint8_t dstLen, uint8_t table, uint8_t protocol = 3, uint8_t scope = 0, uint8_t type = 1) {
        const uint8_t r[12] = {AF_INET, dstLen, 0, 0, table, protocol, scope, type, 0, 0, 0, 0};
        out.insert(out.end(), r, r + 12);
        return *this;
    }
    Msg& attr(uint16_t type, uint32_t value, uint16_t len = 8) {
        const size_t at = out.size();
        out.resize(at + ((len + 3u) & ~3u), 0);
        put16(out, at, len);
        put16(out, at + 2, type);
        if (len >= 8) put32(out, at + 4, value);
        return *this;
    }
    Msg& i32(int32_t v) {
        const size_t at = out.size();
        out.resize(at + 4);
        memcpy(&out[at], &v, 4);
        return *this;
    }
    void end(int delta = 0) { put32(out, start, static_cast<uint32_t>(out.size() - start + delta)); }
};

struct Parsed {
    std::vector<rri::route_t> routes;
    std::string error;
    rri::parse_state_t state;
};

void collect(rri::route_t* r, void* user) { static_cast<Parsed*>(user)->routes.push_back(*r); }

Parsed parse(const Bytes& d, bool withCallback = true, const rri::nl_match_t* match = nullptr) {
    Parsed p;
    rri::route_t scratch;
    rri::rtmsg_parse_to_(d.data(), d.size(), match, withCallback ? collect : nullptr, &p, &scratch, p.error, p.state);
    if (!withCallback && p.state.route) p.routes.push_back(scratch);
    return p;
}

TEST(NetlinkParse, RouteFieldsMasksAndSourceAttributes) {
    Bytes d;
    // Default route: length 0 gives 0.0.0.0/0.0.0.0.
    Msg(d, RTM_NEWROUTE)
        .rtmsg(0, RT_TABLE_MAIN, RTPROT_BOOT)
        .attr(RTA_GATEWAY, htonl(rt::ip4("10.9.0.254")))
        .attr(RTA_OIF, 5)
        .attr(RTA_PRIORITY, 100)
        .end();
    // Host route in table 111 with both sources: the later one wins; an
    // unknown attribute and a short address attribute are passed over.
    Msg(d, RTM_NEWROUTE)
        .rtmsg(32, 111, RTPROT_STATIC, RT_SCOPE_LINK, RTN_UNICAST)
        .attr(RTA_DST, htonl(rt::ip4("10.1.2.3")))
        .attr(RTA_PREFSRC, htonl(rt::ip4("10.9.0.1")))
        .attr(RTA_TABLE, 111)
        .attr(RTA_GATEWAY, 0xFFFFFFFF, 6)
        .attr(RTA_SRC, htonl(rt::ip4("10.9.0.7")))
        .end();
    Msg(d, RTM_NEWROUTE).rtmsg(24, 111).attr(RTA_DST, htonl(rt::ip4("172.16.5.0"))).end();
    Msg(d, NLMSG_DONE).i32(0).end();

    Parsed p = parse(d);
    ASSERT_EQ(p.routes.size(), 3u);
    EXPECT_TRUE(p.state.done);
    EXPECT_TRUE(p.error.empty());
    const rri::route_t& def = p.routes[0];
    EXPECT_EQ(def.dst, 0u);
    EXPECT_EQ(def.mask, 0u);
    EXPECT_EQ(def.gateway, rt::ip4("10.9.0.254"));
    EXPECT_EQ(def.ifindex, 5u);
    EXPECT_EQ(def.metric, 100u);
    EXPECT_EQ(def.table, RT_TABLE_MAIN);
    EXPECT_EQ(def.protocol, unsigned(RTPROT_BOOT));
    EXPECT_EQ(def.nl_pid, 99u);
    const rri::route_t& host = p.routes[1];
    EXPECT_EQ(host.mask, 0xFFFFFFFFu);
    EXPECT_EQ(host.dst, rt::ip4("10.1.2.3"));
    EXPECT_EQ(host.localip, rt::ip4("10.9.0.7"));
    EXPECT_EQ(host.gateway, 0u);
    EXPECT_EQ(host.table, 111);
    EXPECT_EQ(host.scope, unsigned(RT_SCOPE_LINK));
    EXPECT_EQ(host.rtype, unsigned(RTN_UNICAST));
    // Nothing of the route before is left in the next one.
    const rri::route_t& net = p.routes[2];
    EXPECT_EQ(net.mask, 0xFFFFFF00u);
    EXPECT_EQ(net.localip, 0u);
    EXPECT_EQ(net.ifindex, 0u);
    EXPECT_TRUE(net.ifname.empty());
}

TEST(NetlinkParse, WithoutCallbackStopsAtTheFirstRoute) {
    Bytes d;
    Msg(d, RTM_NEWROUTE).rtmsg(32, 254).attr(RTA_DST, htonl(rt::ip4("1.2.3.4"))).end();
    Msg(d, RTM_NEWROUTE).rtmsg(32, 254).attr(RTA_DST, htonl(rt::ip4("5.6.7.8"))).end();
    Parsed p = parse(d, false);
    ASSERT_EQ(p.routes.size(), 1u);
    EXPECT_EQ(p.routes[0].dst, rt::ip4("1.2.3.4"));
}

TEST(NetlinkParse, ErrorsAndForeignMessages) {
    Bytes d;
    Msg(d, RTM_NEWROUTE, 6).rtmsg(32, 254).end();      // another request's answer
    Msg(d, RTM_NEWROUTE, 7, 98).rtmsg(32, 254).end();  // another socket's
    Msg(d, NLMSG_NOOP).end();
    Msg(d, NLMSG_ERROR).i32(-101).end();
    const rri::nl_match_t match{7, 99};
    Parsed p = parse(d, true, &match);
    EXPECT_TRUE(p.routes.empty());
    EXPECT_TRUE(p.state.error);
    EXPECT_TRUE(p.state.done);
    EXPECT_EQ(p.error, "error received: Network is unreachable (101)");
    // Without matching every route counts.
    EXPECT_EQ(parse(d).routes.size(), 2u);
    // A code that cannot be negated is shown, not overflowed.
    Bytes odd;
    Msg(odd, NLMSG_ERROR).i32(INT32_MIN).end();
    EXPECT_EQ(parse(odd).error.substr(0, 16), "error received: ");
    EXPECT_NE(parse(odd).error.find("(2147483647)"), std::string::npos);
}

// Malformed datagrams end the walk at the bad header; what came before stays.
TEST(NetlinkParse, MalformedLengthsEndTheWalk) {
    struct Case {
        const char* what;
        int lengthDelta;  // added to the second message's nlmsg_len
        bool cut;         // the datagram ends inside the second header
        size_t routes;
    };
    const Case cases[] = {
        {"well formed", 0, false, 2},
        {"length past the end", 4, false, 1},
        {"length under a header", -1000, false, 1},
        {"datagram ends inside the header", 0, true, 1},
    };
    for (const Case& c : cases) {
        Bytes d;
        Msg(d, RTM_NEWROUTE).rtmsg(8, 254).attr(RTA_DST, htonl(rt::ip4("10.0.0.0"))).end();
        const size_t second = d.size();
        Msg(d, RTM_NEWROUTE).rtmsg(8, 254).attr(RTA_DST, htonl(rt::ip4("11.0.0.0"))).end();
        if (c.lengthDelta < -100)
            put32(d, second, 15);
        else if (c.lengthDelta)
            put32(d, second, get32(d, second) + c.lengthDelta);
        if (c.cut) d.resize(second + 6);
        EXPECT_EQ(parse(d).routes.size(), c.routes) << c.what;
    }
    // A route message too short for its rtmsg and an attribute running past
    // its message are refused without reading outside the datagram.
    Bytes d;
    Msg(d, RTM_NEWROUTE).end();
    Msg m(d, RTM_NEWROUTE);
    m.rtmsg(32, 254).attr(RTA_DST, htonl(rt::ip4("9.9.9.9")));
    const size_t oif = d.size();
    m.attr(RTA_OIF, 3);
    m.end();
    put16(d, oif, 200);  // claims more than its message holds
    Parsed p = parse(d);
    ASSERT_EQ(p.routes.size(), 1u);
    EXPECT_EQ(p.routes[0].dst, rt::ip4("9.9.9.9"));
    EXPECT_EQ(p.routes[0].ifindex, 0u);
}

TEST(NetlinkRequest, AddAndDeleteForms) {
    rri::route_t r;
    r.table = 111;
    r.ifindex = 4;
    r.dst = rt::ip4("10.20.0.0");
    r.mask = 0xFFFF0000u;
    r.nl_pid = 1234;
    r.metric = 9;  // never sent

    // An add without gateway: link scope, static, unicast, two attributes.
    Bytes add = rri::build_modify_request_(rri::MODIFY_CMD_ADD, &r, 5);
    ASSERT_EQ(add.size(), 44u);
    EXPECT_EQ(get32(add, 0), 44u);
    EXPECT_EQ(add[4], RTM_NEWROUTE);
    EXPECT_EQ(get32(add, 4) >> 16, 0x605u);
    EXPECT_EQ(get32(add, 8), 5u);
    EXPECT_EQ(get32(add, 12), 1234u);
    const Bytes rtm(add.begin() + 16, add.begin() + 28);
    EXPECT_EQ(rtm, (Bytes{AF_INET, 16, 0, 0, 111, RTPROT_STATIC, RT_SCOPE_LINK, RTN_UNICAST, 0, 0, 0, 0}));
    EXPECT_EQ(r.scope, unsigned(RT_SCOPE_LINK));
    EXPECT_EQ(r.protocol, unsigned(RTPROT_STATIC));
    EXPECT_EQ(get32(add, 28), (uint32_t)RTA_DST << 16 | 8);
    EXPECT_EQ(get32(add, 32), htonl(r.dst));
    EXPECT_EQ(get32(add, 36), (uint32_t)RTA_OIF << 16 | 8);
    EXPECT_EQ(get32(add, 40), 4u);

    // With a gateway: universe scope and RTA_GATEWAY last.
    r.gateway = rt::ip4("10.9.0.254");
    add = rri::build_modify_request_(rri::MODIFY_CMD_ADD, &r, 6);
    ASSERT_EQ(add.size(), 52u);
    EXPECT_EQ(add[16 + 6], RT_SCOPE_UNIVERSE);
    EXPECT_EQ(get32(add, 44), (uint32_t)RTA_GATEWAY << 16 | 8);
    EXPECT_EQ(get32(add, 48), htonl(r.gateway));

    // A delete carries only table, length, destination, interface and
    // gateway; protocol, scope and type go as 0 whatever the route holds.
    Bytes del = rri::build_modify_request_(rri::MODIFY_CMD_DEL, &r, 7);
    ASSERT_EQ(del.size(), 52u);
    EXPECT_EQ(del[4], RTM_DELROUTE);
    EXPECT_EQ(get32(del, 4) >> 16, 0x005u);
    const Bytes drtm(del.begin() + 16, del.begin() + 28);
    EXPECT_EQ(drtm, (Bytes{AF_INET, 16, 0, 0, 111, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(NetlinkRequest, DestinationLengthOfMasks) {
    const struct {
        uint32_t mask;
        unsigned len;
    } cases[] = {{0, 0},
                 {0xFFFFFFFFu, 32},
                 {0xFFFFFF00u, 24},
                 {0x80000000u, 1},
                 // Masks with holes: 32 minus the trailing zero bits.
                 {0xFF00FF00u, 24},
                 {0x0000FFF0u, 28},
                 {0x00000001u, 32}};
    for (const auto& c : cases) EXPECT_EQ(rri::mask_to_dst_len_(c.mask), c.len) << std::hex << c.mask;
}

TEST(NetlinkRequest, ErrorText) {
    std::string e = "old";
    rri::error_to_str_(e, "socket read error: ", 11);
    EXPECT_EQ(e, "socket read error: Resource temporarily unavailable (11)");
}

}  // namespace
