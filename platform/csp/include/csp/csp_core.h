/* The CSP stand-in's engine: every CryptoAPI operation of capi.h with the
 * same arguments, returning 0 for success or the error number instead of a
 * BOOL and a thread's last error. libcapi10.so wraps these for user space;
 * the kernel-level provider's function table (operations that return 0 or a
 * CSP error code) wraps the same functions, so both faces share one engine.
 *
 * Handles are ids checked in the engine's tables (never addresses) and are
 * valid in the process that made them. All functions may be called from any
 * thread; operations on one key or hash object are serialised by the engine.
 *
 * Storage: key containers are directories under the root (csp_core_root),
 * one per medium of a reader; see platform/csp/README.md for the layout and
 * for the settings file csp.ini. */
#ifndef CSP_CORE_H
#define CSP_CORE_H

#include "csp/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 32-byte value whose GOST R 34.11-94 hash keys the random-state blob
 * of PP_RANDOM, unless csp.ini gives another (seed_wrap_key). The PKCS#11
 * module and the GOST plug-in default to the same value. */
#define CSP_SEED_WRAP_DEFAULT                                                                          \
    "\x1d\x20\xbb\xea\x87\xa2\x5f\x78\xd2\x12\x98\xac\x3b\xe0\x4e\xd5\x69\x3e\x98\x72\xcf\xa6\xa2\x5c" \
    "\x4e\x57\x49\xd8\x1b\x23\xa7\x6d"

/* The directory of the readers and key containers, with a final "/":
 * $KORMINE_CSP_ROOT when set, else the product's variable directory
 * followed by "csp/" (under TOLVANE_ROOT when that is set). */
const char* csp_core_root(void);

DWORD csp_enum_provider_types(DWORD index, DWORD flags, DWORD* type, char* name, DWORD* length);
DWORD csp_enum_providers(DWORD index, DWORD flags, DWORD* type, char* name, DWORD* length);
DWORD csp_get_default_provider(DWORD type, DWORD flags, char* name, DWORD* length);
DWORD csp_get_provider_dll(DWORD type, const char* name, char* path, DWORD* length);

DWORD csp_acquire_context(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type, DWORD flags);
/* A verify context of the kernel-level driver (drvcsp.h): it serves every
 * algorithm of the engine, needs no provider of csp.ini and leaves the
 * process's core-dump limit alone. */
DWORD csp_acquire_driver_context(HCRYPTPROV* prov);
DWORD csp_release_context(HCRYPTPROV prov, DWORD flags);
DWORD csp_get_prov_param(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags);
DWORD csp_set_prov_param(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);
DWORD csp_gen_random(HCRYPTPROV prov, DWORD length, BYTE* buffer);

DWORD csp_get_user_key(HCRYPTPROV prov, DWORD spec, HCRYPTKEY* key);
DWORD csp_gen_key(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key);
DWORD csp_derive_key(HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
DWORD csp_duplicate_key(HCRYPTKEY key, DWORD flags, HCRYPTKEY* copy);
DWORD csp_destroy_key(HCRYPTKEY key);
DWORD csp_export_key(HCRYPTKEY key, HCRYPTKEY exp_key, DWORD blob_type, DWORD flags, BYTE* data, DWORD* length);
DWORD csp_import_key(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY pub_key, DWORD flags, HCRYPTKEY* key);
DWORD csp_get_key_param(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags);
DWORD csp_set_key_param(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
DWORD csp_encrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length, DWORD capacity);
DWORD csp_decrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length);

DWORD csp_create_hash(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
DWORD csp_duplicate_hash(HCRYPTHASH hash, DWORD flags, HCRYPTHASH* copy);
DWORD csp_destroy_hash(HCRYPTHASH hash);
DWORD csp_hash_data(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
DWORD csp_hash_session_key(HCRYPTHASH hash, HCRYPTKEY key, DWORD flags);
DWORD csp_get_hash_param(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
DWORD csp_set_hash_param(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
DWORD csp_sign_hash(HCRYPTHASH hash, DWORD spec, DWORD flags, BYTE* signature, DWORD* length);
DWORD csp_verify_signature(HCRYPTHASH hash, const BYTE* signature, DWORD length, HCRYPTKEY pub_key, DWORD flags);

#ifdef __cplusplus
}
#endif

#endif
