// The SA database through the daemon's calls: importing and installing SA
// contexts (every refusal leaves nothing), the trees' keys, the IKE SA
// records, lookups for the packet path with the invalid-SPI limit, path MTU,
// statistics, and linking bundles with their pair and group merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../src/cpm_internal.h"
#include "../src/sadb_internal.h"
#include "pktcore/ipsec.h"
#include "pktcore/sa_bundle.h"
#include "pktcore/sa_lifetime.h"
#include "pktcore/esp_udp.h"
#include "pktcore/sa_ike.h"
#include "sa_fixture.h"

namespace pt {
Held* g_held;
}

using namespace st;

namespace {

// Keeps two NULL instances open for a whole test, so that SAs can name valid algorithms while they
// come and go.
class Sadb : public SadbModule {
protected:
    uint64_t cipher = 0, integ = 0;
    // The first SA loaded takes the opener's reference over, and the last
    // one to go closes the instance: the cases name the two in SA after SA,
    // so the fixture keeps a reference of its own.
    CP_KALG* kept[2] = {nullptr, nullptr};
    // The base class must run first, since instances can be opened once the module is loaded. The
    // two handles are then turned into references that last until TearDown.
    void SetUp() override {
        SadbModule::SetUp();
        cipher = openBuiltin(CP_ALG_NULL);
        integ = openBuiltin(CP_ALG_NULL);
        ASSERT_NE(cipher, 0u);
        ASSERT_NE(integ, 0u);
        kept[0] = cpm_instance_get(cipher);
        kept[1] = cpm_instance_get(integ);
    }
    void TearDown() override {
        // Clears the database first, while the module and the instances are still there, so the
        // contexts can give back their references.
        mrv_sadb_clear();
        for (CP_KALG*& k : kept) {
            // user_open is still set when no SA took the opener's reference over. It is then
            // closed here, apart from the reference in kept that the next statement returns.
            if (k != nullptr && KI_ATOMIC_GET(&k->user_open)) (void)cpm_instance_close_user(k->handle);  // never loaded
            cpm_instance_put(k);
            k = nullptr;
        }
        SadbModule::TearDown();
    }
    // A valid spec that tests alter. With the default index and SPI it can be installed once; a
    // further context needs its own index, and a further inbound ESP context its own SPI too.
    SaSpec esp(bool inbound, uint32_t idx = 1, uint32_t spi = wireSpi(0x1000)) const {
        SaSpec s;
        s.inbound = inbound;
        s.idx = idx;
        s.spi = spi;
        s.cipher = cipher;
        s.integ = integ;
        return s;
    }
    // A successful lookup gives the caller a reference. Without a matching drop the context
    // outlives its removal, and its destroyed report does not come.
    static in_out_context_t* byIdx(uint32_t idx) { return mrv_sadb_find_sa_by_idx(idx); }
    static void drop(in_out_context_t* c) { mrv_sa_release(&c->c); }
};

TEST_F(Sadb, RefusedContextsLeaveNothingBehind) {
    // Each case changes one property of a context that is otherwise accepted, so the refusal can
    // be put down to that change.
    struct Case {
        const char* what;
        std::function<void(SaSpec&)> edit;
    };
    const std::vector<Case> cases = {
        {"replay mode 1 with window size 0", [](SaSpec& s) { s.window = 0; }},
        {"replay mode 0 with window size 64", [](SaSpec& s) { s.flags &= ~SA_F_REPLAY_MASK; }},
        {"window not a power of two", [](SaSpec& s) { s.window = 96; }},
        {"window not a multiple of 32", [](SaSpec& s) { s.window = 16; }},
        {"log level above 3", [](SaSpec& s) { s.log = 4; }},
        {"no name", [](SaSpec& s) { s.has_name = false; }},
        {"inbound without selectors", [](SaSpec& s) { s.selectors = 0; }},
        {"outbound with selectors", [](SaSpec& s) { s.inbound = false, s.selectors = 1; }},
        {"kind bits of the other direction", [](SaSpec& s) { s.force_kind = SA_KIND_OUT; }},
        {"kind bits of a delayed-delete marker", [](SaSpec& s) { s.force_kind = SA_KIND_DEL; }},
        {"address mode without icfg address", [](SaSpec& s) { s.flags |= (1u << SA_F_MODE_SHIFT) | SA_F_TUNNEL; }},
        {"address mode without tunnel mode",
         [](SaSpec& s) { s.flags |= 1u << SA_F_MODE_SHIFT, s.icfg = wireAddr(10, 0, 0, 5); }},
        {"IV length not a multiple of 4", [](SaSpec& s) { s.iv = 6; }},
        {"integrity mode 3", [](SaSpec& s) { s.flags |= SA_F_INTEG_MASK; }},
        {"ICV above 32 bytes", [](SaSpec& s) { s.icv = 36; }},
        {"extended numbers with an ICV under 4 bytes",
         [](SaSpec& s) { s.flags = (s.flags & ~SA_F_REPLAY_MASK) | (2u << SA_F_REPLAY_SHIFT), s.icv = 2; }},
        {"no integrity but an ICV", [](SaSpec& s) { s.flags &= ~SA_F_INTEG_MASK; }},
        {"block size that normalises past 255", [](SaSpec& s) { s.block = 129; }},
        {"cipher handle of no instance", [](SaSpec& s) { s.cipher = 0xABCDE; }},
        {"integrity handle of no instance", [](SaSpec& s) { s.integ = 0; }},
        {"AH ICV not a whole number of words", [](SaSpec& s) { s.proto = '3', s.icv = 10; }},
    };
    for (const auto& c : cases) {
        // All attempts use index 1 and the same SPI. A leftover from any of them would make the
        // good context at the end fail as a duplicate.
        SaSpec s = esp(true);
        c.edit(s);
        EXPECT_EQ(install(s), -1) << c.what;
    }
    SaSpec good = esp(true);
    Bytes req = good.request();
    // One byte short and one byte too many: the record must be used up exactly.
    Bytes shorter(req.begin(), req.end() - 1), longer = req;
    longer.push_back(0);
    Bytes many = req;
    // A range count beyond the bytes that follow (the count sits after name, identity and 25 bytes).
    size_t counts = 2 + 4 + 4 + 4 + 4 + 4 + 8 + 4 + 2 + 4 + 4 + 8 + 8 + 1 + 1 + 4 + good.name.size() + 20 + 1 + 2 + 4 +
                    4 + 4 + 4 + 1;
    // 0x40000000 ranges of 16 bytes come to 2^34 bytes, which is 0 in 32-bit arithmetic. The count
    // has to be checked against the remaining input without such a product wrapping.
    ki_store_le32(&many[counts], 0x40000000u);
    Bytes src_over = req;
    // Three source ranges out of a total of two, which would leave a negative number of
    // destination ranges.
    ki_store_le32(&src_over[counts + 4], 3);
    // The short inputs cover the two leading bytes: a protocol without a kind, an unknown
    // protocol, and a kind beyond 2.
    for (const Bytes& bad : {shorter, longer, many, src_over, Bytes{'2'}, Bytes{'x', 0}, Bytes{'2', 3}})
        EXPECT_EQ(install(bad), -1);
    // Contexts and IKE records are counted separately, because an import that fails late must also
    // give up the record it looked up or created.
    EXPECT_EQ(sadb_context_count(), 0u);
    EXPECT_EQ(sadb_ike_sa_count(), 0u);
    EXPECT_EQ(install(good), 0) << "the unchanged context is accepted";
    EXPECT_EQ(sadb_context_count(), 1u);
}

TEST_F(Sadb, KeysAreUniqueWhereTheyMustBe) {
    ASSERT_EQ(install(esp(true, 1)), 0);
    // A new SPI under an index in use: the index has to be unique by itself.
    EXPECT_EQ(install(esp(true, 1, wireSpi(0x2000))), -1) << "index present";
    EXPECT_EQ(install(esp(true, 2)), -1) << "inbound SPI present in the same protocol";
    SaSpec ah = esp(true, 3);
    // Changing the protocol moves the context to another tree, where its SPI is free again.
    ah.proto = '3';
    EXPECT_EQ(install(ah), 0) << "the same SPI in the AH tree";
    // Two outbound contexts with the same SPI and peer both live, and a walk by SPI and peer meets both.
    ASSERT_EQ(install(esp(false, 10, wireSpi(0x3000))), 0);
    ASSERT_EQ(install(esp(false, 11, wireSpi(0x3000))), 0);
    std::vector<in_out_context_t*> met;
    // SPI, peer address and port, then a null last member. The comparators used below find both
    // contexts equal to this key, although each has its own place in the tree.
    out_spi_peer_key_t k = {wireSpi(0x3000), {wireAddr(192, 0, 2, 1), 0}, nullptr};
    auto visit = [](sa_node_t* n, void* arg) {
        static_cast<std::vector<in_out_context_t*>*>(arg)->push_back(io_of(sa_of_spi_node(n)));
        return 0;
    };
    // Slot 1 holds the outbound contexts of protocol '2'.
    _btree_walk_key_recursive(out_spi_peer_any_key_less, out_spi_peer_any_key_bigger, _out_spi_peer_tree[1].root, &k,
                              visit, &met);
    ASSERT_EQ(met.size(), 2u);
    // Equal SPI and peer are told apart by the address of the context, so a walk in tree order
    // meets them by ascending address.
    EXPECT_LT(reinterpret_cast<uintptr_t>(met[0]), reinterpret_cast<uintptr_t>(met[1])) << "in address order";
    // Indexes 1, 3, 10 and 11; the two refused ones left nothing.
    EXPECT_EQ(sadb_context_count(), 4u);
}

TEST_F(Sadb, IkeReferencesShareOneRecordAndOrderByTheirHighWordFirst) {
    SaSpec a = esp(true, 1, wireSpi(1)), b = esp(false, 2, wireSpi(2)), c = esp(true, 3, wireSpi(3)),
           d = esp(true, 4, wireSpi(4));
    // Chosen to expose a wrong comparison: the low word of this reference is 0, so an order that
    // looked at the low word first would put it before 0x100.
    c.ike = 0x100000000ull;
    d.ike = 0x0FFFFFFFFull;
    for (const auto* s : {&a, &b, &c, &d}) ASSERT_EQ(install(*s), 0);
    EXPECT_EQ(sadb_ike_sa_count(), 3u) << "a and b under one IKE SA";
    in_out_context_t *ia = byIdx(1), *ob = byIdx(2);
    ASSERT_TRUE(ia && ob);
    // The two contexts are not linked and have groups of their own, yet both groups point to the
    // same record.
    EXPECT_EQ(ia->pair->group->ike, ob->pair->group->ike);
    std::vector<uint64_t> refs;
    auto visit = [](sa_node_t* n, void* arg) {
        static_cast<std::vector<uint64_t>*>(arg)->push_back(ike_of_node(n)->ref);
        return 0;
    };
    // A std::function, because the lambda has to call itself.
    std::function<void(sa_node_t*)> walk = [&](sa_node_t* n) {
        if (!n) return;
        walk(n->left);
        visit(n, &refs);
        walk(n->right);
    };
    walk(_isar_tree.root);
    // Ascending as 64-bit numbers: 0x0FFFFFFFF has high word 0 and comes before 0x100000000 with
    // high word 1.
    EXPECT_EQ(refs, (std::vector<uint64_t>{0x100, 0x0FFFFFFFFull, 0x100000000ull}));
    drop(ia);
    drop(ob);
}

TEST_F(Sadb, FloatingPeersTakeTheRecordsCurrentEndpoint) {
    SaSpec first = esp(false, 1, wireSpi(1));
    // A floating SA follows the peer kept in the IKE record, while a fixed one keeps the peer it
    // was installed with.
    first.flags |= SA_F_FLOATING;
    first.peer_port = wirePort(4500);
    ASSERT_EQ(install(first), 0);
    // The peer moved (NAT mapping) since this SA was negotiated.
    uint64_t ref = 0x100;
    // Found straight through the tree, with the 64-bit reference itself as the probe.
    ike_sa_t* rec = ike_of_node(sa_tree_find(_isar_tree.root, &ref, isar_key_less, isar_key_bigger));
    // Changed in the record alone, so the next installations show where a new context takes its
    // peer from.
    rec->peer.port = wirePort(61000);
    // Both still carry port 4500 in their request. The floating one must ignore that in favour of
    // 61000.
    SaSpec moved = first, fixed = first;
    moved.idx = 2;
    moved.spi = wireSpi(2);
    fixed.idx = 3;
    fixed.spi = wireSpi(3);
    fixed.flags &= ~SA_F_FLOATING;
    ASSERT_EQ(install(moved), 0);
    ASSERT_EQ(install(fixed), 0);
    in_out_context_t *m = byIdx(2), *f = byIdx(3);
    EXPECT_EQ(sa_out_peer(m).port, wirePort(61000));
    EXPECT_EQ(sa_out_peer(f).port, wirePort(4500)) << "a fixed SA keeps the negotiated endpoint";
    drop(m);
    drop(f);
}

// Restores the real clock in its destructor, so a test that a failed ASSERT leaves early does not
// pass the fake time on to the next one.
struct FakeClock {
    explicit FakeClock(uint32_t ticks) { ki_clock_use_fake(ticks); }
    ~FakeClock() { ki_clock_use_real(); }
};

TEST_F(Sadb, ImportedFieldsLifetimesAndOptionalAreas) {
    FakeClock clock(1000000);
    SaSpec timed = esp(true, 1, wireSpi(1));
    timed.soft = 0;
    timed.hard = 3600;
    SaSpec forever = esp(false, 2, wireSpi(2));
    forever.soft_bytes = 100;
    forever.hard_bytes = 200;  // given, but flag bit 8 is clear
    SaSpec all = esp(true, 3, wireSpi(3));
    // Address mode is accepted only together with tunnel mode and an address in icfg, so the three
    // are set together.
    all.flags |= SA_F_LIMITS | SA_F_TUNNEL | (1u << SA_F_MODE_SHIFT);
    all.icfg = wireAddr(10, 0, 0, 5);
    all.soft_bytes = 1000;
    all.hard_bytes = 2000;
    all.block = 0;
    all.name = "NULL / HMAC";
    for (const auto* s : {&timed, &forever, &all}) ASSERT_EQ(install(*s), 0);
    // The fake clock stands still, so this is the same second in which the contexts were
    // installed.
    uint32_t now = ki_kgetseconds();
    in_out_context_t *t = byIdx(1), *f = byIdx(2), *a = byIdx(3);
    ASSERT_TRUE(t && f && a);
    // Relative limits become absolute seconds on import. A soft limit of 0 next to a real hard
    // limit means due at once, not unlimited.
    EXPECT_EQ(t->pair->group->soft, now);
    EXPECT_EQ(t->pair->group->hard, now + 3600);
    EXPECT_NE(t->pair->group->lifetime.link.prev, nullptr) << "a timed group waits in the lifetime list";
    // Soft 1 with hard 0 is the stored form of no time lifetime. The raw numbers do not mean a
    // group that expired long ago.
    EXPECT_EQ(f->pair->group->soft, 1u);
    EXPECT_EQ(f->pair->group->hard, 0u);
    EXPECT_EQ(f->pair->group->lifetime.link.prev, nullptr) << "no time lifetime: never listed";
    EXPECT_EQ(f->limits, nullptr) << "no traffic limits area without flag bit 8";
    ASSERT_NE(a->limits, nullptr);
    EXPECT_EQ(a->limits->soft, 1000u);
    EXPECT_EQ(a->limits->hard, 2000u);
    EXPECT_EQ(a->d.in.icfg_addr, wireAddr(10, 0, 0, 5));
    EXPECT_STREQ(a->name, "NULL / HMAC");
    EXPECT_EQ(a->identity[0], 1);
    EXPECT_EQ(a->p.block, 4u) << "block size 0 is stream mode, padded to 4";
    EXPECT_EQ(a->d.in.not_bound, 1);
    // One source and one destination range.
    EXPECT_EQ(a->d.in.sel->total, 2u);
    EXPECT_TRUE(a->serial != nullptr && a->d.in.icfg_node != nullptr);
    // The optional areas and the context share one allocation that starts at alloc, which is below
    // the context's own address when an area was requested.
    EXPECT_LT(reinterpret_cast<uintptr_t>(a->alloc), reinterpret_cast<uintptr_t>(a)) << "areas in front";
    // The context has its place in the address index already, but an answer also takes a bundle in
    // use. The test with a linked bundle shows the other half.
    EXPECT_EQ(mrv_in_sadb_is_icfg(wireAddr(10, 0, 0, 5)), 0) << "serves no bundle yet";
    for (auto* c : {t, f, a}) drop(c);
}

TEST_F(Sadb, DelayedDeleteMarkersAreNinetySixBytesAndReportTheirPackets) {
    Bytes req = delRequest('2', 7, wireSpi(0x77), 0x1234, 50);
    // The two leading bytes come on top of the fixed context size. The form has no variable part,
    // so any other length is refused.
    ASSERT_EQ(req.size(), 2 + SA_DEL_CONTEXT_SIZE);
    Bytes shorter(req.begin(), req.end() - 1), longer = req;
    longer.push_back(0);
    EXPECT_EQ(install(shorter), -1);
    EXPECT_EQ(install(longer), -1);
    ASSERT_EQ(install(req), 0);
    // The context is there all the same: the lookup by SPI below returns it.
    EXPECT_EQ(byIdx(7), nullptr) << "not returned by index";
    Bytes ip = pt::ipPacket(60, 50);
    __sa_base_t* c = mrv_sadb_find_in_or_del_sa(SA_PROTO_ESP, wireSpi(0x77), ip.data(), 0, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(sa_kind(c->flags), SA_KIND_DEL);
    events();
    // Takes over the reference from the lookup, so the test does not release the context itself.
    mrv_lp_delnotify_and_release_sa(del_of(c), ip.data(), wirePort(4500));
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    // Position 10 in saAppProcs, the report of a packet that arrived for a marker.
    EXPECT_EQ(ev[0].first, 10u);
    const Bytes& p = ev[0].second;
    // 8 bytes of IKE reference, 4 of SPI, 4 of source address, 2 of port and 1 of protocol.
    ASSERT_EQ(p.size(), 19u);
    EXPECT_EQ(ki_load_le32(p.data()), 0x1234u);
    EXPECT_EQ(ki_load_le32(p.data() + 8), wireSpi(0x77));
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), Bytes(ip.begin() + 12, ip.begin() + 16));
    EXPECT_EQ(ki_load_le16(p.data() + 16), wirePort(4500));
    EXPECT_EQ(p[18], 50) << "the protocol number";
}

