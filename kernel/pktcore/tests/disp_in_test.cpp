// The inbound dispatcher through the capture path: IPsec packets for this
// host taken apart by their SAs and checked against the filter's bundle,
// the verdicts of the plain and IPsec paths with their counters, header
// checks, and path MTU learning from ICMP.
//
// The ESP packets come from the module's own outbound side (the SA pair of
// a case shares its SPI, so what one direction sends the other takes back)
// with the outer addresses swapped, as if the peer had sent them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bundle_fixture.h"
#include "pktcore/disp_in.h"
#include "pktcore/disp_log.h"
#include "pktcore/ipsec.h"
#include "pktcore/niid.h"
#include "test_algs.h"

namespace pt {
Held* g_held;
}

using namespace pt;

namespace {

// What the dispatcher decided, as the test observer hears it.
struct Verdicts {
    std::mutex m;
    std::vector<uint32_t> verdicts, headers;
};
Verdicts* g_verdicts;
void observeIn(const char* event, filt_t*, uint32_t reason) {
    std::lock_guard<std::mutex> l(g_verdicts->m);
    if (std::string(event) == "disp_in_verdict") g_verdicts->verdicts.push_back(reason);
    if (std::string(event) == "disp_in_bad_header") g_verdicts->headers.push_back(reason);
}

constexpr uint32_t kReplay = 1u << SA_F_REPLAY_SHIFT;
constexpr uint32_t kUdp8 = 8u << SA_F_UDP_SHIFT;
const uint32_t kLocal = st::wireAddr(192, 0, 2, 2);

void readdress(Bytes& p, uint32_t src, uint32_t dst) {
    ki_store_be32(&p[12], src);
    ki_store_be32(&p[16], dst);
    p[10] = p[11] = 0;
    ki_store_be16(&p[10], csum(p.data(), (p[0] & 0x0Fu) * 4u));
}

class Inbound : public Encap {
protected:
    Verdicts seen;
    void SetUp() override {
        Encap::SetUp();
        g_verdicts = &seen;
        disp_log_set_observer(observeIn);
        Bytes t = niidTable({{"eth0", 0, {kLocal}}, {"eth1", 0, {}}});
        ASSERT_EQ(niid_update(t.data(), static_cast<uint32_t>(t.size())), 1);
    }
    void TearDown() override {
        disp_log_set_observer(nullptr);
        Encap::TearDown();
        g_verdicts = nullptr;
    }
    // Outbound index o and inbound index i of one ESP SA, both with one SPI.
    bool pair(uint32_t o, uint32_t i, uint32_t spi, uint32_t outFlags, uint32_t inFlags, uint64_t integ = 0,
              uint16_t port = 0, uint64_t ike = 0x100) {
        st::SaSpec s;
        s.ike = ike;
        s.cipher = cipher;
        s.integ = integ ? integ : this->integ;
        s.peer_port = s.local_port = port ? st::wirePort(port) : 0;
        bool ok = true;
        for (bool inbound : {false, true}) {
            s.inbound = inbound;
            s.flags = (2u << SA_F_INTEG_SHIFT) | (inbound ? inFlags : outFlags);
            s.window = inbound && (s.flags & SA_F_REPLAY_MASK) ? 64 : 0;
            s.idx = inbound ? i : o;
            s.spi = st::wireSpi(spi);
            Bytes r = s.request();
            ok = ok && mrv_sadb_add_sa(r.data(), static_cast<uint32_t>(r.size())) == 1;
        }
        return ok;
    }
    // A static filter for remote addresses lo to hi.
    filt_t* filter(uint32_t handle, uint8_t action, uint32_t lo, uint32_t hi, uint8_t level = 0, uint32_t flags = 0) {
        SfiltDesc d(handle, action);
        d.log = level;
        d.flags = flags;
        d.name = "f" + std::to_string(handle);
        d.ranges = {rng(lo, hi, 0, 0xFFFFFFFFu), anyRange()};
        if (!loadStatic(FILT_KIND_ORDINARY, d)) return nullptr;
        uint32_t h[2] = {handle, 0};
        filt_t* f = sfilt_find_by_handle(h, 0);
        filt_put(f);
        return f;
    }
    // The packet the outbound side protects, as the peer would send it back.
    Bytes fromPeer(const Bytes& inner) {
        unsigned n = ki_inject_count();
        out(inner, &eth1, 500 + n);
        auto o = outcomes(n + 1);
        if (o.size() < n + 1 || o[n].first != KI_OUT_ROUTED) {
            ADD_FAILURE() << "the outbound side did not protect the packet";
            return {};
        }
        Bytes p = sent(n);
        readdress(p, ip4(192, 0, 2, 1), ip4(192, 0, 2, 2));
        return p;
    }
    // Feeds a packet on eth0: its outcome's kind, and the bytes of a passed one.
    int receive(const Bytes& p, Bytes* passed = nullptr) {
        unsigned n = ki_inject_count();
        in(p, &eth0, 900 + n);
        auto o = outcomes(n + 1);
        if (o.size() < n + 1) return -1;
        if (passed) *passed = sent(n);
        return o[n].first;
    }
    static uint64_t inStat(int which) { return outStat(DS_OUT_COUNT + which); }
    // Feeds fragments on eth0; the bytes of the packet that passed once the
    // datagram was done (empty when none did).
    Bytes datagram(const std::vector<Bytes>& pieces) {
        unsigned n = ki_inject_count();
        for (const auto& p : pieces) in(p, &eth0, 700 + n);
        Bytes got;
        kt::eventually([&] {
            for (unsigned i = n; i < ki_inject_count(); i++)
                if (ki_inject_outcome(i)->kind == KI_OUT_CONTINUED) {
                    got = sent(i);
                    return true;
                }
            return false;
        });
        return got;
    }
    uint32_t lastVerdict() {
        std::lock_guard<std::mutex> l(seen.m);
        return seen.verdicts.empty() ? 0xFFFFFFFFu : seen.verdicts.back();
    }
    static Bytes withInner(uint32_t src, uint32_t dst, uint8_t proto = kTcp) {
        Bytes p = ipPacket(100, proto);
        readdress(p, src, dst);
        return p;
    }
    // An ESP packet from the peer with an SPI and any payload.
    static Bytes rawEsp(uint32_t spi, uint32_t dst = ip4(192, 0, 2, 2)) {
        Bytes p = ipPacket(100, 50);
        ki_store_be32(&p[20], spi);
        ki_store_be32(&p[24], 1);
        readdress(p, ip4(192, 0, 2, 1), dst);
        return p;
    }
};

// The inner packet of the peer: the one the outbound side sent, TTL one less.
Bytes afterTunnel(Bytes p) {
    p[8]--;
    p[10] = p[11] = 0;
    ki_store_be16(&p[10], csum(p.data(), 20));
    return p;
}

}  // namespace

