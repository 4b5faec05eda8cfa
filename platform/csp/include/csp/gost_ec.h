/* GOST R 34.10-2001 and 34.10-2012 (256 and 512 bits): key pairs,
 * signatures and the VKO key agreement (RFC 4357 5.2, RFC 7836 4.3), over
 * OpenSSL's big-number and elliptic-curve arithmetic with the standard
 * parameter sets. Plain C for the user-level and the kernel-level provider.
 *
 * Byte forms, as PKCS#11 and the certificates carry them:
 * - a private key d: curve-size bytes, little-endian;
 * - a public key Q: x then y, each curve-size bytes, little-endian;
 * - a digest: the hash function's output bytes, read as a little-endian e;
 * - a signature: s then r, each curve-size bytes, big-endian.
 * Results are 0 for success and -1 for failure; outputs are left undefined
 * on failure. */
#ifndef CSP_GOST_EC_H
#define CSP_GOST_EC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gost_curve gost_curve_t;

/* The curve of a parameter-set OID (dotted text), or null for an unknown one.
 * Several OIDs name the same curve (CryptoPro-A, XchA, TC26 256-B ...). */
const gost_curve_t* gost_curve_by_oid(const char* oid);
/* 32 or 64. */
unsigned gost_curve_size(const gost_curve_t* curve);

/* Q = d P. */
int gost_ec_public_key(const gost_curve_t* curve, const uint8_t* d, uint8_t* q);
/* A fresh d in [1, q-1] and its Q. */
int gost_ec_generate(const gost_curve_t* curve, uint8_t* d, uint8_t* q);
/* A public key on the curve, not the point at infinity and of order q. */
int gost_ec_check_public(const gost_curve_t* curve, const uint8_t* q);

/* k: the per-signature secret as curve-size big-endian bytes, for published
 * test vectors only; null draws a fresh one. */
int gost_ec_sign(const gost_curve_t* curve, const uint8_t* d, const uint8_t* digest, size_t digest_length,
                 const uint8_t* k, uint8_t* signature);
/* 0 when the signature is valid for the digest and Q. */
int gost_ec_verify(const gost_curve_t* curve, const uint8_t* q, const uint8_t* digest, size_t digest_length,
                   const uint8_t* signature);

/* VKO: K = (h UKM d mod q) Q_peer, the output is hash(K.x || K.y) with the
 * gost_hash algorithm given (its size: 32 or 64 bytes). ukm: 8 bytes read as a
 * little-endian number; 0 counts as 1. */
int gost_ec_vko(const gost_curve_t* curve, const uint8_t* d, const uint8_t* peer, const uint8_t ukm[8], int hash_alg,
                uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif
