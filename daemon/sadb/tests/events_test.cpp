// The kernel's SA events as the SA database handles them: soft expiry asks
// IKE to rekey, hard expiry to delete (or kills directly), dead-peer
// detection, a new NAT mapping, unknown SPIs and packets on SAs waiting for
// deletion; IKE is a recording stand-in bound as the database's interface.
#include "sadb/sadb_events.h"

#include <arpa/inet.h>

#include <functional>

#include "recording_ike.h"
#include "sadb/sadb_lookup.h"
#include "sadb/sadb_sel.h"
#include "sadb/sadb_spi.h"
#include "sadb_fixture.h"

namespace {

// Addresses and ports here are in host order, 0x0A000002 being 10.0.0.2. Handlers that take a raw
// address and port get them in network order, hence the htonl and htons in the tests below.
const IkeIpPort kPeer{0x0A000002, 500};
const IkeIpPort kOther{0x0A000003, 500};

// Each test fires kernel events at the handlers and reads the outcome from two places: the
// requests recorded as text in ike.calls, and the information lines returned by infos(). The tests
// clear ike.calls and drain the log between steps, so that each expectation covers one event.
class Events : public st::SadbTest {
protected:
    void SetUp() override {
        st::SadbTest::SetUp();
        LPSADB::lp_sadb_set_ike_interface(&ike);
    }
    // The recorder is a member of the fixture and dies with it, so the database must drop its
    // pointer first. Tests that have already unbound it just set null again.
    void TearDown() override {
        LPSADB::lp_sadb_set_ike_interface(nullptr);
        st::SadbTest::TearDown();
    }
    // Reads the information lines with their common prefix cut off, then drains the whole log,
    // including messages with other ids. Calling it twice for one event therefore gives an empty
    // second result, which is why a test that needs several lines keeps the returned vector.
    std::vector<std::string> infos() {
        std::vector<std::string> out;
        const std::string prefix = "LPSADB\tLOG_MSG_LP_SADB_INFO: ";
        for (const std::string& t : log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG))
            out.push_back(t.compare(0, prefix.size(), prefix) == 0 ? t.substr(prefix.size()) : t);
        log_.take();
        return out;
    }
    st::RecordingIke ike;
};

TEST_F(Events, SoftExpiryAsksForARekeyOnceAndNamesTheIpcompCpi) {
    st::ScopedVerbose verbose(true);
    LPSADB::sa_bundle_t* b = st::insert_bundle({0x101, 0x201, 0, 0, 0x55, 0x66}, 0xA1, kPeer);
    // The kernel's order is the reverse of IKE's: the first range ends up in selector side 1 and
    // the second in side 0, as the two selector checks below show.
    const kern_sel_range_t ranges[2] = {{0x0A000002, 0, 0x0A000002, 0xFFFFFFFF},
                                        {0x0A000001, 0, 0x0A000001, 0xFFFFFFFF}};
    const kern_sel_block_t sel{1, 2, ranges};
    // The event lists just the ESP SPIs. The 55 in the expected request can only come from the
    // stored bundle, so the handler must find the bundle and not merely pass on its arguments.
    const _spi_with_proto in[] = {{0x101, 50}}, out[] = {{0x201, 50}};
    log_.take();
    LPSADB_sa_soft_lifetime_expired(0xA1, in, out, 1, &sel, b->esp->in.sa_idx);
    EXPECT_EQ(ike.calls, (std::vector<std::string>{"rekey a1 filter 7 rule 9 spis 0 101 55 reason 2"}));
    EXPECT_EQ(ike.rekey_selectors.first[1].first, LPSADB::sel_range_to_ike_sel(ranges[0]).first);
    EXPECT_EQ(ike.rekey_selectors.first[0].first, LPSADB::sel_range_to_ike_sel(ranges[1]).first);
    EXPECT_EQ(infos(),
              (std::vector<std::string>{
                  "LPSADB_sa_soft_lifetime_expired isar: A100000000000000 in: esp(01010000) out: esp(01020000)"}));

    // The rekey happened: a second soft event asks nothing.
    st::BundleSpec renewed{0x102, 0x202};
    // Links the new pair to the one with inbound SPI 0x101. That link is what marks the old pair
    // as already rekeyed.
    renewed.esp_rekey = 0x101;
    st::insert_bundle(renewed, 0xA1, kPeer);
    ike.calls.clear();
    log_.take();
    LPSADB_sa_soft_trf_expired(0xA1, in, out, 1, &sel, b->esp->in.sa_idx);
    EXPECT_TRUE(ike.calls.empty());
    // infos() drains the log, so its result is kept to check both the count and the second line.
    // The first line reports the event itself, the second why no request followed.
    const std::vector<std::string> texts = infos();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], "LPSADB_sa_soft_expired SA already rekeyed isar: A100000000000000 in_sa_id: " +
                            std::to_string(b->esp->in.sa_idx) + ", spi-in: 01010000, proto: 50");

    // Unknown SPIs: no request; no IKE bound: none either.
    const _spi_with_proto unknown[] = {{0x999, 50}};
    LPSADB_sa_soft_seq_number_overflow(0xA1, unknown, unknown, 1, &sel, 0);
    EXPECT_TRUE(ike.calls.empty());
    EXPECT_EQ(infos().back(),
              "LPSADB_sa_soft_expired SA not found isar: A100000000000000 in_sa_id: 0, spi-in: 99090000, proto: 50");
    LPSADB::lp_sadb_set_ike_interface(nullptr);
    // SPI 0x102 is stored and has no successor, so the missing interface is the one thing that
    // holds the request back.
    const _spi_with_proto renewed_in[] = {{0x102, 50}};
    LPSADB_sa_soft_lifetime_expired(0xA1, renewed_in, renewed_in, 1, &sel, 0);
    EXPECT_TRUE(ike.calls.empty());
}

