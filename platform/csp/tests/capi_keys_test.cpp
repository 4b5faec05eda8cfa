// Container keys, PINs, signatures (with the engine as the other side, after
// the byte reversal), VKO agreement, and the export and import of keys.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>
#include <openssl/x509.h>

#include <functional>

#include "capi_fixture.h"
#include "csp/blobs.h"
#include "csp/gost89.h"
#include "kt/support.h"

using namespace csptest;

namespace {

Bytes Random(size_t n) {
    Bytes b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&b[0]), int(n));
    return b;
}

void PresentPin(HCRYPTPROV h, const char* pin) {
    ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
}

// The signature of a digest through a hash object holding the value.
Bytes SignDigest(HCRYPTPROV h, ALG_ID alg, const Bytes& digest, DWORD spec, DWORD* error = nullptr) {
    Hash hash;
    EXPECT_TRUE(CryptCreateHash(h, alg, 0, 0, &hash.h));
    EXPECT_TRUE(CryptSetHashParam(hash.h, HP_HASHVAL, B(digest), 0));
    DWORD n = 0;
    if (!CryptSignHashA(hash.h, spec, nullptr, 0, nullptr, &n) || n == 0) {
        if (error != nullptr) *error = GetLastError();
        return {};
    }
    Bytes sig(n, '\0');
    if (!CryptSignHashA(hash.h, spec, nullptr, 0, B(sig), &n)) {
        if (error != nullptr) *error = GetLastError();
        return {};
    }
    if (error != nullptr) *error = 0;
    return sig.substr(0, n);
}

DWORD VerifyDigest(HCRYPTPROV h, ALG_ID alg, const Bytes& digest, const Bytes& sig, HCRYPTKEY pub) {
    Hash hash;
    EXPECT_TRUE(CryptCreateHash(h, alg, 0, 0, &hash.h));
    EXPECT_TRUE(CryptSetHashParam(hash.h, HP_HASHVAL, B(digest), 0));
    return CryptVerifySignatureA(hash.h, B(sig), DWORD(sig.size()), pub, nullptr, 0) ? 0 : GetLastError();
}

// The raw x || y of a PUBLICKEYBLOB.
Bytes RawPublic(const Bytes& blob) {
    csp_public_blob_t parsed;
    EXPECT_EQ(csp_public_blob_parse(B(blob), blob.size(), &parsed), 0);
    return Bytes(reinterpret_cast<const char*>(parsed.key), parsed.key_length);
}

// A generator that refuses the 8-byte draws of IVs and serves every other
// draw from OpenSSL's private generator (called directly: OpenSSL's own
// method would come back to this one).
int RefuseIvs(unsigned char* out, int n) {
    if (n == 8) return 0;
    return EVP_RAND_generate(RAND_get0_private(nullptr), out, size_t(n), 0, 0, nullptr, 0);
}
int GeneratorReady() { return 1; }
const RAND_METHOD kRefuseIvs = {nullptr, RefuseIvs, nullptr, nullptr, RefuseIvs, GeneratorReady};

// Installs that generator for its lifetime.
struct IvsRefused {
    const RAND_METHOD* was = RAND_get_rand_method();
    IvsRefused() { RAND_set_rand_method(&kRefuseIvs); }
    ~IvsRefused() { RAND_set_rand_method(was); }
};

std::string ContainerFile(const std::string& name) {
    const struct passwd* pw = getpwuid(geteuid());
    return pw == nullptr ? std::string()
                         : kt::readFile(csptestbed::Root() + "readers/HDIMAGE/users/" + pw->pw_name + "/" + name +
                                        "/container.txt");
}

struct TypeCase {
    DWORD type;
    ALG_ID hash;
    const char* engineAlg;
    const char* engineSet;  // the engine's name of the exchange parameters
    size_t size;
};
const TypeCase kTypes[] = {
    {PROV_GOST_2001_DH, CALG_GR3411, "gost2001", "XA", 32},
    {PROV_GOST_2012_256, CALG_GR3411_2012_256, "gost2012_256", "XA", 32},
    {PROV_GOST_2012_512, CALG_GR3411_2012_512, "gost2012_512", "A", 64},
};

}  // namespace

class CapiKeysTest : public CapiTest {};

