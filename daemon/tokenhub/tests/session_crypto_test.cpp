// Signatures, verification, digests, random numbers and keys on SoftHSM2,
// checked against OpenSSL and OpenSC's pkcs11-tool.
#include <openssl/sha.h>

#include <functional>
#include <set>

#include "derkit.h"
#include "hexcodec.h"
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
        TOKENHUB_REQUIRE_SOFTHSM();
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
    void TearDown() override { ResetManager(); }
    std::unique_ptr<PKCS11::TokenSession> Open() {
        const secret::String pin("1234");
        auto s = std::make_unique<PKCS11::TokenSession>(token, PKCS11::TokenSession::OpenLogin, &pin, nullptr);
        EXPECT_TRUE(s->opened);
        return s;
    }
    std::string File(const std::string& name, const std::string& content) {
        kt::writeFile(dir + "/" + name, content);
        return dir + "/" + name;
    }
    int Openssl(const std::string& args) { return kt::shell("cd '" + dir + "' && openssl " + args + " 2>&1").status; }
    // One attribute of the private key with the id, read through the module itself; "?" when unreadable.
    static std::string PrivateKeyAttribute(PKCS11::TokenSession& s, const std::string& id, CK_ATTRIBUTE_TYPE type) {
        CK_FUNCTION_LIST_PTR f = s.d.functions;
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(s.d.session, search, 2) != CKR_OK) return "?";
        const CK_RV found = f->C_FindObjects(s.d.session, &object, 1, &n);
        f->C_FindObjectsFinal(s.d.session);
        char buffer[64];
        CK_ATTRIBUTE a{type, buffer, sizeof buffer};
        if (found != CKR_OK || n != 1 || f->C_GetAttributeValue(s.d.session, object, &a, 1) != CKR_OK) return "?";
        return std::string(buffer, a.ulValueLen);
    }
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
                        "/tool.der >/dev/null 2>&1")
                  .status,
              0);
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
                      "-pkeyopt digest:sha256"),
              0);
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

// A signature after the first goes through the key handle the token
// remembered, and still follows the token: the key replaced or removed by
// us or by another program, and a remembered handle that names another key.
TEST_F(SoftHsmSession, SignaturesFollowThePrivateKeysOnTheToken) {
    KT_REQUIRE_PROGRAM("pkcs11-tool");
    auto s = Open();
    const std::string id = "\x0c\x0d", other = "\x0e\x0f";
    ASSERT_TRUE(s->GenerateKeyPair(PKI_ALG_RSA, 1024, id, false));
    ASSERT_TRUE(s->GenerateKeyPair(PKI_ALG_RSA, 1024, other, false));
    const std::string tool = "pkcs11-tool --module " SOFTHSM_MODULE " --login --pin 1234 ";
    auto deleteOutside = [&] {
        ASSERT_EQ(kt::shell(tool + "--delete-object --type privkey --id 0c0d >/dev/null 2>&1").status, 0);
        ASSERT_EQ(kt::shell(tool + "--delete-object --type pubkey --id 0c0d >/dev/null 2>&1").status, 0);
    };
    std::string digestInfo = Sha256("signed on the token");
    asn_add_alg_to_digest(digestInfo, PKI_HASH_SHA256);
    const struct {
        const char* change;
        std::function<void()> apply;
        bool signs;
    } cases[] = {
        {"none", [] {}, true},
        {"replaced by us",
         [&] {
             ASSERT_TRUE(s->DeletePrivKeyObject(id));
             ASSERT_TRUE(s->DeletePubKeyObject(id));
             ASSERT_TRUE(s->GenerateKeyPair(PKI_ALG_RSA, 1024, id, false));
         },
         true},
        {"replaced by another program",
         [&] {
             deleteOutside();
             ASSERT_EQ(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out outside.pem"), 0);
             ImportWithPkcs11Tool("outside.pem", "0c0d");
         },
         true},
        {"the remembered handle names another key",
         [&] {
             std::string ignored;
             ASSERT_TRUE(s->Sign(0, other, digestInfo, ignored));
             CK_OBJECT_HANDLE otherKey = CK_INVALID_HANDLE;
             ASSERT_TRUE(s->d.token->FindPrivateKeyHint(other, otherKey));
             s->d.token->RememberPrivateKey(id, otherKey);
         },
         true},
        {"removed by another program", deleteOutside, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.apply();
        for (int round = 0; round < 2; ++round) {  // the search, then the remembered handle
            std::string signature;
            ASSERT_EQ(s->Sign(0, id, digestInfo, signature), c.signs);
            if (!c.signs) break;
            CK_OBJECT_HANDLE remembered = CK_INVALID_HANDLE;
            EXPECT_TRUE(s->d.token->FindPrivateKeyHint(id, remembered));
            // Made with the key the id names now.
            std::string der;
            ASSERT_TRUE(s->GetRawPubKeyObjectData(PKI_ALG_RSA, id, der));
            EXPECT_TRUE(s->Verify(0, der, digestInfo, signature));
        }
    }
    // A logout forgets where the keys were.
    CK_OBJECT_HANDLE remembered = CK_INVALID_HANDLE;
    ASSERT_TRUE(s->d.token->FindPrivateKeyHint(other, remembered));
    s->d.token->Logout(nullptr);
    EXPECT_FALSE(s->d.token->FindPrivateKeyHint(other, remembered));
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
                      "-sigopt rsa_mgf1_md:sha256 -verify pub.der -keyform DER -signature pss.bin data.bin"),
              0);
    ASSERT_EQ(Openssl("dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sign key.pem "
                      "-out osslpss.bin data.bin"),
              0);
    EXPECT_TRUE(s->Verify(0x40002, der, data, kt::readFile(dir + "/osslpss.bin")));

    // A public key stored from DER reads back unchanged.
    ASSERT_TRUE(s->CreatePubKeyObject("copy", der));
    std::string back;
    ASSERT_TRUE(s->GetRawPubKeyObjectData(0, "copy", back));
    EXPECT_EQ(back, der);
}

