// The rtnetlink requests against the kernel in a namespace of the test, with
// iproute2 telling what the kernel holds.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "kt/support.h"
#include "kt/wait.h"
#include "netns.h"
#include "rri/rri_netlink.h"

namespace {

class NetlinkKernel : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!ns.open(&why)) GTEST_SKIP() << why;
    }
    rt::TestNetns ns;
};

void collect(rri::route_t* r, void* user) { static_cast<std::vector<rri::route_t>*>(user)->push_back(*r); }

std::vector<rri::route_t> dump(std::string* errorOut = nullptr) {
    std::vector<rri::route_t> routes;
    std::string error;
    EXPECT_TRUE(rri::netlink_route_enum_all(collect, &routes, error)) << error;
    EXPECT_TRUE(error.empty()) << error;
    if (errorOut) *errorOut = error;
    return routes;
}

const rri::route_t* find(const std::vector<rri::route_t>& routes, unsigned table, const char* dst, uint32_t mask) {
    for (const rri::route_t& r : routes)
        if (r.table == table && r.dst == rt::ip4(dst) && r.mask == mask) return &r;
    return nullptr;
}

rri::route_t route(unsigned table, uint32_t ifindex, const char* dst, uint32_t mask, const char* gw = nullptr) {
    rri::route_t r;
    r.table = static_cast<uint8_t>(table);
    r.ifindex = ifindex;
    r.dst = rt::ip4(dst);
    r.mask = mask;
    r.gateway = gw ? rt::ip4(gw) : 0;
    return r;
}

TEST_F(NetlinkKernel, DumpGivesEveryTable) {
    ns.ipBatch("route add default via 10.9.0.254 dev " + ns.linkA +
               "\n"
               "route add 10.1.2.3/32 dev " +
               ns.linkA +
               " table 111\n"
               "route add 172.16.0.0/12 via 10.9.0.254 dev " +
               ns.linkA + " table 111 metric 7\n");
    const std::vector<rri::route_t> routes = dump();

    const rri::route_t* def = find(routes, RT_TABLE_MAIN, "0.0.0.0", 0);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->gateway, rt::ip4("10.9.0.254"));
    EXPECT_EQ(def->ifindex, ns.indexA);
    EXPECT_EQ(def->ifname, ns.linkA);
    const rri::route_t* host = find(routes, 111, "10.1.2.3", 0xFFFFFFFFu);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->scope, unsigned(RT_SCOPE_LINK));
    const rri::route_t* net = find(routes, 111, "172.16.0.0", 0xFFF00000u);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->metric, 7u);
    // The local table's route of the interface address, with its source.
    const rri::route_t* local = find(routes, RT_TABLE_LOCAL, "10.9.0.1", 0xFFFFFFFFu);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->rtype, unsigned(RTN_LOCAL));
    EXPECT_EQ(local->localip, rt::ip4("10.9.0.1"));

    // Table 111 as the dump gives it is what ip shows.
    size_t in111 = 0;
    for (const rri::route_t& r : routes) in111 += r.table == 111;
    EXPECT_EQ(in111, ns.routes(111).size());
}

// 2,000 routes do not fit one 16 KiB datagram; the dump reads them all.
TEST_F(NetlinkKernel, LargeTableIsReadWhole) {
    std::string batch;
    for (unsigned i = 0; i < 2000; ++i)
        batch += "route add 10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + ".0/24 dev " +
                 ns.linkA + " table 111\n";
    ns.ipBatch(batch);
    const std::vector<rri::route_t> routes = dump();
    std::set<uint32_t> seen;
    for (const rri::route_t& r : routes)
        if (r.table == 111) seen.insert(r.dst);
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_GT(routes.size() * 60, 16384u);  // more than one small datagram's worth
}

TEST_F(NetlinkKernel, AddDeleteAndRefusal) {
    // Without a gateway: link scope, no gateway.
    rri::route_t r = route(111, ns.indexA, "10.30.0.0", 0xFFFF0000u);
    ASSERT_TRUE(rri::netlink_route_modify(rri::MODIFY_CMD_ADD, &r)) << r.lasterror;
    EXPECT_TRUE(r.lasterror.empty());
    // Through a gateway: universe scope; the mask with holes goes as /24.
    rri::route_t g = route(111, ns.indexA, "10.40.7.0", 0xFF00FF00u, "10.9.0.254");
    ASSERT_TRUE(rri::netlink_route_modify(rri::MODIFY_CMD_ADD, &g)) << g.lasterror;
    EXPECT_EQ(ns.routes(111), (std::vector<std::string>{
                                  "10.30.0.0/16 dev " + ns.linkA + " proto static scope link",
                                  "10.40.7.0/24 via 10.9.0.254 dev " + ns.linkA + " proto static",
                              }));

    // The same add again: the exclusive create is refused with the kernel's text.
    rri::route_t again = route(111, ns.indexA, "10.30.0.0", 0xFFFF0000u);
    EXPECT_FALSE(rri::netlink_route_modify(rri::MODIFY_CMD_ADD, &again));
    EXPECT_EQ(again.lasterror, "received error message: File exists (17)");

    // Delete by table, destination, length, interface and gateway, whatever
    // protocol the kernel's route has.
    ns.ip({"route", "add", "10.50.0.0/16", "via", "10.9.0.254", "dev", ns.linkA, "table", "111", "proto", "boot"});
    rri::route_t b = route(111, ns.indexA, "10.50.0.0", 0xFFFF0000u, "10.9.0.254");
    EXPECT_TRUE(rri::netlink_route_modify(rri::MODIFY_CMD_DEL, &b)) << b.lasterror;
    EXPECT_TRUE(rri::netlink_route_modify(rri::MODIFY_CMD_DEL, &g)) << g.lasterror;
    EXPECT_EQ(ns.routes(111), (std::vector<std::string>{"10.30.0.0/16 dev " + ns.linkA + " proto static scope link"}));
    // The delete's scope 0 matches only universe routes: a link-scope route
    // is not found (route injection always adds routes through a gateway).
    EXPECT_FALSE(rri::netlink_route_modify(rri::MODIFY_CMD_DEL, &r));
    EXPECT_EQ(r.lasterror, "received error message: No such process (3)");
}

TEST_F(NetlinkKernel, BestRouteMatchesIpRouteGet) {
    ns.ip({"route", "add", "192.0.2.0/24", "via", "10.9.0.254", "dev", ns.linkA});
    struct Case {
        const char* to;
        const char* gateway;
    };
    for (const Case& c : {Case{"10.9.0.2", nullptr}, Case{"192.0.2.7", "10.9.0.254"}}) {
        rri::route_t r;
        std::string error = "left over";
        ASSERT_TRUE(rri::netlink_get_best_route(rt::ip4(c.to), &r, error)) << error;
        EXPECT_TRUE(error.empty());
        const std::string oracle = ns.ip({"route", "get", c.to});
        EXPECT_NE(oracle.find("dev " + ns.linkA), std::string::npos) << oracle;
        EXPECT_NE(oracle.find("src 10.9.0.1"), std::string::npos) << oracle;
        EXPECT_EQ(r.ifindex, ns.indexA);
        EXPECT_EQ(r.ifname, ns.linkA);
        EXPECT_EQ(r.dst, rt::ip4(c.to));
        EXPECT_EQ(r.mask, 0xFFFFFFFFu);
        EXPECT_EQ(r.localip, rt::ip4("10.9.0.1"));
        EXPECT_EQ(r.gateway, c.gateway ? rt::ip4(c.gateway) : 0u) << c.to;
        if (c.gateway) {
            EXPECT_NE(oracle.find(std::string("via ") + c.gateway), std::string::npos) << oracle;
        }
    }
    // No route: the kernel's error, and false.
    EXPECT_NE(ns.ipStatus({"route", "get", "8.8.8.8"}), 0);
    rri::route_t none;
    std::string error;
    EXPECT_FALSE(rri::netlink_get_best_route(rt::ip4("8.8.8.8"), &none, error));
    EXPECT_EQ(error, "error received: Network is unreachable (101)");
}

