// Kernel calls and records against the real packet module host.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host_fixture.h"
#include "kernel/kern_calls.h"

namespace {

// Every test gets a host process of its own, while the channel and the module descriptors are
// globals shared by all tests in the program. If an assertion in SetUp fails, the test body is
// skipped but TearDown still runs.
struct HostCalls : ::testing::Test {
    kt45::RealModule host;
    void SetUp() override {
        ASSERT_TRUE(host.ready()) << host.log();
        MRV_STATUS st = MRV_OK;
        ASSERT_TRUE(app_wrap_open(&_app_wrap_channel, nullptr, &st)) << st;
        for (required_module_t* m : kern_required_modules) {
            // The descriptor may still hold the index from the previous test's channel, which
            // means nothing on the new one.
            m->index = MOD_LINK_UNASSIGNED;
            ASSERT_TRUE(app_wrap_import_module(&_app_wrap_channel, m)) << m->name;
        }
    }
    void TearDown() override { app_wrap_close(&_app_wrap_channel); }
};

const uint32_t all = 0xFFFFFFFF;
// The first range has equal ends and so covers a single point; the second keeps one address and
// spans every key.
const kern_sel_range_t k_ranges[] = {{0x0A000002, 0x06000050, 0x0A000002, 0x06000050},
                                     {0x0A000001, 0, 0x0A000001, all}};

// Sends a record one byte short through the procedure of its push.
template <typename Write>
bool sendShort(const required_module_t* m, uint32_t column, size_t prefix, const uint8_t* prefix_bytes, Write write) {
    // The first 12 bytes are the call header, with the input length at offset 4 and the capacity
    // at 8. The prefix and the record follow it as the input.
    std::vector<uint8_t> block(12 + 9000, 0);
    memcpy(block.data() + 12, prefix_bytes, prefix);
    uint8_t* cur = block.data() + 12 + prefix;
    serializer_ctx_t ser = {_simple_serializer_export, block.data() + block.size()};
    // The export itself has to succeed, so that a later refusal can only come from the shortened
    // length.
    EXPECT_TRUE(write(&cur, &ser));
    // With a prefix of 1 byte and a record of 200, cur stands 201 bytes past the header and n
    // becomes 200. The last byte is still in the block but is no longer announced.
    uint32_t n = static_cast<uint32_t>(cur - block.data() - 12) - 1;
    ki_store_le32(block.data() + 4, n);
    ki_store_le32(block.data() + 8, 8200);
    return app_wrap_ask_kernel(&_app_wrap_channel, m, column, block.data());
}

}  // namespace

