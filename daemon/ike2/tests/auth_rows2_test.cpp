// The ID and AUTH rows: the own AUTH payload as a shared-key MAC (checked
// against OpenSSL's HMAC of the RFC 7296 inputs) or a method header with
// the signature the make-authentication query delivers, the RFC 7427 form,
// their refusals, and the receipt of the peer's AUTH against the IKE SA's PRF.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "derkit.h"
#include "ike/ike_out_message.h"
#include "ike2/ike2_auth_rows.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_sa_payload.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// An SA whose keys are an IKEv2 key set (only its algorithms are set).
struct KeyedSa : FakeSa {
    Ike2Crypto keys;
    IkeCrypto* crypto() override { return &keys; }
};

struct AuthRows : ProviderCase {
    void SetUp() override {
        ProviderCase::SetUp();
        const uint32_t words[6] = {0, 0x66005000, 0x2002f10, 0, 0x6005000, 0};  // SHA2-256 PRF and MAC, AES-CBC-128
        ASSERT_EQ(0, sa.keys.setAlgs(words));
        stub.sa = &sa;
        stub.exchange = &x;
        x.stub = &stub;
        x.result = 0;  // running
        out().allocate(IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE);
    }
    void TearDown() override {
        x.result = IKE_RESULT_NOT_STARTED;  // no end log of a failed exchange here
        stub.exchange = nullptr;
        x.stub = nullptr;
        ProviderCase::TearDown();
    }
    IkeOutMessage& out() { return stub.lastMessage; }
    // The payload formed last.
    Bytes formed() { return Bytes(out().data() + out().currentPld, out().data() + out().size()); }

    KeyedSa sa;
    FakeStub stub;
    FakeExchange x;
};

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    unsigned char mac[32];
    unsigned n = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), data.data(), data.size(), mac, &n);
    return Bytes(mac, mac + n);
}

}  // namespace

TEST_F(AuthRows, SharedKeyMacOfThePrfLength) {
    const std::string psk = "the branch office's preshared key";
    host().psks = {{"branch", psk}};
    std::string name = "branch";
    Ike2CryptoAuth auth;
    auth.credential.kind = IKE_CRD_PSK;
    auth.credential.object = &name[0];
    auth.firstMessage = Bytes(96, 0x31);
    const Bytes nonce(32, 0x4E);
    auth.nonce = nonce.data();
    auth.nonceLength = 32;
    auth.macedId = Bytes(32, 0x1D);
    ASSERT_TRUE(formPldAUTH(&x, &out(), auth, 0x2000100, 7));
    ASSERT_EQ(0u, x.result);
    const Bytes p = formed();
    ASSERT_EQ(40u, p.size());
    EXPECT_EQ((Bytes{0, 0, 0, 40, 2, 0, 0, 0}), Bytes(p.begin(), p.begin() + 8));
    // AUTH = prf(prf(secret, "Key Pad for IKEv2"), first message | nonce | MACed ID)
    const std::string pad = "Key Pad for IKEv2";
    Bytes octets = auth.firstMessage;
    octets.insert(octets.end(), nonce.begin(), nonce.end());
    octets.insert(octets.end(), auth.macedId.begin(), auth.macedId.end());
    EXPECT_EQ(hmacSha256(hmacSha256(Bytes(psk.begin(), psk.end()), Bytes(pad.begin(), pad.end())), octets),
              Bytes(p.begin() + 8, p.end()));
    EXPECT_EQ(0, host().makeAuthQueries) << "no query for a MAC";

    // The peer's MAC of that length passes; 20 bytes under a 32-byte PRF do not.
    Message m(Bytes(28, 0));
    uint32_t code = 0, length = 0;
    const uint8_t* data = nullptr;
    EXPECT_TRUE(processPldAUTH(&x, &m, IkePayload(p.data()), code, data, length));
    EXPECT_EQ(0x2000100u, code);
    EXPECT_EQ(32u, length);
    Bytes shortMac = {0, 0, 0, 28, 2, 0, 0, 0};
    shortMac.resize(28, 7);
    Message bad(Bytes(28, 0));
    code = 0;
    EXPECT_FALSE(processPldAUTH(&x, &bad, IkePayload(shortMac.data()), code, data, length));
    EXPECT_EQ(127u, bad.errorReason());

    // A key the token does not hold fails the exchange with the crypto status.
    std::string missing = "nowhere";
    auth.credential.object = &missing[0];
    ASSERT_TRUE(formPldAUTH(&x, &out(), auth, 0x2000100, 7));
    EXPECT_EQ(IKE2_AUTH_MAC_FAILED, x.result);
}

