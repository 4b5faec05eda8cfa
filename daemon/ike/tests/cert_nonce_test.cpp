// CERT, CERTREQ and NONCE payloads.
#include <gtest/gtest.h>

#include "ike/ike_cert.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {
// Builds a whole message, so the payload itself starts after the 28-byte header, which is why
// callers add 28. The body is one encoding byte and n filler bytes, making the payload 4 + 1 + n
// bytes long.
Bytes certPayload(uint8_t type, uint8_t encoding, size_t n) {
    Bytes body(n + 1, 0xC5);
    body[0] = encoding;
    return Builder().payload(type, body).done();
}
}  // namespace

// An IKEv2 request carries a row of 20-byte hashes, so 40 bytes pass and 45 do not. The IKEv1
// check has no such rule and accepts 45.
TEST(Cert, ChecksAndProcessing) {
    Bytes r45 = certPayload(38, 4, 45), r40 = certPayload(38, 4, 40);
    EXPECT_FALSE(checkPldCERTREQ2(nullptr, IkePayload(r45.data() + 28)));
    EXPECT_TRUE(checkPldCERTREQ2(nullptr, IkePayload(r40.data() + 28)));
    EXPECT_TRUE(checkPldCERTREQ1(nullptr, IkePayload(r45.data() + 28)));
    Bytes empty = Builder().payload(37, {}).done();
    EXPECT_FALSE(checkPldCERT(nullptr, IkePayload(empty.data() + 28)));

    Bound b;
    IkeDptrList<4> list;
    EXPECT_TRUE(processCertPayload(&b.x, nullptr, IkePayload(r40.data() + 28), 1, list));
    ASSERT_EQ(list.count(), 2u);
    EXPECT_EQ(list.entries[0].length, 20);
    // The entry points into the received bytes and is not a copy: past the header, the 5 bytes of
    // payload head and encoding, and the first hash. The message therefore has to stay alive as
    // long as the list is used.
    EXPECT_EQ(list.entries[1].data, r40.data() + 28 + 5 + 20);
    EXPECT_EQ(list.entries[0].kind, IKE_CERT_X509);
    IkeDptrList<4> certs;
    Bytes pgp = certPayload(37, 2, 30), x509 = certPayload(37, 4, 30);
    // True does not mean that something was stored; an ignored encoding also returns it. The count
    // has to be checked to learn whether an entry was added.
    EXPECT_TRUE(processCertPayload(&b.x, nullptr, IkePayload(pgp.data() + 28), 0, certs));
    EXPECT_EQ(certs.count(), 0u) << "PGP is taken and ignored";
    EXPECT_TRUE(processCertPayload(&b.x, nullptr, IkePayload(x509.data() + 28), 0, certs));
    ASSERT_EQ(certs.count(), 1u);
    EXPECT_EQ(certs.entries[0].kind, IKE_CERT_X509);
    EXPECT_EQ(certs.entries[0].length, 30);
    EXPECT_TRUE(processCertPayload(&b.x, nullptr, IkePayload(r45.data() + 28), 1, list)) << "taken, ignored";
    EXPECT_EQ(list.count(), 2u);

    Bound resumed;
    resumed.sa.constFlags |= IKE_SA_RESUMED;
    IkeDptrList<4> none;
    // A resumed SA refuses the payload with false, where an unusable one is merely ignored and
    // returns true.
    EXPECT_FALSE(processCertPayload(&resumed.x, nullptr, IkePayload(x509.data() + 28), 0, none));
    EXPECT_EQ(none.count(), 0u);
}

// Long data is cut to its first and last three bytes, while two bytes are shown whole. An encoding
// without a name prints as its number, and an IKEv1 request wraps its data in DN<>.
TEST(Cert, Printing) {
    struct Case {
        Bytes payload;
        void (*printer)(IkePayload, IkeLogBuffer&, uint32_t, IkeSa*);
        const char* text;
    } cases[] = {
        {certPayload(37, 4, 10), printPldCERT, "(X.509 Cert){C5C5C5...C5C5C5}"},
        {certPayload(37, 99, 2), printPldCERT, "(99){C5C5}"},
        {certPayload(7, 4, 2), printPldCERTREQ1, "(X.509 Cert){DN<C5C5>}"},
        {certPayload(38, 4, 20), printPldCERTREQ2, "(X.509 Cert){C5C5C5...C5C5C5}"},
        {[] {
             Bytes b = certPayload(37, 12, 20);
             for (char c : std::string("http://x/\n")) b.push_back((uint8_t)c);
             // The URL is appended after the message was finished, so the payload's length field,
             // 2 bytes into the payload, is written again: 4 + 1 + 20 + 10 = 35.
             ikePut16(&b[30], (uint16_t)(b.size() - 28));
             return b;
         }(),
         printPldCERT, "(Cert Hash & URL){\"http://x/\\n\", C5C5C5...C5C5C5}"},
    };
    for (const Case& c : cases) {
        IkeLogBuffer out(1);
        c.printer(IkePayload(c.payload.data() + 28), out, 0, nullptr);
        EXPECT_EQ(out.text(), c.text);
    }
}