TEST_F(CapiKeysTest, SignaturesInteroperateWithTheEngineAfterReversal) {
    CSP_REQUIRE_GOST_ENGINE();
    GostOracle& o = GostOracle::Instance();
    for (const TypeCase& t : kTypes) {
        SCOPED_TRACE(t.type);
        const std::string name = "sig" + std::to_string(t.type);
        Prov c(Open(name, CRYPT_NEWKEYSET, t.type));
        ASSERT_NE(c.h, 0u);
        Key k;
        ASSERT_TRUE(CryptGenKey(c.h, AT_KEYEXCHANGE, 0, &k.h)) << std::hex << GetLastError();
        const Bytes blob = Export(k.h, 0, PUBLICKEYBLOB);
        EXPECT_EQ(RawPublic(blob).size(), 2 * t.size);
        EXPECT_EQ(std::string(KeyParam(k.h, KP_SIGNATUREOID).c_str()),
                  t.type == PROV_GOST_2012_512 ? "1.2.643.7.1.2.1.2.1" : "1.2.643.2.2.36.0");

        const Bytes digest = Random(t.size);
        const Bytes sig = SignDigest(c.h, t.hash, digest, AT_KEYEXCHANGE);
        ASSERT_EQ(sig.size(), 2 * t.size);
        // The CSP's signature reversed is s || r, which the engine checks.
        EVP_PKEY* theirs = o.Generate(t.engineAlg, t.engineSet);
        ASSERT_NE(theirs, nullptr);
        EVP_PKEY* ours = GostOracle::PublicLike(theirs, RawPublic(blob));
        ASSERT_NE(ours, nullptr);
        EXPECT_TRUE(o.Verify(ours, digest, Reversed(sig)));
        EXPECT_FALSE(o.Verify(ours, digest, sig));
        // And the engine's signature, reversed, verifies with its public key imported.
        Prov v(Verify(t.type));
        csp_public_blob_t pb{};
        pb.algid = t.type == PROV_GOST_2001_DH    ? CALG_GR3410EL
                   : t.type == PROV_GOST_2012_256 ? CALG_GR3410_12_256
                                                  : CALG_GR3410_12_512;
        strcpy(pb.params.sign_oid, t.type == PROV_GOST_2012_512 ? "1.2.643.7.1.2.1.2.1" : "1.2.643.2.2.36.0");
        strcpy(pb.params.hash_oid, KeyParam(k.h, KP_HASHOID).c_str());
        const Bytes theirQ = GostOracle::PublicOf(theirs);
        pb.key = reinterpret_cast<const uint8_t*>(theirQ.data());
        pb.key_length = theirQ.size();
        Bytes theirBlob(csp_public_blob_build(&pb, nullptr, 0), '\0');
        csp_public_blob_build(&pb, reinterpret_cast<uint8_t*>(&theirBlob[0]), theirBlob.size());
        Key pub;
        ASSERT_TRUE(CryptImportKey(v.h, B(theirBlob), DWORD(theirBlob.size()), 0, 0, &pub.h))
            << std::hex << GetLastError();
        const Bytes theirSig = o.Sign(theirs, digest);
        EXPECT_EQ(VerifyDigest(v.h, t.hash, digest, Reversed(theirSig), pub.h), 0u);
        EXPECT_EQ(VerifyDigest(v.h, t.hash, digest, theirSig, pub.h), DWORD(NTE_BAD_SIGNATURE));
        EVP_PKEY_free(ours);
        EVP_PKEY_free(theirs);
    }
}

