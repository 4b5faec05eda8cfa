// The IPv4 reassembler: result codes, trimming, the leading-byte states, the
// memory budget, expiry by the timer, the three ways of finishing a queue,
// and datagrams rebuilt from fragments that scapy cut (overlapping, out of
// order) compared with the datagram scapy started from.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kt/support.h"
#include "packets.h"

extern "C" {
#include "ki/ki_byteorder.h"
#include "pktcore/pcap.h"
#include "pktcore/pcap_data.h"
#include "pktcore/reasm.h"
#include "pktcore/subsystems.h"
int pcap_create_caches(int arp);
}

namespace {

using pt::Bytes;

constexpr uint8_t kTcp = 6, kEsp = 50;

struct Seen {
    int killed = 0;
    int dropped = 0;  // data buffers handed to the drop callback
};
Seen g_seen;

void onKilled(void*) { g_seen.killed++; }
void onDrop(pcap_data_t* chain) {
    for (pcap_data_t* b = chain; b; b = _pcap_get_next_data(b)) g_seen.dropped++;
    _pcap_free_chain(chain);
}

Bytes fragmentBytes(uint16_t id, uint8_t proto, uint32_t off, uint32_t len, bool mf) {
    Bytes p = pt::ipPacket(20 + len, proto, 20, static_cast<uint16_t>((mf ? 0x2000 : 0) | off / 8));
    ki_store_be16(&p[4], id);
    // Payload byte i of the datagram is (i * 7) & 0xFF, wherever it lies.
    for (uint32_t i = 0; i < len; i++) p[20 + i] = static_cast<uint8_t>((off + i) * 7);
    p[10] = p[11] = 0;
    ki_store_be16(&p[10], pt::csum(p.data(), 20));
    return p;
}

pcap_head_t* record(const Bytes& ip, bool inbound = true) {
    pcap_data_t* b = ki_alloc_skb(64 + ip.size() + 16, 1);
    ki_skb_reserve(b, 64);
    memcpy(ki_skb_put(b, static_cast<uint32_t>(ip.size())), ip.data(), ip.size());
    ki_skb_reset_network_header(b);
    uint8_t flags = inbound ? PCAP_F_INBOUND : 0;
    void* rec = pcap_alloc_record(flags);
    pcap_capture_t* cap = pcap_wrap_init_packet(rec, flags, b, PCAP_ACTION_CAPTURE);
    cap->in_dev = nullptr;  // the hooks set it; these records come from no device
    cap->okfn = nullptr;
    return pcap_head_of_capture(cap);
}

Bytes packetBytes(const pcap_data_t* p) {
    Bytes v(_pcap_packet_size(p));
    _pcap_copy_bits(p, 0, v.data(), static_cast<uint32_t>(v.size()));
    return v;
}

pcap_data_t*& buf(pcap_head_t* h) { return pcap_capture_of_head(h)->buf; }

class Reasm : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = {};
        ASSERT_TRUE(pcap_create_caches(0));
    }
    void TearDown() override {
        if (started) reassembler_fini(&r);
        free_packet_caches();
    }
    void start(uint32_t leading, uint32_t limit = REASM_DISP_BUDGET_BYTES,
               uint32_t lifetime = REASM_DISP_LIFETIME_TICKS) {
        ASSERT_EQ(_reassembler_init(&r, limit, 0, lifetime, leading, 56, onKilled, onDrop), 1);
        started = true;
    }

    struct Filed {
        int code;
        pcap_head_t* pkt;
        void* rec;
        reasm_frag_t* entry;
    };
    Filed file(const Bytes& ip, bool inbound = true) {
        Filed f{0, record(ip, inbound), nullptr, nullptr};
        const uint8_t* iph = _pcap_header_net(buf(f.pkt));
        f.code = __reasm_packet(&r, iph, &f.pkt, &f.rec, &f.entry);
        return f;
    }
    // Files a fragment the caller does not keep: waiting ones are parked, the rest dropped.
    int fileAndPark(const Bytes& ip) {
        Filed f = file(ip);
        if (f.code == REASM_GATHERING || f.code == REASM_LEADING || f.code == REASM_COMPLETE) {
            EXPECT_EQ(reasm_pending_attach_fragment_release_queue(&r, f.rec, f.entry), nullptr);
        } else {
            if (f.code == REASM_PSEUDO) reasm_release_queue(&r, f.rec);
            mrv_pkt_drop(f.pkt);
        }
        return f.code;
    }

    reassembler_t r{};
    bool started = false;
};

