// A lease that moves between an address pool and a DHCP pool, either way
// (one peer identity under two rules, or a policy change that keeps SAs and
// switches the kind of its rule's pool): it keeps exactly the address
// entries it owns. The store's invariants hold after every step, and the
// allocations at the end walk the whole address table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server_fixture.h"

using namespace ikt;

namespace {

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
// Lies outside the ranges of k1 and k2, so an address in a lease tells which kind of pool it came
// from.
constexpr uint32_t kDhcpAddress = ip(10, 1, 0, 20);

// A step is a closure, so it can carry its own checks. A failing ASSERT inside one leaves just
// that closure, and the remaining steps still run.
struct step_t {
    const char* what;
    std::function<void()> act;
};

}  // namespace

class PoolKind : public LeaseStore {
protected:
    // The peer's lease: "ip fetched|free pool|dhcp", or "none".
    static std::string held(uint64_t idref) {
        const std::unique_ptr<ikecfg_params_info_t> l = lease(idref);
        if (l == nullptr) return "none";
        return dotted(l->ip) + (l->is_fetched ? " fetched" : " free") + (has_dhcp(idref) ? " dhcp" : " pool");
    }
    // Takes a peer from the question to a served DHCP lease. The rule's pool must be a DHCP pool
    // already, and no earlier DHCP request may be in the recorder, since exactly one is expected.
    // The recorder is emptied at the end so that the next step counts from zero.
    void served_by_dhcp(uint64_t idref, const char* rule_name) {
        // The query has to outlive the call that starts the request, because the answer fills it
        // in afterwards.
        CfgQuery& q = ask_kept(idref, rule_name);
        ASSERT_EQ(neighbours().of("dhcp request").size(), 1u);
        ASSERT_TRUE(answer_dhcp(idref, kDhcpAddress, kDhcpServer));
        EXPECT_EQ(q.attributes.front(), "1:" + dotted(kDhcpAddress));
        EXPECT_EQ(held(idref), dotted(kDhcpAddress) + " fetched dhcp");
        neighbours().calls.clear();
    }
};

