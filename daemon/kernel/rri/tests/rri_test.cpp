// Route injection against the kernel of a test namespace: the SA bundle
// operations, their messages and the one routing table they change, read
// back with `ip route show table 111`.
#include <gtest/gtest.h>

#include <algorithm>

#include "ike/ike_ipsec_encap.h"
#include "ike/ike_types.h"
#include "netns.h"
#include "policy_log.h"
#include "rri/rri.h"
#include "settingstore/server.h"

namespace {

using Lines = std::vector<std::string>;

IkeSingleTrSel sel(uint8_t kind, const char* first, const char* second = "0.0.0.0", uint16_t port = 0) {
    IkeSingleTrSel s;
    s.kind = kind;
    s.first = rt::ip4(first);
    s.second = rt::ip4(second);
    s.portFrom = s.portTo = port;
    return s;
}

// A bundle's selectors: the remote side gets the given ones in order.
IkeTrSel remote(const std::vector<IkeSingleTrSel>& sels) {
    IkeTrSel t;
    t.first[0] = sel(IkeSingleTrSel::SUBNET, "10.9.0.0", "255.255.255.0");
    t.first[1] = sels.at(0);
    for (size_t i = 1; i < sels.size(); ++i) t.further[1].push_back(sels[i]);
    return t;
}

IkeIPsecEncap encap(const char* peer) {
    IkeIPsecEncap e;
    e.mode = 1;
    e.localAddr = rt::ip4("10.9.0.1");
    e.localPort = 500;
    e.remote = IkeIpPort(rt::ip4(peer), 500);
    return e;
}

class RouteInjection : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!ns.open(&why)) GTEST_SKIP() << why;
        // A peer behind a router, and a route of the host's own in table 111.
        ns.ipBatch("route add 192.0.2.0/24 via 10.9.0.254 dev " + ns.linkA +
                   "\n"
                   "route add 172.20.0.0/16 via 10.9.0.254 dev " +
                   ns.linkA + " table 111\n");
        ike.RRI.setValue(true);
        ike.IKECFG_AUTO_ROUTE.setValue(false);
        ike.RRI_TABLE_ID.setValue(111);
        ASSERT_TRUE(rri::init());
        started = true;
        log.take();
    }
    void TearDown() override {
        if (started) rri::fini();
        ike.RRI.setValue(false);
        ike.IKECFG_AUTO_ROUTE.setValue(false);
        ike.RRI_TABLE_ID.setValue(111);
    }

    std::vector<log_msg_id> ids() { return log.ids(); }
    Lines table() { return ns.routes(111); }
    std::string via(const char* net, const char* gw) {
        return std::string(net) + " via " + gw + " dev " + ns.linkA + " proto static";
    }

    rt::TestNetns ns;
    pt::PolicyLog log{3};
    decltype(LPARAMS::server.IKE)& ike = LPARAMS::server.IKE;
    bool started = false;
    const std::string systemRoute = "172.20.0.0/16 via 10.9.0.254 dev ";
};

TEST_F(RouteInjection, TwoBundlesShareOneKernelRoute) {
    const IkeTrSel ts = remote({sel(IkeSingleTrSel::SUBNET, "172.16.0.0", "255.255.0.0")});
    rri::route_list_t* first = rri::manager_route_alloc(encap("192.0.2.7"), ts, no_log_ident());
    rri::route_list_t* second = rri::manager_route_alloc(encap("192.0.2.7"), ts, no_log_ident());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*first, *second);
    const std::vector<log_msg_id> added = ids();
    EXPECT_EQ(std::count(added.begin(), added.end(), 626), 1);
    EXPECT_EQ(std::count(added.begin(), added.end(), 627), 1);
    EXPECT_LT(std::find(added.begin(), added.end(), 626), std::find(added.begin(), added.end(), 627));
    const Lines both{via("172.16.0.0/16", "10.9.0.254"), systemRoute + ns.linkA};
    EXPECT_EQ(table(), both);

    rri::manager_route_free(first, no_log_ident());
    EXPECT_EQ(ids(), (std::vector<log_msg_id>{630}));
    EXPECT_EQ(table(), both);
    rri::manager_route_free(second, no_log_ident());
    EXPECT_EQ(ids(), (std::vector<log_msg_id>{629}));
    EXPECT_EQ(table(), (Lines{systemRoute + ns.linkA}));
}

