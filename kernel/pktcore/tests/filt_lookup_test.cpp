// The filter lookup: the cache before the lists, the lists' order, the
// graded test of port-less fragments, ICMP errors matched through the packet
// they quote, interface lists, translated selectors and selector callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filt_fixture.h"
#include "fw_test_procs.h"
#include "pktcore/disp_stat.h"
#include "pktcore/filt_lookup.h"

using namespace pt;

namespace {

// Hand-made packets and selectors are run against a small set of loaded filters, and the tests
// check which filter the lookup picks, what state it hands back and whether the cache kept the
// answer. A test loads static filters, hangs dynamic ones on them, then asks through find, which
// passes a state in and returns the changed one. State 1 stands for a packet whose transport part
// is at hand, state 0 for one without it. Since answers are cached by interface and selector, a
// test that needs a fresh walk of the lists changes one of the two or changes the store.
const uint32_t kLocal = ip4(192, 168, 1, 5), kServer = ip4(10, 0, 0, 1), kRouter = ip4(10, 9, 9, 9);
// The remote side comes first, then the local one, whichever way the packet travels; the same
// selector therefore serves inbound and outbound packets.
const _kpair_sel kWeb = pairSel(kServer, svc(kTcp, 80), kLocal, svc(kTcp, 1025));

// A packet context on an interface and direction, optionally with its bytes.
struct Pkt {
    // Zeroed, so a packet made without bytes keeps a null buffer, which ip() and the destructor
    // test for.
    pcap_in_rec_t rec{};
    Pkt(uint16_t itf, bool inbound, const Bytes& bytes = {}) {
        rec.head.index = itf;
        rec.head.flags = inbound ? PCAP_F_INBOUND : 0;
        if (!bytes.empty()) {
            pcap_data_t* s = ki_alloc_skb(static_cast<uint32_t>(64 + bytes.size()), 1);
            // The headroom is set aside while the buffer is still empty; the bytes go in after it,
            // and the network header mark then falls on the first byte of the IP header. For a
            // 56-byte packet the buffer holds 64 + 56 = 120 bytes.
            ki_skb_reserve(s, 64);
            memcpy(ki_skb_put(s, static_cast<uint32_t>(bytes.size())), bytes.data(), bytes.size());
            ki_skb_reset_network_header(s);
            rec.cap.buf = s;
        }
    }
    // The packet owns its buffer, so it is handed around by reference: a copy would free the same
    // buffer a second time.
    ~Pkt() {
        if (rec.cap.buf) ki_kfree_skb(rec.cap.buf);
    }
    pcap_head_t* head() { return &rec.head; }
    const uint8_t* ip() { return rec.cap.buf ? rec.cap.buf->data : nullptr; }
};

// An inbound ICMP error (type 3 code 3) from the router about a TCP packet
// we sent from quoted_src:1025 to the server's port 80.
Bytes icmpError(uint32_t quoted_src, uint8_t type = 3) {
    // 56 bytes: a 20-byte IP header, 8 bytes of ICMP header, the quoted 20-byte IP header and the
    // first 8 bytes of the quoted TCP header. Checksums stay zero.
    Bytes p(56, 0);
    p[0] = 0x45;
    ki_store_be16(&p[2], 56);
    p[8] = 64;
    p[9] = kIcmp;
    ki_store_be32(&p[12], kRouter);
    ki_store_be32(&p[16], kLocal);
    p[20] = type;
    p[21] = 3;
    // The quoted packet starts at 20 + 8 = 28. Its ports lie at q[20] and q[22], inside the 8
    // transport bytes the error carries.
    uint8_t* q = &p[28];
    q[0] = 0x45;
    // The length of the packet as it was sent, two 20-byte headers, although the error quotes just
    // 28 bytes of it.
    ki_store_be16(&q[2], 40);
    q[8] = 64;
    q[9] = kTcp;
    ki_store_be32(&q[12], quoted_src);
    ki_store_be32(&q[16], kServer);
    ki_store_be16(&q[20], 1025);
    ki_store_be16(&q[22], 80);
    return p;
}
_kpair_sel icmpSel(uint8_t type = 3) {
    // An ICMP selector has no ports: the code goes in the high byte of the port position (3 << 8 =
    // 0x300) and the type beside it, the same on both sides.
    return pairSel(kRouter, svc(kIcmp, 3 << 8, type), kLocal, svc(kIcmp, 3 << 8, type));
}

uint64_t globalMisses(bool inbound) {
    uint8_t b[DISP_STAT_BLOCK_SIZE];
    disp_stat_read(b);
    // The inbound counters follow the DS_OUT_COUNT outbound ones in the block, so an inbound index
    // is shifted by that count.
    int index = inbound ? DS_OUT_COUNT + DS_IN_HASH_MISSES : DS_OUT_HASH_MISSES;
    // Counters are 8 bytes apart and the low 32 bits are read; callers compare with an earlier
    // reading instead of an absolute value.
    return static_cast<uint64_t>(ki_load_le32(b + 8 * index));
}

class Lookup : public FiltModule {
protected:
    void SetUp() override {
        FiltModule::SetUp();
        registerTestProcs();
    }
    // Loads one filter and returns a borrowed pointer, or null when the load is refused. With
    // split 1 the first range describes one side of the connection and the rest the other.
    filt_t* staticFilter(uint32_t handle, std::vector<_sel_range> ranges, uint32_t split = 1,
                         std::vector<uint16_t> itfs = {}, uint8_t kind = FILT_KIND_ORDINARY) {
        SfiltDesc d(handle);
        d.ranges = std::move(ranges);
        d.split = split;
        d.itfs = std::move(itfs);
        d.name = "s" + std::to_string(handle);
        // The kind and this flag have to agree, or the load is refused.
        if (kind == FILT_KIND_AUX) d.flags = FILT_F_AUX;
        if (!loadStatic(kind, d)) return nullptr;
        uint32_t h[2] = {handle, 0};
        filt_t* f = sfilt_find_by_handle(h, 0);
        // The reference from the search is given back at once; the pointer stays good as long as
        // the store keeps the filter.
        filt_put(f);
        return f;
    }
    // The filter found (its reference dropped), the state and the inner-match flag after.
    struct Found {
        // Meant for comparing with a known filter; it may be read only while the store still holds
        // it.
        filt_t* f;
        uint32_t state;
        int inner;
    };
    // The state is taken by value and passed on by address, so the caller's number is untouched
    // and the new one comes back in Found. Callers that don't care about the quoted selector get a
    // scratch one.
    static Found find(Pkt& p, const _kpair_sel& s, uint32_t state, _kpair_sel* inner = nullptr) {
        _kpair_sel none{};
        int im = 0;
        filt_t* f = filt_table_lookup(p.head(), p.ip(), &s, &state, inner ? inner : &none, &im);
        if (f) filt_put(f);
        return {f, state, im};
    }
};

}  // namespace

