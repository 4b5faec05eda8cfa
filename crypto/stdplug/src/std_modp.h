/* MODP exponentiation for Diffie-Hellman: a fixed base's powers, tabled
 * once per group and process, so that a key pair costs a quarter of the
 * multiplications of a square-and-multiply exponentiation. */
#ifndef STDPLUG_STD_MODP_H
#define STDPLUG_STD_MODP_H

#include <openssl/bn.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct std_modp_base std_modp_base_t;

/* The table of g's powers modulo p for exponents of up to bits bits, made
 * on first use and kept while the library is loaded (shared by threads);
 * the caller holds it until std_modp_release. NULL when it cannot be made
 * or too many groups have one already. */
const std_modp_base_t* std_modp_base(const BIGNUM* p, const BIGNUM* g, int bits, BN_CTX* ctx);
void std_modp_release(const std_modp_base_t* b);

/* The group's Montgomery form, for other exponentiations modulo its p. */
BN_MONT_CTX* std_modp_mont(const std_modp_base_t* b);

/* out = g^x mod p, with the same multiplications and table reads whatever
 * x's digits. 1 on success; 0 when x is negative or longer than the
 * table's bits, or on allocation failure. */
int std_modp_power(const std_modp_base_t* b, BIGNUM* out, const BIGNUM* x, BN_CTX* ctx);

#ifdef __cplusplus
}
#endif

#endif
