/* GOST 28147-89 (RFC 5830) with the additions of RFC 4357: the substitution
 * parameter sets, CryptoPro key meshing, the imitation MAC, the key wraps
 * and KEK diversification.
 *
 * Plain C with no allocation and no global state, so that the user-level
 * CSP stand-in and the kernel-level provider build the same code. Keys,
 * blocks and words are little-endian as in the standard's byte mapping.
 * Every context holds key material: wipe it with gost89_wipe when done. */
#ifndef CSP_GOST89_H
#define CSP_GOST89_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum gost89_paramset {
    GOST89_PARAMS_CPRO_A = 0, /* 1.2.643.2.2.31.1, the default of the CSP */
    GOST89_PARAMS_CPRO_B = 1, /* 1.2.643.2.2.31.2 */
    GOST89_PARAMS_CPRO_C = 2, /* 1.2.643.2.2.31.3 */
    GOST89_PARAMS_CPRO_D = 3, /* 1.2.643.2.2.31.4 */
    GOST89_PARAMS_TC26_Z = 4, /* 1.2.643.7.1.2.5.1.1 */
    GOST89_PARAMS_COUNT = 5
};

/* The substitution tables of one parameter set, pre-combined with the
 * 11-bit rotation: one table per byte of the round function's input. */
typedef struct gost89_sbox {
    uint32_t t[4][256];
} gost89_sbox_t;

/* The tables of a parameter set, or null for an unknown one. Built on first
 * use; safe to call from several threads. */
const gost89_sbox_t* gost89_sbox(int paramset);
/* The parameter set of a dotted OID text, or -1. */
int gost89_paramset_by_oid(const char* oid);
/* The dotted OID text of a parameter set, or null. */
const char* gost89_paramset_oid(int paramset);

typedef struct gost89_key {
    uint32_t k[8];
    const gost89_sbox_t* sbox;
} gost89_key_t;

void gost89_set_key(gost89_key_t* key, const uint8_t bytes[32], const gost89_sbox_t* sbox);
void gost89_encrypt_block(const gost89_key_t* key, const uint8_t in[8], uint8_t out[8]);
void gost89_decrypt_block(const gost89_key_t* key, const uint8_t in[8], uint8_t out[8]);

/* CryptoPro key meshing (RFC 4357 2.3.2): the key becomes D_K(C) and, when
 * iv is given, iv becomes E_K'(iv) under the new key. */
void gost89_mesh(gost89_key_t* key, uint8_t iv[8]);

/* Zeroes a context of any of the types below, or key bytes. */
void gost89_wipe(void* data, size_t length);

/* ---- Modes of encryption ---- */

enum gost89_mode {
    GOST89_MODE_CBC = 1,
    GOST89_MODE_ECB = 2, /* simple replacement */
    GOST89_MODE_CNT = 3, /* gamma (counter) */
    GOST89_MODE_CFB = 4  /* gamma with feedback */
};

/* One running encryption or decryption. The stream modes (CNT, CFB) take any
 * length and may be fed in pieces of any size; ECB and CBC take whole blocks. */
typedef struct gost89_cipher {
    gost89_key_t key;
    int mode;
    int meshing;      /* CryptoPro key meshing every 1024 bytes */
    int started;      /* CNT: the counter was loaded from the IV */
    uint8_t reg[8];   /* CBC chain, CFB feedback or CNT counter */
    uint8_t gamma[8]; /* the unused part of the current gamma block */
    unsigned used;    /* bytes of gamma already used (8: none left) */
    uint64_t offset;  /* bytes processed, for the meshing schedule */
} gost89_cipher_t;

void gost89_cipher_init(gost89_cipher_t* c, const uint8_t key[32], const gost89_sbox_t* sbox, int mode, int meshing,
                        const uint8_t iv[8]);
/* 0 on success, -1 for ECB/CBC data that is not a whole number of blocks or
 * an unknown mode. in and out may be the same buffer. */
int gost89_encrypt(gost89_cipher_t* c, const uint8_t* in, uint8_t* out, size_t length);
int gost89_decrypt(gost89_cipher_t* c, const uint8_t* in, uint8_t* out, size_t length);

/* ---- Imitation (MAC) ---- */

typedef struct gost89_imit {
    gost89_key_t key;
    int meshing;
    uint8_t state[8];
    uint8_t buf[8];
    unsigned pos;
    uint64_t count; /* bytes absorbed */
} gost89_imit_t;

/* iv: the start vector (null for zero). */
void gost89_imit_init(gost89_imit_t* m, const uint8_t key[32], const gost89_sbox_t* sbox, int meshing,
                      const uint8_t iv[8]);
void gost89_imit_update(gost89_imit_t* m, const uint8_t* data, size_t length);
/* Writes the first length (1..8) bytes of the value; the context can go on
 * absorbing afterwards only after a new init. A message of at most one block
 * is followed by a zero block, as the standard needs two rounds of sixteen. */
void gost89_imit_final(gost89_imit_t* m, uint8_t* out, unsigned length);

/* ---- Key wrap (RFC 4357 section 6) ---- */

/* GOST 28147-89 key wrap: enc = ECB(kek, cek), mac = IMIT(ukm, kek, cek), 4 bytes. */
void gost89_key_wrap(const uint8_t kek[32], const gost89_sbox_t* sbox, const uint8_t ukm[8], const uint8_t cek[32],
                     uint8_t enc[32], uint8_t mac[4]);
/* The reverse; -1 (cek zeroed) when the MAC does not match. */
int gost89_key_unwrap(const uint8_t kek[32], const gost89_sbox_t* sbox, const uint8_t ukm[8], const uint8_t enc[32],
                      const uint8_t mac[4], uint8_t cek[32]);
/* CryptoPro KEK diversification: the KEK for one UKM. */
void gost89_kek_diversify(const uint8_t kek[32], const gost89_sbox_t* sbox, const uint8_t ukm[8], uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif
