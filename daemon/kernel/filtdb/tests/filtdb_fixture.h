// The filter database over the real packet module host: the kernel link is
// brought up (its listener delivers the module's filter events to the
// database), the stage "filtdb" started, and at the end stopped again.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "filtdb/filtdb_internal.h"
#include "host_fixture.h"
#include "kern_log.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "kernel/kern_receivers.h"
#include "kt/wait.h"
#include "policy/lp_cfg_services.h"

namespace ft {

// A fixed interface table: local addresses (host order) and logical names by
// position, the policy's interfaces manager for its life (the one it replaced
// comes back after it).
class FixedInterfaces : public VNetworkInterfacesManager {
public:
    FixedInterfaces(std::vector<uint32_t> addrs, std::vector<std::string> names)
        : addrs_(std::move(addrs)), names_(std::move(names)), replaced_(GetVNetworkInterfacesManager()) {
        SetVNetworkInterfacesManager(this);
    }
    ~FixedInterfaces() override { SetVNetworkInterfacesManager(replaced_); }
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t) override {
        return static_cast<unsigned>(names.size());
    }
    void GetAllLocalAddresses(std::vector<uint32_t>& a) override { a = addrs_; }
    uint32_t GetAnyLocalIP() override { return addrs_.empty() ? 0 : addrs_[0]; }
    bool AppendIfLogicalName(unsigned position, std::string& out) override {
        if (position >= names_.size()) return VNetworkInterfacesManager::AppendIfLogicalName(position, out);
        out += names_[position];
        return true;
    }

private:
    std::vector<uint32_t> addrs_;
    std::vector<std::string> names_;
    VNetworkInterfacesManager* replaced_;
};

inline bool moduleHas(uint32_t cookie) {
    uint8_t stats[FILT_STATS_SIZE];
    return filtw_static_filter_get_stat(cookie, stats);
}

inline std::vector<std::string> names(const filt_list_t& l) {
    std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
    std::vector<std::string> v;
    for (const filter_info_t* e : l.items) v.push_back(e->name);
    return v;
}

inline uint32_t countOf(const filt_list_t& l) {
    std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
    return l.count();
}

inline bool unloadingEmpty() {
    return kt::eventually([] { return countOf(g_filtdb.unloading_list) == 0; });
}

struct FiltdbHost : ::testing::Test {
    kt45::RealModule host;
    kt45::KernLog log;
    bool up = false;

    void SetUp() override {
        ASSERT_TRUE(host.ready()) << host.log();
        MRV_STATUS st = MRV_FAILED;
        ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &st)) << st;
        up = true;
        lp_filtdb_channel_started();
        ASSERT_TRUE(lp_filtdb_init());
    }
    void TearDown() override {
        if (!up) return;
        lp_filtdb_fini();
        // The stop leaves none of ours in the module and nothing in the lists.
        for (int i = 0; i < AUX_COUNT; i++) {
            if (host.running()) {
                EXPECT_FALSE(moduleHas(g_filtdb.aux[i].cookie)) << g_filtdb.aux[i].name;
            }
        }
        for (filt_list_t* l : {&g_filtdb.static_list, &g_filtdb.policy_list, &g_filtdb.eth_list, &g_filtdb.temp_list,
                               &g_filtdb.dynamic_list, &g_filtdb.unloading_list})
            EXPECT_EQ(l->count(), 0u);
        EXPECT_TRUE(g_filtdb.by_id.empty());
        mrv_kern_fini();
        lp_filtdb_channel_ended();
        g_filtdb_unload_check = std::chrono::milliseconds(10000);
    }
    std::vector<std::string> logged(unsigned id) { return log.textsOf(id); }
};

}  // namespace ft