TEST_F(Sadb, UnknownSpisAreReportedAtMost1001TimesASecond) {
    // The clock is frozen, so all lookups of the first loop fall into one second, however long the
    // loop takes.
    FakeClock clock(5000000);
    ASSERT_EQ(install(esp(true, 1, wireSpi(0x1000))), 0);
    Bytes ip = pt::ipPacket(60, 50);
    __sa_base_t* found = mrv_sadb_find_in_or_del_sa(SA_PROTO_ESP, wireSpi(0x1000), ip.data(), 0, 0);
    ASSERT_NE(found, nullptr);
    // Shows that a lookup adds one reference to those the database holds itself.
    EXPECT_EQ(KI_ATOMIC_GET(&found->refs), 4) << "three memberships and the caller's";
    mrv_sa_release(found);
    events();
    // 1500 different SPIs: the limit counts reports as a whole and not per SPI. A refused report
    // changes nothing for the lookup, which still returns null.
    for (uint32_t i = 0; i < 1500; i++)
        EXPECT_EQ(mrv_sadb_find_in_or_del_sa(SA_PROTO_ESP, wireSpi(0x5000 + i), ip.data(), 0, 0), nullptr);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1001u);
    const Bytes& p = ev[0].second;
    EXPECT_EQ(ev[0].first, 9u);
    // SPI (4 bytes), source and destination address (8), two ports (4) and the protocol (1).
    ASSERT_EQ(p.size(), 17u);
    EXPECT_EQ(ki_load_le32(p.data()), wireSpi(0x5000));
    EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 12), Bytes(ip.begin() + 12, ip.begin() + 20));
    EXPECT_EQ(p[16], SA_PROTO_ESP);
    // 1000 ticks are one second, which opens a new allowance.
    ki_clock_advance(1000);
    EXPECT_EQ(mrv_sadb_find_in_or_del_sa(SA_PROTO_AH, 1, ip.data(), wirePort(1), wirePort(4500)), nullptr);
    ev = events();
    ASSERT_EQ(ev.size(), 1u) << "the next second reports again";
    // The second port of the call lies at offset 14, behind the first one at 12.
    EXPECT_EQ(ki_load_le16(ev[0].second.data() + 14), wirePort(4500));
    EXPECT_EQ(ev[0].second[16], SA_PROTO_AH);
}

TEST_F(Sadb, StatisticsAnswerByKindAndExistsAnyByProtocol) {
    ASSERT_EQ(install(esp(true, 1, wireSpi(1))), 0);
    SaSpec out = esp(false, 2, wireSpi(2));
    out.peer_port = wirePort(4500);
    ASSERT_EQ(install(out), 0);
    in_out_context_t* o = byIdx(2);
    // Two fields at opposite ends of the answer get known values: the first counter, and the path
    // MTU behind the counters.
    _ki_atomic64_add(o->d.out.stats[0], 5);
    KI_ATOMIC_SET(&o->d.out.pmtu, 1400);
    drop(o);
    Bytes idx1(4), idx2(4);
    ki_store_le32(idx1.data(), 1);
    ki_store_le32(idx2.data(), 2);
    pt::Block blk;
    // The capacity has to match exactly: 64 for an inbound context and 52 for an outbound one. The
    // answers are 8 bytes longer, 72 and 60.
    ASSERT_EQ(pt::callProc(w, "sa_stat", "mrv_in_sa_stat_get_wrapper", idx1, 64, &blk), 0);
    EXPECT_EQ(blk.answerLength(), 72u);
    ASSERT_EQ(pt::callProc(w, "sa_stat", "mrv_out_sa_stat_get_wrapper", idx2, 52, &blk), 0);
    ASSERT_EQ(blk.answerLength(), 60u);
    Bytes a = blk.answer();
    EXPECT_EQ(ki_load_le32(a.data()), 5u);
    // The path MTU takes the last 4 of the 60 bytes.
    EXPECT_EQ(ki_load_le32(a.data() + 56), 1400u);
    EXPECT_EQ(pt::callProc(w, "sa_stat", "mrv_in_sa_stat_get_wrapper", idx2, 64), -1) << "outbound through inbound";
    EXPECT_EQ(pt::callProc(w, "sa_stat", "mrv_out_sa_stat_get_wrapper", idx2, 64), -1) << "capacity must be 52";
    Bytes three(4);
    ki_store_le32(three.data(), 3);
    EXPECT_EQ(pt::callProc(w, "sa_stat", "mrv_in_sa_stat_get_wrapper", three, 64), -1) << "no such index";

    // 11 bytes go in: SPI, peer address, peer port and protocol. The answer lies in the return
    // code alone, 0 for found.
    auto exists = [&](uint32_t spi, uint16_t port, char proto) {
        Writer q;
        q.u32(spi).u32(wireAddr(192, 0, 2, 1)).u16(port).u8(static_cast<uint8_t>(proto));
        return pt::callProc(w, "mrv_sa", "mrv_out_sa_exists_any_wrapper", q.b, 0);
    };
    EXPECT_EQ(exists(wireSpi(2), wirePort(4500), '2'), 0);
    EXPECT_EQ(exists(wireSpi(2), wirePort(4501), '2'), -1) << "another peer port";
    EXPECT_EQ(exists(wireSpi(2), wirePort(4500), '3'), -1) << "another protocol's tree";
    EXPECT_EQ(exists(wireSpi(2), wirePort(4500), 'x'), -1) << "no such protocol";
    EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_ike_sa_delete_wrapper", Bytes(8), 0), -1)
        << "procedures of the deletion side refuse until they are in the module";
}