TEST_F(Inbound, ATunnelledPacketIsTakenApartCheckedAgainstItsBundleAndPassedOnceOnly) {
    ASSERT_TRUE(pair(1, 2, 0x3001, kLeader | kTunnel, kLeader | kTunnel | kReplay));
    filt_t* f = filter(1, FILT_ACTION_APPLY_DROP, ip4(10, 0, 0, 0), ip4(10, 0, 255, 255));
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    int32_t refs = KI_ATOMIC_GET(&ctx(2)->c.refs);
    Bytes inner = ipPacket(100, kTcp);
    Bytes esp = fromPeer(inner);
    ASSERT_FALSE(esp.empty());
    Bytes passed;
    ASSERT_EQ(receive(esp, &passed), KI_OUT_CONTINUED);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DIN_V_FILT_PASS));
    EXPECT_EQ(passed, afterTunnel(inner)) << "the stack gets the inner packet";
    EXPECT_EQ(inStat(DS_IN_DECAPSULATED), 1u);
    EXPECT_EQ(inStat(DS_IN_PLAIN), 0u) << "not a plain packet";
    EXPECT_EQ(_ki_atomic64_get(ctx(2)->d.in.stats[SA_IN_STAT_PACKETS]), 1);
    EXPECT_EQ(_ki_atomic64_get(ctx(2)->d.in.stats[1]), 120)
        << "what the SA gave back: the tunnel header and the packet";
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f->ctr[FILT_PKT_IN]), 1);
    EXPECT_TRUE(released(eth0));
    EXPECT_TRUE(kt::eventually([&] { return KI_ATOMIC_GET(&ctx(2)->c.refs) == refs; }))
        << "the packet's slot reference went with it";

    // The same packet again is a replay.
    EXPECT_EQ(receive(esp), KI_OUT_DROPPED);
    EXPECT_EQ(inStat(DS_IN_REPLAY_FAILURES), 1u);
    EXPECT_EQ(_ki_atomic64_get(ctx(2)->d.in.stats[4]), 1);
    EXPECT_EQ(inStat(DS_IN_DECAPSULATED), 1u);
    // A later one passes again.
    ASSERT_EQ(receive(fromPeer(inner)), KI_OUT_CONTINUED);
    EXPECT_EQ(inStat(DS_IN_DECAPSULATED), 2u);
}

