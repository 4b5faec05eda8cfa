// The IKEv2 ID, KE and AUTH payload codecs: identities by type, DH group
// receipt by role, classic AUTH methods, the RFC 7427 signature form with
// OpenSSL as the signer and verifier, and the peer's hash list.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "derkit.h"
#include "ike/ike_in_message.h"
#include "codec_case.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_sa_payload.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "v2_support.h"

using namespace ikt;

namespace {

Bytes pld(const Bytes& body) { return withHeader(body); }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Codecs : CodecCase {};

// The DER AlgorithmIdentifier of a signature algorithm, by OpenSSL.
Bytes algorithmIdentifier(int nid, bool nullParams) {
    X509_ALGOR* a = X509_ALGOR_new();
    X509_ALGOR_set0(a, OBJ_nid2obj(nid), nullParams ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_X509_ALGOR(a, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_ALGOR_free(a);
    return out;
}

}  // namespace

TEST_F(Codecs, Identities) {
    struct Case {
        const char* name;
        Bytes body;
        uint16_t kind;
        uint32_t reason;
    } cases[] = {
        {"FQDN without data", {2, 0, 0, 0}, IKE_ID_FQDN, 0},
        {"FQDN", cat({2, 0, 0, 0}, {'g', 'w', '.', 'e', 'x'}), IKE_ID_FQDN, 0},
        {"IPv4", {1, 0, 0, 0, 10, 0, 0, 1}, IKE_ID_IPV4, 0},
        {"IPv4 of 5 bytes", {1, 0, 0, 0, 10, 0, 0, 1, 0}, 0, 127},
        {"IPv6 of 4 bytes", {5, 0, 0, 0, 10, 0, 0, 1}, 0, 127},
        {"IPv6", cat({5, 1, 2, 3}, Bytes(16, 0xFE)), IKE_ID_IPV6, 0},
        {"DN", cat({9, 0, 0, 0}, {0x30, 0}), IKE_ID_DN, 0},
        {"key id", cat({11, 0, 0, 0}, {1, 2, 3}), IKE_ID_KEY_ID, 0},
        {"type 4", {4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 146},
        {"type 12", {12, 0, 0, 0}, 0, 146},
    };
    for (const Case& c : cases) {
        const Bytes p = pld(c.body);
        Message m(Bytes(28, 0));
        ASSERT_TRUE(checkPldID2(&m, IkePayload(p.data()))) << c.name;
        IkeId id;
        EXPECT_EQ(ike2ProcId(&m, IkePayload(p.data()), id), c.kind) << c.name;
        EXPECT_EQ(m.errorReason(), c.reason) << c.name;
        if (c.kind == 0) continue;
        EXPECT_EQ(id.length(), c.body.size() - 4) << c.name;
        // What was read forms the same body again (reserved bytes zero).
        Bytes formed;
        uint32_t value = 0;
        ASSERT_EQ(ike2FormIdBody(id, formed, &value), 0u) << c.name;
        Bytes expect = c.body;
        expect[1] = expect[2] = expect[3] = 0;
        EXPECT_EQ(formed, expect) << c.name;
    }
    const Bytes short7 = {0, 0, 0, 7, 2, 0, 0};
    EXPECT_FALSE(checkPldID2(nullptr, IkePayload(short7.data())));
    IkeId anonymous, shortAddress;
    anonymous.set(IKE_ID_ANONYMOUS, "", 0);
    shortAddress.set(IKE_ID_IPV4, "\x0a\x00\x01", 3);
    Bytes out;
    uint32_t value = 0;
    EXPECT_EQ(ike2FormIdBody(anonymous, out, &value), 82u << 16 | 601);
    EXPECT_EQ(value, (uint32_t)IKE_ID_ANONYMOUS);
    EXPECT_EQ(ike2FormIdBody(shortAddress, out, &value), 82u << 16 | 602);
    EXPECT_EQ(value, 3u);
    IkeLogBuffer log(1);
    const Bytes fqdn = pld(cat({2, 0, 0, 0}, {'g', 'w'}));
    printPldID2(IkePayload(fqdn.data()), log, 0, nullptr);
    EXPECT_NE(log.text().find("(FQDN){"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("gw"), std::string::npos) << log.text();
}

TEST_F(Codecs, KeyExchangeByRole) {
    const Bytes ten = pld({0, 14, 0, 0, 1, 2});
    const Bytes eleven = pld({0, 14, 0, 0, 1, 2, 3});
    EXPECT_FALSE(checkPldKE2(nullptr, IkePayload(ten.data())));
    EXPECT_TRUE(checkPldKE2(nullptr, IkePayload(eleven.data())));
    {
        // A responder given a private group by a peer without the extension keeps a marker.
        const Bytes ke = pld(cat({0xFF, 0x0F, 0, 0}, Bytes(64, 0xAB)));
        Message m(Bytes(28, 0));
        IkeKe2 state;
        LogCapture capture;
        EXPECT_TRUE(ike2ProcKe(&m, IkePayload(ke.data()), state, false, IkeLogger::lid, 2));
        EXPECT_EQ(state.algorithm, 0xFF000000u | 65295u << 8);
        EXPECT_EQ(state.receivedGroup, 65295);
        EXPECT_EQ(state.receivedLength, 64);
        EXPECT_EQ(state.receivedValue, IkePayload(ke.data()).bytes() + 8);
        EXPECT_TRUE(capture.has("Unknown value for DH Group (65295) in KE Payload"));
        // With it, the group is known.
        Message own(Bytes(28, 0));
        own.condVids = IKE2_VB_OWN;
        EXPECT_TRUE(ike2ProcKe(&own, IkePayload(ke.data()), state, false, IkeLogger::lid, 2));
        EXPECT_EQ(state.algorithm, 0x1004200u);
    }
    {
        // The initiator sent MODP-2048: the same group passes, ECP-256 does not.
        IkeKe2 state;
        state.algorithm = 0x1006300;
        const Bytes same = pld(cat({0, 14, 0, 0}, Bytes(256, 1)));
        const Bytes other = pld(cat({0, 19, 0, 0}, Bytes(64, 1)));
        Message ok(Bytes(28, 0)), bad(Bytes(28, 0));
        EXPECT_TRUE(ike2ProcKe(&ok, IkePayload(same.data()), state, true, IkeLogger::lid, 1));
        LogCapture capture;
        EXPECT_FALSE(ike2ProcKe(&bad, IkePayload(other.data()), state, true, IkeLogger::lid, 1));
        EXPECT_EQ(bad.errorReason(), 98u);
        EXPECT_EQ(bad.errorNotify(), 14) << "NO_PROPOSAL_CHOSEN";
        EXPECT_EQ(state.algorithm, 0x1006300u);
        EXPECT_TRUE(capture.has("Returned parameters don't match sent parameters (DH Group)"));
    }
    {
        const Bytes zero = pld({0, 0, 0, 0, 1, 2, 3});
        Message m(Bytes(28, 0));
        IkeKe2 state;
        EXPECT_FALSE(ike2ProcKe(&m, IkePayload(zero.data()), state, false, IkeLogger::lid, 0));
        EXPECT_EQ(m.errorReason(), 156u);
    }
    IkeLogBuffer log(1);
    printPldKE2(IkePayload(eleven.data()), log, 0, nullptr);
    EXPECT_EQ(log.text(), "(MODP-2048){010203}");
}

TEST_F(Codecs, ClassicAuthMethods) {
    struct Case {
        const char* name;
        Bytes body;
        uint32_t vids;
        uint32_t expected;  // code in
        bool ok;
        uint32_t code, reason;
    } cases[] = {
        {"PSK of 32 bytes under a 32-byte PRF", cat({2, 0, 0, 0}, Bytes(32, 7)), 0, 0, true, 0x2000100, 0},
        {"PSK of 20 bytes", cat({2, 0, 0, 0}, Bytes(20, 7)), 0, 0, false, 0, 127},
        {"RSA", cat({1, 0, 0, 0}, Bytes(128, 7)), 0, 0, true, 0x3000200, 0},
        {"RSA when PSK is expected", cat({1, 0, 0, 0}, Bytes(128, 7)), 0, 0x2000100, false, 0, 157},
        {"PSK when PSK is expected (flags differ)", cat({2, 0, 0, 0}, Bytes(32, 7)), 0, 0x2000105, true, 0x2000100, 0},
        {"PSK keyed from EAP", cat({2, 0, 0, 0}, Bytes(32, 7)), 0, 0x1000100, true, 0x1000100, 0},
        {"GOST without the extension", cat({202, 0, 0, 0}, Bytes(64, 7)), 0, 0, false, 0, 157},
        {"GOST with it", cat({202, 0, 0, 0}, Bytes(64, 7)), IKE2_VB_OWN, 0, true, 0x3000600, 0},
        {"method 14 here", cat({14, 0, 0, 0}, Bytes(64, 7)), 0, 0, false, 0, 157},
        {"method 9", cat({9, 0, 0, 0}, Bytes(64, 7)), 0, 0, false, 0, 157},
    };
    for (const Case& c : cases) {
        const Bytes p = pld(c.body);
        Message m(Bytes(28, 0));
        m.condVids = c.vids;
        uint32_t code = c.expected, length = 0;
        const uint8_t* data = nullptr;
        EXPECT_EQ(ike2ProcAuth(&m, IkePayload(p.data()), code, data, length, 32), c.ok) << c.name;
        EXPECT_EQ(m.errorReason(), c.reason) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(length, c.body.size() - 4) << c.name;
        EXPECT_EQ(data, IkePayload(p.data()).bytes() + 8) << c.name;
    }
    // Non-zero reserved bytes are accepted with a warning.
    const Bytes reserved = pld(cat({1, 0, 1, 0}, Bytes(16, 7)));
    Message m(Bytes(28, 0));
    uint32_t code = 0, length = 0;
    const uint8_t* data = nullptr;
    EXPECT_TRUE(ike2ProcAuth(&m, IkePayload(reserved.data()), code, data, length, 32));
    EXPECT_TRUE(m.warnings & IKE_WARN_RESERVED);
    const Bytes eight = {0, 0, 0, 8, 2, 0, 0, 0};
    EXPECT_FALSE(checkPldAUTH(nullptr, IkePayload(eight.data())));
}

TEST_F(Codecs, SignatureAuthAgainstOpenSsl) {
    // OpenSSL signs the octets; the payload carries its AlgorithmIdentifier and signature.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    const Bytes octets(300, 0x42);
    Bytes sig(512);
    size_t sigLen = sig.size();
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
        ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &sigLen, octets.data(), octets.size()), 1);
        EVP_MD_CTX_free(ctx);
        sig.resize(sigLen);
    }
    const Bytes algId = algorithmIdentifier(NID_sha256WithRSAEncryption, true);
    const Bytes auth = pld(cat(cat({14, 0, 0, 0, (uint8_t)algId.size()}, algId), sig));
    const std::vector<uint32_t> hashes = {PKI_HASH_SHA256};
    Message m(Bytes(28, 0));
    uint32_t code = 0;
    Ike2SignedAuth view;
    ASSERT_TRUE(ike2ProcAuthSign(&m, IkePayload(auth.data()), code, view, hashes));
    EXPECT_EQ(code, 0x3000200u) << "RSA";
    EXPECT_EQ(Bytes(view.algorithm, view.algorithm + view.algorithmLength), algId);
    ASSERT_EQ(view.signatureLength, sig.size());
    {
        // The signature view verifies over the octets; one flipped octet does not.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
        EXPECT_EQ(EVP_DigestVerify(ctx, view.signature, view.signatureLength, octets.data(), octets.size()), 1);
        EVP_MD_CTX_free(ctx);
        Bytes flipped = octets;
        flipped[0] ^= 1;
        ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
        EXPECT_NE(EVP_DigestVerify(ctx, view.signature, view.signatureLength, flipped.data(), flipped.size()), 1);
        EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(key);

    IkeLogBuffer log(1);
    printPldAUTH(IkePayload(auth.data()), log, 0, nullptr);
    EXPECT_EQ(log.text().rfind("(Digital-Signature){sha256WithRSAEncryption...[15]:", 0), 0u) << log.text();

    // Algorithm numbers of other identifiers.
    const Bytes pss = algorithmIdentifier(NID_rsassaPss, false);
    const Bytes dsa = algorithmIdentifier(NID_dsaWithSHA1, false);
    const Bytes ecdsa = algorithmIdentifier(NID_ecdsa_with_SHA256, false);
    EXPECT_EQ(ike2SignatureAlgorithm(pss.data(), (uint32_t)pss.size()), 2u);
    EXPECT_EQ(ike2SignatureAlgorithm(dsa.data(), (uint32_t)dsa.size()), 3u);
    EXPECT_EQ(ike2SignatureAlgorithm(ecdsa.data(), (uint32_t)ecdsa.size()), 0u);

    // The refusals: no hash list, a non-signature expectation, no room for a signature.
    struct Case {
        const char* name;
        Bytes body;
        std::vector<uint32_t> hashes;
        uint32_t expected;
        bool ok;
        uint32_t reason;
    } cases[] = {
        {"no peer hash list", cat({14, 0, 0, 0, 2, 0x30, 0}, {1}), {}, 0, false, 157},
        {"PSK expected", cat({14, 0, 0, 0, 2, 0x30, 0}, {1}), hashes, 0x2000100, false, 157},
        {"byte 8 = data length - 1", {14, 0, 0, 0, 2, 0x30, 0}, hashes, 0, false, 136},
        {"one signature byte", {14, 0, 0, 0, 1, 0x30, 0}, hashes, 0, true, 0},
    };
    for (const Case& c : cases) {
        const Bytes p = pld(c.body);
        Message msg(Bytes(28, 0));
        uint32_t got = c.expected;
        Ike2SignedAuth v;
        EXPECT_EQ(ike2ProcAuthSign(&msg, IkePayload(p.data()), got, v, c.hashes), c.ok) << c.name;
        EXPECT_EQ(msg.errorReason(), c.reason) << c.name;
        if (c.ok) {
            EXPECT_EQ(v.signatureLength, 1u) << c.name;
        }
    }
}

TEST_F(Codecs, PeerHashLists) {
    auto notify = [](const Bytes& data) { return pld(cat({0, 0, 0x40, 0x2F}, data)); };
    std::vector<uint32_t> out;
    const Bytes list = notify({0x00, 0x02, 0xFD, 0xE8, 0x00, 0x05});
    convertHashAlgs(IkePayload(list.data()), out, 0);
    EXPECT_EQ(out, std::vector<uint32_t>{PKI_HASH_SHA256});
    convertHashAlgs(IkePayload(list.data()), out, IKE2_VB_OWN);
    EXPECT_EQ(out, (std::vector<uint32_t>{PKI_HASH_SHA256, PKI_HASH_GOST3411_94}));
    const Bytes odd = notify({0x00, 0x02, 0x00});
    convertHashAlgs(IkePayload(odd.data()), out, 0);
    EXPECT_TRUE(out.empty());
    convertHashAlgs(IkePayload(), out, 0);
    EXPECT_TRUE(out.empty());
    IkeLogBuffer log(1);
    printDataAsHashAlgs(list.data() + 8, 6, log, 0);
    EXPECT_EQ(log.text(), "SHA2-256, 65000, 5");
}

namespace {
struct KeForming : ProviderCase {};
}  // namespace

TEST_F(KeForming, InitiatorSendsItsFirstCandidate) {
    IkeKe2 ke;
    ke.candidates = {14, 19};
    Bytes body;
    uint32_t value = 0;
    ASSERT_EQ(ike2FormKeBody(ke, true, 0, body, &value), 0u);
    EXPECT_EQ(ke.algorithm, 0x1006300u);
    ASSERT_NE(ke.instance, nullptr);
    ASSERT_EQ(body.size(), 4u + 256u) << "MODP-2048's public value";
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), (Bytes{0, 14, 0, 0}));

