/* HMAC (RFC 2104) straight over libcrypto's digest functions: the keyed
 * inner and outer states are computed once and copied at every restart, the
 * three digest states in one allocation, a third of what a MAC context of
 * libcrypto's EVP layer holds. */
#ifndef STDPLUG_STD_HMAC_H
#define STDPLUG_STD_HMAC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct std_hmac std_hmac_t;

/* An HMAC over the digest of that libcrypto name ("SHA2-256"...), keyed
 * with key (any length) and started. CP_OK; CP_NOT_SUPPORTED for a digest
 * without a direct form here (the caller takes libcrypto's MAC instead);
 * CP_NO_MEMORY. */
int std_hmac_new(const char* digest, const uint8_t* key, uint32_t len, std_hmac_t** out);
/* Makes the HMAC keep only its keyed inner and outer states, its running
 * state made for each value and freed after it (the object moves: *h is
 * replaced). CP_OK, or CP_NO_MEMORY with *h unchanged. */
int std_hmac_make_transient(std_hmac_t** h);
/* Wipes the keyed states and frees them; none is nothing. */
void std_hmac_free(std_hmac_t* h);
/* Starts a new value under the same key. */
void std_hmac_restart(std_hmac_t* h);
int std_hmac_update(std_hmac_t* h, const uint8_t* in, size_t len);
/* Writes the value (*len: the digest length) and starts a new one. */
int std_hmac_final(std_hmac_t* h, uint8_t* out, uint32_t* len);

#ifdef __cplusplus
}
#endif

#endif
