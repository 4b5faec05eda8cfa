// The outbound dispatcher through the capture path: header checks, the
// verdicts with their counters, packets waiting for a bundle, fragments
// decided on their first one or joined where the decision needs the whole
// datagram, and what the bundle's MTU makes of super-packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bundle_fixture.h"
#include "fw_test_procs.h"
#include "kt/support.h"
#include "pktcore/disp_log.h"
#include "pktcore/disp_tunnel.h"
#include "pktcore/sa_lifetime.h"

namespace pt {
Held* g_held;
}

using namespace pt;

namespace {

struct Seen {
    std::mutex m;
    std::vector<uint32_t> verdicts, headers, actions, fw;
};
Seen* g_seen;
void observeOut(const char* event, filt_t*, uint32_t reason) {
    std::lock_guard<std::mutex> l(g_seen->m);
    std::string e(event);
    if (e == "disp_out_verdict") g_seen->verdicts.push_back(reason);
    if (e == "disp_out_bad_header") g_seen->headers.push_back(reason);
    if (e == "disp_out_log_filt_action") g_seen->actions.push_back(reason);
    if (e == "disp_out_log_fw_action") g_seen->fw.push_back(reason);
}

// A packet from 10.0.0.1 to dst.
Bytes toDst(uint32_t dst, uint32_t total = 100, uint8_t proto = kUdp, uint16_t frag = 0) {
    Bytes p = ipPacket(total, proto, 20, frag);
    ki_store_be32(&p[16], dst);
    p[10] = p[11] = 0;
    ki_store_be16(&p[10], csum(p.data(), 20));
    return p;
}

// The fragments of p (20-byte header), each carrying at most `each` payload bytes (a multiple of 8).
std::vector<Bytes> cut(const Bytes& p, uint32_t each) {
    std::vector<Bytes> v;
    uint16_t keep = ki_load_be16(&p[6]) & 0x4000u;
    for (uint32_t at = 20; at < p.size(); at += each) {
        uint32_t n = std::min<uint32_t>(each, static_cast<uint32_t>(p.size()) - at);
        Bytes f(p.begin(), p.begin() + 20);
        f.insert(f.end(), p.begin() + at, p.begin() + at + n);
        bool last = at + n >= p.size();
        ki_store_be16(&f[2], static_cast<uint16_t>(f.size()));
        ki_store_be16(&f[6], static_cast<uint16_t>(keep | (last ? 0 : 0x2000u) | (at - 20) / 8));
        f[10] = f[11] = 0;
        ki_store_be16(&f[10], csum(f.data(), 20));
        v.push_back(f);
    }
    return v;
}

class Outbound : public Encap {
protected:
    Seen seen;
    void SetUp() override {
        Encap::SetUp();
        g_seen = &seen;
        disp_log_set_observer(observeOut);
    }
    void TearDown() override {
        disp_log_set_observer(nullptr);
        Encap::TearDown();
        g_seen = nullptr;
    }
    // A static filter for destinations lo to hi.
    filt_t* filter(uint32_t handle, uint8_t action, uint32_t lo, uint32_t hi, uint8_t level = 3,
                   std::vector<std::string> procs = {}) {
        SfiltDesc d(handle, action);
        d.log = level;
        if (!procs.empty()) d.flags = FILT_F_PROCS;
        d.procs = std::move(procs);
        d.name = "f" + std::to_string(handle);
        d.ranges = {rng(lo, hi, 0, 0xFFFFFFFFu), anyRange()};
        if (!loadStatic(FILT_KIND_ORDINARY, d)) return nullptr;
        uint32_t h[2] = {handle, 0};
        filt_t* f = sfilt_find_by_handle(h, 0);
        filt_put(f);
        return f;
    }
    uint32_t lastVerdict() {
        std::lock_guard<std::mutex> l(seen.m);
        return seen.verdicts.empty() ? 0xFFFFFFFFu : seen.verdicts.back();
    }
    std::vector<uint32_t> actions() {
        std::lock_guard<std::mutex> l(seen.m);
        return seen.actions;
    }
    // Sends one packet and waits for its outcome: the outcome's kind.
    int send(const Bytes& p) {
        unsigned n = ki_inject_count();
        out(p, &eth1, 100 + n);
        auto o = outcomes(n + 1);
        return o.size() > n ? o[n].first : -1;
    }
    // The packets that left from outcome `from` on, kind by kind.
    std::vector<Bytes> left(unsigned from, int kind) {
        std::vector<Bytes> v;
        for (unsigned i = from; i < ki_inject_count(); i++)
            if (ki_inject_outcome(i)->kind == kind) v.push_back(sent(i));
        return v;
    }
    // What the inbound SA of index i gives back of an ESP packet (whole), or empty.
    static Bytes opened(uint32_t i, const Bytes& esp) {
        pcap_data_t* b = st::packetBuffer(esp, 64, 16);
        uint32_t status[2] = {0, 0};
        int v = ctx(i)->c.pmodule->decapsulate(&b, 0, ctx(i), status);
        Bytes r = v == SA_V_DONE ? st::packetBytes(b) : Bytes{};
        ki_kfree_skb(b);
        return r;
    }
};

const uint32_t kNet1 = ip4(10, 1, 0, 0), kNet2 = ip4(10, 2, 0, 0), kNet3 = ip4(10, 3, 0, 0), kNet4 = ip4(10, 4, 0, 0),
               kNet5 = ip4(10, 5, 0, 0), kNet6 = ip4(10, 6, 0, 0);

}  // namespace