// DSA signatures leave the session and enter it in DER, whatever raw form
// the module uses; OpenSSL holds the same key and is the other side.
TEST_F(SoftHsmSession, DsaSignaturesInDerBothWays) {
    ASSERT_EQ(Openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out par.pem"), 0);
    ASSERT_EQ(Openssl("genpkey -paramfile par.pem -out key.pem"), 0);
    ASSERT_EQ(Openssl("pkey -in key.pem -pubout -outform DER -out pub.der"), 0);
    ASSERT_EQ(kt::run({"softhsm2-util", "--import", dir + "/key.pem", "--token", "Main", "--label", "dsa", "--id",
                       "0d5a", "--pin", "1234"})
                  .status,
              0);
    const std::string id = "\x0d\x5a";
    const std::string publicKey = kt::readFile(dir + "/pub.der");
    auto s = Open();
    std::string fromToken;
    for (int round = 0; round < 4; ++round) {
        // The 20-byte digest is signed as it stands (CKM_DSA).
        const std::string hash = Sha256("dsa message " + std::to_string(round)).substr(0, 20);
        File("hash.bin", hash);
        ASSERT_TRUE(s->Sign(PKI_ALG_DSA, id, hash, fromToken));
        ASSERT_EQ(static_cast<uint8_t>(fromToken[0]), 0x30);
        File("sig.der", fromToken);
        EXPECT_EQ(Openssl("pkeyutl -verify -pubin -keyform DER -inkey pub.der -in hash.bin -sigfile sig.der"), 0);
        EXPECT_TRUE(s->Verify(PKI_ALG_DSA, publicKey, hash, fromToken));
        ASSERT_EQ(Openssl("pkeyutl -sign -inkey key.pem -in hash.bin -out openssl.der"), 0);
        EXPECT_TRUE(s->Verify(PKI_ALG_DSA, publicKey, hash, kt::readFile(dir + "/openssl.der")));
        std::string other = hash;
        other[0] ^= 1;
        EXPECT_FALSE(s->Verify(PKI_ALG_DSA, publicKey, other, fromToken));
    }
    // Not DER, or an INTEGER wider than q: refused before the module is asked.
    EXPECT_FALSE(s->Verify(PKI_ALG_DSA, publicKey, std::string(20, 'h'), std::string(40, '\x11')));
    const std::string wide = std::string("\x30\x40\x02\x1e\x01", 5) + std::string(29, '\x22') +
                             std::string("\x02\x1e\x01", 3) + std::string(29, '\x22');
    EXPECT_FALSE(s->Verify(PKI_ALG_DSA, publicKey, std::string(20, 'h'), wide));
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
    const uint8_t le[4] = {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16), uint8_t(h >> 24)};
    const std::string handle = hexcodec::encode(le, sizeof le);
    EXPECT_TRUE(log.Has("E Main / " + token.serialNumber + " [" + handle + "] Can't find private key 0x60"));

    struct Case {
        pki_alg_t alg;
        const char* message;
    } cases[] = {{PKI_ALG_DHKA, "Verify: unsupported algorithm 0x70"},
                 {PKI_ALG_DSA, "Verify: DSA public key malformed 0x6"},
                 {PKI_ALG_RSA, "Verify: public key structure malformed 0x6"}};
    ASSERT_EQ(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k.pem"), 0);
    ASSERT_EQ(Openssl("pkey -in k.pem -pubout -outform DER -out k.der"), 0);
    const std::string good = kt::readFile(dir + "/k.der");
    for (const Case& c : cases) {
        log.Clear();
        const std::string key = c.alg != PKI_ALG_RSA ? good : good.substr(0, good.size() - 3);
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

// A clear private key travels to and from the token under a session key.
// SoftHSM2 unwraps private keys under AES key wrap alone (its list says so),
// and built on OpenSSL 3 it has no single DES, which its list offers for
// wrapping: the key goes in under AES key wrap, and out under it once the
// token refused DES, which it does once. Imported, it signs as OpenSSL's key
// does and exports as the same PKCS#8; one made not extractable stays on the token.
TEST_F(SoftHsmSession, PrivateKeyImportAndExport) {
    // A key whose PKCS#8 is no whole number of 8-byte semiblocks: SoftHSM2
    // pads it with zeros before wrapping, which must not come back.
    std::string pkcs8;
    for (int tries = 0; tries < 16 && pkcs8.size() % 8 == 0; ++tries) {
        ASSERT_EQ(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"), 0);
        ASSERT_EQ(Openssl("pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.p8"), 0);
        pkcs8 = kt::readFile(dir + "/key.p8");
    }
    ASSERT_NE(pkcs8.size() % 8, 0u);
    ASSERT_EQ(Openssl("pkey -in key.pem -pubout -outform DER -out pub.der"), 0);
    // Said once, when the token was found.
    EXPECT_TRUE(
        log.Has("I1 Private key transport: import under AES key wrap with padding (CKM_AES_KEY_WRAP_PAD), "
                "export under "))
        << ::testing::PrintToString(log.Lines());
    auto refusals = [&] {
        size_t n = 0;
        for (const std::string& l : log.Lines()) n += l.find("Private key transport: the token refused") != l.npos;
        return n;
    };
    auto s = Open();
    log.Clear();
    ASSERT_TRUE(s->CreatePrivKeyObject(PKI_ALG_RSA, "imported", pkcs8, true)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(refusals(), 0u) << ::testing::PrintToString(log.Lines());
    // The template holds on the token as given, CKA_MODIFIABLE false among it.
    const std::string yes(1, 1), no(1, 0);
    EXPECT_EQ(PrivateKeyAttribute(*s, "imported", CKA_MODIFIABLE), no);
    EXPECT_EQ(PrivateKeyAttribute(*s, "imported", CKA_SENSITIVE), yes);
    EXPECT_EQ(PrivateKeyAttribute(*s, "imported", CKA_EXTRACTABLE), yes);
    EXPECT_EQ(PrivateKeyAttribute(*s, "imported", CKA_TOKEN), yes);
    EXPECT_EQ(PrivateKeyAttribute(*s, "imported", CKA_LABEL), "private key");

    // The imported key signs; OpenSSL verifies with the original's public key.
    const std::string data = "signed with the imported key";
    std::string digestInfo = Sha256(data);
    asn_add_alg_to_digest(digestInfo, PKI_HASH_SHA256);
    std::string signature;
    ASSERT_TRUE(s->Sign(0, "imported", digestInfo, signature)) << ::testing::PrintToString(log.Lines());
    File("hash.bin", Sha256(data));
    File("sig.bin", signature);
    EXPECT_EQ(Openssl("pkeyutl -verify -pubin -keyform DER -inkey pub.der -in hash.bin -sigfile sig.bin "
                      "-pkeyopt digest:sha256"),
              0);

    log.Clear();
    std::string exported;
    ASSERT_TRUE(s->ExportPrivateKey("imported", exported)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(exported, pkcs8);
    for (const std::string& l : log.Lines()) EXPECT_NE(l[0], 'E') << l;
    EXPECT_LE(refusals(), 1u);

    // Not extractable: imported all the same, refused on export, nothing handed out.
    ASSERT_TRUE(s->CreatePrivKeyObject(PKI_ALG_RSA, "kept", pkcs8, false)) << ::testing::PrintToString(log.Lines());
    log.Clear();
    EXPECT_FALSE(s->ExportPrivateKey("kept", exported));
    EXPECT_TRUE(log.Has("] C_WrapKey 0x6A")) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(exported.empty());
    EXPECT_EQ(PrivateKeyAttribute(*s, "kept", CKA_EXTRACTABLE), no);
    std::string random;
    EXPECT_TRUE(s->GenerateRandom(random, 8));  // the session still serves
    EXPECT_FALSE(s->CreatePrivKeyObject(PKI_ALG_GOST3410_2001, "x", pkcs8, true));

    // A DSA key makes the same round trip.
    ASSERT_EQ(Openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.param"), 0);
    ASSERT_EQ(Openssl("genpkey -paramfile dsa.param -out dsa.pem"), 0);
    ASSERT_EQ(Openssl("pkcs8 -topk8 -nocrypt -in dsa.pem -outform DER -out dsa.p8"), 0);
    const std::string dsa = kt::readFile(dir + "/dsa.p8");
    log.Clear();
    ASSERT_TRUE(s->CreatePrivKeyObject(PKI_ALG_DSA, "dsa", dsa, true)) << ::testing::PrintToString(log.Lines());
    ASSERT_TRUE(s->ExportPrivateKey("dsa", exported)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(exported, dsa);
    EXPECT_EQ(refusals(), 0u) << ::testing::PrintToString(log.Lines());  // the refusal was the token's last
}

// The scripted module does the DES transport for real (OpenSSL's DES-CBC with
// padding), so both directions run end to end here, failures included.
class FakeKeyTransfer : public FakeSessionTest {
protected:
    void SetUp() override {
        KT_REQUIRE_PROGRAM("openssl");
        FakeSessionTest::SetUp();
        dir = kt::makeTempDir("keys");
    }
    int Openssl(const std::string& args) { return kt::shell("cd '" + dir + "' && openssl " + args + " 2>&1").status; }
    // A new OpenSSL key as PKCS#8 DER; its PEM stays in `name`.pem.
    std::string Pkcs8(const std::string& name, pki_alg_t alg) {
        const std::string pem = name + ".pem";
        if (alg == PKI_ALG_DSA) {
            EXPECT_EQ(Openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + name +
                              ".param && openssl genpkey -paramfile " + name + ".param -out " + pem),
                      0);
        } else {
            EXPECT_EQ(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + pem), 0);
        }
        EXPECT_EQ(Openssl("pkcs8 -topk8 -nocrypt -in " + pem + " -outform DER -out " + name + ".p8"), 0);
        return kt::readFile(dir + "/" + name + ".p8");
    }
    // Every object on the token, through the module's own search.
    std::vector<CK_OBJECT_HANDLE> Objects() {
        CK_FUNCTION_LIST_PTR f = session->d.functions;
        std::vector<CK_OBJECT_HANDLE> all;
        EXPECT_EQ(f->C_FindObjectsInit(session->d.session, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE batch[16];
        CK_ULONG n = 0;
        while (f->C_FindObjects(session->d.session, batch, 16, &n) == CKR_OK && n > 0) {
            all.insert(all.end(), batch, batch + n);
        }
        f->C_FindObjectsFinal(session->d.session);
        return all;
    }
    std::string Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        char buffer[256];
        CK_ATTRIBUTE a{type, buffer, sizeof buffer};
        if (session->d.functions->C_GetAttributeValue(session->d.session, object, &a, 1) != CKR_OK) return "?";
        return std::string(buffer, a.ulValueLen);
    }
    static std::string Ulong(CK_ULONG v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
    std::vector<std::string> Errors() {
        std::vector<std::string> errors;
        for (const std::string& l : log.Lines()) {
            if (l[0] == 'E') errors.push_back(l);
        }
        return errors;
    }
    // The token found afresh with `mechanisms` in its list (its objects stay),
    // and a session on it; the log holds what its finding logged.
    void NewToken(const std::vector<FakeMechanism>& mechanisms) {
        session.reset();
        PKCS11::Manager::Instance().FreeProviders();
        fake->mechanisms = mechanisms;
        log.Clear();
        PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "A");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        session = std::make_unique<PKCS11::TokenSession>(OnlyToken("Fake"), PKCS11::TokenSession::OpenLogin, nullptr,
                                                         nullptr);
        ASSERT_TRUE(session->opened);
    }
    // The lines of the log that contain `part`.
    std::vector<std::string> LinesWith(const std::string& part) {
        std::vector<std::string> found;
        for (const std::string& l : log.Lines()) {
            if (l.find(part) != std::string::npos) found.push_back(l);
        }
        return found;
    }
    // One transfer made to fail: with `inject` set, that entry answers
    // CKR_DEVICE_ERROR; the export of `id`, or the import of `key` under `id`.
    // It fails with `logged` in the log, hands out nothing and leaves the
    // token's objects as they were; `logCheck` looks at the log further. With
    // the module well again, the key under `presentId` exports as `present`.
    void ExpectTransferFails(const char* inject, bool exporting, const std::string& id, const std::string& key,
                             const char* logged, const std::string& present, const std::function<void()>& logCheck,
                             const std::string& presentId = "present") {
        const size_t objects = Objects().size();
        log.Clear();
        fake->failAt.clear();
        if (inject != nullptr) fake->failAt[inject] = CKR_DEVICE_ERROR;
        std::string exported;
        if (exporting) {
            EXPECT_FALSE(session->ExportPrivateKey(id, exported));
            EXPECT_TRUE(exported.empty());  // not even zeros of the size query's length
        } else {
            EXPECT_FALSE(session->CreatePrivKeyObject(PKI_ALG_RSA, id, key, true));
        }
        EXPECT_TRUE(log.Has(logged)) << ::testing::PrintToString(log.Lines());
        logCheck();
        EXPECT_EQ(Objects().size(), objects);
        fake->failAt.clear();
        log.Clear();
        ASSERT_TRUE(session->ExportPrivateKey(presentId, exported)) << ::testing::PrintToString(Errors());
        EXPECT_EQ(exported, present);
    }

    std::string dir;
};

TEST_F(FakeKeyTransfer, ImportedKeyExportsAsTheSamePkcs8) {
    struct Case {
        pki_alg_t alg;
        CK_KEY_TYPE keyType;
        bool extractable;
    } cases[] = {{PKI_ALG_RSA, CKK_RSA, true}, {PKI_ALG_DSA, CKK_DSA, true}, {PKI_ALG_RSA, CKK_RSA, false}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "key" + std::to_string(n++);
        SCOPED_TRACE(name);
        const std::string pkcs8 = Pkcs8(name, c.alg);
        ASSERT_FALSE(pkcs8.empty());
        const std::vector<CK_OBJECT_HANDLE> before = Objects();
        log.Clear();
        ASSERT_TRUE(session->CreatePrivKeyObject(c.alg, name, pkcs8, c.extractable))
            << ::testing::PrintToString(Errors());
        // The transport key is gone; the one new object is the private key as the template made it.
        const std::vector<CK_OBJECT_HANDLE> after = Objects();
        ASSERT_EQ(after.size(), before.size() + 1);
        const CK_OBJECT_HANDLE key = after.back();
        EXPECT_EQ(Attribute(key, CKA_CLASS), Ulong(CKO_PRIVATE_KEY));
        EXPECT_EQ(Attribute(key, CKA_KEY_TYPE), Ulong(c.keyType));
        EXPECT_EQ(Attribute(key, CKA_ID), name);
        EXPECT_EQ(Attribute(key, CKA_LABEL), "private key");
        EXPECT_EQ(Attribute(key, CKA_TOKEN), std::string(1, 1));
        EXPECT_EQ(Attribute(key, CKA_MODIFIABLE), std::string(1, 0));
        EXPECT_EQ(Attribute(key, CKA_SENSITIVE), std::string(1, 1));
        EXPECT_EQ(Attribute(key, CKA_EXTRACTABLE), std::string(1, c.extractable ? 1 : 0));

        std::string exported;
        const bool ok = session->ExportPrivateKey(name, exported);
        EXPECT_EQ(Objects().size(), after.size());
        if (!c.extractable) {
            // The module refuses to wrap it.
            EXPECT_FALSE(ok);
            EXPECT_TRUE(log.Has("] C_WrapKey 0x6A"));
            continue;
        }
        ASSERT_TRUE(ok) << ::testing::PrintToString(Errors());
        EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
        // Exactly the key: the decryption's size query only bounded it.
        EXPECT_EQ(exported, pkcs8);
        // OpenSSL reads the exported bytes as the key it made.
        kt::writeFile(dir + "/" + name + ".out", exported);
        ASSERT_EQ(Openssl("pkey -inform DER -in " + name + ".out -pubout -out " + name + ".out.pub"), 0);
        ASSERT_EQ(Openssl("pkey -in " + name + ".pem -pubout -out " + name + ".pub"), 0);
        EXPECT_EQ(kt::readFile(dir + "/" + name + ".out.pub"), kt::readFile(dir + "/" + name + ".pub"));
    }
}

// Whatever step fails, the transport key is destroyed, nothing else is left on
// the token, and no operation stays open to block the next transfer.
TEST_F(FakeKeyTransfer, FailedStepsLeaveNothingBehind) {
    const std::string rsa = Pkcs8("rsa", PKI_ALG_RSA);
    const std::string dsa = Pkcs8("dsa", PKI_ALG_DSA);
    ASSERT_TRUE(session->CreatePrivKeyObject(PKI_ALG_RSA, "present", rsa, true));
    struct Case {
        const char* inject;  // the entry made to fail with CKR_DEVICE_ERROR, or none
        bool exporting;
        const std::string* key;
        const char* logged;
    } cases[] = {
        {"C_GenerateKey", false, &rsa, "] C_GenerateKey 0x30"},
        {"C_EncryptInit", false, &rsa, "] C_EncryptInit 0x30"},
        {"C_Encrypt", false, &rsa, "] C_Encrypt 0x30"},
        {"C_UnwrapKey", false, &rsa, "] C_UnwrapKey 0x30"},
        {"C_GenerateKey", true, &rsa, "] C_GenerateKey 0x30"},
        {"C_WrapKey", true, &rsa, "] C_WrapKey 0x30"},
        {"C_DecryptInit", true, &rsa, "] C_DecryptInit 0x30"},
        {"C_Decrypt", true, &rsa, "] C_Decrypt 0x30"},
        // The module's own refusals: a DSA key said to be RSA, and bytes that are no key.
        {nullptr, false, &dsa, "] C_UnwrapKey 0xD1"},
        {nullptr, false, nullptr, "] C_UnwrapKey 0x110"},
    };
    const std::string junk = "not a private key";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.inject ? c.inject : "module") + (c.exporting ? " export" : " import"));
        ExpectTransferFails(c.inject, c.exporting, c.exporting ? "present" : "failed", c.key ? *c.key : junk, c.logged,
                            rsa,
                            [&] { EXPECT_FALSE(log.Has("C_DestroyObject")) << ::testing::PrintToString(log.Lines()); });
    }
    // A transport key the module will not destroy is logged; the transfer itself still succeeded.
    fake->destroyResult = CKR_DEVICE_ERROR;
    log.Clear();
    std::string exported;
    EXPECT_TRUE(session->ExportPrivateKey("present", exported));
    EXPECT_TRUE(log.Has("] C_DestroyObject 0x30"));
    fake->destroyResult = CKR_OK;
}

TEST_F(FakeKeyTransfer, RefusedBeforeTheModuleIsAsked) {
    const std::string rsa = Pkcs8("rsa", PKI_ALG_RSA);
    const size_t objects = Objects().size();
    // GOST keys in clear, other algorithms and the GOST vendor variant have no way onto the token here.
    for (pki_alg_t alg :
         {pki_alg_t(PKI_ALG_GOST3410_2001), pki_alg_t(PKI_ALG_GOST3410_2012_256), pki_alg_t(PKI_ALG_GOST3410_2012_512),
          pki_alg_t(0x200010E), pki_alg_t(PKI_ALG_RSASSA_PSS), pki_alg_t(0)}) {
        SCOPED_TRACE(alg);
        log.Clear();
        fake->failAt["C_GenerateKey"] = CKR_DEVICE_ERROR;  // would show in the log had the module been asked
        EXPECT_FALSE(session->CreatePrivKeyObject(alg, "x", rsa, true));
        EXPECT_EQ(log.Lines().size(), 1u) << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.Has("] CreatePrivKeyObject: unsupported algorithm 0x70"));
    }
    // A key that is not there: false, and a search that found nothing is not logged.
    fake->failAt.clear();
    log.Clear();
    std::string exported;
    EXPECT_FALSE(session->ExportPrivateKey("absent", exported));
    EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(Objects().size(), objects);
}

// The mechanism lists of the transports: DES, AES CBC with padding, AES key
// wrap with padding (over AES blocks), each with the functions both ways.
const CK_FLAGS kCipherAll = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
const std::vector<FakeMechanism> kDesList = {{CKM_DES_KEY_GEN, CKF_GENERATE, 8, 8},
                                             {CKM_DES_CBC_PAD, kCipherAll, 8, 8}};
const std::vector<FakeMechanism> kAesCbcList = {{CKM_AES_KEY_GEN, CKF_GENERATE, 16, 32},
                                                {CKM_AES_CBC_PAD, kCipherAll, 16, 32}};
const std::vector<FakeMechanism> kAesKeyWrapList = {{CKM_AES_KEY_GEN, CKF_GENERATE, 16, 32},
                                                    {CKM_AES_ECB, CKF_ENCRYPT | CKF_DECRYPT, 16, 32},
                                                    {CKM_AES_KEY_WRAP_PAD, CKF_WRAP | CKF_UNWRAP, 16, 32}};
// SoftHSM2 2.6.1's own list and flags: DES and AES CBC with padding are
// ciphers to it (DES also wraps), only AES key wrap unwraps.
const std::vector<FakeMechanism> kSoftHsmList = {{CKM_DES_KEY_GEN, CKF_GENERATE, 0, 0},
                                                 {CKM_DES_CBC_PAD, CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP, 0, 0},
                                                 {CKM_AES_KEY_GEN, CKF_GENERATE, 16, 32},
                                                 {CKM_AES_CBC_PAD, CKF_ENCRYPT | CKF_DECRYPT, 16, 32},
                                                 {CKM_AES_ECB, CKF_ENCRYPT | CKF_DECRYPT, 16, 32},
                                                 {CKM_AES_KEY_WRAP_PAD, CKF_WRAP | CKF_UNWRAP, 1, 0x80000000},
                                                 {CKM_SHA256_RSA_PKCS, CKF_SIGN | CKF_VERIFY, 512, 16384}};

std::vector<FakeMechanism> Joined(std::initializer_list<std::vector<FakeMechanism>> lists) {
    std::vector<FakeMechanism> all;
    for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
    return all;
}

// The transport of each direction is chosen once, from the list the token
// gives when it is found, and said in one line: DES wherever the token offers
// it, else AES CBC with padding, else AES key wrap. A transport the token then
// refuses is left behind for good, said once: the next transfer goes straight
// to the next. The same key arrives and leaves either way.
TEST_F(FakeKeyTransfer, TransportIsChosenOncePerTokenFromItsList) {
    using Used = std::set<CK_MECHANISM_TYPE>;
    const Used des = {CKM_DES_KEY_GEN, CKM_DES_CBC_PAD};
    const Used cbc = {CKM_AES_KEY_GEN, CKM_AES_CBC_PAD};
    const Used wrap = {CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_KEY_WRAP_PAD};
    const std::string desName = "single DES (CKM_DES_CBC_PAD)";
    const std::string cbcName = "AES CBC with padding (CKM_AES_CBC_PAD)";
    const std::string wrapName = "AES key wrap with padding (CKM_AES_KEY_WRAP_PAD)";
    struct Direction {
        Used first, then;  // the mechanisms of the first transfer and of the next one
        std::string note;  // the one line of the first transfer that says the token refused a transport
    };
    struct Case {
        const char* name;
        std::vector<FakeMechanism> mechanisms;
        std::map<std::string, CK_MECHANISM_TYPE> refused;
        std::string chosen;  // in the line said when the token is found
        Direction import, exported;
    } cases[] = {
        {"a token that lists nothing",
         {},
         {},
         "import under " + desName + ", export under " + desName + " (the token lists no mechanisms",
         {des, des, ""},
         {des, des, ""}},
        {"DES beside both AES transports",
         Joined({kAesKeyWrapList, kAesCbcList, kDesList}),
         {},
         "import under " + desName + ", export under " + desName,
         {des, des, ""},
         {des, des, ""}},
        {"DES alone",
         kDesList,
         {},
         "import under " + desName + ", export under " + desName,
         {des, des, ""},
         {des, des, ""}},
        {"both AES transports",
         Joined({kAesKeyWrapList, kAesCbcList}),
         {},
         "import under " + cbcName + ", export under " + cbcName,
         {cbc, cbc, ""},
         {cbc, cbc, ""}},
        {"AES key wrap alone",
         kAesKeyWrapList,
         {},
         "import under " + wrapName + ", export under " + wrapName,
         {wrap, wrap, ""},
         {wrap, wrap, ""}},
        {"DES without unwrapping",
         Joined({kAesKeyWrapList,
                 {{CKM_DES_KEY_GEN, CKF_GENERATE, 8, 8}, {CKM_DES_CBC_PAD, kCipherAll & ~CKF_UNWRAP, 8, 8}}}),
         {},
         "import under " + wrapName + ", export under " + desName,
         {wrap, wrap, ""},
         {des, des, ""}},
        {"SoftHSM2's list, its single DES refused",
         kSoftHsmList,
         {{"C_WrapKey", CKM_DES_CBC_PAD}},
         "import under " + wrapName + ", export under " + desName,
         {wrap, wrap, ""},
         {{CKM_DES_KEY_GEN, CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_KEY_WRAP_PAD},
          wrap,
          "the token refused " + desName + " for the export; " + wrapName + " from now on"}},
        {"a token that lists nothing and refuses DES keys",
         {},
         {{"C_GenerateKey", CKM_DES_KEY_GEN}},
         "import under " + desName,
         {cbc, cbc, "the token refused " + desName + " for the import; " + cbcName + " from now on"},
         {cbc, cbc, "the token refused " + desName + " for the export; " + cbcName + " from now on"}},
        {"DES refused as encryption and wrapping",
         Joined({kAesKeyWrapList, kDesList}),
         {{"C_EncryptInit", CKM_DES_CBC_PAD}, {"C_WrapKey", CKM_DES_CBC_PAD}},
         "import under " + desName + ", export under " + desName,
         {{CKM_DES_KEY_GEN, CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_KEY_WRAP_PAD},
          wrap,
          "the token refused " + desName + " for the import; " + wrapName + " from now on"},
         {{CKM_DES_KEY_GEN, CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_KEY_WRAP_PAD},
          wrap,
          "the token refused " + desName + " for the export; " + wrapName + " from now on"}},
        {"a token that lists nothing and refuses DES as unwrapping and decryption",
         {},
         {{"C_UnwrapKey", CKM_DES_CBC_PAD}, {"C_DecryptInit", CKM_DES_CBC_PAD}},
         "import under " + desName,
         {{CKM_DES_KEY_GEN, CKM_DES_CBC_PAD, CKM_AES_KEY_GEN, CKM_AES_CBC_PAD},
          cbc,
          "the token refused " + desName + " for the import; " + cbcName + " from now on"},
         {{CKM_DES_KEY_GEN, CKM_DES_CBC_PAD, CKM_AES_KEY_GEN, CKM_AES_CBC_PAD},
          cbc,
          "the token refused " + desName + " for the export; " + cbcName + " from now on"}},
        {"AES CBC refused as unwrapping and decryption",
         Joined({kAesCbcList, kAesKeyWrapList}),
         {{"C_UnwrapKey", CKM_AES_CBC_PAD}, {"C_DecryptInit", CKM_AES_CBC_PAD}},
         "import under " + cbcName + ", export under " + cbcName,
         {{CKM_AES_KEY_GEN, CKM_AES_CBC_PAD, CKM_AES_ECB, CKM_AES_KEY_WRAP_PAD},
          wrap,
          "the token refused " + cbcName + " for the import; " + wrapName + " from now on"},
         {{CKM_AES_KEY_GEN, CKM_AES_CBC_PAD, CKM_AES_ECB, CKM_AES_KEY_WRAP_PAD},
          wrap,
          "the token refused " + cbcName + " for the export; " + wrapName + " from now on"}},
    };
    const std::string pkcs8 = Pkcs8("rsa", PKI_ALG_RSA);
    ASSERT_FALSE(pkcs8.empty());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewToken(c.mechanisms);
        fake->refuseMechanismAt = c.refused;
        const std::vector<std::string> chosen = LinesWith("Private key transport: import under");
        ASSERT_EQ(chosen.size(), 1u) << ::testing::PrintToString(log.Lines());
        EXPECT_NE(chosen[0].find(c.chosen), std::string::npos) << chosen[0];
        EXPECT_NE(chosen[0].find(", token: Fake / 0042"), std::string::npos) << chosen[0];
        const unsigned listCalls = fake->mechanismListCalls;
        const std::string id = "key" + std::to_string(n++);
        for (bool exporting : {false, true}) {
            const Direction& want = exporting ? c.exported : c.import;
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(std::string(exporting ? "export " : "import ") + std::to_string(round));
                const size_t objects = Objects().size();
                log.Clear();
                fake->keyMechanisms.clear();
                std::string exported;
                if (exporting) {
                    ASSERT_TRUE(session->ExportPrivateKey(id, exported)) << ::testing::PrintToString(log.Lines());
                    EXPECT_EQ(exported, pkcs8);
                } else {
                    const std::string each = id + "/" + std::to_string(round);
                    ASSERT_TRUE(session->CreatePrivKeyObject(PKI_ALG_RSA, round == 0 ? id : each, pkcs8, true))
                        << ::testing::PrintToString(log.Lines());
                }
                // Only the private key stays: every transport key is gone.
                EXPECT_EQ(Objects().size(), objects + (exporting ? 0 : 1));
                EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
                const Used used(fake->keyMechanisms.begin(), fake->keyMechanisms.end());
                EXPECT_EQ(used, round == 0 ? want.first : want.then);
                const std::vector<std::string> notes = LinesWith("Private key transport: the token refused");
                const bool noted = round == 0 && !want.note.empty();
                ASSERT_EQ(notes.size(), noted ? 1u : 0u) << ::testing::PrintToString(log.Lines());
                if (noted) {
                    EXPECT_NE(notes[0].find(want.note), std::string::npos) << notes[0];
                }
            }
        }
        // The list was read when the token was found, not for each transfer.
        EXPECT_EQ(fake->mechanismListCalls, listCalls);
    }
}

// A token whose list offers no transport (the system's own GOST module lists
// only its GOST mechanisms) keeps single DES alone: its refusal is the
// transfer's failure, logged, and no AES key is tried.
TEST_F(FakeKeyTransfer, NoTransportOfferedKeepsDesAlone) {
    NewToken({{CKM_GOSTR3410, CKF_SIGN | CKF_VERIFY, 512, 512}, {CKM_GOSTR3411, CKF_DIGEST, 0, 0}});
    EXPECT_EQ(LinesWith("Private key transport: import under single DES (CKM_DES_CBC_PAD), export under single DES "
                        "(CKM_DES_CBC_PAD), token: Fake / 0042")
                  .size(),
              1u)
        << ::testing::PrintToString(log.Lines());
    const std::string rsa = Pkcs8("rsa", PKI_ALG_RSA);
    ASSERT_TRUE(session->CreatePrivKeyObject(PKI_ALG_RSA, "present", rsa, true));
    fake->refuseMechanismAt = {{"C_GenerateKey", CKM_DES_KEY_GEN}};
    for (bool exporting : {false, true}) {
        SCOPED_TRACE(exporting ? "export" : "import");
        const size_t objects = Objects().size();
        log.Clear();
        fake->keyMechanisms.clear();
        std::string exported;
        if (exporting) {
            EXPECT_FALSE(session->ExportPrivateKey("present", exported));
            EXPECT_TRUE(exported.empty());
        } else {
            EXPECT_FALSE(session->CreatePrivKeyObject(PKI_ALG_RSA, "refused", rsa, true));
        }
        EXPECT_TRUE(log.Has("] C_GenerateKey 0x70")) << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(LinesWith("Private key transport").empty()) << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(fake->keyMechanisms.empty());
        EXPECT_EQ(Objects().size(), objects);
    }
}

// Under AES, too, a failing step is logged, fails the transfer and leaves
// nothing behind; a key made not extractable is refused its export.
TEST_F(FakeKeyTransfer, AesTransportFailuresLeaveNothingBehind) {
    struct Transport {
        const char* name;
        std::vector<FakeMechanism> mechanisms;
        const char* emptyKey;  // what an empty key gives
    } transports[] = {{"key wrap", kAesKeyWrapList, "] AES key wrap: empty key 0x21"},
                      // PKCS#7 padding alone, which the token finds is no private key
                      {"CBC", kAesCbcList, "] C_UnwrapKey 0x110"}};
    const std::string rsa = Pkcs8("rsa", PKI_ALG_RSA);
    int n = 0;
    for (const Transport& transport : transports) {
        SCOPED_TRACE(transport.name);
        NewToken(transport.mechanisms);
        const std::string present = "present" + std::to_string(n), kept = "kept" + std::to_string(n++);
        ASSERT_TRUE(session->CreatePrivKeyObject(PKI_ALG_RSA, present, rsa, true));
        ASSERT_TRUE(session->CreatePrivKeyObject(PKI_ALG_RSA, kept, rsa, false));
        struct Case {
            const char* inject;  // made to fail with CKR_DEVICE_ERROR, or none
            bool exporting;
            std::string id;
            const char* logged;
        } cases[] = {
            {"C_GenerateKey", false, "failed", "] C_GenerateKey 0x30"},
            {"C_EncryptInit", false, "failed", "] C_EncryptInit 0x30"},
            {"C_Encrypt", false, "failed", "] C_Encrypt 0x30"},
            {"C_UnwrapKey", false, "failed", "] C_UnwrapKey 0x30"},
            {"C_GenerateKey", true, present, "] C_GenerateKey 0x30"},
            {"C_WrapKey", true, present, "] C_WrapKey 0x30"},
            {"C_DecryptInit", true, present, "] C_DecryptInit 0x30"},
            {"C_Decrypt", true, present, "] C_Decrypt 0x30"},
            {nullptr, true, kept, "] C_WrapKey 0x6A"},
            {nullptr, false, "", transport.emptyKey},  // no key given at all
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.inject ? c.inject : c.id.c_str()) + (c.exporting ? " export" : " import"));
            const bool empty = c.id.empty();
            ExpectTransferFails(
                c.inject, c.exporting, empty ? "empty" : c.id, empty ? "" : rsa, c.logged, rsa,
                [&] { EXPECT_EQ(Errors().size(), 1u) << ::testing::PrintToString(Errors()); }, present);
        }
    }
}

}  // namespace
