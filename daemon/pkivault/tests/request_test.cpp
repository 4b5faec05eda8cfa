// Certificate requests made on tokens: the key pair is generated on the
// token and the request signed there; openssl checks the result.
#include "pkivault/cert_request.h"
#include "store_fixture.h"

namespace {

using namespace tokenhub_test;

class TokenRequests : public pkt::SoftHsmTest {
protected:
    void SetUp() override {
        pkt::SoftHsmTest::SetUp();
        // The base SetUp may skip or fail, and either returns only from itself; without this check
        // a session would be opened on a token that is not there.
        if (IsSkipped() || HasFatalFailure()) return;
        Session();  // logged in: the requests need no PIN prompt
    }
    // EnumCertificates also lists key pairs that have no certificate. The tests compare this count
    // with exact numbers, so they rely on a token that starts without objects.
    size_t KeyObjects() {
        std::vector<PKCS11::CertObject> list;
        Session()->EnumCertificates(list);
        return list.size();
    }
    CertRequestInfo Rsa(pki_alg_t hash, uint32_t bits = 1024) {
        CertRequestInfo info;
        info.key_alg = PKI_ALG_RSA;
        info.key_length = bits;
        info.hash_alg = hash;
        info.subject = "O=Kormine,CN=gw-request";
        info.dns = "gw.example";
        info.ext_key_usage_value = "1.3.6.1.5.5.7.3.17";
        return info;
    }
};

TEST_F(TokenRequests, EveryOfferedDigestSignsAVerifiableRequest) {
    std::vector<CertRequestKeyInfo> offers;
    CMT_EnumCertRequestMechanisms(token, offers);
    const CertRequestKeyInfo* rsa = nullptr;
    for (const CertRequestKeyInfo& o : offers) {
        // Points into offers, which must therefore stay unchanged while rsa is in use.
        if (o.key_alg == PKI_ALG_RSA) rsa = &o;
    }
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(rsa->key_sizes, (std::vector<uint32_t>{512, 1024, 2048, 4096, 8192, 16384}));
    const std::vector<uint32_t> hashes = rsa->hash_algs;
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), uint32_t(PKI_HASH_SHA1)), hashes.end());
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), uint32_t(PKI_HASH_SHA256)), hashes.end());
    // Indexed by the digest identifier shifted right by 16 bits: 0x40000 gives 4,
    // sha256WithRSAEncryption. A null entry means that no signature name is checked for that
    // digest.
    const char* const names[] = {nullptr,
                                 nullptr,
                                 "sha1WithRSAEncryption",
                                 "sha224WithRSAEncryption",
                                 "sha256WithRSAEncryption",
                                 "sha384WithRSAEncryption",
                                 "sha512WithRSAEncryption",
                                 nullptr,
                                 "md5WithRSAEncryption"};
    size_t made = 0;
    for (uint32_t hash : hashes) {
        std::string pem;
        ASSERT_EQ(CMT_MakeCertRequest(token, Rsa(hash), pem), CertRequestOk) << std::hex << hash;
        ++made;
        // Rewritten for each digest. The commands below run in the same directory, so they name
        // the file without a path.
        kt::writeFile(pki.path("r.pem"), pem);
        EXPECT_NE(pki.RunWithErrors("openssl req -in r.pem -noout -verify").find("verify OK"), std::string::npos)
            << std::hex << hash;
        const unsigned index = hash >> 16;
        // Digests beyond the table or with a null entry still had their signature verified above.
        if (index < 9 && names[index] != nullptr) {
            EXPECT_NE(pki.Run("openssl req -in r.pem -noout -text").find(names[index]), std::string::npos);
        }
    }
    // Each request's key pair stays on the token and joins the store.
    EXPECT_EQ(KeyObjects(), made);
    // Held until the end of the test, since the entries are read straight from the shared store.
    CM::CertStorage::ReadLock lock(CM::CertStorage::Instance());
    EXPECT_EQ(CM::CertStorage::Instance().keypair_entries.size(), made);
}

