// ESP and AH on installed SAs with the module's NULL cipher and a test MAC:
// padding, sequence spaces and their ends, TFC padding, limits, integrity
// failures, replays (also between concurrent workers), AH's mutable fields.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../src/sadb_internal.h"
#include "pktcore/ipsec.h"
#include "pktcore/ipsec_status.h"
#include "test_algs.h"

namespace pt {
Held* g_held;
}

using namespace st;

namespace {

// Computes the expected ICV apart from the module and the test plug-in: the first n bytes of the
// HMAC, with n at most 32.
Bytes hmac256(const Bytes& key, const Bytes& data, size_t n) {
    uint8_t v[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), v, &len);
    return Bytes(v, v + n);
}

// Fixture for the tests below: pair() installs matching SAs, run() sends one packet through one of
// them, and the tests set counters and windows directly in the contexts to reach the edges of a
// range quickly.
class Transforms : public SadbModule {
protected:
    // References taken by the lookups in pair(); TearDown gives them back before the base class
    // takes the module down.
    std::vector<in_out_context_t*> held;
    Bytes mac_key = Bytes(32, 0x5A);
    void TearDown() override {
        // The switch is shared by the whole process, so a status left here would fail the MACs of
        // later tests.
        TestAlgs::get().forced_mac = 0;
        for (auto* c : held) mrv_sa_release(&c->c);
        SadbModule::TearDown();
    }
    // An outbound and an inbound SA with the same SPI; edit shapes both.
    std::pair<in_out_context_t*, in_out_context_t*> pair(const std::function<void(SaSpec&)>& edit) {
        SaSpec o, i;
        o.inbound = false;
        o.idx = 1;
        i.idx = 2;
        // edit runs once for each SA and after the defaults, so it can override them. Relative
        // changes keep the two apart: idx += 10 gives 11 and 12.
        for (SaSpec* s : {&o, &i}) {
            s->flags = SA_F_LEADER | (SA_REPLAY_32 << SA_F_REPLAY_SHIFT);
            s->block = 4;
            s->iv = 0;
            s->icv = 0;
            s->cipher = openBuiltin(CP_ALG_NULL);
            edit(*s);
        }
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(install(o), 0);
        EXPECT_EQ(install(i), 0);
        auto p = std::make_pair(mrv_sadb_find_sa_by_idx(o.idx), mrv_sadb_find_sa_by_idx(i.idx));
        EXPECT_TRUE(p.first && p.second);
        held.push_back(p.first);
        held.push_back(p.second);
        return p;
    }
    // Meant to be called from edit, so each SA opens its own MAC instance on the same key.
    void withMac(SaSpec& s, uint16_t icv = 16) {
        s.flags |= SA_INTEG_SEPARATE << SA_F_INTEG_SHIFT;
        s.icv = icv;
        s.integ = TestAlgs::get().openMac(mac_key);
    }
    // Returns the verdict and replaces *packet with what the buffer holds afterwards, also when
    // the packet was refused. A test that needs the original again must keep a copy.
    static int run(in_out_context_t* ctx, Bytes* packet, bool encap, uint32_t st[2]) {
        pcap_data_t* b = packetBuffer(*packet, 64, 16);
        // Cleared first, so a status of 0 after the call means that none was reported.
        st[0] = st[1] = 0;
        // The buffer goes in by address, so the transform may replace it; the lines below use
        // whatever b points to then. Outbound gets a single status word, inbound gets both.
        int v = encap ? ctx->c.pmodule->encapsulate(&b, 0, ctx, &st[0]) : ctx->c.pmodule->decapsulate(&b, 0, ctx, st);
        *packet = packetBytes(b);
        ki_kfree_skb(b);
        return v;
    }
    static Bytes udp(uint32_t payload) {
        Bytes p = pt::ipPacket(28 + payload, 17);
        // Bytes 24 and 25 are the UDP length, behind the 20-byte IP header and the two ports.
        // udp(72) is 100 bytes in all.
        ki_store_be16(&p[24], static_cast<uint16_t>(8 + payload));
        return p;
    }
};