TEST_F(AuthRows, SignaturesThroughTheMakeAuthQuery) {
    Ike2CryptoAuth auth;
    struct Case {
        const char* name;
        uint32_t code, vids;
        bool fromExtension;  // the private extension approved for the exchange
        Bytes signature;
        uint32_t result, value;
        uint8_t method;
    } cases[] = {
        {"RSA", 0x3000200, 0, false, Bytes(256, 0x5A), 0, 0, 1},
        {"DSS", 0x3000305, 0, false, Bytes(40, 0x5B), 0, 0, 3},
        {"GOST without the extension", 0x3000600, 0, false, Bytes(64, 1), IKE2_AUTH_UNSUPPORTED_CODE, 0x3000600, 0},
        {"GOST with it", 0x3000600, 0, true, Bytes(64, 1), 0, 0, 202},
        {"an unknown signature code", 0x3000900, 0, false, Bytes(64, 1), IKE2_AUTH_UNSUPPORTED_CODE, 0x3000900, 0},
        {"another preshared-key code", 0x2000200, 0, false, {}, IKE2_AUTH_UNSUPPORTED_CODE, 0x2000200, 0},
        {"class 7", 0x7000100, 0, false, {}, IKE2_AUTH_UNSUPPORTED_CLASS, 7, 0},
        {"the credential service fails", 0x3000200, 0, false, {}, 85u << 16 | IKE_QUERY_MAKE_AUTH, (uint32_t)-13, 1},
    };
    for (const Case& c : cases) {
        host().reset();
        x.result = 0;
        x.resultValue = 0;
        x.approvedVids = c.fromExtension ? IKE2_VB_OWN : 0;
        host().signature = c.signature;
        const uint32_t before = out().size();
        ASSERT_TRUE(formPldAUTH(&x, &out(), auth, c.code, 9)) << c.name;
        EXPECT_EQ(c.result, x.result) << c.name;
        EXPECT_EQ(c.value, x.resultValue) << c.name;
        if (c.method == 0) {
            EXPECT_EQ(before, out().size()) << c.name << ": nothing formed";
            continue;
        }
        EXPECT_EQ(1, host().makeAuthQueries) << c.name;
        const Bytes p = formed();
        ASSERT_EQ(8u + c.signature.size(), p.size()) << c.name;
        EXPECT_EQ(8u + c.signature.size(), ikeGet16(p.data() + 2)) << c.name;
        EXPECT_EQ(c.method, p[4]) << c.name;
        EXPECT_EQ(c.signature, Bytes(p.begin() + 8, p.end())) << c.name;
    }
}

TEST_F(AuthRows, DigitalSignatureFormAndDelivery) {
    const Bytes algId = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
    host().signature = Bytes(256, 0x77);
    EXPECT_FALSE(formPldAUTH_Sign(&x, &out(), 0x3000200, nullptr, 0, 9)) << "no identifier: the classic form";
    EXPECT_FALSE(formPldAUTH_Sign(&x, &out(), 0x2000100, algId.data(), (uint32_t)algId.size(), 9));
    ASSERT_TRUE(formPldAUTH_Sign(&x, &out(), 0x3000200, algId.data(), (uint32_t)algId.size(), 9));
    ASSERT_EQ(0u, x.result);
    const Bytes p = formed();
    ASSERT_EQ(9u + algId.size() + 256u, p.size());
    EXPECT_EQ(14, p[4]);
    EXPECT_EQ(algId.size(), p[8]);
    EXPECT_EQ(algId, Bytes(p.begin() + 9, p.begin() + 9 + (long)algId.size()));
    // Our own receipt reads it back, with a peer hash list that allows it.
    Message m(Bytes(28, 0));
    uint32_t code = 0;
    Ike2SignedAuth view;
    ASSERT_TRUE(processPldAUTH_Sign(&x, &m, IkePayload(p.data()), code, view, std::vector<uint32_t>{PKI_HASH_SHA256}));
    EXPECT_EQ(0x3000200u, code);
    EXPECT_EQ(256u, view.signatureLength);

    // tshark reads the formed payload: method, identifier length, no malformed item.
    if (kt::fileExists("/usr/bin/tshark")) {
        const Bytes message = Builder(0x20, 35, 0x08, 1).payload(39, Bytes(p.begin() + 4, p.end())).done();
        const auto rows = tsharkFields(kt::makeTempDir(), {message},
                                       {"isakmp.auth.method", "isakmp.auth.data.sig.asn1.len", "_ws.malformed"});
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ("14", rows[0][0]);
        EXPECT_EQ("15", rows[0][1]);
        EXPECT_EQ("", rows[0][2]);
    }

    const Bytes tooLong(256, 0x30);
    ASSERT_TRUE(formPldAUTH_Sign(&x, &out(), 0x3000200, tooLong.data(), 256, 9));
    EXPECT_EQ(IKE2_AUTH_ALGID_TOO_LONG, x.result);
    // A signature that would take the payload past 65535 bytes.
    x.result = 0;
    host().signature = Bytes(65535, 1);
    ASSERT_TRUE(formPldAUTH(&x, &out(), *std::make_unique<Ike2CryptoAuth>(), 0x3000200, 9));
    EXPECT_EQ(IKE2_PAYLOAD_TOO_LONG, x.result);
}

TEST_F(AuthRows, IdentitiesAreFormedAsTheCodecWritesThem) {
    IkeId fqdn, anonymous;
    fqdn.set(IKE_ID_FQDN, "gw.kormine.test", 15);
    const IkePayload p = formPldID2(&x, &out(), fqdn);
    ASSERT_TRUE(p);
    EXPECT_EQ(23u, p.length());
    EXPECT_EQ(2, p.body()[0]);
    Message m(Bytes(28, 0));
    IkeId back;
    EXPECT_EQ(IKE_ID_FQDN, procPldID2(&x, &m, p, back));
    EXPECT_EQ(std::string("gw.kormine.test"), std::string((const char*)back.data(), back.length()));
    anonymous.set(IKE_ID_ANONYMOUS, "", 0);
    EXPECT_FALSE(formPldID2(&x, &out(), anonymous));
    EXPECT_EQ(82u << 16 | 601, x.result);
    EXPECT_EQ((uint32_t)IKE_ID_ANONYMOUS, x.resultValue);
}
