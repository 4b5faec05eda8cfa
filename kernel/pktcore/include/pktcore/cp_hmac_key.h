/* HMAC key preparation (RFC 2104) over any hash: one source, built into the
 * packet module's crypto provider and into the user-space provider, which
 * both build an HMAC from a plug-in's hash. Plain C with no library calls,
 * so that it runs on either side unchanged. */
#ifndef PKTCORE_CP_HMAC_KEY_H
#define PKTCORE_CP_HMAC_KEY_H

#include <stdint.h>

#include "pktcore/cp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest digest, and the largest block (SHA3-224's is 144): the lengths
 * come from plug-ins and, in the module, from user space. */
#define CP_HMAC_MAX_DIGEST 64u
#define CP_HMAC_MAX_BLOCK 256u

/* Non-zero when a hash of block b and digest d bytes can carry an HMAC. */
static inline int cp_hmac_sizes_valid(uint32_t b, uint32_t d) {
    return b != 0 && b <= CP_HMAC_MAX_BLOCK && d != 0 && d <= b && d <= CP_HMAC_MAX_DIGEST;
}

/* The open hash the HMAC is built on, as its caller reaches it. Each call
 * returns a crypto status (CP_OK on success). */
typedef struct cp_hmac_hash {
    void* inst;
    /* Feeds len bytes; with out set, finishes instead into out (room *out_len). */
    int (*transform)(void* inst, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len);
    /* Starts the hash again with no key. */
    int (*reopen)(void* inst);
} cp_hmac_hash_t;

/* The steps of the preparation, for the caller's failure message. */
enum {
    CP_HMAC_STEP_HASH_KEY = 1, /* hashing a key longer than the block */
    CP_HMAC_STEP_FINISH_KEY,   /* its final step */
    CP_HMAC_STEP_RESTART,      /* starting the hash again after it */
    CP_HMAC_STEP_INNER_PAD,    /* feeding the inner pad */
};

/* Keys the open hash h (block b bytes, digest d bytes, both checked with
 * cp_hmac_sizes_valid): a key longer than b is replaced by its hash (written
 * into digest, d bytes); ipad and opad (b bytes each) receive the key XOR
 * 0x36 and XOR 0x5C, padded with 0x36 and 0x5C; ipad is fed to the hash. A
 * null key is the empty key. CP_OK, or the failing call's status with *step
 * set to the failing CP_HMAC_STEP_. */
int cp_hmac_key(const cp_hmac_hash_t* h, const uint8_t* key, uint32_t key_len, uint32_t b, uint32_t d, uint8_t* ipad,
                uint8_t* opad, uint8_t* digest, int* step);

/* The failure text of a step, as "bad Transform1 (HMAC)"; "" for no step. */
const char* cp_hmac_step_text(int step);

#ifdef __cplusplus
}
#endif

#endif
