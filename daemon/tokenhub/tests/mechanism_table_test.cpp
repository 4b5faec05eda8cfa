// The mechanism table read in both directions: the mechanism a session signs
// and hashes with for each algorithm, and every type the token lists maps back.
#include <gtest/gtest.h>

#include "mechanism_table.h"

namespace {

// An algorithm id ORs a hash part with a key part, and the rows pin how much the hash part counts.
// RSA ignores it, so SHA256 with RSA still gives CKM_RSA_PKCS. PSS uses it, so SHA256 with PSS
// gives CKM_SHA256_RSA_PKCS_PSS, while MD5 falls back to plain CKM_RSA_PKCS_PSS. Zero is the
// answer when there is nothing to sign with.
TEST(MechanismTable, SignatureMechanismOfEachAlgorithm) {
    const struct {
        pki_alg_t alg;
        CK_MECHANISM_TYPE mechanism;
    } cases[] = {
        {PKI_ALG_RSA, CKM_RSA_PKCS},
        {PKI_HASH_SHA256 | PKI_ALG_RSA, CKM_RSA_PKCS},  // the data is signed as given
        {PKI_ALG_RSASSA_PSS, CKM_RSA_PKCS_PSS},
        {PKI_HASH_SHA1 | PKI_ALG_RSASSA_PSS, CKM_SHA1_RSA_PKCS_PSS},
        {PKI_HASH_SHA224 | PKI_ALG_RSASSA_PSS, CKM_SHA224_RSA_PKCS_PSS},
        {PKI_HASH_SHA256 | PKI_ALG_RSASSA_PSS, CKM_SHA256_RSA_PKCS_PSS},
        {PKI_HASH_SHA384 | PKI_ALG_RSASSA_PSS, CKM_SHA384_RSA_PKCS_PSS},
        {PKI_HASH_SHA512 | PKI_ALG_RSASSA_PSS, CKM_SHA512_RSA_PKCS_PSS},
        {PKI_HASH_MD5 | PKI_ALG_RSASSA_PSS, CKM_RSA_PKCS_PSS},  // any other hash
        {PKI_ALG_DSA, CKM_DSA},
        {PKI_HASH_SHA1 | PKI_ALG_DSA, CKM_DSA},
        {PKI_ALG_GOST3410_94, CKM_GOSTR3410},
        {PKI_ALG_GOST3410_2001, CKM_GOSTR3410},
        {PKI_ALG_VARIANT_ZIVE | PKI_HASH_GOST3411_94 | PKI_ALG_GOST3410_2001, CKM_GOSTR3410},
        {PKI_ALG_GOST3410_2012_256, CKM_GOSTR3410},
        {PKI_ALG_GOST3410_2012_512, 0xD4321006},
        {PKI_ALG_DHKA, 0},
        {PKI_HASH_SHA256, 0},  // a hash alone signs nothing
        {0, 0},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports each bad row, named by its
    // algorithm in hex.
    for (const auto& c : cases) EXPECT_EQ(PKCS11::pki_alg_to_mechanism_sign_(c.alg), c.mechanism) << std::hex << c.alg;
}

// Only a bare hash has a digest mechanism: SHA256 gives CKM_SHA256, but SHA256 combined with RSA
// gives 0. The ZIVE variant flag is the exception and does not change the result.
TEST(MechanismTable, DigestMechanismOfEachHash) {
    const struct {
        pki_alg_t alg;
        CK_MECHANISM_TYPE mechanism;
    } cases[] = {
        {PKI_HASH_SHA1, CKM_SHA_1},
        {PKI_HASH_SHA224, CKM_SHA224},
        {PKI_HASH_SHA256, CKM_SHA256},
        {PKI_HASH_SHA384, CKM_SHA384},
        {PKI_HASH_SHA512, CKM_SHA512},
        {PKI_HASH_MD2, CKM_MD2},
        {PKI_HASH_MD5, CKM_MD5},
        {PKI_HASH_GOST3411_94, CKM_GOSTR3411},
        {PKI_ALG_VARIANT_ZIVE | PKI_HASH_GOST3411_94, CKM_GOSTR3411},
        {PKI_HASH_GOST3411_2012_256, 0xD4321012},
        {PKI_HASH_GOST3411_2012_512, 0xD4321013},
        {PKI_HASH_SHA, 0},
        {PKI_HASH_SHA256 | PKI_ALG_RSA, 0},
        {PKI_ALG_RSA, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(PKCS11::DigestMechanism(c.alg), c.mechanism) << std::hex << c.alg;
}

// What a session chooses, a token's list must recognise as that same algorithm.
TEST(MechanismTable, ChosenMechanismsAreListedUnderTheirAlgorithm) {
    for (pki_alg_t hash :
         {PKI_HASH_SHA1, PKI_HASH_SHA224, PKI_HASH_SHA256, PKI_HASH_SHA384, PKI_HASH_SHA512, PKI_HASH_MD2, PKI_HASH_MD5,
          PKI_HASH_GOST3411_94, PKI_HASH_GOST3411_2012_256, PKI_HASH_GOST3411_2012_512}) {
        // Reset on each pass, so a result left from the previous hash cannot satisfy the
        // comparison.
        pki_alg_t listed = 0;
        ASSERT_TRUE(PKCS11::MechanismToAlg(PKCS11::DigestMechanism(hash), listed)) << std::hex << hash;
        EXPECT_EQ(listed, hash);
    }
    // Only algorithms that survive the round trip belong here. PKI_ALG_GOST3410_94, for one, also
    // signs with CKM_GOSTR3410, which reads back as PKI_ALG_GOST3410_2001.
    for (pki_alg_t alg : {pki_alg_t(PKI_ALG_RSA), pki_alg_t(PKI_ALG_RSASSA_PSS), pki_alg_t(PKI_ALG_DSA),
                          pki_alg_t(PKI_ALG_GOST3410_2001), pki_alg_t(PKI_ALG_GOST3410_2012_512),
                          pki_alg_t(PKI_HASH_SHA256 | PKI_ALG_RSASSA_PSS)}) {
        pki_alg_t listed = 0;
        ASSERT_TRUE(PKCS11::MechanismToAlg(PKCS11::pki_alg_to_mechanism_sign_(alg), listed)) << std::hex << alg;
        EXPECT_EQ(listed, alg);
    }
    // A failed lookup must leave its output argument alone; 42 is a marker that would show any
    // write made by the three calls below.
    pki_alg_t untouched = 42;
    for (CK_MECHANISM_TYPE unknown : {CK_MECHANISM_TYPE(0x7), CK_MECHANISM_TYPE(0xC), CK_MECHANISM_TYPE(0x1202)})
        EXPECT_FALSE(PKCS11::MechanismToAlg(unknown, untouched)) << std::hex << unknown;
    EXPECT_EQ(untouched, 42u);
}

// Several algorithms share CKK_GOSTR3410, so the two directions are not inverses:
// PKI_ALG_GOST3410_94 maps to that key type, which maps back to PKI_ALG_GOST3410_2001.
TEST(MechanismTable, KeyTypes) {
    EXPECT_EQ(PKCS11::KeyTypeToAlg(CKK_RSA), PKI_ALG_RSA);
    EXPECT_EQ(PKCS11::KeyTypeToAlg(CKK_DSA), PKI_ALG_DSA);
    EXPECT_EQ(PKCS11::KeyTypeToAlg(CKK_GOSTR3410), PKI_ALG_GOST3410_2001);
    EXPECT_EQ(PKCS11::KeyTypeToAlg(0xD4321003), PKI_ALG_GOST3410_2012_512);
    // Zero means that the key type has no algorithm here.
    EXPECT_EQ(PKCS11::KeyTypeToAlg(CKK_EC), 0u);
    for (pki_alg_t gost : {PKI_ALG_GOST3410_94, PKI_ALG_GOST3410_2001, PKI_ALG_GOST3410_2012_256}) {
        CK_KEY_TYPE type = 0;
        ASSERT_TRUE(PKCS11::AlgToKeyType(gost, type));
        EXPECT_EQ(type, CKK_GOSTR3410);
        EXPECT_TRUE(PKCS11::IsGostKey(gost));
    }
    CK_KEY_TYPE type = 0;
    EXPECT_FALSE(PKCS11::AlgToKeyType(PKI_ALG_RSASSA_PSS, type));
    EXPECT_FALSE(PKCS11::IsGostKey(PKI_ALG_RSA));
    // The 512-bit algorithm counts as GOST although its key type is not CKK_GOSTR3410, which keeps
    // it out of the loop above.
    EXPECT_TRUE(PKCS11::IsGostKey(PKI_ALG_GOST3410_2012_512));
}

}  // namespace