TEST_F(Outbound, EachVerdictEndsThePacketWithItsCounterAndFilterEvent) {
    filt_t* pass = filter(1, FILT_ACTION_PASS, kNet1, kNet1 + 0xFFFF);
    filt_t* drop = filter(2, FILT_ACTION_DROP, kNet2, kNet2 + 0xFFFF);
    filt_t* applyPass = filter(3, FILT_ACTION_APPLY_PASS, kNet3, kNet3 + 0xFFFF);
    filt_t* applyDrop = filter(4, FILT_ACTION_APPLY_DROP, kNet4, kNet4 + 0xFFFF);
    filt_t* expired = filter(5, FILT_ACTION_APPLY_DROP, kNet5, kNet5 + 0xFFFF);
    filt_t* tunnel = filter(6, FILT_ACTION_APPLY_DROP, kNet6, kNet6 + 0xFFFF);
    ASSERT_TRUE(pass && drop && applyPass && applyDrop && expired && tunnel);
    ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));
    ASSERT_TRUE(espSa(3, 4, kLeader | kTunnel));
    ASSERT_EQ(attach(tunnel, BundleDesc{{1}, {2}}), 1);
    ASSERT_EQ(attach(expired, BundleDesc{{3}, {4}}), 1);
    mrv_out_sa_traffic_hard_exceeded(ctx(3));

    struct Case {
        const char* what;
        Bytes packet;
        int outcome;
        uint32_t verdict;
        int counter;
        int action;  // the filter event's code, -1 none
    } cases[] = {
        {"rule PASS", toDst(kNet1 + 1), KI_OUT_CONTINUED, DOUT_V_FILT_PASS, DS_OUT_PLAIN, 1},
        {"rule DROP", toDst(kNet2 + 1), KI_OUT_DROPPED, DOUT_V_FILT_DROP, DS_OUT_DROPPED, 0},
        {"APPLY(PASS) without a bundle goes in clear", toDst(kNet3 + 1), KI_OUT_CONTINUED, DOUT_V_APPLY_PASS_PLAIN,
         DS_OUT_PLAIN, 11},
        {"APPLY(DROP) without a bundle", toDst(kNet4 + 1), KI_OUT_DROPPED, DOUT_V_NO_BUNDLE, DS_OUT_DROPPED, 12},
        {"a bundle out of service", toDst(kNet5 + 1), KI_OUT_DROPPED, DOUT_V_EXPIRED_BUNDLE, DS_OUT_DROPPED, 6},
        {"a bundle", toDst(kNet6 + 1), KI_OUT_ROUTED, DOUT_V_ENCAPSULATE, DS_OUT_ENCAPSULATED, -1},
        {"no filter", toDst(ip4(172, 16, 0, 1)), KI_OUT_DROPPED, DOUT_V_NO_FILTER, DS_OUT_DROPPED, -1},
        {"UDP too short for its ports", toDst(kNet1 + 1, 24), KI_OUT_DROPPED, DOUT_V_BAD_PKT, DS_OUT_ERRORS, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t before = outStat(c.counter);
        size_t events = actions().size();
        EXPECT_EQ(send(c.packet), c.outcome);
        EXPECT_EQ(lastVerdict(), c.verdict);
        EXPECT_EQ(outStat(c.counter), before + 1);
        auto a = actions();
        if (c.action < 0) {
            EXPECT_EQ(a.size(), events);
        } else {
            ASSERT_EQ(a.size(), events + 1);
            EXPECT_EQ(a.back(), static_cast<uint32_t>(c.action));
        }
    }
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&drop->ctr[FILT_DROP_OUT]), 1);
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&applyDrop->ctr[FILT_DROP_OUT]), 1);
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&expired->ctr[FILT_DROP_OUT]), 1);
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&pass->ctr[FILT_DROP_OUT]), 0);
    EXPECT_EQ(outStat(DS_OUT_PACKETS), 8u);

    // Rule PASS at level 2 passes without an event; rule DROP at 2 drops without one.
    filt_t* quiet = filter(7, FILT_ACTION_DROP, ip4(10, 7, 0, 0), ip4(10, 7, 255, 255), 2);
    ASSERT_TRUE(quiet);
    size_t events = actions().size();
    EXPECT_EQ(send(toDst(ip4(10, 7, 0, 1))), KI_OUT_DROPPED);
    EXPECT_EQ(actions().size(), events) << "a rule's drop is reported from level 3 on";
    EXPECT_TRUE(released(eth1));
}