// A replayed packet's event carries the last accepted number first and the
// packet's own number second, as the daemon's text reads them.
TEST_F(Inbound, AReplayEventNamesTheWindowTopThenThePacketsNumber) {
    PacketLog log;
    log.open();
    ASSERT_TRUE(pair(1, 2, 0x3001, kLeader | kTunnel, kLeader | kTunnel | kReplay));
    filt_t* f = filter(1, FILT_ACTION_APPLY_DROP, ip4(10, 0, 0, 0), ip4(10, 0, 255, 255));
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    std::vector<Bytes> esp;
    for (int i = 0; i < 3; i++) {
        esp.push_back(fromPeer(ipPacket(100, kTcp)));
        ASSERT_EQ(receive(esp.back()), KI_OUT_CONTINUED) << i;
    }
    log.events();
    ctx(2)->log = 1;
    EXPECT_EQ(receive(esp[0]), KI_OUT_DROPPED);
    ctx(2)->log = 0;
    const uint32_t top = ipsec_ctx_window_top(ctx(2));
    std::vector<Bytes> replays;
    while (kdev_ioctl(log.r, KAPI_IOCTL_TOP_SIZE, 0) > 0) {
        Bytes b(70000);
        long n = kdev_read(log.r, b.data(), b.size());
        if (n < 4) break;
        if (ki_load_le32(b.data()) == (PacketLog::kIn | static_cast<uint32_t>(DLI_IPSEC_REPLAY_FAILURE) << 16))
            replays.emplace_back(b.begin() + 4, b.begin() + n);
    }
    log.close();
    ASSERT_EQ(replays.size(), 1u);
    ASSERT_GE(replays[0].size(), 32u);
    const uint8_t* values = replays[0].data() + 24;  // behind the SA's identity and SPI
    ASSERT_GE(top, 3u);
    EXPECT_EQ(ki_load_le32(values), top) << "the window's top";
    EXPECT_EQ(ki_load_le32(values + 4), 1u) << "the replayed packet's number";
}

TEST_F(Inbound, AnAlteredPacketFailsItsIntegrityCheck) {
    uint64_t mac = st::TestAlgs::get().openMac(Bytes(32, 0x5C));
    ASSERT_NE(mac, 0u);
    ASSERT_TRUE(pair(1, 2, 0x3001, kLeader | kTunnel, kLeader | kTunnel, mac));
    filt_t* f = filter(1, FILT_ACTION_APPLY_DROP, ip4(10, 0, 0, 0), ip4(10, 0, 255, 255));
    ASSERT_EQ(attach(f, BundleDesc{{1}, {2}}), 1);
    Bytes good = fromPeer(ipPacket(100, kTcp));
    ASSERT_FALSE(good.empty());
    Bytes bad = good;
    bad[60] ^= 1;
    EXPECT_EQ(receive(bad), KI_OUT_DROPPED);
    EXPECT_EQ(inStat(DS_IN_AUTH_FAILURES), 1u);
    EXPECT_EQ(_ki_atomic64_get(ctx(2)->d.in.stats[3]), 1);
    EXPECT_EQ(receive(good), KI_OUT_CONTINUED) << "the SA is still there";
    EXPECT_TRUE(released(eth0));
}