TEST_F(HostCalls, EveryCallWithItsInputCapacityAndAnswer) {
    char version[256];
    ASSERT_TRUE(kmain_get_version(version, sizeof version));
    EXPECT_NE(std::string(version).find(".21371 "), std::string::npos) << version;
    uint8_t stats[DISP_STATS_SIZE + FILT_STATS_SIZE + FILTH_STATS_SIZE];
    // The outputs start with values that the expected answers differ from, so a call that reports
    // success without writing its result fails its case.
    uint32_t code = 77, t = 77;
    bool any = true, found = true;
    uint32_t value = 0;
    const uint32_t addrs[] = {0x0100000A};
    niid_k_t table[] = {{1, addrs, "eth0", 1}, {0, nullptr, "lo", 4}};
    // The calls run in table order at the end of the test, and some rows depend on earlier ones:
    // the default policy read expects the code 2 set by the row before it.
    struct Case {
        const char* what;
        std::function<bool()> call;
        bool result;
    } cases[] = {
        {"system log level", [] { return klog_set_system_log_level(2); }, true},
        {"verbose mode", [] { return klog_change_verbose_mode(1); }, true},
        {"interface table", [&] { return niid_update(table, 2); }, true},
        {"default policy set", [] { return mrv_ldef_set(2); }, true},
        {"default policy get", [&] { return mrv_ldef_get(&code) && code == 2; }, true},
        {"default policy code 3", [] { return mrv_ldef_set(3); }, false},
        {"dispatcher statistics (160 bytes)", [&] { return mrv_disp_stat_get(stats); }, true},
        {"filter hash statistics (120 bytes)",
         [&] {
             // This getter is judged by its effect: the case passes if the first or the last byte
             // no longer holds the fill value.
             memset(stats, 0xEE, sizeof stats);
             mrv_filth_stats_get(stats);
             return stats[0] != 0xEE || stats[FILTH_STATS_SIZE - 1] != 0xEE;
         },
         true},
        {"clear the SA table", [] { return mrv_sadb_clear(); }, true},
        {"traffic timestamp of no SA",
         [&] { return mrv_out_sadb_get_esp_udp_traffic_timestamp(1, 2, 3, 4, &t) && t == 0; }, true},
        {"reference has no SA", [&] { return mrv_sadb_ike_sa_ref_has_any(0x55, &any) && !any; }, true},
        {"delete an unknown IKE SA reference", [] { return mrv_sadb_ike_sa_delete(0x55); }, false},
        {"stop DPD", [] { return mrv_sadb_stop_dpd(0x55); }, true},
        {"ESP-in-UDP peer of an unknown reference", [] { return mrv_sadb_update_esp_udp_peer(0x55, 0x0200000A, 4500); },
         false},
        {"ESP-in-UDP local port", [] { return mrv_sadb_set_esp_udp_local_port(4500); }, true},
        {"kill an unknown inbound SPI", [&] { return mrv_in_sa_kill(0x1234, 1, 1, &value, &found); }, false},
        {"outbound stats of no SA", [&] { return mrv_out_sa_stat_get(0x17, stats); }, false},
        {"cluster active", [] { return pktcore_disp_ha_set_active(); }, true},
        {"cluster passive", [] { return pktcore_disp_ha_set_passive(); }, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
}

TEST_F(HostCalls, FiltersAndBundlesAreAcceptedWholeAndRefusedOneByteShort) {
    kern_sfilter_t f = {{0x31, 0}, 0, 3, 1, {1, 2, k_ranges}, 0, nullptr, "web", 3, 0, nullptr};
    // For a filter without procedures, success is reported by returning the pointer that was
    // passed in.
    ASSERT_EQ(filtw_push_static_filter(&f, 1, false), &f);
    kern_bundle_t drop = {0, nullptr, nullptr, {1, 2, k_ranges}, BUNDLE_DROP};
    EXPECT_TRUE(filtw_sfilt_push_bundle(0x31, &drop, true));
    filtw_activate_tmp_filters();
    uint8_t stats[FILT_STATS_SIZE];
    EXPECT_TRUE(filtw_static_filter_get_stat(0x31, stats)) << "80 bytes";
    EXPECT_TRUE(filtw_sfilt_push_bundle(0x31, &drop, false));

    kern_sfilter_t g = f;
    // A cookie of its own lets the statistics lookup below tell whether the refused filter was
    // stored after all.
    g.cookie[0] = 0x32;
    uint8_t kind = 1;
    EXPECT_FALSE(sendShort(&filt_required, 2, 1, &kind,
                           [&](uint8_t** c, serializer_ctx_t* s) { return export_sfilter_info(c, s, &g); }));
    EXPECT_FALSE(filtw_static_filter_get_stat(0x32, stats));
    // Names the filter 0x31, which is still present, so the bundle is refused for its length and
    // not for an unknown handle.
    uint8_t handle[8] = {0x31};
    EXPECT_FALSE(sendShort(&filt_required, 4, 8, handle,
                           [&](uint8_t** c, serializer_ctx_t* s) { return export_bundle(c, s, &drop); }));
    // The delete also shows that the filter outlived both refused pushes.
    EXPECT_TRUE(filtw_delete_static_filter(0x31));

    std::string name(1024, 'e');
    kern_eth_filter_t e{};
    e.cookie[0] = 0x41;
    e.eth_byte1 = 47;
    e.eth_byte3 = 64;
    // The filter only points at the string, so name must stay alive and unchanged until the push
    // is done.
    e.name = name.c_str();
    e.name_len = 1024;
    EXPECT_TRUE(filtw_push_eth_filter(&e));
    EXPECT_TRUE(filtw_delete_eth_filter(0x41));
    filtw_kill_all_eth_filters();
}

TEST_F(HostCalls, AFilterWithAFirewallProcedureIsAcceptedWithTheProceduresAnswer) {
    const char* procs[] = {"ftp<>"};
    kern_sfilter_t f = {{0x51, 0}, SFILT_HAS_PROCS, 3, 1, {1, 2, k_ranges}, 0, nullptr, "ftp-in", 6, 1, procs};
    // The module answers with what its procedures made of the filter.
    const void* pushed = filtw_push_static_filter(&f, 1, false);
    ASSERT_NE(pushed, nullptr) << host.log();
    // With a procedure the push returns a separate result instead of &f, and the caller has to
    // free it.
    ASSERT_NE(pushed, &f);
    const auto* res = static_cast<const filtw_sfilt_push_result_t*>(pushed);
    EXPECT_EQ(res->proc_texts, nullptr) << "ftp rewrites no procedure text";
    // Must come before the free below, since res is just a typed view of pushed.
    EXPECT_FALSE(filtw_is_filter_selector_changed(res, &f.sel));
    filtw_free_sfilt_push_result(pushed);
    filtw_activate_tmp_filters();
    uint8_t stats[FILT_STATS_SIZE];
    EXPECT_TRUE(filtw_static_filter_get_stat(0x51, stats));
    EXPECT_TRUE(filtw_delete_static_filter(0x51));
}