TEST_F(CapiKeysTest, SignatureNeedsTheKeysOwnHashAndAWholeBuffer) {
    Prov c(Open("rules", CRYPT_NEWKEYSET, PROV_GOST_2012_512));
    Key k;
    ASSERT_TRUE(CryptGenKey(c.h, AT_KEYEXCHANGE, 0, &k.h));
    DWORD error = 0;
    EXPECT_TRUE(SignDigest(c.h, CALG_GR3411, Random(32), AT_KEYEXCHANGE, &error).empty());
    EXPECT_EQ(error, DWORD(NTE_BAD_HASH));
    EXPECT_TRUE(SignDigest(c.h, CALG_GR3411_2012_512, Random(64), AT_SIGNATURE, &error).empty());
    EXPECT_EQ(error, DWORD(NTE_NO_KEY));
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(c.h, CALG_GR3411_2012_512, 0, 0, &hash.h));
    ASSERT_TRUE(CryptHashData(hash.h, reinterpret_cast<const BYTE*>("data"), 4, 0));
    BYTE sig[128];
    DWORD n = 127;
    EXPECT_FALSE(CryptSignHashA(hash.h, AT_KEYEXCHANGE, nullptr, 0, sig, &n));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(n, 128u);
    EXPECT_TRUE(CryptSignHashA(hash.h, AT_KEYEXCHANGE, nullptr, 0, sig, &n));
    // A finished hash takes no more data.
    EXPECT_FALSE(CryptHashData(hash.h, reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH_STATE));
}

TEST_F(CapiKeysTest, PinProtectsTheContainerAtRest) {
    const Bytes digest = Random(32);
    {
        Prov c(Open("guarded", CRYPT_NEWKEYSET));
        PresentPin(c.h, "12345678");
        DWORD n = 4;
        BYTE word[4];
        ASSERT_TRUE(CryptGetProvParam(c.h, PP_PIN_CHECK, word, &n, 0));  // the first PIN is the container's
        Key k;
        ASSERT_TRUE(CryptGenKey(c.h, AT_KEYEXCHANGE, 0, &k.h));
    }
    const std::string file = ContainerFile("guarded");
    // The key is sealed; no clear private part is written.
    EXPECT_NE(file.find("key1.sealed="), std::string::npos);
    EXPECT_EQ(file.find("key1.private="), std::string::npos);
    // Everything released: the container is read again, locked.
    Prov c(Open("guarded"));
    DWORD error = 0;
    EXPECT_TRUE(SignDigest(c.h, CALG_GR3411, digest, AT_KEYEXCHANGE, &error).empty());
    EXPECT_EQ(error, DWORD(NTE_SILENT_CONTEXT));
    PresentPin(c.h, "wrong");
    DWORD n = 4;
    BYTE word[4];
    EXPECT_FALSE(CryptGetProvParam(c.h, PP_PIN_CHECK, word, &n, 0));
    EXPECT_EQ(GetLastError(), DWORD(SCARD_W_WRONG_CHV));
    PresentPin(c.h, "12345678");
    EXPECT_EQ(SignDigest(c.h, CALG_GR3411, digest, AT_KEYEXCHANGE).size(), 64u);
    // A new PIN: the old one no longer opens it.
    CRYPT_PIN_PARAM change{CRYPT_PIN_PASSWD, const_cast<char*>("87654321")};
    ASSERT_TRUE(CryptSetProvParam(c.h, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&change), 0));
    Prov other(Open("guarded"));
    PresentPin(other.h, "12345678");
    EXPECT_FALSE(CryptGetProvParam(other.h, PP_PIN_CHECK, word, &n, 0));
    PresentPin(other.h, "87654321");
    EXPECT_TRUE(CryptGetProvParam(other.h, PP_PIN_CHECK, word, &n, 0));
}

