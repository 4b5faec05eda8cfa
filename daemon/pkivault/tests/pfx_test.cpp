// PKCS#12 files with GOST-encrypted keys, read without decrypting a key. The
// files are built here bag by bag with libcrypto (shrouded keys under
// 1.2.840.113549.1.12.1.80), the key-encryption key is derived on the
// scripted token, and the GOST engine's GOST R 34.11-94 is the oracle.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/pkcs12.h>

#include "pfx_builder.h"
#include "pki_fixture.h"
#include "pkivault/cert_pfx.h"
#include "store_fixture.h"

using namespace tokenhub_test;

using namespace pkt;

namespace {

// GOST R 34.11-94 with the CryptoPro parameters, from the GOST engine.
class Gost94 {
public:
    static Gost94& Instance() {
        static Gost94 oracle;
        return oracle;
    }
    // Null after any of three failures: no engine, an engine that does not start, or an engine
    // without this digest. Digest passes md_ on unchecked, so test for readiness first, as SetUp
    // does.
    bool Ready() const { return md_ != nullptr; }
    std::string Digest(const std::string& data) const {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, md_, engine_);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        // The buffer has room for the largest digest, so the result is cut to the length reported
        // here.
        EVP_DigestFinal_ex(ctx, out, &length);
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(out), length);
    }
    // The key-encryption key: H1 = H(password16 || salt || 00 01), Hi = H(Hi-1 || salt || i).
    std::string Kek(const std::string& password, const std::string& salt, int iterations) const {
        std::string p16;
        // Each byte gets a zero byte after it, which is UTF-16LE for ASCII text: "pw" becomes 70
        // 00 77 00. No terminator is added, and a password outside ASCII would need a real
        // conversion.
        for (char c : password) p16 += std::string(1, c) + '\0';
        // The length 2 is given because the literal starts with a zero byte; without it the string
        // would be empty and the counter missing from the input.
        std::string h = Digest(p16 + salt + std::string("\0\1", 2));
        // The counter is two bytes, high byte first, so only its low 16 bits count: round 258
        // appends 01 02, round 65536 appends 00 00 and round 65537 appends 00 01 again. With
        // iterations of 1, 0 or -1 the loop does not run and the result is H1.
        for (int i = 2; i <= iterations; ++i) h = Digest(h + salt + char((i >> 8) & 0xFF) + char(i & 0xFF));
        return h;
    }

private:
    Gost94() {
        engine_ = ENGINE_by_id("gost");
        if (engine_ == nullptr || !ENGINE_init(engine_)) return;
        md_ = ENGINE_get_digest(engine_, NID_id_GostR3411_94);
    }
    ENGINE* engine_ = nullptr;
    const EVP_MD* md_ = nullptr;
};

struct ReadResult {
    int status = -1;
    // Owned here: the destructor closes both parts of each entry, so a ReadResult must not be
    // copied, or the same handles would be closed twice.
    std::vector<PBEPrivKeyHandle> handles;
    std::vector<std::string> subjects;  // of the plain certificates, in order

    // Runs also when an ASSERT leaves the test early, so the handles are released on that path
    // too.
    ~ReadResult() {
        for (PBEPrivKeyHandle& h : handles) {
            CertEngine_CloseCertHandle(h.cert);
            CertEngine_ClosePrivKeyHandlePBE(h.pbe_key);
        }
    }
    // Gives the subject of an untouched CertInfo when the key has no certificate. The index is not
    // checked, so tests assert the number of handles first.
    std::string HandleSubject(size_t i) const {
        CertInfo info;
        if (handles[i].cert != nullptr) {
            EXPECT_TRUE(CertEngine_GetCertInfo(handles[i].cert, info));
        }
        return info.subject;
    }
};

// Reads with or without token-derived keys.
void Read(const std::string& data, const char* password, bool withHandles, ReadResult& r) {
    std::vector<void*> certs;
    // The null pointer is how a caller declines key handles; an empty vector asks for them.
    r.status = CertEngine_ReadP12CertData_XXX(data, password, withHandles ? &r.handles : nullptr, certs);
    for (void* h : certs) {
        CertInfo info;
        EXPECT_TRUE(CertEngine_GetCertInfo(h, info));
        r.subjects.push_back(info.subject);
        // The certificates in this list belong to the caller. Each is closed once its subject has
        // been copied, while those paired with a key stay open in r.handles.
        CertEngine_CloseCertHandle(h);
    }
}