TEST_F(Inbound, VerdictsOfTheIpsecAndPlainPaths) {
    // Filter 1 protects 10.0/16 with SA 2, filter 2 10.9/16 with SA 4 (ESP in
    // UDP, form 8), filter 3 passes 10.5/16 plainly. SA 6 leads no group.
    ASSERT_TRUE(pair(1, 2, 0x3001, kLeader | kTunnel, kLeader | kTunnel));
    ASSERT_TRUE(pair(3, 4, 0x3003, kLeader | kTunnel | kUdp8, kLeader | kTunnel | kUdp8, 0, 4500));
    ASSERT_TRUE(pair(5, 6, 0x3005, kLeader | kTunnel, kTunnel));
    filt_t* f1 = filter(1, FILT_ACTION_APPLY_DROP, ip4(10, 0, 0, 0), ip4(10, 0, 255, 255));
    filt_t* f2 = filter(2, FILT_ACTION_APPLY_DROP, ip4(10, 9, 0, 0), ip4(10, 9, 255, 255));
    filt_t* f3 = filter(3, FILT_ACTION_PASS, ip4(10, 5, 0, 0), ip4(10, 5, 255, 255));
    filt_t* f4 = filter(4, FILT_ACTION_APPLY_PASS, ip4(10, 6, 0, 0), ip4(10, 6, 255, 255));
    ASSERT_TRUE(f1 && f2 && f3 && f4);
    ASSERT_EQ(attach(f1, BundleDesc{{1}, {2}}), 1);
    ASSERT_EQ(attach(f2, BundleDesc{{3}, {4}}), 1);

    // ESP in UDP to port 4500 carrying SA 2's SPI (an SA without UDP).
    Bytes espUdp = fromPeer(withInner(ip4(10, 9, 0, 1), ip4(10, 9, 0, 2)));
    ASSERT_GE(espUdp.size(), 32u);
    Bytes wrongUdp = espUdp;
    ki_store_be32(&wrongUdp[28], 0x3001);
    // SA 4's packet without its UDP header.
    Bytes bareEsp(espUdp.begin() + 8, espUdp.end());
    std::copy(espUdp.begin(), espUdp.begin() + 20, bareEsp.begin());
    bareEsp[9] = 50;
    ki_store_be16(&bareEsp[2], static_cast<uint16_t>(bareEsp.size()));
    readdress(bareEsp, ip4(192, 0, 2, 1), ip4(192, 0, 2, 2));
    Bytes trailing = withInner(ip4(10, 5, 0, 1), ip4(10, 0, 0, 2), kUdp);
    trailing.resize(trailing.size() + 10, 0xEE);

    struct Case {
        const char* what;
        Bytes packet;
        int outcome;
        uint32_t verdict;
        int counter;
    } cases[] = {
        {"an inner packet of its bundle", fromPeer(ipPacket(100, kTcp)), KI_OUT_CONTINUED, DIN_V_FILT_PASS,
         DS_IN_DECAPSULATED},
        {"ESP in UDP for its form-8 SA", espUdp, KI_OUT_CONTINUED, DIN_V_FILT_PASS, DS_IN_DECAPSULATED},
        {"plain ESP for a form-8 SA is accepted too", bareEsp, KI_OUT_CONTINUED, DIN_V_FILT_PASS, DS_IN_DECAPSULATED},
        {"ESP in UDP for an SA without UDP", wrongUdp, KI_OUT_DROPPED, DIN_V_BAD_ESP_UDP, DS_IN_DROPPED},
        {"an unknown SPI", rawEsp(0x7777), KI_OUT_DROPPED, DIN_V_SA_NOT_FOUND, DS_IN_DROPPED},
        {"an unknown SPI to a multicast group is still IPsec for this host", rawEsp(0x7777, ip4(224, 0, 0, 5)),
         KI_OUT_DROPPED, DIN_V_SA_NOT_FOUND, DS_IN_DROPPED},
        {"ESP passing through is looked up as any packet", rawEsp(0x3001, ip4(192, 0, 2, 9)), KI_OUT_DROPPED,
         DIN_V_NO_FILTER, DS_IN_DROPPED},
        {"an SA that leads no group", rawEsp(0x3005), KI_OUT_DROPPED, DIN_V_NOT_LEADER, DS_IN_DROPPED},
        {"ESP too short for its SPI", ipPacket(22, 50), KI_OUT_DROPPED, DIN_V_NO_FILTER, DS_IN_DROPPED},
        {"a plain packet under an applying filter", ipPacket(100, kTcp), KI_OUT_DROPPED, DIN_V_PLAIN_UNDER_APPLY,
         DS_IN_DROPPED},
        {"a decapsulated packet under a pass filter", fromPeer(withInner(ip4(10, 5, 0, 1), ip4(10, 0, 0, 2))),
         KI_OUT_DROPPED, DIN_V_WRONG_IPSEC, DS_IN_DROPPED},
        {"a decapsulated packet of another filter's bundle", fromPeer(withInner(ip4(10, 9, 0, 1), ip4(10, 0, 0, 2))),
         KI_OUT_DROPPED, DIN_V_WRONG_BUNDLE, DS_IN_DROPPED},
        {"a plain packet with bytes behind its total length is cut and passed", trailing, KI_OUT_CONTINUED,
         DIN_V_FILT_PASS, DS_IN_PLAIN},
        {"a plain packet under APPLY(PASS)", withInner(ip4(10, 6, 0, 1), ip4(10, 0, 0, 2)), KI_OUT_CONTINUED,
         DIN_V_APPLY_PASS_PLAIN, DS_IN_PLAIN},
        {"no filter", withInner(ip4(172, 16, 0, 1), ip4(10, 0, 0, 2)), KI_OUT_DROPPED, DIN_V_NO_FILTER, DS_IN_DROPPED},
    };
    // The ESP packet that is too short to name its SPI has to be addressed to this host.
    readdress(cases[8].packet, ip4(192, 0, 2, 1), ip4(192, 0, 2, 2));
    cases[8].verdict = DIN_V_CANT_GET_SPI;
    cases[8].counter = DS_IN_ERRORS;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.packet.empty());
        uint64_t before = inStat(c.counter);
        Bytes passed;
        EXPECT_EQ(receive(c.packet, &passed), c.outcome);
        EXPECT_EQ(lastVerdict(), c.verdict);
        EXPECT_GT(inStat(c.counter), before);
        if (c.packet == trailing) {
            EXPECT_EQ(passed, Bytes(trailing.begin(), trailing.end() - 10));
        }
    }
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f3->ctr[FILT_DROP_IN]), 1) << "the wrong-IPsec drop is the filter's";
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f2->ctr[FILT_PKT_IN]), 3);
    EXPECT_TRUE(released(eth0));
}

