// Fragmentation: how a message splits by block, IV and checksum lengths;
// fragments rebuilt in any order into the message as protected whole; the
// refusals of changed totals, bad numbers, tampered and short fragments and
// of a whole message among fragments; retransmitted fragments of an
// answered request; tshark reading our fragments; reads and writes that
// stay inside the fragment payload.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>

#include "ike/ike_payloads.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_protect.h"
#include "ike2/ike2_sa_payload.h"
#include "v2_support.h"

using namespace ikt;

namespace {

constexpr uint32_t kCbcSha256 = 0x66005000, kAesCbc128 = 0x2002F10, kAesGcm16 = 0x6A002F10;

struct Sa2 : FakeSa {
    Sa2() : FakeSa(IKE_VERSION_2, IKE_SA_HA_ACTIVE) { logger.level = 3; }
    IkeCrypto* crypto() override { return &keys; }
    void checkTraffic() override {}
    Ike2Crypto keys;
};

struct Xchg : Ike2Exchange {
    Xchg() { script = runningRow(); }
    ~Xchg() override { completed(); }
    uint8_t exchange() const override { return IKE2_AUTH; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_AUTH; }
};

// A datagram as received on NATT_PORT, so its marker area stays in front.
struct Rcvd : Message {
    explicit Rcvd(const Bytes& b) : Message(b, 4500) { (void)checkHeader(); }
};

struct Fragments : ProviderCase {
    void SetUp() override {
        ProviderCase::SetUp();
        ike2SetPayloadHandlers();
        ike2SetFragmentUnit();
    }
    void TearDown() override {
        init.keys.release();
        resp.keys.release();
        ProviderCase::TearDown();
    }

    void key(uint32_t integrity, uint32_t cipher) {
        keyIke2Ends(init, init.keys, resp, resp.keys, integrity, cipher);
        init.setFlags(IKE_SA_V2_FRAG_B);
        resp.setFlags(IKE_SA_V2_FRAG_B);
    }

    // An IKE_AUTH request of the initiator before protection: marker area,
    // header, the Encrypted payload's header and IV room, then Nonce
    // payloads of 204 bytes filling inner bytes (a multiple of 204).
    Bytes plain(uint32_t inner, Bytes* innerCopy = nullptr) {
        const uint32_t enc = 32, start = enc + 4 + init.keys.ivLen;
        Bytes m(start + inner, 0);
        memcpy(&m[4], &init.mySpi, 8);
        memcpy(&m[12], &init.peerSpi, 8);
        m[20] = IKE2_PLD_E;
        m[21] = 0x20;
        m[22] = IKE2_AUTH;
        m[23] = 0x08;
        ikePut32(&m[24], 1);
        m[enc] = IKE2_PLD_NONCE;
        for (uint32_t at = start; at < m.size(); at += 204) {
            m[at] = at + 204 < m.size() ? IKE2_PLD_NONCE : 0;
            ikePut16(&m[at + 2], 204);
            for (unsigned i = 4; i < 204; ++i) m[at + i] = (uint8_t)(at + i);
        }
        if (innerCopy != nullptr) innerCopy->assign(m.begin() + start, m.end());
        return m;
    }

    std::vector<Bytes> split(const Bytes& p) {
        std::vector<Bytes> out;
        EXPECT_EQ(ike2SplitMessage(&init, init.keys, p, 32, IKE2_PLD_EF, out), 0);
        return out;
    }

    // A responder exchange of resp bound to its stub.
    Xchg& exchange() {
        stub.sa = &resp;
        x.stub = &stub;
        x.flags |= IKE_XF_RESPONDER;
        return x;
    }

    Sa2 init, resp;
    FakeStub stub;
    Xchg x;
};

}  // namespace