TEST_F(Outbound, BadHeadersAreErrorsWithTheirReasonAndNoChecksumCheck) {
    ASSERT_TRUE(filter(1, FILT_ACTION_PASS, 0, 0xFFFFFFFFu));
    Bytes v5 = toDst(kNet1), shortIhl = toDst(kNet1), underHeader = toDst(kNet1), cutShort = toDst(kNet1),
          badSum = toDst(kNet1);
    v5[0] = 0x55;
    shortIhl[0] = 0x44;
    ki_store_be16(&underHeader[2], 19);
    ki_store_be16(&cutShort[2], 120);
    badSum[10] ^= 0xFF;
    struct Case {
        const char* what;
        Bytes packet;
        uint32_t reason;
    } cases[] = {{"version 5", v5, 3},
                 {"a header of 16 bytes", shortIhl, 4},
                 {"a total length below the header", underHeader, 5},
                 {"fewer bytes than the total length", cutShort, 8}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t errors = outStat(DS_OUT_ERRORS);
        EXPECT_EQ(send(c.packet), KI_OUT_DROPPED);
        std::lock_guard<std::mutex> l(seen.m);
        ASSERT_FALSE(seen.headers.empty());
        EXPECT_EQ(seen.headers.back(), c.reason);
        EXPECT_EQ(outStat(DS_OUT_ERRORS), errors + 1);
    }
    EXPECT_EQ(send(badSum), KI_OUT_CONTINUED) << "the stack computes outbound header checksums";
    Bytes trailing = toDst(kNet1);
    trailing.resize(trailing.size() + 12, 0xEE);
    EXPECT_EQ(send(trailing), KI_OUT_CONTINUED);
    EXPECT_EQ(sent(ki_inject_count() - 1), toDst(kNet1)) << "cut to its total length";
    EXPECT_TRUE(released(eth1));
}

TEST_F(Outbound, WhileTheFilterWaitsForItsBundleTheSameConnectionAndThe1025thPacketAreDropped) {
    filt_t* f = filter(1, FILT_ACTION_APPLY, kNet1, kNet1 + 0xFFFF, 2);
    ASSERT_TRUE(f);
    out(toDst(kNet1 + 1), &eth1, 1);
    ASSERT_TRUE(kt::eventually([&] { return f->owner->waiting_count == 1u; })) << "parked on the filter";
    EXPECT_EQ(send(toDst(kNet1 + 1)), KI_OUT_DROPPED);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DOUT_V_DUP_REQUEST));
    // 1023 more connections fill the queue; the next one finds it full.
    for (uint32_t i = 2; i <= 1024; i++) {
        out(toDst(kNet1 + i), &eth1, i);
        // In batches that the capture queues hold.
        if (i % 32 == 0) {
            ASSERT_TRUE(kt::eventually([&] { return f->owner->waiting_count == i; })) << i;
        }
    }
    ASSERT_TRUE(kt::eventually([&] { return f->owner->waiting_count == 1024u; })) << f->owner->waiting_count;
    EXPECT_EQ(f->owner->full, 1);
    EXPECT_EQ(send(toDst(kNet1 + 2000)), KI_OUT_DROPPED);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DOUT_V_QUEUE_FULL));
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f->ctr[FILT_DROP_OUT]), 2);
    EXPECT_EQ(outStat(DS_OUT_DROPPED), 2u);

    // A pass bundle lets the waiting packets go in clear.
    unsigned n = ki_inject_count();
    ASSERT_EQ(attach(f, BundleDesc{}), 1);
    auto o = outcomes(n + 1024);
    ASSERT_EQ(o.size(), n + 1024);
    EXPECT_EQ(left(n, KI_OUT_CONTINUED).size(), 1024u);
    EXPECT_EQ(outStat(DS_OUT_PLAIN), 1024u);
    EXPECT_EQ(actions().back(), 8u) << "the pass bundle's event";
    EXPECT_TRUE(released(eth1));
}

