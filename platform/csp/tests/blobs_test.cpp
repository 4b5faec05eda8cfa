// The key blobs: what is built parses back, and malformed input is refused.
#include <gtest/gtest.h>

#include <string>

#include "csp/blobs.h"
#include "csp/capi.h"
#include "gost_oracle.h"

using csptest::Bytes;
using csptest::Hex;
using csptest::ToHex;

namespace {
const uint8_t* P(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }
}  // namespace

TEST(Blobs, OidTextAndDer) {
    const struct {
        const char* text;
        const char* der;
    } rows[] = {
        {"1.2.643.2.2.30.1", "06072a850302021e01"},
        {"1.2.643.7.1.1.2.3", "06082a85030701010203"},
        {"1.2.643.7.1.2.1.2.1", "06092a8503070102010201"},
        {"2.999.1", "0603883701"},
        // The largest arcs: 32 bits each, the first subidentifier 80 more.
        {"2.4294967295", "0605908080804f"},
        {"1.2.4294967295", "06062a8fffffff7f"},
    };
    for (const auto& r : rows) {
        uint8_t der[64];
        const size_t n = csp_oid_to_der(r.text, der, sizeof der);
        EXPECT_EQ(ToHex(Bytes(reinterpret_cast<char*>(der), n)), r.der);
        char text[64];
        size_t used = 0;
        const Bytes in = Hex(r.der);
        ASSERT_EQ(csp_oid_from_der(P(in), in.size(), text, sizeof text, &used), 0);
        EXPECT_STREQ(text, r.text);
        EXPECT_EQ(used, in.size());
    }
    for (const char* bad : {"", "1", "1.", ".1.2", "1..2", "3.1", "1.40", "1.2.x", "1.2.99999999999"}) {
        uint8_t der[64];
        EXPECT_EQ(csp_oid_to_der(bad, der, sizeof der), 0u) << bad;
    }
    // Arcs beyond 32 bits, which could not be written back, are refused.
    for (const char* bad :
         {"0600", "0602", "06022a", "06022a85", "0602802a", "05022a03", "06062a9080808000", "06059080808050"}) {
        const Bytes in = Hex(bad);
        char text[64];
        EXPECT_EQ(csp_oid_from_der(P(in), in.size(), text, sizeof text, nullptr), -1) << bad;
    }
}

TEST(Blobs, PublicKeyBlobLayout) {
    csp_public_blob_t blob{};
    blob.algid = CALG_GR3410EL;
    strcpy(blob.params.sign_oid, "1.2.643.2.2.35.1");
    strcpy(blob.params.hash_oid, "1.2.643.2.2.30.1");
    const Bytes key(64, '\x5a');
    blob.key = P(key);
    blob.key_length = key.size();
    uint8_t out[200];
    const size_t n = csp_public_blob_build(&blob, out, sizeof out);
    ASSERT_EQ(n, 16u + 20u + 64u);
    const Bytes b(reinterpret_cast<char*>(out), n);
    EXPECT_EQ(ToHex(b.substr(0, 36)),
              "06200000232e00004d414731000200003012"
              "06072a85030202230106072a850302021e01");
    csp_public_blob_t back{};
    ASSERT_EQ(csp_public_blob_parse(out, n, &back), 0);
    EXPECT_EQ(back.algid, CALG_GR3410EL);
    EXPECT_STREQ(back.params.sign_oid, "1.2.643.2.2.35.1");
    EXPECT_STREQ(back.params.hash_oid, "1.2.643.2.2.30.1");
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(back.key), back.key_length), key);
    // Truncated, a wrong key length or bit count, a bad magic: refused.
    EXPECT_EQ(csp_public_blob_parse(out, n - 1, &back), -1);
    Bytes bits = b;
    bits[13] = 0x04;
    EXPECT_EQ(csp_public_blob_parse(P(bits), bits.size(), &back), -1);
    Bytes magic = b;
    magic[8] = 'X';
    EXPECT_EQ(csp_public_blob_parse(P(magic), magic.size(), &back), -1);
    Bytes seqlen = b;
    seqlen[17] = 0x7f;
    EXPECT_EQ(csp_public_blob_parse(P(seqlen), seqlen.size(), &back), -1);
}

