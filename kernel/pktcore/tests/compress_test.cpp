// The module's own compressors (LZS bit for bit, deflate read back by zlib)
// and the IPComp transform that drives them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../src/sadb_internal.h"
#include "pktcore/compress.h"
#include "pktcore/ipsec_status.h"
#include "test_algs.h"

namespace pt {
Held* g_held;
}

using namespace st;

namespace {

Bytes bits(const std::string& s) {
    Bytes out((s.size() + 7) / 8, 0);
    for (size_t i = 0; i < s.size(); i++)
        if (s[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Text-like data: words from a small vocabulary, so that strings repeat at all distances.
Bytes wordy(size_t n, uint32_t seed) {
    static const char* words[] = {"packet ", "tunnel ", "ipsec ", "gateway ", "policy ", "filter ", "a ", "of "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % 8];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(n);
    return b;
}

// An instance of the module's own algorithm, opened directly.
struct Instance {
    CP_KALG alg{};
    Instance(uint32_t id, bool multicore) {
        alg.info.Id = id;
        alg.info.Flags = CP_FLAG_MULTICORE;
        CP_ATTRIBUTE a{};
        a.flags = multicore ? CP_ATTR_FLAG_MULTICORE : 0;
        const cp_builtin_alg_t* b = cp_builtin_find(id);
        alg.fn = b->fn;
        EXPECT_EQ(alg.fn.open(&alg, &a, 1), CP_OK);
    }
    ~Instance() { alg.fn.close(&alg); }
    int compress(const Bytes& in, Bytes* out, uint32_t cap) {
        out->resize(cap);
        uint32_t n = cap;
        alg.fn.reopen(&alg, nullptr, 0);
        int rc = alg.fn.transform(&alg, in.data(), static_cast<uint32_t>(in.size()), out->data(), &n, nullptr);
        out->resize(rc == CP_OK ? n : 0);
        return rc;
    }
    int decompress(const Bytes& in, Bytes* out, uint32_t* cap) {
        out->assign(*cap, 0);
        alg.fn.reopen(&alg, nullptr, 0);
        int rc = alg.fn.inverse(&alg, in.data(), static_cast<uint32_t>(in.size()), out->data(), cap, nullptr);
        if (rc == CP_OK) out->resize(*cap);
        return rc;
    }
};

TEST(Lzs, KnownStreams) {
    Instance lzs(CP_ALG_LZS, false);
    Bytes out;
    ASSERT_EQ(lzs.compress(text("abcabcabcabc"), &out, 64), CP_OK);
    // Literals a, b, c; a string of offset 3 and length 3; one of offset 6 and length 6
    // (a string never runs past the current position, so the older, longer match wins); the end.
    EXPECT_EQ(out, bits(std::string("0") + "01100001" + "0" + "01100010" + "0" + "01100011" + "11" + "0000011" + "01" +
                        "11" + "0000110" + "1101" + "11" + "0000000"));
    ASSERT_EQ(lzs.compress({}, &out, 64), CP_OK);
    EXPECT_EQ(out, (Bytes{0xC0, 0x00})) << "an empty input is the end marker alone";
    // Offsets of 128 and more take the 11-bit form; lengths of 8 and more their 4-bit groups.
    Bytes far = random(300, 1);
    Bytes in = far;
    in.insert(in.end(), far.begin(), far.begin() + 40);
    ASSERT_EQ(lzs.compress(in, &out, 1024), CP_OK);
    uint32_t cap = 1024;
    Bytes back;
    ASSERT_EQ(lzs.decompress(out, &back, &cap), CP_OK);
    EXPECT_EQ(back, in);
    EXPECT_LT(out.size(), 300u + 300u / 8 + 10) << "the repeated 40 bytes became one string";
}

TEST(Lzs, RoundTripsAndDatagramsStayIndependent) {
    Instance lzs(CP_ALG_LZS, true);
    for (size_t n : {1u, 2u, 3u, 17u, 1400u, 2047u, 2048u, 2049u, 9000u, 65535u}) {
        for (const Bytes& in : {wordy(n, static_cast<uint32_t>(n)), random(n, 3), Bytes(n, 'A')}) {
            Bytes c, d;
            ASSERT_EQ(lzs.compress(in, &c, static_cast<uint32_t>(in.size() * 9 / 8 + 8)), CP_OK) << n;
            uint32_t cap = static_cast<uint32_t>(in.size());
            ASSERT_EQ(lzs.decompress(c, &d, &cap), CP_OK) << n;
            ASSERT_EQ(d, in) << n;
        }
    }
    // A datagram compressed right after another never refers to it: a fresh instance makes the same bytes.
    Bytes a = wordy(1000, 5), b = wordy(1000, 5), after, fresh;
    ASSERT_EQ(lzs.compress(a, &after, 2000), CP_OK);
    ASSERT_EQ(lzs.compress(b, &after, 2000), CP_OK);
    Instance other(CP_ALG_LZS, false);
    ASSERT_EQ(other.compress(b, &fresh, 2000), CP_OK);
    EXPECT_EQ(after, fresh);
}

TEST(Lzs, SizesAndCorruptInput) {
    Instance lzs(CP_ALG_LZS, false);
    Bytes in = wordy(5000, 9), c, d;
    ASSERT_EQ(lzs.compress(in, &c, 6000), CP_OK);
    EXPECT_EQ(lzs.compress(in, &d, static_cast<uint32_t>(c.size() - 1)), CP_BUFFER_TOO_SMALL);
    uint32_t cap = 100;
    EXPECT_EQ(lzs.decompress(c, &d, &cap), CP_BUFFER_TOO_SMALL);
    EXPECT_EQ(cap, 5000u) << "the exact length needed";
    ASSERT_EQ(lzs.decompress(c, &d, &cap), CP_OK);
    EXPECT_EQ(d, in);
    // In place: the output over the input.
    Bytes buf = c;
    buf.resize(5000);
    uint32_t n = 5000;
    lzs.alg.fn.reopen(&lzs.alg, nullptr, 0);
    ASSERT_EQ(lzs.alg.fn.inverse(&lzs.alg, buf.data(), static_cast<uint32_t>(c.size()), buf.data(), &n, nullptr),
              CP_OK);
    EXPECT_EQ(buf, in);

    struct Bad {
        const char* what;
        std::string stream;
    } bad[] = {
        {"an offset before the first byte",
         "0"
         "01100001"
         "11"
         "0000010"
         "00"},
        {"an 11-bit offset of 0",
         "0"
         "01100001"
         "10"
         "00000000000"
         "00"},
        {"a string longer than 65535",
         "0"
         "01100001"
         "0"
         "01100001"
         "11"
         "0000001"
         "1111" +
             std::string(4 * 4400, '1') + "0000"},
    };
    for (const auto& b : bad) {
        cap = 100000;
        EXPECT_EQ(lzs.decompress(bits(b.stream), &d, &cap), CP_BAD_PARAMS) << b.what;
    }
    CP_KALG plain{};
    plain.info.Id = CP_ALG_LZS;
    CP_ATTRIBUTE multi{};
    multi.flags = CP_ATTR_FLAG_MULTICORE;
    EXPECT_EQ(lzs_comp_open(&plain, &multi, 1), CP_NOT_SUPPORTED) << "several CPUs asked of a single-CPU instance";
    EXPECT_EQ(lzs_compress(nullptr, in.data(), 1, d.data(), &cap, nullptr), CP_INVALID_HANDLE);
}

Bytes zlibRawInflate(const Bytes& in, size_t cap) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out(cap);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(cap);
    int rc = inflate(&z, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? z.total_out : 0);
    inflateEnd(&z);
    return out;
}

Bytes zlibRawDeflate(const Bytes& in) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(in.size() + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(Deflate, RawStreamsThatZlibReadsAndTheOtherWayRound) {
    Instance def(CP_ALG_DEFLATE, true);
    for (size_t n : {1u, 100u, 1400u, 2049u, 8000u, 60000u}) {
        Bytes in = wordy(n, static_cast<uint32_t>(n)), c;
        ASSERT_EQ(def.compress(in, &c, static_cast<uint32_t>(n + 64)), CP_OK) << n;
        EXPECT_EQ(zlibRawInflate(c, n), in) << n << ": a raw RFC 1951 stream";
        uLongf len = static_cast<uLongf>(n);
        Bytes wrapped(n);
        EXPECT_NE(uncompress(wrapped.data(), &len, c.data(), static_cast<uLong>(c.size())), Z_OK) << "no zlib header";
        Bytes z = zlibRawDeflate(in), d;
        uint32_t cap = static_cast<uint32_t>(n);
        ASSERT_EQ(def.decompress(z, &d, &cap), CP_OK);
        EXPECT_EQ(d, in);
    }
}

TEST(Deflate, CapacityDoublesUntilTheDatagramFitsAndCorruptionIsRefused) {
    Instance def(CP_ALG_DEFLATE, false);
    Bytes big = wordy(65000, 4), c, d;
    ASSERT_EQ(def.compress(big, &c, 70000), CP_OK);
    EXPECT_EQ(def.compress(big, &d, static_cast<uint32_t>(c.size() / 2)), CP_BUFFER_TOO_SMALL);
    uint32_t cap = 1400, tries = 0;
    int rc;
    while ((rc = def.decompress(c, &d, &cap)) == CP_BUFFER_TOO_SMALL) tries++;
    ASSERT_EQ(rc, CP_OK);
    EXPECT_EQ(d, big);
    EXPECT_EQ(tries, 6u) << "1400 doubled six times reaches 89600";
    Bytes junk = random(300, 8);
    junk[0] = 0xFF;  // block type 3 does not exist
    cap = 10000;
    EXPECT_EQ(def.decompress(junk, &d, &cap), CP_BAD_PARAMS);
    EXPECT_EQ(cap, 0u);
}

// ---- IPComp ----

class Ipcomp : public SadbModule {
protected:
    std::vector<in_out_context_t*> held;
    void TearDown() override {
        for (auto* c : held) mrv_sa_release(&c->c);
        SadbModule::TearDown();
    }
    std::pair<in_out_context_t*, in_out_context_t*> pcp(uint64_t handle, uint32_t flags = 0) {
        SaSpec o, i;
        o.proto = i.proto = 'l';
        o.inbound = false;
        o.idx = 1;
        i.idx = 2;
        uint8_t cpi[4] = {0x12, 0x34, 0, 0};
        o.spi = i.spi = ki_load_le32(cpi);
        o.flags = i.flags = SA_F_LEADER | flags;
        o.comp = i.comp = handle;
        EXPECT_EQ(install(o), 0);
        EXPECT_EQ(install(i), 0);
        auto p = std::make_pair(mrv_sadb_find_sa_by_idx(1), mrv_sadb_find_sa_by_idx(2));
        held.push_back(p.first);
        held.push_back(p.second);
        return p;
    }
    static Bytes udp(const Bytes& payload) {
        Bytes p = pt::ipPacket(static_cast<uint32_t>(28 + payload.size()), 17);
        ki_store_be16(&p[20], 5000);
        ki_store_be16(&p[22], 5001);
        ki_store_be16(&p[24], static_cast<uint16_t>(8 + payload.size()));
        p[26] = p[27] = 0;
        memcpy(&p[28], payload.data(), payload.size());
        return p;
    }
    static int run(in_out_context_t* ctx, Bytes* packet, bool encap, uint32_t* status) {
        pcap_data_t* b = packetBuffer(*packet);
        uint32_t st[2] = {0, 0};
        int v = encap ? ctx->c.pmodule->encapsulate(&b, 0, ctx, &st[0]) : ctx->c.pmodule->decapsulate(&b, 0, ctx, st);
        *packet = packetBytes(b);
        ki_kfree_skb(b);
        *status = st[0];
        return v;
    }
};

TEST_F(Ipcomp, DeflateDatagramsGoOutCompressedAndComeBackWhole) {
    auto sa = pcp(openBuiltin(CP_ALG_DEFLATE));
    for (size_t n : {200u, 1400u, 3000u, 20000u}) {
        Bytes orig = udp(wordy(n, static_cast<uint32_t>(n))), p = orig;
        uint32_t status;
        ASSERT_EQ(run(sa.first, &p, true, &status), SA_V_DONE);
        EXPECT_EQ(status, 0u);
        ASSERT_LT(p.size(), orig.size());
        EXPECT_EQ(p[9], 108) << "protocol IPComp";
        EXPECT_EQ(ki_load_be16(&p[2]), p.size());
        EXPECT_EQ(pt::csum(p.data(), 20), 0) << "the header checksum was kept right";
        EXPECT_EQ(p[20], 17) << "next header";
        EXPECT_EQ(p[21], 0);
        EXPECT_EQ(ki_load_be16(&p[22]), 0x1234) << "the CPI";
        EXPECT_EQ(zlibRawInflate(Bytes(p.begin() + 24, p.end()), orig.size()), Bytes(orig.begin() + 20, orig.end()));
        ASSERT_EQ(run(sa.second, &p, false, &status), SA_V_DONE);
        EXPECT_EQ(p, orig);
    }
    uint64_t s[8];
    for (int i = 0; i < 6; i++) s[i] = static_cast<uint64_t>(_ki_atomic64_get(sa.first->d.out.stats[i]));
    EXPECT_EQ(s[SA_OUT_STAT_COMP_PACKETS], 4u);
    EXPECT_EQ(s[SA_OUT_STAT_COMP_BEFORE], 200u + 1400u + 3000u + 20000u + 4 * 8);
    EXPECT_GT(s[SA_OUT_STAT_COMP_AFTER], 0u);
    EXPECT_GT(_ki_atomic64_get(sa.second->d.in.stats[SA_IN_STAT_DECOMP_BYTES]), 0);
}

TEST_F(Ipcomp, PayloadsThatDoNotShrinkOrAreTinyGoOutAsTheyAre) {
    auto& algs = TestAlgs::get();
    auto sa = pcp(algs.openCountingLzs());
    uint32_t status;
    Bytes small = udp(text("abc"));  // IP payload of 11 bytes: offered to the compressor
    algs.resetCounts();
    Bytes p = small;
    EXPECT_EQ(run(sa.first, &p, true, &status), SA_V_DONE);
    EXPECT_EQ(status, static_cast<uint32_t>(PCP_ENC_NOT_COMPRESSED));
    EXPECT_EQ(p, small);
    EXPECT_EQ(algs.transforms.load(), 1);
    Bytes tiny = pt::ipPacket(23, 17);  // IP payload of 3 bytes: not offered
    p = tiny;
    EXPECT_EQ(run(sa.first, &p, true, &status), SA_V_DONE);
    EXPECT_EQ(status, static_cast<uint32_t>(PCP_ENC_NOT_COMPRESSED));
    EXPECT_EQ(algs.transforms.load(), 1);
    Bytes noise = udp(random(1400, 2));
    p = noise;
    EXPECT_EQ(run(sa.first, &p, true, &status), SA_V_DONE);
    EXPECT_EQ(status, static_cast<uint32_t>(PCP_ENC_NOT_COMPRESSED));
    EXPECT_EQ(p, noise) << "already compressed data is sent as it was";
    EXPECT_EQ(_ki_atomic64_get(sa.first->d.out.stats[SA_OUT_STAT_COMP_PACKETS]), 0);
}

TEST_F(Ipcomp, InboundDatagramsNeedingMoreRoomTakeOneRetryWithLzs) {
    auto& algs = TestAlgs::get();
    auto sa = pcp(algs.openCountingLzs());
    Bytes orig = udp(wordy(8972, 11)), p = orig;  // 9000 bytes of IP payload
    uint32_t status;
    ASSERT_EQ(run(sa.first, &p, true, &status), SA_V_DONE);
    ASSERT_EQ(p[9], 108);
    algs.resetCounts();
    ASSERT_EQ(run(sa.second, &p, false, &status), SA_V_DONE);
    EXPECT_EQ(p, orig);
    EXPECT_EQ(algs.inverses.load(), 2) << "the first answer names the size needed";
}

TEST_F(Ipcomp, BadInboundDatagramsAreDropped) {
    auto sa = pcp(openBuiltin(CP_ALG_DEFLATE));
    auto ipcomp = [](const Bytes& payload) {
        Bytes p = pt::ipPacket(static_cast<uint32_t>(24 + payload.size()), 108);
        p[20] = 17;
        p[21] = 0;
        ki_store_be16(&p[22], 0x1234);
        memcpy(&p[24], payload.data(), payload.size());
        p[10] = p[11] = 0;
        ki_store_be16(&p[10], pt::csum(p.data(), 20));
        return p;
    };
    uint32_t status;
    Bytes shrinking = ipcomp(zlibRawDeflate(random(40, 1)));  // deflating noise grows it: inflates to less
    EXPECT_EQ(run(sa.second, &shrinking, false, &status), SA_V_NO_MEMORY);
    EXPECT_EQ(status, static_cast<uint32_t>(PCP_DEC_FAILED));
    Bytes junk = ipcomp(Bytes{0xFF, 1, 2, 3, 4, 5});
    EXPECT_EQ(run(sa.second, &junk, false, &status), SA_V_NO_MEMORY);
    Bytes three = pt::ipPacket(23, 108);
    EXPECT_EQ(run(sa.second, &three, false, &status), SA_V_MALFORMED);
    EXPECT_EQ(status, static_cast<uint32_t>(PCP_DEC_SHORT));
    // Past what an IPv4 total length can carry behind this header.
    Bytes huge = ipcomp(zlibRawDeflate(Bytes(70000, 'x')));
    EXPECT_EQ(run(sa.second, &huge, false, &status), SA_V_NO_MEMORY);
    EXPECT_EQ(status, static_cast<uint32_t>(PCP_DEC_FAILED));
    Bytes fits = ipcomp(zlibRawDeflate(Bytes(65535 - 20, 'x')));
    EXPECT_EQ(run(sa.second, &fits, false, &status), SA_V_DONE);
    EXPECT_EQ(fits.size(), 65535u);
}

TEST_F(Ipcomp, AParallelSaCompressesOnSeveralWorkersAtOnce) {
    auto sa = pcp(openBuiltin(CP_ALG_DEFLATE), SA_F_PARALLEL);
    std::vector<std::thread> workers;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                Bytes orig = udp(wordy(200 + static_cast<size_t>(37 * i + t), static_cast<uint32_t>(i * 4 + t))),
                      p = orig;
                uint32_t status;
                if (run(sa.first, &p, true, &status) != SA_V_DONE || p[9] != 108 ||
                    run(sa.second, &p, false, &status) != SA_V_DONE || p != orig)
                    bad[static_cast<size_t>(t)]++;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST_F(Ipcomp, AParallelSaNeedsAnInstanceForSeveralCpus) {
    SaSpec o;
    o.proto = 'l';
    o.inbound = false;
    o.flags = SA_F_PARALLEL;
    o.comp = openBuiltin(CP_ALG_LZS, false);
    EXPECT_EQ(install(o), -1);
    o.flags = 0;
    EXPECT_EQ(install(o), 0);
}

}  // namespace