TEST_F(Sadb, PathMtuFromIcmpQuotesOf575FailsAnd576Applies) {
    SaSpec o = esp(false, 1, wireSpi(0x4444));
    // A plain ESP context, found through the SPI in a quoted header.
    ASSERT_EQ(install(o), 0);
    SaSpec u = esp(false, 2, wireSpi(0x5555));
    // The second context sends ESP in UDP. A quote of 8 bytes then shows just the UDP ports, so it
    // has to be found by addresses and ports.
    u.flags |= 8u << SA_F_UDP_SHIFT;
    u.local_port = wirePort(4500);
    u.peer_port = wirePort(4500);
    ASSERT_EQ(install(u), 0);
    // Quoted: our ESP packet to the peer, then our ESP-in-UDP packet.
    Bytes quoted = pt::ipPacket(28, 50);
    // The quote is a packet of our own, so its destination is the peer's address.
    memcpy(&quoted[16], "\xC0\x00\x02\x01", 4);
    ki_store_be32(&quoted[20], 0x4444);
    pcap_data_t* pkt = packetBuffer(quoted);
    // 575 is refused and the stored value stays 0. 576 on the same quote is then applied, which
    // shows that the quote itself was fine.
    EXPECT_EQ(mrv_out_sadb_set_pmtu(pkt, 0, quoted.data(), 20, 575), 0);
    in_out_context_t* c = byIdx(1);
    EXPECT_EQ(KI_ATOMIC_GET(&c->d.out.pmtu), 0);
    EXPECT_EQ(mrv_out_sadb_set_pmtu(pkt, 0, quoted.data(), 20, 576), 1);
    EXPECT_EQ(KI_ATOMIC_GET(&c->d.out.pmtu), 576);
    drop(c);
    // The call leaves the buffer to its caller, in the refused case as well as in the accepted
    // one.
    ki_kfree_skb(pkt);

    Bytes udp = pt::ipPacket(28, 17);
    // The source has to be the context's local address too, since without an SPI the endpoints are
    // the whole key.
    memcpy(&udp[12], "\xC0\x00\x02\x02", 4);
    memcpy(&udp[16], "\xC0\x00\x02\x01", 4);
    ki_store_be16(&udp[20], 4500);
    ki_store_be16(&udp[22], 4500);
    pkt = packetBuffer(udp);
    EXPECT_EQ(mrv_out_sadb_set_pmtu(pkt, 0, udp.data(), 20, 1300), 1);
    c = byIdx(2);
    EXPECT_EQ(KI_ATOMIC_GET(&c->d.out.pmtu), 1300);
    drop(c);
    ki_kfree_skb(pkt);
    // A quoted ESP header cut short fails; a cut UDP header has nothing to learn.
    Bytes cut_esp = pt::ipPacket(22, 50), cut_udp = pt::ipPacket(22, 17);
    pkt = packetBuffer(cut_esp);
    EXPECT_EQ(mrv_out_sadb_set_pmtu(pkt, 0, cut_esp.data(), 20, 1300), 0);
    ki_kfree_skb(pkt);
    pkt = packetBuffer(cut_udp);
    EXPECT_EQ(mrv_out_sadb_set_pmtu(pkt, 0, cut_udp.data(), 20, 1300), 1);
    ki_kfree_skb(pkt);
}

// The selector check of decapsulated traffic (words: protocol in the top byte, port below).
TEST_F(Sadb, PolicyCheckInStrictAndLooseMode) {
    SaSpec s = esp(true, 1, wireSpi(1));
    const uint32_t tcp = 6u << 24, udp = 17u << 24;
    // The first source range takes TCP port 80 alone. The second covers all 24 bits below the
    // protocol, so it matches UDP whatever the port turns out to be.
    s.src = {{0x0A000000, tcp | 80, 0x0A0000FF, tcp | 80}, {0x0B000000, udp, 0x0B0000FF, udp | 0xFFFFFF}};
    // The first destination range stops at 0xFFFF and the second fills all 24 bits. That
    // difference decides whether a flow with unknown ports can be accepted already.
    s.dst = {{0xC0A80000, tcp, 0xC0A800FF, tcp | 0xFFFF}, {0xC0A80100, tcp, 0xC0A801FF, tcp | 0xFFFFFF}};
    ASSERT_EQ(install(s), 0);
    in_out_context_t* c = byIdx(1);
    struct Case {
        // Source address, source word, destination address, destination word: the same pairs that
        // a range has as its low and high end.
        uint32_t flow[4];
        int loose_in, want, loose_out;
    } cases[] = {
        {{0x0A000005, tcp | 80, 0xC0A80001, tcp | 1234}, 0, 1, 0},
        {{0x0A000005, tcp | 81, 0xC0A80001, tcp | 1234}, 0, 0, 0},  // source port outside
        {{0x0A000005, tcp | 80, 0xC0A80201, tcp | 1234}, 0, 0, 0},  // destination address outside
        {{0x0B000001, udp | 53, 0xC0A80001, tcp | 1}, 0, 1, 0},
        {{0x0B000001, udp, 0xC0A80101, tcp}, 1, 1, 1},  // ports not known yet: strong on both sides
        {{0x0B000001, udp, 0xC0A80001, tcp}, 1, 0, 1},  // the destination only by protocol: wait
        {{0x0A000005, tcp, 0xC0A80101, tcp}, 1, 0, 1},  // the source only by protocol
        {{0x0A000005, udp, 0xC0A80001, tcp}, 1, 0, 0},  // nothing at all: the loose flag is cleared
        {{0x0B000001, udp, 0xC0A80001, udp}, 1, 0, 0},
    };
    for (const auto& k : cases) {
        // Goes in as the permission to match by protocol alone and comes out as the verdict.
        // Result 0 with loose still 1 means wait for the ports; 0 with loose 0 means refused.
        int loose = k.loose_in;
        EXPECT_EQ(check_policy_violation(c, k.flow, &loose), k.want) << std::hex << k.flow[0] << " " << k.flow[1];
        EXPECT_EQ(loose, k.loose_out) << std::hex << k.flow[0] << " " << k.flow[1];
    }
    drop(c);
}

// ---- bundles ----

struct Bundle {
    sa_bundle_sas_t b{};
    std::vector<sa_bundle_entry_t> e;
    // Pairs are given as outbound and inbound, innermost first. The entry array holds the outbound
    // contexts in its first half and the inbound ones in the second: with two pairs, entries 0 and
    // 1 are outbound, 2 and 3 inbound.
    explicit Bundle(const std::vector<std::pair<in_out_context_t*, in_out_context_t*>>& sas) : e(2 * sas.size()) {
        b.count = static_cast<uint32_t>(sas.size());
        // Points into e, and the contexts will link to its elements. The object must therefore not
        // be copied, and it has to be unhung before it ends.
        b.entries = e.data();
        for (size_t i = 0; i < sas.size(); i++) {
            e[i].ctx = sas[i].first;
            e[b.count + i].ctx = sas[i].second;
        }
        // Any non-zero value would do: a later test looks for 0 to see that the cached limits were
        // reset.
        KI_ATOMIC64_CELL_SET(&b.limits, 77);
    }
    int link(int* expired) {
        sa_pair_t* pairs = nullptr;
        sa_group_t* groups = nullptr;
        // Linking merges pairs and groups and hands back the ones it no longer needs. They are
        // freed here whether it succeeded or not; 1 means linked, 0 refused.
        int r = link_contexts_unlocked(&b, expired, &pairs, &groups);
        free_fake_groups_and_pairs(pairs, groups);
        return r;
    }
    // Takes the entries off the contexts again (what a bundle kill does).
    void unhang() {
        // Entries that were not hung, or that a kill has already taken off, have a null prev and
        // are passed over. It can therefore run after either.
        for (auto& x : e)
            if (x.link.prev) sa_list_del(&x.link);
    }
};

class SadbLink : public Sadb {
protected:
    // References that a test keeps until its end. A test that drops one itself has to clear the
    // list, or TearDown would release it twice.
    std::vector<in_out_context_t*> held;
    void TearDown() override {
        // The references go first, so that clearing the database in the base class really destroys
        // the contexts.
        for (auto* c : held) drop(c);
        Sadb::TearDown();
    }
    // Installs SA i of a negotiation as an outbound and an inbound context.
    std::pair<in_out_context_t*, in_out_context_t*> sa(uint32_t i, uint32_t out_flags, uint32_t in_flags,
                                                       uint64_t ike = 0x100) {
        // SA i gets index 100 + i and SPI 0x100 + i outbound, 200 + i and 0x200 + i inbound. The
        // tests below use these numbers directly.
        SaSpec o = esp(false, 100 + i, wireSpi(0x100 + i)), in = esp(true, 200 + i, wireSpi(0x200 + i));
        // Takes the default leader bit away, so that the caller alone decides which contexts lead
        // their group.
        o.flags = (o.flags & ~SA_F_LEADER) | out_flags;
        in.flags = (in.flags & ~SA_F_LEADER) | in_flags;
        o.ike = in.ike = ike;
        EXPECT_EQ(install(o), 0);
        EXPECT_EQ(install(in), 0);
        auto p = std::make_pair(byIdx(100 + i), byIdx(200 + i));
        // Outbound before inbound, so held[0] and held[1] are the two sides of SA 0.
        held.push_back(p.first);
        held.push_back(p.second);
        return p;
    }
};

