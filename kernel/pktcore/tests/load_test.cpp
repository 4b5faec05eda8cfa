// Loading and unloading the module: parameters, the version text and the
// ordered start with its unwinding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_side.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/subsystems.h"

using namespace pt;

namespace {

std::string versionText() {
    char buf[1024];
    kmain_snpritf_drv_ver_(buf, sizeof buf, &g_pktcore_init_params);
    return buf;
}

const std::string kDefaultVersion =
    "LINUX BRIM 6.4.21371 2021/05/25 17:58, pcap_defcfg=PASS (2), filth_max_count=8192, "
    "filth_line_size=8, diffserv=0, pkt_queue=64, pkt_queue_order=0, "
    "threads_mask=00000000,00000000 -thr -seq -ds";

}  // namespace

TEST(Load, WithoutParametersLogsTheDefaultVersionText) {
    LoadedModule mod;
    ASSERT_EQ(mod.rc, 0);
    EXPECT_EQ(versionText(), kDefaultVersion);
    ASSERT_FALSE(mod.lines.empty());
    EXPECT_EQ(mod.lines[0], "6:         1 pktcore: init: " + kDefaultVersion + "\n");
    EXPECT_EQ(pcap_ring_slots(), 64u);
    for (const char* cache : {"arp_pkt_cache", "in_pkt_cache", "out_pkt_cache"})
        EXPECT_NE(ki_kmem_cache_find(cache), nullptr) << cache;
    EXPECT_GE(ki_kmem_cache_object_size(ki_kmem_cache_find("out_pkt_cache")), 124u);  // host records are wider
    ASSERT_GE(mod.lines.size(), 2u);
    EXPECT_TRUE(mod.logged("\npktcore: Max CPUs Supported=32, Online CPUs=")) << "the workers' start";
    cleanup_module();
    mod.rc = -1;
    EXPECT_EQ(mod.lines.back(), "6:         2 pktcore: finit: " + kDefaultVersion + "\n");
    EXPECT_EQ(ki_kmem_cache_find("in_pkt_cache"), nullptr);
}

TEST(Load, ParametersAreNormalised) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> params;
        std::string expect;
    } cases[] = {
        {{{"pcap_defcfg", "7"}}, "pcap_defcfg=PASS (2)"},
        {{{"pcap_defcfg", "0"}}, "pcap_defcfg=DROP_ALL (0)"},
        {{{"pcap_defcfg", "1"}}, "pcap_defcfg=DROP (1)"},
        {{{"pkt_queue", "100"}}, "pkt_queue=64,"},
        {{{"pkt_queue", "0"}}, "pkt_queue=64,"},
        {{{"pkt_queue", "0x80"}}, "pkt_queue=128,"},
        {{{"pkt_queue_order", "3"}}, "pkt_queue_order=0,"},
        {{{"pkt_queue_order", "16"}}, "pkt_queue_order=16,"},
        {{{"diffserv", "5"}}, "diffserv=1,"},
        {{{"threads_mask", "00000000,00000003"}}, "threads_mask=00000000,00000003 -thr -seq -ds"},
        {{{"filth_max_count", "1000"}, {"filth_line_size", "4"}}, "filth_max_count=1000, filth_line_size=4"},
    };
    for (const auto& c : cases) {
        for (const auto& p : c.params) ASSERT_EQ(pktcore_param_set(p.first, p.second), 0) << p.first;
        LoadedModule mod;
        ASSERT_EQ(mod.rc, 0);
        EXPECT_NE(versionText().find(c.expect), std::string::npos) << versionText();
    }
}

TEST(Load, PktQueueZeroIsLoggedAndGivesFullRings) {
    ASSERT_EQ(pktcore_param_set("pkt_queue", "0"), 0);
    LoadedModule mod;
    ASSERT_EQ(mod.rc, 0);
    EXPECT_EQ(pcap_ring_slots(), 64u);
    EXPECT_TRUE(mod.logged("pktcore: pkt_queue=0 is invalid, using 64"));
}