TEST(FragmentPlan, SlicesByBlockIvAndChecksum) {
    struct Case {
        uint32_t enc;
        unsigned iv, icv, block;
        uint32_t inner, first, later, total;
    } cases[] = {
        {32, 16, 16, 16, 1500, 463, 463, 4},  // 463 x 3 + 111
        {32, 8, 12, 8, 1500, 487, 487, 4},    // full buffers of 548 bytes
        {32, 8, 16, 1, 483, 483, 483, 1},     // a stream cipher's slice fills the datagram
        {32, 8, 16, 1, 484, 483, 483, 2},
        {80, 16, 16, 16, 463, 415, 463, 2},  // unprotected payloads before the Encrypted one shorten slice 1
        {32, 16, 16, 16, 0, 463, 463, 1},    // nothing inner: still one fragment
        {520, 16, 16, 16, 100, 15, 463, 2},  // no block fits fragment 1: block - 1
    };
    for (const Case& c : cases) {
        const Ike2FragmentPlan p = ike2PlanFragments(c.enc, c.iv, c.icv, c.block, c.inner);
        EXPECT_EQ(p.first, c.first) << c.enc << "/" << c.iv << "/" << c.icv << "/" << c.block << "/" << c.inner;
        EXPECT_EQ(p.later, c.later) << c.inner;
        EXPECT_EQ(p.total, c.total) << c.inner;
    }
}

TEST_F(Fragments, SplitBuffersAndPadding) {
    key(kCbcSha256, kAesCbc128);
    // 1500 inner bytes: the Nonce chain of 204-byte payloads is cut at 1428,
    // so pad the plan with one more payload of 72.
    Bytes p = plain(1428);
    p[p.size() - 204] = IKE2_PLD_NONCE;
    const size_t last = p.size();
    p.resize(last + 72, 0);
    ikePut16(&p[last + 2], 72);
    const auto f = split(p);
    ASSERT_EQ(f.size(), 4u);
    const size_t want[] = {536, 536, 536, 184};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(f[i].size(), want[i]) << i;
        EXPECT_EQ(ikeGet32(&f[i][28]), f[i].size() - 4) << "header length of fragment " << i + 1;
        EXPECT_EQ(f[i][20], IKE2_PLD_EF);
        EXPECT_EQ(ikeGet16(&f[i][36]), i + 1);
        EXPECT_EQ(ikeGet16(&f[i][38]), 4u);
        EXPECT_EQ(f[i][32], i == 0 ? IKE2_PLD_NONCE : 0) << "only fragment 1 names the first inner payload";
    }
    EXPECT_EQ(init.stats.encMessagesSent, 4u);

    key(0, kAesGcm16);  // block 1, IV 8, ICV 16
    const auto g = split(plain(204 * 3));
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].size(), 548u) << "a full fragment fills the limit exactly";
}

TEST_F(Fragments, AnyOrderRebuildsTheMessageProtectedWhole) {
    key(kCbcSha256, kAesCbc128);
    Bytes inner;
    const auto f = split(plain(204 * 5, &inner));
    ASSERT_EQ(f.size(), 3u);
    Xchg& x = exchange();
    LogCapture log;
    Rcvd m3(f[2]), m1(f[0]), m2(f[1]);
    EXPECT_TRUE(newFragment(&x, &m3)) << m3.error();
    EXPECT_TRUE(newFragment(&x, &m1)) << m1.error();
    EXPECT_TRUE(resp.getFlags() & IKE_SA_FRAGMENTING) << "the peer fragments, so do we";
    EXPECT_EQ(x.fragments.count, 2u);
    EXPECT_FALSE(newFragment(&x, &m2)) << "the last one goes on as the whole message";
    ASSERT_FALSE(m2.hasError()) << m2.error();
    EXPECT_EQ(m2.state(), IKE_MSG_REASSEMBLED);
    EXPECT_EQ(m2.header().nextPayload(), IKE2_PLD_E);
    EXPECT_EQ(m2.header().length(), m2.size() - 4);
    const auto ids = log.ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 37u), 2);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 38u), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 63u), 1);

    // The Encrypted payload's processing reads the rebuilt inner payloads.
    ASSERT_TRUE(procENC(&x, &m2, m2.firstPayload(), 0));
    EXPECT_FALSE(m2.hasError()) << m2.error();
    const uint8_t* body = m2.bytes() + 4 + 28 + 4 + resp.keys.ivLen;
    EXPECT_EQ(toHex(body, inner.size()), toHex(inner.data(), inner.size()));
    EXPECT_EQ(x.fragments.count, 0u) << "released once the inner payloads were valid";
}

