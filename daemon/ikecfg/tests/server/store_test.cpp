// The store itself: dropping all leases on a passive and an active node,
// the client-address lookup, and the monitor's two hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/lp_cfg_services.h"
#include "clustersync/clustersync.h"
#include "server_fixture.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

// Packs the octets in host order, first octet highest: ip(10, 0, 9, 1) is 0x0A000901, the value of
// kDhcpServer. The parameters are unsigned so that shifting an octet of 128 or more by 24 stays
// well defined.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace

class Store : public LeaseStore {
protected:
    // Two DHCP leases, 1 allocated and 2 released, beside pool lease 3.
    void two_dhcp_leases() {
        // An ASSERT here ends only this helper, not the calling case. Lease 3 comes from k2, which
        // the edit below leaves alone, so it stays a pool lease.
        ASSERT_EQ(ask(3, "k2"), ip(10, 0, 0, 5));
        edit_pool("k1", [](LPCFG::cfg_pool_t& p) {
            p.dhcp = true;
            p.dhcp_server = ip(10, 0, 9, 1);
        });
        for (uint64_t idref : {1, 2}) {
            // The query must still be alive when answer_dhcp completes the request, so both stand
            // in the same loop pass.
            CfgQuery q(idref, rule("k1"));
            LPCFG::queryGetIkeCfgParams(q);
            ASSERT_TRUE(answer_dhcp(idref, ip(10, 1, 0, (unsigned)(20 + idref)), ip(10, 0, 9, 1)));
        }
        // Lease 2 stays in the store as released. Clearing the recorder afterwards leaves the
        // cases only the calls that clearall makes.
        release(2, 1500);
        neighbours().calls.clear();
    }
};

TEST_F(Store, ClearingOnAPassiveNodeTellsNobody) {
    two_dhcp_leases();
    neighbours().mode = HA::MODE_PASSIVE;
    // Drains the texts of the setup, so that the next call returns those of clearall alone.
    traces();
    LPCFG::ike_cfg_server_instance()->clearall();
    EXPECT_EQ(traces(), (std::vector<std::string>{"[IKECFG_SERVER] ike_cfg_server_clearall"}));
    EXPECT_EQ(neighbours().calls, (std::vector<std::string>{"mon del 1", "mon del 2", "mon del 3"}))
        << "no DHCP release, no cluster message; the monitor still learns of the removed leases";
    std::vector<uint64_t> left;
    LPCFG::ike_cfg_server_mon_list_params(left);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(entry(ip(10, 0, 0, 5)), 0u);
}

TEST_F(Store, ClearingOnAnActiveNodeReleasesTheAllocatedDhcpLeaseThenTellsTheCluster) {
    two_dhcp_leases();
    LPCFG::ike_cfg_server_instance()->clearall();
    // Only lease 1 is given back to the DHCP server, with its address 20 + 1: lease 2 was released
    // before and lease 3 came from an address pool. The two clear calls follow once every lease is
    // gone.
    EXPECT_EQ(neighbours().calls, (std::vector<std::string>{"dhcp release 1 10.0.9.1 10.1.0.21", "mon del 1",
                                                            "mon del 2", "mon del 3", "dhcp clear", "clear"}));
    EXPECT_EQ(lease(1), nullptr);
    EXPECT_EQ(entry(ip(10, 0, 0, 5)), 0u);
}

TEST_F(Store, ThePolicyReachesTheRegisteredServer) {
    LPCFG::ike_cfg_server_register(LPCFG::ike_cfg_server_instance());
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    EXPECT_EQ(LPCFG::ike_cfg_server_get_client_addr(1, IPSEC_RULE_ID_INVALID, &no_log_ident()), ip(10, 0, 0, 1));
    // Its DHCP pool probe goes on the network: the DHCP tests reach it through
    // the policy in namespaces of their own (ikecfg_dhcp_tests).
    LPCFG::ike_cfg_server_clearall();
    EXPECT_EQ(lease(1), nullptr);
    // The registration outlives the fixture object, so it is taken back for the cases that follow.
    LPCFG::ike_cfg_server_register(nullptr);
}

