// Removal of SAs, pairs and bundles on the kernel's destroy events.
#include "sadb_fixture.h"

namespace {

using namespace LPSADB;
using st::BundleSpec;
using st::destroyed;
using st::insert_bundle;

// The tests feed the database kernel destroy events one at a time through destroy() and drain the
// log with logged() after them, so each comparison covers only what the events since the last
// drain wrote. ids() then lets a test compare the exact sequence of messages without their texts.
class DeleteTest : public st::SadbTest {
protected:
    // Calls the handler directly on the test's thread, so the database and the log can be checked
    // as soon as this returns. The info is a local that lives only for the call.
    static void destroy(uint32_t sa_idx, std::vector<uint64_t> counters = {}) {
        const _destroyed_sa_info info = destroyed(sa_idx, counters);
        LPSADB_sa_destroyed_wrapper(&info);
    }
    // Empties the log as it copies it, so a second call without an event in between gives an empty
    // list. Entries keep the order they were written in.
    std::vector<std::pair<unsigned, std::string>> logged() {
        std::vector<std::pair<unsigned, std::string>> v;
        for (const auto& l : log_.take()) v.push_back({l.id, l.text});
        return v;
    }
    static std::vector<unsigned> ids(const std::vector<std::pair<unsigned, std::string>>& v) {
        std::vector<unsigned> out;
        for (const auto& e : v) out.push_back(e.first);
        return out;
    }
    // Records bundle indexes in the order of the calls, so one vector comparison proves both which
    // bundles were reported and how often.
    struct Observer : bundle_observer_t {
        std::vector<uint32_t> created, deleted;
        void bundle_created(uint32_t i) override { created.push_back(i); }
        void bundle_deleted(uint32_t i) override { deleted.push_back(i); }
    };
};

TEST_F(DeleteTest, OutThenInRemovesThePairThenTheBundleWithTheirNotices) {
    st::ScopedVerbose verbose(true);
    Observer observer;
    sadb_observer_add(&observer);
    // These four bytes become the generated SPI and come back in the same order in the pair's
    // notice as 00000200. The outbound SPI 0x0B0A0908 is likewise printed lowest byte first, as
    // 08090A0B.
    st::push_random({0, 0, 2, 0});
    const uint32_t spi = generateNewSPI_ESP();
    sa_bundle_t* b = insert_bundle({spi, 0x0B0A0908}, 0x1122334455667788ull);
    // This reason is what both deletion notices later spell out as DeletePayload.
    b->delete_reason = 8;
    // Copied now because the third step removes the pair and the bundle, while the later steps
    // still need the indexes.
    const uint32_t in_idx = b->esp->in.sa_idx, out_idx = b->esp->out.sa_idx;
    log_.take();

    // The ids must match exactly, the texts only as substrings. An SA index encodes its place:
    // index / 8 is the bundle, index / 2 the pair, (index % 8) / 2 the pair's number in the
    // bundle, and an odd index is outbound. So 12 gives (1 6 2) and 999 gives (124 499 3), the
    // numbers in the "not found" messages.
    struct Step {
        uint32_t sa_idx;
        std::vector<unsigned> ids;
        std::vector<std::string> texts;  // each found in the message of the same position
    } steps[] = {
        // Bundle 1: ESP pair #6, SA indexes 12 (in) and 13 (out).
        {out_idx, {LOG_MSG_LPSADB_IPSEC_SA_TYPE_ID}, {"LPSADB\tIPsec SA (ESP) with type 1 id 13 spi 08090A0B deleted"}},
        {out_idx,
         {LOG_MSG_LPSADB_INTERNAL_ERROR_IPSEC_SA_ALREADY_DELETED},
         {"LPSADB\tInternal error: IPsec SA (ESP) with type 1 id 13 already deleted"}},
        {in_idx,
         {LOG_MSG_LPSADB_IPSEC_SA_DELETED_OUT, LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_DELETED},
         {"LPSADB\tIPsec SA deleted: \\\n\tESP (#6): \tSPI(in/out)=00000200/08090A0B \\\n\tPackets (Bytes) "
          "encap/decap: \t5 (700) / 3 (0), expire traffic: 0 kB \tIn/Out errors: 0 / 0",
          "LPSADB\tIPsec SA bundle deleted (#1): "}},
        {in_idx,
         {LOG_MSG_LPSADB_INTERNAL_ERROR_IPSEC_SA_NOT_FOUND},
         {"LPSADB\tInternal error: IPsec SA with type 0 id 12 not found (1 6 2)"}},
        {999, {LOG_MSG_LPSADB_INTERNAL_ERROR_IPSEC_SA_NOT_FOUND}, {"not found (124 499 3)"}},
    };
    // The table's texts hard-code bundle 1, pair 6 and SAs 12 and 13, so other indexes would make
    // every later comparison meaningless.
    ASSERT_EQ(b->index, 1u);
    ASSERT_EQ(in_idx, 12u);

    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        std::vector<uint64_t> counters;
        // Slot 0 is the packet count and slot 6 the byte count, shown as "5 (700) / 3 (0)" once
        // the pair goes. The outbound counters must therefore survive from the first step to the
        // third. The second step delivers them again, and the notice still says 5 and not 10, so a
        // repeated event adds nothing.
        if (s.sa_idx == out_idx) counters = {5, 0, 0, 0, 0, 0, 700};
        if (s.sa_idx == in_idx) counters = {3};
        destroy(s.sa_idx, counters);
        const auto got = logged();
        // Has to be an ASSERT: the loop below indexes got by the position of each expected text,
        // which is valid only if the lengths agree.
        ASSERT_EQ(ids(got), s.ids);
        for (size_t k = 0; k < s.texts.size(); ++k)
            EXPECT_NE(got[k].second.find(s.texts[k]), std::string::npos) << got[k].second;
        // With the outbound half gone the pair is half dead: it has left the outbound index, but
        // is still found by its inbound SPI, and that SPI stays taken.
        if (i == 0) {
            read_lock_t lock;
            EXPECT_EQ(lock.sa_pair_get_by_in_ident(PROTO_ESP, spi), b->esp);
            EXPECT_EQ(g_sadb.out_pairs.find(PROTO_ESP, 0x0B0A0908), nullptr);
            EXPECT_TRUE(findSPI(PROTO_ESP, spi));
        }
        if (i == 2) {
            const std::string& pair = got[0].second;
            EXPECT_NE(pair.find("Reason: \tDeletePayload"), std::string::npos) << pair;
            EXPECT_NE(got[1].second.find("Rule: \tflt->rule \\\n\tReason: \tDeletePayload"), std::string::npos);
            // The bundle was the only one of its IKE SA, so the IKE SA's record goes along with
            // it.
            read_lock_t lock;
            EXPECT_TRUE(g_sadb.bundles.empty());
            EXPECT_TRUE(g_sadb.ike_sas.empty());
            EXPECT_TRUE(g_sadb.in_pairs.maps[1].empty());
            EXPECT_EQ(lock.stats_get().bundles + lock.stats_get().esp_pairs, 0u);
            EXPECT_FALSE(findSPI(PROTO_ESP, spi)) << "the pair's destruction released its SPI";
        }
    }
    sadb_observer_remove(&observer);
    // Five events led to one report each way: the repeated and unknown ones do not reach the
    // observers.
    EXPECT_EQ(observer.created, (std::vector<uint32_t>{1}));
    EXPECT_EQ(observer.deleted, (std::vector<uint32_t>{1}));
}

// The halves die in the opposite order to the test above, inbound first. The first death is silent
// without verbose mode, and the pair and bundle notices come with the second, whichever half that
// is.
TEST_F(DeleteTest, WithoutVerboseModeOnlyTheNoticesAndErrorsAreWritten) {
    sa_bundle_t* b = insert_bundle({0x100, 0x200}, 1);
    log_.take();
    destroy(b->esp->in.sa_idx);
    EXPECT_TRUE(logged().empty());
    destroy(b->esp->out.sa_idx);
    EXPECT_EQ(ids(logged()),
              (std::vector<unsigned>{LOG_MSG_LPSADB_IPSEC_SA_DELETED_OUT, LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_DELETED}));
}

// The three peers chose the same outbound SPI, so a lookup without a peer can return just one of
// the pairs. Destroying the outbound half alone is enough to hand that entry from a to b, the next
// one inserted, while a lookup with a peer address still tells b and c apart.
TEST_F(DeleteTest, TheOutboundEntryMovesToTheNextPeerSharingTheSpi) {
    sa_bundle_t* a = insert_bundle({0x100, 0x777}, 1, IkeIpPort(0x0A000002, 500));
    sa_bundle_t* b = insert_bundle({0x101, 0x777}, 2, IkeIpPort(0x0A000003, 500));
    sa_bundle_t* c = insert_bundle({0x102, 0x777}, 3, IkeIpPort(0x0A000004, 500));
    destroy(a->esp->out.sa_idx);
    read_lock_t lock;
    EXPECT_EQ(g_sadb.out_pairs.find(PROTO_ESP, 0x777), b->esp);
    EXPECT_EQ(lock.sa_pair_get_by_out_ident(PROTO_ESP, 0x777, 0, IkeIpPort(0x0A000002, 500)), nullptr);
    EXPECT_EQ(lock.sa_pair_get_by_out_ident(PROTO_ESP, 0x777, 0, IkeIpPort(0x0A000003, 500)), b->esp);
    EXPECT_EQ(lock.sa_pair_get_by_out_ident(PROTO_ESP, 0x777, 0, IkeIpPort(0x0A000004, 500)), c->esp);
}