TEST_F(TokenRequests, FailuresLeaveNoKeyBehind) {
    CertRequestInfo badSubject = Rsa(PKI_HASH_SHA256);
    // FOO is not a known attribute type, so no subject name can be built from it.
    badSubject.subject = "FOO=bar";
    CertRequestInfo tooSmall = Rsa(PKI_HASH_SHA256, 100);
    struct {
        const char* name;
        CertRequestInfo info;
        int code;
        const char* text;
    } cases[] = {
        {"the token has no MD2", Rsa(PKI_HASH_MD2), CertRequestDigestError, "MakeCertRequestDigestError"},
        {"a SHA-512 DigestInfo does not fit a 512-bit key", Rsa(PKI_HASH_SHA512, 512), CertRequestSignatureError,
         "MakeCertRequestSignatureError"},
        {"no request from that subject", badSubject, CertRequestError, "MakeCertRequestError"},
        {"key size the token refuses", tooSmall, CertRequestKeyPairError, "GenerateKeyPairError"},
    };
    for (const auto& c : cases) {
        std::string text;
        // This form returns only success or failure and puts the message name in the text, where
        // CMT_MakeCertRequest returns a code.
        EXPECT_FALSE(CM::MakeCertRequest(token, c.info, text)) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        // Checked inside the loop, so that a key left on the token is reported with the case that
        // left it.
        EXPECT_EQ(KeyObjects(), 0u) << c.name;
    }
    // Ends the login that SetUp made, so the next request finds the token logged out and must fail
    // at the login step.
    PKCS11::Manager::Instance().TokenLogout(token, nullptr);
    std::string text;
    EXPECT_EQ(CMT_MakeCertRequest(OnlyToken("Store"), Rsa(PKI_HASH_SHA256), text), CertRequestLoginError);
    EXPECT_STREQ(CM::CertRequestResultText(CertRequestLoginError), "MakeCertRequestErrorLogin");
    EXPECT_STREQ(CM::CertRequestResultText(CertRequestSeedError), "SetRandomSeedError");
    // A code outside the known results gets the general text.
    EXPECT_STREQ(CM::CertRequestResultText(42), "Internal error");
}

// Offers and seeds on the scripted module.
class FakeRequests : public pkt::EngineTest {
protected:
    void SetUp() override {
        pkt::EngineTest::SetUp();
        ResetEtc();
        fake = pkt::FreshFake(FAKE_MODULE_A);
        ASSERT_NE(fake, nullptr);
    }
    void TearDown() override {
        // The store is emptied before the providers are freed, so that no entry outlives the token
        // it came from.
        CM::CertStorage::Instance().ClearAll();
        PKCS11::Manager::Instance().FreeProviders();
        fake->mechanisms.clear();
    }
    // Loads the scripted module anew with the given mechanisms and returns what its token offers.
    // The provider stays loaded afterwards, which SeedsAndASigningFailure relies on when it
    // ignores the result.
    std::vector<CertRequestKeyInfo> Offers(const std::vector<FakeMechanism>& mechanisms) {
        // Unloaded before the list changes, so that the provider added below starts with the new
        // mechanisms.
        PKCS11::Manager::Instance().FreeProviders();
        fake->mechanisms = mechanisms;
        PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "A");
        EXPECT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        std::vector<CertRequestKeyInfo> list;
        CMT_EnumCertRequestMechanisms(OnlyToken("Fake"), list);
        return list;
    }
    FakeControl* fake = nullptr;
};

