// The daemon's interface: preshared keys by name on the scripted tokens
// (which hold data objects), handle accessors, the IKEv2 signature
// algorithm, chain cutting and the local chain on SoftHSM2.
#include <gtest/gtest.h>

#include "ike_fixture.h"
#include "kt/wait.h"
#include "pkivault/cert_time.h"

namespace {

using pkt::Handle;

// ---- Preshared keys ----

// Asks for the PIN through a gate the test opens.
class GatedPinHandler : public PKCS11::TokenPasswordHandler {
public:
    bool EnterTokenPassword(const PKCS11::TokenInfo&, bool, secret::String& pin, bool& save) override {
        asked.countDown();
        if (!answer.wait()) return false;
        pin = "1234";
        save = false;
        return true;
    }
    void SendTokenLoginResult(const PKCS11::TokenInfo&, bool, bool) override {}
    kt::Latch asked;
    kt::Gate answer;
};

class PresharedKeys : public pkt::EngineTest {
protected:
    void SetUp() override {
        pkt::EngineTest::SetUp();
        tokenhub_test::ResetEtc();
        a = pkt::FreshFake(FAKE_MODULE_A);
        b = pkt::FreshFake(FAKE_MODULE_B);
        ASSERT_TRUE(a != nullptr && b != nullptr);
        b->label = "FakeB";
        b->manufacturer = "Other Maker";
        const std::pair<const char*, const char*> modules[] = {{FAKE_MODULE_A, "A"}, {FAKE_MODULE_B, "B"}};
        for (const auto& m : modules) {
            PKCS11::ProviderInfo info = tokenhub_test::Prov(m.first, m.second);
            ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        }
        first = tokenhub_test::OnlyToken("Fake");
        second = tokenhub_test::OnlyToken("FakeB");
        store.Reload();
    }
    void TearDown() override {
        PKCS11::Manager::Instance().SetTokenPasswordHandler(nullptr);
        for (const PKCS11::TokenInfo& t : {first, second}) {
            // A name not there is fine.
            for (const char* name : {"site", "Key", "other"}) (void)store.DeletePresharedKey(t, {name});
        }
        store.ClearAll();
        PKCS11::Manager::Instance().FreeProviders();
        for (FakeControl* f : {a, b}) {
            if (f != nullptr) f->findInitResult = CKR_OK;
        }
    }

    FakeControl *a = nullptr, *b = nullptr;
    PKCS11::TokenInfo first, second;
    CM::CertStorage& store = CM::CertStorage::Instance();
};

TEST_F(PresharedKeys, NamesAreExactAndTheValueComesFromATokenThatGivesIt) {
    ASSERT_TRUE(store.CreatePresharedKey(first, {"Key"}, secret::String("upper")));
    ASSERT_TRUE(store.CreatePresharedKey(first, {"site"}, secret::String("from A")));
    ASSERT_TRUE(store.CreatePresharedKey(second, {"site"}, secret::String("from B")));
    EXPECT_TRUE(CM::IsValidPresharedKey("Key", nullptr));
    EXPECT_FALSE(CM::IsValidPresharedKey("key", nullptr));
    EXPECT_FALSE(CM::IsValidPresharedKey("Ke", nullptr));
    EXPECT_FALSE(CM::IsValidPresharedKey("Key ", nullptr));

    secret::String value("untouched");
    EXPECT_FALSE(CM::GetPresharedKeyByName("nothing", value));
    EXPECT_EQ(value.view(), "untouched");
    ASSERT_TRUE(CM::GetPresharedKeyByName("site", value));
    EXPECT_EQ(value.view(), "from A");
    // The first token holding the name does not give it (it neither searches
    // nor reads the key it found before): the second does.
    a->findInitResult = CKR_DEVICE_ERROR;
    a->getAttributeResult = CKR_DEVICE_ERROR;
    ASSERT_TRUE(CM::GetPresharedKeyByName("site", value));
    EXPECT_EQ(value.view(), "from B");
    a->findInitResult = CKR_OK;
    a->getAttributeResult = CKR_OK;
    // The first token is gone (the store has not reloaded yet): no session there.
    PKCS11::ProviderInfo gone = tokenhub_test::Prov(FAKE_MODULE_A, "A");
    PKCS11::Manager::Instance().DelProvider(gone);
    value.clear();
    ASSERT_TRUE(CM::GetPresharedKeyByName("site", value));
    EXPECT_EQ(value.view(), "from B");
    // Neither answers: false, the value as it was.
    b->findInitResult = CKR_DEVICE_ERROR;
    b->getAttributeResult = CKR_DEVICE_ERROR;
    value = "kept";
    EXPECT_FALSE(CM::GetPresharedKeyByName("site", value));
    EXPECT_EQ(value.view(), "kept");
    b->findInitResult = CKR_OK;
    b->getAttributeResult = CKR_OK;
    // Back for the clean-up.
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(gone, false));
    first = tokenhub_test::OnlyToken("Fake");
}