// Two scripted tokens, A then B, that compute GOST R 34.11-94 without login.
class GostPfx : public pkt::EngineTest {
protected:
    void SetUp() override {
        pkt::EngineTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked again
        // before going on.
        if (IsSkipped()) return;
        if (!Gost94::Instance().Ready()) GTEST_SKIP() << "needs the GOST engine as oracle";
        ResetEtc();
        // The manager is given a pointer to a member of the fixture. TearDown takes it back before
        // the member is destroyed.
        PKCS11::Manager::SetDefaultLogger(&log);
        a = FreshFake(FAKE_MODULE_A);
        b = FreshFake(FAKE_MODULE_B);
        ASSERT_TRUE(a != nullptr && b != nullptr);
        for (FakeControl* f : {a, b}) f->mechanisms = {{CKM_GOSTR3411, CKF_DIGEST, 0, 0}};
        b->label = "FakeB";
        b->manufacturer = "Other Maker";  // one maker may be loaded once
        leaf = pki.SelfSigned("leaf", "/CN=Gost Leaf");
        ca = pki.SelfSigned("ca", "/CN=Gost CA");
    }
    void TearDown() override {
        PKCS11::Manager::Instance().FreeProviders();
        PKCS11::Manager::SetDefaultLogger(nullptr);
    }
    void LoadTokens(bool withB = true) {
        PKCS11::ProviderInfo pa = Prov(FAKE_MODULE_A, "A");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(pa, false));
        if (!withB) return;
        PKCS11::ProviderInfo pb = Prov(FAKE_MODULE_B, "B");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(pb, false)) << ::testing::PrintToString(log.Lines());
    }
    // The shared local key id "key-1" pairs the key with the leaf; the CA has no id and so stays a
    // plain certificate. The password "pw" and the 3 iterations that the tests expect are not set
    // here, so they rest on the builder's defaults.
    PfxLayout OneKey() {
        PfxLayout layout;
        layout.keys.push_back(ShroudedKey());
        layout.keys[0].localKeyId = "key-1";
        layout.certs = {{ca, "", "ca"}, {leaf, "key-1", "leaf"}};
        return layout;
    }

    RecordingLogger log;
    FakeControl* a = nullptr;
    FakeControl* b = nullptr;
    pkt::Pki pki;
    std::string leaf, ca;
};

TEST_F(GostPfx, KeyStaysEncryptedWithTheDerivedKeyAndIv) {
    LoadTokens(false);
    const PfxLayout layout = OneKey();
    ReadResult r;
    Read(BuildPfx(layout), "pw", true, r);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.handles.size(), 1u);
    EXPECT_EQ(r.HandleSubject(0), "CN=Gost Leaf");
    const PKCS12_PBE_key_iv_t& key = *r.handles[0].pbe_key;
    EXPECT_EQ(key.alg, 0x2090003u);
    // The encrypted key comes out byte for byte as it was put in the file.
    EXPECT_EQ(key.enc_data, layout.keys[0].encrypted);
    EXPECT_EQ(key.key, Gost94::Instance().Kek("pw", layout.keys[0].salt, 3));
    // The IV is the first 8 bytes of the salt, so a usable salt has at least 8.
    EXPECT_EQ(key.iv, layout.keys[0].salt.substr(0, 8));
    // The leaf has moved to the key's handle, and only the unpaired CA is left in the plain list.
    EXPECT_EQ(r.subjects, std::vector<std::string>{"CN=Gost CA"});
    // One token digest for each iteration: H1, H2 and H3.
    EXPECT_EQ(a->digestCalls, 3u);
}

TEST_F(GostPfx, WithoutHandlesNoTokenIsTouched) {
    LoadTokens(false);
    ReadResult r;
    Read(BuildPfx(OneKey()), "pw", false, r);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.handles.empty());
    // With no handles to attach to, the leaf stays in the plain list, after the CA as in the file.
    EXPECT_EQ(r.subjects, (std::vector<std::string>{"CN=Gost CA", "CN=Gost Leaf"}));
    EXPECT_EQ(a->digestCalls, 0u);
}

TEST_F(GostPfx, IterationCounts) {
    LoadTokens(false);
    struct {
        int written;  // < 0: absent
        // An absent count and a count of 0 both work as 1. At 65537 the rounds still number 65537,
        // although the counter bytes have wrapped.
        unsigned digests;
    } cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {65537, 65537}};
    for (const auto& c : cases) {
        PfxLayout layout = OneKey();
        layout.keys[0].iterations = c.written;
        // The count runs on across reads, so it starts afresh for each case.
        a->digestCalls = 0;
        ReadResult r;
        Read(BuildPfx(layout), "pw", true, r);
        ASSERT_EQ(r.handles.size(), 1u) << c.written;
        EXPECT_EQ(a->digestCalls, c.digests) << c.written;
        // Past 65535 the counter in each digest input wraps at 16 bits.
        EXPECT_EQ(r.handles[0].pbe_key->key, Gost94::Instance().Kek("pw", layout.keys[0].salt, c.written)) << c.written;
    }
}

TEST_F(GostPfx, KeysThatCannotBePreparedLeaveTheirCertificatePlain) {
    struct {
        const char* name;
        bool shortSalt;
        bool gostDigest;
    } cases[] = {{"salt of 7 bytes", true, true}, {"no token with the digest", false, false}};
    for (const auto& c : cases) {
        a->mechanisms.clear();
        if (c.gostDigest) a->mechanisms = {{CKM_GOSTR3411, CKF_DIGEST, 0, 0}};
        // The provider is loaded again so that the manager meets the token with this case's
        // mechanisms.
        PKCS11::Manager::Instance().FreeProviders();
        LoadTokens(false);
        PfxLayout layout = OneKey();
        // Seven bytes are one short of the 8 that the IV takes from the salt.
        if (c.shortSalt) layout.keys[0].salt = "1234567";
        ReadResult r;
        Read(BuildPfx(layout), "pw", true, r);
        // A key that cannot be prepared is dropped without failing the read: both certificates
        // come back plain, the leaf included.
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_TRUE(r.handles.empty()) << c.name;
        EXPECT_EQ(r.subjects.size(), 2u) << c.name;
    }
}