TEST_F(FakeRequests, KeySizesAndDigestsOffered) {
    const CK_FLAGS gen = CKF_GENERATE_KEY_PAIR;
    const FakeMechanism sha1{CKM_SHA_1, CKF_DIGEST, 0, 0}, sha256{CKM_SHA256, CKF_DIGEST, 0, 0},
        gost94{CKM_GOSTR3411, CKF_DIGEST, 0, 0};
    // The largest key size of the mechanism cuts the list: a DSA limit of 3000 ends it at 2048.
    // Digests are matched to the key algorithm: DSA is offered with SHA-1 but not SHA-256, and the
    // GOST digest goes only with the GOST key. Without a fitting digest the offer remains, with an
    // empty digest list. GOST keys are offered at 512 although the mechanism gives no range.
    struct {
        const char* name;
        std::vector<FakeMechanism> mechanisms;
        std::vector<CertRequestKeyInfo> offers;
    } cases[] = {
        {"RSA up to 4096, DSA up to 3000",
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, gen, 1024, 4096}, {CKM_DSA_KEY_PAIR_GEN, gen, 512, 3000}, sha1, sha256, gost94},
         {{PKI_ALG_RSA, {512, 1024, 2048, 4096}, {PKI_HASH_SHA1, PKI_HASH_SHA256}},
          {PKI_ALG_DSA, {512, 1024, 2048}, {PKI_HASH_SHA1}}}},
        {"RSA up to 256", {{CKM_RSA_PKCS_KEY_PAIR_GEN, gen, 128, 256}}, {{PKI_ALG_RSA, {128, 256}, {}}}},
        {"GOST R 34.10-2001 without its digest",
         {{CKM_GOSTR3410_KEY_PAIR_GEN, gen, 0, 0}, sha1},
         {{PKI_ALG_GOST3410_2001, {512}, {}}}},
        {"GOST R 34.10-2001 with its digest",
         {{CKM_GOSTR3410_KEY_PAIR_GEN, gen, 0, 0}, sha1, gost94},
         {{PKI_ALG_GOST3410_2001, {512}, {PKI_HASH_GOST3411_94}}}},
        {"DSA without SHA-1", {{CKM_DSA_KEY_PAIR_GEN, gen, 512, 1024}, sha256}, {{PKI_ALG_DSA, {512, 1024}, {}}}},
    };
    for (const auto& c : cases) {
        const std::vector<CertRequestKeyInfo> offers = Offers(c.mechanisms);
        // Must stop the test on a mismatch, because the loop below indexes both vectors by the
        // same number.
        ASSERT_EQ(offers.size(), c.offers.size()) << c.name;
        for (size_t i = 0; i < offers.size(); ++i) {
            EXPECT_EQ(offers[i].key_alg, c.offers[i].key_alg) << c.name;
            EXPECT_EQ(offers[i].key_sizes, c.offers[i].key_sizes) << c.name;
            EXPECT_EQ(offers[i].hash_algs, c.offers[i].hash_algs) << c.name;
        }
    }
    // A token the manager does not know adds nothing.
    std::vector<CertRequestKeyInfo> none;
    PKCS11::TokenInfo gone;
    gone.label = "gone";
    CMT_EnumCertRequestMechanisms(gone, none);
    EXPECT_TRUE(none.empty());
}

TEST_F(FakeRequests, SeedsAndASigningFailure) {
    // Called for its side effect of loading a token with these two mechanisms; there is none for
    // signing.
    Offers({{CKM_GOSTR3410_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, 0, 0}, {CKM_GOSTR3411, CKF_DIGEST, 0, 0}});
    const PKCS11::TokenInfo token = OnlyToken("Fake");
    // Opens a session of its own for each count, without login, and closes it on return, so no
    // session stays open across the requests.
    auto objects = [&] {
        PKCS11::TokenSession s(token, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
        std::vector<PKCS11::CertObject> list;
        s.EnumCertificates(list);
        return list.size();
    };
    // The counts are compared with this starting value, so the test does not depend on what the
    // scripted token already holds.
    const size_t before = objects();
    CertRequestInfo info;
    info.key_alg = PKI_ALG_GOST3410_2001;
    info.key_length = 512;
    info.hash_alg = PKI_HASH_GOST3411_94;
    info.subject = "CN=gost";
    std::string out;
    // The module digests but cannot sign: the new key pair is removed again.
    EXPECT_EQ(CMT_MakeCertRequest(token, info, out), CertRequestSignatureError);
    EXPECT_TRUE(fake->seeded.empty());  // an empty seed is not sent
    // Shows that the request got as far as digesting, so the failure comes from the signature and
    // not from an earlier step.
    EXPECT_GT(fake->digestCalls, 0u);
    EXPECT_EQ(objects(), before);
    info.random_seed = "entropy";
    EXPECT_EQ(CMT_MakeCertRequest(token, info, out), CertRequestSignatureError);
    // Exactly one seed was recorded over the two requests, the one from the second.
    EXPECT_EQ(fake->seeded, std::vector<std::string>{"entropy"});
    fake->failAt["C_SeedRandom"] = CKR_DEVICE_ERROR;
    // A refused seed ends the request with its own code, before the signing failure that the same
    // request met above.
    EXPECT_EQ(CMT_MakeCertRequest(token, info, out), CertRequestSeedError);
    EXPECT_EQ(objects(), before);
}

}  // namespace