TEST_F(Fragments, RefusedFragments) {
    key(kCbcSha256, kAesCbc128);
    const auto f = split(plain(204 * 5));
    ASSERT_EQ(f.size(), 3u);
    Bytes whole = plain(204);
    ikePut32(&whole[28], (uint32_t)whole.size() - 4);

    // A fragment 2 behind an unprotected Notify payload.
    Bytes behind(f[1].begin(), f[1].begin() + 32);
    behind[20] = IKE2_PLD_N;
    Bytes ntf = {IKE2_PLD_EF, 0, 0, 8, 0, 0, 0x40, 0x2E};
    behind.insert(behind.end(), ntf.begin(), ntf.end());
    behind.insert(behind.end(), f[1].begin() + 32, f[1].end());
    ikePut32(&behind[28], (uint32_t)behind.size() - 4);

    auto with = [&](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    Bytes big = with(f[1], 38, 0x01);  // total 259
    big[39] = 0x03;
    struct Case {
        const char* name;
        bool afterFirst;  // fragment 1 is held already
        Bytes gram;
        bool ends;
        uint32_t error;
        unsigned event;
    } cases[] = {
        {"changed total", true, with(f[1], 39, 4), false, 164, 39},
        {"repeated fragment", true, f[0], true, 0, 43},
        {"whole message after fragments", true, whole, false, 165, 0},
        {"fragment 2 behind a Notify", true, behind, false, 163, 39},
        {"tampered slice", true, with(f[1], 100, f[1][100] ^ 1), false, 112, 84},
        {"number above the total", false, with(f[1], 37, 9), false, 163, 39},
        {"more fragments than a message may have", false, big, false, 164, 39},
        {"payload too short for IV and checksum", false,
         [&] {
             Bytes s(f[1].begin(), f[1].begin() + 32 + 8 + 16 + 16);
             ikePut16(&s[34], 8 + 32);
             ikePut32(&s[28], (uint32_t)s.size() - 4);
             return s;
         }(),
         false, 128, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Xchg y;
        stub.sa = &resp;
        y.stub = &stub;
        y.flags |= IKE_XF_RESPONDER;
        if (c.afterFirst) {
            Rcvd first(f[0]);
            ASSERT_TRUE(newFragment(&y, &first)) << first.error();
        }
        LogCapture log;
        Rcvd m(c.gram);
        EXPECT_EQ(newFragment(&y, &m), c.ends);
        EXPECT_EQ(m.errorReason(), c.error) << m.error();
        const auto ids = log.ids();
        if (c.event != 0) {
            EXPECT_EQ(std::count(ids.begin(), ids.end(), c.event), 1) << c.event;
        }
        EXPECT_EQ(y.fragments.count, c.afterFirst ? 1u : 0u) << "nothing else held";
        y.stub = nullptr;
    }
}

TEST_F(Fragments, TooLargeWhenRebuiltIsRefusedAndFreed) {
    key(kCbcSha256, kAesCbc128);
    Xchg& x = exchange();
    // 150 fragments of about 463 bytes each exceed 65535 once rebuilt.
    const auto f = split(plain(204 * 340));
    ASSERT_GT(f.size(), 141u);
    unsigned i = 0;
    for (; i < f.size(); ++i) {
        Rcvd m(f[i]);
        if (!newFragment(&x, &m)) {
            EXPECT_EQ(m.errorReason(), IKE2_ERR_REASSEMBLED_TOO_LARGE);
            EXPECT_EQ(m.errorNotify(), 16u);
            break;
        }
    }
    EXPECT_LT(i, f.size());
    EXPECT_EQ(x.fragments.count, 0u);
    EXPECT_EQ(x.fragments.slots, nullptr) << "the store is freed";
}

TEST_F(Fragments, PrivateTypeNeedsTheOwnVendorId) {
    key(kCbcSha256, kAesCbc128);
    std::vector<Bytes> f;
    ASSERT_EQ(ike2SplitMessage(&init, init.keys, plain(204 * 5), 32, IKE2_PLD_EF_PRIVATE, f), 0);
    Bytes bad = f[1];
    bad[37] = 0;  // number 0
    for (uint32_t vids : {0u, IKE2_VB_OWN}) {
        Rcvd m(bad);
        m.condVids = vids;
        const Bytes gram(m.bytes() + 4, m.bytes() + m.size());
        const bool ok = m.checkStructure(m.header().nextPayload(), m.firstPayload(), (uint32_t)gram.size() - 28,
                                         IKE_CHECK_ARRIVAL, nullptr);
        if (vids == 0) {
            EXPECT_TRUE(ok) << "an unknown payload without the vendor ID";
            EXPECT_TRUE(m.warnings & IKE_WARN_UNKNOWN_PLD);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(m.errorReason(), IKE2_ERR_FRAGMENT_NUMBER);
        }
    }
}

TEST_F(Fragments, RetransmittedFirstFragmentResendsTheAnswer) {
    key(kCbcSha256, kAesCbc128);
    const auto f = split(plain(204 * 5));
    FakeStub answered;
    answered.sa = &resp;
    IkeFormOutMessageHelper form;
    Xchg y;
    y.stub = &answered;
    answered.lastMessage.newMessage(&y, form);
    answered.lastMessage.sendCount = 1;
    y.stub = nullptr;
    host().sent.clear();
    LogCapture log;
    Rcvd m2(f[1]);
    EXPECT_TRUE(oldFragment(&answered, &m2));
    EXPECT_TRUE(host().sent.empty()) << "only the first fragment brings the answer again";
    Rcvd m1(f[0]);
    EXPECT_TRUE(oldFragment(&answered, &m1));
    EXPECT_EQ(host().sent.size(), 1u);
    const auto ids = log.ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 43u), 2);
    // Without fragmentation negotiated nothing is a fragment.
    resp.setFlags(0, IKE_SA_V2_FRAG_A | IKE_SA_V2_FRAG_B);
    EXPECT_FALSE(oldFragment(&answered, &m1));
}