TEST(Load, FilterCacheSizesAreAdjustedButTheVersionShowsThemAsLoaded) {
    ASSERT_EQ(pktcore_param_set("filth_max_count", "1000"), 0);
    LoadedModule mod;
    ASSERT_EQ(mod.rc, 0);
    EXPECT_EQ(_pkt_core_params.filth_max_count, 512u);
    EXPECT_NE(versionText().find("filth_max_count=1000"), std::string::npos);
}

TEST(Load, BadParameterTexts) {
    EXPECT_EQ(pktcore_param_set("pkt_queue", "-1"), -22);
    EXPECT_EQ(pktcore_param_set("pkt_queue", "12x"), -22);
    EXPECT_EQ(pktcore_param_set("pkt_queue", "4294967296"), -22);
    EXPECT_EQ(pktcore_param_set("no_such", "1"), -2);
    EXPECT_EQ(pktcore_param_set("threads_mask", "000000000,00000003"), -28);
    EXPECT_EQ(pktcore_param_set("log_mask", "0777"), 0);
    EXPECT_EQ(pkt_core_param_log_mask(), 0777u);
    pktcore_params_reset();
}

TEST(KernelLog, LevelPrefixesAndTheRunningNumber) {
    LoadedModule mod(false);
    ksystem_init();
    log_print_krnl(0, "a %d\n", 1);
    log_print_krnl(3, "b\n");
    log_print_krnl(7, "c\n");
    const std::string long_format(1000, 'x');
    log_print_krnl(0, "%s", long_format.c_str());  // 3 + 2 bytes: printed
    log_print_krnl(0, long_format.c_str());        // 3 + 1000 > 1000: dropped, number used
    log_print_krnl(1, "d\n");
    ASSERT_EQ(mod.lines.size(), 5u);
    EXPECT_EQ(mod.lines[0], "6:         1 a 1\n");
    EXPECT_EQ(mod.lines[1], "0:         2 b\n");
    EXPECT_EQ(mod.lines[2], "-1:<unknown level>         3 c\n");
    EXPECT_EQ(mod.lines[4], "4:         6 d\n");
}

TEST(Load, VersionTextCutToTheBuffer) {
    pkt_core_params_t p = {2, 8192, 8, 0, ""};
    char buf[16];
    EXPECT_EQ(kmain_snpritf_drv_ver_(buf, sizeof buf, &p), sizeof buf);
    EXPECT_EQ(std::string(buf), "LINUX BRIM 6.4.");
    char big[400];
    size_t n = kmain_snpritf_drv_ver_(big, sizeof big, &p);
    EXPECT_EQ(n, strlen(big) + 1);
    EXPECT_EQ(std::string(big).find(", threads"), std::string::npos) << "no features piece when empty";
}

TEST(Load, FailedRingAllocationFailsTheLoad) {
    LoadedModule mod(false);
    ki_fault_inject_alloc(3);  // the fourth ring's slots
    EXPECT_NE(init_module(), 0);
    ki_fault_inject_alloc(-1);
    EXPECT_EQ(pcap_ring_slots(), 0u);
    EXPECT_EQ(ki_kmem_cache_find("in_pkt_cache"), nullptr);
    mod.rc = init_module();
    EXPECT_EQ(mod.rc, 0) << "a later load works";
}