// IKEv1 links no replacement to the bundle it replaces: a responder hears of
// its soft expiry only at the hard end (soft equal to hard) and must not
// renegotiate a bundle whose traffic a newer bundle of the same peer, filter
// and rule carries on (also under the peer's newer IKE SA); every case that
// differs in one of these still asks for the rekey.
TEST_F(Events, SoftExpiryOfABundleANewerOneReplacedAsksNothing) {
    struct Case {
        const char* name;
        // The fields from here to newer_out_dead shape the newer bundle, while the old one is the
        // same in every case. rekeyed is the expected outcome.
        uint64_t newer_ref;
        IkeIpPort newer_peer;
        FILTER_ID filter;
        IPSEC_RULE_ID rule;
        uint32_t newer_network;  // the newer bundle's local network
        uint32_t newer_mask;
        uint32_t newer_created;  // seconds after the old bundle
        uint32_t newer_life;     // hard lifetime (0: none)
        bool newer_out_dead;
        bool rekeyed;
    };
    // The old bundle ends at 1000 + 12 = 1012. A replacement created at 1007 with lifetime 12 ends
    // at 1019 and takes over; with lifetime 4 it ends at 1011 and does not. One created at 1000
    // also ends at 1012, and that tie does not count as a replacement. Lifetime 0 has no end, so
    // it outlasts the old bundle. The selectors must cover the old ones: mask 0xFFFF0000 does,
    // 0xFFFFFF80 covers just half the network.
    const Case cases[] = {
        {"replaced by the peer's rekey", 0xA1, kPeer, 7, 9, 0x0A510100, 0xFFFFFF00, 7, 12, false, false},
        {"replaced under the peer's newer IKE SA", 0xA2, kPeer, 7, 9, 0x0A510100, 0xFFFFFF00, 7, 12, false, false},
        {"replaced by a wider bundle without time lifetime", 0xA1, kPeer, 7, 9, 0x0A510000, 0xFFFF0000, 7, 0, false,
         false},
        {"newer bundle of another peer", 0xA2, kOther, 7, 9, 0x0A510100, 0xFFFFFF00, 7, 12, false, true},
        {"newer bundle of another filter", 0xA1, kPeer, 8, 9, 0x0A510100, 0xFFFFFF00, 7, 12, false, true},
        {"newer bundle of another rule", 0xA1, kPeer, 7, 10, 0x0A510100, 0xFFFFFF00, 7, 12, false, true},
        {"newer bundle with narrower selectors", 0xA1, kPeer, 7, 9, 0x0A510100, 0xFFFFFF80, 7, 12, false, true},
        {"newer bundle ending first", 0xA1, kPeer, 7, 9, 0x0A510100, 0xFFFFFF00, 7, 4, false, true},
        {"newer bundle ending with it", 0xA1, kPeer, 7, 9, 0x0A510100, 0xFFFFFF00, 0, 12, false, true},
        {"newer bundle half dead", 0xA1, kPeer, 7, 9, 0x0A510100, 0xFFFFFF00, 7, 12, true, true},
    };
    // Only side 0, the local network, varies between cases. Side 1 is fixed, so it always matches.
    auto selectors = [](uint32_t network, uint32_t mask) {
        IkeTrSel s;
        s.first[0].kind = s.first[1].kind = IkeSingleTrSel::SUBNET;
        s.first[0].first = network;
        s.first[0].second = mask;
        s.first[1].first = 0x0A510200;
        s.first[1].second = 0xFFFFFF00;
        return s;
    };
    const _spi_with_proto in[] = {{0x101, 50}}, out[] = {{0x201, 50}};
    // An empty block with no ranges: the events of this test carry no selectors, and the rekey is
    // still requested where one is due.
    const kern_sel_block_t sel{0, 0, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case inserts the same SPIs again, so it has to start from an empty database.
        reset();
        ike.calls.clear();
        LPSADB::sa_bundle_t* old = st::insert_bundle({0x101, 0x201}, 0xA1, kPeer);
        old->trsel = selectors(0x0A510100, 0xFFFFFF00);
        old->created = 1000;
        // Equal soft and hard times are the responder's situation described above: the soft event
        // arrives at the very end of the bundle's life.
        old->esp->in.hard_time = old->esp->in.soft_time = 12;
        // No esp_rekey is given, so nothing links the two pairs. The handler can recognise the
        // replacement only by comparing the bundles.
        LPSADB::sa_bundle_t* newer = st::insert_bundle({0x102, 0x202}, c.newer_ref, c.newer_peer);
        newer->filter = c.filter;
        newer->rule = c.rule;
        newer->trsel = selectors(c.newer_network, c.newer_mask);
        newer->created = 1000 + c.newer_created;
        newer->esp->in.hard_time = newer->esp->in.soft_time = c.newer_life;
        // One dead half is enough to disqualify the newer bundle, since it could carry traffic in
        // one direction at most.
        newer->esp->out_dead = c.newer_out_dead ? 1 : 0;
        LPSADB_sa_soft_lifetime_expired(0xA1, in, out, 1, &sel, old->esp->in.sa_idx);
        EXPECT_EQ(ike.calls, c.rekeyed ? std::vector<std::string>{"rekey a1 filter 7 rule 9 spis 0 101 0 reason 2"}
                                       : std::vector<std::string>{});
        // The newer bundle's own end still rekeys it.
        if (!c.rekeyed) {
            ike.calls.clear();
            const _spi_with_proto newer_in[] = {{0x102, 50}}, newer_out[] = {{0x202, 50}};
            // Here the roles are swapped: the old bundle is still stored with the same peer,
            // filter and rule, but it is older and ends sooner, so it must not pass for a
            // replacement.
            LPSADB_sa_soft_lifetime_expired(c.newer_ref, newer_in, newer_out, 1, &sel, newer->esp->in.sa_idx);
            EXPECT_EQ(ike.calls, std::vector<std::string>{"rekey " + st::RecordingIke::hex(c.newer_ref) +
                                                          " filter 7 rule 9 spis 0 102 0 reason 2"});
        }
    }
}