TEST_F(GostPfx, AFailingTokenHandsTheDerivationToTheNext) {
    LoadTokens(true);
    // Set after loading, so that only the derivation meets the error.
    a->failAt["C_Digest"] = CKR_DEVICE_ERROR;
    const PfxLayout layout = OneKey();
    ReadResult r;
    Read(BuildPfx(layout), "pw", true, r);
    ASSERT_EQ(r.handles.size(), 1u);
    EXPECT_EQ(r.handles[0].pbe_key->key, Gost94::Instance().Kek("pw", layout.keys[0].salt, 3));
    // B does all three rounds itself, from H1 on; nothing is carried over from A.
    EXPECT_EQ(b->digestCalls, 3u);
}

TEST_F(GostPfx, TwoKeysForOneCertificate) {
    LoadTokens(false);
    PfxLayout layout = OneKey();
    // The copy keeps the local key id, so both keys claim the leaf. Only the first gets it; the
    // second is still returned, with a null certificate.
    layout.keys.push_back(layout.keys[0]);
    layout.keys[1].encrypted = "second";
    ReadResult r;
    Read(BuildPfx(layout), "pw", true, r);
    ASSERT_EQ(r.handles.size(), 2u);
    EXPECT_NE(r.handles[0].cert, nullptr);
    EXPECT_EQ(r.handles[0].pbe_key->enc_data, layout.keys[0].encrypted);
    EXPECT_EQ(r.handles[1].cert, nullptr);
    EXPECT_EQ(r.handles[1].pbe_key->enc_data, "second");
}

TEST_F(GostPfx, PasswordsAndRefusedFiles) {
    LoadTokens(false);
    PfxLayout absent = OneKey();
    absent.password = nullptr;
    PfxLayout otherScheme = OneKey();
    otherScheme.keys[0].scheme = "1.2.840.113549.1.5.13";  // PBES2
    PfxLayout badParams = OneKey();
    badParams.keys[0].sequenceParams = false;
    PfxLayout plainKey;
    plainKey.certs = {{leaf, "key-1", ""}};
    // Uses the key file that SelfSigned("leaf") left in the directory during SetUp.
    plainKey.plainKey = pki.Run("openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform DER");
    plainKey.certsEncrypted = false;
    struct {
        const char* name;
        std::string data;
        const char* password;
        // As the cases show, 0 is a file that was read, 2 a password that does not match and 1 a
        // file that is refused. A key under another scheme refuses the whole file, certificates
        // included, unlike a key that merely cannot be prepared.
        int status;
        size_t handles, certs;
    } cases[] = {
        {"right password", BuildPfx(OneKey()), "pw", 0, 1, 1},
        {"wrong password", BuildPfx(OneKey()), "wrong", 2, 0, 0},
        {"MAC over no password, empty given", BuildPfx(absent), "", 0, 1, 1},
        {"MAC over no password, null given", BuildPfx(absent), nullptr, 0, 1, 1},
        {"key under another scheme", BuildPfx(otherScheme), "pw", 1, 0, 0},
        {"scheme parameters not a sequence", BuildPfx(badParams), "pw", 1, 0, 0},
        {"a plain key is not imported", BuildPfx(plainKey), "pw", 0, 0, 1},
        {"not a PKCS#12 file", "junk", "pw", 1, 0, 0},
    };
    for (const auto& c : cases) {
        ReadResult r;
        Read(c.data, c.password, true, r);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.handles.size(), c.handles) << c.name;
        EXPECT_EQ(r.subjects.size(), c.certs) << c.name;
    }
}

TEST_F(GostPfx, FileOfTheGostEngineWithItsOwnSchemeIsRefused) {
    // This asks the openssl program, which makes the file; the check in SetUp covers only the
    // engine inside this process.
    if (!pkt::HaveGostEngine()) GTEST_SKIP() << "needs the GOST engine";
    LoadTokens(false);
    pkt::Pki::Options o;
    o.keyType = "gost2001";
    o.ext = pkt::Pki::EndEntityExt();
    pki.Cert("g", "/CN=Gost Engine", o);
    pki.Run(
        "openssl pkcs12 -export -engine gost -in g.pem -inkey g.key -keypbe gost89 -certpbe AES-256-CBC "
        "-macalg sha256 -passout pass:pw -out g.p12");
    ReadResult r;
    Read(kt::readFile(pki.path("g.p12")), "pw", true, r);
    // The password is right, so the answer is 1 for a refused file and not 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.subjects.empty());
}

}  // namespace