// P is the smallest padding that makes L + P + 2 a multiple of the block, where 2 is the pad
// length and next header bytes: 37 + 1 + 2 = 40 for block 8, 1 + 13 + 2 = 16, 30 + 4 + 2 = 36 for
// block 12.
TEST_F(Transforms, PaddingFillsTheLastBlockWithOneTwoThree) {
    struct Case {
        uint16_t block;
        uint32_t payload;  // L: the IP payload
        uint32_t pad;      // P
    } cases[] = {{8, 37, 1}, {1, 10, 0}, {16, 1, 13}, {12, 30, 4}, {4, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + "/" + std::to_string(c.payload));
        auto sa = pair([&](SaSpec& s) {
            s.block = c.block;
            // The pairs of earlier cases are still installed, so each case needs its own indexes
            // and SPI. The first one gets indexes 3781 and 3782.
            s.idx += 10 * c.block + c.payload * 100;
            s.spi = wireSpi(c.block * 1000 + c.payload);
        });
        Bytes orig = pt::ipPacket(20 + c.payload, 17), p = orig;
        uint32_t st[2];
        ASSERT_EQ(run(sa.first, &p, true, st), SA_V_DONE);
        const uint32_t padded = c.payload + c.pad + 2;
        // IP header, ESP header and the padded payload; IV and ICV are empty here. The first case
        // gives 20 + 8 + 40 = 68.
        ASSERT_EQ(p.size(), 20 + 8 + padded);
        EXPECT_EQ(ki_load_be16(&p[2]), p.size());
        EXPECT_EQ(p[9], 50);
        // Summing a header together with its correct checksum yields 0.
        EXPECT_EQ(pt::csum(p.data(), 20), 0);
        // The SA keeps the SPI in wire byte order, so it is loaded without the swap that the
        // sequence number needs.
        EXPECT_EQ(ki_load_le32(&p[20]), sa.first->c.spi);
        EXPECT_EQ(ki_load_be32(&p[24]), 1u) << "the first sequence number";
        const uint8_t* trailer = &p[28 + c.payload];
        for (uint32_t k = 0; k < c.pad; k++) EXPECT_EQ(trailer[k], k + 1);
        EXPECT_EQ(trailer[c.pad], c.pad);
        EXPECT_EQ(trailer[c.pad + 1], 17) << "next header";
        ASSERT_EQ(run(sa.second, &p, false, st), SA_V_DONE);
        // Compares the whole packet, so the IP length, protocol and checksum must be restored too.
        EXPECT_EQ(p, orig);
    }
}