// Lookups of one thread share one socket; it belongs to its namespace, an
// unread answer of an earlier request on it is passed over, and a socket gone
// bad is replaced within the same lookup. (Each step asks about an address
// not asked before, whose answer the thread cannot have kept.)
TEST_F(NetlinkKernel, LookupsKeepOneSocketPerThreadAndNamespace) {
    ns.ip({"route", "add", "192.0.2.0/24", "via", "10.9.0.254", "dev", ns.linkA});
    auto lookup = [&](const char* to, uint32_t gateway) {
        rri::route_t r;
        std::string error;
        ASSERT_TRUE(rri::netlink_get_best_route(rt::ip4(to), &r, error)) << error;
        EXPECT_EQ(r.dst, rt::ip4(to));
        EXPECT_EQ(r.gateway, gateway) << to;
        EXPECT_EQ(r.ifname, ns.linkA);
    };
    lookup("10.9.0.2", 0);
    const int kept = rri::netlink_lookup_socket_fd_();
    ASSERT_GE(kept, 0);
    for (int i = 0; i < 3; ++i) lookup("192.0.2.7", rt::ip4("10.9.0.254"));
    EXPECT_EQ(rri::netlink_lookup_socket_fd_(), kept);

    // The answer to a request nobody read waits on the socket.
    uint8_t request[36] = {};
    const uint32_t length = sizeof request, seq = 0x7fff0001, dst = htonl(rt::ip4("192.0.2.7"));
    const uint16_t type = RTM_GETROUTE, flags = NLM_F_REQUEST, attrLength = 8, attrType = RTA_DST;
    memcpy(request, &length, 4);
    memcpy(request + 4, &type, 2);
    memcpy(request + 6, &flags, 2);
    memcpy(request + 8, &seq, 4);
    request[16] = AF_INET;
    request[17] = 32;
    memcpy(request + 28, &attrLength, 2);
    memcpy(request + 30, &attrType, 2);
    memcpy(request + 32, &dst, 4);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ASSERT_EQ(sendto(kept, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel),
              ssize_t(sizeof request));
    uint64_t asked = rri::netlink_lookup_requests_();
    lookup("10.9.0.3", 0);
    EXPECT_EQ(rri::netlink_lookup_requests_(), asked + 1);

    // The descriptor now names a UDP socket: the lookup opens a new one.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    ASSERT_EQ(dup2(udp, kept), kept);
    ::close(udp);
    asked = rri::netlink_lookup_requests_();
    lookup("192.0.2.8", rt::ip4("10.9.0.254"));
    EXPECT_EQ(rri::netlink_lookup_requests_(), asked + 1);
    lookup("10.9.0.4", 0);
    ASSERT_GE(rri::netlink_lookup_socket_fd_(), 0);

    // In another namespace, without the route, the lookup is that namespace's.
    rt::TestNetns other;
    std::string why;
    ASSERT_TRUE(other.open(&why)) << why;
    rri::route_t none;
    std::string error;
    EXPECT_FALSE(rri::netlink_get_best_route(rt::ip4("192.0.2.7"), &none, error));
    EXPECT_EQ(error, "error received: Network is unreachable (101)");
    lookup("10.9.0.2", 0);
}