TEST_F(Reasm, InvalidFragmentsAreRefusedBeforeAnyQueueExists) {
    start(0);
    struct Case {
        uint32_t off, len;
        bool mf;
        const char* why;
    } cases[] = {
        {0, 1001, true, "more fragments with a length not a multiple of 8"},
        {65528, 16, false, "ends beyond byte 65535"},
        {65528, 8, false, "ends exactly at 65536"},
        {64, 0, true, "empty payload"},
    };
    for (const auto& c : cases) {
        Filed f = file(fragmentBytes(1, kTcp, c.off, c.len, c.mf));
        EXPECT_EQ(f.code, REASM_INVALID) << c.why;
        mrv_pkt_drop(f.pkt);
    }
    Bytes shortTotal = fragmentBytes(1, kTcp, 0, 8, true);
    ki_store_be16(&shortTotal[2], 12);  // total length below the header's
    Filed f = file(shortTotal);
    EXPECT_EQ(f.code, REASM_INVALID) << "a total length below the header length must not wrap";
    mrv_pkt_drop(f.pkt);
    EXPECT_EQ(reasm_queue_count(&r), 0u);
    EXPECT_EQ(KI_ATOMIC_GET(&r.budget), static_cast<int32_t>(REASM_DISP_BUDGET_BYTES));
}

TEST_F(Reasm, DuplicatesAndFragmentsBehindTheEndAreRefused) {
    start(0);
    EXPECT_EQ(fileAndPark(fragmentBytes(7, kTcp, 0, 16, true)), REASM_LEADING);
    EXPECT_EQ(fileAndPark(fragmentBytes(7, kTcp, 0, 16, true)), REASM_DUPLICATE) << "the same fragment twice";
    EXPECT_EQ(fileAndPark(fragmentBytes(7, kTcp, 8, 8, true)), REASM_DUPLICATE) << "wholly inside held data";
    EXPECT_EQ(fileAndPark(fragmentBytes(7, kTcp, 32, 8, false)), REASM_LEADING);
    EXPECT_EQ(fileAndPark(fragmentBytes(7, kTcp, 40, 8, true)), REASM_DUPLICATE) << "behind the final fragment";
    EXPECT_EQ(reasm_queue_count(&r), 1u);
}

TEST_F(Reasm, AnOverlapIsTrimmedAndTheHeaderRewritten) {
    start(0);
    EXPECT_EQ(fileAndPark(fragmentBytes(9, kTcp, 0, 16, true)), REASM_LEADING);
    Filed f = file(fragmentBytes(9, kTcp, 8, 24, true));  // its first 8 bytes are held already
    ASSERT_EQ(f.code, REASM_LEADING);
    EXPECT_EQ(f.entry->offset, 16u);
    EXPECT_EQ(f.entry->len, 16u);
    Bytes got = packetBytes(buf(f.pkt));
    ASSERT_EQ(got.size(), 36u);
    EXPECT_EQ(ki_load_be16(&got[2]), 36u) << "total length";
    EXPECT_EQ(ki_load_be16(&got[6]), 0x2000u | 2u) << "offset 16 with more-fragments kept";
    EXPECT_EQ(pt::csum(got.data(), 20), 0u) << "header checksum still right";
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(got[20 + i], static_cast<uint8_t>((16 + i) * 7)) << i;
    reasm_pending_attach_fragment_release_queue(&r, f.rec, f.entry);

    // A back overlap: [40, 56) in front of the held [48, 64) keeps [40, 48).
    EXPECT_EQ(fileAndPark(fragmentBytes(9, kTcp, 48, 16, true)), REASM_LEADING);
    f = file(fragmentBytes(9, kTcp, 40, 16, true));
    ASSERT_EQ(f.code, REASM_LEADING);
    EXPECT_EQ(f.entry->offset, 40u);
    EXPECT_EQ(f.entry->len, 8u);
    got = packetBytes(buf(f.pkt));
    EXPECT_EQ(got.size(), 28u);
    EXPECT_EQ(pt::csum(got.data(), 20), 0u);
    reasm_pending_attach_fragment_release_queue(&r, f.rec, f.entry);
}

TEST_F(Reasm, LeadingBytesDecideBetweenGatheringLeadingAndComplete) {
    struct Step {
        uint32_t off, len;
        bool mf;
        int code;
    };
    struct Case {
        const char* name;
        uint32_t leading;
        std::vector<Step> steps;
    } cases[] = {
        {"ESP: 8 bytes cover the 4 needed; the final one completes",
         4,
         {{0, 8, true, REASM_LEADING}, {8, 8, false, REASM_COMPLETE}}},
        {"TCP needs none: always 7, the completing fragment too",
         0,
         {{8, 8, true, REASM_LEADING}, {16, 8, false, REASM_LEADING}, {0, 8, true, REASM_LEADING}}},
        {"ESP in UDP needs 20: out of order, the need shrinks to 4, then completes",
         20,
         {{8, 8, true, REASM_GATHERING},
          {0, 8, true, REASM_GATHERING},
          {24, 8, false, REASM_GATHERING},
          {16, 8, true, REASM_COMPLETE}}},
        {"AH needs 8: a run reaching it but not the end",
         8,
         {{16, 8, false, REASM_GATHERING}, {0, 8, true, REASM_LEADING}}},
    };
    uint16_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.leading);
        for (const auto& s : c.steps) EXPECT_EQ(fileAndPark(fragmentBytes(id, kEsp, s.off, s.len, s.mf)), s.code);
        reassembler_fini(&r);
        started = false;
        id++;
    }
    EXPECT_EQ(g_seen.killed, 4) << "every queue's record released at the end";
}

TEST_F(Reasm, AFullBudgetRefusesTheFragmentAndDropsItsQueue) {
    start(0);
    Filed first = file(fragmentBytes(3, kTcp, 0, 8, true));
    ASSERT_EQ(first.code, REASM_LEADING);
    uint32_t used = REASM_DISP_BUDGET_BYTES - static_cast<uint32_t>(KI_ATOMIC_GET(&r.budget));
    EXPECT_EQ(used, REASM_QUEUE_COST + 56 + REASM_ENTRY_COST + _pcap_data_allocated_size(buf(first.pkt)));
    reasm_pending_attach_fragment_release_queue(&r, first.rec, first.entry);
    KI_ATOMIC_SET(&r.budget, 10);  // as if 1,000,000 bytes were accounted
    EXPECT_EQ(fileAndPark(fragmentBytes(3, kTcp, 8, 8, true)), REASM_NOMEM);
    EXPECT_EQ(reasm_queue_count(&r), 0u);
    EXPECT_EQ(g_seen.dropped, 1) << "the held fragment is dropped with its queue";
    EXPECT_EQ(g_seen.killed, 1);
    EXPECT_EQ(KI_ATOMIC_GET(&r.budget), 10 + static_cast<int32_t>(used)) << "everything accounted came back";
}

TEST_F(Reasm, AQueueExpiresOnItsTwentiethTick) {
    start(4);
    fileAndPark(fragmentBytes(5, kEsp, 8, 8, true));
    fileAndPark(fragmentBytes(5, kEsp, 24, 8, true));
    for (int t = 1; t < 20; t++) reasm_timer_tick(&r);
    EXPECT_EQ(reasm_queue_count(&r), 1u) << "alive after 19 ticks";
    reasm_timer_tick(&r);
    EXPECT_EQ(reasm_queue_count(&r), 0u);
    EXPECT_EQ(g_seen.dropped, 2);
    EXPECT_EQ(g_seen.killed, 1);
    EXPECT_EQ(KI_ATOMIC_GET(&r.budget), static_cast<int32_t>(REASM_DISP_BUDGET_BYTES));
}

