// Allocation for configuration queries: which address a peer gets from the
// first range of its rule's pool, the attributes added, the refusals and
// the DHCP pool cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ike/ike_query.h"
#include "server_fixture.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

// Packs the octets with the first one highest, so integer order is address order and a range can
// be walked by adding one. ip(10, 0, 0, 1) is 0x0A000001. The octets are unsigned, which keeps the
// shift by 24 defined for 255, and each must stay below 256 or it spills into its neighbour.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// One step of a scenario: a query of the peer under the rule (the address it
// must get, 0 none), a release at a time, or a new first range of the rule.
struct step_t {
    enum op_t { ASK, RELEASE, RANGE } op;
    uint64_t peer;
    const char* rule;
    uint32_t a, b;  // ASK: expected address; RELEASE: time; RANGE: first, last
};
// An expected 0 stands for a refused query, because ask() returns 0 when the query received no
// address attribute.
step_t gets(uint64_t peer, uint32_t expected, const char* rule = "k1") {
    return {step_t::ASK, peer, rule, expected, 0};
}
// The rule stays empty because a release names the peer alone. The time must not be 0: release()
// would then leave the clock where it was.
step_t freed(uint64_t peer, uint32_t at) { return {step_t::RELEASE, peer, "", at, 0}; }
// Changes the range in the policy and leaves the leases in the store, so a later step can meet a
// lease whose address lies outside the new range.
step_t pool(uint32_t first, uint32_t last, const char* rule = "k1") { return {step_t::RANGE, 0, rule, first, last}; }

struct scenario_t {
    const char* name;
    // Applied after SetUp(), which turns the setting on for every case.
    bool most_unused;
    std::vector<step_t> steps;
};

}  // namespace

class Allocation : public LeaseStore {};

// Replays each scenario on a fresh store and compares address by address. The expectations depend
// on the order of the steps, since what one peer gets follows from what the earlier ones hold or
// have released.
TEST_F(Allocation, ScenariosGiveTheAddressesOfTheWalk) {
    // The policy gives k1 the range 10.0.0.1..10.0.0.3, so four is out of reach until a scenario
    // widens the range with pool().
    const uint32_t one = ip(10, 0, 0, 1), two = ip(10, 0, 0, 2), three = ip(10, 0, 0, 3), four = ip(10, 0, 0, 4);
    // The third case shows the choice by age: peers 1, 2 and 3 hold .1, .2 and .3, peer 1 leaves
    // at 100 and peer 2 at 50. Peer 4 gets .2, as 50 is older than 100, and peer 1 still finds .1
    // under its name. In the eighth case .2 has passed from peer 1 to peer 2, so peer 1 must take
    // .1, freed by peer 9. In the last case the range ends at the largest 32-bit value, and the
    // fourth peer must be refused, not sent round to 0.0.0.0.
    const scenario_t cases[] = {
        {"three peers in order of request, the fourth gets none",
         true,
         {gets(1, one), gets(2, two), gets(3, three), gets(4, 0)}},
        {"the same peer twice keeps its address", true, {gets(1, one), gets(1, one), gets(2, two)}},
        {"most unused: a new peer takes the address released longest ago; the first peer gets its own back",
         true,
         {gets(1, one), gets(2, two), gets(3, three), freed(1, 100), freed(2, 50), gets(4, two), gets(1, one)}},
        {"most unused: equal release times, no free address: the lower address",
         true,
         {gets(1, one), gets(2, two), gets(3, three), freed(2, 70), freed(3, 70), gets(4, two)}},
        {"most unused: a returning peer gets its address back although free ones remain",
         true,
         {gets(1, one), freed(1, 100), gets(2, two), gets(3, three), gets(1, one)}},
        {"most unused off: a released address is free for anybody",
         false,
         {gets(1, one), gets(2, two), freed(1, 100), gets(3, one), gets(1, three)}},
        {"a preference outside the changed range is dropped: served like a new peer",
         true,
         {pool(ip(10, 0, 0, 5), ip(10, 0, 0, 9)), gets(1, ip(10, 0, 0, 5)), freed(1, 100), pool(one, three),
          gets(1, one)}},
        {"a returning peer whose address went to an allocated lease gets the free one",
         false,
         {pool(one, four), gets(9, one), gets(1, two), gets(3, three), gets(4, four), freed(1, 100), gets(2, two),
          freed(9, 110), gets(1, one)}},
        {"addresses remembered from another pool below the range are never given",
         true,
         {gets(1, one), gets(2, two), freed(1, 100), freed(2, 100), gets(5, ip(10, 0, 0, 5), "k2"),
          gets(6, ip(10, 0, 0, 6), "k2"), gets(7, 0, "k2")}},
        {"a range at the top of the address space",
         true,
         {pool(ip(255, 255, 255, 253), ip(255, 255, 255, 255)), gets(1, ip(255, 255, 255, 253)),
          gets(2, ip(255, 255, 255, 254)), gets(3, ip(255, 255, 255, 255)), gets(4, 0)}},
    };
    for (const scenario_t& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest calls SetUp() once for the whole test, so the loop renews the store by hand.
        // Tearing down first pairs with that call, and the last case is left to gtest's own
        // TearDown(). The pair also checks the store's invariants at the end of each case.
        TearDown();
        SetUp();
        // This has to follow SetUp(), which would overwrite it. The next TearDown() puts the saved
        // value back.
        LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(c.most_unused);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const step_t& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.op) {
                // Both sides are compared as dotted text so that a failure prints addresses
                // instead of large integers. A mismatch does not stop the scenario, so later steps
                // may fail as a consequence of the first one.
                case step_t::ASK: EXPECT_EQ(dotted(this->ask(s.peer, s.rule)), dotted(s.a)); break;
                case step_t::RELEASE: release(s.peer, s.a); break;
                case step_t::RANGE: set_range(s.rule, {s.a, s.b}); break;
            }
        }
    }
}