TEST_F(PresharedKeys, APinPromptDoesNotHoldTheStore) {
    ASSERT_TRUE(store.CreatePresharedKey(first, {"site"}, secret::String("secret")));
    // The token now wants its user logged in, and the person is slow.
    a->tokenFlags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
    PKCS11::Manager::Instance().FreeProviders();
    PKCS11::ProviderInfo info = tokenhub_test::Prov(FAKE_MODULE_A, "A");
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    first = tokenhub_test::OnlyToken("Fake");
    store.Reload();
    GatedPinHandler handler;
    PKCS11::Manager::Instance().SetTokenPasswordHandler(&handler);

    secret::String value;
    bool got = false;
    {
        kt::BackgroundCall reader([&] { got = CM::GetPresharedKeyByName("site", value); });
        ASSERT_TRUE(handler.asked.wait());
        // While the prompt is open a reload takes the store for writing.
        kt::BackgroundCall writer([&] { CM::CertStorage::WriteLock lock(store); });
        writer.join();
        EXPECT_TRUE(writer.returned());
        handler.answer.open();
    }
    EXPECT_TRUE(got);
    EXPECT_EQ(value.view(), "secret");
}

// ---- Handles, chains and algorithms on SoftHSM2 ----

class Interface : public pkt::IkeStoreTest {};

TEST_F(Interface, AccessorsAndTheEndOfThePrivateKey) {
    pkt::Pki::Options sooner = pkt::Pki::Issued("", pkt::Pki::EndEntityExt(), "", "20301231235959Z");
    PersonalOnToken("gw", "/CN=gw", "rsa:1024", "0b01", sooner);
    Handle gw(Local("CN=gw"));
    ASSERT_TRUE(gw);
    EXPECT_EQ(CM::GetCertKeyAlg(gw.get()), uint32_t(PKI_ALG_RSA));
    EXPECT_EQ(CM::GetCertToken(gw.get())->label, "Store");
    EXPECT_EQ(CM::GetCertInfo(gw.get())->subject, "CN=gw");
    const time_t end = CM::GetCertExpireTime(gw.get());
    EXPECT_EQ(end, CertTimeTo_time_t(CertTimePack(2030, 11, 31, 23, 59, 59)));
    // No private key period: the end of validity.
    EXPECT_EQ(CM::GetCertPrivKeyExpireTime(gw.get()), end);

    // The key's period as the token reports it: the earlier of the two wins.
    const struct {
        cert_time64_t keyEnd;
        time_t expected;
    } cases[] = {
        {CertTimePack(2029, 0, 1, 0, 0, 0), CertTimeTo_time_t(CertTimePack(2029, 0, 1, 0, 0, 0))},
        {CertTimePack(2031, 0, 1, 0, 0, 0), end},
        {CertTimePack(2030, 11, 31, 23, 59, 59), end},
        {CERT_TIME_NONE, end},
    };
    for (const auto& c : cases) {
        PKCS11::CertObject object;
        object.value = gw->der;
        object.privateKeyNotAfter = c.keyEnd;
        Handle copy(new CM::X509Cert(token, object));
        EXPECT_EQ(CM::GetCertPrivKeyExpireTime(copy.get()), c.expected);
    }
    PKCS11::CertObject unset;
    unset.category = 333;
    Handle none(new CM::X509Cert(token, unset));
    EXPECT_EQ(CM::GetCertExpireTime(none.get()), -1);
}

TEST_F(Interface, Ikev2SignatureAlgorithmOfACertificate) {
    // Key algorithm and signing hash of the certificate -> IKEv2 algorithm.
    const struct {
        pki_alg_t key, sign, expected;
    } cases[] = {
        {PKI_ALG_RSA, PKI_HASH_SHA256 | PKI_ALG_RSA, PKI_HASH_SHA256 | PKI_ALG_RSA},
        {PKI_ALG_RSA, PKI_HASH_SHA1 | PKI_ALG_RSA, PKI_HASH_SHA1 | PKI_ALG_RSA},
        {PKI_ALG_DSA, PKI_HASH_SHA256 | PKI_ALG_RSA, PKI_HASH_SHA1 | PKI_ALG_DSA},
        {PKI_ALG_GOST3410_2001, PKI_HASH_SHA256 | PKI_ALG_RSA, PKI_HASH_GOST3411_94 | PKI_ALG_GOST3410_2001},
        {PKI_ALG_GOST3410_2012_256, 0x9010E, PKI_HASH_GOST3411_2012_256 | PKI_ALG_GOST3410_2012_256},
        {PKI_ALG_GOST3410_2012_512, 0xA010F, PKI_HASH_GOST3411_2012_512 | PKI_ALG_GOST3410_2012_512},
        {PKI_ALG_VARIANT_ZIVE | PKI_ALG_GOST3410_2001, 0x9010E,
         PKI_ALG_VARIANT_ZIVE | PKI_HASH_GOST3411_94 | PKI_ALG_GOST3410_2001},
        {PKI_ALG_GOST3410_94, 0x9000E, 0x9000E},
    };
    for (const auto& c : cases) {
        PKCS11::CertObject object;
        object.category = 333;
        CM::X509Cert cert(token, object);
        cert.info.key_alg = c.key;
        cert.info.sign_alg = c.sign;
        EXPECT_EQ(CM::Ike2GetSignAlg(&cert), c.expected) << std::hex << c.key;
    }
    PersonalOnToken("gw", "/CN=gw", "rsa:1024", "0b02");
    Handle gw(Local("CN=gw"));
    ASSERT_TRUE(gw);
    EXPECT_TRUE(CM::Ike2CheckHashAlg(gw.get(), PKI_HASH_SHA256 | PKI_ALG_RSA));
    EXPECT_FALSE(CM::Ike2CheckHashAlg(gw.get(), PKI_HASH_GOST3411_94 | PKI_ALG_GOST3410_2001));
    PKCS11::Manager::Instance().FreeProviders();
    EXPECT_FALSE(CM::Ike2CheckHashAlg(gw.get(), PKI_HASH_SHA256 | PKI_ALG_RSA));  // the token is gone
}