// Sets the last number sent, then checks the next one. In 32-bit mode the upper half of the 64-bit
// counter is all ones, so the counter wraps to 0 just where the 32 bits end. The soft verdict
// starts at 4274967295, which is 20,000,000 before the last number, and such packets are still
// sent.
TEST_F(Transforms, SequenceSpacesEndWhereTheyMust) {
    auto plain = pair([](SaSpec& s) { s.spi = wireSpi(1); });
    in_out_context_t* o = plain.first;
    struct Step {
        uint64_t before;
        int verdict;
        uint32_t status, wire;
    } steps[] = {
        {0xFFFFFFFF00000000ull + 4274967293u, SA_V_DONE, 0, 4274967294u},
        {0xFFFFFFFF00000000ull + 4274967294u, SA_V_SEQ_SOFT, ESP_ENC_SEQ_SOFT, 4274967295u},
        {0xFFFFFFFFFFFFFFFEull, SA_V_SEQ_SOFT, ESP_ENC_SEQ_SOFT, 4294967295u},
        {0xFFFFFFFFFFFFFFFFull, SA_V_SEQ_EXHAUSTED, ESP_ENC_SEQ_EXHAUSTED, 0},
    };
    for (const auto& s : steps) {
        o->d.out.seq.plain = s.before;
        Bytes p = udp(20);
        uint32_t st[2];
        EXPECT_EQ(run(o, &p, true, st), s.verdict) << s.before;
        EXPECT_EQ(st[0], s.status);
        if (s.verdict != SA_V_SEQ_EXHAUSTED) {
            EXPECT_EQ(ki_load_be32(&p[24]), s.wire);
        }
    }
    EXPECT_EQ(o->d.out.seq.plain, 0xFFFFFFFFFFFFFFFFull) << "a refused number is not stored";

    auto parallel = pair([](SaSpec& s) {
        s.idx += 10;
        s.spi = wireSpi(2);
        s.flags |= SA_F_PARALLEL;
    });
    // A parallel SA counts in the 32-bit atomic, not in plain. From 0xFFFFFEFE the first packet
    // takes 0xFFFFFEFF; the second would take 0xFFFFFF00 and is refused, with the counter left
    // where it was.
    KI_ATOMIC_SET(&parallel.first->d.out.seq.a32, static_cast<int32_t>(0xFFFFFEFEu));
    Bytes p = udp(20);
    uint32_t st[2];
    EXPECT_EQ(run(parallel.first, &p, true, st), SA_V_SEQ_SOFT);
    p = udp(20);
    EXPECT_EQ(run(parallel.first, &p, true, st), SA_V_SEQ_EXHAUSTED) << "a parallel 32-bit SA stops at 0xFFFFFF00";
    EXPECT_EQ(static_cast<uint32_t>(KI_ATOMIC_GET(&parallel.first->d.out.seq.a32)), 0xFFFFFEFFu);

    auto esn = pair([](SaSpec& s) {
        s.idx += 20;
        s.spi = wireSpi(3);
        // The old mode must be cleared first, or the bits of both replay modes would be mixed.
        s.flags = (s.flags & ~SA_F_REPLAY_MASK) | (SA_REPLAY_ESN << SA_F_REPLAY_SHIFT);
    });
    EXPECT_EQ(esn.first->d.out.seq.plain, 0u) << "an extended SA starts at 0";
    esn.first->d.out.seq.plain = 0xFFFFFFFFull;
    p = udp(20);
    EXPECT_EQ(run(esn.first, &p, true, st), SA_V_DONE);
    EXPECT_EQ(ki_load_be32(&p[24]), 0u) << "the low word wraps, the space goes on";
    ((ipsec_replay_window_t*)esn.second->d.in.window)->top = 0xFFFFFFF0u;
    // With the window's top at 0xFFFFFFF0, a received 0 is read as the start of the next high word
    // and not as a very old number, so high goes from 0 to 1.
    EXPECT_EQ(run(esn.second, &p, false, st), SA_V_DONE);
    EXPECT_EQ(((ipsec_replay_window_t*)esn.second->d.in.window)->high, 1u);
}

TEST_F(Transforms, TfcPaddingFillsShortPacketsTo800Bytes) {
    auto sa = pair([](SaSpec& s) { s.flags |= SA_F_TFC | SA_F_TUNNEL; });
    Bytes small = udp(72), p = small;  // 100 bytes
    uint32_t st[2];
    ASSERT_EQ(run(sa.first, &p, true, st), SA_V_DONE);
    // 80 + 700 + 2 = 782, rounded up to 784 for the block of 4, so the packet is 812 bytes long.
    EXPECT_EQ(p.size(), 20u + 8 + 780 + 2 + 2) << "80 bytes and 700 of TFC padding, rounded up with the trailer";
    ASSERT_EQ(run(sa.second, &p, false, st), SA_V_DONE);
    // Decapsulation leaves the TFC padding in place: 20 + 780 bytes come out, not the original
    // 100.
    ASSERT_EQ(p.size(), 800u);
    EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 100), Bytes(small.begin() + 20, small.end()));
    EXPECT_EQ(Bytes(p.begin() + 100, p.end()), Bytes(700, 0));
    Bytes big = udp(772);
    p = big;
    ASSERT_EQ(run(sa.first, &p, true, st), SA_V_DONE);
    // Also 812 bytes, so on the wire it has the same length as the 100-byte packet above.
    EXPECT_EQ(p.size(), 800u + 8 + 4) << "no TFC padding at 800 bytes";
}

// An ESP packet as a sender would build it with the NULL cipher and no ICV.
Bytes espPacket(uint32_t spi, uint32_t seq, const Bytes& payload, const Bytes& trailer) {
    // 28 is the IP header plus SPI and sequence number. The trailer is passed in whole, so a
    // caller can get its padding wrong on purpose.
    Bytes p = pt::ipPacket(static_cast<uint32_t>(28 + payload.size() + trailer.size()), 50);
    ki_store_le32(&p[20], spi);
    ki_store_be32(&p[24], seq);
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    std::copy(trailer.begin(), trailer.end(), p.begin() + 28 + static_cast<long>(payload.size()));
    p[10] = p[11] = 0;
    ki_store_be16(&p[10], pt::csum(p.data(), 20));
    return p;
}