// ---- unwinding ----
namespace {

std::vector<std::string> g_calls;
int g_fail_at = -1;  // position in the start order that fails
int g_position;

kern_subsystem_t g_orig1[KERN_SUBSYSTEMS1_COUNT], g_orig2[KERN_SUBSYSTEMS2_COUNT];
kern_policy_steps_t g_orig_policy;

template <int Table, int Index>
int recStart() {
    g_calls.push_back("start" + std::to_string(Table) + "." + std::to_string(Index));
    if (g_position++ == g_fail_at) return 0;
    return Table == 1 ? g_orig1[Index].start() : g_orig2[Index].start();
}
template <int Table, int Index>
void recStop() {
    g_calls.push_back("stop" + std::to_string(Table) + "." + std::to_string(Index));
    Table == 1 ? g_orig1[Index].stop() : g_orig2[Index].stop();
}
int recPolicy(uint32_t p) {
    g_calls.push_back("ldef_policy");
    if (g_position++ == g_fail_at) return 0;
    return g_orig_policy.ldef_init_policy(p);
}
int recNiid(int all) {
    g_calls.push_back("niid");
    if (g_position++ == g_fail_at) return 0;
    return g_orig_policy.niid_init(all);
}

template <int Table, int... I>
void install(kern_subsystem_t* t, std::integer_sequence<int, I...>) {
    ((t[I] = kern_subsystem_t{recStart<Table, I>, recStop<Table, I>}), ...);
}

struct Recording {
    Recording() {
        std::copy(kern_subsystems1, kern_subsystems1 + KERN_SUBSYSTEMS1_COUNT, g_orig1);
        std::copy(kern_subsystems2, kern_subsystems2 + KERN_SUBSYSTEMS2_COUNT, g_orig2);
        g_orig_policy = kern_policy_steps;
        install<1>(kern_subsystems1, std::make_integer_sequence<int, KERN_SUBSYSTEMS1_COUNT>());
        install<2>(kern_subsystems2, std::make_integer_sequence<int, KERN_SUBSYSTEMS2_COUNT>());
        kern_policy_steps.ldef_init_policy = recPolicy;
        kern_policy_steps.niid_init = recNiid;
        g_calls.clear();
        g_position = 0;
    }
    ~Recording() {
        std::copy(g_orig1, g_orig1 + KERN_SUBSYSTEMS1_COUNT, kern_subsystems1);
        std::copy(g_orig2, g_orig2 + KERN_SUBSYSTEMS2_COUNT, kern_subsystems2);
        kern_policy_steps = g_orig_policy;
    }
};

// What a failure at start position f must call, in order.
std::vector<std::string> expectedCalls(int f) {
    std::vector<std::string> v;
    auto stops1 = [&](int from) {
        for (int i = from; i >= 0; i--) v.push_back("stop1." + std::to_string(i));
    };
    auto stops2 = [&](int from) {
        for (int i = from; i >= 0; i--) v.push_back("stop2." + std::to_string(i));
    };
    for (int i = 0; i < 5 && i <= f; i++) v.push_back("start1." + std::to_string(i));
    if (f < 5) {
        stops1(f - 1);
        return v;
    }
    for (int i = 0; i < 10 && i <= f - 5; i++) v.push_back("start2." + std::to_string(i));
    if (f < 15) {
        stops2(f - 6);
        stops1(4);
        return v;
    }
    v.push_back("ldef_policy");
    if (f == 16) v.push_back("niid");
    stops2(9);
    stops1(4);
    return v;
}

}  // namespace

class LoadUnwinding : public ::testing::TestWithParam<int> {};

TEST_P(LoadUnwinding, AFailedStartStopsTheStartedEntriesInReverse) {
    LoadedModule mod(false);
    Recording rec;
    g_fail_at = GetParam();
    EXPECT_EQ(init_module(), -1);
    EXPECT_EQ(g_calls, expectedCalls(GetParam()));
    EXPECT_TRUE(mod.logged("pktcore: subsystems init failed\n"));
    if (GetParam() >= 15) {
        EXPECT_TRUE(mod.logged("pktcore: setting default policy failed: PASS\n"));
    }
    EXPECT_EQ(pcap_ring_slots(), 0u) << "the rings are released too";
    EXPECT_EQ(kern_wrap_exported_modules()->count, 0u) << "nothing stays exposed";
    // Nothing of the failed load stays: the device does not open.
    void* file = nullptr;
    EXPECT_NE(kapi_drv_open(reinterpret_cast<kapi_file_t**>(&file)), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryStartEntry, LoadUnwinding, ::testing::Range(0, 17));

TEST(Load, UnloadStopsInReverseOrder) {
    LoadedModule mod(false);
    Recording rec;
    g_fail_at = -1;
    mod.rc = init_module();
    ASSERT_EQ(mod.rc, 0);
    g_calls.clear();
    cleanup_module();
    mod.rc = -1;
    std::vector<std::string> expect;
    for (int i = 9; i >= 0; i--) expect.push_back("stop2." + std::to_string(i));
    for (int i = 4; i >= 0; i--) expect.push_back("stop1." + std::to_string(i));
    EXPECT_EQ(g_calls, expect);
}
