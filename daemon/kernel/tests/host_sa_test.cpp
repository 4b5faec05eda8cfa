// SA contexts and reference updates against the real packet module host:
// the contexts name algorithm instances the crypto provider opened inside
// the module, so the module really opens them (and refuses what it cannot).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "cp/cryptofront.h"
#include "fakes.h"
#include "host_fixture.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "kt/wait.h"
#include "null_instance.h"
#include "prodinfo.h"

namespace {

void cp_log(const char*, int, int, const char*) {}

const uint32_t all = 0xFFFFFFFF;
const kern_sel_range_t k_ranges[] = {{0x0A000002, 0x06000050, 0x0A000002, 0x06000050},
                                     {0x0A000001, 0, 0x0A000001, all}};
const kern_sel_block_t k_sel = {1, 2, k_ranges};

class HostSa : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.ready()) << host.log();
        mkdir(systemEtcDir(), 0755);
        static const char zero = 0;
        ASSERT_EQ(CP_Init(&zero, 1, cp_log), CP_OK);
        cp_up = true;
        MRV_STATUS status = MRV_FAILED;
        ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &status)) << status;
        link_up = true;
        kt45::clearRecorded();
    }
    void TearDown() override {
        kt45::on_static_filter_destroyed = nullptr;
        for (CP_HANDLE h : opened) cp_vpn_app_close(h);
        if (link_up) {
            EXPECT_TRUE(mrv_sadb_clear());
            mrv_kern_fini();
        }
        if (cp_up) CP_Finit();
        kt45::clearRecorded();
    }

    // The module's handle of a fresh instance; the provider's handle is
    // closed at the end (the module's SAs hold their own references).
    uint64_t instance(uint32_t id, uint32_t type) {
        CP_HANDLE h = nullptr;
        const uint64_t k = st::instance_handle(id, type, &h);
        if (h != nullptr) opened.push_back(h);
        return k;
    }

    // One context of the given protocol and direction under an IKE SA reference.
    static kern_sa_context_t context(uint8_t proto, bool outbound, uint32_t sa_idx, uint64_t saref) {
        kern_sa_context_t c{};
        c.flags = outbound ? 1 : 0;
        c.proto = proto;
        c.sa_idx = sa_idx;
        c.spi = proto == 108 ? 0x4000 + sa_idx : 0xA1B20000 + sa_idx;
        c.selector = outbound ? nullptr : &k_sel;
        c.rule_text = "rule1";
        c.local_addr = 0x0A000001;
        c.remote_addr = 0x0A000002;
        // The module keys its IKE SA record by the DPD reference.
        c.ike_saref = c.dpd_saref = saref;
        c.block_len = 1;
        return c;
    }

    // An ESP pair with the NULL cipher, an AH pair with an ICV of 12 bytes
    // and an IPcomp pair with deflate; inbound SAs at even, outbound at odd indexes.
    std::vector<kern_sa_context_t> pairs(uint64_t esp_ref, uint64_t ah_ref, uint64_t pcp_ref) {
        std::vector<kern_sa_context_t> v;
        for (bool out : {false, true}) {
            kern_sa_context_t e = context(50, out, 2 + out, esp_ref);
            e.cipher_handle = instance(CP_ALG_NULL, CP_TYPE_CIPHER);
            v.push_back(e);
            kern_sa_context_t a = context(51, out, 4 + out, ah_ref);
            a.icv_len = 12;
            a.auth_handle = instance(CP_ALG_NULL, CP_TYPE_CIPHER);
            v.push_back(a);
            kern_sa_context_t p = context(108, out, 6 + out, pcp_ref);
            p.comp_handle = instance(CP_ALG_DEFLATE, CP_TYPE_COMPRESSION);
            v.push_back(p);
        }
        return v;
    }

    static bool held(uint64_t ref) {
        bool any = false;
        return mrv_sadb_ike_sa_ref_has_any(ref, &any) && any;
    }

    kt45::RealModule host;
    std::vector<CP_HANDLE> opened;
    bool cp_up = false, link_up = false;
};

const char* name(const kern_sa_context_t& c) {
    static const char* n[] = {"ESP in", "ESP out", "AH in", "AH out", "IPcomp in", "IPcomp out"};
    return n[(c.proto == 50 ? 0 : c.proto == 51 ? 2 : 4) + (c.flags & 1)];
}

}  // namespace