// (The header checksum is the stack's: the capture hook sees packets it verified.)
TEST_F(Inbound, BadHeadersAreErrorsWithTheirReason) {
    Bytes v5 = ipPacket(60, kUdp);
    v5[0] = 0x55;
    Bytes shortIhl = ipPacket(60, kUdp);
    shortIhl[0] = 0x44;
    Bytes underHeader = ipPacket(60, kUdp);
    ki_store_be16(&underHeader[2], 19);
    Bytes cut = ipPacket(60, kUdp);
    ki_store_be16(&cut[2], 80);
    cut[10] = cut[11] = 0;
    ki_store_be16(&cut[10], csum(cut.data(), 20));
    struct Case {
        const char* what;
        Bytes packet;
        uint32_t reason;
    } cases[] = {{"version 5", v5, 13},
                 {"a header of 16 bytes", shortIhl, 14},
                 {"a total length below the header", underHeader, 15},
                 {"fewer bytes than the total length", cut, 18}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t errors = inStat(DS_IN_ERRORS);
        EXPECT_EQ(receive(c.packet), KI_OUT_DROPPED);
        std::lock_guard<std::mutex> l(seen.m);
        ASSERT_FALSE(seen.headers.empty());
        EXPECT_EQ(seen.headers.back(), c.reason);
        EXPECT_EQ(inStat(DS_IN_ERRORS), errors + 1);
    }
    EXPECT_EQ(inStat(DS_IN_PACKETS), 4u);
    EXPECT_TRUE(released(eth0));
}

TEST_F(Inbound, FragmentationNeededToThisHostTeachesTheSaItsPathMtuFrom576On) {
    ASSERT_TRUE(pair(1, 2, 0x3001, kLeader | kTunnel, kLeader | kTunnel));
    filt_t* f1 = filter(1, FILT_ACTION_APPLY_DROP, ip4(10, 0, 0, 0), ip4(10, 0, 255, 255));
    ASSERT_TRUE(filter(3, FILT_ACTION_PASS, ip4(10, 5, 0, 0), ip4(10, 5, 255, 255)));
    ASSERT_EQ(attach(f1, BundleDesc{{1}, {2}}), 1);
    // What this host sent, quoted by a router of 10.5/16.
    unsigned n = ki_inject_count();
    out(ipPacket(100, kTcp), &eth1, 1);
    ASSERT_EQ(outcomes(n + 1).size(), n + 1);
    Bytes sentEsp = sent(n);
    auto icmp = [&](uint16_t mtu) {
        Bytes p = ipPacket(20 + 8 + 20 + 16, 1);
        readdress(p, ip4(10, 5, 0, 9), ip4(192, 0, 2, 2));
        p[20] = 3;
        p[21] = 4;
        ki_store_be16(&p[26], mtu);
        std::copy(sentEsp.begin(), sentEsp.begin() + 36, p.begin() + 28);
        p[22] = p[23] = 0;
        ki_store_be16(&p[22], csum(&p[20], p.size() - 20));
        return p;
    };
    EXPECT_EQ(receive(icmp(575)), KI_OUT_DROPPED);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DIN_V_BAD_PKT));
    EXPECT_EQ(KI_ATOMIC_GET(&ctx(1)->d.out.pmtu), 0);
    Bytes wrongSum = icmp(1400);
    wrongSum[30] ^= 1;
    EXPECT_EQ(receive(wrongSum), KI_OUT_DROPPED);
    EXPECT_EQ(KI_ATOMIC_GET(&ctx(1)->d.out.pmtu), 0) << "a message with a wrong checksum teaches nothing";
    EXPECT_EQ(receive(icmp(576)), KI_OUT_CONTINUED) << "then filtered like any ICMP packet";
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DIN_V_FILT_PASS));
    EXPECT_EQ(KI_ATOMIC_GET(&ctx(1)->d.out.pmtu), 576);
    EXPECT_TRUE(released(eth0));
}

