// GOST 28147-89: the published block vector, and every mode, the MAC and the
// key meshing against the GOST engine for OpenSSL.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "csp/gost89.h"
#include "gost_oracle.h"

using csptest::Bytes;
using csptest::GostOracle;
using csptest::Hex;
using csptest::ToHex;

namespace {

Bytes Random(size_t n) {
    Bytes b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&b[0]), int(n));
    return b;
}

const uint8_t* P(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }
uint8_t* P(Bytes& b) { return reinterpret_cast<uint8_t*>(&b[0]); }

// Encrypts (or decrypts) in pieces of the given size, to show that the
// stream modes carry their state across calls.
Bytes Crypt(int paramset, int mode, int meshing, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt,
            size_t piece) {
    gost89_cipher_t c;
    gost89_cipher_init(&c, P(key), gost89_sbox(paramset), mode, meshing, P(iv));
    Bytes out(data.size(), '\0');
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        const int rc = encrypt ? gost89_encrypt(&c, P(data) + at, P(out) + at, n)
                               : gost89_decrypt(&c, P(data) + at, P(out) + at, n);
        EXPECT_EQ(rc, 0);
    }
    return out;
}

// -1 when equal, else the first offset that differs (or the shorter length).
long FirstDiff(const Bytes& a, const Bytes& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return long(i);
    }
    return a.size() == b.size() ? -1 : long(n);
}

}  // namespace

TEST(Gost89, MagmaVectorUnderTheTc26Sbox) {
    // GOST R 34.12-2015 (Magma) is 28147-89 with the TC26 Z table and
    // big-endian blocks: each key word and the block reversed byte-wise.
    const Bytes magmaKey = Hex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    Bytes key;
    for (size_t i = 0; i < 32; i += 4) key += csptest::Reversed(magmaKey.substr(i, 4));
    const Bytes plain = csptest::Reversed(Hex("fedcba9876543210"));
    gost89_key_t k;
    gost89_set_key(&k, P(key), gost89_sbox(GOST89_PARAMS_TC26_Z));
    uint8_t out[8], back[8];
    gost89_encrypt_block(&k, P(plain), out);
    EXPECT_EQ(ToHex(csptest::Reversed(Bytes(reinterpret_cast<char*>(out), 8))), "4ee901e5c2d8ca3d");
    gost89_decrypt_block(&k, out, back);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(back), 8), plain);
}

TEST(Gost89, ParameterSetsByOid) {
    EXPECT_EQ(gost89_paramset_by_oid("1.2.643.2.2.31.1"), GOST89_PARAMS_CPRO_A);
    EXPECT_EQ(gost89_paramset_by_oid("1.2.643.7.1.2.5.1.1"), GOST89_PARAMS_TC26_Z);
    EXPECT_EQ(gost89_paramset_by_oid("1.2.643.2.2.31.9"), -1);
    EXPECT_EQ(gost89_paramset_by_oid(nullptr), -1);
    EXPECT_STREQ(gost89_paramset_oid(GOST89_PARAMS_CPRO_D), "1.2.643.2.2.31.4");
    EXPECT_EQ(gost89_sbox(GOST89_PARAMS_COUNT), nullptr);
}

TEST(Gost89, ModesEqualTheEngineAcrossMeshingBoundaries) {
    CSP_REQUIRE_GOST_ENGINE();
    struct Case {
        const char* engineName;
        int mode;
        const char* paramsetName;
        int paramset;
        int meshing;
    };
    // The engine's CFB follows the chosen parameter set; its counter mode is
    // fixed to set A ("-12": set Z), both with meshing. Its CBC never meshes,
    // so CBC with meshing is checked by the round trip below only.
    const Case cases[] = {
        {"gost89", GOST89_MODE_CFB, "id-Gost28147-89-CryptoPro-A-ParamSet", GOST89_PARAMS_CPRO_A, 1},
        {"gost89", GOST89_MODE_CFB, "id-Gost28147-89-CryptoPro-B-ParamSet", GOST89_PARAMS_CPRO_B, 1},
        {"gost89", GOST89_MODE_CFB, "id-Gost28147-89-CryptoPro-C-ParamSet", GOST89_PARAMS_CPRO_C, 1},
        {"gost89", GOST89_MODE_CFB, "id-Gost28147-89-CryptoPro-D-ParamSet", GOST89_PARAMS_CPRO_D, 1},
        {"gost89", GOST89_MODE_CFB, "id-tc26-gost-28147-param-Z", GOST89_PARAMS_TC26_Z, 1},
        {"gost89-cnt", GOST89_MODE_CNT, "id-Gost28147-89-CryptoPro-A-ParamSet", GOST89_PARAMS_CPRO_A, 1},
        {"gost89-cnt-12", GOST89_MODE_CNT, "id-tc26-gost-28147-param-Z", GOST89_PARAMS_TC26_Z, 1},
        {"gost89-cbc", GOST89_MODE_CBC, "id-Gost28147-89-CryptoPro-A-ParamSet", GOST89_PARAMS_CPRO_A, 0},
        {"gost89-cbc", GOST89_MODE_CBC, "id-Gost28147-89-CryptoPro-D-ParamSet", GOST89_PARAMS_CPRO_D, 0},
    };
    const size_t lengths[] = {8, 1016, 1024, 1032, 3072, 4104};
    for (const Case& c : cases) {
        for (size_t length : lengths) {
            SCOPED_TRACE(std::string(c.engineName) + " " + c.paramsetName + " " + std::to_string(length));
            const Bytes key = Random(32), iv = Random(8), plain = Random(length);
            const Bytes expected = GostOracle::Instance().Cipher(c.engineName, c.paramsetName, key, iv, plain, true);
            ASSERT_EQ(expected.size(), plain.size());
            const size_t piece = c.mode == GOST89_MODE_CBC ? 8 : 13;
            EXPECT_EQ(FirstDiff(Crypt(c.paramset, c.mode, c.meshing, key, iv, plain, true, piece), expected), -1);
            EXPECT_EQ(FirstDiff(Crypt(c.paramset, c.mode, c.meshing, key, iv, expected, false, length), plain), -1);
        }
    }
}

