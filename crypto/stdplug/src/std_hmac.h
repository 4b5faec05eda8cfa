/* HMAC (RFC 2104) straight over libcrypto's digest functions: the keyed
 * inner and outer states are computed once and copied at every restart, the
 * three digest states in one allocation, a third of what a MAC context of
 * libcrypto's EVP layer holds; or, transient, only the key. */
#ifndef STDPLUG_STD_HMAC_H
#define STDPLUG_STD_HMAC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct std_hmac std_hmac_t;

/* An HMAC over the digest of that libcrypto name ("SHA2-256"...), keyed
 * with key (any length) and started. A held HMAC keeps its keyed inner and
 * outer states and a running one; a transient one keeps only the key and
 * makes the keyed states for each value (two digest blocks more per value),
 * for keys used now and then. CP_OK; CP_NOT_SUPPORTED for a digest without
 * a direct form here (the caller takes libcrypto's MAC instead);
 * CP_NO_MEMORY. */
int std_hmac_new(const char* digest, const uint8_t* key, uint32_t len, int transient, std_hmac_t** out);
/* Wipes the keyed states (or the key) and frees them; none is nothing. */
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