// The certificates and request hashes come from queries to the host fake, which counts them. A new
// message is 32 bytes before the first payload, so the sizes below are 32 plus what was formed.
TEST(Cert, FormingThroughTheQueries) {
    host().reset();
    Bound b;
    IkeOutMessage& out = b.stub.lastMessage;
    out.newMessage(&b.x, b.x.formState);
    host().certs = {{IKE_CERT_X509, Bytes(30, 1)}, {IKE_CERT_X509, Bytes(20, 2)}, {9, Bytes(4, 3)}};
    EXPECT_TRUE(formCertPayload(&b.x, 0));
    EXPECT_EQ(host().certQueries, 0) << "argument 0 forms nothing";
    EXPECT_TRUE(formCertPayload(&b.x, 3));
    EXPECT_EQ(host().certQueries, 1);
    // Each certificate costs its data plus 5 bytes of head and encoding: 30 + 5 and 20 + 5.
    EXPECT_EQ(out.size(), 32u + 35u + 25u) << "two CERT payloads; kind 9 refused";
    EXPECT_EQ(out.data()[32 + 4], 4);

    // Two request hashes with merge set and the same encoding share one payload.
    Bound r;
    IkeOutMessage& o = r.stub.lastMessage;
    o.newMessage(&r.x, r.x.formState);
    host().certRequests = {{IKE_CERT_X509, Bytes(20, 7)}, {IKE_CERT_X509, Bytes(20, 8)}, {IKE_CERT_X509, {}}};
    EXPECT_TRUE(formCertRequestPayload(&r.x, 1, 0));
    EXPECT_EQ(o.size(), 32u) << "second argument 0 forms nothing";
    EXPECT_TRUE(formCertRequestPayload(&r.x, 1, 5));
    // One payload holds both hashes, 5 + 20 + 20 = 45; the third entry has no data and adds
    // nothing.
    EXPECT_EQ(o.size(), 32u + 45u);
    EXPECT_EQ(ikeGet16(o.data() + 32 + 2), 45);

    Bound resumed;
    resumed.sa.constFlags |= IKE_SA_RESUMED;
    resumed.stub.lastMessage.newMessage(&resumed.x, resumed.x.formState);
    // Only the certificate counter is cleared. The 1 expected below is the request query made for
    // the earlier exchange, so the sum shows that the resumed one added none.
    host().certQueries = 0;
    EXPECT_TRUE(formCertPayload(&resumed.x, 3));
    EXPECT_TRUE(formCertRequestPayload(&resumed.x, 1, 5));
    EXPECT_EQ(host().certQueries + host().certRequestQueries, 1) << "a resumed SA asks for neither";
    EXPECT_EQ(resumed.stub.lastMessage.size(), 32u);
}

// A nonce must be 8 to 256 bytes long; the sizes tried lie on both sides of each limit.
TEST(Nonce, ChecksPairsAndForming) {
    for (size_t n : {7u, 8u, 256u, 257u}) {
        Bytes p = Builder().payload(40, Bytes(n, 1)).done();
        EXPECT_EQ(checkPldNONCE(nullptr, IkePayload(p.data() + 28)), n >= 8 && n <= 256) << n;
    }
    IkeNonces pair;
    const Bytes r(40, 0xBB), i(32, 0xAA);
    // The responder's nonce is stored first on purpose: each side must still read back its own
    // bytes whatever the order of the calls.
    pair.set(1, r.data(), 40);
    pair.set(0, i.data(), 32);
    EXPECT_EQ(pair.initiatorLength(), 32);
    EXPECT_EQ(pair.total(), 72);
    EXPECT_EQ(pair.initiator()[0], 0xAA);
    EXPECT_EQ(pair.responder()[0], 0xBB);

    Bound b;
    b.x.flags |= IKE_XF_RESPONDER;
    IkeNonces fresh;
    IkeOutMessage& out = b.stub.lastMessage;
    out.newMessage(&b.x, b.x.formState);
    ASSERT_TRUE(formPld_NONCE(&b.x, &out, fresh, 0));
    EXPECT_EQ(fresh.length(1), 32) << "a responder draws its own";
    EXPECT_EQ(fresh.length(0), 0);
    // The payload is the 4-byte head plus the 32 bytes drawn, 36 in all.
    EXPECT_EQ(ikeGet16(out.data() + 32 + 2), 36);
    IkeNonces other;
    // Zero means success here, unlike the bool results around it. The comparison after it needs
    // drawn bytes, hence ASSERT.
    ASSERT_EQ(other.fresh(0, 1), 0);
    EXPECT_NE(memcmp(other.responder(), fresh.responder(), 32), 0) << "fresh bytes each time";

    // A random source that cannot be opened fails the exchange, forming nothing.
    Bound f;
    f.sa.cryptoObj.source = 0x1BAD00;
    IkeNonces none;
    IkeOutMessage& o = f.stub.lastMessage;
    o.newMessage(&f.x, f.x.formState);
    // The return value is true even though nothing was formed. The failure is found only in the
    // exchange's result, so a caller cannot rely on the return value alone.
    EXPECT_TRUE(formPld_NONCE(&f.x, &o, none, 0));
    EXPECT_EQ(f.x.result, 0x5600D2u);
    EXPECT_NE(f.x.resultValue, 0u);
    EXPECT_EQ(o.size(), 32u);

    Bytes p = Builder().payload(40, Bytes(16, 0xAB)).done();
    IkeLogBuffer l2(2), l3(3);
    printPldNONCE(IkePayload(p.data() + 28), l2, 0, nullptr);
    printPldNONCE(IkePayload(p.data() + 28), l3, 0, nullptr);
    // The nonce is printed from log level 3 on; at level 2 the buffer stays empty.
    EXPECT_EQ(l2.text(), "");
    EXPECT_EQ(l3.text(), "{ABABAB...ABABAB}");
}
