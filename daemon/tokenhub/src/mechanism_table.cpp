// PKCS#11 mechanisms and key types against the system's algorithms, in both
// directions: which algorithm a token's mechanism serves (the token's lists),
// and which mechanism a session uses to sign or hash with an algorithm.
#include "mechanism_table.h"

#include "session_internal.h"

namespace PKCS11 {

namespace {

// Listed: the row names the mechanism's algorithm in the token's lists.
// Signs / Digests: the row is the one a session chooses for its algorithm.
enum Role : unsigned { Listed = 1, Signs = 2, Digests = 4 };

struct MechanismRow {
    CK_MECHANISM_TYPE type;
    pki_alg_t alg;
    unsigned roles;
};

const MechanismRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, PKI_ALG_RSA, Listed},
    {CKM_RSA_PKCS, PKI_ALG_RSA, Listed | Signs},
    {CKM_RSA_9796, PKI_ALG_RSA, Listed},
    {CKM_RSA_X_509, PKI_ALG_RSA, Listed},
    {CKM_MD2_RSA_PKCS, PKI_HASH_MD2 | PKI_ALG_RSA, Listed},
    {CKM_MD5_RSA_PKCS, PKI_HASH_MD5 | PKI_ALG_RSA, Listed},
    {CKM_SHA1_RSA_PKCS, PKI_HASH_SHA1 | PKI_ALG_RSA, Listed},
    {CKM_RSA_PKCS_OAEP, PKI_ALG_RSA, Listed},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, PKI_ALG_RSA, Listed},
    {CKM_RSA_X9_31, PKI_ALG_RSA, Listed},
    {CKM_RSA_PKCS_PSS, PKI_ALG_RSASSA_PSS, Listed | Signs},
    {CKM_SHA1_RSA_PKCS_PSS, PKI_HASH_SHA1 | PKI_ALG_RSASSA_PSS, Listed | Signs},
    {CKM_DSA_KEY_PAIR_GEN, PKI_ALG_DSA, Listed},
    {CKM_DSA, PKI_ALG_DSA, Listed | Signs},
    {CKM_DSA_SHA1, PKI_HASH_SHA1 | PKI_ALG_DSA, Listed},
    {CKM_SHA256_RSA_PKCS, PKI_HASH_SHA256 | PKI_ALG_RSA, Listed},
    {CKM_SHA384_RSA_PKCS, PKI_HASH_SHA384 | PKI_ALG_RSA, Listed},
    {CKM_SHA512_RSA_PKCS, PKI_HASH_SHA512 | PKI_ALG_RSA, Listed},
    {CKM_SHA256_RSA_PKCS_PSS, PKI_HASH_SHA256 | PKI_ALG_RSASSA_PSS, Listed | Signs},
    {CKM_SHA384_RSA_PKCS_PSS, PKI_HASH_SHA384 | PKI_ALG_RSASSA_PSS, Listed | Signs},
    {CKM_SHA512_RSA_PKCS_PSS, PKI_HASH_SHA512 | PKI_ALG_RSASSA_PSS, Listed | Signs},
    {CKM_SHA224_RSA_PKCS, PKI_HASH_SHA224 | PKI_ALG_RSA, Listed},
    {CKM_SHA224_RSA_PKCS_PSS, PKI_HASH_SHA224 | PKI_ALG_RSASSA_PSS, Listed | Signs},
    {CKM_MD2, PKI_HASH_MD2, Listed | Digests},
    {CKM_MD5, PKI_HASH_MD5, Listed | Digests},
    {CKM_SHA_1, PKI_HASH_SHA1, Listed | Digests},
    {CKM_SHA256, PKI_HASH_SHA256, Listed | Digests},
    {CKM_SHA224, PKI_HASH_SHA224, Listed | Digests},
    {CKM_SHA384, PKI_HASH_SHA384, Listed | Digests},
    {CKM_SHA512, PKI_HASH_SHA512, Listed | Digests},
    {CKM_GOSTR3410_KEY_PAIR_GEN, PKI_ALG_GOST3410_2001, Listed},
    {CKM_GOSTR3410, PKI_ALG_GOST3410_2001, Listed | Signs},
    {CKM_GOSTR3410, PKI_ALG_GOST3410_94, Signs},
    {CKM_GOSTR3410, PKI_ALG_GOST3410_2012_256, Signs},
    {CKM_GOSTR3411, PKI_HASH_GOST3411_94, Listed | Digests},
    {CKM_GOSTR3411_HMAC, PKI_HASH_GOST3411_94, Listed},
    {kMechVendorGost2001_0, PKI_ALG_GOST3410_2001, Listed},
    {kMechVendorGost2001_1, PKI_ALG_GOST3410_2001, Listed},
    {kMechGost2012_512_KeyGen, PKI_ALG_GOST3410_2012_512, Listed},
    {kMechGost2012_512_Sign, PKI_ALG_GOST3410_2012_512, Listed | Signs},
    {kMechVendorGost2012_256, PKI_ALG_GOST3410_2012_256, Listed},
    {kMechVendorGost2012_512, PKI_ALG_GOST3410_2012_512, Listed},
    {kMechVendorGost3411_94_0, PKI_HASH_GOST3411_94, Listed},
    {kMechVendorGost3411_94_1, PKI_HASH_GOST3411_94, Listed},
    {kMechGost3411_2012_256, PKI_HASH_GOST3411_2012_256, Listed | Digests},
    {kMechGost3411_2012_512, PKI_HASH_GOST3411_2012_512, Listed | Digests},
    {kMechVendorGost3411_2012_256, PKI_HASH_GOST3411_2012_256, Listed},
    {kMechVendorGost3411_2012_512, PKI_HASH_GOST3411_2012_512, Listed},
};

