/* The CSP's kernel-level driver (drvcsp): what a kernel module such as the
 * GOST plug-in gostplug links to run GOST algorithms inside the packet
 * module. A module fills a configuration record with CPCGetDefaultConfig,
 * hands it its memory functions, lock callbacks and name, and creates a
 * provider with CPCCreateProvider; every further operation goes through the
 * provider's function table, takes the provider first and returns 0 or a CSP
 * error code (the codes of capi.h).
 *
 * The operations mirror the CryptoAPI of capi.h, with the context first
 * where the CryptoAPI has none: keys and hashes are used in the context
 * that made them. Handles are ids checked in the engine's tables, as at
 * user level. The driver allocates its own records through the module's
 * memory functions and guards its context list with a section made by the
 * module's lock callbacks, so it sleeps only where those do. */
#ifndef CSP_DRVCSP_H
#define CSP_DRVCSP_H

#include <stddef.h>

#include "csp/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the configuration record for CSP versions 3 and 4 (its first word). */
#define CPC_CONFIG_SIZE_V3 532u
#define CPC_CONFIG_SIZE_V4 660u
/* Room the driver gives a lock callback for one section. */
#define CPC_SECTION_SIZE 16u
/* The version word of the acquire parameters. */
#define CPC_PROVSTRUC_VERSION 3u
#define CPC_DEFAULT_MAX_HANDLES 262140u
#define CPC_MAX_HANDLES_LIMIT 0x1000000u

/* The module's memory functions, in this order; the two last words are 0.
 * The first argument of each is the driver's own and may be ignored. */
typedef struct CPC_MEMORY_FUNCS {
    DWORD (*Validate)(void* context, const void* block, size_t size);
    DWORD (*Done)(void* context);
    /* A zeroed block of size bytes in *block and 0, or NTE_NO_MEMORY with *block 0. */
    DWORD (*Alloc)(void* context, size_t size, DWORD pool, DWORD tag, void** block);
    /* 0, or NTE_FAIL for a null block. */
    DWORD (*Free)(void* context, void* block);
    DWORD (*Stat)(void* context, size_t* in_use);
    void* Reserved[2];
} CPC_MEMORY_FUNCS;

/* The module's lock callbacks; a section is CPC_SECTION_SIZE bytes of the
 * driver's memory that InitSection prepares (NTE_BAD_DATA when size is too
 * small for the module's lock). Sections may sleep. */
typedef struct CPC_LOCK_FUNCS {
    DWORD (*InitSection)(void* section, size_t size);
    void (*EnterReadSection)(void* section);
    void (*EnterWriteSection)(void* section);
    void (*LeaveSection)(void* section);
    void (*DeleteSection)(void* section);
} CPC_LOCK_FUNCS;

/* The configuration record: CPC_CONFIG_SIZE_V3 or _V4 bytes, cbSize first.
 * Version 4's record is longer; its later bytes are reserved and zero. */
typedef struct CPC_CONFIG {
    DWORD cbSize;
    DWORD MaxHandles;   /* 1 .. CPC_MAX_HANDLES_LIMIT */
    DWORD TesterPeriod; /* seconds between the driver's self-tests */
    DWORD TesterTimeout;
    const char* szLicense; /* the licence text, or none */
    const CPC_MEMORY_FUNCS* pMemoryFuncs;
    char szProviderName[64];
    CPC_LOCK_FUNCS Locks;
    DWORD dwReserved; /* 0 */
} CPC_CONFIG;

/* A record of the largest size, for modules that keep one of either version. */
typedef union CPC_CONFIG_RECORD {
    CPC_CONFIG config;
    BYTE bytes[CPC_CONFIG_SIZE_V4];
} CPC_CONFIG_RECORD;

/* The acquire parameters: dwVersion CPC_PROVSTRUC_VERSION, the rest 0. */
typedef struct CPC_PROVSTRUC {
    DWORD dwVersion;
    DWORD dwReserved[7];
} CPC_PROVSTRUC;

typedef struct CPC_PROVIDER CPC_PROVIDER;

/* The provider's function table. A context is acquired as a verify context
 * (no container; CRYPT_VERIFYCONTEXT, CRYPT_SILENT allowed) and serves
 * every algorithm of the driver; the other operations are those of capi.h. */
// The formatter cannot place a pointer declarator after a macro-named return type.
// clang-format off
typedef struct CPC_FUNCTION_TABLE {
    DWORD (*CPAcquireContext)(CPC_PROVIDER* p, HCRYPTPROV* prov, const char* container, DWORD flags,
                              const CPC_PROVSTRUC* params);
    DWORD (*CPReleaseContext)(CPC_PROVIDER* p, HCRYPTPROV prov, DWORD flags);
    DWORD (*CPGetProvParam)(CPC_PROVIDER* p, HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags);
    DWORD (*CPSetProvParam)(CPC_PROVIDER* p, HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);
    DWORD (*CPGenKey)(CPC_PROVIDER* p, HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key);
    DWORD (*CPDeriveKey)(CPC_PROVIDER* p, HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH hash, DWORD flags,
                         HCRYPTKEY* key);
    DWORD (*CPDuplicateKey)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, DWORD flags, HCRYPTKEY* copy);
    DWORD (*CPImportKey)(CPC_PROVIDER* p, HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY pub_key,
                         DWORD flags, HCRYPTKEY* key);
    DWORD (*CPExportKey)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY exp_key, DWORD blob_type,
                         DWORD flags, BYTE* data, DWORD* length);
    DWORD (*CPDestroyKey)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key);
    DWORD (*CPGetKeyParam)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length,
                           DWORD flags);
    DWORD (*CPSetKeyParam)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const BYTE* data,
                           DWORD flags);
    DWORD (*CPCreateHash)(CPC_PROVIDER* p, HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags,
                          HCRYPTHASH* hash);
    DWORD (*CPDuplicateHash)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTHASH hash, DWORD flags, HCRYPTHASH* copy);
    DWORD (*CPDestroyHash)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTHASH hash);
    DWORD (*CPHashData)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* data, DWORD length,
                        DWORD flags);
    DWORD (*CPGetHashParam)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, BYTE* data,
                            DWORD* length, DWORD flags);
    DWORD (*CPSetHashParam)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const BYTE* data,
                            DWORD flags);
    DWORD (*CPEncrypt)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
                       BYTE* data, DWORD* length, DWORD capacity);
    DWORD (*CPDecrypt)(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
                       BYTE* data, DWORD* length);
    /* Releases every context still acquired, then the provider itself. */
    DWORD (*DestroyProvider)(CPC_PROVIDER* p);
} CPC_FUNCTION_TABLE;
// clang-format on

/* What a module sees of a provider: its function table. */
struct CPC_PROVIDER {
    const CPC_FUNCTION_TABLE* FunctionTable;
};

/* Fills the record's defaults (MaxHandles, tester period and time-out, no
 * licence), keeping cbSize; reserved must be null. 0, or NTE_BAD_LEN for a
 * size of neither version, ERROR_INVALID_PARAMETER. */
DWORD CPCGetDefaultConfig(CPC_CONFIG* config, void* reserved);
/* A provider from a filled record (its memory functions and lock callbacks
 * are required): 0 with *provider, or NTE_BAD_LEN, NTE_BAD_DATA (missing
 * callbacks, MaxHandles out of range), NTE_NO_MEMORY or the section's error. */
DWORD CPCCreateProvider(CPC_PROVIDER** provider, const CPC_CONFIG* config);

#ifdef __cplusplus
}
#endif

#endif