TEST_F(Reasm, ThreeHundredQueuesExpireInPassesCountedDownOnce) {
    start(0, REASM_DISP_BUDGET_BYTES, 2);
    for (uint16_t id = 0; id < 300; id++) fileAndPark(fragmentBytes(id, kTcp, 8, 8, true));
    reasm_timer_tick(&r);
    EXPECT_EQ(reasm_queue_count(&r), 300u);
    fileAndPark(fragmentBytes(1000, kTcp, 8, 8, true));  // one tick younger
    reasm_timer_tick(&r);
    EXPECT_EQ(reasm_queue_count(&r), 1u) << "300 in three passes, the young queue counted down once";
    EXPECT_EQ(g_seen.dropped, 300);
    reasm_timer_tick(&r);
    EXPECT_EQ(reasm_queue_count(&r), 0u);

    fileAndPark(fragmentBytes(1, kTcp, 8, 8, true));
    reasm_flush(&r);
    reasm_timer_tick(&r);
    EXPECT_EQ(reasm_queue_count(&r), 0u) << "a flush ends every queue at the next tick";
}

TEST_F(Reasm, PseudoModeLetsLaterFragmentsPassOneByOne) {
    start(0);
    EXPECT_EQ(fileAndPark(fragmentBytes(11, kTcp, 16, 8, true)), REASM_LEADING);
    Filed first = file(fragmentBytes(11, kTcp, 0, 8, true));
    ASSERT_EQ(first.code, REASM_LEADING);
    int32_t before = KI_ATOMIC_GET(&r.budget);
    pcap_head_t* chain = reasm_partial_switch_to_pseudo_mode(&r, first.rec);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(chain, first.pkt) << "offset order";
    ASSERT_NE(chain->next, nullptr);
    EXPECT_EQ(chain->next->next, nullptr);
    EXPECT_GT(KI_ATOMIC_GET(&r.budget), before) << "the data's memory came back";
    reasm_release_queue(&r, first.rec);
    mrv_pkt_drop(chain);

    Filed mid = file(fragmentBytes(11, kTcp, 8, 8, true));
    EXPECT_EQ(mid.code, REASM_PSEUDO);
    EXPECT_NE(buf(mid.pkt), nullptr) << "the fragment stays the caller's";
    reasm_release_queue(&r, mid.rec);
    mrv_pkt_drop(mid.pkt);
    EXPECT_EQ(fileAndPark(fragmentBytes(11, kTcp, 8, 8, true)), REASM_DUPLICATE) << "held entries still catch copies";
    EXPECT_EQ(fileAndPark(fragmentBytes(11, kTcp, 24, 8, false)), REASM_PSEUDO);
    EXPECT_EQ(reasm_queue_count(&r), 0u) << "complete: the queue left the index and is gone";
    EXPECT_EQ(g_seen.dropped, 0) << "nothing was held back to drop";
    EXPECT_EQ(KI_ATOMIC_GET(&r.budget), static_cast<int32_t>(REASM_DISP_BUDGET_BYTES));
}

TEST_F(Reasm, DetachingAFragmentFromTheRunMakesItsBytesMissingAgain) {
    start(20);
    EXPECT_EQ(fileAndPark(fragmentBytes(12, kEsp, 0, 8, true)), REASM_GATHERING);
    Filed f = file(fragmentBytes(12, kEsp, 8, 8, true));
    ASSERT_EQ(f.code, REASM_GATHERING);
    EXPECT_EQ(reasm_state(f.rec), 4);
    reasm_pending_detach_fragment_release_queue(&r, f.rec, f.entry);
    mrv_pkt_drop(f.pkt);
    f = file(fragmentBytes(12, kEsp, 8, 16, true));
    EXPECT_EQ(f.code, REASM_LEADING) << "the detached bytes are needed again and now arrive";
    reasm_pending_attach_fragment_release_queue(&r, f.rec, f.entry);
}