TEST_F(Lookup, TheCacheAnswersTheSecondTimeWithoutCounting) {
    filt_t* f = staticFilter(1, {anyRange(), anyRange()});
    Pkt in(3, true);
    // The global counter may already have moved, so the test counts from here: one miss for the
    // first lookup, none for the second.
    uint64_t before = globalMisses(true);
    EXPECT_EQ(find(in, kWeb, 1).f, f);
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f->ctr[FILT_MISS_IN]), 1);
    EXPECT_EQ(globalMisses(true), before + 1);
    EXPECT_EQ(find(in, kWeb, 1).f, f);
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f->ctr[FILT_MISS_IN]), 1) << "answered by the cache";
    EXPECT_EQ(globalMisses(true), before + 1);
    Pkt out(3, false);
    EXPECT_EQ(find(out, kWeb, 1).f, f) << "the direction is not part of the cache key";
    Pkt other(4, true);
    EXPECT_EQ(find(other, kWeb, 1).f, f);
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f->ctr[FILT_MISS_IN]), 2) << "another interface is another key";
}

TEST_F(Lookup, TheListsAreTriedDefaultDynamicAuxiliaryActive) {
    filt_t* active = staticFilter(1, {anyRange(), anyRange()});
    // Both filters match everything, so the list order alone decides between them.
    filt_t* aux = staticFilter(2, {anyRange(), anyRange()}, 1, {}, FILT_KIND_AUX);
    Pkt in(3, true);
    EXPECT_EQ(find(in, kWeb, 1).f, aux);
    filt_t* dyn = pushExact(active, kWeb);
    ASSERT_NE(dyn, nullptr);
    EXPECT_EQ(find(in, kWeb, 1).f, dyn) << "the push invalidated the cache; the dynamic list comes first";
    uint8_t desc[DDP_FILTER_DESC_SIZE] = {};
    ki_store_le32(desc + 4, 2);
    // Two 16-byte ranges start at offset 16, at 16 and 32. The first two words of each are all
    // ones and the other two stay zero, which spans every address and service, so this filter
    // matches kWeb as well.
    for (int i = 0; i < 2; i++) {
        ki_store_le32(desc + 16 + 16 * i, 0xFFFFFFFFu);
        ki_store_le32(desc + 20 + 16 * i, 0xFFFFFFFFu);
    }
    filt_t* ddp = _filt_alt_add_ddp_filter(desc, "ddp");
    ASSERT_NE(ddp, nullptr);
    EXPECT_EQ(find(in, kWeb, 1).f, ddp) << "the default list first of all";
    // The answer given for this same interface and selector a moment ago must not outlive the
    // filter.
    _filt_alt_kill_ddp_filter(ddp);
    EXPECT_EQ(find(in, kWeb, 1).f, dyn);
    Pkt miss(3, true);
    _kpair_sel udp = pairSel(kServer, svc(kUdp, 53), kLocal, svc(kUdp, 5000));
    staticFilter(3, {protoRange(kTcp), anyRange()});
    uint32_t h[2] = {1, 0}, h2[2] = {2, 0};
    // Filters 1 and 2 match UDP too and have to go before a miss is possible; the dynamic filter
    // goes with its parent 1. Filter 3 takes TCP only, so the state falls from 1 to 0.
    sfilt_kill_by_handle(h);
    sfilt_kill_by_handle(h2);
    EXPECT_EQ(find(miss, udp, 1).f, nullptr);
    EXPECT_EQ(find(miss, udp, 1).state, 0u) << "no filter applies";
}

