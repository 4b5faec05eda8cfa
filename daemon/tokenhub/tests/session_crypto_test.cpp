// Signatures, verification, digests, random numbers and keys on SoftHSM2,
// checked against OpenSSL and OpenSC's pkcs11-tool.
#include <openssl/sha.h>

#include "derkit.h"
#include "pkcs11session.h"
#include "pkcs11token.h"
#include "tokenhub_fixture.h"

using namespace tokenhub_test;

namespace {

std::string Sha256(const std::string& data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

class SoftHsmSession : public ::testing::Test {
protected:
    void SetUp() override {
        ResetEtc();
        KT_REQUIRE_PROGRAM("softhsm2-util");
        KT_REQUIRE_PROGRAM("openssl");
        ASSERT_TRUE(InitSoftHsm("Main"));
        PKCS11::Manager::SetDefaultLogger(&log);
        PKCS11::ProviderInfo info = Prov(SOFTHSM_MODULE, "SoftHSM");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        ASSERT_TRUE(info.loaded);
        std::vector<PKCS11::TokenInfo> tokens;
        PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
        // SoftHSM2 also shows an empty token in its free slot.
        for (const PKCS11::TokenInfo& t : tokens) {
            if (t.label == "Main") token = t;
        }
        ASSERT_EQ(token.label, "Main");
        dir = kt::makeTempDir("work");
    }
    void TearDown() override {
        PKCS11::Manager::Instance().FreeProviders();
        PKCS11::Manager::SetDefaultLogger(nullptr);
    }
    std::unique_ptr<PKCS11::TokenSession> Open() {
        const std::string pin = "1234";
        auto s = std::make_unique<PKCS11::TokenSession>(token, PKCS11::TokenSession::OpenLogin, &pin, nullptr);
        EXPECT_TRUE(s->opened);
        return s;
    }
    std::string File(const std::string& name, const std::string& content) {
        kt::writeFile(dir + "/" + name, content);
        return dir + "/" + name;
    }
    int Openssl(const std::string& args) { return kt::shell("cd '" + dir + "' && openssl " + args + " 2>&1").status; }
    // Puts an OpenSSL key on the token with pkcs11-tool, private and public part under one id.
    void ImportWithPkcs11Tool(const std::string& keyPem, const std::string& idHex) {
        KT_REQUIRE_PROGRAM("pkcs11-tool");
        ASSERT_EQ(Openssl("pkey -in " + keyPem + " -outform DER -out key.der"), 0);
        ASSERT_EQ(Openssl("pkey -in " + keyPem + " -pubout -outform DER -out pub.der"), 0);
        const std::string tool = "pkcs11-tool --module " SOFTHSM_MODULE " --login --pin 1234 --id " + idHex;
        ASSERT_EQ(kt::shell(tool + " --write-object " + dir + "/key.der --type privkey >/dev/null 2>&1").status, 0);
        ASSERT_EQ(kt::shell(tool + " --write-object " + dir + "/pub.der --type pubkey >/dev/null 2>&1").status, 0);
    }

    RecordingLogger log;
    PKCS11::TokenInfo token;
    std::string dir;
};

TEST_F(SoftHsmSession, GeneratedRsaKeyReadsBackAsOpensslWritesIt) {
    KT_REQUIRE_PROGRAM("pkcs11-tool");
    auto s = Open();
    const std::string id = "\x01\x02\x03\x04";
    ASSERT_TRUE(s->GenerateKeyPair(PKI_ALG_RSA, 2048, id, false));
    std::string der;
    ASSERT_TRUE(s->GetRawPubKeyObjectData(0, id, der));
    // pkcs11-tool reads the same key on its own; OpenSSL re-encodes it.
    ASSERT_EQ(kt::shell("pkcs11-tool --module " SOFTHSM_MODULE " --read-object --type pubkey --id 01020304 -o " + dir +
                        "/tool.der >/dev/null 2>&1").status, 0);
    ASSERT_EQ(Openssl("pkey -pubin -inform DER -in tool.der -pubout -outform DER -out openssl.der"), 0);
    EXPECT_EQ(der, kt::readFile(dir + "/openssl.der"));

    // A signature made on the token verifies with OpenSSL.
    const std::string data = "message to sign";
    std::string digestInfo = Sha256(data);
    asn_add_alg_to_digest(digestInfo, PKI_HASH_SHA256);
    std::string signature;
    ASSERT_TRUE(s->Sign(0, id, digestInfo, signature));
    EXPECT_EQ(signature.size(), 256u);
    File("pub.der", der);
    File("hash.bin", Sha256(data));
    File("sig.bin", signature);
    EXPECT_EQ(Openssl("pkeyutl -verify -pubin -keyform DER -inkey pub.der -in hash.bin -sigfile sig.bin "
                      "-pkeyopt digest:sha256"), 0);
    // The token's own verification agrees, and the signature block decrypts to the DigestInfo.
    EXPECT_TRUE(s->Verify(0, der, digestInfo, signature));
    std::string block;
    log.Clear();
    ASSERT_TRUE(s->VerifyDecrypt(PKI_ALG_RSA, der, signature, &block)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(block, digestInfo);
    // A key made not extractable does not leave the token.
    std::string exported;
    EXPECT_FALSE(s->ExportPrivateKey(id, exported));
}

TEST_F(SoftHsmSession, OpensslKeyInteroperates) {
    ASSERT_EQ(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"), 0);
    ImportWithPkcs11Tool("key.pem", "0a0b");
    const std::string id = "\x0a\x0b";
    auto s = Open();
    std::string der;
    ASSERT_TRUE(s->GetRawPubKeyObjectData(PKI_ALG_RSA, id, der));
    EXPECT_EQ(der, kt::readFile(dir + "/pub.der"));
    std::string found;
    EXPECT_TRUE(s->ContainPubKeyObject(der, &found));
    EXPECT_EQ(found, id);
    EXPECT_TRUE(s->ContainPubKeyObject(der, nullptr));

    const std::string data = "signed by OpenSSL";
    File("data.bin", data);
    ASSERT_EQ(Openssl("dgst -sha256 -sign key.pem -out sig.bin data.bin"), 0);
    std::string digestInfo = Sha256(data);
    asn_add_alg_to_digest(digestInfo, PKI_HASH_SHA256);
    const std::string signature = kt::readFile(dir + "/sig.bin");
    EXPECT_TRUE(s->Verify(0, der, digestInfo, signature));
    log.Clear();
    std::string tampered = signature;
    tampered[10] ^= 1;
    EXPECT_FALSE(s->Verify(0, der, digestInfo, tampered));
    EXPECT_TRUE(log.Lines().empty());  // a wrong signature is no failure to report

    // RSASSA-PSS over SHA-256 with its parameters: MGF1-SHA256, 32-byte salt.
    std::string pss;
    ASSERT_TRUE(s->Sign(0x40002, id, data, pss));
    File("pss.bin", pss);
    EXPECT_EQ(Openssl("dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
                      "-sigopt rsa_mgf1_md:sha256 -verify pub.der -keyform DER -signature pss.bin data.bin"), 0);
    ASSERT_EQ(Openssl("dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sign key.pem "
                      "-out osslpss.bin data.bin"), 0);
    EXPECT_TRUE(s->Verify(0x40002, der, data, kt::readFile(dir + "/osslpss.bin")));

    // A public key stored from DER reads back unchanged.
    ASSERT_TRUE(s->CreatePubKeyObject("copy", der));
    std::string back;
    ASSERT_TRUE(s->GetRawPubKeyObjectData(0, "copy", back));
    EXPECT_EQ(back, der);
}

TEST_F(SoftHsmSession, DigestsAndRandomNumbers) {
    auto s = Open();
    std::string digest;
    ASSERT_TRUE(s->Digest(PKI_HASH_SHA256, "abc", digest));
    EXPECT_EQ(digest, Sha256("abc"));
    EXPECT_FALSE(s->Digest(0x40001, "abc", digest));  // a signature value names no digest
    std::string random;
    ASSERT_TRUE(s->GenerateRandom(random, 32));
    EXPECT_EQ(random.size(), 32u);
    EXPECT_NE(random, std::string(32, '\0'));
    EXPECT_TRUE(s->SeedRandom("seed"));
    // Without the vendor extensions: setting a seed is skipped, reading one fails.
    log.Clear();
    EXPECT_TRUE(s->SetRandomSeed("seed"));
    EXPECT_TRUE(log.Has("] C_SetRandomSeed not supported"));
    EXPECT_FALSE(s->GetRandomSeed(random));
    EXPECT_TRUE(log.Has("] C_GetRandomSeed 0x54"));
}

TEST_F(SoftHsmSession, FailuresAreLoggedPerSession) {
    auto s = Open();
    std::string signature;
    EXPECT_FALSE(s->Sign(0, "no such key", "x", signature));
    const uint32_t h = static_cast<uint32_t>(s->d.session);
    char handle[9];
    snprintf(handle, sizeof handle, "%02X%02X%02X%02X", h & 0xFF, (h >> 8) & 0xFF, (h >> 16) & 0xFF, h >> 24);
    EXPECT_TRUE(log.Has("E Main / " + token.serialNumber + " [" + handle + "] Can't find private key 0x60"));

    struct Case {
        pki_alg_t alg;
        const char* message;
    } cases[] = {{PKI_ALG_DSA, "Verify: unsupported algorithm 0x70"},
                 {PKI_ALG_RSA, "Verify: public key structure malformed 0x6"}};
    ASSERT_EQ(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k.pem"), 0);
    ASSERT_EQ(Openssl("pkey -in k.pem -pubout -outform DER -out k.der"), 0);
    const std::string good = kt::readFile(dir + "/k.der");
    for (const Case& c : cases) {
        log.Clear();
        const std::string key = c.alg == PKI_ALG_DSA ? good : good.substr(0, good.size() - 3);
        EXPECT_FALSE(s->Verify(c.alg, key, "x", "y"));
        EXPECT_TRUE(log.Has(c.message)) << c.message;
    }
    EXPECT_FALSE(s->GenerateKeyPair(0x200010E, 0, "g", false));
    EXPECT_TRUE(log.Has("GenerateKeyPair: unsupported algorithm 0x70"));
    EXPECT_FALSE(s->ImportPrivKeyObject(271, "g", "w", "k", "p", false));
    EXPECT_TRUE(log.Has("ImportPrivKeyObject: unsupported algorithm 0x70"));
}

TEST_F(SoftHsmSession, SessionOnAbsentTokenIsNotOpened) {
    PKCS11::TokenInfo gone = token;
    gone.tokenId = 0xFFFFFFF0;
    log.Clear();
    PKCS11::TokenSession s(gone, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
    EXPECT_FALSE(s.opened);
    EXPECT_FALSE(s.userLoginFailed);
    EXPECT_TRUE(log.Lines().empty());
    // Without a PIN and without a handler the login a session needs fails.
    PKCS11::TokenSession refused(token, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
    EXPECT_FALSE(refused.opened);
    EXPECT_TRUE(refused.userLoginFailed);
    PKCS11::TokenSession plain(token, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
    EXPECT_TRUE(plain.opened);
}

// A clear private key travels to and from the token under a session DES key.
TEST_F(SoftHsmSession, PrivateKeyImportAndExport) {
    ASSERT_EQ(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out key.pem"), 0);
    ASSERT_EQ(Openssl("pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.p8"), 0);
    const std::string pkcs8 = kt::readFile(dir + "/key.p8");
    auto s = Open();
    const bool imported = s->CreatePrivKeyObject(PKI_ALG_RSA, "imported", pkcs8, true);
    std::string exported;
    const bool exportedOk = imported && s->ExportPrivateKey("imported", exported);
    RecordProperty("import", imported);
    if (!imported) {
        // SoftHSM2 over OpenSSL 3 offers no single-DES transport.
        std::string errors;
        for (const std::string& l : log.Lines()) {
            if (l[0] == 'E') errors += l + "\n";
        }
        EXPECT_TRUE(log.Has("] C_EncryptInit 0x70") || log.Has("] C_UnwrapKey 0x70")) << errors;
        GTEST_SKIP() << "the module refuses CKM_DES_CBC_PAD: " << errors;
    }
    ASSERT_TRUE(exportedOk);
    EXPECT_EQ(exported.substr(0, pkcs8.size()), pkcs8);
    EXPECT_FALSE(s->CreatePrivKeyObject(PKI_ALG_GOST3410_2001, "x", pkcs8, true));
}

}  // namespace