TEST_F(Outbound, FragmentsFollowTheDecisionTakenOnTheFirstOne) {
    ASSERT_TRUE(filter(1, FILT_ACTION_PASS, kNet1, kNet1 + 0xFFFF, 3));
    ASSERT_TRUE(filter(2, FILT_ACTION_DROP, kNet2, kNet2 + 0xFFFF, 2));
    filt_t* tunnel = filter(3, FILT_ACTION_APPLY_DROP, kNet3, kNet3 + 0xFFFF, 0);
    filt_t* transport = filter(4, FILT_ACTION_APPLY_DROP, kNet4, kNet4 + 0xFFFF, 0);
    ASSERT_TRUE(tunnel && transport);
    ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));
    ASSERT_TRUE(espSa(3, 4, kLeader));
    ASSERT_EQ(attach(tunnel, BundleDesc{{1}, {2}}), 1);
    ASSERT_EQ(attach(transport, BundleDesc{{3}, {4}}), 1);

    // Passed: each fragment goes as it comes, the later one first.
    Bytes plain = toDst(kNet1 + 1, 1000);
    auto pieces = cut(plain, 512);
    unsigned n = ki_inject_count();
    out(pieces[1], &eth1, 1);
    out(pieces[0], &eth1, 2);
    ASSERT_EQ(outcomes(n + 2).size(), n + 2);
    auto passed = left(n, KI_OUT_CONTINUED);
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_TRUE((passed[0] == pieces[0] && passed[1] == pieces[1]) ||
                (passed[0] == pieces[1] && passed[1] == pieces[0]));
    EXPECT_EQ(outStat(DS_OUT_FRAGS_CONSUMED), 0u) << "nothing was joined";

    // Dropped: a later fragment of a dropped datagram is dropped with code 16.
    auto dropped = cut(toDst(kNet2 + 1, 1000), 512);
    EXPECT_EQ(send(dropped[0]), KI_OUT_DROPPED);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DOUT_V_FILT_DROP));
    EXPECT_EQ(send(dropped[1]), KI_OUT_DROPPED);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DOUT_V_LATER_FRAGMENT));
    EXPECT_EQ(actions().back(), 16u);

    // Without a filter each fragment is dropped as such.
    auto lost = cut(toDst(ip4(172, 16, 0, 1), 1000), 512);
    EXPECT_EQ(send(lost[0]), KI_OUT_DROPPED);
    EXPECT_EQ(send(lost[1]), KI_OUT_DROPPED);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DOUT_V_NO_FILTER));

    // Behind a tunnel each fragment that fits is protected on its own.
    Bytes inner = toDst(kNet3 + 1, 1000);
    auto tunnelled = cut(inner, 512);
    n = ki_inject_count();
    EXPECT_EQ(send(tunnelled[0]), KI_OUT_ROUTED);
    EXPECT_EQ(send(tunnelled[1]), KI_OUT_ROUTED);
    auto esp = left(n, KI_OUT_ROUTED);
    ASSERT_EQ(esp.size(), 2u);
    for (unsigned i = 0; i < 2; i++) EXPECT_EQ(decapsulated(ctx(2), esp[i]), forwarded(tunnelled[i])) << i;
    EXPECT_EQ(outStat(DS_OUT_ENCAPSULATED), 2u);

    // A bundle without a tunnel protects whole datagrams: joined first.
    Bytes datagram = toDst(kNet4 + 1, 1000);
    auto joined = cut(datagram, 512);
    n = ki_inject_count();
    out(joined[1], &eth1, 3);
    out(joined[0], &eth1, 4);
    // The fragments' records are let go as the queue takes their data; the datagram leaves protected.
    ASSERT_TRUE(kt::eventually([&] { return (esp = left(n, KI_OUT_ROUTED)).size() == 1u; }));
    Bytes back = opened(4, esp[0]);
    ASSERT_EQ(back.size(), datagram.size());
    EXPECT_EQ(ki_load_be16(&back[6]) & 0x3FFFu, 0u) << "one datagram";
    EXPECT_EQ(Bytes(back.begin() + 20, back.end()), Bytes(datagram.begin() + 20, datagram.end()));
    EXPECT_EQ(outStat(DS_OUT_FRAGS_CONSUMED), 1u);
    EXPECT_TRUE(released(eth1));
}

namespace {

// A 3000-byte UDP datagram to 10.1.0.2 and its 800-byte fragments cut by
// scapy, shuffled, with a half-shifted overlapping copy of each inner one.
std::vector<Bytes> scapyFragments() {
    const std::string script = R"(
import random
from scapy.all import IP, UDP, Raw, fragment, raw
random.seed(11)
d = IP(src='10.0.0.1', dst='10.1.0.2', id=0x2345)/UDP(sport=4000, dport=5000)/Raw(bytes((i * 13) & 255 for i in range(3000)))
d = IP(raw(d))
frags = list(fragment(d, fragsize=800))
for f in frags[:-1]:
    off = f.frag * 8 + 400
    frags.append(IP(src=d.src, dst=d.dst, id=d.id, proto=17, flags='MF', frag=off // 8)/Raw(raw(d)[20 + off:20 + off + 800]))
random.shuffle(frags)
print(raw(d).hex())
for f in frags:
    print(raw(IP(raw(f))).hex())
)";
    auto res = kt::run({"/usr/bin/python3", "-c", script});
    std::vector<Bytes> out;
    if (res.status != 0) return out;
    std::istringstream in(res.output);
    std::string line;
    while (std::getline(in, line)) {
        Bytes b;
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        out.push_back(b);
    }
    return out;
}

}  // namespace

TEST_F(Outbound, ADatagramJoinedToWaitForItsBundleLeavesInRouteSizedFragmentsUnderAPassBundle) {
    if (kt::run({"/usr/bin/python3", "-c", "import scapy.all"}).status != 0) GTEST_SKIP() << "python3-scapy missing";
    auto lines = scapyFragments();
    ASSERT_GE(lines.size(), 5u);
    Bytes datagram = lines[0];
    filt_t* f = filter(1, FILT_ACTION_APPLY, kNet1, kNet1 + 0xFFFF, 2);
    ASSERT_TRUE(f);
    // The request needs the ports, and a fragment cannot wait on the filter:
    // the fragments are joined, then the datagram waits.
    for (size_t i = 1; i < lines.size(); i++) out(lines[i], &eth1, static_cast<uint32_t>(i));
    ASSERT_TRUE(kt::eventually([&] { return f->owner->waiting_count == 1u; }));
    EXPECT_GE(outStat(DS_OUT_FRAGS_CONSUMED), 3u) << "at least four fragments made one datagram";

    unsigned n = ki_inject_count();
    ASSERT_EQ(attach(f, BundleDesc{}), 1);
    auto pieces = left(n, KI_OUT_CONTINUED);
    ASSERT_TRUE(kt::eventually([&] { return (pieces = left(n, KI_OUT_CONTINUED)).size() == 3u; }));
    Bytes payload;
    uint32_t expect = 0;
    for (const auto& p : pieces) {
        ASSERT_GE(p.size(), 20u);
        EXPECT_LE(p.size(), 1500u);
        EXPECT_EQ(csum(p.data(), 20), 0);
        uint16_t field = ki_load_be16(&p[6]);
        EXPECT_EQ((field & 0x1FFFu) * 8u, expect);
        EXPECT_EQ((field & 0x2000u) != 0, expect + p.size() - 20 < datagram.size() - 20);
        expect += static_cast<uint32_t>(p.size()) - 20;
        payload.insert(payload.end(), p.begin() + 20, p.end());
    }
    EXPECT_EQ(payload, Bytes(datagram.begin() + 20, datagram.end())) << "scapy's datagram, cut to the route";
    EXPECT_EQ(outStat(DS_OUT_FRAGS_CREATED), 2u);
    EXPECT_TRUE(released(eth1));
}

TEST_F(Outbound, SuperPacketsAreSegmentedToFitTheTunnelOrAnsweredWhenASegmentCannot) {
    filt_t* f = filter(1, FILT_ACTION_APPLY_DROP, kNet1, kNet1 + 0xFFFF, 0);
    ASSERT_TRUE(f);
    ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    Bytes big = toDst(kNet1 + 1, 3040, kTcp, 0x4000);
    big[32] = 0x50;  // a 20-byte TCP header
    big[10] = big[11] = 0;
    ki_store_be16(&big[10], csum(big.data(), 20));
    auto push = [&](uint16_t mss) {
        unsigned n = ki_inject_count();
        ki_inject_packet_ex(KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, big.data(), static_cast<uint32_t>(big.size()), 0,
                            0x0800, nullptr, &eth1, 1, 0, mss);
        return n;
    };
    unsigned n = push(1000);
    ASSERT_EQ(outcomes(n + 3).size(), n + 3);
    auto esp = left(n, KI_OUT_ROUTED);
    ASSERT_EQ(esp.size(), 3u);
    for (unsigned i = 0; i < 3; i++) {
        Bytes seg = decapsulated(ctx(2), esp[i]);
        ASSERT_EQ(seg.size(), 1040u) << i;
        EXPECT_EQ(Bytes(seg.begin() + 40, seg.end()),
                  Bytes(big.begin() + 40 + 1000 * i, big.begin() + 1040 + 1000 * i));
    }
    EXPECT_EQ(outStat(DS_OUT_FRAGS_CREATED), 2u);
    EXPECT_EQ(outStat(DS_OUT_ENCAPSULATED), 3u);

    // Segments of 1420 bytes cannot fit the 1438 the tunnel leaves: the sender learns it.
    n = push(1420);
    auto o = outcomes(n + 2);
    ASSERT_EQ(o.size(), n + 2);
    Bytes icmp = sent(n);
    ASSERT_GE(icmp.size(), 28u);
    EXPECT_EQ(icmp[20], 3);
    EXPECT_EQ(icmp[21], 4);
    EXPECT_EQ(ki_load_be16(&icmp[26]), 1438u);
    EXPECT_EQ(outStat(DS_OUT_MTU_REQUESTS), 1u);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DOUT_V_ICMP_SENT));
    EXPECT_TRUE(released(eth1));
}

