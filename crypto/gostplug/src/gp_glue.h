/* What both GOST plug-ins need of the CSP, written once over an interface
 * that each side fills with its own CSP: the user plug-in with the
 * CryptoAPI of libcapi10.so (errors read with its GetLastError), the kernel
 * plug-in with the driver's provider table (errors returned). Every
 * operation answers 0 or the CSP error. Built into each plug-in.
 *
 * Log texts are given without a line end; the kernel side's log adds it. */
#ifndef GOSTPLUG_GP_GLUE_H
#define GOSTPLUG_GP_GLUE_H

#include <stddef.h>
#include <stdint.h>

#include "csp/capi.h"
#include "pktcore/cp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gp_csp gp_csp_t;

// The formatter cannot place a pointer declarator after a macro-named return type.
// clang-format off
typedef struct gp_csp_ops {
    /* A verify context of the provider type (and name, when given). */
    DWORD (*acquire)(const gp_csp_t* c, DWORD type, const char* name, HCRYPTPROV* ctx);
    DWORD (*release)(const gp_csp_t* c, HCRYPTPROV ctx);
    DWORD (*get_prov_param)(const gp_csp_t* c, HCRYPTPROV ctx, DWORD param, BYTE* data, DWORD* len, DWORD flags);
    DWORD (*set_prov_param)(const gp_csp_t* c, HCRYPTPROV ctx, DWORD param, const BYTE* data);
    DWORD (*gen_key)(const gp_csp_t* c, HCRYPTPROV ctx, ALG_ID alg, DWORD flags, HCRYPTKEY* key);
    DWORD (*derive_key)(const gp_csp_t* c, HCRYPTPROV ctx, ALG_ID alg, HCRYPTHASH hash, DWORD flags,
                        HCRYPTKEY* key);
    DWORD (*duplicate_key)(const gp_csp_t* c, HCRYPTKEY key, HCRYPTKEY* copy);
    DWORD (*import_key)(const gp_csp_t* c, HCRYPTPROV ctx, const BYTE* data, DWORD len, HCRYPTKEY with,
                        DWORD flags, HCRYPTKEY* key);
    DWORD (*export_key)(const gp_csp_t* c, HCRYPTKEY key, HCRYPTKEY with, DWORD blob_type, BYTE* data,
                        DWORD* len);
    DWORD (*destroy_key)(const gp_csp_t* c, HCRYPTKEY key);
    DWORD (*get_key_param)(const gp_csp_t* c, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* len);
    DWORD (*set_key_param)(const gp_csp_t* c, HCRYPTKEY key, DWORD param, const BYTE* data);
    DWORD (*create_hash)(const gp_csp_t* c, HCRYPTPROV ctx, ALG_ID alg, HCRYPTKEY key, HCRYPTHASH* hash);
    DWORD (*duplicate_hash)(const gp_csp_t* c, HCRYPTHASH hash, HCRYPTHASH* copy);
    DWORD (*destroy_hash)(const gp_csp_t* c, HCRYPTHASH hash);
    DWORD (*hash_data)(const gp_csp_t* c, HCRYPTHASH hash, const BYTE* data, DWORD len);
    DWORD (*get_hash_param)(const gp_csp_t* c, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* len);
    DWORD (*set_hash_param)(const gp_csp_t* c, HCRYPTHASH hash, DWORD param, const BYTE* data);
    DWORD (*encrypt)(const gp_csp_t* c, HCRYPTKEY key, HCRYPTHASH hash, BYTE* data, DWORD* len, DWORD capacity);
    DWORD (*decrypt)(const gp_csp_t* c, HCRYPTKEY key, BYTE* data, DWORD* len);
} gp_csp_ops_t;
// clang-format on

/* One side's CSP: its operations, the plug-in context (0 while there is
 * none) and its log. */