// Each scenario moves one peer between the two kinds of pool. A pool lease, held or remembered,
// owns one entry in the address table; a DHCP lease owns none. Every change of kind must therefore
// add or remove exactly that entry.
TEST_F(PoolKind, ALeaseKeepsExactlyTheEntriesItOwnsAcrossPoolKinds) {
    const struct {
        const char* name;
        std::vector<step_t> steps;
    } scenarios[] = {
        {"a remembered pool address, then a DHCP pool under another rule of the same peer",
         {
             {"pool", [this] { ASSERT_EQ(ask(1, "k1"), ip(10, 0, 0, 1)); }},
             {"released, remembered",
              [this] {
                  release(1);
                  // The released address still points to peer 1 and must lose that entry once the
                  // same lease is served by DHCP.
                  EXPECT_EQ(entry(ip(10, 0, 0, 1)), 1u);
              }},
             {"served by DHCP",
              [this] {
                  set_dhcp("k2", true);
                  served_by_dhcp(1, "k2");
                  EXPECT_EQ(entry(ip(10, 0, 0, 1)), 0u) << "a DHCP lease has no address entry";
              }},
             {"DHCP release",
              [this] {
                  release(1);
                  EXPECT_EQ(held(1), dotted(kDhcpAddress) + " free dhcp");
              }},
             {"the rule's pool is an address pool again: the release drops the lease",
              [this] {
                  // The lease is already free here, and a second release would normally leave it
                  // alone. It goes because it holds DHCP data while its rule now has an address
                  // pool.
                  set_dhcp("k2", false);
                  release(1);
                  EXPECT_EQ(held(1), "none");
              }},
         }},
        {"a policy change turns the rule's pool into a DHCP pool and back",
         {
             {"pool", [this] { ASSERT_EQ(ask(1, "k1"), ip(10, 0, 0, 1)); }},
             {"released, remembered", [this] { release(1); }},
             {"the pool becomes DHCP: the remembered address is asked for",
              [this] {
                  set_dhcp("k1", true);
                  // Leaves just the request of this step for the comparison below.
                  neighbours().calls.clear();
                  ask_kept(1, "k1");
                  EXPECT_EQ(neighbours().of("dhcp request"),
                            std::vector<std::string>{"dhcp request 1 10.0.9.1 10.0.0.1"});
              }},
             {"the server gives another one",
              [this] {
                  ASSERT_TRUE(answer_dhcp(1, kDhcpAddress, kDhcpServer));
                  EXPECT_EQ(held(1), dotted(kDhcpAddress) + " fetched dhcp");
                  EXPECT_EQ(entry(ip(10, 0, 0, 1)), 0u);
              }},
             {"DHCP release", [this] { release(1); }},
             {"an address pool again: refused, then dropped by its release",
              [this] {
                  set_dhcp("k1", false);
                  // A local query is enough, as the refusal comes at once and no later answer will
                  // refer to it.
                  CfgQuery q(1, rule("k1"));
                  LPCFG::queryGetIkeCfgParams(q);
                  EXPECT_EQ(q.answers, std::vector<std::string>{"11:99999"});
                  release(1);
                  EXPECT_EQ(held(1), "none");
              }},
         }},
        {"a pool address given while the DHCP server was asked",
         {
             {"asked under the DHCP pool",
              [this] {
                  set_dhcp("k2", true);
                  // The request is left open on purpose, so that the peer can get a pool address
                  // before the server answers.
                  ask_kept(1, "k2");
              }},
             {"given a pool address under the other rule", [this] { ASSERT_EQ(ask(1, "k1"), ip(10, 0, 0, 1)); }},
             {"the server's answer is refused: the peer keeps its pool address",
              [this] {
                  traces();
                  EXPECT_FALSE(answer_dhcp(1, kDhcpAddress, kDhcpServer));
                  EXPECT_EQ(traces(),
                            std::vector<std::string>{"[IKECFG_SERVER] ikecfg_dhcp_fetch_cb_ idref: " + hex(1) +
                                                     ", icfg_addr: 10.1.0.20, dhcp server: "
                                                     "10.0.9.1, holds a pool address"});
                  EXPECT_EQ(held(1), "10.0.0.1 fetched pool");
                  EXPECT_EQ(entry(ip(10, 0, 0, 1)), 1u);
              }},
             {"released, remembered",
              [this] {
                  release(1);
                  EXPECT_EQ(held(1), "10.0.0.1 free pool");
                  EXPECT_EQ(entry(ip(10, 0, 0, 1)), 1u);
              }},
         }},
        {"a DHCP lease asked for under an address pool",
         {
             {"served by DHCP",
              [this] {
                  set_dhcp("k2", true);
                  served_by_dhcp(1, "k2");
              }},
             {"refused under the address pool",
              [this] {
                  CfgQuery q(1, rule("k1"));
                  LPCFG::queryGetIkeCfgParams(q);
                  EXPECT_EQ(q.answers, std::vector<std::string>{"11:99999"});
              }},
             {"its release under that rule drops it and frees the DHCP address",
              [this] {
                  release(1);
                  EXPECT_EQ(held(1), "none");
                  // The address goes back to the server that gave it, although the peer's last
                  // query was under a rule with an address pool.
                  EXPECT_EQ(neighbours().of("dhcp release"),
                            std::vector<std::string>{"dhcp release 1 10.0.9.1 10.1.0.20"});
              }},
             {"a pool lease again, with its entry",
              [this] {
                  // The dropped lease leaves nothing behind, so the peer is served like a new one
                  // and gets the first address of the range.
                  ASSERT_EQ(ask(1, "k1"), ip(10, 0, 0, 1));
                  EXPECT_EQ(entry(ip(10, 0, 0, 1)), 1u);
              }},
         }},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // The scenarios share one policy, so leases, pool kinds and recorder are reset by hand.
        // served_by_dhcp() relies on the empty recorder.
        lp_ikecfg_server_clearall_passive();
        set_dhcp("k1", false);
        set_dhcp("k2", false);
        neighbours().calls.clear();
        for (const step_t& step : s.steps) {
            SCOPED_TRACE(step.what);
            step.act();
            // Checked after each step, so a break is reported at the step that caused it and not
            // at the end of the scenario.
            EXPECT_EQ(broken_invariants(), std::vector<std::string>{});
        }
        // New peers until the range is full: the last ones walk every entry
        // of the range, and none may be left over from a lease that is gone.
        set_dhcp("k1", false);
        fill_range();
    }
}