TEST_F(SadbLink, OneNegotiationBecomesOneGroupAndHangsTheBundle) {
    // Two SAs of one group (transport ESP inside tunnel ESP): the group's leaders are the
    // outbound innermost and the inbound outermost.
    auto s0 = sa(0, SA_F_LEADER, 0);
    auto s1 = sa(1, 0, SA_F_LEADER);
    // The order is innermost first and counts, as the reversed bundle further down shows.
    Bundle b({s0, s1});
    int expired = -1;
    ASSERT_EQ(b.link(&expired), 1);
    EXPECT_EQ(expired, 0);
    // Installed separately, the two directions had a pair each; linking leaves them with one in
    // common.
    EXPECT_EQ(s0.first->pair, s0.second->pair);
    EXPECT_EQ(s0.first->pair->group, s1.first->pair->group) << "one group";
    sa_group_t* g = s0.first->pair->group;
    EXPECT_EQ(g->link_flags & SA_LF_UNLINKED, 0);
    // The pairs hang in the group in the order of the bundle: the innermost first, the outermost
    // last.
    EXPECT_EQ(g->pairs.next, &s0.first->pair->link);
    EXPECT_EQ(g->pairs.prev, &s1.first->pair->link);
    for (auto* c : {s0.first, s0.second, s1.first, s1.second}) EXPECT_FALSE(sa_list_empty(&c->bundles));
    // Starts as 1 on import and is cleared when a bundle takes the context.
    EXPECT_EQ(s1.second->d.in.not_bound, 0);
    EXPECT_EQ(sadb_ike_sa_count(), 1u);

    // Pushed again over SAs linked before: accepted as they are.
    Bundle again({s0, s1});
    ASSERT_EQ(again.link(&expired), 1);
    // In the wrong order the pairs do not run through their group.
    Bundle reversed({s1, s0});
    // Refused as a whole with nothing hung, which is why this bundle is not unhung below.
    EXPECT_EQ(reversed.link(&expired), 0);

    // The outermost SA learns a path MTU: the bundles' cached limits are reset.
    Bytes quoted = pt::ipPacket(28, 50);
    memcpy(&quoted[16], "\xC0\x00\x02\x01", 4);
    // 0x101 is the outbound SPI of SA 1, the outermost one, whose packets a router on the path
    // gets to see.
    ki_store_be32(&quoted[20], 0x101);
    pcap_data_t* pkt = packetBuffer(quoted);
    EXPECT_EQ(mrv_out_sadb_set_pmtu(pkt, 0, quoted.data(), 20, 1300), 1);
    ki_kfree_skb(pkt);
    EXPECT_EQ(KI_ATOMIC_GET(&s1.first->d.out.pmtu), 1300);
    // Was 77 since the constructor. A new path MTU makes the cached limits stale, so they have to
    // be worked out again.
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&b.b.limits), 0);
    // The bundles live on this stack frame. The contexts outlast it, so the links have to go
    // before the function returns.
    b.unhang();
    again.unhang();
}

TEST_F(SadbLink, RefusedWhenTheDirectionsDisagreeOrComeFromAnotherIkeSa) {
    auto a = sa(0, SA_F_LEADER, SA_F_LEADER);
    SaSpec o = esp(false, 150, wireSpi(0x150)), in = esp(true, 250, wireSpi(0x250));
    // The outbound half keeps the default reference 0x100, so the two halves come from different
    // IKE SAs.
    in.ike = 0x999;
    ASSERT_EQ(install(o), 0);
    ASSERT_EQ(install(in), 0);
    auto other = std::make_pair(byIdx(150), byIdx(250));
    held.push_back(other.first);
    held.push_back(other.second);
    int expired;
    Bundle mixed({other});
    EXPECT_EQ(mixed.link(&expired), 0) << "negotiated under different IKE SA references";
    // The tunnel flag is on the outbound side alone.
    auto tunnel = sa(1, SA_F_LEADER | SA_F_TUNNEL, SA_F_LEADER);
    Bundle disagree({tunnel});
    EXPECT_EQ(disagree.link(&expired), 0) << "tunnel on one side only";
    Bundle lone({a});
    // Pairs a's two contexts for good, which the next case needs: it offers a's inbound context to
    // another outbound one.
    EXPECT_EQ(lone.link(&expired), 1);
    Bundle taken({std::make_pair(other.first, a.second)});
    EXPECT_EQ(taken.link(&expired), 0) << "an inbound context already paired with another";
    lone.unhang();
}

TEST_F(SadbLink, AnOutboundSaPastItsHardLimitIsNotHung) {
    auto a = sa(0, SA_F_LEADER, SA_F_LEADER);
    // Sets the state directly, as if the traffic limit had been reached before the bundle arrived.
    a.first->pair->group->state |= SA_NS_OUT_TRAFFIC_HARD;
    Bundle b({a});
    int expired = 0;
    // Linking still succeeds. The hard limit is reported through expired, and only the outbound
    // entry is left off while the inbound one is hung.
    ASSERT_EQ(b.link(&expired), 1);
    EXPECT_EQ(expired, 1);
    EXPECT_TRUE(sa_list_empty(&a.first->bundles));
    EXPECT_FALSE(sa_list_empty(&a.second->bundles));
    b.unhang();
}

TEST_F(SadbLink, IcfgAddressesServeTheArpAnswerOnceABundleUsesThem) {
    SaSpec o = esp(false, 1, wireSpi(1)), in = esp(true, 2, wireSpi(2));
    o.flags |= SA_F_TUNNEL;
    // Only the inbound side is in address mode; the outbound side just has to agree on tunnel
    // mode.
    in.flags |= SA_F_TUNNEL | (1u << SA_F_MODE_SHIFT);
    in.icfg = 0x0A000005;
    ASSERT_EQ(install(o), 0);
    ASSERT_EQ(install(in), 0);
    auto p = std::make_pair(byIdx(1), byIdx(2));
    held.push_back(p.first);
    held.push_back(p.second);
    // Installed but without a bundle, so the address is not answered for yet. After the link the
    // same question gives 1.
    EXPECT_EQ(mrv_in_sadb_is_icfg(0x0A000005), 0);
    Bundle b({p});
    int expired;
    ASSERT_EQ(b.link(&expired), 1);
    EXPECT_EQ(mrv_in_sadb_is_icfg(0x0A000005), 1);
    // The neighbouring address shows that the answer goes by the exact address.
    EXPECT_EQ(mrv_in_sadb_is_icfg(0x0A000006), 0);
    b.unhang();
}

TEST_F(Sadb, VerboseModeReachesEveryContext) {
    ASSERT_EQ(install(esp(true, 1, wireSpi(1))), 0);
    // The switch has to do two things: change the contexts that exist, and be remembered for those
    // installed later.
    ASSERT_EQ(pt::callProc(w, "klog_settings", "verbose_log_level_change_wrapper", {1}, 0), 0);
    ASSERT_EQ(install(esp(false, 2, wireSpi(2))), 0);
    in_out_context_t *a = byIdx(1), *b = byIdx(2);
    // Verbose mode is bit 0x80 of the log byte. Configured levels stop at 3, so the two do not
    // overlap.
    EXPECT_EQ(a->log & 0x80, 0x80);
    EXPECT_EQ(b->log & 0x80, 0x80) << "installed while verbose";
    ASSERT_EQ(pt::callProc(w, "klog_settings", "verbose_log_level_change_wrapper", {0}, 0), 0);
    EXPECT_EQ(a->log & 0x80, 0);
    drop(a);
    drop(b);
}

TEST_F(Sadb, ClearingLeavesContextsInUseToTheirHoldersAndDropsInstanceReferences) {
    ASSERT_EQ(install(esp(true, 1, wireSpi(1))), 0);
    ASSERT_EQ(install(esp(false, 2, wireSpi(2))), 0);
    ASSERT_EQ(install(delRequest('2', 3, wireSpi(3), 0x100, 10)), 0);
    in_out_context_t* held = byIdx(1);
    // A reference of the test's own, so that the counter can still be read after the contexts have
    // gone. It is part of before.
    CP_KALG* alg = cpm_instance_get(cipher);
    int before = KI_ATOMIC_GET(&alg->refs);
    mrv_sadb_clear();
    // Both unheld contexts went at once, the marker among them. The held one is counted until its
    // last reference is dropped.
    EXPECT_EQ(sadb_context_count(), 1u) << "the held context lives on";
    EXPECT_EQ(sadb_ike_sa_count(), 0u);
    EXPECT_EQ(byIdx(1), nullptr) << "but no lookup finds it";
    // Out of the database, a context has no pair any more, so a holder must be ready to find null
    // here.
    EXPECT_EQ(held->pair, nullptr);
    // before is 4: the fixture, the two SAs and alg. The clear takes the outbound SA's share, the
    // drop below the held one's, and the put alg's, which leaves 1.
    EXPECT_EQ(KI_ATOMIC_GET(&alg->refs), before - 1);
    drop(held);
    EXPECT_EQ(sadb_context_count(), 0u);
    EXPECT_EQ(KI_ATOMIC_GET(&alg->refs), before - 2);
    cpm_instance_put(alg);
    EXPECT_EQ(KI_ATOMIC_GET(&alg->refs), 1) << "the fixture's own";
    mrv_sadb_clear();  // an empty database clears too
}

// ---- killing contexts ----

Bytes u32le(uint32_t v) {
    Bytes b(4);
    ki_store_le32(b.data(), v);
    return b;
}
// The request of the inbound kill: SPI, protocol character, and whether the partner goes too. An
// inbound SPI is unique within its protocol, so no peer is needed.
Bytes inKill(uint32_t spi, char proto, bool with_pair) {
    Bytes b = u32le(spi);
    b.push_back(static_cast<uint8_t>(proto));
    b.push_back(with_pair ? 1 : 0);
    return b;
}
// The outbound form also carries the peer's address and port, since outbound contexts may share an
// SPI.
Bytes outKill(uint32_t spi, uint32_t peer, uint16_t port, char proto, bool with_pair) {
    Writer w;
    w.u32(spi).u32(peer).u16(port).u8(static_cast<uint8_t>(proto)).u8(with_pair ? 1 : 0);
    return w.b;
}
uint64_t le64(const Bytes& b, size_t at) {
    // The upper half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return static_cast<uint64_t>(ki_load_le32(b.data() + at)) | static_cast<uint64_t>(ki_load_le32(b.data() + at + 4))
                                                                    << 32;
}
// The destroyed reports among the events, by index.
std::vector<Bytes> destroyed(const std::vector<std::pair<uint32_t, Bytes>>& ev) {
    std::vector<Bytes> out;
    for (const auto& e : ev)
        if (e.first == 8u) out.push_back(e.second);
    return out;
}