TEST_F(Lookup, PortlessFragmentsGetMaybeFromPortRangesAndExactFilters) {
    filt_t* port80 = staticFilter(1, {rng(0, ~0u, svc(kTcp, 80), svc(kTcp, 80)), anyRange()});
    _kpair_sel frag = pairSel(kServer, svc(kTcp), kLocal, svc(kTcp));
    Pkt in(3, true);
    Found r = find(in, frag, 0);
    EXPECT_EQ(r.f, nullptr);
    EXPECT_EQ(r.state, 1u) << "the transport part is needed";
    // Loaded last, this filter heads the active list and would match the fragment at once. A null
    // answer below therefore shows that the dynamic list was asked first and ended the search.
    staticFilter(2, {protoRange(kTcp), anyRange()});
    uint32_t h[2] = {1, 0};
    filt_t* dyn = pushExact(port80, kWeb);
    ASSERT_NE(dyn, nullptr);
    r = find(in, frag, 0);
    EXPECT_EQ(r.f, nullptr) << "an exact dynamic filter never decides without ports";
    EXPECT_EQ(r.state, 1u);
    // Takes the port 80 filter and the dynamic filter under it, leaving filter 2 alone.
    sfilt_kill_by_handle(h);
    r = find(in, frag, 0);
    ASSERT_NE(r.f, nullptr) << "a filter of every TCP port matches at once";
    EXPECT_EQ(filt_static(r.f)->f.handle[0], 2u);
}

TEST_F(Lookup, AnIcmpErrorIsMatchedThroughTheConnectionItQuotes) {
    // TCP on both sides: the ICMP selector itself matches no filter here, so a hit can come only
    // from the quoted packet.
    filt_t* tcpOnly = staticFilter(1, {protoRange(kTcp), protoRange(kTcp)});
    filt_t* conn = pushExact(tcpOnly, kWeb);
    ASSERT_NE(conn, nullptr);
    {
        Pkt err(3, true, icmpError(kLocal));
        _kpair_sel inner{};
        Found r = find(err, icmpSel(), 1, &inner);
        EXPECT_EQ(r.f, conn);
        EXPECT_EQ(r.inner, 1);
        EXPECT_EQ(inner.remote_addr, kServer);
        EXPECT_EQ(inner.local_pp, svc(kTcp, 1025));
        _kpair_sel s = icmpSel();
        // The ICMP selector doesn't tell which connection was quoted. A cached answer would hand
        // this filter to a later error about another connection.
        EXPECT_EQ(filt_hash_lookup(3, &s), nullptr) << "no cache entry for a match through the quoted packet";
    }
    {
        Pkt err(3, true, icmpError(kLocal));
        Found r = find(err, icmpSel(), 0);
        EXPECT_EQ(r.f, nullptr);
        EXPECT_EQ(r.state, 1u) << "the ICMP header is needed first";
    }
    {
        // The quoted source is .99 while the error goes to .5. Filter 1 would take any TCP
        // connection, so a null answer means the quoted one was not tried at all.
        Pkt err(3, true, icmpError(ip4(192, 168, 1, 99)));
        Found r = find(err, icmpSel(), 1);
        EXPECT_EQ(r.f, nullptr) << "the quoted packet was not sent from the error's destination";
        EXPECT_EQ(r.inner, 0);
    }
    {
        // The same bytes except for the type; reading them as a quoted packet would find conn.
        Pkt echo(3, true, icmpError(kLocal, 8));
        Found r = find(echo, icmpSel(8), 1);
        EXPECT_EQ(r.f, nullptr) << "an echo request quotes nothing";
    }
}

