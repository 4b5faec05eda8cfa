// Received lease messages, through the cluster library's receiver and the
// listeners the address server registered while the program loaded: the
// refusals (each with its error as the cluster log shows it, nothing
// changed), the lease taken over in each of its cases, a lease gone, all
// leases gone, the two removals that must spare another lease's address,
// and the IKE engine's lease of an imported SA.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "clustersync/clustersync.h"
#include "ha_fixture.h"
#include "ike/ike_neighbours.h"
#include "settingstore/server.h"

using namespace ikha;
using namespace ikt;

namespace {

const std::string kOne = "0100000000000000";  // idref 1 as the traces print it
const std::string kSeven = "0700000000000000";

// A held DHCP lease under the rule, its DHCP part without DNS servers.
Fields dhcp_no_dns(const std::string& rule) {
    Fields f = pool_lease(true, rule);
    set_field(f, 8, {1});
    f.push_back({9, u32(ip(10, 0, 9, 1))});
    f.push_back({10, u32(ip(10, 1, 0, 255))});
    f.push_back({11, u32(0xFFFFFF00)});
    f.push_back({12, u16(0)});
    return f;
}

}  // namespace

class Receive : public HaLeases {};

TEST_F(Receive, ARefusedMessageNamesItsErrorAndChangesNothing) {
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    const std::vector<std::string> before = leases();
    auto with = [](const std::function<void(Fields&)>& edit) {
        Fields f = pool_lease(true, "k1");
        edit(f);
        return f;
    };
    Bytes wide = header(7, ip(10, 0, 0, 2));
    wide.push_back(0);
    Fields dhcp_without_dns = with([](Fields& f) {
        set_field(f, 8, {1});
        f.push_back({9, u32(ip(10, 0, 9, 1))});
        f.push_back({10, u32(ip(10, 1, 0, 255))});
        f.push_back({11, u32(0xFFFFFF00)});
    });
    Fields dns_cut = dhcp_without_dns;
    Bytes one_of_two = u16(2);
    const Bytes address = u32(ip(10, 0, 0, 53));
    one_of_two.insert(one_of_two.end(), address.begin(), address.end());
    dns_cut.push_back({12, one_of_two});
    Bytes id_cut = u16(50);
    id_cut.push_back('x');
    const struct {
        const char* what;
        Bytes datagram;
        const char* error;  // the detail of 564
    } cases[] = {
        {"header size 13", message(1, wide, pool_lease(true, "k1"), 13), "expected header size: 12, but received: 13"},
        {"mon_status of 2 bytes", sync(7, ip(10, 0, 0, 2), with([](Fields& f) { set_field(f, 4, u16(1)); })),
         "field: mon_status(#4) expected data size: 4, but received: 2"},
        {"is_fetched of 4 bytes", sync(7, ip(10, 0, 0, 2), with([](Fields& f) { set_field(f, 1, u32(1)); })),
         "field: is_fetched(#1) expected data size: 1, but received: 4"},
        {"no field 5", sync(7, ip(10, 0, 0, 2), with([](Fields& f) { drop_field(f, 5); })),
         "missing field: ike_ip_remote(#5)"},
        {"a DHCP part without field 12", sync(7, ip(10, 0, 0, 2), dhcp_without_dns),
         "missing field: dhcp:dnsaddrs(#12)"},
        {"a DNS list shorter than its count", sync(7, ip(10, 0, 0, 2), dns_cut),
         "end of packet while parsing next field: dhcp:dnsaddrs(#12), rest: 6, need more than: 10"},
        {"an identity shorter than its length",
         sync(7, ip(10, 0, 0, 2), with([&](Fields& f) { set_field(f, 6, id_cut); })),
         "end of packet while parsing next field: ike_id_remote(#6), rest: 3, need more than: 52"},
        {"a rule name of one byte", sync(7, ip(10, 0, 0, 2), with([](Fields& f) { set_field(f, 7, {'k'}); })),
         "end of packet while parsing next field: ikerule(#7), rest: 1, need more than: 2"},
        {"an unknown rule name", sync(7, ip(10, 0, 0, 2), pool_lease(true, "nosuch")),
         "can't unwrap field: ikerule(#7) [8]"},
        {"message 2 with header size 11", message(2, Bytes(11, 0), {}), "expected header size: 12, but received: 11"},
        {"message 3 with header size 1", message(3, {0}, {}), "expected header size: 0, but received: 1"},
    };
    neighbours().calls.clear();
    (void)logged();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        deliver(c.datagram);
        const logged_t log = logged();
        ASSERT_EQ(log.refusals.size(), 1u);
        EXPECT_NE(log.refusals[0].find(c.error), std::string::npos) << log.refusals[0];
        EXPECT_EQ(log.traces, std::vector<std::string>{});
        EXPECT_EQ(leases(), before);
        EXPECT_EQ(neighbours().calls, std::vector<std::string>{});
    }
}