// The newer bundle is looked for among the records of the old one's peer:
// a record whose peer address changed is looked for at its new address,
// and one merged into another record under that record's peer.
TEST_F(Events, SoftExpiryFindsTheReplacementAfterThePeersRecordsChange) {
    const _spi_with_proto in[] = {{0x101, 50}}, out[] = {{0x201, 50}};
    const kern_sel_block_t sel{0, 0, nullptr};
    IkeTrSel selectors;
    selectors.first[0].kind = selectors.first[1].kind = IkeSingleTrSel::SUBNET;
    selectors.first[0].first = 0x0A510100;
    selectors.first[0].second = selectors.first[1].second = 0xFFFFFF00;
    selectors.first[1].first = 0x0A510200;
    // The newer bundle matches in filter, rule and selectors and ends at 1007 + 12 = 1019, after
    // the old one's 1012. Whether it counts as the replacement thus depends on the peer records
    // alone.
    auto setup = [&](uint64_t newer_ref, IkeIpPort newer_peer) {
        reset();
        ike.calls.clear();
        LPSADB::sa_bundle_t* old = st::insert_bundle({0x101, 0x201}, 0xA1, kPeer);
        old->trsel = selectors;
        old->created = 1000;
        old->esp->in.hard_time = old->esp->in.soft_time = 12;
        LPSADB::sa_bundle_t* newer = st::insert_bundle({0x102, 0x202}, newer_ref, newer_peer);
        newer->trsel = selectors;
        newer->created = 1007;
        newer->esp->in.hard_time = newer->esp->in.soft_time = 12;
        return old;
    };
    const std::vector<std::string> rekeyed{"rekey a1 filter 7 rule 9 spis 0 101 0 reason 2"};
    struct Case {
        const char* name;
        uint64_t newer_ref;
        IkeIpPort newer_peer;
        std::function<void(LPSADB::write_lock_t&)> change;
        bool rekeyed;
    };
    // The outcome follows where the two records stand after the change, not where they were
    // inserted. In the second case both start at kPeer and the newer one moves to kOther, so the
    // rekey is asked for. In the others both end at the same peer, whichever of them moved, was
    // merged or got a new reference.
    const Case cases[] = {
        {"the newer IKE SA's peer moved to the old one's address", 0xA2, kOther,
         [](LPSADB::write_lock_t& lock) { lock.update_remote_ip_port(0xA2, kPeer); }, false},
        {"the newer IKE SA's peer moved away", 0xA2, kPeer,
         [](LPSADB::write_lock_t& lock) { lock.update_remote_ip_port(0xA2, kOther); }, true},
        {"the old IKE SA's peer moved to the newer one's address", 0xA2, kOther,
         [](LPSADB::write_lock_t& lock) { lock.update_remote_ip_port(0xA1, kOther); }, false},
        {"the newer IKE SA merged into a record of the old one's peer", 0xA3, kOther,
         [](LPSADB::write_lock_t& lock) { lock.update_saref(0xA3, 0xA1); }, false},
        {"the newer IKE SA renamed", 0xA3, kPeer, [](LPSADB::write_lock_t& lock) { lock.update_saref(0xA3, 0xA4); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LPSADB::sa_bundle_t* old = setup(c.newer_ref, c.newer_peer);
        {
            // The lock has its own block so that it is released before the index check and the
            // event handler run.
            LPSADB::write_lock_t lock;
            c.change(lock);
        }
        // Checks the peer index by itself first, so a stale index shows up here and not just as a
        // wrong rekey decision.
        st::expect_peer_index_matches();
        LPSADB_sa_soft_lifetime_expired(old->ike_saref(), in, out, 1, &sel, old->esp->in.sa_idx);
        EXPECT_EQ(ike.calls, c.rekeyed ? rekeyed : std::vector<std::string>{});
    }
}

TEST_F(Events, HardExpiryLeavesTheDeletionToIkeOrKillsDirectly) {
    LPSADB::sa_bundle_t* b = st::insert_bundle({0x101, 0x201}, 0xA1, kPeer);
    const _spi_with_proto in[] = {{0x101, 50}}, out[] = {{0x201, 50}};
    // The recorder's answer to the delete request. True means IKE takes over, so the handler
    // neither kills an SA nor sets a reason on the bundle.
    ike.delete_bundle = true;
    LPSADB_sa_hard_trf_expired(0xA1, 0, 0, in, 1, out, 1);
    EXPECT_EQ(ike.calls, (std::vector<std::string>{"delete bundle a1 spis 0 101 0 reason 3"}));
    EXPECT_TRUE(st::kills().empty()) << "IKE deletes";
    EXPECT_EQ(b->delete_reason.load(), 0u);

    // When IKE declines, the handler records the reason itself, 3 for traffic, and kills both
    // halves, inbound first.
    ike.delete_bundle = false;
    LPSADB_sa_hard_trf_expired(0xA1, 0, 0, in, 1, out, 1);
    EXPECT_EQ(b->delete_reason.load(), 3u);
    EXPECT_EQ(st::kills(), (std::vector<uint32_t>{b->esp->in.sa_idx, b->esp->out.sa_idx}));

    // Already dead SAs are not killed again; an empty list does nothing.
    b->esp->in_dead = 1;
    b->esp->out_dead = 1;
    st::kills().clear();
    ike.calls.clear();
    // With no interface bound the handler takes the direct path at once. The reason changes from 3
    // to 2 although both halves are dead and nothing is killed.
    LPSADB::lp_sadb_set_ike_interface(nullptr);
    LPSADB_sa_hard_lifetime_expired(0xA1, 0, 0, in, 1, out, 1);
    EXPECT_TRUE(st::kills().empty());
    EXPECT_EQ(b->delete_reason.load(), 2u);
    // Both counts are zero, so no bundle is looked up and the earlier reason stays, even though
    // the arrays themselves hold valid SPIs.
    LPSADB_sa_seq_overflow(0xA1, 0, 0, in, 0, out, 0);
    EXPECT_EQ(b->delete_reason.load(), 2u);
}

TEST_F(Events, DeadPeersPeerChangesUnknownSpisAndPacketsOnDeletedSas) {
    st::insert_bundle({0x101, 0x201}, 0xA1, kPeer);
    // The recorder's answer to the liveness question. A live peer leaves the SAs alone; a dead one
    // gets them marked with reason 11.
    ike.alive = true;
    LPSADB_sa_start_dpd(0xA1);
    EXPECT_EQ(ike.calls, (std::vector<std::string>{"liveness a1"}));
    EXPECT_TRUE(LPSADB::sadbExistsAnySa(uint64_t{0xA1}, no_log_ident()));
    ike.alive = false;
    LPSADB_sa_start_dpd(0xA1);
    // The bundle no longer counts as an existing SA, yet it is still stored, as the next line
    // reads its reason by index.
    EXPECT_FALSE(LPSADB::sadbExistsAnySa(uint64_t{0xA1}, no_log_ident())) << "marked dead with reason DPD";
    EXPECT_EQ(LPSADB::read_lock_t().sa_bundle_get(1)->delete_reason.load(), 11u);

    // A new NAT mapping: the IKE SA record takes the new port.
    st::insert_bundle({0x102, 0x202}, 0xB1, kPeer);
    // Both bundles were inserted for the same address and port, but the event names 0xB1, and the
    // lookup by the new port 4500 must lead to that reference.
    LPSADB_sa_esp_udp_peer_changed(0xB1, htonl(0x0A000002), htons(4500));
    EXPECT_EQ(LPSADB::sadbGetSaref(IkeIpPort(0x0A000002, 4500), IKE_PROTO_ESP, 0x202), 0xB1u);
    EXPECT_EQ(ike.calls.back(), "remote b1 10.0.0.2:4500");

    // An SPI handed out for a negotiation is not reported to the peer.
    st::push_random({0, 0, 7, 7});
    // Generating an SPI reserves it although no SA uses it yet. A packet with it may simply be
    // early, so the handler logs "spi found" and sends no notification.
    const uint32_t reserved = LPSADB::generateNewSPI_ESP();
    ike.calls.clear();
    log_.take();
    LPSADB_IkeNotifyType_INVALID_SPI(htonl(0x0A000002), htons(500), htonl(0x0A000001), htons(4500), 50, reserved);
    EXPECT_TRUE(ike.calls.empty());
    EXPECT_NE(infos().back().find(", spi found"), std::string::npos);
    // 0x1234 is neither reserved nor in use, so the peer is told. IKE receives the SPI as a
    // number, 1234, while the log prints its bytes lowest first, 34120000. The kernel's protocol
    // 50 reaches IKE as 1.
    LPSADB_IkeNotifyType_INVALID_SPI(htonl(0x0A000002), htons(500), htonl(0x0A000001), htons(4500), 50, 0x1234);
    EXPECT_EQ(ike.calls,
              (std::vector<std::string>{"notify 1 peer 10.0.0.2:500 sa 0 id 0 local 10.0.0.1:4500 proto 1 spi 1234"}));
    EXPECT_EQ(infos().back(),
              "LPSADB_IkeNotifyType_INVALID_SPI: 34120000, proto: 50, peer: 10.0.0.2:500, local: 10.0.0.1:4500");

    ike.calls.clear();
    // No bundle here has an IPcomp pair, let alone CPI 0x55, and the delete request still goes
    // out: it is built from the event's arguments. Protocol 108 reaches IKE as 2.
    LPSADB_ha_del_sa_pkt(0xB1, htonl(0x0A000002), htons(500), 108, 0x55);
    EXPECT_EQ(ike.calls, (std::vector<std::string>{"delete b1 proto 2 spi 55 reason 0"}));
    LPSADB_sa_stop_dpd();
    LPSADB_ha_del_sa_expired();
    // The count is still the one delete request, so neither of the two calls above asks IKE for
    // anything.
    EXPECT_EQ(ike.calls.size(), 1u);
}

TEST_F(Events, SpiListText) {
    const _spi_with_proto in[] = {{0x101, 50}, {0x0A0B0C0D, 51}}, out[] = {{0x66, 108}};
    // Starts non-empty to show that the list is appended and the caller's text kept. Entries of
    // one direction are joined by a comma without a space, and each SPI is printed lowest byte
    // first: 0x0A0B0C0D becomes 0D0C0B0A.
    std::string text = "x";
    LPSADB::log_in_out_spi_with_proto(text, in, 2, out, 1);
    EXPECT_EQ(text, "x in: esp(01010000),ah(0D0C0B0A) out: ipcomp(66000000)");
    using LPSADB::operator<<;
    std::string at;
    at << kPeer;
    EXPECT_EQ(at, "10.0.0.2:500");
}

}  // namespace