TEST_F(DeleteTest, SharedIpcompMovesToTheNewerBundleAndDiesWithItsLastUser) {
    st::ScopedVerbose verbose(true);
    st::push_random({0x03, 0x00});
    const uint16_t cpi = generateNewSPI_PCP();
    sa_bundle_t* a = insert_bundle({0x100, 0x200, 0x300, 0x400, cpi, 0x0502}, 1);
    // Kept separately because a->ipcomp becomes null when the pair moves to b.
    sa_pair_t* comp = a->ipcomp;
    BundleSpec spec{0x101, 0x201};
    // b joins the pair created under a and gets none of its own. The pair's SA indexes go on
    // encoding a's index: if a is bundle 1, the pair is 1 * 4 + 3 = 7 and its SAs are 14 and 15.
    spec.shared_ipcomp = comp;
    sa_bundle_t* b = insert_bundle(spec, 1);
    const uint32_t a_index = a->index, b_index = b->index;
    log_.take();

    // a's AH goes: a still has its ESP, but the IPcomp pair moves to b.
    destroy(a->ah->out.sa_idx);
    destroy(a->ah->in.sa_idx);
    EXPECT_EQ(comp->bundle, b);
    EXPECT_EQ(a->ipcomp, nullptr);
    // Events for the pair name a's index (14 / 8 = 1), so this map must lead from there to b, even
    // after a has left the storage.
    EXPECT_EQ(g_sadb.ipcomp_owners.at(a_index), b);
    // a's ESP goes: a leaves the storage; the pair stays b's.
    destroy(a->esp->out.sa_idx);
    destroy(a->esp->in.sa_idx);
    EXPECT_EQ(g_sadb.bundles.count(a_index), 0u);
    // Counted once although two bundles used it.
    EXPECT_EQ(read_lock_t().stats_get().ipcomp_pairs, 1u);
    EXPECT_TRUE(st::kills().empty());
    log_.take();

    // b's ESP goes: b is the pair's last user, so its SAs are killed.
    destroy(b->esp->in.sa_idx);
    destroy(b->esp->out.sa_idx);
    EXPECT_EQ(st::kills(), (std::vector<uint32_t>{comp->in.sa_idx, comp->out.sa_idx}));
    // The kills are logged among the deletion notices, so their lines are picked out by message
    // id.
    std::vector<std::string> kill_texts;
    for (const auto& l : logged())
        if (l.first == LOG_MSG_LP_SADB_INFO_1ARG) kill_texts.push_back(l.second);
    ASSERT_EQ(kill_texts.size(), 2u);
    EXPECT_NE(
        kill_texts[0].find("mrv_sa_kill ok, idx: #" + std::to_string(comp->in.sa_idx) + ", type: in (bndid: #" +
                           std::to_string(a_index) + ", pairid: #" + std::to_string(comp->index) +
                           ", pnum: 3), called from: lp_sadb_delete_sa_pair -> lp_sadb_bundle_release_ipcomp_ in"),
        std::string::npos)
        << kill_texts[0];
    EXPECT_NE(kill_texts[1].find("type: out"), std::string::npos);
    EXPECT_NE(kill_texts[1].find("lp_sadb_bundle_release_ipcomp_ out"), std::string::npos);
    // Both halves are marked dead by the kill itself, before the kernel confirms it. Removal from
    // the storage still waits for the two events.
    EXPECT_EQ(comp->in_dead.load() + comp->out_dead.load(), 2);
    EXPECT_EQ(g_sadb.bundles.count(b_index), 1u) << "b waits for its IPcomp SAs";

    // The kernel's events for the pair still carry a's index.
    destroy(comp->out.sa_idx);
    // One confirmed half is not enough to release b.
    ASSERT_EQ(g_sadb.bundles.count(b_index), 1u);
    destroy(comp->in.sa_idx);
    EXPECT_TRUE(g_sadb.bundles.empty());
    EXPECT_TRUE(g_sadb.ike_sas.empty());
    EXPECT_TRUE(g_sadb.ipcomp_owners.empty());
    const sadb_stats_t& s = read_lock_t().stats_get();
    EXPECT_EQ(s.bundles + s.esp_pairs + s.ah_pairs + s.ipcomp_pairs, 0u);
    // A running total: removal lowers the other counters but not this one.
    EXPECT_EQ(s.bundles_created, 2u);
    EXPECT_FALSE(findCPI(cpi));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(g_sadb.in_pairs.maps[i].empty());
        EXPECT_TRUE(g_sadb.out_pairs.maps[i].empty());
    }
}

