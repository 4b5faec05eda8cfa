// Bridge module 24 over a route table read from a test namespace.
#include <gtest/gtest.h>

#include "cmdlink/stream.h"
#include "netns.h"
#include "policy_log.h"
#include "rri/rri.h"
#include "settingstore/server.h"

namespace {

using Handles = std::vector<rri::route_handle_t>;

// Decoded reply of commands 1 and 3: the handles new to the asking session, then those gone since
// its previous list.
struct Lists {
    Handles created, deleted;
};

class RouteMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!ns.open(&why)) GTEST_SKIP() << why;
        // InjectedListFollowsChanges adds this same destination, mask and table through rri and
        // relies on the route being here already for the kernel to refuse it.
        ns.ip({"route", "add", "172.20.0.0/16", "via", "10.9.0.254", "dev", ns.linkA, "table", "111"});
        LPARAMS::server.IKE.RRI_TABLE_ID.setValue(111);
        ASSERT_TRUE(rri::init());
        // Set only after init succeeded. A skip or a failed assertion leaves SetUp early, yet
        // gtest still runs TearDown, which reads this flag and the listener pointer to know what
        // to undo.
        started = true;
        listener = rri::monitor_listener();
        ASSERT_NE(listener, nullptr);
    }
    void TearDown() override {
        if (listener != nullptr) {
            // Sessions are closed while rri is still up, before fini. Closing has to tolerate a
            // session that never listed anything, and one that ClosedSessionStartsOver has already
            // closed.
            listener->OnCloseSession(&session);
            listener->OnCloseSession(&other);
        }
        if (started) rri::fini();
    }

    // Sends an empty request and decodes created before deleted, the order of the reply. Each call
    // also moves the session's position forward, so calling it twice gives different results.
    Lists list(long command, BridgeSession& s) {
        std::string out;
        EXPECT_TRUE(listener->ExecCommand(s, command, "", out));
        Lists l;
        CommandStreamIn in(out);
        in >> l.created >> l.deleted;
        EXPECT_EQ(in.remaining(), 0u);
        return l;
    }
    rri::route_handle_t add(const char* dst, const char* gw = "10.9.0.254") {
        rri::route_t r;
        r.table = 111;
        r.ifindex = ns.indexA;
        r.ifname = ns.linkA;
        r.dst = rt::ip4(dst);
        r.mask = 0xFFFF0000u;
        r.gateway = rt::ip4(gw);
        return rri::getRRI()->addRoute(r, no_log_ident());
    }

    rt::TestNetns ns;
    pt::PolicyLog log{3};
    bool started = false;
    rri::RRI_CmdListener* listener = nullptr;
    BridgeSession session{new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT};
    BridgeSession other{new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT};
};

TEST_F(RouteMonitor, SystemListOnceThenEmpty) {
    Handles sys;
    rri::getRRI()->enumSysRoutes(sys);
    // Every route of every table the host had, the namespace's own included.
    EXPECT_GE(sys.size(), 4u);
    const Lists first = list(3, session);
    // Vector equality also demands the same order as enumSysRoutes gives.
    EXPECT_EQ(first.created, sys);
    EXPECT_TRUE(first.deleted.empty());
    const Lists second = list(3, session);
    EXPECT_TRUE(second.created.empty());
    EXPECT_TRUE(second.deleted.empty());
    // Another session starts with the full list.
    EXPECT_EQ(list(3, other).created, sys);
}

TEST_F(RouteMonitor, InjectedListFollowsChanges) {
    const rri::route_handle_t a = add("172.16.0.0");
    // This list must come before the delete below: the session has now seen a, so its removal is
    // reported as a deleted handle.
    EXPECT_EQ(list(1, session).created, Handles{a});
    const rri::route_handle_t b = add("172.17.0.0");
    const rri::route_handle_t refused = add("172.20.0.0");  // the host's own: stays listed
    EXPECT_EQ(refused, rri::ROUTE_HANDLE_INVALID);
    ASSERT_TRUE(rri::getRRI()->delRoute(a, no_log_ident()));
    const Lists changes = list(1, session);
    // Fatal on mismatch, because both elements are indexed below. They are b and then the refused
    // route.
    ASSERT_EQ(changes.created.size(), 2u);
    EXPECT_EQ(changes.created[0], b);
    EXPECT_EQ(changes.deleted, Handles{a});
    const Lists none = list(1, session);
    EXPECT_TRUE(none.created.empty() && none.deleted.empty());

    // The refused route's record: refcount 0, the add's time and the
    // kernel's text.
    std::string out;
    std::string request;
    // addRoute returned only the invalid handle for the refused route, so the list is where its
    // real handle comes from.
    CommandStreamOut(request) << changes.created[1];
    ASSERT_TRUE(listener->ExecCommand(session, 2, request, out));
    CommandStreamIn in(out);
    // Types and extraction order have to match the record's layout. localip and metric are not
    // compared but must be read to reach lasterror.
    uint8_t table;
    uint32_t ifindex, dst, mask, gateway, refcount, install_time, localip, protocol, scope, rtype, metric;
    std::string ifname, lasterror;
    in >> table >> ifindex >> ifname >> dst >> mask >> gateway >> refcount >> install_time >> localip >> protocol >>
        scope >> rtype >> metric >> lasterror;
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(table, 111);
    EXPECT_EQ(ifindex, ns.indexA);
    EXPECT_EQ(ifname, ns.linkA);
    EXPECT_EQ(dst, rt::ip4("172.20.0.0"));
    EXPECT_EQ(mask, 0xFFFF0000u);
    EXPECT_EQ(gateway, rt::ip4("10.9.0.254"));
    EXPECT_EQ(refcount, 0u);
    EXPECT_NE(install_time, 0u);
    // The rtnetlink values for a static, universe-scope, unicast route, as expected of one through
    // a gateway.
    EXPECT_EQ(protocol, 4u);
    EXPECT_EQ(scope, 0u);
    EXPECT_EQ(rtype, 1u);
    // 17 is EEXIST: the route added in SetUp holds this destination in table 111.
    EXPECT_EQ(lasterror, "received error message: File exists (17)");
    EXPECT_TRUE(rri::getRRI()->delRoute(b, no_log_ident()));
}

TEST_F(RouteMonitor, ReadRefusals) {
    std::string out, request;
    // A complete handle that names no route gives false and no output, whereas a truncated one
    // throws.
    CommandStreamOut(request) << uint32_t(0xDEAD);
    EXPECT_FALSE(listener->ExecCommand(session, 2, request, out));
    EXPECT_TRUE(out.empty());
    // The explicit length 3 keeps the zero bytes in the string; they are still one byte short of a
    // uint32_t handle.
    try {
        (void)listener->ExecCommand(session, 2, std::string("\x01\x00\x00", 3), out);  // throws
        ADD_FAILURE() << "a short request was read";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "CommandStreamError");
    }
    // Numbers just outside commands 1 to 3 are refused by return value, without an exception.
    EXPECT_FALSE(listener->ExecCommand(session, 4, "", out));
    EXPECT_FALSE(listener->ExecCommand(session, 0, "", out));
}

// A closed session's state is dropped: it lists everything again.
TEST_F(RouteMonitor, ClosedSessionStartsOver) {
    const rri::route_handle_t a = add("172.16.0.0");
    EXPECT_EQ(list(1, session).created, Handles{a});
    listener->OnCloseSession(&session);
    EXPECT_EQ(list(1, session).created, Handles{a});
    EXPECT_TRUE(rri::getRRI()->delRoute(a, no_log_ident()));
}

}  // namespace