TEST_F(Allocation, ThePreferenceOfAReturningPeerGoesWhenTheRangeChanged) {
    // The lease left outside the range keeps no entry there: once the lease
    // is dropped, nothing in the address table may still point at it.
    set_range("k1", {ip(10, 0, 0, 5), ip(10, 0, 0, 9)});
    ASSERT_EQ(ask(1), ip(10, 0, 0, 5));
    release(1, 100);
    // entry() gives the idref of the lease an address points to, so the 1 here is peer 1 and not a
    // count.
    EXPECT_EQ(entry(ip(10, 0, 0, 5)), 1u) << "most unused: remembered";
    // The range moves away while peer 1 is still remembered at .5. Its next query must remove that
    // entry and start over at the first address of the new range.
    set_range("k1", {ip(10, 0, 0, 1), ip(10, 0, 0, 3)});
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    EXPECT_EQ(entry(ip(10, 0, 0, 5)), 0u) << "the old address is free again";
    // With the pool gone, the release that follows has nowhere to remember the address, so it
    // removes the lease and its entry together.
    drop_pool("k1");
    release(1, 200);
    ASSERT_EQ(lease(1), nullptr) << "dropped with its pool";
    EXPECT_EQ(entry(ip(10, 0, 0, 1)), 0u);
    // Another pool over the old address: a new peer gets it without meeting
    // the destroyed lease.
    set_range("k2", {ip(10, 0, 0, 5), ip(10, 0, 0, 9)});
    // The walk starts at .5, exactly where a stale entry of peer 1 would be met first.
    EXPECT_EQ(ask(2, "k2"), ip(10, 0, 0, 5));
}