TEST_F(Store, AReleasedLeaseHasNoClientAddress) {
    LPCFG::ike_cfg_server_t& server = *LPCFG::ike_cfg_server_instance();
    EXPECT_EQ(server.get_client_addr(1, IPSEC_RULE_ID_INVALID, nullptr), 0u) << "no lease";
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    traces();
    EXPECT_EQ(server.get_client_addr(1, IPSEC_RULE_ID_INVALID, &no_log_ident()), ip(10, 0, 0, 1));
    release(1, 2000);
    // Drops the texts of the successful lookup and of the release; the comparison below then sees
    // just the two failed lookups.
    traces();
    EXPECT_EQ(server.get_client_addr(1, IPSEC_RULE_ID_INVALID, &no_log_ident()), 0u);
    EXPECT_EQ(dotted(lease(1)->ip), "10.0.0.1") << "the last address stays in the lease";
    EXPECT_EQ(server.get_client_addr(7, IPSEC_RULE_ID_INVALID, nullptr), 0u);
    // The text for peer 1 names the address its released lease still holds; peer 7 has no lease,
    // so its text ends after the reference.
    EXPECT_EQ(traces(), (std::vector<std::string>{
                            "[IKECFG_SERVER] ike_cfg_server_get_client_addr idref: " + hex(1) +
                                ", preffered_addr: 10.0.0.1 not fetched",
                            "[IKECFG_SERVER] ike_cfg_server_get_client_addr idref: " + hex(7),
                        }));
}

TEST_F(Store, TheMonitorListsInAscendingUnsignedOrderAndReadsOneLease) {
    std::vector<uint64_t> listed;
    LPCFG::ike_cfg_server_mon_list_params(listed);
    EXPECT_TRUE(listed.empty());
    // Both have the top bit set: compared as signed numbers they would come before 5. The peers
    // ask in the order top, 5, high, so the expected listing is not the order of insertion either.
    const uint64_t high = 0x8000000000000001ull, top = 0xFFFFFFFFFFFFFFFFull;
    for (uint64_t idref : {top, uint64_t(5), high}) ask(idref, "k1");
    listed = {42};
    LPCFG::ike_cfg_server_mon_list_params(listed);
    EXPECT_EQ(listed, (std::vector<uint64_t>{42, 5, high, top})) << "appended after what the list held";

    // No lease has reference 6: the hook returns false and must not run the callback, which
    // reports through the context pointer because it captures nothing.
    bool called = false;
    EXPECT_FALSE(LPCFG::ike_cfg_server_mon_access_param(
        6, [](void* c, const ikecfg_params_info_t&) { *static_cast<bool*>(c) = true; }, &called));
    EXPECT_FALSE(called);
    const auto l = lease(high);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->idref, high);
    // This peer asked third, hence the third address of the range.
    EXPECT_EQ(dotted(l->ip), "10.0.0.3");
    EXPECT_EQ(neighbours().of("mon add"), (std::vector<std::string>{"mon add " + std::to_string(top), "mon add 5",
                                                                    "mon add " + std::to_string(high)}));
}

TEST_F(Store, WithoutVerboseModeNoTraceIsWritten) {
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    IkeId peer = CfgQuery(1, IKE_RULE_ID_INVALID).peer;
    EXPECT_TRUE(LPCFG::lpIkeCfgProvideParams(rule("k1"), peer, no_log_ident()));
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    EXPECT_TRUE(LPCFG::lpIkeCfgForceParams(rule("k1"), peer, nullptr, no_log_ident()));
    EXPECT_EQ(LPCFG::ike_cfg_server_instance()->get_client_addr(1, IPSEC_RULE_ID_INVALID, nullptr), ip(10, 0, 0, 1));
    release(1, 2000);
    // Peer 2 never had a lease, so this takes the release path that finds none.
    release(2, 2000);
    LPCFG::ike_cfg_server_instance()->clearall();
    EXPECT_TRUE(traces().empty());
}
