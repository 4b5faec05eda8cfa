/* The algorithms the standard plug-in offers: every non-GOST cipher,
 * integrity algorithm, PRF, hash and group of the IKE engine's tables. */
#include "std_core.h"

/* Describes the algorithms as constant rows, hands the rows out as one array and decides by family
   which of them run at user or kernel level. Each row joins a CP_ALG_INFO with what the core needs
   to compute it: the family that selects the code path, libcrypto's name and the length of the IV
   in the packet. The initializer is positional, so the arguments and the literal zeros must keep
   the field order of CP_ALG_INFO and std_alg_t. Rows carry no level bits; std_family_at_level
   answers that separately. */
#define ALG(id, type, mode, kmin, kmax, kdef, block, out, milen, nonce, name, fam, evp, iv)                           \
    {                                                                                                                 \
        {(id), (type), (mode), 0, (kmin), (kmax), (kdef), 0, 0, (block), (out), (milen), (nonce), 0, name, 0}, (fam), \
            (evp), (iv)                                                                                               \
    }

/* The evp strings are matched exactly: std_hmac_new compares them with its own digest names, so
   "SHA2-256" finds the direct HMAC, while the SHA3 names get CP_NOT_SUPPORTED there and need
   libcrypto's MAC. A %u stands for the key size in bits, as in AES-256-CBC for a 32-byte key. For
   GCM the nonce column's 4 salt bytes and the 8-byte packet IV make the 12-byte nonce; for CCM 3
   and 8 make 11. */