TEST_F(Interface, LocalChainAndItsCutAtTheRequestedAuthority) {
    Root();
    pki.Cert("sub", "/CN=Sub CA", pkt::Pki::Issued("root", pkt::Pki::SubCaExt()));
    ASSERT_EQ(Import(pki.Der("sub"), CertImportTrusted), 0u);
    PersonalOnToken("gw", "/CN=gw", "rsa:1024", "0b03", pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt()));
    Handle gw(Local("CN=gw"));
    ASSERT_TRUE(gw);

    pkt::HeldList chain;
    ASSERT_TRUE(CM::BuildLocalCertChain(chain, gw.get(), pkt::ExchangeIdent()));
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], gw.get());
    EXPECT_EQ(chain[1]->info.subject, "CN=Sub CA");
    EXPECT_EQ(chain[2]->info.subject, "CN=Root CA");

    // Subject items compare with subjects only, key hashes with key hashes only.
    const struct {
        size_t element;
        CM::CertDataFormat format;
        bool otherForm;  // the element's data of the other format
        unsigned expected;
    } cases[] = {
        {2, CM::CertDataSubject, false, 3}, {1, CM::CertDataSubject, false, 2}, {0, CM::CertDataSubject, false, 1},
        {2, CM::CertDataKeyHash, false, 3}, {1, CM::CertDataKeyHash, false, 2}, {2, CM::CertDataKeyHash, true, 0},
        {1, CM::CertDataSubject, true, 0},
    };
    for (const auto& c : cases) {
        const CM::X509Cert* e = chain[c.element];
        const bool hash = (c.format == CM::CertDataKeyHash) != c.otherForm;
        const std::string& data = hash ? e->publicKeyHash : e->subjectDer;
        EXPECT_EQ(CM::CutCertChainLength(chain, c.format, data.data(), data.size()), c.expected)
            << c.element << " " << c.format << " " << c.otherForm;
    }
    EXPECT_EQ(chain[0]->publicKeyHash.size(), 20u);
    EXPECT_EQ(CM::CutCertChainLength(CM::X509CertsList(), CM::CertDataSubject, "x", 1), 0u);
    // The same authority twice: the one nearer the root wins.
    CM::X509CertsList twice = {chain[0], chain[1], chain[1]};
    EXPECT_EQ(
        CM::CutCertChainLength(twice, CM::CertDataSubject, chain[1]->subjectDer.data(), chain[1]->subjectDer.size()),
        3u);
}

// The references taken on the way are all given back (the sanitizer build
// reports one that is not).
TEST_F(Interface, AnUntrustedLocalChainLeavesNothingHeld) {
    pki.Cert("lost", "/CN=Lost CA", pkt::Pki::Options());  // never stored
    PersonalOnToken("gw", "/CN=gw", "rsa:1024", "0b04", pkt::Pki::Issued("lost", pkt::Pki::EndEntityExt()));
    Handle gw(Local("CN=gw"));
    ASSERT_TRUE(gw);
    pkt::HeldList chain;
    EXPECT_FALSE(CM::BuildLocalCertChain(chain, gw.get(), pkt::ExchangeIdent()));
    EXPECT_TRUE(chain.empty());
}

TEST(AnyPattern, OnePatternThatMatchesEverything) {
    const LPCFG::cert_list_t* any = CM_GetAnyCertPatternList();
    ASSERT_EQ(any->size(), 1u);
    const LPCFG::cert_t& p = any->front();
    EXPECT_EQ(p.key_alg, 0u);
    EXPECT_TRUE(p.cert_sn.empty() && p.cert_md5.empty() && p.cert_sha1.empty() && p.subject.empty() &&
                p.issuer.empty());
    EXPECT_TRUE(p.subject_exact && p.issuer_exact);
    EXPECT_EQ(CM_GetAnyCertPatternList(), any);
}

}  // namespace