TEST_F(Inbound, TwoLayersAreRemovedOutsideInAndMatchTheirBundle) {
    // A transport SA (its own negotiation) inside a tunnel SA: the packet
    // meets the tunnel first, then the transport SA addressed to this host.
    ASSERT_TRUE(pair(1, 2, 0x3001, kLeader, kLeader));
    ASSERT_TRUE(pair(3, 4, 0x3003, kLeader | kTunnel, kLeader | kTunnel, 0, 0, 0x200));
    filt_t* f = filter(1, FILT_ACTION_APPLY_DROP, 0, 0xFFFFFFFFu);
    ASSERT_EQ(attach(f, BundleDesc{{1, 3}, {2, 4}}), 1);
    Bytes inner = withInner(ip4(10, 0, 0, 1), ip4(192, 0, 2, 2));
    Bytes esp = fromPeer(inner);
    ASSERT_FALSE(esp.empty());
    ASSERT_EQ(ki_load_be32(&esp[20]), 0x3003u) << "the tunnel SA outside";
    Bytes passed;
    EXPECT_EQ(receive(esp, &passed), KI_OUT_CONTINUED);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DIN_V_FILT_PASS));
    ASSERT_GE(passed.size(), 20u);
    EXPECT_EQ(passed[9], kTcp) << "both layers are gone";
    EXPECT_EQ(Bytes(passed.begin() + 20, passed.end()), Bytes(inner.begin() + 20, inner.end()));
    EXPECT_EQ(inStat(DS_IN_DECAPSULATED), 1u) << "one packet, counted at its first SA";
    EXPECT_EQ(_ki_atomic64_get(ctx(2)->d.in.stats[SA_IN_STAT_PACKETS]), 1);
    EXPECT_EQ(_ki_atomic64_get(ctx(4)->d.in.stats[SA_IN_STAT_PACKETS]), 1);

    // The tunnel layer alone is not the bundle.
    filt_t* g = filter(2, FILT_ACTION_APPLY_DROP, ip4(10, 7, 0, 0), ip4(10, 7, 255, 255));
    ASSERT_EQ(attach(g, BundleDesc{{3}, {4}}), 1);
    Bytes tunnelOnly = fromPeer(withInner(ip4(10, 0, 0, 1), ip4(10, 7, 0, 2)));
    ASSERT_EQ(ki_load_be32(&tunnelOnly[20]), 0x3003u);
    EXPECT_EQ(receive(tunnelOnly), KI_OUT_DROPPED);
    EXPECT_EQ(lastVerdict(), static_cast<uint32_t>(DIN_V_WRONG_BUNDLE)) << "the inner packet is filter 1's";
    EXPECT_TRUE(released(eth0));
}

namespace {

// The two fragments of an IPv4 packet (20-byte header), cut at payload byte at (a multiple of 8).
std::vector<Bytes> fragments(const Bytes& p, uint32_t at) {
    Bytes a(p.begin(), p.begin() + 20 + at), b(p.begin(), p.begin() + 20);
    b.insert(b.end(), p.begin() + 20 + at, p.end());
    uint16_t field = ki_load_be16(&p[6]) & 0xC000u;
    ki_store_be16(&a[6], field | 0x2000u);
    ki_store_be16(&b[6], static_cast<uint16_t>(field | at / 8));
    for (Bytes* f : {&a, &b}) {
        ki_store_be16(&(*f)[2], static_cast<uint16_t>(f->size()));
        (*f)[10] = (*f)[11] = 0;
        ki_store_be16(&(*f)[10], csum(f->data(), 20));
    }
    return {a, b};
}

}  // namespace