// The first two packets carry 8 bytes behind the ESP header, a multiple of the block of 4, so
// their length gives no other reason to refuse them. The first claims 9 bytes of padding where 6
// precede the trailer; the second has 4 where the third padding byte must be 3.
TEST_F(Transforms, MalformedAndReplayedInboundPacketsAreRefused) {
    auto sa = pair([](SaSpec&) {});
    const uint32_t spi = sa.second->c.spi;
    struct Case {
        const char* what;
        Bytes packet;
        int verdict;
        uint32_t status;
    } cases[] = {
        {"pad length beyond the payload", espPacket(spi, 1, Bytes(6, 1), {9, 17}), SA_V_MALFORMED, ESP_DEC_MALFORMED},
        {"padding 1, 2, 4", espPacket(spi, 2, Bytes(3, 7), {1, 2, 4, 3, 17}), SA_V_MALFORMED, ESP_DEC_PADDING},
        {"shorter than header and trailer", espPacket(spi, 3, {}, {0, 17}), SA_V_MALFORMED, ESP_DEC_MALFORMED},
    };
    for (auto& c : cases) {
        uint32_t st[2];
        EXPECT_EQ(run(sa.second, &c.packet, false, st), c.verdict) << c.what;
        EXPECT_EQ(st[0], c.status) << c.what;
    }
    // The copy is made before run() overwrites the packet with its decapsulated form.
    Bytes good = espPacket(spi, 900, {1, 2, 3, 4, 5, 6}, {0, 17}), again = good;
    uint32_t st[2];
    ASSERT_EQ(run(sa.second, &good, false, st), SA_V_DONE);
    EXPECT_EQ(run(sa.second, &again, false, st), SA_V_REPLAY);
    EXPECT_EQ(st[0], 900u) << "the packet's number";
    EXPECT_EQ(st[1], 900u) << "the window's top";
    // 836 was never received, so it is refused for lying 64 below the top and not as a duplicate.
    Bytes old = espPacket(spi, 900 - 64, {1, 2, 3, 4, 5, 6}, {0, 17});
    EXPECT_EQ(run(sa.second, &old, false, st), SA_V_REPLAY);
    EXPECT_EQ(st[0], 836u);
}

TEST_F(Transforms, IntegrityFailuresHaveTheirOwnVerdicts) {
    auto sa = pair([&](SaSpec& s) { withMac(s); });
    Bytes orig = udp(50), p = orig;
    uint32_t st[2];
    ASSERT_EQ(run(sa.first, &p, true, st), SA_V_DONE);
    Bytes sent = p;
    const Bytes icv(sent.end() - 16, sent.end());
    // The ICV covers everything from the ESP header at byte 20 up to the ICV itself, but not the
    // IP header.
    EXPECT_EQ(icv, hmac256(mac_key, Bytes(sent.begin() + 20, sent.end() - 16), 16));
    ASSERT_EQ(run(sa.second, &p, false, st), SA_V_DONE);
    EXPECT_EQ(p, orig);

    Bytes forged = sent;
    forged[30] ^= 1;
    // Number 1 has already been received, so the forged packet gets a new one; otherwise it could
    // be refused as a replay.
    ki_store_be32(&forged[24], 50);
    EXPECT_EQ(run(sa.second, &forged, false, st), SA_V_ICV_MISMATCH);
    EXPECT_EQ(st[0], static_cast<uint32_t>(ESP_DEC_ICV));
    struct Forced {
        int status, verdict;
        uint32_t dec;
    } forced[] = {{CP_WEAK_KEY, SA_V_WEAK_KEY, ESP_DEC_WEAK_KEY},
                  {CP_INTERNAL_ERROR, SA_V_ALG_FAILED, ESP_DEC_INTEGRITY}};
    // Both rounds send number 77, and the second must still get the MAC's verdict and not that of
    // a replay.
    for (const auto& f : forced) {
        TestAlgs::get().forced_mac = f.status;
        Bytes q = sent;
        ki_store_be32(&q[24], 77);  // a fresh number for the window
        EXPECT_EQ(run(sa.second, &q, false, st), f.verdict);
        EXPECT_EQ(st[0], f.dec);
    }
    p = orig;
    // The last forced status is still set, so the outbound MAC fails as well.
    EXPECT_EQ(run(sa.first, &p, true, st), SA_V_ALG_FAILED);
    EXPECT_EQ(st[0], static_cast<uint32_t>(ESP_ENC_INTEGRITY));
}