// A thread keeps the kernel's answers: asked again, it answers from them
// until the namespace announces a change of its routes, rules, addresses or
// links, and then asks the kernel, whose answer may have changed with it;
// it keeps answers again once the namespace has been quiet for a moment.
TEST_F(NetlinkKernel, AnswersAreKeptUntilTheNamespaceChanges) {
    ns.ipBatch("route add 192.0.2.0/24 via 10.9.0.254 dev " + ns.linkA + "\n" +
               "route add 192.0.2.0/24 via 10.9.0.252 dev " + ns.linkA + " table 120\n");
    auto lookup = [&](rri::route_t& r) {
        std::string error;
        return rri::netlink_get_best_route(rt::ip4("192.0.2.7"), &r, error) && error.empty();
    };
    // An answer is kept once the namespace has been quiet for a moment
    // after its last change: the lookups ask the kernel until then.
    auto kept = [&](const char* gateway) {
        return kt::eventually([&] {
            rri::route_t first, again;
            if (!lookup(first) || first.gateway != rt::ip4(gateway)) return false;
            const uint64_t before = rri::netlink_lookup_requests_();
            return lookup(again) && rri::netlink_lookup_requests_() == before && again.gateway == first.gateway &&
                   again.ifname == ns.linkA && again.localip == rt::ip4("10.9.0.1");
        });
    };
    ASSERT_TRUE(kept("10.9.0.254"));
    uint64_t asked = rri::netlink_lookup_requests_();
    for (int i = 0; i < 3; ++i) {
        rri::route_t again;
        ASSERT_TRUE(lookup(again));
        EXPECT_EQ(again.gateway, rt::ip4("10.9.0.254"));
    }
    EXPECT_EQ(rri::netlink_lookup_requests_(), asked) << "the kept answer served";

    struct Change {
        std::vector<std::string> ip;
        const char* gateway;  // the answer after it; none: unroutable
    };
    const Change changes[] = {
        {{"route", "replace", "192.0.2.0/24", "via", "10.9.0.253", "dev", ns.linkA}, "10.9.0.253"},
        {{"rule", "add", "to", "192.0.2.7", "table", "120", "priority", "100"}, "10.9.0.252"},
        {{"rule", "del", "priority", "100"}, "10.9.0.253"},
        {{"route", "add", "198.51.100.0/24", "dev", ns.linkA}, "10.9.0.253"},  // another route: asked again alike
        {{"address", "add", "10.9.0.5/24", "dev", ns.linkA}, "10.9.0.253"},
        {{"link", "set", ns.linkA, "down"}, nullptr},
        {{"link", "set", ns.linkA, "up"}, nullptr},  // its routes went with it
    };
    for (const Change& c : changes) {
        ns.ip(c.ip);
        asked = rri::netlink_lookup_requests_();
        rri::route_t now;
        if (c.gateway == nullptr) {
            EXPECT_FALSE(lookup(now)) << c.ip[0] << " " << c.ip[1];
        } else {
            ASSERT_TRUE(lookup(now)) << c.ip[0] << " " << c.ip[1];
            EXPECT_EQ(now.gateway, rt::ip4(c.gateway)) << c.ip[0] << " " << c.ip[1];
        }
        EXPECT_EQ(rri::netlink_lookup_requests_(), asked + 1) << c.ip[0] << " " << c.ip[1];
        if (c.gateway != nullptr) {
            EXPECT_TRUE(kept(c.gateway)) << c.ip[0] << " " << c.ip[1];
        }
    }
}

// What `ip monitor route` sees of our add and delete: the route as asked,
// and its removal.
TEST_F(NetlinkKernel, MonitorSeesOurChanges) {
    const std::string file = kt::makeTempDir("monitor") + "/routes.txt";
    const kt::CommandResult started = kt::shell("ip -n " + ns.name() + " monitor route > " + file + " 2>&1 & echo $!");
    ASSERT_EQ(started.status, 0);
    const std::string pid = started.output.substr(0, started.output.find('\n'));
    struct Stop {
        std::string pid;
        ~Stop() { kt::run({"kill", pid}); }
    } stop{pid};
    // The monitor is listening once it reports a marker route.
    unsigned marker = 0;
    ASSERT_TRUE(kt::eventually([&] {
        const std::string net = "10.61." + std::to_string(++marker % 250) + ".0/24";
        ns.ipStatus({"route", "replace", net, "dev", ns.linkA, "table", "112"});
        return kt::readFile(file).find("table 112") != std::string::npos;
    }));

    rri::route_t r = route(111, ns.indexA, "10.60.0.0", 0xFFFF0000u, "10.9.0.254");
    ASSERT_TRUE(rri::netlink_route_modify(rri::MODIFY_CMD_ADD, &r)) << r.lasterror;
    ASSERT_TRUE(rri::netlink_route_modify(rri::MODIFY_CMD_DEL, &r)) << r.lasterror;
    const std::string added = "10.60.0.0/16 via 10.9.0.254 dev " + ns.linkA + " table 111 proto static";
    ASSERT_TRUE(kt::eventually([&] { return kt::readFile(file).find("Deleted " + added) != std::string::npos; }))
        << kt::readFile(file);
    const std::string seen = kt::readFile(file);
    const size_t first = seen.find(added);
    EXPECT_LT(first, seen.find("Deleted " + added)) << seen;
}

}  // namespace
