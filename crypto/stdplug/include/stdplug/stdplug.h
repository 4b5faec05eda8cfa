/* The standard-algorithm plug-ins over libcrypto: stdplug_user (a user
 * plug-in library for IKE) and stdplug (a kernel plug-in loaded into the
 * packet module host, for ESP and AH). Both offer the non-GOST algorithms of
 * the IKE engine's tables through the ordinary plug-in interfaces
 * (cp/cp_plugin.h, pktcore/cp_kernel.h).
 *
 * Conventions beyond cp/cp_plugin.h:
 * - Ciphers (CBC, CTR): a key of Keylen bytes, for CTR followed by the
 *   4-byte salt (RFC 3686). User level: transform encrypts with the current
 *   IV (written to extra first, when given), inverse decrypts with the IV in
 *   extra; CBC chains the IV to the last ciphertext block. Kernel level:
 *   transform makes a fresh IV (CBC random, CTR a counter) and writes it to
 *   extra, inverse decrypts with the IV found there; in place.
 * - Combined modes (GCM RFC 4106, CCM RFC 4309, GMAC RFC 4543), one packet
 *   at a time: the first call after open, reopen or a finished packet starts
 *   it: extra is the 8-byte IV (the kernel's encrypting transform makes it and
 *   writes it there; everyone else reads it), *out_len (when given) the ICV
 *   length 8, 12 or 16, and the input is associated data; then calls with
 *   input and output carry the data; a call without input finishes: transform
 *   writes the ICV to out, inverse compares the ICV with the expected one in
 *   extra (CP_NOT_EQUAL on mismatch) and copies it to out when given. CCM
 *   decryption is complete (and verified) when the finishing call succeeds.
 * - MACs in the kernel: a call with output or extra finishes (*out_len bytes,
 *   or the whole value; extra is an expected value to verify, CP_NOT_EQUAL
 *   on mismatch) and restarts under the same key.
 * - Wrapped keys (type 4097): AES-256 key wrap with padding (RFC 5649) under
 *   SHA-256 of the plug-in crypt key (CP_SetPlgCryptKey); stdplug_wrap_key
 *   makes them. */
#ifndef STDPLUG_STDPLUG_H
#define STDPLUG_STDPLUG_H

#include <stdint.h>

#include "basekit/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STDPLUG_USER_NAME "stdplug_user"
#define STDPLUG_KERNEL_NAME "stdplug"

/* Wraps key bytes under the crypt key set with CP_SetPlgCryptKey (user
 * plug-in): CP_OK with *out_len, CP_BUFFER_TOO_SMALL, CP_INTERNAL_ERROR when
 * no crypt key is set. out needs key_len + 16 bytes. */
KORMINE_NODISCARD int stdplug_wrap_key(const uint8_t* key, uint32_t key_len, uint8_t* out, uint32_t* out_len);

#ifdef __cplusplus
}
#endif

#endif