TEST_F(Inbound, FragmentsAreDecidedAloneWhereTheFilterAllowsAndReassembledForIpsec) {
    ASSERT_TRUE(pair(1, 2, 0x3001, kLeader | kTunnel, kLeader | kTunnel));
    filt_t* f1 = filter(1, FILT_ACTION_APPLY_DROP, ip4(10, 0, 0, 0), ip4(10, 0, 255, 255));
    ASSERT_TRUE(filter(3, FILT_ACTION_PASS, ip4(10, 5, 0, 0), ip4(10, 5, 255, 255)));
    ASSERT_EQ(attach(f1, BundleDesc{{1}, {2}}), 1);

    // Plain fragments under a pass filter without port rules go one by one, out of order.
    auto plain = fragments(withInner(ip4(10, 5, 0, 1), ip4(10, 0, 0, 2), kUdp), 40);
    EXPECT_EQ(receive(plain[1]), KI_OUT_CONTINUED);
    EXPECT_EQ(receive(plain[0]), KI_OUT_CONTINUED);
    EXPECT_EQ(inStat(DS_IN_FRAGS_CONSUMED), 0u) << "nothing was reassembled";

    // An ESP packet to this host in two fragments, the last one first:
    // reassembled, then taken apart. A fragment the queue holds has no
    // outcome of its own until its datagram is done.
    Bytes inner = ipPacket(100, kTcp);
    auto esp = fragments(fromPeer(inner), 64);
    EXPECT_EQ(datagram({esp[1], esp[0]}), afterTunnel(inner)) << "the datagram's inner packet";
    EXPECT_EQ(inStat(DS_IN_FRAGS_CONSUMED), 1u);
    EXPECT_EQ(inStat(DS_IN_DECAPSULATED), 1u);

    // A datagram the outbound side cut before protecting each piece: the
    // inner fragments are joined after their layers came off.
    Bytes big = ipPacket(1500, kUdp);
    unsigned n = ki_inject_count();
    out(big, &eth1, 77);
    ASSERT_EQ(outcomes(n + 2).size(), n + 2);
    Bytes one = sent(n), two = sent(n + 1);
    readdress(one, ip4(192, 0, 2, 1), ip4(192, 0, 2, 2));
    readdress(two, ip4(192, 0, 2, 1), ip4(192, 0, 2, 2));
    EXPECT_EQ(datagram({two, one}), afterTunnel(big)) << "the whole datagram";
    EXPECT_EQ(inStat(DS_IN_FRAGS_CONSUMED), 2u);
    EXPECT_EQ(inStat(DS_IN_DECAPSULATED), 3u);

    // A duplicate fragment while the queue gathers is dropped at once.
    auto again = fragments(fromPeer(inner), 64);
    n = ki_inject_count();
    in(again[1], &eth0, 1);
    in(again[1], &eth0, 2);
    auto o = outcomes(n + 1);
    ASSERT_EQ(o.size(), n + 1);
    EXPECT_EQ(o[n].first, KI_OUT_DROPPED);
    EXPECT_EQ(lastVerdict(), 21u);
    EXPECT_EQ(datagram({again[0]}), afterTunnel(inner)) << "the queue goes on";
    EXPECT_TRUE(released(eth0));
}

namespace {

// A TCP segment from 10.5.0.1 with the flags byte; 20-byte TCP header.
Bytes tcpSegment(uint8_t flags, uint32_t total = 100) {
    Bytes p = ipPacket(total, kTcp);
    readdress(p, ip4(10, 5, 0, 1), ip4(10, 0, 0, 2));
    if (total >= 34) {
        p[32] = 0x50;
        p[33] = flags;
    }
    return p;
}

}  // namespace

