/* The standard algorithms over libcrypto, shared by the user-level plug-in
 * (stdplug_user) and the kernel plug-in (stdplug) inside the module host.
 * The fronts give the calls their level's meaning; the core only computes. */
#ifndef STDPLUG_STD_CORE_H
#define STDPLUG_STD_CORE_H

#include <openssl/evp.h>
#include <stdint.h>

#include "pktcore/cp_types.h"
#include "std_hmac.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum std_family {
    STD_HASH,
    STD_HMAC,
    STD_XCBC,
    STD_CMAC,
    STD_CBC,
    STD_CTR,
    STD_GCM,
    STD_CCM,
    STD_GMAC,
    STD_MODP,
    STD_ECP
} std_family_t;

typedef struct std_alg {
    CP_ALG_INFO info; /* the descriptor, without level bits */
    std_family_t family;
    const char* evp; /* libcrypto's name for the digest or the cipher (key length 16 form for AES) */
    uint32_t iv_len; /* cipher and combined modes: the IV the packet carries */
} std_alg_t;

/* The algorithm table; levels: CP_FLAG_USER, CP_FLAG_KERNEL or both. */
const std_alg_t* std_alg_table(unsigned* count);
/* Whether libcrypto here computes the algorithm (single DES needs its legacy provider). */
int std_alg_available(const std_alg_t* a);
/* Whether the family runs at that level. */
int std_family_at_level(std_family_t f, uint32_t level);

/* One keyed state of an algorithm. */
typedef struct std_state {
    const std_alg_t* alg;
    EVP_MD_CTX* md;
    std_hmac_t* hmac; /* HMAC over the digests this file has, else mac */
    EVP_MAC_CTX* mac;
    /* Ciphers and combined modes: each direction's context is keyed when
     * that direction is first used, as most instances only ever run one. */
    EVP_CIPHER* cipher;
    EVP_CIPHER_CTX* enc;
    EVP_CIPHER_CTX* dec;
    EVP_CIPHER_CTX* ecb; /* XCBC helper */
    int transient;       /* keeps its keys only (std_state_new_transient) */
    /* The bytes of one family at a time; a hash, HMAC or CMAC state is
     * allocated without them. */
    union {
        struct { /* ciphers and combined modes */
            uint8_t salt[4];
            uint8_t key[32]; /* the cipher key (CCM also takes it again with every nonce) */
            uint32_t key_len;
            /* Combined modes: one packet at a time. */
            uint8_t iv[16];
            uint32_t icv_len;
            uint8_t* ccm_aad;
            uint32_t ccm_aad_len;
            uint8_t* ccm_data;
            uint32_t ccm_data_len;
            int aead_started;
        };
        struct { /* XCBC */
            uint8_t xcbc_k2[16], xcbc_k3[16];
            uint8_t mac_buf[16]; /* pending block */
            uint32_t mac_fill;
            uint8_t mac_state[16];
        };
    };
} std_state_t;

/* Creates a state keyed with key (the salt of CTR and combined modes taken
 * from its end). CP_OK, CP_BAD_PARAMS (key length), CP_NO_MEMORY, CP_INTERNAL_ERROR. */
int std_state_new(const std_alg_t* a, const uint8_t* key, uint32_t key_len, std_state_t** out);
void std_state_free(std_state_t* s);
/* The same, keeping no more than its keys between runs: a cipher or
 * combined mode keys a context for each run and frees it after, an HMAC
 * makes its keyed states for each value. For IKE's keys, which an SA uses a
 * few times in its life, where the contexts held would outweigh the SA's
 * other state. */
int std_state_new_transient(const std_alg_t* a, const uint8_t* key, uint32_t key_len, std_state_t** out);

/* Hash and MAC: restart, feed, finish (writes the whole value: digest or MAC
 * length into *len; out must hold 64 bytes). */
int std_mac_restart(std_state_t* s);
int std_mac_update(std_state_t* s, const uint8_t* in, uint32_t len);
int std_mac_final(std_state_t* s, uint8_t* out, uint32_t* len);
uint32_t std_mac_size(const std_state_t* s);

/* CBC and CTR: one run with the given IV (CBC: the block length; CTR: the
 * 8-byte IV after the salt). CBC lengths must be whole blocks. */
int std_cipher_run(std_state_t* s, int encrypt, const uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);
/* The IV that CBC chains to after a run: the last ciphertext block. */

/* Combined modes, one packet: begin with the 8-byte IV and the ICV length,
 * feed the associated data, then the data (encrypting or decrypting in
 * place or into out), then finish: encrypting writes the ICV, decrypting
 * compares it with expected (CP_NOT_EQUAL on mismatch). For CCM the
 * decrypted data is complete when the finish succeeds. */
int std_aead_begin(std_state_t* s, int encrypt, const uint8_t* iv, uint32_t icv_len);
int std_aead_aad(std_state_t* s, int encrypt, const uint8_t* aad, uint32_t len);
int std_aead_data(std_state_t* s, int encrypt, const uint8_t* in, uint8_t* out, uint32_t len);
int std_aead_final(std_state_t* s, int encrypt, uint8_t* icv, const uint8_t* expected);

/* Diffie-Hellman over a group given by its attributes (MODP: prime,
 * generator; ECP: P, A, B, Gx, Gy, N). */
typedef struct std_dh std_dh_t;
int std_dh_new(const std_alg_t* a, const CP_ATTRIBUTE* attrs, uint32_t count, std_dh_t** out);
void std_dh_free(std_dh_t* d);
int std_dh_generate(std_dh_t* d);
/* Uses the given private value instead of a generated one (known-answer
 * tests): CP_OK, or CP_BAD_PARAMS for 0 or a value not below the order. */
int std_dh_set_private(std_dh_t* d, const uint8_t* priv, uint32_t len);
/* MODP: the field length big-endian; ECP: X || Y each the field length. */
int std_dh_public(std_dh_t* d, uint8_t* out, uint32_t* len);
/* The shared secret (MODP: padded to the field length; ECP: X). *len in/out. */
int std_dh_derive(std_dh_t* d, const uint8_t* peer, uint32_t peer_len, uint8_t* out, uint32_t* len);
uint32_t std_dh_field_len(const std_dh_t* d);

/* Random bytes for IVs and keys. */
int std_random(uint8_t* out, uint32_t len);
void std_wipe(void* p, size_t n);

#ifdef __cplusplus
}
#endif

#endif