// Fragments of one UDP datagram from scapy: the datagram, then each fragment, as hex lines.
std::vector<Bytes> scapyFragments(const std::string& mode) {
    const std::string script = R"(
import sys, random
from scapy.all import IP, UDP, Raw, fragment, raw
random.seed(21)
d = IP(src='10.1.0.1', dst='10.1.0.2', id=0x1234)/UDP(sport=4000, dport=5000)/Raw(bytes((i * 13) & 255 for i in range(3000)))
d = IP(raw(d))
frags = fragment(d, fragsize=800)
if sys.argv[1] == 'overlap':
    # An extra copy of each inner fragment's data shifted half a fragment on.
    extra = []
    for f in frags[:-1]:
        off = f.frag * 8 + 400
        data = raw(d)[20 + off:20 + off + 800]
        extra.append(IP(src=d.src, dst=d.dst, id=d.id, proto=17, flags='MF', frag=off // 8)/Raw(data))
    frags = list(frags) + extra
random.shuffle(frags)
print(raw(d).hex())
for f in frags:
    print(raw(IP(raw(f))).hex())
)";
    auto res = kt::run({"/usr/bin/python3", "-c", script, mode});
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

bool haveScapy() { return kt::run({"/usr/bin/python3", "-c", "import scapy.all"}).status == 0; }

Bytes glued(pcap_data_t*& chain) {
    uint32_t total = _pcap_packet_size(chain);
    pcap_data_t* one = pcap_glue_frags(chain, total, 0, 0);
    EXPECT_NE(one, nullptr);
    if (!one) return {};
    chain = one;
    return packetBytes(one);
}

bool sameExceptHeaderChecksum(Bytes a, Bytes b) {
    if (a.size() != b.size() || a.size() < 20) return false;
    a[10] = a[11] = b[10] = b[11] = 0;
    return a == b;
}

TEST_F(Reasm, ScapyFragmentsGatheredOutOfOrderAndOverlappingJoinIntoTheDatagram) {
    if (!haveScapy()) GTEST_SKIP() << "/usr/bin/python3 has no scapy";
    for (const char* mode : {"plain", "overlap"}) {
        SCOPED_TRACE(mode);
        auto v = scapyFragments(mode);
        ASSERT_GT(v.size(), 4u);
        start(20);  // ESP in UDP's need: the queue gathers until the datagram is whole
        pcap_head_t* whole = nullptr;
        for (size_t i = 1; i < v.size(); i++) {
            Filed f = file(v[i]);
            if (f.code == REASM_COMPLETE) {
                ASSERT_EQ(reasm_before_try_chain_fragments(&r, f.rec, f.entry), 1);
                reasm_release_queue(&r, f.rec);
                whole = f.pkt;
                break;  // later copies would start a queue of their own
            } else if (f.code == REASM_GATHERING || f.code == REASM_LEADING) {
                reasm_pending_attach_fragment_release_queue(&r, f.rec, f.entry);
            } else {
                ASSERT_EQ(f.code, REASM_DUPLICATE) << "fragment " << i;
                mrv_pkt_drop(f.pkt);
            }
        }
        ASSERT_NE(whole, nullptr);
        EXPECT_EQ(reasm_queue_count(&r), 0u);
        EXPECT_EQ(g_seen.dropped, 0);
        Bytes got = glued(buf(whole));
        EXPECT_TRUE(sameExceptHeaderChecksum(got, v[0]))
            << "joined " << got.size() << " of " << v[0].size() << " bytes";
        mrv_pkt_drop(whole);
        reassembler_fini(&r);
        started = false;
        EXPECT_EQ(KI_ATOMIC_GET(&r.budget), static_cast<int32_t>(REASM_DISP_BUDGET_BYTES));
    }
}

TEST_F(Reasm, FullModeHoldsEveryFragmentAndHandsTheDatagramToTheLastRelease) {
    if (!haveScapy()) GTEST_SKIP() << "/usr/bin/python3 has no scapy";
    auto v = scapyFragments("overlap");
    ASSERT_GT(v.size(), 4u);
    start(0);
    bool full = false;
    pcap_head_t* whole = nullptr;
    for (size_t i = 1; i < v.size(); i++) {
        Filed f = file(v[i], false);
        if (!full) {
            ASSERT_EQ(f.code, REASM_LEADING);
            reasm_frag_t* first = reasm_partial_switch_to_reasm_mode(f.rec);
            // The first fragment decides: everything gathered so far (itself included) is held.
            EXPECT_EQ(reasm_full_attach_data_release_queue(&r, f.rec, f.entry, first, 0), nullptr);
            full = true;
        } else if (f.code == REASM_FULL_WAIT) {
            EXPECT_EQ(reasm_full_attach_data_release_queue(&r, f.rec, f.entry, nullptr, 0), nullptr);
        } else if (f.code == REASM_FULL_DONE) {
            whole = reasm_full_attach_data_release_queue(&r, f.rec, f.entry, nullptr, 1);
            ASSERT_EQ(whole, f.pkt) << "the caller's record carries the datagram";
            break;
        } else {
            ASSERT_EQ(f.code, REASM_DUPLICATE) << "fragment " << i;
            mrv_pkt_drop(f.pkt);
        }
    }
    ASSERT_NE(whole, nullptr);
    Bytes got = glued(buf(whole));
    EXPECT_TRUE(sameExceptHeaderChecksum(got, v[0]));
    mrv_pkt_drop(whole);
    EXPECT_EQ(reasm_queue_count(&r), 0u);
    EXPECT_EQ(KI_ATOMIC_GET(&r.budget), static_cast<int32_t>(REASM_DISP_BUDGET_BYTES));
}

TEST_F(Reasm, PayloadBytesAreCopiedAcrossTheFragmentsOfAChain) {
    start(0);
    EXPECT_EQ(fileAndPark(fragmentBytes(20, kTcp, 8, 8, true)), REASM_LEADING);
    EXPECT_EQ(fileAndPark(fragmentBytes(20, kTcp, 16, 8, false)), REASM_LEADING);
    Filed f = file(fragmentBytes(20, kTcp, 0, 8, true));
    ASSERT_EQ(f.code, REASM_LEADING);
    pcap_head_t* chain = reasm_partial_switch_to_pseudo_mode(&r, f.rec);
    reasm_release_queue(&r, f.rec);
    // Link the data as the dispatcher's decision on the chain sees it.
    ASSERT_NE(_pcap_set_next_data(&buf(chain), buf(chain->next)), nullptr);
    ASSERT_NE(_pcap_set_next_data(_pcap_get_next_data_ptr(buf(chain)), buf(chain->next->next)), nullptr);
    buf(chain->next) = buf(chain->next->next) = nullptr;
    uint8_t got[12];
    ASSERT_EQ(__reasm_copy_partially_reassembled_data(buf(chain), _pcap_header_net(buf(chain)), 6, 12, got), 1);
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(got[i], static_cast<uint8_t>((6 + i) * 7)) << i;
    EXPECT_EQ(__reasm_copy_partially_reassembled_data(buf(chain), _pcap_header_net(buf(chain)), 20, 8, got), 0)
        << "beyond the datagram";
    mrv_pkt_drop(chain);
}

TEST_F(Reasm, TheDispatchersSetStartsEachInstanceWithItsBudgetLifetimeAndTimer) {
    reassembler_t set[3];
    ASSERT_EQ(reasm_disp_set_init(set, 3, 20, onKilled, onDrop), 1);
    for (const reassembler_t& x : set) {
        EXPECT_EQ(KI_ATOMIC_GET(&x.budget), static_cast<int32_t>(REASM_DISP_BUDGET_BYTES));
        EXPECT_EQ(x.lifetime, REASM_DISP_LIFETIME_TICKS);
        EXPECT_EQ(x.leading, 0u);
        EXPECT_EQ(x.record_size, 24u) << "rounded up to 8 bytes";
        EXPECT_NE(x.timer, nullptr);
    }
    reasm_set_fini(set, 3);
    for (const reassembler_t& x : set) {
        EXPECT_EQ(x.timer, nullptr);
        EXPECT_EQ(x.lock, nullptr);
    }
}

}  // namespace