TEST_F(HostSa, ContextsOfEveryProtocolAndDirectionAreAcceptedWithTheirInstances) {
    std::vector<kern_sa_context_t> v = pairs(0x11, 0x11, 0x11);
    for (const kern_sa_context_t& c : v) ASSERT_NE(c.cipher_handle | c.auth_handle | c.comp_handle, 0u) << name(c);

    // Without the instance it names, or with an ICV that is no whole number
    // of words, the module refuses the context and holds nothing for it.
    struct Bad {
        const char* what;
        kern_sa_context_t c;
    } bad[] = {{"ESP naming no instance", context(50, false, 8, 0x77)},
               {"AH with a 10-byte ICV", context(51, true, 9, 0x77)},
               {"IPcomp naming no instance", context(108, true, 11, 0x77)}};
    bad[1].c.icv_len = 10;
    bad[1].c.auth_handle = v[1].auth_handle;
    for (const Bad& b : bad) EXPECT_FALSE(mrv_sadb_add_sa(&b.c)) << b.what;
    EXPECT_FALSE(held(0x77));

    for (const kern_sa_context_t& c : v) EXPECT_TRUE(mrv_sadb_add_sa(&c)) << name(c) << "\n" << host.log();
    uint8_t in[MRV_IN_SA_STAT_SIZE], out[MRV_OUT_SA_STAT_SIZE];
    for (const kern_sa_context_t& c : v) {
        const bool found = (c.flags & 1) ? mrv_out_sa_stat_get(c.sa_idx, out) : mrv_in_sa_stat_get(c.sa_idx, in);
        EXPECT_TRUE(found) << name(c) << " held by the module";
    }
    EXPECT_TRUE(held(0x11));
    ASSERT_TRUE(mrv_sadb_clear());
    EXPECT_FALSE(mrv_in_sa_stat_get(2, in));
    EXPECT_FALSE(held(0x11));
}

TEST_F(HostSa, ReferenceUpdatesOnHeldSasAreConfirmedByTheModuleOneAfterAnother) {
    // ESP and IPcomp under A, AH under an unrelated reference U.
    const uint64_t A = 0xA1, B = 0xB2, C = 0xC3, D = 0xD4, U = 0x55, V = 0x56;
    for (const kern_sa_context_t& c : pairs(A, U, A)) ASSERT_TRUE(mrv_sadb_add_sa(&c)) << name(c) << "\n" << host.log();
    ASSERT_TRUE(held(A));

    // A chain goes one link at a time: each confirmation sends the next.
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(A, B));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(B, C));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(C, D));
    // Unrelated to the chain, so sent at once.
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(U, V));
    auto confirmations = [] {
        std::vector<std::string> n = kt45::recordedNames();
        return std::count(n.begin(), n.end(), std::string("LPSADB_ike_sa_ref_updated"));
    };
    ASSERT_TRUE(kt::eventually([&] { return confirmations() == 4; })) << confirmations() << "\n" << host.log();
    EXPECT_TRUE(held(D));
    EXPECT_TRUE(held(V));
    for (uint64_t r : {A, B, C, U}) EXPECT_FALSE(held(r)) << std::hex << r;

    // The module refuses a reference it holds no SA for and confirms nothing;
    // the failed send leaves nothing waiting, so the next update goes at once.
    EXPECT_FALSE(mrv_sadb_ike_sa_ref_update(0x99, 0x9A));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(D, A));
    ASSERT_TRUE(kt::eventually([&] { return confirmations() == 5; })) << host.log();
    EXPECT_TRUE(held(A));
    EXPECT_FALSE(held(D));
    EXPECT_EQ(confirmations(), 5);
}

TEST_F(HostSa, EverySaDestroyEventArrivesBehindAStalledListener) {
    for (const kern_sa_context_t& c : pairs(0x11, 0x22, 0x11)) ASSERT_TRUE(mrv_sadb_add_sa(&c)) << name(c);
    kern_sfilter_t f = {{0x61, 0}, 0, 2, 3, {1, 2, k_ranges}, 0, nullptr, "f", 1, 0, nullptr};
    ASSERT_EQ(filtw_push_static_filter(&f, 1, false), &f);
    // The filter's destroy event holds the listener while every SA is killed.
    static std::atomic<bool> release{false}, stalled{false};
    release = false;
    stalled = false;
    kt45::on_static_filter_destroyed = [] {
        stalled = true;
        kt::eventually([] { return release.load(); });
    };
    filtw_kill_tmp_filters();
    ASSERT_TRUE(kt::eventually([] { return stalled.load(); }));
    for (uint32_t idx = 2; idx <= 7; idx++) EXPECT_TRUE(mrv_sa_kill(idx)) << idx;
    EXPECT_FALSE(held(0x11));
    release = true;
    auto destroyed = [] {
        std::vector<std::string> n = kt45::recordedNames();
        return std::count(n.begin(), n.end(), std::string("LPSADB_sa_destroyed_wrapper"));
    };
    EXPECT_TRUE(kt::eventually([&] { return destroyed() == 6; })) << destroyed() << "\n" << host.log();
    kt45::on_static_filter_destroyed = nullptr;
    std::vector<std::string> n = kt45::recordedNames();
    EXPECT_EQ(std::count(n.begin(), n.end(), std::string("filtwcb_static_filter_destroyed")), 1);
    EXPECT_EQ(destroyed(), 6);
}