TEST_F(Allocation, PoolExhaustedLogs551AndRefusesWithoutCompleting) {
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    ASSERT_EQ(ask(2), ip(10, 0, 0, 2));
    ASSERT_EQ(ask(3), ip(10, 0, 0, 3));
    // Reading the log empties it, so this discards what the first three queries wrote and leaves
    // the later comparison to the fourth alone.
    texts(LOG_MSG_LP_CANT_ALLOCATE_IKE_CFG);
    neighbours().calls.clear();

    // The query is built here instead of through ask(), which would return just an address and
    // hide the attributes and answers.
    CfgQuery fourth(4, rule("k1"));
    LPCFG::queryGetIkeCfgParams(fourth);
    EXPECT_TRUE(fourth.attributes.empty());
    EXPECT_TRUE(fourth.answers.empty()) << "no done: the exchange sees no attribute";
    EXPECT_EQ(texts(LOG_MSG_LP_CANT_ALLOCATE_IKE_CFG),
              (std::vector<std::string>{"LP\tCan't allocate IKE-CFG IP address from pool(all addresses are busy): "
                                        "10.0.0.1..10.0.0.3, rule: k1, previously given address: absent"}));
    // A refused peer still gets a lease record: the monitor is told of it and the cluster receives
    // it with address 0.0.0.0. It is not marked fetched, so it holds no address.
    const auto l = lease(4);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->mon_status, (uint32_t)no_free_address);
    EXPECT_FALSE(l->is_fetched);
    EXPECT_EQ(neighbours().calls, (std::vector<std::string>{"mon add 4", "export 4 0.0.0.0"}));

    // A peer that held an address before names it in the message.
    release(1, 100);
    ASSERT_EQ(ask(4), ip(10, 0, 0, 1)) << "most unused: the remembered address once nothing is free";
    CfgQuery again(1, rule("k1"));
    LPCFG::queryGetIkeCfgParams(again);
    EXPECT_EQ(texts(LOG_MSG_LP_CANT_ALLOCATE_IKE_CFG),
              (std::vector<std::string>{"LP\tCan't allocate IKE-CFG IP address from pool(all addresses are busy): "
                                        "10.0.0.1..10.0.0.3, rule: k1, previously given address: 10.0.0.1"}));
}

TEST_F(Allocation, NewLeaseRecordAndOneClusterExportPerGrant) {
    // The clock stands still at this value until a test moves it, which makes request_time below
    // exact.
    neighbours().now = 4242;
    CfgQuery first(7, rule("k1"), ip(198, 51, 100, 9));
    LPCFG::queryGetIkeCfgParams(first);
    CfgQuery second(7, rule("k1"));
    LPCFG::queryGetIkeCfgParams(second);
    EXPECT_EQ(second.attributes, first.attributes);
    // The list covers both queries. A repeated query for a held address must give the same
    // attributes without a further monitor or cluster call.
    EXPECT_EQ(neighbours().calls, (std::vector<std::string>{"mon add 7", "export 7 10.0.0.1"}))
        << "the second query changes nothing the cluster needs";
    const auto l = lease(7);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->idref, 7u);
    EXPECT_EQ(dotted(l->ip), "10.0.0.1");
    EXPECT_TRUE(l->is_fetched);
    EXPECT_EQ(l->free_time, 0u);
    EXPECT_EQ(l->request_time, 4242u);
    EXPECT_EQ(l->ikerule, rule("k1"));
    // Read after both queries: the lease must still show the remote address that came with the
    // first one.
    EXPECT_EQ(dotted(l->ike_ip_remote), "198.51.100.9");
    EXPECT_EQ(l->ike_id_remote, "(FQDN) \"peer7.example\"") << "as the engine prints identities";
    EXPECT_EQ(l->mon_status, (uint32_t)pool_allocated);
    EXPECT_EQ(traces().back(),
              "[IKECFG_SERVER] queryGetIkeCfgParams idref: " + hex(7) + ", icfg_addr: 10.0.0.1, rule: k1");
}

TEST_F(Allocation, AttributesInNetworkOrderMaskAndDnsOnlyWhenGiven) {
    CfgQuery full(1, rule("k1"));
    LPCFG::queryGetIkeCfgParams(full);
    // The number before the colon is the attribute: 1 the address, 2 the mask, 3 a DNS server,
    // which is repeated for each server. The order is checked too.
    EXPECT_EQ(full.attributes,
              (std::vector<std::string>{"1:10.0.0.1", "2:255.255.255.0", "3:10.0.0.53", "3:10.0.0.54"}));
    CfgQuery bare(2, rule("k2"));
    LPCFG::queryGetIkeCfgParams(bare);
    EXPECT_EQ(bare.attributes, (std::vector<std::string>{"1:10.0.0.5"})) << "mask 0 and no dns: the address alone";
    EXPECT_TRUE(full.answers.empty() && bare.answers.empty()) << "the pool path does not complete the query";
}

