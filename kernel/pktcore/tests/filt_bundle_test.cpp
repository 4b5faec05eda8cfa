// SA bundles: attaching, the outbound choice with its fallbacks and codes,
// packets waiting for a bundle, the inbound check, removal from either side,
// path MTU and size limits, and NAT address sets.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bundle_fixture.h"
#include "kt/wait.h"
#include "pktcore/nat_ranges.h"
#include "pktcore/sa_lifetime.h"

namespace pt {
Held* g_held;
}

using namespace pt;

TEST_F(Bundles, AttachingIsRefusedForVerdictFiltersUnknownSasAndBadRecords) {
    ASSERT_TRUE(espSa(1, 2, kLeader) && espSa(3, 4, kLeader));
    filt_t* pass = owner(1, FILT_ACTION_PASS);
    filt_t* apply = owner(2, FILT_ACTION_APPLY_DROP);
    BundleDesc good{{1}, {2}};
    EXPECT_EQ(attach(pass, good), 0) << "a pass filter owns no bundles";
    BundleDesc unknown{{1}, {9}};
    BundleDesc swapped{{2}, {1}};
    BundleDesc outTwice{{1}, {1}};
    BundleDesc dropWithSas{{1}, {2}};
    dropWithSas.flags = BUNDLE_VERDICT_DROP;
    BundleDesc splitBeyond = good;
    splitBeyond.split = 3;
    EXPECT_EQ(attach(apply, unknown), 0);
    EXPECT_EQ(attach(apply, swapped), 0) << "an inbound SA in the outbound half";
    EXPECT_EQ(attach(apply, outTwice), 0) << "an outbound SA in the inbound half";
    EXPECT_EQ(attach(apply, dropWithSas), 0);
    EXPECT_EQ(attach(apply, splitBeyond), 0);
    Bytes longer = good.bytes();
    longer.push_back(0);
    filt_get(apply);
    EXPECT_EQ(filt_attach_bundle(apply, longer.data(), static_cast<uint32_t>(longer.size()), 0), 0);
    EXPECT_EQ(bundle_count(), 0u);
    EXPECT_EQ(KI_ATOMIC_GET(&apply->refs), 1) << "every refusal released the handle's reference";
    EXPECT_EQ(attach(apply, BundleDesc{{3}, {4}}), 1);
    EXPECT_EQ(attach(apply, good), 1);
    EXPECT_EQ(bundle_count(), 2u);
    // The SA database refuses a link that would give SA 1 a second partner.
    EXPECT_EQ(attach(apply, BundleDesc{{1}, {4}}), 0);
    EXPECT_EQ(bundle_count(), 2u);
    EXPECT_EQ(ctx(1)->pair, ctx(2)->pair) << "the linked pair is unchanged";
    uint32_t code = 99;
    bundle_t* b = filt_out_bundle_needed(apply, to(1), &code, 0, 0, 0, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bundle_sa_count(b), 1u);
    EXPECT_EQ(bundle_out_sa(b, 0), ctx(1)) << "the newest bundle first";
    EXPECT_EQ(bundle_in_sa(b, 0), ctx(2));
    bundle_half_put(b, 0);
}

TEST_F(Bundles, WaitingPacketsGetCodesEightSevenAndSixAtTheFullMark) {
    filt_t* f = owner(1, FILT_ACTION_APPLY, 0, 0);
    auto pk = packets(1026);
    ASSERT_EQ(pk.size(), 1026u);
    uint32_t code;
    EXPECT_EQ(filt_out_bundle_needed(f, to(0), &code, 0, 0, 1, pk[0]), nullptr);
    EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_WAITING));
    EXPECT_EQ(filt_out_bundle_needed(f, to(0), &code, 0, 0, 1, pk[1]), nullptr);
    EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_WAIT_DUP)) << "the same connection waits already";
    mrv_pkt_drop(pk[1]);
    for (unsigned i = 2; i < 1024; i++) {
        filt_out_bundle_needed(f, to(i), &code, 0, 0, 1, pk[i]);
        ASSERT_EQ(code, static_cast<uint32_t>(BUNDLE_WAITING)) << i;
    }
    EXPECT_EQ(f->owner->waiting_count, 1023u);
    EXPECT_EQ(f->owner->full, 0);
    filt_out_bundle_needed(f, to(1024), &code, 0, 0, 1, pk[1024]);
    EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_WAITING)) << "with 1023 waiting it still queues";
    EXPECT_EQ(f->owner->full, 1);
    filt_out_bundle_needed(f, to(1025), &code, 0, 0, 1, pk[1025]);
    EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_WAIT_FULL));
    mrv_pkt_drop(pk[1025]);
    EXPECT_EQ(KI_ATOMIC_GET(&f->refs), 1 + 1024) << "a reference per waiting packet";
    // A pass verdict bundle lets them all go on.
    BundleDesc passAll{};
    EXPECT_EQ(attach(f, passAll), 1);
    EXPECT_EQ(f->owner->waiting_count, 0u);
    EXPECT_EQ(f->owner->full, 0);
    EXPECT_EQ(ownerBundles(f), nullptr) << "a verdict bundle is not kept";
    auto o = outcomes(1026);
    unsigned continued = 0;
    for (const auto& x : o) continued += x.first == KI_OUT_CONTINUED;
    EXPECT_EQ(continued, 1024u);
    EXPECT_EQ(KI_ATOMIC_GET(&f->refs), 1);
}