TEST_F(Outbound, FragmentsTheReassemblerRefusesAreErrors) {
    ASSERT_TRUE(filter(1, FILT_ACTION_PASS, kNet1, kNet1 + 0xFFFF, 0));
    EXPECT_EQ(send(toDst(kNet1 + 2, 20 + 13, kUdp, 0x2000)), KI_OUT_DROPPED) << "MF with 13 bytes";
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DOUT_V_REASM_INVALID));
    // The queue remembers what it let through: a copy is a duplicate.
    auto pieces = cut(toDst(kNet1 + 1, 1000), 512);
    EXPECT_EQ(send(pieces[1]), KI_OUT_CONTINUED);
    EXPECT_EQ(send(pieces[1]), KI_OUT_DROPPED);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DOUT_V_REASM_DUPFRAG));
    EXPECT_EQ(outStat(DS_OUT_ERRORS), 2u);
    EXPECT_EQ(send(pieces[0]), KI_OUT_CONTINUED) << "the datagram goes on";
    EXPECT_TRUE(released(eth1));
}

TEST_F(Outbound, TheOuterHeaderOfEachDfModeBehindTheDispatcher) {
    auto dfMode = [](uint32_t m) { return m << SA_F_MODE_SHIFT; };
    const uint32_t modes[] = {SA_DF_COPY, SA_DF_CLEAR, SA_DF_SET};
    for (uint32_t k = 0; k < 3; k++) {
        ASSERT_TRUE(espSaDirs(1 + 2 * k, 2 + 2 * k, kLeader | kTunnel | dfMode(modes[k]), kLeader | kTunnel));
        filt_t* f = filter(1 + k, FILT_ACTION_APPLY_DROP, kNet1 + (k << 16), kNet1 + (k << 16) + 0xFFFF, 0);
        ASSERT_TRUE(f);
        ASSERT_EQ(attach(f, BundleDesc{{1 + 2 * k}, {2 + 2 * k}}), 1);
    }
    struct Case {
        const char* what;
        uint32_t k;
        uint16_t innerDf;
        uint8_t outer6;
    } cases[] = {{"copy, DF", 0, 0x4000, 0x40}, {"copy, no DF", 0, 0, 0},     {"clear, DF", 1, 0x4000, 0},
                 {"clear, no DF", 1, 0, 0},     {"set, DF", 2, 0x4000, 0x40}, {"set, no DF", 2, 0, 0x40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes inner = toDst(kNet1 + (c.k << 16) + 1, 200, kUdp, c.innerDf);
        unsigned n = ki_inject_count();
        ASSERT_EQ(send(inner), KI_OUT_ROUTED);
        Bytes p = sent(n);
        ASSERT_GE(p.size(), 20u);
        EXPECT_EQ(p[6], c.outer6);
        EXPECT_EQ(p[7], 0);
        EXPECT_EQ(p[8], 255);
        EXPECT_EQ(csum(p.data(), 20), 0);
        EXPECT_EQ(decapsulated(ctx(2 + 2 * c.k), p), forwarded(inner)) << "protocol 4 inside, TTL one less";
    }
    EXPECT_TRUE(released(eth1));
}

TEST_F(Outbound, EachEventIsPostedFromItsLogLevelOn) {
    PacketLog log;
    log.open();
    unsigned char global = ksystem_log_level;
    filt_t* pass = filter(1, FILT_ACTION_PASS, kNet1, kNet1 + 0xFFFF);
    filt_t* drop = filter(2, FILT_ACTION_DROP, kNet2, kNet2 + 0xFFFF);
    filt_t* applyPass = filter(3, FILT_ACTION_APPLY_PASS, kNet3, kNet3 + 0xFFFF);
    filt_t* applyDrop = filter(4, FILT_ACTION_APPLY_DROP, kNet4, kNet4 + 0xFFFF);
    filt_t* tunnel = filter(6, FILT_ACTION_APPLY_DROP, kNet6, kNet6 + 0xFFFF);
    ASSERT_TRUE(pass && drop && applyPass && applyDrop && tunnel);
    ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));
    ASSERT_EQ(attach(tunnel, BundleDesc{{1}, {2}}), 1);
    auto of = [](filt_t* f) { return [f](uint8_t l) { f->log_level = l; }; };
    auto globally = [](uint8_t l) { ksystem_log_level = l; };
    auto badVersion = [] {
        Bytes p = toDst(kNet1 + 1);
        p[0] = 0x55;
        return p;
    };
    uint32_t id = 0x100;
    auto invalid = [&id] {
        Bytes p = toDst(kNet1 + 9, 20 + 13, kUdp, 0x2000);
        ki_store_be16(&p[4], static_cast<uint16_t>(id++));  // a queue of its own each time
        p[10] = p[11] = 0;
        ki_store_be16(&p[10], csum(p.data(), 20));
        return p;
    };
    std::vector<LogGate> gates = {
        {"bad header", badVersion, globally, 2, DLO_BAD_HEADER},
        {"bad packet", [] { return toDst(kNet1 + 1, 24); }, globally, 2, DLO_BAD_PKT},
        {"no filter", [] { return toDst(ip4(172, 16, 0, 1)); }, globally, 2, DLO_NO_FLT},
        {"invalid fragment", invalid, globally, 2, DLO_REASM_INVALID},
        {"rule PASS", [] { return toDst(kNet1 + 1); }, of(pass), 3, DLO_FILT_ACTION},
        {"rule DROP", [] { return toDst(kNet2 + 1); }, of(drop), 3, DLO_FILT_ACTION},
        {"APPLY(PASS) in clear", [] { return toDst(kNet3 + 1); }, of(applyPass), 2, DLO_FILT_ACTION},
        {"APPLY(DROP) without a bundle", [] { return toDst(kNet4 + 1); }, of(applyDrop), 2, DLO_FILT_ACTION},
        {"encapsulated", [] { return toDst(kNet6 + 1); }, of(tunnel), 3, DLO_FILT_APPLY},
    };
    expectGates(log, gates, PacketLog::kOut, [&](const Bytes& p) { send(p); });
    ksystem_log_level = global;
    log.close();
    EXPECT_TRUE(released(eth1));
}