TEST_F(Allocation, RefusalsAndTheDhcpPoolCases) {
    // No usable pool: 999 and no lease.
    {
        CfgQuery q(1, rule("k3"));
        LPCFG::queryGetIkeCfgParams(q);
        // The part after the colon is the code the query was completed with. A refusal of this
        // kind leaves no lease, unlike a full pool, which records one.
        EXPECT_EQ(q.answers, (std::vector<std::string>{"11:999"}));
        EXPECT_EQ(lease(1), nullptr);
    }
    // set_range() writes to the first range, so it must not be used on k2 once the list is empty.
    edit_pool("k2", [](LPCFG::cfg_pool_t& p) { p.ip.clear(); });
    {
        CfgQuery q(1, rule("k2"));
        LPCFG::queryGetIkeCfgParams(q);
        EXPECT_EQ(q.answers, (std::vector<std::string>{"11:999"})) << "a pool without a range is no pool";
        EXPECT_EQ(lease(1), nullptr);
    }
    EXPECT_TRUE(neighbours().calls.empty());

    // Allocated from the address pool, then the pool became DHCP: 9999.
    ASSERT_EQ(ask(2), ip(10, 0, 0, 1));
    // The pool changes kind while peer 2 still holds its address. That is refused; a peer that had
    // already released its address would have it asked for at the DHCP server instead.
    edit_pool("k1", [](LPCFG::cfg_pool_t& p) {
        p.dhcp = true;
        p.dhcp_server = ip(10, 0, 9, 1);
    });
    neighbours().calls.clear();
    {
        CfgQuery q(2, rule("k1"));
        LPCFG::queryGetIkeCfgParams(q);
        EXPECT_EQ(q.answers, (std::vector<std::string>{"11:9999"}));
        EXPECT_TRUE(q.attributes.empty());
    }
    EXPECT_TRUE(neighbours().calls.empty()) << "the lease stays as it was";

    // A DHCP lease: the request starts, the answer is stored; asked again
    // the lease serves it with 0 and no DHCP exchange.
    {
        // The fixture keeps a pointer to this query until answer_dhcp() runs, so both must stay in
        // the same block.
        CfgQuery q(3, rule("k1"));
        LPCFG::queryGetIkeCfgParams(q);
        EXPECT_EQ(neighbours().calls,
                  (std::vector<std::string>{"mon add 3", "dhcp request 3 10.0.9.1 0.0.0.0", "export 3 0.0.0.0"}));
        EXPECT_EQ(lease(3)->mon_status, (uint32_t)dhcp_requesting);
        EXPECT_TRUE(answer_dhcp(3, ip(10, 1, 0, 20), ip(10, 0, 9, 1)));
        EXPECT_EQ(q.attributes, (std::vector<std::string>{"1:10.1.0.20", "2:255.255.255.0", "3:10.0.1.53"}));
        EXPECT_EQ(lease(3)->mon_status, (uint32_t)dhcp_allocated);
        EXPECT_EQ(traces().back(), "[IKECFG_SERVER] ikecfg_dhcp_fetch_cb_ idref: " + hex(3) +
                                       ", icfg_addr: 10.1.0.20, dhcp server: 10.0.9.1, new");
    }
    neighbours().calls.clear();
    {
        CfgQuery q(3, rule("k1"));
        LPCFG::queryGetIkeCfgParams(q);
        EXPECT_EQ(q.answers, (std::vector<std::string>{"11:0"}));
        EXPECT_EQ(q.attributes, (std::vector<std::string>{"1:10.1.0.20", "2:255.255.255.0", "3:10.0.1.53"}));
        EXPECT_TRUE(neighbours().calls.empty()) << "served from the lease";
    }
    EXPECT_EQ(entry(ip(10, 1, 0, 20)), 0u) << "DHCP addresses never enter the address table";

    // The pool is an address pool again, the lease holds DHCP data: 99999.
    edit_pool("k1", [](LPCFG::cfg_pool_t& p) { p.dhcp = false; });
    {
        CfgQuery q(3, rule("k1"));
        LPCFG::queryGetIkeCfgParams(q);
        EXPECT_EQ(q.answers, (std::vector<std::string>{"11:99999"}));
        EXPECT_TRUE(q.attributes.empty());
    }

    // An answer for a lease that went meanwhile: false, nothing added.
    edit_pool("k1", [](LPCFG::cfg_pool_t& p) { p.dhcp = true; });
    CfgQuery q(4, rule("k1"));
    LPCFG::queryGetIkeCfgParams(q);
    // The store is emptied while the request is open. The fixture still has the query and the
    // callback, so the late answer can be delivered to a store that no longer knows the peer.
    lp_ikecfg_server_clearall_passive();
    traces();
    EXPECT_FALSE(answer_dhcp(4, ip(10, 1, 0, 21), ip(10, 0, 9, 1)));
    EXPECT_TRUE(q.attributes.empty());
    EXPECT_EQ(traces().back(), "[IKECFG_SERVER] ikecfg_dhcp_fetch_cb_ idref: " + hex(4) +
                                   ", icfg_addr: 10.1.0.21, dhcp server: 10.0.9.1, idref not found");
}