TEST_F(Bundles, OneRequestPerFilterAndTheNextOneForTheFirstPacketLeft) {
    ASSERT_TRUE(espSa(1, 2, kLeader));
    filt_t* f = owner(1, FILT_ACTION_APPLY, FILT_F_ONE_REQUEST, 2);
    auto pk = packets(3);
    ASSERT_EQ(pk.size(), 3u);
    uint32_t code;
    for (unsigned i = 0; i < 3; i++) {
        filt_out_bundle_needed(f, to(i), &code, 0, 0, 1, pk[i]);
        EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_WAITING));
    }
    EXPECT_EQ(reasons(), (std::vector<uint32_t>{9, 13, 13})) << "one request stands for all";
    BundleDesc first{{1}, {2}};
    first.ranges = {rng(to(0)->remote_addr, to(0)->remote_addr, 0, 0xFFFFFFFFu), anyRange()};
    {
        std::lock_guard<std::mutex> l(held.m);
        held.heads.clear();
    }
    EXPECT_EQ(attach(f, first), 1);
    EXPECT_EQ(reasons(), (std::vector<uint32_t>{9, 13, 13, 14})) << "a request for the next packet";
    EXPECT_EQ(f->owner->waiting_count, 2u);
    ASSERT_TRUE(held.waitFor(1)) << "the covered packet went on through the bundle";
    pcap_head_t* released = held.heads[0];
    EXPECT_EQ(released, pk[0]);
    auto* rec = static_cast<pcap_out_rec_t*>(pcap_record_of(pcap_capture_of_head(released)));
    EXPECT_EQ(rec->bundle, ownerBundles(f));
    bundle_half_put(static_cast<bundle_t*>(rec->bundle), 0);
    rec->bundle = nullptr;
    filt_put(f);  // the continuation's reference
    mrv_pkt_pass(released);
}

TEST_F(Bundles, ADropVerdictBundleDropsTheCoveredPacketsAndIsNotKept) {
    filt_t* f = owner(1, FILT_ACTION_APPLY, 0, 2);
    auto pk = packets(2);
    ASSERT_EQ(pk.size(), 2u);
    uint32_t code;
    filt_out_bundle_needed(f, to(0), &code, 0, 0, 1, pk[0]);
    filt_out_bundle_needed(f, to(1), &code, 0, 0, 1, pk[1]);
    BundleDesc drop{};
    drop.flags = BUNDLE_VERDICT_DROP;
    drop.ranges = {rng(to(1)->remote_addr, to(1)->remote_addr, 0, 0xFFFFFFFFu), anyRange()};
    EXPECT_EQ(attach(f, drop), 1);
    auto o = outcomes(1);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].first, KI_OUT_DROPPED);
    EXPECT_EQ(o[0].second, 1001u);
    EXPECT_EQ(reasons().back(), 7u);
    EXPECT_EQ(f->owner->waiting_count, 1u);
    EXPECT_EQ(ownerBundles(f), nullptr);
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f->ctr[FILT_DROP_OUT]), 1);
}

TEST_F(Bundles, UnconfirmedBundlesAreOnlyAFallbackAndTheOldestOfThemWins) {
    // SAs 1 and 2 await their first inbound packet, SA 3 does not.
    ASSERT_TRUE(espSa(1, 11, kLeader | SA_F_AWAIT_FIRST) && espSa(2, 12, kLeader | SA_F_AWAIT_FIRST));
    ASSERT_TRUE(espSa(3, 13, kLeader));
    filt_t* f = owner(1, FILT_ACTION_APPLY_DROP);
    ASSERT_EQ(attach(f, BundleDesc{{1}, {11}}), 1);  // oldest, unconfirmed
    ASSERT_EQ(attach(f, BundleDesc{{2}, {12}}), 1);  // unconfirmed
    uint32_t code;
    bundle_t* b = filt_out_bundle_needed(f, to(0), &code, 0, 0, 0, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bundle_out_sa(b, 0), ctx(1)) << "the last fallback in the list";
    bundle_half_put(b, 0);
    ASSERT_EQ(attach(f, BundleDesc{{3}, {13}}), 1);
    ASSERT_EQ(attach(f, BundleDesc{{2}, {12}}), 1);  // newest, unconfirmed
    b = filt_out_bundle_needed(f, to(0), &code, 0, 0, 0, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bundle_out_sa(b, 0), ctx(3)) << "a confirmed bundle wins over any fallback";
    bundle_half_put(b, 0);
    // A packet decapsulated through SA 2 confirms both its directions.
    _in_sa_packet_decapsulated(ctx(12));
    b = filt_out_bundle_needed(f, to(0), &code, 0, 0, 0, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bundle_out_sa(b, 0), ctx(2)) << "now the newest confirmed one";
    bundle_half_put(b, 0);
}