TEST_F(Fragments, SingleFragmentDecrypts) {
    key(0, kAesGcm16);
    Bytes inner;
    const auto f = split(plain(204, &inner));
    ASSERT_EQ(f.size(), 1u);
    Rcvd m(f[0]);
    unsigned char out[600];
    unsigned int n = sizeof out;
    ASSERT_TRUE(decryptSingleFragment(&resp, &m, lookupFragmPld(&m), out, n));
    EXPECT_EQ(toHex(out, n), toHex(inner.data(), inner.size()));
    n = 100;
    EXPECT_FALSE(decryptSingleFragment(&resp, &m, lookupFragmPld(&m), out, n)) << "no room";
    const auto two = split(plain(204 * 3));
    Rcvd m2(two[0]);
    n = sizeof out;
    EXPECT_FALSE(decryptSingleFragment(&resp, &m2, lookupFragmPld(&m2), out, n)) << "one of two";
    Bytes zero = two[1];
    zero[37] = 0;
    Rcvd m3(zero);
    EXPECT_FALSE(decryptSingleFragment(&resp, &m3, lookupFragmPld(&m3), out, n));
    EXPECT_FALSE(m3.hasError()) << "a probe leaves no error";
}

TEST_F(Fragments, TsharkReadsOurFragments) {
    KT_REQUIRE_PROGRAM("tshark");
    key(kCbcSha256, kAesCbc128);
    const auto f = split(plain(204 * 5));
    std::vector<Bytes> grams;
    for (const Bytes& b : f) grams.emplace_back(b.begin() + 4, b.end());  // as sent on port 500
    auto hexOf = [](const Ike2KeyCopy& k) { return toHex(k.bytes.data(), k.bytes.size()); };
    TsharkIke2Keys k{toHex(grams[0].data(), 8), toHex(grams[0].data() + 8, 8), hexOf(init.keys.rawE[0]),
                     hexOf(init.keys.rawE[1]),  "AES-CBC-128 [RFC3602]",       hexOf(init.keys.rawA[0]),
                     hexOf(init.keys.rawA[1]),  "HMAC_SHA2_256_128 [RFC4868]"};
    const auto rows = tsharkFields(kt::makeTempDir(), grams,
                                   {"isakmp.frag.number", "isakmp.frag.total", "isakmp.nonce", "_ws.malformed"}, {k});
    ASSERT_EQ(rows.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_GE(rows[i].size(), 2u);
        EXPECT_EQ(rows[i][0], std::to_string(i + 1));
        EXPECT_EQ(rows[i][1], "3");
        if (rows[i].size() > 3) {
            EXPECT_EQ(rows[i][3], "");
        }
    }
    ASSERT_GE(rows[2].size(), 3u);
    EXPECT_EQ(std::count(rows[2][2].begin(), rows[2][2].end(), ',') + 1, 5) << "the five Nonce payloads rebuilt";
}