TEST_F(Allocation, AQueryThatCannotWaitForTheDhcpServerCompletesWith888) {
    // The DHCP tasks need the query's asynchronous form; without one nothing is queued.
    struct CannotWait : CfgQuery {
        using CfgQuery::CfgQuery;
        // A null result tells the request operation that this query cannot be resumed later.
        IkeQuery* async() override { return nullptr; }
    };
    // Puts the real request operation in place of the recording one, which would accept any query.
    // The other operations go on recording, and TearDown() restores the whole table.
    ikecfg_server_ops().dhcp_request_params_async = ikecfg_server_default_ops().dhcp_request_params_async;
    edit_pool("k1", [](LPCFG::cfg_pool_t& p) { p.dhcp = true; });
    CannotWait q(1, rule("k1"));
    LPCFG::queryGetIkeCfgParams(q);
    EXPECT_EQ(q.answers, (std::vector<std::string>{"11:888"}));
    EXPECT_EQ(lease(1)->mon_status, (uint32_t)dhcp_requesting) << "not allocated; the next query asks again";
}

TEST_F(Allocation, ProvideTellsWhetherTheRuleHasAPool) {
    IkeId peer;
    // The trace prints the identity byte by byte in memory order. On a little-endian machine the
    // low half gives 88776655 and the high half 44332211, which is the text expected below.
    peer.idref_lo = 0x55667788;
    peer.idref_hi = 0x11223344;
    struct {
        const char* rule;
        bool result;
        std::string tail;
    } cases[] = {
        {"k1", true, ", rule with pool: k1, cfg_pool: 10.0.0.1..10.0.0.3"},
        {"k3", false, ", no pool in rule: k3"},
        {nullptr, false, ", no rule"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        // A null name selects an id that matches no rule. rule() cannot be used for that, as it
        // reports a test failure for an unknown name.
        const IKE_RULE_ID id = c.rule != nullptr ? rule(c.rule) : IKE_RULE_ID{999999};
        EXPECT_EQ(LPCFG::lpIkeCfgProvideParams(id, peer, no_log_ident()), c.result);
        EXPECT_EQ(traces(),
                  (std::vector<std::string>{"[IKECFG_SERVER] lpIkeCfgProvideParams idref: 8877665544332211" + c.tail}));
    }
    // The question is answered from the policy alone: no lease is announced to the monitor or the
    // cluster.
    EXPECT_TRUE(neighbours().calls.empty());
}