TEST_F(Bundles, TheOutboundWalkLooksAtTheOutermostSaOfEachLayer) {
    // Inner SA 1 (leading the outbound group) and outer SA 2 of one
    // negotiation, both awaiting their first packet; an older bundle of a
    // confirmed SA 5 competes.
    constexpr uint32_t kAwait = SA_F_AWAIT_FIRST;
    ASSERT_TRUE(espSaDirs(1, 3, kLeader | kAwait, kAwait) && espSaDirs(2, 4, kAwait, kLeader | kAwait));
    ASSERT_TRUE(espSaDirs(5, 6, kLeader, kLeader, 0x200));
    filt_t* f = owner(1, FILT_ACTION_APPLY_DROP);
    ASSERT_EQ(attach(f, BundleDesc{{5}, {6}}), 1);
    ASSERT_EQ(attach(f, BundleDesc{{1, 2}, {3, 4}}), 1);
    bundle_t* layered = ownerBundles(f);
    ASSERT_EQ(bundle_sa_count(layered), 2u);
    uint32_t code;
    bundle_t* b = filt_out_bundle_needed(f, to(0), &code, 0, 0, 0, nullptr);
    EXPECT_EQ(b, layered->next) << "both unconfirmed: the confirmed older bundle wins";
    if (b) bundle_half_put(b, 0);
    // A packet through the outer SA confirms it; the inner leader lies inside
    // nothing further, so the bundle is taken on the outer SA alone.
    _in_sa_packet_decapsulated(ctx(4));
    ASSERT_EQ(ctx(1)->awaiting_first, 1);
    b = filt_out_bundle_needed(f, to(0), &code, 0, 0, 0, nullptr);
    EXPECT_EQ(b, layered);
    if (b) bundle_half_put(b, 0);
}

TEST_F(Bundles, CodesWithoutABundle) {
    ASSERT_TRUE(espSa(1, 2, kLeader));
    filt_t* applyPass = owner(1, FILT_ACTION_APPLY_PASS);
    filt_t* applyDrop = owner(2, FILT_ACTION_APPLY_DROP);
    filt_t* ondemand = owner(3, FILT_ACTION_APPLY);
    uint32_t code;
    EXPECT_EQ(filt_out_bundle_needed(applyPass, to(0), &code, 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_NONE_PASS));
    EXPECT_EQ(filt_out_bundle_needed(applyDrop, to(0), &code, 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_NONE));
    EXPECT_EQ(filt_out_bundle_needed(ondemand, to(0), &code, 0, 1, 1, nullptr), nullptr);
    EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_DEFER)) << "a fragment held back for reassembly";
    // A bundle covering only port 80 leaves a port-less packet undecided.
    BundleDesc port80{{1}, {2}};
    port80.ranges = {rng(0, 0xFFFFFFFFu, svc(kTcp, 80), svc(kTcp, 80)), anyRange()};
    ASSERT_EQ(attach(applyDrop, port80), 1);
    _kpair_sel portless = pairSel(ip4(10, 1, 0, 0), svc(kTcp), ip4(10, 2, 0, 1), svc(kTcp));
    EXPECT_EQ(filt_out_bundle_needed(applyDrop, &portless, &code, 1, 0, 0, nullptr), nullptr);
    EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_NEED_TRANSPORT));
    // Its outbound SA dies: the bundle covers the packet but cannot be used.
    bundle_t* b = ownerBundles(applyDrop);
    ASSERT_TRUE(kill(1));
    EXPECT_EQ(filt_out_bundle_needed(applyDrop, to(0), &code, 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_DEAD_OUT));
    EXPECT_EQ(ownerBundles(applyDrop), b) << "the inbound half still lives";
    EXPECT_EQ(KI_ATOMIC_GET(&b->sas.out_holds), 0) << "the outbound half is gone, the kill's hold with it";
    EXPECT_EQ(sadb_context_count(), 1u) << "the dead outbound context went with its half";
    ASSERT_TRUE(kill(2));
    EXPECT_EQ(ownerBundles(applyDrop), nullptr) << "both halves dead: out of the list";
    EXPECT_EQ(bundle_count(), 0u);
    EXPECT_EQ(sadb_context_count(), 0u) << "the bundle released its SAs";
}

TEST_F(Bundles, AnExpiredOutboundSaMakesTheBundleUnusableAndDropsItsWaitingPackets) {
    ASSERT_TRUE(espSa(1, 2, kLeader));
    mrv_out_sa_traffic_hard_exceeded(ctx(1));  // its group is past a hard limit before the bundle comes
    filt_t* f = owner(1, FILT_ACTION_APPLY, 0, 2);
    auto pk = packets(1);
    ASSERT_EQ(pk.size(), 1u);
    uint32_t code;
    filt_out_bundle_needed(f, to(0), &code, 0, 0, 1, pk[0]);
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    auto o = outcomes(1);
    EXPECT_EQ(o[0].first, KI_OUT_DROPPED);
    EXPECT_EQ(reasons().back(), 6u);
    ASSERT_NE(ownerBundles(f), nullptr);
    EXPECT_TRUE(ownerBundles(f)->flags & BUNDLE_OUT_DEAD);
    EXPECT_FALSE(carries(ctx(1))) << "the expired outbound context does not carry it";
    EXPECT_TRUE(carries(ctx(2)));
}