namespace {

// The initiator's exchange of init bound to a stub, forming one protected
// message with a Nonce chain of inner bytes (payloads of at most 204).
struct Former {
    Former(Sa2& sa, unsigned goal = 0) {
        stub.sa = &sa;
        stub.goal = (uint8_t)goal;
        x.stub = &stub;
        out.newMessage(&x, x.formState);
    }
    ~Former() { x.stub = nullptr; }
    bool form(uint32_t inner, Bytes* innerCopy = nullptr) {
        const uint32_t at = out.size();
        (void)formENC(&x, &out, 0, nullptr, 0, 0);  // the first call only reserves the header and IV
        out.data()[at] = IKE2_PLD_NONCE;
        const uint32_t start = out.size();
        for (uint32_t left = inner; left != 0;) {
            const uint32_t n = left > 204 ? 204 : left;
            uint8_t* p = out.allocate(n);
            memset(p, (uint8_t)left, n);
            p[0] = left > n ? IKE2_PLD_NONCE : 0;
            p[1] = 0;
            ikePut16(p + 2, (uint16_t)n);
            left -= n;
        }
        if (innerCopy != nullptr) innerCopy->assign(out.data() + start, out.data() + out.size());
        return formENC(&x, &out, at, nullptr, 0, 0);
    }
    std::vector<Bytes> grams() const {
        std::vector<Bytes> g{Bytes(out.data(), out.data() + out.size())};
        for (const auto& f : out.fragments) g.push_back(f.bytes);
        return g;
    }
    FakeStub stub;
    Xchg x;
    IkeOutMessage out;
};

}  // namespace

TEST_F(Fragments, FormingSplitsAboveTheLimitOnceFragmenting) {
    key(0, kAesGcm16);  // block 1: every size is reachable
    init.setFlags(IKE_SA_FRAGMENTING);
    struct Case {
        uint32_t inner;
        size_t grams;
    } cases[] = {{487, 1}, {488, 2}, {1500, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        Former f(init);
        Bytes inner;
        ASSERT_TRUE(f.form(c.inner, &inner));
        EXPECT_EQ(f.x.result, IKE_RESULT_NOT_STARTED);
        const auto g = f.grams();
        ASSERT_EQ(g.size(), c.grams);
        EXPECT_EQ(f.out.fragmentCount, c.grams == 1 ? 0u : c.grams);
        if (c.grams == 1) {
            EXPECT_EQ(g[0].size(), 548u) << "exactly at the limit: whole";
            continue;
        }
        for (const Bytes& b : g) EXPECT_LE(b.size(), 548u);
        // The peer rebuilds what was formed.
        Xchg y;
        FakeStub s;
        s.sa = &resp;
        y.stub = &s;
        y.flags |= IKE_XF_RESPONDER;
        bool ended = false;
        std::unique_ptr<Rcvd> last;
        for (const Bytes& b : g) {
            last.reset(new Rcvd(b));
            ended = newFragment(&y, last.get());
            ASSERT_FALSE(last->hasError()) << last->error();
        }
        EXPECT_FALSE(ended);
        ASSERT_TRUE(procENC(&y, last.get(), last->firstPayload(), 0));
        ASSERT_FALSE(last->hasError()) << last->error();
        const uint8_t* body = last->bytes() + 4 + 28 + 4 + resp.keys.ivLen;
        EXPECT_EQ(toHex(body, inner.size()), toHex(inner.data(), inner.size()));
        y.stub = nullptr;
    }
}

TEST_F(Fragments, FifthSendingSplitsAKeptMessage) {
    key(kCbcSha256, kAesCbc128);
    Former f(init);
    ASSERT_TRUE(f.form(204 * 5));
    EXPECT_EQ(f.out.fragmentCount, 0u) << "sent whole while the SA does not fragment";
    EXPECT_FALSE(f.out.plain.empty()) << "its plaintext is kept for a later sending";
    const size_t whole = f.out.size();

    // Messages that never split keep nothing.
    Former notify(init, 12);
    ASSERT_TRUE(notify.form(204));
    EXPECT_TRUE(notify.out.plain.empty());

    f.stub.exchange = &f.x;
    LogCapture log;
    host().sent.clear();
    f.out.sendCount = 4;
    f.out.send(&f.stub, IkeIpPort(0x0A000001, 4500), IkeIpPort(0x0A000002, 4500), 1);
    f.stub.exchange = nullptr;
    EXPECT_EQ(f.out.fragmentCount, 3u);
    EXPECT_TRUE(init.getFlags() & IKE_SA_FRAGMENTING);
    EXPECT_EQ(f.out.wholeLength, whole - 4);
    ASSERT_EQ(host().sent.size(), 3u);
    const auto ids = log.ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 62u), 1) << "No reply from peer, activating IKE Fragmentation";
    // The sent header (message id and flags) is the one in the fragments.
    EXPECT_EQ(toHex(host().sent[0].bytes.data(), 24), toHex(f.out.data(), 24));
}

TEST_F(Fragments, ReadsStayInsideTheFragmentPayload) {
    // Number and total only when the payload holds them: each datagram ends
    // with a fragment payload too short for its own header.
    key(kCbcSha256, kAesCbc128);
    const auto f = split(plain(204 * 3));
    for (uint16_t length : {5, 6, 7, 8}) {
        SCOPED_TRACE(length);
        Bytes s(f[1].begin(), f[1].begin() + 32 + length);
        ikePut16(&s[34], length);
        ikePut32(&s[28], (uint32_t)s.size() - 4);
        Xchg y;
        stub.sa = &resp;
        y.stub = &stub;
        y.flags |= IKE_XF_RESPONDER;
        Rcvd m(s);
        EXPECT_FALSE(newFragment(&y, &m));
        EXPECT_EQ(m.errorReason(), 128u) << m.error();
        EXPECT_EQ(y.fragments.count, 0u);
        y.stub = nullptr;
    }

    // A single fragment with bytes behind it in the datagram: its checksum
    // closes the payload, and no more than the payload's data is written
    // (the provider's own writes are not watched by the sanitizer: a guard
    // area behind the room is).
    constexpr size_t kGuard = 64;
    for (uint32_t cipher : {kAesCbc128, kAesGcm16}) {
        SCOPED_TRACE(cipher);
        key(cipher == kAesGcm16 ? 0 : kCbcSha256, cipher);
        Bytes inner;
        const auto one = split(plain(204, &inner));
        ASSERT_EQ(one.size(), 1u);
        Bytes gram = one[0];
        gram.insert(gram.end(), 64, 0xA5);
        Rcvd m(gram);
        const IkePayload p = lookupFragmPld(&m);
        ASSERT_TRUE(p);
        unsigned int n = p.length() - 8u - resp.keys.icvLen;  // the least room the reader takes
        Bytes out(n + kGuard, 0xEE);
        ASSERT_TRUE(decryptSingleFragment(&resp, &m, p, out.data(), n));
        EXPECT_EQ(toHex(out.data(), n), toHex(inner.data(), inner.size()));
        EXPECT_EQ(Bytes(out.end() - kGuard, out.end()), Bytes(kGuard, 0xEE)) << "nothing written past the room";
    }

    // A sender holding the keys protects 64 bytes more than its fragment
    // payload claims: the checksum at the datagram's end is its own, but
    // what it covers is not the payload's, and out has room for the
    // payload's data alone.
    key(kCbcSha256, kAesCbc128);
    Bytes gram = plain(0);
    gram.resize(32 + 8 + 16 + 128 + 16, 0);
    gram[20] = IKE2_PLD_EF;
    ikePut32(&gram[28], (uint32_t)gram.size() - 4);
    gram[32] = IKE2_PLD_NONCE;
    ikePut16(&gram[34], 8 + 16 + 64 + 16);
    ikePut16(&gram[36], 1);
    ikePut16(&gram[38], 1);
    gram[56 + 127] = 15;  // the Pad Length of the longer plaintext
    gram[56 + 63] = 15;   // and of the payload's own
    ASSERT_EQ(init.keys.encrypt(&gram[4], &gram[4], 28 + 8, (unsigned)gram.size() - 4 - 16), 0);
    Rcvd m(gram);
    const IkePayload p = lookupFragmPld(&m);
    ASSERT_TRUE(p);
    unsigned int n = p.length() - 8u - resp.keys.icvLen;
    const unsigned int room = n;
    Bytes out(n + kGuard, 0xEE);
    EXPECT_FALSE(decryptSingleFragment(&resp, &m, p, out.data(), n)) << "its checksum does not close the payload";
    EXPECT_EQ(Bytes(out.begin() + room, out.end()), Bytes(kGuard, 0xEE)) << "nothing written past the room";
}