TEST_F(Lookup, AnInterfaceListSkipsTheFilterAndItsDynamicChildren) {
    filt_t* only3 = staticFilter(1, {anyRange(), anyRange()}, 1, {3});
    filt_t* child = pushExact(only3, kWeb);
    filt_t* fallback = staticFilter(2, {anyRange(), anyRange()});
    ASSERT_NE(child, nullptr);
    Pkt on3(3, true), on4(4, true);
    EXPECT_EQ(find(on3, kWeb, 1).f, child);
    EXPECT_EQ(find(on4, kWeb, 1).f, fallback);
    // Port 81 has no dynamic filter, so these two lookups reach the active list.
    _kpair_sel other = pairSel(kServer, svc(kTcp, 81), kLocal, svc(kTcp, 1025));
    EXPECT_EQ(find(on4, other, 1).f, fallback);
    EXPECT_EQ(find(on3, other, 1).f, fallback) << "filter 2 was loaded last: it comes first in the active list";
    (void)only3;
}

TEST_F(Lookup, InboundPacketsAreComparedWithTheTranslatedSelector) {
    // The parent takes UDP only and can't match the TCP selectors below; a hit is the dynamic
    // filter's.
    filt_t* p = staticFilter(1, {protoRange(kUdp), protoRange(kUdp)});
    const _kpair_sel inside = pairSel(kServer, svc(kTcp, 80), kLocal, svc(kTcp, 1025));
    const _kpair_sel outside = pairSel(kServer, svc(kTcp, 80), ip4(203, 0, 113, 1), svc(kTcp, 40000));
    DynSpec s;
    s.sel = inside;
    s.second = &outside;
    filt_t* d = pushDynamic(p, s);
    ASSERT_NE(d, nullptr);
    Pkt in(3, true), out(3, false);
    EXPECT_EQ(find(in, outside, 1).f, d);
    EXPECT_EQ(find(out, inside, 1).f, d);
    // A new interface, since the cache ignores the direction: on interface 3 the swapped selectors
    // would be answered from the entries of the two lookups before.
    Pkt in2(5, true), out2(5, false);
    EXPECT_EQ(find(in2, inside, 1).f, nullptr);
    EXPECT_EQ(find(out2, outside, 1).f, nullptr);
}

TEST_F(Lookup, SelectorCallbacksDecideMatchStateAndCaching) {
    struct Case {
        int32_t answer;
        bool match, cached;
        // Lookups start with state 1. A match leaves it at 1, no match gives 0, and a positive
        // answer such as 7 comes back as the state itself.
        uint32_t state;
    } cases[] = {
        {7, false, false, 7},                         // a new state: the lookup needs more
        {0, false, false, 0},                         // no match: the next filter, here none
        {-1, false, false, 0}, {-3, true, false, 1},  // a match, no cache entry
        {-2, true, true, 1},                          // any other answer: the filter matches
    };
    // The handle doubles as the interface number, so no case meets a cache entry of an earlier
    // one.
    uint32_t handle = 1;
    for (const auto& c : cases) {
        SfiltDesc d(handle);
        d.flags = FILT_F_PROCS;
        d.procs = {"t_cb<" + std::to_string(c.answer) + ">"};
        ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, d));
        Pkt in(static_cast<uint16_t>(handle), true);
        Found r = find(in, kWeb, 1);
        EXPECT_EQ(r.f != nullptr, c.match) << c.answer;
        EXPECT_EQ(r.state, c.state) << c.answer;
        _kpair_sel s = kWeb;
        filt_t* hit = filt_hash_lookup(static_cast<uint16_t>(handle), &s);
        EXPECT_EQ(hit != nullptr, c.cached) << c.answer;
        // A cache hit comes with a reference of its own.
        if (hit) filt_put(hit);
        uint32_t h[2] = {handle, 0};
        // The next case must find its own filter alone in the list.
        sfilt_kill_by_handle(h);
        handle++;
    }
    EXPECT_FALSE(testProcs().callbacks.empty());
}