TEST_F(Sadb, EachKillFindsItsContextAndAnswersZeroForAnythingElse) {
    ASSERT_EQ(install(esp(true, 1, wireSpi(0x1000))), 0);
    SaSpec out = esp(false, 2, wireSpi(0x2000));
    out.peer_port = wirePort(4500);
    ASSERT_EQ(install(out), 0);
    // Delayed-delete markers can be killed by index, although the lookup by index does not return
    // them.
    ASSERT_EQ(install(delRequest('2', 3, wireSpi(0x3000), 0x100, 50)), 0);
    events();
    // The rows run in order and build on each other: a kill that finds its context is repeated
    // later to show that it is gone.
    struct Case {
        const char* proc;
        Bytes in;
        long rc;
        const char* why;
    } cases[] = {
        {"mrv_sa_kill_wrapper", u32le(9), -1, "no such index"},
        {"mrv_sa_kill_wrapper", Bytes(5), -1, "input of the wrong length"},
        {"mrv_in_sa_kill_wrapper", inKill(wireSpi(0x1000), '3', false), -1, "the SPI under another protocol"},
        {"mrv_in_sa_kill_wrapper", inKill(wireSpi(0x1000), 'x', false), -1, "no such protocol"},
        {"mrv_out_sa_kill_wrapper", outKill(wireSpi(0x2000), out.peer, wirePort(500), '2', false), -1,
         "the right SPI with another peer port"},
        {"mrv_out_sa_kill_wrapper", outKill(wireSpi(0x2000), out.peer, wirePort(4500), '2', false), 0, "found"},
        {"mrv_out_sa_kill_wrapper", outKill(wireSpi(0x2000), out.peer, wirePort(4500), '2', false), -1, "gone"},
        {"mrv_in_sa_kill_wrapper", inKill(wireSpi(0x1000), '2', false), 0, "found"},
        {"mrv_sa_kill_wrapper", u32le(3), 0, "a delayed-delete marker by its index"},
        {"mrv_sa_kill_wrapper", u32le(1), -1, "gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(pt::callProc(w, "mrv_sa", c.proc, c.in, 4), c.rc) << c.proc << ": " << c.why;
    EXPECT_EQ(sadb_context_count(), 0u);
    EXPECT_EQ(sadb_ike_sa_count(), 0u) << "the record went with its last context";
    auto reports = destroyed(events());
    ASSERT_EQ(reports.size(), 3u) << "one report per killed context";
    // Offset 4 holds the index. The reports come as 2, 1, 3, in the order of the kills above.
    EXPECT_EQ(ki_load_le32(reports[0].data() + 4), 2u);
    EXPECT_EQ(ki_load_le32(reports[1].data() + 4), 1u);
    EXPECT_EQ(ki_load_le32(reports[2].data() + 4), 3u);
}

TEST_F(Sadb, ALoadedContextOwnsTheInstancesItNames) {
    // Counted before the two instances are opened, so that the end can be compared with the start,
    // whatever the fixture keeps open.
    const uint32_t live = cpm_live_instances();
    const uint64_t c = openBuiltin(CP_ALG_NULL), i = openBuiltin(CP_ALG_NULL);
    ASSERT_NE(c, 0u);
    ASSERT_NE(i, 0u);
    // The references an instance has (-1: none is live under the handle).
    auto refs = [](uint64_t handle) {
        CP_KALG* alg = cpm_instance_get(handle);
        if (alg == nullptr) return -1;
        // Takes off the reference that the lookup itself has just added.
        int n = KI_ATOMIC_GET(&alg->refs) - 1;
        cpm_instance_put(alg);
        return n;
    };
    SaSpec s = esp(true, 5, wireSpi(5));
    s.cipher = c;
    s.integ = i;
    // Refused before its protocol module took the instances, and after
    // (the same inbound SPI again): they stay where they were.
    SaSpec early = s, late = s;
    // Refused while the fields are checked, before any algorithm is touched.
    early.window = 96;
    // A new index with the same inbound SPI, so it passes the field checks and fails when entered
    // into the tree. By then it has taken references that it must give back.
    late.idx = 6;
    EXPECT_EQ(install(early), -1);
    EXPECT_EQ(refs(c), 1) << "the opener's";
    ASSERT_EQ(install(s), 0);
    EXPECT_EQ(install(late), -1);
    for (uint64_t h : {c, i}) EXPECT_EQ(refs(h), 1) << "the loaded SA's alone";
    // The load took the opener's reference over: a close of the handle
    // finds none of the opener's and leaves the SA its own.
    EXPECT_EQ(closeInstance(c), static_cast<uint32_t>(CP_INVALID_HANDLE));
    EXPECT_EQ(refs(c), 1);
    EXPECT_EQ(cpm_live_instances(), live + 2);
    // The instances go with the SA.
    EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_sa_kill_wrapper", u32le(5), 4), 0);
    // -1 says that the handle finds nothing any more: the SA held the last reference.
    EXPECT_EQ(refs(c), -1);
    EXPECT_EQ(refs(i), -1);
    EXPECT_EQ(cpm_live_instances(), live);

    // Contexts that name one instance each hold a reference of their own.
    const uint64_t shared = openBuiltin(CP_ALG_NULL);
    SaSpec a = esp(true, 7, wireSpi(7)), b = esp(false, 8, wireSpi(8));
    // Only the cipher is shared here; the integrity handle stays the fixture's.
    a.cipher = b.cipher = shared;
    ASSERT_EQ(install(a), 0);
    ASSERT_EQ(install(b), 0);
    // The first SA took the opener's reference over and the second added its own.
    EXPECT_EQ(refs(shared), 2);
    EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_sa_kill_wrapper", u32le(7), 4), 0);
    EXPECT_EQ(refs(shared), 1) << "the other SA keeps it";
    EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_sa_kill_wrapper", u32le(8), 4), 0);
    EXPECT_EQ(refs(shared), -1);
}

TEST_F(Sadb, TheDestroyedReportCarriesTheFinalCountersByKind) {
    ASSERT_EQ(install(esp(true, 1, wireSpi(1))), 0);
    ASSERT_EQ(install(esp(false, 2, wireSpi(2))), 0);
    ASSERT_EQ(install(delRequest('2', 3, wireSpi(3), 0x100, 50)), 0);
    in_out_context_t* in = byIdx(1);
    in_out_context_t* out = byIdx(2);
    // A different value in each slot, so that a swapped or shifted counter shows up in the report.
    for (int i = 0; i < SA_IN_STATS; i++) _ki_atomic64_add(in->d.in.stats[i], 10 + i);
    for (int i = 0; i < SA_OUT_STATS; i++) _ki_atomic64_add(out->d.out.stats[i], 20 + i);
    in->traffic.plain = 1000;
    out->traffic.plain = 2000;
    KI_ATOMIC_SET(&out->d.out.pmtu, 1400);
    // Saved now, because the contexts no longer exist when the reports are compared.
    uint32_t in_flags = in->c.flags, out_flags = out->c.flags;
    // The references must go before the clear, or the contexts would stay alive and send no
    // report.
    drop(in);
    drop(out);
    events();
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_clear_wrapper", {}, 0), 0);
    auto reports = destroyed(events());
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& r : reports) {
        // All kinds share one size: flags at 0, index at 4, the bytes at 8, the second counter at
        // 16 and the counters of the kind from 24 on.
        ASSERT_EQ(r.size(), 96u);
        uint32_t idx = ki_load_le32(r.data() + 4);
        SCOPED_TRACE(idx);
        if (idx == 1) {
            EXPECT_EQ(ki_load_le32(r.data()), in_flags);
            EXPECT_EQ(le64(r, 8), 1000u);
            EXPECT_EQ(le64(r, 16), 11u) << "the second counter";
            for (int i = 0; i < SA_IN_STATS; i++) EXPECT_EQ(le64(r, 24 + 8 * i), static_cast<uint64_t>(10 + i));
            // For an inbound context the byte total follows the counters once more at 88, which
            // fills the report to its end.
            EXPECT_EQ(le64(r, 88), 1000u);
        } else if (idx == 2) {
            EXPECT_EQ(ki_load_le32(r.data()), out_flags);
            EXPECT_EQ(le64(r, 8), 2000u);
            EXPECT_EQ(le64(r, 16), 21u);
            for (int i = 0; i < SA_OUT_STATS; i++) EXPECT_EQ(le64(r, 24 + 8 * i), static_cast<uint64_t>(20 + i));
            // Outbound contexts have fewer counters: the byte total follows at 72, the path MTU at
            // 80, and 12 zero bytes fill the rest.
            EXPECT_EQ(le64(r, 72), 2000u);
            EXPECT_EQ(ki_load_le32(r.data() + 80), 1400u);
            EXPECT_EQ(Bytes(r.begin() + 84, r.end()), Bytes(12, 0));
        } else {
            EXPECT_EQ(idx, 3u);
            EXPECT_EQ(ki_load_le32(r.data()), static_cast<uint32_t>(SA_KIND_DEL));
            EXPECT_EQ(Bytes(r.begin() + 8, r.end()), Bytes(88, 0)) << "no counters for a marker";
        }
    }
    EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_clear_wrapper", {}, 0), 0) << "an empty database clears too";
    EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_clear_wrapper", Bytes(1), 0), -1) << "clear takes no input";
}

TEST_F(SadbLink, KillingWithThePairWhileAPacketHoldsThePartner) {
    auto a = sa(0, SA_F_LEADER, SA_F_LEADER);
    Bundle b({a});
    int expired = 0;
    ASSERT_EQ(b.link(&expired), 1);
    ASSERT_EQ(a.first->pair, a.second->pair);
    events();
    pt::Block blk;
    // Names the inbound SA 0 and asks for its partner too. The answer is the partner's SPI, so the
    // daemon learns what else went.
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_in_sa_kill_wrapper", inKill(wireSpi(0x200), '2', true), 4, &blk), 0);
    ASSERT_EQ(blk.answerLength(), 4u);
    EXPECT_EQ(ki_load_le32(blk.answer().data()), wireSpi(0x100)) << "the partner's SPI";
    EXPECT_EQ(byIdx(100), nullptr);
    EXPECT_EQ(byIdx(200), nullptr) << "both vanish from lookups at once";
    // Both are unlinked at once although the fixture still refers to them. Leaving the database
    // and being freed are two separate steps.
    EXPECT_EQ(a.first->pair, nullptr);
    EXPECT_EQ(a.second->pair, nullptr);
    EXPECT_EQ(b.b.expired, 1) << "the bundle is out of service";
    // The kill holds the bundle while it takes it apart. A hold left behind would keep a bundle
    // from ever being released.
    EXPECT_EQ(KI_ATOMIC_GET(&b.b.out_holds) + KI_ATOMIC_GET(&b.b.in_holds), 0) << "the kill's holds went";
    EXPECT_TRUE(sa_list_empty(&a.first->bundles));
    EXPECT_TRUE(sa_list_empty(&a.second->bundles));
    EXPECT_TRUE(destroyed(events()).empty()) << "the fixture's references hold both";
    // The last reference triggers the report, so it comes from whoever lets go last and not from
    // the kill.
    drop(held[0]);  // the outbound partner's holder is done
    auto reports = destroyed(events());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(ki_load_le32(reports[0].data() + 4), 100u);
    drop(held[1]);
    reports = destroyed(events());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(ki_load_le32(reports[0].data() + 4), 200u);
    // Both references were dropped above, and TearDown must not drop them again.
    held.clear();
    EXPECT_EQ(sadb_context_count(), 0u);
}

TEST_F(SadbLink, AKillWithoutThePairMarksTheGroupAndLeavesThePartner) {
    auto a = sa(0, SA_F_LEADER, SA_F_LEADER);
    Bundle b({a});
    int expired = 0;
    ASSERT_EQ(b.link(&expired), 1);
    // Fetched before the kill, because the outbound context loses its pair. The group lives on
    // through the partner.
    sa_group_t* g = a.first->pair->group;
    pt::Block blk;
    Bytes req = outKill(wireSpi(0x100), wireAddr(192, 0, 2, 1), 0, '2', false);
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_out_sa_kill_wrapper", req, 4, &blk), 0);
    // The partner's SPI is reported here too, although the partner was not killed.
    EXPECT_EQ(ki_load_le32(blk.answer().data()), wireSpi(0x200));
    EXPECT_EQ(byIdx(100), nullptr);
    in_out_context_t* in = byIdx(200);
    ASSERT_NE(in, nullptr) << "the partner stays";
    EXPECT_EQ(in->pair->out, nullptr);
    // The group remembers that its outbound side was killed while the inbound one goes on.
    EXPECT_EQ(g->link_flags & SA_LF_OUT_KILLED, SA_LF_OUT_KILLED);
    drop(in);
    b.unhang();  // the partner still carries the bundle, which lives on this stack
}

TEST_F(SadbLink, DeletingAnIkeReferenceKillsAllItsContextsAndOnlyThose) {
    sa(0, SA_F_LEADER, SA_F_LEADER, 0x100);
    sa(1, SA_F_LEADER, SA_F_LEADER, 0x100);
    sa(2, SA_F_LEADER, SA_F_LEADER, 0x200);
    ASSERT_EQ(install(delRequest('2', 7, wireSpi(0x77), 0x100, 50)), 0);
    // With the test's references gone, a kill destroys its context at once and the reports can be
    // counted right after the call.
    for (auto* c : held) drop(c);
    held.clear();
    events();
    Writer ref;
    ref.u64(0x100);
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_ike_sa_delete_wrapper", ref.b, 0), 0);
    // Two SAs with two directions each, and the marker that was installed under the same
    // reference.
    EXPECT_EQ(destroyed(events()).size(), 5u);
    EXPECT_EQ(sadb_context_count(), 2u);
    EXPECT_EQ(sadb_ike_sa_count(), 1u);
    // Index 102 is the outbound side of SA 2, under reference 0x200.
    in_out_context_t* other = byIdx(102);
    ASSERT_NE(other, nullptr) << "another reference's contexts stay";
    drop(other);
    EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_ike_sa_delete_wrapper", ref.b, 0), -1) << "already gone";
}

// ---- lifetimes ----

class SadbLife : public SadbLink {
protected:
    FakeClock clock{7000000};  // a fixed second; the timer runs are given their second
    // The second from which a test counts its timer runs. timed() sets it; tests that install by
    // themselves read the clock first.
    uint32_t t0 = 0;
    // One linked SA pair with time limits soft and hard seconds from now.
    std::pair<in_out_context_t*, in_out_context_t*> timed(uint32_t soft, uint32_t hard, Bundle** out) {
        // Read before the installations. The fake clock does not move, so the limits end at
        // exactly t0 + soft and t0 + hard.
        t0 = ki_kgetseconds();
        SaSpec o = esp(false, 100, wireSpi(0x100)), in = esp(true, 200, wireSpi(0x200));
        o.soft = in.soft = soft;
        o.hard = in.hard = hard;
        EXPECT_EQ(install(o), 0);
        EXPECT_EQ(install(in), 0);
        auto p = std::make_pair(byIdx(100), byIdx(200));
        held.push_back(p.first);
        held.push_back(p.second);
        *out = new Bundle({p});
        int expired = 0;
        EXPECT_EQ((*out)->link(&expired), 1);
        // Discards whatever the installation and linking reported, so that a test sees the timer's
        // events alone.
        events();
        return p;
    }
    void TearDown() override {
        if (bundle) {
            // A bundle that a test leaves in place is taken off its contexts before it is deleted,
            // as they point into it. The base class then releases the contexts.
            bundle->unhang();
            delete bundle;
        }
        SadbLink::TearDown();
    }
    // Owned by the fixture. A test that deletes it earlier has to set it back to null.
    Bundle* bundle = nullptr;
};

TEST_F(SadbLife, AnIdleGroupIsNotRekeyedAndEndsInState0x24) {
    auto a = timed(100, 200, &bundle);
    sa_group_t* g = a.first->pair->group;
    // Runs through the soft second 100 and beyond it. Without traffic the group must pass its soft
    // limit in silence.
    for (uint32_t t = 99; t < 200; t++) lifetime_timer(t0 + t);
    EXPECT_TRUE(events().empty()) << "no soft report for an idle group";
    lifetime_timer(t0 + 200);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, SA_APP_HARD);
    const Bytes& r = ev[0].second;
    // 28 + 8 * (1 + 1) + selector block of two ranges.
    ASSERT_EQ(r.size(), 28u + 16u + 8u + 32u);
    EXPECT_EQ(le64(r, 0), 0x100u) << "the IKE SA reference";
    // Index 200 names the inbound leader. At 20 and 28 follow the SPIs of the inbound and the
    // outbound side, each SPI with its protocol behind it.
    EXPECT_EQ(ki_load_le32(r.data() + 8), 200u);
    EXPECT_EQ(ki_load_le32(r.data() + 12), 1u);
    EXPECT_EQ(ki_load_le32(r.data() + 16), 1u);
    EXPECT_EQ(ki_load_le32(r.data() + 20), wireSpi(0x200));
    EXPECT_EQ(ki_load_le32(r.data() + 24), 50u);
    EXPECT_EQ(ki_load_le32(r.data() + 28), wireSpi(0x100));
    EXPECT_EQ(ki_load_le32(r.data() + 36), 1u) << "one source-side range";
    EXPECT_EQ(ki_load_le32(r.data() + 40), 2u) << "two selector ranges";
    EXPECT_EQ(ki_load_le32(r.data() + r.size() - 8), wireAddr(192, 0, 2, 1)) << "the peer";
    // The state as it was before this report: the bit for the hard report itself is missing here
    // and appears in the group's state one line later.
    EXPECT_EQ(r.back(), SA_NS_TIME_HARD) << "bit 0x40 clear: no recent traffic";
    EXPECT_EQ(g->state, SA_NS_TIME_HARD | SA_NS_HARD_REPORTED);
    // This differs from an inbound traffic limit, which leaves the bundles in service.
    EXPECT_EQ(bundle->b.expired, 1) << "a time limit takes the bundles out of service";
    lifetime_timer(t0 + 201);
    EXPECT_TRUE(events().empty()) << "reported once";
}