TEST_F(Transforms, ExtendedNumbersAreCoveredByTheIcvWithoutBeingSent) {
    auto sa = pair([&](SaSpec& s) {
        s.flags = (s.flags & ~SA_F_REPLAY_MASK) | (SA_REPLAY_ESN << SA_F_REPLAY_SHIFT);
        withMac(s, 12);
    });
    // The next number is 0x0000000500000000, of which only the low word 0 is sent.
    sa.first->d.out.seq.plain = 0x00000004FFFFFFFFull;
    Bytes p = udp(33);
    uint32_t st[2];
    ASSERT_EQ(run(sa.first, &p, true, st), SA_V_DONE);
    EXPECT_EQ(ki_load_be32(&p[24]), 0u);
    Bytes covered(p.begin() + 20, p.end() - 12);
    // The high word 5 is appended in big-endian order behind the ESP data, for the MAC only.
    covered.insert(covered.end(), {0, 0, 0, 5});
    EXPECT_EQ(Bytes(p.end() - 12, p.end()), hmac256(mac_key, covered, 12));
    auto* w = static_cast<ipsec_replay_window_t*>(sa.second->d.in.window);
    w->high = 4;
    // A low word of 0 is far below this top, so the receiver must take it as belonging to high
    // word 5. With 4 its ICV would not match.
    w->top = 0xFFFFFFF0u;
    ASSERT_EQ(run(sa.second, &p, false, st), SA_V_DONE) << "the receiver infers the high word 5";
    EXPECT_EQ(w->high, 5u);
}

// Half of the cipher's packet limit is the soft limit: of 4096, 2048 packets already counted still
// pass quietly and 2049 give the soft verdict. 4096 is still soft, and 4097 is refused.
TEST_F(Transforms, PacketLimitOfTheCipherAndByteLimitsOfTheSa) {
    CP_ALG_INFO info{};
    info.Id = CP_ALG_NULL;
    info.Type = CP_TYPE_CIPHER;
    info.PacketLimit = 4096;
    strcpy(info.Name, "NULL");
    uint64_t limited = openInstance(info, nullptr, {}, true);
    // Replaces the cipher that pair() opened, so both SAs share this one limited instance.
    auto sa = pair([&](SaSpec& s) { s.cipher = limited; });
    struct Case {
        uint64_t sent;
        int verdict;
    } cases[] = {{2048, SA_V_DONE}, {2049, SA_V_SOFT_LIMIT}, {4096, SA_V_SOFT_LIMIT}, {4097, SA_V_HARD_LIMIT}};
    for (const auto& c : cases) {
        // Both directions keep their own counter, so both are set to see the same count.
        _ki_atomic64_set(sa.first->d.out.stats[SA_OUT_STAT_PACKETS], static_cast<int64_t>(c.sent));
        _ki_atomic64_set(sa.second->d.in.stats[SA_IN_STAT_PACKETS], static_cast<int64_t>(c.sent));
        Bytes p = udp(20);
        uint32_t st[2];
        int v = run(sa.first, &p, true, st);
        EXPECT_EQ(v, c.verdict) << c.sent;
        if (v == SA_V_HARD_LIMIT) {
            EXPECT_EQ(st[0], static_cast<uint32_t>(ESP_ENC_HARD_LIMIT));
            // A refused packet was never encapsulated, so there is nothing to hand to the inbound
            // SA.
            continue;
        }
        EXPECT_EQ(run(sa.second, &p, false, st), c.verdict) << c.sent << " inbound";
    }

    auto bytes = pair([](SaSpec& s) {
        s.idx += 10;
        s.spi = wireSpi(9);
        s.flags |= SA_F_LIMITS;
        // Each packet adds 58 + 2 = 60 bytes: 60 is below both limits, 120 is past 100, and 180
        // would be past 150.
        s.soft_bytes = 100;
        s.hard_bytes = 150;
    });
    uint32_t st[2];
    Bytes p = udp(50);  // 60 bytes of payload and trailer
    EXPECT_EQ(run(bytes.first, &p, true, st), SA_V_DONE);
    p = udp(50);
    EXPECT_EQ(run(bytes.first, &p, true, st), SA_V_SOFT_LIMIT) << "120 bytes, past the soft limit";
    p = udp(50);
    EXPECT_EQ(run(bytes.first, &p, true, st), SA_V_HARD_LIMIT);
    EXPECT_EQ(st[0], static_cast<uint32_t>(ESP_ENC_HARD_LIMIT));
    EXPECT_EQ(sa_traffic_get(bytes.first), 120u) << "a refused packet is not counted";
}