TEST_F(CapiKeysTest, VkoAgreesBetweenContextsAndWithTheEngine) {
    CSP_REQUIRE_GOST_ENGINE();
    GostOracle& o = GostOracle::Instance();
    for (const TypeCase& t : kTypes) {
        SCOPED_TRACE(t.type);
        const ALG_ID ephem = t.type == PROV_GOST_2001_DH    ? CALG_DH_EL_EPHEM
                             : t.type == PROV_GOST_2012_256 ? CALG_DH_GR3410_12_256_EPHEM
                                                            : CALG_DH_GR3410_12_512_EPHEM;
        Prov a(Verify(t.type)), b(Verify(t.type));
        Key ka, kb;
        ASSERT_TRUE(CryptGenKey(a.h, ephem, 0, &ka.h));
        ASSERT_TRUE(CryptGenKey(b.h, ephem, 0, &kb.h));
        const Bytes pa = Export(ka.h, 0, PUBLICKEYBLOB), pb = Export(kb.h, 0, PUBLICKEYBLOB);
        const Bytes ukm = Random(8);
        Key agreedA, agreedB;
        ASSERT_TRUE(CryptImportKey(a.h, B(pb), DWORD(pb.size()), ka.h, CRYPT_EXPORTABLE, &agreedA.h));
        ASSERT_TRUE(CryptImportKey(b.h, B(pa), DWORD(pa.size()), kb.h, CRYPT_EXPORTABLE, &agreedB.h));
        for (HCRYPTKEY k : {agreedA.h, agreedB.h}) {
            ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, B(ukm), 0));
            SetDword(k, KP_ALGID, CALG_G28147);
        }
        // The agreed keys, exported under one known KEK, unwrap to the same
        // bytes, which the engine's VKO of the same pair gives too.
        const Bytes kekBytes = Random(32);
        Key kekA(KeyOfBytes(a.h, kekBytes)), kekB(KeyOfBytes(b.h, kekBytes));
        auto unwrapped = [&](HCRYPTKEY k, HCRYPTKEY kek) {
            const Bytes blob = Export(k, kek, SIMPLEBLOB);
            csp_simple_blob_t s;
            EXPECT_EQ(csp_simple_blob_parse(B(blob), blob.size(), &s), 0);
            uint8_t cek[32];
            EXPECT_EQ(gost89_key_unwrap(reinterpret_cast<const uint8_t*>(kekBytes.data()),
                                        gost89_sbox(GOST89_PARAMS_CPRO_A), s.ukm, s.encrypted, s.mac, cek),
                      0);
            return Bytes(reinterpret_cast<char*>(cek), 32);
        };
        const Bytes keyA = unwrapped(agreedA.h, kekA.h);
        EXPECT_EQ(ToHex(keyA), ToHex(unwrapped(agreedB.h, kekB.h)));
        EVP_PKEY* model = o.Generate(t.engineAlg, t.engineSet);
        ASSERT_NE(model, nullptr);
        EVP_PKEY* peerA = GostOracle::PublicLike(model, RawPublic(pa));
        EVP_PKEY* peerB = GostOracle::PublicLike(model, RawPublic(pb));
        ASSERT_NE(peerA, nullptr);
        ASSERT_NE(peerB, nullptr);
        // The engine derives with a private key: one of its own against ours.
        Key theirOnOurs;
        const Bytes theirQ = GostOracle::PublicOf(model);
        csp_public_blob_t parsed;
        ASSERT_EQ(csp_public_blob_parse(B(pa), pa.size(), &parsed), 0);
        csp_public_blob_t tb = parsed;
        tb.key = reinterpret_cast<const uint8_t*>(theirQ.data());
        Bytes theirBlob(csp_public_blob_build(&tb, nullptr, 0), '\0');
        csp_public_blob_build(&tb, reinterpret_cast<uint8_t*>(&theirBlob[0]), theirBlob.size());
        ASSERT_TRUE(CryptImportKey(a.h, B(theirBlob), DWORD(theirBlob.size()), ka.h, CRYPT_EXPORTABLE, &theirOnOurs.h));
        ASSERT_TRUE(CryptSetKeyParam(theirOnOurs.h, KP_IV, B(ukm), 0));
        EXPECT_EQ(ToHex(unwrapped(theirOnOurs.h, kekA.h)), ToHex(o.Derive(model, peerA, ukm)));
        EVP_PKEY_free(peerA);
        EVP_PKEY_free(peerB);
        EVP_PKEY_free(model);
    }
}