TEST_F(Bundles, AnOutboundHardLimitTakesLinkedBundlesOutOfServiceAndAnInboundOneDoesNot) {
    ASSERT_TRUE(espSa(1, 2, kLeader) && espSa(3, 4, kLeader));
    filt_t* f = owner(1, FILT_ACTION_APPLY_DROP);
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    ASSERT_EQ(attach(f, BundleDesc{{3}, {4}}), 1);
    bundle_t* second = ownerBundles(f);
    bundle_t* first = second->next;
    mrv_in_sa_traffic_hard_exceeded(ctx(4));
    EXPECT_EQ(second->flags & (BUNDLE_OUT_DEAD | BUNDLE_IN_DEAD), 0u) << "an inbound limit keeps the bundles";
    mrv_out_sa_traffic_hard_exceeded(ctx(1));
    EXPECT_EQ(first->flags & (BUNDLE_OUT_DEAD | BUNDLE_IN_DEAD), BUNDLE_OUT_DEAD);
    EXPECT_EQ(KI_ATOMIC_GET(&first->sas.out_holds), 0);
    EXPECT_FALSE(carries(ctx(1)));
    uint32_t code;
    bundle_t* b = filt_out_bundle_needed(f, to(0), &code, 0, 0, 0, nullptr);
    EXPECT_EQ(b, second) << "the other bundle serves";
    if (b) bundle_half_put(b, 0);
    mrv_out_sa_sequence_numer_overflow(ctx(3));
    EXPECT_EQ(filt_out_bundle_needed(f, to(0), &code, 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(code, static_cast<uint32_t>(BUNDLE_DEAD_OUT));
    EXPECT_EQ(bundle_count(), 2u) << "the inbound halves still check arriving packets";
    in_out_context_t* espOnly[] = {ctx(2)};
    int missing = 0;
    EXPECT_EQ(filt_match_in_bundle(f, espOnly, 1, to(0), &missing), 1);
}

TEST_F(Bundles, TheInboundCheckComparesTheRemovedSasWithTheBundle) {
    // One negotiation: an inner SA a packet may lack (leading the outbound
    // group), then the outer one (leading the inbound group); another SA apart.
    ASSERT_TRUE(espSaDirs(1, 11, kLeader | kAbsent, kAbsent) && espSaDirs(2, 12, 0, kLeader));
    ASSERT_TRUE(espSa(3, 13, kLeader) && espSa(4, 14, kLeader));
    filt_t* f = owner(1, FILT_ACTION_APPLY_DROP);
    filt_t* other = owner(2, FILT_ACTION_APPLY_DROP);
    ASSERT_EQ(attach(f, BundleDesc{{1, 2}, {11, 12}}), 1);
    in_out_context_t* inner = ctx(11);
    in_out_context_t* esp = ctx(12);
    in_out_context_t* stranger = ctx(13);
    in_out_context_t* espOnly[] = {esp};
    in_out_context_t* both[] = {esp, inner};
    in_out_context_t* wrongOrder[] = {inner, esp};
    in_out_context_t* strangerOnly[] = {stranger};
    struct Case {
        const char* what;
        filt_t* owner;
        in_out_context_t* const* sas;
        uint32_t count;
        int expect;
    } cases[] = {
        {"the outer SA only: the inner one may be missing", f, espOnly, 1, 1},
        {"outer then inner", f, both, 2, 1},
        {"in the wrong order", f, wrongOrder, 2, 0},
        {"another SA", f, strangerOnly, 1, 0},
        {"another filter's bundle", other, espOnly, 1, 0},
    };
    for (const auto& c : cases) {
        int missing = 0;
        EXPECT_EQ(filt_match_in_bundle(c.owner, c.sas, c.count, to(0), &missing), c.expect) << c.what;
    }
    // Without the transport part a port-specific bundle cannot decide yet.
    BundleDesc port80{{4}, {14}};
    port80.ranges = {rng(0, 0xFFFFFFFFu, svc(kTcp, 80), svc(kTcp, 80)), anyRange()};
    ASSERT_EQ(attach(other, port80), 1);
    in_out_context_t* fourteen[] = {ctx(14)};
    _kpair_sel portless = pairSel(ip4(10, 1, 0, 0), svc(kTcp), ip4(10, 2, 0, 1), svc(kTcp));
    int missing = 1;
    EXPECT_EQ(filt_match_in_bundle(other, fourteen, 1, &portless, &missing), 0);
    EXPECT_EQ(missing, 1) << "the dispatcher waits for the ports";
    missing = 0;
    EXPECT_EQ(filt_match_in_bundle(other, fourteen, 1, to(0), &missing), 1);
}

TEST_F(Bundles, PathMtuAndSizeLimits) {
    // ESP adds 8 + IV 16 + ICV 12 and pads payload + 2 to 16 bytes.
    ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));                                // a tunnel SA
    ASSERT_TRUE(espSa(3, 4, kLeader));                                          // transport
    ASSERT_TRUE(espSaDirs(5, 6, kLeader | kAbsent, kLeader | kAbsent, 0x200));  // an outer SA a packet may lack
    filt_t* f = owner(1, FILT_ACTION_APPLY_DROP);
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    bundle_t* tunnel = ownerBundles(f);
    uint64_t w = _bundle_determine_updated_limits(tunnel, 1500, 5);
    EXPECT_EQ(w & 0xFF, 5u);
    EXPECT_EQ(w >> 16 & 0xFFFF, 1438u) << "20 outer + 36 + 1440 (1438 + 2 padded) = 1496; 1439 would need 1512";
    EXPECT_EQ(w >> 32 & 0xFFFF, 1438u) << "the tunnel SA is the split: the same as the fit";
    EXPECT_EQ(w >> 48 & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(static_cast<uint64_t>(KI_ATOMIC64_CELL_GET(&tunnel->sas.limits)), w);
    EXPECT_EQ(_bundle_determine_updated_limits(tunnel, 20, 5), 5u) << "no room: limits 0";
    ASSERT_EQ(attach(f, BundleDesc{{3}, {4}}), 1);
    bundle_t* transport = ownerBundles(f);
    w = _bundle_determine_updated_limits(transport, 1500, 5);
    EXPECT_EQ(w >> 16 & 0xFFFF, 1458u) << "header 20 + 36 + 1440 (payload 1438 + 2)";
    EXPECT_EQ(w >> 32 & 0xFFFF, 1500u) << "no split: the MTU";
    EXPECT_EQ(w >> 48 & 0xFFFF, 65490u);
    // Path MTU: the outermost learnt one; an SA that may be absent passes the question inwards.
    ASSERT_EQ(attach(f, BundleDesc{{1, 5}, {2, 6}}), 1);
    bundle_t* two = ownerBundles(f);
    KI_ATOMIC_SET(&ctx(1)->d.out.pmtu, 1400);
    EXPECT_EQ(bundle_determine_mtu(two, nullptr), 1400u);
    KI_ATOMIC_SET(&ctx(5)->d.out.pmtu, 1300);
    EXPECT_EQ(bundle_determine_mtu(two, nullptr), 1300u);
}

// ---- encapsulation through the filter stage ----

TEST_F(Encap, ATunnelBundleSendsTheInnerPacketInsideEspWithAnOuterHeader) {
    ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));
    filt_t* f = owner(1, FILT_ACTION_APPLY_DROP, 0, 0);
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    Bytes inner = ipPacket(100, kTcp);
    out(inner, &eth1, 7);
    out(inner, &eth1, 8);
    auto o = outcomes(2);
    ASSERT_EQ(o.size(), 2u);
    for (unsigned i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(o[i].first, KI_OUT_ROUTED);
        Bytes p = sent(i);
        ASSERT_EQ(p.size(), 20u + 8 + 16 + 112 + 12) << "100 + 2 padded to 112";
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(p[8], 255);
        EXPECT_EQ(p[9], 50) << "the tunnel's protocol 4 became ESP";
        EXPECT_EQ(ki_load_be16(&p[2]), p.size());
        EXPECT_EQ(csum(p.data(), 20), 0);
        EXPECT_EQ(memcmp(&p[12], "\xC0\x00\x02\x02", 4), 0) << "from the SA's local address";
        EXPECT_EQ(memcmp(&p[16], "\xC0\x00\x02\x01", 4), 0) << "to its peer";
        EXPECT_EQ(ki_load_be32(&p[20]), 0x1001u) << "the outbound SPI";
        EXPECT_EQ(ki_load_be32(&p[24]), i + 1) << "sequence numbers in order";
        EXPECT_EQ(p[p.size() - 12 - 1], 4) << "next header: IPv4";
        EXPECT_EQ(decapsulated(ctx(2), p), forwarded(inner)) << "the inbound SA gives back the packet";
    }
    // The outer header (and its identification) comes before the SA's turn,
    // so two workers may number the packets in either order.
    uint16_t id0 = ki_load_be16(&sent(0)[4]), id1 = ki_load_be16(&sent(1)[4]);
    EXPECT_TRUE(id1 == static_cast<uint16_t>(id0 + 1) || id0 == static_cast<uint16_t>(id1 + 1))
        << "identifications from the global counter: " << id0 << ", " << id1;
    EXPECT_EQ(outStat(DS_OUT_ENCAPSULATED), 2u);
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f->ctr[FILT_PKT_OUT]), 2);
    EXPECT_EQ(_ki_atomic64_get(ctx(1)->d.out.stats[SA_OUT_STAT_PACKETS]), 2);
    EXPECT_EQ(_ki_atomic64_get(ctx(1)->d.out.stats[1]), 240) << "the bytes before the transform";
    EXPECT_TRUE(released(eth1));
    EXPECT_EQ(KI_ATOMIC_GET(&ownerBundles(f)->sas.out_holds), 1) << "the packets gave their bundle references back";
}