TEST_F(Outbound, ProceduresDecideFirstAndAWholeDatagramFilterSeesTheJoinedDatagram) {
    registerTestProcs();
    auto verdict = [](int32_t v) { return "t_v<" + std::to_string(v) + ">"; };
    filt_t* passes = filter(1, FILT_ACTION_DROP, kNet1, kNet1 + 0xFFFF, 2, {verdict(FW_PASS)});
    filt_t* drops = filter(2, FILT_ACTION_PASS, kNet2, kNet2 + 0xFFFF, 2, {verdict(FW_DROP)});
    filt_t* fails = filter(3, FILT_ACTION_PASS, kNet3, kNet3 + 0xFFFF, 2, {verdict(FW_ERROR)});
    filt_t* whole = filter(4, FILT_ACTION_PASS, kNet4, kNet4 + 0xFFFF, 0, {"t_whole<0>"});
    ASSERT_TRUE(passes && drops && fails && whole);
    struct Case {
        const char* what;
        uint32_t dst;
        int outcome;
        uint32_t verdict;
        int counter;
        uint32_t code;
    } cases[] = {
        {"a procedure's pass under a DROP rule", kNet1 + 1, KI_OUT_CONTINUED, DOUT_V_FW_PASS, DS_OUT_PLAIN, 5},
        {"a procedure's drop under a PASS rule", kNet2 + 1, KI_OUT_DROPPED, DOUT_V_FW_DROP, DS_OUT_DROPPED, 4},
        {"a procedure's error", kNet3 + 1, KI_OUT_DROPPED, DOUT_V_FW_ERROR, DS_OUT_ERRORS, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t before = outStat(c.counter);
        EXPECT_EQ(send(toDst(c.dst)), c.outcome);
        EXPECT_EQ(lastVerdict(), c.verdict);
        EXPECT_EQ(outStat(c.counter), before + 1);
        std::lock_guard<std::mutex> l(seen.m);
        EXPECT_EQ(seen.fw.back(), c.code);
    }
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&drops->ctr[FILT_DROP_OUT]), 1);
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&fails->ctr[FILT_DROP_OUT]), 1);

    // The procedure runs once, on the datagram its fragments make; the
    // datagram leaves cut to the route.
    testProcs().calls.clear();
    Bytes datagram = toDst(kNet4 + 1, 3000);
    auto pieces = cut(datagram, 1024);
    unsigned n = ki_inject_count();
    for (unsigned i = 0; i < pieces.size(); i++) out(pieces[pieces.size() - 1 - i], &eth1, 10 + i);
    std::vector<Bytes> passed;
    ASSERT_TRUE(kt::eventually([&] { return (passed = left(n, KI_OUT_CONTINUED)).size() == 3u; }));
    EXPECT_EQ(testProcs().calls.size(), 1u);
    EXPECT_EQ(outStat(DS_OUT_FRAGS_CONSUMED), 2u);
    EXPECT_EQ(outStat(DS_OUT_FRAGS_CREATED), 2u);
    Bytes payload;
    for (const auto& p : passed) {
        EXPECT_LE(p.size(), 1500u);
        payload.insert(payload.end(), p.begin() + 20, p.end());
    }
    EXPECT_EQ(payload, Bytes(datagram.begin() + 20, datagram.end()));
    EXPECT_TRUE(released(eth1));
}

