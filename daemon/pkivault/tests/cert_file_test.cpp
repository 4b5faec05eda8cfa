// Certificate files of every accepted format and the import option of each
// certificate against the present tokens.
#include "pfx_builder.h"
#include "pkivault/cert_file.h"
#include "store_fixture.h"

namespace {

using namespace tokenhub_test;

struct FileCase {
    const char* name;
    std::string data;
    std::string password;
    int status;
    std::vector<std::string> subjects;  // of the certificates, in file order
    std::vector<bool> keys;             // which of them carry a private key
    size_t crls;
};

class CertFiles : public pkt::EngineTest {
protected:
    void Check(const FileCase& c) {
        CM::X509CertFile file(c.data, c.password);
        EXPECT_EQ(file.status, c.status) << c.name;
        std::vector<std::string> subjects;
        std::vector<bool> keys;
        for (const CM::X509Cert* cert : file.certs) {
            subjects.push_back(cert->info.subject);
            keys.push_back(cert->HasPrivateKey());
        }
        EXPECT_EQ(subjects, c.subjects) << c.name;
        if (!c.keys.empty()) {
            EXPECT_EQ(keys, c.keys) << c.name;
        }
        EXPECT_EQ(file.crls.size(), c.crls) << c.name;
        for (const CM::X509CRL* crl : file.crls) EXPECT_FALSE(crl->der.empty()) << c.name;
    }
    pkt::Pki pki;
};

TEST_F(CertFiles, EveryFormatInItsOrder) {
    pki.Cert("ca", "/CN=CA", pkt::Pki::Options());
    pkt::Pki::Options ee;
    ee.issuer = "ca";
    ee.ext = pkt::Pki::EndEntityExt();
    pki.Cert("a", "/CN=A", ee);
    pki.Cert("b", "/CN=B", ee);
    const std::string crl = pki.Crl("ca", "c");
    pki.Run("openssl crl2pkcs7 -certfile a.pem -certfile b.pem -in c.crl.pem -outform DER -out bundle.p7b");
    pki.Run("openssl pkcs12 -export -in a.pem -inkey a.key -certfile ca.pem -passout pass:pw -out a.p12");
    pki.Run("openssl smime -encrypt -in ca.pem -outform DER -out enveloped.p7 a.pem");
    FileCase cases[] = {
        {"DER certificate", pki.Der("a"), "", 0, {"CN=A"}, {false}, 0},
        {"PEM with two certificates: the first", pki.Pem("b") + pki.Pem("a"), "", 0, {"CN=B"}, {false}, 0},
        {"DER CRL", crl, "", 0, {}, {}, 1},
        {"PEM CRL", kt::readFile(pki.path("c.crl.pem")), "", 0, {}, {}, 1},
        {"PKCS#7 of certificates and a CRL", kt::readFile(pki.path("bundle.p7b")), "", 0, {"CN=B", "CN=A"}, {}, 1},
        {"PKCS#7 of another content type", kt::readFile(pki.path("enveloped.p7")), "", 0, {}, {}, 0},
        {"PKCS#12: the key's certificate first",
         kt::readFile(pki.path("a.p12")),
         "pw",
         0,
         {"CN=A", "CN=CA"},
         {true, false},
         0},
        {"PKCS#12 with a wrong password", kt::readFile(pki.path("a.p12")), "nope", 2, {}, {}, 0},
        {"garbage", "hello", "", 1, {}, {}, 0},
        {"empty", "", "", 1, {}, {}, 0},
    };
    for (const FileCase& c : cases) Check(c);
}

// GOST files: the key is kept encrypted only when a token can derive its key.
class GostFiles : public CertFiles {
protected:
    void SetUp() override {
        CertFiles::SetUp();
        ResetEtc();
        fake = pkt::FreshFake(FAKE_MODULE_A);
        ASSERT_NE(fake, nullptr);
        fake->mechanisms = {{CKM_GOSTR3411, CKF_DIGEST, 0, 0}};
        PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "A");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    }
    void TearDown() override { PKCS11::Manager::Instance().FreeProviders(); }
    FakeControl* fake = nullptr;
};

