/* The user GOST plug-in's internals, shared by its sources: the CSP
 * library's function table, the plug-in's CSP for the glue, its algorithm
 * table and owner record, the kernel plug-in's device and the exchange and
 * cluster keys with their locks. */
#ifndef GOSTPLUG_GP_USER_H
#define GOSTPLUG_GP_USER_H

#include <pthread.h>
#include <stdint.h>

#include "cp/cp_plugin.h"
#include "csp/capi.h"
#include "gp_glue.h"
#include "gostplug/gostplug.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The CryptoAPI functions of libcapi10.so, in the order they are bound. */
typedef struct gp_capi {
    CryptEnumProviderTypesA_t EnumProviderTypes;
    CryptEnumProvidersA_t EnumProviders;
    CryptGetDefaultProvider_t GetDefaultProvider;
    CryptAcquireContextA_t AcquireContext;
    CryptGetUserKey_t GetUserKey;
    CryptGenKey_t GenKey;
    CryptDeriveKey_t DeriveKey;
    CryptExportKey_t ExportKey;
    CryptImportKey_t ImportKey;
    CryptGetKeyParam_t GetKeyParam;
    CryptSetKeyParam_t SetKeyParam;
    CryptCreateHash_t CreateHash;
    CryptDuplicateHash_t DuplicateHash;
    CryptGetHashParam_t GetHashParam;
    CryptSetHashParam_t SetHashParam;
    CryptDestroyHash_t DestroyHash;
    CryptHashData_t HashData;
    CryptHashSessionKey_t HashSessionKey;
    CryptSignHashA_t SignHash;
    CryptVerifySignatureA_t VerifySignature;
    CryptDestroyKey_t DestroyKey;
    CryptDuplicateKey_t DuplicateKey;
    CryptEncrypt_t Encrypt;
    CryptDecrypt_t Decrypt;
    CryptGenRandom_t GenRandom;
    CryptGetProvParam_t GetProvParam;
    CryptSetProvParam_t SetProvParam;
    CryptReleaseContext_t ReleaseContext;
    GetLastError_t GetLastError;
} gp_capi_t;

extern gp_capi_t gp_capi;
/* The plug-in's CSP (its context in gp_ucsp.ctx while started). */
extern gp_csp_t gp_ucsp;
/* The CSP error of the last failed call of gp_capi (never 0). */
DWORD gp_last_error(void);

/* One entry of the plug-in's table, as CP_GetPluginConf hands it out. */
typedef struct gp_uentry {
    CP_ALG_INFO info;
    CP_ALG_SLOTS slots;
} gp_uentry_t;

extern gp_uentry_t gp_ualgs[GOSTPLUG_USER_ALGS];
extern PluginIdentCntr gp_ident;

#define GP_EXPORT __attribute__((visibility("default")))

/* Whether the plug-in is started (its locks and context exist). */
int gp_started(void);

void gp_ulog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/* The kernel plug-in's device, the exchange key (under gp_exch_lock) and
 * its uses, the cluster key (under gp_cluster_lock): hash, key, uses. */
extern int gp_kfd;
extern pthread_mutex_t gp_exch_lock;
extern HCRYPTKEY gp_uexch_key;
extern uint32_t gp_exch_uses;
extern pthread_mutex_t gp_cluster_lock;
extern HCRYPTHASH gp_cluster_hash;
extern HCRYPTKEY gp_cluster_key;
extern uint32_t gp_cluster_uses;

/* The user plug-in's instance counter, read under its lock. */
uint32_t gp_use_count(void);

/* ---- kernel instances (gp_user_kernel.c) ---- */

/* Agrees a new exchange key with the kernel plug-in over fd: CP_OK or a
 * failure status (the old key, if any, stays the caller's). */
int ZIVE_CreateExchKey(int fd, HCRYPTPROV ctx, uint32_t csp_version, uint32_t prov_type, HCRYPTKEY* key);
int gost_cipher_kopen_cipher(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_cipher_kopen_cipherd(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_imit_kopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_hmac_kopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_kclose(CP_ALG_INSTANCE* inst);
int gost_dummy_reopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_dummy_transform(void* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra);

/* ---- user-level algorithms (gp_user_algs.c) ---- */

int gost_cipher_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
/* reopen of the ciphers and key agreements: not offered (2). */
int gost_reopen_not_offered(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_cipher_close(CP_ALG_INSTANCE* inst);
int gost_encrypt(void* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* iv);
int gost_decrypt(void* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* iv);
int gost_hash_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_hash_reopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_hash_close(CP_ALG_INSTANCE* inst);
int gost_hash_transform(void* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra);
int gost_hmac_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_hmac_reopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_hmac_close(CP_ALG_INSTANCE* inst);
int gost_hmac_transform(void* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra);
int gost_hmac_keytransform(void* key, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra);
int gost_dh_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_dh_close(CP_ALG_INSTANCE* inst);
int gost_dh_genkey(void* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra);
int gost_dh_keytransform(void* key, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra);
/* Brings the cluster key up to date (the lock held): CP_OK or CP_INTERNAL_ERROR. */
int gost_update_cluster_key(void);
/* Destroys the cluster key and its hash (at stop). */
void gp_cluster_drop(void);

#ifdef __cplusplus
}
#endif

#endif