TEST_F(Encap, TooBigForTheTunnelDfAnswersWithTheFitAndWithoutDfIsFragmentedFirst) {
    ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));
    filt_t* f = owner(1, FILT_ACTION_APPLY_DROP, 0, 0);
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    // What fits leaves whole, though the protected packet is past the fit limit.
    out(ipPacket(1438, kUdp, 20, 0x4000), &eth1, 9);
    auto o = outcomes(1);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].first, KI_OUT_ROUTED);
    EXPECT_EQ(sent(0).size(), 1496u);
    ki_inject_clear();  // a fresh outcome list
    Bytes df = ipPacket(1500, kUdp, 20, 0x4000);
    out(df, &eth1, 1);
    // What fits the tunnel on a 1500-byte path.
    ASSERT_NO_FATAL_FAILURE(expectAnsweredWithFit(1, 1438));
    EXPECT_EQ(outStat(DS_OUT_MTU_REQUESTS), 1u);
    EXPECT_EQ(outStat(DS_OUT_ENCAPSULATED), 1u);

    Bytes plain = ipPacket(1500, kUdp);
    out(plain, &eth1, 2);
    o = outcomes(4);
    ASSERT_EQ(o.size(), 4u);
    Bytes inner;
    for (unsigned i = 2; i < 4; i++) {
        EXPECT_EQ(o[i].first, KI_OUT_ROUTED);
        Bytes p = sent(i);
        EXPECT_LE(p.size(), 1500u);
        Bytes frag = decapsulated(ctx(2), p);
        ASSERT_GE(frag.size(), 20u);
        uint16_t field = ki_load_be16(&frag[6]);
        EXPECT_EQ(field & 0x1FFFu, i == 2 ? 0u : 1416u / 8) << "1438 less the header, cut to eights";
        EXPECT_EQ((field & 0x2000) != 0, i == 2) << "more fragments on the first";
        inner.insert(inner.end(), frag.begin() + (i == 2 ? 0 : 20), frag.end());
    }
    EXPECT_EQ(inner.size(), 1500u) << "the two fragments carry the whole datagram";
    EXPECT_EQ(outStat(DS_OUT_FRAGS_CREATED), 1u);
    EXPECT_EQ(outStat(DS_OUT_ENCAPSULATED), 3u);
    EXPECT_TRUE(released(eth1));
}