TEST_F(GostFiles, EncryptedKeysAndWrongPasswords) {
    pkt::PfxLayout layout;
    layout.keys.push_back(pkt::ShroudedKey());
    layout.keys[0].localKeyId = "k";
    layout.keys.push_back(pkt::ShroudedKey());
    layout.keys[1].localKeyId = "orphan";  // no certificate: dropped
    layout.certs = {{pki.SelfSigned("ca", "/CN=CA"), "", ""}, {pki.SelfSigned("leaf", "/CN=Leaf"), "k", ""}};
    const std::string data = pkt::BuildPfx(layout);
    FileCase cases[] = {
        {"keys stay encrypted", data, "pw", 0, {"CN=Leaf", "CN=CA"}, {true, false}, 0},
        {"wrong password", data, "nope", 2, {}, {}, 0},
    };
    for (const FileCase& c : cases) Check(c);
    CM::X509CertFile file(data, "pw");
    ASSERT_EQ(file.certs.size(), 2u);
    ASSERT_NE(file.certs[0]->pbeKey, nullptr);
    EXPECT_EQ(file.certs[0]->pbeKey->enc_data, layout.keys[0].encrypted);
    EXPECT_EQ(file.certs[0]->pbeKey->iv, layout.keys[0].salt.substr(0, 8));
}

class ImportOptions : public pkt::SoftHsmTest {};

TEST_F(ImportOptions, TrustedOrPersonalAndWhichTokens) {
    // A second token whose module predates PKCS#11 2.20 cannot hold trusted certificates.
    FakeControl* old = pkt::FreshFake(FAKE_MODULE_A);
    ASSERT_NE(old, nullptr);
    old->cryptokiMinor = 11;
    PKCS11::ProviderInfo fake = Prov(FAKE_MODULE_A, "Old");
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(fake, false));
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    // SoftHSM2 also shows an empty, uninitialised token of its own.
    std::vector<uint32_t> softhsm, store;
    for (uint32_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].manufacturerID != "Fake Maker") softhsm.push_back(i);
        if (tokens[i].label == "Store") store.push_back(i);
        EXPECT_EQ(tokens[i].trustCapable, tokens[i].manufacturerID != "Fake Maker");
    }
    ASSERT_EQ(store.size(), 1u);
    ASSERT_EQ(softhsm.size() + 1, tokens.size());

    pki.Cert("ca", "/CN=CA", pkt::Pki::Options());
    pkt::Pki::Options ee;
    ee.issuer = "ca";
    ee.ext = pkt::Pki::EndEntityExt();
    pki.Cert("onToken", "/CN=Key On Token", ee);
    pki.Cert("nowhere", "/CN=Key Nowhere", ee);
    pki.SelfSigned("self", "/CN=Self", {"basicConstraints=CA:FALSE"});
    PutPublicKey(pki.Der("onToken"), "pair");
    pki.Run("openssl pkcs12 -export -in nowhere.pem -inkey nowhere.key -passout pass:pw -out withkey.p12");
    pki.Run("openssl pkcs12 -export -in ca.pem -inkey ca.key -passout pass:pw -out cakey.p12");

    struct {
        const char* name;
        std::string data, password;
        uint32_t mode;
        std::vector<uint32_t> tokens;
    } cases[] = {
        {"CA certificate", pki.Der("ca"), "", CertImportTrusted, softhsm},
        {"CA certificate with its key: the CA test comes first", kt::readFile(pki.path("cakey.p12")), "pw",
         CertImportTrusted, softhsm},
        {"key from the file: tokens that do RSA", kt::readFile(pki.path("withkey.p12")), "pw", CertImportPersonal,
         softhsm},
        {"key pair already on the token", pki.Der("onToken"), "", CertImportPersonal, store},
        {"self-signed, key on no token", pki.Der("self"), "", CertImportTrusted, softhsm},
        {"issued, key on no token", pki.Der("nowhere"), "", CertImportTrusted, softhsm},
    };
    for (const auto& c : cases) {
        CM::X509CertFile file(c.data, c.password);
        ASSERT_EQ(file.status, 0) << c.name;
        CertImportOption option;
        CM::GetCertImportOption(tokens, *file.certs[0], option);
        EXPECT_EQ(option.mode, c.mode) << c.name;
        EXPECT_EQ(option.tokens, c.tokens) << c.name;
        EXPECT_EQ(option.info.subject, file.certs[0]->info.subject) << c.name;
        CM::GetCertImportOption({}, *file.certs[0], option);
        EXPECT_TRUE(option.tokens.empty()) << c.name;
    }
}

}  // namespace