    // The peer reads it back and derives the same secret from its own pair.
    const Bytes pld = [&] {
        Bytes p = {0, 0, (uint8_t)((body.size() + 4) >> 8), (uint8_t)(body.size() + 4)};
        p.insert(p.end(), body.begin(), body.end());
        return p;
    }();
    Message m(Bytes(28, 0));
    IkeKe2 peer;
    ASSERT_TRUE(ike2ProcKe(&m, IkePayload(pld.data()), peer, false, IkeLogger::lid, 0));
    EXPECT_EQ(peer.receivedLength, 256);
    Bytes answer;
    ASSERT_EQ(ike2FormKeBody(peer, false, 0, answer, &value), 0u) << "the responder answers in the received group";
    IkeCryptoHandle k1 = nullptr, k2 = nullptr;
    ASSERT_EQ(cryptoDhImportPubKey(peer.instance, peer.receivedValue, peer.receivedLength, k1), 0);
    ASSERT_EQ(cryptoDhImportPubKey(ke.instance, answer.data() + 4, (uint32_t)answer.size() - 4, k2), 0);
    auto bytes = [](IkeCryptoHandle k) {
        uint32_t len = 0;
        (void)cryptoExportKey(k, 0, nullptr, len);  // the size query
        Bytes b(len);
        EXPECT_EQ(cryptoExportKey(k, 0, b.data(), len), 0);
        return b;
    };
    EXPECT_EQ(bytes(k1), bytes(k2));
    EXPECT_FALSE(bytes(k1).empty());
    cryptoClose(k1);
    cryptoClose(k2);

