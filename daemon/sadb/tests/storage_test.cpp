// The storage's queries and the insertion of bundles, built in code.
#include <thread>

#include "kt/wait.h"
#include "sadb_fixture.h"

namespace {

using namespace LPSADB;
using st::BundleSpec;
using st::insert_bundle;

class StorageTest : public st::SadbTest {};

TEST_F(StorageTest, TheIndexAfterTheLastOneIsOne) {
    write_lock_t lock;
    g_sadb.last_index = MAX_BUNDLE_INDEX - 1;
    EXPECT_EQ(lock.get_next_index(), MAX_BUNDLE_INDEX);
    g_sadb.last_index = MAX_BUNDLE_INDEX;
    EXPECT_EQ(lock.get_next_index(), 1u);
    g_sadb.last_index = 0;
    EXPECT_EQ(lock.get_next_index(), 1u);
}

TEST_F(StorageTest, TwoBundlesUnderOneReferenceShareTheRecordAndTheFirstPeer) {
    sa_bundle_t* a = insert_bundle({0x100, 0x200}, 0xAB, IkeIpPort(0x0A000002, 500));
    sa_bundle_t* b = insert_bundle({0x101, 0x201}, 0xAB, IkeIpPort(0x0A000009, 4500));
    read_lock_t lock;
    ASSERT_EQ(g_sadb.ike_sas.size(), 1u);
    const ike_sa_t* rec = g_sadb.ike_sas.at(0xAB);
    EXPECT_EQ(rec->bundle_count, 2u);
    EXPECT_EQ(rec->bundle_list, (std::list<sa_bundle_t*>{a, b}));
    EXPECT_EQ(rec->remote, IkeIpPort(0x0A000002, 500));
    EXPECT_EQ(rec->id_text.empty(), false);
    EXPECT_EQ(a->ike_sa, rec);
    EXPECT_EQ(b->ike_sa, rec);
    EXPECT_EQ(lock.stats_get().bundles, 2u);
    EXPECT_EQ(lock.stats_get().esp_pairs, 2u);
    EXPECT_EQ(lock.stats_get().bundles_created, 2u);
    EXPECT_EQ(g_sadb.last_index, 2u);
    EXPECT_EQ(lock.sa_pair_get_by_in_ident(PROTO_ESP, 0x101), b->esp);
    EXPECT_EQ(lock.sa_pair_get_by_in_ident(PROTO_AH, 0x101), nullptr);
    EXPECT_EQ(lock.sa_pair_get_by_in_ident(17, 0x101), nullptr);
    EXPECT_EQ(lock.sa_pair_get(b->index * 4 + SLOT_ESP), b->esp);
}

TEST_F(StorageTest, PeersSharingAnOutboundSpiAreFoundByAddressAndPort) {
    sa_bundle_t* a = insert_bundle({0x100, 0x777}, 1, IkeIpPort(0x0A000002, 500));
    sa_bundle_t* b = insert_bundle({0x101, 0x777}, 2, IkeIpPort(0x0A000003, 500));
    read_lock_t lock;
    EXPECT_EQ(lock.sa_pair_get_by_out_ident(PROTO_ESP, 0x777, 0, IkeIpPort(0x0A000002, 500)), a->esp);
    EXPECT_EQ(lock.sa_pair_get_by_out_ident(PROTO_ESP, 0x777, 0, IkeIpPort(0x0A000003, 500)), b->esp);
    EXPECT_EQ(lock.sa_pair_get_by_out_ident(PROTO_ESP, 0x777, 0, IkeIpPort(0x0A000003, 4500)), nullptr);
    EXPECT_EQ(lock.sa_pair_get_by_out_ident(PROTO_ESP, 0x777, 0, IkeIpPort(0x0A000004, 500)), nullptr);
    EXPECT_EQ(g_sadb.out_pairs.find(PROTO_ESP, 0x777), a->esp) << "the entry stays with the older pair";
    EXPECT_EQ(lock.stats_get().esp_pairs, 2u);
}

TEST_F(StorageTest, ARekeyLinkSetsRekeyedBySpiAndAnUnknownOneIsLoggedNotFound) {
    st::ScopedVerbose verbose(true);
    sa_bundle_t* old = insert_bundle({0x100, 0x200}, 1);
    BundleSpec spec{0x101, 0x201};
    spec.esp_rekey = 0x100;
    sa_bundle_t* fresh = insert_bundle(spec, 1);
    EXPECT_EQ(old->esp->rekeyed_by_spi, 0x101u);
    EXPECT_EQ(fresh->esp->rekeyed_from(), old->esp);
    spec = BundleSpec{0x102, 0x202};
    spec.esp_rekey = 0x999;
    sa_bundle_t* orphan = insert_bundle(spec, 1);
    EXPECT_EQ(orphan->esp->rekeyed_from(), nullptr);
    EXPECT_EQ(orphan->esp->rekey_link.next, nullptr);
    const auto texts = log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(
        texts[0].find("lp_sadb_sa_pair_link_rekeysa_ proto: ESP, rekey spi: 00010000 found, rekey in idx: " +
                      std::to_string(old->esp->in.sa_idx) + ", sa in idx: " + std::to_string(fresh->esp->in.sa_idx)),
        std::string::npos)
        << texts[0];
    EXPECT_NE(texts[1].find("rekey spi: 99090000 not found, sa in idx: "), std::string::npos) << texts[1];
}

TEST_F(StorageTest, AReusedIpcompPairIsCountedOnceAndSkippedInTheNewerBundlesRows) {
    sa_bundle_t* a = insert_bundle({0x100, 0x200, 0, 0, 0x0401, 0x0502}, 1);
    BundleSpec spec{0x101, 0x201};
    spec.shared_ipcomp = a->ipcomp;
    sa_bundle_t* b = insert_bundle(spec, 1);
    read_lock_t lock;
    EXPECT_EQ(lock.stats_get().ipcomp_pairs, 1u);
    EXPECT_EQ(lock.stats_get().esp_pairs, 2u);
    EXPECT_EQ(b->ipcomp->bundle, a);
    // Rows in order: a's ESP, a's IPcomp, b's ESP; b's shared IPcomp is no row of b.
    std::vector<sa_pair_t*> rows;
    for (sa_pair_t* p = lock.sa_pair_get_next(0xFFFFFFFFu); p != nullptr; p = lock.sa_pair_get_next(p->index))
        rows.push_back(p);
    EXPECT_EQ(rows, (std::vector<sa_pair_t*>{a->esp, a->ipcomp, b->esp}));
    EXPECT_EQ(lock.sa_pair_get_next(b->index * 4 + SLOT_ESP), nullptr);
    EXPECT_EQ(lock.sa_pair_get_next(0), a->esp) << "from before the first bundle";
}

TEST_F(StorageTest, TheRowWalkOfAnEmptyStorageEndsAtOnce) {
    read_lock_t lock;
    EXPECT_EQ(lock.sa_pair_get_next(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(lock.sa_pair_get_next(0), nullptr);
}

TEST_F(StorageTest, UpdateSarefOntoAnExistingRecordMergesOlderBundlesFirst) {
    sa_bundle_t* a = insert_bundle({0x100, 0x200}, 1, IkeIpPort(0x0A000001, 500));
    sa_bundle_t* b = insert_bundle({0x101, 0x201}, 2, IkeIpPort(0x0A000002, 500));
    sa_bundle_t* c = insert_bundle({0x102, 0x202}, 2);
    {
        write_lock_t lock;
        lock.update_saref(2, 1);
        lock.update_saref(77, 1);  // unknown: nothing
    }
    ASSERT_EQ(g_sadb.ike_sas.size(), 1u);
    const ike_sa_t* rec = g_sadb.ike_sas.at(1);
    EXPECT_EQ(rec->bundle_list, (std::list<sa_bundle_t*>{a, b, c}));
    EXPECT_EQ(rec->bundle_count, 3u);
    EXPECT_EQ(rec->remote, IkeIpPort(0x0A000001, 500)) << "the existing record's peer stays";
    EXPECT_EQ(b->ike_sa, rec);
    {
        write_lock_t lock;
        lock.update_saref(1, 5);  // no record under 5: the record moves
        lock.update_remote_ip_port(5, IkeIpPort(0x0A000007, 4500));
        lock.update_remote_ip_port(6, IkeIpPort(0x0A000008, 4500));
    }
    ASSERT_EQ(g_sadb.ike_sas.count(5), 1u);
    EXPECT_EQ(g_sadb.ike_sas.at(5), rec);
    EXPECT_EQ(a->ike_saref(), 5u);
    EXPECT_EQ(a->ike_remote(), IkeIpPort(0x0A000007, 4500));
}

TEST_F(StorageTest, GroupDeletionRequestsMarkDeadButSpareIpcompWithoutDpdReference) {
    sa_bundle_t* a = insert_bundle({0x100, 0x200, 0x300, 0x400, 0x0401, 0x0502}, 1);
    read_lock_t lock;
    EXPECT_FALSE(lock.delete_sa_group_request(99, 2));
    EXPECT_EQ(a->esp->in_dead.load(), 0);
    EXPECT_EQ(a->delete_reason.load(), 0u);
    EXPECT_TRUE(lock.exist_alive_sa(1));
    EXPECT_TRUE(lock.delete_sa_group_request(1, 2));
    EXPECT_EQ(a->esp->in_dead.load() + a->esp->out_dead.load() + a->ah->in_dead.load() + a->ah->out_dead.load(), 4);
    EXPECT_EQ(a->ipcomp->in_dead.load() + a->ipcomp->out_dead.load(), 0);
    EXPECT_EQ(a->delete_reason.load(), 2u);
    EXPECT_TRUE(lock.exist_alive_sa(1)) << "the IPcomp pair lives on";
    a->ipcomp->in.dpd_saref = 5;
    EXPECT_TRUE(lock.delete_sa_group_request(1, 3));
    EXPECT_EQ(a->ipcomp->in_dead.load() + a->ipcomp->out_dead.load(), 2);
    EXPECT_FALSE(lock.exist_alive_sa(1));
    std::vector<uint32_t> alive;
    lp_sadb_bundle_get_alive_sa_idx_(a, alive);
    EXPECT_TRUE(alive.empty());
}

TEST_F(StorageTest, BundleParamsAndListsForTheEngine) {
    sa_bundle_t* a = insert_bundle({0x100, 0x200, 0x300, 0x400}, 1);
    sa_bundle_t* b = insert_bundle({0x101, 0x201}, 1);
    sa_bundle_t* c = insert_bundle({0x102, 0x202, 0, 0, 0x0401, 0x0502}, 1);
    a->trsel.first[0].protocol = 6;
    {
        IkeTrSel sel;
        FILTER_ID filter;
        IPSEC_RULE_ID rule;
        EXPECT_TRUE(sadbGetBundleParams(0xDEAD, a->index, sel, filter, rule)) << "found by index alone";
        EXPECT_EQ(sel.first[0].protocol, 6);
        EXPECT_EQ((uint32_t)filter, 7u);
        EXPECT_EQ((uint32_t)rule, 9u);
        EXPECT_FALSE(sadbGetBundleParams(1, 99, sel, filter, rule));
    }
    b->esp->out.sa_idx = 0;  // its outbound SA is gone
    std::vector<uint32_t> list;
    sadbGetBundleList(1, list);
    EXPECT_EQ(list, (std::vector<uint32_t>{a->index, c->index}));
    list.clear();
    sadbGetBundleList(2, list);
    EXPECT_TRUE(list.empty());

    c->esp->in_dead = 1;
    std::vector<uint32_t> spis[3];
    sadbGetSaList(1, spis, no_log_ident());
    EXPECT_EQ(spis[0], (std::vector<uint32_t>{0x300}));
    EXPECT_EQ(spis[1], (std::vector<uint32_t>{0x100, 0x101}));
    EXPECT_EQ(spis[2], (std::vector<uint32_t>{0x0401}));
    std::vector<uint32_t> ah, esp{7}, comp;
    EXPECT_TRUE(LPSADB::sadbGetSaList(uint64_t(1), ah, esp, comp, no_log_ident())) << "the host bindings' form";
    EXPECT_EQ(esp, (std::vector<uint32_t>{7, 0x100, 0x101})) << "appended";
    EXPECT_FALSE(LPSADB::sadbGetSaList(uint64_t(2), ah, esp, comp, no_log_ident()));
    read_lock_t lock;
    std::vector<uint32_t> all{42};
    lock.sa_bundle_list_get(all);
    EXPECT_EQ(all, (std::vector<uint32_t>{42, 1, 2, 3}));
}

TEST_F(StorageTest, DetailTextsOfTheEngineQueriesInVerboseModeOnly) {
    insert_bundle({0x100, 0x200}, 0x0102030405060708ull);
    std::vector<uint32_t> spis[3], list;
    IkeTrSel sel;
    FILTER_ID filter;
    IPSEC_RULE_ID rule;
    sadbGetSaList(0x0102030405060708ull, spis, no_log_ident());
    sadbGetBundleParams(1, 99, sel, filter, rule);
    EXPECT_TRUE(log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG).empty());
    st::ScopedVerbose verbose(true);
    sadbGetSaList(0x0102030405060708ull, spis, no_log_ident());
    sadbGetSaList(3, spis, no_log_ident());
    sadbGetBundleParams(0x0102030405060708ull, 99, sel, filter, rule);
    sadbGetBundleList(3, list);
    const auto logged = log_.take();
    std::vector<std::string> texts;
    for (const auto& l : logged) texts.push_back(l.text);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_NE(texts[0].find("sadbGetSaList saref: 0807060504030201, found, bundles: 1"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("sadbGetSaList saref: 0300000000000000, not found"), std::string::npos) << texts[1];
    EXPECT_NE(texts[2].find("sadbGetBundleParams bundle not found saref: 0807060504030201, bnd id: 99"),
              std::string::npos)
        << texts[2];
    EXPECT_NE(texts[3].find("sadbGetBundleList saref not found: 0300000000000000"), std::string::npos) << texts[3];
}

TEST_F(StorageTest, PausingIsAFlagOfItsOwn) {
    EXPECT_FALSE(lp_sadb_is_paused());
    lp_sadb_pause();
    EXPECT_TRUE(lp_sadb_is_paused());
    insert_bundle({0x100, 0x200}, 1);  // insertions go on while paused
    EXPECT_EQ(read_lock_t().stats_get().bundles, 1u);
    lp_sadb_resume();
    EXPECT_FALSE(lp_sadb_is_paused());
}

}  // namespace
