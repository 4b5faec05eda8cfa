// Queries, releases, monitor listings and address lookups from several
// threads at once (run under ThreadSanitizer by scripts/test): afterwards,
// and at every check on the way, each allocated pool lease has the address
// entry that refers to it, no address belongs to two allocated leases, and
// every entry refers to a lease of the store.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr uint64_t kPeers = 48;
constexpr int kRounds = 1500;

std::atomic<uint32_t> g_clock{1000};
std::atomic<unsigned> g_exports{0};

// The store's neighbours as counters: the recorder of the other tests keeps
// one list, which these threads would share.
ikecfg_server_ops_t counting_ops() {
    ikecfg_server_ops_t ops = ikecfg_server_default_ops();
    ops.ha_export_params = [](const ikecfg_params_t&) { ++g_exports; };
    ops.now = [] { return ++g_clock; };
    ops.mon_add_param = [](uint64_t) {};
    ops.mon_del_param = [](uint64_t) {};
    return ops;
}

}  // namespace

class Stress : public LeaseStore {};

TEST_F(Stress, InvariantsHoldUnderConcurrentAllocationReleaseListingAndLookup) {
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    set_range("k1", {ip(10, 0, 0, 1), ip(10, 0, 0, 40)});   // fewer addresses than peers: exhaustion too
    set_range("k2", {ip(10, 0, 0, 30), ip(10, 0, 0, 60)});  // overlapping the first
    ikecfg_server_ops() = counting_ops();
    const IKE_RULE_ID rules[2] = {rule("k1"), rule("k2")};

    std::atomic<bool> stop{false};
    std::atomic<unsigned> broken{0};
    std::vector<std::string> first_broken;
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            std::mt19937 random(w + 1);
            for (int i = 0; i < kRounds; ++i) {
                const uint64_t peer = 1 + random() % kPeers;
                if (random() % 3 == 0) {
                    LPCFG::lpIkeCfgServerReleaseParams(peer, "IKE SA removed", no_log_ident());
                } else {
                    CfgQuery q(peer, rules[peer % 2]);
                    LPCFG::queryGetIkeCfgParams(q);
                }
                if (i % 500 == 0) LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(random() % 2 == 0);
            }
        });
    threads.emplace_back([&] {
        uint32_t seen = 0;
        while (!stop) {
            std::vector<uint64_t> idrefs;
            LPCFG::ike_cfg_server_mon_list_params(idrefs);
            for (uint64_t idref : idrefs)
                (void)LPCFG::ike_cfg_server_mon_access_param(  // a lease gone meanwhile is no error
                    idref, [](void* c, const ikecfg_params_info_t& l) { *static_cast<uint32_t*>(c) ^= l.ip; }, &seen);
        }
    });
    threads.emplace_back([&] {
        std::mt19937 random(99);
        while (!stop)
            (void)LPCFG::ike_cfg_server_instance()->get_client_addr(1 + random() % kPeers, IPSEC_RULE_ID_INVALID,
                                                                    nullptr);
    });
    threads.emplace_back([&] {
        while (!stop) {
            const std::vector<std::string> now = broken_invariants();
            if (!now.empty() && broken++ == 0) first_broken = now;
        }
    });
    for (unsigned w = 0; w < 4; ++w) threads[w].join();
    stop = true;
    for (size_t t = 4; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(broken.load(), 0u) << (first_broken.empty() ? "" : first_broken[0]);
    EXPECT_EQ(broken_invariants(), std::vector<std::string>{});
    EXPECT_GT(g_exports.load(), 0u);
    std::vector<uint64_t> idrefs;
    LPCFG::ike_cfg_server_mon_list_params(idrefs);
    EXPECT_EQ(idrefs.size(), kPeers);
}