TEST_F(Transforms, ConcurrentCopiesOfAPacketPassAParallelSaOnce) {
    auto sa = pair([](SaSpec& s) {
        s.flags |= SA_F_PARALLEL;
        s.window = 1024;
    });
    // Each sender fills only the slots whose index is t modulo 4, so the vector needs no lock.
    std::vector<Bytes> sent(2000);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++) {
        senders.emplace_back([&, t] {
            for (size_t i = static_cast<size_t>(t); i < sent.size(); i += 4) {
                Bytes p = udp(40);
                uint32_t st[2];
                if (run(sa.first, &p, true, st) == SA_V_DONE) sent[i] = p;
            }
        });
    }
    for (auto& t : senders) t.join();
    std::vector<uint32_t> seqs;
    for (const auto& p : sent) {
        // A slot stays empty if its packet was not sent with SA_V_DONE, since the threads
        // themselves do not assert.
        ASSERT_FALSE(p.empty());
        seqs.push_back(ki_load_be32(&p[24]));
    }
    std::sort(seqs.begin(), seqs.end());
    for (size_t i = 0; i < seqs.size(); i++) ASSERT_EQ(seqs[i], i + 1) << "atomic numbers, none twice";
    // Received in their order, as a link delivers them; every receiver gets a copy of each.
    std::sort(sent.begin(), sent.end(),
              [](const Bytes& a, const Bytes& b) { return ki_load_be32(&a[24]) < ki_load_be32(&b[24]); });
    std::atomic<int> passed{0}, replayed{0};
    std::vector<std::thread> receivers;
    for (int t = 0; t < 4; t++) {
        receivers.emplace_back([&] {
            // A receiver tries number n only after all lower ones, so the window cannot move past
            // a number nobody has tried. A copy that arrives late is a replay whether it lies
            // inside the window or below it.
            for (const auto& orig : sent) {
                Bytes p = orig;
                uint32_t st[2];
                int v = run(sa.second, &p, false, st);
                if (v == SA_V_DONE) passed++;
                if (v == SA_V_REPLAY) replayed++;
            }
        });
    }
    for (auto& t : receivers) t.join();
    EXPECT_EQ(passed.load(), 2000);
    // Together with the 2000 passed this makes 8000, every call of the four receivers, so no other
    // verdict can have occurred.
    EXPECT_EQ(replayed.load(), 3 * 2000);
}

// ---- AH ----

// An IPv4 header with Record Route (mutable) and Router Alert (immutable) options.
Bytes withOptions(uint32_t payload) {
    Bytes p = pt::ipPacket(32 + payload, 17, 32);
    // Record Route takes 7 bytes with one address slot, Router Alert 4, and the end-of-options
    // byte fills the 12, so the header is 32 bytes long.
    const uint8_t opts[12] = {7, 7, 4, 0xAA, 0xBB, 0xCC, 0xDD, 148, 4, 0, 0, 0};
    memcpy(&p[20], opts, sizeof opts);
    p[10] = p[11] = 0;
    ki_store_be16(&p[10], pt::csum(p.data(), 32));
    return p;
}