TEST_F(Outbound, TheTunnelsFragmentationBitsDecideBetweenFragmentsOneByOneAndTheJoinedDatagram) {
    struct Case {
        const char* what;
        uint32_t saFlags;
        uint16_t df;
        uint64_t joined;  // fragments consumed
        size_t routed;
    } cases[] = {
        {"DF clear, fragments that fit: one by one", 0, 0, 0, 2},
        {"DF set, one by one allowed", SA_F_FRAG_EACH, 0x4000, 0, 2},
        {"DF set, not allowed: joined", 0, 0x4000, 1, 1},
        {"DF clear, to be fragmented after the tunnel: joined", SA_F_FRAG_AFTER, 0, 1, 1},
    };
    uint32_t k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        k++;
        ASSERT_TRUE(espSaDirs(2 * k - 1, 2 * k, kLeader | kTunnel | c.saFlags, kLeader | kTunnel));
        uint32_t net = ip4(10, 10 + k, 0, 0);
        filt_t* f = filter(k, FILT_ACTION_APPLY_DROP, net, net + 0xFFFF, 0);
        ASSERT_TRUE(f);
        ASSERT_EQ(attach(f, BundleDesc{{2 * k - 1}, {2 * k}}), 1);
        uint64_t consumed = outStat(DS_OUT_FRAGS_CONSUMED);
        auto pieces = cut(toDst(net + 1, 1000, kUdp, c.df), 512);
        unsigned n = ki_inject_count();
        out(pieces[0], &eth1, 1);
        out(pieces[1], &eth1, 2);
        std::vector<Bytes> esp;
        ASSERT_TRUE(kt::eventually([&] { return (esp = left(n, KI_OUT_ROUTED)).size() == c.routed; }));
        EXPECT_EQ(outStat(DS_OUT_FRAGS_CONSUMED), consumed + c.joined);
        for (const auto& p : esp) {
            Bytes inner = decapsulated(ctx(2 * k), p);
            ASSERT_GE(inner.size(), 20u);
            EXPECT_EQ((ki_load_be16(&inner[6]) & 0x3FFFu) != 0, c.joined == 0) << "a fragment inside, or the datagram";
        }
    }

    // A datagram too big with DF: answered, unless DF may be overridden.
    for (uint32_t override : {0u, SA_F_DF_OVERRIDE}) {
        SCOPED_TRACE(override ? "override" : "no override");
        k++;
        ASSERT_TRUE(espSaDirs(2 * k - 1, 2 * k, kLeader | kTunnel | override, kLeader | kTunnel));
        uint32_t net = ip4(10, 10 + k, 0, 0);
        filt_t* f = filter(k, FILT_ACTION_APPLY_DROP, net, net + 0xFFFF, 0);
        ASSERT_TRUE(f);
        ASSERT_EQ(attach(f, BundleDesc{{2 * k - 1}, {2 * k}}), 1);
        uint64_t answers = outStat(DS_OUT_MTU_REQUESTS), created = outStat(DS_OUT_FRAGS_CREATED);
        unsigned n = ki_inject_count();
        out(toDst(net + 1, 1500, kUdp, 0x4000), &eth1, 3);
        std::vector<Bytes> routed;
        ASSERT_TRUE(kt::eventually([&] { return (routed = left(n, KI_OUT_ROUTED)).size() == (override ? 2u : 1u); }));
        EXPECT_EQ(outStat(DS_OUT_MTU_REQUESTS), answers + (override ? 0 : 1));
        EXPECT_EQ(outStat(DS_OUT_FRAGS_CREATED), created + (override ? 1 : 0));
    }
    EXPECT_TRUE(released(eth1));
}