TEST_F(Encap, ATcpSuperPacketLeavesAsSegmentsThatFitTheTunnelOrIsAnsweredWithTheFit) {
    ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));
    filt_t* f = owner(1, FILT_ACTION_APPLY_DROP, 0, 0);
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    // 4000 bytes the stack left for the card to cut under DF.
    Bytes super = ipPacket(4040, kTcp, 20, 0x4000);
    ki_store_be32(&super[24], 1000);  // sequence number
    super[32] = 0x50;                 // a 20-byte TCP header
    super[33] = 0x18;                 // PSH, ACK
    ki_store_be16(&super[10], 0);
    ki_store_be16(&super[10], csum(super.data(), 20));
    auto send = [&](uint16_t mss, uint32_t id) {
        ki_inject_packet_ex(KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, super.data(), static_cast<uint32_t>(super.size()),
                            0, 0x0800, nullptr, &eth1, id, 0, mss);
    };
    // Segments of 1398 fit the tunnel's 1438 with both headers: three of them.
    send(1398, 3);
    auto o = outcomes(3);
    ASSERT_EQ(o.size(), 3u) << "three segments, no fragmentation-needed answer";
    Bytes data;
    for (unsigned i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(o[i].first, KI_OUT_ROUTED);
        Bytes seg = decapsulated(ctx(2), sent(i));
        ASSERT_GE(seg.size(), 40u);
        EXPECT_LE(seg.size(), 1438u);
        EXPECT_EQ(ki_load_be16(&seg[2]), seg.size());
        EXPECT_EQ(ki_load_be16(&seg[6]), 0x4000) << "each a whole packet with DF";
        EXPECT_EQ(ki_load_be32(&seg[24]), 1000 + data.size()) << "sequence numbers continue";
        EXPECT_EQ((seg[33] & 0x08) != 0, i == 2) << "PSH on the last segment only";
        data.insert(data.end(), seg.begin() + 40, seg.end());
    }
    EXPECT_EQ(data, Bytes(super.begin() + 40, super.end())) << "the segments carry the whole payload in order";
    EXPECT_EQ(outStat(DS_OUT_MTU_REQUESTS), 0u);
    // Segments of 1460 would not fit: the sender is told what does.
    ki_inject_clear();
    send(1460, 4);
    ASSERT_NO_FATAL_FAILURE(expectAnsweredWithFit(4, 1438));
    EXPECT_EQ(outStat(DS_OUT_MTU_REQUESTS), 1u);
    EXPECT_TRUE(released(eth1));
}