// Each kind of remote selector, in one bundle: what becomes a route and what
// is passed over with which message.
TEST_F(RouteInjection, SelectorsToRoutes) {
    const IkeTrSel ts = remote({
        sel(IkeSingleTrSel::RANGE, "0.0.0.0", "255.255.255.255"),    // 618
        sel(IkeSingleTrSel::SUBNET, "0.0.0.0", "0.0.0.0"),           // 618
        sel(IkeSingleTrSel::RANGE, "10.0.0.0", "10.0.0.255"),        // a /24
        sel(IkeSingleTrSel::RANGE, "10.0.0.1", "10.0.0.5"),          // 620
        sel(IkeSingleTrSel::SINGLE, "10.9.0.254"),                   // the gateway: 621
        sel(IkeSingleTrSel::SINGLE, "10.7.7.7"),                     // a host route
        sel(IkeSingleTrSel::SUBNET, "10.8.0.0", "255.255.0.0", 80),  // ports: 622, still added
    });
    rri::route_list_t* list = rri::manager_route_alloc(encap("192.0.2.7"), ts, no_log_ident());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 3u);
    std::vector<log_msg_id> got = ids();
    got.erase(std::remove(got.begin(), got.end(), log_msg_id(634)), got.end());  // the tunnel route (info)
    EXPECT_EQ(got, (std::vector<log_msg_id>{618, 618, 626, 620, 621, 626, 622, 626}));
    EXPECT_EQ(table(), (Lines{
                           via("10.0.0.0/24", "10.9.0.254"),
                           "10.7.7.7 via 10.9.0.254 dev " + ns.linkA + " proto static",
                           via("10.8.0.0/16", "10.9.0.254"),
                           systemRoute + ns.linkA,
                       }));
    rri::manager_route_free(list, no_log_ident());
    EXPECT_EQ(table(), (Lines{systemRoute + ns.linkA}));
}

// A peer on an attached network: the peer itself is the gateway, and the
// route has universe scope (ip shows no "scope link").
TEST_F(RouteInjection, PeerOnAttachedNetwork) {
    rri::route_list_t* list = rri::manager_route_alloc(
        encap("10.9.0.2"), remote({sel(IkeSingleTrSel::SUBNET, "172.17.0.0", "255.255.0.0")}), no_log_ident());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(table(), (Lines{via("172.17.0.0/16", "10.9.0.2"), systemRoute + ns.linkA}));
    rri::manager_route_free(list, no_log_ident());
}

TEST_F(RouteInjection, ConfigurationAddressRouteWithoutSelectorRoutes) {
    ike.RRI.setValue(false);
    ike.IKECFG_AUTO_ROUTE.setValue(true);
    rri::route_list_t* list = rri::manager_route_alloc(
        encap("192.0.2.7"), remote({sel(IkeSingleTrSel::SUBNET, "172.16.0.0", "255.255.0.0")}), no_log_ident());
    EXPECT_EQ(list, nullptr);
    list = rri::manager_route_alloc_ikecfg(list, rt::ip4("100.64.0.9"), rt::ip4("10.9.0.1"), rt::ip4("192.0.2.7"),
                                           no_log_ident());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(table(), (Lines{"100.64.0.9 via 10.9.0.254 dev " + ns.linkA + " proto static", systemRoute + ns.linkA}));
    // The local tunnel address is the route's source as the table keeps it.
    std::string record;
    ASSERT_TRUE(rri::getRRI()->findRoute(
        list->at(0),
        [](const rri::route_t& r, void* u) {
            *static_cast<std::string*>(u) = std::to_string(r.localip == rt::ip4("10.9.0.1"));
        },
        &record));
    EXPECT_EQ(record, "1");
    rri::manager_route_free(list, no_log_ident());
    // Off: the list comes back unchanged.
    ike.IKECFG_AUTO_ROUTE.setValue(false);
    EXPECT_EQ(rri::manager_route_alloc_ikecfg(nullptr, rt::ip4("100.64.0.9"), rt::ip4("10.9.0.1"), rt::ip4("192.0.2.7"),
                                              no_log_ident()),
              nullptr);
}