static const std_alg_t k_algs[] = {
    /* hashes: Blocklen is the HMAC block */
    ALG(CP_ALG_MD5, CP_TYPE_HASH, CP_MODE_PLAIN, 0, 0, 0, 64, 16, 0, 0, "MD5", STD_HASH, "MD5", 0),
    ALG(CP_ALG_SHA1, CP_TYPE_HASH, CP_MODE_PLAIN, 0, 0, 0, 64, 20, 0, 0, "SHA1", STD_HASH, "SHA1", 0),
    ALG(CP_ALG_SHA2_256, CP_TYPE_HASH, CP_MODE_PLAIN, 0, 0, 0, 64, 32, 0, 0, "SHA2-256", STD_HASH, "SHA2-256", 0),
    ALG(CP_ALG_SHA2_384, CP_TYPE_HASH, CP_MODE_PLAIN, 0, 0, 0, 128, 48, 0, 0, "SHA2-384", STD_HASH, "SHA2-384", 0),
    ALG(CP_ALG_SHA2_512, CP_TYPE_HASH, CP_MODE_PLAIN, 0, 0, 0, 128, 64, 0, 0, "SHA2-512", STD_HASH, "SHA2-512", 0),
    ALG(CP_ALG_SHA3_224, CP_TYPE_HASH, CP_MODE_PLAIN, 0, 0, 0, 144, 28, 0, 0, "SHA3-224", STD_HASH, "SHA3-224", 0),
    ALG(CP_ALG_SHA3_256, CP_TYPE_HASH, CP_MODE_PLAIN, 0, 0, 0, 136, 32, 0, 0, "SHA3-256", STD_HASH, "SHA3-256", 0),
    ALG(CP_ALG_SHA3_384, CP_TYPE_HASH, CP_MODE_PLAIN, 0, 0, 0, 104, 48, 0, 0, "SHA3-384", STD_HASH, "SHA3-384", 0),
    ALG(CP_ALG_SHA3_512, CP_TYPE_HASH, CP_MODE_PLAIN, 0, 0, 0, 72, 64, 0, 0, "SHA3-512", STD_HASH, "SHA3-512", 0),
    /* HMACs (integrity and PRF): any key length */
    ALG(CP_ALG_MD5, CP_TYPE_MAC, CP_MODE_HMAC, 0, 0, 16, 64, 16, 0, 0, "HMAC-MD5", STD_HMAC, "MD5", 0),
    ALG(CP_ALG_SHA1, CP_TYPE_MAC, CP_MODE_HMAC, 0, 0, 20, 64, 20, 0, 0, "HMAC-SHA1", STD_HMAC, "SHA1", 0),
    ALG(CP_ALG_SHA2_256, CP_TYPE_MAC, CP_MODE_HMAC, 0, 0, 32, 64, 32, 0, 0, "HMAC-SHA2-256", STD_HMAC, "SHA2-256", 0),
    ALG(CP_ALG_SHA2_384, CP_TYPE_MAC, CP_MODE_HMAC, 0, 0, 48, 128, 48, 0, 0, "HMAC-SHA2-384", STD_HMAC, "SHA2-384", 0),
    ALG(CP_ALG_SHA2_512, CP_TYPE_MAC, CP_MODE_HMAC, 0, 0, 64, 128, 64, 0, 0, "HMAC-SHA2-512", STD_HMAC, "SHA2-512", 0),
    ALG(CP_ALG_SHA3_224, CP_TYPE_MAC, CP_MODE_HMAC, 0, 0, 28, 144, 28, 0, 0, "HMAC-SHA3-224", STD_HMAC, "SHA3-224", 0),
    ALG(CP_ALG_SHA3_256, CP_TYPE_MAC, CP_MODE_HMAC, 0, 0, 32, 136, 32, 0, 0, "HMAC-SHA3-256", STD_HMAC, "SHA3-256", 0),
    ALG(CP_ALG_SHA3_384, CP_TYPE_MAC, CP_MODE_HMAC, 0, 0, 48, 104, 48, 0, 0, "HMAC-SHA3-384", STD_HMAC, "SHA3-384", 0),
    ALG(CP_ALG_SHA3_512, CP_TYPE_MAC, CP_MODE_HMAC, 0, 0, 64, 72, 64, 0, 0, "HMAC-SHA3-512", STD_HMAC, "SHA3-512", 0),
    /* AES-XCBC (RFC 3566, PRF RFC 4434) and AES-CMAC (RFC 4494, PRF RFC 4615) */
    ALG(CP_ALG_AES, CP_TYPE_MAC, CP_MODE_XCBC, 0, 0, 16, 16, 16, 0, 0, "AES-XCBC", STD_XCBC, "AES-128-ECB", 0),
    ALG(CP_ALG_AES, CP_TYPE_MAC, CP_MODE_CMAC, 0, 0, 16, 16, 16, 0, 0, "AES-CMAC", STD_CMAC, "AES-128-CBC", 0),
    /* ciphers */
    ALG(CP_ALG_DES, CP_TYPE_CIPHER, CP_MODE_CBC, 8, 8, 8, 8, 0, 0, 0, "DES-CBC", STD_CBC, "DES-CBC", 8),
    ALG(CP_ALG_DES3, CP_TYPE_CIPHER, CP_MODE_CBC, 24, 24, 24, 8, 0, 0, 0, "3DES-CBC", STD_CBC, "DES-EDE3-CBC", 8),
    ALG(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 16, 32, 16, 16, 0, 0, 0, "AES-CBC", STD_CBC, "AES-%u-CBC", 16),
    ALG(CP_ALG_CAMELLIA, CP_TYPE_CIPHER, CP_MODE_CBC, 16, 32, 16, 16, 0, 0, 0, "Camellia-CBC", STD_CBC,
        "CAMELLIA-%u-CBC", 16),
    ALG(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CTR, 16, 32, 16, 1, 0, 0, 4, "AES-CTR", STD_CTR, "AES-%u-CTR", 8),
    ALG(CP_ALG_CAMELLIA, CP_TYPE_CIPHER, CP_MODE_CTR, 16, 32, 16, 1, 0, 0, 4, "Camellia-CTR", STD_CTR,
        "CAMELLIA-%u-CTR", 8),
    /* combined modes: the ICV length comes with the calls (8, 12 or 16) */
    ALG(CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_GCM, 16, 32, 16, 1, 16, 16, 4, "AES-GCM", STD_GCM, "AES-%u-GCM", 8),
    ALG(CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_CCM, 16, 32, 16, 1, 16, 16, 3, "AES-CCM", STD_CCM, "AES-%u-CCM", 8),
    ALG(CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_GMAC, 16, 32, 16, 1, 16, 16, 4, "NULL/AES-GMAC", STD_GMAC, "AES-%u-GCM", 8),
    /* groups: parameters come as key attributes */
    ALG(CP_ALG_MODP_DH, CP_TYPE_KEYEXCHANGE, CP_MODE_PLAIN, 0, 0, 0, 0, 0, 0, 0, "MODP-DH", STD_MODP, "", 0),
    ALG(CP_ALG_ECP_DH, CP_TYPE_KEYEXCHANGE, CP_MODE_PLAIN, 0, 0, 0, 0, 0, 0, 0, "ECP-DH", STD_ECP, "", 0),
};

/* count is written unconditionally, so it must not be null. It is derived from the array, and a
   row added above is counted without another edit. */
const std_alg_t* std_alg_table(unsigned* count) {
    *count = sizeof k_algs / sizeof k_algs[0];
    /* The rows are static and constant: a state can keep a pointer to its row in alg, and the
       caller frees nothing. */
    return k_algs;
}

/* Packets use ciphers, combined modes, integrity algorithms and hashes (for
 * the HMAC the module builds); IKE uses everything but the packet-only
 * combined GMAC. */
int std_family_at_level(std_family_t f, uint32_t level) {
    /* This is an equality test, not a mask, so ask about one level per call. The kernel level
       takes GMAC along with the ciphers and MACs, but neither Diffie-Hellman family. */
    if (level == CP_FLAG_KERNEL) return f != STD_MODP && f != STD_ECP;
    /* Any level value other than exactly CP_FLAG_KERNEL gets the user answer: STD_GCM and STD_MODP
       give 1, STD_GMAC gives 0. */
    return f != STD_GMAC;
}