// A kill that comes while a new bundle hands its waiting packets over: the
// request for the packet left waiting (reason 14) is logged after the bundle
// is listed, where the SA side can already reach it, and before the covered
// packet leaves through it.
class HandOver : public Encap {
protected:
    static uint32_t killAtRequest;  // the context the next reason 14 kills; 0 none
    static void killOnRequest(const char* event, filt_t* f, uint32_t reason) {
        observe(event, f, reason);
        if (std::string(event) == "disp_out_log_filt_action" && reason == 14 && killAtRequest) {
            EXPECT_TRUE(kill(std::exchange(killAtRequest, 0u)));
        }
    }
    void TearDown() override {
        killAtRequest = 0;
        Encap::TearDown();
    }
};
uint32_t HandOver::killAtRequest;

TEST_F(HandOver, APacketHandedToABundleKilledMeanwhileLeavesOnItsIntactSas) {
    ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));
    filt_t* f = owner(1, FILT_ACTION_APPLY, FILT_F_ONE_REQUEST, 2);
    Bytes covered = ipPacket(100, kTcp);
    Bytes other = covered;
    ki_store_be32(&other[16], 0x0A000003);
    ki_store_be16(&other[10], 0);
    ki_store_be16(&other[10], csum(other.data(), 20));
    out(covered, &eth1, 1);
    out(other, &eth1, 2);
    ASSERT_TRUE(kt::eventually([&] { return __atomic_load_n(&f->owner->waiting_count, __ATOMIC_ACQUIRE) == 2; }));
    BundleDesc toCovered{{1}, {2}};
    toCovered.ranges = {rng(0x0A000002, 0x0A000002, 0, 0xFFFFFFFFu), anyRange()};
    killAtRequest = 1;
    disp_log_set_observer(killOnRequest);
    EXPECT_EQ(attach(f, toCovered), 1);
    disp_log_set_observer(observe);
    EXPECT_EQ(killAtRequest, 0u) << "the kill ran inside the hand-over";
    auto o = outcomes(1);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0], std::make_pair(static_cast<int>(KI_OUT_ROUTED), 1u));
    Bytes p = sent(0);
    ASSERT_GE(p.size(), 28u);
    EXPECT_EQ(p[9], 50);
    EXPECT_EQ(ki_load_be32(&p[20]), 0x1001u) << "through the killed SA, whose context the packet kept";
    bundle_t* b = ownerBundles(f);
    ASSERT_NE(b, nullptr) << "the inbound half lives on";
    EXPECT_TRUE(kt::eventually([&] { return KI_ATOMIC_GET(&b->sas.out_holds) == 0; }))
        << "the packet's hold was the outbound half's last";
    EXPECT_TRUE(kt::eventually([] { return sadb_context_count() == 1u; })) << "the killed context went with it";
    EXPECT_EQ(f->owner->waiting_count, 1u) << "the other packet still waits";
}

TEST_F(Encap, AnOutOfServiceBundleDropsWithCodeSixAndNoBundleWithTwelve) {
    ASSERT_TRUE(espSa(1, 2, kLeader));
    filt_t* f = owner(1, FILT_ACTION_APPLY_DROP, 0, 2);
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    mrv_out_sa_traffic_hard_exceeded(ctx(1));
    out(ipPacket(100, kTcp), &eth1, 1);
    auto o = outcomes(1);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].first, KI_OUT_DROPPED);
    EXPECT_EQ(reasons(), std::vector<uint32_t>{6});
    ASSERT_TRUE(kill(2));
    out(ipPacket(100, kTcp), &eth1, 2);
    o = outcomes(2);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[1].first, KI_OUT_DROPPED);
    EXPECT_EQ(reasons(), (std::vector<uint32_t>{6, 12})) << "the bundle left with its last half";
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f->ctr[FILT_DROP_OUT]), 2);
    EXPECT_TRUE(released(eth1));
}

