// GOST 28147-89, the MAC, digests and HMAC through the CryptoAPI, against
// the GOST engine; and the generator with its random-state blob.
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "capi_fixture.h"
#include "csp/blobs.h"
#include "csp/csp_core.h"
#include "csp/gost89.h"

using namespace csptest;

namespace {

Bytes Random(size_t n) {
    Bytes b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&b[0]), int(n));
    return b;
}

Bytes HashValue(HCRYPTHASH h) {
    DWORD n = 0;
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &n, 0));
    Bytes out(n, '\0');
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, B(out), &n, 0)) << std::hex << GetLastError();
    return out.substr(0, n);
}

void HashPieces(HCRYPTHASH h, const Bytes& data, size_t piece) {
    for (size_t at = 0; at < data.size(); at += piece)
        ASSERT_TRUE(CryptHashData(h, B(data) + at, DWORD(std::min(piece, data.size() - at)), 0));
}

}  // namespace

class CapiCipherTest : public CapiTest {};

TEST_F(CapiCipherTest, StreamsEqualTheEngineWithMeshingAsMixModeSays) {
    CSP_REQUIRE_GOST_ENGINE();
    struct Case {
        DWORD mode, mix;
        const char* engineName;
    };
    const Case cases[] = {
        {CRYPT_MODE_CNT, CRYPT_PROMIX_MODE, "gost89-cnt"},
        {CRYPT_MODE_CFB, CRYPT_PROMIX_MODE, "gost89"},
        {CRYPT_MODE_CBC, CRYPT_SIMPLEMIX_MODE, "gost89-cbc"},
    };
    Prov p(Verify());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engineName);
        const Bytes key = Random(32), iv = Random(8), data = Random(3000);
        Key k(KeyOfBytes(p.h, key));
        SetDword(k.h, KP_MODE, c.mode);
        SetDword(k.h, KP_MIXMODE, c.mix);
        ASSERT_TRUE(CryptSetKeyParam(k.h, KP_IV, B(iv), 0));
        // Runs that are not final carry the stream on; pieces of whole blocks.
        const Bytes ours = Crypt(k.h, data, true, 1000);
        EXPECT_EQ(ours, GostOracle::Instance().Cipher(c.engineName, "id-Gost28147-89-CryptoPro-A-ParamSet", key, iv,
                                                      data, true));
        ASSERT_TRUE(CryptSetKeyParam(k.h, KP_IV, B(iv), 0));
        EXPECT_EQ(Crypt(k.h, ours, false, 3000), data);
    }
}

TEST_F(CapiCipherTest, EveryFinalEncryptionLeavesAFreshIv) {
    Prov p(Verify());
    Key k(KeyOfBytes(p.h, Random(32)));
    SetDword(k.h, KP_MODE, CRYPT_MODE_CNT);
    const Bytes data = Random(50);
    std::vector<Bytes> ivs;
    for (int i = 0; i < 3; ++i) {
        const Bytes iv = KeyParam(k.h, KP_IV);
        ASSERT_EQ(iv.size(), 8u);
        ivs.push_back(iv);
        const Bytes enc = Crypt(k.h, data, true, 50);
        // The receiver sets the IV it read before the run.
        Key r;
        ASSERT_TRUE(CryptDuplicateKey(k.h, nullptr, 0, &r.h));
        ASSERT_TRUE(CryptSetKeyParam(r.h, KP_IV, B(iv), 0));
        EXPECT_EQ(Crypt(r.h, enc, false, 50), data);
    }
    EXPECT_NE(ivs[0], ivs[1]);
    EXPECT_NE(ivs[1], ivs[2]);
}

TEST_F(CapiCipherTest, BlockModesPadTheFinalRun) {
    Prov p(Verify());
    const Bytes data = Random(13);
    for (DWORD padding : {ZERO_PADDING, PKCS5_PADDING}) {
        SCOPED_TRACE(padding);
        Key k(KeyOfBytes(p.h, Random(32)));
        SetDword(k.h, KP_MODE, CRYPT_MODE_CBC);
        SetDword(k.h, KP_PADDING, padding);
        const Bytes iv = KeyParam(k.h, KP_IV);
        Bytes buf = data;
        buf.resize(64);
        DWORD n = 13;
        EXPECT_FALSE(CryptEncrypt(k.h, 0, 1, 0, B(buf), &n, 15));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
        EXPECT_EQ(n, 16u);
        n = 13;
        ASSERT_TRUE(CryptEncrypt(k.h, 0, 1, 0, B(buf), &n, 64));
        EXPECT_EQ(n, 16u);
        ASSERT_TRUE(CryptSetKeyParam(k.h, KP_IV, B(iv), 0));
        ASSERT_TRUE(CryptDecrypt(k.h, 0, 1, 0, B(buf), &n));
        // PKCS#5 padding comes off again; zero filling stays.
        EXPECT_EQ(n, padding == PKCS5_PADDING ? 13u : 16u);
        EXPECT_EQ(buf.substr(0, 13), data);
    }
    // A run that is not final must be whole blocks.
    Key k(KeyOfBytes(p.h, Random(32)));
    SetDword(k.h, KP_MODE, CRYPT_MODE_ECB);
    Bytes buf = data;
    DWORD n = 13;
    EXPECT_FALSE(CryptEncrypt(k.h, 0, 0, 0, B(buf), &n, 13));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_DATA));
}