TEST_F(SadbLife, ALifetimeSetBeforeTheTickCounterWrapsEndsAfterIt) {
    // 30 s before the 32-bit millisecond counter wraps (49.7 days after the
    // machine's start), a pair with a 100 s hard lifetime.
    ki_clock_use_fake(0xFFFFFFFFu - 30000u);
    auto a = timed(100, 100, &bundle);
    sa_group_t* g = a.first->pair->group;
    // 100000 ms carry the counter 70000 ms past the wrap, so it reads 69999. The seconds derived
    // from it must go on as if nothing had happened.
    ki_clock_advance(100000u);
    EXPECT_LT(ki_jiffies(), 100000u) << "the counter wrapped";
    lifetime_timer(ki_kgetseconds());
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u) << "the hard end is reported on time";
    EXPECT_EQ(ev[0].first, SA_APP_HARD);
    EXPECT_EQ(g->state, SA_NS_TIME_HARD | SA_NS_HARD_REPORTED);
}

TEST_F(SadbLife, ManyGroupsAreReportedInExpiryOrderWithTiesInInstallOrder) {
    // Lifetimes installed in mixed order with many equal seconds; every
    // group saw traffic, so each gets its soft report and later its hard one.
    const uint32_t n = 40;
    t0 = ki_kgetseconds();
    std::vector<uint32_t> soft(n), hard(n);
    std::vector<std::unique_ptr<Bundle>> bundles;
    for (uint32_t i = 0; i < n; i++) {
        // Seconds from 10 to 22 for 40 groups, so at least three share most of them. The
        // multiplier mixes the order of arrival.
        soft[i] = 10 + (i * 7) % 13;
        hard[i] = 100 + (i * 5) % 11;
        SaSpec o = esp(false, 1000 + i, wireSpi(0x1000 + i)), in = esp(true, 2000 + i, wireSpi(0x2000 + i));
        o.soft = in.soft = soft[i];
        o.hard = in.hard = hard[i];
        ASSERT_EQ(install(o), 0);
        ASSERT_EQ(install(in), 0);
        auto p = std::make_pair(byIdx(1000 + i), byIdx(2000 + i));
        held.push_back(p.first);
        held.push_back(p.second);
        // At the latest soft limit, second 22, this traffic is 17 seconds old and so still recent
        // enough for a report.
        KI_ATOMIC_SET(&p.first->last_traffic, static_cast<int32_t>(t0 + 5));
        bundles.push_back(std::make_unique<Bundle>(std::vector<std::pair<in_out_context_t*, in_out_context_t*>>{p}));
        int expired = 0;
        EXPECT_EQ(bundles.back()->link(&expired), 1);
    }
    events();
    std::vector<uint32_t> softOrder(n);
    for (uint32_t i = 0; i < n; i++) softOrder[i] = i;
    // A stable sort keeps equal seconds in install order, the same promise that the lifetime list
    // makes.
    std::stable_sort(softOrder.begin(), softOrder.end(), [&](uint32_t a, uint32_t b) { return soft[a] < soft[b]; });
    std::vector<uint32_t> hardOrder = softOrder;  // the soft-expired list takes them in soft order
    // Equal hard seconds therefore come in order of their soft ones. Groups 0, 11, 22 and 33 all
    // end at 100 and have soft limits 10, 22, 21 and 20, so the order is 0, 33, 22, 11.
    std::stable_sort(hardOrder.begin(), hardOrder.end(), [&](uint32_t a, uint32_t b) { return hard[a] < hard[b]; });
    std::vector<uint32_t> wantSoft, wantHard, gotSoft, gotHard;
    // Reports name the inbound leader, whose index is 2000 + i.
    for (uint32_t i : softOrder) wantSoft.push_back(2000 + i);
    for (uint32_t i : hardOrder) wantHard.push_back(2000 + i);
    // One run per second up to 120, beyond the last hard limit of 110. The checks inside also tie
    // each report to its exact second.
    for (uint32_t t = 1; t <= 120; t++) {
        lifetime_timer(t0 + t);
        for (const auto& ev : events()) {
            uint32_t idx = ki_load_le32(ev.second.data() + 8);
            if (ev.first == SA_APP_SOFT_TIME) {
                gotSoft.push_back(idx);
                EXPECT_EQ(t, soft[idx - 2000]);
            } else if (ev.first == SA_APP_HARD) {
                gotHard.push_back(idx);
                EXPECT_EQ(t, hard[idx - 2000]);
            }
        }
    }
    EXPECT_EQ(gotSoft, wantSoft);
    EXPECT_EQ(gotHard, wantHard);
    for (auto& b : bundles) b->unhang();
}

TEST_F(SadbLife, TrafficOnEitherLeaderWithinAMinuteGetsTheSoftReport) {
    for (int side = 0; side < 2; side++) {
        SCOPED_TRACE(side ? "inbound" : "outbound");
        auto a = timed(100, 200, &bundle);
        // 30 seconds before the soft limit and on one side only; the other side stays idle in that
        // round.
        KI_ATOMIC_SET(side ? &a.second->last_traffic : &a.first->last_traffic, static_cast<int32_t>(t0 + 70));
        lifetime_timer(t0 + 100);
        auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].first, SA_APP_SOFT_TIME);
        const Bytes& r = ev[0].second;
        ASSERT_EQ(r.size(), 24u + 16u + 32u);
        EXPECT_EQ(le64(r, 0), 0x100u);
        // The soft report is the hard one without a field: the index is at 8, a count at 12, and
        // the SPIs follow from 16.
        EXPECT_EQ(ki_load_le32(r.data() + 8), 200u);
        EXPECT_EQ(ki_load_le32(r.data() + 12), 1u);
        EXPECT_EQ(ki_load_le32(r.data() + 16), wireSpi(0x200));
        EXPECT_EQ(ki_load_le32(r.data() + 24), wireSpi(0x100));
        EXPECT_EQ(a.first->pair->group->state, SA_NS_SOFT_REPORTED);
        EXPECT_EQ(a.second->d.in.soft_reported, 1);
        EXPECT_EQ(a.first->d.out.reported, 1);
        // The soft report goes once per group whatever the reason, so a traffic limit after the
        // time limit stays silent.
        EXPECT_EQ(_mrv_in_out_sa_trf_or_seq_soft_exceeded(a.first, 1), 0) << "a second soft limit sends nothing";
        EXPECT_TRUE(events().empty());
        lifetime_timer(t0 + 200);
        ev = events();
        ASSERT_EQ(ev.size(), 1u);
        // The traffic is now 130 seconds old, so the bit for recent traffic is clear although the
        // group was busy before its soft limit.
        EXPECT_EQ(ev[0].second.back(), SA_NS_TIME_HARD | SA_NS_SOFT_REPORTED);
        // The second round installs the same indexes again, so everything goes first: the bundle's
        // links, the bundle, the contexts, and last the test's references.
        bundle->unhang();
        delete bundle;
        bundle = nullptr;
        ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_clear_wrapper", {}, 0), 0);
        for (auto* c : held) drop(c);
        held.clear();
        events();
    }
}