TEST(Blobs, SimpleAndSeedBlobs) {
    csp_simple_blob_t blob{};
    blob.key_algid = CALG_G28147;
    blob.wrap_algid = CALG_G28147;
    memset(blob.ukm, 1, 8);
    memset(blob.encrypted, 2, 32);
    memset(blob.mac, 3, 4);
    strcpy(blob.cipher_oid, "1.2.643.2.2.31.1");
    uint8_t out[200];
    EXPECT_EQ(csp_simple_blob_build(&blob, 4, out, sizeof out), 75u);
    ASSERT_EQ(csp_simple_blob_build(&blob, 44, out, sizeof out), 115u);
    const Bytes b(reinterpret_cast<char*>(out), 115);
    EXPECT_EQ(ToHex(b.substr(0, 16)), "012000001e660000fd514a371e660000");
    EXPECT_EQ(ToHex(b.substr(60, 11)), "300906072a850302021f01");
    EXPECT_EQ(b.substr(71), Bytes(44, '\0'));
    csp_simple_blob_t back{};
    ASSERT_EQ(csp_simple_blob_parse(out, 115, &back), 0);
    EXPECT_EQ(memcmp(back.encrypted, blob.encrypted, 32), 0);
    EXPECT_STREQ(back.cipher_oid, "1.2.643.2.2.31.1");
    Bytes dirty = b;
    dirty[100] = 1;  // the filling must be zero
    EXPECT_EQ(csp_simple_blob_parse(P(dirty), dirty.size(), &back), -1);
    EXPECT_EQ(csp_simple_blob_parse(out, 61, &back), -1);
}

TEST(Blobs, PrivateKeyBlobInTheClearAndWrapped) {
    csp_private_blob_t blob{};
    blob.algid = CALG_DH_EL_SF;
    strcpy(blob.params.sign_oid, "1.2.643.2.2.36.0");
    strcpy(blob.params.hash_oid, "1.2.643.2.2.30.1");
    const Bytes d(32, '\x11');
    blob.key = P(d);
    blob.key_length = 32;
    uint8_t out[200];
    const size_t clear = csp_private_blob_build(&blob, out, sizeof out);
    csp_private_blob_t back{};
    ASSERT_EQ(csp_private_blob_parse(out, clear, &back), 0);
    EXPECT_EQ(back.wrap_algid, 0u);
    blob.wrap_algid = CALG_PRO_EXPORT;
    const size_t wrapped = csp_private_blob_build(&blob, out, sizeof out);
    EXPECT_EQ(wrapped, clear + 4);
    ASSERT_EQ(csp_private_blob_parse(out, wrapped, &back), 0);
    EXPECT_EQ(back.wrap_algid, CALG_PRO_EXPORT);
    EXPECT_EQ(csp_private_blob_parse(out, wrapped - 4, &back), -1);
}

TEST(Blobs, DiversificationBlob) {
    const Bytes good = Hex("70200000 1e660000 26660000 44495631 04000000 00010203");
    csp_divers_blob_t blob{};
    ASSERT_EQ(csp_divers_blob_parse(P(good), good.size(), &blob), 0);
    EXPECT_EQ(blob.divers_algid, CALG_PRO_DIVERS);
    EXPECT_EQ(blob.data_length, 4u);
    EXPECT_EQ(csp_divers_blob_parse(P(good), good.size() - 1, &blob), -1);
    Bytes big = good;
    big[16] = 0x40;
    EXPECT_EQ(csp_divers_blob_parse(P(big), big.size(), &blob), -1);
}