TEST_F(CapiKeysTest, SessionKeysTravelWrapped) {
    Prov p(Verify());
    const Bytes secret = Random(32), data = Random(100);
    for (ALG_ID wrapAlg : {CALG_SIMPLE_EXPORT, CALG_PRO_EXPORT, CALG_PRO12_EXPORT}) {
        SCOPED_TRACE(wrapAlg);
        Key kek(KeyOfBytes(p.h, secret, 0));
        SetDword(kek.h, KP_ALGID, wrapAlg);
        Key session;
        ASSERT_TRUE(CryptGenKey(p.h, CALG_G28147, CRYPT_EXPORTABLE, &session.h));
        const Bytes blob = Export(session.h, kek.h, SIMPLEBLOB);
        ASSERT_EQ(blob.size(), 75u);
        // Another node with the same KEK gets the same key.
        Prov other(Verify());
        Key kek2(KeyOfBytes(other.h, secret, 0));
        SetDword(kek2.h, KP_ALGID, wrapAlg);
        Key copy;
        ASSERT_TRUE(CryptImportKey(other.h, B(blob), DWORD(blob.size()), kek2.h, 0, &copy.h))
            << std::hex << GetLastError();
        const Bytes iv = Random(8);
        ASSERT_TRUE(CryptSetKeyParam(session.h, KP_IV, B(iv), 0));
        ASSERT_TRUE(CryptSetKeyParam(copy.h, KP_IV, B(iv), 0));
        EXPECT_EQ(Crypt(copy.h, Crypt(session.h, data, true, 100), false, 100), data);
        // A changed byte, or the wrong KEK, is refused.
        Bytes bad = blob;
        bad[30] ^= 1;
        Key none;
        EXPECT_FALSE(CryptImportKey(other.h, B(bad), DWORD(bad.size()), kek2.h, 0, &none.h));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_DATA));
        Key stranger(KeyOfBytes(other.h, Random(32), 0));
        SetDword(stranger.h, KP_ALGID, wrapAlg);
        EXPECT_FALSE(CryptImportKey(other.h, B(blob), DWORD(blob.size()), stranger.h, 0, &none.h));
        // Without CRYPT_EXPORTABLE a key stays where it is.
        EXPECT_TRUE(Export(copy.h, kek2.h, SIMPLEBLOB).empty());
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY_STATE));
    }
}

TEST_F(CapiKeysTest, RawKeyBytesEnterAsASimpleBlobUnderTheirOwnKey) {
    // The import form of 32 key bytes that the GOST plug-ins build: the bytes
    // in ECB under a fresh key K, their MAC under K, imported under K set to
    // the simple-export algorithm.
    Prov p(Verify());
    const Bytes raw = Random(32);
    Key k;
    ASSERT_TRUE(CryptGenKey(p.h, CALG_G28147, CRYPT_EXPORTABLE, &k.h));
    SetDword(k.h, KP_PADDING, ZERO_PADDING);
    Key k1, k2;
    ASSERT_TRUE(CryptDuplicateKey(k.h, nullptr, 0, &k1.h));
    SetDword(k1.h, KP_MODE, CRYPT_MODE_ECB);
    Bytes enc = raw;
    DWORD n = 32;
    ASSERT_TRUE(CryptEncrypt(k1.h, 0, 1, 0, B(enc), &n, 32));
    ASSERT_TRUE(CryptDuplicateKey(k.h, nullptr, 0, &k2.h));
    SetDword(k2.h, KP_MODE, CRYPT_MODE_CFB);
    Hash imit;
    ASSERT_TRUE(CryptCreateHash(p.h, CALG_G28147_IMIT, k2.h, 0, &imit.h));
    ASSERT_TRUE(CryptHashData(imit.h, B(raw), 32, 0));
    Bytes mac(4, '\0');
    n = 4;
    ASSERT_TRUE(CryptGetHashParam(imit.h, HP_HASHVAL, B(mac), &n, 0));
    csp_simple_blob_t blob{};
    blob.key_algid = CALG_G28147;
    blob.wrap_algid = CALG_SIMPLE_EXPORT;
    memcpy(blob.encrypted, enc.data(), 32);
    memcpy(blob.mac, mac.data(), 4);
    strcpy(blob.cipher_oid, "1.2.643.2.2.31.1");
    Bytes b(75, '\0');
    ASSERT_EQ(csp_simple_blob_build(&blob, 4, reinterpret_cast<uint8_t*>(&b[0]), b.size()), 75u);
    SetDword(k.h, KP_ALGID, CALG_SIMPLE_EXPORT);
    Key imported;
    ASSERT_TRUE(CryptImportKey(p.h, B(b), 75, k.h, CRYPT_EXPORTABLE, &imported.h)) << std::hex << GetLastError();
    // The imported key is the raw one: it encrypts as a key derived from it.
    Key reference(KeyOfBytes(p.h, raw));
    const Bytes iv = Random(8), data = Random(40);
    ASSERT_TRUE(CryptSetKeyParam(imported.h, KP_IV, B(iv), 0));
    ASSERT_TRUE(CryptSetKeyParam(reference.h, KP_IV, B(iv), 0));
    EXPECT_EQ(Crypt(imported.h, data, true, 40), Crypt(reference.h, data, true, 40));
}