    // Nothing to send: a responder without a group; an initiator whose first candidate is unknown.
    IkeKe2 none, unknown;
    unknown.candidates = {22};
    Bytes empty;
    EXPECT_EQ(ike2FormKeBody(none, false, 0, empty, &value), 0u);
    EXPECT_EQ(ike2FormKeBody(unknown, true, 0, empty, &value), 0u);
    EXPECT_TRUE(empty.empty());
    // A group the engine names without a number.
    IkeKe2 odd;
    odd.algorithm = 0x1234500;
    EXPECT_EQ(ike2FormKeBody(odd, true, 0, empty, &value), 86u << 16 | 406);
    EXPECT_EQ(value, 0x1234500u);
}

TEST_F(KeForming, TsharkDecodesKeAndId) {
    KT_REQUIRE_PROGRAM("tshark");
    IkeKe2 ke;
    ke.candidates = {14};
    Bytes keBody, idBody;
    uint32_t value = 0;
    ASSERT_EQ(ike2FormKeBody(ke, true, 0, keBody, &value), 0u);
    IkeId id;
    id.set(IKE_ID_FQDN, "gw.kormine.test", 15);
    ASSERT_EQ(ike2FormIdBody(id, idBody, &value), 0u);
    const Bytes gram = Builder(0x20, 34, 0x08, 0).payload(34, keBody).payload(35, idBody).done();
    const auto rows = tsharkFields(kt::makeTempDir(), {gram},
                                   {"isakmp.key_exchange.dh_group", "isakmp.id.type", "isakmp.id.data.fqdn",
                                    "_ws.malformed", "_ws.expert.severity"});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 5u);
    EXPECT_EQ(rows[0][0], "14");
    EXPECT_EQ(rows[0][1], "2");
    EXPECT_EQ(rows[0][2], "gw.kormine.test");
    EXPECT_EQ(rows[0][3], "");
    EXPECT_EQ(rows[0][4].find("8388608"), std::string::npos) << rows[0][4];
}
