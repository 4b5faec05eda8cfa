// Against the real packet module host: ESP pairs loaded with instances the
// crypto provider opened in the module, killed one by one and by clearing
// the table; the module's destroy records empty the storage.
#include "kt/wait.h"
#include "module_host.h"
#include "null_instance.h"
#include "sadb/sadb_sel.h"

namespace {

using namespace LPSADB;

class HostDestroy : public st::ModuleHostTest {
protected:
    // One ESP bundle loaded into the module and inserted, as bundle creation does.
    sa_bundle_t* load_bundle(uint64_t saref, uint32_t spi, uint32_t out_spi) {
        write_lock_t lock;
        auto* b = new sa_bundle_t;
        b->index = lock.get_next_index();
        b->trsel.first[0].kind = b->trsel.first[1].kind = IkeSingleTrSel::SINGLE;
        b->trsel.first[0].first = 0x0A000001;
        b->trsel.first[1].first = 0x0A000002;
        b->esp = st::make_pair(b->index, SLOT_ESP, spi, out_spi);
        b->esp->bundle = b;
        b->esp->rule_text = "esp null";
        sel_block_t* sel = create_bundle_selector_t_(saref, b->trsel, no_log_ident());
        const kern_sel_block_t view = sel_block_view(sel);
        CP_HANDLE opened[2] = {nullptr, nullptr};
        int k = 0;
        for (kern_sa_context_t* c : {&b->esp->in, &b->esp->out}) {
            c->rule_text = b->esp->rule_text.c_str();
            c->ike_saref = saref;
            c->local_addr = 0x0A000001;
            c->remote_addr = 0x0A000002;
            c->cipher_handle = st::null_cipher_handle(&opened[k++]);
            c->block_len = 1;
        }
        b->esp->in.selector = &view;
        const bool in = mrv_sadb_add_sa(&b->esp->in);
        const bool out = in && mrv_sadb_add_sa(&b->esp->out);
        b->esp->in.selector = nullptr;
        // The kernel SAs hold the instances now; the provider's handles go.
        for (CP_HANDLE h : opened)
            if (h != nullptr) cp_vpn_app_close(h);
        sel_block_free(sel);
        EXPECT_TRUE(in && out) << host.log();
        if (!in) b->esp->in.sa_idx = 0;
        if (!out) b->esp->out.sa_idx = 0;
        IkeId peer;
        lock.sa_bundle_insert(b, saref, peer, IkeIpPort(0x0A000002, 500), no_log_ident());
        return b;
    }

    static size_t bundles() { return read_lock_t().stats_get().bundles; }
};

TEST_F(HostDestroy, KilledAndClearedSasLeaveTheStorageAndReleaseTheirSpis) {
    st::push_random({0, 0, 2, 1, 0, 0, 2, 2, 0, 0, 2, 3});
    const uint32_t spis[3] = {generateNewSPI_ESP(), generateNewSPI_ESP(), generateNewSPI_ESP()};
    sa_bundle_t* first = load_bundle(0x11, spis[0], 0x0A0B0C01);
    load_bundle(0x22, spis[1], 0x0A0B0C02);
    load_bundle(0x22, spis[2], 0x0A0B0C03);
    ASSERT_EQ(bundles(), 3u);
    uint8_t counters[MRV_IN_SA_STAT_SIZE];
    EXPECT_TRUE(mrv_in_sa_stat_get(first->esp->in.sa_idx, counters)) << "the module holds the SA";

    const uint32_t in_idx = first->esp->in.sa_idx, out_idx = first->esp->out.sa_idx;
    lp_sadb_mrv_sa_kill(out_idx, "test");
    lp_sadb_mrv_sa_kill(in_idx, "test");
    ASSERT_TRUE(kt::eventually([] { return bundles() == 2; })) << host.log();
    // The bundle leaves the storage under the lock; its pairs, and with them
    // the SPIs, are freed just after.
    EXPECT_TRUE(kt::eventually([&] { return !findSPI(PROTO_ESP, spis[0]); }));
    EXPECT_TRUE(findSPI(PROTO_ESP, spis[1]));
    EXPECT_EQ(g_sadb.ike_sas.count(0x11), 0u);

    ASSERT_TRUE(mrv_sadb_clear());
    ASSERT_TRUE(kt::eventually([] { return bundles() == 0; })) << host.log();
    const sadb_stats_t& s = read_lock_t().stats_get();
    EXPECT_EQ(s.esp_pairs, 0u);
    EXPECT_TRUE(g_sadb.ike_sas.empty());
    for (uint32_t spi : spis) EXPECT_TRUE(kt::eventually([&] { return !findSPI(PROTO_ESP, spi); })) << spi;
}

}  // namespace