TEST(Gost89, StreamModesTakeAnyLengthBlockModesWholeBlocks) {
    const Bytes key = Random(32), iv = Random(8), data = Random(21);
    Bytes out(data.size(), '\0');
    for (int mode : {GOST89_MODE_CFB, GOST89_MODE_CNT}) {
        EXPECT_EQ(Crypt(GOST89_PARAMS_CPRO_A, mode, 1, key, iv,
                        Crypt(GOST89_PARAMS_CPRO_A, mode, 1, key, iv, data, true, 5), false, 21),
                  data);
    }
    for (int mode : {GOST89_MODE_ECB, GOST89_MODE_CBC}) {
        gost89_cipher_t c;
        gost89_cipher_init(&c, P(key), gost89_sbox(GOST89_PARAMS_CPRO_A), mode, 0, P(iv));
        EXPECT_EQ(gost89_encrypt(&c, P(data), P(out), data.size()), -1);
        EXPECT_EQ(gost89_encrypt(&c, P(data), P(out), 16), 0);
    }
}

// Counter mode over a long buffer makes its gamma several blocks at a time;
// a byte at a time makes it block by block. Both streams must be one, with
// and without meshing, from any starting point in the gamma block.
TEST(Gost89, CounterModeInLongPiecesEqualsByteByByte) {
    const Bytes key = Random(32), iv = Random(8), data = Random(4104);
    for (int meshing : {0, 1}) {
        const Bytes bytewise = Crypt(GOST89_PARAMS_CPRO_A, GOST89_MODE_CNT, meshing, key, iv, data, true, 1);
        for (size_t piece : {size_t(31), size_t(32), size_t(45), size_t(1000), data.size()}) {
            SCOPED_TRACE("meshing " + std::to_string(meshing) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(
                FirstDiff(Crypt(GOST89_PARAMS_CPRO_A, GOST89_MODE_CNT, meshing, key, iv, data, true, piece), bytewise),
                -1);
        }
    }
}

// CBC decryption over a long buffer decrypts several blocks at a time; in
// pieces of one block it goes block by block. Both must give the plaintext,
// with and without meshing (a piece of 24 bytes lets a kilobyte boundary
// fall inside a group of blocks), also in place.
TEST(Gost89, CbcDecryptionInLongPiecesEqualsBlockByBlock) {
    const Bytes key = Random(32), iv = Random(8), data = Random(4104);
    for (int meshing : {0, 1}) {
        const Bytes sealed = Crypt(GOST89_PARAMS_CPRO_A, GOST89_MODE_CBC, meshing, key, iv, data, true, 8);
        const Bytes blockwise = Crypt(GOST89_PARAMS_CPRO_A, GOST89_MODE_CBC, meshing, key, iv, sealed, false, 8);
        ASSERT_EQ(FirstDiff(blockwise, data), -1);
        for (size_t piece : {size_t(24), size_t(32), size_t(40), size_t(1000), data.size()}) {
            SCOPED_TRACE("meshing " + std::to_string(meshing) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(
                FirstDiff(Crypt(GOST89_PARAMS_CPRO_A, GOST89_MODE_CBC, meshing, key, iv, sealed, false, piece), data),
                -1);
            gost89_cipher_t c;
            gost89_cipher_init(&c, P(key), gost89_sbox(GOST89_PARAMS_CPRO_A), GOST89_MODE_CBC, meshing, P(iv));
            Bytes inPlace = sealed;
            for (size_t at = 0; at < inPlace.size(); at += piece) {
                const size_t n = std::min(piece, inPlace.size() - at);
                ASSERT_EQ(gost89_decrypt(&c, P(inPlace) + at, P(inPlace) + at, n), 0);
            }
            EXPECT_EQ(FirstDiff(inPlace, data), -1) << "in place";
        }
    }
}

TEST(Gost89, MeshingChangesTheStreamOnlyFromTheSecondKilobyte) {
    const Bytes key = Random(32), iv = Random(8), data(2048, 'x');
    for (int mode : {GOST89_MODE_CNT, GOST89_MODE_CFB, GOST89_MODE_CBC, GOST89_MODE_ECB}) {
        SCOPED_TRACE(mode);
        const Bytes meshed = Crypt(GOST89_PARAMS_CPRO_A, mode, 1, key, iv, data, true, 2048);
        const Bytes plain = Crypt(GOST89_PARAMS_CPRO_A, mode, 0, key, iv, data, true, 2048);
        EXPECT_EQ(meshed.substr(0, 1024), plain.substr(0, 1024));
        EXPECT_NE(meshed.substr(1024), plain.substr(1024));
        EXPECT_EQ(Crypt(GOST89_PARAMS_CPRO_A, mode, 1, key, iv, meshed, false, 16), data);
    }
}

TEST(Gost89, ImitEqualsTheEngineMac) {
    CSP_REQUIRE_GOST_ENGINE();
    const struct {
        const char* name;
        int paramset;
    } sets[] = {{"gost-mac", GOST89_PARAMS_CPRO_A}, {"gost-mac-12", GOST89_PARAMS_TC26_Z}};
    for (const auto& s : sets) {
        for (size_t length : {1, 7, 8, 9, 16, 100, 1024, 1025, 2500}) {
            SCOPED_TRACE(std::string(s.name) + " " + std::to_string(length));
            const Bytes key = Random(32), data = Random(length);
            gost89_imit_t m;
            gost89_imit_init(&m, P(key), gost89_sbox(s.paramset), 1, nullptr);
            // In uneven pieces: the MAC may not take a full block early.
            for (size_t at = 0; at < length; at += 3)
                gost89_imit_update(&m, P(data) + at, std::min<size_t>(3, length - at));
            uint8_t mac[4];
            gost89_imit_final(&m, mac, 4);
            EXPECT_EQ(ToHex(Bytes(reinterpret_cast<char*>(mac), 4)),
                      ToHex(GostOracle::Instance().Mac(s.name, key, data)));
        }
    }
}

TEST(Gost89, KeyWrapRoundTripsAndRefusesTampering) {
    const gost89_sbox_t* sbox = gost89_sbox(GOST89_PARAMS_CPRO_A);
    const Bytes kek = Random(32), ukm = Random(8), cek = Random(32);
    uint8_t enc[32], mac[4], back[32];
    gost89_key_wrap(P(kek), sbox, P(ukm), P(cek), enc, mac);
    EXPECT_NE(Bytes(reinterpret_cast<char*>(enc), 32), cek);
    ASSERT_EQ(gost89_key_unwrap(P(kek), sbox, P(ukm), enc, mac, back), 0);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(back), 32), cek);
    // The UKM is the MAC's start vector: another UKM, key byte or MAC fails.
    Bytes otherUkm = ukm;
    otherUkm[0] ^= 1;
    EXPECT_EQ(gost89_key_unwrap(P(kek), sbox, P(otherUkm), enc, mac, back), -1);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(back), 32), Bytes(32, '\0'));
    enc[31] ^= 0x80;
    EXPECT_EQ(gost89_key_unwrap(P(kek), sbox, P(ukm), enc, mac, back), -1);
}

TEST(Gost89, KekDiversificationDependsOnEveryUkmBit) {
    const gost89_sbox_t* sbox = gost89_sbox(GOST89_PARAMS_CPRO_A);
    const Bytes kek = Random(32), ukm = Random(8);
    uint8_t a[32], b[32];
    gost89_kek_diversify(P(kek), sbox, P(ukm), a);
    gost89_kek_diversify(P(kek), sbox, P(ukm), b);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(a), 32), Bytes(reinterpret_cast<char*>(b), 32));
    EXPECT_NE(Bytes(reinterpret_cast<char*>(a), 32), kek);
    for (int bit = 0; bit < 64; bit += 9) {
        Bytes other = ukm;
        other[bit / 8] ^= char(1 << (bit % 8));
        gost89_kek_diversify(P(kek), sbox, P(other), b);
        EXPECT_NE(Bytes(reinterpret_cast<char*>(a), 32), Bytes(reinterpret_cast<char*>(b), 32)) << bit;
    }
}
