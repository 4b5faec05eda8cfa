// Release of a peer's address when its IKE SA goes, with the trace each
// path leaves, and the decision whether a peer must first be configured.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clustersync/clustersync.h"
#include "server_fixture.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace

class Release : public LeaseStore {};

// Runs one release per case on a fresh store and compares the trace, the recorded calls in their
// order and the state left behind.
TEST_F(Release, EachPathLeavesItsTraceAndItsClusterMessage) {
    struct case_t {
        const char* name;
        bool most_unused;
        // Run before the release under test; the recorder is emptied after it.
        std::function<void()> before;
        // The peer to release, which need not hold a lease: peer 9 is unknown to the store.
        uint64_t released;
        std::string trace_tail;  // after "... idref: <hex>, reason: IKE SA removed"
        // Compared as a whole, so both an extra call and a changed order fail.
        std::vector<std::string> calls;
        // May be empty where there is no state to look at afterwards.
        std::function<void()> after;
    };
    // The order of the calls depends on the setting. With most unused off, the monitor hears of
    // the removal first, even when the lease is then deleted; with it on, a lease whose rule lost
    // its pool is deleted first and the monitor is told after that.
    const case_t cases[] = {
        {"most unused off: the address is free at once, and the monitor counts the lease as removed",
         false,
         [this] { ask(1); },
         1,
         ", found, prefAddr: 10.0.0.1, was fetched from pool (erased)",
         {"mon del 1", "export 1 10.0.0.1"},
         [this] {
             EXPECT_EQ(entry(ip(10, 0, 0, 1)), 0u);
             // With the setting off, nothing ties the address to peer 1, so the next peer gets the
             // first address of the range again.
             EXPECT_EQ(ask(2), ip(10, 0, 0, 1)) << "free for anybody";
         }},
        {"most unused on: the address stays remembered for the peer",
         true,
         [this] { ask(1); },
         1,
         ", found, prefAddr: 10.0.0.1, was fetched from pool",
         {"export 1 10.0.0.1"},
         [this] {
             EXPECT_EQ(entry(ip(10, 0, 0, 1)), 1u);
             const auto l = lease(1);
             EXPECT_FALSE(l->is_fetched);
             EXPECT_EQ(dotted(l->ip), "10.0.0.1") << "kept as the preferred address";
             // The time the loop passes to release(), and the value by which most unused later
             // ranks the address.
             EXPECT_EQ(l->free_time, 2000u);
             EXPECT_EQ(l->mon_status, (uint32_t)released);
             // A free address goes before a remembered one: peer 2 gets .2, and .1 stays available
             // for peer 1 to come back to.
             EXPECT_EQ(ask(2), ip(10, 0, 0, 2));
             EXPECT_EQ(ask(1), ip(10, 0, 0, 1));
         }},
        {"a second release changes nothing and sends the lease again",
         true,
         [this] {
             ask(1);
             // The earlier time must survive the release at 2000. If it were overwritten, a
             // repeated release would make the address look more recently used than it is.
             release(1, 1500);
         },
         1,
         ", found, prefAddr: 10.0.0.1, not fetched from pool",
         {"export 1 10.0.0.1"},
         [this] { EXPECT_EQ(lease(1)->free_time, 1500u) << "the first release's time"; }},
        {"an unknown peer: nothing changes, nothing is sent", true, [] {}, 9, ", params not found", {}, nullptr},
        {"the rule lost its pool: the lease is dropped",
         true,
         [this] {
             ask(1);
             // The lease still names k1, but the release finds no pool there to return the address
             // to.
             drop_pool("k1");
         },
         1,
         ", found, prefAddr: 10.0.0.1, was fetched, no pool",
         {"delete 1", "mon del 1"},
         [this] {
             EXPECT_EQ(lease(1), nullptr);
             EXPECT_EQ(entry(ip(10, 0, 0, 1)), 0u);
         }},
        {"the pool became DHCP under a pool lease: dropped as well",
         false,
         [this] {
             ask(1);
             // The lease keeps a pool address while its rule now has a DHCP pool, and the release
             // treats that like a rule without a pool.
             edit_pool("k1", [](LPCFG::cfg_pool_t& p) { p.dhcp = true; });
         },
         1,
         ", found, prefAddr: 10.0.0.1, was fetched, no pool (erased)",
         {"mon del 1", "delete 1"},
         [this] { EXPECT_EQ(lease(1), nullptr); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Renews policy, store and recorder for each case. The setting is applied after SetUp(),
        // which turns it on.
        TearDown();
        SetUp();
        LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(c.most_unused);
        c.before();
        // The preparation allocates and may release as well. Recorder and log are emptied after
        // it, so that what follows belongs to the release under test.
        neighbours().calls.clear();
        traces();
        release(c.released, 2000);
        EXPECT_EQ(traces(), (std::vector<std::string>{"[IKECFG_SERVER] lpIkeCfgServerReleaseParams idref: " +
                                                      hex(c.released) + ", reason: IKE SA removed" + c.trace_tail}));
        EXPECT_EQ(neighbours().calls, c.calls);
        // Comes last because these checks may query again, which would add calls and traces to the
        // ones just compared.
        if (c.after) c.after();
    }
}

TEST_F(Release, APassiveNodeFollowsTheActiveOne) {
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    // The mode changes after the allocation, so the passive node has a lease it could release and
    // must leave alone.
    neighbours().mode = HA::MODE_PASSIVE;
    neighbours().calls.clear();
    traces();
    release(1, 2000);
    EXPECT_EQ(traces(), (std::vector<std::string>{"[IKECFG_SERVER] lpIkeCfgServerReleaseParams ignored - node is "
                                                  "passive, idref: " +
                                                  hex(1) + ", reason: IKE SA removed"}));
    EXPECT_TRUE(neighbours().calls.empty());
    // Still fetched: the state is expected to change through the active node and not through a
    // local release.
    EXPECT_TRUE(lease(1)->is_fetched);
}

TEST_F(Release, ADhcpLeaseIsReleasedAtItsServerOnce) {
    edit_pool("k1", [](LPCFG::cfg_pool_t& p) {
        p.dhcp = true;
        p.dhcp_server = ip(10, 0, 9, 1);
    });
    CfgQuery q(1, rule("k1"));
    LPCFG::queryGetIkeCfgParams(q);
    ASSERT_TRUE(answer_dhcp(1, ip(10, 1, 0, 20), ip(10, 0, 9, 1)));
    neighbours().calls.clear();
    traces();
    release(1, 2000);
    // A DHCP lease leaves the same words as a pool lease. The difference shows in its status and
    // in the call to the DHCP server.
    EXPECT_EQ(traces(), (std::vector<std::string>{"[IKECFG_SERVER] lpIkeCfgServerReleaseParams idref: " + hex(1) +
                                                  ", reason: IKE SA removed, found, prefAddr: 10.1.0.20, was "
                                                  "fetched from pool"}));
    const auto l = lease(1);
    // The status is dhcp_releasing, where a pool lease would show released.
    EXPECT_EQ(l->mon_status, (uint32_t)dhcp_releasing);
    EXPECT_TRUE(has_dhcp(1)) << "kept for the next request";
    release(1, 2100);
    LPCFG::ike_cfg_server_instance()->clearall();
    EXPECT_EQ(neighbours().of("dhcp release"), (std::vector<std::string>{"dhcp release 1 10.0.9.1 10.1.0.20"}));

    // Asked again after its release, the lease asks the server for its old address.
    neighbours().calls.clear();
    CfgQuery again(2, rule("k1"));
    LPCFG::queryGetIkeCfgParams(again);
    ASSERT_TRUE(answer_dhcp(2, ip(10, 1, 0, 30), ip(10, 0, 9, 1)));
    release(2, 2200);
    neighbours().calls.clear();
    CfgQuery third(2, rule("k1"));
    LPCFG::queryGetIkeCfgParams(third);
    EXPECT_EQ(neighbours().of("dhcp request"), (std::vector<std::string>{"dhcp request 2 10.0.9.1 10.1.0.30"}));
}

class Forcing : public LeaseStore {};

TEST_F(Forcing, TrueUnlessTheSelectorIsTheLeasedAddress) {
    // The range starts at .5, which gives the leased address a value that the selectors below can
    // match or just miss.
    set_range("k1", {ip(10, 0, 0, 5), ip(10, 0, 0, 7)});
    ASSERT_EQ(ask(1), ip(10, 0, 0, 5));
    // The queries are built for the identities they carry. They are not run, so the rule id may be
    // invalid.
    const IkeId holder = CfgQuery(1, IKE_RULE_ID_INVALID).peer;
    const IkeId stranger = CfgQuery(2, IKE_RULE_ID_INVALID).peer;
    // The meaning of second depends on the kind: the last address of a range, the mask of a
    // subnet, and unused for a single address. The first side stays the same in all selectors, so
    // the differing results come from the second.
    auto selector = [](uint8_t kind, uint32_t first, uint32_t second) {
        IkeSimpleTrSel s;
        s.side[0].kind = IkeSingleTrSel::SINGLE;
        s.side[0].first = ip(192, 0, 2, 1);
        s.side[1].kind = kind;
        s.side[1].first = first;
        s.side[1].second = second;
        return s;
    };
    const IkeSimpleTrSel single = selector(IkeSingleTrSel::SINGLE, ip(10, 0, 0, 5), 0);
    const IkeSimpleTrSel narrow = selector(IkeSingleTrSel::RANGE, ip(10, 0, 0, 5), ip(10, 0, 0, 5));
    const IkeSimpleTrSel wide = selector(IkeSingleTrSel::RANGE, ip(10, 0, 0, 0), ip(10, 0, 0, 255));
    // The mask covers the leased address alone, yet the peer must still be configured: a selector
    // in subnet form does not count as the leased address, while a range from .5 to .5 does.
    const IkeSimpleTrSel host = selector(IkeSingleTrSel::SUBNET, ip(10, 0, 0, 5), ip(255, 255, 255, 255));
    const IkeSimpleTrSel other = selector(IkeSingleTrSel::SINGLE, ip(10, 0, 0, 6), 0);
    // False has two causes here: the selector is already the leased address, or the rule has no
    // pool to configure from. Without a pool the selector does not matter.
    struct {
        const char* name;
        const char* rule;
        const IkeId* peer;
        const IkeSimpleTrSel* selector;
        bool result;
    } cases[] = {
        {"a single address equal to the lease", "k1", &holder, &single, false},
        {"a range of just the leased address", "k1", &holder, &narrow, false},
        {"a wider range", "k1", &holder, &wide, true},
        {"the address with a host mask", "k1", &holder, &host, true},
        {"another address", "k1", &holder, &other, true},
        {"no selector, a lease", "k1", &holder, nullptr, true},
        {"no selector, no lease", "k1", &stranger, nullptr, true},
        {"a selector, no lease", "k1", &stranger, &single, true},
        {"no pool", "k3", &holder, &wide, false},
        {"no pool, no selector", "k3", &holder, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LPCFG::lpIkeCfgForceParams(rule(c.rule), *c.peer, c.selector, no_log_ident()), c.result);
    }
    // The one export stems from ask(1) above. Ten decisions in a row must add none.
    EXPECT_TRUE(neighbours().of("export").size() == 1u && neighbours().of("delete").empty()) << "no state changes";

    traces();
    EXPECT_FALSE(LPCFG::lpIkeCfgForceParams(rule("k1"), holder, &single, no_log_ident()));
    const std::vector<std::string> t = traces();
    // Stops the test on another count, because the elements are indexed below. The middle trace is
    // counted but its text is not compared.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "[IKECFG_SERVER] lpIkeCfgForceParams idref: " + hex(1) +
                        ", rule with pool: k1, cfg_pool: 10.0.0.5..10.0.0.7");
    EXPECT_EQ(t[2], "[IKECFG_SERVER] lpIkeCfgForceParams idref: " + hex(1) + ", client already has cfg addr: 10.0.0.5");
    EXPECT_FALSE(LPCFG::lpIkeCfgForceParams(rule("k3"), holder, nullptr, no_log_ident()));
    EXPECT_EQ(traces(), (std::vector<std::string>{"[IKECFG_SERVER] lpIkeCfgForceParams idref: " + hex(1) +
                                                  ", no pool in rule: k3"}));
}