TEST_F(Receive, ALeaseIsTakenOverAsItsPoolAndTheOtherLeasesAllow) {
    auto twice_free_time = [] {
        Fields f = pool_lease(false, "k1");
        f.insert(f.begin() + 2, {2, u32(4444)});
        set_field(f, 2, u32(3333));
        return f;
    };
    const std::string head7 = "lp_ikecfg_server_ha_import_params_ idref: " + kSeven + ", ip: ";
    const struct {
        const char* what;
        std::function<void()> before;
        Bytes datagram;
        std::vector<std::string> traces;
        std::vector<std::string> leases;
        std::vector<std::string> calls;  // the store's neighbours
    } cases[] = {
        {"a held address of the pool",
         nullptr,
         sync(7, ip(10, 0, 0, 2), pool_lease(true, "k1")),
         {head7 + "10.0.0.2, rule: k1, cfg_pool: 10.0.0.1..10.0.0.3, synchronized(fetched)"},
         {"7 10.0.0.2 fetched 6"},
         {"mon add 7"}},
        {"an address not held",
         nullptr,
         sync(7, ip(10, 0, 0, 2), pool_lease(false, "k1")),
         {head7 + "10.0.0.2, rule: k1, cfg_pool: 10.0.0.1..10.0.0.3, synchronized"},
         {"7 10.0.0.2 free 6"},
         {"mon add 7"}},
        {"an address outside the pool",
         nullptr,
         sync(7, ip(10, 0, 0, 9), pool_lease(true, "k1")),
         {head7 + "10.0.0.9, rule: k1, cfg_pool: 10.0.0.1..10.0.0.3, not in pool"},
         {"7 10.0.0.9 free 7"},
         {"mon add 7"}},
        {"an address another lease holds",
         [this] { ASSERT_EQ(ask(1), ip(10, 0, 0, 1)); },
         sync(7, ip(10, 0, 0, 1), pool_lease(true, "k1")),
         {head7 + "10.0.0.1, rule: k1, cfg_pool: 10.0.0.1..10.0.0.3, addr is occupied by: " + kOne +
          " [198.51.100.7] (FQDN) \"peer1.example\""},
         {"1 10.0.0.1 fetched 1", "7 10.0.0.1 free 7"},
         {"mon add 7"}},
        {"an address another lease only remembers",
         [this] {
             ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
             release(1);
         },
         sync(7, ip(10, 0, 0, 1), pool_lease(true, "k1")),
         {head7 + "10.0.0.1, rule: k1, cfg_pool: 10.0.0.1..10.0.0.3, synchronized(fetched)"},
         {"1 10.0.0.1 free 2", "7 10.0.0.1 fetched 6"},
         {"mon add 7"}},
        {"a rule without a pool",
         nullptr,
         sync(7, ip(10, 0, 0, 2), pool_lease(true, "k3")),
         {head7 + "10.0.0.2, rule: k3, no pool"},
         {},
         {}},
        {"an identity with an older lease, held by this node",
         [this] { ASSERT_EQ(ask(7), ip(10, 0, 0, 1)); },
         sync(7, ip(10, 0, 0, 3), pool_lease(true, "k1")),
         {head7 + "10.0.0.3, rule: k1, cfg_pool: 10.0.0.1..10.0.0.3, already fetched another preffered addr: "
                  "10.0.0.1, synchronized(fetched)"},
         {"7 10.0.0.3 fetched 6"},
         {}},
        {"an identity with an older lease of the same address",
         [this] { ASSERT_EQ(ask(7), ip(10, 0, 0, 1)); },
         sync(7, ip(10, 0, 0, 1), pool_lease(true, "k1")),
         {head7 + "10.0.0.1, rule: k1, cfg_pool: 10.0.0.1..10.0.0.3, already fetched, synchronized(fetched)"},
         {"7 10.0.0.1 fetched 6"},
         {}},
        {"tag 2 twice: the first counts",
         nullptr,
         sync(7, ip(10, 0, 0, 2), twice_free_time()),
         {head7 + "10.0.0.2, rule: k1, cfg_pool: 10.0.0.1..10.0.0.3, synchronized"},
         {"7 10.0.0.2 free 6"},
         {"mon add 7"}},
        {"a DHCP part with no DNS server",
         nullptr,
         sync(7, ip(10, 0, 0, 2), dhcp_no_dns("k1")),
         {head7 + "10.0.0.2, rule: k1, cfg_pool: 10.0.0.1..10.0.0.3, synchronized(fetched)"},
         {"7 10.0.0.2 fetched 6"},
         {"mon add 7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lp_ikecfg_server_clearall_passive();
        if (c.before) c.before();
        (void)logged();
        neighbours().calls.clear();
        deliver(c.datagram);
        const logged_t log = logged();
        EXPECT_EQ(log.refusals, std::vector<std::string>{});
        EXPECT_EQ(log.traces, c.traces);
        EXPECT_EQ(leases(), c.leases);
        EXPECT_EQ(neighbours().calls, c.calls);
        EXPECT_EQ(ikt::broken_invariants(), std::vector<std::string>{});
    }
    // The first free_time was taken; the DHCP part came with an empty list
    // and the lease's address as its own.
    deliver(sync(8, ip(10, 0, 0, 3), twice_free_time()));
    ASSERT_NE(lease(8), nullptr);
    EXPECT_EQ(lease(8)->free_time, 3333u);
    ikecfg_params_read_lock_t lock;
    const ikecfg_params_t& dhcp = *lock.preffered_params().at(7);
    ASSERT_NE(dhcp.dhcp, nullptr);
    EXPECT_TRUE(dhcp.dhcp->dnsaddrs.empty());
    EXPECT_EQ(dhcp.dhcp->addr, ip(10, 0, 0, 2));
    EXPECT_EQ(dhcp.dhcp->serveraddr, ip(10, 0, 9, 1));
    EXPECT_EQ(dhcp.dhcp->subnetmask, 0xFFFFFF00u);
}

TEST_F(Receive, ALeaseReplacedAfterTheMonitorWasToldItIsGoneIsAnnouncedAgain) {
    LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(false);
    ASSERT_EQ(ask(7), ip(10, 0, 0, 1));
    release(7);  // its address is anybody's: the monitor counts it as removed
    neighbours().calls.clear();
    deliver(sync(7, ip(10, 0, 0, 2), pool_lease(true, "k1")));
    EXPECT_EQ(neighbours().calls, std::vector<std::string>{"mon add 7"});
}

TEST_F(Receive, AnotherPeersAddressSurvivesTheRemovalsOfALeaseThatRemembersIt) {
    const struct {
        const char* what;
        Bytes datagram;
    } cases[] = {
        {"message 1 for X", sync(1, ip(10, 0, 0, 5), pool_lease(false, "k2", 2))},
        {"message 2 for X", del(1, ip(10, 0, 0, 5))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // X (1) remembers 10.0.0.5 after its release; Z (2) holds 10.0.0.6,
        // so Y (3) finds nothing free and takes X's remembered address over.
        lp_ikecfg_server_clearall_passive();
        ASSERT_EQ(ask(1, "k2"), ip(10, 0, 0, 5));
        release(1, 1100);
        ASSERT_EQ(ask(2, "k2"), ip(10, 0, 0, 6));
        ASSERT_EQ(ask(3, "k2"), ip(10, 0, 0, 5));
        ASSERT_EQ(lease(1)->ip, ip(10, 0, 0, 5));
        deliver(c.datagram);
        EXPECT_EQ(entry(ip(10, 0, 0, 5)), 3u);
        EXPECT_EQ(ikt::broken_invariants(), std::vector<std::string>{});
        // A fourth peer finds the pool full.
        EXPECT_EQ(ask(4, "k2"), 0u);
        EXPECT_EQ(lease(3)->ip, ip(10, 0, 0, 5));
        EXPECT_TRUE(lease(3)->is_fetched);
    }
}

// A lease that moved between pool kinds, replaced or removed by a received
// message, or taken over from one: each lease keeps exactly the address
// entries it owns, and later allocations walk no entry of a lease gone.
TEST_F(Receive, ALeaseThatChangesPoolKindKeepsExactlyItsEntries) {
    const auto by_dhcp = [this](uint64_t idref) {
        set_dhcp("k2", true);
        ask_kept(idref, "k2");
        ASSERT_TRUE(answer_dhcp(idref, ip(10, 1, 0, 20), kDhcpServer));
    };
    const struct {
        const char* what;
        std::function<void()> before;
        Bytes datagram;
        std::vector<std::string> leases;
        uint64_t entry2;  // the lease of the entry 10.0.0.2 afterwards, 0 none
    } cases[] = {
        {"message 1 replaces a lease that left a remembered pool address for DHCP",
         [&] {
             ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
             release(1);
             by_dhcp(1);
         },
         sync(1, ip(10, 0, 0, 2), pool_lease(true, "k1")),
         {"1 10.0.0.2 fetched 6"},
         1},
        {"message 1 of a pool lease replaces a DHCP lease",
         [&] { by_dhcp(1); },
         sync(1, ip(10, 0, 0, 2), pool_lease(true, "k1")),
         {"1 10.0.0.2 fetched 6"},
         1},
        {"message 1 of a DHCP lease replaces a pool lease",
         [&] {
             ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
             ASSERT_EQ(ask(2), ip(10, 0, 0, 2));
             release(2);
             set_dhcp("k1", true);
         },
         sync(2, ip(10, 0, 0, 2), dhcp_no_dns("k1")),
         {"1 10.0.0.1 fetched 1", "2 10.0.0.2 fetched 6"},
         0},
        {"message 2 removes a DHCP lease", [&] { by_dhcp(1); }, del(1, ip(10, 1, 0, 20)), {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lp_ikecfg_server_clearall_passive();
        set_dhcp("k1", false);
        set_dhcp("k2", false);
        c.before();
        EXPECT_EQ(ikt::broken_invariants(), std::vector<std::string>{}) << "before the message";
        deliver(c.datagram);
        EXPECT_EQ(logged().refusals, std::vector<std::string>{});
        EXPECT_EQ(leases(), c.leases);
        EXPECT_EQ(entry(ip(10, 0, 0, 2)), c.entry2);
        EXPECT_EQ(ikt::broken_invariants(), std::vector<std::string>{}) << "after the message";
        set_dhcp("k1", false);
        fill_range();
    }
}

TEST_F(Receive, MessageTwoRemovesTheLeaseOfItsAddressOnly) {
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    ASSERT_EQ(ask(2), ip(10, 0, 0, 2));
    (void)logged();
    neighbours().calls.clear();
    deliver(del(1, ip(10, 0, 0, 3)));
    deliver(del(9, ip(10, 0, 0, 1)));
    deliver(del(2, ip(10, 0, 0, 2)));
    const logged_t log = logged();
    EXPECT_EQ(log.refusals, std::vector<std::string>{});
    EXPECT_EQ(log.traces, (std::vector<std::string>{
                              "DelCommand idref: " + kOne + ", ip: 10.0.0.3, found, different addr: 10.0.0.1",
                              "DelCommand idref: 0900000000000000, ip: 10.0.0.1, not found",
                              "DelCommand idref: 0200000000000000, ip: 10.0.0.2, found",
                          }));
    EXPECT_EQ(leases(), std::vector<std::string>{"1 10.0.0.1 fetched 1"});
    EXPECT_EQ(entry(ip(10, 0, 0, 2)), 0u);
    EXPECT_EQ(neighbours().calls, std::vector<std::string>{"mon del 2"});
    EXPECT_EQ(ikt::broken_invariants(), std::vector<std::string>{});
    // The address is free again.
    EXPECT_EQ(ask(3), ip(10, 0, 0, 2));
}

TEST_F(Receive, MessageThreeClearsOnlyAPassiveNode) {
    const Bytes clear = message(3, {}, {});
    ASSERT_EQ(clear.size(), IKECFG_HA_CLEAR_SIZE);
    for (uint32_t mode : {HA::MODE_SINGLE, HA::MODE_ACTIVE}) {
        SCOPED_TRACE(mode);
        neighbours().mode = mode;
        ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
        (void)logged();
        deliver(clear);
        const logged_t log = logged();
        EXPECT_EQ(log.refusals, std::vector<std::string>{});
        EXPECT_EQ(log.traces, std::vector<std::string>{"ClearCommand, ignored"});
        EXPECT_EQ(leases(), std::vector<std::string>{"1 10.0.0.1 fetched 1"});
    }
    neighbours().mode = HA::MODE_PASSIVE;
    neighbours().calls.clear();
    deliver(clear);
    EXPECT_EQ(logged().traces, std::vector<std::string>{"ClearCommand"});
    EXPECT_EQ(leases(), std::vector<std::string>{});
    // Nothing is sent and no DHCP release is started.
    EXPECT_EQ(neighbours().calls, std::vector<std::string>{"mon del 1"});
}

// The IKE engine's lease of an SA a passive node imports is taken over as a
// received one: the peer's reference and printed identity, the address in
// host order, not held; a rule without a pool keeps nothing.
TEST_F(Receive, TheEnginesLeaseOfAnImportedSaIsTakenOver) {
    CfgQuery peer(7, rule("k1"));
    const IkeIpPort remote(ip(198, 51, 100, 9), 4500);
    uint32_t wire = 0;
    const uint8_t bytes[4] = {10, 0, 0, 2};
    memcpy(&wire, bytes, sizeof wire);  // network order, as the engine holds it
    neighbours().calls.clear();
    EXPECT_TRUE(LPCFG::lpIkeCfgServerSyncParams(peer.peer, remote, rule("k3"), wire, no_log_ident()));
    EXPECT_EQ(leases(), std::vector<std::string>{});
    EXPECT_TRUE(LPCFG::lpIkeCfgServerSyncParams(peer.peer, remote, rule("k1"), wire, no_log_ident()));
    EXPECT_EQ(leases(), std::vector<std::string>{"7 10.0.0.2 free 6"});
    const std::unique_ptr<ikecfg_params_info_t> l = lease(7);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ikerule, rule("k1"));
    EXPECT_EQ(l->ike_ip_remote, ip(198, 51, 100, 9));
    EXPECT_EQ(l->ike_id_remote, "(FQDN) \"peer7.example\"");
    EXPECT_EQ(l->request_time, 1000u);
    EXPECT_EQ(neighbours().calls, std::vector<std::string>{"mon add 7"});
}