// No SA 45 was inserted, so the message's numbers come from the index alone: 45 / 8 = 5, 45 / 2 =
// 22, (45 % 8) / 2 = 2, and odd means outbound.
TEST_F(DeleteTest, ARefusedKillIsLoggedAsFail) {
    st::ScopedVerbose verbose(true);
    kernel_sa_kill = [](uint32_t) { return false; };
    lp_sadb_mrv_sa_kill(45, "caller");
    const auto got = logged();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].second.find(
                  "mrv_sa_kill fail, idx: #45, type: out (bndid: #5, pairid: #22, pnum: 2), called from: caller"),
              std::string::npos)
        << got[0].second;
}

TEST_F(DeleteTest, ARekeyedPairLeavesTheRekeyRingWhenDestroyed) {
    sa_bundle_t* old = insert_bundle({0x100, 0x200}, 1);
    BundleSpec spec{0x101, 0x201};
    // The pair being replaced is named by its inbound SPI.
    spec.esp_rekey = 0x100;
    sa_bundle_t* fresh = insert_bundle(spec, 1);
    ASSERT_EQ(fresh->esp->rekeyed_from(), old->esp);
    destroy(old->esp->out.sa_idx);
    destroy(old->esp->in.sa_idx);
    // A link left in place would point at the destroyed pair, and rekeyed_from() would follow it.
    // The text below is built from the surviving pair on its own.
    EXPECT_EQ(fresh->esp->rekey_link.next, nullptr);
    EXPECT_EQ(fresh->esp->rekeyed_from(), nullptr);
    EXPECT_NE(pair_info_text(*fresh->esp).find("ESP params"), std::string::npos);
}

}  // namespace