TEST_F(Encap, EspInUdpCarriesThePeersPortAndCompressionRunsInsideTheTunnelHeader) {
    // ESP in UDP (the 8-byte form) towards port 4500 of the peer.
    constexpr uint32_t kUdp8 = 8u << SA_F_UDP_SHIFT;
    ASSERT_TRUE(espSaDirs(1, 2, kLeader | kTunnel | kUdp8, kLeader | kTunnel | kUdp8, 0x100, [](st::SaSpec& s) {
        s.peer_port = st::wirePort(4500);
        s.local_port = st::wirePort(4500);
    }));
    filt_t* f = owner(1, FILT_ACTION_APPLY_DROP, 0, 0);
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    out(ipPacket(100, kTcp), &eth1, 1);
    auto o = outcomes(1);
    ASSERT_EQ(o.size(), 1u);
    ASSERT_EQ(o[0].first, KI_OUT_ROUTED);
    Bytes p = sent(0);
    ASSERT_EQ(p.size(), 20u + 8 + 8 + 16 + 112 + 12);
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(ki_load_be16(&p[20]), 4500u);
    EXPECT_EQ(ki_load_be16(&p[22]), 4500u);
    EXPECT_EQ(ki_load_be16(&p[24]), p.size() - 20);
    EXPECT_EQ(ki_load_be32(&p[28]), 0x1001u) << "ESP behind the UDP header";
    EXPECT_EQ(csum(p.data(), 20), 0);

    // Compression (optional, leading its own negotiation) then an ESP tunnel:
    // the tunnel header goes on first, compression works on the tunnelled
    // packet, and the ESP SA adds no second header.
    uint64_t lzs = st::openBuiltin(CP_ALG_LZS);
    ASSERT_NE(lzs, 0u);
    for (bool inbound : {false, true}) {
        st::SaSpec c;
        c.proto = 'l';
        c.inbound = inbound;
        c.idx = inbound ? 12 : 11;
        c.spi = st::wireSpi(inbound ? 0x2012 : 0x1011);
        c.flags = kLeader | SA_F_OPTIONAL;
        c.window = 0;
        c.comp = lzs;
        c.ike = 0x300;
        Bytes r = c.request();
        ASSERT_EQ(mrv_sadb_add_sa(r.data(), static_cast<uint32_t>(r.size())), 1) << inbound;
    }
    ASSERT_TRUE(espSa(3, 4, kLeader | kTunnel));
    filt_t* g = owner(2, FILT_ACTION_APPLY_DROP, 0, 0);
    BundleDesc both{{11, 3}, {12, 4}};
    both.ranges = {rng(ip4(10, 9, 0, 0), ip4(10, 9, 255, 255), 0, 0xFFFFFFFFu), anyRange()};
    ASSERT_EQ(attach(g, both), 1);
    ki_inject_clear();
    Bytes zeros = ipPacket(600, kUdp);
    ki_store_be32(&zeros[16], 0x0A090001);
    std::fill(zeros.begin() + 20, zeros.end(), 0);
    zeros[10] = zeros[11] = 0;
    ki_store_be16(&zeros[10], csum(zeros.data(), 20));
    out(zeros, &eth1, 2);
    o = outcomes(1);
    ASSERT_EQ(o.size(), 1u);
    ASSERT_EQ(o[0].first, KI_OUT_ROUTED);
    p = sent(0);
    EXPECT_LT(p.size(), 600u) << "compressed";
    EXPECT_EQ(p[9], 50);
    pcap_data_t* b = st::packetBuffer(p, 64, 16);
    uint32_t status[2] = {0, 0};
    ASSERT_EQ(ctx(4)->c.pmodule->decapsulate(&b, 0, ctx(4), status), SA_V_DONE);
    Bytes r = st::packetBytes(b);
    ki_kfree_skb(b);
    ASSERT_GE(r.size(), 24u);
    EXPECT_EQ(r[9], 108) << "the one outer header now carries the compressed packet";
    EXPECT_EQ(r[20], 4) << "IPComp's next header: the tunnelled IPv4 packet";
    EXPECT_TRUE(released(eth1));
}

TEST(NatRanges, TouchingAndOverlappingRangesMerge) {
    nat_ranges_t* s = nullptr;
    ASSERT_EQ(_nat_ranges_insert(&s, ip4(10, 0, 0, 1), ip4(10, 0, 0, 5)), 1);
    ASSERT_EQ(_nat_ranges_insert(&s, ip4(10, 0, 0, 6), ip4(10, 0, 0, 9)), 1);
    ASSERT_EQ(s->count, 1u);
    EXPECT_EQ(s->pairs[0][0], ip4(10, 0, 0, 1));
    EXPECT_EQ(s->pairs[0][1], ip4(10, 0, 0, 9));
    ASSERT_EQ(_nat_ranges_insert(&s, ip4(10, 0, 1, 0), ip4(10, 0, 1, 9)), 1);
    ASSERT_EQ(_nat_ranges_insert(&s, ip4(9, 0, 0, 0), ip4(9, 0, 0, 0)), 1);
    EXPECT_EQ(s->count, 3u);
    ASSERT_EQ(_nat_ranges_insert(&s, ip4(10, 0, 0, 3), ip4(10, 0, 1, 2)), 1) << "bridges two ranges";
    EXPECT_EQ(s->count, 2u);
    EXPECT_TRUE(nat_ranges_check(s, ip4(10, 0, 0, 200)));
    EXPECT_FALSE(nat_ranges_check(s, ip4(10, 0, 1, 10)));
    EXPECT_TRUE(nat_ranges_check(s, ip4(9, 0, 0, 0)));
    ASSERT_EQ(_nat_ranges_insert(&s, 0xFFFFFFF0u, 0xFFFFFFFFu), 1) << "the top of the address space";
    EXPECT_TRUE(nat_ranges_check(s, 0xFFFFFFFFu));
    // Growing past the first 32 ranges, then merging a set into another.
    nat_ranges_t* t = nullptr;
    for (uint32_t i = 0; i < 40; i++) ASSERT_EQ(_nat_ranges_insert(&t, ip4(20, 0, i, 0), ip4(20, 0, i, 9)), 1);
    EXPECT_EQ(t->count, 40u);
    EXPECT_EQ(t->capacity, 64u);
    ASSERT_EQ(nat_ranges_merge(&s, t), 1);
    EXPECT_EQ(s->count, 43u);
    nat_ranges_compact(&s);
    EXPECT_EQ(s->capacity, 43u);
    for (uint32_t i = 1; i < s->count; i++) EXPECT_LT(s->pairs[i - 1][1] + 1, s->pairs[i][0]) << "sorted, apart";
    nat_ranges_free(s);
}