TEST_F(SadbLife, AnInboundHardLimitKeepsTheBundlesAndAnOutboundOneKillsThem) {
    auto a = timed(0, 0, &bundle);
    // Five seconds ago, so the report below carries the bit for recent traffic.
    KI_ATOMIC_SET(&a.first->last_traffic, static_cast<int32_t>(t0 - 5));
    mrv_in_sa_traffic_hard_exceeded(a.second);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second.back(), SA_NS_IN_TRAFFIC_HARD | SA_NS_RECENT_TRAFFIC);
    EXPECT_EQ(a.second->d.in.hard_reported, 1);
    // A peer that sends too much on the inbound side does not stop our own sending.
    EXPECT_EQ(bundle->b.expired, 0);
    EXPECT_FALSE(sa_list_empty(&a.first->bundles));
    mrv_out_sa_traffic_hard_exceeded(a.first);
    // The group has had its hard report already. The outbound limit still changes the state and
    // takes the bundle out.
    EXPECT_TRUE(events().empty()) << "the hard report goes once per group";
    EXPECT_EQ(a.first->pair->group->state & SA_NS_OUT_TRAFFIC_HARD, SA_NS_OUT_TRAFFIC_HARD);
    EXPECT_EQ(bundle->b.expired, 1);
    EXPECT_TRUE(sa_list_empty(&a.first->bundles));
}

TEST_F(SadbLife, AHardLimitOnAnUnlinkedGroupIsRecordedAndOwed) {
    t0 = ki_kgetseconds();
    // An outbound context alone: its group waits for its partner and has no complete pair to
    // report.
    ASSERT_EQ(install(esp(false, 100, wireSpi(0x100))), 0);
    in_out_context_t* out = byIdx(100);
    held.push_back(out);
    events();
    mrv_out_sa_traffic_hard_exceeded(out);
    EXPECT_TRUE(events().empty());
    sa_group_t* g = out->pair->group;
    EXPECT_EQ(g->state & SA_NS_OUT_TRAFFIC_HARD, SA_NS_OUT_TRAFFIC_HARD);
    // The link is the memory of the report still owed. Later timer runs look at the group again
    // and keep it until it is linked.
    EXPECT_NE(g->lifetime.link.prev, nullptr) << "kept on the expired list";
    lifetime_timer(t0 + 1);
    EXPECT_TRUE(events().empty()) << "still not linked";
    EXPECT_NE(g->lifetime.link.prev, nullptr);
}

TEST_F(SadbLife, ADelayedDeleteMarkerIsReportedOnceWhenDue) {
    t0 = ki_kgetseconds();
    // The expiry is given as an absolute second here.
    ASSERT_EQ(install(delRequest('2', 7, wireSpi(0x77), 0x100, t0 + 50)), 0);
    events();
    lifetime_timer(t0 + 49);
    EXPECT_TRUE(events().empty());
    // Two seconds late and past the exact second: the timer must pick up whatever is due and not
    // just what falls on this second.
    lifetime_timer(t0 + 52);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, SA_APP_DEL_EXPIRED);
    // The payload is the index alone, which is what the daemon needs for its kill.
    EXPECT_EQ(ev[0].second, u32le(7));
    lifetime_timer(t0 + 53);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(sadb_context_count(), 1u) << "the marker stays until the daemon kills it";
}

// ---- ESP in UDP and the IKE SA's peer ----

constexpr uint32_t kUdp8 = 8u << SA_F_UDP_SHIFT, kUdp16 = 16u << SA_F_UDP_SHIFT;

// An IPv4 packet with proto, total bytes, addresses as given (wire order), payload from p.
Bytes ipWith(uint8_t proto, const Bytes& payload, const uint8_t src[4], const uint8_t dst[4]) {
    Bytes ip = pt::ipPacket(static_cast<uint32_t>(20 + payload.size()), proto);
    memcpy(&ip[12], src, 4);
    memcpy(&ip[16], dst, 4);
    std::copy(payload.begin(), payload.end(), ip.begin() + 20);
    // The checksum field is part of the sum, so it has to be 0 while the new value is worked out
    // over the changed addresses.
    ip[10] = ip[11] = 0;
    ki_store_be16(&ip[10], pt::csum(ip.data(), 20));
    return ip;
}

// Whether the TCP or UDP checksum of the packet is right over its own addresses.
bool transportSumOk(const Bytes& ip) {
    // The length from the IP header less 20 bytes; this holds for headers without options, such as
    // ipWith builds.
    uint32_t len = ki_load_be16(&ip[2]) - 20u;
    // The pseudo-header: both addresses, a zero byte, the protocol and the transport length. With
    // the stored checksum included, a correct packet sums to 0.
    Bytes ph(ip.begin() + 12, ip.begin() + 20);
    ph.push_back(0);
    ph.push_back(ip[9]);
    ph.push_back(static_cast<uint8_t>(len >> 8));
    ph.push_back(static_cast<uint8_t>(len));
    ph.insert(ph.end(), ip.begin() + 20, ip.begin() + 20 + len);
    return pt::csum(ph.data(), ph.size()) == 0;
}

// A TCP segment whose checksum the sender computed over addresses src and dst.
Bytes tcpFrom(const uint8_t src[4], const uint8_t dst[4], const uint8_t natSrc[4], const uint8_t natDst[4]) {
    Bytes seg(40);
    for (size_t i = 0; i < seg.size(); i++) seg[i] = static_cast<uint8_t>(i * 11 + 3);
    // A data offset of 5 words, so a 20-byte TCP header with 20 bytes of data behind it.
    seg[12] = 0x50;
    seg[16] = seg[17] = 0;
    // Built only to obtain the sender's addresses as header bytes for the pseudo-header.
    Bytes sent = ipWith(6, seg, src, dst);
    Bytes ph(sent.begin() + 12, sent.begin() + 20);
    // Zero byte, protocol 6 and the segment length 40.
    ph.insert(ph.end(), {0, 6, 0, 40});
    ph.insert(ph.end(), seg.begin(), seg.end());
    ki_store_be16(&seg[16], pt::csum(ph.data(), ph.size()));
    return ipWith(6, seg, natSrc, natDst);  // as it arrives after decapsulation behind the NAT
}

TEST_F(SadbLink, EspInUdpIsRecognisedByPortAndMarker) {
    SaSpec o16 = esp(false, 1, wireSpi(1));
    o16.flags |= kUdp16;
    // Makes 4501 a port of form 16; the cases below rely on that.
    o16.local_port = wirePort(4501);
    ASSERT_EQ(install(o16), 0);
    held.push_back(byIdx(1));
    const uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
    auto udp = [&](uint16_t dport, std::vector<uint8_t> head) {
        // An 8-byte UDP header and 24 bytes behind it. The given bytes go to the front of that
        // room, where a receiver looks for an SPI or a marker.
        Bytes payload(8 + 24, 0);
        ki_store_be16(&payload[0], 4500);
        ki_store_be16(&payload[2], dport);
        ki_store_be16(&payload[4], static_cast<uint16_t>(payload.size()));
        std::copy(head.begin(), head.end(), payload.begin() + 8);
        return ipWith(17, payload, a, b);
    };
    struct Case {
        Bytes ip;
        int form;
        const char* why;
    } cases[] = {
        {udp(4500, {0, 0, 1, 2}), 8, "an SPI behind the UDP header on the local port"},
        {udp(4500, {0, 0, 0, 0, 1}), 0, "the non-ESP marker: an IKE message"},
        {udp(4500, {0, 0, 0, 0, 0, 0, 0, 0}), 0, "eight zero bytes without an SA of form 16 on the port"},
        {udp(4501, {0, 0, 0, 0, 0, 0, 0, 0}), 16, "eight zero bytes on a port of form 16"},
        {udp(4502, {0, 0, 1, 2}), 0, "no ESP-in-UDP port"},
    };
    for (const auto& c : cases) {
        uint16_t sp = 0, dp = 0;
        // The same packet is judged twice: once from bytes that are all at hand, and once through
        // the packet buffer. Both ways must agree.
        EXPECT_EQ(esp_udp_check_input(1, c.ip.data(), nullptr, &sp, &dp), c.form) << c.why;
        pcap_data_t* pkt = packetBuffer(c.ip);
        EXPECT_EQ(esp_udp_check_input(0, c.ip.data(), pkt, &sp, &dp), c.form) << c.why << " (read from the packet)";
        ki_kfree_skb(pkt);
        if (c.form) {
            EXPECT_EQ(sp, wirePort(4500));
        }
    }
    Bytes shortOne = udp(4500, {0, 0, 1, 2});
    // Leaves 10 bytes behind the IP header, 2 short of a UDP header and an SPI. The total length
    // below is set to match.
    shortOne.resize(20 + 10);
    ki_store_be16(&shortOne[2], 30);
    pcap_data_t* pkt = packetBuffer(shortOne);
    uint16_t sp, dp;
    EXPECT_EQ(esp_udp_check_input(0, shortOne.data(), pkt, &sp, &dp), 0) << "shorter than the UDP header and an SPI";
    ki_kfree_skb(pkt);
    EXPECT_EQ(is_esp_udp_my_port(0, wirePort(4500)), 1) << "the daemon's port, no SA needed";
    EXPECT_EQ(is_esp_udp_my_port(1, wirePort(4500)), 0);
    Bytes port(2);
    ki_store_le16(port.data(), wirePort(4600));
    // The new port takes the place of the old one: 4500 is no longer recognised afterwards.
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_set_esp_udp_local_port_wrapper", port, 0), 0);
    EXPECT_EQ(is_esp_udp_my_port(0, wirePort(4600)), 1);
    EXPECT_EQ(is_esp_udp_my_port(0, wirePort(4500)), 0);
}

TEST_F(SadbLink, EspInUdpOutputFillsTheHeaderInBothForms) {
    for (uint32_t form : {8u, 16u}) {
        SCOPED_TRACE(form);
        SaSpec o = esp(false, form, wireSpi(form));
        o.flags |= form == 8 ? kUdp8 : kUdp16;
        o.local_port = wirePort(4500);
        ASSERT_EQ(install(o), 0);
        in_out_context_t* ctx = byIdx(form);
        held.push_back(ctx);
        const uint8_t a[4] = {10, 0, 0, 1}, b[4] = {192, 0, 2, 1};
        // Leaves form bytes free in front of 40 bytes of payload. Everything is filled with 0x77,
        // so a header field that the call did not write would show.
        Bytes ip = ipWith(50, Bytes(form + 40, 0x77), a, b);
        uint32_t moved = wireAddr(198, 51, 100, 7);
        esp_udp_encap(ctx, ip.data(), moved, wirePort(61000), 0);
        EXPECT_EQ(ip[9], 17);
        // The protocol changes in both forms and the destination in form 8, and the checksum has
        // to follow each change.
        EXPECT_EQ(pt::csum(ip.data(), 20), 0u) << "IP checksum kept right";
        EXPECT_EQ(ki_load_be16(&ip[20]), 4500u);
        EXPECT_EQ(ki_load_be16(&ip[22]), 61000u) << "the peer's current port";
        // The UDP length counts its own header: 48 for form 8 and 56 for form 16.
        EXPECT_EQ(ki_load_be16(&ip[24]), ip.size() - 20);
        // 0 in the UDP checksum means that none was computed, which IPv4 allows.
        EXPECT_EQ(ki_load_be16(&ip[26]), 0u);
        if (form == 8) {
            EXPECT_EQ(ki_load_le32(&ip[16]), moved) << "the destination follows the NAT mapping";
        } else {
            EXPECT_EQ(Bytes(ip.begin() + 16, ip.begin() + 20), Bytes(b, b + 4)) << "form 16 leaves it";
            EXPECT_EQ(Bytes(ip.begin() + 28, ip.begin() + 36), Bytes(8, 0)) << "the zero marker";
        }
    }
}