TEST_F(Transforms, AhCoversTheImmutablePartsOnly) {
    auto sa = pair([&](SaSpec& s) {
        s.proto = '3';
        s.icv = 12;
        s.integ = TestAlgs::get().openMac(mac_key);
    });
    Bytes orig = withOptions(40), p = orig;
    uint32_t st[2];
    ASSERT_EQ(run(sa.first, &p, true, st), SA_V_DONE);
    // AH adds 12 fixed bytes and the 12-byte ICV, at offsets 32 to 55.
    ASSERT_EQ(p.size(), orig.size() + 24);
    EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 32), Bytes(orig.begin() + 20, orig.begin() + 32)) << "options as sent";
    EXPECT_EQ(p[9], 51);
    EXPECT_EQ(pt::csum(p.data(), 32), 0);
    EXPECT_EQ(p[32], 17) << "next header";
    // The field counts 32-bit words less 2: 24 / 4 - 2 = 4.
    EXPECT_EQ(p[33], 4) << "payload length of a 12-byte ICV";
    // The reference: mutable fields and the record route option zeroed, router alert kept.
    Bytes z = p;
    // TOS, flags and fragment offset, TTL and checksum. Length and protocol keep the values they
    // are sent with.
    for (int i : {1, 6, 7, 8, 10, 11}) z[i] = 0;
    // The 7 bytes of Record Route; Router Alert starts at 27 and stays.
    for (int i = 20; i < 27; i++) z[i] = 0;
    // The ICV field itself counts as zero while the ICV is computed.
    for (int i = 44; i < 56; i++) z[i] = 0;
    EXPECT_EQ(Bytes(p.begin() + 44, p.begin() + 56), hmac256(mac_key, z, 12));
    // Routers change TTL and TOS (and fix the checksum): the ICV still holds.
    p[8] = 3;
    p[1] = 0x20;
    p[10] = p[11] = 0;
    ki_store_be16(&p[10], pt::csum(p.data(), 32));
    Bytes tampered = p;
    ASSERT_EQ(run(sa.second, &p, false, st), SA_V_DONE);
    // Starts behind the IP header, because the changed TTL and TOS rightly stay changed.
    EXPECT_EQ(Bytes(p.begin() + 32, p.end()), Bytes(orig.begin() + 32, orig.end()));
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(pt::csum(p.data(), 32), 0);
    // Byte 60 lies in the payload, which starts at 56. The new number 5 keeps the packet from
    // being taken for a copy of number 1.
    tampered[60] ^= 1;
    ki_store_be32(&tampered[40], 5);
    EXPECT_EQ(run(sa.second, &tampered, false, st), SA_V_ICV_MISMATCH);
    EXPECT_EQ(st[0], static_cast<uint32_t>(AH_DEC_ICV));
}

TEST_F(Transforms, AhRefusesBadOptionsAndLengthFields) {
    auto sa = pair([&](SaSpec& s) {
        s.proto = '3';
        s.icv = 12;
        // Without a replay mode and window, the numbers may repeat, which the end of this test
        // needs.
        s.flags &= ~SA_F_REPLAY_MASK;
        s.window = 0;
        s.integ = TestAlgs::get().openMac(mac_key);
    });
    Bytes bad = withOptions(10);
    bad[20] = 0x87;  // number 7 with the wrong copy and class bits
    uint32_t st[2];
    EXPECT_EQ(run(sa.first, &bad, true, st), SA_V_ALG_FAILED);
    EXPECT_EQ(st[0], static_cast<uint32_t>(AH_BAD_OPTION));
    Bytes p = udp(10);
    ASSERT_EQ(run(sa.first, &p, true, st), SA_V_DONE);
    // Without options AH starts at 20, so this is its length field. 5 stands for 28 bytes and a
    // 16-byte ICV, while the SA has 12.
    p[21] = 5;
    EXPECT_EQ(run(sa.second, &p, false, st), SA_V_AH_LENGTH);
    EXPECT_EQ(st[0], static_cast<uint32_t>(AH_DEC_LENGTH));
    // Only 10 bytes follow the IP header, fewer than the 12 fixed bytes of AH.
    Bytes cut = pt::ipPacket(30, 51);
    EXPECT_EQ(run(sa.second, &cut, false, st), SA_V_MALFORMED);
    // Without a replay mode the numbers cycle.
    sa.first->d.out.seq.plain = 0xFFFFFFFFFFFFFFFFull;
    p = udp(10);
    EXPECT_EQ(run(sa.first, &p, true, st), SA_V_DONE);
    // After the all-ones counter comes 0 with SA_V_DONE, where a 32-bit replay mode ends in
    // SA_V_SEQ_EXHAUSTED.
    EXPECT_EQ(ki_load_be32(&p[28]), 0u);
    p = udp(10);
    EXPECT_EQ(run(sa.first, &p, true, st), SA_V_DONE);
    EXPECT_EQ(ki_load_be32(&p[28]), 1u);
}

}  // namespace