CK_MECHANISM_TYPE FindMechanism(unsigned role, pki_alg_t alg) {
    for (const MechanismRow& row : kMechanisms) {
        if ((row.roles & role) != 0 && row.alg == alg) return row.type;
    }
    return 0;
}

struct KeyTypeRow {
    CK_KEY_TYPE type;
    pki_alg_t alg;
};

// The first row of a key type gives its algorithm when the key is read back.
const KeyTypeRow kKeyTypes[] = {
    {CKK_RSA, PKI_ALG_RSA},
    {CKK_DSA, PKI_ALG_DSA},
    {CKK_GOSTR3410, PKI_ALG_GOST3410_2001},
    {CKK_GOSTR3410, PKI_ALG_GOST3410_94},
    {CKK_GOSTR3410, PKI_ALG_GOST3410_2012_256},
    {kKeyTypeGost2012_512, PKI_ALG_GOST3410_2012_512},
};

}  // namespace

bool MechanismToAlg(CK_MECHANISM_TYPE type, pki_alg_t& alg) {
    for (const MechanismRow& row : kMechanisms) {
        if ((row.roles & Listed) != 0 && row.type == type) {
            alg = row.alg;
            return true;
        }
    }
    return false;
}

CK_MECHANISM_TYPE pki_alg_to_mechanism_sign_(pki_alg_t alg) {
    // Only RSASSA-PSS picks its mechanism by the hash; every other key signs
    // the caller's data as given.
    const pki_alg_t key = alg & PKI_ALG_KEY_MASK;
    if (key == PKI_ALG_RSASSA_PSS) {
        if (CK_MECHANISM_TYPE withHash = FindMechanism(Signs, alg & PKI_ALG_NO_VARIANT_MASK)) return withHash;
    }
    return FindMechanism(Signs, key);
}

CK_MECHANISM_TYPE DigestMechanism(pki_alg_t alg) { return FindMechanism(Digests, alg & PKI_ALG_NO_VARIANT_MASK); }

pki_alg_t KeyTypeToAlg(CK_KEY_TYPE type) {
    for (const KeyTypeRow& row : kKeyTypes) {
        if (row.type == type) return row.alg;
    }
    return 0;
}

bool AlgToKeyType(pki_alg_t alg, CK_KEY_TYPE& type) {
    for (const KeyTypeRow& row : kKeyTypes) {
        if (row.alg == alg) {
            type = row.type;
            return true;
        }
    }
    return false;
}

bool IsGostKey(pki_alg_t alg) {
    CK_KEY_TYPE type = 0;
    return AlgToKeyType(alg, type) && (type == CKK_GOSTR3410 || type == kKeyTypeGost2012_512);
}

}  // namespace PKCS11