TEST_F(SadbLink, TheInnerPacketIsRepairedBehindTheNat) {
    const uint8_t origSrc[4] = {10, 1, 0, 5}, origDst[4] = {10, 2, 0, 6};
    const uint8_t natSrc[4] = {203, 0, 113, 9}, natDst[4] = {192, 0, 2, 2};
    struct Case {
        uint32_t form;
        bool originals;
    } cases[] = {{8, true}, {8, false}, {16, true}};
    uint32_t idx = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.form) + (c.originals ? " with" : " without") + " the original addresses");
        SaSpec in = esp(true, idx, wireSpi(idx));
        in.flags |= c.form == 8 ? kUdp8 : kUdp16;
        // With these addresses the repair can be worked out from the difference to the present
        // ones; without them the checksum still has to come out right.
        if (c.originals) {
            in.orig_src = ki_load_le32(origSrc);
            in.orig_dst = ki_load_le32(origDst);
        }
        ASSERT_EQ(install(in), 0);
        in_out_context_t* ctx = byIdx(idx++);
        held.push_back(ctx);
        Bytes tcp = tcpFrom(origSrc, origDst, natSrc, natDst);
        // Makes sure that the packet is broken before the call, so that the check after it proves
        // a repair.
        ASSERT_FALSE(transportSumOk(tcp));
        EXPECT_EQ(esp_udp_decap(ctx, tcp.data(), 0, 0), 1);
        EXPECT_TRUE(transportSumOk(tcp)) << "TCP checksum valid over the inner addresses";

        // Length 12 and a checksum that cannot be trusted after the address change. It is cleared,
        // not recomputed.
        Bytes udp = ipWith(17, Bytes{0x10, 0x00, 0x20, 0x00, 0x00, 0x0C, 0xAB, 0xCD, 1, 2, 3, 4}, natSrc, natDst);
        EXPECT_EQ(esp_udp_decap(ctx, udp.data(), 0, 0), 1);
        EXPECT_EQ(ki_load_be16(&udp[26]), 0u) << "UDP checksum 0";
        // 12 bytes where a TCP header needs 20: the checksum field would lie beyond the end.
        Bytes shortTcp = ipWith(6, Bytes(12, 0), natSrc, natDst);
        EXPECT_EQ(esp_udp_decap(ctx, shortTcp.data(), 0, 0), 0) << "TCP shorter than its header";
        if (c.form == 8 && c.originals) {
            // Type 3, destination unreachable, which quotes the packet that caused it. 8 bytes of
            // ICMP header leave 2 for a quote that needs a whole IP header.
            Bytes unreach(10, 0);
            unreach[0] = 3;
            Bytes icmp = ipWith(1, unreach, natSrc, natDst);  // 30 bytes
            EXPECT_EQ(esp_udp_decap(ctx, icmp.data(), 0, 0), 0) << "no room for the quoted header";
        }
    }
}

TEST_F(SadbLink, APeerMoveResortsTheFloatingSasAndTellsTheDaemonOnce) {
    SaSpec o = esp(false, 1, wireSpi(0x55)), in = esp(true, 2, wireSpi(0x56));
    o.flags |= kUdp8 | SA_F_FLOATING;
    in.flags |= kUdp8 | SA_F_FLOATING;
    o.peer_port = in.peer_port = wirePort(4500);
    ASSERT_EQ(install(o), 0);
    ASSERT_EQ(install(in), 0);
    held.push_back(byIdx(1));
    held.push_back(byIdx(2));
    events();
    Writer req;
    // The IKE reference and the new peer. The address stays the same and the port alone moves from
    // 4500 to 61000.
    req.u64(0x100).u32(wireAddr(192, 0, 2, 1)).u16(wirePort(61000));
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_update_esp_udp_peer_wrapper", req.b, 0), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, SA_APP_PEER_CHANGED);
    // 8 bytes of reference, 4 of address and 2 of port.
    ASSERT_EQ(ev[0].second.size(), 14u);
    EXPECT_EQ(le64(ev[0].second, 0), 0x100u);
    EXPECT_EQ(ki_load_le16(ev[0].second.data() + 12), wirePort(61000));
    // The peer is part of the outbound tree's key. A context whose peer changes has to be taken
    // out and entered again, or it would be found in neither place.
    Bytes gone = outKill(wireSpi(0x55), wireAddr(192, 0, 2, 1), wirePort(4500), '2', false);
    EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_out_sa_kill_wrapper", gone, 4), -1) << "not found under the old peer";
    EXPECT_EQ(held[1]->d.in.peer.port, wirePort(61000)) << "the inbound side follows too";
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_update_esp_udp_peer_wrapper", req.b, 0), 0);
    // The comparison with the recorded peer comes before the report, so repeated updates do not
    // flood the daemon.
    EXPECT_TRUE(events().empty()) << "the same peer again sends nothing";
    // A packet from yet another port moves it through the inbound SA.
    EXPECT_EQ(_mrv_in_sa_update_esp_udp_peer(&held[1]->c, wireAddr(192, 0, 2, 1), wirePort(62000)), 1);
    EXPECT_EQ(events().size(), 1u);
    // A successful kill under port 62000 shows that the second move sorted the tree again too.
    Bytes found = outKill(wireSpi(0x55), wireAddr(192, 0, 2, 1), wirePort(62000), '2', false);
    EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_out_sa_kill_wrapper", found, 4), 0) << "found under the new peer";
    Writer other;
    other.u64(0x999).u32(1).u16(2);
    EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_update_esp_udp_peer_wrapper", other.b, 0), -1) << "no such reference";
}

TEST_F(SadbLink, DeadPeerDetectionStartsAfterMoreThanTheIntervalOfSilence) {
    SaSpec o = esp(false, 1, wireSpi(1));
    o.dpd = 30;
    ASSERT_EQ(install(o), 0);
    in_out_context_t* out = byIdx(1);
    held.push_back(out);
    ike_sa_t* ike = out->pair->group->ike;
    ASSERT_EQ(ike->dpd_interval, 30u);
    events();
    // The last sign of life from the peer. Silence is measured from here to the last outbound
    // packet: 1030 gives 30 seconds, 1031 gives 31.
    KI_ATOMIC_SET(&ike->last_inbound, 1000);
    KI_ATOMIC_SET(&out->last_traffic, 1030);
    EXPECT_EQ(_mrv_dpd_process_out(out), 0) << "30 seconds of silence are not enough";
    KI_ATOMIC_SET(&out->last_traffic, 1031);
    EXPECT_EQ(_mrv_dpd_process_out(out), 1);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, SA_APP_START_DPD);
    EXPECT_EQ(le64(ev[0].second, 0), 0x100u);
    // The start itself is remembered, so the same packet time does not trigger another one.
    EXPECT_EQ(_mrv_dpd_process_out(out), 0) << "the next start comes an interval later";
    Writer ref;
    ref.u64(0x100);
    pt::Block blk;
    // The answer is a single byte, 1 when the reference has contexts and 0 when it has none.
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_ike_sa_ref_has_any_wrapper", ref.b, 1, &blk), 0);
    EXPECT_EQ(blk.answer(), Bytes{1});
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_stop_dpd_wrapper", ref.b, 0), 0);
    // An unrelated silence is thus counted from now on and not from 1000.
    EXPECT_EQ(static_cast<uint32_t>(KI_ATOMIC_GET(&ike->last_inbound)), ki_kgetseconds())
        << "stop: the peer answered now";
    Writer none;
    none.u64(0x555);
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_ike_sa_ref_has_any_wrapper", none.b, 1, &blk), 0);
    EXPECT_EQ(blk.answer(), Bytes{0});
}

TEST_F(SadbLink, RenamingAReferenceOntoAnotherMergesTheRecords) {
    ASSERT_EQ(install(esp(true, 1, wireSpi(1))), 0);  // under 0x100
    SaSpec b = esp(false, 2, wireSpi(2));
    b.ike = 0x200;
    ASSERT_EQ(install(b), 0);
    SaSpec c = esp(false, 3, wireSpi(3));
    c.ike = 0x300;
    ASSERT_EQ(install(c), 0);
    events();
    // The old reference comes first and the new one second in the 16-byte request.
    auto update = [&](uint64_t from, uint64_t to) {
        Writer r;
        r.u64(from).u64(to);
        return pt::callProc(w, "mrv_sa", "mrv_sadb_ike_sa_ref_update_wrapper", r.b, 0);
    };
    auto hasAny = [&](uint64_t ref) {
        Writer r;
        r.u64(ref);
        pt::Block blk;
        // An unknown reference is no error for this call: it succeeds and answers 0.
        EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_ike_sa_ref_has_any_wrapper", r.b, 1, &blk), 0);
        return blk.answer() == Bytes{1};
    };
    EXPECT_EQ(update(0x100, 0x100), -1) << "equal references";
    EXPECT_EQ(update(0x999, 0x998), -1) << "no such reference";
    // 0x200 exists already, so the contexts of 0x100 move over to that record and the emptied one
    // goes. Three records become two.
    ASSERT_EQ(update(0x100, 0x200), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, SA_APP_REF_UPDATED);
    EXPECT_EQ(le64(ev[0].second, 0), 0x100u) << "the reference the daemon asked to update";
    EXPECT_FALSE(hasAny(0x100));
    EXPECT_TRUE(hasAny(0x200));
    EXPECT_EQ(sadb_ike_sa_count(), 2u);
    // Nothing has this reference yet, so the record keeps its contexts and just gets a new place
    // in the tree.
    ASSERT_EQ(update(0x300, 0x400), 0) << "onto a free reference: renamed";
    EXPECT_TRUE(hasAny(0x400));
    EXPECT_FALSE(hasAny(0x300));
    events();
    Writer del;
    del.u64(0x200);
    ASSERT_EQ(pt::callProc(w, "mrv_sa", "mrv_sadb_ike_sa_delete_wrapper", del.b, 0), 0);
    // One context was installed under 0x200 and the other came with the merge, so one delete takes
    // both. The third lives on under 0x400.
    EXPECT_EQ(destroyed(events()).size(), 2u) << "the first SA answers to the new reference";
    EXPECT_EQ(sadb_context_count(), 1u);
}

TEST_F(SadbLink, TrafficAgeAnswersFromTheTreeThatHasTheSas) {
    SaSpec o = esp(false, 1, wireSpi(1));
    o.flags |= kUdp16;
    o.local_port = wirePort(4500);
    o.peer_port = wirePort(4500);
    ASSERT_EQ(install(o), 0);
    in_out_context_t* out = byIdx(1);
    held.push_back(out);
    auto age = [&](uint16_t peer_port) {
        Writer r;
        // Local address, peer address, local port and peer port: the endpoints of the UDP flow,
        // without an SPI.
        r.u32(o.local).u32(o.peer).u16(wirePort(4500)).u16(peer_port);
        pt::Block blk;
        EXPECT_EQ(pt::callProc(w, "mrv_sa", "mrv_out_sadb_get_esp_udp_traffic_timestamp_wrapper", r.b, 4, &blk), 0);
        // Signed, because negative answers are codes: -2 for SAs without any traffic yet, -1 for
        // no SA between these endpoints.
        return static_cast<int32_t>(ki_load_le32(blk.answer().data()));
    };
    EXPECT_EQ(age(wirePort(4500)), -2) << "matching SAs that never sent";
    KI_ATOMIC_SET(&out->last_traffic, static_cast<int32_t>(ki_kgetseconds() - 5));
    int32_t a = age(wirePort(4500));
    // The real clock runs in this test, so a second may pass between the two readings. The range
    // allows for that.
    EXPECT_GE(a, 5);
    EXPECT_LE(a, 7);
    EXPECT_EQ(age(wirePort(4501)), -1) << "no SA with that peer";
}

}  // namespace