TEST_F(CapiCipherTest, EncryptionFeedsTheMacWithThePlainBytes) {
    CSP_REQUIRE_GOST_ENGINE();
    Prov p(Verify());
    const Bytes key = Random(32), data = Random(64);
    Key k(KeyOfBytes(p.h, key));
    SetDword(k.h, KP_MODE, CRYPT_MODE_ECB);
    Hash mac;
    ASSERT_TRUE(CryptCreateHash(p.h, CALG_G28147_IMIT, k.h, 0, &mac.h));
    Bytes buf = data;
    DWORD n = DWORD(buf.size());
    ASSERT_TRUE(CryptEncrypt(k.h, mac.h, 1, 0, B(buf), &n, n));
    EXPECT_EQ(HashValue(mac.h), GostOracle::Instance().Mac("gost-mac", key, data));
    // With a start vector the MAC is the imitation from that value.
    Hash started;
    ASSERT_TRUE(CryptCreateHash(p.h, CALG_G28147_IMIT, k.h, 0, &started.h));
    const Bytes sv = Random(8);
    ASSERT_TRUE(CryptSetHashParam(started.h, HP_HASHSTARTVECT, B(sv), 0));
    HashPieces(started.h, data, 7);
    gost89_imit_t m;
    gost89_imit_init(&m, reinterpret_cast<const uint8_t*>(key.data()), gost89_sbox(GOST89_PARAMS_CPRO_A), 1,
                     reinterpret_cast<const uint8_t*>(sv.data()));
    gost89_imit_update(&m, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    uint8_t expect[4];
    gost89_imit_final(&m, expect, 4);
    EXPECT_EQ(HashValue(started.h), Bytes(reinterpret_cast<char*>(expect), 4));
}

TEST_F(CapiCipherTest, DigestsAndHmacsEqualTheEngine) {
    CSP_REQUIRE_GOST_ENGINE();
    struct Case {
        DWORD type;
        ALG_ID digest, hmac;
        const char* md;
    };
    const Case cases[] = {
        {PROV_GOST_2001_DH, CALG_GR3411, CALG_GR3411_HMAC, "md_gost94"},
        {PROV_GOST_2012_256, CALG_GR3411_2012_256, CALG_GR3411_2012_256_HMAC, "md_gost12_256"},
        {PROV_GOST_2012_512, CALG_GR3411_2012_512, CALG_GR3411_2012_512_HMAC, "md_gost12_512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.md);
        Prov p(Verify(c.type));
        const Bytes data = Random(777);
        Hash h;
        ASSERT_TRUE(CryptCreateHash(p.h, c.digest, 0, 0, &h.h));
        HashPieces(h.h, data, 100);
        const Bytes digest = HashValue(h.h);
        EXPECT_EQ(digest, GostOracle::Instance().Digest(c.md, data));
        // HMAC keyed with a derived key; a 64-byte value keys the 512-bit one whole.
        const Bytes keyBytes = c.digest == CALG_GR3411_2012_512 ? digest : Random(32);
        HCRYPTKEY kh = 0;
        {
            Hash kv;
            ASSERT_TRUE(CryptCreateHash(p.h, c.digest, 0, 0, &kv.h));
            Bytes padded = keyBytes;
            ASSERT_TRUE(CryptSetHashParam(kv.h, HP_HASHVAL, B(padded), 0));
            ASSERT_TRUE(CryptDeriveKey(p.h, CALG_G28147, kv.h, 0, &kh));
        }
        Key k(kh);
        Hash mac;
        ASSERT_TRUE(CryptCreateHash(p.h, c.hmac, k.h, 0, &mac.h));
        HashPieces(mac.h, data, 33);
        unsigned char expect[64];
        unsigned int n = 0;
        const Bytes hmacKey = c.digest == CALG_GR3411_2012_512 ? keyBytes : keyBytes.substr(0, 32);
        ASSERT_NE(
            HMAC(EVP_get_digestbyname(c.md), hmacKey.data(), int(hmacKey.size()), B(data), data.size(), expect, &n),
            nullptr);
        EXPECT_EQ(ToHex(HashValue(mac.h)), ToHex(Bytes(reinterpret_cast<char*>(expect), n)));
        // Restarting gives the keyed start again.
        const DWORD zero = 0;
        ASSERT_TRUE(CryptSetHashParam(mac.h, HP_HASH_RESTART, reinterpret_cast<const BYTE*>(&zero), 0));
        HashPieces(mac.h, data, 777);
        EXPECT_EQ(ToHex(HashValue(mac.h)), ToHex(Bytes(reinterpret_cast<char*>(expect), n)));
    }
}

TEST_F(CapiCipherTest, HashingASessionKey) {
    Prov p(Verify());
    const Bytes raw = Random(32);
    Key k(KeyOfBytes(p.h, raw));
    for (DWORD flags : {CRYPT_LITTLE_ENDIAN, 0u}) {
        Hash h, reference;
        ASSERT_TRUE(CryptCreateHash(p.h, CALG_GR3411, 0, 0, &h.h));
        ASSERT_TRUE(CryptHashSessionKey(h.h, k.h, flags));
        ASSERT_TRUE(CryptCreateHash(p.h, CALG_GR3411, 0, 0, &reference.h));
        const Bytes fed = flags ? raw : Reversed(raw);
        ASSERT_TRUE(CryptHashData(reference.h, B(fed), 32, 0));
        EXPECT_EQ(HashValue(h.h), HashValue(reference.h)) << flags;
    }
}

TEST_F(CapiCipherTest, RandomStateBlobsMoveBetweenContexts) {
    Prov a(Verify()), b(Verify());
    const Bytes blob = ProvParam(a.h, PP_RANDOM);
    ASSERT_EQ(blob.size(), 115u);
    csp_simple_blob_t parsed;
    ASSERT_EQ(csp_simple_blob_parse(B(blob), blob.size(), &parsed), 0);
    CRYPT_DATA_BLOB data{DWORD(blob.size()), const_cast<BYTE*>(B(blob))};
    EXPECT_TRUE(CryptSetProvParam(b.h, PP_RANDOM, reinterpret_cast<const BYTE*>(&data), 0));
    Bytes bad = blob;
    bad[40] ^= 1;
    CRYPT_DATA_BLOB badData{DWORD(bad.size()), B(bad)};
    EXPECT_FALSE(CryptSetProvParam(b.h, PP_RANDOM, reinterpret_cast<const BYTE*>(&badData), 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_DATA));
}

TEST_F(CapiCipherTest, AnUnseededGeneratorRefusesUntilSeeded) {
    csptestbed::WriteSettings("[csp]\nrng_seeded = 0\nhardware_rng = 0\n");
    Prov p(Verify());
    BYTE buf[16];
    EXPECT_FALSE(CryptGenRandom(p.h, sizeof buf, buf));
    EXPECT_TRUE(ProvParam(p.h, PP_RANDOM).empty());
    Key k;
    EXPECT_FALSE(CryptGenKey(p.h, CALG_DH_EL_EPHEM, 0, &k.h));
    const DWORD zero = 0;
    EXPECT_FALSE(CryptSetProvParam(p.h, PP_USE_HARDWARE_RNG, reinterpret_cast<const BYTE*>(&zero), 0));
    // A random-state blob under the seed key seeds it (the settings' default key).
    csp_simple_blob_t blob{};
    blob.key_algid = CALG_G28147;
    blob.wrap_algid = CALG_G28147;
    strcpy(blob.cipher_oid, "1.2.643.2.2.31.1");
    RAND_bytes(blob.ukm, 8);
    uint8_t seed[32];
    RAND_bytes(seed, 32);
    gost89_key_wrap(reinterpret_cast<const uint8_t*>(CSP_SEED_WRAP_DEFAULT), gost89_sbox(GOST89_PARAMS_CPRO_A),
                    blob.ukm, seed, blob.encrypted, blob.mac);
    uint8_t raw[115];
    ASSERT_EQ(csp_simple_blob_build(&blob, 44, raw, sizeof raw), 115u);
    CRYPT_DATA_BLOB data{115, raw};
    ASSERT_TRUE(CryptSetProvParam(p.h, PP_RANDOM, reinterpret_cast<const BYTE*>(&data), 0))
        << std::hex << GetLastError();
    EXPECT_TRUE(CryptGenRandom(p.h, sizeof buf, buf));
    EXPECT_EQ(ProvParam(p.h, PP_RANDOM).size(), 115u);
}

TEST_F(CapiCipherTest, TheHardwareGeneratorSeedsWhenOffered) {
    csptestbed::WriteSettings("[csp]\nrng_seeded = 0\nhardware_rng = 1\n");
    Prov p(Verify());
    BYTE buf[8];
    EXPECT_FALSE(CryptGenRandom(p.h, sizeof buf, buf));
    const DWORD one = 1;
    ASSERT_TRUE(CryptSetProvParam(p.h, PP_USE_HARDWARE_RNG, reinterpret_cast<const BYTE*>(&one), 0));
    EXPECT_TRUE(CryptGenRandom(p.h, sizeof buf, buf));
}