TEST_F(RouteInjection, NoRouteToThePeer) {
    rri::route_list_t* list = rri::manager_route_alloc(
        encap("8.8.8.8"), remote({sel(IkeSingleTrSel::SUBNET, "172.16.0.0", "255.255.0.0")}), no_log_ident());
    EXPECT_EQ(list, nullptr);
    const std::vector<pt::logged_t> logged = log.take();
    const std::vector<std::string> texts = pt::texts_of(logged, 617);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("8.8.8.8. error received: Network is unreachable (101)"), std::string::npos) << texts[0];
    EXPECT_EQ(table(), (Lines{systemRoute + ns.linkA}));
}

// A route equal to one the host already had: refused, kept with refcount 0,
// and the host's route survives the stop.
TEST_F(RouteInjection, SystemRouteIsRefusedAndSurvivesStop) {
    rri::route_list_t* list =
        rri::manager_route_alloc(encap("192.0.2.7"),
                                 remote({sel(IkeSingleTrSel::SUBNET, "172.20.0.0", "255.255.0.0"),
                                         sel(IkeSingleTrSel::SUBNET, "172.21.0.0", "255.255.0.0")}),
                                 no_log_ident());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 1u);
    const std::vector<pt::logged_t> logged = log.take();
    const std::vector<std::string> refused = pt::texts_of(logged, 628);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("subnet: 172.20.0.0/255.255.0.0, gateway: 10.9.0.254"), std::string::npos);
    EXPECT_NE(refused[0].find(", table: 111. received error message: File exists (17)"), std::string::npos)
        << refused[0];

    std::vector<rri::route_handle_t> vpn;
    rri::getRRI()->enumVpnRoutes(vpn);
    ASSERT_EQ(vpn.size(), 2u);
    rri::route_t seen;
    auto copy = [](const rri::route_t& r, void* u) { *static_cast<rri::route_t*>(u) = r; };
    ASSERT_TRUE(rri::getRRI()->findRoute(vpn[0], copy, &seen));
    EXPECT_EQ(seen.dst, rt::ip4("172.20.0.0"));
    EXPECT_EQ(seen.refcount, 0u);
    EXPECT_NE(seen.install_time, 0u);
    EXPECT_EQ(seen.lasterror, "received error message: File exists (17)");

    // Stop with the bundle still holding its route: the injected one goes
    // (632), the host's stays.
    rri::fini();
    started = false;
    const std::vector<log_msg_id> stop = ids();
    EXPECT_EQ(std::count(stop.begin(), stop.end(), 632), 1);
    EXPECT_EQ(std::count(stop.begin(), stop.end(), 633), 0);
    EXPECT_EQ(table(), (Lines{systemRoute + ns.linkA}));
    delete list;  // the table that owned its routes is gone
}

TEST_F(RouteInjection, DoubleFreeAndSystemHandlesAreRefused) {
    rri::RRI* table = rri::getRRI();
    rri::route_t r;
    r.table = 111;
    r.ifindex = ns.indexA;
    r.dst = rt::ip4("172.30.0.0");
    r.mask = 0xFFFF0000u;
    r.gateway = rt::ip4("10.9.0.254");
    const rri::route_handle_t h = table->addRoute(r, no_log_ident());
    ASSERT_NE(h, rri::ROUTE_HANDLE_INVALID);
    EXPECT_TRUE(table->delRoute(h, no_log_ident()));
    EXPECT_FALSE(table->delRoute(h, no_log_ident()));  // gone: the handle names nothing now
    std::vector<rri::route_handle_t> sys;
    table->enumSysRoutes(sys);
    ASSERT_FALSE(sys.empty());
    EXPECT_FALSE(table->delRoute(sys[0], no_log_ident()));
    EXPECT_FALSE(table->findRoute(
        h, [](const rri::route_t&, void*) {}, nullptr));
}

}  // namespace