// A private key is sealed under the PIN with a fresh IV; without one the
// seal fails with the generator's error and the container file stays as it was.
TEST_F(CapiKeysTest, NoSealWithoutAnIv) {
    CRYPT_PIN_PARAM change{CRYPT_PIN_PASSWD, const_cast<char*>("12345678")};
    const struct {
        const char* what;
        bool pinFirst;  // the container has its PIN before the key is made
        std::function<BOOL(HCRYPTPROV, HCRYPTKEY*)> seal;
    } cases[] = {
        {"a new PIN over a stored key", false,
         [&](HCRYPTPROV h, HCRYPTKEY*) {
             return CryptSetProvParam(h, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&change), 0);
         }},
        {"a key made under the PIN", true,
         [](HCRYPTPROV h, HCRYPTKEY* k) { return CryptGenKey(h, AT_KEYEXCHANGE, 0, k); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.pinFirst ? "pin-first" : "key-first";
        Prov p(Open(name, CRYPT_NEWKEYSET));
        Key made;
        if (c.pinFirst) {
            PresentPin(p.h, "12345678");
            DWORD n = 4;
            BYTE word[4];
            ASSERT_TRUE(CryptGetProvParam(p.h, PP_PIN_CHECK, word, &n, 0));
        } else {
            ASSERT_TRUE(CryptGenKey(p.h, AT_KEYEXCHANGE, 0, &made.h));
        }
        const std::string before = ContainerFile(name);
        ASSERT_FALSE(before.empty());
        Key k;
        {
            IvsRefused refused;
            EXPECT_FALSE(c.seal(p.h, &k.h));
            EXPECT_EQ(GetLastError(), DWORD(NTE_FAIL));
        }
        EXPECT_EQ(ContainerFile(name), before) << "nothing written";
        // With a generator that gives IVs the same step seals the key.
        Key again;
        ASSERT_TRUE(c.seal(p.h, &again.h)) << std::hex << GetLastError();
        const std::string after = ContainerFile(name);
        EXPECT_NE(after.find("key1.sealed="), std::string::npos) << after;
        EXPECT_EQ(after.find("key1.private="), std::string::npos);
    }
}

TEST_F(CapiKeysTest, PrivateKeysMoveWrappedBetweenContainers) {
    Prov from(Open("from", CRYPT_NEWKEYSET)), to(Open("to", CRYPT_NEWKEYSET));
    Key k;
    ASSERT_TRUE(CryptGenKey(from.h, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &k.h));
    const Bytes secret = Random(32);
    Key kek(KeyOfBytes(from.h, secret, 0)), kek2(KeyOfBytes(to.h, secret, 0));
    const Bytes blob = Export(k.h, kek.h, PRIVATEKEYBLOB);
    ASSERT_FALSE(blob.empty()) << std::hex << GetLastError();
    Key moved;
    ASSERT_TRUE(CryptImportKey(to.h, B(blob), DWORD(blob.size()), kek2.h, 0, &moved.h)) << std::hex << GetLastError();
    EXPECT_EQ(Export(moved.h, 0, PUBLICKEYBLOB), Export(k.h, 0, PUBLICKEYBLOB));
    // Signed in the new container, verified with the old public key.
    const Bytes digest = Random(32);
    const Bytes sig = SignDigest(to.h, CALG_GR3411, digest, AT_KEYEXCHANGE);
    EXPECT_EQ(VerifyDigest(from.h, CALG_GR3411, digest, sig, k.h), 0u);
    // A key made without CRYPT_EXPORTABLE does not leave.
    Prov fixedC(Open("fixed", CRYPT_NEWKEYSET));
    Key fixed;
    ASSERT_TRUE(CryptGenKey(fixedC.h, AT_SIGNATURE, 0, &fixed.h));
    EXPECT_TRUE(Export(fixed.h, kek.h, PRIVATEKEYBLOB).empty());
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY_STATE));
}