struct gp_csp {
    const gp_csp_ops_t* op;
    HCRYPTPROV ctx;
    void (*log)(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

/* A plug-in's algorithm table as the glue sees it: count entries stride
 * bytes apart, each beginning with its CP_ALG_INFO. */
typedef struct gp_rows {
    void* base;
    size_t stride;
    unsigned count;
} gp_rows_t;

/* The status of a CSP that cannot be set up or seeded ("Can't init"). */
#define GP_CANT_INIT 24

/* CSP algorithm identifiers of the system's algorithms. */
#define GP_CALG_EXPORT CALG_PRO_EXPORT /* the key-export wrap of exchange and cluster keys */
/* The hash and HMAC of a system hash Id (50, 306, 307): 0 for another. */
ALG_ID gp_hash_alg(uint32_t id);
ALG_ID gp_hmac_alg(uint32_t id);
/* HMAC key block and value length of a system hash Id. */
uint32_t gp_hmac_block(uint32_t id);
/* The key-agreement algorithm of a VKO Id (66, 322, 323): 0 for another. */
ALG_ID gp_dh_alg(uint32_t id);

/* ---- availability ---- */

/* Marks every entry with that Id and Type available (CP_FLAG_AVAILABLE),
 * logging each the first time. */
void gp_set_alg_available(const gp_csp_t* c, const gp_rows_t* rows, uint32_t id, uint32_t type, ALG_ID alg,
                          const char* name);
/* Marks what a CSP algorithm lets the table run. */
void gp_set_alg_available_by_algid(const gp_csp_t* c, const gp_rows_t* rows, ALG_ID alg, const char* name);
/* Marks every entry that the provider behind ctx can run. */
void gp_set_provider_alg_available(const gp_csp_t* c, const gp_rows_t* rows, HCRYPTPROV ctx);

/* ---- contexts and identity ---- */

/* A context, or 0 (logged). name may be null. */
HCRYPTPROV gp_acquire_context(const gp_csp_t* c, DWORD type, const char* name);
void gp_release_context(const gp_csp_t* c, HCRYPTPROV ctx);
/* One log line: the version word, the 5-word version record, the generator. */
void gp_print_csp_info(const gp_csp_t* c, DWORD version, const DWORD record[5], int software_rng);

/* ---- keys ---- */

/* CP_OK with the 32 key bytes of the first attribute (type 4098, length
 * 32), or CP_BAD_TEMPLATE. */
int gp_key2bytes(const CP_ATTRIBUTE* tmpl, uint32_t count, const uint8_t** bytes);
/* The CSP handle an attribute of type GOSTPLUG_ATTR_CSP_KEY names, or 0. */
HCRYPTKEY gp_attr_handle(const CP_ATTRIBUTE* a);
/* A CSP key holding the 32 bytes as a GOST 28147-89 key, exportable, made
 * in the plug-in context without the bytes crossing in the clear; 0 on any
 * failure (logged; nothing temporary is left). */
HCRYPTKEY gp_create_key(const gp_csp_t* c, const uint8_t bytes[32]);
/* Zero fill, counter mode for CP_MODE_CTR else CBC, no key meshing: CP_OK or
 * CP_INTERNAL_ERROR. */
int gp_tune_cipher_key(const gp_csp_t* c, HCRYPTKEY key, uint32_t mode);
/* gp_create_key then gp_tune_cipher_key; 0 on failure. */
HCRYPTKEY gp_create_cipher_key(const gp_csp_t* c, const uint8_t bytes[32], uint32_t mode);

/* ---- shared algorithm steps (the same at both levels) ---- */

/* The cipher key of an instance: key bytes (4098) or a copy of a CSP key,
 * tuned for mode. CP_OK with *key, CP_INTERNAL_ERROR (logged; use_count
 * goes into the duplication failure's text), or CP_NOT_SUPPORTED for
 * another type (the caller's to handle). */
int gp_cipher_key(const gp_csp_t* c, const CP_ATTRIBUTE* a, uint32_t mode, uint32_t use_count, HCRYPTKEY* key);
/* Encryption in place as one final run: reads the key's IV into iv (when
 * given) first; copies in to out when they differ. CP_OK or
 * CP_INTERNAL_ERROR. */
int gp_encrypt(const gp_csp_t* c, HCRYPTKEY key, const uint8_t* in, uint32_t len, uint8_t* out, uint8_t* iv);
/* Decryption with the IV given: CP_OK (at once for a length of 0) or
 * CP_INTERNAL_ERROR. */
int gp_decrypt(const gp_csp_t* c, HCRYPTKEY key, const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t* iv);
/* The keyed HMAC hash of a system hash Id from a key attribute: key bytes
 * of any length (RFC 2104 key block) or a CSP key. CP_OK with *hash,
 * CP_INTERNAL_ERROR (logged), CP_BAD_TEMPLATE for another type. */
int gp_hmac_hash(const gp_csp_t* c, uint32_t id, const CP_ATTRIBUTE* a, HCRYPTHASH* hash);
/* Restarts a hash from its keyed state: 0 or the CSP error. */
DWORD gp_hash_restart(const gp_csp_t* c, HCRYPTHASH hash);

/* Wipes secrets the compiler must not skip. */
void gp_wipe(void* p, size_t n);

#ifdef __cplusplus
}
#endif

#endif
