// Stateless cookies: the digest equals an independent SHA-1 computation
// (python3) with a long Nonce folded into 64 bytes, a cookie verifies until
// its secret expires and then earns a fresh one, the COOKIE answer is the
// 60-byte notify tshark decodes, and a request without a Nonce gets none.
#include <gtest/gtest.h>

#include "ike/ike_clock.h"
#include "ike/ike_sa_list.h"
#include "ike2/ike2_cookie.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "settingstore/server.h"
#include "v2_support.h"

using namespace ikt;

namespace {

struct Cookies : ::testing::Test {
    void SetUp() override {
        host().reset();
        g_now = 200000;
        ikeSetClock(fakeClock);
        ikeCookie.reset();
        level_ = ikeLogger->level;
        ikeLogger->level = 3;
    }
    void TearDown() override {
        ikeLogger->level = level_;
        ikeCookie.reset();
        LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.setValue(5);
        ikeSetClock(nullptr);
    }
    int level_ = 0;
};

// An IKE_SA_INIT request: an SA, a KE and a Nonce payload of nonceLength
// data bytes (0: none), optionally led by a COOKIE notify.
Bytes initRequest(unsigned nonceLength, const Bytes* cookie = nullptr) {
    Builder b(0x20, 34, 0x08, 0);
    if (cookie != nullptr) {
        Bytes n = {0, 0, 0x40, 0x06};
        n.insert(n.end(), cookie->begin(), cookie->end());
        b.payload(41, n);
    }
    b.payload(33, Bytes(40, 0x11));
    b.payload(34, Bytes(36, 0x22));
    if (nonceLength != 0) {
        Bytes nonce(nonceLength);
        for (unsigned i = 0; i < nonceLength; ++i) nonce[i] = (uint8_t)(i * 7 + 3);
        b.payload(40, nonce);
    }
    return b.done();
}

Bytes cookieOf(const Bytes& answer) { return Bytes(answer.begin() + 36, answer.end()); }

}  // namespace

TEST_F(Cookies, DigestFoldsTheNonceIntoSixtyFourBytesAsThePythonReference) {
    if (!kt::fileExists(kPython)) GTEST_SKIP() << "needs /usr/bin/python3";
    for (unsigned nonceLength : {16u, 60u, 296u}) {  // payloads of 20, 64 and 300 bytes
        SCOPED_TRACE(nonceLength);
        const Bytes request = initRequest(nonceLength);
        Message m(request);
        IkeCookie::Secret secret;
        for (int i = 0; i < 20; ++i) secret.bytes[i] = (uint8_t)(0xC0 + i);
        uint8_t digest[20];
        ASSERT_TRUE(ikeCookie.compute(&m, secret, digest));
        // The Nonce payload is the last one: from its generic header to the end.
        const Bytes nonce(request.end() - (4 + nonceLength), request.end());
        const std::string ref = python(
            "import hashlib,sys\n"
            "n=bytes.fromhex(sys.argv[1]); b=bytearray(64)\n"
            "for i,c in enumerate(n): b[i%64]^=c\n"
            "d=bytes(b[:min(len(n),64)])+bytes([10,0,0,2])+(500).to_bytes(2,'big')+bytes.fromhex(sys.argv[2])"
            "+bytes.fromhex(sys.argv[3])\n"
            "print(hashlib.sha1(d).hexdigest())\n",
            {toHex(nonce.data(), nonce.size()), toHex(request.data(), 8), toHex(secret.bytes, 20)});
        EXPECT_EQ(toHex(digest, 20), upper(ref));
    }
}

TEST_F(Cookies, RoundTripThenExpiredSecretThenFreshCookie) {
    const Bytes plain = initRequest(32);
    Message first(plain);
    IkeInfo before, after;
    ikeSaList.getInfo(before);
    EXPECT_EQ(ike2CookieCheck(&first, 3000), IKE2_COOKIE_REQUESTED);
    ikeSaList.getInfo(after);
    // Counted as a COOKIE request, not as a created IPsec SA bundle.
    EXPECT_EQ(after.w[IKE_STAT_COOKIES_REQUESTED], before.w[IKE_STAT_COOKIES_REQUESTED] + 1);
    EXPECT_EQ(after.w[IKE_STAT_IKE2_BUNDLES], before.w[IKE_STAT_IKE2_BUNDLES]);
    ASSERT_EQ(host().sent.size(), 1u);
    const Bytes answer = host().sent[0].bytes;
    ASSERT_EQ(answer.size(), 60u);
    EXPECT_EQ(host().sent[0].remote, IkeIpPort(0x0A000002, 500));
    EXPECT_EQ(host().sent[0].local, IkeIpPort(0x0A000001, 500));
    EXPECT_EQ(toHex(answer.data(), 28).substr(0, 16), toHex(plain.data(), 8)) << "initiator SPI as received";
    EXPECT_EQ(toHex(answer.data() + 8, 8), "0000000000000000");
    EXPECT_EQ(answer[16], 41);
    EXPECT_EQ(answer[19], 0x20) << "R set, I clear";
    EXPECT_EQ(ikeGet32(&answer[24]), 60u);
    EXPECT_EQ(toHex(answer.data() + 28, 8), "0000002000004006");

    // The retry carries it first: accepted and marked.
    const Bytes cookie = cookieOf(answer);
    Message retry(initRequest(32, &cookie));
    EXPECT_EQ(ike2CookieCheck(&retry, 3000), IKE2_COOKIE_ACCEPTED);
    EXPECT_TRUE(retry.msgFlags & IKE2_MF_COOKIE_VERIFIED);
    EXPECT_EQ(host().sent.size(), 1u) << "no answer";

    // Another peer address or a changed nonce does not verify.
    Message other(initRequest(33, &cookie));
    EXPECT_EQ(ikeCookie.verify(&other, cookie.data()), IKE2_COOKIE_BAD);

    // The secret lives SHORT_EXCHANGE_TIMEOUT seconds (5), inclusive.
    g_now += 5;
    Message late(initRequest(32, &cookie));
    EXPECT_EQ(ikeCookie.verify(&late, cookie.data()), IKE2_COOKIE_OK);
    g_now += 1;
    Message stale(initRequest(32, &cookie));
    LogCapture log;
    EXPECT_EQ(ike2CookieCheck(&stale, 3000), IKE2_COOKIE_REQUESTED);
    ASSERT_EQ(host().sent.size(), 2u);
    const Bytes fresh = cookieOf(host().sent[1].bytes);
    EXPECT_NE(toHex(fresh.data(), 4), toHex(cookie.data(), 4)) << "a new secret id";
    EXPECT_TRUE(log.has("Message contains invalid or stale COOKIE, make new COOKIE request"));
    EXPECT_TRUE(log.has("too many unacknowledged IKE SA requests (3000)"));
    Message again(initRequest(32, &fresh));
    EXPECT_EQ(ike2CookieCheck(&again, 3000), IKE2_COOKIE_ACCEPTED);
}