namespace {

// One worker takes the packets in the order they are fed: a fragment fed
// before another is filed first.
class OneWorker : public Outbound {
protected:
    void SetUp() override {
        ASSERT_EQ(pktcore_param_set("threads_mask", "1"), 0);
        Outbound::SetUp();
    }
    void TearDown() override {
        Outbound::TearDown();
        pktcore_params_reset();
    }
};

}  // namespace

TEST_F(OneWorker, AFragmentThatCannotNameItsFilterWaitsForThePortsOfTheFirstOne) {
    // Port 5000 of 10.20/16 passes, every other port there is dropped.
    const uint32_t net = ip4(10, 20, 0, 0);
    ASSERT_TRUE(filter(1, FILT_ACTION_DROP, net, net + 0xFFFF, 0));
    SfiltDesc d(2, FILT_ACTION_PASS);
    d.log = 0;
    d.ranges = {rng(net, net + 0xFFFF, svc(kUdp, 5000), svc(kUdp, 5000)), anyRange()};
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, d));
    auto toPort = [&](uint16_t port, uint32_t total) {
        Bytes p = toDst(net + 1, total);
        ki_store_be16(&p[22], port);
        return p;
    };
    EXPECT_EQ(send(toPort(5000, 100)), KI_OUT_CONTINUED);
    EXPECT_EQ(send(toPort(6000, 100)), KI_OUT_DROPPED);

    for (uint16_t port : {5000, 6000}) {
        SCOPED_TRACE(port);
        auto pieces = cut(toPort(port, 980), 320);
        ASSERT_EQ(pieces.size(), 3u);
        for (Bytes& f : pieces) {
            ki_store_be16(&f[4], port);  // a datagram of its own
            f[10] = f[11] = 0;
            ki_store_be16(&f[10], csum(f.data(), 20));
        }
        unsigned n = ki_inject_count();
        out(pieces[2], &eth1, 1);  // waits: it cannot name its filter
        out(pieces[0], &eth1, 2);
        auto o = outcomes(n + 2);
        ASSERT_EQ(o.size(), n + 2);
        EXPECT_EQ(o[n].second, 2u) << "the first one decides for both: it leaves first, the one that waited after it";
        EXPECT_EQ(o[n + 1].second, 1u);
        EXPECT_EQ(send(pieces[1]), port == 5000 ? KI_OUT_CONTINUED : KI_OUT_DROPPED) << "and for the one after";
        EXPECT_EQ(left(n, port == 5000 ? KI_OUT_CONTINUED : KI_OUT_DROPPED).size(), 3u);
        EXPECT_EQ(lastVerdict(), port == 5000 ? static_cast<uint32_t>(DOUT_V_FILT_PASS)
                                              : static_cast<uint32_t>(DOUT_V_LATER_FRAGMENT));
    }
    EXPECT_EQ(outStat(DS_OUT_FRAGS_CONSUMED), 0u) << "decided on the first fragment, nothing joined";

    // When the first fragment completes what waited, the datagram is joined at once.
    Bytes datagram = toPort(5000, 1000);
    ki_store_be16(&datagram[4], 7);
    datagram[10] = datagram[11] = 0;
    ki_store_be16(&datagram[10], csum(datagram.data(), 20));
    auto two = cut(datagram, 512);
    unsigned n = ki_inject_count();
    out(two[1], &eth1, 3);
    out(two[0], &eth1, 4);
    std::vector<Bytes> passed;
    ASSERT_TRUE(kt::eventually([&] { return (passed = left(n, KI_OUT_CONTINUED)).size() == 1u; }));
    EXPECT_EQ(passed[0], datagram) << "one packet within the route's MTU";
    EXPECT_EQ(outStat(DS_OUT_FRAGS_CONSUMED), 1u);
    EXPECT_TRUE(released(eth1));
}

TEST_F(Outbound, TheIcmpAnswerLeavesRoomForWhatTheProceduresAddAndQuotesThePacketAsCaptured) {
    registerTestProcs();
    filt_t* f = filter(1, FILT_ACTION_APPLY_DROP, kNet1, kNet1 + 0xFFFF, 0, {"t_grow<40>"});
    ASSERT_TRUE(f);
    ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    // 1420 bytes would fit the tunnel's 1438; grown by 40 they do not.
    Bytes p = toDst(kNet1 + 1, 1420, kUdp, 0x4000);
    unsigned n = ki_inject_count();
    out(p, &eth1, 1);
    auto o = outcomes(n + 2);
    ASSERT_EQ(o.size(), n + 2);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DOUT_V_ICMP_SENT));
    Bytes icmp = sent(n);
    ASSERT_GE(icmp.size(), 48u);
    EXPECT_EQ(icmp[20], 3);
    EXPECT_EQ(icmp[21], 4);
    EXPECT_EQ(ki_load_be16(&icmp[26]), 1438u - 40u) << "what fits, less what the procedures add";
    EXPECT_EQ(Bytes(icmp.begin() + 28, icmp.begin() + 48), Bytes(p.begin(), p.begin() + 20))
        << "the header as captured, its length 1420";
    EXPECT_EQ(testProcs().calls, std::vector<std::string>{"t_grow@0"});
    EXPECT_TRUE(released(eth1));
}