TEST_F(CapiKeysTest, CertificatesMustMatchTheirKey) {
    CSP_REQUIRE_GOST_ENGINE();
    GostOracle& o = GostOracle::Instance();
    Prov c(Open("certified", CRYPT_NEWKEYSET));
    Key k;
    ASSERT_TRUE(CryptGenKey(c.h, AT_KEYEXCHANGE, 0, &k.h));
    DWORD n = 0;
    EXPECT_FALSE(CryptGetKeyParam(k.h, KP_CERTIFICATE, nullptr, &n, 0));
    EXPECT_EQ(GetLastError(), DWORD(SCARD_E_NO_SUCH_CERTIFICATE));
    // A certificate of our public key, signed by an engine key.
    EVP_PKEY* ca = o.Generate("gost2001", "A");
    ASSERT_NE(ca, nullptr);
    auto makeCert = [&](EVP_PKEY* subject) {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("csp test"), -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(x));
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, subject);
        X509_sign(x, ca, EVP_get_digestbyname("md_gost94"));
        unsigned char* der = nullptr;
        const int len = i2d_X509(x, &der);
        Bytes out(reinterpret_cast<char*>(der), len > 0 ? size_t(len) : 0);
        OPENSSL_free(der);
        X509_free(x);
        return out;
    };
    EVP_PKEY* model = o.Generate("gost2001", "XA");
    EVP_PKEY* ours = GostOracle::PublicLike(model, RawPublic(Export(k.h, 0, PUBLICKEYBLOB)));
    const Bytes good = makeCert(ours), other = makeCert(model);
    ASSERT_FALSE(good.empty());
    EXPECT_FALSE(CryptSetKeyParam(k.h, KP_CERTIFICATE, B(other), 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_PUBLIC_KEY));
    ASSERT_TRUE(CryptSetKeyParam(k.h, KP_CERTIFICATE, B(good), 0)) << std::hex << GetLastError();
    Key again;
    ASSERT_TRUE(CryptGetUserKey(c.h, AT_KEYEXCHANGE, &again.h));
    EXPECT_EQ(KeyParam(again.h, KP_CERTIFICATE), good);
    EXPECT_EQ(KeyParam(again.h, KP_NOTAFTER).size(), 8u);
    EVP_PKEY_free(ours);
    EVP_PKEY_free(model);
    EVP_PKEY_free(ca);
}

TEST_F(CapiKeysTest, DiversifiedKeysFollowTheirData) {
    Prov p(Verify());
    Key parent(KeyOfBytes(p.h, Random(32), 0));
    auto divers = [&](uint32_t data) {
        Bytes blob = Hex("70200000 1e660000 26660000 44495631 04000000");
        for (int i = 3; i >= 0; --i) blob.push_back(char(data >> (8 * i)));
        HCRYPTKEY k = 0;
        EXPECT_TRUE(CryptImportKey(p.h, B(blob), DWORD(blob.size()), parent.h, 0, &k)) << std::hex << GetLastError();
        return k;
    };
    Key a(divers(0x10000)), b(divers(0x10000)), c(divers(0x10001));
    const Bytes iv = Random(8), data = Random(64);
    for (HCRYPTKEY k : {a.h, b.h, c.h}) ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, B(iv), 0));
    const Bytes ea = Crypt(a.h, data, true, 64);
    EXPECT_EQ(ea, Crypt(b.h, data, true, 64));
    EXPECT_NE(ea, Crypt(c.h, data, true, 64));
}

TEST_F(CapiKeysTest, MalformedBlobsAreRefused) {
    Prov p(Verify());
    Key k;
    ASSERT_TRUE(CryptGenKey(p.h, CALG_DH_EL_EPHEM, 0, &k.h));
    const Bytes blob = Export(k.h, 0, PUBLICKEYBLOB);
    Key none;
    for (size_t cut : {size_t(1), size_t(17), blob.size() - 1}) {
        EXPECT_FALSE(CryptImportKey(p.h, B(blob), DWORD(cut), 0, 0, &none.h)) << cut;
    }
    Bytes offCurve = blob;
    offCurve[blob.size() - 1] ^= 1;
    EXPECT_FALSE(CryptImportKey(p.h, B(offCurve), DWORD(offCurve.size()), 0, 0, &none.h));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_PUBLIC_KEY));
    const Bytes junk = Hex("99 20 00 00");
    EXPECT_FALSE(CryptImportKey(p.h, B(junk), DWORD(junk.size()), 0, 0, &none.h));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));
}
