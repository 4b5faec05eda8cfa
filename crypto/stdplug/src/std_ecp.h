/* Elliptic-curve groups for Diffie-Hellman: each group given by its
 * parameters is made once per process (with a curve libcrypto knows by name
 * taking that curve's own arithmetic), and every instance takes a copy, so
 * that an instance's group costs no inversions and no curve checks. */
#ifndef STDPLUG_STD_ECP_H
#define STDPLUG_STD_ECP_H

#include <openssl/bn.h>
#include <openssl/ec.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A group of its own for the caller (EC_GROUP_free) with y^2 = x^3 + ax + b
 * over p, generator (gx, gy) of order n: a copy of the one remembered for
 * these parameters, made on first use. NULL when the parameters make no
 * group or on allocation failure. */
EC_GROUP* std_ecp_group(const BIGNUM* p, const BIGNUM* a, const BIGNUM* b, const BIGNUM* gx, const BIGNUM* gy,
                        const BIGNUM* n, BN_CTX* ctx);

#ifdef __cplusplus
}
#endif

#endif