TEST_F(Cookies, WithoutNonceNothingIsAnsweredAndEvent51) {
    LogCapture log;
    Message m(initRequest(0));
    EXPECT_EQ(ike2CookieCheck(&m, 7), IKE2_COOKIE_REFUSED);
    EXPECT_TRUE(host().sent.empty());
    EXPECT_EQ(m.errorReason(), 142u);
    const std::vector<unsigned> ids = log.ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 51u), 1);
    EXPECT_TRUE(log.has("cannot make COOKIE request"));

    // A cookie of a live secret first but no Nonce to check it against:
    // the refused count + 1, no answer.
    Message withNonce(initRequest(32));
    Bytes cookie(IKE2_COOKIE_LENGTH);
    ASSERT_TRUE(ikeCookie.generate(&withNonce, cookie.data()));
    IkeInfo before, after;
    ikeSaList.getInfo(before);
    Message carrying(initRequest(0, &cookie));
    EXPECT_EQ(ike2CookieCheck(&carrying, 7), IKE2_COOKIE_REFUSED);
    ikeSaList.getInfo(after);
    EXPECT_EQ(after.w[IKE_STAT_DENIED + 2], before.w[IKE_STAT_DENIED + 2] + 1);
    EXPECT_TRUE(host().sent.empty());
    EXPECT_TRUE(log.has("Cannot make COOKIE request (invalid message format)"));
}

TEST_F(Cookies, MalformedCookieNotifyEarnsANewCookie) {
    Message withNonce(initRequest(32));
    Bytes cookie(IKE2_COOKIE_LENGTH);
    ASSERT_TRUE(ikeCookie.generate(&withNonce, cookie.data()));
    Bytes shortCookie(cookie.begin(), cookie.begin() + 20);
    Message m(initRequest(32, &shortCookie));
    EXPECT_EQ(ike2CookieCheck(&m, 1), IKE2_COOKIE_REQUESTED);
    EXPECT_EQ(host().sent.size(), 1u);
    // Every bit of the digest counts.
    for (unsigned i : {4u, 23u}) {
        Bytes bad = cookie;
        bad[i] ^= 1;
        Message t(initRequest(32, &bad));
        EXPECT_EQ(ikeCookie.verify(&t, bad.data()), IKE2_COOKIE_BAD) << i;
    }
}

TEST_F(Cookies, SecondNonceWarnsAndTheFirstCounts) {
    Builder b(0x20, 34, 0x08, 0);
    b.payload(40, Bytes(16, 1));
    b.payload(40, Bytes(16, 2));
    Message m(b.done());
    const IkePayload n = ikeCookie.lookupNonce(&m);
    ASSERT_TRUE(n);
    EXPECT_EQ(n.body()[0], 1);
    EXPECT_TRUE(m.warnings & IKE_WARN_UNEXPECTED_PLD);
    // A chain cut short (a length beyond the message) ends the walk.
    Bytes cut = initRequest(16);
    ikePut16(&cut[28 + 2], 500);
    Message broken(cut);
    EXPECT_FALSE(ikeCookie.lookupNonce(&broken));
}

TEST_F(Cookies, AnswerBehindTheNonEspMarkerKeepsIt) {
    Bytes marked = {0, 0, 0, 0};
    const Bytes request = initRequest(24);
    marked.insert(marked.end(), request.begin(), request.end());
    Message m(marked, 4500);
    m.headerOffset = 4;
    uint8_t out[64];
    ASSERT_EQ(ike2FormCookieRequest(&m, out), 64u);
    EXPECT_EQ(toHex(out, 4), "00000000");
    EXPECT_EQ(ikeGet32(out + 4 + 24), 60u);
}

TEST_F(Cookies, TsharkDecodesTheCookieAnswer) {
    KT_REQUIRE_PROGRAM("tshark");
    Message m(initRequest(32));
    uint8_t out[64];
    ASSERT_EQ(ike2FormCookieRequest(&m, out), 60u);
    const auto rows = tsharkFields(kt::makeTempDir(), {Bytes(out, out + 60)},
                                   {"isakmp.exchangetype", "isakmp.flags", "isakmp.length", "isakmp.notify.msgtype",
                                    "isakmp.notify.data", "_ws.malformed", "_ws.expert.severity"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "34");
    EXPECT_EQ(rows[0][1], "0x20");
    EXPECT_EQ(rows[0][2], "60");
    EXPECT_EQ(rows[0][3], "16390");
    EXPECT_EQ(upper(rows[0][4]), toHex(out + 36, 24));
    EXPECT_EQ(rows[0][5], "");
}