TEST_F(Inbound, AFilterRefusingTcpDropsConnectionAttemptsAloneAlsoWhenTheyComeInFragments) {
    filt_t* f = filter(3, FILT_ACTION_PASS, ip4(10, 5, 0, 0), ip4(10, 5, 255, 255), 2, FILT_F_REFUSE_TCP);
    ASSERT_TRUE(f);
    struct Case {
        const char* what;
        Bytes packet;
        int outcome;
        uint32_t verdict;
        int counter;
    } cases[] = {
        {"SYN", tcpSegment(0x02), KI_OUT_DROPPED, DIN_V_TCP_SYN, DS_IN_DROPPED},
        {"SYN with other flags but ACK", tcpSegment(0x02 | 0x08 | 0x01), KI_OUT_DROPPED, DIN_V_TCP_SYN, DS_IN_DROPPED},
        {"SYN-ACK", tcpSegment(0x12), KI_OUT_CONTINUED, DIN_V_FILT_PASS, DS_IN_PLAIN},
        {"ACK", tcpSegment(0x10), KI_OUT_CONTINUED, DIN_V_FILT_PASS, DS_IN_PLAIN},
        {"a segment too short for its flags", tcpSegment(0x02, 20 + 13), KI_OUT_DROPPED, DIN_V_BAD_PKT, DS_IN_ERRORS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t before = inStat(c.counter);
        EXPECT_EQ(receive(c.packet), c.outcome);
        EXPECT_EQ(lastVerdict(), c.verdict);
        EXPECT_EQ(inStat(c.counter), before + 1);
    }
    EXPECT_EQ(KI_ATOMIC64_CELL_GET(&f->ctr[FILT_DROP_IN]), 2) << "the refused attempts are the filter's drops";

    // A first fragment with 8 TCP bytes cannot show the flags: the datagram
    // is held until it is whole, then judged like a whole segment.
    auto syn = fragments(tcpSegment(0x02), 8);
    unsigned n = ki_inject_count();
    in(syn[0], &eth0, 1);
    in(syn[1], &eth0, 2);
    EXPECT_TRUE(kt::eventually([&] { return lastVerdict() == static_cast<uint32_t>(DIN_V_TCP_SYN); }));
    auto o = outcomes(n + 2);  // the datagram and the emptied record of the other fragment
    ASSERT_EQ(o.size(), n + 2);
    EXPECT_EQ(o[n].first, KI_OUT_DROPPED);
    EXPECT_EQ(o[n + 1].first, KI_OUT_DROPPED);
    EXPECT_EQ(datagram(fragments(tcpSegment(0x12), 8)), tcpSegment(0x12)) << "a fragmented SYN-ACK passes whole";
    EXPECT_EQ(inStat(DS_IN_FRAGS_CONSUMED), 2u);

    // A filter without the flag lets connection attempts through.
    filt_t* g = filter(4, FILT_ACTION_PASS, ip4(10, 6, 0, 0), ip4(10, 6, 255, 255), 2);
    ASSERT_TRUE(g);
    Bytes other = tcpSegment(0x02);
    readdress(other, ip4(10, 6, 0, 1), ip4(10, 0, 0, 2));
    EXPECT_EQ(receive(other), KI_OUT_CONTINUED);
    EXPECT_TRUE(released(eth0));
}

TEST_F(Inbound, EachEventIsPostedFromItsLogLevelOn) {
    PacketLog log;
    log.open();
    unsigned char global = ksystem_log_level;
    ASSERT_TRUE(pair(1, 2, 0x3001, kLeader | kTunnel, kLeader | kTunnel));
    ASSERT_TRUE(pair(5, 6, 0x3005, kLeader | kTunnel, kTunnel));
    filt_t* apply = filter(1, FILT_ACTION_APPLY_DROP, ip4(10, 0, 0, 0), ip4(10, 0, 255, 255));
    filt_t* pass = filter(3, FILT_ACTION_PASS, ip4(10, 5, 0, 0), ip4(10, 5, 255, 255), 0, FILT_F_REFUSE_TCP);
    ASSERT_TRUE(apply && pass);
    ASSERT_EQ(attach(apply, BundleDesc{{1}, {2}}), 1);
    auto of = [](filt_t* f) { return [f](uint8_t l) { f->log_level = l; }; };
    auto globally = [](uint8_t l) { ksystem_log_level = l; };
    auto sa = [](uint32_t i) { return [i](uint8_t l) { ctx(i)->log = l; }; };
    auto syn = [] {
        Bytes p = withInner(ip4(10, 5, 0, 1), ip4(10, 0, 0, 2));
        p[32] = 0x50;
        p[33] = 0x02;
        return p;
    };
    auto badVersion = [] {
        Bytes p = ipPacket(60, kUdp);
        p[0] = 0x55;
        return p;
    };
    std::vector<LogGate> gates = {
        {"bad header", badVersion, globally, 2, DLI_BAD_HEADER},
        {"no filter", [] { return withInner(ip4(172, 16, 0, 1), ip4(10, 0, 0, 2)); }, globally, 2, DLI_NO_FLT},
        {"unknown SPI", [] { return rawEsp(0x7777); }, globally, 2, DLI_SA_NOT_FOUND},
        {"an SA that leads no group", [] { return rawEsp(0x3005); }, sa(6), 2, DLI_NOT_LEADER},
        {"a plain packet under APPLY", [] { return ipPacket(100, kTcp); }, of(apply), 2, DLI_FILT_ACTION},
        {"rule PASS", [] { return withInner(ip4(10, 5, 0, 1), ip4(10, 0, 0, 2), kUdp); }, of(pass), 3, DLI_FILT_ACTION},
        {"a refused connection attempt", syn, of(pass), 2, DLI_TCP_SYN},
        {"a decapsulated packet under PASS", [&] { return fromPeer(withInner(ip4(10, 5, 0, 1), ip4(10, 0, 0, 2))); },
         of(pass), 2, DLI_WRONG_IPSEC},
        {"decapsulated and passed", [&] { return fromPeer(ipPacket(100, kTcp)); }, of(apply), 3, DLI_FILT_APPLY},
    };
    expectGates(log, gates, PacketLog::kIn, [&](const Bytes& p) { receive(p); });
    ksystem_log_level = global;
    log.close();
    EXPECT_TRUE(released(eth0));
}
